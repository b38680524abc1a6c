/*
 * Turns passwords and certificate files into credential records and reads them back. Creation by
 * method name picks the route: password methods store the text, while the TLS method goes through
 * the colon parser to the certificate file creator, which reads the TLS context before it
 * allocates a record. Both routes end in one allocator that stamps the magic words checked by the
 * getters and by destruction. The creators that can fail clear the output first, so an error
 * leaves NULL there.
 */
#include "engine/sq_credential.h"

#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/file.h"
#include "low/low_log.h"
#include "engine/sq_trans_authenticate.h"
#include "memory/mem_thin.h"
#include "net/tl_secure_socket.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_credential";

namespace {

// Gate for the four file name getters: a password credential is stopped here, before its NULL file
// ropes are read. Returning the credential lets the getters chain the call.
const sq_credential_t *certificates_of(const sq_credential_t *credential) {
    sq_credential_check(credential);
    TL_ASSERT(credential->method == static_cast<int32_t>(SQ_SECURITY_TLS_SHA256_AES256),
              "Security method does not hold certificates.");
    return credential;
}

}  // namespace

namespace {

// Starts from an all-NULL record, which destruction relies on to tell the ropes and context that
// were set from those that were not.
sq_credential_t *credential_alloc(uint32_t method, uint32_t format) {
    auto *credential = static_cast<sq_credential_t *>(mem_alloc(sizeof(sq_credential_t)));
    *credential = sq_credential_t{};
    credential->magic1 = SQ_CREDENTIAL_MAGIC1;
    credential->method = static_cast<int32_t>(method);
    credential->format = format;
    credential->magic2 = SQ_CREDENTIAL_MAGIC2;
    return credential;
}

}  // namespace

sq_credential_t *sq_credential_create_password(uint32_t method, const char *password) {
    // The range test works because the password methods are numbered consecutively, 4 to 7; method
    // 1 stands apart.
    TL_ASSERT(method == SQ_SECURITY_NONE || (method >= SQ_SECURITY_SHA_AES && method <= SQ_SECURITY_SHA256_NONE),
              "Security method does not take a password.");
    sq_credential_t *credential = credential_alloc(method, SQ_CREDENTIAL_FORMAT_PASSWORD);
    // NULL becomes an empty rope, so a password credential has a rope here and the getters can
    // tell it from a certificate credential.
    credential->password = rope_create(password != nullptr ? password : "");
    return credential;
}

errstack_t *sq_credential_create_certificate_files(uint32_t method, uint32_t format, const char *ca_file,
                                                   const char *certificate_file, const char *key_file,
                                                   const char *crl_file, sq_credential_t **out) {
    TL_ASSERT(method == SQ_SECURITY_TLS_SHA256_AES256, "Security method does not take certificates.");
    TL_ASSERT(format == SQ_CREDENTIAL_FORMAT_CERTIFICATE, "Certificate format not supported.");
    TL_ASSERT(ca_file != nullptr, "cacert file cannot be NULL.");
    TL_ASSERT(certificate_file != nullptr, "cert file cannot be NULL.");
    TL_ASSERT(key_file != nullptr, "key file cannot be NULL.");
    *out = nullptr;
    tl_secure_socket_t *context = nullptr;
    // Read before the record is allocated, so a failure can return with no record to free.
    if (errstack_t *error = tl_secure_socket_context_create(ca_file, certificate_file, key_file, crl_file, &context))
        return error;
    sq_credential_t *credential = credential_alloc(method, format);
    credential->ca_file = rope_create(ca_file);
    credential->certificate_file = rope_create(certificate_file);
    credential->key_file = rope_create(key_file);
    credential->crl_file = crl_file == nullptr ? nullptr : rope_create(crl_file);
    // From here the credential owns the context and destroys it.
    credential->context = context;
    *out = credential;
    return nullptr;
}

const tl_secure_socket_t *sq_credential_get_context(const sq_credential_t *credential) {
    sq_credential_check(credential);
    return credential->context;
}

