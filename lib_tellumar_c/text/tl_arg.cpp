/*
 * Turns command-line parameters into checked values: server nodes, credentials, size limits and
 * bounded numbers. For a node, tl_arg_process_network_combo picks the parameter that holds it,
 * tl_arg_process_network checks its sign, and tl_arg_parse_network_node moves one pointer left to
 * right through the component parsers, each returning where the next part starts, or nullptr once
 * it has reported its error. Output ropes are filled along the way, so a false result can leave
 * the earlier ones set. The limit processors print their own messages, while the range parsers
 * build an error stack instead. The one piece of mutable state kept between calls is
 * console_reader.
 */
#include "text/tl_arg.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "files/o_stream.h"
#include "text/comline.h"
#include "text/misc.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "tl_arg";

// The length comes from the header's count, not from this list: an entry missing here would leave
// a null pointer that the loops in tl_arg_parse_security_method would read as a name. The spelling
// used here is the one callers receive.
const char *const TL_ARG_SECURITY_METHODS[TL_ARG_SECURITY_METHOD_COUNT] = {
    "None", "SHA-AES", "SHA-None", "SHA256-AES256", "SHA256-None", "TLS-SHA256-AES256",
};

namespace {

constexpr const char *ID_CHARACTERS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
constexpr const char *DOMAIN_CHARACTERS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
constexpr const char *IPV6_CHARACTERS = "0123456789abcdefABCDEF:";
constexpr const char *MASK = "*****";

void default_reader(const char *prompt, rope_t *rope) { ms_read_line(prompt, rope, MS_READ_HIDDEN); }

// Never null: it starts as default_reader and tl_arg_set_console_reader maps null back to it, so
// tl_arg_print_credential can call it without a test.
tl_arg_console_reader_t console_reader = default_reader;

// A null tuple is accepted and simply not counted, so the parsers hand theirs on without testing
// it.
void count_severe(dg_tuple_t *tuple) {
    if (tuple != nullptr)
        ++tuple->severe;
}

void count_fatal(dg_tuple_t *tuple) {
    if (tuple != nullptr)
        ++tuple->fatal;
}

// End of the component that starts at `p`: the first of `stops` or the end.
const char *component_end(const char *p, const char *stops) { return p + std::strcspn(p, stops); }

std::string text_of(const char *begin, const char *end) { return std::string(begin, static_cast<size_t>(end - begin)); }

// Reports a component's failure: its lines were printed; now the help and the count.
const char *component_failed(o_stream_t *stream, dg_tuple_t *tuple, uint32_t mode, char letter) {
    // Counts one severe error per call, so a caller that gets nullptr from a component parser must
    // just pass the failure on; counting again would report it twice. The null result lets the
    // parsers end with a plain return of this call.
    tl_arg_print_network_help(stream, mode, letter);
    count_severe(tuple);
    return nullptr;
}

// The bound for parsing, not for the help: TL_ARG_PATH_CERTIFICATE is refused here but has its own
// text in tl_arg_print_network_help.
bool valid_mode(uint32_t mode) { return mode <= TL_ARG_PATH_ANY; }

// The node's path after its "/": the leading "/" stays only when more than one
// component follows and the text does not begin with a doubled "/".
void set_path(rope_t *path, const char *slash) {
    const char *rest = slash + 1;
    // "/file.dat" gives "file.dat", "/dir/file.dat" stays whole because a second "/" follows,
    // "//file.dat" gives "/file.dat", and a lone "/" gives an empty path. Doubling the slash is
    // thus the way to name an absolute path of one component.
    bool keep = std::strlen(slash) > 1 && std::strchr(rest, '/') != nullptr && rest[0] != '/';
    rope_set_string(path, keep ? slash : rest);
}

}  // namespace

// ---- Help -------------------------------------------------------------------------

