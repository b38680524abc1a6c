#include "engine/sq_trans_authenticate.h"

#include "text/tl_string.h"

namespace {

struct method_name_t {
    uint32_t number;
    const char *name;
};

constexpr method_name_t METHODS[] = {
    {SQ_SECURITY_NONE, "None"},
    {SQ_SECURITY_SHA_AES, "SHA-AES"},
    {SQ_SECURITY_SHA_NONE, "SHA-None"},
    {SQ_SECURITY_SHA256_AES256, "SHA256-AES256"},
    {SQ_SECURITY_SHA256_NONE, "SHA256-None"},
    {SQ_SECURITY_TLS_SHA256_AES256, "TLS-SHA256-AES256"},
};

}  // namespace

uint32_t sq_trans_authenticate_method_from_name(const char *text) {
    if (text == nullptr)
        return 0;
    for (const method_name_t &method : METHODS)
        if (tl_string_equal(text, method.name, TL_CASE_INSENSITIVE))
            return method.number;
    return 0;
}
