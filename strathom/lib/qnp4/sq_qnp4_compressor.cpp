#include "qnp4/sq_qnp4_compressor.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_wrapper.h"
#include "platform/plat_os.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_qnp4_compressor";

namespace {

// Byte buffers that are not zeroed when sized: a compressor is made per store stream
// and only the bytes a chunklet needs are ever touched, so zeroing its buffers (about
// 160 KiB) cost a small file's store more than compressing it.
template <typename T>
struct DefaultInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInit<U>;
    };
    DefaultInit() = default;
    template <typename U>
    DefaultInit(const DefaultInit<U> &) noexcept {}
    template <typename U>
    void construct(U *at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void *>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U *at, Args &&...args) {
        ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<uint8_t, DefaultInit<uint8_t>>;

// One chunklet in flight: slot i % window holds chunklet i from its claim until the
// caller emitted it.
struct Slot {
    Bytes compressed;
    sq_parsed_chunklet result{};
    errstack_t *error = nullptr;
    bool done = false;
};

struct Worker {
    sq_qnp4_compressor_t *owner = nullptr;
    Bytes working;
    tl_thread_t *thread = nullptr;
};

}  // namespace

struct sq_qnp4_compressor_t {
    uint32_t magic1 = SQ_QNP4_COMPRESSOR_MAGIC1;
    sq_qnp4_compress_fn compress = nullptr;
    uint32_t algorithm = 0;
    uint32_t header_version = 0;
    Bytes working;                 // the caller's own
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Slot> slots;       // the window
    tl_mutex_t *mutex = nullptr;   // guards the fields below and every slot's `done`
    condition_t *work = nullptr;   // workers: a chunklet can be claimed, or stop
    condition_t *ready = nullptr;  // the caller: a chunklet was compressed
    const sq_parsed_chunklet *chunklets = nullptr;  // the run's; NULL between runs
    uint64_t limit = 0;            // chunklets that may be claimed (lowered on failure)
    uint64_t next = 0;             // next chunklet to claim
    uint64_t emitted = 0;          // chunklets handed to `emit`
    uint64_t busy = 0;             // claimed and being compressed
    uint64_t sleeping = 0;         // workers waiting on `work`
    uint64_t by_workers = 0;       // chunklets the workers compressed, all runs together
    // The last chunklet emitted that had to be compressed did not shrink: sleeping workers
    // are left asleep (the caller compresses alone) until one shrinks. Data that does not
    // shrink is given up after its first KiB, which costs less than waking a worker and
    // waiting for it on a busy machine.
    bool giving_up = false;
    bool stop = false;
    uint32_t magic2 = SQ_QNP4_COMPRESSOR_MAGIC2;
};

