/*
 * Runs the configuration loader and the connection accounting against files the tests write
 * themselves. Helpers assemble a complete configuration text from a valid base, so that a test
 * states only the field or server record it changes, and the fixture writes that text to disk,
 * loads it and holds the result. Failed loads are judged by the entries of the returned error
 * stack, and the line numbers expected in them are computed from the same text. The later tests
 * add a captured log and count connections on virtual servers, where each successful connect has
 * to be matched by a disconnect before the configuration is destroyed.
 */
#include "engine/sq_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/linemac.h"
#include "text/rope.h"

namespace sq_config_test {

namespace {

using tl_test::entries;
using tl_test::ok;
using Fields = std::vector<std::pair<std::string, std::string>>;

const Fields MASTER = {{"Arguments", "None"},      {"ListenIP", "*"},           {"ServerIP", "*"},
                       {"ClientIP", "*"},          {"Port", "1062"},            {"MemoryLimit", "None"},
                       {"ServerDir", "/srv/"},     {"LogFile", "/tmp/m.log"},   {"PIDFile", "/tmp/m.pid"},
                       {"User", "*"},              {"Group", "*"},              {"TimeoutMillisecs", "30000"},
                       {"NeedsSuper", "No"},       {"AdminEmail", "admin@example.com"}};

// A record built by server() carries little more than ID and Desc, so values such as the root
// directory /store/ or the single None security entry reach a virtual server from here.
const char *DEFAULTS = "-----(BeginDefaultSettings)-----\n"
                       "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\n"
                       "SQRootDir /store/\nUser *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\n"
                       "FileWriteRoot /files/\nDomain None\nDomainAlias None\n"
                       "-----(EndDefaultSettings)-----\n";

// The end marker follows `extra` directly, so every line in `extra` must bring its own newline. A
// Desc is already written here, which is why a test that adds another one gets a duplicate field.
std::string server(const std::string &id, const std::string &extra = "") {
    return "-----(BeginVirtualServer)-----\nID " + id + "\nDesc Server " + id + "\n" + extra +
           "-----(EndVirtualServer)-----\n";
}

// A whole file: the master fields with `changes` applied (an empty value removes
// the field, a new name is appended), the defaults, and the servers.
std::string file_text(const Fields &changes, const std::string &servers = server("one")) {
    // Works on a copy, so that one case's changes don't leak into the next.
    Fields master = MASTER;
    for (const auto &change : changes) {
        bool found = false;
        for (auto it = master.begin(); it != master.end(); ++it)
            if (it->first == change.first) {
                found = true;
                if (change.second.empty())
                    master.erase(it);
                else
                    it->second = change.second;
                // Leaving the loop at once is required after an erase, because the iterator is no
                // longer valid and must not be incremented.
                break;
            }
        if (!found)
            master.push_back(change);
    }
    std::string text = "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n";
    for (const auto &field : master)
        text += field.first + " " + field.second + "\n";
    text += "-----(EndMasterServer)-----\n";
    text += DEFAULTS + servers + "=====(EndStrathomServerConfigV1)=====\n";
    return text;
}

// Gives the 1-based line of the first occurrence by counting the newlines before it. `part` must
// occur in the text, and it must be specific enough that an earlier line doesn't match first.
unsigned line_of(const std::string &text, const std::string &part) {
    size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    unsigned line = 1;
    for (size_t i = 0; i < at; ++i)
        line += text[i] == '\n';
    return line;
}

// Builds the expected stored form of a password: the digest of the raw bytes of its digest, not of
// their hexadecimal text. The 64-byte buffers hold the largest digest used here, 32 bytes for
// SHA-256.
std::vector<uint8_t> digest_twice(const EVP_MD *md, const std::string &text) {
    unsigned char first[64], second[64];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), first, &n, md, nullptr);
    // `n` goes in as the length of the first digest and comes back as the length of the second,
    // which then bounds the returned vector.
    EVP_Digest(first, n, second, &n, md, nullptr);
    return {second, second + n};
}

