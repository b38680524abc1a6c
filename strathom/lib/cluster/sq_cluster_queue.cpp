/*
 * Queues cluster header and body writes for background threads and answers reads from queued
 * writes where it can. An operation first passes `admit`, which merges it into the entry queued
 * for its cluster, lets it register a new one, or makes it wait for a conflicting entry or for
 * space. Workers, or a thread waiting in a flush, take pending entries, run `do_work` without the
 * mutex and report through `finish`. A failed write stays registered with its data and its bytes,
 * so it can be retried. One mutex guards lists, counts and registries.
 */
#include "cluster/sq_cluster_queue.h"

#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "platform/plat_os.h"
#include "settings/sq_settings.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_cluster_queue";

namespace {

// Each dead value is the bitwise complement of its magic number, so a finalised record cannot pass
// for a live one.
constexpr uint32_t QUEUE_MAGIC1 = 0xDA27D539, QUEUE_MAGIC2 = 0xEE4AFBFA;
constexpr uint32_t QUEUE_DEAD1 = 0x25D82AC6, QUEUE_DEAD2 = 0x11B50405;
constexpr uint32_t ENTRY_MAGIC1 = 0xDFE6C924, ENTRY_MAGIC2 = 0xEF3C9212;
constexpr uint32_t ENTRY_DEAD1 = 0x201936DB, ENTRY_DEAD2 = 0x10C36DED;

enum : uint32_t {
    STATE_INITIAL = 0,
    STATE_READ_ACTIVE = 1,
    STATE_READ_COMPLETE = 2,
    STATE_WRITE_PENDING = 3,
    STATE_WRITE_ACTIVE = 4,
    STATE_WRITE_ERROR = 5,
    STATE_WRITE_SUCCESS = 6,
};

// The table is indexed by the state value, so its order must follow the enum above.
const char *state_name(uint32_t state) {
    static const char *const names[] = {"initial",      "read active",  "read complete", "write pending",
                                        "write active", "write error", "write success"};
    if (state > STATE_WRITE_SUCCESS) {
        TL_FAIL("Bad entry state %u.", state);
        return "?";
    }
    return names[state];
}

// An idle queue closes the body files kept open between writes after this long.
constexpr uint64_t kCloseFilesAfterMs = 1000;

// Relies on the numbering of the types: the three reads come before the body truncation, as the
// table in `sq_cluster_queue_type_name` shows. A new read type must be numbered below it.
bool is_write(uint32_t type) { return type >= SQ_CLUSTER_QUEUE_BODY_TRUNCATE; }
bool is_header(uint32_t type) { return type == SQ_CLUSTER_QUEUE_HEADER_READ || type == SQ_CLUSTER_QUEUE_HEADER_WRITE; }

struct Entry;
using List = std::list<Entry *>;

// One operation on one cluster, or a batch of header writes for several. The entry owns its error,
// its body and the blocks of its items; `free_entry` releases them together.
struct Entry {
    uint32_t magic1 = ENTRY_MAGIC1;
    uint32_t type = 0;
    uint32_t state = STATE_INITIAL;
    errstack_t *error = nullptr;
    // Lowest and highest cluster number of the entry. In a header batch the numbers between them
    // need not belong to it; `count` tells how many do.
    uint32_t first = 0, last = 0;
    uint32_t count = 0;
    // Bytes this entry holds against the queue's capacity; they are given back when the write
    // succeeds or the entry is dropped at shutdown.
    uint64_t reserved = 0;
    uint64_t queued_at = 0;
    sq_cluster_body_t *body = nullptr;
    std::vector<sq_cluster_header_log_item_t> items;
    uint64_t new_length = 0;
    // Sum of the size changes of all writes and truncations merged into this entry, measured from
    // the size recorded before the first of them.
    int64_t size_change = 0;
    bool shrink = false;
    bool safe = false;
    // The initial reference belongs to the queue; each thread in `wait_on_entry` adds one.
    uint32_t refs = 1;
    // Broadcast when the entry finishes, fails, or is failed behind its body.
    condition_t condition{};
    // The list the entry is on and its place there, so that `move` can unlink it without a search.
    // NULL when it is on none.
    List *list = nullptr;
    List::iterator position{};
    uint32_t magic2 = ENTRY_MAGIC2;
};

// `item` is the index into the entry's `items` for a queued header write, and 0 for the other
// entries.
struct Registered {
    uint64_t item;
    Entry *entry;
};

// State of one kind of operation, headers or bodies. The registry maps a cluster to at most one
// entry, which is what puts operations on the same cluster in order; a header batch appears once
// for each of its clusters.
struct SubQueue {
    uint64_t reads = 0, pending = 0, active = 0, errors = 0, total = 0;
    uint64_t bytes = 0;
    List pending_list, active_list, error_list, read_list;
    std::unordered_map<uint32_t, Registered> registry;
};

// Lives on the stack of the thread in `wait_for_space`, so it must be off the queue's list before
// that function returns.
struct Waiter {
    condition_t condition{};
    uint64_t need = 0;
    bool woken = false;
};

}  // namespace

struct sq_cluster_queue_t {
    uint32_t magic1 = QUEUE_MAGIC1;
    sq_cluster_body_tree_t *tree = nullptr;
    sq_cluster_queue_header_log_t *header_log = nullptr;
    log_t *log = nullptr;
    sq_statistics_t *statistics = nullptr;
    std::vector<tl_thread_t *> threads;
    uint64_t append_batch = 1;
    SubQueue headers, bodies;
    tl_mutex_t mutex{};
    // Broadcast after each finished or failed write; a full flush and the destroy call wait on it
    // until nothing is pending or active.
    condition_t idle{};
    // Wakes sleeping workers: for new or retried entries, for a stop, and after a listed flush so
    // that one of them tidies the header log.
    condition_t work{};
    // Limit on the reserved bytes of both sub-queues together.
    uint64_t capacity = 0;
    uint64_t transfer = 0;
    uint64_t header_entry_size = 0;
    // Set once, under the mutex, by `stop_workers`; it ends the worker loops and the waits for
    // space.
    bool stop = false;
    bool bodies_written = false;  // since the body tree's open files were last closed
    std::list<Waiter *> waiters;
    uint32_t magic2 = QUEUE_MAGIC2;
};

