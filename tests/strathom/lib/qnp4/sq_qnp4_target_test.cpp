// The QNP4 target against a scripted source over a loopback transaction pair, on a
// real store opened through a local session: the options exchange, chunklets asked
// for once per menu, the command sequence of store menus, length and hash checks,
// cancels, by-hash retries, stitches, and the refusal of a pull naming a BLOB the store
// lacks.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "hash/signature.h"
#include "lib_tellumar_c/net/transact_test_support.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_source.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"
#include "qnp4/sq_qnp4_target.h"
#include "blob/sq_blob_budget.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_array.h"
#include "settings/sq_settings_field.h"
#include "support/session_support.h"

namespace sq_qnp4_target_test {

namespace {

using tl_test::ok;

// A failure of `code` whose text holds `text`; destroys it.
void expect_failure(errstack_t *error, int32_t code, const std::string &text) {
    ASSERT_NE(error, nullptr);
    const std::string all = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(es_get_code(error), code) << all;
    EXPECT_NE(all.find(text), std::string::npos) << all;
    es_destroy(error);
}

constexpr uint16_t STORE_FIRST = SQ_QNP4_MENU_STORE | SQ_QNP4_MENU_FIRST;

// A chunklet's bytes and its record (hash of the store's signature).
struct Chunk {
    std::vector<uint8_t> bytes;
    sq_parsed_chunklet record{};
};

class Qnp4TargetTest : public tl_test::LocalSessionStoreTest {
protected:
    void SetUp() override {
        LocalSessionStoreTest::SetUp();
        pair_.open();
        client_ = transact_create(pair_.client);
        server_ = transact_create(pair_.server);
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
    }
    void TearDown() override {
        if (running_.valid()) {
            EXPECT_TRUE(ok(running_.get()));
        }
        sg_destroy(signature_);
        transact_destroy(client_);
        transact_destroy(server_);
        pair_.close();
        LocalSessionStoreTest::TearDown();
    }

    Chunk chunk(size_t length, uint8_t seed) {
        Chunk c;
        c.bytes.resize(length);
        for (size_t i = 0; i < length; ++i)
            c.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
        uint8_t hash[SQ_QNP4_WIDTH_MAX];
        sg_reset(signature_);
        sg_add_bytes(signature_, c.bytes.data(), length);
        sg_retrieve_to(signature_, hash);
        const uint64_t width = sq_settings_get_hash_width(settings_);
        sq_parsed_chunklet_init_checked(&c.record, nullptr, static_cast<uint32_t>(length), 0,
                                        static_cast<uint32_t>(length), static_cast<uint32_t>(length),
                                        SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 0, 0, hash, width);
        return c;
    }

    // Runs the target's receive loop on the server end.
    void start_target(uint32_t menu_size = 1024) {
        running_ = std::async(std::launch::async, [this, menu_size]() -> errstack_t * {
            sq_store_options_t options{};
            sq_qnp4_target_options(0, 5, &options);
            sq_blob_tag_t tag;
            sq_blob_tag_init(&tag, nullptr, 0);
            errstack_t *error =
                sq_qnp4_target_receive(session_, server_, 6, menu_size, &options, 5, &tag, log_);
            sq_blob_tag_finalise(&tag);
            return error;
        });
    }
    errstack_t *target_result() { return running_.get(); }

