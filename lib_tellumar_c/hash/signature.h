// Signature functions: hashes and checksums chosen by a small integer, the signature
// type id (0 to 23), from a constant table of descriptors.
//
// A signature instance (`sg_instance`) is one running computation of one type. It is
// fed any number of times, retrieved any number of times (retrieval never ends the
// computation), reset, retyped and destroyed. Every chunklet the system stores or
// verifies is hashed through this interface, as are BLOB tags, parcel checksums and
// password digests.
//
// An instance belongs to one thread at a time; nothing here takes a lock. The rows
// are constant except the crc32 and crc32c rows, which their accessors complete for
// the processor on first lookup (the same values whichever thread does it).
// Every failure here is an assertion of module "signature"; nothing returns an error.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

// ---- Types ------------------------------------------------------------------

enum : int {
    SG_ADLER = 0,
    SG_CRC32 = 1,
    SG_CRC32C = 2,
    SG_COLLISION = 3,
    SG_FLE = 4,
    SG_IPC = 5,
    SG_LEN = 6,
    SG_MD2 = 7,
    SG_MD4 = 8,
    SG_MD5 = 9,
    SG_PARTIAL_COLLISION = 10,
    SG_PLAYBACK_MD5 = 11,
    SG_RANDOM = 12,
    SG_CHKTQ1 = 13,
    SG_SHA0 = 14,
    SG_SHA1 = 15,
    SG_SNEFRU44 = 16,
    SG_SNEFRU48 = 17,
    SG_SNEFRU84 = 18,
    SG_SNEFRU88 = 19,
    SG_SUM1 = 20,
    SG_SUM2 = 21,
    SG_SUM4 = 22,
    SG_SHA256 = 23,
};

// The highest type id; a type above it is the assertion "Invalid signature function %d.".
constexpr int SG_TYPE_MAX = 23;
// Widest digest of any type, in bytes.
constexpr uwide SG_MAX_WIDTH = 32;
// Longest nickname and name text.
constexpr uwide SG_MAX_NAME_LENGTH = 80;

constexpr uint32_t SG_DESCRIPTOR_MAGIC1 = 0xA82D69E6;
constexpr uint32_t SG_DESCRIPTOR_MAGIC2 = 0x6E32C3B3;
constexpr uint32_t SG_INSTANCE_MAGIC1 = 0x00000B7F;  // 2943
constexpr uint32_t SG_INSTANCE_MAGIC2 = 0x000026D2;  // 9938

// One job of a batch digest (caller's array element): the digest of the `length`
// bytes at `data` goes to `digest`, a caller buffer of the type's width.
struct sg_batch_record {
    const void *data;
    uint64_t length;
    uint8_t *digest;
};

struct sg_descriptor;

// The descriptor slots. `state` is the function's own running state (state size bytes).
typedef void (*sg_initializer_t)(void *state);
typedef void (*sg_copy_t)(const void *source, void *destination, const sg_descriptor *descriptor);
typedef void (*sg_block_t)(void *state, const void *data, uint64_t length);
// Writes the width-byte digest of all bytes fed so far; never changes the state.
typedef void (*sg_retrieval_t)(const void *state, uint8_t *digest);
// The expected hexadecimal digest of standard test `test` (a constant text); any other
// number asserts "Unknown standard test %llu.".
typedef const char *(*sg_answer_t)(uint64_t test);
// Checks the function's own constant tables; fails by assertion.
typedef void (*sg_self_test_t)();
// Fills the digest of each of the `count` records.
typedef void (*sg_batch_t)(sg_batch_record *records, uint64_t count);

// One constant row per type. Copy, self-test and batch may be NULL.
struct sg_descriptor {
    uint32_t magic1;          // SG_DESCRIPTOR_MAGIC1
    uint64_t width;           // digest bytes, 1 to 32
    uint64_t state_size;      // bytes of the running state
    const char *nickname;     // "md5"
    const char *name;         // "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm"
    sg_initializer_t initializer;
    sg_copy_t copy;           // NULL: a plain copy of state_size bytes
    sg_block_t block;
    sg_retrieval_t retrieval;
    sg_answer_t answer;
    sg_self_test_t self_test;
    sg_batch_t batch;
    uint32_t magic2;          // SG_DESCRIPTOR_MAGIC2
};

// The rows' accessors, each defined by its function module. The multi-row ones take
// the type id: `sf_sha_descriptor` (14, 15, 23; else "Signature %d is not a SHA
// variant."), `sf_snefru_descriptor` (16 to 19) and `sf_sum_descriptor` (20 to 22)
// (both else "Invalid case %d."). The crc32 and crc32c accessors complete their row
// for the processor.
const sg_descriptor *sf_adler_descriptor();
const sg_descriptor *sf_crc32_descriptor();
const sg_descriptor *tl_sf_crc32c_descriptor();
const sg_descriptor *sf_fletcher_descriptor();
const sg_descriptor *sf_ipc_descriptor();
const sg_descriptor *sf_length_descriptor();
const sg_descriptor *sf_md2_descriptor();
const sg_descriptor *sf_md4_descriptor();
const sg_descriptor *sf_md5_descriptor();
const sg_descriptor *sf_tq1_descriptor();
// The test signatures (collision, partial_collision, Playback_MD5, random).
const sg_descriptor *sf_collision_descriptor();
const sg_descriptor *sf_partial_collision_descriptor();
const sg_descriptor *sf_playback_md5_descriptor();
const sg_descriptor *sf_random_descriptor();
const sg_descriptor *sf_sha_descriptor(int type);
const sg_descriptor *sf_snefru_descriptor(int type);
const sg_descriptor *sf_sum_descriptor(int type);

