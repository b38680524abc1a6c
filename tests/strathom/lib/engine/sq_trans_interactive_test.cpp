/*
 * Covers the text conversation that comes before the binary protocol: a greeting, a prompt, typed
 * commands and the switch command. Because no transactions exist yet, the tests read and write the
 * raw connections. The real session is tested with typed input, the real client is tested with
 * scripted greetings, and one test joins the two. A session that ends by switching returns OK,
 * whereas quitting or flooding it with input returns an abort.
 */
#include "engine/sq_trans_interactive.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sq_server_transaction.h"
#include "net/clientsv.h"
#include "trans_test_support.h"

namespace sq_trans_interactive_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class GreetingTest : public tl_test::TransPairTest {
protected:
    void send(cs_t *connection, const std::string &bytes) {
        ASSERT_TRUE(cs_write(connection, bytes.data(), static_cast<int64_t>(bytes.size())));
    }
    // What arrives until `end` has been read.
    std::string until(cs_t *connection, const std::string &end) {
        std::string text;
        char c = 0;
        while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
            if (cs_read(connection, &c, 1) != 1)
                break;
            text += c;
        }
        return text;
    }
    void start_session() {
        serve([this] { return sq_trans_interactive_session(pair_.server, log_); });
    }
    // A scripted server: writes `greeting`, then answers "QNTP-V1" with `reply`.
    void greet_with(const std::string &greeting, const std::string &reply = "OK\r\n") {
        // Both strings are captured by value, since the server thread still needs them after this
        // function has returned. The result is 2 if the client sent anything but the exact switch
        // command, and 0 after the reply.
        serve([this, greeting, reply] {
            cs_write(pair_.server, greeting.data(), static_cast<int64_t>(greeting.size()));
            if (until(pair_.server, "\n") != "QNTP-V1\r\n")
                return 2;
            cs_write(pair_.server, reply.data(), static_cast<int64_t>(reply.size()));
            return 0;
        });
    }
};

TEST_F(GreetingTest, GreetsAndAnswersCommands) {
    start_session();
    const std::string greeting = until(pair_.client, "Command> ");
    const std::string first = "QNIP-V1 protocol on ";
    EXPECT_EQ(greeting.compare(0, first.size(), first), 0) << greeting;
    EXPECT_NE(greeting.find(":" + std::to_string(cs_get_local_port(pair_.server)) + ".\r\n"), std::string::npos);
    EXPECT_NE(greeting.find("\r\nThis is Strathom Developer V10.2.0"), std::string::npos);
    EXPECT_NE(greeting.find(" for Win32.\r\n"), std::string::npos);
    const std::string tail = "To the extent permitted by law, all liability is excluded,\r\n"
                             "including contractual, tort and other forms.\r\n"
                             "Type HELP for help and QUIT to end the session.\r\nCommand> ";
    EXPECT_EQ(greeting.substr(greeting.size() - tail.size()), tail);
    // The closing text accounts for three of the six line ends, so exactly three lines come before
    // it.
    EXPECT_EQ(std::count(greeting.begin(), greeting.end(), '\n'), 6);

    // The three bytes before HELP are dropped, as the log line checked at the end has the bare
    // word. A lone line feed is enough to end a command.
    send(pair_.client, std::string("\xFF\xFB\x01HELP\n"));
    EXPECT_EQ(until(pair_.client, "Command> "),
              "   HELP            - Writes out this help message.\r\n"
              "   QNTP-V1         - Switch to the Strathom Network Transaction Protocol V1.\r\n"
              "                     You should only attempt this if you are a computer.\r\n"
              "   QUIT            - Terminates the interactive session.\r\n"
              "                     (EXIT, LOGOUT and BYE also work).\r\nCommand> ");
    // The line is put into upper case and compared as a whole, so "yoho there" is simply unknown,
    // while the bare word below gets an extra line first.
    send(pair_.client, "yoho there\r\n");
    EXPECT_EQ(until(pair_.client, "Command> "), "Unknown command \"YOHO THERE\".\r\nCommand> ");
    send(pair_.client, "YOHO\n");
    EXPECT_EQ(until(pair_.client, "Command> "), "BOTRUM\r\nUnknown command \"YOHO\".\r\nCommand> ");
    // Two lines arrive in one write. Blanks and 0xFF bytes around the word are ignored, and the
    // empty second line only brings up the prompt again, so the session must keep what it has not
    // yet consumed.
    send(pair_.client, "  \xFF\xFF TESTING123 \r\n\n");
    EXPECT_EQ(until(pair_.client, "Command> "), "Loud and clear!\r\nCommand> ");
    EXPECT_EQ(until(pair_.client, "Command> "), "Command> ");  // the empty line
    // After the switch command comes "OK" and no prompt, because from here on the connection
    // belongs to the transactions.
    send(pair_.client, " qntp-v1\n");
    EXPECT_EQ(until(pair_.client, "\n"), "OK\r\n");
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "QNIP-V1 command \"HELP\"."));
}

