// Tag calculator against OpenSSL's MD5 as the independent digest.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_handle_store_parsed.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "filters/sq_filter.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace {

std::string openssl_md5(const void *data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int width = 0;
    EXPECT_EQ(EVP_Digest(data, n, out, &width, EVP_md5(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(out), width);
}

std::string tag_text(const sq_blob_tag_t &tag) {
    return std::string(reinterpret_cast<const char *>(sq_blob_tag_get_data(&tag)), sq_blob_tag_get_length(&tag));
}

struct Stored {
    uint64_t offset;
    uint32_t length;
    std::string hash;
};

class TagCalculatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        tl_thread_initialise();
        es_initialise();
        settings_ = sq_settings_create();
        std::mt19937 generator(5);
        data_.resize(300000);
        for (auto &b : data_)
            b = static_cast<uint8_t>(generator());
    }
    void TearDown() override {
        sq_settings_destroy(settings_);
        es_finalise();
        tl_thread_finalise();
    }

    sq_tag_calculator *create(int64_t algorithm) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, algorithm);
        sq_tag_calculator *calculator = nullptr;
        EXPECT_EQ(sq_tag_calculator_create(settings_, nullptr, &calculator), nullptr);
        return calculator;
    }

    // The data's chunklets as the BLOB parser cuts and hashes them.
    std::vector<Stored> chunklets() {
        chunklet_parser_t *object = sq_settings_create_parser(settings_);
        sq_blob_parser *parser = nullptr;
        EXPECT_EQ(sq_blob_parser_create(settings_, object, nullptr, false, nullptr, SQ_FILTER_MODE_UNFILTERED,
                                        nullptr, &parser),
                  nullptr);
        EXPECT_EQ(sq_blob_parser_start(parser, data_.data(), 0, data_.size(), true), nullptr);
        std::vector<Stored> out;
        uint64_t offset = 0;
        sq_parsed_chunklet c;
        while (sq_blob_parser_next(parser, &c)) {
            out.push_back({offset, c.length,
                           std::string(reinterpret_cast<const char *>(sq_chunklet_hash_bytes(&c.hash)), 16)});
            offset += c.length;
        }
        EXPECT_EQ(sq_blob_parser_finish(parser), data_.size());
        sq_blob_parser_destroy(parser);
        chunklet_parser_destroy(object);
        return out;
    }

    sq_settings *settings_ = nullptr;
    std::vector<uint8_t> data_;
};

}  // namespace

TEST_F(TagCalculatorTest, HashAlgorithmIsTheDigestOfAllBytes) {
    sq_tag_calculator *calculator = create(0);
    ASSERT_NE(calculator, nullptr);
    sq_handle_store_parsed_t *operation = sq_handle_store_parsed_create(16, nullptr);
    // Pieces of uneven sizes; each stays untouched until the next add.
    const size_t pieces[] = {1, 4095, 65536, 100000, 130368};
    uint64_t offset = 0;
    for (size_t n : pieces) {
        sq_tag_calculator_add_bytes(calculator, data_.data() + offset, n, offset);
        offset += n;
    }
    ASSERT_EQ(offset, data_.size());
    sq_tag_calculator_wait(calculator);
    sq_handle_store_parsed_record(operation, 0, static_cast<uint32_t>(data_.size()), std::string(16, 'x').data());
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    ASSERT_EQ(sq_tag_calculator_finish(calculator, operation, nullptr, &tag), nullptr);
    EXPECT_EQ(tag_text(tag), openssl_md5(data_.data(), data_.size()));
    sq_blob_tag_finalise(&tag);
    sq_handle_store_parsed_destroy(operation);
    sq_tag_calculator_destroy(calculator);
}

TEST_F(TagCalculatorTest, HashAlgorithmCannotFollowASeek) {
    sq_tag_calculator *calculator = create(0);
    sq_tag_calculator_add_bytes(calculator, data_.data(), 100, 0);
    const std::string report =
        tl_test::assertion_of([&] { sq_tag_calculator_add_bytes(calculator, data_.data(), 100, 500); });
    EXPECT_NE(report.find("out of order"), std::string::npos) << report;
    sq_tag_calculator_destroy(calculator);
}

