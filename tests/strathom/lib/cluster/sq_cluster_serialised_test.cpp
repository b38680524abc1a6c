// The serialised cluster header: its bytes, its digests, loading it back, and the
// quarantine dump of a cluster.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_header.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_cluster_serialised_test {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 16>;

// Computes the expected digests independently of the code under test. A length of 0 is allowed and
// gives the MD5 of empty input, which the empty cluster needs.
Digest md5(const uint8_t *data, size_t length) {
    Digest digest{};
    unsigned int size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// Copies the 16 digest bytes found at offset. The caller must make sure that offset + 16 lies
// within the buffer.
Digest at(const Bytes &bytes, size_t offset) {
    Digest d{};
    memcpy(d.data(), bytes.data() + offset, 16);
    return d;
}

// memcpy allows any alignment. The bytes are taken in the machine's own order, so the value is the
// little-endian one on a little-endian machine.
uint32_t le32(const Bytes &bytes, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Fixture for round trips: make() creates clusters, add_rows() fills their headers, write()
// serialises one, check() verifies the digests, and the bytes are then loaded into a second
// cluster from make(). The settings and states are shared by the clusters of a test.
class ClusterSerialisedTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
        // A recognisable tag, expected at offset 8 of the serialised header and in a cluster
        // loaded from it.
        sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 0xA5A5);
        // The serialised header fills its slot except for 64 bytes: 32768 - 64 = 32704. The
        // quarantine dump shows those 64 bytes in front of it.
        size_ = sq_cluster_header_slot_size(settings_, states_) - 64;
    }
    void TearDown() override {
        // Clusters go first, since they were created with the settings and states destroyed after
        // them.
        for (sq_cluster_t *c : clusters_)
            sq_cluster_destroy(c);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        es_finalise();
        TempDirTest::TearDown();
    }
    // The fixture owns the result, so tests must not destroy it. A load replaces the number given
    // here.
    sq_cluster_t *make(uint32_t number, bool complete = false) {
        clusters_.push_back(sq_cluster_create(number, complete, settings_, states_));
        return clusters_.back();
    }
    static std::array<uint8_t, 16> hash(uint8_t seed) {
        std::array<uint8_t, 16> h{};
        // The cast keeps the low 8 bits. Multiplying by the odd number 37 keeps seeds from 0 to
        // 255 distinct, so each seed has its own hash. For seed 1 the bytes start 38, 43, 48.
        for (int k = 0; k < 16; k++)
            h[k] = static_cast<uint8_t>(seed * 37 + k * 5 + 1);
        return h;
    }
    // Rows (header level) on an incomplete cluster, with the body length at the data end.
    void add_rows(sq_cluster_t *c, std::initializer_list<uint32_t> lengths, uint8_t seed = 1) {
        sq_cluster_header_t *h = sq_cluster_get_header(c);
        // Continues at the current body length, so a further call appends. It would reuse the same
        // hashes unless it is given another seed.
        uint64_t end = sq_cluster_get_body_length(c);
        for (uint32_t length : lengths) {
            // The first row gets hash(1) by default and the next hash(2). The seed is already
            // advanced when it is passed on again as the last argument below.
            auto digest = hash(seed++);
            sq_cluster_header_add(h, length, length + 1, static_cast<uint32_t>(end), length + 4, digest.data(), 0,
                                  seed);
            // Each element takes its data and a 4-byte header: lengths 1000 and 2000 give offsets
            // 0 and 1004 and an end of 3008.
            end += length + 4;
        }
        sq_cluster_set_body_length(c, end);
    }
    Bytes write(sq_cluster_t *c) {
        // Filled with 0xCC so that a byte the writer leaves out shows up where a test expects
        // zero.
        Bytes bytes(size_, 0xCC);
        sq_cluster_header_write_summary(c, bytes.data(), bytes.size());
        return bytes;
    }
    const char *check(const Bytes &bytes, uint32_t *number = nullptr) {
        // Stays null when all digests hold. Otherwise it names the part that failed.
        const char *failed = nullptr;
        uint32_t n = sq_cluster_header_check_serialised(settings_, states_, bytes.data(), bytes.size(), &failed);
        if (number != nullptr)
            *number = n;
        return failed;
    }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    uwide size_ = 0;
    std::vector<sq_cluster_t *> clusters_;
};

