/*
 * Stores keyed chains of data segments, called strands, in two files: a B+ tree index maps key and
 * serial to user data and a first segment address, and a disk heap holds the segments, each linked
 * to the next. An open strand carries a map of offsets and addresses that grows as the chain is
 * read. Operations take the system's shared mutex, exclusively for changes. A generation counter,
 * moved on when files are reopened, closed or upgraded, makes older strands and iterators stale.
 * New heap data is stored before the index element that names it. Strands must be closed before
 * their system.
 */
#include "storage/tl_strand.h"

#include <bit>
#include <cinttypes>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_strand";

namespace {

using ull = unsigned long long;

constexpr const char *DATA_SUFFIX = "_data.dat";
constexpr const char *INDEX_SUFFIX = "_index";
// When the heap has loaded, files left under this suffix make tl_strand_system_open stop before it
// opens the index.
constexpr const char *REPAIR_SUFFIX = "_index_rec";
// Appended with an underscore to the index path, so the working copy for a system N is
// N_index_user_data_upgrade beside N_index.
constexpr const char *UPGRADE_SUFFIX = "user_data_upgrade";

// Open-test references of the system operations.
constexpr const char *REF_LAST_KEY = "Internal reference #CE8DE5DC.";
constexpr const char *REF_COUNT = "Internal reference #1D97F7B2.";
constexpr const char *REF_UPGRADE = "Internal reference #3683B47C.";
constexpr const char *REF_HEAP_STATISTICS = "Internal reference #E05D7159.";
constexpr const char *REF_FREE_LIST_DUMP = "Internal reference #CB09C56E.";
constexpr const char *REF_DUMP = "Internal reference #69001D56.";
constexpr const char *REF_EMPTY_CACHES = "Internal reference #95F97FC2.";
constexpr const char *REF_ITERATOR = "Internal reference #416CCF3A.";
constexpr const char *REF_OPEN_STRAND = "Internal reference #A6AC8B30.";
// Shared by tl_strand_create, the store and sync steps and tl_strand_create_stored, so the
// reference alone does not tell which of them reported.
constexpr const char *REF_CREATE_STRAND = "Internal reference #1150DC53.";
// Stale references of the strand operations.
constexpr const char *REF_QUARANTINE = "Internal reference ##0C569ADA.";
constexpr const char *REF_UPDATE = "Internal reference #53CECB02.";
constexpr const char *REF_REPLACE_FIRST = "Internal reference #75078468.";
constexpr const char *REF_WRITE = "Internal reference #568622BB.";
constexpr const char *REF_READ_ALL = "Internal reference #7792D723.";
constexpr const char *REF_READ = "Internal reference #75F0A57B.";
// Also used by tl_strand_system_drop_data, which deletes heap data that has no strand.
constexpr const char *REF_DELETE = "Internal reference #75078469.";
// Stale references of the strand iterator.
constexpr const char *REF_ITERATOR_NEXT = "Internal reference #D2A8EAC6.";
constexpr const char *REF_ITERATOR_RESYNC = "Internal reference #15B6DF02.";

// Holds the system's shared mutex in one mode for a scope.
class SystemLock {
public:
    // The mode is remembered because the unlock has to name the same mode as the lock.
    SystemLock(tl_strand_system_t *system, uint32_t mode) : mutex_(&system->mutex), mode_(mode) {
        mutex_shared_lock(mutex_, mode_);
    }
    // Releases the mutex on the early returns used throughout. The scope must end before the
    // system itself is freed, which is why tl_strand_system_close holds its lock in an inner
    // block.
    ~SystemLock() { mutex_shared_unlock(mutex_, mode_); }
    // A copy would unlock the same mutex a second time.
    SystemLock(const SystemLock &) = delete;
    SystemLock &operator=(const SystemLock &) = delete;

private:
    mutex_shared_t *mutex_;
    uint32_t mode_;
};

constexpr uint32_t SHARED = MUTEX_SHARED_LOCK_SHARED;
constexpr uint32_t EXCLUSIVE = MUTEX_SHARED_LOCK_EXCLUSIVE;

const char *text(const rope_t *rope) { return rope_get_string(rope); }

// The caller destroys the rope that comes back.
rope_t *system_path(const tl_strand_system_t *system, const char *suffix) {
    return tl_strand_system_path(text(system->directory), text(system->name), suffix);
}

// Readable and writable are separate states: a heap that needs a repair can be read but not
// changed. Reading paths ask this function, changing paths ask heap_writable.
bool heap_readable(const tl_strand_system_t *system) {
    return system->heap != nullptr && tl_disk_heap_is_readable(system->heap);
}

bool heap_writable(const tl_strand_system_t *system) {
    return system->heap != nullptr && tl_disk_heap_is_writable(system->heap);
}

// Changes need a heap open for writing; a heap that was opened but still needs a
// repair is reported, never handed a write.
errstack_t *require_writable(tl_strand_system_t *system, const char *reference) {
    // The open test runs first, so the second error is raised only for a heap that can be read but
    // not written.
    errstack_t *error = tl_strand_system_require_open(system, reference);
    if (error == nullptr && !heap_writable(system)) {
        error = es_create(TL_STRAND_ERROR_DATA_NOT_OPEN, "Strand system data not open. %s", reference);
        es_push(error, "Strand system data needs repair before it can be changed.");
    }
    return error;
}

errstack_t *stale_error(const char *reference) {
    return es_create(TL_STRAND_ERROR_STALE, "Strand is stale. %s", reference);
}

// ---- Strand objects ---------------------------------------------------------------------

array_t *map_of(const tl_strand_t *strand) { return strand->map; }
// Entry i holds the offset and address of segment i, and the last entry is an end marker: its
// offset is the length known so far, its address the next unread segment or 0 at the end of the
// chain. Segments of 100 and 50 bytes at A and B, fully read, give (0,A), (100,B), (150,0).
uwide map_length(const tl_strand_t *strand) { return array_get_length(strand->map); }
tl_strand_map_entry_t *map_at(const tl_strand_t *strand, uwide i) {
    return static_cast<tl_strand_map_entry_t *>(array_get(strand->map, i));
}
tl_strand_map_entry_t *map_last(const tl_strand_t *strand) {
    return static_cast<tl_strand_map_entry_t *>(array_last(strand->map));
}
void map_append(tl_strand_t *strand, uint64_t offset, uint64_t address) {
    tl_strand_map_entry_t entry{offset, address};
    array_append(map_of(strand), &entry);
}

// Reads nothing from the heap: the map starts as the single marker (0, first_address). Key and
// user data are copied, so the caller keeps its own blocks. The strand counts as open until
// tl_strand_close, and the system cannot be closed before that.
tl_strand_t *strand_make(tl_strand_system_t *system, bplustree_t *index, int32_t generation, const block_t *key,
                         uint32_t serial, const block_t *user_data, uint64_t first_address) {
    // Built in memory from mem_alloc, so tl_strand_close has to run the destructor by hand and
    // then call mem_free; a plain delete would not match.
    auto *strand = new (mem_alloc(sizeof(tl_strand_t))) tl_strand_t{};
    strand->magic1 = TL_STRAND_MAGIC1;
    strand->system = system;
    strand->index = index;
    strand->generation = generation;
    strand->map = array_create(sizeof(tl_strand_map_entry_t));
    strand->key = block_create_copy(block_address(key), block_length(key));
    strand->serial = serial;
    // Missing user data becomes a block of length 0 and not a NULL pointer, so that
    // tl_strand_update can compare lengths without a special case.
    if (user_data != nullptr && block_length(user_data) > 0)
        strand->user_data = block_create_copy(block_address(user_data), block_length(user_data));
    else
        strand->user_data = block_create(nullptr, 0);
    map_append(strand, 0, first_address);
    strand->magic2 = TL_STRAND_MAGIC2;
    atomic32_add(&system->open_strands, 1);
    return strand;
}

// Appends one segment to the map's end: the end marker becomes the segment and a new
// end marker follows. A chain that loops back on itself or whose offsets overflow is
// damage (Brent's check against an earlier entry costs nothing extra: the map holds
// every address already).
errstack_t *map_extend_with(tl_strand_t *strand, uint64_t length, uint64_t next) {
    tl_strand_map_entry_t *last = map_last(strand);
    // An empty segment would put two entries at the same offset, and the search in locate relies
    // on offsets that strictly rise.
    if (length == 0)
        return es_create(TL_STRAND_ERROR_HEAP, "Strand segment at %llu is empty.", static_cast<ull>(last->address));
    // Written as a subtraction because the sum itself could wrap around and look like a small
    // offset.
    if (last->offset > UINT64_MAX - length)
        return es_create(TL_STRAND_ERROR_HEAP, "Strand length overflows at segment %llu.",
                         static_cast<ull>(last->address));
    const uwide n = map_length(strand);  // index of the new end marker
    if (next != 0) {
        // Picks the entry at the last power of two minus one: n = 1 gives entry 0, n = 2 or 3
        // entry 1, n = 4 to 7 entry 3. For a chain A, B, C, A the loop is caught at n = 6, where
        // the next address A equals entry 3. One comparison per segment is enough, though a loop
        // may be followed for a while before it is reported.
        const uwide earlier = std::bit_floor(n) - 1;
        if (map_at(strand, earlier)->address == next)
            return es_create(TL_STRAND_ERROR_HEAP, "Strand segment chain loops back to %llu.",
                             static_cast<ull>(next));
    }
    // With the marker at (100,B), a segment of 50 bytes linking to C leaves (100,B) as a segment
    // and adds the marker (150,C).
    map_append(strand, last->offset + length, next);
    return nullptr;
}

// The first segment at `address`, whose data list fails only its checksum, as the
// owner's source makes it from the key and the index user data. The index commits a
// change after the heap's rewrite, so its element is never older than the last first
// segment committed. Nothing is written: readers hold the shared lock.
errstack_t *rebuild_first_segment(tl_strand_t *strand, log_t *log, uint64_t address, uint8_t **data,
                                  uint64_t *length, uint64_t *next) {
    tl_strand_system_t *system = strand->system;
    uint64_t recorded = 0;
    uint64_t linked = 0;
    // The header gives the recorded length and the link to the second segment. The length tells
    // the owner's source how many bytes to make, and the link keeps the rest of the chain
    // reachable.
    errstack_t *error = tl_disk_heap_read_list_header(system->heap, log, address, &recorded, &linked);
    uint8_t *bytes = nullptr;
    if (error == nullptr)
        error = system->first_source(system->first_source_context, strand->key, strand->user_data, recorded, &bytes);
    // The outputs are set only after both steps succeeded, so read_segment can fall back on its
    // original error.
    if (error != nullptr)
        return error;
    // The read as a whole succeeds, so this warning is the only sign that the stored segment is
    // damaged.
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, AS_MODULE, "", __LINE__,
                   "Strand system %s: first data list at %llu failed its checksum; rebuilt from its index element.",
                   text(system->description), static_cast<ull>(address));
    *data = bytes;
    *length = recorded;
    *next = linked;
    return nullptr;
}

