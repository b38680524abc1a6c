// Size limits of the chunklet index: growing by splitting, reordering the data array
// into the tree's canonical numbering, shrinking by merging the last cycles into their
// siblings, and merging the index disk cache into the data array before any of these.
//
// Crash safety: every step leaves files from which open recovers a complete index.
// - Grow writes each new cycle before re-heading the split one; an array longer than
//   the tree is rebuilt from the cycle headers.
// - Reorder syncs its copy, then deletes the tree file before it deletes the old
//   array: from then on open finds no tree and rebuilds it from the reordered headers.
// - Shrink writes the merged siblings under their old headers and syncs them (a
//   sibling then holds copies of the last cycles' entries that its range does not own
//   and that lookups never reach), truncates the array and syncs, then re-heads the
//   siblings and saves the tree. An array shorter than the tree is rebuilt from the
//   headers, which widens each sibling over the range of the cycles it absorbed.
// - The disk cache's slots count as taken back only after the cycles they went into
//   are durable.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/filetype.h"
#include "files/fs_info.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index.h"
#include "index/sq_index_disk_cache.h"
#include "index/sq_index_internal.h"
#include "index/sq_index_load.h"
#include "index/sq_index_tree.h"
#include "log/log.h"
#include "text/misc.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_index";

namespace {

constexpr uint32_t kBatchCycles = 2048;
constexpr uint32_t kRunCycles = 1024;
constexpr int32_t kOutOfOrder = 7;
constexpr int32_t kCancelled = 10017;

uint64_t cycle_size(const sq_index_t *index) { return sq_cycle_get_size(index->settings); }

uint32_t cycle_count(sq_index_t *index) {
    tl_mutex_hold hold(index->mutex);
    return sq_index_tree_get_cycle_count(index->tree);
}

void add_disk(sq_index_t *index, log_t *log, int64_t bytes) {
    sq_statistics_add(index->stats, log, SQ_STAT_DISK, bytes);
}

// A started progress that is finished and destroyed with the scope.
class Progress {
public:
    Progress(log_t *log, const char *name, uint64_t total) : progress_(sq_progress_create(log, name, total, nullptr)) {
        sq_progress_start(progress_);
    }
    ~Progress() { sq_progress_destroy(progress_); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    [[nodiscard]] errstack_t *update(uint64_t position) { return sq_progress_update_cancellable(progress_, position); }
    void finish(errstack_t *error) { sq_progress_finish(progress_, error); }

private:
    tl_progress_t *progress_;
};

// Saves each cycle into the data array (never the disk cache) and unloads it.
errstack_t *unload_all(sq_index_t *index, log_t *log) {
    sq_cycle_context_t context = *sq_index_context(index);
    context.disk_cache = nullptr;
    context.log = log;
    const uint32_t count = sq_index_cache_get_cycle_count(index->cache);
    errstack_t *error = nullptr;
    for (uint32_t n = 0; n < count && error == nullptr; ++n) {
        sq_cycle_lock_t lock{};
        sq_index_lock_cycle_number(index, n, &lock);
        error = sq_cycle_cache_flush(lock.cycle, &context);
        if (error == nullptr)
            sq_cycle_cache_unload(lock.cycle);
        sq_index_unlock_cycle(index, log, &lock);
    }
    sq_index_set_loaded(index, false);
    return es_keep_first(error, sq_wrap_disk_array_flush(index->array));
}

// Adds `k` cycles by splitting, taking the cycles breadth-first from the tree and
// listing them again whenever the queue runs dry. Returns the steps completed.
errstack_t *grow_by(sq_index_t *index, log_t *log, uint64_t k, Progress *progress, uint64_t *done) {
    array_t *queue = array_create(sizeof(uint32_t));
    uwide next = 0;
    errstack_t *error = nullptr;
    for (*done = 0; *done < k && error == nullptr;) {
        if (next == array_get_length(queue)) {
            array_set_length(queue, 0);
            next = 0;
            tl_mutex_hold hold(index->mutex);
            sq_index_tree_list_cycles(index->tree, queue);
        }
        const uint32_t number = *static_cast<const uint32_t *>(array_get(queue, next++));
        sq_cycle_lock_t lock{};
        sq_index_lock_cycle_number(index, number, &lock);
        sq_cycle_t *image = nullptr;
        error = sq_cycle_cache_check_out(lock.cycle, sq_index_context(index), &image);
        if (error == nullptr) {
            tl_mutex_hold hold(index->mutex);
            error = sq_index_split(index, log, lock.cycle, image);
        }
        if (error == nullptr) {
            ++*done;
            error = progress->update(*done);
        }
        sq_index_unlock_cycle(index, log, &lock);
    }
    array_destroy(queue);
    return error;
}

// ---- Shrinking ------------------------------------------------------------------------------

// One run of merges: the last cycles are read into `run`, siblings below the run into
// `outside`. A merged sibling that survives the run keeps its header as read until the
// run is committed.
struct ShrinkRun {
    sq_index_t *index = nullptr;
    log_t *log = nullptr;
    tl_buffered_disk_array_t *view = nullptr;
    sq_cycle_buffer_t *run = nullptr;
    sq_cycle_buffer_t *outside = nullptr;
    uint32_t first = 0;
    uint32_t length = 0;  // cycles in the run
    uint32_t merged = 0;  // cycles merged away so far
    bool lossy = false;
    std::unordered_map<uint32_t, uint64_t> slots;          // sibling number -> slot of `outside`
    std::unordered_map<uint32_t, sq_cycle_t *> survivors;  // merged siblings below the new end
    std::unordered_map<uint32_t, std::vector<uint8_t>> old_headers;
};

// Code 7 unless cycle `number` of the image agrees with the tree and, for the cycle
// being merged away, is the deepest leaf on the bit-0 side.
errstack_t *check_cycle(sq_index_t *index, const sq_cycle_t *image, uint32_t number, bool last) {
    if (sq_cycle_get_number(image) != number ||
        sq_cycle_get_mask_bits(image) != sq_index_tree_get_mask_bits(index->tree, number) ||
        sq_cycle_get_prefix(image) != sq_index_tree_get_prefix(index->tree, number))
        return es_create(kOutOfOrder, "Index tree cycle is out-of-sync with index cycle.");
    if (!last)
        return nullptr;
    const uint32_t bits = sq_index_tree_get_mask_bits(index->tree, number);
    const bool bit_zero_side = bits > 0 && (sq_cycle_get_prefix(image) & (1ull << (64 - bits))) == 0;
    if (!sq_index_tree_is_deepest(index->tree, number) || !bit_zero_side)
        return es_create(kOutOfOrder, "The last cycle in the index is not the deepest.");
    return nullptr;
}

// The sibling `s` of a cycle being merged away: in the run, or read into the next slot
// of the outside buffer once.
errstack_t *sibling_image(ShrinkRun *run, uint32_t s, sq_cycle_t **out) {
    if (s >= run->first) {
        *out = sq_cycle_buffer_get(run->run, s - run->first);
        return nullptr;
    }
    const auto found = run->slots.find(s);
    const uint64_t slot = found != run->slots.end() ? found->second : run->slots.size();
    *out = sq_cycle_buffer_get(run->outside, slot);
    if (found != run->slots.end())
        return nullptr;
    run->slots.emplace(s, slot);
    return sq_cycle_read(run->index->array, run->log, run->index->stats, run->index->settings, *out, s);
}

// Merges the last cycle of the run into its sibling (tree and images).
errstack_t *merge_last(ShrinkRun *run) {
    sq_index_t *index = run->index;
    const uint32_t last = run->first + run->length - 1 - run->merged;
    sq_cycle_t *image = sq_cycle_buffer_get(run->run, last - run->first);
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, run->log);
    if (errstack_t *error = check_cycle(index, image, last, true))
        return error;
    const uint32_t s = sq_index_tree_get_merge_partner(index->tree, last);
    TL_ASSERT(s < last, "Invalid sibling cycle number.");
    sq_cycle_t *sibling = nullptr;
    if (errstack_t *error = sibling_image(run, s, &sibling))
        return error;
    if (errstack_t *error = check_cycle(index, sibling, s, false))
        return error;
    const uint64_t threshold = sq_index_tree_get_split_threshold(index->tree, s);
    TL_ASSERT(threshold <= 0xFFFFFFFFull, "Split threshold is too large.");
    if (run->old_headers.count(s) == 0)
        run->old_headers.emplace(s, std::vector<uint8_t>(sibling->header, sibling->header + SQ_CYCLE_BUCKET_SIZE));
    bool lossy = false;
    sq_cycle_merge(sibling, image, run->log, index->settings, &index->random, threshold, &lossy);
    run->lossy = run->lossy || lossy;
    TL_ASSERT(sq_index_tree_merge(index->tree, sibling, image) == s, "Cycle numbers do not match!");
    run->survivors[s] = sibling;
    ++run->merged;
    return nullptr;
}

// Writes the survivors (ascending) with the headers they had on disk, or with their
// new headers only (`headers_only`).
errstack_t *write_survivors(ShrinkRun *run, bool headers_only) {
    sq_index_t *index = run->index;
    std::vector<uint32_t> numbers;
    for (const auto &[number, image] : run->survivors)
        if (number < run->first + run->length - run->merged)
            numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t number : numbers) {
        sq_cycle_t *image = run->survivors[number];
        errstack_t *error = nullptr;
        if (headers_only) {
            error = sq_wrap_disk_array_write_partial(index->stats, run->log, index->array, number, 0, image->header,
                                                     SQ_CYCLE_BUCKET_SIZE);
        } else {
            std::vector<uint8_t> fresh(image->header, image->header + SQ_CYCLE_BUCKET_SIZE);
            std::memcpy(image->header, run->old_headers[number].data(), SQ_CYCLE_BUCKET_SIZE);
            error = sq_cycle_write(index->array, run->log, index->stats, image);
            std::memcpy(image->header, fresh.data(), SQ_CYCLE_BUCKET_SIZE);
        }
        if (error != nullptr)
            return error;
    }
    return sq_wrap_disk_array_flush(index->array);
}

