/*
 * Checks how command-line text becomes network nodes, credentials, size limits and ranged numbers,
 * by comparing output values, message text and severity counters with expected ones. The fixture
 * owns one rope for each text output, plus a stream whose output collects in `out_`, so a test can
 * read messages back as a string. Node tests hand text straight to the parser, while most others
 * load `cl_` through `parse_args` and then call a processor that looks arguments up by letter. The
 * node parser asserts that its output ropes are empty, so table loops call `reset_outputs` before
 * each case, and usually `cl_clear` before a new command line.
 */
#include "text/tl_arg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/diagnost.h"
#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/comline.h"
#include "text/rope.h"

namespace tl_arg_test {

namespace {

// Differs from the explicit ports in the node tables, so a `port_` that still holds it shows that
// the parser left the caller's value alone.
constexpr uint16_t DEFAULT_PORT = 999;
// The node texts below spell the same value out literally. Change both together, or the searches
// for it would find nothing and pass without testing anything.
constexpr const char *SECRET = "Sup3rS3cret";

// Takes the length from the rope instead of stopping at a null byte, so a comparison also covers
// whatever follows an embedded null.
std::string str(const rope_t *rope) { return std::string(rope_get_string(rope), rope_get_length(rope)); }

// GoogleTest builds a new object for each test, so `port_` and `empty_` start from their declared
// values and nothing but process-wide state carries over between tests.
class TlArgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `TearDown` does not undo this, so the check keeps a later test in the same process from
        // initialising a second time.
        if (!es_is_initialised()) es_initialise();
        stream_ = o_stream_create();
        out_ = rope_create(nullptr);
        os_att_rope(stream_, out_);
        tuple_ = dg_create();
        cl_ = cl_create();
        // The loop goes over addresses because it assigns the members themselves; a loop over
        // plain pointers would fill temporary copies and leave the members null.
        for (rope_t **r : {&id_, &method_, &domain_, &credential_, &path_})
            *r = rope_create(nullptr);
    }
    void TearDown() override {
        for (rope_t *r : {id_, method_, domain_, credential_, path_})
            rope_destroy(r);
        cl_destroy(cl_);
        dg_destroy(tuple_);
        // Detaches while stream and rope both still exist, so the stream no longer refers to
        // `out_` when that rope is destroyed.
        os_det(stream_, out_);
        o_stream_destroy(stream_);
        rope_destroy(out_);
    }

    // Parses `args` as the exported interface does (system command line).
    void parse_args(const char *args) {
        // A null result means success; otherwise the caller gets a report rope. A failed ASSERT
        // returns from this helper alone, so the calling test goes on with whatever `cl_` then
        // holds.
        rope_t *report = cl_par(cl_, args, 0, nullptr, true);
        ASSERT_EQ(report, nullptr) << rope_get_string(report);
    }

    // The description given here is repeated in the failure messages, which is why the expected
    // texts speak of "Network (N) argument". All outputs are fixture members, so they must be
    // empty before each call.
    bool node(uint32_t mode, const char *text) {
        return tl_arg_parse_network_node(stream_, tuple_, "Network (N) argument", id_, method_, domain_, &port_,
                                         credential_, path_, &empty_, mode, 'N', text);
    }

    // Mode 0 has no path part, so it passes a null path rope; this also checks that the processor
    // manages without one.
    bool process(uint32_t mode) {
        return tl_arg_process_network(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                      mode == 0 ? nullptr : path_, &empty_, mode, 'N');
    }

    // What `tl_arg_print_network_help` prints.
    static std::string help(uint32_t mode, char letter = 'N') {
        // Uses a stream and rope of its own, so a test can build the expected help text after the
        // parser has written to `out_` without disturbing what is compared.
        o_stream_t *stream = o_stream_create();
        rope_t *rope = rope_create(nullptr);
        os_att_rope(stream, rope);
        tl_arg_print_network_help(stream, mode, letter);
        std::string text = str(rope);
        os_det(stream, rope);
        o_stream_destroy(stream);
        rope_destroy(rope);
        return text;
    }

    // Clears the ropes in place, because `stream_` stays attached to `out_` and must keep writing
    // to the same rope. Clearing `tuple_` lets each case expect an absolute count, such as one
    // severe error. `cl_` is left alone, so its arguments survive a reset.
    void reset_outputs() {
        for (rope_t *r : {id_, method_, domain_, credential_, path_, out_})
            rope_clear(r);
        port_ = DEFAULT_PORT;
        empty_ = false;
        dg_clear(tuple_);
    }

    o_stream_t *stream_ = nullptr;
    rope_t *out_ = nullptr;
    dg_tuple_t *tuple_ = nullptr;
    comline_t *cl_ = nullptr;
    rope_t *id_ = nullptr, *method_ = nullptr, *domain_ = nullptr, *credential_ = nullptr, *path_ = nullptr;
    uint16_t port_ = DEFAULT_PORT;
    bool empty_ = false;
};

