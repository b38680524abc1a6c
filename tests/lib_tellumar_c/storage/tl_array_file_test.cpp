// Array files: bounds, zero fill past the data, short reads inside it, growth and
// capacity, truncation, the zero scan, direct I/O and reconstruction at close.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_array_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"
#include "../files/files_fixture.h"

namespace tl_array_file_test {

namespace {

using files_test::expect_error;
using files_test::ok;

// Default block size in bytes; the tests that use direct I/O take 4096 instead.
constexpr uint32_t kBlock = 512;

// Log callback that appends the message text to the string vector given as context and ignores the
// level and the other arguments.
void capture(void *context, log_level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    static_cast<std::vector<std::string> *>(context)->push_back(message);
}

// Holds one array file and one set of I/O counters. Tests that need a differently created file
// keep it in a local variable and destroy it themselves, leaving file_ null. The counters run from
// the opening of the file, so a test that wants the effect of one call compares values before and
// after it.
class ArrayFileTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        tl_thread_initialise();
        iostat_initialise(&io_);
    }
    void TearDown() override {
        // Destroying also works on a file the test has already closed. The counters are finalised
        // afterwards because the destroy call still receives them.
        if (file_ != nullptr) {
            EXPECT_TRUE(ok(tl_array_file_destroy(file_, &io_, nullptr)));
        }
        iostat_finalise(&io_);
        tl_thread_finalise();
        FilesTest::TearDown();
    }
    // Opens an array file over `bytes` of existing data.
    void open(const std::string &bytes, bool direct = false, uint32_t block = kBlock) {
        // The file has to exist first: creating the object with its fourth argument true opens the
        // file at once, and that fails on a missing one.
        put(path("a"), bytes);
        ASSERT_TRUE(ok(tl_array_file_create(path("a").c_str(), block, direct, true, &io_, &file_)));
    }
    // The length n is in bytes, so several blocks of one letter need a multiple of kBlock.
    static std::string block_of(char c, size_t n = kBlock) { return std::string(n, c); }

    iostat_t io_;
    tl_array_file_t *file_ = nullptr;
};

TEST_F(ArrayFileTest, ReadPastTheDataIsZeroFilledWithoutShortFlag) {
    open(block_of('a') + block_of('b', kBlock / 2));
    // The data is 768 bytes long. Growing adds four blocks of capacity and leaves that length
    // alone, so block 1 may be read although only its first half holds data.
    ASSERT_TRUE(ok(tl_array_file_grow(file_, &io_, 4, false)));
    // Filled with x, here and in the other reads, so that zeros written by the read can be told
    // from bytes it never touched.
    std::string buffer(2 * kBlock, 'x');
    bool short_read = false;
    ASSERT_TRUE(ok(tl_array_file_read_blocks(file_, &io_, 0, 2, &short_read, buffer.data())));
    EXPECT_FALSE(short_read);
    EXPECT_EQ(buffer, block_of('a') + block_of('b', kBlock / 2) + std::string(kBlock / 2, '\0'));
    EXPECT_EQ(iostat_get_reads(&io_), 1u);
    // Only the 768 bytes that came from the file are counted, not the 256 that were zero-filled.
    EXPECT_EQ(iostat_get_read_bytes(&io_), kBlock + kBlock / 2);
    EXPECT_EQ(iostat_get_seeks(&io_), 1u);
}

