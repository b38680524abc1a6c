// Iterated digests: fixed-width values derived from passwords, challenges and files
// with the signature functions (hash/signature.h). Password authentication hashes a
// password once for one value and twice (the digest of the digest) for another.
//
// Stateless and thread-safe. An unknown signature id and a zero `times` are
// assertions ("cryptmisc" and "signature" modules).
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

// Digests the `length` bytes at `data` with signature `type`, then digests that digest,
// `times` digests in all (times >= 1, else "\"times\" parameter must be greater than
// 0."); writes the final digest (the type's width) to `output`.
void cryptmisc_digest_iterated(int type, const void *data, uwide length, uint64_t times, uint8_t *output);
// The same with SHA-1 (type 15; 20 bytes of output).
void cryptmisc_sha1_iterated(const void *data, uwide length, uint64_t times, uint8_t *output);
// The same with SHA-256 (type 23; 32 bytes of output).
void cryptmisc_sha256_iterated(const void *data, uwide length, uint64_t times, uint8_t *output);

// Writes the digest of the whole file at `path` with signature `type` to `output`.
// Returns the open, read or close error unchanged (the first wins) and then leaves
// `output` untouched.
[[nodiscard]] errstack_t *cryptmisc_digest_file(const char *path, int type, uint8_t *output);
