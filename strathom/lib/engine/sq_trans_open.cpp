/*
 * Carries out the "Open" exchange from both ends. The client sends the command and the mode on
 * channels 0 and 1, ends its side and waits. The server opens the store through the registry,
 * takes a reference, answers on channels 0 and 1 and, on success, writes the store's facts to
 * channels of their own. Numbers travel as decimal text, the compression set as 8 raw bytes. One
 * table of channels and settings drives both the writer and the reader, so a change to an entry
 * changes the protocol on both sides.
 */
#include "engine/sq_trans_open.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "base/errstack.h"
#include "chunking/chunklet_parser.h"
#include "compress/compress.h"
#include "compress/tl_compress_set.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "text/tl_string.h"

namespace {

constexpr const char *FOREGROUND_TEXT = "RecoverForeground";
constexpr const char *BACKGROUND_TEXT = "RecoverBackground";

// Number asks for nothing beyond a parseable value; the others limit the value to ids this client
// can use, which usable() decides.
enum class Check { Number, Parser, Hash, Tag };

// One setting of the reply, in the order the client reads them.
struct OpenValue {
    uint32_t channel;
    uint32_t setting;
    Check check;
    const char *message;
};

// The client stops at the first bad entry, so the order decides which message is reported and
// which settings are already stored by then. Channel 9 stands before channel 8, so a bad retrieve
// size is reported ahead of a bad store size.
constexpr std::array<OpenValue, 8> VALUES{{
    {2, SQ_SETTINGS_CHUNKLET_PARSER, Check::Parser, "The server sent an unknown Strathom chunklet parser."},
    {3, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, Check::Number, "Could not parse minimum chunklet length sent from server."},
    {4, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, Check::Number, "Could not parse mean chunklet length sent from server."},
    {5, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, Check::Number, "Could not parse maximum chunklet length sent from server."},
    {6, SQ_SETTINGS_HASH_FUNCTION, Check::Hash, "The server sent an unknown Strathom hash function."},
    {7, SQ_SETTINGS_BLOB_TAG, Check::Tag, "The server sent an unknown BLOB tag algorithm."},
    {9, SQ_SETTINGS_RETRIEVE_BUFFER_SIZE, Check::Number, "Could not parse retrieve buffer size sent from server."},
    {8, SQ_SETTINGS_STORE_BUFFER_SIZE, Check::Number, "Could not parse store buffer size sent from server."},
}};

bool usable(Check check, int64_t value) {
    switch (check) {
    case Check::Parser:
        // The sign test comes first because the cast would turn -1 into a huge unsigned id.
        return value >= 0 && chunklet_parser_find_by_id(static_cast<uint64_t>(value)) != nullptr;
    case Check::Hash:
        // Ids 0, 1 and 7 to 11 pass. An id of 5 is refused and ends the opening with the hash
        // function message.
        return value == 0 || value == 1 || (value >= 7 && value <= 11);
    case Check::Tag:
        return value >= 0 && value <= 2;
    case Check::Number:
        break;
    }
    return true;
}

// Copies the text out of a temporary rope so that callers hold a plain string; SQ_TRANS_TEXT_MAX
// bounds the read.
std::string text_of(transact_t *transaction, uint32_t channel) {
    rope_t *text = rope_create("");
    sq_trans_read_text(transaction, channel, SQ_TRANS_TEXT_MAX, text);
    std::string result = rope_get_string(text);
    rope_destroy(text);
    return result;
}

// A signed decimal value of `channel`; an empty channel reads as 0 when `empty_is_zero`.
bool read_number(transact_t *transaction, uint32_t channel, bool empty_is_zero, int64_t *value) {
    const std::string text = text_of(transaction, channel);
    *value = 0;
    if (text.empty())
        return empty_is_zero;
    // The parser returns NULL on success and a complaint otherwise, so the comparison is true for
    // a good number.
    return tl_string_to_i64(text.c_str(), value) == nullptr;
}

// Steps 3 and 4 of the client: the first unusable value ends the reading.
errstack_t *read_settings(transact_t *transaction, sq_settings *settings) {
    for (const OpenValue &entry : VALUES) {
        int64_t value = 0;
        if (!read_number(transaction, entry.channel, false, &value) || !usable(entry.check, value))
            return es_create(SQ_ERROR_BAD_SETTING, "%s", entry.message);
        sq_settings_set_integer(settings, entry.setting, value);
    }
    int64_t compression = 0;
    // Unlike the table's entries, channels 11 and 12 may be empty and then count as 0. The
    // compression value still has to pass the range check, whose two ends are both accepted.
    if (!read_number(transaction, 11, true, &compression) || compression < COMPRESS_NONE ||
        compression > COMPRESS_UNKNOWN)
        return es_create(SQ_ERROR_BAD_SETTING, "Could not parse compression algorithm sent from server.");
    sq_settings_set_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION, compression);
    int64_t id = 0;
    if (!read_number(transaction, 12, true, &id))
        return es_create(SQ_ERROR_BAD_SETTING, "Could not parse repository ID sent from server.");
    // The server writes the id as a signed number, so one with the top bit set arrives negative:
    // 0xFFFFFFFFFFFFFFFF travels as "-1", and this cast restores it.
    sq_settings_set_id(settings, static_cast<uint64_t>(id));
    return nullptr;
}

