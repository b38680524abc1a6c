// Stitches through store streams on a real store: segments of stored BLOBs copied by
// reference (whole sources, segments cut inside chunklets, to the end at once),
// deferral and its limit, protection of sources until their stitches are written,
// refusals of segments outside the source and of corrupt sources, and a comparison
// against a byte-array model over random writes, holes and stitches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blob/sq_blob_header.h"
#include "blob/sq_retrieve_parsed.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "blob/sq_stitch_master.h"
#include "chunking/sq_parsed_chunklet.h"
#include "containers/array.h"
#include "settings/sq_settings_field.h"
#include "store_stream_fixture.h"

namespace sq_stitch_master_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;
using tl_test::random_bytes;

// The helpers work on the stream that open_stream() made and look into its stitch master, so they
// need an open stream.
class StitchTest : public tl_test::StoreStreamTest {
protected:
    // Stitches `length` bytes of `source` from `offset`; the bytes stored.
    uint64_t stitch(const Bytes &source, uint64_t offset, uint64_t length, bool allow_corrupt = false,
                    bool *corrupt = nullptr) {
        uint64_t stored = 0;
        bool bad = false;
        // EXPECT is used because the function returns a value, and a fatal ASSERT works only in
        // void functions. A failure is recorded and the test goes on.
        EXPECT_TRUE(ok(sq_store_stream_write_blob(stream_, log_, source.data(), allow_corrupt, offset, length,
                                                  &stored, &bad)));
        if (corrupt != nullptr)
            *corrupt = bad;
        // For a deferred stitch this is the length asked for, counted before the source segment
        // has been checked. A later test gets 20 back for a segment that then fails.
        return stored;
    }
    // The first number counts reads of source chunklets and the second the chunklets taken over by
    // reference. Deferred stitches show up in neither until they are written.
    void counters(uint64_t *reads, uint64_t *copied) {
        sq_stitch_master_get_counters(stream_->stitches, reads, copied);
    }
    // Counts sources, not stitches: two waiting stitches of the same BLOB give 1.
    uint64_t protected_sources() { return sq_stitch_master_protected_count(stream_->stitches); }
    // The range must lie within the data; nothing is clamped.
    static Bytes slice(const Bytes &data, uint64_t offset, uint64_t length) {
        return Bytes(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + length));
    }
    static void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }
};

// No error gives an empty text. The error stays with the caller, who still has to destroy it.
std::string text_of(errstack_t *error) { return error == nullptr ? "" : es_text(error, ES_STYLE_ONE_LINE); }

TEST_F(StitchTest, AWholeSourceAtOffsetZeroIsReferencedWithoutReadingData) {
    const Bytes data = random_bytes(21, 120000);
    const Bytes source = store(data);
    open_stream();
    // Length 0 means up to the end of the source, so the whole 120000 bytes are taken and
    // reported.
    EXPECT_EQ(stitch(source, 0, 0), data.size());
    const Bytes tail = random_bytes(22, 10);
    write(tail);
    Bytes tag(tag_width());
    // Asking for the tag completes the BLOB's content, the ten trailing bytes included, so the
    // counters and the summary are read only after it.
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    // Starts at a value other than the expected 0, so a counter that was never filled in is
    // noticed.
    uint64_t reads = 99;
    uint64_t copied = 0;
    counters(&reads, &copied);
    EXPECT_EQ(reads, 0u);
    const sq_store_parsed_summary_t s = summary();
    // All chunklets are references except one, which holds the ten bytes of the tail.
    EXPECT_EQ(copied + 1, s.chunklets);
    EXPECT_EQ(s.new_chunklets, 1u);  // only the ten bytes written
    finish();
    Bytes expected = data;
    append(expected, tail);
    // Reading back in a new session shows that the result comes from the store and not from state
    // held by the old session.
    reopen_session();
    EXPECT_EQ(read_back(tag), expected);
}

