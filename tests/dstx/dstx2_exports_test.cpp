// The public header against the shared library: what the header declares is what
// dstx64 exports (checked with nm), the header compiles as plain C99, and the C
// example program compiles with plain cc against it and runs, also against a storage
// server on loopback.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dstx2.h"
#include "dstx2_server.h"
#include "support/errstack_checks.h"

namespace dstx2_exports_test {

namespace {

namespace fs = std::filesystem;

// The interface's source folder, next to the tests' data folder.
fs::path dstx_dir() { return fs::weakly_canonical(fs::path(TL_TEST_DATA_DIR) / ".." / ".." / "dstx"); }

// The dstx64 file this test runs against.
fs::path library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&dstx2_initialize), &info) == 0 || info.dli_fname == nullptr) return {};
    return fs::weakly_canonical(info.dli_fname);
}

// Standard output of `command`; `*status` receives its exit status.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string shell_quoted(const fs::path &path) { return "'" + path.string() + "'"; }

std::set<std::string> declared_functions() {
    std::ifstream in(dstx_dir() / "dstx2.h");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // Each declaration is cut at its ';' first: libstdc++'s regex recurses once per
    // character a lazy repeat takes, and a long stretch overflows a sanitizer's stack.
    static const std::regex kName(R"(\b(dstx2_\w+)\s*\()");
    std::set<std::string> names;
    for (size_t at = text.find("DSTX2_API"); at != std::string::npos; at = text.find("DSTX2_API", at + 1)) {
        const size_t end = text.find(';', at);
        const std::string declaration = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::smatch match;
        if (std::regex_search(declaration, match, kName))
            names.insert(match[1]);
    }
    return names;
}

// Declared in the header but not yet built into the library, family by family. Each
// family's work removes its names here; the test below fails when a listed function
// becomes exported or an unlisted declared one is missing.
const std::set<std::string> kNotYetDefined = {
};

// The dstx2_ functions the library exports, read with nm.
std::set<std::string> exported_functions() {
    std::set<std::string> exported;
    const fs::path library = library_path();
    EXPECT_FALSE(library.empty());
    if (library.empty()) return exported;
    int status = -1;
    std::istringstream listing(run("nm -D --defined-only " + shell_quoted(library), &status));
    EXPECT_EQ(status, 0) << listing.str();
    std::string address, kind, name;
    while (listing >> address >> kind >> name) {
        EXPECT_EQ(name.rfind("dstx2_", 0), 0u) << "exported: " << name;
        EXPECT_EQ(kind, "T") << name;
        exported.insert(name);
    }
    return exported;
}

TEST(Dstx2Exports, HeaderDeclaresTheWholeInterface) {
    const std::set<std::string> declared = declared_functions();
    EXPECT_EQ(declared.size(), 181u);
    for (const std::string &function : kNotYetDefined) EXPECT_TRUE(declared.count(function)) << function;
}

TEST(Dstx2Exports, LibraryExportsExactlyTheDeclaredFunctions) {
    const std::set<std::string> declared = declared_functions();
    ASSERT_GT(declared.size(), 50u);  // the pattern found the declarations
    const std::set<std::string> exported = exported_functions();
    for (const std::string &function : declared) {
        if (kNotYetDefined.count(function) != 0)
            EXPECT_FALSE(exported.count(function)) << "now exported, remove from the not-yet-defined list: " << function;
        else
            EXPECT_TRUE(exported.count(function)) << "not exported: " << function;
    }
    for (const std::string &symbol : exported) EXPECT_TRUE(declared.count(symbol)) << "not declared: " << symbol;
}

class Dstx2PlainC : public tl_test::TempDirTest {};

TEST_F(Dstx2PlainC, HeaderCompilesAsC99) {
    std::ofstream(path("include.c")) << "#include \"dstx2.h\"\nint main(void) { return dstx2_strerror(0) == 0; }\n";
    int status = -1;
    std::string out = run("cc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I" + shell_quoted(dstx_dir()) + " " +
                              shell_quoted(path("include.c")),
                          &status);
    EXPECT_EQ(status, 0) << out;
}

