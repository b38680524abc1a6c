/*
 * Checks how a network link compression method is agreed: first the choice from a list of names,
 * then the exchange between client and server halves over a connected pair. The server half runs
 * in the background through serve(), and served() waits for it and returns its result. Refusals on
 * the server's side are provoked by a client written out by hand, since the real one would not
 * pick such names.
 */
#include "engine/sq_trans_compress.h"

#include <gtest/gtest.h>

#include <string>

#include "compress/compress.h"
#include "engine/sq_server_transaction.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_compress_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

TEST(ChooseCompression, PreferenceOrder) {
    // This test has no fixture, so it sets up the error stack itself, unless an earlier test in
    // the same process already did.
    if (!es_is_initialised()) es_initialise();
    struct case_t {
        const char *list;
        uint32_t chosen;
    };
    // Position in the list does not count: LZJB wins from last place. Names are case-sensitive, so
    // "gzip" is unknown, while a space after the comma is accepted. LZ and Playback LZ are never
    // chosen.
    const case_t cases[] = {
        {"GZip, None", COMPRESS_GZIP}, {"Null", COMPRESS_NULL},          {"LZ,Playback LZ", COMPRESS_UNKNOWN},
        {"gzip", COMPRESS_UNKNOWN},    {"None,RLC,BZip2,FastGZip,GZip,LZJB", COMPRESS_LZ_JB},
    };
    for (const case_t &c : cases) {
        rope_t *list = rope_create(c.list);
        EXPECT_EQ(sq_trans_choose_compression(list), c.chosen) << c.list;
        rope_destroy(list);
    }
}

class SelectCompressionTest : public tl_test::TransPairTest {
protected:
    // Runs both halves against the server's Compression value.
    errstack_t *select(const std::string &offer, uint32_t *chosen, int32_t *result) {
        uint32_t server_method = 0;
        // The job writes to a local variable by reference, so served() must be called before this
        // function returns, and before server_method is compared.
        serve([this, offer, &server_method] {
            return sq_trans_select_compression_server(server_, log_, offer.c_str(), &server_method);
        });
        rope_t *list = rope_create("");
        errstack_t *error = sq_trans_select_compression_client(client_, list, chosen);
        *result = served();
        // On success both halves must hold the same method, and the client's rope must hold the
        // server's offer, with "*" expanded to the full list.
        if (error == nullptr) {
            EXPECT_EQ(server_method, *chosen);
            EXPECT_STREQ(rope_get_string(list), offer == "*" ? SQ_TRANS_COMPRESSION_ALL : offer.c_str());
        }
        rope_destroy(list);
        return error;
    }
    // The server half against a client that answers `name` by hand.
    int32_t answer(const char *offer, const char *name) {
        uint32_t method = 0;
        serve([this, offer, &method] { return sq_trans_select_compression_server(server_, log_, offer, &method); });
        tr_write_string_end(client_, 0, "SelectCompression");
        // The client waits until the server has ended channel 2 but does not read it, as its
        // answer on channel 1 is fixed by the test.
        tr_wait_channel_end(client_, 2);
        tr_write_string_end(client_, 1, name);
        tr_end(client_);
        return served();
    }
};

TEST_F(SelectCompressionTest, AgreedMethods) {
    for (const char *offer : {"GZip", "*", "None"}) {
        SCOPED_TRACE(offer);
        uint32_t chosen = 0;
        int32_t result = -1;
        ASSERT_TRUE(ok(select(offer, &chosen, &result)));
        EXPECT_EQ(result, SQ_SERVER_RESULT_OK);
        // Each single name can only select itself, while "*" leads to LZJB, the preferred one. All
        // three rounds use the same connection.
        EXPECT_EQ(chosen, compress_id_from_name(std::string(offer) == "*" ? "LZJB" : offer));
    }
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "The client selected the \"GZip\" network link compression method."));
}

// The server passes its configured text on unchecked, so the client is the one to find that no
// name is usable, and the server half ends with an abort.
TEST_F(SelectCompressionTest, ClientKnowingNoneOfTheOfferSaysBye) {
    uint32_t chosen = 0;
    int32_t result = -1;
    expect_error(select("Toofast", &chosen, &result), SQ_ERROR_PROTOCOL_VERSION,
                 {"The server provided the following list of compression methods. \"Toofast\". Unfortunately this "
                  "client software does not know any of these methods."});
    EXPECT_EQ(result, SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, "The client rejected all available compression methods."));
}

TEST_F(SelectCompressionTest, ServerRefusesWhatItDidNotOffer) {
    struct case_t {
        const char *offer;
        const char *name;
        const char *log;
    };
    // "*" does not cover every known method: LZ, Playback LZ and Null are recognised yet refused.
    // In the same way "gzip" counts as known but not offered, because the offer is compared with
    // its exact case, while Snappy is not known at all.
    const case_t cases[] = {
        {"*", "LZ", "The client selected a compression method not offered to it."},
        {"*", "Playback LZ", "The client selected a compression method not offered to it."},
        {"*", "Null", "The client selected a compression method not offered to it."},
        {"GZip", "gzip", "The client selected a compression method not offered to it."},
        {"GZip", "Snappy", "The client selected an unknown compression method."},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same log line, so without clearing, a line from an earlier case
        // could satisfy the check.
        captured_.clear();
        EXPECT_EQ(answer(c.offer, c.name), SQ_SERVER_RESULT_ABORT);
        EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, c.log));
        // The aborted exchange leaves the pair in mid-conversation, so the next case needs a new
        // connection.
        reconnect();
    }
}

}  // namespace

}  // namespace sq_trans_compress_test
