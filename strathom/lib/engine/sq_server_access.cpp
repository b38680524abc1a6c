/*
 * Keeps one table of open stores and one of mapped shared memory segments, so that several
 * connections can share a single handle or mapping. Stores are looked up by root directory and
 * segments by key; a miss opens or attaches the resource and appends an entry with no references.
 * One lock guards both tables, and the helpers in the anonymous namespace rely on their caller
 * holding it. Releasing only lowers a count: an idle entry stays open until it is closed or
 * removed explicitly, and both of those refuse while references remain. Before the object is
 * destroyed the stores must be closed, for instance with the close-all call, whereas leftover
 * segments are dropped by the destruction itself.
 */
#include "engine/sq_server_access.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_config.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_wrapper.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "net/transact.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_server_access";

namespace {

// This code is used only for the unmap in drop_segment, whose error is logged and not returned;
// the other three can reach callers.
constexpr int32_t CODE_UNMAP_FAILED = 1;
constexpr int32_t CODE_INVALID_ARGUMENT = 8;
constexpr int32_t CODE_RESOURCE_LIMIT = 10009;
constexpr int32_t CODE_BUSY = 10019;

// A macro and not a function, so that __FILE__ and __LINE__ name the place that logs.
#define ACCESS_LOG(access, level, ...) log_printf((access)->log, (level), __FILE__, "", __LINE__, __VA_ARGS__)

const char *root_of(const sq_virtual_server *server) { return rope_get_string(server->sqrootdir); }

// The pointer leads into the array's own storage, so it must not be kept across an append, a
// removal or the release of the lock. Callers are therefore handed the handle and never the entry.
sq_server_access_store_t *store_at(const sq_server_access_t *access, uint64_t i) {
    return static_cast<sq_server_access_store_t *>(array_get(access->stores, i));
}

sq_server_access_segment_t *segment_at(const sq_server_access_t *access, uint64_t i) {
    return static_cast<sq_server_access_segment_t *>(array_get(access->segments, i));
}

// The entry of the virtual server's store, or NULL.
sq_server_access_store_t *find_store(const sq_server_access_t *access, const sq_virtual_server *server) {
    // A linear search with an exact, case-sensitive comparison of the root strings.
    uint64_t n = array_get_length(access->stores);
    for (uint64_t i = 0; i < n; ++i)
        if (std::strcmp(sq_handle_get_root(store_at(access, i)->handle), root_of(server)) == 0)
            return store_at(access, i);
    return nullptr;
}

// Returns the index of the entry with this key, or the array length when there is none: with three
// segments held, a miss gives 3. Callers must compare the result with the length before using it
// as an index.
uint64_t find_segment(const sq_server_access_t *access, const rope_t *key) {
    uint64_t n = array_get_length(access->segments);
    for (uint64_t i = 0; i < n; ++i) {
        const rope_t *held = segment_at(access, i)->key;
        // Lengths are compared first, so memcmp stays within both buffers and a key that is a mere
        // prefix of another does not match.
        if (rope_get_length(held) == rope_get_length(key) &&
            std::memcmp(rope_get_string(held), rope_get_string(key), rope_get_length(key)) == 0)
            return i;
    }
    return n;
}

// Without a transaction there is nothing to observe: the result is NULL, and attach and detach
// then do nothing and report success.
tl_observe_t *observe_of(transact_t *transaction) {
    return transaction != nullptr ? transact_get_observe(transaction) : nullptr;
}

errstack_t *attach(sq_handle *handle, tl_observe_t *observe) {
    return observe != nullptr ? sq_handle_attach_observe(handle, observe) : nullptr;
}

errstack_t *detach(sq_handle *handle, tl_observe_t *observe) {
    return observe != nullptr ? sq_handle_detach_observe(handle, observe) : nullptr;
}

// Finds the store or opens it; takes no reference. The caller holds the lock.
errstack_t *open_store(sq_server_access_t *access, transact_t *transaction, const sq_virtual_server *server,
                       uint32_t mode, sq_server_access_store_t **entry) {
    *entry = find_store(access, server);
    if (*entry != nullptr)
        return nullptr;
    sq_handle *handle = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "", nullptr);
    // The observe object belongs to the requesting transaction, while the handle is shared and
    // outlives the request. It is therefore attached only around the open and detached on the
    // failure path as well as on success.
    tl_observe_t *observe = observe_of(transaction);
    sq_connect_info_t *info = sq_connect_info_create();
    rope_set_rope(info->root_directory, server->sqrootdir);
    errstack_t *error = sq_handle_connect(handle, info);
    sq_connect_info_destroy(info);
    if (error == nullptr)
        error = attach(handle, observe);
    // Nothing has been opened or listed yet, so destroying the handle is enough to undo the work
    // so far.
    if (error != nullptr) {
        sq_handle_destroy(handle);
        return error;
    }
    ACCESS_LOG(access, LOG_LEVEL_INFORMATION, "Opening Strathom \"%s\" ...", root_of(server));
    error = sq_handle_open(handle, mode, SQ_SERVER_ACCESS_OPEN_ARGUMENT, access->log);
    if (error != nullptr) {
        // The error from the open is the one to report; a detach failure must not replace it.
        error = es_keep_first(error, detach(handle, observe));
        sq_handle_destroy(handle);
        return error;
    }
    // The count starts at 0 because opening is not acquiring; sq_server_access_acquire_store adds
    // its own reference afterwards.
    sq_server_access_store_t added{handle, 0};
    array_append(access->stores, &added);
    ACCESS_LOG(access, LOG_LEVEL_INFORMATION, "Opened Strathom \"%s\".", root_of(server));
    error = detach(handle, observe);
    if (error != nullptr) {
        // The store stays unusable for this connection: close it again.
        errstack_t *closed = sq_handle_close(handle, true, true, access->log);
        if (closed != nullptr)
            es_destroy(closed);
        // The entry was appended just above under the same lock, so it is still the last one. It
        // has to leave the table before its handle is destroyed, or a later lookup would find a
        // dangling handle.
        array_remove(access->stores, array_get_length(access->stores) - 1);
        sq_handle_destroy(handle);
        return error;
    }
    *entry = store_at(access, array_get_length(access->stores) - 1);
    TL_ASSERT(*entry != nullptr, "Must either return an error stack or an access entry.");
    return nullptr;
}

