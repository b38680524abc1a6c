/*
 * Maintains circular rings of embedded nodes purely by rewriting neighbour pointers. Insertions
 * share one four-pointer helper, and moves and pops are built on the plain unlink. Because the
 * head is an ordinary node of the ring, inserting and removing need no special case at either end.
 * Loops stop on meeting the head again, so they rely on an intact ring.
 */
#include "containers/link.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "link";

namespace {

// `prev` and `next` may be the same node: inserting into an empty list passes the head as both,
// and the head then points at `node` both ways.
void link_between(link_t *prev, link_t *node, link_t *next) {
    node->prev = prev;
    node->next = next;
    prev->next = node;
    next->prev = node;
}

// False (after the assertion) when a pointer of `node` is unsound; a NULL
// neighbour counts as unsound rather than being followed.
bool node_sound(const link_t *node) {
    bool next_ok = node->next != nullptr && node->next->prev == node;
    bool prev_ok = node->prev != nullptr && node->prev->next == node;
    if (!next_ok && !prev_ok)
        TL_FAIL("Bad previous and next pointers.");
    else if (!next_ok)
        TL_FAIL("Bad next pointer (previous is OK).");
    else if (!prev_ok)
        TL_FAIL("Bad previous pointer (next is OK).");
    return next_ok && prev_ok;
}

}  // namespace

void link_init(link_t *node) {
    node->next = node;
    node->prev = node;
}

bool link_is_empty(const link_t *head) { return head->next == head; }

void link_insert_after(link_t *position, link_t *node) { link_between(position, node, position->next); }

void link_insert_before(link_t *position, link_t *node) { link_between(position->prev, node, position); }

void link_remove(link_t *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// `position` must not be `node`. Removal comes first so that `position->prev` is read from the
// closed ring, which matters when `node` already stood just before `position`.
void link_move_before(link_t *position, link_t *node) {
    link_remove(node);
    link_insert_before(position, node);
}

link_t *link_pop_first(link_t *head) {
    if (link_is_empty(head))
        return nullptr;
    link_t *node = head->next;
    link_remove(node);
    return node;
}

link_t *link_pop_last(link_t *head) {
    if (link_is_empty(head))
        return nullptr;
    link_t *node = head->prev;
    link_remove(node);
    return node;
}

// Passing the head as `node` gives the first element, so a walk can start there.
link_t *link_next(const link_t *head, const link_t *node) { return node->next == head ? nullptr : node->next; }

link_t *link_prev(const link_t *head, const link_t *node) { return node->prev == head ? nullptr : node->prev; }

uwide link_count(const link_t *head) {
    uwide count = 1;
    for (const link_t *n = head->next; n != head; n = n->next)
        ++count;
    return count;
}

bool link_contains(const link_t *head, const link_t *node) {
    const link_t *n = head;
    do {
        if (n == node)
            return true;
        n = n->next;
    } while (n != head);
    return false;
}

// Both predecessors are saved before any write. Rings a,x and b,y become a,x,b,y; the same call
// again finds y and x as predecessors and restores the two rings.
void link_splice(link_t *a, link_t *b) {
    link_t *a_prev = a->prev;
    link_t *b_prev = b->prev;
    a_prev->next = b;
    b_prev->next = a;
    b->prev = a_prev;
    a->prev = b_prev;
}

void link_splice_before(link_t *a, link_t *b) { link_splice(a, b); }

void link_check_node(const link_t *node) { node_sound(node); }

void link_check_list(const link_t *head) {
    // Every node passed before moving on, so the walk cannot leave the ring or circle
    // forever: a node reached twice would have two predecessors, one of them unsound.
    const link_t *n = head;
    do {
        if (!node_sound(n))
            return;
        n = n->next;
    } while (n != head);
}
