#include "platform/plat_socket.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace plat_socket_test {

namespace {

// A handler installed without SA_RESTART, as profilers and fuzzers install theirs:
// a blocked system call returns EINTR when it runs.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) { ++caught; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }
    InterruptingSignal(const InterruptingSignal &) = delete;
    InterruptingSignal &operator=(const InterruptingSignal &) = delete;

    static inline std::atomic<int> caught{0};

private:
    struct sigaction previous_ {};
};

struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~SocketPair() {
        close(ends[0]);
        close(ends[1]);
    }
};

// Runs `call` on a thread, signals that thread while it blocks, then lets `release`
// end the block. Returns what `call` returned.
int64_t interrupted(const std::function<int64_t()> &call, const std::function<void()> &release) {
    InterruptingSignal signal;
    const int before = InterruptingSignal::caught;
    std::atomic<bool> done{false};
    int64_t result = -2;
    std::thread worker([&] {
        result = call();
        done = true;
    });
    pthread_t id = worker.native_handle();
    // Signal until the handler has run at least twice while the call still blocks.
    while (InterruptingSignal::caught < before + 2 && !done) {
        pthread_kill(id, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(done) << "the call returned when the signal arrived";
    release();
    worker.join();
    return result;
}

}  // namespace

TEST(PlatSocket, TransfersAndWaitsSurviveSignals) {
    SocketPair pair;
    char byte = 0;
    EXPECT_EQ(interrupted([&] { return plat_socket_recv(pair.ends[0], &byte, 1); },
                          [&] { ASSERT_EQ(write(pair.ends[1], "x", 1), 1); }),
              1);
    EXPECT_EQ(byte, 'x');

    EXPECT_EQ(interrupted([&] { return int64_t{plat_socket_wait(pair.ends[0], 0, 10'000'000)}; },
                          [&] { ASSERT_EQ(write(pair.ends[1], "y", 1), 1); }),
              1);

    ASSERT_EQ(read(pair.ends[0], &byte, 1), 1);

    bool ready = false;
    const plat_socket_handle_t handle = pair.ends[0];
    EXPECT_EQ(interrupted([&] { return int64_t{plat_socket_poll(&handle, 1, &ready, nullptr, 0, nullptr, 10'000)}; },
                          [&] { ASSERT_EQ(write(pair.ends[1], "z", 1), 1); }),
              1);
    EXPECT_TRUE(ready);
}

TEST(PlatSocket, WaitKeepsItsTimeOutAcrossSignals) {
    SocketPair pair;
    InterruptingSignal signal;
    std::atomic<bool> done{false};
    int result = -2;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        result = plat_socket_wait(pair.ends[0], 0, 300'000);
        done = true;
    });
    // Signalled for at most 20 s: a wait that started its time again at each signal
    // ends only after the signals stop, and then fails the bound below instead of
    // hanging the test.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        pthread_kill(worker.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    // Far above the 300 ms on a loaded machine, below the 20 s of signals.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(PlatSocket, GatheredSendJoinsItsPiecesInOrder) {
    SocketPair pair;
    const char head[] = "head-", empty[] = "", body[] = "body-", tail[] = "tail";
    const plat_socket_piece_t pieces[] = {{head, 5}, {empty, 0}, {body, 5}, {tail, 4}};
    ASSERT_EQ(plat_socket_send_pieces(pair.ends[0], pieces, 4), 14);
    char got[32] = {};
    ASSERT_EQ(plat_socket_recv(pair.ends[1], got, sizeof got), 14);
    EXPECT_STREQ(got, "head-body-tail");

    plat_socket_piece_t many[PLAT_SOCKET_PIECES_MAX + 1];
    for (plat_socket_piece_t &piece : many)
        piece = {head, 1};
    errno = 0;
    EXPECT_EQ(plat_socket_send_pieces(pair.ends[0], many, PLAT_SOCKET_PIECES_MAX + 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_socket_send_pieces(pair.ends[0], many, PLAT_SOCKET_PIECES_MAX),
              static_cast<int64_t>(PLAT_SOCKET_PIECES_MAX));
}

}  // namespace plat_socket_test
