// The retrieve stream on a real store: reads at and past the end, chunklets cut by
// reads fetched once, exact bytes across chunklets, seeks, pattern runs, read-ahead,
// a damaged copy served from another copy, the final hash check, and the stores and
// arguments it refuses.
#include "blob/sq_retrieve_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "base/tl_observe.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_meta_data.h"
#include "retrieve_stream_fixture.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"

namespace sq_retrieve_stream_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;
using tl_test::Piece;

// Adds nothing of its own: the stream, log, transaction and store, and helpers such as start(),
// store_blob() and open_stream(), are inherited. The derived class only gives these tests their
// own suite name.
class RetrieveStreamTest : public tl_test::RetrieveStreamStoreTest {};

// The range is not clamped, so offset + length must not pass data.size(); callers that may run
// over the end shorten the length with std::min first.
Bytes slice(const Bytes &data, uint64_t offset, uint64_t length) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Writes two upper-case digits a byte, high half first, so 0x3D becomes "3D". The result is
// compared with tags inside error texts and observed values, so the letter case matters.
std::string hex(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

// Covers the end reached in three ways: by a seek exactly to it, by a seek 500 bytes beyond it,
// and by a positioned read that starts there. The seeks themselves must succeed; only the byte
// count tells the caller that nothing is left.
TEST_F(RetrieveStreamTest, AReadAtOrPastTheEndGivesNothingAndNoError) {
    start();
    const Bytes data = store_blob(1, data_pieces(10, 3, 4000));
    open_stream(1);
    EXPECT_EQ(sq_retrieve_stream_get_length(stream_), data.size());
    ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, data.size())));
    EXPECT_TRUE(sq_retrieve_stream_at_end(stream_));
    EXPECT_TRUE(read(100).empty());
    ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, data.size() + 500)));
    EXPECT_TRUE(read(100).empty());
    // Starts at 1 so that a call that forgets to set the count on an empty read fails the check
    // for 0.
    uint64_t got = 1;
    Bytes out(10);
    EXPECT_TRUE(ok(sq_retrieve_stream_read_at(stream_, log_, data.size(), out.data(), out.size(), &got)));
    EXPECT_EQ(got, 0u);
}

TEST_F(RetrieveStreamTest, TwoSmallReadsInsideOneChunkletFetchItOnce) {
    start();
    const Bytes data = store_blob(2, data_pieces(20, 2, 4000));
    open_stream(2);
    // Job counts are compared with this value, so jobs run before the first read do not matter.
    const uint64_t before = jobs();
    // Chunklets are 4000 bytes here, so bytes 0 to 999 and 1000 to 1999 both lie in the first one.
    // The first read must fetch it with one job and keep the rest for the second.
    EXPECT_EQ(read(1000), slice(data, 0, 1000));
    EXPECT_EQ(jobs(), before + 1);
    EXPECT_EQ(read(1000), slice(data, 1000, 1000));
    EXPECT_EQ(jobs(), before + 1);  // served from the partial buffer
    EXPECT_EQ(sq_retrieve_stream_tell(stream_), 2000u);
}

TEST_F(RetrieveStreamTest, ReadsFromMidChunkletToMidChunkletGiveExactlyTheBytes) {
    start();
    std::vector<Piece> pieces = data_pieces(30, 6, 3000);
    // Inserted as the fourth piece, this run of a repeated four-byte word covers bytes 9000 to
    // 12999. With six chunklets of 3000 bytes around it the total is 6 * 3000 + 4000 = 22000.
    pieces.insert(pieces.begin() + 3, Piece{{}, 0x44332211, 4000});
    const Bytes data = store_blob(3, pieces);
    ASSERT_EQ(data.size(), 22000u);
    open_stream(3);
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // Chunklets start at 0, 3000, 6000, 9000 (the pattern), 13000, 16000 and 19000. So {2999, 2}
    // straddles one boundary, {8500, 6000} runs over the whole pattern into the data after it,
    // {9000, 100} stays inside the pattern, {3000, 3000} is exactly one chunklet and {21999, 1} is
    // the last byte.
    static constexpr Case cases[] = {{1500, 7000}, {2999, 2}, {0, 22000}, {8500, 6000}, {21999, 1}, {100, 21000},
                                     {9000, 100},  {3000, 3000}};
    for (const Case &c : cases) {
        // The filler makes bytes that the read counted but did not write show up in the
        // comparison.
        Bytes out(c.length, 0xEE);
        uint64_t got = 0;
        ASSERT_TRUE(ok(sq_retrieve_stream_read_at(stream_, log_, c.offset, out.data(), c.length, &got)));
        EXPECT_EQ(got, c.length);
        EXPECT_EQ(out, slice(data, c.offset, c.length)) << c.offset << " " << c.length;
    }
    // Sequential reads that cut chunklets give the same bytes as one read.
    ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, 700)));
    Bytes joined;
    while (!sq_retrieve_stream_at_end(stream_)) {
        // 1234 divides neither chunklet size, so from 700 the reads end at 1934, 3168 and so on,
        // inside chunklets, and the next read has to go on from the cut.
        Bytes part = read(1234);
        // An empty part before the end would keep the loop running for ever; the assertion leaves
        // the test instead.
        ASSERT_FALSE(part.empty());
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, slice(data, 700, data.size() - 700));
}