void tl_arg_print_network_help(o_stream_t *stream, uint32_t mode, char letter) {
    static const char *const NODES[] = {
        "vs1/SHA256-AES256:password@host.example.com:1234",
        "vs1:password@192.168.1.10:1234",
        "vs1@[fe80::1:2:3:4]",
        "vs1@host.example.com",
    };
    static const char *const FILE_PATH = "/dir/file.dat";
    static const char *const DIRECTORY_PATH = "/dir/subdir/";
    const char *word = progparam_server_word();
    if (mode > TL_ARG_PATH_CERTIFICATE) {
        TL_FAIL("Illegal mode");
        return;
    }
    o_stream_write_string(stream, "   Note that if you specify an IPv6 address, then it must be enclosed in\n");
    o_stream_write_string(stream, "   square brackets.\n");
    o_stream_write_string(stream, "   Syntax:\n");
    switch (mode) {
    case TL_ARG_PATH_NONE:
        o_stream_printf(stream, "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n", letter,
                        word);
        o_stream_write_string(stream, "   Examples:\n");
        for (const char *node : NODES)
            o_stream_printf(stream, "     +%c%s\n", letter, node);
        break;
    case TL_ARG_PATH_FILE:
    case TL_ARG_PATH_DIRECTORY:
    case TL_ARG_PATH_ANY: {
        const char *tail = mode == TL_ARG_PATH_FILE        ? "[/file]"
                           : mode == TL_ARG_PATH_DIRECTORY ? "[/dir]"
                                                           : "[/file_or_directory]";
        o_stream_printf(stream, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]%s\n", word,
                        tail);
        o_stream_write_string(stream, "   Examples:\n");
        for (int i = 0; i < 3; ++i) {
            // In TL_ARG_PATH_ANY the first example ends in a file and the other two in a
            // directory, so both kinds are shown.
            bool file = mode == TL_ARG_PATH_FILE || (mode == TL_ARG_PATH_ANY && i == 0);
            o_stream_printf(stream, "     %s%s\n", NODES[i], file ? FILE_PATH : DIRECTORY_PATH);
        }
        break;
    }
    case TL_ARG_PATH_CERTIFICATE:
        o_stream_printf(stream,
                        "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:<private_key_filename>"
                        "[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n",
                        word);
        break;
    default:
        TL_FAIL("Illegal mode");
        break;
    }
}

// ---- Components -------------------------------------------------------------------

const char *tl_arg_parse_id(o_stream_t *stream, dg_tuple_t *tuple, const char *description, const char *position,
                            uint32_t mode, char letter, rope_t *id) {
    // The result points at the stop character or at the terminating null, so the caller learns
    // what comes next from that character alone. A "@" stops the ID even when doubled: only the
    // credential may hold "@@".
    const char *end = component_end(position, "/:@");
    std::string text = text_of(position, end);
    if (!tl_string_only_chars_of(text.c_str(), ID_CHARACTERS)) {
        const char *word = progparam_server_word();
        o_stream_printf(stream, "S: %s's %sid field contains an invalid character.\n", description, word);
        o_stream_printf(stream, "   The %s ID must consist only of letters, decimal digits,\n", word);
        o_stream_write_string(stream, "   dot, hyphen and underscore.\n");
        return component_failed(stream, tuple, mode, letter);
    }
    rope_set_string(id, text.c_str());
    return end;
}

// Expects the position just past the "/". A further "/" is not a stop, so "SHA-AES/x" is looked up
// as one name and refused as unknown.
const char *tl_arg_parse_security_method(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                         const char *position, uint32_t mode, char letter, rope_t *method) {
    const char *end = component_end(position, ":@");
    std::string text = text_of(position, end);
    // "vs1/@host" ends here. To name no method the "/" must be left out too, and the method rope
    // then stays empty.
    if (text.empty()) {
        o_stream_printf(stream, "S: %s has an empty protocol field following \"/\".\n", description);
        return component_failed(stream, tuple, mode, letter);
    }
    for (const char *known : TL_ARG_SECURITY_METHODS) {
        if (tl_string_equal(text.c_str(), known, TL_CASE_INSENSITIVE)) {
            rope_set_string(method, known);  // the canonical spelling
            return end;
        }
    }
    o_stream_printf(stream, "S: %s contains an unknown security method of \"%s\".\n", description, text.c_str());
    std::string list;
    for (const char *known : TL_ARG_SECURITY_METHODS) {
        if (!list.empty())
            list += ',';
        list += known;
    }
    o_stream_printf(stream, "   Known methods are [%s].\n", list.c_str());
    return component_failed(stream, tuple, mode, letter);
}

