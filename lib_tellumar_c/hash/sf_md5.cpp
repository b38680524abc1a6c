/*
 * Computes MD5 digests through a running context, with one-shot helpers, block sealing and the
 * signature descriptor built on top of it. A context goes through init, any number of updates and
 * then final, which pads in a local buffer and leaves the context open for more data. Whole blocks
 * are hashed directly from the input, and only a remainder is buffered. Sealing stores a digest in
 * the last 16 bytes of a block, and verification recomputes it. A separate self-test compares a
 * batch hashing function with the serial code.
 */
#include "hash/sf_md5.h"

#include <bit>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_random.h"
#include "hash/md5_isal.h"
#include "memory/block.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sf_md5";

static_assert(sizeof(sf_md5_context_t) == 96, "the signature descriptor gives the MD5 state as 96 bytes");
// The transform copies message bytes straight into words, and final copies the words straight into
// the digest.
static_assert(std::endian::native == std::endian::little, "message words are read in native order");

namespace {

constexpr uint32_t kInit[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// RFC 1321's auxiliary functions, written so that as little as possible waits for
// x, the word the previous step has just produced: y and z are known earlier.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }
inline uint32_t i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The message word and the constant are added before the function, which waits for
// b; the sum stays the RFC's (addition is modulo 2^32 in any order).
#define MD5_STEP(fn, a, b, c, d, x, s, t) \
    a += (x) + (t);                       \
    a += fn(b, c, d);                     \
    a = std::rotl(a, s) + b

// G(b, c, d) = (b & d) | (c & ~d): the two terms share no bit, so they may be added,
// and c & ~d need not wait for b.
#define MD5_STEP_G(a, b, c, d, x, s, t) \
    a += (x) + (t);                     \
    a += c & ~d;                        \
    a += b & d;                         \
    a = std::rotl(a, s) + b

// Hashes `count` whole blocks from `data` into `w`.
void transform(uint32_t w[4], const uint8_t *data, uwide count) {
    // The chaining values stay in locals across all blocks and are written back once, so w is out
    // of date while the loop runs. A count of 0 leaves w unchanged.
    uint32_t a = w[0], b = w[1], c = w[2], d = w[3];
    for (; count != 0; --count, data += SF_MD5_BLOCK_SIZE) {
        uint32_t x[16];
        memcpy(x, data, sizeof x);  // little-endian words, any alignment
        // The block's starting values, added back after the four rounds.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The first argument of each step is the word it replaces, and the roles move on as a, d,
        // c, b, so every step takes the previous result as its next argument. The order of the
        // lines is therefore part of the algorithm. Each macro expands to several statements and
        // could not stand unbraced under an if.
        MD5_STEP(f, a, b, c, d, x[0], 7, 0xD76AA478u);
        MD5_STEP(f, d, a, b, c, x[1], 12, 0xE8C7B756u);
        MD5_STEP(f, c, d, a, b, x[2], 17, 0x242070DBu);
        MD5_STEP(f, b, c, d, a, x[3], 22, 0xC1BDCEEEu);
        MD5_STEP(f, a, b, c, d, x[4], 7, 0xF57C0FAFu);
        MD5_STEP(f, d, a, b, c, x[5], 12, 0x4787C62Au);
        MD5_STEP(f, c, d, a, b, x[6], 17, 0xA8304613u);
        MD5_STEP(f, b, c, d, a, x[7], 22, 0xFD469501u);
        MD5_STEP(f, a, b, c, d, x[8], 7, 0x698098D8u);
        MD5_STEP(f, d, a, b, c, x[9], 12, 0x8B44F7AFu);
        MD5_STEP(f, c, d, a, b, x[10], 17, 0xFFFF5BB1u);
        MD5_STEP(f, b, c, d, a, x[11], 22, 0x895CD7BEu);
        MD5_STEP(f, a, b, c, d, x[12], 7, 0x6B901122u);
        MD5_STEP(f, d, a, b, c, x[13], 12, 0xFD987193u);
        MD5_STEP(f, c, d, a, b, x[14], 17, 0xA679438Eu);
        MD5_STEP(f, b, c, d, a, x[15], 22, 0x49B40821u);

        // From here the message index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0, 5 and
        // so on. Each round uses every word once.
        MD5_STEP_G(a, b, c, d, x[1], 5, 0xF61E2562u);
        MD5_STEP_G(d, a, b, c, x[6], 9, 0xC040B340u);
        MD5_STEP_G(c, d, a, b, x[11], 14, 0x265E5A51u);
        MD5_STEP_G(b, c, d, a, x[0], 20, 0xE9B6C7AAu);
        MD5_STEP_G(a, b, c, d, x[5], 5, 0xD62F105Du);
        MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453u);
        MD5_STEP_G(c, d, a, b, x[15], 14, 0xD8A1E681u);
        MD5_STEP_G(b, c, d, a, x[4], 20, 0xE7D3FBC8u);
        MD5_STEP_G(a, b, c, d, x[9], 5, 0x21E1CDE6u);
        MD5_STEP_G(d, a, b, c, x[14], 9, 0xC33707D6u);
        MD5_STEP_G(c, d, a, b, x[3], 14, 0xF4D50D87u);
        MD5_STEP_G(b, c, d, a, x[8], 20, 0x455A14EDu);
        MD5_STEP_G(a, b, c, d, x[13], 5, 0xA9E3E905u);
        MD5_STEP_G(d, a, b, c, x[2], 9, 0xFCEFA3F8u);
        MD5_STEP_G(c, d, a, b, x[7], 14, 0x676F02D9u);
        MD5_STEP_G(b, c, d, a, x[12], 20, 0x8D2A4C8Au);

        // The index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(h, a, b, c, d, x[5], 4, 0xFFFA3942u);
        MD5_STEP(h, d, a, b, c, x[8], 11, 0x8771F681u);
        MD5_STEP(h, c, d, a, b, x[11], 16, 0x6D9D6122u);
        MD5_STEP(h, b, c, d, a, x[14], 23, 0xFDE5380Cu);
        MD5_STEP(h, a, b, c, d, x[1], 4, 0xA4BEEA44u);
        MD5_STEP(h, d, a, b, c, x[4], 11, 0x4BDECFA9u);
        MD5_STEP(h, c, d, a, b, x[7], 16, 0xF6BB4B60u);
        MD5_STEP(h, b, c, d, a, x[10], 23, 0xBEBFBC70u);
        MD5_STEP(h, a, b, c, d, x[13], 4, 0x289B7EC6u);
        MD5_STEP(h, d, a, b, c, x[0], 11, 0xEAA127FAu);
        MD5_STEP(h, c, d, a, b, x[3], 16, 0xD4EF3085u);
        MD5_STEP(h, b, c, d, a, x[6], 23, 0x04881D05u);
        MD5_STEP(h, a, b, c, d, x[9], 4, 0xD9D4D039u);
        MD5_STEP(h, d, a, b, c, x[12], 11, 0xE6DB99E5u);
        MD5_STEP(h, c, d, a, b, x[15], 16, 0x1FA27CF8u);
        MD5_STEP(h, b, c, d, a, x[2], 23, 0xC4AC5665u);

        // The index starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_STEP(i, a, b, c, d, x[0], 6, 0xF4292244u);
        MD5_STEP(i, d, a, b, c, x[7], 10, 0x432AFF97u);
        MD5_STEP(i, c, d, a, b, x[14], 15, 0xAB9423A7u);
        MD5_STEP(i, b, c, d, a, x[5], 21, 0xFC93A039u);
        MD5_STEP(i, a, b, c, d, x[12], 6, 0x655B59C3u);
        MD5_STEP(i, d, a, b, c, x[3], 10, 0x8F0CCC92u);
        MD5_STEP(i, c, d, a, b, x[10], 15, 0xFFEFF47Du);
        MD5_STEP(i, b, c, d, a, x[1], 21, 0x85845DD1u);
        MD5_STEP(i, a, b, c, d, x[8], 6, 0x6FA87E4Fu);
        MD5_STEP(i, d, a, b, c, x[15], 10, 0xFE2CE6E0u);
        MD5_STEP(i, c, d, a, b, x[6], 15, 0xA3014314u);
        MD5_STEP(i, b, c, d, a, x[13], 21, 0x4E0811A1u);
        MD5_STEP(i, a, b, c, d, x[4], 6, 0xF7537E82u);
        MD5_STEP(i, d, a, b, c, x[11], 10, 0xBD3AF235u);
        MD5_STEP(i, c, d, a, b, x[2], 15, 0x2AD7D2BBu);
        MD5_STEP(i, b, c, d, a, x[9], 21, 0xEB86D391u);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    w[0] = a;
    w[1] = b;
    w[2] = c;
    w[3] = d;
}

#undef MD5_STEP
#undef MD5_STEP_G

// Writes 32 uppercase digits, high half of each byte first, and a terminating zero, which is why
// `text` needs 33 characters.
void to_hex(const uint8_t digest[16], char text[33]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned k = 0; k < 16; ++k) {
        text[2 * k] = kDigits[digest[k] >> 4];
        text[2 * k + 1] = kDigits[digest[k] & 15];
    }
    text[32] = 0;
}

}  // namespace

