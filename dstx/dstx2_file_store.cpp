// Whole-file stores: a file, or a byte range of it, stored as one BLOB in a single call
// on a created or finished store context. The handle layer reads the file with its own
// threads; with DSTX2_FLAG_COLOCATED the server reads it from its own file system.
#include <cstring>

#include "base/assertion.h"
#include "dstx2_store.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_features.h"
#include "files/tl_file_path.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_store.h"
#include "handle/sq_session_handle.h"
#include "threads/tl_mutex_hold.h"
#include "trans/sq_trans_local_blob.h"

// Stores a file through one internal routine that three exports share, each supplying its own
// expected modification time and shift. The routine turns the flags into a setup, describes the
// file, and checks the context's state under the store's mutex. The BLOB then takes one of two
// routes: on a remote session with colocation the server opens the file, otherwise the handle
// layer does the store. Success saves the setup and moves the context to finished, with the tag
// left in store->tag; failure leaves the state as it was, so the context can be used again.
static constexpr const char *AS_MODULE = "dstx2_file_store";

namespace {

// Setup and block size failures carry this name in their text, while state and store failures
// carry the name of the export that was called.
constexpr const char *kInternal = "store_file_internal";

// The path must not be null, which each export checks first. A non-null range points to two
// values, offset and then length.
uint32_t store_file_internal(const char *name, dstx_store *store, const char *path, uint64_t expected,
                             const uint64_t *range, int32_t block_size, uint32_t shift, uint64_t flags,
                             char **message) {
    if (uint32_t status = dstx2_store_check(store, message)) return status;
    // The options come from this call's flag word alone: nothing leaks into the next BLOB.
    dstx2_store_setup_t setup{};
    // Last plain return: once the path object is initialised below, failures travel in status so
    // that the finalise call at the end is reached.
    if (uint32_t status = dstx2_store_setup_from_flags(kInternal, flags, shift, &setup, message)) return status;
    // The handle layer reads "-" as standard input; a caller's "-" is a file of that name.
    tl_file_path_t file_path;
    tl_file_path_initialise(&file_path, std::strcmp(path, "-") == 0 ? "./-" : path);
    sq_file_description_t description;
    // Takes the path as it stands now. Whoever changes file_path later must set description.path
    // again, as the colocated branch does.
    sq_file_description_init(&description, tl_file_path_get(&file_path));
    description.direct = (flags & DSTX2_FLAG_BLOCK_SIZE) != 0;
    description.socket_allowed = (flags & DSTX2_FLAG_SOCKET_ALLOWED) != 0;
    // A range of {4096, 1000} describes 1000 bytes from offset 4096; a null range keeps the values
    // set by sq_file_description_init.
    if (range != nullptr) {
        description.offset = range[0];
        description.length = range[1];
    }
    uint32_t status = 0;
    // Without the flag block_size is ignored, whatever it holds.
    if ((flags & DSTX2_FLAG_BLOCK_SIZE) != 0) {
        if (errstack_t *error = sq_misc_check_block_size(block_size)) {
            es_push(error, "%s", "The block_size argument is not valid.");
            status = dstx2_api_status_from(error, kInternal, message);
        }
    }
    if (status == 0) {
        // Held from the state test to the end of the store, so no other holder of this mutex can
        // change the state or reuse the tag buffer in between.
        tl_mutex_hold hold(store->mutex);
        switch (store->state) {
        case DSTX_STORE_CREATED:
        case DSTX_STORE_FINISHED:
            break;
        case DSTX_STORE_DESTROYED:
            TL_ASSERT(false, "Encountered store context in DSTX_STORE_DESTROYED state.");
            break;
        // Any state besides the three above, up to and including DSTX_STORE_ERROR, gets the
        // "already in operation" refusal; a larger value is no state at all and trips the
        // assertion.
        default:
            TL_ASSERT(store->state <= DSTX_STORE_ERROR, "Encountered store context in unknown state.");
            status = dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Store already in operation.",
                                      name);
            break;
        }
        if (status == 0) {
            sq_session_handle *session = store->session->session_handle;
            const bool remote = sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE;
            // The first element of store->tag is the tag's width and the tag itself starts at
            // store->tag + 1, which is where both routes write it.
            const uint64_t width = store->tag[0];
            // Reset first, so that numbers from the previous BLOB on this context cannot pass for
            // those of this one.
            sq_operation_statistics_init(&store->statistics);
            errstack_t *error = nullptr;
            // Both conditions are needed: with a session that is not remote, colocation is just
            // one more argument to sq_handle_store_file.
            if (remote && setup.colocated) {
                // The server opens the file: it needs the whole path.
                tl_file_path_make_absolute(&file_path);
                description.path = tl_file_path_get(&file_path);
                // Tells the client call whether this server can report operation statistics.
                const bool statistics_feature =
                    sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
                error = sq_trans_store_local_blob_client(
                    sq_client_get_transaction(sq_session_handle_get_client(session)), &description, &setup.attributes,
                    &setup.options, statistics_feature, store->tag + 1, width, &store->statistics);
                // This route yields no link statistics, so those of an earlier store are cleared,
                // even when the call failed.
                store->link = sq_store_link_statistics_t{};
            } else {
                uint64_t bytes_read = 0;
                // Collected in a local and copied only on success, so a failed remote store keeps
                // the previous link statistics. A session that is not remote passes null and
                // leaves store->link alone.
                sq_store_link_statistics_t link{};
                error = sq_handle_store_file(session, store->handle->log, nullptr, &description, &setup.attributes,
                                             &setup.options, setup.skip_source_compression, setup.colocated,
                                             setup.qnp, nullptr, store->tag + 1, &bytes_read,
                                             remote ? &link : nullptr, &store->statistics);
                if (error == nullptr && remote) store->link = link;
            }
            bool changed = false;
            if (error == nullptr) {
                store->setup = setup;
                store->state = DSTX_STORE_FINISHED;
                // Looks at the file only after the store has succeeded, and under the caller's own
                // path, not the "./-" or absolute form.
                if (remote) dstx2_store_file_changed(path, expected, &changed);
            }
            status = dstx2_api_status_from(error, name, message);
            // Can only be true when the store itself succeeded. The caller then gets a non-zero
            // status although the BLOB is stored and the context is finished.
            if (changed) {
                dstx2_api_report_error(message, "File \"%s\" changed while being stored.", path);
                status = DSTX2_STATUS_FILE_CHANGED;
            }
        }
    }
    tl_file_path_finalise(&file_path);
    return status;
}

}  // namespace

