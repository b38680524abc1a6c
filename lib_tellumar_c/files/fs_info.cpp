/*
 * Answers questions about the volume behind a path by querying the platform layer and copying out
 * the fields needed. One group of functions fills and compares caller-owned records, whose valid
 * flag gates every comparison; the other returns a single figure or an error stack and uses no
 * record.
 */
#include "files/fs_info.h"

#include <cstring>

#include "base/errstack.h"
#include "platform/plat_file.h"

[[maybe_unused]] static constexpr const char *AS_MODULE = "fs_info";

bool fs_info_clear(fs_info_t *info) {
    if (info == nullptr)
        return false;
    std::memset(info, 0, sizeof *info);
    return true;
}

bool fs_info_load(fs_info_t *info, const char *path) {
    if (info == nullptr || path == nullptr)
        return false;
    plat_volume_t volume;
    if (!plat_volume_query(path, &volume))
        return false;
    // The query fills a local first, so a failure leaves the caller's earlier contents intact.
    info->valid = 1;
    info->block_size = volume.block_size;
    info->free_bytes = volume.free_bytes;
    info->serial = volume.device;
    return true;
}

bool fs_info_ensure(fs_info_t *info, const char *path) {
    if (info == nullptr)
        return false;
    // A valid record short-circuits the load: path is then ignored and the free space may be old.
    // The flag is read first, so clear a new record beforehand.
    return info->valid != 0 || fs_info_load(info, path);
}

bool fs_info_same_volume(const fs_info_t *a, const fs_info_t *b) {
    return a != nullptr && b != nullptr && a->valid != 0 && b->valid != 0 && a->serial == b->serial;
}

bool fs_info_path_on_volume(const fs_info_t *info, const char *path) {
    if (info == nullptr || info->valid == 0)
        return false;
    // A separate record keeps the caller's unchanged; a null path fails the load and yields false.
    fs_info_t fresh{};
    return fs_info_load(&fresh, path) && fresh.serial == info->serial;
}

errstack_t *fs_get_block_size(const char *path, uint64_t *size) {
    *size = 0;
    plat_volume_t volume;
    if (!plat_volume_query(path, &volume)) {
        errstack_t *error = es_create_reference("#27A96FB0");
        es_push(error, "Unable to determine the file system block size.");
        return error;
    }
    *size = volume.block_size;
    return nullptr;
}

errstack_t *fs_get_free_space(const char *path, uint64_t *bytes) {
    *bytes = 0;
    errstack_t *error = nullptr;
    plat_file_status_t status;
    plat_volume_t volume;
    // Order matters: status is read only after the stat succeeded, and the volume is queried only
    // for an existing directory.
    if (path == nullptr || plat_file_stat(path, &status) != PLAT_FILE_STAT_OK || !status.is_directory)
        error = es_create(-1, "No such directory %s.", path != nullptr ? path : "(null)");
    else if (!plat_volume_query(path, &volume))
        error = es_create(-1, "%s", os_error_text(os_error_get()));
    if (error != nullptr) {
        es_push(error, "Unable to determine space available on file system at %s.", path != nullptr ? path : "(null)");
        return error;
    }
    *bytes = volume.free_bytes;
    return nullptr;
}

bool fs_remove(const char *path) { return path != nullptr && plat_file_remove(path); }
