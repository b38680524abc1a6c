/*
 * Manages one error stack through a raw pointer, with NULL meaning that nothing is owned.
 * Constructors obtain the stack or take it over, copies duplicate it, and moves and release leave
 * NULL behind, so that two objects do not destroy the same stack.
 */
#include "base/tl_error_stack_wrap.h"

#include <utility>

#include "base/assertion.h"
#include "base/errstack.h"

static constexpr const char *AS_MODULE = "tl_error_stack_wrap";

namespace tl {

ErrorStack::ErrorStack(int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    stack_ = es_vcreate(code, format, args);
    va_end(args);
}

ErrorStack::ErrorStack(errstack_t *stack) : stack_(stack) { TL_ASSERT(stack != nullptr, "Null error stack."); }

ErrorStack ErrorStack::from_last_os_error(const char *format, ...) {
    int error = os_error_get();  // before anything can change it
    va_list args;
    va_start(args, format);
    errstack_t *stack = es_vcreate_os_code(error, format, args);
    va_end(args);
    // Goes through the owning constructor, so a NULL stack is asserted there.
    return ErrorStack(stack);
}

ErrorStack::ErrorStack(const ErrorStack &other) : stack_(other.stack_ != nullptr ? es_copy(other.stack_) : nullptr) {}

ErrorStack::ErrorStack(ErrorStack &&other) noexcept : stack_(std::exchange(other.stack_, nullptr)) {}

ErrorStack &ErrorStack::operator=(const ErrorStack &other) {
    if (this != &other) {
        // Copied before the old stack is destroyed, so the old one is still intact while es_copy
        // runs.
        errstack_t *copy = other.stack_ != nullptr ? es_copy(other.stack_) : nullptr;
        if (stack_ != nullptr)
            es_destroy(stack_);
        stack_ = copy;
    }
    return *this;
}

ErrorStack &ErrorStack::operator=(ErrorStack &&other) noexcept {
    // Without this test a self-move would destroy the stack and then keep the dangling pointer.
    if (this != &other) {
        if (stack_ != nullptr)
            es_destroy(stack_);
        stack_ = std::exchange(other.stack_, nullptr);
    }
    return *this;
}

ErrorStack::~ErrorStack() {
    if (stack_ != nullptr)
        es_destroy(stack_);
}

const char *ErrorStack::push(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = es_vpush(stack_, format, args);
    va_end(args);
    return text;
}

errstack_t *ErrorStack::release() { return std::exchange(stack_, nullptr); }

}  // namespace tl