// Reads the segment at map entry `i` (161 becomes 211 for the first segment, 311 for
// others).
errstack_t *read_segment(tl_strand_t *strand, log_t *log, uwide i, uint8_t **data, uint64_t *length, uint64_t *next,
                         tl_quarantine_event_t *event) {
    tl_disk_heap_t *heap = strand->system->heap;
    // The entry may be the end marker, whose segment has not been read yet. Callers make sure its
    // address is not 0.
    const uint64_t address = map_at(strand, i)->address;
    // A quarantine event records the bytes of each read: it reads without the window.
    errstack_t *error =
        event != nullptr ? tl_disk_heap_read_linked(heap, log, address, data, length, next, event)
                         : tl_disk_heap_read_linked_window(heap, log, address, &strand->window, data, length, next);
    // The rebuild needs four things together: the first segment, a data error from the heap, a
    // registered source, and a list whose checksum is its sole defect. Later segments have no
    // source to be rebuilt from.
    if (error != nullptr && i == 0 && es_get_code(error) == TL_DISK_HEAP_ERROR_DATA &&
        strand->system->first_source != nullptr && tl_disk_heap_fails_checksum_only(heap, log, address)) {
        errstack_t *rebuilt = rebuild_first_segment(strand, log, address, data, length, next);
        if (rebuilt == nullptr) {
            // The rebuilt bytes take the place of the failed read, so its error must be freed
            // here.
            es_destroy(error);
            return nullptr;
        }
        es_destroy(rebuilt);  // the checksum failure is what the caller hears of
    }
    return tl_strand_map_heap_error(error, i == 0 ? TL_STRAND_ERROR_CORRUPT : TL_STRAND_ERROR_HEAP);
}

// Finds the map entry holding offset `a` (an entry starting at `a` itself when there
// is one), extending the map from its end marker as needed. With `data` the segment's
// bytes are handed back (the caller's, mem_free). `*entry` is the entry's index.
errstack_t *locate(tl_strand_t *strand, log_t *log, uint64_t a, uint8_t **data, uint64_t *data_length,
                   tl_quarantine_event_t *event, uwide *entry) {
    // Without `data` the question is where an offset lies, and the end of the strand is a valid
    // answer; with `data` there must be a segment to read at that place.
    const bool want = data != nullptr;
    if (want) {
        *data = nullptr;
        *data_length = 0;
    }
    if (map_length(strand) == 0)
        return es_create(TL_STRAND_ERROR_SHORT, "Attempt to read empty strand.");
    const uint64_t end = map_last(strand)->offset;
    // With the map (0,A), (100,B), (150,0), offset 120 gives entry 1. Offset 150 without data
    // gives the marker, entry 2, which is how tl_strand_write_at finds the place to append. Offset
    // 150 with data goes on to the loop below, where the address 0 ends it with an error.
    if (a < end || (a == end && !want)) {
        TL_ASSERT(map_at(strand, 0)->offset == 0, "First segment not at offset 0.");
        uwide i = 1;
        const uwide n = map_length(strand);
        // Stops at the first entry beyond `a`, and the step back gives the one holding it. For
        // offset 100 in the map above, entry 2 at 150 stops the search and entry 1 is the result.
        while (i < n && map_at(strand, i)->offset <= a)
            ++i;
        --i;
        TL_ASSERT(map_at(strand, i)->offset <= a, "Offset not found.");
        *entry = i;
        if (!want)
            return nullptr;
        uint64_t next = 0;
        errstack_t *error = read_segment(strand, log, i, data, data_length, &next, event);
        // Entry i + 1 exists here because wanting data implies a < end, so i is not the marker.
        // Its offset and address are what the segment's length and link must still agree with.
        if (error == nullptr && (*data_length != map_at(strand, i + 1)->offset - map_at(strand, i)->offset ||
                                 next != map_at(strand, i + 1)->address)) {
            // The map was built from this very chain: a different segment means the
            // heap changed underneath the strand.
            error = es_create(TL_STRAND_ERROR_HEAP, "Strand segment at %llu no longer matches the strand.",
                              static_cast<ull>(map_at(strand, i)->address));
        }
        if (error != nullptr) {
            // On a mismatch the bytes have already been handed over, so they are freed and the
            // outputs cleared: a failure returns no data.
            mem_free(*data);
            *data = nullptr;
            *data_length = 0;
        }
        return error;
    }
    TL_ASSERT(want || a > end, "No need to seek to address.");
    for (;;) {
        const uwide i = map_length(strand) - 1;
        const tl_strand_map_entry_t *last = map_last(strand);
        // At entry 0 the index element names no segment at all, which counts as a corrupt strand;
        // at a later entry the offset simply lies beyond the end of the chain.
        if (last->address == 0)
            return es_create(i == 0 ? TL_STRAND_ERROR_CORRUPT : TL_STRAND_ERROR_HEAP,
                             "Attempt to read past end of strand.");
        uint8_t *bytes = nullptr;
        uint64_t length = 0;
        uint64_t next = 0;
        // Even when no data is wanted the segment has to be read, since its length and link come
        // from that read.
        errstack_t *error = read_segment(strand, log, i, &bytes, &length, &next, event);
        if (error == nullptr)
            error = map_extend_with(strand, length, next);
        if (error != nullptr) {
            mem_free(bytes);
            return error;
        }
        const uint64_t new_end = map_last(strand)->offset;
        // For segments of 100 and 50 bytes and offset 120, the first round moves the end to 100
        // and the second to 150, giving entry 1. For offset 100 without data the first round is
        // enough, and the answer is the new marker, i + 1.
        if (new_end > a || (new_end == a && !want)) {
            *entry = new_end > a ? i : i + 1;
            if (want) {
                *data = bytes;
                *data_length = length;
            } else {
                mem_free(bytes);
            }
            return nullptr;
        }
        // This segment ends at or before the offset looked for. Its place stays in the map, but
        // its bytes are not needed.
        mem_free(bytes);
    }
}

// Reads the segment at the map's end marker and appends it.
errstack_t *extend_once(tl_strand_t *strand, log_t *log) {
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    uint64_t next = 0;
    errstack_t *error = read_segment(strand, log, map_length(strand) - 1, &bytes, &length, &next, nullptr);
    mem_free(bytes);
    return error != nullptr ? error : map_extend_with(strand, length, next);
}

// Makes sure the map holds the first segment whole (two entries); 341 when the strand
// has none.
errstack_t *require_first_segment(tl_strand_t *strand, log_t *log) {
    // A map of one entry means that nothing has been read yet. After the extension the offset of
    // entry 1 is the length of the first segment, which tl_strand_update and
    // tl_strand_replace_first rely on.
    if (map_length(strand) == 1 && map_last(strand)->address != 0) {
        errstack_t *error = extend_once(strand, log);
        if (error != nullptr)
            return error;
    }
    // Still true when the only entry has address 0, that is, when there is no first segment to
    // read.
    if (map_length(strand) < 2)
        return es_create(TL_STRAND_ERROR_SHORT, "Existing data is not long enough.");
    return nullptr;
}

// ---- Strand iterator helpers --------------------------------------------------------------

// After creation, next and resync: when the active walk is over (or failed with
// anything but staleness) and the previous index still has elements, the walk goes on
// there and the error waits until the very end.
errstack_t *move_on(tl_strand_iterator_t *it, errstack_t *result, log_t *log, bool *switched) {
    // A stale result does not count as the end of a walk: both indexes belong to the same
    // generation, so moving to the previous one would not help.
    const bool over = result == nullptr ? (it->active == nullptr || bplustree_iterator_at_end(it->active))
                                        : es_get_code(result) != TL_STRAND_ERROR_STALE;
    if (!over)
        return result;
    // The move happens at most once, from the current index to the previous one, and never back.
    if (it->previous != nullptr && it->active != it->previous && !bplustree_iterator_at_end(it->previous)) {
        bool moved = false;
        // This walk was placed when the iterator was created and has not been stepped since, so it
        // is refreshed before use and then tested again for elements.
        errstack_t *error = bplustree_iterator_refresh(it->previous, log, &moved);
        if (error == nullptr && !bplustree_iterator_at_end(it->previous)) {
            // Kept aside and not returned, so that the caller can go on with the remaining
            // elements. The error comes out once the previous index is finished.
            it->deferred = es_keep_first(it->deferred, result);
            it->active = it->previous;
            if (switched != nullptr)
                *switched = true;
            return nullptr;
        }
        result = es_keep_first(result, error);
    }
    // Nothing is left to walk, so the postponed error is joined in. The field is cleared because
    // the caller now owns it; otherwise tl_strand_iterator_destroy would free it again.
    result = es_keep_first(result, it->deferred);
    it->deferred = nullptr;
    return result;
}

}  // namespace

// ==== Checks ==============================================================================

void tl_strand_system_check(const tl_strand_system_t *system) {
    TL_ASSERT(system != nullptr, "Strand system is NULL.");
    TL_ASSERT(system->magic1 == TL_STRAND_SYSTEM_MAGIC1, "Strand system MAG1.");
    TL_ASSERT(system->magic2 == TL_STRAND_SYSTEM_MAGIC2, "Strand system MAG2.");
}

void tl_strand_check(const tl_strand_t *strand) {
    TL_ASSERT(strand != nullptr, "NULL strand pointer.");
    TL_ASSERT(strand->magic1 == TL_STRAND_MAGIC1, "Strand Mag1.");
    TL_ASSERT(strand->magic2 == TL_STRAND_MAGIC2, "Strand Mag2.");
    TL_ASSERT(strand->system != nullptr, "NULL strand system pointer.");
}

void tl_strand_iterator_check(const tl_strand_iterator_t *iterator) {
    TL_ASSERT(iterator != nullptr, "Iterator is NULL.");
    TL_ASSERT(iterator->magic1 == TL_STRAND_ITERATOR_MAGIC1, "Iterator MAG1.");
    TL_ASSERT(iterator->magic2 == TL_STRAND_ITERATOR_MAGIC2, "Iterator MAG2.");
}

// ==== Shared helpers ========================================================================