// A row whose `port` is `DEFAULT_PORT` has no port in its text. `empty` is true where a colon
// introduces a credential but nothing follows it, which differs from having no colon at all.
struct GoodNode {
    uint32_t mode;
    const char *text;
    const char *id, *method, *domain;
    uint16_t port;
    const char *credential, *path;
    bool empty;
};

// The rows pin down where one component ends and the next begins. The first colon left of the
// separating @ starts the credential, so in `vs1:p:w/x y@` the later colon and the slash belong to
// the credential `p:w/x y`. Method names match in either case and are stored in upper case. Text
// between a closing bracket and the port colon is skipped.
TEST_F(TlArgTest, NodesThatParse) {
    // A path loses its leading slash if that is its only slash: `/file` gives `file` and `/` gives
    // an empty path, but `/dir/file` and `/dir/` stay whole, and `//x` gives `/x`. For doubled @
    // signs, `vs1:@@@@x@@@host` reads as two pairs, x, one pair and then a single @ as separator,
    // giving the credential `@@x@` and the domain `host`.
    const GoodNode cases[] = {
        {0, "vs1@host.example.com", "vs1", "", "host.example.com", DEFAULT_PORT, "", "", false},
        {0, "host.example.com:1062", "", "", "host.example.com", 1062, "", "", false},
        {0, "vs1/sha256-aes256@host", "vs1", "SHA256-AES256", "host", DEFAULT_PORT, "", "", false},
        {0, "vs1/tls-SHA256-aes256:pw@host", "vs1", "TLS-SHA256-AES256", "host", DEFAULT_PORT, "pw", "", false},
        {0, "vs1:@host", "vs1", "", "host", DEFAULT_PORT, "", "", true},
        {0, "vs1:p:w/x y@10.0.0.1:80", "vs1", "", "10.0.0.1", 80, "p:w/x y", "", false},
        {0, "my server_1.a-b@host", "my server_1.a-b", "", "host", DEFAULT_PORT, "", "", false},
        {0, "@host", "", "", "host", DEFAULT_PORT, "", "", false},
        {0, "vs1@[fe80::1]:5000", "vs1", "", "fe80::1", 5000, "", "", false},
        {0, "vs1@[::1]ignored:7", "vs1", "", "::1", 7, "", "", false},
        {0, "vs1@host:0", "vs1", "", "host", 0, "", "", false},
        {0, "vs1@host:65535", "vs1", "", "host", 65535, "", "", false},
        {1, "vs1@host/file", "vs1", "", "host", DEFAULT_PORT, "", "file", false},
        {1, "vs1@host:12/dir/file", "vs1", "", "host", 12, "", "/dir/file", false},
        {1, "vs1@host//x", "vs1", "", "host", DEFAULT_PORT, "", "/x", false},
        {2, "vs1@host/", "vs1", "", "host", DEFAULT_PORT, "", "", false},
        {2, "vs1@host/dir/", "vs1", "", "host", DEFAULT_PORT, "", "/dir/", false},
        {3, "vs1@[::1]/a/b", "vs1", "", "::1", DEFAULT_PORT, "", "/a/b", false},
        // "@" in a credential is written twice.
        {0, "vs1/SHA256-AES256:pa@@ss@host:9", "vs1", "SHA256-AES256", "host", 9, "pa@ss", "", false},
        {0, "vs1:@@@@x@@@host", "vs1", "", "host", DEFAULT_PORT, "@@x@", "", false},
    };
    for (const GoodNode &c : cases) {
        SCOPED_TRACE(c.text);
        reset_outputs();
        empty_ = !c.empty;  // the parser must set the flag either way
        EXPECT_TRUE(node(c.mode, c.text));
        EXPECT_EQ(str(id_), c.id);
        EXPECT_EQ(str(method_), c.method);
        EXPECT_EQ(str(domain_), c.domain);
        EXPECT_EQ(port_, c.port);
        EXPECT_EQ(str(credential_), c.credential);
        EXPECT_EQ(str(path_), c.path);
        EXPECT_EQ(empty_, c.empty);
        // Success must also be silent: a parse that returns true but writes a message or counts an
        // error fails here.
        EXPECT_EQ(str(out_), "");
        EXPECT_EQ(tuple_->severe, 0u);
    }
}

// `lines` holds the message without the help text, which depends on the mode and is appended by
// the test. The credential test reuses this type with `lines` empty and does not read it.
struct BadNode {
    uint32_t mode;
    const char *text;
    const char *lines;  // what precedes the help
};

