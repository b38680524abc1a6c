// BLOB parser driven buffer by buffer as the store stream drives it: plain and
// filtered streams, metadata regions split into META_DATA chunklets, the round trip
// of a real GNU tar archive, and the deduplication the tar filter brings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_meta_data_array.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "containers/array.h"
#include "filters/sq_filter.h"
#include "filters/sq_filter_tar.h"
#include "filters/sq_master_filter.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace sq_blob_parser_test {

namespace {

struct Chunk {
    uint32_t flags;
    uint32_t length;
    uint32_t input_length;
    uint32_t unfiltered_length;
    std::vector<uint8_t> data;
    std::string hash;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(n);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

class BlobParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        tl_thread_initialise();
        if (!es_is_initialised()) es_initialise();
        errstack_t *error = sq_master_filter_initialise();
        ASSERT_EQ(error, nullptr);
        settings_ = sq_settings_create();
    }
    void TearDown() override {
        if (parser_ != nullptr)
            sq_blob_parser_destroy(parser_);
        if (object_ != nullptr)
            chunklet_parser_destroy(object_);
        sq_settings_destroy(settings_);
        sq_master_filter_finalise();
        es_finalise();
        tl_thread_finalise();
    }

    void make(int filter_mode) {
        if (parser_ != nullptr)
            sq_blob_parser_destroy(parser_);
        parser_ = nullptr;
        if (object_ == nullptr)
            object_ = sq_settings_create_parser(settings_);
        errstack_t *error =
            sq_blob_parser_create(settings_, object_, nullptr, false, nullptr, filter_mode, nullptr, &parser_);
        ASSERT_EQ(error, nullptr);
    }

    // One call: the chunklets it hands out (copied) and the bytes it consumed.
    std::vector<Chunk> call(const uint8_t *buffer, uint64_t carried, uint64_t added, bool final,
                            uint64_t *consumed) {
        if (never_ahead_)
            parser_->cut_ahead = 0;
        const uint8_t ahead = parser_->cut_ahead;
        errstack_t *error = sq_blob_parser_start(parser_, buffer, carried, added, final);
        EXPECT_EQ(error, nullptr);
        // Whether the call cut ahead, and whether it kept that cut.
        ahead_calls_.emplace_back(ahead != 0, ahead != 0 && parser_->cut_ahead != 0);
        std::vector<Chunk> out;
        sq_parsed_chunklet c;
        while (sq_blob_parser_next(parser_, &c)) {
            Chunk chunk{c.flags, c.length, c.input_length, c.unfiltered_length, {}, {}};
            if (c.length != 0)
                chunk.data.assign(static_cast<const uint8_t *>(c.data), static_cast<const uint8_t *>(c.data) + c.length);
            chunk.hash.assign(reinterpret_cast<const char *>(sq_chunklet_hash_bytes(&c.hash)),
                              sq_chunklet_hash_width(&c.hash));
            out.push_back(std::move(chunk));
        }
        *consumed = sq_blob_parser_finish(parser_);
        return out;
    }

    // Feeds `input` in pieces of the given sizes (repeated), keeping the unconsumed
    // tail at the buffer's front as the store stream does; checks that each call's
    // chunklets consume exactly what finish reports.
    std::vector<Chunk> drive(const std::vector<uint8_t> &input, const std::vector<size_t> &pieces) {
        const uint64_t reserve = sq_settings_unparsed_reserve(settings_);
        size_t largest = 0;
        for (size_t p : pieces)
            largest = std::max(largest, p);
        std::vector<uint8_t> buffer(reserve + largest);
        std::vector<Chunk> all;
        uint64_t carried = 0;
        size_t position = 0;
        for (size_t k = 0;; ++k) {
            const size_t n = std::min(pieces[k % pieces.size()], input.size() - position);
            EXPECT_LE(carried + n, buffer.size());
            memcpy(buffer.data() + carried, input.data() + position, n);
            sq_blob_parser_set_offset(parser_, position);
            position += n;
            const bool final = position == input.size();
            uint64_t consumed = 0;
            std::vector<Chunk> chunks = call(buffer.data(), carried, n, final, &consumed);
            uint64_t unfiltered = 0;
            for (const Chunk &c : chunks) {
                unfiltered += c.unfiltered_length;
                EXPECT_LE(c.length, 32768u);
            }
            EXPECT_EQ(unfiltered, consumed);
            all.insert(all.end(), chunks.begin(), chunks.end());
            const uint64_t held = carried + n;
            EXPECT_LE(consumed, held);
            memmove(buffer.data(), buffer.data() + consumed, held - consumed);
            carried = held - consumed;
            if (final) {
                EXPECT_EQ(carried, 0u);
                break;
            }
            EXPECT_LE(carried, reserve);
        }
        return all;
    }