TEST_F(ArrayFileTest, ShortReadInsideTheDataNeedsConsent) {
    open(block_of('a', 4 * kBlock));
    // The file loses its tail behind the object's back: the known length is now wrong.
    std::filesystem::resize_file(path("a"), kBlock + 10);
    std::string buffer(2 * kBlock, 'x');
    // The flag works both ways: going in, true means that the caller accepts a short read; coming
    // out, it says whether one happened.
    bool short_read = false;
    // Blocks 1 and 2 cover bytes 512 to 1535. The object still believes in 2048 bytes, but only
    // 522 are on disk, so just 10 bytes arrive. Without consent that is an error, and the flag is
    // set all the same.
    expect_error(tl_array_file_read_blocks(file_, &io_, 1, 2, &short_read, buffer.data()), -1,
                 {"Internal reference #3DBF924F.", "Short read."});
    EXPECT_TRUE(short_read);

    // Set again explicitly, since its value on entry is what gives consent.
    short_read = true;
    ASSERT_TRUE(ok(tl_array_file_read_blocks(file_, &io_, 1, 2, &short_read, buffer.data())));
    EXPECT_TRUE(short_read);
    EXPECT_EQ(buffer, std::string(10, 'a') + std::string(2 * kBlock - 10, '\0'));

    // A vector read with consent stops at the first short piece.
    std::string first(kBlock, 'x'), second(kBlock, 'x'), third(kBlock, 'x');
    // Starting from block 0, the first piece is complete, the second gets the 10 remaining bytes
    // and zeros, and the third lies wholly behind the cut.
    tl_array_file_vector_t list[] = {{first.data(), 1}, {second.data(), 1}, {third.data(), 1}};
    short_read = true;
    ASSERT_TRUE(ok(tl_array_file_read_vector(file_, &io_, 0, list, 3, &short_read)));
    EXPECT_TRUE(short_read);
    EXPECT_EQ(first, block_of('a'));
    EXPECT_EQ(second, std::string(10, 'a') + std::string(kBlock - 10, '\0'));
    EXPECT_EQ(third, std::string(kBlock, 'x'));  // not read
}

// A vector at consecutive blocks moves in one system call each way; pieces past the
// data come back zero-filled, and without consent a piece short inside the data fails.
TEST_F(ArrayFileTest, VectorsMoveInOneSystemCallEachWay) {
    open(block_of('a', 2 * kBlock + kBlock / 2));
    // The write below needs 22 blocks of capacity: block 0 plus 21 blocks in ten pieces of 3, 1,
    // 2, 3, 1, 2, 3, 1, 2 and 3 blocks.
    ASSERT_TRUE(ok(tl_array_file_set_capacity(file_, &io_, 32)));
    std::vector<std::string> out;
    for (char c = 'k'; c < 'k' + 10; ++c)
        out.push_back(block_of(c, (c % 3 + 1) * kBlock));  // 1 to 3 blocks a piece
    std::vector<tl_array_file_vector_t> list;
    std::string expected;
    for (auto &piece : out) {
        list.push_back({piece.data(), piece.size() / kBlock});
        expected += piece;
    }
    // The call counter is not reset, so the test takes its value first and expects it to rise by
    // exactly one for all ten pieces.
    uint64_t writes = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    ASSERT_TRUE(ok(tl_array_file_write_vector(file_, &io_, 1, list.data(), list.size())));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), writes + 1);
    // The write starts at block 1 and covers the old half block at the end, so only block 0 keeps
    // its a's.
    EXPECT_EQ(get(path("a")), block_of('a') + expected);
    EXPECT_EQ(tl_array_file_get_length(file_), kBlock + expected.size());

    std::vector<std::string> back;
    for (auto &piece : out)
        back.push_back(std::string(piece.size(), 'x'));
    // The list is used again with its block counts unchanged; only the buffers are swapped for the
    // fresh ones.
    for (size_t i = 0; i < back.size(); ++i)
        list[i].buffer = back[i].data();
    uint64_t reads = plat_file_test_calls(PLAT_FILE_OP_READ);
    uint64_t counted = iostat_get_reads(&io_);
    bool short_read = false;
    ASSERT_TRUE(ok(tl_array_file_read_vector(file_, &io_, 1, list.data(), list.size(), &short_read)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_READ), reads + 1);
    // The statistics agree with the platform layer: a vector read counts as one read, not one for
    // each piece.
    EXPECT_EQ(iostat_get_reads(&io_), counted + 1);
    EXPECT_FALSE(short_read);
    EXPECT_EQ(back, out);

    // Past the data the pieces are zero-filled, without the short flag.
    const uint64_t end_block = tl_array_file_get_block_count(file_);
    // The data ends after block 21, so end_block is 22. A capacity of 25 is lower than the 32 set
    // before but still above the data, so nothing is cut and the two blocks past the end may be
    // read.
    ASSERT_TRUE(ok(tl_array_file_set_capacity(file_, &io_, end_block + 3)));
    std::string last(kBlock, 'x'), beyond(2 * kBlock, 'x');
    tl_array_file_vector_t tail[] = {{last.data(), 1}, {beyond.data(), 2}};
    short_read = false;
    // The range starts on the last data block, so one call has to deliver real data in the first
    // piece and zeros in the second.
    ASSERT_TRUE(ok(tl_array_file_read_vector(file_, &io_, end_block - 1, tail, 2, &short_read)));
    EXPECT_FALSE(short_read);
    EXPECT_EQ(last, out.back().substr(out.back().size() - kBlock));
    EXPECT_EQ(beyond, std::string(2 * kBlock, '\0'));

    // Cut behind the object's back: the second piece is short inside the known data.
    std::filesystem::resize_file(path("a"), 2 * kBlock + 10);
    std::string first(kBlock, 'x'), second(kBlock, 'x'), third(kBlock, 'x');
    // The file now ends at byte 1034, 10 bytes into block 2. Read from block 1, the first piece is
    // whole, the second is short and the third has nothing behind it.
    tl_array_file_vector_t cut[] = {{first.data(), 1}, {second.data(), 1}, {third.data(), 1}};
    short_read = false;
    expect_error(tl_array_file_read_vector(file_, &io_, 1, cut, 3, &short_read), -1,
                 {"Internal reference #3DBF924F.", "Short read."});
    // The piece before the short one has been delivered although the call as a whole fails; the
    // piece after it is left untouched.
    EXPECT_EQ(first, out[0].substr(0, kBlock));
    EXPECT_EQ(third, std::string(kBlock, 'x'));
}

