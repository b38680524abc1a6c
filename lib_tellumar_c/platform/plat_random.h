// The system's random source (getrandom): unpredictable bytes for anything an
// attacker could guess (keys, challenges, session secrets, seeds of security
// material). Reproducible sequences use `tl_random_t` instead.
#pragma once

#include <cstddef>

// Fills `length` bytes from the kernel's random source, waiting until it is seeded
// (only ever at early boot). 0 on success, else the errno of the failure with the
// buffer's contents undefined. Safe from any thread.
int plat_random_fill(void *buffer, size_t length);
