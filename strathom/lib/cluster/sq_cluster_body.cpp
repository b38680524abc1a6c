/*
 * Holds a cluster's bytes in an aligned block that several bodies may share until one of them asks
 * for writable data. Growing, copying on write and dropping a share go through make_room and
 * let_go, while blocks of 1 MiB and up pass through a small process-wide reserve, so a new body
 * can take over an old one's block. Marked snapshots add a chain: a body remembers the mark of its
 * last snapshot and how long a prefix is unchanged since. The holder count is atomic and the
 * reserve is locked, but a body's own fields are plain, so calls on one body must not overlap
 * between threads.
 */
#include "cluster/sq_cluster_body.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_error.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "platform/plat_memory.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cluster_body";

// Exists only once a block has been shared; a body with no share record owns its block alone. It
// lives beside the block, and whoever drops the last hold frees both.
struct sq_cluster_body_share_t {
    std::atomic<uint32_t> holders;
};

namespace {

// Blocks at least this large go to the reserve when their last body goes, while it
// holds fewer than kReserveBlocks: enough for the clusters a few busy stores fill at
// once, little next to the body cache.
constexpr uint64_t kReserveMinimum = uint64_t{1} << 20;
constexpr size_t kReserveBlocks = 8;

struct Reserve {
    std::mutex mutex;
    std::vector<std::pair<uint8_t *, uint64_t>> blocks;  // block, capacity
};

// Never destroyed: bodies may go after static destructors have run.
Reserve &reserve() {
    static auto *kept = new Reserve;
    return *kept;
}

// A kept block of at least `length` bytes and at most twice that, or NULL.
uint8_t *take_kept(uint64_t length, uint64_t *capacity) {
    if (length < kReserveMinimum)
        return nullptr;
    Reserve &r = reserve();
    std::lock_guard hold(r.mutex);
    for (auto it = r.blocks.begin(); it != r.blocks.end(); ++it) {
        // The first fit wins, not the best one. The upper bound stops a small body from tying up a
        // huge block: a request for 3 MiB takes a kept block of 6 MiB, but not one of 8 MiB, since
        // 8 / 2 is above 3.
        if (it->second >= length && it->second / 2 <= length) {
            uint8_t *block = it->first;
            *capacity = it->second;
            r.blocks.erase(it);
            return block;
        }
    }
    return nullptr;
}

void give_back(uint8_t *block, uint64_t capacity) {
    if (block == nullptr)
        return;
    if (capacity >= kReserveMinimum) {
        Reserve &r = reserve();
        std::lock_guard hold(r.mutex);
        // With the reserve full, control falls out of this scope first, so the lock is released
        // before the block is freed.
        if (r.blocks.size() < kReserveBlocks) {
            r.blocks.emplace_back(block, capacity);
            return;
        }
    }
    mem_aligned_free(block);
}

// A block for `length` bytes: a kept one when there is one, else a new one.
uint8_t *new_block(uint64_t length, bool try_only, uint64_t *capacity) {
    if (uint8_t *block = take_kept(length, capacity))
        return block;
    // At least one byte is asked for, so a body sized to 0 still gets a block and a null pointer
    // can mean failure.
    const uwide size = std::max<uwide>(static_cast<uwide>(length), 1);
    void *block = try_only ? mem_aligned_try_alloc(size, SQ_CLUSTER_BODY_ALIGNMENT)
                           : mem_aligned_alloc(size, SQ_CLUSTER_BODY_ALIGNMENT);
    *capacity = size;
    // Large pages are only a preference, so the result is dropped and the block is used either
    // way.
    if (block != nullptr)
        (void)plat_memory_prefer_large_pages(block, size);
    return static_cast<uint8_t *>(block);
}

// Lets go of the body's block: freed (or kept) unless another body still shares it.
void let_go(sq_cluster_body_t *body) {
    sq_cluster_body_share_t *share = body->share;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last hold. The
    // acquire-release order makes the other holders' accesses to the block happen before it is
    // freed or reused.
    const bool last = share == nullptr || share->holders.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (share != nullptr && last) {
        share->~sq_cluster_body_share_t();
        mem_free(share);
    }
    if (last)
        give_back(body->data, body->capacity);
    body->data = nullptr;
    body->capacity = 0;
    body->share = nullptr;
}

// Makes the block at least `length` bytes long, and with `own` the body's own, keeping
// its first bytes up to the shorter of the two lengths; false (only with `try_only`)
// leaves the body as it was.
bool make_room(sq_cluster_body_t *body, uint64_t length, bool own, bool try_only) {
    sq_cluster_body_share_t *share = body->share;
    if (share != nullptr && share->holders.load(std::memory_order_acquire) == 1) {
        // The other holders are gone: the block is this body's alone.
        share->~sq_cluster_body_share_t();
        mem_free(share);
        body->share = nullptr;
    }
    // Without `own` a shared block is good enough when the length fits, because only this body's
    // length changes and no shared byte is written.
    if (body->data != nullptr && (body->share == nullptr || !own) && length <= body->capacity)
        return true;
    if (body->data == nullptr || body->share != nullptr) {
        uint64_t capacity = 0;
        // Asking for at least the old capacity means that unsharing a body never costs it room it
        // had already reserved.
        uint8_t *block = new_block(std::max(length, body->capacity), try_only, &capacity);
        if (block == nullptr)
            return false;
        if (body->data != nullptr)
            memcpy(block, body->data, std::min(length, body->length));
        // Must come after the copy: letting go may free the old block or put it in the reserve,
        // where another thread can take it at once.
        let_go(body);
        body->data = block;
        body->capacity = capacity;
        return true;
    }
    // Only an unshared block that is too small gets here, so it can be moved in place of the old
    // one. It grows to exactly the length asked for, with no slack for the next growth.
    const uwide size = std::max<uwide>(static_cast<uwide>(length), 1);
    void *block = body->data;
    if (try_only) {
        if (!mem_aligned_try_realloc(&block, size))
            return false;
    } else {
        mem_aligned_realloc(&block, size);
    }
    body->data = static_cast<uint8_t *>(block);
    body->capacity = size;
    return true;
}

}  // namespace

