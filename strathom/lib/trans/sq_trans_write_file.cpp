/*
 * Sends a file's bytes to a server, which writes them beneath its configured root. The client
 * opens with the parameters, then announces each block with a command byte after its size and
 * data, and ends with a finish, a sync or an abort. The server runs a command loop that writes the
 * blocks, returns the running total as progress and replies with an error or none. The client
 * object turns closed as soon as either side ends the transaction or the transport fails, and it
 * must be closed before it is destroyed. A new file gets its real name only after a complete
 * transfer.
 */
#include "trans/sq_trans_write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_client.h"
#include "engine/sq_config.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "net/clientsv.h"
#include "net/tl_net_addr.h"
#include "net/transact.h"
#include "platform/plat_error.h"
#include "platform/plat_file.h"
#include "text/misc.h"
#include "text/rope.h"
#include "trans/sq_trans_channels.h"

static constexpr const char *AS_MODULE = "sq_trans_write_file";

namespace {

// Channels from client to server. The first four are ended with the opening request; command, size
// and data stay open for the blocks.
enum : uint32_t {
    CH_PATH = 1,
    CH_OFFSET = 2,
    CH_DIRECT = 3,
    CH_BLOCK_SIZE = 4,
    CH_COMMAND = 5,
    CH_SIZE = 6,
    CH_DATA = 7,
};
// From server to client, so it does not clash with CH_OFFSET, which uses the same number the other
// way.
constexpr uint32_t CH_PROGRESS = 2;

// One byte each on CH_COMMAND. The server passes over values it does not know.
enum : uint8_t { COMMAND_BLOCK = 1, COMMAND_ABORT = 2, COMMAND_SYNC = 3 };

// The least size of the server's write buffer; receive_block rounds it up by the client's block
// size.
constexpr uint64_t PIECE_SIZE = 1 << 20;
// Direct I/O wants an aligned buffer address as well as suitable lengths.
constexpr uwide PIECE_ALIGNMENT = 4096;
constexpr size_t PATH_MAX_BYTES = 4096;

// Fixed eight bytes, highest first, whatever the host's byte order: 258 becomes six zero bytes,
// then 1, 2.
std::string be64_bytes(uint64_t value) {
    std::string bytes(8, '\0');
    en_put_be(reinterpret_cast<uint8_t *>(bytes.data()), value, 8);
    return bytes;
}

// Reads eight bytes without looking at the length, so the caller must have made sure of them.
uint64_t be64_value(const std::string &bytes) { return en_get_be(reinterpret_cast<const uint8_t *>(bytes.data()), 8); }

// ---- Client ------------------------------------------------------------------------

// A transaction-package failure in an operation: the object is closed.
errstack_t *client_failure(sq_trans_write_file_t *object) {
    // Later writes are then refused and a later finish does nothing, instead of touching the
    // broken transaction again.
    object->closed = true;
    return sq_trans_exception_error(object->transaction);
}

// Takes every parcel that already waits; true when the server's EOT is among them.
bool server_ended(transact_t *transaction) {
    // The loop has an empty body because tr_receive_pending does the work; it stops when nothing
    // waits or the end has come.
    while (!transact_peer_ended(transaction) && tr_receive_pending(transaction)) {
    }
    return transact_peer_ended(transaction);
}

// After the server ended the transaction early: the EOT, its error reply, the finish.
errstack_t *close_after_server_end(sq_trans_write_file_t *object) {
    // Set before the calls that may raise, so that the object counts as closed even if the EOT
    // cannot be sent.
    object->closed = true;
    tr_end(object->transaction);
    errstack_t *error = sq_trans_error_read(object->transaction, 0, 1);
    tr_finish(object->transaction);
    return error;
}

// Sends one command, then looks whether the server has already given up. That is how a refusal,
// such as an unacceptable path, reaches a client that is still writing: the opening call does not
// wait for an answer.
errstack_t *send_command(sq_trans_write_file_t *object, uint8_t command) {
    TL_ASSERT(command == COMMAND_BLOCK || command == COMMAND_ABORT || command == COMMAND_SYNC,
              "Unknown command byte.");
    tr_write(object->transaction, CH_COMMAND, &command, 1);
    // Without the flush the single byte could stay in the send buffer while the server waits for
    // it.
    tr_flush_channel(object->transaction, CH_COMMAND);
    return server_ended(object->transaction) ? close_after_server_end(object) : nullptr;
}

errstack_t *closed_error() { return es_create(SQ_ERROR_SESSION, "The write file transaction has ended."); }

// ---- Server ------------------------------------------------------------------------

std::string received_ended(transact_t *transaction, uint32_t channel, uint64_t max) {
    // Waiting for the channel's end makes the value whole before it is taken. The callers pass a
    // `max` one above the longest valid length, so an overlong value fails its length check
    // instead of being cut to a valid one.
    tr_wait_channel_end(transaction, channel);
    return sq_trans_take(transaction, channel, max);
}

// Used both for a path that breaks the textual rules and for one that the open rejects with EXDEV,
// so the client gets the same text for either.
errstack_t *refused(const std::string &path) {
    return es_create(SQ_ERROR_INVALID_ARGUMENT,
                     "The file \"%s\" is not available: the server writes files only beneath its file root.",
                     path.c_str());
}

// `saved` is the errno value, handed over by the caller before other calls here can change it.
errstack_t *file_error(const char *action, const std::string &path, int saved) {
    char text[256];
    return es_create(SQ_ERROR_FILE_IO, "Error %s file \"%s\": %s.", action, path.c_str(),
                     plat_error_text(saved, text, sizeof text));
}

// The open file and the piece buffer, released on every road (a raised failure too).
struct ServerFile {
    // -1 means no open file, either not yet opened or already closed by close().
    int fd = -1;
    // Whether O_DIRECT is in force now, not whether the client asked for it; write_all clears it
    // when it falls back.
    bool direct = false;
    // Allocated by the first block that has data and reused by the later ones.
    void *piece = nullptr;
    ~ServerFile() {
        mem_aligned_free(piece);
        if (fd != -1)
            (void)plat_file_close(fd);
    }
    // The close of the normal road, whose failure is reported.
    bool close() {
        // The descriptor is forgotten before it is closed, so the destructor cannot close the same
        // number again, even when this close reports a failure.
        const int open = fd;
        fd = -1;
        return open == -1 || plat_file_close(open);
    }
};

// Writes all of `data`. Direct I/O refuses lengths that are not a multiple of the
// device's block (the last piece of a file usually is not): such a write goes on
// through the page cache.
bool write_all(ServerFile &file, const void *data, uint64_t n) {
    // Tries the write as the file is open now; the steps below run only when it fell short.
    if (os_file_write_all(file.fd, data, n) == static_cast<int64_t>(n))
        return true;
    // Only EINVAL under direct I/O leads to a second attempt. Other failures, such as a full disk,
    // are final, and errno is left for the caller's message.
    if (!file.direct || errno != EINVAL)
        return false;
    // The current flags are fetched first so that just O_DIRECT is taken out and the others stay
    // as they were.
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags == -1 || fcntl(file.fd, F_SETFL, flags & ~O_DIRECT) == -1)
        return false;
    // Stays false for the rest of the transfer: later pieces go through the page cache too, and
    // another EINVAL is then reported.
    file.direct = false;
    return os_file_write_all(file.fd, data, n) == static_cast<int64_t>(n);
}

