// Tags: creation and the conversions to and from hexadecimal text.
#include <cstring>

#include "dstx2_frame.h"
#include "memory/mem_thin.h"
#include "text/misc.h"

namespace {
// A tag is one heap block: a length byte followed by that many value bytes. Creation fixes the
// length, and both text conversions read the width from byte 0 and work on the bytes after it. A
// tag must therefore be created at the right length before hexadecimal text can be parsed into it.
uint8_t *bytes_of(dstx_tag *tag) { return reinterpret_cast<uint8_t *>(tag); }
const uint8_t *bytes_of(const dstx_tag *tag) { return reinterpret_cast<const uint8_t *>(tag); }
}  // namespace

extern "C" uint32_t dstx2_tag_create(dstx_tag **p_tag, uint32_t length, char **message) {
    static constexpr const char *kName = "dstx2_tag_create";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tag, "p_tag", message)) return status;
        // The length has to fit the single leading byte, so 255 passes and 256 is refused. Testing
        // it first also keeps 1 + length below from wrapping to 0 for the largest uint32_t.
        if (length >= 256) {
            dstx2_api_report_error(message, "%s() failed: Tag length too large, maximum %u bytes, %u requested.", kName,
                                   255u, length);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        auto *tag = static_cast<uint8_t *>(mem_alloc(1 + length));
        // Only the length byte is set here; the value bytes still have to be filled in, for
        // example by dstx2_ascii_to_tag. Length 0 is accepted and gives a one-byte block.
        tag[0] = static_cast<uint8_t>(length);
        *p_tag = reinterpret_cast<dstx_tag *>(tag);
        return 0;
    });
}

extern "C" uint32_t dstx2_tag_destroy(dstx_tag *p_tag, char **message) {
    static constexpr const char *kName = "dstx2_tag_destroy";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tag, "p_tag", message)) return status;
        mem_free(p_tag);
        return 0;
    });
}

extern "C" uint32_t dstx2_tag_to_ascii(const dstx_tag *p_tag, char *p_ascii, uint32_t ascii_size, char **message) {
    static constexpr const char *kName = "dstx2_tag_to_ascii";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tag, "p_tag", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_ascii, "p_ascii", message)) return status;
        const uint8_t *tag = bytes_of(p_tag);
        // Each value byte becomes two hex digits, so a 20-byte tag needs 40 characters and the
        // longest tag 510. A larger buffer is accepted.
        uint32_t needed = 2u * tag[0];
        if (ascii_size < needed) {
            dstx2_api_report_error(message, "%s() failed: ASCII output buffer too short, require at least %u bytes.",
                                   kName, needed);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        misc_bintohex_buffer(tag + 1, tag[0], p_ascii, ascii_size);
        if (message != nullptr) *message = nullptr;
        return 0;
    });
}

extern "C" uint32_t dstx2_ascii_to_tag(const char *p_ascii, uint32_t ascii_length, dstx_tag *p_tag, char **message) {
    static constexpr const char *kName = "dstx2_ascii_to_tag";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_ascii, "p_ascii", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tag, "p_tag", message)) return status;
        uint8_t *tag = bytes_of(p_tag);
        // The text must fit the tag exactly: for a 20-byte tag, 39 characters are too short and 41
        // too long. The tag's own length byte decides this and is not changed.
        unsigned long long needed = 2ull * tag[0];
        if (ascii_length != needed) {
            dstx2_api_report_error(message, "%s() failed: Input length too %s, require %llu bytes.", kName,
                                   ascii_length < needed ? "short" : "long", needed);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        // A non-null result is the reason the text was refused, and it goes into the caller's
        // message.
        if (const char *error = misc_hextobin_buffer(p_ascii, ascii_length, tag + 1, tag[0])) {
            dstx2_api_report_error(message, "%s() failed: %s", kName, error);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        if (message != nullptr) *message = nullptr;
        return 0;
    });
}
