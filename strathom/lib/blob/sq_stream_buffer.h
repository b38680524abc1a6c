// Stream buffers: where a retrieve stream's background thread writes the data of an
// asynchronous retrieve request. A buffer is either plain memory (the caller's, or
// allocated and owned by the buffer) or a named shared-memory segment that a
// colocated client created: the segment is mapped on the first request for the
// buffer's address, through the server access when one is given (one counted mapping
// per key shared by all its connections), else attached directly. A shared buffer may
// be staged: the retrieve then writes into private memory, and the staged bytes go into
// the segment through its descriptor afterwards, so that a client that shrinks its
// segment meanwhile gets an error rather than a SIGBUS in the server.
//
// Lengths, offsets and keys come from clients: they are checked and refused with an
// error (code 8), never asserted on. A buffer is used by one thread at a time.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_stream_buffer".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_server_access_t;
struct tl_shared_memory_t;

constexpr uint32_t SQ_STREAM_BUFFER_MAGIC1 = 0x81B94C8A;
constexpr uint32_t SQ_STREAM_BUFFER_MAGIC2 = 0x8086728D;
constexpr uint32_t SQ_STREAM_BUFFER_DEAD1 = 0x7E46B375;
constexpr uint32_t SQ_STREAM_BUFFER_DEAD2 = 0x7F798D72;

// Buffer type words.
constexpr uint32_t SQ_STREAM_BUFFER_MEMORY = 0x7356DDCD;
constexpr uint32_t SQ_STREAM_BUFFER_SHARED = 0x43E5D61C;

// "stream buffer" in the object-type registry. Fields belong to this module.
struct sq_stream_buffer_t {
    uint32_t magic1;
    uint32_t type;
    uint8_t *address;               // first byte; NULL while a shared buffer is unmapped
    uint64_t length;
    rope_t *key;                    // shared only: owned copy of the segment's name
    uint32_t shared_kind;           // segment type passed to the attach
    tl_shared_memory_t *segment;    // mapped segment (the server access's when it maps)
    sq_server_access_t *access;     // borrowed, or NULL
    uint64_t offset;
    uint8_t owned;                  // the memory is freed with the buffer
    uint8_t *staging;               // staged shared only: owned private bytes at the offset
    uint64_t staging_length;
    uint32_t magic2;
};

// Asserts "p_stream_buffer is NULL.", "Magic 1.", "Magic 2.".
void sq_stream_buffer_check(const sq_stream_buffer_t *buffer);

// A memory buffer over `length` bytes of caller memory at `address` (not owned), offset 0.
sq_stream_buffer_t *sq_stream_buffer_create_memory(void *address, uint64_t length);
// A memory buffer over `length` newly allocated bytes, owned, in `*out`. A length of 0
// asserts "Zero buffer length."; memory that cannot be had is code 10009, `*out` NULL.
[[nodiscard]] errstack_t *sq_stream_buffer_alloc_memory(uint64_t length, sq_stream_buffer_t **out);
// True when `key` has this platform's segment-name form: "/" + a base name without
// '/' + six letters or digits.
bool sq_stream_buffer_key_is_valid(const char *key);
// A shared buffer of `length` bytes over segment `key` of type `kind`, not mapped yet,
// offset 0, in `*out`; `access` (may be NULL) is borrowed and must outlive the buffer.
// A key of another form is code 8 "Invalid shared memory segment name \"%s\".".
[[nodiscard]] errstack_t *sq_stream_buffer_create_shared(sq_server_access_t *access, const rope_t *key,
                                                         uint32_t kind, uint64_t length, sq_stream_buffer_t **out);
// Stages a shared buffer: from now on its address is `n` bytes of private memory
// (at most the remaining bytes, at least 1) standing for the segment at the offset.
// Memory that cannot be had is code 10009 and leaves the buffer unstaged. A staged
// buffer is never mapped for its address. Other types assert "Buffer type must be shared.".
[[nodiscard]] errstack_t *sq_stream_buffer_stage(sq_stream_buffer_t *buffer, uint64_t n);
// Writes the first `n` staged bytes into the segment at the offset through its
// descriptor (mapping it first when needed). A segment that is now smaller than the
// buffer's length or than offset + `n` is code 8 "Buffer length exceeds shared memory
// segment size.", as is a write the shrinking segment cuts short; a mapping failure is
// its own error. `n` beyond the staged bytes asserts "Staged length exceeded.".
[[nodiscard]] errstack_t *sq_stream_buffer_write_staged(sq_stream_buffer_t *buffer, uint64_t n);
// The address of the byte at the current offset in `*address`, which must hold NULL
// ("Null output buffer." for a NULL pointer, "Buffer container is in use." for a set
// one); of a staged buffer, its private memory. Maps a shared buffer on first use: the mapping's error is returned and the
// buffer stays unmapped; a segment smaller than the buffer is code 8 "Buffer length
// exceeds shared memory segment size." (the mapping dropped again).
[[nodiscard]] errstack_t *sq_stream_buffer_get_address(sq_stream_buffer_t *buffer, void **address);
// Length minus offset.
uint64_t sq_stream_buffer_get_remaining(const sq_stream_buffer_t *buffer);
uint32_t sq_stream_buffer_get_type(const sq_stream_buffer_t *buffer);
uint64_t sq_stream_buffer_get_offset(const sq_stream_buffer_t *buffer);
uint64_t sq_stream_buffer_get_length(const sq_stream_buffer_t *buffer);
// Sets the offset; one not below the length is code 8 "Offset exceeds length." and
// leaves the offset unchanged.
[[nodiscard]] errstack_t *sq_stream_buffer_set_offset(sq_stream_buffer_t *buffer, uint64_t offset);
// The key of a shared buffer (the buffer's); other types assert "Buffer type must be shared.".
const rope_t *sq_stream_buffer_get_key(const sq_stream_buffer_t *buffer);
// The kind of a shared buffer's segment; other types assert "Buffer type must be shared.".
uint32_t sq_stream_buffer_get_shared_kind(const sq_stream_buffer_t *buffer);
// Unmaps a mapped shared buffer (an unmap failure is logged at Warning on `log` when
// given), frees the key, staged and owned memory, stamps the dead words and frees the record.
void sq_stream_buffer_destroy(sq_stream_buffer_t *buffer, log_t *log);
