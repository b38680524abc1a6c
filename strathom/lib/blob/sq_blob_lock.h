// BLOB lock types: the four values with which a thread locks a BLOB tag in the BLOB
// space (blob/sq_blob_space) and with which BLOB objects and iterators say what lock
// they hold or want. Pure functions; any thread. An unknown type is the assertion
// "Unknown BLOB lock type %d." of module "sq_blob_lock".
#pragma once

#include <cstdint>

enum : uint32_t {
    SQ_BLOB_LOCK_UNLOCKED = 0,
    SQ_BLOB_LOCK_READ = 1,    // tag lock held shared
    SQ_BLOB_LOCK_WRITE = 2,   // tag lock held exclusive
    SQ_BLOB_LOCK_DELETE = 3,  // exclusive, granted only while every holder of the tag is a deleter
};

void sq_blob_lock_check_type(uint32_t type);
// "Unlocked", "Read", "Write" or "Delete"; NULL (after the assertion) for another value.
const char *sq_blob_lock_type_name(uint32_t type);
// True for any checked type but Unlocked.
bool sq_blob_lock_is_locked(uint32_t type);
