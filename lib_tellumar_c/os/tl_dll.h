// Dynamic libraries (prefix `tl_dll_`): load a shared object by file name, look a
// symbol up, unload. Thin wrappers over the system's dynamic loader; any thread may
// use a library, and loading is reference-counted by the system.
//
// Failures are error stacks with code 50001 whose entry is the loader's text (it
// names the file or symbol). Misuse is an assertion of module "tl_dll".
#pragma once

#include <cstdint>

struct errstack_t;

constexpr uint32_t TL_DLL_MAGIC1 = 0xEF43E963;
constexpr uint32_t TL_DLL_MAGIC2 = 0xBAC18691;
constexpr uint32_t TL_DLL_DEAD1 = 0x10BC169C;
constexpr uint32_t TL_DLL_DEAD2 = 0x453E796E;

// Heap record owned by the opener until `tl_dll_close`.
struct tl_dll_t {
    uint32_t magic1;
    void *handle;  // the loader's handle
    uint32_t magic2;
};

// Loads `file_name` (resolved as the system's loader does: a name without "/" is
// searched in the library path) and stores a new record in `*dll`; on failure
// `*dll` is NULL and the error (the caller's) has code 50001.
[[nodiscard]] errstack_t *tl_dll_open(const char *file_name, tl_dll_t **dll);
// Stores the address of `symbol` in `*address`; code 50001 when it is missing
// (`*address` is then NULL).
[[nodiscard]] errstack_t *tl_dll_symbol(tl_dll_t *dll, const char *symbol, void **address);
// Unloads the library; code 50001 when the loader refuses. The record is stamped
// dead and freed in both cases.
[[nodiscard]] errstack_t *tl_dll_close(tl_dll_t *dll);
// Asserts "DLL is NULL.", "DLL MAG1.", "DLL MAG2." in this order.
void tl_dll_check(const tl_dll_t *dll);