errstack_t *tl_strand_map_heap_error(errstack_t *error, int32_t code_for_161) {
    // NULL passes through, so a heap call can be wrapped directly in this function. The error
    // object stays the same and keeps its messages; only its code is exchanged.
    if (error == nullptr)
        return nullptr;
    // Codes not listed below end up as this one. The mapping must therefore be applied once per
    // error: a 211 from a first pass would lose its meaning in a second.
    int32_t code = TL_STRAND_ERROR_HEAP;
    switch (es_get_code(error)) {
    case 122: code = TL_STRAND_ERROR_DATA; break;
    case 132: code = TL_STRAND_ERROR_HEAP_NOT_OPEN; break;
    case 133: code = TL_STRAND_ERROR_BLOCK_SIZE; break;
    case 142: code = TL_STRAND_ERROR_WRITE; break;
    case 151: code = TL_STRAND_ERROR_CREATE; break;
    case 152: code = TL_STRAND_ERROR_CLOSE; break;
    // The same heap code means different things to different operations, so the caller chooses.
    // read_segment, for example, passes one code for the first segment and another for later ones.
    case 161: code = code_for_161; break;
    case 171: code = TL_STRAND_ERROR_TERMINATED; break;
    case 181: code = TL_STRAND_ERROR_DISK_FULL; break;
    case 182: code = TL_STRAND_ERROR_RESOURCES; break;
    default: break;
    }
    es_set_code(error, code);
    return error;
}

// The callers here hold the system's lock, since the answer is good only as long as the heap and
// index cannot be exchanged. Being open means readable; changes go through require_writable.
errstack_t *tl_strand_system_require_open(tl_strand_system_t *system, const char *reference) {
    tl_strand_system_check(system);
    if (!heap_readable(system))
        return es_create(TL_STRAND_ERROR_DATA_NOT_OPEN, "Strand system data not open. %s", reference);
    if (!bplustree_is_open(system->index))
        return es_create(TL_STRAND_ERROR_INDEX_NOT_OPEN, "Strand system index not open. %s", reference);
    return nullptr;
}

// Makes the strands and iterators opened so far stale, because they compare their own number with
// this one for equality. The counter is atomic and no lock is taken.
void tl_strand_system_bump_generation(tl_strand_system_t *system) {
    tl_strand_system_check(system);
    atomic32_add(&system->generation, 1);
}

rope_t *tl_strand_system_path(const char *directory, const char *name, const char *suffix) {
    rope_t *path = rope_create(directory);
    // "/d" and "/d/" both lead to "/d/N_index" for name N. An empty directory gets no slash, since
    // that would turn a relative path into one at the root.
    if (rope_get_length(path) > 0 && rope_get_string(path)[rope_get_length(path) - 1] != '/')
        rope_append_char(path, '/');
    rope_append_string(path, name);
    rope_append_string(path, suffix);
    return path;
}

// ==== Files by name ===========================================================================

errstack_t *tl_strand_system_create(const char *directory, const char *stash_setting1, const char *stash_setting2,
                                    const char *name, uint32_t key_width, uint32_t user_data_width,
                                    uint32_t node_size, uint32_t heap_block_size, int32_t heap_growth,
                                    uint32_t heap_span_blocks, iostat_t *index_iostat, iostat_t *heap_iostat,
                                    log_t *log, uint64_t *size) {
    TL_ASSERT(size != nullptr, "Size pointer NULL.");
    *size = 0;
    rope_t *index_path = tl_strand_system_path(directory, name, INDEX_SUFFIX);
    rope_t *data_path = tl_strand_system_path(directory, name, DATA_SUFFIX);
    uint64_t stash_size = 0;
    // The index is made first, and the heap file is not attempted when this fails.
    errstack_t *error = bplustree_create(stash_setting1, stash_setting2, text(index_path), node_size, key_width,
                                         user_data_width, index_iostat, log, &stash_size);
    uint64_t heap_size = 0;
    if (error == nullptr) {
        error = tl_strand_map_heap_error(tl_disk_heap_file_create(text(data_path), heap_iostat, heap_block_size,
                                                                  heap_growth, heap_span_blocks, log, &heap_size),
                                         TL_STRAND_ERROR_CREATE);
        // No half-made system stays behind: the index made just now goes again.
        if (error != nullptr)
            bplustree_delete_files(text(index_path));
    }
    uint64_t index_size = 0;
    if (error == nullptr)
        error = bplustree_get_file_size(text(index_path), &index_size);
    // The size is the sum of both files and stays 0 unless each step succeeded.
    if (error == nullptr)
        *size = heap_size + index_size;
    rope_destroy(index_path);
    rope_destroy(data_path);
    return error;
}

bool tl_strand_system_absent(const char *directory, const char *name) {
    rope_t *index_path = tl_strand_system_path(directory, name, INDEX_SUFFIX);
    rope_t *repair_path = tl_strand_system_path(directory, name, REPAIR_SUFFIX);
    rope_t *data_path = tl_strand_system_path(directory, name, DATA_SUFFIX);
    // A single remaining part is enough to make the system count as present, including files of an
    // index repair that did not finish.
    const bool absent = bplustree_absent(text(index_path)) && bplustree_absent(text(repair_path)) &&
                        tl_disk_heap_file_absent(text(data_path));
    rope_destroy(index_path);
    rope_destroy(repair_path);
    rope_destroy(data_path);
    return absent;
}

errstack_t *tl_strand_system_data_exists(const char *directory, const char *name, iostat_t *, log_t *,
                                         bool *exists) {
    TL_ASSERT(exists != nullptr, "p_does_exist is NULL.");
    *exists = false;
    rope_t *data_path = tl_strand_system_path(directory, name, DATA_SUFFIX);
    errstack_t *error = file_exists(text(data_path), exists);
    if (error != nullptr) {
        const int32_t code = es_get_code(error);
        // A full disk and exhausted resources keep codes of their own, so a caller can tell them
        // from a failed existence check.
        es_set_code(error, code == TL_ERROR_DISK_FULL          ? TL_STRAND_ERROR_DISK_FULL
                           : code == TL_ERROR_OUT_OF_RESOURCES ? TL_STRAND_ERROR_RESOURCES
                                                               : TL_STRAND_ERROR_DATA_EXISTS);
    }
    rope_destroy(data_path);
    return error;
}

errstack_t *tl_strand_system_index_exists(const char *directory, const char *name, iostat_t *io, log_t *log,
                                          bool *exists) {
    TL_ASSERT(exists != nullptr, "p_does_exist is NULL.");
    rope_t *index_path = tl_strand_system_path(directory, name, INDEX_SUFFIX);
    errstack_t *error = bplustree_exists(text(index_path), io, log, exists);
    if (error != nullptr)
        es_set_code(error, TL_STRAND_ERROR_INDEX_EXISTS);
    rope_destroy(index_path);
    return error;
}

errstack_t *tl_strand_system_recreate_data(const char *directory, const char *name, uint32_t heap_block_size,
                                           int32_t heap_growth, uint32_t heap_span_blocks, iostat_t *io, log_t *log,
                                           bool *created) {
    TL_ASSERT(created != nullptr, "Passed NULL was created pointer.");
    *created = false;
    rope_t *data_path = tl_strand_system_path(directory, name, DATA_SUFFIX);
    errstack_t *error = nullptr;
    // With the heap file in place nothing is touched, and the result is no error with `created`
    // false.
    if (tl_disk_heap_file_absent(text(data_path))) {
        rope_t *index_path = tl_strand_system_path(directory, name, INDEX_SUFFIX);
        // The addresses in the old index point into a heap that no longer exists, so the index has
        // to go before an empty heap is made. Otherwise its keys would lead to whatever is stored
        // there next.
        bplustree_delete_files(text(index_path));
        rope_destroy(index_path);
        uint64_t heap_size = 0;
        error = tl_strand_map_heap_error(tl_disk_heap_file_create(text(data_path), io, heap_block_size, heap_growth,
                                                                  heap_span_blocks, log, &heap_size),
                                         TL_STRAND_ERROR_HEAP);
        if (error == nullptr) {
            *created = true;
            if (log != nullptr)
                log_printf(log, LOG_LEVEL_WARNING, AS_MODULE, "", __LINE__, "%s was missing, recreated.",
                           text(data_path));
        }
    }
    rope_destroy(data_path);
    return error;
}

errstack_t *tl_strand_system_get_size_by_name(const char *directory, const char *name, uint64_t *size,
                                              iostat_t *io, log_t *log) {
    TL_ASSERT(size != nullptr, "NULL p_size.");
    *size = 0;
    rope_t *data_path = tl_strand_system_path(directory, name, DATA_SUFFIX);
    rope_t *index_path = tl_strand_system_path(directory, name, INDEX_SUFFIX);
    uint64_t heap_size = 0;
    uint64_t index_size = 0;
    // Asks the files by name and needs no open system, which is why tl_strand_system_get_size can
    // fall back on it. The index is measured only if the heap file could be.
    errstack_t *error = tl_disk_heap_file_get_size(text(data_path), io, log, &heap_size);
    if (error != nullptr)
        es_set_code(error, TL_STRAND_ERROR_CREATE);
    else
        error = bplustree_get_file_size(text(index_path), &index_size);
    if (error == nullptr)
        *size = heap_size + index_size;
    rope_destroy(data_path);
    rope_destroy(index_path);
    return error;
}

// ==== System object ============================================================================

