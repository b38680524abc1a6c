/*
 * Copies a byte range from a BLOB stream or a local file to another server, block by block. Both
 * entry points validate the range first, then open the remote writer, feed it through send_block
 * and hand it to end_transfer, which completes or aborts the transfer depending on the error
 * collected so far. Progress takes its baselines before the writer is opened and is updated a last
 * time after the transfer has ended, so the traffic of opening and closing is counted too. The
 * replicate log gets an entry only when the whole copy succeeded.
 */
#include "handle/sq_write_file.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "platform/plat_error.h"
#include "platform/plat_file.h"
#include "qnp4/sq_qnp_misc.h"
#include "trans/sq_trans_replicate_log.h"
#include "trans/sq_trans_write_file.h"

namespace {

// Largest block of a BLOB copy; a file copy rounds it up to a multiple of the source's block size.
constexpr uint64_t BUFFER_SIZE = 1 << 20;

// The client connection's counters at the start, for the observations.
struct Progress {
    // Must stay declared before the two counters: members are initialised in declaration order,
    // and the counters' initialisers read the connection.
    cs_t *connection;
    tl_observe_t *observe;
    uint64_t read_at_start;
    uint64_t written_at_start;
    // Payload bytes read from the source so far. The copy loops add a block before sending it, so
    // a block whose send fails is included.
    uint64_t taken = 0;

    // The byte counters belong to the connection, not to this copy, so their present values are
    // kept as baselines. With counters at 5000 now and 12000 later, update reports 7000.
    Progress(sq_client_t *client, tl_observe_t *observe_object)
        : connection(transact_get_connection(sq_client_get_transaction(client))),
          observe(observe_object),
          read_at_start(cs_get_bytes_read(connection)),
          written_at_start(cs_get_bytes_written(connection)) {
        if (observe != nullptr)
            sq_qnp_observe_start_time(observe);
        update();
    }
    void update() const {
        if (observe == nullptr)
            return;
        set("File actual Rx (bytes)", cs_get_bytes_read(connection) - read_at_start);
        set("File actual Tx (bytes)", cs_get_bytes_written(connection) - written_at_start);
        set("File pre-dedup Tx (bytes)", taken);
    }
    // Reached only through update, which has already ruled out a NULL observe object.
    void set(const char *name, uint64_t value) const {
        const std::string text = std::to_string(value);
        tl_observe_set_value(observe, name, text.c_str(), 0);
    }
};

sq_write_file_parameters_t parameters_for(const sq_file_description_t *target, uint32_t block_size) {
    return sq_write_file_parameters_t{target->path, target->offset, block_size, target->direct,
                                      target->socket_allowed};
}

// Sends one block after taking an early reply: the server may have ended already.
errstack_t *send_block(sq_trans_write_file_t *writer, const void *data, uint64_t size) {
    // Required by the poll call but not used here; only the poll's error decides whether the block
    // is still written.
    uint64_t progress = 0;
    if (errstack_t *error = sq_trans_write_file_poll(writer, &progress))
        return error;
    return sq_trans_write_file_write(writer, data, size);
}

// Completes the transfer (synchronised when asked) or, after a failure, aborts it so
// that the server keeps no partial file; then frees the object. The first error wins.
errstack_t *end_transfer(sq_trans_write_file_t *writer, errstack_t *error, bool sync) {
    // No writer means that the copy failed before or while opening it, so there is nothing to end
    // and the caller's error passes through.
    if (writer == nullptr)
        return error;
    if (error == nullptr)
        error = sync ? sq_trans_write_file_sync(writer) : sq_trans_write_file_finish(writer);
    else if (!writer->closed)
        error = es_keep_first(error, sq_trans_write_file_abort(writer));
    // The closed flag tells whether the sync or abort above has already ended the transfer; finish
    // runs only on a writer that is still open, and always before the object is destroyed.
    if (!writer->closed)
        error = es_keep_first(error, sq_trans_write_file_finish(writer));
    sq_trans_write_file_destroy(writer);
    return error;
}

// Serves both the range check made up front and a read that meets the end of the file early.
errstack_t *beyond_end(const char *name) {
    return es_create(SQ_ERROR_BEYOND_END_OF_FILE, "Attempt to replicate beyond end of \"%s\".", name);
}

// `saved` is the errno of the failed call, taken by the caller as an argument before anything here
// can overwrite it.
errstack_t *source_error(const char *action, const char *name, int saved) {
    char text[256];
    return es_create(SQ_ERROR_FILE_IO, "Error %s file \"%s\": %s.", action, name,
                     plat_error_text(saved, text, sizeof text));
}

// Moves `remaining` bytes from the stream's present position to the writer, so the stream must
// have been positioned before. It neither closes the stream nor ends the transfer on an error; the
// caller does both.
errstack_t *copy_blob(sq_handle_retrieve_stream *stream, log_t *log, sq_trans_write_file_t *writer,
                      Progress *progress, uint64_t remaining) {
    // No larger than the range needs and never empty: 3 MiB remaining gives 1 MiB, 10000 bytes
    // give 10000, and 0 gives one byte that stays unused.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(BUFFER_SIZE, std::max<uint64_t>(remaining, 1))));
    while (remaining != 0 && !sq_handle_retrieve_stream_at_end(stream)) {
        progress->update();
        uint64_t count = 0;
        if (errstack_t *error = sq_handle_retrieve_stream_read(stream, log, buffer.data(),
                                                               std::min<uint64_t>(buffer.size(), remaining), &count))
            return error;
        if (count == 0)
            break;
        progress->taken += count;
        if (errstack_t *error = send_block(writer, buffer.data(), count))
            return error;
        // Checked after each block, so a termination request waits for one block at most and not
        // for the whole copy.
        if (errstack_t *error = sq_misc_termination_check())
            return error;
        remaining -= count;
    }
    // The loop also leaves when the stream ends or a read yields nothing. Bytes still owed then
    // make it an error, which turns the caller's end_transfer into an abort.
    return remaining == 0 ? nullptr : es_create(SQ_ERROR_CORRUPT, "The BLOB ended before the requested range.");
}

}  // namespace

