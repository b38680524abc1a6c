// The storage IO path against the appliance emulator, with a recording storage interface:
// connections, BLOB writes and extents, extent lookup and reads.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fake_storage.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"
#include "pgnconfig.h"
#include "pgndstx.h"
#include "tools/appliance/appliance_fixture.h"

namespace pgndstx_io_test {

using namespace appliance_test;
using fake_storage::Fake;
namespace fs = std::filesystem;

namespace {

// Drives the storage read and write path against an emulated appliance and a fake storage
// interface. The fake's trace lists storage calls and MI messages together, so tests can check
// their order across both. SetUp() prepares log, session and file; connect() then opens the
// storage connection and clears the trace. Written bytes collect in an open BLOB, which ends when
// it is full, when a write does not follow on, or when it is finished or the connection closes.
// Only then does the appliance know its extent. Failures are queued by call name through
// fake_->fail().
constexpr uint64_t kMaxBlob = 268435456;
constexpr uint64_t kMiB = 1 << 20;

// Index of `what` in `trace` from `from` on; trace.size() when absent.
size_t find(const std::vector<std::string> &trace, const std::string &what, size_t from = 0) {
    // An absent entry counts as later than every real one, so find(a) < find(b) requires a to be
    // in the trace but says nothing about whether b is.
    return size_t(std::find(trace.begin() + long(from), trace.end(), what) - trace.begin());
}
size_t count(const std::vector<std::string> &trace, const std::string &what) {
    // Entries are compared whole: a call traced with its argument, such as "dstx2_store_buffer
    // 100", is not counted under the bare name.
    return size_t(std::count(trace.begin(), trace.end(), what));
}

class IoPathTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        std::string tmpl = (fs::temp_directory_path() / "pgnioXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = pgn_log_open(dir_.string());
        ASSERT_NE(log_, nullptr);
        pgn_log_set_level(log_, PGN_LOG_DEBUG);
        pgn_log_set_default(log_);
        session_ = pgn::create_mi_session(app_.options.addr, kUser, kPassword, false, "", "c");
        // Without a storage password the open is refused with EACCES, so every connecting test
        // depends on this line.
        pgndstx_set_storage_password("per-run-storage-secret");
        // Busy retries wait 1 ms here instead of the 10000 ms that TearDown() puts back.
        pgndstx_set_busy_retry_sleep_ms(1);
        file_.session = session_->ostc();
        // open_file() sends its request over session_, so the session has to exist by now.
        file_.server_handle = open_file("f");
        file_.open_flags = 0xe40;
        file_.path = "/f";
        fake_ = std::make_unique<Fake>(app_.server.get());
    }
    void TearDown() override {
        if (file_.dstx != nullptr) {
            // After a failed open, store, session and handle may all be null; then there is
            // nothing to disconnect and the file is only finalized. Tests that finalized the file
            // themselves have left dstx null and skip this block.
            if (file_.dstx->store != nullptr || file_.dstx->session != nullptr || file_.dstx->handle != nullptr)
                pgndstx_disconnect_gp(&file_);
            pgndstx_finalize_gp(&file_);
        }
        if (fake_ != nullptr) {
            // Checked after the disconnect and before the fake goes away: whatever the storage
            // path created must have been destroyed by now.
            EXPECT_EQ(fake_->open_objects, 0);
        }
        fake_.reset();
        pgn_settings_reset();
        pgndstx_set_storage_password("");
        pgndstx_set_busy_retry_sleep_ms(10000);
        pgn_log_set_default(nullptr);
        pgn_log_close(log_);
        fs::remove_all(dir_);
    }