// Owns one configuration and one macro table per test. GoogleTest builds a new fixture object for
// each test, so macros set in one test aren't seen by another.
class ConfigTest : public tl_test::TempDirTest {
protected:
    void TearDown() override {
        sq_config_destroy(config_);
        lm_destroy(macros_);
        TempDirTest::TearDown();
    }

    // Replaces the fixture's configuration, so server pointers taken from an earlier load are dead
    // afterwards. The caller receives the error stack and has to dispose of it when it isn't null.
    errstack_t *load(const std::string &text) {
        // The temporary stream is flushed and closed at the end of this statement, so the loader
        // reads a complete file.
        std::ofstream(path("config.txt")) << text;
        sq_config_destroy(config_);
        // Cleared before the load so that a failure leaves null rather than the freed pointer.
        // refused() checks for that null, and TearDown would otherwise destroy the same
        // configuration twice.
        config_ = nullptr;
        return sq_config_load(path("config.txt").c_str(), macros_, &config_);
    }

    // Loads, expects failure and answers the entries, oldest first.
    std::vector<std::string> refused(const std::string &text, int32_t code = -1) {
        errstack_t *error = load(text);
        EXPECT_NE(error, nullptr);
        // EXPECT_NE doesn't leave the function, and ASSERT_NE can't be used in one that returns a
        // value, so the null case needs its own exit. Callers then see an empty vector.
        if (error == nullptr)
            return {};
        EXPECT_EQ(config_, nullptr);
        EXPECT_EQ(es_get_code(error), code) << es_text(error, ES_STYLE_ONE_LINE);
        std::vector<std::string> all = entries(error);
        // The entry naming the file is added last, outside the specific complaint. Tests therefore
        // look for the cause at the front.
        EXPECT_EQ(all.back(), "Error in configuration file \"" + path("config.txt") + "\".");
        es_destroy(error);
        return all;
    }

    sq_config *config_ = nullptr;
    linemac_t *macros_ = lm_create();
};

TEST_F(ConfigTest, MinimalFileGetsTheDefaults) {
    ASSERT_TRUE(ok(load(file_text({}))));
    EXPECT_EQ(config_->max_clients_number, 16u);
    // Neither this field nor MaxClients is written in the file, so 30 and 16 are the loader's own
    // defaults. The memory limit is written as None and becomes 0.
    EXPECT_EQ(config_->hard_termination_timeout_number, 30u);
    EXPECT_EQ(config_->memory_limit_number, 0u);
    EXPECT_STREQ(rope_get_string(config_->log_file_severity), "Information");
    EXPECT_STREQ(rope_get_string(config_->huge_page_memory_limit), "0");
    sq_virtual_server *one = sq_config_find_by_id(config_, "one");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->max_clients_number, SQ_CONFIG_UNLIMITED);
    EXPECT_STREQ(rope_get_string(one->store_network_threads), "No");
    EXPECT_STREQ(rope_get_string(one->sqrootdir), "/store/");
    EXPECT_TRUE(one->is_enabled);
    ASSERT_EQ(array_get_length(one->security_list), 1u);
    EXPECT_EQ(static_cast<sq_security_entry_t *>(array_get(one->security_list, 0))->method, 1u);
    // The returned rope belongs to the caller, unlike the fields read above, which go away with
    // the configuration.
    rope_t *root = sq_config_create_from_sqrootdir(one);
    EXPECT_STREQ(rope_get_string(root), "/store/");
    rope_destroy(root);
    EXPECT_EQ(sq_config_get_defaults(config_), config_->defaults);
    // Lookup by ID respects case although the duplicate check does not: a file with both "one" and
    // "ONE" is refused in VirtualServerRecordChecks.
    EXPECT_EQ(sq_config_find_by_id(config_, "ONE"), nullptr);  // exact
}

