/*
 * Checks repeated hashing and whole-file hashing against digests computed directly with OpenSSL.
 * Each expected value is built by nesting or calling the one-shot helper, so it does not depend on
 * the code under test. The file tests write generated data into a temporary directory, and the
 * error tests cover invalid arguments and a file that cannot be opened.
 */
#include "crypto/cryptmisc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hash/signature.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace cryptmisc_test {

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer starts at the largest digest size OpenSSL can give and is cut to the size reported,
// so comparing vectors also compares the digest width.
Bytes openssl(const EVP_MD *md, const void *data, size_t length) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    EXPECT_EQ(EVP_Digest(data, length, out.data(), &size, md, nullptr), 1);
    out.resize(size);
    return out;
}

Bytes openssl(const EVP_MD *md, const Bytes &data) { return openssl(md, data.data(), data.size()); }

// A count of n means the input is hashed once and the digest is then hashed n - 1 times more, so a
// count of 1 is the plain digest.
TEST(CryptmiscTest, IteratedDigests) {
    const char *password = "correct horse";
    size_t length = strlen(password);
    Bytes once = openssl(EVP_sha1(), password, length);
    Bytes out(20);
    cryptmisc_sha1_iterated(password, length, 1, out.data());
    EXPECT_EQ(out, once);
    cryptmisc_sha1_iterated(password, length, 2, out.data());
    EXPECT_EQ(out, openssl(EVP_sha1(), once));  // over exactly the 20 digest bytes
    cryptmisc_sha1_iterated(password, length, 3, out.data());
    EXPECT_EQ(out, openssl(EVP_sha1(), openssl(EVP_sha1(), once)));

    Bytes out256(32);
    cryptmisc_sha256_iterated(password, length, 2, out256.data());
    EXPECT_EQ(out256, openssl(EVP_sha256(), openssl(EVP_sha256(), password, length)));

    // Any type; the output is the type's width.
    Bytes md5(16);
    cryptmisc_digest_iterated(SG_MD5, "", 0, 1, md5.data());
    EXPECT_EQ(md5, openssl(EVP_md5(), "", 0));
    // A null pointer is accepted when the length is zero and gives the digest of empty input.
    cryptmisc_sha256_iterated(nullptr, 0, 1, out256.data());
    EXPECT_EQ(out256, openssl(EVP_sha256(), "", 0));
}

TEST(CryptmiscTest, ZeroTimesAsserts) {
    uint8_t out[20];
    EXPECT_ASSERTION(cryptmisc_sha1_iterated("x", 1, 0, out), "\"times\" parameter must be greater than 0.");
    // The count is valid here, so only the unknown digest type can trigger the assertion.
    EXPECT_ASSERTION(cryptmisc_digest_iterated(24, "x", 1, 1, out), "Invalid signature function 24.");
}

class CryptmiscFileTest : public tl_test::TempDirTest {
protected:
    // Seeding with the length gives the same bytes on every run and different data for different
    // sizes.
    Bytes write(const std::string &name, size_t length) {
        Bytes data(length);
        std::mt19937 generator(static_cast<unsigned>(length));
        for (auto &b : data)
            b = static_cast<uint8_t>(generator());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a test reads it.
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                          static_cast<std::streamsize>(length));
        return data;
    }
};

TEST_F(CryptmiscFileTest, DigestsWholeFiles) {
    // Empty, exactly one 2 MiB read, and one read more.
    for (size_t length : {size_t{0}, size_t{1000}, size_t{2097152}, size_t{2097153}, size_t{5000000}}) {
        std::string name = "f" + std::to_string(length);
        Bytes data = write(name, length);
        // SHA-256 fills exactly 32 bytes. The largest case, 5000000 bytes, takes two full reads of
        // 2097152 and a last one of 805696.
        Bytes out(32);
        ASSERT_TRUE(tl_test::ok(cryptmisc_digest_file(path(name).c_str(), SG_SHA256, out.data())));
        EXPECT_EQ(out, openssl(EVP_sha256(), data)) << length;
    }
    Bytes data = write("md5", 12345);
    Bytes out(16);
    ASSERT_TRUE(tl_test::ok(cryptmisc_digest_file(path("md5").c_str(), SG_MD5, out.data())));
    EXPECT_EQ(out, openssl(EVP_md5(), data));
}

TEST_F(CryptmiscFileTest, MissingFileLeavesOutputAlone) {
    // The fill pattern makes any write to the output visible when the open fails.
    Bytes out(20, 0xAB);
    errstack_t *error = cryptmisc_digest_file(path("absent").c_str(), SG_SHA1, out.data());
    ASSERT_NE(error, nullptr);
    // The text is copied into a string before the error is destroyed, which is the caller's duty.
    std::string text = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_NE(text.find("Error opening file"), std::string::npos) << text;
    es_destroy(error);
    EXPECT_EQ(out, Bytes(20, 0xAB));
}

}  // namespace

}  // namespace cryptmisc_test
