// First-in first-out queue of fixed-size elements in a circular `array_t`.
//
// The ring starts at 10 slots on the first push into an empty queue, doubles when
// full, and is cut back when a long unwrapped run leaves most of it free. Elements
// are held by value; the queue never owns what they point to. Broken preconditions
// are assertions of module "tl_queue". No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;

constexpr uint32_t TL_QUEUE_MAGIC1 = 0xC4C9546A;
constexpr uint32_t TL_QUEUE_MAGIC2 = 0xD64212A3;
constexpr uint32_t TL_QUEUE_DEAD1 = 0x3B36AB95;
constexpr uint32_t TL_QUEUE_DEAD2 = 0x29BDED5C;

// Ring size set by a push into an empty queue.
constexpr uwide TL_QUEUE_START_SLOTS = 10;

struct tl_queue_t {
    uint32_t magic1;
    uwide last;  // slot of the most recently pushed element
    uwide tail;  // slot the next element is written to
    uwide element_size;
    array_t *ring;  // its length is the ring size
    uwide head;     // slot of the oldest element
    uwide count;
    uint32_t magic2;
};

// Empty queue with an empty ring. The caller owns it (`tl_queue_destroy`).
tl_queue_t *tl_queue_create(uwide element_size);
uwide tl_queue_length(const tl_queue_t *queue);
// Appends a copy of `data` (a zeroed element for NULL).
void tl_queue_push(tl_queue_t *queue, const void *data);
// Copies the oldest element into `out` (unless NULL) and removes it. An empty
// queue asserts "tl_queue_pop: Queue is Empty".
void tl_queue_pop(tl_queue_t *queue, void *out);
// The pointer held in the oldest element, for queues of pointers. Asserts
// "tl_queue_peek: Queue is Empty", and "tl_queue_peek: Elements are smaller than a pointer.".
void *tl_queue_peek(const tl_queue_t *queue);
// The pointer held in the i-th element from the front (0 = oldest); i >= count
// asserts "tl_queue_peek: Queue is Empty".
void *tl_queue_peek_at(const tl_queue_t *queue, uwide i);
// Destroys the ring and the record (dead magic words first); queued elements are dropped.
void tl_queue_destroy(tl_queue_t *queue);
// Asserts "queue_check: Queue is NULL.", "tl_queue_check: Queue MAG1." and
// "tl_queue_check: Queue MAG2.".
void tl_queue_check(const tl_queue_t *queue);
