// Chunklet reads out of cluster bodies and their checks: plain reads hash the data,
// compressed rows are decompressed (and hashed) or passed through as their block
// (checked by its CRCs), and a full verification walks every row of a complete
// cluster. Rows whose data proves bad gain flag 0x2; a row that passes its hash check
// loses it again.
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"

// A read resolves each requested row through the header's table to an element inside the given
// segment, skips the element header and copies plain or still compressed bytes into the request's
// buffer. Decompression goes through the context's scratch buffer, which the next compressed row
// overwrites, so hash checks are queued over the request buffers and run in batches. The
// verification walk shares the length, hash and decompression checks but works row by row on the
// body itself, and it also compares the 32-bit field that starts each element. Both loops refuse a
// row already flagged corrupt and stop at the first error. Either makes a temporary context when
// given none and destroys it after the last check that uses its signature.
static constexpr const char *AS_MODULE = "sq_cluster";

namespace {

// These texts become entries of the returned error stacks. The closing line goes on last, above
// the more specific entries, so most corruption stacks here end alike whatever check failed.
constexpr const char *kMissingOrCorrupt = "BLOB or chunklet data is missing or corrupt.";
constexpr const char *kCompressedCorrupt = "Compressed chunklet in cluster %u is corrupt.";
constexpr const char *kUncompressedCorrupt = "Uncompressed chunklet in cluster %u is corrupt.";
constexpr const char *kElementHeaderCorrupt = "Corrupt cluster body element header.";

sq_cluster_chunklets_t *table_of(const sq_cluster_header_t *header) {
    return sq_cluster_header_get_chunklets(header);
}

// The flag is lasting state of the row: later reads and verifications refuse the row on it before
// looking at its data, until hash_verdict or another holder of the header takes it off.
void flag_corrupt(sq_cluster_header_t *header, uint32_t row) {
    sq_cluster_header_set_flag(header, row, SQ_CHUNKLET_FLAG_CORRUPT, true);
}

// Pushes the kind line of a corrupt chunklet and the closing line.
void push_corrupt_tail(errstack_t *error, uint32_t number, bool compressed) {
    es_push(error, compressed ? kCompressedCorrupt : kUncompressedCorrupt, number);
    es_push(error, "%s", kMissingOrCorrupt);
}

// "%s. Internal reference %s." and the closing line, code 6.
errstack_t *corrupt_with_reference(const char *what, const char *reference) {
    // The callers pass the reference with its leading # included, unlike hash_verdict, whose
    // format string adds the #.
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "%s. Internal reference %s.", what, reference);
    es_push(error, "%s", kMissingOrCorrupt);
    return error;
}

// The diagnostic switch VerifyChunkletsOnRead_: a failed check of a read is also
// written out as a broken invariant. The process goes on; the error is returned.
void report_diagnostic(const sq_cluster_header_t *header, log_t *log, errstack_t *error, const char *what) {
    // Any value of the setting other than 1 leaves the check silent. The error is printed and
    // logged but stays the caller's to return.
    if (sq_settings_get_integer(sq_cluster_header_get_settings(header), SQ_SETTINGS_VERIFY_CHUNKLETS_ON_READ) != 1)
        return;
    es_print(error);
    if (log != nullptr)
        log_printf_error_stack(log, LOG_LEVEL_SEVERE, error, __FILE__, "", __LINE__, "%s", what);
}

