/*
 * Tests the global table that maps magic words to type names and optional dump routines. Rows fill
 * from index 0, the first entry for a magic word wins, and clearing resets rows and duplicate
 * count between tests.
 */
#include "base/objtable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/assert_capture.h"

namespace objtable_test {

namespace {

class ObjTableTest : public testing::Test {
protected:
    void TearDown() override { ot_clear(); }
};

// Appends as ot_dmp_block does, so the caller's buffer needs a terminator and room to spare.
void dump_marker(const void *, char *text) { strcat(text, "dumped\n"); }

std::string name_at(uwide index) {
    char name[64] = "";
    EXPECT_TRUE(ot_get_entry(index, nullptr, name, sizeof name));
    return name;
}

}  // namespace

TEST_F(ObjTableTest, DuplicateMagicKeepsFirstName) {
    ot_add(0xA2B59D1F, "rope", nullptr);
    ot_add(0xA2B59D1F, "other", dump_marker);
    EXPECT_EQ(ot_chk(), 1u);
    EXPECT_EQ(ot_duplicate_count(), 1u);
    EXPECT_EQ(name_at(0), "rope");
}

TEST_F(ObjTableTest, EntryLookupAndNullName) {
    ot_add(7, nullptr, nullptr);
    ot_add(9, "nine", nullptr);
    uint32_t magic = 0;
    // Three bytes hold two characters and the terminator, so "nine" is cut to "ni".
    char small[3];
    EXPECT_TRUE(ot_get_entry(1, &magic, small, sizeof small));
    EXPECT_EQ(magic, 9u);
    EXPECT_STREQ(small, "ni");
    EXPECT_EQ(name_at(0), "[NULL]");
    EXPECT_FALSE(ot_get_entry(2, &magic, small, sizeof small));
    EXPECT_TRUE(ot_is_registered(7));
    EXPECT_FALSE(ot_is_registered(8));
}

TEST_F(ObjTableTest, TableHoldsExactly1024Types) {
    // Magic words 1 to 1023 leave one row free.
    for (uint32_t magic = 1; magic < OT_MAX_TYPES; ++magic)
        ot_add(magic, "t", nullptr);
    EXPECT_EQ(ot_chk(), OT_MAX_TYPES - 1);
    ot_add(OT_MAX_TYPES, "last", nullptr);  // the 1,024th fits
    // The check fails on a table that is exactly full, although the add filling it succeeded.
    EXPECT_ASSERTION(ot_chk(), "ot_chk: Overfull.");
    EXPECT_ASSERTION(ot_add(5000, "over", nullptr), "ot_add: Object table is full.");
    EXPECT_FALSE(ot_is_registered(5000));
}

TEST_F(ObjTableTest, ClearStartsAgainAtRowZero) {
    ot_add(1, "a", nullptr);
    // The repeat makes the duplicate count nonzero, so the clear has something to reset.
    ot_add(1, "a", nullptr);
    ot_clear();
    EXPECT_TRUE(ot_is_empty());
    EXPECT_EQ(ot_duplicate_count(), 0u);
    ot_add(2, "b", nullptr);
    EXPECT_EQ(name_at(0), "b");
}

TEST_F(ObjTableTest, DumpNamesBlocksByFirstWordOrWordAtEight) {
    ot_add(0x11111111, "first", dump_marker);
    ot_add(0x22222222, "eighth", nullptr);
    const uint32_t by_first[3] = {0x11111111, 0, 0};
    // The first word is unknown, so the word at byte 8, the third, decides.
    const uint32_t by_eighth[3] = {0x33333333, 0, 0x22222222};
    // Neither word is registered, so the dump prints the first in decimal.
    const uint32_t unknown[3] = {1234, 0, 99};
    static char text[16384];
    text[0] = '\0';
    ot_dmp_block(by_first, text);
    ot_dmp_block(by_eighth, text);
    ot_dmp_block(unknown, text);
    EXPECT_STREQ(text, "first\ndumped\neighth\not_dmp: Unknown object: Block[0..3]=1234\n");
}

}  // namespace objtable_test
