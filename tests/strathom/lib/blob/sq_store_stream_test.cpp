// Store streams on a real store: BLOBs written in pieces read back byte for byte
// through the retrieve stream after a reopen, the same data deduplicated, cancel and
// abandonment leaving nothing behind, holes filled with zero chunklets, refusals of
// the tag types and shifts that cannot follow, unbuffered writes, observations and
// the stored-BLOB log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "engine/sq_statistics.h"
#include "support/assert_capture.h"
#include "store_stream_fixture.h"

namespace sq_store_stream_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;
using tl_test::random_bytes;

class StoreStreamStoreTest : public tl_test::StoreStreamTest {};

std::string text_of(errstack_t *error) {
    std::string text = error == nullptr ? "" : es_text(error, ES_STYLE_ONE_LINE);
    return text;
}

TEST_F(StoreStreamStoreTest, ReadsBackByteForByteAfterReopen) {
    const Bytes data = random_bytes(7, 300000);
    // Uneven pieces: chunklets end inside writes and the tail buffer carries them on.
    open_stream();
    size_t at = 0;
    for (size_t piece : {1u, 999u, 4097u, 70000u, 33u, 150000u}) {
        write(Bytes(data.begin() + at, data.begin() + at + piece));
        at += piece;
    }
    write(Bytes(data.begin() + at, data.end()), true);
    EXPECT_EQ(sq_store_stream_get_length(stream_), data.size());
    const Bytes tag = finish();
    reopen_session();
    EXPECT_EQ(read_back(tag), data);
}

// Text-like bytes with the odd random run: the metadata filter finds records in them.
Bytes mixed_bytes(uint32_t seed, size_t length) {
    static const char *const words[] = {"block ", "cluster ", "index ", "tag ", "stash ", "journal\n"};
    Bytes data = random_bytes(seed, length);
    for (size_t at = 0; at < length / 2;) {
        for (const char *c = words[data[at + length / 2] % 6]; *c != '\0' && at < length / 2; ++c)
            data[at++] = static_cast<uint8_t>(*c);
    }
    return data;
}

// However a run of bytes is cut into writes (small ones that stay in the tail, large
// ones parsed partly where they lie, one write of everything), the BLOB has the same
// chunklets and tag and reads back byte for byte.
TEST_F(StoreStreamStoreTest, WriteSizesNeverChangeTheChunklets) {
    struct Case {
        uint64_t filter;
        std::vector<size_t> pieces;  // repeated until the data ends
    };
    const Case cases[] = {
        {SQ_STREAM_FILTER_NONE, {1000, 900000}},
        {SQ_STREAM_FILTER_NONE, {33, 1u << 20, 250000}},
        {SQ_STREAM_FILTER_NONE, {70001}},
        {SQ_STORE_FILTER_METADATA, {1000, 900000}},
        {SQ_STORE_FILTER_METADATA, {4097, 1u << 20}},
    };
    const Bytes data = mixed_bytes(21, 3u << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "filter " << c.filter << " first piece " << c.pieces[0]);
        options_.filter_type = c.filter;
        open_stream();
        write(data, true);
        const uint64_t whole_chunklets = summary().chunklets;
        const Bytes whole = finish();
        open_stream();
        for (size_t at = 0, i = 0; at < data.size(); ++i) {
            const size_t n = std::min(c.pieces[i % c.pieces.size()], data.size() - at);
            write(Bytes(data.begin() + at, data.begin() + at + n), at + n == data.size());
            at += n;
        }
        EXPECT_EQ(sq_store_stream_get_length(stream_), data.size());
        EXPECT_EQ(summary().chunklets, whole_chunklets);
        const Bytes pieces = finish();
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(read_back(pieces), data);
    }
}

