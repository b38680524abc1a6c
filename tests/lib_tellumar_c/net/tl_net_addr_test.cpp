/*
 * Checks numeric address resolution, filter matching, comparison and text conversion for IPv4 and
 * IPv6. The filter tests are tables of address, filter and outcome that run through one shared
 * checker, which resolves the address, matches it and compares either the verdict or the error.
 * Addresses made by a successful resolve are destroyed by the test, and so are the errors it
 * inspects. Broken records and invalid arguments are expected to raise assertions, which the tests
 * capture.
 */
#include "net/tl_net_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"
#include "support/errstack_checks.h"

namespace tl_net_addr_test {

using tl_test::entries;
using tl_test::ok;

namespace {

class NetAddrTest : public ::testing::Test {
protected:
    // Tests may share a process, so the error stack is initialised only by the first one that
    // needs it.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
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
    // Even "localhost" fails, because resolving with `false` as the third argument takes numeric
    // addresses only. The other two rows are well-formed addresses of the family that was not
    // asked for.
    for (auto [host, family] : {std::pair<const char *, int32_t>{"localhost", TL_NET_FAMILY_IPV4},
                                {"::1", TL_NET_FAMILY_IPV4}, {"1.2.3.4", TL_NET_FAMILY_IPV6}}) {
        // A value that is neither null nor usable, so finding null afterwards proves that the
        // failing call cleared the output.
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

// One address against one filter: NULL error and the verdict, or the error's code
// and last entry.
struct FilterCase {
    const char *address;
    const char *filter;
    // Compared only when no error is expected; rows with an error just carry false.
    bool matched;
    int32_t code;         // 0: no error expected
    const char *message;  // the error's last entry
};

void check_filter_cases(const std::vector<FilterCase> &cases) {
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " against \"" + c.filter + "\"");
        tl_net_addr_t *address = nullptr;
        ASSERT_TRUE(ok(tl_net_addr_resolve(c.address, TL_NET_FAMILY_ANY, false, &address)));
        // Starts as the opposite of the expected verdict, so a call that succeeds without setting
        // it fails the test.
        bool matched = !c.matched;
        errstack_t *error = tl_net_addr_match_filter(address, c.filter, &matched);
        // Released before the checks, since a failing ASSERT leaves the function at once and would
        // skip it.
        tl_net_addr_destroy(address);
        if (c.code == 0) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(matched, c.matched);
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), c.code);
        // Only the last entry is compared; the entries before it may give more detail.
        EXPECT_EQ(entries(error).back(), c.message);
        es_destroy(error);
    }
}

TEST_F(NetAddrTest, Ipv4Filters) {
    const char *double_commas = "Error parsing filters.  Check for double commas";
    check_filter_cases({
        {"192.168.1.77", "*", true, 0, nullptr},
        {"192.168.1.77", "192.168.1.0/24", true, 0, nullptr},
        {"192.168.1.77", "192.168.1.0", false, 0, nullptr},
        {"192.168.1.77", "192.168.1.77", true, 0, nullptr},
        {"192.168.1.77", "192.168.*.77", true, 0, nullptr},
        {"192.168.1.77", "10.1.*.0/16", false, 0, nullptr},
        {"10.1.200.9", "10.1.*.0/16", true, 0, nullptr},
        {"192.168.1.77", "192.168.1.64/26", true, 0, nullptr},  // a width inside a field
        {"192.168.1.77", "192.168.1.128/26", false, 0, nullptr},
        {"192.168.1.77", "0.0.0.0/0", true, 0, nullptr},
        {"192.168.1.77", "fe80::/10", false, 0, nullptr},  // no IPv4 entry: no match, no error
        {"10.2.3.4", "fe80::/10,10.0.0.0/8", true, 0, nullptr},
        {"192.168.1.77", "10.0.0.0/8,192.168.1.77", true, 0, nullptr},
        // An entry without a width compares all 32 bits, whatever the entry before had.
        {"172.16.0.77", "192.168.1.0/24,172.16.0.0", false, 0, nullptr},
        {"172.16.0.0", "192.168.1.0/24,172.16.0.0", true, 0, nullptr},
        {"192.168.1.77", "192.168.1.256", false, -1, "IPv4 field value is greater than 255."},
        {"192.168.1.77", "192.168.1.7/33", false, -1, "Mask /width value is greater than 32."},
        // Every entry is read, also after a match.
        {"192.168.1.77", "192.168.1.77,192.168.1.300", false, -1, "IPv4 field value is greater than 255."},
        {"192.168.1.77", "192.168.1.77x", false, -1, "Expecting EOS or comma."},
        {"192.168.1.77", "192.168.1", false, -1, "Expecting \".\" (to complete \".\")."},
        {"192.168.1.77", "192.168..1", false, -1, "Expecting a decimal digit."},
        {"192.168.1.77", "", false, TL_ERROR_UNSUPPORTED, double_commas},
        {"192.168.1.77", "10.0.0.1,,10.0.0.2", false, TL_ERROR_UNSUPPORTED, double_commas},
        {"192.168.1.77", "10.0.0.1,", false, TL_ERROR_UNSUPPORTED, double_commas},
        {"192.168.1.77", ",10.0.0.1", false, TL_ERROR_UNSUPPORTED, double_commas},
    });
}

