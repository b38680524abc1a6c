// Write-behind thread: a one-slot worker that writes the last buffer to an open file
// while the caller fills the next one.
//
// Protocol: the awake variable is the only signal (1 idle, 0 a write is handed
// over). The caller double-buffers: write A, wait, write B, fill A while B is
// written. The buffer stays the caller's; the worker touches it only between the
// hand-over and the end of the write. One caller thread per worker. The worker ends
// by itself after a failed write; the failure is parked and handed over by the next
// wait. Misuse is an assertion of module "write_thread".
#pragma once

#include <cstdint>

#include "base/errstack.h"

struct file_t;
struct log_t;
struct mutex_variable_t;
struct tl_thread_t;

constexpr uint32_t WRITE_THREAD_MAGIC1 = 0xDD4E72A6;
constexpr uint32_t WRITE_THREAD_MAGIC2 = 0xE00F2157;
constexpr uint32_t WRITE_THREAD_DEAD1 = 0x22B18D59;
constexpr uint32_t WRITE_THREAD_DEAD2 = 0x1FF0DEA8;

// "write thread" in the object-type registry. Fields belong to this module.
struct write_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;       // "write_thread"
    mutex_variable_t *awake;   // "write thread awake variable"
    log_t *log;                // the caller's; may be NULL
    file_t *file;              // the caller's open file
    const void *buffer;        // handed-over write; the caller's
    uint32_t length;
    uint8_t stop;              // set by destroy
    uint8_t error;             // a write failed
    errstack_t *error_stack;   // the failed write's, until a wait takes it
    uint32_t magic2;
};

// Creates an idle worker writing to `file` (which stays the caller's and must stay
// open until destroy) and stores it in `*out`. Failures (code 50010, creating the
// awake variable or launching the thread) leave nothing behind and `*out` NULL.
[[nodiscard]] errstack_t *write_thread_create(write_thread_t **out, log_t *log, file_t *file);

// Hands over the write of the `length` bytes at `buffer` and returns at once. Asserts
// "write_thread_write: Attempt to write when thread is busy." and "write_thread_write:
// Attempt to write when thread is in error.".
void write_thread_write(write_thread_t *thread, const void *buffer, uint32_t length);

// Waits for the handed-over write (not when the worker is in error). Returns the
// parked error stack, if any; the caller then owns it.
[[nodiscard]] errstack_t *write_thread_wait(write_thread_t *thread);

// The length of the last buffer handed over (bytes written after a successful wait).
uint32_t write_thread_get_length(const write_thread_t *thread);

// Stops and joins the worker, frees a parked error and the object; the file stays
// open. A handed-over write that has not started is dropped: wait before destroying.
void write_thread_destroy(write_thread_t *thread);

// Asserts "write_thread_check: Thread is NULL.", "write_thread_check: Mag1.",
// "write_thread_check: Mag2." in this order.
void write_thread_check(const write_thread_t *thread);
