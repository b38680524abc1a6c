/*
 * Delivers the data of a batch of chunklets that all lie in one cluster. Each attempt checks the
 * cluster out of the view, resolves every record to a row, reads the data into the records and
 * checks the cluster back in. If an attempt ends with a corruption error, the cluster is verified
 * and repaired, and the whole attempt runs once more from the start. Pattern chunklets and cluster
 * numbers beyond the highest are settled before any of this.
 */
#include "index/sq_retrieve_chunklets.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_retrieve_chunklet.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_misc.h"
#include "engine/sq_strathom.h"
#include "index/sq_chunklet_quarantine.h"
#include "log/log.h"
#include "maintenance/sq_repair_cluster.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_retrieve_chunklets";

namespace {

// With this extraction argument the parsed chunklets are not completed, so records may then come
// without one.
constexpr uint64_t kPlainEverywhere = 0xFFFFFFFFFFFFFFFF;
constexpr const char *kMissing = "BLOB or chunklet data is missing or corrupt.";

// Writes two upper-case digits per byte, high half first, so byte 0x3F becomes 3F. The buffer
// needs twice the hash width plus one for the closing zero.
void hex(char *out, const sq_chunklet_hash &hash) {
    static const char digits[] = "0123456789ABCDEF";
    uint64_t i = 0;
    for (; i < hash.width; ++i) {
        out[2 * i] = digits[hash.bytes[i] >> 4];
        out[2 * i + 1] = digits[hash.bytes[i] & 15];
    }
    out[2 * i] = '\0';
}

// Finds every record's row; zero reference counts are reported and, once, flag the
// cluster's chunklets suspect.
errstack_t *resolve(sq_cluster_view_t *view, sq_cluster_t *cluster, sq_retrieve_chunklet_t *records, uint64_t count,
                    log_t *log) {
    const uint32_t number = sq_cluster_get_number(cluster);
    bool low = false;
    errstack_t *error = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        sq_retrieve_chunklet_t &record = records[i];
        // Looked up again on each attempt, so a retry does not rely on row numbers from before the
        // repair.
        record.index = sq_cluster_find_partial_hash(cluster, record.partial_hash);
        if (record.index == SQ_CLUSTER_NOT_FOUND) {
            error = es_create(SQ_ERROR_CORRUPT, "Internal reference #0xA8F23415.");
            es_push(error, "Cluster %u does not contain chunklet with partial hash %llx.", number,
                    static_cast<unsigned long long>(record.partial_hash));
            es_push(error, "%s", kMissing);
            // Ends the search but not the function: zero counts seen in earlier records still mark
            // the cluster below.
            break;
        }
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, record.index, &entry);
        // The parsed chunklet is optional at this point; complete_parsed is what insists on it.
        if (record.parsed != nullptr) {
            if ((entry.flags & SQ_CHUNKLET_FLAG_META_DATA) != 0)
                record.parsed->flags |= SQ_PARSED_CHUNKLET_META_DATA;
            record.parsed->input_length = entry.input_length;
        }
        // A chunklet already flagged suspect is not reported again, and nothing is reported while
        // the view says reference verification is busy. A zero count sets no error, so the data is
        // still read.
        if (entry.reference_count == 0 && (entry.flags & SQ_CHUNKLET_FLAG_SUSPECT) == 0 &&
            !sq_cluster_view_reference_verification_busy(view)) {
            char text[2 * SQ_CHUNKLET_HASH_MAX_WIDTH + 1];
            hex(text, entry.hash);
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                "Cluster %u contains a chunklet with hash %s, whose reference count was too low. "
                                "Reference count was 0. Flagged as suspect.",
                                number, text);
            if (record.quarantine != nullptr)
                sq_chunklet_quarantine_report(record.quarantine, view, cluster, record.index,
                                              "Chunklet reference counts were found to be low",
                                              rope_create("attempt to retrieve a chunklet with zero reference count."));
            // Only noted here; the header is marked once after the loop, however many records had
            // a zero count.
            low = true;
        }
    }
    if (low) {
        sq_cluster_header_mark_suspect(sq_cluster_get_header(cluster), log);
    }
    return error;
}

// Before format 115.2 the entries did not say whether compression was tried.
bool old_format(const sq_settings *settings) {
    // Versions compare by major number first: 114.9 and 115.1 are old, 115.2 and 116.0 are not.
    return settings->format_version < 115 || (settings->format_version == 115 && settings->minor_version < 2);
}

