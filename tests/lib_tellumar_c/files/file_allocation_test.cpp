// File allocation helpers of the file package and the volume queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "files/file.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "files/fs_info.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace file_allocation_test {

using files_test::entries;
using files_test::expect_error;
using files_test::ok;

namespace {

// Adds the volume's own block size to the shared fixture, because the allocation tests state what
// they expect as multiples of it.
class FileAllocationTest : public files_test::FilesTest {
protected:
    uint64_t block_size() const {
        // f_frsize is the unit in which statvfs counts a volume's blocks. f_bsize, the preferred
        // transfer size, can be larger and would make the expected allocations wrong.
        struct statvfs volume;
        EXPECT_EQ(statvfs(dir_.c_str(), &volume), 0);
        return volume.f_frsize;
    }
};

// ---- Creating files at a size -------------------------------------------------------------

TEST_F(FileAllocationTest, CreateAllocated) {
    std::string name = path("allocated");
    // With the first flag false the 4096 bytes are reserved but the length stays 0, so the file
    // reads as empty. The next call sets that flag, and the last one for zeroing, and the same
    // file then holds 4096 zero bytes.
    EXPECT_TRUE(ok(file_create_allocated(name.c_str(), 4096, FT_FILE, false, false, false)));
    EXPECT_EQ(get(name), "");
    EXPECT_TRUE(ok(file_create_allocated(name.c_str(), 4096, FT_FILE, true, false, true)));
    EXPECT_EQ(get(name), std::string(4096, '\0'));
    // The old contents are longer than the new size and not zero, so a leftover tail or an
    // uncleared byte would show in the comparison.
    put(name, std::string(10000, 'x'));
    EXPECT_TRUE(ok(file_create_allocated(name.c_str(), 100, FT_DIRECTORY, true, true, false)));
    EXPECT_EQ(get(name), std::string(100, '\0'));  // emptied first, a plain file for either kind
    std::string missing = path("nodir/f");
    // The reason comes first in the error and the calling operation after it, so the failed open
    // is listed before the failed creation.
    expect_error(file_create_allocated(missing.c_str(), 1, FT_FILE, true, false, false), TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + missing + "\".", "Creation and Allocation of file \"" + missing + "\" failed."});
    EXPECT_ASSERTION((void)file_create_allocated(name.c_str(), 1, FT_SOCKET, true, false, false),
                     "Invalid file type found.");
    // Zeroing needs the length to be extended first, so this pair of flags asserts instead of
    // returning an error.
    EXPECT_ASSERTION((void)file_create_allocated(name.c_str(), 1, FT_FILE, false, false, true),
                     "zero_data TRUE but expand_file FALSE.");
}

TEST_F(FileAllocationTest, ListRollsBackOnFailure) {
    // The third name lies in a directory that does not exist, so the call fails with two files
    // already made.
    std::vector<std::string> names = {path("one"), path("two"), path("missing/three")};
    std::vector<rope_t *> ropes;
    std::vector<file_allocation_entry_t> list;
    for (size_t i = 0; i < names.size(); ++i) {
        ropes.push_back(rope_create(names[i].c_str()));
        // The entries ask for 1000, 2000 and 3000 bytes. They point at the ropes without owning
        // them, so the ropes have to outlive the calls and are destroyed at the end.
        list.push_back({ropes.back(), 1000 * (i + 1), FT_FILE});
    }
    // Starts at a value no call here gives, so an untouched result would be noticed.
    uint64_t total = 99;
    errstack_t *error = file_create_allocated_list(list.data(), list.size(), true, &total);
    // 1000 + 2000. Removing the two files again does not take their sizes back out of the total.
    EXPECT_EQ(total, 3000u);  // the entries done before the failure
    EXPECT_FALSE(exists(names[0]));
    EXPECT_FALSE(exists(names[1]));
    expect_error(error, TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + names[2] + "\".", "Creation and Allocation of file \"" + names[2] + "\" failed.",
                  "Bulk file allocation failed."});

    EXPECT_TRUE(ok(file_create_allocated_list(list.data(), 2, true, &total)));
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(get(names[1]), std::string(2000, '\0'));
    // The files of the call before are still there. Without the expand flag the one of 2000 bytes
    // ends at length 0, so existing contents are not kept. The total may be left out by passing
    // null.
    EXPECT_TRUE(ok(file_create_allocated_list(list.data(), 2, false, nullptr)));
    EXPECT_EQ(get(names[1]), "");
    // A count of 0 allows a null list and still sets the total.
    EXPECT_TRUE(ok(file_create_allocated_list(nullptr, 0, true, &total)));
    EXPECT_EQ(total, 0u);

    // A name with no directory part breaks a precondition of the list form and asserts.
    rope_t *bare = rope_create("bare_name");
    file_allocation_entry_t no_directory{bare, 1, FT_FILE};
    EXPECT_ASSERTION((void)file_create_allocated_list(&no_directory, 1, false, &total), "Empty pathname found.");
    file_allocation_entry_t bad_kind{ropes[0], 1, FT_SOCKET};
    EXPECT_ASSERTION((void)file_create_allocated_list(&bad_kind, 1, false, &total), "Invalid file type found.");
    rope_destroy(bare);
    for (rope_t *rope : ropes)
        rope_destroy(rope);
}

