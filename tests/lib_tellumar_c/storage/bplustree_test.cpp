// B+ tree object, layouts and their validation, node caches, flushing, the journal
// decision at open, rebuild and upgrade, verification and reports. Insertion and
// deletion come from the operations module; their own tests live beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "containers/tl_cache_lib.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/block.h"
#include "platform/plat_file.h"
#include "storage/bplustree.h"
#include "storage/tl_disk_stash.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "text/rope.h"

namespace bplustree_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using Bytes = std::vector<uint8_t>;
using tl_test::read_file;
using tl_test::write_file;
namespace fs = std::filesystem;

// Writes n big-endian into the last four bytes, so comparing keys byte by byte gives the same
// order as comparing the numbers. Key 321 at width 4 becomes 00 00 01 41; at width 32 the first 28
// bytes stay zero. The tests count on this when they expect key 1 before key 2 in a leaf.
Bytes key_of(uint32_t n, uint32_t width = 4) {
    Bytes k(width, 0);
    // The second condition keeps the index inside the vector for widths below 4, where just the
    // low bytes of n are kept.
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        k[width - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
    return k;
}

// The block points into the vector instead of holding a copy: after a find, tests read the result
// straight from the vector. The vector must therefore outlive the block and must not be resized
// while it is in use.
block_t view(Bytes &b) {
    block_t block{};
    // An empty vector's data() may or may not be null, so null is passed explicitly to give
    // zero-width user data one fixed form.
    block_init(&block, b.empty() ? nullptr : b.data(), b.size());
    return block;
}

// Reads n bytes, at most 8, least significant first. It works from the last byte down, so 5C 00 00
// 00 gives 92. Going byte by byte also allows unaligned fields, such as the 8-byte count at offset
// 43 of the tree header.
uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Counterpart of get_le, used to patch fields in raw file images. Bits of v above the n bytes are
// dropped.
void put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class BplusTreeTest : public tl_test::TempDirTest {
protected:
    // The capture can attach only once the log exists, so the order here matters.
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
    }
    void TearDown() override {
        // The log goes before the base class tears down. The capture object is a member, so it
        // still exists at this point and dies later with the fixture.
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    std::string tree_path(const std::string &name = "tree") const { return path(name); }

    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, not
    // the calling test.
    void create(uint32_t node_size, uint32_t key_width, uint32_t user_width, const std::string &name = "tree") {
        uint64_t size = 0;
        ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, tree_path(name).c_str(), node_size, key_width, user_width,
                                        nullptr, log_, &size)));
        EXPECT_GT(size, 0u);
    }

    // Hands back the raw error so that a test can check a refusal. A key width of 0 accepts
    // whatever width the file has. The cache defaults 3 and 5 are the smallest that open takes,
    // since 2 and 4 trip the assertions in CacheSizeAssertions, so most tests run with the
    // greatest pressure on the caches. "test tree" is the name that shows up in the expected
    // messages.
    errstack_t *open(bplustree_t **tree, const std::string &name = "tree", uint32_t key_width = 0,
                     uint32_t leaf_cache = 3, uint32_t internal_cache = 5) {
        return bplustree_open(tree, nullptr, nullptr, tree_path(name).c_str(), key_width, leaf_cache, internal_cache,
                              "test tree", log_);
    }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. Tests that want
    // to stop on a failed open check the pointer themselves.
    bplustree_t *open_ok(const std::string &name = "tree") {
        bplustree_t *tree = nullptr;
        EXPECT_TRUE(ok(open(&tree, name)));
        return tree;
    }

    void close_ok(bplustree_t *tree) { EXPECT_TRUE(ok(bplustree_close(tree, log_, nullptr))); }

    // Takes both widths from the open tree, so one helper serves trees with and without user data.
    // Each user data byte is the low byte of n: with width 4, key 5 carries 05 05 05 05, which the
    // quarantine test checks.
    void insert(bplustree_t *tree, uint32_t n, uint64_t value, uint32_t *serial_out = nullptr) {
        Bytes k = key_of(n, bplustree_get_key_width(tree));
        Bytes u(bplustree_get_user_data_width(tree), static_cast<uint8_t>(n));
        block_t kb = view(k), ub = view(u);
        uint32_t serial = 0;
        // A tree with user width 0 gets a null pointer here, not an empty block.
        ASSERT_TRUE(ok(bplustree_insert(tree, &kb, u.empty() ? nullptr : &ub, value, log_, &serial)));
        if (serial_out != nullptr)
            *serial_out = serial;
    }

    // Separates "not found" from an error: a failed search fails the test, while an absent key
    // just returns false.
    bool find(bplustree_t *tree, uint32_t n, uint64_t *value) {
        Bytes k = key_of(n, bplustree_get_key_width(tree));
        block_t kb = view(k);
        bool found = false;
        EXPECT_TRUE(ok(bplustree_find_value(tree, &kb, log_, value, &found)));
        return found;
    }

    // Gets the number of elements in two ways, from the full verification and from the plain
    // count, and requires both to agree. Tests then compare one number.
    uint64_t verified_count(bplustree_t *tree) {
        uint64_t count = 0;
        EXPECT_TRUE(ok(bplustree_verify(tree, log_, &count)));
        uint64_t counted = 0;
        EXPECT_TRUE(ok(bplustree_count_elements(tree, log_, &counted)));
        EXPECT_EQ(count, counted);
        return count;
    }

    // The tree header as the data file's stash header holds it.
    Bytes data_header(const std::string &name = "tree") {
        // Opens the data file directly as a stash, going round the tree object. Called while a
        // tree is open, it therefore shows what has been flushed and not what is still in the node
        // caches.
        tl_disk_stash_t *stash = nullptr;
        block_t *user = nullptr, *journal = nullptr;
        bool existed = false, used = false;
        EXPECT_TRUE(ok(tl_disk_stash_open(nullptr, tree_path(name).c_str(), false, 0, 0, "peek", nullptr, log_,
                                          &stash, &user, &existed, &used, &journal)));
        Bytes out;
        // Copies the header out, because the block it came in is destroyed just below.
        if (user != nullptr)
            out.assign(block_address(user), block_address(user) + block_length(user));
        block_destroy(user);
        block_destroy(journal);
        if (stash != nullptr)
            tl_disk_stash_close(stash, nullptr);
        return out;
    }

    log_t *log_ = nullptr;
    // Holds each logged line as a pair of level and text. Tests that open a tree several times
    // clear it first, so that a match can only come from the later open.
    tl_test::CapturedLog captured_;
};

