/*
 * Holds a table of numbered 64-bit values in memory behind one mutex and stores it as a single
 * file of count, values and MD5 digest. Reading tries the file, then a backup copy, and falls back
 * to the defaults in STATES; writing replaces the whole file. Two flags steer the writes: dirty
 * marks any difference from the file, commit_dirty the changes a commit has to store, and a
 * successful write clears both. Functions ending in _locked expect the mutex to be held. BLOB
 * sequence numbers are reserved in runs, so the file may hold a higher number than the table.
 */
#include "engine/sq_states.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/path_syntax.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_states";

namespace {

// A row's position in STATES has to equal its number, because values, names and defaults are found
// by index. The row with the null name ends the table, and its number must equal SQ_STATES_COUNT;
// reset_locked checks both.
struct state_row_t {
    uint64_t number;
    // SQ_STATES_NOT_RECORDED as a default means that no choice was made yet: the getter of such a
    // state replaces it with the configured value on first use.
    uint64_t default_value;
    const char *name;
};

// One row per state, then the terminating row.
constexpr state_row_t STATES[] = {
    {0, 0, "SQ_STATES_HAS_SIFTED_INDEX"},
    {1, 0, "SQ_STATES_UNCLEAN_SHUTDOWN"},
    {2, 0, "SQ_STATES_REPOPULATE_INDEX_CLUSTER"},
    {3, 0, "SQ_STATES_INTEGRITY_TAG"},
    {4, 0, "SQ_STATES_UPGRADE_CLUSTER_HEADER_STATE"},
    {5, 0, "SQ_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT"},
    {6, 0, "SQ_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT"},
    {7, 0, "SQ_STATES_CLUSTER_TABLE_UPGRADING_VERSION"},
    {8, 0, "SQ_STATES_MAX_CLUSTER_RUN_SIZE"},
    {9, 0, "SQ_STATES_MIN_INDEX_FREQUENCY"},
    {10, 0, "SQ_STATES_MAX_INDEX_FREQUENCY"},
    {11, 1, "SQ_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC"},
    {12, SQ_STATES_NOT_RECORDED, "SQ_STATES_INITIAL_COMPRESSION_FUNCTION"},
    {13, 0, "SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER"},
    {14, 0, "SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET"},
    {15, 0, "SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET"},
    {16, 0, "SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP"},
    {17, 0, "SQ_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE"},
    {18, 0, "SQ_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS"},
    {19, 0, "SQ_STATES_REFERENCE_JOURNAL_TAIL_OFFSET"},
    {20, 0, "SQ_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET"},
    {21, 0, "SQ_STATES_REFERENCE_COUNTS_SUSPECT"},
    {22, 0, "SQ_STATES_CLUSTER_CACHE2_INDEX_AGE"},
    {23, 0, "SQ_STATES_MASTER_JOURNAL_COUNT"},
    {24, 1, "SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED"},
    {25, 0, "SQ_STATES_BLOB_REFERENCE_COUNTS_INVALID"},
    {26, SQ_STATES_NOT_RECORDED, "SQ_STATES_STORE_COMPACT_CLUSTERS"},
    {27, 0, "SQ_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG"},
    {28, 0, "SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES"},
    {29, 0, "SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS"},
    {30, 0x0D80313E, "SQ_STATES_CLUSTER_TABLE_VERIFY"},
    {31, 0, "SQ_STATES_BLOB_TREE_SUB_TREE_COUNT"},
    {32, 0xFFFFFFFF, "SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME"},
    {33, 0xFFFFFFFF, "SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME"},
    {34, 0xFFFFFFFF, "SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME"},
    {35, 0xFFFFFFFF, "SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME"},
    {36, 0, "SQ_STATES_COMPACT_DISABLED"},
    {37, 0x56A6D861, "SQ_STATES_RCVOL_PHASE"},
    {38, 0, "SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT"},
    {39, 0, "SQ_STATES_CLUSTER_BODY_EPOCH"},
    {40, 0, "SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS"},
    {41, 0, "SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY"},
    {42, 0, "SQ_STATES_RCVOL_BATCH_IN_PROGRESS"},
    {43, 0, "SQ_STATES_INDEX_SAVED_TIME_STAMP"},
    {44, 0, nullptr},
};

// "admin/states.dat" and "backup/" with this platform's separator.
struct state_paths_t {
    // With a one-character separator the texts take 17 and 8 bytes including the terminating zero,
    // so both fit.
    char states_file[32];
    char backup_directory[16];
    state_paths_t() {
        snprintf(states_file, sizeof states_file, "admin%sstates.dat", PATH_SEPARATOR_TEXT);
        snprintf(backup_directory, sizeof backup_directory, "backup%s", PATH_SEPARATOR_TEXT);
    }
};

// Built on the first call and kept; C++ makes the initialisation of a local static happen once
// even when threads race for it.
const state_paths_t &state_paths() {
    static const state_paths_t paths;
    return paths;
}

// The numbers are row positions in STATES, so a row that moves there has to be moved here too.
bool is_boolean(uint64_t number) {
    return number == 24 || number == 25 || number == 28 || number == 29 || number == 40 || number == 42;
}

// The pointer is good only while the mutex is held: parse_locked may lengthen the array, which can
// move its storage.
uint64_t *value_at(sq_states *states, uwide number) {
    return static_cast<uint64_t *>(array_get(states->values, number));
}

// Every state back to its default; the mutex is held. States beyond the table
// (from a longer file read earlier) have no default and become 0.
void reset_locked(sq_states *states) {
    for (uwide i = 0; i < states->count; ++i) {
        uint64_t value = 0;
        if (i < SQ_STATES_COUNT) {
            if (STATES[i].number != i) {
                TL_FAIL("Missing/out of order states in STATES.");
                return;
            }
            value = STATES[i].default_value;
        }
        *value_at(states, i) = value;
    }
    // Fits the default 0 of the last sequence number: the first BLOB gets 1, which is above 0 and
    // so reserves a run. The dirty flags are not touched, so a reset by itself does not cause a
    // write.
    states->sequence_reserved = 0;
    TL_ASSERT(STATES[SQ_STATES_COUNT].number == SQ_STATES_COUNT, "STATES has bonus state.");
}

// 4 bytes of count, 8 for each value and 16 of digest: the 44 states of the table take 8 * 44 + 20
// = 372 bytes.
uwide file_size_locked(const sq_states *states) { return 8 * static_cast<uwide>(states->count) + 20; }

// Lowest byte first, whatever the machine's own order: 0x0D80313E becomes 3E 31 80 0D. Going byte
// by byte also avoids unaligned access, as the values start at offset 4.
void put_le32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts at the highest byte, so that each shift makes room for the next lower one.
uint32_t get_le32(const uint8_t *in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

uint64_t get_le64(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// The count comes first, then the values in order, then the digest over both. The last sequence
// number goes in as it stands in the table; sq_states_write puts the reserved one over it. The
// caller destroys the rope.
rope_t *serialise_locked(sq_states *states) {
    uwide size = file_size_locked(states);
    rope_t *image = rope_create_length(size);
    uint8_t *data = rope_get_data(image);
    put_le32(data, states->count);
    uwide at = 4;
    for (uwide i = 0; i < states->count; ++i, at += 8)
        put_le64(data + at, *value_at(states, i));
    sf_md5_digest_buffer(data, at, data + at);
    at += SF_MD5_DIGEST_SIZE;
    TL_ASSERT(at == size && rope_get_length(image) == size, "Serialised states size is incorrect.");
    return image;
}

// Whether `length` loaded bytes carry a good digest.
bool digest_matches(const uint8_t *data, uint32_t length) {
    // Without this test the unsigned subtraction below would wrap for a short file. Lengths of 17
    // to 19 can still pass with a fitting digest; parse_locked turns them down, as its smallest
    // expected length is 20.
    if (length <= SF_MD5_DIGEST_SIZE)
        return false;
    uint8_t digest[SF_MD5_DIGEST_SIZE];
    sf_md5_digest_buffer(data, length - SF_MD5_DIGEST_SIZE, digest);
    return memcmp(digest, data + length - SF_MD5_DIGEST_SIZE, SF_MD5_DIGEST_SIZE) == 0;
}

// Loads one copy; true when it is valid. Missing and damaged copies are logged with
// `suffix` appended.
bool load_copy(log_t *log, sq_statistics_t *stats, const char *path, const char *suffix, uint8_t *data,
               uint32_t *length) {
    bool missing = false;
    *length = 0;
    // The missing flag only chooses between the two log messages. The error is destroyed here in
    // both cases, so the caller learns no more than that this copy is of no use.
    errstack_t *error = sq_wrap_file_load(stats, log, true, path, SQ_STATES_FILE_MAXIMUM, 0, &missing, data, length);
    if (error != nullptr) {
        if (missing)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "The states file %s is missing.%s", path,
                       suffix);
        else
            log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                                   "States file %s could not be read.%s", path, suffix);
        es_destroy(error);
        return false;
    }
    if (!digest_matches(data, *length)) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "States file %s checksum mismatch.%s", path,
                   suffix);
        return false;
    }
    return true;
}

