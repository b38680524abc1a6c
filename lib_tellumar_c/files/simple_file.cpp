/*
 * Wraps a system descriptor in a small record with two guard words and reports plain true or
 * false. An object is initialized, opened, used for seeks and writes, closed and finalized; the
 * guard words are checked before the handle is used. Truncating and filling by name run that whole
 * cycle on a local object, so their callers need none. The existence and size queries only ask for
 * the status of the name.
 */
#include "files/simple_file.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"

static constexpr const char *AS_MODULE = "simple_file";

namespace {

constexpr const char RUBBISH[] = "This constitutes rubbish bytes.\n";
constexpr uint32_t RUBBISH_LENGTH = sizeof RUBBISH - 1;
// 65536 / 32 = 2048 copies fill the buffer exactly. The copy loop in simple_file_append_rubbish
// relies on this, as a text length that did not divide the size would make its last copy run past
// the end.
static_assert(RUBBISH_LENGTH == 32 && SIMPLE_FILE_RUBBISH_SIZE % RUBBISH_LENGTH == 0);

// The record is checked before its handle is read. The message goes through "%s", so a percent
// sign in it is not taken as a format.
void require_open(const simple_file_t *file, const char *message) {
    simple_file_check(file, TL_CHECK_MEDIUM);
    TL_ASSERT(file->handle != SIMPLE_FILE_INVALID_HANDLE, "%s", message);
}

}  // namespace

void simple_file_check(const simple_file_t *file, uint32_t strength) {
    (void)strength;
    if (file == nullptr)
        TL_FAIL("simple_file_check: simple_file is NULL.");
    else if (file->magic1 != SIMPLE_FILE_MAGIC1)
        TL_FAIL("simple_file_check: simple_file MAG1.");
    else if (file->magic2 != SIMPLE_FILE_MAGIC2)
        TL_FAIL("simple_file_check: simple_file MAG2.");
}

// The guard words are not checked here, because fresh storage may hold anything. Calling this on
// an open object would lose its descriptor.
void simple_file_initialize(simple_file_t *file) {
    if (file == nullptr) {
        TL_FAIL("simple_file_initialize: simple_file is NULL.");
        return;
    }
    file->magic1 = SIMPLE_FILE_MAGIC1;
    file->handle = SIMPLE_FILE_INVALID_HANDLE;
    file->magic2 = SIMPLE_FILE_MAGIC2;
}

void simple_file_finalize(simple_file_t *file) {
    if (file == nullptr) {
        TL_FAIL("simple_file_finalize: simple_file is NULL.");
        return;
    }
    simple_file_check(file, TL_CHECK_MEDIUM);
    // An object still open would leak its descriptor: close it.
    if (file->handle != SIMPLE_FILE_INVALID_HANDLE)
        plat_file_close(file->handle);
    // The changed guard words make a later check of a finalized object fail while its storage is
    // still there.
    file->magic1 = SIMPLE_FILE_DEAD1;
    file->handle = SIMPLE_FILE_INVALID_HANDLE;
    file->magic2 = SIMPLE_FILE_DEAD2;
}

simple_file_t *simple_file_create() {
    auto *file = static_cast<simple_file_t *>(mem_alloc(sizeof(simple_file_t)));
    simple_file_initialize(file);
    return file;
}

void simple_file_destroy(simple_file_t *file) {
    simple_file_finalize(file);
    mem_free(file);
}

bool simple_file_is_open(const simple_file_t *file) {
    simple_file_check(file, TL_CHECK_MEDIUM);
    return file->handle != SIMPLE_FILE_INVALID_HANDLE;
}

bool simple_file_open(simple_file_t *file, const char *name, bool truncate, bool at_end) {
    simple_file_check(file, TL_CHECK_MEDIUM);
    TL_ASSERT(name != nullptr, "simple_file_open: File name is a NULL pointer.");
    // An open object is refused before the system call, so its present descriptor is not
    // overwritten and lost.
    if (name == nullptr || file->handle != SIMPLE_FILE_INVALID_HANDLE)
        return false;
    int fd = os_file_create(name, PLAT_FILE_ACCESS_READ | PLAT_FILE_ACCESS_WRITE,
                            truncate ? PLAT_FILE_CREATE_ALWAYS : PLAT_FILE_OPEN_ALWAYS, 0);
    if (fd == -1)
        return false;
    file->handle = fd;
    // Positioning goes through simple_file_seek, which needs the handle to be stored already. If
    // it fails, the descriptor is closed again, so false from a fresh open leaves nothing open.
    if (!simple_file_seek(file, 0, at_end ? 1 : -1)) {
        simple_file_close(file);
        return false;
    }
    return true;
}

