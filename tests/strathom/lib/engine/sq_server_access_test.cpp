// The server access registry: shared stores with references, the refusal of local
// stores without an engine, and shared-memory segments with use counts.
#include "engine/sq_server_access.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "base/errstack.h"
#include "engine/sq_config.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "os/tl_shared_memory.h"
#include "engine/sq_server_state.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_server_access_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// A stand-in engine that counts what it opens and closes.
struct FakeEngine {
    // Static because the engine's callbacks carry no context pointer; the counts outlive a test,
    // so SetUp resets them.
    static inline int opens = 0;
    static inline int closes = 0;
    static inline bool fail_close = false;
    // Hands out a heap int as the store, which close() deletes, so a store that is closed twice or
    // not at all shows in a leak or address checker. The expectations run inside the callback and
    // hold for whichever registry call led here.
    static errstack_t *open(const char *, uint32_t mode, uint32_t argument, log_t *, void **store) {
        EXPECT_EQ(argument, SQ_SERVER_ACCESS_OPEN_ARGUMENT);
        EXPECT_TRUE(mode == SQ_OPEN_RECOVER_BACKGROUND || mode == SQ_OPEN_RECOVER_FOREGROUND);
        ++opens;
        *store = new int(1);
        return nullptr;
    }
    // The store is counted and deleted before the result is chosen, so a close that reports
    // failure has still released it. That matches the registry, which forgets a store even when
    // its close fails.
    static errstack_t *close(void *store, bool save, log_t *) {
        EXPECT_TRUE(save);
        ++closes;
        delete static_cast<int *>(store);
        return fail_close ? es_create(6, "Store damaged.") : nullptr;
    }
    static constexpr sq_handle_local_engine_t engine{open, close, nullptr};
};

// Gives each test a registry with a captured log and two virtual servers that differ in their root
// directory. No engine is installed here: a test that needs stores to open sets FakeEngine itself,
// and TearDown takes it away again.
class ServerAccessTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        // The log comes before the registry, which is created on it and writes its opening and
        // closing lines there.
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        access_ = sq_server_access_create(log_);
        for (auto *server : {&one_, &two_}) {
            *server = sq_virtual_server{};
        }
        // The root directory is the text that the registry's log lines and errors quote, trailing
        // slash included.
        one_.sqrootdir = rope_create((dir_ + "/one/").c_str());
        two_.sqrootdir = rope_create((dir_ + "/two/").c_str());
        FakeEngine::opens = FakeEngine::closes = 0;
        FakeEngine::fail_close = false;
    }
    // The order matters. Stores are closed while the engine is still installed and the root
    // directories still exist, and the registry goes before the log it writes to. The shared
    // memory names are unlinked only after the registry is gone.
    void TearDown() override {
        sq_server_access_close_all(access_);
        sq_server_access_destroy(access_);
        sq_handle_set_local_engine(nullptr);
        rope_destroy(one_.sqrootdir);
        rope_destroy(two_.sqrootdir);
        log_destroy(log_);
        for (rope_t *name : segments_) {
            // A failed unlink is dropped without failing the test, because this is only cleanup.
            if (errstack_t *error = tl_shared_memory_unlink(name))
                es_destroy(error);
            rope_destroy(name);
        }
        tl_thread_finalise();
        TempDirTest::TearDown();
    }
    // Creates a 4096-byte segment and returns its name, which tl_shared_memory_create writes into
    // the rope. The process id in the base name keeps test processes running side by side apart.
    // The rope belongs to segments_ and is destroyed in TearDown, so tests must not destroy it.
    rope_t *new_segment() {
        rope_t *name = rope_create("");
        std::string base = "sq_access_test_" + std::to_string(getpid()) + "_";
        EXPECT_TRUE(ok(tl_shared_memory_create(base.c_str(), 4096, 0, TL_SHARED_MEMORY_WINDOWS, name)));
        segments_.push_back(name);
        return name;
    }

    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    sq_server_access_t *access_ = nullptr;
    sq_virtual_server one_{};
    sq_virtual_server two_{};
    std::vector<rope_t *> segments_;
};

TEST_F(ServerAccessTest, LocalStoresAreRefusedWithoutAnEngine) {
    // Starts as a non-null junk value, so the check below proves that a refused acquire writes
    // null and does not merely leave the handle alone.
    sq_handle *handle = reinterpret_cast<sq_handle *>(1);
    expect_error(sq_server_access_acquire_store(access_, nullptr, &one_, &handle), 7,
                 {"Strathom feature is not supported."});
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(sq_server_access_is_store_open(access_, &one_));
    // The "Opening" line is written before the engine is asked, so it appears even though the open
    // is refused; the "Opened" line must not.
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Opening Strathom \"" + dir_ + "/one/\" ..."));
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Opened Strathom"), 0u);
    EXPECT_TRUE(ok(sq_server_access_close_store(access_, nullptr, &one_)));  // nothing open: success
}

