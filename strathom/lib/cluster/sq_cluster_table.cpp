/*
 * Keeps a set of on/off flags for each cluster, with one disk bitmap per flag. A bitmap is split
 * into runs of equal length, and runs of all flags share one cache: a list in order of last use
 * plus an index from flag and first cluster to list position. Calls validate their arguments, take
 * the table mutex and hand over to helpers that expect it to be held. Changes are made in cached
 * runs and reach the bitmap when a run has gathered enough of them, is evicted or is flushed; a
 * new corrupt mark is flushed at once. Iterators keep only a position and search the table afresh
 * on each step, so the table has to outlive their use.
 */
#include "cluster/sq_cluster_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "containers/tl_range_list.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "storage/tl_disk_bitmap.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_table";

namespace {

// The first pair marks a live table and the second one is written just before the memory is
// released, so that check() can tell a live table from a closed one.
constexpr uint32_t MAGIC1 = 0xD22F4DB8, MAGIC2 = 0xED779BBA, DEAD1 = 0x2DD0B247, DEAD2 = 0x12886445;
// Values of the verify state read at open. Anything but VERIFY_DONE makes the table ask for a
// verify; VERIFY_QUIET also mutes the messages about stale flags until the verify is cleared.
constexpr uint32_t VERIFY_DONE = 0x0D80313E, VERIFY_QUIET = 0x287456AA;

// The default bit is the value given to clusters whose run is damaged or not yet in the file. The
// file name is relative to the table directory, and the display text appears in messages.
struct FlagInfo {
    const char *file;
    bool default_bit;
    const char *display;
};
// The position in this array is the bit number of the flag and the index of its bitmap. Reordering
// would break set_locked, which knows the corrupt flag as 4, and size_check, which treats entry 0
// specially. Only corrupt defaults to set, so a lost run reports its clusters as corrupt instead
// of hiding the mark.
constexpr FlagInfo FLAGS[SQ_CLUSTER_TABLE_FLAGS] = {
    {"reuse", false, "Skip Reuse"},     {"compact", false, "Skipped compaction"},
    {"compress", false, "Skipped compression"}, {"dedupe", false, "Skipped dedupe"},
    {"corrupt", true, "Corrupt"},       {"verified", false, "Verified"},
};

using Run = sq_cluster_table_run_t;

// The result ends in a slash so that file names can be appended directly: "data" and "data/" both
// give "data/cluster_table/". The emptiness test comes first because back() must not be called on
// an empty string.
std::string table_directory(const char *directory) {
    std::string text = directory;
    if (!text.empty() && text.back() != '/')
        text += '/';
    return text + "cluster_table/";
}

void check(const sq_cluster_table_t *t) {
    if (t == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    TL_ASSERT(t->magic1 == MAGIC1, "Mag1.");
    TL_ASSERT(t->magic2 == MAGIC2, "Mag2.");
}

// An empty set is refused because the flag loops would then do nothing and still report success.
void check_flags(uint8_t flags) {
    TL_ASSERT((flags & ~SQ_CLUSTER_TABLE_ALL_FLAGS) == 0, "Invalid flags.");
    TL_ASSERT(flags != 0, "Flags should not be empty.");
}

// Preconditions of an operation on the flags of one cluster.
void check_cluster_call(const sq_cluster_table_t *t, uint32_t cluster, uint8_t flags) {
    check(t);
    check_flags(flags);
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
}

// Turns a one-bit mask into its index, for example 16 into 4, since 16 >> 4 is 1. Clearing the
// lowest set bit with flag & (flag - 1) leaves zero only when a single bit was set.
uint8_t single(uint8_t flag) {
    TL_ASSERT(flag != 0 && (flag & (flag - 1)) == 0, "Single flag expected.");
    TL_ASSERT((flag & ~SQ_CLUSTER_TABLE_ALL_FLAGS) == 0, "Invalid flag.");
    uint8_t index = 0;
    while (index < SQ_CLUSTER_TABLE_FLAGS - 1 && (flag >> index) != 1)
        ++index;
    return index;
}

// A table may be opened without statistics, so counting goes through here instead of calling
// sq_statistics_add directly.
void stat(sq_cluster_table_t *t, int32_t id, int64_t delta) {
    if (t->statistics != nullptr && delta != 0)
        sq_statistics_add(t->statistics, t->log, id, delta);
}

// The flag goes into the upper 32 bits and the first cluster into the lower, so equal cluster
// numbers of different flags never share a key. Flag 4 with first cluster 1001 gives 0x4000003E9.
uint64_t key_of(uint8_t flag, uint32_t first) { return (static_cast<uint64_t>(flag) << 32) | first; }
// Clusters are numbered from 1 and runs from 0. With 1000 bits per run, clusters 1 to 1000 lie in
// run 0 and cluster 1001 opens run 1; first_of turns run 1 back into 1001.
uint64_t run_of(const sq_cluster_table_t *t, uint32_t cluster) { return (cluster - 1) / t->bits; }
uint32_t first_of(const sq_cluster_table_t *t, uint64_t run) { return static_cast<uint32_t>(run * t->bits + 1); }

// Stored count of run r of a flag (0 beyond the file: the default).
uint64_t stored_count(const sq_cluster_table_t *t, uint8_t flag, uint64_t run) {
    // A run beyond the end of the file counts as full for a flag that defaults to set and as empty
    // for the others, so callers need no special case for it.
    if (run >= tl_disk_bitmap_get_run_count(t->bitmaps[flag]))
        return FLAGS[flag].default_bit ? t->bits : 0;
    return tl_disk_bitmap_get_count(t->bitmaps[flag], run);
}

// Writes a run only if it has changes. The dirty count is reset after the write has succeeded, so
// a failed run stays dirty and is tried again by a later flush or eviction.
errstack_t *write_run(sq_cluster_table_t *t, Run *run) {
    if (run->dirty == 0)
        return nullptr;
    uint64_t grown = 0;
    errstack_t *error = sq_wrap_disk_bitmap_write_run(t->statistics, t->log, "C7A5C0A1", t->bitmaps[run->flag],
                                                      run->bits, run_of(t, run->first), &grown);
    if (error != nullptr) {
        es_push(error, "Cluster table run write failed for \"%s\".", FLAGS[run->flag].display);
        return error;
    }
    run->dirty = 0;
    // The write can lengthen the file; the growth it reports is booked as disk use.
    stat(t, SQ_STAT_DISK, static_cast<int64_t>(grown));
    stat(t, SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
    return nullptr;
}

void free_run(Run *run) {
    tl_bitmap_destroy(run->bits);
    delete run;
}

// Reads run `r` of a flag into `bits`; a damaged run becomes the flag's default.
errstack_t *read_run(sq_cluster_table_t *t, uint8_t flag, uint64_t r, tl_bitmap_t *bits) {
    uint64_t grown = 0;
    errstack_t *error = sq_wrap_disk_bitmap_read_run(t->statistics, t->log, "5F1B2D44", t->bitmaps[flag], bits, r,
                                                     &grown);
    stat(t, SQ_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
    stat(t, SQ_STAT_DISK, static_cast<int64_t>(grown));
    // Only corruption is absorbed. Other errors go back to the caller, since they say nothing
    // about the contents of the run. The default is put into memory alone and the run is not
    // marked dirty, so it is written back only once a flag in it changes.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        log_printf_optional(t->log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster table run %llu read for %s encountered corruption. Ignored. Cached bitmap are all "
                            "default to %s.",
                            static_cast<unsigned long long>(r), FLAGS[flag].display,
                            FLAGS[flag].default_bit ? "set" : "cleared");
        if (FLAGS[flag].default_bit)
            tl_bitmap_set_all(bits);
        else
            tl_bitmap_clear_all(bits);
        return nullptr;
    }
    return error;
}

// Evicts the least recently used unpinned run, writing it first when dirty.
errstack_t *evict(sq_cluster_table_t *t) {
    errstack_t *error = nullptr;
    // Walks from the least recently used end. A run that cannot be written stays cached and the
    // next candidate is tried, so one bad spot on the disk does not block the cache. Its error is
    // reported only if no other run can be evicted.
    for (auto it = t->lru.rbegin(); it != t->lru.rend(); ++it) {
        Run *run = *it;
        if (run->pin != 0)
            continue;
        errstack_t *written = write_run(t, run);
        if (written != nullptr) {
            if (error != nullptr)
                es_destroy(error);
            error = written;
            continue;
        }
        if (error != nullptr)
            es_destroy(error);
        // The key is built from the run, so the index entry has to go before the run is freed.
        t->runs.erase(key_of(run->flag, run->first));
        // The base of a reverse iterator points one element past the one it denotes, so it is
        // advanced once to get a forward iterator to this very run.
        t->lru.erase(std::next(it).base());
        free_run(run);
        return nullptr;
    }
    if (error == nullptr)
        TL_FAIL("Cache full of pinned entries.");
    return error;
}

// Returns a run only if it is already in memory, and a hit makes it the most recently used one.
// Even a plain test therefore changes the list and needs the mutex.
Run *cached(sq_cluster_table_t *t, uint8_t flag, uint32_t cluster) {
    auto found = t->runs.find(key_of(flag, first_of(t, run_of(t, cluster))));
    if (found == t->runs.end())
        return nullptr;
    // Splicing moves the node without invalidating iterators, so the position stored in the index
    // stays correct.
    t->lru.splice(t->lru.begin(), t->lru, found->second);
    return *found->second;
}

// Gets a run from the cache or reads it from disk. The cache owns the result, and a later lookup
// may evict it unless it is pinned, so callers use the pointer before they look up another run.
errstack_t *lookup(sq_cluster_table_t *t, uint8_t flag, uint32_t cluster, Run **out) {
    *out = nullptr;
    stat(t, SQ_STAT_CLUSTER_TABLE_READ_COUNT, 1);
    if ((*out = cached(t, flag, cluster)) != nullptr) {
        stat(t, SQ_STAT_CLUSTER_TABLE_HIT_COUNT, 1);
        return nullptr;
    }
    const uint64_t r = run_of(t, cluster);
    auto *run = new Run{flag, first_of(t, r), tl_bitmap_create(t->bits), 0, 0, 0};
    // Reading comes before evicting, so a failed read costs no cached run. The new run is not in
    // the list yet and so cannot be chosen for eviction itself.
    errstack_t *error = read_run(t, flag, r, run->bits);
    if (error == nullptr && t->lru.size() >= t->cache_runs)
        error = evict(t);
    if (error != nullptr) {
        free_run(run);
        es_push(error, "Cluster table run read failed for \"%s\".", FLAGS[flag].display);
        return error;
    }
    // From here on the count is kept in step with each bit change, which lets searches judge a
    // cached run without scanning it.
    run->set = static_cast<uint32_t>(tl_bitmap_count_set(run->bits));
    t->lru.push_front(run);
    t->runs[key_of(flag, run->first)] = t->lru.begin();
    *out = run;
    return nullptr;
}

// Works in two stages: cached runs go into their bitmaps first, then the bitmaps are flushed. All
// selected runs are tried even after a failure, but no bitmap is flushed unless every one of them
// was written.
errstack_t *flush_locked(sq_cluster_table_t *t, uint8_t flags) {
    errstack_t *error = nullptr;
    for (Run *run : t->lru)
        if ((flags >> run->flag) & 1)
            error = es_keep_first(error, write_run(t, run));
    if (error != nullptr)
        return error;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f)
        if ((flags >> f) & 1) {
            error = sq_wrap_disk_bitmap_flush(t->statistics, t->log, "A9D1F3E2", t->bitmaps[f]);
            if (error != nullptr)
                return error;
            stat(t, SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
        }
    return nullptr;
}

errstack_t *size_check(sq_cluster_table_t *t, bool reuse) {
    // Number of runs needed to reach the highest cluster. With 1000 bits per run and highest 2500
    // this is 2499 / 1000 + 1 = 3, and with highest 1000 it is 1. Zero is handled apart because
    // the subtraction would wrap.
    const uint64_t needed = t->highest == 0 ? 0 : (t->highest - 1ull) / t->bits + 1;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        const uint64_t have = tl_disk_bitmap_get_run_count(t->bitmaps[f]);
        if (have > needed) {
            log_printf_optional(t->log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster table data file too large for flag \"%s\", correcting...", FLAGS[f].display);
            int64_t bytes = 0;
            errstack_t *error = sq_wrap_disk_bitmap_truncate(t->statistics, t->log, "0B6E44D3", t->bitmaps[f], needed,
                                                             &bytes);
            if (error != nullptr)
                return error;
            stat(t, SQ_STAT_DISK, bytes);
        } else if (have < needed && (f != 0 || reuse)) {
            if (t->quiet == 0)
                log_printf_optional(t->log, LOG_LEVEL_WARNING, AS_MODULE,
                                    "Cluster table data file too small for flag \"%s\", correcting...",
                                    FLAGS[f].display);
            tl_bitmap_t *scratch = tl_bitmap_create(t->bits);
            // Reading the last needed run is the whole correction: the read extends the file and
            // read_run books the growth. The bits themselves are not wanted, hence the scratch
            // bitmap.
            errstack_t *error = read_run(t, f, needed - 1, scratch);
            tl_bitmap_destroy(scratch);
            if (error != nullptr)
                return error;
        }
    }
    return nullptr;
}

// Cached changes are dropped here without being written, and the bitmaps are not closed. Callers
// must have dealt with both and must have released the mutex, which is destroyed here.
void free_table(sq_cluster_table_t *t) {
    for (Run *run : t->lru)
        free_run(run);
    t->lru.clear();
    t->runs.clear();
    tl_mutex_destroy(t->mutex);
    t->magic1 = DEAD1;
    t->magic2 = DEAD2;
    delete t;
}

// Closes the remaining bitmaps even when one fails, and returns the first error. The loop variable
// is a reference so that the pointers in the table itself are reset.
errstack_t *close_bitmaps(sq_cluster_table_t *t) {
    errstack_t *error = nullptr;
    for (tl_disk_bitmap_t *&bitmap : t->bitmaps) {
        error = es_keep_first(error, sq_wrap_disk_bitmap_destroy(t->statistics, t->log, "3D0C9A71", bitmap));
        bitmap = nullptr;
    }
    return error;
}

// Sets or clears the flags of one cluster; the caller holds the table mutex.
errstack_t *set_locked(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool set, uint32_t reason) {
    // Raised for clearing as well as for setting, and before the lookup that may fail. It bounds
    // the iterators and the open-ended range call.
    if (cluster > t->highest)
        t->highest = cluster;
    bool corrupt_set = false;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        if (((flags >> f) & 1) == 0)
            continue;
        Run *run = nullptr;
        errstack_t *error = lookup(t, f, cluster, &run);
        if (error != nullptr)
            return error;
        // Decided afresh for each flag: under the automatic reason, clearing the corrupt flag is
        // quiet while other changes are logged as corrections.
        uint32_t why = reason;
        if (why == SQ_CLUSTER_TABLE_AUTOMATIC)
            why = (!set && f == 4) ? SQ_CLUSTER_TABLE_QUIET : SQ_CLUSTER_TABLE_LOGGED;
        // Position within the run: cluster 1005 in the run that starts at 1001 is bit 4.
        const uwide bit = cluster - run->first;
        // A flag that already has the wanted value costs neither a message nor a dirty count, so
        // repeating a call causes no writes.
        if (tl_bitmap_test_bit(run->bits, bit) == set)
            continue;
        // While the table is lagging, stale flags are logged as information instead of warnings.
        // The text names the old value, which is why "clear" is printed when the flag is being
        // set.
        if (why == SQ_CLUSTER_TABLE_LOGGED && t->quiet == 0)
            log_printf_optional(t->log, t->lagging != 0 ? LOG_LEVEL_INFORMATION : LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. "
                                "Correcting. Internal reference #%s.",
                                cluster, FLAGS[f].display, set ? "clear" : "set", "CC8A629C");
        if (set) {
            // The count may never pass the run length or drop below zero. Searches skip whole runs
            // on the strength of it, so a wrong count would make them miss clusters.
            TL_ASSERT(run->set < t->bits, "Too many set bits.");
            tl_bitmap_set_bit(run->bits, bit);
            run->set += 1;
            corrupt_set = corrupt_set || f == 4;
        } else {
            TL_ASSERT(run->set > 0, "Too many unset bits.");
            tl_bitmap_clear_bit(run->bits, bit);
            run->set -= 1;
        }
        // Counts changes, not differing bits: setting a flag and clearing it again adds two. At
        // the threshold the run is written to its bitmap, but the bitmap is not flushed here.
        run->dirty += 1;
        if (run->dirty >= t->dirty_threshold) {
            error = write_run(t, run);
            if (error != nullptr)
                return error;
        }
    }
    // A corrupt mark reaches the disk before the call returns.
    if (corrupt_set)
        return flush_locked(t, SQ_CLUSTER_TABLE_CORRUPT);
    return nullptr;
}

