// Test support: a storage interface of its own behind the IO path's call table. It keeps BLOBs
// in memory, records every call in order together with the MI messages the appliance
// emulator served in between, and returns injected statuses.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance_server.h"
#include "mi_comm.h"
#include "pgndstx.h"

namespace fake_storage {

// Ids without a case share one name, so a message of another kind still takes its place in the
// trace. A test that needs to tell such a message apart has to add its case here.
inline const char *mi_name(uint32_t id) {
    switch (id) {
    case MI_CHECK_SPACE: return "MI_CHECK_SPACE";
    case MI_DSTX_SET_EXTENT: return "MI_DSTX_SET_EXTENT";
    case MI_DSTX_SET_EXTENT_2: return "MI_DSTX_SET_EXTENT_2";
    case MI_DSTX_SET_EXTENT_3: return "MI_DSTX_SET_EXTENT_3";
    case MI_DSTX_GET_EXTENT: return "MI_DSTX_GET_EXTENT";
    case MI_DSTX_HOLD_TAG: return "MI_DSTX_HOLD_TAG";
    case MI_DSTX_DROP_TAG: return "MI_DSTX_DROP_TAG";
    case MI_ADMIN_ALERT: return "MI_ADMIN_ALERT";
    case MI_OPEN_FILE_V2: return "MI_OPEN_FILE_V2";
    case MI_CLOSE_FILE: return "MI_CLOSE_FILE";
    case MI_FSYNC: return "MI_FSYNC";
    case MI_STAT: return "MI_STAT";
    case MI_SET_ATTR: return "MI_SET_ATTR";
    case MI_TRUNCATE: return "MI_TRUNCATE";
    default: return "MI_OTHER";
    }
}

// What a store context handle really points to. The length is counted apart from the data because
// it must stay right when keep_data is off and no bytes are collected.
struct Store {
    std::vector<uint8_t> data;
    uint64_t length = 0;
};
// What a buffer handle really points to. The memory belongs to the caller and is only referenced,
// so it must outlive the calls that use the buffer.
struct Buffer {
    uint8_t *memory = nullptr;
    uint64_t length = 0;
};
// What a retrieve handle really points to: the key of its BLOB in blobs and the next byte to read.
struct Retrieve {
    std::string tag;
    uint64_t position = 0;
};

// Constructing a Fake installs its call table, and the private static functions then answer the
// code under test, finding their state through current(). As there is one such pointer, only one
// Fake can be in use at a time, and it must outlive the calls made through the table.
class Fake {
 public:
    // The fake in use: the table's functions reach it through this.
    static Fake *&current() {
        static Fake *fake = nullptr;
        return fake;
    }

    explicit Fake(appliance::Server *server = nullptr) : server_(server) {
        // Messages served before this point are counted as seen, so the trace starts with the
        // Fake's own lifetime.
        if (server_ != nullptr) mi_seen_ = server_->request_log().size();
        // Set before the table is installed, because the table's functions dereference current()
        // without a check.
        current() = this;
        pgndstx_set_calls(&table());
    }
    ~Fake() {
        // The reverse of the constructor's order: the table goes first, so that no new call enters
        // through it once current() is null.
        pgndstx_set_calls(nullptr);
        current() = nullptr;
    }
    Fake(const Fake &) = delete;
    Fake &operator=(const Fake &) = delete;