namespace {

void check(const sq_qnp4_compressor_t *compressor) {
    TL_ASSERT(compressor != nullptr, "Compressor is NULL.");
    TL_ASSERT(compressor->magic1 == SQ_QNP4_COMPRESSOR_MAGIC1, "Compressor MAG1.");
    TL_ASSERT(compressor->magic2 == SQ_QNP4_COMPRESSOR_MAGIC2, "Compressor MAG2.");
}

// With the mutex held.
bool claimable(const sq_qnp4_compressor_t *c) {
    return c->chunklets != nullptr && c->next < c->limit && c->next < c->emitted + c->slots.size();
}

// Sleeping workers are woken once half the window is free rather than for every
// chunklet emitted: a wake per chunklet costs more than compressing it. With the
// mutex held.
bool room_for_workers(const sq_qnp4_compressor_t *c) {
    const uint64_t window = c->slots.size();
    return claimable(c) && std::min(c->limit, c->emitted + window) - c->next >= window / 2;
}

Slot &slot_of(sq_qnp4_compressor_t *c, uint64_t index) { return c->slots[index % c->slots.size()]; }

// Claims the next chunklet, compresses it outside the lock and publishes it. Entered
// and left with the mutex held.
void compress_next(sq_qnp4_compressor_t *c, Bytes &working) {
    const uint64_t index = c->next++;
    ++c->busy;
    Slot &slot = slot_of(c, index);
    const sq_parsed_chunklet &source = c->chunklets[index];
    tl_mutex_unlock(c->mutex);
    slot.result = source;
    slot.error = nullptr;
    if (source.length != 0 && (source.flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0)
        slot.error = c->compress(&slot.result, c->algorithm, c->header_version, working.data(), working.size(),
                                 slot.compressed.data(), slot.compressed.size());
    tl_mutex_lock(c->mutex);
    slot.done = true;
    --c->busy;
    condition_signal(c->ready);
}

void worker_body(void *argument) {
    auto *worker = static_cast<Worker *>(argument);
    sq_qnp4_compressor_t *c = worker->owner;
    tl_mutex_lock(c->mutex);
    for (;;) {
        while (!c->stop && !claimable(c)) {
            ++c->sleeping;
            condition_wait(c->work);
            --c->sleeping;
        }
        if (c->stop)
            break;
        compress_next(c, worker->working);
        ++c->by_workers;
    }
    tl_mutex_unlock(c->mutex);
}

void free_parts(sq_qnp4_compressor_t *c) {
    if (c->ready != nullptr)
        condition_destroy(c->ready);
    if (c->work != nullptr)
        condition_destroy(c->work);
    if (c->mutex != nullptr)
        tl_mutex_destroy(c->mutex);
    c->magic1 = 0;
    c->magic2 = 0;
    delete c;
}

void stop_workers(sq_qnp4_compressor_t *c) {
    tl_mutex_lock(c->mutex);
    c->stop = true;
    condition_broadcast(c->work);
    tl_mutex_unlock(c->mutex);
    for (const std::unique_ptr<Worker> &worker : c->workers)
        if (worker->thread != nullptr)
            tl_thread_join(worker->thread);
    c->workers.clear();
}

// Ends a failed run: no more claims, and every worker out of it. Entered and left
// with the mutex held.
void drain(sq_qnp4_compressor_t *c) {
    c->limit = c->next;
    while (c->busy != 0)
        condition_wait(c->ready);
    for (uint64_t index = c->emitted; index < c->next; ++index) {
        Slot &slot = slot_of(c, index);
        if (slot.error != nullptr)
            es_destroy(slot.error);
        slot.error = nullptr;
        slot.done = false;
    }
}

}  // namespace

errstack_t *sq_qnp4_compressor_create(uint32_t workers, sq_qnp4_compress_fn compress, uint32_t algorithm,
                                      uint32_t header_version, uwide working_size, uwide compressed_size,
                                      log_t *log, sq_qnp4_compressor_t **out) {
    TL_ASSERT(compress != nullptr && out != nullptr, "Missing compressor argument.");
    *out = nullptr;
    auto *c = new sq_qnp4_compressor_t;
    c->compress = compress;
    c->algorithm = algorithm;
    c->header_version = header_version;
    c->working.resize(working_size);
    c->slots.resize(static_cast<size_t>(SQ_QNP4_COMPRESSOR_AHEAD) * (workers + 1));
    for (Slot &slot : c->slots)
        slot.compressed.resize(compressed_size);
    errstack_t *error = sq_wrap_mutex_create(log, &c->mutex, TL_MUTEX_RANK_NONE, "QNP4 compressor mutex.");
    if (error == nullptr)
        error = sq_wrap_condition_start(log, c->mutex, &c->work);
    if (error == nullptr)
        error = sq_wrap_condition_start(log, c->mutex, &c->ready);
    for (uint32_t i = 0; error == nullptr && i < workers; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->owner = c;
        worker->working.resize(working_size);
        error = sq_wrap_thread_start(log, worker_body, worker.get(), "qnp4_compress", &worker->thread);
        if (error == nullptr)
            c->workers.push_back(std::move(worker));
    }
    if (error != nullptr) {
        if (c->mutex != nullptr && c->work != nullptr)
            stop_workers(c);
        free_parts(c);
        return error;
    }
    *out = c;
    return nullptr;
}

errstack_t *sq_qnp4_compressor_run(sq_qnp4_compressor_t *c, const sq_parsed_chunklet *chunklets, uint64_t count,
                                   sq_qnp4_emit_fn emit, void *context) {
    check(c);
    TL_ASSERT(count == 0 || chunklets != nullptr, "Missing chunklets.");
    if (count == 0)
        return nullptr;
    tl_mutex_lock(c->mutex);
    TL_ASSERT(c->chunklets == nullptr, "Compressor run already in progress.");
    c->chunklets = chunklets;
    c->limit = count;
    c->next = 0;
    c->emitted = 0;
    if (!c->giving_up)
        condition_broadcast(c->work);
    errstack_t *error = nullptr;
    for (uint64_t index = 0; index < count && error == nullptr; ++index) {
        Slot &slot = slot_of(c, index);
        while (!slot.done) {
            if (claimable(c))
                compress_next(c, c->working);  // rather than sleep, help
            else
                condition_wait(c->ready);
        }
        tl_mutex_unlock(c->mutex);
        error = slot.error;
        slot.error = nullptr;
        if (error == nullptr)
            error = emit(context, index, &slot.result);
        tl_mutex_lock(c->mutex);
        slot.done = false;
        c->emitted = index + 1;
        const sq_parsed_chunklet &source = chunklets[index];
        if (error == nullptr && source.length != 0 && (source.flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0)
            c->giving_up = (slot.result.flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0;
        if (error != nullptr)
            drain(c);
        else if (!c->giving_up && c->sleeping != 0 && room_for_workers(c))
            condition_broadcast(c->work);
    }
    c->chunklets = nullptr;
    tl_mutex_unlock(c->mutex);
    return error;
}

uint64_t sq_qnp4_compressor_by_workers(sq_qnp4_compressor_t *compressor) {
    check(compressor);
    tl_mutex_lock(compressor->mutex);
    const uint64_t count = compressor->by_workers;
    tl_mutex_unlock(compressor->mutex);
    return count;
}

uint32_t sq_qnp4_compressor_workers(const sq_qnp4_compressor_t *compressor) {
    check(compressor);
    return static_cast<uint32_t>(compressor->workers.size());
}

void sq_qnp4_compressor_destroy(sq_qnp4_compressor_t *compressor) {
    check(compressor);
    TL_ASSERT(compressor->chunklets == nullptr, "Destroying a compressor during a run.");
    stop_workers(compressor);
    free_parts(compressor);
}

uint32_t sq_qnp4_compressor_default_workers() {
    const uint32_t processors = plat_os_hardware_threads();
    return std::min(SQ_QNP4_COMPRESSOR_WORKERS, processors > 1 ? processors - 1 : 0u);
}
