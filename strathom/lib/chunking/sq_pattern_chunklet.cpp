/*
 * Recognises chunklets made of one repeated byte by looking their digest up in a table filled in
 * advance. Creation digests one buffer for each possible byte value and stores the value under its
 * digest; matching takes the digest it is given, looks it up once and confirms a hit against the
 * data. Matching and destruction first check the magic words and the table pointer. Between
 * creation and destruction nothing writes to the matcher, so destruction must wait until the last
 * match has returned.
 */
#include "chunking/sq_pattern_chunklet.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/hash_table.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_pattern_chunklet";

namespace {

// The four bytes of a pattern word all hold the pattern value.
constexpr uint32_t pattern_word_of(uint8_t value) { return uint32_t{value} * 0x01010101u; }

}  // namespace

void sq_pattern_chunklet_matcher_check(const sq_pattern_chunklet_matcher *matcher, uint32_t strength) {
    TL_ASSERT(strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL,
              "Invalid check strength.");
    if (matcher == nullptr) {
        TL_FAIL("Chunklet pattern matcher is NULL.");
        return;
    }
    if (matcher->magic1 != SQ_PATTERN_CHUNKLET_MATCHER_MAGIC1) {
        TL_FAIL("Chunklet pattern matcher MAG1.");
        return;
    }
    if (matcher->magic2 != SQ_PATTERN_CHUNKLET_MATCHER_MAGIC2) {
        TL_FAIL("Chunklet pattern matcher MAG2.");
        return;
    }
    if (strength == TL_CHECK_LIGHT)
        return;
    const hash_table_t *table = matcher->table;
    if (table == nullptr) {
        TL_FAIL("Chunklet pattern matcher table is NULL.");
        return;
    }
    // The key size has to equal the hash width because match compares the caller's digest width
    // with that field only, not with the table.
    if (strength == TL_CHECK_FULL &&
        (table->magic1 != HASH_TABLE_MAGIC1 || table->magic2 != HASH_TABLE_MAGIC2 ||
         hash_table_key_size(table) != matcher->hash_width))
        TL_FAIL("Chunklet pattern matcher table is invalid.");
}

sq_pattern_chunklet_matcher *sq_pattern_chunklet_matcher_create(uint32_t length, int signature_type) {
    sg_instance *signature = sg_create(signature_type);
    const uint64_t width = sg_width(signature);

    auto *matcher = static_cast<sq_pattern_chunklet_matcher *>(mem_alloc(sizeof(sq_pattern_chunklet_matcher)));
    matcher->magic1 = SQ_PATTERN_CHUNKLET_MATCHER_MAGIC1;
    matcher->length = length;
    matcher->hash_width = width;
    matcher->table = hash_table_create(HASH_TABLE_LINEAR, 256, width, 1);
    matcher->magic2 = SQ_PATTERN_CHUNKLET_MATCHER_MAGIC2;

    // Weak signature types may give several values one digest; the last value wins
    // and the byte check at match time sorts the others out.
    auto *buffer = static_cast<uint8_t *>(mem_alloc(length == 0 ? 1 : length));
    auto *digest = static_cast<uint8_t *>(mem_alloc(width));
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned v = 0; v <= 255; ++v) {
        const auto value = static_cast<uint8_t>(v);
        // With length 0 nothing is written and all the inserts use the one digest of empty input;
        // matching refuses empty data before it looks there.
        memset(buffer, value, length);
        sg_digest_buffer(signature, buffer, length, digest);
        hash_table_insert(matcher->table, digest, &value);
    }
    mem_free(digest);
    mem_free(buffer);
    sg_destroy(signature);
    return matcher;
}

bool sq_pattern_chunklet_matcher_match(const sq_pattern_chunklet_matcher *matcher, const void *digest,
                                       uwide digest_width, const void *data, uwide data_length, bool verify,
                                       uint32_t *pattern_word) {
    sq_pattern_chunklet_matcher_check(matcher, TL_CHECK_MEDIUM);
    // The look-up is not told how long the digest is, so this comparison has to come before it.
    if (digest_width != matcher->hash_width) {
        TL_FAIL("Unexpected chunklet hash length.");
        return false;
    }
    *pattern_word = 0;
    // An empty chunklet has no byte to compare (and every value's digest is the same).
    if (data_length != matcher->length || data_length == 0)
        return false;
    const auto *found = static_cast<const uint8_t *>(hash_table_find(matcher->table, digest));
    if (found == nullptr)
        return false;

    const uint8_t value = *found;
    // With verify, the bytes 7 7 7 9 pass the first test, then 7 7 7 is compared with 7 7 9 and
    // differs in the third place. A single byte leaves nothing to compare and passes.
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (bytes[0] != value)
        return false;
    // Every byte equals the first when the data equal themselves shifted by one.
    if (verify && memcmp(bytes, bytes + 1, data_length - 1) != 0)
        return false;
    *pattern_word = pattern_word_of(value);
    // A chunklet of zeros matches with the word 0, which a miss leaves as well, so callers must go
    // by the return value. The value 0xAB gives 0xABABABAB.
    return true;
}

void sq_pattern_chunklet_matcher_destroy(sq_pattern_chunklet_matcher *matcher) {
    sq_pattern_chunklet_matcher_check(matcher, TL_CHECK_MEDIUM);
    hash_table_destroy(matcher->table);
    matcher->table = nullptr;
    matcher->magic1 = SQ_PATTERN_CHUNKLET_MATCHER_DEAD1;
    matcher->magic2 = SQ_PATTERN_CHUNKLET_MATCHER_DEAD2;
    mem_free(matcher);
}