// ---- Orders and limits ------------------------------------------------------------------------

TEST(BplusTreeOrders, OrdersMinimaAndDepth) {
    struct Case {
        uint32_t s, k, u, m, l, min_internal, min_leaf;
        uint64_t d;
    };
    // Each row gives the node size, key width and user width, then the expected results. A node
    // has 40 bytes of overhead, and an entry holds the key, a 4-byte serial and an 8-byte child or
    // value, plus user data in leaves. For the first row, 4056 / (32 + 4 + 8) = 92 internal
    // entries and 4056 / (44 + 16) = 67 leaf entries. For the second, 64 / 16 = 4 for both.
    const Case cases[] = {
        {4096, 32, 16, 92, 67, 46, 33, 5},
        {104, 4, 0, 4, 4, 2, 2, 31},
        {168, 4, 0, 8, 8, 4, 4, 15},
    };
    for (const Case &c : cases) {
        const uint32_t m = bplustree_internal_order(c.s, c.k);
        const uint32_t l = bplustree_leaf_order(c.s, c.k, c.u);
        EXPECT_EQ(m, c.m) << c.s;
        EXPECT_EQ(l, c.l) << c.s;
        // The minimum fill is worked out here from the returned orders. The internal one rounds up
        // and the leaf one rounds down, so 67 gives a leaf minimum of 33.
        EXPECT_EQ(m - m / 2, c.min_internal);
        EXPECT_EQ(l / 2, c.min_leaf);
        EXPECT_EQ(bplustree_max_depth(m, l), c.d) << c.s;
    }
    // Four entries is the least a node must hold: 4 * 16 + 40 = 104.
    EXPECT_EQ(bplustree_min_node_size(4, 0), 104u);
    EXPECT_EQ(bplustree_leaf_order(bplustree_min_node_size(32, 16), 32, 16), 4u);
    // Sizes below the overhead never wrap into a huge order.
    EXPECT_EQ(bplustree_internal_order(30, 4), 0u);
    // 39 is one byte less than the 40 bytes of overhead, the closest size that would still go
    // below zero in an unsigned subtraction.
    EXPECT_EQ(bplustree_leaf_order(39, 4, 0), 0u);
}

// ---- Creation and opening ---------------------------------------------------------------------

TEST_F(BplusTreeTest, CreationRefusals) {
    struct Case {
        uint32_t s, k, u;
        const char *text;
    };
    // 100 bytes leave 60 for entries, room for three of 16 bytes, one short of the minimum of
    // four. In the 104-byte case a single byte of user data is enough to fail: internal nodes
    // still fit four entries, but leaf entries grow to 17 bytes and 64 / 17 gives 3.
    const Case cases[] = {
        {100, 4, 0, "Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {30, 4, 0, "Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {104, 4, 1, "Unable to create BPLUS tree, node size too small for data in leaves."},
        {4096, 3, 0, "Key size of 3 is too small."},
    };
    for (const Case &c : cases) {
        // Starts at a nonzero value so that the check for 0 below proves that a refused creation
        // resets the output.
        uint64_t size = 7;
        expect_error(bplustree_create(nullptr, nullptr, tree_path().c_str(), c.s, c.k, c.u, nullptr, log_, &size),
                     BPLUSTREE_ERROR_BAD_SIZE, {c.text});
        EXPECT_EQ(size, 0u);
        // A refusal must leave no files behind. The next case also uses the same path.
        EXPECT_TRUE(bplustree_absent(tree_path().c_str()));
    }
    uint64_t size = 0;
    // Misuse by the caller ends in an assertion, not in a returned error. A width of 70000 could
    // not be stored anyway, as the header keeps the key width in two bytes.
    EXPECT_THAT(tl_test::assertion_of([&] {
                    es_destroy(bplustree_create(nullptr, nullptr, tree_path().c_str(), 4096, 70000, 0, nullptr,
                                                log_, &size));
                }),
                testing::HasSubstr("Key too long."));
    EXPECT_THAT(tl_test::assertion_of([&] {
                    es_destroy(bplustree_create(nullptr, nullptr, tree_path().c_str(), 4096, 4, 0, nullptr, log_,
                                                nullptr));
                }),
                testing::HasSubstr("Size is NULL."));
}

TEST_F(BplusTreeTest, NewHeaderLayout) {
    create(4096, 32, 16);
    const Bytes h = data_header();
    // Fatal on purpose: the reads below index into the vector and would run past the end of a
    // shorter header.
    ASSERT_EQ(h.size(), 84u);
    EXPECT_EQ(get_le(&h[0], 4), BPLUSTREE_HEADER_CLEAN);
    EXPECT_EQ(get_le(&h[4], 4), 1u);
    EXPECT_EQ(get_le(&h[8], 8), 0u);
    EXPECT_EQ(get_le(&h[16], 8), 0u);
    EXPECT_EQ(get_le(&h[24], 4), 0u);
    // The stored orders 92 and 67 are the ones that the first row of OrdersMinimaAndDepth derives
    // for this node size and these widths.
    EXPECT_EQ(get_le(&h[28], 4), 92u);
    EXPECT_EQ(get_le(&h[32], 4), 67u);
    EXPECT_EQ(get_le(&h[36], 2), 32u);
    EXPECT_EQ(get_le(&h[38], 2), 16u);
    EXPECT_EQ(get_le(&h[43], 8), 0u);
    // A fresh tree opens without any message although its journal is empty.
    bplustree_t *tree = open_ok();
    ASSERT_NE(tree, nullptr);
    for (const auto &line : captured_.lines)
        EXPECT_LT(line.first, LOG_LEVEL_WARNING) << line.second;
    EXPECT_EQ(tree->max_depth, 5u);
    // D = 5: the internal cache may grow to 3 x 5 - 2 = 13.
    EXPECT_EQ(tl_cache_lib_max_entries(tree->caches[1]), 13u);
    EXPECT_EQ(tl_cache_lib_max_entries(tree->caches[0]), 3u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "B+ tree internal element cache maximum size raised from 5 to 13."));
    close_ok(tree);
}