// Test of one cluster's flags, reading runs as needed; the caller holds the mutex.
errstack_t *test_locked(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool all, bool *result) {
    *result = false;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        if (((flags >> f) & 1) == 0)
            continue;
        bool bit = false;
        // The cached run is asked first because it may hold changes that the stored count does not
        // know about yet. The count is trusted only for runs that are not in memory.
        Run *run = cached(t, f, cluster);
        if (run == nullptr && stored_count(t, f, run_of(t, cluster)) == 0) {
            bit = false;  // no cluster of the run carries the flag: no read
        } else {
            if (run == nullptr) {
                errstack_t *error = lookup(t, f, cluster, &run);
                if (error != nullptr)
                    return error;
            }
            bit = tl_bitmap_test_bit(run->bits, cluster - run->first);
        }
        // One flag can settle the answer: a set one when any flag will do, a clear one when all
        // are required. The runs of the remaining flags are then not read.
        if (bit && !all) {
            *result = true;
            return nullptr;
        }
        if (!bit && all) {
            *result = false;
            return nullptr;
        }
        if (bit)
            *result = true;
    }
    return nullptr;
}

// Lowest cluster of first..last whose flag `f` (an index) has the wanted value; the
// caller holds the mutex.
errstack_t *find_next_locked(sq_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t f, bool want,
                             uint32_t *cluster) {
    *cluster = 0;
    for (uint64_t r = run_of(t, first); r <= run_of(t, last); ++r) {
        Run *run = cached(t, f, first_of(t, r));
        const uint64_t count = run != nullptr ? run->set : stored_count(t, f, r);
        // A run in which no bit can match is skipped without a read: an empty one when looking for
        // set bits, a full one when looking for clear bits.
        if (run == nullptr && ((want && count == 0) || (!want && count == t->bits)))
            continue;
        if (run == nullptr) {
            errstack_t *error = lookup(t, f, first_of(t, r), &run);
            if (error != nullptr)
                return error;
        }
        // Only the first and last runs are cut to the range. With 1000 bits per run, clusters 950
        // to 1200 are searched as bits 949 to 999 of run 0 and bits 0 to 199 of run 1.
        const uint64_t from = r == run_of(t, first) ? first - run->first : 0;
        const uint64_t to = r == run_of(t, last) ? last - run->first : t->bits - 1;
        uwide bit = 0;
        if (tl_bitmap_find_next(run->bits, want, from, to - from + 1, &bit)) {
            *cluster = static_cast<uint32_t>(run->first + bit);
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

const char *sq_cluster_table_flag_name(uint8_t flag) { return FLAGS[single(flag)].display; }

errstack_t *sq_cluster_table_create_files(sq_statistics_t *statistics, log_t *log, const char *directory) {
    const std::string base = table_directory(directory);
    // The length passed leaves out the slash that table_directory puts at the end.
    errstack_t *error = sq_wrap_path_create(statistics, log, true, base.c_str(), base.size() - 1, FT_DIRECTORY);
    if (error != nullptr) {
        es_set_code(error, 1);
        es_push(error, "Internal reference #69790B0B.");
        es_push(error, "Error creating cluster table directory \"%s\".", base.c_str());
        return error;
    }
    for (const FlagInfo &flag : FLAGS) {
        const std::string name = base + flag.file;
        uint64_t bytes = 0;
        error = sq_wrap_disk_bitmap_create_files(statistics, log, "8E1F2A6B", name.c_str(), &bytes);
        if (error != nullptr) {
            es_push(error, "Error creating cluster table file \"%s\".", name.c_str());
            return error;
        }
        if (statistics != nullptr)
            sq_statistics_add(statistics, log, SQ_STAT_DISK, static_cast<int64_t>(bytes));
    }
    return nullptr;
}

// Goes on after a failure so that as many files as possible are removed; the first error is the
// one returned.
errstack_t *sq_cluster_table_delete_files(const char *directory) {
    const std::string base = table_directory(directory);
    errstack_t *first = nullptr;
    for (const FlagInfo &flag : FLAGS) {
        const std::string name = base + flag.file;
        errstack_t *error = tl_disk_bitmap_delete_files(name.c_str());
        if (error != nullptr)
            es_push(error, "Error deleting cluster table file \"%s\".", name.c_str());
        first = es_keep_first(first, error);
    }
    return first;
}

errstack_t *sq_cluster_table_exists(const char *path, bool *exists) {
    *exists = false;
    const std::string base = table_directory(path);
    if (!file_is_existing_directory(path) || !file_is_existing_directory(base.c_str()))
        return nullptr;
    // A single flag's files are enough for the table to count as existing, so a partly present
    // table is reported too. Opening it recreates whatever is absent.
    for (const FlagInfo &flag : FLAGS) {
        const std::string name = base + flag.file;
        bool found = false;
        errstack_t *error = tl_disk_bitmap_exists(name.c_str(), nullptr, nullptr, &found);
        if (error != nullptr) {
            es_push(error, "Error determining the existence of a cluster table at \"%s\".", path);
            return error;
        }
        if (found) {
            *exists = true;
            return nullptr;
        }
    }
    return nullptr;
}

// Builds the table in a fixed order: states, sizes from the settings, mutex, bitmaps, then the
// optional size check. The output stays null on failure, and everything built so far is released
// here.
errstack_t *sq_cluster_table_open(sq_statistics_t *statistics, log_t *log, const char *directory,
                                  sq_settings *settings, sq_states *states, bool check_files, uint32_t highest,
                                  sq_cluster_table_t **out) {
    *out = nullptr;
    auto *t = new sq_cluster_table_t{};
    t->magic1 = MAGIC1;
    t->magic2 = MAGIC2;
    t->statistics = statistics;
    t->log = log;
    const uint64_t upgrade = sq_states_get(states, SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY);
    const uint64_t verify = sq_states_get(states, SQ_STATES_CLUSTER_TABLE_VERIFY);
    bool files_quiet = false;
    // One of these upgrade states is enough to demand a verify, whatever the ordinary verify state
    // says.
    if (upgrade != 0 || sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1 ||
        sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1 ||
        sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                            "An automatic background cluster table verify will be run. Internal reference #%s.",
                            "C4BE8879");
        t->verify_needed = 1;
        // For these two upgrade values absent flag files are expected, so recreating them gives no
        // warning. The second also mutes stale flag messages further down.
        files_quiet = upgrade == 2048 || upgrade == 3096;
    } else if (verify != VERIFY_DONE) {
        t->verify_needed = 1;
    }
    const uint64_t run_length =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE));
    TL_ASSERT(run_length >= 17, "SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE too small.");
    const uint64_t bits = tl_disk_bitmap_run_bits(run_length);
    TL_ASSERT(bits >= 1 && bits <= 0xFFFFFFFFull, "Bitmap run length too short, or too long.");
    t->bits = static_cast<uint32_t>(bits);
    const uint64_t percent =
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT));
    // Rounded up, so a small percentage of a short run still gives at least one change. With 1001
    // bits and 5 percent this is (5005 + 99) / 100 = 51.
    t->dirty_threshold = static_cast<uint32_t>((bits * percent + 99) / 100);
    TL_ASSERT(t->dirty_threshold >= 1, "Dirty flush threshold too low.");
    const uint64_t cache = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_CACHE_SIZE));
    // The setting is a size in bytes and a run takes one bit per cluster: with 1024 bits per run,
    // a cache of 65536 bytes holds 65536 / 128 = 512 runs.
    t->cache_runs = cache / (bits / 8);
    TL_ASSERT(t->cache_runs >= 2, "Cluster table cache too small.");
    // Created before the first step that can fail, because the error path destroys it through
    // free_table.
    t->mutex = tl_mutex_create("cluster table mutex", false, TL_MUTEX_RANK_NONE);
    t->quiet = verify == VERIFY_QUIET || upgrade == 3096;
    t->highest = highest;
    const std::string base = table_directory(directory);
    errstack_t *error = nullptr;
    if (!file_is_existing_directory(base.c_str()))
        error = sq_wrap_path_create(statistics, log, true, base.c_str(), base.size() - 1, FT_DIRECTORY);
    // The condition on the error also skips this loop when the directory could not be created, so
    // both failures reach the same cleanup.
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS && error == nullptr; ++f) {
        const std::string name = base + FLAGS[f].file;
        bool created = false, trimmed = false;
        uint64_t bytes = 0;
        error = sq_wrap_disk_bitmap_create(statistics, log, "4E7A1C55", name.c_str(), bits, FLAGS[f].default_bit,
                                           false, &t->bitmaps[f], &created, &trimmed, &bytes);
        if (error != nullptr) {
            es_push(error, "Cluster table open failed for \"%s\".", FLAGS[f].display);
            break;
        }
        stat(t, SQ_STAT_DISK, static_cast<int64_t>(bytes));
        if (created && !files_quiet)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster table file(s) for \"%s\" missing, recreated.",
                                FLAGS[f].display);
        if (trimmed)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster table meta data corrupt, recreating...");
    }
    if (error == nullptr && check_files)
        error = size_check(t, sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) != 0);
    if (error != nullptr) {
        // A second error while closing is dropped in favour of the one that made the open fail.
        errstack_t *closing = close_bitmaps(t);
        if (closing != nullptr)
            es_destroy(closing);
        free_table(t);
        es_push(error, "Error creating cluster table.");
        return error;
    }
    *out = t;
    return nullptr;
}

