/*
 * Checks that pl_str and pl_num are inverses over the platform table, and how each treats input
 * outside it.
 */
#include "time/platform.h"

#include <gtest/gtest.h>

#include "support/assert_capture.h"

namespace platform_test {

TEST(Platform, NamesAndNumbersConvertBothWays) {
    const char *names[] = {"OpenVMS VAX", "OpenVMS Alpha", "Solaris", "Tru64 Unix", "HP-UX",  "Ultrix",
                           "IRIX",        "Win32",         "BSD/OS",  "Linux",      "AIX",    "FreeBSD",
                           "NetBSD",      "OpenBSD",       "Non-Stop Kernel",       "Darwin"};
    // Numbers start at 1, so 10 pairs with names[9], "Linux".
    for (uint32_t number = 1; number <= 16; ++number) {
        EXPECT_STREQ(pl_str(number), names[number - 1]);
        EXPECT_EQ(pl_num(names[number - 1]), number);
    }
    EXPECT_EQ(pl_num("Linux"), PL_LINUX);
    EXPECT_EQ(pl_num("linux"), PL_UNKNOWN);
    EXPECT_EQ(pl_num("*"), PL_ANY);
    EXPECT_EQ(pl_num(""), PL_UNKNOWN);
    EXPECT_EQ(pl_num(nullptr), PL_UNKNOWN);
}

// An unknown name gives PL_UNKNOWN, but an unknown number is an assertion; both neighbours of the
// range 1 to 16 are tried.
TEST(Platform, NumbersOutsideTheTableAssert) {
    EXPECT_ASSERTION(pl_str(0), "pl_str: Argument.");
    EXPECT_ASSERTION(pl_str(17), "pl_str: Argument.");
}

}  // namespace platform_test
