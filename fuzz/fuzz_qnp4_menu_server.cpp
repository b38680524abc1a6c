// libFuzzer target over the QNP4 target's receive loop: the menu server and the tag
// server on a local session of a temporary store. The input is a source's script:
// each step sends on the channels of a loopback transaction pair either a message
// built by the QNP4 writers (store menus of real chunklets with fuzzed flags,
// positions, lengths and tags; chunklet data, true or damaged; tag requests; cancels)
// or a frame with a chosen code and fuzzed body, or raw bytes. Then the source's end
// is closed and the target runs until it returns. Whatever the script, the target
// must return (NULL or an error stack) with no crash, assertion, hang, unbounded
// allocation or leak, and must never store a chunklet under a hash its data lacks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "fuzz_support.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "hash/signature.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_tag_request.h"
#include "qnp4/sq_qnp4_target.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

namespace {

constexpr size_t CHUNKS = 6;
constexpr size_t kMaxInput = 16384;

// A chunklet the source may offer: its bytes and its record under the store's hash.
struct Chunk {
    std::vector<uint8_t> bytes;
    sq_parsed_chunklet record{};
};

log_t *log = nullptr;
sq_handle *handle = nullptr;
sq_session_handle *session = nullptr;
uint32_t tag_width = 0;
std::vector<Chunk> chunks;
std::string dir;  // the temporary store's directory, with the separator

void make_chunks() {
    const sq_settings *settings = sq_session_handle_get_settings(session);
    sg_instance *signature = sg_create(sq_settings_get_hash_signature_type(settings));
    const uint64_t width = sq_settings_get_hash_width(settings);
    const size_t lengths[CHUNKS] = {1, 100, 4096, 9000, 777, 65536};
    chunks.resize(CHUNKS);
    for (size_t c = 0; c < CHUNKS; ++c) {
        Chunk &chunk = chunks[c];
        chunk.bytes.resize(lengths[c]);
        for (size_t i = 0; i < lengths[c]; ++i)
            chunk.bytes[i] = static_cast<uint8_t>(c * 53 + i * 7 + (i >> 9));
        uint8_t hash[SQ_QNP4_WIDTH_MAX] = {};
        sg_reset(signature);
        sg_add_bytes(signature, chunk.bytes.data(), chunk.bytes.size());
        sg_retrieve_to(signature, hash);
        const uint32_t length = static_cast<uint32_t>(lengths[c]);
        sq_parsed_chunklet_init_checked(&chunk.record, nullptr, length, 0, length, length,
                                        SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 0, 0, hash, width);
    }
    sg_destroy(signature);
}

// Closes and removes the store at exit, before the leak check, so that only what
// the inputs left behind is reported.
void stop() {
    fuzz_drop(sq_session_handle_destroy(session, log));
    fuzz_drop(sq_handle_close(handle, true, true, log));
    sq_handle_destroy(handle);
    sq_handle_set_local_engine(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void start() {
    // The whole base library (threads, sockets), which sets up what fuzz_start would.
    fuzz_start_library();
    dir = fuzz_temp_dir("fuzz_qnp4_menu_server");
    require(sq_library_initialise() == nullptr);
    log = log_create(nullptr, "fuzz", nullptr);
    log_set_level(log, 0xFF, LOG_LEVEL_SILENCE);
    const std::string root = dir + "store/";
    require(sq_strathom_create_store(root.c_str(), nullptr, log) == nullptr);
    sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
    handle = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "fuzz", nullptr);
    sq_connect_info_t *info = sq_connect_info_create();
    info->type = SQ_HANDLE_LOCAL;
    rope_set_string(info->root_directory, root.c_str());
    require(sq_handle_connect(handle, info) == nullptr);
    sq_connect_info_destroy(info);
    require(sq_handle_open(handle, SQ_OPEN_RECOVER_FOREGROUND, 0, log) == nullptr);
    require(sq_session_handle_create(handle, log, &session) == nullptr);
    tag_width = static_cast<uint32_t>(sq_session_handle_get_tag_length(session));
    require(std::atexit(stop) == 0);
    make_chunks();
}

// Reads the input a byte at a time, 0 past its end.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return value;
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        for (; n > 0 && !done(); --n)
            out.push_back(byte());
        return out;
    }
};

// A tag of the store's width made from the input, or one of another width.
void input_tag(Input &in, sq_blob_tag_t *tag) {
    const uint8_t shape = in.byte();
    uint32_t length = tag_width;
    if ((shape & 0xC0) == 0xC0)
        length = shape % (SQ_QNP4_WIDTH_MAX + 1);
    std::vector<uint8_t> bytes(length, 0);
    for (uint32_t i = 0; i < length && (shape & 1) != 0; ++i)
        bytes[i] = in.byte();
    sq_blob_tag_set(tag, bytes.data(), bytes.size());
}

// A menu of up to 8 of the chunks, with fuzzed flags, position, length and tag.
errstack_t *send_menu(Input &in, transact_t *source, uint32_t version) {
    uint16_t flags = static_cast<uint16_t>(in.byte());
    // Finish with tag is refused by the writer itself: the reader's refusal of it is
    // reached through the framed messages.
    if ((flags & SQ_QNP4_MENU_FINISH) != 0 && (flags & SQ_QNP4_MENU_TAG) != 0)
        flags &= static_cast<uint16_t>(~SQ_QNP4_MENU_TAG);
    const uint32_t position = in.byte();
    const uint64_t length = in.word();
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    if ((flags & (SQ_QNP4_MENU_TAG | SQ_QNP4_MENU_FINISH)) != 0 && (in.byte() & 1) != 0)
        input_tag(in, &tag);
    sq_qnp4_menu_request_t menu;
    sq_qnp4_menu_request_init(&menu, flags, position, length, sq_blob_tag_get_length(&tag) != 0 ? &tag : nullptr);
    for (uint8_t n = in.byte() % 9; n > 0; --n) {
        const uint8_t pick = in.byte();
        sq_parsed_chunklet record = chunks[pick % CHUNKS].record;
        if ((pick & 0x80) != 0)  // a length the hash does not describe
            record.length = record.input_length = record.unfiltered_length = in.word() % (1u << 20);
        menu.entries.push_back(record);
    }
    errstack_t *error = sq_qnp4_menu_request_write(&menu, version, source, SQ_QNP4_CHANNEL_MENU, nullptr, nullptr);
    sq_qnp4_menu_request_clear(&menu);
    sq_blob_tag_finalise(&tag);
    return error;
}

