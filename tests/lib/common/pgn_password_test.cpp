// Encrypted password values, made at test time with the openssl command from key pairs the
// test generates, and decrypted by the daemon's password module.
#include "pgn_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "XM/xcomm_test_support.h"
#include "log.h"
#include "support/test_keys.h"

namespace pgn_password_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers have to make sure
// that it was written.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so a command started next sees
    // the whole text. The mode of a new file depends on the umask, which is why the tests set key
    // file modes themselves.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command in `dir`; true when it succeeded.
bool run(const std::string &dir, const std::string &command) {
    // The parentheses make the redirection cover every command in the list, not just the last. The
    // directory stands in single quotes, so its path must not contain one.
    return std::system(("cd '" + dir + "' && (" + command + ") 2>/dev/null").c_str()) == 0;
}

// Key pairs and encrypted values made with the openssl command.
class Secrets {
 public:
    Secrets() {
        // The chain stops at the first step that fails and leaves ok_ false. pub.pem comes from
        // key.pem, so values made by encrypt open with key.pem only; other.pem and ec.pem serve
        // the failure cases.
        ok_ = tl_test::write_rsa_key("password-key", path("key.pem"), 4096, tl_test::KeyFormat::traditional) &&
              tl_test::write_rsa_key("password-other", path("other.pem"), 2048, tl_test::KeyFormat::traditional) &&
              run(dir_.path(), "openssl rsa -in key.pem -pubout -out pub.pem && "
                               "openssl ecparam -name prime256v1 -genkey -noout -out ec.pem && "
                               "chmod 600 key.pem other.pem ec.pem");
    }
    bool ok() const { return ok_; }
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    std::string key() const { return read_file(path("key.pem")); }

    // "Enc:" + wrapped key block of `block_size` random bytes (the AES key and IV taken from 48) + '|' + the AES ciphertext of
    // `password` under the block's key and IV.
    std::string encrypt(const std::string &password, int block_size = 48) const {
        write_file(path("password.txt"), password);
        // block.bin holds at least 48 bytes, so a full AES key (bytes 0 to 31) and IV (bytes 32 to
        // 47) can be cut from it even when less is wrapped. With block_size 10 the password is
        // still encrypted properly, but only 10 bytes reach wrap.bin. The block is random, so two
        // calls with the same password give different values.
        const std::string cmd =
            "openssl rand -out block.bin " + std::to_string(std::max(block_size, 48)) +
            " && head -c " + std::to_string(block_size) + " block.bin > wrap.bin" +
            " && openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep -in wrap.bin"
            " -out wrapped.bin && openssl base64 -A -in wrapped.bin -out wrapped.b64"
            " && K=$(head -c 32 block.bin | od -An -tx1 | tr -d ' \\n')"
            " && IV=$(tail -c +33 block.bin | head -c 16 | od -An -tx1 | tr -d ' \\n')"
            " && openssl enc -aes-256-cbc -K $K -iv $IV -in password.txt -out cipher.bin"
            " && openssl base64 -A -in cipher.bin -out cipher.b64";
        // An empty result means that a command failed. Each call overwrites the same work files,
        // so calls must not overlap.
        if (!run(dir_.path(), cmd)) return "";
        return "Enc:" + read_file(path("wrapped.b64")) + "|" + read_file(path("cipher.b64"));
    }

 private:
    xmtest::TempDir dir_;
    bool ok_ = false;
};

const Secrets &secrets() {
    // Built on first use and then shared, so the key pairs are made once per process and not for
    // each test.
    static const Secrets s;
    return s;
}

