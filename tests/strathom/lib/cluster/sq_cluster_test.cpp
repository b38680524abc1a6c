// The cluster object and its body element format.
#include "cluster/sq_cluster.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"

namespace sq_cluster_test {

namespace {

using Hash = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

// Gives the 16-byte hash under which the tests file a chunklet. Tests that need a clash or a known
// first byte alter the result or build the hash by hand instead.
Hash md5_of(const Bytes &data) {
    Hash h{};
    sf_md5_digest_buffer(data.data(), data.size(), h.data());
    return h;
}

Bytes repeated(size_t n, uint8_t value) { return Bytes(n, value); }

// A fixed seed gives the same bytes on every run, since the standard fixes the output of mt19937.
// The bytes have no pattern to exploit, so this is also the source of data that does not compress.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

// Reads the four-byte little-endian length that starts an element: E8 03 00 00 gives 1000. The top
// byte is widened to unsigned before the shift because a value of 0x80 or more would not fit a
// signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Fixture that owns one cluster and the settings, states, statistics and log around it. SetUp
// leaves the cluster null so that a test can still change settings; make() then creates it.
class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown finalises the error stack after each test, so it normally has to be started
        // again here. The check avoids starting it twice when something else already did.
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        // The log keeps a pointer to warnings_, so the vector must outlive it. TearDown destroys
        // the log while the fixture's members still exist.
        log_set_callback(log_, capture, &warnings_);
    }
    void TearDown() override {
        // The cluster goes first because it was created from the settings and states destroyed
        // further down. It is still null here when a test never made one. The error stack is
        // finalised last.
        sq_cluster_destroy(cluster_);
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        es_finalise();
    }
    // Static because the log takes a plain function pointer; the vector arrives through the
    // context argument. Other levels are dropped, so tests can count warnings exactly.
    static void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        if (level == LOG_LEVEL_WARNING)
            static_cast<std::vector<std::string> *>(context)->emplace_back(message);
    }
    // Creates cluster number 3, the number that the expected warning texts contain. Compression is
    // switched off in the settings before the cluster is created from them; body offsets are then
    // simply data length plus four per element.
    void make(bool compression = true, bool complete = true) {
        if (!compression)
            sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, 0);
        cluster_ = sq_cluster_create(3, complete, settings_, states_);
    }
    // Adds data under its own MD5 and returns false when the cluster refuses it. The input length
    // is deliberately ten more than the stored length, so a test can tell which one a field or
    // statistic uses: 96 bytes of data give a stored length of 96 and an input length of 106.
    bool add(const Bytes &data, uint32_t flags = 0, uint32_t count = 1, sq_statistics_t *statistics = nullptr) {
        const Hash h = md5_of(data);
        return sq_cluster_add_stored(cluster_, statistics, SQ_CLUSTER_OWN_COMPRESSION, data.data(),
                                     static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()) + 10,
                                     h.data(), flags, count, log_);
    }
    // Returns a copy of the row. Changing it has no effect on the cluster until it is written back
    // with sq_cluster_chunklets_set.
    sq_cluster_chunklet_entry_t row(uint32_t i) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster_, i, &entry);
        return entry;
    }
    // Looks the pointer up on each call, so no test holds an old one across an add, a resize or a
    // completion. The cluster must be complete, as sq_cluster_get_body asserts otherwise.
    const uint8_t *body() { return sq_cluster_body_get_data(sq_cluster_get_body(cluster_)); }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    // Owned by the fixture and destroyed in TearDown. A test that creates further clusters must
    // destroy those itself.
    sq_cluster_t *cluster_ = nullptr;
    std::vector<std::string> warnings_;
};

