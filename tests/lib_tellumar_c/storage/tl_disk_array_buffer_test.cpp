/*
 * Tests the segmented buffers that carry a range of logical blocks to and from a disk array, one
 * memory segment per member file. The fixture makes a two-member array with one 512-byte block per
 * run, so even blocks lie in member 0 and odd ones in member 1. The tests fill or inspect a buffer
 * block by block and hand it to the array's write and read calls. A buffer is created from the
 * open array and destroyed before TearDown closes it.
 */
#include "storage/tl_disk_array_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "storage/tl_disk_array.h"
#include "support/errstack_checks.h"
#include "threads/tl_thread.h"

namespace tl_disk_array_buffer_test {

namespace {

class DiskArrayBufferTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        std::string prefix = path("arr");
        bool flag = false;
        ASSERT_TRUE(tl_test::ok(tl_disk_array_create(nullptr, prefix.c_str(), ".dat", nullptr, 2, 1, 512, 0, &flag,
                                                     log_)));
        ASSERT_TRUE(tl_test::ok(tl_disk_array_open(&array_, nullptr, prefix.c_str(), ".dat", 2, 1, 512, 0, false,
                                                   nullptr, &flag, log_)));
    }
    void TearDown() override {
        EXPECT_TRUE(tl_test::ok(tl_disk_array_close(array_, nullptr, log_)));
        log_destroy(log_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }
    log_t *log_ = nullptr;
    tl_disk_array_t *array_ = nullptr;
};

// Blocks 3 to 6 put file blocks 2 and 3 in member 0 (bytes 1024 to 2048) and file blocks 1 and 2
// in member 1 (bytes 512 to 1536). Both ranges widen to 0 to 4096, with head and tail giving the
// extra bytes: 4096 - 1536 = 2560 for member 1's tail.
TEST_F(DiskArrayBufferTest, WidensSegmentsToFixUpUnits) {
    tl_disk_array_buffer_t *buffer = tl_disk_array_buffer_create(array_, 3, 4, 4096, 4096);
    const tl_disk_array_segment_t *s0 = tl_disk_array_buffer_segment(buffer, 0);
    const tl_disk_array_segment_t *s1 = tl_disk_array_buffer_segment(buffer, 1);
    EXPECT_EQ(s0->offset, 0u);
    EXPECT_EQ(s0->length, 4096u);
    EXPECT_EQ(s0->head, 1024u);
    EXPECT_EQ(s0->tail, 2048u);
    EXPECT_EQ(s1->offset, 0u);
    EXPECT_EQ(s1->length, 4096u);
    EXPECT_EQ(s1->head, 512u);
    EXPECT_EQ(s1->tail, 2560u);
    EXPECT_EQ(tl_disk_array_buffer_block(buffer, 3), s1->memory + 512);
    EXPECT_EQ(tl_disk_array_buffer_block(buffer, 6), s0->memory + 1536);
    EXPECT_EQ(bitmap_count_set(tl_disk_array_buffer_get_io_bitmap(buffer)), 2u);
    tl_disk_array_buffer_destroy(buffer);
}

TEST_F(DiskArrayBufferTest, WritesAndReadsOverBothMembers) {
    std::vector<uint8_t> zero(512 * 3, 0);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_blocks(array_, nullptr, 0, 3, zero.data())));
    tl_disk_array_buffer_t *out = tl_disk_array_buffer_create(array_, 3, 4, 4096, 0);
    for (uint64_t l = 3; l < 7; ++l)
        memset(tl_disk_array_buffer_block(out, l), static_cast<int>(l), 512);
    ASSERT_TRUE(tl_test::ok(tl_disk_array_write_buffer(array_, nullptr, out)));
    tl_disk_array_buffer_destroy(out);
    EXPECT_EQ(tl_disk_array_get_block_count(array_), 7u);
    // Seven blocks give member 0 data for 2048 bytes and member 1 for 1536, both less than the
    // 4096 passed here, yet the read must not report itself short.
    tl_disk_array_buffer_t *in = tl_disk_array_buffer_create_for_read(array_, 2, 5, 4096, 4096);
    bool short_read = false;
    ASSERT_TRUE(tl_test::ok(tl_disk_array_read_buffer(array_, nullptr, in, &short_read)));
    EXPECT_FALSE(short_read);
    for (uint64_t l = 2; l < 7; ++l)
        EXPECT_EQ(tl_disk_array_buffer_block(in, l)[511], l == 2 ? 0 : l) << l;
    tl_disk_array_buffer_destroy(in);
}

}  // namespace

}  // namespace tl_disk_array_buffer_test
