/*
 * Writes the log lines that record a BLOB or file moved between two servers, building the peer and
 * tag texts first and choosing the shorter form when both sides use the same tag.
 */
#include "trans/sq_trans_replicate_log.h"

#include <string>

#include "engine/sq_blob_tag.h"
#include "engine/sq_strathom.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

namespace {

// The rope belongs to this function, so its text is copied out before it is destroyed.
std::string peer_text(transact_t *transaction) {
    rope_t *text = cs_get_peer_text(transact_get_connection(transaction));
    std::string out = rope_get_string(text);
    rope_destroy(text);
    return out;
}

std::string hex(const void *tag, uint64_t width) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, width, text);
    return text;
}

}  // namespace

void sq_trans_replicate_log_blob(const sq_strathom *store, log_t *log, transact_t *transaction, bool from,
                                 bool skip_reference, bool is_new, const void *tag, const void *other_tag,
                                 const sq_settings *other_settings, const char *suffix) {
    // Tested first, so a quiet store pays for neither the hexadecimal nor the peer text.
    if (!sq_strathom_is_verbose(store))
        return;
    // A new BLOB is called new even when skip_reference is also set.
    const char *words = is_new ? "Replicated new" : skip_reference ? "Replicated skip reference" : "Replicated matching";
    const char *direction = from ? "from" : "to";
    const std::string text = hex(tag, sq_strathom_get_tag_width(store));
    const std::string peer = peer_text(transaction);
    if (suffix == nullptr)
        suffix = "";
    if (other_tag != nullptr) {
        const uint64_t width =
            other_settings != nullptr ? sq_settings_get_tag_width(other_settings) : sq_strathom_get_tag_width(store);
        const std::string other = hex(other_tag, width);
        // Texts are compared because the two widths may differ: a 24-byte tag gives 48 digits and
        // a 32-byte tag 64, which can never match, so both are shown.
        if (other != text) {
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s BLOB %s %s %s @ %s%s.", words,
                       text.c_str(), direction, other.c_str(), peer.c_str(), suffix);
            return;
        }
    }
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s BLOB %s %s %s%s.", words, text.c_str(),
               direction, peer.c_str(), suffix);
}

// Takes no store, so this line does not depend on the verbose setting.
void sq_trans_replicate_log_file(log_t *log, transact_t *transaction, bool from, const char *file_name) {
    const std::string peer = peer_text(transaction);
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Replicated file %s %s %s.", file_name,
               from ? "from" : "to", peer.c_str());
}
