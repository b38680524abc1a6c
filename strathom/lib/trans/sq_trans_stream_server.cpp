#include "trans/sq_trans_stream_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_error.h"
#include "engine/sq_server.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_wrapper.h"
#include "hash/sf_md5.h"
#include "os/tl_shared_memory.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "engine/sq_statistics.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "log/log.h"
#include "net/transact.h"
#include "text/rope.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_query.h"
#include "trans/sq_trans_read_ahead.h"
#include "trans/sq_trans_request_record.h"
#include "trans/sq_trans_stream.h"

static constexpr const char *AS_MODULE = "sq_trans_stream_server";

namespace {

constexpr const char *ABORTED = "The transaction was aborted by the client.";

enum : uint32_t { MODE_OPEN = 0, MODE_CREATE = 1 };
enum : uint32_t { ACCESS_READ = 0, ACCESS_WRITE = 1 };

// Channels of the exchange.
enum : uint32_t {
    CH_MODE = 1,
    CH_ACCESS = 2,    // client: access; server: lengths and counts
    CH_CHECK = 3,     // client: check data; server: read data
    CH_SHIFT = 4,     // client: shift; server: tags
    CH_TAG = 5,       // client: tag to open; server: bytes stored from a tag
    CH_COMMAND = 6,   // client: commands; server: corrupt flag of a store from tag
    CH_ARGUMENT = 7,  // client: command arguments; server: operation statistics
    CH_DATA = 8,
    CH_FILTER = 9,
    CH_SKIP_COMPRESSION = 10,
    CH_SKIP_DEDUPLICATION = 11,
    CH_SEGMENT_OFFSET = 12,
    CH_BUFFER_MODE = 13,
    CH_CORRUPT_FLAG = 14,
    CH_SOURCE_TAG = 15,
    CH_SKIP_COMPACTION = 16,
    CH_SOURCE_LENGTH = 17,
    CH_SOURCE_OFFSET = 18,
    CH_SEGMENT_TYPE = 19,
    CH_REQUESTS = 20,
    CH_NON_BLOCKING = 21,
};
// Channel 19 exists from this channel count on.
constexpr uint32_t SEGMENT_TYPE_CHANNELS = 20;


enum : uint8_t {
    CMD_READ = 1,
    CMD_WRITE = 2,
    CMD_SEEK = 3,
    CMD_END = 4,
    CMD_CLOSE = 5,
    CMD_READ_SEGMENT = 7,
    CMD_WRITE_SEGMENT = 8,
    CMD_RELEASE_SEGMENT = 9,
    CMD_STORE_FROM_TAG = 10,
    CMD_GET_TAG = 11,
    CMD_STATISTICS = 12,
    CMD_ISSUE = 13,
    CMD_WAIT = 14,
    CMD_CANCEL = 15,
};

// Buffers of SQ_TRANS_STREAM_SERVER_BUFFER bytes kept between transactions. Every
// store of a BLOB takes two and every read one; in the server a block of that size is
// a mapping of its own, so a new one is faulted in page by page (and was zeroed) and
// unmapped again at the close. A few given back are kept for the next transaction.
constexpr size_t kKeptBuffers = 4;

struct BufferShelf {
    std::mutex mutex;
    std::vector<uint8_t *> kept;
};

// Never destroyed: connection threads may end after static destructors have run.
BufferShelf &buffer_shelf() {
    static auto *shelf = new BufferShelf;
    return *shelf;
}

// One buffer taken from the shelf (or new, its bytes unset) and given back when let go.
class StreamBuffer {
public:
    StreamBuffer() = default;
    StreamBuffer(const StreamBuffer &) = delete;
    StreamBuffer &operator=(const StreamBuffer &) = delete;
    ~StreamBuffer() { release(); }

    uint8_t *data() const { return data_; }
    bool empty() const { return data_ == nullptr; }
    void acquire() {
        if (data_ != nullptr)
            return;
        BufferShelf &shelf = buffer_shelf();
        {
            const std::lock_guard<std::mutex> hold(shelf.mutex);
            if (!shelf.kept.empty()) {
                data_ = shelf.kept.back();
                shelf.kept.pop_back();
                return;
            }
        }
        data_ = new uint8_t[SQ_TRANS_STREAM_SERVER_BUFFER];
    }
    void release() {
        if (data_ == nullptr)
            return;
        uint8_t *block = std::exchange(data_, nullptr);
        BufferShelf &shelf = buffer_shelf();
        {
            const std::lock_guard<std::mutex> hold(shelf.mutex);
            if (shelf.kept.size() < kKeptBuffers) {
                shelf.kept.push_back(block);
                return;
            }
        }
        delete[] block;
    }
    void swap(StreamBuffer &other) { std::swap(data_, other.data_); }

private:
    uint8_t *data_ = nullptr;
};

// One piece of a write's data: `n` bytes of the data channel into `buffer`, and what
// the read gave.
struct Piece {
    transact_t *transaction = nullptr;
    uint8_t *buffer = nullptr;
    uint64_t n = 0;
    bool complete = false;
    uint64_t count = 0;
    errstack_t *error = nullptr;

    void read() { error = transact_read(transaction, CH_DATA, buffer, n, &complete, &count); }
};

// Reads pieces on a thread of its own, so that the next piece crosses the connection
// while the connection's thread stores a full buffer. One thread serves every piece
// of the transaction: started with the first piece, it waits for the next one and ends
// with the reader (a thread start per piece cost more than the piece's read). The
// transaction is the reader thread's alone from `start` until `join` returns.
class PieceReader {
public:
    PieceReader() = default;
    PieceReader(const PieceReader &) = delete;
    PieceReader &operator=(const PieceReader &) = delete;
    ~PieceReader() { stop(); }  // never left running on a way out