TEST_F(BplusTreeTest, ChangeCountAtOffset43AndCleanMagicAfterClose) {
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    // Three keys fit in one leaf of four, so no split happens and the stored change count rises by
    // exactly one per insert.
    for (uint32_t n = 1; n <= 3; ++n)
        insert(tree, n, n * 10);
    // While open, every flush writes the open magic word.
    Bytes h = data_header();
    EXPECT_EQ(get_le(&h[0], 4), BPLUSTREE_HEADER_OPEN);
    EXPECT_EQ(get_le(&h[43], 8), 3u);
    // The first insert created the only level. With a single leaf, the fields at offsets 8 and 16
    // hold the same index.
    EXPECT_EQ(get_le(&h[24], 4), 1u);
    EXPECT_EQ(get_le(&h[8], 8), get_le(&h[16], 8));
    close_ok(tree);
    h = data_header();
    EXPECT_EQ(get_le(&h[0], 4), BPLUSTREE_HEADER_CLEAN);
    EXPECT_EQ(get_le(&h[43], 8), 3u);
    // A close writes the clean header even when nothing changed.
    tree = open_ok();
    close_ok(tree);
    // The vector returned by data_header() lives until the end of the full expression, so the
    // pointer into it is still valid while get_le runs.
    EXPECT_EQ(get_le(&data_header()[0], 4), BPLUSTREE_HEADER_CLEAN);
    for (const auto &line : captured_.lines)
        EXPECT_LT(line.first, LOG_LEVEL_WARNING) << line.second;
}

TEST_F(BplusTreeTest, KeyWidthOnOpen) {
    create(4096, 32, 16);
    bplustree_t *tree = nullptr;
    // The file stores a width of 32, so asking for 16 is refused and the output pointer stays
    // null. The two opens that follow show that the exact width and 0 are both accepted.
    expect_error(open(&tree, "tree", 16), BPLUSTREE_ERROR_KEY_WIDTH, {"Key width in test tree mismatch."});
    EXPECT_EQ(tree, nullptr);
    ASSERT_TRUE(ok(open(&tree, "tree", 32)));
    EXPECT_EQ(bplustree_get_key_width(tree), 32u);
    EXPECT_EQ(bplustree_get_user_data_width(tree), 16u);
    close_ok(tree);
    ASSERT_TRUE(ok(open(&tree, "tree", 0)));
    close_ok(tree);
}

TEST_F(BplusTreeTest, CacheSizeAssertions) {
    create(104, 4, 0);
    bplustree_t *tree = nullptr;
    // Both calls go one below the minimum for one cache and keep the other at its minimum, so each
    // assertion can come only from the cache it names.
    EXPECT_THAT(tl_test::assertion_of([&] { es_destroy(open(&tree, "tree", 0, 2, 5)); }),
                testing::HasSubstr("Leaf cache too small."));
    EXPECT_THAT(tl_test::assertion_of([&] { es_destroy(open(&tree, "tree", 0, 3, 4)); }),
                testing::HasSubstr("Internal cache too small."));
}

TEST_F(BplusTreeTest, MissingFilesAndFileHelpers) {
    bplustree_t *tree = nullptr;
    errstack_t *error = open(&tree);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), BPLUSTREE_ERROR_READ);
    es_destroy(error);
    EXPECT_EQ(tree, nullptr);

    EXPECT_TRUE(bplustree_absent(tree_path().c_str()));
    create(104, 4, 0);
    EXPECT_FALSE(bplustree_absent(tree_path().c_str()));
    bool exists = false;
    ASSERT_TRUE(ok(bplustree_exists(tree_path().c_str(), nullptr, log_, &exists)));
    EXPECT_TRUE(exists);
    uint64_t size = 0;
    ASSERT_TRUE(ok(bplustree_get_file_size(tree_path().c_str(), &size)));
    // The reported size covers both files of a tree, the data file and the journal.
    EXPECT_EQ(size, fs::file_size(tree_path() + ".dat") + fs::file_size(tree_path() + "_journal.dat"));
    ASSERT_TRUE(ok(bplustree_rename_files(tree_path().c_str(), tree_path("other").c_str())));
    EXPECT_TRUE(bplustree_absent(tree_path().c_str()));
    tree = open_ok("other");
    insert(tree, 1, 1);
    // Unlike the rename above, this one works on an open tree. The handle stays usable: it is
    // closed afterwards, and the key inserted before the rename is found under the new name.
    ASSERT_TRUE(ok(bplustree_rename(tree, tree_path("third").c_str(), log_)));
    EXPECT_TRUE(bplustree_absent(tree_path("other").c_str()));
    close_ok(tree);
    tree = open_ok("third");
    EXPECT_EQ(verified_count(tree), 1u);
    // Removes the files under an open tree. The handle itself remains, reports that it is not open
    // and still has to be given to bplustree_close.
    bplustree_destroy_files(tree, log_);
    EXPECT_FALSE(bplustree_is_open(tree));
    EXPECT_TRUE(bplustree_absent(tree_path("third").c_str()));
    close_ok(tree);
    EXPECT_FALSE(bplustree_is_open(nullptr));
}

// ---- Detach, reopen, flush rules --------------------------------------------------------------

TEST_F(BplusTreeTest, DetachedTreeAnswers203UntilReopened) {
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    for (uint32_t n = 1; n <= 9; ++n)
        insert(tree, n, n);
    const uint64_t changes = tree->change_count;
    // Detaching lets go of the files without writing the clean header, so the data file looks as
    // it would after a crash. The tree object survives and can be opened again in place.
    bplustree_detach(tree, log_);
    EXPECT_FALSE(bplustree_is_open(tree));
    uint64_t count = 0;
    expect_error(bplustree_verify(tree, log_, &count), BPLUSTREE_ERROR_NOT_REPAIRED, {"B+ tree not repaired."});
    expect_error(bplustree_count_elements(tree, log_, &count), BPLUSTREE_ERROR_NOT_REPAIRED,
                 {"B+ tree not repaired."});
    // A flush without a file fails with the write code, unlike the reading calls above, which
    // answer that the tree is not repaired.
    expect_error(bplustree_flush(tree, log_, nullptr), BPLUSTREE_ERROR_WRITE, {"B+ tree can't flush, no open file."});
    EXPECT_EQ(bplustree_get_size(tree), 0u);
    ASSERT_TRUE(ok(bplustree_reopen(tree, nullptr, log_)));
    // The data file carried the open magic word and matched the journal.
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test tree was closed uncleanly. Verified with journal."));
    // An unclean open that the journal confirms counts as a change of its own, and the tree stays
    // marked as not clean.
    EXPECT_EQ(tree->change_count, changes + 1);
    EXPECT_EQ(tree->clean, 0);
    // All nine keys survive because in the default mode each insert had already been flushed
    // before the detach.
    EXPECT_EQ(verified_count(tree), 9u);
    close_ok(tree);
}

