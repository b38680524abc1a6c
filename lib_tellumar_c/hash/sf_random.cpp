/*
 * Produces digests that ignore the data: feeding does nothing and the state is empty, so each
 * retrieval just draws from the shared generator. Start-up seeds it before raising `g_ready`,
 * which retrievals check first.
 */
#include "hash/sf_random.h"

#include <atomic>

#include "base/assertion.h"
#include "base/tl_random.h"
#include "threads/tl_mutex.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sf_random";

namespace {

constexpr uwide WIDTH = 16;

tl_random_t g_generator;
tl_mutex_t g_mutex;
std::atomic<bool> g_ready{false};

void random_init(void *) {}

void random_block(void *, const void *, uint64_t) {}

void random_retrieve(const void *, uint8_t *digest) {
    if (!g_ready.load(std::memory_order_acquire)) {
        TL_FAIL("Random signature taken before sf_random_initialise.");
        return;
    }
    // Drawing advances the shared generator, so concurrent retrievals must take turns.
    tl_mutex_lock(&g_mutex);
    tl_random_fill(&g_generator, digest, WIDTH);  // four little-endian bytes per draw
    tl_mutex_unlock(&g_mutex);
}

const char *random_answer(uint64_t) { return "NOTHING"; }

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1,
    WIDTH,
    0,
    "random",
    "random: Random signature.",
    random_init,
    nullptr,
    random_block,
    random_retrieve,
    random_answer,
    nullptr,
    nullptr,
    SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

void sf_random_initialise() {
    datetime_tv_t now;
    datetime_tv_now(&now);
    const uint32_t seed = now.datetime + now.microseconds;  // modulo 2^32
    // Lowers the flag before touching the mutex. Only a repeated call finds it raised and has an
    // old mutex to release.
    if (g_ready.exchange(false, std::memory_order_acq_rel))
        tl_mutex_deinit(&g_mutex);
    tl_random_init(&g_generator, seed);
    tl_mutex_init(&g_mutex, "sf_random", TL_MUTEX_RANK_NONE);
    // Stored last: the release pairs with the acquire in `random_retrieve`, so a thread seeing
    // true also sees the finished generator and mutex.
    g_ready.store(true, std::memory_order_release);
}

const sg_descriptor *sf_random_descriptor() { return &kRow; }
