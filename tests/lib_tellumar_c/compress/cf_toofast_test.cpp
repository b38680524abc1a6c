#include "compress/cf_toofast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace cf_toofast_test {


namespace {

using Bytes = std::vector<uint8_t>;

Bytes compress(const Bytes &source, uwide capacity) {
    Bytes body(capacity);
    uwide size = 0;
    if (!cf_toofast_compress(source.data(), source.size(), body.data(), body.size(), &size))
        return {0xDE, 0xAD};
    body.resize(size);
    return body;
}

TEST(CfToofast, KnownBodies) {
    EXPECT_EQ(compress(Bytes(16, 0), 32), (Bytes{0x00, 0x00}));
    EXPECT_EQ(compress({0x01, 0x02}, 32), (Bytes{0x03, 0x01, 0x02}));
    // "ab" is first seen with contexts 0 and 'a', then with ('b', 'a') and ('a', 'b'),
    // after which the third "ab" is predicted.
    EXPECT_EQ(compress({'a', 'b', 'a', 'b', 'a', 'b'}, 32), (Bytes{0x0F, 'a', 'b', 'a', 'b'}));
    struct Case {
        Bytes body;
        Bytes out;
    };
    const Case cases[] = {{{0x00, 0x00}, Bytes(16, 0)}, {{0x03, 0x01, 0x02}, {0x01, 0x02}}};
    for (const Case &c : cases) {
        Bytes out(c.out.size());
        ASSERT_TRUE(cf_toofast_decompress(c.body.data(), c.body.size(), out.data(), out.size()));
        EXPECT_EQ(out, c.out);
    }
}

TEST(CfToofast, LargestBodyIsSourcePlusFlags) {
    std::mt19937_64 gen(8);
    Bytes source(1001);
    for (auto &b : source)
        b = static_cast<uint8_t>(gen() | 1);  // never equal to a fresh (zero) prediction
    const uwide largest = 1001 + 126;
    Bytes body(largest);
    uwide size = 0;
    ASSERT_TRUE(cf_toofast_compress(source.data(), source.size(), body.data(), body.size(), &size));
    EXPECT_LE(size, largest);
    Bytes small(size - 1);
    EXPECT_FALSE(cf_toofast_compress(source.data(), source.size(), small.data(), small.size(), &size));
    // A capacity below the flag area fails rather than writing past it.
    Bytes tiny(125);
    EXPECT_FALSE(cf_toofast_compress(source.data(), source.size(), tiny.data(), tiny.size(), &size));
}

TEST(CfToofast, ShortBodiesFail) {
    // Flags promising literals that are missing, and a body under the flag area.
    const Bytes cases[] = {{0x01}, {0xFF, 0x01, 0x02}, {}};
    for (const Bytes &body : cases) {
        Bytes out(8);
        EXPECT_FALSE(cf_toofast_decompress(body.data(), body.size(), out.data(), out.size()));
    }
    const Bytes one_flag = {0x00};
    Bytes out(9);
    EXPECT_FALSE(cf_toofast_decompress(one_flag.data(), one_flag.size(), out.data(), out.size()));
}

}  // namespace

}  // namespace cf_toofast_test
