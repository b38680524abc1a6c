// Challenge-response authentication of the MI session.
#include <algorithm>
#include <cstring>

#include "mi_comm.h"
#include "pgn_mi.h"
#include "util.h"

namespace {

// Wipes memory the compiler may not elide.
void wipe(void *p, size_t n) { explicit_bzero(p, n); }

// The result of one exchange: the send error or the reply's status, each logged.
int exchange_result(int rc, int32_t status, const char *message, pgn_logger_t *logger) {
    // A send error takes precedence, since the status then need not come from the server.
    if (rc != 0) {
        pgn_log(PGN_LOG_ERROR, __FILE__, __LINE__, logger, "Message(%s) send failed: %d\n", message, rc);
        return rc;
    }
    if (status != 0) pgn_log(PGN_LOG_ERROR, __FILE__, __LINE__, logger, "Received error(%d) from server\n", status);
    return status;
}

}  // namespace

// Fetches the challenge, then sends the user name with an MD5 digest over password and challenge;
// the password itself is not sent. Returns 0 on success, otherwise the first error.
int pgn_authenticate(ost_mi_client_t *session, const std::string &user, const std::string &password,
                     pgn_logger_t *logger) {
    mi_config_get_auth_attr_req_t attr_req{1};
    mi_config_get_auth_attr_reply_t attr_reply{};
    int rc = miSendRequest(session, MI_CONFIG_GET_AUTH_ATTR, &attr_req, &attr_reply);
    rc = exchange_result(rc, attr_reply.status, "MI_CONFIG_GET_AUTH_ATTR", logger);
    if (rc != 0) {
        wipe(&attr_reply, sizeof attr_reply);
        mi_free_reply(MI_CONFIG_GET_AUTH_ATTR, &attr_reply);
        return rc;
    }

    // Bytes 0 to 31 hold the password, cut or zero-filled to 32, bytes 32 to 95 the challenge, and
    // the rest stays zero. All 128 bytes are hashed, so both the layout and the zeros affect the
    // digest.
    uint8_t block[128] = {};
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    // For another kind the challenge area stays zero and the exchange still goes on.
    if (attr_reply.attr.kind == 1) std::memcpy(block + 32, attr_reply.attr.challenge, 64);
    mi_authenticate_client_req_t auth_req{};
    auth_req.kind = 1;
    auth_req.user_name = const_cast<char *>(user.c_str());
    xm_md5_ctx_t md5;
    xm_md5_init(&md5);
    xm_md5_update(&md5, block, sizeof block);
    xm_md5_final(&md5, auth_req.digest);
    wipe(block, sizeof block);

    mi_status_reply_t auth_reply{};
    rc = miSendRequest(session, MI_AUTHENTICATE_CLIENT, &auth_req, &auth_reply);
    rc = exchange_result(rc, auth_reply.status, "MI_AUTHENTICATE_CLIENT", logger);
    // The digest and challenge are wiped on success and failure alike, before the result is
    // returned.
    wipe(&auth_req, sizeof auth_req);
    wipe(&attr_reply, sizeof attr_reply);
    mi_free_reply(MI_CONFIG_GET_AUTH_ATTR, &attr_reply);
    mi_free_reply(MI_AUTHENTICATE_CLIENT, &auth_reply);
    return rc;
}
