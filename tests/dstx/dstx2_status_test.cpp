/*
 * Pins down how internal error codes become the interface's status numbers and texts, and which
 * flag combinations a call refuses. Two constant tables drive the mapping and flag checks row by
 * row, while the other tests build error stacks or messages by hand and compare the resulting text
 * exactly. Message texts come back through a char pointer that the test must release, so each test
 * frees what it receives. No server or store is needed, only the error stack library, which is
 * initialised where a stack is created.
 */
#include "dstx2_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/errstack_checks.h"

namespace dstx2_status_test {

namespace {

struct mapping_case {
    // Signed, since negative codes are looked up too.
    int32_t code;
    uint32_t status;
};

// Every internal code of the status table, and samples outside it.
constexpr mapping_case kMapping[] = {
    {0, 0},           {13, 0},           {10021, 8107160},   {10029, 8107160},   {50004, 8107160},
    {50000, 11071589}, {50011, 11071589}, {50015, 11071589}, {50016, 11071589}, {10002, 14578692},
    {50012, 21013450}, {10015, 21902541}, {10032, 23192988}, {10007, 36905924}, {10006, 40723159},
    {10009, 40723159}, {10013, 40723159}, {50010, 40723159}, {10023, 47323392}, {10005, 48516452},
    {17, 54306811},    {10016, 56033408}, {10004, 62430952}, {7, 62783328},     {50008, 62783328},
    {10020, 76947132}, {10003, 91041183}, {15, 92084210},    {10024, 111455874}, {10014, 115654376},
    {50007, 115654376}, {11, 119553621},  {6, 122869033},    {10001, 122869033}, {50014, 122869033},
    {10028, 123885215}, {10022, 129302778}, {10031, 129302778}, {4, 136463198},  {16, 136719245},
    {8, 142949813},    {50002, 142949813}, {50003, 142949813}, {14, 158004397},  {10027, 158083499},
    {50017, 158083499}, {50001, 165154552}, {10017, 166155565}, {50013, 166155565}, {10012, 174893151},
    {10018, 174893151}, {2, 192590968},   {50006, 192590968}, {10026, 193050919}, {12, 202942589},
    {10025, 214741889}, {3, 217731880},   {50005, 217731880}, {9, 228824084},     {10, 228824084},
    {10011, 228824084}, {10033, 228824084}, {10019, 229336895}, {5, 243315379},   {10010, 249413407},
    {1, 251089380},    {10000, 251089380}, {50009, 251089380}, {10008, 266368101},
    // Outside the table: module-private and negative codes.
    {18, 228439625},   {10034, 228439625}, {50018, 228439625}, {-1, 228439625}, {9999, 228439625},
};

// Several codes may share one status, so the mapping can't be reversed: 10021, 10029 and 50004
// give 8107160. Code 13 gives 0 like code 0, and codes outside the table give 228439625.
TEST(Dstx2Status, MapsEveryInternalCode) {
    for (const auto &c : kMapping) {
        EXPECT_EQ(dstx2_api_map_error_code(c.code), c.status) << "code " << c.code;
        // Rules out only an empty text; "Unknown error" passes here too.
        EXPECT_STRNE(dstx2_strerror(c.status), "") << "status " << c.status;
    }
}

TEST(Dstx2Status, SuccessCodeKeepsTheStackText) {
    // Tests can run alone or in another order, so each one that creates a stack makes sure of this
    // itself.
    if (!es_is_initialised()) es_initialise();
    // Starts nonzero so that the 0 expected below proves the call wrote it.
    uint32_t status = 99;
    char *text = nullptr;
    dstx2_api_error_from_stack(es_create(13, "Nothing to do."), "dstx2_x", &status, &text);
    EXPECT_EQ(status, 0u);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "dstx2_x() failed: Nothing to do.\n");
    EXPECT_EQ(dstx2_free_error_string(text), 0u);