const char *tl_arg_parse_domain(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                const char *position, uint32_t mode, char letter, rope_t *domain) {
    if (*position == '[') {
        const char *inside = position + 1;
        const char *close = std::strchr(inside, ']');
        if (close == nullptr) {
            o_stream_printf(stream, "S: %s has a missing ']' for a literal IPv6 address.\n", description);
            return component_failed(stream, tuple, mode, letter);
        }
        // The brackets are dropped: "[fe80::1]:1234" stores "fe80::1", and the position returned
        // is the ":" before the port.
        std::string text = text_of(inside, close);
        // Two colons are the least an address can have, so "[abcd]" and "[ab:cd]" are refused
        // although their characters are allowed.
        if (tl_string_count_char(text.c_str(), ':') < 2 || !tl_string_only_chars_of(text.c_str(), IPV6_CHARACTERS)) {
            o_stream_printf(stream, "S: %s contains an invalid literal IPv6 address.\n", description);
            return component_failed(stream, tuple, mode, letter);
        }
        rope_set_string(domain, text.c_str());
        return component_end(close + 1, ":/");  // anything else after "]" is ignored
    }
    const char *end = component_end(position, ":/");
    std::string text = text_of(position, end);
    // Reached with "vs1@" or "vs1@:1234", and also with an empty node text, because the walk then
    // begins at the domain.
    if (text.empty()) {
        o_stream_printf(stream, "S: %s has a domain name component that is empty.\n", description);
        o_stream_write_string(stream,
                              "   If you specify networking syntax you must specify a domain or IP address.\n");
        return component_failed(stream, tuple, mode, letter);
    }
    if (!tl_string_only_chars_of(text.c_str(), DOMAIN_CHARACTERS)) {
        o_stream_printf(stream, "S: %s has a domain component that contains an invalid character.\n", description);
        o_stream_write_string(stream, "   The domain argument must consist only of letters, decimal digits,\n");
        o_stream_write_string(stream, "   dot, and hyphen.\n");
        return component_failed(stream, tuple, mode, letter);
    }
    rope_set_string(domain, text.c_str());
    return end;
}

const char *tl_arg_parse_port(o_stream_t *stream, dg_tuple_t *tuple, const char *description, const char *position,
                              uint32_t mode, char letter, uint16_t *port) {
    const char *end = component_end(position, ":/");
    // An IPv6 address without brackets can end up here: for "fe80::1" the domain stops at the
    // first colon as "fe80", and the port text starts with the second one.
    if (*end == ':') {
        o_stream_printf(stream, "S: %s has two colons to the right of the @ character.\n", description);
        return component_failed(stream, tuple, mode, letter);
    }
    std::string text = text_of(position, end);
    uint16_t value = 0;
    // A non-null result is the error text. The value goes through a local so that *port, which
    // holds the caller's default, changes on success only.
    if (const char *message = tl_string_to_u16(text.c_str(), &value)) {
        o_stream_printf(stream, "S: %s has an error in its port component.\n", description);
        o_stream_printf(stream, "   %s\n", message);
        return component_failed(stream, tuple, mode, letter);
    }
    *port = value;
    return end;
}

const char *tl_arg_check_no_path(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                 const char *position, uint32_t mode, char letter) {
    // In the node parser this runs after the domain and port, which both stop at "/", so the
    // character here is either the start of a path or the end of the node.
    if (*position == '/' && mode == TL_ARG_PATH_NONE) {
        o_stream_printf(stream, "S: You cannot specify a file or a directory in the %s.\n", description);
        return component_failed(stream, tuple, TL_ARG_PATH_NONE, letter);
    }
    return position;
}

// ---- Nodes ------------------------------------------------------------------------

namespace {

// A credential writes "@" as "@@"; only an "@" that is not part of such a pair
// separates the node's parts. Pairs are taken from the left.
const char *next_separator(const char *text) {
    // Moving on by two characters after a pair is what makes pairing run from the left: in "a@@@b"
    // the first two form a pair and the third is the separator. p[1] is at worst the terminating
    // null, so a final unpaired "@" counts as a separator.
    for (const char *p = std::strchr(text, '@'); p != nullptr; p = std::strchr(p + 2, '@'))
        if (p[1] != '@')
            return p;
    return nullptr;
}

// Restarting one character after a separator cannot split a pair, since a separator is never
// followed directly by another "@".
uint64_t count_separators(const char *text) {
    uint64_t count = 0;
    for (const char *p = next_separator(text); p != nullptr; p = next_separator(p + 1))
        ++count;
    return count;
}

}  // namespace