TEST_F(FileAllocationTest, DeleteListGoesByKind) {
    std::filesystem::create_directories(path("tree/a/b"));
    put(path("tree/a/b/f"), "f");
    put(path("outside"), "keep");
    // The link leads out of the tree, so a removal that followed it would destroy a file that was
    // not listed.
    std::filesystem::create_symlink(path("outside"), path("tree/link"));
    put(path("file"), "x");
    rope_t *tree = rope_create(path("tree").c_str());
    rope_t *file = rope_create(path("file").c_str());
    rope_t *absent = rope_create(path("absent").c_str());
    // The absent entry stands first: if the deletion stopped at an error, the tree and the file
    // after it would survive.
    file_allocation_entry_t list[] = {{absent, 0, FT_FILE}, {tree, 0, FT_DIRECTORY}, {file, 0, FT_FILE}};
    // A count of 0 deletes nothing, although the list has entries.
    file_delete_list(list, 0, 0);
    EXPECT_TRUE(exists(path("file")));
    file_delete_list(list, 0, 3);  // the missing entry's error is dropped
    EXPECT_FALSE(exists(path("tree")));
    EXPECT_FALSE(exists(path("file")));
    EXPECT_EQ(get(path("outside")), "keep");  // the link was removed, not followed
    // UWIDE_MAX plus 2 would wrap round, so the range is refused before an entry is used.
    EXPECT_ASSERTION(file_delete_list(list, UWIDE_MAX, 2), "Too many elements.");
    rope_destroy(tree);
    rope_destroy(file);
    rope_destroy(absent);
}

// ---- Allocation -------------------------------------------------------------------------------

TEST_F(FileAllocationTest, AllocationIsLengthRoundedToTheBlockSize) {
    uint64_t block = block_size();
    // The rows rely on this: with a block of 1 byte, block - 1 would be 0 and contradict the first
    // row.
    ASSERT_GT(block, 1u);
    struct row_t {
        uint64_t length;
        uint64_t allocation;
    };
    // With 4096-byte blocks, lengths 0, 1, 4095, 4096 and 4097 take 0, 4096, 4096, 4096 and 8192
    // bytes.
    const row_t rows[] = {{0, 0}, {1, block}, {block - 1, block}, {block, block}, {block + 1, 2 * block}};
    for (const row_t &row : rows) {
        std::string name = path("alloc" + std::to_string(row.length));
        put(name, std::string(row.length, 'a'));
        // Both results start nonzero, so the row with length 0 also proves that they are written.
        uint64_t allocation = 7;
        uint64_t length = 7;
        EXPECT_TRUE(ok(file_get_allocation(name.c_str(), &allocation, &length)));
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(allocation, row.allocation) << row.length;
        uint64_t released = 7;
        // Ordinary writing reserves nothing beyond the last block, so there is nothing to give
        // back.
        EXPECT_TRUE(ok(file_unallocate(name.c_str(), &released)));
        EXPECT_EQ(released, 0u);
    }
}

