// The timed wrappers of disk arrays and buffered disk arrays: statistics, the engine's
// codes and the site references on failure. Failures are injected through the file
// platform's test hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "storage/tl_buffered_disk_array.h"
#include "storage/tl_disk_array.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_wrapper_disk_array_test {

namespace {

using tl_test::ok;

// Block size in bytes, shared by every array the tests create, so the expected byte counts below
// are multiples of 512.
constexpr uint32_t kBlock = 512;

// Each test gets a fresh statistics object, so exact byte totals can be asserted without
// subtracting a baseline. The array and the view start null and are filled in by the tests that
// need them; TearDown releases whatever is still set.
class DiskArrayWrapperTest : public tl_test::TempDirTest {
protected:
    // The base class goes first because path() depends on its temporary directory. No array is
    // opened here, since the tests need different member counts and one needs an open that fails.
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        stats_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        prefix_ = path("index");
    }
    // Order matters. Injected failures are disarmed first so that they cannot hit the close, the
    // view goes before the array it was created on, and the log and statistics outlive the close
    // that uses them.
    void TearDown() override {
        clear_failures();
        if (view_ != nullptr)
            sq_wrap_buffered_disk_array_destroy(view_);
        // A null array_ is accepted, which covers tests that closed it themselves or never opened
        // one. EXPECT rather than ASSERT lets the remaining cleanup run even if the close fails.
        EXPECT_TRUE(ok(sq_wrap_disk_array_close(stats_, log_, array_)));
        log_destroy(log_);
        sq_statistics_destroy(stats_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }
    // Zero arguments disarm the hook. It is armed per operation, so every operation is walked and
    // callers need not know which one was set.
    static void clear_failures() {
        for (uint32_t op = 0; op < PLAT_FILE_OP_COUNT; ++op)
            plat_file_test_fail(static_cast<plat_file_op>(op), 0, 0, 0, 0);
    }
    // Creates an array of n members and then opens it with the same geometry, leaving the handle
    // in array_. It returns void because the ASSERT macros require that.
    void open(uint32_t n) {
        bool flag = false;
        ASSERT_TRUE(ok(sq_wrap_disk_array_create(stats_, log_, nullptr, prefix_.c_str(), ".dat", n, 1, kBlock, 0,
                                                 &flag)));
        ASSERT_TRUE(ok(sq_wrap_disk_array_open(stats_, log_, &array_, nullptr, prefix_.c_str(), ".dat", n, 1, kBlock,
                                               0, false, &flag)));
    }
    int64_t stat(int32_t id) const { return sq_statistics_get(stats_, id); }

    sq_statistics_t *stats_ = nullptr;
    log_t *log_ = nullptr;
    std::string prefix_;
    // Owned by the fixture. A test that closes it must set it back to null, or TearDown would
    // close it a second time.
    tl_disk_array_t *array_ = nullptr;
    // Built on top of array_, so it must be destroyed before that array is closed.
    tl_buffered_disk_array_t *view_ = nullptr;
};

TEST_F(DiskArrayWrapperTest, CountsIntoTheStoreStatistics) {
    open(2);
    EXPECT_GT(stat(SQ_STAT_OPEN_COUNT), 0);
    std::vector<uint8_t> data(4 * kBlock, 0x5A);
    uint64_t extension = 0;
    ASSERT_TRUE(ok(sq_wrap_disk_array_write_blocks(stats_, log_, array_, 0, 4, data.data(), &extension)));
    EXPECT_EQ(extension, 4u * kBlock);
    // 4 * 512 = 2048 bytes. This has to be checked before the rewrite below, which passes through
    // the same counter.
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES), 4 * kBlock);
    EXPECT_GT(stat(SQ_STAT_WRITE_COUNT), 0);
    // Rewriting grows nothing.
    ASSERT_TRUE(ok(sq_wrap_disk_array_write_blocks(stats_, log_, array_, 0, 4, data.data(), &extension)));
    EXPECT_EQ(extension, 0u);

    std::vector<uint8_t> back(4 * kBlock);
    bool short_read = false;
    uint64_t bytes = 0;
    ASSERT_TRUE(ok(sq_wrap_disk_array_read_blocks(stats_, log_, array_, 0, 4, &short_read, back.data(), &bytes)));
    EXPECT_EQ(back, data);
    // Checked before the partial read and the later block read, so the total is that of this one
    // call.
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 4 * kBlock);

    // Four bytes at offset 10 inside block 1, so neither end of the transfer falls on a block
    // boundary.
    char text[4] = {'a', 'b', 'c', 'd'};
    ASSERT_TRUE(ok(sq_wrap_disk_array_write_partial(stats_, log_, array_, 1, 10, text, 4)));
    char got[4] = {};
    ASSERT_TRUE(ok(sq_wrap_disk_array_read_partial(stats_, log_, array_, 1, 10, &short_read, got, 4)));
    EXPECT_EQ(std::string(got, 4), "abcd");

    // Zeroing clears existing blocks and never extends.
    ASSERT_TRUE(ok(sq_wrap_disk_array_zero_blocks(stats_, log_, array_, 2, 10)));
    // The zeroed range starts at block 2 and reaches past the end of the four-block array, yet the
    // count stays at 4.
    EXPECT_EQ(sq_wrap_disk_array_get_block_count(array_), 4u);
    ASSERT_TRUE(ok(sq_wrap_disk_array_read_blocks(stats_, log_, array_, 2, 1, &short_read, back.data(), &bytes)));
    // Block 2 was filled with 0x5A, and so was this buffer after the earlier read, so a zero here
    // can only come from the cleared block.
    EXPECT_EQ(back[0], 0);

    EXPECT_EQ(sq_wrap_disk_array_get_size(array_), 4u * kBlock);
    EXPECT_EQ(sq_wrap_disk_array_get_capacity(array_), tl_disk_array_get_capacity(array_));
    EXPECT_EQ(std::string(rope_get_string(sq_wrap_disk_array_get_prefix(array_))), prefix_);
    // With two members and one block per stripe unit, block 3 falls on member 3 % 2 = 1, at index
    // 3 / 2 = 1 within it, hence file 0001 and offset 512. The caller owns the returned path and
    // destroys it.
    uint64_t offset = 0;
    rope_t *file = sq_wrap_disk_array_get_block_path(array_, 3, &offset);
    EXPECT_EQ(std::string(rope_get_string(file)), prefix_ + "/0001.dat");
    EXPECT_EQ(offset, kBlock);
    rope_destroy(file);

    // Truncating from 4 blocks to 1 frees 3. The result is in blocks, whereas the extension
    // reported by writes is in bytes.
    uint64_t freed = 0;
    ASSERT_TRUE(ok(sq_wrap_disk_array_truncate(stats_, log_, array_, 1, &freed)));
    EXPECT_EQ(freed, 3u);
    ASSERT_TRUE(ok(sq_wrap_disk_array_flush(array_)));
    ASSERT_TRUE(ok(sq_wrap_disk_array_close(stats_, log_, array_)));
    // Keeps TearDown from closing the same handle again.
    array_ = nullptr;
    EXPECT_TRUE(ok(sq_wrap_disk_array_close(stats_, log_, nullptr)));

    // From here on the calls work on the path prefix and member count instead of a handle, so they
    // come after the close.
    bool exists = false;
    ASSERT_TRUE(ok(sq_wrap_disk_array_exists(stats_, log_, prefix_.c_str(), ".dat", 2, &exists)));
    EXPECT_TRUE(exists);
    std::string moved = path("moved");
    ASSERT_TRUE(ok(sq_wrap_disk_array_rename(prefix_.c_str(), moved.c_str(), ".dat", 2)));
    ASSERT_TRUE(ok(sq_wrap_disk_array_exists(stats_, log_, moved.c_str(), ".dat", 2, &exists)));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(ok(sq_wrap_disk_array_delete(stats_, log_, moved.c_str(), ".dat", 2)));
    // The prefix names a directory holding the member files, and the delete must remove that
    // directory as well.
    EXPECT_FALSE(std::filesystem::exists(moved));
}

