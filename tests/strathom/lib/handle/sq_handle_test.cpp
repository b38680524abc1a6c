// Engine handles of the local kind: connecting without traffic, the code 7 refusal
// of opening a local store unless an engine is installed, and the misuse checks.
#include "handle/sq_handle.h"

#include <gtest/gtest.h>

#include <string>

#include <memory>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_handle_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Counts the stores now open, and its address serves as the store pointer that the engine hands
// out.
int g_opened = 0;

// The root given at connect has to arrive here unchanged.
errstack_t *open_store(const char *root, uint32_t, uint32_t, log_t *, void **store) {
    EXPECT_STREQ(root, "/stores/a/");
    ++g_opened;
    *store = &g_opened;
    return nullptr;
}

errstack_t *close_store(void *store, bool, log_t *) {
    // Close must get the same pointer that open_store gave out.
    EXPECT_EQ(store, &g_opened);
    --g_opened;
    return nullptr;
}

// The engine is installed by address, so it lives at namespace scope and outlasts each test.
constexpr sq_handle_local_engine_t ENGINE{open_store, close_store, nullptr};

// Each test starts with an unconnected local handle and connects it itself.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        handle_ = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "", nullptr);
    }
    void TearDown() override {
        // The engine is set for all handles, not for one. Taking it out here keeps it from the
        // next test, and LocalOpenIsNotSupportedByDefault relies on finding none.
        sq_handle_set_local_engine(nullptr);
        sq_handle_destroy(handle_);
    }
    // Connects the handle to `root` through a connection information record.
    errstack_t *connect(const char *root, uint32_t type = SQ_HANDLE_LOCAL) {
        // Freed also when the connect asserts (the capture throws through here).
        const std::unique_ptr<sq_connect_info_t, void (*)(sq_connect_info_t *)> info(sq_connect_info_create(),
                                                                                     sq_connect_info_destroy);
        rope_set_string(info->root_directory, root);
        info->type = type;
        return sq_handle_connect(handle_, info.get());
    }
    sq_handle *handle_ = nullptr;
};

// Connecting a local handle succeeds even without an engine; the refusal comes at the open.
TEST_F(HandleTest, LocalOpenIsNotSupportedByDefault) {
    ASSERT_TRUE(ok(connect("/stores/a/")));
    EXPECT_EQ(sq_handle_get_type(handle_), SQ_HANDLE_LOCAL);
    // The connection information was freed when connect() returned, so the root is read from what
    // the handle itself keeps.
    EXPECT_STREQ(sq_handle_get_root(handle_), "/stores/a/");
    expect_error(sq_handle_open(handle_, SQ_OPEN_RECOVER_BACKGROUND, 8, nullptr), 7,
                 {"Strathom feature is not supported."});
    EXPECT_FALSE(sq_handle_is_open(handle_));
    // Closing a handle whose open was refused is no error, so a caller can clean up the same way
    // on both paths.
    EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, nullptr)));
    EXPECT_TRUE(ok(sq_handle_disconnect(handle_)));
}

TEST_F(HandleTest, InstalledEngineOpensAndClosesTheStore) {
    sq_handle_set_local_engine(&ENGINE);
    ASSERT_TRUE(ok(connect("/stores/a/")));
    ASSERT_TRUE(ok(sq_handle_open(handle_, SQ_OPEN_RECOVER_FOREGROUND, 8, nullptr)));
    EXPECT_TRUE(sq_handle_is_open(handle_));
    EXPECT_EQ(g_opened, 1);
    // A false first flag is refused by assertion for a local handle. The store stays open, and the
    // proper close below still finds it.
    EXPECT_ASSERTION((void)sq_handle_close(handle_, false, true, nullptr), "Only a remote handle can be left unclosed");
    EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, nullptr)));
    EXPECT_EQ(g_opened, 0);
    EXPECT_FALSE(sq_handle_is_open(handle_));
}

// An attached observer carries the link to the store's observations, observes one
// store at a time, and loses the link when detached.
TEST_F(HandleTest, ObserversAttachToTheStore) {
    ASSERT_TRUE(ok(connect("/stores/a/")));
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    // Reads the entry back from the observer. The link counts as present when the entry's value is
    // the same text as its key.
    const auto linked = [&] {
        tl_observe_value_t entry{};
        tl_observe_get_value(observe, TL_OBSERVE_ATTACHED, 0, &entry);
        return std::string(entry.value) == TL_OBSERVE_ATTACHED;
    };
    EXPECT_FALSE(linked());
    EXPECT_TRUE(ok(sq_handle_attach_observe(handle_, observe)));
    EXPECT_TRUE(linked());
    // A second attach is refused even for the same observer. It returns an error, which the test
    // must destroy, and leaves the first link in place.
    errstack_t *again = sq_handle_attach_observe(handle_, observe);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(std::string(es_text(again, ES_STYLE_ONE_LINE)).find("may only be observed by one observer"),
              std::string::npos);
    es_destroy(again);
    EXPECT_TRUE(linked());
    EXPECT_TRUE(ok(sq_handle_detach_observe(handle_, observe)));
    EXPECT_FALSE(linked());
    // Detaching frees the place, so the same observer can be attached again.
    EXPECT_TRUE(ok(sq_handle_attach_observe(handle_, observe)));
    EXPECT_TRUE(linked());
    // The observer is detached before it is destroyed, so the handle keeps no link to it.
    EXPECT_TRUE(ok(sq_handle_detach_observe(handle_, observe)));
    tl_observe_destroy(observe);
}

TEST_F(HandleTest, MisuseAsserts) {
    EXPECT_ASSERTION(sq_handle_create(0x12345678, nullptr, "", nullptr), "Invalid handle type.");
    EXPECT_ASSERTION((void)sq_handle_open(handle_, SQ_OPEN_RECOVER_BACKGROUND, 8, nullptr), "Handle is not connected.");
    ASSERT_TRUE(ok(connect("/stores/a/")));
    EXPECT_ASSERTION((void)connect("/x/"), "Handle is already connected.");
    // The handle is connected by now, yet the message is about the type, so the type is compared
    // before the connected state.
    EXPECT_ASSERTION((void)connect("/x/", SQ_HANDLE_REMOTE), "Handle type does not match connection information type");
    // The type is spoiled only for one check and then put back, because TearDown still has to
    // destroy this handle.
    uint32_t type = handle_->type;
    handle_->type = 0;
    EXPECT_ASSERTION(sq_handle_get_type(handle_), "Invalid handle type.");
    handle_->type = type;
}

}  // namespace

}  // namespace sq_handle_test