TEST_F(FileAllocationTest, ReservedSpaceCountsAndIsGivenBack) {
    const uint64_t block = block_size();
    std::string name = path("reserved");
    // The expand flag is false, so the space lies wholly beyond the length of 0. With 4096-byte
    // blocks that is 65536 bytes, and the release has to return exactly that number.
    ASSERT_TRUE(ok(file_create_allocated(name.c_str(), 16 * block, FT_FILE, false, false, false)));
    uint64_t allocation = 0, length = 7;
    ASSERT_TRUE(ok(file_get_allocation(name.c_str(), &allocation, &length)));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(allocation, 16 * block);  // an empty file holding its space
    uint64_t released = 0;
    EXPECT_TRUE(ok(file_unallocate(name.c_str(), &released)));
    EXPECT_EQ(released, 16 * block);
    EXPECT_TRUE(ok(file_get_allocation(name.c_str(), &allocation, &length)));
    EXPECT_EQ(allocation, 0u);
}

TEST_F(FileAllocationTest, AllocationFailures) {
    std::string missing = path("missing");
    uint64_t allocation = 7;
    uint64_t length = 7;
    // A failed query clears both results instead of leaving the 7s.
    errstack_t *error = file_get_allocation(missing.c_str(), &allocation, &length);
    EXPECT_EQ(allocation, 0u);
    EXPECT_EQ(length, 0u);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error).front(), "Internal reference #EBB61AC2.");
    expect_error(error, TL_ERROR_NOT_FOUND, {});

    uint64_t released = 7;
    error = file_unallocate(missing.c_str(), &released);
    EXPECT_EQ(released, 0u);
    ASSERT_NE(error, nullptr);
    // The release reports the same first entry as the plain query and adds its own message for the
    // shrinking.
    EXPECT_EQ(entries(error).front(), "Internal reference #EBB61AC2.");
    expect_error(error, TL_ERROR_NOT_FOUND, {"Error shrinking file \"" + missing + "\"."});

    std::string name = path("present");
    put(name, "x");
    // Lets the next volume query fail with EIO while the file itself is present, so the error
    // comes from the block size step.
    plat_file_test_fail(PLAT_FILE_OP_VOLUME, EIO, 0, 1, 0);
    expect_error(file_get_allocation(name.c_str(), &allocation, &length), TL_ERROR_GENERAL,
                 {"Unable to determine the file system block size."});
    EXPECT_EQ(allocation, 0u);
}

TEST_F(FileAllocationTest, ExtendReleaseAndDirectorySync) {
    std::string name = path("f");
    errstack_t *error = file_extend_allocation(name.c_str());
    ASSERT_NE(error, nullptr);  // missing file
    EXPECT_EQ(entries(error).back(), "Error extending allocation for file \"" + name + "\".");
    // This error was not passed to expect_error, so the test destroys it itself.
    es_destroy(error);
    put(name, "");
    ASSERT_TRUE(ok(file_set_length_by_name(name.c_str(), 3 * block_size())));  // a sparse file
    // Filling the hole gives the file real space for its whole length, three blocks.
    EXPECT_TRUE(ok(file_extend_allocation(name.c_str())));
    uint64_t allocation = 0, length = 0;
    EXPECT_TRUE(ok(file_get_allocation(name.c_str(), &allocation, &length)));
    EXPECT_EQ(allocation, 3 * block_size());
    EXPECT_TRUE(ok(file_release_allocation(name.c_str())));

    // The counter is compared with an earlier reading, so syncs made before this point do not
    // matter.
    uint64_t before = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    EXPECT_TRUE(ok(file_sync_directory(dir_.c_str())));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
    expect_error(file_sync_directory(path("nodir").c_str()), TL_ERROR_NOT_FOUND,
                 {"Error syncing directory \"" + path("nodir") + "\"."});
}

// ---- Volume information -----------------------------------------------------------------------

