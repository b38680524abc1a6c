/*
 * Stripes one logical range of blocks round-robin over member files, in runs of blocks_per_run
 * blocks. locate maps a logical block to its member; reads, writes, zeroing and plans cut a
 * request into batches, and build_runs merges each batch into few calls per member. Opening
 * prepares the directory, opens or creates members, repairs their shape, evens out capacities and
 * starts the queue; if a step fails, everything built so far is torn down. growth_mutex guards
 * capacity and block_count, while block I/O runs outside it, so a write first grows, then zeroes a
 * gap, then writes, then recounts.
 */
#include "storage/tl_disk_array.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/path_syntax.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "storage/tl_array_file.h"
#include "storage/tl_array_file_queue.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "tl_disk_array";

namespace {

constexpr int32_t kRank = 0x7FFFFFFF;  // no rank
// An exclusive limit: create and open both accept at most 255 members.
constexpr uint32_t kMaxFiles = 256;

// The next multiple of unit, or value itself if it is one: 10 and 4 give 12, 12 and 4 give 12. The
// unit must not be 0, and value + unit - 1 must fit in 64 bits.
uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The member directory's text: the prefix with one trailing separator.
rope_t *directory_text(const char *prefix) {
    rope_t *text = rope_create(prefix);
    uwide length = strlen(prefix);
    // The length test comes first, so that an empty prefix does not index before its first
    // character.
    if (length == 0 || !path_is_separator(prefix[length - 1]))
        rope_append_char(text, PATH_SEPARATOR);
    return text;
}

// Here the layout on disk is decided. With '/' as separator, prefix "data/t" and suffix ".x", a
// single file is "data/t.x", while member 3 of several is "data/t/0003.x". Create, open, exists
// and delete must all pass the same file count, or they look in different places. The caller
// destroys the rope.
rope_t *member_path(const char *prefix, const char *suffix, uint32_t file_count, uint32_t i) {
    if (file_count == 1)
        return rope_create_printf("%s%s", prefix, suffix);
    rope_t *path = directory_text(prefix);
    rope_append_printf(path, "%04u%s", i, suffix);
    return path;
}

// The 8-byte tag: prefix zero-padded to 4 bytes, then the file number in 4 digits.
void affinity_tag(const char *affinity, uint32_t i, log_t *log, char tag[9]) {
    if (i > 9999) {
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "Affinity with prefix %s for file number %u wrapped around.", affinity, i);
        // Keeps the number within the four digits the tag has room for.
        i %= 10000;
    }
    // A prefix shorter than four bytes leaves zeros before the digits: "ab" and 7 give 'a', 'b',
    // 0, 0, '0', '0', '0', '7'. The tag is therefore eight raw bytes and must not be handled as a
    // C string; the ninth byte only takes the terminator of snprintf.
    memset(tag, 0, 9);
    memcpy(tag, affinity, strlen(affinity));
    snprintf(tag + 4, 5, "%04u", i);
}

// NULL means no affinity. More than four characters would run into the digits that affinity_tag
// puts at byte 4.
void check_affinity(const char *affinity) {
    if (affinity == nullptr)
        return;
    uwide length = strlen(affinity);
    TL_ASSERT(length >= 1 && length <= 4, "Invalid arguments.");
}

tl_array_file_t *member(const tl_disk_array_t *array, uint32_t i) {
    // Checked against the members really opened, not against file_count, because the list is still
    // filling up while open runs.
    TL_ASSERT(i < array_get_length(array->files), "Requested array file out of bounds.");
    return *static_cast<tl_array_file_t **>(array_get(array->files, i));
}

// Sums what the members report, so the stored count follows the files even after a write that
// stopped halfway. Callers that store the result hold growth_mutex.
uint64_t recount(const tl_disk_array_t *array) {
    uint64_t total = 0;
    for (uwide i = 0; i < array_get_length(array->files); ++i) {
        tl_array_file_t *file = member(array, static_cast<uint32_t>(i));
        TL_ASSERT(tl_array_file_get_block_size(file) == array->block_size, "Block size wrong.");
        total += tl_array_file_get_block_count(file);
    }
    return total;
}

// Where logical block L lives.
void locate(const tl_disk_array_t *array, uint64_t block, uint32_t *file, uint64_t *file_block) {
    // With 3 members and runs of 4, block 17 is in run 4, so it goes to member 4 % 3 = 1. There it
    // is block 1 of its run, behind 17 / 12 = 1 earlier run of that member: file block 1 + 4 * 1 =
    // 5. With one member and runs of 1 the mapping leaves the number unchanged.
    uint64_t d = array->blocks_per_run;
    uint64_t n = array->file_count;
    *file = static_cast<uint32_t>((block / d) % n);
    *file_block = block % d + d * (block / (n * d));
}

// One logical block of a batch.
struct entry_t {
    uint64_t block;  // within the member
    uint64_t count;
    // NULL when the runs are built for zeroing or planning, where only positions and counts
    // matter.
    uint8_t *buffer;
    uint32_t file;
};

// A merged run handed to one vectored call.
struct run_t {
    uint32_t file;
    uint64_t first;
    // Used entries of vector. Each piece stands for one block of the batch, so TL_DISK_ARRAY_BATCH
    // entries are enough.
    uwide pieces;
    tl_array_file_vector_t vector[TL_DISK_ARRAY_BATCH];
};

