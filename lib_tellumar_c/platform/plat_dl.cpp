/*
 * Wraps the dynamic loader so that a failure comes back as text in the caller's buffer, cut to
 * fit.
 */
#include "platform/plat_dl.h"

#include <dlfcn.h>

#include <cstdio>

// The loader keeps its last error per thread; it is read (and cleared) once.
static void take_error(char *error, size_t size) {
    const char *text = dlerror();
    std::snprintf(error, size, "%s", text != nullptr ? text : "Unknown dynamic loader error.");
}

void *plat_dl_open(const char *file, char *error, size_t size) {
    dlerror();
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        take_error(error, size);
    return handle;
}

bool plat_dl_symbol(void *handle, const char *symbol, void **address, char *error, size_t size) {
    // Clears any older error, since a NULL address may be valid and only dlerror tells failure.
    dlerror();
    *address = dlsym(handle, symbol);
    const char *text = dlerror();
    if (text == nullptr)
        return true;
    // take_error would not work here: the text is already consumed, so it would write the
    // fallback.
    std::snprintf(error, size, "%s", text);
    *address = nullptr;
    return false;
}

bool plat_dl_close(void *handle, char *error, size_t size) {
    dlerror();
    if (dlclose(handle) == 0)
        return true;
    take_error(error, size);
    return false;
}