TEST_F(DiskArrayWrapperTest, BufferedOperations) {
    open(2);
    view_ = sq_wrap_buffered_disk_array_create(array_, 4, 4096);
    const char pattern[] = "pad";
    // The length 3 leaves out the string's terminating zero byte.
    sq_wrap_buffered_disk_array_set_padding(view_, pattern, 3);
    std::vector<uint8_t> data(6 * kBlock, 0x11);
    uint64_t extension = 0;
    ASSERT_TRUE(ok(sq_wrap_buffered_disk_array_write_blocks(stats_, log_, view_, TL_BUFFERED_DISK_ARRAY_PAD, 0, 6,
                                                            data.data(), &extension)));
    EXPECT_EQ(extension, 6u * kBlock);
    // Two separate one-block pieces written as one run at block 6, directly after the six blocks
    // above. Both may point at the same memory because they are only sources.
    tl_buffered_disk_array_piece_t pieces[] = {{data.data(), 1}, {data.data(), 1}};
    ASSERT_TRUE(ok(sq_wrap_buffered_disk_array_write_vector(stats_, log_, view_, 0, 6, pieces, 2, &extension)));
    EXPECT_EQ(extension, 2u * kBlock);
    // The vector's blocks continue both members' units: each is written from the unit's
    // start, its head taken from the view's fragment.
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES), 6 * kBlock + 2 * 4 * kBlock);

    // Block 7 is the last one the vector wrote, so this also checks that its second piece landed
    // in the right place.
    std::vector<uint8_t> back(kBlock);
    bool short_read = false;
    ASSERT_TRUE(ok(sq_wrap_buffered_disk_array_read_blocks(stats_, log_, view_, TL_BUFFERED_DISK_ARRAY_CACHE, 7, 1,
                                                           &short_read, back.data())));
    EXPECT_EQ(back[0], 0x11);
    EXPECT_GT(stat(SQ_STAT_READ_COUNT), 0);
    // Measured after the caching read, so that dropping the cache has something to release and the
    // size must fall.
    uwide cached = sq_wrap_buffered_disk_array_memory_size(view_);
    sq_wrap_buffered_disk_array_drop_cache(view_);
    EXPECT_LT(sq_wrap_buffered_disk_array_memory_size(view_), cached);
    EXPECT_EQ(sq_wrap_buffered_disk_array_get_capacity(view_), sq_wrap_disk_array_get_capacity(array_));
    ASSERT_TRUE(ok(sq_wrap_buffered_disk_array_flush(view_)));
}