TEST_F(ConfigTest, MasterFieldLimits) {
    struct Case {
        Fields changes;
        const char *needle;  // the line the message names
        const char *message; // with %u for that line; nullptr when accepted
    };
    // The account cases rely on the host having no user of that name and no group numbered 70000.
    // The lower-case field name shows that names are matched by case.
    const Case cases[] = {
        {{{"MaxClients", "1500"}}, nullptr, nullptr},
        {{{"MaxClients", "1501"}}, "MaxClients",
         "On line %u, maximum number of clients must not be greater than 1500."},
        {{{"Port", "65535"}}, nullptr, nullptr},
        {{{"Port", "65536"}}, "Port 6", "On line %u, port must be in the range [0,65535]."},
        {{{"MemoryLimit", "512M"}}, nullptr, nullptr},
        {{{"MemoryLimit", "511M"}}, "MemoryLimit",
         "Invalid MemoryLimit on line %u, the  minimum memory limit is 512M."},
        {{{"HardTerminationTimeout", "10"}}, nullptr, nullptr},
        {{{"HardTerminationTimeout", "9"}}, "HardTermination",
         "On line %u, field HardTerminationTimeout must be in the range [10,10000000]."},
        {{{"hardterminationtimeout", "10"}}, "hardtermination",
         "Unknown Master Server field name \"hardterminationtimeout\" at start of line %u."},
        {{{"PortRetryTimeoutSecs", "10000001"}}, "PortRetry", "On line %u, port timeout is greater than 10000000."},
        {{{"HugePageMemoryLimit", "1G"}}, "HugePage",
         "On line %u, HugePageMemoryLimit field is not supported on this platform, it must be set to \"0\"."},
        {{{"ListenIP", "10.0.0.x"}}, "ListenIP", "Invalid IP address on line %u."},
        {{{"ServerDir", "relative/"}}, "ServerDir",
         "On line %u, ServerDir must consist of a legal absolute directory path. Note: Include the trailing "
         "delimiter (e.g. \"/vserver/\")."},
        {{{"LogFileSeverity", "Loud"}}, "LogFileSeverity",
         "On line %u, this field must have a value of \"Debug\", \"Information\", \"Notice\", \"Warning\", "
         "\"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\"."},
        {{{"MaxMemK", "100"}}, "MaxMemK",
         "On line %u, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. The default unit has "
         "also changed from kilobytes to bytes."},
        {{{"User", "no_such_account_xyz"}}, "User", "On line %u, unknown user."},
        {{{"Group", "group(no_such_account_xyz)"}}, "Group", "On line %u, argument to group(...) is not a known user."},
        {{{"Group", "#70000"}}, "Group", "On line %u, unknown group."},
        {{{"Arguments", "a/I b/I c/I d/I e/I f/I g/I h/I"}}, "Arguments",
         "Arguments template (on line %u) can contain no more than seven arguments."},
        {{{"AdminEmail", ""}}, nullptr, "The field \"AdminEmail\" is missing from this record."},
    };
    for (const Case &c : cases) {
        std::string text = file_text(c.changes);
        SCOPED_TRACE(c.changes[0].first + " " + c.changes[0].second);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok(load(text)));
            continue;
        }
        char expected[512];
        // The missing-field message has no %u because there is no line to point at. The 0 passed
        // then is a surplus argument, which snprintf ignores.
        snprintf(expected, sizeof expected, c.message, c.needle == nullptr ? 0u : line_of(text, c.needle));
        std::vector<std::string> all = refused(text);
        // The expected text may be any entry of the stack, but it must equal that entry
        // completely.
        bool found = false;
        for (const std::string &entry : all)
            found = found || entry == expected;
        EXPECT_TRUE(found) << expected << " / " << all.front();
    }
    ASSERT_TRUE(ok(load(file_text({{"MaxClients", "1500"}, {"MemoryLimit", "512M"}}))));
    EXPECT_EQ(config_->max_clients_number, 1500u);
    // 512M is read with binary units: 512 * 1024 * 1024 = 536870912.
    EXPECT_EQ(config_->memory_limit_number, 536870912u);
}

