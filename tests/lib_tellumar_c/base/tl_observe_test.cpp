// Observation registry: values, lookups with hints, observation functions, refresh
// order and linked objects.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace tl_observe_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Gives each test one observe object. Destroying such an object blocks while contexts are attached
// to it, so a test has to detach or clear what it attached before TearDown runs.
class ObserveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack is process-wide and may already have been set up by an earlier test,
        // hence the guard.
        if (!es_is_initialised()) es_initialise();
        ASSERT_TRUE(ok(tl_observe_create(&observe_)));
    }
    void TearDown() override {
        // A test that destroys the object itself sets the pointer to null so that it is not
        // destroyed twice.
        if (observe_ != nullptr)
            tl_observe_destroy(observe_);
    }

    // The lookup reports no error: a description that is not found comes back with the value
    // "Unavailable". The hint is the index where the search starts.
    std::string value(const char *description, uint32_t hint = 0) {
        tl_observe_value_t entry;
        tl_observe_get_value(observe_, description, hint, &entry);
        return entry.value;
    }

    tl_observe_t *observe_ = nullptr;
};

// Records the order of calls; the context is the caller's log.
struct Recorder {
    // Several recorders share one log, which makes the order of calls across different contexts
    // visible.
    std::vector<std::string> *calls;
    std::string name;
    // Counted from 0 and compared before the count goes up, so -1 never matches and 0 fails the
    // very first call.
    int fail_at = -1;  // the call number that fails
    int count = 0;
};

// The call is logged before it may fail, so failing calls appear in the log too. The value carries
// the count after the increment: the first call of "second" writes "second#1".
errstack_t *record(void *context, char *buffer) {
    auto *recorder = static_cast<Recorder *>(context);
    recorder->calls->push_back(recorder->name);
    if (recorder->count++ == recorder->fail_at)
        return es_create(7, "failed %s", recorder->name.c_str());
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s#%d", recorder->name.c_str(), recorder->count);
    return nullptr;
}

// Behaves like record but is a separate function, so one context can register two different
// functions that write to the same log.
errstack_t *second_function(void *context, char *buffer) { return record(context, buffer); }

TEST_F(ObserveTest, SetsReplacesAndCutsValues) {
    tl_observe_set_value(observe_, "a", "1", 0);
    tl_observe_set_value(observe_, "b", "2", 0);
    // Replaces the value in place: the count stays at 2 and "a" keeps its position before "b".
    tl_observe_set_value(observe_, "a", "3", 0);
    EXPECT_EQ(tl_observe_count(observe_), 2u);
    EXPECT_EQ(value("a"), "3");

    std::string long_description(100, 'd');
    std::string long_value(200, 'v');
    tl_observe_set_value(observe_, long_description.c_str(), long_value.c_str(), 0);
    tl_observe_value_t entry;
    // Descriptions are cut to 80 characters and values to 127, so the lookup uses the first 80
    // characters, the form in which the entry is stored.
    tl_observe_get_value(observe_, long_description.substr(0, 80).c_str(), 0, &entry);
    EXPECT_EQ(std::string(entry.description), long_description.substr(0, 80));
    EXPECT_EQ(std::string(entry.value), long_value.substr(0, 127));

    // Grows past the 16 entries it starts with.
    for (int i = 0; i < 20; ++i)
        tl_observe_set_value(observe_, ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str(), 0);
    // Three entries from above, "a", "b" and the long one, plus the 20 new ones.
    EXPECT_EQ(tl_observe_count(observe_), 23u);
    EXPECT_EQ(value("k19"), "19");
    tl_observe_check(observe_, TL_CHECK_FULL);

    array_t *values = array_create(sizeof(tl_observe_value_t));
    tl_observe_get_values(observe_, values);
    ASSERT_EQ(array_get_length(values), 23u);
    EXPECT_STREQ(static_cast<tl_observe_value_t *>(array_get(values, 1))->description, "b");
    array_destroy(values);
}

TEST_F(ObserveTest, LookupsWrapFromTheHint) {
    for (const char *d : {"p0", "p1", "p2", "p3", "p4"})
        tl_observe_set_value(observe_, d, d, 0);
    // The search visits indexes 3 and 4, then goes on at 0 and finds "p1" at 1.
    EXPECT_EQ(value("p1", 3), "p1");  // found by wrapping
    // A hint past the last of the five entries is not wrapped, so even an existing description is
    // reported as unavailable.
    EXPECT_EQ(value("p1", 7), "Unavailable");
    EXPECT_EQ(value("nothing", 0), "Unavailable");
    tl_observe_value_t entry;
    // On a miss the entry still carries the description that was asked for, so it can be shown as
    // it is.
    tl_observe_get_value(observe_, "nothing", 0, &entry);
    EXPECT_STREQ(entry.description, "nothing");

    // Removal: exact at the hint, else ignoring case; later entries move down.
    EXPECT_TRUE(ok(tl_observe_remove(observe_, "P2", 0)));
    EXPECT_EQ(tl_observe_count(observe_), 4u);
    // "p3" has moved from index 3 to 2, and a search from 0 still finds it.
    EXPECT_EQ(value("p3"), "p3");
    expect_error(tl_observe_remove(observe_, "p2", 0), -1,
                 {"tl_observe_remove: Description \"p2\" could not be found"});

    rope_t *text = rope_create(nullptr);
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    tl_observe_print(observe_, stream);
    EXPECT_STREQ(rope_get_string(text), "p0 = p0\np1 = p1\np3 = p3\np4 = p4\n");
    o_stream_destroy(stream);
    rope_destroy(text);
}