// Makes the run's merges durable: siblings, truncation, headers, tree.
errstack_t *commit_run(ShrinkRun *run) {
    sq_index_t *index = run->index;
    const uint32_t end = run->first + run->length - run->merged;
    if (run->merged == 0)
        return nullptr;
    if (errstack_t *error = write_survivors(run, false))
        return error;
    uint64_t freed = 0;
    if (errstack_t *error = sq_wrap_disk_array_truncate(index->stats, run->log, index->array, end, &freed))
        return error;
    add_disk(index, run->log, -static_cast<int64_t>(freed * cycle_size(index)));
    if (errstack_t *error = sq_wrap_disk_array_flush(index->array))
        return error;
    if (errstack_t *error = write_survivors(run, true))
        return error;
    tl_mutex_hold hold(index->mutex);
    sq_index_record_deferred_counts(index, run->log);
    if (run->lossy && sq_states_get(index->states, SQ_STATES_HAS_SIFTED_INDEX) == 0)
        sq_states_set(index->states, SQ_STATES_HAS_SIFTED_INDEX, 1);
    return sq_index_tree_save(index->tree, run->log, true);
}

// Removes the last `j` cycles (fewer when one is out of merge order: code 7 after the
// merged ones are committed).
errstack_t *remove_run(sq_index_t *index, log_t *log, tl_buffered_disk_array_t *view, sq_cycle_buffer_t *buffer_a,
                       sq_cycle_buffer_t *buffer_b, uint32_t j) {
    const uint32_t count = cycle_count(index);
    TL_ASSERT(j < count, "Invalid run size.");
    ShrinkRun run{};
    run.index = index;
    run.log = log;
    run.view = view;
    run.run = buffer_a;
    run.outside = buffer_b;
    run.first = count - j;
    run.length = j;
    errstack_t *error = sq_cycle_read_run(view, log, index->stats, index->settings, buffer_a, run.first, j);
    while (error == nullptr && run.merged < j)
        error = merge_last(&run);
    TL_ASSERT(run.slots.size() <= buffer_b->capacity, "Write count not matched!");
    if (error == nullptr || es_get_code(error) == kOutOfOrder)
        error = es_keep_first(error, commit_run(&run));
    for (uint32_t i = 0; i < run.merged; ++i)
        sq_index_cache_remove_last_cycle(index->cache);
    return error;
}

