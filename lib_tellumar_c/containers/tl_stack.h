// Stack of fixed-size elements over an `array_t`; the top is the array's last
// element. Elements are held by value; the stack never owns what they point to.
//
// Broken preconditions are assertions of module "tl_stack". No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;

constexpr uint32_t TL_STACK_MAGIC1 = 0xE669AC75;
constexpr uint32_t TL_STACK_MAGIC2 = 0xAF0DD886;
constexpr uint32_t TL_STACK_DEAD1 = 0x1996538A;
constexpr uint32_t TL_STACK_DEAD2 = 0x50F22779;

struct tl_stack_t {
    uint32_t magic1;
    array_t *elements;
    uwide count;  // always the array's length
    uwide element_size;
    uint32_t magic2;
};

// Empty stack. The caller owns it (`tl_stack_destroy`).
tl_stack_t *tl_stack_create(uwide element_size);
// Pushes a copy of `data` (a zeroed element for NULL).
void tl_stack_push(tl_stack_t *stack, const void *data);
// Copies the top element into `out` (unless NULL) and removes it. An empty stack
// asserts "tl_stack_pop: Stack is empty!".
void tl_stack_pop(tl_stack_t *stack, void *out);
// The pointer held in the top element, for stacks of pointers. Asserts
// "tl_stack_peek: Stack is empty!", and "tl_stack_peek: Elements are smaller than a pointer."
void *tl_stack_peek(const tl_stack_t *stack);
// Unchecked accessors.
bool tl_stack_is_empty(const tl_stack_t *stack);
uwide tl_stack_length(const tl_stack_t *stack);
// Destroys the array and the record (dead magic words written first).
void tl_stack_destroy(tl_stack_t *stack);
// Asserts "stack_check: stack is NULL.", "tl_stack_check: stack MAG1.",
// "tl_stack_check: stack MAG2." and "tl_stack_check: size does not match array_get_length()".
void tl_stack_check(const tl_stack_t *stack);
