/*
 * Checks the context that a dump carries along: its output stream, diagnostics, log and, for a
 * remote dump, the transaction with the client. Warnings go through the context to the stream and
 * are counted in the diagnostics. A remote context also looks for a cancel request on the
 * transaction, which the tests provide through a loopback connection. The fixture owns the objects
 * lent to a context, so each test destroys its context before the fixture tears them down.
 */
#include "engine/sq_dump_context.h"

#include <gtest/gtest.h>

#include <string>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "files/o_stream.h"
#include "lib_tellumar_c/net/net_test_support.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_dump_context_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

// Holds both ends of a connection in one process. The network members stay null unless a test
// calls connect(), and TearDown relies on that.
class DumpContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        stream_ = o_stream_create();
        rope_ = rope_create(nullptr);
        // From here on, whatever is written to the stream collects in the rope, where text() reads
        // it back.
        os_att_rope(stream_, rope_);
        diagnostics_ = dg_create();
        log_ = log_create(nullptr, "dump", nullptr);
    }
    // Releases users before what they use: transactions before their connections, and the stream
    // before the rope attached to it. The null checks serve local tests and a connect() that
    // stopped halfway.
    void TearDown() override {
        if (client_ != nullptr)
            transact_destroy(client_);
        if (server_ != nullptr)
            transact_destroy(server_);
        for (cs_t *connection : {client_connection_, server_connection_}) {
            if (connection != nullptr) {
                // Closing a connection can itself return an error stack. It is of no interest to
                // the test but still has to be freed.
                errstack_t *error = cs_destroy(connection);
                if (error != nullptr)
                    es_destroy(error);
            }
        }
        if (listener_ != nullptr)
            tl_socket_close(listener_);
        log_destroy(log_);
        dg_destroy(diagnostics_);
        o_stream_destroy(stream_);
        rope_destroy(rope_);
    }
    // Client and server run on one thread. The connect can complete before the accept because the
    // listening socket queues the incoming connection.
    void connect() {
        uint16_t port = 0;
        listener_ = tl_test::listen_loopback(&port);
        ASSERT_NE(listener_, nullptr);
        ASSERT_TRUE(ok(cs_connect("127.0.0.1", port, 10000, nullptr, nullptr, &client_connection_)));
        ASSERT_TRUE(ok(cs_accept(listener_, 10000, nullptr, &server_connection_)));
        client_ = transact_create(client_connection_);
        server_ = transact_create(server_connection_);
    }
    // The client writes `text` on channel 2; the server has received it when this returns.
    void client_says(const char *text) {
        ASSERT_TRUE(ok(transact_write_string(client_, 2, text)));
        // Without the flush the text could stay in the client's write buffer, and the wait on the
        // server side would not see it.
        ASSERT_TRUE(ok(transact_flush_channel(client_, 2)));
        ASSERT_TRUE(tr_wait_available(server_, 2, std::string(text).size()));
    }
    // Uses the rope's length instead of stopping at the first zero byte.
    std::string text() const { return std::string(rope_get_string(rope_), rope_get_length(rope_)); }

    o_stream_t *stream_ = nullptr;
    rope_t *rope_ = nullptr;
    dg_tuple_t *diagnostics_ = nullptr;
    log_t *log_ = nullptr;
    tl_socket_t *listener_ = nullptr;
    cs_t *client_connection_ = nullptr;
    cs_t *server_connection_ = nullptr;
    transact_t *client_ = nullptr;
    transact_t *server_ = nullptr;
};

TEST_F(DumpContextTest, LocalWarningsAreWrittenAndCounted) {
    sq_dump_context *context = sq_dump_context_create_local(stream_, diagnostics_, log_);
    EXPECT_EQ(sq_dump_context_get_stream(context), stream_);
    EXPECT_EQ(sq_dump_context_get_log(context), log_);
    // A local context has no transaction, so there is nothing to take an observe object from.
    EXPECT_EQ(sq_dump_context_get_observe(context), nullptr);
    sq_dump_context_warning(context, "first");
    sq_dump_context_warning_printf(context, "cluster %u is odd", 7u);
    // Both forms of warning add the "W: " prefix and the line break themselves, so callers pass
    // the bare message.
    EXPECT_EQ(text(), "W: first\nW: cluster 7 is odd\n");
    EXPECT_EQ(diagnostics_->warnings, 2u);
    EXPECT_EQ(sq_dump_context_check_cancel(context), nullptr);  // a local dump is never cancelled
    sq_dump_context_destroy(context);
}

TEST_F(DumpContextTest, ChecksInOrder) {
    EXPECT_NE(tl_test::assertion_of([] { sq_dump_context_check(nullptr); }).find("Dump context is NULL."),
              std::string::npos);
    sq_dump_context *context = sq_dump_context_create_local(stream_, diagnostics_, log_);
    // The checks run on a copy with one field damaged. The original stays intact, serves to reset
    // the copy before the next case and is the only one destroyed.
    sq_dump_context broken = *context;
    broken.log = nullptr;
    EXPECT_NE(tl_test::assertion_of([&] { sq_dump_context_check(&broken); })
                  .find("Dump context does not have log object."),
              std::string::npos);
    broken = *context;
    // A context that is not local must have a transaction. The copy still has none, so the flag
    // and the pointer contradict each other.
    broken.local = false;  // no transaction
    EXPECT_NE(tl_test::assertion_of([&] { sq_dump_context_check(&broken); })
                  .find("Dump context local/p_tr conflict."),
              std::string::npos);
    broken = *context;
    broken.magic2 = 0;
    EXPECT_NE(tl_test::assertion_of([&] { sq_dump_context_check(&broken); }).find("Dump context MAG2."),
              std::string::npos);
    // Creation applies the same check, so a context without a log is refused at once and not at
    // its first use.
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_dump_context_create_local(stream_, diagnostics_, nullptr); })
                  .find("Dump context does not have log object."),
              std::string::npos);
    sq_dump_context_destroy(context);
}

TEST_F(DumpContextTest, RemoteCancelIsRememberedWithoutPollingAgain) {
    connect();
    sq_dump_context *context = sq_dump_context_create_remote(stream_, diagnostics_, log_, server_);
    EXPECT_EQ(sq_dump_context_get_observe(context), transact_get_observe(server_));
    // The check must return at once when no text has arrived, since a dump calls it while it is
    // working.
    EXPECT_EQ(sq_dump_context_check_cancel(context), nullptr);  // nothing waiting
    client_says("Cancelled?");
    // The comparison covers the whole text, so a mere prefix match does not cancel. The ten bytes
    // are also taken off the channel, which lets the next text match by itself.
    EXPECT_EQ(sq_dump_context_check_cancel(context), nullptr);  // not exactly "Cancel"
    client_says("Cancel");
    expect_error(sq_dump_context_check_cancel(context), SQ_ERROR_CANCELLED, {"Dump cancelled by remote client."});
    client_says("more");  // left alone: the answer is remembered
    expect_error(sq_dump_context_check_cancel(context), SQ_ERROR_CANCELLED, {"Dump cancelled by remote client."});
    // All four bytes of "more" are still waiting, which proves that the second answer came from
    // the context and not from another read.
    EXPECT_EQ(transact_get_available(server_, 2), 4u);
    sq_dump_context_destroy(context);
}

}  // namespace

}  // namespace sq_dump_context_test
