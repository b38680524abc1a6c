// The QNP4 store's chunklet compressor: whatever the number of workers, chunklets are
// emitted in the order given, each exactly as one plain call of
// `sq_parsed_chunklet_compress` makes it; a failed compression or emit ends the run
// after the chunklets before it, and the compressor runs again afterwards.
#include "qnp4/sq_qnp4_compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "compress/compress.h"
#include "hash/signature.h"
#include "support/errstack_checks.h"
#include "threads/tl_thread.h"

namespace sq_qnp4_compressor_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Upper bound of the data sizes made in SetUp. Both buffer sizes below derive from it, so longer
// test data needs a larger value here.
constexpr uwide kLongest = 9000;
constexpr uwide kWorking = kLongest + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
constexpr uwide kCompressed = kLongest + 32 + SQ_PARSED_CHUNKLET_PREFIX_SIZE;
// SetUp gives each chunklet filter word 0, so the mark hits only the one a test chooses.
constexpr uint32_t kFailMark = 0xFA11;
// A failed compression returns this code and a failed emit the next one, 4712, which tells a test
// what ended the run.
constexpr int32_t kFailCode = 4711;

// Fails for a chunklet whose filter word carries the mark, compresses the others.
errstack_t *compress_or_fail(sq_parsed_chunklet *chunklet, uint32_t algorithm, uint32_t header_version,
                             void *working, uwide working_size, void *compressed, uwide compressed_size) {
    // The failure hangs on the chunklet's own filter word and not on a call counter, so it falls
    // on the same chunklet whichever thread takes it.
    if (chunklet->filter_word == kFailMark)
        return es_create(kFailCode, "Chunklet %u cannot be compressed.", chunklet->length);
    return sq_parsed_chunklet_compress(chunklet, algorithm, header_version, working, working_size, compressed,
                                       compressed_size);
}

// What one emitted chunklet looked like.
struct Emitted {
    // Position in the array given to the run, counted from 0.
    uint64_t index;
    uint32_t flags;
    uint32_t length;
    Bytes bytes;  // the data as emitted (block when compressed)
};

// Passed to collect as its context. Each run needs a new one, as seen only grows.
struct Sink {
    std::vector<Emitted> seen;
    uint64_t fail_at = UINT64_MAX;  // emit fails at this index
};

