/*
 * Checks thread creation, ids, names, stack sizes, priority, thread-local slots and the hook run
 * in a forked child. Most tests pass a local variable to a thread, which writes there what it sees
 * of itself; the join both orders those writes before the checks and keeps the variable alive
 * while the thread uses it. The fork test reports through the child's exit status instead, since
 * what the child writes to memory stays in its own copy.
 */
#include "platform/plat_thread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace plat_thread_test {

namespace {

// What a thread reports of itself; tests zero it first, so an id of 0 means that record_self never
// ran.
struct seen_t {
    char name[32];
    size_t stack;
    uint32_t id;
};

void record_self(void *argument) {
    auto *seen = static_cast<seen_t *>(argument);
    plat_thread_current_name(seen->name, sizeof seen->name);
    seen->stack = plat_thread_current_stack_size();
    seen->id = plat_thread_current_id();
}

// Bytes of stack below the calling frame: from it down to the guard page.
void record_stack_below(void *argument) {
    size_t *below = static_cast<size_t *>(argument);
    pthread_attr_t attributes;
    // On failure the caller's value stays; the test starts it at 0, which fails its bound.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    // The stack grows down and low is its lowest address, so with low at 0x100000 and the frame at
    // 0x141000 the result is 0x41000, enough for an asked 0x40000.
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
        *below = static_cast<size_t>(static_cast<char *>(__builtin_frame_address(0)) - static_cast<char *>(low));
    // pthread_getattr_np can allocate inside the attributes, so they are destroyed even when the
    // stack could not be read.
    pthread_attr_destroy(&attributes);
}

}  // namespace

// The stack a thread asks for is all there for its frames: the C library's
// thread-local blocks (767 KiB of them under ThreadSanitizer) come on top.
TEST(PlatThread, AskedStackIsAllBelowTheEntry) {
    const size_t cases[] = {1, 0x10000, 0x40000, 0x80000};
    for (size_t asked : cases) {
        size_t below = 0;
        plat_thread_handle_t handle = 0;
        uint32_t id = 0;
        ASSERT_TRUE(plat_thread_create(asked, "stack_below", record_stack_below, &below, &handle, &id));
        ASSERT_TRUE(plat_thread_join(handle));
        // A request of 1 byte is held to PTHREAD_STACK_MIN, a larger one to its own size.
        EXPECT_GE(below, std::max<size_t>(asked, PTHREAD_STACK_MIN)) << "asked " << asked;
    }
}

TEST(PlatThread, CreateNamesSizesAndReportsId) {
    seen_t seen{};
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    ASSERT_TRUE(plat_thread_create(0x40000, "plat_worker_long_name", record_self, &seen, &handle, &id));
    ASSERT_TRUE(plat_thread_join(handle));
    EXPECT_STREQ(seen.name, "plat_worker_lon");  // the system keeps 15 characters
    EXPECT_GE(seen.stack, 0x40000u);  // the C library may hand out a larger cached stack
    EXPECT_EQ(id, seen.id);
    EXPECT_NE(id, 0u);
    // The new id must differ from the calling thread's, and the next line ties ids to the kernel's
    // thread ids.
    EXPECT_NE(id, plat_thread_current_id());
    EXPECT_EQ(plat_thread_current_id(), static_cast<uint32_t>(gettid()));
}

TEST(PlatThread, TinyStackIsRaisedToTheMinimum) {
    seen_t seen{};
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    // The null name must not stop the creation either.
    ASSERT_TRUE(plat_thread_create(1, nullptr, record_self, &seen, &handle, &id));
    ASSERT_TRUE(plat_thread_join(handle));
    EXPECT_GE(seen.stack, 16384u);
}

TEST(PlatThread, InjectedFailuresRefuseCreation) {
    seen_t seen{};
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    // The count is used up by the next two creations, so the third, with the same arguments, goes
    // through.
    plat_thread_test_fail_creates(2);
    EXPECT_FALSE(plat_thread_create(0, "a", record_self, &seen, &handle, &id));
    EXPECT_FALSE(plat_thread_create(0, "a", record_self, &seen, &handle, &id));
    EXPECT_EQ(seen.id, 0u);  // never ran
    ASSERT_TRUE(plat_thread_create(0, "a", record_self, &seen, &handle, &id));
    ASSERT_TRUE(plat_thread_join(handle));
    EXPECT_EQ(seen.id, id);
}

TEST(PlatThread, LoweringPriorityOfALiveThreadSucceeds) {
    std::atomic<bool> release{false};
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    // Without captures the lambda converts to a plain function pointer, so the flag travels as the
    // argument. It keeps the thread alive while its priority is changed by id.
    auto spin = [](void *flag) {
        while (!static_cast<std::atomic<bool> *>(flag)->load())
            usleep(100);
    };
    ASSERT_TRUE(plat_thread_create(0, "spin", spin, &release, &handle, &id));
    EXPECT_TRUE(plat_thread_set_priority(id, PLAT_PRIORITY_LOWEST));
    // Must come before the join, which would otherwise wait forever on the spinning thread.
    release = true;
    ASSERT_TRUE(plat_thread_join(handle));
}

TEST(PlatThread, SlotsHoldOneValuePerThread) {
    uint32_t slot = 0;
    ASSERT_TRUE(plat_tls_alloc(&slot));
    int mine = 1;
    ASSERT_TRUE(plat_tls_set(slot, &mine));
    struct other_t {
        uint32_t slot;
        // Starts as &mine, so a nullptr afterwards shows that the thread read the slot and found
        // it empty.
        void *before;
        void *after;
    } other{slot, &mine, nullptr};
    auto look = [](void *argument) {
        auto *o = static_cast<other_t *>(argument);
        o->before = plat_tls_get(o->slot);
        plat_tls_set(o->slot, o);
        o->after = plat_tls_get(o->slot);
    };
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    ASSERT_TRUE(plat_thread_create(0, nullptr, look, &other, &handle, &id));
    ASSERT_TRUE(plat_thread_join(handle));
    EXPECT_EQ(other.before, nullptr);
    EXPECT_EQ(other.after, &other);
    // The thread's own set, made through the same slot number, left this thread's value alone.
    EXPECT_EQ(plat_tls_get(slot), &mine);
    EXPECT_TRUE(plat_tls_free(slot));
}

namespace {
// Global because the hook gets only the two ids and no context pointer.
std::atomic<uint32_t> g_fork_old{0}, g_fork_new{0};
void note_fork(uint32_t old_id, uint32_t new_id) {
    g_fork_old = old_id;
    g_fork_new = new_id;
}
}  // namespace

TEST(PlatThread, ForkRenewsTheCachedIdAndTellsTheHook) {
    // Asked before the fork, so that an id the child merely inherited would be the parent's and
    // fail its check.
    uint32_t parent = plat_thread_current_id();
    plat_thread_set_fork_child_hook(note_fork);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's only thread is its main one, whose thread id equals the process id.
        bool ok = plat_thread_current_id() == static_cast<uint32_t>(getpid()) && g_fork_old == parent &&
                  g_fork_new == static_cast<uint32_t>(getpid());
        // _exit keeps the child from running the parent's exit handlers or going on with the
        // remaining tests.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Cleared so that forks in later tests do not call note_fork.
    plat_thread_set_fork_child_hook(nullptr);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(plat_thread_current_id(), parent);
}

}  // namespace plat_thread_test