TEST_F(ClusterSerialisedTest, EmptyClusterBytesAndDigests) {
    sq_cluster_t *c = make(42);
    Bytes b = write(c);
    ASSERT_EQ(b.size(), 32768u - 64);
    EXPECT_EQ(le32(b, 0), 42u);
    EXPECT_EQ(le32(b, 4), 0u);
    EXPECT_EQ(le32(b, 8), 0xA5A5u);
    EXPECT_EQ(le32(b, 12), 0u);
    // Bytes 16 to 87 are the rest of the summary, and the digest at 88 covers everything before
    // it.
    for (size_t k = 16; k < 88; k++)
        EXPECT_EQ(b[k], 0) << k;
    EXPECT_EQ(at(b, 88), md5(b.data(), 88));
    // The reference counts start at 104 and take 4 bytes a row, followed by their digest. Without
    // rows the digest sits at 104 itself and covers nothing.
    EXPECT_EQ(at(b, 104), md5(nullptr, 0));
    // The main part lies between the 120 bytes of summary, digests and counts and its own digest
    // in the last 16 bytes, hence 136 less than the whole.
    Bytes zeros(b.size() - 136, 0);
    EXPECT_EQ(at(b, b.size() - 16), md5(zeros.data(), zeros.size()));
    for (size_t k = 120; k < b.size() - 16; k++)
        ASSERT_EQ(b[k], 0) << k;
    uint32_t number = 0;
    EXPECT_EQ(check(b, &number), nullptr);
    EXPECT_EQ(number, 42u);
}

TEST_F(ClusterSerialisedTest, ReferenceCountChangeTouchesOnlyItsPart) {
    sq_cluster_t *c = make(3);
    add_rows(c, {100, 200, 300});
    Bytes before = write(c);
    EXPECT_EQ(check(before), nullptr);
    sq_cluster_chunklets_set_reference_count(sq_cluster_header_get_chunklets(sq_cluster_get_header(c)), 1, 77);
    Bytes after = write(c);
    EXPECT_EQ(check(after), nullptr);
    const size_t n = 3;
    for (size_t k = 0; k < before.size(); k++) {
        // For 3 rows the counts and their digest take bytes 104 to 131. All others must stay
        // equal, so neither the summary digest nor the main digest may depend on the counts.
        if (k >= 104 && k < 120 + 4 * n)
            continue;
        ASSERT_EQ(before[k], after[k]) << k;
    }
    // The count of row 1 is the second 4-byte value.
    EXPECT_EQ(le32(after, 104 + 4), 77u);
    EXPECT_NE(at(before, 104 + 4 * n), at(after, 104 + 4 * n));
}

TEST_F(ClusterSerialisedTest, PlaceholdersFollowTheRowsNewestFirst) {
    sq_cluster_t *c = make(5);
    add_rows(c, {10, 20, 30});
    sq_cluster_header_t *h = sq_cluster_get_header(c);
    auto first = hash(100), second = hash(101);
    sq_cluster_header_add_placeholder(h, 111, 1, first.data(), 0);
    sq_cluster_header_add_placeholder(h, 222, 2, second.data(), 0);
    Bytes b = write(c);
    EXPECT_EQ(le32(b, 12), 2u);
    const uint32_t r = sq_cluster_chunklets_get_entry_size(sq_cluster_header_get_chunklets(h));
    ASSERT_EQ(r, 26u);
    // Summary and digests (120), three counts (12) and three rows (78) put the first placeholder
    // at 210. Placeholders have no reference count in the file part before the rows.
    size_t after_rows = 120 + 4 * 3 + 3 * r;
    // Row layout: serialised (2), stored (2), input (2), flags (4), hash (16).
    EXPECT_EQ(b[after_rows + 2] | b[after_rows + 3] << 8, 222);
    EXPECT_EQ(memcmp(&b[after_rows + 10], second.data(), 16), 0);
    // The older placeholder follows one row further on.
    EXPECT_EQ(b[after_rows + r + 2] | b[after_rows + r + 3] << 8, 111);
    EXPECT_EQ(check(b), nullptr);
    // Placeholders carry the corrupt flag but are no rows: none of the rows is corrupt.
    EXPECT_EQ(sq_cluster_count_corrupt(c), 0u);

    // Loaded back, the same bytes come out.
    sq_cluster_t *d = make(9);
    ASSERT_TRUE(tl_test::ok(sq_cluster_load_serialised(d, b.data(), b.size())));
    EXPECT_EQ(sq_cluster_get_number(d), 5u);
    EXPECT_EQ(sq_cluster_get_placeholder_count(d), 2u);
    EXPECT_EQ(sq_cluster_count_corrupt(d), 0u);
    // The load has to restore the order of the placeholders as well, or the two would come out
    // swapped.
    EXPECT_EQ(write(d), b);
}