// The outcome of row `row`'s hash check: a match clears the row's corrupt flag; a
// mismatch flags it, warns and is code 6.
errstack_t *hash_verdict(sq_cluster_header_t *header, log_t *log, bool match, uint32_t row, bool compressed,
                         bool stop) {
    const sq_cluster_chunklets_t *table = table_of(header);
    // The flag is tested before it is cleared, so a match on an unflagged row, the normal case,
    // changes nothing in the header. A direct call of sq_cluster_header_check_hash can bring a
    // flagged row here, which the read and verify loops refuse earlier.
    if (match) {
        if (sq_cluster_chunklets_test_flags(table, row, SQ_CHUNKLET_FLAG_CORRUPT))
            sq_cluster_header_set_flag(header, row, SQ_CHUNKLET_FLAG_CORRUPT, false);
        return nullptr;
    }
    // The two references tell which form the row was stored in: a hash over decompressed data
    // gives A6934712, a hash over plain stored data gives 9B044AE3.
    const char *reference = compressed ? "A6934712" : "9B044AE3";
    const uint32_t number = sq_cluster_header_get_number(header);
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Internal reference #%s.", reference);
    push_corrupt_tail(error, number, compressed);
    flag_corrupt(header, row);
    if (log != nullptr) {
        // The reference count chooses the wording of the warning and nothing else; an unreferenced
        // row is flagged and reported to the caller with the same code.
        if (sq_cluster_chunklets_get_reference_count(table, row) != 0)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Cluster %u contains a corrupt chunklet. Internal reference #%s.", number, reference);
        else
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Cluster %u contains an invalid, but unreferenced chunklet. Internal reference #%s.", number,
                       reference);
    }
    // Despite its name, `stop` ends nothing here: it turns on the diagnostic report. Batched reads
    // pass true, the verification walk passes false.
    if (stop)
        report_diagnostic(header, log, error, "Chunklet hash check has failed.");
    return error;
}

// Where row `row`'s element starts in a segment that must hold all of it.
const uint8_t *element_in_segment(const sq_cluster_chunklets_t *table, uint32_t row, const uint8_t *segment,
                                  uint64_t segment_offset, uint64_t segment_length) {
    const uint64_t offset = sq_cluster_chunklets_get_offset(table, row);
    const uint64_t serialised = sq_cluster_chunklets_get_serialised_length(table, row);
    // The order of the two assertions matters: the offsets are unsigned, so the difference below
    // is meaningful once the first has held. With a segment at 4096 of length 8192, a row at 5000
    // of 300 bytes gives 904 + 300 = 1204, which fits, and the element starts at segment + 904.
    TL_ASSERT(offset >= segment_offset, "Chunklet not in segment [1].");
    TL_ASSERT(offset - segment_offset + serialised <= segment_length, "Chunklet not in segment [2].");
    return segment + (offset - segment_offset);
}

// Whether a compressed row's block is decompressed for the caller: its algorithm is
// in the set, or it names no algorithm 1 to 10.
bool wants_decompression(tl_compress_set_t decompress, const uint8_t *block, uint64_t block_size) {
    // An algorithm outside 1 to 10 goes to the decompressor, whose failure can be reported,
    // instead of being handed on as a block the caller did not ask for. For example, algorithm 3
    // with a set lacking 3 is passed through compressed, while algorithm 0 is decompressed
    // whatever the set holds.
    const uint32_t algorithm = compress_block_algorithm(block, block_size);
    if (algorithm < 1 || algorithm > 10)
        return true;
    return tl_compress_set_contains(decompress, algorithm);
}

// Hash checks of one read wait to be run together: a multi-lane pass digests up to
// sixteen chunklets for little more than the cost of one, and a batch of up to 64 keeps
// two groups of lanes busy, each lane taking the next chunklet as its own ends (with only
// sixteen, chunklets of mixed lengths ended on a few lanes running alone).
class HashChecks {
public:
    // The signature and the analysis switch come from the context, so the context must outlive
    // this object's last run. In an analysis context nothing is ever queued, and both add and run
    // return NULL.
    HashChecks(sq_cluster_header_t *header, log_t *log, sq_cluster_context_t *context)
        : header_(header), log_(log), signature_(sq_cluster_context_get_signature(context)),
          width_(sg_width(signature_)), skip_(sq_cluster_context_is_analysis(context)) {
        // Each expected hash and each digest has MAX_WIDTH bytes of room; a wider signature would
        // overrun both arrays.
        TL_ASSERT(width_ <= MAX_WIDTH, "Signature is too wide for a batch.");
    }
    HashChecks(const HashChecks &) = delete;
    HashChecks &operator=(const HashChecks &) = delete;

