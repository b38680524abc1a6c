// Mock chunklets: records that stand for a recorded chunklet in a playback stream.
//
// A mock carries the length of the chunklet it stands for (its own total length),
// the size the chunklet would have after compression and its digest, padded with
// the text "MOCKTANK" instead of real data (all integers little-endian):
//
//   0  u32  magic 0xE547D444 (bytes 44 D4 47 E5)
//   4  u32  length of this mock in bytes
//   8  u32  compressed length; 0 when the chunklet is not to be compressed
//   12 u8   flags: bit 0 set when the chunklet is to be compressed
//   13 u8   digest length h, at most 32
//   14 h    digest
//   14+h    fill: "MOCKTANK" repeated, the last copy cut to fit
//
// A segment stream is what the playback compression makes of a chunklet buffer:
// {u32 magic 0x8F7118DB, u32 total size of the stream, u32 input size} followed by
// segments, each a u32 length n and n bytes. Mock segments are cut to their
// compressed length on the way in and regain their whole fill on the way out.
//
// Everything here is a pure function of its arguments except the process-wide
// simulate-work switch, which any thread may read without a lock. Readers and the
// conversion never read or write outside the buffers they are given, whatever the
// bytes say. Broken preconditions are assertions of module "tl_mocklet".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t TL_MOCKLET_MAGIC = 0xE547D444;
constexpr uint32_t TL_MOCKLET_STREAM_MAGIC = 0x8F7118DB;
// Bytes of a mock header before its digest, and of a segment stream's header.
constexpr uwide TL_MOCKLET_HEADER_SIZE = 14;
constexpr uwide TL_MOCKLET_STREAM_HEADER_SIZE = 12;
constexpr uwide TL_MOCKLET_MAX_DIGEST = 32;
// The compressed length that `tl_mocklet_build` takes for "not compressed".
constexpr uint32_t TL_MOCKLET_NOT_COMPRESSED = 0xFFFFFFFF;
// Flag bit: the chunklet is to be compressed.
constexpr uint8_t TL_MOCKLET_FLAG_COMPRESSED = 0x01;

// A mock header as read or to be written.
struct tl_mocklet_header_t {
    uint32_t length;             // total length of the mock
    uint32_t compressed_length;  // 0 when not compressed
    uint8_t flags;               // TL_MOCKLET_FLAG_COMPRESSED
    uint8_t digest_length;       // at most 32
    uint8_t digest[TL_MOCKLET_MAX_DIGEST];
};

// Writes a whole mock of `length` bytes to `output`: the header (compressed length 0
// and the flag clear when `compressed_length` is TL_MOCKLET_NOT_COMPRESSED) and the
// fill. Asserts "Playback chunklet is too small." when length is below 14 + h,
// "Compressed playback chunklet is too small." when a compressed length is below
// 14 + h. `digest` holds `digest_length` bytes (a length above 32 makes a mock that
// no reader accepts).
void tl_mocklet_build(uint32_t length, uint32_t compressed_length, uint8_t digest_length, const void *digest,
                      void *output);

// True with the header in `*header` when the `count` bytes start with a well-formed
// header: at least 14 bytes, the magic, h at most 32 and 14 + h bytes present.
bool tl_mocklet_read_header(const void *bytes, uwide count, tl_mocklet_header_t *header);
// Writes the 14 + h header bytes; false (nothing written) when `capacity` is below
// 14 + h or the record's digest length is above 32.
bool tl_mocklet_write_header(const tl_mocklet_header_t *header, void *output, uwide capacity);
// True when the `count` bytes start with a well-formed header.
bool tl_mocklet_is_mock(const void *bytes, uwide count);
// True, with the `width` digest bytes copied to `output`, when the `count` bytes are
// one whole mock with a digest of that width: count at least width + 14, the magic,
// a recorded digest length equal to `width` and a recorded length equal to `count`.
// Otherwise false and `output` untouched.
bool tl_mocklet_get_digest(const void *bytes, uwide count, void *output, uwide width);

// Segment conversion. Compress (`compress` true): the segments of `input` become a
// segment stream in `output`, mock segments cut to their compressed length; the
// stream header is written whenever `capacity` holds it, whatever the result.
// Expand: a segment stream in `input` becomes its segments again, mock segments with
// their whole fill. True when the input was consumed exactly; `*out_size` is the
// number of bytes written. False on any malformed input or when `capacity` is short.
bool tl_mocklet_convert(const void *input, uwide input_size, void *output, uwide capacity, bool compress,
                        uwide *out_size);

// The process-wide switch that makes the playback compression and the playback MD5
// signature do the real work as well (on at process start). Only
// `tl_mocklet_simulate_work_off` changes it; any thread.
bool tl_mocklet_simulate_work();
void tl_mocklet_simulate_work_off();