TEST_F(StoreStreamStoreTest, TheSameDataStoredTwiceDeduplicates) {
    const Bytes data = random_bytes(11, 200000);
    const Bytes first = store(data, 30000);
    open_stream();
    write(data);
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    const sq_store_parsed_summary_t s = summary();
    EXPECT_GT(s.chunklets, 10u);
    EXPECT_EQ(s.new_chunklets, 0u);
    EXPECT_EQ(tag, first);
    EXPECT_EQ(finish(), first);
    EXPECT_EQ(read_back(first), data);
}

// An index that samples one hash in 64: a duplicate run is found through a sampled
// hash and followed in the cluster held since, as on a store whose index is mostly on
// disk and whose lookups the BLOB budget limits.
class SampledIndexStoreStreamTest : public tl_test::StoreStreamTest {
protected:
    void adjust(sq_settings *settings) override {
        sq_settings_set_integer(settings, SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 64);
    }
};

// A network server writes whatever arrived and flushes while it waits for more, so
// the write sizes and the flushes follow the connection's timing. Flushing between
// writes must not cost the duplicate pass a single match: every flushed pass keeps
// no more new chunklets than the same pass written without flushes.
TEST_F(SampledIndexStoreStreamTest, FlushesBetweenWritesCostNoDuplicateMatch) {
    const Bytes data = random_bytes(23, 6u << 20);
    struct Pass {
        size_t piece;
        bool flush;
    };
    const Pass passes[] = {{1u << 20, false}, {1u << 20, false}, {1u << 20, false},
                           {1u << 20, true},  {65536, true},     {4099, true},
                           {300001, true}};
    Bytes first;
    uint64_t unflushed = 0;
    for (size_t i = 0; i < std::size(passes); ++i) {
        const Pass &pass = passes[i];
        SCOPED_TRACE(testing::Message() << "pass " << i << " piece " << pass.piece << " flush " << pass.flush);
        open_stream();
        for (size_t at = 0; at < data.size(); at += pass.piece) {
            Bytes part(data.begin() + at, data.begin() + std::min(data.size(), at + pass.piece));
            write(part);
            if (pass.flush) {
                ASSERT_TRUE(ok(sq_store_stream_flush(stream_, log_)));
            }
        }
        Bytes tag(tag_width());
        ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
        const sq_store_parsed_summary_t s = summary();
        if (i == 0) {
            first = tag;
        } else if (!pass.flush) {
            EXPECT_GT(s.chunklets, 100u);
            unflushed = std::max<uint64_t>(unflushed, s.new_chunklets);
        } else {
            EXPECT_LE(s.new_chunklets, unflushed);
        }
        EXPECT_EQ(finish(), first);
    }
    EXPECT_EQ(read_back(first), data);
}

TEST_F(StoreStreamStoreTest, CancelLeavesNoBlobAndEveryCountAsItWas) {
    const Bytes kept = random_bytes(3, 50000);
    const Bytes kept_tag = store(kept);
    sq_statistics_t *table = sq_strathom_get_statistics(strathom());
    // Input bytes and chunklets count what arrived, stored or not.
    const std::vector<int32_t> counters{SQ_STAT_INPUT_BLOBS, SQ_STAT_DATA_BYTES, SQ_STAT_DATA_CHUNKLETS, SQ_STAT_DATA_BLOBS,
                                        SQ_STAT_DUPLICATE_CHUNKLETS, SQ_STAT_DUPLICATE_BLOBS};
    std::vector<int64_t> before;
    for (int32_t id : counters)
        before.push_back(sq_statistics_get(table, id));

    // Half the chunklets already stored, half new.
    Bytes data = kept;
    const Bytes fresh = random_bytes(4, 50000);
    data.insert(data.end(), fresh.begin(), fresh.end());
    open_stream();
    write(data);
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    ASSERT_TRUE(ok(sq_store_stream_cancel(stream_, log_)));
    EXPECT_TRUE(sq_store_stream_is_ended(stream_));
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;

    EXPECT_FALSE(holds(tag));
    for (size_t i = 0; i < counters.size(); ++i)
        EXPECT_EQ(sq_statistics_get(table, counters[i]), before[i]) << "statistic " << counters[i];
    EXPECT_EQ(read_back(kept_tag), kept);
}

