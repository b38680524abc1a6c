/*
 * Keeps a digest of up to 32 bytes together with its width in a fixed-size record framed by two
 * magic numbers. Records are either allocated by create and copy or set up in the caller's own
 * memory by init; later operations first check the magics and the width. Bytes past the width stay
 * zero through creation and every change, and the 64-bit key depends on that. The serialised form
 * is one width byte followed by the digest bytes.
 */
#include "chunking/sq_chunklet_hash.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_chunklet_hash";

namespace {

// False (after the assertion) when the width is above 32.
bool width_ok(uwide width) {
    if (width <= SQ_CHUNKLET_HASH_MAX_WIDTH)
        return true;
    TL_FAIL("Chunklet hash width larger than maximum hash width.");
    return false;
}

// Sets magics, zeroes the digest area, sets width and bytes. REQUIRES: width <= 32.
void fill(sq_chunklet_hash *hash, const void *bytes, uwide width) {
    // The whole digest area is cleared first, so a NULL source gives an all-zero digest of the
    // stated width. The copy has no bound of its own, hence the required width test in the
    // callers.
    hash->magic1 = SQ_CHUNKLET_HASH_MAGIC1;
    memset(hash->bytes, 0, sizeof hash->bytes);
    if (bytes != nullptr && width != 0)
        memcpy(hash->bytes, bytes, width);
    hash->width = width;
    hash->magic2 = SQ_CHUNKLET_HASH_MAGIC2;
}

// The check every operation runs.
void check(const sq_chunklet_hash *hash) { sq_chunklet_hash_check(hash, TL_CHECK_MEDIUM); }

}  // namespace

void sq_chunklet_hash_check(const sq_chunklet_hash *hash, uint32_t strength) {
    TL_ASSERT(strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL,
              "Invalid check strength.");
    if (hash == nullptr) {
        TL_FAIL("Chunklet hash is NULL.");
        return;
    }
    // Only the first mismatch is reported, and the width is looked at only once both magics match.
    // A light check skips the width.
    if (hash->magic1 != SQ_CHUNKLET_HASH_MAGIC1)
        TL_FAIL("Incorrect starting magic number.");
    else if (hash->magic2 != SQ_CHUNKLET_HASH_MAGIC2)
        TL_FAIL("Incorrect end magic number.");
    else if (strength != TL_CHECK_LIGHT)
        width_ok(hash->width);
}

sq_chunklet_hash *sq_chunklet_hash_create(const void *bytes, uwide width) {
    if (!width_ok(width))
        return nullptr;
    auto *hash = static_cast<sq_chunklet_hash *>(mem_alloc(sizeof(sq_chunklet_hash)));
    fill(hash, bytes, width);
    return hash;
}

void sq_chunklet_hash_init(sq_chunklet_hash *hash, const void *bytes, uwide width) {
    if (hash == nullptr) {
        TL_FAIL("Chunklet hash is NULL.");
        return;
    }
    // A width above 32 leaves the record as it was.
    if (width_ok(width))
        fill(hash, bytes, width);
}

sq_chunklet_hash *sq_chunklet_hash_copy(const sq_chunklet_hash *hash) {
    check(hash);
    return sq_chunklet_hash_create(hash->bytes, hash->width);
}

void sq_chunklet_hash_set(sq_chunklet_hash *hash, const void *bytes, uwide width) {
    check(hash);
    if (!width_ok(width))
        return;
    uint8_t source[SQ_CHUNKLET_HASH_MAX_WIDTH] = {};  // the bytes may be the record's own
    if (bytes != nullptr && width != 0)
        memcpy(source, bytes, width);
    // Going from 32 to 20 bytes would otherwise leave old digest bytes at 20 to 31. A growing
    // width needs no clearing, because the copy covers the added bytes.
    if (width < hash->width)
        memset(hash->bytes, 0, sizeof hash->bytes);
    memcpy(hash->bytes, source, width);
    hash->width = width;
}

bool sq_chunklet_hash_equal(const sq_chunklet_hash *a, const sq_chunklet_hash *b) {
    check(a);
    check(b);
    return a->width == b->width && memcmp(a->bytes, b->bytes, a->width) == 0;
}

const uint8_t *sq_chunklet_hash_bytes(const sq_chunklet_hash *hash) {
    check(hash);
    return hash->bytes;
}

uint64_t sq_chunklet_hash_width(const sq_chunklet_hash *hash) {
    check(hash);
    return hash->width;
}

uint64_t sq_chunklet_hash_key(const sq_chunklet_hash *hash) {
    check(hash);
    uint64_t key = 0;
    // Byte 0 ends up lowest whatever the machine's byte order: bytes 01 02 followed by zeros give
    // 0x0201. Digests shorter than 8 bytes are read with their zero padding.
    for (int i = 7; i >= 0; --i)
        key = key << 8 | hash->bytes[i];
    return key;
}

uwide sq_chunklet_hash_serialised_size(const sq_chunklet_hash *hash) {
    check(hash);
    return hash->width + 1;
}

void sq_chunklet_hash_serialise(const sq_chunklet_hash *hash, void *destination, uwide destination_length,
                                uwide *written) {
    check(hash);
    // The length must match exactly; a 20-byte digest takes 21, and a larger destination is
    // refused too.
    if (destination_length != hash->width + 1) {
        TL_FAIL("Unexpected serialised length.");
        return;
    }
    auto *out = static_cast<uint8_t *>(destination);
    out[0] = static_cast<uint8_t>(hash->width);
    memcpy(out + 1, hash->bytes, hash->width);
    *written = hash->width + 1;
}

errstack_t *sq_chunklet_hash_deserialise(sq_chunklet_hash *hash, const void *buffer, uwide buffer_length,
                                         uwide *consumed) {
    // Outside input: a short buffer or a width byte above 32 is an error, not an
    // assertion.
    const auto *in = static_cast<const uint8_t *>(buffer);
    // The empty test comes first because the width byte can't be read without it. Bytes behind the
    // record are allowed, and `*consumed` tells the caller where they begin.
    if (buffer_length == 0 || buffer_length < uwide{in[0]} + 1) {
        errstack_t *error = es_create(ES_CODE_PARSED, "Internal reference #79EC6EB3");
        es_push(error, "Given buffer is too small for deserialized chunklet object, need to increase buffer size.");
        return error;
    }
    uwide width = in[0];
    if (width > SQ_CHUNKLET_HASH_MAX_WIDTH)
        return es_create(ES_CODE_PARSED, "Chunklet hash width %llu is larger than the maximum 32.",
                         static_cast<unsigned long long>(width));
    sq_chunklet_hash_init(hash, in + 1, width);
    *consumed = width + 1;
    return nullptr;
}

void sq_chunklet_hash_clear(sq_chunklet_hash *hash) {
    check(hash);
    // With the dead magics in place, later checked operations assert, while init, which reads no
    // magic, can set the record up again.
    hash->magic1 = SQ_CHUNKLET_HASH_DEAD1;
    hash->magic2 = SQ_CHUNKLET_HASH_DEAD2;
}

void sq_chunklet_hash_free(sq_chunklet_hash *hash) {
    sq_chunklet_hash_clear(hash);
    mem_free(hash);
}