// Removes `k` cycles in runs; returns the number removed.
errstack_t *shrink_by(sq_index_t *index, log_t *log, uint64_t k, Progress *progress, uint64_t *done) {
    const uint32_t files = std::max<uint32_t>(sq_index_file_count(index), 1);
    const uint32_t r = std::max<uint32_t>(kRunCycles - kRunCycles % files, 1);
    const uint64_t m = std::min<uint64_t>(r, k);
    sq_cycle_buffer_t *a = nullptr;
    sq_cycle_buffer_t *b = nullptr;
    errstack_t *error = sq_cycle_buffer_create(log, "C2BEFDED", index->settings, m, &a);
    if (error == nullptr)
        error = sq_cycle_buffer_create(log, "ECBE640C", index->settings, m, &b);
    tl_buffered_disk_array_t *view = error == nullptr ? sq_wrap_buffered_disk_array_create(index->array, 0, 0) : nullptr;
    *done = 0;
    while (error == nullptr && *done < k) {
        const auto j = static_cast<uint32_t>(std::min<uint64_t>(r, k - *done));
        const uint32_t before = cycle_count(index);
        error = remove_run(index, log, view, a, b, j);
        *done += before - cycle_count(index);
        if (error == nullptr)
            error = progress->update(*done);
    }
    if (view != nullptr)
        sq_wrap_buffered_disk_array_destroy(view);
    if (a != nullptr)
        sq_cycle_buffer_destroy(a);
    if (b != nullptr)
        sq_cycle_buffer_destroy(b);
    return error;
}

