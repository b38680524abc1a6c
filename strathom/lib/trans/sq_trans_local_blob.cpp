/*
 * Stores a file on the server's machine as a BLOB and writes a BLOB back into such a file; the
 * file's bytes do not cross the connection. Each client half writes its arguments to numbered
 * channels, ends its side, waits for the server's end and reads the error record from channel 1.
 * Each server half first waits for the client's end, then takes and checks the channels, does the
 * work and replies. The channel numbers of the two halves must agree. Both directions open their
 * file through one function, which confines names to the server's file root.
 */
#include "trans/sq_trans_local_blob.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_config.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "hash/signature.h"
#include "log/log.h"
#include "net/transact.h"
#include "platform/plat_error.h"
#include "platform/plat_file.h"
#include "text/rope.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_trans_local_blob";

namespace {

// Pieces in which files are read and written.
constexpr uint64_t PIECE = 1048576;
// Longest file name taken from a channel.
constexpr uint64_t NAME_MAX_BYTES = 4096;

// Reads 8 bytes without a length check, so a caller must have seen a size of exactly 8 first.
uint64_t be64(const std::string &bytes) { return en_get_be(reinterpret_cast<const uint8_t *>(bytes.data()), 8); }

std::string be64_bytes(uint64_t value) {
    uint8_t bytes[8];
    en_put_be(bytes, value, 8);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// A decimal number of at most `limit`; false for anything else.
bool parse_number(const std::string &text, uint64_t limit, uint64_t *value) {
    // The digits-only test is needed because strtoull would accept leading blanks and a sign.
    // Twenty digits are enough for UINT64_MAX, 18446744073709551615.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno and does not clear it on success, so a stale value
    // would reject a good number. "99999999999999999999" passes the length test and is refused
    // here with ERANGE.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > limit)
        return false;
    *value = parsed;
    return true;
}

// "Yes"/"No"/empty for the direct I/O flag: empty means yes.
bool parse_direct(const std::string &text, bool *direct) {
    // The comparison is exact: "yes" or "YES" is refused, and `*direct` then keeps its earlier
    // value.
    if (text != "Yes" && text != "No" && !text.empty())
        return false;
    *direct = text != "No";
    return true;
}

// An optimum block size: empty keeps 512, else a 32-bit number.
bool parse_block_size(const std::string &text, uint32_t *size) {
    // The default is set first and the empty text tested separately, since parse_number refuses
    // empty text. "4096" gives 4096; "4294967296" is one above UINT32_MAX and is refused.
    uint64_t value = SQ_FILE_DESCRIPTION_BLOCK_SIZE;
    if (!text.empty() && !parse_number(text, UINT32_MAX, &value))
        return false;
    *size = static_cast<uint32_t>(value);
    return true;
}

// The malformed-argument road: logged at Severe, the transaction ended without reply.
int32_t malformed(transact_t *transaction, log_t *log, const char *text) {
    // The text goes to the log only; the client gets an end without an error record. Unlike reply,
    // this road does not call tr_finish and gives ABORT, so use it for broken requests and reply
    // for errors the client should read.
    log_printf_optional(log, LOG_LEVEL_SEVERE, AS_MODULE, "%s", text);
    tr_end(transaction);
    return SQ_SERVER_RESULT_ABORT;
}

errstack_t *refused(const char *name) {
    return es_create(SQ_ERROR_INVALID_ARGUMENT,
                     "The file \"%s\" is not available: the server reads and writes files only beneath its file root.",
                     name);
}

errstack_t *file_error(const char *action, const char *name) {
    char text[256];
    // errno is saved before any other call can change it. For the same reason callers must build
    // this error directly after the failing operation and before they close the file.
    const int saved = errno;
    return es_create(SQ_ERROR_FILE_IO, "Error %s file \"%s\": %s.", action, name,
                     plat_error_text(saved, text, sizeof text));
}

void close_file(int fd) { (void)plat_file_close(fd); }

// The closing slash makes a prefix test stop at a directory boundary: "/srv/data" becomes
// "/srv/data/", which "/srv/database/x" does not start with.
std::string with_slash(std::string path) {
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// ---- Storing a file ----------------------------------------------------------------------

errstack_t *store_file(sq_session_handle *session, log_t *log, const sq_virtual_server *server,
                       const sq_file_description_t *file, const sq_store_attributes_t *attributes,
                       const sq_store_options_t *options, tl_observe_t *observe, uint8_t *tag,
                       sq_operation_statistics_t *statistics) {
    // The file is opened and sized before the store stream exists, so a refused or missing file
    // leaves nothing to cancel in the store.
    int fd = -1;
    if (errstack_t *error = sq_trans_local_blob_open_file(server, file->path, O_RDONLY, &fd))
        return error;
    uint64_t size = 0;
    if (!plat_file_length(fd, &size)) {
        errstack_t *error = file_error("sizing", file->path);
        close_file(fd);
        return error;
    }
    // The range is fixed from the size seen now. Bytes appended to the file later are not stored,
    // and a file that shrinks is caught in the read loop.
    const uint64_t range = sq_file_description_range(file, size);
    sq_handle_store_stream *stream = nullptr;
    errstack_t *error =
        sq_handle_store_stream_open(session, log, attributes, options, false, true, false, observe, &stream);
    // When the open fails there is no stream to cancel or close, only the descriptor.
    if (error != nullptr) {
        close_file(fd);
        return error;
    }
    // At most one piece and at least one byte are allocated. A range of 2500000 is read in pieces
    // of up to 1048576 bytes: two full ones and one of 402848 if each read is complete. A range of
    // 0 skips the loop and goes straight to the finish.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(PIECE, std::max<uint64_t>(range, 1))));
    uint64_t done = 0;
    while (error == nullptr && done < range) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), range - done));
        const int64_t got = plat_file_read_at(fd, buffer.data(), piece, file->offset + done);
        // A negative result is a read error described by errno. Zero means the file ended before
        // the range did, where errno says nothing, so that case has its own error.
        if (got <= 0) {
            error = got < 0 ? file_error("reading", file->path)
                            : es_create(SQ_ERROR_FILE_CHANGED, "File \"%s\" became shorter while it was stored.",
                                        file->path);
            break;
        }
        // `done` is advanced before the write so that `done == range` flags the last piece. A
        // short read is fine: the next round continues at the new offset.
        done += static_cast<uint64_t>(got);
        error = sq_handle_store_stream_write(stream, log, buffer.data(), static_cast<uint64_t>(got), done == range);
    }
    close_file(fd);
    // The tag is produced only after each byte of the range was written to the stream.
    if (error == nullptr)
        error = sq_handle_store_stream_finish(stream, log, tag);
    // The `else` belongs to an error from reading, writing or finishing: the stream is cancelled
    // and the cancel's own error destroyed, so that the caller sees the first cause. A failure to
    // get the statistics itself does not cancel.
    if (error == nullptr)
        error = sq_handle_store_stream_get_operation_statistics(stream, statistics);
    else if (errstack_t *cancelled = sq_handle_store_stream_cancel(stream, log))
        es_destroy(cancelled);
    // The stream is closed on success and on failure alike. A close error counts only when nothing
    // failed before; otherwise it is destroyed here, because just one error stack can be returned.
    if (errstack_t *closed = sq_handle_store_stream_close(stream, log)) {
        if (error == nullptr)
            error = closed;
        else
            es_destroy(closed);
    }
    return error;
}