// Spelling does not matter: upper case and the written-out zeros equal "fe80::1". Under /32 the
// first two groups decide, so 2001:db8::5 matches "2001:db8::/32" and 2001:db9::5 does not. Fewer
// than eight groups need a "::", a group may not exceed 0xFFFF, and even a trailing space is an
// error.
TEST_F(NetAddrTest, Ipv6Filters) {
    check_filter_cases({
        {"fe80::1", "*", true, 0, nullptr},
        {"fe80::1", "fe80::/10", true, 0, nullptr},
        {"fe80::1", "FE80:0:0:0:0:0:0:1", true, 0, nullptr},
        {"fe80::1", "fe80::2", false, 0, nullptr},
        {"fe80::1", "fe80::*", true, 0, nullptr},
        {"fe80::1", "::1", false, 0, nullptr},
        {"::1", "::1", true, 0, nullptr},
        {"::1", "::/0", true, 0, nullptr},
        {"2001:db8::5", "2001:db8::/32,fe80::/10", true, 0, nullptr},
        {"2001:db9::5", "2001:db8::/32", false, 0, nullptr},
        {"2001:db8::5", "10.0.0.0/8", false, 0, nullptr},  // no IPv6 entry
        // The width of an earlier entry does not carry over.
        {"2001:db8::5", "fe80::/10,2001:db8::", false, 0, nullptr},
        {"fe80::1", "fe80:1", false, TL_ERROR_INVALID_ARGUMENT,
         "Error Parsing address: Missing :: from shorthand IPv6 address"},
        {"fe80::1", "fe80::1/129", false, -1, "Mask /width value is greater than 128."},
        {"fe80::1", "fe80::10000", false, -1, "IPv6 field value is greater than 0xFFFF."},
        {"fe80::1", "fe80::1::2", false, -1, "Expecting a mixed case hexadecimal digit."},
        {"fe80::1", "fe80::1 ", false, -1, "Expecting EOS or comma."},
    });
}

TEST_F(NetAddrTest, EqualityIgnoresPortsAndTextsRoundTrip) {
    tl_net_addr_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_TRUE(ok(tl_net_addr_resolve("127.0.0.1", TL_NET_FAMILY_IPV4, false, &a)));
    ASSERT_TRUE(ok(tl_net_addr_resolve("127.0.0.1", TL_NET_FAMILY_ANY, false, &b)));
    ASSERT_TRUE(ok(tl_net_addr_resolve("::1", TL_NET_FAMILY_ANY, false, &c)));
    // The same address seen on two ports.
    reinterpret_cast<uint16_t *>(b->address)[1] = 0x1234;
    // In an IPv4 socket address the second 16-bit word is the port, so `a` and `b` now differ
    // there and nowhere else that the comparison should notice.
    EXPECT_TRUE(tl_net_addr_equal(a, b));
    EXPECT_FALSE(tl_net_addr_equal(a, c));
    rope_t *text = rope_create(nullptr);
    ASSERT_TRUE(ok(tl_net_addr_to_text(c, TL_NET_ADDR_NUMERIC, text)));
    EXPECT_STREQ(rope_get_string(text), "::1");
    // The constants name the valid text types; 2 is none of them and has to raise an assertion.
    // The error is destroyed in case the call returns one all the same.
    EXPECT_ASSERTION(errstack_t *e = tl_net_addr_to_text(c, 2, text); if (e) es_destroy(e),
                     "Invalid resolve type requested.");
    int32_t family = 0;
    // The text comes back in its normal form, so the leading zeros of "001" are gone.
    EXPECT_TRUE(tl_net_addr_numeric_text("10.0.0.001", text, &family));
    EXPECT_STREQ(rope_get_string(text), "10.0.0.1");
    EXPECT_EQ(family, TL_NET_FAMILY_IPV4);
    EXPECT_FALSE(tl_net_addr_numeric_text("no-such-host.invalid", text, &family));
    // A failed conversion leaves the earlier text untouched.
    EXPECT_STREQ(rope_get_string(text), "10.0.0.1");
    rope_destroy(text);
    tl_net_addr_destroy(a);
    tl_net_addr_destroy(b);
    tl_net_addr_destroy(c);
}

TEST_F(NetAddrTest, LocalNameIsNeverEmpty) {
    rope_t *name = rope_create(nullptr);
    errstack_t *error = tl_net_addr_local_name(name);
    // Without a resolvable host name the name is the system's own; either way set.
    if (error != nullptr)
        es_destroy(error);
    // Checked on both paths: an error from the call does not excuse an empty name.
    EXPECT_GT(rope_get_length(name), 0u);
    rope_destroy(name);
}

TEST_F(NetAddrTest, ChecksCatchBrokenRecords) {
    EXPECT_ASSERTION(tl_net_addr_check(nullptr), "NULL network address object!");
    // An all-zero record fails at the header magic. Setting only that one lets the check go on to
    // the footer, which shows that the two are tested separately and in this order.
    tl_net_addr_t broken = {};
    EXPECT_ASSERTION(tl_net_addr_check(&broken), "Invalid header magic");
    broken.magic1 = TL_NET_ADDR_MAGIC1;
    EXPECT_ASSERTION(tl_net_addr_check(&broken), "Invalid footer magic");
}

}  // namespace

}  // namespace tl_net_addr_test
