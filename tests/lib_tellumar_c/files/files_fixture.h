// Shared fixture of the file tests: error stacks, and a temporary directory that is
// removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "base/errstack.h"

namespace files_test {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        es_initialise();
        std::string pattern = (std::filesystem::temp_directory_path() / "files_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    // Path of `name` inside the temporary directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    static void put(const std::string &file, const std::string &bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static std::string get(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static bool exists(const std::string &file) {
        std::error_code ignored;
        return std::filesystem::exists(std::filesystem::symlink_status(file, ignored));
    }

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

// Checks code and the entries after `skip` leading ones (the system's text), then
// destroys the stack.
inline void expect_error(errstack_t *error, int32_t code, std::initializer_list<std::string> tail) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), code);
    std::vector<std::string> all = entries(error);
    ASSERT_GE(all.size(), tail.size()) << es_text(error, ES_STYLE_ONE_LINE);
    std::vector<std::string> last(all.end() - static_cast<std::ptrdiff_t>(tail.size()), all.end());
    EXPECT_EQ(last, std::vector<std::string>(tail)) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
}

}  // namespace files_test
