// Quarantine: the quota, the event limit, event-directory names and captures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace tl_quarantine_test {

namespace {

namespace fs = std::filesystem;
using tl_test::expect_error;
using tl_test::ok;

// context must be the address of a std::vector<std::string>, as the cast from void pointer cannot
// check it. A message is kept as its level number, a space and the text, such as "6 Quarantine
// event limit ...".
void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " + message);
}

// Gives each test a fresh log whose messages land in lines_, and a quarantine root below the
// temporary directory. SetUp only names the root and does not create it, so a test can fill it
// first or leave its creation to tl_quarantine_create.
class QuarantineTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        // The log keeps a raw pointer to lines_, so the vector has to outlive it. TearDown
        // destroys the log while the fixture still exists.
        log_set_callback(log_, capture, &lines_);
        root_ = path("q");
    }
    void TearDown() override {
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string, so a comparison with expected text fails without an exception.
    static std::string read(const fs::path &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Looks at the root's direct children and does not descend. The iterator throws if the root
    // does not exist.
    std::vector<fs::path> event_directories() const {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(root_))
            if (entry.is_directory())
                out.push_back(entry.path());
        return out;
    }

    // Matches a part of a line, so callers can leave out the level number in front or include it
    // to check the level too.
    bool logged(const std::string &line) const {
        for (const std::string &l : lines_)
            if (l.find(line) != std::string::npos)
                return true;
        return false;
    }

    log_t *log_ = nullptr;
    std::vector<std::string> lines_;
    std::string root_;
};

TEST_F(QuarantineTest, MeasuresUsageAndEventsOfExistingDirectory) {
    fs::create_directories(root_ + "/e1/inner");
    fs::create_directories(root_ + "/e2");
    // The temporary stream closes at the end of the statement, so the 30 bytes are on disk before
    // the quarantine measures them. With the 12 below they make the usage of 42.
    std::ofstream(root_ + "/e1/data") << std::string(30, 'x');
    std::ofstream(root_ + "/e2/data") << std::string(12, 'y');

    // 3 directories at any depth with limit 2: warning, then every new event refused.
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, root_.c_str(), 1000, 2, &quarantine)));
    EXPECT_EQ(tl_quarantine_get_usage(quarantine), 42u);
    EXPECT_TRUE(logged("6 Quarantine event limit 2 is already exceeded, found 3 events."));
    for (int i = 0; i < 2; ++i) {
        // A non-null start value shows that a refused call sets the pointer to null. It points to
        // nothing and must not be dereferenced.
        tl_quarantine_event_t *event = reinterpret_cast<tl_quarantine_event_t *>(1);
        expect_error(tl_quarantine_event_create(quarantine, log_, "damage", &event), TL_ERROR_OUT_OF_RESOURCES,
                     {"Exceeded limit for creating quarantine events."});
        EXPECT_EQ(event, nullptr);
    }
    // The two refused events must not stay counted, or the count would have grown from 3 to 5.
    EXPECT_EQ(atomic64_get(&quarantine->events), 3);
    tl_quarantine_destroy(quarantine);
}

TEST_F(QuarantineTest, UnlimitedEventsAndUniqueNames) {
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, root_.c_str(), 1 << 20, TL_QUARANTINE_EVENTS_UNLIMITED, &quarantine)));
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_TRUE(lines_.empty());

    // Events made in a tight loop may share a time stamp; the last number keeps them
    // apart and counts from 0 within each stamp.
    std::vector<tl_quarantine_event_t *> events;
    for (int i = 0; i < 200; ++i) {
        tl_quarantine_event_t *event = nullptr;
        ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "burst", &event)));
        events.push_back(event);
    }
    // Reads the name from its end: the process id, the two parts of the time stamp and the running
    // number. Whatever stands before them is left open.
    const std::regex form("-([0-9]+)-([0-9]{14})-([0-9]{6})-([0-9]+)$");
    std::map<std::string, std::vector<int>> by_stamp;
    for (tl_quarantine_event_t *event : events) {
        std::string name = rope_get_string(event->directory_name);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(name, match, form)) << name;
        EXPECT_EQ(match[1].str(), std::to_string(getpid()));
        // The key is the name without its running number, so events sharing a stamp fall into one
        // group. They arrive in the order of creation, so comparing each number with its position
        // catches gaps, repeats and a wrong order.
        by_stamp[name.substr(0, name.size() - match[4].str().size())].push_back(std::stoi(match[4].str()));
    }
    for (const auto &[stamp, numbers] : by_stamp) {
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], static_cast<int>(i)) << stamp;
    }

    // A name already taken moves on to the next number.
    plat_file_test_fail(PLAT_FILE_OP_MKDIR, EEXIST, 0, 1, 0);
    tl_quarantine_event_t *next = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "taken", &next)));
    // Ends the injected failure, so that later directory creation works normally.
    plat_file_test_fail(PLAT_FILE_OP_MKDIR, 0, 0, 0, 0);
    std::string name = rope_get_string(next->directory_name);
    // Number 0 at least was refused, so the result is 1 or more. It can be higher if the stamp is
    // shared with events from the loop.
    EXPECT_GE(std::stoi(name.substr(name.rfind('-') + 1)), 1) << name;
    EXPECT_TRUE(fs::is_directory(tl_file_path_get(&next->directory)));
    events.push_back(next);
    EXPECT_EQ(event_directories().size(), 201u);
    // Null for both the log and the byte count is accepted here. The events go before the
    // quarantine they were created from.
    for (tl_quarantine_event_t *event : events)
        tl_quarantine_event_destroy(event, nullptr, nullptr);
    EXPECT_EQ(event_directories().size(), 0u);  // nothing captured: all removed
    tl_quarantine_destroy(quarantine);
}