TEST_F(BplusTreeTest, DeferredUpdateWaitsForTheNextChange) {
    create(168, 4, 4);
    bplustree_t *tree = nullptr;
    ASSERT_TRUE(ok(open(&tree, "tree", 0, 4, 5)));  // 3 leaf entries stay unlocked
    for (uint32_t n = 1; n <= 2; ++n)
        insert(tree, n, n);
    // A locked cache entry is a changed node that is not yet on disk. None is left here, as each
    // insert flushed its own changes.
    EXPECT_EQ(tl_cache_lib_locked_entries(tree->caches[0]), 0u);
    Bytes k = key_of(1), u = {9, 9, 9, 9};
    block_t kb = view(k), ub = view(u);
    // The true argument asks for the deferred write. Serial 0 is not the stored serial, which
    // starts at 1 as NodeLayout shows, yet the update still reaches the entry of key 1.
    ASSERT_TRUE(ok(bplustree_update(tree, &kb, 0, &ub, true, log_)));
    // Only a leaf changed: not written yet.
    EXPECT_EQ(tl_cache_lib_locked_entries(tree->caches[0]), 1u);
    // The file still counts the two inserts only.
    EXPECT_EQ(get_le(&data_header()[43], 8), 2u);
    // This insert's flush also carries the waiting leaf, so the count on disk jumps from 2 to 4:
    // one for the update and one for the insert.
    insert(tree, 3, 3);
    EXPECT_EQ(tl_cache_lib_locked_entries(tree->caches[0]), 0u);
    EXPECT_EQ(get_le(&data_header()[43], 8), 4u);
    // Detaching and reopening makes the find below read the user data from the file and not from
    // memory.
    bplustree_detach(tree, log_);
    ASSERT_TRUE(ok(bplustree_reopen(tree, nullptr, log_)));
    uint32_t serial = 0;
    uint64_t value = 0;
    Bytes got(4);
    block_t gb = view(got);
    bool found = false;
    ASSERT_TRUE(ok(bplustree_find(tree, &kb, log_, &serial, &value, &gb, &found)));
    EXPECT_TRUE(found);
    EXPECT_EQ(got, u);
    close_ok(tree);
}

TEST_F(BplusTreeTest, FailedInsertUnderDelayedFlushDiscardsUnflushedChanges) {
    create(104, 4, 0);
    bplustree_t *tree = nullptr;
    ASSERT_TRUE(ok(open(&tree, "tree", 0, 4, 5)));  // room for an unflushed leaf
    // A key whose serials are exhausted, loaded by rebuild.
    bplustree_rebuild_begin(tree);
    Bytes a = key_of(5);
    block_t ab = view(a);
    // Rebuild takes the serial from the caller, so it can load the highest 32-bit value directly.
    // The next plain insert of key 5 then has no serial left to use.
    ASSERT_TRUE(ok(bplustree_rebuild_add(tree, &ab, nullptr, 0xFFFFFFFF, 77, log_)));
    ASSERT_TRUE(ok(bplustree_rebuild_end(tree, log_)));
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
    insert(tree, 1, 1);  // stays in memory
    EXPECT_EQ(tl_cache_lib_locked_entries(tree->caches[0]), 1u);
    uint32_t serial = 0;
    // The failed insert rolls the tree back to its last flush. Key 1, which was only in memory, is
    // lost with it, while key 5 with value 77 stays because the end of the rebuild had written it.
    errstack_t *error = bplustree_insert(tree, &ab, nullptr, 2, log_, &serial);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), BPLUSTREE_ERROR_WRITE);
    es_destroy(error);
    uint64_t value = 0;
    EXPECT_FALSE(find(tree, 1, &value));
    EXPECT_TRUE(find(tree, 5, &value));
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(verified_count(tree), 1u);
    close_ok(tree);
}

TEST_F(BplusTreeTest, ManyInsertsVerifyAcrossReopenWithSmallCaches) {
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    const uint32_t n = 3000;
    // 7919 is prime and shares no factor with 3000, so i * 7919 % 3000 takes each value from 0 to
    // 2999 once. All keys are inserted, without duplicates and in a scattered order that touches
    // leaves all over the tree.
    for (uint32_t i = 0; i < n; ++i)
        insert(tree, (i * 7919u) % n, i);
    // With at most four entries per node, 3000 keys need at least 750 leaves, and above them at
    // least 188, 47, 12, 3 and 1 nodes. That makes six levels, so the bound of four leaves room.
    EXPECT_GE(tree->level_count, 4u);
    EXPECT_EQ(verified_count(tree), n);
    bplustree_info_t info{};
    bplustree_get_info(tree, &info);
    EXPECT_EQ(info.level_count, tree->level_count);
    EXPECT_GT(info.leaf_churn, 0u);
    // Only three leaves fit in the cache, so scattered inserts must keep reading leaves back from
    // the file.
    EXPECT_GT(info.leaf_misses, 0u);
    EXPECT_GT(info.max_node_cache_memory, info.current_node_cache_memory - 1);
    close_ok(tree);
    tree = open_ok();
    EXPECT_EQ(verified_count(tree), n);
    uint64_t value = 0;
    EXPECT_TRUE(find(tree, 1234, &value));
    // The stored value is the loop index that produced the key, so applying the same formula to it
    // must give the key back.
    EXPECT_EQ((value * 7919u) % n, 1234u);
    bplustree_empty_caches(tree, log_);
    EXPECT_TRUE(tl_cache_lib_is_empty(tree->caches[0]));
    EXPECT_TRUE(tl_cache_lib_is_empty(tree->caches[1]));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying test tree node caches."));
    close_ok(tree);
}

TEST_F(BplusTreeTest, DelayedModeKeepsWorkingOverManyInserts) {
    create(104, 4, 0);
    bplustree_t *tree = nullptr;
    ASSERT_TRUE(ok(open(&tree, "tree", 0, 8, 5)));
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
    EXPECT_EQ(bplustree_get_flush_mode(tree), BPLUSTREE_FLUSH_DELAYED);
    // Keys go in from 2000 down to 1, so each lands at the left end of the tree. Eight leaves of
    // four keys hold 32 at most, so the run goes far past what the leaf cache was opened to hold.
    for (uint32_t i = 0; i < 2000; ++i)
        insert(tree, 2000 - i, i);
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_IMMEDIATE);
    // Afterwards neither cache may hold a locked entry, which means that no changed node is still
    // waiting to be written.
    ASSERT_TRUE(ok(bplustree_flush(tree, log_, nullptr)));
    EXPECT_EQ(tl_cache_lib_locked_entries(tree->caches[0]) + tl_cache_lib_locked_entries(tree->caches[1]), 0u);
    close_ok(tree);
    tree = open_ok();
    EXPECT_EQ(verified_count(tree), 2000u);
    EXPECT_THAT(tl_test::assertion_of([&] { bplustree_set_flush_mode(tree, 5); }),
                testing::HasSubstr("Invalid B+ tree flush mode"));
    close_ok(tree);
}

