/*
 * Tests two ways to visit the strands of a system: a walk over the index in key order, and an
 * order iterator that hands strands out by ascending first address. The tests create strands
 * through the fixture, keep their first addresses by key number, and compare these with what the
 * iterators return. The key-order iterator belongs to one generation of the system and goes stale
 * when that changes. The order iterator works on entries gathered at its creation, which threads
 * can share and where a caller can keep one value per position.
 */
#include "storage/tl_strand_order_iterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/bplustree.h"
#include "storage/tl_strand.h"
#include "lib_tellumar_c/storage/tl_strand_test_support.h"
#include "support/assert_capture.h"

namespace tl_strand_order_iterator_test {

namespace {

using namespace strand_test;
using tl_test::expect_error;
using tl_test::ok;

// Strand contents follow from the key number, so a test can work out the expected bytes of a
// strand from its key alone.
class StrandIteratorTest : public StrandTest {
protected:
    // Creates strands in the order given; returns their first addresses by key number.
    std::map<uint32_t, uint64_t> populate(const std::vector<uint32_t> &numbers) {
        std::map<uint32_t, uint64_t> addresses;
        for (uint32_t n : numbers) {
            // Strand n holds 100 + n bytes made from seed n: strand 10 reads back as pattern(110,
            // 10).
            tl_strand_t *strand = make(n, {pattern(100 + n, n)}, n);
            // The address has to be fetched before the close. If a number came twice in the list,
            // the map would keep only the later strand's address.
            addresses[n] = tl_strand_get_first_address(strand);
            tl_strand_close(strand);
        }
        return addresses;
    }

    // Joins the first four key bytes, most significant first: 0, 0, 1, 44 gives 256 + 44 = 300.
    // The key must have at least four bytes; later ones are ignored.
    static uint32_t number_of(const block_t *key) {
        return (uint32_t{key->address[0]} << 24) | (uint32_t{key->address[1]} << 16) |
               (uint32_t{key->address[2]} << 8) | key->address[3];
    }

    // Key numbers of a whole walk in key order.
    std::vector<uint32_t> walk(tl_strand_iterator_t *it) {
        // Starts at the iterator's present position, not at the first key, and leaves the iterator
        // at its end.
        std::vector<uint32_t> seen;
        while (!tl_strand_iterator_at_end(it)) {
            seen.push_back(number_of(tl_strand_iterator_get_key(it)));
            EXPECT_TRUE(ok(tl_strand_iterator_next(it, log_)));
        }
        return seen;
    }
};

TEST_F(StrandIteratorTest, KeyOrderWalkOpensStrands) {
    create_and_open();
    auto addresses = populate({30, 10, 20});
    tl_strand_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_iterator_create(&it, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_)));
    EXPECT_EQ(number_of(tl_strand_iterator_get_key(it)), 10u);
    EXPECT_EQ(tl_strand_iterator_get_address(it), addresses[10]);
    // The first strand stored under a key has serial 1; the serial tells strands with equal keys
    // apart.
    EXPECT_EQ(tl_strand_iterator_get_serial(it), 1u);
    EXPECT_EQ(bytes_of(tl_strand_iterator_get_user_data(it)), make_user(10));
    tl_strand_t *strand = nullptr;
    ASSERT_TRUE(ok(tl_strand_iterator_open_strand(it, &strand)));
    Bytes all;
    ASSERT_TRUE(ok(read_all(strand, &all)));
    EXPECT_EQ(all, pattern(110, 10));
    tl_strand_close(strand);
    // Opening a strand did not move the iterator, so the walk still begins with 10.
    EXPECT_EQ(walk(it), (std::vector<uint32_t>{10, 20, 30}));
    // Preset to the opposite of the expected result, so that the check fails if resync does not
    // write it.
    bool updated = true;
    ASSERT_TRUE(ok(tl_strand_iterator_resync(it, log_, &updated)));
    EXPECT_FALSE(updated);
    tl_strand_iterator_destroy(it);

    // From a start key.
    Bytes key = make_key(15);
    block_t k = view(key);
    ASSERT_TRUE(ok(tl_strand_iterator_create(&it, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &k, log_)));
    // No strand has key 15, so the walk begins at the next greater key, 20.
    EXPECT_EQ(walk(it), (std::vector<uint32_t>{20, 30}));
    tl_strand_iterator_destroy(it);
}