// One block: its size on channel 6, then its bytes from channel 7 in pieces written to
// the file. `*size` is the block's size on success.
errstack_t *receive_block(transact_t *transaction, ServerFile &file, uint64_t block_size, const std::string &path,
                          uint64_t *size) {
    // The rounding below needs a block size above zero; the parameter check has already refused
    // zero.
    TL_ASSERT(block_size != 0, "optimum_block_size is zero.");
    uint8_t size_bytes[8];
    bool complete = false;
    uint64_t count = 0;
    // A channel that ends before eight bytes have come gives `complete` false without an error;
    // both cases count as a failed read.
    errstack_t *error = transact_read(transaction, CH_SIZE, size_bytes, sizeof size_bytes, &complete, &count);
    if (error != nullptr || !complete) {
        if (error != nullptr)
            es_destroy(error);
        return es_create(-1, "Failed to read size.");
    }
    const uint64_t s = en_get_be(size_bytes, 8);
    // With a block size of 4096 and a block of 2,500,000 bytes the piece is 1,048,576, and the
    // loop writes 1,048,576, 1,048,576 and 402,848 bytes. A block smaller than the buffer is
    // written in one piece.
    const uint64_t piece_size = std::min(misc_round_up(PIECE_SIZE, block_size), s);
    // Allocated at full size, not at `piece_size`, because a later block may be larger than this
    // one and reuses the buffer. An empty block needs none.
    if (piece_size != 0 && file.piece == nullptr)
        file.piece = mem_aligned_alloc(misc_round_up(PIECE_SIZE, block_size), PIECE_ALIGNMENT);
    for (uint64_t done = 0; done < s;) {
        const uint64_t want = std::min(piece_size, s - done);
        error = transact_read(transaction, CH_DATA, file.piece, want, &complete, &count);
        if (error != nullptr || !complete) {
            if (error != nullptr)
                es_destroy(error);
            return es_create(-1, "Failed to read data.");
        }
        // errno must reach file_error directly from the failed write, with no other call between.
        if (!write_all(file, file.piece, want))
            return file_error("writing", path, errno);
        done += want;
    }
    *size = s;
    return nullptr;
}

