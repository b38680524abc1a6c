// The TCP master server over loopback: client limit, IP patterns, port retries, PID
// file, termination, the authentication deadline and read limit, and the command
// line reader. Tests that request a termination rely on running in a process of
// their own (as under CTest): the termination flags are process-wide and sticky.
#include "net/server.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnost.h"
#include "base/miscsys.h"
#include "files/file.h"
#include "files/i_stream.h"
#include "files/o_stream.h"
#include "files/pid_file.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace server_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

using namespace std::chrono_literals;

// What the test connection function does with its client.
enum class Serve {
    UntilClosed,       // reads until the peer closes
    UntilTerminated,   // polls until a termination is requested, then ends a little later
    Authenticated,     // reports authentication, then reads until the peer closes
};

// Shared between the test body and the threads that run `serve`, hence the atomics. `served` and
// `ended` double as signals: a test waits on one of them before it reads the other fields.
struct Context {
    Serve serve = Serve::UntilClosed;
    std::atomic<int> served{0};
    std::atomic<int> ended{0};
    std::atomic<int> refused{0};
    std::atomic<int> null_records{0};
    std::atomic<uint64_t> last_id{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> read_failed{false};
    std::atomic<std::thread::id> thread;  // the last client thread; several may write it
    tl_test::CapturedLog *log = nullptr;
};

Context *g_context = nullptr;  // the client-limit function has no user argument

// Waits up to a minute for `condition`: its time on a slow or loaded machine.
template <typename Fn>
bool eventually(Fn condition) {
    // 6000 rounds of 10 ms make the minute. A condition that already holds returns without any
    // sleep, so a passing test costs only the time the server really needs.
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a condition that became true during it still counts.
    return condition();
}

// Runs on the thread that serves the client and returns only when the connection ends or a read
// fails. It adds each count to `bytes`, so tests can compare the sum with what they sent.
void read_until_closed(cs_t *connection, Context *context) {
    char buffer[4096];
    for (;;) {
        int64_t count = cs_read(connection, buffer, 1);
        if (count <= 0) {
            // A count of 0 is the peer's close and a negative one a failed read. The read limit
            // test relies on this difference, because both end the loop in the same way.
            context->read_failed = count < 0;
            return;
        }
        context->bytes += static_cast<uint64_t>(count);
    }
}

// The connection function of every TestServer. It finds its Context through the server's
// `user_data`, records what it was given, then acts as `Context::serve` says. `record` may be
// null, as it is when the accepting thread serves the client itself, so it is counted here rather
// than assumed.
void serve(server_t *server, cs_t *connection, log_t *, server_thread_arg_t *record) {
    auto *context = static_cast<Context *>(server->user_data);
    context->last_id = cs_get_id(connection);
    context->thread = std::this_thread::get_id();
    if (record == nullptr)
        ++context->null_records;
    // Raised only after the id, thread and null record are stored: a test that has seen the new
    // `served` value can read those fields without further waiting.
    ++context->served;
    switch (context->serve) {
    case Serve::UntilClosed:
        read_until_closed(connection, context);
        break;
    case Serve::Authenticated:
        // Has to come before the reading starts: with `require_authentication` set, the
        // unauthenticated limit would otherwise still apply, and a 200000-byte client would fail
        // at 65536 bytes.
        server_client_authenticated(connection, record);
        read_until_closed(connection, context);
        break;
    case Serve::UntilTerminated: {
        // Ends only after the stopping server has hurried this client (its deadline is
        // set), a little later.
        while (!ms_is_soft_terminating())
            std::this_thread::sleep_for(10ms);
        // The deadline is a plain field that the stopping server writes from another thread, so it
        // is read through an atomic reference. Any value other than 0 means the client was
        // hurried.
        const auto hurried = [connection] { return std::atomic_ref<datetime_t>(connection->deadline).load() != 0; };
        EXPECT_TRUE(eventually(hurried)) << "the stopping server did not hurry the client within a minute";
        // Keeps this client alive a little past the hurrying. A server that returned without
        // waiting for its clients would then be caught with `ended` still too low.
        std::this_thread::sleep_for(200ms);
        break;
    }
    }
    // The last step on every path, so `ended` equal to `served` means that no client is still
    // inside this function.
    ++context->ended;
}

// Receives only the connection, so it counts through `g_context`. A test that expects refusals
// must point that at its own Context before the server starts.
void refused(cs_t *) { ++g_context->refused; }

// A plain client socket on the server's port.
tl_socket_t *connect_to(uint16_t port) {
    // Stays null when the connect fails. The failure is reported but does not stop the calling
    // test, which has to check the result itself where it matters.
    tl_socket_t *socket = nullptr;
    EXPECT_TRUE(ok(tl_socket_connect("127.0.0.1", port, 5000, 0, nullptr, &socket)));
    return socket;
}

// True when the server closed the client's socket within a minute.
bool closed_by_server(tl_socket_t *socket) {
    // 600 waits of a tenth of a second each make the minute. Bytes that arrive before the close
    // are read one at a time and dropped, and each one uses up a round.
    for (int i = 0; i < 600; ++i) {
        bool available = false;
        // An error while waiting counts as a close too, since a reset connection may show up this
        // way. The error is owned here and has to be destroyed.
        if (errstack_t *error = tl_socket_wait_readable(socket, 100000, &available)) {
            es_destroy(error);
            return true;
        }
        if (!available)
            continue;
        char byte = 0;
        int64_t count = tl_socket_recv(socket, &byte, 1);
        // Both an orderly close (0) and a failed receive (negative) mean the connection is gone.
        if (count <= 0)
            return true;
    }
    return false;
}

// One server under test, run on a thread of its own.
class TestServer {
public:
    // Builds a server that is ready to start but not running, so a test can still change its
    // fields before `start`. The capture is attached before the server gets the log, which lets it
    // see messages from the first one on.
    TestServer() {
        log_ = log_create(nullptr, nullptr, nullptr);
        captured.attach(log_);
        initerr_text_ = rope_create("");
        initerr_ = o_stream_create();
        os_att_rope(initerr_, initerr_text_);
        diag_ = dg_create();
        server = server_create();
        server->log = log_;
        server->initerr = initerr_;
        server->diag = diag_;
        rope_set_string(server->listen_ip, "127.0.0.1");
        rope_set_string(server->server_ip, "*");
        rope_set_string(server->client_ip, "*");
        // Tests depend on these defaults: the run-time change expects "from 4 to 9" and the
        // parameter table a hard timeout of 1.
        server->max_clients = 4;
        server->accept_timeout_ms = 10000;
        server->hard_timeout_s = 1;
        server->connection_fn = serve;
        server->user_data = &context;
        context.log = &captured;
        server->client_limit_fn = refused;
    }
    // The order matters. The thread is joined first because it uses the server, and destroying a
    // joinable std::thread would end the process. The server goes next, as it points at the log,
    // stream and diagnostics that are destroyed after it.
    ~TestServer() {
        stop();
        server_destroy(server);
        dg_destroy(diag_);
        o_stream_destroy(initerr_);
        rope_destroy(initerr_text_);
        log_destroy(log_);
    }

