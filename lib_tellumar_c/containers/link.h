// Intrusive, circular, doubly linked list node.
//
// A record to be chained embeds a `link_t`; a list is a ring passing through one
// extra `link_t`, its head. An empty list is a head pointing at itself both ways.
// Nothing is allocated and nothing fails; only the two checks assert (module
// "link"). Inserting a node that is already in a ring, or using a head that was
// never initialised, corrupts the rings involved. No lock: the owner guards a list.
#pragma once

#include "base/tl_types.h"

struct link_t {
    link_t *next;
    link_t *prev;
};

// Makes `node` an empty list head, or a node alone in its own ring.
void link_init(link_t *node);
// True when the list has no element.
bool link_is_empty(const link_t *head);
// Links `node` after `position` (with the head: as the first element).
void link_insert_after(link_t *position, link_t *node);
// Links `node` before `position` (with the head: as the last element).
void link_insert_before(link_t *position, link_t *node);
// Unlinks `node`; its own pointers keep their stale values until it is
// initialised or inserted again.
void link_remove(link_t *node);
// Moves `node` from its ring to just before `position` (with the head: to the end).
void link_move_before(link_t *position, link_t *node);
// Removes and returns the first or last element; NULL for an empty list.
link_t *link_pop_first(link_t *head);
link_t *link_pop_last(link_t *head);
// The element after or before `node`; NULL at the end or the start of the list.
link_t *link_next(const link_t *head, const link_t *node);
link_t *link_prev(const link_t *head, const link_t *node);
// Nodes in the ring, the head included: 1 for an empty list.
uwide link_count(const link_t *head);
// True when `node` is in the ring of `head` (the head itself included).
bool link_contains(const link_t *head, const link_t *node);
// Exchanges the ring positions before `a` and before `b`: joins two rings into one
// (a's ring, then b's), or splits one ring into the run from a to the old b.prev
// and the run from b to the old a.prev.
void link_splice(link_t *a, link_t *b);
void link_splice_before(link_t *a, link_t *b);
// Asserts unless node.next.prev and node.prev.next are `node`: "Bad previous and
// next pointers.", "Bad next pointer (previous is OK)." or "Bad previous pointer (next is OK).".
void link_check_node(const link_t *node);
// The same check for every node from the head round the ring.
void link_check_list(const link_t *head);
