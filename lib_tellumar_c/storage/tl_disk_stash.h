// Disk stash: a file of fixed-size blocks addressed by index, changed only through a
// journal.
//
// A stash named N has the data file "N.dat" and the journal file "N_journal.dat",
// both array files (storage/tl_array_file.h); all integers are little-endian. Blocks
// 0 .. header blocks - 1 of the data file form the header area:
//   0 u32 version (2), 4 u32 block size, 8 u32 header blocks, 12 u32 reserved (0),
//   16 u32 user header length U, 20 u64 block count, 28 zero[64], 92 MD5 of 0..91,
//   108 the user header (U bytes), then the head free list (storage/tl_free_list.h)
//   up to H - 17, and at H - 16 the MD5 of bytes 108 .. H - 17 (H = area length).
// Every later block is the caller's, free, or an overflow block: a serialised free
// list of the chain in its first block size - 16 bytes and their MD5 in the last 16.
//
// Allocation and release change only memory. A commit cycle makes them durable:
// `tl_disk_stash_prepare`, then the caller fills the new user header and the changed
// blocks' images in the journal cache, then `tl_disk_stash_commit` writes the whole
// journal (header area, preamble with two digests and a sequence number, block
// indexes, block images) to the journal file, flushes it, and only then writes the
// blocks and, last, the header area to the data file. A stop at any point leaves
// either the previous state or a complete journal that `tl_disk_stash_apply_journal`
// (or an open with the journal fallback) replays.
//
// The commit is durable once its journal is: the data file's writes need to be on
// disk only before the next commit overwrites the journal. So a commit leaves them
// unsynced and starts their sync on the process's sync thread
// (threads/tl_deferred_sync.h); the next commit, `tl_disk_stash_sync` and the close
// collect it. Until then the data file on disk may hold the journal's header area
// beside older blocks: an owner that finds the data file's header equal to the
// journal's without a clean close replays the journal (the same bytes again).
//
// A commit whose data-file writes fail once its journal is flushed still stands on its
// journal. A failed sync may likewise have dropped the pages it could not write, while
// later syncs report success. Either way the next commit, read or
// `tl_disk_stash_sync` first writes the last commit's images again from the journal
// file and syncs them, and fails (602) as long as that fails. Only a synced commit
// (`tl_disk_stash_commit_synced`, whose caller trusts the data file without its journal
// afterwards) reports a failed data-file write; the data file is then untrusted: every
// later commit fails (602) until a replay of the journal (`tl_disk_stash_apply_journal`,
// as a reopen does) has rewritten it.
//
// Results: NULL or a new error stack owned by the caller. Codes: 601 damaged or
// inconsistent stash, 602 failure to write, flush, close or resize a file, 603 failure
// to create, open or read one, 604 a full disk, 605 out of memory or resources.
// `iostat` and `log` may be NULL. No lock: one thread at a time (the owner
// serialises). Broken invariants and caller errors are assertions of module
// "tl_disk_stash".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"
#include "memory/block.h"

struct array_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_array_file_t;
struct tl_deferred_sync_t;
struct tl_free_list_t;

constexpr uint32_t TL_DISK_STASH_MAGIC1 = 0xD703662D;
constexpr uint32_t TL_DISK_STASH_MAGIC2 = 0xE023C190;
constexpr uint32_t TL_DISK_STASH_DEAD1 = 0x28FC99D2;
constexpr uint32_t TL_DISK_STASH_DEAD2 = 0x1FDC3E6F;
constexpr uint32_t TL_DISK_STASH_OVERFLOW_MAGIC1 = 0x4FC4ED9C;
constexpr uint32_t TL_DISK_STASH_OVERFLOW_MAGIC2 = 0x9AD2E9A4;
constexpr uint32_t TL_DISK_STASH_OVERFLOW_DEAD1 = ~TL_DISK_STASH_OVERFLOW_MAGIC1;
constexpr uint32_t TL_DISK_STASH_OVERFLOW_DEAD2 = ~TL_DISK_STASH_OVERFLOW_MAGIC2;

