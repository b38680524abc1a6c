// User records (prefix `us_`): an account of the system's user database with its
// primary group, for the server's checks of who may connect and as whom.
//
// Logging on with a password is not supported on Linux (code 50008). A record has
// no lock; it belongs to one thread at a time. Misuse is an assertion of module
// "user".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct rope_t;

constexpr uint32_t USER_MAGIC1 = 0x882F6A19;
constexpr uint32_t USER_MAGIC2 = 0xC910AB66;
constexpr uwide US_NAME_SIZE = 256;  // buffer of `us_get_current_user_name`

// Heap record owned by its creator (`us_destroy`). All ropes are the record's.
struct user_t {
    uint32_t magic1;
    rope_t *name;
    uint64_t uid;
    uint64_t gid;
    rope_t *group_name;      // the group's name, "#%llu" when the group has no entry
    rope_t *full_name;
    rope_t *home_directory;  // ends with "/"
    rope_t *password;        // always empty: passwords are not readable
    uint32_t magic2;
};

// Looks account `name` up and stores a new record in `*user` (NULL on failure).
// Errors are those of `ms_lookup_account` (an unknown account is code 50005).
[[nodiscard]] errstack_t *us_create(const char *name, user_t **user);
// Checks, zeroes both magic words and frees the ropes and the record.
void us_destroy(user_t *user);
// True when `us_create` succeeds for `name` (the record is freed again).
bool us_exists(const char *name);

// Accessors; each checks the record first. Returned ropes belong to the record.
const rope_t *us_get_name(const user_t *user);
uint64_t us_get_uid(const user_t *user);
uint64_t us_get_gid(const user_t *user);
const rope_t *us_get_group_name(const user_t *user);
const rope_t *us_get_full_name(const user_t *user);
const rope_t *us_get_home_directory(const user_t *user);

// False when the password field is "*" or "x", else true (so true for every record
// made here: the server then always asks for a password, which fails closed).
bool us_has_password(const user_t *user);

// Logging an account on with a password is not supported on Linux: code 50008
// "Logging on as user %s is not supported.".
[[nodiscard]] errstack_t *us_logon(const user_t *user, const char *password);

// Writes the name of the account the process runs as (effective user id) into
// `buffer` (US_NAME_SIZE bytes) and returns it; NULL, with an empty buffer, when the
// account has no entry in the user database.
char *us_get_current_user_name(char *buffer);

// For "group(" + name + ")" (exact), a new rope (the caller's) holding the non-empty
// name; else NULL.
rope_t *us_parse_group_spec(const char *text);

// Asserts "us_check: NULL!", "us_check: Mag1.", "us_check: Mag2." in this order.
void us_check(const user_t *user);
