// The daemon's start-up, run as a process: version, usage, refused options and the password
// step, with its homes in a temporary directory.
#include "sorvelfsd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "tools/appliance/appliance_fixture.h"

namespace sorvelfsd_test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so output that was never written shows up
// as a failed comparison rather than as an error here.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps a word in single quotes so that the shell takes every character literally. A quote inside
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What one run left behind. A status of -1 means that no normal exit was seen, which no real exit
// code (0 to 255) can be mistaken for.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The test framework builds a new fixture for each test, so every test has its own dir_ with its
// own config, data and log. Runs within one test share them.
class DaemonTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // file() creates no parent directories, so a test that writes a config file below
        // config_dir() depends on this step.
        fs::create_directories(config_dir());
    }
    std::string config_dir() const { return dir_.path() + "/config/kestovafs"; }
    // Writes text to name, taken relative to the temporary directory, and replaces what was there.
    // The unnamed stream closes at the end of its statement, so the bytes are in the file before
    // the path is handed out.
    std::string file(const std::string &name, const std::string &text) {
        const std::string path = dir_.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), 0600);
        return path;
    }
    // Builds one shell line, waits for it to end and collects its results. Both XDG homes point
    // below dir_, so the daemon's config and logs stay out of the user's own. The output files
    // have fixed names: a second run in the same test overwrites the first one's, which is why
    // their text is copied into the result.
    ProgramRun run(const std::vector<std::string> &args, const std::string &input = "") {
        std::string cmd = "cd " + quote(dir_.path()) + " && env XDG_DATA_HOME=" + quote(dir_.path() + "/data") +
                          " XDG_CONFIG_HOME=" + quote(dir_.path() + "/config") + " " + quote(SORVELFS_PROGRAM);
        for (const auto &a : args) cmd += " " + quote(a);
        // file() runs while the command is being put together, so stdin.txt exists before the
        // shell opens it. With no input given it is empty, and the program meets end of file
        // instead of waiting on a terminal.
        cmd += " <" + quote(file("stdin.txt", input)) + " >" + quote(dir_.path() + "/out.txt") + " 2>" +
               quote(dir_.path() + "/err.txt");
        ProgramRun r;
        const int rc = std::system(cmd.c_str());
        // system() returns a wait status, not an exit code: on Linux an exit with 1 arrives as
        // 256, and WEXITSTATUS takes the 1 back out.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read_file(dir_.path() + "/out.txt");
        r.err = read_file(dir_.path() + "/err.txt");
        return r;
    }
    // Joins the .log files in whatever order the directory gives them, so callers should search
    // the text for a line and not rely on its position.
    std::string log_text() const {
        std::string all;
        const fs::path logs = dir_.path() + "/data/kestovafs/log";
        // directory_iterator throws on a missing directory; a run that logged nothing gives an
        // empty string instead.
        if (!fs::exists(logs)) return all;
        for (const auto &e : fs::directory_iterator(logs))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    }
    xmtest::TempDir dir_;
};

}  // namespace

