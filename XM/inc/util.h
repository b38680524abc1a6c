// XM library helpers: bounded string copy, time of day, reentrant tokenizer, MD5.
// All functions are thread-safe (they keep no shared state).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// Copies at most size - 1 bytes of `src`, terminated, and, when size > 0, always writes a
// terminator at dst[size - 1] as well. Returns strlen(src) + 1.
size_t xm_strlcpy(char *dst, const char *src, size_t size);

// Stores the system time (seconds and microseconds since 1970) in *tv; nothing when tv is
// null. The second argument is ignored. Returns 0.
int xm_gettimeofday(struct timeval *tv, void *unused);

// The C library's reentrant tokenizer (strtok_r).
char *xm_strtok_r(char *str, const char *delim, char **saveptr);

// MD5 (RFC 1321). The context holds the 64-bit bit count, the four state words and a
// 64-byte block buffer.
struct xm_md5_ctx {
    uint64_t count;
    uint32_t state[4];
    uint8_t buffer[64];
};
typedef struct xm_md5_ctx xm_md5_ctx_t;

void xm_md5_init(xm_md5_ctx_t *ctx);
void xm_md5_update(xm_md5_ctx_t *ctx, const void *data, size_t len);
// Writes the 16-byte digest and leaves the context wiped.
void xm_md5_final(xm_md5_ctx_t *ctx, uint8_t digest[16]);
