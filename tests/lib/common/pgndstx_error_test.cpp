// Error texts of failed storage calls, with the storage interface's own status texts.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dstx2.h"
#include "log.h"
#include "pgndstx.h"

namespace pgndstx_error_test {

namespace fs = std::filesystem;

namespace {

// Sends the default log to a fresh directory and reads back what was written there.
class ErrorTextTest : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pgnerrXXXXXX").string();
        // mkdtemp() replaces the X's in place, hence the writable data() of the string; tmpl then
        // holds the real directory name.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = pgn_log_open(dir_.string());
        ASSERT_NE(log_, nullptr);
        pgn_log_set_default(log_);
    }
    void TearDown() override {
        // The default is cleared before the logger is closed, so that it does not point at a
        // closed one.
        pgn_log_set_default(nullptr);
        if (log_ != nullptr) pgn_log_close(log_);
        fs::remove_all(dir_);
    }
    std::string logged() {
        // The log is closed before its file is read, and log_ is set to null so that TearDown does
        // not close it again. A test can therefore call this only once.
        pgn_log_close(log_);
        pgn_log_set_default(nullptr);
        log_ = nullptr;
        std::ifstream in(dir_ / "kestovafs0.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    pgn_logger_t *log_ = nullptr;
};

// The same number is 0x8853DB5 in hexadecimal, the form in which the messages below show it.
constexpr uint32_t kInvalidArgument = 142949813;

}  // namespace

TEST_F(ErrorTextTest, ErrorTextLogsStatusItsTextAndTheCallSite) {
    const pgndstx_call_site_t site{321, "/src/pgn_file.cpp", "write"};
    pgndstx_error_text(site, kInvalidArgument, "bad length", "Storing %d bytes failed", 42);
    pgndstx_error_text(site, kInvalidArgument, nullptr, "Without an error string");
    const std::string text = logged();
    const std::string status_text = dstx2_strerror(kInvalidArgument);
    // With an empty status text the searches below would only look for empty brackets.
    ASSERT_FALSE(status_text.empty());
    EXPECT_NE(text.find("pgn_file.cpp:321"), std::string::npos) << text;
    EXPECT_NE(text.find("Storing 42 bytes failed: 0x8853DB5 [" + status_text + "]: bad length\n"),
              std::string::npos)
        << text;
    // A null error string leaves the colon and blank in place with nothing after them.
    EXPECT_NE(text.find("Without an error string: 0x8853DB5 [" + status_text + "]: \n"), std::string::npos)
        << text;
}

TEST_F(ErrorTextTest, CheckStatusPassesZeroAndThrowsTheLoggedMessage) {
    EXPECT_NO_THROW(pgndstx_check_status(0, "ignored", "Nothing to report"));
    try {
        pgndstx_check_status(kInvalidArgument, "bad length", "Opening %s", "f");
        FAIL() << "no failure raised";
    } catch (const pgndstx_failure &failure) {
        EXPECT_EQ(failure.status(), kInvalidArgument);
        const std::string expected =
            std::string("Opening f: 0x8853DB5 [") + dstx2_strerror(kInvalidArgument) + "]: bad length";
        // The exception carries the same text as the log line, without the newline that ends the
        // line there.
        EXPECT_EQ(failure.what(), expected);
        EXPECT_NE(logged().find(expected + "\n"), std::string::npos);
    }
}

}  // namespace pgndstx_error_test
