// libFuzzer target over the client halves that read a server's verify replies: the
// status of "Verify", "Verify2" and "VerifyCluster", the "Valid"/"Fail" of
// "VerifyBLOB", and the plain status and action decoders. The first input byte picks
// the reader and whether a success reply stands on the error channels (the rest then
// all goes to the status channel), the second where the rest is otherwise split
// between the error and status channels; the bytes arrive as a peer would send them (over a loopback
// transaction pair, then the peer's end). Whatever the bytes, a reader must answer or
// report the connection closed, never assert, crash or hang, and never report a
// status the reply did not spell out.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/errstack.h"
#include "engine/sq_trans.h"
#include "fuzz_support.h"
#include "maintenance/sq_verify.h"
#include "net/transact.h"
#include "trans/sq_trans_verify.h"
#include "trans/sq_trans_verify2.h"
#include "trans/sq_trans_verify_cluster.h"

namespace {

enum Reader : uint8_t {
    VERIFY,
    VERIFY2,
    VERIFY_BLOB,
    VERIFY_CLUSTER,
    DECODERS,
    READERS,
};

// The status a reader may report for the text the peer sent on channel 2.
uint32_t expected_status(const std::string &text, bool requested_allowed) {
    if (text == "OK")
        return 0;
    if (text == "Corrupt")
        return 1;
    if (requested_allowed && text == "Requested")
        return 3;
    return 2;
}

// Runs `reader` on `t`; `status_text` is what the peer sent on channel 2. A status
// other than the error status must have been spelled out there, whatever came first.
void run(Reader reader, transact_t *t, const std::string &status_text) {
    uint32_t status = 99;
    switch (reader) {
    case VERIFY:
        fuzz_drop(sq_trans_verify_client(t, 0, &status));
        require(status == 2 || status == expected_status(status_text, false));
        break;
    case VERIFY2:
        fuzz_drop(sq_trans_verify2_run(t, 71, true, nullptr, &status));
        require(status == 2 || status == expected_status(status_text, false));
        break;
    case VERIFY_BLOB: {
        const uint8_t tag[16] = {};
        bool valid = true;
        fuzz_drop(sq_trans_verify_blob_client(t, tag, sizeof tag, &valid));
        require(!valid || status_text == "Valid");
        break;
    }
    default:
        fuzz_drop(sq_trans_verify_cluster_client(t, 4096, 1, true, &status));
        require(status == 2 || status == expected_status(status_text, true));
        break;
    }
}

// The decoders that need no peer: a status text and an action text.
void decode(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (const bool requested : {false, true})
        require(sq_trans_verify_status_parse(text, requested) == expected_status(text, requested));
    uint32_t action = 99;
    if (sq_trans_verify_action_parse(text, &action))
        require(sq_verify_actions_valid(action) && (!text.empty() || action == 0));
    else
        require(action == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 16384)
        return 0;
    const auto reader = static_cast<Reader>((data[0] & 0x7F) % READERS);
    const bool success = (data[0] & 0x80) != 0;
    // The decoders run without a pair, possibly on the first input: start the target first.
    FuzzLoopback::start("fuzz_verify_replies");
    if (reader == DECODERS) {
        decode(data + 2, size - 2);
        return 0;
    }
    FuzzLoopback pair("fuzz_verify_replies");
    const uint8_t *rest = data + 2;
    const size_t left = size - 2;
    size_t on_error = 0;  // the bytes that went to channels 0 and 1
    if (success) {
        // A success reply on the error channels (ended), all the rest on channel 2.
        try {
            sq_trans_error_write(pair.peer(), nullptr, 0, 1);
        } catch (const tl::TransactError &) {
        }
        pair.feed({2}, 0, rest, left);
    } else {
        // The rest cut into the error and status channels at multiples of the second byte.
        pair.feed({0, 1, 2}, data[1], rest, left);
        on_error = std::min<size_t>(left, data[1]);
        on_error += std::min<size_t>(left - on_error, 2u * data[1]);
    }
    pair.end();
    const std::string status_text(reinterpret_cast<const char *>(rest) + on_error, left - on_error);
    run(reader, pair.reader(), status_text);
    return 0;
}