    // Starts the server and waits until it listens; false when it ended at once.
    bool start() {
        // `error_` is written before `done_` is set, so whoever sees `done_` true can also rely on
        // the stored result.
        thread_ = std::thread([this] { error_ = server_start(server); done_ = true; });
        // Either a bound port or an early end stops the waiting. `done_` is then tested again, so
        // a server that has already returned counts as not started even if it had bound a port.
        return eventually([this] { return server_get_bound_port(server) != 0 || done_; }) && !done_;
    }
    // Ends the accept loop and waits for the start to return; its result.
    errstack_t *stop() {
        // Covers a server that was never started and one already joined, which is why the
        // destructor can call this after a test has stopped the server itself.
        if (!thread_.joinable())
            return nullptr;
        server_stop(server);
        thread_.join();
        // Hands the error to the caller and clears the member, so a later `stop` or `result`
        // cannot return the same error twice.
        errstack_t *error = error_;
        error_ = nullptr;
        return error;
    }
    uint16_t port() const { return server_get_bound_port(server); }
    std::string initerr() const { return rope_get_string(initerr_text_); }
    std::thread::id thread_id() const { return thread_.get_id(); }
    // Waits without asking the server to stop, for tests in which it must end by itself.
    void join() { thread_.join(); }
    // Call this only after `join`, since until then the server's thread may still write the
    // member. The caller takes over the error.
    errstack_t *result() { return std::exchange(error_, nullptr); }
    bool done() const { return done_; }

