// The QNP4 client store stream against a scripted target on a loopback transaction
// pair: the options exchange and version replies, menus and their replies, chunklet
// requests and data, tags, finishing, cancelling, failures and deduplication on the
// wire. Tags of all data are checked against OpenSSL's MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "chunking/chunklet_parser.h"
#include "engine/sq_client.h"
#include "net/clientsv.h"
#include "qnp4/sq_qnp4_client.h"
#include "qnp4/sq_qnp4_compressor.h"
#include "qnp4_test_support.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "support/qnp4_target.h"
#include "threads/tl_thread.h"

namespace sq_qnp4_client_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using tl_test::Qnp4Target;
using tl_test::Qnp4TargetScript;

std::vector<uint8_t> random_data(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t x = seed | 1;
    for (uint8_t &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return data;
}

// Text-like bytes that compress well but still cut into distinct chunklets.
std::vector<uint8_t> text_data(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>("the quick brown fox "[i % 20] + (i / 4096 % 7));
    return data;
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

class Qnp4ClientTest : public tl_test::Qnp4PairTest {
protected:
    void SetUp() override {
        tl_thread_initialise();  // the BLOB parser's background thread
        tl_test::Qnp4PairTest::SetUp();
    }
    void TearDown() override {
        drop_stream();
        tl_test::Qnp4PairTest::TearDown();
        tl_thread_finalise();
    }

    // Frees the stream and the client connection (the fixture keeps the transaction).
    void drop_stream() {
        if (stream_ != nullptr) {
            if (sq_qnp4_client_is_active(stream_))
                stream_->state = SQ_QNP4_CLIENT_FAILED;
            sq_qnp4_client_destroy(stream_);
            stream_ = nullptr;
        }
        if (client_connection_ != nullptr) {
            client_connection_->transaction = nullptr;
            client_connection_->connected = 0;
            sq_client_destroy(client_connection_);
            client_connection_ = nullptr;
        }
    }
    // The same on a fresh connection pair.
    void restart() {
        drop_stream();
        reconnect();
    }

    // A client connection over the pair's client transaction whose store has the
    // default settings changed by `blob_tag` (BLOBTag).
    sq_client_t *connection(int64_t blob_tag = 1) {
        sq_settings *settings = sq_settings_create();
        sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, blob_tag);
        client_connection_ = sq_client_create_connected(nullptr, client_, nullptr, nullptr, nullptr, 0, settings);
        return client_connection_;
    }

    // Starts `target` on the server end and opens the stream.
    errstack_t *open(Qnp4Target *target, int64_t blob_tag = 1, uint32_t shift = 0, bool skip_compression = false) {
        serve([this, target] {
            target->serve(server_);
            return 0;
        });
        return sq_qnp4_client_open(connection(blob_tag), 1, skip_compression, false, false, shift, nullptr,
                                   SQ_QNP4_CLIENT_BUFFER_CAPACITY, &stream_);
    }
    // The same on the connection of the last stream (which is freed), as a session's
    // next store.
    errstack_t *open_again(Qnp4Target *target) {
        if (stream_ != nullptr) {
            sq_qnp4_client_destroy(stream_);
            stream_ = nullptr;
        }
        serve([this, target] {
            target->serve(server_);
            return 0;
        });
        return sq_qnp4_client_open(client_connection_, 1, false, false, false, 0, nullptr,
                                   SQ_QNP4_CLIENT_BUFFER_CAPACITY, &stream_);
    }

    // Writes `data` in writes of `step` bytes, the last one as `last`.
    errstack_t *write(const std::vector<uint8_t> &data, size_t step, uint32_t last = SQ_QNP4_WRITE_FINISH) {
        for (size_t at = 0; at < data.size(); at += step) {
            const size_t n = std::min(step, data.size() - at);
            const uint32_t type = at + n == data.size() ? last : SQ_QNP4_WRITE_DATA;
            if (errstack_t *error = sq_qnp4_client_write(stream_, data.data() + at, n, type))
                return error;
        }
        return nullptr;
    }

    std::vector<uint8_t> tag() {
        std::vector<uint8_t> out(stream_->tag_width);
        sq_qnp4_client_get_tag(stream_, out.data());
        return out;
    }

    // Waits for the target and ends the transaction on both sides.
    void end_transaction() {
        if (!client_->eot)
            tr_end(client_);
        served();
        finish_both();
    }

    sq_qnp4_client_t *stream_ = nullptr;
    sq_client_t *client_connection_ = nullptr;
};

TEST_F(Qnp4ClientTest, StoresABlobWhoseTagIsTheDigestOfItsBytes) {
    Qnp4Target target;
    const std::vector<uint8_t> data = random_data(1 << 20, 7);
    ASSERT_TRUE(ok(open(&target, 0)));
    EXPECT_TRUE(sq_qnp4_client_is_active(stream_));
    ASSERT_TRUE(ok(write(data, 100000)));
    EXPECT_TRUE(sq_qnp4_client_has_ended(stream_));
    EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FINISHED);
    end_transaction();
    const auto &record = target.record;
    ASSERT_TRUE(ok(record.error));
    EXPECT_EQ(record.name, "QNP4Server");
    EXPECT_EQ(record.client_version, 5);
    EXPECT_EQ(record.client_flags, 0u);
    EXPECT_EQ(tag(), md5(data));
    EXPECT_EQ(sq_qnp4_client_get_length(stream_), data.size());
    // Positions follow the chunklets sent; only the first menu is flagged first and
    // only the last one finish.
    uint64_t position = 0;
    for (size_t i = 0; i < record.menu_flags.size(); ++i) {
        EXPECT_EQ(record.menu_positions[i], position);
        position += record.menu_counts[i];
        EXPECT_EQ((record.menu_flags[i] & SQ_QNP4_MENU_FIRST) != 0, i == 0);
        EXPECT_EQ((record.menu_flags[i] & SQ_QNP4_MENU_FINISH) != 0, i + 1 == record.menu_flags.size());
        EXPECT_NE(record.menu_flags[i] & SQ_QNP4_MENU_STORE, 0);
    }
    EXPECT_EQ(record.menu_lengths.back(), data.size());
    EXPECT_EQ(record.menu_tags.back(), md5(data));
    EXPECT_EQ(record.chunklets_received, position);
    EXPECT_EQ(record.plain_bytes, data.size());
    EXPECT_EQ(record.bad_hashes, 0u);
    // Random data does not shrink: every chunklet travels flagged incompressible.
    EXPECT_EQ(record.compressed, 0u);
    EXPECT_EQ(record.incompressible, record.chunklets_received);
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    ASSERT_TRUE(ok(sq_qnp4_client_get_statistics(stream_, &statistics)));
    EXPECT_EQ(statistics.input_bytes, data.size());
}

