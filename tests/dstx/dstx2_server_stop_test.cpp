// A soft stop of the storage server with a client in the middle of a request: the
// server's read of the rest of a request, or its write of an answer the client does not
// take, waits for the client's deadline, the hard termination time-out (10 s here) from
// the stop, and no longer. The client sits behind a relay that lets part of a store, or
// part of an answer, through and then holds back what follows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_server_stop_test {

namespace {

using dstx_test::StorageServer;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The server's HardTerminationTimeout (see StorageServer).
constexpr auto kHardTermination = std::chrono::seconds(10);
// Beyond it, what a stop may take on a loaded sanitizer build (up to 2 s measured: the
// deadline counts whole seconds, a blocked wait notices it within a second, then the
// stores are closed); a read that waited out a whole further 10-second wait slice
// would take twice the limit.
constexpr auto kStopMargin = std::chrono::seconds(8);

int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// Bytes waiting in the kernel on the TCP connection from local port `from` to local
// port `to` on loopback (its send queue) and on the one back (its receive queue), from
// /proc/net/tcp; -1 when a side is not found.
long long queued_between(uint16_t from, uint16_t to) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    long long sent = -1, received = -1;
    while (std::getline(table, line)) {
        unsigned local_address = 0, local = 0, remote_address = 0, remote = 0, state = 0;
        unsigned long long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %llX:%llX", &local_address, &local, &remote_address,
                        &remote, &state, &tx, &rx) != 7)
            continue;
        if (local == from && remote == to) sent = static_cast<long long>(tx);
        if (local == to && remote == from) received = static_cast<long long>(rx);
    }
    return sent < 0 || received < 0 ? -1 : sent + received;
}