TEST_F(ClusterTest, CreatedEmptyFromTheSettings) {
    make();
    EXPECT_EQ(sq_cluster_get_number(cluster_), 3u);
    EXPECT_TRUE(sq_cluster_is_complete(cluster_));
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster_), 0u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 0u);
    EXPECT_EQ(sq_cluster_get_data_end(cluster_), 0u);
    // The whole default body capacity of 8 MiB is free, as an empty cluster has no elements and no
    // padding.
    EXPECT_EQ(sq_cluster_get_free_bytes(cluster_), 8u * 1024 * 1024);
    EXPECT_EQ(sq_cluster_max_chunklets(settings_, states_), 1070u);
    // Creation does not count as a change; the modified flags start clear and are set by the first
    // add.
    EXPECT_FALSE(sq_cluster_is_modified(cluster_));
    EXPECT_TRUE(sq_cluster_is_reusable(cluster_));
    EXPECT_FALSE(sq_cluster_is_full(cluster_));
    EXPECT_EQ(sq_cluster_get_summary(cluster_), 0u);
    EXPECT_GT(sq_cluster_memory_estimate(settings_, states_), sizeof(sq_cluster_t));
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, StoredElementIsLengthThenBytes) {
    make(false);
    const Bytes data = random_bytes(100, 1);
    ASSERT_TRUE(add(data, 0, 1, statistics_));
    const auto entry = row(0);
    EXPECT_EQ(entry.body_offset, 0u);
    // Four bytes of length plus 100 bytes of data. The stored length leaves the prefix out, and
    // the input length of 110 comes from the ten that add() puts on top.
    EXPECT_EQ(entry.serialised_length, 104u);
    EXPECT_EQ(entry.stored_length, 100u);
    EXPECT_EQ(entry.input_length, 110u);
    EXPECT_EQ(entry.flags, 0u);
    EXPECT_EQ(le32(body()), 100u);
    EXPECT_EQ(memcmp(body() + 4, data.data(), data.size()), 0);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 104u);
    // An add changes both parts: a new row in the header and new bytes in the body.
    EXPECT_EQ(sq_cluster_get_modified(cluster_), SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY);
    // Both totals include the length prefix. They are equal here because nothing was compressed.
    uint64_t pre = 0, post = 0;
    sq_cluster_get_added_bytes(cluster_, &pre, &post);
    EXPECT_EQ(pre, 104u);
    EXPECT_EQ(post, 104u);

    // The next element follows without a gap.
    const Bytes second = random_bytes(50, 2);
    ASSERT_TRUE(add(second));
    EXPECT_EQ(row(1).body_offset, 104u);
    EXPECT_EQ(le32(body() + 104), 50u);
    // The second element takes 54 bytes from offset 104, so the data ends at 104 + 54 = 158.
    EXPECT_EQ(sq_cluster_get_data_end(cluster_), 158u);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, DuplicatePartialHashIsRefusedWithoutChange) {
    make(false);
    const Bytes data = random_bytes(64, 3);
    Hash first = md5_of(data);
    Hash second = first;
    // Byte 12 is the first one changed, so the two hashes still agree in bytes 0 to 11. That is
    // enough for an add to treat them as duplicates.
    second[12] ^= 0xFF;  // differs only after the partial hash
    ASSERT_TRUE(sq_cluster_add_stored(cluster_, nullptr, 0, data.data(), 64, 64, first.data(), 0, 1, nullptr));
    // Clears the flags set by the first add, so the check further down shows that the refused adds
    // left the cluster unmodified.
    sq_cluster_mark_unmodified(cluster_);
    EXPECT_FALSE(sq_cluster_add_stored(cluster_, nullptr, 0, data.data(), 64, 64, second.data(), 0, 1, nullptr));
    // Passes an element that is already serialised: 64 bytes of data in 68 bytes with the prefix.
    // This way in applies the same duplicate rule as sq_cluster_add_stored, and sq_cluster_can_add
    // predicts it.
    EXPECT_FALSE(sq_cluster_add_element(cluster_, body(), 64, 64, 68, second.data(), 0, 1));
    EXPECT_FALSE(sq_cluster_can_add(cluster_, second.data(), 64));
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster_), 1u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 68u);
    EXPECT_FALSE(sq_cluster_is_modified(cluster_));
    // Lookup compares the full hash while adding compares the partial one. A hash can therefore be
    // absent from the cluster and still be impossible to add.
    EXPECT_EQ(sq_cluster_find_chunklet(cluster_, second.data()), SQ_CLUSTER_NOT_FOUND);
    EXPECT_EQ(sq_cluster_find_chunklet(cluster_, first.data()), 0u);
}

