/*
 * Gathers the figures of an open store into a report object of numbered fields, statistics and
 * states, and writes reports as text or XML. `sq_report_generate` chooses by report type which
 * field groups run; they fill the shared `fields` array by fixed number, and the getters and
 * `sq_report_write` later read only the object, not the store. The BLOBs listing takes another
 * path: `sq_report_blobs` reads one BLOB at a time into a reusable row and prints it at once
 * between a header and a footer. The connections report is a third, independent output, written by
 * calling begin, then entry per connection, then end.
 */
#include "maintenance/sq_report.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_misc.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_blob_tag.h"
#include "files/o_stream.h"
#include "index/sq_cycle.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "memory/mem_huge_page.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "text/tl_string_helpers.h"

static constexpr const char *AS_MODULE = "sq_report";

namespace {

using tl::string::format;

// NULL becomes an empty string. `sq_report_generate` relies on this, because `sq_report_type_name`
// returns NULL for an unknown type and the name is still used in log and error texts.
std::string lower(const char *text) {
    std::string out = text != nullptr ? text : "";
    // The cast to unsigned char is required: `std::tolower` is undefined for negative values,
    // which a plain char above 127 can have.
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string time_text(datetime_t value) {
    char buffer[DATETIME_TEXT_SIZE];
    datetime_format(value, buffer);
    return buffer;
}

// Two upper-case digits per byte, high half first, so the bytes 0x0A 0xF3 become "0AF3".
std::string hex(const uint8_t *bytes, uint64_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (uint64_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The line grows with the tag column, which takes two hex digits per byte: a tag width of 16 gives
// 2 * 16 + 95 = 127 signs.
void separator(o_stream_t *stream, uint64_t tag_width) {
    o_stream_write_string(stream, (std::string(2 * tag_width + 95, '=') + "\n").c_str());
}

// ---- Field groups ------------------------------------------------------------------------------

void settings_fields(sq_report_t *r, sq_strathom *strathom) {
    const sq_settings *settings = sq_strathom_get_settings(strathom);
    rope_set_string(r->store, sq_strathom_get_root(strathom));
    // The report keeps its own copy, from which `sq_report_get_setting` and
    // `sq_report_get_setting_string` answer later without touching the store.
    sq_settings_copy(settings, r->settings);
    r->fields[0] = static_cast<int64_t>(sq_settings_get_format_version(settings));
    r->fields[1] = static_cast<int64_t>(sq_settings_get_minor_version(settings));
    r->fields[2] = sq_settings_get_creator_version(settings);
    r->fields[3] = sq_settings_get_creator_release_date(settings);
    r->fields[4] = sq_settings_get_creator_revision(settings);
    // A fresh settings object carries this program's identity as its creator.
    sq_settings *self = sq_settings_create();
    r->fields[5] = sq_settings_get_creator_version(self);
    r->fields[6] = sq_settings_get_creator_release_date(self);
    r->fields[7] = sq_settings_get_creator_revision(self);
    sq_settings_destroy(self);
    // One unit of 512 is taken off before dividing: a cycle size of 4096 gives (4096 - 512) / 512
    // = 7.
    r->fields[8] = (sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_SIZE) - 512) / 512;
    r->fields[9] = 42;
    // The cast only satisfies the parameter type; `settings` is held as const here because the
    // rest of the function just reads it.
    r->fields[12] = sq_cluster_max_chunklets(const_cast<sq_settings *>(settings), sq_strathom_get_states(strathom));
    r->fields[16] = 512;
    r->fields[17] = static_cast<int64_t>(sq_strathom_get_tag_width(strathom));
    r->fields[82] = static_cast<int64_t>(sq_settings_get_id(settings));
    r->fields[88] = sq_settings_get_upgrader_version(settings);
    r->fields[89] = sq_settings_get_upgrader_release_date(settings);
    r->fields[90] = sq_settings_get_upgrader_revision(settings);
    r->fields[91] = sq_settings_get_upgrade_time(settings);
    const int64_t body = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE);  // field 87 with the clusters
    const int64_t cache = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE);
    // Number of whole bodies that fit in the body cache, but at least 1. The test of `body` comes
    // first so that a size of 0 is not divided by. With a body of 300, a cache of 1000 gives 3 and
    // a cache of 200 gives 1.
    r->fields[15] = body > 0 && cache / body > 1 ? cache / body : 1;
}

// Works without a view too, but then sets just the fields that follow from settings and states;
// the cluster and cache figures keep the values they had. `count_chunklet_references` calls it a
// second time to refresh them.
void cluster_fields(sq_report_t *r, sq_strathom *strathom, sq_cluster_view_t *view) {
    sq_settings *settings = sq_strathom_get_settings(strathom);
    sq_states *states = sq_strathom_get_states(strathom);
    r->fields[11] = r->fields[86] = sq_cluster_header_slot_size(settings, states);
    r->fields[85] = static_cast<int64_t>(sq_cluster_memory_estimate(settings, states)) + 128;
    r->fields[87] = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE);
    r->fields[100] = 64;
    if (view == nullptr)
        return;
    r->fields[21] = sq_cluster_view_get_cluster_count(view);
    r->fields[97] = sq_cluster_view_get_highest_cluster(view);
    sq_cluster_cache_t *cache = sq_cluster_view_get_cluster_cache(view);
    const uint32_t capacity = sq_cluster_cache_get_capacity(cache);
    // Raised to at least 1 because field 14 is the divisor for field 95 below.
    r->fields[14] = capacity < 1 ? 1 : capacity;
    uint64_t pool = 0;
    bool indexed = false;
    r->fields[92] = sq_cluster_cache_get_counts(cache, &pool, &indexed);
    r->fields[93] = static_cast<int64_t>(pool);
    sq_cluster_cache_memory_t usage{};
    sq_cluster_cache_get_memory_usage(cache, &usage);
    r->fields[96] = static_cast<int64_t>(usage.body_cache);
    r->fields[101] = usage.body_cache != 0 ? 1 : 0;
    // Average cache memory per slot of capacity: a total of 1000 with a capacity of 4 gives 250.
    // The integer division drops the remainder.
    r->fields[95] = static_cast<int64_t>(usage.total) / r->fields[14];
}

