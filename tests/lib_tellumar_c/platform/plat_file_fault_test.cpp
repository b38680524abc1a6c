// Fault rules of the file layer: calls chosen by kind, path, count and chance fail
// with the rule's error, others go through, and the text form sets the same rules.
#include "platform/plat_file_fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plat_file.h"

namespace plat_file_fault_test {

namespace {

// Gives each test its own directory with two ten-byte files in sibling directories, so a path
// pattern can hit one and miss the other. Rules belong to the process and not to the fixture,
// which is why TearDown clears them.
class PlatFileFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "plat_fault_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, and the
        // final name is read from pattern afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char *name : {"store/blobs/b1.dat", "store/journal/j1.dat"}) {
            std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
            std::ofstream(path(name)) << "0123456789";
        }
    }
    void TearDown() override {
        plat_file_fault_clear();
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    int open_file(const std::string &name) {
        const int fd = os_file_create(path(name).c_str(), PLAT_FILE_ACCESS_READ | PLAT_FILE_ACCESS_WRITE,
                                      PLAT_FILE_OPEN_EXISTING, 0);
        EXPECT_GE(fd, 0) << name;
        return fd;
    }
    // The errno of a positioned read of the file (0 when it reads).
    static int read_error(int fd) {
        char buffer[4];
        errno = 0;
        return plat_file_read_at(fd, buffer, sizeof buffer, 0) < 0 ? errno : 0;
    }
    static uint32_t add(uint32_t ops, int error, const char *pattern, double chance) {
        // The two zeros after the pattern mean that no calls are skipped and the number of
        // failures is not limited.
        const plat_file_fault_t rule{ops, error, pattern, 0, 0, chance, 0};
        return plat_file_fault_add(&rule);
    }
    std::string dir_;
};

}  // namespace

TEST_F(PlatFileFaultTest, ReadsOfDescriptorsFailByThePathTheirFileHas) {
    // A read names only a descriptor, so the rule has to be matched against the path of the open
    // file.
    const int blob = open_file("store/blobs/b1.dat"), journal = open_file("store/journal/j1.dat");
    // A glob over the whole path, then a plain substring.
    for (const char *pattern : {"*/blobs/*", "blobs/b1"}) {
        // The first field is a bit mask with one bit for each kind of call, so a rule can cover
        // several kinds.
        const uint32_t id = add(1u << PLAT_FILE_OP_READ, EIO, pattern, 1.0);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(read_error(blob), EIO) << pattern;
        EXPECT_EQ(read_error(journal), 0) << pattern;
        EXPECT_TRUE(plat_file_sync(blob)) << "other kinds of call go through";
        // Only the failed read counts as a hit; the journal read and the sync that went through do
        // not.
        EXPECT_EQ(plat_file_fault_hits(id), 1u);
        EXPECT_TRUE(plat_file_fault_remove(id));
        EXPECT_EQ(read_error(blob), 0) << pattern;
    }
    plat_file_close(blob);
    plat_file_close(journal);
}

TEST_F(PlatFileFaultTest, AfterAndCountChooseWhichMatchingCallsFail) {
    const int fd = open_file("store/journal/j1.dat");
    // Skips two matching calls, then fails three. Writes and syncs share the count: calls 0 and 1
    // pass, 2 to 4 fail and 5 and 6 pass, which gives "++NNN++". A chance of 0 here does not
    // switch the rule off: the chosen calls all fail.
    const plat_file_fault_t rule{1u << PLAT_FILE_OP_WRITE | 1u << PLAT_FILE_OP_SYNC, ENOSPC, "journal", 2, 3, 0, 0};
    const uint32_t id = plat_file_fault_add(&rule);
    std::string outcomes;
    for (int i = 0; i < 7; ++i) {
        uint32_t written = 0;
        errno = 0;
        const bool ok = i % 2 == 0 ? plat_file_write_at(fd, "ab", 2, 0, &written) : plat_file_sync(fd);
        // A '?' would reveal a failure with some error other than the rule's.
        outcomes += ok ? '+' : (errno == ENOSPC ? 'N' : '?');
    }
    EXPECT_EQ(outcomes, "++NNN++");
    EXPECT_EQ(plat_file_fault_hits(id), 3u);
    plat_file_close(fd);
}