// The target's hello bounds the menus a store leaves unanswered. With room for more,
// the next menus leave while the target still stores the first one's chunklets (this
// target waits for the second before it answers the first); with room for one, or
// without a hello, none does. The BLOB arrives whole either way.
TEST_F(Qnp4ClientTest, MenusLeaveAheadOfTheirRepliesAsFarAsTheHelloAllows) {
    struct Case {
        bool hello;
        uint32_t pending;
        uint32_t expect_pending;
        bool expect_ahead;
    };
    const std::array<Case, 4> cases{{
        {true, 6, 6, true},
        {true, 64, 6, true},   // never more than a pulling client asks for
        {true, 1, 1, false},
        {false, 0, 1, false},  // a target without a hello takes one at a time
    }};
    const std::vector<uint8_t> data = random_data(1 << 20, 11);
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::Message() << "hello " << test.hello << ", pending " << test.pending);
        restart();
        Qnp4TargetScript script;
        script.hello = test.hello;
        script.pending_menus = test.pending;
        script.menu_size = 16;
        // Long enough for a menu that is due to come; short where none may.
        script.await_second_menu_us = test.expect_ahead ? 20'000'000 : 300'000;
        Qnp4Target target(script);
        ASSERT_TRUE(ok(open(&target, 0)));
        EXPECT_EQ(stream_->pending_menus, test.expect_pending);
        ASSERT_TRUE(ok(write(data, data.size())));
        EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FINISHED);
        end_transaction();
        const auto &record = target.record;
        ASSERT_TRUE(ok(record.error));
        EXPECT_EQ(record.menu_before_reply, test.expect_ahead);
        if (test.hello) {
            ASSERT_GT(record.menu_flags.size(), 2u);  // without a hello, menus hold 1024 chunklets
        }
        uint64_t position = 0;
        for (size_t i = 0; i < record.menu_flags.size(); ++i) {
            EXPECT_EQ(record.menu_positions[i], position);
            position += record.menu_counts[i];
            EXPECT_EQ((record.menu_flags[i] & SQ_QNP4_MENU_FINISH) != 0, i + 1 == record.menu_flags.size());
        }
        EXPECT_EQ(record.chunklets_received, position);
        EXPECT_EQ(record.plain_bytes, data.size());
        EXPECT_EQ(record.bad_hashes, 0u);
        EXPECT_EQ(record.replies_unasked, 0u);
        EXPECT_EQ(tag(), md5(data));
    }
}