    uint64_t open_file(const std::string &name) {
        const std::string path = "generic:/share1/" + name;
        mi_open_file_v2_req_t req{8 | 0x10, const_cast<char *>(path.c_str()), 0644, 0, 0};
        mi_open_file_v2_reply_t reply{};
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_EQ(miSendRequest(session_->ostc(), MI_OPEN_FILE_V2, &req, &reply), 0);
        EXPECT_EQ(reply.status, 0);
        return reply.handle;
    }
    void connect(uint64_t max_blob = kMaxBlob) {
        ASSERT_EQ(pgndstx_initialize_gp(&file_, max_blob), 0);
        // The calls made while connecting are dropped, so a test's counts and orders cover only
        // what it does afterwards.
        fake_->clear_trace();
    }
    // The appliance's extent at `offset`: {tag, BLOB offset, length}.
    std::tuple<std::string, uint64_t, uint64_t> extent_at(uint64_t offset) {
        mi_dstx_get_extent_req_t req{file_.server_handle, offset};
        mi_dstx_get_extent_reply_t reply{};
        EXPECT_EQ(miSendRequest(session_->ostc(), MI_DSTX_GET_EXTENT, &req, &reply), 0);
        EXPECT_EQ(reply.status, 0);
        // The tag is copied into a string before mi_free_reply() releases the reply that owns it.
        // A null tag is returned as an empty string.
        auto result = std::make_tuple(std::string(reply.tag != nullptr ? reply.tag : ""), reply.blob_offset, reply.length);
        mi_free_reply(MI_DSTX_GET_EXTENT, &reply);
        return result;
    }
    void truncate_on_appliance(uint64_t size) {
        mi_truncate_req_t req{};
        req.target = {1, const_cast<char *>(""), file_.server_handle};
        req.size = size;
        mi_status_reply_t reply{};
        ASSERT_EQ(miSendRequest(session_->ostc(), MI_TRUNCATE, &req, &reply), 0);
        ASSERT_EQ(reply.status, 0);
    }
    std::string logged() {
        std::ifstream in(dir_ / "kestovafs0.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool log_has(const std::string &text) { return logged().find(text) != std::string::npos; }
    size_t log_count(const std::string &text) {
        const std::string all = logged();
        size_t n = 0;
        // Each search starts one character after the last hit, so the loop moves on and ends at
        // npos.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
        return n;
    }
    int32_t write(uint64_t o, uint64_t n, uint8_t fill = 0x5A) {
        std::vector<uint8_t> data(n, fill);
        uint64_t written = 0;
        // Only the status is passed on; tests that need the number of bytes written call
        // pgndstx_write_gp() themselves.
        return pgndstx_write_gp(&file_, data.data(), n, o, &written);
    }

    Appliance app_;
    fs::path dir_;
    pgn_logger_t *log_ = nullptr;
    std::shared_ptr<pgn::MISession> session_;
    pgndstx_file_t file_;
    std::unique_ptr<Fake> fake_;
};

}  // namespace

// ---- Connect ----------------------------------------------------------------------------------

TEST_F(IoPathTest, ConnectAndCloseMakeTheirCallsInOrder) {
    // connect() is not used here, because it would clear the very calls this test compares.
    ASSERT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), 0);
    EXPECT_EQ(fake_->host, app_.options.addr + ":1062");
    ASSERT_EQ(pgndstx_disconnect_gp(&file_), 0);
    pgndstx_finalize_gp(&file_);
    // Closing undoes the opening in reverse: session, connection, handle, and the credential last.
    EXPECT_EQ(fake_->trace(),
              (std::vector<std::string>{"dstx2_credential_create_password", "dstx2_handle_create_remote_with_credential",
                                        "dstx2_connect", "dstx2_open", "dstx2_session_create", "dstx2_get_tag_length",
                                        "dstx2_session_destroy", "dstx2_disconnect", "dstx2_handle_destroy",
                                        "dstx2_credential_destroy"}));
}

TEST_F(IoPathTest, SecurityMethodServerAndPasswordFollowTheOpenFlags) {
    struct Case {
        uint32_t flags;
        bool builtin;
        int32_t method;
        const char *server_id;
        const char *password;
        bool warning;
    };
    // Without bit 0x2 the connection is unencrypted. With it, 0x4 selects SHA_AES and 0x8 selects
    // SHA256_AES256. Bit 0x2 alone, as in 0x402, names no method: SHA256_AES256 is used and a
    // warning is logged.
    const Case cases[] = {
        {0x400, true, DSTX2_SECURITY_SHA_NONE, "ost-no-encrypt", "lanterns", false},
        {0x402, true, DSTX2_SECURITY_SHA256_AES256, "ost", "7A52C0E6B39F14D8A6C2E075B19D3F48", true},
        {0x406, true, DSTX2_SECURITY_SHA_AES, "ost", "lanterns", false},
        {0x40a, true, DSTX2_SECURITY_SHA256_AES256, "ost", "7A52C0E6B39F14D8A6C2E075B19D3F48", false},
        {0x002, false, DSTX2_SECURITY_SHA256_AES256, "hybrid-dedupe", "per-run-storage-secret", true},
        {0x000, false, DSTX2_SECURITY_SHA_NONE, "hybrid-dedupe-no-encrypt", "per-run-storage-secret", false},
    };
    for (const Case &c : cases) {
        pgn_settings_mutable().storage_builtin_passwords = c.builtin;
        file_.open_flags = c.flags;
        // The log keeps growing over the rows, so the count from before is the base, and c.warning
        // adds 0 or 1 to it.
        const size_t warnings = log_count("Invalid encryption type, setting it to default SHA256-AES256");
        ASSERT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), 0) << c.flags;
        EXPECT_EQ(fake_->security_method, c.method) << c.flags;
        EXPECT_EQ(fake_->server_id, c.server_id) << c.flags;
        EXPECT_EQ(fake_->password, c.password) << c.flags;
        EXPECT_EQ(log_count("Invalid encryption type, setting it to default SHA256-AES256"), warnings + c.warning)
            << c.flags;
        // Initializing a file that already has its storage state ends the process, so each row has
        // to close and finalize before the next.
        pgndstx_disconnect_gp(&file_);
        pgndstx_finalize_gp(&file_);
    }
}