// ---- The journal decision at open -------------------------------------------------------------

TEST_F(BplusTreeTest, UncleanCloseMessagesAndRefusals) {
    const std::string dat = tree_path() + ".dat", journal = tree_path() + "_journal.dat";
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    insert(tree, 1, 1);
    close_ok(tree);
    // Takes matching copies of both files after one insert and again after two. Mixing the two
    // sets gives each mismatch that open has to tell apart.
    const Bytes clean_data_1 = read_file(dat), clean_journal_1 = read_file(journal);
    tree = open_ok();
    insert(tree, 2, 2);
    close_ok(tree);
    const Bytes clean_data_2 = read_file(dat), clean_journal_2 = read_file(journal);

    // Data file newer than its journal.
    write_file(journal, clean_journal_1);
    bplustree_t *t = nullptr;
    expect_error(open(&t), BPLUSTREE_ERROR_CORRUPT, {"test tree was closed cleanly, but journal does not match."});
    EXPECT_EQ(t, nullptr);
    // Journal newer than a data file that was closed cleanly: not a crash either.
    write_file(dat, clean_data_1);
    write_file(journal, clean_journal_2);
    expect_error(open(&t), BPLUSTREE_ERROR_CORRUPT, {"test tree was closed cleanly, but journal does not match."});
    // An unreadable journal.
    Bytes damaged = clean_journal_2;
    damaged[damaged.size() / 2] ^= 0x5A;
    damaged[20] ^= 0x5A;
    write_file(dat, clean_data_2);
    write_file(journal, damaged);
    expect_error(open(&t), BPLUSTREE_ERROR_CORRUPT, {"test tree journal error."});
    // A clean tree whose journal vanished opens with a Warning.
    fs::remove(journal);
    captured_.clear();
    t = open_ok();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                              "test tree appears valid, however expected journal was empty or not present."));
    EXPECT_EQ(verified_count(t), 2u);
    // Left open (detached), its data file carries the open magic word; without a
    // journal it is refused.
    insert(t, 3, 3);
    // The insert's flush left the open magic word in the file. After the detach, closing only
    // frees the handle, so the clean word is not written back.
    bplustree_detach(t, log_);
    close_ok(t);
    // The flush of key 3 wrote a journal again, so it has to be emptied here. An empty journal was
    // only a warning above for a clean tree; with the open magic word it leads to a refusal.
    write_file(journal, Bytes{});
    expect_error(open(&t), BPLUSTREE_ERROR_CORRUPT, {"B+ tree not shut down correctly, may be corrupt."});
}

TEST_F(BplusTreeTest, OpenRefusesDamagedHeaderMagic) {
    create(104, 4, 0);
    // Rewrite the user header inside the stash's header area, keeping its digest right.
    const std::string dat = tree_path() + ".dat";
    struct Case {
        uint32_t magic;
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {0x24FA26CE, BPLUSTREE_ERROR_TOO_OLD, "B+ tree too old."},
        {0xF167AA6E, BPLUSTREE_ERROR_TOO_NEW, "B+ tree too new."},
        {0x5EC2A828, BPLUSTREE_ERROR_CORRUPT, "B+ tree not shut down correctly, may be corrupt."},
        {0x12345678, BPLUSTREE_ERROR_CORRUPT, "B+ tree header magic number corrupt."},
    };
    const Bytes original = read_file(dat);
    // The header area's length is the product of two words at its start. Its last 16 bytes are an
    // MD5 digest of everything from offset 108, where the tree's own header begins, up to the
    // digest.
    const uint64_t area = get_le(&original[8], 4) * get_le(&original[4], 4);
    for (const Case &c : cases) {
        Bytes bytes = original;
        put_le(&bytes[108], c.magic, 4);
        // Without a fresh digest the change would break the stash's own check, and the tree's test
        // of its magic word would not be what is exercised.
        sf_md5_digest_buffer(&bytes[108], area - 16 - 108, &bytes[area - 16]);
        write_file(dat, bytes);
        bplustree_t *t = nullptr;
        expect_error(open(&t), c.code, {c.text});
    }
    // Orders that do not fit the node size are refused rather than trusted.
    Bytes bytes = original;
    // Offset 32 holds the leaf order. Nodes of 104 bytes have room for 4 entries, so 40
    // contradicts the node size stored with it.
    put_le(&bytes[108 + 32], 40, 4);
    sf_md5_digest_buffer(&bytes[108], area - 16 - 108, &bytes[area - 16]);
    write_file(dat, bytes);
    bplustree_t *t = nullptr;
    expect_error(open(&t), BPLUSTREE_ERROR_CORRUPT,
                 {"B+ Tree header contains invalid data.", "B+ tree corruption detected."});
}

// ---- Node blocks ---------------------------------------------------------------------------------

class BplusTreeNodeTest : public BplusTreeTest {
protected:
    // A two-level tree of node size 104 (four elements per node): root and two leaves.
    void build() {
        // The fifth insert overflows a leaf of four and forces the split that creates the root.
        // The root index is read while the tree is open, the file bytes only after the close has
        // finished writing. A node's offset in the file is its index times 104.
        create(104, 4, 0);
        bplustree_t *tree = open_ok();
        for (uint32_t n = 1; n <= 5; ++n)
            insert(tree, n, n);
        ASSERT_EQ(tree->level_count, 2u);
        root_ = tree->root;
        close_ok(tree);
        bytes_ = read_file(tree_path() + ".dat");
        const uint8_t *root = &bytes_[root_ * 104];
        ASSERT_EQ(get_le(root + 20, 4), 2u);
        leaf_ = get_le(root + 24 + 4 + 4, 8);  // the first element's child
    }
    // Starts from the untouched image each time, so changes from different cases never add up. The
    // digest fills the last 16 of a node's 104 bytes and covers the 88 before it; leaving it stale
    // tests the digest check, renewing it lets the change get through to the later checks.
    void rewrite_leaf(const std::function<void(uint8_t *)> &change, bool fix_digest = true) {
        Bytes bytes = bytes_;
        uint8_t *block = &bytes[leaf_ * 104];
        change(block);
        if (fix_digest)
            sf_md5_digest_buffer(block, 88, block + 88);
        write_file(tree_path() + ".dat", bytes);
    }
    errstack_t *count_after_open() {
        bplustree_t *tree = open_ok();
        uint64_t count = 0;
        errstack_t *error = bplustree_count_elements(tree, log_, &count);
        close_ok(tree);
        return error;
    }
    uint64_t root_ = 0, leaf_ = 0;
    Bytes bytes_;
};

