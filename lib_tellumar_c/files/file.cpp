/*
 * Implements file objects over the platform's file calls, and whole-file operations by name on top
 * of them. A file_t joins a system handle with a name, a text flag, a lock flag and a sync group,
 * which counts writes so that a sync can be shared between threads or skipped. Text files are
 * written with CR LF and lose their CRs on reading, while the vectored calls refuse them.
 * Operations by name mostly open, act and close, and return the first error met. Failures come
 * back as error stacks that the receiver must destroy or pass on; misuse is an assertion.
 */
#include "files/file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/filemisc.h"
#include "files/fs_info.h"
#include "files/path_syntax.h"
#include "files/pathname.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "text/rope.h"
#include "threads/tl_sync_group.h"

static constexpr const char *AS_MODULE = "file";

namespace {

// Source of every zero-filling write. Static, so it exists before start-up and
// needs no allocation; aligned for direct I/O on 4096-byte sectors.
alignas(4096) const uint8_t kZeroBlock[FILE_ZERO_BLOCK_SIZE] = {};

// These objects live as long as the process, so file_close leaves them alone and is_console can
// recognise them by address.
file_t g_consoles[3];
const char *const kConsoleNames[3] = {"<stdout>", "<stdin>", "<stderr>"};

// Of these two groups, validate_flags wants exactly one mode bit and at most one hint bit.
constexpr uint32_t kModeBits = FILE_TEXT | FILE_BINARY;
constexpr uint32_t kHintBits = FILE_BUFFERED | FILE_UNBUFFERED | FILE_RANDOM | FILE_DIRECT;

bool is_console(const file_t *file) { return file >= &g_consoles[0] && file <= &g_consoles[2]; }

// The console objects of standard output and error. A file opened by name is never
// one of them, even when it got descriptor 1 or 2 after the process closed those.
bool is_standard_output(const file_t *file) {
    return is_console(file) && plat_file_is_standard_output(file->handle);
}

char *copy_text(const char *text) {
    // strlen leaves out the closing NUL, hence the + 1 in both the allocation and the copy. The
    // result is released with mem_free.
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc(length + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}

// Asserts on a combination of open flags that no caller may use; false when the
// assertion handler returned.
bool validate_flags(uint32_t flags) {
    if ((flags & FILE_CREATE) && (flags & FILE_TRUNC) && (flags & FILE_EXCL)) {
        TL_FAIL("Don't use FILE_TRUNC with FILE_EXCL.");
        return false;
    }
    if ((flags & FILE_DIRECT) && (flags & FILE_APPEND)) {
        TL_FAIL("Don't use FILE_DIRECT with FILE_APPEND.");
        return false;
    }
    if ((flags & FILE_EXCL) && !(flags & FILE_CREATE)) {
        TL_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
        return false;
    }
    // With both mode bits set the masked value equals neither of them, and with none set it is 0,
    // so this one test refuses both cases.
    if ((flags & kModeBits) != FILE_TEXT && (flags & kModeBits) != FILE_BINARY) {
        TL_FAIL("Must specify either FILE_TEXT or FILE_BINARY.");
        return false;
    }
    if (std::popcount(flags & kHintBits) > 1) {
        TL_FAIL("Must specify only 0 or 1 buffer hints.");
        return false;
    }
    uint32_t without_mode = flags & ~kModeBits;
    if (without_mode == (FILE_WRONLY | FILE_BUFFERED) || without_mode == (FILE_WRONLY | FILE_CREATE | FILE_BUFFERED) ||
        without_mode == (FILE_WRONLY | FILE_TRUNC | FILE_BUFFERED) ||
        without_mode == (FILE_WRONLY | FILE_APPEND | FILE_BUFFERED)) {
        TL_FAIL("Unexpected flags: buffered and write only.");
        return false;
    }
    // What remains has to match one listed set exactly. FILE_RDWR | FILE_TRUNC is not among them,
    // so emptying a file also takes FILE_CREATE, and FILE_APPEND is accepted solely together with
    // FILE_WRONLY and FILE_CREATE.
    uint32_t access = flags & ~(kModeBits | kHintBits | FILE_NONBLOCK | FILE_SOCKET_ALLOWED);
    switch (access) {
    case FILE_RDWR:
    case FILE_RDONLY:
    case FILE_WRONLY:
    case FILE_RDWR | FILE_CREATE:
    case FILE_WRONLY | FILE_CREATE:
    case FILE_RDWR | FILE_CREATE | FILE_TRUNC:
    case FILE_WRONLY | FILE_CREATE | FILE_TRUNC:
    case FILE_WRONLY | FILE_CREATE | FILE_APPEND:
    case FILE_RDWR | FILE_CREATE | FILE_EXCL:
    case FILE_WRONLY | FILE_CREATE | FILE_EXCL:
        return true;
    default:
        TL_FAIL("Unexpected permission/creation mode flags.");
        return false;
    }
}

// The record gets its own copy of the name, so the caller's text may go away afterwards. The sync
// group comes from new and the record from mem_alloc; free_record has to release each in the
// matching way.
file_t *new_record(const char *name, int handle, bool text) {
    auto *file = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
    file->magic1 = FILE_MAGIC1;
    file->name = copy_text(name);
    file->handle = handle;
    file->text = text ? 1 : 0;
    file->locked = 0;
    file->kind = FT_FILE;
    file->sync_group = new tl_sync_group_t();
    file->magic2 = FILE_MAGIC2;
    return file;
}

// Does not free the name or close the handle: file_close has dealt with both before it calls this,
// and file_reopen has moved both into another object. The dead magic numbers make file_check
// assert on a stale pointer for as long as the memory keeps them.
void free_record(file_t *file) {
    delete file->sync_group;
    file->sync_group = nullptr;
    file->magic1 = FILE_DEAD1;
    file->magic2 = FILE_DEAD2;
    mem_free(file);
}

// Opens after validation; the out-parameter is set only on success.
errstack_t *open_validated(file_t **file, const char *path, uint32_t flags) {
    uint32_t access = 0;
    if (flags & FILE_RDWR)
        access = PLAT_FILE_ACCESS_READ | PLAT_FILE_ACCESS_WRITE;
    else if (flags & FILE_WRONLY)
        access = PLAT_FILE_ACCESS_WRITE;
    else if (flags & FILE_RDONLY)
        access = PLAT_FILE_ACCESS_READ;
    else
        TL_FAIL("Missing access type.");

    // Without FILE_CREATE the file has to exist. FILE_TRUNC and FILE_EXCL choose between the
    // creating dispositions; validate_flags has refused the two together, so the order of these
    // tests hides neither.
    uint32_t disposition = PLAT_FILE_OPEN_EXISTING;
    if (flags & FILE_CREATE) {
        if (flags & FILE_TRUNC)
            disposition = PLAT_FILE_CREATE_ALWAYS;
        else if (flags & FILE_EXCL)
            disposition = PLAT_FILE_CREATE_NEW;
        else
            disposition = PLAT_FILE_OPEN_ALWAYS;
    }
    // Of the hints, FILE_RANDOM and FILE_DIRECT reach the platform. The buffering hints and
    // FILE_NONBLOCK are checked by validate_flags but not passed on.
    uint32_t attributes = 0;
    if (flags & FILE_RANDOM)
        attributes |= PLAT_FILE_ATTRIBUTE_RANDOM;
    if (flags & FILE_DIRECT)
        attributes |= PLAT_FILE_ATTRIBUTE_DIRECT;

    int handle = os_file_create(path, access, disposition, attributes);
    if (handle == -1)
        return es_create_os("Error opening file \"%s\".", path);

    file_t *opened = new_record(path, handle, (flags & FILE_TEXT) != 0);
    // FILE_APPEND is not passed to the platform either. It means a single seek to the end at
    // opening, so a later file_seek moves the writes elsewhere.
    if (flags & FILE_APPEND) {
        errstack_t *error = file_seek(opened, 0, FILE_END);
        if (error != nullptr) {
            // The handle and the record must be given back before the failure is returned. The
            // seek's error is the one reported, so a close error is destroyed here.
            errstack_t *close_error = file_close(opened);
            if (close_error != nullptr)
                es_destroy(close_error);
            return error;
        }
    }
    *file = opened;
    return nullptr;
}

// Removes every CR of `bytes`, closing up the rest; the count kept.
uint32_t remove_carriage_returns(uint8_t *bytes, uint32_t count) {
    // std::remove keeps the order and packs the kept bytes at the front: the 4 bytes "a\r\nb"
    // become "a\nb" and the answer is 3. The bytes behind that count are leftovers. A CR goes even
    // when no LF follows it.
    uint8_t *end = std::remove(bytes, bytes + count, static_cast<uint8_t>('\r'));
    return static_cast<uint32_t>(end - bytes);
}

// Length of the directory part of `path`: up to and including its last '/'.
size_t directory_part_length(const char *path) {
    // In "/a/b" the last '/' has index 2, so the result is 3; "/b" gives 1. A bare "b" gives 0,
    // which file_create_allocated_list asserts on for its first entry.
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Creates every missing directory of the path part of `path` (up to its last '/').
errstack_t *create_parent_directories(const char *path) {
    rope_t *directory = rope_create(nullptr);
    pathname_get_path(path, std::strlen(path), directory);
    // An empty directory part means there is nothing to create, and the answer is success.
    errstack_t *error = rope_is_empty(directory) ? nullptr : file_create_directory_path(directory);
    rope_destroy(directory);
    return error;
}

// Deletes one entry of an allocation list: a directory tree or a file.
void delete_by_kind(const rope_t *path, ft_k kind) {
    // The error is dropped so that one entry that cannot be deleted does not keep file_delete_list
    // from the others.
    errstack_t *error = file_delete(rope_get_string(path), rope_get_length(path), kind);
    if (error != nullptr)
        es_destroy(error);
}

// Creates or empties `path` and with `expand` gives it `size` zero bytes.
errstack_t *create_allocated(const char *path, uint64_t size, bool expand) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    if (error != nullptr)
        return error;
    // With expand the file, empty after FILE_TRUNC, grows through zeros that file_set_length
    // really writes. Without it the length stays 0 and space is merely reserved.
    if (expand) {
        error = file_set_length(file, size);
    } else {
        // The file stays empty with `size` bytes of space held for it; a file system
        // that cannot hold space apart from the length gets a plain empty file.
        const int reserved = plat_file_reserve(file->handle, size);
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != ENOSYS)
            error = es_create_os_code(reserved, "Error reserving %llu bytes for file \"%s\".",
                                      static_cast<unsigned long long>(size), path);
    }
    // file_close is called as an argument, so it runs after success and failure alike, and an
    // error met earlier is kept before the one from closing. The same pattern ends many functions
    // below.
    return es_keep_first(error, file_close(file));
}

// Length and allocation (the bytes the file system holds for the file, blocks
// reserved beyond the length included) of `path`.
errstack_t *measure_allocation(const char *path, uint64_t *allocation, uint64_t *length) {
    plat_file_status_t status;
    if (plat_file_stat(path, &status) != PLAT_FILE_STAT_OK)
        return es_create_reference("#EBB61AC2");
    uint64_t block = 0;
    errstack_t *error = fs_get_block_size(path, &block);
    if (error != nullptr)
        return error;
    // The outputs are set after both queries have succeeded, so a failure leaves the caller's
    // values as they were.
    const uint64_t rounded = status.allocated;
    *allocation = rounded;
    *length = status.size;
    return nullptr;
}

}  // namespace

