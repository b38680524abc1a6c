// Crypt objects: translation of BLOB tags between a caller's tag space and the
// store's with two AES-128-CBC passes (zero IV, no padding) under keys derived by MD5
// from the caller's keys. This translation is the shared format of translated tags:
// being deterministic per tag, equal tags translate to equal tags.
#include <cstring>

#include "crypto/cryptmisc.h"
#include "crypto/encrypt.h"
#include "dstx2_frame.h"
#include "memory/mem_thin.h"

// Holds two keys and a direction, and translates packed lists of tags with them. Create checks and
// copies the keys; each translate call then derives its own pair of cipher contexts, sends each
// tag through both, and drops them on return. The crypt object itself is not changed by
// translating. In the lists a tag is a length byte followed by that many bytes, and the caller
// must fill in the output length bytes beforehand.
struct dstx_crypt {
    uint32_t magic1;
    int32_t cipher_type;
    int32_t crypt_action;
    uint8_t namespace_key[32];
    uint8_t data_key[32];
    uint32_t magic2;
};

namespace {

constexpr uint32_t kCryptMagic1 = 0x8137AE24;
constexpr uint32_t kCryptMagic2 = 0x976AEFCC;
// Complements of the live markers (~0x8137AE24 is 0x7EC851DB), so check_crypt() refuses an object
// carrying them.
constexpr uint32_t kCryptDead1 = 0x7EC851DB;
constexpr uint32_t kCryptDead2 = 0x68951033;
constexpr uint8_t kAesKeyLength = 32;
constexpr uwide kTagKeyLength = 16;  // AES-128 key length, equal to the MD5 width
constexpr int kMd5Signature = 9;
// Also the size of the buffer between the two passes, so it bounds what translate() may be given.
// With the multiple-of-16 rule, the accepted lengths are 16 and 32.
constexpr uint32_t kMaxTagLength = 32;

uint32_t check_crypt(const char *name, const dstx_crypt *crypt, char **message) {
    if (crypt == nullptr) {
        dstx2_api_report_error(message, "%s() failed: NULL crypt passed.", name);
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    if (crypt->magic1 != kCryptMagic1 || crypt->magic2 != kCryptMagic2 || crypt->cipher_type != DSTX2_CIPHER_TYPE_AES) {
        dstx2_api_report_error(message, "%s() failed: Corrupted crypt passed.", name);
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    // The action matters as much as the markers: tag_ciphers_t treats any value other than encrypt
    // as decrypt, so a damaged one would silently pick a direction.
    if (crypt->crypt_action != DSTX2_CRYPT_ACTION_ENCRYPT && crypt->crypt_action != DSTX2_CRYPT_ACTION_DECRYPT) {
        dstx2_api_report_error(message, "%s() failed:: Corrupted crypt passed.", name);
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    return 0;
}

// The two passes of one direction; both restart from the zero IV for every tag.
struct tag_ciphers_t {
    encrypt_context *first;
    encrypt_context *second;

    // Encrypting applies the namespace key and then the data key. Decrypting has to undo the outer
    // layer first, so it takes the data key and then the namespace key; with the same order in
    // both directions, tags would not come back.
    explicit tag_ciphers_t(const dstx_crypt *crypt) {
        uint8_t ns_key[kTagKeyLength], data_key[kTagKeyLength];
        cryptmisc_digest_iterated(kMd5Signature, crypt->namespace_key, kTagKeyLength, 1, ns_key);
        cryptmisc_digest_iterated(kMd5Signature, crypt->data_key, kTagKeyLength, 1, data_key);
        if (crypt->crypt_action == DSTX2_CRYPT_ACTION_ENCRYPT) {
            first = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, ns_key, kTagKeyLength);
            second = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_ENCRYPT, data_key, kTagKeyLength);
        } else {
            first = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_DECRYPT, data_key, kTagKeyLength);
            second = encrypt_create(CIPHER_AES128_CBC, CRYPT_ACTION_DECRYPT, ns_key, kTagKeyLength);
        }
        std::memset(ns_key, 0, sizeof ns_key);
        std::memset(data_key, 0, sizeof data_key);
    }
    ~tag_ciphers_t() {
        encrypt_destroy(first);
        encrypt_destroy(second);
    }
    // The destructor destroys both contexts, so a copy would destroy them a second time.
    tag_ciphers_t(const tag_ciphers_t &) = delete;
    tag_ciphers_t &operator=(const tag_ciphers_t &) = delete;

    // Requires a length of 16 or 32 and that much room in output. The first pass writes to a local
    // buffer, the second from there to output, and a failed first pass skips the second.
    bool translate(const uint8_t *input, uwide length, uint8_t *output) {
        uint8_t middle[kMaxTagLength];
        uwide done = 0;
        bool ok = encrypt_process(first, input, length, middle, sizeof middle, &done) &&
                  encrypt_process(second, middle, length, output, length, &done);
        std::memset(middle, 0, sizeof middle);
        // Reset on success and failure alike. CBC carries the last block forward, so without this
        // the second tag's result would depend on the first and equal tags would stop matching.
        encrypt_reset(first);
        encrypt_reset(second);
        return ok;
    }
};

}  // namespace

extern "C" uint32_t dstx2_cipher_get_key_length(int32_t cipher_type, uint64_t flags, uint8_t *p_length,
                                                char **message) {
    static constexpr const char *kName = "dstx2_cipher_get_key_length";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_length, "p_length", message)) return status;
        *p_length = 0;
        // The length was set to 0 just before, so a caller asking about an unsupported cipher
        // reads 0, not an old value.
        if (cipher_type != DSTX2_CIPHER_TYPE_AES) return DSTX2_STATUS_INVALID_ARGUMENT;
        *p_length = kAesKeyLength;
        return 0;
    });
}

