#include "containers/tl_queue.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_queue";

namespace {

// A queue whose free slots number more than this may be compacted by a pop.
constexpr uwide kCompactFreeSlots = 10;

char *slot(const tl_queue_t *q, uwide i) { return static_cast<char *>(array_data(q->ring)) + i * q->element_size; }

bool inside_ring(const tl_queue_t *q, const void *p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(array_data(q->ring));
    return at >= base && at - base < array_get_length(q->ring) * q->element_size;
}

void *peek_slot(const tl_queue_t *q, uwide i) {
    if (i >= q->count) {
        TL_FAIL("tl_queue_peek: Queue is Empty");
        return nullptr;
    }
    // Reading a pointer out of a smaller element would run past it.
    if (q->element_size < sizeof(void *)) {
        TL_FAIL("tl_queue_peek: Elements are smaller than a pointer.");
        return nullptr;
    }
    uwide at = q->head + i;
    uwide ring = array_get_length(q->ring);
    if (at >= ring)
        at -= ring;
    void *value;
    memcpy(&value, slot(q, at), sizeof value);
    return value;
}

}  // namespace

tl_queue_t *tl_queue_create(uwide element_size) {
    auto *q = static_cast<tl_queue_t *>(mem_alloc(sizeof(tl_queue_t)));
    q->magic1 = TL_QUEUE_MAGIC1;
    q->last = 0;
    q->tail = 0;
    q->element_size = element_size;
    q->ring = array_create(element_size);
    q->head = 0;
    q->count = 0;
    q->magic2 = TL_QUEUE_MAGIC2;
    return q;
}

uwide tl_queue_length(const tl_queue_t *queue) {
    tl_queue_check(queue);
    return queue->count;
}

void tl_queue_push(tl_queue_t *queue, const void *data) {
    tl_queue_check(queue);
    // The ring may be resized or shifted below: an element of the queue itself is
    // copied aside first.
    void *copy = nullptr;
    if (data != nullptr && inside_ring(queue, data)) {
        copy = mem_alloc(queue->element_size);
        memcpy(copy, data, queue->element_size);
        data = copy;
    }
    array_t *ring = queue->ring;
    if (queue->count == 0 && queue->head == queue->last)
        array_set_length(ring, TL_QUEUE_START_SLOTS);
    if (queue->tail == array_get_length(ring) && queue->head == 0)
        array_set_length(ring, 2 * queue->count);
    if (queue->tail == array_get_length(ring))
        queue->tail = 0;
    if (queue->tail == queue->head && queue->tail != queue->last && queue->count > 0) {
        // Full and wrapped: open count slots at the tail; the older run moves up.
        array_insert_zeroed(ring, queue->tail, queue->count);
        queue->head += queue->count;
    }
    if (data != nullptr)
        memcpy(slot(queue, queue->tail), data, queue->element_size);
    else
        memset(slot(queue, queue->tail), 0, queue->element_size);
    queue->last = queue->tail;
    ++queue->count;
    ++queue->tail;
    mem_free(copy);
}

void tl_queue_pop(tl_queue_t *queue, void *out) {
    tl_queue_check(queue);
    if (queue->count == 0) {
        TL_FAIL("tl_queue_pop: Queue is Empty");
        return;
    }
    array_t *ring = queue->ring;
    uwide free_before = array_get_length(ring) - queue->count;
    char *oldest = slot(queue, queue->head);
    if (out != nullptr)
        memcpy(out, oldest, queue->element_size);
    memset(oldest, 0, queue->element_size);
    ++queue->head;
    --queue->count;
    if (queue->count == 0) {
        queue->head = 0;
        queue->last = 0;
        queue->tail = 0;
    }
    uwide length = array_get_length(ring);
    if (queue->head == length)
        queue->head = 0;
    // Cut the free end off a long unwrapped run; a wrapped ring is never compacted.
    if (queue->count > 0 && free_before > kCompactFreeSlots && length - queue->count > 4 * queue->count &&
        queue->tail < length && queue->head < queue->last && queue->head < queue->tail)
        array_remove_range(ring, queue->tail, length - queue->tail);
}

void *tl_queue_peek(const tl_queue_t *queue) {
    tl_queue_check(queue);
    return peek_slot(queue, 0);
}

void *tl_queue_peek_at(const tl_queue_t *queue, uwide i) {
    tl_queue_check(queue);
    return peek_slot(queue, i);
}

void tl_queue_destroy(tl_queue_t *queue) {
    tl_queue_check(queue);
    array_destroy(queue->ring);
    queue->ring = nullptr;
    queue->magic1 = TL_QUEUE_DEAD1;
    queue->magic2 = TL_QUEUE_DEAD2;
    mem_free(queue);
}

// Reports the first failure only: later tests would read a broken record.
void tl_queue_check(const tl_queue_t *queue) {
    if (queue == nullptr)
        TL_FAIL("queue_check: Queue is NULL.");
    else if (queue->magic1 != TL_QUEUE_MAGIC1)
        TL_FAIL("tl_queue_check: Queue MAG1.");
    else if (queue->magic2 != TL_QUEUE_MAGIC2)
        TL_FAIL("tl_queue_check: Queue MAG2.");
}