    // Queues the check of row `row`'s `length` bytes at `data`, which stay unchanged
    // until the checks run; a full queue runs at once.
    [[nodiscard]] errstack_t *add(uint32_t row, const uint8_t *data, uint32_t length, bool decompressed) {
        if (skip_)
            return nullptr;
        // The index stays below BATCH because the add that fills the last slot runs the queue,
        // which sets the count back to 0 before it returns.
        Check &check = pending_[count_++];
        check = {row, data, length, decompressed, {}};
        // The hash as it stands now: the table is not read again when the check runs.
        const sq_cluster_chunklets_t *table = table_of(header_);
        TL_ASSERT(row < sq_cluster_chunklets_get_count(table), "Chunklet is out of bounds.");
        TL_ASSERT(width_ <= sq_cluster_chunklets_get_hash_width(table), "Signature is wider than the chunklet hash.");
        memcpy(check.expected, sq_cluster_chunklets_get_hash(table, row), width_);
        // An error returned here may belong to any row queued since the last run, not just to the
        // one being added. The 64th add, for instance, can return the failure of the first.
        return count_ == BATCH ? run() : nullptr;
    }

    // Runs the queued checks. Every row whose data fails is flagged; the first
    // failure in request order is returned.
    [[nodiscard]] errstack_t *run();

private:
    static constexpr uint32_t BATCH = 64;
    static constexpr uint32_t MAX_WIDTH = 32;
    // `data` is borrowed and is read when the batch runs, while `expected` is a copy. Scratch
    // memory that a later row reuses must therefore not be queued.
    struct Check {
        uint32_t row;
        const uint8_t *data;
        uint32_t length;
        bool decompressed;
        uint8_t expected[MAX_WIDTH];
    };
    sq_cluster_header_t *header_;
    log_t *log_;
    // Members are initialised in declaration order, and the constructor computes width_ from
    // signature_, so signature_ has to stay declared before width_.
    sg_instance *signature_;
    uint64_t width_;
    bool skip_;
    uint32_t count_ = 0;
    Check pending_[BATCH] = {};
};

errstack_t *HashChecks::run() {
    // Emptying the queue first leaves the object ready for the next batch whatever the verdicts
    // are. With nothing queued the function falls through both branches and returns NULL.
    const uint32_t count = count_;
    count_ = 0;
    uint8_t digests[BATCH][MAX_WIDTH];
    if (count == 1) {  // nothing to share a pass with
        // The signature belongs to the context and is shared with its other users, so bytes from
        // an earlier use must be cleared before hashing.
        sg_reset(signature_);
        sg_add_bytes(signature_, pending_[0].data, pending_[0].length);
        memcpy(digests[0], sg_retrieve(signature_), width_);
    } else if (count > 1) {
        sg_batch_record records[BATCH];
        for (uint32_t i = 0; i < count; ++i)
            records[i] = {pending_[i].data, pending_[i].length, digests[i]};
        // The batch takes the signature's type alone and writes each digest through its record's
        // third field; the state of the context's signature is untouched on this branch.
        sg_digest_batch(signature_->type, records, count);
    }
    errstack_t *first = nullptr;
    // The loop goes on after a mismatch so that every bad row of the batch gets its flag and
    // warning, while the earliest error is the one kept.
    for (uint32_t i = 0; i < count; ++i) {
        const Check &check = pending_[i];
        const bool match = memcmp(digests[i], check.expected, width_) == 0;
        first = es_keep_first(first, hash_verdict(header_, log_, match, check.row, check.decompressed, true));
    }
    return first;
}

// Hands the chunklet's `stored` plain bytes at `data` to the request and, when
// `verify`, queues their hash check (skipped by an analysis context).
errstack_t *deliver_plain(HashChecks &checks, const uint8_t *data, uint32_t stored, bool decompressed, bool verify,
                          sq_cluster_read_request_t *request, uint32_t flags) {
    // An empty chunklet skips the copy, so its buffer is not touched, but its hash check over zero
    // bytes is still queued when asked for.
    if (stored > 0)
        memcpy(request->buffer, data, stored);
    request->compressed = 0;
    request->flags = flags;
    request->length = stored;
    if (!verify)
        return nullptr;
    // The check covers the copy in the request buffer, not `data`: for a compressed row `data` is
    // the context's scratch, which the next decompression overwrites before the batch runs. The
    // request is thus filled in before its data is proven, and its contents count only if the
    // whole read returns NULL.
    return checks.add(request->row, static_cast<const uint8_t *>(request->buffer), stored, decompressed);
}