// Takes the values from a copy whose digest matched; the mutex is held.
errstack_t *parse_locked(sq_states *states, log_t *log, sq_statistics_t *stats, const uint8_t *data,
                         uint32_t length, bool read_only) {
    // Widened to 64 bits so that 8 * count + 20 cannot overflow for any 32-bit count. The length
    // is compared before anything in the table changes.
    uint64_t count = get_le32(data);
    uint64_t expected = 8 * count + 20;
    if (length != expected)
        return es_create(SQ_ERROR_CORRUPT, "States file length is %llu. Expected %llu.",
                         static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected));
    // A file with more states than the table lengthens the array, and the count never shrinks
    // again. The extra values are thereby written back by the next write instead of being lost.
    if (count > states->count) {
        array_set_length(states->values, count);
        states->count = static_cast<uint32_t>(count);
    }
    for (uwide i = 0; i < count; ++i) {
        uint64_t value = get_le64(data + 4 + 8 * i);
        // A value that fails only causes a warning. The extra states of a longer file each get one
        // too, since their numbers are outside the table.
        errstack_t *complaint = sq_states_validate_value(static_cast<uint32_t>(i), value);
        if (complaint != nullptr) {
            log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, complaint);
            es_destroy(complaint);
        }
        *value_at(states, i) = value;  // kept in both cases
    }
    // With 40 states in the file, length is 340 against 372 for the table; the 32 bytes of growth
    // are counted here, ahead of the write. States missing from the file keep the value they had.
    // Read-only use leaves the flags alone.
    if (!read_only && length < file_size_locked(states)) {
        // An older, shorter file: the next write stores the longer one.
        if (stats != nullptr)
            sq_statistics_add(stats, log, SQ_STAT_DISK, static_cast<int64_t>(file_size_locked(states) - length));
        states->dirty = true;
        states->commit_dirty = true;
    }
    // The file holds the end of the last reserved run, so the next number lies above every number
    // given from that run, and taking it reserves a new one.
    states->sequence_reserved = *value_at(states, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER);
    return nullptr;
}

}  // namespace