// A node without a separator is read as domain, port and path alone, so "host:1234" names a port
// and not a credential. Parts the node leaves out keep their ropes empty and *port unchanged.
// Ropes filled before a failure are not cleared, so the caller must empty them before a second
// call or the assertions on empty ropes break.
bool tl_arg_parse_network_node(o_stream_t *stream, dg_tuple_t *tuple, const char *description, rope_t *id,
                               rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                               bool *empty_credential, uint32_t mode, char letter, const char *node) {
    TL_ASSERT(valid_mode(mode), "mode");
    TL_ASSERT(id != nullptr && rope_is_empty(id), "serv_id");
    TL_ASSERT(method != nullptr && rope_is_empty(method), "serv_secm");
    TL_ASSERT(domain != nullptr && rope_is_empty(domain), "serv_dom");
    TL_ASSERT(credential != nullptr && rope_is_empty(credential), "credential");
    TL_ASSERT(mode == TL_ARG_PATH_NONE || (path != nullptr && rope_is_empty(path)), "path");
    // Repeats the tests on mode and pointers so that the function does not depend on an assertion
    // to stop it, and adds port and node. This exit prints and counts nothing, unlike the failures
    // below.
    if (!valid_mode(mode) || id == nullptr || method == nullptr || domain == nullptr || credential == nullptr ||
        (mode != TL_ARG_PATH_NONE && path == nullptr) || port == nullptr || node == nullptr)
        return false;
    if (empty_credential != nullptr)
        *empty_credential = false;

    const uint64_t ats = count_separators(node);
    if (ats > 1) {
        o_stream_printf(stream, "S: %s contains more than one @ character.\n", description);
        component_failed(stream, tuple, mode, letter);
        return false;
    }
    const char *p = node;
    if (ats == 1) {
        p = tl_arg_parse_id(stream, tuple, description, p, mode, letter, id);
        if (p == nullptr)
            return false;
        if (*p == '/') {
            p = tl_arg_parse_security_method(stream, tuple, description, p + 1, mode, letter, method);
            if (p == nullptr)
                return false;
        }
        if (*p == ':') {
            const char *at = next_separator(p + 1);  // the credential may hold anything else, "@" as "@@"
            std::string text;
            // "pa@@ss" becomes "pa@ss": the first of a pair is copied and the second skipped. The
            // end is not null, because one separator exists and neither the ID nor the method
            // parser steps over a "@". Pairs are met from the left just as in next_separator, so
            // the skip cannot carry c past the end.
            for (const char *c = p + 1; c < at; ++c) {
                text += *c;
                if (*c == '@')
                    ++c;  // the second of a pair
            }
            rope_set_bytes(credential, text.data(), static_cast<uwide>(text.size()));
            std::fill(text.begin(), text.end(), '\0');
            // "vs1:@host" sets the flag and "vs1@host" does not, which lets the caller tell a
            // credential given as empty from one not given.
            if (rope_is_empty(credential) && empty_credential != nullptr)
                *empty_credential = true;
            p = at;
        }
        // Whichever parts were present, p stands on a "@" here. If it is the first of a pair, as
        // in "a@@b@host", the second one starts the domain text and is refused there as an invalid
        // character.
        ++p;  // past the "@"
    }
    p = tl_arg_parse_domain(stream, tuple, description, p, mode, letter, domain);
    if (p == nullptr)
        return false;
    if (*p == ':') {
        p = tl_arg_parse_port(stream, tuple, description, p + 1, mode, letter, port);
        if (p == nullptr)
            return false;
    }
    p = tl_arg_check_no_path(stream, tuple, description, p, mode, letter);
    if (p == nullptr)
        return false;
    // A "/" in mode 0 has already been refused, and that is the one mode in which path may be
    // null.
    if (*p == '/')
        set_path(path, p);
    return true;
}

