/*
 * Serves large buffers from one process-wide pool and falls back to aligned heap blocks when the
 * pool cannot. A request enters the try form, which under the pool mutex checks the size, makes
 * the slab on first need and takes a run of frames from it; the other two allocation calls add the
 * heap fallback. Free and block size tell the two kinds apart by whether the address lies in the
 * slab's region, so callers need not remember a block's origin. Initialise must run first, and
 * pool blocks must be back before finalise, since destroying the slab asserts on used frames.
 */
#include "memory/mem_huge_pool.h"

#include <cstdint>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "low/low_log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_huge_page.h"
#include "memory/mem_slab.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "mem_huge_pool";

namespace {

mem_huge_pool_t *g_pool = nullptr;

// Operations on the pool fetch it through here, so a call outside its lifetime, or a record whose
// first or last word was overwritten, meets an assertion before the mutex is touched.
mem_huge_pool_t *pool() {
    TL_ASSERT(g_pool != nullptr, "Huge pool not initialised.");
    TL_ASSERT(g_pool->magic1 == MEM_HUGE_POOL_MAGIC1, "Huge pool MAG1.");
    TL_ASSERT(g_pool->magic2 == MEM_HUGE_POOL_MAGIC2, "Huge pool MAG2.");
    return g_pool;
}

class PoolLock {
public:
    explicit PoolLock(mem_huge_pool_t *p) : pool_(p) { tl_mutex_lock(&pool_->mutex); }
    ~PoolLock() { tl_mutex_unlock(&pool_->mutex); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    mem_huge_pool_t *pool_;
};

// Reads the slab pointer without the mutex: it is made once and never replaced while
// blocks are out.
bool slab_holds(const mem_huge_pool_t *p, const void *block) {
    return p->slab != nullptr && mem_slab_contains(p->slab, block);
}

}  // namespace

bool mem_huge_pool_initialise() {
    TL_ASSERT(g_pool == nullptr, "Huge pool already initialised.");
    auto *p = static_cast<mem_huge_pool_t *>(mem_try_alloc(sizeof(mem_huge_pool_t)));
    if (p == nullptr)
        return false;
    p->magic1 = MEM_HUGE_POOL_MAGIC1;
    tl_mutex_init(&p->mutex, "Huge Pool Mutex", TL_MUTEX_RANK_NONE);  // cannot fail here
    p->slab = nullptr;
    p->size = 0;
    p->warned = 0;
    p->magic2 = MEM_HUGE_POOL_MAGIC2;
    // Published last, so the global pointer never leads to a half-filled record.
    g_pool = p;
    return true;
}

void mem_huge_pool_finalise() {
    mem_huge_pool_t *p = pool();
    {
        // The inner scope ends the lock before the mutex is ended and the record freed below; an
        // unlock after that would touch a dead mutex.
        PoolLock lock(p);
        if (p->slab != nullptr) {
            // Read before the destroy, which frees the slab record that holds the address.
            void *region = p->slab->region;
            mem_slab_destroy(p->slab, nullptr);
            p->slab = nullptr;
            mem_huge_page_free(region);
        }
    }
    p->magic1 = MEM_HUGE_POOL_DEAD1;
    p->magic2 = MEM_HUGE_POOL_DEAD2;
    tl_mutex_deinit(&p->mutex);
    g_pool = nullptr;
    mem_free(p);
}

bool mem_huge_pool_is_initialised() { return g_pool != nullptr; }

errstack_t *mem_huge_pool_set_size(uint64_t bytes) {
    mem_huge_pool_t *p = pool();
    {
        PoolLock lock(p);
        // A non-zero size also turns a pool back on that a failed reservation had switched off,
        // and the next request tries again. A slab that already exists keeps its region; the new
        // size then only bounds later requests.
        p->size = bytes;
    }
    return mem_huge_page_set_limit(bytes);
}

uint64_t mem_huge_pool_get_size() {
    mem_huge_pool_t *p = pool();
    PoolLock lock(p);
    return p->size;
}

void *mem_huge_pool_try_alloc(uwide bytes) {
    mem_huge_pool_t *p = pool();
    PoolLock lock(p);
    if (p->size == 0)
        return nullptr;
    // With a size of 8,192, a request for 10,000 bytes logs and returns NULL; a later one for
    // 20,000 returns NULL silently, as the flag is never reset.
    if (p->size < bytes) {
        if (!p->warned) {
            low_log_printf(LOG_LEVEL_DEBUG, progparam_program_name(),
                           "Attempt to allocate size larger than huge page memory pool. Perhaps more huge pages "
                           "are needed? Current allocation: %lluB, Requested allocation: %lluB.",
                           static_cast<unsigned long long>(p->size), static_cast<unsigned long long>(bytes));
            p->warned = 1;
        }
        return nullptr;
    }
    if (p->slab == nullptr) {
        // A size under one frame, such as 4,095, skips the reservation because a slab over it
        // would have no frames and would assert. It ends in the same branch as a failed
        // reservation.
        void *region = p->size >= MEM_HUGE_POOL_FRAME_SIZE ? mem_huge_page_try_alloc(p->size) : nullptr;
        if (region == nullptr) {
            p->size = 0;  // no huge-page memory: the pool stays off
            return nullptr;
        }
        p->slab = mem_slab_create(region, p->size, MEM_HUGE_POOL_FRAME_SIZE);
    }
    if (bytes == 0)
        bytes = 1;  // the slab asserts on zero frames; a request of 0 takes one frame
    return mem_slab_alloc(p->slab, bytes);
}

void *mem_huge_pool_alloc(uwide bytes) {
    if (void *block = mem_huge_pool_try_alloc(bytes))
        return block;
    // Fallback blocks come straight from the aligned heap, so they do not appear in the huge-page
    // layer's allocated count; the free below returns them by the same direct route.
    return mem_aligned_alloc(bytes, MEM_HUGE_POOL_FRAME_SIZE);
}

void *mem_huge_pool_try_alloc_aligned(uwide bytes) {
    if (void *block = mem_huge_pool_try_alloc(bytes))
        return block;
    return mem_aligned_try_alloc(bytes, MEM_HUGE_POOL_FRAME_SIZE);
}

void mem_huge_pool_free(void *block) {
    if (block == nullptr)
        return;
    mem_huge_pool_t *p = pool();
    if (slab_holds(p, block)) {
        PoolLock lock(p);
        mem_slab_free(p->slab, block);
        return;
    }
    mem_aligned_free(block);
}

bool mem_huge_pool_owns(const void *block) { return slab_holds(pool(), block); }

uwide mem_huge_pool_block_size(const void *block) {
    mem_huge_pool_t *p = pool();
    if (slab_holds(p, block)) {
        PoolLock lock(p);
        // A pool block reports whole frames: a request of 5,000 bytes took two and answers 8,192.
        return mem_slab_allocation_size(p->slab, block);
    }
    return mem_aligned_size(block);
}

uwide mem_huge_pool_free_frames() {
    mem_huge_pool_t *p = pool();
    PoolLock lock(p);
    return p->slab != nullptr ? mem_slab_free_frames(p->slab) : 0;
}

uwide mem_huge_pool_frame_count() {
    mem_huge_pool_t *p = pool();
    PoolLock lock(p);
    return p->slab != nullptr ? mem_slab_frame_count(p->slab) : 0;
}

uwide mem_huge_pool_used_frames() {
    mem_huge_pool_t *p = pool();
    PoolLock lock(p);
    return p->slab != nullptr ? mem_slab_used_frames(p->slab) : 0;
}
