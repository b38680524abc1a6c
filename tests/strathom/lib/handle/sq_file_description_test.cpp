// File descriptions: the defaults, the console path, when direct I/O is allowed, the
// byte range a copy takes from a file and when a retrieve truncates.
#include "handle/sq_file_description.h"

#include <gtest/gtest.h>

#include <array>

#include "files/file.h"

namespace sq_file_description_test {

namespace {

// Checks sq_file_description_t by setting its fields directly after sq_file_description_init and
// comparing what the query functions answer. The tests open no file themselves: paths such as "/f"
// are mere labels, and file sizes go in as plain numbers. The table tests build a fresh
// description for each row, so no row sees the fields of the one before.
TEST(FileDescriptionTest, DefaultsTakeTheWholeFile) {
    sq_file_description_t d;
    sq_file_description_init(&d, "/data/file");
    EXPECT_STREQ(d.path, "/data/file");
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.length, 0u);
    EXPECT_EQ(d.block_size, 512u);
    EXPECT_FALSE(d.direct);
    EXPECT_FALSE(d.socket_allowed);
    EXPECT_FALSE(d.truncate);
    EXPECT_EQ(d.modification_time, INT64_MIN);
    EXPECT_FALSE(sq_file_description_is_console(&d));
    EXPECT_EQ(sq_file_description_range(&d, 12345), 12345u);  // length 0: to the end
    sq_file_description_init(&d, "-");
    EXPECT_TRUE(sq_file_description_is_console(&d));
}

// Offset and length must both be multiples of the default block of 512: 512 and 1024 pass, while
// an offset of 511 or a length of 1000 (512 + 488) does not.
TEST(FileDescriptionTest, DirectOnlyOnWholeBlocks) {
    struct Case {
        bool direct;
        uint64_t offset;
        uint64_t length;
        bool allowed;
    };
    constexpr std::array<Case, 6> cases{{
        {true, 0, 4096, true},
        {true, 512, 1024, true},
        {true, 511, 1024, false},
        {true, 512, 1000, false},
        {false, 0, 4096, false},
        {true, 0, 0, true},
    }};
    for (const Case &c : cases) {
        sq_file_description_t d;
        sq_file_description_init(&d, "/f");
        d.direct = c.direct;
        d.offset = c.offset;
        EXPECT_EQ(sq_file_description_direct_allowed(&d, c.length), c.allowed) << c.offset << " " << c.length;
        EXPECT_EQ((sq_file_description_open_flags(&d, c.length) & FILE_DIRECT) != 0, c.allowed);
    }
    sq_file_description_t d;
    sq_file_description_init(&d, "/f");
    d.socket_allowed = true;
    // Compared whole and not masked, so the socket flag must be the only bit set.
    EXPECT_EQ(sq_file_description_open_flags(&d, 1), static_cast<uint32_t>(FILE_SOCKET_ALLOWED));
}

TEST(FileDescriptionTest, RangePastTheEndTakesNothing) {
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t size;
        uint64_t taken;
    };
    constexpr std::array<Case, 6> cases{{
        {0, 0, 1000, 1000},
        {100, 0, 1000, 900},
        {100, 50, 1000, 50},
        {900, 500, 1000, 100},  // stops at the end
        {1000, 10, 1000, 0},
        {5000, 0, 1000, 0},  // never a wrapped length
    }};
    // The expected value is the smaller of the length and what is left after the offset: 900 + 500
    // passes 1000, so 100 remain.
    for (const Case &c : cases) {
        sq_file_description_t d;
        sq_file_description_init(&d, "/f");
        d.offset = c.offset;
        d.length = c.length;
        EXPECT_EQ(sq_file_description_range(&d, c.size), c.taken) << c.offset << " " << c.length;
    }
}

TEST(FileDescriptionTest, TruncateOnlyALongerFile) {
    sq_file_description_t d;
    sq_file_description_init(&d, "/f");
    d.offset = 100;
    EXPECT_FALSE(sq_file_description_needs_truncate(&d, 5000, 50));  // flag not set
    d.truncate = true;
    EXPECT_TRUE(sq_file_description_needs_truncate(&d, 151, 50));
    EXPECT_FALSE(sq_file_description_needs_truncate(&d, 150, 50));
    EXPECT_FALSE(sq_file_description_needs_truncate(&d, 10, 50));
    // The end of the copy overflows here: UINT64_MAX - 10 + 50 wraps to 39, and a size compared
    // with 39 would wrongly ask for a truncate.
    d.offset = UINT64_MAX - 10;
    EXPECT_FALSE(sq_file_description_needs_truncate(&d, UINT64_MAX, 50));
}

}  // namespace

}  // namespace sq_file_description_test