// Covers the two ways to give a password. Plain text is digested twice by the loader, while a
// value with the SHA- prefix is taken as the finished double digest in hexadecimal and only
// decoded. Both end up as the same kind of stored bytes, 20 for SHA-1 and 32 for SHA-256.
TEST_F(ConfigTest, ShaPasswordForms) {
    std::string hex;
    for (uint8_t b : digest_twice(EVP_sha1(), "pw2")) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    ASSERT_TRUE(ok(load(file_text({}, server("a", "Security SHA-AES:secret\n") +
                                          server("b", "Security SHA-None:SHA-" + hex + "\n") +
                                          server("c", "Security SHA256-AES256:secret, None\n")))));
    // Searches by ID on each call and returns a pointer into the loaded configuration, so it is
    // valid only until the next load.
    auto entry = [&](const char *id, uwide i) {
        return static_cast<sq_security_entry_t *>(array_get(sq_config_find_by_id(config_, id)->security_list, i));
    };
    EXPECT_EQ(entry("a", 0)->method, 4u);
    EXPECT_EQ(std::vector<uint8_t>(entry("a", 0)->stored, entry("a", 0)->stored + 20),
              digest_twice(EVP_sha1(), "secret"));
    EXPECT_EQ(entry("b", 0)->method, 5u);
    EXPECT_EQ(std::vector<uint8_t>(entry("b", 0)->stored, entry("b", 0)->stored + 20),
              digest_twice(EVP_sha1(), "pw2"));
    EXPECT_EQ(entry("c", 0)->method, 6u);
    EXPECT_EQ(entry("c", 0)->stored_length, 32u);
    EXPECT_EQ(std::vector<uint8_t>(entry("c", 0)->stored, entry("c", 0)->stored + 32),
              digest_twice(EVP_sha256(), "secret"));
    EXPECT_EQ(entry("c", 1)->method, 1u);
}

// Blanks inside a credential are dropped as the format says, and the record notes it
// so that the server can warn; blanks around entries are layout.
TEST_F(ConfigTest, BlanksRemovedFromACredentialAreNoted) {
    struct Case {
        const char *security;
        bool noted;
    };
    // The third case has blanks before the comma, after the colon and at the end, and none of them
    // counts as removed from the credential. A single blank between two characters of the password
    // does.
    const Case cases[] = {
        {"SHA256-AES256:se cret", true},
        {"SHA256-AES256:secret word, None", true},
        {"None , SHA256-AES256: secret ", false},
        {"SHA256-AES256:secret,None", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.security);
        ASSERT_TRUE(ok(load(file_text({}, server("a", std::string("Security ") + c.security + "\n")))));
        EXPECT_EQ(sq_config_find_by_id(config_, "a")->security_blanks_removed, c.noted);
    }
}

// The passwords published as examples are refused in every form, plain or as the
// hexadecimal double digest.
TEST_F(ConfigTest, PublishedPasswordsAreRefused) {
    auto hex_of = [](const std::vector<uint8_t> &bytes) {
        std::string hex;
        for (uint8_t b : bytes) {
            char two[3];
            snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        return hex;
    };
    const std::string published = "7A52C0E6B39F14D8A6C2E075B19D3F48";
    // The last case puts the refused password behind two acceptable entries, so checking only the
    // first entry of a list would not be enough. The digest cases use upper-case hexadecimal,
    // while ShaPasswordForms uses lower case.
    const std::string securities[] = {
        "SHA256-AES256:lanterns",
        "SHA-AES:" + published,
        "SHA-None:SHA-" + hex_of(digest_twice(EVP_sha1(), "lanterns")),
        "SHA256-None:SHA256-" + hex_of(digest_twice(EVP_sha256(), published)),
        "None, SHA-AES:secret, SHA256-AES256:lanterns",
    };
    for (const std::string &security : securities) {
        SCOPED_TRACE(security);
        errstack_t *error = load(file_text({}, server("a", "Security " + security + "\n")));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_SECURITY_METHOD);
        std::string text = es_text(error, ES_STYLE_ONE_LINE);
        EXPECT_NE(text.find("published example password"), std::string::npos) << text;
        // The refusal must not repeat the password, since error text may end up in logs or on a
        // terminal.
        EXPECT_EQ(text.find("lanterns"), std::string::npos);
        EXPECT_EQ(text.find(published), std::string::npos);
        es_destroy(error);
    }
    // A password that merely begins with a published one is accepted, so the comparison covers the
    // whole value.
    EXPECT_TRUE(ok(load(file_text({}, server("a", "Security SHA-AES:lanterns2\n")))));
}