namespace {

void check(const sq_cluster_queue_t *queue) {
    if (queue == nullptr) {
        TL_FAIL("Cluster queue is NULL.");
        return;
    }
    TL_ASSERT(queue->magic1 == QUEUE_MAGIC1, "Mag1.");
    TL_ASSERT(queue->magic2 == QUEUE_MAGIC2, "Mag2.");
}

void stat(sq_cluster_queue_t *q, int32_t id, int64_t delta) {
    if (q->statistics != nullptr)
        sq_statistics_add(q->statistics, q->log, id, delta);
}

// Headers and bodies have separate registries, so a header operation does not conflict with a body
// operation on the same cluster. The order between the two is kept by `body_ahead_of`.
SubQueue &sub_of(sq_cluster_queue_t *q, uint32_t type) { return is_header(type) ? q->headers : q->bodies; }

void tally(const SubQueue &s) {
    TL_ASSERT(s.reads + s.pending + s.active + s.errors == s.total, "Entry counts do not tally.");
}

uint64_t &count_of(SubQueue &s, uint32_t state) {
    switch (state) {
    case STATE_READ_ACTIVE:
        return s.reads;
    case STATE_WRITE_PENDING:
        return s.pending;
    case STATE_WRITE_ACTIVE:
        return s.active;
    // Only listed entries get here, so what remains is the write error state.
    default:
        return s.errors;
    }
}

List &list_of(SubQueue &s, uint32_t state) {
    switch (state) {
    case STATE_READ_ACTIVE:
        return s.read_list;
    case STATE_WRITE_PENDING:
        return s.pending_list;
    case STATE_WRITE_ACTIVE:
        return s.active_list;
    default:
        return s.error_list;
    }
}

// Moves `e` to `state`, its list and counts following. Finished states leave all lists.
void move(SubQueue &s, Entry *e, uint32_t state) {
    // An entry on no list is new to the sub-queue and raises `total`; moving between lists leaves
    // it alone. From pending to active, `pending` drops by one, `active` rises by one and `total`
    // stays.
    const bool was_listed = e->list != nullptr;
    if (was_listed) {
        e->list->erase(e->position);
        count_of(s, e->state) -= 1;
        e->list = nullptr;
    }
    e->state = state;
    if (state == STATE_READ_COMPLETE || state == STATE_WRITE_SUCCESS) {
        if (was_listed)
            s.total -= 1;
    } else {
        if (!was_listed)
            s.total += 1;
        List &list = list_of(s, state);
        // Added at the end: a retried write goes behind the writes already pending.
        e->position = list.insert(list.end(), e);
        e->list = &list;
        count_of(s, state) += 1;
    }
    tally(s);
}

Entry *new_entry(sq_cluster_queue_t *q, uint32_t type, uint32_t cluster) {
    auto *e = new Entry;
    e->type = type;
    e->first = e->last = cluster;
    e->count = 1;
    e->queued_at = tl_metrics_c_now();
    // The condition is tied to the queue's mutex, so whoever waits on the entry must hold that
    // mutex.
    condition_init(&e->condition, &q->mutex);
    return e;
}

void free_entry(Entry *e) {
    TL_ASSERT(e->magic1 == ENTRY_MAGIC1, "Mag1.");
    TL_ASSERT(e->refs == 0, "Cluster queue entry refs %u.", e->refs);
    // A pending or active entry must not reach this point: its data is not written yet, or a
    // thread is still using it.
    TL_ASSERT(e->state == STATE_READ_COMPLETE || e->state == STATE_WRITE_ERROR || e->state == STATE_WRITE_SUCCESS,
              "Cannot finalise an entry in state: %s.", state_name(e->state));
    TL_ASSERT(e->list == nullptr, "Link not single at entry finalisation.");
    if (e->error != nullptr)
        es_destroy(e->error);
    for (sq_cluster_header_log_item_t &item : e->items)
        mem_free(item.block);
    sq_cluster_body_destroy(e->body);
    condition_deinit(&e->condition);
    e->magic1 = ENTRY_DEAD1;
    e->magic2 = ENTRY_DEAD2;
    delete e;
}

// Drops one reference; the last frees the entry.
void release(Entry *e) {
    // The caller must not touch the entry afterwards unless it holds another reference.
    e->refs -= 1;
    if (e->refs == 0)
        free_entry(e);
}

void do_register(SubQueue &s, uint32_t cluster, uint64_t item, Entry *e) {
    const bool added = s.registry.emplace(cluster, Registered{item, e}).second;
    // A second entry for a cluster would break the rule of one entry per cluster; callers look the
    // cluster up through `admit` first.
    TL_ASSERT(added, "Unexpected entry in registry.");
}

void unregister(SubQueue &s, Entry *e) {
    // A header batch is registered under each of its clusters, so each key has to go. Header reads
    // carry no items and take the other branch.
    if (e->type == SQ_CLUSTER_QUEUE_HEADER_WRITE && !e->items.empty()) {
        for (const sq_cluster_header_log_item_t &item : e->items)
            s.registry.erase(item.cluster);
    } else {
        s.registry.erase(e->first);
    }
}

uint64_t queued_bytes(const sq_cluster_queue_t *q) { return q->headers.bytes + q->bodies.bytes; }

void add_bytes(sq_cluster_queue_t *q, SubQueue &s, int64_t delta) {
    // The sum is formed in signed arithmetic because `delta` may be negative: 160 bytes with a
    // delta of -40 become 120.
    s.bytes = static_cast<uint64_t>(static_cast<int64_t>(s.bytes) + delta);
    stat(q, SQ_STAT_CLUSTER_QUEUE_BYTES, delta);
}

bool only_errors(const SubQueue &s) { return s.errors > 0 && s.pending == 0 && s.active == 0; }

// Wakes space waiters from the front while what they need fits; all of them when a
// sub-queue holds nothing but failed writes, so that they can fail instead.
void wake_waiters(sq_cluster_queue_t *q) {
    const bool all = only_errors(q->headers) || only_errors(q->bodies);
    // Bytes promised to waiters woken in this pass count as used. With a capacity of 100 and 60
    // queued, a waiter needing 30 is woken (90), the next needing 20 is not (110), and the loop
    // stops there to keep the order.
    uint64_t promised = queued_bytes(q);
    for (auto it = q->waiters.begin(); it != q->waiters.end();) {
        Waiter *w = *it;
        if (!all && promised + w->need > q->capacity)
            break;
        promised += w->need;
        // The flag tells a real wake-up from a spurious one. It is no grant: the woken thread goes
        // through the tests in `admit` again.
        w->woken = true;
        condition_signal(&w->condition);
        it = q->waiters.erase(it);
    }
}

void retry(sq_cluster_queue_t *q, Entry *e, const char *reason) {
    // Only a failed entry has an error to log and free. Its registration, data and reserved bytes
    // were kept, so moving it back to pending is enough to run it again.
    TL_ASSERT(e->state == STATE_WRITE_ERROR, "Retrying an entry that has not failed.");
    log_printf_error_stack(q->log, LOG_LEVEL_WARNING, e->error, __FILE__, "", __LINE__,
                           "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
                           sq_cluster_queue_type_name(e->type), e->count, e->first, e->last, reason);
    es_destroy(e->error);
    e->error = nullptr;
    move(sub_of(q, e->type), e, STATE_WRITE_PENDING);
    condition_signal(&q->work);
    // A header waits for its bodies: their failed writes are retried with it.
    if (e->type == SQ_CLUSTER_QUEUE_HEADER_WRITE)
        for (const sq_cluster_header_log_item_t &item : e->items) {
            auto found = q->bodies.registry.find(item.cluster);
            // Left in error, the body would make `next_header` fail this header again at once. The
            // call nests one level only, since a body entry is no header write.
            if (found != q->bodies.registry.end() && found->second.entry->state == STATE_WRITE_ERROR)
                retry(q, found->second.entry, reason);
        }
}

void retry_all(sq_cluster_queue_t *q, const char *reason) {
    // Headers come first because retrying one also takes failed bodies off their error list; the
    // body count is read after that, so the assertion below holds.
    for (SubQueue *s : {&q->headers, &q->bodies}) {
        const uint64_t errors = s->errors;
        uint64_t retried = 0;
        while (!s->error_list.empty()) {
            // `retry` moves the front entry to the pending list, which is what makes this loop
            // end.
            retry(q, s->error_list.front(), reason);
            ++retried;
        }
        TL_ASSERT(retried == errors, "Unexpected error count.");
    }
}

bool all_writes_failed(const sq_cluster_queue_t *q) {
    const uint64_t writes = q->headers.pending + q->headers.active + q->headers.errors + q->bodies.pending +
                            q->bodies.active + q->bodies.errors;
    // False for a queue without writes, so a thread held up only by reads goes on waiting. With 2
    // failed headers and 1 pending body it is 2 of 3, hence also false.
    return writes > 0 && q->headers.errors + q->bodies.errors == writes;
}

errstack_t *first_error(sq_cluster_queue_t *q) {
    Entry *e = !q->headers.error_list.empty() ? q->headers.error_list.front()
                                              : (!q->bodies.error_list.empty() ? q->bodies.error_list.front() : nullptr);
    // A copy, since the entry keeps its own error for a later retry; the caller frees it. NULL
    // when nothing has failed.
    return e != nullptr ? es_copy(e->error) : nullptr;
}

void wait_on_entry(sq_cluster_queue_t *q, Entry *e) {
    // The mutex is dropped while waiting, and the entry may finish and lose the queue's reference
    // in that time. This one keeps the condition alive until the thread has left it.
    e->refs += 1;
    stat(q, SQ_STAT_CLUSTER_QUEUE_WAITERS, 1);
    condition_wait(&e->condition);
    stat(q, SQ_STAT_CLUSTER_QUEUE_WAITERS, -1);
    // May free the entry, so callers look the cluster up again instead of using their old pointer.
    release(e);
}

void wait_for_space(sq_cluster_queue_t *q, uint64_t need) {
    Waiter w;
    w.need = need;
    condition_init(&w.condition, &q->mutex);
    q->waiters.push_back(&w);
    stat(q, SQ_STAT_CLUSTER_QUEUE_WAITERS, 1);
    // The flag is tested in a loop because a condition can wake without a signal. A stop ends the
    // wait as well.
    while (!w.woken && !q->stop)
        condition_wait(&w.condition);
    stat(q, SQ_STAT_CLUSTER_QUEUE_WAITERS, -1);
    // `wake_waiters` has already unlinked a woken waiter; one that leaves because of a stop must
    // unlink itself before its stack frame goes.
    if (!w.woken)
        q->waiters.remove(&w);
    condition_deinit(&w.condition);
}

// Tells whether a queued entry can take in a new operation without a second disk access: a queued
// write holds the newest data, so reads copy from it and writes or truncations change it. Shrinks
// and temporary deletes are not absorbed by anything.
bool absorbs(uint32_t queued, uint32_t type) {
    switch (type) {
    case SQ_CLUSTER_QUEUE_HEADER_READ:
    case SQ_CLUSTER_QUEUE_HEADER_WRITE:
        return queued == SQ_CLUSTER_QUEUE_HEADER_WRITE;
    case SQ_CLUSTER_QUEUE_BODY_READ:
    case SQ_CLUSTER_QUEUE_BODY_RANDOM:
    case SQ_CLUSTER_QUEUE_BODY_TRUNCATE:
    case SQ_CLUSTER_QUEUE_BODY_WRITE:
        return queued == SQ_CLUSTER_QUEUE_BODY_WRITE;
    default:
        return false;
    }
}

// Admission of an operation of `type` on `cluster` (size change `d`, `need` bytes for
// a new entry). Caller holds the mutex. `*merge` is the entry to merge into, or NULL
// when the caller registers a new one.
errstack_t *admit(sq_cluster_queue_t *q, uint32_t type, uint32_t cluster, int64_t d, uint64_t need, bool wait,
                  Entry **merge) {
    *merge = nullptr;
    SubQueue &s = sub_of(q, type);
    bool waited_for_space = false;
    // Each wait drops the mutex, so every pass starts again from the registry. The first pass
    // retries failed writes before it waits; later ones report errors that persist.
    for (uint32_t pass = 0;; ++pass) {
        Entry *target = nullptr;
        uint64_t space = 0;
        auto found = s.registry.find(cluster);
        if (found != s.registry.end()) {
            Entry *e = found->second.entry;
            // An active entry is in use by a thread outside the mutex and must not be changed.
            // This also makes two reads of one cluster run one after the other.
            const bool busy = e->state == STATE_READ_ACTIVE || e->state == STATE_WRITE_ACTIVE;
            if (!busy && absorbs(e->type, type)) {
                // Only growth needs space. Replacing a queued body of 100 bytes by one of 160,
                // with 100 recorded, needs 60 more; a smaller or equal one is merged even when the
                // queue is full.
                if (d > 0 && queued_bytes(q) + static_cast<uint64_t>(d) > q->capacity) {
                    space = static_cast<uint64_t>(d);
                    if (pass == 0)
                        stat(q, SQ_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 1);
                } else {
                    // The merged entry has to be pending again, or the new data would sit in a
                    // failed entry that no worker picks up.
                    if (e->state == STATE_WRITE_ERROR)
                        retry(q, e, "piggyback");
                    *merge = e;
                    return nullptr;
                }
            } else {
                // On the first pass a failed entry in the way is retried below. If it is in error
                // on a later pass, its error goes to the caller rather than starting another
                // round.
                if (pass >= 1 && e->state == STATE_WRITE_ERROR)
                    return es_copy(e->error);
                if (pass == 0)
                    stat(q, SQ_STAT_CLUSTER_QUEUE_CONFLICT_COUNT, 1);
                target = e;
            }
        } else {
            // A newcomer lines up behind existing space waiters even if it would fit. A thread
            // that has had its wait skips that test, or it would go to the back of the line each
            // time. Operations with a need of 0 follow the same rule.
            if ((q->waiters.empty() || waited_for_space) && queued_bytes(q) + need <= q->capacity)
                return nullptr;
            space = need;
            if (pass == 0)
                stat(q, SQ_STAT_CLUSTER_QUEUE_FULL_COUNT, 1);
        }
        // A caller that will not wait gets its answer before any retry is started.
        if (!wait)
            return es_create(SQ_ERROR_UNAVAILABLE, "Entry type: %s block.", sq_cluster_queue_type_name(type));
        if (pass == 0) {
            // Failed writes keep their bytes and their clusters. Retrying them before sleeping
            // ensures that an entry waited for is reading, pending or active, so that somebody
            // will signal it.
            retry_all(q, "queue flush");
        } else if (all_writes_failed(q)) {
            errstack_t *error = first_error(q);
            es_push(error, "Cluster queue is full with all entries in error.");
            return error;
        }
        if (target != nullptr) {
            wait_on_entry(q, target);
        } else {
            wait_for_space(q, space);
            waited_for_space = true;
        }
    }
}

void enqueue(sq_cluster_queue_t *q, Entry *e) {
    SubQueue &s = sub_of(q, e->type);
    move(s, e, STATE_WRITE_PENDING);
    // Bytes are charged once, here, for a new entry; `finish` returns the same amount on success,
    // adjusted by any merges in between.
    add_bytes(q, s, static_cast<int64_t>(e->reserved));
    condition_signal(&q->work);
}

// Ends a read entry: it leaves the registry and is freed after its waiters.
void complete_read(sq_cluster_queue_t *q, Entry *e) {
    SubQueue &s = sub_of(q, e->type);
    // Unregistered before the broadcast, so the threads that wake find the cluster free.
    unregister(s, e);
    move(s, e, STATE_READ_COMPLETE);
    condition_broadcast(&e->condition);
    // Waiters hold references of their own, so the last of them frees the entry if there are any.
    release(e);
    wake_waiters(q);
}

Entry *register_read(sq_cluster_queue_t *q, uint32_t type, uint32_t cluster) {
    SubQueue &s = sub_of(q, type);
    Entry *e = new_entry(q, type, cluster);
    // The entry starts out active without being picked up by a worker, because the calling thread
    // does the read. Being registered, it holds back writes of the same sub-queue to this cluster
    // until `complete_read`.
    move(s, e, STATE_READ_ACTIVE);
    do_register(s, cluster, 0, e);
    return e;
}

void count_op(sq_cluster_queue_t *q, int32_t total, int32_t piggyback, bool merged) {
    stat(q, total, 1);
    // A negative `piggyback` means the operation has no statistic for merges.
    if (merged && piggyback >= 0)
        stat(q, piggyback, 1);
}

// ---- Workers --------------------------------------------------------------------

errstack_t *do_work(sq_cluster_queue_t *q, Entry *e) {
    // Runs without the mutex. That works because the entry is active, so `admit` merges nothing
    // into it and its body, items and flags stay as they are.
    switch (e->type) {
    case SQ_CLUSTER_QUEUE_HEADER_WRITE:
        return q->header_log->append(q->log, e->items.data(), e->items.size());
    case SQ_CLUSTER_QUEUE_BODY_WRITE: {
        errstack_t *error = sq_cluster_body_tree_write(q->tree, q->log, e->first, e->body, e->safe, &e->size_change);
        // If the write succeeds and the shrink fails, the whole entry counts as failed and a retry
        // writes the body again.
        if (error == nullptr && e->shrink)
            error = sq_cluster_body_tree_shrink_allocation(q->tree, q->log, e->first);
        return error;
    }
    case SQ_CLUSTER_QUEUE_BODY_TRUNCATE: {
        errstack_t *error = sq_cluster_body_tree_truncate(q->tree, q->log, e->first, e->new_length, e->size_change);
        if (error == nullptr)
            e->size_change = 0;
        return error;
    }
    case SQ_CLUSTER_QUEUE_BODY_SHRINK:
        return sq_cluster_body_tree_shrink_allocation(q->tree, q->log, e->first);
    case SQ_CLUSTER_QUEUE_TEMP_DELETE:
        return sq_cluster_body_tree_delete_temporary(q->tree, q->log, e->first);
    default:
        TL_FAIL("Bad entry type %u.", e->type);
        return nullptr;
    }
}

void finish(sq_cluster_queue_t *q, Entry *e, errstack_t *error) {
    SubQueue &s = sub_of(q, e->type);
    // Set for failed writes too, since the attempt may have opened files.
    if (e->type == SQ_CLUSTER_QUEUE_BODY_WRITE)
        q->bodies_written = true;
    if (error == nullptr) {
        // The entry leaves the registry and returns its bytes before its waiters run, so they see
        // the cluster and the space as free.
        unregister(s, e);
        move(s, e, STATE_WRITE_SUCCESS);
        add_bytes(q, s, -static_cast<int64_t>(e->reserved));
        condition_broadcast(&e->condition);
        release(e);
    } else {
        // Registration, data and reserved bytes stay, so reads can still be answered from the
        // entry and a retry needs nothing from the caller.
        e->error = error;
        move(s, e, STATE_WRITE_ERROR);
        condition_broadcast(&e->condition);
    }
    wake_waiters(q);
    condition_broadcast(&q->idle);
}

// A header goes to the log only after the body writes queued for its clusters are on
// disk: a header there never lists chunklets its body has not got yet, which a crash
// in between would leave as corruption. (A rewrite or a truncation queues its header
// durably before the body instead, and waits for it.) The first body write of the
// header's clusters still queued, or NULL when the header may be appended.
Entry *body_ahead_of(sq_cluster_queue_t *q, const Entry *header) {
    for (const sq_cluster_header_log_item_t &item : header->items) {
        auto found = q->bodies.registry.find(item.cluster);
        // Only body writes hold a header back, in any state including error; a queued truncation
        // or shrink does not.
        if (found != q->bodies.registry.end() && found->second.entry->type == SQ_CLUSTER_QUEUE_BODY_WRITE)
            return found->second.entry;
    }
    return nullptr;
}

// A pending header whose body write failed fails with it: it may not go ahead of the
// body, and the queue's errors are retried, reported and dropped together.
void fail_behind(sq_cluster_queue_t *q, Entry *header, const Entry *body) {
    // The header gets its own copy, because each entry frees its error separately.
    errstack_t *error = es_copy(body->error);
    es_push(error, "The header of cluster %u waits for its body, whose write failed.", body->first);
    header->error = error;
    move(q->headers, header, STATE_WRITE_ERROR);
    condition_broadcast(&header->condition);
    wake_waiters(q);
    condition_broadcast(&q->idle);
}

// The first header writable now, or NULL: one at a time, in queue order, after the
// bodies ahead of it. Fails the headers whose bodies failed on the way.
Entry *next_header(sq_cluster_queue_t *q) {
    // With a header write active, nothing further is started, so appends reach the log one at a
    // time and in queue order.
    while (!q->headers.pending_list.empty() && q->headers.active == 0) {
        Entry *e = q->headers.pending_list.front();
        Entry *body = body_ahead_of(q, e);
        if (body == nullptr)
            return e;
        // The body is still pending or being written. The first header blocks those behind it as
        // well, which keeps the order.
        if (body->state != STATE_WRITE_ERROR)
            return nullptr;
        fail_behind(q, e, body);
    }
    return nullptr;
}

void worker(void *argument) {
    auto *q = static_cast<sq_cluster_queue_t *>(argument);
    // Held for the whole loop except around disk work, so the tests for work and the wait that
    // follows form one step and no signal is lost between them.
    tl_mutex_hold hold(&q->mutex);
    stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
    bool tidy_done = false;
    while (!q->stop) {
        Entry *e = nullptr;
        TL_ASSERT(q->headers.active <= 1, "Illegal number of active header writes.");
        e = next_header(q);
        // Bodies are taken when no header can go, which also clears the way for a header waiting
        // behind them. Several workers can write bodies at once, as one cluster has one body
        // entry.
        if (e == nullptr && !q->bodies.pending_list.empty())
            e = q->bodies.pending_list.front();
        if (e == nullptr) {
            // Idle: first what the header log's syncs left for later, until there is
            // none; then look again (a stop or new work may have come meanwhile).
            if (!tidy_done) {
                tl_mutex_unlock(&q->mutex);
                // `tidy` returns true while work is left. The loop goes round after each call, so
                // new writes are taken before the rest of the tidying.
                tidy_done = !q->header_log->tidy(q->log);
                tl_mutex_lock(&q->mutex);
                continue;
            }
            // Cleared before sleeping, so the header log is asked again after the next wake-up,
            // when new syncs may have left something.
            tidy_done = false;
            // The body files kept open between writes are closed once no body was
            // written for a while: an idle store holds no descriptors for them.
            stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
            bool woken = true;
            // With no files to close there is no reason for a timed wake-up, so an idle queue
            // sleeps until it is signalled.
            if (q->bodies_written)
                woken = condition_wait_timeout(&q->work, kCloseFilesAfterMs);
            else
                condition_wait(&q->work);
            stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
            if (!woken && q->bodies_written && !q->stop) {
                // Cleared before the mutex is dropped: other workers then do not close the files
                // as well, and a write finishing meanwhile sets it again for a later round.
                q->bodies_written = false;
                tl_mutex_unlock(&q->mutex);
                (void)sq_cluster_body_tree_close_files(q->tree);
                tl_mutex_lock(&q->mutex);
            }
            continue;
        }
        move(sub_of(q, e->type), e, STATE_WRITE_ACTIVE);
        tl_mutex_unlock(&q->mutex);
        errstack_t *error = do_work(q, e);
        tl_mutex_lock(&q->mutex);
        finish(q, e, error);
        // The write may have left the header log more to tidy.
        tidy_done = false;
    }
    stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
}

bool busy(const sq_cluster_queue_t *q) {
    // Failed writes and reads are not counted: a failed entry does not move on by itself, so
    // waiting for it would not end.
    return q->headers.pending + q->headers.active + q->bodies.pending + q->bodies.active > 0;
}

void stop_workers(sq_cluster_queue_t *q) {
    {
        tl_mutex_hold hold(&q->mutex);
        // Changed under the mutex, so a worker that has just tested the flag is already waiting
        // when the broadcast comes.
        q->stop = true;
        condition_broadcast(&q->work);
        for (Waiter *w : q->waiters)
            condition_signal(&w->condition);
    }
    // Joined without the mutex, which a worker needs in order to leave its loop. A write in
    // progress is finished first.
    for (tl_thread_t *thread : q->threads)
        tl_thread_join(thread);
    q->threads.clear();
}

// Call only after `stop_workers`: the threads use the mutex and conditions freed here. The body
// tree, header log, log and statistics are not freed; they belong to others.
void free_queue(sq_cluster_queue_t *q) {
    condition_deinit(&q->idle);
    condition_deinit(&q->work);
    tl_mutex_deinit(&q->mutex);
    q->magic1 = QUEUE_DEAD1;
    q->magic2 = QUEUE_DEAD2;
    delete q;
}

errstack_t *sync_all(sq_cluster_queue_t *q) {
    // Called without the mutex, so other threads can go on queueing during the syncs. The body
    // tree is not synced if the header log fails.
    errstack_t *error = q->header_log->sync(q->log);
    if (error == nullptr)
        error = sq_cluster_body_tree_sync(q->tree, q->log);
    return error;
}

// Writes pending `e` on the calling thread, as a worker would. Whoever waits for a
// write does it rather than wake a worker and sleep until the worker has run: with one
// session waiting for its answer, the hand-over to another thread and back was most of
// a small BLOB's commit on a busy machine. Caller holds the mutex; it is dropped
// during the write. `e` may be freed on return.
void write_here(sq_cluster_queue_t *q, Entry *e) {
    // Marking the entry active while the mutex is still held keeps a worker from taking it too.
    move(sub_of(q, e->type), e, STATE_WRITE_ACTIVE);
    stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 1);
    tl_mutex_unlock(&q->mutex);
    errstack_t *error = do_work(q, e);
    tl_mutex_lock(&q->mutex);
    stat(q, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, -1);
    finish(q, e, error);
    // A worker that found the header writes busy with this one went back to sleep: the
    // header queued behind it has nobody else to start it.
    if (!q->headers.pending_list.empty() || !q->bodies.pending_list.empty())
        condition_broadcast(&q->work);
}

