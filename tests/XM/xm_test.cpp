// XM library core and helpers: error names, options, logging switches, MD5 and friends.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "util.h"
#include "xm.h"

namespace xm_test {

namespace {

// Holds its own copies of the file name and text, because the formatted text lives in a buffer
// local to capture().
struct Captured {
    void *user_data;
    int level;
    std::string file;
    std::string text;
};

std::vector<Captured> g_lines;

// The buffer is larger than the 1023 characters LongMessagesAreCut expects, so the cut seen there
// comes from the library and not from this callback.
void capture(void *user_data, int level, const char *file, int /*line*/, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_lines.push_back({user_data, level, file, text});
}

// Restores the process-wide XM state a test changed.
class XmState : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }
    void TearDown() override {
        // The callback goes first, because restoring options through xm_set_option logs lines of
        // its own.
        xm_log_init(0, nullptr);
        xmtest::restore_xm_settings();
        g_lines.clear();
    }
};

}  // namespace

TEST(XmErrorName, NamesCodesOfEveryFamily) {
    struct Case {
        int code;
        const char *name;
    };
    // Each family is probed at known codes and just outside its range, such as -730 and -731. The
    // last entry is INT_MIN, written as a subtraction because 2147483648 does not fit an int; it
    // catches lookups that negate the code.
    const Case cases[] = {
        {-501, "FILE_ERR_NOMEM"},       {-511, "FILE_ERR_NOSPC"},
        {-512, "undefined"},            {-601, "PCACHE_ERR_NOMEM"},
        {-603, "PCACHE_ERR_PGSTATE"},   {-600, "undefined"},
        {-604, "undefined"},            {-700, "undefined"},
        {-701, "XCOMM_ERR_NOMEM"},      {-714, "XCOMM_ERR_BUSY"},
        {-721, "XCOMM_ERR_RCV"},        {-723, "XCOMM_ERR_DROPPED"},
        {-730, "XCOMM_ERR_CLOSED"},     {-731, "undefined"},
        {-801, "XM_ERR_NOMEM"},         {-808, "XM_ERR_BADMSG"},
        {-813, "XM_ERR_INVALID_LEN"},   {-814, "XM_ERR_INVALID_ARGS"},
        {-815, "undefined"},            {0, "undefined"},
        {-1, "undefined"},              {-500, "undefined"},
        {-2147483647 - 1, "undefined"},
    };
    for (const Case &c : cases) EXPECT_STREQ(xm_error_name(c.code), c.name) << c.code;
    EXPECT_STREQ(xm_error_name(XCOMM_ERR_PARTIAL_WRITE), "XCOMM_ERR_PARTIAL_WRITE");
}

// Positive codes are taken as errno values, so the text must equal what strerror gives.
TEST(XmErrorName, PositiveCodeGivesSystemText) {
    EXPECT_STREQ(xm_error_name(2), std::strerror(2));
    EXPECT_STREQ(xm_error_name(ECONNREFUSED), std::strerror(ECONNREFUSED));
}

TEST_F(XmState, SetOptionStoresValues) {
    int v = 5;
    ASSERT_EQ(xm_set_option(XM_OPT_NODELAY, &v, sizeof v), 0);
    EXPECT_EQ(xm_get_option(XM_OPT_NODELAY), 1);  // any non-zero value means on
    v = 0;
    ASSERT_EQ(xm_set_option(XM_OPT_NODELAY, &v, sizeof v), 0);
    EXPECT_EQ(xm_get_option(XM_OPT_NODELAY), 0);
    v = 30000;
    ASSERT_EQ(xm_set_option(XM_OPT_KEEPIDLE, &v, sizeof v), 0);
    EXPECT_EQ(xm_get_option(XM_OPT_KEEPIDLE), 30000);
    // Unlike the no-delay switch, which is reduced to 0 or 1, this option keeps the number as
    // given, even -1.
    v = -1;
    ASSERT_EQ(xm_set_option(XM_OPT_SNDBUF, &v, sizeof v), 0);
    EXPECT_EQ(xm_get_option(XM_OPT_SNDBUF), -1);
}

