// The report, statistics and terminate exports against a real storage server on
// loopback: every report kind writes the gathered report into a file that it empties
// first, the BLOBs and connections reports come from the server, the statistics
// record mirrors the server's counters, and terminate asks the server to end its
// other clients' connections.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_report_test {

namespace {

using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

// Start flags that store() passes for each BLOB it writes, so the tests here that store data do it
// with the same options.
constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

// The file's text with its line ends as written in memory (text files end lines with
// CR LF on disk).
std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, not as an error here. A caller that
    // expects some text then fails, while a check that text is absent passes, so pair an absence
    // check with a presence check.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text;
    // Drops every CR, not just one before an LF. Searches for text that ends in "\n" rely on this.
    for (char c : bytes.str())
        if (c != '\r')
            text.push_back(c);
    return text;
}

// Two uppercase digits per byte, high half first: 0x3F gives "3F". The BLOBs test searches for
// this text with case, so it matches only a report that prints tags in uppercase without
// separators.
std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A client of the server: handle, connection, open store and a started session.
struct Client {
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    // Each client has its own message, so texts from a second client do not mix with the fixture's
    // m_.
    dstx_test::message_t m;

    // A fatal gtest failure inside the helper returns only from the helper, so callers check
    // HasFatalFailure() before they use the session.
    void open(int32_t port, const char *host = "127.0.0.1") {
        dstx_test::open_remote_session(m, port, "secure", &handle, &session, DSTX2_FLAG_FOREGROUND, host);
    }
    // Tolerates a connection the server ended.
    void close() {
        dstx_test::close_remote_session(m, &handle, &session);
    }
};