// Compares the whole output, so a second message, a missing help text or a changed line break
// fails as well as a wrong message.
TEST_F(TlArgTest, NodesThatFailExplainThemselvesAndCountOneSevereError) {
    // Several rows fix which check comes first. `v!s@b@c` has a bad server ID too, but the extra @
    // is what gets reported. `host::80` is reported for its two colons, not for an empty port.
    // `:1062` has no @, so it is read as an empty domain with a port, not as a credential. A
    // single @ inside a credential counts as a separator; it would have to be doubled.
    const BadNode cases[] = {
        {0, "a@b@c", "S: Network (N) argument contains more than one @ character.\n"},
        {1, "v!s@b@c", "S: Network (N) argument contains more than one @ character.\n"},
        {0, "vs1:pa@ss@host", "S: Network (N) argument contains more than one @ character.\n"},
        {0, "v!s@host",
         "S: Network (N) argument's serverid field contains an invalid character.\n"
         "   The server ID must consist only of letters, decimal digits,\n"
         "   dot, hyphen and underscore.\n"},
        {0, "vs1/@host", "S: Network (N) argument has an empty protocol field following \"/\".\n"},
        {0, "vs1/:pw@host", "S: Network (N) argument has an empty protocol field following \"/\".\n"},
        {0, "vs1/md5@host",
         "S: Network (N) argument contains an unknown security method of \"md5\".\n"
         "   Known methods are [None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256].\n"},
        {0, "vs1@host_name",
         "S: Network (N) argument has a domain component that contains an invalid character.\n"
         "   The domain argument must consist only of letters, decimal digits,\n"
         "   dot, and hyphen.\n"},
        {0, "vs1@",
         "S: Network (N) argument has a domain name component that is empty.\n"
         "   If you specify networking syntax you must specify a domain or IP address.\n"},
        {0, ":1062",
         "S: Network (N) argument has a domain name component that is empty.\n"
         "   If you specify networking syntax you must specify a domain or IP address.\n"},
        {0, "vs1@[fe80::1", "S: Network (N) argument has a missing ']' for a literal IPv6 address.\n"},
        {0, "vs1@[fe80:1]", "S: Network (N) argument contains an invalid literal IPv6 address.\n"},
        {0, "vs1@[fe80::g]", "S: Network (N) argument contains an invalid literal IPv6 address.\n"},
        {0, "vs1@[]", "S: Network (N) argument contains an invalid literal IPv6 address.\n"},
        {0, "vs1@host:",
         "S: Network (N) argument has an error in its port component.\n   Empty decimal constant.\n"},
        {0, "vs1@host:70000",
         "S: Network (N) argument has an error in its port component.\n   Decimal constant is too large.\n"},
        {0, "vs1@host:8x",
         "S: Network (N) argument has an error in its port component.\n   Bad decimal constant.\n"},
        {0, "vs1@host:80:90", "S: Network (N) argument has two colons to the right of the @ character.\n"},
        {0, "host::80", "S: Network (N) argument has two colons to the right of the @ character.\n"},
        {0, "vs1@host/x", "S: You cannot specify a file or a directory in the Network (N) argument.\n"},
        {0, "vs1@host:80/", "S: You cannot specify a file or a directory in the Network (N) argument.\n"},
        {2, "vs1@host:", "S: Network (N) argument has an error in its port component.\n   Empty decimal constant.\n"},
    };
    for (const BadNode &c : cases) {
        SCOPED_TRACE(c.text);
        reset_outputs();
        EXPECT_FALSE(node(c.mode, c.text));
        // The help must be that of the mode under test, since the syntax line and the examples
        // differ between modes.
        EXPECT_EQ(str(out_), std::string(c.lines) + help(c.mode));
        EXPECT_EQ(tuple_->severe, 1u);
        EXPECT_EQ(tuple_->fatal, 0u);
    }
}

TEST_F(TlArgTest, TwoAtSignsFailBeforeAnyComponentIsParsed) {
    // Everything before the second separator is well formed, so a parser that stored components as
    // it went along would leave `vs1`, `SHA-AES` or `pw` behind.
    EXPECT_FALSE(node(0, "vs1/SHA-AES:pw@host@x"));
    EXPECT_EQ(str(id_), "");
    EXPECT_EQ(str(method_), "");
    EXPECT_EQ(str(credential_), "");
}

