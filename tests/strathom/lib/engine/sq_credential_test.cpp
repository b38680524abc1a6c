/*
 * Checks how security credentials are built from a method and either a password or certificate
 * files, and how they are read back. A credential comes from one of several create functions, is
 * examined through getters and is destroyed by the test that made it. Bad input takes two paths:
 * wrong values return an error stack and leave the output pointer null, while misuse by the caller
 * raises an assertion. A last test covers the defaults of the connect info, which starts without a
 * credential.
 */
#include "engine/sq_credential.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/errstack.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_trans_authenticate.h"
#include "net/tl_secure_socket.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_credential_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// The empty subclass only gives these tests a suite name of their own; set-up and clean-up come
// from the base fixture.
class CredentialTest : public tl_test::TransPairTest {};

// Copies the text into a std::string first, because the rope is then zeroed and destroyed. The
// getter hands the rope over to its caller, so each call has to release it.
std::string text_of(const sq_credential_t *credential) {
    rope_t *text = sq_credential_get_text(credential);
    std::string result = rope_get_string(text);
    rope_zero(text);
    rope_destroy(text);
    return result;
}

TEST_F(CredentialTest, PasswordCredentials) {
    // The same password must survive under every method in this list, including the one without
    // security. Asking such a credential for a certificate file is misuse and asserts instead of
    // returning null.
    for (uint32_t method : {SQ_SECURITY_NONE, SQ_SECURITY_SHA_AES, SQ_SECURITY_SHA_NONE, SQ_SECURITY_SHA256_AES256,
                            SQ_SECURITY_SHA256_NONE}) {
        sq_credential_t *credential = sq_credential_create_password(method, "pw");
        EXPECT_STREQ(sq_credential_get_password(credential), "pw");
        EXPECT_EQ(text_of(credential), "pw");
        EXPECT_EQ(sq_credential_get_context(credential), nullptr);
        EXPECT_EQ(sq_credential_get_format(credential), SQ_CREDENTIAL_FORMAT_PASSWORD);
        EXPECT_EQ(sq_credential_get_method(credential), static_cast<int32_t>(method));
        EXPECT_ASSERTION((void)sq_credential_get_ca_file(credential), "Security method does not hold certificates.");
        sq_credential_destroy(credential);
    }
    // A null password is accepted here and reads back as an empty string, so users of the getter
    // need no null check for it.
    sq_credential_t *empty = sq_credential_create_password(SQ_SECURITY_NONE, nullptr);
    EXPECT_STREQ(sq_credential_get_password(empty), "");
    EXPECT_STREQ(sq_credential_get_method_name(empty), "None");
    sq_credential_destroy(empty);
    EXPECT_ASSERTION(sq_credential_create_password(SQ_SECURITY_TLS_SHA256_AES256, "pw"),
                     "Security method does not take a password.");
}

TEST_F(CredentialTest, FromMethodNameAndText) {
    sq_credential_t *credential = nullptr;
    // The method name is matched without regard to case: lower-case "sha256-aes256" finds the
    // method, just as "none" is recognised further down.
    ASSERT_TRUE(ok(sq_credential_create("sha256-aes256", "secret", &credential)));
    EXPECT_EQ(sq_credential_get_method(credential), static_cast<int32_t>(SQ_SECURITY_SHA256_AES256));
    EXPECT_STREQ(sq_credential_get_password(credential), "secret");
    sq_credential_destroy(credential);
    ASSERT_TRUE(ok(sq_credential_create("SHA-None", "", &credential)));  // refused later by the exchange
    sq_credential_destroy(credential);
    // An empty method name selects no security, but only together with an empty text. The next
    // call shows that the same name with a text is refused as an invalid method.
    ASSERT_TRUE(ok(sq_credential_create("", "", &credential)));
    EXPECT_EQ(sq_credential_get_method(credential), static_cast<int32_t>(SQ_SECURITY_NONE));
    sq_credential_destroy(credential);
    expect_error(sq_credential_create("", "text", &credential), SQ_ERROR_INVALID_ARGUMENT,
                 {"Invalid security method."});
    expect_error(sq_credential_create("Rot13", "", &credential), SQ_ERROR_INVALID_ARGUMENT,
                 {"Invalid security method."});
    // This route is stricter than sq_credential_create_password, which keeps a password for
    // SQ_SECURITY_NONE. The method name itself is known, so the message is about the password.
    expect_error(sq_credential_create("none", "pw", &credential), SQ_ERROR_INVALID_ARGUMENT,
                 {"Security method does not take a password."});
    // The variable still held the address of the credential destroyed above, so null here proves
    // that a failing call clears its output.
    EXPECT_EQ(credential, nullptr);
    EXPECT_ASSERTION((void)sq_credential_create(nullptr, "", &credential), "Security method is NULL.");
    EXPECT_ASSERTION((void)sq_credential_create("None", nullptr, &credential), "Credential is NULL.");
}