// Sends the sum of all blocks so far, not the size of the last one, and without the start offset.
// The flush lets the client's poll see it while the transfer goes on.
void send_progress(transact_t *transaction, uint64_t total) {
    const std::string bytes = be64_bytes(total);
    tr_write(transaction, CH_PROGRESS, bytes.data(), bytes.size());
    tr_flush_channel(transaction, CH_PROGRESS);
}

// The command loop: blocks as the client announces them, the synchronisation point
// after the blocks outstanding when command 3 came.
errstack_t *serve_commands(transact_t *transaction, ServerFile &file, uint64_t block_size, const std::string &path) {
    // Blocks announced by a command but not yet received.
    uint64_t outstanding = 0;
    bool sync_point = false;
    // How many of the outstanding blocks still have to be written before the sync; it does not
    // exceed `outstanding`. For the commands 1, 1, 3, 1 read in one go, `outstanding` is 3 and
    // this is 2, so the file is synchronised after the second block and before the third.
    uint64_t before_sync = 0;
    uint64_t total = 0;
    for (;;) {
        // Waits only when there is nothing left to do. With blocks outstanding the loop goes
        // straight on, and a sync cannot be pending here, since it is done in the pass that brings
        // its count to zero.
        if (outstanding == 0 && !tr_wait_available(transaction, CH_COMMAND, 1))
            return nullptr;  // the client's end: the transfer is complete
        bool abort = false;
        uint8_t commands[256];
        // Takes all commands that have already come, without waiting. An abort ends both loops at
        // once.
        for (uint64_t n; !abort && (n = transact_read_available(transaction, CH_COMMAND, commands, sizeof commands)) != 0;)
            for (uint64_t i = 0; i < n && !abort; ++i) {
                if (commands[i] == COMMAND_BLOCK) {
                    ++outstanding;
                } else if (commands[i] == COMMAND_ABORT) {
                    abort = true;
                } else if (commands[i] == COMMAND_SYNC && !sync_point) {
                    sync_point = true;
                    before_sync = outstanding;
                }
            }
        // Checked before the next block is read, so an abort overtakes blocks that were announced
        // but not yet received.
        if (abort)
            return es_create(SQ_ERROR_CANCELLED, "File transfer aborted at client's request.");
        // One block for each pass, so that commands are looked at again between two blocks.
        if (outstanding != 0) {
            uint64_t size = 0;
            errstack_t *error = receive_block(transaction, file, block_size, path, &size);
            --outstanding;
            if (sync_point && before_sync != 0)
                --before_sync;
            if (error != nullptr)
                return error;
            total += size;
            send_progress(transaction, total);
        }
        // Also reached without a block in this pass: a sync sent when nothing is outstanding is
        // carried out at once.
        if (sync_point && before_sync == 0) {
            if (!plat_file_sync(file.fd))
                return file_error("synchronising", path, errno);
            sync_point = false;
        }
    }
}

// After a refusal the client may still be sending blocks until it sees the reply: what
// it sends is dropped as it comes, so that it never piles up while its EOT is awaited.
void wait_end_discarding(transact_t *transaction) {
    while (!transact_peer_ended(transaction)) {
        tr_discard_all(transaction);
        tr_receive_parcel(transaction);
    }
    // The parcel that brought the client's end may have carried data too.
    tr_discard_all(transaction);
}