errstack_t *read_plain(sq_cluster_header_t *header, HashChecks &checks, const uint8_t *element,
                       sq_cluster_read_request_t *request, uint32_t flags, bool verify) {
    const sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t row = request->row;
    const uint32_t stored = sq_cluster_chunklets_get_stored_length(table, row);
    const uint32_t serialised = sq_cluster_chunklets_get_serialised_length(table, row);
    // Too small a buffer is a caller's mistake and asserts, while the inconsistent lengths tested
    // further down come from stored data and are returned as an error.
    TL_ASSERT(request->capacity >= stored, "Buffer too small.");
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPRESSED) == 0, "Chunklet is compressed.");
    // A row whose element cannot hold its data came from a damaged header: reading
    // its stored length would run past the element.
    if (uint64_t(serialised) < uint64_t(stored) + SQ_CLUSTER_ELEMENT_HEADER_SIZE) {
        // The segment check covered the serialised length alone, so it does not bound the stored
        // length. The comparison above is made in 64 bits, since a stored length near the 32-bit
        // limit plus the element header would wrap and seem to fit.
        errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Serialised chunklet length is too small.");
        push_corrupt_tail(error, sq_cluster_header_get_number(header), false);
        flag_corrupt(header, row);
        return error;
    }
    return deliver_plain(checks, element + SQ_CLUSTER_ELEMENT_HEADER_SIZE, stored, false, verify, request, flags);
}

errstack_t *read_decompressing(sq_cluster_header_t *header, log_t *log, sq_cluster_context_t *context,
                               HashChecks &checks, const uint8_t *element, sq_cluster_read_request_t *request,
                               uint32_t flags) {
    const sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t row = request->row;
    const uint32_t stored = sq_cluster_chunklets_get_stored_length(table, row);
    const uint32_t serialised = sq_cluster_chunklets_get_serialised_length(table, row);
    TL_ASSERT(request->capacity >= stored, "Buffer too small.");
    // The read loop sends too short elements here on purpose, so they end as an error. Without
    // this test the block size below would wrap to a huge unsigned value.
    if (serialised < SQ_CLUSTER_ELEMENT_HEADER_SIZE)
        return es_create(SQ_ERROR_CORRUPT, kCompressedCorrupt, sq_cluster_header_get_number(header));
    uint64_t length = 0;
    errstack_t *error = sq_cluster_header_decompress(header, log, context, element + SQ_CLUSTER_ELEMENT_HEADER_SIZE,
                                                     serialised - SQ_CLUSTER_ELEMENT_HEADER_SIZE, &length);
    if (error != nullptr)
        return error;
    // The decompressed bytes hold an element header followed by the data. Their length must be
    // proven before delivery, or the copy would take bytes in the scratch buffer that this block
    // did not produce.
    error = sq_cluster_header_check_length(header, log, row, stored, length);
    if (error != nullptr)
        return error;
    // Verification is requested unconditionally, even for a repeated row, because each request
    // decompresses the block anew. An analysis context still skips it inside add.
    return deliver_plain(checks, sq_cluster_context_get_buffer(context) + SQ_CLUSTER_ELEMENT_HEADER_SIZE, stored,
                         true, true, request, flags);
}

