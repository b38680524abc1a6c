/*
 * Tracks one session's BLOBs and clusters in two maps and mirrors them as opening and closing
 * records in a borrowed journal. An open adds its record first and changes the maps only when that
 * succeeded; a close changes the state, and the closing record follows once the data counts as
 * written. Both maps draw on one counter, next_sequence, which decides when a BLOB may be retired,
 * while open_count covers BLOBs and clusters together and has to be 0 at destruction. Clusters are
 * retired or marked written before retire_blobs runs, since it judges by those left.
 */
#include "engine/sq_session_journal.h"

#include <limits>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_master_journal.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_session_journal";

namespace {

// The map key is the tag cut to tag_width bytes: with a width of 16, two 20-byte tags that share
// their first 16 bytes are one entry. The length is passed to the string, so zero bytes inside a
// tag are kept.
std::string key_of(const sq_session_journal *journal, const sq_blob_tag_t *tag) {
    const uint8_t *data = sq_blob_tag_get_data(tag);
    uint64_t width = sq_blob_tag_get_length(tag);
    if (width > journal->tag_width)
        width = journal->tag_width;
    return std::string(reinterpret_cast<const char *>(data), width);
}

// A cluster not yet written may hold data of a BLOB closed after the cluster was opened. With
// unwritten clusters at 3 and 5, oldest is 3: a BLOB closed at 2 goes, one closed at 7 stays.
// Without unwritten clusters oldest keeps the maximum and nothing is held back.
void retire_blobs(sq_session_journal *journal) {
    if (journal->blobs.empty())
        return;
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (const auto &[cluster, entry] : journal->cluster_entries)
        if (entry.state != SQ_SESSION_JOURNAL_WRITTEN && entry.sequence < oldest)
            oldest = entry.sequence;
    for (auto it = journal->blobs.begin(); it != journal->blobs.end();) {
        if (it->second.sequence < oldest) {
            // The key is all that is kept of the tag, so the tag for the closing record is rebuilt
            // from it; this has to happen before the erase frees the key.
            sq_blob_tag_t tag;
            sq_blob_tag_init(&tag, it->first.data(), it->first.size());
            sq_journal_add_closed_blob(journal->journal, &tag);
            sq_blob_tag_finalise(&tag);
            it = journal->blobs.erase(it);
        } else {
            ++it;
        }
    }
}

// Queues the closing record and drops the entry. It erases from cluster_entries, so callers
// collect the numbers first instead of calling it while they iterate over the map.
void retire_cluster(sq_session_journal *journal, uint32_t cluster) {
    sq_journal_add_closed_cluster(journal->journal, cluster);
    TL_ASSERT(journal->cluster_entries.erase(cluster) == 1, "Missing cluster.");
}

// Keeps a written cluster's open record for a later reopen, within the bound.
void keep_written(sq_session_journal *journal, uint32_t cluster) {
    // The cluster must have an entry already, as the subscript would otherwise create one. The
    // sequence is left alone, since retire_blobs ignores written clusters.
    journal->cluster_entries[cluster].state = SQ_SESSION_JOURNAL_WRITTEN;
    size_t kept = 0;
    for (const auto &[number, entry] : journal->cluster_entries)
        kept += entry.state == SQ_SESSION_JOURNAL_WRITTEN ? 1 : 0;
    // The 64th written cluster is still kept; the 65th makes all 65 go at once, the one just
    // marked included, and the count starts again from zero.
    if (kept <= SQ_SESSION_JOURNAL_KEPT_CLUSTERS)
        return;
    std::vector<uint32_t> written;
    for (const auto &[number, entry] : journal->cluster_entries)
        if (entry.state == SQ_SESSION_JOURNAL_WRITTEN)
            written.push_back(number);
    for (uint32_t number : written)
        retire_cluster(journal, number);
}

void retire_written(sq_session_journal *journal) {
    std::vector<uint32_t> written;
    for (const auto &[cluster, entry] : journal->cluster_entries)
        if (entry.state == SQ_SESSION_JOURNAL_WRITTEN)
            written.push_back(cluster);
    for (uint32_t cluster : written)
        retire_cluster(journal, cluster);
}

// Sequences are only compared between existing entries, so the counter may restart only when both
// maps are empty; earlier, a new entry could look older than one still held.
void reset_when_empty(sq_session_journal *journal) {
    if (journal->blobs.empty() && journal->cluster_entries.empty())
        journal->next_sequence = 0;
}

// Each closing function ends here. While anything is open a full journal is left as it is, and the
// close that brings open_count to 0 does the flush.
errstack_t *flush_when_full(sq_session_journal *journal, log_t *log) {
    if (journal->open_count == 0 && sq_journal_is_full(journal->journal))
        return sq_session_journal_flush(journal, log);
    return nullptr;
}

}  // namespace

