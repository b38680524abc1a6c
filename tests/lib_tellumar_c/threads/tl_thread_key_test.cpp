/*
 * Covers thread-local keys: each thread sees its own value, starting from null, and destroying a
 * key gives its memory back. The remaining tests provoke the assertions for bad arguments, broken
 * magic words and a platform that has run out of slots.
 */
#include "threads/tl_thread_key.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "memory/mem_thin.h"
#include "platform/plat_thread.h"
#include "support/assert_capture.h"

namespace tl_thread_key_test {

TEST(TlThreadKey, ValuesArePerThreadAndStartNull) {
    uint64_t before = mem_bank_bytes_allocated(mem_get_default_bank());
    tl_thread_key_t *key = tl_thread_key_create(nullptr);
    EXPECT_EQ(tl_thread_key_get(key), nullptr);
    int mine = 0, theirs = 0;
    tl_thread_key_set(key, &mine);
    // Starts out non-null, so the null checked below can only have been written by the other
    // thread's get.
    void *seen_before = &mine, *seen_after = nullptr;
    std::thread([&] {
        seen_before = tl_thread_key_get(key);
        tl_thread_key_set(key, &theirs);
        seen_after = tl_thread_key_get(key);
    }).join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &theirs);
    EXPECT_EQ(tl_thread_key_get(key), &mine);
    tl_thread_key_destroy(key);
    EXPECT_EQ(mem_bank_bytes_allocated(mem_get_default_bank()), before);
}

TEST(TlThreadKey, MisuseAsserts) {
    EXPECT_ASSERTION(tl_thread_key_create([](void *) {}), "Destructor function pointer not implemented.");
    EXPECT_ASSERTION(tl_thread_key_get(nullptr), "Key is NULL! Please check thread package initialization.");
    EXPECT_ASSERTION(tl_thread_key_set(nullptr, nullptr), "Key is NULL!");
    // The leading word is good and the trailing one dead, which brings out the second check; once
    // both are bad, the first one reports.
    tl_thread_key_t fake{TL_THREAD_KEY_MAGIC1, 0, TL_THREAD_KEY_DEAD2};
    EXPECT_ASSERTION(tl_thread_key_check(&fake), "Mag2 failed.");
    fake.magic1 = TL_THREAD_KEY_DEAD1;
    EXPECT_ASSERTION(tl_thread_key_destroy(&fake), "Mag1 failed.");
}

TEST(TlThreadKey, ExhaustedSlotsAssert) {
    std::vector<uint32_t> slots;
    uint32_t slot = 0;
    // Takes slots until the platform refuses one; the cap keeps the loop finite.
    while (slots.size() < 100000 && plat_tls_alloc(&slot))
        slots.push_back(slot);
    EXPECT_ASSERTION(tl_thread_key_create(nullptr), "Key creation failed");
    // The slots go back before the next create, which shows that the failure was temporary.
    for (uint32_t s : slots)
        plat_tls_free(s);
    tl_thread_key_t *key = tl_thread_key_create(nullptr);
    ASSERT_NE(key, nullptr);
    tl_thread_key_destroy(key);
}

}  // namespace tl_thread_key_test