TEST_F(ClusterSerialisedTest, LoadRestoresTheCluster) {
    sq_cluster_t *c = make(8);
    add_rows(c, {1000, 2000});
    // Beyond the data end of 3008, so the load must keep the recorded length and not work it out
    // from the rows.
    sq_cluster_set_body_length(c, 4096);
    // Needs more than 32 bits, so a truncated field would show.
    sq_cluster_header_set_generation(sq_cluster_get_header(c), 0x1122334455ULL);
    sq_cluster_set_chunklet_flags(c, 1, SQ_CHUNKLET_FLAG_CORRUPT, true);
    Bytes b = write(c);
    sq_cluster_t *d = make(1);
    ASSERT_TRUE(tl_test::ok(sq_cluster_load_serialised(d, b.data(), b.size())));
    EXPECT_EQ(sq_cluster_get_number(d), 8u);
    EXPECT_EQ(sq_cluster_get_chunklet_count(d), 2u);
    EXPECT_EQ(sq_cluster_get_body_length(d), 4096u);
    EXPECT_EQ(sq_cluster_get_recorded_body_size(d), 4096u);
    EXPECT_EQ(sq_cluster_get_generation(d), 0x1122334455ULL);
    EXPECT_EQ(sq_cluster_get_integrity_tag(d), 0xA5A5u);
    EXPECT_FALSE(sq_cluster_is_modified(d));
    // Follows from the flag stored with row 1, as the load has to count corrupt rows again.
    EXPECT_TRUE(sq_cluster_has_corrupt(d));
    EXPECT_EQ(sq_cluster_count_corrupt(d), 1u);
    sq_cluster_chunklet_entry_t e;
    sq_cluster_get_chunklet(d, 1, &e);
    // The serialised row has no field for the offset. It is worked out from the lengths of the
    // rows before it, here 1000 + 4.
    EXPECT_EQ(e.body_offset, 1004u);
    // Finding row 1 by its hash shows that lookup works on a loaded cluster too.
    EXPECT_EQ(sq_cluster_find_chunklet(d, hash(2).data()), 1u);
}

