/*
 * Exercises a growable array with one contiguous block of storage, covering its contents and the
 * exact capacity after each kind of change. Appending doubles the capacity, removing ranges halves
 * it, and setting a length fits it exactly, with a minimum capacity as the lower bound. Other
 * tests lower the memory limit to make allocations fail, capture assertion reports for misuse, and
 * pass pointers into the array's own storage. A long random run at the end compares the array with
 * a std::vector after each step.
 */
#include "containers/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "base/tl_random.h"
#include "memory/mem_thin.h"
#include "report_match.h"

namespace array_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

// Appends the values one at a time, so the capacity follows the doubling rule: four values fill a
// capacity of 4 exactly, which the tests that need a full array depend on.
array_t *make_u32(std::initializer_list<uint32_t> values) {
    array_t *a = array_create(sizeof(uint32_t));
    for (uint32_t v : values)
        array_append(a, &v);
    return a;
}

// Copies the elements out, so a result taken before a later edit stays unchanged, as the shuffle
// test needs.
std::vector<uint32_t> contents(const array_t *a) {
    const auto *p = static_cast<const uint32_t *>(array_data(a));
    return std::vector<uint32_t>(p, p + array_get_length(a));
}

uint32_t at(const array_t *a, uwide i) { return *static_cast<uint32_t *>(array_get(a, i)); }

// Compares instead of subtracting, because the difference of two 32-bit unsigned values may not
// fit in an int.
int compare_u32(const void *a, const void *b) {
    uint32_t x = *static_cast<const uint32_t *>(a);
    uint32_t y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares only the low byte, so that different elements can compare equal.
int compare_low_byte(const void *a, const void *b) {
    // The masks leave 0 to 255, so the upper bytes play no part: 0x105 and 0x305 both give 5 and
    // the result is 0.
    return (*static_cast<const uint32_t *>(a) & 0xFF) - (*static_cast<const uint32_t *>(b) & 0xFF);
}

// Holds the memory limit at the bytes in use for the life of the scope.
class MemoryFrozen {
public:
    // With the limit equal to the bytes in use, an allocation that adds to the total is refused.
    // The destructor lifts the limit completely and does not bring back an earlier one, so these
    // scopes must not be nested.
    MemoryFrozen() { mem_thin_set_limit(mem_bank_bytes_allocated(mem_get_default_bank())); }
    ~MemoryFrozen() { mem_thin_set_limit(UINT64_MAX); }
};

}  // namespace

TEST(ArrayTest, GrowthDoublesFromTheMinimumCapacity) {
    array_t *a = array_create(sizeof(uint32_t));
    EXPECT_EQ(a->capacity, 1u);
    std::vector<uwide> seen;
    for (uint32_t v = 0; v < 5; ++v) {
        array_append(a, &v);
        seen.push_back(a->capacity);
    }
    // The capacity doubles only when an append finds the array full: the second, third and fifth
    // appends move it to 2, 4 and 8, and the fourth fits.
    EXPECT_EQ(seen, (std::vector<uwide>{1, 2, 4, 4, 8}));
    array_destroy(a);

    array_t *b = array_create_min_capacity(sizeof(uint32_t), 3);
    seen.clear();
    // Thirteen appends are just enough to pass 12 slots and show the step to 24. A null data
    // pointer appends a zeroed element.
    for (uwide n = 0; n < 13; ++n) {
        array_append(b, nullptr);
        if (seen.empty() || seen.back() != b->capacity)
            seen.push_back(b->capacity);
    }
    EXPECT_EQ(seen, (std::vector<uwide>{3, 6, 12, 24}));
    array_destroy(b);
}

