// Platform numbers and their operating-system names. Pure, any thread; broken
// preconditions are assertions of module "platform".
#pragma once

#include <cstdint>

enum : uint32_t {
    PL_ANY = 0,  // "*"
    PL_OPENVMS_VAX = 1,
    PL_OPENVMS_ALPHA = 2,
    PL_SOLARIS = 3,
    PL_TRU64_UNIX = 4,
    PL_HP_UX = 5,
    PL_ULTRIX = 6,
    PL_IRIX = 7,
    PL_WIN32 = 8,
    PL_BSD_OS = 9,
    PL_LINUX = 10,
    PL_AIX = 11,
    PL_FREEBSD = 12,
    PL_NETBSD = 13,
    PL_OPENBSD = 14,
    PL_NON_STOP_KERNEL = 15,
    PL_DARWIN = 16,
    PL_UNKNOWN = 17,  // a name not in the table
};

// Name of platform 1-16; any other number asserts "pl_str: Argument." and gives NULL.
const char *pl_str(uint32_t number);
// Number whose name equals `name` exactly (case matters); PL_ANY for "*", PL_UNKNOWN
// for anything else (NULL included).
uint32_t pl_num(const char *name);