TEST_F(RetrieveStreamTest, RandomReadsEqualTheBytesStored) {
    start();
    std::vector<Piece> pieces = data_pieces(40, 20, 4000);
    // The zero word stands for 3500 zero bytes at 28000 to 31499, which brings the BLOB to 83500
    // bytes.
    pieces.insert(pieces.begin() + 7, Piece{{}, 0, 3500});  // a hole
    const Bytes data = store_blob(4, pieces);
    for (uint32_t mode : {SQ_RETRIEVE_STREAM_UNBUFFERED, SQ_RETRIEVE_STREAM_BUFFERED}) {
        open_stream(4, mode);
        // A fixed seed for each mode makes a failure repeatable; the printed index then identifies
        // the read.
        std::mt19937_64 random(mode + 7);
        for (int i = 0; i < 60; ++i) {
            const uint64_t offset = random() % data.size();
            const uint64_t length = 1 + random() % 20000;
            // Every third read, the first included, starts at a random offset. The others go on
            // where the last one stopped, so both jumps and sequential state left by earlier reads
            // are covered.
            if (i % 3 == 0) {
                ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, offset)));
            }
            const uint64_t at = sq_retrieve_stream_tell(stream_);
            const Bytes got = read(length);
            // A read may ask for more than is left, so the expected slice is cut at the end of the
            // data. When the position is already the end, the slice is empty and so must the read
            // be.
            ASSERT_EQ(got, slice(data, at, std::min<uint64_t>(length, data.size() - at))) << i;
        }
        // The pointer is cleared together with the close, so stream_ does not refer to a closed
        // stream before the next mode opens one or when the test ends.
        sq_retrieve_stream_close(stream_);
        stream_ = nullptr;
    }
}

// The ten chunklets hold 40000 bytes. The first read asks for only 100 of them but must fetch all
// of them, because the job count may not rise again while the rest is read in parts of 777.
TEST_F(RetrieveStreamTest, ABufferedSmallReadFillsTheReadAheadAndLaterReadsFetchNothing) {
    start();
    const Bytes data = store_blob(5, data_pieces(50, 10, 4000));
    open_stream(5, SQ_RETRIEVE_STREAM_BUFFERED);
    const uint64_t before = jobs();
    EXPECT_EQ(read(100), slice(data, 0, 100));
    const uint64_t after_first = jobs();
    EXPECT_GT(after_first, before);
    Bytes rest;
    while (!sq_retrieve_stream_at_end(stream_)) {
        Bytes part = read(777);
        rest.insert(rest.end(), part.begin(), part.end());
    }
    EXPECT_EQ(rest, slice(data, 100, data.size() - 100));
    EXPECT_EQ(jobs(), after_first);
}