TEST_F(TagCalculatorTest, HashOfHashesInStreamOrder) {
    const std::vector<Stored> stored = chunklets();
    ASSERT_GT(stored.size(), 5u);
    sq_tag_calculator *calculator = create(1);
    sq_handle_store_parsed_t *operation = sq_handle_store_parsed_create(16, nullptr);
    std::string joined;
    for (const Stored &s : stored) {
        EXPECT_EQ(s.hash, openssl_md5(data_.data() + s.offset, s.length));
        sq_tag_calculator_add_chunklet(calculator, s.hash.data(), s.length, s.offset);
        sq_handle_store_parsed_record(operation, s.offset, s.length, s.hash.data());
        joined += s.hash;
    }
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    ASSERT_EQ(sq_tag_calculator_finish(calculator, operation, nullptr, &tag), nullptr);
    EXPECT_EQ(tag_text(tag), openssl_md5(joined.data(), joined.size()));
    sq_blob_tag_finalise(&tag);
    sq_handle_store_parsed_destroy(operation);
    sq_tag_calculator_destroy(calculator);
}

TEST_F(TagCalculatorTest, HashOfHashesCompletesFromStoredRecordsAfterDisorder) {
    const std::vector<Stored> stored = chunklets();
    sq_tag_calculator *calculator = create(1);
    sq_handle_store_parsed_t *operation = sq_handle_store_parsed_create(16, nullptr);
    std::string joined;
    // Chunklet 2 reaches the calculator before chunklet 1; the store keeps stream order.
    std::vector<size_t> order;
    for (size_t i = 0; i < stored.size(); ++i)
        order.push_back(i);
    std::swap(order[1], order[2]);
    for (size_t i : order)
        sq_tag_calculator_add_chunklet(calculator, stored[i].hash.data(), stored[i].length, stored[i].offset);
    EXPECT_EQ(calculator->in_order, 0);
    EXPECT_EQ(calculator->chunklets_hashed, 2u);  // chunklets 0 and 1 continued the stream
    for (const Stored &s : stored) {
        sq_handle_store_parsed_record(operation, s.offset, s.length, s.hash.data());
        joined += s.hash;
    }
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    ASSERT_EQ(sq_tag_calculator_finish(calculator, operation, nullptr, &tag), nullptr);
    EXPECT_EQ(tag_text(tag), openssl_md5(joined.data(), joined.size()));
    EXPECT_EQ(calculator->chunklets_hashed, stored.size());
    sq_blob_tag_finalise(&tag);
    sq_handle_store_parsed_destroy(operation);
    sq_tag_calculator_destroy(calculator);
}

TEST_F(TagCalculatorTest, SequenceIgnoresWhatItIsFedAndAnswersTheBlobTag) {
    sq_tag_calculator *calculator = create(2);
    const uint8_t own[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sq_blob_t *blob = sq_blob_create_new(settings_, nullptr, nullptr, nullptr, nullptr, 0, false);
    sq_blob_set_tag(blob, own);
    sq_handle_store_parsed_t *operation = sq_handle_store_parsed_create(16, blob);
    sq_tag_calculator_add_bytes(calculator, data_.data(), 10, 77);
    sq_tag_calculator_add_chunklet(calculator, own, 10, 99);
    EXPECT_EQ(calculator->bytes_seen, 0u);
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, nullptr, 0);
    ASSERT_EQ(sq_tag_calculator_finish(calculator, operation, nullptr, &tag), nullptr);
    EXPECT_EQ(tag_text(tag), std::string(reinterpret_cast<const char *>(own), 16));
    EXPECT_EQ(sq_tag_calculator_algorithm(calculator), 2u);
    sq_blob_tag_finalise(&tag);
    sq_handle_store_parsed_destroy(operation);
    sq_blob_destroy(blob);
    sq_tag_calculator_destroy(calculator);
}