TEST_F(StitchTest, ASegmentCutInsideChunkletsStoresTrimmedCopiesOfTheEdges) {
    const Bytes data = random_bytes(23, 150000);
    const Bytes source = store(data);
    open_stream();
    // The segment covers bytes 100 to 50099, so both its first and last chunklets are cut while
    // those between can be taken whole.
    EXPECT_EQ(stitch(source, 100, 50000), 50000u);
    EXPECT_EQ(protected_sources(), 1u);  // deferred until the tag
    Bytes tag(tag_width());
    ASSERT_TRUE(ok(sq_store_stream_get_tag(stream_, log_, tag.data())));
    // Getting the tag writes the waiting stitches, and after that the source no longer needs
    // protection.
    EXPECT_EQ(protected_sources(), 0u);
    uint64_t reads = 0;
    uint64_t copied = 0;
    counters(&reads, &copied);
    // One read for each cut edge, and each trimmed piece becomes a new chunklet, hence 2 here and
    // 2 new chunklets below. The whole chunklets in the middle add to neither number.
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(summary().new_chunklets, 2u);
    finish();
    EXPECT_EQ(read_back(tag), slice(data, 100, 50000));
}

TEST_F(StitchTest, LengthZeroCopiesToTheEndAtOnce) {
    const Bytes data = random_bytes(24, 80000);
    const Bytes source = store(data);
    open_stream();
    // An open-ended segment has no length to defer with, so it is resolved against the source at
    // once: 80000 - 5000 = 75000 bytes.
    EXPECT_EQ(stitch(source, 5000, 0), data.size() - 5000);
    // Nothing is waiting, so no source is protected, and the copied count is already above 0
    // before the tag is asked for.
    EXPECT_EQ(protected_sources(), 0u);
    uint64_t reads = 0;
    uint64_t copied = 0;
    counters(&reads, &copied);
    EXPECT_GT(copied, 0u);
    const Bytes tag = finish();
    EXPECT_EQ(read_back(tag), slice(data, 5000, data.size() - 5000));
}

TEST_F(StitchTest, BytesAroundADeferredStitchLandAtTheirOffsets) {
    const Bytes data = random_bytes(25, 90000);
    const Bytes source = store(data);
    open_stream();
    const Bytes head = random_bytes(26, 1000);
    const Bytes tail = random_bytes(27, 3000);
    write(head);
    EXPECT_EQ(stitch(source, 500, 20000), 20000u);
    write(tail);
    // The length is 1000 + 20000 + 3000 although the stitch in the middle is still deferred. Its
    // place must be reserved, or the tail would land at the wrong offset.
    EXPECT_EQ(sq_store_stream_get_length(stream_), 24000u);
    const Bytes tag = finish();
    Bytes expected = head;
    append(expected, slice(data, 500, 20000));
    append(expected, tail);
    reopen_session();
    EXPECT_EQ(read_back(tag), expected);
}

TEST_F(StitchTest, ASegmentOutsideTheSourceIsRefused) {
    const Bytes data = random_bytes(28, 30000);
    const Bytes source = store(data);
    struct Case {
        uint64_t offset;
        uint64_t length;
        const char *message;
    };
    // The first segment starts 5 bytes past the end and the second ends one byte past it, 29000 +
    // 1001 = 30001. In the third, 10 + UINT64_MAX wraps round to 9, so a bounds check on the plain
    // sum would let it through.
    const Case cases[] = {
        {30005, 0, "Segment offset is 30005, length is 0. Source BLOB length is 30000."},
        {29000, 1001, "Segment offset is 29000, length is 1001. Source BLOB length is 30000."},
        {10, UINT64_MAX, "Segment offset is 10, length is 18446744073709551615. Source BLOB length is 30000."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        open_stream();
        uint64_t stored = 0;
        bool corrupt = false;
        // Length 0 is written at once; the others fail when the deferred stitches are.
        errstack_t *error =
            sq_store_stream_write_blob(stream_, log_, source.data(), false, c.offset, c.length, &stored, &corrupt);
        // No error yet means that the stitch was deferred; asking for the tag forces it to be
        // written, and the refusal must come then.
        if (error == nullptr) {
            Bytes tag(tag_width());
            error = sq_store_stream_get_tag(stream_, log_, tag.data());
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 8);
        EXPECT_NE(text_of(error).find(std::string("The requested segment is not in the source BLOB. ") + c.message),
                  std::string::npos)
            << text_of(error);
        es_destroy(error);
        // The stream is in error: only cancel and destroy remain.
        ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
        // Cleared so that the next case opens a stream of its own and nothing refers to the
        // destroyed one.
        stream_ = nullptr;
    }
}

TEST_F(StitchTest, ADeferredSegmentOutsideTheSourceFailsAtTheTag) {
    const Bytes data = random_bytes(29, 30000);
    const Bytes source = store(data);
    open_stream();
    // The segment would end at 30010, ten bytes past the source, yet the call succeeds and reports
    // 20 because the bounds are checked only when the stitch is written.
    EXPECT_EQ(stitch(source, 29990, 20), 20u);
    Bytes tag(tag_width());
    errstack_t *error = sq_store_stream_get_tag(stream_, log_, tag.data());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 8);
    EXPECT_NE(text_of(error).find("Segment offset is 29990, length is 20. Source BLOB length is 30000."),
              std::string::npos);
    // Besides the cause, the text must hold the message added around it, which tells that copying
    // into the new BLOB failed.
    EXPECT_NE(text_of(error).find("data to new BLOB."), std::string::npos);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;
    EXPECT_FALSE(holds(tag));
}

