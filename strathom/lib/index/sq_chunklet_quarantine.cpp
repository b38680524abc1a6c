/*
 * Collects evidence about damaged chunklets while one BLOB is processed and writes it into a
 * single quarantine event. The event is opened lazily: the first report creates it and dumps
 * settings, states, statistics and the BLOB, and later reports only add a record under their
 * cluster's number. Finish turns the records into one summary, closes the event and frees the
 * object. Reports are serialised by the object's mutex, and a sticky failure flag makes later
 * reports drop their data. Errors after creation are logged, not returned, so collecting evidence
 * does not fail the caller.
 */
#include "index/sq_chunklet_quarantine.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_file.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_chunklet_quarantine";

namespace {

// One reported chunklet, an element of a cluster's array.
struct reported_t {
    uint32_t chunklet;
    uint32_t width;
    // Room for the widest hash; only the first `width` bytes are printed in the summary.
    uint8_t hash[SQ_CHUNKLET_HASH_MAX_WIDTH];
    rope_t *detail;  // owned
};

// Consumes the error: adds `entry` as context, logs the stack on one line as a warning and
// destroys it. Callers must not touch `error` afterwards.
void log_dropped(sq_chunklet_quarantine_t *quarantine, errstack_t *error, const char *entry) {
    es_push(error, "%s", entry);
    log_printf_optional(quarantine->log, LOG_LEVEL_WARNING, AS_MODULE, "%s", es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
}

// The store is reached through the transaction, which is why the transaction has to stay open
// until finish has booked its statistics.
sq_strathom *store_of(const sq_chunklet_quarantine_t *quarantine) {
    return sq_transaction_get_strathom(quarantine->transaction);
}

// The event, the cluster map and the store's state at the first finding.
errstack_t *open_event(sq_chunklet_quarantine_t *quarantine, uint32_t cluster, const char *description) {
    // Called with the mutex held and no event yet. The steps run in order and the first error
    // skips the rest. An error after the event exists leaves `event` set, so finish still
    // summarises and closes it.
    sq_strathom *store = store_of(quarantine);
    rope_t *tag = rope_create("");
    uint32_t serial = 0;
    uint32_t tree = 0;
    uint64_t sequence = 0;
    quarantine->blob->describe(tag, &serial, &sequence, &tree);
    rope_t *text = rope_create_printf(
        "%s in cluster %u while processing BLOB %s with serial %u and sequence number %llu, from BLOB tree %u.",
        description, cluster, rope_get_string(tag), serial, static_cast<unsigned long long>(sequence), tree);
    rope_destroy(tag);
    errstack_t *error = tl_quarantine_event_create(sq_strathom_get_quarantine(store), quarantine->log,
                                                   rope_get_string(text), &quarantine->event);
    rope_destroy(text);
    if (error != nullptr)
        return error;
    TL_ASSERT(quarantine->event != nullptr, "Expected quarantine event.");
    // Maps cluster number to a pointer to that cluster's array of records. It is created before
    // the dumps because finish asserts that the table exists whenever the event does, even if a
    // dump fails.
    quarantine->clusters = hash_table_create(HASH_TABLE_LINEAR, 4, sizeof(uint32_t), sizeof(array_t *));
    TL_ASSERT(quarantine->event != nullptr && quarantine->failed == 0,
              "Quarantine event not created or had failure.");
    error = sq_settings_dump_to_quarantine(sq_strathom_get_settings(store), quarantine->event, quarantine->log);
    if (error == nullptr)
        error = sq_states_dump_to_quarantine(sq_strathom_get_states(store), quarantine->event, quarantine->log);
    if (error == nullptr)
        error = sq_statistics_quarantine_dump(sq_strathom_get_statistics(store), quarantine->event, quarantine->log);
    if (error == nullptr) {
        rope_t *dump = rope_create("");
        error = quarantine->blob->dump(quarantine->log, dump);
        if (error == nullptr)
            error = tl_quarantine_event_attach(quarantine->event, quarantine->log, "BLOB dump",
                                               rope_get_string(dump), static_cast<uint32_t>(rope_get_length(dump)));
        // Reached whether or not the dump or its attachment succeeded, so the rope is released on
        // both paths.
        rope_destroy(dump);
    }
    if (error == nullptr)
        error = quarantine->blob->preserve(quarantine->log, quarantine->event);
    return error;
}

// Two uppercase digits per byte, without separators: bytes 0x0A, 0xFF give "0AFF". A width of 0
// appends nothing.
void hex(rope_t *text, const uint8_t *bytes, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i)
        rope_append_printf(text, "%02X", bytes[i]);
}

}  // namespace

