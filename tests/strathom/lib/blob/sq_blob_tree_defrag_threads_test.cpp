// A BLOB sub-tree is defragmented while other threads store BLOBs through the
// parsed store and delete others: afterwards, and after reopening, every BLOB stored
// reads back byte-identical, every deleted one is gone, and the tree's count agrees.
// The BLOBs stored first lie in sub-tree 0; a second sub-tree is added before the
// run, so new BLOBs have a place while sub-tree 0 is out of service for them (a store
// that still meets "BLOB tree out of service." is started again after a pause).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "blob/sq_delete.h"
#include "engine/sq_blob_tag.h"
#include "parsed_store_fixture.h"

namespace sq_blob_tree_defrag_threads_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

constexpr uint8_t kFirstOld = 1;     // stored before the defragmentation: tags 1..16
constexpr uint8_t kOld = 16;
constexpr uint8_t kDeleted = 8;      // of which 1..8 are deleted while it runs
constexpr uint8_t kFirstNew = 100;   // stored while it runs: two threads of 8 each
constexpr uint8_t kNewPerThread = 8;

class BlobTreeDefragThreadsTest : public tl_test::ParsedStoreTest {
protected:
    // BLOB `n`: four chunklets shared by all, four of its own.
    static std::vector<Bytes> content(uint32_t n) {
        std::vector<Bytes> out = chunklets(900, 4, 600);
        for (const Bytes &b : chunklets(1000 + n, 4, 600))
            out.push_back(b);
        return out;
    }

    // Stores BLOB `n` on its own transaction (thread-safe: the fixture's only). A start
    // that meets the sub-tree out of service while it is swapped is retried, for up to
    // sixty seconds (defragmentation rounds are slow in a sanitizer build).
    void store_on(sq_transaction *transaction, uint8_t n) {
        sq_store_options_t o = options();
        sq_parsed_store_t *ps = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            errstack_t *error = sq_store_parsed_start(transaction, &o, log_, &ps);
            if (error == nullptr || es_get_code(error) != SQ_ERROR_UNAVAILABLE ||
                std::chrono::steady_clock::now() > deadline) {
                ASSERT_TRUE(ok(error)) << int(n) << ": still unavailable after 60 s, or another failure";
                break;
            }
            es_destroy(error);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::vector<Bytes> parts = content(n);
        for (const Bytes &b : parts) {
            sq_parsed_chunklet c = parsed(b);
            ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
        }
        ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(n).data())));
        sq_store_parsed_destroy(ps, log_);
    }

    void remove_on(sq_transaction *transaction, uint8_t n) {
        sq_blob_tag_t *value = sq_blob_tag_create(tag(n).data(), sq_strathom_get_tag_width(store_));
        const sq_delete_request_t request{value, 1, 1, 1};
        EXPECT_TRUE(ok(sq_delete_blob_references(transaction, log_, &request, nullptr))) << int(n);
        sq_blob_tag_destroy(value);
    }

    // Runs `work(transaction)` on a thread of its own with a transaction of its own.
    template <typename Work>
    std::thread on_thread(Work work) {
        return std::thread([this, work] {
            sq_transaction *transaction = nullptr;
            ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
            work(transaction);
            EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        });
    }

    bool present(uint8_t n) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        errstack_t *error = sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), tag(n).data(), SQ_BLOB_LOCK_READ,
                                                   false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob);
        if (error != nullptr)
            es_destroy(error);
        if (blob == nullptr)
            return false;
        sq_blob_destroy(blob);
        return true;
    }

    void expect_contents() {
        for (uint8_t n = kFirstOld; n <= kOld; ++n) {
            if (n <= kDeleted)
                EXPECT_FALSE(present(n)) << int(n);
            else
                EXPECT_EQ(stream_back(tag(n)), join(content(n))) << int(n);
        }
        for (uint8_t n = kFirstNew; n < kFirstNew + 2 * kNewPerThread; ++n)
            EXPECT_EQ(stream_back(tag(n)), join(content(n))) << int(n);
        EXPECT_EQ(blob_count(), static_cast<uint64_t>(kOld - kDeleted + 2 * kNewPerThread));
    }
};

TEST_F(BlobTreeDefragThreadsTest, StoresAndDeletesDuringADefragmentationAllLand) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 2);
    create_and_open();
    begin();
    for (uint8_t n = kFirstOld; n <= kOld; ++n)
        store_on(transaction_, n);
    ASSERT_TRUE(ok(sq_blob_tree_grow(sq_strathom_get_blob_tree(store_), log_, 2)));
    ASSERT_EQ(sq_blob_tree_get_sub_tree_count(sq_strathom_get_blob_tree(store_)), 2u);
    std::atomic<bool> defragmenting{true};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 2; ++t)
        threads.push_back(on_thread([this, t](sq_transaction *transaction) {
            for (uint8_t k = 0; k < kNewPerThread; ++k)
                store_on(transaction, static_cast<uint8_t>(kFirstNew + t * kNewPerThread + k));
        }));
    threads.push_back(on_thread([this](sq_transaction *transaction) {
        for (uint8_t n = kFirstOld; n <= kDeleted; ++n)
            remove_on(transaction, n);
    }));
    // Defragments sub-tree 0 again and again until the others are done (at least once).
    std::thread defrag = on_thread([&](sq_transaction *transaction) {
        for (int round = 0; round < 1 || defragmenting.load(); ++round)
            ASSERT_TRUE(ok(sq_blob_tree_defrag_sub_tree(transaction, log_, 0))) << round;
    });
    for (std::thread &t : threads)
        t.join();
    defragmenting = false;
    defrag.join();
    expect_contents();
    reopen_store();
    expect_contents();
}

}  // namespace

}  // namespace sq_blob_tree_defrag_threads_test
