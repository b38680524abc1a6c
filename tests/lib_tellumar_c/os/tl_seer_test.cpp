/*
 * Tests the wrapper of a loadable extension by compiling a small C library at run time and loading
 * it through tl::SeerHandle. Macros given to the compiler make its initialisation fail or leave
 * out the lookup function, and the names asked for select the return code to be handled. Failures
 * arrive as a thrown tl::ErrorStack, whose code and entries are compared. Tests that depend on the
 * compiled library are skipped when it can't be built.
 */
#include "os/tl_seer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>

#include "lib_tellumar_c/os/os_fixture.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace tl_seer_test {

namespace {

// A stand-in extension: answers by name, so each result form can be asked for.
constexpr const char *kExtensionSource = R"(
#include <string.h>
#ifndef INIT_RESULT
#define INIT_RESULT 0
#endif
int bw_ext_initialize(void) { return INIT_RESULT; }
#ifndef NO_GET_STRING
int bw_ext_get_string(const char *name, int size, char *buffer) {
    if (size != 1024) return -3;
    if (strcmp(name, "five") == 0) { strcpy(buffer, "hello"); return 6; }
    if (strcmp(name, "empty") == 0) { buffer[0] = 0; return 1; }
    if (strcmp(name, "zero") == 0) return 0;
    if (strcmp(name, "minus2") == 0) return -2;
    if (strcmp(name, "huge") == 0) { memset(buffer, 'h', 1024); return 5000; }
    if (strcmp(name, "full") == 0) { memset(buffer, 'f', 1023); buffer[1023] = 0; return 1024; }
    return -1;
}
#endif
)";

class SeerTest : public os_test::OsTest {
protected:
    // Builds the stand-in with the system C compiler; empty when there is none.
    std::string build_extension(const std::string &name, const std::string &defines) {
        const std::string source = path("ext.c");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the source before the compiler reads it.
        std::ofstream(source) << kExtensionSource;
        const std::string library = path(name);
        const std::string command =
            "cc -shared -fPIC " + defines + " -o '" + library + "' '" + source + "' >/dev/null 2>&1";
        // The shell also returns a non-zero status when it finds no cc, so a missing compiler and
        // a failed build both give the empty string.
        return std::system(command.c_str()) == 0 ? library : std::string();
    }
};

// Runs `fn`, which must throw tl::ErrorStack; checks code and last entry.
template <typename Fn>
void expect_thrown(Fn &&fn, int32_t code, const std::string &last) {
    // An exception of another type is not caught here; it leaves the helper and GoogleTest reports
    // it as a failure of the test.
    try {
        fn();
        ADD_FAILURE() << "nothing thrown";
    } catch (tl::ErrorStack &thrown) {
        errstack_t *error = thrown.get();
        EXPECT_EQ(es_get_code(error), code) << es_text(error, ES_STYLE_ONE_LINE);
        EXPECT_EQ(os_test::entries(error).back(), last);
    }
}

}  // namespace

