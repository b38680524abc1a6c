// The thread's last system error (errno) and the system's text for an error number.
#pragma once

#include <cstddef>

// errno of the calling thread.
int plat_error_get();
void plat_error_set(int error);

// Writes the system's text for `error` (strerror_r) into `buffer` of `size` bytes
// and returns it, or returns NULL when the system gives none. Any thread.
const char *plat_error_text(int error, char *buffer, size_t size);
