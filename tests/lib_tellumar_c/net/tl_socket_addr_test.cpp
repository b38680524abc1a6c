/*
 * Exercises socket address lists: building them from a host name or from a system address, walking
 * them, comparing them and reading back host and port. Most checks go through host_and_port(),
 * which turns a list's current address into a comparable pair. The hosts are numeric or
 * deliberately unresolvable, so no test depends on a name being found. Each list that a test
 * creates is destroyed by that same test.
 */
#include "net/tl_socket_addr.h"

#include <gtest/gtest.h>

#include "net/tl_net_addr.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace tl_socket_addr_test {

using tl_test::entries;
using tl_test::ok;

namespace {

class SocketAddrTest : public ::testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

// The numeric host and the port of a list's current address.
std::pair<std::string, uint16_t> host_and_port(const tl_socket_addr_t *list) {
    rope_t *host = rope_create(nullptr);
    uint16_t port = 0;
    EXPECT_TRUE(ok(tl_socket_addr_get_host(list, host)));
    EXPECT_TRUE(ok(tl_socket_addr_get_port(list, &port)));
    // Copied into a std::string first, because the rope that owns the characters is destroyed on
    // the next line.
    std::string text = rope_get_string(host);
    rope_destroy(host);
    return {text, port};
}

TEST_F(SocketAddrTest, PassiveStarIsTheAnyAddress) {
    // A null host must give the same result as "*". The casts give both elements one type, which
    // the braced list needs.
    for (const char *host : {static_cast<const char *>("*"), static_cast<const char *>(nullptr)}) {
        tl_socket_addr_t *list = nullptr;
        ASSERT_TRUE(ok(tl_socket_addr_create_passive(host, 1062, &list)));
        EXPECT_EQ(tl_socket_addr_get_family(list), TL_NET_FAMILY_IPV4);
        EXPECT_EQ(host_and_port(list), std::make_pair(std::string("0.0.0.0"), uint16_t{1062}));
        EXPECT_GT(tl_socket_addr_get_length(list), 0u);
        EXPECT_NE(tl_socket_addr_get_sockaddr(list), nullptr);
        tl_socket_addr_destroy(list);
    }
}

TEST_F(SocketAddrTest, ActiveNumericHostHasOneAddress) {
    tl_socket_addr_t *list = nullptr;
    ASSERT_TRUE(ok(tl_socket_addr_create_active("127.0.0.1", 65535, &list)));
    EXPECT_EQ(host_and_port(list), std::make_pair(std::string("127.0.0.1"), uint16_t{65535}));
    EXPECT_FALSE(tl_socket_addr_next(list));
    EXPECT_EQ(host_and_port(list).first, "127.0.0.1");  // no move at the end
    tl_socket_addr_destroy(list);
}

TEST_F(SocketAddrTest, SystemAddressesRoundTrip) {
    tl_socket_addr_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(ok(tl_socket_addr_create_active("10.1.2.3", 1, &a)));
    ASSERT_TRUE(ok(tl_socket_addr_create(tl_socket_addr_get_sockaddr(a), tl_socket_addr_get_length(a), &b)));
    EXPECT_EQ(host_and_port(b), std::make_pair(std::string("10.1.2.3"), uint16_t{1}));
    EXPECT_EQ(tl_socket_addr_compare(a, b), 0);
    // The two comparisons signal equality differently: compare returns 0 for equal addresses,
    // while compare_bits returns 1 when the leading bits agree.
    EXPECT_EQ(tl_socket_addr_compare_bits(a, b, 32), 1);
    ASSERT_TRUE(ok(tl_socket_addr_create_active("10.1.9.9", 1, &c)));
    EXPECT_EQ(tl_socket_addr_compare_bits(a, c, 16), 1);
    // The third bytes are 2 = 00000010 and 9 = 00001001. They share their first four bits, so the
    // addresses agree for 16 + 4 = 20 bits and differ at bit 21.
    EXPECT_EQ(tl_socket_addr_compare_bits(a, c, 21), 0);
    EXPECT_LT(tl_socket_addr_compare(a, c), 0);
    tl_socket_addr_destroy(a);
    tl_socket_addr_destroy(b);
    tl_socket_addr_destroy(c);
}

TEST_F(SocketAddrTest, UnresolvableHostAndMisuse) {
    // Starts non-null so that the check below shows that a failed creation resets it.
    tl_socket_addr_t *list = reinterpret_cast<tl_socket_addr_t *>(1);
    errstack_t *error = tl_socket_addr_create_active("no-such-host.invalid", 1, &list);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(list, nullptr);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1], "Error creating socket address \"no-such-host.invalid\".");
    es_destroy(error);

    ASSERT_TRUE(ok(tl_socket_addr_create_active("127.0.0.1", 1, &list)));
    EXPECT_ASSERTION(errstack_t *e = tl_socket_addr_get_port(list, nullptr); if (e) es_destroy(e),
                     "NULL port argument.");
    EXPECT_ASSERTION(errstack_t *e = tl_socket_addr_get_host(list, nullptr); if (e) es_destroy(e),
                     "NULL host rope.");
    tl_socket_addr_destroy(list);
    EXPECT_ASSERTION(tl_socket_addr_check(nullptr), "NULL socket address object!");
    // A zeroed object fails at the header magic. Setting only that one lets the check move on to
    // the footer, so each message is reached in turn.
    tl_socket_addr_t broken = {};
    EXPECT_ASSERTION(tl_socket_addr_check(&broken), "Invalid header magic");
    broken.magic1 = TL_SOCKET_ADDR_MAGIC1;
    EXPECT_ASSERTION(tl_socket_addr_check(&broken), "Invalid footer magic");
}

}  // namespace

}  // namespace tl_socket_addr_test