// ---- The object -----------------------------------------------------------------

void file_check(const file_t *file) {
    TL_ASSERT(file != nullptr, "File is NULL.");
    // Needed when the assertion handler returns, since the checks below read through the pointer.
    if (file == nullptr)
        return;
    TL_ASSERT(file->magic1 == FILE_MAGIC1, "File Mag1.");
    TL_ASSERT(file->handle != -1, "File handle is invalid.");
    TL_ASSERT(file->magic2 == FILE_MAGIC2, "File Mag2.");
}

errstack_t *file_open(file_t **file, const char *path, uint32_t flags) {
    TL_ASSERT(file != nullptr, "File pointer is NULL.");
    TL_ASSERT(path != nullptr, "File name is NULL.");
    *file = nullptr;
    // The output is already null at this point, so a caller sees a null file after a refused flag
    // set as well as after a failed open.
    if (!validate_flags(flags))
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid open flags 0x%x for file \"%s\".", flags, path);
    errstack_t *error = open_validated(file, path, flags);
    // Exactly one of the two must be set: a file without an error, or an error without a file.
    TL_ASSERT((*file == nullptr) != (error == nullptr), "Inconsistent return values.");
    return error;
}

errstack_t *file_reopen(file_t *file, uint32_t flags) {
    file_check(file);
    // The new object is opened before the old handle is touched, so a failing open leaves the file
    // as usable as before. On success the new handle and name move into the old object, and
    // callers keep their pointer.
    file_t *fresh = nullptr;
    errstack_t *error = file_open(&fresh, file->name, flags);
    if (error != nullptr)
        return error;
    // A failed close of the old handle does not undo the exchange: the error is returned, but the
    // object already works with the new handle.
    errstack_t *close_error = nullptr;
    if (!is_console(file)) {
        if (!plat_file_close(file->handle))
            close_error = es_create_os("Error closing file \"%s\".", file->name);
        mem_free(file->name);
    }
    file->handle = fresh->handle;
    file->name = fresh->name;
    file->text = fresh->text;
    // The fresh record starts unlocked, so a lock held through the old handle has to be taken
    // again.
    file->locked = fresh->locked;
    file->kind = fresh->kind;
    // The sync group stays with the object, and a sync done through the old handle says nothing
    // about the new one. Counting a change makes the next sync run.
    if (file->sync_group != nullptr)
        file->sync_group->changed();
    // What is left of the fresh object is an empty shell: its handle and name now belong to file,
    // and this call touches neither.
    free_record(fresh);
    return close_error;
}

errstack_t *file_close(file_t *file) {
    file_check(file);
    // Console objects are static and their handles belong to the process, so closing one succeeds
    // and leaves it usable.
    if (is_console(file))
        return nullptr;
    errstack_t *error = nullptr;
    // The record is freed even when the system's close fails, so the pointer must not be used
    // after this call. The error text is built first because it needs the name.
    if (!plat_file_close(file->handle))
        error = es_create_os("Error closing file \"%s\".", file->name);
    mem_free(file->name);
    file->handle = -1;
    free_record(file);
    return error;
}

