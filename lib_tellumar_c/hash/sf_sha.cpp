/*
 * Supplies three SHA rows behind one lookup by type. SHA-0 is worked out here: fed bytes are
 * counted, gathered into 64-byte blocks and run through the transform, while the other two pass
 * their data to OpenSSL. In all three, retrieval finishes a copy of the state, so the running
 * state can be fed further and read again. A state must go through its row's initialiser before
 * any feeding or retrieval.
 */
#include "hash/sf_sha.h"

// SHA-1 and SHA-256 use OpenSSL's plain-struct contexts: a state that a byte copy
// duplicates and that needs no freeing, as the signature interface requires.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <bit>
#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_sha";

namespace {

// ---- SHA-0 (the first FIPS 180), which OpenSSL does not offer ----------------

struct sha0_state_t {
    // Also the offset in `buffer` at which the next bytes are stored.
    uint32_t pending;  // bytes in `buffer`, below 64 between calls
    uint8_t buffer[64];
    // Advanced by `sha0_block` alone, before the bytes are hashed; the padding added at retrieval
    // must not be counted.
    uint64_t bits;     // message length in bits
    uint32_t words[5];
};

// Folds one 64-byte block into the five chaining words. The block is read byte by byte, so it
// needs no alignment and the result doesn't depend on the machine's byte order: bytes 61 62 63 80
// become the word 0x61626380.
void sha0_transform(uint32_t h[5], const uint8_t *block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 | uint32_t{block[4 * t + 2]} << 8 |
               uint32_t{block[4 * t + 3]};
    // FIPS 180-1 adds a one-bit rotation here; its absence is what makes SHA-0.
    for (int t = 16; t < 80; ++t)
        w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            // Bitwise choice without a branch: where a bit of b is 1 the result takes c's bit,
            // since d ^ c ^ d = c; where it is 0 it keeps d's.
            f = d ^ (b & (c ^ d));
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            // Bitwise majority: a result bit is 1 when at least two of b, c and d have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // Must be computed before the shifts below, since it needs the old a and e. The shifts
        // then run from e up to a, so that each register receives its neighbour's value before
        // that neighbour is overwritten.
        uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding the block's result to the incoming words, instead of replacing them, chains the
    // blocks and keeps the step from being run backwards. The sums wrap modulo 2^32 as the
    // standard asks.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Asserts "Message is too large." when `bits` + 8 x `length` passes 2^64 - 1.
bool count_bits(uint64_t *bits, uint64_t length) {
    // The first test keeps `length * 8` from wrapping: the largest length that passes is 2^61 - 1.
    // The second compares against the room left, so the addition below cannot wrap either. On
    // failure `*bits` is untouched.
    if (length > (UINT64_MAX >> 3) || length * 8 > UINT64_MAX - *bits) {
        TL_FAIL("Message is too large.");
        return false;
    }
    *bits += length * 8;
    return true;
}

// Hashes bytes without counting them, which lets `sha0_retrieve` feed padding through the same
// path. It tops up a pending block first, then hashes whole blocks straight from the input and
// stores the rest.
void sha0_update(sha0_state_t *s, const uint8_t *in, uint64_t length) {
    if (s->pending != 0) {
        // With 60 bytes pending and 10 arriving, 4 are taken to complete the block and the other 6
        // end up in the buffer.
        uint64_t take = 64 - s->pending;
        if (take > length)
            take = length;
        memcpy(s->buffer + s->pending, in, take);
        s->pending += static_cast<uint32_t>(take);
        in += take;
        length -= take;
        // The input ran out before the block was full; falling through would transform a buffer
        // that is partly stale.
        if (s->pending < 64)
            return;
        sha0_transform(s->words, s->buffer);
        s->pending = 0;
    }
    for (; length >= 64; in += 64, length -= 64)
        sha0_transform(s->words, in);
    if (length != 0) {
        // Reached only with nothing pending, so the remainder, at most 63 bytes, goes to the start
        // of the buffer.
        memcpy(s->buffer, in, length);
        s->pending = static_cast<uint32_t>(length);
    }
}

void sha0_init(void *state) {
    auto *s = static_cast<sha0_state_t *>(state);
    s->pending = 0;
    s->bits = 0;
    s->words[0] = 0x67452301u;
    s->words[1] = 0xEFCDAB89u;
    s->words[2] = 0x98BADCFEu;
    s->words[3] = 0x10325476u;
    s->words[4] = 0xC3D2E1F0u;
}

void sha0_block(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<sha0_state_t *>(state);
    // An empty block returns before `data` is used, so it may be null. A block refused as too
    // large is dropped whole: neither the count nor the words change.
    if (length == 0 || !count_bits(&s->bits, length))
        return;
    sha0_update(s, static_cast<const uint8_t *>(data), length);
}

// Pads a copy: 0x80, zeros to 56 mod 64, the bit count big-endian.
void sha0_retrieve(const void *state, uint8_t *digest) {
    sha0_state_t copy = *static_cast<const sha0_state_t *>(state);
    uint8_t tail[128] = {0x80};
    // Counts the 0x80 and the zeros, so that the 8 length bytes end exactly on a block boundary.
    // With 55 pending, pad is 1 and 55 + 1 + 8 = 64; with 56 the length no longer fits, pad is 64
    // and the total is 128. The longest tail is 72 bytes, within the array.
    uint64_t pad = copy.pending < 56 ? 56 - copy.pending : 120 - copy.pending;
    for (int k = 0; k < 8; ++k)
        tail[pad + k] = static_cast<uint8_t>(copy.bits >> (56 - 8 * k));
    sha0_update(&copy, tail, pad + 8);
    // Takes each word's bytes from the top down: digest byte 5 is `words[1] >> 16`.
    for (int k = 0; k < 20; ++k)
        digest[k] = static_cast<uint8_t>(copy.words[k / 4] >> (24 - 8 * (k % 4)));
}

// ---- SHA-1 and SHA-256 through OpenSSL ----------------------------------------

void sha1_init(void *state) { SHA1_Init(static_cast<SHA_CTX *>(state)); }

void sha1_block(void *state, const void *data, uint64_t length) {
    auto *context = static_cast<SHA_CTX *>(state);
    if (length == 0)
        return;
    // OpenSSL's count would wrap silently; the row refuses instead.
    uint64_t bits = uint64_t{context->Nh} << 32 | context->Nl;
    // Only a check: `bits` is a local copy that is then discarded, and SHA1_Update advances the
    // context's own count.
    if (!count_bits(&bits, length))
        return;
    SHA1_Update(context, data, length);
}

void sha1_retrieve(const void *state, uint8_t *digest) {
    // SHA1_Final pads and alters the context it is given, while the caller's state must stay
    // usable.
    SHA_CTX copy = *static_cast<const SHA_CTX *>(state);
    SHA1_Final(digest, &copy);
}

void sha256_init(void *state) { SHA256_Init(static_cast<SHA256_CTX *>(state)); }

void sha256_block(void *state, const void *data, uint64_t length) {
    if (length != 0)
        SHA256_Update(static_cast<SHA256_CTX *>(state), data, length);
}

void sha256_retrieve(const void *state, uint8_t *digest) {
    // Finished on a copy for the same reason as in `sha1_retrieve`.
    SHA256_CTX copy = *static_cast<const SHA256_CTX *>(state);
    SHA256_Final(digest, &copy);
}

// ---- Answers --------------------------------------------------------------------

void unknown_test(uint64_t test) { TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test)); }