sq_states *sq_states_create() {
    auto *states = static_cast<sq_states *>(mem_alloc(sizeof(sq_states)));
    // The memory is raw, and zeroing it also clears both dirty flags. Only defaults are in the
    // table afterwards; the file is loaded by sq_states_read.
    memset(states, 0, sizeof *states);
    states->magic1 = SQ_STATES_MAGIC1;
    states->magic2 = SQ_STATES_MAGIC2;
    states->values = array_create_length(sizeof(uint64_t), SQ_STATES_COUNT);
    states->count = SQ_STATES_COUNT;
    states->mutex = tl_mutex_create("sq_states_mutex", false, TL_MUTEX_RANK_NONE);
    // Needs values and count to be set already. No lock is taken, because no one else has the
    // pointer yet.
    reset_locked(states);
    return states;
}

void sq_states_destroy(sq_states *states) {
    if (states == nullptr)
        return;
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    array_destroy(states->values);
    tl_mutex_destroy(states->mutex);
    states->values = nullptr;
    states->mutex = nullptr;
    states->magic1 = SQ_STATES_DEAD1;
    states->magic2 = SQ_STATES_DEAD2;
    mem_free(states);
}

// The tests run from cheap to deep, each relying on those before it: the marks are read only once
// the pointer is known not to be null. SQ_STATES_CHECK_POINTER stops after the marks.
void sq_states_check(const sq_states *states, uint32_t strength) {
    if (strength != SQ_STATES_CHECK_POINTER && strength != SQ_STATES_CHECK_MEMBERS && strength != SQ_STATES_CHECK_DEEP)
        TL_FAIL("Invalid check strength.");
    else if (states == nullptr)
        TL_FAIL("States is NULL.");
    else if (states->magic1 != SQ_STATES_MAGIC1)
        TL_FAIL("States MAG1.");
    else if (states->magic2 != SQ_STATES_MAGIC2)
        TL_FAIL("States MAG2.");
    else if (strength == SQ_STATES_CHECK_POINTER)
        return;
    else if (states->values == nullptr)
        TL_FAIL("States array.");
    else if (states->mutex == nullptr)
        TL_FAIL("States mutex.");
}