void sq_session_journal_check(const sq_session_journal *journal) {
    TL_ASSERT(journal != nullptr, "Session journal is NULL.");
    TL_ASSERT(journal->magic1 == SQ_SESSION_JOURNAL_MAGIC1, "Magic1.");
    TL_ASSERT(journal->magic2 == SQ_SESSION_JOURNAL_MAGIC2, "Magic2.");
}

errstack_t *sq_session_journal_create(const sq_settings *settings, log_t *log, sq_session_journal_clusters_t *clusters,
                                      sq_master_journal_t *master, sq_session_journal **out) {
    *out = nullptr;
    sq_journal_t *lent = nullptr;
    errstack_t *error = sq_master_journal_take(master, log, &lent);
    if (error != nullptr)
        return error;
    // The braces zero the counters and open_unwritten. The object is made only after the journal
    // was lent, so a failed take leaves nothing to undo.
    auto *journal = new sq_session_journal{};
    journal->magic1 = SQ_SESSION_JOURNAL_MAGIC1;
    journal->tag_width = sq_settings_get_tag_width(settings);
    journal->clusters = clusters;
    journal->master = master;
    journal->journal = lent;
    journal->blobs.reserve(64);
    journal->cluster_entries.reserve(1024);
    journal->magic2 = SQ_SESSION_JOURNAL_MAGIC2;
    *out = journal;
    return nullptr;
}

errstack_t *sq_session_journal_destroy(sq_session_journal *journal, log_t *log) {
    sq_session_journal_check(journal);
    TL_ASSERT(journal->open_count == 0, "Open entries in journal.");
    // A record still settling is made durable (or found not to be) before the journal
    // goes back: the master journal may merge it into another.
    errstack_t *settled = sq_journal_settle(journal->journal, log);
    // Written clusters are done with: their closing records let the journal go back
    // empty.
    retire_written(journal);
    // Comes after the written clusters are gone. Clusters closed but not written are not retired
    // here, nor are the BLOBs they hold back: their opening records stay in the journal unless a
    // flush came before.
    retire_blobs(journal);
    errstack_t *error = es_keep_first(settled, sq_master_journal_return(journal->master, log, journal->journal, true));
    journal->magic1 = SQ_SESSION_JOURNAL_DEAD1;
    journal->magic2 = SQ_SESSION_JOURNAL_DEAD2;
    delete journal;
    return error;
}

namespace {

// Shared by both kinds of open, which differ only in when the record is durable. A BLOB with a
// closed entry needs no new record, because its closing record has not been queued yet.
errstack_t *open_blob(sq_session_journal *journal, log_t *log, const sq_blob_tag_t *tag, bool settle_later) {
    const std::string key = key_of(journal, tag);
    auto found = journal->blobs.find(key);
    if (found == journal->blobs.end()) {
        errstack_t *error = settle_later ? sq_journal_add_open_blob_unsettled(journal->journal, log, tag)
                                         : sq_journal_add_open_blob(journal->journal, log, tag);
        if (error != nullptr) {
            // The caller changes nothing under a record that failed: it is withdrawn,
            // or the journal would keep it open past a clean close.
            sq_journal_add_closed_blob(journal->journal, tag);
            journal->open_unwritten = true;
            return error;
        }
    } else {
        TL_ASSERT(found->second.state == SQ_SESSION_JOURNAL_CLOSED, "BLOB is already open.");
    }
    // Reached only with a record in the journal, so a failed open leaves the map and open_count as
    // they were. A reopened BLOB gets a new sequence in place of that of its last close.
    journal->blobs[key] = {SQ_SESSION_JOURNAL_OPEN, journal->next_sequence++};
    journal->open_count += 1;
    return nullptr;
}

}  // namespace

