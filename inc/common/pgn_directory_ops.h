// Directory operations by path, and the pieces that every by-path MI request shares: the MI
// path of a FUSE path, the check that a request fits one MI payload, and the copy of the
// appliance's attributes into a stat record. All functions are thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "mi_xdr.h"
#include "pgn_context.h"

namespace pgn {

// Stores in *out the MI path "generic:/<share>/<path>" of a FUSE path. Returns 0, or
// ENAMETOOLONG when the MI path is longer than MI_PATH_MAX: a name is never cut.
// The longest MI path: the largest one-name request (MI_SET_ATTR by path: 72 bytes beside the
// name, with the 36-byte header) still fits the 4096-byte payload.
inline constexpr size_t MI_PATH_MAX = 3984;

int mi_path(const Context &context, const std::string &path, std::string *out);

// 0 when the request record of message `id` encodes into one MI payload with its header;
// ENAMETOOLONG when it does not (a path too long for the protocol), EINVAL for an unknown
// message. Checked before sending, so nothing goes out for such a request.
int mi_request_fits(uint32_t id, void *request);

// Copies the appliance's attributes into *st: dev and rdev cut to 32 bits, nlink to 16 bits,
// times with their nanoseconds. Members of *st with no counterpart are left as they are.
void fill_stat(const mi_stat_t &attributes, struct stat *st);

// True when an entry name from the appliance can be handed to the kernel: not empty, not "."
// or "..", no '/', at most 255 bytes.
bool entry_name_acceptable(const char *name);

// Creates the directory `path` with `mode` (the directory type bit added) and the context's
// uid and gid, with one reconnect. 0 or a negative errno.
int mkdir(Context &context, const char *path, mode_t mode);
// The same for the context held by the calling thread's FUSE context.
int mkdir(const char *path, mode_t mode);

}  // namespace pgn