TEST_F(IoPathTest, NoStoragePasswordRefusesTheOpenWithEacces) {
    pgndstx_set_storage_password("");
    EXPECT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), EACCES);
    // The refusal comes before any credential is created from the empty password.
    EXPECT_EQ(count(fake_->trace(), "dstx2_credential_create_password"), 0u);
    EXPECT_TRUE(log_has("No storage password configured")) << logged();
    EXPECT_FALSE(log_has("per-run-storage-secret"));
}

TEST_F(IoPathTest, BusyServerIsRetriedThenAccepted) {
    fake_->fail("dstx2_connect", DSTX2_STATUS_NETWORK_BUSY);
    fake_->fail("dstx2_connect", DSTX2_STATUS_BUSY);
    ASSERT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), 0);
    // Each queued failure is used up by one attempt, so the third attempt succeeds, which the log
    // reports as two retries.
    EXPECT_EQ(count(fake_->trace(), "dstx2_connect"), 3u);
    EXPECT_TRUE(log_has("DSTX connect exceeded the server's maximum client connections - retrying."));
    EXPECT_TRUE(log_has("DSTX connect exceeded the virtual server's maximum client connections - retrying."));
    EXPECT_TRUE(log_has("DSTX connect success after 2 retries."));
}

TEST_F(IoPathTest, BusyServerIsNotRetriedForAConnectionTheFileCanDoWithout) {
    // With busy_retry off, the first busy answer is final: one attempt, MI_STS_ECONNECT, and no
    // handle left behind.
    file_.busy_retry = false;
    fake_->fail("dstx2_connect", DSTX2_STATUS_NETWORK_BUSY);
    EXPECT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), MI_STS_ECONNECT);
    EXPECT_EQ(count(fake_->trace(), "dstx2_connect"), 1u);
    EXPECT_TRUE(log_has("DSTX connect: the server is busy; not retried.")) << logged();
    EXPECT_FALSE(log_has("retrying"));
    EXPECT_EQ(file_.dstx->handle, nullptr);
}

TEST_F(IoPathTest, BusyPastTheTimeoutGivesUp) {
    pgn_settings_mutable().data_connection_busy_timeout = 0;
    // The failure is queued 1000 times so that the server stays busy however often the connect is
    // tried; the zero timeout ends it after the first attempt.
    fake_->fail("dstx2_connect", DSTX2_STATUS_NETWORK_BUSY, 1000);
    EXPECT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), MI_STS_ECONNECT);
    EXPECT_TRUE(log_has("DSTX connect timeout of 0 seconds reached after 1 attempts; giving up.")) << logged();
    EXPECT_EQ(file_.dstx->handle, nullptr);
}

TEST_F(IoPathTest, FailedOpenDestroysHandleAndCredential) {
    fake_->fail("dstx2_open", DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), MI_STS_EINTERNAL);
    const auto trace = fake_->trace();
    EXPECT_LT(find(trace, "dstx2_open"), find(trace, "dstx2_handle_destroy"));
    // The handle goes before the credential it was created with, as in a normal close.
    EXPECT_LT(find(trace, "dstx2_handle_destroy"), find(trace, "dstx2_credential_destroy"));
    EXPECT_EQ(count(trace, "dstx2_session_create"), 0u);
    EXPECT_TRUE(log_has("DSTX open failed.: 0x"));
    EXPECT_TRUE(log_has("Disconnected from DSTX"));
    EXPECT_TRUE(log_has("Failed to connect new session"));
}

TEST_F(IoPathTest, IncompleteInterfaceLibraryFailsTheOpenCleanly) {
    pgndstx_calls_t partial = pgndstx_calls();
    // A single missing function is enough to refuse the open, and both the log and
    // pgndstx_calls_missing() name it.
    partial.dstx2_store_tag = nullptr;
    pgndstx_set_calls(&partial);
    EXPECT_EQ(pgndstx_initialize_gp(&file_, kMaxBlob), MI_STS_ENOTSUP);
    EXPECT_TRUE(log_has("The storage interface library lacks dstx2_store_tag"));
    EXPECT_EQ(pgndstx_calls_missing(partial), "dstx2_store_tag");
}

// ---- Writing BLOBs ----------------------------------------------------------------------------

TEST_F(IoPathTest, OneSpaceCheckPerMaximumBlobAndNoWrap) {
    connect();
    // 4096 checks of 64 KiB add up to 268435456 bytes, exactly one maximum BLOB, so the first
    // grant covers all of them.
    for (int i = 0; i < 4096; i++) ASSERT_EQ(pgndstx_check_space(&file_, 64 * 1024), 0);
    EXPECT_EQ(count(fake_->trace(), "MI_CHECK_SPACE"), 1u);
    // The grant is used up, so one more byte asks again and leaves a credit of kMaxBlob - 1.
    ASSERT_EQ(pgndstx_check_space(&file_, 1), 0);
    EXPECT_EQ(count(fake_->trace(), "MI_CHECK_SPACE"), 2u);
    // One write longer than two grants asks three times and leaves a true credit.
    ASSERT_EQ(pgndstx_check_space(&file_, 3 * kMaxBlob), 0);
    // The credit of kMaxBlob - 1 plus two grants is one byte short of 3 * kMaxBlob, so a third is
    // needed: 2 + 3 = 5 messages in all.
    EXPECT_EQ(count(fake_->trace(), "MI_CHECK_SPACE"), 5u);
    // The credit ends at kMaxBlob - 1 again. An unsigned subtraction below zero would wrap to a
    // huge number and fail this check.
    EXPECT_LT(file_.space_credit, kMaxBlob);
}

