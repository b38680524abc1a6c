// The QNP4 target inside a real storage_server child process: the QNP4 client store
// stream stores into it over loopback, a second store of the same data sends almost
// nothing and gets the same tag, and the BLOB reads back byte-identical from the
// store reopened locally once the server stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sq_client.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "support/session_support.h"
#include "support/random_data.h"
#include "support/storage_server_fixture.h"
#include "trans/sq_trans_transaction.h"

namespace sq_qnp4_target_program_test {

namespace {

using tl_test::ok;

using tl_test::random_data;

class Qnp4TargetProgramTest : public tl_test::StorageServerChildTest {
protected:
    // The BLOB of `tag` read back from the store opened locally.
    std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag) {
        sq_handle *handle = nullptr;
        tl_test::open_local_handle(root_, log_, &handle);
        sq_session_handle *session = nullptr;
        EXPECT_TRUE(ok(sq_session_handle_create(handle, log_, &session)));
        const std::vector<uint8_t> out = tl_test::read_session_blob(session, tag, log_);
        EXPECT_TRUE(ok(sq_session_handle_destroy(session, log_)));
        EXPECT_TRUE(ok(sq_handle_close(handle, true, true, log_)));
        sq_handle_destroy(handle);
        sq_handle_set_local_engine(nullptr);
        return out;
    }
};

TEST_F(Qnp4TargetProgramTest, SecondStoreSendsOnlyHashesAndReadsBackIdentical) {
    constexpr size_t SIZE = 16u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 7);
    const uint16_t port = start_server("server", "", root_);  // default settings
    ASSERT_NE(port, 0);
    std::vector<uint8_t> tags[2];
    uint64_t written[2] = {};
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(ok(tl_test::qnp4_store_into(port, credential_, data, log_, &tags[round], &written[round]))) << "round " << round;
    EXPECT_GT(written[0], SIZE);
    EXPECT_LT(written[1], SIZE / 100);
    EXPECT_EQ(tags[0], tags[1]);
    stop_server(0);
    EXPECT_TRUE(read_back(tags[0]) == data);
}

}  // namespace

}  // namespace sq_qnp4_target_program_test