// Unmaps, closes and frees a segment; failures are logged at Warning.
void drop_segment(sq_server_access_t *access, sq_server_access_segment_t *entry) {
    errstack_t *error = sq_wrap_shared_memory_unmap(access->log, CODE_UNMAP_FAILED, entry->segment);
    error = es_keep_first(error, tl_shared_memory_remove(entry->segment));
    if (error != nullptr) {
        ACCESS_LOG(access, LOG_LEVEL_WARNING, "%s", es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
    }
    tl_shared_memory_free(entry->segment);
    rope_destroy(entry->key);
}

}  // namespace

void sq_server_access_check(const sq_server_access_t *access) {
    TL_ASSERT(access != nullptr, "NULL server access object!");
    // Keeps the magic numbers from being read through a null pointer should the assertion return.
    if (access == nullptr)
        return;
    TL_ASSERT(access->magic1 == SQ_SERVER_ACCESS_MAGIC1, "Invalid magic1!");
    TL_ASSERT(access->magic2 == SQ_SERVER_ACCESS_MAGIC2, "Invalid magic2!");
}

// `log` is kept by pointer and not freed in the destroy function, so it must outlive this object.
sq_server_access_t *sq_server_access_create(log_t *log) {
    auto *access = static_cast<sq_server_access_t *>(mem_alloc(sizeof(sq_server_access_t)));
    access->magic1 = SQ_SERVER_ACCESS_MAGIC1;
    access->lock = tl_mutex_create("sq server access", false, TL_MUTEX_RANK_NONE);
    access->log = log;
    access->stores = array_create(sizeof(sq_server_access_store_t));
    access->segments = array_create(sizeof(sq_server_access_segment_t));
    access->magic2 = SQ_SERVER_ACCESS_MAGIC2;
    return access;
}

void sq_server_access_destroy(sq_server_access_t *access) {
    sq_server_access_check(access);
    // From here on sq_server_access_check fails for this object, so nothing below may call a
    // function that starts with that check.
    access->magic1 = SQ_SERVER_ACCESS_DEAD1;
    TL_ASSERT(array_get_length(access->stores) == 0, "Destroying with active Strathoms!");
    array_destroy(access->stores);
    {
        tl_mutex_hold hold(access->lock);
        uint64_t n = array_get_length(access->segments);
        for (uint64_t i = 0; i < n; ++i) {
            TL_ASSERT(segment_at(access, i)->references == 0, "Destroying a segment that is still referenced.");
            drop_segment(access, segment_at(access, i));
        }
        // The entries now hold freed keys and segments, so they are discarded together once the
        // loop has finished with the indexes.
        array_clear(access->segments);
    }
    array_destroy(access->segments);
    tl_mutex_destroy(access->lock);
    access->magic2 = SQ_SERVER_ACCESS_DEAD2;
    mem_free(access);
}

