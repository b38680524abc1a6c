// The daemon's command line and credentials file, parsed by the FUSE library's option parser.
#include "sfs_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "pgnconfig.h"

namespace sfs_options_test {

namespace {

// Runs the option parser inside the test process on made-up command lines and temporary
// credentials files. Most tests go through parse(), which gathers the three things a run can
// produce: the filled options, the argument vector left for FUSE, and the error text, either
// thrown or printed. The fixture points XDG_CONFIG_HOME into its own temporary directory, so
// lookups there do not reach the user's configuration. The last two tests bypass the parser and
// drive the password reader and the usage printer over in-memory streams.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        // The value is copied before setenv runs, because the pointer from getenv may no longer be
        // valid once the environment changes.
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An unset variable is told apart from an empty one, so a variable that did not exist
        // before the scope is removed again rather than left empty.
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

 private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char *name_;
    bool had_ = false;
    std::string old_;
};

struct Parsed {
    std::vector<std::string> args;  // the rewritten vector
    std::string error;              // the runtime error's text
    std::string err;                // standard error
    sfs_options options;
};

// Callers pass only what follows the program name, which is prepended here. A std::runtime_error
// from the parser becomes p.error, so a test can check a failure and its printed text together.
Parsed parse(std::vector<std::string> argv) {
    fuse_library_load();
    argv.insert(argv.begin(), "sorvelfs");
    std::vector<char *> raw;
    // The raw pointers refer to the strings' own buffers, so argv must not grow or change from
    // here on.
    for (auto &a : argv) raw.push_back(a.data());
    // The terminating null follows the C convention for argument vectors and is not counted in
    // argc, which comes from argv.size().
    raw.push_back(nullptr);
    struct fuse_args args = FUSE_ARGS_INIT(int(argv.size()), raw.data());
    Parsed p;
    testing::internal::CaptureStderr();
    try {
        sfs_build_fuse_args(&args, &p.options);
    } catch (const std::runtime_error &e) {
        p.error = e.what();
    }
    p.err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < args.argc; i++) p.args.push_back(args.argv[i]);
    // libfuse sets this flag once it has replaced the vector with heap copies. Until then the
    // entries still point into argv's strings and must not be freed. The copy into p.args has to
    // come first.
    if (args.allocated) {
        for (int i = 0; i < args.argc; i++) free(args.argv[i]);
        free(args.argv);
    }
    return p;
}

class OptionsTest : public ::testing::Test {
 protected:
    void SetUp() override { fuse_library_load(); }
    // The name may contain subdirectories, but they must already exist, since opening the stream
    // does not create them. The explicit chmod makes the mode independent of the umask.
    std::string file(const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string path = dir_.path() + "/" + name;
        write_file(path, text);
        chmod(path.c_str(), mode);
        return path;
    }
    xmtest::TempDir dir_;
    // Must be declared after dir_, whose path it uses. Destruction runs in reverse, so the
    // environment is restored before the directory object goes away. The config directory itself
    // is not created here.
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
};

}  // namespace

TEST_F(OptionsTest, CredentialsAndHostShareBuildTheFuseArguments) {
    const std::string creds = file("a.creds", "username=backup\npassword=pw\n");
    const Parsed p = parse({"-o", "credentials=" + creds, "host1:shareA", "/mnt/x"});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.host, "host1");
    EXPECT_EQ(p.options.share, "shareA");
    EXPECT_EQ(p.options.username, "backup");
    EXPECT_EQ(p.options.password, "pw");
    EXPECT_FALSE(p.options.use_tls);
    // The credentials option and HOST:SHARE are consumed, the mount point stays, and the fixed
    // options follow it in this order.
    EXPECT_EQ(p.args, (std::vector<std::string>{"sorvelfs", "/mnt/x", "-odefault_permissions", "-obig_writes",
                                                "-ouse_ino", "-ofsname=host1:shareA", "-osubtype=kestovafs"}));
}