// ---- Reordering ------------------------------------------------------------------------------

bool by_current(const sq_index_tree_order_t &x, const sq_index_tree_order_t &y) { return x.current < y.current; }

// Writes the cycles renumbered canonically into the open temporary array.
errstack_t *write_ordered(sq_index_t *index, log_t *log, tl_disk_array_t *copy,
                          const std::vector<sq_index_tree_order_t> &order) {
    const auto count = static_cast<uint32_t>(order.size());
    sq_cycle_buffer_t *buffer = nullptr;
    if (errstack_t *error =
            sq_cycle_buffer_create(log, "36FA44DA", index->settings, std::min(count, kBatchCycles), &buffer))
        return error;
    tl_buffered_disk_array_t *view = sq_wrap_buffered_disk_array_create(index->array, 0, 0);
    Progress progress(log, "Writing ordered index", count);
    errstack_t *error = nullptr;
    for (uint32_t first = 0; first < count && error == nullptr;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(buffer->capacity, count - first));
        error = sq_cycle_read_run(view, log, index->stats, index->settings, buffer, first, n);
        for (uint32_t i = 0; error == nullptr && i < n; ++i) {
            TL_ASSERT(order[first + i].current == first + i, "Don't have correct cycle map record.");
            sq_cycle_set_number(sq_cycle_buffer_get(buffer, i), order[first + i].canonical);
        }
        if (error == nullptr)
            error = sq_cycle_write_sorted(copy, log, index->stats, buffer, n);
        first += n;
        if (error == nullptr)
            error = progress.update(first);
    }
    progress.finish(error);
    sq_wrap_buffered_disk_array_destroy(view);
    sq_cycle_buffer_destroy(buffer);
    return error;
}

