/*
 * Checks a stack of fixed-size elements that are copied in on push and out on pop. A vector acts
 * as the model for a long random run, and further tests cover peeking at stored pointers and the
 * reports given for misuse. The misuse cases damage a copy of a valid stack one field at a time,
 * so each reaches its own consistency check.
 */
#include "containers/tl_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "containers/array.h"
#include "report_match.h"

namespace tl_stack_test {

using containers_test::is_report;
using containers_test::report_of;

TEST(StackTest, PopsInReverseOrderOfPushes) {
    std::mt19937 gen(3);
    tl_stack_t *s = tl_stack_create(sizeof(uint32_t));
    std::vector<uint32_t> model;
    EXPECT_TRUE(tl_stack_is_empty(s));
    for (int step = 0; step < 5000; ++step) {
        // An empty stack must be pushed to, since popping it asserts. Otherwise about two steps in
        // three push, so the stack grows over the run and the drain below has elements left to
        // drop.
        if (model.empty() || gen() % 3 != 0) {
            uint32_t v = gen();
            tl_stack_push(s, &v);
            model.push_back(v);
        } else {
            uint32_t v = 0;
            tl_stack_pop(s, &v);
            ASSERT_EQ(v, model.back());
            model.pop_back();
        }
        ASSERT_EQ(tl_stack_length(s), model.size());
        ASSERT_EQ(tl_stack_is_empty(s), model.empty());
    }
    while (!model.empty()) {
        tl_stack_pop(s, nullptr);  // dropping the element
        model.pop_back();
    }
    EXPECT_TRUE(tl_stack_is_empty(s));
    tl_stack_destroy(s);
}

TEST(StackTest, PeekGivesThePointerOnTop) {
    tl_stack_t *s = tl_stack_create(sizeof(void *));
    int a = 1;
    int b = 2;
    void *p = &a;
    tl_stack_push(s, &p);
    p = &b;
    tl_stack_push(s, &p);
    // Peek returns the stored pointer itself, not the address of its slot, which is why elements
    // must be at least as large as a pointer.
    EXPECT_EQ(tl_stack_peek(s), &b);
    tl_stack_pop(s, &p);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(tl_stack_peek(s), &a);
    tl_stack_destroy(s);
}

TEST(StackTest, MisuseAssertsWithTheModulesMessages) {
    tl_stack_t *s = tl_stack_create(sizeof(void *));
    tl_stack_t *small = tl_stack_create(sizeof(uint16_t));
    uint16_t one = 1;
    // With one element present, the peek at this stack cannot be refused for being empty, only for
    // its 2-byte elements.
    tl_stack_push(small, &one);
    // This plain copy shares the element storage with the original, so it must not be destroyed as
    // well.
    tl_stack_t broken = *s;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    const Case cases[] = {
        {[&] { tl_stack_pop(s, nullptr); }, "tl_stack_pop: Stack is empty!"},
        {[&] { tl_stack_peek(s); }, "tl_stack_peek: Stack is empty!"},
        {[&] { tl_stack_peek(small); }, "tl_stack_peek: Elements are smaller than a pointer."},
        {[&] { tl_stack_check(nullptr); }, "stack_check: stack is NULL."},
        {[&] { tl_stack_push(nullptr, &one); }, "stack_check: stack is NULL."},
        {[&] {
             broken.magic1 = 0;
             tl_stack_check(&broken);
         },
         "tl_stack_check: stack MAG1."},
        {[&] {
             // Copies the valid stack again to undo the damage of the previous case, which had
             // cleared the first magic value.
             broken = *s;
             broken.magic2 = TL_STACK_DEAD2;
             tl_stack_pop(&broken, nullptr);
         },
         "tl_stack_check: stack MAG2."},
        {[&] {
             broken = *s;
             // The stack is empty, so a count of 1 contradicts the length of the array beneath it.
             broken.count = 1;
             tl_stack_check(&broken);
         },
         "tl_stack_check: size does not match array_get_length()"},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "tl_stack")) << c.message;
    tl_stack_destroy(s);
    tl_stack_destroy(small);
}

}  // namespace tl_stack_test