errstack_t *read_block(sq_cluster_header_t *header, log_t *log, const uint8_t *element,
                       sq_cluster_read_request_t *request, uint32_t flags, bool verify) {
    const sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t row = request->row;
    const uint32_t stored = sq_cluster_chunklets_get_stored_length(table, row);
    const uint32_t serialised = sq_cluster_chunklets_get_serialised_length(table, row);
    // This is an assertion and not a corruption error because the read loop has already turned
    // shorter elements over to read_decompressing.
    TL_ASSERT(serialised >= SQ_CLUSTER_ELEMENT_HEADER_SIZE, "Serialised chunklet length is too small.");
    TL_ASSERT((flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0, "Chunklet is not compressed.");
    const uint32_t block_size = serialised - SQ_CLUSTER_ELEMENT_HEADER_SIZE;
    TL_ASSERT(request->capacity >= block_size, "Buffer too small.");
    const uint8_t *block = element + SQ_CLUSTER_ELEMENT_HEADER_SIZE;
    if (verify) {
        // The block was made from the data together with its element header, so the uncompressed
        // length it should state is the stored length plus that header, not the stored length
        // itself.
        const uint64_t element_length = uint64_t(stored) + SQ_CLUSTER_ELEMENT_HEADER_SIZE;
        errstack_t *error = compress_buffer_verify(block, block_size, element_length);
        if (error != nullptr) {
            // The compression library's own code is replaced, so callers see the same corruption
            // code whichever check failed.
            es_set_code(error, SQ_ERROR_CORRUPT);
            es_push(error, "Internal reference #0x88A854F4.");
            es_push(error, "%s", kMissingOrCorrupt);
            report_diagnostic(header, log, error, "Chunklet CRC check has failed.");
            return error;
        }
    }
    if (block_size > 0)
        memcpy(request->buffer, block, block_size);
    request->compressed = 1;
    request->flags = flags;
    // For a block passed through, the length is the compressed size without the element header;
    // the caller must look at `compressed` to know how to read it.
    request->length = block_size;
    return nullptr;
}

}  // namespace

errstack_t *sq_cluster_header_check_hash(sq_cluster_header_t *header, log_t *log, sg_instance *signature,
                                         uint32_t row, const void *data, uint64_t length, bool compressed,
                                         bool stop) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    const sq_cluster_chunklets_t *table = table_of(header);
    TL_ASSERT(row < sq_cluster_chunklets_get_count(table), "Chunklet is out of bounds.");
    // The signature's previous state is discarded, so the caller must not be in the middle of
    // another hash with it.
    sg_reset(signature);
    sg_add_bytes(signature, data, length);
    const uint64_t width = sg_width(signature);
    TL_ASSERT(width <= sq_cluster_chunklets_get_hash_width(table), "Signature is wider than the chunklet hash.");
    // Only the signature's width is compared; a table with wider hash slots has its remaining
    // bytes ignored.
    const bool match = memcmp(sg_retrieve(signature), sq_cluster_chunklets_get_hash(table, row), width) == 0;
    return hash_verdict(header, log, match, row, compressed, stop);
}

errstack_t *sq_cluster_header_check_length(sq_cluster_header_t *header, log_t *log, uint32_t row,
                                           uint64_t stored_length, uint64_t decompressed_length) {
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    TL_ASSERT(row < sq_cluster_header_get_count(header), "Chunklet is out of bounds.");
    // More data than needed is accepted and just a shortfall is an error. With a stored length of
    // 1000, the decompressed output must be at least 1000 plus the element header.
    if (decompressed_length >= stored_length + SQ_CLUSTER_ELEMENT_HEADER_SIZE)
        return nullptr;
    const char *reference = "F42968B5";
    const uint32_t number = sq_cluster_header_get_number(header);
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Internal reference #%s.", reference);
    es_push(error, "Cluster %u contains a corrupt chunklet.", number);
    es_push(error, "%s", kMissingOrCorrupt);
    flag_corrupt(header, row);
    // Without a log the row is still flagged. The verification walk passes NULL here because it
    // writes one summarising warning of its own.
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Cluster %u contains a corrupt chunklet. Internal reference #%s.", number, reference);
    return error;
}

