// Support of the transaction tests: a client and a server transaction over a
// loopback connection pair with a server half run on a thread of its own (the tiny
// server loop), captured server log lines, certificates and a server configuration
// file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/errstack.h"
#include "base/progparam.h"
#include "engine/sq_config.h"
#include "engine/sq_param.h"
#include "lib_tellumar_c/net/transact_test_support.h"
#include "log/log.h"
#include "net/tl_secure_socket.h"
#include "net/transact.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "support/test_keys.h"
#include "text/linemac.h"

namespace tl_test {

// Master fields and default settings of a test configuration.
inline std::string config_text(const std::string &servers, const std::string &defaults_extra = "") {
    return "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
           "LogFile /tmp/m.log\nPIDFile /tmp/m.pid\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
           "AdminEmail admin@example.com\n-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\nSQRootDir /store/\nUser *\n"
           "Group *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nDomain None\nDomainAlias None\n" +
           defaults_extra + "-----(EndDefaultSettings)-----\n" + servers + "=====(EndStrathomServerConfigV1)=====\n";
}

inline std::string virtual_server(const std::string &id, const std::string &extra = "") {
    return "-----(BeginVirtualServer)-----\nID " + id + "\nDesc Server " + id + "\n" + extra +
           "-----(EndVirtualServer)-----\n";
}

class TransPairTest : public TempDirTest, public TransactionPair {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        log_ = log_create(nullptr, "server", nullptr);
        captured_.attach(log_);
        open_transactions();
    }
    void TearDown() override {
        close_transactions();
        if (config_ != nullptr)
            sq_config_destroy(config_);
        lm_destroy(macros_);
        log_destroy(log_);
        tl_secure_socket_finalise();
        TempDirTest::TearDown();
    }

    // The client gives up: its end closes, so a server half still waiting fails.
    void hang_up_client() {
        transact_destroy(client_);
        client_ = nullptr;
        errstack_t *error = cs_destroy(pair_.client);
        if (error != nullptr)
            es_destroy(error);
        pair_.client = nullptr;
    }

    // Certificates made by `openssl req` in the test directory: the CA "ca", the
    // server "localhost" (names localhost and 127.0.0.1), the server "elsewhere"
    // (names elsewhere.example only) and the client "client", each "<name>.pem" with
    // "<name>.key".
    void make_certificates() {
        ASSERT_TRUE(tl_test::write_rsa_key("ca", path("ca.key")));
        run("openssl req -new -x509 -key ca.key -out ca.pem -days 2 -subj /CN=ca");
        make_leaf("localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        make_leaf("elsewhere", "subjectAltName=DNS:elsewhere.example");
        make_leaf("client", "subjectAltName=DNS:client");
    }
    // "<ca>:<name>.pem:<name>.key" with full paths.
    std::string certificate_string(const std::string &name) {
        return path("ca.pem") + ":" + path(name + ".pem") + ":" + path(name + ".key");
    }

    void load_config(const std::string &text) {
        std::ofstream(path("server.cfg")) << text;
        ASSERT_TRUE(ok(sq_config_load(path("server.cfg").c_str(), macros_, &config_)));
    }

    void run(const std::string &command) {
        std::string quiet = "cd '" + path("") + "' && " + command + " >>openssl.log 2>&1";
        ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
    }
    void make_leaf(const std::string &name, const std::string &extension) {
        std::ofstream(path(name + ".ext")) << extension << "\n";
        ASSERT_TRUE(tl_test::write_rsa_key(name, path(name + ".key")));
        run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=" + name);
        run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
            ".pem -days 2 -extfile " + name + ".ext");
    }

    log_t *log_ = nullptr;
    CapturedLog captured_;
    sq_config *config_ = nullptr;
    linemac_t *macros_ = lm_create();
};

}  // namespace tl_test
