/*
 * Turns item counts into rate-limited log lines and into values that an observe object can read. A
 * count enters through update_locked, which takes over a new percentage only when a log line is
 * due; the observation functions publish that stored percentage, so readers see the figure the log
 * would show. After creation the counters change under the reporter's mutex, whereas calls into
 * the observe object are made without it, because the observe lock comes first in the lock order.
 * A reporter is created, started, updated, finished and destroyed in that order.
 */
#include "base/tl_progress.h"

#include <cstdio>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "tl_progress";

namespace {

constexpr const char *PERCENT_COMPLETE = "Percent Complete";
constexpr const char *TOTAL_ITEMS = "Total Items";
constexpr const char *PROGRESS_DESCRIPTION = "Progress Description";

// The arguments are evaluated only when there is a log, and __LINE__ gives the line where the
// macro is used. The do-while makes it a single statement, which the unbraced if and else in
// tl_progress_finish need.
#define PROGRESS_LOG(progress, ...)                                                          \
    do {                                                                                     \
        if ((progress)->log != nullptr)                                                      \
            log_printf((progress)->log, LOG_LEVEL_NOTICE, AS_MODULE, "", __LINE__, __VA_ARGS__); \
    } while (0)

// Runs under the observe object's lock, at registration and at each refresh, and then takes the
// reporter's mutex. Code that holds this mutex must not call the observe object, or two threads
// could wait for each other.
errstack_t *percent_function(void *context, char *buffer) {
    auto *progress = static_cast<tl_progress_t *>(context);
    tl_mutex_lock(progress->mutex);
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu", static_cast<unsigned long long>(progress->percent));
    tl_mutex_unlock(progress->mutex);
    return nullptr;
}

errstack_t *total_function(void *context, char *buffer) {
    auto *progress = static_cast<tl_progress_t *>(context);
    tl_mutex_lock(progress->mutex);
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu", static_cast<unsigned long long>(progress->total));
    tl_mutex_unlock(progress->mutex);
    return nullptr;
}

// Must be called without the reporter's mutex, because registering a function calls it once and
// the function locks that mutex.
void publish(tl_progress_t *progress) {
    tl_observe_t *observe = progress->observe;
    // Functions can be registered only for a context that is already attached.
    tl_observe_attach_context(observe, progress);
    errstack_t *error = tl_observe(observe, percent_function, progress, PERCENT_COMPLETE, 0);
    if (error == nullptr)
        error = tl_observe(observe, total_function, progress, TOTAL_ITEMS, 0);
    if (error == nullptr) {
        // The description does not change after creation, so a plain value is enough and no
        // function is needed.
        tl_observe_set_value(observe, PROGRESS_DESCRIPTION, rope_get_string(progress->description), 0);
    } else {
        // A failed registration does not fail the creation; the error's text takes the place of
        // the description.
        tl_observe_set_value(observe, PROGRESS_DESCRIPTION, es_text(error, ES_STYLE_ONE_LINE), 0);
        es_destroy(error);
    }
}

void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

// Detaching drops the functions but leaves the values, so the three values are removed first.
// Errors are discarded because entries may be absent, for instance after a publish that stopped
// early.
void unpublish(tl_progress_t *progress) {
    tl_observe_t *observe = progress->observe;
    drop(tl_observe_remove(observe, PROGRESS_DESCRIPTION, 0));
    drop(tl_observe_deregister(observe, progress, PERCENT_COMPLETE, true, 0));
    drop(tl_observe_deregister(observe, progress, TOTAL_ITEMS, true, 0));
    tl_observe_detach_context(observe, progress);
}

// Under the reporter's mutex.
void update_locked(tl_progress_t *progress, uint64_t done) {
    progress->done = done;
    uint64_t percent = tl_progress_percent(done, progress->total);
    if (percent == progress->percent)
        return;
    uint64_t now = datetime_clock_us();
    // A change that comes too early is not stored and so stays pending. With 10 stored and 12
    // reached half a second after the last line, a later call that still computes 12 logs it.
    if (now < progress->next_log)
        return;
    progress->percent = percent;
    progress->next_log = now + TL_PROGRESS_LOG_INTERVAL_US;
    PROGRESS_LOG(progress, "%s (%llu%% complete)", rope_get_string(progress->description),
                 static_cast<unsigned long long>(percent));
}

}  // namespace

uint64_t tl_progress_percent(uint64_t done, uint64_t total) {
    if (total == 0)
        return 0;
    // The 128-bit type keeps the multiplication by 100 from overflowing for large counts. For 2 of
    // 3 items the result is 200 / 3 = 66.
    unsigned __int128 part = done < total ? done : total;
    auto percent = static_cast<uint64_t>(part * 100 / total);
    // Rounding down and this cap leave 100 to tl_progress_finish: 5 of 5 items still reads 99,
    // since the operation has not yet reported its outcome.
    return percent > 99 ? 99 : percent;
}

tl_progress_t *tl_progress_create(log_t *log, const char *description, uint64_t total, tl_observe_t *observe) {
    // Passing the description through "%s" keeps percent signs in it literal; NULL becomes an
    // empty description.
    return tl_progress_create_printf(log, total, observe, "%s", description != nullptr ? description : "");
}

tl_progress_t *tl_progress_create_printf(log_t *log, uint64_t total, tl_observe_t *observe, const char *format,
                                         ...) {
    va_list args;
    va_start(args, format);
    tl_progress_t *progress = tl_progress_create_v(log, total, observe, format, args);
    va_end(args);
    return progress;
}

