/*
 * Names and tests BLOB lock types, whose values 0 to 3 index the name table, after a shared range
 * check.
 */
#include "blob/sq_blob_lock.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_blob_lock";

void sq_blob_lock_check_type(uint32_t type) {
    TL_ASSERT(type <= SQ_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(type));
}

const char *sq_blob_lock_type_name(uint32_t type) {
    static constexpr const char *kNames[] = {"Unlocked", "Read", "Write", "Delete"};
    sq_blob_lock_check_type(type);
    // Tested again because TL_ASSERT may return, and type 4 would read past the table.
    return type <= SQ_BLOB_LOCK_DELETE ? kNames[type] : nullptr;
}

bool sq_blob_lock_is_locked(uint32_t type) {
    sq_blob_lock_check_type(type);
    return type != SQ_BLOB_LOCK_UNLOCKED;
}