// ---- Retrieving to a file -----------------------------------------------------------------

struct RetrieveRequest {
    // Borrowed: the bytes must outlive the request. The server half keeps them in its local `tag`
    // string until the retrieval has returned.
    const uint8_t *tag;
    uint64_t tag_length;
    bool random_access;
    uint64_t offset;  // BLOB range with random access
    uint64_t length;
    bool integrity;
};

// Copies the requested part of the BLOB to the file from `file->offset` on. `*written` is set on
// success only, so the caller must not use it after an error.
errstack_t *copy_out(sq_retrieve_stream_t *stream, log_t *log, int fd, const sq_file_description_t *file,
                     const RetrieveRequest &request, sg_instance *digest, uint64_t *written) {
    const uint64_t blob_length = sq_retrieve_stream_get_length(stream);
    uint64_t start = 0;
    uint64_t length = blob_length;
    if (request.random_access) {
        // Both values are clamped to the BLOB, and clamping the start first keeps the subtraction
        // from wrapping. With a BLOB of 1000 bytes, offset 900 and length 500 give 100 bytes from
        // 900; offset 2000 gives start 1000 and length 0.
        start = std::min(request.offset, blob_length);
        length = std::min(request.length, blob_length - start);
        if (errstack_t *error = sq_retrieve_stream_seek(stream, log, start))
            return error;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(PIECE, std::max<uint64_t>(length, 1))));
    uint64_t done = 0;
    while (done < length) {
        uint64_t got = 0;
        if (errstack_t *error = sq_retrieve_stream_read(stream, log, buffer.data(),
                                                        std::min<uint64_t>(buffer.size(), length - done), &got))
            return error;
        if (got == 0)
            break;
        uint32_t put = 0;
        // The position in the file depends on the file's offset and the bytes copied so far, not
        // on where the range starts in the BLOB.
        if (!plat_file_write_at(fd, buffer.data(), static_cast<uint32_t>(got), file->offset + done, &put))
            return file_error("writing", file->path);
        // The digest takes the pieces in the order they are read, so after a full copy it covers
        // the content from its first byte.
        if (digest != nullptr)
            sg_add_bytes(digest, buffer.data(), got);
        done += got;
    }
    *written = done;
    return nullptr;
}

