// A full cluster verify of a closed store whose files were damaged at random: chunklet
// bytes in cluster bodies, serialised cluster headers in the header log, the header
// log's index and the chunklet index files. Every BLOB afterwards reads back
// byte-identical or its read is refused with code 6; never other bytes, never a crash
// or an assertion. TL_PROPERTY_SEEDS sets the number of seeds (4 by default) and
// TL_PROPERTY_FIRST_SEED the first (1). Also:
// headers rebuilt from damaged bodies keep what they lost as corrupt rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_table.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "hash/sf_md5.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "maintenance/sq_verify_thread.h"
#include "settings/sq_settings_field.h"
#include "blob_record_support.h"
#include "damaged_store_fixture.h"
#include "support/store_fixture.h"
#include "text/rope.h"

namespace sq_verify_damaged_files_test {

namespace {

namespace fs = std::filesystem;
using tl_test::Bytes;
using tl_test::ok;

constexpr sq_verify_pass_t kFull{false, false, true};

// Where a file of the store belongs, for choosing what to damage.
enum class Kind { body, header, index, other };

class VerifyDamagedFilesTest : public tl_test::StoreTest {
protected:
    void TearDown() override {
        finish();
        StoreTest::TearDown();
    }
    void start() {
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
        view_ = sq_transaction_get_cluster_view(transaction_);
    }
    void finish() {
        if (transaction_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        transaction_ = nullptr;
        view_ = nullptr;
    }
    Bytes tag(uint8_t byte) const { return tl_test::tag_of(store_, byte); }

    // Stores `chunklets` (a chunklet a cluster already holds is not stored again) and
    // records them as BLOB `tag_byte`; the clusters it references go to `clusters`.
    void store_blob(uint8_t tag_byte, const std::vector<Bytes> &chunklets, std::vector<uint32_t> &clusters) {
        std::vector<tl_test::BlobChunklet> stored;
        for (const Bytes &data : chunklets) {
            uint32_t cluster = 0;
            EXPECT_TRUE(ok(tl_test::store_chunklet(transaction_, log_, data, &cluster)));
            stored.push_back({data, cluster});
            clusters.push_back(cluster);
        }
        tl_test::record_blob(store_, log_, view_, tag(tag_byte), stored);
        EXPECT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
    }
    // Copies of `chunklets` in a cluster the view picks without looking them up, entered
    // in the chunklet index, as a store whose lookups were refused leaves them. Copies
    // that no longer fit are left out.
    uint32_t store_copies(const std::vector<Bytes> &chunklets) {
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        const Bytes first = tl_test::hash_of(store_, chunklets.front());
        EXPECT_TRUE(ok(sq_cluster_view_get_store_cluster(view_, log_, first.data(), false, &cluster, &has)));
        if (cluster == nullptr)
            return 0;
        const uint32_t number = sq_cluster_get_number(cluster);
        std::vector<Bytes> stored;
        for (const Bytes &data : chunklets) {
            const Bytes h = tl_test::hash_of(store_, data);
            const auto length = static_cast<uint32_t>(data.size());
            if (sq_cluster_add_stored(cluster, sq_strathom_get_statistics(store_), 0, data.data(), length, length,
                                      h.data(), 0, 1, log_))
                stored.push_back(data);
        }
        EXPECT_TRUE(ok(sq_cluster_view_release_cluster(view_, log_, cluster)));
        sq_index_t *index = sq_strathom_get_index(store_);
        for (const Bytes &data : stored) {
            const Bytes h = tl_test::hash_of(store_, data);
            sq_cycle_lock_t lock{};
            EXPECT_TRUE(ok(sq_index_lock_cycle(index, log_, h.data(), &lock)));
            EXPECT_TRUE(ok(sq_index_insert(index, log_, &lock, number, h.data())));
            sq_index_unlock_cycle(index, log_, &lock);
        }
        EXPECT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
        return number;
    }
    std::string body_file(uint32_t cluster) {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        rope_t *path = sq_cluster_body_tree_get_path(sq_cluster_cache_get_body_storage(cache), cluster);
        std::string text = rope_get_string(path);
        rope_destroy(path);
        return fs::weakly_canonical(text).string();
    }
    // Reads BLOB `tag_byte` whole: its error (nullptr on success) and the bytes.
    errstack_t *read_blob(uint8_t tag_byte, size_t length, Bytes *out) {
        return tl_test::read_blob(transaction_, log_, tag(tag_byte), length, out);
    }
    bool table_corrupt(uint32_t cluster) {
        bool set = false;
        EXPECT_TRUE(ok(sq_cluster_view_test_table_flags(view_, cluster, SQ_CLUSTER_TABLE_CORRUPT, false, &set)));
        return set;
    }
    // Body files are those of the store's clusters; headers are the header log and
    // its index; the chunklet index lives in its own folder. BLOB files are left alone.
    Kind kind_of(const std::string &path, const std::vector<std::string> &bodies) const {
        const std::string relative = fs::relative(path, fs::weakly_canonical(root_)).generic_string();
        if (std::find(bodies.begin(), bodies.end(), path) != bodies.end())
            return Kind::body;
        if (relative.rfind("clusters/cluster_header", 0) == 0)
            return Kind::header;
        if (relative.rfind("index/", 0) == 0)
            return Kind::index;
        return Kind::other;
    }
    // A random offset in `path`, three times in four at a byte that is not zero so that
    // most damage lands on what the file holds rather than on its unused space.
    static uint64_t pick_offset(const std::string &path, std::mt19937 &random) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (random() % 4 != 0) {
            std::vector<uint64_t> used;
            for (size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != 0)
                    used.push_back(i);
            if (!used.empty())
                return used[random() % used.size()];
        }
        return random() % bytes.size();
    }

