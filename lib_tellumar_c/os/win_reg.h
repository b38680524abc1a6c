// Registry helpers (prefix `win_reg_`): get and set a string or 32-bit number value
// under a key of a root hive, and delete a key. The log's event-source registration
// uses them.
//
// On Linux the registry is a small file store of our own under a root directory
// (default "$XDG_CONFIG_HOME/strathom/registry", else "$HOME/.config/strathom/
// registry"): one directory per hive ("HKEY_LOCAL_MACHINE") and per key component
// (key paths use "\" between components), one file per value. Directories are made
// with mode 0700 and value files with 0600, since values are local configuration.
// Names never lead outside the root: key components and value names that are empty,
// "." or "..", or hold "/" are refused (code 50002), and symbolic links inside the
// hive directories are not followed. A value is replaced atomically.
//
// Every failure is an error stack (the caller's) whose last entry names hive, key and
// value; the code comes from the system's error number (50005 not found, ...), or -1
// for a value of the wrong type. Values of different keys may be used from several
// threads; the root is set during start-up. Misuse is an assertion of module
// "win_reg".
#pragma once

#include <cstdint>

struct errstack_t;
struct rope_t;

// Root hives (the platform's predefined handle values).
typedef uint32_t win_reg_root_t;
enum : uint32_t {
    WIN_REG_CLASSES_ROOT = 0x80000000,
    WIN_REG_CURRENT_USER = 0x80000001,
    WIN_REG_LOCAL_MACHINE = 0x80000002,
    WIN_REG_USERS = 0x80000003,
    WIN_REG_PERFORMANCE_DATA = 0x80000004,
    WIN_REG_CURRENT_CONFIG = 0x80000005,
    WIN_REG_DYN_DATA = 0x80000006,
    WIN_REG_PERFORMANCE_TEXT = 0x80000050,
    WIN_REG_PERFORMANCE_NLSTEXT = 0x80000060,
};

// Largest string value `win_reg_get_string` reads, its NUL included.
constexpr uint32_t WIN_REG_STRING_MAX = 16384;

// Sets the store's root directory (copied; NULL restores the default). Call during
// start-up or in tests, before other threads use the registry.
void win_reg_set_directory(const char *directory);
// Writes the root directory in use (set, or the default) into `buffer` of
// WIN_REG_PATH_SIZE bytes and returns it; NULL (empty buffer) when there is no home
// directory to put the default in.
constexpr uint32_t WIN_REG_PATH_SIZE = 4096;
const char *win_reg_get_directory(char *buffer);

// Sets the empty `rope` (NULL asserts "Rope must not be NULL.") to the string value,
// without its final NUL.
[[nodiscard]] errstack_t *win_reg_get_string(win_reg_root_t root, const char *key, const char *value,
                                             rope_t *rope);
// Creates the key (and its parents) when missing and writes the string value,
// replacing a value of any type.
[[nodiscard]] errstack_t *win_reg_set_string(win_reg_root_t root, const char *key, const char *value,
                                             const char *text);
// Reads a 32-bit number value; NULL `number` asserts "Number must not be NULL.".
[[nodiscard]] errstack_t *win_reg_get_number(win_reg_root_t root, const char *key, const char *value,
                                             uint32_t *number);
// As `win_reg_set_string` for a 32-bit number value.
[[nodiscard]] errstack_t *win_reg_set_number(win_reg_root_t root, const char *key, const char *value,
                                             uint32_t number);
// Deletes the key with its values; a key that still has subkeys is refused.
[[nodiscard]] errstack_t *win_reg_delete_key(win_reg_root_t root, const char *key);
// "HKEY_LOCAL_MACHINE" and the other hive names; "Unknown" for any other value.
const char *win_reg_root_name(win_reg_root_t root);
