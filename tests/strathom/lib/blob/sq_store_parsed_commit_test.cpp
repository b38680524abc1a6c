// What storing many small BLOBs one after another leaves on disk: the cluster header
// log reuses the slots of headers written again, so that its size follows the live
// clusters rather than the number of BLOBs, and every BLOB reads back after a reopen.
#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_log.h"
#include "parsed_store_fixture.h"

namespace sq_store_parsed_commit_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

class StoreCommitTest : public tl_test::ParsedStoreTest {
protected:
    void open_store() {
        create_and_open();
        begin();
    }
    // Tag of BLOB `i`: its number in the first bytes.
    Bytes numbered_tag(uint32_t i) const {
        Bytes t(sq_strathom_get_tag_width(store_), 0x5A);
        for (size_t k = 0; k < 4 && k < t.size(); ++k)
            t[k] = static_cast<uint8_t>(i >> (8 * k));
        return t;
    }
    sq_cluster_header_log_t *header_log() {
        return sq_cluster_cache_get_header_log(sq_strathom_get_cluster_cache(store_));
    }
    uint64_t header_log_bytes() {
        uint64_t total = 0;
        for (const auto &entry : std::filesystem::directory_iterator(root_ + "clusters/cluster_headers"))
            total += entry.file_size();
        return total;
    }
};

}  // namespace

TEST_F(StoreCommitTest, ManySmallBlobsKeepTheHeaderLogWithinItsLiveClustersAndAllReadBack) {
    constexpr int64_t MiB = 1 << 20;
    // The smallest log the settings allow: it wraps after a few hundred header writes.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, MiB);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 2 * MiB);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 2 * MiB);
    open_store();
    const uint64_t e = sq_cluster_header_log_get_entry_size(sq_strathom_get_settings(store_),
                                                           sq_strathom_get_states(store_));
    const uint64_t minimum_slots = (2 * MiB + e - 1) / e, low_slots = minimum_slots;
    // Each BLOB writes at least one header: three times the log's length wraps it.
    const uint32_t count = static_cast<uint32_t>(3 * (minimum_slots + low_slots));
    std::vector<std::vector<Bytes>> blobs;
    for (uint32_t i = 0; i < count; ++i) {
        blobs.push_back(chunklets(i + 1, 1, 700 + (i * 131) % 2500));
        store_blob(blobs.back(), numbered_tag(i));
        if (HasFailure())
            return;
    }
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0) << "the log never wrapped";
    const uint64_t live = sq_cluster_header_log_get_cluster_count(header_log());
    // Circular length by the space rules, plus one growth run of the disk array.
    const uint64_t ratio_slots = 150 * live / 100;
    const uint64_t bound =
        ((ratio_slots > minimum_slots ? ratio_slots : minimum_slots) + low_slots + 32) * e;
    reopen_store();
    EXPECT_LE(header_log_bytes(), bound) << live << " live clusters, " << count << " BLOBs, slot " << e;
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(read_back(numbered_tag(i)), join(blobs[i])) << "BLOB " << i;
}

}  // namespace sq_store_parsed_commit_test