uint64_t sq_states_get(sq_states *states, uint32_t number) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    // Compared with the table's size, not states->count, so the extra states of a longer file
    // cannot be reached. The count starts at this size and only grows, which keeps the index
    // inside the array.
    if (number >= SQ_STATES_COUNT) {
        TL_FAIL("State out of range.");
        return 0;
    }
    tl_mutex_lock(states->mutex);
    uint64_t value = *value_at(states, number);
    tl_mutex_unlock(states->mutex);
    return value;
}

void sq_states_set(sq_states *states, uint32_t number, uint64_t value) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    if (number >= SQ_STATES_COUNT) {
        TL_FAIL("State out of range.");
        return;
    }
    tl_mutex_lock(states->mutex);
    uint64_t *cell = value_at(states, number);
    // Setting the value already held leaves both flags alone and so costs no write.
    if (*cell != value) {
        *cell = value;
        states->dirty = true;
        // A change of one of these three states sets dirty alone: it goes to the file with the
        // next write but does not make a commit store it.
        if (!sq_states_is_recovered_hint(number))
            states->commit_dirty = true;
        // This also allows the number to be lowered: with 9000 reserved, setting 5000 puts 5000 in
        // the file. Without it the old reservation would be written instead.
        if (number == SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER)
            states->sequence_reserved = value;  // a value set is written as it stands
    }
    tl_mutex_unlock(states->mutex);
}

bool sq_states_is_recovered_hint(uint32_t number) {
    return number == SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET || number == SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET ||
           number == SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP;
}

// Wherever this flag is set, dirty is set with it, so a true result here means that
// sq_states_write will write even without force.
bool sq_states_is_commit_dirty(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    bool dirty = states->commit_dirty;
    tl_mutex_unlock(states->mutex);
    return dirty;
}

bool sq_states_is_dirty(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    bool dirty = states->dirty;
    tl_mutex_unlock(states->mutex);
    return dirty;
}

// Can be above SQ_STATES_COUNT after a longer file was read, so it is no bound for the numbers
// that sq_states_get accepts.
uint32_t sq_states_count(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    uint32_t count = states->count;
    tl_mutex_unlock(states->mutex);
    return count;
}

