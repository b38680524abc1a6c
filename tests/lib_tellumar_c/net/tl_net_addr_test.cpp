#include "net/tl_net_addr.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"
#include "support/errstack_checks.h"

using tl_test::entries;
using tl_test::ok;

namespace {

class NetAddrTest : public ::testing::Test {
protected:
    void SetUp() override { es_initialise(); }
};

TEST_F(NetAddrTest, ResolvesNumericAddressesOfEachFamily) {
    struct Case {
        const char *host;
        int32_t family, expected;
    } cases[] = {
        {"127.0.0.1", TL_NET_FAMILY_IPV4, TL_NET_FAMILY_IPV4},
        {"::1", TL_NET_FAMILY_IPV6, TL_NET_FAMILY_IPV6},
        {"10.1.2.3", TL_NET_FAMILY_ANY, TL_NET_FAMILY_IPV4},
        {"fe80::1", TL_NET_FAMILY_ANY, TL_NET_FAMILY_IPV6},
    };
    for (const Case &c : cases) {
        tl_net_addr_t *address = nullptr;
        ASSERT_TRUE(ok(tl_net_addr_resolve(c.host, c.family, false, &address))) << c.host;
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(tl_net_addr_get_family(address), c.expected);
        EXPECT_GT(address->length, 0u);
        tl_net_addr_destroy(address);
    }
}

TEST_F(NetAddrTest, ANameOrAWrongFamilyIsAResolverError) {
    for (auto [host, family] : {std::pair<const char *, int32_t>{"localhost", TL_NET_FAMILY_IPV4},
                                {"::1", TL_NET_FAMILY_IPV4}, {"1.2.3.4", TL_NET_FAMILY_IPV6}}) {
        tl_net_addr_t *address = reinterpret_cast<tl_net_addr_t *>(1);
        errstack_t *error = tl_net_addr_resolve(host, family, false, &address);
        ASSERT_NE(error, nullptr) << host;
        EXPECT_EQ(address, nullptr);
        EXPECT_NE(es_get_code(error), 0);
        std::vector<std::string> all = entries(error);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1], "Error resolving address \"" + std::string(host) + "\".");
        es_destroy(error);
    }
}

TEST_F(NetAddrTest, FilterSeamMatchesOnlyTheStar) {
    tl_net_addr_t *address = nullptr;
    ASSERT_TRUE(ok(tl_net_addr_resolve("127.0.0.1", TL_NET_FAMILY_IPV4, false, &address)));
    bool matched = false;
    EXPECT_TRUE(ok(tl_net_addr_match_filter(address, "*", &matched)));
    EXPECT_TRUE(matched);
    EXPECT_TRUE(ok(tl_net_addr_match_filter(address, "127.0.0.1", &matched)));
    EXPECT_FALSE(matched);
    tl_net_addr_destroy(address);
    EXPECT_ASSERTION(tl_net_addr_check(nullptr), "NULL network address object!");
}

}  // namespace