constexpr int32_t TL_DISK_STASH_ERROR_CORRUPT = 601;
constexpr int32_t TL_DISK_STASH_ERROR_WRITE = 602;
constexpr int32_t TL_DISK_STASH_ERROR_READ = 603;
constexpr int32_t TL_DISK_STASH_ERROR_DISK_FULL = 604;
constexpr int32_t TL_DISK_STASH_ERROR_RESOURCES = 605;

constexpr uint32_t TL_DISK_STASH_VERSION = 2;
constexpr uint32_t TL_DISK_STASH_MIN_BLOCK_SIZE = 72;
constexpr uwide TL_DISK_STASH_PRIMARY_SIZE = 108;
constexpr uint64_t TL_DISK_STASH_JOURNAL_LIMIT = 104857600;  // longer journal files are refused

// "disk stash overflow": one list of the free chain held in memory. Fields belong to
// the stash module.
struct tl_disk_stash_overflow_t {
    uint32_t magic1;
    link_t link;              // place in the stash's ring, in chain order
    uint64_t block_index;     // the block holding this list, never 0
    uint8_t modified;         // changed since the last commit
    tl_free_list_t *list;     // NULL when only the index is known
    uint32_t magic2;
};

// "disk stash" in the object-type registry. Fields belong to this module.
struct tl_disk_stash_t {
    uint32_t magic1;
    block_t journal_cache;            // 512-aligned; empty until first needed
    uint32_t version;
    uint64_t peak_journal_cache_length;
    array_t *user_block_indexes;      // u64, the next commit's user blocks (k = length)
    tl_free_list_t *free_list;        // the head list of the chain
    uint64_t keep_threshold;          // free entries the in-memory chain should hold
    link_t overflows;                 // ring of tl_disk_stash_overflow_t, chain order
    uint64_t committed_block_count;   // blocks of the data file as of the last commit
    uint64_t block_count;             // blocks in use, free or overflow
    uint64_t journal_block_count;     // block count of the last journal written or read
    tl_array_file_t *journal;
    uint64_t journal_sequence;
    tl_array_file_t *data;
    uint32_t grow_step;
    uint32_t header_blocks;
    uint32_t user_header_length;
    uint32_t journal_overflow_count;  // i, counted by the last prepare
    uint8_t seal_user_blocks;         // the last prepare was tl_disk_stash_prepare_sealed
    rope_t *display_name;             // names the stash in log lines
    tl_deferred_sync_t *data_sync;    // the data file's sync started by the last commit
    uint8_t data_unsynced;            // the data file holds writes not known durable
    uint8_t data_failed;              // a commit's apply failed: untrusted until the journal is replayed
    uint8_t data_rewrite;             // a sync failed: the last journal's images go out again first
    uint8_t commit_pending;           // begun (`tl_disk_stash_commit_begin`) and not yet ended
    uint32_t magic2;
};

// Quick form (TL_CHECK_LIGHT, TL_CHECK_MEDIUM): "Stash is NULL.", "Header magic
// invalid.", "Trailer magic invalid.", "NULL journal.", "NULL store."; TL_CHECK_FULL
// also checks both array files, the head list and every overflow record ("NULL
// overflow.", "Mag1.", "Mag2.").
void tl_disk_stash_check(const tl_disk_stash_t *stash, uint32_t depth);

// ---- Files --------------------------------------------------------------------------------------

// Creates the data file of a stash with `user_header` (may be empty), `free_list_size`
// (at least 4) entries in the header area and up to `initial_blocks` free blocks, and
// an empty journal file. `*header_size` is the header area's length on success, else
// 0. Asserts "Header too short.", "Block size too small." (below 72), "NULL stash size
// pointer.", "Free list size too small.". Affinities (8-byte tags or NULL) go to the
// file layer unchanged.
[[nodiscard]] errstack_t *tl_disk_stash_create(const char *data_affinity, const char *journal_affinity,
                                               const char *name, const block_t *user_header, uint32_t block_size,
                                               uint32_t free_list_size, uint64_t initial_blocks, iostat_t *io,
                                               uint64_t *header_size, log_t *log);