// Mixes two scopes. The estimate, the index cache mode and the cycle counts are asked of this
// store, while the default memory bank, the huge pages and the error stacks are asked without
// naming a store, so those figures are not limited to it.
void memory_fields(sq_report_t *r, sq_strathom *strathom) {
    sq_strathom_memory_t memory{};
    sq_strathom_memory_estimate(strathom, &memory);
    r->fields[53] = static_cast<int64_t>(memory.index_cache);
    r->fields[81] = static_cast<int64_t>(memory.total);
    r->fields[56] = r->fields[67] = r->fields[68] = 0;
    mem_bank_statistics_t bank{};
    mem_bank_get_statistics(mem_get_default_bank(), &bank);
    r->fields[49] = static_cast<int64_t>(bank.bytes_allocated);
    r->fields[50] = static_cast<int64_t>(bank.peak_bytes);
    r->fields[51] = static_cast<int64_t>(bank.working_set);
    r->fields[59] = sq_strathom_get_index_cache_mode(strathom);
    // A store may have no index; the five cycle counts then stay as they are, which is 0 in a new
    // report.
    if (sq_index_t *index = sq_strathom_get_index(strathom)) {
        // Fields 60, 61, 62, 71 and 72 hold the cycles of cache modes 2, 1, 0, 3 and 4.
        const std::pair<uint32_t, uint32_t> modes[] = {{60, 2}, {61, 1}, {62, 0}, {71, 3}, {72, 4}};
        for (const auto &[field, mode] : modes)
            r->fields[field] = sq_index_get_mode_cycle_count(index, mode);
    }
    r->fields[69] = static_cast<int64_t>(mem_huge_page_bytes_reserved());
    r->fields[70] = static_cast<int64_t>(mem_huge_page_bytes_allocated());
    r->fields[73] = static_cast<int64_t>(es_bytes_in_use());
}

// The Stats report passes false and takes the table's values as they stand; the other report types
// that read statistics ask for them with a lower limit of 0.
void statistics_fields(sq_report_t *r, sq_strathom *strathom, bool at_least_zero) {
    const sq_statistics_t *table = sq_strathom_get_statistics(strathom);
    for (uint32_t id = 0; id < SQ_REPORT_STATISTIC_COUNT; ++id)
        r->statistics[id] = at_least_zero ? sq_statistics_get_at_least(table, static_cast<int32_t>(id), 0)
                                          : sq_statistics_get(table, static_cast<int32_t>(id));
}