TEST_F(ClusterTest, CompressedElementIsMarkerThenBlockOfTheStoredElement) {
    make();
    const Bytes data = repeated(4000, 'A');
    ASSERT_TRUE(add(data, 0, 1, statistics_));
    const auto entry = row(0);
    EXPECT_EQ(entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED, SQ_CHUNKLET_FLAG_COMPRESSED);
    EXPECT_EQ(entry.flags & SQ_CHUNKLET_FLAG_INCOMPRESSIBLE, 0u);
    EXPECT_LT(entry.serialised_length, 4004u);
    // The marker stands where a plain element has its length. The two cannot be confused, because
    // a chunklet has at most 32768 bytes.
    EXPECT_EQ(le32(body()), 0xFFFFFFFFu);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), entry.serialised_length);
    EXPECT_EQ(compress_block_algorithm(body() + 4, entry.serialised_length - 4), 7u);

    // The block unpacks to the complete plain element, its length prefix included, so the buffer
    // needs 4004 bytes and not 4000.
    Bytes out(4004);
    uwide length = 0;
    errstack_t *error = compress_buffer_decompress(body() + 4, entry.serialised_length - 4, out.data(), out.size(),
                                                   &length);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(length, 4004u);
    EXPECT_EQ(le32(out.data()), 4000u);
    EXPECT_EQ(memcmp(out.data() + 4, data.data(), data.size()), 0);

    // Compression statistics count whole elements: the input includes the four-byte length and the
    // output includes the four-byte marker.
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_COMPRESS_INPUT_BYTES), 4004);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_COMPRESS_OUTPUT_BYTES), entry.serialised_length);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_COMPRESS_CHUNKLETS), 1);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_SERIALISED_PRE_DATA_BYTES), 4004);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_SERIALISED_POST_DATA_BYTES), entry.serialised_length);
    uint64_t pre = 0, post = 0;
    sq_cluster_get_added_bytes(cluster_, &pre, &post);
    EXPECT_EQ(pre, 4004u);
    EXPECT_EQ(post, entry.serialised_length);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, IncompressibleAndSkippedChunkletsAreStoredPlain) {
    make();
    const Bytes noise = random_bytes(3000, 4);
    ASSERT_TRUE(add(noise, 0, 1, statistics_));
    // Compression was tried and brought no gain, so the plain form was kept and the row records
    // that result. The compressed chunklet count stays at zero.
    EXPECT_EQ(row(0).flags, SQ_CHUNKLET_FLAG_INCOMPRESSIBLE);
    EXPECT_EQ(row(0).serialised_length, 3004u);
    EXPECT_EQ(le32(body()), 3000u);
    EXPECT_EQ(memcmp(body() + 4, noise.data(), noise.size()), 0);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_COMPRESS_CHUNKLETS), 0);

    // Skipped compression: stored plain without an attempt, so not marked incompressible.
    const Bytes text = repeated(3000, 'B');
    // 3000 equal bytes would compress very well, so a serialised length of 3004 shows that the
    // flag was obeyed.
    ASSERT_TRUE(add(text, SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION));
    EXPECT_EQ(row(1).flags, SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION);
    EXPECT_EQ(row(1).serialised_length, 3004u);
    // The first element fills bytes 0 to 3003, so the second one's length prefix is at offset
    // 3004.
    EXPECT_EQ(le32(body() + 3004), 3000u);
    // Already known incompressible: also plain.
    ASSERT_TRUE(add(repeated(3000, 'C'), SQ_CHUNKLET_FLAG_INCOMPRESSIBLE));
    EXPECT_EQ(row(2).flags, SQ_CHUNKLET_FLAG_INCOMPRESSIBLE);
    EXPECT_EQ(row(2).serialised_length, 3004u);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, ShortChunkletsNeverGrowWhenCompressed) {
    make();
    // Starts at zero, so an empty chunklet must be accepted too and may take no more than its
    // four-byte prefix.
    for (uint32_t n = 0; n < 40; ++n) {
        const Bytes data = repeated(n, static_cast<uint8_t>('a' + n % 20));
        Hash h = md5_of(data);
        // A different first byte for each length keeps all 40 partial hashes distinct, so no add
        // can be refused as a duplicate.
        h[0] = static_cast<uint8_t>(n);
        ASSERT_TRUE(sq_cluster_add_stored(cluster_, nullptr, SQ_CLUSTER_OWN_COMPRESSION, data.data(), n, n, h.data(),
                                          0, 1, nullptr));
        // The limit is the size of the plain element. For very short data a marker and block would
        // be longer than that, and the plain form has to win.
        EXPECT_LE(row(n).serialised_length, n + 4) << n;
    }
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, PrecompressedBlockIsAppendedAsItIs) {
    make();
    const Bytes data = repeated(2000, 'Z');
    Bytes element(2004);
    // D0 07 is 2000 in little-endian order (0x07D0). The two upper length bytes are already zero
    // from the vector's initialisation.
    element[0] = 0xD0;
    element[1] = 0x07;
    memcpy(element.data() + 4, data.data(), data.size());
    Bytes block(2004);
    uwide block_size = 0;
    // What gets compressed is the whole element with its prefix, the same form that the cluster
    // compresses itself. A block made from the bare data would lack the length after unpacking.
    ASSERT_EQ(compress_buffer_compress(7, 2, element.data(), element.size(), block.data(), block.size(), &block_size),
              nullptr);
    const Hash h = md5_of(data);
    // The block length is passed without the marker. The cluster writes the marker itself, which
    // is why the row shows block_size + 4.
    ASSERT_TRUE(sq_cluster_add_compressed(cluster_, statistics_, block.data(), 2000, 2000,
                                          static_cast<uint32_t>(block_size), h.data(), SQ_CHUNKLET_FLAG_COMPRESSED, 1,
                                          log_));
    EXPECT_EQ(row(0).serialised_length, block_size + 4);
    EXPECT_EQ(le32(body()), 0xFFFFFFFFu);
    EXPECT_EQ(memcmp(body() + 4, block.data(), block_size), 0);
    uint64_t pre = 0, post = 0;
    sq_cluster_get_added_bytes(cluster_, &pre, &post);
    // The size before compression is derived from the stored length, 2000 + 4, as the cluster
    // never saw the plain element.
    EXPECT_EQ(pre, 2004u);
    EXPECT_EQ(post, block_size + 4);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DATA_CHUNKLETS), 1);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_COMPRESS_TOTAL_CHUNKLETS), 1);
}

