// MD5 digests as published in RFC 1321, the library's own implementation.
//
// Most files the library writes end with the 16-byte MD5 digest of all the bytes
// before it, which the reader verifies; MD5 is also the "md5" signature function
// (type 9), whose descriptor uses the running-context operations, the expected
// digests of the standard self-test inputs and the batch self-test below.
//
// Nothing here fails or takes a lock; a context is used by one thread at a time.
// Broken preconditions are assertions of module "sf_md5".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "hash/signature.h"

struct block_t;

constexpr uwide SF_MD5_DIGEST_SIZE = 16;
constexpr uwide SF_MD5_BLOCK_SIZE = 64;

// A running MD5 computation (96 bytes, the state size of the signature descriptor).
struct sf_md5_context_t {
    uint64_t length_bits;             // whole 64-byte blocks processed, in bits
    uint32_t words[4];                // chaining words A, B, C, D
    uint8_t buffer[SF_MD5_BLOCK_SIZE];  // pending input
    uint8_t pending;                  // bytes pending in `buffer`; below 64 between calls
};

// A batch MD5 implementation (the md5 row's batch slot): writes the digest of each of
// the `count` records.
typedef void (*sf_md5_batch_t)(sg_batch_record *records, uint64_t count);

// ---- One-shot helpers -------------------------------------------------------

// Writes the digest of the `length` bytes at `data` to `digest`.
void sf_md5_digest_buffer(const void *data, uwide length, uint8_t digest[16]);
// True when the digest of the bytes equals `expected`.
bool sf_md5_matches(const void *data, uwide length, const uint8_t expected[16]);
// Writes the digest of all but the last 16 bytes of the block into its last 16
// bytes. A block shorter than 16 bytes asserts "Block too short for a digest.".
void sf_md5_block_seal(block_t *block);
// True when the last 16 bytes of the block are the digest of the rest; false for a
// block shorter than 16 bytes.
bool sf_md5_block_verify(const block_t *block);

// ---- Running context --------------------------------------------------------

// Zero length and pending count, the four initial chaining words.
void sf_md5_context_init(sf_md5_context_t *context);
// Adds `length` bytes: completes the pending block, hashes whole blocks straight
// from `data` and keeps the remainder pending. A pending count of 64 or more asserts
// "Buffer is non-empty.".
void sf_md5_update(sf_md5_context_t *context, const void *data, uwide length);
// Adds the value's four bytes, most significant first.
void sf_md5_update_be32(sf_md5_context_t *context, uint32_t value);
// Writes the digest of everything added so far. The context is left unchanged:
// updating may continue and the digest be taken again.
void sf_md5_final(const sf_md5_context_t *context, uint8_t digest[16]);

// The signature descriptor's slots: the three operations above on an untyped state.
void sf_md5_signature_init(void *state);
void sf_md5_signature_update(void *state, const void *data, uint64_t length);
void sf_md5_signature_final(const void *state, uint8_t *digest);

// The md5 row (type 9, width 16): the slots above, `sf_md5_standard_digest` as its
// answer, and the batch MD5 module's batch function and self-test.
const sg_descriptor *sf_md5_descriptor();

// ---- Self-test support ------------------------------------------------------

// The expected digest, as 32 hexadecimal characters (a constant text), of the
// signature self-test's standard input `test`: 0 to 16, 100 and 101. Any other number
// asserts "Unknown standard test %llu." and gives NULL.
const char *sf_md5_standard_digest(uint64_t test);

// Checks `batch` against this module: 16 jobs over prefixes of 7,532 bytes drawn from
// a generator seeded with 1182; for n = 1 to 16, the batch of the first n jobs must
// give every job its serial digest, else "Vector hash %llu (%s) does not match serial
// hash (%s)." is asserted (job number, batch digest, serial digest in hexadecimal).
void sf_md5_batch_self_test(sf_md5_batch_t batch);