errstack_t *tl_strand_system_open(tl_strand_system_t **out, const char *directory, const char *stash_setting2,
                                  const char *name, uint32_t key_width, const char *description,
                                  uint32_t leaf_cache, uint32_t internal_cache, uint32_t heap_block_size,
                                  int32_t heap_growth, uint32_t heap_span_blocks, iostat_t *index_iostat,
                                  iostat_t *heap_iostat, log_t *log) {
    TL_ASSERT(out != nullptr, "Passed null handle.");
    *out = nullptr;
    auto *system = new (mem_alloc(sizeof(tl_strand_system_t))) tl_strand_system_t{};
    system->magic1 = TL_STRAND_SYSTEM_MAGIC1;
    system->description = rope_create(description != nullptr ? description : name);
    system->mutex_name = rope_create_printf("%s mutex", text(system->description));
    mutex_shared_init(&system->mutex, text(system->mutex_name), 0);
    // These settings are kept with the names and I/O counters because tl_strand_system_reopen may
    // have to open the index from nothing.
    system->heap_block_size = heap_block_size;
    system->heap_growth = heap_growth;
    system->heap_span_blocks = heap_span_blocks;
    system->key_width = key_width;
    system->leaf_cache = leaf_cache;
    system->internal_cache = internal_cache;
    atomic32_init(&system->open_strands, 0);
    atomic32_init(&system->generation, 0);
    system->directory = rope_create(directory);
    system->name = rope_create(name);
    system->index_iostat = index_iostat;
    system->heap_iostat = heap_iostat;

    errstack_t *error = nullptr;
    {
        mutex_shared_lock(&system->mutex, EXCLUSIVE);
        rope_t *data_path = system_path(system, DATA_SUFFIX);
        rope_t *heap_name = rope_create_printf("%s heap", text(system->description));
        system->heap = tl_disk_heap_create(text(heap_name), heap_block_size, heap_growth, heap_span_blocks,
                                           heap_iostat, text(data_path));
        error = tl_strand_map_heap_error(tl_disk_heap_load(system->heap, log), TL_STRAND_ERROR_HEAP);
        rope_destroy(heap_name);
        rope_destroy(data_path);

        rope_t *repair_path = system_path(system, REPAIR_SUFFIX);
        const bool repair_left = !bplustree_absent(text(repair_path));
        rope_destroy(repair_path);
        // The index is left closed in one case only: the heap loaded, but repair files remain. Its
        // pointer then stays NULL, and tl_strand_system_reopen opens it from the stored settings.
        // If the heap failed, the index is opened all the same and its error joined to the heap's.
        if (error != nullptr || !repair_left) {
            rope_t *index_path = system_path(system, INDEX_SUFFIX);
            rope_t *index_name = rope_create_printf("%s index", text(system->description));
            errstack_t *index_error = bplustree_open(&system->index, index_iostat, stash_setting2,
                                                     text(index_path), key_width, leaf_cache, internal_cache,
                                                     text(index_name), log);
            error = es_keep_first(error, index_error);
            rope_destroy(index_name);
            rope_destroy(index_path);
        } else {
            error = es_create(TL_STRAND_ERROR_CORRUPT, "Strand system open detected unfinished index repair.");
        }
        mutex_shared_unlock(&system->mutex, EXCLUSIVE);
    }
    // The object is handed out even when an error is returned. The caller still owns it, may try
    // tl_strand_system_reopen, and has to close it in the end.
    system->magic2 = TL_STRAND_SYSTEM_MAGIC2;
    *out = system;
    return error;
}

void tl_strand_system_set_first_source(tl_strand_system_t *system, tl_strand_first_source_t source, void *context) {
    tl_strand_system_check(system);
    // Exclusive, because read_segment uses the function and its context under the shared lock and
    // must not see one without the other. A NULL source turns the rebuilding of first segments
    // off.
    SystemLock lock(system, EXCLUSIVE);
    system->first_source = source;
    system->first_source_context = context;
}

errstack_t *tl_strand_system_close(tl_strand_system_t *system, log_t *log, uint64_t *final_size) {
    tl_strand_system_check(system);
    TL_ASSERT(final_size != nullptr, "Pointer p_final_size is NULL.");
    TL_ASSERT(system->previous_index == nullptr, "Strand system still refers to a corrupt index.");
    // Strands and iterators hold a bare pointer to the system. Open strands are counted and
    // checked here; iterators are not counted, so the caller has to destroy them first.
    TL_ASSERT(atomic32_get(&system->open_strands) == 0, "Attempting to close strand system with open strands.");
    *final_size = 0;
    errstack_t *error = nullptr;
    uint64_t index_size = 0;
    uint64_t heap_size = 0;
    {
        SystemLock lock(system, EXCLUSIVE);
        if (system->index != nullptr) {
            error = bplustree_close(system->index, log, &index_size);
            system->index = nullptr;
        }
        if (heap_readable(system)) {
            // The size is taken while the heap is still open, as it is part of the final size
            // reported.
            heap_size = tl_disk_heap_get_file_size(system->heap);
            error = es_keep_first(
                error, tl_strand_map_heap_error(tl_disk_heap_close(system->heap, log), TL_STRAND_ERROR_CLOSE));
        }
        // The heap object exists even if its file never loaded, so it is destroyed outside the
        // readable test.
        tl_disk_heap_destroy(system->heap, log);
        system->heap = nullptr;
    }
    *final_size = heap_size + index_size;
    // The lock's scope has ended by now, as a mutex must not be torn down while held. From here on
    // the system is freed even if an error is about to be returned.
    mutex_shared_deinit(&system->mutex);
    rope_destroy(system->directory);
    rope_destroy(system->name);
    rope_destroy(system->description);
    rope_destroy(system->mutex_name);
    system->magic1 = TL_STRAND_SYSTEM_DEAD1;
    system->magic2 = TL_STRAND_SYSTEM_DEAD2;
    // Counterpart of the placement new in tl_strand_system_open.
    system->~tl_strand_system_t();
    mem_free(system);
    return error;
}

bool tl_strand_system_is_open(tl_strand_system_t *system) {
    // NULL is accepted and counts as not open, unlike in the other system functions, which assert
    // on it.
    if (system == nullptr)
        return false;
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    return heap_readable(system) && bplustree_is_open(system->index);
}

bool tl_strand_system_is_ready(tl_strand_system_t *system) { return tl_strand_system_is_open(system); }

errstack_t *tl_strand_system_get_last_key(tl_strand_system_t *system, log_t *log, block_t **key) {
    tl_strand_system_check(system);
    TL_ASSERT(key != nullptr, "NULL key pointer.");
    *key = nullptr;
    // The shared lock keeps the index from being closed or exchanged while it is searched. On an
    // error the key stays NULL.
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_LAST_KEY);
    return error != nullptr ? error : bplustree_get_last_key(system->index, log, key);
}

errstack_t *tl_strand_system_count(tl_strand_system_t *system, log_t *log, uint64_t *count) {
    tl_strand_system_check(system);
    TL_ASSERT(count != nullptr, "NULL count pointer.");
    *count = 0;
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_COUNT);
    return error != nullptr ? error : bplustree_count_elements(system->index, log, count);
}

uint64_t tl_strand_system_get_strand_count_hint(tl_strand_system_t *system) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    // A heap that cannot be written gives 0 without an error, so 0 may mean unknown as well as
    // none.
    return heap_writable(system) ? tl_disk_heap_get_initial_count(system->heap) : 0;
}

uint32_t tl_strand_system_get_key_width(tl_strand_system_t *system) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    // 0 stands for an index that is not open.
    return bplustree_is_open(system->index) ? bplustree_get_key_width(system->index) : 0;
}

uint32_t tl_strand_system_get_user_data_width(tl_strand_system_t *system) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    return bplustree_is_open(system->index) ? bplustree_get_user_data_width(system->index) : 0;
}

errstack_t *tl_strand_system_get_size(tl_strand_system_t *system, uint64_t *size) {
    tl_strand_system_check(system);
    TL_ASSERT(size != nullptr, "NULL p_size.");
    {
        SystemLock lock(system, SHARED);
        // The open objects are asked only when both are usable and no repair is running. Otherwise
        // the lock's scope ends and the files are measured by name, which needs nothing from the
        // heap or index objects.
        if (heap_readable(system) && bplustree_is_open(system->index) && !system->repair_in_progress) {
            *size = tl_disk_heap_get_file_size(system->heap) + bplustree_get_size(system->index);
            return nullptr;
        }
    }
    return tl_strand_system_get_size_by_name(text(system->directory), text(system->name), size,
                                             system->heap_iostat, nullptr);
}

void tl_strand_system_get_index_statistics(tl_strand_system_t *system, bplustree_info_t *info) {
    tl_strand_system_check(system);
    TL_ASSERT(info != nullptr, "Information pointer NULL.");
    SystemLock lock(system, SHARED);
    // A closed index gives a zeroed structure, so the caller does not read leftovers from an
    // earlier call.
    if (bplustree_is_open(system->index))
        bplustree_get_info(system->index, info);
    else
        *info = bplustree_info_t{};
}

errstack_t *tl_strand_system_register_buffer(tl_strand_system_t *system, log_t *log, uint64_t start,
                                             uint64_t length, void *memory) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    // The heap alone matters here, so this works even while the index is closed.
    if (!heap_readable(system))
        return es_create(TL_STRAND_ERROR_DATA_NOT_OPEN, "Strand system data not open.");
    return tl_strand_map_heap_error(tl_disk_heap_buffer_add(system->heap, log, start, length, memory),
                                    TL_STRAND_ERROR_HEAP);
}

errstack_t *tl_strand_system_release_buffer(tl_strand_system_t *system, const void *memory, uint64_t *hits,
                                            uint64_t *bytes_served) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    return tl_disk_heap_buffer_remove(system->heap, memory, hits, bytes_served);
}

errstack_t *tl_strand_system_flush(tl_strand_system_t *system, bool flush_free_lists, log_t *log,
                                   uint64_t *new_size) {
    tl_strand_system_check(system);
    TL_ASSERT(new_size != nullptr, "Pointer p_new_size is NULL.");
    *new_size = 0;
    // Index and heap are both attempted, and a failure of the first does not keep the second from
    // being written. The new size is filled in after failures too, counting a closed part as 0.
    SystemLock lock(system, EXCLUSIVE);
    errstack_t *error = nullptr;
    if (heap_readable(system) && bplustree_is_open(system->index))
        error = bplustree_flush(system->index, log, nullptr);
    // A heap that still needs a repair has nothing of its own to write.
    if (heap_writable(system))
        error = es_keep_first(error, tl_strand_map_heap_error(tl_disk_heap_flush(system->heap, log, flush_free_lists),
                                                              TL_STRAND_ERROR_HEAP));
    *new_size = (heap_readable(system) ? tl_disk_heap_get_file_size(system->heap) : 0) +
                (bplustree_is_open(system->index) ? bplustree_get_size(system->index) : 0);
    return error;
}

// `*pending` tells whether the caller owes a tl_strand_system_flush_end. It is never true together
// with an error, because a failure ends the index's commit here.
errstack_t *tl_strand_system_flush_begin(tl_strand_system_t *system, log_t *log, bool sync_heap, bool *pending) {
    tl_strand_system_check(system);
    *pending = false;
    SystemLock lock(system, EXCLUSIVE);
    errstack_t *error = nullptr;
    if (heap_readable(system) && bplustree_is_open(system->index))
        error = bplustree_flush_begin(system->index, log, pending);
    // The heap's sync is its own: it need not wait for the index's journal, nor the
    // journal for it (its new data was synced before any index element named it).
    if (sync_heap && heap_writable(system))
        error = es_keep_first(error, tl_strand_map_heap_error(tl_disk_heap_flush(system->heap, log, false),
                                                              TL_STRAND_ERROR_HEAP));
    if (error != nullptr && *pending) {
        // The heap failed: the index's commit ends all the same, as a whole flush's would.
        error = es_keep_first(error, bplustree_flush_end(system->index, log));
        *pending = false;
    }
    return error;
}

