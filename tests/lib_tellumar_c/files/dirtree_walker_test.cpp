/*
 * Tests a recursive directory walk on a small real tree with six entries. The walker offers an
 * entry to a match callback and, if that accepts it, to an action whose result steers the walk: 0
 * and 1 let it go on, 2 stops it, and the highest result is returned. Both callbacks record what
 * they saw in a shared state object, which the tests compare with the tree. Failures are injected
 * through the directory platform's hook, and log messages are captured.
 */
#include "files/dirtree_walker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/dirpath.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "log/log.h"
#include "platform/plat_dir.h"
#include "text/rope.h"

namespace dirtree_walker_test {

namespace {

namespace fs = std::filesystem;

// What a walk saw and how its action answers.
struct walk_state_t {
    std::string root;
    std::vector<std::string> matched;        // relative names offered to the action
    std::vector<std::string> offered;        // relative names offered to the match
    std::map<std::string, int> answers;      // relative name -> action result (default 0)
    bool directories_only = false;
};

// Cuts off the root by length alone, so the root must end with a slash and the full name must
// begin with it. SetUp adds that slash.
std::string relative_name(const walk_state_t *state, const rope_t *full) {
    return std::string(rope_get_string(full)).substr(state->root.size());
}

bool match(const rope_t *full, ft_k kind, void *user) {
    auto *state = static_cast<walk_state_t *>(user);
    // Recorded before the filter answers, so refused entries are included as well.
    state->offered.push_back(relative_name(state, full));
    return !state->directories_only || kind == FT_DIRECTORY;
}

int action(log_t *, const rope_t *full, ft_k kind, void *user) {
    auto *state = static_cast<walk_state_t *>(user);
    // Directories get a final slash here, and the same form must be used as the key in answers:
    // "a/" matches, "a" would not. Names in offered have no such slash.
    std::string name = relative_name(state, full) + (kind == FT_DIRECTORY ? "/" : "");
    state->matched.push_back(name);
    auto found = state->answers.find(name);
    return found == state->answers.end() ? 0 : found->second;
}

void capture(void *context, log_level level, const char *, const char *, const char *file, const char *, int,
             const char *message) {
    auto *lines = static_cast<std::vector<std::string> *>(context);
    lines->push_back(std::to_string(level) + " " + file + " " + message);
}

class DirtreeWalkTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, capture, &lines_);
        // a/ (x, y/ (z)), b/, c
        fs::create_directories(path("a/y"));
        fs::create_directories(path("b"));
        put(path("a/x"), "x");
        put(path("a/y/z"), "z");
        put(path("c"), "c");
        state_.root = dir_ + "/";
    }

    void TearDown() override {
        // The hook's settings outlive the fixture, so they are cleared for the next test.
        for (uint32_t op = 0; op < PLAT_DIR_OP_COUNT; ++op)
            plat_dir_test_fail(static_cast<plat_dir_op>(op), 0, 0, 0);
        log_destroy(log_);
        FilesTest::TearDown();
    }

    int walk(const std::string &directory) {
        rope_t *rope = rope_create(directory.c_str());
        int result = dirtree_walk(rope, log_, match, action, &state_);
        rope_destroy(rope);
        return result;
    }

    // The order of a directory listing is up to the file system, so lists are compared in sorted
    // form.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    log_t *log_ = nullptr;
    std::vector<std::string> lines_;
    walk_state_t state_;
};