// Records one chunklet, or fails at the chosen index. The bytes are copied because the buffer
// behind them may be used again for the next chunklet, as the loop in expected does.
errstack_t *collect(void *context, uint64_t index, const sq_parsed_chunklet *chunklet) {
    auto *sink = static_cast<Sink *>(context);
    // This comes before the recording, so a failure at 77 leaves exactly the 77 entries 0 to 76.
    if (index == sink->fail_at)
        return es_create(kFailCode + 1, "Link lost at %llu.", static_cast<unsigned long long>(index));
    // For a compressed chunklet, data is the block and length is still the plain length, so
    // reading length bytes could run past the block.
    const uint32_t size = (chunklet->flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? chunklet->compressed_length
                                                                                 : chunklet->length;
    const auto *data = static_cast<const uint8_t *>(chunklet->data);
    sink->seen.push_back({index, chunklet->flags, chunklet->length,
                          data != nullptr ? Bytes(data, data + size) : Bytes()});
    return nullptr;
}

// Builds 300 chunklets whose contents are the same each time. Tests that change a chunklet do so
// in a copy, as the expected results are made from chunklets_.
class Qnp4CompressorTest : public testing::Test {
protected:
    void SetUp() override {
        // Thread support has to be up before a test creates workers, and TearDown ends it last.
        tl_thread_initialise();
        if (!es_is_initialised())
            es_initialise();
        md5_ = sg_create(SG_MD5);
        // Text that shrinks, random bytes that do not, and one chunklet compressed before.
        uint32_t x = 12345;
        for (size_t i = 0; i < 300; ++i) {
            // Sizes run from 1 to 9000 and are never 0: i = 0 gives 1, i = 1 gives 978, and i = 10
            // gives 1 + 9770 % 9000 = 771.
            Bytes data(1 + (i * 977) % kLongest);
            // True for i = 1, 4, 7 and so on, 100 of the 300.
            const bool random = i % 3 == 1;
            for (size_t k = 0; k < data.size(); ++k) {
                // A xorshift generator with a fixed start repeats the same bytes each time; the
                // start must not be 0, as it would then stay 0. Text ignores x and repeats ten
                // characters, each raised by i % 5.
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                data[k] = random ? static_cast<uint8_t>(x) : static_cast<uint8_t>("block tag "[k % 10] + i % 5);
            }
            data_.push_back(std::move(data));
        }
        // The chunklets point into the vectors of data_, so data_ must not change once they are
        // made.
        for (const Bytes &data : data_) {
            Bytes digest(16);
            sg_digest_buffer(md5_, data.data(), data.size(), digest.data());
            sq_parsed_chunklet chunklet{};
            const auto n = static_cast<uint32_t>(data.size());
            sq_parsed_chunklet_init_checked(&chunklet, data.data(), n, 0, n, n, 0, 0, 0, digest.data(),
                                            digest.size());
            chunklets_.push_back(chunklet);
        }
        Bytes working(kWorking);
        // Chunklet 5 is text, as 5 % 3 is 2, and has 1 + 4885 = 4886 bytes. Compressing makes the
        // chunklet refer to its block, so the block lives in the member before_ and not in a local
        // such as working.
        ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compress(&chunklets_[5], COMPRESS_LZ_JB, 3, working.data(),
                                                            working.size(), before_.data(), before_.size())));
        ASSERT_NE(chunklets_[5].flags & SQ_PARSED_CHUNKLET_COMPRESSED, 0u);
    }
    void TearDown() override {
        sg_destroy(md5_);
        tl_thread_finalise();
    }

    // The chunklets as the plain single-threaded loop emits them.
    std::vector<Emitted> expected(size_t count) {
        std::vector<Emitted> out;
        Bytes working(kWorking), block(kCompressed);
        for (size_t i = 0; i < count; ++i) {
            // Compression changes the chunklet it is given, so a copy keeps chunklets_ as it was.
            sq_parsed_chunklet copy = chunklets_[i];
            // Empty chunklets and those compressed already, such as chunklet 5, pass through
            // unchanged.
            if (copy.length != 0 && (copy.flags & SQ_PARSED_CHUNKLET_COMPRESSED) == 0) {
                EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_compress(&copy, COMPRESS_LZ_JB, 3, working.data(),
                                                                    working.size(), block.data(), block.size())));
            }
            Sink sink;
            // Using collect gives these entries the same form as those from a run. It must happen
            // before the next round writes over block.
            EXPECT_TRUE(tl_test::ok(collect(&sink, i, &copy)));
            out.push_back(sink.seen.at(0));
        }
        return out;
    }

    // Creates a compressor around compress_or_fail, so a test can make any chunklet it compresses
    // fail through the filter word. The result is null when creation fails, which callers must
    // check; ASSERT cannot be used here because the function returns a value.
    sq_qnp4_compressor_t *make(uint32_t workers) {
        sq_qnp4_compressor_t *compressor = nullptr;
        EXPECT_TRUE(tl_test::ok(sq_qnp4_compressor_create(workers, compress_or_fail, COMPRESS_LZ_JB, 3, kWorking,
                                                          kCompressed, nullptr, &compressor)));
        if (compressor != nullptr) {
            EXPECT_EQ(sq_qnp4_compressor_workers(compressor), workers);
        }
        return compressor;
    }

    // The sizes are asserted first because the loop uses got's size to index want. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    static void expect_same(const std::vector<Emitted> &got, const std::vector<Emitted> &want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].index, want[i].index);
            EXPECT_EQ(got[i].flags, want[i].flags);
            EXPECT_EQ(got[i].length, want[i].length);
            EXPECT_EQ(got[i].bytes, want[i].bytes);
        }
    }

    sg_instance *md5_ = nullptr;
    std::vector<Bytes> data_;
    // Entries point into data_, and chunklet 5 into before_, so both must outlive every use of
    // them.
    std::vector<sq_parsed_chunklet> chunklets_;
    Bytes before_ = Bytes(kCompressed);  // chunklet 5's block
};