    sq_settings *settings_ = nullptr;
    chunklet_parser_t *object_ = nullptr;
    sq_blob_parser *parser_ = nullptr;
    bool never_ahead_ = false;                        // every call waits for the filter before cutting
    std::vector<std::pair<bool, bool>> ahead_calls_;  // per call: cut ahead, cut kept
};

// Rebuilds the stream: ordinary chunklets give the filtered bytes, the META_DATA
// chunklets' records go back in at their offsets.
std::vector<uint8_t> rebuild(const std::vector<Chunk> &chunks, size_t total) {
    sq_meta_data_array_t *records = sq_meta_data_array_create();
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const Chunk &c : chunks) {
        if ((c.flags & SQ_PARSED_CHUNKLET_META_DATA) != 0) {
            EXPECT_TRUE(sq_meta_data_validate(c.data.data(), c.data.size()));
            errstack_t *error = sq_meta_data_array_load(records, c.data.data(), c.data.size());
            EXPECT_EQ(error, nullptr);
        } else {
            out.insert(out.end(), c.data.begin(), c.data.end());
        }
    }
    EXPECT_EQ(out.size() + sq_meta_data_array_bytes_in_range(records, 0, total), total);
    out.resize(total);
    errstack_t *merged = sq_meta_data_array_merge(records, 0, out.data(), 0, total);
    EXPECT_EQ(merged, nullptr);
    if (merged != nullptr)
        es_destroy(merged);
    sq_meta_data_array_destroy(records);
    return out;
}

// A ustar header for a member of `size` bytes with type flag `type`.
std::vector<uint8_t> tar_header(const char *name, uint64_t size, char type) {
    std::vector<uint8_t> h(512, 0);
    memcpy(h.data(), name, strlen(name));
    memcpy(h.data() + 100, "0000644", 7);
    char size_text[16];
    snprintf(size_text, sizeof size_text, "%011llo", static_cast<unsigned long long>(size));
    memcpy(h.data() + 124, size_text, 11);
    h[156] = static_cast<uint8_t>(type);
    memcpy(h.data() + 257, "ustar\0" "00", 8);
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    char check[16];
    snprintf(check, sizeof check, "%06o", sum);
    memcpy(h.data() + 148, check, 7);
    return h;
}

