/*
 * Checks the functions on file kinds: each kind in the table maps to its key letter and name, and
 * the letter maps back to the kind. Bad arguments are tried twice, once with the assertion
 * captured and once with a handler that lets the call go on.
 */
#include "files/filetype.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/assertion.h"
#include "support/assert_capture.h"

namespace filetype_test {

TEST(FileType, TableOfKinds) {
    struct row_t {
        ft_k kind;
        char key;
        const char *name;
    };
    const row_t rows[] = {
        {FT_DIRECTORY, 'D', "directory"},     {FT_FILE, 'F', "file"},
        {FT_SYMBOLIC_LINK, 'S', "symbolic link"}, {FT_VOLATILE_FILE, 'V', "volatile file"},
        {FT_REGISTRY_KEY, 'K', "registry key"},   {FT_REGISTRY_VALUE, 'A', "registry value"},
        {FT_SOCKET, 'T', "socket"},
    };
    for (const row_t &row : rows) {
        EXPECT_TRUE(ft_valid(row.kind));
        EXPECT_EQ(ft_ktc(row.kind), row.key);
        EXPECT_EQ(ft_ctk(row.key), row.kind);
        EXPECT_STREQ(ft_name(row.kind), row.name);
    }
}

TEST(FileType, ValidCountsOnlyTheLowByte) {
    EXPECT_FALSE(ft_valid(0));
    EXPECT_FALSE(ft_valid(8));
    // The low byte of 0x102 is 2, a kind; that of 0x100 is 0, which is none.
    EXPECT_TRUE(ft_valid(0x102));
    EXPECT_FALSE(ft_valid(0x100));
}

TEST(FileType, BadArgumentsAssert) {
    EXPECT_ASSERTION(ft_name(0), "Bad argument.");
    EXPECT_ASSERTION(ft_ktc(8), "ft_ktc: Bad argument.");
    EXPECT_ASSERTION(ft_ctk('d'), "ft_ctk: Bad argument.");
}

TEST(FileType, BadArgumentsYieldNothingWhenTheHandlerReturns) {
    // Returning 0 lets the call continue past the assertion, so its fallback result becomes
    // visible.
    as_set_handler([](const char *) { return 0; });
    EXPECT_EQ(ft_ktc(0), 0);
    EXPECT_EQ(ft_ctk('x'), 0);
    EXPECT_STREQ(ft_name(9), "");
    as_set_handler(nullptr);
}

}  // namespace filetype_test
