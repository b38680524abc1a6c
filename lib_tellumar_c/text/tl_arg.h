// Standard processing of parsed command-line parameters (text/comline.h): the
// memory-limit argument M, the huge-page limit argument H, the network-node
// argument (N, or a node given in the first argument), a credential prompt and
// numeric parameter values limited to a range.
//
// A network node is
//   [<ID>][/<security method>][:<credential>]@<domain or IP>[:<port>][/path]
// and splits into server ID, security method, credential, domain or literal IP
// address (IPv6 in square brackets), port and, where the caller allows one, a path.
//
// The processors never return errors: they print the explanation and the syntax
// help to the caller's output stream, count each "S: " message in the tuple's severe
// counter and each "F: " message in its fatal counter, and answer false. No message
// ever repeats the credential. The range parsers return error stacks owned by the
// caller. No lock: the arguments belong to the calling thread. Broken preconditions
// are assertions of module "tl_arg".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct comline_t;
struct dg_tuple_t;
struct errstack_t;
struct o_stream_t;
struct rope_t;

// Path modes of the node parsers: what may follow the node after "/".
enum : uint32_t {
    TL_ARG_PATH_NONE = 0,         // nothing
    TL_ARG_PATH_FILE = 1,         // a file path
    TL_ARG_PATH_DIRECTORY = 2,    // a directory path
    TL_ARG_PATH_ANY = 3,          // a file or directory path
    TL_ARG_PATH_CERTIFICATE = 4,  // help only: the certificate form
};

// The security methods accepted (case ignored), in the order the help lists them.
constexpr int TL_ARG_SECURITY_METHOD_COUNT = 6;
extern const char *const TL_ARG_SECURITY_METHODS[TL_ARG_SECURITY_METHOD_COUNT];

// ---- Network nodes --------------------------------------------------------------
// Outputs: `id`, `method`, `domain`, `credential` and, in path modes 1 to 3, `path`
// must be empty on entry (else asserts "serv_id", "serv_secm", "serv_dom",
// "credential", "path"); `path` may be NULL in mode 0. `*port` keeps the caller's
// default when the node names none. `*empty_credential` is set when the node has a
// credential field that is empty. A path mode above 3 asserts "mode".

// Processes parameter `letter` of `cl`: true when it is absent (neutral or off
// without a value) or its node parses; false after printing the errors.
bool tl_arg_process_network(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple, rope_t *id,
                            rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                            bool *empty_credential, uint32_t mode, char letter);
// Parses the node text `node`; `description` names it in messages ("First
// argument", "Network (N) argument"). True when parsed. A credential holding "@"
// writes it twice ("pa@@ss" for "pa@ss"): a doubled "@" never separates the parts.
bool tl_arg_parse_network_node(o_stream_t *stream, dg_tuple_t *tuple, const char *description, rope_t *id,
                               rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential, rope_t *path,
                               bool *empty_credential, uint32_t mode, char letter, const char *node);
// Decides between a node in the first argument (digit parameter 1) and parameter N.
// A first argument holding "@" becomes N's value (N turned on, `*network_used` set)
// and is processed in `mode`; otherwise N is processed in mode 0, `*network_used`
// tells whether N is on (and parsed), and `path` (when not NULL) receives the first
// argument as a local path. A mode above 3 asserts "tl_arg_process_network_combo:
// mode".
bool tl_arg_process_network_combo(o_stream_t *stream, comline_t *cl, dg_tuple_t *tuple, rope_t *id,
                                  rope_t *method, rope_t *domain, uint16_t *port, rope_t *credential,
                                  rope_t *path, bool *network_used, bool *empty_credential, uint32_t mode);
// Prints the node syntax help for `mode` (0 to 4; another asserts "Illegal mode")
// with the argument letter.
void tl_arg_print_network_help(o_stream_t *stream, uint32_t mode, char letter);

// Component parsers: each reads its component of the node from `position` and
// returns the position after it, or NULL after printing its error and the help.
// ID up to "/", ":" or "@"; security method after "/" up to ":" or "@"; domain (plain
// or "[" IPv6 "]"); port after ":" up to "/" or the end; `tl_arg_check_no_path`
// refuses a "/" in mode 0.
const char *tl_arg_parse_id(o_stream_t *stream, dg_tuple_t *tuple, const char *description, const char *position,
                            uint32_t mode, char letter, rope_t *id);
const char *tl_arg_parse_security_method(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                         const char *position, uint32_t mode, char letter, rope_t *method);
const char *tl_arg_parse_domain(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                const char *position, uint32_t mode, char letter, rope_t *domain);
const char *tl_arg_parse_port(o_stream_t *stream, dg_tuple_t *tuple, const char *description, const char *position,
                              uint32_t mode, char letter, uint16_t *port);
const char *tl_arg_check_no_path(o_stream_t *stream, dg_tuple_t *tuple, const char *description,
                                 const char *position, uint32_t mode, char letter);

// Copies `text` into the empty `out` (else asserts "tl_arg_mask_credential: Argument
// rope is not empty.") with the credential of a node on its first line replaced by
// "*****": everything from the first ":" before the last "@" of that line up to that
// "@". For echoing node texts (or reports that repeat them) in errors and logs.
void tl_arg_mask_credential(const char *text, rope_t *out);

// ---- Credentials ------------------------------------------------------------------

// Reads one line without echo after printing `prompt`, into the empty `rope`.
typedef void (*tl_arg_console_reader_t)(const char *prompt, rope_t *rope);
// Replaces the console reader of `tl_arg_print_credential` (NULL restores the
// terminal's hidden read) and returns the previous one. For tests; not thread-safe.
tl_arg_console_reader_t tl_arg_set_console_reader(tl_arg_console_reader_t reader);
// When `prompt` is set and `credential` is empty, prompts "%s %s credential: "
// (description, server word) and reads a line without echo; when still empty, takes
// the value of the environment variable `variable` (may be NULL). Answers true.
bool tl_arg_print_credential(rope_t *credential, bool prompt, const char *description, const char *variable);

// ---- Limits ------------------------------------------------------------------------

// Parameter M: off without a value means no limit (2^64 - 1), on needs a size
// (`misc_parse_size`, unit 1 byte), neutral gives `default_limit`. True when the
// limit is acceptable and at least `minimum`.
bool tl_arg_process_memory_limit(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple, uint64_t minimum,
                                 uint64_t default_limit, uint64_t *limit);
// Parameter H: off without a value gives 0, neutral `default_limit` (both true);
// on, or off with a value, is refused.
bool tl_arg_process_huge_page_limit(o_stream_t *stream, const comline_t *cl, dg_tuple_t *tuple,
                                    uint64_t default_limit, uint64_t *limit);

// Parses the value of parameter `letter` as an unsigned 32-bit decimal (a real) in
// [minimum, maximum] into `*out` (written on success only). Errors have code
// TL_ERROR_PARSE: the parser's message or the range message, then "Error parsing %s
// argument (%c%c)." (description, sign character, letter).
[[nodiscard]] errstack_t *tl_arg_parse_unsigned_range(const comline_t *cl, const char *description, char letter,
                                                      uint32_t minimum, uint32_t maximum, uint32_t *out);
[[nodiscard]] errstack_t *tl_arg_parse_real_range(const comline_t *cl, const char *description, char letter,
                                                  double minimum, double maximum, double *out);