// ---- Running context --------------------------------------------------------

void sf_md5_context_init(sf_md5_context_t *context) {
    // Counts only the bits of blocks already hashed; final adds the pending bytes itself.
    context->length_bits = 0;
    memcpy(context->words, kInit, sizeof kInit);
    // With nothing pending, the buffer contents do not matter and are left unset.
    context->pending = 0;
}

void sf_md5_update(sf_md5_context_t *context, const void *data, uwide length) {
    // Pending bytes number at most 63 between calls, so a larger value means the context is
    // damaged or was not initialised. It is tested before the empty-input return, so even an empty
    // update reports it, and before the subtraction below, which would otherwise wrap.
    if (context->pending >= SF_MD5_BLOCK_SIZE) {
        TL_FAIL("Buffer is non-empty.");
        return;
    }
    // Nothing to add; `data` may then be NULL, which memcpy must not see.
    if (length == 0)
        return;
    const auto *in = static_cast<const uint8_t *>(data);
    if (context->pending != 0) {
        uwide room = SF_MD5_BLOCK_SIZE - context->pending;
        uwide take = length < room ? length : room;
        memcpy(context->buffer + context->pending, in, take);
        context->pending = static_cast<uint8_t>(context->pending + take);
        in += take;
        length -= take;
        // The input ran out before the block was full, so nothing is hashed or counted yet. With
        // 10 bytes pending and 20 supplied, pending becomes 30.
        if (context->pending < SF_MD5_BLOCK_SIZE)
            return;
        transform(context->words, context->buffer, 1);
        context->length_bits += SF_MD5_BLOCK_SIZE * 8;
        // Must be reset before going on, as the buffer now holds only bytes that have been hashed.
        context->pending = 0;
    }
    // All whole blocks go to the transform in one call without passing through the buffer. For 200
    // bytes that is 3 blocks, and the remaining 8 are buffered below.
    uwide blocks = length / SF_MD5_BLOCK_SIZE;
    if (blocks != 0) {
        transform(context->words, in, blocks);
        context->length_bits += blocks * SF_MD5_BLOCK_SIZE * 8;
        in += blocks * SF_MD5_BLOCK_SIZE;
        length -= blocks * SF_MD5_BLOCK_SIZE;
    }
    if (length != 0) {
        // The buffer is empty by now, so the remainder, at most 63 bytes, starts at offset 0.
        memcpy(context->buffer, in, length);
        context->pending = static_cast<uint8_t>(length);
    }
}

