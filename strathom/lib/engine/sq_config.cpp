/*
 * Loads a server configuration text into an sq_config holding a master record, a defaults record
 * and a list of virtual servers, then counts connections on those servers at run time.
 * sq_config_load hands the text to parse, which reads the records in file order, substitutes
 * macros in each value and completes each virtual server from the defaults before linking it.
 * sq_config_connect admits a connection to a server and all its MemberOf ancestors, and
 * sq_config_disconnect must undo each successful call. The connection counters are guarded by one
 * mutex per server; the records themselves are read without a lock.
 */
#include "engine/sq_config.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "containers/array.h"
#include "crypto/cryptmisc.h"
#include "engine/sq_credential.h"
#include "engine/sq_trans_authenticate.h"
#include "files/dirpath.h"
#include "files/i_stream.h"
#include "files/path_syntax.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/tl_net_addr.h"
#include "net/tl_secure_socket.h"
#include "os/user.h"
#include "text/cfgparse.h"
#include "text/linemac.h"
#include "text/misc.h"
#include "text/parse.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_config";

namespace {

// The first character of a marker steers the reader: record_fields stops at a line starting with
// "-", and the virtual server loop in parse goes on only while it sees "-". The outer pair must
// therefore keep starting with "=", or the end of the configuration would be taken for another
// record.
constexpr const char *BEGIN_CONFIG = "=====(BeginStrathomServerConfigV1)=====";
constexpr const char *END_CONFIG = "=====(EndStrathomServerConfigV1)=====";
constexpr const char *BEGIN_MASTER = "-----(BeginMasterServer)-----";
constexpr const char *END_MASTER = "-----(EndMasterServer)-----";
constexpr const char *BEGIN_DEFAULTS = "-----(BeginDefaultSettings)-----";
constexpr const char *END_DEFAULTS = "-----(EndDefaultSettings)-----";
constexpr const char *BEGIN_SERVER = "-----(BeginVirtualServer)-----";
constexpr const char *END_SERVER = "-----(EndVirtualServer)-----";
// Argument number j becomes the one-character macro '0' + j, so the names used here run from '1'
// to '7'. The limit must stay below ten, and the message in master_arguments spells out "seven" by
// itself.
constexpr uint32_t MAX_ARGUMENTS = 7;
// The limits down to MAX_HARD_TERMINATION are written out again as digits in the error messages
// that report them, so a changed limit needs its message changed too.
constexpr uint32_t MAX_PORT = 65535;
constexpr uint32_t MAX_PORT_RETRY = 10000000;
constexpr uint32_t MAX_TIMEOUT = 10000000;
constexpr uint32_t MIN_HARD_TERMINATION = 10;
constexpr uint32_t MAX_HARD_TERMINATION = 10000000;
// Prompts answered with an empty line before the reader gives up (no console).
constexpr int MAX_PROMPTS = 10;

using ull = unsigned long long;

bool equal_nocase(const char *a, const char *b) {
    return tl_string_equal(a, b, TL_CASE_INSENSITIVE);
}

// Overwrites the text before freeing it, so that passwords do not stay behind in released memory.
// NULL is accepted, which lets the destroy functions run over records that were filled only in
// part.
void destroy_secret(rope_t *rope) {
    if (rope == nullptr)
        return;
    rope_zero(rope);
    rope_destroy(rope);
}

// Lowers ASCII letters only, independent of the locale; NULL gives an empty string. Used for limit
// texts in messages, where "Unlimited" becomes "unlimited".
std::string lower(const rope_t *rope) {
    std::string text = rope == nullptr ? "" : rope_get_string(rope);
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The line of the field just read (the stream stays before its line feed).
ull line_of(i_stream_t *stream) {
    return static_cast<ull>(i_stream_get_line(stream));
}

// "*" or a root directory text.
bool is_directory_root(const char *text) {
    return dirpath_validate_root(text, tl_string_length(text)) == nullptr;
}

// ---- Security lists -------------------------------------------------------------------

void security_list_destroy(array_t *list) {
    // NULL is allowed because a record whose Security field was never read has no list. Each entry
    // owns its credential rope and, for the TLS method, a socket context; both go before the array
    // that holds the entries.
    if (list == nullptr)
        return;
    for (uwide i = 0; i < array_get_length(list); ++i) {
        auto *entry = static_cast<sq_security_entry_t *>(array_get(list, i));
        destroy_secret(entry->credential);
        if (entry->tls != nullptr)
            tl_secure_socket_context_destroy(entry->tls);
        memset(entry->stored, 0, sizeof(entry->stored));
    }
    array_destroy(list);
}

// Passwords published in the product's documentation: anyone could use them, so a
// server never accepts them. Compared through the stored double digest, which also
// catches their "SHA-"/"SHA256-" hexadecimal forms.
constexpr const char *PUBLISHED_PASSWORDS[] = {"lanterns", "7A7CD306676F284F3D4C660A563B582D"};

// Digests each listed password the way security_store_password does and compares the result with
// the entry. The entry's stored digest and stored_length must be filled in first, since the length
// decides how many bytes are compared: 20 for SHA-1, 32 for SHA-256. The message names the method
// and not the password.
errstack_t *security_refuse_published(const sq_security_entry_t *entry, bool sha256) {
    for (const char *published : PUBLISHED_PASSWORDS) {
        uint8_t stored[SQ_CONFIG_STORED_CREDENTIAL_SIZE] = {};
        if (sha256)
            cryptmisc_sha256_iterated(published, tl_string_length(published), 2, stored);
        else
            cryptmisc_sha1_iterated(published, tl_string_length(published), 2, stored);
        if (std::memcmp(stored, entry->stored, entry->stored_length) == 0)
            return es_create(SQ_ERROR_SECURITY_METHOD,
                             "The %s password is a published example password and is refused.",
                             sq_trans_authenticate_method_name(entry->method));
    }
    return nullptr;
}

// Stored credential of a password method: the password digested twice, or the
// digest written as hexadecimal after the prefix ("SHA-" or "SHA256-").
errstack_t *security_store_password(sq_security_entry_t *entry) {
    // The method alone picks the digest, and with it the prefix and the size. Everything below
    // works from these four values, so both families share one path.
    bool sha256 = entry->method == SQ_SECURITY_SHA256_AES256 || entry->method == SQ_SECURITY_SHA256_NONE;
    const char *prefix = sha256 ? "SHA256-" : "SHA-";
    const char *cipher = sha256 ? "AES256" : "AES";
    uwide size = sha256 ? 32 : 20;
    const char *text = rope_get_string(entry->credential);
    uwide length = rope_get_length(entry->credential);
    if (length == 0)
        return es_create(SQ_ERROR_SECURITY_METHOD, "Missing password.");
    entry->stored_length = static_cast<uint32_t>(size);
    // Text without the prefix is a plain password and is digested twice here. Text with the
    // prefix, in any case, must be a well-formed digest: it is never taken as a password when its
    // length or digits are wrong.
    if (!tl_string_has_prefix(prefix, text, TL_CASE_INSENSITIVE)) {
        if (sha256)
            cryptmisc_sha256_iterated(text, length, 2, entry->stored);
        else
            cryptmisc_sha1_iterated(text, length, 2, entry->stored);
        return security_refuse_published(entry, sha256);
    }
    // Two hexadecimal digits stand for each byte, so the whole text has to be 4 + 40 = 44
    // characters with "SHA-" and 7 + 64 = 71 with "SHA256-". Checking this first means the
    // conversion below reads exactly 2 * size digits and fills exactly size bytes.
    uwide prefix_length = tl_string_length(prefix);
    if (length != prefix_length + 2 * size)
        return es_create(SQ_ERROR_SECURITY_METHOD, "%s%s:%sXX... argument is of the wrong length.", prefix, cipher,
                         prefix);
    const char *complaint = misc_hextobin_buffer(text + prefix_length, 2 * size, entry->stored, size);
    if (complaint != nullptr) {
        // The message shows the expected form with one X for each digit, 40 or 64 of them, in
        // place of what was typed, so the credential stays out of it.
        std::string xs(2 * size, 'X');
        return es_create(SQ_ERROR_SECURITY_METHOD, "%s Format is \"%s%s:%s%s\".", complaint, prefix, cipher, prefix,
                         xs.c_str());
    }
    return security_refuse_published(entry, sha256);
}

// Lets the credential code read the certificate text and moves the resulting TLS context into the
// entry. The pointer in the temporary credential is cleared before that credential is destroyed,
// so the context has one owner, and security_list_destroy is what frees it later.
errstack_t *security_store_certificate(sq_security_entry_t *entry) {
    sq_credential_t *credential = nullptr;
    errstack_t *error = sq_credential_create_certificate_string(
        SQ_SECURITY_TLS_SHA256_AES256, SQ_CREDENTIAL_FORMAT_CERTIFICATE, rope_get_string(entry->credential), &credential);
    if (error != nullptr)
        return error;
    entry->tls = credential->context;  // the entry keeps the context the credential read
    credential->context = nullptr;
    sq_credential_destroy(credential);
    return nullptr;
}

// Splits the Security text into entries with their stored credentials. Complaints
// name the method only: a credential never appears in a message. `*blanks` tells
// whether a credential lost blanks (a password meant with them would never match).
errstack_t *security_parse(const char *text, array_t **out, bool *blanks) {
    *out = nullptr;
    *blanks = false;
    // The list is handed out only on success. Until then each entry, a faulty one included, is
    // appended to it, so one call to security_list_destroy releases everything on the failure
    // path.
    array_t *list = array_create(sizeof(sq_security_entry_t));
    std::string all = text;
    size_t start = 0;
    errstack_t *error = nullptr;
    // start may equal the text's length, which handles an empty last item after a trailing comma.
    // After the last item start is length + 1 and the loop ends. A comma always separates items,
    // so a credential cannot contain one.
    while (error == nullptr && start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::string item;
        for (size_t i = start; i < comma; ++i)
            if (all[i] != ' ' && all[i] != '\t')
                item += all[i];
        // Blanks inside the credential (not around it) are dropped as the format says.
        const size_t raw_colon = all.find(':', start);
        if (raw_colon < comma) {
            // Finds the first and last non-blank characters after the colon and looks for a blank
            // between them. In "SHA-AES: ab c" the blank after the colon does not count, while the
            // one between "b" and "c" sets the flag; the credential kept is "abc".
            const size_t first = all.find_first_not_of(" \t", raw_colon + 1);
            const size_t last = all.find_last_not_of(" \t", comma - 1);
            if (first < comma && last != std::string::npos && last > first &&
                all.find_first_of(" \t", first) < last)
                *blanks = true;
        }
        start = comma + 1;
        // Doubled, leading and trailing commas are skipped without complaint. A text made of
        // nothing else leaves the list empty, which is caught after the loop.
        if (item.empty())
            continue;
        // Only the first colon separates method from credential, so later colons belong to the
        // credential. Without any colon substr takes the whole item as the method name and the
        // credential is empty, which suits a method that needs none.
        size_t colon = item.find(':');
        std::string method_name = item.substr(0, colon);
        sq_security_entry_t entry{};
        entry.method = sq_trans_authenticate_method_from_name(method_name.c_str());
        entry.credential = rope_create(colon == std::string::npos ? "" : item.c_str() + colon + 1);
        // The rope in the entry now holds the credential, so this working copy is wiped; the copy
        // of the full text is wiped after the loop.
        memset(item.data(), 0, item.size());
        if (colon != std::string::npos && colon + 1 == item.size())
            error = es_create(SQ_ERROR_SECURITY_METHOD, "Missing password.");
        else if (entry.method == 0)
            error = es_create(SQ_ERROR_SECURITY_METHOD, "Security method \"%s\" is not known.", method_name.c_str());
        // The new entry is not in the list yet, so it cannot match itself. Each method may occur
        // once, and an earlier error skips the search.
        for (uwide i = 0; error == nullptr && i < array_get_length(list); ++i)
            if (static_cast<sq_security_entry_t *>(array_get(list, i))->method == entry.method)
                error = es_create(SQ_ERROR_SECURITY_METHOD, "Security method \"%s\" has been defined more than once.",
                                  method_name.c_str());
        if (error == nullptr) {
            if (entry.method == SQ_SECURITY_NONE) {
                if (!rope_is_empty(entry.credential))
                    error = es_create(SQ_ERROR_SECURITY_METHOD, "Security credential set when none expected.");
            } else if (entry.method == SQ_SECURITY_TLS_SHA256_AES256) {
                error = security_store_certificate(&entry);
            } else {
                error = security_store_password(&entry);
            }
        }
        array_append(list, &entry);  // freed with the list on failure
    }
    memset(all.data(), 0, all.size());
    // The code PA_ERROR is used for this case alone in this function; server_field recognises it
    // and replaces the error with one that names the line.
    if (error == nullptr && array_get_length(list) == 0)
        error = es_create(PA_ERROR, "Unrecognized security syntax.");
    if (error != nullptr) {
        security_list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}

// ---- Records ----------------------------------------------------------------------

sq_virtual_server *server_create() {
    // Every field starts out as null or zero, which the readers rely on: a null text means the
    // field was not set. The record is not linked anywhere yet, so until parse links it the caller
    // has to free it with server_destroy.
    auto *server = static_cast<sq_virtual_server *>(mem_alloc(sizeof(sq_virtual_server)));
    *server = sq_virtual_server{};
    server->mutex = tl_mutex_create("virtual server access", false, TL_MUTEX_RANK_NONE);
    return server;
}

// Every text slot of a record, in one order for all records.
std::array<rope_t **, 20> server_texts(sq_virtual_server *s) {
    // server_destroy and server_inherit both walk this array, so a new text field must be added
    // here to be freed and inherited. The array size is written out at each use and has to grow
    // with it.
    return {&s->id,          &s->enabled,     &s->desc,          &s->member_of,
            &s->domain,      &s->domain_alias, &s->server_ip,    &s->client_ip,
            &s->security,    &s->compression, &s->sqrootdir,     &s->user,
            &s->group,       &s->timeout_millisecs, &s->admin_email, &s->file_write_root,
            &s->max_clients, &s->store_network_threads, &s->log_file, &s->master_log};
}

// Frees one record without following next. A record that still counts connections stops the
// program, because a later sq_config_disconnect would touch freed memory.
void server_destroy(sq_virtual_server *server) {
    if (server == nullptr)
        return;
    if (server->connections != 0)
        TL_FAIL("Connection count not zero.");
    for (rope_t **slot : server_texts(server))
        destroy_secret(*slot);
    security_list_destroy(server->security_list);
    tl_mutex_destroy(server->mutex);
    mem_free(server);
}

// For fields filled in by code and not by the reader. The slot must be empty, since overwriting it
// would lose the rope already there.
void set_text(rope_t **slot, const char *text) {
    TL_ASSERT(*slot == nullptr, "Field set twice.");
    *slot = rope_create(text);
}

// ---- The reader -------------------------------------------------------------------

struct reader_t {
    // Borrowed from sq_config_load, which creates and destroys it; its position supplies the line
    // numbers in messages.
    i_stream_t *stream;
    // The load's private macro set. master_arguments adds $1 to $7 to it while the file is being
    // read, and substitute uses it for each value that follows.
    linemac_t *macros;
    // Filled in as reading goes on. After a failure it is only partly set, and sq_config_load
    // destroys it in that state.
    sq_config *config;
};

// Substitutes the macros of the value just read.
errstack_t *substitute(reader_t *reader, rope_t *value) {
    // A true result means bad syntax, not success. The value is changed in place, so the field
    // checks that follow see the expanded text.
    if (lm_sub_rope(reader->macros, value))
        return es_create(PA_ERROR, "Incorrect $ macro invocation syntax (e.g. \"$#\") on line %llu.",
                         line_of(reader->stream));
    return nullptr;
}

// Expects the marker and then the end of its line. When record_fields stopped at some other "-"
// line, the mismatch is reported here.
errstack_t *end_marker(i_stream_t *stream, const char *marker) {
    if (errstack_t *error = cfgparse_keyword(stream, marker, false))
        return error;
    return pa_newline(stream);
}

// "*", "group(" account ")", a group name, or "#" and a number below 65536. Answers
// 0 when valid, 1 for an unknown account in group(...), 2 for an unknown group.
int check_group(const char *text) {
    // The forms are tried from the most specific to the least: "*", then group(account), then a
    // number or a name. A group(...) text is decided by whether the account exists and never falls
    // through to the group lookup.
    if (strcmp(text, "*") == 0)
        return 0;
    if (rope_t *account = us_parse_group_spec(text)) {
        bool known = us_exists(rope_get_string(account));
        rope_destroy(account);
        return known ? 0 : 1;
    }
    int64_t number = ms_parse_user_id(text);
    if (number < 0)
        return 2;
    // The "#" form is accepted on its number alone, without asking whether such a group exists.
    // Other text has to be a group name the system knows.
    if (text[0] == '#')
        return 0;
    uint32_t gid = 0;
    errstack_t *error = ms_get_group_id(text, &gid);
    if (error == nullptr)
        return 0;
    // The system's own error is dropped, since the caller reports the verdict with the line
    // number.
    es_destroy(error);
    return 2;
}

// Arguments: "None" or up to seven words ending in "/I" (asked without echo) or "/P"
// (with echo); each macro $j the caller has not set is asked on the console.
errstack_t *master_arguments(reader_t *reader, const rope_t *value) {
    // The answers become macros $1, $2 and so on in the order of the words. With "Password/I" the
    // console shows "Password: " without echo, and a later "SHA-AES:$1" receives the answer.
    // Values are expanded as they are read, so a new answer reaches only the lines below this one.
    const char *text = rope_get_string(value);
    if (equal_nocase(text, "None"))
        return nullptr;
    std::vector<std::string> words;
    std::string word;
    // The loop handles the terminating zero like a blank before it breaks, so the last word is
    // stored too. Runs of blanks give no empty words.
    for (const char *p = text;; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    if (words.size() > MAX_ARGUMENTS)
        return es_create(PA_ERROR, "Arguments template (on line %llu) can contain no more than seven arguments.",
                         line_of(reader->stream));
    // All words are checked before the first prompt, so a faulty template fails without asking the
    // operator for anything.
    for (const std::string &w : words)
        if (!tl_string_has_suffix("/I", w.c_str(), TL_CASE_INSENSITIVE) &&
            !tl_string_has_suffix("/P", w.c_str(), TL_CASE_INSENSITIVE))
            return es_create(PA_ERROR, "Unexpected argument value \"%s\"on line %llu. ", text,
                             line_of(reader->stream));
    // A macro that already has a value is not asked again. A caller can thus supply arguments
    // beforehand, or reuse the answers that sq_config_load copied back from an earlier load.
    for (size_t j = 0; j < words.size(); ++j) {
        char name = static_cast<char>('1' + j);
        if (lm_get(reader->macros, name)[0] != '\0')
            continue;
        // Both suffixes are two characters long, so cutting two off leaves the name shown in the
        // prompt: "Password/I" gives "Password: ".
        const std::string &w = words[j];
        bool hidden = tl_string_has_suffix("/I", w.c_str(), TL_CASE_INSENSITIVE);
        std::string prompt = w.substr(0, w.size() - 2) + ": ";
        rope_t *answer = rope_create(nullptr);
        for (int tries = 0; rope_is_empty(answer) && tries < MAX_PROMPTS; ++tries)
            ms_read_line(prompt.c_str(), answer, hidden ? MS_READ_HIDDEN : MS_READ_ECHO);
        // Reached after MAX_PROMPTS empty answers. An argument cannot be left empty, because an
        // empty macro counts as not set.
        if (rope_is_empty(answer)) {
            rope_destroy(answer);
            return es_create(PA_ERROR, "No value was given for the argument \"%s\" on line %llu.",
                             w.substr(0, w.size() - 2).c_str(), line_of(reader->stream));
        }
        lm_set(reader->macros, name, rope_get_string(answer));
        destroy_secret(answer);
    }
    return nullptr;
}

// Turns the parser's complaint into an error and then adds the field name and line as outer
// context. On success the number is in out and NULL is returned.
errstack_t *master_size(reader_t *reader, const rope_t *value, const char *field, uint64_t *out) {
    const char *complaint = misc_parse_size(rope_get_string(value), 1, out);
    if (complaint == nullptr)
        return nullptr;
    errstack_t *error = es_create(PA_ERROR, "%s", complaint);
    es_push(error, "Invalid %s on line %llu.", field, line_of(reader->stream));
    return error;
}

errstack_t *master_severity(reader_t *reader, rope_t **slot, uint32_t *level, const rope_t *value) {
    if (errstack_t *error = pa_field_once(reader->stream, false, slot, value))
        return error;
    // The text is already stored in its slot when the name is looked up; the level is written only
    // for a name in the range from Debug to Silence. On failure the whole load is given up, so the
    // two never disagree in a configuration that is handed out.
    log_level found = log_level_from_name(rope_get_string(value));
    if (found < LOG_LEVEL_DEBUG || found > LOG_LEVEL_SILENCE)
        return es_create(PA_ERROR,
                         "On line %llu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
                         "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
                         line_of(reader->stream));
    *level = found;
    return nullptr;
}

// Handles one field of the master record. Each branch first stores the text through a pa_field
// helper, which also refuses a field given twice, and then checks the value or its number. Since
// macros are already expanded, the checks apply to the final text. A name that matches no branch
// ends in the error at the bottom, so a new field needs its own branch here and an entry in
// sq_config_destroy.
errstack_t *master_field(reader_t *reader, const char *name, const rope_t *value) {
    sq_config *c = reader->config;
    i_stream_t *s = reader->stream;
    const char *text = rope_get_string(value);
    errstack_t *error = nullptr;
    if (equal_nocase(name, "Arguments")) {
        if ((error = pa_field_once(s, false, &c->arguments, value)))
            return error;
        return master_arguments(reader, value);
    }
    if (equal_nocase(name, "ListenIP")) {
        if ((error = pa_field_once(s, false, &c->listen_ip, value)))
            return error;
        // Checks only that the characters can occur in an IPv4 or IPv6 address or a mask; the
        // structure of the address is not examined at this point.
        if (strcmp(text, "*") != 0 && !tl_string_only_chars_of(text, "0123456789abcdefABCDEF:./"))
            return es_create(PA_ERROR, "Invalid IP address on line %llu.", line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "ServerIP"))
        return pa_field_ip_address(s, true, &c->server_ip, value);
    if (equal_nocase(name, "ClientIP"))
        return pa_field_ip_address(s, true, &c->client_ip, value);
    if (equal_nocase(name, "Port")) {
        if ((error = pa_field_unsigned(s, true, &c->port, &c->port_number, value)))
            return error;
        // The field is read as a wider unsigned number, so 65536 and above must be refused here.
        // Zero passes.
        if (c->port_number > MAX_PORT)
            return es_create(PA_ERROR, "On line %llu, port must be in the range [0,65535].", line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "PortRetryTimeoutSecs")) {
        if ((error = pa_field_unsigned(s, true, &c->port_retry_timeout_secs, &c->port_retry_timeout_number, value)))
            return error;
        if (c->port_retry_timeout_number > MAX_PORT_RETRY)
            return es_create(PA_ERROR, "On line %llu, port timeout is greater than 10000000.", line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "MaxClients")) {
        if ((error = pa_field_unsigned(s, true, &c->max_clients, &c->max_clients_number, value)))
            return error;
        if (c->max_clients_number > SQ_CONFIG_MAX_CLIENTS_LIMIT)
            return es_create(PA_ERROR, "On line %llu, maximum number of clients must not be greater than %u.",
                             line_of(s), SQ_CONFIG_MAX_CLIENTS_LIMIT);
        return nullptr;
    }
    if (equal_nocase(name, "MemoryLimit")) {
        if ((error = pa_field_once(s, false, &c->memory_limit, value)))
            return error;
        // The word "None" is recorded as 0 and returns early, as it is neither a size for the
        // parser nor subject to the minimum.
        if (equal_nocase(text, "None")) {
            c->memory_limit_number = 0;
            return nullptr;
        }
        if ((error = master_size(reader, value, "MemoryLimit", &c->memory_limit_number)))
            return error;
        if (c->memory_limit_number < SQ_CONFIG_MIN_MEMORY_LIMIT) {
            char size[64];
            return es_create(PA_ERROR, "Invalid MemoryLimit on line %llu, the  minimum memory limit is %s.",
                             line_of(s), misc_format_exact_size(SQ_CONFIG_MIN_MEMORY_LIMIT, size));
        }
        return nullptr;
    }
    if (equal_nocase(name, "HugePageMemoryLimit")) {
        if ((error = pa_field_once(s, false, &c->huge_page_memory_limit, value)))
            return error;
        // The value is still parsed as a size, so malformed text gets the size message and a
        // well-formed size other than zero gets the platform message below.
        if ((error = master_size(reader, value, "HugePageMemoryLimit", &c->huge_page_memory_limit_number)))
            return error;
        if (c->huge_page_memory_limit_number != 0)
            return es_create(PA_ERROR,
                             "On line %llu, HugePageMemoryLimit field is not supported on this platform, it must "
                             "be set to \"0\".",
                             line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "ServerDir")) {
        if ((error = pa_field_once(s, false, &c->server_dir, value)))
            return error;
        if (!is_directory_root(text))
            return es_create(PA_ERROR,
                             "On line %llu, ServerDir must consist of a legal absolute directory path. Note: Include "
                             "the trailing delimiter (e.g. \"%svserver%s\").",
                             line_of(s), PATH_ROOT, PATH_SEPARATOR_TEXT);
        return nullptr;
    }
    if (equal_nocase(name, "LogFile"))
        return pa_field_once(s, false, &c->log_file, value);
    if (equal_nocase(name, "LogFileSeverity"))
        return master_severity(reader, &c->log_file_severity, &c->log_file_level, value);
    if (equal_nocase(name, "LogStreamSeverity"))
        return master_severity(reader, &c->log_stream_severity, &c->log_stream_level, value);
    if (equal_nocase(name, "LogSystemSeverity"))
        return master_severity(reader, &c->log_system_severity, &c->log_system_level, value);
    if (equal_nocase(name, "NetworkLogSeverity"))
        return master_severity(reader, &c->network_log_severity, &c->network_log_level, value);
    if (equal_nocase(name, "PIDFile"))
        return pa_field_once(s, false, &c->pid_file, value);
    if (equal_nocase(name, "User")) {
        if ((error = pa_field_once(s, false, &c->user, value)))
            return error;
        if (strcmp(text, "*") != 0 && !us_exists(text))
            return es_create(PA_ERROR, "On line %llu, unknown user.", line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "Group")) {
        if ((error = pa_field_once(s, false, &c->group, value)))
            return error;
        int verdict = check_group(text);
        if (verdict == 1)
            return es_create(PA_ERROR, "On line %llu, argument to group(...) is not a known user.", line_of(s));
        if (verdict == 2)
            return es_create(PA_ERROR, "On line %llu, unknown group.", line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "TimeoutMillisecs"))
        return pa_field_unsigned(s, true, &c->timeout_millisecs, &c->timeout_number, value);
    if (strcmp(name, "HardTerminationTimeout") == 0) {
        if ((error = pa_field_unsigned(s, true, &c->hard_termination_timeout, &c->hard_termination_timeout_number,
                                       value)))
            return error;
        if (c->hard_termination_timeout_number < MIN_HARD_TERMINATION ||
            c->hard_termination_timeout_number > MAX_HARD_TERMINATION)
            return es_create(PA_ERROR,
                             "On line %llu, field HardTerminationTimeout must be in the range [10,10000000].",
                             line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "NeedsSuper"))
        return pa_field_yes_no(s, false, &c->needs_super, &c->needs_super_flag, value);
    if (equal_nocase(name, "AdminEmail"))
        return pa_field_once(s, false, &c->admin_email, value);
    // This name is refused whatever its value, with a message that names the field to use. Without
    // the branch it would be reported as an unknown field.
    if (equal_nocase(name, "MaxMemK"))
        return es_create(PA_ERROR,
                         "On line %llu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The "
                         "default unit has also changed from kilobytes to bytes.",
                         line_of(s));
    return es_create(PA_ERROR, "Unknown Master Server field name \"%s\" at start of line %llu.", name, line_of(s));
}

errstack_t *missing(const char *field) {
    return es_create(PA_ERROR, "The field \"%s\" is missing from this record.", field);
}

// Runs after the end marker of the master record. The fields in the table have no fallback and
// fail the load when missing; the rest get a text and a matching number here, so later code finds
// every text of the master record set.
errstack_t *master_finish(sq_config *c) {
    const std::pair<rope_t *, const char *> required[] = {
        {c->arguments, "Arguments"}, {c->listen_ip, "ListenIP"},   {c->server_ip, "ServerIP"},
        {c->client_ip, "ClientIP"},  {c->port, "Port"},            {c->memory_limit, "MemoryLimit"},
        {c->server_dir, "ServerDir"}, {c->log_file, "LogFile"},     {c->pid_file, "PIDFile"},
        {c->user, "User"},           {c->group, "Group"},          {c->timeout_millisecs, "TimeoutMillisecs"},
        {c->needs_super, "NeedsSuper"}, {c->admin_email, "AdminEmail"}};
    for (const auto &field : required)
        if (field.first == nullptr)
            return missing(field.second);
    // No number is assigned because the record was zeroed when it was created; the same holds for
    // the huge page limit further down.
    if (c->port_retry_timeout_secs == nullptr)
        set_text(&c->port_retry_timeout_secs, "0");
    if (c->max_clients == nullptr) {
        // The text and the constant are set independently of each other, so changing the default
        // means changing both, here and in sq_config_create_default.
        set_text(&c->max_clients, "16");
        c->max_clients_number = SQ_CONFIG_DEFAULT_MAX_CLIENTS;
    }
    if (c->huge_page_memory_limit == nullptr)
        set_text(&c->huge_page_memory_limit, "0");
    // The two arrays run in parallel: entry i of one is the text whose level is entry i of the
    // other. A new severity must go in at the same position in both, and the loop bound must
    // follow.
    rope_t **severities[] = {&c->log_file_severity, &c->log_stream_severity, &c->log_system_severity,
                             &c->network_log_severity};
    uint32_t *levels[] = {&c->log_file_level, &c->log_stream_level, &c->log_system_level, &c->network_log_level};
    for (int i = 0; i < 4; ++i)
        if (*severities[i] == nullptr) {
            set_text(severities[i], "Information");
            *levels[i] = LOG_LEVEL_INFORMATION;
        }
    if (c->hard_termination_timeout == nullptr) {
        set_text(&c->hard_termination_timeout, "30");
        c->hard_termination_timeout_number = 30;
    }
    return nullptr;
}

// Line numbers of the fields whose checks wait for the record's ID.
struct deferred_t {
    // Zero means the field did not occur in this record. The checks wait because the ID may stand
    // below these fields, and an ID of "*" turns them off.
    ull sqrootdir = 0;
    ull user = 0;
    ull group = 0;
};

// Handles one field of the defaults record or of a virtual server; is_default forbids ID and Desc,
// which belong to a single server. Text is stored before it is checked, and a failing field makes
// parse give up the record as a whole. SQRootDir, User and Group only note their line here and are
// checked by server_deferred_checks.
errstack_t *server_field(reader_t *reader, sq_virtual_server *v, bool is_default, const char *name,
                         const rope_t *value, deferred_t *deferred) {
    i_stream_t *s = reader->stream;
    const char *text = rope_get_string(value);
    errstack_t *error = nullptr;
    if (equal_nocase(name, "ID")) {
        if (is_default)
            return es_create(PA_ERROR, "On line %llu, IDs must be unique, so you cannot set a default ID.",
                             line_of(s));
        if ((error = pa_field_once(s, false, &v->id, value)))
            return error;
        // A value starting with "<" is a placeholder nobody filled in. Testing it before the
        // character check gives a more helpful message than the general one about allowed
        // characters.
        if (text[0] == '<')
            return es_create(PA_ERROR,
                             "Invalid ID on line %llu, ID starts with \"<\" . Have you edited the server "
                             "configuration template?",
                             line_of(s));
        if (strcmp(text, "*") != 0)
            for (const char *p = text; *p != '\0'; ++p)
                if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                      *p == '.' || *p == '-' || *p == '_' || *p == ' '))
                    return es_create(PA_ERROR,
                                     "Invalid ID on line %llu, ID must consist only of letters, digits, hyphen, dot, "
                                     "space and underscore.",
                                     line_of(s));
        // The record being read is linked only once it is complete, so it is not compared with
        // itself. Case is ignored here, while sq_config_find_by_id compares exactly: IDs that
        // differ only in case are refused, and MemberOf has to repeat the ID's exact spelling.
        for (sq_virtual_server *other = reader->config->servers; other != nullptr; other = other->next)
            if (other->id != nullptr && equal_nocase(rope_get_string(other->id), text))
                return es_create(PA_ERROR, "Duplicate ID on line %llu. Each virtual server must have a unique ID.",
                                 line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "Enabled"))
        return pa_field_yes_no(s, false, &v->enabled, &v->is_enabled, value);
    if (equal_nocase(name, "Desc")) {
        if (is_default)
            return es_create(PA_ERROR, "On line %llu, you cannot set a default description.", line_of(s));
        return pa_field_once(s, false, &v->desc, value);
    }
    if (equal_nocase(name, "MemberOf"))
        return pa_field_once(s, false, &v->member_of, value);
    if (equal_nocase(name, "Domain"))
        return pa_field_once(s, false, &v->domain, value);
    if (equal_nocase(name, "DomainAlias"))
        return pa_field_once(s, false, &v->domain_alias, value);
    if (equal_nocase(name, "ServerIP"))
        return pa_field_ip_address(s, true, &v->server_ip, value);
    if (equal_nocase(name, "ClientIP"))
        return pa_field_ip_address(s, true, &v->client_ip, value);
    if (equal_nocase(name, "Security")) {
        if ((error = pa_field_once(s, false, &v->security, value)))
            return error;
        // security_parse does not know line numbers. Its general syntax error is replaced by one
        // with the line, and its specific errors keep their text and get the line as context. On
        // failure the list stays NULL, so destroying the record remains correct.
        if ((error = security_parse(text, &v->security_list, &v->security_blanks_removed))) {
            if (es_get_code(error) == PA_ERROR) {
                es_destroy(error);
                return es_create(PA_ERROR, "Unrecognized security syntax on line %llu.", line_of(s));
            }
            es_push(error, "Error occurred on line number %llu.", line_of(s));
        }
        return error;
    }
    if (equal_nocase(name, "Compression")) {
        if ((error = pa_field_once(s, false, &v->compression, value)))
            return error;
        // Only the spelling is checked, in any case; the text is kept as written.
        for (const char *known : {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB", "*"})
            if (equal_nocase(text, known))
                return nullptr;
        return es_create(PA_ERROR, "On line %llu, compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*].",
                         line_of(s));
    }
    if (equal_nocase(name, "SQRootDir")) {
        deferred->sqrootdir = line_of(s);
        return pa_field_once(s, false, &v->sqrootdir, value);
    }
    if (equal_nocase(name, "User")) {
        deferred->user = line_of(s);
        return pa_field_once(s, false, &v->user, value);
    }
    if (equal_nocase(name, "Group")) {
        deferred->group = line_of(s);
        return pa_field_once(s, false, &v->group, value);
    }
    if (equal_nocase(name, "TimeoutMillisecs")) {
        if ((error = pa_field_unsigned(s, true, &v->timeout_millisecs, &v->timeout_number, value)))
            return error;
        if (v->timeout_number > MAX_TIMEOUT)
            return es_create(PA_ERROR, "TimeoutMillisecs (on line %llu), must be in the range [0,10000000].",
                             line_of(s));
        return nullptr;
    }
    if (equal_nocase(name, "AdminEmail"))
        return pa_field_once(s, false, &v->admin_email, value);
    if (equal_nocase(name, "FileWriteRoot")) {
        if ((error = pa_field_once(s, false, &v->file_write_root, value)))
            return error;
        if (text[0] == '<')
            return es_create(PA_ERROR,
                             "FileWriteRoot (on line %llu) starts with \"<\". Have you edited the server "
                             "configuration template?",
                             line_of(s));
        if (!is_directory_root(text))
            return es_create(PA_ERROR,
                             "FileWriteRoot (on line %llu) must be a legal absolute  directory path with trailing "
                             "delimiter.",
                             line_of(s));
        return nullptr;
    }
    // Accepts the word "Unlimited" as well as a number. server_inherit derives the number again
    // from the text, so both must understand the same forms.
    if (equal_nocase(name, "MaxClients"))
        return pa_field_unsigned_or_unlimited(s, true, &v->max_clients, &v->max_clients_number, value);
    if (equal_nocase(name, "StoreNetworkThreads"))
        return pa_field_yes_no(s, false, &v->store_network_threads, &v->has_store_network_threads, value);
    if (equal_nocase(name, "LogFile"))
        return pa_field_once(s, false, &v->log_file, value);
    if (equal_nocase(name, "MasterLog"))
        return pa_field_once(s, false, &v->master_log, value);
    return es_create(PA_ERROR, "Unknown Virtual Server field name at start of line %llu.", line_of(s));
}

// The checks of SQRootDir, User and Group, skipped in a record whose ID is "*".
errstack_t *server_deferred_checks(const sq_virtual_server *v, const deferred_t &deferred) {
    // The defaults record cannot have an ID, so its fields are always checked. For a virtual
    // server this runs before server_inherit: it sees only the fields the record set itself, and
    // inherited ones were already checked under their own line numbers.
    if (v->id != nullptr && strcmp(rope_get_string(v->id), "*") == 0)
        return nullptr;
    if (v->sqrootdir != nullptr && deferred.sqrootdir != 0) {
        const char *text = rope_get_string(v->sqrootdir);
        if (text[0] == '<')
            return es_create(PA_ERROR,
                             "On line %llu, SQRootDir starts with \"<\". Have you edited the server configuration "
                             "template?",
                             deferred.sqrootdir);
        if (strcmp(text, "*") != 0 && !is_directory_root(text))
            return es_create(PA_ERROR,
                             "On line %llu, SQRootDir must be a legal absolute directory path with trailing delimiter.",
                             deferred.sqrootdir);
    }
    if (v->user != nullptr && deferred.user != 0) {
        const char *text = rope_get_string(v->user);
        if (strcmp(text, "*") != 0 && !us_exists(text))
            return es_create(PA_ERROR, "Unknown user on line %llu.", deferred.user);
    }
    if (v->group != nullptr && deferred.group != 0) {
        int verdict = check_group(rope_get_string(v->group));
        if (verdict == 1)
            return es_create(PA_ERROR, "Argument to group(...) on line %llu is not a known user.", deferred.group);
        if (verdict == 2)
            return es_create(PA_ERROR, "Unknown group on line %llu.", deferred.group);
    }
    return nullptr;
}

// Reads field lines up to the next line starting with "-".
errstack_t *record_fields(reader_t *reader, sq_virtual_server *server, bool is_default, deferred_t *deferred) {
    // A NULL server means the master record. The two ropes are reused for each line of the record,
    // and every exit from the loop leads to the cleanup at the bottom.
    rope_t *name = rope_create(nullptr);
    rope_t *value = rope_create(nullptr);
    errstack_t *error = nullptr;
    for (;;) {
        cfgparse_skip_blanks(reader->stream);
        // The marker line is left unread for end_marker. Running out of text also ends the loop
        // without an error, and the missing marker is then reported by that same call.
        if (i_stream_at_end(reader->stream) || i_stream_peek(reader->stream) == '-')
            break;
        if ((error = cfgparse_name_value(reader->stream, true, name, value)))
            break;
        // Expansion comes before the field is handled, so the stored texts and all checks see
        // final values.
        if ((error = substitute(reader, value)))
            break;
        error = server == nullptr
                    ? master_field(reader, rope_get_string(name), value)
                    : server_field(reader, server, is_default, rope_get_string(name), value, deferred);
        if (error != nullptr)
            break;
    }
    // The last value may have been a password, so it is wiped before release.
    rope_zero(value);
    rope_destroy(value);
    rope_destroy(name);
    return error;
}

// Copies every field the record does not set from the default record.
errstack_t *server_inherit(sq_virtual_server *v, sq_virtual_server *d) {
    // Both arrays have the same order, so index i means the same field in both records. Texts are
    // copied and not shared, because each record frees its own. ID and Desc can never come from
    // the defaults, as server_field refuses them there.
    std::array<rope_t **, 20> mine = server_texts(v);
    std::array<rope_t **, 20> theirs = server_texts(d);
    for (size_t i = 0; i < mine.size(); ++i)
        if (*mine[i] == nullptr && *theirs[i] != nullptr)
            *mine[i] = rope_copy(*theirs[i]);
    // Numbers follow their texts.
    v->is_enabled = v->enabled != nullptr && equal_nocase(rope_get_string(v->enabled), "Yes");
    // The flags and numbers are derived from the final texts, whether own or inherited. With a
    // default TimeoutMillisecs of 30000 and none in the record, the text "30000" is copied above
    // and timeout_number becomes 30000 below.
    v->has_store_network_threads =
        v->store_network_threads != nullptr && equal_nocase(rope_get_string(v->store_network_threads), "Yes");
    if (v->timeout_millisecs != nullptr && !tl_string_extract_u32(rope_get_string(v->timeout_millisecs),
                                                                   &v->timeout_number))
        v->timeout_number = 0;
    // "Unlimited" is tested first because it is not a number.
    if (v->max_clients != nullptr) {
        if (equal_nocase(rope_get_string(v->max_clients), "Unlimited"))
            v->max_clients_number = SQ_CONFIG_UNLIMITED;
        else if (tl_string_to_u32(rope_get_string(v->max_clients), &v->max_clients_number) != nullptr)
            v->max_clients_number = SQ_CONFIG_UNLIMITED;
    }
    // A list exists already when the record had its own Security field. Otherwise the inherited
    // text is parsed again, so each server owns its credentials and TLS contexts and can free them
    // without regard to the defaults.
    if (v->security_list == nullptr && v->security != nullptr)
        return security_parse(rope_get_string(v->security), &v->security_list, &v->security_blanks_removed);
    return nullptr;
}

// Must follow server_inherit, so that a field missing from both the record and the defaults is
// what gets reported. MemberOf, LogFile and MasterLog are absent from the table and may stay NULL;
// code using them has to allow for that.
errstack_t *server_required(const sq_virtual_server *v) {
    const std::pair<rope_t *, const char *> required[] = {
        {v->id, "ID"},
        {v->enabled, "Enabled"},
        {v->desc, "Desc"},
        {v->domain, "Domain"},
        {v->domain_alias, "DomainAlias"},
        {v->server_ip, "ServerIP"},
        {v->client_ip, "ClientIP"},
        {v->security, "Security"},
        {v->compression, "Compression"},
        {v->sqrootdir, "SQRootDir"},
        {v->user, "User"},
        {v->group, "Group"},
        {v->timeout_millisecs, "TimeoutMillisecs"},
        {v->admin_email, "AdminEmail"},
        {v->file_write_root, "FileWriteRoot"},
        {v->max_clients, "MaxClients"},
        {v->store_network_threads, "StoreNetworkThreads"}};
    for (const auto &field : required)
        if (field.first == nullptr)
            return missing(field.second);
    return nullptr;
}

// Runs once all records are linked, because a server may name a parent that stands further down in
// the file. After it succeeds every MemberOf leads to an existing server and every chain ends,
// which the walks in sq_config_connect and sq_config_disconnect depend on.
errstack_t *check_membership(const sq_config *config) {
    for (const sq_virtual_server *start = config->servers; start != nullptr; start = start->next) {
        std::vector<const sq_virtual_server *> seen{start};
        for (const sq_virtual_server *v = start; v->member_of != nullptr;) {
            const sq_virtual_server *parent = sq_config_find_by_id(config, rope_get_string(v->member_of));
            if (parent == nullptr)
                return es_create(PA_ERROR, "VServer \"%s\" was not found.", rope_get_string(v->member_of));
            // Looks for the parent among the servers already passed, the start included. If A is a
            // member of B and B of A, the walk from A records A and B, then meets A again and
            // fails; a server naming itself fails at the first step.
            for (const sq_virtual_server *known : seen)
                if (known == parent)
                    return es_create(PA_ERROR, "Circular reference in virtual server membership for \"%s\".",
                                     rope_get_string(start->id));
            seen.push_back(parent);
            v = parent;
        }
    }
    return nullptr;
}

// Reads the parts in their fixed order: master record, defaults, virtual servers, end marker. The
// master record has to come first because its Arguments field supplies the macros that later
// credentials use. On an error the function just returns; whatever is already attached to the
// config is freed by sq_config_load.
errstack_t *parse(reader_t *reader) {
    i_stream_t *s = reader->stream;
    sq_config *c = reader->config;
    errstack_t *error = nullptr;
    deferred_t unused;
    if ((error = cfgparse_keyword(s, BEGIN_CONFIG, false)) || (error = cfgparse_keyword(s, BEGIN_MASTER, false)) ||
        (error = record_fields(reader, nullptr, false, &unused)) || (error = end_marker(s, END_MASTER)) ||
        (error = master_finish(c)))
        return error;
    // Attached before it is filled, so a failure while reading it still leaves it to
    // sq_config_destroy.
    c->defaults = server_create();
    deferred_t deferred;
    if ((error = cfgparse_keyword(s, BEGIN_DEFAULTS, false)) ||
        (error = record_fields(reader, c->defaults, true, &deferred)) || (error = end_marker(s, END_DEFAULTS)) ||
        (error = server_deferred_checks(c->defaults, deferred)))
        return error;
    // Only these two fields have a built-in default. Any other required field must come from the
    // defaults record or the server's own record, or server_required rejects the server.
    if (c->defaults->max_clients == nullptr) {
        set_text(&c->defaults->max_clients, "Unlimited");
        c->defaults->max_clients_number = SQ_CONFIG_UNLIMITED;
    }
    if (c->defaults->store_network_threads == nullptr)
        set_text(&c->defaults->store_network_threads, "No");
    for (;;) {
        cfgparse_skip_blanks(s);
        // The configuration's end marker starts with "=", so it ends the loop, as does any other
        // text that is not a "-" line; the keyword check after the loop then reports what does not
        // fit.
        if (i_stream_at_end(s) || i_stream_peek(s) != '-')
            break;
        if ((error = cfgparse_keyword(s, BEGIN_SERVER, false)))
            return error;
        sq_virtual_server *v = server_create();
        // The record reuses the variable from the defaults, so old line numbers must be cleared,
        // or an unset field would look as if it had been set here.
        deferred = deferred_t{};
        error = record_fields(reader, v, false, &deferred);
        if (error == nullptr)
            error = end_marker(s, END_SERVER);
        if (error == nullptr)
            error = server_deferred_checks(v, deferred);
        if (error == nullptr)
            error = server_inherit(v, c->defaults);
        if (error == nullptr)
            error = server_required(v);
        // This record is not linked yet, so sq_config_destroy would not reach it; it has to be
        // freed here.
        if (error != nullptr) {
            server_destroy(v);
            return error;
        }
        // Records are linked at the front, so the list holds the servers in the reverse of their
        // file order.
        v->next = c->servers;
        c->servers = v;
    }
    if ((error = cfgparse_keyword(s, END_CONFIG, false)))
        return error;
    // Blanks may follow the end marker, but any other text makes the load fail.
    cfgparse_skip_blanks(s);
    if (!i_stream_at_end(s))
        return es_create(SQ_ERROR_INTERNAL, "Expecting EOF on line %llu.", line_of(s));
    if (c->servers == nullptr)
        return es_create(PA_ERROR, "You must provide at least one virtual server record.");
    return check_membership(c);
}

// $A, $B, $C, $D, $S, $V and $Z.
void set_reader_macros(linemac_t *macros) {
    // Sets the letter macros from the current process: account name, its group, home directory,
    // host, path separator and program name. Earlier values under these letters are replaced,
    // which is why sq_config_load works on its own macro set. Without an account record the
    // program stops, as several of the values depend on it.
    char name[US_NAME_SIZE];
    if (us_get_current_user_name(name) == nullptr)
        TL_FAIL("sq_server.load_lm: Can't access user record.");
    user_t *user = nullptr;
    errstack_t *error = us_create(name, &user);
    if (error != nullptr) {
        es_destroy(error);
        TL_FAIL("sq_server.load_lm: Can't access user record.");
    }
    lm_set(macros, 'A', name);
    lm_set(macros, 'B', rope_get_string(us_get_group_name(user)));
    lm_set(macros, 'D', rope_get_string(us_get_home_directory(user)));
    us_destroy(user);
    rope_t *host = rope_create(nullptr);
    // When the network lookup of the local name fails, the host name the system reports is used,
    // so $C does not depend on a working name service.
    error = tl_net_addr_local_name(host);
    if (error != nullptr) {
        es_destroy(error);
        char buffer[MS_HOST_NAME_SIZE];
        rope_set_string(host, ms_get_host_name(buffer));
    }
    lm_set(macros, 'C', rope_get_string(host));
    rope_destroy(host);
    lm_set(macros, 'S', PATH_SEPARATOR_TEXT);
    const char *program = progparam_program_name();
    // Falls back to a fixed name when the program name is unknown or empty, so $V does not expand
    // to nothing.
    lm_set(macros, 'V', program == nullptr || program[0] == '\0' ? "Strathom" : program);
    lm_set(macros, 'Z', "");
}

}  // namespace

// ---- Loading ------------------------------------------------------------------------

errstack_t *sq_config_load(const char *path, linemac_t *macros, sq_config **out) {
    // On failure out stays NULL and the error names the file. On success the caller owns the
    // config and frees it with sq_config_destroy. The macros argument may be NULL; if given, it
    // supplies answers and receives new ones.
    TL_ASSERT(path != nullptr && out != nullptr, "NULL argument.");
    *out = nullptr;
    rope_t *file = rope_create(nullptr);
    errstack_t *error = cfgparse_read_file(path, file);
    if (error != nullptr) {
        rope_destroy(file);
        es_push(error, "Error loading configuration file \"%s\".", path);
        return error;
    }
    // Parsing changes the macros, so it works on a private copy. The caller's set is untouched by
    // a failed load and never receives the letter macros.
    linemac_t *own_macros = macros != nullptr ? lm_copy(macros) : lm_create();
    set_reader_macros(own_macros);
    auto *config = static_cast<sq_config *>(mem_alloc(sizeof(sq_config)));
    *config = sq_config{};
    i_stream_t *stream = i_stream_create();
    cfgparse_attach_rope(stream, file);
    reader_t reader{stream, own_macros, config};
    error = parse(&reader);
    // The stream reads from the rope, so it goes first. The rope is wiped because the file text
    // may contain passwords.
    i_stream_destroy(stream);
    rope_zero(file);
    rope_destroy(file);
    if (error != nullptr) {
        es_push(error, "Error in configuration file \"%s\".", path);
        sq_config_destroy(config);
    } else {
        // Hands the arguments back, prompted ones included, so that another load with the same set
        // need not ask again.
        if (macros != nullptr)
            for (char name = '1'; name <= '9'; ++name)
                lm_set(macros, name, lm_get(own_macros, name));
        *out = config;
    }
    for (char name = '1'; name <= '9'; ++name)
        lm_set(own_macros, name, "");  // answers may be passwords
    lm_destroy(own_macros);
    return error;
}

// Accepts NULL and a config at any stage of loading, since all ropes and records in it may be
// NULL. No server may still have connections, as server_destroy stops the program in that case.
void sq_config_destroy(sq_config *config) {
    if (config == nullptr)
        return;
    rope_t *texts[] = {config->arguments,           config->listen_ip,
                       config->server_ip,           config->client_ip,
                       config->port,                config->port_retry_timeout_secs,
                       config->max_clients,         config->memory_limit,
                       config->huge_page_memory_limit, config->server_dir,
                       config->log_file,            config->log_file_severity,
                       config->log_stream_severity, config->log_system_severity,
                       config->network_log_severity, config->pid_file,
                       config->user,                config->group,
                       config->timeout_millisecs,   config->hard_termination_timeout,
                       config->needs_super,         config->admin_email};
    for (rope_t *text : texts)
        destroy_secret(text);
    server_destroy(config->defaults);
    // The next pointer has to be read before its record is freed.
    while (config->servers != nullptr) {
        sq_virtual_server *next = config->servers->next;
        server_destroy(config->servers);
        config->servers = next;
    }
    mem_free(config);
}

// Builds a configuration in memory without the reader. The macros in its texts stay unexpanded and
// none of the field checks are run, so the values are template texts and not ready paths or names.
// The caller owns the result and frees it with sq_config_destroy.
sq_config *sq_config_create_default() {
    auto *c = static_cast<sq_config *>(mem_alloc(sizeof(sq_config)));
    *c = sq_config{};
    set_text(&c->arguments, "Password/I");
    set_text(&c->listen_ip, "*");
    set_text(&c->server_ip, "*");
    set_text(&c->client_ip, "*");
    // Texts and numbers are set by hand side by side, because nothing here derives one from the
    // other; they must be kept in step.
    set_text(&c->port, "1062");
    c->port_number = 1062;
    set_text(&c->port_retry_timeout_secs, "0");
    set_text(&c->max_clients, "16");
    c->max_clients_number = SQ_CONFIG_DEFAULT_MAX_CLIENTS;
    set_text(&c->memory_limit, "None");
    set_text(&c->huge_page_memory_limit, "0");
    set_text(&c->server_dir, "$D");
    set_text(&c->log_file, "$D.strathom_master.log");
    for (rope_t **severity : {&c->log_file_severity, &c->log_stream_severity, &c->log_system_severity,
                              &c->network_log_severity})
        set_text(severity, "Information");
    c->log_file_level = c->log_stream_level = c->log_system_level = c->network_log_level = LOG_LEVEL_INFORMATION;
    set_text(&c->pid_file, "$D.strathom.pid");
    set_text(&c->user, "$A");
    set_text(&c->group, "$B");
    set_text(&c->timeout_millisecs, "30000");
    c->timeout_number = 30000;
    set_text(&c->hard_termination_timeout, "30");
    c->hard_termination_timeout_number = 30;
    set_text(&c->needs_super, "No");
    set_text(&c->admin_email, "$A@$C");

    sq_virtual_server *d = c->defaults = server_create();
    set_text(&d->enabled, "Yes");
    d->is_enabled = true;
    set_text(&d->server_ip, "*");
    set_text(&d->client_ip, "*");
    set_text(&d->timeout_millisecs, "30000");
    d->timeout_number = 30000;
    set_text(&d->domain, "None");
    set_text(&d->domain_alias, "None");
    set_text(&d->compression, "None");
    set_text(&d->max_clients, "Unlimited");
    d->max_clients_number = SQ_CONFIG_UNLIMITED;
    set_text(&d->store_network_threads, "No");

    // This server gets no ID, SQRootDir or FileWriteRoot, and server_inherit is not run on it, so
    // fields set only in the defaults stay NULL here. Code reading it must allow for NULL texts.
    sq_virtual_server *v = c->servers = server_create();
    set_text(&v->desc, "The $V Server for $A ($D) on $C");
    set_text(&v->security, "SHA-AES:$1");
    // Built directly and not with security_parse, which would digest the characters "$1" as if
    // they were the password. The entry keeps the unexpanded credential and its stored digest
    // stays empty.
    v->security_list = array_create(sizeof(sq_security_entry_t));
    sq_security_entry_t entry{};
    entry.method = SQ_SECURITY_SHA_AES;
    entry.credential = rope_create("$1");
    array_append(v->security_list, &entry);
    set_text(&v->user, "$A");
    set_text(&v->group, "$B");
    set_text(&v->admin_email, "$A@$C");
    return c;
}

// The record still belongs to the config and must not be freed by the caller.
sq_virtual_server *sq_config_get_defaults(sq_config *config) {
    TL_ASSERT(config != nullptr, "Master record is NULL.");
    return config->defaults;
}

// The caller always gets a rope of its own to destroy; it is empty when the server has no
// SQRootDir.
rope_t *sq_config_create_from_sqrootdir(const sq_virtual_server *server) {
    TL_ASSERT(server != nullptr, "sq_config_create_from_sqrootdir: NULL configuration master.");
    return server->sqrootdir == nullptr ? rope_create(nullptr) : rope_copy(server->sqrootdir);
}

bool sq_config_is_not_none(const char *text) {
    return !equal_nocase(text, "None");
}

// ---- Run time -----------------------------------------------------------------------

namespace {

// Takes the server's mutex itself, so it must not be called while that mutex is held.
uint32_t count_of(sq_virtual_server *server) {
    tl_mutex_lock(server->mutex);
    uint32_t count = server->connections;
    tl_mutex_unlock(server->mutex);
    return count;
}

// True for a direct member only. The comparison is exact, as in sq_config_find_by_id, so both
// agree on who the parent is.
bool is_child_of(const sq_virtual_server *child, const sq_virtual_server *parent) {
    return child->member_of != nullptr && parent->id != nullptr &&
           strcmp(rope_get_string(child->member_of), rope_get_string(parent->id)) == 0;
}

// "; ID: count" for each descendant with connections, breadth first, descending only
// into servers that carry connections.
std::string busy_descendants(const sq_config *config, sq_virtual_server *root) {
    // A connection is counted at each ancestor too, so a server with a count of zero normally has
    // no busy descendants and its branch can be skipped. The result looks like "; east: 3; west:
    // 1" and is empty when nothing is busy.
    std::string list;
    std::vector<sq_virtual_server *> queue{root};
    // The queue grows while it is walked, which is why an index is used: push_back may move the
    // elements and would invalidate an iterator.
    for (size_t i = 0; i < queue.size(); ++i)
        for (sq_virtual_server *v = config->servers; v != nullptr; v = v->next) {
            if (!is_child_of(v, queue[i]))
                continue;
            uint32_t count = count_of(v);
            if (count == 0)
                continue;
            list += "; " + std::string(rope_get_string(v->id)) + ": " + std::to_string(count);
            if (queue.size() < 100000)  // bounded even if the hierarchy were damaged
                queue.push_back(v);
        }
    return list;
}

// Admits one connection to `server` alone.
errstack_t *admit_one(const sq_config *config, sq_virtual_server *server, log_t *log) {
    // The limit test and the increment happen under one lock, so two threads cannot both take the
    // last place. With a limit of 2 the third connection is refused.
    tl_mutex_lock(server->mutex);
    if (server->connections >= server->max_clients_number) {
        tl_mutex_unlock(server->mutex);
        const char *id = rope_get_string(server->id);
        std::string limit = lower(server->max_clients);
        errstack_t *error = es_create(SQ_ERROR_BUSY, "VServer \"%s\" limit reached (limit %s)%s.", id,
                                      limit.c_str(), "");
        // Called after the mutex is released, because counting the descendants takes other
        // servers' mutexes one by one. The list goes to the log only; the returned error names
        // just the server and its limit.
        std::string list = busy_descendants(config, server);
        if (!list.empty())
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "VServer \"%s\" limit reached (limit %s)%s.",
                       id, limit.c_str(), list.c_str());
        return error;
    }
    server->connections++;
    // The count is noted under the lock and logged after it, so the message shows the value this
    // call reached even if others connect meanwhile, and no log output is written while the mutex
    // is held.
    bool new_high = server->connections > server->highest;
    if (new_high)
        server->highest = server->connections;
    int count = static_cast<int>(server->connections);
    tl_mutex_unlock(server->mutex);
    if (new_high)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "VServer \"%s\" new high watermark reached at %i (of %s).", rope_get_string(server->id), count,
                   lower(server->max_clients).c_str());
    return nullptr;
}

// Gives back one place taken by admit_one. A count of zero means a release without an admission,
// and the program stops before the unsigned counter could wrap around.
void release_one(sq_virtual_server *server) {
    tl_mutex_lock(server->mutex);
    if (server->connections == 0)
        TL_FAIL("Attempt to release virtual server with zero reference count.");
    server->connections--;
    tl_mutex_unlock(server->mutex);
}

}  // namespace

// Compares with exact case and skips records without an ID. Loading refuses IDs that differ only
// in case, so at most one loaded server matches. The result belongs to the config; NULL means not
// found.
sq_virtual_server *sq_config_find_by_id(const sq_config *config, const char *id) {
    TL_ASSERT(config != nullptr && id != nullptr, "NULL argument.");
    for (sq_virtual_server *v = config->servers; v != nullptr; v = v->next)
        if (v->id != nullptr && strcmp(rope_get_string(v->id), id) == 0)
            return v;
    return nullptr;
}

// Looks for a server whose Domain or one of whose DomainAlias names equals the name, ignoring
// case. The whole list is searched even after a hit, since a name claimed by two servers must not
// pick either of them.
sq_virtual_server *sq_config_find_by_domain(const sq_config *config, const char *name) {
    TL_ASSERT(config != nullptr && name != nullptr, "NULL argument.");
    sq_virtual_server *found = nullptr;
    uwide matches = 0;
    for (sq_virtual_server *v = config->servers; v != nullptr; v = v->next) {
        bool match = v->domain != nullptr && equal_nocase(rope_get_string(v->domain), name);
        if (!match && v->domain_alias != nullptr && sq_config_is_not_none(rope_get_string(v->domain_alias))) {
            std::string alias;
            for (const char *p = rope_get_string(v->domain_alias); !match; ++p) {
                // Blanks, tabs and commas all separate aliases, and the terminating zero closes
                // the last one. "red, blue" gives "red", an empty piece that is ignored, and
                // "blue". The loop stops at the first match, so one server counts once.
                if (*p == ' ' || *p == '\t' || *p == ',' || *p == '\0') {
                    match = !alias.empty() && equal_nocase(alias.c_str(), name);
                    alias.clear();
                    if (*p == '\0')
                        break;
                } else {
                    alias += *p;
                }
            }
        }
        if (match) {
            found = v;
            matches++;
        }
    }
    // NULL covers both no match and an ambiguous name; the caller cannot tell them apart.
    return matches == 1 ? found : nullptr;
}

errstack_t *sq_config_connect(sq_config *config, sq_virtual_server *server, log_t *log) {
    TL_ASSERT(config != nullptr && server != nullptr, "NULL argument.");
    // The server and its ancestors, each admitted in turn; a failure undoes the
    // admissions made so far, nearest the failure first.
    std::vector<sq_virtual_server *> chain{server};
    // Suppose C is a member of B, B of A, and A is full. C and B are admitted and A is refused,
    // leaving the chain C, B, A. The loop at the end then skips A, releases B and then C, and adds
    // one message for each, so no count stays raised.
    errstack_t *error = nullptr;
    for (;;) {
        sq_virtual_server *current = chain.back();
        if ((error = admit_one(config, current, log)) != nullptr)
            break;
        // The top of the hierarchy has been admitted, so the connection now counts at each server
        // in the chain and stays counted until sq_config_disconnect.
        if (current->member_of == nullptr)
            return nullptr;
        sq_virtual_server *parent = sq_config_find_by_id(config, rope_get_string(current->member_of));
        if (parent == nullptr) {
            // The current server was already admitted, but the undo loop below leaves out the last
            // chain element, so it is released here.
            error = es_create(SQ_ERROR_CORRUPT, "VServer \"%s\" was not found.", rope_get_string(current->member_of));
            release_one(current);
            break;
        }
        TL_ASSERT(chain.size() <= 1000000, "Virtual server hierarchy is too deep.");
        chain.push_back(parent);
    }
    // chain.back() was refused or undone; every earlier one is admitted.
    for (size_t i = chain.size() - 1; i-- > 0;) {
        es_push(error, "VServer \"%s\" connection limit failed due to VServer \"%s\".", rope_get_string(chain[i]->id),
                rope_get_string(chain[i + 1]->id));
        release_one(chain[i]);
    }
    return error;
}

// Undoes one successful sq_config_connect for the same server. It must not follow a failed
// connect, which has already released everything it took.
void sq_config_disconnect(sq_config *config, sq_virtual_server *server) {
    TL_ASSERT(config != nullptr && server != nullptr, "NULL argument.");
    // The full chain is collected before any count changes, so a missing parent is noticed while
    // the counters are still intact. The releases then run from the top ancestor down to the
    // server.
    std::vector<sq_virtual_server *> chain{server};
    while (chain.back()->member_of != nullptr) {
        sq_virtual_server *parent = sq_config_find_by_id(config, rope_get_string(chain.back()->member_of));
        if (parent == nullptr)
            TL_FAIL("Parent VServer is referred to, but cannot be found.");
        TL_ASSERT(chain.size() <= 1000000, "Virtual server hierarchy is too deep.");
        chain.push_back(parent);
    }
    for (size_t i = chain.size(); i-- > 0;)
        release_one(chain[i]);
}

// Lists the servers that have connections of their own, not merely through members. A parent
// counting 5 with two members at 3 and 1 has 5 - 4 = 1 of its own. The caller owns the returned
// array, which is empty when nothing is connected.
array_t *sq_config_connection_counts(const sq_config *config) {
    TL_ASSERT(config != nullptr, "NULL argument.");
    array_t *rows = array_create(sizeof(sq_config_count_t));
    for (sq_virtual_server *v = config->servers; v != nullptr; v = v->next) {
        uint32_t children = 0;
        // Only direct members are added up, because their counts already include those of the
        // servers below them.
        for (sq_virtual_server *child = config->servers; child != nullptr; child = child->next) {
            if (!is_child_of(child, v))
                continue;
            uint32_t count = count_of(child);
            // Tests for overflow without performing it: the sum would pass UINT32_MAX exactly when
            // children exceeds UINT32_MAX - count.
            if (children > UINT32_MAX - count)
                TL_FAIL("Overflow calculating VServer children connection count.");
            children += count;
        }
        // Read after the members and under a separate lock. Connecting raises a member before its
        // parent and disconnecting lowers the parent first, so the members' sum can briefly exceed
        // the parent's count; the subtraction below is therefore clamped at zero.
        uint32_t count = count_of(v);
        uint32_t own = count > children ? count - children : 0;  // counts may move while we read
        if (own == 0)
            continue;
        sq_config_count_t row{};
        // The row points into the server's own ropes and copies nothing, so the rows are usable
        // only while the config exists.
        row.id = rope_get_string(v->id);
        row.description = v->desc == nullptr || rope_is_empty(v->desc) ? row.id : rope_get_string(v->desc);
        row.count = own;
        array_append(rows, &row);
    }
    return rows;
}