TEST_F(ArrayFileTest, WriteWithinCapacityRaisesLengthOnly) {
    open(block_of('a'));
    ASSERT_TRUE(ok(tl_array_file_set_capacity(file_, &io_, 8)));
    EXPECT_EQ(tl_array_file_get_capacity(file_), 8u);
    // Taken after the capacity is set, so that the difference below comes from the write alone.
    int64_t unused = iostat_get_unused_allocation_bytes(&io_);
    // Writes at 2 * 512 + 100 = 1124, well past the data end at 512. The length becomes 1127 while
    // the capacity stays at eight blocks.
    ASSERT_TRUE(ok(tl_array_file_write_bytes(file_, &io_, 2, 100, "xyz", 3)));
    EXPECT_EQ(tl_array_file_get_length(file_), 2 * kBlock + 103);
    EXPECT_EQ(tl_array_file_get_capacity(file_), 8u);
    // The data end moves from 512 to 1127. These 615 bytes, gap included, leave the unused
    // allocation and count as extension.
    EXPECT_EQ(iostat_get_unused_allocation_bytes(&io_), unused - static_cast<int64_t>(kBlock + 103));
    EXPECT_EQ(iostat_get_extension_bytes(&io_), kBlock + 103);
    std::string data = get(path("a"));
    EXPECT_EQ(data, block_of('a') + std::string(kBlock + 100, '\0') + "xyz");
    // Only whole blocks count: 1127 bytes hold two, and the 103 bytes after them are left out.
    EXPECT_EQ(tl_array_file_get_block_count(file_), 2u);

    std::string blocks = block_of('p') + block_of('q');
    tl_array_file_vector_t list[] = {{blocks.data(), 1}, {blocks.data() + kBlock, 1}};
    // Leaves a hole from byte 1127 to block 5 and ends at block 7, still within the capacity of
    // eight.
    ASSERT_TRUE(ok(tl_array_file_write_vector(file_, &io_, 5, list, 2)));
    EXPECT_EQ(tl_array_file_get_length(file_), 7 * kBlock);
    EXPECT_EQ(get(path("a")).substr(5 * kBlock), blocks);
}

TEST_F(ArrayFileTest, OutOfBoundsAndOverflowAssert) {
    open(block_of('a', 2 * kBlock));
    // Asked for rather than assumed to be two blocks, so that the accesses below sit exactly on
    // the limit.
    uint64_t capacity = tl_array_file_get_capacity(file_);
    std::string buffer(kBlock, 'x');
    bool short_read = false;
    // Blocks are numbered from 0, so the block whose number equals the capacity is the first one
    // not allowed.
    EXPECT_ASSERTION((void)tl_array_file_write_blocks(file_, &io_, capacity, 1, buffer.data()),
                     "IO out of bounds.\nblock_start: ");
    // Starts on the last byte of the last block and asks for two bytes, which oversteps the limit
    // by one.
    EXPECT_ASSERTION((void)tl_array_file_read_bytes(file_, &io_, capacity - 1, kBlock - 1, &short_read,
                                                   buffer.data(), 2),
                     "blocks allowed: ");
    // This many blocks times 512 does not fit in 64 bits. The size must be refused before the
    // multiplication can wrap to a small, harmless-looking value.
    EXPECT_ASSERTION((void)tl_array_file_zero_blocks(file_, &io_, 0, UINT64_MAX / 2, false), "IO too long.");
    EXPECT_ASSERTION((void)tl_array_file_read_blocks(file_, &io_, 0, UINT64_MAX / 2, &short_read, buffer.data()),
                     "Read too large.");
    EXPECT_ASSERTION((void)tl_array_file_open(file_, &io_, false), "Already open.");
}

