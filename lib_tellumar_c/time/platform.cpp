/*
 * Turns platform numbers into operating-system names and back through one table indexed by number;
 * "*" is handled apart because it has no table name.
 */
#include "time/platform.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "platform";

namespace {

// Entries follow the enum order, e.g. kNames[PL_LINUX] is slot 10; slot 0 is null, so both
// functions start at PL_OPENVMS_VAX.
constexpr const char *kNames[PL_UNKNOWN] = {
    nullptr,   "OpenVMS VAX", "OpenVMS Alpha", "Solaris", "Tru64 Unix", "HP-UX",   "Ultrix",
    "IRIX",    "Win32",       "BSD/OS",        "Linux",   "AIX",        "FreeBSD", "NetBSD",
    "OpenBSD", "Non-Stop Kernel", "Darwin",
};

}  // namespace

const char *pl_str(uint32_t number) {
    if (number < PL_OPENVMS_VAX || number > PL_DARWIN) {
        TL_FAIL("pl_str: Argument.");
        return nullptr;
    }
    return kNames[number];
}

uint32_t pl_num(const char *name) {
    if (name == nullptr)
        return PL_UNKNOWN;
    if (std::strcmp(name, "*") == 0)
        return PL_ANY;
    for (uint32_t number = PL_OPENVMS_VAX; number <= PL_DARWIN; ++number)
        if (std::strcmp(name, kNames[number]) == 0)
            return number;
    return PL_UNKNOWN;
}
