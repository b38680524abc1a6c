// The report transactions over a loopback pair: the server halves on a local session of
// a real store answer the client halves and the handle layer's remote branch; scripted
// servers check what a client makes of short, long, missing and malformed replies.
#include "trans/sq_trans_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_delete.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "files/o_stream.h"
#include "handle/sq_handle_delete.h"
#include "handle/sq_handle_report.h"
#include "maintenance/sq_report.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/misc.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_report_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;

// Offers three ways to run a transaction: batch for one real "BLOBReport" exchange, script for a
// server with a made-up reply, and reply, take and done for looking at a real server's raw
// channels. Replies left open by reply must be closed with done before the server's result is
// collected.
class ReportTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void TearDown() override {
        // Both objects exist only if output() was called. The rope is detached and the stream
        // destroyed before the rope goes, so the stream does not outlive the text it writes to.
        if (output_ != nullptr) {
            os_det(output_, text_);
            o_stream_destroy(output_);
            rope_destroy(text_);
        }
        tl_test::MaintenancePairTest::TearDown();
    }

    // A stream whose text `written()` returns.
    o_stream_t *output() {
        // Created on first use and shared by later calls, so written() returns everything the test
        // has printed so far.
        if (output_ == nullptr) {
            output_ = o_stream_create();
            text_ = rope_create("");
            os_att_rope(output_, text_);
        }
        return output_;
    }
    std::string written() {
        // Without the flush, text still buffered in the stream would be missing from the rope.
        // output() must have been called before, since output_ is null until then.
        o_stream_flush(output_);
        return rope_get_string(text_);
    }

    // A tag whose first four bytes are `n` (big-endian): tags sort as their numbers.
    Bytes numbered(uint32_t n) const {
        // The remaining bytes keep the fixture's filling for 0x5A, so the tag has the fixture's
        // width and tags differ in their first four bytes alone.
        Bytes t = tag(0x5A);
        // For n = 1001, which is 0x3E9, the bytes become 00 00 03 E9.
        for (int i = 0; i < 4; ++i)
            t[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
        return t;
    }
    // BLOBs numbered 1 to `count`, each one pattern chunklet, committed together.
    void store_numbered(uint32_t count) {
        // The ASSERT macros leave only this helper, not the test that called it; callers therefore
        // check HasFatalFailure() before going on.
        sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_);
        const uint64_t width = sq_strathom_get_hash_width(store_);
        const Bytes hash(width, 0);
        for (uint32_t n = 1; n <= count; ++n) {
            sq_blob_t *blob = nullptr;
            ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree, log_, width, false, &blob)));
            // The chunklet covers 512 bytes, which the batch test later expects as the length of a
            // row.
            ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, 0, 0, n, hash.data(), width, 512, 512, SQ_BLOB_CHUNKLET_PATTERN,
                                                log_)));
            sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
            // The tag goes in before the BLOB is stored, and it decides the place in the order
            // that the batches rely on.
            sq_blob_set_tag(blob, numbered(n).data());
            ASSERT_TRUE(ok(sq_blob_tree_store_blob(tree, sq_transaction_get_cluster_view(transaction_), false, blob,
                                                   SQ_BLOB_LOCK_WRITE, log_)));
            // Storing does not take over the BLOB object, so each round destroys its own.
            sq_blob_destroy(blob);
        }
        ASSERT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
    }
    // The number of a row's tag.
    static uint32_t number_of(const sq_report_blob_row_t *row) {
        // Reverses numbered(): 00 00 03 E9 gives 3 * 256 + 233 = 1001. The first byte is widened
        // to uint32_t before the shift because a byte of 0x80 or more, shifted by 24 as an int,
        // would run into the sign bit.
        return static_cast<uint32_t>(row->tag[0]) << 24 | row->tag[1] << 16 | row->tag[2] << 8 | row->tag[3];
    }
    static const sq_report_blob_row_t *row(const sq_trans_blob_report_batch_t *batch, uwide i) {
        // The array stores pointers to rows, so array_get yields the address of a pointer and one
        // more dereference is needed. The row still belongs to the batch.
        return *static_cast<sq_report_blob_row_t *const *>(array_get(batch->rows, i));
    }
    // One "BLOBReport" batch served by the server half.
    errstack_t *batch(const Bytes &start, uint32_t skip, sq_trans_blob_report_batch_t *into) {
        // The server half answers a single transaction, so every batch needs its own serve call.
        serve([this] { return sq_trans_blob_report_server(server_, log_, session_); });
        // An empty start makes an empty rope, which asks for the records from the first tag on.
        rope_t *from = rope_create_bytes(start.data(), start.size());
        errstack_t *error = sq_trans_blob_report_client(client_, from, skip, into);
        rope_destroy(from);
        // Checked for failed batches too: a refusal such as a wrong tag width reaches the client
        // as an error reply while the server half still reports OK.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        return error;
    }
    void delete_all(const Bytes &t) {
        sq_blob_tag_t *bytes = sq_blob_tag_create(t.data(), t.size());
        // The request only points at the tag, so the tag is destroyed after the deletion has
        // returned.
        const sq_delete_request_t request{bytes, 0, 1, 1};
        EXPECT_TRUE(ok(sq_handle_delete_blob_all(session_, log_, &request, nullptr)));
        sq_blob_tag_destroy(bytes);
    }

    // A scripted server: after the client's end, `reply` writes the reply channels
    // (the success reply on 0 and 1 included when `success`).
    void script(std::function<void(transact_t *)> reply, bool success = true) {
        // reply and success are captured by value because the server may run them after script()
        // has returned. Callers whose own lambdas capture by reference must call served() before
        // those variables go out of scope.
        serve([this, reply, success] {
            // The reply starts after the client's end, so the request is complete by then,
            // although its contents are not looked at.
            tr_wait_end(server_);
            if (success)
                sq_trans_error_write(server_, nullptr, 0, 1);
            reply(server_);
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
    }
    // Builds an array as the report channels carry it: a four-byte count, then eight bytes per
    // value. array(3) is the count 3 followed by 1, 2 and 3, 28 bytes in all, so the value at
    // index i is i + 1.
    static std::string array(uint32_t count, uint64_t first = 1) {
        std::string bytes = be(count, 4);
        for (uint32_t i = 0; i < count; ++i)
            bytes += be(first + i, 8);
        return bytes;
    }

    // The client's end and the error reply, the reply's channels left to read; the
    // transaction is finished by `done`.
    errstack_t *reply() {
        // The client has to end its side first, because the server half answers a complete
        // request. A null return means a success reply.
        tr_end(client_);
        tr_wait_end(client_);
        return sq_trans_error_read(client_, 0, 1);
    }
    // Call this after the last take(), as the reply channels are read while the transaction is
    // still open.
    void done() { tr_finish(client_); }

    o_stream_t *output_ = nullptr;
    rope_t *text_ = nullptr;
};

TEST_F(ReportTransactionTest, TypeTextsRoundTripAndOthersAreRefused) {
    for (uint32_t type : {SQ_REPORT_FULL, SQ_REPORT_SUMMARY, SQ_REPORT_QUICK, SQ_REPORT_INDEX, SQ_REPORT_SETTINGS,
                          SQ_REPORT_STATS}) {
        // Preset so that the comparison below rests on what the parse writes, not on a leftover
        // from the previous round.
        uint32_t back = 99;
        ASSERT_NE(sq_trans_report_type_text(type), nullptr) << type;
        EXPECT_TRUE(sq_trans_report_type_parse(sq_trans_report_type_text(type), &back));
        EXPECT_EQ(back, type);
    }
    uint32_t ignored = 0;
    // Matching is exact: a different case, a trailing space and the empty string all fail.
    // "Summary" fails as well, although a summary type exists, because its wire text is a
    // different one.
    for (const char *text : {"Summary", "full", "BLOBs", "", "Stats "})
        EXPECT_FALSE(sq_trans_report_type_parse(text, &ignored)) << text;
    // This type has no text on the wire; the handle layer's "Unknown report type." refusal further
    // down depends on that.
    EXPECT_EQ(sq_trans_report_type_text(SQ_REPORT_BLOBS), nullptr);
}

TEST_F(ReportTransactionTest, ARemoteReportCarriesTheStoresRecord) {
    store_blob(1, data_pieces(1, 3, 3000));
    sq_report_t *local = sq_report_create();
    // The same report made directly on the local session is the yardstick for the one that crosses
    // the wire.
    ASSERT_TRUE(ok(sq_handle_report(session_, log_, SQ_REPORT_SUMMARY, local)));
    // 12345 is not something the store could supply, so finding it in the remote record shows that
    // the server's start time travelled.
    serve([this] { return sq_trans_report_server(server_, log_, session_, 12345, false); });
    sq_report_t *remote = sq_report_create();
    ASSERT_TRUE(ok(sq_handle_report(&remote_, log_, SQ_REPORT_SUMMARY, remote)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(remote->server_start_time, 12345u);
    EXPECT_EQ(remote->creation_time, local->creation_time);
    // One field, one statistic and one setting are compared as samples of their arrays.
    EXPECT_EQ(sq_report_get_field(remote, 17), sq_report_get_field(local, 17));
    EXPECT_EQ(sq_report_get_statistic(remote, SQ_STAT_INPUT_BLOBS), sq_report_get_statistic(local, SQ_STAT_INPUT_BLOBS));
    EXPECT_EQ(sq_report_get_setting(remote, SQ_SETTINGS_CLUSTER_BODY_SIZE),
              sq_report_get_setting(local, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    EXPECT_NE(std::string(rope_get_string(remote->text)).find("Strathom creation"), std::string::npos);
    sq_report_destroy(remote);
    sq_report_destroy(local);
}

TEST_F(ReportTransactionTest, OnlyAnIndexTreeReportCarriesChannelSeven) {
    for (const char *type : {"IndexTree", "Full", "Stats"}) {
        SCOPED_TRACE(type);
        // Served anew in each round, since one call of the server half covers one transaction.
        serve([this] { return sq_trans_report_server(server_, log_, session_, 0, false); });
        send({{0, "Report"}, {1, type}});
        ASSERT_TRUE(ok(reply()));
        // For "IndexTree" the channel holds a four-byte zero here; for the other types it must be
        // empty, not zero, so a reader can tell the cases apart by length.
        EXPECT_EQ(take(7), std::string(type) == "IndexTree" ? be(0, 4) : "");
        // Four bytes of count and eight per value, the layout that array() imitates in the
        // scripted tests.
        EXPECT_EQ(take(3).size(), 4u + 8 * SQ_REPORT_FIELD_COUNT);
        EXPECT_EQ(take(4).size(), 4u + 8 * SQ_REPORT_STATISTIC_COUNT);
        EXPECT_EQ(take(6).size(), 4u + 8 * SQ_REPORT_STATE_COUNT);
        EXPECT_EQ(take(8).size(), 16u);
        done();
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    }
}

TEST_F(ReportTransactionTest, AReportSetLeadsWithItsMarkAndTextLength) {
    // The last argument selects the report set form; the plain "Report" tests pass false.
    serve([this] { return sq_trans_report_server(server_, log_, session_, 0, true); });
    send({{0, "ReportSet"}, {1, "Quick"}});
    ASSERT_TRUE(ok(reply()));
    // The mark and the length take channels of their own, so the numbers differ from a plain
    // report: the fields are on 5 instead of 3, and the 16-byte channel is 9 instead of 8.
    EXPECT_EQ(take(2), be(1, 4));
    // be() with a string reads the big-endian number back; the text on channel 4 must have exactly
    // that many bytes.
    const uint64_t length = be(take(3));
    const std::string text = take(4);
    EXPECT_EQ(text.size(), length);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("Report ", 0), 0u);
    EXPECT_EQ(take(5).size(), 4u + 8 * SQ_REPORT_FIELD_COUNT);
    EXPECT_EQ(take(9).size(), 16u);
    done();
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(ReportTransactionTest, AnUnknownTypeIsRefused) {
    serve([this] { return sq_trans_report_server(server_, log_, session_, 0, false); });
    // "Summary" is no wire text, as the round-trip test shows. The server half refuses it in the
    // error reply and still returns OK.
    send({{0, "Report"}, {1, "Summary"}});
    expect_error(finish(), SQ_ERROR_UNSUPPORTED,
                 {"The server received an unknown report type. Try upgrading the server."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // A record without a wire type is refused before anything is sent.
    sq_report_t *report = sq_report_create();
    expect_error(sq_handle_report(&remote_, log_, SQ_REPORT_BLOBS, report), SQ_ERROR_UNSUPPORTED,
                 {"Unknown report type."});
    sq_report_destroy(report);
}

TEST_F(ReportTransactionTest, AServerThatSendsNoValuesIsIncompatible) {
    // The reply succeeds and has a text, but channels 3, 4 and 6 stay empty. The client takes that
    // for a server of another kind; when only one of the arrays is broken, it reports a network
    // error instead, as the test of misfitting arrays checks.
    script([](transact_t *t) { tr_write_end(t, 2, "text", 4); });
    sq_report_t *report = sq_report_create();
    expect_error(sq_trans_report_client(client_, SQ_REPORT_FULL, report), SQ_ERROR_UNSUPPORTED,
                 {"The client and server report transactions are incompatible. Try upgrading the server."});
    EXPECT_EQ(served(), 0);
    sq_report_destroy(report);
}

TEST_F(ReportTransactionTest, ArraysLongerOrShorterThanTheRecordFillWhatFits) {
    // The value at index i is i + 1, so field 121 receives 122 once 122 or more values come. With
    // 130 the surplus is dropped, and with 100 the field ends as 0.
    const struct {
        uint32_t count;
        int64_t last;  // field 121 afterwards
    } cases[] = {{130, 122}, {122, 122}, {100, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        script([&c](transact_t *t) {
            const std::string fields = array(c.count);
            tr_write_end(t, 3, fields.data(), fields.size());
            const std::string few = array(3);
            tr_write_end(t, 4, few.data(), few.size());
            tr_write_end(t, 6, few.data(), few.size());
        });
        sq_report_t *report = sq_report_create();
        // A value the reply cannot contain: if the client left unsent fields alone, the short
        // cases would find -5 instead of 0.
        report->fields[121] = -5;
        ASSERT_TRUE(ok(sq_trans_report_client(client_, SQ_REPORT_FULL, report)));
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(report->fields[0], c.count != 0 ? 1 : 0);
        // Index 99 holds the hundredth value, the last one that the 100-value case sends.
        EXPECT_EQ(report->fields[99], c.count >= 100 ? 100 : 0);
        EXPECT_EQ(report->fields[121], c.last);
        // The statistics come from array(3), so index 2 holds the last value sent and index 3 is
        // filled with 0.
        EXPECT_EQ(report->statistics[2], 3);
        EXPECT_EQ(report->statistics[3], 0);
        sq_report_destroy(report);
    }
}

TEST_F(ReportTransactionTest, ArraysThatDoNotFitTheirBytesAreAnError) {
    // The byte count must cover 4 + 8 * count. A count of 3 needs 28 bytes and gets 12; the
    // largest count would need about 32 GiB, so it must be refused from the bytes at hand and not
    // trusted for an allocation.
    const std::string cases[] = {
        "",                          // no count
        be(5, 2),                    // a short count
        be(3, 4) + be(1, 8),         // fewer values than counted
        be(0xFFFFFFFF, 4) + be(1, 8),  // a huge count
    };
    for (const std::string &fields : cases) {
        SCOPED_TRACE(fields.size());
        script([&fields](transact_t *t) {
            tr_write_end(t, 3, fields.data(), fields.size());
            // Channels 4 and 6 hold well-formed arrays, so the error can only come from channel 3.
            const std::string few = array(3);
            tr_write_end(t, 4, few.data(), few.size());
            tr_write_end(t, 6, few.data(), few.size());
        });
        sq_report_t *report = sq_report_create();
        expect_error(sq_trans_report_client(client_, SQ_REPORT_FULL, report), SQ_ERROR_NETWORK,
                     {"Error retrieving report values."});
        EXPECT_EQ(served(), 0);
        sq_report_destroy(report);
    }
}

TEST_F(ReportTransactionTest, TwoAndAHalfThousandBlobsComeInThreeBatches) {
    // 2500 is two full batches of 1000 and a part of one, which covers both the full and the short
    // case.
    store_numbered(2500);
    ASSERT_FALSE(HasFatalFailure());
    sq_trans_blob_report_batch_t *got = sq_trans_blob_report_batch_create();
    Bytes start;
    uint32_t expected_first = 1;
    // Each round starts at the last tag of the one before and skips it: start empty, then tag
    // 1000, then tag 2000, giving rows 1 to 1000, 1001 to 2000 and 2001 to 2500.
    for (uwide size : {1000u, 1000u, 500u}) {
        // The same batch object is reused. Its length must equal the new size exactly, so the
        // client has to drop the earlier rows before filling it.
        ASSERT_TRUE(ok(batch(start, start.empty() ? 0 : 1, got)));
        ASSERT_EQ(array_get_length(got->rows), size);
        EXPECT_EQ(number_of(row(got, 0)), expected_first);
        EXPECT_EQ(number_of(row(got, size - 1)), expected_first + size - 1);
        // Positions count from the start tag, so the last rows have 1000, 1001 and 501.
        EXPECT_EQ(row(got, size - 1)->position, size + (start.empty() ? 0 : 1));  // the skipped one counts
        EXPECT_EQ(row(got, 0)->length, 512u);
        // The store's path and creation time come with every batch, not just with the first.
        EXPECT_STREQ(rope_get_string(got->path), sq_strathom_get_root(store_));
        EXPECT_NE(got->creation, 0u);
        // For the first batch this is tag 1 + 1000 - 1 = 1000, the last one received.
        start = numbered(expected_first + static_cast<uint32_t>(size) - 1);
        expected_first += static_cast<uint32_t>(size);
    }
    sq_trans_blob_report_batch_destroy(got);

    // The handle layer without the dump feature: the same three batches as one table.
    serve([this] {
        // Exactly three transactions are served, so the handle layer has to stop after the batch
        // of 500; nobody would answer a fourth request.
        for (int i = 0; i < 3; ++i)
            sq_trans_blob_report_server(server_, log_, session_);
        return 0;
    });
    ASSERT_TRUE(ok(sq_handle_report_blob(&remote_, output(), "", log_)));
    EXPECT_EQ(served(), 0);
    const std::string text = written();
    EXPECT_NE(text.find("STRATHOM BLOBS REPORT"), std::string::npos);
    // The first and last BLOB of each batch: a tag lost at a seam between two batches would be
    // missing here.
    for (uint32_t n : {1u, 1000u, 1001u, 2000u, 2001u, 2500u}) {
        rope_t *hex = rope_create("");
        // The table prints tags in hexadecimal, so the expected text is made the same way.
        misc_bintohex(numbered(n).data(), numbered(n).size(), hex);
        EXPECT_NE(text.find(rope_get_string(hex)), std::string::npos) << n;
        rope_destroy(hex);
    }
}

TEST_F(ReportTransactionTest, AStartTagDeletedBetweenBatchesLosesNoBlob) {
    store_numbered(1500);
    ASSERT_FALSE(HasFatalFailure());
    sq_trans_blob_report_batch_t *got = sq_trans_blob_report_batch_create();
    ASSERT_TRUE(ok(batch({}, 0, got)));
    ASSERT_EQ(array_get_length(got->rows), 1000u);
    // Removes the very tag that the next request names as its start.
    delete_all(numbered(1000));
    // The skip may apply only to the start tag itself. Counted blindly, it would drop tag 1001,
    // the first one left, and return 499 rows.
    ASSERT_TRUE(ok(batch(numbered(1000), 1, got)));
    ASSERT_EQ(array_get_length(got->rows), 500u);
    EXPECT_EQ(number_of(row(got, 0)), 1001u);
    EXPECT_EQ(number_of(row(got, 499)), 1500u);
    sq_trans_blob_report_batch_destroy(got);
}

TEST_F(ReportTransactionTest, ASkipCountWithoutAStartTagSkipsNothing) {
    store_numbered(3);
    ASSERT_FALSE(HasFatalFailure());
    sq_trans_blob_report_batch_t *got = sq_trans_blob_report_batch_create();
    // If the skip of 2 were honoured without a start tag, the batch would begin at tag 3 and hold
    // a single row.
    ASSERT_TRUE(ok(batch({}, 2, got)));
    ASSERT_EQ(array_get_length(got->rows), 3u);
    EXPECT_EQ(number_of(row(got, 0)), 1u);
    sq_trans_blob_report_batch_destroy(got);
}

TEST_F(ReportTransactionTest, AStartTagOfAnotherWidthGetsNoRecords) {
    store_numbered(3);
    ASSERT_FALSE(HasFatalFailure());
    sq_trans_blob_report_batch_t *got = sq_trans_blob_report_batch_create();
    Bytes short_tag = numbered(1);
    // One byte less than the width of the stored tags.
    short_tag.pop_back();
    expect_error(batch(short_tag, 0, got), SQ_ERROR_TAG_LENGTH, {});
    // The refusal must leave the batch empty, so a caller that ignores the error finds no stray
    // rows.
    EXPECT_EQ(array_get_length(got->rows), 0u);
    sq_trans_blob_report_batch_destroy(got);
}

TEST_F(ReportTransactionTest, RecordsThatDoNotFitTheirBytesAreRefused) {
    // A record is a four-byte tag width, 69 further bytes and then the tag, so it takes 73 + width
    // bytes: 89 for width 16 and 93 for width 20.
    auto record = [](uint32_t width, uint8_t fill) {
        std::string bytes = be(width, 4) + std::string(69, '\0');
        return bytes + std::string(width, static_cast<char>(fill));
    };
    const std::string two = record(16, 1) + record(20, 2);
    // The record count comes separately from the bytes, and both must run out together. In the
    // case with width 0xFFFFFFFF, adding 73 in 32 bits would wrap to 72 and seem to fit into the
    // 73 bytes, so the check must not wrap. The last case does the same for the count.
    const struct {
        std::string bytes;
        uint64_t count;
        bool fine;
    } cases[] = {
        {two, 2, true},
        {"", 0, true},
        {two, 3, false},                                  // more records than bytes
        {two, 1, false},                                  // bytes left over
        {two.substr(0, two.size() - 1), 2, false},        // the last tag cut short
        {record(33, 1), 1, false},                        // a tag wider than any store's
        {record(0, 1).substr(0, 73), 1, false},           // a tag of no width
        {be(0xFFFFFFFF, 4) + std::string(69, '\0'), 1, false},
        {two, 0xFFFFFFFFFFFFFFFFull, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        array_t *rows = array_create(sizeof(sq_report_blob_row_t *));
        errstack_t *error = sq_trans_blob_report_decode(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                                        c.bytes.size(), c.count, rows);
        if (c.fine) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(array_get_length(rows), c.count);
        } else {
            expect_error(error, SQ_ERROR_NETWORK,
                         {"Malformed BLOBs report returned by server.", "Network connection lost."});
        }
        // Runs after a refusal as well, so rows decoded before the bad record, if the array still
        // holds them, are freed too.
        for (uwide i = 0; i < array_get_length(rows); ++i)
            sq_report_blob_row_destroy(*static_cast<sq_report_blob_row_t **>(array_get(rows, i)));
        array_destroy(rows);
    }
}

TEST_F(ReportTransactionTest, ConnectionEntriesThatDoNotFitTheirBytesAreRefused) {
    // A four-byte length followed by the characters: "bb" becomes 00 00 00 02 and two letters.
    auto text = [](const std::string &s) { return be(s.size(), 4) + s; };
    // The refused cases are, in order, three entries counted where two are sent, an id that claims
    // 1000000 bytes and has one, a two-byte number where four are needed, and no count at all.
    const struct {
        std::string count, ids, names, counts;
        bool fine;
    } cases[] = {
        {be(2, 4), text("a") + text("bb"), text("A") + text("BB"), be(3, 4) + be(4, 4), true},
        {be(0, 4), "", "", "", true},
        {be(3, 4), text("a") + text("bb"), text("A") + text("BB"), be(3, 4) + be(4, 4), false},
        {be(1, 4), be(1000000, 4) + "x", text("A"), be(3, 4), false},
        {be(1, 4), text("a"), text("A"), be(3, 2), false},
        {"", "", "", "", false},
    };
    for (const auto &c : cases) {
        script([&c](transact_t *t) {
            // The string made by be() lives until the end of this statement, so its data is valid
            // for the whole call.
            tr_write_end(t, 2, be(77, 4).data(), 4);
            tr_write_end(t, 3, c.count.data(), c.count.size());
            // The ids travel on channel 6, behind the names on 4 and the counts on 5.
            tr_write_end(t, 6, c.ids.data(), c.ids.size());
            tr_write_end(t, 4, c.names.data(), c.names.size());
            tr_write_end(t, 5, c.counts.data(), c.counts.size());
        });
        // Entries are stored by value here, unlike the BLOB rows, which are stored as pointers.
        array_t *entries = array_create(sizeof(sq_trans_connection_entry_t));
        datetime_t time = 0;
        errstack_t *error = sq_trans_connections_report_client(client_, &time, entries);
        EXPECT_EQ(served(), 0);
        if (c.fine) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(time, 77u);
            EXPECT_EQ(array_get_length(entries), be(c.count));
        } else {
            expect_error(error, SQ_ERROR_NETWORK, {"Network connection lost."});
        }
        // Holds for the first case only; the second is valid but has no entries to look at.
        if (c.fine && array_get_length(entries) == 2) {
            // The second entry is checked because reaching it requires stepping over the first
            // text by its own length.
            const auto *second = static_cast<const sq_trans_connection_entry_t *>(array_get(entries, 1));
            EXPECT_STREQ(rope_get_string(second->id), "bb");
            EXPECT_STREQ(rope_get_string(second->name), "BB");
            EXPECT_EQ(second->count, 4u);
        }
        // The entries are cleared while the array still holds them, and only then is the array
        // destroyed.
        sq_trans_connection_entries_clear(entries);
        array_destroy(entries);
    }
}

TEST_F(ReportTransactionTest, ALocalSessionHasNoConnectionsReport) {
    // No server is started: the handle layer must refuse by itself.
    expect_error(sq_handle_report_connections(session_, output()), SQ_HANDLE_REPORT_NO_SERVER,
                 {"Connections report should be run for DSTX server. There is no server in local mode."});
}

}  // namespace

}  // namespace sq_trans_report_test