// However the bytes are cut into writes (small ones kept in the stream's buffer,
// large ones parsed where the caller holds them, the carried bytes joined with a head
// of the next write), the same chunklets cross and the tag is the same: the digest of
// the bytes (BLOBTag 0) and of the chunklet hashes (1).
TEST_F(Qnp4ClientTest, WriteSizesNeverChangeTheChunkletsOrTheTag) {
    std::vector<uint8_t> data = text_data(3 << 20);
    const std::vector<uint8_t> noise = random_data(1 << 20, 3);
    std::copy(noise.begin(), noise.end(), data.begin() + (1 << 20));
    const std::vector<std::vector<size_t>> cuts = {{data.size()}, {1000, 900000}, {70001}, {33, 1 << 20, 250000}};
    for (const int64_t blob_tag : {0, 1}) {
        std::vector<uint8_t> first_tag;
        uint64_t first_chunklets = 0;
        for (const std::vector<size_t> &pieces : cuts) {
            SCOPED_TRACE(::testing::Message() << "BLOBTag " << blob_tag << " first piece " << pieces[0]);
            Qnp4Target target;
            ASSERT_TRUE(ok(open(&target, blob_tag)));
            for (size_t at = 0, i = 0; at < data.size(); ++i) {
                const size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
                const uint32_t type = at + n == data.size() ? SQ_QNP4_WRITE_FINISH : SQ_QNP4_WRITE_DATA;
                ASSERT_TRUE(ok(sq_qnp4_client_write(stream_, data.data() + at, n, type)));
                at += n;
            }
            end_transaction();
            const auto &record = target.record;
            ASSERT_TRUE(ok(record.error));
            EXPECT_EQ(record.plain_bytes, data.size());
            EXPECT_EQ(record.bad_hashes, 0u);
            EXPECT_EQ(record.menu_lengths.back(), data.size());
            if (first_tag.empty()) {
                first_tag = tag();
                first_chunklets = record.chunklets_received;
            }
            EXPECT_EQ(tag(), first_tag);
            EXPECT_EQ(record.chunklets_received, first_chunklets);
            if (blob_tag == 0) {
                EXPECT_EQ(tag(), md5(data));
            }
            restart();
        }
    }
}

TEST_F(Qnp4ClientTest, VersionRepliesThatRefuseTheStore) {
    struct Case {
        std::string text;
        int32_t code;
        const char *message;
        bool cancel;  // the target gets a cancel request
    };
    const std::array<Case, 6> cases{{
        {"QNP4Server_V2", SQ_ERROR_PROTOCOL, "QNP4 store unsupported by remote server.", true},
        {"qnp4server_v1", SQ_ERROR_PROTOCOL, "QNP4 store unsupported by remote server.", true},
        {"QNP4Server_V9", SQ_ERROR_PROTOCOL, "Incompatible QNP4 version.", true},
        {"Cancelled", SQ_ERROR_CANCELLED, "QNP4 cancelled by target server", false},
        {"Welcome", SQ_ERROR_PROTOCOL, "Incompatible QNP4 version \"Welcome\".", true},
        {"QNP4Server_V" + std::string(117, '5'), SQ_ERROR_PROTOCOL,
         "QNP4 version reply of 129 bytes is longer than 128 bytes.", true},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.text);
        restart();
        Qnp4TargetScript script;
        script.version_text = test.text;
        Qnp4Target target(script);
        expect_error(open(&target), test.code, {test.message});
        EXPECT_EQ(stream_, nullptr);
        if (!client_->eot)
            tr_end(client_);
        served();
        EXPECT_EQ(target.record.cancelled, test.cancel);
        if (test.cancel) {
            EXPECT_EQ(target.record.cancel_code, 0);
        }
    }
}

TEST_F(Qnp4ClientTest, UnparsableVersionNumberCarriesTheParserText) {
    Qnp4TargetScript script;
    script.version_text = "QNP4Server_Vx";
    Qnp4Target target(script);
    errstack_t *error = open(&target);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), -1);
    es_destroy(error);
    end_transaction();
    EXPECT_TRUE(target.record.cancelled);
}

