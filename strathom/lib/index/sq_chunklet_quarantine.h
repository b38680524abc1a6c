// Chunklet quarantine: the forensics of chunklets found with reference counts too low
// for what one BLOB operation (a delete or a read) does with them. The first report
// opens a quarantine event in the store's quarantine area and preserves the store's
// settings, states and statistics, a dump of the BLOB and the BLOB's own blocks;
// every cluster involved is preserved once; finishing writes a summary of all
// reported chunklets ("Summary") and ends the event.
//
// Collecting forensics never fails the operation: its errors are logged at Warning
// and switch the collecting off.
//
// Concurrency: reports from the threads of one operation are serialised by the
// quarantine's mutex ("chunklet-quarantine"); a quarantine is not shared between
// operations. Misuse is an assertion of module "sq_chunklet_quarantine".
#pragma once

#include <cstdint>

struct errstack_t;
struct hash_table_t;
struct log_t;
struct rope_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_strathom;
struct sq_transaction;
struct tl_mutex_t;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_CHUNKLET_QUARANTINE_MAGIC1 = 0x97B32EEE;
constexpr uint32_t SQ_CHUNKLET_QUARANTINE_MAGIC2 = 0x89C22EFF;

// The BLOB being processed, as the quarantine needs it. The BLOB side implements it;
// the object must outlive the quarantine.
class sq_chunklet_quarantine_blob_t {
public:
    virtual ~sq_chunklet_quarantine_blob_t() = default;
    // The tag in upper-case hexadecimal, serial, sequence number and BLOB tree number.
    virtual void describe(rope_t *tag, uint32_t *serial, uint64_t *sequence, uint32_t *tree) = 0;
    // Appends the BLOB's diagnostic dump (with the dead-BLOB step when its reference
    // count is 0) to `text`.
    [[nodiscard]] virtual errstack_t *dump(log_t *log, rope_t *text) = 0;
    // Preserves the BLOB's working copy and its blocks in the BLOB B+ tree into `event`.
    [[nodiscard]] virtual errstack_t *preserve(log_t *log, tl_quarantine_event_t *event) = 0;
};

// "Chunklet quarantine". Fields belong to this module.
struct sq_chunklet_quarantine_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "chunklet-quarantine"
    sq_chunklet_quarantine_blob_t *blob;
    uint8_t failed;                 // collecting failed: reports are ignored
    tl_quarantine_event_t *event;   // NULL until the first report
    hash_table_t *clusters;         // u32 cluster -> array of reported chunklets; made with the event
    sq_transaction *transaction;    // started; stays open for the quarantine's life
    log_t *log;
    uint32_t magic2;
};

// A quarantine for one operation of `transaction` (which must be started: "Must
// supply started transaction object.") on `blob`, in `*out`. Code 10009 "Error
// creating mutex." when the mutex cannot be made.
[[nodiscard]] errstack_t *sq_chunklet_quarantine_create(sq_transaction *transaction, sq_chunklet_quarantine_blob_t *blob,
                                                        log_t *log, sq_chunklet_quarantine_t **out);
// Asserts "Chunklet quarantine is NULL.", "Chunklet quarantine magic 1", "Chunklet quarantine magic 2".
void sq_chunklet_quarantine_check(const sq_chunklet_quarantine_t *quarantine);
// Records one finding on row `chunklet` of `cluster` (checked out through `view`),
// found as `description`; takes `detail` (a rope). Never fails.
void sq_chunklet_quarantine_report(sq_chunklet_quarantine_t *quarantine, sq_cluster_view_t *view,
                                   sq_cluster_t *cluster, uint32_t chunklet, const char *description, rope_t *detail);
// True when an event was opened or collecting failed.
bool sq_chunklet_quarantine_has_event(sq_chunklet_quarantine_t *quarantine);
// Writes the summary, ends the event (its bytes counted in SQ_STAT_QUARANTINE_DISK and
// SQ_STAT_DISK) and frees the quarantine. The transaction must still be open.
void sq_chunklet_quarantine_finish(sq_chunklet_quarantine_t *quarantine);
