/*
 * Exercises a paged array, whose elements live in fixed-size pages listed in an inner array.
 * Growth adds pages and leaves the existing ones in place, so element addresses stay valid, while
 * shrinking drops whole pages but keeps at least one. The tests read length, capacity and page
 * count directly, and a flat vector of slots models which values survive a change of length.
 */
#include "containers/array2.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "containers/array.h"
#include "report_match.h"

namespace array2_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

uint32_t at(const array2_t *a, uwide i) { return *static_cast<uint32_t *>(array2_get(a, i)); }

uwide pages(const array2_t *a) { return array_get_length(a->pages); }

}  // namespace

TEST(Array2Test, ElementsNeverMoveAcrossPages) {
    array2_t *a = array2_create(sizeof(uint32_t), 4);
    EXPECT_EQ(a->capacity, 4u);
    EXPECT_EQ(pages(a), 1u);
    std::vector<uint32_t *> where;
    for (uint32_t v = 0; v < 50; ++v) {
        array2_append(a, &v);
        where.push_back(static_cast<uint32_t *>(array2_get(a, v)));
    }
    // Fifty elements at 4 per page need 13 pages, which gives 13 * 4 = 52 slots with two still
    // unused.
    EXPECT_EQ(pages(a), 13u);
    EXPECT_EQ(a->capacity, 52u);
    for (uint32_t v = 0; v < 50; ++v) {
        EXPECT_EQ(static_cast<uint32_t *>(array2_get(a, v)), where[v]);
        EXPECT_EQ(*where[v], v);
    }
    uint32_t x = 99;
    array2_set(a, 17, &x);
    EXPECT_EQ(at(a, 17), 99u);
    // Index 50 falls in the last page, which has room, so no page is added and the size check
    // below still counts 52 slots.
    array2_append(a, array2_get(a, 17));  // an element of its own
    EXPECT_EQ(at(a, 50), 99u);
    EXPECT_EQ(array2_memory_size(a), array_memory_size(a->pages) + 52 * sizeof(uint32_t) + sizeof(array2_t));
    array2_destroy(a);
}

TEST(Array2Test, SetLengthKeepsPagesThatStayAndZeroesNewOnes) {
    array2_t *a = array2_create(sizeof(uint32_t), 4);
    for (uint32_t v = 1; v <= 10; ++v)
        array2_append(a, &v);
    array2_set_length(a, 0);
    EXPECT_EQ(pages(a), 1u);
    EXPECT_EQ(a->capacity, 4u);
    EXPECT_EQ(array2_get_length(a), 0u);
    array2_set_length(a, 6);  // the first page comes back as it was; the second is new
    EXPECT_EQ(pages(a), 2u);
    std::vector<uint32_t> seen;
    // Slots 0 to 3 still hold 1 to 4 because a length of 0 left the first page alone. Slots 4 and
    // 5 held 5 and 6 on a dropped page and now read zero from a new one.
    for (uwide i = 0; i < 6; ++i)
        seen.push_back(at(a, i));
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 0, 0}));
    array2_set_length(a, 8);
    EXPECT_EQ(pages(a), 2u);
    array2_set_length(a, 9);
    EXPECT_EQ(pages(a), 3u);
    EXPECT_EQ(a->capacity, 12u);
    array2_destroy(a);
}

TEST(Array2Test, MisuseAssertsWithTheModulesMessages) {
    array2_t *a = array2_create(sizeof(uint64_t), 8);
    uint64_t v = 1;
    array2_append(a, &v);
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // Index 1 lies inside the page of 8 but equals the length, so bounds follow the length and not
    // the capacity.
    const Case cases[] = {
        {[&] { array2_get(a, 1); }, "Out of bounds (1 >= 1)."},
        {[&] { array2_set(a, 1, &v); }, "Out of bounds."},
        {[&] { array2_set(a, 0, nullptr); }, "Data pointer is NULL."},
        {[&] { array2_append(a, nullptr); }, "NULL data."},
        {[&] { array2_create(8, 0); }, "Elements per page is zero."},
        {[&] { array2_create(UWIDE_MAX / 2, 4); }, "Requested array size is too large."},
        {[&] { array2_set_length(a, UWIDE_MAX); }, "Requested array size is too large."},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "array2")) << c.message;
    EXPECT_EQ(array2_get_length(a), 1u);
    array2_destroy(a);
}

// A fixed-seed random sequence checked against a model of the pages: pages that
// stay keep their bytes, pages added read zero.
TEST(Array2Test, RandomEditsMatchAPageModel) {
    constexpr uwide kPerPage = 7;
    std::mt19937 gen(99);
    array2_t *a = array2_create(sizeof(uint32_t), kPerPage);
    std::vector<uint32_t> slots(kPerPage, 0);  // every slot of every page
    uwide length = 0;
    for (int step = 0; step < 5000; ++step) {
        uint32_t v = gen();
        switch (gen() % 6) {
        case 0:
        case 1:
        case 2:
            array2_append(a, &v);
            // A page is added only when the length has reached the capacity; until then an append
            // overwrites a slot left from an earlier cut.
            if (length == slots.size())
                slots.resize(slots.size() + kPerPage, 0);
            slots[length++] = v;
            break;
        case 3:
            if (length > 0) {
                uwide i = gen() % length;
                array2_set(a, i, &v);
                slots[i] = v;
            }
            break;
        default: {
            uwide n = gen() % (length + 2 * kPerPage);
            array2_set_length(a, n);
            // The page count is n / 7 rounded up, but at least one: n = 0 keeps 7 slots and n = 8
            // takes 14. Slots between the length and the end of its page keep their old values, so
            // they can show up again when the length grows.
            slots.resize(std::max<uwide>(1, (n + kPerPage - 1) / kPerPage) * kPerPage, 0);
            length = n;
            break;
        }
        }
        ASSERT_EQ(array2_get_length(a), length);
        ASSERT_EQ(a->capacity, slots.size());
        for (uwide i = 0; i < length; ++i)
            ASSERT_EQ(at(a, i), slots[i]) << "step " << step << " index " << i;
    }
    array2_destroy(a);
}

}  // namespace array2_test
