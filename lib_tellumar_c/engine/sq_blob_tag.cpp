/*
 * Keeps a byte string of up to 32 bytes between two magic words and copies, compares, serialises,
 * prints and re-enciphers it. Functions that take an existing tag check its magic words first, and
 * those that fill one leave the bytes past its length at zero. Broken calls raise an assertion,
 * while malformed serialised input comes back as an error stack, since it arrives from outside.
 * The raw-byte helpers need no tag object and do not look at magic words.
 */
#include "engine/sq_blob_tag.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "crypto/encrypt.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_blob_tag";

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Sets magics, length and bytes (zeros for NULL bytes). REQUIRES: length <= 32.
void fill(sq_blob_tag_t *tag, const void *bytes, uwide length) {
    tag->magic1 = SQ_BLOB_TAG_MAGIC1;
    memset(tag->data, 0, sizeof tag->data);
    // NULL bytes with a nonzero length are allowed and give that many zero bytes. The test also
    // keeps NULL away from memcpy, which may not receive it even for a count of 0.
    if (bytes != nullptr && length != 0)
        memcpy(tag->data, bytes, length);
    tag->length = length;
    tag->magic2 = SQ_BLOB_TAG_MAGIC2;
}

}  // namespace

void sq_blob_tag_check(const sq_blob_tag_t *tag) {
    if (tag == nullptr) {
        TL_FAIL("Tag is NULL.");
        return;
    }
    if (tag->magic1 != SQ_BLOB_TAG_MAGIC1)
        TL_FAIL("Incorrect starting magic number.");
    else if (tag->magic2 != SQ_BLOB_TAG_MAGIC2)
        TL_FAIL("Incorrect end magic number.");
}

sq_blob_tag_t *sq_blob_tag_create(const void *bytes, uwide length) {
    // Tested before the allocation, so an oversized request allocates nothing.
    if (length > SQ_BLOB_TAG_MAX) {
        TL_FAIL("BLOB tag larger than maximum BLOB tag width.");
        return nullptr;
    }
    auto *tag = static_cast<sq_blob_tag_t *>(mem_alloc(sizeof(sq_blob_tag_t)));
    fill(tag, bytes, length);
    return tag;
}

// The magic words are not checked here, because the storage may still be uninitialised; an
// existing tag is simply overwritten.
void sq_blob_tag_init(sq_blob_tag_t *tag, const void *bytes, uwide length) {
    if (length > SQ_BLOB_TAG_MAX) {
        TL_FAIL("BLOB tag larger than maximum BLOB tag width.");
        return;
    }
    TL_ASSERT(tag != nullptr, "Tag is NULL.");
    if (tag != nullptr)
        fill(tag, bytes, length);
}

sq_blob_tag_t *sq_blob_tag_copy(const sq_blob_tag_t *tag) {
    sq_blob_tag_check(tag);
    return sq_blob_tag_create(tag->data, tag->length);
}

void sq_blob_tag_set(sq_blob_tag_t *tag, const void *bytes, uwide length) {
    sq_blob_tag_check(tag);
    if (length > SQ_BLOB_TAG_MAX) {
        TL_FAIL("BLOB tag width larger than the maximum tag width.");
        return;
    }
    uint8_t source[SQ_BLOB_TAG_MAX] = {};  // the bytes may be the tag's own
    if (bytes != nullptr && length != 0)
        memcpy(source, bytes, length);
    // Shrinking clears the old bytes so that the tail stays zero: going from 20 bytes to 16 leaves
    // bytes 16 to 19 at 0. This would erase the new value too if it pointed into the tag, hence
    // the copy in `source` taken beforehand. Growing needs no clearing, as the copy below covers
    // the old bytes.
    if (length < tag->length)
        memset(tag->data, 0, tag->length);
    memcpy(tag->data, source, length);
    tag->length = length;
}

void sq_blob_tag_finalise(sq_blob_tag_t *tag) {
    sq_blob_tag_check(tag);
    tag->magic1 = SQ_BLOB_TAG_DEAD1;
    tag->magic2 = SQ_BLOB_TAG_DEAD2;
}

void sq_blob_tag_destroy(sq_blob_tag_t *tag) {
    sq_blob_tag_finalise(tag);
    mem_free(tag);
}

const uint8_t *sq_blob_tag_get_data(const sq_blob_tag_t *tag) {
    sq_blob_tag_check(tag);
    return tag->data;
}

uint64_t sq_blob_tag_get_length(const sq_blob_tag_t *tag) {
    sq_blob_tag_check(tag);
    return tag->length;
}

// The lengths decide first, so a 16-byte tag differs from a 20-byte tag that begins with the same
// bytes.
bool sq_blob_tag_equal(const sq_blob_tag_t *a, const sq_blob_tag_t *b) {
    sq_blob_tag_check(a);
    sq_blob_tag_check(b);
    return a->length == b->length && memcmp(a->data, b->data, a->length) == 0;
}

int sq_blob_tag_compare_bytes(const void *a, const void *b, uwide n) {
    int result = n == 0 ? 0 : memcmp(a, b, n);  // memcmp compares as unsigned char
    // memcmp promises just a sign, so its result is reduced to -1, 0 or 1.
    return (result > 0) - (result < 0);
}

