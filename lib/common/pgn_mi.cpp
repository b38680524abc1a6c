// MI status names and their translation into errno values.
#include "pgn_mi.h"

#include <cerrno>
#include <climits>
#include <cstdarg>

namespace {

// Translates MI status codes into names and errno values from one constant table, and opens an
// authenticated MI session to a server. Both translations look a code up through find_status and
// differ in what they do when it has no row. create_mi_session runs in a fixed order: connect,
// query the protocol version, authenticate, then identify the client if the protocol is new
// enough. A step that reports an error ends in fail, which logs and throws, so the caller gets
// either a ready session or an exception, not a null pointer.
struct StatusRow {
    int32_t code;
    const char *name;
    // Positive errno handed out unchanged by map_mi_error, with 0 for success. The last row is the
    // exception: it holds its own status code, so that code passes through untranslated.
    int err;
};

// Statuses without an errno of their own translate to EIO.
constexpr StatusRow kStatuses[] = {
    {MI_STS_EOK, "MI_STS_EOK", 0},
    {MI_STS_BASE, "MI_STS_BASE", EIO},
    {MI_STS_EINVAL, "MI_STS_EINVAL", EINVAL},
    {MI_STS_EMALLOC, "MI_STS_EMALLOC", ENOMEM},
    {MI_STS_EASYNCOPS, "MI_STS_EASYNCOPS", EIO},
    {MI_STS_EASYNCDATA, "MI_STS_EASYNCDATA", EIO},
    {MI_STS_EBUSY, "MI_STS_EBUSY", EBUSY},
    {MI_STS_EEXIST, "MI_STS_EEXIST", EEXIST},
    {MI_STS_ECLIENTVERSION, "MI_STS_ECLIENTVERSION", EIO},
    {MI_STS_EPLUGINVERSION, "MI_STS_EPLUGINVERSION", EIO},
    {MI_STS_ECLAIM, "MI_STS_ECLAIM", EIO},
    {MI_STS_EINIT, "MI_STS_EINIT", EIO},
    {MI_STS_EOFFSET, "MI_STS_EOFFSET", EIO},
    {MI_STS_EAGAIN, "MI_STS_EAGAIN", EAGAIN},
    {MI_STS_ENOENT, "MI_STS_ENOENT", ENOENT},
    {MI_STS_EABORT, "MI_STS_EABORT", EIO},
    {MI_STS_ESAVEAS, "MI_STS_ESAVEAS", EIO},
    {MI_STS_ENOTSUP, "MI_STS_ENOTSUP", ENOSYS},
    {MI_STS_ESYS, "MI_STS_ESYS", EIO},
    {MI_STS_EFNOTFOUND, "MI_STS_EFNOTFOUND", EIO},
    {MI_STS_ESOCKET, "MI_STS_ESOCKET", EIO},
    {MI_STS_ECONNECT, "MI_STS_ECONNECT", EIO},
    {MI_STS_EPROTO, "MI_STS_EPROTO", EPROTO},
    {MI_STS_EINTERNAL, "MI_STS_EINTERNAL", EIO},
    {MI_STS_ESHUTDOWN, "MI_STS_ESHUTDOWN", EIO},
    {MI_STS_EINTERFACE, "MI_STS_EINTERFACE", EIO},
    {MI_STS_ECLIENT, "MI_STS_ECLIENT", EIO},
    {MI_STS_ESERVER, "MI_STS_ESERVER", EIO},
    {MI_STS_ESTARTFILE, "MI_STS_ESTARTFILE", EIO},
    {MI_STS_EDNS, "MI_STS_EDNS", EIO},
    {MI_STS_EAUTH, "MI_STS_EAUTH", EACCES},
    {MI_STS_EIMGOVERLAP, "MI_STS_EIMGOVERLAP", EIO},
    {MI_STS_ENOSPC, "MI_STS_ENOSPC", ENOSPC},
    {MI_STS_EREPEATSTAT, "MI_STS_EREPEATSTAT", EIO},
    {MI_STS_ENOTENABLED, "MI_STS_ENOTENABLED", EIO},
    {MI_STS_EACCESS, "MI_STS_EACCESS", EACCES},
    {MI_STS_ESAVEAS_MISMATCH, "MI_STS_ESAVEAS_MISMATCH", EIO},
    {MI_STS_EPERM, "MI_STS_EPERM", EPERM},
    {MI_STS_ENXIO, "MI_STS_ENXIO", ENXIO},
    {MI_STS_EIMGSTATE, "MI_STS_EIMGSTATE", EIO},
    {MI_STS_ESTSVERSION, "MI_STS_ESTSVERSION", EIO},
    {MI_STS_EIMAGECOMPLETE, "MI_STS_EIMAGECOMPLETE", EIO},
    {MI_STS_EFULLNOTFOUND, "MI_STS_EFULLNOTFOUND", EIO},
    {MI_STS_ENOEVENT, "MI_STS_ENOEVENT", EIO},
    {MI_STS_EEFSCHK, "MI_STS_EEFSCHK", EIO},
    {MI_STS_EPGNBUSY, "MI_STS_EPGNBUSY", EIO},
    {MI_STS_EPLUGIN, "MI_STS_EPLUGIN", EIO},
    {MI_STS_ESERVERVERSION, "MI_STS_ESERVERVERSION", EIO},
    {MI_STS_ESYS_DLOPEN, "MI_STS_ESYS_DLOPEN", EIO},
    {MI_STS_ESYS_DLSYM, "MI_STS_ESYS_DLSYM", EIO},
    {MI_STS_ESYS_PTHREAD_COND_INIT, "MI_STS_ESYS_PTHREAD_COND_INIT", EIO},
    {MI_STS_ESQDBM, "MI_STS_ESQDBM", EIO},
    {MI_STS_ESQDBM_CRITICAL, "MI_STS_ESQDBM_CRITICAL", EIO},
    {MI_STS_ESYS_LOADLIBRARY, "MI_STS_ESYS_LOADLIBRARY", EIO},
    {MI_STS_ESYS_GETPROCADDRESS, "MI_STS_ESYS_GETPROCADDRESS", EIO},
    {MI_STS_ESYS_CREATEEVENT, "MI_STS_ESYS_CREATEEVENT", EIO},
    {MI_STS_ESTH, "MI_STS_ESTH", EIO},
    {MI_STS_EOSTPXYPI, "MI_STS_EOSTPXYPI", EIO},
    {MI_STS_EOSTPXYSRV, "MI_STS_EOSTPXYSRV", EIO},
    {MI_STS_EPGNCRASHED, "MI_STS_EPGNCRASHED", EIO},
    {MI_STS_EINVALID_STORAGE, "MI_STS_EINVALID_STORAGE", EIO},
    {MI_STS_EADMINALERTDISABLED, "MI_STS_EADMINALERTDISABLED", EIO},
    {MI_STS_EMAX, "MI_STS_EMAX", EIO},
    {MI_STS_ECMNMAX, "MI_STS_ECMNMAX", MI_STS_ECMNMAX},
};

// Linear scan in table order, so if a code were listed twice the first row would win. The result
// points into static storage and stays valid for the whole run; nullptr means the code has no row.
const StatusRow *find_status(int32_t code) {
    for (const StatusRow &row : kStatuses) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

}  // namespace

// The returned text is a string literal, which the caller must not free. Any code without a row,
// including a plain errno value, gets the fallback text rather than a null pointer.
const char *mi_status_name(int32_t code) {
    const StatusRow *row = find_status(code);
    return row != nullptr ? row->name : "UNKNOWN server error";
}

namespace pgn {

// Accepts MI statuses as well as errno values of either sign. The table must be consulted first:
// the range check below would otherwise flatten statuses with their own errno, such as
// MI_STS_EBUSY, to EIO. For example, 0x21e00021 has no row and gives EIO, while -13 and 13 both
// give 13.
int map_mi_error(int32_t code) {
    if (const StatusRow *row = find_status(code)) return row->err;
    // Undefined statuses (0x21e00021, 0x21e0003f and above) are server errors as well.
    if (code > MI_STS_BASE && code < MI_STS_ECMNMAX) return EIO;
    // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow, which is
    // undefined behaviour; it becomes EIO instead.
    if (code < 0) return code == INT32_MIN ? EIO : -code;
    return code;
}

}  // namespace pgn

// ---- MI session ------------------------------------------------------------------------------

#include <sys/utsname.h>

#include <cstdio>
#include <stdexcept>

#include "com_util.h"
#include "mi_comm.h"
#include "pgnconfig.h"
#include "xcomm_ssl.h"

// Appends a space and the kernel release to the caller's text. If uname fails or the release is
// empty, the text is left untouched, without a trailing space.
void pgn_os_version(std::string &description) {
    utsname u{};
    if (uname(&u) != 0 || u.release[0] == '\0') return;
    description += ' ';
    description += u.release;
}

int pgn_identify_client(ost_mi_client_t *session, const std::string &client_name) {
    std::string description = client_name + ", Windows";
    pgn_os_version(description);
    // The request holds a bare pointer into description, so it is filled in only after the last
    // append, which may move the buffer. The string must also outlive the send below.
    mi_identify_client_req_t req{description.data()};
    return miSendRequest(session, MI_IDENTIFY_CLIENT, &req, nullptr);
}

namespace pgn {

namespace {

// Logs the message (cut to 1024 bytes) and throws it.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes through "%s" because it may contain percent signs, for instance from
    // a host name, that would otherwise be read as format directives.
    PGN_LOG(PGN_LOG_ERROR, "%s", text);
    // runtime_error keeps its own copy of the text, so the local buffer may disappear during
    // unwinding.
    throw std::runtime_error(text);
}

}  // namespace

std::shared_ptr<MISession> create_mi_session(const std::string &host, const std::string &user,
                                             const std::string &password, bool tls_required,
                                             const std::string &tls_dir,
                                             const std::string &client_name) {
    int err = 0;
    ost_mi_client_t *ostc = ost_mi_client(host.c_str(), MI_PORT, pgn_log_default(), pgn_xm_log_callback,
                                          tls_dir.c_str(), tls_required ? 1 : 0, &err);
    if (ostc == nullptr) {
        // A refused TLS handshake says why, so that a wrong certificate can be told from a
        // server that is not there.
        const char *tls_failure = tls_dir.empty() ? "" : xcomm_ssl_last_failure();
        // Since fail does not return, the general message below is reached only when there is no
        // TLS reason to report.
        if (*tls_failure != '\0')
            fail("Failed to create MI session: TLS connection to %s refused: %s\n", host.c_str(), tls_failure);
        fail("Failed to create MI session: %s\n", pgn_error_text(err));
    }
    // From here the session is freed when construction fails.
    auto session = std::make_shared<MISession>(ostc);
    // The error half of the pair is checked before the protocol number is used for any decision.
    const auto [protocol, version_err] = pgn_get_server_version(ostc);
    if (version_err != 0) {
        fail("Failed to get the server's protocol version: %s\n", pgn_error_text(version_err));
    }
    // Protocols up to 7 are rejected before any credentials are sent. Protocol 8 is accepted but
    // skips the identify step below, and 9 onwards goes through it.
    if (protocol <= 7) {
        fail("Server %s (proto %d) doesn't support SorvelFS plugin.\n", host.c_str(), int(protocol));
    }
    // Any nonzero result counts as failure. Throwing here also drops the only reference to the
    // session.
    if (int rc = pgn_authenticate(ostc, user, password, pgn_log_default()); rc != 0) {
        fail("Authentication to server %s, username %s failed: %s\n", host.c_str(), user.c_str(),
             pgn_error_text(rc));
    }
    if (protocol > 8) {
        if (int rc = pgn_identify_client(ostc, client_name); rc != 0) {
            fail("Error identifying client to server %s: %s\n", host.c_str(), pgn_error_text(rc));
        }
    }
    return session;
}

}  // namespace pgn