errstack_t *tl_strand_system_flush_end(tl_strand_system_t *system, log_t *log) {
    tl_strand_system_check(system);
    // No lock of the system: its index stays (the caller keeps out whatever would
    // replace it), the index serialises itself, and readers and heap writers go on
    // while the journal is flushed.
    return bplustree_flush_end(system->index, log);
}

uint64_t tl_strand_system_index_sync_ticket(tl_strand_system_t *system) {
    tl_strand_system_check(system);
    // 0 is returned when no index is open.
    SystemLock lock(system, SHARED);
    return bplustree_is_open(system->index) ? bplustree_data_sync_ticket(system->index) : 0;
}

errstack_t *tl_strand_system_reopen(tl_strand_system_t *system, const char *stash_setting2, log_t *log) {
    tl_strand_system_check(system);
    SystemLock lock(system, EXCLUSIVE);
    errstack_t *error = nullptr;
    if (heap_readable(system))
        error = tl_strand_map_heap_error(tl_disk_heap_close(system->heap, log), TL_STRAND_ERROR_HEAP);
    // The load is attempted even if the close reported an error, so one failed close does not keep
    // the system shut.
    error = es_keep_first(error, tl_strand_map_heap_error(tl_disk_heap_load(system->heap, log), TL_STRAND_ERROR_HEAP));
    // An existing index object is reopened in place. It is missing if the open stopped at an
    // unfinished repair or an upgrade could not bring it back, and is then made from the stored
    // settings.
    if (system->index != nullptr) {
        error = es_keep_first(error, bplustree_reopen(system->index, stash_setting2, log));
    } else {
        rope_t *index_path = system_path(system, INDEX_SUFFIX);
        rope_t *index_name = rope_create_printf("%s index", text(system->description));
        error = es_keep_first(error, bplustree_open(&system->index, system->index_iostat, stash_setting2,
                                                    text(index_path), system->key_width, system->leaf_cache,
                                                    system->internal_cache, text(index_name), log));
        rope_destroy(index_name);
        rope_destroy(index_path);
    }
    // Done even after a failure: the files were closed in between, so addresses and tree positions
    // held by older strands and iterators may no longer match.
    atomic32_add(&system->generation, 1);
    return error;
}

// Closes the files but keeps the system, heap and index objects, so that tl_strand_system_reopen
// can continue with them. Open strands are allowed here and become stale.
errstack_t *tl_strand_system_close_files(tl_strand_system_t *system, log_t *log) {
    tl_strand_system_check(system);
    SystemLock lock(system, EXCLUSIVE);
    if (system->index != nullptr)
        bplustree_detach(system->index, log);
    errstack_t *error = nullptr;
    if (heap_readable(system))
        error = tl_strand_map_heap_error(tl_disk_heap_close(system->heap, log), TL_STRAND_ERROR_HEAP);
    atomic32_add(&system->generation, 1);
    return error;
}

errstack_t *tl_strand_system_empty_caches(tl_strand_system_t *system, log_t *log) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_EMPTY_CACHES);
    if (error == nullptr)
        bplustree_empty_caches(system->index, log);
    return error;
}

// Copies the index into a temporary one with wider user data and then moves that into its place.
// The heap is not touched, so segment addresses stay as they are. The exclusive lock is held for
// the whole copy, which keeps readers out as well.
errstack_t *tl_strand_system_upgrade_user_data(tl_strand_system_t *system, const char *stash_setting1,
                                               const char *stash_setting2, uint64_t *node_size, uint32_t new_width,
                                               uint32_t leaf_cache, uint32_t internal_cache, log_t *log,
                                               const char *description, bplustree_upgrade_callback_t callback) {
    tl_strand_system_check(system);
    TL_ASSERT(node_size != nullptr, "NULL node size pointer.");
    *node_size = 0;
    SystemLock lock(system, EXCLUSIVE);
    errstack_t *error = tl_strand_system_require_open(system, REF_UPGRADE);
    if (error != nullptr)
        return error;
    const uint32_t key_width = bplustree_get_key_width(system->index);
    TL_ASSERT(new_width > bplustree_get_user_data_width(system->index), "User data length must grow.");
    rope_t *index_path = system_path(system, INDEX_SUFFIX);
    rope_t *temporary = rope_create_printf("%s_%s", text(index_path), UPGRADE_SUFFIX);
    rope_t *index_name = rope_create_printf("%s index", text(system->description));

    bool exists = false;
    // Files from an earlier attempt that did not finish would be in the way of the new copy, so
    // they are deleted first.
    error = bplustree_exists(text(temporary), system->index_iostat, log, &exists);
    if (error == nullptr && exists)
        bplustree_delete_files(text(temporary));
    *node_size = bplustree_node_size_for(system->index, key_width, new_width);
    bplustree_t *upgraded = nullptr;
    if (error == nullptr) {
        uint64_t stash_size = 0;
        error = bplustree_create(stash_setting1, stash_setting2, text(temporary), static_cast<uint32_t>(*node_size),
                                 key_width, new_width, system->index_iostat, log, &stash_size);
    }
    if (error == nullptr)
        error = bplustree_open(&upgraded, system->index_iostat, stash_setting2, text(temporary), key_width,
                               leaf_cache * 32, internal_cache * 32, text(index_name), log);
    if (error == nullptr) {
        bplustree_set_flush_mode(upgraded, BPLUSTREE_FLUSH_DELAYED);
        error = bplustree_upgrade(system->index, upgraded, log, description, callback);
    }
    // The copy is closed even when filling it failed, because its files are deleted or renamed
    // next.
    if (upgraded != nullptr)
        error = es_keep_first(error, bplustree_close(upgraded, log, nullptr));
    if (error != nullptr) {
        // The old index has not been closed on this path and stays in use; only the temporary
        // files go.
        bplustree_delete_files(text(temporary));
    } else {
        // The old index has to be closed before the new files take over its name.
        error = bplustree_close(system->index, log, nullptr);
        system->index = nullptr;
        if (error == nullptr)
            error = bplustree_rename_files(text(temporary), text(index_path));
        // Whatever happened, the index at N_index is opened again: the new one after a
        // good move, else the old one, whose files are unchanged.
        error = es_keep_first(error, bplustree_open(&system->index, system->index_iostat, stash_setting2,
                                                    text(index_path), key_width, leaf_cache, internal_cache,
                                                    text(index_name), log));
        // Stored so that a later tl_strand_system_reopen that builds the index object anew uses
        // the new cache sizes.
        system->leaf_cache = leaf_cache;
        system->internal_cache = internal_cache;
    }
    // Strands remember the index they came from, and that object may just have been closed. The
    // number moves on after a failed copy too, which costs the callers no more than opening again.
    atomic32_add(&system->generation, 1);
    rope_destroy(index_name);
    rope_destroy(temporary);
    rope_destroy(index_path);
    return error;
}

errstack_t *tl_strand_system_dump(tl_strand_system_t *system, log_t *log, o_stream_t *stream) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_DUMP);
    if (error != nullptr)
        return error;
    o_stream_write_string(stream, "STRAND SYSTEM INDEX\n-------------------\n\n");
    // An error while printing the index is kept, and the heap's part of the dump is written
    // regardless.
    error = bplustree_print(system->index, log, stream, true);
    o_stream_write_string(stream, "\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n");
    if (heap_writable(system))
        error = es_keep_first(error, tl_strand_map_heap_error(tl_disk_heap_dump(system->heap, log, stream),
                                                              TL_STRAND_ERROR_HEAP_NOT_OPEN));
    else
        error = es_keep_first(error, es_create(TL_STRAND_ERROR_HEAP_NOT_OPEN, "Disk heap is not writable."));
    return error;
}

errstack_t *tl_strand_system_dump_free_list(tl_strand_system_t *system, log_t *log, o_stream_t *stream) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_FREE_LIST_DUMP);
    if (error != nullptr)
        return error;
    o_stream_write_string(stream, "DUMPING DATA FREE LIST\n");
    o_stream_write_string(stream, "----------------------\n\n");
    // Walking the free lists asks for a writable heap, whereas the test above is satisfied with a
    // readable one.
    if (!heap_writable(system))
        return es_create(TL_STRAND_ERROR_HEAP_NOT_OPEN, "Disk heap is not writable.");
    return tl_strand_map_heap_error(tl_disk_heap_dump_free_lists(system->heap, log, stream),
                                    TL_STRAND_ERROR_HEAP_NOT_OPEN);
}

errstack_t *tl_strand_system_dump_heap_statistics(tl_strand_system_t *system, log_t *, o_stream_t *stream) {
    tl_strand_system_check(system);
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_HEAP_STATISTICS);
    // Statistics need only a readable heap, so they remain available while the heap waits for a
    // repair.
    if (error == nullptr)
        tl_disk_heap_dump_statistics(system->heap, stream);
    return error;
}

// ==== Strands ================================================================================

namespace {

// Checked before anything is written: an empty block would become a segment of length 0, which
// map_extend_with rejects as damage when the strand is read back.
void check_blocks(const array_t *blocks) {
    TL_ASSERT(blocks != nullptr && array_get_length(blocks) > 0, "No data blocks supplied.");
    const uwide n = array_get_length(blocks);
    for (uwide i = 0; i < n; ++i)
        TL_ASSERT(block_length(static_cast<const block_t *>(array_get(blocks, i))) > 0, "Empty data block %llu.",
                  static_cast<ull>(i));
}

// The open strand over a chain just indexed under `serial`.
tl_strand_t *made_strand(tl_strand_system_t *system, bplustree_t *index, int32_t generation, const block_t *key,
                         uint32_t serial, const block_t *user_data, const array_t *blocks, const array_t *addresses) {
    const uwide n = array_get_length(blocks);
    // The lengths and addresses are known from the store just done, so the full map is built
    // without reading the heap.
    tl_strand_t *made = strand_make(system, index, generation, key, serial, user_data,
                                    *static_cast<const uint64_t *>(array_get(addresses, 0)));
    uint64_t offset = 0;
    for (uwide i = 0; i < n; ++i) {
        offset += block_length(static_cast<const block_t *>(array_get(blocks, i)));
        // Blocks of 100 and 50 bytes at A and B give (0,A), (100,B), (150,0). The 0 after the last
        // block marks the strand as completely known.
        map_append(made, offset, i + 1 < n ? *static_cast<const uint64_t *>(array_get(addresses, i + 1)) : 0);
    }
    return made;
}

}  // namespace

