// Timed storage calls, admin alerts and the interface-to-MI status table.
#include "pgndstx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"
#include "tools/appliance/appliance_fixture.h"

namespace pgndstx_test {

using namespace appliance_test;

// Each row is checked twice: the storage status must give the MI code, and that code must give the
// errno. Errno alone would hide a wrong MI code, since several share one: 47323392 and 166155565
// both end as EIO, through MI_STS_ECONNECT and MI_STS_EABORT.
TEST(PgndstxStatus, ToMiAndErrno) {
    struct Case {
        uint32_t status;
        int32_t mi;
        int err;
    };
    const Case cases[] = {
        {0, 0, 0},
        {21902541, MI_STS_ENOSPC, ENOSPC},
        {56033408, MI_STS_ENOSPC, ENOSPC},
        {115654376, MI_STS_ENOSPC, ENOSPC},  // a full volume on the server is ENOSPC, not EIO
        {47323392, MI_STS_ECONNECT, EIO},
        {229336895, MI_STS_ECONNECT, EIO},
        {129302778, MI_STS_EPROTO, EPROTO},
        {158083499, MI_STS_EAUTH, EACCES},
        {166155565, MI_STS_EABORT, EIO},
        {169615846, MI_STS_EINIT, EIO},
        {243315379, MI_STS_EFNOTFOUND, EIO},
        {266368101, MI_STS_EMALLOC, ENOMEM},
        {142949813, MI_STS_EINTERNAL, EIO},  // invalid argument
        {1, MI_STS_EINTERNAL, EIO},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pgndstx_status_to_mi(c.status), c.mi) << c.status;
        EXPECT_EQ(pgn::map_mi_error(pgndstx_status_to_mi(c.status)), c.err) << c.status;
    }
}

namespace {

// Opens a file over a session to the test appliance, so the alert state carries a handle the
// server itself gave out.
class AlertTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        session_ = pgn::create_mi_session(app_.options.addr, kUser, kPassword, false, "", "c");
        mi_open_file_v2_req_t req{8, const_cast<char *>("generic:/share1/f"), 0644, 0, 0};
        mi_open_file_v2_reply_t reply{};
        ASSERT_EQ(miSendRequest(session_->ostc(), MI_OPEN_FILE_V2, &req, &reply), 0);
        ASSERT_EQ(reply.status, 0);
        file_.session = session_->ostc();
        file_.server_handle = reply.handle;
        file_.open_flags = reply.flags | 0xe40;
    }
    // Tests here lower admin_alert_time in the shared settings; without the reset the change would
    // carry over into later tests.
    void TearDown() override { pgn_settings_reset(); }

    // One timed call that stores status 0.
    void timed() {
        // Starts nonzero, so the check below fails if the callable is never run.
        uint32_t status = 1;
        pgndstx_timed_call(&file_, "dstx2_store_buffer", PGNDSTX_CALL_SITE, [&] { status = 0; });
        EXPECT_EQ(status, 0u);
    }
    // Counts requests received, refused ones included, whereas alerts_sent leaves a refused alert
    // out.
    int alerts_sent_to_appliance() {
        const auto log = app_.server->request_log();
        return int(std::count(log.begin(), log.end(), MI_ADMIN_ALERT));
    }

    Appliance app_;
    std::shared_ptr<pgn::MISession> session_;
    pgndstx_alert_state_t file_;
};

}  // namespace

TEST_F(AlertTest, FastCallsSendNothing) {
    timed();
    EXPECT_EQ(alerts_sent_to_appliance(), 0);
}

TEST_F(AlertTest, EveryCallAlertsWithTimeZeroTypeOneThenNine) {
    // With a limit of 0 even an instant call counts as slow, so three calls give three alerts.
    pgn_settings_mutable().admin_alert_time = 0;
    for (int i = 0; i < 3; i++) timed();
    EXPECT_EQ(file_.alerts_sent, 3u);
    // The appliance is stopped before the test opens the same database itself to read the stored
    // alerts.
    app_.stop();
    appliance::Store store;
    ASSERT_EQ(store.open(app_.options.db_path), 0);
    EXPECT_EQ(store.alert_types(), (std::vector<uint64_t>{1, 9, 9}));
}

TEST_F(AlertTest, DisabledAlertsMeanOneAlertPerFile) {
    pgn_settings_mutable().admin_alert_time = 0;
    appliance::Faults f;
    // The first refusal clears PGN_OPEN_ADMIN_ALERTS in the file's flags, so of three slow calls
    // only the first reaches the appliance.
    f.status[MI_ADMIN_ALERT] = MI_STS_EADMINALERTDISABLED;
    app_.server->set_faults(f);
    for (int i = 0; i < 3; i++) timed();
    EXPECT_EQ(alerts_sent_to_appliance(), 1);
    EXPECT_EQ(file_.open_flags & PGN_OPEN_ADMIN_ALERTS, 0u);
    EXPECT_EQ(file_.alerts_sent, 0u);
}

TEST(PgndstxTimedCallDeathTest, EmptyCallableEndsTheProcess) {
    pgndstx_alert_state_t file;
    // EXPECT_DEATH runs the call in a child process, so the test runner survives it; a call that
    // returned would fail the test.
    EXPECT_DEATH(pgndstx_timed_call(&file, "dstx2_store_tag", PGNDSTX_CALL_SITE, {}), "");
}

}  // namespace pgndstx_test