errstack_t *sq_cluster_header_decompress(sq_cluster_header_t *header, log_t *log, sq_cluster_context_t *context,
                                         const void *block, uint64_t block_size, uint64_t *length) {
    (void)log;
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    sq_cluster_context_check(context);
    const uint32_t number = sq_cluster_header_get_number(header);
    *length = 0;
    // A block below four bytes is refused before the library is called, which leaves `*length` at
    // 0 and the scratch buffer unchanged.
    if (block_size < 4)
        return es_create(SQ_ERROR_CORRUPT, kCompressedCorrupt, number);
    // The output stays in the context's scratch buffer and is valid until the next use of that
    // buffer, so a caller must copy or check it before decompressing another row.
    uint8_t *scratch = sq_cluster_context_get_buffer(context);
    const uint32_t scratch_size = sq_cluster_context_get_buffer_size(context);
    uwide out = 0;
    errstack_t *error = compress_buffer_decompress(block, block_size, scratch, scratch_size, &out);
    if (error == nullptr) {
        *length = out;
        return nullptr;
    }
    // Codes that speak of the block's contents become the corruption code; others pass unchanged,
    // so that a failure of another kind is not blamed on the data. The verification walk relies on
    // this difference when it decides whether to flag the row.
    switch (es_get_code(error)) {
    case COMPRESS_ERROR_CORRUPT:
    case COMPRESS_ERROR_DECOMPRESS:
    case COMPRESS_ERROR_HEADER:
    // Every valid block fits the scratch buffer; only a damaged header claims more.
    case COMPRESS_ERROR_DESTINATION:
        es_set_code(error, SQ_ERROR_CORRUPT);
        es_push(error, kCompressedCorrupt, number);
        es_push(error, "%s", kMissingOrCorrupt);
        // A failed decompression may have written part of its output; clearing the buffer keeps
        // those bytes from being taken for a result.
        memset(scratch, 0, scratch_size);
        return error;
    default:
        return error;
    }
}

// The hashes are checked in batches over the data as delivered to the request
// buffers (which never overlap), each against the row's hash as it stood when its
// data was delivered; the first failure in request order is the one returned.
errstack_t *sq_cluster_header_get_chunklets_data(sq_cluster_header_t *header, log_t *log,
                                                 tl_compress_set_t decompress, sq_cluster_context_t *context,
                                                 const uint8_t *segment, uint64_t segment_offset,
                                                 uint64_t segment_length, sq_cluster_read_request_t *requests,
                                                 uint32_t count) {
    const uint64_t start = tl_metrics_c_now();
    sq_cluster_header_check(header, TL_CHECK_MEDIUM);
    sq_cluster_context_t *temporary = nullptr;
    if (context == nullptr)
        context = temporary = sq_cluster_context_create(sq_cluster_header_get_settings(header));
    const sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t number = sq_cluster_header_get_number(header);

    errstack_t *error = nullptr;
    // The queue takes its signature from the context, so it can be built only after the temporary
    // context has been chosen.
    HashChecks checks(header, log, context);
    // The starting value is itself a valid row, which is why the test below also asks for k == 0;
    // otherwise a first request for row 0 would pass as a repeat and go unchecked.
    uint32_t previous_row = 0;
    for (uint32_t k = 0; k < count && error == nullptr; ++k) {
        sq_cluster_read_request_t *request = &requests[k];
        const uint32_t row = request->row;
        TL_ASSERT(row < sq_cluster_chunklets_get_count(table), "Chunklet is out of bounds.");
        const uint32_t flags = sq_cluster_chunklets_get_flags(table, row);
        const bool compressed = (flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0;
        if ((flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0) {
            // Leaving the loop here does not skip the checks already queued: they run below, and a
            // failure among them takes precedence over this one.
            error = es_create(SQ_ERROR_CORRUPT, "Internal reference #0x45AC5412.");
            push_corrupt_tail(error, number, compressed);
            break;
        }
        // A run of requests for one row checks it once.
        const bool verify = k == 0 || row != previous_row;
        // Just neighbouring requests count as a run. For rows 5, 5, 7, 5 the first, third and
        // fourth requests are verified and the second is not.
        previous_row = row;
        const uint8_t *element = element_in_segment(table, row, segment, segment_offset, segment_length);
        const uint32_t serialised = sq_cluster_chunklets_get_serialised_length(table, row);
        // The length test stands before wants_decompression so that the block size handed to it
        // cannot wrap.
        if (!compressed)
            error = read_plain(header, checks, element, request, flags, verify);
        else if (serialised < SQ_CLUSTER_ELEMENT_HEADER_SIZE ||
                 wants_decompression(decompress, element + SQ_CLUSTER_ELEMENT_HEADER_SIZE,
                                     serialised - SQ_CLUSTER_ELEMENT_HEADER_SIZE))
            error = read_decompressing(header, log, context, checks, element, request, flags);
        else
            error = read_block(header, log, element, request, flags, verify);
    }
    // The checks of the requests before a failure come first: their failure is the
    // one a request-by-request check would have met.
    errstack_t *checked = checks.run();
    // If request 3 has a wrong hash and request 7 meets a flagged row, the error of request 3 is
    // returned. When a full batch already failed inside the loop, the queue is empty here and that
    // error is kept.
    error = es_keep_first(checked, error);
    tl_metrics_c_record("cluster header get chunklets data", start);
    // The pointer is NULL when the caller supplied the context, which then stays the caller's. A
    // temporary one may go now because no hash check is left to run.
    sq_cluster_context_destroy(temporary);
    return error;
}

errstack_t *sq_cluster_get_chunklets_data(sq_cluster_t *cluster, log_t *log, tl_compress_set_t decompress,
                                          sq_cluster_context_t *context, sq_cluster_read_request_t *requests,
                                          uint32_t count) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    const sq_cluster_body_t *body = sq_cluster_get_body(cluster);
    // The whole body serves as the segment, starting at offset 0, so the table's offsets index it
    // directly.
    return sq_cluster_header_get_chunklets_data(cluster->header, log, decompress, context,
                                                sq_cluster_body_get_bytes(body), 0, sq_cluster_body_get_length(body),
                                                requests, count);
}

errstack_t *sq_cluster_get_chunklet_data(sq_cluster_t *cluster, log_t *log, sq_cluster_context_t *context,
                                         uint32_t row, void *buffer, uint64_t capacity) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    sq_cluster_read_request_t request = {};
    request.buffer = buffer;
    request.capacity = capacity;
    request.row = row;
    // A set with every bit on means the block is never passed through, so the buffer receives
    // plain data. The capacity must cover the row's stored length, and the length written is not
    // reported since the request is local.
    return sq_cluster_get_chunklets_data(cluster, log, ~tl_compress_set_t{0}, context, &request, 1);
}