extern "C" uint32_t dstx2_store_file(dstx_store *store, const char *file_path_name, const uint64_t *range,
                                     int32_t block_size, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_file";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STORE_FILE_FLAGS, [&]() -> uint32_t {
        // Needed before the shared routine, which compares the path with strcmp at once.
        if (uint32_t status = dstx2_api_check_parameter(kName, file_path_name, "file_path_name", message))
            return status;
        return store_file_internal(kName, store, file_path_name, DSTX2_NO_MTIME, range, block_size, 0, flags,
                                   message);
    });
}

extern "C" uint32_t dstx2_store_file_mtime(dstx_store *store, const char *file_path_name, uint64_t file_mtime,
                                           const uint64_t *range, int32_t block_size, uint64_t flags,
                                           char **message) {
    static constexpr const char *kName = "dstx2_store_file_mtime";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STORE_FILE_FLAGS, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, file_path_name, "file_path_name", message))
            return status;
        // The other two exports pass DSTX2_NO_MTIME for "no time given", so a caller's real time
        // must not equal it.
        if (file_mtime == DSTX2_NO_MTIME) {
            dstx2_api_report_error(message, "Invalid file_mtime supplied.");
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
        return store_file_internal(kName, store, file_path_name, file_mtime, range, block_size, 0, flags, message);
    });
}

extern "C" uint32_t dstx2_store_file_shift(dstx_store *store, const char *file_path_name, const uint64_t *range,
                                           int32_t block_size, int32_t shift, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_file_shift";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STORE_FILE_FLAGS, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, file_path_name, "file_path_name", message))
            return status;
        // The cast keeps the bits: a shift of 3 stays 3, while -1 arrives as 4294967295. The value
        // is used only by dstx2_store_setup_from_flags.
        return store_file_internal(kName, store, file_path_name, DSTX2_NO_MTIME, range, block_size,
                                   static_cast<uint32_t>(shift), flags, message);
    });
}
