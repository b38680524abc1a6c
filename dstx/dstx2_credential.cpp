// Credentials: a password for one security method, or TLS certificate files.
#include "base/assertion.h"
#include "dstx2_handle.h"
#include "engine/sq_credential.h"
#include "engine/sq_trans_authenticate.h"
#include "memory/mem_thin.h"

namespace {

// Wraps an engine credential in a checked handle that remembers the caller's method code. Both
// create calls turn that code into the engine's method through one table, refuse methods of the
// other sort, and build the handle after the checks have passed. Other API calls validate a handle
// with dstx2_api_check_credential(), and destroy releases the engine credential together with its
// wrapper.
struct method_code_t {
    int32_t code;
    uint32_t method;
};

// Both directions of use depend on this table alone: a method missing here is refused by both
// create calls.
constexpr method_code_t kMethods[] = {
    {DSTX2_SECURITY_NONE, SQ_SECURITY_NONE},
    {DSTX2_SECURITY_SHA_AES, SQ_SECURITY_SHA_AES},
    {DSTX2_SECURITY_SHA_NONE, SQ_SECURITY_SHA_NONE},
    {DSTX2_SECURITY_SHA256_AES256, SQ_SECURITY_SHA256_AES256},
    {DSTX2_SECURITY_SHA256_NONE, SQ_SECURITY_SHA256_NONE},
    {DSTX2_SECURITY_TLS_SHA256_AES256, SQ_SECURITY_TLS_SHA256_AES256},
};

// Keeps the caller's code, not the engine's method. The engine credential starts as null and the
// caller must fill it in before handing the handle out.
dstx_credential *credential_alloc(int32_t code) {
    auto *credential = static_cast<dstx_credential *>(mem_alloc(sizeof(dstx_credential)));
    *credential = dstx_credential{DSTX2_CREDENTIAL_MAGIC1, code, nullptr, DSTX2_CREDENTIAL_MAGIC2};
    return credential;
}

uint32_t invalid_method(const char *name, char **message) {
    dstx2_api_report_error(message, "%s() failed: The 'security_method' argument does not contain a valid security method.",
                           name);
    return DSTX2_STATUS_INVALID_ARGUMENT;
}

}  // namespace

// The result 0 means "not found", so an entry whose engine method were 0 would be refused as
// invalid too.
uint32_t dstx2_security_method_from_code(int32_t code) {
    for (const method_code_t &entry : kMethods)
        if (entry.code == code) return entry.method;
    return 0;
}

uint32_t dstx2_api_check_credential(const char *name, const dstx_credential *credential, const char *parameter,
                                    char **text) {
    // Returns at once for null, with the same wording as other missing parameters, so the marker
    // words below are not read through a null pointer.
    if (credential == nullptr) return dstx2_api_check_parameter(name, credential, parameter, text);
    if (credential->magic1 != DSTX2_CREDENTIAL_MAGIC1 || credential->magic2 != DSTX2_CREDENTIAL_MAGIC2) {
        dstx2_api_report_error(text, "%s() failed: Parameter \"%s\" is not valid.", name, parameter);
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    return 0;
}

extern "C" uint32_t dstx2_credential_create_password(int32_t security_method, const char *password, uint64_t flags,
                                                     dstx_credential **p_credential, char **message) {
    static constexpr const char *kName = "dstx2_credential_create_password";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_credential, "p_credential", message)) return status;
        // Tested before the method, so a null password is refused whatever method was asked for.
        if (uint32_t status = dstx2_api_check_parameter(kName, password, "password", message)) return status;
        uint32_t method = dstx2_security_method_from_code(security_method);
        if (method == 0) return invalid_method(kName, message);
        // The TLS method works with certificate files and belongs to the other create call; the
        // remaining methods in the table are accepted here.
        if (method == SQ_SECURITY_TLS_SHA256_AES256) {
            dstx2_api_report_error(message, "%s() failed: The selected security method cannot contain a password.",
                                   kName);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        // Allocated after the last refusal, so a refused call has nothing to free and leaves
        // *p_credential untouched.
        dstx_credential *credential = credential_alloc(security_method);
        credential->credential = sq_credential_create_password(method, password);
        *p_credential = credential;
        return 0;
    });
}

extern "C" uint32_t dstx2_credential_create_certificate_files(int32_t security_method, int32_t certificate_format,
                                                              const char *cacert_file, const char *cert_file,
                                                              const char *key_file, const char *crl_file,
                                                              uint64_t flags, dstx_credential **p_credential,
                                                              char **message) {
    static constexpr const char *kName = "dstx2_credential_create_certificate_files";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_credential, "p_credential", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, cacert_file, "cacert_file", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, cert_file, "cert_file", message)) return status;
        // The last of the required files. crl_file has no such check, and a null one is handed to
        // the engine call as it is.
        if (uint32_t status = dstx2_api_check_parameter(kName, key_file, "key_file", message)) return status;
        // Comes before the method test: with both arguments wrong, the caller hears about the
        // format.
        if (certificate_format != DSTX2_CERTIFICATE_FORMAT_PEM) {
            dstx2_api_report_error(message, "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                                   kName);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        uint32_t method = dstx2_security_method_from_code(security_method);
        if (method == 0) return invalid_method(kName, message);
        // The mirror of the password call: a method valid there is refused here, so no method is
        // accepted by both.
        if (method != SQ_SECURITY_TLS_SHA256_AES256) {
            dstx2_api_report_error(message, "%s() failed: The selected security method cannot contain certificate files.",
                                   kName);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        sq_credential_t *engine_credential = nullptr;
        // The engine credential is made before the wrapper. If this fails, the function returns
        // with no wrapper allocated, and the error stack supplies both the status and the message
        // text.
        if (errstack_t *error = sq_credential_create_certificate_files(
                method, SQ_CREDENTIAL_FORMAT_CERTIFICATE, cacert_file, cert_file, key_file, crl_file, &engine_credential)) {
            uint32_t status = 0;
            dstx2_api_error_from_stack(error, kName, &status, message);
            return status;
        }
        dstx_credential *credential = credential_alloc(security_method);
        credential->credential = engine_credential;
        *p_credential = credential;
        return 0;
    });
}

extern "C" uint32_t dstx2_credential_destroy(dstx_credential *p_credential, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_credential_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_credential(kName, p_credential, "p_credential", message)) return status;
        // Inverting the first marker ends the handle's validity before its contents are released.
        // The pointer was passed by value, so the caller's variable keeps the old address and must
        // not be used again.
        p_credential->magic1 = ~DSTX2_CREDENTIAL_MAGIC1;
        sq_credential_destroy(p_credential->credential);  // wipes the password
        mem_free(p_credential);
        return 0;
    });
}
