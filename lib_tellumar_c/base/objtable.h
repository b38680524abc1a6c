// Object-type registry: maps each object type's first magic word to a display
// name (and, for a few types, a dump routine) so that diagnostics can name the
// live objects of a memory bank.
//
// Every object of the library is a record whose first field is its type's u32
// magic word and whose last field is a second magic word; destroy overwrites both
// with a dead pair before freeing. Each type has one `_check` function.
//
// The table has no lock: registration and clearing happen during library start-up
// and finalise, on one thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct mem_bank_t;

constexpr uwide OT_MAX_TYPES = 1024;

// Appends a description of `object` to a 16 KB assertion-style text buffer.
typedef void (*ot_dump_t)(const void *object, char *text);

// Registers a type. A magic already present only raises the duplicate count; a full
// table asserts "ot_add: Object table is full.". `name` is borrowed, may be NULL.
void ot_add(uint32_t magic, const char *name, ot_dump_t dump);

bool ot_is_registered(uint32_t magic);

// False when `index` is not below the row count. Otherwise stores the magic (when
// `magic` is given) and copies the name, cut to `size`, ("[NULL]" for none).
bool ot_get_entry(uwide index, uint32_t *magic, char *name, size_t size);

// Row count; asserts "ot_chk: Overfull." at 1024 rows or more.
uwide ot_chk();
bool ot_is_empty();
uwide ot_duplicate_count();
void ot_clear();

// Appends a line per live block of the bank to the 16 KB text buffer `text`.
void ot_dmp(mem_bank_t *bank, char *text);

// Names one live block (by its first u32, else the u32 at byte 8) and runs its
// type's dump routine; an unknown block gives "ot_dmp: Unknown object: ...".
// `block` must hold at least 12 bytes.
void ot_dmp_block(const void *block, char *text);