TEST_F(Qnp4ClientTest, ServerHelloSetsMenuSizeAndCompression) {
    struct Case {
        bool hello;
        uint32_t length;
        uint32_t menu_size;
        uint32_t header_version;
        uint32_t expect_menu_size;
        uint32_t expect_header_version;
        uint32_t expect_compression;
    };
    const std::array<Case, 5> cases{{
        {false, 12, 0, 0, 1024, 2, 7},  // no hello: the defaults
        {true, 12, 3, 3, 3, 3, 7},
        {true, 12, 16, 9, 16, 2, 7},    // an unknown header version falls back to 2
        {true, 8, 16, 0, 16, 0, 0},     // no header version: chunklets go uncompressed
        {true, 12, 16, 1, 16, 1, 0},
    }};
    const std::vector<uint8_t> data = text_data(400000);
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::Message() << test.hello << "/" << test.length << "/" << test.header_version);
        restart();
        Qnp4TargetScript script;
        script.hello = test.hello;
        script.hello_length = test.length;
        script.menu_size = test.menu_size;
        script.header_version = test.header_version;
        Qnp4Target target(script);
        ASSERT_TRUE(ok(open(&target)));
        EXPECT_EQ(stream_->menu_size, test.expect_menu_size);
        EXPECT_EQ(stream_->header_version, test.expect_header_version);
        EXPECT_EQ(stream_->compression_id, test.expect_compression);
        ASSERT_TRUE(ok(write(data, 65536)));
        end_transaction();
        const auto &record = target.record;
        ASSERT_TRUE(ok(record.error));
        EXPECT_EQ(record.bad_hashes, 0u);
        for (size_t i = 0; i < record.menu_counts.size(); ++i) {
            EXPECT_LE(record.menu_counts[i], test.expect_menu_size);
            EXPECT_EQ((record.menu_flags[i] & SQ_QNP4_MENU_COMPRESSED_CHUNKLETS) != 0, test.expect_compression != 0);
        }
        if (test.expect_compression != 0)
            EXPECT_GT(record.compressed, 0u);
        else
            EXPECT_EQ(record.compressed + record.incompressible, 0u);
    }
}

// A request for a few chunklets is compressed on the caller's thread; the first request
// for many starts the compressor's workers, which the stream then keeps. The data
// arrives compressed and whole either way (a menu may leave before the parser is
// through, and the target then matches the repeats of earlier menus' chunklets).
TEST_F(Qnp4ClientTest, CompressorWorkersStartOnlyForALargeRequest) {
    if (sq_qnp4_compressor_default_workers() == 0)
        GTEST_SKIP() << "one processor: never any workers";
    struct Case {
        size_t bytes;
        bool workers;
    };
    for (const Case &test : {Case{3000, false}, Case{3 << 20, true}}) {
        SCOPED_TRACE(test.bytes);
        restart();
        Qnp4Target target;
        ASSERT_TRUE(ok(open(&target, 0)));
        const std::vector<uint8_t> data = text_data(test.bytes);
        ASSERT_TRUE(ok(write(data, data.size(), SQ_QNP4_WRITE_TAG)));
        ASSERT_NE(stream_->compressor, nullptr);
        EXPECT_EQ(sq_qnp4_compressor_workers(stream_->compressor) != 0, test.workers);
        ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));
        end_transaction();
        const auto &record = target.record;
        ASSERT_TRUE(ok(record.error));
        EXPECT_EQ(record.bad_hashes, 0u);
        EXPECT_EQ(record.menu_bytes, data.size());
        EXPECT_LE(record.plain_bytes, data.size());
        EXPECT_GT(record.compressed, 0u);
        EXPECT_EQ(tag(), md5(data));
    }
}

TEST_F(Qnp4ClientTest, SkipCompressionSendsPlainChunkletsAndSaysSo) {
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target, 1, 0, true)));
    EXPECT_EQ(stream_->compression_id, 0u);
    ASSERT_TRUE(ok(write(text_data(200000), 50000)));
    end_transaction();
    EXPECT_EQ(target.record.client_flags, SQ_QNP4_OPTION_SKIP_COMPRESSION);
    EXPECT_EQ(target.record.compressed + target.record.incompressible, 0u);
    for (uint16_t flags : target.record.menu_flags)
        EXPECT_NE(flags & SQ_QNP4_MENU_SKIP_COMPRESSION, 0);
}

