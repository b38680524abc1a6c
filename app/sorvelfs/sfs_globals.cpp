// The daemon's global state: its non-template parts.
#include "sfs_globals.h"

#include "com_util.h"
#include "fuse_library.h"

namespace sfs {

std::string client_name() { return std::string("SorvelFS ") + sfs_version_string(); }

uint32_t fuse_uid() { return uint32_t(fsp_fuse_get_context()->uid); }

uint32_t fuse_gid() { return uint32_t(fsp_fuse_get_context()->gid); }

Globals &globals() { return *static_cast<Globals *>(fsp_fuse_get_context()->private_data); }

}  // namespace sfs
