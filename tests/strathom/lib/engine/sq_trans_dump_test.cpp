// "Dump" over a loopback pair: the server half on a local session of a real store
// answers the typed client requests; a scripted server checks the client's reading of
// a tuple that does not parse.
#include "engine/sq_trans_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnost.h"
#include "base/tl_metrics.h"
#include "engine/sq_server_transaction.h"
#include "files/o_stream.h"
#include "handle/sq_handle_report.h"
#include "text/misc.h"
#include "../trans/maintenance_pair_fixture.h"

namespace sq_trans_dump_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Collects what a dump writes in a rope attached to the output stream, and its diagnostics in a
// tuple. Both live as long as the test, so a test that runs several dumps has to empty them
// between runs or account for what has gathered.
class DumpTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        tl_test::MaintenancePairTest::SetUp();
        output_ = o_stream_create();
        text_ = rope_create("");
        os_att_rope(output_, text_);
        diagnostics_ = dg_create();
    }
    // The server half runs on its own thread with members of this fixture, so it has to finish
    // before anything is destroyed. The rope is detached while the stream and the rope both still
    // exist, and the base class, which owns the connections, goes last.
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        os_det(output_, text_);
        o_stream_destroy(output_);
        rope_destroy(text_);
        dg_destroy(diagnostics_);
        tl_test::MaintenancePairTest::TearDown();
    }

    // Has to be called before the client half starts, once for each dump, because one call serves
    // a single transaction.
    void serve_dump() {
        serve([this] { return sq_trans_dump_server(server_, log_, session_); });
    }
    // One dump of `type` with `arguments` through the server half.
    errstack_t *dump(const char *type, const std::vector<std::string> &arguments) {
        // The ropes are built from pointer and length, so an argument may hold zero bytes. They
        // stay owned here and are destroyed only after both halves are done.
        std::vector<rope_t *> ropes;
        for (const std::string &argument : arguments)
            ropes.push_back(rope_create_bytes(argument.data(), argument.size()));
        serve_dump();
        errstack_t *error = sq_trans_dump_client(output_, diagnostics_, client_, type, ropes.data(),
                                                 static_cast<uint32_t>(ropes.size()));
        // The server result is OK even when the dump fails: a bad type or argument goes back to
        // the client as the error reply and does not abort the connection.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        for (rope_t *rope : ropes)
            rope_destroy(rope);
        return error;
    }
    // Hands over the text once: the stream is flushed so that buffered output reaches the rope,
    // and the rope is then cleared, so the next call returns only what was written since.
    std::string written() {
        o_stream_flush(output_);
        std::string text = rope_get_string(text_);
        rope_clear(text_);
        return text;
    }
    // The report prints tags in hexadecimal, so a test has to search for this form and not for the
    // raw bytes.
    static std::string hex(const tl_test::Bytes &bytes) {
        rope_t *text = rope_create("");
        misc_bintohex(bytes.data(), bytes.size(), text);
        std::string out = rope_get_string(text);
        rope_destroy(text);
        return out;
    }

    o_stream_t *output_ = nullptr;
    rope_t *text_ = nullptr;
    dg_tuple_t *diagnostics_ = nullptr;
};