    server_t *server = nullptr;
    Context context;
    tl_test::CapturedLog captured;

private:
    log_t *log_ = nullptr;
    rope_t *initerr_text_ = nullptr;
    o_stream_t *initerr_ = nullptr;
    dg_tuple_t *diag_ = nullptr;
    std::thread thread_;
    std::atomic<bool> done_{false};
    errstack_t *error_ = nullptr;
};

// The base class's set-up runs first and its tear-down last, so the thread library is up only
// while the temporary directory exists.
class ServerTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
    }
    void TearDown() override {
        tl_thread_finalise();
        TempDirTest::TearDown();
    }
};

TEST_F(ServerTest, SecondClientBeyondMaxClientsGoesToTheLimitCallback) {
    TestServer test;
    // Needed before `start`: the limit callback dereferences this pointer on the server's side as
    // soon as a client is refused.
    g_context = &test.context;
    test.server->max_clients = 1;
    ASSERT_TRUE(test.start());
    tl_socket_t *first = connect_to(test.port());
    ASSERT_TRUE(eventually([&] { return test.context.served == 1; }));
    EXPECT_EQ(test.context.last_id, 1u);  // connection numbers start at 1
    // Connected only once the first client is being served. With a limit of 1 the single place is
    // then surely taken, and it is this client that gets refused.
    tl_socket_t *second = connect_to(test.port());
    ASSERT_TRUE(eventually([&] { return test.context.refused == 1; }));
    EXPECT_TRUE(closed_by_server(second));
    EXPECT_EQ(test.context.served, 1);
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_INFORMATION, "[0] New server client high watermark reached at 1 (of 1)."));
    EXPECT_TRUE(test.captured.has(
        LOG_LEVEL_ERROR,
        "[0] The master server hit its client limit of 1. As a result, the master server terminated a connection. To "
        "increase the client limit, increase the MaxClients setting in the master record of your Generic Server "
        "server configuration file."));
    tl_socket_close(first);
    tl_socket_close(second);
    // Closing `first` ends its serving function, but the thread leaves the registry a little
    // later. Waiting for 0 shows that the place is given back without any help from the stop.
    ASSERT_TRUE(eventually([&] { return server_thread_count(test.server->registry) == 0; }));
    EXPECT_TRUE(ok(test.stop()));
    EXPECT_EQ(test.context.ended, 1);
    EXPECT_EQ(test.context.null_records, 0);
}

TEST_F(ServerTest, MaxClientsZeroServesOnTheAcceptingThread) {
    TestServer test;
    test.server->max_clients = 0;
    ASSERT_TRUE(test.start());
    // One client at a time: the accepting thread is busy inside `serve` until the client closes,
    // so a second one could not be served before the first has ended.
    for (uint64_t n = 1; n <= 2; ++n) {
        tl_socket_t *client = connect_to(test.port());
        ASSERT_TRUE(eventually([&] { return test.context.served == static_cast<int>(n); }));
        tl_socket_close(client);
        ASSERT_TRUE(eventually([&] { return test.context.ended == static_cast<int>(n); }));
    }
    EXPECT_EQ(test.context.null_records, 2);
    // Compared before the stop, because a joined std::thread no longer has the id of the thread it
    // ran.
    EXPECT_EQ(test.context.thread.load(), test.thread_id());
    EXPECT_TRUE(ok(test.stop()));
}