TEST_F(StoreStreamStoreTest, AStreamLeftUnfinishedIsCancelledAtDestroy) {
    open_stream();
    write(random_bytes(5, 40000));
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;
    EXPECT_FALSE(holds(tag));
}

TEST_F(StoreStreamStoreTest, ASeekLeavesAHoleFilledWithOneZeroChunklet) {
    const Bytes head = random_bytes(1, 10);
    const Bytes tail = random_bytes(2, 10);
    open_stream();
    write(head);
    seek(100);
    write(tail);
    EXPECT_EQ(sq_store_stream_get_offset(stream_), 110u);
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    const sq_store_parsed_summary_t s = summary();
    EXPECT_EQ(s.hole_chunklets, 1u);
    EXPECT_EQ(s.chunklets, 3u);
    EXPECT_EQ(finish(), tag);

    Bytes expected = head;
    expected.resize(100, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    reopen_session();
    EXPECT_EQ(read_back(tag), expected);
}

TEST_F(StoreStreamStoreTest, AHoleLongerThanTheLongestChunkletTakesSeveral) {
    // 4096 is the longest chunklet of the small store: 9990 = 4096 + 4096 + 1798.
    open_stream();
    write(random_bytes(1, 10));
    seek(10000);
    write(random_bytes(2, 10));
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    EXPECT_EQ(summary().hole_chunklets, 3u);
    finish();
    const Bytes back = read_back(tag);
    ASSERT_EQ(back.size(), 10010u);
    EXPECT_EQ(std::count(back.begin() + 10, back.begin() + 10000, 0), 9990);
}

TEST_F(StoreStreamStoreTest, WritesInAnyOrderGiveTheSameBytes) {
    const Bytes data = random_bytes(9, 60000);
    open_stream();
    // Second half first, then the first half.
    seek(30000);
    write(Bytes(data.begin() + 30000, data.end()));
    seek(0);
    write(Bytes(data.begin(), data.begin() + 30000));
    EXPECT_EQ(sq_store_stream_get_length(stream_), data.size());
    const Bytes tag = finish();
    reopen_session();
    EXPECT_EQ(read_back(tag), data);
}

TEST_F(StoreStreamStoreTest, UnbufferedWritesPresentWhatWasNotStored) {
    const Bytes data = random_bytes(12, 100000);
    open_stream();
    Bytes buffer;
    uint64_t presented = 0;
    size_t at = 0;
    while (at < data.size()) {
        const size_t piece = std::min<size_t>(7000, data.size() - at);
        buffer.resize(presented);
        buffer.insert(buffer.end(), data.begin() + at, data.begin() + at + piece);
        at += piece;
        const bool final = at == data.size();
        uint64_t stored = 0;
        ASSERT_TRUE(ok(sq_store_stream_write_unbuffered(stream_, log_, buffer.data(), presented, piece, final,
                                                        &stored)));
        ASSERT_LE(stored, presented + piece);
        if (final) {
            EXPECT_EQ(stored, presented + piece);
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(stored));
        presented = buffer.size();
    }
    const Bytes tag = finish();
    EXPECT_EQ(read_back(tag), data);
}

TEST_F(StoreStreamStoreTest, ADataShiftAddsToEverySixteenBitElement) {
    options_.data_shift = 1;
    open_stream();
    Bytes data{0xFF, 0xFF, 0x00, 0x00, 0x34, 0x12, 0x7F};
    write(data);
    const Bytes tag = finish();
    EXPECT_EQ(read_back(tag), (Bytes{0x00, 0x00, 0x01, 0x00, 0x35, 0x12, 0x7F}));
}

TEST_F(StoreStreamStoreTest, NoDataAfterTheTag) {
    open_stream();
    write(random_bytes(1, 1000));
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    Bytes more = random_bytes(2, 10);
    errstack_t *error = sq_store_stream_write(stream_, log_, more.data(), more.size(), false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 7);
    EXPECT_NE(text_of(error).find("Writing BLOB data after the tag has been retrieved is not supported."),
              std::string::npos);
    es_destroy(error);
    uint64_t stored = 0;
    error = sq_store_stream_write_unbuffered(stream_, log_, more.data(), 0, more.size(), false, &stored);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 7);
    es_destroy(error);
    // The tag again is a copy.
    Bytes again(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, again.data())));
    EXPECT_EQ(again, tag);
    EXPECT_EQ(finish(), tag);
}

