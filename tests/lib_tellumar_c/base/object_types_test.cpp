/*
 * Checks the rows that the base type registration puts into the global object table, and the dump
 * text found through them. Each test starts with a filled table and leaves it empty, since the
 * table is shared by the whole process.
 */
#include "base/object_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/objtable.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

namespace object_types_test {

namespace {

class ObjectTypesTest : public testing::Test {
protected:
    void SetUp() override { tl_object_types_register(); }
    void TearDown() override { ot_clear(); }
};

struct row_t {
    uint32_t magic = 0;
    std::string name;
};

// A failed lookup is reported but doesn't stop the test, and the preset empty buffer then gives an
// empty name.
row_t row_at(uwide index) {
    row_t row;
    char name[64] = "";
    EXPECT_TRUE(ot_get_entry(index, &row.magic, name, sizeof name)) << "row " << index;
    row.name = name;
    return row;
}

}  // namespace

TEST_F(ObjectTypesTest, RegistersEveryBaseTypeOnce) {
    EXPECT_EQ(ot_chk(), TL_OBJECT_TYPE_COUNT);
    EXPECT_EQ(TL_OBJECT_TYPE_COUNT, 120u);
    EXPECT_EQ(ot_duplicate_count(), 0u);

    // A set drops repeats, so its size equals the row count only if the names all differ.
    std::set<std::string> names;
    for (uwide i = 0; i < TL_OBJECT_TYPE_COUNT; ++i)
        names.insert(row_at(i).name);
    EXPECT_EQ(names.size(), TL_OBJECT_TYPE_COUNT) << "a base display name occurs twice";
    EXPECT_EQ(names.count("[NULL]"), 0u);
}

TEST_F(ObjectTypesTest, TellingRowsSitInOrderAtTheirMagicWords) {
    // Index and magic word are checked together, so a row inserted or moved ahead of a sample
    // shows up.
    const struct {
        uwide index;
        uint32_t magic;
        const char *name;
    } cases[] = {
        {0, 0xB3B8435F, "array"},
        {6, 0xF8FC55B0, "bitmap"},
        {41, 9873, "dirread"},
        {43, 0xBBF97D80, "error stack"},
        {44, 0xFB8A5D30, "exception"},
        {66, 0x01A92E21, "mem thin"},
        {69, 0xBBF47218, "mutex"},
        {88, 0xA2B59D1F, "rope"},
        {100, 2943, "signature"},
        {119, 0xDD4E72A6, "write thread"},
    };
    for (const auto &c : cases) {
        const row_t row = row_at(c.index);
        EXPECT_EQ(row.name, c.name) << "row " << c.index;
        EXPECT_EQ(row.magic, c.magic) << c.name;
    }
}

TEST_F(ObjectTypesTest, RopesAndMutexesAreDescribedByTheirDumpRoutines) {
    // SetUp has already registered the types, so this also covers a repeated registration.
    tl_object_types_register();
    rope_t *rope = rope_create("tab\there");
    tl_mutex_t *mutex = tl_mutex_create("cache lock", false, 0x7FFFFFFF);
    static char text[16384];
    // The dumps append, so the buffer must start as an empty string.
    text[0] = '\0';
    ot_dmp_block(rope, text);
    ot_dmp_block(mutex, text);
    // The tab in the rope's text is left out of the dump.
    EXPECT_STREQ(text, "rope\n   \"tabhere\".\nmutex\n   \"cache lock\"\n");
    tl_mutex_destroy(mutex);
    rope_destroy(rope);
}

}  // namespace object_types_test
