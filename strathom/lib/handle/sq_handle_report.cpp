/*
 * Each entry point first tells a local session from a remote one, then either works on the local
 * store inside the session's transaction or sends the request over the client's transaction. The
 * single-BLOB entry turns its text into a binary tag and picks one of three routes, the last being
 * the batch loop that remote servers without the dump feature get. That loop carries a tag and a
 * skip count from one batch to the next, so its requests must run in order.
 */
#include "handle/sq_handle_report.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans_dump.h"
#include "engine/sq_transaction.h"
#include "handle/sq_session_handle.h"
#include "maintenance/sq_report.h"
#include "text/misc.h"
#include "text/rope.h"
#include "trans/sq_trans_report.h"

static constexpr const char *AS_MODULE = "sq_handle_report";

namespace {

// Checks the type even for callers that only want the remote path, so a session of a third type
// stops here before its client or store is touched.
bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return false;
}

transact_t *transaction_of(const sq_session_handle *session) {
    return sq_client_get_transaction(sq_session_handle_get_client(session));
}

// The local BLOBs report: one BLOB, or every BLOB when `tag` is empty.
errstack_t *local_blobs(sq_session_handle *session, o_stream_t *output, const rope_t *tag, log_t *log) {
    sq_transaction *transaction = sq_session_handle_get_transaction(session);
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    // A begin that failed has nothing to end, so this is the only exit that skips the end call
    // below.
    if (error != nullptr)
        return error;
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(sq_transaction_get_strathom(transaction));
    // An empty tag selects the walk without a start position; any other length selects the walk
    // bound to that tag.
    sq_blob_iterator_t *iterator =
        rope_get_length(tag) == 0
            ? sq_blob_tree_iterate_from(tree, nullptr, SQ_BLOB_LOCK_READ)
            : sq_blob_tree_iterate_tag(tree, rope_get_data(tag), SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_FORWARD);
    error = sq_report_blobs(transaction, iterator, output, log);
    // Runs after a failed report too. The iterator works on the tree under the operation, so it is
    // destroyed before the operation ends.
    sq_blob_iterator_destroy(iterator);
    sq_transaction_end_operation(transaction);
    return error;
}

// Records at the end of the batch that carry its last tag: the next batch skips them.
uint32_t trailing_records(const array_t *rows, rope_t *last) {
    // The batch must hold at least one row, since n - 1 would wrap on an empty one. For tags A, B,
    // C, C the result is 2 and `last` becomes C, so the next request starts at C and passes over
    // two records.
    const uwide n = array_get_length(rows);
    const auto *final_row = *static_cast<sq_report_blob_row_t *const *>(array_get(rows, n - 1));
    rope_set_bytes(last, final_row->tag, final_row->tag_width);
    uint32_t count = 0;
    for (uwide i = n; i-- > 0;) {
        const auto *row = *static_cast<sq_report_blob_row_t *const *>(array_get(rows, i));
        if (row->tag_width != final_row->tag_width || std::memcmp(row->tag, final_row->tag, row->tag_width) != 0)
            break;
        ++count;
    }
    return count;
}

}  // namespace

errstack_t *sq_handle_report(sq_session_handle *session, log_t *log, uint32_t type, sq_report_t *report) {
    const bool local = is_local(session);
    // Tested ahead of the split, so both kinds of session give the same error and no report is
    // started for an unknown type.
    if (sq_trans_report_type_text(type) == nullptr)
        return es_create(SQ_ERROR_UNSUPPORTED, "Unknown report type.");
    if (local)
        return sq_report_generate_in_transaction(report, log, sq_session_handle_get_transaction(session), type);
    return sq_trans_report_client(transaction_of(session), type, report);
}

