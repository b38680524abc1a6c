// MI status codes, their names and their translation into errno values.
#pragma once

#include <cstdint>

// Status words of the appliance's MI service: 0, MI_STS_BASE + n, or a plain errno value.
enum mi_status : int32_t {
    MI_STS_EOK = 0,
    MI_STS_BASE = 0x21e00000,
    MI_STS_EINVAL = 0x21e00001,
    MI_STS_EMALLOC = 0x21e00002,
    MI_STS_EASYNCOPS = 0x21e00003,
    MI_STS_EASYNCDATA = 0x21e00004,
    MI_STS_EBUSY = 0x21e00005,
    MI_STS_EEXIST = 0x21e00006,
    MI_STS_ECLIENTVERSION = 0x21e00007,
    MI_STS_EPLUGINVERSION = 0x21e00008,
    MI_STS_ECLAIM = 0x21e00009,
    MI_STS_EINIT = 0x21e0000a,
    MI_STS_EOFFSET = 0x21e0000b,
    MI_STS_EAGAIN = 0x21e0000c,
    MI_STS_ENOENT = 0x21e0000d,
    MI_STS_EABORT = 0x21e0000e,
    MI_STS_ESAVEAS = 0x21e0000f,
    MI_STS_ENOTSUP = 0x21e00010,
    MI_STS_ESYS = 0x21e00011,
    MI_STS_EFNOTFOUND = 0x21e00012,
    MI_STS_ESOCKET = 0x21e00013,
    MI_STS_ECONNECT = 0x21e00014,
    MI_STS_EPROTO = 0x21e00015,
    MI_STS_EINTERNAL = 0x21e00016,
    MI_STS_ESHUTDOWN = 0x21e00017,
    MI_STS_EINTERFACE = 0x21e00018,
    MI_STS_ECLIENT = 0x21e00019,
    MI_STS_ESERVER = 0x21e0001a,
    MI_STS_ESTARTFILE = 0x21e0001b,
    MI_STS_EDNS = 0x21e0001c,
    MI_STS_EAUTH = 0x21e0001d,
    MI_STS_EIMGOVERLAP = 0x21e0001e,
    MI_STS_ENOSPC = 0x21e0001f,
    MI_STS_EREPEATSTAT = 0x21e00020,
    MI_STS_ENOTENABLED = 0x21e00022,
    MI_STS_EACCESS = 0x21e00023,
    MI_STS_ESAVEAS_MISMATCH = 0x21e00024,
    MI_STS_EPERM = 0x21e00025,
    MI_STS_ENXIO = 0x21e00026,
    MI_STS_EIMGSTATE = 0x21e00027,
    MI_STS_ESTSVERSION = 0x21e00028,
    MI_STS_EIMAGECOMPLETE = 0x21e00029,
    MI_STS_EFULLNOTFOUND = 0x21e0002a,
    MI_STS_ENOEVENT = 0x21e0002b,
    MI_STS_EEFSCHK = 0x21e0002c,
    MI_STS_EPGNBUSY = 0x21e0002d,
    MI_STS_EPLUGIN = 0x21e0002e,
    MI_STS_ESERVERVERSION = 0x21e0002f,
    MI_STS_ESYS_DLOPEN = 0x21e00030,
    MI_STS_ESYS_DLSYM = 0x21e00031,
    MI_STS_ESYS_PTHREAD_COND_INIT = 0x21e00032,
    MI_STS_ESQDBM = 0x21e00033,
    MI_STS_ESQDBM_CRITICAL = 0x21e00034,
    MI_STS_ESYS_LOADLIBRARY = 0x21e00035,
    MI_STS_ESYS_GETPROCADDRESS = 0x21e00036,
    MI_STS_ESYS_CREATEEVENT = 0x21e00037,
    MI_STS_ESTH = 0x21e00038,
    MI_STS_EOSTPXYPI = 0x21e00039,
    MI_STS_EOSTPXYSRV = 0x21e0003a,
    MI_STS_EPGNCRASHED = 0x21e0003b,
    MI_STS_EINVALID_STORAGE = 0x21e0003c,
    MI_STS_EADMINALERTDISABLED = 0x21e0003d,
    MI_STS_EMAX = 0x21e0003e,
    MI_STS_ECMNMAX = 0x21e003ff,
};

// Returns the constant name of a listed status ("MI_STS_ENOSPC"), "UNKNOWN server error"
// for any other value. Thread-safe.
const char *mi_status_name(int32_t code);

namespace pgn {

// Translates an MI status or a daemon result into an errno value (Linux numbering):
// listed statuses by their table, other statuses from MI_STS_BASE to 0x21e003fe give EIO, a
// negative value (XM and transport errors) its negation, anything else (0, plain errno
// values, MI_STS_ECMNMAX) unchanged. Thread-safe.
int map_mi_error(int32_t code);

}  // namespace pgn

// ---- MI session ------------------------------------------------------------------------------

#include <memory>
#include <string>
#include <utility>

#include "log.h"
#include "ost_mi.h"

namespace pgn {

// One MI session to the appliance: owns its ost_mi session, freed when the last shared
// pointer goes. Files and directories opened under it hold it too.
class MISession {
 public:
    explicit MISession(ost_mi_client_t *ostc) : ostc_(ostc) {}
    ~MISession() { ost_mi_client_free(ostc_); }
    MISession(const MISession &) = delete;
    MISession &operator=(const MISession &) = delete;
    ost_mi_client_t *ostc() const { return ostc_; }

 private:
    ost_mi_client_t *ostc_;
};

inline constexpr int MI_PORT = 10002;

// Connects to the MI service of `host` (port 10002), checks its protocol version,
// authenticates `user` with the MD5 challenge-response and, above protocol 8, describes the
// client. Any failure is logged at ERROR and thrown as std::runtime_error with the same text
// ("Failed to create MI session: %s\n", "Server %s (proto %d) doesn't support SorvelFS
// plugin.\n", "Authentication to server %s, username %s failed: %s\n", ...); the session is
// freed first.
std::shared_ptr<MISession> create_mi_session(const std::string &host, const std::string &user,
                                             const std::string &password, bool tls_required,
                                             const std::string &tls_dir,
                                             const std::string &client_name);

}  // namespace pgn

// Sends MI_GET_VERSION {"", 9, 11, 0xa000b}: {MI protocol, 0}, or {0, errno or reply status}.
std::pair<uint16_t, int> pgn_get_server_version(ost_mi_client_t *session);

// MI_CONFIG_GET_AUTH_ATTR, then MI_AUTHENTICATE_CLIENT with the MD5 of (password's first 32
// bytes zero-padded, the 64-byte challenge, 32 zero bytes). The password never travels; the
// challenge and digest are wiped before returning. 0, an errno, or the reply's status.
int pgn_authenticate(ost_mi_client_t *session, const std::string &user, const std::string &password,
                     pgn_logger_t *logger);

// MI_IDENTIFY_CLIENT with "<client name>, Windows" and the system's release.
int pgn_identify_client(ost_mi_client_t *session, const std::string &client_name);

// Appends a blank and the kernel release to `description`, or nothing when it is unknown.
void pgn_os_version(std::string &description);