// A temporary directory with `count` files of pseudo-random content, and tar
// archives of them made by GNU tar.
class TarTree {
public:
    explicit TarTree(int count) {
        char pattern[] = "/tmp/blob_parser_XXXXXX";
        dir_ = mkdtemp(pattern);
        std::filesystem::create_directory(dir_ + "/files");
        std::mt19937 generator(1234);
        for (int i = 0; i < count; ++i) {
            // Mostly files of a few chunklets, some small ones.
            const size_t size = i % 5 == 0 ? 200 + generator() % 6000 : 20000 + generator() % 120000;
            const std::vector<uint8_t> bytes = random_bytes(size, 7000 + i);
            char name[32];
            snprintf(name, sizeof name, "f%04d.bin", i);
            names_.push_back(name);
            std::ofstream(dir_ + "/files/" + name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    ~TarTree() { std::filesystem::remove_all(dir_); }

    // An archive of the files in `order`, by GNU tar with fixed owners and times.
    std::vector<uint8_t> archive(const std::vector<std::string> &order, const char *label, long mtime = 1000000000) {
        const std::string list = dir_ + "/" + label + ".list";
        std::ofstream out(list);
        for (const std::string &name : order)
            out << name << "\n";
        out.close();
        const std::string path = dir_ + "/" + label + ".tar";
        const std::string command = "tar --format=gnu --owner=0 --group=0 --mtime=@" + std::to_string(mtime) + " -C " + dir_ +
                                    "/files -cf " + path + " -T " + list;
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    const std::vector<std::string> &names() const { return names_; }

private:
    std::string dir_;
    std::vector<std::string> names_;
};

// Share of the chunklets of `second` whose hash also occurs in `first`.
double repeated_share(const std::vector<Chunk> &first, const std::vector<Chunk> &second) {
    std::set<std::string> seen;
    for (const Chunk &c : first)
        if (c.length != 0)
            seen.insert(c.hash);
    size_t total = 0;
    size_t repeated = 0;
    for (const Chunk &c : second) {
        if (c.length == 0)
            continue;
        ++total;
        repeated += seen.count(c.hash);
    }
    return total == 0 ? 0.0 : static_cast<double>(repeated) / static_cast<double>(total);
}

}  // namespace

TEST_F(BlobParserTest, UnfilteredNonFinalHoldsBackTheLastChunklet) {
    make(SQ_FILTER_MODE_UNFILTERED);
    const std::vector<uint8_t> data = random_bytes(100 * 1024, 1);
    uint64_t consumed = 0;
    const std::vector<Chunk> chunks = call(data.data(), 0, data.size(), false, &consumed);
    ASSERT_GE(chunks.size(), 2u);
    uint64_t sum = 0;
    for (const Chunk &c : chunks) {
        EXPECT_EQ(c.flags, uint32_t{SQ_PARSED_CHUNKLET_SKIPPED_FILTER});
        EXPECT_EQ(c.unfiltered_length, c.length);
        sum += c.length;
    }
    EXPECT_EQ(consumed, sum);
    EXPECT_LT(consumed, data.size());  // the last chunklet stays for the next call
    EXPECT_EQ(memcmp(chunks[0].data.data(), data.data(), chunks[0].length), 0);
    EXPECT_EQ(sq_blob_parser_get_offset(parser_), data.size());
    EXPECT_EQ(sq_blob_parser_high_water(parser_), data.size());
}

// Once the pipeline has cut and hashed a call's bytes, every chunklet of the call is
// ready, and so is the end of the call: a store stream that asks for ready chunklets
// only hands them out as a plain loop over sq_blob_parser_next would.
TEST_F(BlobParserTest, ReadyOnceThePipelineHasCutTheCall) {
    const std::vector<uint8_t> data = random_bytes(600 * 1024, 3);
    for (int mode : {SQ_FILTER_MODE_UNFILTERED, SQ_FILTER_MODE_AUTO_DETECT}) {
        for (bool final : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " final " << final);
            make(mode);
            EXPECT_TRUE(sq_blob_parser_ready(parser_));  // nothing started: next answers false at once
            ASSERT_EQ(sq_blob_parser_start(parser_, data.data(), 0, data.size(), final), nullptr);
            (void)sq_blob_parser_high_water(parser_);  // waits for the pipeline
            uint64_t sum = 0;
            size_t count = 0;
            sq_parsed_chunklet c;
            for (;;) {
                ASSERT_TRUE(sq_blob_parser_ready(parser_)) << "chunklet " << count;
                if (!sq_blob_parser_next(parser_, &c))
                    break;
                sum += c.length;
                ++count;
            }
            EXPECT_GT(count, 10u);
            EXPECT_EQ(sq_blob_parser_finish(parser_), sum);
            EXPECT_EQ(sum == data.size(), final);
        }
    }
}

TEST_F(BlobParserTest, FinalCallConsumesCarriedAndNew) {
    make(SQ_FILTER_MODE_UNFILTERED);
    const std::vector<uint8_t> data = random_bytes(100 * 1024, 2);
    uint64_t consumed = 0;
    (void)call(data.data(), 0, 60 * 1024, false, &consumed);
    std::vector<uint8_t> buffer(data.begin() + static_cast<long>(consumed), data.end());
    const uint64_t carried = 60 * 1024 - consumed;
    uint64_t last = 0;
    const std::vector<Chunk> chunks = call(buffer.data(), carried, 40 * 1024, true, &last);
    EXPECT_EQ(last, carried + 40 * 1024);
    uint64_t sum = 0;
    for (const Chunk &c : chunks)
        sum += c.length;
    EXPECT_EQ(sum, last);
}

TEST_F(BlobParserTest, LongRegionIsSplitIntoMetaDataChunklets) {
    // A pax extended header whose header and data make one 70,000-byte region; the
    // buffer holds just that region.
    make(SQ_FILTER_MODE_AUTO_DETECT);
    std::vector<uint8_t> buffer = tar_header("PaxHeaders/x", 70000 - 512, 'x');
    const std::vector<uint8_t> body = random_bytes(70000 - 512, 3);
    buffer.insert(buffer.end(), body.begin(), body.end());
    uint64_t consumed = 0;
    const std::vector<Chunk> chunks = call(buffer.data(), 0, buffer.size(), false, &consumed);
    ASSERT_EQ(chunks.size(), 4u);
    const uint32_t lengths[3] = {32768, 32768, 4521};
    const uint32_t inputs[3] = {32749, 32749, 4502};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].flags, uint32_t{SQ_PARSED_CHUNKLET_META_DATA});
        EXPECT_EQ(chunks[i].length, lengths[i]);
        EXPECT_EQ(chunks[i].input_length, inputs[i]);
        EXPECT_EQ(chunks[i].unfiltered_length, 0u);
        EXPECT_TRUE(sq_meta_data_validate(chunks[i].data.data(), chunks[i].data.size()));
    }
    // Nothing but metadata: one chunklet without data consumes it.
    EXPECT_EQ(chunks[3].flags, uint32_t{SQ_PARSED_CHUNKLET_PATTERN});
    EXPECT_EQ(chunks[3].length, 0u);
    EXPECT_EQ(chunks[3].unfiltered_length, 70000u);
    EXPECT_EQ(consumed, 70000u);
    EXPECT_EQ(sq_blob_parser_filter_type(parser_), SQ_FILTER_TAR_TYPE);
    EXPECT_EQ(rebuild(chunks, buffer.size()), buffer);
}

