#include "hash/sf_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tellumarlib.h"
#include "support/assert_capture.h"
#include "memory/usebanks.h"
#include "threads/tl_mutex.h"

namespace sf_random_test {

namespace {

std::string hex_of(const uint8_t *bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int k = 0; k < 16; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

TEST(SfRandomTest, RowAsTheTableSays) {
    const sg_descriptor *d = sg_descriptor_of_type(SG_RANDOM);
    EXPECT_EQ(d, sf_random_descriptor());
    sg_descriptor_check(d);
    EXPECT_STREQ(d->nickname, "random");
    EXPECT_STREQ(d->name, "random: Random signature.");
    EXPECT_EQ(d->width, 16u);
    for (uint64_t test : {0ull, 16ull, 101ull, 12345ull})
        EXPECT_STREQ(d->answer(test), "NOTHING");
}

TEST(SfRandomTest, RetrievalBeforeStartUpAsserts) {
    sg_instance *instance = sg_create(SG_RANDOM);
    EXPECT_ASSERTION((void)sg_retrieve(instance), "Random signature taken before sf_random_initialise.");
    sg_destroy(instance);
}

// Started by the library's start-up: every retrieval draws new bytes, with or
// without feeding; the byte count still counts.
TEST(SfRandomTest, EveryRetrievalIsNew) {
    usebanks_finalise();  // the test main's banks; start-up makes its own
    ASSERT_TRUE(tellumarlib_initialise());
    sg_instance *instance = sg_create(SG_RANDOM);
    std::string first = hex_of(sg_retrieve(instance));
    std::string second = hex_of(sg_retrieve(instance));
    EXPECT_NE(first, second);
    sg_add_bytes(instance, "abc", 3);
    EXPECT_EQ(sg_byte_count(instance), 3u);
    EXPECT_NE(hex_of(sg_retrieve(instance)), second);
    sg_destroy(instance);
    ASSERT_TRUE(tellumarlib_finalise());
    // A restarted library sets the generator up again.
    ASSERT_TRUE(tellumarlib_initialise());
    instance = sg_create(SG_RANDOM);
    EXPECT_NE(hex_of(sg_retrieve(instance)), first);
    sg_destroy(instance);
    ASSERT_TRUE(tellumarlib_finalise());
}

// The standard tests cannot pass: "NOTHING" matches no digest, so the self-test
// stops at test 0.
TEST(SfRandomTest, SelfTestFailsAtTestZero) {
    tl_mutex_initialise();
    sf_random_initialise();
    EXPECT_DEATH(sg_tes(SG_RANDOM, 0), "Test    : \"0\"\\.\n  Input   : \"\"\\.\n  Result  : \"[0-9A-F]{32}\"\\.\n"
                                       "  Correct : \"NOTHING\"\\.");
}

// Instances on several threads share the one generator under its mutex.
TEST(SfRandomTest, ThreadsShareTheGenerator) {
    tl_mutex_initialise();
    sf_random_initialise();
    constexpr int kThreads = 4;
    constexpr int kDraws = 500;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            sg_instance *instance = sg_create(SG_RANDOM);
            for (int k = 0; k < kDraws; ++k)
                drawn[t].push_back(hex_of(sg_retrieve(instance)));
            sg_destroy(instance);
        });
    for (auto &thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto &list : drawn)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace

}  // namespace sf_random_test
