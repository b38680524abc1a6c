// The daemon log: line format, level filter, index file and the ring of log files.
#include "log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace log_test {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as "", the same as an empty one, so a test that
// expects "" has to prove the file's existence separately.
std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches `text` against `pattern`, where '#' stands for one digit, '*' for one or more
// digits and every other character for itself.
bool digits_match(const std::string &text, const std::string &pattern) {
    // t is the next unread character of text. Each pattern character consumes at least one, so
    // running out of text early is a mismatch.
    size_t t = 0;
    for (char c : pattern) {
        if (c == '#' || c == '*') {
            // The cast matters because isdigit is undefined for negative values, which a plain
            // char can hold.
            if (t >= text.size() || !std::isdigit(static_cast<unsigned char>(text[t]))) return false;
            ++t;
            // The star takes the whole run of digits and never gives any back, so a pattern with
            // '*' directly before '#' or a literal digit cannot match.
            if (c == '*') {
                while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
            }
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    // Leftover text is a mismatch: "kestovafs1.log.old" does not fit "kestovafs*.log".
    return t == text.size();
}

// Only the shape of the timestamp is checked, not its value, so the tests do not depend on the
// clock.
const std::string kStamp = "######## ##:##:##.###";

// Replaces existing content. The parent directory must already exist, because a failed open is not
// reported here.
void write_file(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives each test its own temporary tree and closes the loggers that were opened through open(),
// even when an assertion ends the test early.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pgnlogXXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl;
        // root_ is taken only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // Neither level below root_ is created here; tests that place files before opening a
        // logger must create the directories themselves.
        dir_ = root_ / "kestovafs" / "log";
    }
    void TearDown() override {
        // Calls pgn_log_close directly, since the fixture's close() would erase from the vector
        // being iterated. Files are closed before their directory is removed.
        for (pgn_logger_t *l : loggers_) pgn_log_close(l);
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A failed open returns null and is not recorded, so callers assert on the result before using
    // it.
    pgn_logger_t *open(const fs::path &dir) {
        pgn_logger_t *l = pgn_log_open(dir.string());
        if (l != nullptr) loggers_.push_back(l);
        return l;
    }
    // Drops the logger from the list first; otherwise TearDown would close it a second time.
    void close(pgn_logger_t *l) {
        std::erase(loggers_, l);
        pgn_log_close(l);
    }

    fs::path log_file(int n) const { return dir_ / ("kestovafs" + std::to_string(n) + ".log"); }
    std::string index() const { return read_file(dir_ / "kestovafsIndex.txt"); }

    // The numbers of the ring's files that exist.
    std::set<int> ring_files() const {
        std::set<int> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            // The prefix "kestovafs" has nine letters, so substr(9) of "kestovafs10.log" is
            // "10.log" and stoi stops at the dot with 10. The index file and the unnumbered
            // "kestovafs.log" do not match, because '*' needs at least one digit.
            if (digits_match(name, "kestovafs*.log")) out.insert(std::stoi(name.substr(9)));
        }
        return out;
    }

    fs::path root_;
    fs::path dir_;
    std::vector<pgn_logger_t *> loggers_;
};

TEST_F(LogTest, OpenCreatesDirectoryIndexAndFirstFile) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->directory, dir_.string() + "/");
    EXPECT_EQ(log->base_name, "kestovafs");
    // -1 marks a level or file limit that has not been set, while an unset size limit is the
    // largest 64-bit value, which no file reaches.
    EXPECT_EQ(pgn_log_get_level(log), -1);
    EXPECT_EQ(log->file_limit, -1);
    EXPECT_EQ(log->size_limit, INT64_MAX);
    // The index holds the current file number followed by one space.
    EXPECT_EQ(index(), "0 ");
    EXPECT_TRUE(fs::exists(log_file(0)));
    // A directory given with its trailing separator is kept as it is.
    pgn_logger_t *again = open(dir_.string() + "/");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->directory, dir_.string() + "/");
}