TEST_F(IoPathTest, NoSpaceOnTheApplianceIsEnospc) {
    connect();
    appliance::Faults f;
    f.status[MI_CHECK_SPACE] = MI_STS_ENOSPC;
    app_.server->set_faults(f);
    // This function reports a negative errno value, not the MI status the appliance answered with.
    EXPECT_EQ(pgndstx_check_space(&file_, 100), -ENOSPC);
    EXPECT_EQ(file_.space_credit, 0u);
    EXPECT_TRUE(log_has("MI_CHECK_SPACE failed: no space"));
}

TEST_F(IoPathTest, ThreeHundredMibWriteClosesOneFullBlobAndKeepsTheRestOpen) {
    connect();
    // The fake does not keep the stored bytes, so the content of the 300 MiB buffer does not
    // matter and it is left uninitialized.
    fake_->keep_data = false;
    const uint64_t n = 300 * kMiB;
    std::unique_ptr<uint8_t[]> data(new uint8_t[n]);
    uint64_t written = 0;
    ASSERT_EQ(pgndstx_write_gp(&file_, data.get(), n, 0, &written), 0);
    EXPECT_EQ(written, n);
    const auto trace = fake_->trace();
    EXPECT_EQ(count(trace, "MI_DSTX_SET_EXTENT_3"), 1u);
    EXPECT_EQ(count(trace, "dstx2_store_buffer 268435456"), 1u);
    // 300 MiB less the full BLOB of 256 MiB leaves 44 MiB, or 46137344 bytes, for a second store
    // call.
    EXPECT_EQ(count(trace, "dstx2_store_buffer 46137344"), 1u);
    EXPECT_EQ(std::get<2>(extent_at(0)), kMaxBlob);
    // The rest sits in a BLOB that is still open, which is why only one extent has been recorded.
    EXPECT_EQ(file_.dstx->bytes_in_blob, 44 * kMiB);
    EXPECT_NE(file_.dstx->store, nullptr);
}

TEST_F(IoPathTest, NonContiguousWriteClosesTheBlob) {
    connect();
    ASSERT_EQ(write(0, 500), 0);
    // The open BLOB ends at 500, so a write at 1000 cannot extend it: the BLOB is closed with 500
    // bytes and a new one is begun.
    ASSERT_EQ(write(1000, 100), 0);
    EXPECT_TRUE(log_has("DSTX seek from offset 500 to 1000, finish processing BLOB.")) << logged();
    EXPECT_EQ(std::get<2>(extent_at(0)), 500u);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    // Image offset 1000 is byte 0 of the second BLOB, since each BLOB counts its own bytes from
    // zero.
    EXPECT_EQ(std::get<1>(extent_at(1000)), 0u);
    EXPECT_EQ(std::get<2>(extent_at(1000)), 100u);
}

TEST_F(IoPathTest, FailingStoreFinishDropsTheTagAndRecordsNothing) {
    connect();
    ASSERT_EQ(write(0, 100), 0);
    fake_->fail("dstx2_store_finish", 56033408);  // DSTX is full
    EXPECT_EQ(finish_blob_in_image_gp(&file_), MI_STS_ENOSPC);
    const auto trace = fake_->trace();
    // The tag is held at the appliance before the store is finished, so a failing finish has to
    // drop it again.
    EXPECT_LT(find(trace, "MI_DSTX_HOLD_TAG"), find(trace, "MI_DSTX_DROP_TAG"));
    EXPECT_EQ(count(trace, "MI_DSTX_DROP_TAG"), 1u);
    EXPECT_EQ(count(trace, "MI_DSTX_SET_EXTENT_3"), 0u);
    // The 100 bytes were already accepted from the caller and cannot be sent again, so the loss is
    // remembered in the file.
    EXPECT_EQ(file_.lost_status, MI_STS_ENOSPC);
    EXPECT_TRUE(log_has("Image range [0, 100) of '/f' was not stored"));
    EXPECT_EQ(file_.dstx->store, nullptr);
    EXPECT_FALSE(file_.dstx->session_started);
}