void sq_cluster_body_check(const sq_cluster_body_t *body) {
    if (body == nullptr) {
        TL_FAIL("Cluster body is NULL.");
        return;
    }
    TL_ASSERT(body->magic1 == SQ_CLUSTER_BODY_MAGIC1, "Cluster body MAG1.");
    TL_ASSERT(body->magic2 == SQ_CLUSTER_BODY_MAGIC2, "Cluster body MAG2.");
}

sq_cluster_body_t *sq_cluster_body_create() {
    auto *body = static_cast<sq_cluster_body_t *>(mem_alloc(sizeof(sq_cluster_body_t)));
    memset(body, 0, sizeof *body);
    body->magic1 = SQ_CLUSTER_BODY_MAGIC1;
    body->magic2 = SQ_CLUSTER_BODY_MAGIC2;
    return body;
}

errstack_t *sq_cluster_body_create_sized(log_t *log, const char *reference, uint64_t length,
                                         sq_cluster_body_t **out) {
    *out = nullptr;
    sq_cluster_body_t *body = sq_cluster_body_create();
    errstack_t *error = sq_cluster_body_set_length(body, log, reference, length);
    if (error != nullptr) {
        sq_cluster_body_destroy(body);
        return error;
    }
    *out = body;
    return nullptr;
}

// The copy has its own block from the start and none of the snapshot fields; a body of length 0
// skips the copying because its data may be NULL.
errstack_t *sq_cluster_body_duplicate(const sq_cluster_body_t *body, log_t *log, const char *reference,
                                      sq_cluster_body_t **copy) {
    sq_cluster_body_check(body);
    errstack_t *error = sq_cluster_body_create_sized(log, reference, body->length, copy);
    if (error == nullptr && body->length > 0)
        memcpy((*copy)->data, body->data, body->length);
    return error;
}

// Copies no bytes, but changes `body` too by giving it a share record. A writable pointer fetched
// before this call must not be written through afterwards, since that would change the copy as
// well; fetch it again.
sq_cluster_body_t *sq_cluster_body_share(sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    sq_cluster_body_t *copy = sq_cluster_body_create();
    copy->length = body->length;
    if (body->data == nullptr)
        return copy;
    if (body->share == nullptr) {
        auto *share = static_cast<sq_cluster_body_share_t *>(mem_alloc(sizeof(sq_cluster_body_share_t)));
        // Two holders from the start: `body` and the copy.
        body->share = new (share) sq_cluster_body_share_t{{2}};
    } else {
        // Relaxed order is enough, as `body` already has a hold and the count cannot reach zero
        // meanwhile.
        body->share->holders.fetch_add(1, std::memory_order_relaxed);
    }
    copy->data = body->data;
    copy->capacity = body->capacity;
    copy->share = body->share;
    return copy;
}

sq_cluster_body_t *sq_cluster_body_share_marked(sq_cluster_body_t *body) {
    // Process-wide, so that two bodies' snapshots never take one number.
    static std::atomic<uint64_t> last_mark{0};
    // With base 5, kept 40 and length 100, and 9 as the new mark, the snapshot gets base 5, kept
    // 40 and mark 9, and the body goes on with base 9 and kept 100. A write from offset 60 then
    // lowers the body's kept to 60.
    sq_cluster_body_t *copy = sq_cluster_body_share(body);
    copy->base = body->base;
    copy->kept = std::min(body->kept, body->length);
    copy->mark = last_mark.fetch_add(1, std::memory_order_relaxed) + 1;
    body->base = copy->mark;
    body->kept = body->length;
    return copy;
}

