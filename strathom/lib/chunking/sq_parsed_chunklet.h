// Parsed chunklet: the record that describes one chunklet as the BLOB parser
// produces it and as storing, matching, the cluster store and the QNP4 menus consume
// it: its data (plain bytes, or a compressed block), its lengths, flags, hash and
// two carried words; plus the operations that compress, hash-check and compare its
// data.
//
// The record is plain (no magic words) and owned by whoever holds it; it owns
// nothing: `data` points into a buffer owned by the producer (except for the damaged
// copies below). No lock. A NULL record is the assertion "Parsed chunklet is NULL."
// of module "sq_parsed_chunklet"; other broken invariants are assertions as noted.
//
// Compression framing: a chunklet is never compressed bare. The compressor's input is
// the chunklet's length as a little-endian u32 followed by its bytes (length + 4
// bytes), and decompression must give those same length + 4 bytes back.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "chunking/sq_chunklet_hash.h"

struct errstack_t;
struct sg_instance;
struct sq_blob_chunklet_t;

// Flags.
enum : uint32_t {
    SQ_PARSED_CHUNKLET_META_DATA = 0x02,       // metadata regions a format filter lifted out
    SQ_PARSED_CHUNKLET_COMPRESSED = 0x04,      // data is a compressed block of compressed length bytes
    SQ_PARSED_CHUNKLET_INCOMPRESSIBLE = 0x08,  // compression was tried and did not shrink it
    SQ_PARSED_CHUNKLET_SKIPPED_FILTER = 0x10,  // cut without a format filter
    SQ_PARSED_CHUNKLET_PATTERN = 0x20,         // every byte is the same byte
    SQ_PARSED_CHUNKLET_HOLE = 0x40,            // zero run supplied without data (with PATTERN)
};

// Bytes of the length prefix in front of a chunklet's bytes when it is compressed.
constexpr uwide SQ_PARSED_CHUNKLET_PREFIX_SIZE = 4;

struct sq_parsed_chunklet {
    const void *data;            // plain bytes, or the compressed block; NULL for HOLE chunklets
    uint32_t length;             // uncompressed length
    uint32_t compressed_length;  // block size (header included) when COMPRESSED, else 0
    uint32_t input_length;       // = length, or for META_DATA the metadata new to the stream
    uint32_t unfiltered_length;  // stream bytes consumed (0 for META_DATA)
    uint32_t flags;
    sq_chunklet_hash hash;       // digest of the chunklet's (or joined metadata) bytes
    uint32_t filter_word;        // carried; the BLOB parser sets 0
    uint32_t pattern_word;       // PATTERN: the byte in all four bytes, else 0
};

// Fills the record (the hash through `sq_chunklet_hash_init`, so a hash width above
// 32 is that module's assertion) and validates it: NULL, or the validation's stack
// (the caller's) with "Parsed chunklet structure is invalid." pushed on it.
[[nodiscard]] errstack_t *sq_parsed_chunklet_init(sq_parsed_chunklet *chunklet, const void *data, uint32_t length,
                                                  uint32_t compressed_length, uint32_t input_length,
                                                  uint32_t unfiltered_length, uint32_t flags, uint32_t filter_word,
                                                  uint32_t pattern_word, const void *hash_bytes, uwide hash_width);
// As `sq_parsed_chunklet_init`, but an invalid record is an assertion whose text is
// the error stack's text.
void sq_parsed_chunklet_init_checked(sq_parsed_chunklet *chunklet, const void *data, uint32_t length,
                                     uint32_t compressed_length, uint32_t input_length, uint32_t unfiltered_length,
                                     uint32_t flags, uint32_t filter_word, uint32_t pattern_word,
                                     const void *hash_bytes, uwide hash_width);

// NULL when the record keeps the flag rules, else a new stack (the caller's) with
// code 8 and the first broken rule's message (code -1 "Pattern chunklets are not
// compressed." for a compressed PATTERN chunklet). Rules, in order: COMPRESSED needs
// 0 < compressed length <= length and neither INCOMPRESSIBLE nor PATTERN; otherwise
// compressed length is 0. META_DATA needs unfiltered length 0 and neither
// SKIPPED_FILTER nor PATTERN. Otherwise length = input length, and with
// SKIPPED_FILTER length = unfiltered length; a PATTERN chunklet is then valid. Any
// other chunklet has pattern word 0.
[[nodiscard]] errstack_t *sq_parsed_chunklet_validate(const sq_parsed_chunklet *chunklet);