TEST_F(ServerTest, IpPatternsDecideWhoIsAdmitted) {
    struct Case {
        const char *server_ip;
        const char *client_ip;
        bool admitted;
        const char *line;  // start of the Severe line of a refusal
    };
    const Case cases[] = {
        {"*", "*", true, nullptr},
        {"*", "127.*.*.*,::1", true, nullptr},
        {"*", "10.*.*.*", false, "[0] The server rejected a connection from 127.0.0.1 to 127.0.0.1 because the "
                                 "client's IP address did not match the master server's Client IP pattern of "
                                 "\"10.*.*.*\"."},
        {"*", "1.2.3", false, "[0] The server rejected a connection from 127.0.0.1 to 127.0.0.1 because the client's"},
        {"10.0.0.1", "*", false, "[0] The server rejected a connection from 127.0.0.1 to 127.0.0.1 because the "
                                 "server's IP address did not match the master server's IP pattern of\"10.0.0.1\"."},
    };
    // All servers run at once, so the test waits for one accept-loop second only.
    std::vector<std::unique_ptr<TestServer>> servers;
    std::vector<tl_socket_t *> clients;
    for (const Case &c : cases) {
        servers.push_back(std::make_unique<TestServer>());
        rope_set_string(servers.back()->server->server_ip, c.server_ip);
        rope_set_string(servers.back()->server->client_ip, c.client_ip);
        ASSERT_TRUE(servers.back()->start());
        clients.push_back(connect_to(servers.back()->port()));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].server_ip) + " / " + cases[i].client_ip);
        TestServer &test = *servers[i];
        if (cases[i].admitted) {
            EXPECT_TRUE(eventually([&] { return test.context.served == 1; }));
        } else {
            // The close is awaited first, so the decision has been made by the time the served
            // count and the log are looked at.
            EXPECT_TRUE(closed_by_server(clients[i]));
            EXPECT_EQ(test.context.served, 0);
            EXPECT_EQ(test.captured.count(LOG_LEVEL_SEVERE, cases[i].line), 1u);
        }
        tl_socket_close(clients[i]);
    }
    for (auto &test : servers)
        server_stop(test->server);  // all at once; the destructors wait
}

TEST_F(ServerTest, TakenPortIsRetriedThenGivenUp) {
    uint16_t port = 0;
    tl_socket_t *holder = tl_test::listen_loopback(&port);
    ASSERT_NE(holder, nullptr);
    TestServer test;
    test.server->port = port;
    test.server->port_timeout = 3;
    auto begin = std::chrono::steady_clock::now();
    // Called directly on the test's thread, since it has to return by itself once the port is
    // given up. The holder keeps the port for the whole call, so no attempt can succeed.
    errstack_t *error = server_start(test.server);
    // A timeout of 3 gives three attempts spread over about three seconds. The bound stays 100 ms
    // below that to leave room for timer differences, yet still catches attempts made without a
    // pause.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2900ms);
    ASSERT_NE(error, nullptr);
    std::vector<std::string> all = tl_test::entries(error);
    // Guards the index below. Entries before the last two hold the cause as reported from further
    // down and are left unchecked.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "Error creating server socket.");
    EXPECT_EQ(all.back(), "Error starting the server.");
    es_destroy(error);
    std::string trying = "Trying to acquire port " + std::to_string(port) + "...";
    EXPECT_EQ(test.initerr(), trying + trying + trying);
    tl_socket_close(holder);
}

