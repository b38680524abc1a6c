/*
 * Builds the shared QNP protocol error and publishes replication progress as named text values on
 * an observe object. The setters and the removal work from one name table, so a name that can be
 * set here is also one that the removal covers.
 */
#include "qnp4/sq_qnp_misc.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_blob_tag.h"
#include "settings/sq_settings.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_qnp_misc";

namespace {

// The SQ_QNP_OBSERVE_ indexes select directly from this table, so its order must stay in step with
// that enum.
constexpr const char *NAMES[] = {"BLOB Tag",          "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)",
                                 "Actual Tx (bytes)", "Actual Rx (bytes)",      "QNP version",
                                 "Start Time"};
// Indexes 0 to 5 go through sq_qnp_observe_set. The entry at this index, "Start Time", is refused
// there and written by sq_qnp_observe_start_time alone, so it must stay right after the settable
// names.
constexpr uint32_t SETTABLE = 6;

}  // namespace

errstack_t *sq_qnp_protocol_error(const char *reference) {
    errstack_t *error =
        es_create(SQ_ERROR_NETWORK, "Internal reference #%s.", reference != nullptr ? reference : "6C1F8A98");
    es_push(error, "Error detected in the QNP protocol.");
    return error;
}

void sq_qnp_observe_set(tl_observe_t *observe, const char *text, uint32_t index) {
    TL_ASSERT(index < SETTABLE, "Invalid observation.");
    tl_observe_set_value(observe, NAMES[index], text, 0);
}

void sq_qnp_observe_start_time(tl_observe_t *observe) {
    char text[DATETIME_TEXT_SIZE];
    datetime_format(datetime_now(), text);
    tl_observe_set_value(observe, NAMES[SETTABLE], text, 0);
}

void sq_qnp_observe_blob_tag(tl_observe_t *observe, const void *tag, uwide length) {
    if (tag == nullptr) {
        sq_qnp_observe_set(observe, TL_OBSERVE_UNAVAILABLE, SQ_QNP_OBSERVE_BLOB_TAG);
        return;
    }
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, length, text);
    sq_qnp_observe_set(observe, text, SQ_QNP_OBSERVE_BLOB_TAG);
}

errstack_t *sq_qnp_observe_remove_all(tl_observe_t *observe) {
    errstack_t *first = nullptr;
    for (const char *name : NAMES)
        first = es_keep_first(first, tl_observe_remove(observe, name, UINT32_MAX));
    return first;
}

chunklet_parser_t *sq_qnp_parser_from_settings(const sq_settings *settings) {
    return sq_settings_create_parser(settings);
}