// Builds the sorted and merged runs of the batch of `count` (<= 32) blocks from `first`.
uwide build_runs(const tl_disk_array_t *array, uint64_t first, uint64_t count, uint8_t *buffer, run_t *runs) {
    // The caller's runs array needs TL_DISK_ARRAY_BATCH elements: with runs of one block and
    // enough members, each block of the batch ends up as a run of its own.
    entry_t entries[TL_DISK_ARRAY_BATCH];
    for (uint64_t k = 0; k < count; ++k) {
        entry_t &e = entries[k];
        locate(array, first + k, &e.file, &e.block);
        e.count = 1;
        e.buffer = buffer != nullptr ? buffer + k * array->block_size : nullptr;
    }
    // Sorting brings blocks of one member together although they are apart in the logical range.
    // With 2 members and runs of 1, blocks 0 to 3 become two runs of two pieces: member 0 with
    // buffer blocks 0 and 2, member 1 with 1 and 3. The data stays in place; only the piece
    // pointers are ordered.
    std::sort(entries, entries + count, [](const entry_t &a, const entry_t &b) {
        return a.file != b.file ? a.file < b.file : a.block < b.block;
    });
    uwide nruns = 0;
    uint64_t k = 0;
    while (k < count) {
        run_t &run = runs[nruns++];
        run.file = entries[k].file;
        run.first = entries[k].block;
        run.pieces = 0;
        uint64_t blocks = 0;
        // Starting at the run's own first block lets the first entry always match, so each run
        // gets at least one piece and the outer loop moves forward.
        uint64_t next = run.first;
        while (k < count && entries[k].file == run.file) {
            // Two entries of one member that overlap would mean that two logical blocks share a
            // place in the file.
            TL_ASSERT(k == 0 || entries[k - 1].file != entries[k].file ||
                          entries[k - 1].block + entries[k - 1].count <= entries[k].block,
                      "2 same IOs!");
            // A vectored call covers one unbroken stretch of the member, so a gap would start a
            // new run.
            if (entries[k].block != next)
                break;
            run.vector[run.pieces++] = tl_array_file_vector_t{entries[k].buffer, entries[k].count};
            blocks += entries[k].count;
            next = entries[k].block + entries[k].count;
            ++k;
        }
        TL_ASSERT(run.pieces != 0, "Not enough entries.");
        TL_ASSERT(blocks >= run.pieces, "Not enough blocks in merged IO.");
    }
    return nruns;
}

// The caller holds growth_mutex, as capacity is read and set here.
errstack_t *grow_locked(tl_disk_array_t *array, iostat_t *iostat, uint64_t block) {
    if (block < array->capacity)
        return nullptr;
    uint64_t n = array->file_count;
    uint64_t most = 0;
    for (uint32_t i = 0; i < array->file_count; ++i)
        most = std::max(most, tl_array_file_get_capacity(member(array, i)));
    // Blocks each member needs so that together they cover `block`, rounded up. With 4 members of
    // capacity 16, runs of 8 and block 70, want is 18 and need is 2.
    uint64_t want = (block + 1 + n - 1) / n;
    uint64_t need = want > most ? want - most : 0;
    // A growth step larger than the need rounds it up to a full step, so that small extensions do
    // not grow the files each time; a step of 0, or one no larger than the need, changes nothing.
    if (array->growth_step > need)
        need = round_up(need, array->growth_step);
    // Whole runs on every member guarantee that each logical block below n * target lies below
    // target in its member. In the example, without a growth step, 16 + 2 becomes 24 and the array
    // holds 96; with a step of 16, target is 32 and the array holds 128.
    uint64_t target = round_up(most + need, array->blocks_per_run);
    for (uint32_t i = 0; i < array->file_count; ++i) {
        tl_array_file_t *file = member(array, i);
        uint64_t have = tl_array_file_get_capacity(file);
        // Members can have different capacities, after a truncation or a growth that failed
        // halfway; only those behind are extended.
        if (have >= target)
            continue;
        errstack_t *error = tl_array_file_grow(file, iostat, static_cast<int64_t>(target - have),
                                               array->growth_step != 0);
        // capacity keeps its old value although some members may have grown. A later call sees
        // them through `most` and brings the others up.
        if (error != nullptr)
            return error;
    }
    array->capacity = n * target;
    return nullptr;
}

// Closes and frees members, queue, ropes and mutex; the first close error is kept.
errstack_t *destroy(tl_disk_array_t *array, iostat_t *iostat, log_t *log, bool members_expected) {
    errstack_t *error = nullptr;
    // Destroying the queue joins its workers, so this has to come before the files they may use
    // are closed.
    if (array->queue != nullptr)
        tl_array_file_queue_destroy(array->queue);
    // The cleanup of a failed open passes false, since it can get here with no member open.
    if (members_expected)
        TL_ASSERT(array_get_length(array->files) != 0, "No files open.");
    // Goes on after an error, so that one member that fails to close does not leave the others
    // open.
    for (uwide i = 0; i < array_get_length(array->files); ++i) {
        tl_array_file_t *file = *static_cast<tl_array_file_t **>(array_get(array->files, i));
        error = es_keep_first(error, tl_array_file_destroy(file, iostat, log));
    }
    array_destroy(array->files);
    rope_destroy(array->prefix);
    rope_destroy(array->suffix);
    // NULL if open failed while creating the mutex.
    if (array->growth_mutex != nullptr)
        tl_mutex_destroy(array->growth_mutex);
    array->magic1 = TL_DISK_ARRAY_DEAD1;
    array->magic2 = TL_DISK_ARRAY_DEAD2;
    mem_free(array);
    return error;
}

errstack_t *ensure_directory(const char *prefix, bool *created) {
    rope_t *dir = directory_text(prefix);
    errstack_t *error = nullptr;
    if (!file_is_existing_directory(rope_get_string(dir))) {
        error = file_create_directory_path(dir);
        // Raised only if this call made the directory and otherwise left alone, so open can pass
        // its repair flag directly.
        if (error == nullptr)
            *created = true;
    }
    rope_destroy(dir);
    return error;
}

