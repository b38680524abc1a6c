// Batch MD5: the batch slot and the self-test slot of the md5 signature row (type 9).
//
// A batch is an array of independent buffers whose MD5 digests are all wanted
// (a pass of chunklets). On a processor with AVX-512 (F, DQ, BW and VL) each message
// has its own 32-bit lane of a sixteen-lane 512-bit vector; else, with AVX2, of an
// eight-lane vector. Two such vectors run interleaved (32 or 16 messages at once; one
// vector when fewer records remain, and three or fewer records side by side in
// general-purpose registers); a lane whose message ends takes the next record, so
// records of any mix of lengths keep the lanes busy. Elsewhere the records are
// hashed one after the other. Lengths are 64-bit. Either way every digest is exactly the RFC 1321 MD5 of its
// record. Nothing is shared between calls; any thread. Broken invariants are
// assertions of module "md5_isal".
#pragma once

#include <cstdint>

#include "hash/signature.h"

// Writes the 16-byte MD5 of each of the `count` records to its digest buffer. The
// records' data must stay unchanged during the call; count 0 touches nothing.
void md5_isal_digest_batch(sg_batch_record *records, uint64_t count);

// `md5_isal_digest_batch` as run on a processor with feature mask `features`
// (tl_cpu_features.h, the wide mask): the 16-lane path needs all four AVX-512 bits
// (TL_CPU_FEATURE_AVX512), the two-group path bit 10 (AVX2); the running processor
// must then really have them. For tests and benchmarks.
void md5_isal_digest_batch_for(uint32_t features, sg_batch_record *records, uint64_t count);

// The md5 row's self-test slot: the base library's MD5 vector check
// (`sf_md5_batch_self_test`) with `md5_isal_digest_batch` as the batch under test.
void md5_isal_self_test();
