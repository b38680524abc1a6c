/*
 * Fills, validates, compresses and compares chunklet records whose data is either plain bytes or a
 * compressed block. sq_parsed_chunklet_compress frames and packs plain data, then switches the
 * record's data, compressed length and flags; the full hash checks and sq_parsed_chunklet_compare
 * undo that framing before they look at the bytes. The flag rules sit in
 * sq_parsed_chunklet_validate, which runs at initialisation and again before a hash check or
 * comparison. Buffers belong to the callers, apart from the scratch memory that
 * sq_parsed_chunklet_check_hashes keeps per thread. The damaged-copy functions build altered
 * records that own their data buffer.
 */
#include "chunking/sq_parsed_chunklet.h"

#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_chunklet.h"
#include "compress/compress.h"
#include "compress/compress_header.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_parsed_chunklet";

namespace {

// Code of the one rule whose breach is not reported as an invalid argument.
constexpr int32_t kCodeUnclassified = -1;

bool has(const sq_parsed_chunklet *chunklet, uint32_t flag) { return (chunklet->flags & flag) != 0; }

// False (after the assertion) for a NULL record.
bool present(const sq_parsed_chunklet *chunklet) {
    if (chunklet != nullptr)
        return true;
    TL_FAIL("Parsed chunklet is NULL.");
    return false;
}

// The message goes through "%s", so a percent sign in it would not be read as a format.
errstack_t *invalid(const char *message) { return es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", message); }

// False (after an assertion carrying the stack's text) for an invalid record.
bool assert_valid(const sq_parsed_chunklet *chunklet) {
    // Validation also answers NULL for a NULL record, which would pass as valid here, so callers
    // test present() first.
    errstack_t *error = sq_parsed_chunklet_validate(chunklet);
    if (error == nullptr)
        return true;
    TL_FAIL("%s", es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    return false;
}

// False (after the assertion) for a NULL data pointer.
bool has_data(const sq_parsed_chunklet *chunklet) {
    if (chunklet->data != nullptr)
        return true;
    TL_FAIL("No chunklet data.");
    return false;
}

// The length is converted to uwide before the prefix is added, so the sum is not done in 32 bits.
// A chunklet of 100 bytes gives 104.
uwide framed_length(const sq_parsed_chunklet *chunklet) {
    return uwide{chunklet->length} + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
}

// Assembling the value byte by byte makes the result independent of host byte order and alignment:
// 2C 01 00 00 gives 300.
uint32_t read_prefix(const uint8_t *framed) {
    return uint32_t{framed[0]} | uint32_t{framed[1]} << 8 | uint32_t{framed[2]} << 16 | uint32_t{framed[3]} << 24;
}

// True when the digest of `length` bytes equals the chunklet's stored hash. A
// signature narrower than the stored hash cannot have produced it.
bool digest_matches(const sq_parsed_chunklet *chunklet, sg_instance *signature, const void *bytes, uwide length) {
    const uwide width = chunklet->hash.width;
    if (sg_width(signature) < width)
        return false;
    // The caller's signature object may still hold input from an earlier digest, so it is reset
    // before the bytes go in.
    sg_reset(signature);
    sg_add_bytes(signature, bytes, length);
    // Only the stored width is compared, so a hash that keeps just the leading bytes of a wider
    // digest still matches.
    return memcmp(sg_retrieve(signature), chunklet->hash.bytes, width) == 0;
}

// Decompresses a compressed chunklet's block into `*framed` (a new buffer of length +
// 4 bytes, the caller frees it, also on failure) and sets `*size` to the output size.
errstack_t *decompress_framed(const sq_parsed_chunklet *chunklet, uint8_t **framed, uwide *size) {
    *framed = static_cast<uint8_t *>(mem_alloc(framed_length(chunklet)));
    *size = 0;
    // The output capacity is exactly the framed length the record promises, and `*size` reports
    // what was really produced; callers must compare the two, since a short result is not treated
    // as an error here.
    return compress_buffer_decompress(chunklet->data, chunklet->compressed_length, *framed, framed_length(chunklet),
                                      size);
}

// A new record copying every field, with `data` as its data.
sq_parsed_chunklet *copy_with(const sq_parsed_chunklet *chunklet, const void *data) {
    auto *copy = static_cast<sq_parsed_chunklet *>(mem_alloc(sizeof(sq_parsed_chunklet)));
    *copy = *chunklet;
    // The hash is embedded and was copied with the struct, so `data` is the only field that would
    // otherwise still point at the original's buffer.
    copy->data = data;
    return copy;
}

// The damaged-copy preconditions; false after an assertion.
bool damage_inputs_ok(const sq_parsed_chunklet *chunklet, sq_parsed_chunklet **copy) {
    if (chunklet == nullptr) {
        TL_FAIL("NULL input chunklet.");
        return false;
    }
    if (chunklet->data == nullptr) {
        TL_FAIL("NULL input chunklet data.");
        return false;
    }
    if (copy == nullptr) {
        TL_FAIL("NULL output chunklet.");
        return false;
    }
    return true;
}

}  // namespace

// Checks run in a fixed order and stop at the first broken rule, so a record that breaks several
// reports only one. Neither `data` nor the hash is looked at, which is why functions that read the
// bytes also call has_data().
errstack_t *sq_parsed_chunklet_validate(const sq_parsed_chunklet *chunklet) {
    if (!present(chunklet))
        return nullptr;
    if (has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
        if (chunklet->compressed_length == 0)
            return invalid("Compressed length should not be zero for compressed chunklets.");
        // Equal lengths pass: for a chunklet of 100 bytes a block of 100 is accepted and one of
        // 101 is refused.
        if (chunklet->length < chunklet->compressed_length)
            return invalid("Compressed length is bigger than chunklet length.");
        if (has(chunklet, SQ_PARSED_CHUNKLET_INCOMPRESSIBLE))
            return invalid("Compressed chunklet is flagged as incompressible.");
        if (has(chunklet, SQ_PARSED_CHUNKLET_PATTERN))
            return es_create(kCodeUnclassified, "Pattern chunklets are not compressed.");
    } else if (chunklet->compressed_length != 0) {
        return invalid("Compressed length should be zero for uncompressed chunklets.");
    }

    if (has(chunklet, SQ_PARSED_CHUNKLET_META_DATA)) {
        if (chunklet->unfiltered_length != 0)
            return invalid("Unfiltered length is incorrect.");
        if (has(chunklet, SQ_PARSED_CHUNKLET_SKIPPED_FILTER))
            return invalid("Chunklet cannot be flagged SKIPPED_FILTER and META_DATA.");
        if (has(chunklet, SQ_PARSED_CHUNKLET_PATTERN))
            return invalid("Meta-data chunklets can't be pattern chunklets.");
    } else {
        if (chunklet->length != chunklet->input_length)
            return invalid("Input length field is incorrect.");
        if (has(chunklet, SQ_PARSED_CHUNKLET_SKIPPED_FILTER) && chunklet->length != chunklet->unfiltered_length)
            return invalid("Unfiltered chunklet shouldn't contain filtered data.");
        // A pattern chunklet leaves here because its pattern word may be non-zero; the check below
        // would refuse it.
        if (has(chunklet, SQ_PARSED_CHUNKLET_PATTERN))
            return nullptr;
    }

    // Reached by metadata chunklets and by ordinary ones, compressed or not.
    if (chunklet->pattern_word != 0)
        return invalid("Non pattern chunklet has pattern.");
    return nullptr;
}

errstack_t *sq_parsed_chunklet_init(sq_parsed_chunklet *chunklet, const void *data, uint32_t length,
                                    uint32_t compressed_length, uint32_t input_length, uint32_t unfiltered_length,
                                    uint32_t flags, uint32_t filter_word, uint32_t pattern_word,
                                    const void *hash_bytes, uwide hash_width) {
    if (!present(chunklet))
        return nullptr;
    chunklet->data = data;
    chunklet->length = length;
    chunklet->compressed_length = compressed_length;
    chunklet->input_length = input_length;
    chunklet->unfiltered_length = unfiltered_length;
    chunklet->flags = flags;
    sq_chunklet_hash_init(&chunklet->hash, hash_bytes, hash_width);
    chunklet->filter_word = filter_word;
    chunklet->pattern_word = pattern_word;
    // Validation comes after every field is stored, so a rejected record still holds the refused
    // values; callers must go by the returned stack and not by the record's contents.
    errstack_t *error = sq_parsed_chunklet_validate(chunklet);
    if (error != nullptr)
        es_push(error, "Parsed chunklet structure is invalid.");
    return error;
}

void sq_parsed_chunklet_init_checked(sq_parsed_chunklet *chunklet, const void *data, uint32_t length,
                                     uint32_t compressed_length, uint32_t input_length, uint32_t unfiltered_length,
                                     uint32_t flags, uint32_t filter_word, uint32_t pattern_word,
                                     const void *hash_bytes, uwide hash_width) {
    errstack_t *error = sq_parsed_chunklet_init(chunklet, data, length, compressed_length, input_length,
                                                unfiltered_length, flags, filter_word, pattern_word, hash_bytes,
                                                hash_width);
    if (error == nullptr)
        return;
    // The text is taken from the stack before the stack is destroyed; nobody else receives it, so
    // it has to be freed here.
    TL_FAIL("%s", es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
}

// The 0 returned after the NULL assertion is also an ordinary field value, so a caller cannot tell
// the two apart by the result.
uint32_t sq_parsed_chunklet_get_filter_word(const sq_parsed_chunklet *chunklet) {
    return present(chunklet) ? chunklet->filter_word : 0;
}

uint32_t sq_parsed_chunklet_get_pattern(const sq_parsed_chunklet *chunklet) {
    return present(chunklet) ? chunklet->pattern_word : 0;
}

uint64_t sq_parsed_chunklet_get_hash_width(const sq_parsed_chunklet *chunklet) {
    return present(chunklet) ? sq_chunklet_hash_width(&chunklet->hash) : 0;
}

uint64_t sq_parsed_chunklet_hash_key(const sq_parsed_chunklet *chunklet) {
    return present(chunklet) ? sq_chunklet_hash_key(&chunklet->hash) : 0;
}

// A match is only a hint: hashes that agree in their first eight bytes and differ later also
// match, so equality needs a comparison of the full hash or of the data. Hashes narrower than
// eight bytes still give a stable key, because the bytes beyond the width are kept zero.
bool sq_parsed_chunklet_same_partial_hash(const sq_parsed_chunklet *chunklet,
                                          const sq_blob_chunklet_t *blob_chunklet) {
    return present(chunklet) &&
           sq_chunklet_hash_key(&chunklet->hash) == sq_blob_chunklet_get_partial_hash(blob_chunklet);
}

errstack_t *sq_parsed_chunklet_compress(sq_parsed_chunklet *chunklet, uint32_t algorithm, uint32_t header_version,
                                        void *working, uwide working_size, void *compressed,
                                        uwide compressed_size) {
    if (!present(chunklet) || !has_data(chunklet))
        return nullptr;
    if (has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
        TL_FAIL("Chunklet is already compressed.");
        return nullptr;
    }
    // Both buffer checks run before anything is written, so a refused call leaves the record and
    // the buffers as they were.
    const uwide framed = framed_length(chunklet);
    if (working_size < framed) {
        TL_FAIL("Insufficient working buffer.");
        return nullptr;
    }
    // The bound is the header plus the whole framed input: for a chunklet of 100 bytes, 32 + 104 =
    // 136.
    if (compressed_size < COMPRESS_HEADER_SIZE + framed) {
        TL_FAIL("Insufficient compressed buffer.");
        return nullptr;
    }

    auto *frame = static_cast<uint8_t *>(working);
    const uint32_t length = chunklet->length;
    // Writes the length with its lowest byte first, the order read_prefix() expects: 300 becomes
    // 2C 01 00 00.
    for (uwide i = 0; i < SQ_PARSED_CHUNKLET_PREFIX_SIZE; ++i)
        frame[i] = static_cast<uint8_t>(length >> (8 * i));
    memcpy(frame + SQ_PARSED_CHUNKLET_PREFIX_SIZE, chunklet->data, length);

    // A block that did not shrink is never kept, so none is made: the stored copy the
    // dispatcher would fall back to (a copy and a CRC of the chunklet) is skipped.
    uwide block_size = 0;
    const bool shrunk = compress_buffer_try_compress(algorithm, header_version, frame, framed, compressed,
                                                     compressed_size, &block_size);
    // The block is measured against the bare length, not the framed one, so it must really save
    // space: for 100 bytes a block of 99 is kept and one of 100 is dropped. Staying below `length`
    // also satisfies the validation rule on compressed length and makes the narrowing to 32 bits
    // lossless. A block no longer than its header carries no body.
    if (shrunk && block_size < length && block_size > COMPRESS_HEADER_SIZE) {
        chunklet->flags |= SQ_PARSED_CHUNKLET_COMPRESSED;
        chunklet->flags &= ~SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;  // an earlier attempt may have failed
        // The record now refers to the caller's output buffer, while `length` and the hash go on
        // describing the plain bytes. The former data buffer is not freed here.
        chunklet->data = compressed;
        chunklet->compressed_length = static_cast<uint32_t>(block_size);
    } else {
        chunklet->flags |= SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;
    }
    return nullptr;
}

bool sq_parsed_chunklet_check_hash(const sq_parsed_chunklet *chunklet, sg_instance *signature, bool full_check) {
    if (!present(chunklet) || !assert_valid(chunklet) || !has_data(chunklet))
        return false;
    if (signature == nullptr) {
        TL_FAIL("Signature object is NULL.");
        return false;
    }
    // Plain data has no block checks to fall back on, so it is digested whatever `full_check`
    // says.
    if (!has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED))
        return digest_matches(chunklet, signature, chunklet->data, chunklet->length);

    // Verification comes before decompression, so a damaged block is turned away without
    // allocating the output buffer.
    errstack_t *error = compress_buffer_verify(chunklet->data, chunklet->compressed_length, framed_length(chunklet));
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    // Without the full check the stored hash is not consulted for compressed data: a sound block
    // that holds the wrong bytes, such as a re-encoded damaged copy, is accepted here.
    if (!full_check)
        return true;

    uint8_t *framed = nullptr;
    uwide size = 0;
    error = decompress_framed(chunklet, &framed, &size);
    // The size test comes first in the chain below, so the four prefix bytes are known to have
    // been written before they are read. Prefix, output size and digest must all agree with the
    // record; for a length of 100 that means prefix 100 and size 104.
    bool matches = false;
    if (error != nullptr)
        es_destroy(error);
    else
        matches = size > SQ_PARSED_CHUNKLET_PREFIX_SIZE && read_prefix(framed) == chunklet->length &&
                  size == framed_length(chunklet) &&
                  digest_matches(chunklet, signature, framed + SQ_PARSED_CHUNKLET_PREFIX_SIZE, chunklet->length);
    // The buffer exists even when decompression failed, so it is freed on both outcomes.
    mem_free(framed);
    return matches;
}

void sq_parsed_chunklet_check_hashes(const sq_parsed_chunklet *const *chunklets, uint64_t count, int type,
                                     bool *matches) {
    const uwide width = sg_width_of_type(type);
    // Each chunklet has a fixed slot of `width` bytes, allocated up front, because the batch
    // records keep raw pointers into this vector and it must not move.
    std::vector<uint8_t> digests(count * width);
    std::vector<sg_batch_record> records;
    std::vector<uint64_t> checked;  // the chunklet of each record
    records.reserve(count);
    checked.reserve(count);
    // The batch's compressed chunklets decompress side by side into one buffer the
    // thread keeps (up to a bound): a buffer per chunklet would go back to the system
    // with each batch and fault its pages in again for the next.
    static thread_local std::vector<uint8_t> kept;
    std::vector<uint8_t> own;
    uint64_t total = 0;
    // Adds up the room for all compressed chunklets, including ones the second loop may reject, so
    // the total is an upper bound on what is used. NULL entries are passed over quietly here; the
    // second loop raises their assertion.
    for (uint64_t i = 0; i < count; ++i)
        if (chunklets[i] != nullptr && has(chunklets[i], SQ_PARSED_CHUNKLET_COMPRESSED))
            total += framed_length(chunklets[i]);
    // A batch above the bound uses the local vector, which is released on return, so the thread
    // does not hold on to an unusually large buffer. With chunklets of 65536 bytes, 100 need
    // 6554000 bytes and use `kept`; 200 need 13108000 and use `own`.
    std::vector<uint8_t> &scratch = total <= SQ_PARSED_CHUNKLET_KEPT_SCRATCH ? kept : own;
    // Growing must happen before the loop hands out pointers, since a resize may move the storage.
    if (scratch.size() < total)
        scratch.resize(total);
    uint8_t *next = scratch.data();
    for (uint64_t i = 0; i < count; ++i) {
        // The answer starts as false, so each `continue` below rejects just this chunklet and the
        // rest of the batch goes on.
        matches[i] = false;
        const sq_parsed_chunklet *chunklet = chunklets[i];
        if (!present(chunklet) || !assert_valid(chunklet) || !has_data(chunklet))
            continue;
        // A signature narrower than the stored hash cannot have produced it.
        if (chunklet->hash.width > width)
            continue;
        const void *bytes = chunklet->data;
        if (has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
            uwide size = 0;
            uint8_t *framed = next;
            // Advances even if this block then fails, so no two chunklets share a region; earlier
            // outputs must stay intact until the digests are taken after the loop.
            next += framed_length(chunklet);
            errstack_t *error = compress_buffer_verify(chunklet->data, chunklet->compressed_length,
                                                       framed_length(chunklet));
            if (error == nullptr)
                error = compress_buffer_decompress(chunklet->data, chunklet->compressed_length, framed,
                                                   framed_length(chunklet), &size);
            if (error != nullptr) {
                es_destroy(error);
                continue;
            }
            // The same tests as in the single check: enough bytes for the prefix, the right length
            // in it, and the exact total size.
            if (size <= SQ_PARSED_CHUNKLET_PREFIX_SIZE || read_prefix(framed) != chunklet->length ||
                size != framed_length(chunklet))
                continue;
            bytes = framed + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
        }
        // The slot follows the chunklet's index, not the record's position. With 16-byte digests
        // and chunklet 1 of 3 skipped, the two records write at offsets 0 and 32 and `checked`
        // holds 0 and 2.
        records.push_back({bytes, chunklet->length, digests.data() + i * width});
        checked.push_back(i);
    }
    sg_digest_batch(type, records.data(), records.size());
    // Skipped chunklets are not visited and keep their false. As in digest_matches(), only the
    // stored width is compared.
    for (uint64_t i : checked)
        matches[i] = memcmp(digests.data() + i * width, chunklets[i]->hash.bytes, chunklets[i]->hash.width) == 0;
}

// `bytes` must hold at least the chunklet's length. `*equal` is cleared first, so it reads false
// after an assertion or an error; only the returned stack separates a failed decompression from a
// real difference.
errstack_t *sq_parsed_chunklet_compare(const sq_parsed_chunklet *chunklet, const void *bytes, bool *equal) {
    *equal = false;
    if (!present(chunklet) || !assert_valid(chunklet) || !has_data(chunklet))
        return nullptr;
    // An empty chunklet equals anything, and the length test keeps memcmp from being called for
    // it.
    if (!has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
        *equal = chunklet->length == 0 || memcmp(chunklet->data, bytes, chunklet->length) == 0;
        return nullptr;
    }

    uint8_t *framed = nullptr;
    uwide size = 0;
    errstack_t *error = decompress_framed(chunklet, &framed, &size);
    // A wrong output size is reported as corruption and not as inequality: the block does not hold
    // what the record describes. For a length of 100, an output of 90 gives "Expected 104, got
    // 90".
    if (error == nullptr && size != framed_length(chunklet))
        error = es_create(SQ_ERROR_CORRUPT, "Chunklet length mismatch after decompression. Expected %llu, got %llu.",
                          static_cast<unsigned long long>(framed_length(chunklet)),
                          static_cast<unsigned long long>(size));
    if (error == nullptr)
        *equal = memcmp(framed + SQ_PARSED_CHUNKLET_PREFIX_SIZE, bytes, chunklet->length) == 0;
    mem_free(framed);
    return error;
}

errstack_t *sq_parsed_chunklet_damaged_copy(const sq_parsed_chunklet *chunklet, bool re_encode,
                                            sq_parsed_chunklet **copy) {
    if (!damage_inputs_ok(chunklet, copy))
        return nullptr;
    if (!has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
        TL_FAIL("Chunklet is not compressed.");
        return nullptr;
    }
    compress_header header;
    // Reading the header first keeps an already unreadable block from being copied, and supplies
    // the algorithm and version that the re-encoding below reuses.
    errstack_t *error = compress_header_read(&header, chunklet->data, chunklet->compressed_length, true);
    if (error != nullptr)
        return error;

    if (!re_encode) {
        // A readable header means the block is longer than the header: a body byte exists.
        auto *block = static_cast<uint8_t *>(mem_alloc(chunklet->compressed_length));
        memcpy(block, chunklet->data, chunklet->compressed_length);
        // The header stays intact, so the damage lies in the body alone. The byte wraps from 255
        // to 0, so it differs from the original in every case.
        ++block[COMPRESS_HEADER_SIZE];
        *copy = copy_with(chunklet, block);
        return nullptr;
    }

    uint8_t *framed = nullptr;
    uwide size = 0;
    error = decompress_framed(chunklet, &framed, &size);
    if (error != nullptr) {
        mem_free(framed);
        return error;
    }
    if (size != framed_length(chunklet)) {
        mem_free(framed);
        TL_FAIL("Decompressed length mismatch.");
        return nullptr;
    }
    // Skips the length prefix, so the copy still decompresses to the right size and prefix, and a
    // full hash check fails at the digest. The guard matters because an empty chunklet's frame
    // ends right after the prefix.
    if (chunklet->length != 0)
        ++framed[SQ_PARSED_CHUNKLET_PREFIX_SIZE];

    // The same bound that sq_parsed_chunklet_compress demands of its caller: header plus the whole
    // framed input.
    const uwide capacity = COMPRESS_HEADER_SIZE + framed_length(chunklet);
    auto *block = static_cast<uint8_t *>(mem_alloc(capacity));
    uwide block_size = 0;
    error = compress_buffer_compress(compress_header_algorithm(&header), compress_header_version(&header), framed,
                                     size, block, capacity, &block_size);
    // The framed bytes are finished with once the block is built, so freeing them before the error
    // test covers both outcomes.
    mem_free(framed);
    if (error != nullptr) {
        mem_free(block);
        return error;
    }
    // The record stores the block size in 32 bits, so a larger one would be cut off by the cast
    // below.
    if (block_size > UINT32_MAX) {
        mem_free(block);
        TL_FAIL("Compressed chunklet too large.");
        return nullptr;
    }
    *copy = copy_with(chunklet, block);
    (*copy)->compressed_length = static_cast<uint32_t>(block_size);
    return nullptr;
}

void sq_parsed_chunklet_damaged_copy_plain(const sq_parsed_chunklet *chunklet, sq_parsed_chunklet **copy) {
    if (!damage_inputs_ok(chunklet, copy))
        return;
    if (has(chunklet, SQ_PARSED_CHUNKLET_COMPRESSED)) {
        TL_FAIL("Chunklet is not compressed.");
        return;
    }
    // An empty chunklet has no byte to damage; its copy still gets a buffer of its own.
    auto *bytes = static_cast<uint8_t *>(mem_alloc(chunklet->length == 0 ? 1 : chunklet->length));
    memcpy(bytes, chunklet->data, chunklet->length);
    if (chunklet->length != 0)
        ++bytes[0];
    *copy = copy_with(chunklet, bytes);
}

// Accepts only records made by the damaged-copy functions. Other records borrow their data, and
// passing one here would free the producer's buffer.
void sq_parsed_chunklet_free_damaged_copy(sq_parsed_chunklet *copy) {
    if (!present(copy))
        return;
    // The data goes first because its pointer lives in the record; the cast is needed since the
    // field is declared const.
    mem_free(const_cast<void *>(copy->data));
    mem_free(copy);
}