TEST_F(ConfigTest, SecurityComplaintsNeverShowThePassword) {
    struct Case {
        std::string security;
        std::string message;
    };
    // The fourth case repeats a method in another case and still counts as a duplicate. The
    // message quotes the spelling of the second entry.
    const Case cases[] = {
        {"SHA-AES:", "Missing password."},
        {"SHA-AES", "Missing password."},
        {"Bogus:hunter2", "Security method \"Bogus\" is not known."},
        {"SHA-AES:hunter2,sha-aes:hunter2", "Security method \"sha-aes\" has been defined more than once."},
        {"None:hunter2", "Security credential set when none expected."},
        {"SHA-AES:SHA-1234", "SHA-AES:SHA-XX... argument is of the wrong length."},
        {"SHA256-None:SHA256-12", "SHA256-AES256:SHA256-XX... argument is of the wrong length."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.security);
        std::string text = file_text({}, server("one", "Security " + c.security + "\n"));
        std::vector<std::string> all = refused(text, SQ_ERROR_SECURITY_METHOD);
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all[0], c.message);
        EXPECT_EQ(all[1], "Error occurred on line number " + std::to_string(line_of(text, "Security " + c.security)) +
                              ".");
        for (const std::string &entry : all)
            EXPECT_EQ(entry.find("hunter2"), std::string::npos);
    }
    // Forty characters is the right length for a SHA-1 digest, so only the final G is wrong. This
    // reaches the digit check instead of the length check.
    std::string bad_hex = "SHA-AES:SHA-" + std::string(39, '0') + "G";
    std::vector<std::string> all = refused(file_text({}, server("one", "Security " + bad_hex + "\n")),
                                           SQ_ERROR_SECURITY_METHOD);
    EXPECT_NE(all[0].find(" Format is \"SHA-AES:SHA-" + std::string(40, 'X') + "\"."), std::string::npos);
    // A list with no entry at all is a syntax error with the general code -1, not the security
    // method code used for the cases above.
    all = refused(file_text({}, server("one", "Security ,\n")));
    EXPECT_EQ(all[0].rfind("Unrecognized security syntax on line", 0), 0u);
}

