// Stitches from "Filtered" sources on a real store: a tar stream stored through the
// format filter keeps its headers as META_DATA records, and segments of it copied into
// new BLOBs must read back byte for byte, the records landing at their new offsets.
// Also: META_DATA damaged on disk gives "Source BLOB is corrupt." (code 6), not an
// assertion, and flags the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blob/sq_blob_header.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_stitch_master.h"
#include "chunking/sq_parsed_chunklet.h"
#include "filters/sq_filter.h"
#include "store_stream_fixture.h"

namespace sq_source_blob_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;
using tl_test::random_bytes;

// A ustar header for a member of `size` bytes.
Bytes tar_header(const std::string &name, uint64_t size) {
    Bytes h(512, 0);
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, "0000644", 7);
    char text[16];
    std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(size));
    std::memcpy(h.data() + 124, text, 11);
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(h.data() + 148, text, 7);
    return h;
}

// A tar stream of `count` members of random data; `headers` gets each header's offset.
struct Tar {
    Bytes bytes;
    std::vector<uint64_t> headers;
};

Tar make_tar(uint32_t seed, int count) {
    Tar tar;
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
        const uint64_t size = 3000 + random() % 15000;
        tar.headers.push_back(tar.bytes.size());
        const Bytes header = tar_header("member" + std::to_string(i), size);
        tar.bytes.insert(tar.bytes.end(), header.begin(), header.end());
        const Bytes data = random_bytes(seed * 100 + static_cast<uint32_t>(i), size);
        tar.bytes.insert(tar.bytes.end(), data.begin(), data.end());
        tar.bytes.resize((tar.bytes.size() + 511) / 512 * 512, 0);
    }
    tar.bytes.resize(tar.bytes.size() + 1024, 0);
    return tar;
}

Bytes slice(const Bytes &data, uint64_t offset, uint64_t length) {
    return Bytes(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
}

void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

std::string text_of(errstack_t *error) { return error == nullptr ? "" : es_text(error, ES_STYLE_ONE_LINE); }

class FilteredStitchTest : public tl_test::StoreStreamTest {
protected:
    // Stores `bytes` through the format filter; the tag. The BLOB must carry META_DATA.
    Bytes store_filtered(const Bytes &bytes, sq_store_parsed_summary_t *out = nullptr) {
        options_.filter_type = SQ_FILTER_MODE_AUTO_DETECT;
        open_stream();
        for (size_t at = 0; at < bytes.size(); at += 7000)
            write(slice(bytes, at, std::min<size_t>(7000, bytes.size() - at)));
        const sq_store_parsed_summary_t s = summary();
        EXPECT_GT(s.meta_data_chunklets, 0u);
        if (out != nullptr)
            *out = s;
        const Bytes tag = finish();
        options_.filter_type = SQ_STREAM_FILTER_NONE;
        EXPECT_TRUE(flagged(tag, SQ_BLOB_FLAG_FILTERED));
        return tag;
    }
    uint64_t stitch(const Bytes &source, uint64_t offset, uint64_t length) {
        uint64_t stored = 0;
        bool corrupt = false;
        EXPECT_TRUE(ok(sq_store_stream_write_blob(stream_, log_, source.data(), false, offset, length, &stored,
                                                  &corrupt)));
        EXPECT_FALSE(corrupt);
        return stored;
    }
    bool flagged(const Bytes &tag, uint32_t flag) {
        sq_blob_tag_t *t = sq_blob_tag_create(tag.data(), tag.size());
        sq_blob_t *blob = nullptr;
        sq_strathom *where = nullptr;
        EXPECT_TRUE(ok(sq_session_handle_find_blob(session_, t, 0, log_, &blob, &where)));
        sq_blob_tag_destroy(t);
        const bool set = blob != nullptr && sq_blob_test_flag(blob, flag);
        if (blob != nullptr)
            sq_blob_destroy(blob);
        return set;
    }
    uint64_t chunklet_count(const Bytes &tag) {
        sq_blob_tag_t *t = sq_blob_tag_create(tag.data(), tag.size());
        sq_blob_t *blob = nullptr;
        sq_strathom *where = nullptr;
        EXPECT_TRUE(ok(sq_session_handle_find_blob(session_, t, 0, log_, &blob, &where)));
        sq_blob_tag_destroy(t);
        const uint64_t count = blob == nullptr ? 0 : sq_blob_get_chunklet_count(blob);
        if (blob != nullptr)
            sq_blob_destroy(blob);
        return count;
    }
    // `length` bytes of the BLOB `tag` from `offset`, read after a seek.
    Bytes read_at(const Bytes &tag, uint64_t offset, uint64_t length) {
        sq_retrieve_stream_t *reader = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_open(sq_session_handle_get_transaction(session_), log_, tag.data(),
                                               tag.size(), SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &reader)));
        if (reader == nullptr)
            return {};
        Bytes out(length);
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_retrieve_stream_seek(reader, log_, offset)));
        EXPECT_TRUE(ok(sq_retrieve_stream_read(reader, log_, out.data(), out.size(), &got)));
        out.resize(got);
        sq_retrieve_stream_close(reader);
        return out;
    }
    void counters(uint64_t *reads, uint64_t *copied) { sq_stitch_master_get_counters(stream_->stitches, reads, copied); }
};

