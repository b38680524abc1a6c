/*
 * Exercises exceptions that work in the manner of setjmp: EX_PUSH opens a context and yields zero,
 * and a raise jumps back to the innermost open context, where EX_PUSH then yields nonzero. A
 * region has to pop its context on both paths before its function returns. The tests record which
 * handlers run, check that threads have separate context stacks, and cover misuse that ends in an
 * assertion or in the death of the process.
 */
#include "threads/except.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace except_test {

namespace {

// Handlers compare the address of the message and not its text, so raiser and handler must use the
// same array.
const char kBroken[] = "tr_error: Transaction package error.";
const char kOther[] = "other: Some other error.";

class ExceptTest : public testing::Test {
protected:
    void SetUp() override { tl_thread_initialise(); }
    void TearDown() override { tl_thread_finalise(); }
};

// Raises from depth + 1 nested calls, so the jump has to cross several frames; noinline keeps
// those frames real. A depth of 3 gives four calls.
[[gnu::noinline]] void raise_deep(const char *message, int depth) {
    if (depth < 0)
        return;
    if (depth > 0)
        raise_deep(message, depth - 1);
    else
        _exrai(message);
}

// Which handlers ran, in order: 'i' inner, 'o' outer, 'n' normal end of a region.
struct trace_t {
    // The tests zero the trace first, so up to seven steps read as a terminated string.
    char steps[8];
    int count;
    const char *outer_message;
};

void step(trace_t *trace, char c) { trace->steps[trace->count++] = c; }

[[gnu::noinline]] void inner_region(trace_t *trace, const char *message) {
    ex_context_t context;
    if (EX_PUSH(context) == 0) {
        raise_deep(message, 3);
        EX_POP(context);
        step(trace, 'n');
    } else {
        // Popped before anything else, so that the raise below goes to the next context out and
        // not back to this one.
        EX_POP(context);
        step(trace, 'i');
        if (_exctx()->message != kBroken)
            _exrai(_exctx()->message);  // not ours: on to the outer context
    }
}

[[gnu::noinline]] void outer_region(trace_t *trace, const char *message) {
    ex_context_t context;
    if (EX_PUSH(context) == 0) {
        inner_region(trace, message);
        EX_POP(context);
        step(trace, 'n');
    } else {
        EX_POP(context);
        step(trace, 'o');
        trace->outer_message = _exctx()->message;
    }
}

// Opens a context deep in the stack and returns without popping it.
[[gnu::noinline]] void open_and_leak(int depth) {
    // Each level takes more than 4 KiB of stack, so with depth 4 the abandoned context lies some
    // 20 KiB away from the caller's frame.
    volatile char padding[4096];
    padding[0] = 0;
    if (depth > 0) {
        open_and_leak(depth - 1);
        return;
    }
    static ex_context_t *leaked;
    ex_context_t context;
    leaked = &context;
    if (EX_PUSH(*leaked) != 0)
        return;
    (void)padding[0];
}

}  // namespace

TEST_F(ExceptTest, RaiseReachesTheInnermostContextAndReRaiseTheNextOut) {
    trace_t caught{};
    outer_region(&caught, kBroken);
    EXPECT_STREQ(caught.steps, "in");  // the inner handler took it; the outer ran normally
    trace_t passed{};
    outer_region(&passed, kOther);
    // The inner handler sees a foreign message and raises it again, so the outer region ends in
    // its handler and records no 'n'.
    EXPECT_STREQ(passed.steps, "io");
    EXPECT_EQ(passed.outer_message, kOther);  // the same message, by address
    EXPECT_EQ(_exctx()->top, nullptr);
}