    void send_menu(uint16_t flags, uint32_t position, uint64_t length, const std::vector<const Chunk *> &entries) {
        sq_qnp4_menu_request_t menu;
        sq_qnp4_menu_request_init(&menu, flags, position, length, nullptr);
        for (const Chunk *c : entries)
            menu.entries.push_back(c->record);
        ASSERT_TRUE(ok(sq_qnp4_menu_request_write(&menu, 5, client_, SQ_QNP4_CHANNEL_MENU, nullptr, nullptr)));
        sq_qnp4_menu_request_clear(&menu);
    }
    // Reads the chunklet request; the number of chunklets asked for.
    size_t read_request() {
        sq_qnp4_chunklet_request_t request;
        sq_qnp4_chunklet_request_init(&request);
        EXPECT_TRUE(ok(sq_qnp4_chunklet_request_read(client_, SQ_QNP4_CHANNEL_CHUNKLET, nullptr, &request)));
        const size_t count = request.entries.size();
        sq_qnp4_chunklet_request_clear(&request);
        return count;
    }
    // Without `flush` the reply stays in the channel's buffer until a later flush.
    void send_data(const Chunk &c, bool corrupt = false, bool flush = true) {
        sq_parsed_chunklet record = c.record;
        std::vector<uint8_t> bytes = c.bytes;
        if (corrupt)
            bytes[0] ^= 0xFF;
        record.data = bytes.data();
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_write(client_, SQ_QNP4_CHANNEL_CHUNKLET, 5, 0, nullptr, &record,
                                                    nullptr, nullptr)));
        if (flush) {
            ASSERT_TRUE(ok(transact_flush_channel(client_, SQ_QNP4_CHANNEL_CHUNKLET)));
        }
    }
    // Reads one menu reply: its carried error text ("" for none) and the reply.
    std::string read_reply(sq_qnp4_menu_reply_t *reply) {
        sq_qnp4_menu_reply_init(reply, false, 0, 0, nullptr, nullptr);
        EXPECT_TRUE(ok(sq_qnp4_menu_reply_read(client_, SQ_QNP4_CHANNEL_MENU, nullptr, reply)));
        return reply->error != nullptr ? es_text(reply->error, ES_STYLE_ONE_LINE) : "";
    }
    std::string read_reply() {
        sq_qnp4_menu_reply_t reply;
        std::string text = read_reply(&reply);
        sq_qnp4_menu_reply_clear(&reply);
        return text;
    }
    // Cancels as a source does after a failed menu; the target's 302 is checked.
    void cancel() { EXPECT_TRUE(ok(sq_qnp4_cancel_request(client_, SQ_QNP4_CHANNEL_MENU, nullptr, 10000000))); }

    tl_test::ConnectionPair pair_;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
    sg_instance *signature_ = nullptr;
    std::future<errstack_t *> running_;
};

TEST_F(Qnp4TargetTest, ChunkletListedTwiceIsAskedForOnceAndTheBlobIsCommitted) {
    const Chunk a = chunk(3000, 1);
    const Chunk b = chunk(2000, 2);
    start_target();
    send_menu(STORE_FIRST, 0, 8000, {&a, &b, &a});
    EXPECT_EQ(read_request(), 2u);
    send_data(a);
    send_data(b);
    sq_qnp4_menu_reply_t reply;
    EXPECT_EQ(read_reply(&reply), "");
    ASSERT_EQ(reply.outcomes.size(), 3u);
    EXPECT_EQ(reply.outcomes[2].word, SQ_QNP4_OUTCOME_MATCHED);
    EXPECT_NE(reply.outcomes[0].word, SQ_QNP4_OUTCOME_MATCHED);
    sq_qnp4_menu_reply_clear(&reply);
    send_menu(SQ_QNP4_MENU_STORE | SQ_QNP4_MENU_FINISH, 3, 8000, {});
    EXPECT_EQ(read_reply(&reply), "");
    EXPECT_TRUE(reply.finish);
    EXPECT_EQ(sq_blob_tag_get_length(&reply.tag), sq_session_handle_get_tag_length(session_));
    sq_qnp4_menu_reply_clear(&reply);
    EXPECT_TRUE(ok(target_result()));
    // A second BLOB of the same chunklets needs no data at all.
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 5000, {&b, &a});
    EXPECT_EQ(read_reply(&reply), "");
    EXPECT_TRUE(reply.finish);
    for (const sq_qnp4_outcome_t &outcome : reply.outcomes)
        EXPECT_EQ(outcome.word, SQ_QNP4_OUTCOME_MATCHED);
    sq_qnp4_menu_reply_clear(&reply);
    EXPECT_TRUE(ok(target_result()));
}