TEST_F(ClusterTest, EntryRulesAreAssertions) {
    make();
    const Bytes data = repeated(10, 1);
    const Hash h = md5_of(data);
    const struct {
        uint32_t flags;
        const char *message;
    } stored[] = {{SQ_CHUNKLET_FLAG_COMPRESSED, "Must not set compressed flag."},
                  {SQ_CHUNKLET_FLAG_COMPACTED, "Must not set compacted flag."},
                  {SQ_CHUNKLET_FLAG_INCOMPRESSIBLE | SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION,
                   "Should not specify skip compression on incompressible chunklet."}};
    // assertion_of runs the call and returns the text of the assertion it raised, so the test goes
    // on after each broken rule and can check the next one on the same cluster.
    for (const auto &c : stored)
        EXPECT_NE(tl_test::assertion_of([&] {
                      (void)sq_cluster_add_stored(cluster_, nullptr, 11, data.data(), 10, 10, h.data(), c.flags, 1,
                                                  nullptr);
                  }).find(c.message),
                  std::string::npos)
            << c.message;
    EXPECT_NE(tl_test::assertion_of([&] {
                  (void)sq_cluster_add_compressed(cluster_, nullptr, data.data(), 10, 10, 10, h.data(), 0, 1, nullptr);
              }).find("Compressed flag must be set."),
              std::string::npos);
    // Claims 10 compressed bytes for a chunklet of 5. The flag is correct this time, so the length
    // rule is the one that fires.
    EXPECT_NE(tl_test::assertion_of([&] {
                  (void)sq_cluster_add_compressed(cluster_, nullptr, data.data(), 5, 5, 10, h.data(),
                                                  SQ_CHUNKLET_FLAG_COMPRESSED, 1, nullptr);
              }).find("Compressed length is bigger than uncompressed length!"),
              std::string::npos);
    // One byte above the limit of 32768; a chunklet of exactly 32768 bytes is accepted.
    const Bytes big(32769, 0);
    EXPECT_NE(tl_test::assertion_of([&] {
                  (void)sq_cluster_add_stored(cluster_, nullptr, 11, big.data(), 32769, 32769, h.data(), 0, 1,
                                              nullptr);
              }).find("Chunklet is bigger than maximum chunklet length."),
              std::string::npos);
    // The rules are checked before anything is recorded, so the failed calls leave no row behind.
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster_), 0u);
}