TEST_F(PlatFileFaultTest, AChanceFailsAboutThatShareOfCallsAndOpensAndRenamesMatchByName) {
    // A fixed seed makes the sequence of chances repeatable from run to run.
    plat_file_fault_seed(7);
    const uint32_t id = add(1u << PLAT_FILE_OP_READ, EIO, "", 0.25);
    const int fd = open_file("store/journal/j1.dat");
    int failed = 0;
    for (int i = 0; i < 2000; ++i)
        failed += read_error(fd) == EIO ? 1 : 0;
    // 2000 reads at 0.25 give 500 expected failures with a standard deviation of about 19, so the
    // bounds lie some five deviations away.
    EXPECT_GT(failed, 400);
    EXPECT_LT(failed, 600);
    EXPECT_EQ(plat_file_fault_hits(id), static_cast<uint64_t>(failed));
    plat_file_fault_clear();
    plat_file_close(fd);
    // Opens by the name opened, renames by either name.
    ASSERT_TRUE(plat_file_fault_add_text("op=open|rename,errno=EROFS,path=*/blobs/*", nullptr));
    errno = 0;
    EXPECT_EQ(os_file_create(path("store/blobs/b1.dat").c_str(), PLAT_FILE_ACCESS_READ, PLAT_FILE_OPEN_EXISTING, 0),
              -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(plat_file_open_beneath(dir_.c_str(), "store/blobs/b1.dat", O_RDONLY, 0, nullptr), -1);
    // Only the new name lies under blobs, which is enough. The failed move leaves j1.dat in place,
    // and the next line needs it there.
    EXPECT_NE(os_file_move(path("store/journal/j1.dat").c_str(), path("store/blobs/j1.dat").c_str()), 0);
    EXPECT_EQ(os_file_move(path("store/journal/j1.dat").c_str(), path("store/journal/j2.dat").c_str()), 0);
}

TEST_F(PlatFileFaultTest, TheTextFormSetsRulesOrNothingAtAll) {
    // The total runs on across rules and tests, so only its growth is compared.
    const uint64_t before = plat_file_fault_total();
    const char *bad = nullptr;
    // The first rule is valid but must not be kept when the second fails. The pointer is set to
    // the start of the rejected rule inside the text.
    EXPECT_FALSE(plat_file_fault_add_text("op=read,path=blobs;op=bogus", &bad));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(std::string(bad), "op=bogus");
    // In order: a chance above 1, an unknown error name, a rule without an operation, and a count
    // that is not a number.
    for (const char *wrong : {"op=read,prob=2", "op=read,errno=EWHAT", "path=blobs", "op=read,after=x"})
        EXPECT_FALSE(plat_file_fault_add_text(wrong, nullptr)) << wrong;
    const int fd = open_file("store/blobs/b1.dat");
    EXPECT_EQ(read_error(fd), 0) << "a text that does not parse sets no rule";
    // Rules are separated by newlines or semicolons, blanks around the parts are ignored, and an
    // error may be a name or a number; 28 is ENOSPC on Linux.
    ASSERT_TRUE(plat_file_fault_add_text("# comment\nop=read,errno=EIO,path=*/blobs/*,count=1\n"
                                         "op=sync, errno=28, path=b1 ;seed=3",
                                         nullptr));
    EXPECT_EQ(read_error(fd), EIO);
    // count=1 was used up by the read before.
    EXPECT_EQ(read_error(fd), 0);
    errno = 0;
    EXPECT_FALSE(plat_file_sync(fd));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat_file_fault_total() - before, 2u);
    plat_file_close(fd);
}

}  // namespace plat_file_fault_test