// HOST:SHARE splits at the first colon; the share keeps the others.
TEST_F(OptionsTest, HostAndShareSplitAtTheFirstColon) {
    const std::string creds = file("a.creds", "username=u\npassword=p\n");
    const Parsed p = parse({"-o", "credentials=" + creds, "h:s:x", "/mnt"});
    EXPECT_EQ(p.options.host, "h");
    EXPECT_EQ(p.options.share, "s:x");
    // The three cases are no colon at all, an empty host and an empty share.
    for (const std::string bad : {"nocolon", ":share", "host:"}) {
        const Parsed q = parse({"-o", "credentials=" + creds, bad, "/mnt"});
        EXPECT_EQ(q.error, "Error parsing arguments.\n") << bad;
        EXPECT_EQ(q.err, "Unable to parse a host and share from \"" + bad + "\".\n");
    }
}

// A share name cannot add mount options through the fsname value.
TEST_F(OptionsTest, FsnameIsEscaped) {
    const std::string creds = file("a.creds", "username=u\npassword=p\n");
    const Parsed p = parse({"-o", "credentials=" + creds, "h:s,allow_other", "/mnt"});
    EXPECT_EQ(p.args[5], "-ofsname=h:s\\,allow_other");
    // The backslash is escaped as well as the comma; otherwise one already in the value would be
    // read as the start of an escape.
    EXPECT_EQ(sfs_escape_option_value("a\\b,c"), "a\\\\b\\,c");
}

TEST_F(OptionsTest, RemoteLineThenHostShareKeepsTheArgumentForFuse) {
    const std::string creds = file("a.creds", "username=u\npassword=p\nremote=fromfile:s1\n");
    const Parsed p = parse({"-o", "credentials=" + creds, "cmd:s2", "/mnt"});
    EXPECT_EQ(p.options.host, "fromfile");
    EXPECT_EQ(p.options.share, "s1");
    // The remote line was read first and had already set the host, so the later cmd:s2 is left as
    // an ordinary argument and pushes the mount point to index 2.
    EXPECT_EQ(p.args[1], "cmd:s2");
    EXPECT_EQ(p.args[2], "/mnt");
    // HOST:SHARE first, a remote line later: the line wins.
    const Parsed q = parse({"cmd:s2", "-o", "credentials=" + creds, "/mnt"});
    EXPECT_EQ(q.options.host, "fromfile");
}

TEST_F(OptionsTest, CredentialsFileLines) {
    // Blanks and tabs around key and value are dropped, as is a carriage return at the end. The
    // value starts after the first equals sign, so "password=sec=ret" gives "sec=ret", and the
    // last of several password lines wins. An indented # does not start a comment: that line is
    // taken as an unknown key and ignored without a message.
    const std::string creds = file("a.creds",
                                   "# a comment\n"
                                   "\n"
                                   "  username \t=  backup  \n"
                                   " #password=not-a-comment\n"
                                   "password= first\n"
                                   "password=sec=ret\r\n"
                                   "unknown=ignored\n"
                                   "storage_password=st0r\n"
                                   "tls_certificates=/etc/certs\n");
    const Parsed p = parse({"-o", "credentials=" + creds, "h:s", "/mnt"});
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.username, "backup");
    EXPECT_EQ(p.options.password, "sec=ret");
    EXPECT_EQ(p.options.storage_password, "st0r");
    EXPECT_TRUE(p.options.use_tls);
    EXPECT_EQ(p.options.tls_directory, "/etc/certs");
    // tls_credentials has the same effect as tls_certificates: it turns TLS on and sets the
    // directory.
    const Parsed q = parse({"-o", "credentials=" + file("b.creds", "username=u\npassword=p\ntls_credentials=/t\n"), "h:s"});
    EXPECT_TRUE(q.options.use_tls);
    EXPECT_EQ(q.options.tls_directory, "/t");
}