TEST_F(Qnp4ClientTest, HashesNotAmongTheRemainingEntriesGetNoReply) {
    Qnp4TargetScript script;
    script.reorder_request = true;
    Qnp4Target target(script);
    ASSERT_TRUE(ok(open(&target)));
    ASSERT_TRUE(ok(write(random_data(200000, 3), 200000)));
    end_transaction();
    ASSERT_TRUE(ok(target.record.error));
    ASSERT_EQ(target.record.menu_flags.size(), 1u);
    EXPECT_GT(target.record.menu_counts[0], 2u);
    EXPECT_EQ(target.record.replies_unasked, 0u);
    EXPECT_EQ(target.record.chunklets_received, 1u);
    EXPECT_EQ(target.record.bad_hashes, 0u);
}

TEST_F(Qnp4ClientTest, FinishWithNothingLeftOrAfterATagSendsOneEmptyFinishMenu) {
    for (const bool tag_first : {false, true}) {
        SCOPED_TRACE(tag_first);
        restart();
        Qnp4Target target;
        ASSERT_TRUE(ok(open(&target, 0)));
        const std::vector<uint8_t> data = random_data(300000, 11);
        ASSERT_TRUE(ok(write(data, 100000, SQ_QNP4_WRITE_PARSE_ALL)));
        const size_t menus = target.record.menu_flags.size();
        if (tag_first) {
            ASSERT_TRUE(ok(sq_qnp4_client_tag(stream_)));
            EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_TAGGED);
            EXPECT_EQ(tag(), md5(data));
        }
        ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));
        EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FINISHED);
        ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));  // an ended stream: nothing
        end_transaction();
        const auto &record = target.record;
        ASSERT_EQ(record.menu_flags.size(), menus + (tag_first ? 2 : 1));
        EXPECT_EQ(record.menu_counts.back(), 0u);
        EXPECT_EQ(record.menu_flags.back() & (SQ_QNP4_MENU_FINISH | SQ_QNP4_MENU_TAG), SQ_QNP4_MENU_FINISH);
        if (tag_first) {
            EXPECT_EQ(record.menu_counts[menus], 0u);
            EXPECT_EQ(record.menu_flags[menus] & (SQ_QNP4_MENU_FINISH | SQ_QNP4_MENU_TAG), SQ_QNP4_MENU_TAG);
        }
        EXPECT_EQ(record.menu_lengths.back(), data.size());
        EXPECT_EQ(tag(), md5(data));
    }
}

TEST_F(Qnp4ClientTest, SequenceTagsComeFromTheServer) {
    Qnp4TargetScript script;
    script.server_tag.assign(16, 0x5A);
    Qnp4Target target(script);
    ASSERT_TRUE(ok(open(&target, 2)));
    EXPECT_EQ(stream_->tag_digest, nullptr);
    ASSERT_TRUE(ok(write(random_data(100000, 5), 100000)));
    end_transaction();
    EXPECT_EQ(tag(), script.server_tag);
    EXPECT_TRUE(target.record.menu_tags.back().empty());
}

TEST_F(Qnp4ClientTest, SequenceTagMissingFromTheReplyIsRefused) {
    Qnp4TargetScript script;
    script.omit_tag = true;
    Qnp4Target target(script);
    ASSERT_TRUE(ok(open(&target, 2)));
    ASSERT_TRUE(ok(write(random_data(100000, 5), 100000, SQ_QNP4_WRITE_PARSE_ALL)));
    expect_error(sq_qnp4_client_tag(stream_), SQ_ERROR_PROTOCOL, {"Unexpected BLOB tag."});
    EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FAILED);
    end_transaction();
    EXPECT_TRUE(target.record.cancelled);
    EXPECT_EQ(target.record.cancel_code, SQ_ERROR_PROTOCOL);
}

TEST_F(Qnp4ClientTest, FailedWriteCancelsUnlessTheLinkOrProtocolFailed) {
    struct Case {
        int32_t code;
        bool cancel;
    };
    const std::array<Case, 3> cases{{{SQ_ERROR_CORRUPT, true}, {SQ_ERROR_NETWORK, false},
                                     {SQ_ERROR_PROTOCOL_VERSION, false}}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.code);
        restart();
        Qnp4TargetScript script;
        script.fail_menu = 0;
        script.fail_code = test.code;
        Qnp4Target target(script);
        ASSERT_TRUE(ok(open(&target)));
        expect_error(write(random_data(200000, 9), 200000), test.code, {"Unable to store data."});
        EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FAILED);
        EXPECT_TRUE(sq_qnp4_client_has_ended(stream_));
        ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));  // ended: nothing sent
        // Without a cancel the target meets the end of the transaction instead.
        tr_end(client_);
        served();
        EXPECT_EQ(target.record.cancelled, test.cancel);
        if (test.cancel) {
            EXPECT_EQ(target.record.cancel_code, test.code);
            EXPECT_NE(target.record.cancel_text.find("Unable to store data."), std::string::npos);
        }
    }
}

