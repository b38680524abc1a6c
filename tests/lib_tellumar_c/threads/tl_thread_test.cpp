/*
 * Tests the thread package from creation to join: names, stack sizes, priorities, early exit, and
 * the exception state that each attached thread gets for itself. A created thread usually runs
 * record_self, which writes what it sees of itself into a seen_t for the test to compare after the
 * join. The main thread uses a static state, and so does a thread that has not attached. Byte
 * counts of the default bank, taken before and after, show whether records and states were
 * released.
 */
#include "threads/tl_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"
#include "threads/except.h"

namespace tl_thread_test {

namespace {

uint64_t bytes_in_use() { return mem_bank_bytes_allocated(mem_get_default_bank()); }

// Keeps the package initialised for the length of each test, since attaching asserts when the
// thread key does not exist.
class TlThreadTest : public testing::Test {
protected:
    void SetUp() override { tl_thread_initialise(); }
    void TearDown() override { tl_thread_finalise(); }
};

// What a thread reports about itself. The tests zero it first, so an id still at 0 means that the
// thread function never ran.
struct seen_t {
    uint32_t id;
    char system_name[32];
    size_t stack;
    bool main;
    ex_state_t *context;
};

// Runs on the new thread and writes to the creator's stack, so the creator must join before it
// reads the result or leaves the scope.
void record_self(void *argument) {
    auto *seen = static_cast<seen_t *>(argument);
    seen->id = tl_thread_current_id();
    plat_thread_current_name(seen->system_name, sizeof seen->system_name);
    seen->stack = plat_thread_current_stack_size();
    seen->main = tl_thread_is_main();
    seen->context = tl_thread_context();
}

std::atomic<int> g_handler_calls{0};
std::string g_last_report;
// Counts assertion reports and keeps the latest text, letting the asserting code carry on so that
// several assertions in one call can be counted.
int counting_handler(const char *report) {
    ++g_handler_calls;
    g_last_report = report;
    return 0;
}

}  // namespace

TEST_F(TlThreadTest, NameIsCutTo15CharactersAndTheThreadRunsAttached) {
    uint64_t before = bytes_in_use();
    seen_t seen{};
    // The formatted name "background_parser" has 17 characters; cutting it to 15 leaves
    // "background_pars".
    tl_thread_t *thread = tl_thread_create(record_self, &seen, "background_%s", "parser");
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(tl_thread_name(thread), "background_pars");
    // The id is read before the join, because the join releases the thread record.
    uint32_t id = tl_thread_id(thread);
    tl_thread_join(thread);
    EXPECT_EQ(seen.id, id);
    EXPECT_NE(id, tl_thread_current_id());
    EXPECT_STREQ(seen.system_name, "background_pars");
    EXPECT_FALSE(seen.main);
    EXPECT_NE(seen.context, tl_thread_context());  // its own state, not the main one
    EXPECT_EQ(bytes_in_use(), before);              // record and state released
}

TEST_F(TlThreadTest, StackSizeIsTheDefaultOrTheAskedOne) {
    // An asked size of 0 selects the plain create call below, which takes no size and so must give
    // the default stack.
    struct {
        uwide asked;
        size_t expected;
    } const cases[] = {{0, TL_THREAD_DEFAULT_STACK}, {0x100000, 0x100000}};
    for (const auto &c : cases) {
        seen_t seen{};
        tl_thread_t *thread = c.asked == 0 ? tl_thread_create(record_self, &seen, "default_stack")
                                           : tl_thread_create_with_stack(c.asked, record_self, &seen, "big_stack");
        ASSERT_NE(thread, nullptr);
        tl_thread_join(thread);
        // The C library may hand out a cached stack of up to four times the size asked.
        EXPECT_GE(seen.stack, c.expected);
        // The extra 0x10000 leaves some slack above the fourfold limit; for 0x100000 asked, up to
        // 0x410000 is accepted.
        EXPECT_LE(seen.stack, 4 * c.expected + 0x10000);
    }
}

TEST_F(TlThreadTest, EachIllegalNameCharacterAssertsOnce) {
    // Each bad character counts separately: "bad name-x" has a space and a hyphen, "a.b c" a dot
    // and a space, so both give 2. Letters, digits and underscores pass. The check follows the
    // cut, so a hyphen in sixteenth place is never seen.
    struct {
        const char *name;
        int assertions;
        const char *cut;
    } const cases[] = {
        {"bad name-x", 2, "bad name-x"},
        {"abcdefghijklmno-", 0, "abcdefghijklmno"},  // the hyphen is cut off first
        {"a.b c", 2, "a.b c"},
        {"Worker_07", 0, "Worker_07"},
    };
    for (const auto &c : cases) {
        g_handler_calls = 0;
        // The counting handler is in place just for the create call, so assertions from elsewhere
        // are not counted. An illegal name is reported but does not stop the thread from being
        // made.
        as_set_handler(counting_handler);
        seen_t seen{};
        tl_thread_t *thread = tl_thread_create(record_self, &seen, "%s", c.name);
        as_set_handler(nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_STREQ(tl_thread_name(thread), c.cut);
        tl_thread_join(thread);
        EXPECT_EQ(g_handler_calls, c.assertions) << c.name;
        if (c.assertions != 0) {
            EXPECT_NE(g_last_report.find("Illegal characters in thread name: '" + std::string(c.cut) + "'."),
                      std::string::npos);
        }
    }
}

TEST_F(TlThreadTest, NullFormatLeavesTheNameEmpty) {
    seen_t seen{};
    tl_thread_t *thread = tl_thread_create(record_self, &seen, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(tl_thread_name(thread), "");
    tl_thread_join(thread);
}

TEST_F(TlThreadTest, RefusedCreationReturnsNullAndLeaksNothing) {
    uint64_t before = bytes_in_use();
    seen_t seen{};
    // Makes the next platform thread creation fail, after which create must undo its own
    // allocations and return null.
    plat_thread_test_fail_creates(1);
    EXPECT_EQ(tl_thread_create(record_self, &seen, "refused"), nullptr);
    EXPECT_EQ(bytes_in_use(), before);
    EXPECT_EQ(seen.id, 0u);
}

TEST_F(TlThreadTest, StackTheSystemCannotGiveReturnsNullAndLeaksNothing) {
    uint64_t before = bytes_in_use();
    seen_t seen{};
    // The two sizes fail in different ways: adding anything to UWIDE_MAX wraps round to a small
    // number, while 1 << 62 survives the arithmetic but is more than the system can map.
    for (uwide stack : {UWIDE_MAX, uwide{1} << 62})
        EXPECT_EQ(tl_thread_create_with_stack(stack, record_self, &seen, "huge"), nullptr) << stack;
    EXPECT_EQ(bytes_in_use(), before);
    EXPECT_EQ(seen.id, 0u);
}

TEST_F(TlThreadTest, ExitEndsTheThreadAndReleasesItsState) {
    uint64_t before = bytes_in_use();
    // Static, so that the lambda can use it without a capture; a lambda with captures would not
    // convert to a plain function pointer.
    static std::atomic<int> reached;
    reached = 0;
    auto leave = [](void *) {
        reached = 1;
        tl_thread_exit();
        reached = 2;  // never runs
    };
    tl_thread_t *thread = tl_thread_create(leave, nullptr, "leaver");
    ASSERT_NE(thread, nullptr);
    tl_thread_join(thread);
    EXPECT_EQ(reached, 1);
    // Exit skips the rest of the thread function, yet the thread's state must still be released as
    // on a normal return.
    EXPECT_EQ(bytes_in_use(), before);
}

TEST_F(TlThreadTest, PriorityAboveTwoAssertsBeforeTheCheck) {
    // Both arguments are wrong here and the priority is the one reported, so it is checked first.
    // The next call passes the highest accepted value, 2, and gets as far as the null thread.
    EXPECT_ASSERTION(tl_thread_set_priority(nullptr, 3), "Unknown thread priority.");
    EXPECT_ASSERTION(tl_thread_set_priority(nullptr, 2), "Thread is NULL!");
}

TEST_F(TlThreadTest, LoweringPriorityOfALiveThreadSucceeds) {
    static std::atomic<bool> release;
    release = false;
    tl_thread_t *thread = tl_thread_create(
        [](void *) {
            // Spins until told to stop, so the thread is sure to be alive while its priority is
            // changed.
            while (!release)
                std::this_thread::yield();
        },
        nullptr, "low");
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(tl_thread_set_priority(thread, 0));
    release = true;
    tl_thread_join(thread);
}

TEST_F(TlThreadTest, CheckReportsNullAndBothMagicWords) {
    tl_thread_t fake{};
    fake.magic1 = TL_THREAD_MAGIC1;
    fake.magic2 = TL_THREAD_MAGIC2;
    // Called without a capture, because two good magic words must pass silently.
    tl_thread_check(&fake);
    EXPECT_ASSERTION(tl_thread_check(nullptr), "Thread is NULL!");
    fake.magic2 = TL_THREAD_DEAD2;
    EXPECT_ASSERTION(tl_thread_check(&fake), "Mag2 failed.");
    fake.magic1 = TL_THREAD_DEAD1;
    // Goes through tl_thread_name to show that the accessor makes the same check; with both words
    // dead, the leading one is reported.
    EXPECT_ASSERTION(tl_thread_name(&fake), "Mag1 failed.");
}

TEST_F(TlThreadTest, MainThreadContextIsTheStaticStateEvenWhenAttached) {
    EXPECT_TRUE(tl_thread_is_main());
    ex_state_t *main_state = tl_thread_context();
    EXPECT_EQ(main_state->magic1, EX_STATE_MAGIC1);
    EXPECT_EQ(main_state->magic2, EX_STATE_MAGIC2);
    EXPECT_EQ(main_state->top, nullptr);
    uint64_t before = bytes_in_use();
    tl_thread_attach();
    EXPECT_GT(bytes_in_use(), before);  // the key now holds a state of its own
    // Attaching allocates a state for the main thread too, but its context stays the static one,
    // so pointers taken earlier remain good.
    EXPECT_EQ(tl_thread_context(), main_state);
    tl_thread_detach();
    EXPECT_EQ(bytes_in_use(), before);
}

TEST_F(TlThreadTest, ForeignThreadAttachesOnceAndDetaches) {
    ex_state_t *main_state = tl_thread_context();
    // Collected on the foreign thread and compared after the join, once nothing writes to it any
    // more.
    struct {
        ex_state_t *unattached, *first, *second, *detached;
        uint64_t after_first, after_second;
        bool main;
    } seen{};
    uint64_t before = bytes_in_use();
    std::thread([&] {
        tl_thread_detach();  // never attached: nothing happens
        seen.unattached = tl_thread_context();
        tl_thread_attach();
        seen.first = tl_thread_context();
        seen.after_first = bytes_in_use();
        // A second attach must neither allocate nor replace the state, and it is not counted: the
        // single detach below undoes both.
        tl_thread_attach();
        seen.second = tl_thread_context();
        seen.after_second = bytes_in_use();
        seen.main = tl_thread_is_main();
        tl_thread_detach();
        seen.detached = tl_thread_context();
    }).join();
    EXPECT_EQ(seen.unattached, main_state);
    EXPECT_NE(seen.first, main_state);
    EXPECT_EQ(seen.second, seen.first);
    EXPECT_EQ(seen.after_second, seen.after_first);
    EXPECT_FALSE(seen.main);
    EXPECT_EQ(seen.detached, main_state);
    EXPECT_EQ(bytes_in_use(), before);
}

TEST_F(TlThreadTest, ForkedChildKeepsItsMainThread) {
    ASSERT_TRUE(tl_thread_is_main());
    // The child continues on a copy of the calling thread but under a new system thread id, so a
    // main-thread id remembered from the parent would no longer match.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child answers through its exit status and leaves with _exit, which skips the exit
    // handlers and stream flushing inherited from the parent.
    if (child == 0)
        _exit(tl_thread_is_main() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Stands outside the fixture because it needs the package counter at zero; the fixture's own
// initialise would keep the first finalise from asserting.
TEST(TlThreadPackage, NestedInitialiseAndUnmatchedFinalise) {
    EXPECT_ASSERTION(tl_thread_finalise(), "Thread pkg init unmatched with finalise.");
    tl_thread_initialise();
    tl_thread_initialise();
    tl_thread_finalise();
    tl_thread_attach();  // the key is still there
    tl_thread_detach();
    tl_thread_finalise();
    EXPECT_ASSERTION(tl_thread_finalise(), "Thread pkg init unmatched with finalise.");
    // The last matching finalise removed the key, so attaching now asserts, whereas it still
    // worked after the inner one.
    EXPECT_ASSERTION(tl_thread_attach(), "Key is NULL! Please check thread package initialization.");
}

}  // namespace tl_thread_test
