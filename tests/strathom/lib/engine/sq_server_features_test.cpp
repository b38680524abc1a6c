/*
 * Checks how the set of features of a server is worked out: from a list of names when one is
 * given, otherwise from the version number, with a fallback and a warning for versions that are
 * not known. The fixture applies the program parameters first, because warnings print versions
 * with the separator set there, and captures the log. Its helpers turn a feature set into a sorted
 * list of numbers that the tests compare with literals. The program's own features and the
 * assertions on misuse are covered as well.
 */
#include "engine/sq_server_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/progparam.h"
#include "engine/sq_param.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"
#include "text/rope.h"

namespace sq_server_features_test {

namespace {

// Applies the program parameters again for each test and gives it a new log, so one test's
// warnings are not counted in the next.
class ServerFeaturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        progparam_t block;
        sq_param_fill(&block);  // the '.' version separator
        progparam_apply(&block);
        log_ = log_create(nullptr, "test", nullptr);
        captured_.attach(log_);
    }
    void TearDown() override { log_destroy(log_); }

    // Probes the numbers from 0 upwards, so the result is in ascending order and the expected
    // lists must be written that way too.
    std::vector<uint32_t> present(const sq_server_features_t *features) {
        std::vector<uint32_t> numbers;
        for (uint32_t n = 0; n < SQ_SERVER_FEATURES_COUNT; ++n)
            if (sq_server_features_has(features, n))
                numbers.push_back(n);
        return numbers;
    }
    // Passing no list makes the version decide. The set is created on the captured log, so a
    // fallback warning can be checked after the call.
    std::vector<uint32_t> of_version(uint32_t type, uint32_t major, uint32_t minor, uint32_t patch) {
        sq_server_features_t *features =
            sq_server_features_create(log_, version_make(type, major, minor, patch), nullptr);
        std::vector<uint32_t> numbers = present(features);
        EXPECT_FALSE(sq_server_features_is_from_list(features));
        sq_server_features_destroy(features);
        return numbers;
    }

    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
};

using Numbers = std::vector<uint32_t>;

// The list wins over the version: 3.1.42 alone would give {0, 1, 2}, yet the result is {5, 19}.
// The name that matches no feature is dropped without an error.
TEST_F(ServerFeaturesTest, ListNamesIgnoreBlanksAndCase) {
    rope_t *list = rope_create(" sq_server_features_qnp4 ,SQ_SERVER_FEATURES_TERMINATE,SQ_SERVER_FEATURES_NOTHING");
    sq_server_features_t *features = sq_server_features_create(log_, version_make(0, 3, 1, 42), list);
    EXPECT_EQ(present(features), (Numbers{5, 19}));
    EXPECT_TRUE(sq_server_features_is_from_list(features));
    rope_t *names = sq_server_features_get_names(features);
    EXPECT_TRUE(rope_equal(names, list, false));  // the received list itself
    rope_destroy(names);
    // The copy is checked while the original still exists, and each is destroyed on its own.
    sq_server_features_t *copy = sq_server_features_copy(features, log_);
    EXPECT_EQ(present(copy), (Numbers{5, 19}));
    sq_server_features_destroy(copy);
    sq_server_features_destroy(features);
    rope_destroy(list);

    // An empty list still counts as a list. It yields no features and the version is not
    // consulted; only a null list leads to the version lookup.
    rope_t *empty = rope_create("");
    features = sq_server_features_create(log_, version_make(0, 3, 5, 0), empty);
    EXPECT_TRUE(present(features).empty());
    EXPECT_TRUE(sq_server_features_is_from_list(features));
    sq_server_features_destroy(features);
    rope_destroy(empty);
}

TEST_F(ServerFeaturesTest, VersionTable) {
    struct case_t {
        uint32_t type, major, minor, patch;
        Numbers expected;
    };
    // The patch number does not work as a simple threshold: feature 6 is there in 3.1.22, gone in
    // 3.1.23 and back in 3.1.43. The type matters too, since 3.1.42 has feature 6 with type 13 but
    // not with type 0.
    const case_t cases[] = {
        {13, 3, 1, 42, {0, 1, 2, 6}},
        {0, 3, 1, 42, {0, 1, 2}},
        {0, 3, 1, 43, {0, 1, 2, 6}},
        {0, 3, 1, 22, {0, 1, 2, 6}},
        {0, 3, 1, 23, {0, 1, 2}},
        {0, 2, 10, 5, {}},
        {0, 3, 2, 3, {0, 1, 2, 3, 4}},
        {0, 3, 3, 14, {0, 1, 2, 3, 4, 5}},
        {0, 3, 4, 11, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0, 3, 5, 6, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(of_version(c.type, c.major, c.minor, c.patch), c.expected)
            << c.major << "." << c.minor << "." << c.patch << " type " << c.type;
    // These versions are all known, so none of them may have gone through the fallback with its
    // warning.
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, ""), 0u);
}