TEST_F(SeerTest, MissingExtensionFailsConstruction) {
    // This system ships no libsqwExt.so.0: creating a Seer reports the loader's error.
    try {
        tl::SeerHandle seer;
        ADD_FAILURE() << "the extension should be absent";
    } catch (tl::ErrorStack &thrown) {
        errstack_t *error = thrown.get();
        EXPECT_EQ(es_get_code(error), TL_ERROR_DLL);
        // Entries run from the cause to the summary: the first carries the loader's text with the
        // library name, the last the wrapper's own message.
        EXPECT_THAT(error->entries[0], testing::HasSubstr("libsqwExt.so.0"));
        EXPECT_EQ(os_test::entries(error).back(), "Unable to initialize Seer.");
    }
    expect_thrown([&] { tl::SeerHandle seer(path("nothing.so").c_str()); }, TL_ERROR_DLL,
                  "Unable to initialize Seer.");
    // Both exceptions are gone by now and no handler destroyed a stack by hand, so zero frames
    // means that the thrown objects released theirs.
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(SeerTest, ResultsOfTheExtension) {
    std::string library = build_extension("libext.so", "");
    if (library.empty())
        GTEST_SKIP() << "no C compiler to build a stand-in extension";
    tl::SeerHandle seer(library.c_str());
    ASSERT_TRUE(seer.holds());
    seer.check();
    // The extension's result counts the terminating null: "five" returns 6 for five characters,
    // "empty" 1 for none, and "full" 1024 for 1023 characters, the longest text that fits the
    // buffer.
    EXPECT_EQ(seer.get_string("five"), "hello");
    EXPECT_EQ(seer.get_string("empty"), "");
    EXPECT_EQ(seer.get_string("full"), std::string(1023, 'f'));
    // A name the extension doesn't know falls through to its -1, which has an error code of its
    // own; 0 and -2 give the general code with the number in the message.
    expect_thrown([&] { seer.get_string("unknown"); }, TL_ERROR_NOT_FOUND, "Unable to find \"unknown\" in the Seer.");
    expect_thrown([&] { seer.get_string("zero"); }, TL_ERROR_GENERAL,
                  "bw_ext_get_string() failed to get \"zero\" with 0.");
    expect_thrown([&] { seer.get_string("minus2"); }, TL_ERROR_GENERAL,
                  "bw_ext_get_string() failed to get \"minus2\" with -2.");
    // A count beyond the 1024-byte buffer is a failure, not a read past it.
    expect_thrown([&] { seer.get_string("huge"); }, TL_ERROR_GENERAL,
                  "bw_ext_get_string() failed to get \"huge\" with 5000.");
}

TEST_F(SeerTest, FailingExtensions) {
    // This library loads, but its initialiser returns 3, so the code is the general one and not
    // the loader's.
    std::string refusing = build_extension("librefuse.so", "-DINIT_RESULT=3");
    if (refusing.empty())
        GTEST_SKIP() << "no C compiler to build a stand-in extension";
    try {
        tl::SeerHandle seer(refusing.c_str());
        ADD_FAILURE() << "initialisation should fail";
    } catch (tl::ErrorStack &thrown) {
        EXPECT_EQ(es_get_code(thrown.get()), TL_ERROR_GENERAL);
        EXPECT_EQ(os_test::entries(thrown.get()),
                  (std::vector<std::string>{"Failed to initialise " + refusing + ".", "Unable to initialize Seer."}));
    }
    // Here initialisation would return 0, but bw_ext_get_string is not exported, so the failure is
    // a loader error again.
    std::string partial = build_extension("libpartial.so", "-DNO_GET_STRING");
    expect_thrown([&] { tl::SeerHandle seer(partial.c_str()); }, TL_ERROR_DLL, "Unable to initialize Seer.");
}

TEST_F(SeerTest, HandlesMoveAndClose) {
    std::string library = build_extension("libext.so", "");
    if (library.empty())
        GTEST_SKIP() << "no C compiler to build a stand-in extension";
    tl::SeerHandle first(library.c_str());
    tl::SeerHandle second(std::move(first));
    EXPECT_FALSE(first.holds());
    EXPECT_TRUE(second.holds());
    EXPECT_ASSERTION(first.check(), "Seer is nullptr.");
    EXPECT_EQ(second.get_string("five"), "hello");

    tl::SeerHandle third(library.c_str());
    third = std::move(second);  // third's own Seer is destroyed
    EXPECT_FALSE(second.holds());
    EXPECT_EQ(third.get_string("five"), "hello");

    // Builds the object in raw memory so that close can be called on it while it still exists. The
    // destructor must run by hand before the memory is freed, and it too meets a Seer that is
    // already closed.
    void *memory = mem_alloc(sizeof(tl::Seer));
    auto *seer = new (memory) tl::Seer(library.c_str());
    seer->close();
    EXPECT_ASSERTION(seer->get_string("five"), "Seer is closed.");
    seer->close();  // a second close has nothing to unload
    seer->~Seer();
    mem_free(memory);
}

}  // namespace tl_seer_test
