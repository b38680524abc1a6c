/*
 * Exercises the poll object, which tracks sockets and raw handles with a caller's value and
 * reports those that are ready. The usual path is add, enable for an operation, wait, then call
 * next until it returns false. The loopback tests create real readiness by sending bytes between
 * connected pairs, while the limit and misuse tests use made-up handle numbers and look only at
 * bookkeeping and assertions. Adding must precede enabling, as the last test confirms.
 */
#include "net/tl_socket_poll.h"

#include <gtest/gtest.h>

#include <set>

#include "containers/array.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace tl_socket_poll_test {

using tl_test::ok;

namespace {

// Each test gets a fresh poll object. The listener and the pairs exist only if the test calls
// open_pairs().
class SocketPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        poll_ = tl_socket_poll_create();
    }
    void TearDown() override {
        // Goes first, so that the poll object never outlives the sockets it refers to.
        tl_socket_poll_destroy(poll_);
        for (tl_test::SocketPair &pair : pairs_)
            pair.close();
        if (listener_ != nullptr)
            tl_socket_close(listener_);
    }

    void open_pairs(size_t n) {
        uint16_t port = 0;
        listener_ = tl_test::listen_loopback(&port);
        ASSERT_NE(listener_, nullptr);
        pairs_.resize(n);
        for (tl_test::SocketPair &pair : pairs_)
            pair.open(listener_, port);
    }

    tl_socket_poll_t *poll_ = nullptr;
    tl_socket_t *listener_ = nullptr;
    std::vector<tl_test::SocketPair> pairs_;
};

TEST_F(SocketPollTest, EachReadySocketIsReportedOnce) {
    open_pairs(4);
    for (size_t i = 0; i < pairs_.size(); ++i) {
        // The value encodes the pair's index, 100 to 103, so that a reported value can be traced
        // back to the socket it was registered with.
        tl_socket_poll_add(poll_, pairs_[i].server, reinterpret_cast<void *>(i + 100));
        tl_socket_poll_enable(poll_, pairs_[i].server, TL_SOCKET_POLL_READ);
    }
    // Pair 1 is enabled too but receives nothing, so it must not show up in the results.
    for (size_t i : {0, 2, 3})
        ASSERT_EQ(tl_socket_send(pairs_[i].client, "x", 1), 1);
    // Once the bytes have arrived, one wait sees all three.
    bool available = false;
    // Waits on each socket separately first. Without this, the poll could return after the first
    // arrival and report fewer than three.
    for (size_t i : {0, 2, 3}) {
        ASSERT_TRUE(ok(tl_socket_wait_readable(pairs_[i].server, 5000000, &available)));
        ASSERT_TRUE(available);
    }
    ASSERT_TRUE(ok(tl_socket_poll_wait(poll_, 5000, &available)));
    ASSERT_TRUE(available);
    std::set<uintptr_t> seen;
    tl_socket_t *ready = nullptr;
    plat_socket_handle_t handle = 0;
    uint32_t operations = 0;
    void *value = nullptr;
    while (tl_socket_poll_next(poll_, &ready, &handle, &operations, &value)) {
        // An entry added as a socket is reported through `ready`, and the handle output is set to
        // the invalid value. For raw handles it is the other way round.
        EXPECT_EQ(handle, PLAT_SOCKET_INVALID);
        EXPECT_EQ(operations, TL_SOCKET_POLL_READ);
        EXPECT_EQ(ready, pairs_[reinterpret_cast<uintptr_t>(value) - 100].server);
        // insert() yields false for a value already in the set, so a socket reported twice fails
        // here.
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(value)).second);
    }
    EXPECT_EQ(seen, (std::set<uintptr_t>{100, 102, 103}));
    EXPECT_FALSE(tl_socket_poll_next(poll_, nullptr, nullptr, nullptr, nullptr));

    // Write readiness, and an entry taken out by disabling then removing.
    tl_socket_poll_enable(poll_, pairs_[1].server, TL_SOCKET_POLL_WRITE);
    // The bytes sent earlier were never read, so servers 0, 2 and 3 are still readable. Their read
    // interest has to go, or they would be reported next to the writable pair 1.
    tl_socket_poll_disable(poll_, pairs_[0].server, TL_SOCKET_POLL_READ);
    tl_socket_poll_remove(poll_, pairs_[0].server);
    tl_socket_poll_disable(poll_, pairs_[2].server, TL_SOCKET_POLL_READ);
    tl_socket_poll_disable(poll_, pairs_[3].server, TL_SOCKET_POLL_READ);
    ASSERT_TRUE(ok(tl_socket_poll_wait(poll_, 5000, &available)));
    ASSERT_TRUE(available);
    tl_socket_t *socket = nullptr;
    ASSERT_TRUE(tl_socket_poll_next(poll_, &socket, nullptr, &operations, nullptr));
    EXPECT_EQ(socket, pairs_[1].server);
    EXPECT_EQ(operations, TL_SOCKET_POLL_WRITE);
    EXPECT_FALSE(tl_socket_poll_next(poll_, &socket, nullptr, &operations, nullptr));
}