// The published digests of tests 0, 11, 14 and 101, the rest as this code computes them.
const char *sha0_answer(uint64_t test) {
    // Test 14 is the standard's 56-byte message, which takes the two-block branch of the padding;
    // the empty message of test 0 takes the one-block branch.
    switch (test) {
    case 0: return "F96CEA198AD1DD5617AC084A3D92C6107708C0EF";
    case 1: return "D78D6E346BE7B68FCC980F043B9AEFA85396BA62";
    case 2: return "ADE7322C24533C72F4A96D4630D7E5583897F442";
    case 3: return "4F797C608CAB4A00501447DF8EE8833F363EA7D3";
    case 4: return "52B63A32B607C307FC3E742E9418AB35FE6EA2F6";
    case 5: return "F7E507BE49C187214406FD2556302BA47D535780";
    case 6: return "E93A909C4A17D27AB179C1BD323A4A51241E3903";
    case 7: return "92D7887BEFAA94B4902B5C1CE4820ABC38AA3544";
    case 8: return "31B9338C0956B451B8E801313458A3155C7B498C";
    case 9: return "F0360779D2AF6615F306BB534223CF762A92E988";
    case 10: return "37F297772FAE4CB1BA39B6CF9CF0381180BD62F2";
    case 11: return "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880";
    case 12: return "B40CE07A430CFD3C033039B9FE9AFEC95DC1BDCD";
    case 13: return "C1B0F222D150EBB9AA36A40CAFDC8BCBED830B14";
    case 14: return "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8";
    case 15: return "79E966F7A3A990DF33E40E3D7F8F18D2CAEBADFA";
    case 16: return "4AA29D14D171522ECE47BEE8957E35A41F3E9CFF";
    case 100: return "2E2EF77CD677A10FA6D4C991F9513F9C40702D07";
    case 101: return "3232AFFA48628A26653B5AAA44541FD90D690603";
    default:
        unknown_test(test);
        return nullptr;
    }
}

