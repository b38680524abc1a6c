// BLOB tags: the identifier under which a BLOB is stored, found, retrieved and
// deleted. A tag is a byte string of 0 to 32 bytes with its length; its text form is
// upper-case hexadecimal, two characters per byte, and its serialised form is one
// length byte followed by the bytes.
//
// The tag object accepts any length up to 32; only the width check ties a tag to a
// store. A tag has no lock; it belongs to its holder. Every operation on a tag
// object checks it first (`sq_blob_tag_check`). Broken invariants (lengths above 32,
// wrong serialised buffer lengths, bad objects) are assertions of module
// "sq_blob_tag".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

constexpr uint32_t SQ_BLOB_TAG_MAGIC1 = 0xD5247490;
constexpr uint32_t SQ_BLOB_TAG_MAGIC2 = 0xE7EA8144;
constexpr uint32_t SQ_BLOB_TAG_DEAD1 = 0x2ADB8B6F;
constexpr uint32_t SQ_BLOB_TAG_DEAD2 = 0x18157EBB;

// Largest tag in bytes, and the text buffer that holds any tag's text form.
constexpr uwide SQ_BLOB_TAG_MAX = 32;
constexpr uwide SQ_BLOB_TAG_HEX_SIZE = 2 * SQ_BLOB_TAG_MAX + 1;

// "BLOB tag" in the object-type registry; in caller storage or on the heap.
struct sq_blob_tag_t {
    uint32_t magic1;
    uint8_t data[SQ_BLOB_TAG_MAX];  // only the first `length` bytes are meaningful
    uint64_t length;                // 0 to 32
    uint32_t magic2;
};

// Asserts "Tag is NULL.", "Incorrect starting magic number.", "Incorrect end magic
// number." in this order.
void sq_blob_tag_check(const sq_blob_tag_t *tag);

// A new tag (the caller destroys it) of `length` bytes copied from `bytes`, zeros
// when `bytes` is NULL. A length above 32 asserts "BLOB tag larger than maximum BLOB
// tag width.".
sq_blob_tag_t *sq_blob_tag_create(const void *bytes, uwide length);
// The same in caller storage (end it with `sq_blob_tag_finalise`).
void sq_blob_tag_init(sq_blob_tag_t *tag, const void *bytes, uwide length);
// A new tag with the same length and bytes.
sq_blob_tag_t *sq_blob_tag_copy(const sq_blob_tag_t *tag);
// Replaces length and bytes (zeros when `bytes` is NULL); a shorter tag first clears
// the old bytes. A length above 32 asserts "BLOB tag width larger than the maximum
// tag width.".
void sq_blob_tag_set(sq_blob_tag_t *tag, const void *bytes, uwide length);
// Checks and stamps the dead magic words (caller storage).
void sq_blob_tag_finalise(sq_blob_tag_t *tag);
// Checks, stamps the dead magic words and frees a created tag.
void sq_blob_tag_destroy(sq_blob_tag_t *tag);

// The tag's bytes (owned by the tag) and its length.
const uint8_t *sq_blob_tag_get_data(const sq_blob_tag_t *tag);
uint64_t sq_blob_tag_get_length(const sq_blob_tag_t *tag);

// Equal lengths and equal bytes.
bool sq_blob_tag_equal(const sq_blob_tag_t *a, const sq_blob_tag_t *b);
// -1, 0 or 1: the first differing byte of two raw tags of width `n` decides, as
// unsigned values.
int sq_blob_tag_compare_bytes(const void *a, const void *b, uwide n);
bool sq_blob_tag_bytes_equal(const void *a, const void *b, uwide n);

// Length + 1.
uwide sq_blob_tag_serialised_length(const sq_blob_tag_t *tag);
// Writes the length byte and the bytes; `*written` becomes length + 1. A buffer
// length other than length + 1 asserts "Unexpected serialised length.".
void sq_blob_tag_serialise(const sq_blob_tag_t *tag, void *buffer, uwide buffer_length, uwide *written);
// Initialises `tag` (caller storage) from a serialised form and sets `*consumed` to
// n + 1. NULL, or an error stack (the caller's) with code -1: "Buffer length is too
// small." when the buffer is shorter than n + 1 or empty, "BLOB tag length %u is
// larger than the maximum 32." for a length byte above 32; `tag` is untouched then.
[[nodiscard]] errstack_t *sq_blob_tag_deserialise(sq_blob_tag_t *tag, const void *buffer, uwide buffer_length,
                                                  uwide *consumed);

// Writes the text form (2 x length upper-case hexadecimal digits and a NUL) into
// `text`, which holds at least 2 x length + 1 bytes (SQ_BLOB_TAG_HEX_SIZE holds any).
void sq_blob_tag_to_hex(const sq_blob_tag_t *tag, char *text);
// The same for `length` raw bytes (at most 32; more asserts "BLOB tag larger than
// maximum BLOB tag width.").
void sq_blob_tag_bytes_to_hex(const void *bytes, uwide length, char *text);

// The width check against a store's tag width in bytes: NULL when the tag is
// `width` bytes long, else error 10000 "The tag argument is not the correct
// length.\nExpecting %llu characters, got %llu." (twice the byte counts) and "The
// tag argument contained an error.". The settings form (`sq_blob_tag_check_width`)
// passes `sq_settings_get_tag_width` here.
[[nodiscard]] errstack_t *sq_blob_tag_check_tag_width(const sq_blob_tag_t *tag, uwide width);

struct encrypt_context;

// Re-enciphers one tag: `input_length` bytes (a multiple of the cipher's block, at
// most 32) through `first` into scratch, then through `second` into `output` of
// `output_capacity` bytes. Returns the produced count, also stored in `*written`.
// Contexts of different directions assert "Encrypt objects are in different crypt
// action."; a produced count other than the input's asserts "Unexpected output
// length %llu. Expecting %llu.". The caller resets both contexts between tags.
uwide sq_blob_tag_translate(const void *input, uwide input_length, encrypt_context *first,
                            encrypt_context *second, void *output, uwide output_capacity, uwide *written);