// The session must be a local one: the closing log entry takes its host Strathom. `client` is the
// connection to the receiving server and is not closed here.
errstack_t *sq_write_file_from_blob(sq_session_handle *session, sq_client_t *client, log_t *log, const void *tag,
                                    uint64_t tag_length, uint64_t offset, uint64_t length,
                                    const sq_file_description_t *target, tl_observe_t *observe) {
    Progress progress(client, observe);
    sq_handle_retrieve_stream *stream = nullptr;
    errstack_t *error = sq_handle_retrieve_stream_open(session, log, tag, tag_length, 1, false, nullptr, &stream);
    uint64_t remaining = 0;
    if (error == nullptr) {
        const uint64_t size = sq_handle_retrieve_stream_get_length(stream);
        // The offset is compared first so that size - offset cannot wrap, and the length is
        // compared with that difference because offset + length could overflow. For 100 bytes and
        // offset 40, length 60 passes, 61 is refused and 0 becomes 60. Offset 100 with length 0 is
        // valid and sends no data.
        if (offset > size || (length != 0 && length > size - offset))
            error = es_create(SQ_ERROR_BEYOND_END_OF_FILE, "Attempt to replicate beyond end of the BLOB.");
        remaining = length == 0 && error == nullptr ? size - offset : length;
    }
    if (error == nullptr)
        error = sq_handle_retrieve_stream_seek(stream, log, offset);
    // Opened only once the range is known to exist: a refused copy creates nothing.
    sq_trans_write_file_t *writer = nullptr;
    if (error == nullptr) {
        const uint32_t block = target->block_size != 0 ? target->block_size : SQ_FILE_DESCRIPTION_BLOCK_SIZE;
        const sq_write_file_parameters_t parameters = parameters_for(target, block);
        error = sq_trans_write_file_client(client, &parameters, &writer);
    }
    if (error == nullptr)
        error = copy_blob(stream, log, writer, &progress, remaining);
    error = end_transfer(writer, error, target->socket_allowed);
    // The loop updates before it reads, so without this call the last block and the closing
    // traffic would be missing from the values.
    progress.update();
    if (stream != nullptr)
        error = es_keep_first(sq_handle_retrieve_stream_close(stream, log), error);
    if (error == nullptr)
        sq_trans_replicate_log_blob(sq_session_handle_get_host_strathom(session), log,
                                    sq_client_get_transaction(client), false, false, true, tag, nullptr, nullptr,
                                    nullptr);
    return error;
}