// Creates the temporary array, fills it in canonical order and syncs it.
errstack_t *make_ordered_copy(sq_index_t *index, log_t *log, const std::vector<sq_index_tree_order_t> &order) {
    const std::string prefix = sq_index_reorder_prefix(index);
    const auto count = static_cast<uint32_t>(order.size());
    bool directory_created = false;
    if (errstack_t *error = sq_wrap_disk_array_create(
            index->stats, log, sq_index_affinity(index), prefix.c_str(), SQ_INDEX_DATA_SUFFIX,
            sq_index_file_count(index), sq_index_cycles_per_run(index), static_cast<uint32_t>(cycle_size(index)), count,
            &directory_created))
        return error;
    tl_disk_array_t *copy = nullptr;
    bool repaired = false;
    if (errstack_t *error = sq_wrap_disk_array_open(index->stats, log, &copy, sq_index_affinity(index), prefix.c_str(),
                                                    SQ_INDEX_DATA_SUFFIX, sq_index_file_count(index),
                                                    sq_index_cycles_per_run(index),
                                                    static_cast<uint32_t>(cycle_size(index)), 0, false, &repaired))
        return error;
    add_disk(index, log, static_cast<int64_t>(sq_wrap_disk_array_get_size(copy)));
    errstack_t *error = write_ordered(index, log, copy, order);
    if (error == nullptr)
        error = sq_wrap_disk_array_flush(copy);
    add_disk(index, log, -static_cast<int64_t>(sq_wrap_disk_array_get_size(copy)));
    return es_keep_first(error, sq_wrap_disk_array_close(index->stats, log, copy));
}

// Replaces the data array by the ordered copy and renumbers the tree to match.
errstack_t *move_copy_into_place(sq_index_t *index, log_t *log, const array_t *order) {
    const std::string prefix = sq_index_data_prefix(index);
    const std::string reorder = sq_index_reorder_prefix(index);
    const uint32_t files = sq_index_file_count(index);
    // Without a tree file an interrupted move ends in a rebuild from the cycle headers.
    const char *tree_path = sq_index_tree_get_path(index->tree);
    if (errstack_t *error = sq_wrap_path_delete(index->stats, log, true, tree_path, strlen(tree_path), FT_FILE))
        return error;
    if (errstack_t *error = sq_wrap_directory_sync(index->stats, log, true, index->directory.c_str()))
        return error;
    errstack_t *error = sq_wrap_disk_array_close(index->stats, log, index->array);
    index->array = nullptr;
    if (error == nullptr)
        error = sq_wrap_disk_array_delete(index->stats, log, prefix.c_str(), SQ_INDEX_DATA_SUFFIX, files);
    if (error == nullptr) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "Moving reordered index disk array into place.");
        error = sq_wrap_disk_array_rename(reorder.c_str(), prefix.c_str(), SQ_INDEX_DATA_SUFFIX, files);
    }
    if (error == nullptr)
        error = sq_wrap_directory_sync(index->stats, log, true, index->directory.c_str());
    bool repaired = false;
    if (error == nullptr)
        error = sq_index_open_array(index, log, &repaired);
    if (error != nullptr)
        return error;
    sq_index_reset_cache(index, log);
    tl_mutex_hold hold(index->mutex);
    sq_index_tree_renumber(index->tree, order);
    return sq_index_tree_save(index->tree, log, true);
}

// Logs "<what> index from <from> to <to>." and runs `steps` over the cycles between the
// sizes under the progress "<what> index".
errstack_t *run_steps(sq_index_t *index, log_t *log, uint64_t from, uint64_t to, const char *what,
                      errstack_t *(*steps)(sq_index_t *, log_t *, uint64_t, Progress *, uint64_t *), uint64_t *done) {
    const uint64_t difference = from < to ? to - from : from - to;
    const uint64_t k = (difference + cycle_size(index) - 1) / cycle_size(index);
    char from_text[64];
    char to_text[64];
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "%s index from %s to %s.", what,
                        misc_format_size(from, from_text), misc_format_size(to, to_text));
    Progress progress(log, (std::string(what) + " index").c_str(), k);
    errstack_t *error = steps(index, log, k, &progress, done);
    progress.finish(error);
    return error;
}

}  // namespace

