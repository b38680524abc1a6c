// The client's refusal of a replication onto its own source, checked against the
// address and port of a real loopback connection.
#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "lib_tellumar_c/net/transact_test_support.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "support/store_fixture.h"
#include "trans/sq_trans_remote_connect.h"

namespace sq_trans_remote_connect_test {

namespace {

// One row of the table: the target host, port and virtual server given to the check, and the error
// code it must answer with.
struct SourceCase {
    const char *name;
    const char *host;
    int port_offset;  // from the source connection's peer port
    const char *target_id;
    int32_t code;     // 0: accepted
};

// Needs a real connection because the check is given only the transaction and the target, so the
// source's address and port have to come from the connection underneath.
class ReplicateCheckSourceTest : public tl_test::StoreTest, public ::testing::WithParamInterface<SourceCase> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        pair_.open();
        transaction_ = transact_create(pair_.client);
    }
    void TearDown() override {
        // The transaction was created on pair_.client, so it goes before the pair is closed.
        transact_destroy(transaction_);
        pair_.close();
        StoreTest::TearDown();
    }
    tl_test::ConnectionPair pair_;
    transact_t *transaction_ = nullptr;
};

TEST_P(ReplicateCheckSourceTest, RefusesOnlyTheSourceItself) {
    const SourceCase &c = GetParam();
    // The port is known only once the pair is open, so the table holds an offset: 0 is the
    // source's own port, 1 the next one.
    const auto port = static_cast<uint16_t>(cs_get_peer_port(pair_.client) + c.port_offset);
    errstack_t *error = sq_trans_replicate_check_source(transaction_, "a", c.target_id, c.host, port);
    if (c.code == 0) {
        EXPECT_EQ(error, nullptr);
    } else {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), c.code) << es_text(error, ES_STYLE_ONE_LINE);
    }
    if (error != nullptr)
        es_destroy(error);
}

// Only the first row matches in address, port and id, and is refused. Changing just the id to "b",
// or just the port, makes the target acceptable. A host that cannot be resolved is an error of its
// own, not a pass.
INSTANTIATE_TEST_SUITE_P(Targets, ReplicateCheckSourceTest,
                         ::testing::Values(SourceCase{"Itself", "127.0.0.1", 0, "a", SQ_ERROR_UNSUPPORTED},
                                           SourceCase{"OtherServer", "127.0.0.1", 0, "b", 0},
                                           SourceCase{"OtherPort", "127.0.0.1", 1, "a", 0},
                                           SourceCase{"Unresolvable", "no such host.invalid", 0, "a",
                                                      SQ_ERROR_INVALID_ARGUMENT}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace sq_trans_remote_connect_test
