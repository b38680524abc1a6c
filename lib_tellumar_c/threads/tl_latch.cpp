/*
 * Keeps a byte that can leave its initial value but cannot be set back to it. The operations that
 * follow init begin with the magic-word check, which a latch passes between its init and its
 * deinit.
 */
#include "threads/tl_latch.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_latch";

void tl_latch_init(tl_latch_t *latch, uint8_t value) {
    if (latch == nullptr) {
        TL_FAIL("NULL latch object.");
        return;
    }
    latch->magic1 = TL_LATCH_MAGIC1;
    latch->magic2 = TL_LATCH_MAGIC2;
    latch->initial = value;
    latch->current = value;
    tl_latch_check(latch);
}

void tl_latch_set(tl_latch_t *latch, uint8_t value) {
    tl_latch_check(latch);
    // Only a return to the initial value is refused; other values may replace each other. From
    // initial 0, setting 2, then 0, then 3 leaves 2, 2 and 3.
    if (value != latch->initial)
        latch->current = value;
}

uint8_t tl_latch_get(const tl_latch_t *latch) {
    tl_latch_check(latch);
    return latch->current;
}

uint8_t tl_latch_initial(const tl_latch_t *latch) {
    tl_latch_check(latch);
    return latch->initial;
}

void tl_latch_deinit(tl_latch_t *latch) {
    tl_latch_check(latch);
    latch->magic1 = TL_LATCH_DEAD1;
    latch->magic2 = TL_LATCH_DEAD2;
}

void tl_latch_check(const tl_latch_t *latch) {
    if (latch == nullptr) {
        TL_FAIL("NULL latch object.");
        return;
    }
    TL_ASSERT(latch->magic1 == TL_LATCH_MAGIC1, "Invalid latch leading magic.");
    TL_ASSERT(latch->magic2 == TL_LATCH_MAGIC2, "Invalid latch trailing magic.");
}
