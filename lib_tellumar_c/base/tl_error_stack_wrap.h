// tl::ErrorStack: the exception that carries an error stack through code written as
// classes. It is thrown by value and owns one `errstack_t`.
//
// Code written as classes throws it; a catch site may add entries or set the code on
// the stack that `get` gives and rethrow; every plain-call entry point into such code
// catches it and returns `release()` as its error-stack result.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

namespace tl {

class ErrorStack {
public:
    // Owns a new stack made by `es_vcreate`.
    ErrorStack(int32_t code, const char *format, ...) TL_PRINTF(3, 4);
    // Takes ownership of `stack`; asserts "Null error stack." for NULL.
    explicit ErrorStack(errstack_t *stack);
    // Owns a stack made by `es_vcreate_os_code` from the thread's last system error.
    static ErrorStack from_last_os_error(const char *format, ...) TL_PRINTF(1, 2);

    // Copies own `es_copy` of the other's stack; a move takes it over.
    ErrorStack(const ErrorStack &other);
    ErrorStack(ErrorStack &&other) noexcept;
    ErrorStack &operator=(const ErrorStack &other);
    ErrorStack &operator=(ErrorStack &&other) noexcept;
    // Destroys the owned stack when not NULL.
    ~ErrorStack();

    // `es_vpush` on the owned stack; returns the entry's text.
    const char *push(const char *format, ...) TL_PRINTF(2, 3);
    // The owned stack (NULL after `release`); it stays owned by this object.
    errstack_t *get() const { return stack_; }
    // Hands the stack to the caller and leaves NULL, so the destructor frees nothing.
    [[nodiscard]] errstack_t *release();

private:
    errstack_t *stack_;
};

}  // namespace tl
