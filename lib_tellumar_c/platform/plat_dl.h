// The system's dynamic loader (dlopen, dlsym, dlclose). On failure the loader's text
// is copied into `error` (`size` bytes, NUL-terminated). Any thread.
#pragma once

#include <cstddef>

// Loads `file` with every symbol bound at once and kept local; NULL on failure.
void *plat_dl_open(const char *file, char *error, size_t size);
// False when `symbol` is not defined by the library (a symbol whose value is NULL is
// found: true with NULL).
bool plat_dl_symbol(void *handle, const char *symbol, void **address, char *error, size_t size);
bool plat_dl_close(void *handle, char *error, size_t size);