TEST_F(BlobParserTest, BufferOfOnlyHeadersYieldsMetaDataThenAnEmptyChunklet) {
    make(SQ_FILTER_TAR_TYPE);
    std::vector<uint8_t> buffer = tar_header("a", 0, '0');
    const std::vector<uint8_t> second = tar_header("b", 0, '0');
    buffer.insert(buffer.end(), second.begin(), second.end());
    uint64_t consumed = 0;
    const std::vector<Chunk> chunks = call(buffer.data(), 0, buffer.size(), false, &consumed);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].flags, uint32_t{SQ_PARSED_CHUNKLET_META_DATA});
    EXPECT_EQ(chunks[0].input_length, 1024u);
    EXPECT_EQ(chunks[1].length, 0u);
    EXPECT_EQ(chunks[1].unfiltered_length, 1024u);
    EXPECT_EQ(consumed, 1024u);
    EXPECT_EQ(rebuild(chunks, buffer.size()), buffer);
}

TEST_F(BlobParserTest, SecondStartBeforeTheLastChunkletIsFatal) {
    make(SQ_FILTER_MODE_UNFILTERED);
    const std::vector<uint8_t> data = random_bytes(100 * 1024, 4);
    ASSERT_EQ(sq_blob_parser_start(parser_, data.data(), 0, data.size(), false), nullptr);
    sq_parsed_chunklet c;
    ASSERT_TRUE(sq_blob_parser_next(parser_, &c));
    const std::string report = tl_test::assertion_of([&] {
        errstack_t *error = sq_blob_parser_start(parser_, data.data(), 0, data.size(), false);
        if (error != nullptr)
            es_destroy(error);
    });
    EXPECT_NE(report.find("Not all previous parsed chunklets returned."), std::string::npos) << report;
    while (sq_blob_parser_next(parser_, &c)) {
    }
    (void)sq_blob_parser_finish(parser_);
}

TEST_F(BlobParserTest, TarArchiveRoundTripsByteForByte) {
    TarTree tree(300);
    const std::vector<uint8_t> tar = tree.archive(tree.names(), "a");
    ASSERT_GT(tar.size(), 1000000u);
    // Piece sizes that cut headers and regions at many places.
    const std::vector<std::vector<size_t>> feeds = {{1 << 20}, {65536, 4096, 100003, 512, 77777}};
    for (int mode : {SQ_FILTER_MODE_AUTO_DETECT, int{SQ_FILTER_TAR_TYPE}, SQ_FILTER_MODE_UNFILTERED}) {
        for (const auto &pieces : feeds) {
            make(mode);
            const std::vector<Chunk> chunks = drive(tar, pieces);
            size_t meta = 0;
            for (const Chunk &c : chunks)
                meta += (c.flags & SQ_PARSED_CHUNKLET_META_DATA) != 0 ? 1 : 0;
            if (mode == SQ_FILTER_MODE_UNFILTERED)
                EXPECT_EQ(meta, 0u);
            else
                EXPECT_GT(meta, 0u) << mode;
            EXPECT_TRUE(rebuild(chunks, tar.size()) == tar) << "mode " << mode << " pieces " << pieces.size();
        }
    }
}