// The first call records the configured value, and later calls return the record even if the
// setting has changed since. Only dirty is set, so the record reaches the file with the next
// write; after a crash before that, the choice is made again from the settings.
uint32_t sq_states_get_initial_compression(sq_states *states, const sq_settings *settings) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    int64_t configured = sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION);
    tl_mutex_lock(states->mutex);
    uint64_t *cell = value_at(states, SQ_STATES_INITIAL_COMPRESSION_FUNCTION);
    if (*cell == SQ_STATES_NOT_RECORDED) {
        *cell = static_cast<uint64_t>(configured);
        states->dirty = true;
    }
    auto value = static_cast<uint32_t>(*cell);
    tl_mutex_unlock(states->mutex);
    return value;
}

bool sq_states_get_store_compact_clusters(sq_states *states, const sq_settings *settings) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    bool configured = sq_settings_get_integer(settings, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) != 0;
    tl_mutex_lock(states->mutex);
    uint64_t *cell = value_at(states, SQ_STATES_STORE_COMPACT_CLUSTERS);
    if (*cell == SQ_STATES_NOT_RECORDED) {
        *cell = configured ? 1 : 0;
        states->dirty = true;
    }
    // Only 1 counts as true; a value such as 2, which the reader would accept, gives false.
    bool value = *cell == 1;
    tl_mutex_unlock(states->mutex);
    return value;
}

uint64_t sq_states_next_cluster_body_epoch(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    // Raised before it is returned, so the first epoch is 1 and 0 can only come from a wrap.
    // Unlike BLOB numbers there is no reserved run: each epoch marks the commit dirty.
    uint64_t value = ++*value_at(states, SQ_STATES_CLUSTER_BODY_EPOCH);
    states->dirty = true;
    states->commit_dirty = true;
    tl_mutex_unlock(states->mutex);
    TL_ASSERT(value != 0, "Invalid cluster body epoch number found (possible overflow).");
    return value;
}

// Most numbers are given without a commit write. If the file held 1000, the first call returns
// 1001 and reserves up to 1001 + SQ_STATES_BLOB_SEQUENCE_RESERVE; the calls up to that bound set
// only dirty. Numbers of a run left unused are skipped after a reload, so the sequence rises but
// has gaps.
uint64_t sq_states_next_blob_sequence(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    uint64_t value = ++*value_at(states, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER);
    states->dirty = true;
    // Past the reserved run: a new run is reserved, which the commit of the BLOB that
    // takes the number writes to the file.
    if (value > states->sequence_reserved) {
        states->sequence_reserved = value + SQ_STATES_BLOB_SEQUENCE_RESERVE;
        states->commit_dirty = true;
    }
    tl_mutex_unlock(states->mutex);
    // The upper half of the 64-bit range is negative as a signed number and is refused along with
    // 0.
    TL_ASSERT(static_cast<int64_t>(value) > 0, "Invalid BLOB sequenece number found (possible overflow).");
    return value;
}

uint32_t sq_states_next_sub_tree_id(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    uint64_t *cell = value_at(states, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT);
    // Returns the value before the increment: IDs start at 0 and the state holds the next one to
    // give. 0xFFFFFFFF is the last that passes the check below.
    uint64_t value = (*cell)++;
    states->dirty = true;
    states->commit_dirty = true;
    tl_mutex_unlock(states->mutex);
    TL_ASSERT(value <= 0xFFFFFFFF, "Next sub-tree ID is out of range.");
    return static_cast<uint32_t>(value);
}

const char *sq_states_name(uint32_t number) {
    if (number >= SQ_STATES_COUNT) {
        TL_FAIL("State value is unknown.");
        return "";
    }
    return STATES[number].name;
}

// The search stops before the end row, whose name is null. A null text and an unknown name both
// give -1.
int32_t sq_states_number_from_name(const char *text) {
    if (text == nullptr)
        return -1;
    for (uint32_t i = 0; i < SQ_STATES_COUNT; ++i)
        if (tl_string_equal(STATES[i].name, text, TL_CASE_INSENSITIVE))
            return static_cast<int32_t>(i);
    return -1;
}

// Returns null for an acceptable value, otherwise an error that the caller destroys. It is a
// separate step: sq_states_set stores a value without asking it.
errstack_t *sq_states_validate_value(uint32_t number, uint64_t value) {
    if (number >= SQ_STATES_COUNT)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "State field %d is invalid.", static_cast<int>(number));
    if (is_boolean(number) && value > 1)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "State \"%s\" contains invalid value (%lld). Should contain a boolean (0/1) value.",
                         STATES[number].name, static_cast<long long>(value));
    return nullptr;
}