TEST_F(OptionsTest, BrokenCredentialsFiles) {
    // %F stands for the path of the file, which is known only at run time. The indented # line
    // fails here because it has no equals sign, and an empty password counts as a missing one.
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"username=u\n #comment\npassword=p\n",
         "Error parsing credentials file at %F.\n  Expected to read a line of the form \"key=value\", got \" #comment\".\n"},
        {"password=p\n", "No username found in credentials file %F.\n"},
        {"username=u\n", "No password found in credentials file %F.\n"},
        {"username=u\npassword=\n", "No password found in credentials file %F.\n"},
    };
    for (const auto &c : cases) {
        const std::string path = file("broken.creds", c.text);
        std::string expected = c.err;
        expected.replace(expected.find("%F"), 2, path);
        const Parsed p = parse({"-o", "credentials=" + path, "h:s", "/mnt"});
        EXPECT_EQ(p.error, "Error parsing arguments.\n") << c.text;
        EXPECT_EQ(p.err, expected);
    }
    // A bad remote line is reported and reading goes on.
    const Parsed p = parse({"-o", "credentials=" + file("r.creds", "remote=nocolon\nusername=u\npassword=p\n"), "/mnt"});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.err, "Unable to parse a host and share from \"nocolon\".\n");
    // Without a colon the whole text ends up in the host and the share stays empty. The host is
    // then set, so /mnt is not tried as HOST:SHARE and only one message is printed.
    EXPECT_EQ(p.options.host, "nocolon");
    EXPECT_EQ(p.options.share, "");
}

// A relative name that is missing falls back to the configuration directory silently.
TEST_F(OptionsTest, RelativeNameFallsBackToTheConfigurationDirectory) {
    mkdir((dir_.path() + "/config").c_str(), 0700);
    mkdir((dir_.path() + "/config/kestovafs").c_str(), 0700);
    // The lookup adds the .creds suffix to the bare name given on the command line.
    file("config/kestovafs/fallback-user.creds", "username=fb\npassword=p\n");
    const Parsed p = parse({"-o", "credentials=fallback-user", "h:s", "/mnt"});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.username, "fb");

    const Parsed missing = parse({"-o", "credentials=missing-user", "h:s", "/mnt"});
    // When the fallback fails too, both attempts are reported in the order they were made. An
    // absolute path gets a single message, because it has no fallback.
    EXPECT_EQ(missing.err, "Error opening credentials file at missing-user: No such file or directory.\n"
                           "Error opening credentials file at " + dir_.path() +
                               "/config/kestovafs/missing-user.creds: No such file or directory.\n");
    const Parsed absolute = parse({"-o", "credentials=/nonexistent-dir/x", "h:s", "/mnt"});
    EXPECT_EQ(absolute.err, "Error opening credentials file at /nonexistent-dir/x: No such file or directory.\n");
    EXPECT_EQ(absolute.error, "Error parsing arguments.\n");
}

TEST_F(OptionsTest, NoCredentials) {
    const Parsed p = parse({"h:s", "/mnt"});
    // This text comes from the thrown error itself, unlike the general "Error parsing arguments."
    // used when an option or file is rejected.
    EXPECT_EQ(p.error, "No credentials were provided.\n");
}

TEST_F(OptionsTest, FailurePointsAreNotSupported) {
    const Parsed p = parse({"-o", "libfailurepoint=x", "h:s", "/mnt"});
    EXPECT_EQ(p.err, "This build of KestovaFS does not support failure points.\n");
    EXPECT_EQ(p.error, "Error parsing arguments.\n");
}

