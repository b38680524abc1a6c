// The Seer: an optional string look-up service of an extension library that is not
// part of this system ("libsqwExt.so.0", loaded by file name at run time). Given a
// name it returns a text. The key/value parameter store keeps one as its fallback for
// keys its file does not define; nothing in this system creates one.
//
// The extension exports `int bw_ext_initialize(void)` (0 on success) and
// `int bw_ext_get_string(const char *name, int size, char *buffer)`: -1 when it has
// no text, a positive n when the buffer holds the text and a NUL (n counts the NUL),
// any other value a failure.
//
// Every failure is a thrown tl::ErrorStack. A Seer may be used from several threads
// when the extension allows it; a SeerHandle belongs to one thread at a time. Broken
// objects are assertions of module "tl_seer".
#pragma once

#include <cstdint>
#include <string>

#include "base/errstack.h"

struct tl_dll_t;

namespace tl {

constexpr uint32_t SEER_MAGIC1 = 0xBA331DC5;
constexpr uint32_t SEER_MAGIC2 = 0x81594AD2;
constexpr uint32_t SEER_DEAD1 = 0x45CCE23A;
constexpr uint32_t SEER_DEAD2 = 0x7EA6B52D;

constexpr const char *SEER_LIBRARY = "libsqwExt.so.0";
constexpr int SEER_BUFFER_SIZE = 1024;

class Seer {
public:
    typedef int (*get_string_t)(const char *name, int size, char *buffer);

    // Loads SEER_LIBRARY, initialises it and resolves `bw_ext_get_string`. Throws the
    // loader's or the extension's error with the entry "Unable to initialize Seer.".
    Seer();
    // The same for the extension at `library` (a file name searched as the loader
    // does, or a path).
    explicit Seer(const char *library);
    // Stamps the dead magic words and unloads the library (an unload error is dropped).
    ~Seer();
    Seer(const Seer &) = delete;
    Seer &operator=(const Seer &) = delete;

    // Asserts "Seer MAG1." and "Seer MAG2.".
    void check() const;
    // The text for `name`. Throws code 50005 "Unable to find \"%s\" in the Seer." when
    // the extension has none, code 50000 "bw_ext_get_string() failed to get \"%s\"
    // with %d." for any other non-positive result.
    std::string get_string(const std::string &name) const;
    // Unloads the library now; its error is thrown. A look-up afterwards asserts
    // "Seer is closed.".
    void close();

private:
    uint32_t magic1_;
    tl_dll_t *dll_;
    get_string_t get_string_;
    uint32_t magic2_;
};

// The owning holder of at most one Seer (movable, not copyable).
class SeerHandle {
public:
    // Creates a Seer (in the default memory bank); its error is thrown.
    SeerHandle();
    // The same for the extension at `library`.
    explicit SeerHandle(const char *library);
    SeerHandle(SeerHandle &&other) noexcept;
    // Takes over the other's Seer; the previous one is destroyed.
    SeerHandle &operator=(SeerHandle &&other) noexcept;
    SeerHandle(const SeerHandle &) = delete;
    SeerHandle &operator=(const SeerHandle &) = delete;
    ~SeerHandle();

    // True while a Seer is held.
    bool holds() const { return seer_ != nullptr; }
    explicit operator bool() const { return holds(); }
    // Asserts "Seer is nullptr." when empty, then checks the Seer.
    void check() const;
    // The held Seer's text for `name`; throws as Seer::get_string.
    std::string get_string(const std::string &name) const;

private:
    Seer *seer_;
};

}  // namespace tl