// Carries what the read left in each request over to the parsed chunklet of the same position, so
// records and requests must still be in the same order.
errstack_t *complete_parsed(sq_strathom *store, sq_retrieve_chunklet_t *records, uint64_t count,
                            const std::vector<sq_cluster_read_request_t> &requests) {
    const sq_settings *settings = sq_strathom_get_settings(store);
    const uint32_t compression = sq_strathom_get_compression_function(store);
    // In old formats an entry that is neither compressed nor marked as skipped is taken to have
    // been tried without gain. With compression functions 0, 6 and 11 that conclusion is not
    // drawn.
    const bool guess = old_format(settings) && compression != 0 && compression != 6 && compression != 11;
    for (uint64_t i = 0; i < count; ++i) {
        sq_parsed_chunklet *parsed = records[i].parsed;
        TL_ASSERT(parsed != nullptr, "Expecting parsed chunklet.");
        const sq_cluster_read_request_t &request = requests[i];
        if ((request.flags & SQ_CHUNKLET_FLAG_INCOMPRESSIBLE) != 0 ||
            (guess && (request.flags & (SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION)) == 0))
            parsed->flags |= SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;
        if (request.compressed != 0) {
            parsed->flags |= SQ_PARSED_CHUNKLET_COMPRESSED;
            // The stored length matters only for compressed data; the input length was already set
            // in resolve.
            parsed->compressed_length = request.length;
        } else {
            // The flag is only ever set here, not cleared, so a caller that passes in a parsed
            // chunklet already flagged as compressed trips this for plain data.
            TL_ASSERT((parsed->flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0,
                      "Parsed chunklet is erroneously flagged as compressed.");
        }
    }
    return nullptr;
}

errstack_t *extract(sq_strathom *store, sq_cluster_view_t *view, sq_cluster_t *cluster, uint64_t argument,
                    sq_cluster_context_t *context, sq_retrieve_chunklet_t *records, uint64_t count, log_t *log) {
    // Sorting has to come before the requests are built, because request i and record i are paired
    // by position from here on. The caller sees the new order too.
    sq_retrieve_chunklet_sort(records, count);
    std::vector<sq_cluster_read_request_t> requests(count);
    for (uint64_t i = 0; i < count; ++i)
        sq_retrieve_chunklet_to_extract_request(&requests[i], &records[i]);
    // The count is narrowed to 32 bits, so a batch must stay below that limit.
    errstack_t *error = sq_cluster_view_get_chunklets(view, log, cluster, argument, context, requests.data(),
                                                      static_cast<uint32_t>(count));
    // Completion waits for a successful read, since it depends on the flags and lengths in the
    // requests.
    if (error == nullptr && argument != kPlainEverywhere)
        error = complete_parsed(store, records, count, requests);
    return error;
}

errstack_t *retrieve_from_cluster(sq_strathom *store, uint32_t number, uint64_t argument,
                                  sq_cluster_context_t *context, sq_cluster_view_t *view,
                                  sq_retrieve_chunklet_t *records, uint64_t count, log_t *log) {
    // Checked before the cluster is checked out, so a termination leaves nothing to check in. It
    // is tested again on the retry.
    errstack_t *error = sq_misc_termination_check();
    if (error != nullptr)
        return error;
    sq_cluster_t *cluster = nullptr;
    // A third read in a row from one cluster loads its body once; the reads after it
    // take their chunklets from the body cache.
    const uint32_t flags = sq_cluster_view_note_read(view, number) ? uint32_t{SQ_CLUSTER_CACHE_COMPLETE} : 0u;
    error = sq_cluster_view_check_out(view, log, number, flags, &cluster);
    if (error != nullptr)
        return error;
    error = resolve(view, cluster, records, count, log);
    // One unresolved record stops the whole batch; no data is read for the others.
    if (error == nullptr)
        error = extract(store, view, cluster, argument, context, records, count, log);
    // The check-in is evaluated whether or not an error is set, so the cluster goes back to the
    // view on every path after a successful check-out.
    return es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, 0));
}

// Verification flags the damaged rows (a corrupt verdict is what we expected); the
// repair then mends what it can from copies elsewhere.
errstack_t *repair_cluster(sq_strathom *store, uint32_t number, sq_cluster_context_t *context,
                           sq_cluster_view_t *view, log_t *log) {
    sq_cluster_t *cluster = nullptr;
    // The flag asks for the complete cluster, as in the third read in a row above.
    errstack_t *error = sq_cluster_view_check_out(view, log, number, SQ_CLUSTER_CACHE_COMPLETE, &cluster);
    if (error != nullptr)
        return error;
    bool rebuilt = false;
    error = sq_cluster_view_verify_cluster(view, log, context, cluster, true, &rebuilt);
    // Only the corruption verdict is dropped, and its error stack must be freed first. Other
    // errors are kept and prevent the repair.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = nullptr;
    }
    // The cluster is handed back before the repair, which gets only the cluster number and the
    // view.
    error = es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, 0));
    int status = SQ_REPAIR_STATUS_NONE;
    if (error == nullptr)
        error = sq_repair_cluster_all(store, view, number, &status, log);
    return error;
}

}  // namespace

errstack_t *sq_retrieve_chunklets_retrieve(sq_strathom *store, uint32_t cluster, uint64_t extraction_argument,
                                           sq_cluster_context_t *context, sq_cluster_view_t *view,
                                           sq_retrieve_chunklet_t *records, uint64_t count, log_t *log) {
    // This error has the corruption code too, but it returns directly, so a cluster that does not
    // exist is never sent to repair.
    if (cluster > sq_cluster_view_get_highest_cluster(view)) {
        errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Internal reference #0x9F3AD471.");
        es_push(error, "Request for non-existent cluster %u. Ignored.", cluster);
        es_push(error, "%s", kMissing);
        return error;
    }
    // Patterns are generated from the record alone: neither the view nor the store is used, and
    // index and parsed chunklet stay untouched.
    if (cluster == 0) {
        for (uint64_t i = 0; i < count; ++i) {
            TL_ASSERT(records[i].cluster == 0, "Chunklet is not a pattern chunklet.");
            sq_retrieve_chunklet_fill_pattern(records[i].destination, records[i].length, records[i].pattern);
        }
        return nullptr;
    }
    errstack_t *error = retrieve_from_cluster(store, cluster, extraction_argument, context, view, records, count, log);
    // Only corruption is worth a repair; success, a termination and other failures go straight
    // back to the caller.
    if (error == nullptr || es_get_code(error) != SQ_ERROR_CORRUPT)
        return error;
    es_destroy(error);
    // An error of the repair itself replaces the corruption error, which has already been freed.
    error = repair_cluster(store, cluster, context, view, log);
    if (error != nullptr)
        return error;
    // The result is final: if the cluster is still corrupt, the caller gets that error and no
    // second repair follows. Destinations filled by the first attempt are simply written again.
    return retrieve_from_cluster(store, cluster, extraction_argument, context, view, records, count, log);
}