TEST_F(ArrayFileTest, GrowByZeroAndBelowZero) {
    open(block_of('a', 3 * kBlock));
    uint64_t capacity = tl_array_file_get_capacity(file_);
    ASSERT_TRUE(ok(tl_array_file_grow(file_, &io_, 0, true)));
    EXPECT_EQ(tl_array_file_get_capacity(file_), capacity);
    ASSERT_TRUE(ok(tl_array_file_grow(file_, &io_, 10, true)));  // allocation unsupported: capacity is logical
    EXPECT_EQ(tl_array_file_get_capacity(file_), capacity + 10);
    // Asks for five blocks fewer than none; the capacity stops at zero and does not wrap around.
    ASSERT_TRUE(ok(tl_array_file_grow(file_, &io_, -static_cast<int64_t>(capacity + 10) - 5, true)));
    EXPECT_EQ(tl_array_file_get_capacity(file_), 0u);
    EXPECT_EQ(tl_array_file_get_length(file_), 0u);  // the data beyond the new capacity is cut
    EXPECT_EQ(std::filesystem::file_size(path("a")), 0u);
    // The count fits its type, but in bytes it would be 512 times as large and overflow.
    EXPECT_ASSERTION((void)tl_array_file_grow(file_, &io_, INT64_MAX, false), "Block delta too large.");
}

TEST_F(ArrayFileTest, TruncateAndTrim) {
    open(block_of('a', 3 * kBlock) + "tail");
    // Four blocks are 2048 bytes and the data has 1540, so truncating must not lengthen it.
    ASSERT_TRUE(ok(tl_array_file_truncate(file_, &io_, 4)));  // more blocks than the data holds
    EXPECT_EQ(tl_array_file_get_length(file_), 3 * kBlock + 4);

    bool trimmed = false;
    uint64_t removed = 0;
    // Cuts the file back to whole blocks, 1540 to 1536 bytes. The second call finds no partial
    // block and reports that nothing was trimmed.
    ASSERT_TRUE(ok(tl_array_file_trim_partial_block(file_, &io_, &trimmed, &removed)));
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(removed, 4u);
    EXPECT_EQ(std::filesystem::file_size(path("a")), 3 * kBlock);
    ASSERT_TRUE(ok(tl_array_file_trim_partial_block(file_, &io_, &trimmed, &removed)));
    EXPECT_FALSE(trimmed);

    // This time the limit lies below the data, and the known length, the capacity and the file on
    // disk all come down to one block.
    ASSERT_TRUE(ok(tl_array_file_truncate(file_, &io_, 1)));
    EXPECT_EQ(tl_array_file_get_length(file_), kBlock);
    EXPECT_EQ(tl_array_file_get_capacity_bytes(file_), kBlock);
    EXPECT_EQ(std::filesystem::file_size(path("a")), kBlock);

    uint64_t count = 0;
    bool complete = false;
    // Reports the number of blocks and whether the file ends on a block boundary, which it does
    // after the truncation.
    ASSERT_TRUE(ok(tl_array_file_refresh_length(file_, &count, &complete)));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(complete);
    EXPECT_ASSERTION((void)tl_array_file_refresh_length(file_, nullptr, &complete), "Passed NULL count pointer.");
}