// Flushes, closes the bitmaps and frees the table. The table is gone even when an error is
// returned, so the caller must not use it or try the close again.
errstack_t *sq_cluster_table_close(sq_cluster_table_t *t) {
    check(t);
    errstack_t *error = nullptr;
    {
        // The inner block ends the hold before free_table destroys the mutex.
        tl_mutex_hold hold(t->mutex);
        error = flush_locked(t, SQ_CLUSTER_TABLE_ALL_FLAGS);
        if (error != nullptr)
            es_push(error, "Error flushing cluster table.");
    }
    error = es_keep_first(error, close_bitmaps(t));
    if (error != nullptr)
        es_push(error, "Error destroying cluster table.");
    free_table(t);
    return error;
}

errstack_t *sq_cluster_table_flush(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    errstack_t *error = flush_locked(t, SQ_CLUSTER_TABLE_ALL_FLAGS);
    if (error != nullptr)
        es_push(error, "Error flushing cluster table.");
    return error;
}

// Goes one step beyond a flush: once all flags are flushed, each bitmap is synced as well. Nothing
// is synced after a failed flush.
errstack_t *sq_cluster_table_sync(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    errstack_t *error = flush_locked(t, SQ_CLUSTER_TABLE_ALL_FLAGS);
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS && error == nullptr; ++f)
        error = sq_wrap_disk_bitmap_sync(t->statistics, t->log, "E2B7C610", t->bitmaps[f]);
    if (error != nullptr)
        es_push(error, "Error syncing cluster table.");
    return error;
}

