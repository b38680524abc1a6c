// Credentials: how a client proves itself to a storage server: a password for one
// of the password methods, certificate files read into a TLS context, or a
// certificate string (CA file, certificate file, key file and an optional CRL file
// separated by colons) that the server configuration reads.
//
// A credential is immutable after creation; whoever creates it destroys it. Misuse
// is an assertion of module "sq_credential".
#pragma once

#include <cstdint>

struct errstack_t;
struct rope_t;
struct tl_secure_socket_t;

constexpr uint32_t SQ_CREDENTIAL_MAGIC1 = 0xF74366AC;
constexpr uint32_t SQ_CREDENTIAL_MAGIC2 = 0xEE2F3F70;
constexpr uint32_t SQ_CREDENTIAL_DEAD1 = 0x08BC9953;
constexpr uint32_t SQ_CREDENTIAL_DEAD2 = 0x11D0C08F;

// Certificate formats.
constexpr uint32_t SQ_CREDENTIAL_FORMAT_CERTIFICATE = 0x0A5B4F12;
constexpr uint32_t SQ_CREDENTIAL_FORMAT_PASSWORD = 0x06E3F227;

// "credential".
struct sq_credential_t {
    uint32_t magic1;
    int32_t method;
    rope_t *password;  // NULL in a certificate credential
    uint32_t format;
    rope_t *ca_file;
    rope_t *certificate_file;
    rope_t *key_file;
    rope_t *crl_file;  // NULL when there is none
    tl_secure_socket_t *context;  // certificate files: the TLS context read from them; else NULL
    uint32_t magic2;
};

// A credential from a security method name (ignoring case) and one text: "None"
// takes only an empty text (else code 8 "Security method does not take a
// password."); methods 4 to 7 take the text as the password; "TLS-SHA256-AES256"
// takes a certificate string (below). An empty name with an empty text is a "None"
// credential; any other name is code 8 "Invalid security method.". NULL and the
// credential in `*out` (the caller's), or the error. NULL arguments assert
// "Security method is NULL.", "Credential is NULL.".
[[nodiscard]] errstack_t *sq_credential_create(const char *method_name, const char *text, sq_credential_t **out);
// A password credential of `method` (1 or 4 to 7, else asserts "Security method does
// not take a password."); NULL counts as the empty password. The caller owns it.
sq_credential_t *sq_credential_create_password(uint32_t method, const char *password);
// A certificate credential of `method` (8) and `format` (asserted as below) whose
// CA certificate, certificate, key and optional CRL (`crl_file` may be NULL) are
// read now into a TLS context. NULL and the credential in `*out`, or code 50004
// naming the file or resource that failed. NULL names assert "cacert file cannot be
// NULL.", "cert file cannot be NULL.", "key file cannot be NULL.".
[[nodiscard]] errstack_t *sq_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                                 const char *ca_file, const char *certificate_file,
                                                                 const char *key_file, const char *crl_file,
                                                                 sq_credential_t **out);
// The TLS context of a certificate credential, else NULL.
const tl_secure_socket_t *sq_credential_get_context(const sq_credential_t *credential);
const tl_secure_socket_t *sq_credential_get_tls_context(const sq_credential_t *credential);
int32_t sq_credential_get_method(const sq_credential_t *credential);
// The method's name ("None", "SHA-AES", ...).
const char *sq_credential_get_method_name(const sq_credential_t *credential);
uint32_t sq_credential_get_format(const sq_credential_t *credential);
// A new rope (the caller's; it holds a secret, wipe it with rope_zero): "%s:%s:%s"
// of the CA, certificate and key files and ":%s" of a non-empty CRL file for a
// certificate credential, else a copy of the password.
rope_t *sq_credential_get_text(const sq_credential_t *credential);
// The password (owned by the credential). A certificate credential asserts
// "Security method does not hold a password.".
const char *sq_credential_get_password(const sq_credential_t *credential);
// Parses `text` into a certificate credential of `method` (8, else asserts "Security
// method does not take certificates.") and `format` (SQ_CREDENTIAL_FORMAT_CERTIFICATE,
// else asserts "Certificate format not supported."): the CA, certificate and key
// files and an optional CRL file separated by colons, whose TLS context is read now.
// A piece of one character followed by another piece is joined with it (a drive
// letter). With `tolerate_missing_crl` a CRL file that does not exist is dropped with
// the Warning "Ignoring missing CRL file %s.". NULL and the credential in `*out` (the
// caller's), or code 8: "Not enough files in the credential string.", "Too many
// files in the credential string.", "File name invalid the credential string.", or
// the TLS context's error.
[[nodiscard]] errstack_t *sq_credential_parse_certificate_string(uint32_t method, uint32_t format, const char *text,
                                                                 bool tolerate_missing_crl, sq_credential_t **out);
// The same without the tolerance.
[[nodiscard]] errstack_t *sq_credential_create_certificate_string(uint32_t method, uint32_t format, const char *text,
                                                                  sq_credential_t **out);
// The file names (owned by the credential); the CRL getter answers NULL when there
// is none. A credential of another method asserts "Security method does not hold
// certificates.".
const char *sq_credential_get_ca_file(const sq_credential_t *credential);
const char *sq_credential_get_certificate_file(const sq_credential_t *credential);
const char *sq_credential_get_key_file(const sq_credential_t *credential);
const char *sq_credential_get_crl_file(const sq_credential_t *credential);
// Frees the credential and its TLS context (the password, if any, is wiped first).
void sq_credential_destroy(sq_credential_t *credential);
// Asserts "Credential is NULL.", "MAG1.", "MAG2.".
void sq_credential_check(const sq_credential_t *credential);