TEST_F(RetrieveStreamTest, ADamagedCopyIsFlaggedAndTheReadServedFromAnotherCopy) {
    start();
    std::vector<Piece> bad = data_pieces(60, 4, 4000);
    bad[2].damaged = true;
    // Both BLOBs are stored under the same tag with the same content, and only this first instance
    // has a damaged third chunklet (bytes 8000 to 11999). The second supplies the expected bytes.
    store_blob(6, bad);
    const Bytes data = store_blob(6, data_pieces(60, 4, 4000));
    open_stream(6);
    // Nothing has read the damaged chunklet yet, so the flag must still be clear; otherwise the
    // switch below would not be shown to come from the read.
    ASSERT_FALSE(sq_retrieve_stream_test_blob_flag(stream_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(read(data.size()), data);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING,
                              "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy..."),
              1u);
    // The damaged instance carries the flag on disk; the stream now reads the sound one.
    EXPECT_FALSE(sq_retrieve_stream_test_blob_flag(stream_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    // Iterating by tag visits every instance that carries it, which is how the instance the stream
    // has left can still be examined.
    sq_blob_iterator_t *all = sq_blob_tree_iterate_tag(sq_strathom_get_blob_tree(store_), tag(6).data(),
                                                       SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_FORWARD);
    int flagged = 0;
    int instances = 0;
    for (;;) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_iterator_next(all, log_, &blob)));
        // The end of the iteration is a null BLOB with no error, so the error check has to come
        // first.
        if (blob == nullptr)
            break;
        ++instances;
        flagged += sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT) ? 1 : 0;
        // Each BLOB the iterator hands out is destroyed here, separately from the iterator.
        sq_blob_destroy(blob);
    }
    sq_blob_iterator_destroy(all);
    EXPECT_EQ(instances, 2);
    EXPECT_EQ(flagged, 1);
}

TEST_F(RetrieveStreamTest, WithoutAnotherCopyADamagedReadFailsAndOnlyReadAndCloseRemain) {
    start();
    std::vector<Piece> bad = data_pieces(70, 3, 4000);
    bad[1].damaged = true;
    store_blob(7, bad);
    open_stream(7);
    Bytes out(12000);
    uint64_t got = 0;
    // The request covers all three chunklets, so it meets the damaged one at 4000 to 7999. No
    // second instance of this tag was stored, so the retry has nothing to turn to and the error
    // reaches the caller.
    errstack_t *error = sq_retrieve_stream_read(stream_, log_, out.data(), out.size(), &got);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    // The last entry is the outermost one, added around the cause, and it names the BLOB by its
    // tag.
    EXPECT_EQ(tl_test::entries(error).back(), "Error retrieving BLOB " + hex(tag(7)) + ".");
    es_destroy(error);
    // After a failed read the stream is in an error state in which even plain queries such as the
    // offset and the length assert.
    EXPECT_ASSERTION(sq_retrieve_stream_tell(stream_), "Attempt to continue on error.");
    EXPECT_ASSERTION((void)sq_retrieve_stream_get_length(stream_), "Attempt to continue on error.");
}

