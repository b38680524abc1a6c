// Tag calculator on a real store's store-parsed handle, against OpenSSL's MD5 as the
// independent digest: the digest of all bytes, the digest of chunklet hashes in
// stream order (also when chunklets reach the calculator or the store out of order,
// completed from the stored records), and the BLOB's own tag.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "filters/sq_filter.h"
#include "handle/sq_handle_store_parsed.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "support/session_support.h"

namespace sq_tag_calculator_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

std::string openssl_md5(const void *data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int width = 0;
    // The explicit width matters because a digest may contain zero bytes, which would cut short a
    // string built from the pointer alone.
    EXPECT_EQ(EVP_Digest(data, n, out, &width, EVP_md5(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(out), width);
}

std::string tag_text(const sq_blob_tag_t &tag) {
    // The bytes are copied, so the text stays valid after the tag is finalised.
    return std::string(reinterpret_cast<const char *>(sq_blob_tag_get_data(&tag)), sq_blob_tag_get_length(&tag));
}

std::string hash_text(const sq_parsed_chunklet &c) {
    return std::string(reinterpret_cast<const char *>(sq_chunklet_hash_bytes(&c.hash)),
                       sq_chunklet_hash_width(&c.hash));
}

// A store created with the tag algorithm under test, opened through a local session.
class TagCalculatorTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The tests cut these 300000 bytes into chunklets, and the hash-of-hashes test needs more
        // than five of them.
        data_ = tl_test::chunklet(5, 300000);
    }
    void TearDown() override {
        // The session was created from the handle, so it goes first. Both pointers are still null
        // if a test stopped before opening them.
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
        }
        // The local engine is unset before the base class takes down what it set up.
        sq_handle_set_local_engine(nullptr);
        StoreTest::TearDown();
    }

    // Creates the store with `algorithm` as BLOBTag and a calculator for it.
    sq_tag_calculator *open(int64_t algorithm) {
        // The setting has to be in place before create(), because the calculator later takes its
        // algorithm from the settings of a session on that store.
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, algorithm);
        EXPECT_TRUE(ok(create()));
        tl_test::open_local_handle(root_, log_, &handle_);
        EXPECT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
        // Stays null if creation fails, which is why most callers assert on the result before
        // using it.
        sq_tag_calculator *calculator = nullptr;
        EXPECT_TRUE(ok(sq_tag_calculator_create(sq_session_handle_get_settings(session_), log_, &calculator)));
        return calculator;
    }

    sq_handle_store_parsed *open_store(bool non_linear = false) {
        sq_store_options_t options{};
        sq_store_options_init(&options);
        // Set after the init call, which would otherwise overwrite it with the default.
        options.non_linear = non_linear;
        sq_handle_store_parsed *store = nullptr;
        EXPECT_TRUE(ok(sq_handle_store_parsed_open(session_, &options, log_, &store)));
        return store;
    }

    // The data's chunklets as the store's BLOB parser cuts and hashes them (their data
    // points into `data_`), with their stream offsets.
    std::vector<sq_parsed_chunklet> chunklets(std::vector<uint64_t> *offsets) {
        const sq_settings *settings = sq_session_handle_get_settings(session_);
        chunklet_parser_t *object = sq_settings_create_parser(settings);
        sq_blob_parser *parser = nullptr;
        EXPECT_TRUE(ok(sq_blob_parser_create(settings, object, nullptr, false, nullptr, SQ_FILTER_MODE_UNFILTERED,
                                             nullptr, &parser)));
        // All the data is given to the parser in one piece, so the loop below can draw every
        // chunklet without feeding it again.
        EXPECT_TRUE(ok(sq_blob_parser_start(parser, data_.data(), 0, data_.size(), true)));
        std::vector<sq_parsed_chunklet> out;
        uint64_t offset = 0;
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c)) {
            // Each hash is compared with OpenSSL's here, so the tests can build their expected
            // tags from these hashes.
            EXPECT_EQ(hash_text(c), openssl_md5(data_.data() + offset, c.length));
            // The copy outlives the parser because its data pointer leads into `data_`, not into
            // memory of the parser.
            out.push_back(c);
            offsets->push_back(offset);
            offset += c.length;
        }
        // The parser's total must equal the input size, which shows that no bytes at the end were
        // left out.
        EXPECT_EQ(sq_blob_parser_finish(parser), data_.size());
        sq_blob_parser_destroy(parser);
        chunklet_parser_destroy(object);
        return out;
    }

    // Stores chunklet `i` at its stream offset and tells the calculator.
    void store_one(sq_handle_store_parsed *store, sq_tag_calculator *calculator,
                   std::vector<sq_parsed_chunklet> &all, const std::vector<uint64_t> &offsets, size_t i) {
        // The position is set before each write, so chunklets can be stored in any order. The
        // calculator is given the same offset, from which it can tell that a chunklet came out of
        // turn.
        sq_handle_store_parsed_set_offset(store, offsets[i]);
        ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &all[i])));
        sq_tag_calculator_add_chunklet(calculator, sq_chunklet_hash_bytes(&all[i].hash), all[i].unfiltered_length,
                                       offsets[i]);
    }

    // The calculator's tag, with which the store is then finished and closed.
    std::string finish(sq_tag_calculator *calculator, sq_handle_store_parsed *store) {
        sq_blob_tag_t tag;
        sq_blob_tag_init(&tag, nullptr, 0);
        // The store must still be open at this point, since the calculator may need its stored
        // records to complete the tag.
        EXPECT_TRUE(ok(sq_tag_calculator_finish(calculator, store, log_, &tag)));
        const std::string text = tag_text(tag);
        sq_blob_tag_finalise(&tag);
        // The store takes a bare pointer without a length, so a tag of another size is not passed
        // on. The BLOB is cancelled instead, and the caller's comparison of the text then shows
        // the failure.
        if (text.size() == sq_session_handle_get_tag_length(session_)) {
            EXPECT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, text.data())));
        } else {
            EXPECT_TRUE(ok(sq_handle_store_parsed_cancel(store, log_)));
        }
        EXPECT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));
        // The calculator is used up here, so a test that calls this helper must read its fields
        // beforehand and must not destroy it again.
        sq_tag_calculator_destroy(calculator);
        return text;
    }

    // Follows the order of the vector, which is stream order whatever order the chunklets were
    // stored in.
    static std::string joined(const std::vector<sq_parsed_chunklet> &all) {
        std::string out;
        for (const sq_parsed_chunklet &c : all)
            out += hash_text(c);
        return out;
    }

    // Must stay unchanged while parsed chunklets are in use, because they point into it.
    Bytes data_;
    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
};

}  // namespace