// Mode 0 is compared in full; for the other modes the test looks at the parts that differ, mainly
// the path suffix and the examples.
TEST_F(TlArgTest, HelpTexts) {
    EXPECT_EQ(help(0),
              "   Note that if you specify an IPv6 address, then it must be enclosed in\n"
              "   square brackets.\n"
              "   Syntax:\n"
              "     +N[<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n"
              "   Examples:\n"
              "     +Nvs1/SHA256-AES256:password@host.example.com:1234\n"
              "     +Nvs1:password@192.168.1.10:1234\n"
              "     +Nvs1@[fe80::1:2:3:4]\n"
              "     +Nvs1@host.example.com\n");
    // The line break followed directly by spaces and `vs1` shows that this mode's examples carry
    // no `+N` prefix, unlike those of mode 0.
    EXPECT_NE(help(1).find("[:<port>][/file]\n   Examples:\n"
                           "     vs1/SHA256-AES256:password@host.example.com:1234/dir/file.dat\n"),
              std::string::npos);
    std::string dir = help(2);
    EXPECT_NE(dir.find("[:<port>][/dir]\n"), std::string::npos);
    EXPECT_NE(dir.find("     vs1@[fe80::1:2:3:4]/dir/subdir/\n"), std::string::npos);
    std::string any = help(3);
    EXPECT_NE(any.find("[/file_or_directory]\n"), std::string::npos);
    EXPECT_NE(any.find("1234/dir/file.dat\n     vs1:password@192.168.1.10:1234/dir/subdir/\n"), std::string::npos);
    // The help accepts one mode more than the node parser, which asserts on 4. This mode describes
    // certificate file names in place of a credential and prints a syntax line without examples.
    std::string certificate = help(4);
    EXPECT_NE(certificate.find(
                  "     [<serverID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:<private_key_filename>"
                  "[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n"),
              std::string::npos);
    EXPECT_EQ(certificate.find("Examples"), std::string::npos);
    // The letter in the mode 0 text comes from the argument, so with X no `+N` may remain
    // anywhere.
    EXPECT_EQ(help(0, 'X').find("+N"), std::string::npos);
    EXPECT_ASSERTION(tl_arg_print_network_help(stream_, 5, 'N'), "Illegal mode");
}

// The assertion text must name the rope that is not empty, so each output is filled in turn and
// its own name expected.
TEST_F(TlArgTest, OutputsMustBeEmptyAndTheModeInRange) {
    struct Case {
        rope_t *rope;
        const char *message;
    } cases[] = {{id_, "serv_id"}, {method_, "serv_secm"}, {domain_, "serv_dom"}, {credential_, "credential"},
                 {path_, "path"}};
    // Mode 1 is used because the path rope is checked there as well; mode 0 accepts a null one.
    for (const Case &c : cases) {
        // Also removes the "x" put into the previous rope, which would otherwise trigger the
        // assertion under the wrong name.
        reset_outputs();
        rope_set_string(c.rope, "x");
        EXPECT_ASSERTION(node(1, "vs1@host"), c.message);
    }
    reset_outputs();
    EXPECT_ASSERTION(node(4, "vs1@host"), "mode");
    // In mode 0 no path rope is needed.
    EXPECT_TRUE(tl_arg_parse_network_node(stream_, tuple_, "d", id_, method_, domain_, &port_, credential_, nullptr,
                                          &empty_, 0, 'N', "vs1@host"));
}

// In mode 0 the sign decides before the node is looked at: on needs a value, while off and neutral
// must not have one.
TEST_F(TlArgTest, ProcessNetworkBySign) {
    // Neutral or off without a value: nothing to do.
    for (const char *args : {"", "-N"}) {
        SCOPED_TRACE(args);
        cl_clear(cl_);
        reset_outputs();
        parse_args(args);
        // Starts true so that the later check proves the processor clears the flag even when there
        // is nothing to parse.
        empty_ = true;
        EXPECT_TRUE(process(0));
        EXPECT_FALSE(empty_);
        // `path_` is absent because `process(0)` does not pass it.
        for (rope_t *r : {id_, method_, domain_, credential_, out_})
            EXPECT_TRUE(rope_is_empty(r));
        EXPECT_EQ(port_, DEFAULT_PORT);
    }
    // This text comes from the processor, not from the node parser, and the help follows it in the
    // same way.
    const std::string value_without_on =
        "S: You can only provide a value for the network (N) argument if you have\n"
        "   turned the argument on. Use the form +N<node> rather than =N<node>\n"
        "   or -N<node>.\n";
    // The node itself is valid in both rows, so the sign is the sole reason for the refusal. `cl_`
    // is not cleared here: a new setting of N replaces the one before it.
    for (const char *args : {"=Nvs1@host", "-Nvs1@host"}) {
        SCOPED_TRACE(args);
        reset_outputs();
        parse_args(args);
        EXPECT_FALSE(process(0));
        EXPECT_EQ(str(out_), value_without_on + help(0));
        EXPECT_EQ(tuple_->severe, 1u);
    }
    reset_outputs();
    // The loop left a value stored for N. The expected message shows that a bare `+N` drops it and
    // does not pair the new sign with the old node.
    parse_args("+N");
    EXPECT_FALSE(process(0));
    EXPECT_EQ(str(out_),
              "S: If you turn on the Network (N) argument, you must specify\n   a network node.\n" + help(0));

    reset_outputs();
    // Follows one full node through command line, processor and parser: `vs1`, `SHA-None`, `pw`,
    // `host` and 1062 each end up in their own output.
    parse_args("+Nvs1/SHA-None:pw@host:1062");
    EXPECT_TRUE(process(0));
    EXPECT_EQ(str(id_), "vs1");
    EXPECT_EQ(str(method_), "SHA-None");
    EXPECT_EQ(str(credential_), "pw");
    EXPECT_EQ(str(domain_), "host");
    EXPECT_EQ(port_, 1062);
}