TEST_F(StoreStreamStoreTest, ObservedLengthAndOffsetFollowTheStream) {
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    ASSERT_TRUE(ok(sq_store_stream_open(session_, log_, &options_, &store_options_, observe, &stream_)));
    write(random_bytes(1, 5000));
    seek(9000);
    write(random_bytes(2, 1000));
    ASSERT_TRUE(ok(tl_observe_refresh(observe)));
    tl_observe_value_t value{};
    for (const char *name : {"Length", "Offset"}) {
        tl_observe_get_value(observe, name, 0, &value);
        EXPECT_STREQ(value.value, "10000") << name;
    }
    tl_observe_get_value(observe, "Stream Type", 0, &value);
    EXPECT_STREQ(value.value, "Store");
    finish();
    // The type is withdrawn; length and offset keep their last values.
    EXPECT_EQ(tl_observe_count(observe), 2u);
    tl_observe_destroy(observe);
}

TEST_F(StoreStreamStoreTest, TheStoredBlobIsLoggedWithItsCounters) {
    strathom()->verbose = true;
    open_stream();
    write(random_bytes(1, 20000));
    seek(30000);
    write(random_bytes(2, 100));
    const Bytes tag = finish();
    char hex[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag.data(), tag.size(), hex);
    std::string line;
    {
        std::lock_guard<std::mutex> hold(captured_.mutex);
        for (const auto &[level, text] : captured_.lines)
            if (level == LOG_LEVEL_INFORMATION && text.rfind(std::string("Stored BLOB ") + hex, 0) == 0)
                line = text;
    }
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("unfiltered B"), std::string::npos) << line;
    EXPECT_NE(line.find(" H"), std::string::npos) << line;
    EXPECT_NE(line.find(" NL"), std::string::npos) << line;
}

TEST(StoreStreamBufferSize, HalfOrThirdRoundedToUnitAndHugePage) {
    constexpr uint64_t MiB = 1 << 20;
    EXPECT_EQ(sq_store_stream_get_buffer_size(64 * MiB, 4096, true), 32 * MiB);
    EXPECT_EQ(sq_store_stream_get_buffer_size(64 * MiB, 4096, false), 20 * MiB);
    EXPECT_EQ(sq_store_stream_get_buffer_size(3 * MiB, 4096, true), 0u);
}

// Stores whose tags are hashes of all the data cannot take bytes out of order.
class HashTagStoreStreamTest : public tl_test::StoreStreamTest {
protected:
    void adjust(sq_settings *settings) override { sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0); }
};

TEST_F(HashTagStoreStreamTest, ASeekIsRefusedButLinearDataIsStored) {
    open_stream();
    write(random_bytes(1, 10));
    seek(100);
    Bytes more = random_bytes(2, 10);
    errstack_t *error = sq_store_stream_write(stream_, log_, more.data(), more.size(), false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 7);
    EXPECT_NE(text_of(error).find("Non-linear BLOB store is not supported with the current BLOB tag type."),
              std::string::npos);
    es_destroy(error);
    uint64_t stored = 0;
    bool corrupt = false;
    error = sq_store_stream_write_blob(stream_, log_, Bytes(tag_width(), 1).data(), false, 0, 0, &stored, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(text_of(error).find("Writing another BLOB's data is not supported with the current BLOB tag type."),
              std::string::npos);
    es_destroy(error);
    seek(10);
    write(more);
    const Bytes tag = finish();
    Bytes expected = random_bytes(1, 10);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(read_back(tag), expected);
}

}  // namespace

}  // namespace sq_store_stream_test
