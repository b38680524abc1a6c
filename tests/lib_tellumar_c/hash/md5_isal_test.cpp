/*
 * Checks the batch MD5 against fixed answers and OpenSSL, on the serial path and, where the
 * processor has it, the AVX2 path. Most tests loop over paths(), fill a Batch with addresses and
 * lengths, pass its records to md5_isal_digest_batch_for with the path's feature mask, and compare
 * the digests as upper-case hex strings. The random inputs come from fixed seeds, so a failure can
 * be repeated.
 */
#include "hash/md5_isal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/tl_cpu_features.h"
#include "hash/sf_md5.h"
#include "support/assert_capture.h"

namespace md5_isal_test {

namespace {

bool have_avx2() { return (tl_cpu_features() & TL_CPU_FEATURE_AVX2) != 0; }

// The paths this processor can run: serial always, lane-parallel with AVX2.
std::vector<uint32_t> paths() {
    // Mask 0 selects the serial path, so the list is never empty and the loops over it run at
    // least once.
    std::vector<uint32_t> p{0};
    if (have_avx2())
        p.push_back(TL_CPU_FEATURE_AVX2);
    return p;
}

// Reads exactly 16 bytes and gives 32 characters, high half first: 0xD4 becomes "D4".
std::string hex(const uint8_t *bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += kHex[bytes[i] >> 4];
        s += kHex[bytes[i] & 0xF];
    }
    return s;
}

std::string openssl_md5(const void *data, size_t length) {
    uint8_t d[16];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, d, &size, EVP_md5(), nullptr), 1);
    return hex(d);
}

// The records point into this object's own digests vector. A copied Batch would still write to the
// original's storage, so it should be used in place.
struct Batch {
    std::vector<sg_batch_record> records;
    std::vector<uint8_t> digests;

    // Record k owns bytes 16k to 16k + 15, so record 2 writes bytes 32 to 47. The 0xEE fill makes
    // a digest that was never written read as 32 'E' characters.
    explicit Batch(size_t n) : records(n), digests(16 * n, 0xEE) {
        for (size_t k = 0; k < n; ++k)
            records[k].digest = digests.data() + 16 * k;
    }
    std::string digest(size_t k) const { return hex(records[k].digest); }
};

TEST(Md5Isal, SelfTestOnEveryPath) {
    // The 16-record vector check (seed 1182), n = 1 to 16, on the processor's path and
    // on each path explicitly.
    md5_isal_self_test();
    sf_md5_batch_self_test([](sg_batch_record *records, uint64_t count) {
        md5_isal_digest_batch_for(0, records, count);
    });
    // This path is named outright instead of being picked for the processor, so the test has to
    // check for AVX2 itself.
    if (have_avx2())
        sf_md5_batch_self_test([](sg_batch_record *records, uint64_t count) {
            md5_isal_digest_batch_for(TL_CPU_FEATURE_AVX2, records, count);
        });
}

TEST(Md5Isal, EmptyRecordsAndEmptyBatch) {
    for (uint32_t path : paths()) {
        Batch batch(3);
        static const char kText[] = "abc";
        // The whole record is assigned, so its digest pointer is passed back in to keep it aimed
        // at the batch's storage. Records 0 and 2 show that a length of zero gives the empty-input
        // digest with a null and with a valid address.
        batch.records[0] = {nullptr, 0, batch.records[0].digest};
        batch.records[1] = {kText, 3, batch.records[1].digest};
        batch.records[2] = {kText, 0, batch.records[2].digest};
        md5_isal_digest_batch_for(path, batch.records.data(), 3);
        EXPECT_EQ(batch.digest(0), "D41D8CD98F00B204E9800998ECF8427E");
        EXPECT_EQ(batch.digest(1), "900150983CD24FB0D6963F7D28E17F72");
        EXPECT_EQ(batch.digest(2), "D41D8CD98F00B204E9800998ECF8427E");

        Batch untouched(1);
        // With a count of 0 the record must not be touched, so the fill value survives.
        md5_isal_digest_batch_for(path, untouched.records.data(), 0);
        EXPECT_EQ(untouched.digest(0), std::string(32, 'E'));
    }
}

