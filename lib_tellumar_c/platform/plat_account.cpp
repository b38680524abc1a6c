/*
 * Looks up users and groups by name or number through the C library's reentrant calls and turns
 * the answers into fixed-size results. The caller lends a scratch buffer that holds the entry's
 * texts during the call; they are copied out before returning, so the results outlive the scratch.
 * Each look-up judges success by the result pointer, not the error code, and a miss goes through
 * one shared mapping. On failure the caller's outputs stay untouched.
 */
#include "platform/plat_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Keeps at most size - 1 bytes and adds the NUL: 300 bytes into a 256-byte field leave 255. `size`
// must be at least 1. The cut counts bytes, so it can split a multibyte character.
static void copy_text(char *to, size_t size, const char *from, size_t length) {
    if (from == nullptr)
        length = 0;
    if (length >= size)
        length = size - 1;
    if (length > 0)
        std::memcpy(to, from, length);
    to[length] = 0;
}

static void fill(plat_account_t *account, const struct passwd *entry) {
    std::memset(account, 0, sizeof *account);
    copy_text(account->name, sizeof account->name, entry->pw_name, entry->pw_name ? std::strlen(entry->pw_name) : 0);
    account->uid = static_cast<uint32_t>(entry->pw_uid);
    account->gid = static_cast<uint32_t>(entry->pw_gid);
    const char *gecos = entry->pw_gecos;
    // Without a comma strcspn gives the whole length; "Operator,Room 4" gives 8, so "Operator" is
    // kept.
    copy_text(account->full_name, sizeof account->full_name, gecos, gecos ? std::strcspn(gecos, ",") : 0);
    copy_text(account->home, sizeof account->home, entry->pw_dir, entry->pw_dir ? std::strlen(entry->pw_dir) : 0);
}

// getpw*_r and getgr*_r report "no entry" as success with a NULL result, and some
// back ends as one of these errors.
static int not_found_or(int error) {
    // ERANGE passes through unchanged, so a caller can tell a small scratch buffer from a missing
    // entry.
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM ? ENOENT : error;
}

int plat_account_by_name(const char *name, plat_account_t *account, char *scratch, size_t size) {
    struct passwd entry;
    struct passwd *result = nullptr;
    int error = getpwnam_r(name, &entry, scratch, size, &result);
    if (result == nullptr)
        return not_found_or(error);
    fill(account, result);
    return 0;
}

int plat_account_by_uid(uint32_t uid, plat_account_t *account, char *scratch, size_t size) {
    struct passwd entry;
    struct passwd *result = nullptr;
    int error = getpwuid_r(static_cast<uid_t>(uid), &entry, scratch, size, &result);
    if (result == nullptr)
        return not_found_or(error);
    fill(account, result);
    return 0;
}

int plat_group_by_gid(uint32_t gid, char *name, size_t name_size, char *scratch, size_t size) {
    struct group entry;
    struct group *result = nullptr;
    int error = getgrgid_r(static_cast<gid_t>(gid), &entry, scratch, size, &result);
    if (result == nullptr)
        return not_found_or(error);
    copy_text(name, name_size, result->gr_name, result->gr_name ? std::strlen(result->gr_name) : 0);
    return 0;
}

int plat_group_by_name(const char *name, uint32_t *gid, char *scratch, size_t size) {
    struct group entry;
    struct group *result = nullptr;
    int error = getgrnam_r(name, &entry, scratch, size, &result);
    if (result == nullptr)
        return not_found_or(error);
    *gid = static_cast<uint32_t>(result->gr_gid);
    return 0;
}

uint32_t plat_account_effective_uid() { return static_cast<uint32_t>(geteuid()); }

uint32_t plat_account_effective_gid() { return static_cast<uint32_t>(getegid()); }
