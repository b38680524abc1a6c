/*
 * Drives the dstx2 buffer calls and checks their status codes, their message texts and what the
 * buffer is attached to afterwards. The fixture brings the library up, creates one detached buffer
 * for the test, and destroys it before the library is shut down. Tests take that buffer through
 * attach, use and detach, with memory, files, shared memory and BLOB tags as targets. A buffer
 * holds one attachment at a time, so a test has to detach before it attaches something else.
 * Failed calls leave their text in a shared message pointer, which is read and released before the
 * next call reuses it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "dstx2.h"
#include "support/errstack_checks.h"

namespace dstx2_buffer_test {

namespace {

// Copies the message, gives it back to the library that allocated it and clears the caller's
// pointer, so a second call cannot free it twice. A null pointer yields "<null>", which lets it be
// used in failure output whether or not a message was set.
std::string take(char *&message) {
    std::string text = message != nullptr ? message : "<null>";
    if (message != nullptr) dstx2_free_error_string(message);
    message = nullptr;
    return text;
}

class Dstx2Buffer : public tl_test::TempDirTest {
protected:
    // The library must be up before a buffer can be created. A failed ASSERT here keeps the test
    // body from running.
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u);
        ASSERT_EQ(dstx2_buffer_create(0, &buffer_, nullptr), 0u);
    }
    // Takes the steps of SetUp in reverse. Some tests end with the buffer still attached, so
    // destroy has to succeed in that state too.
    void TearDown() override {
        EXPECT_EQ(dstx2_buffer_destroy(buffer_, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_finalize(nullptr), 0u);
        TempDirTest::TearDown();
    }
    // A failing call is reported without ending the test, and the result is then the initial 0.
    int32_t kind() {
        int32_t type = 0;
        EXPECT_EQ(dstx2_buffer_get_type(buffer_, 0, &type, nullptr), 0u);
        return type;
    }

    dstx_buffer *buffer_ = nullptr;
    // Out parameter for error texts; pass it through take() after a failure, or the text leaks
    // when the next one overwrites it.
    char *message_ = nullptr;
};

TEST_F(Dstx2Buffer, MemorySeekBounds) {
    char memory[100];
    ASSERT_EQ(dstx2_buffer_attach_memory(buffer_, memory, sizeof memory, 0, nullptr), 0u);
    EXPECT_EQ(kind(), DSTX2_BUFFER_MEMORY);
    // An offset equal to the length is allowed, as it stands just past the last byte; 101 is the
    // first one refused.
    EXPECT_EQ(dstx2_buffer_seek(buffer_, 100, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_seek(buffer_, 101, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_seek() failed: Seek (101) exceeds buffer length (100).");
    uint64_t offset = 0, length = 0;
    // Still 100: the refused seek did not move the offset.
    EXPECT_EQ(dstx2_buffer_tell(buffer_, 0, &offset, nullptr), 0u);
    EXPECT_EQ(offset, 100u);
    EXPECT_EQ(dstx2_buffer_get_length(buffer_, 0, &length, nullptr), 0u);
    EXPECT_EQ(length, 100u);
    // The buffer hands back the caller's own address, so the array must outlive the attachment.
    void *address = nullptr;
    EXPECT_EQ(dstx2_buffer_get_memory_buffer(buffer_, 0, &address, nullptr), 0u);
    EXPECT_EQ(address, memory);
    EXPECT_EQ(dstx2_buffer_attach_memory(buffer_, memory, 1, 0, &message_), 230918556u);
    EXPECT_EQ(take(message_), "dstx2_buffer_attach_memory() failed: Buffer is still attached.");
    EXPECT_EQ(dstx2_buffer_detach(buffer_, 0, nullptr), 0u);
    // The status is the same as for the seek out of bounds, so the text is what tells the two
    // apart.
    EXPECT_EQ(dstx2_buffer_detach(buffer_, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_detach() failed: Buffer is detached.");
}

// A range past the end of the address space is refused, the buffer left detached
// (a later store or retrieve refuses it instead of reading wild memory).
TEST_F(Dstx2Buffer, MemoryRangeThatWrapsIsRefused) {
    char memory[16];
    // The distance from the array to the last address; one more is the smallest length whose end
    // wraps to 0. In 16 bits, a start of 0xF000 gives 0x0FFF, and 0xF000 + 0x1000 overflows to 0.
    const uint64_t to_the_end = UINTPTR_MAX - reinterpret_cast<uintptr_t>(memory);
    for (const uint64_t length : {uint64_t{UINT64_MAX}, to_the_end + 1}) {
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer_, memory, length, 0, &message_), DSTX2_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(take(message_),
                  "dstx2_buffer_attach_memory() failed: The memory range wraps the address space (length too "
                  "large).");
        EXPECT_EQ(kind(), DSTX2_BUFFER_DETACHED);
    }
    // The same buffer accepts a valid range after the two refusals, so they left nothing behind
    // that blocks it.
    ASSERT_EQ(dstx2_buffer_attach_memory(buffer_, memory, sizeof memory, 0, &message_), 0u) << take(message_);
    EXPECT_EQ(dstx2_buffer_detach(buffer_, 0, nullptr), 0u);
}

TEST_F(Dstx2Buffer, FileAttachRules) {
    std::ofstream(path("exists")) << "data";
    // The exclusive flag turns a file that already exists into an error, even though the mode is
    // write.
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("exists").c_str(), DSTX2_BUFFER_MODE_WRITE, 0,
                                       DSTX2_FLAG_EXCLUSIVE, &message_),
              192590968u);
    EXPECT_EQ(take(message_), "dstx2_buffer_attach_file() failed: A file called \"" + path("exists") +
                                  "\" as specified in the 'file_name' argument already exists.");
    // Mode 0 asks for neither reading nor writing. This message ends in a newline, unlike the
    // others checked here.
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("exists").c_str(), 0, 0, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_attach_file() failed: Invalid buffer mode specified.\n");
    EXPECT_EQ(kind(), DSTX2_BUFFER_DETACHED);

    // With the no-open flag the attach succeeds for a missing file, since nothing tries to open it
    // yet.
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("missing").c_str(), DSTX2_BUFFER_MODE_READ, 0,
                                       DSTX2_FLAG_NO_OPEN, &message_),
              0u)
        << take(message_);
    EXPECT_EQ(kind(), DSTX2_BUFFER_FILE);
    uint64_t length = 0;
    // A length is refused for a file attachment, though the type query above works.
    EXPECT_EQ(dstx2_buffer_get_length(buffer_, 0, &length, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_get_length() failed: Buffer is attached to a file.");
    EXPECT_EQ(dstx2_buffer_detach(buffer_, 0, nullptr), 0u);

    // The same missing file without the no-open flag fails at the attach itself and leaves the
    // buffer detached. Any nonzero status will do here.
    EXPECT_NE(dstx2_buffer_attach_file(buffer_, path("missing").c_str(), DSTX2_BUFFER_MODE_READ, 0, 0, &message_), 0u);
    take(message_);
    EXPECT_EQ(kind(), DSTX2_BUFFER_DETACHED);

    // An open file stays attached until destroy closes it.
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("new").c_str(), DSTX2_BUFFER_MODE_WRITE, 0, 0, &message_), 0u)
        << take(message_);
    // Nothing has been written yet and offset 10 is still accepted: the length bound seen with
    // memory does not apply to a file.
    EXPECT_EQ(dstx2_buffer_seek(buffer_, 10, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_sync(buffer_, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("x").c_str(), DSTX2_BUFFER_MODE_WRITE, 0, 0, &message_),
              230918556u);
    take(message_);
}

// All three attaches are refused, so each starts from a detached buffer and no detach is needed
// between them.
TEST_F(Dstx2Buffer, MtimeAttachAndBlockSize) {
    EXPECT_EQ(dstx2_buffer_attach_file_mtime(buffer_, path("f").c_str(), DSTX2_NO_MTIME, DSTX2_BUFFER_MODE_WRITE, 0,
                                             0, &message_),
              142949813u);
    // This text comes without the function name that the other messages start with.
    EXPECT_EQ(take(message_), "Invalid file_mtime supplied.");
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("f").c_str(), DSTX2_BUFFER_MODE_WRITE, 100,
                                       DSTX2_FLAG_BLOCK_SIZE, &message_),
              142949813u);
    EXPECT_NE(take(message_).find("The block_size argument is not valid."), std::string::npos);
    // 0x10 is not a flag this call accepts; the message shows it padded to eight hex digits.
    EXPECT_EQ(dstx2_buffer_attach_file(buffer_, path("f").c_str(), DSTX2_BUFFER_MODE_WRITE, 0, 0x10, &message_),
              142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_attach_file() failed: Invalid flag encountered '0x00000010'.");
}

TEST_F(Dstx2Buffer, SharedMemoryAndTags) {
    EXPECT_EQ(dstx2_buffer_attach_shared_memory_type(buffer_, "/seg", 5, 64, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_attach_shared_memory_type() failed: Invalid type specified.");
    // The length reported below is the 64 passed here.
    EXPECT_EQ(dstx2_buffer_attach_shared_memory(buffer_, "/seg", 64, 0, nullptr), 0u);
    EXPECT_EQ(kind(), DSTX2_BUFFER_SHARED_MEMORY);
    uint64_t length = 0;
    EXPECT_EQ(dstx2_buffer_get_length(buffer_, 0, &length, nullptr), 0u);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(dstx2_buffer_detach(buffer_, 0, nullptr), 0u);

    // The first byte gives the number of tag bytes that follow: 2, then the bytes 1 and 2.
    const uint8_t tag[3] = {2, 1, 2};
    EXPECT_EQ(dstx2_buffer_attach_tag(buffer_, reinterpret_cast<const dstx_tag *>(tag), 0, nullptr), 0u);
    EXPECT_EQ(dstx2_buffer_seek(buffer_, 1000, 0, nullptr), 0u);  // tags have no bound
    EXPECT_EQ(dstx2_buffer_get_length(buffer_, 0, &length, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_get_length() failed: Buffer is attached to a BLOB tag.");
}

TEST_F(Dstx2Buffer, BadBuffers) {
    EXPECT_EQ(dstx2_buffer_seek(nullptr, 0, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_seek() failed: NULL buffer passed.");
    // A block of 16 * 8 = 128 zero bytes passed as a buffer: a pointer that is not null is not
    // enough, as the contents are checked too.
    uint64_t junk[16] = {};
    EXPECT_EQ(dstx2_buffer_seek(reinterpret_cast<dstx_buffer *>(junk), 0, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_buffer_seek() failed: Corrupted buffer passed.");
}

}  // namespace

}  // namespace dstx2_buffer_test