TEST_F(DumpTransactionTest, TypesAndTheirArgumentChecks) {
    const std::string tag_bytes = tag_text(1);
    // A zero code means success, and a null `last` means that only the code is checked.
    // ClusterStats is accepted in any case, but "cluster" is not taken for "Cluster". 4294967296
    // is 2 to the power 32, one more than a uint32 can hold. With an empty fourth argument and
    // "extra" as the fifth, the complaint is about the fifth, reported as channel 7.
    // `tag_bytes.substr(1)` is a tag that lacks its first byte.
    const struct {
        const char *type;
        std::vector<std::string> arguments;
        int32_t code;  // 0: success
        const char *last;
    } cases[] = {
        {"ClusterStats", {"YES"}, 0, nullptr},
        {"clusterstats", {"NO"}, 0, nullptr},
        {"cLuStErStAtS", {}, 0, nullptr},
        {"cluster", {"5"}, SQ_ERROR_UNSUPPORTED, "Dump type \"cluster\" is unknown."},
        {"Cluster", {"5", "DumpData", "ListMetaData"}, 0, nullptr},
        {"Cluster", {"5", "DumpData", "ListMetaData", "", "extra"}, SQ_ERROR_UNSUPPORTED,
         "Dump type extra received unexpected data on channel 7."},
        {"Cluster", {"five"}, SQ_ERROR_INVALID_ARGUMENT, "Error parsing received cluster number."},
        {"Cycle", {"-1"}, SQ_ERROR_INVALID_ARGUMENT, "Error parsing received cycle number."},
        {"Index-Tree", {"DumpArray", "DumpGraph", "4294967296"}, SQ_ERROR_INVALID_ARGUMENT,
         "'4294967296' is not a valid uint32."},
        {"Index-Tree", {"DumpArray", "NoDumpGraph", "7"}, 0, nullptr},
        {"BLOBList", {}, SQ_ERROR_INVALID_ARGUMENT, "Didn't receive any cluster number arguments."},
        {"BLOBList", {"1,2,x"}, SQ_ERROR_INVALID_ARGUMENT, "Error parsing received cluster number \"x\"."},
        {"ClusterTable", {"DumpEntireTable", ""}, 0, nullptr},
        {"Tag", {tag_bytes.substr(1), "ListMetaData", "ClusterInfo"}, SQ_ERROR_INVALID_ARGUMENT, nullptr},
        {"Tag", {tag_bytes, "ListMetaData", "ClusterInfo"}, 0, nullptr},
        {"Chunklet", {"00ZZ", "1", "DumpData", "ListMetaData"}, SQ_ERROR_INVALID_ARGUMENT,
         "Error parsing received chunklet hash."},
        {"All-Chunklets", {"DumpData", "ListMetaData", "many"}, SQ_ERROR_INVALID_ARGUMENT,
         "Error parsing received received minimum reference count (many)."},
        {"WorkQueue", {}, 0, nullptr},
    };
    // The cases share one connection without reconnecting, so each also checks that the refusal
    // before it left both sides ready for another transaction.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        errstack_t *error = dump(c.type, c.arguments);
        if (c.code == 0)
            EXPECT_TRUE(ok(error));
        else if (c.last != nullptr)
            expect_error(error, c.code, {c.last});
        else
            expect_error(error, c.code, {});
        EXPECT_EQ(written(), "");  // the dumps of this build write nothing
    }
    // The tuple is not cleared inside the loop, so this one check covers all the cases together.
    EXPECT_EQ(dg_sum(diagnostics_), 0u);
}