TEST_F(IoPathTest, FailingStoreTagDropsNothing) {
    connect();
    ASSERT_EQ(write(0, 100), 0);
    fake_->fail("dstx2_store_tag", DSTX2_STATUS_INVALID_ARGUMENT);
    fake_->fail("dstx2_store_finish", DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(finish_blob_in_image_gp(&file_), MI_STS_EINTERNAL);
    const auto trace = fake_->trace();
    // Without a tag there was nothing to hold, so nothing may be dropped either.
    EXPECT_EQ(count(trace, "MI_DSTX_HOLD_TAG"), 0u);
    EXPECT_EQ(count(trace, "MI_DSTX_DROP_TAG"), 0u);
    EXPECT_EQ(count(trace, "MI_DSTX_SET_EXTENT_3"), 0u);
}

// The lost BLOB's range is never a hole beside stored bytes: the file is kept at what was
// stored before it (writes at or past its start store nothing and fail with its status), and a
// write below it starts a new BLOB.
TEST_F(IoPathTest, FailedStoreBufferAbandonsTheBlobAndTheNextWriteStartsAnew) {
    connect();
    ASSERT_EQ(write(1000, 100), 0);
    fake_->clear_trace();
    fake_->fail("dstx2_store_buffer", DSTX2_STATUS_INVALID_ARGUMENT);
    // The lost range is [1000, 1100), the bytes already in the BLOB. The 100 bytes of this write
    // are not part of it, because the caller learns of their failure from the status.
    EXPECT_EQ(write(1100, 100), MI_STS_EINTERNAL);
    // The failed BLOB is abandoned without finishing the store and without any MI message; the
    // buffer is destroyed before the store it was sent to.
    EXPECT_EQ(fake_->trace(),
              (std::vector<std::string>{"dstx2_buffer_create", "dstx2_buffer_attach_memory", "dstx2_store_buffer 100",
                                        "dstx2_buffer_destroy", "dstx2_store_destroy", "dstx2_session_finish"}));
    EXPECT_EQ(file_.dstx->store, nullptr);
    EXPECT_EQ(file_.lost_status, MI_STS_EINTERNAL);
    EXPECT_TRUE(log_has("Image range [1000, 1100) of '/f' was not stored: MI_STS_EINTERNAL; the file is left at "
                        "what was stored before 1000"))
        << logged();
    fake_->clear_trace();
    // The ranges lie past the loss, at its start, across it (999 and 1000) and far beyond it. Each
    // one reaches offset 1000 or more and must be refused.
    for (const auto &[o, n] : {std::pair<uint64_t, uint64_t>{1100, 50}, {1000, 1}, {999, 2}, {2000, 10}}) {
        EXPECT_EQ(write(o, n), MI_STS_EINTERNAL) << o;
        EXPECT_EQ(pgndstx_kept_refusal(&file_, o, n), MI_STS_EINTERNAL) << o;
    }
    // The refusal comes before any storage call or MI message.
    EXPECT_TRUE(fake_->trace().empty());
    EXPECT_TRUE(log_has("Write of [1100, 1150) of '/f' not stored: the file is left at what was stored before 1000"));
    // [0, 1000) ends exactly where the loss begins and is therefore still allowed.
    EXPECT_EQ(pgndstx_kept_refusal(&file_, 0, 1000), 0);
    ASSERT_EQ(write(0, 50), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    const auto trace = fake_->trace();
    // Abandoning the BLOB finished the session too, so the next accepted write has to start one
    // before it creates its store.
    EXPECT_EQ(trace[0], "dstx2_session_start");
    EXPECT_EQ(trace[1], "dstx2_store_create");
    EXPECT_EQ(trace[2], "dstx2_store_start 0x241");
    // The lost range has no extent; the new BLOB starts at 0.
    EXPECT_EQ(std::get<0>(extent_at(1000)), "");
    EXPECT_EQ(std::get<2>(extent_at(0)), 50u);
}

// A store whose connection is gone, and whose reconnection fails while the server is still
// down, leaves the file without a session: its next store connects first and stores the bytes
// the caller still holds.
TEST_F(IoPathTest, NextStoreAfterAFailedReconnectionConnectsFirst) {
    connect();
    fake_->fail("dstx2_store_buffer", DSTX2_STATUS_NETWORK_ERROR);
    EXPECT_EQ(write(0, 100), MI_STS_EINTERNAL);
    // The very first store of the BLOB failed, so the caller still has all the bytes and can
    // simply write them again.
    EXPECT_EQ(file_.lost_status, 0) << "nothing was held in the BLOB";
    // Both the session start and the connect that follows it fail, which leaves the file without
    // any session.
    fake_->fail("dstx2_session_start", DSTX2_STATUS_NETWORK_ERROR);
    fake_->fail("dstx2_connect", DSTX2_STATUS_NETWORK_ERROR);
    EXPECT_NE(write(0, 100), 0);
    ASSERT_EQ(file_.dstx->session, nullptr);
    fake_->clear_trace();
    ASSERT_EQ(write(0, 100), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    const auto trace = fake_->trace();
    EXPECT_LT(find(trace, "dstx2_connect"), find(trace, "dstx2_session_start"));
    EXPECT_EQ(count(trace, "dstx2_session_start"), 1u) << "a start without a session was tried";
    EXPECT_EQ(std::get<2>(extent_at(0)), 100u);
}

// A destroy that fails on the stream's close has freed the context: the abandon neither
// finishes nor destroys it again. One refused as "in use" is finished and destroyed.
TEST_F(IoPathTest, AbandonedStoreIsDestroyedAgainOnlyWhenTheDestroyWasRefused) {
    connect();
    // The first round loses data from 1000 on. The second runs at 0 and 100, below that loss,
    // because later offsets would be refused.
    uint64_t at = 1000;
    for (const uint32_t destroy_status : {DSTX2_STATUS_NETWORK_ERROR, DSTX2_STATUS_IN_USE}) {
        SCOPED_TRACE(destroy_status);
        ASSERT_EQ(write(at, 100), 0);
        fake_->clear_trace();
        fake_->fail("dstx2_store_buffer", DSTX2_STATUS_INVALID_ARGUMENT);
        fake_->fail("dstx2_store_destroy", destroy_status);
        EXPECT_EQ(write(at + 100, 100), MI_STS_EINTERNAL);
        const auto trace = fake_->trace();
        // A destroy refused as in use is followed by one finish and a second destroy, giving 2 and
        // 1; any other failure means 1 and 0.
        const size_t destroys = destroy_status == DSTX2_STATUS_IN_USE ? 2 : 1;
        EXPECT_EQ(count(trace, "dstx2_store_destroy"), destroys);
        EXPECT_EQ(count(trace, "dstx2_store_finish"), destroys - 1);
        EXPECT_EQ(file_.dstx->store, nullptr);
        at = 0;  // below the loss: stored again
    }
    // The tear-down finds every object freed exactly once.
}

TEST_F(IoPathTest, ClosingTheConnectionRecordsTheOpenBlob) {
    connect();
    ASSERT_EQ(write(0, 4096), 0);
    ASSERT_EQ(pgndstx_disconnect_gp(&file_), 0);
    const auto trace = fake_->trace();
    // The BLOB is finished and its extent recorded while the session still exists.
    EXPECT_LT(find(trace, "MI_DSTX_SET_EXTENT_3"), find(trace, "dstx2_session_destroy"));
    EXPECT_EQ(std::get<2>(extent_at(0)), 4096u);
}

// ---- Reading ----------------------------------------------------------------------------------

TEST_F(IoPathTest, SparseExtentReadsZerosWithOneExtentQuery) {
    connect();
    // Growing the empty file to 1 MiB gives a range with no stored bytes behind it.
    truncate_on_appliance(kMiB);
    fake_->clear_trace();
    // The buffer starts as 0xFF, so zeros in it prove that the read filled it.
    std::vector<uint8_t> buf(4096, 0xFF);
    uint64_t got = 0;
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 4096, 8192, &got), 0);
    EXPECT_EQ(got, 4096u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log_has("Tag cache miss. Requested image offset 0x2000, sparse extent.")) << logged();
    // 12288 lies in the same sparse extent, so the cached entry answers, and no BLOB is opened for
    // either read.
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 4096, 12288, &got), 0);
    EXPECT_TRUE(log_has("Tag cache hit. Requested image offset 0x3000, sparse extent."));
    EXPECT_EQ(fake_->trace(), (std::vector<std::string>{"MI_DSTX_GET_EXTENT"}));
}