void sf_md5_update_be32(sf_md5_context_t *context, uint32_t value) {
    // Built by shifts, so the digest sees the most significant byte first whatever the host's
    // order: 0x01020304 is fed as 01 02 03 04.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    sf_md5_update(context, bytes, sizeof bytes);
}

void sf_md5_final(const sf_md5_context_t *context, uint8_t digest[16]) {
    if (context->pending >= SF_MD5_BLOCK_SIZE) {
        TL_FAIL("Buffer is non-empty.");
        return;
    }
    // Pad a copy: 0x80, zeros up to 56 mod 64, the length in bits little-endian.
    uint32_t words[4];
    // The context stays untouched: the words are copied and the padding is built in a local
    // buffer.
    memcpy(words, context->words, sizeof words);
    uint8_t tail[2 * SF_MD5_BLOCK_SIZE] = {};
    uwide n = context->pending;
    memcpy(tail, context->buffer, n);
    tail[n] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit behind the n pending ones. With n = 55 they
    // end exactly at byte 64; with n = 56 a second block is needed.
    uwide tail_length = n < 56 ? SF_MD5_BLOCK_SIZE : 2 * SF_MD5_BLOCK_SIZE;
    // The pending bytes are missing from length_bits until now. A 3-byte message gives 0 + 24,
    // stored as 18 hex followed by seven zero bytes.
    uint64_t bits = context->length_bits + n * 8;
    for (unsigned k = 0; k < 8; ++k)
        tail[tail_length - 8 + k] = static_cast<uint8_t>(bits >> (8 * k));
    // Hashes one or two blocks, depending on the tail length chosen above.
    transform(words, tail, tail_length / SF_MD5_BLOCK_SIZE);
    memcpy(digest, words, 16);
}