errstack_t *open_members(tl_disk_array_t *array, const char *affinity, iostat_t *iostat, bool *repaired,
                         log_t *log) {
    // Either all members end up in array->files or, on failure, none.
    TL_ASSERT(array_get_length(array->files) == 0, "Some files already open.");
    const char *prefix = rope_get_string(array->prefix);
    const char *suffix = rope_get_string(array->suffix);
    for (uint32_t i = 0; i < array->file_count; ++i) {
        rope_t *path = member_path(prefix, suffix, array->file_count, i);
        const char *name = rope_get_string(path);
        tl_array_file_t *file = nullptr;
        errstack_t *error = tl_array_file_create(name, array->block_size, array->direct != 0, false, iostat, &file);
        TL_ASSERT((error == nullptr) != (file == nullptr), "Must return either an error stack or an array file.");
        bool exists = false;
        if (error == nullptr)
            error = tl_array_file_exists(file, iostat, &exists);
        // A missing member is created with no blocks and counts as a repair; repair_shape later
        // fills it up to the length its place in the stripe requires.
        if (error == nullptr && !exists) {
            char tag[9];
            if (affinity != nullptr)
                affinity_tag(affinity, i, log, tag);
            error = tl_array_file_create_file(file, iostat, name, array->block_size, 0,
                                              affinity != nullptr ? tag : nullptr, log);
            if (error == nullptr)
                *repaired = true;
        }
        if (error == nullptr)
            error = tl_array_file_open(file, iostat, array->direct != 0);
        rope_destroy(path);
        if (error != nullptr) {
            // A member that closes cleanly has no error of its own to drop.
            if (file != nullptr)
                if (errstack_t *ignored = tl_array_file_destroy(file, iostat, log))
                    es_destroy(ignored);
            // Members opened in earlier rounds are closed too. Their close errors are dropped so
            // that the caller gets the error which stopped the opening.
            for (uwide k = 0; k < array_get_length(array->files); ++k) {
                tl_array_file_t *done = *static_cast<tl_array_file_t **>(array_get(array->files, k));
                errstack_t *ignored = tl_array_file_destroy(done, iostat, log);
                if (ignored != nullptr)
                    es_destroy(ignored);
            }
            // The pointers are dead now; left in the list, they would be closed a second time by
            // destroy.
            array_clear(array->files);
            return error;
        }
        array_append(array->files, &file);
    }
    return nullptr;
}

// Brings the members into the striped shape after an interrupted write.
errstack_t *repair_shape(tl_disk_array_t *array, iostat_t *iostat, bool *repaired) {
    // Two passes. The first finds where the data ends in each member and from that the logical end
    // of the array; the second cuts or zero-fills each member to the length that end implies.
    // Example with runs of 4 and three members whose data ends after 8, 6 and 4 blocks: they hold
    // 2, 2 and 1 runs, so member 1 has the last run and the lengths 8, 6 and 4 are already right.
    const uint64_t d = array->blocks_per_run;
    uint64_t best_runs = 0;
    uint32_t winner = 0;
    uint64_t winner_kept = 0;
    for (uint32_t i = 0; i < array->file_count; ++i) {
        tl_array_file_t *file = member(array, i);
        uint64_t count = 0;
        bool whole = true;
        errstack_t *error = tl_array_file_refresh_length(file, &count, &whole);
        if (error != nullptr)
            return error;
        // An incomplete last block is counted as a block, so that data in it is found by the
        // search below. The member may need one more block of capacity for that.
        if (!whole) {
            ++count;
            if (count > tl_array_file_get_capacity(file)) {
                error = tl_array_file_grow(file, iostat, 1, array->growth_step != 0);
                if (error != nullptr)
                    return error;
            }
        }
        uint64_t runs = 0;
        uint64_t kept = 0;
        if (count > 0) {
            // Keeps this value if no block with data is found; the member then counts as empty,
            // whatever its file length.
            uint64_t last = UWIDE_MAX;
            error = tl_array_file_find_last_nonzero_block(file, iostat, count - 1, &last);
            if (error != nullptr)
                return error;
            if (last != UWIDE_MAX) {
                // Trailing blocks of zeros do not count as data. The last run may be partly filled
                // and still counts as a run: 6 blocks in runs of 4 are 2 runs.
                kept = last + 1;
                runs = (kept + d - 1) / d;
            }
        }
        // The >= lets the highest member win a tie. Runs are dealt out in member order, so among
        // the members with the most runs the last one holds the end of the array. If all are
        // empty, the last member wins with 0 and every member is cut to 0.
        if (runs >= best_runs) {
            best_runs = runs;
            winner = i;
            winner_kept = kept;
        }
    }

    // Aligned because the members may be open for direct I/O, which commonly demands aligned
    // buffers.
    void *block = mem_aligned_alloc(array->block_size, 512);
    errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < array->file_count; ++i) {
        tl_array_file_t *file = member(array, i);
        // Members before the winner hold best_runs full runs, those after it one run fewer, and
        // the winner ends at its own last data block. The test for 0 keeps the unsigned
        // subtraction from wrapping.
        uint64_t want = i < winner ? best_runs * d : i > winner ? (best_runs == 0 ? 0 : (best_runs - 1) * d)
                                                                : winner_kept;
        uint64_t count = 0;
        bool whole = true;
        error = tl_array_file_refresh_length(file, &count, &whole);
        if (error != nullptr)
            break;
        // Length with a partial last block counted as a full one, to be comparable with want.
        uint64_t held = whole ? count : count + 1;
        if (held > want) {
            error = tl_array_file_truncate(file, iostat, want);  // also drops a partial last block
            continue;
        }
        uint64_t next = count;
        if (!whole && held <= want && held > 0) {
            // Complete the partial last block: read it back (short reads allowed), pad with zeros.
            memset(block, 0, array->block_size);
            // Raised beforehand to allow a short read, which is certain here as the block is
            // incomplete on disk. The zeros set above stand in for the missing bytes.
            bool short_read = true;
            error = tl_array_file_read_blocks(file, iostat, count, 1, &short_read, block);
            if (error == nullptr)
                error = tl_array_file_write_blocks(file, iostat, count, 1, block);
            if (error == nullptr)
                *repaired = true;
            next = count + 1;
        }
        memset(block, 0, array->block_size);
        // Fills the missing blocks one at a time, growing the file by a block whenever the
        // capacity is used up. A member of 4 blocks that should have 8 gets blocks 4 to 7.
        for (; error == nullptr && next < want; ++next) {
            if (next >= tl_array_file_get_capacity(file))
                error = tl_array_file_grow(file, iostat, 1, true);
            if (error == nullptr)
                error = tl_array_file_write_blocks(file, iostat, next, 1, block);
            if (error == nullptr)
                *repaired = true;
        }
    }
    // The loop is left by break and not by return, so the block is freed on errors too.
    mem_aligned_free(block);
    return error;
}