// The first pending entry a waiter may write itself, or NULL.
Entry *next_to_write_here(sq_cluster_queue_t *q) {
    // The header goes first, as in the worker loop. The search can fail headers on its way, so
    // callers must look at the queue's state after it.
    if (Entry *e = next_header(q))
        return e;
    return q->bodies.pending_list.empty() ? nullptr : q->bodies.pending_list.front();
}

// Waits for the writes of `cluster` in one sub-queue, doing a pending one itself; a
// failure is retried once. A pending header goes in queue order after its bodies:
// whatever holds the first header up (a header being written, a body ahead of it) is
// written here or waited for, so that the wait never rests on an idle worker.
errstack_t *flush_one(sq_cluster_queue_t *q, SubQueue &s, uint32_t cluster) {
    for (uint32_t pass = 0;; ++pass) {
        auto found = s.registry.find(cluster);
        // Nothing is left to flush: either the cluster's write finished and left the registry, or
        // the entry is a read.
        if (found == s.registry.end() || !is_write(found->second.entry->type))
            return nullptr;
        Entry *e = found->second.entry;
        if (e->state == STATE_WRITE_ERROR) {
            // Only an error left from before the call is retried. An entry pending at pass 0 that
            // fails when written here is in error at pass 1, and its error is returned.
            if (pass > 0)
                return es_copy(e->error);
            retry(q, e, "cluster flush");
        }
        if (e->state != STATE_WRITE_PENDING) {
            // Another thread is writing it. The entry may be gone afterwards, hence the new lookup
            // in the next pass.
            wait_on_entry(q, e);
            continue;
        }
        if (e->type != SQ_CLUSTER_QUEUE_HEADER_WRITE) {
            write_here(q, e);
            continue;
        }
        if (Entry *ready = next_header(q)) {  // `e` or a header ahead of it
            write_here(q, ready);
            continue;
        }
        // `next_header` may have moved `e` to the error state; the next pass then returns that
        // error.
        if (e->state != STATE_WRITE_PENDING)  // failed behind its body on the way
            continue;
        // No header can start now, so something blocks the first pending one: a header being
        // written, or the body of one of its clusters.
        Entry *holder = q->headers.active > 0 ? q->headers.active_list.front()
                                              : body_ahead_of(q, q->headers.pending_list.front());
        if (holder == nullptr)
            holder = e;
        // A pending body is written here, since no worker may be free to do it; an active entry
        // can only be waited for.
        if (holder != e && holder->state == STATE_WRITE_PENDING)
            write_here(q, holder);
        else
            wait_on_entry(q, holder);
    }
}

