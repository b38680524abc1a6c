/*
 * Compares the account wrapper with the machine's own account database: the expected values are
 * read through getpwuid and getgrgid for the effective user, then checked against the record that
 * us_create builds from the name. The other tests cover an unknown account, the parsing of group
 * specifications, and the order of the magic checks on a hand-made record.
 */
#include "os/user.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "lib_tellumar_c/os/os_fixture.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace user_test {

using os_test::expect_error;
using os_test::ok;

namespace {

using UserTest = os_test::OsTest;

// Takes the length from the rope, so a null byte inside the text would show up in a comparison.
std::string text(const rope_t *rope) { return std::string(rope_get_string(rope), rope_get_length(rope)); }

TEST_F(UserTest, CreateCopiesTheAccount) {
    struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    // The entry lies in static storage that a later account lookup may overwrite, so the fields
    // are copied before us_create runs.
    std::string name = entry->pw_name;
    std::string home = entry->pw_dir;
    if (home.back() != '/')
        home += '/';
    // The full name ends at the first comma: "Build User,Room 5" gives "Build User". Without a
    // comma, find returns npos and substr keeps the whole field.
    std::string full_name = std::string(entry->pw_gecos).substr(0, std::string(entry->pw_gecos).find(','));
    uid_t uid = entry->pw_uid;
    gid_t gid = entry->pw_gid;
    struct group *group = getgrgid(gid);
    // A group ID without a group entry is expected as a number sign and the ID, such as "#1234".
    std::string group_name = group != nullptr ? group->gr_name : "#" + std::to_string(gid);

    user_t *user = nullptr;
    ASSERT_TRUE(ok(us_create(name.c_str(), &user)));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(text(us_get_name(user)), name);
    EXPECT_EQ(us_get_uid(user), uid);
    EXPECT_EQ(us_get_gid(user), gid);
    EXPECT_EQ(text(us_get_group_name(user)), group_name);
    EXPECT_EQ(text(us_get_full_name(user)), full_name);
    EXPECT_EQ(text(us_get_home_directory(user)), home);
    // The password field is empty, so every record asks for a password.
    EXPECT_TRUE(us_has_password(user));
    expect_error(us_logon(user, "secret"), 50008, {"Logging on as user " + name + " is not supported."});
    us_destroy(user);
    EXPECT_TRUE(us_exists(name.c_str()));
}

TEST_F(UserTest, UnknownAccountIsAnError) {
    user_t *user = reinterpret_cast<user_t *>(0x1);
    expect_error(us_create("no_such_account_zq", &user), 50005, {"Account \"no_such_account_zq\" does not exist."});
    EXPECT_EQ(user, nullptr);
    EXPECT_FALSE(us_exists("no_such_account_zq"));
    EXPECT_FALSE(us_exists(""));
}

TEST_F(UserTest, CurrentUserName) {
    char buffer[US_NAME_SIZE];
    struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(us_get_current_user_name(buffer), entry->pw_name);
}

TEST_F(UserTest, ParseGroupSpec) {
    struct row_t {
        const char *text;
        const char *name;  // NULL: no group
    };
    // The prefix is case-sensitive and must start the text, the last character must be a
    // parenthesis, and the name may not be empty. Only the final parenthesis is removed, so
    // "group(x))" gives "x)".
    const row_t rows[] = {
        {"group(admins)", "admins"}, {"group(admins", nullptr}, {"Group(admins)", nullptr},
        {"group()", nullptr},        {"admins", nullptr},       {"group(a b)", "a b"},
        {"group(x))", "x)"},         {"xgroup(a)", nullptr},    {nullptr, nullptr},
    };
    for (const row_t &row : rows) {
        rope_t *name = us_parse_group_spec(row.text);
        if (row.name == nullptr) {
            EXPECT_EQ(name, nullptr) << (row.text ? row.text : "NULL");
        } else {
            ASSERT_NE(name, nullptr) << row.text;
            EXPECT_EQ(text(name), row.name);
        }
        rope_destroy(name);
    }
}

TEST_F(UserTest, CheckAssertsInOrder) {
    EXPECT_ASSERTION(us_check(nullptr), "us_check: NULL!");
    user_t fake = {};
    fake.magic2 = USER_MAGIC2;
    EXPECT_ASSERTION(us_check(&fake), "us_check: Mag1.");
    fake.magic1 = USER_MAGIC1;
    fake.magic2 = 0;
    EXPECT_ASSERTION(us_check(&fake), "us_check: Mag2.");
    // The getter reports the same message, so it checks the record before reading from it.
    EXPECT_ASSERTION((void)us_get_uid(&fake), "us_check: Mag2.");
}

}  // namespace

}  // namespace user_test