void set_capacities(tl_disk_array_t *array, iostat_t *iostat, errstack_t **error) {
    const uint64_t d = array->blocks_per_run;
    uint64_t most = 0;
    for (uint32_t i = 0; i < array->file_count; ++i)
        most = std::max(most, tl_array_file_get_capacity(member(array, i)) / d * d);
    for (uint32_t i = 0; *error == nullptr && i < array->file_count; ++i)
        *error = tl_array_file_set_capacity(member(array, i), iostat, most);
    // Set only when every member has accepted the same capacity, which makes the product the true
    // total.
    if (*error == nullptr)
        array->capacity = array->file_count * most;
}

}  // namespace

void tl_disk_array_check(const tl_disk_array_t *array, uint32_t depth) {
    TL_ASSERT(array != nullptr, "NULL.");
    TL_ASSERT(array->magic1 == TL_DISK_ARRAY_MAGIC1, "MAG1");
    TL_ASSERT(array->magic2 == TL_DISK_ARRAY_MAGIC2, "MAG2");
    if (depth == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(array->files != nullptr, "p_files NULL.");
    // An open array has all its members or, between its creation and open_members, none.
    TL_ASSERT(array_get_length(array->files) == 0 || array_get_length(array->files) == array->file_count,
              "p_files bad size.");
    TL_ASSERT(array->growth_mutex != nullptr, "Growth mutex is NULL.");
    if (depth != TL_CHECK_FULL || array->block_count == 0)
        return;
    // Adds up the members without taking growth_mutex, so the full depth suits moments when no
    // other thread writes, as at the end of open and at the start of close.
    uint64_t counted = recount(array);
    TL_ASSERT(counted == array->block_count,
              "Block count wrong. Calculated block count = %llu, Stored block count = %llu.\n",
              static_cast<unsigned long long>(counted), static_cast<unsigned long long>(array->block_count));
}

errstack_t *tl_disk_array_create(const char *affinity, const char *prefix, const char *suffix, iostat_t *iostat,
                                 uint32_t file_count, uint64_t blocks_per_run, uint32_t block_size,
                                 uint64_t block_count, bool *directory_created, log_t *log) {
    TL_ASSERT(file_count != 0, "Not enough files.");
    TL_ASSERT(file_count < kMaxFiles, "Maximum files greater than allowed.");
    TL_ASSERT(blocks_per_run >= 1, "Invalid arguments.");
    check_affinity(affinity);
    if (directory_created != nullptr)
        *directory_created = false;
    errstack_t *error = nullptr;
    if (file_count >= 2) {
        bool created = false;
        error = ensure_directory(prefix, &created);
        // Reported even if creating the directory or a member fails, so the caller knows whether
        // there is a new directory to deal with.
        if (directory_created != nullptr)
            *directory_created = created;
    }
    // Every member gets the same number of whole runs, so the array may be larger than asked: 14
    // blocks on 3 members with runs of 4 are 5 per member, rounded up to 8, or 24 in all.
    uint64_t per_file = round_up((block_count + file_count - 1) / file_count, blocks_per_run);
    // Stops at the first error and leaves the members made before it on disk.
    for (uint32_t i = 0; error == nullptr && i < file_count; ++i) {
        rope_t *path = member_path(prefix, suffix, file_count, i);
        tl_array_file_t *file = nullptr;
        // The file object serves only to create the member and is destroyed in the same round,
        // whether or not that worked; open makes new ones.
        error = tl_array_file_create(rope_get_string(path), block_size, false, false, iostat, &file);
        if (error == nullptr) {
            char tag[9];
            if (affinity != nullptr)
                affinity_tag(affinity, i, log, tag);
            error = tl_array_file_create_file(file, iostat, rope_get_string(path), block_size, per_file,
                                              affinity != nullptr ? tag : nullptr, log);
            error = es_keep_first(error, tl_array_file_destroy(file, iostat, log));
        }
        rope_destroy(path);
    }
    return error;
}

errstack_t *tl_disk_array_open(tl_disk_array_t **out, const char *affinity, const char *prefix, const char *suffix,
                               uint32_t file_count, uint64_t blocks_per_run, uint32_t block_size,
                               uint64_t growth_step, bool direct, iostat_t *iostat, bool *repaired, log_t *log) {
    TL_ASSERT(out != nullptr, "NULL handle.");
    TL_ASSERT(file_count <= kMaxFiles, "Maximum files greater than allowed.");
    // Striping has no meaning with one file, and a run of 1 makes locate return the block number
    // unchanged.
    TL_ASSERT(file_count != 1 || blocks_per_run == 1, "blocks_per_run can't be set if max_file_count is 1");
    TL_ASSERT(file_count != kMaxFiles, "max_file_count can't be unlimited if max_file_size is not.");
    TL_ASSERT(file_count != 0, "Not enough files.");
    TL_ASSERT(blocks_per_run >= 1 && block_size != 0, "Invalid arguments.");
    check_affinity(affinity);
    *out = nullptr;
    bool repaired_local = false;

    auto *array = static_cast<tl_disk_array_t *>(mem_alloc(sizeof(tl_disk_array_t)));
    *array = tl_disk_array_t{};
    array->magic1 = TL_DISK_ARRAY_MAGIC1;
    array->magic2 = TL_DISK_ARRAY_MAGIC2;
    array->growth_step = growth_step;
    // List and ropes are made before the first step that can fail, because destroy frees them
    // without a test. Mutex and queue are still NULL from the zeroed record, and destroy skips
    // those.
    array->files = array_create_min_capacity(sizeof(tl_array_file_t *), file_count);
    array->prefix = rope_create(prefix);
    array->suffix = rope_create(suffix);
    array->file_count = file_count;
    array->blocks_per_run = blocks_per_run;
    array->block_size = block_size;
    array->direct = direct ? 1 : 0;

    errstack_t *error = sq_wrap_mutex_create(log, &array->growth_mutex, kRank, "%s (%s)", "Disk Array Growth Mutex",
                                             prefix);
    // A directory that had to be made counts as a repair, like a missing member.
    if (error == nullptr && file_count >= 2)
        error = ensure_directory(prefix, &repaired_local);
    if (error == nullptr)
        error = open_members(array, affinity, iostat, &repaired_local, log);
    // Comes before the capacities and the count, since it changes the length of the members both
    // are taken from.
    if (error == nullptr)
        error = repair_shape(array, iostat, &repaired_local);
    if (error == nullptr) {
        tl_mutex_lock(array->growth_mutex);
        set_capacities(array, iostat, &error);
        if (error == nullptr)
            array->block_count = recount(array);
        tl_mutex_unlock(array->growth_mutex);
    }
    // One worker fewer than members, because the thread that queues the jobs does a share itself.
    // A single file needs no queue, and the pointer stays NULL.
    if (error == nullptr && file_count >= 2)
        error = tl_array_file_queue_create(log, file_count - 1, prefix, &array->queue);
    // Also reported if open fails, as files may have been created or filled by then.
    if (repaired != nullptr)
        *repaired = repaired_local;
    if (error != nullptr) {
        // The error that stopped the open is returned; an error from cleaning up is dropped.
        errstack_t *ignored = destroy(array, iostat, log, false);
        if (ignored != nullptr)
            es_destroy(ignored);
        return error;
    }
    // The handle is published last, so on failure *out stays NULL.
    tl_disk_array_check(array, TL_CHECK_FULL);
    *out = array;
    return nullptr;
}

errstack_t *tl_disk_array_close(tl_disk_array_t *array, iostat_t *iostat, log_t *log) {
    tl_disk_array_check(array, TL_CHECK_FULL);
    // The array is freed even if an error comes back, so a failed close must not be tried again.
    return destroy(array, iostat, log, true);
}

errstack_t *tl_disk_array_exists(const char *prefix, const char *suffix, uint32_t file_count, iostat_t *iostat,
                                 log_t *log, bool *exists) {
    (void)iostat;
    (void)log;
    *exists = false;
    // If the directory is missing, the answer is plainly no, without probing member paths inside
    // it.
    if (file_count >= 2) {
        rope_t *dir = directory_text(prefix);
        bool is_directory = file_is_existing_directory(rope_get_string(dir));
        rope_destroy(dir);
        if (!is_directory)
            return nullptr;
    }
    for (uint32_t i = 0; i < file_count; ++i) {
        rope_t *path = member_path(prefix, suffix, file_count, i);
        bool present = false;
        errstack_t *error = file_exists(rope_get_string(path), &present);
        rope_destroy(path);
        // Returns NULL if the member is merely absent, leaving *exists false: one missing member
        // is enough for the array not to exist.
        if (error != nullptr || !present)
            return error;
    }
    *exists = true;
    return nullptr;
}

errstack_t *tl_disk_array_delete(const char *prefix, const char *suffix, uint32_t file_count, iostat_t *iostat,
                                 log_t *log) {
    (void)iostat;
    if (file_count == 1) {
        rope_t *path = member_path(prefix, suffix, 1, 0);
        bool present = false;
        errstack_t *error = file_exists(rope_get_string(path), &present);
        // A file that is already gone counts as deleted.
        if (error == nullptr && present)
            error = file_delete(rope_get_string(path), strlen(rope_get_string(path)), FT_FILE);
        rope_destroy(path);
        return error;
    }
    // The directory's path without trailing separators, so that a link is seen as one.
    std::string name = prefix;
    // Stops at one character, so that a path consisting of separators does not become empty.
    while (name.size() > 1 && path_is_separator(name.back()))
        name.pop_back();
    bool is_link = false;
    errstack_t *error = file_is_symbolic_link(name.c_str(), &is_link);
    if (error != nullptr)
        return error;
    // Has to be tested before the directory test below, which may look through the link. Only the
    // link is removed; the directory it leads to and its members stay.
    if (is_link) {
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Deleting symbolic link rather than the directory: %s.", name.c_str());
        return file_delete(name.c_str(), name.size(), FT_FILE);
    }
    // A missing directory counts as deleted, as a missing single file does above.
    if (!file_is_existing_directory(name.c_str()))
        return nullptr;
    return file_delete(name.c_str(), name.size(), FT_DIRECTORY);
}

errstack_t *tl_disk_array_rename(const char *old_prefix, const char *new_prefix, const char *suffix,
                                 uint32_t file_count) {
    if (file_count == 1) {
        rope_t *from = rope_create_printf("%s%s", old_prefix, suffix);
        rope_t *to = rope_create_printf("%s%s", new_prefix, suffix);
        errstack_t *error = file_rename(rope_get_string(from), strlen(rope_get_string(from)), rope_get_string(to),
                                        strlen(rope_get_string(to)), FT_FILE);
        rope_destroy(from);
        rope_destroy(to);
        return error;
    }
    // Only the directory gets a new name. The members inside are named by number and suffix,
    // without the prefix, so they stay valid.
    return file_rename(old_prefix, strlen(old_prefix), new_prefix, strlen(new_prefix), FT_DIRECTORY);
}

errstack_t *tl_disk_array_read_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first, uint64_t count,
                                      bool *short_read, void *buffer, uint64_t *bytes_read) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    TL_ASSERT(short_read != nullptr && bytes_read != nullptr, "Invalid arguments.");
    // *short_read works both ways: on entry it says whether the caller accepts a short read, on
    // return whether one happened.
    const bool consent = *short_read;
    // Collected over all runs. *bytes_read is set to the full size asked for even if this gets
    // raised, so the flag and not the byte count reveals a short read.
    bool raised = false;
    *bytes_read = 0;
    auto *out = static_cast<uint8_t *>(buffer);
    run_t runs[TL_DISK_ARRAY_BATCH];
    for (uint64_t done = 0; done < count;) {
        uint64_t batch = std::min<uint64_t>(TL_DISK_ARRAY_BATCH, count - done);
        uwide nruns = build_runs(array, first + done, batch, out + done * array->block_size, runs);
        for (uwide r = 0; r < nruns; ++r) {
            // A fresh copy for each run, since the call overwrites it with its result and the next
            // run needs the caller's consent again.
            bool flag = consent;
            errstack_t *error = tl_array_file_read_vector(member(array, runs[r].file), iostat, runs[r].first,
                                                          runs[r].vector, runs[r].pieces, &flag);
            if (error != nullptr) {
                *short_read = false;
                return error;
            }
            // Unlike skipping the rest of the batch, every run is read and the flag stays
            // raised once any run came back short, so no block is left unread.
            raised = raised || flag;
        }
        done += batch;
    }
    *short_read = raised;
    *bytes_read = count * array->block_size;
    return nullptr;
}