TEST(ArrayTest, RemovalShrinksByHalvingAboveTheTarget) {
    struct Case {
        uwide remaining;
        uwide capacity;
    };
    // From 16 elements in 16 slots; one element or none never shrinks.
    const Case cases[] = {{8, 16}, {5, 8}, {4, 8}, {3, 4}, {2, 4}, {1, 16}, {0, 16}};
    // The capacity is halved while the half is still strictly greater than the remaining length.
    // With 5 left, 16 becomes 8 and stops because 4 is too small; with 8 left, the half equals the
    // length and 16 stays.
    for (const Case &c : cases) {
        array_t *a = array_create(sizeof(uint32_t));
        for (uint32_t v = 0; v < 16; ++v)
            array_append(a, &v);
        ASSERT_EQ(a->capacity, 16u);
        array_remove_range(a, c.remaining, 16 - c.remaining);
        EXPECT_EQ(a->capacity, c.capacity) << "remaining " << c.remaining;
        EXPECT_EQ(array_get_length(a), c.remaining);
        // Clearing goes straight to the minimum capacity, even from the 16 slots that removing
        // down to one or no element leaves in place.
        array_clear(a);
        EXPECT_EQ(a->capacity, 1u);
        array_destroy(a);
    }
}

TEST(ArrayTest, MinimumCapacityBoundsShrinking) {
    array_t *a = array_create_min_capacity(sizeof(uint32_t), 6);
    for (uint32_t v = 0; v < 40; ++v)
        array_append(a, &v);
    // Doubling starts from the minimum capacity: 6, 12, 24, 48, the first that holds 40 elements.
    EXPECT_EQ(a->capacity, 48u);
    array_remove_range(a, 2, 38);  // target max(2, 6) = 6
    // 48 is halved to 24 and then 12, and stops there because the next half, 6, is not above the
    // target.
    EXPECT_EQ(a->capacity, 12u);
    array_clear(a);
    EXPECT_EQ(a->capacity, 6u);
    array_destroy(a);
}

TEST(ArrayTest, SetLengthAndMinimumCapacityAreExact) {
    array_t *a = array_create(sizeof(uint64_t));
    array_set_length(a, 5);
    EXPECT_EQ(a->capacity, 5u);
    array_set_length(a, 2);
    EXPECT_EQ(a->capacity, 2u);
    // Raising the minimum above the current capacity reallocates at once, but the length stays 2.
    array_set_min_capacity(a, 8);
    EXPECT_EQ(array_get_min_capacity(a), 8u);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(array_get_length(a), 2u);
    // A minimum of 0 is taken as 1. The capacity then drops from 8 to the length, 2, so lowering
    // the minimum also gives storage back.
    array_set_min_capacity(a, 0);
    EXPECT_EQ(array_get_min_capacity(a), 1u);
    EXPECT_EQ(a->capacity, 2u);
    array_destroy(a);

    array_t *b = array_create_length(sizeof(uint16_t), 0);
    EXPECT_EQ(b->capacity, 1u);
    EXPECT_EQ(array_get_length(b), 0u);
    array_destroy(b);
}

TEST(ArrayTest, GrownElementsReadAsZero) {
    array_t *a = array_create_min_capacity(sizeof(uint32_t), 8);
    for (uint32_t v = 1; v <= 8; ++v)
        array_append(a, &v);
    array_set_length(a, 3);  // the storage keeps its 8 slots
    // Slots 3 to 7 still hold 4 to 8 from the appends, so growing has to clear them; relying on
    // fresh storage being zero would bring the old values back.
    array_resize(a, 8);
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    array_set_length(a, 2);
    // Slot 2 held 3 before the cut and must read zero now that it is in range again.
    array_set_length(a, 4);
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{1, 2, 0, 0}));
    array_append(a, nullptr);
    array_insert_zeroed(a, 1, 2);
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{1, 0, 0, 2, 0, 0, 0}));
    array_destroy(a);

    array_t *b = array_create_length(sizeof(uint32_t), 100);
    EXPECT_EQ(contents(b), std::vector<uint32_t>(100, 0));
    array_destroy(b);
}