TEST_F(IoPathTest, ReadAcrossTwoExtentsSwitchesRetrieves) {
    connect();
    ASSERT_EQ(write(0, 1000, 1), 0);
    // Finishing after each write puts the two halves into separate BLOBs, so the read below
    // crosses an extent boundary at 1000.
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    ASSERT_EQ(write(1000, 1000, 2), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    fake_->clear_trace();
    std::vector<uint8_t> buf(2000);
    uint64_t got = 0;
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 2000, 0, &got), 0);
    EXPECT_EQ(got, 2000u);
    EXPECT_EQ(buf[999], 1);
    EXPECT_EQ(buf[1000], 2);
    const auto trace = fake_->trace();
    EXPECT_EQ(count(trace, "MI_DSTX_GET_EXTENT"), 2u);
    EXPECT_EQ(count(trace, "dstx2_retrieve_start"), 2u);
    // The inner find() skips the first start, so this compares with the second one: the first
    // retrieve must be finished before the next begins.
    EXPECT_LT(find(trace, "dstx2_retrieve_finish"), find(trace, "dstx2_retrieve_start", find(trace, "dstx2_retrieve_start") + 1));
    // Consecutive reads inside the second BLOB use its retrieve without any MI message.
    fake_->clear_trace();
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 500, 1000, &got), 0);
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 500, 1500, &got), 0);
    EXPECT_EQ(count(fake_->trace(), "MI_DSTX_GET_EXTENT"), 0u);
    EXPECT_EQ(count(fake_->trace(), "dstx2_retrieve_start"), 0u);
}

