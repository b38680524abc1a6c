// "WriteFile": a client writes a file on the server's machine, below the directory the
// server configuration names FileWriteRoot, block by block. The client writes the
// path, the file offset, the direct-I/O flag and the block size, then for each block
// its size (channel 6), its bytes (channel 7, with the connection's compression) and
// the command byte 1 (channel 5); command 2 aborts and 3 asks for a synchronisation
// point after the blocks sent so far. The server reports the bytes written so far
// after each block on channel 2 and the error reply on channels 0 and 1 at the end.
//
// The server opens the file beneath its root only: a path that is empty, absolute,
// holds a ".." component or a NUL byte, or leads through a symbolic link or into the
// store's own directory is refused with an error reply and the connection ends. A
// file that does not exist yet is written under a hidden name in its directory and
// takes its own name only once the transfer is complete (never replacing a file that
// appeared meanwhile), so an aborted or failed transfer, or a lost connection, leaves
// no partial file. An existing file is written in place.
//
// The client object is used by one thread at a time; the server half runs on the
// connection's server thread. Returned error stacks are the caller's. The server half
// raises tl::TransactError when the package fails, after closing the file.
#pragma once

#include <cstdint>
#include <string>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_client_t;
struct transact_t;

// The largest block size a client may announce: it sizes the server's piece buffer.
constexpr uint64_t SQ_WRITE_FILE_BLOCK_SIZE_MAX = 64ull << 20;

struct sq_write_file_parameters_t {
    const char *path;  // relative to the server's FileWriteRoot
    uint64_t offset;
    uint32_t block_size;
    bool direct;
    bool sync_at_end;
};

constexpr uint32_t SQ_TRANS_WRITE_FILE_MAGIC1 = 0xD16252B1;
constexpr uint32_t SQ_TRANS_WRITE_FILE_MAGIC2 = 0xE342B253;
constexpr uint32_t SQ_TRANS_WRITE_FILE_DEAD1 = 0x2E9DAD4E;
constexpr uint32_t SQ_TRANS_WRITE_FILE_DEAD2 = 0x1CBD4DAC;

struct sq_trans_write_file_t {
    uint32_t magic;
    transact_t *transaction;
    bool closed;        // the transaction is over (or failed): nothing more is sent
    uint64_t progress;  // the last byte total the server reported
    uint32_t magic2;
};

// ---- Client half -------------------------------------------------------------------

// Opens the transaction on `client` and stores the new object in `*out` (NULL on
// failure).
[[nodiscard]] errstack_t *sq_trans_write_file_client(sq_client_t *client, const sq_write_file_parameters_t *parameters,
                                                     sq_trans_write_file_t **out);
// Sends one block of `size` bytes. When the server has already ended the transaction
// its error reply is returned and the object is closed.
[[nodiscard]] errstack_t *sq_trans_write_file_write(sq_trans_write_file_t *object, const void *data, uint64_t size);
// Takes waiting input without blocking and stores the progress in `*progress`.
[[nodiscard]] errstack_t *sq_trans_write_file_poll(sq_trans_write_file_t *object, uint64_t *progress);
// Command 3, then finish.
[[nodiscard]] errstack_t *sq_trans_write_file_sync(sq_trans_write_file_t *object);
// Command 2, then finish: the server answers 10017.
[[nodiscard]] errstack_t *sq_trans_write_file_abort(sq_trans_write_file_t *object);
// Ends the transaction unless closed and returns the server's reply; marks closed.
[[nodiscard]] errstack_t *sq_trans_write_file_finish(sq_trans_write_file_t *object);
// Frees a closed object (an open one asserts "Write file transaction must be closed.").
void sq_trans_write_file_destroy(sq_trans_write_file_t *object);
// Magic checks, assertions of module "sq_trans_write_file".
void sq_trans_write_file_check(const sq_trans_write_file_t *object);

// ---- Server half -------------------------------------------------------------------

// The path as received, checked for the server: empty, absolute, a ".." component, a
// NUL byte or more than 4,096 bytes give false.
bool sq_trans_write_file_path_acceptable(const std::string &path);

// The parameters received on channels 2 to 4 (offset, direct I/O, block size).
struct sq_write_file_received_t {
    uint64_t offset;
    bool direct;
    uint64_t block_size;
};
// Parses the three channel contents; false with `*why` (a static text) when bad: an
// offset or block size not of 8 bytes, a flag other than "Yes"/"No", a block size of
// 0 ("Received block size of zero.") or above SQ_WRITE_FILE_BLOCK_SIZE_MAX.
bool sq_trans_write_file_parse_parameters(const std::string &offset, const std::string &direct,
                                          const std::string &block_size, sq_write_file_received_t *out,
                                          const char **why);

// Server half: `root` is the FileWriteRoot (NULL or "none": not configured),
// `compression` the connection's agreed compression (0: none), `avoid` the store's
// directory (may be NULL), which is never written into. SQ_SERVER_RESULT_OK after a
// successful transfer; SQ_SERVER_RESULT_ABORT after any error reply (the connection
// ends).
int32_t sq_trans_write_file_server(transact_t *transaction, log_t *log, const rope_t *root, uint32_t compression,
                                   const rope_t *avoid);