// Speaks the client's side by hand to see the raw reply: dump text on channel 0, the error on
// channels 1 and 2, and the diagnostic tuple on channel 3. A tuple without counts is sent as "()"
// and not left out.
TEST_F(DumpTransactionTest, AnEmptyDumpAnswersSuccessAndAnEmptyTuple) {
    serve_dump();
    send({{0, "Dump"}, {1, "RetrieveQueue"}});
    tr_end(client_);
    tr_wait_end(client_);
    EXPECT_TRUE(ok(sq_trans_error_read(client_, 1, 2)));
    EXPECT_EQ(take(0), "");
    EXPECT_EQ(take(3), "()");
    tr_finish(client_);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// Without arguments the report covers both stored blobs, and with a tag it covers that blob alone.
// The check that the other tag is missing matters as much as the check that the requested one is
// there.
TEST_F(DumpTransactionTest, TheBlobsReportListsOneOrEveryBlob) {
    store_blob(1, data_pieces(1, 2, 2000));
    store_blob(2, data_pieces(5, 1, 3000));
    ASSERT_TRUE(ok(dump("BLOBSReport", {})));
    std::string text = written();
    EXPECT_NE(text.find("STRATHOM BLOBS REPORT"), std::string::npos) << text;
    EXPECT_NE(text.find(hex(tag(1))), std::string::npos) << text;
    EXPECT_NE(text.find(hex(tag(2))), std::string::npos) << text;

    ASSERT_TRUE(ok(dump("BLOBSReport", {tag_text(2)})));
    text = written();
    EXPECT_EQ(text.find(hex(tag(1))), std::string::npos) << text;
    EXPECT_NE(text.find(hex(tag(2))), std::string::npos) << text;

    // A tag that is one byte short is refused by its length, and nothing may have reached the
    // output by then.
    expect_error(dump("BLOBSReport", {tag_text(2).substr(1)}), SQ_ERROR_TAG_LENGTH, {});
    EXPECT_EQ(written(), "");

    // The handle layer asks a server with the dump feature through "Dump".
    set_features("SQ_SERVER_FEATURES_DUMP_BLOBS_REPORT");
    // The handle function drives the client half itself, so the server half is started directly
    // here and not through `dump`, which would run a second client.
    serve_dump();
    ASSERT_TRUE(ok(sq_handle_report_blob(&remote_, output_, "", log_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    text = written();
    EXPECT_NE(text.find(hex(tag(1))), std::string::npos) << text;
    EXPECT_NE(text.find(hex(tag(2))), std::string::npos) << text;
}

TEST_F(DumpTransactionTest, MetricsWithResetLeaveEveryMetricAtZero) {
    // The registry is shared by the whole process. It is created only if there is none, and taken
    // down at the end only if this test created it, so a registry set up elsewhere survives.
    const bool own_registry = tl::metrics::registry() == nullptr;
    if (own_registry)
        tl_metrics_initialise();
    tl_metrics_record("dump test metric", 1000);
    // The dump that asks for the reset still lists the metric, so the text is made before the
    // values are cleared. The second dump no longer lists it, and the line about nanoseconds
    // proves that a report was written and the metric is not missing merely because the output was
    // empty.
    ASSERT_TRUE(ok(dump("Metrics", {"ResetMetrics"})));
    EXPECT_NE(written().find("dump test metric"), std::string::npos);
    ASSERT_TRUE(ok(dump("Metrics", {"NoResetMetrics"})));
    const std::string after = written();
    EXPECT_EQ(after.find("dump test metric"), std::string::npos) << after;
    EXPECT_NE(after.find("Times are in nanoseconds."), std::string::npos) << after;
    if (own_registry)
        tl_metrics_finalise();
}

TEST_F(DumpTransactionTest, AnUnparsableTupleIsAnErrorAfterTheTextArrived) {
    // A missing opening or closing bracket makes the tuple unreadable, while an empty text is
    // accepted and counts as no diagnostics.
    const struct {
        const char *tuple;
        bool parses;
    } cases[] = {{"(W2,E1)", true}, {"(x", false}, {"W1)", false}, {"", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tuple);
        // The scripted server waits for the dump type on channel 1 and then sends text, tuple and
        // an empty error reply, so the tuple is the only thing that can fail. It holds `c` by
        // reference, which is sound because `served()` returns within the same pass of the loop.
        serve([this, &c] {
            tr_wait_channel_end(server_, 1);
            tr_write_string(server_, 0, "dumped text\n");
            tr_write_string_end(server_, 3, c.tuple);
            sq_trans_error_write(server_, nullptr, 1, 2);
            tr_end(server_);
            tr_wait_end(server_);
            tr_finish(server_);
            return 0;
        });
        // Without this, the sum of 3 from the first case would carry over into the following ones.
        dg_clear(diagnostics_);
        errstack_t *error = sq_trans_dump_work_queue(output_, diagnostics_, client_);
        EXPECT_EQ(served(), 0);
        if (c.parses) {
            EXPECT_TRUE(ok(error));
        } else {
            expect_error(error, SQ_ERROR_NETWORK, {"Received invalid diagnostic tuple from the server."});
        }
        // The text counts as delivered even when the tuple is bad, so a caller can get an error
        // and output together.
        EXPECT_EQ(written(), "dumped text\n");
        // "(W2,E1)" adds two and one to make 3. A tuple that fails to parse must add nothing, so
        // "W1)" leaves the sum at 0 and not at 1.
        EXPECT_EQ(dg_sum(diagnostics_), std::string(c.tuple) == "(W2,E1)" ? 3u : 0u);
    }
}

TEST_F(DumpTransactionTest, TooManyArgumentsIsAnAssertion) {
    // Null entries are enough because the process has to stop on the count of eight. The death
    // test runs the call in a child process, so the connection of this test is not used up.
    std::vector<rope_t *> ropes(8, nullptr);
    EXPECT_DEATH((void)sq_trans_dump_client(output_, nullptr, client_, "WorkQueue", ropes.data(), 8),
                 "Too many arguments.");
}

}  // namespace

}  // namespace sq_trans_dump_test
