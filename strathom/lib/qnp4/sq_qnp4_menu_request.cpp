/*
 * Turns a menu of chunklet check records into bytes and back, for two generations of the wire
 * format. The sender initialises a record, appends its entries and writes it; the receiver
 * initialises an empty one and has it filled from a body whose header it has already read. Both
 * sides share the flag rule and the field order, and the older format differs in its command code
 * and in the length it declares. The flag queries and the other calls on a record assert its magic
 * words, so initialisation comes first and nothing may follow the clear.
 */
#include "qnp4/sq_qnp4_menu_request.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"

static constexpr const char *AS_MODULE = "sq_qnp4_menu_request";

namespace {

// Adds up to 2 + 4 + 4 + 8 bytes.
constexpr uint32_t FIXED = 18;  // flags, position, count, BLOB length

// One rule with two outcomes: init asserts on it, as the flags are the program's own, while read
// answers with a protocol error, as they come from the peer.
bool conflicting(uint16_t flags) { return (flags & SQ_QNP4_MENU_FINISH) != 0 && (flags & SQ_QNP4_MENU_TAG) != 0; }

// Checks the record before reading its flags, which spares the one-line queries below a check of
// their own.
bool has(const sq_qnp4_menu_request_t *menu, uint16_t flag) {
    sq_qnp4_menu_request_check(menu);
    return (menu->flags & flag) != 0;
}

}  // namespace

// Starts with an empty list; callers append the entries afterwards, before measuring or writing.
void sq_qnp4_menu_request_init(sq_qnp4_menu_request_t *menu, uint16_t flags, uint32_t position,
                               uint64_t blob_length, const sq_blob_tag_t *tag) {
    TL_ASSERT(!conflicting(flags), "Conflicting menu flags.");
    menu->magic1 = SQ_QNP4_MENU_REQUEST_MAGIC1;
    menu->flags = flags;
    menu->position = position;
    menu->entries.clear();
    sq_qnp4_tag_init_copy(&menu->tag, tag);
    menu->blob_length = blob_length;
    menu->magic2 = SQ_QNP4_MENU_REQUEST_MAGIC2;
}

void sq_qnp4_menu_request_clear(sq_qnp4_menu_request_t *menu) {
    sq_qnp4_menu_request_check(menu);
    menu->entries.clear();
    menu->entries.shrink_to_fit();
    sq_blob_tag_finalise(&menu->tag);
    // The complement differs from the live word in every bit, so any use after the clear fails the
    // check.
    menu->magic1 = ~SQ_QNP4_MENU_REQUEST_MAGIC1;
    menu->magic2 = ~SQ_QNP4_MENU_REQUEST_MAGIC2;
}

sq_qnp4_menu_request_t *sq_qnp4_menu_request_create(uint16_t flags, uint32_t position, uint64_t blob_length,
                                                    const sq_blob_tag_t *tag) {
    auto *menu = new sq_qnp4_menu_request_t{};
    sq_qnp4_menu_request_init(menu, flags, position, blob_length, tag);
    return menu;
}

void sq_qnp4_menu_request_destroy(sq_qnp4_menu_request_t *menu) {
    sq_qnp4_menu_request_clear(menu);
    delete menu;
}

void sq_qnp4_menu_request_check(const sq_qnp4_menu_request_t *menu) {
    TL_ASSERT(menu != nullptr, "NULL menu request.");
    TL_ASSERT(menu->magic1 == SQ_QNP4_MENU_REQUEST_MAGIC1, "MAG1 menu request.");
    TL_ASSERT(menu->magic2 == SQ_QNP4_MENU_REQUEST_MAGIC2, "MAG2 menu request.");
}

bool sq_qnp4_menu_request_is_first(const sq_qnp4_menu_request_t *menu) { return has(menu, SQ_QNP4_MENU_FIRST); }
bool sq_qnp4_menu_request_is_finish(const sq_qnp4_menu_request_t *menu) { return has(menu, SQ_QNP4_MENU_FINISH); }
bool sq_qnp4_menu_request_skips_compression(const sq_qnp4_menu_request_t *menu) {
    return has(menu, SQ_QNP4_MENU_SKIP_COMPRESSION);
}
bool sq_qnp4_menu_request_compressed_chunklets(const sq_qnp4_menu_request_t *menu) {
    return has(menu, SQ_QNP4_MENU_COMPRESSED_CHUNKLETS);
}
bool sq_qnp4_menu_request_is_store(const sq_qnp4_menu_request_t *menu) { return has(menu, SQ_QNP4_MENU_STORE); }
bool sq_qnp4_menu_request_source_flag(const sq_qnp4_menu_request_t *menu) {
    return has(menu, SQ_QNP4_MENU_SOURCE_FLAG);
}
bool sq_qnp4_menu_request_is_tag(const sq_qnp4_menu_request_t *menu) { return has(menu, SQ_QNP4_MENU_TAG); }

// The layout matters only for the records, whose counted size depends on it.
uint64_t sq_qnp4_menu_request_length(const sq_qnp4_menu_request_t *menu, uint32_t layout) {
    sq_qnp4_menu_request_check(menu);
    uint64_t length = FIXED + sq_qnp4_tag_size(&menu->tag);
    for (const sq_parsed_chunklet &entry : menu->entries)
        length += sq_qnp4_check_record_counted(&entry, layout);
    return length;
}