void sq_chunklet_quarantine_check(const sq_chunklet_quarantine_t *quarantine) {
    TL_ASSERT(quarantine != nullptr, "Chunklet quarantine is NULL.");
    TL_ASSERT(quarantine->magic1 == SQ_CHUNKLET_QUARANTINE_MAGIC1, "Chunklet quarantine magic 1");
    TL_ASSERT(quarantine->magic2 == SQ_CHUNKLET_QUARANTINE_MAGIC2, "Chunklet quarantine magic 2");
}

errstack_t *sq_chunklet_quarantine_create(sq_transaction *transaction, sq_chunklet_quarantine_blob_t *blob,
                                          log_t *log, sq_chunklet_quarantine_t **out) {
    *out = nullptr;
    TL_ASSERT(transaction != nullptr && transaction->magic1 == SQ_TRANSACTION_MAGIC1,
              "Must supply started transaction object.");
    TL_ASSERT(blob != nullptr, "BLOB is NULL.");
    // Created before the object is allocated, so a failure here can return with nothing to clean
    // up and `*out` still NULL.
    tl_mutex_t *mutex = nullptr;
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "chunklet-quarantine");
    if (error != nullptr)
        return error;
    auto *q = static_cast<sq_chunklet_quarantine_t *>(mem_alloc(sizeof(sq_chunklet_quarantine_t)));
    // Zeroing gives the starting state the other functions test for: no event, no cluster table,
    // not failed.
    std::memset(q, 0, sizeof(*q));
    q->magic1 = SQ_CHUNKLET_QUARANTINE_MAGIC1;
    q->mutex = mutex;
    // The BLOB, transaction and log are borrowed: finish does not release them, and they must
    // outlive this object.
    q->blob = blob;
    q->transaction = transaction;
    q->log = log;
    q->magic2 = SQ_CHUNKLET_QUARANTINE_MAGIC2;
    *out = q;
    return nullptr;
}

void sq_chunklet_quarantine_report(sq_chunklet_quarantine_t *quarantine, sq_cluster_view_t *view,
                                   sq_cluster_t *cluster, uint32_t chunklet, const char *description, rope_t *detail) {
    // Takes ownership of `detail` on every path: it is destroyed when the report is dropped,
    // otherwise it is kept in the record until finish.
    sq_chunklet_quarantine_check(quarantine);
    // Held for the whole report, including the initial dumps, so two threads reporting at once
    // cannot both open an event or both add an array for one cluster.
    tl_mutex_hold hold(quarantine->mutex);
    if (quarantine->failed != 0) {
        rope_destroy(detail);
        return;
    }
    const uint32_t number = sq_cluster_get_number(cluster);
    if (quarantine->event == nullptr) {
        errstack_t *error = open_event(quarantine, number, description);
        if (error != nullptr) {
            // Sticky: from now on reports return early, which also prevents another attempt to
            // open the event.
            quarantine->failed = 1;
            log_dropped(quarantine, error, "Error collecting initial corruption forensics.");
            rope_destroy(detail);
            return;
        }
    }
    TL_ASSERT(quarantine->event != nullptr, "No quarantine event.");
    // Values sit unaligned after their 4-byte keys: copied, never dereferenced in place.
    const void *found = hash_table_find(quarantine->clusters, &number);
    array_t *records = nullptr;
    if (found != nullptr)
        std::memcpy(&records, found, sizeof records);
    if (records == nullptr) {
        // First finding in this cluster: its array is added and its log entry attached once.
        // Further chunklets of the same cluster only append to the array.
        records = array_create(sizeof(reported_t));
        const bool added = hash_table_add(quarantine->clusters, &number, &records);
        TL_ASSERT(added, "Hash table contained an entry yet we checked it didn't.");
        TL_ASSERT(hash_table_find(quarantine->clusters, &number) != nullptr, "Inserted array has vanished.");
        errstack_t *error = sq_cluster_view_attach_log_entry(view, quarantine->log, quarantine->event, number);
        if (error != nullptr) {
            // No return here, unlike the failure above: the array is already in the table, so the
            // current chunklet is still recorded and its `detail` gets an owner. Only later
            // reports are dropped.
            quarantine->failed = 1;
            log_dropped(quarantine, error, "Error collecting subsequent corruption forensics.");
        }
    }
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, chunklet, &entry);
    reported_t record{};
    record.chunklet = chunklet;
    record.width = static_cast<uint32_t>(entry.hash.width);
    // Hash and number are copied into the record, so the summary does not need the cluster to be
    // still checked out.
    std::memcpy(record.hash, entry.hash.bytes, sizeof(record.hash));
    record.detail = detail;
    array_append(records, &record);
}