errstack_t *tl_disk_array_read_partial(tl_disk_array_t *array, iostat_t *iostat, uint64_t block, uint32_t offset,
                                       bool *short_read, void *buffer, uwide length) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // The range stays inside one block and so inside one member, which makes a single call enough.
    // The sum is taken in 64 bits so that it cannot wrap.
    TL_ASSERT(static_cast<uint64_t>(offset) + length <= array->block_size, "Attempt to read outside block.");
    uint32_t file = 0;
    uint64_t file_block = 0;
    locate(array, block, &file, &file_block);
    return tl_array_file_read_bytes(member(array, file), iostat, file_block, offset, short_read, buffer, length);
}

errstack_t *tl_disk_array_grow_for(tl_disk_array_t *array, iostat_t *iostat, uint64_t block) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // For callers that do not hold growth_mutex; grow_locked relies on it being held.
    tl_mutex_lock(array->growth_mutex);
    errstack_t *error = grow_locked(array, iostat, block);
    tl_mutex_unlock(array->growth_mutex);
    return error;
}

void tl_disk_array_recount(tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Takes growth_mutex itself, so it must be called without it.
    tl_mutex_lock(array->growth_mutex);
    array->block_count = recount(array);
    tl_mutex_unlock(array->growth_mutex);
}

// Ensures capacity for `last` and zero-fills from the stored count up to `first`.
static errstack_t *prepare_write(tl_disk_array_t *array, iostat_t *iostat, uint64_t first, uint64_t last) {
    // Capacity for the whole write is secured first, so that a failure to grow is reported before
    // any data is written.
    errstack_t *error = tl_disk_array_grow_for(array, iostat, last);
    if (error != nullptr)
        return error;
    uint64_t stored = tl_disk_array_get_block_count(array);
    // Fills the gap before a write that starts beyond the end: with 10 blocks stored and a write
    // at 14, blocks 10 to 13 become zeros. Without that, some members would be shorter than the
    // stripe layout needs for the new end.
    if (stored < first)
        error = tl_disk_array_zero_blocks(array, iostat, stored, first - stored, true);
    return error;
}

