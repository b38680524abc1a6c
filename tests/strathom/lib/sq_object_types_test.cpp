/*
 * Checks the object type registry after the base table, the engine table or both are registered:
 * row counts, the duplicate count, and the name and magic of chosen rows. Rows are read by index
 * in registration order, so the base types have to be registered before the engine types. The
 * registry is shared state, so each test fills it and the fixture empties it again.
 */
#include "sq_object_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/object_types.h"
#include "base/objtable.h"

namespace sq_object_types_test {

namespace {

class SqObjectTypesTest : public testing::Test {
protected:
    void TearDown() override { ot_clear(); }
};

std::string name_at(uwide index, uint32_t *magic) {
    char name[64] = "";
    EXPECT_TRUE(ot_get_entry(index, magic, name, sizeof name)) << "row " << index;
    return name;
}

}  // namespace

TEST_F(SqObjectTypesTest, EngineTypesFollowTheBaseTypesWithoutDuplicates) {
    tl_object_types_register();
    sq_object_types_register();
    EXPECT_EQ(SQ_OBJECT_TYPE_COUNT, 143u);
    EXPECT_EQ(ot_chk(), TL_OBJECT_TYPE_COUNT + SQ_OBJECT_TYPE_COUNT);
    // 263 less the 143 engine rows leaves 120 base rows, so engine rows take indices 120 to 262.
    EXPECT_EQ(ot_chk(), 263u);
    EXPECT_EQ(ot_duplicate_count(), 0u);

    uint32_t magic = 0;
    EXPECT_EQ(name_at(TL_OBJECT_TYPE_COUNT, &magic), "strathom");
    EXPECT_EQ(magic, 0xB537D0A7u);
    EXPECT_EQ(name_at(TL_OBJECT_TYPE_COUNT + SQ_OBJECT_TYPE_COUNT - 1, &magic), "write file");
    EXPECT_EQ(magic, 0x8C76CD70u);
}

TEST_F(SqObjectTypesTest, BitmapIsTheOnlyNameOfBothTables) {
    tl_object_types_register();
    sq_object_types_register();

    std::set<std::string> seen;
    std::vector<std::string> repeated;
    std::vector<uint32_t> bitmap_magics;
    for (uwide i = 0; i < ot_chk(); ++i) {
        uint32_t magic = 0;
        const std::string name = name_at(i, &magic);
        if (!seen.insert(name).second)
            repeated.push_back(name);
        if (name == "bitmap")
            bitmap_magics.push_back(magic);
    }
    EXPECT_EQ(repeated, std::vector<std::string>{"bitmap"});
    // One name under two magics does not count as a duplicate row; the base table's magic comes
    // first because it was registered first.
    EXPECT_EQ(bitmap_magics, (std::vector<uint32_t>{0xF8FC55B0, 0xE24943FA}));
}

TEST_F(SqObjectTypesTest, EngineTableAloneRegistersItsRows) {
    sq_object_types_register();
    EXPECT_EQ(ot_chk(), SQ_OBJECT_TYPE_COUNT);
    EXPECT_EQ(ot_duplicate_count(), 0u);
    uint32_t magic = 0;
    EXPECT_EQ(name_at(4, &magic), "bitmap");
    EXPECT_EQ(magic, 0xE24943FAu);
}

}  // namespace sq_object_types_test