// Flushes the writes of `clusters`, bodies before headers (a header is appended only
// after its body, each body write synced by the body tree before it reports), stopping
// at the first error. Nothing returns before every write of the clusters and both
// syncs have.
errstack_t *flush_listed(sq_cluster_queue_t *q, const uint32_t *clusters, size_t count) {
    {
        // The mutex is held for all bodies of the list but dropped for the sync below, which
        // touches only the body tree.
        tl_mutex_hold hold(&q->mutex);
        for (size_t i = 0; i < count; ++i) {
            errstack_t *error = flush_one(q, q->bodies, clusters[i]);
            if (error != nullptr)
                return error;
        }
    }
    errstack_t *error = sq_cluster_body_tree_sync(q->tree, q->log);
    if (error != nullptr)
        return error;
    {
        // A header in the list may share its batch with clusters that are not listed; those are
        // written with it, as are headers queued ahead.
        tl_mutex_hold hold(&q->mutex);
        for (size_t i = 0; i < count; ++i) {
            error = flush_one(q, q->headers, clusters[i]);
            if (error != nullptr)
                return error;
        }
    }
    error = q->header_log->sync(q->log);
    // The mutex is taken again only for the signal, after the sync, so that other threads are not
    // blocked during it.
    tl_mutex_hold hold(&q->mutex);
    condition_signal(&q->work);  // an idle worker takes what the sync left for later
    return error;
}

}  // namespace