const char *sq_credential_get_password(const sq_credential_t *credential) {
    sq_credential_check(credential);
    TL_ASSERT(credential->password != nullptr, "Security method does not hold a password.");
    return credential->password == nullptr ? "" : rope_get_string(credential->password);
}

const tl_secure_socket_t *sq_credential_get_tls_context(const sq_credential_t *credential) {
    return sq_credential_get_context(credential);
}

int32_t sq_credential_get_method(const sq_credential_t *credential) {
    sq_credential_check(credential);
    return credential->method;
}

const char *sq_credential_get_method_name(const sq_credential_t *credential) {
    sq_credential_check(credential);
    return sq_trans_authenticate_method_name(static_cast<uint32_t>(credential->method));
}

uint32_t sq_credential_get_format(const sq_credential_t *credential) {
    sq_credential_check(credential);
    return credential->format;
}

rope_t *sq_credential_get_text(const sq_credential_t *credential) {
    sq_credential_check(credential);
    if (credential->method != static_cast<int32_t>(SQ_SECURITY_TLS_SHA256_AES256))
        return rope_copy(credential->password);
    // Same order and separator as the parser reads: ca.pem, cert.pem and key.pem give
    // "ca.pem:cert.pem:key.pem", and a CRL file adds a fourth piece.
    rope_t *text = rope_create_printf("%s:%s:%s", rope_get_string(credential->ca_file),
                                      rope_get_string(credential->certificate_file),
                                      rope_get_string(credential->key_file));
    if (credential->crl_file != nullptr && !rope_is_empty(credential->crl_file))
        rope_append_printf(text, ":%s", rope_get_string(credential->crl_file));
    return text;
}

errstack_t *sq_credential_create(const char *method_name, const char *text, sq_credential_t **out) {
    TL_ASSERT(method_name != nullptr, "Security method is NULL.");
    TL_ASSERT(text != nullptr, "Credential is NULL.");
    *out = nullptr;
    // Still answers with an error if the assertions return, before either text is read.
    if (method_name == nullptr || text == nullptr)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid security method.");
    const uint32_t method = sq_trans_authenticate_method_from_name(method_name);
    switch (method) {
    case SQ_SECURITY_NONE:
        // A password given with "None" is refused rather than ignored, so the caller learns that
        // it would not be used.
        if (text[0] != '\0')
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Security method does not take a password.");
        *out = sq_credential_create_password(method, "");
        return nullptr;
    case SQ_SECURITY_SHA_AES:
    case SQ_SECURITY_SHA_NONE:
    case SQ_SECURITY_SHA256_AES256:
    case SQ_SECURITY_SHA256_NONE:
        *out = sq_credential_create_password(method, text);
        return nullptr;
    case SQ_SECURITY_TLS_SHA256_AES256:
        // No tolerance on this route: a CRL name is passed on whether or not its file exists.
        return sq_credential_parse_certificate_string(method, SQ_CREDENTIAL_FORMAT_CERTIFICATE, text, false, out);
    default:
        // Only both texts empty count as "None"; an empty name with the text "abc" falls through
        // to the error.
        if (method_name[0] == '\0' && text[0] == '\0') {
            *out = sq_credential_create_password(SQ_SECURITY_NONE, "");
            return nullptr;
        }
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid security method.");
    }
}

errstack_t *sq_credential_create_certificate_string(uint32_t method, uint32_t format, const char *text,
                                                    sq_credential_t **out) {
    return sq_credential_parse_certificate_string(method, format, text, false, out);
}

