// The target's shared hash check: whatever the batch size, and however many batches in
// a row, each answer is that of one plain sq_parsed_chunklet_check_hashes call; a batch
// worth sharing starts the helper thread, a small one does not.
#include "qnp4/sq_qnp4_hash_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "hash/signature.h"
#include "threads/tl_thread.h"

namespace sq_qnp4_hash_check_test {

namespace {

using Bytes = std::vector<uint8_t>;

class Qnp4HashCheckTest : public testing::Test {
protected:
    void SetUp() override {
        tl_thread_initialise();
        if (!es_is_initialised())
            es_initialise();
        sg_instance *md5 = sg_create(SG_MD5);
        uint32_t x = 777;
        for (size_t i = 0; i < 200; ++i) {
            Bytes data(1 + (i * 7919) % 20000);
            for (uint8_t &b : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            Bytes digest(16);
            sg_digest_buffer(md5, data.data(), data.size(), digest.data());
            if (i % 7 == 3)
                digest[i % 16] ^= 1;  // a chunklet whose data does not give its hash
            data_.push_back(std::move(data));
            digests_.push_back(std::move(digest));
        }
        sg_destroy(md5);
        for (size_t i = 0; i < data_.size(); ++i) {
            sq_parsed_chunklet chunklet{};
            const auto n = static_cast<uint32_t>(data_[i].size());
            sq_parsed_chunklet_init_checked(&chunklet, data_[i].data(), n, 0, n, n, 0, 0, 0, digests_[i].data(), 16);
            chunklets_.push_back(chunklet);
        }
    }
    void TearDown() override { tl_thread_finalise(); }

    std::vector<Bytes> data_;
    std::vector<Bytes> digests_;
    std::vector<sq_parsed_chunklet> chunklets_;
};

TEST_F(Qnp4HashCheckTest, AnswersAsThePlainCheckForEveryBatchSize) {
    struct Case {
        size_t first, count;
        bool helper;
    };
    const Case cases[] = {
        {0, 0, false}, {0, 1, false}, {5, 31, false}, {0, 32, false}, {1, 33, true},
        {10, 64, true}, {3, 97, true}, {0, 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        sq_qnp4_hash_check_t *check = sq_qnp4_hash_check_create(SG_MD5, nullptr);
        std::vector<const sq_parsed_chunklet *> batch;
        for (size_t i = c.first; i < c.first + c.count; ++i)
            batch.push_back(&chunklets_[i]);
        std::unique_ptr<bool[]> plain(new bool[c.count + 1]);
        sq_parsed_chunklet_check_hashes(batch.data(), c.count, SG_MD5, plain.get());
        // Batches in a row: the helper's pieces of one never mix with the next.
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<bool[]> shared(new bool[c.count + 1]);
            for (size_t i = 0; i < c.count; ++i)
                shared[i] = round % 2 == 0;
            sq_qnp4_hash_check_run(check, batch.data(), c.count, shared.get());
            for (size_t i = 0; i < c.count; ++i)
                ASSERT_EQ(shared[i], plain[i]) << "round " << round << " chunklet " << c.first + i;
        }
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(plain[i], (c.first + i) % 7 != 3) << "chunklet " << c.first + i;
        EXPECT_EQ(sq_qnp4_hash_check_has_helper(check), c.helper);
        sq_qnp4_hash_check_destroy(check);
    }
}

}  // namespace

}  // namespace sq_qnp4_hash_check_test
