// The mount with both of its links under TLS: the daemon's storage connections and its MI
// link to the appliance emulator, with certificates from one CA made for the test; start-up
// refuses an appliance whose certificate names another host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "XM/xcomm_test_support.h"
#include "app/sorvelfs/sfs_mount_fixture.h"

namespace sfs_mount_tls_test {

namespace fs = std::filesystem;

using sfs_mount_test::fill_pattern;
using sfs_mount_test::MountTest;
using sfs_mount_test::mounted_at;
using sfs_mount_test::read_file;
using sfs_mount_test::write_all;

namespace {

// Certificates under `dir` from one CA: the appliance's in server/ (issued for
// `server_host`, an IP address or a DNS name) and the daemon's in client/, each
// directory with cacert.pem, cert.pem and key.pem. RSA keys: the links' cipher list
// takes RSA key exchange. Empty when all went well, else what failed.
std::string make_tls_dir(const std::string &dir, const std::string &server_host) {
    const bool ip = server_host.find_first_not_of("0123456789.") == std::string::npos;
    try {
        xmtest::Pki pki;
        fs::create_directories(dir + "/server");
        fs::create_directories(dir + "/client");
        pki.write_dir(dir + "/server", {server_host, std::string(ip ? "IP:" : "DNS:") + server_host});
        pki.write_dir(dir + "/client", {"sorvelfs-client", "", false, true});
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Both links under TLS: the emulator refuses MI clients that do not ask for TLS and the "ost"
// virtual server takes TLS connections only, so a mount that stores and reads back went over
// TLS on both.
class TlsMountTest : public MountTest {
 protected:
    // `server_host`: the host the appliance's certificate names, empty for its own address.
    explicit TlsMountTest(const std::string &server_host = "") {
        setup_error_ = make_tls_dir(dir_.path() + "/tls", server_host.empty() ? addr_ : server_host);
        launch_options_ = " --tls '" + dir_.path() + "/tls'";
    }
};

TEST_F(TlsMountTest, ContentsAndNamesTravelOverTlsOnBothLinks) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    EXPECT_NE(read_file(services_ + "/sorvelfs.creds").find("tls_credentials="), std::string::npos);
    ASSERT_EQ(mkdir(at("secure").c_str(), 0700), 0) << strerror(errno);
    std::string data(5 << 20, '\0');
    fill_pattern(42, 0, data.data(), data.size());
    const int fd = open(at("secure/file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, data.data(), data.size())) << strerror(errno);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_TRUE(read_file(at("secure/file")) == data) << "the file does not read back";
    EXPECT_EQ(store_report().unique_bytes >= data.size() / 2, true) << "nothing reached the store";
    EXPECT_EQ(unlink(at("secure/file").c_str()), 0);
    EXPECT_EQ(rmdir(at("secure").c_str()), 0);
}

// The appliance presents a certificate issued by the trusted CA for another host: start-up
// fails with a line that says why, and nothing is mounted.
class TlsWrongHostMountTest : public TlsMountTest {
 protected:
    TlsWrongHostMountTest() : TlsMountTest("elsewhere.invalid") { mount_in_setup_ = false; }
};

TEST_F(TlsWrongHostMountTest, StartUpFailsNamingTheCertificate) {
    start_daemon();
    ASSERT_GT(daemon_, 0);
    int status = 0;
    int tenths = 0;
    while (waitpid(daemon_, &status, WNOHANG) == 0 && tenths++ < 600) usleep(100000);
    ASSERT_LE(tenths, 600) << "the daemon did not give up";
    daemon_ = -1;
    const std::string said = read_file(dir_.path() + "/daemon.out");
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_FALSE(mounted_at(mount_));
    EXPECT_NE(said.find("Failed to initialize KestovaFS: "), std::string::npos) << said;
    EXPECT_NE(said.find("certificate"), std::string::npos) << said;
    EXPECT_NE(said.find(addr_), std::string::npos) << said;
}

}  // namespace sfs_mount_tls_test
