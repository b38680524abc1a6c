/*
 * Checks a worker thread that digests buffers in the background while the caller goes on. The
 * tests create a thread, add buffers, then retrieve the digest or wait, and destroy the thread;
 * MD5 results are compared with OpenSSL's over the same bytes. Buffers are handed over by address,
 * so a caller must leave one unchanged until the thread has finished with it.
 */
#include "hash/hash_thread.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "hash/signature.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace hash_thread_test {

namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> md5_of(const void *data, size_t length) {
    std::vector<uint8_t> d(16);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, d.data(), &size, EVP_md5(), nullptr), 1);
    return d;
}

// The thread package must be running before a hash thread starts.
class HashThread : public testing::Test {
protected:
    void SetUp() override { tl_thread_initialise(); }
    void TearDown() override { tl_thread_finalise(); }
};

TEST_F(HashThread, AbcThenDefGivesTheDigestOfAbcdef) {
    hash_thread_t *thread = nullptr;
    errstack_t *error = hash_thread_create(&thread, nullptr, SG_MD5);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(thread, nullptr);
    hash_thread_add(thread, "abc", 3);
    hash_thread_add(thread, "def", 3);
    std::vector<uint8_t> digest(16);
    hash_thread_retrieve(thread, digest.data());
    EXPECT_EQ(digest, md5_of("abcdef", 6));
    // Feeding continues after a retrieval.
    hash_thread_add(thread, "g", 1);
    hash_thread_retrieve(thread, digest.data());
    // The digest covers everything since creation, not just "g", so a retrieval must not reset the
    // running state.
    EXPECT_EQ(digest, md5_of("abcdefg", 7));
    hash_thread_destroy(thread);
}

TEST_F(HashThread, AlternatingBuffersCoverTheWholeStream) {
    std::mt19937 generator(5);
    std::vector<uint8_t> stream(1 << 20);
    for (auto &b : stream)
        b = static_cast<uint8_t>(generator());
    hash_thread_t *thread = nullptr;
    ASSERT_EQ(hash_thread_create(&thread, nullptr, SG_MD5), nullptr);
    // Two buffers: one is refilled while the thread digests the other.
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(40000), std::vector<uint8_t>(40000)};
    size_t position = 0;
    for (int turn = 0; position < stream.size(); ++turn) {
        std::vector<uint8_t> &buffer = buffers[turn % 2];
        // Pieces are 1 to 40000 bytes, cut to what is left; never being zero, they always move the
        // loop forward.
        const size_t n = std::min(stream.size() - position, size_t{1} + generator() % buffer.size());
        memcpy(buffer.data(), stream.data() + position, n);
        hash_thread_add(thread, buffer.data(), n);
        position += n;
        // Waiting on turns 0, 7, 14 and so on mixes adds to an idle thread with adds to one that
        // may still be busy.
        if (turn % 7 == 0)
            hash_thread_wait(thread);
    }
    std::vector<uint8_t> digest(16);
    hash_thread_retrieve(thread, digest.data());
    EXPECT_EQ(digest, md5_of(stream.data(), stream.size()));
    hash_thread_destroy(thread);
}

TEST_F(HashThread, DestroyRightAfterAddDigestsTheBufferFirst) {
    // 8 MiB makes it likely that the digest is still running when destroy is called.
    std::vector<uint8_t> big(8 << 20, 0x5A);
    for (int round = 0; round < 3; ++round) {
        hash_thread_t *thread = nullptr;
        ASSERT_EQ(hash_thread_create(&thread, nullptr, SG_CRC32), nullptr);
        hash_thread_add(thread, big.data(), big.size());
        hash_thread_destroy(thread);  // returns after the digest and the join
    }
    // A thread that never got a buffer stops as well.
    hash_thread_t *idle = nullptr;
    ASSERT_EQ(hash_thread_create(&idle, nullptr, SG_MD5), nullptr);
    hash_thread_destroy(idle);
}

TEST_F(HashThread, CheckReportsBrokenRecords) {
    EXPECT_ASSERTION(hash_thread_check(nullptr), "hash_thread_check: Thread is NULL.");
    // A zeroed record that no thread stands behind. With magic1 right, the zero magic2 is
    // reported; once magic1 is the dead value, "Mag1." comes out although magic2 is still wrong,
    // so magic1 is checked first. The wait call reports the same text, so it runs this check too.
    hash_thread_t record{};
    record.magic1 = HASH_THREAD_MAGIC1;
    EXPECT_ASSERTION(hash_thread_check(&record), "hash_thread_check: Mag2.");
    record.magic1 = HASH_THREAD_DEAD1;
    EXPECT_ASSERTION(hash_thread_check(&record), "hash_thread_check: Mag1.");
    EXPECT_ASSERTION(hash_thread_wait(&record), "hash_thread_check: Mag1.");
}

}  // namespace

}  // namespace hash_thread_test
