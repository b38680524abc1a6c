/*
 * Conducts the text exchange that comes before the transaction protocol on a connection. The
 * server sends a greeting and a prompt, then answers command lines until one asks for the switch,
 * which it confirms with OK. The client half plays the other end: it reads the greeting up to the
 * prompt, sends the switch command and expects that OK. Both depend on the same prompt text and on
 * the "QNIP-V1" opening, so a change on one side must be matched on the other.
 */
#include "engine/sq_trans_interactive.h"

#include <cctype>
#include <string>

#include "base/errstack.h"
#include "engine/sq_trans.h"
#include "engine/sq_server_transaction.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "text/rope.h"

namespace {

constexpr const char *PROMPT = "Command> ";

// Empty text succeeds without a write. Other text is flushed at once, because the peer waits for
// it before it answers.
bool send(cs_t *connection, const std::string &text) {
    return text.empty() || (cs_write(connection, text.data(), static_cast<int64_t>(text.size())) && cs_flush(connection));
}

// A reply line: the text, "\r" and a line feed.
bool line(cs_t *connection, const std::string &text) { return send(connection, text + "\r\n"); }

// The local address as numeric text: a client that has not logged in must not make the
// server ask a name service anything (the query would leave the host and could stall).
std::string local_name(cs_t *connection) {
    rope_t *name = rope_create("");
    errstack_t *error = tl_net_addr_to_text(cs_get_local_address(connection), TL_NET_ADDR_NUMERIC, name);
    std::string text = error == nullptr ? rope_get_string(name) : "<cannot reverse map>";
    if (error != nullptr)
        es_destroy(error);
    rope_destroy(name);
    return text;
}

// One command line: printable ASCII only, terminal-protocol commands (255 and the
// next byte, one more for 251 to 254) dropped, blanks trimmed. False when the input
// ended before a line feed or the peer sent more than the text phase allows.
bool read_line(cs_t *connection, uint64_t *total, std::string *out) {
    std::string text;
    // Counts the bytes of a terminal command still to be dropped. After 255 it is 2; the sequence
    // 255, 253, 1 takes it to 1 and then 0, while 255, 241 sets it to 0 at the second byte, so the
    // byte after that is text again.
    int skip = 0;
    for (;;) {
        uint8_t c = 0;
        if (cs_read(connection, &c, 1) != 1)
            return false;
        // Counts dropped bytes as well, and the total runs on across lines, so blank lines use up
        // the allowance too.
        if (++*total > SQ_TRANS_INTERACTIVE_INPUT_LIMIT)
            return false;
        if (skip > 0) {
            --skip;
            if (skip == 1 && (c < 251 || c > 254))
                skip = 0;  // a two-byte command
            continue;
        }
        if (c == 255) {
            skip = 2;
            continue;
        }
        if (c == '\n')
            break;
        // The "\r" of a "\r\n" line end is dropped here, so "QUIT\r\n" gives "QUIT".
        if (c >= 32 && c <= 126)
            text += static_cast<char>(c);
    }
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    *out = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    return true;
}

// ---- Client ------------------------------------------------------------------------------

errstack_t *incompatible(const char *text) { return es_create(SQ_ERROR_PROTOCOL_VERSION, "%s", text); }

constexpr const char *COMPATIBLE = "This server appears to be a Strathom-compatible server. However, ";

// The input ended after "QNIP": the connection's own error, else the QNIP-phase text.
errstack_t *ended(cs_t *connection) {
    if (errstack_t *error = cs_get_read_error(connection))
        return error;
    if (errstack_t *error = cs_get_write_error(connection))
        return error;
    return es_create(SQ_ERROR_PROTOCOL_VERSION, "%sit terminated the connection during the QNIP phase.", COMPATIBLE);
}

}  // namespace