// The options as the process starts, taken before any test runs (option 3 cannot be set
// back to -1 once changed).
const std::vector<int> kInitialOptions = [] {
    std::vector<int> v;
    // Ids run from 1 to 7, so index 0 of the vector holds option 1.
    for (int id = 1; id <= 7; ++id) v.push_back(xm_get_option(id));
    return v;
}();

TEST_F(XmState, OptionDefaults) {
    EXPECT_EQ(kInitialOptions, (std::vector<int>{5242880, 2097152, -1, -1, -1, -1, 120}));
    // Ids on either side of the valid range give -1, the same value an unset option gives, so a
    // caller cannot tell the two apart from the result.
    EXPECT_EQ(xm_get_option(0), -1);
    EXPECT_EQ(xm_get_option(8), -1);
}

TEST_F(XmState, SetOptionRefusesBadIdAndSize) {
    xm_log_init(3, capture);
    int v = 1;
    EXPECT_EQ(xm_set_option(8, &v, sizeof v), XM_ERR_INVALID_LEN);
    EXPECT_EQ(xm_set_option(0, &v, sizeof v), XM_ERR_INVALID_LEN);
    long long wide = 1;
    // The size is checked before the id.
    EXPECT_EQ(xm_set_option(99, &wide, sizeof wide), XM_ERR_INVALID_LEN);
    // A null value is refused even with the right size, and the check below shows the stored
    // option is unchanged.
    EXPECT_EQ(xm_set_option(XM_OPT_RCVBUF, nullptr, 4), XM_ERR_INVALID_LEN);
    EXPECT_EQ(xm_get_option(XM_OPT_RCVBUF), 5242880);

    // Four refused calls leave two lines each, the attempt and then the error. Index 5 is
    // therefore the second line of the third call, whose long long argument is 8 bytes wide. The
    // size is asserted first so that the indexing below stays in range.
    ASSERT_EQ(g_lines.size(), 8u);
    EXPECT_EQ(g_lines[0].level, XM_LEVEL_INFO);
    EXPECT_EQ(g_lines[0].text, "opt=8, val=1\n");
    EXPECT_EQ(g_lines[1].level, XM_LEVEL_ERROR);
    EXPECT_EQ(g_lines[1].text, "opt=8, not supported\n");
    EXPECT_EQ(g_lines[5].text, "valsize=8, not supported\n");
}

TEST_F(XmState, ReplyTimeLimitRefusesValuesBelowOne) {
    const int saved = xm_get_option(XM_OPT_REPLY_TIMEOUT);
    // Here -1 is refused, although options such as XM_OPT_SNDBUF accept it.
    for (int bad : {0, -1}) EXPECT_EQ(xm_set_option(XM_OPT_REPLY_TIMEOUT, &bad, sizeof bad), XM_ERR_INVALID_LEN);
    int v = 5;
    ASSERT_EQ(xm_set_option(XM_OPT_REPLY_TIMEOUT, &v, sizeof v), 0);
    EXPECT_EQ(xm_get_option(XM_OPT_REPLY_TIMEOUT), 5);
    xm_set_option(XM_OPT_REPLY_TIMEOUT, &saved, sizeof saved);
}

TEST_F(XmState, SettingsThatNothingReads) {
    // The first two checks rely on the start values, which TearDown puts back after every XmState
    // test.
    EXPECT_EQ(xm_data_checksums(), 0);
    EXPECT_EQ(xm_read_ahead_size(), 16);
    xm_set_data_checksums(1);
    xm_set_read_ahead_size(32);
    EXPECT_EQ(xm_data_checksums(), 1);
    EXPECT_EQ(xm_read_ahead_size(), 32);
    xm_set_data_checksums(0);
    xm_set_read_ahead_size(16);
}

// Emits one line of every kind, so that the switches decide what arrives.
static void emit_all() {
    xm_log_debug("a.c", 1, "debug %d\n", 1);
    if (xm_debug2_on()) xm_log_debug2("a.c", 2, "debug2\n");
    xm_log_trace(1, "a.c", 3, "trace1\n");
    // Trace level 2 lies above the threshold of 1 that verbosity 8 sets, so this line appears in
    // none of the expected lists.
    xm_log_trace(2, "a.c", 4, "trace2\n");
    xm_log_info("a.c", 5, "info\n");
    xm_log(XM_SEV_WARNING, "a.c", 6, "warn\n");
    xm_log(XM_SEV_ERROR, "a.c", 7, "err\n");
    xm_log(XM_SEV_NOTICE, "a.c", 8, "notice\n");
    xm_log(XM_SEV_FATAL, "a.c", 9, "fatal\n");
}