TEST_F(DiskArrayWrapperTest, FailuresCarryTheEngineCodeAndTheSite) {
    open(1);
    view_ = sq_wrap_buffered_disk_array_create(array_, 4, 4096);
    std::vector<uint8_t> data(2 * kBlock, 0x33);
    std::vector<uint8_t> back(2 * kBlock);
    bool short_read = false;
    uint64_t bytes = 0;
    uint64_t extension = 99;
    // Puts two real blocks in place before any failure is armed, so the reads below have data to
    // reach and the writes overwrite existing blocks.
    ASSERT_TRUE(ok(sq_wrap_disk_array_write_blocks(stats_, log_, array_, 0, 2, data.data(), &extension)));
    tl_buffered_disk_array_piece_t pieces[] = {{data.data(), 2}};

    // One row per wrapper call: the file operation to break, the errno to inject, and the code and
    // closing entry expected. ENOSPC becomes 10014 and EIO becomes 10007. The lambdas capture by
    // reference and run later in the loop, so they see the value extension has at that moment.
    struct Case {
        const char *name;
        plat_file_op op;
        int error;
        int32_t code;
        const char *last;  // the last entry, or NULL for none of the wrapper's own
        std::function<errstack_t *()> call;
    } cases[] = {
        {"read", PLAT_FILE_OP_READ, EIO, 10007, "Internal reference #B3A41DE0.",
         [&] { return sq_wrap_disk_array_read_blocks(stats_, log_, array_, 0, 2, &short_read, back.data(), &bytes); }},
        {"read partial", PLAT_FILE_OP_READ, EIO, 10007, "Internal reference #495C349B.",
         [&] { return sq_wrap_disk_array_read_partial(stats_, log_, array_, 0, 0, &short_read, back.data(), 8); }},
        {"write", PLAT_FILE_OP_WRITE, ENOSPC, 10014, "Internal reference #164B8B93.",
         [&] { return sq_wrap_disk_array_write_blocks(stats_, log_, array_, 0, 2, data.data(), &extension); }},
        {"write partial", PLAT_FILE_OP_WRITE, ENOSPC, 10014, "Internal reference #675DC012.",
         [&] { return sq_wrap_disk_array_write_partial(stats_, log_, array_, 0, 0, data.data(), 8); }},
        {"zero", PLAT_FILE_OP_WRITE, EIO, 10007, "Internal reference #F516478D.",
         [&] { return sq_wrap_disk_array_zero_blocks(stats_, log_, array_, 0, 2); }},
        {"flush", PLAT_FILE_OP_SYNC, EIO, 10007, nullptr, [&] { return sq_wrap_disk_array_flush(array_); }},
        {"buffered read", PLAT_FILE_OP_READ, EIO, 10007, "Internal reference #34B6FCA8.",
         [&] {
             return sq_wrap_buffered_disk_array_read_blocks(stats_, log_, view_, 0, 0, 2, &short_read, back.data());
         }},
        {"buffered write", PLAT_FILE_OP_WRITE, ENOSPC, 10014, "Internal reference #DE1AFA2D.",
         [&] {
             return sq_wrap_buffered_disk_array_write_blocks(stats_, log_, view_, 0, 0, 2, data.data(), &extension);
         }},
        {"buffered write vector", PLAT_FILE_OP_WRITE, ENOSPC, 10014, "Internal reference #6791813E.",
         [&] {
             return sq_wrap_buffered_disk_array_write_vector(stats_, log_, view_, 0, 0, pieces, 1, &extension);
         }},
        {"buffered flush", PLAT_FILE_OP_SYNC, EIO, 10007, "Internal reference #45A5A1DC.",
         [&] { return sq_wrap_buffered_disk_array_flush(view_); }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_file_test_fail(c.op, c.error, 0, 1, 0);
        // A nonzero marker, so that a zero afterwards proves the failing call stored it.
        extension = 99;
        errstack_t *error = c.call();
        // Disarmed straight after the call, before any assertion can leave the test, so the
        // failure stays confined to its own case.
        clear_failures();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), c.code) << es_text(error, ES_STYLE_ONE_LINE);
        std::vector<std::string> entries = tl_test::entries(error);
        if (c.last != nullptr) {
            // The site reference must be the last entry on the stack, so its position is checked
            // as well as its presence.
            EXPECT_EQ(entries.back(), c.last);
        } else {
            // The plain flush takes no statistics or log and adds no reference. The whole text is
            // searched, so one at any depth would fail the case.
            EXPECT_EQ(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Internal reference"), std::string::npos);
        }
        es_destroy(error);
        // Selects the three writes that report an extension. The partial write matches the search
        // too, but has no such output and is excluded by name.
        if (std::string(c.name).find("write") != std::string::npos && std::string(c.name) != "write partial") {
            EXPECT_EQ(extension, 0u);
        }
    }
    // Set to false once before the loop and passed to every read, so a failed read must not be
    // reported as a short one.
    EXPECT_FALSE(short_read);
}

TEST_F(DiskArrayWrapperTest, FailedOpenLeavesTheOutPointer) {
    // The member directory cannot be made below a regular file.
    std::string blocker = path("plain");
    { std::FILE *f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
    std::string prefix = blocker + "/index";
    // A recognisable non-null value that is only compared, never dereferenced. A null start could
    // not show whether the failed open had overwritten the pointer with null.
    auto *sentinel = reinterpret_cast<tl_disk_array_t *>(0x1);
    tl_disk_array_t *out = sentinel;
    bool repaired = false;
    errstack_t *error = sq_wrap_disk_array_open(stats_, log_, &out, nullptr, prefix.c_str(), ".dat", 2, 1, kBlock, 0,
                                                false, &repaired);
    ASSERT_NE(error, nullptr);
    // No failure is injected here; the error comes from the file system itself and still maps to
    // 10007, the code EIO gets above.
    EXPECT_EQ(es_get_code(error), 10007);
    es_destroy(error);
    EXPECT_EQ(out, sentinel);
}

}  // namespace

}  // namespace sq_wrapper_disk_array_test