errstack_t *sq_qnp4_menu_request_write(const sq_qnp4_menu_request_t *menu, uint32_t layout, transact_t *transaction,
                                       uint32_t channel, log_t *log, uint64_t *chunklet_bytes) {
    const uint64_t length = sq_qnp4_menu_request_length(menu, layout);
    TL_ASSERT(length <= UINT32_MAX, "Menu too large.");
    const uint32_t count = static_cast<uint32_t>(menu->entries.size());
    std::vector<uint8_t> out;
    out.reserve(length + SQ_QNP4_HEADER_SIZE);
    // Layout 3 and above send code 104, layout 2 sends 101.
    sq_qnp4_put_header(&out,
                       layout >= SQ_QNP4_LAYOUT_EXACT ? SQ_QNP4_MENU_REQUEST : SQ_QNP4_MENU_REQUEST_OLD,
                       static_cast<uint32_t>(length));
    sq_qnp4_put_be16(&out, menu->flags);
    sq_qnp4_put_be32(&out, menu->position);
    sq_qnp4_put_be32(&out, count);
    sq_qnp4_put_be64(&out, menu->blob_length);
    sq_qnp4_tag_put(&out, &menu->tag);
    uint64_t bytes = 0;
    for (const sq_parsed_chunklet &entry : menu->entries) {
        // The record bytes do not depend on the layout. For an old layout only the declared length
        // is larger, by two for each record: five records declare ten bytes that are not sent.
        sq_qnp4_check_record_put(&out, &entry);
        bytes += sq_qnp4_chunklet_stored_length(&entry);
    }
    // Set before sending, so the caller has the sum even when the send fails.
    if (chunklet_bytes != nullptr)
        *chunklet_bytes = bytes;
    if (errstack_t *error = sq_qnp4_send_flush(transaction, channel, out))
        return error;
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Menu request write [%u at %llu]", count,
                        static_cast<unsigned long long>(menu->position));
    return nullptr;
}

errstack_t *sq_qnp4_menu_request_read(transact_t *transaction, uint32_t channel, uint32_t code, uint32_t declared,
                                      log_t *log, sq_qnp4_menu_request_t *menu) {
    sq_qnp4_menu_request_check(menu);
    // Emptied before the first refusal, so that no failure leaves entries of an earlier menu
    // behind.
    menu->entries.clear();
    if (code != SQ_QNP4_MENU_REQUEST && code != SQ_QNP4_MENU_REQUEST_OLD)
        return sq_qnp4_unexpected_command(code);
    const bool old = code == SQ_QNP4_MENU_REQUEST_OLD;
    sq_qnp4_body_t body;
    sq_qnp4_body_init(&body, transaction, channel, declared);
    // These four go into locals and reach the menu only after the whole body was accepted. The tag
    // is the exception: it is read into the menu directly.
    uint16_t flags = 0;
    uint32_t position = 0;
    uint32_t count = 0;
    uint64_t blob_length = 0;
    if (errstack_t *error = sq_qnp4_body_be16(&body, &flags))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &position))
        return error;
    if (errstack_t *error = sq_qnp4_body_be32(&body, &count))
        return error;
    if (errstack_t *error = sq_qnp4_body_be64(&body, &blob_length))
        return error;
    if (conflicting(flags))
        return es_create(SQ_ERROR_PROTOCOL, "Conflicting menu flags.");
    // Flags 0x10 with no entries are refused, 0x12 passes because of the finish bit. The separate
    // error code matters to the menu server, which does not wait for a cancel after it.
    if (count == 0 && (flags & (SQ_QNP4_MENU_FINISH | SQ_QNP4_MENU_TAG)) == 0)
        return es_create(SQ_ERROR_PROTOCOL_VERSION, "Inconsistent QNP4 menu state. No flag set on empty menu.");
    if (errstack_t *error = sq_qnp4_body_tag(&body, &menu->tag))
        return error;
    // Before layout 3 each record counts two bytes it does not occupy.
    if (errstack_t *error = sq_qnp4_body_hold(&body, count, SQ_QNP4_CHECK_RECORD_MIN + (old ? 2 : 0)))
        return error;
    // Five old records set ten bytes aside. The 64-bit factor keeps the product from wrapping for
    // a large count.
    if (old) {
        if (errstack_t *error = sq_qnp4_body_reserve(&body, 2ull * count))
            return error;
    }
    // Only a hint is reserved; the vector grows by itself if more records follow.
    menu->entries.reserve(sq_qnp4_reserve_hint(count));
    for (uint32_t i = 0; i < count; ++i) {
        sq_parsed_chunklet entry{};
        uint64_t consumed = 0;
        if (errstack_t *error = sq_qnp4_check_record_read(&body, &entry, &consumed)) {
            menu->entries.clear();
            return error;
        }
        menu->entries.push_back(entry);
    }
    if (errstack_t *error = sq_qnp4_body_finish(&body)) {
        menu->entries.clear();
        return error;
    }
    // Nothing can fail from here on, so the new header values and the entries belong together.
    menu->flags = flags;
    menu->position = position;
    menu->blob_length = blob_length;
    log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE, "Menu request read [%u at %u]", count, position);
    return nullptr;
}