TEST_F(ObserveTest, RegistersFunctionsAndRefreshesInOrder) {
    std::vector<std::string> calls;
    Recorder first{&calls, "first"};
    Recorder second{&calls, "second"};
    // A context has to be attached before functions can be registered for it.
    expect_error(tl_observe(observe_, record, &first, "one", 0), -1,
                 {"tl_observe: Cannot register observation, Attempted to register with a context that has not "
                  "been attached."});
    tl_observe_attach_context(observe_, &first);
    tl_observe_attach_context(observe_, &second);
    tl_observe_attach_context(observe_, &first);  // no change
    // The second context registers first on purpose, so that attachment order and registration
    // order differ and the refresh below can tell them apart.
    ASSERT_TRUE(ok(tl_observe(observe_, record, &second, "two", 0)));
    ASSERT_TRUE(ok(tl_observe(observe_, record, &first, "one", 0)));
    ASSERT_TRUE(ok(tl_observe(observe_, second_function, &first, "three", 0)));
    // Descriptions are compared without regard to case and across contexts. The refusal comes
    // before the function is called, as the log checked next has no further "second".
    expect_error(tl_observe(observe_, record, &second, "ONE", 0), -1,
                 {"tl_observe: Cannot register observation function, Description \"ONE\" already exists in this "
                  "observe object"});
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "first", "first"}));  // once each at registration
    EXPECT_EQ(value("two"), "second#1");

    calls.clear();
    ASSERT_TRUE(ok(tl_observe_refresh(observe_)));
    // Contexts in attachment order, functions in registration order.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "second"}));
    // Registration used up calls 1 and 2 of this recorder, so the refresh makes call 3 for "one"
    // and call 4 for "three".
    EXPECT_EQ(value("one"), "first#3");
    EXPECT_EQ(value("three"), "first#4");

    // The first error stops the refresh.
    calls.clear();
    // The count is now 4, so the next call of this recorder fails. It belongs to the context
    // attached first, and therefore neither "three" nor "two" is refreshed.
    first.fail_at = first.count;
    expect_error(tl_observe_refresh(observe_), 7, {"failed first"});
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));

    // A failing function at registration registers nothing.
    Recorder third{&calls, "third", 0};
    tl_observe_attach_context(observe_, &third);
    expect_error(tl_observe(observe_, record, &third, "four", 0), 7, {"failed third"});
    EXPECT_EQ(value("four"), "Unavailable");

    // Deregistration, with and without the value.
    ASSERT_TRUE(ok(tl_observe_deregister(observe_, &first, "THREE", false, 5)));
    // With the flag false only the function goes and its last value stays readable. The value is
    // still "first#4" because the failed refresh never got to it.
    EXPECT_EQ(value("three"), "first#4");
    ASSERT_TRUE(ok(tl_observe_deregister(observe_, &second, "two", true, 0)));
    // With the flag true the value is removed together with the function.
    EXPECT_EQ(value("two"), "Unavailable");
    expect_error(tl_observe_deregister(observe_, &second, "two", true, 0), -1,
                 {"tl_observe_deregister: Description \"two\" could not be found"});
    Recorder stranger{&calls, "stranger"};
    expect_error(tl_observe_deregister(observe_, &stranger, "one", false, 0), -1,
                 {"tl_observe: Cannot deregister observation, Attempted to deregister with a context that has not "
                  "been attached."});

    tl_observe_detach_context(observe_, &second);
    tl_observe_detach_context(observe_, &stranger);  // absent: no change
    // Clearing also releases the contexts still attached; otherwise the destroy in TearDown would
    // wait for them.
    tl_observe_clear(observe_);                       // drops first and third
    EXPECT_EQ(tl_observe_count(observe_), 0u);
}