TEST_F(BplusTreeNodeTest, NodeLayout) {
    build();
    const uint8_t *leaf = &bytes_[leaf_ * 104];
    EXPECT_EQ(get_le(leaf + 0, 8), 0u);              // first leaf: no left neighbour
    EXPECT_NE(get_le(leaf + 8, 8), 0u);
    EXPECT_EQ(get_le(leaf + 16, 4), 1u);
    // Five keys split into two and three, and the left leaf keeps two.
    EXPECT_EQ(get_le(leaf + 20, 4), 2u);
    EXPECT_EQ(Bytes(leaf + 24, leaf + 28), key_of(1));
    EXPECT_EQ(get_le(leaf + 28, 4), 1u);             // serial
    EXPECT_EQ(get_le(leaf + 32, 8), 1u);             // value
    EXPECT_EQ(Bytes(leaf + 40, leaf + 44), key_of(2));
    // Unused room in a node is zeroed. Two elements of 16 bytes follow the 24-byte node header, so
    // 32 bytes are left before the digest at 88.
    EXPECT_TRUE(block_mem_is_filled(leaf + 24 + 2 * 16, 88 - 24 - 32, 0));
    uint8_t digest[16];
    sf_md5_digest_buffer(leaf, 88, digest);
    EXPECT_EQ(std::memcmp(digest, leaf + 88, 16), 0);
}

