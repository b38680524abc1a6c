/*
 * Checks a keyed cache with fixed item size through its C interface: which entry it offers for
 * eviction under LRU, LFU and no aging, how it fills and grows, and how it iterates. The helpers
 * store ten times the key as the item, so an item handed out by the cache can be turned back into
 * its key. Eviction is the caller's work: a full cache refuses a new key until the caller asks for
 * a victim and removes it. The LFU tests build up use counts step by step, so the order of their
 * calls decides the expected result.
 */
#include "containers/tl_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/assert_capture.h"

namespace tl_cache_test {

namespace {

using Key = uint64_t;
using Item = uint64_t;

struct CacheDeleter {
    // The C cache has to be released by its own destroy function, so the smart pointer needs this
    // deleter. Caches made in nested blocks go away at the end of their block.
    void operator()(tl_cache_t *cache) const { tl_cache_destroy(cache); }
};
using CachePtr = std::unique_ptr<tl_cache_t, CacheDeleter>;

CachePtr make(uwide capacity, uint32_t aging) { return CachePtr(tl_cache_create(capacity, sizeof(Key), sizeof(Item), aging)); }

// Passes on the cache's answer: true when the item was stored, false when a new key meets a full
// cache. Key 3 is stored as 30.
bool put(tl_cache_t *cache, Key key) {
    Item item = key * 10;
    return tl_cache_put(cache, &key, &item);
}

// The lookup counts as a use and so can change the aging order. ASSERT_NE leaves only this helper,
// so on a missing key the calling test runs on.
void get(tl_cache_t *cache, Key key) {
    Item *item = static_cast<Item *>(tl_cache_get(cache, &key));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, key * 10);
}

// Passes false so that asking does not count as a use and can be repeated. Returns 0 when there is
// no victim, which is why the keys start at 1.
Key victim(tl_cache_t *cache) {
    auto *item = static_cast<Item *>(tl_cache_get_victim(cache, false));
    return item == nullptr ? 0 : *item / 10;
}

// Walks the cache with an iterator on the stack, which is paired with initialise and finalise
// instead of create and destroy.
std::vector<Key> order(tl_cache_t *cache, uint32_t type) {
    std::vector<Key> keys;
    tl_cache_iterator_t it;
    tl_cache_iterator_initialise(cache, type, &it);
    while (void *item = tl_cache_iterator_next(&it))
        keys.push_back(*static_cast<Item *>(item) / 10);
    tl_cache_iterator_finalise(&it);
    return keys;
}

constexpr Key A = 1, B = 2, C = 3;

TEST(TlCache, FullCacheRefusesUntilVictimRemoved) {
    CachePtr cache = make(2, TL_CACHE_AGING_LRU);
    EXPECT_TRUE(put(cache.get(), A));
    EXPECT_TRUE(put(cache.get(), B));
    // Put does not evict on its own: the third key is refused and both older entries stay.
    EXPECT_FALSE(put(cache.get(), C));
    EXPECT_EQ(tl_cache_get_count(cache.get()), 2u);
    // A was put first and not touched since, so it is the least recently used. Its key is kept for
    // the removal and for the lookup that must then fail.
    Key key = victim(cache.get());
    EXPECT_EQ(key, A);
    EXPECT_TRUE(tl_cache_remove(cache.get(), &key));
    EXPECT_TRUE(put(cache.get(), C));
    EXPECT_EQ(tl_cache_peek(cache.get(), &key), nullptr);
    EXPECT_EQ(tl_cache_get_capacity(cache.get()), 2u);
}

TEST(TlCache, VictimsByAging) {
    {
        CachePtr cache = make(4, TL_CACHE_AGING_LRU);
        put(cache.get(), A);
        put(cache.get(), B);
        get(cache.get(), A);
        // The uses ran A, B, A, so B was used longest ago.
        EXPECT_EQ(victim(cache.get()), B);
        EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{A, B}));
    }
    {
        CachePtr cache = make(4, TL_CACHE_AGING_NONE);
        put(cache.get(), A);
        put(cache.get(), B);
        put(cache.get(), C);
        // Without aging the newest entry is the victim, and the reads that follow do not change
        // that.
        EXPECT_EQ(victim(cache.get()), C);
        get(cache.get(), A);
        get(cache.get(), C);
        EXPECT_EQ(victim(cache.get()), C);
    }
    {
        CachePtr cache = make(4, TL_CACHE_AGING_LFU);
        put(cache.get(), A);
        put(cache.get(), B);
        get(cache.get(), B);
        get(cache.get(), B);
        // A has only its put as a use while B has 1 + 2 = 3, so A is the victim and stands last in
        // the forward order.
        EXPECT_EQ(victim(cache.get()), A);
        EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{B, A}));
    }
}

TEST(TlCache, LfuKeepsUseCountsDescending) {
    CachePtr cache = make(4, TL_CACHE_AGING_LFU);
    put(cache.get(), A);  // A: 1
    get(cache.get(), A);
    get(cache.get(), A);  // A: 3
    put(cache.get(), B);  // B: 1
    put(cache.get(), C);  // C: 1
    get(cache.get(), C);  // C: 2 goes behind A, not in front of it
    EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{A, C, B}));
    get(cache.get(), C);
    get(cache.get(), C);  // C: 4 overtakes A
    EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{C, A, B}));
    // An aged victim request counts as a use.
    EXPECT_EQ(*static_cast<Item *>(tl_cache_get_victim(cache.get(), true)), B * 10);
    // The aged request raised B only from 1 to 2, still below A with 3 and C with 4.
    EXPECT_EQ(victim(cache.get()), B);
    tl_cache_get_victim(cache.get(), true);  // B: 3, ties keep the older A in front
    EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{C, A, B}));
}