TEST_F(ServerTest, PidFileOfALiveInstanceRefusesTheStart) {
    std::string pid_path = path("server.pid");
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // The child plays the running instance: it locks the PID file, reports through `ready`, then
    // blocks on `release` so that it stays alive with the lock held. Forking before the TestServer
    // is made keeps the server's streams and log out of the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t status = 0;
        uint64_t pid = 0;
        file_t *file = nullptr;
        errstack_t *error = pid_file_lock(pid_path.c_str(), nullptr, &status, &pid, &file);
        char byte = error == nullptr && status == PID_FILE_LOCKED ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        // Ends the child without running exit handlers or destructors, which belong to the
        // parent's copy of the test program.
        _exit(0);
    }
    char byte = 0;
    // Waiting for the byte closes the race with the child: before it arrives the file may not be
    // locked yet, and the start could succeed.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    TestServer test;
    test.server->pid_file = rope_create(pid_path.c_str());
    expect_error(server_start(test.server), TL_ERROR_EXISTS,
                 {"The server's PID file \"" + pid_path + "\" contains a PID value of " + std::to_string(child) +
                      " and a process with that PID exists. In addition, the PID file is locked.",
                  "Cannot start server as a server is already running! ", "Error starting the server."});
    EXPECT_EQ(server_get_bound_port(test.server), 0);  // no socket was bound

    // Any byte wakes the child, whose exit drops the lock; the wait then reaps it so that no
    // zombie stays behind.
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(ServerTest, PidFileIsHeldWhileRunningAndDeletedAtDestroy) {
    std::string pid_path = path("server.pid");
    {
        TestServer test;
        test.server->pid_file = rope_create(pid_path.c_str());
        ASSERT_TRUE(test.start());
        EXPECT_TRUE(std::filesystem::exists(pid_path));
        // A second instance sees this one running.
        TestServer second;
        second.server->pid_file = rope_create(pid_path.c_str());
        // The refusal holds within one process too, where the PID in the file is the caller's own.
        errstack_t *error = server_start(second.server);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), TL_ERROR_EXISTS);
        es_destroy(error);
        EXPECT_TRUE(ok(test.stop()));
        // Stopping alone leaves the file in place. It goes when the scope ends and the servers are
        // destroyed, which the check after the block confirms.
        EXPECT_TRUE(std::filesystem::exists(pid_path));
    }
    EXPECT_FALSE(std::filesystem::exists(pid_path));
}

TEST_F(ServerTest, SoftTerminationHurriesClientsAndWaitsForThem) {
    TestServer test;
    test.context.serve = Serve::UntilTerminated;
    ASSERT_TRUE(test.start());
    tl_socket_t *a = connect_to(test.port());
    tl_socket_t *b = connect_to(test.port());
    // Both clients must be in `serve` before the request, or the server could shut down without
    // having two clients to hurry.
    ASSERT_TRUE(eventually([&] { return test.context.served == 2; }));
    auto begin = std::chrono::steady_clock::now();
    ms_request_soft_termination(1);
    ASSERT_TRUE(eventually([&] {
        return test.captured.has(LOG_LEVEL_NOTICE,
                                 "[0] Received SOFT termination signal. Cancelling operations before shutting down ...");
    }));
    // The accept loop sees the request at its next wake, within one wait (1 s); the
    // bound leaves room for a sanitizer build on busy cores and stays far below the
    // clients' deadlines (30 s), which a stop that waited for them would meet first.
    EXPECT_LE(std::chrono::steady_clock::now() - begin, 5s);
    // Joined rather than stopped: the termination request alone has to bring the accept loop to
    // its end. Both sockets stay open until afterwards, so no client can end merely because its
    // peer went away.
    test.join();
    EXPECT_EQ(test.context.ended, 2);  // the start returned only after both clients ended
    EXPECT_TRUE(ok(test.result()));
    EXPECT_EQ(test.captured.count(LOG_LEVEL_WARNING, "[0] Terminating client."), 2u);
    tl_socket_close(a);
    tl_socket_close(b);
}

TEST_F(ServerTest, UnauthenticatedClientIsDroppedAfterTheMasterTimeout) {
    TestServer test;
    test.server->require_authentication = true;
    // Serves as the login deadline here. The default `UntilClosed` behaviour never reports
    // authentication, so the client is due to be dropped after 300 ms although it does nothing
    // wrong on the wire.
    test.server->accept_timeout_ms = 300;
    ASSERT_TRUE(test.start());
    tl_socket_t *client = connect_to(test.port());
    ASSERT_TRUE(eventually([&] { return test.context.served == 1; }));
    EXPECT_TRUE(closed_by_server(client));
    EXPECT_TRUE(eventually([&] { return test.context.ended == 1; }));
    tl_socket_close(client);
    EXPECT_TRUE(ok(test.stop()));
    // Counted for the churn summary, written at the latest when the server stops.
    EXPECT_TRUE(test.captured.contains("1 were dropped for not logging in within 300 ms"));
}