// A running computation of one type.
struct sg_instance {
    uint32_t sgf_mag1;              // SG_INSTANCE_MAGIC1
    int32_t type;
    const sg_descriptor *descriptor;  // the row of `type`
    uint8_t *state;                 // state size bytes, owned
    uint64_t byte_count;            // bytes fed since the last reset
    uint8_t *digest;                // width bytes: target of the hex and u32 retrievals
    uint8_t *second_digest;         // width bytes: target of `sg_retrieve`
    char *hex;                      // 2 x width + 1 bytes
    uint32_t sgf_mag2;              // SG_INSTANCE_MAGIC2
};

// ---- Operations on a type ---------------------------------------------------
// A type above 23 asserts "Invalid signature function %d."; a type without a row
// asserts "No implementation for signature function %d.".

// The row of `type` (constant; lives for the process).
const sg_descriptor *sg_descriptor_of_type(int type);
uint64_t sg_width_of_type(int type);
const char *sg_nickname_of_type(int type);
// Asserts the descriptor's magic words and required slots ("Signature width is zero.", ...).
void sg_descriptor_check(const sg_descriptor *descriptor);

// Fills each record's digest: the row's batch slot when it has one, else one
// temporary instance reset, fed and retrieved per record in array order. Count 0
// touches nothing.
void sg_digest_batch(int type, sg_batch_record *records, uint64_t count);

// New rope (caller owns) holding the upper-case hexadecimal text of the digest of the
// digest of the rope's bytes.
rope_t *sg_rope_double_hex(int type, const rope_t *rope);

// The Fletcher-style check value of a constant table of `unit_count` units of
// `unit_size` bytes (1, 2 or 4, else "Bad unit size."); each unit's bytes are taken
// from its most significant down. A value other than `expected` is a fatal report
// naming `text`.
uint64_t sg_table_checksum(const void *table, uwide unit_size, uwide unit_count, uint64_t expected,
                           const char *text);

// Fatal report when the digest of `input` (fed a byte per block call) differs from
// `expected_hex` (case ignored).
void sg_sanity_check(int type, const char *input, const char *expected_hex);

// A standard test input: `block` (of `block_length` bytes) repeated `count` times.
struct sg_test_input_t {
    const char *display;
    const uint8_t *block;
    uwide block_length;
    uwide count;
};
// Tests 0 to 16, 100 and 101; any other number asserts "Bad test number %llu.".
sg_test_input_t sg_test_input(uint64_t test);
// The test after `test` in running order (0 ... 16, 100, 101); 102 after 101.
uint64_t sg_next_test(uint64_t test);

// Resets the instance, feeds standard test `test` and compares its hex text with the
// row's answer; a difference is a fatal report.
void sg_run_test(sg_instance *instance, uint64_t test);

// Self-test of one type: limits of the row, its self-test slot, tests 0 to 16 and,
// when `extensive` is 1, tests 100 and 101 and `test_sg_many`. Any failure is fatal;
// `extensive` above 1 asserts "sg_tes: Boolean argument is not FALSE or TRUE.".
void sg_tes(int type, int extensive);
// Batch self-test: the 19 standard inputs through `sg_digest_batch` must give the answers.
void test_sg_many(int type);

// ---- Operations on an instance ----------------------------------------------
// Each begins with `sg_check`. Instances come from `sg_create` or `sg_copy` and are
// freed with `sg_destroy`.

// Asserts, in order: NULL "Argument pointer is NULL.", "sgf_mag1 is bad.", "sgf_mag2 is
// bad.", the type, then the descriptor.
void sg_check(const sg_instance *instance);

// New instance of `type`, initialised; never fails except by assertion.
sg_instance *sg_create(int type);
// Makes the instance a fresh one of `type` (new buffers of the new sizes).
void sg_retype(sg_instance *instance, int type);
// Starts a new digest; byte count 0.
void sg_reset(sg_instance *instance);
void sg_add_bytes(sg_instance *instance, const void *data, uint64_t length);
void sg_add_byte(sg_instance *instance, uint8_t byte);
// Four one-byte feeds, most significant byte first.
void sg_add_u32(sg_instance *instance, uint32_t value);
// New instance (caller owns) with the same type, state, byte count and buffers.
sg_instance *sg_copy(const sg_instance *instance);
// Reset, feed `length` bytes, retrieve into `digest` (width bytes).
void sg_digest_buffer(sg_instance *instance, const void *data, uint64_t length, uint8_t *digest);
// Writes the digest of all bytes fed so far into `out` (width bytes).
void sg_retrieve_to(sg_instance *instance, uint8_t *out);
// The digest in the instance's second digest buffer (valid until the next call).
const uint8_t *sg_retrieve(sg_instance *instance);
// Upper-case hexadecimal text of the digest (2 x width characters and a NUL) into
// `text`; `sg_hex` writes it into the instance's own buffer and returns it.
void sg_hex_to(sg_instance *instance, char *text);
const char *sg_hex(sg_instance *instance);
// The digest's first four bytes read big-endian; the width must be at least 4.
uint32_t sg_retrieve_u32(sg_instance *instance);

const char *sg_nickname(const sg_instance *instance);
const char *sg_name(const sg_instance *instance);
int sg_type(const sg_instance *instance);
uint64_t sg_width(const sg_instance *instance);
uint64_t sg_byte_count(const sg_instance *instance);

// Frees the state, the buffers and the instance.
void sg_destroy(sg_instance *instance);