uwide sq_states_file_size(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    uwide size = file_size_locked(states);
    tl_mutex_unlock(states->mutex);
    return size;
}

// A picture of the table in memory: inside a reserved run its last sequence number is lower than
// the one in the file, and so the digest differs as well.
rope_t *sq_states_serialise(sq_states *states) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    tl_mutex_lock(states->mutex);
    rope_t *image = serialise_locked(states);
    tl_mutex_unlock(states->mutex);
    return image;
}

errstack_t *sq_states_write(sq_states *states, log_t *log, sq_statistics_t *stats, const char *path, bool force) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    TL_ASSERT(path != nullptr, "NULL path.");
    // Held until the file is replaced and the flags are cleared. If it were released in between, a
    // change made meanwhile would miss the image, yet its flag would be cleared and it would not
    // be written.
    tl_mutex_lock(states->mutex);
    errstack_t *error = nullptr;
    if (force || states->dirty) {
        // Only the image gets the reserved number; the table keeps the last one given, so
        // numbering goes on without a gap while the process runs. State 13 starts at byte 4 + 8 *
        // 13 = 108.
        uint64_t reserved = states->sequence_reserved;
        const uint64_t sequence = *value_at(states, SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER);
        if (sequence > reserved)
            reserved = sequence;
        rope_t *image = serialise_locked(states);
        // The file holds the reserved number: the numbers given up to it are safe
        // from reuse after a crash without a write each.
        put_le64(rope_get_data(image) + 4 + 8 * SQ_STATES_LAST_BLOB_SEQUENCE_NUMBER, reserved);
        uint8_t *data = rope_get_data(image);
        const uwide body = 4 + 8 * static_cast<uwide>(states->count);
        // The digest made by serialise_locked covers the number just replaced, so it has to be
        // computed again or the file would fail its check when read.
        sf_md5_digest_buffer(data, body, data + body);
        // Written beside the file and renamed over it: a crash while writing leaves
        // the old or the new file whole, never a torn one.
        error = sq_wrap_file_replace(stats, log, true, path, rope_get_data(image),
                                     static_cast<uint32_t>(rope_get_length(image)));
        // After a failure both flags stay set, and the next call tries the write again.
        if (error != nullptr) {
            es_push(error, "Error writing states to states file.");
        } else {
            states->dirty = false;
            states->commit_dirty = false;
        }
        rope_destroy(image);
    }
    tl_mutex_unlock(states->mutex);
    return error;
}

// Loads into a private buffer first and takes the mutex only to fill the table, so other threads
// do not wait for the disk. On any failure the table ends up with its defaults and an error is
// returned.
errstack_t *sq_states_read(sq_states *states, log_t *log, sq_statistics_t *stats, const char *path, bool read_only) {
    sq_states_check(states, SQ_STATES_CHECK_MEMBERS);
    TL_ASSERT(path != nullptr, "NULL path.");
    auto *data = static_cast<uint8_t *>(mem_alloc(SQ_STATES_FILE_MAXIMUM));
    uint32_t length = 0;
    bool valid = load_copy(log, stats, path, " Trying to read backup file...", data, &length);
    // The backup is tried only for a main file that is missing, unreadable or has a wrong digest.
    // A good digest with a wrong length counts as valid here and fails later in parse_locked.
    // Read-only use skips the backup, since using it would also rewrite the main file.
    if (!valid && !read_only) {
        rope_t *backup = sq_states_backup_path(path);
        if (backup != nullptr) {
            valid = load_copy(log, stats, rope_get_string(backup), "", data, &length);
            if (valid) {
                // The backup repairs the main file; a failed copy changes nothing here.
                rope_t *main_path = rope_create(path);
                errstack_t *ignored = sq_wrap_file_copy(stats, log, true, backup, main_path);
                if (ignored != nullptr)
                    es_destroy(ignored);
                rope_destroy(main_path);
            }
            rope_destroy(backup);
        }
    }
    errstack_t *error = nullptr;
    tl_mutex_lock(states->mutex);
    if (valid) {
        error = parse_locked(states, log, stats, data, length, read_only);
        if (error != nullptr) {
            es_push(error, "The states file \"%s\" is invalid.", path);
            // Values loaded by an earlier read are dropped too, so that the table does not go on
            // with contents the file no longer confirms.
            reset_locked(states);
        }
    } else {
        reset_locked(states);
        error = es_create(SQ_ERROR_STORE_IO, "Unable to read the states files.");
    }
    tl_mutex_unlock(states->mutex);
    mem_free(data);
    return error;
}

