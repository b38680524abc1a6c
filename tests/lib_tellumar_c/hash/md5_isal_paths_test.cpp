// Every digest path of the batch MD5, chosen by the feature mask handed to it, against
// OpenSSL on random batches: the portable path, the AVX2 lanes and the AVX-512 lanes
// (each where the processor has it).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/tl_cpu_features.h"
#include "hash/md5_isal.h"
#include "hash/sf_md5.h"
#include "platform/plat_thread.h"

namespace md5_isal_paths_test {

namespace {

struct Path {
    const char *name;
    uint32_t features;
};

const Path kPaths[] = {
    {"portable", 0},
    {"avx2", TL_CPU_FEATURE_AVX | TL_CPU_FEATURE_AVX2},
    {"avx512", TL_CPU_FEATURE_AVX | TL_CPU_FEATURE_AVX2 | TL_CPU_FEATURE_AVX512},
};

class Md5IsalPathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        const uint32_t needed = GetParam().features;
        if ((tl_cpu_features_wide() & needed) != needed)
            GTEST_SKIP() << "the processor lacks the " << GetParam().name << " path";
    }
    void digest(sg_batch_record *records, uint64_t count) {
        md5_isal_digest_batch_for(GetParam().features, records, count);
    }
};

void openssl_md5(const void *data, size_t length, uint8_t out[16]) {
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(data, length, out, &size, EVP_md5(), nullptr), 1);
}

TEST_P(Md5IsalPathTest, RandomBatchesMatchOpenSsl) {
    // Batch sizes around one and two vectors' worth of lanes, lengths around the
    // padding boundaries and long records beside short ones, at odd addresses.
    std::mt19937_64 generator(4811);
    std::vector<uint8_t> pool(1 << 17);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    const size_t kCounts[] = {1, 2, 15, 16, 17, 31, 32, 33, 64, 100};
    for (int round = 0; round < 60; ++round) {
        const size_t count = kCounts[round % std::size(kCounts)];
        std::vector<sg_batch_record> records(count);
        std::vector<uint8_t> digests(16 * count, 0xEE);
        for (size_t k = 0; k < count; ++k) {
            uint64_t length;
            switch (generator() % 4) {
            case 0: length = 64 * (generator() % 4) + 55 + generator() % 11; break;  // padding edges
            case 1: length = generator() % 60000; break;
            default: length = generator() % 300; break;
            }
            records[k] = {pool.data() + generator() % (pool.size() - length), length, digests.data() + 16 * k};
        }
        digest(records.data(), count);
        for (size_t k = 0; k < count; ++k) {
            uint8_t expected[16];
            openssl_md5(records[k].data, records[k].length, expected);
            ASSERT_EQ(std::memcmp(records[k].digest, expected, 16), 0)
                << "round " << round << ", record " << k << " of " << count << ", length " << records[k].length;
        }
    }
}

TEST_P(Md5IsalPathTest, SelfTestAndEqualChunklets) {
    const uint32_t features = GetParam().features;
    static uint32_t s_features;
    s_features = features;
    sf_md5_batch_self_test([](sg_batch_record *records, uint64_t count) {
        md5_isal_digest_batch_for(s_features, records, count);
    });
    // A pass of equal 16 KiB chunklets: every lane finishes in the same step.
    std::vector<uint8_t> data(48 << 14);
    std::mt19937 generator(5);
    for (auto &b : data)
        b = static_cast<uint8_t>(generator());
    std::vector<sg_batch_record> records(48);
    std::vector<uint8_t> digests(16 * 48);
    for (size_t k = 0; k < records.size(); ++k)
        records[k] = {data.data() + (k << 14), 1 << 14, digests.data() + 16 * k};
    digest(records.data(), records.size());
    for (const sg_batch_record &record : records) {
        uint8_t expected[16];
        openssl_md5(record.data, record.length, expected);
        ASSERT_EQ(std::memcmp(record.digest, expected, 16), 0);
    }
}