// One client's connection to the storage server through this relay. What the client
// sends passes up to `client_limit` bytes in all; past the limit its bytes stay unread:
// a request cut at an arbitrary byte leaves the server waiting for its rest. What the
// server sends passes (kept in memory while the client does not read) until
// hold_server_after() lets through its last bytes; the server's further bytes stay
// unread and a long answer leaves the server waiting to write. The server closing its
// end, or the relay's end, closes the client's connection.
class StallingRelay {
public:
    StallingRelay(int32_t server_port, uint64_t client_limit) : server_port_(server_port), limit_(client_limit) {
        listener_ = listen_loopback(&port_);
        EXPECT_GE(listener_, 0);
        EXPECT_EQ(pipe(wake_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~StallingRelay() {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, client_, server_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    StallingRelay(const StallingRelay &) = delete;
    StallingRelay &operator=(const StallingRelay &) = delete;

    int32_t port() const { return port_; }
    // True once the client's bytes reached the limit and all of them were handed to the
    // server and read by it.
    bool server_waits_for_the_rest() const {
        const uint16_t own = server_side_port_.load();
        return stalled_.load() && own != 0 && queued_between(own, static_cast<uint16_t>(server_port_)) == 0;
    }
    // Lets `more` further bytes of the server through, then none.
    void hold_server_after(uint64_t more) { server_limit_.store(server_passed_.load() + more); }
    // Bytes the server sent beyond the limit that stay unread; -1 before the limit.
    long long server_held_back() const {
        const uint16_t own = server_side_port_.load();
        if (server_passed_.load() < server_limit_.load() || own == 0) return -1;
        return queued_between(static_cast<uint16_t>(server_port_), own);
    }

private:
    void run() {
        pollfd accepting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(accepting, 2, -1) <= 0 || (accepting[1].revents & POLLIN) != 0) return;
        client_ = accept(listener_, nullptr, nullptr);
        server_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server_port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client_ < 0 || server_ < 0 || connect(server_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        server_side_port_.store(local_port(server_));
        fcntl(client_, F_SETFL, O_NONBLOCK);
        fcntl(server_, F_SETFL, O_NONBLOCK);
        std::string to_client, to_server;
        std::vector<char> chunk(65536);
        uint64_t passed = 0;
        for (;;) {
            const bool from_client = passed < limit_ && to_server.empty();
            const uint64_t server_limit = server_limit_.load(), from_server_so_far = server_passed_.load();
            const uint64_t server_room = server_limit > from_server_so_far ? server_limit - from_server_so_far : 0;
            const bool from_server = server_room != 0;
            const auto events = [](bool in, bool out) {
                return static_cast<short>((in ? POLLIN : 0) | (out ? POLLOUT : 0));
            };
            pollfd fds[3] = {{server_, events(from_server, !to_server.empty()), 0},
                             {client_, events(from_client, !to_client.empty()), 0},
                             {wake_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) return;
            if ((fds[2].revents & POLLIN) != 0) return;
            if (from_server && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(server_, chunk.data(), std::min<uint64_t>(chunk.size(), server_room));
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    // The server ended: so does the client's connection (reset: its
                    // bytes beyond the limit are unread).
                    close(client_);
                    client_ = -1;
                    return;
                }
                if (got > 0) {
                    to_client.append(chunk.data(), static_cast<size_t>(got));
                    server_passed_.fetch_add(static_cast<uint64_t>(got));
                }
            }
            if ((fds[0].revents & POLLOUT) != 0) {
                const ssize_t sent = write(server_, to_server.data(), to_server.size());
                if (sent > 0) to_server.erase(0, static_cast<size_t>(sent));
                if (to_server.empty() && passed >= limit_) stalled_.store(true);
            }
            if ((fds[1].revents & POLLOUT) != 0) {
                const ssize_t sent = write(client_, to_client.data(), to_client.size());
                if (sent > 0) to_client.erase(0, static_cast<size_t>(sent));
            }
            if (from_client && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const size_t room = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit_ - passed));
                const ssize_t got = read(client_, chunk.data(), room);
                if (got == 0 || (got < 0 && errno != EAGAIN)) return;
                if (got > 0) {
                    to_server.append(chunk.data(), static_cast<size_t>(got));
                    passed += static_cast<uint64_t>(got);
                }
            }
        }
    }

    int32_t server_port_;
    uint64_t limit_;
    uint16_t port_ = 0;
    int listener_ = -1, client_ = -1, server_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<uint16_t> server_side_port_{0};
    std::atomic<bool> stalled_{false};
    std::atomic<uint64_t> server_passed_{0};
    std::atomic<uint64_t> server_limit_{UINT64_MAX};
    std::thread thread_;
};

class Dstx2ServerStop : public dstx_test::HandleTest {
protected:
    // Ends a test whose client never came to wait as it should: the server is killed, the
    // relay and the client's thread end, the session is dropped.
    void give_up(StorageServer &server, std::unique_ptr<StallingRelay> &relay, std::thread &client,
                 dstx_handle **handle, dstx_session **session) {
        server.kill_now();
        relay.reset();
        client.join();
        dstx_test::close_remote_session(m_, handle, session);
    }
    // A soft stop of `server` ends within the hard termination time-out and the margin,
    // and its log shows the client ended by its deadline (`ended`: the failed read or
    // write), not as an idle one.
    void expect_stop_ends_the_client_by_its_deadline(StorageServer &server, const std::string &ended) {
        const Clock::time_point start = Clock::now();
        server.stop();
        const auto took = Clock::now() - start;
        EXPECT_LT(took, kHardTermination + kStopMargin)
            << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::ifstream log(dir_ + "/master.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Terminating client."), std::string::npos) << text.substr(0, 4000);
        EXPECT_NE(text.find(ended), std::string::npos) << text.substr(0, 4000);
    }
};

}  // namespace

TEST_F(Dstx2ServerStop, SoftStopEndsAClientInTheMiddleOfARequestWithinTheHardTerminationTimeout) {
    auto server = std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile);
    // Past the login and well into the store's stream, at no particular boundary.
    auto relay = std::make_unique<StallingRelay>(server->port(), (3u << 20) + 7);
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    dstx_test::open_remote_session(m_, relay->port(), "secure", &handle, &session);
    ASSERT_FALSE(HasFailure());

    Bytes data(16u << 20);
    std::mt19937 random(11);
    for (uint8_t &b : data) b = static_cast<uint8_t>(random());
    std::atomic<uint32_t> stored{0};
    std::thread storing([&] {
        dstx_test::message_t m;
        dstx_store *store = nullptr;
        dstx_buffer *buffer = nullptr;
        uint32_t status = dstx2_store_create(session, 0, &store, m.out());
        if (status == 0) status = dstx2_buffer_create(0, &buffer, m.out());
        if (status == 0) status = dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, m.out());
        if (status == 0) status = dstx2_store_start(store, 0, m.out());
        if (status == 0) status = dstx2_store_buffer(store, buffer, data.size(), 0, m.out());
        if (status == 0) status = dstx2_store_finish(store, 0, m.out());
        if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
        stored.store(status == 0 ? 1 : 2);
    });

    // The server has read every byte the relay let through and waits for the rest.
    const Clock::time_point waiting = Clock::now();
    while (!relay->server_waits_for_the_rest() && stored.load() == 0 &&
           Clock::now() - waiting < std::chrono::seconds(60))
        usleep(10000);
    if (!relay->server_waits_for_the_rest()) {
        ADD_FAILURE() << "the store did not reach the relay's limit within a minute (stored " << stored.load() << ")";
        give_up(*server, relay, storing, &handle, &session);
        return;
    }

    // The client is ended by its deadline in the middle of the request.
    expect_stop_ends_the_client_by_its_deadline(*server, "Error reading network socket: connection terminated.");
    relay.reset();
    storing.join();
    EXPECT_EQ(stored.load(), 2u) << "a store cut short by the server's stop succeeded";
    dstx_test::close_remote_session(m_, &handle, &session);
}