TEST_F(ExceptTest, EachThreadHasItsOwnContextStack) {
    ex_context_t main_context;
    if (EX_PUSH(main_context) == 0) {
        // The thread function is a lambda without captures, which can become a plain function
        // pointer, so the trace it writes must be static. It is reset by hand because a static
        // keeps its contents if the test is repeated in one process.
        static trace_t trace;
        trace = {};
        tl_thread_t *thread = tl_thread_create(
            [](void *) {
                outer_region(&trace, kOther);
                tl_thread_exit();
            },
            nullptr, "raiser");
        ASSERT_NE(thread, nullptr);
        tl_thread_join(thread);
        EXPECT_STREQ(trace.steps, "io");
        EXPECT_EQ(_exctx()->top, &main_context);
        EX_POP(main_context);
    } else {
        // Entered only if a raise lands in the main thread's context; popping it still leaves the
        // stack empty for the final check.
        EX_POP(main_context);
        ADD_FAILURE() << "the worker's raise reached the main thread";
    }
    EXPECT_EQ(_exctx()->top, nullptr);
}

TEST_F(ExceptTest, PoppingANonTopContextAsserts) {
    ex_context_t outer, inner;
    if (EX_PUSH(outer) == 0) {
        if (EX_PUSH(inner) == 0) {
            // The second argument stands for the top of the stack, so an empty stack can be
            // simulated with null. Neither refused call changes the real stack, and the proper pop
            // of inner still works afterwards.
            EXPECT_ASSERTION(_expop(&outer, _exctx()->top),
                             "_expop: Top of context stack is not the current context.");
            EXPECT_ASSERTION(_expop(&outer, nullptr), "_expop: Context stack is empty.");
            EX_POP(inner);
            // Popped once already: its magic words are stamped.
            EXPECT_ASSERTION(_expop(&inner, &inner), "_expop: Target exception context has been corrupted.");
        }
        EX_POP(outer);
    }
    EXPECT_EQ(_exctx()->top, nullptr);
}

TEST_F(ExceptTest, PopStampsTheContext) {
    ex_context_t context;
    if (EX_PUSH(context) == 0) {
        EXPECT_EQ(context.magic1, EX_CONTEXT_MAGIC1);
        EXPECT_EQ(context.magic2, EX_CONTEXT_MAGIC2);
        EX_POP(context);
        EXPECT_EQ(context.magic1, EX_CONTEXT_POPPED1);
        EXPECT_EQ(context.magic2, EX_CONTEXT_POPPED2);
    }
}

TEST_F(ExceptTest, FatalReportGivesTheMessageItsAddressAndTheInformationWord) {
    _exctx()->info = 0xBEEF;
    char expected[512];
    // The exception id in the report is the address of the message, printed in decimal and then in
    // hex.
    auto id = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(kOther));
    snprintf(expected, sizeof expected,
             "_exrai: Unhandled exception.\n"
             "        Exception desc is : \"other: Some other error.\".\n"
             "        Exception id   is : %llu (= %llx)\n"
             "        Exception info is : 48879 (= beef)\n"
             "Aborting program after exception error.",
             id, id);
    // No context is open, so the raise has nowhere to jump and ends in the report.
    EXPECT_ASSERTION(_exrai(kOther), expected);
    EXPECT_EQ(_exctx()->message, kOther);
}

using ExceptDeathTest = ExceptTest;

// GoogleTest runs suites whose names end in DeathTest before the others. The fatal statement runs
// in a child process, so this one carries on.
TEST_F(ExceptDeathTest, RaiseWithoutContextIsFatal) {
    EXPECT_DEATH(_exrai(kOther), "_exrai: Unhandled exception.\n        Exception desc is : \"other: Some other error.\"");
}

TEST_F(ExceptDeathTest, RaiseToAContextWhoseFunctionReturnedIsFatal) {
    EXPECT_DEATH(
        {
            open_and_leak(4);
            _exrai(kBroken);
        },
        "_exrai: Target exception context is no longer legitimate.");
}

TEST_F(ExceptDeathTest, RaiseToACorruptedContextIsFatal) {
    EXPECT_DEATH(
        {
            ex_context_t context;
            if (EX_PUSH(context) == 0) {
                // The context is still on top of the stack and its function is still running, so
                // the zeroed word alone makes the raise refuse to jump.
                context.magic2 = 0;
                raise_deep(kBroken, 1);
            }
        },
        "_exrai: Target exception context has been corrupted.");
}

}  // namespace except_test