TEST_F(ServerFeaturesTest, FallbacksWithTheirWarning) {
    // One patch above 3.5.6, the last 3.5 version in the table test, and it gets the same
    // features.
    EXPECT_EQ(of_version(0, 3, 5, 7), (Numbers{0, 1, 2, 3, 4, 5, 6, 7, 9}));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                              "The server features for server version \"V3.5.7\" are unknown, looking up fallback."));
    EXPECT_EQ(of_version(0, 2, 12, 2), (Numbers{0}));
    EXPECT_EQ(of_version(0, 3, 7, 1), (Numbers{0, 1, 2, 3, 4, 5, 6, 7, 9, 11}));
    // Forgets the earlier fallback warnings, so the line checked next must come from 3.6.0.
    captured_.clear();
    // Here no fallback is found either. The result is an empty set and a different warning, not an
    // error.
    EXPECT_TRUE(of_version(0, 3, 6, 0).empty());
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Server features could not be determined for version V3.6.0."));
    // A null log is allowed, and the warning then has nowhere to go. Without a received list the
    // names are built from the set in ascending order: nine names for 0 to 7 and 9.
    sq_server_features_t *quiet = sq_server_features_create(nullptr, version_make(0, 3, 5, 7), nullptr);
    rope_t *names = sq_server_features_get_names(quiet);
    EXPECT_STREQ(rope_get_string(names),
                 "SQ_SERVER_FEATURES_REPLICATE_SESSION,SQ_SERVER_FEATURES_REPORT_SET,SQ_SERVER_FEATURES_QNP3_V2,"
                 "SQ_SERVER_FEATURES_REPLICATE_BLOB_V2,SQ_SERVER_FEATURES_SML,SQ_SERVER_FEATURES_QNP4,"
                 "SQ_SERVER_FEATURES_VERIFY2,SQ_SERVER_FEATURES_PATTERN_CHUNKLETS,"
                 "SQ_SERVER_FEATURES_TAG_AND_FINISH");
    rope_destroy(names);
    sq_server_features_destroy(quiet);
}

TEST_F(ServerFeaturesTest, OwnFeatures) {
    rope_t *bitmap = sq_server_features_own_bitmap();
    // Three bytes hold the bits 0 to 23. 0xD7 and 0x77 have six bits set each and 0xF7 has seven,
    // which makes the 19 features counted below.
    ASSERT_EQ(rope_get_length(bitmap), 3u);
    EXPECT_EQ(rope_get_byte(bitmap, 0), 0xD7);
    EXPECT_EQ(rope_get_byte(bitmap, 1), 0x77);
    EXPECT_EQ(rope_get_byte(bitmap, 2), 0xF7);
    rope_destroy(bitmap);
    rope_t *names = sq_server_features_own_names();
    std::string text = rope_get_string(names);
    EXPECT_EQ(text.rfind("SQ_SERVER_FEATURES_REPLICATE_SESSION,", 0), 0u);
    // Names are separated by single commas with none at the end, so 18 commas mean 19 names.
    EXPECT_EQ(std::count(text.begin(), text.end(), ',') + 1, 19);
    EXPECT_EQ(text.find(' '), std::string::npos);
    // Round trip: the names are read back as a received list. A name the parser did not know would
    // be dropped and make the count fall short of 19.
    sq_server_features_t *own = sq_server_features_create(nullptr, 0, names);
    EXPECT_EQ(present(own).size(), 19u);
    sq_server_features_destroy(own);
    rope_destroy(names);
}

TEST_F(ServerFeaturesTest, Misuse) {
    sq_server_features_t *features = sq_server_features_create(nullptr, version_make(0, 3, 5, 0), nullptr);
    // 24 is the first number past a three-byte bitmap. An out-of-range number asserts and does not
    // simply read as an absent feature.
    EXPECT_ASSERTION((void)sq_server_features_has(features, 24), "Tested bit not in bitmap.");
    sq_server_features_destroy(features);
    EXPECT_ASSERTION((void)sq_server_features_has(nullptr, 0), "Server feature is NULL.");
}

}  // namespace

}  // namespace sq_server_features_test