void state_fields(sq_report_t *r, sq_strathom *strathom) {
    sq_states *states = sq_strathom_get_states(strathom);
    for (uint32_t i = 0; i < SQ_REPORT_STATE_COUNT; ++i)
        r->states[i] = sq_states_get(states, i);
}

// Also called after the BLOB walk of a Full report, where it overwrites the values taken before
// the walk. Without a tree the fields are left untouched.
void blob_tree_fields(sq_report_t *r, sq_strathom *strathom) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(strathom);
    if (tree == nullptr)
        return;
    sq_blob_tree_info_t info{};
    sq_blob_tree_get_info(tree, &info);
    // The position in this list decides the field number. The open flag is item 11 and lands in
    // field 107 + 5 = 112; the BLOB count is item 18 and lands in field 119. An item inserted in
    // the middle would renumber those behind it for every reader of the report, so new ones belong
    // at the end.
    const int64_t items[] = {
        info.largest_levels, int64_t(info.sums[0]), int64_t(info.sums[1]), int64_t(info.sums[2]),
        int64_t(info.sums[3]), int64_t(info.sums[4]), int64_t(info.sums[5]), int64_t(info.sums[6]),
        int64_t(info.sums[7]), int64_t(info.sums[8]), int64_t(info.sums[9]), info.open ? 1 : 0,
        int64_t(info.epoch), info.slots, info.reported, info.index_reported, info.healthy, info.all_healthy ? 1 : 0,
        int64_t(sq_blob_tree_get_blob_count(tree)),
    };
    // Items 0-5 go to fields 75-80, the rest to 107-119.
    for (size_t i = 0; i < sizeof(items) / sizeof(items[0]); ++i)
        r->fields[i < 6 ? 75 + i : 107 + (i - 6)] = items[i];
}

// The groups shared by the Full, Summary and Quick reports. No group writes a field of another or
// reads one, so their order here has no effect on which values end up where.
void common_fields(sq_report_t *r, sq_strathom *strathom, sq_cluster_view_t *view) {
    settings_fields(r, strathom);
    cluster_fields(r, strathom, view);
    statistics_fields(r, strathom, true);
    state_fields(r, strathom);
    memory_fields(r, strathom);
    blob_tree_fields(r, strathom);
}

// BLOB reference counts of every BLOB of the tree (base 38).
errstack_t *count_blob_references(sq_report_t *r, sq_strathom *strathom, log_t *log) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(strathom);
    // The NULL start position and the read lock mode make this a walk over the tree that changes
    // no BLOB.
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(tree, nullptr, SQ_BLOB_LOCK_READ);
    errstack_t *error = nullptr;
    for (;;) {
        sq_blob_t *blob = nullptr;
        error = sq_blob_iterator_next(it, log, &blob);
        // A NULL BLOB without an error marks the end of the tree. In both cases there is no BLOB
        // to destroy.
        if (error != nullptr || blob == nullptr)
            break;
        sq_report_add_to_distribution(r, SQ_REPORT_BLOB_DISTRIBUTION, sq_blob_get_reference_count(blob));
        // Destroyed before the termination check, so that leaving the loop there does not leak the
        // BLOB.
        sq_blob_destroy(blob);
        // Checked once per BLOB, since the walk can be long and must be able to stop when
        // termination is requested.
        error = sq_misc_termination_check();
        if (error != nullptr)
            break;
    }
    sq_blob_iterator_destroy(it);
    // Read again after the walk, on failure as well, so that the tree figures belong to the time
    // when the counting ended.
    blob_tree_fields(r, strathom);
    return error;
}

// Reference counts of every chunklet of every cluster (base 27), duplicates' own
// accounting rows (flag 0x10) left out.
errstack_t *count_chunklet_references(sq_report_t *r, sq_strathom *strathom, sq_cluster_view_t *view, log_t *log) {
    errstack_t *error = nullptr;
    // Without a view the highest number is 0 and the loop below, which starts at cluster 1, does
    // not run.
    const uint32_t highest = view != nullptr ? sq_cluster_view_get_highest_cluster(view) : 0;
    for (uint32_t number = 1; number <= highest && error == nullptr; ++number) {
        sq_cluster_t *cluster = nullptr;
        error = sq_cluster_view_check_out(view, log, number, 0, &cluster);
        if (error != nullptr || cluster == nullptr)
            break;
        const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
        for (uint32_t row = 0; row < rows; ++row) {
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(cluster, row, &entry);
            if ((entry.flags & SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED) == 0)
                sq_report_add_to_distribution(r, SQ_REPORT_CHUNKLET_DISTRIBUTION,
                                              sq_cluster_get_reference_count(cluster, row));
        }
        // Nothing in the row loop leaves early, so a cluster that was checked out reaches this
        // check-in. It comes before the termination check, which therefore runs with no cluster
        // held.
        error = sq_cluster_view_check_in(view, log, cluster, 0);
        if (error == nullptr)
            error = sq_misc_termination_check();
    }
    // Taken again because the walk has moved clusters through the cache since `common_fields` read
    // its figures.
    cluster_fields(r, strathom, view);
    return error;
}

