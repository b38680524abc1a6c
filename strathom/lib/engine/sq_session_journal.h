// Session journal: which BLOBs and clusters one session has open, kept in a journal
// file taken from the master journal, so that the engine can put the store right
// after a crash. An open is written to the file before the change it announces
// (unless the file holds it open still); closes are retired lazily (queued "closed"
// records, written with the journal's next write, which may be the next session's)
// once the data they cover is safely written.
//
// Sequence numbers order the entries: a closed BLOB is retired only when no cluster
// entry older than its close remains, since those clusters may hold its data.
//
// One session uses a journal at a time; it has no lock of its own. Results: NULL or
// an error stack owned by the caller. Misuse is an assertion of module
// "sq_session_journal".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_journal_t;
struct sq_master_journal_t;
struct sq_settings;

constexpr uint32_t SQ_SESSION_JOURNAL_MAGIC1 = 0xE2266861;
constexpr uint32_t SQ_SESSION_JOURNAL_MAGIC2 = 0xD7ACC4B7;
constexpr uint32_t SQ_SESSION_JOURNAL_DEAD1 = 0x1DD9979E;
constexpr uint32_t SQ_SESSION_JOURNAL_DEAD2 = 0x28533B48;

// What the journal needs of the cluster cache: whether a cluster's changes are
// written out, and writing a set of clusters out.
class sq_session_journal_clusters_t {
public:
    virtual ~sq_session_journal_clusters_t() = default;
    virtual bool is_active() = 0;
    virtual bool is_written(uint32_t cluster) = 0;
    // `clusters`: u32 cluster numbers.
    [[nodiscard]] virtual errstack_t *write_out(log_t *log, const array_t *clusters) = 0;
};

// WRITTEN: a cluster closed and written out whose open record stays in the file, so
// that the session opening it again (the next BLOB filling the same cluster) writes
// no new record; it no longer holds back the retiring of BLOBs.
enum : uint32_t {
    SQ_SESSION_JOURNAL_OPEN = 0,
    SQ_SESSION_JOURNAL_CLOSED = 1,
    SQ_SESSION_JOURNAL_WRITTEN = 2,
};

// Written clusters kept open in the file at most; beyond, all are retired.
constexpr size_t SQ_SESSION_JOURNAL_KEPT_CLUSTERS = 64;

struct sq_session_journal_entry_t {
    uint32_t state;
    uint64_t sequence;
};

// "session journal" in the object-type registry. Fields belong to this module.
struct sq_session_journal {
    uint32_t magic1;
    uint64_t tag_width;
    sq_session_journal_clusters_t *clusters;  // borrowed; NULL: every cluster counts as written
    sq_master_journal_t *master;              // borrowed
    sq_journal_t *journal;                    // lent by the master journal
    uint64_t next_sequence;
    uint64_t open_count;
    std::unordered_map<std::string, sq_session_journal_entry_t> blobs;  // key: the tag's bytes
    std::unordered_map<uint32_t, sq_session_journal_entry_t> cluster_entries;
    bool open_unwritten;  // an opening record's write failed: the next flush writes the withdrawal
    uint32_t magic2;
};

// Asserts "Session journal is NULL.", "Magic1.", "Magic2.".
void sq_session_journal_check(const sq_session_journal *journal);
// Takes a journal from the master journal; on failure nothing is made.
[[nodiscard]] errstack_t *sq_session_journal_create(const sq_settings *settings, log_t *log,
                                                    sq_session_journal_clusters_t *clusters,
                                                    sq_master_journal_t *master, sq_session_journal **out);
// Gives the journal back for reuse and frees the object (in any case). Open entries
// assert "Open entries in journal.".
[[nodiscard]] errstack_t *sq_session_journal_destroy(sq_session_journal *journal, log_t *log);
// Writes a BLOB open record unless the BLOB has a (closed) entry already; an open
// one asserts "BLOB is already open.". A record whose write fails is withdrawn (the
// caller changes nothing under it): the journal can still go back empty.
[[nodiscard]] errstack_t *sq_session_journal_open_blob(sq_session_journal *journal, log_t *log,
                                                       const sq_blob_tag_t *tag);
// As sq_session_journal_open_blob, but the record written is durable only once
// sq_session_journal_settle returned NULL (its directory sync runs meanwhile): for a
// caller whose next durable change may go to disk beside the record.
[[nodiscard]] errstack_t *sq_session_journal_open_blob_unsettled(sq_session_journal *journal, log_t *log,
                                                                 const sq_blob_tag_t *tag);
// Waits until the record of sq_session_journal_open_blob_unsettled is durable: NULL, or
// the error that leaves it possibly not (NULL at once when nothing is pending).
[[nodiscard]] errstack_t *sq_session_journal_settle(sq_session_journal *journal, log_t *log);
// Closes an open BLOB ("BLOB is not open.") and retires what is safely written;
// flushes when nothing is open and the journal is full.
[[nodiscard]] errstack_t *sq_session_journal_close_blob(sq_session_journal *journal, log_t *log,
                                                        const sq_blob_tag_t *tag);
// One clusters-open record for the numbers without an entry; each must not be open
// ("Cluster is already open."). Withdrawn when its write fails, as a BLOB's.
[[nodiscard]] errstack_t *sq_session_journal_open_clusters(sq_session_journal *journal, log_t *log,
                                                           const array_t *clusters);
[[nodiscard]] errstack_t *sq_session_journal_close_cluster(sq_session_journal *journal, log_t *log, uint32_t cluster);
// u32 elements only ("Not an array of cluster numbers.").
[[nodiscard]] errstack_t *sq_session_journal_close_clusters(sq_session_journal *journal, log_t *log,
                                                            const array_t *clusters);
// Retires the closed entries of the numbers (the view has written them).
void sq_session_journal_forget_clusters(sq_session_journal *journal, const array_t *clusters);
// Writes the closed clusters out through the cache, retires them and the BLOBs they
// held back, and commits the journal. The commit writes the file only when the journal
// is full or an opening record is not on disk yet: closing records alone wait for the
// journal's next write (an opening record, or the close of the store). Until then a
// crash only makes the recovery verify their BLOBs and clusters again.
[[nodiscard]] errstack_t *sq_session_journal_flush(sq_session_journal *journal, log_t *log);