errstack_t *sq_handle_report_connections(sq_session_handle *session, o_stream_t *output) {
    if (is_local(session))
        return es_create(SQ_HANDLE_REPORT_NO_SERVER,
                         "Connections report should be run for DSTX server. There is no server in local mode.");
    array_t *entries = array_create(sizeof(sq_trans_connection_entry_t));
    datetime_t time = 0;
    errstack_t *error = sq_trans_connections_report_client(transaction_of(session), &time, entries);
    // Output begins only once the exchange has succeeded; a failed one writes nothing, not even
    // the opening part.
    if (error == nullptr) {
        sq_report_connections_begin(time, output);
        for (uwide i = 0; i < array_get_length(entries); ++i) {
            const auto *entry = static_cast<const sq_trans_connection_entry_t *>(array_get(entries, i));
            // The row borrows its strings from the entry, so it has to be written before the
            // entries are cleared below.
            const sq_report_connection_t row{rope_get_string(entry->id), rope_get_string(entry->name), entry->count};
            sq_report_connections_entry(&row, output);
        }
        sq_report_connections_end(output);
    }
    sq_trans_connection_entries_clear(entries);
    array_destroy(entries);
    return error;
}

errstack_t *sq_handle_report_blob(sq_session_handle *session, o_stream_t *output, const char *tag_text, log_t *log) {
    const bool local = is_local(session);
    rope_t *tag = rope_create("");
    errstack_t *error = nullptr;
    if (tag_text != nullptr && tag_text[0] != '\0')
        if (const char *message = misc_hextobin(tag_text, std::strlen(tag_text), tag))
            error = es_create(-1, "Invalid BLOB tag: [%s] -> %s", tag_text, message);
    // An empty tag passes because it means every BLOB. With a tag length of 32, for example, 64
    // hexadecimal digits fit and 62 are refused. A remote session's tag is not measured here.
    if (error == nullptr && local && rope_get_length(tag) != 0 &&
        rope_get_length(tag) != sq_session_handle_get_tag_length(session))
        error = es_create(-1, "BLOB tag sizes do not match.");
    if (error == nullptr) {
        if (local)
            error = local_blobs(session, output, tag, log);
        else if (sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_DUMP_BLOBS_REPORT))
            error = sq_trans_dump_blobs_report(output, nullptr, transaction_of(session), tag);
        else
            error = sq_handle_report_blobs(session, output, tag, log);
    }
    rope_destroy(tag);
    return error;
}

errstack_t *sq_handle_report_blobs(sq_session_handle *session, o_stream_t *output, const rope_t *start, log_t *) {
    const uint64_t width = sq_session_handle_get_tag_length(session);
    sq_trans_blob_report_batch_t *batch = sq_trans_blob_report_batch_create();
    rope_t *from = rope_copy(start);
    uint32_t skip = 0;
    // Passed by address to every row call and never reset between batches.
    uint64_t counter = 1;
    errstack_t *error = nullptr;
    for (bool first = true;; first = false) {
        error = sq_trans_blob_report_client(transaction_of(session), from, skip, batch);
        if (error != nullptr)
            break;
        // Written after the first exchange because its values come from the batch. An error in a
        // later batch leaves the header and earlier rows in the output without a footer.
        if (first)
            sq_report_blobs_header(rope_get_string(batch->path), width, batch->creation, batch->upgrade,
                                   batch->opened, batch->server_start, output);
        const uwide n = array_get_length(batch->rows);
        for (uwide i = 0; i < n; ++i)
            sq_report_blob_row(*static_cast<sq_report_blob_row_t **>(array_get(batch->rows, i)), &counter, output,
                               width);
        // A batch that is not full is the last. When the final records exactly fill a batch, one
        // more request follows, and its short answer, possibly with no rows, brings the footer.
        if (n < SQ_TRANS_BLOB_REPORT_BATCH) {
            sq_report_blobs_footer(width, output);
            break;
        }
        // Reached only with a full batch, which gives the helper its last row. It overwrites
        // `from`, which is why the loop works on a copy of the caller's `start`.
        skip = trailing_records(batch->rows, from);
    }
    rope_destroy(from);
    sq_trans_blob_report_batch_destroy(batch);
    return error;
}