// Used entries and full buckets of every index cycle (fields 23 to 26). The cycle
// count is read again after each cycle: the index may grow meanwhile.
errstack_t *index_fields(sq_report_t *r, sq_strathom *strathom, log_t *log) {
    sq_index_t *index = sq_strathom_get_index(strathom);
    errstack_t *error = nullptr;
    uint32_t cycles = 0;
    // The assignment inside the condition keeps the latest count in `cycles` for field 23 after
    // the loop. Without an index it stays 0.
    for (uint32_t n = 0; index != nullptr && n < (cycles = sq_index_get_cycle_count(index)); ++n) {
        sq_cycle_lock_t lock{};
        // The order is lock, check out, check in, unlock. Only one cycle is locked at a time, so
        // other users of the index are held up for one cycle and not for the whole walk.
        sq_index_lock_cycle_number(index, n, &lock);
        sq_cycle_t *cycle = nullptr;
        error = sq_index_check_out_cycle(index, log, &lock, &cycle);
        if (error == nullptr) {
            const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
            for (uint32_t k = 0; k < buckets; ++k) {
                const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
                // Added to what the report already holds. The sums start at 0 in a new report, so
                // generating twice into the same object would count the entries twice.
                r->fields[26] += sq_cycle_bucket_get_count(bucket);
                if (sq_cycle_bucket_is_full(bucket))
                    ++r->fields[25];
            }
            error = sq_index_check_in_cycle(index, log, &lock, cycle);
        }
        // Outside the block above because the lock was taken before the check-out and must be
        // released even if that failed.
        sq_index_unlock_cycle(index, log, &lock);
        if (error == nullptr)
            error = sq_misc_termination_check();
        if (error != nullptr)
            break;
    }
    r->fields[23] = cycles;
    r->fields[24] = r->fields[23] * r->fields[8];
    return error;
}

}  // namespace

// Returns NULL for an unknown type. `SQ_REPORT_BLOBS` has a name here although
// `sq_report_generate` does not accept it; that listing is produced by `sq_report_blobs`.
const char *sq_report_type_name(uint32_t type) {
    switch (type) {
    case SQ_REPORT_FULL:
        return "Full";
    case SQ_REPORT_SUMMARY:
        return "Summary";
    case SQ_REPORT_QUICK:
        return "Quick";
    case SQ_REPORT_BLOBS:
        return "BLOBs";
    case SQ_REPORT_INDEX:
        return "Index";
    case SQ_REPORT_SETTINGS:
        return "Settings";
    case SQ_REPORT_STATS:
        return "Stats";
    default:
        return nullptr;
    }
}

// Called first by the functions that take a finished report, so that a NULL, foreign or destroyed
// object is stopped before its members are used.
void sq_report_check(const sq_report_t *report) {
    TL_ASSERT(report != nullptr, "Report is NULL.");
    TL_ASSERT(report->magic1 == SQ_REPORT_MAGIC1, "Report Mag1.");
    TL_ASSERT(report->magic2 == SQ_REPORT_MAGIC2, "Report Mag2.");
}

// The empty braces zero the counters, which the distributions and index sums depend on. The report
// owns the settings object and both ropes; the caller releases everything with
// `sq_report_destroy`.
sq_report_t *sq_report_create() {
    auto *r = new sq_report_t{};
    r->magic1 = SQ_REPORT_MAGIC1;
    r->settings = sq_settings_create();
    r->store = rope_create("");
    r->text = rope_create("");
    r->magic2 = SQ_REPORT_MAGIC2;
    return r;
}

