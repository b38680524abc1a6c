/*
 * Takes one chunklet record through its life: created empty with a fixed hash width, filled, read
 * back and cleared. Reading fields while it is empty asserts, as does passing a hash length other
 * than the one set at creation.
 */
#include "blob/sq_blob_chunklet.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errstack.h"
#include "support/assert_capture.h"

namespace sq_blob_chunklet_test {

TEST(BlobChunkletTest, EntryKeepsTheHashAndItsPartialKey) {
    if (!es_is_initialised()) es_initialise();
    sq_blob_chunklet_t *chunklet = sq_blob_chunklet_create(20);
    EXPECT_TRUE(sq_blob_chunklet_is_empty(chunklet));
    EXPECT_ASSERTION(sq_blob_chunklet_get_partial_hash(chunklet), "Chunklet empty.");

    std::vector<uint8_t> hash(20);
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<uint8_t>(0x10 + i);
    sq_blob_chunklet_set_entry(chunklet, 4096, hash.data(), hash.size(), 7, 1000, 1200, SQ_BLOB_CHUNKLET_NEWLY_ADDED);
    EXPECT_FALSE(sq_blob_chunklet_is_empty(chunklet));
    EXPECT_EQ(sq_blob_chunklet_get_offset(chunklet), 4096u);
    EXPECT_EQ(sq_blob_chunklet_get_length(chunklet), 1000u);
    // The partial hash is the first eight bytes, 0x10 to 0x17, read as a little-endian number, so
    // 0x17 ends up on top.
    EXPECT_EQ(sq_blob_chunklet_get_partial_hash(chunklet), 0x1716151413121110ull);
    std::vector<uint8_t> back(20);
    sq_blob_chunklet_get_hash(chunklet, back.data(), back.size());
    EXPECT_EQ(back, hash);

    // The length passed must equal the hash width of 20; a shorter read does not return a prefix.
    EXPECT_ASSERTION(sq_blob_chunklet_get_hash(chunklet, back.data(), 16), "Hash length mismatch.");
    EXPECT_ASSERTION(sq_blob_chunklet_set_entry(chunklet, 0, hash.data(), 16, 1, 1, 1, 0), "Hash length mismatch.");
    EXPECT_ASSERTION(sq_blob_chunklet_create(7), "Hash width too small.");
    EXPECT_ASSERTION(sq_blob_chunklet_get_offset(nullptr), "BLOB chunklet is NULL.");

    sq_blob_chunklet_clear(chunklet);
    EXPECT_ASSERTION(sq_blob_chunklet_get_length(chunklet), "Chunklet empty.");
    sq_blob_chunklet_destroy(chunklet);
}

}  // namespace sq_blob_chunklet_test
