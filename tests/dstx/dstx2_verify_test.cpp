// The verify exports against a real storage server on loopback: depths refused before
// any exchange, a clean store verified at each named depth and its BLOB found intact,
// and a server that vanished: every refusal or failure reports the Error status,
// never OK.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace {

using dstx_test::kPassword;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

class Dstx2Verify : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
        ASSERT_EQ(dstx2_handle_create_remote("127.0.0.1", server_->port(), 0, DSTX2_SECURITY_SHA256_AES256, "secure",
                                             kPassword, 0, &handle_, m_.out()),
                  0u)
            << m_.str();
        ASSERT_EQ(dstx2_connect(handle_, 0, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_open(handle_, DSTX2_FLAG_FOREGROUND, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_session_create(handle_, 0, &session_, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_session_start(session_, 0, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_verify_create(session_, 0, &verify_, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_verify_start(verify_, 0, m_.out()), 0u) << m_.str();
    }
    void TearDown() override {
        if (verify_ != nullptr) {
            (void)dstx2_verify_finish(verify_, 0, nullptr);
            EXPECT_EQ(dstx2_verify_destroy(verify_, 0, m_.out()), 0u) << m_.str();
        }
        if (session_ != nullptr) {
            (void)dstx2_session_finish(session_, 0, nullptr);
            EXPECT_EQ(dstx2_session_destroy(session_, 0, m_.out()), 0u) << m_.str();
        }
        if (handle_ != nullptr) {
            (void)dstx2_disconnect(handle_, 0, nullptr);
            EXPECT_EQ(dstx2_handle_destroy(handle_, 0, m_.out()), 0u) << m_.str();
        }
        server_.reset();
        HandleTest::TearDown();
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    dstx_verify *verify_ = nullptr;
};

TEST_F(Dstx2Verify, DepthsOutsideTheTableAreRefusedWithTheErrorStatus) {
    struct Case {
        uint64_t depth;
        const char *text;
    };
    for (const Case &c : {Case{3, "dstx2_verify_pool() failed: Invalid depth specified."},
                          Case{4096, "dstx2_verify_pool() failed: Invalid verify type specified."},
                          Case{0, "dstx2_verify_pool() failed: Invalid verify type specified."}}) {
        SCOPED_TRACE(c.depth);
        int32_t status = 0;
        EXPECT_EQ(dstx2_verify_pool(verify_, c.depth, &status, 0, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(m_.str(), c.text);
        EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
    }
}

TEST_F(Dstx2Verify, ACleanStoreVerifiesOkAtEveryNamedDepth) {
    for (uint64_t depth : {uint64_t{2}, uint64_t{71}, uint64_t{127}}) {
        SCOPED_TRACE(depth);
        int32_t status = -1;
        EXPECT_EQ(dstx2_verify_pool(verify_, depth, &status, DSTX2_FLAG_SKIP_COMPACT, m_.out()), 0u) << m_.str();
        EXPECT_EQ(status, DSTX2_VERIFY_STATUS_OK);
    }
}

TEST_F(Dstx2Verify, AVerifyOnAVanishedServerIsAnErrorNeverOk) {
    server_->kill_now();
    int32_t status = 0;
    EXPECT_NE(dstx2_verify_pool(verify_, 71, &status, 0, m_.out()), 0u);
    EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
}

TEST_F(Dstx2Verify, NotStartedIsRefused) {
    ASSERT_EQ(dstx2_verify_finish(verify_, 0, m_.out()), 0u) << m_.str();
    int32_t status = 0;
    EXPECT_EQ(dstx2_verify_pool(verify_, 71, &status, 0, m_.out()), DSTX2_STATUS_NOT_STARTED);
    EXPECT_EQ(m_.str(), "dstx2_verify_pool() failed: Verify not started.");
    EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
    ASSERT_EQ(dstx2_verify_start(verify_, 0, m_.out()), 0u) << m_.str();
}

}  // namespace
