/*
 * Checks a blob tag's byte width against the width that the settings call for. A mismatch comes
 * back as error 10000, with both widths given in hex characters, two per byte.
 */
#include "blob/sq_blob_tag_width.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errstack.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/errstack_checks.h"

namespace sq_blob_tag_width_test {

TEST(BlobTagWidthTest, TagMustMatchTheStoreWidth) {
    if (!es_is_initialised()) es_initialise();
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_HASH_FUNCTION, 1);  // sha1: 20-byte tags
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0);
    std::vector<uint8_t> bytes(20, 0x5A);
    // Takes 16 of the 20 bytes, so the message counts 32 characters against the 40 of a sha1 tag.
    sq_blob_tag_t *tag = sq_blob_tag_create(bytes.data(), 16);
    tl_test::expect_error(sq_blob_tag_check_width(tag, settings), 10000,
                          {"The tag argument is not the correct length. Expecting 40 characters, got 32.",
                           "The tag argument contained an error."});
    sq_blob_tag_set(tag, bytes.data(), 20);
    EXPECT_TRUE(tl_test::ok(sq_blob_tag_check_width(tag, settings)));

    // Sequence tags are 16 bytes whatever the hash.
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 2);
    // The tag still holds the 20 bytes that just passed. It fails now because the expected width
    // is worked out from the settings at each check.
    tl_test::expect_error(sq_blob_tag_check_width(tag, settings), 10000,
                          {"The tag argument is not the correct length. Expecting 32 characters, got 40.",
                           "The tag argument contained an error."});
    sq_blob_tag_destroy(tag);
    sq_settings_destroy(settings);
}

}  // namespace sq_blob_tag_width_test