TEST_F(BlobParserTest, BoundariesAreForcedOnlyWithAFilterDistance) {
    TarTree tree(20);
    const std::vector<uint8_t> tar = tree.archive(tree.names(), "a");
    for (int64_t distance : {int64_t{16384}, int64_t{0}}) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH, distance);
        make(SQ_FILTER_MODE_AUTO_DETECT);
        ASSERT_EQ(sq_blob_parser_start(parser_, tar.data(), 0, tar.size(), true), nullptr);
        if (distance == 0)
            EXPECT_EQ(array_get_length(parser_->boundaries), 0u);
        else
            EXPECT_GT(array_get_length(parser_->boundaries), 0u);
        sq_parsed_chunklet c;
        while (sq_blob_parser_next(parser_, &c)) {
        }
        EXPECT_EQ(sq_blob_parser_finish(parser_), tar.size());
    }
}

// A buffer after one without metadata is cut while the filter scans it; when the
// filter finds metadata in it that cut is stopped and the filtered data cut instead.
// Either way the chunklets are those of a parser that cuts only after the filter.
TEST_F(BlobParserTest, CuttingAheadOfTheFilterGivesTheSameChunklets) {
    TarTree tree(20);
    const std::vector<uint8_t> tar = tree.archive(tree.names(), "a");
    std::vector<uint8_t> input;
    for (uint32_t round = 0; round < 3; ++round) {
        input.insert(input.end(), tar.begin(), tar.end());
        const std::vector<uint8_t> plain = random_bytes(1500000, 50 + round);
        input.insert(input.end(), plain.begin(), plain.end());
    }
    const std::vector<size_t> pieces = {300000, 65536, 1 << 20, 4096};
    for (int mode : {SQ_FILTER_MODE_AUTO_DETECT, int{SQ_FILTER_TAR_TYPE}}) {
        SCOPED_TRACE(mode);
        make(mode);
        ahead_calls_.clear();
        const std::vector<Chunk> ahead = drive(input, pieces);
        size_t kept = 0;
        size_t stopped = 0;
        for (const auto &[cut, kept_cut] : ahead_calls_) {
            kept += cut && kept_cut ? 1 : 0;
            stopped += cut && !kept_cut ? 1 : 0;
        }
        EXPECT_GT(kept, 0u);
        EXPECT_GT(stopped, 0u);
        make(mode);
        never_ahead_ = true;
        const std::vector<Chunk> after = drive(input, pieces);
        never_ahead_ = false;
        ASSERT_EQ(ahead.size(), after.size());
        for (size_t i = 0; i < ahead.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ahead[i].flags, after[i].flags);
            EXPECT_EQ(ahead[i].length, after[i].length);
            EXPECT_EQ(ahead[i].input_length, after[i].input_length);
            EXPECT_EQ(ahead[i].unfiltered_length, after[i].unfiltered_length);
            EXPECT_TRUE(ahead[i].data == after[i].data);
            EXPECT_EQ(ahead[i].hash, after[i].hash);
        }
        EXPECT_TRUE(rebuild(ahead, input.size()) == input);
    }
}

TEST_F(BlobParserTest, TarFilterRaisesRepeatedChunkletsAcrossMemberOrders) {
    // The same files archived twice in different member orders; the second archive's
    // chunklets are looked up among the first's, with the tar filter on and off.
    TarTree tree(300);
    std::vector<std::string> shuffled = tree.names();
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(99));
    const std::vector<uint8_t> first = tree.archive(tree.names(), "first", 1000000000);
    const std::vector<uint8_t> second = tree.archive(shuffled, "second", 1000000000);
    auto share = [&](int mode, const std::vector<uint8_t> &other) {
        make(mode);
        const std::vector<Chunk> a = drive(first, {1 << 20});
        make(mode);
        const std::vector<Chunk> b = drive(other, {1 << 20});
        return repeated_share(a, b);
    };
    struct Case {
        const char *what;
        int64_t distance;
        const std::vector<uint8_t> *other;
        double on;
        double off;
    };
    Case cases[] = {
        {"store defaults (MinimumFilterChunkletLength 16384), same member headers", 16384, &second, 0, 0},
        {"MinimumFilterChunkletLength 512, same member headers", 512, &second, 0, 0},
    };
    for (Case &c : cases) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH, c.distance);
        c.on = share(SQ_FILTER_MODE_AUTO_DETECT, *c.other);
        c.off = share(SQ_FILTER_MODE_UNFILTERED, *c.other);
        printf("Repeated chunklet share (%s): tar filter on %.1f%%, off %.1f%%\n", c.what, 100.0 * c.on,
               100.0 * c.off);
    }
    // With the default distance (the mean chunklet length) most member-end boundaries
    // lie too close to the previous cut and are not honoured.
    EXPECT_GT(cases[1].on, cases[1].off + 0.2);
}

}  // namespace sq_blob_parser_test