// Step 5: the settings count, the directory and the compression set.
errstack_t *read_store_facts(transact_t *transaction, const sq_settings *settings, uint32_t *count,
                             uint64_t *compression_set, rope_t *directory) {
    errstack_t *error = nullptr;
    const std::string counted = text_of(transaction, 14);
    *count = SQ_TRANS_OPEN_COUNT_UNKNOWN;
    if (!counted.empty()) {
        // The parser's result is a complaint or NULL. After a complaint the count goes back to the
        // unknown marker, whatever the parser stored, and the error is held while the remaining
        // facts are read.
        if (const char *problem = tl_string_to_u32(counted.c_str(), count)) {
            *count = SQ_TRANS_OPEN_COUNT_UNKNOWN;
            error = es_create(SQ_ERROR_NETWORK, "Could not parse settings count sent from server: %s", problem);
        }
    }
    sq_trans_read_text(transaction, 10, UINT64_MAX, directory);
    uint8_t bytes[9];
    // The set counts only when exactly 8 bytes arrived. They are joined with the most significant
    // first: seven zero bytes followed by 6 give 6.
    if (transact_get_available(transaction, 13) == 8 && transact_read_available(transaction, 13, bytes, 8) == 8) {
        uint64_t set = 0;
        for (int i = 0; i < 8; ++i)
            set = set << 8 | bytes[i];
        *compression_set = set;
    } else {
        // Older servers send no set: the store's own algorithm is the one it surely reads.
        const int64_t own = sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION);
        // The algorithm comes from `settings`, so read_settings() must have run before. A value
        // outside 1 to 10 adds nothing and leaves the 0 that sq_trans_open_client() stored.
        if (own >= 1 && own <= 10)
            *compression_set = tl_compress_set_add(*compression_set, static_cast<uint32_t>(own));
    }
    return error;
}

void write_number(transact_t *transaction, uint32_t channel, int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    tr_write_string(transaction, channel, text);
}

// Counterpart of read_settings() and read_store_facts(): a channel or format changed here must
// change there too.
void write_store_facts(transact_t *transaction, const sq_handle *handle) {
    const sq_settings *settings = sq_handle_get_settings(handle);
    for (const OpenValue &entry : VALUES)
        write_number(transaction, entry.channel, sq_settings_get_integer(settings, entry.setting));
    write_number(transaction, 11, sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION));
    write_number(transaction, 12, static_cast<int64_t>(sq_settings_get_id(settings)));
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(sq_settings_count(settings)));
    tr_write_string(transaction, 14, text);
    tr_write_string(transaction, 10, sq_handle_get_root(handle));
    const uint64_t set = tl_compress_set_supported();
    uint8_t bytes[8];
    // The shifts run from 56 down to 0, which puts the top byte first whatever the host's byte
    // order.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(set >> (56 - 8 * i));
    tr_write(transaction, 13, bytes, sizeof bytes);
}

}  // namespace

const char *sq_trans_open_mode_text(uint32_t mode) {
    return mode == SQ_OPEN_RECOVER_FOREGROUND ? FOREGROUND_TEXT : BACKGROUND_TEXT;
}

uint32_t sq_trans_open_mode_from_text(const char *text) {
    return text != nullptr && std::string(text) == FOREGROUND_TEXT ? SQ_OPEN_RECOVER_FOREGROUND
                                                                    : SQ_OPEN_RECOVER_BACKGROUND;
}

errstack_t *sq_trans_open_client(transact_t *transaction, uint32_t mode, sq_settings *settings, uint32_t *count,
                                 uint64_t *compression_set, rope_t *directory) {
    *compression_set = 0;
    *count = SQ_TRANS_OPEN_COUNT_UNKNOWN;
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "Open");
        tr_write_string_end(transaction, 1, sq_trans_open_mode_text(mode));
        tr_end(transaction);
        // The whole reply must be in before the reading starts, because the test for exactly 8
        // bytes on channel 13 looks at what has arrived.
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        if (error == nullptr)
            error = read_settings(transaction, settings);
        if (error == nullptr)
            error = read_store_facts(transaction, settings, count, compression_set, directory);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error found before the package failed is kept; the failure of the connection is
        // reported when there was none.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_open_server(transact_t *transaction, log_t *log, const sq_virtual_server *server,
                             sq_server_state_t *state, sq_handle **handle) {
    *handle = nullptr;
    tr_wait_end(transaction);
    const std::string mode = text_of(transaction, 1);
    sq_handle *opened = nullptr;
    errstack_t *error = sq_server_access_get_store(state->access, transaction, server,
                                                   sq_trans_open_mode_from_text(mode.c_str()), &opened);
    // The facts are read outside the table's lock: a reference keeps another connection's
    // close from closing the store under them.
    if (error == nullptr)
        error = sq_server_access_acquire_store(state->access, transaction, server, &opened);
    // Gives the reference back when the function returns or throws, after the facts are written. A
    // NULL `server` marks that opening or acquiring failed, so there is nothing to release. The
    // handle passed to the caller therefore carries no reference.
    struct Reference {
        sq_server_access_t *access;
        const sq_virtual_server *server;
        ~Reference() {
            if (server != nullptr)
                sq_server_access_release_store(access, server);
        }
    } reference{state->access, error == nullptr ? server : nullptr};  // also when a write throws
    // The reply returns true when it sent an error; then `*handle` stays NULL and no facts follow.
    if (!sq_trans_server_reply(transaction, log, error, 0, 1)) {
        *handle = opened;
        write_store_facts(transaction, opened);
    }
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
