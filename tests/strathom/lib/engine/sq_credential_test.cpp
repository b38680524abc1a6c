#include "engine/sq_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "engine/sq_trans_authenticate.h"
#include "net/tl_secure_socket.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace {

using tl_test::ok;

class CredentialTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        (void)tl_secure_socket_initialise();  // the version text stays the module's
    }
    void TearDown() override {
        tl_secure_socket_finalise();
        TempDirTest::TearDown();
    }
};

TEST_F(CredentialTest, PasswordCredentials) {
    for (uint32_t method : {SQ_SECURITY_NONE, SQ_SECURITY_SHA_AES, SQ_SECURITY_SHA_NONE, SQ_SECURITY_SHA256_AES256,
                            SQ_SECURITY_SHA256_NONE}) {
        sq_credential_t *credential = sq_credential_create_password(method, "pw");
        EXPECT_STREQ(sq_credential_get_password(credential), "pw");
        EXPECT_EQ(sq_credential_get_context(credential), nullptr);
        sq_credential_destroy(credential);
    }
    sq_credential_t *empty = sq_credential_create_password(SQ_SECURITY_NONE, nullptr);
    EXPECT_STREQ(sq_credential_get_password(empty), "");
    sq_credential_destroy(empty);
    EXPECT_ASSERTION(sq_credential_create_password(SQ_SECURITY_TLS_SHA256_AES256, "pw"),
                     "Security method does not take a password.");
}

TEST_F(CredentialTest, CertificateFilesAreReadAtCreation) {
    sq_credential_t *credential = nullptr;
    const std::string missing = path("missing.pem");
    errstack_t *error = sq_credential_create_certificate_files(SQ_SECURITY_TLS_SHA256_AES256,
                                                               SQ_CREDENTIAL_FORMAT_CERTIFICATE, missing.c_str(),
                                                               missing.c_str(), missing.c_str(), nullptr, &credential);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50004);
    es_destroy(error);
    EXPECT_EQ(credential, nullptr);
    EXPECT_ASSERTION((void)sq_credential_create_certificate_files(SQ_SECURITY_SHA_AES, SQ_CREDENTIAL_FORMAT_CERTIFICATE,
                                                                  "a", "b", "c", nullptr, &credential),
                     "Security method does not take certificates.");
}

}  // namespace