bool simple_file_close(simple_file_t *file) {
    require_open(file, "simple_file_close: File context is not open.");
    int fd = file->handle;
    // The handle is cleared before the close, so a failed close is not repeated on a descriptor
    // number that the system may have given to another file.
    file->handle = SIMPLE_FILE_INVALID_HANDLE;
    return fd != SIMPLE_FILE_INVALID_HANDLE && plat_file_close(fd);
}

bool simple_file_seek(simple_file_t *file, uint64_t offset, int origin) {
    require_open(file, "simple_file_seek: File context is not open.");
    uint32_t whence = origin < 0 ? 0 : origin == 0 ? 1 : 2;
    uint64_t position = 0;
    // The cast lets an offset reach back from the end: UINT64_MAX becomes -1, which with a
    // positive origin is the last byte of the file.
    return plat_file_seek(file->handle, static_cast<int64_t>(offset), whence, &position);
}

bool simple_file_write(simple_file_t *file, const void *buffer, uint32_t length) {
    require_open(file, "simple_file_write: File context is not open.");
    TL_ASSERT(buffer != nullptr, "simple_file_write: Buffer argument is a NULL pointer.");
    if (length == 0)
        return true;
    if (buffer == nullptr)
        return false;
    uint32_t written = 0;
    return plat_file_write(file->handle, buffer, length, &written);
}

bool simple_file_flush(simple_file_t *file) {
    require_open(file, "simple_file_flush: File context is not open.");
    return plat_file_sync(file->handle);
}

bool simple_file_truncate(const char *name, int64_t length) {
    TL_ASSERT(name != nullptr, "simple_file_truncate: File name is a NULL pointer.");
    if (name == nullptr)
        return false;
    plat_file_status_t status{};
    // This test also keeps a missing file from being created, because the open below creates what
    // it does not find.
    if (plat_file_stat(name, &status) != PLAT_FILE_STAT_OK)
        return true;
    uint64_t target = length < 0 ? 0 : static_cast<uint64_t>(length);
    // The file is never lengthened: with a size of 100, a length of 40 cuts it, while 100 or 150
    // returns here.
    if (target >= status.size)
        return true;
    simple_file_t file;
    simple_file_initialize(&file);
    if (!simple_file_open(&file, name, false, false)) {
        simple_file_finalize(&file);
        return false;
    }
    bool ok = simple_file_seek(&file, target, -1) && plat_file_truncate(file.handle, target);
    // The close stands on the left of && so that it runs even when the seek or the cut failed.
    ok = simple_file_close(&file) && ok;
    simple_file_finalize(&file);
    return ok;
}

bool simple_file_append_rubbish(const char *name, int64_t length, bool truncate) {
    TL_ASSERT(name != nullptr, "simple_file_append_rubbish: file name argument is NULL.");
    if (name == nullptr)
        return false;
    // The return comes before the open, so with a length of 0 the file is neither created nor
    // emptied, even with `truncate`.
    if (length < 1)
        return true;
    auto *buffer = static_cast<char *>(mem_alloc(SIMPLE_FILE_RUBBISH_SIZE));
    for (uint32_t at = 0; at < SIMPLE_FILE_RUBBISH_SIZE; at += RUBBISH_LENGTH)
        std::memcpy(buffer + at, RUBBISH, RUBBISH_LENGTH);
    simple_file_t file;
    simple_file_initialize(&file);
    bool ok = simple_file_open(&file, name, truncate, true);
    if (ok) {
        uint64_t remaining = static_cast<uint64_t>(length);
        while (ok && remaining > 0) {
            // A length of 100000 is written as 65536 and then 34464 bytes. Full pieces are
            // multiples of 32, so the text runs on without a break from one piece to the next.
            auto piece = static_cast<uint32_t>(std::min<uint64_t>(remaining, SIMPLE_FILE_RUBBISH_SIZE));
            ok = simple_file_write(&file, buffer, piece);
            remaining -= piece;
        }
        // The close has its own result so that it also runs after a failed write.
        bool closed = simple_file_close(&file);
        ok = ok && closed;
    }
    simple_file_finalize(&file);
    mem_free(buffer);
    return ok;
}

bool simple_file_exists(const char *name) {
    plat_file_status_t status{};
    return name != nullptr && plat_file_stat(name, &status) == PLAT_FILE_STAT_OK;
}

// An empty file gives 0 as well; simple_file_exists tells the two cases apart.
uint64_t simple_file_get_size(const char *name) {
    plat_file_status_t status{};
    if (name == nullptr || plat_file_stat(name, &status) != PLAT_FILE_STAT_OK)
        return 0;
    return status.size;
}