// Indexed by type value, so the order must match the type constants; `is_write` depends on the
// same numbering.
const char *sq_cluster_queue_type_name(uint32_t type) {
    static const char *const names[] = {"body read",    "header read", "body random",       "body truncate",
                                        "header write", "body write",  "body shrink alloc", "temp body delete"};
    if (type > SQ_CLUSTER_QUEUE_TEMP_DELETE) {
        TL_FAIL("Bad entry type %u.", type);
        return "?";
    }
    return names[type];
}

errstack_t *sq_cluster_queue_create(log_t *log, sq_cluster_body_tree_t *tree, sq_cluster_queue_header_log_t *header_log,
                                    sq_statistics_t *statistics, sq_settings *settings, sq_states *states,
                                    sq_cluster_queue_t **out) {
    (void)states;
    *out = nullptr;
    auto *q = new sq_cluster_queue_t;
    q->tree = tree;
    q->header_log = header_log;
    q->log = log;
    q->statistics = statistics;
    const int64_t batch = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH);
    TL_ASSERT(batch >= 1, "Cluster queue append batch must be one or more.");
    // At least one header must fit into a batch, so a setting below 1 is taken as 1.
    q->append_batch = batch < 1 ? 1 : static_cast<uint64_t>(batch);
    q->capacity = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_SIZE));
    q->transfer = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    q->header_entry_size = header_log->entry_size();
    // An operation that needs more than the whole capacity would fail the space test in `admit` on
    // every pass and could not be queued even when the queue is empty.
    TL_ASSERT(q->capacity >= q->header_entry_size &&
                  q->capacity >= static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE)),
              "Cluster queue must be big enough for headers and bodies.");
    if (statistics != nullptr) {
        // Reset before the threads start, because the workers add to these statistics as soon as
        // they run.
        sq_statistics_set(statistics, log, SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, 0);
        sq_statistics_set(statistics, log, SQ_STAT_CLUSTER_QUEUE_WAITERS, 0);
        sq_statistics_set(statistics, log, SQ_STAT_CLUSTER_QUEUE_BYTES, 0);
    }
    tl_mutex_init(&q->mutex, "cluster queue mutex", TL_MUTEX_RANK_NONE);
    condition_init(&q->idle, &q->mutex);
    condition_init(&q->work, &q->mutex);
    const int64_t threads = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT);
    TL_ASSERT(threads >= 1, "Cluster queue needs one or more threads.");
    // The mutex and conditions must be ready before this loop: a worker uses them at once. At
    // least one thread is started whatever the setting.
    for (int64_t i = 0; i < (threads < 1 ? 1 : threads); ++i) {
        tl_thread_t *thread = tl_thread_create(worker, q, "clu_queue_bg");
        if (thread == nullptr) {
            // Threads started before the failure are joined before the queue they use is freed.
            stop_workers(q);
            free_queue(q);
            return es_create_os("Error starting cluster queue thread.");
        }
        q->threads.push_back(thread);
    }
    *out = q;
    return nullptr;
}

