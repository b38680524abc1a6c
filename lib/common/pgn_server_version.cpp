// The MI protocol version exchange.
#include "mi_comm.h"
#include "pgn_mi.h"

namespace {

// Asks the MI server for its version, offering a supported range and an operating version. The
// result pairs the protocol number with an error code: a send error comes first, then the reply's
// status, and on either the protocol number stays 0. The reply is freed on every path.
constexpr int32_t kMinVersion = 9;
constexpr int32_t kMaxVersion = 11;
constexpr int32_t kOperatingVersion = 0xa000b;

}  // namespace

std::pair<uint16_t, int> pgn_get_server_version(ost_mi_client_t *session) {
    PGN_LOG(PGN_LOG_DEBUG,
            "Requesting pgn_min_version = %d, pgn_max_version = %d, pgn_operating_version = 0x%x.\n",
            kMinVersion, kMaxVersion, kOperatingVersion);
    char empty[] = "";
    mi_get_version_req_t req{empty, kMinVersion, kMaxVersion, kOperatingVersion};
    mi_get_version_reply_t reply{};
    std::pair<uint16_t, int> result{0, 0};
    const int rc = miSendRequest(session, MI_GET_VERSION, &req, &reply);
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Error %d attempting to execute MI_GET_VERSION request.\n", rc);
        result.second = rc;
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "MI_GET_VERSION request returned error %d.\n", reply.status);
        result.second = reply.status;
    } else {
        // The upper 16 bits are the protocol and the lower 16 the ost version: 0xa000b gives 10
        // and 11. The unsigned type keeps the shift free of sign bits.
        const auto v = uint32_t(reply.version);
        result.first = uint16_t(v >> 16);
        PGN_LOG(PGN_LOG_DEBUG,
                "Received pgn_operating_version = 0x%x, ost_version = %d, mi_protocol = %d.\n",
                kOperatingVersion, int(v & 0xffff), int(v >> 16));
    }
    mi_free_reply(MI_GET_VERSION, &reply);
    return result;
}