// True also when collecting failed, so a finding counts even if no event could be created for it.
bool sq_chunklet_quarantine_has_event(sq_chunklet_quarantine_t *quarantine) {
    sq_chunklet_quarantine_check(quarantine);
    tl_mutex_hold hold(quarantine->mutex);
    return quarantine->event != nullptr || quarantine->failed != 0;
}

// Ends the object's life, so no other thread may still be using it: the mutex is not taken here,
// and is destroyed below.
void sq_chunklet_quarantine_finish(sq_chunklet_quarantine_t *quarantine) {
    sq_chunklet_quarantine_check(quarantine);
    TL_ASSERT(quarantine->transaction->magic1 == SQ_TRANSACTION_MAGIC1,
              "Transaction object must remain open for lifetime of chunklet quarantine object.");
    if (quarantine->event != nullptr) {
        TL_ASSERT(quarantine->clusters != nullptr, "Expecting hash table.");
        rope_t *summary = rope_create("");
        uwide it = 0;
        void *value = nullptr;
        // The table can be empty when opening the event failed part way; the summary is then
        // attached with no text.
        if (hash_table_iterate_begin(quarantine->clusters, &it)) {
            while (const void *key = hash_table_iterate_next(quarantine->clusters, &it, &value)) {
                uint32_t number = 0;
                std::memcpy(&number, key, sizeof(number));
                array_t *records = nullptr;
                std::memcpy(&records, value, sizeof records);
                rope_append_printf(summary, "Cluster %u had the following chunklets with low reference counts:\n",
                                   number);
                // One heading per cluster, then one line per record: cluster 7 with chunklets 3
                // and 9 gives a heading and two lines. Each `detail` is released as soon as it is
                // printed, before its array goes.
                for (uwide i = 0; i < array_get_length(records); ++i) {
                    auto *record = static_cast<reported_t *>(array_get(records, i));
                    rope_append_printf(summary, "  Chunklet number %u, hash ", record->chunklet);
                    hex(summary, record->hash, record->width);
                    rope_append_printf(summary, ", is low: %s.\n", rope_get_string(record->detail));
                    rope_destroy(record->detail);
                }
                array_destroy(records);
            }
        }
        hash_table_destroy(quarantine->clusters);
        quarantine->clusters = nullptr;
        errstack_t *error = tl_quarantine_event_attach(quarantine->event, quarantine->log, "Summary",
                                                       rope_get_string(summary),
                                                       static_cast<uint32_t>(rope_get_length(summary)));
        rope_destroy(summary);
        if (error != nullptr)
            log_dropped(quarantine, error, "Error collecting final corruption forensics.");
        uint64_t bytes = 0;
        // Must follow the summary's attachment, since the event is gone afterwards. It reports the
        // event's size in `bytes`, which starts at 0.
        tl_quarantine_event_destroy(quarantine->event, quarantine->log, &bytes);
        quarantine->event = nullptr;
        sq_statistics_t *statistics = sq_strathom_get_statistics(store_of(quarantine));
        // The same bytes are added to both the quarantine figure and the overall disk figure.
        sq_statistics_add(statistics, quarantine->log, SQ_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes));
        sq_statistics_add(statistics, quarantine->log, SQ_STAT_DISK, static_cast<int64_t>(bytes));
    } else {
        // Without an event, open_event either never ran or returned before creating the table, so
        // there are no records to free.
        TL_ASSERT(quarantine->clusters == nullptr, "Expecting no hash table.");
    }
    tl_mutex_destroy(quarantine->mutex);
    // Cleared before the free so that the released block no longer carries valid magics.
    quarantine->magic1 = 0;
    quarantine->magic2 = 0;
    mem_free(quarantine);
}