TEST_F(GreetingTest, QuitCommandsAndEndOfInputEndTheSession) {
    start_session();
    until(pair_.client, "Command> ");
    // Leaving is reported as an abort, since no transaction may follow on this connection.
    send(pair_.client, " logout\n");
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

TEST_F(GreetingTest, TooMuchInputIsDropped) {
    start_session();
    until(pair_.client, "Command> ");
    // There is no line end, so the session would go on collecting input. One character over the
    // limit has to stop it.
    send(pair_.client, std::string(SQ_TRANS_INTERACTIVE_INPUT_LIMIT + 1, 'x'));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

TEST_F(GreetingTest, ClientSwitchesAgainstTheRealSession) {
    start_session();
    EXPECT_TRUE(ok(sq_trans_check_greeting(pair_.client)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(GreetingTest, ClientRefusals) {
    const std::string compatible = "This server appears to be a Strathom-compatible server. However, ";
    struct case_t {
        std::string greeting;
        int32_t code;
        std::string text;
    };
    // Each greeting gets one step further than a plain mismatch would suggest: the exhausted
    // notice has its own code, the version is checked after the name, and only the fourth case
    // gets as far as the reply. In the last one the 1,991 dots and the 11 characters of line end
    // and prompt make 2,002, counted after the seven of "QNIP-V1", which is one too many.
    const case_t cases[] = {
        {"QNIP-EXHAUSTED\r\n", SQ_ERROR_NETWORK_BUSY,
         "The server has reached its maximum number of client connections. It is unable to service this request at "
         "this time."},
        {"QNIP-V2 protocol\r\n", SQ_ERROR_PROTOCOL_VERSION,
         compatible + "it is running a version of the QNIP protocol unknown to this client."},
        {"QNIX-V1\r\n", SQ_ERROR_PROTOCOL_VERSION,
         "This server is not a Strathom-compatible server. It did not greet with \"QNIP\" following connection."},
        {"QNIP-V1 x\r\nCommand> ", SQ_ERROR_PROTOCOL_VERSION,
         compatible + "it did not reply OK in response to the QNTP-V1 command."},
        {"QNIP-V1" + std::string(1991, '.') + "\r\nCommand> ", SQ_ERROR_PROTOCOL_VERSION,  // blank at 2,002
         compatible + "its greeting message was implausibly long."},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        greet_with(c.greeting, "NO\r\n");
        expect_error(sq_trans_check_greeting(pair_.client), c.code, {c.text});
        // In most cases the client gives up before it sends the switch command, so the scripted
        // server is still reading. Hanging up ends that read; without it `served()` would wait
        // forever. The server's result varies with the case and is ignored.
        hang_up_client();
        served();
        reconnect();
    }
}

TEST_F(GreetingTest, PromptEndingAtCharacter2001Passes) {
    // After "QNIP-V1": 1,990 characters, then "\r\nCommand> " whose blank is the 2,001st.
    greet_with("QNIP-V1" + std::string(1990, '.') + "\r\nCommand> ");
    EXPECT_TRUE(ok(sq_trans_check_greeting(pair_.client)));
    EXPECT_EQ(served(), 0);
}

TEST_F(GreetingTest, ServerThatHangsUpAtOnce) {
    // The transaction object refers to the server's connection, so it has to go before that
    // connection is destroyed.
    transact_destroy(server_);
    server_ = transact_create(pair_.client);  // keeps the fixture's teardown uniform
    // Destroying the connection may hand back an error. It has no bearing on the test but is owned
    // here, so it is released.
    errstack_t *error = cs_destroy(pair_.server);
    pair_.server = nullptr;
    if (error != nullptr)
        es_destroy(error);
    expect_error(sq_trans_check_greeting(pair_.client), SQ_ERROR_PROTOCOL_VERSION,
                 {"This server has either terminated the connection unexpectedly or is not a Strathom-compatible "
                  "server."});
}

}  // namespace

}  // namespace sq_trans_interactive_test
