// The playback chunk parser (id 7, "Playback_Flex5"): cuts a stream of mock
// chunklets (chunking/tl_mocklet.h) exactly at their boundaries, and other data
// before the next mock header or as Flex5-02 cuts it. It wraps Flex5-02: state,
// lengths, availability and the identity answer are those of the wrapped parser,
// whose parse also runs on every call so that the cost matches a real Flex5 parse.
//
// A state is used by one thread at a time. Failures are fatal assertions of module
// "pf_playback".
#pragma once

#include <cstdint>

// The entry function ("Playback_Flex5-01").
uint64_t pf_playback_flex5(int32_t operation, void *state, void *context, uint64_t argument);