TEST_F(Qnp4ClientTest, CancelEndsTheStream) {
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target)));
    ASSERT_TRUE(ok(write(random_data(100000, 1), 100000, SQ_QNP4_WRITE_PARSE_ALL)));
    ASSERT_TRUE(ok(sq_qnp4_client_cancel(stream_)));
    EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_CANCELLED);
    ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));
    end_transaction();
    EXPECT_TRUE(target.record.cancelled);
    EXPECT_EQ(target.record.cancel_code, 0);
}

TEST_F(Qnp4ClientTest, StatisticsBeforeAnyReplyAreUnsupported) {
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target)));
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    expect_error(sq_qnp4_client_get_statistics(stream_, &statistics), SQ_ERROR_UNSUPPORTED,
                 {"Strathom feature is not supported."});
    ASSERT_TRUE(ok(sq_qnp4_client_cancel(stream_)));
    end_transaction();
}

TEST_F(Qnp4ClientTest, ShiftChangesTheStoredBytes) {
    Qnp4Target target;
    const std::vector<uint8_t> data = random_data(100001, 21);
    ASSERT_TRUE(ok(open(&target, 0, 0x10003)));
    ASSERT_TRUE(ok(write(data, 30000)));
    end_transaction();
    // Each 16-bit word (little-endian here) grows by 3; the odd last byte stays.
    std::vector<uint8_t> shifted = data;
    for (size_t at = 0; at + 1 < shifted.size(); at += 2) {
        const uint16_t word = static_cast<uint16_t>(shifted[at] | shifted[at + 1] << 8) + 3;
        shifted[at] = static_cast<uint8_t>(word);
        shifted[at + 1] = static_cast<uint8_t>(word >> 8);
    }
    EXPECT_EQ(tag(), md5(shifted));
    EXPECT_NE(tag(), md5(data));
}

TEST_F(Qnp4ClientTest, StitchSendsWhatIsBufferedFirstAndAddsTheLength) {
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target, 1)));
    const std::vector<uint8_t> data = random_data(100000, 4);
    ASSERT_TRUE(ok(write(data, 100000, SQ_QNP4_WRITE_DATA)));
    sq_blob_tag_t source;
    sq_blob_tag_init(&source, nullptr, 16);
    uint64_t stitched = 0;
    uint8_t flag = 9;
    ASSERT_TRUE(ok(sq_qnp4_client_stitch(stream_, &source, false, 10, 5000, &stitched, &flag)));
    sq_blob_tag_finalise(&source);
    EXPECT_EQ(stitched, 5000u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(stream_->buffered, 0u);
    EXPECT_EQ(sq_qnp4_client_get_length(stream_), data.size() + 5000);
    ASSERT_TRUE(ok(sq_qnp4_client_finish(stream_)));
    end_transaction();
    EXPECT_EQ(target.record.stitches, 1u);
    EXPECT_EQ(target.record.plain_bytes, data.size());
    EXPECT_EQ(target.record.menu_lengths.back(), data.size() + 5000);
}

TEST_F(Qnp4ClientTest, WritePreconditionsAreAssertions) {
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target)));
    struct Case {
        const void *data;
        uint64_t length;
        uint32_t type;
        const char *message;
    };
    const uint8_t byte = 1;
    const std::array<Case, 3> cases{{
        {nullptr, 4, SQ_QNP4_WRITE_DATA, "Missing data to store."},
        {&byte, 0, SQ_QNP4_WRITE_DATA, "Zero blocks are only on parse all data or tag or finish."},
        {&byte, 1, 0x1234, "Unexpected write type."},
    }};
    for (const Case &test : cases) {
        const std::string report = tl_test::assertion_of([&] {
            errstack_t *error = sq_qnp4_client_write(stream_, test.data, test.length, test.type);
            if (error != nullptr)
                es_destroy(error);
        });
        EXPECT_NE(report.find(test.message), std::string::npos) << report;
    }
    const std::string report = tl_test::assertion_of([&] { sq_qnp4_client_destroy(stream_); });
    EXPECT_NE(report.find("Stream must not be active."), std::string::npos) << report;
    ASSERT_TRUE(ok(sq_qnp4_client_cancel(stream_)));
    end_transaction();
}