// Returns the message of the failed decryption, or "" when it succeeded. An empty string does not
// match the prefixes that the callers look for, so an unexpected success fails their checks.
std::string decrypt_error(const std::string &key, const std::string &value) {
    try {
        pgn_decrypt_password(key.data(), key.size(), value.data(), value.size());
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// The daemon log at INFO in a temporary directory, its text read back.
class CapturedLog {
 public:
    CapturedLog() {
        log_ = pgn_log_open(dir_.path());
        pgn_log_set_level(log_, PGN_LOG_INFO);
        // Messages that go to the default log land in this directory from here on, so a test
        // creates the object before the calls whose messages it checks.
        pgn_log_set_default(log_);
    }
    // The destructor body runs before the members are destroyed, so the log is closed while dir_
    // still exists.
    ~CapturedLog() { pgn_log_close(log_); }
    std::string text() const {
        // The files are read through separate streams, so text still in the logger's buffer would
        // be missed without the flush.
        fflush(log_->current);
        std::string all;
        for (const auto &e : fs::directory_iterator(dir_.path()))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    }

 private:
    xmtest::TempDir dir_;
    pgn_logger_t *log_;
};

class PasswordTest : public ::testing::Test {
 protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with missing
    // keys.
    void SetUp() override { ASSERT_TRUE(secrets().ok()) << "the openssl command is needed"; }
};

}  // namespace

TEST_F(PasswordTest, ValidValuesDecrypt) {
    const std::string key = secrets().key();
    // The lengths lie around the 16-byte AES block: padding turns 15 characters into 16 bytes of
    // ciphertext, and both 16 and 17 into 32. The last password contains the separator, which is
    // harmless because it is encrypted and base64-encoded.
    for (const std::string password : {"p", "fifteen-chars!!", "sixteen-chars!!!", "seventeen-chars!!", "with | bar"}) {
        const std::string value = secrets().encrypt(password);
        ASSERT_FALSE(value.empty());
        EXPECT_EQ(pgn_decrypt_password(key.data(), key.size(), value.data(), value.size()), password);
    }
}

// Bytes of the key block past the 48th are ignored.
TEST_F(PasswordTest, LongerKeyBlockDecrypts) {
    const std::string key = secrets().key();
    const std::string value = secrets().encrypt("longer block", 100);
    EXPECT_EQ(pgn_decrypt_password(key.data(), key.size(), value.data(), value.size()), "longer block");
}

TEST_F(PasswordTest, BrokenValuesSayWhy) {
    const std::string key = secrets().key();
    const std::string good = secrets().encrypt("secret");
    // This keeps the "Enc:" prefix and everything before the '|', so it can be used as a value by
    // itself or be given another ciphertext.
    const std::string wrapped = good.substr(0, good.find('|'));
    // Each value breaks at a different step. "abcde" is not a multiple of four characters. "QUJD"
    // decodes to 3 bytes, less than one AES block. The 684 letters are valid base64 of the length
    // that a 512-byte block from the 4096-bit key takes (171 groups of four), so decoding passes
    // and unwrapping fails.
    const struct {
        std::string value;
        const char *error_start;
    } cases[] = {
        {wrapped, "Unable to finalise AES decryption. "},               // no '|': empty ciphertext
        {"Enc:abcde|" + good.substr(good.find('|') + 1), "Unable to decode string. (error -1) "},
        {"Enc:", "Unable to decrypt string. "},                        // nothing to unwrap
        {wrapped + "|QUJD", "Unable to finalise AES decryption. "},     // 3 bytes of ciphertext
        {"Enc:" + std::string(684, 'A') + "|", "Unable to decrypt string. "},
    };
    for (const auto &c : cases) {
        const std::string error = decrypt_error(key, c.value);
        // Only the start of the message is compared; the detail after it is not fixed by the test.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.value << " -> " << error;
    }
    // A key block too short for the AES key and IV.
    const std::string short_block = secrets().encrypt("x", 10);
    // Unwrapping succeeds here, so it is the length check on the unwrapped block that has to catch
    // the value.
    EXPECT_EQ(decrypt_error(key, short_block).rfind("Unwrapped key holds 10 bytes", 0), 0u);
    // Another key cannot unwrap it.
    EXPECT_EQ(decrypt_error(read_file(secrets().path("other.pem")), good).rfind("Unable to decrypt string. ", 0), 0u);
}

TEST_F(PasswordTest, KeysThatAreNotUsableRsaKeys) {
    // "x" is not valid base64 either, yet the error is about the key: the key is loaded before the
    // value is decoded.
    EXPECT_EQ(decrypt_error("not a key", "Enc:x|y").rfind("Could not get RSA key. ", 0), 0u);
    // An EC key is well-formed PEM but of the wrong type, and it gets a different message from
    // text that is no key at all.
    EXPECT_EQ(decrypt_error(read_file(secrets().path("ec.pem")), "Enc:x|y").rfind("Could not get EVP_PKEY from RSA key. ", 0),
              0u);
    // A passphrase-protected key is refused, never prompted for.
    xmtest::TempDir dir;
    // Without this assertion a failed command would leave no enc.pem, read_file would return "",
    // and the check below would no longer be about a protected key.
    ASSERT_TRUE(run(dir.path(), "openssl genrsa -aes256 -passout pass:pw -out enc.pem 1024"));
    EXPECT_EQ(decrypt_error(read_file(dir.path() + "/enc.pem"), "Enc:x|y").rfind("Could not get RSA key. ", 0), 0u);
}

TEST(PasswordBase64, DecodesInBlocksOfFour) {
    // Each group of four characters gives three bytes, and padding is not trimmed: "QQ==" gives
    // 'A' and two zero bytes. The expected strings with zeros need an explicit length, since
    // construction from the literal alone would stop at the first zero.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"QQ==", std::string("A\0\0", 3)},
        {"QUI=", std::string("AB\0", 3)},
        {"QUJDREVG", "ABCDEF"},
    };
    for (const auto &c : cases) {
        const auto out = pgn_base64_decode(c.text.data(), c.text.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
    // The lengths 3, 5 and 9 are not multiples of four, and "Q!==" has a character outside the
    // base64 alphabet. Either of two messages is accepted, so the test does not fix which check
    // catches which input.
    for (const std::string bad : {"QUJ", "QUJDR", "Q!==", "QUJD\nQUJD"}) {
        try {
            pgn_base64_decode(bad.data(), bad.size());
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.rfind("Unable to decode string. (error -1) ", 0) == 0 || what.rfind("Decoded ", 0) == 0)
                << bad << " -> " << what;
        }
    }
}

TEST_F(PasswordTest, KeyFileReadableByOthersIsRefused) {
    xmtest::TempDir dir;
    const std::string path = dir.path() + "/key.pem";
    write_file(path, secrets().key());
    std::string value = secrets().encrypt("from the file");
    const std::string original = value;
    CapturedLog log;

    // 0640 adds read permission for the group, which is enough for a refusal. The value must then
    // be left untouched.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_FALSE(pgn_decrypt_password_in_place(value, path));
    EXPECT_EQ(value, original);
    EXPECT_NE(log.text().find("Refusing password key file " + path + ": group or others may read it (mode 0640)."),
              std::string::npos);
    // The reason for the refusal is appended to the general message, which tells the operator that
    // the value is used as written.
    EXPECT_NE(log.text().find("Password could not be decrypted, using as-is. Refusing"), std::string::npos);

    // Only the mode changes, so the success below shows that the permissions alone caused the
    // refusal.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(pgn_decrypt_password_in_place(value, path));
    EXPECT_EQ(value, "from the file");
}

TEST_F(PasswordTest, ValuesThatStayAsWritten) {
    xmtest::TempDir dir;
    const std::string path = dir.path() + "/key.pem";
    write_file(path, secrets().key());
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    CapturedLog log;
    const std::string wrapped_only = secrets().encrypt("x").substr(0, 20);
    // The flag separates two kinds of unchanged value. Without the "Enc:" prefix a value is taken
    // as plain text and nothing is logged; with it, a failure to decrypt must leave a message.
    const struct {
        std::string value;
        std::string key_file;
        bool logged;
    } cases[] = {
        {"plain", path, false},
        {"xEnc:" + secrets().encrypt("x").substr(4), path, false},  // the prefix only counts at the start
        {"Enc", path, false},
        {"Enc:no-bar-here", path, true},
        {secrets().encrypt("x"), "", true},                          // no key configured
        {secrets().encrypt("x"), dir.path() + "/missing.pem", true},
        {secrets().encrypt("x"), dir.path(), true},                  // not a regular file
    };
    for (const auto &c : cases) {
        std::string value = c.value;
        // The log grows over all the cases, so its length is noted first and the search below
        // starts there. Otherwise a message from an earlier case would count for this one. This
        // relies on new text landing at the end of what text() returns.
        const std::string before = log.text();
        EXPECT_FALSE(pgn_decrypt_password_in_place(value, c.key_file)) << c.value;
        EXPECT_EQ(value, c.value);
        const bool logged = log.text().size() > before.size() &&
                            log.text().find("Password could not be decrypted, using as-is. ", before.size()) != std::string::npos;
        EXPECT_EQ(logged, c.logged) << c.value << " key " << c.key_file;
    }
}

}  // namespace pgn_password_test