TEST(Md5Isal, StandardInputsGiveTheMd5Answers) {
    // The 19 standard inputs in one batch, as the batch self-test of the signature
    // interface builds them.
    std::vector<std::vector<uint8_t>> inputs;
    static const char *const kTexts[] = {
        "", "1", "12", "123", "1234", "12345", "123456", "1234567", "12345678", "123456789", "a", "abc",
        "abcdefghijklmnopqrstuvwxyz", "message digest", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
    for (const char *text : kTexts)
        inputs.emplace_back(text, text + strlen(text));
    // Eight times ten digits, 80 characters in all.
    std::string sixteen;
    for (int i = 0; i < 8; ++i)
        sixteen += "1234567890";
    inputs.emplace_back(sixteen.begin(), sixteen.end());
    // 4096 runs of 256 bytes make 1 MiB. Each product keeps its low eight bits: i = 5 gives 295,
    // stored as 39.
    std::vector<uint8_t> hundred;
    for (int r = 0; r < 4096; ++r)
        for (int i = 0; i < 256; ++i)
            hundred.push_back(static_cast<uint8_t>(i * 59));
    inputs.push_back(hundred);
    inputs.emplace_back(1000000, 'a');
    // Entry k is the standard test number of inputs[k], so both must keep the same order: the 16
    // texts are 0 to 15, the 80 digits 16, the 1 MiB pattern 100 and the million 'a' 101.
    const uint64_t kTests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100, 101};

    for (uint32_t path : paths()) {
        Batch batch(inputs.size());
        for (size_t k = 0; k < inputs.size(); ++k) {
            // Only address and length are set; the digest pointer from the constructor stays.
            batch.records[k].data = inputs[k].data();
            batch.records[k].length = inputs[k].size();
        }
        md5_isal_digest_batch_for(path, batch.records.data(), batch.records.size());
        for (size_t k = 0; k < inputs.size(); ++k)
            EXPECT_STRCASEEQ(batch.digest(k).c_str(), sf_md5_standard_digest(kTests[k])) << "test " << kTests[k];
    }
}

TEST(Md5Isal, MixedLengthsAndAddressesMatchOpenSsl) {
    // Lengths around every padding boundary, long and short records mixed so that
    // lanes finish at different times and are refilled, at odd addresses.
    std::mt19937 generator(1182);
    // Larger than the longest record plus the largest offset, 200000 + 63, so no record reads past
    // the end.
    std::vector<uint8_t> pool(300000);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    // Padding adds one byte and an 8-byte length. 55 + 9 is 64 and fits one block, while 56 needs
    // a second; 119 fills two blocks and 120 needs a third.
    std::vector<uint64_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 200000, 3};
    for (int i = 0; i < 70; ++i)
        lengths.push_back(generator() % (i % 9 == 0 ? 90000 : 700));
    for (uint32_t path : paths()) {
        // An AVX2 register holds eight 32-bit words, so 7, 8 and 9 lie around one full vector.
        // Smaller counts take the first lengths of the list: a count of 1 tests only the empty
        // record, and 9 reaches length 119.
        for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, lengths.size()}) {
            Batch batch(count);
            for (size_t k = 0; k < count; ++k) {
                const uint64_t offset = generator() % 64;
                batch.records[k].data = pool.data() + offset;
                batch.records[k].length = lengths[k];
            }
            md5_isal_digest_batch_for(path, batch.records.data(), count);
            for (size_t k = 0; k < count; ++k)
                EXPECT_EQ(batch.digest(k), openssl_md5(batch.records[k].data, batch.records[k].length))
                    << "record " << k << " of " << count << ", length " << lengths[k] << ", path " << path;
        }
    }
}

TEST(Md5Isal, RandomBatchesMatchOpenSsl) {
    // Many batch shapes: lanes finish in every phase (whole blocks, one or two padding
    // blocks) while others run on, so the lane refill and the gathering of the last
    // lanes into one vector group all happen.
    std::mt19937 generator(77);
    std::vector<uint8_t> pool(8192);
    for (auto &b : pool)
        b = static_cast<uint8_t>(generator());
    for (uint32_t path : paths()) {
        for (int round = 0; round < 200; ++round) {
            const size_t count = 1 + generator() % 40;
            Batch batch(count);
            for (size_t k = 0; k < count; ++k) {
                const uint64_t length = generator() % 4 == 0 ? generator() % 4000 : generator() % 200;
                // Lengths stay below 4000, so the divisor is at least 4193 and the record ends
                // inside the pool: length 3999 starts at 4192 at the latest and ends by 8191.
                batch.records[k].data = pool.data() + generator() % (pool.size() - length);
                batch.records[k].length = length;
            }
            md5_isal_digest_batch_for(path, batch.records.data(), count);
            for (size_t k = 0; k < count; ++k)
                ASSERT_EQ(batch.digest(k), openssl_md5(batch.records[k].data, batch.records[k].length))
                    << "round " << round << ", record " << k << " of " << count;
        }
    }
}

}  // namespace

}  // namespace md5_isal_test
