// Exception contexts: a non-local exit for plain-call code.
//
// A function opens a context (a save point on its own frame); any routine it calls,
// however deep, may raise an exception that returns control to the innermost open
// context of the calling thread. An exception is identified by its message pointer:
// a handler compares the raised message's address with the constant it expects.
//
//     ex_context_t context;
//     if (EX_PUSH(context) == 0) {
//         ... body; may call _exrai(MESSAGE) at any depth ...
//         EX_POP(context);
//     } else {
//         EX_POP(context);
//         if (_exctx()->message != MESSAGE)
//             _exrai(_exctx()->message);  // not ours: on to the next context out
//         ... handle ...
//     }
//
// Every way out of the opened region pops the context. The jump skips the frames
// between raise and context without running their destructors: keep objects with
// destructors out of those frames, and make locals that change inside the region
// and are read by its handler `volatile`. Per thread; a context must never be raised
// to from another thread. Every misuse is a fatal assertion (module "except").
#pragma once

#include <csetjmp>
#include <cstdint>

constexpr uint32_t EX_CONTEXT_MAGIC1 = 0xFB8A5D30;
constexpr uint32_t EX_CONTEXT_MAGIC2 = 0xD9F2E7A2;
constexpr uint32_t EX_CONTEXT_POPPED1 = 0x0475A2CF;
constexpr uint32_t EX_CONTEXT_POPPED2 = 0x260D185D;

constexpr uint32_t EX_STATE_MAGIC1 = 0xBCE321AC;
constexpr uint32_t EX_STATE_MAGIC2 = 0xDA583F0A;
constexpr uint32_t EX_STATE_DEAD1 = 0x431CDE53;
constexpr uint32_t EX_STATE_DEAD2 = 0x25A7C0F5;

// An exception context: a local record in the frame of the function that opens it.
struct ex_context_t {
    uint32_t magic1;
    std::jmp_buf state;           // saved processor state for the jump
    ex_context_t *enclosing;      // the previous innermost context, or NULL
    uint32_t magic2;
};

// A thread's exception state (kept per thread by the thread package).
struct ex_state_t {
    uint32_t magic1;
    ex_context_t *top;            // innermost open context, or NULL
    const char *message;          // current exception; its address is its identity
    uint64_t info;                // information word shown in fatal reports
    uint32_t magic2;
};

// The calling thread's exception state (tl_thread_context()).
ex_state_t *_exctx();

// Checks that `context` is `top` and intact, then stamps it popped. Asserts
// "_expop: Context stack is empty." for a NULL top, "_expop: Top of context stack
// is not the current context." for another top, and the corruption report for a
// context whose magic words are wrong. Called by EX_POP.
void _expop(ex_context_t *context, ex_context_t *top);

// Raises `message` to the innermost open context of the calling thread. With no
// context, a stale one (its frame has returned) or a corrupted one: fatal report.
[[noreturn]] void _exrai(const char *message);

// Fatal report: an assertion naming `text` and the current exception, then abort.
[[noreturn]] void _exfatal(const char *text);

// First half of EX_PUSH: writes the magic words and makes `context` the top.
inline ex_context_t &ex_open(ex_context_t &context) {
    ex_state_t *state = _exctx();
    context.magic1 = EX_CONTEXT_MAGIC1;
    context.magic2 = EX_CONTEXT_MAGIC2;
    context.enclosing = state->top;
    state->top = &context;
    return context;
}

// Opens `context`: 0 now; non-zero again when an exception arrives. Use it as the
// whole controlling expression (`if (EX_PUSH(c) == 0)` or `switch (EX_PUSH(c))`).
#define EX_PUSH(context) setjmp(ex_open(context).state)

// Closes `context` on every way out of the opened region, normal or exceptional.
#define EX_POP(context)                                 \
    do {                                                \
        ex_state_t *ex_state_ = _exctx();               \
        _expop(&(context), ex_state_->top);             \
        ex_state_->top = (context).enclosing;           \
    } while (0)