// Gives each test its own server and one connected client. The helpers below work on that client's
// session and use EXPECT, since a function that returns a value cannot use ASSERT; after a failure
// they carry on, and the test may go on with a null context.
class Dstx2Report : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        // The connections test expects no entry for a virtual server named "plain", which tells
        // something only if the server has one beside the "secure" one that clients open.
        server_ = std::make_unique<StorageServer>(dir_, dstx_test::kWithPlain);
        client_.open(server_->port());
        ASSERT_FALSE(HasFatalFailure());
        session_ = client_.session;
        int32_t width = 0;
        // The tag length is asked of the handle instead of being fixed here; store() sizes its tag
        // buffer from it.
        ASSERT_EQ(dstx2_get_tag_length(client_.handle, &width, &m_.text), 0u) << m_.str();
        width_ = static_cast<size_t>(width);
    }
    // Undoes SetUp in reverse, closing the client while its server still runs. gtest calls this
    // even after a fatal failure in SetUp, so the client's pointers and server_ may still be null
    // here.
    void TearDown() override {
        client_.close();
        server_.reset();
        HandleTest::TearDown();
    }

    // The caller must hand the result to end(), or finish and destroy it itself.
    dstx_report *started_report() {
        dstx_report *report = nullptr;
        EXPECT_EQ(dstx2_report_create(session_, 0, &report, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_report_start(report, 0, &m_.text), 0u) << m_.str();
        return report;
    }
    // Only for a started report: finish refuses one that was not started, as the refusals test
    // shows.
    void end(dstx_report *report) {
        EXPECT_EQ(dstx2_report_finish(report, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_report_destroy(report, 0, &m_.text), 0u) << m_.str();
    }
    // The report of `type` in a file of the test; the status in `*status`.
    std::string report_text(int32_t type, uint32_t *status = nullptr) {
        dstx_report *report = started_report();
        const std::string path = dir_ + "/report.txt";
        // Without a status pointer the call must succeed; with one, the caller judges the result.
        const uint32_t got = dstx2_report_get(report, type, path.c_str(), 0, &m_.text);
        if (status != nullptr)
            *status = got;
        else
            EXPECT_EQ(got, 0u) << m_.str();
        // The report is finished and destroyed before its file is read back.
        end(report);
        return read_file(path);
    }
    // One BLOB of `data`: its tag.
    Bytes store(const Bytes &data) {
        // The order is create, start, hand over the buffer, read the tag, finish, destroy. The tag
        // is taken while the store is still open.
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, kPlain, &m_.text), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        // The call takes a non-const pointer, hence the cast. The memory stays the vector's, and
        // it is detached below before the buffer is destroyed.
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_detach(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        // A tag is passed as a length byte followed by that many bytes. A width of 32, for
        // example, needs 33 bytes with 32 in the first, which must be set before the call.
        Bytes tag(1 + width_);
        tag[0] = static_cast<uint8_t>(width_);
        EXPECT_EQ(dstx2_store_tag(store, 0, reinterpret_cast<dstx_tag *>(tag.data()), &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_destroy(store, 0, &m_.text), 0u) << m_.str();
        // Drops the length byte, leaving the raw tag that hex() turns into the report's text.
        return Bytes(tag.begin() + 1, tag.end());
    }
    // Repeatable xorshift bytes: the same seed and length give the same data. The multiplier is
    // odd, so different seeds start from different states, and the tests that count or list BLOBs
    // need their data to differ.
    static Bytes data(uint32_t seed, size_t length) {
        Bytes bytes(length);
        // The product wraps modulo 2^32. Adding 1 keeps seed 0 from giving state 0, from which
        // xorshift would produce nothing but zeros.
        uint32_t x = seed * 2654435761u + 1;
        for (auto &b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return bytes;
    }

    std::unique_ptr<StorageServer> server_;
    Client client_;
    // Borrowed from client_, which closes it; never close it separately.
    dstx_session *session_ = nullptr;
    size_t width_ = 0;
};

TEST_F(Dstx2Report, EveryRecordKindWritesItsReportOverALongerOlderFile) {
    // The BLOBs and connections kinds are left out because they have tests of their own.
    const struct {
        int32_t type;
        const char *line;  // a line only that kind's record fills
    } kinds[] = {
        {DSTX2_REPORT_TYPE_FULL, "Report field 17"},    {DSTX2_REPORT_TYPE_SUMMARY, "Report field 17"},
        {DSTX2_REPORT_TYPE_QUICK, "Report field 17"},   {DSTX2_REPORT_TYPE_INDEX, "Report field 23"},
        {DSTX2_REPORT_TYPE_SETTINGS, "Report field 0"}, {DSTX2_REPORT_TYPE_STATS, "State 41"},
    };
    (void)store(data(1, 100000));
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.type);
        // Must be the path report_text() writes, and longer than any report, or no X could survive
        // to reveal a file that was not emptied. The temporary stream closes at the end of this
        // statement, before the report opens the file.
        std::ofstream(dir_ + "/report.txt") << std::string(400000, 'X');
        const std::string text = report_text(kind.type);
        // With position 0, rfind can match only at the very start, so this is a "starts with"
        // check.
        EXPECT_EQ(text.rfind("Report ", 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("Strathom creation"), std::string::npos);
        EXPECT_NE(text.find("Strathom server start"), std::string::npos);
        EXPECT_NE(text.find(kind.line), std::string::npos);
        EXPECT_EQ(text.find("XXXX"), std::string::npos) << "the older report's tail is left";
    }
}

TEST_F(Dstx2Report, RefusalsComeInTheirOrder) {
    dstx_report *report = nullptr;
    ASSERT_EQ(dstx2_report_create(session_, 0, &report, &m_.text), 0u) << m_.str();
    // No call may create this file; the check near the end of the test looks for it.
    const std::string path = dir_ + "/never.txt";
    // The type is checked before the started state.
    EXPECT_EQ(dstx2_report_get(report, 3, path.c_str(), 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_report_get() failed: An invalid report type was requested.");
    EXPECT_EQ(dstx2_report_get(report, DSTX2_REPORT_TYPE_FULL, path.c_str(), 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_report_get() failed: Report not started.");
    // The report is still not started, yet the status is that of a bad argument, so the file name
    // too is checked before the started state.
    EXPECT_EQ(dstx2_report_get(report, DSTX2_REPORT_TYPE_FULL, nullptr, 0, &m_.text), 142949813u);
    m_.reset();
    EXPECT_EQ(dstx2_report_get(nullptr, DSTX2_REPORT_TYPE_FULL, path.c_str(), 0, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "dstx2_report_get() failed: NULL report context passed.");
    EXPECT_EQ(dstx2_report_finish(report, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_report_finish() failed: Report not started.");
    ASSERT_EQ(dstx2_report_start(report, 0, &m_.text), 0u) << m_.str();
    // The refused second start leaves the report started, as the later get and end() need.
    EXPECT_EQ(dstx2_report_start(report, 0, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_report_start() failed: Report already started.");
    // A file that cannot be opened is a file error; the context stays started.
    const std::string missing = dir_ + "/no/such/dir/report.txt";
    EXPECT_EQ(dstx2_report_get(report, DSTX2_REPORT_TYPE_SUMMARY, missing.c_str(), 0, &m_.text), 119553621u);
    m_.reset();
    // None of the refused calls above left a file behind.
    EXPECT_FALSE(std::ifstream(path).good());
    // end() expects finish to succeed, which proves that the failed open did not end the started
    // state.
    end(report);
}

TEST_F(Dstx2Report, TheBlobsReportListsEveryStoredBlob) {
    std::vector<Bytes> tags;
    for (uint32_t i = 0; i < 3; ++i)
        tags.push_back(store(data(10 + i, 5000 + 1000 * i)));
    // The three BLOBs have 5000, 6000 and 7000 bytes from seeds 10, 11 and 12, so three different
    // tags must appear.
    const std::string text = report_text(DSTX2_REPORT_TYPE_BLOBS);
    EXPECT_NE(text.find("STRATHOM BLOBS REPORT"), std::string::npos) << text;
    for (const Bytes &tag : tags)
        EXPECT_NE(text.find(hex(tag)), std::string::npos) << hex(tag) << "\n" << text;
}

TEST_F(Dstx2Report, TheConnectionsReportNamesOnlyVirtualServersWithConnections) {
    // The fixture's own client is the connection on "secure" that the report has to show.
    const std::string text = report_text(DSTX2_REPORT_TYPE_CONNECTIONS);
    EXPECT_NE(text.find("<DSTXConnectionsReport"), std::string::npos) << text;
    EXPECT_NE(text.find("</DSTXConnectionsReport>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Id>secure</Id>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<Id>plain</Id>"), std::string::npos) << text;
}

TEST_F(Dstx2Report, StatisticsMirrorTheServersCounters) {
    dstx_statistics *statistics = nullptr;
    ASSERT_EQ(dstx2_statistics_create(session_, 0, &statistics, &m_.text), 0u) << m_.str();
    dstx2_statistics_record record;
    // A pattern no counter is likely to hold: the refused get must leave each 64-bit value as it
    // was.
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(dstx2_statistics_get(statistics, &record, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_statistics_get() failed: Statistics not started.");
    for (uint64_t value : record.value)
        EXPECT_EQ(value, 0xABABABABABABABABull);
    ASSERT_EQ(dstx2_statistics_start(statistics, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_statistics_get(statistics, &record, 0, &m_.text), 0u) << m_.str();
    // Saved now because the second get overwrites the record. Value 0 counts bytes and value 2
    // counts BLOBs, and only their growth is compared, so the server need not start from zero.
    const uint64_t bytes_before = record.value[0], blobs_before = record.value[2];
    ASSERT_EQ(dstx2_statistics_finish(statistics, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_statistics_destroy(statistics, 0, &m_.text), 0u) << m_.str();

    (void)store(data(20, 70000));
    (void)store(data(21, 30000));
    ASSERT_EQ(dstx2_statistics_create(session_, 0, &statistics, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_statistics_start(statistics, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_statistics_get(statistics, &record, 0, &m_.text), 0u) << m_.str();
    // The two BLOBs add 70000 + 30000 = 100000 bytes.
    EXPECT_EQ(record.value[0] - bytes_before, 100000u);
    EXPECT_EQ(record.value[2] - blobs_before, 2u);
    EXPECT_GT(record.value[1], 0u);
    EXPECT_EQ(record.value[24], 0u);
    for (int i = 27; i <= 36; ++i)
        EXPECT_EQ(record.value[i], 0u) << i;
    EXPECT_EQ(dstx2_statistics_finish(statistics, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_statistics_destroy(statistics, 0, &m_.text), 0u) << m_.str();
    // The Stats report of the same server carries the same counters.
    const std::string text = report_text(DSTX2_REPORT_TYPE_STATS);
    // The "= " before and the line end after pin the whole number, so 100000 would not match
    // inside 1100000 or 1000001. Nothing may be stored between the get and this report.
    EXPECT_NE(text.find("= " + std::to_string(record.value[0]) + "\n"), std::string::npos);
}

TEST_F(Dstx2Report, TerminateChecksItsIdentifierAndEndsTheOtherClients) {
    dstx_terminate *terminate = nullptr;
    ASSERT_EQ(dstx2_terminate_create(session_, 0, &terminate, &m_.text), 0u) << m_.str();
    // Identifiers are passed as text. Zero, a non-number and null share one status; the message
    // here also ends in a line feed, unlike the other refusals checked in these tests.
    EXPECT_EQ(dstx2_terminate_connection_id(terminate, "0", 0, &m_.text), 142949813u);
    EXPECT_EQ(m_.take(), "dstx2_terminate_connection_id() failed: Connection identifier cannot be 0.\n");
    EXPECT_EQ(dstx2_terminate_connection_id(terminate, "abc", 0, &m_.text), 142949813u);
    m_.reset();
    EXPECT_EQ(dstx2_terminate_connection_id(terminate, nullptr, 0, &m_.text), 142949813u);
    m_.reset();
    // An identifier no connection has.
    EXPECT_NE(dstx2_terminate_connection_id(terminate, "987654321", 0, &m_.text), 0u);
    m_.reset();

    Client other;
    // A second connection to the same server, for the fixture's client to end.
    other.open(server_->port());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(dstx2_terminate_all_connections(terminate, 0, &m_.text), 0u) << m_.str();
    dstx_statistics *statistics = nullptr;
    // Create and start still succeed on the ended session; the termination shows at the get.
    ASSERT_EQ(dstx2_statistics_create(other.session, 0, &statistics, &other.m.text), 0u) << other.m.str();
    ASSERT_EQ(dstx2_statistics_start(statistics, 0, &other.m.text), 0u) << other.m.str();
    dstx2_statistics_record record{};
    // Until the server cuts the connection at the deadline it answers every request
    // with the termination.
    const uint32_t first = dstx2_statistics_get(statistics, &record, 0, &other.m.text);
    // Either status is accepted, since the get may run before or after the connection is cut.
    EXPECT_TRUE(first == 166155565u || first == 8107160u) << first << " " << other.m.str();
    other.m.reset();
    // Destroyed without a finish, which must work even though the get failed.
    EXPECT_EQ(dstx2_statistics_destroy(statistics, 0, &other.m.text), 0u) << other.m.str();
    other.close();
    EXPECT_EQ(dstx2_terminate_destroy(terminate, 0, &m_.text), 0u) << m_.str();
    // The caller's own connection stays.
    EXPECT_NE(report_text(DSTX2_REPORT_TYPE_STATS).find("Strathom creation"), std::string::npos);
}

// A server on another loopback address sees its clients come from 127.0.0.1: they are
// not on its own host, so it refuses them the connections report and terminate.
class Dstx2ReportRemotePeer : public dstx_test::HandleTest {};

TEST_F(Dstx2ReportRemotePeer, ConnectionsReportAndTerminateAreForLocalPeersOnly) {
    StorageServer server(dir_, 0, 0, "127.0.0.2");
    // Round 0 asks for the connections report and round 1 for the termination, each on a fresh
    // client.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Client client;
        client.open(server.port(), "127.0.0.2");
        ASSERT_FALSE(HasFatalFailure());
        uint32_t status = 0;
        if (round == 0) {
            dstx_report *report = nullptr;
            ASSERT_EQ(dstx2_report_create(client.session, 0, &report, &m_.text), 0u) << m_.str();
            ASSERT_EQ(dstx2_report_start(report, 0, &m_.text), 0u) << m_.str();
            const std::string path = dir_ + "/connections.txt";
            status = dstx2_report_get(report, DSTX2_REPORT_TYPE_CONNECTIONS, path.c_str(), 0, &m_.text);
            // The null message pointer leaves the refusal's text in m_ for the check after the
            // branches; the terminate branch does the same.
            EXPECT_EQ(dstx2_report_destroy(report, 0, nullptr), 0u);
        } else {
            dstx_terminate *terminate = nullptr;
            ASSERT_EQ(dstx2_terminate_create(client.session, 0, &terminate, &m_.text), 0u) << m_.str();
            status = dstx2_terminate_all_connections(terminate, 0, &m_.text);
            EXPECT_EQ(dstx2_terminate_destroy(terminate, 0, nullptr), 0u);
        }
        EXPECT_EQ(status, 111455874u) << m_.str();
        EXPECT_NE(m_.take().find("is not allowed"), std::string::npos);
        client.close();
    }
}

}  // namespace

}  // namespace dstx2_report_test