// Opens the stash `name`. `*out` is the open stash (close it with
// `tl_disk_stash_close`); `*user_header` a new block with the data file's user header
// (empty when U is 0); both owned by the caller. With `fallback`, a damaged data-file
// header is read from the journal and the journal replayed (`*journal_used`).
// `*journal_existed`: a non-empty journal file was found; it is then parsed and
// `*journal_user_header` is a new block with its user header (NULL when U is 0 or the
// journal does not parse). When the free chain that the data file's header names is
// damaged and the journal parsed, the data file stopped inside that journal's commit:
// the journal is applied (`*journal_used`, `*user_header` then the journal's).
// `grow_step` 0 means the head list's capacity. On failure every out is cleared.
// Asserts "Passed NULL ..." for NULL outs and a NULL log.
[[nodiscard]] errstack_t *tl_disk_stash_open(const char *journal_affinity, const char *name, bool fallback,
                                             uint64_t keep_threshold, uint32_t grow_step, const char *display_name,
                                             iostat_t *io, log_t *log, tl_disk_stash_t **out, block_t **user_header,
                                             bool *journal_existed, bool *journal_used,
                                             block_t **journal_user_header);
// Frees everything and closes both files (errors dropped), after the data file's
// sync of the last commit has ended. Nothing is written: changes since the last
// commit are lost.
void tl_disk_stash_close(tl_disk_stash_t *stash, iostat_t *io);
// Closes the files, deletes both, then closes the stash; errors are dropped.
void tl_disk_stash_destroy_files(tl_disk_stash_t *stash, iostat_t *io);
// Deletes both files of a closed stash; errors are dropped.
void tl_disk_stash_delete(const char *name);
// True when neither file exists (false when either exists or the test fails).
bool tl_disk_stash_absent(const char *name);
[[nodiscard]] errstack_t *tl_disk_stash_data_exists(const char *name, bool *exists);
// Renames a closed stash's files, the journal first (602 on failure).
[[nodiscard]] errstack_t *tl_disk_stash_rename_files(const char *old_name, const char *new_name);
// Renames an open stash: the data file, then the journal; when the journal cannot
// take its name the data file takes its old one again. Failures are logged at Error.
[[nodiscard]] errstack_t *tl_disk_stash_rename(tl_disk_stash_t *stash, const char *new_name, log_t *log);
// Bytes of both files.
uint64_t tl_disk_stash_size(const tl_disk_stash_t *stash);
// Bytes of both files of a stash by name; a missing file counts 0. Asserts "NULL
// p_size supplied.".
[[nodiscard]] errstack_t *tl_disk_stash_size_on_disk(const char *name, uint64_t *size);
// Re-creates a file that was removed while open.
[[nodiscard]] errstack_t *tl_disk_stash_reconstruct(tl_disk_stash_t *stash, iostat_t *io);

// ---- Queries ------------------------------------------------------------------------------------

uint32_t tl_disk_stash_block_size(const tl_disk_stash_t *stash);
uint32_t tl_disk_stash_user_header_length(const tl_disk_stash_t *stash);
uint32_t tl_disk_stash_header_blocks(const tl_disk_stash_t *stash);
uint64_t tl_disk_stash_block_count(const tl_disk_stash_t *stash);
uint64_t tl_disk_stash_journal_cache_length(const tl_disk_stash_t *stash);
uint64_t tl_disk_stash_peak_journal_cache_length(const tl_disk_stash_t *stash);

// ---- Blocks -------------------------------------------------------------------------------------

// Reads block `index` into `buffer` (exactly one block: "Buffer incorrect size."), after
// mending a data file that missed the last commit's writes (see above).
[[nodiscard]] errstack_t *tl_disk_stash_read_block(tl_disk_stash_t *stash, iostat_t *io, uint64_t index,
                                                   block_t *buffer);
// Takes a free block index into `*index`; grows the stash by the grow step when the
// whole chain is empty. Between two commits the caller takes at most as many blocks
// as the in-memory chain holds (the keep threshold).
void tl_disk_stash_allocate(tl_disk_stash_t *stash, uint64_t *index);
// Makes `index` free. Asserts "Disk stash, attempt to make header block free.".
void tl_disk_stash_free(tl_disk_stash_t *stash, uint64_t index);
// Sets the keep threshold and loads overflow lists up to it.
[[nodiscard]] errstack_t *tl_disk_stash_set_keep(tl_disk_stash_t *stash, iostat_t *io, uint64_t keep_threshold);

// ---- Journal and commit ---------------------------------------------------------------------------

