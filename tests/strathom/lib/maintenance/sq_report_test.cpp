// Reports: distribution buckets, the text of the header lines, the BLOBs table and
// the XML connections report, unknown types, and a record generated from a real
// store (written out as "name = value" lines).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_statistics.h"
#include "files/o_stream.h"
#include "maintenance/sq_report.h"
#include "strathom/lib/blob/parsed_store_fixture.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_report_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// An output stream that collects its text.
struct Text {
    // The rope is declared before the stream and so exists first; text written to the stream then
    // gathers in the rope.
    Text() : rope(rope_create("")), stream(o_stream_create()) { os_att_rope(stream, rope); }
    // The stream goes first because the rope is still attached to it.
    ~Text() {
        o_stream_destroy(stream);
        rope_destroy(rope);
    }
    // A copy would hold the same two pointers, and both objects would destroy them.
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    std::string str() const { return rope_get_string(static_cast<const rope_t *>(rope)); }
    // Splits at newlines. A newline at the very end adds no further entry, but an empty line is
    // kept: "a\n\n" gives "a" and "".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    rope_t *rope;
    o_stream_t *stream;
};

class ReportTextTest : public ::testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
    // The report is released while the error stack support is still up, then that support is shut
    // down.
    void TearDown() override {
        sq_report_destroy(report_);
        es_finalise();
    }
    sq_report_t *report_ = sq_report_create();
};

// A value above 10^(k-1) and up to 10^k lands in field base + k, with 1 falling in the first
// bucket. For base 38, 10 gives 39, 11 gives 40 and 1000000000 gives 47; anything larger shares
// field 48. Zero has a field of its own only with base 27, and 4294967295 is not counted with base
// 38.
TEST_F(ReportTextTest, ValuesFallIntoTheirDecadeBuckets) {
    struct Case {
        uint32_t base;
        uint64_t value;
        int field;  // -1: not counted
    };
    const Case cases[] = {
        {38, 10, 39},          {38, 11, 40},          {38, 1, 39},         {38, 100, 40},
        {38, 101, 41},         {38, 1000000000, 47},  {38, 1000000001, 48}, {38, 4294967294ull, 48},
        {38, 4294967295ull, -1}, {38, 0, -1},         {27, 0, 27},          {27, 10, 28},
        {27, 11, 29},          {27, 4294967294ull, 37},
    };
    for (const Case &c : cases) {
        // A new report for each case means that a single field can be 1, and the loop over all
        // fields also catches a count that lands in the other distribution.
        sq_report_t *r = sq_report_create();
        sq_report_add_to_distribution(r, c.base, c.value);
        for (uint32_t i = 0; i < SQ_REPORT_FIELD_COUNT; ++i)
            EXPECT_EQ(sq_report_get_field(r, i), static_cast<int>(i) == c.field ? 1 : 0)
                << "base " << c.base << " value " << c.value << " field " << i;
        sq_report_destroy(r);
    }
    // 30 lies among the buckets of the distribution that starts at 27 but is not itself a base, so
    // it is refused.
    EXPECT_ASSERTION(sq_report_add_to_distribution(report_, 30, 1), "Unknown distribution.");
    EXPECT_ASSERTION(sq_report_get_field(report_, 122), "Unknown report field.");
    EXPECT_ASSERTION(sq_report_get_statistic(report_, 594), "Unknown statistic.");
}

TEST_F(ReportTextTest, TypeNames) {
    EXPECT_STREQ(sq_report_type_name(0), "Full");
    EXPECT_STREQ(sq_report_type_name(5), "BLOBs");
    EXPECT_STREQ(sq_report_type_name(8), "Stats");
    // A type without a name gives a null pointer, not an empty string, so a caller has to test for
    // it before printing.
    EXPECT_EQ(sq_report_type_name(3), nullptr);
    EXPECT_EQ(sq_report_type_name(4), nullptr);
    EXPECT_EQ(sq_report_type_name(9), nullptr);
}