TEST_F(ClusterTest, IncompleteClusterTakesNoData) {
    // An incomplete cluster has a header but no body, so adding data, reading the body and
    // detaching it all assert.
    make(true, false);
    const Bytes data = repeated(10, 1);
    const Hash h = md5_of(data);
    EXPECT_NE(tl_test::assertion_of([&] {
                  (void)sq_cluster_add_stored(cluster_, nullptr, 11, data.data(), 10, 10, h.data(), 0, 1, nullptr);
              }).find("Cluster is incomplete."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_cluster_get_body(cluster_); }).find("Cluster is not complete."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_cluster_detach_body(cluster_); }).find("Cluster is not complete."),
              std::string::npos);
}

TEST_F(ClusterTest, ZeroReferenceCountIsCountedAsDeletedAtOnce) {
    make(false);
    ASSERT_TRUE(add(random_bytes(96, 5), 0, 0, statistics_));
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DELETED_CHUNKLETS), 1);
    // Deleted bytes count the element as it lies in the body, 96 + 4. Data bytes count the input
    // length, 96 + 10 = 106, so the two differ for the same chunklet.
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DELETED_BYTES), 100);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DATA_CHUNKLETS), 1);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DATA_BYTES), 106);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_TENURE_CHUNKLETS), 0);
    EXPECT_EQ(sq_cluster_get_unreferenced_count(cluster_), 1u);
    // The element still takes up room in the body, but without a reference none of its bytes are
    // live.
    EXPECT_EQ(sq_cluster_get_live_bytes(cluster_), 0u);

    // A reference count of 0xFFFFFFFF puts the chunklet in the tenure statistics, again by input
    // length. Its 100 element bytes are live, and the deleted count stays at the one from before.
    ASSERT_TRUE(add(random_bytes(96, 6), 0, 0xFFFFFFFF, statistics_));
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_TENURE_CHUNKLETS), 1);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_TENURE_BYTES), 106);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DELETED_CHUNKLETS), 1);
    EXPECT_EQ(sq_cluster_get_live_bytes(cluster_), 100u);
}

TEST_F(ClusterTest, RoundingPadsWithFE) {
    make(false);
    ASSERT_TRUE(add(random_bytes(996, 7)));
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 1000u);
    // Returns the length in units of 512 bytes, not in bytes: 1000 is rounded up to 1024, which is
    // two units.
    EXPECT_EQ(sq_cluster_round_body(cluster_), 2u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 1024u);
    EXPECT_EQ(sq_cluster_body_get_length(sq_cluster_get_body(cluster_)), 1024u);
    for (int i = 1000; i < 1024; ++i)
        EXPECT_EQ(body()[i], 0xFE) << i;
    EXPECT_EQ(le32(body()), 996u);
    // Already round: nothing moves.
    EXPECT_EQ(sq_cluster_round_body(cluster_), 2u);
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 1024u);
    // Fitting keeps the padding: the body stays at the rounded 1024 bytes and does not shrink back
    // to the 1000 bytes of data.
    ASSERT_EQ(sq_cluster_fit_body(cluster_, log_), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(sq_cluster_get_body(cluster_)), 1024u);
}

TEST_F(ClusterTest, DetachingARewrittenBodyLeavesHeaderChanged) {
    make(false);
    sq_cluster_mark_modified(cluster_, 0x16);
    sq_cluster_body_t *detached = sq_cluster_detach_body(cluster_);
    EXPECT_FALSE(sq_cluster_is_complete(cluster_));
    // Of the bits 0x10, 0x04 and 0x02 set above, detaching clears the first two and keeps 0x02.
    EXPECT_EQ(sq_cluster_get_modified(cluster_), 0x2);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
    // Detaching hands the body to the caller, who must destroy it or give it back through
    // sq_cluster_complete.
    sq_cluster_body_destroy(detached);
}