// A configured attribute time reaches the kernel as its three timeouts, in seconds.
TEST_F(OptionsTest, AttributeTimeGivesTheKernelsTimeouts) {
    const std::string creds = file("a.creds", "username=u\npassword=p\n");
    // A negative time adds no option, whereas 0 adds explicit zero timeouts. Milliseconds are
    // written as seconds with three decimals, so 1500 becomes 1.500.
    const struct {
        int ms;
        std::string added;  // empty: none
    } cases[] = {{-1, ""},
                 {0, "-oentry_timeout=0.000,attr_timeout=0.000,negative_timeout=0.000"},
                 {1500, "-oentry_timeout=1.500,attr_timeout=1.500,negative_timeout=1.500"},
                 {86400000, "-oentry_timeout=86400.000,attr_timeout=86400.000,negative_timeout=86400.000"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        pgn_settings_mutable().attribute_timeout_ms = c.ms;
        const Parsed p = parse({"-o", "credentials=" + creds, "h:s", "/mnt"});
        std::vector<std::string> want = {"sorvelfs",  "/mnt",         "-odefault_permissions", "-obig_writes",
                                         "-ouse_ino", "-ofsname=h:s", "-osubtype=kestovafs"};
        if (!c.added.empty()) want.push_back(c.added);
        EXPECT_EQ(p.args, want);
    }
    // The settings are shared by the whole process, so they are put back for later tests. The loop
    // uses EXPECT rather than ASSERT, so a mismatch does not skip this reset.
    pgn_settings_reset();
}

TEST_F(OptionsTest, PasswordStdoutIsConsumed) {
    const std::string creds = file("a.creds", "username=u\npassword=p\n");
    // Both options share one -o, separated by a comma, and neither may remain in the vector passed
    // on to FUSE.
    const Parsed p = parse({"-o", "password_stdout,credentials=" + creds, "h:s", "/mnt"});
    EXPECT_TRUE(p.options.password_stdout);
    EXPECT_EQ(p.args, (std::vector<std::string>{"sorvelfs", "/mnt", "-odefault_permissions", "-obig_writes",
                                                "-ouse_ino", "-ofsname=h:s", "-osubtype=kestovafs"}));
}

TEST(PasswordStdin, ReadsOneLineAsIs) {
    // Only the newline is cut off: the trailing blank in "pass word " is kept and the second line
    // is not used. An empty line and an empty input give the same error. In the last case the
    // password is stored even though the missing user name makes the call fail.
    const struct {
        std::string user;
        std::string input;
        int rc;
        std::string password;
        std::string err;
    } cases[] = {
        {"u", "pass word \nnext\n", 0, "pass word ", ""},
        {"u", "no newline", 0, "no newline", ""},
        {"u", "\n", -1, "", "No password found in standard input.\n"},
        {"u", "", -1, "", "No password found in standard input.\n"},
        {"", "pw\n", -1, "pw", "No username specified in command line.\n"},
    };
    for (const auto &c : cases) {
        FILE *in = fmemopen(const_cast<char *>(c.input.data()), c.input.size(), "r");
        if (c.input.empty()) in = fopen("/dev/null", "r");
        ASSERT_NE(in, nullptr);
        sfs_options o;
        testing::internal::CaptureStderr();
        EXPECT_EQ(sfs_read_password_stdin(&o, c.user, in), c.rc) << c.input;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(o.username, c.user);
        EXPECT_EQ(o.password, c.password);
        fclose(in);
    }
}

TEST(UsageText, NamesTheProgramAndTheTlsKey) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    sfs_print_usage(out, "/usr/bin/sorvelfs");
    // The text and size are dependable only after the stream is flushed or closed, so this must
    // precede their use. The buffer then belongs to the caller, hence the free below.
    fclose(out);
    const std::string usage(text, size);
    free(text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(usage.rfind("Usage: /usr/bin/sorvelfs -o credentials=CREDS HOST:SHARE MOUNTPOINT\n", 0), 0u);
    EXPECT_NE(usage.find("and password of a user account on the Palomir. For example:\n"), std::string::npos);
    EXPECT_NE(usage.find("  KestovaFS can be configured to secure its communications with TLS by adding\n"),
              std::string::npos);
    EXPECT_NE(usage.find("  $XDG_CONFIG_HOME/kestovafs/ZENTAVOPlugin.conf\n"), std::string::npos);
    // 27 is the length of the expected last line, including its four leading blanks and the
    // newline, so this checks how the text ends.
    EXPECT_EQ(usage.substr(usage.size() - 27), "    configuration options.\n");
}

}  // namespace sfs_options_test
