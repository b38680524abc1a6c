/*
 * Checks the tag's length against the width in the store's settings.
 */
#include "blob/sq_blob_tag_width.h"

#include "settings/sq_settings.h"

errstack_t *sq_blob_tag_check_width(const sq_blob_tag_t *tag, const sq_settings *settings) {
    return sq_blob_tag_check_tag_width(tag, sq_settings_get_tag_width(settings));
}