// The mutex is held over all the flags of the call, so other callers do not see some of them
// changed and others not yet.
errstack_t *sq_cluster_table_set_flags(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool set,
                                       uint32_t reason) {
    check_cluster_call(t, cluster, flags);
    tl_mutex_hold hold(t->mutex);
    return set_locked(t, cluster, flags, set, reason);
}

errstack_t *sq_cluster_table_test_flags(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool all,
                                        bool *result) {
    check_cluster_call(t, cluster, flags);
    tl_mutex_hold hold(t->mutex);
    return test_locked(t, cluster, flags, all, result);
}

// Answers without reading a run from disk: 1 for yes, 0 for no and 2 when the cached runs and
// stored counts cannot decide. A caller that gets 2 has to use the reading test to find out.
uint32_t sq_cluster_table_test_flags_cached(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool all) {
    check(t);
    check_flags(flags);
    tl_mutex_hold hold(t->mutex);
    uint32_t result = 0;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        if (((flags >> f) & 1) == 0)
            continue;
        Run *run = cached(t, f, cluster);
        bool bit = false;
        if (run != nullptr)
            bit = tl_bitmap_test_bit(run->bits, cluster - run->first);
        else if (stored_count(t, f, run_of(t, cluster)) != 0) {
            // The run has some bits set but is not in memory. The loop goes on, because a later
            // flag may still settle the answer; if none does, the 2 stays.
            result = 2;
            continue;
        }
        if (bit && !all)
            return 1;
        if (!bit && all)
            return 0;
        if (bit && result == 0)
            result = 1;
    }
    return result;
}