TEST_F(FilteredStitchTest, AWholeSourceAtOffsetZeroReferencesEveryChunkletMetaDataIncludedAndReadsNothing) {
    const Tar tar = make_tar(1, 10);
    sq_store_parsed_summary_t source{};
    const Bytes tag = store_filtered(tar.bytes, &source);
    open_stream();
    EXPECT_EQ(stitch(tag, 0, 0), tar.bytes.size());
    const Bytes tail = random_bytes(9, 10);
    write(tail);
    Bytes copy_tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, copy_tag.data())));
    uint64_t reads = 99;
    uint64_t copied = 0;
    counters(&reads, &copied);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(copied, chunklet_count(tag));
    const sq_store_parsed_summary_t s = summary();
    EXPECT_EQ(s.chunklets, copied + 1);
    EXPECT_GE(s.meta_data_chunklets, source.meta_data_chunklets);
    EXPECT_EQ(s.new_chunklets, 1u);  // only the ten bytes written
    const Bytes copy = finish();
    reopen_session();
    Bytes expected = tar.bytes;
    append(expected, tail);
    EXPECT_TRUE(read_back(copy) == expected);
}

// Segments that start and end in data, inside header regions and on their edges,
// copied behind a few written bytes so that every record moves.
TEST_F(FilteredStitchTest, SegmentsReadBackWithTheirMetaDataAtTheNewOffsets) {
    const Tar tar = make_tar(2, 12);
    const Bytes source = store_filtered(tar.bytes);
    const std::vector<uint64_t> &h = tar.headers;
    const uint64_t size = tar.bytes.size();
    struct Case {
        const char *what;
        uint64_t offset;
        uint64_t length;  // 0: to the end
        uint64_t head;    // bytes written before the stitch
    };
    const Case cases[] = {
        {"data to data", h[1] + 900, h[4] + 2000 - (h[1] + 900), 0},
        {"inside a header to inside a header", h[2] + 100, h[6] + 300 - (h[2] + 100), 333},
        {"a header's last byte to a header's first", h[3] + 511, h[7] + 1 - (h[3] + 511), 1000},
        {"exactly one member", h[5], h[6] - h[5], 77},
        {"a piece of one header", h[8] + 20, 400, 5},
        {"data to the end", h[9] + 3000, 0, 10},
        {"from the start", 0, h[3] + 256, 4097},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t length = c.length != 0 ? c.length : size - c.offset;
        const Bytes head = random_bytes(3, c.head);
        const Bytes tail = random_bytes(4, 500);
        open_stream();
        if (!head.empty())
            write(head);
        EXPECT_EQ(stitch(source, c.offset, c.length), length);
        write(tail);
        const Bytes tag = finish();
        Bytes expected = head;
        append(expected, slice(tar.bytes, c.offset, length));
        append(expected, tail);
        reopen_session();
        EXPECT_TRUE(read_back(tag) == expected);
        EXPECT_TRUE(flagged(tag, SQ_BLOB_FLAG_FILTERED));
        // Reads starting inside the stitched part merge the records back as well.
        for (const uint64_t at : {c.head + 1, c.head + length / 3, c.head + length - 1})
            EXPECT_TRUE(read_at(tag, at, 3000) == slice(expected, at, std::min<uint64_t>(3000, expected.size() - at)))
                << at;
    }
}

