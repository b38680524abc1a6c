/*
 * Runs the dynamic library wrapper against the system's real loader: a library is opened, a symbol
 * is looked up and called, and the library is closed. The failure tests expect an error stack,
 * which the test itself destroys, and an output pointer reset to null. The last test passes
 * hand-built handles to the check function, with no library open.
 */
#include "os/tl_dll.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_tellumar_c/os/os_fixture.h"
#include "support/assert_capture.h"

namespace tl_dll_test {

using os_test::entries;
using os_test::ok;

namespace {

using TlDllTest = os_test::OsTest;

TEST_F(TlDllTest, OpenLookUpAndClose) {
    tl_dll_t *dll = nullptr;
    ASSERT_TRUE(ok(tl_dll_open("libm.so.6", &dll)));
    ASSERT_NE(dll, nullptr);
    tl_dll_check(dll);
    void *address = nullptr;
    ASSERT_TRUE(ok(tl_dll_symbol(dll, "cos", &address)));
    ASSERT_NE(address, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(address);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_TRUE(ok(tl_dll_close(dll)));
}

TEST_F(TlDllTest, MissingLibraryGivesAClearError) {
    // Starts as a non-null junk value, so the null check after the call proves that a failed open
    // writes the output.
    tl_dll_t *dll = reinterpret_cast<tl_dll_t *>(0x1);
    errstack_t *error = tl_dll_open("libno_such_library_zq.so", &dll);
    EXPECT_EQ(dll, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50001);
    ASSERT_EQ(entries(error).size(), 1u);
    EXPECT_EQ(entries(error)[0], "libno_such_library_zq.so: cannot open shared object file: No such file or directory");
    es_destroy(error);

    error = tl_dll_open((dir_ + "/missing.so").c_str(), &dll);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(entries(error)[0].find(dir_ + "/missing.so"), std::string::npos);
    es_destroy(error);
}

TEST_F(TlDllTest, MissingSymbolIsAnError) {
    tl_dll_t *dll = nullptr;
    ASSERT_TRUE(ok(tl_dll_open("libm.so.6", &dll)));
    void *address = reinterpret_cast<void *>(0x1);
    errstack_t *error = tl_dll_symbol(dll, "no_such_symbol_zq", &address);
    EXPECT_EQ(address, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50001);
    EXPECT_NE(entries(error)[0].find("undefined symbol: no_such_symbol_zq"), std::string::npos) << entries(error)[0];
    es_destroy(error);
    EXPECT_TRUE(ok(tl_dll_close(dll)));
}

TEST_F(TlDllTest, CheckAssertsInOrder) {
    EXPECT_ASSERTION(tl_dll_check(nullptr), "DLL is NULL.");
    // Each fake handle has one wrong magic and one right one, so each message can only come from
    // the check it names.
    tl_dll_t fake = {TL_DLL_DEAD1, nullptr, TL_DLL_MAGIC2};
    EXPECT_ASSERTION(tl_dll_check(&fake), "DLL MAG1.");
    fake = {TL_DLL_MAGIC1, nullptr, TL_DLL_DEAD2};
    EXPECT_ASSERTION(tl_dll_check(&fake), "DLL MAG2.");
}

}  // namespace

}  // namespace tl_dll_test