TEST(ArrayTest, MisuseAssertsWithTheModulesMessages) {
    array_t *a = make_u32({10, 20, 30});
    array_t *other = array_create(sizeof(uint64_t));
    array_t *empty = array_create(sizeof(uint32_t));
    uint32_t v = 7;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // The UWIDE_MAX rows guard against wraparound: index UWIDE_MAX plus count 2 wraps to 1, which
    // would pass a plain check of the sum against the length. A slice must start at an existing
    // element even when its count is 0, while an insert is refused only beyond the length. Setting
    // index 5 with null breaks two rules, and the null pointer is the one reported.
    const Case cases[] = {
        {[&] { array_get(a, 3); }, "Out of bounds (3 >= 3)."},
        {[&] { array_get(empty, 0); }, "Out of bounds (0 >= 0)."},
        {[&] { array_first(empty); }, "Array is empty."},
        {[&] { array_last(empty); }, "Array is empty."},
        {[&] { array_set(a, 3, &v); }, "Out of bounds."},
        {[&] { array_set(a, UWIDE_MAX, &v); }, "Out of bounds."},
        {[&] { array_set(a, 5, nullptr); }, "Data pointer is NULL."},
        {[&] { array_insert(a, 4, &v); }, "Out of bounds."},
        {[&] { array_insert(a, UWIDE_MAX, &v); }, "Out of bounds."},
        {[&] { array_insert(a, 0, nullptr); }, "Data pointer is NULL."},
        {[&] { array_insert_zeroed(a, 4, 1); }, "Out of bounds."},
        {[&] { array_remove(a, 3); }, "Out of bounds."},
        {[&] { array_remove_range(a, 2, 2); }, "Out of bounds."},
        {[&] { array_remove_range(a, UWIDE_MAX, 2); }, "Out of bounds."},
        {[&] { array_slice(a, 1, 3); }, "Out of bounds"},
        {[&] { array_slice(a, 3, 0); }, "Out of bounds (3 >= 3)."},
        {[&] { array_copy(a, a); }, "Source and destination must be different."},
        {[&] { array_append_array(a, a); }, "Attempt to add an array to itself."},
        {[&] { array_append_array(a, other); }, "Arrays have different element sizes"},
        {[&] { array_create_min_capacity(4, 0); }, "Minimum array length check."},
        {[&] { array_try_append(a, nullptr); }, "Data pointer is NULL."},
        {[&] { array_resize(empty, UWIDE_MAX / 2); }, "Requested array size is too large."},
        {[&] { array_set_length(empty, UWIDE_MAX); }, "Requested array size is too large."},
        {[&] { array_create_length(16, UWIDE_MAX / 8); }, "Requested array size is too large."},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "array")) << c.message;
    // Refused calls changed nothing.
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(array_get_length(empty), 0u);
    array_destroy(a);
    array_destroy(other);
    array_destroy(empty);
}