TEST_F(CredentialTest, CertificateStringShapes) {
    struct case_t {
        const char *text;
        const char *error;
    };
    // Empty pieces between colons are skipped, so "::a.pem::b.pem:" still counts as two names.
    // Four names with a drive letter each split into eight pieces at the colons, and the
    // nine-piece string goes beyond that. A lone letter at the end, as in "key.pem:x", has no path
    // to join and makes the file name invalid.
    const case_t cases[] = {
        {"a.pem:b.pem", "Not enough files in the credential string."},
        {"::a.pem::b.pem:", "Not enough files in the credential string."},
        {"a:b:c:d:e:f:g:h:i", "Too many files in the credential string."},
        {"ca.pem:cert.pem:key.pem:x", "File name invalid the credential string."},
        {"ca.pem:c:key.pem", "File name invalid the credential string."},  // "c:key.pem" leaves no key
    };
    for (const case_t &c : cases) {
        sq_credential_t *credential = nullptr;
        expect_error(sq_credential_create_certificate_string(SQ_SECURITY_TLS_SHA256_AES256,
                                                             SQ_CREDENTIAL_FORMAT_CERTIFICATE, c.text, &credential),
                     SQ_ERROR_INVALID_ARGUMENT, {c.error});
        EXPECT_EQ(credential, nullptr);
    }
}

TEST_F(CredentialTest, DriveLettersJoinTheirPath) {
    make_certificates();
    // Relative names under a directory "C:" stand for drive-letter paths.
    std::filesystem::create_directory(path("C:"));
    // The three files are copied under the directory "C:" because creating the credential reads
    // them; a string that merely parses would not be enough.
    for (const char *name : {"ca.pem", "localhost.pem", "localhost.key"})
        std::filesystem::copy_file(path(name), path(std::string("C:/") + name));
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(path(""));
    sq_credential_t *credential = nullptr;
    // Splitting at colons gives six pieces: C, /ca.pem, C, /localhost.pem, C and /localhost.key.
    // Each single letter joins the piece after it, which leaves three names and no CRL.
    errstack_t *error = sq_credential_create("TLS-SHA256-AES256", "C:/ca.pem:C:/localhost.pem:C:/localhost.key",
                                             &credential);
    // The working directory belongs to the whole process. It is restored before the ASSERT, which
    // leaves the test at once on failure and would otherwise strand later tests in this directory.
    std::filesystem::current_path(before);
    ASSERT_TRUE(ok(error));
    EXPECT_STREQ(sq_credential_get_ca_file(credential), "C:/ca.pem");
    EXPECT_STREQ(sq_credential_get_certificate_file(credential), "C:/localhost.pem");
    EXPECT_STREQ(sq_credential_get_key_file(credential), "C:/localhost.key");
    EXPECT_EQ(sq_credential_get_crl_file(credential), nullptr);
    EXPECT_NE(sq_credential_get_tls_context(credential), nullptr);
    // The text is put together again from the joined names and matches the input, without a
    // trailing colon for the absent CRL.
    EXPECT_EQ(text_of(credential), "C:/ca.pem:C:/localhost.pem:C:/localhost.key");
    EXPECT_ASSERTION((void)sq_credential_get_password(credential), "Security method does not hold a password.");
    sq_credential_destroy(credential);
}