void sq_report_destroy(sq_report_t *report) {
    sq_report_check(report);
    rope_destroy(report->store);
    rope_destroy(report->text);
    sq_settings_destroy(report->settings);
    // The marks are replaced just before the memory is released, so the object no longer carries
    // the values that `sq_report_check` demands.
    report->magic1 = SQ_REPORT_DEAD1;
    report->magic2 = SQ_REPORT_DEAD2;
    delete report;
}

// On failure the caller owns the returned stack, and the report keeps whatever was gathered up to
// that point. `server_start_time` is not set here; while it is 0, the written header says "Not
// running."
errstack_t *sq_report_generate(sq_report_t *r, log_t *log, sq_strathom *strathom, sq_cluster_view_t *view,
                               uint32_t type) {
    sq_report_check(r);
    const char *name = sq_report_type_name(type);
    r->report_time = datetime_now();
    r->creation_time = sq_settings_get_created_time(sq_strathom_get_settings(strathom));
    r->upgrade_time = sq_settings_get_upgrade_time(sq_strathom_get_settings(strathom));
    r->opened_time = sq_strathom_get_opened_time(strathom);
    // Counted before the type is looked at, so failed and unsupported requests are included in the
    // number.
    sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_OP_REPORT_COUNT, 1);
    if (sq_strathom_is_verbose(strathom))
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Generating %s report.", lower(name).c_str());
    errstack_t *error = nullptr;
    switch (type) {
    case SQ_REPORT_FULL:
        // The quick groups come first and the three long walks follow, each only if the one before
        // succeeded. The statistics are read once, here, and so do not show the work of the walks.
        common_fields(r, strathom, view);
        error = count_blob_references(r, strathom, log);
        if (error == nullptr)
            error = index_fields(r, strathom, log);
        if (error == nullptr)
            error = count_chunklet_references(r, strathom, view, log);
        break;
    // Both types gather exactly the same data; they differ only in the name used in messages.
    case SQ_REPORT_SUMMARY:
    case SQ_REPORT_QUICK:
        common_fields(r, strathom, view);
        break;
    case SQ_REPORT_INDEX:
        statistics_fields(r, strathom, true);
        error = index_fields(r, strathom, log);
        if (error == nullptr) {
            settings_fields(r, strathom);
            memory_fields(r, strathom);
        }
        break;
    case SQ_REPORT_SETTINGS:
        settings_fields(r, strathom);
        break;
    case SQ_REPORT_STATS:
        statistics_fields(r, strathom, false);
        break;
    // Reached by unknown numbers and also by `SQ_REPORT_BLOBS`.
    default:
        error = es_create(SQ_ERROR_UNSUPPORTED, "Unknown report type.");
        break;
    }
    if (error != nullptr)
        es_push(error, "Error generating %s report.", lower(name).c_str());
    return error;
}

// Runs the report inside a shared read operation of the transaction, waiting for access if needed.
// If the operation cannot begin, the report is left untouched and there is nothing to end.
errstack_t *sq_report_generate_in_transaction(sq_report_t *report, log_t *log, sq_transaction *transaction,
                                              uint32_t type) {
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    error = sq_report_generate(report, log, sq_transaction_get_strathom(transaction),
                               sq_transaction_get_cluster_view(transaction), type);
    // Ended whether or not the generation succeeded; otherwise the transaction would be left with
    // an open operation.
    sq_transaction_end_operation(transaction);
    return error;
}

int64_t sq_report_get_field(const sq_report_t *report, uint32_t index) {
    sq_report_check(report);
    TL_ASSERT(index < SQ_REPORT_FIELD_COUNT, "Unknown report field.");
    return report->fields[index];
}

int64_t sq_report_get_statistic(const sq_report_t *report, uint32_t id) {
    sq_report_check(report);
    TL_ASSERT(id < SQ_REPORT_STATISTIC_COUNT, "Unknown statistic.");
    return report->statistics[id];
}

int64_t sq_report_get_state(const sq_report_t *report, uint32_t index) {
    sq_report_check(report);
    TL_ASSERT(index < SQ_REPORT_STATE_COUNT, "Unknown state.");
    return static_cast<int64_t>(report->states[index]);
}

// Answers from the copy inside the report. After a Stats report, which copies no settings, these
// are the values of a freshly created settings object.
int64_t sq_report_get_setting(const sq_report_t *report, uint32_t number) {
    sq_report_check(report);
    TL_ASSERT(number < SQ_SETTINGS_COUNT, "Unknown setting.");
    return sq_settings_get_integer(report->settings, number);
}