errstack_t *tl_strand_create(tl_strand_system_t *system, bool flush, const block_t *key, const block_t *user_data,
                             const array_t *blocks, log_t *log, tl_strand_t **strand) {
    tl_strand_system_check(system);
    TL_ASSERT(strand != nullptr, "Handle pp_strand is NULL.");
    TL_ASSERT(key != nullptr, "NULL key.");
    check_blocks(blocks);
    *strand = nullptr;
    // One address per block, to be filled in by the heap in the same order.
    array_t *addresses = array_create_length(sizeof(uint64_t), array_get_length(blocks));
    int32_t generation = 0;
    uint32_t serial = 0;
    bplustree_t *index = nullptr;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, EXCLUSIVE);
        error = require_writable(system, REF_CREATE_STRAND);
        if (error == nullptr) {
            // Index and generation are taken under the lock because the strand object is built
            // after its release. If the system is reopened in between, the strand carries the old
            // number and is recognised as stale.
            index = system->index;
            generation = atomic32_get(&system->generation);
            error = tl_disk_heap_store_array(system->heap, log, blocks, addresses);
            // With `flush` the segments reach the disk before an index element names them, so a
            // crash cannot leave a key pointing at data that was not written. Without it that
            // order is not enforced.
            if (error == nullptr && flush)
                error = tl_disk_heap_flush(system->heap, log, false);
            error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_WRITE);
        }
        // The index holds the first address only; the later segments are found through the links
        // between them.
        if (error == nullptr)
            error = bplustree_insert(index, key, user_data, *static_cast<uint64_t *>(array_get(addresses, 0)), log,
                                     &serial);
    }
    if (error == nullptr)
        *strand = made_strand(system, index, generation, key, serial, user_data, blocks, addresses);
    array_destroy(addresses);
    return error;
}

// First step of a create in parts: store the blocks, let tl_strand_system_sync_data sync them
// under the shared lock, then name them with tl_strand_create_stored. To give up instead, pass the
// first address to tl_strand_system_drop_data. The generation returned here has to accompany the
// addresses.
errstack_t *tl_strand_system_store_data(tl_strand_system_t *system, const array_t *blocks, log_t *log,
                                        array_t *addresses, int32_t *generation, uint64_t *failures) {
    tl_strand_system_check(system);
    check_blocks(blocks);
    TL_ASSERT(addresses != nullptr && array_get_length(addresses) == array_get_length(blocks),
              "Length of p_addresses must exactly match length of p_data_blocks.");
    SystemLock lock(system, EXCLUSIVE);
    errstack_t *error = require_writable(system, REF_CREATE_STRAND);
    if (error != nullptr)
        return error;
    *generation = atomic32_get(&system->generation);
    error = tl_strand_map_heap_error(tl_disk_heap_store_array(system->heap, log, blocks, addresses),
                                     TL_STRAND_ERROR_WRITE);
    // Read under the same lock as the store, so the number belongs to this moment. The caller
    // passes it on to tl_strand_system_sync_data.
    if (failures != nullptr)
        *failures = tl_disk_heap_failure_count(system->heap);
    return error;
}

errstack_t *tl_strand_system_sync_data(tl_strand_system_t *system, log_t *log, uint64_t failures) {
    tl_strand_system_check(system);
    // Shared: the heap's file handle stays while readers and the sync use it; writers
    // (exclusive) wait for the sync, as they wait for a reader.
    SystemLock lock(system, SHARED);
    errstack_t *error = require_writable(system, REF_CREATE_STRAND);
    if (error != nullptr)
        return error;
    return tl_strand_map_heap_error(tl_disk_heap_sync(system->heap, log, failures), TL_STRAND_ERROR_WRITE);
}

errstack_t *tl_strand_create_stored(tl_strand_system_t *system, const block_t *key, const block_t *user_data,
                                    const array_t *blocks, const array_t *addresses, int32_t generation, log_t *log,
                                    tl_strand_t **strand) {
    tl_strand_system_check(system);
    TL_ASSERT(strand != nullptr, "Handle pp_strand is NULL.");
    TL_ASSERT(key != nullptr, "NULL key.");
    check_blocks(blocks);
    TL_ASSERT(addresses != nullptr && array_get_length(addresses) == array_get_length(blocks),
              "Length of p_addresses must exactly match length of p_data_blocks.");
    *strand = nullptr;
    uint32_t serial = 0;
    bplustree_t *index = nullptr;
    {
        SystemLock lock(system, EXCLUSIVE);
        // The addresses hold only for the generation in which they were stored. After a reopen
        // they might name other data, so nothing is inserted and the caller gets a stale error.
        if (generation != atomic32_get(&system->generation))
            return stale_error(REF_CREATE_STRAND);
        errstack_t *error = require_writable(system, REF_CREATE_STRAND);
        if (error == nullptr) {
            index = system->index;
            // The blocks are already in the heap, so the exclusive lock is held just for this
            // insert. `blocks` is needed afterwards for the segment lengths in the map.
            error = bplustree_insert(index, key, user_data, *static_cast<const uint64_t *>(array_get(addresses, 0)),
                                     log, &serial);
        }
        if (error != nullptr)
            return error;
    }
    *strand = made_strand(system, index, generation, key, serial, user_data, blocks, addresses);
    return nullptr;
}

// Frees a chain that was stored but never given an index element; the index is not consulted.
// Passing the address of an indexed strand would leave its key pointing at freed space.
errstack_t *tl_strand_system_drop_data(tl_strand_system_t *system, uint64_t first_address, int32_t generation,
                                       log_t *log) {
    tl_strand_system_check(system);
    SystemLock lock(system, EXCLUSIVE);
    // With another generation the address may mean something else by now, so nothing is deleted.
    if (generation != atomic32_get(&system->generation))
        return stale_error(REF_DELETE);
    errstack_t *error = require_writable(system, REF_DELETE);
    if (error != nullptr)
        return error;
    bool dropped = false;
    error = tl_disk_heap_delete_incremental(system->heap, log, first_address, &dropped);
    if (error != nullptr) {
        es_push(error, "Error deleting disk heap data.");
        error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_CORRUPT);
    }
    return error;
}

errstack_t *tl_strand_create_flushed(tl_strand_system_t *system, const block_t *key, const block_t *user_data,
                                     const array_t *blocks, log_t *log, tl_strand_t **strand) {
    return tl_strand_create(system, true, key, user_data, blocks, log, strand);
}

errstack_t *tl_strand_create_unflushed(tl_strand_system_t *system, const block_t *key, const block_t *user_data,
                                       const array_t *blocks, log_t *log, tl_strand_t **strand) {
    return tl_strand_create(system, false, key, user_data, blocks, log, strand);
}

// Only the index is read here. Damage in the segments shows up at the first read, not at the open.
errstack_t *tl_strand_open(tl_strand_system_t *system, const block_t *key, log_t *log, tl_strand_t **strand) {
    tl_strand_system_check(system);
    TL_ASSERT(strand != nullptr, "Passed NULL handle.");
    TL_ASSERT(key != nullptr, "NULL key.");
    *strand = nullptr;
    block_t *user_data = nullptr;
    uint32_t serial = 0;
    uint64_t address = 0;
    bool found = false;
    int32_t generation = 0;
    bplustree_t *index = nullptr;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, EXCLUSIVE);
        error = tl_strand_system_require_open(system, REF_OPEN_STRAND);
        if (error == nullptr) {
            index = system->index;
            generation = atomic32_get(&system->generation);
            // The buffer has the width the index was made with; an index without user data gets no
            // buffer at all.
            const uint32_t width = bplustree_get_user_data_width(index);
            user_data = width > 0 ? block_create_zeroed(width) : nullptr;
            error = bplustree_find(index, key, log, &serial, &address, user_data, &found);
            if (error == nullptr && !found)
                error = es_create(TL_STRAND_ERROR_NOT_FOUND, "Strand system does not contain key.");
        }
    }
    if (error == nullptr)
        *strand = strand_make(system, index, generation, key, serial, user_data, address);
    // strand_make has taken its own copy, so this buffer is released on success and on failure
    // alike. Its bytes and the block object are freed separately.
    if (user_data != nullptr) {
        block_free_data(user_data);
        block_destroy(user_data);
    }
    return error;
}

void tl_strand_close(tl_strand_t *strand) {
    if (strand == nullptr)
        return;
    tl_strand_check(strand);
    // Atomic, so no lock of the system is needed to close a strand. tl_strand_delete makes use of
    // this and closes after its lock is gone.
    const int32_t left = atomic32_decrement_fetch(&strand->system->open_strands);
    TL_ASSERT(left >= 0, "Open strand count became negative.");
    array_destroy(strand->map);
    tl_disk_heap_window_release(&strand->window);
    block_free_data(strand->key);
    block_destroy(strand->key);
    block_free_data(strand->user_data);
    block_destroy(strand->user_data);
    strand->magic1 = TL_STRAND_DEAD1;
    strand->magic2 = TL_STRAND_DEAD2;
    strand->~tl_strand_t();
    mem_free(strand);
}

// Compares two numbers and reads no file. The strand operations ask while holding the system's
// lock, because reopen, close_files and upgrade change the number under the exclusive one.
bool tl_strand_is_stale(const tl_strand_t *strand) {
    tl_strand_check(strand);
    return strand->generation != atomic32_get(&strand->system->generation);
}

const block_t *tl_strand_get_key(const tl_strand_t *strand) {
    tl_strand_check(strand);
    return strand->key;
}

uint32_t tl_strand_get_serial(const tl_strand_t *strand) {
    tl_strand_check(strand);
    return strand->serial;
}

const block_t *tl_strand_get_user_data(const tl_strand_t *strand) {
    tl_strand_check(strand);
    return strand->user_data;
}

bool tl_strand_get_length(const tl_strand_t *strand, uint64_t *length, bool *whole) {
    tl_strand_check(strand);
    TL_ASSERT(length != nullptr, "Pointer p_num_bytes is NULL.");
    TL_ASSERT(whole != nullptr, "Pointer p_is_all is NULL.");
    *length = 0;
    *whole = false;
    // The length is what has been learned so far, not the stored total. A strand just opened on
    // two segments reports 0 and not whole; after its first 100 byte segment was read it reports
    // 100, still not whole.
    if (map_length(strand) > 0) {
        *length = map_last(strand)->offset;
        *whole = map_last(strand)->address == 0;
    }
    return *whole;
}

uint64_t tl_strand_get_first_address(const tl_strand_t *strand) {
    tl_strand_check(strand);
    // UINT64_MAX stands for a strand without a map, since 0 is already in use as the end of a
    // chain.
    return map_length(strand) > 0 ? map_at(strand, 0)->address : UINT64_MAX;
}

