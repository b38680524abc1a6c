// The plug-in configuration file: directories, line parsing, settings and what is pushed
// into the daemon log and the XM library.
#include "pgnconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "xcomm_ssl.h"
#include "xm.h"

namespace pgnconfig_test {

namespace fs = std::filesystem;

namespace {

// Feeds configuration text to the plug-in's reader and checks the settings it yields, the
// complaints it logs and the values it hands on to the XM library. Most tests go through load(),
// which writes a file and runs the start-up reading over it, and then look at pgn_settings(),
// log_text() or the XM getters. Others pass single lines straight to ost_parse_line(). Settings,
// default log and XM options are process-wide, so the fixture resets the settings before a test
// and puts all of them back after it.
class ConfigTest : public ::testing::Test {
 protected:
    void SetUp() override { pgn_settings_reset(); }
    void TearDown() override {
        // The log closes first, while dir_ still exists: gtest destroys the fixture's members only
        // after TearDown.
        pgn_close_logging();
        pgn_settings_reset();
        // load() routes XM's lines into the daemon log, which has just been closed, so XM's own
        // logging is set up again without it.
        xm_log_init(3, nullptr);
        xcomm_ssl_set_default_host_check(true);
        xmtest::restore_xm_settings();  // the configuration pushes its values into XM
    }

    // Writes `text` as the configuration file and runs the start-up reading over it.
    void load(const std::string &text) {
        const std::string conf = dir_.path() + "/ZENTAVOPlugin.conf";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before pgn_setup_logging() reads it. A second load() in one test replaces the
        // earlier text.
        std::ofstream(conf) << text;
        pgn_setup_logging(dir_.path() + "/log", conf);
    }

    // The daemon log's text so far.
    std::string log_text() {
        std::stringstream ss;
        for (const auto &e : fs::directory_iterator(dir_.path() + "/log")) {
            if (e.path().extension() == ".log") ss << std::ifstream(e.path()).rdbuf();
        }
        return ss.str();
    }