TEST_F(StitchTest, ACorruptSourceIsRefusedUnlessAllowed) {
    const Bytes data = random_bytes(30, 40000);
    const Bytes source = store(data);
    // Flag the source "Possibly Corrupt" on disk.
    sq_retrieve_parsed_t *retrieve = nullptr;
    ASSERT_TRUE(ok(sq_retrieve_parsed_open(sq_session_handle_get_transaction(session_), source.data(), source.size(),
                                           SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log_)));
    // Writes the flag through a separate retrieve handle, which is closed before the store stream
    // looks at the source.
    ASSERT_TRUE(ok(sq_retrieve_parsed_update_blob_flag(retrieve, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true)));
    sq_retrieve_parsed_close(retrieve);

    open_stream();
    uint64_t stored = 0;
    bool corrupt = false;
    // The data itself is sound; the flag alone has to stop the stitch when corrupt sources are not
    // allowed.
    errstack_t *error = sq_store_stream_write_blob(stream_, log_, source.data(), false, 0, 0, &stored, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    EXPECT_NE(text_of(error).find("Source BLOB is corrupt."), std::string::npos);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;

    open_stream();
    // The same stitch with corruption allowed succeeds in full, but the caller is told about the
    // state of the source.
    EXPECT_EQ(stitch(source, 0, 0, true, &corrupt), data.size());
    EXPECT_TRUE(corrupt);
    write(random_bytes(31, 10));
    const Bytes tag = finish();
    sq_blob_tag_t *t = sq_blob_tag_create(tag.data(), tag.size());
    sq_blob_t *blob = nullptr;
    sq_strathom *where = nullptr;
    ASSERT_TRUE(ok(sq_session_handle_find_blob(session_, t, 0, log_, &blob, &where)));
    // The new BLOB takes over the flag, so doubtful data does not lose its mark by being copied.
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    sq_blob_destroy(blob);
    sq_blob_tag_destroy(t);
}

// A source listing a chunklet its cluster does not hold (damage the flag does not
// show): cutting that chunklet fails with code 6 and flags the source again.
TEST_F(StitchTest, AMissingSourceChunkletAtAnEdgeIsCorruptNotAnAssertion) {
    const Bytes data = random_bytes(35, 3000);
    const Bytes stored_tag = store(data);
    sq_retrieve_parsed_t *retrieve = nullptr;
    ASSERT_TRUE(ok(sq_retrieve_parsed_open(sq_session_handle_get_transaction(session_), stored_tag.data(),
                                           stored_tag.size(), SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log_)));
    array_t *descriptions = array_create(sizeof(sq_parsed_chunklet));
    ASSERT_TRUE(ok(sq_retrieve_parsed_get_hashes(retrieve, 1, descriptions, log_)));
    // Copied by value, since the array that holds the description is destroyed on the next line.
    const auto first = *static_cast<const sq_parsed_chunklet *>(array_get(descriptions, 0));
    array_destroy(descriptions);
    sq_retrieve_parsed_close(retrieve);

    // The same cluster, a hash it does not hold.
    sq_handle_store_parsed *parsed = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &store_options_, log_, &parsed)));
    // The hash belongs to other random bytes that are never stored, so the cluster has no chunklet
    // to match it.
    Bytes hash = tl_test::hash_of(strathom(), random_bytes(36, 3000));
    sq_parsed_chunklet missing{};
    // There is no data pointer, only a length of 3000 and the hash, as fits a chunklet that is
    // entered by reference.
    sq_parsed_chunklet_init_checked(&missing, nullptr, 3000, 0, 3000, 3000, 0, 0, 0, hash.data(), hash.size());
    bool entry_corrupt = false;
    // The filter word of the real chunklet points the store at a cluster that exists, so the BLOB
    // can be built although this one hash is not in it.
    ASSERT_TRUE(ok(sq_handle_store_parsed_from_cluster(parsed, log_, &missing,
                                                       sq_parsed_chunklet_get_filter_word(&first), true,
                                                       &entry_corrupt)));
    // The tag is chosen by hand; it only has to differ from the other tags used here.
    const Bytes source(tag_width(), 0x3E);
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(parsed, log_, source.data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(parsed, log_)));
    ASSERT_TRUE(ok(sq_retrieve_parsed_open(sq_session_handle_get_transaction(session_), source.data(), source.size(),
                                           SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log_)));
    // Clears the flag, because a flagged source would be refused at the start and the missing
    // chunklet would never be looked for.
    ASSERT_TRUE(ok(sq_retrieve_parsed_update_blob_flag(retrieve, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, false)));
    sq_retrieve_parsed_close(retrieve);

    open_stream();
    uint64_t stored = 0;
    bool corrupt = false;
    // Offset 100 cuts the only chunklet, so its data must be read and the gap is found. Length 0
    // has the stitch written at once, which makes this call return the error.
    errstack_t *error = sq_store_stream_write_blob(stream_, log_, source.data(), false, 100, 0, &stored, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;
    ASSERT_TRUE(ok(sq_retrieve_parsed_open(sq_session_handle_get_transaction(session_), source.data(), source.size(),
                                           SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log_)));
    // The source is opened afresh, so the flag seen here is the one the failed stitch put on it.
    EXPECT_TRUE(sq_retrieve_parsed_test_blob_flag(retrieve, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    sq_retrieve_parsed_close(retrieve);
}

TEST_F(StitchTest, CancelReleasesEveryProtectedSource) {
    const Bytes source = store(random_bytes(32, 30000));
    open_stream();
    stitch(source, 0, 1000);
    stitch(source, 2000, 1000);
    // Two stitches are waiting, but they share one source, which is protected once.
    EXPECT_EQ(protected_sources(), 1u);
    ASSERT_TRUE(ok(sq_store_stream_cancel(stream_, log_)));
    // Cancelling has to drop the protection although the stitches were never written; the source
    // itself remains in the store.
    EXPECT_EQ(protected_sources(), 0u);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;
    EXPECT_TRUE(holds(source));
}

TEST_F(StitchTest, CuttingAMultiBytePatternChunkletIsNotSupported) {
    // A source of one 4000-byte chunklet of the repeated word 01 02 03 04.
    Bytes bytes(4000);
    // Gives 1, 2, 3, 4, 1 and so on. 4000 is a multiple of 4, so the chunklet ends with a complete
    // word.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(1 + i % 4);
    const Bytes hash = tl_test::hash_of(strathom(), bytes);
    sq_handle_store_parsed *parsed = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &store_options_, log_, &parsed)));
    sq_parsed_chunklet chunklet{};
    // With the lowest byte first, 0x04030201 is the byte sequence 01 02 03 04 filled in above. The
    // hash is taken over the expanded 4000 bytes.
    sq_parsed_chunklet_init_checked(&chunklet, nullptr, 4000, 0, 4000, 4000, SQ_PARSED_CHUNKLET_PATTERN, 0,
                                    0x04030201, hash.data(), hash.size());
    bool stored = false;
    ASSERT_TRUE(ok(sq_handle_store_parsed_hash(parsed, log_, &chunklet, &stored)));
    // No data went with the chunklet, so the pattern word must be enough for the store to accept
    // it.
    ASSERT_TRUE(stored);
    const Bytes source(tag_width(), 0x3C);
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(parsed, log_, source.data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(parsed, log_)));
    // Makes sure the source expands to the intended bytes before it is used in a stitch.
    ASSERT_EQ(read_back(source), bytes);

    open_stream();
    uint64_t copied = 0;
    bool corrupt = false;
    // Byte 10 has the value 3, so the rest would begin in the middle of the word and the stored
    // pattern could not describe it unchanged. Length 0 makes the refusal come from this call and
    // not from the tag.
    errstack_t *error = sq_store_stream_write_blob(stream_, log_, source.data(), false, 10, 0, &copied, &corrupt);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 7);
    EXPECT_NE(text_of(error).find("Writing a BLOB segment that cuts through a multi-byte pattern chunklet is not "
                                  "supported."),
              std::string::npos);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
    stream_ = nullptr;

    // The whole chunklet is taken as it is.
    open_stream();
    EXPECT_EQ(stitch(source, 0, 0), 4000u);
    write(random_bytes(34, 10));
    const Bytes tag = finish();
    Bytes expected = bytes;
    // The same seed and size give the same ten bytes as were written above.
    append(expected, random_bytes(34, 10));
    EXPECT_EQ(read_back(tag), expected);
}