errstack_t *tl_strand_read_at(tl_strand_t *strand, log_t *log, uint64_t *offset, block_t *data,
                              tl_quarantine_event_t *event) {
    tl_strand_check(strand);
    TL_ASSERT(offset != nullptr, "Pointer p_offset is NULL.");
    TL_ASSERT(data != nullptr, "NULL data block.");
    // The shared lock protects the system, not the strand: locate may extend the strand's map, so
    // one strand must not be used by two threads at once.
    SystemLock lock(strand->system, SHARED);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_READ);
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    uwide entry = 0;
    // Reading always yields a whole segment, and the offset is moved back to its start. For
    // segments of 100 and 50 bytes, offset 120 comes back as 100 with 50 bytes of data.
    errstack_t *error = locate(strand, log, *offset, &bytes, &length, event, &entry);
    if (error != nullptr)
        return error;
    *offset = map_at(strand, entry)->offset;
    // The caller becomes the owner of the bytes. What the block pointed to before is overwritten
    // and not freed.
    data->address = bytes;
    data->length = length;
    return nullptr;
}

errstack_t *tl_strand_read_all(tl_strand_t *strand, log_t *log, array_t *blocks, tl_quarantine_event_t *event) {
    tl_strand_check(strand);
    TL_ASSERT(blocks != nullptr, "NULL data array object.");
    TL_ASSERT(array_get_length(blocks) == 0, "None empty data array.");
    TL_ASSERT(array_element_size(blocks) == sizeof(block_t *), "Data array does not hold block pointers.");
    SystemLock lock(strand->system, SHARED);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_READ_ALL);
    if (map_length(strand) == 0)
        return es_create(TL_STRAND_ERROR_SHORT, "Attempt to read empty strand.");
    // Every stored strand has a first segment: an element without one is damage, not
    // an empty strand.
    if (map_at(strand, 0)->address == 0)
        return es_create(TL_STRAND_ERROR_CORRUPT, "Attempt to read past end of strand.");
    // Forgets the learned part of the map and follows the chain from its first segment again, so
    // each segment is read and measured afresh.
    array_set_length(map_of(strand), 1);
    errstack_t *error = nullptr;
    // Each round reads the segment at the end marker and moves the marker on, so the blocks come
    // out in strand order. The loop check in map_extend_with keeps a circular chain from running
    // forever.
    while (error == nullptr && map_last(strand)->address != 0) {
        uint8_t *bytes = nullptr;
        uint64_t length = 0;
        uint64_t next = 0;
        error = read_segment(strand, log, map_length(strand) - 1, &bytes, &length, &next, event);
        if (error == nullptr)
            error = map_extend_with(strand, length, next);
        if (error != nullptr) {
            mem_free(bytes);
            break;
        }
        block_t *block = block_create(bytes, length);
        array_append(blocks, &block);
    }
    if (error != nullptr) {
        for (uwide i = 0; i < array_get_length(blocks); ++i)
            block_destroy(*static_cast<block_t **>(array_get(blocks, i)));
        array_clear(blocks);
    }
    return error;
}

// Replaces one whole segment or appends a new one. With segments of 100 and 50 bytes, a write at
// 100 must have exactly 50 bytes, a write at 150 may have another length and is appended, and a
// write at 120 is refused.
errstack_t *tl_strand_write_at(tl_strand_t *strand, log_t *log, uint64_t offset, const block_t *data) {
    tl_strand_check(strand);
    TL_ASSERT(data != nullptr, "NULL data block.");
    tl_strand_system_t *system = strand->system;
    SystemLock lock(system, EXCLUSIVE);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_WRITE);
    errstack_t *error = require_writable(system, REF_WRITE);
    if (error != nullptr)
        return error;
    // A segment can be neither empty nor longer than a 32-bit length can express.
    if (block_length(data) == 0 || block_length(data) > UINT32_MAX)
        return es_create(TL_STRAND_ERROR_INCONSISTENT, "Strand data of %llu bytes cannot be written.",
                         static_cast<ull>(block_length(data)));
    TL_ASSERT(map_length(strand) > 0, "No strand mapping data.");
    uwide entry = 0;
    // Asked without data, so an offset equal to the end of the strand is found as the marker
    // instead of failing.
    error = locate(strand, log, offset, nullptr, nullptr, nullptr, &entry);
    if (error != nullptr)
        return error;
    // The entry holds the offset but does not start there, which means the write would begin in
    // the middle of a segment.
    if (map_at(strand, entry)->offset != offset)
        return es_create(TL_STRAND_ERROR_INCONSISTENT, "Attempt to write strand data unaligned.");
    // The known end need not be the real end. Appending here without looking would treat an
    // existing segment as absent, so that segment is read first and becomes the one to overwrite.
    if (entry + 1 == map_length(strand) && map_last(strand)->address != 0) {
        // At the known end with more chain behind it: learn the next segment first.
        error = extend_once(strand, log);
        if (error == nullptr)
            error = locate(strand, log, offset, nullptr, nullptr, nullptr, &entry);
        if (error != nullptr)
            return error;
        if (map_at(strand, entry)->offset != offset)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "Attempt to write strand data oddly unaligned.");
    }
    // An entry before the marker is an existing segment. It is overwritten in place and must keep
    // its length, so the map and the links stay valid.
    if (entry + 1 < map_length(strand)) {
        const uint64_t length = map_at(strand, entry + 1)->offset - offset;
        if (block_length(data) != length)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "Attempt to write strand data with different alignment.");
        return tl_strand_map_heap_error(tl_disk_heap_overwrite(system->heap, log, map_at(strand, entry)->address,
                                                               block_address(data), block_length(data), true),
                                        TL_STRAND_ERROR_HEAP);
    }
    TL_ASSERT(entry + 1 == map_length(strand) && map_last(strand)->address == 0, "Failed to determine end address.");
    uint64_t address = 0;
    // A map with one entry and address 0 has no segment to link from, so the data is stored on its
    // own with an empty link.
    if (map_length(strand) == 1) {
        error = tl_disk_heap_store(system->heap, log, block_address(data), block_length(data), 0, &address);
    } else {
        // Goes in as the address of the present last segment and comes back as that of the new
        // one.
        address = map_at(strand, map_length(strand) - 2)->address;
        error = tl_disk_heap_store_incremental(system->heap, log, &address, block_address(data), block_length(data));
    }
    if (error != nullptr)
        return tl_strand_map_heap_error(error, TL_STRAND_ERROR_HEAP);
    // The marker becomes the new segment and another marker follows: 30 bytes stored at C turn
    // (150,0) into (150,C), (180,0).
    map_last(strand)->address = address;
    map_append(strand, offset + block_length(data), 0);
    return nullptr;
}

errstack_t *tl_strand_update(tl_strand_t *strand, const block_t *user_data, const block_t *first, bool defer,
                             log_t *log) {
    tl_strand_check(strand);
    // User data can change its contents but not its width, because the strand's copy is
    // overwritten in place below.
    TL_ASSERT(user_data == nullptr || block_length(user_data) == block_length(strand->user_data),
              "User data length mismatch.");
    tl_strand_system_t *system = strand->system;
    SystemLock lock(system, EXCLUSIVE);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_UPDATE);
    errstack_t *error = nullptr;
    // The index part and the heap part are independent, and either pointer may be NULL. They are
    // not undone together: if the heap part fails, the new user data remains in place.
    if (user_data != nullptr) {
        // Serial 0 would name whichever element of the key comes first.
        if (strand->serial == 0)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "Inconsistent strand.");
        error = bplustree_update(strand->index, strand->key, strand->serial,
                                 block_length(user_data) > 0 ? user_data : nullptr, defer, log);
        if (error != nullptr)
            return error;
        // The strand's own copy follows only after the index has accepted the change, so the two
        // agree after a failed update as well.
        if (block_length(user_data) > 0)
            block_copy(strand->user_data, user_data, block_length(user_data));
    }
    if (first != nullptr) {
        error = require_writable(system, REF_UPDATE);
        if (error == nullptr)
            error = require_first_segment(strand, log);
        if (error != nullptr)
            return error;
        TL_ASSERT(map_length(strand) >= 2, "Strand is too short to determine old data length.");
        // The offset of entry 1 is the length of the first segment. Overwriting in place needs the
        // same size; tl_strand_replace_first is the way to another one.
        if (block_length(first) != map_at(strand, 1)->offset)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "Attempt to update user data with incorrect size.");
        error = tl_strand_map_heap_error(tl_disk_heap_overwrite(system->heap, log, map_at(strand, 0)->address,
                                                                block_address(first), block_length(first), true),
                                         TL_STRAND_ERROR_HEAP);
    }
    return error;
}

// Gives the strand a new first segment and a new index element, possibly under another key. The
// order is: delete the old element, delete the old segment, store and flush the new one, insert
// the new element. Later segments stay where they are.
errstack_t *tl_strand_replace_first(tl_strand_t *strand, const block_t *key, const block_t *user_data,
                                    const block_t *first, log_t *log, bool allow_other_size) {
    tl_strand_check(strand);
    TL_ASSERT(key != nullptr && first != nullptr, "NULL key or data.");
    tl_strand_system_t *system = strand->system;
    SystemLock lock(system, EXCLUSIVE);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_REPLACE_FIRST);
    errstack_t *error = require_writable(system, REF_REPLACE_FIRST);
    if (error == nullptr)
        error = require_first_segment(strand, log);
    if (error != nullptr)
        return error;
    const uint64_t old_address = map_at(strand, 0)->address;
    // `m` is the length of the old first segment and `n` that of the new one; the shift of the
    // later offsets is computed from them.
    const uint64_t m = map_at(strand, 1)->offset;
    const uint64_t n = block_length(first);
    if (n == 0 || n > UINT32_MAX)
        return es_create(TL_STRAND_ERROR_SIZE, "New first data of %llu bytes cannot be stored.",
                         static_cast<ull>(n));
    if (!allow_other_size && n != m)
        return es_create(TL_STRAND_ERROR_SIZE, "Old first data is a different size.");
    // Serial 0 means the element was already removed by an earlier call that failed later on, so
    // the deletion is skipped when the call is repeated.
    if (strand->serial != 0) {
        uint64_t value = 0;
        error = bplustree_delete(strand->index, strand->key, strand->serial, log, &value);
        if (error != nullptr)
            return error;
        // Cleared as soon as the element is gone, so that a later delete or update does not use a
        // serial that no longer exists.
        strand->serial = 0;
        if (value != old_address)
            return es_create(TL_STRAND_ERROR_INCONSISTENT, "Inconsistent strand.");
    }
    error = tl_disk_heap_delete(system->heap, log, old_address);
    uint64_t new_address = 0;
    // The new segment is linked to the old second one through entry 1. For a strand of one segment
    // that address is 0, which makes the new segment the end of the chain.
    if (error == nullptr)
        error = tl_disk_heap_store(system->heap, log, block_address(first), n, map_at(strand, 1)->address,
                                   &new_address);
    // The segment has to be on disk before the index element names it.
    if (error == nullptr)
        error = tl_disk_heap_flush(system->heap, log, false);
    error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_WRITE);
    if (error != nullptr)
        return error;
    map_at(strand, 0)->address = new_address;
    // Going from 100 to 130 bytes, (100,B), (150,0) become (130,B), (180,0). The offsets from
    // entry 1 on are at least m, so subtracting first does not wrap.
    for (uwide i = 1; i < map_length(strand); ++i)
        map_at(strand, i)->offset = map_at(strand, i)->offset - m + n;
    uint32_t serial = 0;
    error = bplustree_insert(strand->index, key, user_data, new_address, log, &serial);
    if (error != nullptr)
        return error;
    strand->serial = serial;
    // `key` must not be the block returned by tl_strand_get_key for this strand, since that block
    // is freed before the copy is made. The same holds for `user_data` below.
    block_free_data(strand->key);
    block_destroy(strand->key);
    strand->key = block_create_copy(block_address(key), block_length(key));
    if (user_data != nullptr && block_length(user_data) > 0) {
        block_free_data(strand->user_data);
        block_destroy(strand->user_data);
        strand->user_data = block_create_copy(block_address(user_data), block_length(user_data));
    }
    return nullptr;
}

