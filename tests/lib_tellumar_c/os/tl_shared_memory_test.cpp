// Named shared memory: unique names, mode 0600, attaching by name from a second
// mapping and another process, and unlinking by the creator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "os/tl_shared_memory.h"
#include "os_fixture.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_shared_memory_test {

namespace {

using os_test::expect_error;
using os_test::ok;
using os_test::OsTest;

// Keeps the name rope of each segment made through create, so a test must not destroy those ropes
// itself. Teardown unlinks with the plain system call and ignores the result, because a test that
// ran to its end may have unlinked the name already.
class SharedMemoryTest : public OsTest {
protected:
    void TearDown() override {
        for (rope_t *name : names_) {
            shm_unlink(rope_get_string(name));  // whatever a failed test left behind
            rope_destroy(name);
        }
        OsTest::TearDown();
    }

    // Creates a segment and remembers its name for clean-up.
    rope_t *create(const std::string &base, uint64_t size) {
        rope_t *name = rope_create(nullptr);
        // Stored before the segment is created, so the rope is released in teardown even if
        // creation fails.
        names_.push_back(name);
        EXPECT_TRUE(ok(tl_shared_memory_create(base.c_str(), size, 0, TL_SHARED_MEMORY_WINDOWS, name)));
        return name;
    }

    // Segment names are shared by the whole system; the process ID keeps test processes running at
    // the same time apart.
    std::string base_ = "tl_shm_test_" + std::to_string(getpid()) + "_";
    std::vector<rope_t *> names_;
};

// The cast is needed because isalnum is undefined for negative values other than EOF, which a
// plain char may hold.
bool is_base62(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

TEST_F(SharedMemoryTest, CreatesUniqueOwnerOnlySegments) {
    rope_t *first = create(base_, 100);
    rope_t *second = create(base_, 100);
    std::string a = rope_get_string(first);
    std::string b = rope_get_string(second);
    // The name is a slash, the base and six generated characters: with process ID 42 the base has
    // 15 characters, and the name 1 + 15 + 6 = 22.
    ASSERT_EQ(a.size(), 1 + base_.size() + 6);
    EXPECT_EQ(a.substr(0, 1 + base_.size()), "/" + base_);
    for (char c : a.substr(1 + base_.size()))
        EXPECT_TRUE(is_base62(c)) << a;
    EXPECT_NE(a, b);
    // The candidate after a taken name keeps its first character.
    EXPECT_EQ(a[1 + base_.size()], b[1 + base_.size()]);

    // Opens the segment with the system call instead of the library, so that mode and size are
    // those the kernel holds. The size is the 100 bytes asked for, not rounded to a page.
    int fd = shm_open(a.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    // The mask removes the file type bits and keeps the permission and special bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 100);
    close(fd);

    EXPECT_TRUE(ok(tl_shared_memory_unlink(first)));
    EXPECT_LT(shm_open(a.c_str(), O_RDONLY, 0), 0);
    // The rope still holds the name after the first unlink, so the second attempt gets as far as
    // the system and reports the name as not found.
    expect_error(tl_shared_memory_unlink(first), TL_ERROR_NOT_FOUND,
                 {"Error unlinking shared memory segment \"" + a + "\"."});
    EXPECT_TRUE(ok(tl_shared_memory_unlink(second)));
}

TEST_F(SharedMemoryTest, AttachesFromSecondMappingAndProcess) {
    rope_t *name = create(base_, 5000);
    tl_shared_memory_t *writer = nullptr;
    ASSERT_TRUE(ok(tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS, &writer)));
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The size reported after attaching covers whole pages: with pages of 4096 bytes, 5000 becomes
    // at least 8192.
    EXPECT_GE(tl_shared_memory_get_size(writer), 5000u);
    EXPECT_EQ(tl_shared_memory_get_size(writer) % page, 0u);
    EXPECT_EQ(tl_shared_memory_get_type(writer), TL_SHARED_MEMORY_WINDOWS);
    EXPECT_STREQ(rope_get_string(tl_shared_memory_get_key(writer)), rope_get_string(name));
    EXPECT_STREQ(tl_shared_memory_type_name(writer), "Windows shared memory");
    // Eight bytes are the seven characters and the terminating null, so the other mapping can read
    // them as a string.
    std::memcpy(tl_shared_memory_get_address(writer), "shared!", 8);

    tl_shared_memory_t *reader = nullptr;
    ASSERT_TRUE(ok(tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_READ, &reader)));
    EXPECT_STREQ(static_cast<const char *>(tl_shared_memory_get_address(reader)), "shared!");

    // Another process attaches by name and writes into the segment.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on each path: returning would run the fixture's teardown
    // in the child and unlink the segment while the parent still uses it. Expectations recorded in
    // the child would not reach the parent, so the exit status carries the result: 0 for success,
    // 2 for a failed attach, 3 for a failed unmap.
    if (child == 0) {
        tl_shared_memory_t *other = nullptr;
        errstack_t *error =
            tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS, &other);
        if (error != nullptr)
            _exit(2);
        // Offset 100 stays clear of the first eight bytes, which must still read "shared!" at the
        // end of the test.
        std::memcpy(static_cast<char *>(tl_shared_memory_get_address(other)) + 100, "child", 6);
        _exit(tl_shared_memory_unmap(other) == nullptr ? 0 : 3);
    }
    int status = 0;
    // Waiting for the child also guarantees that its write is finished before the parent looks for
    // it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(static_cast<const char *>(tl_shared_memory_get_address(reader)) + 100, "child");