bool sq_blob_tag_bytes_equal(const void *a, const void *b, uwide n) { return n == 0 || memcmp(a, b, n) == 0; }

uwide sq_blob_tag_serialised_length(const sq_blob_tag_t *tag) {
    sq_blob_tag_check(tag);
    return tag->length + 1;
}

void sq_blob_tag_serialise(const sq_blob_tag_t *tag, void *buffer, uwide buffer_length, uwide *written) {
    sq_blob_tag_check(tag);
    // The buffer must fit exactly, not merely be large enough: a 16-byte tag takes 17 bytes. The
    // length fits its single byte because a tag holds at most 32.
    if (buffer_length != tag->length + 1) {
        TL_FAIL("Unexpected serialised length.");
        return;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    out[0] = static_cast<uint8_t>(tag->length);
    memcpy(out + 1, tag->data, tag->length);
    *written = tag->length + 1;
}

errstack_t *sq_blob_tag_deserialise(sq_blob_tag_t *tag, const void *buffer, uwide buffer_length,
                                    uwide *consumed) {
    // Outside input: an empty buffer or a length byte above 32 is an error, not an
    // assertion.
    if (buffer_length == 0) {
        errstack_t *error = es_create(ES_CODE_PARSED, "Internal reference #0BF1BD20");
        es_push(error, "Buffer length is too small.");
        return error;
    }
    const auto *in = static_cast<const uint8_t *>(buffer);
    uwide n = in[0];
    // Comes before the width test, so a length byte of 40 in a 10-byte buffer is reported as too
    // small, not as too large. A longer buffer is fine: the caller finds the next field through
    // `*consumed`. The sum cannot overflow, since n is at most 255.
    if (buffer_length < n + 1) {
        errstack_t *error = es_create(ES_CODE_PARSED, "Internal reference #0BF1BD20");
        es_push(error, "Buffer length is too small.");
        return error;
    }
    if (n > SQ_BLOB_TAG_MAX)
        return es_create(ES_CODE_PARSED, "BLOB tag length %llu is larger than the maximum 32.",
                         static_cast<unsigned long long>(n));
    sq_blob_tag_init(tag, in + 1, n);
    *consumed = n + 1;
    return nullptr;
}

void sq_blob_tag_to_hex(const sq_blob_tag_t *tag, char *text) {
    sq_blob_tag_check(tag);
    sq_blob_tag_bytes_to_hex(tag->data, tag->length, text);
}

void sq_blob_tag_bytes_to_hex(const void *bytes, uwide length, char *text) {
    if (length > SQ_BLOB_TAG_MAX) {
        TL_FAIL("BLOB tag larger than maximum BLOB tag width.");
        text[0] = '\0';
        return;
    }
    const auto *in = static_cast<const uint8_t *>(bytes);
    // The high half of a byte comes first: 0xAF becomes "AF". A 16-byte tag fills characters 0 to
    // 31 and its NUL goes to index 32.
    for (uwide i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[in[i] >> 4];
        text[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    text[2 * length] = '\0';
}

errstack_t *sq_blob_tag_check_tag_width(const sq_blob_tag_t *tag, uwide width) {
    sq_blob_tag_check(tag);
    if (tag->length == width)
        return nullptr;
    // The message counts hexadecimal characters, as a user types them: a 20-byte tag against a
    // width of 16 reads "Expecting 32 characters, got 40."
    errstack_t *error = es_create(SQ_ERROR_STORE_INTERNAL,
                                  "The tag argument is not the correct length.\nExpecting %llu characters, got %llu.",
                                  static_cast<unsigned long long>(2 * width),
                                  static_cast<unsigned long long>(2 * tag->length));
    es_push(error, "The tag argument contained an error.");
    return error;
}

uwide sq_blob_tag_translate(const void *input, uwide input_length, encrypt_context *first,
                            encrypt_context *second, void *output, uwide output_capacity, uwide *written) {
    // The two passes are chained, so both must run the same way. What two enciphering contexts
    // produced is undone by two deciphering ones given in the opposite order: the second key
    // first, then the first.
    if (encrypt_is_encrypting(first) != encrypt_is_encrypting(second)) {
        TL_FAIL("Encrypt objects are in different crypt action.");
        *written = 0;
        return 0;
    }
    uint8_t scratch[SQ_BLOB_TAG_MAX];
    uwide produced = 0;
    // A failing cipher reports 0 bytes, which the length check below turns into an
    // assertion rather than a half-translated tag.
    (void)encrypt_process(first, input, input_length, scratch, sizeof scratch, &produced);
    if (produced != input_length) {
        TL_FAIL("Unexpected output length %llu. Expecting %llu.", static_cast<unsigned long long>(produced),
                static_cast<unsigned long long>(input_length));
        *written = 0;
        return 0;
    }
    // Saved because the second pass overwrites `produced`, and its result has to be compared with
    // what the first pass delivered.
    uwide scratch_length = produced;
    (void)encrypt_process(second, scratch, scratch_length, output, output_capacity, &produced);
    memset(scratch, 0, sizeof scratch);
    if (produced != scratch_length) {
        TL_FAIL("Unexpected output length %llu. Expecting %llu.", static_cast<unsigned long long>(produced),
                static_cast<unsigned long long>(scratch_length));
        *written = 0;
        return 0;
    }
    *written = produced;
    return produced;
}