TEST_F(StrandIteratorTest, IteratorOfAnOlderGenerationIsStale) {
    create_and_open();
    populate({1, 2});
    tl_strand_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_iterator_create(&it, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_)));
    // The iterator is still alive here, and the reopen is what makes it stale.
    ASSERT_TRUE(ok(tl_strand_system_reopen(system_, nullptr, log_)));
    EXPECT_TRUE(tl_strand_iterator_is_stale(it));
    // A stale iterator claims to be at its end, so a loop that tests only for the end stops early
    // without an error. The stale check, or the error from next, tells this apart from a finished
    // walk.
    EXPECT_TRUE(tl_strand_iterator_at_end(it));
    expect_error(tl_strand_iterator_next(it, log_), TL_STRAND_ERROR_STALE,
                 {"Strand iterator is stale. Internal reference #D2A8EAC6."});
    bool updated = false;
    expect_error(tl_strand_iterator_resync(it, log_, &updated), TL_STRAND_ERROR_STALE,
                 {"Strand iterator is stale. Internal reference #15B6DF02."});
    tl_strand_t *strand = nullptr;
    expect_error(tl_strand_iterator_open_strand(it, &strand), TL_STRAND_ERROR_STALE,
                 {"Strand iterator is stale. Internal reference #D2A8EAC6."});
    tl_strand_iterator_destroy(it);
}

// While a repair runs the system holds a new index and the previous one: a walk covers
// the new one, then the old one, and strands opened there belong to the old one.
TEST_F(StrandIteratorTest, WalkGoesOnIntoThePreviousIndex) {
    create_and_open();
    auto addresses = populate({1, 3, 2, 4});
    // Move strands 2 and 4 into a second index standing for the previous one.
    uint64_t size = 0;
    ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, path("old_index").c_str(), kNodeSize, kKeyWidth, kUserWidth,
                                    nullptr, log_, &size)));
    bplustree_t *old = nullptr;
    ASSERT_TRUE(ok(bplustree_open(&old, nullptr, nullptr, path("old_index").c_str(), kKeyWidth, 8, 8, "old", log_)));
    for (uint32_t n : {2u, 4u}) {
        Bytes key = make_key(n), ud = make_user(n);
        block_t k = view(key), u = view(ud);
        uint64_t value = 0;
        uint32_t serial = 0;
        // The delete hands back the element's value, the strand's first address, which goes into
        // the second index unchanged. Only index elements move; the strand's data stays where it
        // is in the heap. Serial 1 is enough because each key was stored once.
        ASSERT_TRUE(ok(bplustree_delete(system_->index, &k, 1, log_, &value)));
        ASSERT_TRUE(ok(bplustree_insert(old, &k, &u, value, log_, &serial)));
    }
    // Set by hand to get the two-index state without running a repair.
    system_->previous_index = old;
    tl_strand_system_bump_generation(system_);

    tl_strand_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_iterator_create(&it, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_)));
    std::vector<uint32_t> seen;
    while (!tl_strand_iterator_at_end(it)) {
        const uint32_t n = number_of(tl_strand_iterator_get_key(it));
        seen.push_back(n);
        EXPECT_EQ(tl_strand_iterator_get_address(it), addresses[n]);
        if (n == 4) {
            tl_strand_t *strand = nullptr;
            ASSERT_TRUE(ok(tl_strand_iterator_open_strand(it, &strand)));
            // The strand must remember the index it was found in, not the system's current one.
            EXPECT_EQ(strand->index, old);
            Bytes all;
            ASSERT_TRUE(ok(read_all(strand, &all)));
            EXPECT_EQ(all, pattern(104, 4));
            tl_strand_close(strand);
        }
        ASSERT_TRUE(ok(tl_strand_iterator_next(it, log_)));
    }
    // The two walks follow one another and are not merged by key, which would give 1, 2, 3, 4.
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3, 2, 4}));
    tl_strand_iterator_destroy(it);

    // Detached before it is closed, so that the system does not keep a pointer to a closed index.
    // The test opened this index and closes it itself.
    system_->previous_index = nullptr;
    tl_strand_system_bump_generation(system_);
    ASSERT_TRUE(ok(bplustree_close(old, log_, nullptr)));
}