TEST_F(LogTest, LineCarriesThePrefix) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    pgn_log(PGN_LOG_ERROR, "/src/lib/common/pgn_file.cpp", 123, log, "hello %s\n", "world");
    pgn_log(PGN_LOG_EMERGENCY, nullptr, 7, log, "no file\n");
    // The logger is still open here, so a line must have reached the file by the time pgn_log
    // returns.
    std::string text = read_file(log_file(0));
    std::string ids = std::to_string(getpid()) + ":*";
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(digits_match(text.substr(0, nl + 1),
                             "ERROR\t - " + kStamp + " " + ids + " pgn_file.cpp:123 hello world\n"))
        << text;
    EXPECT_TRUE(digits_match(text.substr(nl + 1),
                             "EMERGENCY\t - " + kStamp + " " + ids + " ???:7 no file\n"))
        << text;
}

TEST_F(LogTest, LevelFilter) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    // Unset level means ERROR: DEBUG and TRACE are not written.
    pgn_log(PGN_LOG_DEBUG, "a.cpp", 1, log, "debug\n");
    pgn_log(PGN_LOG_TRACE, "a.cpp", 2, log, "trace\n");
    pgn_log(PGN_LOG_ERROR, "a.cpp", 3, log, "error\n");
    pgn_log(12, "a.cpp", 4, log, "twelve\n");
    // The level is an inclusive upper bound: 9 admits TRACE1 but still drops 12, which passes once
    // the level is raised to 12.
    pgn_log_set_level(log, 9);
    pgn_log(PGN_LOG_TRACE1, "a.cpp", 5, log, "trace1\n");
    pgn_log(12, "a.cpp", 6, log, "still not\n");
    pgn_log_set_level(log, 12);
    pgn_log(12, "a.cpp", 7, log, "twelve now\n");
    // A negative number lies below any bound set here, so it is written, under the name UNKNOWN.
    pgn_log(-3, "a.cpp", 8, log, "negative\n");
    std::string text = read_file(log_file(0));
    EXPECT_EQ(text.find("debug\n"), std::string::npos);
    EXPECT_EQ(text.find("trace\n"), std::string::npos);
    // The line feed in the search text matters: "twelve\n" does not occur in "twelve now\n", which
    // is expected in the file.
    EXPECT_EQ(text.find("twelve\n"), std::string::npos);
    EXPECT_EQ(text.find("still not"), std::string::npos);
    EXPECT_NE(text.find("ERROR\t"), std::string::npos);
    EXPECT_NE(text.find("TRACE1\t"), std::string::npos);
    EXPECT_NE(text.find("UNKNOWN\t - "), std::string::npos);
    EXPECT_NE(text.find("twelve now\n"), std::string::npos);
    EXPECT_NE(text.find("negative\n"), std::string::npos);
    EXPECT_STREQ(pgn_log_level_name(8), "TRACE");
    EXPECT_STREQ(pgn_log_level_name(10), "UNKNOWN");
    EXPECT_STREQ(pgn_log_level_name(-1), "UNKNOWN");
}

TEST_F(LogTest, MessageWithoutLineFeedLeavesTheLineOpen) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, log, "*** %s", "open");
    pgn_log(PGN_LOG_ERROR, "a.cpp", 2, log, "next\n");
    std::string text = read_file(log_file(0));
    // The second record starts right after "open", so the two messages share a single line feed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("*** openERROR\t - "), std::string::npos) << text;
}