errstack_t *sq_credential_parse_certificate_string(uint32_t method, uint32_t format, const char *text,
                                                   bool tolerate_missing_crl, sq_credential_t **out) {
    TL_ASSERT(method == SQ_SECURITY_TLS_SHA256_AES256, "Security method does not take certificates.");
    TL_ASSERT(format == SQ_CREDENTIAL_FORMAT_CERTIFICATE, "Certificate format not supported.");
    TL_ASSERT(text != nullptr, "Certificate string is NULL.");
    *out = nullptr;
    std::vector<std::string> pieces;
    std::string piece;
    // The terminating zero is handled like a colon, so the last piece is stored before the loop
    // ends.
    for (const char *p = text;; ++p) {
        if (*p == ':' || *p == '\0') {
            // Empty pieces are dropped: "a.pem::b.pem:" gives just a.pem and b.pem.
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
            if (*p == '\0')
                break;
        } else {
            piece += *p;
        }
    }
    if (pieces.size() < 3)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Not enough files in the credential string.");
    // Four names, each split at most into a drive letter and a path, make 8 pieces.
    if (pieces.size() > 8)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Too many files in the credential string.");
    std::string names[4];
    size_t next = 0;
    // Rejoins drive letters cut off by the split. "C:\ca.pem:cert.pem:key.pem" arrives as four
    // pieces; the first name takes C and \ca.pem, the next two take one piece each, and the fourth
    // stays empty, meaning no CRL.
    for (std::string &name : names) {
        if (next >= pieces.size())
            break;
        name = pieces[next++];
        if (name.size() == 1 && next < pieces.size())
            name += ":" + pieces[next++];
    }
    // Catches what the piece count cannot: "C:\ca.pem:cert.pem" has three pieces but only two
    // names once joined, so the key name is empty. A lone last letter fails too, as it has no
    // piece to join. The CRL name alone may be empty.
    if (names[0].size() < 2 || names[1].size() < 2 || names[2].size() < 2 || names[3].size() == 1)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "File name invalid the credential string.");
    if (!names[3].empty() && tolerate_missing_crl) {
        bool exists = false;
        // A failure of the existence check itself is returned and not taken as a missing file.
        if (errstack_t *error = file_exists(names[3].c_str(), &exists))
            return error;
        if (!exists) {
            (void)low_log_printf(LOG_LEVEL_WARNING, AS_MODULE, "Ignoring missing CRL file %s.", names[3].c_str());
            // An empty name is handed on as NULL below, so the context is read without a CRL and
            // the credential records none.
            names[3].clear();
        }
    }
    return sq_credential_create_certificate_files(method, format, names[0].c_str(), names[1].c_str(),
                                                  names[2].c_str(), names[3].empty() ? nullptr : names[3].c_str(),
                                                  out);
}

const char *sq_credential_get_ca_file(const sq_credential_t *credential) {
    return rope_get_string(certificates_of(credential)->ca_file);
}

const char *sq_credential_get_certificate_file(const sq_credential_t *credential) {
    return rope_get_string(certificates_of(credential)->certificate_file);
}

const char *sq_credential_get_key_file(const sq_credential_t *credential) {
    return rope_get_string(certificates_of(credential)->key_file);
}

const char *sq_credential_get_crl_file(const sq_credential_t *credential) {
    const sq_credential_t *c = certificates_of(credential);
    return c->crl_file == nullptr ? nullptr : rope_get_string(c->crl_file);
}

void sq_credential_destroy(sq_credential_t *credential) {
    // A second destroy, or a damaged record, should fail here before anything is freed.
    sq_credential_check(credential);
    // Marked dead before the teardown, so a check made meanwhile already fails.
    credential->magic1 = SQ_CREDENTIAL_DEAD1;
    if (credential->context != nullptr)
        tl_secure_socket_context_destroy(credential->context);
    for (rope_t *rope : {credential->password, credential->ca_file, credential->certificate_file,
                         credential->key_file, credential->crl_file}) {
        if (rope == nullptr)
            continue;
        // Wiping has to precede the free, since afterwards the text could no longer be reached. It
        // covers the file names as well as the password.
        rope_zero(rope);
        rope_destroy(rope);
    }
    credential->magic2 = SQ_CREDENTIAL_DEAD2;
    mem_free(credential);
}

void sq_credential_check(const sq_credential_t *credential) {
    // Comes first because the two tests after it read the record. The magic words sit at its two
    // ends, so an overwrite from either side is likely to show.
    TL_ASSERT(credential != nullptr, "Credential is NULL.");
    TL_ASSERT(credential->magic1 == SQ_CREDENTIAL_MAGIC1, "MAG1.");
    TL_ASSERT(credential->magic2 == SQ_CREDENTIAL_MAGIC2, "MAG2.");
}