TEST_F(DirtreeWalkTest, VisitsEveryEntry) {
    EXPECT_EQ(walk(dir_), 0);  // without final '/': put in directory form first
    EXPECT_EQ(sorted(state_.matched), (std::vector<std::string>{"a/", "a/x", "a/y/", "a/y/z", "b/", "c"}));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(DirtreeWalkTest, MatchFiltersActionsNotDescent) {
    state_.directories_only = true;
    EXPECT_EQ(walk(dir_ + "/"), 0);
    EXPECT_EQ(sorted(state_.matched), (std::vector<std::string>{"a/", "a/y/", "b/"}));
    // All six entries are still offered, though just the three directories reach the action.
    EXPECT_EQ(state_.offered.size(), 6u);
}

TEST_F(DirtreeWalkTest, ResultsCombineByMaximum) {
    state_.answers["c"] = 1;
    // The entries that answer 0 do not lower the 1 from "c", and a 1 does not end the walk.
    EXPECT_EQ(walk(dir_), 1);
    EXPECT_EQ(state_.matched.size(), 6u);
}

TEST_F(DirtreeWalkTest, StopEndsTheWalkAtEveryLevel) {
    state_.answers["a/y/z"] = 2;
    EXPECT_EQ(walk(dir_), 2);
    ASSERT_FALSE(state_.matched.empty());
    EXPECT_EQ(state_.matched.back(), "a/y/z");
    // Nothing after the stop: the entries seen are those listed before it.
    EXPECT_EQ(std::count(state_.matched.begin(), state_.matched.end(), "a/y/z"), 1);
    // The filter accepts everything here, so equal sizes mean that no further entry was offered
    // after the stop.
    EXPECT_EQ(state_.offered.size(), state_.matched.size());
    std::vector<std::string> all = {"a/", "a/x", "a/y/", "a/y/z", "b/", "c"};
    EXPECT_LT(state_.matched.size(), all.size() + 1);
}

// The action sees a directory before its contents, so a stop at "a/" means that "a/x" is never
// even offered.
TEST_F(DirtreeWalkTest, StopOnDirectorySkipsItsContents) {
    state_.answers["a/"] = 2;
    EXPECT_EQ(walk(dir_), 2);
    EXPECT_EQ(state_.matched.back(), "a/");
    EXPECT_EQ(std::count(state_.offered.begin(), state_.offered.end(), "a/x"), 0);
}

TEST_F(DirtreeWalkTest, UnreadableDirectoryIsLoggedAndPassedOver) {
    // One open is let through, that of the start directory, and the next one fails.
    plat_dir_test_fail(PLAT_DIR_OP_OPEN, EACCES, 1, 1);  // the first subdirectory
    EXPECT_EQ(walk(dir_), 0);
    ASSERT_EQ(lines_.size(), 1u);
    // A position of 0 makes this a test of the beginning only. The name that follows is left open,
    // as it depends on the listing order.
    EXPECT_EQ(lines_[0].rfind("7 dirtree_walker Can't open directory \"" + dir_ + "/", 0), 0u) << lines_[0];
}

TEST_F(DirtreeWalkTest, ReadFailureStopsTheWalk) {
    // Unlike a failed open, which is passed over with result 0, an error while reading entries
    // ends the walk with 2.
    plat_dir_test_fail(PLAT_DIR_OP_READ, EIO, 2, 1);
    EXPECT_EQ(walk(dir_), 2);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("Error reading directory \""), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("Error obtaining next filename within directory.."), std::string::npos) << lines_[0];
}

TEST_F(DirtreeWalkTest, BadDirectoryTextAnswersStop) {
    EXPECT_EQ(walk("relative/dir"), 2);
    EXPECT_EQ(walk(dir_ + "/missing"), 0);  // cannot be opened: logged
    // The one line comes from the missing directory. The relative text is refused without logging
    // anything.
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(state_.matched.empty());
}

TEST_F(DirtreeWalkTest, DirpathIsRestored) {
    std::string root = dir_ + "/";
    dirpath_t *dirpath = dirpath_create();
    dirpath_set_root(dirpath, root.data(), root.size());
    dirpath_push(dirpath, "a", 1);
    // The walk starts inside "a", so "a/" itself is not offered. The walker pushes and pops on the
    // caller's path, and the depth must be 1 again at the end.
    EXPECT_EQ(dirtree_walk_match(dirpath, log_, match, action, &state_), 0);
    EXPECT_EQ(dirpath_get_depth(dirpath), 1u);
    EXPECT_EQ(sorted(state_.matched), (std::vector<std::string>{"a/x", "a/y/", "a/y/z"}));
    dirpath_destroy(dirpath);
}

}  // namespace

}  // namespace dirtree_walker_test