TEST_F(StrandIteratorTest, OrderIteratorHandsOutByAddress) {
    create_and_open();
    // Created c (3), a (1), b (2): addresses ascend in that order, keys do not.
    auto addresses = populate({3, 1, 2});
    // The expected order 3, 1, 2 rests on the heap placing later strands at higher addresses, so
    // this is checked first.
    ASSERT_LT(addresses[3], addresses[1]);
    ASSERT_LT(addresses[1], addresses[2]);
    tl_strand_order_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_order_iterator_create(system_, log_, &it)));
    EXPECT_EQ(tl_strand_order_iterator_count(it), 3u);
    // Peeking takes nothing: the loop below still gets position 0 first.
    EXPECT_EQ(tl_strand_order_iterator_peek_address(it), addresses[3]);
    std::vector<uint32_t> order;
    for (;;) {
        tl_strand_t *strand = nullptr;
        uint64_t position = 0;
        ASSERT_TRUE(ok(tl_strand_order_iterator_next_strand(it, log_, &strand, &position)));
        // The end is a null strand without an error, and the position is then the count.
        if (strand == nullptr) {
            EXPECT_EQ(position, 3u);
            break;
        }
        EXPECT_EQ(position, order.size());
        order.push_back(number_of(tl_strand_get_key(strand)));
        // Position 1 holds strand 1, so its value becomes 1001, which the lookup by key and
        // address below must find.
        tl_strand_order_iterator_set_value(it, position, 1000 + position);
        tl_strand_close(strand);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2}));
    // The end is stable: no position beyond the count is ever taken.
    tl_strand_t *strand = nullptr;
    uint64_t position = 0;
    ASSERT_TRUE(ok(tl_strand_order_iterator_next_strand(it, log_, &strand, &position)));
    EXPECT_EQ(strand, nullptr);
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(tl_strand_order_iterator_next_key(it, &position), nullptr);
    EXPECT_EQ(tl_strand_order_iterator_taken(it), 3u);
    // Three calls have come after the last strand (the one that ended the loop and the two above),
    // yet the counter stays at 3 instead of reaching 6.
    EXPECT_EQ(atomic64_get(&it->next), 3);
    EXPECT_EQ(tl_strand_order_iterator_peek_address(it), UINT64_MAX);

    // Caller values by position and by {key, address}.
    Bytes key1 = make_key(1), key2 = make_key(2);
    block_t k1 = view(key1), k2 = view(key2);
    EXPECT_EQ(tl_strand_order_iterator_find(it, &k1, addresses[1], &position), 1001u);
    EXPECT_EQ(position, 1u);
    // Key 2 exists, but not at strand 1's address, and both parts must match. The value returned
    // for a miss is UINT64_MAX, so a caller who stores that value has to look at the position to
    // tell the cases apart.
    EXPECT_EQ(tl_strand_order_iterator_find(it, &k2, addresses[1], &position), UINT64_MAX);
    EXPECT_EQ(position, UINT64_MAX);
    EXPECT_TRUE(tl_strand_order_iterator_set_value_by_key(it, &k2, addresses[2], 7));
    EXPECT_EQ(tl_strand_order_iterator_find(it, &k2, addresses[2], &position), 7u);
    EXPECT_FALSE(tl_strand_order_iterator_set_value_by_key(it, &k2, 12345, 7));
    // Valid positions are 0 to 2; the count itself is already out of range.
    EXPECT_ASSERTION(tl_strand_order_iterator_set_value(it, 3, 1), "Offset is out of bound.");
    tl_strand_order_iterator_destroy(it);
}

