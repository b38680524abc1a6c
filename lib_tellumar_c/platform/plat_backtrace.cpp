#include "platform/plat_backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// With TL_HAVE_LIBBACKTRACE (GCC's libbacktrace linked), source files, lines and the
// names of hidden and static functions come from the debug information; otherwise
// dladdr finds exported symbols only and lines stay unknown.
// libbacktrace's headers sit in GCC's private include folder, which clang does not
// search: a clang build (the fuzz targets) falls back to dladdr.
#if defined(TL_HAVE_LIBBACKTRACE) && !__has_include(<backtrace-supported.h>)
#undef TL_HAVE_LIBBACKTRACE
#endif
#if defined(TL_HAVE_LIBBACKTRACE)
#include <backtrace-supported.h>
#include <backtrace.h>
#endif

namespace {

#if defined(TL_HAVE_LIBBACKTRACE)
std::atomic<backtrace_state *> g_state{nullptr};

void ignore_error(void *, const char *, int) {}

struct lookup_t {
    const char *file;
    const char *function;
    int line;
};

// Called once per inlining level, innermost first: keep the first named one.
int on_line(void *data, uintptr_t, const char *file, int line, const char *function) {
    auto *lookup = static_cast<lookup_t *>(data);
    if (function == nullptr)
        return 0;
    *lookup = {file, function, line};
    return 1;
}

void on_symbol(void *data, uintptr_t, const char *name, uintptr_t, uintptr_t) {
    auto *lookup = static_cast<lookup_t *>(data);
    if (name != nullptr && lookup->function == nullptr)
        lookup->function = name;
}
#endif

void copy_text(char *to, size_t size, const char *text) { snprintf(to, size, "%s", text != nullptr ? text : ""); }

// Demangles a C++ name into `to`; other names are copied as they are.
void copy_function(char *to, size_t size, const char *name) {
    int status = -1;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    copy_text(to, size, status == 0 && plain != nullptr ? plain : name);
    free(plain);  // the C++ run time allocates it with malloc
}

}  // namespace

bool plat_backtrace_initialise() {
    // The first backtrace() loads the unwinder; do it here rather than in a later,
    // possibly failing, context.
    void *frame[1];
    backtrace(frame, 1);
#if defined(TL_HAVE_LIBBACKTRACE)
    if (g_state.load() == nullptr) {
        // libbacktrace offers no way to free a state; one serves the process.
        backtrace_state *state = backtrace_create_state(nullptr, BACKTRACE_SUPPORTS_THREADS, ignore_error, nullptr);
        if (state == nullptr)
            return false;
        g_state.store(state);
    }
#endif
    return true;
}

uint32_t plat_backtrace_capture(uint64_t *addresses, uint32_t capacity) {
    void *frames[64];
    const int wanted = static_cast<int>(capacity < 64 ? capacity : 64);
    const int count = wanted > 0 ? backtrace(frames, wanted) : 0;
    for (int i = 0; i < count; ++i)
        addresses[i] = reinterpret_cast<uintptr_t>(frames[i]);
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

bool plat_backtrace_resolve(uint64_t address, plat_backtrace_frame_t *frame) {
    frame->file[0] = '\0';
    frame->function[0] = '\0';
    frame->line = 0;
    if (address == 0)
        return false;
    // A return address points after the call; its line is the one of the byte before.
    const uintptr_t pc = static_cast<uintptr_t>(address) - 1;
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    const bool in_module = dladdr(reinterpret_cast<void *>(pc), &info) != 0;
    if (in_module)
        copy_text(frame->file, sizeof frame->file, info.dli_fname);
    const char *function = in_module ? info.dli_sname : nullptr;
#if defined(TL_HAVE_LIBBACKTRACE)
    if (backtrace_state *state = g_state.load()) {
        lookup_t lookup{nullptr, nullptr, 0};
        backtrace_pcinfo(state, pc, on_line, ignore_error, &lookup);
        if (lookup.function == nullptr)
            backtrace_syminfo(state, pc, on_symbol, ignore_error, &lookup);
        if (lookup.file != nullptr && lookup.line > 0) {
            copy_text(frame->file, sizeof frame->file, lookup.file);
            frame->line = static_cast<unsigned long>(lookup.line);
        }
        if (lookup.function != nullptr)
            function = lookup.function;
    }
#endif
    if (function == nullptr || function[0] == '\0')
        return false;
    copy_function(frame->function, sizeof frame->function, function);
    return true;
}

bool plat_backtrace_has_lines() {
#if defined(TL_HAVE_LIBBACKTRACE)
    return true;
#else
    return false;
#endif
}