file_t *file_console(uint32_t which) {
    if (which > FILE_CONSOLE_STDERR) {
        TL_FAIL("Unknown console.");
        which = FILE_CONSOLE_STDOUT;
    }
    // The fields are set anew at each call, and callers asking for the same console share one
    // object. Its null sync group turns write counting off and sends a sync straight to the
    // platform.
    file_t *console = &g_consoles[which];
    console->magic1 = FILE_MAGIC1;
    console->name = const_cast<char *>(kConsoleNames[which]);
    console->handle = plat_file_standard(which);
    console->text = 0;
    console->locked = 0;
    console->kind = FT_VOLATILE_FILE;
    console->sync_group = nullptr;
    console->magic2 = FILE_MAGIC2;
    file_check(console);
    return console;
}

errstack_t *file_create_temporary(char *path_template, file_t **file) {
    TL_ASSERT(file != nullptr, "File pointer is NULL.");
    TL_ASSERT(path_template != nullptr, "File name is NULL.");
    *file = nullptr;
    // Tells two failures apart: true when a name was found but could not be opened, false when no
    // name could be made. On success the record copies path_template after the call, so it holds
    // the name the buffer then contains.
    bool named = false;
    int handle = plat_file_create_temporary(path_template, &named);
    errstack_t *error = nullptr;
    if (handle == -1)
        error = named ? es_create_os("Error opening file \"%s\".", path_template)
                      : es_create_os("Error generating temporary file name.");
    else
        *file = new_record(path_template, handle, false);
    TL_ASSERT((*file == nullptr) != (error == nullptr), "Inconsistent return values.");
    return error;
}

const char *file_get_name(const file_t *file) {
    file_check(file);
    return file->name;
}

bool file_is_text(const file_t *file) {
    file_check(file);
    return file->text != 0;
}

rope_t *file_get_flag_names(uint32_t flags) {
    static const char *const kNames[] = {
        "FILE_RDWR",     "FILE_RDONLY",   "FILE_WRONLY",     "FILE_CREATE", "FILE_TRUNC",
        "FILE_APPEND",   "FILE_TEXT",     "FILE_BINARY",     "FILE_RANDOM", "FILE_BUFFERED",
        "FILE_UNBUFFERED", "FILE_DIRECT", "FILE_NONBLOCK",   "FILE_SOCKET_ALLOWED", "FILE_EXCL",
    };
    rope_t *names = rope_create(nullptr);
    // Bit number and table index are the same, so the table's order must follow the flag bits. For
    // 0x41, bits 0 and 6 are set and the result is "FILE_RDWR | FILE_TEXT".
    for (uint32_t bit = 0; bit < sizeof kNames / sizeof kNames[0]; ++bit) {
        if (flags & (1u << bit)) {
            rope_append_string(names, kNames[bit]);
            rope_append_string(names, " | ");
        }
    }
    // Each name was followed by the 3 characters " | ", so the last separator is cut off. With no
    // known bit set the rope is empty and has nothing to cut.
    if (!rope_is_empty(names))
        rope_truncate(names, rope_get_length(names) - 3);
    return names;
}

errstack_t *file_set_affinity(file_t *file, const char *affinity) {
    file_check(file);
    // Setting an affinity ends in an error for every input. The entry pushed next adds the file
    // and at most 8 characters of the affinity, with a null one shown as empty text.
    errstack_t *error = es_create(TL_ERROR_UNSUPPORTED, "Setting file affinity is not supported.");
    es_push(error, "Error setting affinity %.8s for file \"%s\".", affinity != nullptr ? affinity : "", file->name);
    return error;
}

void file_initialise_globals() {
    // The zero block is static and renaming needs no entry point on this system.
}

void file_finalise_globals() {}

// ---- Reading and writing ----------------------------------------------------------

namespace {

// The body of `file_read` and `file_read_at`: `get(buffer, n)` reads at the next place
// on disk and answers as `plat_file_read`.
template <typename Get>
errstack_t *read_converted(file_t *file, uint8_t *bytes, uint32_t length, uint32_t *count, Get get) {
    *count = 0;
    // A binary read makes a single call and passes its count on, even when it is lower than asked;
    // 0 means the end of the file.
    if (!file->text) {
        int64_t result = get(bytes, length);
        if (result < 0)
            return es_create_os("Error reading from file \"%s\".", file->name);
        *count = static_cast<uint32_t>(result);
        return nullptr;
    }
    // Removed CRs leave room that is filled by reading again. With length 4 and "a\r\nbc" on disk,
    // the first pass reads 4 bytes and keeps 3, and the second reads the 1 missing byte, "c", for
    // a count of 4. Without this, a caller could take a count lowered by CRs for the end of the
    // file.
    uint32_t kept = 0;
    while (kept < length) {
        int64_t result = get(bytes + kept, length - kept);
        // A failure in a later pass leaves *count at 0, although earlier bytes are already in the
        // buffer.
        if (result < 0)
            return es_create_os("Error reading from file \"%s\".", file->name);
        if (result == 0)
            break;
        uint32_t read = static_cast<uint32_t>(result);
        uint32_t without = remove_carriage_returns(bytes + kept, read);
        kept += without;
        if (without == read)
            break;  // no CR removed: nothing to fill
    }
    *count = kept;
    return nullptr;
}

// Counts a write through `file` once it is done, failed or not, so that the next sync
// runs.
class WriteCounted {
public:
    explicit WriteCounted(file_t *file) : file_(file) {}
    WriteCounted(const WriteCounted &) = delete;
    WriteCounted &operator=(const WriteCounted &) = delete;
    // Working in the destructor covers all returns of the writing function, errors included, since
    // a failed write may still have changed part of the file. Consoles have no sync group, hence
    // the test.
    ~WriteCounted() {
        if (file_->sync_group != nullptr)
            file_->sync_group->changed();
    }

private:
    file_t *file_;
};

// fsync of `file`, shared with the threads syncing it at the same time and skipped
// when a sync that began after its last write succeeded. errno is the failed call's
// (EIO when another thread's sync failed).
bool sync_shared(file_t *file) {
    const int handle = file->handle;
    if (file->sync_group == nullptr)
        return plat_file_sync(handle);
    bool ran = false;
    int failure = 0;
    // The ticket is taken before the group's sync begins, so it stands for the writes counted up
    // to this call. The lambda runs here only if the group picks this thread to do the work, and
    // ran records that.
    const bool ok = file->sync_group->sync(file->sync_group->ticket(), [&] {
        ran = true;
        const bool synced = plat_file_sync(handle);
        // errno is saved at once, because what the group does after the lambda may change it; it
        // is put back below.
        failure = synced ? 0 : errno;
        return synced;
    });
    // If another thread did the failing sync, its errno is not visible here, so EIO stands in for
    // it.
    if (!ok)
        errno = ran ? failure : EIO;
    return ok;
}

// The body of `file_write` and `file_write_at`: `put(data, n, &written)` writes at the
// next place on disk and answers as `plat_file_write`.
template <typename Put>
errstack_t *write_converted(file_t *file, const uint8_t *bytes, uint32_t length, int64_t *count, Put put) {
    // Declared first, so its destructor counts the write after the last put, on whichever return
    // is taken.
    const WriteCounted counted(file);
    uint64_t consumed = 0;
    if (!file->text) {
        uint32_t written = 0;
        // The answer of put is not looked at: a count below length is enough to produce the error
        // further down.
        put(bytes, length, &written);
        consumed = written;
    } else {
        // Writes the runs between line feeds as they are and each LF as a CR LF pair. For the 4
        // bytes "a\nb\n" the puts are "a", "\r\n", "b" and "\r\n": 6 bytes reach the disk while
        // consumed ends at 4.
        uint32_t position = 0;
        while (position < length) {
            const void *found = std::memchr(bytes + position, '\n', length - position);
            uint32_t run_end = found == nullptr ? length : static_cast<uint32_t>(static_cast<const uint8_t *>(found) - bytes);
            // An LF at the start, or right after another, gives an empty run, and put is then not
            // called for it.
            if (run_end > position) {
                uint32_t written = 0;
                bool ok = put(bytes + position, run_end - position, &written);
                // Added before the test, so that a run written in part still counts towards the
                // number reported.
                consumed += written;
                if (!ok)
                    break;
            }
            position = run_end;
            if (position == length)
                break;
            uint32_t written = 0;
            // consumed measures the caller's bytes, not those on disk: a whole pair adds 1, and a
            // pair that failed halfway adds nothing.
            if (!put(reinterpret_cast<const uint8_t *>("\r\n"), 2, &written))
                break;
            consumed += 1;  // the LF
            position += 1;
        }
    }
    // Three outcomes follow. Nothing written of non-empty data gives -1 and an error, a part gives
    // the number of bytes taken and an error, and the full length, 0 included, gives no error.
    if (consumed == 0 && length > 0) {
        *count = -1;
        return es_create_os("Error writing to file \"%s\".", file->name);
    }
    *count = static_cast<int64_t>(consumed);
    if (consumed < length)
        return es_create_os("Error writing file - intended to write %llu bytes but wrote %lli bytes to file \"%s\".",
                            static_cast<unsigned long long>(length), static_cast<long long>(consumed), file->name);
    return nullptr;
}

}  // namespace