TEST_F(ConfigTest, VirtualServerRecordChecks) {
    struct Case {
        std::string servers;
        std::string message;
    };
    // Messages are matched as substrings, since several contain a line number. The first two cases
    // cover a server that is its own parent and a loop through two servers, and the empty string
    // leaves the file with no server record.
    const Case cases[] = {
        {server("one", "MemberOf one\n"), "Circular reference in virtual server membership for \"one\"."},
        {server("a", "MemberOf b\n") + server("b", "MemberOf a\n"), "Circular reference in virtual server membership"},
        {server("one", "MemberOf nobody\n"), "VServer \"nobody\" was not found."},
        {server("one") + server("ONE"), "Duplicate ID on line"},
        {server("<ID>"), "Invalid ID on line"},
        {server("a/b"), "Invalid ID on line"},
        {server("one", "Compression Zip\n"), "compression field must be one of [None,BZip2,FastGZip,GZip,LZJB,RLC,*]."},
        {server("one", "SQRootDir <root>\n"), "SQRootDir starts with \"<\"."},
        {server("one", "SQRootDir relative\n"), "SQRootDir must be a legal absolute directory path"},
        {server("one", "TimeoutMillisecs 10000001\n"), "must be in the range [0,10000000]."},
        {server("one", "Colour blue\n"), "Unknown Virtual Server field name at start of line"},
        {server("one", "Desc again\n"), "field has already appeared in this record."},
        {"-----(BeginVirtualServer)-----\nID x\n-----(EndVirtualServer)-----\n",
         "The field \"Desc\" is missing from this record."},
        {"", "You must provide at least one virtual server record."},
        {server("one", "User no_such_account_xyz\n"), "Unknown user on line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.servers);
        std::vector<std::string> all = refused(file_text({}, c.servers));
        ASSERT_FALSE(all.empty());
        EXPECT_NE(all[0].find(c.message), std::string::npos) << all[0];
    }
    // "*" records keep SQRootDir, User and Group unchecked.
    EXPECT_TRUE(ok(load(file_text({}, server("*", "SQRootDir $1\nUser $1\n")))));
}

// Damages a good file in one place at a time. Trailing text is reported with SQ_ERROR_INTERNAL,
// the other damage with the default code -1.
TEST_F(ConfigTest, FileStructureErrors) {
    std::string good = file_text({});
    std::vector<std::string> all = refused(good + "extra\n", SQ_ERROR_INTERNAL);
    EXPECT_EQ(all[0], "Expecting EOF on line " + std::to_string(line_of(good, "=====(End") + 1) + ".");
    std::string text = good;
    text.insert(text.find("Port"), "Port\n");
    all = refused(text);
    EXPECT_EQ(all[0], "Expecting a value after the name on this line.");
    text = good;
    text.insert(text.find("Port"), "LogFile $\n");
    all = refused(text);
    EXPECT_EQ(all[0], "Incorrect $ macro invocation syntax (e.g. \"$#\") on line " +
                          std::to_string(line_of(text, "LogFile $")) + ".");
    text = good;
    // The first "Enabled" in the text opens the default settings, so the ID line lands in that
    // block.
    text.insert(text.find("Enabled"), "ID x\n");
    all = refused(text);
    EXPECT_EQ(all[0], "On line " + std::to_string(line_of(text, "ID x")) +
                          ", IDs must be unique, so you cannot set a default ID.");
    // Called directly because load() would create the file. The preceding refusal has left config_
    // null, so nothing is overwritten. A file that can't be read is reported as "Error loading",
    // as opposed to "Error in" for bad contents.
    errstack_t *error = sq_config_load(path("absent.txt").c_str(), macros_, &config_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error).back(), "Error loading configuration file \"" + path("absent.txt") + "\".");
    es_destroy(error);
}

// Macros are expanded while the file is read, in master fields and in server records alike. With
// $1 as "first" and $2 as "second", the log file becomes /first/second.log, so $S yields the slash
// and $Z adds nothing.
TEST_F(ConfigTest, MacrosAndArguments) {
    lm_set(macros_, '1', "first");
    lm_set(macros_, '2', "second");
    ASSERT_TRUE(ok(load(file_text({{"Arguments", "Password/I Other/P"}, {"LogFile", "$S$1$Z/$2.log"}},
                                  server("one", "Security SHA-AES:$1\nAdminEmail $V-$A\n")))));
    EXPECT_STREQ(rope_get_string(config_->log_file), "/first/second.log");
    // Loading must leave the caller's own macro values as they were.
    EXPECT_STREQ(lm_get(macros_, '1'), "first");
    EXPECT_NE(std::string(rope_get_string(sq_config_find_by_id(config_, "one")->admin_email)).find("-"),
              std::string::npos);
    sq_virtual_server *one = sq_config_find_by_id(config_, "one");
    ASSERT_NE(one, nullptr);
    auto *entry = static_cast<sq_security_entry_t *>(array_get(one->security_list, 0));
    // The stored bytes are the digest of the expanded value, so expansion comes before hashing.
    EXPECT_EQ(std::vector<uint8_t>(entry->stored, entry->stored + 20), digest_twice(EVP_sha1(), "first"));
    std::vector<std::string> all = refused(file_text({{"Arguments", "Password"}}));
    EXPECT_EQ(all[0], "Unexpected argument value \"Password\"on line 3. ");
}

