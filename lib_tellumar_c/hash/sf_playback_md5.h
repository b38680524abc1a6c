// The "Playback_MD5" signature function (type 11), a test signature: the digest a
// mock chunklet of a playback stream records in its header (chunking/tl_mocklet.h),
// so that recorded streams are stored under the hashes they were recorded with, and
// MD5 for any other data. Digest 16 bytes. The last block fed decides: a block that
// is one whole mock with a 16-byte digest gives that digest, any other gives the MD5
// of everything fed (which, while the simulate-work switch is on, includes the mocks).
// Stateless module; see hash/signature.h.
#pragma once

#include <cstdint>

#include "hash/sf_md5.h"
#include "hash/signature.h"

// The running state (the row's state size).
struct sf_playback_md5_state_t {
    uint8_t stored[32];          // digest taken from a mock (16 bytes used)
    uint8_t found;               // the last block was a mock
    const sg_descriptor *md5;    // the md5 row (type 9)
    sf_md5_context_t md5_state;  // MD5 of the bytes fed
};

// Copy and batch slots; the answers are the md5 row's.
const sg_descriptor *sf_playback_md5_descriptor();