// A chunklet matched in the store but not found by hash when stored (here the BLOB
// budget allows the store no write to its cluster) is asked for again: the replies still on
// their way are drained, the entry becomes NEEDED and a new request names it.
TEST_F(Qnp4TargetTest, ByHashStoreFindingNothingAsksForTheDataAgain) {
    const Chunk a = chunk(3000, 11);
    const Chunk b = chunk(2000, 12);
    const Chunk c = chunk(1000, 13);
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 5000, {&a, &b});
    EXPECT_EQ(read_request(), 2u);
    send_data(a);
    send_data(b);
    EXPECT_EQ(read_reply(), "");
    EXPECT_TRUE(ok(target_result()));

    sq_settings_array *budget = sq_settings_array_create();
    sq_settings_array_set_integer(budget, SQ_SETTINGS_BLOB_BUDGET_OPERATIONS,
                                  1 << SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES);
    sq_settings_array_set_integer(budget, SQ_SETTINGS_BLOB_BUDGET_WRITE_COUNT, 0);
    ASSERT_TRUE(ok(sq_strathom_set_settings_remote(sq_session_handle_get_host_strathom(session_), budget, log_)));
    sq_settings_array_destroy(budget);
    sq_statistics_t *statistics = sq_strathom_get_statistics(sq_session_handle_get_host_strathom(session_));
    const int64_t resends = sq_statistics_get(statistics, SQ_STAT_REPLICATION_RESENDS);

    // a and b are matched, a is not found by hash when its turn comes and asked for
    // again; every request is answered with the data it names.
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 6000, {&a, &b, &c});
    size_t requests = 0;
    size_t asked = 0;
    while (transact_get_available(client_, SQ_QNP4_CHANNEL_MENU) == 0) {
        if (transact_get_available(client_, SQ_QNP4_CHANNEL_CHUNKLET) == 0) {
            bool ready = false;
            ASSERT_TRUE(ok(transact_wait_input(client_, -1, &ready)));
            continue;
        }
        sq_qnp4_chunklet_request_t request;
        sq_qnp4_chunklet_request_init(&request);
        ASSERT_TRUE(ok(sq_qnp4_chunklet_request_read(client_, SQ_QNP4_CHANNEL_CHUNKLET, nullptr, &request)));
        ++requests;
        for (const sq_parsed_chunklet &entry : request.entries) {
            ++asked;
            for (const Chunk *known : {&a, &b, &c})
                if (sq_chunklet_hash_equal(&entry.hash, &known->record.hash))
                    send_data(*known);
        }
        sq_qnp4_chunklet_request_clear(&request);
    }
    sq_qnp4_menu_reply_t reply;
    EXPECT_EQ(read_reply(&reply), "");
    EXPECT_TRUE(reply.finish);
    ASSERT_EQ(reply.outcomes.size(), 3u);
    EXPECT_NE(reply.outcomes[0].word, SQ_QNP4_OUTCOME_MATCHED);  // asked for again
    EXPECT_NE(reply.outcomes[2].word, SQ_QNP4_OUTCOME_MATCHED);
    sq_qnp4_menu_reply_clear(&reply);
    EXPECT_TRUE(ok(target_result()));
    // The first request named c alone; each later one is a resend.
    EXPECT_GE(requests, 2u);
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_REPLICATION_RESENDS) - resends,
              static_cast<int64_t>(asked - 1));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Replicating by hash failed. Requesting data. Retrying."));
}

// A stitch copies a range of a stored BLOB into the BLOB received, where its menus
// have reached: a whole BLOB stitched alone is that BLOB again. A stitch behind a menu
// still waiting for its data is refused.
TEST_F(Qnp4TargetTest, StitchesCopyStoredRangesAndWaitForAnsweredMenus) {
    const Chunk a = chunk(3000, 21);
    const Chunk b = chunk(2000, 22);
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 5000, {&a, &b});
    EXPECT_EQ(read_request(), 2u);
    send_data(a);
    send_data(b);
    sq_qnp4_menu_reply_t reply;
    EXPECT_EQ(read_reply(&reply), "");
    sq_blob_tag_t source;
    sq_blob_tag_init(&source, sq_blob_tag_get_data(&reply.tag), sq_blob_tag_get_length(&reply.tag));
    sq_qnp4_menu_reply_clear(&reply);
    EXPECT_TRUE(ok(target_result()));

    const auto stitch = [&](uint64_t offset, uint64_t length) -> errstack_t * {
        EXPECT_TRUE(ok(sq_qnp4_stitch_request_write(false, &source, offset, length, client_, SQ_QNP4_CHANNEL_MENU)));
        EXPECT_TRUE(ok(transact_flush_channel(client_, SQ_QNP4_CHANNEL_MENU)));
        sq_qnp4_stitch_reply_t *answer = nullptr;
        EXPECT_TRUE(ok(sq_qnp4_stitch_reply_read(&answer, client_, SQ_QNP4_CHANNEL_MENU)));
        if (answer == nullptr) return es_create(-1, "no stitch reply");
        errstack_t *carried = answer->error != nullptr ? es_copy(answer->error) : nullptr;
        EXPECT_EQ(answer->bytes, carried == nullptr ? length : 0);
        sq_qnp4_stitch_reply_destroy(answer);
        return carried;
    };
    start_target();
    EXPECT_TRUE(ok(stitch(0, 5000)));
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 5000, {});
    EXPECT_EQ(read_reply(&reply), "");
    EXPECT_TRUE(reply.finish);
    EXPECT_TRUE(sq_blob_tag_equal(&reply.tag, &source));
    sq_qnp4_menu_reply_clear(&reply);
    EXPECT_TRUE(ok(target_result()));

    const Chunk c = chunk(1000, 23);
    start_target();
    send_menu(STORE_FIRST, 0, 1000, {&c});
    expect_failure(stitch(0, 3000), SQ_ERROR_PROTOCOL, "Stitch behind pending menus.");
    cancel();
    expect_failure(target_result(), SQ_ERROR_PROTOCOL, "Stitch behind pending menus.");
    sq_blob_tag_finalise(&source);
}