TEST_F(ServerTest, UnauthenticatedClientMaySendAtMost64KiB) {
    struct Case {
        Serve serve;
        size_t total;
        bool fails;
    };
    // The limit is inclusive: 65536 bytes are all delivered, and one more makes a read fail. The
    // third row goes far beyond it to show that authentication lifts the limit.
    const Case cases[] = {
        {Serve::UntilClosed, 65536, false},
        {Serve::UntilClosed, 65537, true},
        {Serve::Authenticated, 200000, false},
    };
    std::vector<std::unique_ptr<TestServer>> servers;  // run at once: one accept-loop second
    for (const Case &c : cases) {
        servers.push_back(std::make_unique<TestServer>());
        servers.back()->context.serve = c.serve;
        servers.back()->server->require_authentication = true;
        ASSERT_TRUE(servers.back()->start());
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        TestServer &test = *servers[i];
        SCOPED_TRACE(c.total);
        tl_socket_t *client = connect_to(test.port());
        ASSERT_NE(client, nullptr);
        std::vector<char> bytes(c.total, 'x');
        size_t sent = 0;
        // A send may take only part of the buffer, so the loop continues from `sent`. It gives up
        // on a failure, which is expected when the server drops the client that goes over the
        // limit.
        while (sent < bytes.size()) {
            int64_t n = tl_socket_send(client, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        if (!c.fails) {
            // Closing waits until everything has been counted. The failing row skips this, as its
            // total is never reached.
            EXPECT_TRUE(eventually([&] { return test.context.bytes == c.total; }));
        }
        tl_socket_close(client);
        ASSERT_TRUE(eventually([&] { return test.context.ended == 1; }));
        EXPECT_EQ(test.context.read_failed, c.fails);
        // In the failing row the reader may have counted fewer bytes than the limit when the read
        // failed, so only an upper bound can be checked.
        EXPECT_LE(test.context.bytes, c.fails ? SERVER_UNAUTHENTICATED_READ_LIMIT : c.total);
        server_stop(test.server);
    }
}

TEST_F(ServerTest, MaxClientsChangesAtRunTime) {
    TestServer test;
    server_set_max_clients(test.server, 9);
    EXPECT_EQ(test.server->max_clients, 9u);
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_NOTICE, "[0] Server setting MaxClients changed from 4 to 9."));
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_NOTICE, "[0] Current server connection count is 0."));
    // Zero is a valid setting before the start, where it means serving on the accepting thread,
    // but a change to it through this function is refused.
    EXPECT_ASSERTION(server_set_max_clients(test.server, 0), "Attempted to set MaxClients to 0.");
}

TEST_F(ServerTest, ChecksNameTheFirstMissingField) {
    EXPECT_ASSERTION(server_check(nullptr), "Server is NULL.");
    TestServer test;
    test.server->connection_fn = nullptr;
    EXPECT_ASSERTION(server_check(test.server), "Server connection is NULL.");
    // `connection_fn` is still null here, so getting the background message shows that this flag
    // is checked before the connection function.
    test.server->background = 2;
    EXPECT_ASSERTION(server_check(test.server), "Server background flag is invalid.");
    // Both fields get valid values again before the server is destroyed at the end of the test.
    test.server->background = 0;
    test.server->connection_fn = serve;
}

TEST_F(ServerTest, ParameterTableAndBanners) {
    TestServer test;
    test.server->port = 1062;
    test.server->max_memory = 0;
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    server_print_parameters(stream, test.server);
    // Pushes what the stream still buffers into the rope; without it the text read next could be
    // incomplete.
    o_stream_flush(stream);
    std::string table = rope_get_string(text);
    // 36 characters are the heading and its underline, 17 characters and a line feed each.
    EXPECT_EQ(table.substr(0, 36), "Server Parameters\n-----------------\n");
    EXPECT_NE(table.find("Server name   = Generic Server\n"), std::string::npos);
    EXPECT_NE(table.find("Listen IP     = 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(table.find("Port          = 1062\n"), std::string::npos);
    EXPECT_NE(table.find("HardTimeout s = 1\n"), std::string::npos);
    EXPECT_NE(table.find("Setmem   fn?  = No\n"), std::string::npos);
    o_stream_destroy(stream);
    rope_destroy(text);

    // The banners are written by plain calls on a server that never ran, so nothing has to be
    // started or stopped for them.
    server_log_start(test.server);
    server_log_stop(test.server);
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_NOTICE, "[0] ==========(Generic Server Master Server Started)=========="));
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_DEBUG, "[0] Max clients        = 4"));
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_DEBUG, "[0] Periodic fn?       = No"));
    EXPECT_TRUE(test.captured.has(LOG_LEVEL_NOTICE, "[0] ==========(Generic Server Master Server Stopped)=========="));
}