// ---- Operations -------------------------------------------------------------------------------

errstack_t *sq_index_grow(sq_index_t *index, log_t *log, uint64_t from, uint64_t to) {
    sq_index_check(index);
    TL_ASSERT(to > from, "Can't grow to a smaller size.");
    uint64_t done = 0;
    errstack_t *error = run_steps(index, log, from, to, "Growing", grow_by, &done);
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Grew %llu cycles.", static_cast<unsigned long long>(done));
    return error;
}

errstack_t *sq_index_shrink(sq_index_t *index, log_t *log, uint64_t from, uint64_t to) {
    sq_index_check(index);
    TL_ASSERT(to < from, "Can't shrink to a bigger size.");
    uint64_t done = 0;
    errstack_t *error = run_steps(index, log, from, to, "Shrinking", shrink_by, &done);
    sq_index_reset_cache(index, log);
    if (error != nullptr && es_get_code(error) == kOutOfOrder) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index is not yet ordered properly. Shrinking aborted.");
        es_destroy(error);
        error = nullptr;
    }
    if (error == nullptr)
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Shrunk %llu cycles.",
                            static_cast<unsigned long long>(done));
    return error;
}

errstack_t *sq_index_reorder(sq_index_t *index, log_t *log) {
    sq_index_check(index);
    TL_ASSERT(index->disk_cache == nullptr || sq_index_disk_cache_is_empty(index->disk_cache),
              "Merge the disk cache before reordering.");
    bool ordered = false;
    array_t *order = nullptr;
    {
        tl_mutex_hold hold(index->mutex);
        order = sq_index_tree_get_order(index->tree, &ordered);
    }
    if (ordered) {
        log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "The index is already ordered.");
        array_destroy(order);
        return nullptr;
    }
    const auto *records = static_cast<const sq_index_tree_order_t *>(array_get(order, 0));
    std::vector<sq_index_tree_order_t> sorted(records, records + array_get_length(order));
    std::sort(sorted.begin(), sorted.end(), by_current);
    const uint64_t size = sq_wrap_disk_array_get_size(index->array);
    uint64_t available = 0;
    errstack_t *error = fs_get_free_space(index->directory.c_str(), &available);
    if (error == nullptr && available < size)
        error = es_create(10007,
                          "Only %llu bytes are available at %s, but reordering the index requires at least %llu bytes.",
                          static_cast<unsigned long long>(available), index->directory.c_str(),
                          static_cast<unsigned long long>(size));
    if (error == nullptr)
        error = make_ordered_copy(index, log, sorted);
    if (error == nullptr)
        error = move_copy_into_place(index, log, order);
    array_destroy(order);
    if (error != nullptr)
        es_push(error, "Error reordering index cycles.");
    return error;
}