// Takes no reference, so the handle is valid only until the store is closed, which this caller's
// use does not prevent. `mode` matters only when the store has to be opened; one that is already
// open is returned as it is.
errstack_t *sq_server_access_get_store(sq_server_access_t *access, transact_t *transaction,
                                       const sq_virtual_server *server, uint32_t mode, sq_handle **handle) {
    sq_server_access_check(access);
    *handle = nullptr;
    tl_mutex_hold hold(access->lock);
    sq_server_access_store_t *entry = nullptr;
    if (errstack_t *error = open_store(access, transaction, server, mode, &entry))
        return error;
    *handle = entry->handle;
    return nullptr;
}

// Like sq_server_access_get_store, but the reference makes sq_server_access_close_store refuse
// until it is given back with sq_server_access_release_store. On an error no reference is held and
// nothing must be released.
errstack_t *sq_server_access_acquire_store(sq_server_access_t *access, transact_t *transaction,
                                           const sq_virtual_server *server, sq_handle **handle) {
    sq_server_access_check(access);
    *handle = nullptr;
    tl_mutex_hold hold(access->lock);
    sq_server_access_store_t *entry = nullptr;
    if (errstack_t *error = open_store(access, transaction, server, SQ_OPEN_RECOVER_BACKGROUND, &entry))
        return error;
    ++entry->references;
    *handle = entry->handle;
    return nullptr;
}

// The store stays open when the count reaches 0, ready for the next connection. A store that is
// not in the table is ignored.
void sq_server_access_release_store(sq_server_access_t *access, const sq_virtual_server *server) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    sq_server_access_store_t *entry = find_store(access, server);
    if (entry == nullptr)
        return;
    TL_ASSERT(entry->references > 0, "Attempt to release Strathom with zero reference count!");
    --entry->references;
}

// Closing a store that is not open counts as success.
errstack_t *sq_server_access_close_store(sq_server_access_t *access, transact_t *transaction,
                                         const sq_virtual_server *server) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    sq_server_access_store_t *entry = find_store(access, server);
    if (entry == nullptr)
        return nullptr;
    sq_handle *handle = entry->handle;
    tl_observe_t *observe = observe_of(transaction);
    if (errstack_t *error = attach(handle, observe))
        return error;
    if (entry->references > 0) {
        // The observe object was already attached, so it must come off before refusing. A failure
        // here is dropped in favour of the busy error, which tells the caller why the store stays
        // open.
        if (errstack_t *detached = detach(handle, observe))
            es_destroy(detached);
        return es_create(CODE_BUSY, "Unable to close Strathom \"%s\" due to active client connections.",
                         root_of(server));
    }
    ACCESS_LOG(access, LOG_LEVEL_INFORMATION, "Closing Strathom \"%s\"...", root_of(server));
    errstack_t *error = sq_handle_close(handle, true, true, access->log);
    error = es_keep_first(error, detach(handle, observe));
    // The entry goes even when the close failed, so a later request opens the store with a fresh
    // handle. Subtracting the address of the first entry gives the index: the third entry yields
    // 2.
    array_remove(access->stores, static_cast<uint64_t>(entry - store_at(access, 0)));
    sq_handle_destroy(handle);
    ACCESS_LOG(access, LOG_LEVEL_INFORMATION, "Closed Strathom \"%s\".", root_of(server));
    return error;
}

// The answer holds only while the lock is held; another connection may open or close the store
// right after the return.
bool sq_server_access_is_store_open(sq_server_access_t *access, const sq_virtual_server *server) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);  // other connections open and close stores meanwhile
    return find_store(access, server) != nullptr;
}

// A result of 0 means either that the store is open without references or that it is not open at
// all.
uint64_t sq_server_access_store_references(sq_server_access_t *access, const sq_virtual_server *server) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    sq_server_access_store_t *entry = find_store(access, server);
    return entry != nullptr ? entry->references : 0;
}

