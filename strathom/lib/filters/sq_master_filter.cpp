/*
 * Guards one stream's filter context behind a heap object marked with two magic words. Creation
 * only turns settings into ranged fields and copies the argument; the context is built from those
 * fields by the first find-next call, because it also takes that call's buffer. Later scans and
 * resets reuse that context until destroy releases it. The last two functions pass library
 * start-up and shutdown straight on.
 */
#include "filters/sq_master_filter.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "filters/sq_filter_library.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_master_filter";

// Stops at the first failure, so a null pointer is not read even if TL_FAIL returns. The words are
// the struct's first and last fields, so a write running over either end can show up here.
void sq_master_filter_check(const sq_master_filter *master) {
    if (master == nullptr) {
        TL_FAIL("sq_master_filter_check: Master filter is NULL.");
        return;
    }
    if (master->magic1 != SQ_MASTER_FILTER_MAGIC1) {
        TL_FAIL("sq_master_filter_check: Master filter MAG1.");
        return;
    }
    if (master->magic2 != SQ_MASTER_FILTER_MAGIC2)
        TL_FAIL("sq_master_filter_check: Master filter MAG2.");
}

sq_master_filter *sq_master_filter_create_from_values(int64_t scan_window_setting, uint32_t skip_length,
                                                      uint64_t enable_mask, int mode, const rope_t *argument,
                                                      log_t *log) {
    auto *master = static_cast<sq_master_filter *>(mem_alloc(sizeof(sq_master_filter)));
    memset(master, 0, sizeof *master);
    master->magic1 = SQ_MASTER_FILTER_MAGIC1;
    // A negative window searches without limit; larger values are held at the 32-bit maximum.
    master->scan_window = (scan_window_setting < 0 || scan_window_setting > int64_t{UINT32_MAX})
                              ? UINT32_MAX
                              : static_cast<uint32_t>(scan_window_setting);
    master->skip_length = skip_length;
    master->log = log;
    master->mode = mode;
    master->context = nullptr;
    master->argument = argument == nullptr ? nullptr : rope_copy(argument);
    master->enable_mask = enable_mask;
    master->magic2 = SQ_MASTER_FILTER_MAGIC2;
    sq_master_filter_check(master);
    return master;
}

sq_master_filter *sq_master_filter_create(const sq_settings *settings, int mode, const rope_t *argument, log_t *log) {
    sq_settings_check(settings);
    const int64_t window = sq_settings_get_integer(settings, SQ_SETTINGS_FILTER_SCAN_WINDOW);
    const int64_t skip = sq_settings_get_integer(settings, SQ_SETTINGS_FILTER_SKIP_LENGTH);
    const int64_t mask = sq_settings_get_integer(settings, SQ_SETTINGS_DISABLED_FILTERS);
    // Unlike the window, a negative skip becomes 0 and not the maximum: -5 gives 0, while
    // 5000000000 is held at 4294967295.
    const uint32_t skip_length = skip < 0 ? 0 : skip > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(skip);
    // The cast keeps the mask's bit pattern, so a setting of -1 sets all 64 bits.
    return sq_master_filter_create_from_values(window, skip_length, static_cast<uint64_t>(mask), mode, argument, log);
}

int sq_master_filter_find_next(sq_master_filter *master, const uint8_t *buffer, uwide length, array_t *locations) {
    sq_master_filter_check(master);
    TL_ASSERT(static_cast<int64_t>(length) >= 0, "sq_master_filter_find_next: length too large.");
    TL_ASSERT(locations != nullptr, "NULL locations array.");
    // Tests both conditions again so that, if the assertions return, bad input ends here before a
    // context is created.
    if (static_cast<int64_t>(length) < 0 || locations == nullptr)
        return SQ_FILTER_SCAN_NOTHING;
    // Runs once per master filter: mode, window, skip length, argument and mask are handed over
    // here, so changing those fields later does not reach an existing context.
    if (master->context == nullptr) {
        const char *argument = master->argument == nullptr ? nullptr : rope_get_string(master->argument);
        const uwide argument_length = master->argument == nullptr ? 0 : rope_get_length(master->argument);
        master->context = sq_filter_create(argument, argument_length, master->mode, master->scan_window,
                                           master->skip_length, buffer, length, master->log);
        sq_filter_set_mask(master->context, master->enable_mask);
    }
    return sq_filter_find_next(master->context, buffer, length, locations);
}

// Keeps the context, so the next scan continues with it and its settings instead of creating
// another.
void sq_master_filter_reset(sq_master_filter *master) {
    sq_master_filter_check(master);
    if (master->context != nullptr)
        (void)sq_filter_reset(master->context);
}

void sq_master_filter_destroy(sq_master_filter *master) {
    sq_master_filter_check(master);
    if (master == nullptr)
        return;
    sq_filter_destroy(master->context);
    master->context = nullptr;
    if (master->argument != nullptr)
        rope_destroy(master->argument);
    master->argument = nullptr;
    // Overwritten before the memory is freed, so a stale pointer that still sees these words fails
    // the check.
    master->magic1 = SQ_MASTER_FILTER_DEAD1;
    master->magic2 = SQ_MASTER_FILTER_DEAD2;
    mem_free(master);
}

errstack_t *sq_master_filter_initialise() { return sq_filter_library_initialise(); }

void sq_master_filter_finalise() { sq_filter_library_finalise(); }