extern "C" uint32_t dstx2_crypt_create(int32_t cipher_type, const uint8_t *namespace_key, const uint8_t *data_key,
                                       uint32_t key_length, int32_t crypt_action, uint64_t flags,
                                       dstx_crypt **p_crypt, char **message) {
    static constexpr const char *kName = "dstx2_crypt_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, namespace_key, "namespace_key", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, data_key, "data_key", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_crypt, "p_crypt", message)) return status;
        uint8_t expected = 0;
        // Reuses the exported query, so the supported ciphers are decided in one place; its
        // refusal of another type is returned unchanged.
        if (uint32_t status = dstx2_cipher_get_key_length(cipher_type, 0, &expected, message)) return status;
        // Only the low byte is compared (288 passes as 32); the copies below take
        // exactly the key fields' 32 bytes whatever the argument said.
        if ((key_length & 0xFF) != expected) {
            dstx2_api_report_error(message, "%s() failed: Unexpected key length %u, expecting %u.", kName, key_length,
                                   static_cast<unsigned>(expected));
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        // Refused at creation for the same reason check_crypt() tests it later: the cipher setup
        // does not recognise a third value.
        if (crypt_action != DSTX2_CRYPT_ACTION_ENCRYPT && crypt_action != DSTX2_CRYPT_ACTION_DECRYPT) {
            dstx2_api_report_error(message, "%s() failed: Unexpected crypt action.", kName);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        auto *crypt = static_cast<dstx_crypt *>(mem_alloc(sizeof(dstx_crypt)));
        crypt->magic1 = kCryptMagic1;
        crypt->cipher_type = cipher_type;
        crypt->crypt_action = crypt_action;
        // Copies, so the caller may clear or free its keys after the call. Both pointers must have
        // 32 readable bytes.
        std::memcpy(crypt->namespace_key, namespace_key, sizeof crypt->namespace_key);
        std::memcpy(crypt->data_key, data_key, sizeof crypt->data_key);
        crypt->magic2 = kCryptMagic2;
        *p_crypt = crypt;
        return 0;
    });
}

extern "C" uint32_t dstx2_crypt_get_crypt_action(const dstx_crypt *crypt, uint64_t flags, int32_t *p_action,
                                                 char **message) {
    static constexpr const char *kName = "dstx2_crypt_get_crypt_action";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check_crypt(kName, crypt, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_action, "p_action", message)) return status;
        *p_action = crypt->crypt_action;
        return 0;
    });
}

// Translates count tags from one packed list to another. A count of 0 or less succeeds without
// touching the output, though the pointers and the crypt are still checked. An error stops at the
// offending tag, and the tags before it have already been written.
extern "C" uint32_t dstx2_crypt_translate_tags(const dstx_crypt *crypt, const dstx_tag *p_tags, int32_t count,
                                               uint64_t flags, dstx_tag *p_output_tags, char **message) {
    static constexpr const char *kName = "dstx2_crypt_translate_tags";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tags, "p_tags", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_output_tags, "p_output_tags", message))
            return status;
        if (uint32_t status = check_crypt(kName, crypt, message)) return status;
        // Built once per call and shared by all its tags, which spares a key derivation per tag;
        // the destructor frees both contexts on the early returns too.
        tag_ciphers_t ciphers(crypt);
        const auto *in = reinterpret_cast<const uint8_t *>(p_tags);
        auto *out = reinterpret_cast<uint8_t *>(p_output_tags);
        for (int32_t i = 0; i < count; ++i) {
            uint32_t length = in[0];
            // Tested before the multiple rule, so a length of 48 is reported as too big although
            // it divides by 16.
            if (length > kMaxTagLength) {
                dstx2_api_report_error(message, "Passed tag length %u is too big.", length);
                return DSTX2_STATUS_INVALID_TAG_FORMAT;
            }
            // Zero needs its own test because 0 % 16 is 0. A length of 20 leaves 4 and is refused:
            // the ciphers run without padding and need whole 16-byte blocks.
            if (length == 0 || length % kTagKeyLength != 0) {
                dstx2_api_report_error(message, "Passed tag length %u is not a multiple of key length %u", length,
                                       static_cast<unsigned>(kTagKeyLength));
                return DSTX2_STATUS_INVALID_TAG_FORMAT;
            }
            // The output's length byte is read as the room available and is not rewritten. A
            // 32-byte tag into a 16-byte slot is refused, while a 16-byte tag into a 32-byte slot
            // is accepted.
            if (out[0] < length) {
                dstx2_api_report_error(message,
                                       "Passed output tag length %u is insufficent to hold tag with tag length %u.",
                                       static_cast<unsigned>(out[0]), length);
                return DSTX2_STATUS_INVALID_TAG_FORMAT;
            }
            if (!ciphers.translate(in + 1, length, out + 1)) {
                dstx2_api_report_error(message, "%s() failed: Tag translation failed.", kName);
                return DSTX2_STATUS_INTERNAL_ERROR;
            }
            in += 1 + length;
            // Each list moves by its own length byte. A 16-byte tag in a 32-byte slot advances the
            // input by 17 and the output by 33, so the slots keep the layout the caller prepared.
            out += 1 + out[0];
        }
        return 0;
    });
}

extern "C" uint32_t dstx2_crypt_destroy(dstx_crypt *crypt, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_crypt_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, crypt, "dstx_crypt", message)) return status;
        std::memset(crypt, 0, sizeof *crypt);  // wipe both keys before the memory is freed
        // Must follow the memset, which clears the marker fields along with the keys.
        crypt->magic1 = kCryptDead1;
        crypt->magic2 = kCryptDead2;
        mem_free(crypt);
        return 0;
    });
}