errstack_t *file_read(file_t *file, void *buffer, uint32_t length, uint32_t *count) {
    file_check(file);
    TL_ASSERT(buffer != nullptr || length == 0, "Buffer is NULL.");
    const int handle = file->handle;
    return read_converted(file, static_cast<uint8_t *>(buffer), length, count,
                          [handle](uint8_t *bytes, uint32_t n) { return plat_file_read(handle, bytes, n); });
}

errstack_t *file_read_at(file_t *file, void *buffer, uint32_t length, uint64_t offset, uint32_t *count) {
    file_check(file);
    TL_ASSERT(buffer != nullptr || length == 0, "Buffer is NULL.");
    const int handle = file->handle;
    // A text read may call the lambda again to fill the room of removed CRs, so the place has to
    // move on with each read. Offsets count bytes on disk, CRs included, and not the characters
    // handed to the caller.
    uint64_t at = offset;
    return read_converted(file, static_cast<uint8_t *>(buffer), length, count, [handle, &at](uint8_t *bytes, uint32_t n) {
        int64_t result = plat_file_read_at(handle, bytes, n, at);
        if (result > 0)
            at += static_cast<uint64_t>(result);
        return result;
    });
}

errstack_t *file_read_char(file_t *file, int32_t *value) {
    file_check(file);
    for (;;) {
        // The byte is unsigned, so values come out as 0 to 255 and cannot collide with -1 for a
        // failure or -2 for the end of the file.
        uint8_t byte = 0;
        int64_t result = plat_file_read(file->handle, &byte, 1);
        if (result < 0) {
            *value = -1;
            return es_create_os("Error reading character from file \"%s\".", file->name);
        }
        if (result == 0) {
            *value = -2;
            return nullptr;
        }
        // Drops a CR wherever it stands, as read_converted does, so both ways of reading a text
        // file yield the same bytes.
        if (file->text && byte == '\r')
            continue;
        *value = byte;
        return nullptr;
    }
}

errstack_t *file_read_line(file_t *file, rope_t *rope, uwide maximum) {
    file_check(file);
    rope_check(rope, TL_CHECK_MEDIUM);
    TL_ASSERT(rope_get_length(rope) == 0, "Rope is not empty.");
    // The LF is stored and counts towards maximum. With maximum 3, "ab\n" fits exactly, while
    // "abc\n" stores "abc" and ends in the error below with the LF still unread.
    while (rope_get_length(rope) < maximum) {
        int32_t value = 0;
        // Reading one byte at a time leaves the file position right behind the line, so the next
        // call starts with the following line.
        errstack_t *error = file_read_char(file, &value);
        if (error != nullptr)
            return error;
        // A last line without LF is returned as it is. A rope that is still empty here therefore
        // means that the file had already ended.
        if (value == -2)
            return nullptr;
        rope_append_char(rope, static_cast<char>(value));
        if (value == '\n')
            return nullptr;
    }
    // With a maximum of 0 nothing is read and the call succeeds with an empty rope.
    if (maximum > 0)
        return es_create(-1, "Maximum line length (%llu) reached.", static_cast<unsigned long long>(maximum));
    return nullptr;
}

errstack_t *file_write(file_t *file, const void *data, uint32_t length, int64_t *count) {
    file_check(file);
    TL_ASSERT(data != nullptr || length == 0, "Data is NULL.");
    const int handle = file->handle;
    return write_converted(file, static_cast<const uint8_t *>(data), length, count,
                           [handle](const uint8_t *bytes, uint32_t n, uint32_t *written) {
                               return plat_file_write(handle, bytes, n, written);
                           });
}

errstack_t *file_write_at(file_t *file, const void *data, uint32_t length, uint64_t offset, int64_t *count) {
    file_check(file);
    TL_ASSERT(data != nullptr || length == 0, "Data is NULL.");
    const int handle = file->handle;
    // A text write makes several puts, so the place moves by the bytes that each put on disk.
    // "a\n" at offset 10 puts 1 byte at 10 and 2 bytes at 11.
    uint64_t at = offset;
    return write_converted(file, static_cast<const uint8_t *>(data), length, count,
                           [handle, &at](const uint8_t *bytes, uint32_t n, uint32_t *written) {
                               bool ok = plat_file_write_at(handle, bytes, n, at, written);
                               at += *written;
                               return ok;
                           });
}

// Both vectored calls cast arrays of one struct to the other. A field moved or added on one side
// stops the build here instead of passing wrong addresses or lengths.
static_assert(sizeof(file_piece_t) == sizeof(plat_file_piece_t) &&
                  offsetof(file_piece_t, base) == offsetof(plat_file_piece_t, base) &&
                  offsetof(file_piece_t, length) == offsetof(plat_file_piece_t, length),
              "file pieces are handed to the platform as they are");

errstack_t *file_read_vector_at(file_t *file, const file_piece_t *pieces, uint32_t pieces_count, uint64_t offset,
                                uint64_t *count) {
    file_check(file);
    // Converting line ends changes byte counts, which pieces of fixed length cannot follow, so the
    // file has to be binary.
    TL_ASSERT(!file->text, "Vectored I/O of a text file.");
    TL_ASSERT(pieces != nullptr || pieces_count == 0, "Pieces are NULL.");
    *count = 0;
    int64_t result = plat_file_read_vector_at(file->handle, reinterpret_cast<const plat_file_piece_t *>(pieces),
                                              pieces_count, offset);
    // A count below the total of the pieces is passed on without an error, so the caller has to
    // compare the two.
    if (result < 0)
        return es_create_os("Error reading from file \"%s\".", file->name);
    *count = static_cast<uint64_t>(result);
    return nullptr;
}