errstack_t *sq_index_merge_disk_cache(sq_index_t *index, log_t *log) {
    sq_index_check(index);
    if (index->disk_cache == nullptr || sq_index_disk_cache_is_empty(index->disk_cache))
        return nullptr;
    const uint32_t count = cycle_count(index);
    const uint32_t batch = std::min(count, kBatchCycles);
    sq_cycle_buffer_t *cycles = nullptr;
    if (errstack_t *error = sq_cycle_buffer_create(log, "796C27C6", index->settings, batch, &cycles))
        return error;
    sq_index_disk_cache_buffer_t *slots = sq_index_disk_cache_buffer_create(index->settings, batch);
    tl_buffered_disk_array_t *view = sq_wrap_buffered_disk_array_create(index->array, 0, 0);
    Progress progress(log, "Merging disk cache into index", count);
    errstack_t *error = nullptr;
    for (uint32_t first = 0; first < count && error == nullptr;) {
        const uint32_t n = std::min(batch, count - first);
        error = sq_cycle_read_run(view, log, index->stats, index->settings, cycles, first, n);
        // The slots stay pending until every cycle they went into is durable.
        if (error == nullptr)
            error = sq_index_disk_cache_read_batch(index->disk_cache, log, first, n, true, slots);
        bool changed = false;
        for (uint32_t k = 0; error == nullptr && k < n; ++k) {
            sq_disk_cache_cycle_t record{};
            sq_index_disk_cache_buffer_get_cycle(slots, log, k, &record);
            if (sq_disk_cache_cycle_get_count(&record) > 0) {
                sq_cycle_t *cycle = sq_cycle_buffer_get(cycles, k);
                sq_disk_cache_cycle_apply_to_cycle(&record, log, cycle);
                tl_mutex_hold hold(index->mutex);
                sq_index_tree_set_entry_count(index->tree, log, first + k, sq_cycle_get_entry_count(cycle));
                changed = true;
            }
            sq_disk_cache_cycle_release(&record);
        }
        if (error == nullptr && changed)
            error = sq_cycle_write_run(view, log, index->stats, cycles, first, n);
        first += n;
        if (error == nullptr)
            error = progress.update(first);
    }
    progress.finish(error);
    if (error == nullptr)
        error = sq_wrap_buffered_disk_array_flush(view);
    if (error == nullptr)
        error = sq_wrap_disk_array_flush(index->array);
    if (error == nullptr)
        error = sq_index_disk_cache_clear(index->disk_cache, log);
    sq_wrap_buffered_disk_array_destroy(view);
    sq_index_disk_cache_buffer_destroy(slots);
    sq_cycle_buffer_destroy(cycles);
    return error;
}

errstack_t *sq_index_resize(sq_index_t *index, log_t *log, uint64_t target) {
    sq_index_check(index);
    TL_ASSERT(target != 0, "Can't resize the index to an unlimited size.");
    const uint64_t current = uint64_t{cycle_count(index)} * cycle_size(index);
    const bool was_loaded = sq_index_is_loaded(index);
    errstack_t *error = unload_all(index, log);
    if (error == nullptr)
        error = sq_index_merge_disk_cache(index, log);
    if (error == nullptr && current < target) {
        error = sq_index_grow(index, log, current, target);
    } else if (error == nullptr && current > target) {
        error = sq_index_reorder(index, log);
        if (error == nullptr)
            error = sq_index_shrink(index, log, current, target);
    }
    if (error == nullptr || es_get_code(error) == kCancelled) {
        // A cancelled grow keeps the cycles it added: the tree must know them.
        tl_mutex_hold hold(index->mutex);
        sq_index_record_deferred_counts(index, log);
        error = es_keep_first(error, sq_index_tree_save(index->tree, log, true));
    }
    if (error != nullptr) {
        es_push(error, "Error resizing index.");
        return error;
    }
    sq_index_reset_cache(index, log);
    return was_loaded ? sq_index_load_cycles(index, log, nullptr, index->settings) : nullptr;
}

errstack_t *sq_index_apply_size_limits(sq_index_t *index, log_t *log) {
    sq_index_check(index);
    const int64_t minimum = sq_index_setting(index, SQ_SETTINGS_INDEX_MIN_SIZE);
    const int64_t maximum = sq_index_setting(index, SQ_SETTINGS_INDEX_MAX_SIZE);
    TL_ASSERT(minimum >= 0 && maximum >= 0, "Index setting sizes negative.");
    TL_ASSERT(maximum == 0 || maximum >= minimum, "Maximum index size is less than minimum size.");
    const uint64_t current = sq_index_get_size(index);
    if (current < static_cast<uint64_t>(minimum))
        return sq_index_resize(index, log, static_cast<uint64_t>(minimum));
    if (maximum != 0 && current > static_cast<uint64_t>(maximum))
        return sq_index_resize(index, log, static_cast<uint64_t>(maximum));
    return nullptr;
}