// No size is passed along, so `buffer` must be large enough for the text of the setting asked for.
void sq_report_get_setting_string(const sq_report_t *report, uint32_t number, char *buffer) {
    sq_report_check(report);
    TL_ASSERT(number < SQ_SETTINGS_COUNT, "Unknown setting.");
    sq_settings_get_string(report->settings, number, buffer);
}

// Counts `value` in one of ten classes, stored in the fields `base + 1` to `base + 10`. The field
// at `base` itself is used only for chunklets without references; for BLOBs a count of 0 is
// ignored.
void sq_report_add_to_distribution(sq_report_t *report, uint32_t base, uint64_t value) {
    TL_ASSERT(base == SQ_REPORT_CHUNKLET_DISTRIBUTION || base == SQ_REPORT_BLOB_DISTRIBUTION,
              "Unknown distribution.");
    if (value == 0) {
        if (base == SQ_REPORT_CHUNKLET_DISTRIBUTION)
            ++report->fields[27];
        return;
    }
    // Values from the largest 32-bit number upwards are left out of the distribution, so the ten
    // classes need not add up to the number of items visited.
    if (value >= 4294967295ull)
        return;
    // Class n ends at 10 to the power n, inclusive, and class 10 takes everything above
    // 1000000000. For 250 the limit moves from 10 to 100 to 1000 and the class from 1 to 3, which
    // is field 41 for BLOBs and field 30 for chunklets. A value of 10 stays in class 1.
    uint32_t bucket = 1;
    for (uint64_t top = 10; value > top && bucket < 10; top *= 10)
        ++bucket;
    ++report->fields[base + bucket];
}

// ---- Text ------------------------------------------------------------------------------------

void sq_report_write_header(o_stream_t *stream, datetime_t creation, datetime_t upgrade, datetime_t opened,
                            datetime_t server_start, int label_width) {
    // A time of 0 stands for "not set" and prints the given replacement text. The label is padded
    // to `label_width`, so the equals signs line up.
    auto line = [&](const char *label, datetime_t value, const char *absent) {
        const std::string text = value != 0 ? time_text(value) : absent;
        o_stream_printf(stream, "%-*s= %s\n", label_width, label, text.c_str());
    };
    // Shows the moment of writing, which for a stored report is later than the time it was
    // generated.
    line("Report", datetime_now(), "Unknown.");
    line("Strathom creation", creation, "Unknown.");
    line("Strathom last structure upgrade", upgrade, "None.");
    line("Strathom opened", opened, "Unknown.");
    line("Strathom server start", server_start, "Not running.");
    o_stream_write_string(stream, "\n");
}

// Prints the whole report whatever its type, so groups that the type did not gather appear with
// their initial values. The result is NULL in every case; it does not tell whether the stream
// accepted the text.
errstack_t *sq_report_write(const sq_report_t *report, o_stream_t *stream) {
    sq_report_check(report);
    sq_report_write_header(stream, report->creation_time, report->upgrade_time, report->opened_time,
                           report->server_start_time, SQ_REPORT_LABEL_WIDTH);
    // The root is filled in together with the settings, so a Stats report has none and the line is
    // dropped.
    if (rope_get_length(report->store) != 0)
        o_stream_printf(stream, "%-*s= %s\n", SQ_REPORT_LABEL_WIDTH, "Strathom", rope_get_string(report->store));
    for (uint32_t i = 0; i < SQ_REPORT_FIELD_COUNT; ++i)
        o_stream_printf(stream, "%-*s= %lld\n", SQ_REPORT_LABEL_WIDTH, format("Report field %u", i).c_str(),
                        static_cast<long long>(report->fields[i]));
    for (uint32_t id = 0; id < SQ_REPORT_STATISTIC_COUNT; ++id) {
        char name[SQ_STATISTICS_NAME_SIZE];
        // Ids without a name still get a line, for instance "Statistic 12", so the output has one
        // line per id.
        if (!sq_statistics_array_element_name(static_cast<int32_t>(id), name))
            std::snprintf(name, sizeof(name), "Statistic %u", id);
        o_stream_printf(stream, "%-*s= %lld\n", SQ_REPORT_LABEL_WIDTH, name,
                        static_cast<long long>(report->statistics[id]));
    }
    for (uint32_t i = 0; i < SQ_REPORT_STATE_COUNT; ++i)
        o_stream_printf(stream, "%-*s= %llu\n", SQ_REPORT_LABEL_WIDTH, format("State %u", i).c_str(),
                        static_cast<unsigned long long>(report->states[i]));
    return nullptr;
}

