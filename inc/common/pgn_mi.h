// MI status codes, their names and their translation into errno values.
#pragma once

#include <cstdint>

// Status words of the appliance's MI service: 0, MI_STS_BASE + n, or a plain errno value.
enum mi_status : int32_t {
    MI_STS_EOK = 0,
    MI_STS_BASE = 0x21e00000,
    MI_STS_EINVAL = 0x21e00001,
    MI_STS_EMALLOC = 0x21e00002,
    MI_STS_EASYNCOPS = 0x21e00003,
    MI_STS_EASYNCDATA = 0x21e00004,
    MI_STS_EBUSY = 0x21e00005,
    MI_STS_EEXIST = 0x21e00006,
    MI_STS_ECLIENTVERSION = 0x21e00007,
    MI_STS_EPLUGINVERSION = 0x21e00008,
    MI_STS_ECLAIM = 0x21e00009,
    MI_STS_EINIT = 0x21e0000a,
    MI_STS_EOFFSET = 0x21e0000b,
    MI_STS_EAGAIN = 0x21e0000c,
    MI_STS_ENOENT = 0x21e0000d,
    MI_STS_EABORT = 0x21e0000e,
    MI_STS_ESAVEAS = 0x21e0000f,
    MI_STS_ENOTSUP = 0x21e00010,
    MI_STS_ESYS = 0x21e00011,
    MI_STS_EFNOTFOUND = 0x21e00012,
    MI_STS_ESOCKET = 0x21e00013,
    MI_STS_ECONNECT = 0x21e00014,
    MI_STS_EPROTO = 0x21e00015,
    MI_STS_EINTERNAL = 0x21e00016,
    MI_STS_ESHUTDOWN = 0x21e00017,
    MI_STS_EINTERFACE = 0x21e00018,
    MI_STS_ECLIENT = 0x21e00019,
    MI_STS_ESERVER = 0x21e0001a,
    MI_STS_ESTARTFILE = 0x21e0001b,
    MI_STS_EDNS = 0x21e0001c,
    MI_STS_EAUTH = 0x21e0001d,
    MI_STS_EIMGOVERLAP = 0x21e0001e,
    MI_STS_ENOSPC = 0x21e0001f,
    MI_STS_EREPEATSTAT = 0x21e00020,
    MI_STS_ENOTENABLED = 0x21e00022,
    MI_STS_EACCESS = 0x21e00023,
    MI_STS_ESAVEAS_MISMATCH = 0x21e00024,
    MI_STS_EPERM = 0x21e00025,
    MI_STS_ENXIO = 0x21e00026,
    MI_STS_EIMGSTATE = 0x21e00027,
    MI_STS_ESTSVERSION = 0x21e00028,
    MI_STS_EIMAGECOMPLETE = 0x21e00029,
    MI_STS_EFULLNOTFOUND = 0x21e0002a,
    MI_STS_ENOEVENT = 0x21e0002b,
    MI_STS_EEFSCHK = 0x21e0002c,
    MI_STS_EPGNBUSY = 0x21e0002d,
    MI_STS_EPLUGIN = 0x21e0002e,
    MI_STS_ESERVERVERSION = 0x21e0002f,
    MI_STS_ESYS_DLOPEN = 0x21e00030,
    MI_STS_ESYS_DLSYM = 0x21e00031,
    MI_STS_ESYS_PTHREAD_COND_INIT = 0x21e00032,
    MI_STS_ESQDBM = 0x21e00033,
    MI_STS_ESQDBM_CRITICAL = 0x21e00034,
    MI_STS_ESYS_LOADLIBRARY = 0x21e00035,
    MI_STS_ESYS_GETPROCADDRESS = 0x21e00036,
    MI_STS_ESYS_CREATEEVENT = 0x21e00037,
    MI_STS_ESTH = 0x21e00038,
    MI_STS_EOSTPXYPI = 0x21e00039,
    MI_STS_EOSTPXYSRV = 0x21e0003a,
    MI_STS_EPGNCRASHED = 0x21e0003b,
    MI_STS_EINVALID_STORAGE = 0x21e0003c,
    MI_STS_EADMINALERTDISABLED = 0x21e0003d,
    MI_STS_EMAX = 0x21e0003e,
    MI_STS_ECMNMAX = 0x21e003ff,
};

// Returns the constant name of a listed status ("MI_STS_ENOSPC"), "UNKNOWN server error"
// for any other value. Thread-safe.
const char *mi_status_name(int32_t code);

namespace pgn {

// Translates an MI status or a daemon result into an errno value (Linux numbering):
// listed statuses by their table, other statuses from MI_STS_BASE to 0x21e003fe give EIO, a
// negative value (XM and transport errors) its negation, anything else (0, plain errno
// values, MI_STS_ECMNMAX) unchanged. Thread-safe.
int map_mi_error(int32_t code);

}  // namespace pgn
