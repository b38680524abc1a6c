/*
 * Checks the wording of the log lines written for replicated BLOBs and files, using a real
 * connection for the peer's text and a captured log for the result. The BLOB line appears only
 * when the store is verbose, and its words follow from the three flags and from whether a
 * differing second tag is given. Tags are passed as raw bytes and expected as hexadecimal digits.
 */
#include "trans/sq_trans_replicate_log.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_tellumar_c/net/transact_test_support.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "support/store_fixture.h"

namespace sq_trans_replicate_log_test {

namespace {

using tl_test::ok;

class ReplicateLogTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        create_and_open();
        pair_.open();
        transaction_ = transact_create(pair_.client);
        rope_t *peer = cs_get_peer_text(pair_.client);
        // Copied into a string of the fixture's own, as the rope is destroyed on the next line.
        peer_ = rope_get_string(peer);
        rope_destroy(peer);
        // Read from the open store, so the tags built in the tests have its width.
        width_ = sq_strathom_get_tag_width(store_);
    }
    void TearDown() override {
        transact_destroy(transaction_);
        pair_.close();
        StoreTest::TearDown();
    }
    tl_test::ConnectionPair pair_;
    transact_t *transaction_ = nullptr;
    std::string peer_;
    uint64_t width_ = 0;
};

TEST_F(ReplicateLogTest, NothingUnlessTheStoreIsVerbose) {
    const std::string tag(width_, '\x11');
    sq_trans_replicate_log_blob(store_, log_, transaction_, true, false, true, tag.data(), nullptr, nullptr, nullptr);
    EXPECT_FALSE(captured_.contains("Replicated"));
}

TEST_F(ReplicateLogTest, LinesWithAndWithoutTheOtherTag) {
    store_->verbose = true;
    const std::string tag(width_, '\x11');
    const std::string other(width_, '\x22');
    // Each byte prints as two digits: 0x11 becomes "11", so a tag of width_ bytes gives 2 * width_
    // ones.
    const std::string tag_text(2 * width_, '1');
    const std::string other_text(2 * width_, '2');
    sq_trans_replicate_log_blob(store_, log_, transaction_, true, false, true, tag.data(), nullptr, nullptr, nullptr);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Replicated new BLOB " + tag_text + " from " + peer_ + "."));
    // The second tag equals the first, so it is left out of the line. The suffix goes in front of
    // the full stop.
    sq_trans_replicate_log_blob(store_, log_, transaction_, false, true, false, tag.data(), tag.data(), nullptr,
                                " (again)");
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION,
                              "Replicated skip reference BLOB " + tag_text + " to " + peer_ + " (again)."));
    // With a different second tag the line names both, and the peer follows after "@".
    sq_trans_replicate_log_blob(store_, log_, transaction_, false, false, false, tag.data(), other.data(), settings_,
                                nullptr);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Replicated matching BLOB " + tag_text + " to " + other_text +
                                                         " @ " + peer_ + "."));
    // Takes no store, only the log, the transaction, the direction and the path; true gives
    // "from".
    sq_trans_replicate_log_file(log_, transaction_, true, "/files/a.dat");
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Replicated file /files/a.dat from " + peer_ + "."));
}

}  // namespace

}  // namespace sq_trans_replicate_log_test