// With a path mode the same letter is treated as carrying the first argument, so a neutral `=N`
// with a value is accepted and messages say "First argument".
TEST_F(TlArgTest, ProcessNetworkWithAPathModeUsesTheFirstArgumentDescription) {
    parse_args("=Nvs1@host:5");
    EXPECT_TRUE(process(1));  // no sign check with a path mode
    EXPECT_EQ(str(domain_), "host");
    reset_outputs();
    parse_args("=Nvs1@bad_host");
    EXPECT_FALSE(process(1));
    // `rfind` with position 0 can match only at the start, which makes this a prefix test: the
    // message must come first, and the help after it is not compared.
    EXPECT_EQ(str(out_).rfind("S: First argument has a domain component", 0), 0u);
}

// `prog` takes the place of the program name, so the node is the word after it. Its @ is what
// marks it as a network node and not a local path.
TEST_F(TlArgTest, ComboTakesANodeFromTheFirstArgument) {
    parse_args("prog vs1@host:77/dir/file");
    bool used = false;
    EXPECT_TRUE(tl_arg_process_network_combo(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                             path_, &used, &empty_, 1));
    EXPECT_TRUE(used);
    // The processor records the node in `cl_` as if it had been given as `+N`, so later lookups of
    // N see the sign as on and the whole original text as its value.
    EXPECT_EQ(cl_g_b(cl_, 'N'), CL_ON);
    EXPECT_STREQ(cl_g_v(cl_, 'N'), "vs1@host:77/dir/file");
    EXPECT_EQ(str(domain_), "host");
    EXPECT_EQ(port_, 77);
    EXPECT_EQ(str(path_), "/dir/file");
}

