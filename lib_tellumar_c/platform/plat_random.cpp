#include "platform/plat_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

int plat_random_fill(void *buffer, size_t length) {
    auto *out = static_cast<uint8_t *>(buffer);
    // Requests above 256 bytes may return short or be interrupted by a signal.
    while (length > 0) {
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}