TEST_F(FileAllocationTest, VolumeRecords) {
    // An all-zero record counts as not loaded. It matches no volume, not even when compared with
    // itself.
    fs_info_t never{};
    fs_info_t info{};
    EXPECT_FALSE(fs_info_clear(nullptr));
    EXPECT_FALSE(fs_info_ensure(nullptr, dir_.c_str()));
    EXPECT_FALSE(fs_info_same_volume(&never, &never));
    EXPECT_FALSE(fs_info_path_on_volume(&never, dir_.c_str()));

    ASSERT_TRUE(fs_info_load(&info, dir_.c_str()));
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.block_size, block_size());
    struct stat status;
    ASSERT_EQ(stat(dir_.c_str(), &status), 0);
    // The serial is the device number that stat reports, which is what tells two volumes apart.
    EXPECT_EQ(info.serial, static_cast<uint64_t>(status.st_dev));
    EXPECT_FALSE(fs_info_same_volume(&info, &never));

    fs_info_t other{};
    EXPECT_TRUE(fs_info_ensure(&other, path("not/yet/created").c_str()));  // found through its parents
    EXPECT_TRUE(fs_info_same_volume(&info, &other));
    EXPECT_TRUE(fs_info_path_on_volume(&info, path("x").c_str()));
    // /proc is another file system everywhere.
    EXPECT_FALSE(fs_info_path_on_volume(&info, "/proc"));

    // A failed load leaves the record as it was; ensure does not load a valid one.
    plat_file_test_fail(PLAT_FILE_OP_VOLUME, EIO, 0, 2, 0);
    fs_info_t kept = info;
    EXPECT_FALSE(fs_info_load(&info, dir_.c_str()));
    EXPECT_EQ(info.serial, kept.serial);
    // The path is on another volume, so a load here would change the serial. That it stays shows
    // that the valid record was used as it was.
    EXPECT_TRUE(fs_info_ensure(&info, "/proc"));
    EXPECT_EQ(info.serial, kept.serial);
    EXPECT_TRUE(fs_info_clear(&info));
    EXPECT_EQ(info.valid, 0);
    EXPECT_EQ(info.serial, 0u);
}

TEST_F(FileAllocationTest, BlockSizeAndFreeSpace) {
    uint64_t size = 0;
    // The file need not exist for its volume's block size to be found.
    EXPECT_TRUE(ok(fs_get_block_size(path("missing_file").c_str(), &size)));
    EXPECT_EQ(size, block_size());
    plat_file_test_fail(PLAT_FILE_OP_VOLUME, EIO, 0, 1, 0);
    errstack_t *error = fs_get_block_size(dir_.c_str(), &size);
    // The failure overwrites the size found by the call before.
    EXPECT_EQ(size, 0u);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error).front(), "Internal reference #27A96FB0.");
    expect_error(error, TL_ERROR_GENERAL, {"Unable to determine the file system block size."});

    uint64_t free_bytes = 0;
    EXPECT_TRUE(ok(fs_get_free_space(dir_.c_str(), &free_bytes)));
    std::filesystem::space_info space = std::filesystem::space(dir_);
    // Other programs write meanwhile: agree within 1 GiB.
    EXPECT_NEAR(static_cast<double>(free_bytes), static_cast<double>(space.available), 1073741824.0);

    std::string file = path("plain");
    put(file, "p");
    // A plain file is refused even though it lies on a volume with free space. The code is -1,
    // without a system error behind it.
    expect_error(fs_get_free_space(file.c_str(), &free_bytes), -1,
                 {"No such directory " + file + ".", "Unable to determine space available on file system at " + file + "."});
    EXPECT_EQ(free_bytes, 0u);
    plat_file_test_fail(PLAT_FILE_OP_VOLUME, EIO, 0, 1, 0);
    error = fs_get_free_space(dir_.c_str(), &free_bytes);
    ASSERT_NE(error, nullptr);
    // The two entries are the reason and the message. The code is -1 here too, where the block
    // size query gave TL_ERROR_GENERAL for the same EIO.
    EXPECT_EQ(entries(error).size(), 2u);
    expect_error(error, -1, {"Unable to determine space available on file system at " + dir_ + "."});

    EXPECT_TRUE(fs_remove(file.c_str()));
    EXPECT_FALSE(exists(file));
    // Removing a missing file is reported as false, without an error object.
    EXPECT_FALSE(fs_remove(file.c_str()));
}

}  // namespace

}  // namespace file_allocation_test
