// Playback LZJB (compression algorithm 10): the compression of playback streams.
//
// A chunklet buffer whose segments are mock chunklets (chunking/tl_mocklet.h) becomes
// a segment stream in which each mock is cut to its recorded compressed length, so
// that a store sees the compressed sizes that were recorded; any other source is
// LZJB-compressed. While the simulate-work switch is on, every compression also runs
// a real LZJB pass first so that its cost is spent.
//
// No allocation, no shared state beyond the switch; safe from any thread on distinct
// buffers.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Compresses `source` into at most `capacity` bytes; true with the body's size in
// `*out_size`. A source that is a segment stream of mocks gives its segment stream;
// a source that cannot be converted but starts (after its first four bytes) with a
// mock header fails, so the chunklet is stored; anything else is LZJB's result.
bool cf_playback_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                          uwide *out_size);
// Decodes `body` into exactly `expected_length` bytes of `destination`: a segment
// stream that expands to exactly that length, else LZJB. False when neither decodes.
// Never reads or writes outside the two buffers, whatever the body says.
bool cf_playback_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);