TEST_F(Dstx2ServerStop, SoftStopEndsAClientThatStopsReadingAnAnswerWithinTheHardTerminationTimeout) {
    auto server = std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile);
    auto relay = std::make_unique<StallingRelay>(server->port(), UINT64_MAX);
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    dstx_test::open_remote_session(m_, relay->port(), "secure", &handle, &session);
    ASSERT_FALSE(HasFailure());
    int32_t width = 0;
    ASSERT_EQ(dstx2_session_get_tag_length(session, &width, m_.out()), 0u) << m_.str();
    Bytes data(16u << 20);
    std::mt19937 random(12);
    for (uint8_t &b : data) b = static_cast<uint8_t>(random());
    const Bytes tag = dstx_test::store_whole_blob(m_, session, width, 0, data);
    ASSERT_FALSE(HasFailure());

    // Some of the answer reaches the client, then the relay holds the rest.
    relay->hold_server_after((1u << 20) + 7);
    std::atomic<uint32_t> retrieved{0};
    std::thread reading([&] {
        dstx_test::message_t m;
        Bytes back(data.size());
        dstx_retrieve *retrieve = nullptr;
        dstx_buffer *buffer = nullptr;
        uint64_t got = 0, left = 0;
        uint32_t status = dstx2_retrieve_create(session, 0, &retrieve, m.out());
        if (status == 0) status = dstx2_buffer_create(0, &buffer, m.out());
        if (status == 0) status = dstx2_buffer_attach_memory(buffer, back.data(), back.size(), 0, m.out());
        if (status == 0)
            status = dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), 0, m.out());
        if (status == 0) status = dstx2_retrieve_buffer(retrieve, buffer, back.size(), 0, &got, &left, m.out());
        if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        if (retrieve != nullptr) {
            (void)dstx2_retrieve_finish(retrieve, 0, nullptr);
            (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
        }
        retrieved.store(status == 0 ? 1 : 2);
    });

    // The rest of the answer stays with the relay until the server has filled what the
    // connection holds and waits to write: the bytes held back stop growing. (Should the
    // server still be answering at the stop, it cancels the retrieve and waits for the
    // client's end of it instead: a read, bounded alike.)
    const Clock::time_point waiting = Clock::now();
    long long held = -1, seen = -1;
    while (retrieved.load() == 0 && Clock::now() - waiting < std::chrono::seconds(60)) {
        held = relay->server_held_back();
        if (held > 0 && held == seen) break;
        seen = held;
        usleep(500000);
    }
    if (held <= 0 || held != seen) {
        ADD_FAILURE() << "the server did not come to wait to write its answer within a minute (held back " << held
                      << " bytes, retrieved " << retrieved.load() << ")";
        give_up(*server, relay, reading, &handle, &session);
        return;
    }

    // The client is ended by its deadline in the middle of the retrieve (its write, or
    // the read of the client's end of a cancelled retrieve).
    expect_stop_ends_the_client_by_its_deadline(*server, "network socket: connection terminated.");
    relay.reset();  // the client's connection ends with it
    reading.join();
    EXPECT_EQ(retrieved.load(), 2u) << "a retrieve cut short by the server's stop succeeded";
    dstx_test::close_remote_session(m_, &handle, &session);
}

}  // namespace dstx2_server_stop_test