    // Calls and MI messages so far, in order.
    std::vector<std::string> trace() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Messages served since the last storage call are not in the trace yet and would be
        // missing at its end.
        sync_mi();
        return trace_;
    }
    void clear_trace() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Fetching the messages first marks them as seen; otherwise those served before the clear
        // would turn up in the next trace.
        sync_mi();
        trace_.clear();
    }
    // The next `count` calls of `name` return `status` (after those already queued).
    void fail(const std::string &name, uint32_t status, int count = 1) {
        // The name is the bare function name, without the arguments that the trace may show. A
        // queued 0 lets one call through: fail(name, 0, 2) followed by fail(name, st) makes the
        // third call fail.
        for (int i = 0; i < count; i++) inject_[name].push_back(status);
    }
    // The tag text (upper-case hex) of the n-th BLOB tagged, from 0.
    static std::string tag_text(uint64_t n) {
        // Builds the same bytes as dstx2_store_tag(), so the two must change together. The first 8
        // bytes hold n with the highest byte first and the other 12 are 0xAB: n = 258 gives
        // "0000000000000102" followed by "AB" twelve times, 40 characters in all.
        std::string text;
        char digits[3];
        for (int i = 0; i < kTagLength; i++) {
            std::snprintf(digits, sizeof digits, "%02X", unsigned(i < 8 ? (n >> (56 - 8 * i)) & 0xff : 0xAB));
            text += digits;
        }
        return text;
    }

    static constexpr int kTagLength = 20;
    // When off, a tagged BLOB still gets its entry in blobs, but with no bytes; the statistics go
    // on counting the full length.
    bool keep_data = true;            // BLOB bytes kept for retrieves
    std::map<std::string, std::vector<uint8_t>> blobs;  // tag text -> bytes
    uint64_t short_blob_by = 0;       // stored BLOBs lose this many trailing bytes
    // What the last credential and handle were made with.
    std::string password, server_id, host, ca_file, crl_file;
    int32_t security_method = 0;
    // Creating calls raise it and destroying calls lower it, so a value above 0 after the code
    // under test has cleaned up points to an object left behind. A destroy that did not take
    // effect leaves the count raised.
    int open_objects = 0;  // credentials, handles, sessions, contexts and buffers alive

 private:
    std::recursive_mutex mutex_;  // the recorded state, for calls from several threads
    void sync_mi() {
        if (server_ == nullptr) return;
        const auto log = server_->request_log();
        // Runs before a call's entry is added, which places the messages served between two calls
        // between their entries. It changes trace_ and mi_seen_, so the caller must hold the
        // mutex.
        for (; mi_seen_ < log.size(); mi_seen_++) trace_.push_back(mi_name(log[mi_seen_]));
    }
    // Records the call and returns its injected status (0 when none).
    static uint32_t enter(const std::string &entry, const char *name) {
        Fake &f = *current();
        f.sync_mi();
        f.trace_.push_back(entry);
        // Looked up by the bare name, while the trace gets the longer entry; "dstx2_store_buffer
        // 512" is thus governed by what was queued for "dstx2_store_buffer".
        auto it = f.inject_.find(name);
        if (it == f.inject_.end() || it->second.empty()) return 0;
        const uint32_t status = it->second.front();
        // Each queued status serves one call; once the queue is empty the function succeeds again.
        it->second.pop_front();
        return status;
    }
    static uint32_t fail_text(uint32_t status, char **message) {
        // Allocated with strdup() because the receiver returns it through
        // dstx2_free_error_string(), which uses free(). On status 0 the message pointer is left
        // untouched.
        if (status != 0 && message != nullptr) *message = strdup("injected failure");
        return status;
    }
    template <typename T>
    static T *token() {
        // Credentials, handles and sessions need no state of their own, so all objects of one type
        // share the address of this cell. It only has to be non-null and must not be dereferenced
        // or freed.
        static char cell;
        current()->open_objects++;
        return reinterpret_cast<T *>(&cell);
    }
