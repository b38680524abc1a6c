/*
 * Exercises the opening steps of a connection: the hello, which agrees on protocol, channels and
 * features, and the selection of a virtual server by ID or domain. Successful calls use both real
 * halves, while refused hellos are written by hand because the real client sends a valid one. A
 * refused half returns an abort and leaves its transaction open, so a test has to finish it or
 * reconnect before it goes on. The selection tests share one configuration in which the virtual
 * servers differ in their names, limits and permitted addresses.
 */
#include "engine/sq_trans_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_hello_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class HelloTest : public tl_test::TransPairTest {};

TEST_F(HelloTest, AgreesOnChannelsFeaturesAndAddresses) {
    // The two IDs differ so that a mix-up would show: each side labels its connection with the
    // other's ID, hence "9" at the client and "5" at the server.
    cs_set_id(pair_.client, 5);
    cs_set_id(pair_.server, 9);
    serve([this] { return sq_trans_hello_server(server_, log_); });
    rope_t *banner = rope_create("");
    rope_t *address = rope_create("");
    sq_server_features_t *features = nullptr;
    ASSERT_TRUE(ok(sq_trans_hello_client(client_, log_, banner, &features, address)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_NE(std::string(rope_get_string(banner)).find("V10.2.0"), std::string::npos);
    EXPECT_STREQ(rope_get_string(address), "127.0.0.1");
    ASSERT_NE(features, nullptr);
    EXPECT_TRUE(sq_server_features_is_from_list(features));
    EXPECT_TRUE(sq_server_features_has(features, SQ_SERVER_FEATURES_QNP4));
    EXPECT_FALSE(sq_server_features_has(features, SQ_SERVER_FEATURES_SML));
    // Both sides must end up with the same channel count, or one could write to a channel that the
    // other does not have.
    EXPECT_EQ(transact_get_channel_count(client_), 32u);
    EXPECT_EQ(transact_get_channel_count(server_), 32u);
    EXPECT_STREQ(transact_get_label(client_), "9");
    EXPECT_STREQ(transact_get_label(server_), "5");
    EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
    EXPECT_EQ(captured_.count(LOG_LEVEL_DEBUG, "Client software is \""), 1u);
    // The client half allocates the feature set and hands it over, so it is destroyed here
    // together with the ropes.
    sq_server_features_destroy(features);
    rope_destroy(banner);
    rope_destroy(address);
}

TEST_F(HelloTest, UnknownProtocolIsRefused) {
    // The first name is right except for its case and the second except for its version, so the
    // comparison has to be exact in both respects.
    for (const char *protocol : {"qnsp-v27", "QNSP-V26"}) {
        SCOPED_TRACE(protocol);
        serve([this] { return sq_trans_hello_server(server_, log_); });
        tr_write_string(client_, 0, "Hello");
        tr_write_string(client_, 1, protocol);
        tr_write_string(client_, 2, "Peer V3.5.0");
        tr_end(client_);
        tr_wait_end(client_);
        expect_error(sq_trans_error_read(client_, 1, 2), SQ_ERROR_PROTOCOL_VERSION,
                     {"The client requested unknown protocol \"" + std::string(protocol) +
                      "\". The server only knows the \"QNSP-V27\" protocol."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_EQ(transact_get_available(client_, 8), 0u);  // no address on failure
        // The server half stops without finishing its transaction. Finishing it on both sides
        // keeps their numbers in step, and the next protocol can then be tried on the same
        // connection.
        tr_finish(client_);
        tr_finish(server_);
    }
}

// The protocol name is valid here, so the hello gets past that check and fails on the banner, from
// which the server must be able to read a version.
TEST_F(HelloTest, BannerWithoutVersion) {
    serve([this] { return sq_trans_hello_server(server_, log_); });
    tr_write_string(client_, 0, "Hello");
    tr_write_string(client_, 1, SQ_TRANS_PROTOCOL);
    tr_write_string(client_, 2, "Peer");
    tr_end(client_);
    tr_wait_end(client_);
    expect_error(sq_trans_error_read(client_, 1, 2), SQ_ERROR_PROTOCOL_VERSION,
                 {"The client version could not be determined from the version string \"Peer\", error \"Version not "
                  "found.\"."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

// Holds the configuration for the selection tests and runs one selection at a time. It reduces the
// outcome to an ID, so a table can compare successes and refusals in the same way.
class SelectServerTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        // "one" and "two" share an alias on purpose, which makes that domain ambiguous. Each of
        // the later entries has a single setting that refuses the test's client, which connects
        // from and to 127.0.0.1.
        load_config(tl_test::config_text(
            tl_test::virtual_server("default") +
            tl_test::virtual_server("one", "Domain one.example\nDomainAlias shared.example\n") +
            tl_test::virtual_server("two", "Domain two.example\nDomainAlias shared.example\n") +
            tl_test::virtual_server("off", "Enabled No\n") +
            tl_test::virtual_server("picky", "ClientIP 10.0.0.1\n") +
            tl_test::virtual_server("tiny", "MaxClients 0\n") +
            tl_test::virtual_server("v6", "ServerIP ::1\n")));
    }
    // One SelectServer; the chosen virtual server's ID, or "" on failure (then
    // `*error` holds the client's error).
    std::string select(const char *domain, const char *id, errstack_t **error) {
        sq_virtual_server *chosen = nullptr;
        serve([this, &chosen] { return sq_trans_select_server_server(server_, log_, config_, &chosen); });
        *error = sq_trans_select_server_client(client_, domain, id);
        const int32_t result = served();
        // Both halves have to agree on the outcome: an error at the client goes with an abort at
        // the server, and success with success.
        EXPECT_EQ(result, *error == nullptr ? SQ_SERVER_RESULT_OK : SQ_SERVER_RESULT_ABORT);
        if (chosen == nullptr) {
            tr_finish(server_);  // the failed half left its transaction open
            return "";
        }
        // The ID is copied before the selection is released, so the string does not depend on the
        // virtual server afterwards. Releasing it matters because clients are counted against a
        // limit, and repeated selections would otherwise add up.
        std::string id_text = rope_get_string(chosen->id);
        sq_config_disconnect(config_, chosen);
        return id_text;
    }
};

TEST_F(SelectServerTest, ChoosesByIdDomainOrDefault) {
    struct case_t {
        const char *domain;
        const char *id;
        const char *chosen;
    };
    // An explicit ID decides even when the domain is ambiguous. Without an ID a domain is matched
    // regardless of case, and one that fits both "one" and "two", or fits nothing, falls back to
    // "default". "::1" is accepted as a domain although it is an address.
    const case_t cases[] = {
        {"shared.example", "one", "one"},       {"ONE.example", "", "one"}, {"two.example", "", "two"},
        {"shared.example", "", "default"},      {"", "", "default"},        {"::1", "", "default"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.domain) + "/" + c.id);
        errstack_t *error = nullptr;
        EXPECT_EQ(select(c.domain, c.id, &error), c.chosen);
        EXPECT_TRUE(ok(error));
    }
    // "one" is chosen in the first row by its ID and in the second by its domain, which makes two.
    EXPECT_EQ(captured_.count(LOG_LEVEL_DEBUG, "VServer \"one\" activated (Server one)."), 2u);
}

TEST_F(SelectServerTest, Refusals) {
    struct case_t {
        const char *domain;
        const char *id;
        int32_t code;
        std::string text;
    };
    // The syntax rules differ: "a b_c" is a well-formed ID that merely is not found, while a blank
    // or an underscore is a syntax error in a domain. A limit of 0 refuses the very first client,
    // so "tiny" needs no other connections to be full.
    const case_t cases[] = {
        {"", "a b_c", SQ_ERROR_BAD_NETWORK_ARGUMENT, "Server does not have a virtual server with an ID of \"a b_c\"."},
        {"", "a/b", SQ_ERROR_BAD_NETWORK_ARGUMENT, "Server rejected ID argument because it contains a syntax error."},
        {"a_b", "", SQ_ERROR_BAD_NETWORK_ARGUMENT,
         "Server rejected domain argument because it contains a syntax error."},
        {"a b", "", SQ_ERROR_BAD_NETWORK_ARGUMENT,
         "Server rejected domain argument because it contains a syntax error."},
        {"", "off", SQ_ERROR_VIRTUAL_SERVER_DISABLED, "The virtual server is currently disabled."},
        {"", "picky", SQ_ERROR_CONNECTION_REJECTED,
         "Connection rejected because the client's IP address of 127.0.0.1 is not a permissible client IP address."},
        {"", "v6", SQ_ERROR_CONNECTION_REJECTED,
         "Connection rejected because the client's target IP address of 127.0.0.1 is not a permissible server IP "
         "address."},
        {"", "tiny", SQ_ERROR_BUSY, "VServer \"tiny\" limit reached (limit 0)."},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        reconnect();  // each refusal ends the server's connection
        errstack_t *error = nullptr;
        EXPECT_EQ(select(c.domain, c.id, &error), "");
        expect_error(error, c.code, {c.text});
    }
}

TEST_F(SelectServerTest, NoDefaultServer) {
    // The fixture's configuration has a "default" entry, which would catch this request. It is
    // replaced by one without that entry, and the pointer is cleared so that it does not dangle in
    // between.
    sq_config_destroy(config_);
    config_ = nullptr;
    load_config(tl_test::config_text(tl_test::virtual_server("only")));
    errstack_t *error = nullptr;
    EXPECT_EQ(select("nowhere.example", "", &error), "");
    expect_error(error, SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"No virtual server ID was explicitly provided and no virtual server called \"default\" was found."});
}

}  // namespace

}  // namespace sq_trans_hello_test
