// StreamBLOB round trips against the storage_server program on loopback: the client
// half stores bytes and a range of another BLOB by its tag, asks for the tag and the
// operation statistics before closing, and reads the new BLOB back through a second
// stream.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/progparam.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "handle/sq_store_options.h"
#include "net/tl_secure_socket.h"
#include "net/transact.h"
#include "support/storage_server_child.h"
#include "support/store_fixture.h"
#include "trans/sq_trans_stream.h"
#include "trans/sq_trans_transaction.h"

namespace {

using tl_test::ok;

std::vector<uint8_t> random_data(size_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    std::mt19937_64 generator(seed);
    for (uint8_t &byte : data) byte = static_cast<uint8_t>(generator() >> 23);
    return data;
}

class TransStreamProgramTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!children_.available()) GTEST_SKIP() << "storage_server is not built: " << children_.program();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        secure_ = true;
        config_ = tl_test::write_storage_server_config(path("server"), "None", root_);
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
        instance_ = children_.start(config_, true);
        ASSERT_NE(instance_.port, 0);
    }
    void TearDown() override {
        if (client_ != nullptr) {
            if (sq_client_is_connected(client_))
                if (errstack_t *dropped = sq_client_abort(client_)) es_destroy(dropped);
            sq_client_destroy(client_);
        }
        children_.stop_all();
        if (credential_ != nullptr) sq_credential_destroy(credential_);
        if (secure_) tl_secure_socket_finalise();
        StoreTest::TearDown();
    }
    void connect() {
        client_ = sq_client_create();
        ASSERT_TRUE(ok(sq_client_connect(client_, "127.0.0.1", instance_.port, "a", credential_, SQ_QNP_4, 10000,
                                         false, false, log_, nullptr)));
        ASSERT_TRUE(ok(sq_client_open(client_, SQ_OPEN_RECOVER_BACKGROUND)));
        ASSERT_TRUE(ok(sq_trans_transaction_start_client(sq_client_get_transaction(client_))));
    }
    std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag) {
        sq_trans_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(sq_trans_stream_open(client_, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY, nullptr,
                                            nullptr, 0, tag.data(), log_, &stream)));
        if (stream == nullptr) return {};
        std::vector<uint8_t> out(sq_trans_stream_get_length(stream));
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_trans_stream_read_memory(stream, out.data(), out.size(), &got)));
        EXPECT_EQ(got, out.size());
        EXPECT_TRUE(ok(sq_trans_stream_finish(stream, nullptr)));
        sq_trans_stream_destroy(stream, log_);
        return out;
    }

    tl_test::StorageServerChildren children_;
    tl_test::StorageServerChildren::Instance instance_;
    std::string config_;
    sq_credential_t *credential_ = nullptr;
    sq_client_t *client_ = nullptr;
    bool secure_ = false;
};

TEST_F(TransStreamProgramTest, StoresFromTagAndAnswersTagAndStatisticsBeforeTheClose) {
    const std::vector<uint8_t> source = random_data(200000, 11);
    std::vector<uint8_t> source_tag;
    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_test::qnp4_store_into(instance_.port, credential_, source, log_, &source_tag, &written)));
    connect();

    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    sq_store_options_t options;
    sq_store_options_init(&options);
    sq_trans_stream_t *stream = nullptr;
    ASSERT_TRUE(ok(sq_trans_stream_open(client_, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY,
                                        &attributes, &options, 1, nullptr, log_, &stream)));
    const std::vector<uint8_t> head = random_data(70000, 12);
    ASSERT_TRUE(ok(sq_trans_stream_write_memory(stream, head.data(), head.size())));
    uint64_t stored = 0;
    bool corrupt = true;
    ASSERT_TRUE(ok(sq_trans_stream_write_from_tag(stream, source_tag.data(), false, 5000, 100000, &stored, &corrupt)));
    EXPECT_EQ(stored, 100000u);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(sq_trans_stream_get_length(stream), head.size() + 100000);
    std::vector<uint8_t> early(source_tag.size());
    ASSERT_TRUE(ok(sq_trans_stream_tag(stream, early.data())));
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    ASSERT_TRUE(ok(sq_trans_stream_copy_operation_statistics(stream, &statistics)));
    EXPECT_EQ(statistics.valid, 1u);
    std::vector<uint8_t> tag(source_tag.size());
    ASSERT_TRUE(ok(sq_trans_stream_finish(stream, tag.data())));
    sq_trans_stream_destroy(stream, log_);
    EXPECT_EQ(early, tag);

    std::vector<uint8_t> expected = head;
    expected.insert(expected.end(), source.begin() + 5000, source.begin() + 105000);
    EXPECT_TRUE(read_back(tag) == expected);
    EXPECT_TRUE(ok(sq_trans_transaction_finish_client(sq_client_get_transaction(client_))));
}

}  // namespace