errstack_t *tl_disk_array_write_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first, uint64_t count,
                                       const void *buffer) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // The last block is computed as first + count - 1, which would wrap or name the block before
    // `first` if count were 0.
    TL_ASSERT(count >= 1, "Invalid arguments.");
    errstack_t *error = prepare_write(array, iostat, first, first + count - 1);
    // The array files only read from the pieces; the vector type is shared with reads.
    auto *data = const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer));
    run_t runs[TL_DISK_ARRAY_BATCH];
    // Ends at the first error. Runs already written stay on disk, so a failed write may have
    // changed part of the range.
    for (uint64_t done = 0; error == nullptr && done < count;) {
        uint64_t batch = std::min<uint64_t>(TL_DISK_ARRAY_BATCH, count - done);
        uwide nruns = build_runs(array, first + done, batch, data + done * array->block_size, runs);
        for (uwide r = 0; error == nullptr && r < nruns; ++r)
            error = tl_array_file_write_vector(member(array, runs[r].file), iostat, runs[r].first, runs[r].vector,
                                               runs[r].pieces);
        done += batch;
    }
    // Runs after a failure as well, because the gap or some of the runs may already have
    // lengthened members.
    tl_disk_array_recount(array);
    return error;
}

errstack_t *tl_disk_array_write_partial(tl_disk_array_t *array, iostat_t *iostat, uint64_t block, uint32_t offset,
                                        const void *buffer, uwide length) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    TL_ASSERT(static_cast<uint64_t>(offset) + length <= array->block_size, "Attempt to write outside single block.");
    // The block is both the first and the last one, so growth and gap filling work as for a
    // whole-block write.
    errstack_t *error = prepare_write(array, iostat, block, block);
    if (error == nullptr) {
        uint32_t file = 0;
        uint64_t file_block = 0;
        locate(array, block, &file, &file_block);
        error = tl_array_file_write_bytes(member(array, file), iostat, file_block, offset, buffer, length);
    }
    // Needed on failure too, since the gap filling may have added blocks before the error.
    tl_disk_array_recount(array);
    return error;
}