TEST_F(ReportTextTest, HeaderLinesNameAbsentTimes) {
    Text text;
    const datetime_t created = datetime_pack(2021, 3, 5, 10, 20, 30);
    // The three zeros stand for absent times. Each prints its own wording below: "None.",
    // "Unknown." and "Not running."
    sq_report_write_header(text.stream, created, 0, 0, 0, SQ_REPORT_LABEL_WIDTH);
    const std::vector<std::string> lines = text.lines();
    ASSERT_EQ(lines.size(), 6u);
    // The label is padded to 33 characters and followed by "= ", 35 in all. What comes after is
    // left unchecked.
    EXPECT_EQ(lines[0].substr(0, 35), "Report                           = ");
    char when[DATETIME_TEXT_SIZE];
    datetime_format(created, when);
    EXPECT_EQ(lines[1], std::string("Strathom creation                = ") + when);
    EXPECT_EQ(lines[2], "Strathom last structure upgrade  = None.");
    EXPECT_EQ(lines[3], "Strathom opened                  = Unknown.");
    EXPECT_EQ(lines[4], "Strathom server start            = Not running.");
    EXPECT_EQ(lines[5], "");
}

TEST_F(ReportTextTest, TheBlobsTableIsSizedByTheTagWidth) {
    Text text;
    sq_report_blobs_header("/store/", 20, 0, 0, 0, 0, text.stream);
    sq_report_blob_row_t *row = sq_report_blob_row_create(20);
    // The tag bytes run from A0 to B3, all different, so a swapped or dropped byte shows in the
    // printed text.
    for (uint64_t i = 0; i < 20; ++i)
        row->tag[i] = static_cast<uint8_t>(0xA0 + i);
    row->sequence = 7;
    row->blob_references = 2;
    row->length = 12345;
    row->chunklets = 9;
    row->unique_clusters = 3;
    row->lowest_cluster = 4;
    row->highest_cluster = 8;
    // The row prints the counter as its position and then advances it, so the caller passes the
    // same variable for each row. Here it prints 1 and leaves 2.
    uint64_t counter = 1;
    sq_report_blob_row(row, &counter, text.stream, 20);
    sq_report_blob_row_destroy(row);
    sq_report_blobs_footer(20, text.stream);
    EXPECT_EQ(counter, 2u);
    const std::vector<std::string> lines = text.lines();
    // The width follows the tag: two hex digits for each of 20 bytes plus 95 for the other columns
    // makes 135.
    const std::string separator(135, '=');
    ASSERT_GE(lines.size(), 14u);
    EXPECT_EQ(lines[0], separator);
    EXPECT_EQ(lines[1], "STRATHOM BLOBS REPORT");
    EXPECT_EQ(lines[2], separator);
    EXPECT_EQ(lines[9], "BLOB Statistics for /store/");
    EXPECT_EQ(lines[10].size(), 113u + 1 + 9 + 8);
    // The tag column is 40 characters wide, the rest as in the header.
    EXPECT_EQ(lines[11].find("BLOB Tag"), 32u);
    EXPECT_EQ(lines[12], separator);
    const std::string &printed = lines[13];
    // Twenty bytes print as 40 hex digits and a space. The position follows, right-aligned in nine
    // characters with another space.
    EXPECT_EQ(printed.substr(0, 41), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3 ");
    EXPECT_EQ(printed.substr(41, 10), "        1 ");
    EXPECT_EQ(lines.back(), separator);
}

TEST_F(ReportTextTest, TheConnectionsReport) {
    const datetime_t when = datetime_pack(2024, 1, 2, 3, 4, 5);
    char time[DATETIME_TEXT_SIZE];
    datetime_format(when, time);
    const std::string opening = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                                "<DSTXConnectionsReport version=\"2\" time=\"" + time + "\">\n";
    {
        Text text;
        // Begin writes the XML declaration and opens the root element, end closes it. Without
        // entries between them the result is still a complete document, and no newline follows the
        // closing tag.
        sq_report_connections_begin(when, text.stream);
        sq_report_connections_end(text.stream);
        EXPECT_EQ(text.str(), opening + "</DSTXConnectionsReport>");
    }
    Text text;
    sq_report_connections_begin(when, text.stream);
    // The name holds all four characters that the expected text shows escaped: the two angle
    // brackets, the ampersand and the double quote.
    const sq_report_connection_t entry{"7", "a<b>&\"c\"", 3};
    sq_report_connections_entry(&entry, text.stream);
    sq_report_connections_end(text.stream);
    EXPECT_EQ(text.str(), opening +
                              "<Connection>\n\t<Id>7</Id>\n\t<Name>a&lt;b&gt;&amp;&quot;c&quot;</Name>\n"
                              "\t<Count>3</Count>\n</Connection>\n</DSTXConnectionsReport>");
}

class ReportStoreTest : public tl_test::ParsedStoreTest {
protected:
    // The base fixture is set up first, then the store is created and a transaction begun, because
    // the reports are generated inside `transaction_`.
    void SetUp() override {
        ParsedStoreTest::SetUp();
        create_and_open();
        begin();
    }
    // The report is released before the base fixture takes the store down.
    void TearDown() override {
        sq_report_destroy(report_);
        ParsedStoreTest::TearDown();
    }
    sq_report_t *report_ = sq_report_create();
};

TEST_F(ReportStoreTest, AnUnknownTypeFailsWithItsEmptyName) {
    // Type 5 has a name but is refused here like the unknown ones; only its error text differs,
    // with "blobs" in lower case. The others leave the name empty, which puts two spaces into the
    // message.
    for (uint32_t type : {3u, 4u, 5u, 99u}) {
        errstack_t *error = sq_report_generate_in_transaction(report_, log_, transaction_, type);
        const std::string name = type == 5 ? "blobs" : "";
        tl_test::expect_error(error, SQ_ERROR_UNSUPPORTED,
                              {"Unknown report type.", "Error generating " + name + " report."});
    }
}

TEST_F(ReportStoreTest, AFullReportCountsEveryBlobAndChunklet) {
    store_blob(chunklets(1, 20), tag(1));
    store_blob(chunklets(2, 30), tag(2));
    // Read before generating, so the check holds whatever the counter already stood at.
    const int64_t before = stat(SQ_STAT_OP_REPORT_COUNT);
    ASSERT_TRUE(ok(sq_report_generate_in_transaction(report_, log_, transaction_, SQ_REPORT_FULL)));
    EXPECT_EQ(stat(SQ_STAT_OP_REPORT_COUNT), before + 1);
    // Fields 39 and 28 are the first buckets after bases 38 and 27, which take values from 1 to
    // 10. A reference count of one falls there.
    EXPECT_EQ(sq_report_get_field(report_, 39), 2);  // two BLOBs with one reference
    EXPECT_EQ(sq_report_get_field(report_, 28), 50);  // fifty chunklets with one
    EXPECT_EQ(sq_report_get_field(report_, 17), static_cast<int64_t>(sq_strathom_get_tag_width(store_)));
    EXPECT_GE(sq_report_get_field(report_, 97), 1);
    EXPECT_GE(sq_report_get_field(report_, 14), 1);
    // Every chunklet is indexed once; the buckets are those of all cycles.
    EXPECT_EQ(sq_report_get_field(report_, 26), 50);
    EXPECT_GE(sq_report_get_field(report_, 23), 1);
    // The total is the number of cycles times field 8, so it covers the whole index and not just
    // the part in use.
    EXPECT_EQ(sq_report_get_field(report_, 24), sq_report_get_field(report_, 23) * sq_report_get_field(report_, 8));
    EXPECT_GT(sq_report_get_field(report_, 11), 0);
    EXPECT_EQ(sq_report_get_field(report_, 86), sq_report_get_field(report_, 11));
    EXPECT_EQ(sq_report_get_field(report_, 87), sq_strathom_get_setting(store_, SQ_SETTINGS_CLUSTER_BODY_SIZE));
    // The report's own copy of the statistics already includes this run, so the operation is
    // counted before the statistics are copied.
    EXPECT_EQ(sq_report_get_statistic(report_, SQ_STAT_OP_REPORT_COUNT), before + 1);
    EXPECT_EQ(sq_report_get_setting(report_, SQ_SETTINGS_REFERENCE_COUNTING), 1);
    EXPECT_NE(report_->opened_time, 0u);
    // Memory: the default bank (bytes at most its peak), the index cache mode and its
    // cycles by mode.
    EXPECT_GT(sq_report_get_field(report_, 49), 0);
    EXPECT_GE(sq_report_get_field(report_, 50), sq_report_get_field(report_, 49));
    EXPECT_EQ(sq_report_get_field(report_, 59), sq_strathom_get_index_cache_mode(store_));
    // The five mode fields must add up to the total number of cycles, so a cycle left out or
    // counted twice would show.
    int64_t cycles = 0;
    for (uint32_t field : {60u, 61u, 62u, 71u, 72u})
        cycles += sq_report_get_field(report_, field);
    EXPECT_EQ(cycles, sq_report_get_field(report_, 23));

    Text text;
    ASSERT_TRUE(ok(sq_report_write(report_, text.stream)));
    const std::string written = text.str();
    // Searching backwards from position 0 can match only at the start, which makes this a test of
    // the prefix.
    EXPECT_EQ(written.rfind("Report                           = ", 0), 0u);
    // The leading newline ties the match to the start of a line, and the trailing one keeps a
    // value such as 20 from passing for 2.
    EXPECT_NE(written.find("\nReport field 39                  = 2\n"), std::string::npos);
    EXPECT_NE(written.find("\nSQ_STAT_OP_REPORT_COUNT"), std::string::npos);
    EXPECT_NE(written.find("\nState 41                         = "), std::string::npos);
}

TEST_F(ReportStoreTest, TheLocalBlobsTableShowsTheClustersFromEachHeader) {
    store_blob(chunklets(3, 80), tag(1));  // more than one cluster
    store_blob(chunklets(4, 5), tag(2));
    sq_blob_iterator_t *it = sq_blob_tree_iterate_from(sq_strathom_get_blob_tree(store_), nullptr, SQ_BLOB_LOCK_READ);
    Text text;
    // A failure here does not end the test, so the iterator below is still destroyed.
    EXPECT_TRUE(ok(sq_report_blobs(transaction_, it, text.stream, log_)));
    sq_blob_iterator_destroy(it);
    const std::vector<std::string> lines = text.lines();
    const uint64_t width = sq_strathom_get_tag_width(store_);
    const std::string separator(2 * width + 95, '=');
    ASSERT_GE(lines.size(), 16u);
    EXPECT_EQ(lines.back(), separator);
    // The last line is the separator and the two rows stand before it, so the first BLOB is the
    // third line from the end. With 13 lines of heading that makes the 16 required above.
    const std::string first = lines[lines.size() - 3];
    // The tag is cut off first, since its hex digits could be read as part of a number. Reading
    // with >> then skips the padding between the columns.
    std::istringstream fields(first.substr(2 * width));
    uint64_t position = 0, sequence = 0, refs = 0, length = 0, count = 0, unique = 0, lowest = 0, highest = 0;
    fields >> position >> sequence >> refs >> length >> count >> unique >> lowest >> highest;
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(refs, 1u);
    EXPECT_EQ(count, 80u);
    // The 80 chunklets span several clusters, so the lowest and highest cluster have to differ.
    // Equal values would mean that the columns were not worked out from the whole list.
    EXPECT_GE(unique, 2u);
    EXPECT_GE(lowest, 1u);
    EXPECT_GT(highest, lowest);
}

}  // namespace

}  // namespace sq_report_test