// Blocks are compared byte for byte with the plain loop's, so neither the number of workers nor
// their timing may affect the output.
TEST_F(Qnp4CompressorTest, EmitsInOrderWhatThePlainLoopMakes) {
    const std::vector<Emitted> want = expected(chunklets_.size());
    size_t compressed = 0, incompressible = 0;
    for (const Emitted &e : want) {
        compressed += (e.flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? 1 : 0;
        incompressible += (e.flags & SQ_PARSED_CHUNKLET_INCOMPRESSIBLE) != 0 ? 1 : 0;
    }
    ASSERT_GT(compressed, 50u);  // the data set has both kinds
    ASSERT_GT(incompressible, 50u);
    for (const uint32_t workers : {0u, 1u, 3u}) {
        // One compressor serves all the counts, so what a run leaves behind meets the next one.
        // The middle count is 4, 8 or 16 for 0, 1 or 3 workers.
        sq_qnp4_compressor_t *compressor = make(workers);
        ASSERT_NE(compressor, nullptr);
        // Runs shorter than, equal to and far beyond the window, one after another.
        for (const size_t count : {size_t{1}, size_t{4} * (workers + 1), chunklets_.size()}) {
            SCOPED_TRACE("workers " + std::to_string(workers) + ", count " + std::to_string(count));
            Sink sink;
            EXPECT_TRUE(tl_test::ok(sq_qnp4_compressor_run(compressor, chunklets_.data(), count, collect, &sink)));
            // A chunklet's result does not depend on later ones, so the first entries of the full
            // list are right for a shorter run.
            expect_same(sink.seen, std::vector<Emitted>(want.begin(), want.begin() + static_cast<long>(count)));
        }
        Sink none;
        // A null array is accepted with count 0: the run succeeds and emits nothing.
        EXPECT_TRUE(tl_test::ok(sq_qnp4_compressor_run(compressor, nullptr, 0, collect, &none)));
        EXPECT_TRUE(none.seen.empty());
        sq_qnp4_compressor_destroy(compressor);
    }
}

// With workers, chunklets after the failing one may be finished first; they still must not be
// emitted.
TEST_F(Qnp4CompressorTest, FailureEndsTheRunAfterTheChunkletsBeforeIt) {
    const std::vector<Emitted> want = expected(chunklets_.size());
    struct Case {
        const char *name;
        uint64_t at;
        bool in_compression;  // else the emit fails
    };
    // Index 299 is the last of the 300. None of the marked positions is 5, since that chunklet is
    // compressed already.
    const Case cases[] = {
        {"first chunklet fails to compress", 0, true},
        {"middle chunklet fails to compress", 150, true},
        {"last chunklet fails to compress", 299, true},
        {"first emit fails", 0, false},
        {"middle emit fails", 77, false},
    };
    for (const uint32_t workers : {0u, 2u}) {
        sq_qnp4_compressor_t *compressor = make(workers);
        ASSERT_NE(compressor, nullptr);
        for (const Case &test : cases) {
            SCOPED_TRACE(std::string(test.name) + ", workers " + std::to_string(workers));
            // The mark goes into a copy, so chunklets_ can serve the full run that follows.
            std::vector<sq_parsed_chunklet> chunklets = chunklets_;
            Sink sink;
            if (test.in_compression)
                chunklets[test.at].filter_word = kFailMark;
            else
                sink.fail_at = test.at;
            errstack_t *error =
                sq_qnp4_compressor_run(compressor, chunklets.data(), chunklets.size(), collect, &sink);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), test.in_compression ? kFailCode : kFailCode + 1);
            es_destroy(error);
            // The number of entries equals the failing index: none for 0, and 150 when chunklet
            // 150 fails.
            expect_same(sink.seen, std::vector<Emitted>(want.begin(), want.begin() + static_cast<long>(test.at)));
            // The same compressor serves the next run in full.
            Sink again;
            EXPECT_TRUE(
                tl_test::ok(sq_qnp4_compressor_run(compressor, chunklets_.data(), chunklets_.size(), collect, &again)));
            expect_same(again.seen, want);
        }
        sq_qnp4_compressor_destroy(compressor);
    }
}