TEST_F(RetrieveStreamTest, TheFinalHashCheckClearsOrSetsTheFlag) {
    // Set before start() so that the store is created with it. The next test keeps the default of
    // 1, where the same check is refused as unsupported.
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, 0);
    start();
    const Bytes data = store_blob(8, data_pieces(80, 2, 4000));
    open_stream(8);
    const Bytes right = tag(8);
    Bytes wrong = right;
    // One flipped bit is enough to make the hash differ from the tag.
    wrong[0] ^= 1;
    // The wrong hash gives a corruption error and sets the flag. Unlike a failed read, this leaves
    // the stream usable: the flag can be queried and the check repeated, and the right hash then
    // clears it.
    expect_error(sq_retrieve_stream_check_hash(stream_, log_, wrong.data()), SQ_ERROR_CORRUPT,
                 {"Internal reference #96ABE312.", "Final hash check failed.",
                  "BLOB or chunklet data is missing or corrupt.",
                  "Error retrieving BLOB " + hex(right) + "."});
    EXPECT_TRUE(sq_retrieve_stream_test_blob_flag(stream_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_TRUE(ok(sq_retrieve_stream_check_hash(stream_, log_, right.data())));
    EXPECT_FALSE(sq_retrieve_stream_test_blob_flag(stream_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
}

TEST_F(RetrieveStreamTest, TheFinalHashCheckOnTagsThatAreNotHashesIsUnsupported) {
    start();  // BLOBTag 1 by default
    store_blob(9, data_pieces(90, 1, 1000));
    open_stream(9);
    const Bytes hash = tag(9);
    errstack_t *error = sq_retrieve_stream_check_hash(stream_, log_, hash.data());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    es_destroy(error);
}

TEST_F(RetrieveStreamTest, AnAnalysisStoreAndAMissingBlobAreRefused) {
    start();
    store_blob(10, data_pieces(100, 1, 1000));
    // Only tag 10 is stored, so this one cannot be found.
    const Bytes missing = tag(11);
    errstack_t *error =
        sq_retrieve_stream_open(transaction_, log_, missing.data(), missing.size(), 0, nullptr, &stream_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
    sq_settings *settings = sq_strathom_get_settings(store_);
    const int64_t pool = sq_settings_get_integer(settings, SQ_SETTINGS_POOL_TYPE);
    // The setting is changed on the running store after the BLOB was stored, so the refusal must
    // come from the open itself and not from a missing BLOB. The old value is put back afterwards.
    sq_settings_set_integer(settings, SQ_SETTINGS_POOL_TYPE, 1);
    const Bytes present = tag(10);
    expect_error(sq_retrieve_stream_open(transaction_, log_, present.data(), present.size(), 0, nullptr, &stream_),
                 SQ_ERROR_UNSUPPORTED,
                 {"Internal reference #9A1BDFD1.", "Retrieve is unsupported on an analysis Strathom."});
    sq_settings_set_integer(settings, SQ_SETTINGS_POOL_TYPE, pool);
    // Neither refused open may leave a stream behind in the output pointer.
    EXPECT_EQ(stream_, nullptr);
}

TEST(RetrieveStreamBufferSizeTest, HalfRoundedToTheUnitThenTheAlignedUsableSize) {
    // Half of 41943040 is 20971520, which is already a multiple of 4096, so rounding must not take
    // it below that.
    EXPECT_GE(sq_retrieve_stream_get_buffer_size(41943040, 4096), 20971520u);
    EXPECT_GE(sq_retrieve_stream_get_buffer_size(10000, 1000), 5000u);
    // Half of 10000 is 5000, a whole number of 1000-byte units. Alignment may add to it, but by
    // less than 4160 bytes.
    EXPECT_LT(sq_retrieve_stream_get_buffer_size(10000, 1000), 5000u + 4096u + 64u);
}

// Damaged META_DATA on disk: two records that overlap pass the chunklet validation
// but cannot be merged into the data; reading them is code 6, not an assertion.
TEST_F(RetrieveStreamTest, OverlappingMetaDataRecordsAreCorruptNotAnAssertion) {
    start();
    const Bytes region = tl_test::chunklet(910, 50);
    Bytes serialised;
    // Each record covers 50 bytes, so they claim 1300 to 1349 and 1320 to 1369 and share 30 bytes.
    for (const uint64_t offset : {1300u, 1320u}) {
        sq_meta_data_t record{};
        sq_meta_data_initialise(&record, 3, 1, 0, offset, region.data(), region.size());
        Bytes one(region.size() + SQ_META_DATA_HEADER_SIZE);
        ASSERT_EQ(sq_meta_data_serialise(&record, one.data(), one.size()), one.size());
        serialised.insert(serialised.end(), one.begin(), one.end());
    }
    Piece meta{serialised};
    meta.meta = true;
    Piece cut{tl_test::chunklet(912, 2000)};
    // 2000 stored bytes plus two records of 50 give 2100. The lengths add up, so only the offsets
    // are in conflict and the damage is first met when the records are merged.
    cut.extent = 2100;
    store_blob(13, {Piece{tl_test::chunklet(911, 1000)}, meta, cut}, true);
    open_stream(13);
    // The data chunklet the records belong to starts right after the 1000 plain bytes, and the
    // read takes its full extent.
    ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, 1000)));
    Bytes out(2100);
    uint64_t got = 0;
    errstack_t *error = sq_retrieve_stream_read(stream_, log_, out.data(), out.size(), &got);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    es_destroy(error);
}

TEST_F(RetrieveStreamTest, AFilteredBlobReadFromInsideAChunkletAfterAMetaDataRunPutsTheMetaDataBack) {
    start();
    // BLOB bytes: 1000 plain bytes, then a chunklet of 2000 filtered bytes standing for
    // 2050 bytes, the 50 bytes at 1300 being a meta data record kept in the chunklet
    // of meta data listed before it.
    const Bytes region = tl_test::chunklet(900, 50);
    sq_meta_data_t record{};
    sq_meta_data_initialise(&record, 3, 1, 0, 1300, region.data(), region.size());
    Bytes serialised(region.size() + SQ_META_DATA_HEADER_SIZE);
    ASSERT_EQ(sq_meta_data_serialise(&record, serialised.data(), serialised.size()), serialised.size());
    const Bytes plain = tl_test::chunklet(901, 1000);
    const Bytes filtered = tl_test::chunklet(902, 2000);
    Piece meta{serialised};
    meta.meta = true;
    Piece cut{filtered};
    cut.extent = 2050;
    // The order matters: the chunklet of records must come directly before the data chunklet it
    // belongs to. The final argument stores the BLOB as filtered.
    store_blob(12, {Piece{plain}, meta, cut}, true);
    // Builds the unfiltered view: 1000 plain bytes, 300 filtered bytes up to 1299, the record at
    // 1300 to 1349, then the other 1700 filtered bytes. The total is 3050.
    Bytes expected = plain;
    expected.insert(expected.end(), filtered.begin(), filtered.begin() + 300);
    expected.insert(expected.end(), region.begin(), region.end());
    expected.insert(expected.end(), filtered.begin() + 300, filtered.end());
    open_stream(12);
    ASSERT_EQ(sq_retrieve_stream_get_length(stream_), expected.size());
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // {1200, 200} runs through the whole record, {1310, 10} stays inside it, {1349, 2} takes its
    // last byte and the filtered byte after it, and {1100, 1} ends before it.
    static constexpr Case cases[] = {{1200, 200}, {1310, 10}, {1000, 2050}, {0, 3050}, {1349, 2}, {1100, 1}};
    for (const Case &c : cases) {
        ASSERT_TRUE(ok(sq_retrieve_stream_seek(stream_, log_, c.offset)));
        EXPECT_EQ(read(c.length), slice(expected, c.offset, c.length)) << c.offset;
    }
    // Filtered BLOBs are not read back on a store of the playback parser.
    sq_retrieve_stream_close(stream_);
    stream_ = nullptr;
    sq_settings *settings = sq_strathom_get_settings(store_);
    const int64_t parser = sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER);
    // The BLOB was readable a moment ago, so changing the parser setting alone must make the open
    // fail. The old value is restored for whatever still uses the store.
    sq_settings_set_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER, 7);
    const Bytes t = tag(12);
    expect_error(sq_retrieve_stream_open(transaction_, log_, t.data(), t.size(), 0, nullptr, &stream_),
                 SQ_ERROR_UNSUPPORTED, {"Retrieve of filtered BLOBs from a Mocktank is not yet supported."});
    sq_settings_set_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER, parser);
}