TEST_F(QuarantineTest, AttachWithinAndBeyondQuota) {
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, root_.c_str(), 50, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "bad header", &event)));
    // A copy, because the path belongs to the event and is still needed after the event is
    // destroyed.
    std::string directory = tl_file_path_get(&event->directory);
    EXPECT_TRUE(fs::is_directory(directory));

    std::string image(100, 'i');
    expect_error(tl_quarantine_event_attach(event, log_, "image", image.data(), 100), TL_ERROR_DISK_FULL,
                 {"Cannot reserve 100 bytes of quarantine quota. Current disk usage is 0, quota is 50.",
                  "Error attaching image for event \"bad header\"."});
    EXPECT_EQ(tl_quarantine_get_usage(quarantine), 0u);
    EXPECT_EQ(event->captures, 0u);
    // Starts at 99 so that the 0 below must have been written by the call.
    uint64_t bytes = 99;
    tl_quarantine_event_destroy(event, log_, &bytes);
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(logged("Deleting quarantine directory at \"" + directory +
                       "\" for event \"bad header\". No files were captured."));

    // Within the quota: the data file and its description; the description's bytes
    // count outside the quota.
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "bad node", &event)));
    directory = tl_file_path_get(&event->directory);
    ASSERT_TRUE(ok(tl_quarantine_event_attach(event, log_, "node", image.data(), 40)));
    std::string text = read(directory + "00-attach.txt");
    EXPECT_EQ(text, "Attaching \"node\" for event \"bad node\".\n");
    EXPECT_EQ(read(directory + "00-attach.dat"), std::string(40, 'i'));
    // The description is 39 bytes long, so usage is 40 + 39 = 79, above the quota of 50. The 40
    // data bytes alone were held against the quota.
    EXPECT_EQ(tl_quarantine_get_usage(quarantine), 40u + text.size());
    EXPECT_TRUE(logged("Attached node at \"" + directory + "00-attach.dat\" for event \"bad node\"."));
    expect_error(tl_quarantine_event_attach(event, log_, "more", image.data(), 20), TL_ERROR_DISK_FULL,
                 {"Cannot reserve 20 bytes of quarantine quota. Current disk usage is " +
                      std::to_string(40 + text.size()) + ", quota is 50.",
                  "Error attaching more for event \"bad node\"."});
    tl_quarantine_event_destroy(event, log_, &bytes);
    // The refused second capture adds nothing to the total. The directory stays this time because
    // it holds a captured file.
    EXPECT_EQ(bytes, 40u + text.size());
    EXPECT_TRUE(fs::exists(directory));
    tl_quarantine_destroy(quarantine);
}

TEST_F(QuarantineTest, PreserveMovesTheFile) {
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, root_.c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "corrupt settings", &event)));
    std::string directory = tl_file_path_get(&event->directory);
    std::string damaged = path("settings.dat");
    std::ofstream(damaged) << "damaged bytes";

    ASSERT_TRUE(ok(tl_quarantine_event_preserve(event, log_, "settings file", damaged.c_str())));
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_EQ(read(directory + "00-preserve.dat"), "damaged bytes");
    std::string text = read(directory + "00-preserve.txt");
    // rfind with position 0 tests whether the text starts with this line. What follows describes
    // the file's status and varies, so it is not compared in full.
    EXPECT_EQ(text.rfind("Preserving settings file (\"" + damaged + "\") for event \"corrupt settings\".\n", 0), 0u);
    EXPECT_NE(text.find(directory + "00-preserve.dat"), std::string::npos);  // status at the new place
    // 13 is the length of "damaged bytes". As with attaching, the description counts towards
    // usage.
    EXPECT_EQ(tl_quarantine_get_usage(quarantine), 13u + text.size());
    EXPECT_TRUE(logged("Preserved settings file (\"" + damaged + "\") at \"" + directory +
                       "00-preserve.dat\" for event \"corrupt settings\"."));

    // A missing file: nothing reserved, no capture begun.
    errstack_t *error = tl_quarantine_event_preserve(event, log_, "states file", path("missing").c_str());
    ASSERT_NE(error, nullptr);
    // Just the last entry is compared, the one that names the operation. The test inspects this
    // error itself and so has to release it with es_destroy.
    EXPECT_EQ(tl_test::entries(error).back(),
              "Error preserving states file (\"" + path("missing") + "\") for event \"corrupt settings\".");
    es_destroy(error);
    EXPECT_EQ(event->captures, 1u);

    uint64_t bytes = 0;
    tl_quarantine_event_destroy(event, log_, &bytes);
    EXPECT_EQ(bytes, 13u + text.size());
    tl_quarantine_destroy(quarantine);
}

TEST_F(QuarantineTest, Misuse) {
    tl_quarantine_t *quarantine = nullptr;
    EXPECT_ASSERTION((void)tl_quarantine_create(log_, root_.c_str(), 1, -2, &quarantine),
                     "Must be non-negative or equal to TL_QUARANTINE_EVENTS_UNLIMITED.");
    EXPECT_ASSERTION(tl_quarantine_check(nullptr), "Quarantine is NULL.");
    EXPECT_ASSERTION(tl_quarantine_event_check(nullptr), "Quarantine event is NULL.");
    // Zeroed, so the first magic number fails. Setting it lets the check get as far as the second.
    tl_quarantine_event_t fake{};
    EXPECT_ASSERTION(tl_quarantine_event_check(&fake), "Quarantine event MAG1.");
    fake.magic1 = TL_QUARANTINE_EVENT_MAGIC1;
    EXPECT_ASSERTION(tl_quarantine_event_check(&fake), "Quarantine event MAG2.");
}

}  // namespace

}  // namespace tl_quarantine_test