// With room for one deferred stitch the second is written at once, and then every one.
class OneDeferredStitchTest : public StitchTest {
protected:
    // Lowers the limit for this fixture alone; the tests of the base class keep their own setting.
    void adjust(sq_settings *settings) override {
        sq_settings_set_integer(settings, SQ_SETTINGS_DEFERRED_BLOB_STITCH_COUNT, 1);
    }
};

TEST_F(OneDeferredStitchTest, TheSecondStitchIsWrittenAtOnceThenAll) {
    const Bytes data = random_bytes(33, 60000);
    const Bytes source = store(data);
    open_stream();
    stitch(source, 0, 10000);
    EXPECT_EQ(protected_sources(), 1u);
    uint64_t reads = 0;
    uint64_t copied = 0;
    counters(&reads, &copied);
    // The first stitch fits the limit, so nothing has been copied yet.
    EXPECT_EQ(copied, 0u);
    stitch(source, 20000, 10000);
    // The second one finds no room. Both are written then, in order, so no source stays protected
    // and chunklets have been copied before the tag is asked for.
    EXPECT_EQ(protected_sources(), 0u);
    counters(&reads, &copied);
    EXPECT_GT(copied, 0u);
    const Bytes tag = finish();
    Bytes expected = slice(data, 0, 10000);
    append(expected, slice(data, 20000, 10000));
    EXPECT_EQ(read_back(tag), expected);
}

