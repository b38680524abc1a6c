// Latches: a byte that, once moved away from its initial value, never returns to it.
//
// Always embedded in another record. No lock of its own: callers guard it with the
// lock of the embedding record when they need ordering. Misuse is an assertion
// (module "tl_latch").
#pragma once

#include <cstdint>

constexpr uint32_t TL_LATCH_MAGIC1 = 0x5FF9816C;
constexpr uint32_t TL_LATCH_MAGIC2 = 0xA3B8A03D;
constexpr uint32_t TL_LATCH_DEAD1 = 0xA0067E93;
constexpr uint32_t TL_LATCH_DEAD2 = 0x5C475FC2;

struct tl_latch_t {
    uint32_t magic1;
    uint8_t initial;
    uint8_t current;
    uint32_t magic2;
};

// Sets initial and current to `value`. A NULL latch asserts "NULL latch object.".
void tl_latch_init(tl_latch_t *latch, uint8_t value);
// Makes `value` current unless it equals the initial value (then nothing changes).
void tl_latch_set(tl_latch_t *latch, uint8_t value);
uint8_t tl_latch_get(const tl_latch_t *latch);
uint8_t tl_latch_initial(const tl_latch_t *latch);
void tl_latch_deinit(tl_latch_t *latch);

// Asserts "NULL latch object.", "Invalid latch leading magic.", "Invalid latch
// trailing magic." in this order.
void tl_latch_check(const tl_latch_t *latch);