TEST(ServerReadLineTest, KeepsPrintableCharactersOfOneLine) {
    if (!es_is_initialised()) es_initialise();
    struct Case {
        std::string input;
        std::vector<std::string> lines;  // lines read before the end
    };
    // Bytes outside the printable range vanish wherever they stand, so "a", three such bytes and
    // "b" give "ab". Blanks are cut at both ends but kept inside, as in "open  store". Text
    // without a line feed is no line. The literal before "b" is split because "b" is a hex digit
    // and would otherwise join the escape.
    const Case cases[] = {
        {std::string("\xff\xfb\x01HELP\n"), {"HELP"}},
        {std::string("\xff\x01HELP\n"), {"HELP"}},
        {" \t open  store \t\r\nEND\n", {"open  store", "END"}},
        {std::string("a\x01\x7f\x80" "b\n"), {"ab"}},
        {"no line feed", {}},
    };
    for (const Case &c : cases) {
        i_stream_t *stream = i_stream_create();
        i_stream_attach_buffer(stream, c.input.data(), c.input.size());
        // Starts with text in it, so a reader that appended to the rope or left it alone at the
        // end of input would be noticed.
        rope_t *line = rope_create("left over");
        std::vector<std::string> lines;
        while (server_read_line(stream, line))
            lines.emplace_back(rope_get_string(line));
        EXPECT_EQ(lines, c.lines) << c.input;
        EXPECT_EQ(rope_get_length(line), 0u);
        rope_destroy(line);
        i_stream_destroy(stream);
    }
}

}  // namespace

namespace {

// Account names and "#" numbers resolve before any switch: a number as it stands,
// a name through the account databases, and anything unknown (a "#" number out of
// range included) is "does not exist" with the purpose line, never id 0.
TEST(ServerAccountTest, UserAndGroupIdsResolveBeforeSwitching) {
    if (!es_is_initialised()) es_initialise();
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    struct Case {
        bool group;
        std::string name;
        const char *missing;  // "does not exist" subject, NULL: succeeds
    };
    // "#70000" lies above 65535, the highest number accepted, and so is reported like an unknown
    // name. "*" succeeds for users and groups alike.
    std::vector<Case> cases = {
        {false, "*", nullptr},
        {false, "no-such-user-39", "user"},
        {false, "#70000", "user"},
        {true, "*", nullptr},
        {true, "no-such-group-39", "group"},
        {true, "#70000", "group"},
    };
    // Switching to the id the process already has needs no privilege, so this row works for an
    // ordinary user. It is left out for root and for ids too large for the accepted range.
    if (uid != 0 && uid < 65536)
        cases.push_back({false, "#" + std::to_string(uid), nullptr});
    if (gid != 0 && gid < 65536)
        cases.push_back({true, "#" + std::to_string(gid), nullptr});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errstack_t *error = c.group ? server_set_group("test", c.name.c_str()) : server_set_user("test", c.name.c_str());
        if (c.missing == nullptr) {
            EXPECT_TRUE(tl_test::ok(error));
            continue;
        }
        // The cause comes first and the purpose line last, with the "test" passed to the call
        // standing in it as the server's name.
        tl_test::expect_error(error, TL_ERROR_NOT_FOUND,
                              {std::string("The ") + c.missing + " \"" + c.name + "\" does not exist.",
                               std::string("Error changing test server process's ") + (c.group ? "GID." : "UID.")});
    }
}

}  // namespace

}  // namespace server_test