uint32_t sq_parsed_chunklet_get_filter_word(const sq_parsed_chunklet *chunklet);
uint32_t sq_parsed_chunklet_get_pattern(const sq_parsed_chunklet *chunklet);
uint64_t sq_parsed_chunklet_get_hash_width(const sq_parsed_chunklet *chunklet);
// The quick key of the chunklet's hash (its first eight bytes, little-endian).
uint64_t sq_parsed_chunklet_hash_key(const sq_parsed_chunklet *chunklet);
// True when the quick key equals the partial hash of the BLOB chunklet record (which
// must hold an entry).
bool sq_parsed_chunklet_same_partial_hash(const sq_parsed_chunklet *chunklet,
                                          const sq_blob_chunklet_t *blob_chunklet);

// Compresses an uncompressed chunklet with `algorithm` under a block header of
// `header_version` (compress/compress.h). `working` (at least length + 4 bytes,
// else "Insufficient working buffer.") receives the framed bytes; `compressed` (at
// least 32 + length + 4 bytes, else "Insufficient compressed buffer.") the block.
// When the block is larger than 32 bytes and smaller than the chunklet, the record
// becomes COMPRESSED with data = `compressed` (the caller keeps that buffer alive)
// and compressed length = block size; otherwise it becomes INCOMPRESSIBLE with data
// and lengths unchanged. NULL either way.
// Asserts "No chunklet data." and "Chunklet is already compressed.".
[[nodiscard]] errstack_t *sq_parsed_chunklet_compress(sq_parsed_chunklet *chunklet, uint32_t algorithm,
                                                      uint32_t header_version, void *working, uwide working_size,
                                                      void *compressed, uwide compressed_size);

// True when the chunklet's bytes digest (with `signature`, reset here) to its stored
// hash. A compressed chunklet's block is verified (CRCs and lengths); with
// `full_check` it is also decompressed and its bytes digested. Never reports an
// error: every failure answers false. Asserts an invalid record (the stack's text),
// "No chunklet data." and "Signature object is NULL.".
bool sq_parsed_chunklet_check_hash(const sq_parsed_chunklet *chunklet, sg_instance *signature, bool full_check);
// The full check of `sq_parsed_chunklet_check_hash` for each of `count` chunklets,
// their digests taken together with signature type `type` (`sg_digest_batch`: the
// multi-buffer MD5 for md5): `matches[i]` answers chunklet i. Same assertions.
// A batch's decompressed bytes share one buffer; up to this size the calling thread
// keeps it for its next batch.
void sq_parsed_chunklet_check_hashes(const sq_parsed_chunklet *const *chunklets, uint64_t count, int type,
                                     bool *matches);
constexpr uint64_t SQ_PARSED_CHUNKLET_KEPT_SCRATCH = 8u << 20;

// Sets `*equal` to whether the chunklet's bytes equal the first length bytes of
// `bytes`. NULL, or a new stack (the caller's): a compressed chunklet's
// decompression error, or code 6 "Chunklet length mismatch after decompression.
// Expected %llu, got %llu.". Asserts an invalid record and "No chunklet data.".
[[nodiscard]] errstack_t *sq_parsed_chunklet_compare(const sq_parsed_chunklet *chunklet, const void *bytes,
                                                     bool *equal);

// Fault injection (nothing in the store's normal road calls these). A new record
// (all fields copied) with a new data buffer, both owned by the caller and freed
// with `sq_parsed_chunklet_free_damaged_copy`.
// Compressed chunklets only: the block's header is read with verification (its error
// stack is returned, `*copy` untouched). Without `re_encode` the block's first body
// byte is incremented (so its body CRC no longer matches); with it the block is
// decompressed (or its error returned), the first chunklet byte incremented and the
// result compressed again with the header's algorithm and version, so the block is
// sound but the data no longer hash to the stored hash. Asserts "NULL input
// chunklet.", "NULL input chunklet data.", "NULL output chunklet.", "Chunklet is not
// compressed.", "Decompressed length mismatch.", "Compressed chunklet too large.".
[[nodiscard]] errstack_t *sq_parsed_chunklet_damaged_copy(const sq_parsed_chunklet *chunklet, bool re_encode,
                                                          sq_parsed_chunklet **copy);
// Uncompressed chunklets only (a compressed one asserts "Chunklet is not
// compressed."; same NULL assertions): the copy's first byte is incremented (an
// empty chunklet's copy is unchanged).
void sq_parsed_chunklet_damaged_copy_plain(const sq_parsed_chunklet *chunklet, sq_parsed_chunklet **copy);
// Frees a damaged copy's data buffer and the copy.
void sq_parsed_chunklet_free_damaged_copy(sq_parsed_chunklet *copy);