void sq_report_blobs_header(const char *store, uint64_t tag_width, datetime_t creation, datetime_t upgrade,
                            datetime_t opened, datetime_t server_start, o_stream_t *stream) {
    separator(stream, tag_width);
    o_stream_write_string(stream, "STRATHOM BLOBS REPORT\n");
    separator(stream, tag_width);
    sq_report_write_header(stream, creation, upgrade, opened, server_start, SQ_REPORT_LABEL_WIDTH);
    o_stream_printf(stream, "BLOB Statistics for %s\n", store);
    // Places the upper half of three two-line headings over the cluster columns, to be read as
    // "Unique Clusters", "Start Cluster" and "End Cluster". The width follows the tag column, so a
    // change to the column widths below must be made here as well.
    const int wide = static_cast<int>(2 * tag_width + 73);
    o_stream_printf(stream, "%*s %9s%8s\n", wide, "Unique", "Start", "End");
    const int tag = static_cast<int>(2 * tag_width);
    o_stream_printf(stream, "%*s %9s %9s %9s %16s %16s %9s %9s %9s %10s\n", tag, "BLOB Tag", "Position", "Sequence",
                    "BLOB Refs", "Length", "Chunklets", "Clusters", "Cluster", "Cluster", "Flags");
    separator(stream, tag_width);
}

// The position printed is `*counter`, which is then advanced by one; `row->position` is not used.
// The caller thus decides where the numbering starts and must pass the same counter for each row.
void sq_report_blob_row(const sq_report_blob_row_t *row, uint64_t *counter, o_stream_t *stream, uint64_t tag_width) {
    // The shorter of the two widths is used, so the row's buffer is not read past its end.
    const std::string tag = hex(row->tag, tag_width < row->tag_width ? tag_width : row->tag_width);
    o_stream_printf(stream, "%s %9llu %9llu %9u %16llu %16llu %9u %9u %9u ", tag.c_str(),
                    static_cast<unsigned long long>((*counter)++), static_cast<unsigned long long>(row->sequence),
                    row->blob_references, static_cast<unsigned long long>(row->length),
                    static_cast<unsigned long long>(row->chunklets), row->unique_clusters, row->lowest_cluster,
                    row->highest_cluster);
    rope_t *flags = rope_create("");
    sq_blob_flags_to_text(row->flags, flags);
    // Short flag texts are right-aligned in ten columns; a longer one is printed in full and makes
    // the line longer instead of being cut.
    o_stream_printf(stream, rope_get_length(flags) <= 9 ? "%10s\n" : "%s\n", rope_get_string(flags));
    rope_destroy(flags);
}

void sq_report_blobs_footer(uint64_t tag_width, o_stream_t *stream) { separator(stream, tag_width); }

sq_report_blob_row_t *sq_report_blob_row_create(uint64_t tag_width) {
    auto *row = new sq_report_blob_row_t{};
    row->tag_width = tag_width;
    // At least one byte is allocated, so a row has a valid tag pointer even with a tag width of 0.
    // The trailing parentheses zero the buffer.
    row->tag = new uint8_t[tag_width == 0 ? 1 : tag_width]();
    return row;
}

void sq_report_blob_row_destroy(sq_report_blob_row_t *row) {
    if (row == nullptr)
        return;
    delete[] row->tag;
    delete row;
}

// The pointer belongs to the row: it ends with the row, and the next fill overwrites what it
// points to.
const uint8_t *sq_report_blob_row_tag(const sq_report_blob_row_t *row) { return row->tag; }