errstack_t *tl_disk_array_zero_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first, uint64_t count,
                                      bool extend) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Keeps first + count - 1 from going below the range.
    if (count == 0)
        return nullptr;
    errstack_t *error = tl_disk_array_grow_for(array, iostat, first + count - 1);
    run_t runs[TL_DISK_ARRAY_BATCH];
    for (uint64_t done = 0; error == nullptr && done < count;) {
        uint64_t batch = std::min<uint64_t>(TL_DISK_ARRAY_BATCH, count - done);
        // With a NULL buffer the runs carry positions and counts only, which is all that zeroing
        // needs.
        uwide nruns = build_runs(array, first + done, batch, nullptr, runs);
        for (uwide r = 0; error == nullptr && r < nruns; ++r) {
            uint64_t blocks = 0;
            for (uwide p = 0; p < runs[r].pieces; ++p)
                blocks += runs[r].vector[p].blocks;
            error = tl_array_file_zero_blocks(member(array, runs[r].file), iostat, runs[r].first, blocks, extend);
        }
        done += batch;
    }
    // block_count is not brought up to date here; the write functions, which come through
    // prepare_write, recount once at their end.
    return error;
}

errstack_t *tl_disk_array_release_partial(tl_disk_array_t *array, uint64_t block, uint32_t offset, uwide length) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    TL_ASSERT(uwide{offset} + length <= array->block_size, "Attempt to release outside single block.");
    uint32_t file = 0;
    uint64_t file_block = 0;
    locate(array, block, &file, &file_block);
    return tl_array_file_release_bytes(member(array, file), file_block, offset, length);
}

errstack_t *tl_disk_array_release_blocks(tl_disk_array_t *array, uint64_t first, uint64_t count) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    errstack_t *error = nullptr;
    for (uint64_t done = 0; error == nullptr && done < count;) {
        uint32_t file = 0;
        uint64_t start = 0;
        locate(array, first + done, &file, &start);
        uint64_t blocks = 1;
        // Extends the call while the next logical block is also the next one in the same member.
        // With 3 members and runs of 4, releasing 6 blocks from 2 gives two calls: 2 blocks of
        // member 0, then 4 of member 1. With a single file, the whole range is one call.
        for (; done + blocks < count; ++blocks) {
            uint32_t next_file = 0;
            uint64_t next = 0;
            locate(array, first + done + blocks, &next_file, &next);
            if (next_file != file || next != start + blocks)
                break;
        }
        error = tl_array_file_release_bytes(member(array, file), start, 0, blocks * array->block_size);
        done += blocks;
    }
    return error;
}

// How many of the first block_count blocks fall on one member. For 18 blocks, 3 members and runs
// of 4 there are 4 full runs: each member gets one, the fourth goes to member 0, and the 2 left
// over go to member 1, the one next in turn. The shares are 8, 6 and 4.
uint64_t tl_disk_array_file_share(const tl_disk_array_t *array, uint64_t block_count, uint32_t file) {
    TL_ASSERT(file < array->file_count, "Supplied file index exceeds the number of files.");
    const uint64_t d = array->blocks_per_run;
    const uint64_t n = array->file_count;
    uint64_t runs = block_count / d;
    uint64_t partial = runs % n;
    uint64_t share = d * (runs / n);
    if (file < partial)
        share += d;
    else if (file == partial)
        share += block_count % d;
    TL_ASSERT(share <= block_count, "Calculated block count greater than supplied block count.");
    return share;
}

errstack_t *tl_disk_array_truncate(tl_disk_array_t *array, iostat_t *iostat, uint64_t block_count,
                                   uint64_t *freed) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    *freed = 0;
    tl_mutex_lock(array->growth_mutex);
    // Nothing lies beyond the target, neither data nor spare capacity, so this function never
    // enlarges an array.
    if (block_count >= array->capacity) {
        tl_mutex_unlock(array->growth_mutex);
        return nullptr;
    }
    errstack_t *error = nullptr;
    uint64_t removed = 0;
    // Works from the last member to the first. The decrement inside the test lets the unsigned
    // index reach 0 without wrapping in the body.
    for (uint32_t i = array->file_count; error == nullptr && i-- > 0;) {
        tl_array_file_t *file = member(array, i);
        uint64_t share = tl_disk_array_file_share(array, block_count, i);
        // Below the stored count, data is cut off; otherwise only spare capacity is given back.
        // With 4 members of capacity 32, runs of 8 and 70 blocks stored, a target of 100 has
        // shares 28, 24, 24 and 24, so the members change by -4, -8, -8 and -8 and the data stays.
        if (block_count < array->block_count) {
            uint64_t before = tl_array_file_get_block_count(file);
            error = tl_array_file_truncate(file, iostat, share);
            // Measured from the member after the call, so a truncation that failed still counts
            // what it really removed.
            uint64_t after = tl_array_file_get_block_count(file);
            if (before > after)
                removed += before - after;
        } else if (tl_array_file_get_capacity(file) > share) {
            int64_t delta = static_cast<int64_t>(share) - static_cast<int64_t>(tl_array_file_get_capacity(file));
            error = tl_array_file_grow(file, iostat, delta, array->growth_step != 0);
        }
    }
    // Added up afresh because the members can now differ, and because after an error some still
    // have their old capacity.
    uint64_t capacity = 0;
    for (uint32_t i = 0; i < array->file_count; ++i)
        capacity += tl_array_file_get_capacity(member(array, i));
    array->capacity = capacity;
    // The minimum keeps the unsigned count from wrapping below 0.
    array->block_count -= std::min(removed, array->block_count);
    tl_mutex_unlock(array->growth_mutex);
    *freed = removed;
    return error;
}

errstack_t *tl_disk_array_flush(tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    errstack_t *error = nullptr;
    // All members are synced even after a failure, and the first error is returned. They are
    // synced one after another on the calling thread.
    for (uint32_t i = 0; i < array->file_count; ++i)
        error = es_keep_first(error, tl_array_file_sync(member(array, i)));
    return error;
}

uint64_t tl_disk_array_get_capacity(tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Read under the mutex because growth and truncation change it from other threads. The value
    // may be out of date once the function returns.
    tl_mutex_lock(array->growth_mutex);
    uint64_t value = array->capacity;
    tl_mutex_unlock(array->growth_mutex);
    return value;
}

uint64_t tl_disk_array_get_block_count(tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    tl_mutex_lock(array->growth_mutex);
    uint64_t value = array->block_count;
    tl_mutex_unlock(array->growth_mutex);
    return value;
}