TEST_F(ArrayFileTest, FindLastNonzeroBlock) {
    open(std::string(5 * kBlock, '\0'));
    uint64_t block = 0;
    ASSERT_TRUE(ok(tl_array_file_find_last_nonzero_block(file_, &io_, 4, &block)));
    // UWIDE_MAX is the answer for no nonzero block, as 0 would be a valid block number.
    EXPECT_EQ(block, UWIDE_MAX);
    // Sets only the last byte of block 2, so a scan that stopped early within a block would miss
    // it.
    ASSERT_TRUE(ok(tl_array_file_write_bytes(file_, &io_, 2, kBlock - 1, "\x01", 1)));
    ASSERT_TRUE(ok(tl_array_file_find_last_nonzero_block(file_, &io_, 4, &block)));
    EXPECT_EQ(block, 2u);
    // The search runs from the given block towards the start, so block 2 is out of its reach here.
    ASSERT_TRUE(ok(tl_array_file_find_last_nonzero_block(file_, &io_, 1, &block)));
    EXPECT_EQ(block, UWIDE_MAX);
}

TEST_F(ArrayFileTest, DirectIoNeedsASuitableBlockSize) {
    EXPECT_FALSE(tl_array_file_direct_io_possible(1000));
    EXPECT_TRUE(tl_array_file_direct_io_possible(4096));
    put(path("d"), "");
    tl_array_file_t *file = nullptr;
    // Created without opening, so that the direct open below is the first one. The block size of
    // 1000 is accepted as long as direct I/O is not asked for.
    ASSERT_TRUE(ok(tl_array_file_create(path("d").c_str(), 1000, false, false, &io_, &file)));
    EXPECT_ASSERTION((void)tl_array_file_open(file, &io_, true), "Direct IO unsupported.");
    EXPECT_TRUE(ok(tl_array_file_destroy(file, &io_, nullptr)));
}

TEST_F(ArrayFileTest, DirectIoRoundTripWithAlignedAndUnalignedTransfers) {
    constexpr uint32_t kDirect = 4096;
    open("", true, kDirect);
    EXPECT_EQ(file_->direct, 1);
    ASSERT_TRUE(ok(tl_array_file_set_capacity(file_, &io_, 4)));
    // Direct transfers need an aligned buffer, which an ordinary string does not promise.
    auto *aligned = static_cast<char *>(mem_aligned_alloc(2 * kDirect, kDirect));
    memset(aligned, 'd', 2 * kDirect);
    ASSERT_TRUE(ok(tl_array_file_write_blocks(file_, &io_, 1, 2, aligned)));
    ASSERT_TRUE(ok(tl_array_file_write_bytes(file_, &io_, 0, 3, "odd", 3)));  // unaligned: buffered fallback
    ASSERT_TRUE(ok(tl_array_file_sync(file_)));
    // Wiped so that the comparison cannot succeed on bytes left over from the write.
    memset(aligned, 0, 2 * kDirect);
    bool short_read = false;
    ASSERT_TRUE(ok(tl_array_file_read_blocks(file_, &io_, 1, 2, &short_read, aligned)));
    EXPECT_EQ(std::string(aligned, 2 * kDirect), std::string(2 * kDirect, 'd'));
    mem_aligned_free(aligned);
    std::string data = get(path("a"));
    // Three blocks: the two direct ones and block 0, which began as a hole and then received the
    // three odd bytes.
    ASSERT_EQ(data.size(), 3 * kDirect);
    // The length is given because the literal starts with zero bytes and would otherwise end at
    // once.
    EXPECT_EQ(data.substr(0, 6), std::string("\0\0\0odd", 6));
}

TEST_F(ArrayFileTest, DirectIoFallsBackWhereTheFileSystemRefusesIt) {
    // With an error code argument the file system calls report failure through it and do not
    // throw.
    std::error_code error_code;
    if (!std::filesystem::is_directory("/dev/shm", error_code))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    // This path is outside the fixture's temporary directory, so the process id keeps parallel
    // runs apart and the test removes the file itself.
    std::string name = "/dev/shm/tl_array_file_" + std::to_string(getpid());
    put(name, std::string(4096, 'z'));
    tl_array_file_t *file = nullptr;
    // Direct I/O is requested, and the open has to succeed even where the file system rejects it.
    ASSERT_TRUE(ok(tl_array_file_create(name.c_str(), 4096, true, true, &io_, &file)));
    std::string odd(4096, 'o');  // an unaligned heap buffer
    ASSERT_TRUE(ok(tl_array_file_write_blocks(file, &io_, 0, 1, odd.data())));
    bool short_read = false;
    std::string back(4096, 'x');
    ASSERT_TRUE(ok(tl_array_file_read_blocks(file, &io_, 0, 1, &short_read, back.data())));
    EXPECT_EQ(back, odd);
    EXPECT_TRUE(ok(tl_array_file_destroy(file, &io_, nullptr)));
    std::filesystem::remove(name, error_code);
}