errstack_t *sq_session_journal_open_blob(sq_session_journal *journal, log_t *log, const sq_blob_tag_t *tag) {
    sq_session_journal_check(journal);
    return open_blob(journal, log, tag, false);
}

errstack_t *sq_session_journal_open_blob_unsettled(sq_session_journal *journal, log_t *log,
                                                   const sq_blob_tag_t *tag) {
    sq_session_journal_check(journal);
    return open_blob(journal, log, tag, true);
}

errstack_t *sq_session_journal_settle(sq_session_journal *journal, log_t *log) {
    sq_session_journal_check(journal);
    errstack_t *error = sq_journal_settle(journal->journal, log);
    // The record may not have reached the disk, so the next successful write-out in a flush also
    // writes the journal, even when it is not full.
    if (error != nullptr)
        journal->open_unwritten = true;
    return error;
}

errstack_t *sq_session_journal_close_blob(sq_session_journal *journal, log_t *log, const sq_blob_tag_t *tag) {
    sq_session_journal_check(journal);
    auto found = journal->blobs.find(key_of(journal, tag));
    TL_ASSERT(found != journal->blobs.end() && found->second.state == SQ_SESSION_JOURNAL_OPEN, "BLOB is not open.");
    // The sequence is taken anew at the close: clusters opened while the BLOB was being filled are
    // then older than it and hold it back until they are written.
    found->second = {SQ_SESSION_JOURNAL_CLOSED, journal->next_sequence++};
    TL_ASSERT(journal->open_count > 0, "Open count is too low.");
    journal->open_count -= 1;
    // Closed clusters found written since are marked first, so that retire_blobs no longer counts
    // them. They are collected beforehand because keep_written may erase entries from the map.
    std::vector<uint32_t> written;
    for (const auto &[cluster, entry] : journal->cluster_entries)
        if (entry.state == SQ_SESSION_JOURNAL_CLOSED &&
            (journal->clusters == nullptr || journal->clusters->is_written(cluster)))
            written.push_back(cluster);
    for (uint32_t cluster : written)
        keep_written(journal, cluster);
    retire_blobs(journal);
    reset_when_empty(journal);
    return flush_when_full(journal, log);
}

errstack_t *sq_session_journal_open_clusters(sq_session_journal *journal, log_t *log, const array_t *clusters) {
    sq_session_journal_check(journal);
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
    const uwide n = array_get_length(clusters);
    // Only numbers without an entry need a record, and they share one. When all have entries, or
    // the list is empty, nothing is written.
    array_t *fresh = array_create(sizeof(uint32_t));
    for (uwide i = 0; i < n; ++i) {
        const uint32_t cluster = *static_cast<const uint32_t *>(array_get(clusters, i));
        if (journal->cluster_entries.count(cluster) == 0)
            array_append(fresh, &cluster);
    }
    errstack_t *error =
        array_get_length(fresh) != 0 ? sq_journal_add_open_clusters(journal->journal, log, fresh) : nullptr;
    if (error != nullptr)
        sq_journal_add_closed_clusters(journal->journal, fresh);  // withdrawn, as a BLOB's
    array_destroy(fresh);
    if (error != nullptr) {
        journal->open_unwritten = true;
        return error;
    }
    // The entries change only after the record succeeded. A number listed twice trips the
    // assertion on its second turn, since the first has opened it.
    for (uwide i = 0; i < n; ++i) {
        const uint32_t cluster = *static_cast<const uint32_t *>(array_get(clusters, i));
        auto found = journal->cluster_entries.find(cluster);
        if (found != journal->cluster_entries.end()) {
            TL_ASSERT(found->second.state != SQ_SESSION_JOURNAL_OPEN, "Cluster is already open.");
            // A written cluster's earlier BLOBs are safe: it holds back only later ones.
            if (found->second.state == SQ_SESSION_JOURNAL_WRITTEN)
                found->second.sequence = journal->next_sequence++;
            // A closed but unwritten cluster keeps its old sequence. Opened at 1 with a BLOB
            // closed at 2, it would let that BLOB go too early if reopening moved it to 3.
            found->second.state = SQ_SESSION_JOURNAL_OPEN;
        } else {
            journal->cluster_entries[cluster] = {SQ_SESSION_JOURNAL_OPEN, journal->next_sequence++};
        }
        journal->open_count += 1;
    }
    return nullptr;
}