// Builds the C example with plain cc against `include_dir` and `library`, runs it
// without arguments and against a closed port, and checks what it reports.
void check_example(const fs::path &include_dir, const fs::path &library, const fs::path &program) {
    int status = -1;
    std::string out = run("cc -std=c99 -pedantic -Wall -Wextra -Werror -I" + shell_quoted(include_dir) + " " +
                              shell_quoted(dstx_dir() / "example" / "dstx2_example.c") + " " + shell_quoted(library) +
                              " -Wl,-rpath," + shell_quoted(library.parent_path()) + " -o " + shell_quoted(program),
                          &status);
    ASSERT_EQ(status, 0) << out;

    out = run(shell_quoted(program), &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("usage: "), std::string::npos) << out;

    // Nothing listens on port 1 of loopback: the connection is refused, reported
    // with the status text, and everything made before is torn down.
    out = run(shell_quoted(program) + " 127.0.0.1 1 vs1 pw", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("dstx2_example "), std::string::npos) << out;  // the banner
    EXPECT_NE(out.find("dstx2_connect: 8107160 (" + std::string(dstx2_strerror(8107160)) + "): dstx2_connect() failed: "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dstx2_handle_destroy"), std::string::npos) << out;
    EXPECT_EQ(out.find("dstx2_finalize"), std::string::npos) << out;
}

TEST_F(Dstx2PlainC, ExampleBuildsAndReportsFailures) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized dstx64 does not link into a plain C program";
#endif
    const fs::path library = library_path();
    ASSERT_FALSE(library.empty());
    check_example(dstx_dir(), library, path("dstx2_example"));
}

// `cmake --install` of the build tree this test runs from gives exactly the library
// and the header, and a client builds against them alone.
TEST_F(Dstx2PlainC, InstalledHeaderAndLibraryBuildTheExample) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized dstx64 does not link into a plain C program";
#endif
    fs::path build_dir = library_path();
    while (!build_dir.empty() && build_dir != build_dir.root_path() && !fs::exists(build_dir / "CMakeCache.txt"))
        build_dir = build_dir.parent_path();
    ASSERT_TRUE(fs::exists(build_dir / "CMakeCache.txt")) << library_path();
    const fs::path prefix = path("prefix");
    int status = -1;
    std::string out = run("cmake --install " + shell_quoted(build_dir) + " --prefix " + shell_quoted(prefix), &status);
    ASSERT_EQ(status, 0) << out;

    std::set<std::string> installed;
    fs::path library;
    for (const auto &entry : fs::recursive_directory_iterator(prefix)) {
        if (!entry.is_regular_file()) continue;
        installed.insert(entry.path().filename().string());
        if (entry.path().filename() == "libdstx64.so") library = entry.path();
    }
    EXPECT_EQ(installed, (std::set<std::string>{"dstx2.h", "libdstx64.so"})) << out;
    ASSERT_FALSE(library.empty()) << out;
    ASSERT_TRUE(fs::exists(prefix / "include" / "dstx2.h")) << out;
    check_example(prefix / "include", library, path("dstx2_example"));

    // Against a running server: 0 with the right password; with a wrong one the
    // refusal's status, its text and the message, and a non-zero exit.
    std::filesystem::create_directory(path("server"));
    dstx_test::StorageServer server(path("server"));
    const std::string target = shell_quoted(path("dstx2_example")) + " 127.0.0.1 " + std::to_string(server.port()) +
                               " secure ";
    out = run(target + dstx_test::kPassword, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("tag width: "), std::string::npos) << out;
    out = run(target + "wrong-password", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("dstx2_connect: 158083499 (Invalid network password or certificate mismatch): "
                       "dstx2_connect() failed: "),
              std::string::npos)
        << out;
}

}  // namespace

}  // namespace dstx2_exports_test