// Starts as "Unknown" and drops a conversion error, because the text only serves the log line. The
// result is copied out before the rope is destroyed.
std::string peer_text(transact_t *transaction) {
    rope_t *text = rope_create("Unknown");
    if (errstack_t *unnamed =
            tl_net_addr_to_text(cs_get_peer_address(transact_get_connection(transaction)), TL_NET_ADDR_NUMERIC, text))
        es_destroy(unnamed);
    std::string peer = rope_get_string(text);
    rope_destroy(text);
    return peer;
}

// A new file is written under a hidden name beside it and takes its own name only
// once complete, so that a transfer that fails (or a connection that ends) midway
// leaves no partial file. The hidden name is removed on every other road.
struct PendingName {
    // A reference, so the root string must outlive this object.
    const std::string &root;
    const char *avoid;
    std::string temporary;  // relative to the root; empty: nothing pending
    ~PendingName() {
        // Runs when the transfer failed or an exception passes through; write_file empties the
        // name after a successful rename. A failed removal cannot be reported from here and is
        // ignored.
        if (!temporary.empty())
            (void)plat_file_remove_beneath(root.c_str(), temporary.c_str(), avoid);
    }
};

// The directory part of `path` (with its '/') and its last component.
void split_last(const std::string &path, std::string *directory, std::string *last) {
    // Trailing slashes go first, so "a/b//" gives "a/" and "b". A path without a slash, "b", gives
    // an empty directory and "b".
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    *directory = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
    *last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The process number keeps processes apart, the atomic counter keeps the threads of one process
// apart.
std::string temporary_name() {
    static std::atomic<uint64_t> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, ".writefile-%ld-%llu.part", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return name;
}

// Opens the target beneath the root: an existing file in place (no O_TRUNC: it keeps
// its bytes outside the written range), a new one under a pending hidden name.
int open_target(const std::string &root, const std::string &path, const char *avoid, int flags,
                PendingName *pending) {
    // Cleared so that an ENOENT left by an earlier call cannot be taken for the result of this
    // open.
    errno = 0;
    int fd = plat_file_open_beneath(root.c_str(), path.c_str(), flags, 0666, avoid);
    // Only a missing file goes on to the creation; success and other errors return as they are.
    if (fd != -1 || errno != ENOENT)
        return fd;
    std::string directory;
    std::string last;
    split_last(path, &directory, &last);
    // Such a path names no file that could be created. EXDEV makes write_file answer with the
    // refusal text.
    if (last == "." || last.empty()) {
        errno = EXDEV;
        return -1;
    }
    // Placed in the target's own directory, so that the later rename does not have to cross file
    // systems.
    const std::string temporary = directory + temporary_name();
    // O_EXCL makes the open fail on a name that already exists instead of writing into that file.
    fd = plat_file_open_beneath(root.c_str(), temporary.c_str(), flags | O_CREAT | O_EXCL, 0666, avoid);
    // Noted only after the creation succeeded, so that the destructor does not remove a file this
    // transfer did not make.
    if (fd != -1)
        pending->temporary = temporary;
    return fd;
}

// Steps after the parameters: open beneath the root, position, the command loop, the
// close and, for a new file, its name (of two errors the first wins).
errstack_t *write_file(transact_t *transaction, const std::string &root, const std::string &path, const char *avoid,
                       const sq_write_file_received_t &received) {
    // Checked on the text alone, before the file system is touched.
    if (!sq_trans_write_file_path_acceptable(path))
        return refused(path);
    ServerFile file;
    // Declared after `file`, so on an early return the hidden name is removed first and the
    // descriptor closed afterwards.
    PendingName pending{root, avoid, {}};
    const int flags = O_WRONLY | (received.direct ? O_DIRECT : 0);
    file.fd = open_target(root, path, avoid, flags, &pending);
    file.direct = received.direct;
    if (file.fd == -1 && received.direct && errno == EINVAL) {
        // A file system without direct I/O (tmpfs): the page cache it is.
        file.fd = open_target(root, path, avoid, flags & ~O_DIRECT, &pending);
        file.direct = false;
    }
    // EXDEV stands for a target that may not be used, from the open beneath the root or from
    // open_target itself.
    if (file.fd == -1)
        return errno == EXDEV ? refused(path) : file_error("opening", path, errno);
    uint64_t position = 0;
    // An offset above INT64_MAX would turn negative in the cast, so it is caught before the seek.
    // No system call has failed then, which is why the message gets EINVAL in place of errno.
    if (received.offset != 0 &&
        (received.offset > static_cast<uint64_t>(INT64_MAX) ||
         !plat_file_seek(file.fd, static_cast<int64_t>(received.offset), 0, &position)))
        return file_error("positioning", path, received.offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno);
    // When this fails, an existing file keeps the pieces already written to it; only a new file
    // disappears as a whole.
    errstack_t *error = serve_commands(transaction, file, received.block_size, path);
    // Closed before the renaming, because a write error may show only at the close and must then
    // keep the file from getting its name.
    if (!file.close() && error == nullptr)
        error = file_error("closing", path, errno);
    if (error == nullptr && !pending.temporary.empty()) {
        std::string directory;
        std::string last;
        split_last(path, &directory, &last);
        // The target was missing at the open. If it exists by now the rename fails with EEXIST,
        // the other file stays and the hidden one is removed on return.
        if (!plat_file_rename_beneath(root.c_str(), pending.temporary.c_str(), last.c_str(), avoid))
            return errno == EEXIST ? es_create(SQ_ERROR_FILE_IO, "The file \"%s\" was created by another writer.",
                                                path.c_str())
                                   : file_error("naming", path, errno);
        // The hidden name is gone now; an empty string tells the destructor there is nothing to
        // remove.
        pending.temporary.clear();
    }
    return error;
}

}  // namespace