// A message for no logger goes nowhere: not to an open logger's file, nor to the
// standard streams.
TEST_F(LogTest, NoLoggerWritesNothing) {
    pgn_logger_t *other = open(dir_);
    ASSERT_NE(other, nullptr);
    // This line shows that the file is written and read correctly, which gives the later absence
    // of "dropped" its meaning.
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, other, "kept\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, nullptr, "dropped\n");
    pgn_log_close(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string text = read_file(log_file(0));
    EXPECT_NE(text.find("kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

TEST_F(LogTest, IndexNumberSelectsTheFile) {
    fs::create_directories(dir_);
    write_file(dir_ / "kestovafsIndex.txt", "3 ");
    // An unnumbered log file left in the directory is removed by the open, even though the index
    // selects file 3.
    write_file(dir_ / "kestovafs.log", "plain");
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, log, "three\n");
    EXPECT_NE(read_file(log_file(3)).find("three"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "kestovafs.log"));
    EXPECT_FALSE(fs::exists(log_file(0)));
    EXPECT_EQ(index(), "3 ");
}

TEST_F(LogTest, UnreadableIndexIsRewrittenWithZero) {
    // The cases are no content, no number, a negative number and one too large for 64 bits.
    for (const char *content : {"", "junk", " -5 ", "99999999999999999999"}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write_file(dir_ / "kestovafsIndex.txt", content);
        pgn_logger_t *log = open(dir_);
        ASSERT_NE(log, nullptr) << content;
        pgn_log(PGN_LOG_ERROR, "a.cpp", 1, log, "zero\n");
        EXPECT_NE(read_file(log_file(0)).find("zero"), std::string::npos) << content;
        // Compares only the start, so the check holds whether or not bytes of a longer old content
        // remain behind the new number.
        EXPECT_EQ(index().substr(0, 2), "0 ") << content;
        close(log);
    }
}

TEST_F(LogTest, OpenFailsWhenTheDirectoryCannotBeMade) {
    write_file(root_ / "file", "x");
    // Cleared so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(pgn_log_open((root_ / "file" / "log").string()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(LogTest, FileNames) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    std::string name;
    ASSERT_EQ(pgn_log_file_name(log, &name, 3), 0);
    EXPECT_EQ(name, log_file(3).string());
    // -1 selects the name without a number.
    ASSERT_EQ(pgn_log_file_name(log, &name, -1), 0);
    EXPECT_EQ(name, (dir_ / "kestovafs.log").string());
    // Never opened, only filled with the two fields that make up a file name, so it must not go
    // into loggers_ or be closed.
    pgn_logger_t fake;
    fake.directory = std::string(5000, 'd') + "/";
    fake.base_name = "kestovafs";
    // The error code is the return value itself, and the index handle stays null when the name
    // cannot be built.
    EXPECT_EQ(pgn_log_file_name(&fake, &name, 1), ENAMETOOLONG);
    FILE *index = nullptr;
    unsigned n = 0;
    EXPECT_EQ(pgn_log_open_index(&fake, &index, &n), ENAMETOOLONG);
    EXPECT_EQ(index, nullptr);
}

TEST_F(LogTest, RingOfElevenFilesRotates) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    pgn_log_set_file_limit(log, PGN_LOG_DEFAULT_FILE_LIMIT);
    pgn_log_set_size_limit(log, 1);  // every check finds the file full
    // The check runs on the first line and then on every tenth: line 10k+1 moves to k+1.
    int line = 0;
    auto write = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++line;
            pgn_log(PGN_LOG_ERROR, "a.cpp", line, log, "line %d\n", line);
        }
    };
    write(1);
    EXPECT_EQ(index(), "1 ");
    EXPECT_EQ(ring_files(), (std::set<int>{0, 1}));
    write(90);  // line 91 moved to file 10 and deleted file 0, the oldest
    EXPECT_EQ(index(), "10 ");
    EXPECT_EQ(ring_files(), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // After kestovafs10.log fills, kestovafs0.log is created anew and kestovafs1.log deleted.
    write(10);
    // Only the prefix is compared, as "0 " is shorter than the "10 " that stood there before.
    EXPECT_EQ(index().substr(0, 2), "0 ");
    EXPECT_EQ(ring_files(), (std::set<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    write(1);
    std::string zero = read_file(log_file(0));
    EXPECT_NE(zero.find("line 102\n"), std::string::npos);
    EXPECT_EQ(zero.find("line 101\n"), std::string::npos);  // written before the switch
    EXPECT_NE(read_file(log_file(10)).find("line 101\n"), std::string::npos);
    // Lines between checks stay in the current file.
    std::string five = read_file(log_file(5));
    for (int l = 42; l <= 51; ++l) {
        EXPECT_NE(five.find("line " + std::to_string(l) + "\n"), std::string::npos) << l;
    }
}

TEST_F(LogTest, NoRotationBeforeTheLimitOrTheRingIsSet) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    // Thirty lines are enough to pass several checks, so a wrong rotation would show up in each of
    // the three rounds.
    for (int i = 0; i < 30; ++i) pgn_log(PGN_LOG_ERROR, "a.cpp", i, log, "x\n");
    pgn_log_set_size_limit(log, 1);  // file limit still unset: the ring is not configured
    for (int i = 0; i < 30; ++i) pgn_log(PGN_LOG_ERROR, "a.cpp", i, log, "y\n");
    EXPECT_EQ(ring_files(), (std::set<int>{0}));
    pgn_log_set_size_limit(log, 1 << 20);
    pgn_log_set_file_limit(log, 10);
    for (int i = 0; i < 30; ++i) pgn_log(PGN_LOG_ERROR, "a.cpp", i, log, "z\n");
    EXPECT_EQ(ring_files(), (std::set<int>{0}));
    EXPECT_EQ(index(), "0 ");
}

TEST_F(LogTest, AllFilesFullRecreatesOne) {
    fs::create_directories(dir_);
    const std::string full(200, 'f');
    for (int n = 0; n <= 2; ++n) write_file(log_file(n), full);
    write_file(dir_ / "kestovafsIndex.txt", "0 ");
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    // A limit of 2 means files 0 to 2; the limit is the highest number, not the count.
    pgn_log_set_file_limit(log, 2);
    pgn_log_set_size_limit(log, 100);
    // The line goes to file 0 before the check runs, so it is lost when that file is emptied.
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, log, "last of the old\n");
    // 0, 1 and 2 were full: 0 starts again empty and 1, now the oldest, goes.
    EXPECT_EQ(ring_files(), (std::set<int>{0, 2}));
    EXPECT_EQ(index(), "0 ");
    EXPECT_EQ(read_file(log_file(0)), "");
    pgn_log(PGN_LOG_ERROR, "a.cpp", 2, log, "first of the new\n");
    EXPECT_NE(read_file(log_file(0)).find("first of the new"), std::string::npos);
}

TEST_F(LogTest, RingOfOneFileStartsItAgain) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    // With 0 as the highest number, the next file is the current one, so rotation empties it
    // instead of deleting it.
    pgn_log_set_file_limit(log, 0);
    pgn_log_set_size_limit(log, 1);
    for (int i = 1; i <= 10; ++i) pgn_log(PGN_LOG_ERROR, "a.cpp", i, log, "n%d\n", i);
    EXPECT_EQ(ring_files(), (std::set<int>{0}));
    EXPECT_EQ(index(), "0 ");
    std::string text = read_file(log_file(0));
    EXPECT_EQ(text.find("n1\n"), std::string::npos);  // the first check emptied the file
    EXPECT_NE(text.find("n2\n"), std::string::npos);
    EXPECT_NE(text.find("n10\n"), std::string::npos);
    pgn_log(PGN_LOG_ERROR, "a.cpp", 11, log, "n11\n");  // the second check empties it again
    EXPECT_EQ(read_file(log_file(0)), "");
    EXPECT_EQ(ring_files(), (std::set<int>{0}));
}

