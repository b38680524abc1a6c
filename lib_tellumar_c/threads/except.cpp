/*
 * Implements raising and closing of exception contexts on top of setjmp and longjmp. The open
 * contexts of a thread form a linked list through `enclosing`, headed by `top` in that thread's
 * state. A raise records the message, vets the top context and jumps to it; the context stays on
 * the list until the code at the landing point pops it. When no usable context exists, control
 * goes to a fatal report that does not return.
 */
#include "threads/except.h"

#include <cstdlib>

#include "base/tl_sanitizer.h"

#if TL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#include "base/assertion.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "except";

namespace {

constexpr const char kCorrupted[] =
    "_exrai: Target exception context has been corrupted. This could\n"
    "        be because an exception context wasn't popped, or it\n"
    "        could be just a common garden-variety C corruption :-)\n";

constexpr const char kStale[] =
    "_exrai: Target exception context is no longer legitimate.\n"
    "        Exception context resides beneath the top of stack.\n"
    "        This means that earlier on, control must have left an\n"
    "        exception context without first popping its handler.\n"
    "        Look for jumps out of exception contexts that are not\n"
    "        immediately preceded by calls to EX_POP.\n";

bool intact(const ex_context_t *context) {
    return context->magic1 == EX_CONTEXT_MAGIC1 && context->magic2 == EX_CONTEXT_MAGIC2;
}

// Where `object` sits on the thread's stack. Under AddressSanitizer's fake stacks a
// local of a live frame lives elsewhere; the frame's real stack address stands in.
uintptr_t stack_position(void *object) {
#if TL_ADDRESS_SANITIZER
    // If there is no fake stack, or the object is not in it, the lookups give NULL and the plain
    // address below is used.
    if (void *fake = __asan_get_current_fake_stack(); fake != nullptr)
        if (void *real = __asan_addr_is_in_fake_stack(fake, object, nullptr, nullptr); real != nullptr)
            return reinterpret_cast<uintptr_t>(real);
#endif
    return reinterpret_cast<uintptr_t>(object);
}

}  // namespace

ex_state_t *_exctx() { return tl_thread_context(); }

void _expop(ex_context_t *context, ex_context_t *top) {
    if (top == nullptr)
        TL_FAIL("_expop: Context stack is empty.");
    else if (top != context)
        TL_FAIL("_expop: Top of context stack is not the current context.");
    // Only the stamps change here; EX_POP itself moves `top` to the enclosing context afterwards.
    if (!intact(context))
        TL_FAIL("_expop: Target exception context has been corrupted. This could\n"
                "        be because an exception context wasn't popped, or it\n"
                "        could be just a common garden-variety C corruption :-)\n"
                "Aborting program after exception error.");
    context->magic1 = EX_CONTEXT_POPPED1;
    context->magic2 = EX_CONTEXT_POPPED2;
}

void _exrai(const char *message) {
    ex_state_t *state = _exctx();
    ex_context_t *context = state->top;
    // Stored before the tests, because _exfatal reads the message back from the state for its
    // report.
    state->message = message;
    if (context == nullptr)
        _exfatal("_exrai: Unhandled exception.\n");
    // The stack grows downwards: a live context sits in a caller's frame, above ours.
    if (stack_position(context) < reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))
        _exfatal(kStale);
    // Tested after the position: the frame of a stale context may have been overwritten, so its
    // magic words would say little.
    if (!intact(context))
        _exfatal(kCorrupted);
    // Makes the setjmp in EX_PUSH return 1, which selects the handler branch.
    std::longjmp(context->state, 1);
}

void _exfatal(const char *text) {
    const ex_state_t *state = _exctx();
    const char *message = state->message;
    // The message's address is the exception's identity, so the report prints it as a number, in
    // decimal and in hex.
    auto id = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(message));
    auto info = static_cast<unsigned long long>(state->info);
    TL_FAIL("%s        Exception desc is : \"%s\".\n"
            "        Exception id   is : %llu (= %llx)\n"
            "        Exception info is : %llu (= %llx)\n"
            "Aborting program after exception error.",
            text, message != nullptr ? message : "", id, id, info, info);
    abort();  // the report promised it, whatever the handler did
}