tl_progress_t *tl_progress_create_v(log_t *log, uint64_t total, tl_observe_t *observe, const char *format,
                                    va_list args) {
    TL_ASSERT(format != nullptr, "tl_progress_create: Description is NULL.");
    auto *progress = static_cast<tl_progress_t *>(mem_alloc(sizeof(tl_progress_t)));
    progress->magic1 = TL_PROGRESS_MAGIC1;
    progress->log = log;
    progress->observe = observe;
    progress->start = 0;
    progress->description = rope_create_vprintf(format, args);
    // The mutex name is built from the description, so the rope has to exist first.
    progress->mutex =
        tl_mutex_create_printf(TL_MUTEX_RANK_NONE, "progress mutex: %s", rope_get_string(progress->description));
    progress->done = 0;
    progress->percent = 0;
    progress->total = total;
    // Until tl_progress_start moves this time, the first changed percentage is logged without
    // waiting.
    progress->next_log = 0;
    progress->magic2 = TL_PROGRESS_MAGIC2;
    // Publishing comes last because it calls the observation functions, which need the mutex and
    // the counters in place.
    if (observe != nullptr)
        publish(progress);
    return progress;
}

void tl_progress_check(const tl_progress_t *progress) {
    if (progress == nullptr)
        TL_FAIL("tl_progress_check: Progress is NULL.");
    else if (progress->magic1 != TL_PROGRESS_MAGIC1)
        TL_FAIL("tl_progress_check: Mag1.");
    else if (progress->magic2 != TL_PROGRESS_MAGIC2)
        TL_FAIL("tl_progress_check: Mag2.");
}

void tl_progress_set_total(tl_progress_t *progress, uint64_t total) {
    tl_progress_check(progress);
    tl_mutex_lock(progress->mutex);
    // The stored percentage is not recomputed here; the next update is the first to use the new
    // total.
    progress->total = total;
    tl_mutex_unlock(progress->mutex);
}

void tl_progress_start(tl_progress_t *progress) {
    tl_progress_check(progress);
    tl_mutex_lock(progress->mutex);
    progress->start = datetime_clock_us();
    progress->next_log = progress->start + TL_PROGRESS_LOG_INTERVAL_US;
    PROGRESS_LOG(progress, "%s...", rope_get_string(progress->description));
    tl_mutex_unlock(progress->mutex);
}

void tl_progress_update(tl_progress_t *progress, uint64_t done) {
    tl_progress_check(progress);
    tl_mutex_lock(progress->mutex);
    update_locked(progress, done);
    tl_mutex_unlock(progress->mutex);
}

errstack_t *tl_progress_update_checked(tl_progress_t *progress, uint64_t done) {
    tl_progress_update(progress, done);
    // The mutex is already released here, and the count stays recorded even when termination is
    // reported.
    return ms_check_terminate();
}

errstack_t *tl_progress_advance_checked(tl_progress_t *progress, uint64_t items) {
    tl_progress_check(progress);
    tl_mutex_lock(progress->mutex);
    // The sum is formed under the mutex, so threads that advance the same reporter do not lose
    // each other's items.
    update_locked(progress, progress->done + items);
    tl_mutex_unlock(progress->mutex);
    return ms_check_terminate();
}

void tl_progress_finish(tl_progress_t *progress, errstack_t *error) {
    tl_progress_check(progress);
    tl_mutex_lock(progress->mutex);
    const char *description = rope_get_string(progress->description);
    if (error == nullptr) {
        // Set regardless of the log interval and even without a log, so observers read 100. After
        // a failure the last stored percentage stays.
        progress->percent = 100;
        PROGRESS_LOG(progress, "%s (%llu%% complete)", description, 100ULL);
    }
    uint64_t now = datetime_clock_us();
    if (progress->log != nullptr) {
        // Checked first because the unsigned subtraction below would wrap to a huge duration.
        if (now < progress->start) {
            if (error == nullptr)
                PROGRESS_LOG(progress, "%s completed after unknown time. Clock skew detected.", description);
            else
                log_printf_error_stack(progress->log, LOG_LEVEL_NOTICE, error, AS_MODULE, "", __LINE__,
                                       "%s failed after unknown time. Clock skew detected.", description);
        } else {
            // Whole seconds, rounded down: 2700000 µs reads as 2.
            auto seconds = static_cast<unsigned long long>((now - progress->start) / 1000000);
            if (error == nullptr)
                PROGRESS_LOG(progress, "%s completed after %llu seconds.", description, seconds);
            else
                log_printf_error_stack(progress->log, LOG_LEVEL_NOTICE, error, AS_MODULE, "", __LINE__,
                                       "%s failed after %llu seconds.", description, seconds);
        }
    }
    tl_mutex_unlock(progress->mutex);
}

tl_observe_t *tl_progress_observe(tl_progress_t *progress) {
    tl_progress_check(progress);
    return progress->observe;
}

void tl_progress_destroy(tl_progress_t *progress) {
    tl_progress_check(progress);
    // The observation functions lock the mutex, so they must be deregistered before it is
    // destroyed.
    if (progress->observe != nullptr)
        unpublish(progress);
    progress->magic1 = TL_PROGRESS_DEAD1;
    progress->magic2 = TL_PROGRESS_DEAD2;
    tl_mutex_destroy(progress->mutex);
    rope_destroy(progress->description);
    mem_free(progress);
}