// Reduces the captured lines to their text, so one comparison checks content, number and order
// together.
static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Captured &c : g_lines) out.push_back(c.text);
    return out;
}

TEST_F(XmState, VerbosityDecidesDebugLines) {
    using V = std::vector<std::string>;
    // These five pass at each verbosity tried here, 3, 7 and 8. Higher settings only add lines in
    // front of them, in the order emit_all() sends them.
    const V always = {"info\n", "warn\n", "err\n", "notice\n", "fatal\n"};

    xm_log_init(3, capture);
    EXPECT_FALSE(xm_debug_on());
    emit_all();
    EXPECT_EQ(texts(), always);

    g_lines.clear();
    xm_log_init(7, capture);
    EXPECT_TRUE(xm_debug_on());
    EXPECT_FALSE(xm_debug2_on());
    // At verbosity 7 the threshold is still 0, so even trace level 1 is held back; at 8 it becomes
    // 1 and lets "trace1" through.
    EXPECT_EQ(xm_trace_threshold(), 0);
    emit_all();
    V seven = {"debug 1\n"};
    seven.insert(seven.end(), always.begin(), always.end());
    EXPECT_EQ(texts(), seven);

    g_lines.clear();
    xm_log_init(8, capture);
    EXPECT_TRUE(xm_debug2_on());
    EXPECT_EQ(xm_trace_threshold(), 1);
    emit_all();
    V eight = {"debug 1\n", "debug2\n", "trace1\n"};
    eight.insert(eight.end(), always.begin(), always.end());
    EXPECT_EQ(texts(), eight);

    // Levels and the file reach the callback; no user data from the library's own lines.
    const int levels[] = {7, 7, 8, 6, 4, 3, 5, 3};
    // The levels follow the order of emit_all(): both debug kinds share 7, trace is 8, and fatal
    // shares 3 with error. Stopping on a wrong count keeps levels[i] within the array.
    ASSERT_EQ(g_lines.size(), std::size(levels));
    for (size_t i = 0; i < g_lines.size(); ++i) {
        EXPECT_EQ(g_lines[i].level, levels[i]) << i;
        EXPECT_EQ(g_lines[i].file, "a.c");
        EXPECT_EQ(g_lines[i].user_data, nullptr);
    }
}