TEST_F(ObserveTest, LinkedObjectsPullValues) {
    // Only another name for the fixture's object, which TearDown destroys; the other two belong to
    // this test.
    tl_observe_t *a = observe_;
    tl_observe_t *b = nullptr;
    tl_observe_t *c = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&b)));
    ASSERT_TRUE(ok(tl_observe_create(&c)));
    tl_observe_set_value(a, "x", "1", 0);
    tl_observe_set_value(a, "y", "2", 0);
    ASSERT_TRUE(ok(tl_observe_attach(a, b)));
    // The refresh of b pulls in the values of a. Together with the marker entry "Observe Attached"
    // that makes the 3 entries counted below.
    ASSERT_TRUE(ok(tl_observe_refresh(b)));
    tl_observe_value_t entry;
    tl_observe_get_value(b, "Observe Attached", 0, &entry);
    EXPECT_STREQ(entry.value, "Observe Attached");
    tl_observe_get_value(b, "y", 0, &entry);
    EXPECT_STREQ(entry.value, "2");
    EXPECT_EQ(tl_observe_count(b), 3u);

    // A second link into b fails and is undone.
    errstack_t *error = tl_observe_attach(c, b);
    ASSERT_NE(error, nullptr);
    // The last entry of the error stack holds the reason for the refusal.
    EXPECT_EQ(tl_test::entries(error).back(), "Observe objects may only be observed by one observer");
    es_destroy(error);

    // The hint 1 is the index of "y" in a, after "x" at 0. The new value is read from b after
    // another refresh.
    tl_observe_set_value(a, "y", "3", 1);
    ASSERT_TRUE(ok(tl_observe_refresh(b)));
    tl_observe_get_value(b, "y", 0, &entry);
    EXPECT_STREQ(entry.value, "3");

    ASSERT_TRUE(ok(tl_observe_detach(a, b)));
    ASSERT_TRUE(ok(tl_observe_detach(a, b)));  // not linked: nothing
    tl_observe_get_value(b, "Observe Attached", 0, &entry);
    EXPECT_STREQ(entry.value, "Unavailable");
    // This would block if the failed attach had left c linked to b.
    tl_observe_destroy(c);  // returns: nothing attached any more
    tl_observe_destroy(b);
}

// True when thread `thread` of this process is blocked in a futex wait (the wait of a
// condition or a mutex), as /proc tells its system call.
bool blocked_in_futex(long thread) {
    // The first field of this file is the system call number while the thread is blocked in one.
    // For a running thread it is a word, so reading a number fails and the result is false, as it
    // is when the file cannot be opened.
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(call >> number) && number == SYS_futex;
}

TEST_F(ObserveTest, DestroyWaitsForDetach) {
    // Only the address matters: it identifies the context, and no function is registered that
    // would read it.
    int context = 0;
    tl_observe_attach_context(observe_, &context);
    std::atomic<bool> destroyed{false};
    std::atomic<long> thread{0};
    std::thread destroyer([&] {
        // Publishes the kernel's thread id, the one /proc uses. Until then the value is 0, which
        // the polling loop takes as not started.
        thread = syscall(SYS_gettid);
        tl_observe_destroy(observe_);
        destroyed = true;
    });
    // The destroy is seen waiting before the detach, however slow the machine.
    bool waiting = false;
    // The limit lets the test fail rather than loop forever if the destroy neither blocks nor
    // returns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting && !destroyed.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        waiting = thread.load() != 0 && blocked_in_futex(thread.load());
    }
    // A non-fatal check, because the test must go on to the detach and the join: leaving here with
    // the thread still joinable would terminate the process.
    EXPECT_TRUE(waiting) << "the destroy did not wait for the attached context";
    EXPECT_FALSE(destroyed.load());
    // Detaching the last context lets the blocked destroy finish, so the join can return.
    tl_observe_detach_context(observe_, &context);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    observe_ = nullptr;
}

TEST_F(ObserveTest, Checks) {
    EXPECT_ASSERTION(tl_observe_check(nullptr, TL_CHECK_LIGHT), "tl_observe_check: Observe is NULL.");
    // Damaging a copy keeps the real object intact for TearDown. The copy is shallow and must not
    // be destroyed.
    tl_observe_t copy = *observe_;
    copy.magic1 = 0;
    EXPECT_ASSERTION(tl_observe_check(&copy, TL_CHECK_LIGHT), "tl_observe_check: Observe MAG1.");
    // The first magic word is checked before the second, so it has to be valid again for the next
    // check to reach the second.
    copy.magic1 = TL_OBSERVE_MAGIC1;
    copy.magic2 = 0;
    EXPECT_ASSERTION(tl_observe_check(&copy, TL_CHECK_LIGHT), "tl_observe_check: Observe MAG2.");
    copy.magic2 = TL_OBSERVE_MAGIC2;
    // Claims 1000 entries for an object that was just created and holds none; the full check
    // compares the count with the room in the array.
    copy.value_count = 1000;
    EXPECT_ASSERTION(tl_observe_check(&copy, TL_CHECK_FULL), "tl_observe_check: Too many elements in data array.");
}

}  // namespace

}  // namespace tl_observe_test
