// Named shared memory: segments created under a unique name by one process and
// attached by name from another, through which a client hands a data buffer to the
// engine on the same machine.
//
// On this platform a segment is a POSIX shared-memory object "/" + base name + six
// unique characters, created with mode 0600 (owner only). The name stays until the
// creator calls `tl_shared_memory_unlink` when it is done with the segment; mappings
// already made stay valid after that.
//
// Results: NULL or an error stack owned by the caller; failing system calls give an
// OS error (the system's text first). Misuse is an assertion of module
// "tl_shared_memory". An object is used by one thread at a time; the segment's
// contents are shared without any lock of this module.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct rope_t;

constexpr uint32_t TL_SHARED_MEMORY_MAGIC1 = 0xD68690F4;
constexpr uint32_t TL_SHARED_MEMORY_MAGIC2 = 0xCFBED88E;
constexpr uint32_t TL_SHARED_MEMORY_DEAD1 = 0x29796F0B;
constexpr uint32_t TL_SHARED_MEMORY_DEAD2 = 0x30412771;

// Segment types. Only TL_SHARED_MEMORY_WINDOWS, the system's named shared memory,
// is served; 0 and 4 are invalid.
enum : uint32_t {
    TL_SHARED_MEMORY_POSIX = 1,
    TL_SHARED_MEMORY_WINDOWS = 2,
    TL_SHARED_MEMORY_XSI = 3,
};

// Attach access modes (the values of the system's read and all-access rights).
enum : uint32_t {
    TL_SHARED_MEMORY_READ = 0x0004,
    TL_SHARED_MEMORY_ALL_ACCESS = 0x000F001F,
};

// "shared memory" in the object-type registry. The fields belong to this module.
struct tl_shared_memory_t {
    uint32_t magic1;
    int mapping;       // descriptor of the opened segment, -1 once closed
    uint64_t size;     // the mapped size, 0 while not mapped
    rope_t *name;      // the segment's full name (the key)
    void *address;     // the mapped view, NULL while not mapped
    uint32_t access;   // TL_SHARED_MEMORY_READ or TL_SHARED_MEMORY_ALL_ACCESS
    uint32_t type;
    uint32_t magic2;
};

// Asserts "Is NULL.", "MAG1.", "MAG2." in this order. `strength` is a TL_CHECK_ value.
void tl_shared_memory_check(const tl_shared_memory_t *memory, uint32_t strength);

// Creates a new segment of `size` bytes under "/" + `base_name` + six characters
// unique on the machine and appends that full name to the empty rope `name`
// (asserts "Rope not empty."; a base name holding '\' asserts "Name contains one or
// more \\ characters."). `unused` has no effect. Types other than 2 assert. Failure:
// OS error "Error creating %s." (full name), the rope unchanged.
[[nodiscard]] errstack_t *tl_shared_memory_create(const char *base_name, uint64_t size, uint32_t unused,
                                                  uint32_t type, rope_t *name);

// Removes the name of a segment made by `tl_shared_memory_create`, when its creator
// is done with it. Failure: OS error "Error unlinking shared memory segment \"%s\".".
[[nodiscard]] errstack_t *tl_shared_memory_unlink(const rope_t *name);

// Attaches the existing segment `name` with `access` and maps all of it; the size
// is the segment's size rounded up to whole pages. On success `*memory` is a new
// object (unmap, remove and free it); on failure it is NULL and the error ends with
// "Error attaching to %s with key %s.". A bad access mode asserts "Invalid attach
// mode flags."; types other than 2 assert.
[[nodiscard]] errstack_t *tl_shared_memory_attach(const rope_t *name, uint32_t type, uint32_t access,
                                                  tl_shared_memory_t **memory);

// Unmaps the view; address and size are cleared either way. Asserts "Shared memory
// segment is not mapped." when there is no view. Failure: "Error unmapping %s
// segment.".
[[nodiscard]] errstack_t *tl_shared_memory_unmap(tl_shared_memory_t *memory);

// Accessors of a mapped object; an unmapped one asserts "Shared memory segment is
// not mapped.". The name rope belongs to the object.
const rope_t *tl_shared_memory_get_key(const tl_shared_memory_t *memory);
uint32_t tl_shared_memory_get_type(const tl_shared_memory_t *memory);
uint64_t tl_shared_memory_get_size(const tl_shared_memory_t *memory);
void *tl_shared_memory_get_address(const tl_shared_memory_t *memory);
// The bytes of the view still backed by the segment now: the creator may have made
// it smaller since it was mapped, and touching a page past its end raises SIGBUS.
// Whole pages, at most the mapped size; 0 when the size cannot be taken.
uint64_t tl_shared_memory_get_backed_size(const tl_shared_memory_t *memory);
// Copies `n` bytes at `offset` of the segment through its descriptor rather than the
// view, so that a segment its creator shrinks meanwhile gives false instead of
// SIGBUS. A write does not grow the segment.
bool tl_shared_memory_read_at(const tl_shared_memory_t *memory, uint64_t offset, void *data, uint64_t n);
bool tl_shared_memory_write_at(const tl_shared_memory_t *memory, uint64_t offset, const void *data, uint64_t n);

// "Posix Realtime shared memory", "Windows shared memory", "XSI shared memory"; any
// other type asserts "Unknown shared memory type" and yields that text.
const char *tl_shared_memory_type_name(const tl_shared_memory_t *memory);
const char *tl_shared_memory_type_text(uint32_t type);

// Unmapped: closes the segment's descriptor (failure: "Error removing %s
// segment."); still mapped, or already closed: does nothing. NULL on success.
[[nodiscard]] errstack_t *tl_shared_memory_remove(tl_shared_memory_t *memory);

// Checks, stamps the dead words, frees the name and the record. The descriptor is
// not closed: remove first.
void tl_shared_memory_free(tl_shared_memory_t *memory);