TEST_F(XmState, NoCallbackNoOutput) {
    // A verbosity of 9 turns the debug switches on, so those calls too get as far as the missing
    // callback.
    xm_log_init(9, nullptr);
    emit_all();  // must not crash
    xm_session_log(nullptr, "a.c", 1, 3, "x\n");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(XmState, LongMessagesAreCut) {
    xm_log_init(3, capture);
    std::string big(3000, 'x');
    xm_log_info("a.c", 1, "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // 3000 characters go in and 1023 come out, which is a 1024-byte buffer less its terminator.
    EXPECT_EQ(g_lines[0].text, std::string(1023, 'x'));
}

TEST_F(XmState, SessionLogPassesUserData) {
    xm_log_init(3, capture);
    int marker = 0;
    // The session's first member is the user data pointer, which must reach the callback
    // unchanged. A null session, as in the second call, delivers null instead.
    xm_session_t session{&marker};
    xm_session_log(&session, "s.c", 3, 7, "v=%d\n", 42);
    xm_session_log(nullptr, "s.c", 4, 4, "none\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].user_data, &marker);
    EXPECT_EQ(g_lines[0].level, 7);  // passed as given, whatever the switches
    EXPECT_EQ(g_lines[0].text, "v=42\n");
    EXPECT_EQ(g_lines[1].user_data, nullptr);
}

// Either name alone is enough to be refused; only a call with both null succeeds.
TEST(XmLogOpen, RefusesFileNames) {
    EXPECT_EQ(xm_log_open("x.log", nullptr, nullptr), XM_ERR_INVALID_ARGS);
    EXPECT_EQ(xm_log_open(nullptr, "y.out", nullptr), XM_ERR_INVALID_ARGS);
    EXPECT_EQ(xm_log_open(nullptr, nullptr, nullptr), 0);
}

TEST(XmStrlcpy, CopiesBounded) {
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    // The return value counts the source with its terminator, so "abc" gives 4, where the BSD
    // strlcpy would give 3. A size of 2 leaves room for one character and the terminator.
    EXPECT_EQ(xm_strlcpy(buf, "abc", 2), 4u);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(buf[2], 'z');  // nothing written past the size
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(xm_strlcpy(buf, "abc", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'z');                // at most the source and its terminator ...
    EXPECT_EQ(buf[sizeof buf - 1], '\0');  // ... and the last byte, always
    // The full length of 11 is returned although only seven characters fit, so a result larger
    // than the buffer size means the text was cut.
    EXPECT_EQ(xm_strlcpy(buf, "abcdefghij", sizeof buf), 11u);
    EXPECT_STREQ(buf, "abcdefg");
    buf[0] = 'q';
    // With size 0 nothing is written, not even a terminator, yet the length is still returned.
    EXPECT_EQ(xm_strlcpy(buf, "abc", 0), 4u);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(xm_strlcpy(buf, "", 1), 1u);
    EXPECT_STREQ(buf, "");
}

TEST(XmGettimeofday, MatchesSystemClock) {
    struct timeval mine {};
    struct timeval sys {};
    // The system clock is read first, so the library's later reading must not be earlier. The five
    // seconds allow for a slow machine.
    gettimeofday(&sys, nullptr);
    EXPECT_EQ(xm_gettimeofday(&mine, nullptr), 0);
    EXPECT_GE(mine.tv_sec, sys.tv_sec);
    EXPECT_LT(mine.tv_sec - sys.tv_sec, 5);
    EXPECT_GE(mine.tv_usec, 0);
    EXPECT_LT(mine.tv_usec, 1000000);
    EXPECT_EQ(xm_gettimeofday(nullptr, nullptr), 0);
}

TEST(XmStrtokR, Tokenizes) {
    // An array rather than a literal pointer, since the tokenizer writes terminators into the
    // text. The double comma yields no empty token.
    char text[] = "a,,b;c";
    char *save = nullptr;
    std::vector<std::string> tokens;
    for (char *t = xm_strtok_r(text, ",;", &save); t != nullptr; t = xm_strtok_r(nullptr, ",;", &save)) {
        tokens.emplace_back(t);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

static std::string hex(const uint8_t *d, size_t n) {
    std::string s;
    // Two hex digits and the terminator that snprintf adds.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

static std::string md5_hex(const std::string &data) {
    xm_md5_ctx_t ctx;
    xm_md5_init(&ctx);
    xm_md5_update(&ctx, data.data(), data.size());
    uint8_t digest[16];
    xm_md5_final(&ctx, digest);
    return hex(digest, 16);
}

TEST(XmMd5, Rfc1321Vectors) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    // At 80 characters this vector is longer than one 64-byte block, so it also covers carrying
    // state from block to block.
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(XmMd5, MatchesOpenSslInPieces) {
    // A fixed seed makes the data and the piece sizes the same in every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // The lengths sit on MD5's padding edges. Padding needs at least 9 bytes, so 55 fills one
    // 64-byte block exactly while 56 spills into a second; 119 and 120 do the same one block
    // later.
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4097u}) {
        std::vector<uint8_t> data(len);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        uint8_t ref[16];
        unsigned ref_len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), ref, &ref_len, EVP_md5(), nullptr), 1);

        // Feed it in irregular pieces, so that block-buffer joins are exercised.
        xm_md5_ctx_t ctx;
        xm_md5_init(&ctx);
        size_t at = 0;
        while (at < len) {
            // Pieces are 1 to 70 bytes, capped by what is left, so some stay inside a block and
            // others cross a boundary. For length 0 the loop does not run, which tests a digest
            // with no update call.
            size_t piece = std::min<size_t>(len - at, 1 + rng() % 70);
            xm_md5_update(&ctx, data.data() + at, piece);
            at += piece;
        }
        uint8_t digest[16];
        xm_md5_final(&ctx, digest);
        EXPECT_EQ(hex(digest, 16), hex(ref, 16)) << len;
    }
}

}  // namespace xm_test