// Every batch size from 1 to 40, lengths anywhere from 0 to 100 KiB: lanes finish at
// scattered steps, the two vector groups are gathered into one mid-record (some in
// their padding blocks), and the longest record ends alone in the scalar lane. Each
// digest equals the single-buffer MD5 of its record.
TEST_P(Md5IsalPathTest, MixedBatchesOfOneToFortyMatchTheSingleBufferMd5) {
    std::mt19937_64 generator(90125);
    std::vector<uint8_t> pool((100 << 10) + 4096);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    for (size_t count = 1; count <= 40; ++count) {
        std::vector<sg_batch_record> records(count);
        std::vector<uint8_t> digests(16 * count, 0xEE);
        for (size_t k = 0; k < count; ++k) {
            const uint64_t length = generator() % 3 == 0 ? generator() % 200 : generator() % ((100 << 10) + 1);
            records[k] = {pool.data() + generator() % (pool.size() - length), length, digests.data() + 16 * k};
        }
        digest(records.data(), count);
        for (size_t k = 0; k < count; ++k) {
            uint8_t expected[16];
            sf_md5_digest_buffer(records[k].data, records[k].length, expected);
            ASSERT_EQ(std::memcmp(records[k].digest, expected, 16), 0)
                << "record " << k << " of " << count << ", length " << records[k].length;
        }
    }
}

// One long record beside many short ones: it runs alone for most of its blocks, in
// the scalar lane, after the vectors' lanes have taken and finished the others.
TEST_P(Md5IsalPathTest, LongRecordLeftAloneMatchesTheSingleBufferMd5) {
    std::mt19937_64 generator(7741);
    std::vector<uint8_t> pool(1 << 18);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    for (size_t shorts : {0u, 1u, 15u, 16u, 31u, 32u, 33u, 70u}) {
        std::vector<sg_batch_record> records(shorts + 1);
        std::vector<uint8_t> digests(16 * records.size(), 0xEE);
        records[0] = {pool.data() + 3, (1 << 18) - 3 - 57, digests.data()};
        for (size_t k = 1; k <= shorts; ++k) {
            const uint64_t length = 64 + generator() % 4000;
            records[k] = {pool.data() + generator() % (pool.size() - length), length, digests.data() + 16 * k};
        }
        digest(records.data(), records.size());
        for (size_t k = 0; k < records.size(); ++k) {
            uint8_t expected[16];
            sf_md5_digest_buffer(records[k].data, records[k].length, expected);
            ASSERT_EQ(std::memcmp(records[k].digest, expected, 16), 0)
                << "record " << k << " beside " << shorts << " short ones";
        }
    }
}

// The kernels' frames are small in every build (unoptimized, the two-vector AVX-512
// kernel's was 124 KiB): batches that run both vector groups, one group and the
// scalar lanes digest right on a thread of 64 KiB of stack.
TEST_P(Md5IsalPathTest, BatchesRunOnASmallThreadStack) {
    std::mt19937_64 generator(3306);
    std::vector<uint8_t> pool(1 << 17);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    struct Job {
        uint32_t features;
        std::vector<sg_batch_record> records;
    } job{GetParam().features, std::vector<sg_batch_record>(40)};
    std::vector<uint8_t> digests(16 * job.records.size(), 0xEE);
    for (size_t k = 0; k < job.records.size(); ++k) {
        const uint64_t length = k == 0 ? 60000 : generator() % 5000;
        job.records[k] = {pool.data() + generator() % (pool.size() - length), length, digests.data() + 16 * k};
    }
    auto run = [](void *argument) {
        auto *j = static_cast<Job *>(argument);
        md5_isal_digest_batch_for(j->features, j->records.data(), j->records.size());
    };
    plat_thread_handle_t handle = 0;
    uint32_t id = 0;
    ASSERT_TRUE(plat_thread_create(64 << 10, "md5_small_stack", run, &job, &handle, &id));
    ASSERT_TRUE(plat_thread_join(handle));
    for (size_t k = 0; k < job.records.size(); ++k) {
        uint8_t expected[16];
        openssl_md5(job.records[k].data, job.records[k].length, expected);
        ASSERT_EQ(std::memcmp(job.records[k].digest, expected, 16), 0)
            << "record " << k << ", length " << job.records[k].length;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Md5IsalPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path> &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace md5_isal_paths_test