// Many deferred stitches of one filtered source in random order, with written bytes
// between them, against a byte-array model.
TEST_F(FilteredStitchTest, ManyStitchesOfOneSourceMatchAByteArrayModel) {
    const Tar tar = make_tar(5, 10);
    const Bytes source = store_filtered(tar.bytes);
    for (uint32_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        open_stream();
        Bytes expected;
        for (int i = 0; i < 12; ++i) {
            if (random() % 3 == 0) {
                const Bytes bytes = random_bytes(seed * 50 + static_cast<uint32_t>(i), 1 + random() % 3000);
                write(bytes);
                append(expected, bytes);
            }
            const uint64_t offset = random() % (tar.bytes.size() - 1);
            const uint64_t length = 1 + random() % std::min<uint64_t>(30000, tar.bytes.size() - offset);
            EXPECT_EQ(stitch(source, offset, length), length);
            append(expected, slice(tar.bytes, offset, length));
        }
        const Bytes tag = finish();
        reopen_session();
        ASSERT_TRUE(read_back(tag) == expected);
        for (int i = 0; i < 8; ++i) {
            const uint64_t at = random() % expected.size();
            const uint64_t length = 1 + random() % 20000;
            EXPECT_TRUE(read_at(tag, at, length) == slice(expected, at, std::min<uint64_t>(length, expected.size() - at)))
                << at;
        }
    }
}

// A filtered BLOB whose META_DATA record does not fit the data chunklet after it: the
// chunklet claims 2030 unfiltered bytes for 2000 stored, but the record lists 50.
TEST_F(FilteredStitchTest, MetaDataThatDoesNotFitItsChunkletIsCorruptNotAnAssertion) {
    const Bytes plain = random_bytes(6, 1000);
    const Bytes region = random_bytes(7, 50);
    const Bytes filtered = random_bytes(8, 2000);
    sq_meta_data_t record{};
    sq_meta_data_initialise(&record, 3, 1, 0, 1300, region.data(), region.size());
    Bytes serialised(sq_meta_data_serialised_size(&record));
    ASSERT_EQ(sq_meta_data_serialise(&record, serialised.data(), serialised.size()), serialised.size());

    sq_handle_store_parsed *parsed = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &store_options_, log_, &parsed)));
    const auto put = [&](const Bytes &bytes, uint32_t input, uint32_t unfiltered, uint32_t flags) {
        const Bytes hash = tl_test::hash_of(strathom(), bytes);
        sq_parsed_chunklet c{};
        sq_parsed_chunklet_init_checked(&c, bytes.data(), static_cast<uint32_t>(bytes.size()), 0, input, unfiltered,
                                        flags, 0, 0, hash.data(), hash.size());
        EXPECT_TRUE(ok(sq_handle_store_parsed_data(parsed, log_, &c)));
    };
    put(plain, 1000, 1000, 0);
    put(serialised, 50, 0, SQ_PARSED_CHUNKLET_META_DATA);
    put(filtered, 2000, 2030, 0);
    const Bytes source(tag_width(), 0x3D);
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(parsed, log_, source.data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(parsed, log_)));
    ASSERT_TRUE(flagged(source, SQ_BLOB_FLAG_FILTERED));

    // The whole source is taken by reference and never looked into.
    open_stream();
    EXPECT_EQ(stitch(source, 0, 0), 3030u);
    finish();

    // A segment cutting the chunklet must trim it by its records: they do not add up.
    open_stream();
    uint64_t stored = 0;
    bool corrupt = false;
    errstack_t *error = sq_store_stream_write_blob(stream_, log_, source.data(), false, 1100, 0, &stored, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    const std::string text = text_of(error);
    EXPECT_NE(text.find("Meta-data chunklet length mismatch."), std::string::npos) << text;
    EXPECT_NE(text.find("Source BLOB is corrupt."), std::string::npos) << text;
    EXPECT_TRUE(corrupt);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;
    EXPECT_TRUE(flagged(source, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
}

}  // namespace

}  // namespace sq_source_blob_test
