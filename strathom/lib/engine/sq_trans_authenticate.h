// Security method names and numbers of the "Authenticate" transaction. For now only
// the name lookup that the server configuration needs; the exchanges themselves come
// with the transaction.
#pragma once

#include <cstdint>

// Security method numbers.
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