// Takes no more from the connection than the expected text. Returns null once the server has
// confirmed the switch; otherwise the wording tells a stranger (no "QNIP"), an unknown protocol
// variant and a broken exchange apart.
errstack_t *sq_trans_check_greeting(cs_t *connection) {
    auto next = [connection](char *c) { return cs_read(connection, c, 1) == 1; };
    char c = 0;
    if (!next(&c)) {
        // A server that accepted but does not greet (stopped, swamped) is a network
        // failure the caller may retry, not a stranger.
        if (cs_read_timed_out(connection)) {
            errstack_t *error = cs_get_read_error(connection);
            es_set_code(error, SQ_ERROR_NETWORK);
            es_push(error, "The server did not greet within the connect time limit.");
            return error;
        }
        return incompatible("This server has either terminated the connection unexpectedly or is not a "
                            "Strathom-compatible server.");
    }
    // The first byte is already in `c`, and the loop reads ahead for the next one. It leaves at
    // index 3 without reading, so just the four letters are consumed.
    for (int i = 0;; ++i) {
        if (c != "QNIP"[i])
            return incompatible("This server is not a Strathom-compatible server. It did not greet with \"QNIP\" "
                                "following connection.");
        if (i == 3)
            break;
        if (!next(&c))
            return incompatible("This server is not a Strathom-compatible server. It did not greet with \"QNIP\" "
                                "following connection.");
    }
    const std::string unknown = std::string(COMPATIBLE) + "it is running a version of the QNIP protocol unknown to "
                                                          "this client.";
    if (!next(&c))
        return ended(connection);
    if (c != '-')
        return incompatible(unknown.c_str());
    if (!next(&c))
        return ended(connection);
    // Two continuations are known: "QNIP-EXHAUSTED" from a full server, reported as busy, and
    // "QNIP-V1", which goes on to the greeting.
    if (c == 'E') {
        for (const char *rest = "XHAUSTED"; *rest != '\0'; ++rest) {
            if (!next(&c))
                return ended(connection);
            if (c != *rest)
                return incompatible(unknown.c_str());
        }
        return es_create(SQ_ERROR_NETWORK_BUSY,
                         "The server has reached its maximum number of client connections. It is unable to service "
                         "this request at this time.");
    }
    if (c != 'V')
        return incompatible(unknown.c_str());
    if (!next(&c))
        return ended(connection);
    if (c != '1')
        return incompatible(unknown.c_str());
    std::string greeting;
    const std::string prompt = std::string("\r\n") + PROMPT;
    for (;;) {
        if (!next(&c))
            return ended(connection);
        greeting += c;
        // The prompt ends in a blank, so the comparison is made on blanks alone. It must follow a
        // line break, so "Command> " in the middle of a greeting line does not end the greeting.
        if (c == ' ' && greeting.size() >= prompt.size() &&
            greeting.compare(greeting.size() - prompt.size(), prompt.size(), prompt) == 0)
            break;
        if (greeting.size() > SQ_TRANS_GREETING_MAX)
            return es_create(SQ_ERROR_PROTOCOL_VERSION, "%sits greeting message was implausibly long.", COMPATIBLE);
    }
    if (!send(connection, "QNTP-V1\r\n"))
        return ended(connection);
    char reply[4] = {};
    // Exactly four bytes are read, leaving whatever follows to the transaction protocol.
    if (cs_read(connection, reply, 4) != 4 || std::string(reply, 4) != "OK\r\n")
        return es_create(SQ_ERROR_PROTOCOL_VERSION, "%sit did not reply OK in response to the QNTP-V1 command.",
                         COMPATIBLE);
    return nullptr;
}

// Returns the OK result in one case, after "QNTP-V1" was answered; leaving by QUIT, a failed
// write, ended input and the input limit give the abort result.
int32_t sq_trans_interactive_session(cs_t *connection, log_t *log) {
    rope_t *banner = rope_create("");
    sq_trans_own_banner(banner);
    // The client's check depends on the first seven characters and on the final line break, which
    // the prompt must follow.
    const std::string greeting =
        "QNIP-V1 protocol on " + local_name(connection) + ":" + std::to_string(cs_get_local_port(connection)) +
        ".\r\nThis is " + rope_get_string(banner) +
        " for Win32.\r\n"
        "Copyright (c) the Strathom developers. All rights reserved.\r\n"
        "To the extent permitted by law, all liability is excluded,\r\n"
        "including contractual, tort and other forms.\r\n"
        "Type HELP for help and QUIT to end the session.\r\n";
    rope_destroy(banner);
    if (!send(connection, greeting))
        return SQ_SERVER_RESULT_ABORT;
    uint64_t total = 0;
    for (;;) {
        std::string command;
        if (!send(connection, PROMPT) || !read_line(connection, &total, &command))
            return SQ_SERVER_RESULT_ABORT;
        // Tested before the upper-casing below: "YOHO" must be in capitals, and text may follow
        // it.
        if (command.compare(0, 4, "YOHO") == 0 && !line(connection, "BOTRUM"))
            return SQ_SERVER_RESULT_ABORT;
        if (command.empty())
            continue;
        log_printf_optional(log, LOG_LEVEL_DEBUG, "sq_trans_interactive", "QNIP-V1 command \"%s\".", command.c_str());
        // Makes the commands case-insensitive; the log line above keeps the case as typed, while
        // the unknown-command reply shows capitals.
        for (char &ch : command)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        bool sent = true;
        if (command == "QNTP-V1")
            return line(connection, "OK") ? SQ_SERVER_RESULT_OK : SQ_SERVER_RESULT_ABORT;
        if (command == "QUIT" || command == "EXIT" || command == "LOGOUT" || command == "BYE")
            return SQ_SERVER_RESULT_ABORT;
        if (command == "HELP")
            sent = line(connection, "   HELP            - Writes out this help message.") &&
                   line(connection, "   QNTP-V1         - Switch to the Strathom Network Transaction Protocol V1.") &&
                   line(connection, "                     You should only attempt this if you are a computer.") &&
                   line(connection, "   QUIT            - Terminates the interactive session.") &&
                   line(connection, "                     (EXIT, LOGOUT and BYE also work).");
        else if (command == "TESTING123")
            sent = line(connection, "Loud and clear!");
        else
            sent = line(connection, "Unknown command \"" + command + "\".");
        if (!sent)
            return SQ_SERVER_RESULT_ABORT;
    }
}