// When `*deleted` comes back true the strand has been closed and its pointer is dead, even if an
// error is returned with it. When it is false the caller still owns the strand.
errstack_t *tl_strand_delete(tl_strand_t *strand, log_t *log, bool *deleted) {
    tl_strand_check(strand);
    TL_ASSERT(deleted != nullptr, "NULL deleted pointer.");
    *deleted = false;
    tl_strand_system_t *system = strand->system;
    errstack_t *error = nullptr;
    {
        SystemLock lock(system, EXCLUSIVE);
        if (tl_strand_is_stale(strand))
            return stale_error(REF_DELETE);
        TL_ASSERT(map_length(strand) > 0, "Strand does not contain any offset mappings.");
        error = require_writable(system, REF_DELETE);
        if (error != nullptr)
            return error;
        uint64_t value = 0;
        // A strand whose element is already gone (serial 0) has nothing left in the
        // index; its key alone would name another strand's element.
        if (strand->serial != 0)
            error = bplustree_delete(strand->index, strand->key, strand->serial, log, &value);
        if (error != nullptr)
            return error;
        // No element was deleted, or it named no data, so the heap has nothing to free.
        if (value == 0) {
            *deleted = true;
        } else if (value != map_at(strand, 0)->address) {
            // The element named a different chain than this strand holds. Neither chain is
            // deleted, since it is unclear to whom the data belongs, but the strand is finished
            // because its element is gone.
            error = es_create(TL_STRAND_ERROR_INCONSISTENT, "Inconsistent strand.");
            *deleted = true;
        } else {
            bool dropped = false;
            error = tl_disk_heap_delete_incremental(system->heap, log, value, &dropped);
            *deleted = dropped;
            if (error != nullptr) {
                es_push(error, "Error deleting disk heap data.");
                error = tl_strand_map_heap_error(error, TL_STRAND_ERROR_CORRUPT);
            }
        }
    }
    // Outside the locked scope: closing frees the strand and needs only the atomic count of open
    // strands.
    if (*deleted)
        tl_strand_close(strand);
    return error;
}

errstack_t *tl_strand_quarantine(tl_quarantine_event_t *event, tl_strand_t *strand, block_t **user_data,
                                 log_t *log) {
    tl_strand_check(strand);
    TL_ASSERT(user_data != nullptr, "NULL output pointer supplied");
    // The output must come in as NULL, so that a block the caller still owns is not overwritten.
    TL_ASSERT(*user_data == nullptr, "Allocated block object supplied.");
    SystemLock lock(strand->system, SHARED);
    if (tl_strand_is_stale(strand))
        return stale_error(REF_QUARANTINE);
    // Captures the index's part of the evidence. The heap segments are captured separately, by
    // passing the event to tl_strand_read_at or tl_strand_read_all.
    return bplustree_quarantine_node(event, strand->index, strand->key, strand->serial, user_data, log);
}

// ==== Strand iterator ============================================================================

errstack_t *tl_strand_iterator_create(tl_strand_iterator_t **out, tl_strand_system_t *system, uint32_t style,
                                      uint32_t direction, const block_t *key, log_t *log) {
    TL_ASSERT(out != nullptr, "Passed null handle.");
    tl_strand_system_check(system);
    *out = nullptr;
    SystemLock lock(system, SHARED);
    errstack_t *error = tl_strand_system_require_open(system, REF_ITERATOR);
    if (error != nullptr)
        return error;
    auto *it = new (mem_alloc(sizeof(tl_strand_iterator_t))) tl_strand_iterator_t{};
    // Both marks are set before a step that can fail, because the failure path calls
    // tl_strand_iterator_destroy, which checks them.
    it->magic1 = TL_STRAND_ITERATOR_MAGIC1;
    it->system = system;
    it->generation = atomic32_get(&system->generation);
    it->magic2 = TL_STRAND_ITERATOR_MAGIC2;
    error = bplustree_iterator_create(system->index, style, direction, key, log, &it->current);
    it->active = it->current;
    // While an older index is still attached to the system, a second walk with the same start is
    // prepared on it; move_on switches to it when the first one ends.
    if (system->previous_index != nullptr) {
        errstack_t *previous_error =
            bplustree_iterator_create(system->previous_index, style, direction, key, log, &it->previous);
        // If the current index gives no walk, the iterator starts on the previous one and the
        // first error waits. If only the previous one failed, its error waits until the current
        // walk has ended.
        if (it->current == nullptr) {
            it->active = it->previous;
            it->deferred = error;
            error = previous_error;
        } else {
            it->deferred = previous_error;
        }
    }
    // The waiting error is joined in and the field cleared before the destroy, which would
    // otherwise free an error that is being returned.
    if (error != nullptr || it->active == nullptr) {
        error = es_keep_first(error, it->deferred);
        it->deferred = nullptr;
        tl_strand_iterator_destroy(it);
        return error;
    }
    // Run at once, so that an empty current index leads straight to the first element of the
    // previous one.
    error = move_on(it, nullptr, log, nullptr);
    *out = it;
    return error;
}

bool tl_strand_iterator_is_stale(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    return it->generation != atomic32_get(&it->system->generation);
}

bool tl_strand_iterator_at_end(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    // A stale iterator counts as ended, so a loop on this function stops without touching trees
    // that may be closed. tl_strand_iterator_next is what tells staleness from a true end.
    return tl_strand_iterator_is_stale(it) || it->active == nullptr || bplustree_iterator_at_end(it->active);
}

errstack_t *tl_strand_iterator_next(tl_strand_iterator_t *it, log_t *log) {
    tl_strand_iterator_check(it);
    if (tl_strand_iterator_is_stale(it))
        return es_create(TL_STRAND_ERROR_STALE, "Strand iterator is stale. %s", REF_ITERATOR_NEXT);
    SystemLock lock(it->system, SHARED);
    errstack_t *error = nullptr;
    // At the end no step is made, but move_on still runs and hands out a postponed error if there
    // is one.
    if (it->active != nullptr && !bplustree_iterator_at_end(it->active))
        error = bplustree_iterator_next(it->active, log);
    return move_on(it, error, log, nullptr);
}

errstack_t *tl_strand_iterator_resync(tl_strand_iterator_t *it, log_t *log, bool *updated) {
    tl_strand_iterator_check(it);
    TL_ASSERT(updated != nullptr, "NULL updated pointer.");
    *updated = false;
    if (tl_strand_iterator_is_stale(it))
        return es_create(TL_STRAND_ERROR_STALE, "Strand iterator is stale. %s", REF_ITERATOR_RESYNC);
    SystemLock lock(it->system, SHARED);
    errstack_t *error = nullptr;
    if (it->active != nullptr && !bplustree_iterator_at_end(it->active))
        error = bplustree_iterator_refresh(it->active, log, updated);
    // move_on sets `updated` as well when it switches to the previous index, since the element
    // under the iterator is then a different one.
    return move_on(it, error, log, updated);
}

errstack_t *tl_strand_iterator_open_strand(tl_strand_iterator_t *it, tl_strand_t **strand) {
    tl_strand_iterator_check(it);
    TL_ASSERT(strand != nullptr, "NULL pp_strand object.");
    *strand = nullptr;
    if (tl_strand_iterator_is_stale(it))
        return es_create(TL_STRAND_ERROR_STALE, "Strand iterator is stale. %s", REF_ITERATOR_NEXT);
    TL_ASSERT(it->active != nullptr && !bplustree_iterator_at_end(it->active), "Iterator at end.");
    // The strand is built from the element under the walk without another search. It gets the tree
    // of the active walk, so a strand found in the previous index is updated and deleted there and
    // not in the current one.
    SystemLock lock(it->system, SHARED);
    *strand = strand_make(it->system, bplustree_iterator_get_tree(it->active), it->generation,
                          bplustree_iterator_get_key(it->active), bplustree_iterator_get_serial(it->active),
                          bplustree_iterator_get_user_data(it->active), bplustree_iterator_get_value(it->active));
    return nullptr;
}

// Like the three getters after it, this reads from whichever walk is active. Call it only while
// tl_strand_iterator_at_end is false.
const block_t *tl_strand_iterator_get_key(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    return bplustree_iterator_get_key(it->active);
}

uint64_t tl_strand_iterator_get_address(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    return bplustree_iterator_get_value(it->active);
}

uint32_t tl_strand_iterator_get_serial(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    return bplustree_iterator_get_serial(it->active);
}

const block_t *tl_strand_iterator_get_user_data(const tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    return bplustree_iterator_get_user_data(it->active);
}

void tl_strand_iterator_destroy(tl_strand_iterator_t *it) {
    tl_strand_iterator_check(it);
    // An error still waiting here was never reported, because the walk was given up before its
    // end.
    if (it->deferred != nullptr)
        es_destroy(it->deferred);
    // `active` is just another pointer to one of these two walks, so destroying both covers it.
    if (it->current != nullptr)
        bplustree_iterator_destroy(it->current);
    if (it->previous != nullptr)
        bplustree_iterator_destroy(it->previous);
    it->magic1 = TL_STRAND_ITERATOR_DEAD1;
    it->magic2 = TL_STRAND_ITERATOR_DEAD2;
    it->~tl_strand_iterator_t();
    mem_free(it);
}