// Reads that step down through one extent ask the appliance each time, but keep one piece of
// it (the widest): the pieces of other extents stay, and every read above the lowest one asked
// is answered from the kept piece.
TEST_F(IoPathTest, PiecesOfOneExtentAreKeptAsOne) {
    connect();
    constexpr uint64_t kBlob = 64 << 10;
    ASSERT_EQ(write(0, kBlob, 1), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    ASSERT_EQ(write(kBlob, kBlob, 2), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    fake_->clear_trace();
    uint8_t buf[16];
    uint64_t got = 0;
    ASSERT_EQ(pgndstx_read_gp(&file_, buf, sizeof buf, kBlob + 1000, &got), 0);
    EXPECT_EQ(buf[0], 2);
    // The offsets run from 65436 down to 2436 in steps of 3000. The next step wraps around below
    // zero to a huge number, which o < kBlob catches.
    for (uint64_t o = kBlob - 100; o >= 100 && o < kBlob; o -= 3000) {
        ASSERT_EQ(pgndstx_read_gp(&file_, buf, sizeof buf, o, &got), 0);
        ASSERT_EQ(got, sizeof buf);
        EXPECT_EQ(buf[0], 1) << o;
    }
    const size_t asked = count(fake_->trace(), "MI_DSTX_GET_EXTENT");
    // One query for the read in the second BLOB, then (65536 - 200) / 3000 + 1 = 22 for the loop,
    // 23 in all.
    EXPECT_EQ(asked, 1 + (kBlob - 200) / 3000 + 1);
    ASSERT_EQ(file_.dstx->extents.size(), 2u);
    // The kept piece starts at the lowest offset asked, 2436, and reaches to the end of the first
    // extent.
    EXPECT_EQ(file_.dstx->extents[0].length + file_.dstx->extents[0].image_start, kBlob);
    // A piece begins at the offset that was asked for, not at the start of its extent.
    EXPECT_EQ(file_.dstx->extents[1].image_start, kBlob + 1000);
    for (uint64_t o = kBlob - 1; o > 2500; o -= 997) {  // above the lowest read, 2436
        ASSERT_EQ(pgndstx_read_gp(&file_, buf, 1, o, &got), 0);
        EXPECT_EQ(buf[0], 1) << o;
    }
    // kBlob + 5000 lies above the start of the second kept piece, so it too is answered without a
    // query.
    ASSERT_EQ(pgndstx_read_gp(&file_, buf, 1, kBlob + 5000, &got), 0);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(count(fake_->trace(), "MI_DSTX_GET_EXTENT"), asked);
}

TEST_F(IoPathTest, ZeroLengthExtentEndsTheReadShortAndCleanly) {
    connect();
    ASSERT_EQ(write(0, 100), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    std::vector<uint8_t> buf(300);
    uint64_t got = 0;
    ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), 300, 0, &got), 0);
    // Only 100 of the 300 bytes exist. The read succeeds with a short count, so callers must look
    // at got and not just at the status.
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(log_has("Got zero length extent, bailing out."));
    // The short end also closes the retrieve and the session, leaving nothing open for the next
    // call.
    EXPECT_EQ(file_.dstx->retrieve, nullptr);
    EXPECT_FALSE(file_.dstx->session_started);
}