TEST_F(StrandIteratorTest, OrderIteratorSkipsDeletedAndTellsEqualKeysApart) {
    create_and_open();
    auto addresses = populate({1, 2, 3});
    // A second strand with key 2.
    tl_strand_t *twin = make(2, {pattern(77, 77)}, 2);
    const uint64_t twin_address = tl_strand_get_first_address(twin);
    tl_strand_close(twin);
    tl_strand_order_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_order_iterator_create(system_, log_, &it)));
    ASSERT_EQ(tl_strand_order_iterator_count(it), 4u);

    // Strand 1 (position 0) goes after the snapshot.
    tl_strand_t *doomed = nullptr;
    ASSERT_TRUE(ok(open(1, &doomed)));
    bool deleted = false;
    ASSERT_TRUE(ok(tl_strand_delete(doomed, log_, &deleted)));
    ASSERT_TRUE(deleted);

    std::vector<std::pair<uint64_t, uint64_t>> got;  // position, first address
    for (;;) {
        tl_strand_t *strand = nullptr;
        uint64_t position = 0;
        ASSERT_TRUE(ok(tl_strand_order_iterator_next_strand(it, log_, &strand, &position)));
        if (strand == nullptr)
            break;
        Bytes all;
        ASSERT_TRUE(ok(read_all(strand, &all)));
        const uint64_t address = tl_strand_get_first_address(strand);
        // The key cannot choose the expected bytes here, since two strands share key 2; the
        // address does.
        EXPECT_EQ(all, address == twin_address ? pattern(77, 77) : pattern(100 + number_of(tl_strand_get_key(strand)),
                                                                           number_of(tl_strand_get_key(strand))));
        got.emplace_back(position, address);
        tl_strand_close(strand);
    }
    // Positions stay those of the snapshot: the first call passes over position 0 and returns 1,
    // and the later strands do not move up.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {1, addresses[2]}, {2, addresses[3]}, {3, twin_address}}));
    // The skipped strand shows up in the log, not as an error from next_strand.
    EXPECT_TRUE(captured_.contains("Strand at 0 has been deleted."));
    tl_strand_order_iterator_destroy(it);
}

// Several threads draw from one order iterator: every strand is handed out once.
TEST_F(StrandIteratorTest, ThreadsShareOneOrderIterator) {
    create_and_open();
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= 60; ++n)
        numbers.push_back(n);
    populate(numbers);
    tl_strand_order_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_order_iterator_create(system_, log_, &it)));
    std::mutex mutex;
    std::vector<uint32_t> seen;
    // Counted here and checked after the join, because a fatal assertion inside a worker would
    // leave only that worker's function.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                tl_strand_t *strand = nullptr;
                uint64_t position = 0;
                errstack_t *error = tl_strand_order_iterator_next_strand(it, nullptr, &strand, &position);
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                    return;
                }
                if (strand == nullptr)
                    return;
                // Needs no lock of the test's own: a position is handed to one thread, so no two
                // threads write the same entry.
                tl_strand_order_iterator_set_value(it, position, position * 2);
                // Guards the shared vector, and is held until the end of the pass, so the close
                // below runs under it too.
                std::lock_guard<std::mutex> hold(mutex);
                seen.push_back(number_of(tl_strand_get_key(strand)));
                tl_strand_close(strand);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Threads finish in no fixed order. After sorting, equality with 1 to 60 shows both that no
    // strand is missing and that none came twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, numbers);
    // Each of the four threads also ran into the end once, and those calls must not be counted.
    EXPECT_EQ(tl_strand_order_iterator_taken(it), 60u);
    tl_strand_order_iterator_destroy(it);
}

TEST_F(StrandIteratorTest, ChecksAndMisuse) {
    create_and_open();
    tl_strand_order_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(tl_strand_order_iterator_create(system_, log_, &it)));
    EXPECT_EQ(tl_strand_order_iterator_count(it), 0u);
    // The variable still holds the iterator made above, and create insists on a null one, so a
    // live iterator cannot be overwritten and lost.
    EXPECT_ASSERTION((void)tl_strand_order_iterator_create(system_, log_, &it), "Expected NULL output container.");
    EXPECT_ASSERTION(tl_strand_order_iterator_check(nullptr), "Null check.");
    // One field is broken at a time and put back before the next check, so that each assertion is
    // reached for its own reason and destroy gets an intact object.
    it->magic1 = 0;
    EXPECT_ASSERTION(tl_strand_order_iterator_check(it), "Mag1 check.");
    it->magic1 = TL_STRAND_ORDER_ITERATOR_MAGIC1;
    array_t *entries = it->entries;
    it->entries = nullptr;
    EXPECT_ASSERTION(tl_strand_order_iterator_check(it), "Array null check.");
    it->entries = entries;
    tl_strand_order_iterator_destroy(it);
    EXPECT_ASSERTION(tl_strand_iterator_check(nullptr), "Iterator is NULL.");
    EXPECT_ASSERTION((void)tl_strand_iterator_create(nullptr, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD,
                                                     nullptr, log_),
                     "Passed null handle.");
}

}  // namespace

}  // namespace tl_strand_order_iterator_test