TEST_F(SocketPollTest, HandlesAndSocketsShareOneEntryPerHandle) {
    open_pairs(1);
    tl_socket_poll_add(poll_, pairs_[0].server, reinterpret_cast<void *>(1));
    // Adding the same socket again changes nothing: there is still one entry and it keeps the
    // first value, 1, not 2.
    tl_socket_poll_add(poll_, pairs_[0].server, reinterpret_cast<void *>(2));
    EXPECT_EQ(array_get_length(poll_->entries), 1u);
    EXPECT_EQ(static_cast<tl_socket_poll_entry_t *>(array_get(poll_->entries, 0))->value,
              reinterpret_cast<void *>(1));
    // The handle already has an entry made for a socket, so adding it as a raw handle contradicts
    // that entry.
    EXPECT_ASSERTION(tl_socket_poll_add_os(poll_, tl_socket_get_os_handle(pairs_[0].server), nullptr),
                     "Inconsistent p_pollstate.");

    plat_socket_handle_t raw = tl_socket_get_os_handle(pairs_[0].client);
    tl_socket_poll_add_os(poll_, raw, reinterpret_cast<void *>(3));
    tl_socket_poll_enable_os(poll_, raw, TL_SOCKET_POLL_WRITE);
    bool available = false;
    ASSERT_TRUE(ok(tl_socket_poll_wait(poll_, 5000, &available)));
    ASSERT_TRUE(available);
    // Both outputs start with the opposite of what is expected, so the checks prove that next()
    // overwrites them.
    tl_socket_t *socket = pairs_[0].server;
    plat_socket_handle_t handle = PLAT_SOCKET_INVALID;
    void *value = nullptr;
    ASSERT_TRUE(tl_socket_poll_next(poll_, &socket, &handle, nullptr, &value));
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(handle, raw);
    EXPECT_EQ(value, reinterpret_cast<void *>(3));
    tl_socket_poll_remove_os(poll_, 12345);  // no entry: nothing happens
    EXPECT_EQ(array_get_length(poll_->entries), 2u);
}

TEST_F(SocketPollTest, AtMost64HandlesPerDirection) {
    // Handles 1000 to 1064 are 65 in number, one more than fits. The last is left out of the read
    // set, so slot 63 holds 1000 + 63 = 1063.
    for (plat_socket_handle_t h = 1000; h < 1065; ++h) {
        tl_socket_poll_add_os(poll_, h, nullptr);
        tl_socket_poll_enable_os(poll_, h, TL_SOCKET_POLL_READ);
    }
    EXPECT_EQ(poll_->want_read.count, TL_SOCKET_POLL_MAX);
    EXPECT_EQ(poll_->want_read.handles[63], 1063);
    tl_socket_poll_enable_os(poll_, 1000, TL_SOCKET_POLL_READ);  // already there
    EXPECT_EQ(poll_->want_read.count, TL_SOCKET_POLL_MAX);
    // Removing 1001 from slot 1 closes the gap, so 1002 moves from slot 2 to slot 1 and the order
    // is kept.
    tl_socket_poll_disable_os(poll_, 1001, TL_SOCKET_POLL_READ);
    EXPECT_EQ(poll_->want_read.count, TL_SOCKET_POLL_MAX - 1);
    EXPECT_EQ(poll_->want_read.handles[1], 1002);  // later handles moved down
}

TEST_F(SocketPollTest, AnEmptySetSleepsAndReportsNothing) {
    // Starts as true, so the check shows that the wait writes false when nothing is ready.
    bool available = true;
    ASSERT_TRUE(ok(tl_socket_poll_wait(poll_, 50, &available)));
    EXPECT_FALSE(available);
    EXPECT_FALSE(tl_socket_poll_next(poll_, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(SocketPollTest, MisuseIsAnAssertion) {
    EXPECT_ASSERTION(tl_socket_poll_enable_os(poll_, 7, TL_SOCKET_POLL_READ),
                     "Attempt to enable non-existent socket in tl_socket_poll_t.");
    EXPECT_ASSERTION(tl_socket_poll_disable_os(poll_, 7, TL_SOCKET_POLL_READ),
                     "Attempt to disable non-existent socket in tl_socket_poll_t.");
    // Handle 7 needs an entry from here on; otherwise the next call would stop at the missing
    // entry and not at the illegal operation.
    tl_socket_poll_add_os(poll_, 7, nullptr);
    EXPECT_ASSERTION(tl_socket_poll_enable_os(poll_, 7, 4), "Illegal poll operation(s)");
    EXPECT_ASSERTION(tl_socket_poll_add_os(poll_, PLAT_SOCKET_INVALID, nullptr),
                     "Must supply exactly one of p_socket and os_socket.");
    EXPECT_ASSERTION(errstack_t *e = tl_socket_poll_wait(poll_, 0, nullptr); if (e) es_destroy(e),
                     "p_available cannot be NULL.");
    EXPECT_ASSERTION(tl_socket_poll_check(nullptr), "Socket poll object is NULL");
}

}  // namespace

}  // namespace tl_socket_poll_test