// Stores 64 MiB twice against a target that keeps the hashes it has seen: the second
// store sends hashes only, and both stores get the same tag.
TEST_F(Qnp4ClientTest, SecondStoreOfTheSameDataSendsAlmostNothing) {
    constexpr size_t SIZE = 64u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 99);
    Qnp4Target target;
    std::vector<uint8_t> tags[2];
    uint64_t written[2] = {};
    for (int round = 0; round < 2; ++round) {
        const uint64_t before = cs_get_bytes_written(pair_.client);
        drop_stream();
        ASSERT_TRUE(ok(open(&target)));
        ASSERT_TRUE(ok(write(data, 4u << 20)));
        end_transaction();
        ASSERT_TRUE(ok(target.record.error));
        EXPECT_EQ(target.record.bad_hashes, 0u);
        written[round] = cs_get_bytes_written(pair_.client) - before;
        tags[round] = tag();
    }
    EXPECT_GT(written[0], SIZE);
    EXPECT_LT(written[1], SIZE / 100);
    EXPECT_EQ(target.record.chunklets_received, 0u);
    EXPECT_EQ(tags[0], tags[1]);
}

// The first store on a connection reads the target's version reply and hello before
// its first menu; a later store of the same connection sends its first menu with the
// opening and reads them afterwards (a target that holds them back until that menu
// would stall a store that waited). A connection made anew waits again.
TEST_F(Qnp4ClientTest, LaterStoresOfAConnectionSendTheirFirstMenuWithTheOpening) {
    // A stalled exchange fails instead of hanging the test.
    cs_set_read_timeout(pair_.client, 20000);
    cs_set_read_timeout(pair_.server, 20000);
    const std::vector<uint8_t> data = text_data(5000);
    Qnp4Target first;
    ASSERT_TRUE(ok(open(&first, 0)));
    EXPECT_FALSE(stream_->hello_pending);
    ASSERT_TRUE(ok(write(data, data.size())));
    end_transaction();
    ASSERT_TRUE(ok(first.record.error));
    EXPECT_TRUE(sq_client_get_qnp4_hello(client_connection_).known);
    for (int store = 0; store < 3; ++store) {
        SCOPED_TRACE(store);
        const std::vector<uint8_t> other = text_data(3000 + 1000 * static_cast<size_t>(store));
        Qnp4TargetScript script;
        script.version_after_menu = true;
        Qnp4Target target(script);
        ASSERT_TRUE(ok(open_again(&target)));
        EXPECT_TRUE(stream_->hello_pending);
        ASSERT_TRUE(ok(write(other, other.size())));
        EXPECT_FALSE(stream_->hello_pending);
        EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FINISHED);
        end_transaction();
        const auto &record = target.record;
        ASSERT_TRUE(ok(record.error));
        EXPECT_EQ(record.name, "QNP4Server");
        EXPECT_EQ(record.client_version, 5);
        ASSERT_EQ(record.menu_flags.size(), 1u);
        EXPECT_NE(record.menu_flags[0] & SQ_QNP4_MENU_FIRST, 0);
        EXPECT_NE(record.menu_flags[0] & SQ_QNP4_MENU_FINISH, 0);
        EXPECT_NE(record.menu_flags[0] & SQ_QNP4_MENU_COMPRESSED_CHUNKLETS, 0);
        EXPECT_EQ(record.plain_bytes, other.size());
        EXPECT_EQ(record.bad_hashes, 0u);
        EXPECT_EQ(tag(), md5(other));
    }
}