errstack_t *retrieve_file(sq_session_handle *session, log_t *log, const sq_virtual_server *server,
                          const sq_file_description_t *file, const RetrieveRequest &request, tl_observe_t *observe) {
    // The BLOB is opened before the file because opening the file may create it: a tag that cannot
    // be opened leaves no new empty file behind.
    sq_retrieve_stream_t *stream = nullptr;
    if (errstack_t *error = sq_retrieve_stream_open(sq_session_handle_get_transaction(session), log, request.tag,
                                                    request.tag_length, SQ_RETRIEVE_STREAM_UNBUFFERED, observe,
                                                    &stream))
        return error;
    int fd = -1;
    // There is no O_TRUNC, so an existing file keeps its bytes outside the written range unless
    // the truncate option cuts it below.
    errstack_t *error = sq_trans_local_blob_open_file(server, file->path, O_WRONLY | O_CREAT, &fd);
    // Tags that are content hashes are checked against the bytes read.
    sg_instance *digest = nullptr;
    // A random access request may read only part of the BLOB, which could not match a hash of the
    // whole content, so no digest is made for it.
    if (error == nullptr && request.integrity && !request.random_access && stream->tag_type == 0)
        digest = sg_create(sq_strathom_get_hash_signature_type(stream->store));
    uint64_t written = 0;
    if (error == nullptr)
        error = copy_out(stream, log, fd, file, request, digest, &written);
    // Cutting waits until the copy has succeeded, because the new end depends on the bytes
    // written: file offset 4096 and 1000 bytes give a length of 5096.
    if (error == nullptr && file->truncate) {
        uint64_t size = 0;
        if (!plat_file_length(fd, &size))
            error = file_error("sizing", file->path);
        else if (sq_file_description_needs_truncate(file, size, written) &&
                 !plat_file_truncate(fd, file->offset + written))
            error = file_error("truncating", file->path);
    }
    // The check comes after the bytes are in the file; a mismatch is reported through the error
    // and does not undo the write.
    if (error == nullptr && digest != nullptr) {
        std::vector<uint8_t> hash(sg_width(digest));
        sg_retrieve_to(digest, hash.data());
        error = sq_retrieve_stream_check_hash(stream, log, hash.data());
    }
    // From here on success and failure share one cleanup. The digest may never have been created
    // and the file may not have opened, hence the two tests; the stream is open in each case.
    if (digest != nullptr)
        sg_destroy(digest);
    if (fd != -1)
        close_file(fd);
    sq_retrieve_stream_close(stream);
    return error;
}