    sq_transaction *transaction_ = nullptr;
    sq_cluster_view_t *view_ = nullptr;
};

}  // namespace

TEST_F(VerifyDamagedFilesTest, RandomDamageToBodiesHeadersAndIndexIsRepairedOrRefused) {
    const char *text = std::getenv("TL_PROPERTY_SEEDS");
    const uint32_t seeds = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : 4;
    const char *from = std::getenv("TL_PROPERTY_FIRST_SEED");
    const uint32_t first = from != nullptr ? uint32_t(std::strtoul(from, nullptr, 10)) : 1;
    for (uint32_t seed = first; seed < first + seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        fs::remove_all(root_);
        create_and_open();
        start();
        // Eight BLOBs of six chunklets each, over several clusters; copies of about half
        // of the chunklets in clusters of their own.
        std::vector<std::vector<Bytes>> blobs;
        std::vector<std::vector<uint32_t>> referenced;
        std::vector<uint32_t> clusters;
        for (uint8_t b = 0; b < 8; ++b) {
            std::vector<Bytes> chunklets;
            for (uint32_t i = 0; i < 6; ++i)
                chunklets.push_back(tl_test::chunklet(seed * 1000 + b * 10 + i, 1500 + random() % 2500));
            referenced.emplace_back();
            store_blob(uint8_t(b + 1), chunklets, referenced.back());
            clusters.insert(clusters.end(), referenced.back().begin(), referenced.back().end());
            blobs.push_back(chunklets);
        }
        std::vector<Bytes> copies;
        for (const auto &chunklets : blobs)
            for (const Bytes &data : chunklets)
                if (random() % 2 == 0)
                    copies.push_back(data);
        for (size_t at = 0; at < copies.size(); at += 8)
            clusters.push_back(store_copies(
                std::vector<Bytes>(copies.begin() + at, copies.begin() + std::min(copies.size(), at + 8))));
        std::sort(clusters.begin(), clusters.end());
        clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
        ASSERT_GT(clusters.size(), 2u);
        std::vector<std::string> bodies;
        for (uint32_t c : clusters)
            bodies.push_back(body_file(c));
        finish();
        close(true);

        // Damage: 1 to 6 overwrites of 1 to 8 random bytes, each in a body, header or
        // index file chosen at random.
        std::vector<std::string> files[3];
        for (const auto &entry : fs::recursive_directory_iterator(root_)) {
            if (!entry.is_regular_file() || entry.file_size() == 0)
                continue;
            const std::string path = fs::weakly_canonical(entry.path()).string();
            const Kind kind = kind_of(path, bodies);
            if (kind != Kind::other)
                files[int(kind)].push_back(path);
        }
        std::sort(files[0].begin(), files[0].end());
        std::sort(files[1].begin(), files[1].end());
        std::sort(files[2].begin(), files[2].end());
        const uint32_t count = 1 + random() % 6;
        std::string damaged;
        bool hit[3] = {false, false, false};
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t kind = random() % 3;
            const auto &list = files[kind];
            if (list.empty())
                continue;
            const std::string &path = list[random() % list.size()];
            const auto size = uint64_t(fs::file_size(path));
            const uint64_t at = pick_offset(path, random);
            std::string bytes(1 + random() % 8, '\0');
            for (char &c : bytes)
                c = char(random());
            bytes.resize(std::min<uint64_t>(bytes.size(), size - at));
            hit[kind] = true;
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(file.good()) << path;
            file.seekp(std::streamoff(at));
            file.write(bytes.data(), std::streamsize(bytes.size()));
            damaged += path.substr(root_.size()) + "@" + std::to_string(at) + "+" + std::to_string(bytes.size()) + " ";
        }
        SCOPED_TRACE(damaged);

        // A store that refuses to open has reported its damage.
        errstack_t *opened = open();
        if (opened != nullptr) {
            es_destroy(opened);
            store_ = nullptr;
            continue;
        }
        start();
        ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
        sq_cluster_iterator_t *it = sq_cluster_iterator_create_all_numbers(
            sq_cluster_cache_get_header_log(sq_strathom_get_cluster_cache(store_)),
            sq_cluster_view_get_highest_cluster(view_));
        uint32_t corrupt = 0;
        errstack_t *error = sq_verify_cluster_tree(store_, log_, view_, it, nullptr, &kFull, nullptr, &corrupt);
        sq_cluster_iterator_destroy(it);
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
        }
        EXPECT_TRUE(ok(sq_cluster_view_write_modified(view_, log_)));
        sq_transaction_end_operation(transaction_);
        EXPECT_TRUE(ok(sq_strathom_flush(store_, SQ_FLUSH_ALL, log_)));
        sq_cluster_cache_drop_unmodified(sq_strathom_get_cluster_cache(store_));

