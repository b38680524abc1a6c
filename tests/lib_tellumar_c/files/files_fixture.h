// Shared fixture of the file tests: the temporary-directory fixture with helpers
// that write and read whole files through the standard library.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/errstack_checks.h"

namespace files_test {

using tl_test::entries;
using tl_test::expect_error;
using tl_test::ok;

class FilesTest : public tl_test::TempDirTest {
protected:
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
};

}  // namespace files_test