errstack_t *sq_write_file_from_local_file(sq_client_t *client, log_t *log, const sq_file_description_t *source,
                                          const sq_file_description_t *target, tl_observe_t *observe) {
    // Rounds 1 MiB up to whole source blocks: a block size of 4096 keeps 1048576, one of 3000
    // gives 350 * 3000 = 1050000.
    const uint64_t buffer_size =
        source->block_size != 0 ? (BUFFER_SIZE + source->block_size - 1) / source->block_size * source->block_size
                                : BUFFER_SIZE;
    uint32_t block = target->block_size;
    // The target's own block size is used only for a direct target and only if it fits the buffer.
    // With a buffer of 1048576, a direct target of 4096 keeps 4096; without the direct flag the
    // same target gets 1048576.
    if (block == 0 || block > buffer_size || !target->direct)
        block = static_cast<uint32_t>(buffer_size);
    Progress progress(client, observe);
    const int fd = os_file_open(source->path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1)
        return source_error("opening", source->path, errno);
    uint64_t size = 0;
    errstack_t *error = nullptr;
    if (!plat_file_length(fd, &size))
        error = source_error("reading", source->path, errno);
    uint64_t remaining = 0;
    if (error == nullptr) {
        if (source->offset > size || (source->length != 0 && source->length > size - source->offset))
            error = beyond_end(source->path);
        // The min keeps the subtraction from wrapping when the offset lies beyond the end, since
        // this line also runs after the range check has failed.
        remaining = source->length == 0 ? size - std::min(size, source->offset) : source->length;
    }
    uint64_t position = 0;
    // A fresh descriptor already stands at 0, so that offset needs no seek. The bound is tested
    // before the cast because a larger value would turn negative as a signed seek offset.
    if (error == nullptr && source->offset != 0 &&
        (source->offset > static_cast<uint64_t>(INT64_MAX) ||
         !plat_file_seek(fd, static_cast<int64_t>(source->offset), 0, &position)))
        error = source_error("positioning", source->path, errno);
    // Stays NULL when an earlier step failed: the server is then not asked to create anything, and
    // end_transfer just returns the error.
    sq_trans_write_file_t *writer = nullptr;
    if (error == nullptr) {
        const sq_write_file_parameters_t parameters = parameters_for(target, block);
        error = sq_trans_write_file_client(client, &parameters, &writer);
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(buffer_size, std::max<uint64_t>(remaining, 1))));
    // Errors end the loop through its condition and not by a return, because the writer and the
    // descriptor still have to be released below.
    while (error == nullptr && remaining != 0) {
        progress.update();
        const int64_t n = plat_file_read(fd, buffer.data(), static_cast<uint32_t>(std::min<uint64_t>(buffer.size(),
                                                                                                     remaining)));
        if (n < 0) {
            error = source_error("reading", source->path, errno);
        } else if (n == 0) {
            // Shrunk since its size was taken: the range no longer exists.
            error = beyond_end(source->path);
        } else {
            // A read may deliver less than was asked for; only the bytes received are counted and
            // sent, and the next round asks for the rest.
            progress.taken += static_cast<uint64_t>(n);
            remaining -= static_cast<uint64_t>(n);
            error = send_block(writer, buffer.data(), static_cast<uint64_t>(n));
            if (error == nullptr)
                error = sq_misc_termination_check();
        }
    }
    // A source changed during the copy must not become the target: checked before
    // the transfer completes, so that the server discards what it received.
    if (error == nullptr && source->modification_time != SQ_FILE_DESCRIPTION_NO_TIME &&
        source->modification_time != 0) {
        // Asked of the open descriptor and not of the path, so the answer concerns the file that
        // was read even if the path has since been given to another. A recorded time of 0 or
        // SQ_FILE_DESCRIPTION_NO_TIME skips the comparison.
        int64_t now = 0;
        if (!plat_file_modification_time(fd, &now))
            error = es_create(SQ_ERROR_FILE_IO, "Error accessing file closing properties for \"%s\".\n", source->path);
        else if (now != source->modification_time)
            error = es_create(SQ_ERROR_FILE_CHANGED, "Error file modification time is incorrect for \"%s\".\n",
                              source->path);
    }
    error = end_transfer(writer, error, target->socket_allowed);
    progress.update();
    (void)plat_file_close(fd);
    if (error == nullptr)
        sq_trans_replicate_log_file(log, sq_client_get_transaction(client), false, target->path);
    return error;
}