// Closes stores whatever their reference counts, so no connection may still be using a handle. A
// failure is logged and the loop goes on to the remaining stores.
void sq_server_access_close_all(sq_server_access_t *access) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    uint64_t n = array_get_length(access->stores);
    for (uint64_t i = 0; i < n; ++i) {
        sq_handle *handle = store_at(access, i)->handle;
        errstack_t *error = sq_handle_close(handle, true, true, access->log);
        ACCESS_LOG(access, LOG_LEVEL_INFORMATION, "Closing Strathom \"%s\" ...", sq_handle_get_root(handle));
        sq_handle_destroy(handle);
        if (error != nullptr) {
            ACCESS_LOG(access, LOG_LEVEL_SEVERE, "%s", es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
        }
    }
    // Cleared only after the loop, so that the indexes do not shift while it runs.
    array_clear(access->stores);
}

// Attaches the segment on first use and adds a reference on each success, to be returned with
// sq_server_access_release_segment. The segment remains owned by the table, so callers must not
// free it.
errstack_t *sq_server_access_map_segment(sq_server_access_t *access, const rope_t *key, int32_t type,
                                         tl_shared_memory_t **segment) {
    sq_server_access_check(access);
    *segment = nullptr;
    tl_mutex_hold hold(access->lock);
    uint64_t at = find_segment(access, key);
    // `type` is examined only on a miss; a key that is already mapped shares the existing segment.
    if (at == array_get_length(access->segments)) {
        // The type comes from a client: one this system cannot map is refused here,
        // before the shared-memory module would assert on it.
        if (type != static_cast<int32_t>(TL_SHARED_MEMORY_WINDOWS))
            return es_create(CODE_INVALID_ARGUMENT, "Shared memory segment type %d is not supported.", type);
        tl_shared_memory_t *attached = nullptr;
        if (errstack_t *error = sq_wrap_shared_memory_attach(access->log, CODE_INVALID_ARGUMENT, key,
                                                             static_cast<uint32_t>(type),
                                                             TL_SHARED_MEMORY_ALL_ACCESS, &attached))
            return error;
        // The table needs its own copy of the key, since the entry lives on after the caller's
        // rope may be gone; drop_segment frees the copy.
        sq_server_access_segment_t added{rope_copy(key), attached, 0};
        array_append(access->segments, &added);
    }
    // After an append `at` is the index of the new entry: with two segments held a miss gives 2,
    // and the append puts the new one at exactly that place.
    sq_server_access_segment_t *entry = segment_at(access, at);
    // One more reference would wrap the count to 0, and the segment could then be removed while
    // still in use.
    if (entry->references == UINT64_MAX)
        return es_create(CODE_RESOURCE_LIMIT, "Too many shared memory segments mapped.");
    ++entry->references;
    *segment = entry->segment;
    return nullptr;
}

// The segment stays mapped at count 0, so a later request for the same key reuses it;
// sq_server_access_remove_segment does the unmapping.
void sq_server_access_release_segment(sq_server_access_t *access, const rope_t *key) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    TL_ASSERT(array_get_length(access->segments) > 0, "Releasing segment not found.");
    uint64_t at = find_segment(access, key);
    if (at == array_get_length(access->segments))
        return;
    sq_server_access_segment_t *entry = segment_at(access, at);
    TL_ASSERT(entry->references > 0, "Releasing segment with no references.");
    --entry->references;
}

// Succeeds only for a segment that is known and has no references; an unknown key and a busy
// segment give different error codes.
errstack_t *sq_server_access_remove_segment(sq_server_access_t *access, const rope_t *key) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    uint64_t at = find_segment(access, key);
    if (at == array_get_length(access->segments))
        return es_create(TL_ERROR_NOT_FOUND, "The shared memory segment \"%s\" can not be found.",
                         rope_get_string(key));
    sq_server_access_segment_t *entry = segment_at(access, at);
    if (entry->references > 0)
        return es_create(CODE_BUSY, "The shared memory segment \"%s\" is currently in use.", rope_get_string(key));
    // The contents are freed while `entry` still points at this element; removing it first would
    // leave the pointer at another element or past the end.
    drop_segment(access, entry);
    array_remove(access->segments, at);
    return nullptr;
}

uint64_t sq_server_access_segment_references(sq_server_access_t *access, const rope_t *key) {
    sq_server_access_check(access);
    tl_mutex_hold hold(access->lock);
    uint64_t at = find_segment(access, key);
    // An unknown key gives 0, the same as a mapped segment that nobody references.
    return at < array_get_length(access->segments) ? segment_at(access, at)->references : 0;
}