TEST_F(ArrayFileTest, CloseReconstructsAFileDeletedWhileOpen) {
    open(block_of('r', 2 * kBlock));
    // Removes only the name. The data stays reachable through the open handle, and that is what
    // the close can rebuild the file from.
    std::filesystem::remove(path("a"));
    std::vector<std::string> lines;
    log_t *log = log_create(nullptr, nullptr, nullptr);
    // Collects what the close logs; the vector is declared before the log and outlives it.
    log_set_callback(log, capture, &lines);
    ASSERT_TRUE(ok(tl_array_file_close(file_, &io_, log)));
    log_destroy(log);
    EXPECT_EQ(get(path("a")), block_of('r', 2 * kBlock));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Successfully reconstructed \"" + path("a") + "\".");
    // A closed file leaves a valid object with length 0. Closing it again is a misuse, but
    // TearDown may still destroy it.
    EXPECT_FALSE(tl_array_file_is_open(file_));
    EXPECT_EQ(tl_array_file_get_length(file_), 0u);
    EXPECT_ASSERTION((void)tl_array_file_close(file_, &io_, nullptr), "Array file is not open.");
}

TEST_F(ArrayFileTest, CreateFileRenameExistsAndDelete) {
    tl_array_file_t *file = nullptr;
    // Without the open argument the object needs no file on disk; create_file makes it afterwards.
    ASSERT_TRUE(ok(tl_array_file_create(path("n").c_str(), kBlock, false, false, &io_, &file)));
    ASSERT_TRUE(ok(tl_array_file_create_file(file, &io_, path("n").c_str(), kBlock, 3, nullptr, nullptr)));
    EXPECT_EQ(std::filesystem::file_size(path("n")), 0u);  // plain file, no expansion
    EXPECT_EQ(iostat_get_new_allocations(&io_), 1u);
    bool present = false;
    ASSERT_TRUE(ok(tl_array_file_exists(file, &io_, &present)));
    EXPECT_TRUE(present);

    // An affinity tag the platform cannot apply is only noted; the file is still made.
    ASSERT_TRUE(ok(tl_array_file_create_file(file, &io_, path("m").c_str(), kBlock, 3, "AFFINITY", nullptr)));
    EXPECT_TRUE(exists(path("m")));

    ASSERT_TRUE(ok(tl_array_file_rename(file, path("n2").c_str())));
    // The returned rope belongs to the caller, who destroys it.
    rope_t *name = tl_array_file_get_name(file);
    EXPECT_EQ(std::string(rope_get_string(name)), path("n2"));
    rope_destroy(name);
    ASSERT_TRUE(ok(tl_array_file_open(file, &io_, false)));
    // Deleting requires a closed file, whereas the rename that follows works while it is open.
    EXPECT_ASSERTION((void)tl_array_file_delete(file), "Array file open.");
    ASSERT_TRUE(ok(tl_array_file_rename(file, path("n3").c_str())));
    ASSERT_TRUE(ok(tl_array_file_close(file, &io_, nullptr)));
    EXPECT_TRUE(exists(path("n3")));
    // Removes the file from disk but not the object, which still has to be destroyed.
    ASSERT_TRUE(ok(tl_array_file_delete(file)));
    EXPECT_FALSE(exists(path("n3")));
    EXPECT_TRUE(ok(tl_array_file_destroy(file, &io_, nullptr)));
}

TEST_F(ArrayFileTest, FailedOpenAtCreateLeavesNoObject) {
    tl_array_file_t *file = nullptr;
    errstack_t *error = tl_array_file_create(path("missing").c_str(), kBlock, false, true, &io_, &file);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50005);
    es_destroy(error);
    // When the open fails there is no half-made object to destroy: the handle stays null and the
    // caller only has the error to free.
    EXPECT_EQ(file, nullptr);
    EXPECT_ASSERTION((void)tl_array_file_create("x", kBlock, false, false, &io_, nullptr), "NULL handle.");
    EXPECT_ASSERTION(tl_array_file_check(nullptr), "NULL.");
}

}  // namespace

}  // namespace tl_array_file_test
