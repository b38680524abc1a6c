// The buffer object behind dstx_buffer, with the check and the release that the
// store and retrieve families use. Buffers take no lock: one call at a time.
#pragma once

#include "dstx2_frame.h"
#include "files/file.h"

struct dstx_buffer {
    uint32_t magic1;
    uint32_t kind;             // DSTX2_BUFFER_ word
    const dstx_tag *tag;       // tag kind: the caller's, not copied
    char *file_name;           // file kind: owned copy
    file_t *file;              // file kind: NULL when attached with DSTX2_FLAG_NO_OPEN
    uint32_t block_size;       // 512 unless set by a file attach
    uint8_t direct;            // attached with DSTX2_FLAG_BLOCK_SIZE
    uint64_t position;
    void *memory;              // memory kind: the caller's, not copied
    uint64_t length;           // memory and shared-memory kinds
    char *key;                 // shared-memory kind: owned copy
    uint32_t segment_type;     // shared-memory kind: 2 (POSIX)
    uint32_t error_class;      // 1: file errors re-coded as store errors
    uint64_t expected_mtime;   // DSTX2_NO_MTIME for none
    uint32_t magic2;
};

// 0, or 142949813 with "name() failed: NULL buffer passed." / "... Corrupted buffer passed.".
uint32_t dstx2_buffer_check(const dstx_buffer *buffer, const char *name, char **message);
// Closes an open file, frees the owned texts and makes the buffer detached; the
// close's error (caller owns it) or NULL. REQUIRES: attached.
[[nodiscard]] errstack_t *dstx2_buffer_release(dstx_buffer *buffer);