// This and the next two functions adapt the typed context calls to the untyped state pointers of
// the descriptor.
void sf_md5_signature_init(void *state) { sf_md5_context_init(static_cast<sf_md5_context_t *>(state)); }

void sf_md5_signature_update(void *state, const void *data, uint64_t length) {
    sf_md5_update(static_cast<sf_md5_context_t *>(state), data, length);
}

void sf_md5_signature_final(const void *state, uint8_t *digest) {
    sf_md5_final(static_cast<const sf_md5_context_t *>(state), digest);
}

namespace {

// The entries are positional, so their order must follow the descriptor type. Unlike the rows of
// the simpler signatures, this one also fills the self-test and batch entries.
constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1,
    SF_MD5_DIGEST_SIZE,
    sizeof(sf_md5_context_t),
    "md5",
    "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    sf_md5_signature_init,
    nullptr,
    sf_md5_signature_update,
    sf_md5_signature_final,
    sf_md5_standard_digest,
    md5_isal_self_test,
    md5_isal_digest_batch,
    SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_md5_descriptor() { return &kRow; }

// ---- One-shot helpers -------------------------------------------------------

void sf_md5_digest_buffer(const void *data, uwide length, uint8_t digest[16]) {
    // The context lives on the stack, so calls share no state. Empty input is allowed, with a null
    // `data` as well, because update returns before touching the pointer.
    sf_md5_context_t context;
    sf_md5_context_init(&context);
    sf_md5_update(&context, data, length);
    sf_md5_final(&context, digest);
}

// Recomputes the digest and compares all 16 bytes; `expected` is only read.
bool sf_md5_matches(const void *data, uwide length, const uint8_t expected[16]) {
    uint8_t digest[16];
    sf_md5_digest_buffer(data, length, digest);
    return memcmp(digest, expected, sizeof digest) == 0;
}

void sf_md5_block_seal(block_t *block) {
    block_check(block);
    // Without this check the subtraction below would wrap to a huge body length.
    if (block->length < SF_MD5_DIGEST_SIZE) {
        TL_FAIL("Block too short for a digest.");
        return;
    }
    // The digest covers everything before the last 16 bytes and then overwrites those. A 100-byte
    // block is hashed over bytes 0 to 83 and sealed in 84 to 99. Any later change to the body
    // requires sealing again. A block of exactly 16 bytes carries the digest of empty input.
    uwide body = block->length - SF_MD5_DIGEST_SIZE;
    sf_md5_digest_buffer(block->address, body, block->address + body);
}

bool sf_md5_block_verify(const block_t *block) {
    block_check(block);
    // Too short to carry a digest: damaged, not a broken invariant.
    if (block->length < SF_MD5_DIGEST_SIZE)
        return false;
    // Must split the block exactly as sealing does, or sealed blocks would no longer match.
    uwide body = block->length - SF_MD5_DIGEST_SIZE;
    return sf_md5_matches(block->address, body, block->address + body);
}

// ---- Self-test support ------------------------------------------------------

const char *sf_md5_standard_digest(uint64_t test) {
    // The digests come in both lower and upper case, so a comparison of the text has to ignore
    // case.
    switch (test) {
    // The RFC 1321 test suite, as the RFC prints it.
    case 0: return "d41d8cd98f00b204e9800998ecf8427e";
    case 10: return "0cc175b9c0f1b6a831c399e269772661";
    case 11: return "900150983cd24fb0d6963f7d28e17f72";
    case 12: return "c3fcd3d76192e4007dfb496cca67e13b";
    case 13: return "f96b697d7cb7938d525a2f31aaf161d0";
    case 15: return "d174ab98d277d9f5a5611c2c9f419d9f";
    case 16: return "57edf4a22be3c955ac49da2e2107b67a";
    // The digits "1" to "123456789".
    case 1: return "C4CA4238A0B923820DCC509A6F75849B";
    case 2: return "C20AD4D76FE97759AA27A0C99BFF6710";
    case 3: return "202CB962AC59075B964B07152D234B70";
    case 4: return "81DC9BDB52D04DC20036DBD8313ED055";
    case 5: return "827CCB0EEA8A706C4C34A16891F84E7B";
    case 6: return "E10ADC3949BA59ABBE56E057F20F883E";
    case 7: return "FCEA920F7412B5DA7BE0CF42B8C93759";
    case 8: return "25D55AD283AA400AF464C76D713C07AD";
    case 9: return "25F9E794323B453885F5181F1B624D0B";
    case 14: return "8215EF0796A20BCAAAE116D3876C664A";
    case 100: return "55EB08C5BC15E124C68A8063C75AC475";
    case 101: return "7707D6AE4E027C70EEA2A935C2296F21";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

// Runs the given function on 1 to 16 jobs at a time and checks every digest against the serial
// result. With padding, 21 bytes make 1 block, 447 to 449 make 8, and 512 to 523 make 9, so jobs
// of different block counts meet in one call.
void sf_md5_batch_self_test(sf_md5_batch_t batch) {
    static constexpr uint64_t kLengths[16] = {21, 447, 449, 448, 512, 513, 512, 513,
                                              513, 518, 512, 513, 512, 513, 513, 523};
    static constexpr uwide kJobs = 16;
    uwide total = 0;
    for (uint64_t length : kLengths)
        total += length;  // 7,532 bytes

    tl_random_t *random = tl_random_create(1182);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(total));
    tl_random_bytes(random, buffer, total);

    auto *jobs = static_cast<sg_batch_record *>(mem_alloc(kJobs * sizeof(sg_batch_record)));
    // One allocation of 512 bytes: the batch results fill the first half and the serial reference
    // digests the second.
    auto *digests = static_cast<uint8_t *>(mem_alloc(2 * kJobs * SF_MD5_DIGEST_SIZE));
    uint8_t *serial = digests + kJobs * SF_MD5_DIGEST_SIZE;
    for (uwide k = 0; k < kJobs; ++k) {
        jobs[k] = {buffer, kLengths[k], digests + k * SF_MD5_DIGEST_SIZE};
        sf_md5_digest_buffer(buffer, kLengths[k], serial + k * SF_MD5_DIGEST_SIZE);
    }

    // Each count is tried, so calls with few jobs are tested as well as the full 16.
    for (uwide count = 1; count <= kJobs; ++count) {
        // Clears the results of the previous pass, so a digest the batch function fails to write
        // cannot pass as correct. The serial half is left alone.
        memset(digests, 0, kJobs * SF_MD5_DIGEST_SIZE);
        batch(jobs, count);
        // Only the first `count` jobs were handed over; the digests behind them are still zero.
        for (uwide k = 0; k < count; ++k) {
            const uint8_t *got = jobs[k].digest;
            const uint8_t *want = serial + k * SF_MD5_DIGEST_SIZE;
            if (memcmp(got, want, SF_MD5_DIGEST_SIZE) != 0) {
                char got_text[33];
                char want_text[33];
                to_hex(got, got_text);
                to_hex(want, want_text);
                TL_FAIL("Vector hash %llu (%s) does not match serial hash (%s).", static_cast<unsigned long long>(k),
                        got_text, want_text);
            }
        }
    }

    // Releases the serial digests too, since `serial` points into this allocation and must not be
    // freed separately.
    mem_free(digests);
    mem_free(jobs);
    mem_free(buffer);
    tl_random_destroy(random);
}
