/*
 * Checks a signature that returns the digest recorded inside a mock block when the latest feed was
 * such a block, and an ordinary MD5 otherwise. The mocks are built here around a known digest, so
 * a result equal to it shows that it was read from the block and not computed. Single instances,
 * copies and batches are covered, along with the process-wide switch that decides whether a
 * recognised mock is hashed as well.
 */
#include "hash/sf_playback_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunking/tl_mocklet.h"
#include "hash/sf_md5.h"
#include "hash/signature.h"

namespace sf_playback_md5_test {

namespace {

const uint8_t kDigest[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::vector<uint8_t> mock64() {
    std::vector<uint8_t> out(64);
    tl_mocklet_build(64, TL_MOCKLET_NOT_COMPRESSED, 16, kDigest, out.data());
    return out;
}

std::vector<uint8_t> md5_of(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> digest(16);
    sf_md5_digest_buffer(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Copies the 16 bytes out, because sg_retrieve hands back a pointer into the instance, whose
// contents do not outlast it.
std::vector<uint8_t> retrieve(sg_instance *instance) {
    const uint8_t *d = sg_retrieve(instance);
    return std::vector<uint8_t>(d, d + 16);
}

const std::vector<uint8_t> kRecorded(kDigest, kDigest + 16);

TEST(SfPlaybackMd5Test, RowAsTheTableSays) {
    const sg_descriptor *d = sg_descriptor_of_type(SG_PLAYBACK_MD5);
    EXPECT_EQ(d, sf_playback_md5_descriptor());
    sg_descriptor_check(d);
    EXPECT_STREQ(d->nickname, "Playback_MD5");
    EXPECT_STREQ(d->name, "Playback_MD5");
    EXPECT_EQ(d->width, 16u);
    EXPECT_NE(d->copy, nullptr);
    EXPECT_EQ(d->self_test, nullptr);
    EXPECT_NE(d->batch, nullptr);
    // The standard inputs are not mocks, so this row must answer them with plain MD5.
    EXPECT_STREQ(d->answer(1), sf_md5_standard_digest(1));
    sg_tes(SG_PLAYBACK_MD5, 1);
}

TEST(SfPlaybackMd5Test, MockGivesItsRecordedDigest) {
    const std::vector<uint8_t> m = mock64();
    sg_instance *instance = sg_create(SG_PLAYBACK_MD5);
    sg_add_bytes(instance, m.data(), m.size());
    EXPECT_EQ(retrieve(instance), kRecorded);

    // The same bytes with a wrong recorded length, or fed in two pieces: their MD5.
    std::vector<uint8_t> wrong = m;
    // Byte 4 belongs to the recorded length; 63 no longer matches the 64 bytes fed, so the block
    // is hashed as ordinary data.
    wrong[4] = 63;
    sg_reset(instance);
    sg_add_bytes(instance, wrong.data(), wrong.size());
    EXPECT_EQ(retrieve(instance), md5_of(wrong));
    sg_reset(instance);
    // Neither 32-byte half is a whole mock, and the halves are not joined for recognition.
    sg_add_bytes(instance, m.data(), 32);
    sg_add_bytes(instance, m.data() + 32, 32);
    EXPECT_EQ(retrieve(instance), md5_of(m));
    sg_destroy(instance);
}

// The last block decides; with simulated work the MD5 covers the mock too.
TEST(SfPlaybackMd5Test, LastBlockDecides) {
    const std::vector<uint8_t> m = mock64();
    const std::vector<uint8_t> tail = {'d', 'a', 't', 'a'};
    std::vector<uint8_t> all = m;
    all.insert(all.end(), tail.begin(), tail.end());

    sg_instance *instance = sg_create(SG_PLAYBACK_MD5);
    sg_add_bytes(instance, m.data(), m.size());
    sg_add_bytes(instance, tail.data(), tail.size());
    EXPECT_EQ(retrieve(instance), md5_of(all));
    // Feeding a mock last brings the recorded digest back, though 68 other bytes went before.
    sg_add_bytes(instance, m.data(), m.size());
    EXPECT_EQ(retrieve(instance), kRecorded);

    // A copy carries the found digest and the running MD5.
    sg_instance *copy = sg_copy(instance);
    EXPECT_EQ(retrieve(copy), kRecorded);
    sg_add_bytes(copy, tail.data(), tail.size());
    // The copy has seen 64 + 4 + 64 + 4 = 136 bytes, so its MD5 must cover all of them, including
    // what the original took in before the copy.
    std::vector<uint8_t> longer = all;
    longer.insert(longer.end(), m.begin(), m.end());
    longer.insert(longer.end(), tail.begin(), tail.end());
    EXPECT_EQ(retrieve(copy), md5_of(longer));
    EXPECT_EQ(retrieve(instance), kRecorded);
    sg_destroy(copy);
    sg_destroy(instance);

    // Without simulated work a found mock is not fed to the MD5.
    tl_mocklet_simulate_work_off();
    // Nothing here turns simulated work on again, so the checks above that need the mock hashed
    // must run before this point.
    instance = sg_create(SG_PLAYBACK_MD5);
    sg_add_bytes(instance, m.data(), m.size());
    EXPECT_EQ(retrieve(instance), kRecorded);
    sg_add_bytes(instance, tail.data(), tail.size());
    EXPECT_EQ(retrieve(instance), md5_of(tail));
    sg_destroy(instance);
}

TEST(SfPlaybackMd5Test, BatchGivesRecordedDigestsAndMd5) {
    const std::vector<uint8_t> m = mock64();
    std::vector<uint8_t> wrong = m;
    wrong[4] = 65;
    std::vector<uint8_t> text(1000, 'q');
    std::vector<uint8_t> other(40);
    // A 40-byte mock whose digest lies at bytes 14 to 29. Changing byte 14 from 0x10 to 0x99
    // alters the recorded digest, and the block must still count as a mock and give the altered
    // value.
    tl_mocklet_build(40, 30, 16, kDigest + 0, other.data());
    other[14] = 0x99;
    const std::vector<const std::vector<uint8_t> *> inputs = {&m, &wrong, &text, &other, &m};
    // Sized in full first, since the records keep raw pointers into these vectors.
    std::vector<std::vector<uint8_t>> digests(inputs.size(), std::vector<uint8_t>(16));
    std::vector<sg_batch_record> records;
    for (size_t k = 0; k < inputs.size(); ++k)
        records.push_back({inputs[k]->data(), inputs[k]->size(), digests[k].data()});
    for (bool simulate : {true, false}) {
        if (!simulate)
            tl_mocklet_simulate_work_off();  // not consulted by the batch
        sg_digest_batch(SG_PLAYBACK_MD5, records.data(), records.size());
        EXPECT_EQ(digests[0], kRecorded);
        EXPECT_EQ(digests[1], md5_of(wrong));
        EXPECT_EQ(digests[2], md5_of(text));
        std::vector<uint8_t> other_digest(other.begin() + 14, other.begin() + 30);
        EXPECT_EQ(digests[3], other_digest);
        EXPECT_EQ(digests[4], kRecorded);
    }
    sg_digest_batch(SG_PLAYBACK_MD5, nullptr, 0);
}

}  // namespace

}  // namespace sf_playback_md5_test