// In the path modes the parameter's sign and an empty value are not examined here; an empty text
// is refused later as an empty domain. In mode 0 the sign decides: neutral or off without a value
// succeeds with no node parsed, while "-Nhost" is refused rather than ignored.
bool tl_arg_process_network(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple, rope_t *id,
                            rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                            bool *empty_credential, uint32_t mode, char letter) {
    TL_ASSERT(valid_mode(mode), "mode");
    if (!valid_mode(mode))
        return false;
    const char *value = cl_g_v(cl, letter);
    if (empty_credential != nullptr)
        *empty_credential = false;
    char description[64];
    if (mode != TL_ARG_PATH_NONE) {
        std::snprintf(description, sizeof description, "First argument");
    } else {
        std::snprintf(description, sizeof description, "Network (%c) argument", letter);
        const bool empty = value[0] == '\0';
        if (cl_g_b(cl, letter) != CL_ON) {
            if (empty)
                return true;
            o_stream_printf(stream,
                            "S: You can only provide a value for the network (%c) argument if you have\n"
                            "   turned the argument on. Use the form +%c<node> rather than =%c<node>\n"
                            "   or -%c<node>.\n",
                            letter, letter, letter, letter);
            component_failed(stream, tuple, TL_ARG_PATH_NONE, letter);
            return false;
        }
        if (empty) {
            o_stream_printf(stream, "S: If you turn on the %s, you must specify\n", description);
            o_stream_write_string(stream, "   a network node.\n");
            component_failed(stream, tuple, TL_ARG_PATH_NONE, letter);
            return false;
        }
    }
    return tl_arg_parse_network_node(stream, tuple, description, id, method, domain, port, credential, path,
                                     empty_credential, mode, letter, value);
}

// Counts separators, not plain "@" characters, so a first argument such as "a@@b" is a local path
// and is stored with both characters. With one separator, parameter N must carry no value and must
// not be off; a bare "+N" is accepted.
bool tl_arg_process_network_combo(o_stream_t *stream, comline_t *cl, dg_tuple_t *tuple, rope_t *id,
                                  rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential,
                                  rope_t *path, bool *network_used, bool *empty_credential, uint32_t mode) {
    TL_ASSERT(valid_mode(mode), "tl_arg_process_network_combo: mode");
    if (!valid_mode(mode))
        return false;
    TL_ASSERT(network_used != nullptr, "tl_arg_process_network_combo: network_used");
    bool ignored = false;
    if (network_used == nullptr)
        network_used = &ignored;
    *network_used = false;
    // A separate copy, so that the text handed to cl_s_bv does not point into the command line
    // being changed.
    const std::string first = cl_g_v(cl, '1');
    const uint64_t ats = count_separators(first.c_str());
    if (ats > 1) {
        const char *what = "";
        switch (mode) {
        case TL_ARG_PATH_NONE:
            break;
        case TL_ARG_PATH_FILE:
            what = " (as well as a file path)";
            break;
        case TL_ARG_PATH_DIRECTORY:
            what = " (as well as a dir path)";
            break;
        case TL_ARG_PATH_ANY:
            what = " (as well as a dir or file path)";
            break;
        default:
            TL_FAIL("arg_process_network_combo: Switch.");
            break;
        }
        o_stream_write_string(stream,
                              "S: The first argument contains more than one occurrence of the @ character.\n");
        o_stream_write_string(stream, "   The @ character is optionally used in the first argument to specify\n");
        o_stream_printf(stream, "   a virtual %s%s, so there may only be one @.\n", progparam_server_word(), what);
        count_severe(tuple);
        return false;
    }
    if (ats == 1) {
        if (!cl_v_empty(cl, 'N')) {
            o_stream_write_string(stream,
                                  "S: The first argument contains an occurence of the @ character which implies\n");
            o_stream_write_string(stream,
                                  "   that the network syntax is being invoked, but the Network (N) argument is\n");
            o_stream_write_string(stream, "   also given. Please specify network information in only one place.\n");
            count_severe(tuple);
            return false;
        }
        if (cl_g_b(cl, 'N') == CL_OFF) {
            o_stream_write_string(stream,
                                  "S: The first argument contains an occurrence of the @ character which implies\n");
            o_stream_write_string(stream,
                                  "   that the network syntax is being invoked, but the Network (N) argument is\n");
            o_stream_write_string(stream,
                                  "   given as off (-N). Please specify network information in only one place.\n");
            count_severe(tuple);
            return false;
        }
        // Changes the caller's command line: from here on N is on and holds the node, credential
        // included, so echoing it calls for tl_arg_mask_credential. *network_used stays true even
        // if the parsing then fails, unlike on the path further down.
        cl_s_bv(cl, 'N', CL_ON, first.c_str());
        *network_used = true;
        return tl_arg_process_network(stream, cl, tuple, id, method, domain, port, credential, path,
                                      empty_credential, mode, 'N');
    }
    *network_used = cl_g_b(cl, 'N') == CL_ON;
    // Mode 0 whatever the caller's mode: the path comes from the first argument, so N may not
    // carry one. That path is stored below even when N fails to parse.
    bool ok = tl_arg_process_network(stream, cl, tuple, id, method, domain, port, credential, nullptr,
                                     empty_credential, TL_ARG_PATH_NONE, 'N');
    if (!ok)
        *network_used = false;
    if (path != nullptr)
        rope_set_string(path, first.c_str());
    return ok;
}

