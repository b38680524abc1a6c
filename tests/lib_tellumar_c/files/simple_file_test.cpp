// Simple files: boolean results, truncation by name and the filler text.
#include <gtest/gtest.h>

#include <string>

#include "files/simple_file.h"
#include "files_fixture.h"
#include "support/assert_capture.h"

namespace simple_file_test {

namespace {

using files_test::FilesTest;

class SimpleFileTest : public FilesTest {};

TEST_F(SimpleFileTest, OpensWritesSeeksAndCloses) {
    // The object lives in caller storage here, so initialize and finalize are paired; create and
    // destroy do the same job for one on the heap.
    simple_file_t file;
    simple_file_initialize(&file);
    EXPECT_FALSE(simple_file_is_open(&file));
    std::string name = path("f");
    // The first flag starts the file afresh, creating it if needed; the second one asks for the
    // position to start at the end.
    ASSERT_TRUE(simple_file_open(&file, name.c_str(), true, false));
    EXPECT_TRUE(simple_file_is_open(&file));
    EXPECT_TRUE(simple_file_write(&file, "hello world", 11));
    EXPECT_TRUE(simple_file_write(&file, "", 0));  // length 0 succeeds
    // The direction -1 goes to the start, so the "J" written next replaces the "h" instead of
    // being added.
    EXPECT_TRUE(simple_file_seek(&file, 0, -1));
    EXPECT_TRUE(simple_file_write(&file, "J", 1));
    EXPECT_TRUE(simple_file_seek(&file, 0, 1));  // to the end
    EXPECT_TRUE(simple_file_write(&file, "!", 1));
    EXPECT_TRUE(simple_file_flush(&file));

    // Already open: false, and the object stays open.
    EXPECT_FALSE(simple_file_open(&file, path("other").c_str(), true, false));
    EXPECT_TRUE(simple_file_is_open(&file));
    // The refused open must not leave an empty file under the other name.
    EXPECT_FALSE(exists(path("other")));

    EXPECT_TRUE(simple_file_close(&file));
    EXPECT_FALSE(simple_file_is_open(&file));
    // "hello world" became "Jello world" by the write at the start, and the write at the end added
    // "!".
    EXPECT_EQ(get(name), "Jello world!");

    // Reopened without truncation at the end: appends.
    ASSERT_TRUE(simple_file_open(&file, name.c_str(), false, true));
    EXPECT_TRUE(simple_file_write(&file, "?", 1));
    EXPECT_TRUE(simple_file_close(&file));
    EXPECT_EQ(get(name), "Jello world!?");
    simple_file_finalize(&file);
    // Finalizing overwrites both magic numbers, so a later use of the object can be recognised.
    EXPECT_EQ(file.magic1, SIMPLE_FILE_DEAD1);
    EXPECT_EQ(file.magic2, SIMPLE_FILE_DEAD2);
}

TEST_F(SimpleFileTest, OpenFailureAnswersFalse) {
    simple_file_t *file = simple_file_create();
    EXPECT_FALSE(simple_file_open(file, path("missing/dir/f").c_str(), true, false));
    // A failed open leaves the object closed and usable, so it can be destroyed without a close.
    EXPECT_FALSE(simple_file_is_open(file));
    simple_file_destroy(file);
}

TEST_F(SimpleFileTest, TruncateByName) {
    // A missing name answers true and creates nothing.
    EXPECT_TRUE(simple_file_truncate(path("missing").c_str(), 3));
    EXPECT_FALSE(exists(path("missing")));

    put(path("f"), "0123456789");
    // Truncation only ever shortens: a length equal to the size or above it succeeds and leaves
    // the content alone, without padding it to 99.
    EXPECT_TRUE(simple_file_truncate(path("f").c_str(), 10));  // not below the size
    EXPECT_TRUE(simple_file_truncate(path("f").c_str(), 99));
    EXPECT_EQ(get(path("f")), "0123456789");
    EXPECT_TRUE(simple_file_truncate(path("f").c_str(), 4));
    EXPECT_EQ(get(path("f")), "0123");
    EXPECT_TRUE(simple_file_truncate(path("f").c_str(), -5));  // negative counts as 0
    EXPECT_EQ(get(path("f")), "");
}

TEST_F(SimpleFileTest, AppendRubbish) {
    const std::string filler = "This constitutes rubbish bytes.\n";
    std::string name = path("r");
    put(name, "old");
    ASSERT_TRUE(simple_file_append_rubbish(name.c_str(), 100, true));
    // With the last argument true the old content is replaced. The filler has 32 characters, so
    // 100 bytes are three copies (96) and 4 more.
    EXPECT_EQ(get(name), filler + filler + filler + filler.substr(0, 4));

    ASSERT_TRUE(simple_file_append_rubbish(name.c_str(), 5, false));
    // With false the 5 bytes go behind the existing 100.
    EXPECT_EQ(simple_file_get_size(name.c_str()), 105u);
    // A count below 1 returns before the file is touched, so even the request to replace the
    // content has no effect and the size stays at 105.
    EXPECT_TRUE(simple_file_append_rubbish(name.c_str(), 0, true));  // below 1: nothing
    EXPECT_EQ(simple_file_get_size(name.c_str()), 105u);

    // Larger than one buffer: the pattern runs on across the pieces.
    ASSERT_TRUE(simple_file_append_rubbish(name.c_str(), 0x10000 + 40, true));
    std::string content = get(name);
    ASSERT_EQ(content.size(), 0x10000u + 40);
    // 0x10000 is 65536, or 2048 times 32, so a new copy of the filler starts exactly at this
    // offset; the 40 bytes left are one full copy and 8 characters.
    EXPECT_EQ(content.substr(0x10000, 40), filler + filler.substr(0, 8));
    EXPECT_FALSE(simple_file_append_rubbish(path("no/such/dir").c_str(), 10, true));
}

TEST_F(SimpleFileTest, ExistsAndSize) {
    EXPECT_FALSE(simple_file_exists(path("x").c_str()));
    // A missing file has size 0, the same as an empty one, so only simple_file_exists can tell
    // them apart.
    EXPECT_EQ(simple_file_get_size(path("x").c_str()), 0u);
    put(path("x"), "abc");
    EXPECT_TRUE(simple_file_exists(path("x").c_str()));
    EXPECT_EQ(simple_file_get_size(path("x").c_str()), 3u);
}

TEST_F(SimpleFileTest, Misuse) {
    simple_file_t file;
    simple_file_initialize(&file);
    // The object is initialized but not yet open; close, seek, write and flush each refuse that
    // state under their own name.
    EXPECT_ASSERTION(simple_file_close(&file), "simple_file_close: File context is not open.");
    EXPECT_ASSERTION(simple_file_seek(&file, 0, 0), "simple_file_seek: File context is not open.");
    EXPECT_ASSERTION(simple_file_write(&file, "a", 1), "simple_file_write: File context is not open.");
    EXPECT_ASSERTION(simple_file_flush(&file), "simple_file_flush: File context is not open.");
    EXPECT_ASSERTION(simple_file_open(&file, nullptr, false, false), "simple_file_open: File name is a NULL pointer.");
    // Opened for real so that the null buffer is the only fault in the next write.
    ASSERT_TRUE(simple_file_open(&file, path("f").c_str(), true, false));
    EXPECT_ASSERTION(simple_file_write(&file, nullptr, 1), "simple_file_write: Buffer argument is a NULL pointer.");
    EXPECT_TRUE(simple_file_close(&file));
    EXPECT_ASSERTION(simple_file_truncate(nullptr, 1), "simple_file_truncate: File name is a NULL pointer.");
    EXPECT_ASSERTION(simple_file_append_rubbish(nullptr, 1, false),
                     "simple_file_append_rubbish: file name argument is NULL.");
    EXPECT_ASSERTION(simple_file_initialize(nullptr), "simple_file_initialize: simple_file is NULL.");
    EXPECT_ASSERTION(simple_file_finalize(nullptr), "simple_file_finalize: simple_file is NULL.");
    // The message comes from the shared check of the object, not from simple_file_is_open itself.
    EXPECT_ASSERTION(simple_file_is_open(nullptr), "simple_file_check: simple_file is NULL.");
    // The damage is done to a copy, so the original keeps its magic numbers and can be finalized
    // at the end.
    simple_file_t broken = file;
    broken.magic1 = 1;
    EXPECT_ASSERTION(simple_file_is_open(&broken), "simple_file_check: simple_file MAG1.");
    // Put right again before the second number is broken, so that only the second one can be the
    // cause.
    broken.magic1 = SIMPLE_FILE_MAGIC1;
    broken.magic2 = 2;
    EXPECT_ASSERTION(simple_file_is_open(&broken), "simple_file_check: simple_file MAG2.");
    simple_file_finalize(&file);
}

}  // namespace

}  // namespace simple_file_test