void sq_cluster_body_replace_snapshot(sq_cluster_body_t *later, const sq_cluster_body_t *earlier) {
    sq_cluster_body_check(later);
    sq_cluster_body_check(earlier);
    // When `later` was taken directly on top of `earlier`, the two steps merge, and only the
    // prefix unchanged in both survives: base 7 with kept 60 over mark 7, base 5, kept 80 becomes
    // base 5 with kept 60. Otherwise base and kept drop to 0, so no prefix is claimed as
    // unchanged.
    if (later->base != 0 && later->base == earlier->mark) {
        later->base = earlier->base;
        later->kept = std::min(later->kept, earlier->kept);
    } else {
        later->base = 0;
        later->kept = 0;
    }
}

uint8_t *sq_cluster_body_get_data(sq_cluster_body_t *body) { return sq_cluster_body_get_data_from(body, 0); }

// The caller may write only from `offset` on, because the bytes before it still count as
// unchanged. A shared block is replaced by a private copy first, so other holders never see the
// writes.
uint8_t *sq_cluster_body_get_data_from(sq_cluster_body_t *body, uint64_t offset) {
    sq_cluster_body_check(body);
    body->kept = std::min(body->kept, offset);
    if (body->share != nullptr)
        make_room(body, body->length, true, false);
    return body->data;
}

// For reading only: neither the unchanged prefix nor the sharing is touched, so no copy is made.
const uint8_t *sq_cluster_body_get_bytes(const sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    return body->data;
}

const uint8_t *sq_cluster_body_get_data(const sq_cluster_body_t *body) { return sq_cluster_body_get_bytes(body); }

uint64_t sq_cluster_body_get_length(const sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    return body->length;
}

bool sq_cluster_body_is_shared(const sq_cluster_body_t *body) {
    sq_cluster_body_check(body);
    // A share record can outlive the other holders until make_room drops it, so the count decides,
    // not the pointer.
    return body->share != nullptr && body->share->holders.load(std::memory_order_acquire) > 1;
}

// Bytes gained by growing are not cleared here, and a block from the reserve still carries an
// earlier body's contents, so the caller has to fill them.
void sq_cluster_body_resize(sq_cluster_body_t *body, uint64_t length) {
    sq_cluster_body_check(body);
    make_room(body, length, false, false);
    body->length = length;
    body->kept = std::min(body->kept, length);
}

errstack_t *sq_cluster_body_set_length(sq_cluster_body_t *body, log_t *log, const char *reference, uint64_t length) {
    (void)log;
    sq_cluster_body_check(body);
    // On failure the length and bytes stay as they were, and the caller gets an error stack
    // instead.
    if (!make_room(body, length, false, true))
        return sq_error_out_of_memory(reference, false, length);
    body->length = length;
    body->kept = std::min(body->kept, length);
    return nullptr;
}

errstack_t *sq_cluster_body_set(sq_cluster_body_t *body, log_t *log, const char *reference, const void *bytes,
                                uint64_t length) {
    (void)log;
    sq_cluster_body_check(body);
    if (!make_room(body, length, true, true))
        return sq_error_out_of_memory(reference, false, length);
    body->length = length;
    // The whole content is replaced, so no prefix can be claimed as unchanged since the last
    // snapshot.
    body->kept = 0;
    if (length > 0)
        memmove(body->data, bytes, length);
    return nullptr;
}

void sq_cluster_body_destroy(sq_cluster_body_t *body) {
    if (body == nullptr)
        return;
    sq_cluster_body_check(body);
    let_go(body);
    body->magic1 = SQ_CLUSTER_BODY_DEAD1;
    body->magic2 = SQ_CLUSTER_BODY_DEAD2;
    mem_free(body);
}

uint64_t sq_cluster_body_release_reserve() {
    std::vector<std::pair<uint8_t *, uint64_t>> blocks;
    {
        Reserve &r = reserve();
        std::lock_guard hold(r.mutex);
        // The list is emptied under the lock but freed after it, so other threads do not wait for
        // the frees.
        blocks.swap(r.blocks);
    }
    for (const auto &[block, capacity] : blocks)
        mem_aligned_free(block);
    return blocks.size();
}

uint64_t sq_cluster_body_capacity(const sq_settings *settings) {
    const auto body_size = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    const auto unit =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    if (unit == 0)
        return body_size;
    // Rounds down to whole units, but never below one: 1000000 with a unit of 65536 gives 15
    // units, 983040, while 100 with a unit of 512 gives 512.
    const uint64_t rounded = body_size / unit * unit;
    return rounded == 0 ? unit : rounded;
}
