/*
 * Exercises a pool that stores object pointers in a slot array and hands them back last in, first
 * out. The tests put pointers in, watch the capacity, the slots and the held count, and take the
 * pointers out again before destroying the pool, because a pool that still holds objects refuses
 * to be destroyed. Misuse is captured as a report in the same process, so one pool can serve all
 * the cases of that test.
 */
#include "containers/object_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "report_match.h"

namespace object_pool_test {

using containers_test::is_report;
using containers_test::report_of;

TEST(ObjectPoolTest, GrowsByAHundredSlotsAndReturnsLastInFirstOut) {
    object_pool_t *pool = object_pool_create(0);
    EXPECT_EQ(pool->capacity, 0u);
    std::vector<int> objects(250);
    object_pool_put_object(pool, &objects[0]);
    EXPECT_EQ(pool->capacity, 100u);
    for (int i = 1; i < 100; ++i)
        object_pool_put_object(pool, &objects[i]);
    EXPECT_EQ(pool->capacity, 100u);
    // Growth happens when a put finds the array full: the first put takes capacity from 0 to 100,
    // and this one from 100 to 200.
    object_pool_put_object(pool, &objects[100]);  // the 101st held object
    EXPECT_EQ(pool->capacity, 200u);
    // Slots past the held ones must read null after growth, and the loop below expects each slot
    // to be cleared again as its object leaves.
    EXPECT_EQ(pool->slots[101], nullptr);
    EXPECT_EQ(object_pool_count(pool), 101u);
    EXPECT_EQ(object_pool_memory_size(pool), 200 * sizeof(void *) + sizeof(object_pool_t));

    // The object comes back both as the return value and through the handle. Taking objects out
    // does not shrink the array, so capacity is still 200 at the end.
    for (int i = 100; i >= 0; --i) {
        void *out = nullptr;
        EXPECT_EQ(object_pool_get_object(pool, &out), &objects[i]);
        EXPECT_EQ(out, &objects[i]);
        EXPECT_EQ(pool->slots[i], nullptr);
    }
    EXPECT_EQ(object_pool_count(pool), 0u);
    EXPECT_EQ(pool->capacity, 200u);
    object_pool_destroy(pool);
}

TEST(ObjectPoolTest, PresetSlotsAreUsedBeforeGrowing) {
    object_pool_t *pool = object_pool_create(3);
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    for (int *p : {&a, &b, &c})
        object_pool_put_object(pool, p);
    EXPECT_EQ(pool->capacity, 3u);
    object_pool_put_object(pool, &d);
    // Growth adds 100 to the current capacity instead of rounding to a multiple: 3 + 100 = 103.
    EXPECT_EQ(pool->capacity, 103u);
    for (int *p : {&d, &c, &b, &a})
        EXPECT_EQ(object_pool_get_object(pool, nullptr), p);
    object_pool_destroy(pool);
}

TEST(ObjectPoolTest, MisuseAssertsWithTheModulesMessages) {
    object_pool_t *pool = object_pool_create(2);
    int held = 0;
    // A plain struct copy whose fields can be damaged without touching the real pool. Its slots
    // pointer is shared with the pool, so it is never destroyed here.
    object_pool_t broken = *pool;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // The cases run in order on the same pool. The empty-pool case has to come before the one that
    // puts `held`, and that object then stays in the pool for the rest of the table.
    const Case cases[] = {
        {[&] { object_pool_get_object(pool, nullptr); }, "object_pool_get_object: Pool is empty."},
        {[&] { object_pool_put_object(pool, nullptr); }, "object_pool_put_object: Object is NULL."},
        {[&] {
             object_pool_put_object(pool, &held);
             object_pool_destroy(pool);
         },
         "object_pool_destroy: Pool is not empty."},
        {[&] { object_pool_check(nullptr); }, "object_pool_check: NULL."},
        {[&] { object_pool_count(nullptr); }, "object_pool_check: NULL."},
        {[&] {
             broken.magic1 = 0;
             object_pool_check(&broken);
         },
         "object_pool_check: Mag1."},
        {[&] {
             // Copying the pool again undoes the damage of the previous case, so that just one
             // field is wrong. Without it the check would stop at magic1 and never reach magic2.
             broken = *pool;
             broken.magic2 = 1;
             object_pool_put_object(&broken, &held);
         },
         "object_pool_check: Mag2."},
        {[&] {
             broken = *pool;
             // The pool was created with 2 slots, so a held count of 3 is out of range.
             broken.held = 3;
             object_pool_check(&broken);
         },
         "object_pool_check: Pool size is greater than array size."},
        {[&] { object_pool_create(UWIDE_MAX / 4); }, "object_pool_create: Too many slots."},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "object_pool")) << c.message;
    // The refused destroy left the pool usable.
    EXPECT_EQ(object_pool_get_object(pool, nullptr), &held);
    // Succeeds only because the held object was taken out just before.
    object_pool_destroy(pool);
}

}  // namespace object_pool_test