TEST_F(BplusTreeNodeTest, DamagedNodesAreRefused) {
    build();
    struct Case {
        std::function<void(uint8_t *)> change;
        bool fix;
        std::vector<std::string> tail;
    };
    // The first case leaves the digest stale; the others renew it and break one rule each: a leaf
    // at level 2, counts of 0 and of 5 where 4 is the limit, and a second key zeroed so that it
    // sorts before key 1. Then the right link is cleared, which leaves this first leaf with no
    // neighbour at all, and finally it points far past the end of the file.
    const Case cases[] = {
        {[](uint8_t *b) { b[30] ^= 1; }, false, {"B+ tree node deserialize failed.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { put_le(b + 16, 2, 4); }, true,
         {"Deserializing B+ node with wrong level.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { put_le(b + 20, 0, 4); }, true,
         {"Deserializing B+ node with invalid element count.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { put_le(b + 20, 5, 4); }, true,
         {"Deserializing B+ node with invalid element count.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { b[24 + 16] = 0; b[24 + 16 + 3] = 0; }, true,
         {"B+ Tree elements keys out of order.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { put_le(b + 8, 0, 8); }, true,
         {"B+ Tree non-root node with no neighbors.", "B+ tree corruption detected."}},
        {[](uint8_t *b) { put_le(b + 8, 1u << 30, 8); }, true, {"B+ tree corruption detected."}},
    };
    for (const Case &c : cases) {
        rewrite_leaf(c.change, c.fix);
        // Opening succeeds for each damaged file because the header is intact. The damage comes to
        // light only when the verification reads the leaf.
        bplustree_t *tree = open_ok();
        uint64_t count = 0;
        expect_error(bplustree_verify(tree, log_, &count), BPLUSTREE_ERROR_CORRUPT, c.tail);
        close_ok(tree);
    }
    // A link out of the file is refused before any read.
    rewrite_leaf([](uint8_t *b) { put_le(b + 8, 1u << 30, 8); });
    bplustree_t *tree = open_ok();
    uint64_t count = 0;
    errstack_t *error = bplustree_count_elements(tree, log_, &count);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), BPLUSTREE_ERROR_CORRUPT);
    EXPECT_THAT(tl_test::entries(error)[0], testing::HasSubstr("out of range"));
    es_destroy(error);
    close_ok(tree);
}

// ---- Rebuild, upgrade, reports ----------------------------------------------------------------

TEST_F(BplusTreeTest, UpgradeElevenElementsGivesLeavesOfFourAndSeven) {
    create(168, 4, 0, "source");
    create(168, 4, 0, "destination");
    bplustree_t *source = open_ok("source");
    bplustree_t *destination = open_ok("destination");
    ASSERT_EQ(source->leaf_order, 8u);
    for (uint32_t n = 1; n <= 10; ++n)
        insert(source, n, 100 + n);
    insert(source, 4, 555);  // a second serial of key 4
    ASSERT_TRUE(ok(bplustree_upgrade(source, destination, log_, "Upgrading test", nullptr)));
    EXPECT_EQ(destination->rebuilding, 0);
    EXPECT_EQ(destination->level_count, 2u);
    EXPECT_EQ(verified_count(destination), 11u);
    // Leaves of 4 and 7 (the short last leaf of 3 joined its neighbour).
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    ASSERT_TRUE(ok(bplustree_print(destination, log_, stream, true)));
    // The stream is destroyed before the rope is read, so that all the printed text has arrived in
    // it.
    o_stream_destroy(stream);
    const std::string printed = rope_get_string(text);
    rope_destroy(text);
    EXPECT_THAT(printed, testing::HasSubstr("Leaf Element count:                   11\n"));
    EXPECT_THAT(printed, testing::HasSubstr("Internal Order:                       8\n"));
    EXPECT_THAT(printed, testing::HasSubstr("Clean:                                UNCLEAN\n"));
    // MatchesRegex has to match the whole text, hence the parts on both ends that also take
    // newlines. The fill is rounded down: 4 of 8 is 50%, and 7 of 8 is 87.5%, printed as 87%.
    EXPECT_THAT(printed, testing::MatchesRegex("(.|\n)*\n    1  +[0-9]+  N      Y            4 +4   50%(.|\n)*"));
    EXPECT_THAT(printed, testing::MatchesRegex("(.|\n)*\n    1  +[0-9]+  N      Y            7 +7   87%(.|\n)*"));
    // Serials and values came over.
    Bytes k = key_of(4), got;
    block_t kb = view(k), gb = view(got);
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    // Key 4 has two entries, and searching with serial 0 finds the first: serial 1 with value 104,
    // not the later 555. The result block is empty because this tree has no user data.
    ASSERT_TRUE(ok(bplustree_find(destination, &kb, log_, &serial, &value, &gb, &found)));
    EXPECT_TRUE(found);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(value, 104u);
    close_ok(source);
    close_ok(destination);
    destination = open_ok("destination");
    EXPECT_EQ(verified_count(destination), 11u);
    close_ok(destination);
}

TEST_F(BplusTreeTest, UpgradeOfAnEmptyTreeAndWithCallback) {
    create(104, 4, 0, "source");
    create(4096, 4, 8, "destination");
    bplustree_t *source = open_ok("source");
    bplustree_t *destination = open_ok("destination");
    ASSERT_TRUE(ok(bplustree_upgrade(source, destination, log_, "Upgrading", nullptr)));
    // Even with nothing to copy, the upgrade must leave rebuild mode. Root 0 stands for an empty
    // tree, so the same destination can take the second upgrade below.
    EXPECT_EQ(destination->rebuilding, 0);
    EXPECT_EQ(destination->root, 0u);
    for (uint32_t n = 0; n < 500; ++n)
        insert(source, n, n);
    // The source has no user data and the destination needs 8 bytes per entry, so the callback has
    // to supply them. It ignores the source block and writes a pattern that the find below can
    // recognise.
    auto callback = [](const block_t *, block_t *destination_data, log_t *) -> errstack_t * {
        block_fill(destination_data, 0xAB);
        return nullptr;
    };
    ASSERT_TRUE(ok(bplustree_upgrade(source, destination, log_, "Upgrading", callback)));
    EXPECT_EQ(verified_count(destination), 500u);
    Bytes k = key_of(321), got(8);
    block_t kb = view(k), gb = view(got);
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    ASSERT_TRUE(ok(bplustree_find(destination, &kb, log_, &serial, &value, &gb, &found)));
    EXPECT_EQ(got, Bytes(8, 0xAB));
    EXPECT_EQ(value, 321u);
    // A leaf entry of the wanted layout takes 4 + 4 + 8 + 8 = 24 bytes, an internal one 16, so the
    // leaves decide the size.
    EXPECT_EQ(bplustree_node_size_for(source, 4, 8), 256u);  // max(4*16+40, 4*24+40) -> 136 -> 256
    close_ok(source);
    close_ok(destination);
}

TEST_F(BplusTreeTest, LargeRebuildFlushesAsItGoes) {
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
    bplustree_rebuild_begin(tree);
    // Keys are added in ascending order, each with serial 1. The tree has only the default three
    // leaves of cache, against at least 5000 leaves for 20000 keys.
    for (uint32_t n = 0; n < 20000; ++n) {
        Bytes k = key_of(n);
        block_t kb = view(k);
        ASSERT_TRUE(ok(bplustree_rebuild_add(tree, &kb, nullptr, 1, n, log_)));
    }
    ASSERT_TRUE(ok(bplustree_rebuild_end(tree, log_)));
    // The rebuild must hand back the flush mode that the caller had set before it began.
    EXPECT_EQ(bplustree_get_flush_mode(tree), BPLUSTREE_FLUSH_DELAYED);
    EXPECT_EQ(verified_count(tree), 20000u);
    close_ok(tree);
    tree = open_ok();
    EXPECT_EQ(verified_count(tree), 20000u);
    // A rebuild can only start on an empty tree; anything else is a caller error and asserts.
    EXPECT_THAT(tl_test::assertion_of([&] { bplustree_rebuild_begin(tree); }),
                testing::HasSubstr("Tree is not empty."));
    close_ok(tree);
}

TEST_F(BplusTreeTest, OneLeafNodeListAndEmptyTreeReports) {
    create(104, 4, 0);
    bplustree_t *tree = open_ok();
    EXPECT_EQ(verified_count(tree), 0u);
    insert(tree, 1, 1);
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    ASSERT_TRUE(ok(bplustree_print(tree, log_, stream, true)));
    o_stream_destroy(stream);
    const std::string printed = rope_get_string(text);
    rope_destroy(text);
    EXPECT_THAT(printed, testing::HasSubstr("\nB+ TREE NODE LIST\n-----------------\n"));
    // 74 is the full width of a row: the fields and gaps in the format string below add up to it.
    EXPECT_THAT(printed, testing::HasSubstr(std::string(74, '-') + "\n"));
    char expected[128];
    // One element out of four gives the 25% fill. The row must also be the very last thing
    // printed, since the only leaf is the whole tree.
    snprintf(expected, sizeof expected, "%5u  %8llu  %c      %c     %8u  %8u  %3u%%  %8llu  %8llu\n", 1u,
             static_cast<unsigned long long>(tree->root), 'N', 'Y', 1u, 1u, 25u, 0ull, 0ull);
    EXPECT_THAT(printed, testing::EndsWith(expected));
    close_ok(tree);
}

TEST_F(BplusTreeTest, QuarantineNodeOfAKey) {
    create(168, 4, 4);
    bplustree_t *tree = open_ok();
    for (uint32_t n = 1; n <= 6; ++n)
        insert(tree, n, n);
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "test", &event)));
    Bytes k = key_of(5);
    block_t kb = view(k);
    block_t *user = nullptr;
    // Copies the node that holds the key into the quarantine event and also returns the entry's
    // user data, in a block that the caller has to destroy.
    ASSERT_TRUE(ok(bplustree_quarantine_node(event, tree, &kb, 1, &user, log_)));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(Bytes(block_address(user), block_address(user) + block_length(user)), Bytes(4, 5));
    block_destroy(user);
    user = nullptr;
    Bytes absent = key_of(99);
    block_t absent_block = view(absent);
    // An absent key is not an error: the call succeeds, gives no user data and still leaves a text
    // in the event that says the key was not found.
    ASSERT_TRUE(ok(bplustree_quarantine_node(event, tree, &absent_block, 1, &user, log_)));
    EXPECT_EQ(user, nullptr);
    // The directory name belongs to the event, so it is read before the event is destroyed.
    const std::string directory = path("quarantine") + "/" + rope_get_string(event->directory_name);
    std::vector<std::string> texts;
    for (const auto &entry : fs::directory_iterator(directory))
        if (entry.path().extension() == ".txt") {
            Bytes b = read_file(entry.path().string());
            texts.emplace_back(b.begin(), b.end());
        }
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);
    ASSERT_EQ(texts.size(), 2u);
    // Directory iteration has no fixed order, so the two texts are joined and searched as one. Key
    // 99 appears as hex 00000063.
    std::string all = texts[0] + texts[1];
    EXPECT_THAT(all, testing::HasSubstr("B+ tree node containing key (00000005), serial 1. Taken from disk stash index"));
    EXPECT_THAT(all, testing::HasSubstr(
                         "B+ tree node containing key (00000063), serial 1. B+ tree node not found while searching."));
    close_ok(tree);
}