TEST_F(ClusterTest, CompletionAcceptsExactOrRoundedBodyOnly) {
    make(false);
    ASSERT_TRUE(add(random_bytes(996, 8)));
    ASSERT_TRUE(add(random_bytes(300, 9)));
    const uint64_t data_end = sq_cluster_get_body_length(cluster_);  // 1304
    // The elements take 1000 and 304 bytes. Rounding to the next multiple of 512 moves the length
    // from 1304 to 1536.
    sq_cluster_round_body(cluster_);
    const uint64_t rounded = sq_cluster_get_body_length(cluster_);  // 1536
    ASSERT_EQ(rounded, 1536u);
    // The header keeps the length of 1536 after the body has gone, and completion compares the
    // returned body with it.
    sq_cluster_body_t *detached = sq_cluster_detach_body(cluster_);

    // The rounded length completes without any check.
    ASSERT_EQ(sq_cluster_complete(cluster_, log_, nullptr, detached, false, nullptr), nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(cluster_));
    detached = sq_cluster_detach_body(cluster_);

    // One byte more is corrupt without repair; the body stays the caller's.
    sq_cluster_body_resize(detached, rounded + 1);
    errstack_t *error = sq_cluster_complete(cluster_, log_, nullptr, detached, false, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    const std::string text = es_text(error, 3);
    EXPECT_NE(text.find("Body size does not match header body size. Internal reference #43DFEB2A."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BLOB or chunklet data is missing or corrupt."), std::string::npos);
    es_destroy(error);
    // A failed completion leaves the cluster incomplete but consistent, so the same body can be
    // resized and offered again below.
    EXPECT_FALSE(sq_cluster_is_complete(cluster_));
    EXPECT_EQ(sq_cluster_get_recorded_body_size(cluster_), 0u);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
    (void)data_end;

    // A cluster whose header says the data end completes with a body of that length.
    sq_cluster_set_body_length(cluster_, data_end);
    sq_cluster_body_resize(detached, data_end);
    // On success the cluster takes the body over, so the test does not destroy it.
    ASSERT_EQ(sq_cluster_complete(cluster_, log_, nullptr, detached, false, nullptr), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(sq_cluster_get_body(cluster_)), data_end);
}

TEST_F(ClusterTest, CompletionWithRepairRebuildsFromAnOverlongBody) {
    make(false);
    const Bytes a = random_bytes(700, 10);
    const Bytes b = random_bytes(500, 11);
    ASSERT_TRUE(add(a, 0, 3));
    ASSERT_TRUE(add(b, 0, 5));
    // The elements take 704 and 504 bytes, 1208 in all, which rounds up to 1536.
    sq_cluster_round_body(cluster_);
    sq_cluster_body_t *detached = sq_cluster_detach_body(cluster_);
    // Clears the flags now, so the bits found after completion must come from the repair.
    sq_cluster_mark_unmodified(cluster_);
    // Another unit of padding: the length no longer matches the header.
    sq_cluster_body_resize(detached, 1536 + 512);
    memset(sq_cluster_body_get_data(detached) + 1536, 0xFE, 512);

    sq_cluster_rebuild_counts_t counts{};
    ASSERT_EQ(sq_cluster_complete(cluster_, log_, nullptr, detached, true, &counts), nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(cluster_));
    EXPECT_TRUE(sq_cluster_is_verified(cluster_));
    // A repair rewrites header and body, so all three bits of 0x16 must be set or the result would
    // not be written back.
    EXPECT_EQ(sq_cluster_get_modified(cluster_) & 0x16, 0x16);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster_), 2u);
    // An element holds only a length and data, so the counts 3 and 5 cannot be read from the body.
    // The rebuild has to carry them over from the old header rows.
    EXPECT_EQ(row(0).reference_count, 3u);
    EXPECT_EQ(row(1).reference_count, 5u);
    EXPECT_EQ(memcmp(body() + 4, a.data(), a.size()), 0);
    // The second element starts at 704, and its data follows the four-byte length at 708.
    EXPECT_EQ(memcmp(body() + 708, b.data(), b.size()), 0);
    // The first warning describes the mismatch before the repair and the last one reports success.
    // Others may come between them, so only the two ends are checked.
    ASSERT_GE(warnings_.size(), 2u);
    EXPECT_NE(warnings_[0].find("Cluster 3 contains corrupt data, cluster body size 2048, cluster header expected "
                                "body size 1536, cluster header chunklet count 2."),
              std::string::npos)
        << warnings_[0];
    EXPECT_NE(warnings_.back().find("Cluster 3 has been successfully verified"), std::string::npos)
        << warnings_.back();
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, RepairNeverGrowsTheBodyToAHostileHeaderLength) {
    make(false);
    const Bytes a = random_bytes(700, 19);
    ASSERT_TRUE(add(a, 0, 2));
    sq_cluster_round_body(cluster_);
    sq_cluster_body_t *detached = sq_cluster_detach_body(cluster_);
    sq_cluster_mark_unmodified(cluster_);
    // Almost 4 GiB and still a multiple of 512, so it looks like a properly rounded length. The
    // real body has 1024 bytes.
    sq_cluster_set_body_length(cluster_, 0xFFFFFE00u);  // as a damaged header might say

    ASSERT_EQ(sq_cluster_complete(cluster_, log_, nullptr, detached, true, nullptr), nullptr);
    // The repaired body has to stay within the 8 MiB capacity, whatever length the header claimed.
    EXPECT_LE(sq_cluster_body_get_length(sq_cluster_get_body(cluster_)), 8u * 1024 * 1024);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster_), 1u);
    EXPECT_EQ(row(0).reference_count, 2u);
    EXPECT_EQ(memcmp(body() + 4, a.data(), a.size()), 0);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, DataPlaceholdersSitAtTheDataEnd) {
    make(false);
    ASSERT_TRUE(add(random_bytes(60, 12)));
    Hash h{};
    h[0] = 0x42;
    sq_cluster_mark_unmodified(cluster_);
    // Adds a row with no bytes behind it. It sits at the data end, 60 + 4 = 64, with a serialised
    // length of zero, so the rows stay contiguous and the full check passes.
    ASSERT_TRUE(sq_cluster_add_data_placeholder(cluster_, log_, 77, h.data(), true, 2));
    const auto entry = row(1);
    EXPECT_EQ(entry.body_offset, 64u);
    EXPECT_EQ(entry.serialised_length, 0u);
    EXPECT_EQ(entry.stored_length, 77u);
    EXPECT_EQ(entry.input_length, 0u);
    // The call itself marks the row corrupt, as there is no data to return for it.
    EXPECT_EQ(entry.flags, SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_META_DATA);
    EXPECT_EQ(entry.reference_count, 2u);
    // The body is untouched, so only the header needs writing.
    EXPECT_EQ(sq_cluster_get_modified(cluster_), SQ_CLUSTER_MODIFIED_HEADER);
    EXPECT_TRUE(sq_cluster_has_corrupt(cluster_));
    EXPECT_EQ(sq_cluster_count_corrupt(cluster_), 1u);
    EXPECT_EQ(sq_cluster_get_summary(cluster_) & 0x11, 0x11);  // corrupt: also not to be reused
    EXPECT_FALSE(sq_cluster_is_reusable_and_sound(cluster_));

    // The same hash is refused a second time. The refusal returns false and logs one warning with
    // the hash as 32 hex digits.
    EXPECT_FALSE(sq_cluster_add_data_placeholder(cluster_, log_, 77, h.data(), false, 2));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "Cluster 3 is too full to add placeholder chunklet with hash "
                            "42000000000000000000000000000000.");
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, FullnessAndReuseFollowTheFreeSpace) {
    // Has to be set before make(), as the cluster is created from the settings.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    make(false);
    EXPECT_TRUE(sq_cluster_is_reusable(cluster_));
    ASSERT_TRUE(add(random_bytes(32768, 13)));
    // 32,764 bytes left: not room for a maximum chunklet.
    EXPECT_TRUE(sq_cluster_is_full(cluster_));
    EXPECT_FALSE(sq_cluster_is_reusable(cluster_));
    EXPECT_EQ(sq_cluster_get_summary(cluster_) & 0x01, 0x01);
    // Needs 32760 + 4 = 32764 bytes, exactly what is left, so the body can be filled to its last
    // byte.
    EXPECT_TRUE(add(random_bytes(32760, 14)));
    EXPECT_FALSE(add(random_bytes(1, 15)));  // no byte left for an element
    EXPECT_EQ(sq_cluster_get_free_bytes(cluster_), 0u);
    sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL);
}

