#include "platform/plat_error.h"

#include <cerrno>
#include <cstring>

namespace {

// strerror_r comes in two forms: GNU returns the text (maybe a static string),
// XSI returns 0 after filling the buffer.
[[maybe_unused]] const char *strerror_result(char *text, char *) { return text; }
[[maybe_unused]] const char *strerror_result(int result, char *buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

int plat_error_get() { return errno; }

void plat_error_set(int error) { errno = error; }

const char *plat_error_text(int error, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return nullptr;
    buffer[0] = '\0';
    int saved = errno;  // reading the text must not change the caller's last error
    const char *text = strerror_result(strerror_r(error, buffer, size), buffer);
    errno = saved;
    return text;
}