TEST_F(ServerAccessTest, TwoConnectionsShareOneStore) {
    sq_handle_set_local_engine(&FakeEngine::engine);
    sq_handle *first = nullptr;
    sq_handle *second = nullptr;
    ASSERT_TRUE(ok(sq_server_access_acquire_store(access_, nullptr, &one_, &first)));
    // Drops the lines of the first open, so that the empty check below speaks for the second one
    // alone.
    captured_.clear();
    ASSERT_TRUE(ok(sq_server_access_acquire_store(access_, nullptr, &one_, &second)));
    EXPECT_EQ(first, second);
    EXPECT_EQ(FakeEngine::opens, 1);
    EXPECT_TRUE(captured_.lines.empty());  // the second open logs nothing
    // Two acquires of one store give two references but a single engine open.
    EXPECT_EQ(sq_server_access_store_references(access_, &one_), 2u);
    EXPECT_EQ(sq_handle_get_root(first), dir_ + "/one/");

    // Another virtual server has a store of its own; get takes no reference.
    sq_handle *other = nullptr;
    ASSERT_TRUE(ok(sq_server_access_get_store(access_, nullptr, &two_, SQ_OPEN_RECOVER_FOREGROUND, &other)));
    EXPECT_NE(other, first);
    EXPECT_EQ(sq_server_access_store_references(access_, &two_), 0u);
    // With zero references the close succeeds at once, without any release. It is also the only
    // close so far, as the store of the first server is still held twice.
    EXPECT_TRUE(ok(sq_server_access_close_store(access_, nullptr, &two_)));
    EXPECT_FALSE(sq_server_access_is_store_open(access_, &two_));
    EXPECT_EQ(FakeEngine::closes, 1);
}

TEST_F(ServerAccessTest, CloseUnderAReferenceIsBusy) {
    sq_handle_set_local_engine(&FakeEngine::engine);
    sq_handle *handle = nullptr;
    ASSERT_TRUE(ok(sq_server_access_acquire_store(access_, nullptr, &one_, &handle)));
    // One reference is enough to refuse the close with 10019, and the refusal leaves the store
    // open. Once the release has brought the count from 1 to 0, the same call succeeds.
    expect_error(sq_server_access_close_store(access_, nullptr, &one_), 10019,
                 {"Unable to close Strathom \"" + dir_ + "/one/\" due to active client connections."});
    EXPECT_TRUE(sq_server_access_is_store_open(access_, &one_));
    sq_server_access_release_store(access_, &one_);
    sq_server_access_release_store(access_, &two_);  // not open: ignored
    ASSERT_TRUE(ok(sq_server_access_close_store(access_, nullptr, &one_)));
    EXPECT_FALSE(sq_server_access_is_store_open(access_, &one_));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Closed Strathom \"" + dir_ + "/one/\"."));
    EXPECT_EQ(FakeEngine::closes, 1);
}

TEST_F(ServerAccessTest, ReleasingAnUnreferencedStoreAsserts) {
    sq_handle_set_local_engine(&FakeEngine::engine);
    sq_handle *handle = nullptr;
    // Get opens the store but leaves its count at zero, so the release that follows has nothing to
    // give back. A release has to be paired with an acquire, not with a get.
    ASSERT_TRUE(ok(sq_server_access_get_store(access_, nullptr, &one_, SQ_OPEN_RECOVER_BACKGROUND, &handle)));
    EXPECT_ASSERTION(sq_server_access_release_store(access_, &one_),
                     "Attempt to release Strathom with zero reference count!");
}

// The shutdown path: references do not hold it up, unlike sq_server_access_close_store, and it
// returns no error to its caller.
TEST_F(ServerAccessTest, CloseAllClosesWhateverTheReferencesAndLogsFailures) {
    sq_handle_set_local_engine(&FakeEngine::engine);
    sq_handle *handle = nullptr;
    ASSERT_TRUE(ok(sq_server_access_acquire_store(access_, nullptr, &one_, &handle)));
    // The handle is overwritten on purpose, since the test needs the two references and not the
    // handles.
    ASSERT_TRUE(ok(sq_server_access_acquire_store(access_, nullptr, &two_, &handle)));
    // Set only after both opens. Each of the two closes then returns an error, which the registry
    // turns into one severe log line.
    FakeEngine::fail_close = true;
    sq_server_access_close_all(access_);
    EXPECT_EQ(FakeEngine::closes, 2);
    // A store whose close failed is still gone from the registry.
    EXPECT_FALSE(sq_server_access_is_store_open(access_, &one_));
    EXPECT_EQ(captured_.count(LOG_LEVEL_SEVERE, "Store damaged."), 2u);
}