TEST_F(ClusterTest, OverFatSettingsAreRefused) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_FAT_CHUNKLET_PERCENT, 150);
    // Creation ends the process, so this needs a death test. The assignment happens in the child
    // process only, and cluster_ stays null here.
    EXPECT_DEATH(cluster_ = sq_cluster_create(1, false, settings_, states_), "Cluster is over-fat.");
}

TEST_F(ClusterTest, CopyCarriesHeaderAndBody) {
    make(false);
    ASSERT_TRUE(add(random_bytes(200, 16), 0, 4));
    sq_cluster_t *copy = sq_cluster_create(9, true, settings_, states_);
    ASSERT_EQ(sq_cluster_copy(copy, log_, cluster_), nullptr);
    // The copy was created as number 9; the number is part of what is copied and becomes 3.
    EXPECT_EQ(sq_cluster_get_number(copy), 3u);
    EXPECT_EQ(sq_cluster_get_chunklet_count(copy), 1u);
    EXPECT_EQ(sq_cluster_get_body_length(copy), 204u);
    EXPECT_EQ(memcmp(sq_cluster_body_get_data(sq_cluster_get_body(copy)), body(), 204), 0);
    // The copy fills its own header and does not share the source's, so each cluster can be
    // destroyed separately.
    EXPECT_NE(sq_cluster_get_header(copy), sq_cluster_get_header(cluster_));
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_cluster_copy(copy, log_, copy); })
                  .find("Source and destination are the same!"),
              std::string::npos);
    // Source and destination must both be complete or both incomplete. Here only the source has a
    // body.
    sq_cluster_t *incomplete = sq_cluster_create(9, false, settings_, states_);
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_cluster_copy(incomplete, log_, cluster_); })
                  .find("Complete status different."),
              std::string::npos);
    sq_cluster_destroy(incomplete);
    sq_cluster_destroy(copy);
}