// ---- Crash in the middle of a flush ----------------------------------------------------------

class BplusTreeCrashTest : public BplusTreeTest {
protected:
    // A child inserts keys 1..n with a flush each, then arms a write failure `skip`
    // writes into the next insert's flush and dies by SIGKILL when that insert fails.
    void run_child(uint32_t n, uint32_t skip) {
        pid_t pid = fork();
        if (pid == 0) {
            bplustree_t *tree = nullptr;
            if (open(&tree) != nullptr)
                _exit(3);
            for (uint32_t i = 1; i <= n; ++i) {
                Bytes k = key_of(i);
                block_t kb = view(k);
                uint32_t serial = 0;
                if (bplustree_insert(tree, &kb, nullptr, i, nullptr, &serial) != nullptr)
                    _exit(4);
            }
            // Armed only after the n inserts have been flushed, so `skip` counts from the first
            // write of the next insert's flush.
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, skip, 1000000, 0);
            Bytes k = key_of(n + 1);
            block_t kb = view(k);
            uint32_t serial = 0;
            errstack_t *error = bplustree_insert(tree, &kb, nullptr, n + 1, nullptr, &serial);
            raise(SIGKILL);
            _exit(error == nullptr ? 5 : 6);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Checks the content and not just the count: keys 1 to n must be there with their own values,
    // and key n + 1 must be absent.
    void expect_tree(uint32_t n) {
        bplustree_t *tree = open_ok();
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(verified_count(tree), n);
        for (uint32_t i = 1; i <= n + 1; ++i) {
            uint64_t value = 0;
            EXPECT_EQ(find(tree, i, &value), i <= n) << i;
            if (i <= n) {
                EXPECT_EQ(value, i);
            }
        }
        close_ok(tree);
    }
};

TEST_F(BplusTreeCrashTest, KilledBeforeTheJournalWasWritten) {
    create(104, 4, 0);
    // With skip 0 the first write of the flush already fails. The data file and the journal still
    // describe insert 40, so they agree and key 41 is gone.
    run_child(40, 0);
    expect_tree(40);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test tree was closed uncleanly. Verified with journal."));
}

TEST_F(BplusTreeCrashTest, KilledWhileTheDataFileWasWritten) {
    for (uint32_t skip : {1u, 2u}) {
        create(104, 4, 0);
        captured_.clear();
        // One or two writes now succeed before the failure, which is enough for the journal to be
        // complete while the data file is still being changed.
        run_child(40, skip);
        expect_tree(41);  // the journal of the interrupted flush is complete: it is applied
        EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test tree was closed uncleanly. Applying journal.")) << skip;
        // Each round creates the tree afresh under the same name, so the files of this one have to
        // go first.
        bplustree_delete_files(tree_path().c_str());
    }
}

// A flush of many nodes stopped at every write call in turn, whole or torn: the tree
// reopens holding exactly the keys of the last completed flush (all 20 delayed
// inserts once the journal was written, none of them before), or, for a journal
// torn while it was written, open refuses it ("journal error") for the owner to
// rebuild. It never opens with anything in between.
TEST_F(BplusTreeCrashTest, FlushStoppedAtEveryWriteLeavesTheLastCompletedFlush) {
    constexpr uint32_t kBefore = 40, kAfter = 60;
    int old_state = 0, new_state = 0;
    // With 0 the failing write leaves nothing behind, with 50 it is torn and part of it reaches
    // the file.
    for (uint32_t partial : {0u, 50u}) {
        for (uint32_t skip = 0; skip < 40; ++skip) {
            create(104, 4, 0);
            pid_t pid = fork();
            if (pid == 0) {
                bplustree_t *tree = nullptr;
                // Caches of 64 are large enough to hold all pending changes: 60 keys with at least
                // two per leaf make 30 leaves at most. The 20 delayed inserts therefore stay in
                // memory until the explicit flush.
                if (open(&tree, "tree", 0, 64, 64) != nullptr)
                    _exit(3);
                for (uint32_t i = 1; i <= kAfter; ++i) {
                    // The switch comes just before key 41, so the first 40 inserts are flushed one
                    // by one and form the state to fall back to.
                    if (i == kBefore + 1)
                        bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
                    Bytes k = key_of(i);
                    block_t kb = view(k);
                    uint32_t serial = 0;
                    if (bplustree_insert(tree, &kb, nullptr, i, nullptr, &serial) != nullptr)
                        _exit(4);
                }
                bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_IMMEDIATE);
                // Armed after the mode switch and right before the flush, so that `skip` counts
                // the writes of this one flush. If it writes fewer times than that, it completes
                // and counts as the new state.
                plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, skip, 1000000, partial);
                errstack_t *error = bplustree_flush(tree, nullptr, nullptr);
                raise(SIGKILL);
                _exit(error == nullptr ? 5 : 6);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << " at " << skip;

            bplustree_t *tree = nullptr;
            // Opens with the default small caches, so recovery can't depend on the large ones that
            // the child used.
            errstack_t *error = open(&tree);
            if (error != nullptr) {
                EXPECT_EQ(es_get_code(error), BPLUSTREE_ERROR_CORRUPT);
                // A journal error is the only refusal allowed; any other text fails the test.
                EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("test tree journal error."), std::string::npos)
                    << es_text(error, ES_STYLE_ONE_LINE) << " at write " << skip << " partial " << partial;
                es_destroy(error);
            } else {
                uint64_t count = verified_count(tree);
                ASSERT_TRUE(count == kBefore || count == kAfter) << count << " at write " << skip;
                for (uint32_t i = 1; i <= kAfter; ++i) {
                    uint64_t value = 0;
                    // The right count alone would not show which keys are there. They must be
                    // exactly 1 to count, without gaps.
                    ASSERT_EQ(find(tree, i, &value), i <= count) << i << " at write " << skip;
                }
                // The conditional yields the variable itself, so the increment applies to the
                // counter that was chosen.
                ++(count == kBefore ? old_state : new_state);
                close_ok(tree);
            }
            bplustree_delete_files(tree_path().c_str());
        }
    }
    // Makes sure that the loop reached both sides of the point where the journal becomes complete.
    // Otherwise the test could pass with every stop falling on one side.
    EXPECT_GT(old_state, 0);
    EXPECT_GT(new_state, 0);
}

}  // namespace

}  // namespace bplustree_test
