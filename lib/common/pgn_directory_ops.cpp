// Directory operations by path and the shared pieces of by-path MI requests.
#include "pgn_directory_ops.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "com_util.h"
#include "fuse_library.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_mi.h"

namespace pgn {

namespace {

constexpr size_t kMaxEntryName = 255;

}  // namespace

// Path "a/b" on share "s" becomes "generic:/s/a/b". The path is used as given, so a leading slash
// would appear twice.
int mi_path(const Context &context, const std::string &path, std::string *out) {
    // An MI path is never cut to fit: one that would not fit every one-name request's
    // payload is refused as too long.
    if (path.size() >= PATH_MAX) return ENAMETOOLONG;
    *out = "generic:/" + context.share() + "/" + path;
    // *out is filled even when it is refused, so callers must look at the result before they use
    // it.
    return out->size() > MI_PATH_MAX ? ENAMETOOLONG : 0;
}

// Measures the request by running its encoder without a buffer. A size of 0 means that the encoder
// failed, for example on a null string, and is refused like a request that is too large.
int mi_request_fits(uint32_t id, void *request) {
    const mi_msg_desc_t *row = mi_msg_find(id);
    if (row == nullptr || row->xdr_request == nullptr) return EINVAL;
    const unsigned long size = xdr_sizeof(reinterpret_cast<xdrproc_t>(row->xdr_request), request);
    if (size == 0 || MI_HEADER_WIRE_SIZE + size > size_t(ost_mi_get_max_payload())) return ENAMETOOLONG;
    return 0;
}

// Members not assigned here keep their old content. Device numbers are cut to 32 bits and the link
// count to 16, so 65537 links would show as 1.
void fill_stat(const mi_stat_t &a, struct stat *st) {
    st->st_dev = uint32_t(a.dev);
    st->st_ino = a.ino;
    st->st_mode = a.mode;
    st->st_nlink = uint16_t(a.nlink);
    st->st_uid = a.uid;
    st->st_gid = a.gid;
    st->st_rdev = uint32_t(a.rdev);
    st->st_size = off_t(a.size);
    st->st_atim.tv_sec = a.atime.seconds;
    st->st_atim.tv_nsec = a.atime.nanoseconds;
    st->st_mtim.tv_sec = a.mtime.seconds;
    st->st_mtim.tv_nsec = a.mtime.nanoseconds;
    st->st_ctim.tv_sec = a.ctime.seconds;
    st->st_ctim.tv_nsec = a.ctime.nanoseconds;
    st->st_blksize = blksize_t(a.blksize);
    st->st_blocks = blkcnt_t(a.blocks);
}

// Refuses names that would not stand for one entry inside the directory: empty, the two dot names,
// or containing a slash.
bool entry_name_acceptable(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    if (std::strchr(name, '/') != nullptr) return false;
    // The scan stops after 256 bytes, so 255 passes and anything longer is refused without being
    // measured.
    return strnlen(name, kMaxEntryName + 1) <= kMaxEntryName;
}

// Returns 0 or a negative errno, unlike mi_path() and mi_request_fits(), whose codes are positive.
int mkdir(Context &context, const char *path, mode_t mode) {
    PGN_LOG(PGN_LOG_TRACE, "ENTER %s: path '%s', mode %#o\n", "pgn::mkdir", path, unsigned(mode));
    std::string mi;
    mi_mkdir_req_t req{};
    mi_status_reply_t reply{};
    int result = mi_path(context, path, &mi);
    if (result == 0) {
        // The directory type is added to the mode, so 0755 goes out as 040755. The request points
        // into mi, which has to live until the reply is in.
        req = {mi.data(), uint32_t(mode) | S_IFDIR, context.uid(), context.gid()};
        result = mi_request_fits(MI_MKDIR, &req);
    }
    if (result != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Message(MI_MKDIR) send failed: %s\n", pgn_error_text(result));
    } else {
        MIRequest request{MI_MKDIR, &req, &reply};
        const int err = context.exec(request, context.session());
        if (err != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Message(MI_MKDIR) send failed: %s\n", pgn_error_text(err));
            // Any failure to send becomes EIO, while a refusal by the server keeps its own mapped
            // code.
            result = EIO;
        } else if (reply.status != 0) {
            PGN_LOG(PGN_LOG_ERROR, "Received error from server: %s\n", pgn_error_text(reply.status));
            result = map_mi_error(reply.status);
        }
        mi_free_reply(MI_MKDIR, &reply);
    }
    PGN_LOG(PGN_LOG_TRACE, "EXIT %s: rc %d \n", "pgn::mkdir", -result);
    return -result;
}

// The form for FUSE's callback table: private_data must be the Context, and the call must come
// from within a FUSE request.
int mkdir(const char *path, mode_t mode) {
    return mkdir(*static_cast<Context *>(fsp_fuse_get_context()->private_data), path, mode);
}

}  // namespace pgn