struct SequenceCase {
    const char *name;
    uint16_t second_flags;
    bool tag_first;      // the first menu carries the tag flag
    const char *text;
};

class Qnp4TargetSequenceTest : public Qnp4TargetTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Qnp4TargetSequenceTest, RefusedMenuIsAnsweredAtOnceAndTheCancelWith302) {
    const SequenceCase &c = GetParam();
    const Chunk a = chunk(4000, 3);
    start_target();
    send_menu(static_cast<uint16_t>(STORE_FIRST | (c.tag_first ? SQ_QNP4_MENU_TAG : 0)), 0, 4000, {&a});
    EXPECT_EQ(read_request(), 1u);
    send_data(a);
    EXPECT_EQ(read_reply(), "");
    send_menu(c.second_flags, 1, 4000, {&a});
    EXPECT_NE(read_reply().find(c.text), std::string::npos);
    cancel();
    expect_failure(target_result(), -1, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Qnp4TargetSequenceTest,
    ::testing::Values(SequenceCase{"SecondFirst", STORE_FIRST, false,
                                   "Invalid QNP4 server command sequence. Server stream is already open."},
                      SequenceCase{"DataAfterTag", SQ_QNP4_MENU_STORE | SQ_QNP4_MENU_FINISH, true,
                                   "Invalid QNP4 server command sequence. Server stream is tagged."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Qnp4TargetTest, TagMenuOfAnotherLengthFailsWithUnexpectedBlobLength) {
    const Chunk a = chunk(4000, 4);
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_TAG, 0, 4001, {&a});
    EXPECT_EQ(read_request(), 1u);
    send_data(a);
    EXPECT_NE(read_reply().find("Unexpected BLOB length. Unexpected BLOB length."), std::string::npos);
    cancel();
    expect_failure(target_result(), SQ_ERROR_PROTOCOL, "Unexpected BLOB length.");
}

TEST_F(Qnp4TargetTest, DataNotGivingItsHashIsANetworkError) {
    const Chunk a = chunk(4000, 5);
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, 4000, {&a});
    EXPECT_EQ(read_request(), 1u);
    send_data(a, true);
    EXPECT_NE(read_reply().find("Chunklet hash or CRC does not match contents."), std::string::npos);
    expect_failure(target_result(), SQ_ERROR_NETWORK, "Chunklet hash or CRC does not match contents.");
}

// Chunklets arrive in runs whose hashes are checked together: wherever the planted one
// lies in a long menu, those before it are stored and answered, and it is refused.
// Flushed one by one, a run is what has reached the target; sent in one flush, the
// target finds many waiting and checks them in large runs (a planted one in the middle
// of a run or at its edges).
struct PlantedCase {
    size_t count;
    bool one_flush;
    size_t planted;
};

class Qnp4TargetPlantedTest : public Qnp4TargetTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(Qnp4TargetPlantedTest, DataNotGivingItsHashIsRefusedAfterThoseBeforeIt) {
    const PlantedCase c = GetParam();
    std::vector<Chunk> chunks;
    std::vector<const Chunk *> entries;
    for (size_t i = 0; i < c.count; ++i)
        chunks.push_back(c.one_flush ? chunk(300 + 37 * (i % 23), static_cast<uint8_t>(i))
                                     : chunk(1500 + 10 * i, static_cast<uint8_t>(40 + i)));
    uint64_t length = 0;
    for (const Chunk &each : chunks) {
        entries.push_back(&each);
        length += each.bytes.size();
    }
    start_target();
    send_menu(STORE_FIRST | SQ_QNP4_MENU_FINISH, 0, length, entries);
    EXPECT_EQ(read_request(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
        send_data(chunks[i], i == c.planted, !c.one_flush);
    if (c.one_flush) {
        ASSERT_TRUE(ok(transact_flush_channel(client_, SQ_QNP4_CHANNEL_CHUNKLET)));
    }
    sq_qnp4_menu_reply_t reply;
    EXPECT_NE(read_reply(&reply).find("Chunklet hash or CRC does not match contents."), std::string::npos);
    EXPECT_FALSE(reply.finish);
    EXPECT_EQ(reply.outcomes.size(), c.planted);
    sq_qnp4_menu_reply_clear(&reply);
    expect_failure(target_result(), SQ_ERROR_NETWORK, "Chunklet hash or CRC does not match contents.");
}

std::vector<PlantedCase> planted_cases() {
    std::vector<PlantedCase> cases;
    for (size_t planted : {0u, 1u, 15u, 16u, 17u, 39u})
        cases.push_back({40, false, planted});
    for (size_t planted : {0u, 30u, 63u, 64u, 65u, 100u, 127u, 149u})
        cases.push_back({150, true, planted});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Positions, Qnp4TargetPlantedTest, ::testing::ValuesIn(planted_cases()));

struct RefusalCase {
    const char *name;
    uint32_t menu_size;
    uint32_t width;       // 0: the store's
    uint32_t count;
    const char *text;
};

class Qnp4TargetRefusalTest : public Qnp4TargetTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Qnp4TargetRefusalTest, MenusBeyondTheStoreAreRefusedBeforeMatching) {
    const RefusalCase &c = GetParam();
    Chunk a = chunk(4000, 6);
    if (c.width != 0) {
        uint8_t hash[SQ_QNP4_WIDTH_MAX] = {1, 2, 3};
        sq_parsed_chunklet_init_checked(&a.record, nullptr, 4000, 0, 4000, 4000, SQ_PARSED_CHUNKLET_SKIPPED_FILTER,
                                        0, 0, hash, c.width);
    }
    start_target(c.menu_size);
    send_menu(STORE_FIRST, 0, 4000, std::vector<const Chunk *>(c.count, &a));
    EXPECT_NE(read_reply().find(c.text), std::string::npos);
    cancel();
    expect_failure(target_result(), SQ_ERROR_PROTOCOL, c.text);
}

INSTANTIATE_TEST_SUITE_P(Refusals, Qnp4TargetRefusalTest,
                         ::testing::Values(RefusalCase{"HashWidth", 1024, 20, 1, "Incorrect hash length."},
                                           RefusalCase{"Count", 2, 0, 3, "exceeds the menu size 2."}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Qnp4TargetTest, FinishMenuOutsideAStoreWithoutTagIsRefusedWithoutHarm) {
    const Chunk a = chunk(4000, 7);
    start_target();
    send_menu(SQ_QNP4_MENU_FINISH, 0, 4000, {&a});
    sq_qnp4_menu_reply_t reply;
    EXPECT_NE(read_reply(&reply).find("A finish menu must name the BLOB's tag."), std::string::npos);
    EXPECT_FALSE(reply.finish);
    EXPECT_EQ(es_get_code(reply.error), SQ_ERROR_PROTOCOL);
    sq_qnp4_menu_reply_clear(&reply);
    cancel();  // the target still serves the exchange
    EXPECT_TRUE(ok(target_result()));
}

TEST_F(Qnp4TargetTest, CancelIsAnsweredWithAnEmpty302) {
    start_target();
    cancel();
    EXPECT_TRUE(ok(target_result()));
}

// A source that ends its side: with nothing waiting the target stops without error;
// with chunklet data it never asked for still waiting it stops with 10031 instead of
// waiting for ever for input that cannot come.
TEST_F(Qnp4TargetTest, SourceEndingItsSideEndsTheTarget) {
    start_target();
    ASSERT_TRUE(ok(transact_end(client_)));
    EXPECT_TRUE(ok(target_result()));
}

TEST_F(Qnp4TargetTest, DataNobodyAskedForBeforeTheSourceEndsIsRefused) {
    const Chunk c = chunk(100, 9);
    send_data(c);
    ASSERT_TRUE(ok(transact_end(client_)));
    start_target();
    expect_failure(target_result(), SQ_ERROR_PROTOCOL, "Unexpected QNP4 data after the end of the source's input.");
}

// The source ends its side after the data of the first of two chunklets it was asked
// for: the target stops (the BLOB is never committed) instead of asserting on the
// ended input while it looks for the second.
TEST_F(Qnp4TargetTest, SourceEndingBetweenTheChunkletsOfAMenuEndsTheTarget) {
    const Chunk a = chunk(3000, 21);
    const Chunk b = chunk(2000, 22);
    send_menu(STORE_FIRST, 0, 5000, {&a, &b});
    send_data(a);
    ASSERT_TRUE(ok(transact_end(client_)));
    start_target();
    if (errstack_t *error = target_result())
        es_destroy(error);
    EXPECT_EQ(read_request(), 2u);
}

struct HelloCase {
    const char *name;
    bool answer;       // the client sends a 402
    uint16_t version;
    const char *text;
};

class Qnp4TargetHelloTest : public Qnp4TargetTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(Qnp4TargetHelloTest, VersionTextFollowsTheClientsAnswer) {
    const HelloCase &c = GetParam();
    if (c.answer) {
        ASSERT_TRUE(ok(sq_qnp4_client_answer_write(client_, SQ_QNP4_CHANNEL_HELLO, 7, c.version)));
    }
    tr_write_string_end(client_, 0, "QNP4Server");
    tr_wait_channel_end(server_, 0);
    tr_skip(server_, 0, transact_get_available(server_, 0));
    uint32_t flags = 0;
    uint32_t version = 0;
    ASSERT_TRUE(ok(sq_qnp4_target_hello(server_, log_, 6, 1024, &flags, &version)));
    tr_wait_channel_end(client_, 0);
    char text[64] = {};
    transact_read_available(client_, 0, text, sizeof text - 1);
    EXPECT_STREQ(text, c.text);
    uint32_t pending = 0;
    uint32_t size = 0;
    uint32_t header = 0;
    ASSERT_TRUE(ok(sq_qnp4_server_hello_read(client_, SQ_QNP4_CHANNEL_HELLO, &pending, &size, &header)));
    EXPECT_EQ(pending, 6u);
    EXPECT_EQ(size, 1024u);
    sq_store_options_t options{};
    sq_qnp4_target_options(flags, version, &options);
    EXPECT_TRUE(options.skip_compaction == c.answer);
    EXPECT_EQ(options.skip_compression, c.answer && version >= 5);
}

INSTANTIATE_TEST_SUITE_P(Hellos, Qnp4TargetHelloTest,
                         ::testing::Values(HelloCase{"NoAnswer", false, 0, "QNP4Server_V2"},
                                           HelloCase{"Layout4", true, 4, "QNP4Server_V4"},
                                           HelloCase{"Layout9", true, 9, "QNP4Server_V5"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Qnp4TargetTest, PullOfAMissingBlobIsRefusedWith701Code5) {
    const std::vector<uint8_t> bytes(sq_session_handle_get_tag_length(session_), 0x5A);
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, bytes.data(), bytes.size());
    sq_qnp4_pull_request_fields_t fields{5, 6, 1024, 0, false};
    ASSERT_TRUE(ok(sq_qnp4_pull_request_write(client_, SQ_QNP4_CHANNEL_HELLO, &fields, &tag)));
    sq_blob_tag_finalise(&tag);
    running_ = std::async(std::launch::async, [this]() -> errstack_t * {
        return sq_trans_qnp4_source_server(session_, server_, log_) == 2 ? nullptr
                                                                          : es_create(-1, "not ended");
    });
    uint16_t version = 0;
    bool flag = false;
    bool agreed = false;
    expect_failure(sq_qnp4_pull_reply_read(client_, SQ_QNP4_CHANNEL_HELLO, &version, &flag, &agreed),
                          SQ_ERROR_BLOB_NOT_FOUND, "");
    EXPECT_FALSE(agreed);
}

}  // namespace

}  // namespace sq_qnp4_target_test