const char *sha1_answer(uint64_t test) {
    switch (test) {
    case 0: return "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    case 1: return "356A192B7913B04C54574D18C28D46E6395428AB";
    case 2: return "7B52009B64FD0A2A49E6D8A939753077792B0554";
    case 3: return "40BD001563085FC35165329EA1FF5C5ECBDBBEEF";
    case 4: return "7110EDA4D09E062AA5E4A390B0A572AC0D2C0220";
    case 5: return "8CB2237D0679CA88DB6464EAC60DA96345513964";
    case 6: return "7C4A8D09CA3762AF61E59520943DC26494F8941B";
    case 7: return "20EABE5D64B0E216796E834F52D61FD0B70332FC";
    case 8: return "7C222FB2927D828AF22F592134E8932480637C0D";
    case 9: return "F7C3BC1D808E04732ADF679965CCC34CA7AE3441";
    case 10: return "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8";
    case 11: return "A9993E364706816ABA3E25717850C26C9CD0D89D";
    case 12: return "32D10C7B8CF96570CA04CE37F2A19D84240D3A89";
    case 13: return "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3";
    case 14: return "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";
    case 15: return "761C457BF73B14D27E9E9265C46F4B4DDA11F940";
    case 16: return "50ABF5706A150990A08B2C5EA40FA0E585554732";
    case 100: return "CA05F7358CFFC08FAC2E883F2F0F0FBAD5D8F8FE";
    case 101: return "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F";
    default:
        unknown_test(test);
        return nullptr;
    }
}

const char *sha256_answer(uint64_t test) {
    switch (test) {
    case 0: return "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
    case 1: return "6B86B273FF34FCE19D6B804EFF5A3F5747ADA4EAA22F1D49C01E52DDB7875B4B";
    case 2: return "6B51D431DF5D7F141CBECECCF79EDF3DD861C3B4069F0B11661A3EEFACBBA918";
    case 3: return "A665A45920422F9D417E4867EFDC4FB8A04A1F3FFF1FA07E998E86F7F7A27AE3";
    case 4: return "03AC674216F3E15C761EE1A5E255F067953623C8B388B4459E13F978D7C846F4";
    case 5: return "5994471ABB01112AFCC18159F6CC74B4F511B99806DA59B3CAF5A9C173CACFC5";
    case 6: return "8D969EEF6ECAD3C29A3A629280E686CF0C3F5D5A86AFF3CA12020C923ADC6C92";
    case 7: return "8BB0CF6EB9B17D0F7D22B456F121257DC1254E1F01665370476383EA776DF414";
    case 8: return "EF797C8118F02DFB649607DD5D3F8C7623048C9C063D532CC95C5ED7A898A64F";
    case 9: return "15E2B0D3C33891EBB0F1EF609EC419420C20E320CE94C65FBC8C3312448EB225";
    case 10: return "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB";
    case 11: return "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    case 12: return "71C480DF93D6AE2F1EFAD1447C66C9525E316218CF51FC8D9ED832F2DAF18B73";
    case 13: return "F7846F55CF23E14EEBEAB5B4E1550CAD5B509E3348FBC4EFA3A1413D393CB650";
    case 14: return "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1";
    case 15: return "DB4BFCBD4DA0CD85A60C3C37D3FBD8805C77F15FC6B1FDFE614EE0A7C8FDB4C0";
    case 16: return "F371BC4A311F2B009EEF952DD83CA80E2B60026C8E935592D0F9C308453C813E";
    case 100: return "DB80516AC81B80B17B00EF636A5551639175B69DE512BE80753916DD048A2E16";
    case 101: return "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0";
    default:
        unknown_test(test);
        return nullptr;
    }
}

// The null after the initialiser is the copy slot: the state has no pointers, so its bytes can
// simply be duplicated.
constexpr sg_descriptor kSha0 = {
    SG_DESCRIPTOR_MAGIC1, 20, sizeof(sha0_state_t), "sha0", "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sha0_init, nullptr, sha0_block, sha0_retrieve, sha0_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

constexpr sg_descriptor kSha1 = {
    SG_DESCRIPTOR_MAGIC1, 20, sizeof(SHA_CTX), "sha1", "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sha1_init, nullptr, sha1_block, sha1_retrieve, sha1_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

constexpr sg_descriptor kSha256 = {
    SG_DESCRIPTOR_MAGIC1, 32, sizeof(SHA256_CTX), "sha256", "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
    sha256_init, nullptr, sha256_block, sha256_retrieve, sha256_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

// The rows are constants with static storage, so the pointer stays valid and callers don't free
// it.
const sg_descriptor *sf_sha_descriptor(int type) {
    switch (type) {
    case SG_SHA0: return &kSha0;
    case SG_SHA1: return &kSha1;
    case SG_SHA256: return &kSha256;
    default:
        TL_FAIL("Signature %d is not a SHA variant.", type);
        return nullptr;
    }
}
