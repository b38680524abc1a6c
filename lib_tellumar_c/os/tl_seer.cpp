/*
 * Loads an extension library at run time and asks it for texts by name. Seer opens the library,
 * runs its initialiser and keeps the address of its look-up function, which is usable only while
 * the library stays loaded. SeerHandle owns a Seer on the heap, passes look-ups on to it and hands
 * over ownership when moved. Failures of the loader or the extension are thrown as ErrorStack,
 * except for unload errors in the destructor, which are dropped.
 */
#include "os/tl_seer.h"

#include <new>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "os/tl_dll.h"

static constexpr const char *AS_MODULE = "tl_seer";

namespace tl {

namespace {

typedef int (*initialize_t)();

// A Seer in the default memory bank; the memory goes back when construction throws.
Seer *create_seer(const char *library) {
    void *memory = mem_alloc(sizeof(Seer));
    try {
        return new (memory) Seer(library);
    } catch (...) {
        mem_free(memory);
        throw;
    }
}

// Counterpart of create_seer: the Seer was built in place in memory from mem_alloc, so the
// destructor is called by hand and the memory returned separately.
void destroy_seer(Seer *seer) {
    if (seer == nullptr)
        return;
    seer->~Seer();
    mem_free(seer);
}

}  // namespace

Seer::Seer() : Seer(SEER_LIBRARY) {}

// The second magic word stays 0 until everything has worked. A constructor that throws gets no
// destructor call, so the library has to be unloaded here when a later step fails.
Seer::Seer(const char *library) : magic1_(SEER_MAGIC1), dll_(nullptr), get_string_(nullptr), magic2_(0) {
    errstack_t *error = tl_dll_open(library, &dll_);
    if (error == nullptr) {
        void *address = nullptr;
        error = tl_dll_symbol(dll_, "bw_ext_initialize", &address);
        // The initialiser must return 0 before the look-up function is even resolved.
        if (error == nullptr && reinterpret_cast<initialize_t>(address)() != 0)
            error = es_create(TL_ERROR_GENERAL, "Failed to initialise %s.", library);
        if (error == nullptr) {
            error = tl_dll_symbol(dll_, "bw_ext_get_string", &address);
            if (error == nullptr)
                get_string_ = reinterpret_cast<get_string_t>(address);
        }
        if (error != nullptr) {
            errstack_t *unload = tl_dll_close(dll_);
            if (unload != nullptr)
                es_destroy(unload);  // the first failure is the one reported
            dll_ = nullptr;
        }
    }
    if (error != nullptr) {
        es_push(error, "Unable to initialize Seer.");
        throw ErrorStack(error);
    }
    magic2_ = SEER_MAGIC2;
}

Seer::~Seer() {
    magic1_ = SEER_DEAD1;
    magic2_ = SEER_DEAD2;
    if (dll_ != nullptr) {
        errstack_t *error = tl_dll_close(dll_);
        if (error != nullptr)
            es_destroy(error);
        dll_ = nullptr;
    }
}

void Seer::check() const {
    if (magic1_ != SEER_MAGIC1)
        TL_FAIL("Seer MAG1.");
    else if (magic2_ != SEER_MAGIC2)
        TL_FAIL("Seer MAG2.");
}

std::string Seer::get_string(const std::string &name) const {
    check();
    if (get_string_ == nullptr) {
        TL_FAIL("Seer is closed.");
        throw ErrorStack(TL_ERROR_GENERAL, "Seer is closed.");
    }
    char buffer[SEER_BUFFER_SIZE];
    // The count includes the closing NUL: for "abc" the extension returns 4 and the string takes 3
    // characters. A result of 0 or above 1024 ends in the last throw.
    int result = get_string_(name.c_str(), SEER_BUFFER_SIZE, buffer);
    // A count beyond the buffer would read past it: treated as a failure code.
    if (result > 0 && result <= SEER_BUFFER_SIZE)
        return std::string(buffer, static_cast<size_t>(result - 1));
    if (result == -1)
        throw ErrorStack(TL_ERROR_NOT_FOUND, "Unable to find \"%s\" in the Seer.", name.c_str());
    throw ErrorStack(TL_ERROR_GENERAL, "bw_ext_get_string() failed to get \"%s\" with %d.", name.c_str(), result);
}

void Seer::close() {
    check();
    // Cleared before the unload, so a later look-up reports a closed Seer instead of calling into
    // an unloaded library.
    get_string_ = nullptr;
    if (dll_ == nullptr)
        return;
    errstack_t *error = tl_dll_close(dll_);
    // Cleared before the throw, so that neither the destructor nor a second close unloads again; a
    // second close simply returns.
    dll_ = nullptr;
    if (error != nullptr)
        throw ErrorStack(error);
}

SeerHandle::SeerHandle() : seer_(create_seer(SEER_LIBRARY)) {}

SeerHandle::SeerHandle(const char *library) : seer_(create_seer(library)) {}

// The source is left empty, so only one handle destroys the Seer.
SeerHandle::SeerHandle(SeerHandle &&other) noexcept : seer_(other.seer_) { other.seer_ = nullptr; }

SeerHandle &SeerHandle::operator=(SeerHandle &&other) noexcept {
    // Without this test, moving a handle onto itself would destroy the Seer it is meant to keep.
    if (this != &other) {
        destroy_seer(seer_);
        seer_ = other.seer_;
        other.seer_ = nullptr;
    }
    return *this;
}

SeerHandle::~SeerHandle() { destroy_seer(seer_); }

void SeerHandle::check() const {
    if (seer_ == nullptr) {
        TL_FAIL("Seer is nullptr.");
        return;
    }
    seer_->check();
}

std::string SeerHandle::get_string(const std::string &name) const {
    check();
    // Throws for an empty handle in case the assertion in check returns, so the pointer below is
    // never NULL.
    if (seer_ == nullptr)
        throw ErrorStack(TL_ERROR_GENERAL, "Seer is nullptr.");
    return seer_->get_string(name);
}

}  // namespace tl