// Each flag is tested under its own hold of the mutex, so the byte is gathered flag by flag. After
// an error it contains only the flags found up to then.
errstack_t *sq_cluster_table_get_flags(sq_cluster_table_t *t, uint32_t cluster, uint8_t *flags) {
    *flags = 0;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        bool on = false;
        errstack_t *error = sq_cluster_table_test_flags(t, cluster, static_cast<uint8_t>(1u << f), false, &on);
        if (error != nullptr)
            return error;
        if (on)
            *flags |= static_cast<uint8_t>(1u << f);
    }
    return nullptr;
}

// A result of 0 means that no cluster in the range matches; it cannot be confused with a hit
// because clusters are numbered from 1.
errstack_t *sq_cluster_table_find_next(sq_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flag, bool want,
                                       uint32_t *cluster) {
    check(t);
    const uint8_t f = single(flag);
    TL_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
    tl_mutex_hold hold(t->mutex);
    errstack_t *error = find_next_locked(t, first, last, f, want, cluster);
    TL_ASSERT(*cluster == 0 || (*cluster >= first && *cluster <= last), "Cluster out of range.");
    return error;
}

// Finds the run with the most clusters whose flag has the wanted value. Without exclusions the
// counts are enough and no run is read; with them, each run that could match is loaded and tested
// bit by bit. If no run has a match, both results stay 0.
errstack_t *sq_cluster_table_find_best_run(sq_cluster_table_t *t, uint8_t flag, bool want,
                                           const tl_range_list_t *exclude, uint32_t *first, uint64_t *count) {
    check(t);
    const uint8_t f = single(flag);
    tl_mutex_hold hold(t->mutex);
    // Runs written so far, and those the highest cluster reaches that may still be
    // cached only.
    uint64_t runs = tl_disk_bitmap_get_run_count(t->bitmaps[f]);
    if (t->highest != 0)
        runs = std::max(runs, run_of(t, t->highest) + 1);
    *first = 0;
    *count = 0;
    if (runs == 0) {
        *first = 1;
        *count = want ? 0 : t->bits;
        return nullptr;
    }
    for (uint64_t r = 0; r < runs; ++r) {
        const uint32_t start = first_of(t, r);
        const Run *held = cached(t, f, start);
        const uint64_t stored = held != nullptr ? held->set : stored_count(t, f, r);
        // For clear bits the count is the complement: a run of 1000 with 300 set has 700 matches.
        uint64_t matching = want ? stored : t->bits - stored;
        // Excluded clusters are not counted: such runs are counted bit by bit.
        if (matching != 0 && exclude != nullptr && tl_range_list_count(exclude) > 0) {
            Run *run = nullptr;
            errstack_t *error = lookup(t, f, start, &run);
            if (error != nullptr)
                return error;
            matching = 0;
            for (uint32_t b = 0; b < t->bits; ++b)
                if (tl_bitmap_test_bit(run->bits, b) == want && !tl_range_list_contains(exclude, start + b, start + b))
                    ++matching;
        }
        if (matching > *count) {  // strictly more: the first run wins ties
            *count = matching;
            *first = start;
        }
    }
    return nullptr;
}