// One chunk's data as the source answers a chunklet request: true, damaged or cut.
errstack_t *send_data(Input &in, transact_t *source, uint32_t version) {
    const uint8_t pick = in.byte();
    const Chunk &chunk = chunks[pick % CHUNKS];
    std::vector<uint8_t> bytes = chunk.bytes;
    sq_parsed_chunklet record = chunk.record;
    if ((pick & 0x40) != 0)
        bytes[in.word() % bytes.size()] ^= static_cast<uint8_t>(1 | in.byte());
    if ((pick & 0x80) != 0) {
        const uint32_t cut = in.word() % static_cast<uint32_t>(bytes.size() + 1);
        record.length = record.input_length = record.unfiltered_length = record.compressed_length = cut;
        bytes.resize(cut == 0 ? 1 : cut);
    }
    record.data = bytes.data();
    errstack_t *error = sq_qnp4_chunklet_reply_write(source, SQ_QNP4_CHANNEL_CHUNKLET, version,
                                                     static_cast<uint16_t>(in.byte() & 3), nullptr, &record, nullptr,
                                                     nullptr);
    if (error == nullptr)
        error = transact_flush_channel(source, SQ_QNP4_CHANNEL_CHUNKLET);
    return error;
}

errstack_t *send_tag_request(Input &in, transact_t *source) {
    const uint16_t flags = in.byte();
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    input_tag(in, &tag);
    const uint64_t length = (in.byte() & 1) != 0 ? 0 : in.word();
    sq_qnp4_tag_request_t request;
    sq_qnp4_tag_request_init(&request, flags, &tag, length, in.byte() % 3);
    errstack_t *error = sq_qnp4_tag_request_write(&request, source, SQ_QNP4_CHANNEL_TAG);
    if (error == nullptr)
        error = transact_flush_channel(source, SQ_QNP4_CHANNEL_TAG);
    sq_qnp4_tag_request_clear(&request);
    sq_blob_tag_finalise(&tag);
    return error;
}

// A frame whose code comes from the messages a target may meet, with a declared
// length and a body of the input's choosing.
errstack_t *send_frame(Input &in, transact_t *source) {
    static const uint32_t codes[] = {
        SQ_QNP4_MENU_REQUEST_OLD, SQ_QNP4_MENU_REQUEST, SQ_QNP4_CHUNKLET_REPLY_OLD, SQ_QNP4_CHUNKLET_REPLY,
        SQ_QNP4_CANCEL_REQUEST,   SQ_QNP4_CANCEL_REPLY, SQ_QNP4_STITCH_REQUEST,    1,
        SQ_QNP4_ERROR,            0,
    };
    const uint8_t pick = in.byte();
    const uint32_t channel = SQ_QNP4_CHANNEL_TAG + pick / 16 % 3;
    const uint32_t code = codes[pick % (sizeof codes / sizeof codes[0])];
    const std::vector<uint8_t> body = in.bytes(in.byte() * 2u);
    const uint32_t declared = (in.byte() & 1) != 0 ? in.word() : static_cast<uint32_t>(body.size());
    errstack_t *error = sq_qnp4_header_write(source, channel, code, declared);
    if (error == nullptr && !body.empty())
        error = transact_write(source, channel, body.data(), body.size());
    if (error == nullptr)
        error = transact_flush_channel(source, channel);
    return error;
}

errstack_t *send_raw(Input &in, transact_t *source) {
    const uint32_t channel = SQ_QNP4_CHANNEL_TAG + in.byte() % 3;
    const std::vector<uint8_t> body = in.bytes(in.byte());
    errstack_t *error = body.empty() ? nullptr : transact_write(source, channel, body.data(), body.size());
    if (error == nullptr)
        error = transact_flush_channel(source, channel);
    return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        start();
        started = true;
    }
    if (size < 2 || size > kMaxInput)
        return 0;
    Input in{data, size};
    const uint8_t setup = in.byte();
    const uint32_t version = 2 + setup % 4;
    const uint32_t menu_size = 1 + (setup >> 2) % 16;
    const uint32_t flags = setup >> 6;

    FuzzLoopback pair;
    transact_t *source = pair.peer();
    errstack_t *error = nullptr;
    for (int steps = 0; error == nullptr && !in.done() && steps < 64; ++steps) {
        switch (in.byte() % 5) {
        case 0: error = send_menu(in, source, version); break;
        case 1: error = send_data(in, source, version); break;
        case 2: error = send_tag_request(in, source); break;
        case 3: error = send_frame(in, source); break;
        default: error = send_raw(in, source); break;
        }
    }
    fuzz_drop(error);
    pair.end();

    sq_store_options_t options{};
    sq_qnp4_target_options(flags, version, &options);
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    fuzz_drop(sq_qnp4_target_receive(session, pair.reader(), 4, menu_size, &options, version, &tag, log));
    sq_blob_tag_finalise(&tag);
    return 0;
}