    // Remove of a mapped object does nothing; after unmapping it closes.
    int descriptor = reader->mapping;
    EXPECT_TRUE(ok(tl_shared_memory_remove(reader)));
    EXPECT_EQ(reader->mapping, descriptor);
    // Release goes in the order unmap, remove, free. Unmapping clears the address and size, after
    // which the getter and a second unmap assert; closing the descriptor is left to remove, which
    // then sets it to -1.
    EXPECT_TRUE(ok(tl_shared_memory_unmap(reader)));
    EXPECT_EQ(reader->address, nullptr);
    EXPECT_EQ(reader->size, 0u);
    EXPECT_ASSERTION(tl_shared_memory_get_size(reader), "Shared memory segment is not mapped.");
    EXPECT_ASSERTION((void)tl_shared_memory_unmap(reader), "Shared memory segment is not mapped.");
    EXPECT_TRUE(ok(tl_shared_memory_remove(reader)));
    EXPECT_EQ(reader->mapping, -1);
    tl_shared_memory_free(reader);

    // The creator unlinks; the remaining mapping stays valid.
    EXPECT_TRUE(ok(tl_shared_memory_unlink(name)));
    EXPECT_STREQ(static_cast<const char *>(tl_shared_memory_get_address(writer)), "shared!");
    EXPECT_TRUE(ok(tl_shared_memory_unmap(writer)));
    EXPECT_TRUE(ok(tl_shared_memory_remove(writer)));
    tl_shared_memory_free(writer);
}

TEST_F(SharedMemoryTest, AttachFailures) {
    rope_t *missing = rope_create(("/" + base_ + "none").c_str());
    // A non-null junk value, so the null check shows that a failed attach resets the output.
    tl_shared_memory_t *memory = reinterpret_cast<tl_shared_memory_t *>(1);
    expect_error(tl_shared_memory_attach(missing, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_READ, &memory),
                 TL_ERROR_NOT_FOUND,
                 {"Error opening shared memory segment.",
                  "Error attaching to Windows shared memory with key /" + base_ + "none."});
    EXPECT_EQ(memory, nullptr);

    // An empty segment cannot be mapped.
    rope_t *empty = create(base_, 0);
    // Creating and opening a segment of zero bytes succeeds, and only mmap refuses the length. The
    // error therefore has three entries, where a missing name gives two.
    errstack_t *error = tl_shared_memory_attach(empty, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_READ, &memory);
    ASSERT_NE(error, nullptr);
    std::vector<std::string> all = os_test::entries(error);
    ASSERT_EQ(all.size(), 3u);
    // The wording of the first entry is not fixed here; it only has to reappear at the start of
    // the second.
    EXPECT_EQ(all[1], all[0] + ". Error mapping shared memory segment \"Windows shared memory\".");
    EXPECT_EQ(all[2], std::string("Error attaching to Windows shared memory with key ") + rope_get_string(empty) + ".");
    es_destroy(error);
    EXPECT_EQ(memory, nullptr);
    // Only this rope is destroyed by hand, since the other came from create and belongs to the
    // teardown.
    rope_destroy(missing);
}

TEST_F(SharedMemoryTest, Misuse) {
    rope_t *name = rope_create(nullptr);
    EXPECT_ASSERTION((void)tl_shared_memory_create("a\\b", 10, 0, TL_SHARED_MEMORY_WINDOWS, name),
                     "Name contains one or more \\ characters.");
    // Types 0 and 4 are rejected as invalid, while 1 and 3 are each refused with a message of
    // their own.
    EXPECT_ASSERTION((void)tl_shared_memory_create("a", 10, 0, 0, name), "Invalid shared memory type.");
    EXPECT_ASSERTION((void)tl_shared_memory_create("a", 10, 0, 4, name), "Invalid shared memory type.");
    EXPECT_ASSERTION((void)tl_shared_memory_create("a", 10, 0, 1, name),
                     "Attempted to use invalid shared memory type: 1 on OS_W32 build.");
    EXPECT_ASSERTION((void)tl_shared_memory_create("a", 10, 0, 3, name), "Invalid shared memory type on OS_UNX build.");
    // An output rope that already has text is refused, and the text must survive the refused call.
    rope_set_string(name, "x");
    EXPECT_ASSERTION((void)tl_shared_memory_create("a", 10, 0, TL_SHARED_MEMORY_WINDOWS, name), "Rope not empty.");
    EXPECT_STREQ(rope_get_string(name), "x");

    // The statement runs in a child process, whose error output is matched against the message, so
    // the test itself goes on.
    EXPECT_DEATH(
        {
            tl_shared_memory_t *memory = nullptr;
            (void)tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, 7, &memory);
        },
        "Invalid attach mode flags.");
    EXPECT_DEATH(
        {
            tl_shared_memory_t *memory = nullptr;
            (void)tl_shared_memory_attach(name, 3, TL_SHARED_MEMORY_READ, &memory);
        },
        "Incompatible OS. This function must be called on Unix-like systems.");
    EXPECT_ASSERTION(tl_shared_memory_type_text(9), "Unknown shared memory type");
    EXPECT_ASSERTION(tl_shared_memory_check(nullptr, TL_CHECK_LIGHT), "Is NULL.");
    // Starts with both magics zero and then sets the first, so the reported failure moves from one
    // check to the next.
    tl_shared_memory_t fake{};
    EXPECT_ASSERTION(tl_shared_memory_check(&fake, TL_CHECK_LIGHT), "MAG1.");
    fake.magic1 = TL_SHARED_MEMORY_MAGIC1;
    EXPECT_ASSERTION(tl_shared_memory_check(&fake, TL_CHECK_LIGHT), "MAG2.");
    rope_destroy(name);
}

}  // namespace

}  // namespace tl_shared_memory_test
