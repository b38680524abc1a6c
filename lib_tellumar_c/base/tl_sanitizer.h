// TL_ADDRESS_SANITIZER is 1 in a build under AddressSanitizer, whichever compiler:
// GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TL_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef TL_ADDRESS_SANITIZER
#define TL_ADDRESS_SANITIZER 0
#endif
