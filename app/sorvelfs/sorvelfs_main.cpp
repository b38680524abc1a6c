// Filesystem daemon. Until the mount lands it reports the library it runs on.
#include <cstdio>

#include "dstx2.h"

int main() {
    std::printf("sorvelfs: dstx64 %s; mounting is not available in this build\n", dstx2_version());
    return 1;
}