errstack_t *sq_cluster_queue_destroy(sq_cluster_queue_t *queue, log_t *log) {
    if (queue == nullptr)
        return nullptr;
    check(queue);
    {
        tl_mutex_hold hold(&queue->mutex);
        // Pending writes are carried out, not dropped. Failed ones are not retried here; they are
        // logged and discarded below.
        while (busy(queue))
            condition_wait(&queue->idle);
    }
    stop_workers(queue);
    errstack_t *dropped = nullptr;
    uint64_t lost = 0;
    for (SubQueue *s : {&queue->headers, &queue->bodies}) {
        TL_ASSERT(s->reads == 0, "Active read entries remain.");
        TL_ASSERT(s->pending == 0, "Pending write entries remain.");
        TL_ASSERT(s->active == 0, "Active write entries remain.");
        while (!s->error_list.empty()) {
            Entry *e = s->error_list.front();
            TL_ASSERT(e->state == STATE_WRITE_ERROR, "There should be no non-error entries in the error queue.");
            log_printf_error_stack(log, LOG_LEVEL_WARNING, e->error, __FILE__, "", __LINE__,
                                   "Destroying an entry (in the error state) of type \"%s\" for %u clusters in range "
                                   "[%u, %u] at shutdown.",
                                   sq_cluster_queue_type_name(e->type), e->count, e->first, e->last);
            // The first error is copied because `release` frees the entry's own. It becomes the
            // return value, so the caller learns of the loss.
            if (dropped == nullptr)
                dropped = es_copy(e->error);
            lost += e->count;
            // Must come before `release`, as it reads the entry's items to find the registry keys.
            unregister(*s, e);
            e->list->erase(e->position);
            // `move` has no step for dropping a failed entry, so list and counts are adjusted by
            // hand; `free_entry` asserts that the link is cleared.
            e->list = nullptr;
            s->errors -= 1;
            s->total -= 1;
            add_bytes(queue, *s, -static_cast<int64_t>(e->reserved));
            release(e);
        }
        TL_ASSERT(s->bytes == 0, "Size not zero.");
        TL_ASSERT(s->error_list.empty(), "Error write entries remain.");
        TL_ASSERT(s->registry.empty(), "Registry not empty.");
    }
    if (dropped != nullptr)
        es_push(dropped, "The cluster queue was closed with writes of %llu clusters still failing; their data is lost.",
                static_cast<unsigned long long>(lost));
    if (queue->statistics != nullptr) {
        const struct {
            int32_t id;
            const char *name;
        } watched[] = {{SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, "SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS"},
                       {SQ_STAT_CLUSTER_QUEUE_WAITERS, "SQ_STAT_CLUSTER_QUEUE_WAITERS"},
                       {SQ_STAT_CLUSTER_QUEUE_BYTES, "SQ_STAT_CLUSTER_QUEUE_BYTES"}};
        for (const auto &w : watched) {
            const int64_t value = sq_statistics_get(queue->statistics, w.id);
            if (value != 0)
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                    "Statistic %s should be 0 when the cluster queue is destroyed, not %lld.", w.name,
                                    static_cast<long long>(value));
        }
    }
    free_queue(queue);
    return dropped;
}

errstack_t *sq_cluster_queue_write_header(sq_cluster_queue_t *queue, sq_cluster_t *cluster, bool wait, log_t *log) {
    check(queue);
    const uint32_t number = sq_cluster_get_number(cluster);
    uint8_t *block = nullptr;
    // Done before the mutex is taken: the block is a finished image of the header, and slow
    // serialising does not hold up the queue.
    errstack_t *error = queue->header_log->serialise(log, cluster, &block);
    if (error != nullptr)
        return error;
    tl_mutex_hold hold(&queue->mutex);
    Entry *merge = nullptr;
    error = admit(queue, SQ_CLUSTER_QUEUE_HEADER_WRITE, number, 0, queue->header_entry_size, wait, &merge);
    if (!wait)
        stat(queue, error == nullptr ? SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_QUEUED
                                     : SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_HEADER_NOT_QUEUED,
             1);
    if (error != nullptr) {
        // The block passes to an entry only once admitted; until then it is freed here.
        mem_free(block);
        return error;
    }
    count_op(queue, SQ_STAT_CLUSTER_Q_WRITE_HEADER_TOTAL, SQ_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK, merge != nullptr);
    SubQueue &s = queue->headers;
    if (merge != nullptr) {
        // The older image was not written yet and is simply replaced. Header entries have a fixed
        // size, so the reserved bytes stay the same.
        sq_cluster_header_log_item_t &item = merge->items[s.registry.at(number).item];
        mem_free(item.block);
        item.block = block;
        return nullptr;
    }
    const sq_cluster_header_log_item_t item{number, 0, block, 0, 0};
    // Read after `admit`, which may have dropped the mutex. Only the last pending entry is
    // extended, so headers keep their order.
    Entry *tail = s.pending_list.empty() ? nullptr : s.pending_list.back();
    if (tail != nullptr && tail->type == SQ_CLUSTER_QUEUE_HEADER_WRITE && tail->items.size() < queue->append_batch) {
        tail->items.push_back(item);
        tail->count += 1;
        // The range widens to take in the new number: a batch covering [7, 7] that gains cluster 3
        // covers [3, 7] with a count of 2.
        tail->first = number < tail->first ? number : tail->first;
        tail->last = number > tail->last ? number : tail->last;
        tail->reserved += queue->header_entry_size;
        add_bytes(queue, s, static_cast<int64_t>(queue->header_entry_size));
        // No signal is needed here, since the entry was announced to the workers when it became
        // pending.
        do_register(s, number, tail->items.size() - 1, tail);
        return nullptr;
    }
    Entry *e = new_entry(queue, SQ_CLUSTER_QUEUE_HEADER_WRITE, number);
    e->items.reserve(queue->append_batch);
    e->items.push_back(item);
    e->reserved = queue->header_entry_size;
    do_register(s, number, 0, e);
    enqueue(queue, e);
    return nullptr;
}

