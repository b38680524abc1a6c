// Return addresses of the calling thread and their symbols (glibc backtrace,
// dladdr, and the GCC libbacktrace reader of debug information when it is linked).
#pragma once

#include <cstddef>
#include <cstdint>

// Prepares symbol resolution (loads the unwinder and, where available, the
// debug-information reader). False when it cannot. Call once, before resolving.
bool plat_backtrace_initialise();

// Stores up to `capacity` return addresses of the calling thread, innermost first,
// and returns their number. Any thread.
uint32_t plat_backtrace_capture(uint64_t *addresses, uint32_t capacity);

// One resolved frame. Texts are cut to their buffers; `line` is 0 when unknown.
struct plat_backtrace_frame_t {
    char file[256];      // source file, else the module (executable or library) path
    char function[512];  // demangled function name
    unsigned long line;
};

// Resolves a return address. False when no symbol is found for it. Any thread once
// initialised.
bool plat_backtrace_resolve(uint64_t address, plat_backtrace_frame_t *frame);

// True when source lines can be resolved at all (debug-information reader linked).
bool plat_backtrace_has_lines();