errstack_t *sq_cluster_verify_chunklets(sq_cluster_t *cluster, log_t *log, sq_cluster_context_t *context,
                                        bool full) {
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is not complete.");
    sq_cluster_context_t *temporary = nullptr;
    if (context == nullptr)
        context = temporary = sq_cluster_context_create(cluster->settings);
    sq_cluster_header_t *header = cluster->header;
    sq_cluster_chunklets_t *table = table_of(header);
    const uint32_t number = sq_cluster_header_get_number(header);
    const uint8_t *body = sq_cluster_body_get_bytes(sq_cluster_get_body(cluster));
    const uint64_t body_length = sq_cluster_get_body_length(cluster);
    // An analysis context leaves out the hashes, but the length, CRC and element header checks
    // still run.
    const bool check_data = !sq_cluster_context_is_analysis(context);
    sg_instance *signature = sq_cluster_context_get_signature(context);
    // The pointer is taken once and reread after each decompression, which writes its output to
    // this same buffer.
    const uint8_t *scratch = sq_cluster_context_get_buffer(context);

    errstack_t *error = nullptr;
    const uint32_t rows = sq_cluster_chunklets_get_count(table);
    for (uint32_t i = 0; i < rows && error == nullptr; ++i) {
        const uint32_t flags = sq_cluster_chunklets_get_flags(table, i);
        const uint64_t offset = sq_cluster_chunklets_get_offset(table, i);
        const uint32_t serialised = sq_cluster_chunklets_get_serialised_length(table, i);
        const uint32_t stored = sq_cluster_chunklets_get_stored_length(table, i);
        if ((flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0) {
            error = corrupt_with_reference("Chunklet marked as corrupt", "#CE231AFE");
            break;
        }
        // The rows come from stored data, so a row beyond the body is an error here, where the
        // read path asserts. With a body of 65536 bytes, a row at 65000 of 600 bytes ends at 65600
        // and is refused before any of it is read.
        if (body_length < offset + serialised) {
            error = corrupt_with_reference("Not enough data for chunklet", "#80A0DF2C");
            break;
        }
        const uint8_t *element = body + offset;
        if ((flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0) {
            // A compressed element too short for its marker comes from a damaged header.
            if (serialised < SQ_CLUSTER_ELEMENT_HEADER_SIZE) {
                error = es_create(SQ_ERROR_CORRUPT, "Compressed chunklet length is too small.");
                push_corrupt_tail(error, number, true);
                flag_corrupt(header, i);
                break;
            }
            const uint8_t *block = element + SQ_CLUSTER_ELEMENT_HEADER_SIZE;
            const uint32_t block_size = serialised - SQ_CLUSTER_ELEMENT_HEADER_SIZE;
            if (!full) {
                // The quick form checks the block's CRCs without decompressing it, so neither the
                // chunklet's hash nor the header inside the block is examined. Plain rows are
                // treated alike in both forms.
                error = compress_buffer_verify(block, block_size, uint64_t(stored) + SQ_CLUSTER_ELEMENT_HEADER_SIZE);
                if (error != nullptr) {
                    es_set_code(error, SQ_ERROR_CORRUPT);
                    push_corrupt_tail(error, number, true);
                    flag_corrupt(header, i);
                }
            } else {
                uint64_t length = 0;
                error = sq_cluster_header_decompress(header, log, context, block, block_size, &length);
                if (error != nullptr) {
                    if (es_get_code(error) == SQ_ERROR_CORRUPT)
                        flag_corrupt(header, i);
                } else {
                    // The length is tested first so that leftovers in the scratch buffer are not
                    // read as the header. A compressed element thus has two headers: the one
                    // inside the block holds the stored length, the one outside holds the marker
                    // tested below.
                    if (length < SQ_CLUSTER_ELEMENT_HEADER_SIZE || en_get_le32(scratch) != stored)
                        error = es_create(SQ_ERROR_CORRUPT, "%s", kElementHeaderCorrupt);
                    // The data checks run even when the inner header is wrong, so bad data is
                    // flagged as well; the header error is still the one kept.
                    errstack_t *data_error = sq_cluster_header_check_length(header, nullptr, i, stored, length);
                    if (data_error == nullptr && check_data)
                        data_error = sq_cluster_header_check_hash(header, nullptr, signature, i,
                                                                  scratch + SQ_CLUSTER_ELEMENT_HEADER_SIZE, stored,
                                                                  true, false);
                    error = es_keep_first(error, data_error);
                }
            }
            if (en_get_le32(element) != SQ_CLUSTER_COMPRESSED_MARKER)
                error = es_keep_first(error, es_create(SQ_ERROR_CORRUPT, "%s", kElementHeaderCorrupt));
        } else {
            errstack_t *header_error = nullptr;
            errstack_t *hash_error = nullptr;
            if (uint64_t(serialised) < uint64_t(stored) + SQ_CLUSTER_ELEMENT_HEADER_SIZE) {
                // The element cannot hold its data: nothing of it is hashed.
                header_error = es_create(SQ_ERROR_CORRUPT, "%s", kElementHeaderCorrupt);
            } else {
                if (en_get_le32(element) != stored)
                    header_error = es_create(SQ_ERROR_CORRUPT, "%s", kElementHeaderCorrupt);
                // The log is passed on here, so a plain row with a bad hash yields its own warning
                // besides the summary at the end.
                if (check_data)
                    hash_error = sq_cluster_header_check_hash(header, log, signature, i,
                                                              element + SQ_CLUSTER_ELEMENT_HEADER_SIZE, stored,
                                                              false, false);
            }
            // For a plain row the hash failure takes precedence over the header mismatch, the
            // reverse of the order for compressed rows.
            error = es_keep_first(hash_error, header_error);
        }
    }
    // Other errors are returned without this warning, since they say nothing about the cluster's
    // contents.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT && log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Cluster %u contains corrupt data. %s", number,
                   es_text(error, ES_STYLE_ONE_LINE));
    sq_cluster_context_destroy(temporary);
    return error;
}
