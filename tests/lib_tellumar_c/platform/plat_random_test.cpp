#include "platform/plat_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace plat_random_test {

TEST(PlatRandomTest, FillsWholeBuffersWithFreshBytes) {
    EXPECT_EQ(plat_random_fill(nullptr, 0), 0);
    // Large enough that the kernel returns it in several pieces.
    std::vector<uint8_t> a(1 << 20), b(1 << 20);
    ASSERT_EQ(plat_random_fill(a.data(), a.size()), 0);
    ASSERT_EQ(plat_random_fill(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    // Every byte value turns up in a mebibyte; a short fill would leave the zero tail.
    std::vector<int> seen(256);
    for (uint8_t byte : a)
        ++seen[byte];
    for (int value = 0; value < 256; ++value)
        EXPECT_GT(seen[value], 3000) << value;
    size_t zero_tail = 0;
    while (zero_tail < 64 && a[a.size() - 1 - zero_tail] == 0)
        ++zero_tail;
    EXPECT_LT(zero_tail, 64u);
}

}  // namespace plat_random_test