TEST(ArrayTest, SliceDuplicateCopyAppendAndEqual) {
    array_t *a = make_u32({1, 2, 3, 4, 5});
    array_t *s = array_slice(a, 1, 3);
    EXPECT_EQ(contents(s), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(array_get_min_capacity(s), 1u);
    array_t *none = array_slice(a, 4, 0);
    EXPECT_EQ(array_get_length(none), 0u);

    // The duplicate takes over the capacity and the minimum of 7, whereas the slice above started
    // with a minimum of 1.
    array_set_min_capacity(a, 7);
    array_t *d = array_duplicate(a);
    EXPECT_TRUE(array_equal(a, d));
    EXPECT_EQ(d->capacity, a->capacity);
    EXPECT_EQ(array_get_min_capacity(d), 7u);

    // Created with 8-byte elements on purpose: the copy replaces the element size and capacity of
    // the destination with those of the source.
    array_t *c = array_create(sizeof(uint64_t));
    array_copy(c, s);
    EXPECT_TRUE(array_equal(c, s));
    EXPECT_EQ(array_element_size(c), sizeof(uint32_t));
    EXPECT_EQ(c->capacity, s->capacity);

    // A destination too small gets exactly the new length as capacity.
    array_append_array(a, s);
    // The first argument is the source and the second the destination, so the five elements of a
    // follow the three already in s, giving 3 + 5 = 8.
    EXPECT_EQ(contents(s), (std::vector<uint32_t>{2, 3, 4, 1, 2, 3, 4, 5}));
    EXPECT_EQ(s->capacity, 8u);
    array_append_array(none, s);
    EXPECT_EQ(array_get_length(s), 8u);
    // Otherwise only the length changes.
    array_set_min_capacity(c, 20);
    // Three elements plus five fit in the 20 slots reserved by the new minimum, so the storage is
    // kept.
    array_append_array(a, c);
    EXPECT_EQ(c->capacity, 20u);
    EXPECT_EQ(contents(c), (std::vector<uint32_t>{2, 3, 4, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(array_equal(c, s));

    uint32_t nine = 9;
    array_set(c, 0, &nine);
    EXPECT_FALSE(array_equal(c, s));
    EXPECT_FALSE(array_equal(a, none));
    for (array_t *x : {a, s, none, d, c})
        array_destroy(x);
}

TEST(ArrayTest, LikeKeepsTheElementSizeOnly) {
    array_t *a = make_u32({1, 2});
    array_t *b = array_create_like(a);
    EXPECT_EQ(array_element_size(b), sizeof(uint32_t));
    EXPECT_EQ(array_get_length(b), 0u);
    // The size counts capacity and not length: the empty array is charged for its one slot as well
    // as for the record.
    EXPECT_EQ(array_memory_size(b), sizeof(uint32_t) + sizeof(array_t));
    EXPECT_EQ(array_memory_size(a), 2 * sizeof(uint32_t) + sizeof(array_t));
    array_destroy(a);
    array_destroy(b);
}

TEST(ArrayTest, TryFormsFailWithoutChangingAnything) {
    array_t *a = make_u32({1, 2, 3, 4});
    ASSERT_EQ(a->capacity, 4u);
    uint32_t v = 5;
    // Taken while the array is full, as the reference for proving that failed calls leave no
    // memory allocated.
    uint64_t before = mem_bank_bytes_allocated(mem_get_default_bank());
    {
        MemoryFrozen frozen;
        // All 4 slots are taken, so this append has to grow the storage, and the limit refuses
        // that. The try form answers with false and leaves the length, capacity and contents
        // alone.
        EXPECT_FALSE(array_try_append(a, &v));
        EXPECT_EQ(array_get_length(a), 4u);
        EXPECT_EQ(a->capacity, 4u);
        EXPECT_EQ(contents(a), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(array_try_create_length(sizeof(uint32_t), 3), nullptr);
        EXPECT_EQ(mem_bank_bytes_allocated(mem_get_default_bank()), before);
    }
    {
        // Room for the record but not for the storage: nothing may be left behind.
        mem_thin_set_limit(before + sizeof(array_t) + MEM_HEADER_SIZE + 8);
        // One hundred 4-byte elements need 400 bytes, far more than the few left after the record.
        // The creation fails halfway and has to release the record, which the byte count below
        // confirms.
        EXPECT_EQ(array_try_create_length(sizeof(uint32_t), 100), nullptr);
        mem_thin_set_limit(UINT64_MAX);
        EXPECT_EQ(mem_bank_bytes_allocated(mem_get_default_bank()), before);
    }
    EXPECT_TRUE(array_try_append(a, &v));
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(array_try_append(a, &v));  // room left: no reallocation
    EXPECT_EQ(a->capacity, 8u);

    array_t *b = array_try_create_length(sizeof(uint32_t), 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(contents(b), (std::vector<uint32_t>{0, 0, 0}));
    // A size too large to represent gives a null result here, where array_create_length raises an
    // assertion.
    EXPECT_EQ(array_try_create_length(8, UWIDE_MAX), nullptr);
    array_destroy(a);
    array_destroy(b);
}

TEST(ArrayTest, FailedShrinkKeepsTheLargerStorage) {
    array_t *a = array_create(sizeof(uint32_t));
    for (uint32_t v = 0; v < 16; ++v)
        array_append(a, &v);
    {
        MemoryFrozen frozen;
        // The elements are removed even though the storage cannot shrink: a failed reallocation
        // costs only unused capacity, and 16 stays where 4 would be expected.
        array_remove_range(a, 3, 13);
        EXPECT_EQ(a->capacity, 16u);
        array_set_length(a, 2);
        EXPECT_EQ(a->capacity, 16u);
    }
    EXPECT_EQ(contents(a), (std::vector<uint32_t>{0, 1}));
    // Setting the same length again is not a no-op: with the limit lifted it retries the shrink
    // and fits the capacity to 2.
    array_set_length(a, 2);
    EXPECT_EQ(a->capacity, 2u);
    array_destroy(a);
}

TEST(ArrayTest, FindSortAndContains) {
    array_t *a = make_u32({0x105, 0x203, 0x305, 0x401});
    uwide index = 99;
    uint32_t key = 0x5;
    // The key 0x5 matches both 0x105 at index 0 and 0x305 at index 2.
    EXPECT_TRUE(array_find(a, &key, compare_low_byte, &index));
    EXPECT_EQ(index, 0u);  // the lowest matching index
    key = 0x3;
    EXPECT_TRUE(array_find(a, &key, compare_low_byte, &index));
    EXPECT_EQ(index, 1u);
    key = 0x7;
    EXPECT_FALSE(array_find(a, &key, compare_low_byte, &index));
    EXPECT_FALSE(array_contains(a, &key, compare_low_byte));
    key = 0x1;
    EXPECT_TRUE(array_contains(a, &key, compare_low_byte));

    array_t *big = array_create(sizeof(uint32_t));
    std::mt19937 gen(7);
    std::vector<uint32_t> model;
    // Drawing 500 values from a range of 100 guarantees duplicates. Equal values are identical
    // here, so the result does not depend on whether the sort is stable.
    for (int i = 0; i < 500; ++i) {
        uint32_t v = gen() % 100;
        model.push_back(v);
        array_append(big, &v);
    }
    array_sort(big, compare_u32);
    std::sort(model.begin(), model.end());
    EXPECT_EQ(contents(big), model);
    array_destroy(a);
    array_destroy(big);
}

TEST(ArrayTest, ShuffleIsARepeatablePermutation) {
    std::vector<uint32_t> ten(10);
    std::iota(ten.begin(), ten.end(), 0);
    array_t *a = array_create(sizeof(uint32_t));
    array_append_many(a, ten.data(), ten.size());
    array_shuffle(a);
    std::vector<uint32_t> once = contents(a);
    // Swapping each index with 1 + floor(draw / 2^32 * 10) - 1, the draws coming
    // from MT19937 keyed {0, 101}; computed with an independent MT19937.
    EXPECT_EQ(once, (std::vector<uint32_t>{9, 3, 0, 5, 2, 4, 7, 8, 6, 1}));
    // The same permutation applied again.
    array_shuffle(a);
    std::vector<uint32_t> twice = contents(a);
    // The first shuffle started from 0 to 9 in order, so once[i] tells which index the element at
    // i came from. Repeating the same moves gives once[once[i]]: once[0] is 9 and once[9] is 1, so
    // twice[0] is 1. This holds only if each call starts from the same generator state.
    for (size_t i = 0; i < ten.size(); ++i)
        EXPECT_EQ(twice[i], once[once[i]]);

    tl_random_t r1;
    tl_random_t r2;
    // Two separate generators with the same seed must draw the same numbers, so arrays with equal
    // contents end up in the same order.
    tl_random_init(&r1, 5);
    tl_random_init(&r2, 5);
    array_t *b = array_create(sizeof(uint32_t));
    array_t *c = array_create(sizeof(uint32_t));
    array_append_many(b, ten.data(), ten.size());
    array_append_many(c, ten.data(), ten.size());
    array_shuffle_with(b, &r1);
    array_shuffle_with(c, &r2);
    EXPECT_TRUE(array_equal(b, c));
    tl_random_fini(&r1);
    tl_random_fini(&r2);

    array_t *one = make_u32({42});
    array_shuffle(one);
    EXPECT_EQ(at(one, 0), 42u);
    for (array_t *x : {a, b, c, one})
        array_destroy(x);
}

// An element of the array itself may be appended or inserted while the storage
// moves underneath it.
TEST(ArrayTest, OwnElementsMayBeAddedWhileTheStorageMoves) {
    array_t *a = make_u32({1});
    // The array is full at lengths 1, 2, 4 and 8, so on those appends the source pointer refers to
    // storage that is about to be replaced.
    for (int i = 0; i < 10; ++i)
        array_append(a, array_last(a));
    EXPECT_EQ(contents(a), std::vector<uint32_t>(11, 1));

    array_t *b = make_u32({1, 2, 3, 4});
    array_append_many(b, array_data(b), 4);
    EXPECT_EQ(contents(b), (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    array_insert(b, 0, array_get(b, 3));
    // The insert shifts index 4 to index 5, so the value must be taken before the move: it is 4,
    // while index 4 holds 3 after the shift.
    array_insert(b, 2, array_get(b, 4));
    EXPECT_EQ(contents(b), (std::vector<uint32_t>{4, 1, 4, 2, 3, 4, 1, 2, 3, 4}));
    array_set(b, 1, array_get(b, 1));
    EXPECT_EQ(at(b, 1), 1u);

    array_t *c = make_u32({1, 2, 3, 4});  // full: the try form reallocates first
    EXPECT_TRUE(array_try_append(c, array_get(c, 2)));
    EXPECT_EQ(contents(c), (std::vector<uint32_t>{1, 2, 3, 4, 3}));
    for (array_t *x : {a, b, c})
        array_destroy(x);
}

// A fixed-seed random sequence of edits checked against std::vector.
TEST(ArrayTest, RandomEditsMatchAVector) {
    std::mt19937 gen(20240611);
    array_t *a = array_create(sizeof(uint32_t));
    std::vector<uint32_t> model;
    // The upper bound is included, so pick(len) can return the position just past the last
    // element, which is valid for inserting.
    auto pick = [&](uwide bound) { return static_cast<uwide>(gen() % (bound + 1)); };  // 0 .. bound
    for (int step = 0; step < 20000; ++step) {
        uint32_t v = gen();
        uwide len = model.size();
        // Phases of growth and shrinking so the capacity moves both ways.
        bool growing = (step / 2000) % 2 == 0;
        unsigned op = gen() % 13;
        // In the shrinking phases the adding operations 0 to 5 become 7 to 12, so removals and
        // length changes dominate; operation 6 still appends three elements.
        if (!growing && op < 6)
            op += 7;
        switch (op) {
        case 0:
        case 1:
            array_append(a, &v);
            model.push_back(v);
            break;
        case 2:
            array_append(a, nullptr);
            model.push_back(0);
            break;
        case 3: {
            uwide i = pick(len);
            array_insert(a, i, &v);
            model.insert(model.begin() + i, v);
            break;
        }
        case 4: {
            uwide i = pick(len);
            // A count of 0 is possible and must leave the array unchanged.
            uwide n = pick(4);
            array_insert_zeroed(a, i, n);
            model.insert(model.begin() + i, n, 0);
            break;
        }
        case 5: {
            ASSERT_TRUE(array_try_append(a, &v));
            model.push_back(v);
            break;
        }
        case 6: {
            uint32_t many[3] = {v, v + 1, v + 2};
            array_append_many(a, many, 3);
            model.insert(model.end(), many, many + 3);
            break;
        }
        case 7:
        case 8:
            if (len > 0) {
                uwide i = pick(len - 1);
                array_remove(a, i);
                model.erase(model.begin() + i);
            }
            break;
        case 9: {
            uwide i = pick(len);
            // Limiting the count to len - i keeps the range inside the array. When i equals len
            // the count is 0, and such an empty range at the end must be accepted.
            uwide n = pick(len - i);
            array_remove_range(a, i, n);
            model.erase(model.begin() + i, model.begin() + i + n);
            break;
        }
        case 10:
            if (len > 0) {
                uwide i = pick(len - 1);
                array_set(a, i, &v);
                model[i] = v;
            }
            break;
        case 11: {
            // Reaches up to three past the current length, so both calls are tried for cutting and
            // for growing with zeros.
            uwide n = pick(len + 3);
            if (gen() % 2 == 0) {
                array_resize(a, n);
            } else {
                // Only this form promises an exact capacity, with one slot as the minimum when n
                // is 0.
                array_set_length(a, n);
                EXPECT_EQ(a->capacity, std::max<uwide>(n, 1));
            }
            model.resize(n, 0);
            break;
        }
        default:
            // Clears on about one draw in twenty, so that the array can reach a useful length
            // between clears.
            if (gen() % 20 == 0) {
                array_clear(a);
                model.clear();
            }
            break;
        }
        // Checked after each step, so a mismatch stops the run at the operation that caused it;
        // the fixed seed makes the step number repeatable.
        ASSERT_EQ(array_get_length(a), model.size()) << "step " << step;
        ASSERT_GE(a->capacity, std::max<uwide>(model.size(), 1)) << "step " << step;
        ASSERT_EQ(contents(a), model) << "step " << step;
    }
    array_destroy(a);
}

}  // namespace array_test