// Copies the file as it is on disk and does not look at the table, so changes in memory have to be
// written before. A path without the states file part has no backup place and returns null, as
// success does.
errstack_t *sq_states_backup(log_t *log, sq_statistics_t *stats, const char *path) {
    TL_ASSERT(path != nullptr, "NULL path.");
    rope_t *backup = sq_states_backup_path(path);
    if (backup == nullptr)
        return nullptr;
    uint64_t old_size = 0;
    uint64_t allocated = 0;
    errstack_t *error = sq_wrap_file_get_size(true, rope_get_string(backup), &allocated, &old_size, nullptr);
    if (error != nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "The states backup file %s is missing.",
                   rope_get_string(backup));
        es_destroy(error);
        // Any failure to get the size counts as no old backup, and the statistic then grows by the
        // whole new size. Otherwise only the difference counts: from 340 to 372 bytes adds 32.
        old_size = 0;
    }
    rope_t *source = rope_create(path);
    error = sq_wrap_file_copy(stats, log, true, source, backup);
    if (error == nullptr) {
        uint64_t new_size = 0;
        // Only the statistic depends on this size, so an error here is dropped and the backup
        // still succeeds.
        errstack_t *sizing = sq_wrap_file_get_size(true, rope_get_string(backup), &allocated, &new_size, nullptr);
        if (sizing != nullptr)
            es_destroy(sizing);
        else if (stats != nullptr)
            sq_statistics_add(stats, log, SQ_STAT_DISK,
                              static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
    }
    rope_destroy(source);
    rope_destroy(backup);
    return error;
}

// Attaches the table as it is in memory, whether or not it was written. The serialising takes and
// releases the mutex by itself, so it must not be held by the caller.
errstack_t *sq_states_dump_to_quarantine(sq_states *states, tl_quarantine_event_t *event, log_t *log) {
    rope_t *image = sq_states_serialise(states);
    errstack_t *error = tl_quarantine_event_attach(event, log, "serialized states", rope_get_data(image),
                                                   static_cast<uint32_t>(rope_get_length(image)));
    rope_destroy(image);
    return error;
}

// Puts the backup directory in front of the states file part: "/store/admin/states.dat" becomes
// "/store/backup/admin/states.dat". The first whole match is used, and text after it is kept. Null
// means that the path has no such part; otherwise the caller destroys the rope.
rope_t *sq_states_backup_path(const char *path) {
    TL_ASSERT(path != nullptr, "NULL path.");
    if (path == nullptr)
        return nullptr;
    const char *part = state_paths().states_file;
    uwide part_length = strlen(part);
    // After a partial match the search goes on one character further. A match at the very start
    // has no character before it, which is why that case is tested before found[-1] is read.
    for (const char *found = strstr(path, part); found != nullptr; found = strstr(found + 1, part)) {
        // Only a whole component counts: "myadmin/states.dat" is no states file part.
        if (found != path && !path_is_separator(found[-1]))
            continue;
        rope_t *backup = rope_create_bytes(path, static_cast<uwide>(found - path));
        rope_append_string(backup, state_paths().backup_directory);
        rope_append_bytes(backup, found, part_length);
        rope_append_string(backup, found + part_length);
        return backup;
    }
    return nullptr;
}