// Follows one key through its life: two maps give the same segment and a count of 2, one release
// leaves 1 and removal is refused, a second release leaves 0 and removal succeeds. Count zero
// alone does not drop the segment, which stays registered until it is removed.
TEST_F(ServerAccessTest, SegmentsAreCountedPerKey) {
    rope_t *key = new_segment();
    tl_shared_memory_t *a = nullptr;
    tl_shared_memory_t *b = nullptr;
    ASSERT_TRUE(ok(sq_server_access_map_segment(access_, key, TL_SHARED_MEMORY_WINDOWS, &a)));
    ASSERT_TRUE(ok(sq_server_access_map_segment(access_, key, TL_SHARED_MEMORY_WINDOWS, &b)));
    EXPECT_EQ(a, b);
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 2u);
    std::string in_use = std::string("The shared memory segment \"") + rope_get_string(key) + "\" is currently in use.";
    sq_server_access_release_segment(access_, key);
    expect_error(sq_server_access_remove_segment(access_, key), 10019, {in_use});
    sq_server_access_release_segment(access_, key);
    rope_t *unknown = rope_create("/sq_access_test_unknown");
    sq_server_access_release_segment(access_, unknown);  // unknown key among mapped ones: nothing
    EXPECT_TRUE(ok(sq_server_access_remove_segment(access_, key)));
    // Removing an unknown key is reported as an error, whereas releasing one was ignored just
    // above.
    expect_error(sq_server_access_remove_segment(access_, unknown), 50005,
                 {"The shared memory segment \"/sq_access_test_unknown\" can not be found."});
    // The removal has left the registry without segments, and now a release asserts. The same call
    // with an unknown key did nothing while another segment was still mapped.
    EXPECT_ASSERTION(sq_server_access_release_segment(access_, key), "Releasing segment not found.");
    rope_destroy(unknown);
}

TEST_F(ServerAccessTest, SegmentsThatCannotBeMappedAreInvalidArguments) {
    rope_t *key = new_segment();
    tl_shared_memory_t *segment = nullptr;
    // The name is valid here, so the type alone causes the refusal.
    for (int32_t type : {0, 1, 3, 4, -1}) {
        errstack_t *error = sq_server_access_map_segment(access_, key, type, &segment);
        ASSERT_NE(error, nullptr) << type;
        EXPECT_EQ(es_get_code(error), 8);
        es_destroy(error);
    }
    rope_t *missing = rope_create("/sq_access_test_missing_segment");
    // Now the type is right and the name is missing. The caller gets the same code 8, so the two
    // causes cannot be told apart by code.
    errstack_t *error = sq_server_access_map_segment(access_, missing, TL_SHARED_MEMORY_WINDOWS, &segment);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 8);
    es_destroy(error);
    // None of the failed calls has written a segment pointer.
    EXPECT_EQ(segment, nullptr);
    rope_destroy(missing);
}

TEST_F(ServerAccessTest, DestroyWithAReferencedSegmentAsserts) {
    rope_t *key = new_segment();
    tl_shared_memory_t *segment = nullptr;
    ASSERT_TRUE(ok(sq_server_access_map_segment(access_, key, TL_SHARED_MEMORY_WINDOWS, &segment)));
    sq_server_access_t *access = access_;
    // A fresh registry takes the place of the one under test, so that TearDown has a usable
    // registry to close and destroy.
    access_ = sq_server_access_create(log_);
    // The death test runs its statement in a child process. The parent's registry is untouched by
    // it, so it can still be released and destroyed properly below.
    EXPECT_DEATH(sq_server_access_destroy(access), "Destroying a segment that is still referenced.");
    sq_server_access_release_segment(access, key);
    sq_server_access_destroy(access);
}

// The server state brings a registry of its own, separate from the fixture's access_, and two
// acquires through it share a store just as they do there.
TEST_F(ServerAccessTest, ServerStateStartsEmptyAndSharesItsRegistry) {
    sq_handle_set_local_engine(&FakeEngine::engine);
    sq_server_state_t *state = sq_server_state_create(nullptr, log_);
    EXPECT_TRUE(link_is_empty(&state->connections));
    EXPECT_STREQ(rope_get_string(state->differencing), "None,QNP4");
    EXPECT_NE(sq_server_get_start_time(state), DATETIME_NONE);
    sq_handle *first = nullptr;
    sq_handle *second = nullptr;
    ASSERT_TRUE(ok(sq_server_access_acquire_store(state->access, nullptr, &one_, &first)));
    ASSERT_TRUE(ok(sq_server_access_acquire_store(state->access, nullptr, &one_, &second)));
    EXPECT_EQ(first, second);
    // Both references are still held, so the store is closed by force before the state is
    // destroyed.
    sq_server_access_close_all(state->access);
    sq_server_state_destroy(state);
}

}  // namespace

}  // namespace sq_server_access_test