namespace {

// The sequence stays that of the open, unlike a BLOB's: data of any BLOB closed since then may sit
// in the cluster. No record is queued, as the changes may still be unwritten.
void close_one(sq_session_journal *journal, uint32_t cluster) {
    auto found = journal->cluster_entries.find(cluster);
    TL_ASSERT(found != journal->cluster_entries.end() && found->second.state == SQ_SESSION_JOURNAL_OPEN,
              "Cluster not open.");
    found->second.state = SQ_SESSION_JOURNAL_CLOSED;
    TL_ASSERT(journal->open_count > 0, "Open count too low.");
    journal->open_count -= 1;
}

}  // namespace

errstack_t *sq_session_journal_close_cluster(sq_session_journal *journal, log_t *log, uint32_t cluster) {
    sq_session_journal_check(journal);
    close_one(journal, cluster);
    return flush_when_full(journal, log);
}

errstack_t *sq_session_journal_close_clusters(sq_session_journal *journal, log_t *log, const array_t *clusters) {
    sq_session_journal_check(journal);
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
    for (uwide i = 0; i < array_get_length(clusters); ++i)
        close_one(journal, *static_cast<const uint32_t *>(array_get(clusters, i)));
    return flush_when_full(journal, log);
}

void sq_session_journal_forget_clusters(sq_session_journal *journal, const array_t *clusters) {
    sq_session_journal_check(journal);
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
    for (uwide i = 0; i < array_get_length(clusters); ++i) {
        const uint32_t cluster = *static_cast<const uint32_t *>(array_get(clusters, i));
        // Looked up afresh for each number, because keep_written may have erased other entries.
        // Unknown, open and already written clusters are passed over. BLOBs freed by this wait for
        // the next BLOB close or flush.
        auto found = journal->cluster_entries.find(cluster);
        if (found != journal->cluster_entries.end() && found->second.state == SQ_SESSION_JOURNAL_CLOSED)
            keep_written(journal, cluster);
    }
}

// Open clusters are left out and go on holding back later BLOBs. If the write-out fails, nothing
// is retired and the closed entries remain for another flush.
errstack_t *sq_session_journal_flush(sq_session_journal *journal, log_t *log) {
    sq_session_journal_check(journal);
    array_t *closed = array_create(sizeof(uint32_t));
    for (const auto &[cluster, entry] : journal->cluster_entries)
        if (entry.state == SQ_SESSION_JOURNAL_CLOSED)
            array_append(closed, &cluster);
    errstack_t *error = nullptr;
    // Without a cache, or with an inactive one, there is nothing to write out and the closed
    // clusters are retired directly.
    if (journal->clusters != nullptr && journal->clusters->is_active())
        error = journal->clusters->write_out(log, closed);
    if (error == nullptr) {
        for (uwide i = 0; i < array_get_length(closed); ++i)
            retire_cluster(journal, *static_cast<const uint32_t *>(array_get(closed, i)));
        retire_written(journal);
        retire_blobs(journal);
        reset_when_empty(journal);
        // Opening records are on disk once added; what is left are closing records,
        // which cost nothing until the next write: a one-BLOB session's commit saves a
        // rewrite of the file. A full journal is written now to shrink it.
        if (journal->open_unwritten || sq_journal_is_full(journal->journal)) {
            // On failure open_unwritten stays set if it was, so the next flush tries the write
            // again.
            error = sq_journal_write_if_changed(journal->journal, log);
            if (error == nullptr)
                journal->open_unwritten = false;
        }
    }
    array_destroy(closed);
    return error;
}