    xmtest::TempDir dir_;
};

}  // namespace

TEST_F(ConfigTest, Directories) {
    const char *data = getenv("XDG_DATA_HOME");
    const char *conf = getenv("XDG_CONFIG_HOME");
    // setenv() may invalidate what getenv() returned, so the values are copied before the first
    // change. Afterwards the pointers serve only to tell whether a variable was set at all.
    const std::string saved_data = data != nullptr ? data : "";
    const std::string saved_conf = conf != nullptr ? conf : "";
    setenv("XDG_DATA_HOME", "/d", 1);
    setenv("XDG_CONFIG_HOME", "/c", 1);
    EXPECT_EQ(pgn_log_dir(), "/d/kestovafs/log");
    EXPECT_EQ(pgn_config_dir(), "/c/kestovafs");
    EXPECT_EQ(pgn_config_file(), "/c/kestovafs/ZENTAVOPlugin.conf");
    // Without the XDG variables the paths fall back to .local/share and .config below HOME.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/h", 1);
    EXPECT_EQ(pgn_log_dir(), "/h/.local/share/kestovafs/log");
    EXPECT_EQ(pgn_config_dir(), "/h/.config/kestovafs");
    const char *home = getenv("HOME");
    const std::string saved_home = home;
    unsetenv("HOME");
    // With XDG_DATA_HOME and HOME both unset there is nothing to build the data directory from,
    // and the call throws instead of returning a relative path.
    EXPECT_THROW(pgn_data_home(), std::runtime_error);
    setenv("HOME", saved_home.c_str(), 1);
    // A variable that was unset at the start stays unset; restoring it as an empty string would be
    // a different environment.
    if (data != nullptr) setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (conf != nullptr) setenv("XDG_CONFIG_HOME", saved_conf.c_str(), 1);
}

TEST_F(ConfigTest, Defaults) {
    load("");
    const pgn_settings_t &s = pgn_settings();
    EXPECT_EQ(s.io_path, 4);
    EXPECT_EQ(s.tcp_nodelay, 1);
    EXPECT_EQ(s.mi_reply_timeout, 120);
    EXPECT_EQ(s.tls_verify_hostname, 1);
    EXPECT_EQ(s.storage_builtin_passwords, 0);
    // The defaults are pushed into XM as well, even though the file names no key.
    EXPECT_EQ(xm_get_option(XM_OPT_NODELAY), 1);
    EXPECT_EQ(xm_get_option(XM_OPT_REPLY_TIMEOUT), 120);
    EXPECT_EQ(pgn_log_get_level(pgn_log_default()), -1);
}

TEST_F(ConfigTest, SettingsByLine) {
    struct Case {
        const char *line;
        // A pointer to member lets one loop check whichever integer field the row is about.
        int pgn_settings_t::*field;
        int expected;
    };
    // Cache sizes are given in MiB and kept in bytes: 3 becomes 3 * 1048576 = 3145728, 100 is cut
    // to 30 MiB (31457280), and -1 gives 16 MiB. Other keys fall back to their default instead of
    // the nearest bound: STORAGE_CONNECTION_POOL takes 16, but 65 and -1 both give 4. An empty
    // value depends on the key: TCP_NODELAY becomes 0, while LOG_FILE_LIMIT gives 10. Key names
    // are case-sensitive, so io_path changes nothing.
    const Case cases[] = {
        {"IO_PATH = 4\n", &pgn_settings_t::io_path, 4},
        {"IO_PATH=1\n", &pgn_settings_t::io_path, 1},
        {"IO_PATH=2\n", &pgn_settings_t::io_path, 4},
        {"IO_PATH=\n", &pgn_settings_t::io_path, 4},
        {"WRITE_CACHE_SIZE=100\n", &pgn_settings_t::write_cache_size, 31457280},
        {"WRITE_CACHE_SIZE=0\n", &pgn_settings_t::write_cache_size, 0},
        {"WRITE_CACHE_SIZE=-1\n", &pgn_settings_t::write_cache_size, 16777216},
        {"READ_CACHE_SIZE=3\n", &pgn_settings_t::read_cache_size, 3145728},
        {"DEBUG_LEVEL=trace\n", &pgn_settings_t::debug_level, 8},
        {"DEBUG_LEVEL=loud\n", &pgn_settings_t::debug_level, -1},
        {"LOG_FILE_LIMIT=\n", &pgn_settings_t::log_file_limit, 10},
        {"LOG_FILE_LIMIT=3\n", &pgn_settings_t::log_file_limit, 3},
        {"TCP_NODELAY=\n", &pgn_settings_t::tcp_nodelay, 0},
        {"TCP_KEEPIDLE=0\n", &pgn_settings_t::tcp_keepidle, -1},
        {"TCP_KEEPIDLE=276446\n", &pgn_settings_t::tcp_keepidle, 276446},
        {"TCP_KEEPCNT=1215752192\n", &pgn_settings_t::tcp_keepcnt, -1},
        {"SERVER_READ_BUFFERED=7\n", &pgn_settings_t::server_read_buffered, 1},
        {"XMC_READ_AHEAD_SIZE_MB=33\n", &pgn_settings_t::xmc_read_ahead_size_mb, -1},
        {"MI_REPLY_TIMEOUT=5\n", &pgn_settings_t::mi_reply_timeout, 5},
        {"MI_REPLY_TIMEOUT=0\n", &pgn_settings_t::mi_reply_timeout, 120},
        {"TLS_VERIFY_HOSTNAME=0\n", &pgn_settings_t::tls_verify_hostname, 0},
        {"STORAGE_BUILTIN_PASSWORDS=1\n", &pgn_settings_t::storage_builtin_passwords, 1},
        {"WRITE_BEHIND_BACKGROUND=0\n", &pgn_settings_t::write_behind_background, 0},
        {"READ_AHEAD_PREFETCH=0\n", &pgn_settings_t::read_ahead_prefetch, 0},
        {"READ_AHEAD_PREFETCH=3\n", &pgn_settings_t::read_ahead_prefetch, 1},
        {"READ_AHEAD_SECOND_CONNECTION=0\n", &pgn_settings_t::read_ahead_second_connection, 0},
        {"READ_AHEAD_THIRD_CONNECTION=0\n", &pgn_settings_t::read_ahead_third_connection, 0},
        {"READ_RANDOM_CONNECTIONS=0\n", &pgn_settings_t::read_random_connections, 0},
        {"READ_RANDOM_CONNECTIONS=2\n", &pgn_settings_t::read_random_connections, 2},
        {"READ_RANDOM_CONNECTIONS=10\n", &pgn_settings_t::read_random_connections, 10},
        {"READ_RANDOM_CONNECTIONS=11\n", &pgn_settings_t::read_random_connections, 10},
        {"READ_RANDOM_CONNECTIONS=-3\n", &pgn_settings_t::read_random_connections, 10},
        {"STORAGE_CONNECTION_POOL=0\n", &pgn_settings_t::storage_connection_pool, 0},
        {"STORAGE_CONNECTION_POOL=16\n", &pgn_settings_t::storage_connection_pool, 16},
        {"STORAGE_CONNECTION_POOL=65\n", &pgn_settings_t::storage_connection_pool, 4},
        {"STORAGE_CONNECTION_POOL=-1\n", &pgn_settings_t::storage_connection_pool, 4},
        {"ATTRIBUTE_TIMEOUT_MS=60000\n", &pgn_settings_t::attribute_timeout_ms, 60000},
        {"ATTRIBUTE_TIMEOUT_MS=0\n", &pgn_settings_t::attribute_timeout_ms, 0},
        {"ATTRIBUTE_TIMEOUT_MS=86400001\n", &pgn_settings_t::attribute_timeout_ms, -1},
        {"ATTRIBUTE_TIMEOUT_MS=-5\n", &pgn_settings_t::attribute_timeout_ms, -1},
        {"ATTRIBUTE_TIMEOUT_MS=99999999999999999999\n", &pgn_settings_t::attribute_timeout_ms, -1},
        {"ATTRIBUTE_TIMEOUT_MS=5s\n", &pgn_settings_t::attribute_timeout_ms, -1},
        {"ATTRIBUTE_TIMEOUT_MS = 2500 \n", &pgn_settings_t::attribute_timeout_ms, 2500},
        {"ATTRIBUTE_TIMEOUT_MS=\n", &pgn_settings_t::attribute_timeout_ms, -1},
        {"io_path=1\n", &pgn_settings_t::io_path, 4},
        {"# IO_PATH=1\n", &pgn_settings_t::io_path, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Without the reset, a rejected value would show what the previous row had set instead of
        // the default.
        pgn_settings_reset();
        char buf[128] = {};
        // A string literal must not be written to, so the parser gets a writable copy of the line.
        std::snprintf(buf, sizeof buf, "%s", c.line);
        // The row starting with # never reaches the parser here and so expects the untouched
        // default.
        if (buf[0] != '#') ost_parse_line(nullptr, buf);
        EXPECT_EQ(pgn_settings().*c.field, c.expected);
    }
}

TEST_F(ConfigTest, LogLimitIsTakenAbove32767) {
    load("LOG_LIMIT=32767\n");
    // 32767 is still refused and leaves the default of 104857600 bytes, which is 100 MiB; 32768 is
    // the lowest value taken.
    EXPECT_EQ(pgn_settings().log_limit, 104857600);
    // The first log is closed so that the size limit checked below belongs to the logger opened by
    // the second load().
    pgn_close_logging();
    load("LOG_LIMIT=32768\n");
    EXPECT_EQ(pgn_settings().log_limit, 32768);
    EXPECT_EQ(pgn_log_default()->size_limit, 32768);
}

TEST_F(ConfigTest, ErrorLines) {
    // A bad line is logged and the reading goes on: DEBUG_LEVEL on the last line still takes
    // effect after all the faulty ones. A semicolon does not start a comment, so " ;IO_PATH=1" is
    // reported as an unknown option, with its leading blank dropped.
    load("io_path=4\nTCP_KEEPIDLE=0\nIO_PATH=x\nIO_PATH=2\n ;IO_PATH=1\nRECONNECT_ALLOWED=\n"
         "USE_POLL=1\nPATH_OPTIMIZATION_PROBE_TIMEOUT_MS=0\nDEBUG_LEVEL=WARNING\n");
    const std::string text = log_text();
    for (const char *expected : {
             "ost_parse_line: Invalid option: io_path\n",
             "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n",
             "Unable to parse \"x\" as a numeric value for IO_PATH, ignoring.\n",
             "\"2\" is not a supported value for IO_PATH, ignoring.\n",
             "ost_parse_line: Invalid option: ;IO_PATH\n",
             "QPO: Unable to parse \"0\" as an acceptable value for PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, "
             "ignoring. (Value must be greater than zero.)\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(pgn_settings().tcp_keepidle, -1);
    EXPECT_EQ(pgn_log_get_level(pgn_log_default()), PGN_LOG_WARNING);
}

TEST_F(ConfigTest, ObsoleteKeysWarn) {
    load("");
    pgn_log_set_level(pgn_log_default(), PGN_LOG_WARNING);
    for (const char *line : {"RECONNECT_ALLOWED=1\n", "RECONNECT_ALLOWED=\n", "USE_POLL=1\n"}) {
        char buf[128] = {};
        std::snprintf(buf, sizeof buf, "%s", line);
        ost_parse_line(pgn_log_default(), buf);
    }
    const std::string text = log_text();
    // RECONNECT_ALLOWED is passed twice, once with an empty value, and each line must warn.
    // Searching again from first + 1 finds the second warning.
    size_t first = text.find("Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n", first + 1), std::string::npos);
    EXPECT_NE(text.find("Ignoring obsolete parameter \"USE_POLL\".\n"), std::string::npos);
}

TEST_F(ConfigTest, ServerBlacklist) {
    struct Case {
        const char *value;
        std::vector<std::string> items;
    };
    // A star anywhere in the list replaces all other items, so "a, *" leaves just "*".
    for (const Case &c : {Case{"a, *", {"*"}}, Case{"*", {"*"}}, Case{"a,b", {"a", "b"}}}) {
        pgn_parse_server_blacklist(c.value);
        EXPECT_EQ(pgn_settings().path_optimization_blacklist, c.items) << c.value;
    }
    // Commas alone separate the items: the blank inside "x y" is kept, while the one after the
    // comma and the newline at the end are dropped.
    char line[128] = "PATH_OPTIMIZATION_BLACKLIST=x y, z\n";
    ost_parse_line(nullptr, line);
    EXPECT_EQ(pgn_settings().path_optimization_blacklist, (std::vector<std::string>{"x y", "z"}));
}

TEST_F(ConfigTest, ProbeTimeout) {
    // Text, an overflowing number and a negative one all leave the timeout at 1000.
    for (const char *bad : {"abc", "99999999999999999999", "-5"}) {
        pgn_parse_probe_timeout(bad);
        EXPECT_EQ(pgn_settings().path_optimization_probe_timeout_ms, 1000);
    }
    // Digits followed by a unit are accepted here and give 250, whereas ATTRIBUTE_TIMEOUT_MS=5s is
    // refused as a whole.
    pgn_parse_probe_timeout("250ms");
    EXPECT_EQ(pgn_settings().path_optimization_probe_timeout_ms, 250);
}

// The newer keys are not swallowed by the older names they begin with.
TEST_F(ConfigTest, PasswordKeyFileIsNotThePasswordKey) {
    load("PASSWORD=secret\nPASSWORD_KEY_FILE=/etc/key.pem\n");
    EXPECT_EQ(pgn_settings().password_key_file, "/etc/key.pem");
    EXPECT_EQ(log_text().find("Invalid option"), std::string::npos);
}

TEST_F(ConfigTest, PushesIntoXmAndTheLog) {
    load("TCP_SNDBUF=65536\nTCP_KEEPCNT=4\nMI_REPLY_TIMEOUT=7\nTLS_VERIFY_HOSTNAME=0\nDEBUG_LEVEL=debug\n"
         "LOG_FILE_LIMIT=2\nCOMP_DATA_CHECKSUMS=1\nXMC_READ_AHEAD_SIZE_MB=0\n");
    EXPECT_EQ(xm_get_option(XM_OPT_SNDBUF), 65536);
    EXPECT_EQ(xm_get_option(XM_OPT_KEEPCNT), 4);
    EXPECT_EQ(xm_get_option(XM_OPT_REPLY_TIMEOUT), 7);
    EXPECT_FALSE(xcomm_ssl_get_default_host_check());
    EXPECT_EQ(xm_data_checksums(), 1);
    // Zero is a value of its own for the read-ahead size, unlike 33, which the parser refuses and
    // stores as -1.
    EXPECT_EQ(xm_read_ahead_size(), 0);
    EXPECT_TRUE(xm_debug_on());
    // The level "debug" turns on XM's first debug stage only.
    EXPECT_FALSE(xm_debug2_on());
    EXPECT_EQ(pgn_log_default()->file_limit, 2);
    // XM's lines reach the daemon log through the callback.
    XM_LOG_DEBUG("from xm %d\n", 42);
    EXPECT_NE(log_text().find("from xm 42\n"), std::string::npos);
}

TEST_F(ConfigTest, LongLinesAreReadInParts) {
    // 126 characters of an unknown key, then a read that is parsed as a line of its own.
    load(std::string(126, 'K') + "IO_PATH=1\n");
    // Read as a single line, the key would be 126 K's followed by IO_PATH, which is unknown, and
    // io_path would stay at its default of 4.
    EXPECT_EQ(pgn_settings().io_path, 1);
}

TEST_F(ConfigTest, NoLogDirectoryFailsStartUp) {
    // A regular file stands where the log's parent directory should be, so creating the directory
    // fails whatever rights the test runs with.
    std::ofstream(dir_.path() + "/file") << "x";
    try {
        pgn_setup_logging(dir_.path() + "/file/log", dir_.path() + "/none.conf");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to initialize logger: Unable to setup logging at " + dir_.path() + "/file/log.");
    }
    // A failed start-up leaves no default logger behind, and closing the log must cope with that.
    EXPECT_EQ(pgn_log_default(), nullptr);
    pgn_close_logging();  // nothing to close
}

}  // namespace pgnconfig_test
