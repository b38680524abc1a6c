/*
 * Keeps a registry as a directory tree: a root directory, one directory per hive, nested
 * directories for the components of a key, and one file per value that holds a 4-byte type and
 * then the data. The public getters and setters check the names, walk to the key's directory
 * through descriptors, read or replace the value file and close the directory again. Deleting a
 * key works from its parent directory and refuses a key that has subkeys. The one piece of shared
 * state is the root override, which is read without a lock whenever a key is opened, so it should
 * be set before other threads use the store.
 */
#include "os/win_reg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "memory/mem_thin.h"
#include "os/user.h"
#include "platform/plat_os.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "win_reg";

namespace {

// Value types, as the platform numbers them; each value file starts with its type
// as a little-endian u32.
constexpr uint32_t VALUE_STRING = 1;
// The data is then exactly four little-endian bytes, and win_reg_get_number refuses any other
// length.
constexpr uint32_t VALUE_NUMBER = 4;
constexpr size_t TYPE_SIZE = 4;

// This limit also sizes the stack buffer in open_key, so check_names must have passed a key before
// open_key sees it.
constexpr size_t COMPONENT_MAX = 255;  // NAME_MAX

// win_reg_get_directory passes its caller's buffer to root_directory, which may write
// PLAT_OS_PATH_MAX bytes into it.
static_assert(WIN_REG_PATH_SIZE == PLAT_OS_PATH_MAX, "one path limit");

char *root_override = nullptr;  // set by win_reg_set_directory, else the default

struct root_name_t {
    win_reg_root_t root;
    const char *name;
};

// The names are also the hives' directory names on disk, so changing one would cut off the keys
// already stored under it.
constexpr root_name_t ROOT_NAMES[] = {
    {WIN_REG_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
    {WIN_REG_CURRENT_USER, "HKEY_CURRENT_USER"},
    {WIN_REG_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    {WIN_REG_USERS, "HKEY_USERS"},
    {WIN_REG_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
    {WIN_REG_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
    {WIN_REG_DYN_DATA, "HKEY_DYN_DATA"},
    {WIN_REG_PERFORMANCE_TEXT, "HKEY_PERFORMANCE_TEXT"},
    {WIN_REG_PERFORMANCE_NLSTEXT, "HKEY_PERFORMANCE_NLSTEXT"},
};

// Needed because win_reg_root_name answers "Unknown" for a bad hive, and open_key would take that
// as a directory name.
bool is_known_root(win_reg_root_t root) {
    for (const root_name_t &entry : ROOT_NAMES)
        if (entry.root == root)
            return true;
    return false;
}

// The store's root directory into `buffer` (PLAT_OS_PATH_MAX bytes); false when no
// configuration directory can be found.
bool root_directory(char *buffer) {
    // Stays -1 when no source below gives a directory, which the final test turns into false.
    int written = -1;
    const char *config = plat_os_getenv("XDG_CONFIG_HOME");
    const char *home = plat_os_getenv("HOME");
    // The override wins, then XDG_CONFIG_HOME, then HOME, then the account's home directory. Both
    // variables count only as absolute paths; a relative one would make the store depend on the
    // working directory.
    if (root_override != nullptr) {
        written = std::snprintf(buffer, PLAT_OS_PATH_MAX, "%s", root_override);
    } else if (config != nullptr && config[0] == '/') {
        written = std::snprintf(buffer, PLAT_OS_PATH_MAX, "%s/strathom/registry", config);
    } else if (home != nullptr && home[0] == '/') {
        written = std::snprintf(buffer, PLAT_OS_PATH_MAX, "%s/.config/strathom/registry", home);
    } else {
        char name[US_NAME_SIZE];
        ms_account_t account;
        errstack_t *error = nullptr;
        // The account's home directory already ends with "/", so the format adds none before
        // ".config". The lookup runs only when the user name was found, so error may still be NULL
        // afterwards.
        if (us_get_current_user_name(name) != nullptr && (error = ms_lookup_account(name, &account)) == nullptr)
            written = std::snprintf(buffer, PLAT_OS_PATH_MAX, "%s.config/strathom/registry", account.home_directory);
        if (error != nullptr)
            es_destroy(error);
    }
    // snprintf returns the length that the full text needs, so a result equal to the limit already
    // means a cut path. An empty override gives 0 and is refused too.
    return written > 0 && static_cast<size_t>(written) < PLAT_OS_PATH_MAX;
}

// A key component or value name that stays inside its directory.
bool is_safe_name(const char *name, size_t length) {
    if (length == 0 || length > COMPONENT_MAX)
        return false;
    // Only the exact names "." and ".." are refused, as they would lead to the same or the parent
    // directory; ".abc" is allowed.
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    // The system would read "/" as a path separator, so one component could reach into other
    // directories.
    return std::memchr(name, '/', length) == nullptr;
}

// Code 50002 when the hive is unknown or a name would leave the store; NULL otherwise.
errstack_t *check_names(win_reg_root_t root, const char *key, const char *value) {
    if (!is_known_root(root))
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Unknown registry root 0x%08X.", root);
    // The empty key names the hive itself; otherwise every component must be safe.
    for (const char *at = key; key[0] != 0;) {
        // "Software\App" is checked as "Software" (8 bytes) and "App" (3 bytes). A leading,
        // trailing or doubled backslash makes an empty component, which is refused.
        const char *end = std::strchr(at, '\\');
        size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        if (!is_safe_name(at, length))
            return es_create(TL_ERROR_INVALID_ARGUMENT, "Registry key name \"%s\" is not allowed.", key);
        if (end == nullptr)
            break;
        at = end + 1;
    }
    // win_reg_delete_key passes NULL here, as it has no value to name.
    if (value != nullptr && !is_safe_name(value, std::strlen(value)))
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Registry value name \"%s\" is not allowed.", value);
    return nullptr;
}

// Opens (with `create`, makes) the directory of the first `key_length` bytes of the
// checked key inside the hive; 0 with `*fd` open, else the errno.
int open_key(win_reg_root_t root, const char *key, size_t key_length, bool create, int *fd) {
    *fd = -1;
    auto *path = static_cast<char *>(mem_alloc(PLAT_OS_PATH_MAX));
    // ENOENT stands for a store that has no place at all, so callers see the same kind of failure
    // as for a missing key.
    int error = root_directory(path) ? 0 : ENOENT;
    // Only a write creates the root directory, with access for the owner alone.
    if (error == 0 && create)
        error = plat_os_make_directories(path, 0700);
    int dir = -1;
    if (error == 0)
        error = plat_os_dir_open(path, &dir);
    mem_free(path);
    if (error == 0) {
        int next = -1;
        error = plat_os_dir_open_at(dir, win_reg_root_name(root), create, &next);
        // Closed whether or not the hive could be opened. On failure next is taken over as it
        // stands, normally -1, so the cleanup below does not close the old descriptor twice.
        plat_os_dir_close(dir);
        dir = next;
    }
    // Takes the key by length because win_reg_delete_key passes only the parent part, which has no
    // terminator of its own. For "A\B\C" with length 3 it opens "A", then "B", and stops as start
    // becomes 4. A length of 0 skips the loop and yields the hive itself.
    for (size_t start = 0; error == 0 && start < key_length;) {
        const char *end = static_cast<const char *>(std::memchr(key + start, '\\', key_length - start));
        size_t length = end != nullptr ? static_cast<size_t>(end - (key + start)) : key_length - start;
        char component[COMPONENT_MAX + 1];
        // Fits because check_names has limited each component to 255 bytes, which leaves one for
        // the terminator.
        std::memcpy(component, key + start, length);
        component[length] = 0;
        int next = -1;
        error = plat_os_dir_open_at(dir, component, create, &next);
        plat_os_dir_close(dir);
        dir = next;
        // Steps over the component and its backslash. After the last component start lies past
        // key_length, which ends the loop.
        start += length + 1;
    }
    if (error != 0) {
        if (dir >= 0)
            plat_os_dir_close(dir);
        return error;
    }
    *fd = dir;
    return 0;
}

// Reads value `value` of the open key into `buffer` (TYPE_SIZE + `size` bytes):
// 0 with its type and data length, else the errno.
int read_value(int key, const char *value, uint8_t *buffer, size_t size, uint32_t *type, size_t *length) {
    size_t total = 0;
    // A file with the bytes 01 00 00 00 'h' 'i' 00 gives type 1 and length 3. One with fewer than
    // four bytes gives type 0, which matches neither known type, so the getters report a wrong
    // type and do not use the data.
    int error = plat_os_file_read_at(key, value, buffer, TYPE_SIZE + size, &total);
    if (error != 0)
        return error;
    *type = total < TYPE_SIZE ? 0
                              : static_cast<uint32_t>(buffer[0]) | static_cast<uint32_t>(buffer[1]) << 8 |
                                    static_cast<uint32_t>(buffer[2]) << 16 | static_cast<uint32_t>(buffer[3]) << 24;
    *length = total < TYPE_SIZE ? 0 : total - TYPE_SIZE;
    return 0;
}

void put_type(uint8_t *buffer, uint32_t type) {
    // Shifting fixes the byte order whatever the machine's own order is: type 4 becomes 04 00 00
    // 00.
    for (int i = 0; i < 4; ++i)
        buffer[i] = static_cast<uint8_t>(type >> (8 * i));
}

// The shared part of the two setters: creates the key and replaces the value file.
errstack_t *set_value(win_reg_root_t root, const char *key, const char *value, const uint8_t *data, size_t length) {
    const char *hive = win_reg_root_name(root);
    errstack_t *error = check_names(root, key, value);
    if (error != nullptr) {
        es_push(error, "Error accessing or creating registry key %s\\%s to set value %s.", hive, key, value);
        return error;
    }
    int fd = -1;
    // Creates the directories that are missing. They stay in place if writing the value fails
    // afterwards.
    int failure = open_key(root, key, std::strlen(key), true, &fd);
    if (failure != 0)
        return es_create_os_code(failure, "Error accessing or creating registry key %s\\%s to set value %s.", hive,
                                 key, value);
    failure = plat_os_file_replace_at(fd, value, data, length);
    if (failure != 0) {
        // The result of this close is dropped, so that the caller sees the failure that came
        // first.
        plat_os_dir_close(fd);
        return es_create_os_code(failure, "Error setting registry key %s\\%s value %s.", hive, key, value);
    }
    // A failure here is reported although the value has already been replaced, so an error from a
    // setter does not prove that the old value is still there.
    failure = plat_os_dir_close(fd);
    if (failure != 0)
        return es_create_os_code(failure, "Error closing registry key %s\\%s.", hive, key);
    return nullptr;
}

// Opens the key and reads the value; on success the caller closes `*fd`.
errstack_t *get_value(win_reg_root_t root, const char *key, const char *value, uint8_t *buffer, size_t size,
                      uint32_t *type, size_t *length, int *fd) {
    const char *hive = win_reg_root_name(root);
    errstack_t *error = check_names(root, key, value);
    // Returns without touching *fd, so callers must set it to -1 beforehand; they use it to decide
    // whether there is something to close.
    if (error != nullptr) {
        es_push(error, "Error accessing registry key %s\\%s to get value %s.", hive, key, value);
        return error;
    }
    // Opens without creating, so reading a key that does not exist leaves no directories behind.
    int failure = open_key(root, key, std::strlen(key), false, fd);
    if (failure != 0)
        return es_create_os_code(failure, "Error accessing registry key %s\\%s to get value %s.", hive, key, value);
    failure = read_value(*fd, value, buffer, size, type, length);
    if (failure != 0) {
        plat_os_dir_close(*fd);
        *fd = -1;
        return es_create_os_code(failure, "Error querying registry key %s\\%s value %s.", hive, key, value);
    }
    return nullptr;
}

// Context shared by the two directory walks of win_reg_delete_key: the key's descriptor, whether a
// subkey was seen, and the error of a failed removal.
struct key_entries_t {
    int fd;
    bool has_subkey;
    int failure;
};

bool find_subkey(void *context, const char *name, bool is_directory) {
    (void)name;
    auto *entries = static_cast<key_entries_t *>(context);
    entries->has_subkey = entries->has_subkey || is_directory;
    // False once a directory has turned up, as one subkey is enough to refuse the deletion.
    return !entries->has_subkey;
}

bool remove_value(void *context, const char *name, bool is_directory) {
    auto *entries = static_cast<key_entries_t *>(context);
    // Directories are left alone. A failure makes the result false, which asks the walk to stop
    // before a later removal could overwrite the error.
    if (!is_directory)
        entries->failure = plat_os_remove_at(entries->fd, name, false);
    return entries->failure == 0;
}

}  // namespace

void win_reg_set_directory(const char *directory) {
    if (root_override != nullptr)
        mem_free(root_override);
    // Cleared after the free, so that passing NULL returns the store to its default directory and
    // leaves no dangling pointer.
    root_override = nullptr;
    if (directory != nullptr) {
        size_t length = std::strlen(directory);
        root_override = static_cast<char *>(mem_alloc(length + 1));
        // Keeps its own copy, terminator included, so the caller may release its string
        // afterwards.
        std::memcpy(root_override, directory, length + 1);
    }
}

const char *win_reg_get_directory(char *buffer) {
    TL_ASSERT(buffer != nullptr, "Buffer is NULL.");
    // Only the path is worked out; nothing here checks that the directory exists.
    if (root_directory(buffer))
        return buffer;
    buffer[0] = 0;
    return nullptr;
}

const char *win_reg_root_name(win_reg_root_t root) {
    for (const root_name_t &entry : ROOT_NAMES)
        if (entry.root == root)
            return entry.name;
    return "Unknown";
}

errstack_t *win_reg_get_string(win_reg_root_t root, const char *key, const char *value, rope_t *rope) {
    TL_ASSERT(rope != nullptr, "Rope must not be NULL.");
    TL_ASSERT(key != nullptr && value != nullptr, "Key or value name is NULL.");
    auto *buffer = static_cast<uint8_t *>(mem_alloc(TYPE_SIZE + WIN_REG_STRING_MAX));
    uint32_t type = 0;
    size_t length = 0;
    int fd = -1;
    errstack_t *error = get_value(root, key, value, buffer, WIN_REG_STRING_MAX, &type, &length, &fd);
    const char *hive = win_reg_root_name(root);
    // Tested only after a successful read, since type means nothing otherwise.
    if (error == nullptr && type != VALUE_STRING)
        error = es_create(-1, "Error querying registry key %s\\%s value %s: expected a string.", hive, key, value);
    // The descriptor is open exactly when get_value succeeded, so a value of the wrong type still
    // gets its key closed. An earlier error takes precedence over one from the close.
    if (fd >= 0) {
        int failure = plat_os_dir_close(fd);
        if (failure != 0 && error == nullptr)
            error = es_create_os_code(failure, "Error closing registry key %s\\%s.", hive, key);
    }
    if (error == nullptr) {
        const uint8_t *text = buffer + TYPE_SIZE;
        // win_reg_set_string stores the terminator, which must not become part of the rope. Just
        // one is removed, and data without one is taken whole. On any error the rope keeps its old
        // content.
        if (length > 0 && text[length - 1] == 0)
            --length;
        rope_set_bytes(rope, text, length);
    }
    mem_free(buffer);
    return error;
}

errstack_t *win_reg_set_string(win_reg_root_t root, const char *key, const char *value, const char *text) {
    TL_ASSERT(key != nullptr && value != nullptr, "Key or value name is NULL.");
    TL_ASSERT(text != nullptr, "Text is NULL.");
    // The terminator is stored as well: "abc" makes 4 bytes of data and, with the type, a file of
    // 8 bytes.
    size_t length = std::strlen(text) + 1;
    auto *data = static_cast<uint8_t *>(mem_alloc(TYPE_SIZE + length));
    put_type(data, VALUE_STRING);
    std::memcpy(data + TYPE_SIZE, text, length);
    errstack_t *error = set_value(root, key, value, data, TYPE_SIZE + length);
    mem_free(data);
    return error;
}

errstack_t *win_reg_get_number(win_reg_root_t root, const char *key, const char *value, uint32_t *number) {
    TL_ASSERT(number != nullptr, "Number must not be NULL.");
    TL_ASSERT(key != nullptr && value != nullptr, "Key or value name is NULL.");
    // Read as much as a string may hold, so that a value of another type is reported
    // as such rather than as too long.
    auto *buffer = static_cast<uint8_t *>(mem_alloc(TYPE_SIZE + WIN_REG_STRING_MAX));
    uint32_t type = 0;
    size_t length = 0;
    int fd = -1;
    errstack_t *error = get_value(root, key, value, buffer, WIN_REG_STRING_MAX, &type, &length, &fd);
    const char *hive = win_reg_root_name(root);
    // The length must match as well, because the four bytes after the type are read below without
    // another test.
    if (error == nullptr && (type != VALUE_NUMBER || length != 4))
        error = es_create(-1, "Error querying registry key %s\\%s value %s: expected a number.", hive, key, value);
    if (fd >= 0) {
        int failure = plat_os_dir_close(fd);
        if (failure != 0 && error == nullptr)
            error = es_create_os_code(failure, "Error closing registry key %s\\%s.", hive, key);
    }
    // On any error, a failed close included, *number keeps its old value.
    if (error == nullptr)
        *number = static_cast<uint32_t>(buffer[4]) | static_cast<uint32_t>(buffer[5]) << 8 |
                  static_cast<uint32_t>(buffer[6]) << 16 | static_cast<uint32_t>(buffer[7]) << 24;
    mem_free(buffer);
    return error;
}

errstack_t *win_reg_set_number(win_reg_root_t root, const char *key, const char *value, uint32_t number) {
    TL_ASSERT(key != nullptr && value != nullptr, "Key or value name is NULL.");
    uint8_t data[TYPE_SIZE + 4];
    put_type(data, VALUE_NUMBER);
    // Lowest byte first, as win_reg_get_number reads it: 1000 is stored as E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        data[TYPE_SIZE + i] = static_cast<uint8_t>(number >> (8 * i));
    return set_value(root, key, value, data, sizeof data);
}

errstack_t *win_reg_delete_key(win_reg_root_t root, const char *key) {
    TL_ASSERT(key != nullptr, "Key name is NULL.");
    const char *hive = win_reg_root_name(root);
    // An empty key names the hive itself, which check_names would accept, so it is refused here
    // first.
    errstack_t *error = key[0] == 0 ? es_create(TL_ERROR_INVALID_ARGUMENT, "A registry hive can't be deleted.")
                                    : check_names(root, key, nullptr);
    if (error != nullptr) {
        es_push(error, "Error deleting registry key %s\\%s", hive, key);
        return error;
    }
    // The parent key, then the key itself inside it.
    const char *last = std::strrchr(key, '\\');
    // "Software\App" splits into a parent of 8 bytes and the name "App". "Software" alone has a
    // parent length of 0, for which open_key returns the hive's directory.
    size_t parent_length = last != nullptr ? static_cast<size_t>(last - key) : 0;
    const char *name = last != nullptr ? last + 1 : key;
    int parent = -1;
    int failure = open_key(root, key, parent_length, false, &parent);
    int fd = -1;
    if (failure == 0)
        failure = plat_os_dir_open_at(parent, name, false, &fd);
    if (failure == 0) {
        key_entries_t entries = {fd, false, 0};
        // A first walk looks for subkeys before anything is removed, so a key that is refused for
        // having some keeps all its values.
        failure = plat_os_dir_each(fd, find_subkey, &entries);
        if (failure == 0 && entries.has_subkey)
            failure = ENOTEMPTY;
        if (failure == 0)
            failure = plat_os_dir_each(fd, remove_value, &entries);
        // The walk's own result does not carry the removal error, so it is fetched from the
        // context. Values removed before a failure stay removed, and the key remains with the
        // others.
        if (failure == 0)
            failure = entries.failure;
        // Closed on success and failure alike, before the directory itself is removed; its error
        // counts only if nothing failed earlier.
        int closed = plat_os_dir_close(fd);
        if (failure == 0)
            failure = closed;
    }
    // Reached without an error only when the value files are gone. The directory is removed by its
    // name inside the parent, which is why the parent stays open until now.
    if (failure == 0)
        failure = plat_os_remove_at(parent, name, true);
    if (parent >= 0)
        plat_os_dir_close(parent);
    if (failure != 0)
        return es_create_os_code(failure, "Error deleting registry key %s\\%s", hive, key);
    return nullptr;
}