TEST_F(ClusterSerialisedTest, ZeroBodyLengthLoadsAsRoundedDataEnd) {
    sq_cluster_t *c = make(8);
    add_rows(c, {1000});
    sq_cluster_set_body_length(c, 0);
    Bytes b = write(c);
    sq_cluster_t *d = make(1);
    ASSERT_TRUE(tl_test::ok(sq_cluster_load_serialised(d, b.data(), b.size())));
    // A recorded length of 0 is replaced by the data end, 1004, rounded up to the transfer unit.
    // With a unit of 512 this would be (1004 + 511) / 512 * 512 = 1024.
    uint64_t unit = static_cast<uint64_t>(sq_settings_get_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    EXPECT_EQ(sq_cluster_get_body_length(d), (1004 + unit - 1) / unit * unit);
}

TEST_F(ClusterSerialisedTest, ShortBodyLengthIsCorrupt) {
    sq_cluster_t *c = make(8);
    add_rows(c, {1000});
    // 4 bytes short of the data end. Unlike 0, such a length is taken at its word and contradicts
    // the rows.
    sq_cluster_set_body_length(c, 1000);
    Bytes b = write(c);
    sq_cluster_t *d = make(1);
    tl_test::expect_error(sq_cluster_load_serialised(d, b.data(), b.size()), SQ_ERROR_CORRUPT,
                          {"Body for cluster 8 is not large enough for the chunklets in the header. Expected 1004 "
                           "bytes, but it has 1000 bytes."});
}

TEST_F(ClusterSerialisedTest, EveryDamagedPartIsNamed) {
    sq_cluster_t *c = make(8);
    add_rows(c, {10, 20});
    const Bytes good = write(c);
    struct Case {
        size_t offset;
        const char *part;
    };
    // With 2 rows the counts start at 104, their digest at 112 and the main part at 128. The
    // offsets hit both contents and digests: 95 and 118 lie inside digests, the last byte but 16
    // is fill, and the last byte belongs to the main digest.
    const Case cases[] = {
        {0, "header summary"},       {40, "header summary"},         {95, "header summary"},
        {104, "chunklet reference"}, {118, "chunklet reference"},    {128, "chunklet main"},
        {5000, "chunklet main"},     {good.size() - 17, "chunklet main"}, {good.size() - 1, "chunklet main"},
    };
    for (const Case &k : cases) {
        Bytes b = good;
        b[k.offset] ^= 0x10;
        // Must be overwritten with 0, so that a damaged header does not yield a cluster number.
        uint32_t number = 99;
        EXPECT_STREQ(check(b, &number), k.part) << k.offset;
        EXPECT_EQ(number, 0u);
    }
    // A buffer of another size is refused before any digest is read.
    Bytes shorter(good.begin(), good.end() - 1024);
    EXPECT_STREQ(check(shorter), "header summary");
}

// Rewrites the summary (and its digest) of a serialised header; the table part keeps
// its digests only when the count stays the same.
void resummarise(Bytes &b, uint32_t count, uint32_t placeholders, uint32_t body_length) {
    memcpy(&b[4], &count, 4);
    memcpy(&b[12], &placeholders, 4);
    memcpy(&b[24], &body_length, 4);
    // Comes after the three fields, because the digest covers them.
    Digest d = md5(b.data(), 88);
    memcpy(&b[88], d.data(), 16);
}

TEST_F(ClusterSerialisedTest, HostileCountsAreRefusedWithoutOverRead) {
    sq_cluster_t *c = make(8);
    add_rows(c, {10});
    Bytes good = write(c);
    struct Case {
        uint32_t count, placeholders;
    };
    // The large values aim at arithmetic that wraps in 32 bits: 0x40000000 counts of 4 bytes make
    // 2^32 bytes, which becomes 0, and 1 + 0xFFFFFFFF rows also become 0.
    for (Case k : {Case{0xFFFFFFFF, 0}, Case{1, 0xFFFFFFFF}, Case{1, 1070}, Case{1071, 0}, Case{0x40000000, 0}}) {
        Bytes b = good;
        resummarise(b, k.count, k.placeholders, 4096);
        // The digests cannot hold for a count whose part does not fit, so check says so.
        const char *failed = check(b);
        // With the count unchanged the parts and their digests stay where they were, so the check
        // passes and the load itself has to refuse the number of placeholders.
        if (k.count == 1)
            EXPECT_EQ(failed, nullptr);
        else
            EXPECT_STREQ(failed, "chunklet reference") << k.count;
        // Loading without a check still refuses the counts.
        sq_cluster_t *d = make(1);
        errstack_t *error = sq_cluster_load_serialised(d, b.data(), b.size());
        // Fatal, because the lines below use the error.
        ASSERT_NE(error, nullptr) << k.count << " " << k.placeholders;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
    }
}

TEST_F(ClusterSerialisedTest, RowsBeyondTheMaximumBodyAreCorrupt) {
    // Valid digests, rows whose elements end past any body of the store.
    sq_cluster_t *c = make(8);
    sq_cluster_header_t *h = sq_cluster_get_header(c);
    uint64_t end = 0;
    for (int k = 1; k <= 150; k++) {
        auto digest = hash(k);
        // 60000 still fits the 2-byte length of a row, so each row is acceptable alone. Together
        // the 150 rows end at 9,000,000 bytes.
        sq_cluster_header_add(h, 32768, 32768, static_cast<uint32_t>(end), 60000, digest.data(), 0, 1);
        end += 60000;
    }
    // The recorded length agrees with the rows, so a body that is too short cannot be the reason
    // for the refusal.
    sq_cluster_set_body_length(c, end);
    Bytes b = write(c);
    EXPECT_EQ(check(b), nullptr);
    sq_cluster_t *d = make(1);
    errstack_t *error = sq_cluster_load_serialised(d, b.data(), b.size());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
}

// Serialised headers with sound digests and random contents, as a damaged or hostile
// log slot might hold: loading either refuses them as corrupt or gives a cluster that
// passes its full check and serialises back to the same bytes. Never an assertion or
// an over-read.
TEST_F(ClusterSerialisedTest, RandomHeadersWithSoundDigestsLoadOrAreRefused) {
    const uint32_t seeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
    const uint32_t r = 26;
    int loaded = 0, refused = 0;
    for (uint32_t seed : seeds) {
        for (int round = 0; round < 8; round++) {
            // Each pair of seed and round starts its own generator, so a failing pair can be run
            // again without the others.
            std::mt19937 random(seed * 100 + static_cast<uint32_t>(round));
            const bool sound = round % 2 == 0;  // rows that keep the rules, else anything
            Bytes b(size_, 0);
            // Rounds that break the rules may claim up to 1199 rows. With that many, the rows
            // start at 4916 and 1068 of them fit, so the header promises more than it holds.
            uint32_t n = !sound && random() % 3 == 0 ? random() % 1200 : random() % 300;
            uint32_t p = random() % 4 == 0 ? random() % 100 : 0;
            // A third of the headers leave the body length at 0 to reach the rounding on load. The
            // others stay below 9 MiB.
            uint32_t body = random() % 3 == 0 ? 0 : random() % (9u << 20);
            uint32_t number = 5, tag = random();
            memcpy(&b[0], &number, 4);
            memcpy(&b[8], &tag, 4);
            // Has to follow the number and tag, as its digest covers them too.
            resummarise(b, n, p, body);
            uint64_t rows_start = 104 + 4ULL * n + 16;
            if (rows_start + 16 <= b.size()) {
                // Three bytes in four are zero, which leaves about a third of the counts at zero
                // and gives unreferenced rows a fair share.
                for (uint64_t k = 104; k < 104 + 4ULL * n; k++)
                    b[k] = static_cast<uint8_t>(random() % 4 == 0 ? random() : 0);
                // Stops where the next row would run into the final digest, whatever n and p
                // claim.
                for (uint64_t i = 0; i < n + p && rows_start + (i + 1) * r <= b.size() - 16; i++) {
                    uint8_t *row = &b[rows_start + i * r];
                    uint32_t stored = !sound && random() % 3 == 0 ? random() % 65536 : random() % 2000;
                    // The rule for a plain row is data plus the 4-byte header. Unsound rounds
                    // sometimes put any 16-bit length here.
                    uint32_t serialised = !sound && random() % 8 == 0 ? random() % 65536 : stored + 4;
                    uint32_t flags = random() & (!sound && random() % 4 == 0 ? 0xFFFFFFFF : 0x3A2C1);
                    // Rows from n on are the placeholders. These two bits are set on them, except
                    // now and then in an unsound round.
                    if (i >= n)
                        flags |= !sound && random() % 8 == 0 ? 0 : 0x402;
                    row[0] = static_cast<uint8_t>(serialised);
                    row[1] = static_cast<uint8_t>(serialised >> 8);
                    row[2] = static_cast<uint8_t>(stored);
                    row[3] = static_cast<uint8_t>(stored >> 8);
                    memcpy(row + 6, &flags, 4);
                    for (int k = 10; k < 26; k++)
                        row[k] = static_cast<uint8_t>(random());
                }
                // The digests are computed last, over the finished contents, so that a refusal
                // comes from the rules for the contents and not from a digest.
                Digest refs = md5(&b[104], 4ULL * n);
                memcpy(&b[104 + 4ULL * n], refs.data(), 16);
                Digest main = md5(&b[rows_start], b.size() - 16 - rows_start);
                memcpy(&b[b.size() - 16], main.data(), 16);
            }
            // Not taken from make(), so that each of the 128 clusters is destroyed at the end of
            // its round.
            sq_cluster_t *d = sq_cluster_create(1, false, settings_, states_);
            errstack_t *error = sq_cluster_load_serialised(d, b.data(), b.size());
            if (error != nullptr) {
                EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << es_text(error, ES_STYLE_ONE_LINE);
                es_destroy(error);
                refused++;
            } else {
                loaded++;
                EXPECT_EQ(check(b), nullptr);
                sq_cluster_check(d, SQ_CLUSTER_CHECK_FULL);
                // A body length of 0 is replaced on load, so the bytes written back would differ.
                // Without rows the data end is 0 as well and nothing changes.
                if (body != 0 || n == 0) {
                    EXPECT_EQ(write(d), b) << seed << " " << round;
                }
            }
            sq_cluster_destroy(d);
        }
    }
    // Both outcomes are exercised.
    EXPECT_GT(loaded, 0);
    // If the generator drifted to one side, the loop would pass while testing half of what it
    // should.
    EXPECT_GT(refused, 0);
}

// A slot whose fill after the rows is not zero but whose digests hold loads; written
// back (the fill zeroed), its main digest must describe the new bytes, not the old.
TEST_F(ClusterSerialisedTest, NonZeroFillIsWrittenBackUnderItsOwnDigest) {
    sq_cluster_t *c = make(8);
    add_rows(c, {10, 20});
    Bytes b = write(c);
    const size_t rows_start = 104 + 4 * 2 + 16;
    // For 2 rows of 26 bytes the rows start at 128 and the fill at 180. The last byte of the fill,
    // just before the digest, is changed as well.
    const size_t fill = rows_start + 2 * 26;
    b[fill] = 0x5A;
    b[b.size() - 17] = 0x01;
    Digest main = md5(&b[rows_start], b.size() - 16 - rows_start);
    memcpy(&b[b.size() - 16], main.data(), 16);
    ASSERT_EQ(check(b), nullptr);
    sq_cluster_t *d = make(1);
    ASSERT_TRUE(tl_test::ok(sq_cluster_load_serialised(d, b.data(), b.size())));
    Bytes again = write(d);
    // The writer zeroes the fill, so it must compute the main digest again. Keeping the loaded one
    // would make this check fail.
    EXPECT_EQ(check(again), nullptr);
    EXPECT_EQ(again[fill], 0);
    EXPECT_EQ(at(again, again.size() - 16), md5(&again[rows_start], again.size() - 16 - rows_start));
}

std::string read_file(const fs::path &file) {
    // Binary mode keeps the bytes as they are, and the stream buffer iterators do not skip white
    // space. A file that cannot be opened gives an empty string, which the size checks catch.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ClusterSerialisedTest, QuarantineDumpHoldsHeaderSlotAndRoundedBody) {
    // Without compression the element has a known size of 1004 bytes, so offsets in the dumped
    // body can be checked.
    sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, 0);
    sq_cluster_t *c = make(12, true);
    Bytes data(1000, 0x5A);
    auto digest = hash(1);
    ASSERT_TRUE(sq_cluster_add_stored(c, nullptr, SQ_CLUSTER_OWN_COMPRESSION, data.data(), 1000, 1000,
                                      digest.data(), SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION, 1, nullptr));
    const Bytes expected = write(c);  // the header as dumped, before the body is rounded
    log_t *log = log_create(nullptr, nullptr, nullptr);
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(tl_test::ok(tl_quarantine_create(log, path("q").c_str(), 1 << 22, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(tl_test::ok(tl_quarantine_event_create(quarantine, log, "test", &event)));
    ASSERT_TRUE(tl_test::ok(sq_cluster_attach_to_quarantine(c, event, log, "Damaged")));
    // Copied out while the event still exists, as it is destroyed on the next line.
    fs::path directory = tl_file_path_get(&event->directory);
    // Event, quarantine and log are taken down in the reverse order of their creation, before the
    // files are read.
    tl_quarantine_event_destroy(event, log, nullptr);
    tl_quarantine_destroy(quarantine);
    log_destroy(log);

    std::string slot = read_file(directory / "00-attach.dat");
    ASSERT_EQ(slot.size(), 32768u);
    // The slot is dumped whole: 64 zero bytes, then the 32704 bytes of the serialised header.
    EXPECT_EQ(slot.substr(0, 64), std::string(64, '\0'));
    EXPECT_EQ(memcmp(slot.data() + 64, expected.data(), expected.size()), 0);
    EXPECT_NE(read_file(directory / "00-attach.txt").find("Damaged cluster header 12"), std::string::npos);

    std::string body = read_file(directory / "01-attach.dat");
    uint64_t unit = static_cast<uint64_t>(sq_settings_get_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    ASSERT_EQ(body.size(), (1004 + unit - 1) / unit * unit);
    EXPECT_EQ(static_cast<uint8_t>(body[4]), 0x5A);
    // The data ends at 1003, so this is the first byte of the fill that rounds the body up.
    EXPECT_EQ(static_cast<uint8_t>(body[1004]), 0xFE);
    EXPECT_NE(read_file(directory / "01-attach.txt").find("Damaged cluster body 12"), std::string::npos);
}

}  // namespace

}  // namespace sq_cluster_serialised_test