        for (size_t b = 0; b < blobs.size(); ++b) {
            SCOPED_TRACE(b + 1);
            Bytes whole;
            for (const Bytes &data : blobs[b])
                whole.insert(whole.end(), data.begin(), data.end());
            Bytes got;
            errstack_t *read = read_blob(uint8_t(b + 1), whole.size(), &got);
            if (read == nullptr) {
                EXPECT_TRUE(got == whole) << "BLOB read back other bytes";
                continue;
            }
            EXPECT_EQ(es_get_code(read), SQ_ERROR_CORRUPT) << es_text(read, ES_STYLE_ONE_LINE);
            es_destroy(read);
            // Headers are rebuilt from intact bodies and reads do not need the index:
            // only damaged body bytes lose data.
            EXPECT_TRUE(hit[int(Kind::body)]) << "data lost without damage to a body";
            // What was lost is reported: a cluster the BLOB references is flagged corrupt.
            bool flagged = false;
            for (uint32_t c : referenced[b])
                flagged = flagged || table_corrupt(c);
            EXPECT_TRUE(flagged) << "a refused read with no cluster flagged corrupt";
            EXPECT_NE(corrupt, 0u);
        }
        finish();
        close(true);
    }
}

namespace {

class LostHeaderTest : public damaged_store::DamagedStoreTest {
protected:
    // Changes the byte `at` bytes into every header log entry of `cluster`. `slot`:
    // the size of a log entry.
    void spoil_header(uint32_t cluster, uint32_t slot, uint32_t at) {
        int spoiled = 0;
        for (const auto &entry : fs::directory_iterator(file("clusters/cluster_headers"))) {
            std::fstream log(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
            std::vector<char> block(slot);
            for (std::streamoff start = 0; log.read(block.data(), slot); start += slot) {
                uint32_t number = 0;
                std::memcpy(&number, block.data() + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE, 4);
                if (number != cluster)
                    continue;
                log.seekp(start + at);
                log.put(char(block[at] ^ 0x5A));
                log.seekg(start + slot);
                ++spoiled;
            }
        }
        ASSERT_GT(spoiled, 0);
    }
    // Damages two chunklets of a cluster in its body (a copy of one elsewhere) and its
    // header at `at` (from the end when negative); after a full verify the one with a
    // copy reads back, the other is refused and flagged corrupt. `lose_index` also
    // removes the header log's index, so the open rebuilds it from the log's slots.
    void lose_header_and_body(int64_t at, bool lose_index = false) {
        const std::vector<Bytes> data = chunklets(9100, 4);
        const uint32_t cluster = fill(data);
        fill({data[1]});
        damage_all({{cluster, data[1]}, {cluster, data[2]}});
        const uint32_t slot =
            sq_cluster_header_slot_size(sq_strathom_get_settings(store_), sq_strathom_get_states(store_));
        end();
        close(true);
        spoil_header(cluster, slot, uint32_t(at < 0 ? slot + at : at));
        if (lose_index) {
            ASSERT_TRUE(fs::remove(file("clusters/cluster_header_index")));
        }
        ASSERT_TRUE(ok(open()));
        begin();
        sq_cluster_iterator_t *it = sq_cluster_iterator_create_all_numbers(
            sq_cluster_cache_get_header_log(cache()), sq_cluster_view_get_highest_cluster(view_));
        uint32_t corrupt = 0;
        EXPECT_TRUE(ok(sq_verify_cluster_tree(store_, log_, view_, it, nullptr, &kFull, nullptr, &corrupt)));
        sq_cluster_iterator_destroy(it);
        EXPECT_EQ(corrupt, 1u);
        EXPECT_TRUE(captured_.contains("lost the data of 2 referenced chunklets its damaged header lists."));
        write_and_drop();
        EXPECT_EQ(read_back(cluster, data[0], false), tl_test::Readback::intact);
        EXPECT_EQ(read_back(cluster, data[1], false), tl_test::Readback::intact);
        EXPECT_EQ(read_back(cluster, data[2], false), tl_test::Readback::refused);
        EXPECT_EQ(read_back(cluster, data[3], false), tl_test::Readback::intact);
        EXPECT_NE(flags_of(cluster, data[2]) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
        bool set = false;
        EXPECT_TRUE(ok(sq_cluster_view_test_table_flags(view_, cluster, SQ_CLUSTER_TABLE_CORRUPT, false, &set)));
        EXPECT_TRUE(set);
    }
};

}  // namespace

// A header that fails a row digest is rebuilt from the body; a chunklet whose body
// bytes are damaged too is not dropped but kept as a corrupt row (from the rows the
// damaged header still lists), so the verify repairs it from a copy or reports it.
TEST_F(LostHeaderTest, ARebuiltHeaderKeepsTheChunkletsItsBodyLost) {
    lose_header_and_body(-17);  // the fill in front of the main row digest
}

TEST_F(LostHeaderTest, ARebuiltHeaderWithDamagedCountsKeepsThemToo) {
    // The first reference count, just after the summary.
    lose_header_and_body(int64_t(SQ_CLUSTER_HEADER_LOG_HEADER_SIZE + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE));
}

// The same when the header log's index is lost as well: its rebuild keeps the slot with
// the damaged header for the cluster instead of dropping it, so the header is rebuilt
// with what its rows still tell rather than from the body alone.
TEST_F(LostHeaderTest, AnIndexRebuildKeepsTheSlotOfADamagedHeader) {
    lose_header_and_body(-17, true);
}

// A row whose stored length was damaged past the longest chunklet breaks the row rules;
// the other rows of the damaged header still name the chunklets the body lost.
TEST_F(LostHeaderTest, ARowBreakingTheRowRulesDoesNotHideTheOthers) {
    sq_cluster_chunklets_t *table =
        sq_cluster_chunklets_create(sq_strathom_get_settings(store_), sq_strathom_get_states(store_));
    // The top byte of the stored length of the last of the cluster's four rows.
    const uint64_t at = SQ_CLUSTER_HEADER_LOG_HEADER_SIZE + SQ_CLUSTER_SERIALISED_SUMMARY_SIZE + 4 * 4 +
                        SF_MD5_DIGEST_SIZE + 3 * uint64_t(table->entry_size) + table->position[1] +
                        table->widths.width[2] - 1;
    sq_cluster_chunklets_destroy(table);
    lose_header_and_body(int64_t(at));
}

// A header whose summary fails its digest while its rows and counts still check keeps
// what the rows tell: the chunklets its body lost come back as corrupt rows.
TEST_F(LostHeaderTest, AHeaderWithADamagedSummaryKeepsItsRows) {
    lose_header_and_body(int64_t(SQ_CLUSTER_HEADER_LOG_HEADER_SIZE + SQ_CLUSTER_SERIALISED_BODY_LENGTH));
}

}  // namespace sq_verify_damaged_files_test