// A store leaves its chunk parser with the connection and the connection's next store
// takes it (no tables derived again per BLOB) while the chunking settings stay; one
// with other lengths gets a parser of its own. Every BLOB cuts and tags as a fresh
// parser would.
TEST_F(Qnp4ClientTest, LaterStoresOfAConnectionTakeTheChunkParserItKept) {
    cs_set_read_timeout(pair_.client, 20000);
    cs_set_read_timeout(pair_.server, 20000);
    Qnp4Target first;
    ASSERT_TRUE(ok(open(&first, 0)));
    const std::vector<uint8_t> data = text_data(40000);
    ASSERT_TRUE(ok(write(data, data.size())));
    end_transaction();
    ASSERT_TRUE(ok(first.record.error));
    const uint64_t chunklets = first.record.chunklets_received;
    const chunklet_parser_t *parser = stream_->chunk_parser;
    struct Case {
        int64_t mean;  // 0: the settings as they were
        bool same_parser;
    };
    for (const Case test : {Case{0, true}, Case{0, true}, Case{12288, false}}) {
        SCOPED_TRACE(test.mean);
        if (test.mean != 0)
            sq_settings_set_integer(client_connection_->settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, test.mean);
        Qnp4TargetScript script;
        script.version_after_menu = true;
        Qnp4Target target(script);
        ASSERT_TRUE(ok(open_again(&target)));
        EXPECT_EQ(client_connection_->kept_parser, nullptr);
        // A parser made anew may come at the old one's address: its lengths tell it.
        if (test.same_parser) {
            EXPECT_EQ(stream_->chunk_parser, parser);
        }
        EXPECT_EQ(chunklet_parser_get_expected(stream_->chunk_parser),
                  static_cast<uint64_t>(
                      sq_settings_get_integer(client_connection_->settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH)));
        ASSERT_TRUE(ok(write(data, 7000)));
        end_transaction();
        ASSERT_TRUE(ok(target.record.error));
        EXPECT_EQ(target.record.bad_hashes, 0u);
        EXPECT_EQ(tag(), md5(data));
        if (test.mean == 0) {
            EXPECT_EQ(target.record.chunklets_received, chunklets);
        }
    }
    // The stream's end leaves its parser with the connection; the connection's end frees it.
    sq_qnp4_client_destroy(stream_);
    stream_ = nullptr;
    EXPECT_NE(client_connection_->kept_parser, nullptr);
}

// A target whose hello differs from what its connection was told before is taken as
// it answers now, by the store and by the connection's next ones, while the menu sent
// with the opening is one it takes; a first menu longer than its new menu size fails
// the store.
TEST_F(Qnp4ClientTest, AHelloThatChangedOnAConnectionIsTakenUnlessTheMenuSentIsTooLong) {
    cs_set_read_timeout(pair_.client, 20000);
    cs_set_read_timeout(pair_.server, 20000);
    const std::vector<uint8_t> small = text_data(5000);   // one chunklet
    const std::vector<uint8_t> large = random_data(800000, 5);  // more than one menu of 16
    Qnp4Target target;
    ASSERT_TRUE(ok(open(&target, 0)));
    ASSERT_TRUE(ok(write(small, small.size())));
    end_transaction();
    ASSERT_TRUE(ok(target.record.error));
    target.script_.menu_size = 16;
    target.script_.header_version = 1;  // compressed chunklets no longer taken
    ASSERT_TRUE(ok(open_again(&target)));
    EXPECT_TRUE(stream_->hello_pending);
    const std::vector<uint8_t> next = text_data(6000);
    ASSERT_TRUE(ok(write(next, next.size())));
    end_transaction();
    ASSERT_TRUE(ok(target.record.error));
    EXPECT_EQ(tag(), md5(next));
    EXPECT_EQ(stream_->menu_size, 16u);
    EXPECT_EQ(stream_->compression_id, 0u);
    EXPECT_EQ(target.record.compressed, 0u);
    sq_client_qnp4_hello_t kept = sq_client_get_qnp4_hello(client_connection_);
    EXPECT_TRUE(kept.known);
    EXPECT_EQ(kept.menu_size, 16u);
    // The next store takes the new menu size from the start.
    ASSERT_TRUE(ok(open_again(&target)));
    EXPECT_EQ(stream_->menu_size, 16u);
    ASSERT_TRUE(ok(write(large, large.size())));
    end_transaction();
    ASSERT_TRUE(ok(target.record.error));
    ASSERT_GT(target.record.menu_counts.size(), 1u);
    for (uint32_t count : target.record.menu_counts)
        EXPECT_LE(count, 16u);
    EXPECT_EQ(tag(), md5(large));
    // A target whose menu size shrank below the first menu already sent (of bytes it
    // holds, so that it asks for no data and reads the cancel).
    target.script_.menu_size = 2;
    ASSERT_TRUE(ok(open_again(&target)));
    expect_error(write(large, large.size()), SQ_ERROR_PROTOCOL,
                 {"The QNP4 target's menu size changed to 2 on an open connection; a menu of 16 entries was sent."});
    EXPECT_EQ(stream_->state, SQ_QNP4_CLIENT_FAILED);
    end_transaction();
    EXPECT_TRUE(target.record.cancelled);
    kept = sq_client_get_qnp4_hello(client_connection_);
    EXPECT_EQ(kept.menu_size, 2u);
}

}  // namespace

}  // namespace sq_qnp4_client_test
