// Engine library start-up and shutdown, and the registry of open stores with its
// memory reclaim.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "containers/array.h"
#include "index/sq_cycle_cache.h"
#include "support/store_fixture.h"

namespace sq_strathom_registry_test {

namespace {

using tl_test::ok;

// Takes the global registry through start, stop and start again. The reclaim callback is called
// after finalise and again with a started but empty registry. It must return false both times, so
// it has to cope with a registry that is not running.
TEST(StrathomLibrary, InitialiseFinaliseInitialise) {
    // Guarded so that the test runs alone as well as after another test in the same process that
    // already initialised it.
    if (!es_is_initialised()) es_initialise();
    ASSERT_TRUE(ok(sq_library_initialise()));
    EXPECT_TRUE(sq_strathom_registry_is_started(sq_strathom_registry_get()));
    // The death statement runs in a child process, so the second initialise leaves this process's
    // library started for the finalise below.
    EXPECT_DEATH(es_destroy(sq_library_initialise()), "sq_library_initialise: Strathom library is already initialised.");
    sq_library_finalise();
    EXPECT_FALSE(sq_strathom_registry_is_started(sq_strathom_registry_get()));
    EXPECT_FALSE(sq_strathom_registry_reclaim_callback());
    ASSERT_TRUE(ok(sq_library_initialise()));
    EXPECT_FALSE(sq_strathom_registry_reclaim_callback());  // no store registered
    sq_library_finalise();
}

TEST(StrathomLibrary, FinaliseBeforeInitialiseIsFatal) {
    if (!es_is_initialised()) es_initialise();
    EXPECT_DEATH(sq_library_finalise(), "sq_library_finalise: Strathom library is not initialised.");
}

// Works on a registry of its own instead of the global one, so the library is never initialised
// here. The steps follow the registry's life, with each misuse tried in the state where it is
// wrong.
TEST(StrathomRegistry, MisuseIsFatal) {
    if (!es_is_initialised()) es_initialise();
    sq_strathom_registry registry;
    sq_strathom_registry_init(&registry);
    EXPECT_DEATH(sq_strathom_registry_check(&registry), "Strathom registry is not started.");
    EXPECT_DEATH(sq_strathom_registry_check(nullptr), "Strathom registry pointer is NULL.");
    ASSERT_TRUE(ok(sq_strathom_registry_start(&registry)));
    EXPECT_DEATH(es_destroy(sq_strathom_registry_start(&registry)), "Strathom registry is already started.");
    // The store is only an object and is never opened. Adding, finding and removing it need no
    // directory on disk.
    sq_strathom *store = sq_strathom_new("/nowhere/");
    EXPECT_DEATH(sq_strathom_registry_remove(&registry, store), "Strathom not found.");
    EXPECT_DEATH(sq_strathom_registry_add(&registry, nullptr), "Strathom pointer is NULL.");
    EXPECT_FALSE(sq_strathom_registry_reclaim(&registry));
    sq_strathom_registry_add(&registry, store);
    EXPECT_TRUE(sq_strathom_registry_contains(&registry, store));
    EXPECT_FALSE(sq_strathom_registry_reclaim(&registry));  // nothing to give back
    // The registry holds plain store pointers, so the store is taken out before it is freed.
    sq_strathom_registry_remove(&registry, store);
    EXPECT_FALSE(sq_strathom_registry_contains(&registry, store));
    sq_strathom_free(store);
    sq_strathom_registry_finalise(&registry);
    EXPECT_FALSE(sq_strathom_registry_is_started(&registry));
}

// Keeps several stores open side by side, each in its own directory below dir_, so that their
// Memory cycle counts can be compared.
class StrathomReclaimTest : public tl_test::StoreTest {
protected:
    // The stores are closed without saving and before the base teardown, because the close still
    // writes to the fixture's log_.
    void TearDown() override {
        for (sq_strathom *store : stores_) {
            EXPECT_TRUE(ok(sq_strathom_close(store, false, log_)));
            sq_strathom_free(store);
        }
        StoreTest::TearDown();
    }
    // Opens a store whose index holds `cycles` cycles in Memory mode (0: Disk mode).
    sq_strathom *open_with(const std::string &name, uint32_t cycles) {
        const std::string root = dir_ + "/" + name + "/";
        sq_settings_set_integer(settings_, SQ_SETTINGS_INDEX_CACHE_MODE,
                                cycles > 0 ? SQ_CACHE_MODE_MEMORY : SQ_CACHE_MODE_DISK);
        // The size is the cycle count times the cycle size, with a floor of two cycles. A store
        // opened with 0 therefore still has an index, but in Disk mode, and its Memory count is 0.
        sq_settings_set_integer(settings_, SQ_SETTINGS_INDEX_MIN_SIZE,
                                std::max<uint32_t>(cycles, 2) * sq_settings_get_integer(settings_, SQ_SETTINGS_INDEX_CYCLE_SIZE));
        EXPECT_TRUE(ok(sq_strathom_create_store(root.c_str(), settings_, log_)));
        sq_strathom *store = nullptr;
        EXPECT_TRUE(ok(sq_strathom_open_store(root.c_str(), log_, &store, nullptr)));
        stores_.push_back(store);
        return store;
    }
    static uint32_t memory_cycles(sq_strathom *store) {
        return sq_strathom_get_index_mode_cycle_count(store, SQ_CACHE_MODE_MEMORY);
    }
    // Each store opened by open_with; TearDown closes and frees them.
    std::vector<sq_strathom *> stores_;
};

// The stores open in the order 0, 5, 2 cycles, which is not the sorted order, so the array check
// below shows that the reclaim sorted them. One reclaim takes a single cycle: five goes to 4 and
// two stays at 2.
TEST_F(StrathomReclaimTest, TheStoreWithMostMemoryCyclesGivesBackFirst) {
    sq_strathom *none = open_with("none", 0);
    sq_strathom *five = open_with("five", 5);
    sq_strathom *two = open_with("two", 2);
    ASSERT_EQ(memory_cycles(none), 0u);
    ASSERT_EQ(memory_cycles(five), 5u);
    ASSERT_EQ(memory_cycles(two), 2u);
    sq_strathom_registry *registry = sq_strathom_registry_get();
    EXPECT_TRUE(sq_strathom_registry_reclaim_callback());
    EXPECT_EQ(memory_cycles(five), 4u);
    EXPECT_EQ(memory_cycles(two), 2u);
    // Sorted ascending by Memory cycles, the one asked first last.
    const sq_strathom *expected[] = {none, two, five};
    ASSERT_EQ(array_get_length(registry->stores), 3u);
    for (uwide i = 0; i < 3; ++i)
        EXPECT_EQ(*static_cast<sq_strathom **>(array_get(registry->stores, i)), expected[i]) << i;
    // Until the five-cycle store falls to two, it is asked first each time.
    EXPECT_TRUE(sq_strathom_registry_reclaim(registry));
    EXPECT_TRUE(sq_strathom_registry_reclaim(registry));
    // The callback took five from 5 to 4, and the two direct calls took it to 3 and then 2. The
    // two-cycle store has given nothing so far.
    EXPECT_EQ(memory_cycles(five), 2u);
    EXPECT_EQ(memory_cycles(two), 2u);
}

}  // namespace

}  // namespace sq_strathom_registry_test
