// Read-ahead thread: a one-slot worker that reads the next buffer of an open file
// while the caller works on the previous one.
//
// Protocol: the awake variable is the only signal (1 idle, 0 a read is loaded). The
// caller loads a buffer, later waits for it, and double-buffers: load A, wait, load
// B, work on A while B is read. The buffer stays the caller's; the worker touches it
// only between load and the end of the read. One caller thread per worker. The
// worker ends by itself after a read of 0 bytes (end of file) or a failed read; the
// failure is parked and handed over by the next wait. Misuse is an assertion of
// module "read_thread".
#pragma once

#include <cstdint>

#include "base/errstack.h"

struct file_t;
struct log_t;
struct mutex_variable_t;
struct tl_thread_t;

constexpr uint32_t READ_THREAD_MAGIC1 = 0xD4F0CF84;
constexpr uint32_t READ_THREAD_MAGIC2 = 0xE1844E90;
constexpr uint32_t READ_THREAD_DEAD1 = 0x2B0F307B;
constexpr uint32_t READ_THREAD_DEAD2 = 0x1E7BB16F;

// "read thread" in the object-type registry. Fields belong to this module; those
// below `awake` are handed between the threads by the awake variable alone.
struct read_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;       // "read_thread"
    mutex_variable_t *awake;   // "read thread awake variable"
    log_t *log;                // the caller's; may be NULL
    file_t *file;              // the caller's open file
    void *buffer;              // loaded read; the caller's
    uint32_t length;
    uint64_t bytes_read;       // by the last read
    uint8_t end_of_file;       // a read returned 0 bytes
    uint8_t stop;              // set by destroy
    uint8_t error;             // a read failed
    errstack_t *error_stack;   // the failed read's, until a wait takes it
    uint32_t magic2;
};

// Creates an idle worker reading `file` (which stays the caller's and must stay open
// until destroy) and stores it in `*out`. Failures (code 50010, creating the awake
// variable or launching the thread) leave nothing behind and `*out` NULL.
[[nodiscard]] errstack_t *read_thread_create(read_thread_t **out, log_t *log, file_t *file);

// Hands over the next read of up to `length` bytes into `buffer` and returns at once.
// Asserts "Attempt to load when thread is busy.", "Attempt to load when thread is in
// error." and "Attempt to load after reaching EOF." in this order.
void read_thread_load(read_thread_t *thread, void *buffer, uint32_t length);

// Waits for the loaded read (not when the worker is in error) and reports the bytes
// read and the end-of-file flag. Returns the parked error stack, if any; the caller
// then owns it.
[[nodiscard]] errstack_t *read_thread_wait(read_thread_t *thread, uint64_t *bytes, bool *end_of_file);

// Stops and joins the worker (a loaded read that has not started is dropped), frees a
// parked error and the object. The file stays open.
void read_thread_destroy(read_thread_t *thread);

// Asserts "Thread is NULL.", "Mag1.", "Mag2." in this order.
void read_thread_check(const read_thread_t *thread);