void tl_arg_mask_credential(const char *text, rope_t *out) {
    TL_ASSERT(out != nullptr && rope_is_empty(out), "tl_arg_mask_credential: Argument rope is not empty.");
    if (out == nullptr || !rope_is_empty(out) || text == nullptr)
        return;
    const char *line_end = component_end(text, "\n");
    const char *at = nullptr;
    // The last "@" is taken without regard to pairs, which can hide more than the credential:
    // "vs1:pw@host/a@b" becomes "vs1:*****@b".
    for (const char *p = text; p < line_end; ++p)
        if (*p == '@')
            at = p;
    const char *colon = nullptr;
    // Starting from the first colon covers credentials that hold colons themselves: "vs1:a:b@host"
    // becomes "vs1:*****@host".
    if (at != nullptr)
        for (const char *p = text; p < at && colon == nullptr; ++p)
            if (*p == ':')
                colon = p;
    if (colon == nullptr) {
        rope_set_string(out, text);
        return;
    }
    // Keeps the colon and, through at, the "@" and all that follows it, later lines included. The
    // mask has a fixed length, so it does not show how long the credential was.
    rope_set_bytes(out, text, static_cast<uwide>(colon + 1 - text));
    rope_append_string(out, MASK);
    rope_append_string(out, at);
}

// ---- Credentials ------------------------------------------------------------------

tl_arg_console_reader_t tl_arg_set_console_reader(tl_arg_console_reader_t reader) {
    // The previous reader is never null, so a caller can restore it by passing the result to a
    // second call.
    tl_arg_console_reader_t previous = console_reader;
    console_reader = reader != nullptr ? reader : default_reader;
    return previous;
}

// A credential already in the rope wins, then the prompt, then the environment; an empty line at
// the prompt therefore falls through to the variable. A credential given as empty in a node looks
// the same here as a missing one; the node parser's *empty_credential is what tells them apart.
bool tl_arg_print_credential(rope_t *credential, bool prompt, const char *description, const char *variable) {
    TL_ASSERT(credential != nullptr, "credential");
    if (credential == nullptr)
        return true;
    if (prompt && rope_is_empty(credential)) {
        rope_t *text = rope_create_printf("%s %s credential: ", description != nullptr ? description : "",
                                          progparam_server_word());
        console_reader(rope_get_string(text), credential);
        rope_destroy(text);
    }
    if (rope_is_empty(credential) && variable != nullptr)
        ms_get_environment(variable, credential);
    return true;
}

// ---- Limits -----------------------------------------------------------------------