uint64_t tl_disk_array_get_size(tl_disk_array_t *array) {
    return tl_disk_array_get_block_count(array) * array->block_size;
}

uint32_t tl_disk_array_get_block_size(const tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Set in open and not changed afterwards, so it needs no lock; the same holds for the file
    // count, prefix and suffix below.
    return array->block_size;
}

uint32_t tl_disk_array_get_file_count(const tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    return array->file_count;
}

const rope_t *tl_disk_array_get_prefix(const tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Still owned by the array: it ends with close and must not be destroyed by the caller.
    return array->prefix;
}

const rope_t *tl_disk_array_get_suffix(const tl_disk_array_t *array) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    return array->suffix;
}

// Gives the offset in bytes within the member. In the layout of 3 members and runs of 4, block 17
// is file block 5 of member 1, which with 8192-byte blocks is offset 40960.
uint32_t tl_disk_array_locate_block(const tl_disk_array_t *array, uint64_t block, uint64_t *offset) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    uint32_t file = 0;
    uint64_t file_block = 0;
    locate(array, block, &file, &file_block);
    *offset = file_block * array->block_size;
    return file;
}

rope_t *tl_disk_array_get_block_path(const tl_disk_array_t *array, uint64_t block, uint64_t *offset) {
    uint32_t file = tl_disk_array_locate_block(array, block, offset);
    // A new rope that the caller has to destroy, unlike the prefix and suffix getters.
    return member_path(rope_get_string(array->prefix), rope_get_string(array->suffix), array->file_count, file);
}

uwide tl_disk_array_plan(const tl_disk_array_t *array, uint64_t first, uint64_t count, tl_disk_array_call_t *calls,
                         uwide max) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // Does the same cutting and merging as tl_disk_array_read_blocks but no I/O, so the calls
    // listed are those a read of this range would make.
    run_t runs[TL_DISK_ARRAY_BATCH];
    uwide total = 0;
    uint32_t batch_number = 0;
    for (uint64_t done = 0; done < count; ++batch_number) {
        uint64_t batch = std::min<uint64_t>(TL_DISK_ARRAY_BATCH, count - done);
        uwide nruns = build_runs(array, first + done, batch, nullptr, runs);
        for (uwide r = 0; r < nruns; ++r, ++total) {
            // Skips storing but keeps counting. The result is the full number of calls, so a
            // caller can ask with max 0 first and then supply an array of that size.
            if (total >= max)
                continue;
            uint64_t blocks = 0;
            for (uwide p = 0; p < runs[r].pieces; ++p)
                blocks += runs[r].vector[p].blocks;
            calls[total] = tl_disk_array_call_t{batch_number, runs[r].file, runs[r].first, blocks};
        }
        done += batch;
    }
    return total;
}

tl_array_file_t *tl_disk_array_get_file(const tl_disk_array_t *array, uint32_t file) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    // The array keeps ownership and closes the file itself, so the pointer must not be used after
    // close.
    return member(array, file);
}

errstack_t *tl_disk_array_reconstruct(tl_disk_array_t *array, iostat_t *iostat, bool *reconstructed) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    *reconstructed = false;
    for (uint32_t i = 0; i < array->file_count; ++i) {
        errstack_t *error = tl_array_file_reconstruct(member(array, i), iostat, reconstructed);
        // Stops at the first member that fails or reports nothing reconstructed. The flag is
        // overwritten by each member, so on success it is true only if all of them were
        // reconstructed; NULL with a false flag means that one was not.
        if (error != nullptr || !*reconstructed)
            return error;
    }
    return nullptr;
}

errstack_t *tl_disk_array_quarantine_block(tl_disk_array_t *array, tl_quarantine_event_t *event, uint64_t block,
                                           const char *message, log_t *log) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    const uint64_t d = array->blocks_per_run;
    uint32_t f = 0;
    uint64_t b = 0;
    locate(array, block, &f, &b);
    tl_array_file_t *file = member(array, f);
    // The attachment covers the run around the block plus one neighbour on each side, in the
    // member's own block numbers. With runs of 4 and file block 5, the run starts at 4 and blocks
    // 3 to 8 are taken; if the member holds only 7 blocks, the last one is 6.
    uint64_t run = b / d * d;
    // The first run has no block before it, and 0 - 1 would wrap.
    uint64_t first = run == 0 ? 0 : run - 1;
    uint64_t held = tl_array_file_get_block_count(file);
    uint64_t last = run + d;
    if (last >= held)
        last = held == 0 ? 0 : held - 1;
    // A block beyond the member's data still gets itself attached (read as zeros).
    last = std::max(last, b);
    uint64_t blocks = last - first + 1;
    uint64_t size = blocks * array->block_size;
    // The attachment's size is passed on as 32 bits, so very large runs or blocks are refused and
    // not cut short.
    TL_ASSERT(size <= UINT32_MAX, "Invalid arguments.");
    void *buffer = mem_alloc(size);
    bool short_read = false;
    errstack_t *error = tl_array_file_read_blocks(file, nullptr, first, blocks, &short_read, buffer);
    if (error == nullptr) {
        rope_t *path = tl_array_file_get_name(file);
        // The skip counts from the start of the attachment, not of the member file: for block 5 in
        // an attachment that starts at block 3 it is 2.
        rope_t *command = rope_create_printf(
            "Command to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=%u count=1 skip=%llu",
            array->block_size, static_cast<unsigned long long>(b - first));
        rope_t *description = rope_create_printf(
            "%s\nBlocks %llu through %llu of size %u from file %s\n%s", message,
            static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), array->block_size,
            rope_get_string(path), rope_get_string(command));
        // From here on the result is that of attaching; the temporaries below are freed whether it
        // succeeded or not.
        error = tl_quarantine_event_attach(event, log, rope_get_string(description), buffer,
                                           static_cast<uint32_t>(size));
        rope_destroy(description);
        rope_destroy(command);
        rope_destroy(path);
    }
    mem_free(buffer);
    return error;
}
