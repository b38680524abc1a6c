/*
 * Exercises an intrusive circular list in which the head is itself a node of the ring. Items embed
 * their link, the tests join and move them with the link calls, and two helpers walk the ring each
 * way and turn nodes back into item values to compare with the expected order. Most tests finish
 * with a consistency check of the rings they built. The last one damages a ring on purpose and
 * compares the captured report with the expected message.
 */
#include "containers/link.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "report_match.h"

namespace link_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

// The link is deliberately not the first member's address: `value` comes before it, so going from
// node to item needs the offset subtracted in value_of.
struct item_t {
    int value;
    link_t link;
};

// Steps back from the embedded link to the start of its item_t. The node must be the link of an
// item; a bare head has no item around it, so passing one would read unrelated memory.
int value_of(const link_t *node) {
    return reinterpret_cast<const item_t *>(reinterpret_cast<const char *>(node) - offsetof(item_t, link))->value;
}

// link_next takes the head as well as the current node, so it can return null on coming round to
// the head. Starting from the head itself yields the first item, or null at once for an empty
// list.
std::vector<int> forward(const link_t *head) {
    std::vector<int> values;
    for (link_t *n = link_next(head, head); n != nullptr; n = link_next(head, n))
        values.push_back(value_of(n));
    return values;
}

std::vector<int> backward(const link_t *head) {
    std::vector<int> values;
    for (link_t *n = link_prev(head, head); n != nullptr; n = link_prev(head, n))
        values.push_back(value_of(n));
    return values;
}

}  // namespace

TEST(LinkTest, EmptyListIsItsHeadAlone) {
    link_t head;
    link_init(&head);
    EXPECT_TRUE(link_is_empty(&head));
    // The count includes the head, so an empty list counts 1 and three items count 4.
    EXPECT_EQ(link_count(&head), 1u);
    EXPECT_EQ(link_pop_first(&head), nullptr);
    EXPECT_EQ(link_pop_last(&head), nullptr);
    EXPECT_TRUE(link_contains(&head, &head));
    EXPECT_EQ(link_next(&head, &head), nullptr);
    link_check_list(&head);
}

TEST(LinkTest, InsertBeforeAndAfterTheHead) {
    item_t items[3] = {{1, {}}, {2, {}}, {3, {}}};
    link_t before;
    link_t after;
    link_init(&before);
    link_init(&after);
    item_t others[3] = {{1, {}}, {2, {}}, {3, {}}};
    // Inserting before the head appends, giving 1 2 3; inserting after it prepends, so the same
    // sequence of inserts gives 3 2 1.
    for (int i = 0; i < 3; ++i) {
        link_insert_before(&before, &items[i].link);
        link_insert_after(&after, &others[i].link);
    }
    EXPECT_EQ(forward(&before), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(backward(&before), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(forward(&after), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(link_count(&before), 4u);
    EXPECT_EQ(link_next(&before, &items[2].link), nullptr);
    EXPECT_EQ(link_prev(&before, &items[0].link), nullptr);
    EXPECT_TRUE(link_contains(&before, &items[1].link));
    EXPECT_FALSE(link_contains(&before, &others[1].link));
    link_check_list(&before);
    link_check_list(&after);
}

TEST(LinkTest, RemovePopAndMove) {
    item_t items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    link_t head;
    link_init(&head);
    for (item_t &item : items)
        link_insert_before(&head, &item.link);
    link_move_before(&head, &items[0].link);  // to the end
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(link_count(&head), 5u);
    // The target may be any node of the ring: moving item 1 in front of item 4 turns 2 3 4 1 into
    // 2 3 1 4.
    link_move_before(&items[3].link, &items[0].link);
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 3, 1, 4}));
    link_remove(&items[2].link);
    EXPECT_EQ(forward(&head), (std::vector<int>{2, 1, 4}));
    EXPECT_EQ(value_of(link_pop_first(&head)), 2);
    EXPECT_EQ(value_of(link_pop_last(&head)), 4);
    EXPECT_EQ(forward(&head), (std::vector<int>{1}));
    link_check_list(&head);
}

TEST(LinkTest, SpliceJoinsAndSplitsRings) {
    item_t a[2] = {{1, {}}, {2, {}}};
    item_t b[2] = {{3, {}}, {4, {}}};
    link_t first;
    link_t second;
    link_init(&first);
    link_init(&second);
    for (int i = 0; i < 2; ++i) {
        link_insert_before(&first, &a[i].link);
        link_insert_before(&second, &b[i].link);
    }
    // Both heads stay in the joined ring, hence 2 heads + 4 items = 6. The second head now stands
    // between items 2 and 3 and must be removed before forward() runs, since value_of cannot be
    // applied to a head.
    link_splice(&first, &second);
    EXPECT_TRUE(link_contains(&first, &second));
    EXPECT_EQ(link_count(&first), 6u);
    link_remove(&second);
    EXPECT_EQ(forward(&first), (std::vector<int>{1, 2, 3, 4}));
    link_check_list(&first);

    // Two nodes of one ring: split it into first..2 and 3..4 (closed by a new head).
    link_t tail_head;
    // tail_head needs no link_init because the insert sets both its links. The ring is then first,
    // 1, 2, tail_head, 3, 4, and splicing at two nodes of the same ring cuts it in front of each.
    link_insert_before(&b[0].link, &tail_head);
    link_splice_before(&first, &tail_head);
    EXPECT_EQ(forward(&first), (std::vector<int>{1, 2}));
    EXPECT_EQ(forward(&tail_head), (std::vector<int>{3, 4}));
    link_check_list(&first);
    link_check_list(&tail_head);
}

TEST(LinkTest, ChecksNameTheBrokenPointer) {
    item_t items[3] = {{1, {}}, {2, {}}, {3, {}}};
    link_t head;
    link_init(&head);
    for (item_t &item : items)
        link_insert_before(&head, &item.link);
    link_t *middle = &items[1].link;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // The cases share one ring and the damage stays from case to case, so their order matters: the
    // second first repairs item 1 and then breaks the middle node, and the third adds to that
    // damage.
    const Case cases[] = {
        {[&] {
             // The first node whose successor does not point back is item 1.
             items[0].link.next = &items[2].link;
             link_check_list(&head);
         },
         "Bad next pointer (previous is OK)."},
        {[&] {
             items[0].link.next = middle;
             // Item 3 still points back to the middle node, so next is good. Item 3's own next is
             // the head, not the middle node, so previous is bad.
             middle->prev = &items[2].link;
             link_check_node(middle);
         },
         "Bad previous pointer (next is OK)."},
        {[&] {
             // The head's prev is item 3, so next is now wrong as well, on top of the prev damaged
             // by the case before.
             middle->next = &head;
             link_check_node(middle);
         },
         "Bad previous and next pointers."},
        {[&] {
             // Null links must be reported like any other mismatch, without being followed.
             middle->next = nullptr;
             middle->prev = nullptr;
             link_check_node(middle);
         },
         "Bad previous and next pointers."},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "link")) << c.message;
}

}  // namespace link_test