TEST_F(TagCalculatorTest, HashAlgorithmIsTheDigestOfAllBytes) {
    sq_tag_calculator *calculator = open(0);
    ASSERT_NE(calculator, nullptr);
    // Pieces of uneven sizes; each stays untouched until the next add.
    const size_t pieces[] = {1, 4095, 65536, 100000, 130368};
    // The pieces start at 0, 1, 4096, 69632 and 169632 and end at 300000, so each one continues
    // exactly where the last stopped.
    uint64_t offset = 0;
    for (size_t n : pieces) {
        sq_tag_calculator_add_bytes(calculator, data_.data() + offset, n, offset);
        offset += n;
    }
    ASSERT_EQ(offset, data_.size());
    // No further add follows the last piece, so this wait marks the point where its bytes are no
    // longer needed.
    sq_tag_calculator_wait(calculator);
    std::vector<uint64_t> offsets;
    std::vector<sq_parsed_chunklet> all = chunklets(&offsets);
    sq_handle_store_parsed *store = open_store();
    // The calculator is not told of these chunklets; its tag rests on the bytes added above. They
    // are stored so that the BLOB has content when it is finished with that tag.
    for (sq_parsed_chunklet &c : all)
        ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &c)));
    EXPECT_EQ(finish(calculator, store), openssl_md5(data_.data(), data_.size()));
}

TEST_F(TagCalculatorTest, HashAlgorithmCannotFollowASeek) {
    sq_tag_calculator *calculator = open(0);
    sq_tag_calculator_add_bytes(calculator, data_.data(), 100, 0);
    // After 100 bytes at offset 0 the next piece would have to start at 100. Starting at 500
    // leaves a gap, and a running digest cannot go back to fill it.
    const std::string report =
        tl_test::assertion_of([&] { sq_tag_calculator_add_bytes(calculator, data_.data(), 100, 500); });
    EXPECT_NE(report.find("out of order"), std::string::npos) << report;
    // The first piece was accepted and may still be in work, so it is waited for before the
    // calculator goes. No store was opened, so the finish helper does not apply.
    sq_tag_calculator_wait(calculator);
    sq_tag_calculator_destroy(calculator);
}

