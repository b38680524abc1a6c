// The "random" signature function (type 12), a test signature: every retrieval is 16
// fresh random bytes, with or without feeding in between, so no two chunklets ever
// match. Its answer is "NOTHING" for every test, which no digest matches, so its
// standard self-test fails at test 0 by design.
//
// One process-wide MT19937 generator behind the mutex "sf_random" serves every
// instance on every thread. `sf_random_initialise` must have run (library start-up)
// before the first retrieval; a retrieval before it is an assertion of module
// "sf_random".
#pragma once

#include "hash/signature.h"

// Seeds the generator from the local time ((packed date-time + microseconds) mod
// 2^32) and sets up the mutex "sf_random". Called once by the library's start-up;
// a later call (a restarted library) sets both up again. Nothing ends them.
// REQUIRES: no random retrieval is running.
void sf_random_initialise();

const sg_descriptor *sf_random_descriptor();