// After a chunklet that does not shrink the caller compresses alone until one shrinks
// again: runs of random chunklets, of text and of both mixed, one after another, still
// emit exactly what the plain loop makes, whatever the number of workers.
TEST_F(Qnp4CompressorTest, RunsThatStopAndStartShrinkingEmitWhatThePlainLoopMakes) {
    const std::vector<Emitted> all = expected(chunklets_.size());
    std::vector<sq_parsed_chunklet> random, text;
    std::vector<Emitted> want_random, want_text;
    for (size_t i = 0; i < chunklets_.size(); ++i) {
        // By its flag it would land among the text, although a run has no compression left to do
        // for it.
        if (i == 5)
            continue;  // compressed before
        // The result of compression decides the group, not how the bytes were made, so each group
        // is of one kind even if some very short text does not shrink.
        const bool shrinks = (all[i].flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0;
        (shrinks ? text : random).push_back(chunklets_[i]);
        (shrinks ? want_text : want_random).push_back(all[i]);
    }
    ASSERT_GT(random.size(), 50u);
    ASSERT_GT(text.size(), 50u);
    // A run counts from 0 over the array it is given, so positions from the full list have to be
    // replaced before comparing.
    auto renumbered = [](std::vector<Emitted> v) {
        for (size_t i = 0; i < v.size(); ++i)
            v[i].index = i;
        return v;
    };
    want_random = renumbered(want_random);
    want_text = renumbered(want_text);
    for (const uint32_t workers : {0u, 1u, 3u}) {
        sq_qnp4_compressor_t *compressor = make(workers);
        ASSERT_NE(compressor, nullptr);
        // The order matters: it goes from shrinking to not shrinking, repeats that, goes back, and
        // then mixes both within one run, so state kept between runs is put to use.
        const struct {
            const char *name;
            const std::vector<sq_parsed_chunklet> *chunklets;
            const std::vector<Emitted> *want;
        } runs[] = {{"text", &text, &want_text},     {"random", &random, &want_random},
                    {"random", &random, &want_random}, {"text", &text, &want_text},
                    {"mixed", &chunklets_, &all},     {"random", &random, &want_random}};
        for (const auto &run : runs) {
            SCOPED_TRACE(std::string(run.name) + ", workers " + std::to_string(workers));
            Sink sink;
            EXPECT_TRUE(tl_test::ok(
                sq_qnp4_compressor_run(compressor, run.chunklets->data(), run.chunklets->size(), collect, &sink)));
            expect_same(sink.seen, *run.want);
        }
        // Without workers, the calling thread has to do everything. With workers their share is
        // not checked.
        if (workers == 0) {
            EXPECT_EQ(sq_qnp4_compressor_by_workers(compressor), 0u);
        }
        sq_qnp4_compressor_destroy(compressor);
    }
}

// Only an upper bound is checked for the default, and a compressor with that many workers must be
// created and destroyed without a run in between.
TEST_F(Qnp4CompressorTest, WorkersForAStoreStreamLeaveACoreToTheCaller) {
    const uint32_t workers = sq_qnp4_compressor_default_workers();
    EXPECT_LE(workers, SQ_QNP4_COMPRESSOR_WORKERS);
    sq_qnp4_compressor_t *compressor = make(workers);
    ASSERT_NE(compressor, nullptr);
    sq_qnp4_compressor_destroy(compressor);  // idle workers stop and are joined
}

}  // namespace

}  // namespace sq_qnp4_compressor_test