    // Reads `piece` on the reader thread, or now on this one when no thread can be had.
    void start(Piece *piece) {
        if (thread_ == nullptr) {
            if (errstack_t *failed = sq_wrap_thread_launch(nullptr, main, this, "stream_piece", &thread_)) {
                es_destroy(failed);
                thread_ = nullptr;
            }
        }
        if (thread_ == nullptr) {
            piece->read();
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            queued_ = piece;
        }
        wake_.notify_one();
    }
    // Waits until the piece last started has been read.
    void join() {
        std::unique_lock<std::mutex> hold(mutex_);
        done_.wait(hold, [this] { return queued_ == nullptr; });
    }

private:
    // Ends the thread once a piece it holds is read.
    void stop() {
        if (thread_ == nullptr)
            return;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        tl_thread_join(thread_);
        thread_ = nullptr;
    }
    static void main(void *argument) {
        auto *self = static_cast<PieceReader *>(argument);
        std::unique_lock<std::mutex> hold(self->mutex_);
        for (;;) {
            self->wake_.wait(hold, [self] { return self->queued_ != nullptr || self->stopping_; });
            if (self->queued_ == nullptr)
                return;
            Piece *piece = self->queued_;
            hold.unlock();
            piece->read();
            hold.lock();
            self->queued_ = nullptr;
            self->done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // a piece queued, or the reader stopping
    std::condition_variable done_;  // the queued piece read
    Piece *queued_ = nullptr;       // the piece being read; NULL when the thread waits
    bool stopping_ = false;
    tl_thread_t *thread_ = nullptr;
};

// Waits for a started piece on every way out of the write command.
struct PieceJoin {
    PieceReader *reader = nullptr;
    ~PieceJoin() {
        if (reader != nullptr)
            reader->join();
    }
};

struct sq_trans_stream_server_t {
    transact_t *transaction = nullptr;
    log_t *log = nullptr;
    sq_session_handle *session = nullptr;
    sq_server_access_t *access = nullptr;  // segments of the shared-memory commands; may be NULL
    tl_shared_memory_t *segment = nullptr;  // mapped through `access` for this transaction
    std::string segment_key;                // the key `segment` was mapped under
    std::vector<uint8_t> piece;             // bytes on their way to or from `segment`
    bool modification_check = false;        // shared-memory stores check their bytes
    uint64_t outstanding = 0;               // issued requests whose result was not sent yet
    uint32_t compression = 0;
    uint64_t tag_length = 0;
    uint32_t mode = MODE_OPEN;
    uint32_t access_mode = ACCESS_WRITE;
    bool non_blocking_stitch = false;
    sq_retrieve_stream_t *retrieve = nullptr;
    sq_handle_store_stream *store = nullptr;
    bool store_finished = false;
    sq_store_attributes_t attributes{};
    sq_store_options_t options{};
    uint32_t buffer_mode = SQ_RETRIEVE_STREAM_BUFFERED;
    bool ended = false;
    uint64_t pending = 0;
    StreamBuffer write_buffer;  // taken after an open with write access
    StreamBuffer spare_buffer;  // the full one being stored while the next fills
    // Reads the retrieve stream ahead of the read commands' sends; made by the first
    // read, ended before the stream is closed.
    std::unique_ptr<sq_trans_read_ahead> ahead;
    bool sequential = false;  // the last read command went on from the one before
    // Reads into `write_buffer` while `spare_buffer` is stored; after the buffers, so
    // that its thread has ended before they go.
    PieceReader reader;
};

// Raised inside a command to leave the pass with the connection dropped (the
// transaction has been dealt with).
struct Drop {};

void log_error(log_t *log, errstack_t *error) {
    if (error == nullptr)
        return;
    sq_trans_log_error(log, error);
    es_destroy(error);
}

// Ends the transaction with `error` (taken over; NULL: success): the error reply, the
// EOT, the client's EOT and the finish. SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT
// after a transaction-package failure (logged).
int32_t sq_trans_stream_server_end(sq_trans_stream_server_t *state, errstack_t *error) {
    state->ended = true;
    try {
        (void)sq_trans_server_reply(state->transaction, state->log, error, 0, 1);
        tr_end(state->transaction);
        tr_wait_end(state->transaction);
        tr_finish(state->transaction);
    } catch (const tl::TransactError &) {
        log_error(state->log, sq_trans_exception_error(state->transaction));
        return SQ_SERVER_RESULT_ABORT;
    }
    return SQ_SERVER_RESULT_OK;
}

// An error that ends the transaction and drops the connection.
[[noreturn]] void end_and_drop(sq_trans_stream_server_t *state, int32_t code, const char *text) {
    (void)sq_trans_stream_server_end(state, es_create(code, "%s", text));
    throw Drop{};
}

// The client ended a channel before sending what it had to: only the EOT goes back.
[[noreturn]] void aborted(sq_trans_stream_server_t *state) {
    log_printf_optional(state->log, LOG_LEVEL_SEVERE, AS_MODULE, "%s", ABORTED);
    state->ended = true;
    tr_end(state->transaction);
    throw Drop{};
}

// Waits for `n` bytes on `channel` and takes them; a channel ending first aborts.
void wait_bytes(sq_trans_stream_server_t *state, uint32_t channel, void *out, uint64_t n) {
    if (!tr_wait_available(state->transaction, channel, n))
        aborted(state);
    (void)transact_read_available(state->transaction, channel, out, n);
}

uint64_t wait_be64(sq_trans_stream_server_t *state, uint32_t channel) {
    uint8_t bytes[8];
    wait_bytes(state, channel, bytes, sizeof bytes);
    return en_get_be(bytes, 8);
}

void write_be64(transact_t *transaction, uint32_t channel, uint64_t value) {
    uint8_t bytes[8];
    en_put_be(bytes, value, 8);
    tr_write(transaction, channel, bytes, sizeof bytes);
}

// The text waiting on `channel` (at most `max` bytes), without waiting.
std::string received_text(transact_t *transaction, uint32_t channel, uint64_t max = SQ_TRANS_TEXT_MAX) {
    std::string text(std::min(transact_get_available(transaction, channel), max), '\0');
    text.resize(transact_read_available(transaction, channel, text.data(), text.size()));
    return text;
}

std::string ended_text(transact_t *transaction, uint32_t channel) {
    tr_wait_channel_end(transaction, channel);
    return received_text(transaction, channel);
}

// ---- Shared-memory segments -----------------------------------------------------------

// Where a shared-memory command's bytes are: the segment's offset and type.
struct SegmentPlace {
    uint64_t offset = 0;
    uint32_t type = TL_SHARED_MEMORY_POSIX;
};

// Shared-memory commands make this server map a segment that the client names, with
// all access: only a client on this machine may send them. Another one gets 10024
// and the connection ends.
void require_local(sq_trans_stream_server_t *state) {
    if (errstack_t *error = sq_server_check_local(state->transaction, "StreamBLOB")) {
        (void)sq_trans_stream_server_end(state, error);
        throw Drop{};
    }
}

// A peer that breaks the exchange: logged, nothing replied, the connection dropped.
[[noreturn]] void protocol_drop(sq_trans_stream_server_t *state, errstack_t *error) {
    log_error(state->log, error);
    state->ended = true;
    throw Drop{};
}

[[noreturn]] void segment_overflow(sq_trans_stream_server_t *state, uint64_t offset, uint64_t n, uint64_t size) {
    protocol_drop(state, es_create(-1, "Shared memory segment overflow. Offset %llu length %llu segment size %llu.",
                                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(n),
                                   static_cast<unsigned long long>(size)));
}

// The key of a shared-memory command on channel 8: a BE32 length and the name. A
// length beyond one name component breaks the exchange.
std::string read_key(sq_trans_stream_server_t *state) {
    uint8_t length_bytes[4];
    wait_bytes(state, CH_DATA, length_bytes, sizeof length_bytes);
    const auto length = static_cast<uint32_t>(en_get_be(length_bytes, 4));
    if (length > SQ_TRANS_SEGMENT_KEY_MAX)
        protocol_drop(state, es_create(SQ_ERROR_INVALID_ARGUMENT,
                                       "Received a shared memory key of %u bytes, at most %u are accepted.", length,
                                       SQ_TRANS_SEGMENT_KEY_MAX));
    std::string key(length, '\0');
    if (length != 0)
        wait_bytes(state, CH_DATA, key.data(), length);
    return key;
}

// The segment offset (channel 12) and type (channel 19, where it exists) as received
// ahead of the key; type 1 when none came.
SegmentPlace received_place(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    SegmentPlace place;
    uint8_t bytes[8];
    if (transact_get_available(transaction, CH_SEGMENT_OFFSET) >= 8) {
        (void)transact_read_available(transaction, CH_SEGMENT_OFFSET, bytes, 8);
        place.offset = en_get_be(bytes, 8);
    }
    if (transact_get_channel_count(transaction) >= SEGMENT_TYPE_CHANNELS &&
        transact_get_available(transaction, CH_SEGMENT_TYPE) >= 4) {
        (void)transact_read_available(transaction, CH_SEGMENT_TYPE, bytes, 4);
        place.type = static_cast<uint32_t>(en_get_be(bytes, 4));
    }
    return place;
}

errstack_t *no_segment_access() {
    return es_create(SQ_ERROR_UNSUPPORTED, "The shared memory interface is not available on this connection.");
}

void release_mapped_segment(sq_trans_stream_server_t *state) {
    if (state->segment == nullptr)
        return;
    rope_t *key = rope_create(state->segment_key.c_str());
    sq_server_access_release_segment(state->access, key);
    rope_destroy(key);
    state->segment = nullptr;
    state->segment_key.clear();
}

// The segment `key`, mapped through the server access and kept for the next command
// while the key stays the same.
errstack_t *map_segment(sq_trans_stream_server_t *state, const std::string &key, uint32_t type,
                        tl_shared_memory_t **segment) {
    if (state->segment != nullptr && state->segment_key != key)
        release_mapped_segment(state);
    if (state->segment == nullptr) {
        rope_t *name = rope_create(key.c_str());
        errstack_t *error = sq_server_access_map_segment(state->access, name, static_cast<int32_t>(type),
                                                         &state->segment);
        rope_destroy(name);
        if (error != nullptr) {
            state->segment = nullptr;
            return error;
        }
        state->segment_key = key;
    }
    *segment = state->segment;
    return nullptr;
}

// The segment `key` for `n` bytes at the place, or the error that ends the
// transaction. A segment too small for them breaks the exchange: offset and count come
// from the peer and are checked without wrapping.
errstack_t *segment_range(sq_trans_stream_server_t *state, const std::string &key, const SegmentPlace &place,
                          uint64_t n, tl_shared_memory_t **out) {
    if (state->access == nullptr)
        return no_segment_access();
    if (place.type < TL_SHARED_MEMORY_POSIX || place.type > TL_SHARED_MEMORY_XSI)
        return es_create(-1, "Unknown Shared Memory segment type received.");
    if (key.find('\0') != std::string::npos || !sq_stream_buffer_key_is_valid(key.c_str()))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid shared memory segment name \"%s\".", key.c_str());
    tl_shared_memory_t *segment = nullptr;
    if (errstack_t *error = map_segment(state, key, place.type, &segment))
        return error;
    // Taken now, not when mapped: the client may have shrunk the segment meanwhile.
    const uint64_t size = tl_shared_memory_get_backed_size(segment);
    if (place.offset > size || n > size - place.offset)
        segment_overflow(state, place.offset, n, size);
    *out = segment;
    return nullptr;
}

// The segment's bytes move through its descriptor, never its view, in pieces of this
// many bytes: a client that shrinks its segment during a command makes the copy fail
// instead of ending the whole server with SIGBUS.
constexpr uint64_t SEGMENT_PIECE = 1u << 20;

uint8_t *segment_piece(sq_trans_stream_server_t *state, uint64_t n) {
    state->piece.resize(static_cast<size_t>(std::min(n, SEGMENT_PIECE)));
    return state->piece.data();
}

// Command 7 after its count: the retrieve stream reads into the segment.
int32_t sq_trans_stream_server_read_shared(sq_trans_stream_server_t *state, uint64_t n) {
    const std::string key = read_key(state);
    const SegmentPlace place = received_place(state);
    uint64_t count = 0;
    if (!sq_retrieve_stream_at_end(state->retrieve)) {
        tl_shared_memory_t *segment = nullptr;
        if (errstack_t *error = segment_range(state, key, place, n, &segment))
            return sq_trans_stream_server_end(state, error);
        uint8_t *piece = segment_piece(state, n);
        while (count < n && !sq_retrieve_stream_at_end(state->retrieve)) {
            uint64_t got = 0;
            if (errstack_t *error = sq_retrieve_stream_read(state->retrieve, state->log, piece,
                                                            std::min(n - count, SEGMENT_PIECE), &got))
                return sq_trans_stream_server_end(state, error);
            if (got == 0)
                break;
            if (!tl_shared_memory_write_at(segment, place.offset + count, piece, got))
                segment_overflow(state, place.offset, n, tl_shared_memory_get_backed_size(segment));
            count += got;
        }
    }
    write_be64(state->transaction, CH_ACCESS, count);
    return SQ_SERVER_RESULT_OK;
}

// `n` bytes at `offset` of the segment into the store stream; with the modification
// check, bytes the client changed meanwhile (read again after the store) are an error.
errstack_t *store_segment(sq_trans_stream_server_t *state, tl_shared_memory_t *segment, uint64_t offset,
                          uint64_t n) {
    uint8_t *piece = segment_piece(state, n);
    sf_md5_context_t stored;
    sf_md5_context_init(&stored);
    errstack_t *error = nullptr;
    for (uint64_t done = 0; error == nullptr && done < n;) {
        const uint64_t want = std::min(n - done, SEGMENT_PIECE);
        if (!tl_shared_memory_read_at(segment, offset + done, piece, want))
            segment_overflow(state, offset, n, tl_shared_memory_get_backed_size(segment));
        if (state->modification_check)
            sf_md5_update(&stored, piece, want);
        error = sq_handle_store_stream_write(state->store, state->log, piece, want, false);
        done += want;
    }
    if (error == nullptr && state->modification_check) {
        sf_md5_context_t now;
        sf_md5_context_init(&now);
        for (uint64_t done = 0; done < n;) {
            const uint64_t want = std::min(n - done, SEGMENT_PIECE);
            if (!tl_shared_memory_read_at(segment, offset + done, piece, want))
                segment_overflow(state, offset, n, tl_shared_memory_get_backed_size(segment));
            sf_md5_update(&now, piece, want);
            done += want;
        }
        uint8_t before[16];
        uint8_t after[16];
        sf_md5_final(&stored, before);
        sf_md5_final(&now, after);
        if (std::memcmp(before, after, sizeof before) != 0)
            error = es_create(SQ_ERROR_SHARED_MEMORY_CHANGED, "Data in shared memory buffer changed while being stored.");
    }
    return es_keep_first(error, sq_handle_store_stream_flush(state->store, state->log));
}

// Command 8 after its count: the store stream takes the bytes from the segment.
int32_t sq_trans_stream_server_write_shared(sq_trans_stream_server_t *state, uint64_t n) {
    const std::string key = read_key(state);
    const SegmentPlace place = received_place(state);
    tl_shared_memory_t *segment = nullptr;
    errstack_t *error = segment_range(state, key, place, n, &segment);
    if (error == nullptr)
        error = store_segment(state, segment, place.offset, n);
    // The client waits for this before it may touch the segment again.
    tr_write(state->transaction, CH_CHECK, SQ_TRANS_STREAM_COMPLETE, SQ_TRANS_STREAM_STATUS_SIZE);
    tr_flush_channel(state->transaction, CH_CHECK);
    return error != nullptr ? sq_trans_stream_server_end(state, error) : SQ_SERVER_RESULT_OK;
}

// Command 9: the segment leaves the server access unless another transaction holds it.
int32_t sq_trans_stream_server_release_shared(sq_trans_stream_server_t *state) {
    require_local(state);
    const std::string key = read_key(state);
    if (state->access == nullptr)
        return sq_trans_stream_server_end(state, no_segment_access());
    if (state->segment != nullptr && state->segment_key == key)
        release_mapped_segment(state);
    rope_t *name = rope_create(key.c_str());
    errstack_t *error = sq_server_access_remove_segment(state->access, name);
    rope_destroy(name);
    const char *status = SQ_TRANS_STREAM_COMPLETE;
    if (error != nullptr && es_get_code(error) == SQ_ERROR_BUSY)
        status = SQ_TRANS_STREAM_BUSY;
    else if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND)
        status = SQ_TRANS_STREAM_NOT_FOUND;
    else if (error != nullptr)
        return sq_trans_stream_server_end(state, error);
    if (error != nullptr)
        es_destroy(error);
    tr_write(state->transaction, CH_CHECK, status, SQ_TRANS_STREAM_STATUS_SIZE);
    tr_flush_channel(state->transaction, CH_CHECK);
    return SQ_SERVER_RESULT_OK;
}

// ---- Set-up ---------------------------------------------------------------------------

void sq_trans_stream_server_set_channel_modes(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    for (uint32_t channel : {CH_ACCESS, CH_SHIFT, CH_ARGUMENT})
        transact_set_buffering(transaction, channel, TRANSACT_REGIME_UNBUFFERED, 0);
    if (state->compression != 0) {
        tr_set_compression(transaction, CH_CHECK, state->compression);
        // Data that came before the switch could not be read as compressed.
        if (transact_get_available(transaction, CH_DATA) != 0)
            end_and_drop(state, SQ_ERROR_NETWORK, "The server received data before the stream was opened.");
        tr_set_decompression(transaction, CH_DATA);
    }
}

// Steps of a CreateBLOB open; SQ_SERVER_RESULT_OK also when an error reply ended it.
int32_t sq_trans_stream_server_open_store(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    const std::string check = ended_text(transaction, CH_CHECK);
    if (check != "CheckData" && check != "DontCheckData")
        end_and_drop(state, SQ_ERROR_NETWORK, "The server received an unknown check data setting.");
    state->options.check_data = check == "CheckData";
    uint8_t shift[2];
    if (!tr_wait_available(transaction, CH_SHIFT, 2))
        end_and_drop(state, SQ_ERROR_NETWORK, ABORTED);
    (void)transact_read_available(transaction, CH_SHIFT, shift, sizeof shift);
    state->attributes.shift_word = static_cast<int32_t>(en_get_be(shift, 2));
    state->options.skip_compression = received_text(transaction, CH_SKIP_COMPRESSION) == "Yes";
    state->options.skip_deduplication = received_text(transaction, CH_SKIP_DEDUPLICATION) == "Yes";
    state->options.skip_compaction = transact_get_channel_count(transaction) > 16 &&
                                     received_text(transaction, CH_SKIP_COMPACTION) == "Yes";
    const std::string filter = received_text(transaction, CH_FILTER, 256);
    if (filter.size() == 4)
        state->attributes.filter_data_type = static_cast<uint8_t>(filter[3]);
    else if (!filter.empty())
        return sq_trans_stream_server_end(
            state, es_create(SQ_ERROR_NETWORK, "The server received an incorrect filter data type."));
    state->attributes.non_blocking_stitch = state->non_blocking_stitch;
    if (errstack_t *error = sq_handle_store_stream_open(state->session, state->log, &state->attributes,
                                                        &state->options, false, false, false,
                                                        transact_get_observe(transaction), &state->store)) {
        state->store = nullptr;
        return sq_trans_stream_server_end(state, error);
    }
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_open_retrieve(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    if (!tr_wait_available(transaction, CH_TAG, state->tag_length))
        aborted(state);
    std::string tag(transact_get_available(transaction, CH_TAG), '\0');
    tag.resize(transact_read_available(transaction, CH_TAG, tag.data(), tag.size()));
    if (errstack_t *error = sq_retrieve_stream_open(sq_session_handle_get_transaction(state->session), state->log,
                                                    tag.data(), tag.size(), state->buffer_mode,
                                                    transact_get_observe(transaction), &state->retrieve)) {
        state->retrieve = nullptr;
        return sq_trans_stream_server_end(state, error);
    }
    write_be64(transaction, CH_ACCESS, sq_retrieve_stream_get_length(state->retrieve));
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_open(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    const std::string mode = ended_text(transaction, CH_MODE);
    if (mode == "OpenBLOB")
        state->mode = MODE_OPEN;
    else if (mode == "CreateBLOB")
        state->mode = MODE_CREATE;
    else
        end_and_drop(state, SQ_ERROR_UNSUPPORTED, "The server received an unknown mode. Try upgrading the server.");
    const std::string access = ended_text(transaction, CH_ACCESS);
    if (access == "ReadOnly")
        state->access_mode = ACCESS_READ;
    else if (access == "ReadWrite" || access == "WriteOnly")
        state->access_mode = ACCESS_WRITE;
    else
        end_and_drop(state, SQ_ERROR_UNSUPPORTED,
                     "The server received an unknown access type. Try upgrading the server.");
    if ((state->mode == MODE_OPEN) != (state->access_mode == ACCESS_READ))
        end_and_drop(state, SQ_ERROR_UNSUPPORTED,
                     "The server received an unsupported mode/access combination.\nTry upgrading the server.");
    const std::string buffer_mode = received_text(transaction, CH_BUFFER_MODE);
    if (buffer_mode == "No")
        state->buffer_mode = SQ_RETRIEVE_STREAM_UNBUFFERED;
    if (transact_get_channel_count(transaction) > CH_NON_BLOCKING)
        state->non_blocking_stitch = received_text(transaction, CH_NON_BLOCKING) == "Yes";
    const int32_t result = state->mode == MODE_CREATE ? sq_trans_stream_server_open_store(state)
                                                      : sq_trans_stream_server_open_retrieve(state);
    if (result == SQ_SERVER_RESULT_OK && !state->ended && state->access_mode == ACCESS_WRITE)
        state->write_buffer.acquire();
    return result;
}

void sq_trans_stream_server_destroy(sq_trans_stream_server_t *state) {
    release_mapped_segment(state);
    state->ahead.reset();
    if (state->retrieve != nullptr)
        sq_retrieve_stream_close(state->retrieve);
    if (state->store != nullptr) {
        // A store that failed has already given back what it held.
        if (!state->store_finished && !sq_handle_store_stream_has_ended(state->store))
            log_error(state->log, sq_handle_store_stream_cancel(state->store, state->log));
        log_error(state->log, sq_handle_store_stream_close(state->store, state->log));
    }
    // Bytes still pending in the write buffer are dropped with it.
}

// ---- Commands -------------------------------------------------------------------------

// Passes `n` bytes to the store stream and flushes it.
errstack_t *store_bytes(sq_trans_stream_server_t *state, const uint8_t *bytes, uint64_t n) {
    errstack_t *error = sq_handle_store_stream_write(state->store, state->log, bytes, n, false);
    if (error == nullptr)
        error = sq_handle_store_stream_flush(state->store, state->log);
    return error;
}

// Passes the pending bytes to the store stream and flushes it.
errstack_t *sq_trans_stream_server_write_pending(sq_trans_stream_server_t *state) {
    const uint64_t pending = state->pending;
    state->pending = 0;
    return store_bytes(state, state->write_buffer.data(), pending);
}

// Commands 1 and 7 (`shared`).
int32_t sq_trans_stream_server_read(sq_trans_stream_server_t *state, bool shared) {
    if (state->access_mode == ACCESS_WRITE)
        end_and_drop(state, SQ_ERROR_NETWORK, "Attempt to read with write-only access.");
    if (shared)
        require_local(state);
    const uint64_t wanted = wait_be64(state, CH_ARGUMENT);
    if (shared)
        return sq_trans_stream_server_read_shared(state, wanted);
    if (state->ahead == nullptr) {
        state->ahead = std::make_unique<sq_trans_read_ahead>(state->retrieve, state->log);
        state->sequential = false;
    }
    sq_trans_read_ahead &ahead = *state->ahead;
    // The next pieces are read while this one is sent. A read that goes on from the last
    // one is taken for a stream read front to back: the first pieces of the next read
    // are read too, while this one's last are sent and the client asks again.
    const uint64_t end = ahead.position() + wanted;
    const uint64_t beyond = SQ_TRANS_READ_AHEAD_PIECES * SQ_TRANS_STREAM_SERVER_BUFFER;
    ahead.allow(state->sequential ? end + std::min(wanted, beyond) : end);
    state->sequential = true;
    uint64_t sent = 0;
    while (sent < wanted) {
        const uint8_t *data = nullptr;
        uint64_t got = 0;
        if (errstack_t *error = ahead.next(wanted - sent, &data, &got))
            return sq_trans_stream_server_end(state, error);
        if (got == 0)
            break;
        tr_write(state->transaction, CH_CHECK, data, got);
        ahead.consume(got);
        sent += got;
    }
    tr_flush_channel(state->transaction, CH_CHECK);
    write_be64(state->transaction, CH_ACCESS, sent);
    return SQ_SERVER_RESULT_OK;
}

// Commands 2 and 8 (`shared`).
int32_t sq_trans_stream_server_write(sq_trans_stream_server_t *state, bool shared) {
    if (state->access_mode == ACCESS_READ)
        end_and_drop(state, SQ_ERROR_NETWORK, "Attempt to write with read-only access.");
    if (shared)
        require_local(state);
    transact_t *transaction = state->transaction;
    const uint64_t wanted = wait_be64(state, CH_ARGUMENT);
    if (shared)
        return sq_trans_stream_server_write_shared(state, wanted);
    // A full buffer is stored while the next piece is read into the other one; what
    // is pending when no more data is coming is stored at once, so that nothing is
    // held back while the client pauses.
    uint64_t taken = 0;
    while (taken < wanted && !transact_peer_ended(transaction)) {
        const bool full = state->pending == SQ_TRANS_STREAM_SERVER_BUFFER;
        if (full) {
            state->spare_buffer.acquire();
            state->write_buffer.swap(state->spare_buffer);
            state->pending = 0;
        }
        Piece reader{transaction, state->write_buffer.data() + state->pending,
                     std::min(SQ_TRANS_STREAM_SERVER_BUFFER - state->pending, wanted - taken)};
        errstack_t *stored = nullptr;
        if (full) {
            PieceJoin joined{&state->reader};
            state->reader.start(&reader);
            stored = store_bytes(state, state->spare_buffer.data(), SQ_TRANS_STREAM_SERVER_BUFFER);
        } else {
            reader.read();
        }
        if (reader.error != nullptr) {
            es_destroy(reader.error);
            log_error(state->log, stored);
            throw tl::TransactError();
        }
        if (stored != nullptr)
            return sq_trans_stream_server_end(state, stored);
        state->pending += reader.count;
        taken += reader.count;
        // Bytes still in the socket count as coming: only received parcels are
        // available on the channel.
        const bool coming = transact_get_available(transaction, CH_DATA) != 0 ||
                            (!transact_peer_ended(transaction) && tr_poll(transaction) == 1);
        if (state->pending != 0 && !coming)
            if (errstack_t *error = sq_trans_stream_server_write_pending(state))
                return sq_trans_stream_server_end(state, error);
        if (!reader.complete)
            break;  // the client ended its data channel early
    }
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_seek(sq_trans_stream_server_t *state) {
    const uint64_t offset = wait_be64(state, CH_ARGUMENT);
    errstack_t *error = nullptr;
    if (state->access_mode == ACCESS_READ && state->ahead != nullptr) {
        // A seek to where reading stands leaves what was read ahead in place.
        if (offset == state->ahead->position())
            return SQ_SERVER_RESULT_OK;
        error = state->ahead->settle(false);
        if (error == nullptr)
            error = sq_retrieve_stream_seek(state->retrieve, state->log, offset);
        if (error == nullptr)
            state->ahead->moved();
        state->sequential = false;
    } else if (state->access_mode == ACCESS_READ) {
        error = sq_retrieve_stream_seek(state->retrieve, state->log, offset);
    } else {
        error = sq_handle_store_stream_seek(state->store, state->log, offset);
        if (error == nullptr)
            error = sq_handle_store_stream_flush(state->store, state->log);
    }
    return error != nullptr ? sq_trans_stream_server_end(state, error) : SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_close(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    errstack_t *error = nullptr;
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    if (state->mode == MODE_CREATE) {
        std::vector<uint8_t> tag(state->tag_length);
        error = sq_handle_store_stream_finish(state->store, state->log, tag.data());
        if (error == nullptr) {
            state->store_finished = true;
            tr_write(transaction, CH_SHIFT, tag.data(), tag.size());
            error = sq_handle_store_stream_get_operation_statistics(state->store, &statistics);
        }
    }
    const bool failed = error != nullptr;
    state->ended = true;
    (void)sq_trans_server_reply(transaction, state->log, error, 0, 1);
    if (!failed && state->mode == MODE_CREATE)
        sq_trans_write_operation_statistics(transaction, CH_ARGUMENT, &statistics);
    tr_end(transaction);
    tr_wait_end(transaction);
    log_error(state->log, transact_finish(transaction));
    state->write_buffer.release();
    state->spare_buffer.release();
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_store_corrupt(sq_trans_stream_server_t *state) {
    if (state->access_mode == ACCESS_READ)
        end_and_drop(state, SQ_ERROR_NETWORK, "Attempt to write with read-only access.");
    transact_t *transaction = state->transaction;
    // The source travels on channels 14 to 18: to a transaction without them the
    // command is unknown, as the asynchronous ones are without channel 20.
    if (transact_get_channel_count(transaction) <= CH_SOURCE_OFFSET)
        end_and_drop(state, SQ_ERROR_UNSUPPORTED, "The server received an unknown command. Try upgrading the server.");
    std::vector<uint8_t> source(state->tag_length);
    wait_bytes(state, CH_SOURCE_TAG, source.data(), source.size());
    const uint64_t offset = wait_be64(state, CH_SOURCE_OFFSET);
    const uint64_t length = wait_be64(state, CH_SOURCE_LENGTH);
    char flag[3] = {0, 0, 0};
    (void)transact_read_available(transaction, CH_CORRUPT_FLAG, flag, 1);
    if (flag[0] != 'Y' && flag[0] != 'N') {
        log_error(state->log, es_create(SQ_ERROR_INVALID_ARGUMENT, "Received an invalid store corrupt request."));
        state->ended = true;
        throw Drop{};
    }
    (void)transact_read_available(transaction, CH_CORRUPT_FLAG, flag, flag[0] == 'Y' ? 2 : 1);
    uint64_t stored = 0;
    bool corrupt = false;
    errstack_t *error = sq_handle_store_stream_write_from_tag(state->store, state->log, source.data(), flag[0] == 'Y',
                                                              offset, length, &stored, &corrupt);
    // A non-blocking stitch of a non-empty range is not answered; the client counts
    // the whole length. The answer goes out on failure too (0 and "No").
    if (length == 0 || !state->non_blocking_stitch) {
        write_be64(transaction, CH_TAG, error == nullptr ? stored : 0);
        tr_flush_channel(transaction, CH_TAG);
        tr_write_string(transaction, CH_COMMAND, error == nullptr && corrupt ? "Yes" : "No");
        tr_flush_channel(transaction, CH_COMMAND);
    }
    return error != nullptr ? sq_trans_stream_server_end(state, error) : SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_get_tag(sq_trans_stream_server_t *state) {
    if (state->mode != MODE_CREATE)
        return SQ_SERVER_RESULT_OK;
    std::vector<uint8_t> tag(state->tag_length);
    if (errstack_t *error = sq_handle_store_stream_tag(state->store, state->log, tag.data()))
        return sq_trans_stream_server_end(state, error);
    tr_write(state->transaction, CH_SHIFT, tag.data(), tag.size());
    tr_flush_channel(state->transaction, CH_SHIFT);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_stream_server_get_operation_statistics(sq_trans_stream_server_t *state) {
    if (state->mode != MODE_CREATE)
        return SQ_SERVER_RESULT_OK;
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    if (errstack_t *error = sq_handle_store_stream_get_operation_statistics(state->store, &statistics))
        return sq_trans_stream_server_end(state, error);
    write_be64(state->transaction, CH_ARGUMENT, statistics.input_bytes);
    write_be64(state->transaction, CH_ARGUMENT, statistics.unique_bytes_before_compression);
    write_be64(state->transaction, CH_ARGUMENT, statistics.unique_bytes_after_compression);
    return SQ_SERVER_RESULT_OK;
}

// ---- Asynchronous retrieves -----------------------------------------------------------

void write_packed(transact_t *transaction, uint32_t channel, const errstack_t *error) {
    if (errstack_t *failed = sq_trans_error_write_packed(transaction, channel, error)) {
        es_destroy(failed);
        throw tl::TransactError();
    }
}

errstack_t *no_retrieve() {
    return es_create(SQ_ERROR_UNSUPPORTED, "Asynchronous retrieves are only served while reading a BLOB.");
}

// Requests made for one issue until the retrieve stream takes them over.
struct IssuedRequests {
    sq_retrieve_stream_t *retrieve = nullptr;
    std::vector<sq_retrieve_stream_request_t *> requests;
    ~IssuedRequests() {
        for (sq_retrieve_stream_request_t *request : requests) {
            sq_retrieve_stream_release_buffer(retrieve, sq_retrieve_stream_request_get_buffer(request));
            sq_retrieve_stream_request_destroy(request);
        }
    }
};

// One record of an issue made into a request, or the error that refuses the issue.
errstack_t *make_request(sq_trans_stream_server_t *state, const sq_trans_request_record_t &record,
                         IssuedRequests *made) {
    if (record.token != 0 || record.data_length != 0 || record.error != nullptr)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
    if (record.buffer_type == SQ_STREAM_BUFFER_SHARED) {
        // As with commands 7 to 9, a segment is named only by a client on this machine.
        if (errstack_t *error = sq_server_check_local(state->transaction, "StreamBLOB"))
            return error;
        if (state->access == nullptr)
            return no_segment_access();
    }
    rope_t *key = rope_create(record.key.c_str());
    sq_stream_buffer_t *buffer = nullptr;
    errstack_t *error = sq_retrieve_stream_create_buffer(state->retrieve, state->access, record.buffer_type,
                                                         record.buffer_length, record.buffer_offset,
                                                         record.segment_type, key, &buffer);
    rope_destroy(key);
    if (error != nullptr)
        return error;
    // The retrieve thread writes into private memory, never the client's mapping: a
    // client that shrinks its segment meanwhile would end the server with SIGBUS. The
    // bytes go into the segment through its descriptor when the request is handed back.
    if (record.buffer_type == SQ_STREAM_BUFFER_SHARED) {
        if (errstack_t *staging = sq_stream_buffer_stage(buffer, record.length)) {
            sq_retrieve_stream_release_buffer(state->retrieve, buffer);
            return staging;
        }
    }
    sq_retrieve_stream_request_t *request = sq_retrieve_stream_request_create();
    sq_retrieve_stream_request_set_buffer(request, buffer);
    sq_retrieve_stream_request_set_stream_offset(request, record.blob_offset);
    sq_retrieve_stream_request_set_request_length(request, record.length);
    made->requests.push_back(request);
    return nullptr;
}

// Command 13: the requests are queued on the retrieve stream; the reply gives their
// tokens, or the count 0 and the error.
int32_t sq_trans_stream_server_issue(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    uint8_t count_bytes[4];
    wait_bytes(state, CH_REQUESTS, count_bytes, sizeof count_bytes);
    const auto count = static_cast<uint32_t>(en_get_be(count_bytes, 4));
    if (count > SQ_TRANS_STREAM_SERVER_REQUESTS_MAX)
        protocol_drop(state, es_create(SQ_ERROR_INVALID_ARGUMENT,
                                       "Received %u asynchronous retrieve requests, at most %u are accepted.", count,
                                       SQ_TRANS_STREAM_SERVER_REQUESTS_MAX));
    IssuedRequests made;
    made.retrieve = state->retrieve;
    errstack_t *error = state->retrieve == nullptr ? no_retrieve() : nullptr;
    if (error == nullptr && count == 0)
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Received an invalid asynchronous retrieve request.");
    // More than the queue takes is refused before any buffer is allocated for them.
    if (error == nullptr && count > state->retrieve->request_limit)
        error = es_create(SQ_ERROR_RESOURCE_LIMIT, "Retrieve stream queue limit reached.");
    // Every record is read, also after one was refused, so that the channel stays in step.
    for (uint32_t i = 0; i < count; ++i) {
        sq_trans_request_record_t record;
        if (errstack_t *malformed = sq_trans_request_record_read(transaction, CH_REQUESTS, &record))
            protocol_drop(state, malformed);
        if (error == nullptr)
            error = make_request(state, record, &made);
        sq_trans_request_record_clear(&record);
    }
    if (error == nullptr) {
        error = sq_retrieve_stream_issue(state->retrieve, made.requests.data(), made.requests.size());
        if (error == nullptr) {
            std::string reply;
            uint8_t bytes[8];
            en_put_be(bytes, made.requests.size(), 4);
            reply.append(reinterpret_cast<const char *>(bytes), 4);
            for (sq_retrieve_stream_request_t *request : made.requests) {
                en_put_be(bytes, sq_retrieve_stream_request_get_token(request), 8);
                reply.append(reinterpret_cast<const char *>(bytes), 8);
            }
            state->outstanding += made.requests.size();
            made.requests.clear();  // the retrieve stream's now
            tr_write(transaction, CH_DATA, reply.data(), reply.size());
        }
    }
    if (error != nullptr) {
        const uint8_t none[4] = {0, 0, 0, 0};
        tr_write(transaction, CH_DATA, none, sizeof none);
    }
    try {
        write_packed(transaction, CH_DATA, error);
        tr_flush_channel(transaction, CH_DATA);
    } catch (const tl::TransactError &) {
        log_error(state->log, error);
        throw;
    }
    log_error(state->log, error);
    return SQ_SERVER_RESULT_OK;
}

// A completed request on a shared buffer: its staged bytes into the client's segment.
// A segment the client made too small meanwhile becomes the request's error.
void deliver_staged(sq_retrieve_stream_request_t *request) {
    sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request);
    if (sq_stream_buffer_get_type(buffer) != SQ_STREAM_BUFFER_SHARED ||
        sq_retrieve_stream_request_get_error_code(request) != 0)
        return;
    if (errstack_t *error = sq_stream_buffer_write_staged(buffer, sq_retrieve_stream_request_get_length(request))) {
        sq_retrieve_stream_request_set_length(request, 0);
        sq_retrieve_stream_request_set_error(request, error);
    }
}

// Command 14: the next completed request, its record and, for a memory buffer, its
// data on channel 3.
int32_t sq_trans_stream_server_wait(sq_trans_stream_server_t *state) {
    transact_t *transaction = state->transaction;
    uint8_t timeout_bytes[4];
    wait_bytes(state, CH_REQUESTS, timeout_bytes, sizeof timeout_bytes);
    const auto timeout = static_cast<int32_t>(static_cast<uint32_t>(en_get_be(timeout_bytes, 4)));
    IssuedRequests done;
    done.retrieve = state->retrieve;
    sq_retrieve_stream_request_t *request = nullptr;
    errstack_t *error = nullptr;
    if (state->retrieve == nullptr)
        error = no_retrieve();
    else if (timeout < -1)
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid timeout value %d.", timeout);
    else if (state->outstanding == 0)
        // Nothing would ever complete: a wait without limit would hold the connection.
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "No asynchronous retrieve request is outstanding.");
    else
        error = sq_retrieve_stream_wait(state->retrieve, timeout, &request);
    if (request != nullptr) {
        --state->outstanding;
        done.requests.push_back(request);  // released and destroyed after the reply
        deliver_staged(request);
    }
    try {
        write_packed(transaction, CH_DATA, error);
    } catch (const tl::TransactError &) {
        log_error(state->log, error);
        throw;
    }
    if (error != nullptr) {
        log_error(state->log, error);
    } else {
        // The record goes out ahead of its data, which the client reads after it.
        sq_trans_request_record_write(transaction, CH_DATA, request);
        tr_flush_channel(transaction, CH_DATA);
        sq_stream_buffer_t *buffer = sq_retrieve_stream_request_get_buffer(request);
        const uint64_t length = sq_retrieve_stream_request_get_length(request);
        if (sq_stream_buffer_get_type(buffer) == SQ_STREAM_BUFFER_MEMORY && length != 0) {
            void *address = nullptr;
            if (errstack_t *unmapped = sq_stream_buffer_get_address(buffer, &address))
                protocol_drop(state, unmapped);  // the record has promised the bytes
            tr_write(transaction, CH_CHECK, address, length);
        }
        tr_flush_channel(transaction, CH_CHECK);
    }
    tr_flush_channel(transaction, CH_DATA);
    return SQ_SERVER_RESULT_OK;
}

// Command 15: the request of the token is cancelled; its result is still collected.
int32_t sq_trans_stream_server_cancel(sq_trans_stream_server_t *state) {
    const uint64_t token = wait_be64(state, CH_REQUESTS);
    errstack_t *error = state->retrieve == nullptr ? no_retrieve() : sq_retrieve_stream_cancel(state->retrieve, token);
    try {
        write_packed(state->transaction, CH_DATA, error);
        tr_flush_channel(state->transaction, CH_DATA);
    } catch (const tl::TransactError &) {
        log_error(state->log, error);
        throw;
    }
    log_error(state->log, error);
    return SQ_SERVER_RESULT_OK;
}

int32_t run_command(sq_trans_stream_server_t *state, uint8_t command) {
    // The asynchronous commands take their arguments on channel 20: a transaction
    // without it does not know them.
    if (command >= CMD_ISSUE && command <= CMD_CANCEL && transact_get_channel_count(state->transaction) <= CH_REQUESTS)
        command = 0;
    switch (command) {
    case CMD_READ:
    case CMD_READ_SEGMENT:
        return sq_trans_stream_server_read(state, command == CMD_READ_SEGMENT);
    case CMD_WRITE:
    case CMD_WRITE_SEGMENT:
        return sq_trans_stream_server_write(state, command == CMD_WRITE_SEGMENT);
    case CMD_SEEK:
        return sq_trans_stream_server_seek(state);
    case CMD_END:
        return sq_trans_stream_server_end(state, nullptr);
    case CMD_CLOSE:
        return sq_trans_stream_server_close(state);
    case CMD_RELEASE_SEGMENT:
        return sq_trans_stream_server_release_shared(state);
    case CMD_ISSUE:
        return sq_trans_stream_server_issue(state);
    case CMD_WAIT:
        return sq_trans_stream_server_wait(state);
    case CMD_CANCEL:
        return sq_trans_stream_server_cancel(state);
    case CMD_STORE_FROM_TAG:
        return sq_trans_stream_server_store_corrupt(state);
    case CMD_GET_TAG:
        return sq_trans_stream_server_get_tag(state);
    case CMD_STATISTICS:
        return sq_trans_stream_server_get_operation_statistics(state);
    default:
        end_and_drop(state, SQ_ERROR_UNSUPPORTED, "The server received an unknown command. Try upgrading the server.");
    }
}

// Commands whose replies may wait in a held output until the server next waits for
// the client.
bool replies_held(uint8_t command) {
    return command == CMD_READ || command == CMD_SEEK || command == CMD_CLOSE || command == CMD_END;
}

int32_t sq_trans_stream_server_loop(sq_trans_stream_server_t *state, std::optional<tl::TransactOutputHold> &hold) {
    uint8_t command = 0;
    wait_bytes(state, CH_COMMAND, &command, 1);
    if (hold.has_value() && !replies_held(command))
        hold.reset();
    if (state->pending != 0 && command != CMD_WRITE)
        if (errstack_t *error = sq_trans_stream_server_write_pending(state))
            return sq_trans_stream_server_end(state, error);
    // Other commands on a retrieve find the stream where the read commands left it.
    if (state->ahead != nullptr && command != CMD_READ && command != CMD_SEEK && command != CMD_CLOSE &&
        command != CMD_END) {
        errstack_t *error = state->ahead->settle(true);
        state->ahead.reset();
        if (error != nullptr)
            return sq_trans_stream_server_end(state, error);
    }
    const int32_t result = run_command(state, command);
    if (state->store != nullptr && !state->store_finished &&
        (command == CMD_WRITE || command == CMD_WRITE_SEGMENT || command == CMD_STORE_FROM_TAG || command == CMD_GET_TAG))
        if (errstack_t *error = sq_handle_store_stream_flush(state->store, state->log))
            log_error(state->log, error);
    return result;
}

}  // namespace

int32_t sq_trans_stream_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                    sq_server_access_t *access, const sq_config *config, uint32_t compression) {
    (void)config;
    sq_trans_stream_server_t state;
    state.transaction = transaction;
    state.log = log;
    state.session = session;
    state.access = access;
    state.compression = compression;
    sq_store_attributes_init(&state.attributes);
    sq_store_options_init(&state.options);
    int32_t result = SQ_SERVER_RESULT_OK;
    try {
        if (errstack_t *error = sq_trans_query_need_local_session(session))
            return sq_trans_stream_server_end(&state, error);
        state.tag_length = sq_session_handle_get_tag_length(session);
        state.modification_check =
            sq_settings_get_integer(sq_session_handle_get_settings(session),
                                    SQ_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK) == 1;
        // A retrieve's replies (the open's length; a read's data and count with the
        // close's reply and EOT behind it) leave in one send each time the server next
        // waits for the client. A store's replies and the asynchronous commands go out
        // as they are written.
        std::optional<tl::TransactOutputHold> hold(std::in_place, transaction);
        sq_trans_stream_server_set_channel_modes(&state);
        result = sq_trans_stream_server_open(&state);
        if (state.mode != MODE_OPEN)
            hold.reset();
        while (result == SQ_SERVER_RESULT_OK && !state.ended)
            result = sq_trans_stream_server_loop(&state, hold);
    } catch (const Drop &) {
        result = SQ_SERVER_RESULT_ABORT;
    } catch (const tl::TransactError &) {
        log_error(log, sq_trans_exception_error(transaction));
        result = SQ_SERVER_RESULT_ABORT;
    }
    sq_trans_stream_server_destroy(&state);
    return result;
}
