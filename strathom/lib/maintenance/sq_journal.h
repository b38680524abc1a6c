// Journal files: which BLOBs (by tag) and clusters (by number) a session has open for
// writing, so that after a crash the engine knows what may be half written.
//
// A journal is one file of 512-byte blocks: a header block (magic AB ED 3C 4B, version
// 2, the MD5 of the entry-block digests, 0xF1 fill, MD5 of bytes 0..495) and entry
// blocks (a count byte, packed entries, 0xF1 fill, MD5 of bytes 0..495). The whole
// journal is kept in memory; every write rewrites the file through "<path>.tmp", synced
// and put in place of the journal (directory synced), so a crash leaves the old or the
// new journal. The temporary file is kept open between writes and swapped with the
// journal (sq_journal_spare.h): the previous journal becomes the next temporary file. Every closing entry cancels one earlier opening entry of its key when the
// entries are reduced; what survives is what was opened and never closed.
//
// Files read from disk are untrusted: every count, kind, state and length is checked
// against its block and the bytes read; a bad one is code 6 (corrupt).
//
// Thread safety: a journal has no lock; one session uses it at a time. Results are NULL
// or a new error stack owned by the caller. Misuse is an assertion of module
// "sq_journal".
#pragma once

#include <cstdint>
#include <vector>

#include "base/tl_types.h"
#include "engine/sq_blob_tag.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;
struct sq_journal_spare_t;
struct sq_statistics_t;
struct tl_deferred_sync_t;

constexpr uint32_t SQ_JOURNAL_MAGIC1 = 0xB950A5D0;
constexpr uint32_t SQ_JOURNAL_MAGIC2 = 0x8113DB82;
constexpr uint32_t SQ_JOURNAL_DEAD1 = 0x46AF5A2F;
constexpr uint32_t SQ_JOURNAL_DEAD2 = 0x7EEC247D;

constexpr uint32_t SQ_JOURNAL_BLOCK_SIZE = 512;
constexpr uint32_t SQ_JOURNAL_DIGEST_OFFSET = 496;  // each block's MD5 of bytes 0..495
constexpr uint32_t SQ_JOURNAL_FILE_MAGIC = 0x4B3CEDAB;
constexpr uint32_t SQ_JOURNAL_FILE_MAGIC_V1 = 1;
constexpr uint16_t SQ_JOURNAL_VERSION = 2;
constexpr uint8_t SQ_JOURNAL_FILL = 0xF1;

enum : uint32_t {
    SQ_JOURNAL_STATE_OPEN = 0,
    SQ_JOURNAL_STATE_CLOSED = 1,
};
enum : uint32_t {
    SQ_JOURNAL_KIND_BLOB = 0,
    SQ_JOURNAL_KIND_CLUSTER = 1,
};

// One entry in memory.
struct sq_journal_entry_t {
    uint32_t state;
    uint32_t kind;
    uint32_t cluster;   // kind 1
    sq_blob_tag_t tag;  // kind 0
    uint64_t sequence;
};

// "journal".
struct sq_journal_t {
    uint32_t magic1;
    sq_statistics_t *statistics;  // borrowed; disk usage and I/O timing
    uint64_t tag_width;
    uint64_t next_sequence;
    array_t *entries;  // sq_journal_entry_t, in the order added or sorted after a reduction
    uint64_t added_since_write;
    uint8_t opened_since_write;  // opening entries added since the last write
    uint8_t dirty;  // closed entries added since the last reduction
    rope_t *path;
    rope_t *temporary_path;  // path + ".tmp"
    uint64_t size;           // bytes of the file as last written or opened
    uint64_t size_limit;     // JournalFileSize_
    // Clusters the file holds open (as last written or read), ascending: opening one of
    // them again needs no write, the file already says so.
    std::vector<uint32_t> *open_on_disk;
    // The directory sync of a write whose rename was left to settle later
    // (sq_journal_add_open_blob_unsettled); NULL until the first such write.
    tl_deferred_sync_t *settling;
    sq_journal_spare_t *spare;  // the temporary file kept for the next write
    uint32_t magic2;
};

// Loads the journal at `path` (creating an empty one when none exists; a leftover
// "<path>.tmp" is deleted first). Unless `raw`, the entries are reduced and the next
// sequence number follows the highest one kept. Errors: code 6 for a corrupt file,
// 10004 "Unknown journal file format." for a newer version, file errors otherwise.
// `settings` and `statistics` are borrowed (statistics must outlive the journal).
[[nodiscard]] errstack_t *sq_journal_open(const char *path, log_t *log, const sq_settings *settings,
                                          sq_statistics_t *statistics, bool raw, sq_journal_t **journal);