errstack_t *file_write_vector_at(file_t *file, const file_piece_t *pieces, uint32_t pieces_count, uint64_t offset,
                                 uint64_t *count) {
    file_check(file);
    TL_ASSERT(!file->text, "Vectored I/O of a text file.");
    TL_ASSERT(pieces != nullptr || pieces_count == 0, "Pieces are NULL.");
    *count = 0;
    // Counted even if the platform call fails, since some of the pieces may have been written by
    // then.
    const WriteCounted counted(file);
    if (!plat_file_write_vector_at(file->handle, reinterpret_cast<const plat_file_piece_t *>(pieces), pieces_count,
                                   offset, count))
        return es_create_os("Error writing to file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_write_string(file_t *file, bool newline, const char *text) {
    file_check(file);
    TL_ASSERT(text != nullptr, "Text is NULL.");
    size_t length = std::strlen(text);
    TL_ASSERT(length <= UINT32_MAX, "Text is too long.");
    int64_t count = 0;
    errstack_t *error = file_write(file, text, static_cast<uint32_t>(length), &count);
    // The LF passes through file_write too, so a text file gets CR LF here. It is a write of its
    // own: another writer's bytes can come between the text and its line end, and a failed first
    // write skips it.
    if (error == nullptr && newline)
        error = file_write(file, "\n", 1, &count);
    return error;
}

namespace {

// The body of `file_write_zeros` and `file_write_zeros_at`: `put(data, n, done,
// &written)` writes the piece that follows `done` zero bytes already written.
template <typename Put>
errstack_t *write_zero_blocks(uwide count, int64_t *total, Put put) {
    *total = 0;
    // Cuts the count into pieces of at most one zero block: two blocks and 10 bytes take three
    // puts, the last of 10 bytes. done tells put where the piece belongs. A failure sets *total to
    // -1, whatever was written before it.
    uwide done = 0;
    while (done < count) {
        uint32_t piece = static_cast<uint32_t>(std::min<uwide>(count - done, FILE_ZERO_BLOCK_SIZE));
        int64_t written = 0;
        errstack_t *error = put(kZeroBlock, piece, done, &written);
        if (error != nullptr) {
            *total = -1;
            return error;
        }
        *total += written;
        // Adding the whole piece is right because file_write and file_write_at report a shorter
        // write as an error.
        done += piece;
    }
    return nullptr;
}

}  // namespace

errstack_t *file_write_zeros(file_t *file, uwide count, int64_t *total) {
    file_check(file);
    // Zero bytes contain no LF, so the length on disk grows by exactly count in a text file as
    // well.
    return write_zero_blocks(count, total, [file](const uint8_t *zeros, uint32_t n, uwide, int64_t *written) {
        return file_write(file, zeros, n, written);
    });
}

errstack_t *file_write_zeros_at(file_t *file, uwide count, uint64_t offset, int64_t *total) {
    file_check(file);
    return write_zero_blocks(count, total, [file, offset](const uint8_t *zeros, uint32_t n, uwide done, int64_t *written) {
        // The offset is worked out from the start for each piece, so nothing depends on the
        // handle's current position.
        return file_write_at(file, zeros, n, offset + done, written);
    });
}

errstack_t *file_seek(file_t *file, uint64_t offset, uint32_t origin) {
    file_check(file);
    if (origin > FILE_END) {
        TL_FAIL("Unknown seek position.");
        origin = FILE_BEGIN;
    }
    uint64_t position = 0;
    // The offset travels unsigned but is taken as signed, so a backward step is passed as its
    // two's complement: the largest uint64_t value with FILE_CURRENT means -1.
    if (!plat_file_seek(file->handle, static_cast<int64_t>(offset), origin, &position))
        return es_create_os("Error seeking to byte %llu within file \"%s\".", static_cast<unsigned long long>(offset),
                            file->name);
    return nullptr;
}

errstack_t *file_tell(file_t *file, uint64_t *offset) {
    file_check(file);
    *offset = 0;
    // A move of 0 bytes from the current place changes nothing and reports where that is.
    if (!plat_file_seek(file->handle, 0, FILE_CURRENT, offset))
        return es_create_os("Error determining offset in file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_get_length(file_t *file, uint64_t *length) {
    file_check(file);
    *length = 0;
    if (!plat_file_length(file->handle, length))
        return es_create_os("Error determining length of file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_set_length(file_t *file, uint64_t length) {
    file_check(file);
    // From a length of 100, asking for 40 seeks to 40 and cuts there, while asking for 160 seeks
    // to 100 and writes 60 zeros. Both leave the position at the new end; asking for 100 changes
    // nothing, the position included.
    uint64_t current = 0;
    errstack_t *error = file_get_length(file, &current);
    if (error == nullptr && length < current) {
        error = file_seek(file, length, FILE_BEGIN);
        if (error == nullptr) {
            // Cutting does not pass through write_converted, so it has to be counted here, or the
            // next sync might be skipped.
            const WriteCounted counted(file);
            if (!plat_file_truncate(file->handle, length))
                return es_create_os("Error truncating file \"%s\".", file->name);
            return nullptr;
        }
    } else if (error == nullptr && length > current) {
        error = file_seek(file, current, FILE_BEGIN);
        if (error == nullptr) {
            int64_t total = 0;
            error = file_write_zeros(file, length - current, &total);
        }
    }
    if (error != nullptr)
        es_push(error, "Error truncating file \"%s\".", file->name);
    return error;
}

errstack_t *file_extend_unwritten(file_t *file, uint64_t length) {
    file_check(file);
    uint64_t current = 0;
    errstack_t *error = file_get_length(file, &current);
    // This function does not shrink a file: a length at or below the current one is a success
    // without effect. Unlike file_set_length it writes no zeros and does not seek.
    if (error != nullptr || length <= current)
        return error;
    const WriteCounted counted(file);  // the new length must reach the disk at the next sync
    if (!plat_file_truncate(file->handle, length))
        return es_create_os("Error extending file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_set_length_and_close(file_t *file, uint64_t length) {
    errstack_t *error = file_set_length(file, length);
    // The file is closed even when the length could not be changed, so the caller must not use the
    // pointer afterwards.
    return es_keep_first(error, file_close(file));
}

errstack_t *file_flush(file_t *file) {
    file_check(file);
    // Standard output and error may be a terminal or a pipe, for which a sync fails, so success is
    // answered without trying.
    if (is_standard_output(file))
        return nullptr;
    if (!sync_shared(file))
        return es_create_os("Error flushing file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_sync(file_t *file) {
    file_check(file);
    if (is_standard_output(file))
        return nullptr;
    // Does the same work as file_flush, since no data is buffered between file_write and the
    // system; the two differ in the error text.
    if (!sync_shared(file))
        return es_create_os("Error syncing file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_lock(file_t *file, uint32_t *status) {
    file_check(file);
    *status = FILE_LOCK_FAILED;
    // The flag belongs to this object, so a second lock through it is misuse and not a matter of
    // waiting.
    if (file->locked) {
        TL_FAIL("This file handle is already locked.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "This file handle is already locked.");
    }
    int result = plat_file_lock(file->handle, FILE_LOCK_OFFSET, FILE_LOCK_LENGTH);
    if (result == 0) {
        file->locked = 1;
        *status = FILE_LOCK_ACQUIRED;
        return nullptr;
    }
    // A lock held by someone else is an answer, not an error, so the caller has to look at *status
    // as well. For other failures it stays at FILE_LOCK_FAILED.
    if (result == 1) {
        *status = FILE_LOCK_HELD;
        return nullptr;
    }
    return es_create_os("Error locking file \"%s\".", file->name);
}

errstack_t *file_unlock(file_t *file) {
    file_check(file);
    if (!file->locked) {
        TL_FAIL("This file handle is not locked.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "This file handle is not locked.");
    }
    // Cleared before the system call, so the object counts as unlocked even when that call fails.
    file->locked = 0;
    if (!plat_file_unlock(file->handle, FILE_LOCK_OFFSET, FILE_LOCK_LENGTH))
        return es_create_os("Error unlocking file \"%s\".", file->name);
    return nullptr;
}

errstack_t *file_rename_from_handle(file_t *file, const char *new_name) {
    file_check(file);
    TL_ASSERT(new_name != nullptr, "New name is NULL.");
    // Console objects carry FT_VOLATILE_FILE and are refused here.
    if (file->kind != FT_FILE)
        return es_create(TL_ERROR_UNSUPPORTED, "Cannot rename non-file.");
    if (!plat_file_rename_open(file->handle, file->name, new_name))
        return es_create_os("Error renaming %s \"%s\" to \"%s\".", "file", file->name, new_name);
    // The old name is kept until the sync below, which needs both names because a move between
    // directories changes two of them.
    char *old_name = file->name;
    file->name = copy_text(new_name);
    // The file now lives under the new name whatever follows; the directory
    // entries are then made durable.
    errstack_t *error = nullptr;
    if (!plat_file_sync_rename(old_name, new_name))
        error = es_create_os("Error syncing directory of \"%s\".", new_name);
    mem_free(old_name);
    return error;
}

errstack_t *file_reconstruct(file_t *file, bool *done) {
    file_check(file);
    *done = false;
    bool exists = false;
    // Works by name: when the entry still exists there is nothing to do, and *done stays false.
    // Otherwise the contents, which remain readable through the open handle, are copied into a new
    // file of that name. The object goes on using its old handle.
    errstack_t *error = file_exists(file->name, &exists);
    if (error == nullptr && exists)
        return nullptr;
    if (error == nullptr)
        error = create_parent_directories(file->name);
    file_t *rebuilt = nullptr;
    if (error == nullptr) {
        error = file_open(&rebuilt, file->name, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
        if (error != nullptr)
            es_push(error, "Failed to open reconstructed file.");
    }
    if (rebuilt != nullptr) {
        uint64_t length = 0;
        error = file_get_length(file, &length);
        if (error == nullptr)
            error = file_seek(file, 0, FILE_BEGIN);
        if (error == nullptr) {
            auto *buffer = static_cast<uint8_t *>(mem_alloc(FILE_CHUNK_SIZE));
            // The loop ends at the end of the file, or with error set by the read or the write;
            // the buffer is freed in each case.
            for (;;) {
                // The bytes as they are on disk: a text-mode read would drop CRs.
                int64_t count = plat_file_read(file->handle, buffer, FILE_CHUNK_SIZE);
                if (count < 0)
                    error = es_create_os("Error reading from file \"%s\".", file->name);
                if (count <= 0)
                    break;
                int64_t written = 0;
                error = file_write(rebuilt, buffer, static_cast<uint32_t>(count), &written);
                if (error != nullptr)
                    break;
            }
            mem_free(buffer);
        }
        // The order counts: data synced, copy closed, directory entry synced. *done turns true
        // after the last of these, so true means that the whole file is durable under its name.
        if (error == nullptr)
            error = file_flush(rebuilt);
        if (error == nullptr)
            error = file_sync(rebuilt);
        error = es_keep_first(error, file_close(rebuilt));
        // The new directory entry must survive a crash as well as the data.
        if (error == nullptr && !plat_file_sync_parent(file->name))
            error = es_create_os("Error syncing directory of \"%s\".", file->name);
        if (error == nullptr)
            *done = true;
    }
    if (error != nullptr)
        es_push(error, "Failed to reconstruct file.");
    return error;
}

// ---- Whole-file operations by name --------------------------------------------------

errstack_t *file_read_all(const char *path, uint32_t maximum, uint32_t extra_flags, void *buffer, uint32_t *count) {
    TL_ASSERT(path != nullptr, "file_name is NULL string");
    *count = 0;
    file_t *file = nullptr;
    // Access and mode are fixed here, so extra_flags has room for hints such as FILE_DIRECT;
    // FILE_TEXT or a writing flag would be refused by validate_flags.
    errstack_t *error = file_open(&file, path, extra_flags | FILE_RDONLY | FILE_BINARY);
    if (error != nullptr)
        return error;
    uint32_t read = 0;
    // A file longer than maximum is read in part without an error, so a count equal to maximum
    // does not tell whether more follows.
    error = file_read(file, buffer, maximum, &read);
    error = es_keep_first(error, file_close(file));
    if (error == nullptr)
        *count = read;
    return error;
}

errstack_t *file_read_rope(const char *path, uint32_t mode, rope_t *rope) {
    TL_ASSERT(rope_get_length(rope) == 0, "Data rope should be empty.");
    TL_ASSERT(mode == FILE_TEXT || mode == FILE_BINARY, "File type must be either FILE_TEXT or FILE_BINARY.");
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, mode | FILE_RDONLY);
    if (error != nullptr)
        return error;
    rope_t *piece = rope_create_length(FILE_CHUNK_SIZE);
    for (;;) {
        uint32_t count = 0;
        error = file_read(file, rope_get_data(piece), FILE_CHUNK_SIZE, &count);
        if (error != nullptr)
            break;
        rope_append_bytes(rope, rope_get_data(piece), count);
        // A short piece is taken as the end. This holds for text too, because file_read fills the
        // room left by removed CRs before it returns.
        if (count < FILE_CHUNK_SIZE)
            break;
    }
    rope_destroy(piece);
    return es_keep_first(error, file_close(file));
}

errstack_t *file_write_all(const char *path, uint32_t flags, bool sync, const void *data, uint32_t length,
                           uint32_t *count) {
    *count = 0;
    TL_ASSERT((flags & kModeBits) != 0, "Must pass one of FILE_BINARY or FILE_TEXT.");
    TL_ASSERT(data != nullptr || length == 0, "Pointer is NULL!");
    file_t *file = nullptr;
    // FILE_APPEND cannot be passed, since validate_flags does not accept it with FILE_RDWR. To
    // drop the old contents the caller has to add FILE_TRUNC; otherwise what lies behind the
    // written bytes stays.
    errstack_t *error = file_open(&file, path, flags | FILE_RDWR | FILE_CREATE);
    if (error != nullptr)
        return error;
    // file_write answers -1 when nothing was written. The test below turns that into 0, as the
    // unsigned *count would show it as a huge number.
    int64_t written = 0;
    error = file_write(file, data, length, &written);
    if (error == nullptr && sync)
        error = file_sync(file);
    *count = written > 0 ? static_cast<uint32_t>(written) : 0;
    return es_keep_first(error, file_close(file));
}

errstack_t *file_append(const char *path, const void *data, uint32_t length) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
    if (error != nullptr) {
        es_push(error, "Error appending to file.");
        return error;
    }
    int64_t written = 0;
    error = file_write(file, data, length, &written);
    // Closed before the errors are compared, so that a close failure can get an entry of its own.
    // If the write failed too, its error is the one returned.
    errstack_t *close_error = file_close(file);
    if (close_error != nullptr)
        es_push(close_error, "Error after appending to file.");
    return es_keep_first(error, close_error);
}

errstack_t *file_read_span(const char *path, uint64_t offset, uint32_t length, void *buffer) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
    if (error != nullptr)
        return error;
    // A newly opened file starts at 0, so that offset needs no seek.
    if (offset != 0)
        error = file_seek(file, offset, FILE_BEGIN);
    if (error == nullptr) {
        uint32_t count = 0;
        error = file_read(file, buffer, length, &count);
        // file_read takes a short read for a success, but a span is all or nothing: 100 bytes at
        // offset 50 of a 120-byte file give 70 and this error. The buffer has then been filled in
        // part.
        if (error == nullptr && count < length)
            error = es_create(-1, "Error reading %llu bytes at offset %llu within file \"%s\".",
                              static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), path);
    }
    errstack_t *close_error = file_close(file);
    if (close_error != nullptr)
        es_push(close_error, "Error after reading span.");
    return es_keep_first(error, close_error);
}

errstack_t *file_write_span(const char *path, uint64_t offset, uint32_t length, const void *data) {
    file_t *file = nullptr;
    // Opened without FILE_CREATE or FILE_TRUNC, so the file has to exist and its bytes outside the
    // span stay. A span that reaches past the end makes it longer.
    errstack_t *error = file_open(&file, path, FILE_RDWR | FILE_BINARY);
    if (error != nullptr)
        return error;
    if (offset != 0)
        error = file_seek(file, offset, FILE_BEGIN);
    if (error == nullptr) {
        int64_t written = 0;
        error = file_write(file, data, length, &written);
    }
    errstack_t *close_error = file_close(file);
    if (close_error != nullptr)
        es_push(close_error, "Error after writing span.");
    return es_keep_first(error, close_error);
}

errstack_t *file_set_length_by_name(const char *path, uint64_t length) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDWR | FILE_BINARY);
    if (error != nullptr)
        return error;
    // The file is handed over and closed there on both success and failure.
    return file_set_length_and_close(file, length);
}

errstack_t *file_zero_contents(const char *path, int64_t *count) {
    *count = 0;
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_WRONLY | FILE_BINARY);
    if (error != nullptr)
        return error;
    // The file was opened at position 0 and gets as many zeros as it has bytes, so its contents
    // are overwritten in place and the length stays the same.
    uint64_t length = 0;
    error = file_get_length(file, &length);
    if (error == nullptr)
        error = file_write_zeros(file, length, count);
    return es_keep_first(error, file_close(file));
}

errstack_t *file_exists(const char *path, bool *exists) {
    *exists = false;
    if (path == nullptr)
        return es_create(-1, "file_exists(): Please use a non-NULL file name string address.");
    size_t length = std::strlen(path);
    TL_ASSERT(length == 0 || path[length - 1] != '/', "File name must not end with path delimiter.");
    plat_file_status_t status;
    switch (plat_file_stat(path, &status)) {
    case PLAT_FILE_STAT_OK:
        *exists = true;
        return nullptr;
    // A missing entry is an answer, with *exists already false. In the remaining cases the
    // presence is not known, and that is an error.
    case PLAT_FILE_STAT_MISSING:
        return nullptr;
    default:
        return es_create_os("Error identifying presence of \"%s\".", path);
    }
}

bool file_can_open(const char *path) {
    os_error_clear();
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
    // Failing to open is an expected answer here, so its error is destroyed. A file that exists
    // but may not be read also gives false.
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    error = file_close(file);
    if (error != nullptr) {
        // The file did open, so the answer stays true even when closing fails; that failure is
        // raised as an assertion.
        TL_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s", path, es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
    }
    return true;
}

errstack_t *file_probe_kind(const char *name, uwide length, bool unused, ft_k *kind) {
    (void)unused;
    TL_ASSERT(name != nullptr || length == 0, "Name is NULL.");
    *kind = 0;
    // A NUL inside the name would end the C string early and probe a shorter, different path, so
    // such a name counts as not found.
    if (length == 0 || std::memchr(name, '\0', length) != nullptr)
        return es_create(-1, "File not found.");
    auto *path = static_cast<char *>(mem_alloc(length + 1));
    std::memcpy(path, name, length);
    path[length] = '\0';
    errstack_t *error = nullptr;
    plat_file_status_t status;
    // A directory is known from its status; anything else has to open for reading to count as a
    // file. An existing but unreadable file therefore also ends in "File not found.".
    if (plat_file_stat(path, &status) == PLAT_FILE_STAT_OK && status.is_directory)
        *kind = FT_DIRECTORY;
    else if (file_can_open(path))
        *kind = FT_FILE;
    else
        error = es_create(-1, "File not found.");
    mem_free(path);
    return error;
}

namespace {

// Moves `from` to `to` (both NUL-terminated) for `file_rename`; NULL or the error
// without the final "Error renaming" entry.
errstack_t *rename_by_kind(const char *from, const char *to, ft_k kind) {
    switch (kind) {
    case FT_DIRECTORY:
    case FT_FILE:
        break;
    case FT_SYMBOLIC_LINK:
        return es_create(-1, "This platform does not support symbolic links.");
    case FT_VOLATILE_FILE:
        return es_create(-1, "The renaming of volatile files is not supported.");
    case FT_SOCKET:
        return es_create(-1, "The renaming of sockets is not supported.");
    default:
        TL_FAIL("Invalid file type for ft_k (case).");
        return nullptr;
    }
    if (os_file_move(from, to) == 0)
        return nullptr;
    // Fetched before another call can replace the system's reason.
    int reason = os_error_get();
    if (reason == EXDEV) {
        // Different file systems: a file is copied (data synced, new entry synced)
        // before the old name goes, so a crash leaves at least one whole copy. A
        // directory is refused rather than copied as if it were a file.
        if (kind == FT_DIRECTORY)
            return es_create(-1, "Rename directory across file systems is not supported.");
        errstack_t *error = file_copy_durable(from, to);
        if (error == nullptr && !plat_file_sync_parent(to))
            error = es_create_os("Error syncing directory of \"%s\".", to);
        if (error == nullptr)
            error = file_delete(from, std::strlen(from), FT_FILE);
        return error;
    }
    errstack_t *error = es_create_os_code(reason, "Rename %s system call failed.", kind == FT_DIRECTORY ? "directory" : "file");
    // A file's failure is given code -1 while a directory's keeps the system's code; the text
    // carries the reason in both cases.
    if (kind == FT_FILE)
        es_set_code(error, -1);
    return error;
}

}  // namespace

errstack_t *file_rename(const char *old_name, uwide old_length, const char *new_name, uwide new_length, ft_k kind) {
    if (!ft_valid(kind)) {
        TL_FAIL("ft_k.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "ft_k.");
    }
    TL_ASSERT(old_name != nullptr || old_length == 0, "Old name is NULL.");
    TL_ASSERT(new_name != nullptr || new_length == 0, "New name is NULL.");
    // Names compare exactly: on this system names that differ only in letter case
    // are different entries.
    if (old_length == new_length && (old_length == 0 || std::memcmp(old_name, new_name, old_length) == 0))
        return nullptr;
    // The names come with a length and may lack a closing NUL, which the system call needs. The
    // ropes supply it and must outlive the error entry pushed below, which prints them.
    rope_t *from = rope_create_bytes(old_name, old_length);
    rope_t *to = rope_create_bytes(new_name, new_length);
    errstack_t *error = nullptr;
    if (rope_has_nul(from))
        error = es_create(-1, "%s file name contains a NUL (0) byte.", "Old");
    else if (rope_has_nul(to))
        error = es_create(-1, "%s file name contains a NUL (0) byte.", "New");
    else if (old_length >= PATH_LENGTH_MAX || new_length >= PATH_LENGTH_MAX)
        error = es_create(-1, "%s file name string is too long.", old_length >= PATH_LENGTH_MAX ? "Old" : "New");
    else
        error = rename_by_kind(rope_get_string(from), rope_get_string(to), kind);
    if (error != nullptr)
        es_push(error, "Error renaming %s \"%s\" to \"%s\".", ft_name(kind), rope_get_string(from),
                rope_get_string(to));
    rope_destroy(to);
    rope_destroy(from);
    return error;
}

// ---- File allocation ------------------------------------------------------------------

errstack_t *file_create_allocated(const char *path, uint64_t size, ft_k kind, bool expand, bool unused, bool zero) {
    (void)unused;
    TL_ASSERT(kind == FT_DIRECTORY || kind == FT_FILE, "Invalid file type found.");
    // Zeros come from the writing that expand asks for. Space that is merely reserved adds no
    // bytes to the file, so zero makes no sense alone.
    TL_ASSERT(!zero || expand, "zero_data TRUE but expand_file FALSE.");
    errstack_t *error = create_allocated(path, size, expand);
    if (error != nullptr)
        es_push(error, "Creation and Allocation of file \"%s\" failed.", path);
    return error;
}

errstack_t *file_create_allocated_list(const file_allocation_entry_t *entries, uwide count, bool expand,
                                       uint64_t *total) {
    if (total != nullptr)
        *total = 0;
    if (count == 0)
        return nullptr;
    TL_ASSERT(entries != nullptr, "Entries are NULL.");
    TL_ASSERT(directory_part_length(rope_get_string(entries[0].path)) > 0, "Empty pathname found.");
    uint64_t sum = 0;
    errstack_t *error = nullptr;
    for (uwide i = 0; i < count; ++i) {
        const file_allocation_entry_t &entry = entries[i];
        TL_ASSERT(entry.kind == FT_DIRECTORY || entry.kind == FT_FILE, "Invalid file type found.");
        const char *path = rope_get_string(entry.path);
        error = create_allocated(path, entry.size, expand);
        if (error != nullptr) {
            es_push(error, "Creation and Allocation of file \"%s\" failed.", path);
            // Undoes the entries completed before the failing one, which is itself not included: a
            // failure at i = 2 deletes entry 1 and then entry 0.
            file_delete_list(entries, 0, i);
            break;
        }
        sum += entry.size;
    }
    if (error != nullptr)
        es_push(error, "Bulk file allocation failed.");
    if (total != nullptr)
        *total = sum;
    return error;
}

void file_delete_list(const file_allocation_entry_t *entries, uwide first, uwide count) {
    if (count == 0)
        return;
    // Tests that the last index, first + count - 1, does not overflow. With first at UWIDE_MAX and
    // count 1 the test reads 0 > 0 and passes, although first + count would wrap to 0.
    if (count - 1 > UWIDE_MAX - first) {
        TL_FAIL("Too many elements.");
        return;
    }
    // Going backwards deletes what was listed after a directory before the directory itself.
    for (uwide k = count; k-- > 0;)  // first + count itself may overflow
        delete_by_kind(entries[first + k].path, entries[first + k].kind);
}

errstack_t *file_extend_allocation(const char *path) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDWR | FILE_BINARY);
    uint64_t length = 0;
    if (error == nullptr)
        error = file_get_length(file, &length);
    if (error == nullptr) {
        // Asks for space for the file's present length. Lack of support gets a code of its own, so
        // that callers can tell it from a real failure such as a full disk.
        const int allocated = plat_file_allocate(file->handle, length);
        if (allocated == EOPNOTSUPP || allocated == ENOSYS)
            error = es_create(FILE_ERROR_UNSUPPORTED_ALLOCATION, "Operation unsupported.");
        else if (allocated != 0)
            error = es_create_os_code(allocated, "Error allocating file \"%s\".", path);
    }
    // After a failed open there is no object to close.
    if (file != nullptr)
        error = es_keep_first(error, file_close(file));
    if (error != nullptr)
        es_push(error, "Error extending allocation for file \"%s\".", path);
    return error;
}

errstack_t *file_release_range(file_t *file, uint64_t offset, uint64_t length) {
    file_check(file);
    const int punched = plat_file_punch(file->handle, offset, length);
    // A file system that cannot release a range keeps it, and that counts as success, so the
    // caller cannot conclude from it that space was given back.
    if (punched == 0 || punched == EOPNOTSUPP || punched == ENOSYS)
        return nullptr;
    return es_create_os_code(punched, "Error releasing range of file \"%s\".", file->name);
}

errstack_t *file_release_allocation(const char *path) {
    (void)path;
    return nullptr;
}

errstack_t *file_unallocate(const char *path, uint64_t *released) {
    *released = 0;
    uint64_t allocation = 0;
    uint64_t length = 0;
    uint64_t block = 0;
    errstack_t *error = measure_allocation(path, &allocation, &length);
    if (error == nullptr)
        error = fs_get_block_size(path, &block);
    // Rounds the length up to whole blocks, since the last block is needed even when partly used:
    // 5000 bytes with blocks of 4096 give 9095 / 4096 = 2 blocks, so 8192 are kept. If the block
    // size could not be found it is still 0, and the test avoids dividing by it.
    const uint64_t keep = block == 0 ? length : (length + block - 1) / block * block;
    // With no space held beyond the kept blocks, the file is not opened and *released stays 0.
    if (error == nullptr && allocation > keep) {
        file_t *file = nullptr;
        error = file_open(&file, path, FILE_RDWR | FILE_BINARY);
        if (error == nullptr) {
            const int freed = plat_file_release_beyond(file->handle, keep, allocation);
            if (freed != 0)
                error = es_create_os_code(freed, "Error releasing space of file \"%s\".", path);
            error = es_keep_first(error, file_close(file));
        }
        // The gain is measured again after the close and not assumed: 16384 before and 8192 after
        // give 8192. Should the allocation have grown meanwhile, the comparison keeps the unsigned
        // difference from wrapping and the answer stays 0.
        uint64_t again = 0;
        if (error == nullptr)
            error = measure_allocation(path, &again, &length);
        if (error == nullptr && allocation >= again)
            *released = allocation - again;
    }
    if (error != nullptr)
        es_push(error, "Error shrinking file \"%s\".", path);
    return error;
}

errstack_t *file_get_allocation(const char *path, uint64_t *allocation, uint64_t *length) {
    *allocation = 0;
    *length = 0;
    // Both results are passed on together after success; on failure the caller finds the zeros set
    // above.
    uint64_t measured_allocation = 0;
    uint64_t measured_length = 0;
    errstack_t *error = measure_allocation(path, &measured_allocation, &measured_length);
    if (error == nullptr) {
        *allocation = measured_allocation;
        *length = measured_length;
    }
    return error;
}

// Syncing a file does not by itself make its directory entry durable, so a created, renamed or
// deleted name needs this call on its directory.
errstack_t *file_sync_directory(const char *path) {
    if (!plat_file_sync_directory(path))
        return es_create_os("Error syncing directory \"%s\".", path);
    return nullptr;
}