// Starts a commit cycle with `k` changed user blocks, after the cycle's allocations
// and frees: sizes the journal cache (keeping its contents).
void tl_disk_stash_prepare(tl_disk_stash_t *stash, uint64_t k);
// The same for k user blocks that each end in the MD5 of their other bytes: the
// commit writes those digests, hashed side by side with the journal's own.
void tl_disk_stash_prepare_sealed(tl_disk_stash_t *stash, uint64_t k);
// `*out` refers to the user header's place in the cache (empty when U is 0); the
// caller writes the whole new user header there every cycle.
void tl_disk_stash_user_header(tl_disk_stash_t *stash, block_t *out);
// Records `index` as user block j (< k: "Block index too high.") and sets `*out` to
// the place of its image in the cache. The index must be a block of the stash past
// the header area ("User block index out of range.").
void tl_disk_stash_set_user_block(tl_disk_stash_t *stash, uint64_t j, uint64_t index, block_t *out);
// k, and the index of user block j (after a prepare, or of the journal parsed at open).
uint64_t tl_disk_stash_user_block_count(const tl_disk_stash_t *stash);
uint64_t tl_disk_stash_user_block_index(const tl_disk_stash_t *stash, uint64_t j);
// Makes the previous commit's data-file writes durable (waiting for their sync),
// writes the journal, flushes it, then writes the blocks and the header area and
// starts their sync. A failure appends "Unable to write disk stash."; the stash in
// memory is then left as far as it got. Data-file writes that fail after the journal's
// flush do not fail the commit: they are written again from the journal (see above).
[[nodiscard]] errstack_t *tl_disk_stash_commit(tl_disk_stash_t *stash, iostat_t *io, log_t *log);
// As `tl_disk_stash_commit`, but the blocks are synced before the header area is
// written and the header area after: on success the data file alone holds the
// transaction, as a clean close needs.
[[nodiscard]] errstack_t *tl_disk_stash_commit_synced(tl_disk_stash_t *stash, iostat_t *io, log_t *log);
// `tl_disk_stash_commit` in three steps, so that the journal's flush, the one wait of
// a commit, can run without the owner's lock: `begin` writes the journal (after the
// previous commit's data-file writes are durable), `flush_journal` flushes it and
// touches nothing else of the stash (readers of the data file may go on meanwhile,
// but no other change of the stash), and `end` writes the blocks and the header area
// and starts their sync. A failed `begin` leaves nothing begun; after a failed
// `flush_journal`, `abandon` drops the commit (the changes stay the caller's to commit
// again); a failed `end` is as a failed `tl_disk_stash_commit`.
[[nodiscard]] errstack_t *tl_disk_stash_commit_begin(tl_disk_stash_t *stash, iostat_t *io, log_t *log);
[[nodiscard]] errstack_t *tl_disk_stash_commit_flush_journal(tl_disk_stash_t *stash);
[[nodiscard]] errstack_t *tl_disk_stash_commit_end(tl_disk_stash_t *stash, iostat_t *io, log_t *log);
void tl_disk_stash_commit_abandon(tl_disk_stash_t *stash);
bool tl_disk_stash_commit_pending(const tl_disk_stash_t *stash);
// Makes both files durable: collects the data file's pending sync (or syncs it), then
// syncs the journal file; a failed sync is mended from the journal as by a commit.
// 602 (604, 605) on failure; 602 too while the data file is untrusted after an earlier
// failure.
[[nodiscard]] errstack_t *tl_disk_stash_sync(tl_disk_stash_t *stash, iostat_t *io);
// The number of the data file's sync started by the last commit while it waits for or
// runs on the sync thread, else 0: `tl_deferred_sync_await` with it waits for the sync
// without the owner's lock, so that the next commit does not wait for it under that lock.
uint64_t tl_disk_stash_data_sync_ticket(const tl_disk_stash_t *stash);
// Replays the journal file into the data file and reloads the free chain; the data
// file is trusted again afterwards and its sync started. The caller decides on a
// replay, e.g. when the journal's user header differs from the data file's, or equals
// it after an unclean close.
[[nodiscard]] errstack_t *tl_disk_stash_apply_journal(tl_disk_stash_t *stash, iostat_t *io, log_t *log);
