// Fixture of the online reference verify tests: BLOBs are recorded over chunklets in
// clusters of the test's choosing, counts can be spoiled and read, and RCVOL is started
// on a transaction of its own and waited for through the work queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "containers/array.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_work_queue.h"
#include "strathom/lib/maintenance/blob_record_support.h"
#include "strathom/lib/maintenance/compact_fixture.h"

namespace rcvol_test {

using tl_test::Bytes;
using tl_test::ok;

// A chunklet a BLOB refers to, and where it lies.
using Ref = tl_test::BlobChunklet;

class VerifyReferencesOnlineTest : public compact_test::CompactTest {
protected:
    // Fills `count` clusters of `per` chunklets each (count 1); the chunklets by cluster.
    std::vector<std::vector<Ref>> clusters(uint32_t count, uint32_t per) {
        std::vector<std::vector<Ref>> out;
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<Bytes> data = chunklets(5000 + i * per, per, 800);
            const uint32_t number = fill(data, 1);
            std::vector<Ref> refs;
            for (const Bytes &d : data)
                refs.push_back({d, number});
            out.push_back(refs);
        }
        write_and_drop();
        return out;
    }
    Bytes tag(uint8_t byte) const { return tl_test::tag_of(store_, byte); }
    // Records BLOB `tag_byte` over `refs` (whole hashes), stored `references` times.
    void record(uint8_t tag_byte, const std::vector<Ref> &refs, uint32_t references = 1) {
        tl_test::record_blob(store_, log_, nullptr, tag(tag_byte), refs, references);
    }
    // Reads BLOB `tag_byte` whole through the fixture's transaction: its error
    // (nullptr on success) and the bytes.
    errstack_t *read_blob(uint8_t tag_byte, size_t length, Bytes *out) {
        return tl_test::read_blob(transaction_, log_, tag(tag_byte), length, out);
    }
    uint32_t count_of(const Ref &r) {
        sq_cluster_t *held = nullptr;
        EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache(), log_, r.cluster, 0, &held)));
        const Bytes h = hash(r.data);
        const uint32_t row = sq_cluster_find_chunklet(held, h.data());
        const uint32_t count = row == SQ_CLUSTER_NOT_FOUND ? 0xFFFFFFFF : sq_cluster_get_reference_count(held, row);
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache(), log_, held, 0)));
        return count;
    }
    void spoil(const Ref &r, uint32_t count) {
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache(), log_, r.cluster, 0, &held)));
        const Bytes h = hash(r.data);
        sq_cluster_set_reference_count(held, nullptr, log_, sq_cluster_find_chunklet(held, h.data()), count);
        ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache(), log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    uint64_t phase() { return sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE); }
    // Starts RCVOL on a transaction of its own and waits for the job it queued.
    errstack_t *run(const std::vector<uint32_t> *list, bool queue = true) {
        sq_transaction *transaction = own_transaction();
        array_t *numbers = nullptr;
        if (list != nullptr) {
            numbers = array_create(sizeof(uint32_t));
            for (uint32_t n : *list)
                array_append(numbers, &n);
        }
        captured_.clear();
        errstack_t *error = sq_verify_references_online_start(transaction, log_, sq_strathom_get_statistics(store_),
                                                              numbers, queue);
        if (numbers != nullptr)
            array_destroy(numbers);
        finish(transaction);
        if (error == nullptr && queue)
            wait();
        return error;
    }
    // Waits for the job whose number the last start logged.
    void wait(sq_strathom *store = nullptr) {
        unsigned long long job = 0;
        {
            std::lock_guard<std::mutex> hold(captured_.mutex);
            for (const auto &line : captured_.lines)
                std::sscanf(line.second.c_str(), "Verifying chunklet reference counts online - job number %llu.", &job);
        }
        ASSERT_NE(job, 0u);
        sq_work_queue_wait_job(sq_strathom_get_work_queue(store != nullptr ? store : store_), job, log_);
    }
};

}  // namespace rcvol_test
