// The MI context: storage interface start and stop, and exec with one reconnect, against the
// appliance emulator.
#include "pgn_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <thread>

#include "mi_comm.h"
#include "tools/appliance/appliance_fixture.h"
#include "xm.h"

namespace pgn_context_test {

using namespace appliance_test;

namespace {

// A stand-in storage interface that counts its starts and stops.
std::atomic<int> g_inits{0};
std::atomic<int> g_finals{0};
std::atomic<uint32_t> g_init_status{0};

uint32_t fake_initialize(const char *, char **message) {
    g_inits++;
    if (g_init_status != 0 && message != nullptr) *message = strdup("detail");
    return g_init_status;
}
uint32_t fake_finalize(char **) {
    g_finals++;
    return 0;
}
const char *fake_version() { return "test interface"; }
uint32_t fake_free(char *message) {
    free(message);
    return 0;
}
const char *fake_strerror(uint32_t) { return "status text"; }
const pgn::StorageApi kFakeApi{fake_initialize, fake_finalize, fake_version, fake_free, fake_strerror};

class CountingContext : public pgn::Context {
 public:
    explicit CountingContext(const std::string &addr)
        : pgn::Context(addr, kShare, kUser, kPassword, false, "", "SorvelFS test", kFakeApi) {}
    void on_reconnect() override { reconnects++; }
    std::atomic<int> reconnects{0};
};

// MI_MKDIR of `name` through exec: the reply status, or the negated errno of a send failure.
int mkdir_via(pgn::Context &ctx, const std::string &name) {
    const std::string path = "generic:/share1/" + name;
    mi_mkdir_req_t req{const_cast<char *>(path.c_str()), 0755, 0, 0};
    mi_status_reply_t reply{};
    pgn::MIRequest r{MI_MKDIR, &req, &reply};
    const int rc = ctx.exec(r, ctx.session());
    mi_free_reply(MI_MKDIR, &reply);
    return rc != 0 ? -rc : reply.status;
}

class ContextTest : public ::testing::Test {
 protected:
    void SetUp() override {
        g_inits = 0;
        g_finals = 0;
        g_init_status = 0;
        ASSERT_EQ(app_.rc, 0);
    }
    Appliance app_;
};

}  // namespace

TEST_F(ContextTest, StartsAndStopsTheStorageInterfaceAroundTheSession) {
    {
        CountingContext ctx(app_.options.addr);
        EXPECT_EQ(g_inits, 1);
        EXPECT_STREQ(ctx.share_text(), kShare);
        EXPECT_EQ(ctx.max_blob_size(), 268435456u);
        EXPECT_EQ(ctx.uid(), 0xFFFFFFFFu);
        EXPECT_EQ(mkdir_via(ctx, "a"), 0);
    }
    EXPECT_EQ(g_finals, 1);
    // A session that cannot be made ends the construction; the interface is stopped again.
    app_.stop();
    EXPECT_THROW(CountingContext ctx(app_.options.addr), std::runtime_error);
    EXPECT_EQ(g_finals, 2);
}

TEST_F(ContextTest, FailingInterfaceStartEndsStartUp) {
    g_init_status = 142949813;
    try {
        CountingContext ctx(app_.options.addr);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Failed to initialize DSTX API: MI_STS_EINTERNAL\n");
    }
    EXPECT_EQ(g_finals, 0);
    EXPECT_TRUE(app_.server->request_log().empty());
}

TEST_F(ContextTest, RestartWhileIdleReconnectsOnce) {
    CountingContext ctx(app_.options.addr);
    auto before = ctx.session();
    app_.restart(true);
    ASSERT_EQ(app_.rc, 0);
    EXPECT_EQ(mkdir_via(ctx, "b"), 0);
    EXPECT_EQ(ctx.reconnects, 1);
    EXPECT_NE(ctx.session(), before);
    EXPECT_EQ(mkdir_via(ctx, "c"), 0);
    EXPECT_EQ(ctx.reconnects, 1);
}

TEST_F(ContextTest, ApplianceDownEachRequestTriesOneReconnect) {
    CountingContext ctx(app_.options.addr);
    app_.stop();
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(mkdir_via(ctx, "d"), -EIO);
        EXPECT_EQ(ctx.reconnects, i);
    }
    mi_mkdir_req_t req{const_cast<char *>("generic:/share1/e"), 0755, 0, 0};
    mi_status_reply_t reply{};
    pgn::MIRequest r{MI_MKDIR, &req, &reply};
    EXPECT_EQ(ctx.exec(r, ctx.session(), false), EIO);
    EXPECT_EQ(ctx.reconnects, 2);
}

TEST_F(ContextTest, TwoThreadsFailingOnOneSessionReconnectOnce) {
    CountingContext ctx(app_.options.addr);
    auto failed = ctx.session();
    app_.restart(true);
    ASSERT_EQ(app_.rc, 0);
    std::atomic<int> ok{0};
    std::thread a([&] { ok += ctx.reconnect(failed); });
    std::thread b([&] { ok += ctx.reconnect(failed); });
    a.join();
    b.join();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(ctx.reconnects, 1);
    EXPECT_EQ(mkdir_via(ctx, "f"), 0);
}

TEST_F(ContextTest, StoppedApplianceGivesEioWithinTheLimit) {
    CountingContext ctx(app_.options.addr);
    StalledReplies stalled(*app_.server, 60000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mkdir_via(ctx, "g"), -EIO);
    // One limit (a second) for the request, one for the reconnect's first reply; the retry
    // fails at once. A call that waited for a reply would take the stall's minute: 20 s tells
    // the two apart with room for a sanitizer build on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace pgn_context_test