// Takes no mutex because the run length is fixed when the table is opened. With 1000 bits per run,
// cluster 1500 gives 1001.
uint32_t sq_cluster_table_run_first_cluster(sq_cluster_table_t *t, uint32_t cluster) {
    check(t);
    return first_of(t, run_of(t, cluster));
}

uint32_t sq_cluster_table_get_highest_cluster(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    return t->highest;
}

// Set while opening and reset only by sq_cluster_table_clear_verify, so it keeps asking until the
// verify is reported as finished.
bool sq_cluster_table_needs_verify(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    return t->verify_needed != 0;
}

// Changes the clusters one at a time under one hold of the mutex. After an error, the clusters
// already handled keep their new flags.
errstack_t *sq_cluster_table_set_flags_range(sq_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flags,
                                             bool set, uint32_t reason) {
    check(t);
    check_flags(flags);
    tl_mutex_hold hold(t->mutex);
    // The largest number stands for "up to the highest known cluster". If first lies beyond that,
    // the range shrinks to first alone instead of becoming invalid.
    if (last == 0xFFFFFFFFu)
        last = std::max(first, t->highest);
    TL_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
    // A 64-bit counter, since a 32-bit one would wrap to 0 after the largest cluster number and
    // never end the loop.
    for (uint64_t n = first; n <= last; ++n) {
        errstack_t *error = set_locked(t, static_cast<uint32_t>(n), flags, set, reason);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Writes several flags with different values in one call. Flags outside the mask are left alone,
// whatever the values say.
errstack_t *sq_cluster_table_write_flags(sq_cluster_table_t *t, uint32_t cluster, uint8_t values, uint8_t mask,
                                         uint32_t reason) {
    check_cluster_call(t, cluster, mask);
    TL_ASSERT((values & ~SQ_CLUSTER_TABLE_ALL_FLAGS) == 0, "Invalid flags.");
    tl_mutex_hold hold(t->mutex);
    // With values 5 and mask 7, flags 0 and 2 are set and flag 1 is cleared. An empty half is
    // skipped.
    const auto on = static_cast<uint8_t>(values & mask);
    const auto off = static_cast<uint8_t>(mask & ~values);
    errstack_t *error = on != 0 ? set_locked(t, cluster, on, true, reason) : nullptr;
    if (error == nullptr && off != 0)
        error = set_locked(t, cluster, off, false, reason);
    return error;
}

// Test and change happen under one hold of the mutex, so no other caller can alter the flags in
// between. The quiet reason keeps the correction out of the log.
errstack_t *sq_cluster_table_correct_flags(sq_cluster_table_t *t, uint32_t cluster, uint8_t flags, bool expected,
                                           bool *changed) {
    check_cluster_call(t, cluster, flags);
    tl_mutex_hold hold(t->mutex);
    *changed = false;
    bool current = false;
    errstack_t *error = test_locked(t, cluster, flags, true, &current);
    if (error != nullptr || current == expected)
        return error;
    *changed = true;
    return set_locked(t, cluster, flags, expected, SQ_CLUSTER_TABLE_QUIET);
}

errstack_t *sq_cluster_table_clear_flag_above(sq_cluster_table_t *t, uint32_t cluster, uint8_t flag) {
    check(t);
    const uint8_t f = single(flag);
    TL_ASSERT(cluster != 0xFFFFFFFFu, "Invalid cluster number.");
    tl_mutex_hold hold(t->mutex);
    // The number of the last cluster covered by the file, for example 3000 for three runs of 1000.
    // If it does not exceed the given cluster, there is nothing to walk.
    const uint64_t covered = tl_disk_bitmap_get_run_count(t->bitmaps[f]) * t->bits;
    TL_ASSERT(covered <= 0xFFFFFFFFull, "Disk bitmap too big.");
    if (covered <= cluster)
        return nullptr;
    // Only set bits need a change: walk them instead of every cluster.
    uint32_t next = cluster + 1;
    // The test for 0 ends the walk when the cluster just handled had the largest possible number
    // and adding 1 wrapped.
    while (next != 0 && next <= covered) {
        uint32_t found = 0;
        errstack_t *error = find_next_locked(t, next, static_cast<uint32_t>(covered), f, true, &found);
        if (error != nullptr || found == 0)
            return error;
        error = set_locked(t, found, flag, false, SQ_CLUSTER_TABLE_QUIET);
        if (error != nullptr)
            return error;
        next = found + 1;
    }
    return nullptr;
}

// Loads each run of the range and stores the pin value in it; a value other than 0 protects the
// run from eviction and from emptying the cache. The value is assigned, not counted, so a single
// call with 0 releases a run however often it was pinned.
errstack_t *sq_cluster_table_pin_range(sq_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flag,
                                       uint32_t pin) {
    check(t);
    const uint8_t f = single(flag);
    TL_ASSERT(first != 0 && last >= first, "Invalid cluster range %u-%u.", first, last);
    tl_mutex_hold hold(t->mutex);
    for (uint64_t r = run_of(t, first); r <= run_of(t, last); ++r) {
        Run *run = nullptr;
        errstack_t *error = lookup(t, f, first_of(t, r), &run);
        if (error != nullptr)
            return error;
        run->pin = pin;
    }
    return nullptr;
}

// Drops only runs that are clean and unpinned. Nothing is written here, so a caller who wants
// dirty runs gone too has to flush first.
void sq_cluster_table_empty_cache(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    for (auto it = t->lru.begin(); it != t->lru.end();) {
        Run *run = *it;
        if (run->dirty != 0 || run->pin != 0) {
            ++it;
            continue;
        }
        t->runs.erase(key_of(run->flag, run->first));
        it = t->lru.erase(it);
        free_run(run);
    }
}

uint64_t sq_cluster_table_cached_runs(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    return t->lru.size();
}

// Counts the bits alone, in the same way as the cache limit was worked out at open; list, index
// and bitmap overhead are not included.
uint64_t sq_cluster_table_get_cache_memory(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    return t->lru.size() * (t->bits / 8);
}

uint64_t sq_cluster_table_get_disk_size(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    uint64_t bytes = 0;
    for (const tl_disk_bitmap_t *bitmap : t->bitmaps)
        bytes += tl_disk_bitmap_get_disk_size(bitmap);
    return bytes;
}

// Ends the quiet period as well, so stale flags found from now on are logged again. The stored
// verify state is not changed by this call.
void sq_cluster_table_clear_verify(sq_cluster_table_t *t) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    t->verify_needed = 0;
    t->quiet = 0;
}

void sq_cluster_table_set_lagging(sq_cluster_table_t *t, bool lagging) {
    check(t);
    tl_mutex_hold hold(t->mutex);
    t->lagging = lagging ? 1 : 0;
}

// No array means all clusters and gets a general title. An array holding 3 and 7 gives "Dumping
// cluster table flags for clusters 3, 7."
rope_t *sq_cluster_table_dump_title(const array_t *clusters) {
    if (clusters == nullptr)
        return rope_create("Dumping cluster table flags for each cluster.");
    const uwide length = array_get_length(clusters);
    rope_t *title = rope_create(length > 1 ? "Dumping cluster table flags for clusters"
                                           : "Dumping cluster table flags for cluster");
    for (uwide i = 0; i < length; ++i)
        rope_append_printf(title, " %u%c", *static_cast<const uint32_t *>(array_get(clusters, i)),
                           i + 1 == length ? '.' : ',');
    return title;
}

// ---- Iterator ---------------------------------------------------------------------------------

namespace {

// Separate from the marks of the table, so passing one kind of object for the other is noticed as
// well.
constexpr uint32_t ITERATOR_MAGIC1 = 0xDD57FE69, ITERATOR_MAGIC2 = 0xE845520A, ITERATOR_DEAD1 = 0x22A80196,
                   ITERATOR_DEAD2 = 0x17BAADF5;

void check_iterator(const sq_cluster_table_iterator_t *it) {
    if (it == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    TL_ASSERT(it->magic1 == ITERATOR_MAGIC1, "Mag1.");
    TL_ASSERT(it->magic2 == ITERATOR_MAGIC2, "Mag2.");
}

// Clusters of first..last carrying any flag of the set; the caller holds the mutex.
errstack_t *count_locked(sq_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flags, uint64_t *count) {
    *count = 0;
    // The runs of all wanted flags are merged into this one bitmap before counting, so a cluster
    // carrying two of the flags counts once. With one flag on clusters 3 and 5 and another on 5
    // and 9 the result is 3.
    tl_bitmap_t *any = tl_bitmap_create(t->bits);
    errstack_t *error = nullptr;
    for (uint64_t r = run_of(t, first); r <= run_of(t, last) && error == nullptr; ++r) {
        const uint32_t start = first_of(t, r);
        const uint64_t from = r == run_of(t, first) ? first - start : 0;
        const uint64_t to = r == run_of(t, last) ? last - start : t->bits - 1;
        // Cleared for every run, since bits left from the previous one would be counted again.
        tl_bitmap_clear_all(any);
        for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS && error == nullptr; ++f) {
            if (((flags >> f) & 1) == 0)
                continue;
            Run *run = cached(t, f, start);
            if (run == nullptr && stored_count(t, f, r) == 0)
                continue;
            if (run == nullptr)
                error = lookup(t, f, start, &run);
            if (error == nullptr)
                tl_bitmap_or(any, run->bits);
        }
        // Only the part of the run inside the range is counted, as the merged bitmap also holds
        // clusters before first and after last.
        if (error == nullptr)
            *count += tl_bitmap_count_set_range(any, from, to - from + 1);
    }
    tl_bitmap_destroy(any);
    TL_ASSERT(*count <= static_cast<uint64_t>(last) - first + 1, "Error counting clusters.");
    return error;
}

}  // namespace

// Keeps a plain pointer to the table and does not hold its mutex between steps, so flags may
// change while an iterator exists.
sq_cluster_table_iterator_t *sq_cluster_table_iterator_create(sq_cluster_table_t *t, uint8_t flags) {
    check(t);
    check_flags(flags);
    auto *it = new sq_cluster_table_iterator_t{ITERATOR_MAGIC1, t, flags, 0, 0, ITERATOR_MAGIC2};
    return it;
}

// Returns the lowest cluster after the previous one that carries a wanted flag, or 0 at the end.
// Clusters thus come in rising order and only once each, even when they carry several of the
// flags.
errstack_t *sq_cluster_table_iterator_next(sq_cluster_table_iterator_t *it, uint32_t *cluster) {
    check_iterator(it);
    sq_cluster_table_t *t = it->table;
    tl_mutex_hold hold(t->mutex);
    *cluster = 0;
    // The position starts at 0, so a table without known clusters ends here at once.
    if (it->last >= t->highest)
        return nullptr;
    uint32_t best = 0;
    for (uint8_t f = 0; f < SQ_CLUSTER_TABLE_FLAGS; ++f) {
        if (((it->flags >> f) & 1) == 0)
            continue;
        uint32_t found = 0;
        // Once one flag has a hit, the others are searched only up to it, since a later cluster
        // could not win. If the first flag finds 40, the next is searched from the position to 40
        // only.
        errstack_t *error = find_next_locked(t, it->last + 1, best != 0 ? best : t->highest, f, true, &found);
        if (error != nullptr)
            return error;
        if (found != 0 && (best == 0 || found < best))
            best = found;
    }
    if (best != 0) {
        it->last = best;
        it->returned += 1;
    } else {
        // Moving to the highest cluster makes further calls end without a search. Should the
        // highest cluster rise later, the iterator goes on from there.
        it->last = t->highest;
    }
    *cluster = best;
    return nullptr;
}

// The total is the number of clusters already returned plus those still ahead at this moment. The
// position does not move, so it can be called in the middle of an iteration, and its result may
// change as flags do.
errstack_t *sq_cluster_table_iterator_get_count(sq_cluster_table_iterator_t *it, uint64_t *count) {
    check_iterator(it);
    TL_ASSERT(count != nullptr, "Count pointer is NULL");
    sq_cluster_table_t *t = it->table;
    tl_mutex_hold hold(t->mutex);
    uint64_t ahead = 0;
    errstack_t *error = nullptr;
    // The guard keeps the range valid: at the end of the iteration, last + 1 would lie beyond the
    // highest cluster.
    if (it->last < t->highest)
        error = count_locked(t, it->last + 1, t->highest, it->flags, &ahead);
    *count = ahead + it->returned;
    return error;
}

// Accepts null, so cleanup code need not test first. The table is not touched.
void sq_cluster_table_iterator_destroy(sq_cluster_table_iterator_t *it) {
    if (it == nullptr)
        return;
    check_iterator(it);
    it->magic1 = ITERATOR_DEAD1;
    it->magic2 = ITERATOR_DEAD2;
    delete it;
}