    status = 5;
    // Any non-null value serves as a marker here; it isn't heap memory, so the call must overwrite
    // it without freeing it.
    text = reinterpret_cast<char *>(&status);  // a NULL stack clears the text, keeps the status
    dstx2_api_error_from_stack(nullptr, "dstx2_x", &status, &text);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(text, nullptr);
}

// The status follows the code given at creation (10023 gives 47323392), while the text starts with
// the message pushed last. Older messages follow on lines indented by five spaces.
TEST(Dstx2Status, StackTextIsNewestFirst) {
    if (!es_is_initialised()) es_initialise();
    errstack_t *error = es_create(10023, "Server is at its client limit.");
    es_push(error, "Connect failed.");
    uint32_t status = 0;
    char *text = nullptr;
    dstx2_api_error_from_stack(error, "dstx2_connect", &status, &text);
    EXPECT_EQ(status, 47323392u);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "dstx2_connect() failed: Connect failed.\n     Server is at its client limit.\n");
    std::free(text);
}

TEST(Dstx2Status, Texts) {
    EXPECT_STREQ(dstx2_strerror(47323392), "Network busy");
    EXPECT_STREQ(dstx2_strerror(0), "Success");
    // A number that is no known status gets the same text as the status for unmapped codes.
    EXPECT_STREQ(dstx2_strerror(1), "Unknown error");
    EXPECT_STREQ(dstx2_strerror(228439625), "Unknown error");
    EXPECT_STREQ(dstx2_strerror(0xFFFFFFFFu), "Unknown error");
    EXPECT_EQ(dstx2_free_error_string(nullptr), 142949813u);
}

TEST(Dstx2Status, LongMessageIsCut) {
    std::string long_text(20000, 'x');
    char *text = nullptr;
    dstx2_api_report_error(&text, "%s", long_text.c_str());
    ASSERT_NE(text, nullptr);
    // 16383 characters and the terminating NUL make 16384 bytes.
    EXPECT_EQ(std::string(text).size(), 16383u);
    std::free(text);
    dstx2_api_report_error(nullptr, "%s", "nowhere");  // no text argument: nothing stored
}

// One call of the flag check: `mask` holds the flags the call accepts, and a null `text` means no
// message is expected.
struct flag_case {
    uint64_t flags;
    uint64_t mask;
    uint32_t status;
    const char *text;
};

// Includes 0x1, 0x2, 0x40, 0x100 and 0x2000000000000000, so rows using it fail on a combination
// rule and not on a flag outside the mask.
constexpr uint64_t kStoreStartMask = 0xA0000000003003C3;

// The first row has an empty mask yet expects the conflict message, so combinations are checked
// before the mask. The last row shows that only the bits outside the mask are reported:
// 0x8000000000000001 with mask 0x1 leaves 0x8000000000000000.
constexpr flag_case kFlags[] = {
    {0x3, 0, 142949813, "dstx2_x() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified together."},
    {0x3, kStoreStartMask, 142949813,
     "dstx2_x() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified together."},
    {0x30, 0x30, 142949813,
     "dstx2_x() failed: DSTX2_FLAG_FOREGROUND and DSTX2_FLAG_BACKGROUND can not be specified together."},
    {0x101, kStoreStartMask, 142949813,
     "dstx2_x() failed: DSTX2_FLAG_QNP and DSTX2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
    {0x2000000000000000, kStoreStartMask, 142949813,
     "dstx2_x() failed: DSTX2_FLAG_FILTER_RANDOM must be specified with DSTX2_FLAG_FILTER_METADATA."},
    {0x2000000000000040, kStoreStartMask, 0, nullptr},
    {0x20000, 0x10000, 142949813, "dstx2_x() failed: Invalid flag encountered '0x00020000'."},
    {0x10000, 0x10000, 0, nullptr},
    {0x0, 0, 0, nullptr},
    {0x8000000000000001, 0x1, 142949813, "dstx2_x() failed: Invalid flag encountered '0x8000000000000000'."},
};

TEST(Dstx2Status, FlagChecks) {
    for (const auto &c : kFlags) {
        char *text = nullptr;
        EXPECT_EQ(dstx2_api_check_flags("dstx2_x", c.flags, c.mask, &text), c.status) << std::hex << c.flags;
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        }
        // Accepted rows leave a null pointer, for which free does nothing.
        std::free(text);
    }
}

}  // namespace

}  // namespace dstx2_status_test