// Without an @ the first argument is a local path and goes to `path_` unchanged, after which N is
// processed in the usual way.
TEST_F(TlArgTest, ComboWithALocalFirstArgumentProcessesN) {
    // `used` tells whether a node was actually obtained. It is therefore false when N is missing
    // or off, and also when its node fails to parse.
    struct Case {
        const char *args;
        bool ok, used;
        const char *domain;
    } cases[] = {
        {"prog local/dir", true, false, ""},
        {"prog local/dir +Nvs1@host", true, true, "host"},
        {"prog local/dir +Nvs1@bad_host", false, false, ""},
        {"prog local/dir -N", true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        cl_clear(cl_);
        reset_outputs();
        parse_args(c.args);
        // Starts as the opposite of the expected value, so a call that forgets to write the flag
        // fails in every row.
        bool used = !c.used;
        EXPECT_EQ(tl_arg_process_network_combo(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                               path_, &used, &empty_, 2),
                  c.ok);
        EXPECT_EQ(used, c.used);
        // For `bad_host` this expects an empty domain: a name that fails the character check is
        // not stored.
        EXPECT_EQ(str(domain_), c.domain);
        // The local path must survive in all rows, including the one where a node from N is parsed
        // after it and the one where that parse fails.
        EXPECT_EQ(str(path_), "local/dir");
    }
}

// Network information may come from one place only, so an @ in the first argument conflicts with N
// whether N is on or off.
TEST_F(TlArgTest, ComboRefusals) {
    // `text` is a fragment to look for, not the full output. The four `a@b@c` rows differ by mode
    // in the closing line of the message, which names what else the argument may hold.
    struct Case {
        const char *args;
        uint32_t mode;
        const char *text;
    } cases[] = {
        {"prog a@b@c", 0,
         "S: The first argument contains more than one occurrence of the @ character.\n"
         "   The @ character is optionally used in the first argument to specify\n"
         "   a virtual server, so there may only be one @.\n"},
        {"prog a@b@c", 1, "   a virtual server (as well as a file path), so there may only be one @.\n"},
        {"prog a@b@c", 2, "   a virtual server (as well as a dir path), so there may only be one @.\n"},
        {"prog a@b@c", 3, "   a virtual server (as well as a dir or file path), so there may only be one @.\n"},
        {"prog vs1@host +Nx@y", 1,
         "S: The first argument contains an occurence of the @ character which implies\n"
         "   that the network syntax is being invoked, but the Network (N) argument is\n"
         "   also given. Please specify network information in only one place.\n"},
        {"prog vs1@host -N", 1,
         "S: The first argument contains an occurrence of the @ character which implies\n"
         "   that the network syntax is being invoked, but the Network (N) argument is\n"
         "   given as off (-N). Please specify network information in only one place.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        cl_clear(cl_);
        reset_outputs();
        parse_args(c.args);
        // Starts true to prove that a refusal resets it; a caller testing `used` must not take a
        // refused argument for a node.
        bool used = true;
        EXPECT_FALSE(tl_arg_process_network_combo(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                                  path_, &used, &empty_, c.mode));
        EXPECT_FALSE(used);
        EXPECT_NE(str(out_).find(c.text), std::string::npos) << str(out_);
        EXPECT_EQ(tuple_->severe, 1u);
    }
    bool used = false;
    EXPECT_ASSERTION(tl_arg_process_network_combo(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                                  path_, &used, &empty_, 4),
                     "tl_arg_process_network_combo: mode");
}

// No failure text may repeat the credential of the node it complains about.
TEST_F(TlArgTest, ErrorsNeverEchoTheCredential) {
    // The rows fail at different stages, so many different messages are searched. The one without
    // an @ matters most: `vs1` is then read as the domain and the credential as its port, so the
    // port error must not quote the text it rejects.
    const BadNode cases[] = {
        {0, "vs1:Sup3rS3cret@a@b", ""},        {0, "v!s:Sup3rS3cret@host", ""},
        {0, "vs1/md5:Sup3rS3cret@host", ""},   {0, "vs1/:Sup3rS3cret@host", ""},
        {0, "vs1:Sup3rS3cret@host_x", ""},     {0, "vs1:Sup3rS3cret@", ""},
        {0, "vs1:Sup3rS3cret@[::1", ""},       {0, "vs1:Sup3rS3cret@[:1]", ""},
        {0, "vs1:Sup3rS3cret@host:99999", ""}, {0, "vs1:Sup3rS3cret@host:1:2", ""},
        {0, "vs1:Sup3rS3cret@host/x", ""},     {0, "vs1:Sup3rS3cret", ""},
        {1, "vs1:Sup3rS3cret@@", ""},
    };
    for (const BadNode &c : cases) {
        SCOPED_TRACE(c.text);
        reset_outputs();
        EXPECT_FALSE(node(c.mode, c.text));
        // Without this check, a failure that printed nothing would pass the search below.
        EXPECT_FALSE(str(out_).empty());
        EXPECT_EQ(str(out_).find(SECRET), std::string::npos);
    }
    // The same through the processors.
    for (const char *args : {"=Nvs1:Sup3rS3cret@host", "-Nvs1:Sup3rS3cret@host"}) {
        cl_clear(cl_);
        reset_outputs();
        parse_args(args);
        EXPECT_FALSE(process(0));
        EXPECT_EQ(str(out_).find(SECRET), std::string::npos);
    }
    cl_clear(cl_);
    reset_outputs();
    parse_args("prog vs1:Sup3rS3cret@a@b");
    bool used = false;
    EXPECT_FALSE(tl_arg_process_network_combo(stream_, cl_, tuple_, id_, method_, domain_, &port_, credential_,
                                              path_, &used, &empty_, 1));
    EXPECT_EQ(str(out_).find(SECRET), std::string::npos);
}

// The mask covers everything from the first colon to the last @ and is five asterisks whatever the
// length, even for an empty credential, so neither length nor absence shows.
TEST_F(TlArgTest, MaskCredentialHidesTheCredentialField) {
    // A colon counts only if an @ follows it: `host:1062` and `vs1@host:1062` stay as they are,
    // because there it starts a port. Text after the last @, line breaks included, is copied
    // unchanged.
    struct Case {
        const char *text, *masked;
    } cases[] = {
        {"+Nvs1/SHA-AES:Sup3rS3cret@host:1062", "+Nvs1/SHA-AES:*****@host:1062"},
        {"vs1:@host", "vs1:*****@host"},
        {"vs1:a@b@c", "vs1:*****@c"},  // a credential holding "@" is hidden whole
        {"host:1062", "host:1062"},
        {"vs1@host:1062", "vs1@host:1062"},
        {"", ""},
        {"+Nvs1:Sup3rS3cret@h \"x\n     ^\nMissing closing double quote.\n",
         "+Nvs1:*****@h \"x\n     ^\nMissing closing double quote.\n"},
    };
    for (const Case &c : cases) {
        // A new rope for each row, since the function asserts that its output rope is empty.
        rope_t *out = rope_create(nullptr);
        tl_arg_mask_credential(c.text, out);
        EXPECT_EQ(str(out), c.masked);
        rope_destroy(out);
    }
    // A command-line parser report repeats the argument string: masked, it no longer
    // shows the credential.
    rope_t *report = cl_par(cl_, "+Nvs1:Sup3rS3cret@host \"open", 0, nullptr, true);
    ASSERT_NE(report, nullptr);
    // Proves that the raw report does hold the credential; otherwise the search in the masked copy
    // would pass without showing anything.
    ASSERT_NE(str(report).find(SECRET), std::string::npos);
    rope_t *masked = rope_create(nullptr);
    tl_arg_mask_credential(rope_get_string(report), masked);
    EXPECT_EQ(str(masked).find(SECRET), std::string::npos);
    EXPECT_NE(str(masked).find("Missing closing double quote."), std::string::npos);
    rope_destroy(masked);
    rope_destroy(report);
    rope_t *full = rope_create("x");
    EXPECT_ASSERTION(tl_arg_mask_credential("a", full), "tl_arg_mask_credential: Argument rope is not empty.");
    rope_destroy(full);
}

// Gains one entry per prompt, so its size tells whether a call asked for input. It sits outside
// the fixture because the reader is installed as a plain function and cannot reach fixture
// members.
std::vector<std::string> prompts;
// What the fake user enters next; an empty string stands for pressing return without typing.
const char *typed = "";

// Takes the place of the console, so the test can run unattended and check the exact prompt.
void fake_reader(const char *prompt, rope_t *rope) {
    prompts.emplace_back(prompt);
    rope_set_string(rope, typed);
}

// The sources are tried in a fixed order: a credential already present, then the typed one if
// prompting is on, then the environment variable. The calls share one rope, so it is cleared
// wherever the next source has to be reached.
TEST_F(TlArgTest, CredentialPromptThenEnvironment) {
    tl_arg_set_console_reader(fake_reader);
    // Set before the first call although that one must not use it: the typed text has to win over
    // a variable that is present. The final 1 overwrites an existing value.
    setenv("TL_ARG_TEST_CREDENTIAL", "from-env", 1);

    typed = "typed-secret";
    EXPECT_TRUE(tl_arg_print_credential(credential_, true, "Remote", "TL_ARG_TEST_CREDENTIAL"));
    EXPECT_EQ(str(credential_), "typed-secret");
    // ASSERT and not EXPECT, because the next line indexes the vector and would read past its end
    // if it were empty.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], "Remote server credential: ");

    // A credential already given is kept and nobody is asked.
    EXPECT_TRUE(tl_arg_print_credential(credential_, true, "Remote", "TL_ARG_TEST_CREDENTIAL"));
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(str(credential_), "typed-secret");

    // Nothing typed: the environment.
    rope_clear(credential_);
    typed = "";
    EXPECT_TRUE(tl_arg_print_credential(credential_, true, "Remote", "TL_ARG_TEST_CREDENTIAL"));
    // A second prompt shows that the user was asked before the environment was consulted.
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_EQ(str(credential_), "from-env");

    // No prompt: the environment only; an unset variable leaves it empty.
    rope_clear(credential_);
    EXPECT_TRUE(tl_arg_print_credential(credential_, false, "Remote", "TL_ARG_TEST_CREDENTIAL"));
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_EQ(str(credential_), "from-env");
    rope_clear(credential_);
    unsetenv("TL_ARG_TEST_CREDENTIAL");
    EXPECT_TRUE(tl_arg_print_credential(credential_, false, "Remote", "TL_ARG_TEST_CREDENTIAL"));
    EXPECT_EQ(str(credential_), "");
    // Setting a reader returns the one it replaces. The check confirms that the fake was in place,
    // and the call also removes it so that later tests do not reach it.
    EXPECT_EQ(tl_arg_set_console_reader(nullptr), &fake_reader);
}

// The outcome depends on the sign: neutral takes the default of 777, off gives the largest 64-bit
// value, and on requires an amount.
TEST_F(TlArgTest, MemoryLimit) {
    const std::string needs_amount =
        "F: The memory limit argument (M) requires a memory limit amount.\n"
        "   For example:\n"
        "      +M5000 for 5000 bytes\n"
        "      +M100M for 100MB\n"
        "      +M2G   for 2GB\n"
        "   Aborting...\n";
    // Suffixes count in powers of 1024 and may be in either case: `100M` is 100 * 1024 * 1024 =
    // 104857600 and `2g` is 2 * 1024^3 = 2147483648. The minimum applies to the default too, so
    // with no argument 777 fails against 1000.
    struct Case {
        const char *args;
        uint64_t minimum;
        bool ok;
        uint64_t limit;
        std::string text;
        uint64_t fatal;
    } cases[] = {
        {"", 0, true, 777, "", 0},
        {"=M5000", 0, true, 777, "", 0},  // neutral: the value is ignored
        {"-M", 0, true, UINT64_MAX, "", 0},
        {"-M5", 0, false, 1, "F: Arguments to (-M) are not permitted (use (+M) instead).\n   Aborting...\n", 1},
        {"+M", 0, false, 1, needs_amount, 1},
        {"+Mlots", 0, false, 1, needs_amount, 1},
        {"+M5000", 0, true, 5000, "", 0},
        {"+M100M", 0, true, 104857600, "", 0},
        {"+M2g", 0, true, 2147483648ull, "", 0},
        {"+M1K", 2048, false, 1024,
         "F: The memory limit argument (M) is too low. The minimum memory limit   is 2048 bytes.", 0},
        {"", 1000, false, 777,
         "F: The memory limit argument (M) is too low. The minimum memory limit   is 1000 bytes.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        cl_clear(cl_);
        reset_outputs();
        parse_args(c.args);
        // Neither the default nor an expected result other than "not written", so rows with
        // `limit` 1 prove that a rejected argument leaves the output alone. The too-low rows
        // differ: 1024 is stored although the call returns false.
        uint64_t limit = 1;
        EXPECT_EQ(tl_arg_process_memory_limit(stream_, cl_, tuple_, c.minimum, 777, &limit), c.ok);
        EXPECT_EQ(limit, c.limit);
        EXPECT_EQ(str(out_), c.text);
        // The too-low rows expect a count of 0 together with a false result, so a caller has to
        // look at the return value and not at the count alone.
        EXPECT_EQ(tuple_->fatal, c.fatal);
    }
}

// Off means 0 here, not the largest value as for the memory limit, and neutral takes the default
// of 55.
TEST_F(TlArgTest, HugePageLimit) {
    struct Case {
        const char *args;
        bool ok;
        uint64_t limit;
        const char *text;
    } cases[] = {
        {"", true, 55, ""},
        {"-H", true, 0, ""},
        {"-H9", false, 1, "F: Arguments to (-H) are not permitted (use (+H) instead).\n   Aborting...\n"},
        {"+H", false, 1, "F: The huge page memory limit argument (H) is not supported on\n   this platform.\n"},
        {"+H1G", false, 1, "F: The huge page memory limit argument (H) is not supported on\n   this platform.\n"},
    };
    // Both `+H` rows expect the same message, so turning the argument on is refused whether or not
    // an amount follows.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        cl_clear(cl_);
        reset_outputs();
        parse_args(c.args);
        uint64_t limit = 1;
        EXPECT_EQ(tl_arg_process_huge_page_limit(stream_, cl_, tuple_, 55, &limit), c.ok);
        EXPECT_EQ(limit, c.limit);
        EXPECT_EQ(str(out_), c.text);
        // Each refusal counts exactly one fatal error, and success counts none.
        EXPECT_EQ(tuple_->fatal, c.ok ? 0u : 1u);
    }
}

TEST_F(TlArgTest, RangeParsers) {
    // One command line serves all calls, each picking its argument by letter. The three signs are
    // mixed on purpose: the sign does not affect the parsing and appears only in the error text.
    parse_args("+P17 =Q25 -Rabc +S0.5 +T2.5 =U");
    uint32_t u = 0;
    EXPECT_TRUE(tl_test::ok(tl_arg_parse_unsigned_range(cl_, "Port", 'P', 1, 20, &u)));
    EXPECT_EQ(u, 17u);
    // Two messages are expected: the cause, then the context with the description, sign and
    // letter. 25 is a valid number, so the range alone rejects it.
    tl_test::expect_error(tl_arg_parse_unsigned_range(cl_, "Count", 'Q', 1, 20, &u), TL_ERROR_PARSE,
                          {"Parsed value must be at least 1, but no greater than 20, not (25).",
                           "Error parsing Count argument (=Q)."});
    tl_test::expect_error(tl_arg_parse_unsigned_range(cl_, "Rate", 'R', 1, 20, &u), TL_ERROR_PARSE,
                          {"Bad decimal constant.", "Error parsing Rate argument (-R)."});
    // U has no value. The range starts at 0 here, so an empty value read as zero would be accepted
    // and noticed.
    tl_test::expect_error(tl_arg_parse_unsigned_range(cl_, "Size", 'U', 0, 20, &u), TL_ERROR_PARSE,
                          {"Empty decimal constant.", "Error parsing Size argument (=U)."});
    EXPECT_EQ(u, 17u);  // untouched by the failures

    double d = 0;
    EXPECT_TRUE(tl_test::ok(tl_arg_parse_real_range(cl_, "Share", 'S', 0, 1, &d)));
    EXPECT_DOUBLE_EQ(d, 0.5);
    tl_test::expect_error(tl_arg_parse_real_range(cl_, "Share", 'T', 0, 1, &d), TL_ERROR_PARSE,
                          {"Parsed value must be at least 0, but no greater than 1, not 2.5.",
                           "Error parsing Share argument (+T)."});
    // The same empty argument as above, but the message names a float constant, so the two parsers
    // report their own kind of number.
    tl_test::expect_error(tl_arg_parse_real_range(cl_, "Share", 'U', 0, 1, &d), TL_ERROR_PARSE,
                          {"Empty float constant.", "Error parsing Share argument (=U)."});
    EXPECT_DOUBLE_EQ(d, 0.5);
}

}  // namespace

}  // namespace tl_arg_test
