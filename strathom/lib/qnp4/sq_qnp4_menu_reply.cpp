/*
 * Holds, measures, sends and receives the answer to one menu: a verdict for each entry, an
 * optional tag, a carried error and store counters. The writer and the private body parser walk
 * the fields in the same wire order, so a change to one needs the matching change in the other and
 * in the length sum. A record must be initialised, directly or through create, before it is
 * measured, sent, filled or cleared, because those calls assert its magic words. An error put into
 * a record belongs to it until the record is cleared or refilled.
 */
#include "qnp4/sq_qnp4_menu_reply.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "log/log.h"
#include "net/transact.h"

static constexpr const char *AS_MODULE = "sq_qnp4_menu_reply";

namespace {

// The parts whose size does not depend on the content: 2 + 4 + 4 + 24 bytes.
constexpr uint32_t FIXED = 34;      // flags, position, count, statistics
constexpr uint32_t PER_ENTRY = 9;   // outcome byte and value
constexpr uint32_t STATISTICS = 24;

// Leaves the magic words, the tag and the counters alone, so a live record can be emptied and then
// filled again.
void drop_content(sq_qnp4_menu_reply_t *reply) {
    reply->outcomes.clear();
    sq_qnp4_error_drop(&reply->error);
}

// Parses straight into the reply, so a failure part way leaves it half filled; the caller drops
// the content in that case.
errstack_t *read_body(sq_qnp4_body_t *body, sq_qnp4_menu_reply_t *reply) {
    uint16_t flags = 0;
    if (errstack_t *error = sq_qnp4_body_be16(body, &flags))
        return error;
    uint32_t counted = 0;
    if (errstack_t *error = sq_qnp4_body_error(body, &reply->error, &counted))
        return error;
    uint32_t count = 0;
    if (errstack_t *error = sq_qnp4_body_be32(body, &reply->position))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(body, &count))
        return error;
    // The count comes from the peer, so it is held against the bytes left before memory is
    // reserved: 1000 entries need 9000 bytes.
    if (errstack_t *error = sq_qnp4_body_hold(body, count, PER_ENTRY))
        return error;
    reply->outcomes.reserve(sq_qnp4_reserve_hint(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t matched = 0;
        uint64_t value = 0;
        if (errstack_t *error = sq_qnp4_body_u8(body, &matched))
            return error;
        if (errstack_t *error = sq_qnp4_body_be64(body, &value))
            return error;
        // Any byte other than 1 is taken as needed, so an unknown verdict cannot pass for a match.
        reply->outcomes.push_back(sq_qnp4_outcome_t{
            matched == 1 ? SQ_QNP4_OUTCOME_MATCHED : SQ_QNP4_OUTCOME_NEEDED, static_cast<uint32_t>(value)});
    }
    if (errstack_t *error = sq_qnp4_body_tag(body, &reply->tag))
        return error;
    reply->finish = (flags & 1) != 0;
    // This can be judged only here, after both the carried error and the tag have been read.
    if (reply->finish && reply->error == nullptr && sq_blob_tag_get_length(&reply->tag) == 0)
        return es_create(SQ_ERROR_PROTOCOL, "Missing BLOB tag in a finish menu reply.");
    // With fewer than 24 bytes left, the counters keep the initial state that the caller gave them
    // before parsing.
    if (body->left >= STATISTICS) {
        uint64_t values[3] = {};
        for (uint64_t &value : values) {
            if (errstack_t *error = sq_qnp4_body_be64(body, &value))
                return error;
        }
        sq_operation_statistics_set(&reply->statistics, values[0], values[1], values[2]);
    }
    return sq_qnp4_body_finish(body);
}

}  // namespace

// Overwrites the error pointer without freeing an old one, so a live record must be cleared before
// it is initialised again. The storage must already hold a constructed object, since the vector is
// assigned to.
void sq_qnp4_menu_reply_init(sq_qnp4_menu_reply_t *reply, bool finish, uint32_t position, uint32_t count,
                             const sq_blob_tag_t *tag, errstack_t *error) {
    // From here on, a NULL tag and a tag of length 0 mean the same.
    const bool tagged = tag != nullptr && sq_blob_tag_get_length(tag) != 0;
    TL_ASSERT(!finish || tagged || error != nullptr, "Missing BLOB tag.");
    reply->magic1 = SQ_QNP4_MENU_REPLY_MAGIC1;
    reply->finish = finish;
    reply->position = position;
    reply->outcomes.assign(count, sq_qnp4_outcome_t{SQ_QNP4_OUTCOME_NEEDED, 0});
    sq_blob_tag_init(&reply->tag, tagged ? sq_blob_tag_get_data(tag) : nullptr,
                     tagged ? sq_blob_tag_get_length(tag) : 0);
    reply->error = error;
    sq_operation_statistics_init(&reply->statistics);
    reply->magic2 = SQ_QNP4_MENU_REPLY_MAGIC2;
}

