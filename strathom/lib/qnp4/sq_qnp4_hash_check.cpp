#include "qnp4/sq_qnp4_hash_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/errstack.h"
#include "engine/sq_wrapper.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_qnp4_hash_check";

namespace {

// Records per piece: the multi-buffer MD5 runs 16 lanes, and a piece much shorter than
// twice that ends on lanes running nearly alone.
constexpr size_t kPiece = 32;

// A claim word: the batch's generation above, the next piece below.
constexpr unsigned kPieceBits = 16;
constexpr uint64_t kPieceMask = (uint64_t{1} << kPieceBits) - 1;

}  // namespace

struct sq_qnp4_hash_check_t {
    int type;
    log_t *log;
    tl_thread_t *thread = nullptr;
    bool refused = false;  // the system gave no thread: the caller checks alone
    std::mutex mutex;
    std::condition_variable wake;      // the helper: a new batch, or stop
    std::condition_variable finished;  // the caller: the helper's pieces are done
    // The batch (set under the mutex before its generation is published).
    const sq_parsed_chunklet *const *chunklets = nullptr;
    size_t count = 0;
    bool *matches = nullptr;
    uint64_t pieces = 0;
    uint64_t generation = 0;
    uint64_t done = 0;  // pieces of the batch finished, under the mutex
    bool stop = false;
    // Taking a piece checks the generation too: a helper that wakes after its batch was
    // finished by the caller alone never takes a piece of the next one with the old
    // batch's pointers.
    std::atomic<uint64_t> claim{0};
};

namespace {

using check_t = sq_qnp4_hash_check_t;

// Takes the batch's next piece; false when none is left.
bool take(check_t *check, uint64_t generation, uint64_t pieces, uint64_t *piece) {
    uint64_t word = check->claim.load(std::memory_order_relaxed);
    for (;;) {
        if ((word >> kPieceBits) != (generation & (UINT64_MAX >> kPieceBits)) || (word & kPieceMask) >= pieces)
            return false;
        if (check->claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel))
            break;
    }
    *piece = word & kPieceMask;
    return true;
}

void check_piece(check_t *check, const sq_parsed_chunklet *const *chunklets, size_t count, bool *matches,
                 uint64_t piece) {
    const size_t first = static_cast<size_t>(piece) * kPiece;
    const size_t n = std::min(kPiece, count - first);
    sq_parsed_chunklet_check_hashes(chunklets + first, n, check->type, matches + first);
}

// Checks pieces of the batch of `generation` while any is left; counts them done.
void work(check_t *check, uint64_t generation, const sq_parsed_chunklet *const *chunklets, size_t count,
          bool *matches, uint64_t pieces) {
    uint64_t piece = 0;
    while (take(check, generation, pieces, &piece)) {
        check_piece(check, chunklets, count, matches, piece);
        std::lock_guard<std::mutex> hold(check->mutex);
        if (++check->done == pieces)
            check->finished.notify_one();
    }
}

void helper_main(void *argument) {
    auto *check = static_cast<check_t *>(argument);
    std::unique_lock<std::mutex> lock(check->mutex);
    uint64_t seen = check->generation;
    for (;;) {
        check->wake.wait(lock, [&] { return check->stop || check->generation != seen; });
        if (check->stop)
            return;
        seen = check->generation;
        const sq_parsed_chunklet *const *chunklets = check->chunklets;
        const size_t count = check->count;
        bool *matches = check->matches;
        const uint64_t pieces = check->pieces;
        lock.unlock();
        work(check, seen, chunklets, count, matches, pieces);
        lock.lock();
    }
}

bool ensure_helper(check_t *check) {
    if (check->thread != nullptr)
        return true;
    if (check->refused)
        return false;
    errstack_t *error = sq_wrap_thread_launch(check->log, helper_main, check, "hash_check", &check->thread);
    if (error == nullptr)
        return true;
    log_printf_optional(check->log, LOG_LEVEL_WARNING, AS_MODULE, "Checking chunklet hashes without a helper: %s",
                        es_text(error, ES_STYLE_LINES));
    es_destroy(error);
    check->thread = nullptr;
    check->refused = true;
    return false;
}

}  // namespace

sq_qnp4_hash_check_t *sq_qnp4_hash_check_create(int type, log_t *log) {
    auto *check = new sq_qnp4_hash_check_t;
    check->type = type;
    check->log = log;
    return check;
}

void sq_qnp4_hash_check_destroy(sq_qnp4_hash_check_t *check) {
    if (check == nullptr)
        return;
    if (check->thread != nullptr) {
        {
            std::lock_guard<std::mutex> hold(check->mutex);
            check->stop = true;
        }
        check->wake.notify_one();
        tl_thread_join(check->thread);
    }
    delete check;
}

void sq_qnp4_hash_check_run(sq_qnp4_hash_check_t *check, const sq_parsed_chunklet *const *chunklets, size_t count,
                            bool *matches) {
    const uint64_t pieces = (count + kPiece - 1) / kPiece;
    if (pieces < 2 || pieces > kPieceMask || !ensure_helper(check)) {
        sq_parsed_chunklet_check_hashes(chunklets, count, check->type, matches);
        return;
    }
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(check->mutex);
        generation = ++check->generation;
        check->chunklets = chunklets;
        check->count = count;
        check->matches = matches;
        check->pieces = pieces;
        check->done = 0;
        check->claim.store((generation & (UINT64_MAX >> kPieceBits)) << kPieceBits, std::memory_order_release);
    }
    check->wake.notify_one();
    work(check, generation, chunklets, count, matches, pieces);
    // Only pieces the helper is checking right now are left to wait for.
    std::unique_lock<std::mutex> lock(check->mutex);
    check->finished.wait(lock, [&] { return check->done == pieces; });
}

bool sq_qnp4_hash_check_has_helper(const sq_qnp4_hash_check_t *check) { return check->thread != nullptr; }
