// Simple files: a file-handle wrapper with boolean results and no error stacks, for
// tools that extend, truncate or fill files by name.
//
// Every operation answers false on a failure of the system and never makes an error
// stack; misuse (NULL arguments, an object that is not open) is an assertion of
// module "simple_file". An object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t SIMPLE_FILE_MAGIC1 = 0xD7E0F751;
constexpr uint32_t SIMPLE_FILE_MAGIC2 = 0xEC81EFEF;
constexpr uint32_t SIMPLE_FILE_DEAD1 = 0x281F08AE;
constexpr uint32_t SIMPLE_FILE_DEAD2 = 0x137E1010;
constexpr int SIMPLE_FILE_INVALID_HANDLE = -1;

// Size of the filler buffer of `simple_file_append_rubbish`.
constexpr uint32_t SIMPLE_FILE_RUBBISH_SIZE = 0x10000;

// "simple_file" in the object-type registry. The fields belong to this module.
struct simple_file_t {
    uint32_t magic1;
    int handle;  // the system's descriptor, SIMPLE_FILE_INVALID_HANDLE while closed
    uint32_t magic2;
};

// Asserts "simple_file_check: simple_file is NULL.", "... MAG1.", "... MAG2.".
void simple_file_check(const simple_file_t *file, uint32_t strength);

// Sets up a closed object in caller storage / ends it (an open object is closed
// first). NULL asserts "simple_file_initialize: simple_file is NULL." or
// "simple_file_finalize: simple_file is NULL.".
void simple_file_initialize(simple_file_t *file);
void simple_file_finalize(simple_file_t *file);

// The same for a heap object.
simple_file_t *simple_file_create();
void simple_file_destroy(simple_file_t *file);

bool simple_file_is_open(const simple_file_t *file);

// Opens `name` for reading and writing: with `truncate` created or emptied, else
// created when missing; positioned at the end (`at_end`) or the start. False when
// already open (it stays open) or when opening or positioning fails (then closed).
bool simple_file_open(simple_file_t *file, const char *name, bool truncate, bool at_end);

// Closes; the object is closed afterwards either way. True when the close succeeded.
bool simple_file_close(simple_file_t *file);

// Moves to `offset`: `origin` negative from the start, 0 from the current position,
// positive from the end (the offset is then taken as signed).
bool simple_file_seek(simple_file_t *file, uint64_t offset, int origin);

// Writes `length` bytes at the current position; true for length 0.
bool simple_file_write(simple_file_t *file, const void *buffer, uint32_t length);

// Writes the file's data to disk.
bool simple_file_flush(simple_file_t *file);

// Shortens the file `name` to `length` (negative counts as 0). True without doing
// anything when the name cannot be stated or the length is not below the size.
bool simple_file_truncate(const char *name, int64_t length);

// Appends `length` bytes of the filler text "This constitutes rubbish bytes.\n"
// repeated, emptying the file first with `truncate`. True for a length below 1.
bool simple_file_append_rubbish(const char *name, int64_t length, bool truncate);

// True when the name can be stated.
bool simple_file_exists(const char *name);

// The size of `name`, 0 when it cannot be stated.
uint64_t simple_file_get_size(const char *name);
