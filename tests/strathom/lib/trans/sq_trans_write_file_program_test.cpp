// "WriteFile" against the storage_server program as a child process on loopback: the
// file lands beneath the configured FileWriteRoot and the connection serves the next
// transaction; a path leading out of the root is refused, nothing is written outside
// and the server ends the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_trans_ping.h"
#include "support/storage_server_child.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_transaction.h"
#include "trans/sq_trans_write_file.h"
#include "../engine/trans_test_support.h"

namespace sq_trans_write_file_program_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class WriteFileProgramTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        tl_thread_initialise();
        ASSERT_TRUE(ok(sq_credential_create("", "", &none_)));
        instance_ = children_.start(tl_test::write_storage_server_config(path("srv"), "None"), true);
        ASSERT_NE(instance_.port, 0);
        std::filesystem::create_directories(path("srv/files/sub"));
        client_ = sq_client_create();
        ASSERT_TRUE(ok(sq_client_connect(client_, "127.0.0.1", instance_.port, "a", none_, SQ_QNP_4, 10000, false,
                                         false, log_, nullptr)));
        ASSERT_TRUE(ok(sq_client_open(client_, SQ_OPEN_RECOVER_BACKGROUND)));
        ASSERT_TRUE(ok(sq_trans_transaction_start_client(sq_client_get_transaction(client_))));
    }
    void TearDown() override {
        if (client_ != nullptr) {
            if (sq_client_is_connected(client_))
                if (errstack_t *dropped = sq_client_abort(client_))
                    es_destroy(dropped);
            sq_client_destroy(client_);
        }
        if (none_ != nullptr)
            sq_credential_destroy(none_);
        children_.stop_all();
        TransPairTest::TearDown();
    }
    errstack_t *write(const char *name, const std::vector<std::string> &blocks) {
        const sq_write_file_parameters_t parameters{name, 0, 65536, false, true};
        sq_trans_write_file_t *object = nullptr;
        errstack_t *error = sq_trans_write_file_client(client_, &parameters, &object);
        if (error != nullptr)
            return error;
        for (const std::string &block : blocks)
            if (error == nullptr && !object->closed)
                error = sq_trans_write_file_write(object, block.data(), block.size());
        if (error == nullptr)
            error = sq_trans_write_file_sync(object);
        else if (errstack_t *late = sq_trans_write_file_finish(object))
            es_destroy(late);  // a block that met the server's end has closed the object
        sq_trans_write_file_destroy(object);
        return error;
    }
    static std::vector<std::string> listing(const std::string &name) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(name))
            names.push_back(entry.path().filename().string());
        return names;
    }
    std::string read_file(const std::string &name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    tl_test::StorageServerChildren children_;
    tl_test::StorageServerChildren::Instance instance_;
    sq_credential_t *none_ = nullptr;
    sq_client_t *client_ = nullptr;
};

TEST_F(WriteFileProgramTest, TheFileLandsBeneathTheRootAndTheConnectionGoesOn) {
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 + 7);
    ASSERT_TRUE(ok(write("sub/f", {large, "tail"})));
    EXPECT_EQ(read_file(path("srv/files/sub/f")), large + "tail");
    EXPECT_TRUE(ok(sq_trans_ping_client(sq_client_get_transaction(client_))));
}

// The refusal races the client's blocks: it may reach the client after the first
// block (which then returns it and closes the object) or only at the sync.
TEST_F(WriteFileProgramTest, APathOutOfTheRootIsRefusedAndEndsTheConnection) {
    errstack_t *error = write("../outside", {"escape"});
    expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {});
    EXPECT_FALSE(std::filesystem::exists(path("srv/outside")));
    EXPECT_FALSE(ok(sq_trans_ping_client(sq_client_get_transaction(client_))));
}

// A client that goes away in the middle of a transfer leaves no partial file: the
// server removes the hidden name the file was being written under.
TEST_F(WriteFileProgramTest, AConnectionLostMidwayLeavesNoFile) {
    const sq_write_file_parameters_t parameters{"sub/partial", 0, 65536, false, true};
    sq_trans_write_file_t *object = nullptr;
    ASSERT_TRUE(ok(sq_trans_write_file_client(client_, &parameters, &object)));
    const std::string block(1 << 20, 'q');
    ASSERT_TRUE(ok(sq_trans_write_file_write(object, block.data(), block.size())));
    uint64_t progress = 0;
    while (progress != block.size())
        ASSERT_TRUE(ok(sq_trans_write_file_poll(object, &progress)));
    // The server now holds the first block under a hidden name.
    EXPECT_EQ(listing(path("srv/files/sub")).size(), 1u);
    ASSERT_TRUE(ok(sq_client_abort(client_)));
    object->closed = true;
    sq_trans_write_file_destroy(object);
    // The server sees the end in its own time; a generous bound, no timing assumption.
    for (int i = 0; i < 3000 && !listing(path("srv/files/sub")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(listing(path("srv/files/sub")).empty());
    EXPECT_TRUE(listing(path("srv/files")) == std::vector<std::string>{"sub"});
}

}  // namespace

}  // namespace sq_trans_write_file_program_test
