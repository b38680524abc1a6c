/*
 * Turns an entry of the system's user database into a heap record and answers questions from it.
 * us_create gathers the account and its group name, then builds the record; the accessors check
 * the magic words and hand out the record's own ropes, which last until us_destroy. us_exists is a
 * create and destroy in one. Two helpers need no record: one finds the name of the effective user,
 * the other takes the name out of a "group(...)" text.
 */
#include "os/user.h"

#include <cerrno>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "memory/mem_thin.h"
#include "platform/plat_account.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "user";

void us_check(const user_t *user) {
    TL_ASSERT(user != nullptr, "us_check: NULL!");
    // Returns so that the magic words are not read through NULL if the assertion comes back.
    if (user == nullptr)
        return;
    TL_ASSERT(user->magic1 == USER_MAGIC1, "us_check: Mag1.");
    TL_ASSERT(user->magic2 == USER_MAGIC2, "us_check: Mag2.");
}

errstack_t *us_create(const char *name, user_t **user) {
    TL_ASSERT(user != nullptr, "User output is NULL.");
    *user = nullptr;
    ms_account_t record;
    errstack_t *error = ms_lookup_account(name, &record);
    if (error != nullptr)
        return error;
    // A name cut to the record's size is not the account asked for.
    if (std::strcmp(record.name, name) != 0)
        return es_create(TL_ERROR_NOT_FOUND, "Account \"%s\" does not exist.", name);

    // The group's name, or "#" and its id when the group has no entry of its own.
    rope_t *group_name = nullptr;
    error = ms_lookup_group_name(record.gid, &group_name);
    // Only a missing group entry is tolerated. Any other lookup error goes to the caller, and
    // nothing has been allocated here yet that would need freeing.
    if (error != nullptr && es_get_code(error) != TL_ERROR_NOT_FOUND)
        return error;
    if (error != nullptr) {
        es_destroy(error);
        // A group id of 1500 without an entry becomes "#1500".
        group_name = rope_create_printf("#%llu", static_cast<unsigned long long>(record.gid));
    }

    // Every step that can return an error is done by now, so a half-filled record never has to be
    // undone.
    auto *made = static_cast<user_t *>(mem_alloc(sizeof(user_t)));
    made->magic1 = USER_MAGIC1;
    made->name = rope_create(record.name);
    made->uid = record.uid;
    made->gid = record.gid;
    // The rope is handed over, not copied; us_destroy frees it.
    made->group_name = group_name;
    made->full_name = rope_create(record.full_name);
    made->home_directory = rope_create(record.home_directory);
    made->password = rope_create(record.password);
    made->magic2 = USER_MAGIC2;
    *user = made;
    return nullptr;
}

void us_destroy(user_t *user) {
    us_check(user);
    // Zeroed before the memory is released, so that a second destroy or a late accessor fails the
    // check while the memory is still unchanged.
    user->magic1 = 0;
    user->magic2 = 0;
    rope_destroy(user->name);
    rope_destroy(user->group_name);
    rope_destroy(user->full_name);
    rope_destroy(user->home_directory);
    rope_destroy(user->password);
    mem_free(user);
}

bool us_exists(const char *name) {
    user_t *user = nullptr;
    errstack_t *error = us_create(name, &user);
    // Any failure counts as "does not exist", including a lookup error that has nothing to do with
    // a missing account.
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    us_destroy(user);
    return true;
}

const rope_t *us_get_name(const user_t *user) {
    us_check(user);
    return user->name;
}

uint64_t us_get_uid(const user_t *user) {
    us_check(user);
    return user->uid;
}

uint64_t us_get_gid(const user_t *user) {
    us_check(user);
    return user->gid;
}

const rope_t *us_get_group_name(const user_t *user) {
    us_check(user);
    return user->group_name;
}

const rope_t *us_get_full_name(const user_t *user) {
    us_check(user);
    return user->full_name;
}

const rope_t *us_get_home_directory(const user_t *user) {
    us_check(user);
    return user->home_directory;
}

bool us_has_password(const user_t *user) {
    us_check(user);
    // "*" and "x" are the usual marks in a Unix password file for an entry that holds no password
    // itself.
    return !rope_equal_string(user->password, "*") && !rope_equal_string(user->password, "x");
}

errstack_t *us_logon(const user_t *user, const char *password) {
    us_check(user);
    (void)password;
    return es_create(TL_ERROR_UNSUPPORTED, "Logging on as user %s is not supported.", rope_get_string(user->name));
}

char *us_get_current_user_name(char *buffer) {
    TL_ASSERT(buffer != nullptr, "Buffer is NULL.");
    buffer[0] = 0;
    plat_account_t account;
    size_t size = PLAT_ACCOUNT_SCRATCH_SIZE;
    int error = ERANGE;
    // The error starts as ERANGE to enter the loop. The scratch space doubles as long as it is
    // reported too small, up to 1 MiB.
    while (error == ERANGE && size <= (1u << 20)) {
        auto *scratch = static_cast<char *>(mem_alloc(size));
        error = plat_account_by_uid(plat_account_effective_uid(), &account, scratch, size);
        mem_free(scratch);
        size *= 2;
    }
    // Still ERANGE here when even the largest scratch space was too small. The buffer was emptied
    // above, so it holds "" in either case.
    if (error != 0)
        return nullptr;
    // Copies a fixed 256 bytes, so account.name must be at least that large; the next line ends a
    // longer name at 255 characters.
    std::memcpy(buffer, account.name, US_NAME_SIZE);
    buffer[US_NAME_SIZE - 1] = 0;
    return buffer;
}

rope_t *us_parse_group_spec(const char *text) {
    static constexpr char PREFIX[] = "group(";
    constexpr uwide PREFIX_LENGTH = sizeof PREFIX - 1;
    if (text == nullptr || std::strncmp(text, PREFIX, PREFIX_LENGTH) != 0)
        return nullptr;
    uwide length = std::strlen(text);
    // The prefix has 6 characters, so 8 is the shortest match: one name character and ")".
    // "group()" has 7 and gives NULL.
    if (length < PREFIX_LENGTH + 2 || text[length - 1] != ')')
        return nullptr;
    // For "group(dba)" this takes 10 - 6 - 1 = 3 bytes, "dba". Only the last character has to be
    // ")", so "group(a)b)" yields "a)b".
    return rope_create_bytes(text + PREFIX_LENGTH, length - PREFIX_LENGTH - 1);
}