// ---- Client half ---------------------------------------------------------------------

void sq_trans_write_file_check(const sq_trans_write_file_t *object) {
    TL_ASSERT(object != nullptr, "Write file transaction is NULL.");
    // Keeps the reads below away from a null pointer where TL_ASSERT returns after reporting.
    if (object == nullptr)
        return;
    // One mark stands at the start of the object and one at its end, so an overrun from either
    // side or a use after the destroy is likely to show.
    TL_ASSERT(object->magic == SQ_TRANS_WRITE_FILE_MAGIC1, "Write file transaction MAG1.");
    TL_ASSERT(object->magic2 == SQ_TRANS_WRITE_FILE_MAGIC2, "Write file transaction MAG2.");
}

// Sends the parameters and hands out the object without waiting for the server. `*out` stays null
// on failure; on success the caller owns the object, while the transaction remains the client's.
errstack_t *sq_trans_write_file_client(sq_client_t *client, const sq_write_file_parameters_t *parameters,
                                       sq_trans_write_file_t **out) {
    *out = nullptr;
    transact_t *transaction = sq_client_get_transaction(client);
    try {
        const std::string offset = be64_bytes(parameters->offset);
        const std::string block_size = be64_bytes(parameters->block_size);
        tr_write_string_end(transaction, 0, "WriteFile");
        tr_write_string_end(transaction, CH_PATH, parameters->path);
        tr_write_end(transaction, CH_OFFSET, offset.data(), offset.size());
        tr_write_string_end(transaction, CH_DIRECT, parameters->direct ? "Yes" : "No");
        tr_write_end(transaction, CH_BLOCK_SIZE, block_size.data(), block_size.size());
        const int32_t compression = sq_client_get_compression(client);
        // Set before the first block, as both sides must switch channel 7 before data flows on it.
        if (compression != 0)
            tr_set_compression(transaction, CH_DATA, static_cast<uint32_t>(compression));
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    auto *object = static_cast<sq_trans_write_file_t *>(mem_alloc(sizeof(sq_trans_write_file_t)));
    *object = sq_trans_write_file_t{SQ_TRANS_WRITE_FILE_MAGIC1, transaction, transact_has_error(transaction), 0,
                                    SQ_TRANS_WRITE_FILE_MAGIC2};
    *out = object;
    return nullptr;
}

// Size and data go ahead of the command, so when the server counts the block its bytes are already
// on their way. An empty block is valid: it sends a size of zero and the command, and the server
// answers with an unchanged total. A returned error may belong to an earlier block, since the
// server's reply is noticed only after sending.
errstack_t *sq_trans_write_file_write(sq_trans_write_file_t *object, const void *data, uint64_t size) {
    sq_trans_write_file_check(object);
    if (object->closed)
        return closed_error();
    try {
        const std::string bytes = be64_bytes(size);
        tr_write(object->transaction, CH_SIZE, bytes.data(), bytes.size());
        tr_flush_channel(object->transaction, CH_SIZE);
        if (size != 0)
            tr_write(object->transaction, CH_DATA, data, size);
        tr_flush_channel(object->transaction, CH_DATA);
        return send_command(object, COMMAND_BLOCK);
    } catch (const tl::TransactError &) {
        return client_failure(object);
    }
}

// Gives the last known total even for a closed object. An error from the server is returned by the
// call that notices its end; later polls return null.
errstack_t *sq_trans_write_file_poll(sq_trans_write_file_t *object, uint64_t *progress) {
    sq_trans_write_file_check(object);
    *progress = object->progress;
    if (object->closed)
        return nullptr;
    try {
        bool ready = false;
        // A wait of zero: takes in what has arrived without blocking the caller.
        if (!transact_peer_ended(object->transaction))
            if (errstack_t *error = transact_wait_input(object->transaction, 0, &ready)) {
                object->closed = true;
                return error;
            }
        // A total is used only once all its eight bytes are there. Each call takes one, the oldest
        // waiting, so the reported progress can trail the server's.
        if (transact_get_available(object->transaction, CH_PROGRESS) >= 8) {
            const std::string bytes = sq_trans_take(object->transaction, CH_PROGRESS, 8);
            object->progress = be64_value(bytes);
        }
        *progress = object->progress;
        // Looked at after the progress, so a total that came ahead of the server's end is still
        // reported.
        return server_ended(object->transaction) ? close_after_server_end(object) : nullptr;
    } catch (const tl::TransactError &) {
        return client_failure(object);
    }
}

// Sends the command and then finishes. The finish waits for the server's end, so a null result
// means that the server synchronised the file after the blocks sent before.
errstack_t *sq_trans_write_file_sync(sq_trans_write_file_t *object) {
    sq_trans_write_file_check(object);
    if (object->closed)
        return closed_error();
    try {
        if (errstack_t *error = send_command(object, COMMAND_SYNC))
            return error;
    } catch (const tl::TransactError &) {
        return client_failure(object);
    }
    return sq_trans_write_file_finish(object);
}

// The server answers a carried out abort with a cancellation error, and the finish returns it. A
// non-null stack is therefore the usual outcome here and not a sign that the abort failed.
errstack_t *sq_trans_write_file_abort(sq_trans_write_file_t *object) {
    sq_trans_write_file_check(object);
    if (object->closed)
        return closed_error();
    try {
        if (errstack_t *error = send_command(object, COMMAND_ABORT))
            return error;
    } catch (const tl::TransactError &) {
        return client_failure(object);
    }
    return sq_trans_write_file_finish(object);
}

errstack_t *sq_trans_write_file_finish(sq_trans_write_file_t *object) {
    sq_trans_write_file_check(object);
    // The call that closed the object has already returned its error, so there is nothing left to
    // report.
    if (object->closed)
        return nullptr;
    errstack_t *error = nullptr;
    try {
        // Set first, so that a raise below still leaves an object that may be destroyed.
        object->closed = true;
        // This end is what the server's command loop takes as the completed transfer.
        tr_end(object->transaction);
        tr_wait_end(object->transaction);
        error = sq_trans_error_read(object->transaction, 0, 1);
        tr_finish(object->transaction);
    } catch (const tl::TransactError &) {
        // The server's error is kept if only the finish fails.
        if (error == nullptr)
            error = sq_trans_exception_error(object->transaction);
    }
    return error;
}

// Accepts null. Frees the object alone and leaves the transaction as it is.
void sq_trans_write_file_destroy(sq_trans_write_file_t *object) {
    if (object == nullptr)
        return;
    sq_trans_write_file_check(object);
    TL_ASSERT(object->closed, "Write file transaction must be closed.");
    // The changed marks make a later call on the freed object likely to fail its check.
    object->magic = SQ_TRANS_WRITE_FILE_DEAD1;
    object->magic2 = SQ_TRANS_WRITE_FILE_DEAD2;
    mem_free(object);
}

// ---- Server half ---------------------------------------------------------------------

bool sq_trans_write_file_path_acceptable(const std::string &path) {
    // A NUL inside the path would cut it short once it is passed on as a C string, so that another
    // file than the checked one would be opened.
    if (path.empty() || path.size() > PATH_MAX_BYTES || path[0] == '/' || path.find('\0') != std::string::npos)
        return false;
    // Goes through the components between slashes. "a/../b" is refused at its second component,
    // while "a/..b" passes, because only a component that is exactly ".." counts.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (std::string_view(path).substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool sq_trans_write_file_parse_parameters(const std::string &offset, const std::string &direct,
                                          const std::string &block_size, sq_write_file_received_t *out,
                                          const char **why) {
    *out = sq_write_file_received_t{0, false, 0};
    *why = "Error retrieving parameters.";
    // The server takes up to nine bytes for a number and four for the option, so a value that is
    // too long fails here too.
    if (offset.size() != 8 || block_size.size() != 8 || (direct != "Yes" && direct != "No"))
        return false;
    out->offset = be64_value(offset);
    out->direct = direct == "Yes";
    out->block_size = be64_value(block_size);
    if (out->block_size == 0) {
        *why = "Received block size of zero.";
        return false;
    }
    // A block size above the limit is refused with the general text. The limit also bounds the
    // piece buffer, whose size follows from it.
    return out->block_size <= SQ_WRITE_FILE_BLOCK_SIZE_MAX;
}

int32_t sq_trans_write_file_server(transact_t *transaction, log_t *log, const rope_t *root, uint32_t compression,
                                   const rope_t *avoid) {
    // Holds a stack only until the reply takes it; the handler at the end depends on this.
    errstack_t *error = nullptr;
    std::string full_path;
    try {
        // Before anything is read, so that no block byte can arrive ahead of the switch.
        if (compression != 0) {
            if (transact_get_available(transaction, CH_DATA) != 0)
                error = es_create(SQ_ERROR_NETWORK, "The server received data before the file was opened.");
            else
                tr_set_decompression(transaction, CH_DATA);
        }
        // A missing root and an empty one are treated alike: nothing may be written.
        const char *root_text = root != nullptr ? rope_get_string(root) : "";
        if (error == nullptr && (root_text[0] == '\0' || !sq_config_is_not_none(root_text))) {
            log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s",
                       "Received WRITE FILE transaction but FileWriteRoot not defined.");
            error = es_create(SQ_ERROR_FILE_IO, "%s", "Received WRITE FILE transaction but FileWriteRoot not defined.");
        }
        if (error == nullptr) {
            // One byte more than a path may have, so that a longer one is seen and refused.
            const std::string path = received_ended(transaction, CH_PATH, PATH_MAX_BYTES + 1);
            const std::string offset = received_ended(transaction, CH_OFFSET, 9);
            const std::string direct = received_ended(transaction, CH_DIRECT, 4);
            const std::string block_size = received_ended(transaction, CH_BLOCK_SIZE, 9);
            sq_write_file_received_t received{};
            const char *why = nullptr;
            std::string base = root_text;
            while (base.size() > 1 && base.back() == '/')
                base.pop_back();
            // Only for the log line at the end; the opening uses `base` and `path` apart. The root
            // "/srv/files//" with "a/b" gives "/srv/files/a/b", and the root "/" gives "/a/b".
            full_path = base + (base == "/" ? "" : "/") + path;
            if (!sq_trans_write_file_parse_parameters(offset, direct, block_size, &received, &why)) {
                log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s", why);
                // Compares the text, not the pointer, so that the general message is not logged
                // twice.
                if (why != std::string_view("Error retrieving parameters."))
                    log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s", "Error retrieving parameters.");
                error = es_create(SQ_ERROR_INVALID_ARGUMENT, "%s", why);
                es_push(error, "%s", "Error retrieving parameters.");
            } else {
                error = write_file(transaction, base, path, avoid != nullptr ? rope_get_string(avoid) : nullptr,
                                   received);
            }
        }
        // The reply takes the stack over, also when it raises: it must not be freed
        // again on the way out.
        errstack_t *reply = error;
        error = nullptr;
        const bool failed = sq_trans_server_reply(transaction, log, reply, 0, 1);
        tr_end(transaction);
        // After success the client's end has normally come already, as the command loop returned
        // on it. After a failure blocks may still be arriving.
        if (failed)
            wait_end_discarding(transaction);
        else
            tr_wait_end(transaction);
        tr_finish(transaction);
        if (failed)
            return SQ_SERVER_RESULT_ABORT;
    } catch (const tl::TransactError &) {
        // Reached with a stack only when the raise came before the reply took it over. The client
        // will not get it, so it is logged here.
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
        // Passed on after the clean-up, so the caller learns that the transaction broke.
        throw;
    }
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Replicated file %s %s %s.", full_path.c_str(),
               "from", peer_text(transaction).c_str());
    return SQ_SERVER_RESULT_OK;
}