TEST_F(IoPathTest, MissingBlobIsEfnotfoundAndItsRetrieveIsDestroyed) {
    connect();
    ASSERT_EQ(write(0, 100), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    fake_->clear_trace();
    fake_->fail("dstx2_retrieve_start", DSTX2_STATUS_BLOB_NOT_FOUND);
    std::vector<uint8_t> buf(100);
    uint64_t got = 0;
    const int32_t rc = pgndstx_read_gp(&file_, buf.data(), 100, 0, &got);
    EXPECT_EQ(rc, MI_STS_EFNOTFOUND);
    // The status is specific to MI; mapped to an errno value it becomes EIO.
    EXPECT_EQ(pgn::map_mi_error(rc), EIO);
    const auto trace = fake_->trace();
    // The retrieve object was created before its start failed, so it still has to be destroyed.
    EXPECT_LT(find(trace, "dstx2_retrieve_start"), find(trace, "dstx2_retrieve_destroy"));
    EXPECT_EQ(file_.dstx->retrieve, nullptr);
    EXPECT_FALSE(file_.dstx->session_started);
}

TEST_F(IoPathTest, BlobShorterThanItsExtentIsEio) {
    connect();
    // The BLOB comes back 10 bytes shorter than the 100-byte extent recorded for it.
    fake_->short_blob_by = 10;
    ASSERT_EQ(write(0, 100), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    std::vector<uint8_t> buf(100);
    uint64_t got = 0;
    EXPECT_EQ(pgndstx_read_gp(&file_, buf.data(), 100, 0, &got), EIO);
    // The bytes that did arrive are not reported as read.
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(file_.dstx->session_started);
}

TEST_F(IoPathTest, WriteBelowTheCachedExtentForgetsIt) {
    connect();
    ASSERT_EQ(write(1000, 100), 0);
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    uint8_t byte;
    uint64_t got = 0;
    // A read of one byte is enough to fill the tag cache with the extent at 1000.
    ASSERT_EQ(pgndstx_read_gp(&file_, &byte, 1, 1000, &got), 0);
    ASSERT_TRUE(file_.dstx->tag_cache.valid());
    ASSERT_EQ(write(2000, 10), 0);  // wholly after the entry: it goes too
    EXPECT_FALSE(file_.dstx->tag_cache.valid());
}

TEST_F(IoPathTest, RandomImageReadsBackAtRandomOffsets) {
    // With BLOBs of 65536 bytes, the 300000-byte image needs five of them.
    connect(64 * 1024);
    // The fixed seed gives the same image and the same offsets on every run.
    std::mt19937_64 rng(46);
    std::vector<uint8_t> image(300 * 1000);
    for (auto &b : image) b = uint8_t(rng());
    // 7777 does not divide 65536, so some writes straddle the end of a BLOB and have to be split
    // between two.
    for (uint64_t o = 0; o < image.size(); o += 7777) {
        const uint64_t n = std::min<uint64_t>(7777, image.size() - o);
        uint64_t written = 0;
        ASSERT_EQ(pgndstx_write_gp(&file_, image.data() + o, n, o, &written), 0);
    }
    ASSERT_EQ(finish_blob_in_image_gp(&file_), 0);
    for (int i = 0; i < 20; i++) {
        const uint64_t o = rng() % image.size();
        // Lengths go up to 100000 and are cut at the end of the image; any read longer than 65536
        // bytes crosses at least one BLOB boundary.
        const uint64_t n = std::min<uint64_t>(1 + rng() % 100000, image.size() - o);
        std::vector<uint8_t> buf(n);
        uint64_t got = 0;
        ASSERT_EQ(pgndstx_read_gp(&file_, buf.data(), n, o, &got), 0);
        ASSERT_EQ(got, n);
        ASSERT_EQ(0, std::memcmp(buf.data(), image.data() + o, n)) << o;
    }
}

TEST(PgndstxTag, CopiesAndComparesShortAndLongTags) {
    // The first byte of a tag is the number of bytes that follow, so this one takes 4 bytes and
    // the 32-byte tag below takes 33.
    uint8_t short_tag[] = {3, 1, 2, 3};
    uint8_t long_tag[33] = {32};
    for (int i = 1; i <= 32; i++) long_tag[i] = uint8_t(i);
    pgndstx_tag_t a, b;
    a.assign(long_tag);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.length(), 32);
    // Giving b a new tag must leave a unchanged; the comparison then differs.
    b.assign(short_tag);
    EXPECT_FALSE(a == b);
    // data() begins with the length byte, so all 4 bytes are compared.
    EXPECT_EQ(0, std::memcmp(b.data(), short_tag, sizeof short_tag));
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST_F(IoPathTest, SlowStoreCallNamesItsCallSiteInTheAlert) {
    connect();
    pgn_settings_mutable().admin_alert_time = 0;  // every call is slow
    ASSERT_EQ(write(0, 100), 0);
    // The slow call is also reported to the appliance as an MI message, not just logged.
    EXPECT_GE(count(fake_->trace(), "MI_ADMIN_ALERT"), 1u);
    EXPECT_TRUE(log_has(", pgndstx_write_gp(): dstx2_store_buffer is slow, took 0 seconds")) << logged();
}

// The default table holds the interface library's own functions.
TEST(PgndstxCalls, DefaultTableResolvesTheLinkedLibrary) {
    // Null selects the default table in place of any table set earlier.
    pgndstx_set_calls(nullptr);
    const pgndstx_calls_t &calls = pgndstx_calls();
    EXPECT_EQ(calls.dstx2_connect, &dstx2_connect);
    EXPECT_EQ(calls.dstx2_buffer_attach_memory, &dstx2_buffer_attach_memory);
    EXPECT_EQ(pgndstx_calls_missing(calls).find("dstx2_connect"), std::string::npos);
    // An empty table lacks every function; the names come as a list separated by a comma and a
    // blank, and the first 25 characters are its first entry.
    EXPECT_EQ(pgndstx_calls_missing(pgndstx_calls_t{}).substr(0, 25), "dstx2_free_error_string, ");
}

// Broken preconditions end the process instead of corrupting a file's storage state.
TEST(PgndstxDeathTest, BrokenPreconditionsEndTheProcess) {
    pgndstx_file_t file;
    file.dstx = std::make_unique<pgndstx_info_t>(kMaxBlob);
    // The file already has its storage state, and a second initialization would replace it.
    EXPECT_DEATH(pgndstx_initialize_gp(&file, kMaxBlob), "");
    uint8_t byte;
    uint64_t got = 0;
    // Any non-null pointer counts as an open store, and reading or finalizing requires that none
    // is open.
    file.dstx->store = reinterpret_cast<dstx_store *>(&byte);
    EXPECT_DEATH(pgndstx_read_gp(&file, &byte, 1, 0, &got), "");
    EXPECT_DEATH(pgndstx_finalize_gp(&file), "");
    file.dstx->store = nullptr;
    // There is no open store to finish, and for the next check no started session either.
    EXPECT_DEATH(finish_blob_in_image_gp(&file), "");
    EXPECT_DEATH(finish_dstx_session(&file), "");
    // Each EXPECT_DEATH statement runs in a child process, so this file is unchanged and can still
    // be finalized normally.
    pgndstx_finalize_gp(&file);
    EXPECT_EQ(file.dstx, nullptr);
}

}  // namespace pgndstx_io_test
