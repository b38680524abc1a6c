// File kinds: the one-byte codes that name kinds of directory entries everywhere
// in the library (open files, listings, walks, creation, deletion, renaming).
//
// Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>

typedef uint8_t ft_k;

enum : ft_k {
    FT_DIRECTORY = 1,       // "D", "directory"
    FT_FILE = 2,            // "F", "file"
    FT_SYMBOLIC_LINK = 3,   // "S", "symbolic link"
    FT_VOLATILE_FILE = 4,   // "V", "volatile file"
    FT_REGISTRY_KEY = 5,    // "K", "registry key"
    FT_REGISTRY_VALUE = 6,  // "A", "registry value"
    FT_SOCKET = 7,          // "T", "socket"
};

// True for 1 to 7; only the low byte of `kind` counts.
bool ft_valid(uint32_t kind);

// The kind's text ("directory", "file", ...). Any other value asserts "Bad argument."
// and yields "".
const char *ft_name(ft_k kind);

// The kind's key character ('D', 'F', ...). Any other value asserts
// "ft_ktc: Bad argument." and yields 0.
char ft_ktc(ft_k kind);

// The kind of a key character. Any other character asserts "ft_ctk: Bad argument."
// and yields 0.
ft_k ft_ctk(char key);