// Random writes (buffered and unbuffered, now and then of megabytes), holes and
// stitches from earlier BLOBs against a byte-array model; after a reopen, reads at
// random offsets of 1 byte to 4 MiB, through a buffered stream, an unbuffered one and
// asynchronous requests, equal it. TL_PROPERTY_SEEDS sets the number of BLOBs (8).
TEST_F(StitchTest, RandomWritesHolesAndStitchesMatchAByteArrayModel) {
    // Finished BLOBs serve twice: as stitch sources for later seeds and as the expected content in
    // the read phase. The first seed therefore has nothing to stitch from.
    std::vector<std::pair<Bytes, Bytes>> earlier;  // tag, bytes
    // Holds one line of operations for each BLOB, at the same index as in the list above, and is
    // printed when a read differs.
    std::vector<std::string> history;
    const char *seeds_text = std::getenv("TL_PROPERTY_SEEDS");
    // Text that is not a number gives 0, in which case no BLOB is made and the read phase has
    // nothing to do.
    const uint32_t seeds = seeds_text != nullptr ? uint32_t(std::strtoul(seeds_text, nullptr, 10)) : 8;
    for (uint32_t seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Bytes model;
        std::string ops;
        open_stream();
        const int steps = 3 + static_cast<int>(random() % 6);
        for (int step = 0; step < steps; ++step) {
            // A hole in a still empty BLOB and a stitch without an earlier BLOB are not possible,
            // so those draws fall through to the buffered write at the end.
            const uint32_t kind = random() % 4;
            if (kind == 0 && model.size() > 0) {
                // A hole: the next bytes further on (a BLOB ends with its last byte written).
                const uint64_t gap = 1 + random() % 9000;
                // The model fills the gap with zeros, which is what the skipped range must read
                // as. With 500 bytes and a gap of 100, the stream seeks to 600 and bytes 500 to
                // 599 are zero.
                model.resize(model.size() + gap, 0);
                seek(model.size());
                ops += " hole " + std::to_string(gap);
                const Bytes part = random_bytes(random(), 1 + random() % 100);
                write(part);
                ops += " write " + std::to_string(part.size());
                append(model, part);
            } else if (kind == 1 && !earlier.empty()) {
                const auto &[tag, bytes] = earlier[random() % earlier.size()];
                const uint64_t offset = random() % bytes.size();
                // One draw in three is open-ended and written at once; the others are 1 to the
                // bytes remaining, so the segment stays inside the source and may be deferred.
                const uint64_t length = random() % 3 == 0 ? 0 : 1 + random() % (bytes.size() - offset);
                ops += " stitch " + std::to_string(offset) + "+" + std::to_string(length) + "@" + std::to_string(model.size());
                const uint64_t stored = stitch(tag, offset, length);
                const uint64_t copied = length == 0 ? bytes.size() - offset : length;
                ASSERT_EQ(stored, copied);
                append(model, slice(bytes, offset, copied));
            } else if (kind == 2) {
                const Bytes part = random_bytes(random(), 1 + random() % 40000);
                uint64_t stored = 0;
                // The call is given a modifiable copy, so the model receives the original bytes
                // whatever happens to the buffer.
                Bytes copy = part;
                ASSERT_TRUE(ok(sq_store_stream_write_unbuffered(stream_, log_, copy.data(), 0, copy.size(), true,
                                                                &stored)));
                ASSERT_EQ(stored, part.size());
                ops += " unbuffered " + std::to_string(part.size());
                append(model, part);
            } else {
                // About one write in eight may reach 5 MiB; the rest stay at or below 40000 bytes.
                const uint64_t size = random() % 8 == 0 ? 1 + random() % (5 << 20) : 1 + random() % 40000;
                const Bytes part = random_bytes(random(), size);
                write(part);
                ops += " write " + std::to_string(part.size());
                append(model, part);
            }
            // Checked after each step, so a wrong offset is caught at the operation that caused
            // it, deferred stitches included.
            ASSERT_EQ(sq_store_stream_get_offset(stream_), model.size());
        }
        if (model.empty()) {
            const Bytes part = random_bytes(seed, 100);
            write(part);
            model = part;
        }
        const Bytes tag = finish();
        earlier.emplace_back(tag, model);
        history.push_back(ops);
    }
    reopen_session();
    // Set after the reopen, on the settings of the store as it is now, and before the retrieve
    // streams below are opened.
    sq_settings_set_integer(sq_strathom_get_settings(strathom()), SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 4);
    sq_transaction *transaction = sq_session_handle_get_transaction(session_);
    std::mt19937 random(99);
    const char *modes[] = {"unbuffered", "buffered", "asynchronous"};
    for (size_t blob = 0; blob < earlier.size(); ++blob) {
        SCOPED_TRACE(blob);
        const Bytes &tag = earlier[blob].first;
        const Bytes &model = earlier[blob].second;
        sq_retrieve_stream_t *unbuffered = nullptr, *buffered = nullptr;
        ASSERT_TRUE(ok(sq_retrieve_stream_open(transaction, log_, tag.data(), tag.size(),
                                               SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &unbuffered)));
        ASSERT_TRUE(ok(sq_retrieve_stream_open(transaction, log_, tag.data(), tag.size(), SQ_RETRIEVE_STREAM_BUFFERED,
                                               nullptr, &buffered)));
        ASSERT_EQ(sq_retrieve_stream_get_length(unbuffered), model.size());
        ASSERT_EQ(sq_retrieve_stream_get_length(buffered), model.size());
        for (int i = 0; i < 30; ++i) {
            const uint64_t offset = random() % model.size();
            // Keeps each read within the BLOB and at 4 MiB at most, so exactly the requested
            // length must come back.
            const uint64_t most = std::min<uint64_t>(model.size() - offset, 4 << 20);
            // One read in four is at most 64 bytes, because such short reads would hardly occur
            // among lengths drawn from megabytes.
            const uint64_t length = random() % 4 == 0 ? 1 + random() % std::min<uint64_t>(most, 64) : 1 + random() % most;
            const uint32_t mode = random() % 3;
            Bytes got(length);
            uint64_t read = 0;
            if (mode == 0) {
                ASSERT_TRUE(ok(sq_retrieve_stream_read_at(unbuffered, log_, offset, got.data(), length, &read)));
            } else if (mode == 1) {
                ASSERT_TRUE(ok(sq_retrieve_stream_seek(buffered, log_, offset)));
                // The buffered stream may return less than was asked, so the parts are gathered
                // until the length is complete.
                while (read < length) {
                    uint64_t part = 0;
                    ASSERT_TRUE(ok(sq_retrieve_stream_read(buffered, log_, got.data() + read, length - read, &part)));
                    // A part of 0 would repeat without end, and it would be wrong too, since the
                    // range lies within the BLOB.
                    ASSERT_NE(part, 0u);
                    read += part;
                }
            } else {
                sq_stream_buffer_t *buffer = nullptr;
                ASSERT_TRUE(ok(sq_retrieve_stream_create_buffer(unbuffered, nullptr, SQ_STREAM_BUFFER_MEMORY, length, 0,
                                                                0, nullptr, &buffer)));
                sq_retrieve_stream_request_t *request = sq_retrieve_stream_request_create();
                // The buffer, stream offset and length all have to be in the request before it is
                // issued.
                sq_retrieve_stream_request_set_buffer(request, buffer);
                sq_retrieve_stream_request_set_stream_offset(request, offset);
                sq_retrieve_stream_request_set_request_length(request, length);
                ASSERT_TRUE(ok(sq_retrieve_stream_issue(unbuffered, &request, 1)));
                sq_retrieve_stream_request_t *done = nullptr;
                ASSERT_TRUE(ok(sq_retrieve_stream_wait(unbuffered, -1, &done)));
                // Only one request is outstanding, so the one that completes must be the one
                // issued.
                ASSERT_EQ(done, request);
                // A failed read is reported in the request, separately from the result of the wait
                // itself.
                EXPECT_EQ(sq_retrieve_stream_request_get_error(done), nullptr);
                read = sq_retrieve_stream_request_get_length(done);
                void *address = nullptr;
                ASSERT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
                // Limited to the size of the destination, so a wrong, larger count reaches the
                // length check below instead of overrunning the memory.
                std::memcpy(got.data(), address, std::min(read, length));
                // The length and the bytes have been taken out by now. The request refers to the
                // buffer, so it goes first and the buffer is released after it.
                sq_retrieve_stream_request_destroy(done);
                sq_retrieve_stream_release_buffer(unbuffered, buffer);
            }
            ASSERT_EQ(read, length) << modes[mode];
            const Bytes want = slice(model, offset, length);
            // Finds the first differing byte, so a failure can name its offset in the BLOB instead
            // of printing megabytes. Both ranges are equally long, as the slice is cut to the same
            // length.
            const auto differ = std::mismatch(got.begin(), got.end(), want.begin());
            ASSERT_TRUE(differ.first == got.end())
                << history[blob] << " " << modes[mode] << " read at " << offset << " of " << length
                << " differs from byte " << offset + static_cast<uint64_t>(differ.first - got.begin());
        }
        sq_retrieve_stream_close(buffered);
        sq_retrieve_stream_close(unbuffered);
    }
}

}  // namespace

}  // namespace sq_stitch_master_test
