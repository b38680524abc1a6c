// The QNP4 target inside a real storage_server child process: the QNP4 client store
// stream stores into it over loopback, a second store of the same data sends almost
// nothing and gets the same tag, and the BLOB reads back byte-identical from the
// store reopened locally once the server stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/progparam.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "net/tl_secure_socket.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "support/session_support.h"
#include "support/random_data.h"
#include "support/storage_server_child.h"
#include "trans/sq_trans_transaction.h"

namespace {

using tl_test::ok;

using tl_test::random_data;

class Qnp4TargetProgramTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        secure_ = true;
        config_ = tl_test::write_storage_server_config(path("server"), "None", root_);
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
    }
    void TearDown() override {
        if (credential_ != nullptr)
            sq_credential_destroy(credential_);
        if (secure_)
            tl_secure_socket_finalise();
        StoreTest::TearDown();
    }

    // The BLOB of `tag` read back from the store opened locally.
    std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag) {
        sq_handle *handle = nullptr;
        tl_test::open_local_handle(root_, log_, &handle);
        sq_session_handle *session = nullptr;
        EXPECT_TRUE(ok(sq_session_handle_create(handle, log_, &session)));
        std::vector<uint8_t> out;
        sq_retrieve_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_open(sq_session_handle_get_transaction(session), log_, tag.data(),
                                               tag.size(), SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream)));
        if (stream != nullptr) {
            out.resize(sq_retrieve_stream_get_length(stream));
            uint64_t got = 0;
            EXPECT_TRUE(ok(sq_retrieve_stream_read(stream, log_, out.data(), out.size(), &got)));
            out.resize(got);
            sq_retrieve_stream_close(stream);
        }
        EXPECT_TRUE(ok(sq_session_handle_destroy(session, log_)));
        EXPECT_TRUE(ok(sq_handle_close(handle, true, true, log_)));
        sq_handle_destroy(handle);
        sq_handle_set_local_engine(nullptr);
        return out;
    }

    tl_test::StorageServerChildren children_;
    std::string config_;
    sq_credential_t *credential_ = nullptr;
    bool secure_ = false;
};

TEST_F(Qnp4TargetProgramTest, SecondStoreSendsOnlyHashesAndReadsBackIdentical) {
    constexpr size_t SIZE = 16u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 7);
    auto instance = children_.start(config_, true);  // default settings
    ASSERT_NE(instance.port, 0);
    std::vector<uint8_t> tags[2];
    uint64_t written[2] = {};
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(ok(tl_test::qnp4_store_into(instance.port, credential_, data, log_, &tags[round], &written[round]))) << "round " << round;
    EXPECT_GT(written[0], SIZE);
    EXPECT_LT(written[1], SIZE / 100);
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_EQ(children_.run({"-c", config_, "--stop"}), 0);
    EXPECT_EQ(children_.wait_exit(instance), 0);
    EXPECT_TRUE(read_back(tags[0]) == data);
}

}  // namespace