TEST(TlCache, PutReplacesAndAges) {
    CachePtr cache = make(4, TL_CACHE_AGING_LFU);
    put(cache.get(), A);
    put(cache.get(), B);
    Key key = A;
    // 77 is not ten times a key, so the stored item is read directly below.
    Item item = 77;
    EXPECT_TRUE(tl_cache_put(cache.get(), &key, &item));
    // Put on a present key overwrites its item and adds no entry.
    EXPECT_EQ(tl_cache_get_count(cache.get()), 2u);
    EXPECT_EQ(*static_cast<Item *>(tl_cache_peek(cache.get(), &key)), 77u);
    // A's use count rose to 2, so B is now the victim.
    EXPECT_EQ(*static_cast<Item *>(tl_cache_get_victim(cache.get(), false)), B * 10);
}

TEST(TlCache, PutGrowAddsSlabs) {
    CachePtr cache = make(2, TL_CACHE_AGING_LRU);
    uwide before = tl_cache_memory_size(cache.get());
    // Capacity grows in steps of the initial 2: keys 3 and 5 find the cache full, which takes it
    // from 2 to 4 and then to 6.
    for (Key key = 1; key <= 5; ++key) {
        Item item = key * 10;
        tl_cache_put_grow(cache.get(), &key, &item);
    }
    EXPECT_EQ(tl_cache_get_count(cache.get()), 5u);
    EXPECT_EQ(tl_cache_get_capacity(cache.get()), 6u);
    EXPECT_GT(tl_cache_memory_size(cache.get()), before);
    EXPECT_EQ(order(cache.get(), TL_CACHE_ITERATE_FORWARD), (std::vector<Key>{5, 4, 3, 2, 1}));
    tl_cache_clear(cache.get());
    EXPECT_EQ(tl_cache_get_count(cache.get()), 0u);
    // With nothing stored there is no victim, even for an aged request.
    EXPECT_EQ(tl_cache_get_victim(cache.get(), true), nullptr);
    EXPECT_TRUE(put(cache.get(), A));
}

TEST(TlCache, BackwardIteration) {
    CachePtr cache = make(4, TL_CACHE_AGING_NONE);
    put(cache.get(), A);
    put(cache.get(), B);
    put(cache.get(), C);
    tl_cache_iterator_t *it = tl_cache_iterator_create(cache.get(), TL_CACHE_ITERATE_BACKWARD);
    std::vector<Key> keys;
    while (void *item = tl_cache_iterator_next(it))
        keys.push_back(*static_cast<Item *>(item) / 10);
    // A further call after the end gives null again and does not start over.
    EXPECT_EQ(tl_cache_iterator_next(it), nullptr);
    tl_cache_iterator_destroy(it);
    EXPECT_EQ(keys, (std::vector<Key>{C, B, A}));
}

TEST(TlCache, AgingNames) {
    // Names match without regard to case but must match in full, so "LRU " with a trailing blank
    // is unknown. Unknown names give 3, a value that tl_cache_create refuses.
    struct Case {
        const char *name;
        uint32_t aging;
    } cases[] = {{"lru", 0}, {"LRU", 0}, {"Lfu", 1}, {"NONE", 2}, {"Random", 3}, {"", 3}, {"LRU ", 3}};
    for (const Case &c : cases)
        EXPECT_EQ(tl_cache_aging_from_name(c.name), c.aging) << c.name;
    EXPECT_STREQ(tl_cache_aging_name(TL_CACHE_AGING_LFU), "LFU");
    EXPECT_STREQ(tl_cache_aging_name(TL_CACHE_AGING_NONE), "None");
}

TEST(TlCache, Misuse) {
    using tl_test::assertion_of;
    EXPECT_THAT(assertion_of([] { (void)tl_cache_create(0, 8, 8, 0); }),
                ::testing::HasSubstr("Attempt to create 0 size cache!"));
    EXPECT_THAT(assertion_of([] { (void)tl_cache_create(1, 8, 8, 3); }),
                ::testing::HasSubstr("Unknown cache aging algorithm."));
    EXPECT_THAT(assertion_of([] { (void)tl_cache_aging_name(3); }), ::testing::HasSubstr("Unknown cache enumeration!"));
    EXPECT_THAT(assertion_of([] { tl_cache_check(nullptr); }), ::testing::HasSubstr("Cache is NULL."));
    CachePtr cache = make(1, TL_CACHE_AGING_LRU);
    Key key = 9;
    EXPECT_THAT(assertion_of([&] { tl_cache_remove(cache.get(), &key); }),
                ::testing::HasSubstr("Attempt to remove non-existent key."));
    tl_cache_iterator_t it;
    EXPECT_THAT(assertion_of([&] { tl_cache_iterator_initialise(cache.get(), 2, &it); }),
                ::testing::HasSubstr("Unknown iteration type."));
}

}  // namespace

}  // namespace tl_cache_test
