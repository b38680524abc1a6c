#include "files/tl_safe_replace.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/file.h"
#include "platform/plat_file.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_safe_replace";

errstack_t *tl_safe_replace(const char *path, const void *data, uint32_t length, tl_safe_replace_report_t *report) {
    if (report != nullptr)
        *report = tl_safe_replace_report_t{0, false};
    if (path == nullptr) {
        TL_FAIL("NULL path.");
        return es_create(-1, "NULL path.");
    }
    rope_t *temporary = rope_create_printf("%s.new", path);
    const char *staged = rope_get_string(temporary);
    uint32_t written = 0;
    // Synced before the rename: otherwise the rename could reach the disk ahead of
    // the data and a crash would leave an empty or partial file under `path`.
    errstack_t *error = file_write_all(staged, FILE_BINARY | FILE_TRUNC, true, data, length, &written);
    bool renamed = false;
    if (error == nullptr) {
        renamed = true;
        // os_file_move syncs the directory after renaming.
        if (os_file_move(staged, path) != 0) {
            error = es_create_os("Internal reference #5BD2D47A.");
            es_push(error, "Error renaming file from \"%s\" to \"%s\".", staged, path);
        }
    }
    if (error != nullptr)
        (void)plat_file_remove(staged);  // missing when only the directory sync failed
    if (report != nullptr)
        *report = tl_safe_replace_report_t{written, renamed};
    rope_destroy(temporary);
    return error;
}