TEST_F(ConfigTest, DefaultTemplate) {
    // This configuration isn't held by the fixture, so the test destroys it itself. Its strings
    // still contain the macros, such as $1 in the security field, yet the security list is already
    // filled in.
    sq_config *c = sq_config_create_default();
    EXPECT_STREQ(rope_get_string(c->arguments), "Password/I");
    EXPECT_EQ(c->port_number, 1062u);
    EXPECT_STREQ(rope_get_string(c->admin_email), "$A@$C");
    EXPECT_STREQ(rope_get_string(c->defaults->max_clients), "Unlimited");
    ASSERT_NE(c->servers, nullptr);
    EXPECT_STREQ(rope_get_string(c->servers->security), "SHA-AES:$1");
    EXPECT_EQ(static_cast<sq_security_entry_t *>(array_get(c->servers->security_list, 0))->method, 4u);
    EXPECT_STREQ(rope_get_string(c->servers->desc), "The $V Server for $A ($D) on $C");
    sq_config_destroy(c);
    EXPECT_TRUE(sq_config_is_not_none("x"));
    // The word is recognised in any case, here in capitals.
    EXPECT_FALSE(sq_config_is_not_none("NONE"));
}

// ---- Lookup and connection limits ------------------------------------------------

std::vector<std::string> *g_log_lines = nullptr;

// The callback is a plain function and gets no context here, so it reaches the current test's
// lines through the global pointer.
void capture(void *, log_level, const char *, const char *, const char *, const char *, int, const char *message) {
    g_log_lines->push_back(message);
}

class LimitsTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        // Set before the callback is installed, so that capture() can't run with a null pointer or
        // with the lines of an earlier fixture.
        g_log_lines = &lines_;
        log_set_callback(log_, capture, nullptr);
    }
    void TearDown() override {
        log_destroy(log_);
        ConfigTest::TearDown();
    }
    // Finds the server anew on each call, so tests don't keep pointers across a load. The result
    // is null for an unknown ID.
    sq_virtual_server *vs(const char *id) { return sq_config_find_by_id(config_, id); }

    log_t *log_ = nullptr;
    std::vector<std::string> lines_;
};

// Domains and aliases match without regard to case, and the blank after a comma in the alias list
// is dropped.
TEST_F(LimitsTest, DomainLookups) {
    ASSERT_TRUE(ok(load(file_text({}, server("a", "Domain a.example.com\nDomainAlias x.example.com, Y.example.com\n") +
                                          server("b", "Domain b.example.com\nDomainAlias shared.com\n") +
                                          server("c", "DomainAlias SHARED.com,c1.com\n")))));
    EXPECT_EQ(sq_config_find_by_domain(config_, "A.example.com"), vs("a"));
    EXPECT_EQ(sq_config_find_by_domain(config_, "x.example.com"), vs("a"));
    EXPECT_EQ(sq_config_find_by_domain(config_, "y.EXAMPLE.com"), vs("a"));
    EXPECT_EQ(sq_config_find_by_domain(config_, "c1.com"), vs("c"));
    // Both b and c claim this alias, in different case, and an ambiguous name finds no server
    // rather than the first one.
    EXPECT_EQ(sq_config_find_by_domain(config_, "shared.com"), nullptr);
    EXPECT_EQ(sq_config_find_by_domain(config_, "nowhere.com"), nullptr);
    // Only the beginning of an alias, so it must not match.
    EXPECT_EQ(sq_config_find_by_domain(config_, "x.example"), nullptr);
}

