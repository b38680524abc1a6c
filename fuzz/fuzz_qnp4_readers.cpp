// libFuzzer target over every QNP4 message reader: the first input byte picks the
// reader, the rest arrives on its channel as a peer would send it (over a loopback
// transaction pair, then the peer's end). Whatever the bytes, a reader must return
// (NULL or an error stack), never crash, read past its buffers or allocate for a
// count its message cannot hold.
#include <cstdint>
#include <vector>

#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "fuzz_support.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_client.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"
#include "qnp4/sq_qnp4_tag_reply.h"
#include "qnp4/sq_qnp4_tag_request.h"

namespace {

// The readers are handed this number and the fuzz entry point feeds the payload to the same one,
// so both sides must change together; on a mismatch a reader would find its channel empty.
constexpr uint32_t CHANNEL = 4;
// Must stay one above the highest selector `run` handles, because the first byte is reduced modulo
// this: 31 gives 14, the check record, and 33 gives 16, the version reply. Changing it remaps
// existing corpus inputs to other readers.
constexpr uint32_t READERS = 17;
constexpr uint32_t VERSION_REPLY = 16;  // reads channel 0
// Runs reader `which` on the reading transaction.
void run(uint8_t which, transact_t *t) {
    // Used by the cases whose reader expects the header to be consumed already; the default case
    // reuses `length` for its leading word.
    uint32_t code = 0;
    uint32_t length = 0;
    switch (which % READERS) {
    case 0: {
        sq_qnp4_menu_request_t menu;
        sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
        // The menu reader takes the code and length from its caller, so the header is read first
        // and a failure there skips the body.
        errstack_t *error = sq_qnp4_header_read(t, CHANNEL, &code, &length);
        if (error == nullptr)
            error = sq_qnp4_menu_request_read(t, CHANNEL, code, length, nullptr, &menu);
        fuzz_drop(error);
        // Runs whether or not the read succeeded, so a menu left partly filled by a failed read is
        // released too.
        sq_qnp4_menu_request_clear(&menu);
        break;
    }
    case 1: {
        sq_qnp4_menu_reply_t reply;
        sq_qnp4_menu_reply_init(&reply, false, 0, 0, nullptr, nullptr);
        fuzz_drop(sq_qnp4_menu_reply_read(t, CHANNEL, nullptr, &reply));
        sq_qnp4_menu_reply_clear(&reply);
        break;
    }
    case 2: {
        sq_qnp4_chunklet_request_t request;
        sq_qnp4_chunklet_request_init(&request);
        fuzz_drop(sq_qnp4_chunklet_request_read(t, CHANNEL, nullptr, &request));
        sq_qnp4_chunklet_request_clear(&request);
        break;
    }
    case 3: {
        // An exact-size heap buffer: writing past it is a crash under AddressSanitizer.
        std::vector<uint8_t> buffer(4096);
        sq_qnp4_chunklet_reply_t reply;
        sq_qnp4_chunklet_reply_init(&reply);
        // The reader is told the buffer holds 4096 bytes, so a reply declaring more data than that
        // exercises its bounds check.
        fuzz_drop(sq_qnp4_chunklet_reply_read(t, CHANNEL, buffer.data(), buffer.size(), nullptr, nullptr, &reply));
        sq_qnp4_chunklet_reply_clear(&reply);
        break;
    }
    case 4: {
        sq_qnp4_tag_request_t request;
        sq_qnp4_tag_request_init(&request, 0, nullptr, 0, 0);
        fuzz_drop(sq_qnp4_tag_request_read(t, CHANNEL, &request));
        sq_qnp4_tag_request_clear(&request);
        break;
    }
    case 5: {
        sq_qnp4_tag_reply_t reply;
        sq_qnp4_tag_reply_init(&reply, nullptr, 0, nullptr);
        fuzz_drop(sq_qnp4_tag_reply_read(t, CHANNEL, &reply));
        sq_qnp4_tag_reply_clear(&reply);
        break;
    }
    case 6: {
        // Plain outputs with nothing to release; their values are ignored, since only the reader's
        // behaviour is tested.
        uint32_t flags = 0;
        uint16_t version = 0;
        fuzz_drop(sq_qnp4_client_answer_read(t, CHANNEL, &flags, &version));
        break;
    }
    case 7: {
        uint32_t pending = 0, size = 0, header = 0;
        fuzz_drop(sq_qnp4_server_hello_read(t, CHANNEL, &pending, &size, &header));
        break;
    }
    case 8: {
        sq_qnp4_stitch_request_t request;
        // Only the length is passed on; the code is not compared here, so a header with any code
        // can lead into the stitch reader.
        errstack_t *error = sq_qnp4_header_read(t, CHANNEL, &code, &length);
        if (error == nullptr)
            error = sq_qnp4_stitch_request_read(&request, t, CHANNEL, length);
        fuzz_drop(error);
        break;
    }
    case 9: {
        // The reader allocates the reply itself, so the pointer starts null and is destroyed only
        // if it was set.
        sq_qnp4_stitch_reply_t *reply = nullptr;
        fuzz_drop(sq_qnp4_stitch_reply_read(&reply, t, CHANNEL));
        if (reply != nullptr)
            sq_qnp4_stitch_reply_destroy(reply);
        break;
    }
    case 10: {
        sq_qnp4_pull_request_fields_t fields{};
        sq_blob_tag_t *tag = nullptr;
        fuzz_drop(sq_qnp4_pull_request_read(t, CHANNEL, &fields, &tag));
        if (tag != nullptr)
            sq_blob_tag_destroy(tag);
        break;
    }
    case 11: {
        uint16_t version = 0;
        bool flag = false, agreed = false;
        fuzz_drop(sq_qnp4_pull_reply_read(t, CHANNEL, &version, &flag, &agreed));
        break;
    }
    case 12: {
        // Separate from `error`: one is the stack the peer's message carries, the other reports a
        // failed read. Both belong to this case and must be dropped, or the leak check would
        // report them.
        errstack_t *reason = nullptr;
        errstack_t *error = sq_qnp4_header_read(t, CHANNEL, &code, &length);
        if (error == nullptr)
            error = sq_qnp4_cancel_request_read(t, CHANNEL, length, &reason);
        fuzz_drop(error);
        fuzz_drop(reason);
        break;
    }
    case 13: {
        // The call passes no capacity, so the reader itself has to hold the width to
        // SQ_QNP4_WIDTH_MAX.
        std::vector<uint8_t> buffer(SQ_QNP4_WIDTH_MAX);
        uint32_t n = 0;
        fuzz_drop(sq_qnp4_tag_read(t, CHANNEL, buffer.data(), &n));
        break;
    }
    case VERSION_REPLY: {
        uint16_t version = 0;
        fuzz_drop(sq_qnp4_read_version_reply(t, &version));
        break;
    }
    // Reached by the two selectors without a case, 14 and 15.
    default: {
        // One record of each kind in a body whose declared length is the first word.
        sq_qnp4_body_t body;
        sq_qnp4_body_init(&body, t, CHANNEL, 0);
        errstack_t *error = transact_read_be32(t, CHANNEL, &length);
        sq_parsed_chunklet chunklet{};
        uint64_t consumed = 0;
        // Replaces the zero given at initialisation with the peer's own figure: leading bytes 00
        // 00 00 28 allow 40 bytes, however many really follow.
        body.left = length;
        if (error == nullptr)
            error = which % READERS == 14 ? sq_qnp4_check_record_read(&body, &chunklet, &consumed)
                                     : sq_qnp4_reference_record_read(&body, &chunklet, &consumed);
        fuzz_drop(error);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A lone selector byte is accepted and tests a reader on a channel that ends at once.
    if (size == 0 || size > 16384)
        return 0;
    FuzzLoopback pair("fuzz_qnp4_readers");
    // Repeats the selection made in `run`, because the version reply reader takes no channel
    // argument and would not see bytes sent on CHANNEL.
    pair.feed({data[0] % READERS == VERSION_REPLY ? 0 : CHANNEL}, 0, data + 1, size - 1);
    // Must come before `run`: both ends are driven from this thread, so a reader wanting more
    // bytes than were fed would otherwise wait forever.
    pair.end();
    run(data[0], pair.reader());
    return 0;
}