errstack_t *sq_cluster_queue_write_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster,
                                        sq_cluster_body_t *body, bool shrink_allocate, bool safe, bool wait) {
    (void)log;
    check(queue);
    const uint32_t number = sq_cluster_get_number(cluster);
    const uint64_t length = sq_cluster_body_get_length(body);
    TL_ASSERT(sq_cluster_get_body_length(cluster) == length, "Cluster size/length mismatch.");
    TL_ASSERT(queue->transfer == 0 || length % queue->transfer == 0, "Cluster body is improperly sized.");
    TL_ASSERT(!(shrink_allocate && safe), "Senseless to shrink_allocate a safe write.");
    tl_mutex_hold hold(&queue->mutex);
    // Computed under the mutex and against the last size queued: with 100 recorded and a new
    // length of 160 it is 60; a following write of 120 gives -40.
    const int64_t d = static_cast<int64_t>(length) - static_cast<int64_t>(sq_cluster_get_recorded_body_size(cluster));
    Entry *merge = nullptr;
    errstack_t *error = admit(queue, SQ_CLUSTER_QUEUE_BODY_WRITE, number, d, length, wait, &merge);
    if (!wait)
        stat(queue, error == nullptr ? SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_QUEUED
                                     : SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED,
             1);
    // On an error the body remains the caller's; once admitted it belongs to the queue.
    if (error != nullptr)
        return error;
    count_op(queue, SQ_STAT_CLUSTER_Q_WRITE_BODY_TOTAL, SQ_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK, merge != nullptr);
    if (shrink_allocate)
        stat(queue, SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_WRITE_TOTAL, 1);
    SubQueue &s = queue->bodies;
    if (merge != nullptr) {
        // Must run before the old body is destroyed, since it takes that body as its source.
        sq_cluster_body_replace_snapshot(body, merge->body);
        sq_cluster_body_destroy(merge->body);
        merge->body = body;
        // Both flags stick: once one of the merged writes asked for a shrink or a safe write, the
        // single write that results does it.
        merge->shrink = merge->shrink || shrink_allocate;
        merge->safe = merge->safe || safe;
        merge->size_change += d;
        // The charge changes by the difference only: a queued body of 160 bytes replaced by one of
        // 120 returns 40, which may let a space waiter in.
        add_bytes(queue, s, static_cast<int64_t>(length) - static_cast<int64_t>(merge->reserved));
        merge->reserved = length;
        wake_waiters(queue);
    } else {
        Entry *e = new_entry(queue, SQ_CLUSTER_QUEUE_BODY_WRITE, number);
        e->body = body;
        e->shrink = shrink_allocate;
        e->safe = safe;
        e->size_change = d;
        e->reserved = length;
        do_register(s, number, 0, e);
        enqueue(queue, e);
    }
    // Updated only after the write is queued, so a refused write leaves the next size change
    // correct.
    sq_cluster_set_recorded_body_size(cluster, length);
    return nullptr;
}

errstack_t *sq_cluster_queue_write_header_durably(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster) {
    check(queue);
    errstack_t *error = sq_cluster_queue_write_header(queue, cluster, true, log);
    if (error == nullptr) {
        tl_mutex_hold hold(&queue->mutex);
        // Writes the header on this thread if it is still pending, after the headers and bodies
        // ahead of it. The sync follows outside the mutex.
        error = flush_one(queue, queue->headers, sq_cluster_get_number(cluster));
    }
    return error != nullptr ? error : queue->header_log->sync(queue->log);
}

errstack_t *sq_cluster_queue_truncate_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster) {
    (void)log;
    check(queue);
    const uint32_t number = sq_cluster_get_number(cluster);
    const uint64_t length = sq_cluster_get_body_length(cluster);
    tl_mutex_hold hold(&queue->mutex);
    const int64_t d = static_cast<int64_t>(length) - static_cast<int64_t>(sq_cluster_get_recorded_body_size(cluster));
    Entry *merge = nullptr;
    // Asks for 0 bytes because a truncation holds no data in the queue.
    errstack_t *error = admit(queue, SQ_CLUSTER_QUEUE_BODY_TRUNCATE, number, d, 0, true, &merge);
    if (error != nullptr)
        return error;
    count_op(queue, SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL, SQ_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK, merge != nullptr);
    if (merge != nullptr) {
        TL_ASSERT(merge->reserved >= length,
                  "Attempt to truncate a cluster body to a larger size. New size %llu, old size %llu.",
                  static_cast<unsigned long long>(length), static_cast<unsigned long long>(merge->reserved));
        // The queued body is cut in memory and written once at its new length, so no separate
        // truncation is needed.
        sq_cluster_body_resize(merge->body, length);
        merge->size_change += d;
        add_bytes(queue, queue->bodies, static_cast<int64_t>(length) - static_cast<int64_t>(merge->reserved));
        merge->reserved = length;
        wake_waiters(queue);
    } else {
        Entry *e = new_entry(queue, SQ_CLUSTER_QUEUE_BODY_TRUNCATE, number);
        e->new_length = length;
        e->size_change = d;
        do_register(queue->bodies, number, 0, e);
        enqueue(queue, e);
    }
    sq_cluster_set_recorded_body_size(cluster, length);
    return nullptr;
}

// Queues a body operation that carries no data. `absorbs` refuses these types, so `merge` stays
// NULL and the call first waits until any other body entry of the cluster is gone.
static errstack_t *queue_plain(sq_cluster_queue_t *queue, uint32_t type, int32_t total, sq_cluster_t *cluster) {
    check(queue);
    const uint32_t number = sq_cluster_get_number(cluster);
    tl_mutex_hold hold(&queue->mutex);
    Entry *merge = nullptr;
    errstack_t *error = admit(queue, type, number, 0, 0, true, &merge);
    if (error != nullptr)
        return error;
    stat(queue, total, 1);
    Entry *e = new_entry(queue, type, number);
    do_register(queue->bodies, number, 0, e);
    enqueue(queue, e);
    return nullptr;
}

errstack_t *sq_cluster_queue_shrink_allocation(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster) {
    (void)log;
    return queue_plain(queue, SQ_CLUSTER_QUEUE_BODY_SHRINK, SQ_STAT_CLUSTER_Q_SHRINK_ALLOCATE_BODY_TOTAL, cluster);
}

errstack_t *sq_cluster_queue_delete_temporary(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster) {
    (void)log;
    return queue_plain(queue, SQ_CLUSTER_QUEUE_TEMP_DELETE, SQ_STAT_CLUSTER_Q_DELETE_TEMPORARY_BODY_TOTAL, cluster);
}

errstack_t *sq_cluster_queue_read_body(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster,
                                       sq_cluster_body_t *body) {
    check(queue);
    const uint32_t number = sq_cluster_get_number(cluster);
    tl_mutex_lock(&queue->mutex);
    Entry *merge = nullptr;
    errstack_t *error = admit(queue, SQ_CLUSTER_QUEUE_BODY_READ, number, 0, 0, true, &merge);
    if (error == nullptr)
        count_op(queue, SQ_STAT_CLUSTER_Q_READ_BODY_TOTAL, SQ_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK, merge != nullptr);
    if (error != nullptr || merge != nullptr) {
        // Copied while the mutex is held: once it is dropped, another write could replace and
        // destroy the queued body.
        if (merge != nullptr)
            error = sq_cluster_body_set(body, log, "61214EBA", sq_cluster_body_get_bytes(merge->body),
                                        sq_cluster_body_get_length(merge->body));
        tl_mutex_unlock(&queue->mutex);
        return error;
    }
    Entry *e = register_read(queue, SQ_CLUSTER_QUEUE_BODY_READ, number);
    tl_mutex_unlock(&queue->mutex);
    bool read = true;
    // A cluster without chunklets may have no body file. If none exists the read is skipped,
    // `body` is left as it came and no error is returned.
    if (sq_cluster_get_chunklet_count(cluster) == 0) {
        error = sq_cluster_body_tree_exists(queue->tree, log, number, false, &read);
    }
    if (error == nullptr && read)
        error = sq_cluster_body_tree_read(queue->tree, log, number, body);
    tl_mutex_lock(&queue->mutex);
    // Needed after a failed read too, or the entry would block the cluster's body for good.
    complete_read(queue, e);
    tl_mutex_unlock(&queue->mutex);
    return error;
}

