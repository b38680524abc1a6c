// The "Authenticate" transaction and its security methods. The server offers the
// methods configured for the selected virtual server; the client picks the one its
// credential names. The SHA methods prove a shared password in both directions
// without sending it: each side draws a random number and sends it with its digest,
// enciphered (AES-CBC, zero IV, no padding) under K = H(H(password)); the client
// then proves H(password) under the session key S = H(K, X, Y), and the -AES methods
// encipher every later parcel with S. "TLS-SHA256-AES256" starts TLS on the
// connection; "None" does nothing (and a client holding a password refuses it).
//
// Known weakness, kept for peers: K is unsalted, so one captured exchange allows
// offline guessing of the password. The password never travels and is never logged.
//
// One connection, one thread; nothing is shared. Misuse is an assertion of module
// "sq_trans_authenticate".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_credential_t;
struct transact_t;

// Security method numbers (2 and 3 are deprecated and have no name).
enum : uint32_t {
    SQ_SECURITY_NONE = 1,
    SQ_SECURITY_SHA_AES = 4,
    SQ_SECURITY_SHA_NONE = 5,
    SQ_SECURITY_SHA256_AES256 = 6,
    SQ_SECURITY_SHA256_NONE = 7,
    SQ_SECURITY_TLS_SHA256_AES256 = 8,
};

// The method number of `text`, compared ignoring case: "None" 1, "SHA-AES" 4,
// "SHA-None" 5, "SHA256-AES256" 6, "SHA256-None" 7, "TLS-SHA256-AES256" 8; 0 for any
// other text (NULL included). Any thread.
uint32_t sq_trans_authenticate_method_from_name(const char *text);
// The name of a method number; numbers without a name assert "Bad security method.".
const char *sq_trans_authenticate_method_name(uint32_t number);
// "Unencrypted", "AES-CBC", "AES256-CBC" or "TLS-AES256". 0 asserts "Invalid
// security method.", 2 and 3 "Deprecated security method: %d", above 8 "Unhandled
// security method: %d.".
const char *sq_trans_authenticate_encryption_name(int32_t number);
// Appends the names of `list` (array of sq_security_entry_t, sq_config.h) joined by
// ", " to the empty `text` (else asserts "Not empty."; a list of other elements
// asserts "Array elements incorrect size.").
void sq_trans_authenticate_methods_text(const array_t *list, rope_t *text);

// Client half. `host` is the host the connection was made to: the TLS method checks
// the server certificate's names against it as well as the chain; NULL checks the
// chain only. Errors: 10028 no common method, 10027 a missing password, a password
// offered to a "None" server or a password the server rejected, 10021 a malformed
// or inconsistent answer, a spoofing suspicion or a lost connection; TLS errors as
// the TLS layer reports them.
[[nodiscard]] errstack_t *sq_trans_authenticate_client(transact_t *transaction, const sq_credential_t *credential,
                                                       const char *host);
// Server half with the virtual server's `list` (array of sq_security_entry_t; empty
// asserts "No security methods specified."): SQ_SERVER_RESULT_OK, or
// SQ_SERVER_RESULT_ABORT after one log line. Raises tl::TransactError when the
// transaction package fails.
int32_t sq_trans_authenticate_server(transact_t *transaction, log_t *log, const array_t *list);
