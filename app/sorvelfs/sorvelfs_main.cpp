// Filesystem daemon. Until the mount lands it reports the library it runs on.
#include <cstdio>

#include "dstx2.h"

int main() {
    char *message = nullptr;
    uint32_t status = dstx2_initialize("DSTX_SFS", &message);
    if (status != 0) {
        std::printf("sorvelfs: dstx2_initialize failed: %s (%s)\n", dstx2_strerror(status), message ? message : "");
        if (message != nullptr) dstx2_free_error_string(message);
        return 1;
    }
    std::printf("sorvelfs: %s; mounting is not available in this build\n", dstx2_get_version_string());
    message = nullptr;
    if (dstx2_finalize(&message) != 0 && message != nullptr) {
        std::printf("sorvelfs: %s\n", message);
        dstx2_free_error_string(message);
    }
    return 1;
}
