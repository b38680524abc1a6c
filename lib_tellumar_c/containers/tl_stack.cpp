#include "containers/tl_stack.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_stack";

tl_stack_t *tl_stack_create(uwide element_size) {
    auto *stack = static_cast<tl_stack_t *>(mem_alloc(sizeof(tl_stack_t)));
    stack->magic1 = TL_STACK_MAGIC1;
    stack->elements = array_create(element_size);
    stack->count = 0;
    stack->element_size = element_size;
    stack->magic2 = TL_STACK_MAGIC2;
    return stack;
}

void tl_stack_push(tl_stack_t *stack, const void *data) {
    tl_stack_check(stack);
    array_append(stack->elements, data);
    ++stack->count;
}

void tl_stack_pop(tl_stack_t *stack, void *out) {
    tl_stack_check(stack);
    if (stack->count == 0) {
        TL_FAIL("tl_stack_pop: Stack is empty!");
        return;
    }
    uwide top = stack->count - 1;
    if (out != nullptr)
        memcpy(out, array_get(stack->elements, top), stack->element_size);
    array_remove(stack->elements, top);
    --stack->count;
}

void *tl_stack_peek(const tl_stack_t *stack) {
    tl_stack_check(stack);
    if (stack->count == 0) {
        TL_FAIL("tl_stack_peek: Stack is empty!");
        return nullptr;
    }
    // Reading a pointer out of a smaller element would run past it.
    if (stack->element_size < sizeof(void *)) {
        TL_FAIL("tl_stack_peek: Elements are smaller than a pointer.");
        return nullptr;
    }
    void *value;
    memcpy(&value, array_last(stack->elements), sizeof value);
    return value;
}

bool tl_stack_is_empty(const tl_stack_t *stack) { return array_get_length(stack->elements) == 0; }

uwide tl_stack_length(const tl_stack_t *stack) { return array_get_length(stack->elements); }

void tl_stack_destroy(tl_stack_t *stack) {
    tl_stack_check(stack);
    array_destroy(stack->elements);
    stack->elements = nullptr;
    stack->magic1 = TL_STACK_DEAD1;
    stack->magic2 = TL_STACK_DEAD2;
    mem_free(stack);
}

// Reports the first failure only: later tests would read a broken record.
void tl_stack_check(const tl_stack_t *stack) {
    if (stack == nullptr)
        TL_FAIL("stack_check: stack is NULL.");
    else if (stack->magic1 != TL_STACK_MAGIC1)
        TL_FAIL("tl_stack_check: stack MAG1.");
    else if (stack->magic2 != TL_STACK_MAGIC2)
        TL_FAIL("tl_stack_check: stack MAG2.");
    else if (stack->count != array_get_length(stack->elements))
        TL_FAIL("tl_stack_check: size does not match array_get_length()");
}