errstack_t *sq_cluster_queue_read_header(sq_cluster_queue_t *queue, log_t *log, uint32_t cluster, sq_cluster_t **out) {
    check(queue);
    *out = nullptr;
    const uint64_t start = tl_metrics_c_now();
    tl_mutex_lock(&queue->mutex);
    Entry *merge = nullptr;
    errstack_t *error = admit(queue, SQ_CLUSTER_QUEUE_HEADER_READ, cluster, 0, 0, true, &merge);
    if (error == nullptr)
        count_op(queue, SQ_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, SQ_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK,
                 merge != nullptr);
    if (error != nullptr || merge != nullptr) {
        // The queued block is newer than what the log holds, so the header is rebuilt from it,
        // under the mutex because a later write would free the block.
        if (merge != nullptr)
            error = queue->header_log->rebuild(log, merge->items[queue->headers.registry.at(cluster).item].block, out);
        tl_mutex_unlock(&queue->mutex);
        tl_metrics_c_record("cluster queue read header", start);
        return error;
    }
    Entry *e = register_read(queue, SQ_CLUSTER_QUEUE_HEADER_READ, cluster);
    tl_mutex_unlock(&queue->mutex);
    error = queue->header_log->read(log, cluster, out);
    tl_mutex_lock(&queue->mutex);
    complete_read(queue, e);
    tl_mutex_unlock(&queue->mutex);
    tl_metrics_c_record("cluster queue read header", start);
    return error;
}

errstack_t *sq_cluster_queue_read_range(sq_cluster_queue_t *queue, log_t *log, sq_cluster_t *cluster, uint64_t offset,
                                        uint64_t length, void *destination, uint64_t *read) {
    check(queue);
    *read = 0;
    const uint64_t start = tl_metrics_c_now();
    const uint32_t number = sq_cluster_get_number(cluster);
    tl_mutex_lock(&queue->mutex);
    Entry *merge = nullptr;
    errstack_t *error = admit(queue, SQ_CLUSTER_QUEUE_BODY_RANDOM, number, 0, 0, true, &merge);
    if (error == nullptr)
        count_op(queue, SQ_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, SQ_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK, merge != nullptr);
    if (error != nullptr || merge != nullptr) {
        if (merge != nullptr) {
            const uint64_t have = sq_cluster_body_get_length(merge->body);
            // The part of the range the queued body covers. With 100 bytes queued, offset 80 and
            // length 50, `n` is 20; an offset of 100 or more gives 0, which also keeps the
            // subtraction from wrapping.
            const uint64_t n = offset >= have ? 0 : (have - offset < length ? have - offset : length);
            if (n > 0)
                memcpy(destination, sq_cluster_body_get_bytes(merge->body) + offset, n);
            // The rest of the destination is filled with a fixed byte, so the caller does not get
            // stale memory; `*read` tells how much is real data.
            memset(static_cast<uint8_t *>(destination) + n, 0xFE, length - n);
            *read = n;
        }
        tl_mutex_unlock(&queue->mutex);
        tl_metrics_c_record("cluster queue random read", start);
        return error;
    }
    Entry *e = register_read(queue, SQ_CLUSTER_QUEUE_BODY_RANDOM, number);
    tl_mutex_unlock(&queue->mutex);
    error = sq_cluster_body_tree_read_range(queue->tree, log, number, offset, length, destination, read);
    tl_mutex_lock(&queue->mutex);
    complete_read(queue, e);
    tl_mutex_unlock(&queue->mutex);
    tl_metrics_c_record("cluster queue random read", start);
    return error;
}

bool sq_cluster_queue_is_queued(sq_cluster_queue_t *queue, uint32_t cluster) {
    check(queue);
    tl_mutex_hold hold(&queue->mutex);
    for (SubQueue *s : {&queue->headers, &queue->bodies}) {
        auto found = s->registry.find(cluster);
        // Failed and active writes count as queued, because both stay registered until they
        // succeed. A read in progress does not.
        if (found != s->registry.end() && is_write(found->second.entry->type))
            return true;
    }
    return false;
}

errstack_t *sq_cluster_queue_flush(sq_cluster_queue_t *queue) {
    check(queue);
    {
        tl_mutex_hold hold(&queue->mutex);
        // Writes that failed earlier get one new chance; one that fails again during this flush is
        // reported below.
        retry_all(queue, "queue flush");
        // Runs until nothing is pending or active, so writes queued by other threads meanwhile are
        // carried out too.
        for (;;) {
            // Looking for work may fail headers behind failed bodies: busy() after it.
            if (Entry *e = next_to_write_here(queue))
                write_here(queue, e);
            else if (busy(queue))
                condition_wait(&queue->idle);
            else
                break;
        }
        errstack_t *error = first_error(queue);
        // With a write still failing, the syncs are skipped and the caller gets the error.
        if (error != nullptr)
            return error;
    }
    return sync_all(queue);
}

errstack_t *sq_cluster_queue_flush_cluster(sq_cluster_queue_t *queue, uint32_t cluster) {
    check(queue);
    return flush_listed(queue, &cluster, 1);
}

errstack_t *sq_cluster_queue_flush_clusters(sq_cluster_queue_t *queue, array_t *clusters) {
    check(queue);
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Array is not an array of cluster numbers.");
    // The numbers are copied out and the array itself is left to the caller.
    std::vector<uint32_t> numbers(array_get_length(clusters));
    for (uwide i = 0; i < numbers.size(); ++i)
        numbers[i] = *static_cast<uint32_t *>(array_get(clusters, i));
    return flush_listed(queue, numbers.data(), numbers.size());
}

bool sq_cluster_queue_is_progressing(sq_cluster_queue_t *queue, uint32_t samples) {
    check(queue);
    uint64_t first = 0, last = 0;
    bool seen = false;
    for (uint32_t i = 0; i < samples; ++i) {
        if (i > 0)
            plat_os_sleep_ns(1000000000ull);
        // A try-lock, so that the probe does not hang behind a held mutex. It then answers with
        // whether earlier samples saw any writes.
        if (!tl_mutex_try_lock(&queue->mutex))
            return seen;
        last = queue->headers.pending + queue->headers.active + queue->bodies.pending + queue->bodies.active;
        tl_mutex_unlock(&queue->mutex);
        if (i == 0)
            first = last;
        seen = seen || last > 0;
        if (last == 0)
            break;
    }
    // Compares the first sample with the last: 5, 4, 2 is progress, while 5, 4, 5 is not. One
    // sample gives false, and a queue empty at the first sample stops at once with false.
    return last < first;
}

uint64_t sq_cluster_queue_memory_size(sq_cluster_queue_t *queue) {
    check(queue);
    tl_mutex_hold hold(&queue->mutex);
    uint64_t items = 0;
    // Item arrays are counted by capacity, as `sq_cluster_queue_write_header` reserves room for a
    // full batch up front. Only pending headers are walked, so the result is an estimate.
    for (const Entry *e : queue->headers.pending_list)
        items += e->items.capacity();
    return (queue->headers.total + queue->bodies.total) * sizeof(Entry) +
           (queue->headers.registry.size() + queue->bodies.registry.size()) * (sizeof(Registered) + 16) +
           queued_bytes(queue) + items * sizeof(sq_cluster_header_log_item_t) + sizeof(sq_cluster_queue_t);
}