// Orders in which chunklets reach the calculator and the store, with or without a
// non-linear BLOB; the tag is always the digest of the hashes in stream order.
struct Arrival {
    const char *name;
    bool store_in_stream_order;  // else the second half is stored first
    bool swap_first_two;         // the calculator sees chunklet 2 before chunklet 1
};

class HashOfHashesTest : public TagCalculatorTest, public ::testing::WithParamInterface<Arrival> {};

TEST_P(HashOfHashesTest, IsTheDigestOfTheHashesInStreamOrder) {
    const Arrival arrival = GetParam();
    sq_tag_calculator *calculator = open(1);
    ASSERT_NE(calculator, nullptr);
    std::vector<uint64_t> offsets;
    std::vector<sq_parsed_chunklet> all = chunklets(&offsets);
    // Makes sure that chunklets 1 and 2 exist to be swapped and that both halves hold something.
    ASSERT_GT(all.size(), 5u);
    sq_handle_store_parsed *store = open_store(!arrival.store_in_stream_order);
    if (arrival.store_in_stream_order) {
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &all[i])));
            // The calculator hears of chunklets 1 and 2 in the other order.
            const size_t told = !arrival.swap_first_two || i > 2 ? i : i == 1 ? 2 : i == 2 ? 1 : 0;
            // With the swap, passes 0, 1, 2, 3 report chunklets 0, 2, 1, 3, each with its own
            // offset. On pass 1 the calculator therefore hears of chunklet 2 before the store has
            // it.
            sq_tag_calculator_add_chunklet(calculator, sq_chunklet_hash_bytes(&all[told].hash),
                                           all[told].unfiltered_length, offsets[told]);
        }
    } else {
        // With seven chunklets, for example, half is 3: chunklets 3 to 6 are stored first, then 0
        // to 2.
        const size_t half = all.size() / 2;
        for (size_t i = half; i < all.size(); ++i)
            store_one(store, calculator, all, offsets, i);
        for (size_t i = 0; i < half; ++i)
            store_one(store, calculator, all, offsets, i);
        // The last write ended in the middle of the stream, so the position is moved to the end
        // before the length is compared and the BLOB is finished.
        sq_handle_store_parsed_set_offset(store, data_.size());
    }
    // Checked before finish() destroys the calculator. The flag holds only when both orders are
    // the stream order, which shows that the other two cases really take the path for out-of-order
    // chunklets.
    EXPECT_EQ(calculator->in_order, arrival.store_in_stream_order && !arrival.swap_first_two ? 1 : 0);
    EXPECT_EQ(sq_handle_store_parsed_get_length(store), data_.size());
    const std::string all_hashes = joined(all);
    EXPECT_EQ(finish(calculator, store), openssl_md5(all_hashes.data(), all_hashes.size()));
}

// The name of each arrival becomes the suffix of its test, so a failure shows which order broke.
INSTANTIATE_TEST_SUITE_P(Arrivals, HashOfHashesTest,
                         ::testing::Values(Arrival{"InOrder", true, false},
                                           Arrival{"CalculatorOutOfOrder", true, true},
                                           Arrival{"NonLinearBlob", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TagCalculatorTest, SequenceAnswersTheBlobTagWhateverItIsFed) {
    sq_tag_calculator *calculator = open(2);
    ASSERT_NE(calculator, nullptr);
    sq_handle_store_parsed *store = open_store();
    // A made-up hash as wide as an MD5 digest; it belongs to no chunklet of the data.
    const uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Neither offset fits a stream that starts at 0. With this algorithm the calls raise no
    // assertion and leave the byte count at 0.
    sq_tag_calculator_add_bytes(calculator, data_.data(), 10, 77);
    sq_tag_calculator_add_chunklet(calculator, other, 10, 99);
    EXPECT_EQ(calculator->bytes_seen, 0u);
    EXPECT_EQ(sq_tag_calculator_algorithm(calculator), 2u);
    sq_blob_tag_t own;
    sq_blob_tag_init(&own, nullptr, 0);
    // The BLOB's own tag is read first because finish() closes the store.
    sq_blob_get_tag(sq_handle_store_parsed_get_blob(store), &own);
    const std::string expected = tag_text(own);
    sq_blob_tag_finalise(&own);
    // Without this, two empty tags would compare as equal and the test would prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(finish(calculator, store), expected);
}

}  // namespace sq_tag_calculator_test
