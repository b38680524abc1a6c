/*
 * Builds and parses the list of chunklets that one side asks the other to send. The writer filters
 * a menu by its outcomes, collects the records apart from the header because the count and length
 * precede them, and flushes the finished message. The reader checks the peer's count against the
 * body before it reserves or loops, then fills a request object that can be used again for the
 * next read. Request objects must pass through init before a read, clear or destroy, since these
 * check the magics.
 */
#include "qnp4/sq_qnp4_chunklet_request.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "log/log.h"
#include "net/transact.h"

static constexpr const char *AS_MODULE = "sq_qnp4_chunklet_request";

void sq_qnp4_chunklet_request_init(sq_qnp4_chunklet_request_t *request) {
    request->magic1 = SQ_QNP4_CHUNKLET_REQUEST_MAGIC1;
    request->bit1 = false;
    request->bit0 = false;
    request->compressed = false;
    sq_blob_tag_init(&request->tag, nullptr, 0);
    request->entries.clear();
    request->magic2 = SQ_QNP4_CHUNKLET_REQUEST_MAGIC2;
}

// Releases the entries' storage as well as the elements, then inverts the magics so that another
// clear without an init asserts.
void sq_qnp4_chunklet_request_clear(sq_qnp4_chunklet_request_t *request) {
    sq_qnp4_chunklet_request_check(request);
    request->entries.clear();
    request->entries.shrink_to_fit();
    sq_blob_tag_finalise(&request->tag);
    request->magic1 = ~SQ_QNP4_CHUNKLET_REQUEST_MAGIC1;
    request->magic2 = ~SQ_QNP4_CHUNKLET_REQUEST_MAGIC2;
}

sq_qnp4_chunklet_request_t *sq_qnp4_chunklet_request_create() {
    auto *request = new sq_qnp4_chunklet_request_t{};
    sq_qnp4_chunklet_request_init(request);
    return request;
}

void sq_qnp4_chunklet_request_destroy(sq_qnp4_chunklet_request_t *request) {
    sq_qnp4_chunklet_request_clear(request);
    delete request;
}

void sq_qnp4_chunklet_request_check(const sq_qnp4_chunklet_request_t *request) {
    TL_ASSERT(request != nullptr, "NULL object.");
    TL_ASSERT(request->magic1 == SQ_QNP4_CHUNKLET_REQUEST_MAGIC1, "Magic 1.");
    TL_ASSERT(request->magic2 == SQ_QNP4_CHUNKLET_REQUEST_MAGIC2, "Magic 2.");
}

// Callers need at least one unmatched entry from `start` on, because a request with no match left
// to list would still be sent and the reader refuses a count of 0.
errstack_t *sq_qnp4_chunklet_request_write(transact_t *transaction, uint32_t channel, uint32_t layout, bool bit0,
                                           bool compressed, const sq_blob_tag_t *tag,
                                           const std::vector<sq_parsed_chunklet> &entries,
                                           const std::vector<sq_qnp4_outcome_t> &outcomes, size_t start,
                                           log_t *log, uint32_t *count) {
    TL_ASSERT(entries.size() == outcomes.size(), "Menus replies match request.");
    *count = 0;
    // The fixed 6 bytes are the 2 of the flags and the 4 of the count.
    uint64_t length = 6 + sq_qnp4_tag_size(tag);
    std::vector<uint8_t> records;
    // With 5 entries, start 2 and only entry 3 matched, entries 2 and 4 are listed and the count
    // is 2. The bytes put do not depend on the layout, while the length added does.
    for (size_t i = start; i < entries.size(); ++i) {
        if (outcomes[i].word == SQ_QNP4_OUTCOME_MATCHED)
            continue;
        sq_qnp4_reference_record_put(&records, &entries[i]);
        length += sq_qnp4_reference_record_counted(&entries[i], layout);
        ++*count;
    }
    std::vector<uint8_t> out;
    out.reserve(records.size() + 32 + SQ_QNP4_WIDTH_MAX);
    sq_qnp4_put_header(&out,
                       layout >= SQ_QNP4_LAYOUT_EXACT ? SQ_QNP4_CHUNKLET_REQUEST : SQ_QNP4_CHUNKLET_REQUEST_OLD,
                       static_cast<uint32_t>(length));
    sq_qnp4_put_be16(&out, static_cast<uint16_t>((bit0 ? SQ_QNP4_CHUNKLET_REQUEST_BIT0 : 0) |
                                                 (compressed ? SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED : 0)));
    sq_qnp4_tag_put(&out, tag);
    sq_qnp4_put_be32(&out, *count);
    out.insert(out.end(), records.begin(), records.end());
    if (errstack_t *error = sq_qnp4_send_flush(transaction, channel, out))
        return error;
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Chunklet request write [%u]", *count);
    return nullptr;
}

// On failure the entries are left empty and the flags keep their earlier values, but the tag may
// already be replaced.
errstack_t *sq_qnp4_chunklet_request_read(transact_t *transaction, uint32_t channel, log_t *log,
                                          sq_qnp4_chunklet_request_t *request) {
    sq_qnp4_chunklet_request_check(request);
    request->entries.clear();
    sq_qnp4_body_t body;
    uint32_t code = 0;
    if (errstack_t *error = sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_CHUNKLET_REQUEST,
                                              SQ_QNP4_CHUNKLET_REQUEST_OLD, &code))
        return error;
    const bool old = code == SQ_QNP4_CHUNKLET_REQUEST_OLD;
    uint16_t flags = 0;
    uint32_t count = 0;
    if (errstack_t *error = sq_qnp4_body_be16(&body, &flags))
        return error;
    if (errstack_t *error = sq_qnp4_body_tag(&body, &request->tag))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &count))
        return error;
    if (count == 0)
        return es_create(SQ_ERROR_PROTOCOL, "Received chunklet request with zero chunklets.");
    // Tests the peer's count against the smallest possible records. In the old form each record
    // counts 2 bytes more, so a count of 3 needs three times the minimum plus 6.
    if (errstack_t *error = sq_qnp4_body_hold(&body, count, SQ_QNP4_REFERENCE_RECORD_MIN + (old ? 2 : 0)))
        return error;
    if (old) {
        // The product is formed in 64 bits: a count of 0x80000000 would wrap to 0 in 32.
        if (errstack_t *error = sq_qnp4_body_reserve(&body, 2ull * count))
            return error;
    }
    request->entries.reserve(sq_qnp4_reserve_hint(count));
    for (uint32_t i = 0; i < count; ++i) {
        sq_parsed_chunklet entry{};
        uint64_t consumed = 0;
        if (errstack_t *error = sq_qnp4_reference_record_read(&body, &entry, &consumed)) {
            request->entries.clear();
            return error;
        }
        request->entries.push_back(entry);
    }
    if (errstack_t *error = sq_qnp4_body_finish(&body)) {
        request->entries.clear();
        return error;
    }
    // Flags are stored once the whole body has been accepted. The third one is the receiver's
    // leave to send compressed data; bit 1 is taken from the wire here although the writer above
    // does not set it.
    request->bit0 = (flags & SQ_QNP4_CHUNKLET_REQUEST_BIT0) != 0;
    request->bit1 = (flags & SQ_QNP4_CHUNKLET_REQUEST_BIT1) != 0;
    request->compressed = (flags & SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED) != 0;
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Chunklet request read [%u]", count);
    return nullptr;
}