TEST_F(DaemonTest, VersionAndUsage) {
    for (const char *flag : {"-V", "--version"}) {
        const ProgramRun r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "KestovaFS 10.0.0-4674\n");
    }
    const ProgramRun h = run({"--help"});
    EXPECT_EQ(h.status, 0);
    // rfind with position 0 tries a match at the very start and nowhere else, so this is a prefix
    // test. The usage repeats the program path exactly as it was called.
    EXPECT_EQ(h.out.rfind(std::string("Usage: ") + SORVELFS_PROGRAM + " -o credentials=CREDS HOST:SHARE MOUNTPOINT\n", 0),
              0u);
    // The files the usage names are where a run leaves its log.
    EXPECT_NE(h.out.find("  $XDG_DATA_HOME/kestovafs/log/kestovafsN.log\n"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("kestovafsIndex.txt holds the current N"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("  storage_password=storage-password\n"), std::string::npos) << h.out;
    // A start-up that finds no appliance (an address nothing listens on) still logs.
    run({"-o", "credentials=" + file("c.creds", "username=u\npassword=p\n"), appliance_test::unique_loopback() + ":s",
         dir_.path()});
    // The N = 0 case of the log name pattern that the usage prints.
    EXPECT_TRUE(fs::exists(dir_.path() + "/data/kestovafs/log/kestovafs0.log"));
    EXPECT_TRUE(fs::exists(dir_.path() + "/data/kestovafs/log/kestovafsIndex.txt"));
}

TEST_F(DaemonTest, RefusedCommandLines) {
    // Complete credentials, so that in the case using them the missing colon is what gets refused.
    const std::string creds = file("c.creds", "username=u\npassword=p\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {{"-o", "libfailurepoint=x", "h:s", "/mnt"}, "This build of KestovaFS does not support failure points.\n",
         "Failed to initialize KestovaFS: Error parsing arguments.\n\n"},
        {{"h:s", "/mnt"}, "", "Failed to initialize KestovaFS: No credentials were provided.\n\n"},
        {{"-o", "credentials=" + creds, "nocolon", "/mnt"}, "Unable to parse a host and share from \"nocolon\".\n",
         "Failed to initialize KestovaFS: Error parsing arguments.\n\n"},
        {{"-o", "password_stdin=", "h:s", "/mnt"}, "No username specified in command line.\n",
         "Failed to initialize KestovaFS: Error parsing arguments.\n\n"},
    };
    for (const auto &c : cases) {
        // Each case gets a password line on stdin. The password_stdin case therefore fails for its
        // missing username and not for missing input.
        const ProgramRun r = run(c.args, "pw\n");
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

// A value that is not a valid encrypted password is used as written, with an INFO line.
TEST_F(DaemonTest, UndecryptablePasswordIsUsedAsWritten) {
    // The level has to be in place before the run, as the line looked for below is logged at INFO.
    file("config/kestovafs/ZENTAVOPlugin.conf", "DEBUG_LEVEL=INFO\n");
    const std::string creds = file("c.creds", "username=u\npassword=Enc:not-valid\n");
    const ProgramRun r = run({"-o", "credentials=" + creds, "h:s", "/mnt"});
    EXPECT_EQ(r.status, 1);
    // Status 1 alone would fit many other failed starts; the log line is what shows that the
    // password was kept as written.
    EXPECT_NE(log_text().find("Password could not be decrypted, using as-is. No key for encrypted passwords"),
              std::string::npos)
        << log_text();
}

// Against the appliance emulator: the session comes up ("OK" with password_stdout) and a share
// whose root cannot be read ends start-up with the host, the share and the reason.
TEST_F(DaemonTest, UnreadableShareRootEndsStartUpAfterTheSessionCameUp) {
    appliance_test::Appliance app;
    ASSERT_EQ(app.rc, 0);
    const std::string creds = file("c.creds", std::string("username=") + appliance_test::kUser +
                                                  "\npassword=" + appliance_test::kPassword + "\n");
    // The login is valid and just the share name is wrong, which puts the failure after
    // authentication.
    const std::string remote = app.options.addr + ":noshare";
    const ProgramRun r = run({"-o", "credentials=" + creds, "-o", "password_stdout", remote, dir_.path()});
    EXPECT_EQ(r.status, 1);
    // Ends right after the colon: the reason that follows is not pinned, while the OK line, the
    // host and the share are.
    const std::string expected = "OK\nFailed to initialize KestovaFS: Authenticated to server " + app.options.addr +
                                 " but could not access share noshare: ";
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
}

// Without TLS the storage server takes a file's bytes only under its password: a daemon given
// none ends start-up saying so, instead of mounting a share whose every file is refused.
TEST_F(DaemonTest, NoStoragePasswordEndsStartUpWithoutTls) {
    appliance_test::Appliance app;
    ASSERT_EQ(app.rc, 0);
    // Valid login lines without a storage_password entry, together with a share that exists, leave
    // the storage password as the one thing missing.
    const std::string mi = std::string("username=") + appliance_test::kUser + "\npassword=" + appliance_test::kPassword;
    const std::string remote = app.options.addr + ":" + appliance_test::kShare;
    const ProgramRun r = run({"-o", "credentials=" + file("c.creds", mi + "\n"), "-o", "password_stdout", remote,
                              dir_.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "OK\nFailed to initialize KestovaFS: no storage password: set storage_password in the "
                     "credentials file.\n");
}

TEST_F(DaemonTest, WrongPasswordEndsStartUpBeforeAnyOk) {
    appliance_test::Appliance app;
    ASSERT_EQ(app.rc, 0);
    const std::string creds =
        file("c.creds", std::string("username=") + appliance_test::kUser + "\npassword=wrong\n");
    // password_stdout is passed so that a successful login would print OK; without it, the absence
    // of OK would prove nothing.
    const ProgramRun r =
        run({"-o", "credentials=" + creds, "-o", "password_stdout", app.options.addr + ":" + appliance_test::kShare,
             dir_.path()});
    EXPECT_EQ(r.status, 1);
    // The failure text must stand at position 0, so an OK line before it would fail the test.
    EXPECT_EQ(r.out.rfind("Failed to initialize KestovaFS: ", 0), 0u) << r.out;
}

}  // namespace sorvelfsd_test