void sq_qnp4_menu_reply_clear(sq_qnp4_menu_reply_t *reply) {
    sq_qnp4_menu_reply_check(reply);
    drop_content(reply);
    reply->outcomes.shrink_to_fit();
    sq_blob_tag_finalise(&reply->tag);
    // With the live words gone, a second clear or any later use fails the check.
    reply->magic1 = SQ_QNP4_MENU_REPLY_DEAD1;
    reply->magic2 = SQ_QNP4_MENU_REPLY_DEAD2;
}

sq_qnp4_menu_reply_t *sq_qnp4_menu_reply_create(bool finish, uint32_t position, uint32_t count,
                                                const sq_blob_tag_t *tag, errstack_t *error) {
    auto *reply = new sq_qnp4_menu_reply_t{};
    sq_qnp4_menu_reply_init(reply, finish, position, count, tag, error);
    return reply;
}

void sq_qnp4_menu_reply_destroy(sq_qnp4_menu_reply_t *reply) {
    sq_qnp4_menu_reply_clear(reply);
    delete reply;
}

// The NULL test comes first because the next two read through the pointer. The magic words stand
// at both ends of the struct.
void sq_qnp4_menu_reply_check(const sq_qnp4_menu_reply_t *reply) {
    TL_ASSERT(reply != nullptr, "NULL menu reply.");
    TL_ASSERT(reply->magic1 == SQ_QNP4_MENU_REPLY_MAGIC1, "MAG1 menu reply.");
    TL_ASSERT(reply->magic2 == SQ_QNP4_MENU_REPLY_MAGIC2, "MAG2 menu reply.");
}

// The entry count is widened before multiplying: 500,000,000 entries take 4,500,000,000 bytes,
// more than 32 bits hold. Three entries give 34 + 27 = 61, plus tag and error.
uint64_t sq_qnp4_menu_reply_length(const sq_qnp4_menu_reply_t *reply) {
    sq_qnp4_menu_reply_check(reply);
    return FIXED + PER_ENTRY * static_cast<uint64_t>(reply->outcomes.size()) + sq_qnp4_tag_size(&reply->tag) +
           sq_qnp4_error_size(reply->error);
}

errstack_t *sq_qnp4_menu_reply_write(const sq_qnp4_menu_reply_t *reply, transact_t *transaction, uint32_t channel,
                                     log_t *log) {
    const uint64_t length = sq_qnp4_menu_reply_length(reply);
    // The header carries the length in 32 bits, so a larger one would be cut by the cast below.
    TL_ASSERT(length <= UINT32_MAX, "Menu reply too large.");
    std::vector<uint8_t> out;
    out.reserve(length + 12);
    sq_qnp4_put_header(&out, SQ_QNP4_MENU_REPLY, static_cast<uint32_t>(length));
    sq_qnp4_put_be16(&out, reply->finish ? 1 : 0);
    sq_qnp4_error_put(&out, reply->error);
    sq_qnp4_put_be32(&out, reply->position);
    sq_qnp4_put_be32(&out, static_cast<uint32_t>(reply->outcomes.size()));
    for (const sq_qnp4_outcome_t &outcome : reply->outcomes) {
        const bool matched = outcome.word == SQ_QNP4_OUTCOME_MATCHED;
        out.push_back(matched ? 1 : 0);
        sq_qnp4_put_be64(&out, matched ? outcome.value : 0);
    }
    sq_qnp4_tag_put(&out, &reply->tag);
    // The 24 bytes are sent even without valid counters, because the fixed part of the declared
    // length includes them.
    const bool valid = reply->statistics.valid != 0;
    sq_qnp4_put_be64(&out, valid ? reply->statistics.input_bytes : 0);
    sq_qnp4_put_be64(&out, valid ? reply->statistics.unique_bytes_before_compression : 0);
    sq_qnp4_put_be64(&out, valid ? reply->statistics.unique_bytes_after_compression : 0);
    if (errstack_t *error = sq_qnp4_send_flush(transaction, channel, out))
        return error;
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Menu reply write [%llu at %llu]",
                        static_cast<unsigned long long>(reply->outcomes.size()),
                        static_cast<unsigned long long>(reply->position));
    return nullptr;
}

errstack_t *sq_qnp4_menu_reply_read(transact_t *transaction, uint32_t channel, log_t *log,
                                    sq_qnp4_menu_reply_t *reply) {
    sq_qnp4_menu_reply_check(reply);
    drop_content(reply);
    // Tag and counters of an earlier reply are reset before parsing; a body without counters would
    // otherwise keep the old ones.
    sq_blob_tag_set(&reply->tag, nullptr, 0);
    sq_operation_statistics_init(&reply->statistics);
    sq_qnp4_body_t body;
    errstack_t *error =
        sq_qnp4_body_open(&body, transaction, channel, SQ_QNP4_MENU_REPLY, SQ_QNP4_MENU_REPLY, nullptr);
    if (error == nullptr)
        error = read_body(&body, reply);
    if (error != nullptr) {
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Error reading menu reply");
        // The flag, position and tag may still stem from the failed reply, so a caller must not
        // use them.
        drop_content(reply);
        return error;
    }
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Menu reply read [%llu at %llu]",
                        static_cast<unsigned long long>(reply->outcomes.size()),
                        static_cast<unsigned long long>(reply->position));
    return nullptr;
}