// The common end of the server halves: the error reply (taken over), the EOT and the
// finish (the client's EOT was awaited first).
int32_t reply(transact_t *transaction, log_t *log, errstack_t *error) {
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    // The error record must be written before the end of this side's data. The result is OK even
    // when an error was sent, since the request was answered in full.
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

// The client's common end: the EOT, the server's EOT, the error reply; `then` reads
// the reply channels before the finish.
template <typename Then>
errstack_t *client_reply(transact_t *transaction, Then then) {
    // Declared outside the try block so that a server error already read survives a later
    // transport failure and is returned in its place.
    errstack_t *error = nullptr;
    try {
        tr_end(transaction);
        // Waiting for the server's end means that the reply channels are complete, so `then` can
        // judge them by the bytes available.
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        // Called after a server error as well; a callback that needs success must test its
        // argument.
        then(error);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

const char *yes_no(bool flag) { return flag ? "Yes" : "No"; }

}  // namespace

// Opens a name beneath the server's file root or gives an error, with `*fd` at -1 on failure. With
// root "/srv/data", both "in/a.bin" and "/srv/data/in/a.bin" open "in/a.bin" beneath it, while
// "/srv/database/x" is refused. The test on absolute names is purely textual; resolving the
// relative part is left to plat_file_open_beneath.
errstack_t *sq_trans_local_blob_open_file(const sq_virtual_server *server, const char *name, int flags, int *fd) {
    *fd = -1;
    const char *root_text = server != nullptr && server->file_write_root != nullptr
                                ? rope_get_string(server->file_write_root)
                                : "";
    // "-" would be the server's console, never a file of the client's.
    if (name == nullptr || std::strcmp(name, "-") == 0 || root_text[0] != '/' || !sq_config_is_not_none(root_text))
        return refused(name == nullptr ? "" : name);
    const std::string root = with_slash(root_text);
    std::string relative = name;
    if (!relative.empty() && relative[0] == '/') {
        if (relative.compare(0, root.size(), root) != 0)
            return refused(name);
        relative.erase(0, root.size());
    }
    const char *avoid = server->sqrootdir != nullptr ? rope_get_string(server->sqrootdir) : nullptr;
    // Cleared so that an old EXDEV cannot be mistaken for the outcome of this open.
    errno = 0;
    *fd = plat_file_open_beneath(root.c_str(), relative.c_str(), flags, 0666, avoid);
    if (*fd != -1)
        return nullptr;
    // EXDEV gets the same refusal as a name outside the root; other failures carry the system's
    // error text.
    if (errno == EXDEV)
        return refused(name);
    return file_error("opening", name);
}

// ---- Client halves ---------------------------------------------------------------------

errstack_t *sq_trans_store_local_blob_client(transact_t *transaction, const sq_file_description_t *file,
                                             const sq_store_attributes_t *attributes,
                                             const sq_store_options_t *options, bool statistics_feature, void *tag,
                                             uint64_t tag_size, sq_operation_statistics_t *statistics) {
    // Done before anything is sent, so the caller has initialised statistics even when the
    // exchange fails or the server sends none.
    if (statistics != nullptr)
        sq_operation_statistics_init(statistics);
    try {
        // The shift travels as an unsigned 16-bit decimal, the range the server accepts: -1 is
        // sent as "65535".
        const std::string shift = std::to_string(static_cast<uint16_t>(attributes->shift_word));
        const std::string block = std::to_string(file->block_size);
        uint8_t filter[4];
        en_put_be(filter, static_cast<uint32_t>(attributes->filter_data_type), 4);
        const std::string offset = be64_bytes(file->offset);
        const std::string length = be64_bytes(file->length);
        // The writes need not follow channel order, because the server takes each channel by
        // number after this side's end. A changed number must be changed in the server half too.
        tr_write_string_end(transaction, 0, "StoreLocalBLOB");
        tr_write_string_end(transaction, 1, file->path);
        tr_write_string_end(transaction, 2, shift.c_str());
        tr_write_string_end(transaction, 3, yes_no(options->check_data));
        tr_write_string_end(transaction, 9, yes_no(options->skip_compression));
        tr_write_string_end(transaction, 10, yes_no(options->skip_deduplication));
        tr_write_end(transaction, 8, filter, sizeof filter);
        tr_write_end(transaction, 4, offset.data(), offset.size());
        tr_write_end(transaction, 5, length.data(), length.size());
        tr_write_string_end(transaction, 6, yes_no(file->direct));
        tr_write_string_end(transaction, 11, yes_no(file->socket_allowed));
        tr_write_string_end(transaction, 12, yes_no(options->skip_compaction));
        tr_write_string_end(transaction, 7, block.c_str());
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    // The copy is bounded by the caller's buffer and by what arrived. The server sends no tag
    // after an error, so nothing is copied then.
    return client_reply(transaction, [&](errstack_t *error) {
        (void)transact_read_available(transaction, 2, tag, std::min(tag_size, transact_get_available(transaction, 2)));
        // The statistics are three BE64 values, 24 bytes in all. Fewer bytes are ignored and leave
        // the initialised values in place.
        if (error == nullptr && statistics_feature && statistics != nullptr &&
            transact_get_available(transaction, 3) > 23) {
            const std::string values = sq_trans_take(transaction, 3, 24);
            const auto *bytes = reinterpret_cast<const uint8_t *>(values.data());
            sq_operation_statistics_set(statistics, en_get_be(bytes, 8), en_get_be(bytes + 8, 8),
                                        en_get_be(bytes + 16, 8));
        }
    });
}

errstack_t *sq_trans_retrieve_local_blob_client(transact_t *transaction, const sq_file_description_t *file,
                                                const void *tag, uint64_t tag_length, bool random_access,
                                                uint64_t offset, uint64_t length, bool integrity) {
    try {
        const std::string block = std::to_string(file->block_size);
        tr_write_string_end(transaction, 0, "RetrieveLocalBLOB");
        tr_write_string_end(transaction, 2, file->path);
        tr_write_end(transaction, 1, tag, tag_length);
        tr_write_string_end(transaction, 3, random_access ? "RandomAccess" : "File");
        // The server reads channels 4 and 5 only for "RandomAccess", so a whole-file request
        // leaves them out.
        if (random_access) {
            const std::string start = be64_bytes(offset);
            const std::string count = be64_bytes(length);
            tr_write_end(transaction, 4, start.data(), start.size());
            tr_write_end(transaction, 5, count.data(), count.size());
        }
        // This is the position in the file, separate from the BLOB offset on channel 4.
        const std::string file_offset = be64_bytes(file->offset);
        tr_write_string_end(transaction, 6, yes_no(integrity));
        tr_write_string_end(transaction, 7, yes_no(file->direct));
        tr_write_string_end(transaction, 8, block.c_str());
        tr_write_end(transaction, 9, file_offset.data(), file_offset.size());
        tr_write_string_end(transaction, 10, yes_no(file->socket_allowed));
        tr_write_string_end(transaction, 11, yes_no(file->truncate));
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    // The data ends up in the server's file, so there is nothing to read beyond the error record.
    return client_reply(transaction, [](errstack_t *) {});
}

// ---- Server halves ---------------------------------------------------------------------

int32_t sq_trans_store_local_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                         const sq_virtual_server *server) {
    // Without this wait a channel could still be filling, and a short value would look like a
    // malformed one.
    tr_wait_end(transaction);
    if (errstack_t *error = sq_trans_query_need_local_session(session))
        return reply(transaction, log, error);
    const std::string name = sq_trans_take(transaction, 1, NAME_MAX_BYTES);
    sq_store_attributes_t attributes;
    sq_store_options_t options;
    sq_store_attributes_init(&attributes);
    sq_store_options_init(&options);
    uint64_t shift = 0;
    const std::string shift_text = sq_trans_take(transaction, 2, SQ_TRANS_TEXT_MAX);
    // An unusable shift is only a warning, unlike the other malformed numbers below: "70000"
    // exceeds 65535, so the BLOB is stored with shift 0.
    if (!shift_text.empty() && !parse_number(shift_text, UINT16_MAX, &shift)) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "%s",
                            "Shift argument is invalid. The data will not be shifted.");
        shift = 0;
    }
    attributes.shift_word = static_cast<int32_t>(shift);
    options.check_data = sq_trans_take(transaction, 3, SQ_TRANS_TEXT_MAX) == "Yes";
    // Asking for one byte more than the 8 expected lets an overlong value show up as size 9 and be
    // rejected instead of being cut to fit.
    const std::string offset = sq_trans_take(transaction, 4, 9);
    const std::string length = sq_trans_take(transaction, 5, 9);
    if (offset.size() != 8 || length.size() != 8)
        return malformed(transaction, log, "Error retrieving random access details.");
    sq_file_description_t file;
    sq_file_description_init(&file, name.c_str());
    file.offset = be64(offset);
    file.length = be64(length);
    if (!parse_direct(sq_trans_take(transaction, 6, SQ_TRANS_TEXT_MAX), &file.direct))
        return malformed(transaction, log, "Error retrieving direct I/O flag.");
    if (!parse_block_size(sq_trans_take(transaction, 7, SQ_TRANS_TEXT_MAX), &file.block_size))
        return malformed(transaction, log, "Error retrieving optimum block transfer size.");
    // Five bytes are asked for so that anything longer than the 4-byte value is noticed; an empty
    // channel keeps the default filter type.
    const std::string filter = sq_trans_take(transaction, 8, 5);
    if (filter.size() != 0 && filter.size() != 4)
        return malformed(transaction, log, "Error retrieving filter type argument.");
    // The value is big-endian, so index 3 is its lowest byte: 00 00 00 03 gives 3.
    if (filter.size() == 4)
        attributes.filter_data_type = static_cast<uint8_t>(filter[3]);
    options.skip_compression = sq_trans_take(transaction, 9, SQ_TRANS_TEXT_MAX) == "Yes";
    options.skip_deduplication = sq_trans_take(transaction, 10, SQ_TRANS_TEXT_MAX) == "Yes";
    file.socket_allowed = sq_trans_take(transaction, 11, SQ_TRANS_TEXT_MAX) == "Yes";
    options.skip_compaction = sq_trans_take(transaction, 12, SQ_TRANS_TEXT_MAX) == "Yes";
    // Set on this side alone; the request has no channel for it.
    options.initial_reference_count = 1;

    std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session));
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    errstack_t *error = store_file(session, log, server, &file, &attributes, &options,
                                   transact_get_observe(transaction), tag.data(), &statistics);
    if (error == nullptr && statistics.valid != 0) {
        const std::string values = be64_bytes(statistics.input_bytes) +
                                   be64_bytes(statistics.unique_bytes_before_compression) +
                                   be64_bytes(statistics.unique_bytes_after_compression);
        tr_write_end(transaction, 3, values.data(), values.size());
    }
    // Noted first because the reply takes the error over, and the pointer must not be relied on
    // afterwards.
    const bool failed = error != nullptr;
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    // The tag goes out only for a stored BLOB, and before tr_end, which closes this side's data.
    if (!failed)
        tr_write_end(transaction, 2, tag.data(), tag.size());
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_retrieve_local_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                            const sq_virtual_server *server) {
    tr_wait_end(transaction);
    if (errstack_t *error = sq_trans_query_need_local_session(session))
        return reply(transaction, log, error);
    const uint64_t width = sq_session_handle_get_tag_length(session);
    // One byte beyond the session's tag length is asked for, so a tag that is too long fails the
    // size test as surely as one too short.
    const std::string tag = sq_trans_take(transaction, 1, width + 1);
    if (tag.size() != width)
        return malformed(transaction, log, "Error retrieving BLOB tag.");
    RetrieveRequest request{reinterpret_cast<const uint8_t *>(tag.data()), width, false, 0, 0, false};
    const std::string kind = sq_trans_take(transaction, 3, SQ_TRANS_TEXT_MAX);
    // Only the size of the two values is checked here; copy_out fits the range to the BLOB's real
    // length.
    if (kind == "RandomAccess") {
        const std::string offset = sq_trans_take(transaction, 4, 9);
        const std::string length = sq_trans_take(transaction, 5, 9);
        if (offset.size() != 8 || length.size() != 8)
            return malformed(transaction, log, "Error retrieving random access details.");
        request.random_access = true;
        request.offset = be64(offset);
        request.length = be64(length);
    } else if (kind != "File") {
        return malformed(transaction, log, "Error retrieving file request type.");
    }
    const std::string integrity = sq_trans_take(transaction, 6, SQ_TRANS_TEXT_MAX);
    // Unlike the direct I/O flag this one has no default: an empty channel is malformed.
    if (integrity != "Yes" && integrity != "No")
        return malformed(transaction, log, "Error retrieving integrity check setting.");
    request.integrity = integrity == "Yes";
    const std::string name = sq_trans_take(transaction, 2, NAME_MAX_BYTES);
    sq_file_description_t file;
    sq_file_description_init(&file, name.c_str());
    if (!parse_direct(sq_trans_take(transaction, 7, SQ_TRANS_TEXT_MAX), &file.direct))
        return malformed(transaction, log, "Error retrieving direct I/O flag.");
    if (!parse_block_size(sq_trans_take(transaction, 8, SQ_TRANS_TEXT_MAX), &file.block_size))
        return malformed(transaction, log, "Error retrieving optimum block transfer size.");
    const std::string file_offset = sq_trans_take(transaction, 9, 9);
    // An empty channel is allowed and means the start of the file; any other size than 8 is
    // malformed.
    if (!file_offset.empty() && file_offset.size() != 8)
        return malformed(transaction, log, "Error retrieving file offset details.");
    file.offset = file_offset.empty() ? 0 : be64(file_offset);
    file.socket_allowed = sq_trans_take(transaction, 10, SQ_TRANS_TEXT_MAX) == "Yes";
    file.truncate = sq_trans_take(transaction, 11, SQ_TRANS_TEXT_MAX) == "Yes";
    // The retrieval is complete, with its file and stream closed, before the reply is written, so
    // the client learns the final outcome.
    return reply(transaction, log,
                 retrieve_file(session, log, server, &file, request, transact_get_observe(transaction)));
}
