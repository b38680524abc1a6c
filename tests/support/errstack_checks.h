// Test helpers around error stacks: a fixture with the error-stack pool and a
// temporary directory removed afterwards, and checks of a returned stack.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"

namespace tl_test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Once per process: a test binary may run several fixtures' tests in turn.
        if (!es_is_initialised())
            es_initialise();
        std::string pattern = (std::filesystem::temp_directory_path() / "tl_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;  // a test may have taken the owner's rights away
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    // Path of `name` inside the temporary directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// The entries of a stack, oldest first.
inline std::vector<std::string> entries(const errstack_t *error) {
    std::vector<std::string> out;
    for (uwide i = 0; i < error->count; ++i)
        out.emplace_back(error->entries[i]);
    return out;
}

// Passes when `error` is NULL; otherwise reports its text and destroys it.
inline ::testing::AssertionResult ok(errstack_t *error) {
    if (error == nullptr)
        return ::testing::AssertionSuccess();
    std::string text = es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    return ::testing::AssertionFailure() << "error stack: " << text;
}

// Checks the code and the last entries (those before them are usually the system's
// text), then destroys the stack.
inline void expect_error(errstack_t *error, int32_t code, std::vector<std::string> tail) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), code) << es_text(error, ES_STYLE_ONE_LINE);
    std::vector<std::string> all = entries(error);
    if (all.size() < tail.size()) {
        ADD_FAILURE() << "too few entries: " << es_text(error, ES_STYLE_ONE_LINE);
    } else {
        std::vector<std::string> last(all.end() - static_cast<std::ptrdiff_t>(tail.size()), all.end());
        EXPECT_EQ(last, tail) << es_text(error, ES_STYLE_ONE_LINE);
    }
    es_destroy(error);
}

}  // namespace tl_test
