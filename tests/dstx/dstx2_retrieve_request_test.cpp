/*
 * Drives a retrieve request object through its C interface, without any server, and checks status
 * codes, message texts and stored values. A request moves from not issued to issued when a token
 * is set, and on to completed when a length is set; the calls that are accepted depend on that
 * state. Other tests cover how an error and its text are handed back, the order in which arguments
 * are checked, and the asynchronous calls, which all report that they are unsupported. The fixture
 * gives each test its own initialised library and fresh request, so no state carries over.
 */
#include <gtest/gtest.h>

#include <string>

#include "dstx2.h"
#include "dstx2_message.h"
#include "support/errstack_checks.h"

namespace dstx2_retrieve_request_test {

namespace {

using dstx_test::message_t;

// Pairs initialise with finalise and create with destroy around each test. The request goes first
// in TearDown because it belongs to the library that is then finalised.
class Dstx2RetrieveRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs once per test in the same process, so the error stack may already be up from
        // an earlier one.
        if (!es_is_initialised()) es_initialise();
        ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u);
        ASSERT_EQ(dstx2_retrieve_request_create(0, &request_, nullptr), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(dstx2_retrieve_request_destroy(request_, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_finalize(nullptr), 0u);
    }
    // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. If the
    // call fails, the test goes on with whatever is in value, initially 0.
    int32_t state() {
        int32_t value = 0;
        EXPECT_EQ(dstx2_retrieve_request_get_state(request_, 0, &value, nullptr), 0u);
        return value;
    }

    dstx_retrieve_request *request_ = nullptr;
    message_t m_;
};

TEST_F(Dstx2RetrieveRequest, FreshRequestIsNotIssued) {
    EXPECT_EQ(state(), DSTX2_RETRIEVE_REQUEST_NOT_ISSUED);
    // Starts nonzero so that the 0 expected further down must have been written by a call.
    uint64_t value = 1;
    EXPECT_EQ(dstx2_retrieve_request_get_token(request_, 0, &value, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_get_token() failed: Retrieve request has not been issued.");
    EXPECT_EQ(dstx2_retrieve_request_get_length(request_, 0, &value, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_get_length() failed: Retrieve request has not been issued.");
    EXPECT_EQ(dstx2_retrieve_request_set_length(request_, 5, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_length() failed: Retrieve request has not been issued.");
    // Unlike the token and the length, the requested length can be read before the request is
    // issued.
    EXPECT_EQ(dstx2_retrieve_request_get_request_length(request_, 0, &value, nullptr), 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(dstx2_retrieve_request_get_request_length(request_, 0, nullptr, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_get_request_length() failed: Parameter \"p_request_length\" is NULL.");
}

TEST_F(Dstx2RetrieveRequest, SettersWorkUntilIssued) {
    dstx_buffer *buffer = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
    // Only the address matters: it serves as user data and later as a recognisable non-null
    // pointer.
    int marker = 0;
    EXPECT_EQ(dstx2_retrieve_request_set_buffer(request_, buffer, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_retrieve_request_set_request_length(request_, 100, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_retrieve_request_set_stream_offset(request_, 7, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_retrieve_request_set_user_data(request_, &marker, 0, nullptr), 0u);
    // Refused for the NULL argument, not for the state. The buffer set before must survive, which
    // the getter below confirms.
    EXPECT_EQ(dstx2_retrieve_request_set_buffer(request_, nullptr, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_buffer() failed: NULL buffer passed.");
    // Setting the token is what issues the request. The offset 8 tried next is refused, and the
    // getter still returns 7.
    EXPECT_EQ(dstx2_retrieve_request_set_token(request_, 42, 0, nullptr), 0u);
    EXPECT_EQ(state(), DSTX2_RETRIEVE_REQUEST_ISSUED);
    EXPECT_EQ(dstx2_retrieve_request_set_stream_offset(request_, 8, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_stream_offset() failed: Retrieve request has already been issued.");

    dstx_buffer *got_buffer = nullptr;
    uint64_t value = 0;
    void *user_data = nullptr;
    EXPECT_EQ(dstx2_retrieve_request_get_buffer(request_, 0, &got_buffer, nullptr), 0u);
    EXPECT_EQ(got_buffer, buffer);
    EXPECT_EQ(dstx2_retrieve_request_get_stream_offset(request_, 0, &value, nullptr), 0u);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(dstx2_retrieve_request_get_user_data(request_, 0, &user_data, nullptr), 0u);
    EXPECT_EQ(user_data, &marker);
    EXPECT_EQ(dstx2_retrieve_request_get_token(request_, 0, &value, nullptr), 0u);
    EXPECT_EQ(value, 42u);
    // Same getter, different status: a request not yet issued gives 221647973, one issued but not
    // completed gives 230918556.
    EXPECT_EQ(dstx2_retrieve_request_get_length(request_, 0, &value, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_get_length() failed: Retrieve request has not been completed.");

    // Setting the length completes the request. 60 is accepted although 100 was requested; the
    // later 61 is refused and 60 stays readable.
    EXPECT_EQ(dstx2_retrieve_request_set_length(request_, 60, 0, nullptr), 0u);
    EXPECT_EQ(state(), DSTX2_RETRIEVE_REQUEST_COMPLETED);
    EXPECT_EQ(dstx2_retrieve_request_set_length(request_, 61, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_length() failed: Retrieve request has already been completed.");
    EXPECT_EQ(dstx2_retrieve_request_set_user_data(request_, nullptr, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_user_data() failed: Retrieve request has already been completed.");
    EXPECT_EQ(dstx2_retrieve_request_get_length(request_, 0, &value, nullptr), 0u);
    EXPECT_EQ(value, 60u);
    int32_t code = -1;
    // Both outputs start with values the call must overwrite: -1 becomes 0 and the pointer becomes
    // NULL, which is how completion without an error reads.
    char *error_text = reinterpret_cast<char *>(&marker);
    EXPECT_EQ(dstx2_retrieve_request_get_error(request_, 0, &code, &error_text, nullptr), 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(error_text, nullptr);
    // The test destroys the buffer itself, while the request that refers to it lives on until
    // TearDown.
    EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
}

TEST_F(Dstx2RetrieveRequest, ErrorTextIsHandedBackAsACopy) {
    struct Case {
        const char *stored;
        const char *returned;
    };
    // An error stored with NULL text comes back as an empty string, so it differs from a completed
    // request without error, whose text is NULL.
    for (const Case &c : {Case{"disk gone", "disk gone"}, Case{nullptr, ""}}) {
        // Resets the request, so the second round doesn't start from the error left by the first.
        ASSERT_EQ(dstx2_retrieve_request_initialize(request_, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_retrieve_request_set_token(request_, 1, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_retrieve_request_set_error(request_, 17, c.stored, 0, nullptr), 0u);
        int32_t code = 0;
        message_t text;
        EXPECT_EQ(dstx2_retrieve_request_get_error(request_, 0, &code, &text.text, nullptr), 0u);
        EXPECT_EQ(code, 17);
        ASSERT_NE(text.text, nullptr);
        EXPECT_STREQ(text.text, c.returned);
        // Compares addresses, not characters: equal text at another address proves that the caller
        // gets a copy.
        EXPECT_NE(text.text, c.stored);
        // Without the text out-parameter only the code is handed back.
        EXPECT_EQ(dstx2_retrieve_request_get_error(request_, 0, &code, nullptr, nullptr), 0u);
    }
}

TEST_F(Dstx2RetrieveRequest, RequestIsCheckedBeforeTheFlags) {
    uint64_t value = 0;
    // Both the request and the flags 0x3 are wrong here; the status shows that the request is
    // judged first.
    EXPECT_EQ(dstx2_retrieve_request_get_token(nullptr, 0x3, &value, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_get_token() failed: NULL retrieve request object.");
    // A zero-filled structure is not accepted as a request until it has been initialised.
    dstx_retrieve_request forged{};
    EXPECT_EQ(dstx2_retrieve_request_set_token(&forged, 1, 0x3, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_token() failed: Corrupt retrieve request object.");
    // With a valid request the flag check is reached: 0x3 combines two flags that exclude each
    // other, while 0x4 below is an unknown bit.
    EXPECT_EQ(dstx2_retrieve_request_set_token(request_, 1, 0x3, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(),
              "dstx2_retrieve_request_set_token() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified "
              "together.");
    EXPECT_EQ(dstx2_retrieve_request_set_token(request_, 1, 0x4, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_set_token() failed: Invalid flag encountered '0x00000004'.");
    // The refused set_token calls must not have issued the request.
    EXPECT_EQ(state(), DSTX2_RETRIEVE_REQUEST_NOT_ISSUED);
    // Here NULL counts as an invalid argument, not as a bad request object as in the other calls.
    EXPECT_EQ(dstx2_retrieve_request_initialize(nullptr, 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_request_initialize() failed: Parameter \"dstx_retrieve_request\" is NULL.");
    // Initialising accepts the same storage that was just called corrupt, since it can't demand a
    // valid object beforehand. Afterwards set_token works on it.
    ASSERT_EQ(dstx2_retrieve_request_initialize(&forged, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_retrieve_request_set_token(&forged, 1, 0, nullptr), 0u);
}

TEST_F(Dstx2RetrieveRequest, AsynchronousOperationsAreUnsupported) {
    // Neither their arguments nor their flag words are looked at.
    const struct {
        const char *name;
        // Lambdas without captures convert to this plain function pointer, which lets calls with
        // different parameters share one table.
        uint32_t (*call)(char **);
    } calls[] = {
        {"dstx2_retrieve_request_issue_list",
         [](char **t) { return dstx2_retrieve_request_issue_list(nullptr, nullptr, 3, 0x3, t); }},
        {"dstx2_retrieve_request_next", [](char **t) { return dstx2_retrieve_request_next(nullptr, 0, nullptr, ~0ull, t); }},
        {"dstx2_retrieve_request_cancel", [](char **t) { return dstx2_retrieve_request_cancel(nullptr, 9, 0x3, t); }},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(c.call(&m_.text), 62783328u) << c.name;
        // The name in the table must match the exported function exactly, because the expected
        // message is built from it.
        EXPECT_EQ(m_.take(), std::string(c.name) + "() failed: Asynchronous retrieve not supported.");
    }
}

}  // namespace

}  // namespace dstx2_retrieve_request_test
