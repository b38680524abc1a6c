// The system's user and group databases (getpwnam_r, getpwuid_r, getgrgid_r,
// getgrnam_r). Each look-up returns 0 when found, ENOENT when there is no such entry,
// ERANGE when the caller's scratch buffer is too small (retry with a larger one), or
// the errno of a failing database. Texts are cut to fit their fields. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PLAT_ACCOUNT_TEXT_SIZE = 256;
// A scratch size that fits usual entries.
constexpr size_t PLAT_ACCOUNT_SCRATCH_SIZE = 16384;

struct plat_account_t {
    char name[PLAT_ACCOUNT_TEXT_SIZE];
    uint32_t uid;
    uint32_t gid;
    char full_name[PLAT_ACCOUNT_TEXT_SIZE];  // first comma-separated field of the GECOS text
    char home[PLAT_ACCOUNT_TEXT_SIZE];
};

int plat_account_by_name(const char *name, plat_account_t *account, char *scratch, size_t size);
int plat_account_by_uid(uint32_t uid, plat_account_t *account, char *scratch, size_t size);
int plat_group_by_gid(uint32_t gid, char *name, size_t name_size, char *scratch, size_t size);
int plat_group_by_name(const char *name, uint32_t *gid, char *scratch, size_t size);

uint32_t plat_account_effective_uid();
uint32_t plat_account_effective_gid();