TEST_F(CredentialTest, MissingCrlIsToleratedOnlyWhenAsked) {
    make_certificates();
    const std::string text = certificate_string("client") + ":" + path("missing_crl.pem");
    sq_credential_t *credential = nullptr;
    // The argument true asks for a missing CRL file to be tolerated. The name is then dropped
    // altogether: the getter returns null and the text holds only the part before the CRL.
    ASSERT_TRUE(ok(sq_credential_parse_certificate_string(SQ_SECURITY_TLS_SHA256_AES256,
                                                          SQ_CREDENTIAL_FORMAT_CERTIFICATE, text.c_str(), true,
                                                          &credential)));
    EXPECT_EQ(sq_credential_get_crl_file(credential), nullptr);
    EXPECT_EQ(text_of(credential), certificate_string("client"));
    sq_credential_destroy(credential);
    // The same string goes through the strict function, which reports the file it could not read.
    // The pointer is stale from the destroy above, so the null check after it shows that the
    // failure reset it.
    expect_error(sq_credential_create_certificate_string(SQ_SECURITY_TLS_SHA256_AES256,
                                                         SQ_CREDENTIAL_FORMAT_CERTIFICATE, text.c_str(), &credential),
                 TL_ERROR_NETWORK, {"Error reading security credential " + path("missing_crl.pem") + "."});
    EXPECT_EQ(credential, nullptr);
}

TEST_F(CredentialTest, CertificateFilesAreReadAtCreation) {
    sq_credential_t *credential = nullptr;
    const std::string missing = path("missing.pem");
    // The names are well formed but the files do not exist, so the failure shows that creation
    // itself reads them and does not wait for a connection.
    errstack_t *error = sq_credential_create_certificate_files(SQ_SECURITY_TLS_SHA256_AES256,
                                                               SQ_CREDENTIAL_FORMAT_CERTIFICATE, missing.c_str(),
                                                               missing.c_str(), missing.c_str(), nullptr, &credential);
    // This has to be an ASSERT, since the following lines read the code from the error and destroy
    // it.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50004);
    es_destroy(error);
    EXPECT_EQ(credential, nullptr);
    // The method and the required names are checked as preconditions, so these calls assert
    // instead of returning an error about unreadable files.
    EXPECT_ASSERTION((void)sq_credential_create_certificate_files(SQ_SECURITY_SHA_AES, SQ_CREDENTIAL_FORMAT_CERTIFICATE,
                                                                  "a", "b", "c", nullptr, &credential),
                     "Security method does not take certificates.");
    EXPECT_ASSERTION((void)sq_credential_create_certificate_files(SQ_SECURITY_TLS_SHA256_AES256,
                                                                  SQ_CREDENTIAL_FORMAT_CERTIFICATE, "a", nullptr, "c",
                                                                  nullptr, &credential),
                     "cert file cannot be NULL.");
}

TEST(ConnectInfo, CreatedWithTheDefaults) {
    // This test has no fixture to prepare the error stack, so it does so itself, unless an earlier
    // test in the same process already has.
    if (!es_is_initialised()) es_initialise();
    sq_connect_info_t *info = sq_connect_info_create();
    EXPECT_EQ(info->port, 1062);
    EXPECT_EQ(info->type, SQ_HANDLE_LOCAL);
    EXPECT_EQ(info->credential, nullptr);
    EXPECT_EQ(info->differencing, 0);
    EXPECT_TRUE(rope_is_empty(info->host));
    EXPECT_TRUE(rope_is_empty(info->server_name));
    EXPECT_TRUE(rope_is_empty(info->root_directory));
    sq_connect_info_destroy(info);
    EXPECT_ASSERTION(sq_connect_info_destroy(nullptr), "Connect info is NULL.");
}

}  // namespace

}  // namespace sq_credential_test