// Writes (unless `skip_write`) and frees the journal; the write's error is returned and
// the journal is freed in every case.
[[nodiscard]] errstack_t *sq_journal_close(sq_journal_t *journal, log_t *log, bool skip_write);
// Rewrites the file at `path` as an empty journal whatever it held (corrupt or not).
[[nodiscard]] errstack_t *sq_journal_reset_file(const char *path, log_t *log, const sq_settings *settings,
                                                sq_statistics_t *statistics);

// Appends open entries and writes the journal: they are on disk when the call returns.
// Clusters the file holds open already (their closing entries not written yet) need no
// write: when every cluster of the array is one, nothing is written. An empty array
// writes nothing; an array of other than 4-byte elements asserts "Array is wrong
// type.". On a write failure the entries stay in memory.
[[nodiscard]] errstack_t *sq_journal_add_open_blob(sq_journal_t *journal, log_t *log, const sq_blob_tag_t *tag);
// As sq_journal_add_open_blob, but the entry is durable only once sq_journal_settle
// returned NULL: the file is written and put in place, and the directory sync that makes
// the new file the one found after a crash runs meanwhile on a thread apart. Until then
// a crash may leave the previous journal, whole. Any later write or close settles first.
[[nodiscard]] errstack_t *sq_journal_add_open_blob_unsettled(sq_journal_t *journal, log_t *log,
                                                             const sq_blob_tag_t *tag);
// Waits for the directory sync of an unsettled write (NULL at once when none is pending)
// and returns its error; after a failure the next write syncs the directory itself.
[[nodiscard]] errstack_t *sq_journal_settle(sq_journal_t *journal, log_t *log);
[[nodiscard]] errstack_t *sq_journal_add_open_clusters(sq_journal_t *journal, log_t *log, const array_t *clusters);
// Appends closed entries; nothing is written until the next write.
void sq_journal_add_closed_blob(sq_journal_t *journal, const sq_blob_tag_t *tag);
void sq_journal_add_closed_cluster(sq_journal_t *journal, uint32_t cluster);
void sq_journal_add_closed_clusters(sq_journal_t *journal, const array_t *clusters);
// Closes the files the journal keeps open between writes, once a pending settle is
// collected (its error is dropped: the next write rewrites the journal then). For a
// journal no session uses, so that it holds no descriptors; the next write opens its
// temporary file again.
void sq_journal_release_files(sq_journal_t *journal, log_t *log);
// Drops every entry and writes the journal (the file becomes the header block alone).
[[nodiscard]] errstack_t *sq_journal_clear(sq_journal_t *journal, log_t *log);
// Writes when entries were added since the last write. A write of closing entries
// alone does not sync the directory: a crash may leave the previous journal in place.
[[nodiscard]] errstack_t *sq_journal_write_if_changed(sq_journal_t *journal, log_t *log);

// Queries on a reduced copy (the journal is not changed).
bool sq_journal_is_blob_open(const sq_journal_t *journal, const sq_blob_tag_t *tag);
bool sq_journal_is_cluster_open(const sq_journal_t *journal, uint32_t cluster);
// New arrays (the caller's): sq_blob_tag_t sorted by bytes / uint32_t ascending, no
// repeats.
array_t *sq_journal_get_open_blobs(const sq_journal_t *journal);
array_t *sq_journal_get_open_clusters(const sq_journal_t *journal);
bool sq_journal_is_empty(const sq_journal_t *journal);
// True when the size reached JournalFileSize_.
bool sq_journal_is_full(const sq_journal_t *journal);
uint64_t sq_journal_get_size(const sq_journal_t *journal);
const char *sq_journal_get_path(const sq_journal_t *journal);

// Reduces an array of sq_journal_entry_t in place: sorted by kind, key (tags over
// `tag_width` bytes) and sequence; each closed entry cancels at most one earlier open
// entry of its key; closed entries never survive.
void sq_journal_reduce(array_t *entries, uint64_t tag_width);
// Blocks of the file for these entries, the header included (packing rule: an entry
// that does not fit into the 495 entry bytes left of a block starts the next one).
uint64_t sq_journal_serialised_blocks(const array_t *entries, uint64_t tag_width);

// True when `path` names a regular file (a symbolic link is not followed); `*exists`
// tells whether anything is there.
bool sq_journal_is_regular_file(const char *path, bool *exists);

// Asserts "Journal is NULL.", "Journal mag1.", "Journal mag2.".
void sq_journal_check(const sq_journal_t *journal);
