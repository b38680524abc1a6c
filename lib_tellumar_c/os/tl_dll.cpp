/*
 * Wraps a loader handle in a heap record with a magic word on either side. Opening creates the
 * record, symbol look-ups check it and use its handle, and closing frees it, so the pointer must
 * not be used after a close, even a failed one. Loader failures come back as error stacks built
 * from text the platform call leaves in a local buffer.
 */
#include "os/tl_dll.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"
#include "platform/plat_dl.h"

static constexpr const char *AS_MODULE = "tl_dll";

// The loader's texts fit an error-stack entry (longer ones are cut there anyway).
static constexpr size_t ERROR_TEXT_SIZE = 512;

void tl_dll_check(const tl_dll_t *dll) {
    TL_ASSERT(dll != nullptr, "DLL is NULL.");
    if (dll == nullptr)
        return;
    TL_ASSERT(dll->magic1 == TL_DLL_MAGIC1, "DLL MAG1.");
    TL_ASSERT(dll->magic2 == TL_DLL_MAGIC2, "DLL MAG2.");
}

errstack_t *tl_dll_open(const char *file_name, tl_dll_t **dll) {
    TL_ASSERT(dll != nullptr, "DLL output is NULL.");
    *dll = nullptr;
    TL_ASSERT(file_name != nullptr, "File name is NULL.");
    char text[ERROR_TEXT_SIZE];
    void *handle = plat_dl_open(file_name, text, sizeof text);
    if (handle == nullptr)
        return es_create(TL_ERROR_DLL, "%s", text);
    // The record is made only once the library is loaded, so a failed open leaves nothing to free.
    auto *made = static_cast<tl_dll_t *>(mem_alloc(sizeof(tl_dll_t)));
    made->magic1 = TL_DLL_MAGIC1;
    made->handle = handle;
    made->magic2 = TL_DLL_MAGIC2;
    *dll = made;
    return nullptr;
}

errstack_t *tl_dll_symbol(tl_dll_t *dll, const char *symbol, void **address) {
    tl_dll_check(dll);
    TL_ASSERT(symbol != nullptr, "Symbol name is NULL.");
    TL_ASSERT(address != nullptr, "Address output is NULL.");
    char text[ERROR_TEXT_SIZE];
    if (plat_dl_symbol(dll->handle, symbol, address, text, sizeof text))
        return nullptr;
    return es_create(TL_ERROR_DLL, "%s", text);
}

errstack_t *tl_dll_close(tl_dll_t *dll) {
    tl_dll_check(dll);
    char text[ERROR_TEXT_SIZE];
    bool closed = plat_dl_close(dll->handle, text, sizeof text);
    dll->magic1 = TL_DLL_DEAD1;
    dll->handle = nullptr;
    dll->magic2 = TL_DLL_DEAD2;
    mem_free(dll);
    // The loader's text sits in a local buffer, so the error can still be built after the record
    // is gone.
    return closed ? nullptr : es_create(TL_ERROR_DLL, "%s", text);
}