bool tl_arg_process_memory_limit(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple, uint64_t minimum,
                                 uint64_t default_limit, uint64_t *limit) {
    TL_ASSERT(limit != nullptr, "limit");
    if (limit == nullptr)
        return false;
    const char sign = cl_g_b(cl, 'M');
    const char *value = cl_g_v(cl, 'M');
    // Stands for a neutral sign, which enters neither branch below.
    uint64_t result = default_limit;
    if (sign == CL_OFF) {
        if (value[0] != '\0') {
            o_stream_write_string(stream, "F: Arguments to (-M) are not permitted (use (+M) instead).\n");
            o_stream_write_string(stream, "   Aborting...\n");
            count_fatal(tuple);
            return false;
        }
        result = UINT64_MAX;
    } else if (sign == CL_ON) {
        if (value[0] == '\0' || misc_parse_size(value, 1, &result) != nullptr) {
            o_stream_write_string(stream, "F: The memory limit argument (M) requires a memory limit amount.\n");
            o_stream_write_string(stream, "   For example:\n");
            o_stream_write_string(stream, "      +M5000 for 5000 bytes\n");
            o_stream_write_string(stream, "      +M100M for 100MB\n");
            o_stream_write_string(stream, "      +M2G   for 2GB\n");
            o_stream_write_string(stream, "   Aborting...\n");
            count_fatal(tuple);
            return false;
        }
    }
    *limit = result;
    // The default is held to the minimum as well. *limit is already written at this point, so it
    // holds the low value even though the answer is false.
    if (result < minimum) {
        char buffer[MISC_BUFFER_SIZE];
        o_stream_printf(stream, "F: The memory limit argument (M) is too low. The minimum memory limit   is %s.",
                        misc_format_size(minimum, buffer));
        return false;
    }
    return true;
}

// *limit is written on the two successful paths only; both refusals leave it as it was. Turning H
// on is refused with or without a value.
bool tl_arg_process_huge_page_limit(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple,
                                    uint64_t default_limit, uint64_t *limit) {
    TL_ASSERT(limit != nullptr, "limit");
    if (limit == nullptr)
        return false;
    const char sign = cl_g_b(cl, 'H');
    if (sign == CL_OFF) {
        if (!cl_v_empty(cl, 'H')) {
            o_stream_write_string(stream, "F: Arguments to (-H) are not permitted (use (+H) instead).\n");
            o_stream_write_string(stream, "   Aborting...\n");
            count_fatal(tuple);
            return false;
        }
        *limit = 0;
        return true;
    }
    if (sign == CL_ON) {
        o_stream_write_string(stream, "F: The huge page memory limit argument (H) is not supported on\n");
        o_stream_write_string(stream, "   this platform.\n");
        count_fatal(tuple);
        return false;
    }
    *limit = default_limit;
    return true;
}

// The sign does not affect the parsing and appears only in the error text. Both bounds are
// inclusive: with 1 and 8, "8" is stored and "9" gives an error.
errstack_t *tl_arg_parse_unsigned_range(const comline_t *cl, const char *description, char letter,
                                        uint32_t minimum, uint32_t maximum, uint32_t *out) {
    TL_ASSERT(out != nullptr, "out");
    uint32_t value = 0;
    errstack_t *error = nullptr;
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    if (const char *message = tl_string_to_u32(cl_g_v(cl, letter), &value))
        error = es_create(TL_ERROR_PARSE, "%s", message);
    else if (value < minimum || value > maximum)
        error = es_create(TL_ERROR_PARSE, "Parsed value must be at least %u, but no greater than %u, not (%u).",
                          minimum, maximum, value);
    if (error != nullptr) {
        es_push(error, "Error parsing %s argument (%s%c).", description, cl_sign_char(cl_g_b(cl, letter)), letter);
        return error;
    }
    if (out != nullptr)
        *out = value;
    return nullptr;
}

errstack_t *tl_arg_parse_real_range(const comline_t *cl, const char *description, char letter, double minimum,
                                    double maximum, double *out) {
    TL_ASSERT(out != nullptr, "out");
    double value = 0;
    errstack_t *error = nullptr;
    // The range test is written as a negation so that NaN is refused: comparisons with NaN are
    // false, so testing for value < minimum or value > maximum would let it through.
    if (const char *message = tl_string_to_double(cl_g_v(cl, letter), &value))
        error = es_create(TL_ERROR_PARSE, "%s", message);
    else if (!(value >= minimum && value <= maximum))
        error = es_create(TL_ERROR_PARSE, "Parsed value must be at least %g, but no greater than %g, not %g.",
                          minimum, maximum, value);
    if (error != nullptr) {
        es_push(error, "Error parsing %s argument (%s%c).", description, cl_sign_char(cl_g_b(cl, letter)), letter);
        return error;
    }
    if (out != nullptr)
        *out = value;
    return nullptr;
}