TEST_F(LogTest, SecondLoggerFollowsTheSharedIndex) {
    // Two loggers on one directory stand for two processes.
    pgn_logger_t *a = open(dir_);
    pgn_logger_t *b = open(dir_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Limits belong to the logger, not to the directory, so both need them.
    for (pgn_logger_t *l : {a, b}) {
        pgn_log_set_file_limit(l, 10);
        pgn_log_set_size_limit(l, 1);
    }
    // The order matters: a has switched to file 1 but written nothing there yet. A line from a in
    // file 1 before b's check would make it full under the limit of 1.
    pgn_log(PGN_LOG_ERROR, "a.cpp", 1, a, "a moves on\n");
    EXPECT_EQ(index(), "1 ");
    // b's file 0 is full too; the index already names 1, which has room: b joins it.
    pgn_log(PGN_LOG_ERROR, "b.cpp", 1, b, "b follows\n");
    EXPECT_EQ(index(), "1 ");
    // Second lines fall between checks, which each logger counts for itself, so both stay in file
    // 1.
    pgn_log(PGN_LOG_ERROR, "a.cpp", 2, a, "a in one\n");
    pgn_log(PGN_LOG_ERROR, "b.cpp", 2, b, "b in one\n");
    std::string one = read_file(log_file(1));
    EXPECT_NE(one.find("a in one"), std::string::npos);
    EXPECT_NE(one.find("b in one"), std::string::npos);
}

TEST_F(LogTest, IndexLockExcludesAnotherHolder) {
    pgn_logger_t *a = open(dir_);
    ASSERT_NE(a, nullptr);
    FILE *held = nullptr;
    unsigned n = 0;
    // A successful open returns with the index locked, and the lock lasts until
    // pgn_log_close_index.
    ASSERT_EQ(pgn_log_open_index(a, &held, &n), 0);
    ASSERT_EQ(pgn_log_write_index(held, 7), 0);

    std::atomic<bool> got{false};
    unsigned seen = 0;
    // Both holders are in one process, where classic POSIX record locks would not conflict, so the
    // exclusion has to work between threads too.
    std::thread other([&] {
        FILE *idx = nullptr;
        if (pgn_log_open_index(a, &idx, &seen) == 0) {
            got = true;
            pgn_log_close_index(idx);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got.load());  // blocked on the first byte's lock
    // Must come before the join, since the other thread cannot finish while the index is held.
    ASSERT_EQ(pgn_log_close_index(held), 0);
    other.join();
    EXPECT_TRUE(got.load());
    // seen is a plain variable, read only after the join. The 7 shows that the number is read once
    // the lock is obtained, not before.
    EXPECT_EQ(seen, 7u);
}

TEST_F(LogTest, ThreadsNeverInterleaveLines) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    // Without this the DEBUG lines would be filtered out, as an unset level admits only ERROR.
    pgn_log_set_level(log, PGN_LOG_DEBUG);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([log, t] {
            for (int i = 0; i < 250; ++i) {
                pgn_log(PGN_LOG_DEBUG, "t.cpp", t, log, "thread %d line %d %s\n", t, i,
                        std::string(50, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (auto &th : threads) th.join();
    std::istringstream in(read_file(log_file(0)));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        size_t at = line.find("t.cpp:");
        ASSERT_NE(at, std::string::npos) << line;
        // "t.cpp:" is six characters long, and the thread number passed as source line is a single
        // digit.
        char t = line[at + 6];
        ASSERT_TRUE(t >= '0' && t <= '3') << line;
        // The number in the prefix fixes the rest of the line: for thread 2 the message must say
        // "thread 2" and end in fifty 'c' characters, so a piece from another thread breaks the
        // match.
        std::string pattern = "DEBUG\t - " + kStamp + " *:* t.cpp:" + t + " thread " + t +
                              " line * " + std::string(50, static_cast<char>('a' + (t - '0')));
        ASSERT_TRUE(digits_match(line, pattern)) << line;
    }
    // Four threads write 250 lines each, and with no limits set they all stay in file 0.
    EXPECT_EQ(lines, 1000);
}

TEST_F(LogTest, DefaultLoggerIsClearedOnClose) {
    pgn_logger_t *log = open(dir_);
    ASSERT_NE(log, nullptr);
    pgn_log_set_default(log);
    EXPECT_EQ(pgn_log_default(), log);
    // The macro takes the logger from the default and supplies its own source position, hence the
    // search for this file's name.
    PGN_LOG(PGN_LOG_ERROR, "through the default %d\n", 1);
    EXPECT_NE(read_file(log_file(0)).find("log_test.cpp:"), std::string::npos);
    close(log);
    EXPECT_EQ(pgn_log_default(), nullptr);
    // With the default cleared, the macro passes no logger, and the call must return without
    // touching the closed one.
    PGN_LOG(PGN_LOG_ERROR, "dropped\n");
}

}  // namespace

}  // namespace log_test