TEST_F(RetrieveStreamTest, AnObservedStreamPublishesItsTagLengthAndOffsetUntilClosed) {
    start();
    const Bytes data = store_blob(13, data_pieces(130, 2, 4000));
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    open_stream(13, SQ_RETRIEVE_STREAM_UNBUFFERED, observe);
    read(1234);
    // The values are brought up to date here, after the read, so that the offset shows 1234 and
    // not the position at open.
    ASSERT_TRUE(ok(tl_observe_refresh(observe)));
    const auto value = [&](const char *description) {
        tl_observe_value_t entry{};
        tl_observe_get_value(observe, description, 0, &entry);
        return std::string(entry.value);
    };
    EXPECT_EQ(value("Stream Type"), "Retrieve");
    EXPECT_EQ(value("BLOB Tag"), hex(tag(13)));
    EXPECT_EQ(value("Length"), std::to_string(data.size()));
    EXPECT_EQ(value("Offset"), "1234");
    sq_retrieve_stream_close(stream_);
    stream_ = nullptr;
    // There is no refresh call after the close: closing has to withdraw the values itself, since
    // the observer outlives the stream it was given.
    EXPECT_EQ(value("Stream Type"), "Unavailable");
    EXPECT_EQ(value("Offset"), "Unavailable");
    tl_observe_destroy(observe);
}

}  // namespace sq_retrieve_stream_test