// Calls from several threads (files opened in parallel) take turns.
#define FAKE_ENTER(extra)                                                 \
    std::lock_guard<std::recursive_mutex> fake_lock_(current()->mutex_); \
    if (const uint32_t st = enter(std::string(__func__) + (extra), __func__); st != 0) return fail_text(st, message)

    static uint32_t dstx2_free_error_string(char *message) {
        free(message);
        return 0;
    }
    static uint32_t dstx2_credential_create_password(int32_t method, const char *password, uint64_t, dstx_credential **c,
                                                     char **message) {
        // An injected status returns from here, before anything is recorded or created: the
        // password, the output pointer and the object count stay as they were.
        FAKE_ENTER("");
        current()->password = password;
        current()->security_method = method;
        *c = token<dstx_credential>();
        return 0;
    }
    static uint32_t dstx2_credential_create_certificate_files(int32_t method, int32_t, const char *ca, const char *,
                                                              const char *, const char *crl, uint64_t,
                                                              dstx_credential **c, char **message) {
        FAKE_ENTER("");
        current()->security_method = method;
        current()->ca_file = ca;
        // The placeholder lets a test tell a null file name from an empty one.
        current()->crl_file = crl != nullptr ? crl : "(none)";
        *c = token<dstx_credential>();
        return 0;
    }
    static uint32_t dstx2_credential_destroy(dstx_credential *, uint64_t, char **message) {
        // With an injected failure the function ends here and the credential still counts as open.
        FAKE_ENTER("");
        current()->open_objects--;
        return 0;
    }
    static uint32_t dstx2_handle_create_remote_with_credential(const char *host, int32_t port, uint32_t,
                                                               const char *server_id, const dstx_credential *,
                                                               uint64_t, dstx_handle **h, char **message) {
        FAKE_ENTER("");
        // Host and port are kept as one text: "box" and 3000 become "box:3000".
        current()->host = std::string(host) + ":" + std::to_string(port);
        current()->server_id = server_id;
        *h = token<dstx_handle>();
        return 0;
    }
    static uint32_t dstx2_handle_destroy(dstx_handle *, uint64_t, char **message) {
        FAKE_ENTER("");
        current()->open_objects--;
        return 0;
    }
    static uint32_t dstx2_handle_set_socket_option(dstx_handle *, int32_t, int32_t, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_connect(dstx_handle *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_open(dstx_handle *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_disconnect(dstx_handle *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_get_tag_length(dstx_handle *, int32_t *length, char **message) {
        FAKE_ENTER("");
        *length = kTagLength;
        return 0;
    }
    static uint32_t dstx2_session_create(dstx_handle *, uint64_t, dstx_session **s, char **message) {
        FAKE_ENTER("");
        *s = token<dstx_session>();
        return 0;
    }
    static uint32_t dstx2_session_start(dstx_session *s, uint64_t, char **message) {
        FAKE_ENTER("");
        // This refusal comes after the call was recorded, so the trace shows the attempt as well.
        return s == nullptr ? fail_text(DSTX2_STATUS_INVALID_SESSION, message) : 0;  // as the library does
    }
    static uint32_t dstx2_session_finish(dstx_session *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_session_destroy(dstx_session *, uint64_t, char **message) {
        FAKE_ENTER("");
        current()->open_objects--;
        return 0;
    }
    static uint32_t dstx2_tag_to_ascii(const dstx_tag *tag, char *ascii, uint32_t size, char **message) {
        FAKE_ENTER("");
        const auto *t = reinterpret_cast<const uint8_t *>(tag);
        // Two digits per byte and no terminator: a 20-byte tag needs at least 40 characters, and a
        // size of 39 is refused before anything is written.
        if (size < 2u * t[0]) return fail_text(DSTX2_STATUS_INVALID_ARGUMENT, message);
        for (unsigned i = 0; i < t[0]; i++) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", t[1 + i]);
            // snprintf() ends its text with a null byte; copying just the two digits keeps that
            // byte out of the caller's buffer, which may be exactly full.
            std::memcpy(ascii + 2 * i, digits, 2);
        }
        return 0;
    }
    static uint32_t dstx2_ascii_to_tag(const char *ascii, uint32_t length, dstx_tag *tag, char **message) {
        FAKE_ENTER("");
        auto *t = reinterpret_cast<uint8_t *>(tag);
        // The tag's length byte is an input: the caller sets it first, and the text must have
        // exactly twice as many digits, 40 for a length of 20.
        if (length != 2u * t[0]) return fail_text(DSTX2_STATUS_INVALID_ARGUMENT, message);
        for (unsigned i = 0; i < t[0]; i++) t[1 + i] = uint8_t(std::stoul(std::string(ascii + 2 * i, 2), nullptr, 16));
        return 0;
    }
    static uint32_t dstx2_buffer_create(uint64_t, dstx_buffer **b, char **message) {
        FAKE_ENTER("");
        *b = reinterpret_cast<dstx_buffer *>(new Buffer);
        current()->open_objects++;
        return 0;
    }
    static uint32_t dstx2_buffer_attach_memory(dstx_buffer *b, void *memory, uint64_t length, uint64_t,
                                               char **message) {
        FAKE_ENTER("");
        auto *buffer = reinterpret_cast<Buffer *>(b);
        // Only the pointer is kept, so the bytes are read or written at the time of the later
        // store or retrieve call.
        buffer->memory = static_cast<uint8_t *>(memory);
        buffer->length = length;
        return 0;
    }
    static uint32_t dstx2_buffer_destroy(dstx_buffer *b, uint64_t, char **message) {
        delete reinterpret_cast<Buffer *>(b);
        current()->open_objects--;
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_store_create(dstx_session *, uint64_t, dstx_store **s, char **message) {
        FAKE_ENTER("");
        *s = reinterpret_cast<dstx_store *>(new Store);
        current()->open_objects++;
        return 0;
    }
    static uint32_t dstx2_store_start(dstx_store *, uint64_t flags, char **message) {
        char hex[32];
        // The flags become part of the trace entry: 0x12 is recorded as "dstx2_store_start 0x12",
        // and 0 as "dstx2_store_start 0", since %#llx gives zero no prefix.
        std::snprintf(hex, sizeof hex, " %#llx", (unsigned long long)flags);
        FAKE_ENTER(hex);
        return 0;
    }
    static uint32_t dstx2_store_buffer(dstx_store *s, dstx_buffer *b, uint64_t length, uint64_t, char **message) {
        FAKE_ENTER(" " + std::to_string(length));
        auto *store = reinterpret_cast<Store *>(s);
        auto *buffer = reinterpret_cast<Buffer *>(b);
        // A new buffer has length 0, so storing from one without attached memory is refused unless
        // the length is 0 too.
        if (length > buffer->length) return fail_text(DSTX2_STATUS_INVALID_ARGUMENT, message);
        // Appending joins the pieces of several calls into one BLOB in call order.
        if (current()->keep_data) store->data.insert(store->data.end(), buffer->memory, buffer->memory + length);
        store->length += length;
        return 0;
    }
    static uint32_t dstx2_store_tag(dstx_store *s, uint64_t, dstx_tag *tag, char **message) {
        FAKE_ENTER("");
        Fake &f = *current();
        auto *t = reinterpret_cast<uint8_t *>(tag);
        t[0] = kTagLength;
        // Numbers are handed out in the order of successful calls; one that fails by injection
        // returns earlier and uses none up. Equal data gets a new tag each time.
        const uint64_t n = f.tags_++;
        for (int i = 0; i < kTagLength; i++) t[1 + i] = uint8_t(i < 8 ? (n >> (56 - 8 * i)) & 0xff : 0xAB);
        auto *store = reinterpret_cast<Store *>(s);
        // The bytes move into the BLOB while the context's length stays, because the statistics
        // may still be asked for.
        auto data = std::move(store->data);
        // The cut is limited to what is there: 10 bytes shortened by 4 leave 6, and shortened by
        // 20 leave an empty BLOB instead of wrapping below zero.
        data.resize(data.size() - std::min<uint64_t>(data.size(), f.short_blob_by));
        f.blobs[tag_text(n)] = std::move(data);
        return 0;
    }
    static uint32_t dstx2_store_finish(dstx_store *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    // As the library: a destroy refused as "in use" keeps the context; one that fails
    // otherwise (its stream's close) has freed it all the same.
    static uint32_t dstx2_store_destroy(dstx_store *s, uint64_t, char **message) {
        std::lock_guard<std::recursive_mutex> fake_lock_(current()->mutex_);
        // Calls enter() directly because FAKE_ENTER would return on every injected status, and
        // here the status decides whether the context is freed.
        const uint32_t st = current()->enter("dstx2_store_destroy", __func__);
        // The context survives and still counts as open, so the caller can and must destroy it
        // again.
        if (st == DSTX2_STATUS_IN_USE) return fail_text(st, message);
        delete reinterpret_cast<Store *>(s);
        current()->open_objects--;
        return st == 0 ? 0 : fail_text(st, message);
    }
    static uint32_t dstx2_store_get_link_statistics(dstx_store *s, uint64_t, dstx2_link_statistics *stats,
                                                    char **message) {
        FAKE_ENTER("");
        // Only this field is written; the others keep what the caller put there. The value covers
        // every accepted byte, even with keep_data off or short_blob_by set.
        stats->pre_dedup_bytes = reinterpret_cast<Store *>(s)->length;
        return 0;
    }
    static uint32_t dstx2_store_get_operation_statistics(dstx_store *s, uint64_t, dstx2_operation_statistics *stats,
                                                         char **message) {
        FAKE_ENTER("");
        stats->input_bytes = reinterpret_cast<Store *>(s)->length;
        return 0;
    }
    static uint32_t dstx2_retrieve_create(dstx_session *, uint64_t, dstx_retrieve **r, char **message) {
        FAKE_ENTER("");
        *r = reinterpret_cast<dstx_retrieve *>(new Retrieve);
        current()->open_objects++;
        return 0;
    }
    static uint32_t dstx2_retrieve_start(dstx_retrieve *r, const dstx_tag *tag, uint64_t, char **message) {
        FAKE_ENTER("");
        const auto *t = reinterpret_cast<const uint8_t *>(tag);
        std::string text;
        for (unsigned i = 0; i < t[0]; i++) {
            char digits[3];
            // Upper-case digits are required here, as the text must equal the key that tag_text()
            // made when the BLOB was stored.
            std::snprintf(digits, sizeof digits, "%02X", t[1 + i]);
            text += digits;
        }
        if (current()->blobs.count(text) == 0) return fail_text(DSTX2_STATUS_BLOB_NOT_FOUND, message);
        reinterpret_cast<Retrieve *>(r)->tag = text;
        return 0;
    }
    static uint32_t dstx2_retrieve_seek(dstx_retrieve *r, uint64_t offset, uint64_t, uint64_t *remaining,
                                        char **message) {
        FAKE_ENTER(" " + std::to_string(offset));
        auto *retrieve = reinterpret_cast<Retrieve *>(r);
        const uint64_t size = current()->blobs[retrieve->tag].size();
        // An offset behind the end is no error: in a BLOB of 10 bytes, offset 12 leaves the
        // position at 10 and 0 bytes remaining.
        retrieve->position = std::min(offset, size);
        *remaining = size - retrieve->position;
        return 0;
    }
    static uint32_t dstx2_retrieve_buffer(dstx_retrieve *r, dstx_buffer *b, uint64_t length, uint64_t,
                                          uint64_t *retrieved, uint64_t *remaining, char **message) {
        FAKE_ENTER(" " + std::to_string(length));
        auto *retrieve = reinterpret_cast<Retrieve *>(r);
        auto *buffer = reinterpret_cast<Buffer *>(b);
        const auto &blob = current()->blobs[retrieve->tag];
        // Limited by the request, the attached memory and the rest of the BLOB: asking for 8 bytes
        // with a 16-byte buffer at position 4 of 10 gives 6 and leaves 0. At the end the call
        // succeeds with 0 bytes.
        const uint64_t n = std::min({length, buffer->length, uint64_t(blob.size() - retrieve->position)});
        std::memcpy(buffer->memory, blob.data() + retrieve->position, n);
        retrieve->position += n;
        *retrieved = n;
        *remaining = blob.size() - retrieve->position;
        return 0;
    }
    static uint32_t dstx2_retrieve_finish(dstx_retrieve *, uint64_t, char **message) {
        FAKE_ENTER("");
        return 0;
    }
    static uint32_t dstx2_retrieve_destroy(dstx_retrieve *r, uint64_t, char **message) {
        FAKE_ENTER("");
        delete reinterpret_cast<Retrieve *>(r);
        current()->open_objects--;
        return 0;
    }
#undef FAKE_ENTER

    static const pgndstx_calls_t &table() {
        // Built once, on first use, and then shared by later Fakes. PGNDSTX_CALLS supplies the
        // names, so a name in that list without a function of the same name in this class does not
        // compile.
        static const pgndstx_calls_t calls = [] {
            pgndstx_calls_t c{};
#define FAKE_ENTRY(name) c.name = &Fake::name;
            PGNDSTX_CALLS(FAKE_ENTRY)
#undef FAKE_ENTRY
            return c;
        }();
        return calls;
    }

    appliance::Server *server_;
    // How many entries of the server's request log are already in the trace or were skipped at the
    // start.
    size_t mi_seen_ = 0;
    std::vector<std::string> trace_;
    // Waiting statuses per function name, used up from the front.
    std::map<std::string, std::deque<uint32_t>> inject_;
    uint64_t tags_ = 0;
};

}  // namespace fake_storage