TEST_F(ClusterTest, ResetOnlyAnIncompleteCluster) {
    make(false);
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_reset(cluster_, 4, false); })
                  .find("Cannot reset a complete cluster."),
              std::string::npos);
    // Taking the body out is what makes the cluster incomplete and the reset legal. The body now
    // belongs to the test, which destroys it.
    sq_cluster_body_destroy(sq_cluster_detach_body(cluster_));
    // The last argument makes the cluster complete again, with a new empty body.
    sq_cluster_reset(cluster_, 4, true);
    EXPECT_EQ(sq_cluster_get_number(cluster_), 4u);
    EXPECT_TRUE(sq_cluster_is_complete(cluster_));
    EXPECT_EQ(sq_cluster_get_body_length(cluster_), 0u);
}

TEST_F(ClusterTest, FullCheckFindsAHole) {
    make(false);
    ASSERT_TRUE(add(random_bytes(20, 17)));
    ASSERT_TRUE(add(random_bytes(20, 18)));
    sq_cluster_chunklet_entry_t entry = row(1);
    // The first element takes 24 bytes, so the second belongs at offset 24. Moving it to 25 leaves
    // one byte that no row covers.
    entry.body_offset += 1;
    // Writes the row straight into the chunklet table, where no add rule stands in the way.
    sq_cluster_chunklets_set(sq_cluster_get_chunklets(cluster_), 1, &entry);
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_check(cluster_, SQ_CLUSTER_CHECK_FULL); }).find("Hole in cluster."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_check(cluster_, 12345); }).find("Unknown checking strength."),
              std::string::npos);
    // Restores the offset so that the cluster is contiguous again before TearDown destroys it.
    entry.body_offset -= 1;
    sq_cluster_chunklets_set(sq_cluster_get_chunklets(cluster_), 1, &entry);
}

TEST_F(ClusterTest, GenerationAndFlagHelpers) {
    make(false);
    // Returns the generation from before the step, so the first call gives 0 and leaves 1 stored.
    // Only the header is marked as modified.
    EXPECT_EQ(sq_cluster_next_generation(cluster_), 0u);
    EXPECT_EQ(sq_cluster_get_generation(cluster_), 1u);
    EXPECT_EQ(sq_cluster_get_modified(cluster_), SQ_CLUSTER_MODIFIED_HEADER);
    // With true, every bit of the mask must be set; with false, none may be. A value with only
    // some of the bits, such as 0x04 against 0x06, fails both ways.
    EXPECT_TRUE(sq_cluster_flags_test(0x06, 0x06, true));
    EXPECT_FALSE(sq_cluster_flags_test(0x04, 0x06, true));
    EXPECT_TRUE(sq_cluster_flags_test(0x01, 0x06, false));
    EXPECT_FALSE(sq_cluster_flags_test(0x04, 0x06, false));
    // With true the mask is added, 0x01 | 0x06 = 0x07. With false its bits are cleared and the
    // others stay, so 0x07 becomes 0x01.
    EXPECT_EQ(sq_cluster_flags_apply(0x01, 0x06, true), 0x07);
    EXPECT_EQ(sq_cluster_flags_apply(0x07, 0x06, false), 0x01);
}

}  // namespace

}  // namespace sq_cluster_test