// A connection counts on the server and on its parent. With a limit of 1 on p, one connection
// through a uses up the room for b as well, even though b itself is unlimited.
TEST_F(LimitsTest, ParentLimitSharedByChildren) {
    ASSERT_TRUE(ok(load(file_text({}, server("p", "MaxClients 1\n") + server("a", "MemberOf p\n") +
                                          server("b", "MemberOf p\nMaxClients Unlimited\n")))));
    ASSERT_TRUE(ok(sq_config_connect(config_, vs("a"), log_)));
    EXPECT_EQ(vs("a")->connections, 1u);
    EXPECT_EQ(vs("p")->connections, 1u);
    for (const char *child : {"a", "b"}) {
        uint32_t before = vs(child)->connections;
        errstack_t *error = sq_config_connect(config_, vs(child), log_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_BUSY);
        std::vector<std::string> all = entries(error);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], "VServer \"p\" limit reached (limit 1).");
        EXPECT_EQ(all[1], std::string("VServer \"") + child + "\" connection limit failed due to VServer \"p\".");
        es_destroy(error);
        // A refused attempt has to be undone on the child too, otherwise its count would grow with
        // each failure and never return to zero.
        EXPECT_EQ(vs(child)->connections, before);
        EXPECT_EQ(vs("p")->connections, 1u);
    }
    bool listed = false;
    // The logged breakdown is made while the refused attempt is still counted: one connection held
    // by a plus the new one gives 2, although a is back at 1 afterwards.
    for (const std::string &line : lines_)
        listed = listed || line == "VServer \"p\" limit reached (limit 1); a: 2.";  // a counts itself first
    EXPECT_TRUE(listed) << (lines_.empty() ? "" : lines_.back());
    sq_config_disconnect(config_, vs("a"));
    EXPECT_EQ(vs("p")->connections, 0u);
    ASSERT_TRUE(ok(sq_config_connect(config_, vs("b"), log_)));
    sq_config_disconnect(config_, vs("b"));
    // The highest count is kept after the disconnect and doesn't fall with the current one.
    EXPECT_EQ(vs("b")->highest, 1u);
}

// A MaxClients of 0 means that no connection is admitted, not that there is no limit. That differs
// from the memory limit, where 0 stands for None.
TEST_F(LimitsTest, ParentWithZeroLimitAndWatermark) {
    ASSERT_TRUE(ok(load(file_text({}, server("p", "MaxClients 0\n") + server("c", "MemberOf p\n") + server("u")))));
    errstack_t *error = sq_config_connect(config_, vs("c"), log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error), (std::vector<std::string>{"VServer \"p\" limit reached (limit 0).",
                                                        "VServer \"c\" connection limit failed due to VServer \"p\"."}));
    es_destroy(error);
    EXPECT_EQ(vs("c")->connections, 0u);
    lines_.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ok(sq_config_connect(config_, vs("u"), log_)));
    EXPECT_EQ(lines_.back(), "VServer \"u\" new high watermark reached at 3 (of unlimited).");
    for (int i = 0; i < 3; ++i)
        sq_config_disconnect(config_, vs("u"));
    // GoogleTest runs the statement in a child process, so the fatal exit doesn't end the test and
    // the counts here stay at zero.
    EXPECT_DEATH(sq_config_disconnect(config_, vs("u")), "Attempt to release virtual server with zero reference count.");
}

// The report gives the connections made directly to each server. After two to a and one to p it
// lists p with 1, not 3, and leaves out b and idle because they have none.
TEST_F(LimitsTest, ConnectionCountsReport) {
    ASSERT_TRUE(ok(load(file_text({}, server("p") + server("a", "MemberOf p\n") + server("b", "MemberOf p\n") +
                                          server("idle")))));
    ASSERT_TRUE(ok(sq_config_connect(config_, vs("a"), log_)));
    ASSERT_TRUE(ok(sq_config_connect(config_, vs("a"), log_)));
    ASSERT_TRUE(ok(sq_config_connect(config_, vs("p"), log_)));
    array_t *rows = sq_config_connection_counts(config_);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (uwide i = 0; i < array_get_length(rows); ++i) {
        auto *row = static_cast<sq_config_count_t *>(array_get(rows, i));
        // Copies the row's text into strings, so the results outlive the array destroyed below.
        got.emplace_back(std::string(row->id) + "/" + row->description, row->count);
    }
    array_destroy(rows);
    // Sorted so that the test doesn't depend on the order in which the rows are reported.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"a/Server a", 2}, {"p/Server p", 1}}));
    EXPECT_DEATH(sq_config_destroy(config_), "Connection count not zero.");
    // TearDown destroys the configuration, which the death test above shows to be fatal while
    // connections are held, so all three must be released first.
    sq_config_disconnect(config_, vs("a"));
    sq_config_disconnect(config_, vs("a"));
    sq_config_disconnect(config_, vs("p"));
}

}  // namespace

}  // namespace sq_config_test
