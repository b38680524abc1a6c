// Exported storage interface of dstx64. Every function returns a status code
// (0 for success).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSTX2_API __attribute__((visibility("default")))

// Version of the library as "major.minor.patch"; the text is static.
DSTX2_API const char *dstx2_version(void);

#ifdef __cplusplus
}
#endif