// Copies everything out of the BLOB, so the BLOB can be destroyed right afterwards. The row must
// have been created with the same tag width, because its buffer has exactly that size.
errstack_t *sq_report_blob_row_fill(sq_blob_t *blob, uint64_t position, uint64_t tag_width, log_t *,
                                    sq_report_blob_row_t *row) {
    TL_ASSERT(row->tag_width == tag_width, "Tag width mismatch.");
    row->position = position;
    row->sequence = sq_blob_get_sequence_number(blob);
    row->blob_references = sq_blob_get_reference_count(blob);
    row->chunklet_references = sq_blob_get_chunklet_reference_count(blob);
    row->length = sq_blob_get_length(blob);
    row->chunklets = sq_blob_get_chunklet_count(blob);
    // From the header, as a server fills its rows.
    row->unique_clusters = sq_blob_get_unique_clusters(blob);
    row->lowest_cluster = sq_blob_get_lowest_cluster(blob);
    row->highest_cluster = sq_blob_get_highest_cluster(blob);
    row->flags = sq_blob_get_flags(blob);
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    sq_blob_get_tag(blob, &tag);
    const uint64_t have = sq_blob_tag_get_length(&tag);
    // Rows are reused, so the old tag is cleared first; otherwise the tail of a longer previous
    // tag would remain. With a width of 8, a tag of 5 bytes is followed by 3 zero bytes, and a tag
    // of 10 bytes is cut to its first 8.
    std::memset(row->tag, 0, tag_width);
    std::memcpy(row->tag, sq_blob_tag_get_data(&tag), have < tag_width ? have : tag_width);
    sq_blob_tag_finalise(&tag);
    return nullptr;
}

// Has three outcomes: an error, no error with `*found` false at the end of the iteration, or a
// filled row with `*found` true. Callers must test both results before using the row.
errstack_t *sq_report_blob_row_read(sq_report_blob_row_t *row, sq_transaction *, sq_blob_iterator_t *iterator,
                                    log_t *log, bool *found) {
    *found = false;
    sq_blob_t *blob = nullptr;
    errstack_t *error = sq_blob_iterator_next(iterator, log, &blob);
    if (error != nullptr || blob == nullptr)
        return error;
    error = sq_report_blob_row_fill(blob, sq_blob_iterator_get_count(iterator), row->tag_width, log, row);
    sq_blob_destroy(blob);
    *found = error == nullptr;
    return error;
}

// The iterator stays with the caller and is advanced to its end, or to the first failure.
errstack_t *sq_report_blobs(sq_transaction *transaction, sq_blob_iterator_t *iterator, o_stream_t *stream,
                            log_t *log) {
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    const uint64_t width = sq_strathom_get_tag_width(strathom);
    const sq_settings *settings = sq_strathom_get_settings(strathom);
    // The server start is passed as 0, so this listing says "Not running."
    sq_report_blobs_header(sq_strathom_get_root(strathom), width, sq_settings_get_created_time(settings),
                           sq_settings_get_upgrade_time(settings), sq_strathom_get_opened_time(strathom), 0, stream);
    sq_report_blob_row_t *row = sq_report_blob_row_create(width);
    uint64_t counter = 1;
    errstack_t *error = nullptr;
    for (;;) {
        bool found = false;
        error = sq_report_blob_row_read(row, transaction, iterator, log, &found);
        if (error != nullptr || !found)
            break;
        sq_report_blob_row(row, &counter, stream, width);
    }
    sq_report_blob_row_destroy(row);
    // Written after a failure too, so the table is closed in either case; the rows already printed
    // stay in the stream and the error is returned.
    sq_report_blobs_footer(width, stream);
    return error;
}

// Writes the XML declaration and opens the root element, which stays open until
// `sq_report_connections_end`. The entries must come between the two calls.
void sq_report_connections_begin(datetime_t time, o_stream_t *stream) {
    rope_t *text = rope_create(time_text(time).c_str());
    rope_escape_xml(text);
    o_stream_printf(stream, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DSTXConnectionsReport version=\"2\" time=\"%s\">\n",
                    rope_get_string(text));
    rope_destroy(text);
}

// A NULL id or name gives an empty element. Both are escaped in ropes of their own, leaving the
// entry unchanged, because a character such as & or < in a name would otherwise break the
// document.
void sq_report_connections_entry(const sq_report_connection_t *entry, o_stream_t *stream) {
    rope_t *id = rope_create(entry->id != nullptr ? entry->id : "");
    rope_t *name = rope_create(entry->name != nullptr ? entry->name : "");
    rope_escape_xml(id);
    rope_escape_xml(name);
    o_stream_printf(stream, "<Connection>\n\t<Id>%s</Id>\n\t<Name>%s</Name>\n\t<Count>%u</Count>\n</Connection>\n",
                    rope_get_string(id), rope_get_string(name), entry->count);
    rope_destroy(id);
    rope_destroy(name);
}

// Closes the element opened by `sq_report_connections_begin`; no line break follows it.
void sq_report_connections_end(o_stream_t *stream) { o_stream_write_string(stream, "</DSTXConnectionsReport>"); }
