// Cluster bodies (shared blocks and the reserve of large blocks too), the cluster
// pool, cluster flags, the cluster context and the header-log entry header.
#include "cluster/sq_cluster_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_flags.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "engine/sq_states.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"

namespace sq_cluster_pool_test {

namespace {

// Runs cluster bodies, the pool, contexts and entry headers through normal use, failures and
// misuse. The fixture gives its tests fresh settings and states, but the reserve of large blocks
// belongs to the process and outlives a test, so tests that count kept blocks empty it first.
// Sharing tests compare block addresses to see whether a copy was made and byte patterns to see
// whether data leaked between holders. Flag and entry header tests need no fixture.
class ClusterPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack is set up before the settings and states and finalised after both are
        // destroyed.
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
        states_ = sq_states_create();
    }
    void TearDown() override {
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        es_finalise();
    }
    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
};

// ---- Bodies ---------------------------------------------------------------------

TEST_F(ClusterPoolTest, BodyCapacityRoundsDownToTheTransferUnit) {
    EXPECT_EQ(sq_cluster_body_capacity(settings_), 8u * 1024 * 1024);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 8 * 1024 * 1024 + 700);
    // Of the extra 700 bytes, 512 fill one more transfer unit and the last 188 are dropped.
    EXPECT_EQ(sq_cluster_body_capacity(settings_), 8u * 1024 * 1024 + 512);
    // The unit is now larger than the body size, which still stands at 8 MiB + 700.
    sq_settings_set_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 16 * 1024 * 1024);
    EXPECT_EQ(sq_cluster_body_capacity(settings_), 16u * 1024 * 1024);  // rounding gives 0: one unit
}

TEST_F(ClusterPoolTest, BodyBlocksAreAlignedAndCopiesAreIndependent) {
    sq_cluster_body_t *body = nullptr;
    ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", 1000, &body), nullptr);
    ASSERT_NE(body, nullptr);
    // A length of 1000 is no multiple of 512, yet the block itself must start on a 512-byte
    // boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sq_cluster_body_get_data(body)) % 512, 0u);
    EXPECT_EQ(sq_cluster_body_get_length(body), 1000u);
    memset(sq_cluster_body_get_data(body), 0x5A, 1000);

    sq_cluster_body_t *copy = nullptr;
    ASSERT_EQ(sq_cluster_body_duplicate(body, nullptr, "61214EBA", &copy), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(copy), 1000u);
    EXPECT_EQ(memcmp(sq_cluster_body_get_data(copy), sq_cluster_body_get_data(body), 1000), 0);
    EXPECT_NE(sq_cluster_body_get_data(copy), sq_cluster_body_get_data(body));

    const uint8_t bytes[3] = {1, 2, 3};
    // Setting replaces both content and length, so the copy shrinks from 1000 bytes to 3. The
    // original must still hold 0x5A, which shows that a duplicate has a block of its own from the
    // start.
    ASSERT_EQ(sq_cluster_body_set(copy, nullptr, "CED36E57", bytes, 3), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(copy), 3u);
    EXPECT_EQ(sq_cluster_body_get_data(copy)[2], 3);
    EXPECT_EQ(sq_cluster_body_get_data(body)[2], 0x5A);
    sq_cluster_body_destroy(copy);
    sq_cluster_body_destroy(body);
}

TEST_F(ClusterPoolTest, ResizeToTheSameLengthKeepsBlockAndData) {
    // A new body has no block at all: its data is null and its length 0 until the first resize.
    sq_cluster_body_t *body = sq_cluster_body_create();
    EXPECT_EQ(sq_cluster_body_get_data(body), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(body), 0u);
    sq_cluster_body_resize(body, 4096);
    uint8_t *data = sq_cluster_body_get_data(body);
    memset(data, 0x11, 4096);
    sq_cluster_body_resize(body, 4096);
    // The same address shows that no new block was taken, so pointers held by a caller stay valid
    // across such a resize.
    EXPECT_EQ(sq_cluster_body_get_data(body), data);
    EXPECT_EQ(data[4095], 0x11);
    sq_cluster_body_resize(body, 8192);  // growth keeps the first bytes
    // The data is fetched again because growth may move the block; the old pointer must not be
    // used from here on.
    EXPECT_EQ(sq_cluster_body_get_data(body)[4095], 0x11);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sq_cluster_body_get_data(body)) % 512, 0u);
    sq_cluster_body_destroy(body);
}

TEST_F(ClusterPoolTest, SetLengthThatCannotAllocateLeavesTheBodyUnchanged) {
    sq_cluster_body_t *body = nullptr;
    ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", 4096, &body), nullptr);
    memset(sq_cluster_body_get_data(body), 0x33, 4096);
    uint8_t *data = sq_cluster_body_get_data(body);

    // The limit is what is allocated now plus 64 KiB, so the 64 MiB requests below must fail while
    // small allocations still have room.
    mem_thin_set_limit(mem_bank_bytes_allocated(mem_get_default_bank()) + 64 * 1024);
    errstack_t *error = sq_cluster_body_set_length(body, nullptr, "8FFB2F01", 64ull * 1024 * 1024);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10008);
    // The tag passed to the failing call must show up in the error text, so that the caller can be
    // found from the message.
    EXPECT_NE(std::string(es_text(error, 3)).find("8FFB2F01"), std::string::npos);
    // A returned error belongs to the caller, who has to destroy it.
    es_destroy(error);
    sq_cluster_body_t *none = nullptr;
    error = sq_cluster_body_create_sized(nullptr, "07BD98C7", 64ull * 1024 * 1024, &none);
    EXPECT_NE(error, nullptr);
    // A failed create must leave the output pointer null, so there is no half-made body to
    // destroy.
    EXPECT_EQ(none, nullptr);
    es_destroy(error);
    // The limit is lifted before going on, as it isn't tied to this body and the fixture doesn't
    // reset it.
    mem_thin_set_limit(UINT64_MAX);

    // Length, address and last byte are all as before the failed call, so a caller can go on using
    // the body after the error.
    EXPECT_EQ(sq_cluster_body_get_length(body), 4096u);
    EXPECT_EQ(sq_cluster_body_get_data(body), data);
    EXPECT_EQ(data[4095], 0x33);
    sq_cluster_body_destroy(body);
}

TEST_F(ClusterPoolTest, BodyCheckNamesTheBrokenMagic) {
    EXPECT_NE(tl_test::assertion_of([] { sq_cluster_body_check(nullptr); }).find("Cluster body is NULL."),
              std::string::npos);
    // A zeroed body with only the first magic set passes the null and first magic checks and stops
    // at the second one.
    sq_cluster_body_t body{};
    body.magic1 = SQ_CLUSTER_BODY_MAGIC1;
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_body_check(&body); }).find("Cluster body MAG2."),
              std::string::npos);
}

// A body of `length` bytes, byte i being (i * 7 + seed) & 0xFF.
sq_cluster_body_t *patterned_body(uint64_t length, uint8_t seed) {
    // As 7 is odd, the pattern repeats only after 256 bytes, and bodies with different seeds
    // differ at each position. The caller must check for null, which is returned when the body
    // can't be created.
    sq_cluster_body_t *body = nullptr;
    if (sq_cluster_body_create_sized(nullptr, "AC226B15", length, &body) != nullptr)
        return nullptr;
    uint8_t *data = sq_cluster_body_get_data(body);
    for (uint64_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + seed);
    return body;
}

bool has_pattern(const sq_cluster_body_t *body, uint64_t length, uint8_t seed) {
    // Reads through get_bytes, which leaves a shared block shared; get_data would give the body a
    // block of its own and change what the tests look at.
    const uint8_t *data = sq_cluster_body_get_bytes(body);
    for (uint64_t i = 0; i < length; ++i)
        if (data[i] != static_cast<uint8_t>(i * 7 + seed))
            return false;
    return true;
}

TEST_F(ClusterPoolTest, SharedBodiesReadOneBlockAndTheFirstWriterCopiesIt) {
    sq_cluster_body_t *body = patterned_body(4096, 1);
    ASSERT_NE(body, nullptr);
    const uint8_t *block = sq_cluster_body_get_bytes(body);
    sq_cluster_body_t *copy = sq_cluster_body_share(body);
    // Equal addresses prove that sharing copies nothing; both bodies now hold the same block.
    EXPECT_EQ(sq_cluster_body_get_bytes(copy), block);
    EXPECT_EQ(sq_cluster_body_get_length(copy), 4096u);
    EXPECT_TRUE(sq_cluster_body_is_shared(body));
    EXPECT_TRUE(sq_cluster_body_is_shared(copy));

    uint8_t *written = sq_cluster_body_get_data(body);  // the writer gets a block of its own
    EXPECT_NE(written, block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(written) % 512, 0u);
    // Flipping the first byte would break the pattern seen through the copy if the two still used
    // one block.
    written[0] ^= 0xFF;
    EXPECT_TRUE(has_pattern(copy, 4096, 1));
    // Once the writer has moved to its own block, the copy is the only holder left. That is why
    // get_data below returns the old block without copying it.
    EXPECT_FALSE(sq_cluster_body_is_shared(copy));
    EXPECT_EQ(sq_cluster_body_get_data(copy), block);  // the last holder keeps the block
    sq_cluster_body_destroy(body);
    EXPECT_TRUE(has_pattern(copy, 4096, 1));
    sq_cluster_body_destroy(copy);
}

TEST_F(ClusterPoolTest, ASharedBlockOutlivesTheBodyItCameFrom) {
    sq_cluster_body_t *body = patterned_body(8192, 2);
    ASSERT_NE(body, nullptr);
    // Three bodies now hold the block. It counts as shared until two of them are gone, whichever
    // they are; here the one it came from goes first.
    sq_cluster_body_t *first = sq_cluster_body_share(body);
    sq_cluster_body_t *second = sq_cluster_body_share(body);
    const uint8_t *block = sq_cluster_body_get_bytes(body);
    sq_cluster_body_destroy(body);
    EXPECT_TRUE(sq_cluster_body_is_shared(first));
    sq_cluster_body_destroy(second);
    EXPECT_FALSE(sq_cluster_body_is_shared(first));
    EXPECT_TRUE(has_pattern(first, 8192, 2));
    // As the only holder, the first copy may write in place, so get_data returns the original
    // address.
    EXPECT_EQ(sq_cluster_body_get_data(first), block);
    sq_cluster_body_destroy(first);

    sq_cluster_body_t *empty = sq_cluster_body_create();  // no block to share
    sq_cluster_body_t *none = sq_cluster_body_share(empty);
    EXPECT_EQ(sq_cluster_body_get_bytes(none), nullptr);
    // Two bodies without a block have nothing in common, so neither sharing nor the null block
    // marks them as shared.
    EXPECT_FALSE(sq_cluster_body_is_shared(empty));
    sq_cluster_body_destroy(none);
    sq_cluster_body_destroy(empty);
}

TEST_F(ClusterPoolTest, ResizingAndSettingASharedBodyLeaveTheOtherHolderAlone) {
    sq_cluster_body_t *body = patterned_body(4096, 3);
    ASSERT_NE(body, nullptr);
    const uint8_t *block = sq_cluster_body_get_bytes(body);
    sq_cluster_body_t *copy = sq_cluster_body_share(body);
    sq_cluster_body_resize(copy, 1024);  // shorter: still the same block, nothing written
    EXPECT_EQ(sq_cluster_body_get_bytes(copy), block);
    // The length belongs to the body and not to the block, so cutting the copy to 1024 leaves the
    // original at 4096.
    EXPECT_EQ(sq_cluster_body_get_length(body), 4096u);
    sq_cluster_body_resize(copy, 16384);  // longer than the block: a block of its own
    EXPECT_NE(sq_cluster_body_get_bytes(copy), block);
    // Only 1024 bytes are compared, as the copy had been cut to that length before it grew; what
    // lies beyond isn't promised.
    EXPECT_TRUE(has_pattern(copy, 1024, 3));
    // The copy has left the block, so the body is its only holder again.
    EXPECT_FALSE(sq_cluster_body_is_shared(body));

    sq_cluster_body_t *other = sq_cluster_body_share(body);
    const uint8_t bytes[4] = {9, 9, 9, 9};
    // Setting writes, so the four bytes must not land in the block that the body still reads.
    ASSERT_EQ(sq_cluster_body_set(other, nullptr, "CED36E57", bytes, 4), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(other), 4u);
    EXPECT_EQ(sq_cluster_body_get_bytes(other)[3], 9);
    EXPECT_TRUE(has_pattern(body, 4096, 3));
    sq_cluster_body_destroy(other);
    sq_cluster_body_destroy(copy);
    sq_cluster_body_destroy(body);
}

TEST_F(ClusterPoolTest, ShrinkingKeepsTheBlockAndLargeBlocksAreReused) {
    constexpr uint64_t kLarge = 2ull << 20;
    sq_cluster_body_release_reserve();  // none kept from earlier tests in this process
    sq_cluster_body_t *body = patterned_body(kLarge, 4);
    ASSERT_NE(body, nullptr);
    const uint8_t *block = sq_cluster_body_get_bytes(body);
    sq_cluster_body_resize(body, 4096);
    sq_cluster_body_resize(body, kLarge);
    // The block keeps its full size while the length is 4096, so growing back to 2 MiB needs no
    // new one. Even the bytes beyond 4096 are still there, as the whole pattern is compared.
    EXPECT_EQ(sq_cluster_body_get_bytes(body), block);
    EXPECT_TRUE(has_pattern(body, kLarge, 4));
    // The 2 MiB block now goes to the reserve instead of the heap, and the checks below look for
    // its address.
    sq_cluster_body_destroy(body);

    sq_cluster_body_t *small = patterned_body(4096, 5);  // too small for the kept block
    ASSERT_NE(small, nullptr);
    EXPECT_NE(sq_cluster_body_get_bytes(small), block);
    sq_cluster_body_t *again = nullptr;
    // A request 512 bytes under the block size takes the kept block. The length reported is the
    // one asked for, not the larger size of the block.
    ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", kLarge - 512, &again), nullptr);
    EXPECT_EQ(sq_cluster_body_get_bytes(again), block);
    EXPECT_EQ(sq_cluster_body_get_length(again), kLarge - 512);
    // The call frees what is kept and returns how many blocks that was. It finds 0 here because
    // the only kept block is in use again.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 0u);
    sq_cluster_body_destroy(again);
    sq_cluster_body_destroy(small);  // small blocks are freed, not kept
    EXPECT_EQ(sq_cluster_body_release_reserve(), 1u);
}

TEST_F(ClusterPoolTest, TheReserveKeepsOnlyAFewBlocks) {
    constexpr uint64_t kLarge = 1ull << 20;
    constexpr size_t kBodies = 12;
    sq_cluster_body_release_reserve();
    // The twelve bodies must all exist before the first is destroyed; otherwise one kept block
    // would serve them in turn and the limit would never be reached.
    std::vector<sq_cluster_body_t *> bodies;
    for (size_t i = 0; i < kBodies; ++i) {
        sq_cluster_body_t *body = nullptr;
        ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", kLarge, &body), nullptr);
        bodies.push_back(body);
    }
    for (sq_cluster_body_t *body : bodies)
        sq_cluster_body_destroy(body);
    const uint64_t kept = sq_cluster_body_release_reserve();
    // The bounds leave the exact limit open: at least one block is kept, and at most 8 of the 12.
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 8u);  // the rest went back to the heap
    // The second call finds nothing, which shows that the first one emptied the reserve.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 0u);
}

// A shared block is kept only when its last holder goes; until then a new body never
// gets it.
TEST_F(ClusterPoolTest, ASharedBlockIsKeptOnlyAfterItsLastHolder) {
    constexpr uint64_t kLarge = 2ull << 20;
    sq_cluster_body_release_reserve();
    sq_cluster_body_t *body = patterned_body(kLarge, 6);
    ASSERT_NE(body, nullptr);
    const uint8_t *block = sq_cluster_body_get_bytes(body);
    sq_cluster_body_t *copy = sq_cluster_body_share(body);
    sq_cluster_body_destroy(body);
    // The copy still holds the block, so destroying the body it came from must add nothing to the
    // reserve.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 0u);

    sq_cluster_body_t *other = nullptr;
    ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", kLarge, &other), nullptr);
    EXPECT_NE(sq_cluster_body_get_bytes(other), block);
    // Overwriting the whole new body would destroy the pattern in the copy if the shared block had
    // been handed out.
    memset(sq_cluster_body_get_data(other), 0x55, kLarge);
    EXPECT_TRUE(has_pattern(copy, kLarge, 6));
    // This puts one block in the reserve, which the writer below then takes.
    sq_cluster_body_destroy(other);

    // The writer of a shared block takes a block of its own (here the kept one); the
    // shared block stays with the other holder.
    sq_cluster_body_t *writer = sq_cluster_body_share(copy);
    memset(sq_cluster_body_get_data(writer), 0x66, kLarge);
    EXPECT_NE(sq_cluster_body_get_bytes(writer), block);
    EXPECT_EQ(sq_cluster_body_get_bytes(copy), block);
    EXPECT_TRUE(has_pattern(copy, kLarge, 6));
    sq_cluster_body_destroy(writer);

    sq_cluster_body_destroy(copy);  // the writer's block and now the shared one
    // Two and not three, since the writer reused the kept block: the reserve went from 1 to 0 when
    // it wrote, back to 1 when it was destroyed, and to 2 with the last holder of the shared
    // block.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 2u);
}

// Growing a body past its block reallocates it in place of the body: the old block is
// not kept, and the grown one is never handed to another body while in use.
TEST_F(ClusterPoolTest, AGrownBodyKeepsItsBlockOutOfTheReserve) {
    constexpr uint64_t kLarge = 1ull << 20;
    sq_cluster_body_release_reserve();
    sq_cluster_body_t *body = patterned_body(kLarge, 7);
    ASSERT_NE(body, nullptr);
    sq_cluster_body_resize(body, 3 * kLarge);
    // Growth carries over the first 1 MiB; the other 2 MiB have no defined content, so they aren't
    // compared.
    EXPECT_TRUE(has_pattern(body, kLarge, 7));
    // Nothing is kept at this point: neither the 1 MiB block the body has outgrown nor the 3 MiB
    // one it is using.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 0u);
    sq_cluster_body_t *other = nullptr;
    ASSERT_EQ(sq_cluster_body_create_sized(nullptr, "AC226B15", 3 * kLarge, &other), nullptr);
    EXPECT_NE(sq_cluster_body_get_bytes(other), sq_cluster_body_get_bytes(body));
    sq_cluster_body_destroy(other);
    sq_cluster_body_destroy(body);
    // Both 3 MiB blocks are kept once their bodies are gone.
    EXPECT_EQ(sq_cluster_body_release_reserve(), 2u);
}

// Many threads take blocks from the reserve and give them back at once: no block is in
// two bodies at a time, and the reserve stays bounded (run under TSan too).
TEST_F(ClusterPoolTest, ManyThreadsTakeAndGiveKeptBlocks) {
    constexpr uint64_t kLarge = 1ull << 20;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    sq_cluster_body_release_reserve();
    // The threads only count what goes wrong; the main thread checks the totals after all have
    // been joined.
    std::atomic<int> mixed{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            // Each thread has its own fill byte, 0x10 to 0x17, so a block held by two bodies would
            // show a foreign byte.
            const auto tag = static_cast<uint8_t>(0x10 + t);
            // The lengths run from 1 MiB to 1 MiB + 28 KiB, so a block kept by one thread may be
            // too small for another.
            const uint64_t length = kLarge + static_cast<uint64_t>(t) * 4096;
            std::vector<uint8_t> expected(length, tag);
            for (int round = 0; round < kRounds; ++round) {
                sq_cluster_body_t *body = nullptr;
                if (sq_cluster_body_create_sized(nullptr, "AC226B15", length, &body) != nullptr) {
                    failed.fetch_add(1);
                    return;
                }
                memset(sq_cluster_body_get_data(body), tag, length);
                // Giving up the processor between the write and the comparison gives other threads
                // a chance to write into the block if it had been handed out twice.
                std::this_thread::yield();
                if (memcmp(sq_cluster_body_get_bytes(body), expected.data(), length) != 0)
                    mixed.fetch_add(1);
                sq_cluster_body_destroy(body);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    const uint64_t kept = sq_cluster_body_release_reserve();
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 8u);
}

// One thread drops its share of the block while another writes: the writer's copy
// and the reader's bytes never mix (run under TSan too).
TEST_F(ClusterPoolTest, HoldersOnTwoThreadsNeverSeeEachOthersWrites) {
    // The rounds repeat the race, since how the two threads interleave differs from run to run.
    for (int round = 0; round < 50; ++round) {
        sq_cluster_body_t *body = patterned_body(65536, static_cast<uint8_t>(round));
        ASSERT_NE(body, nullptr);
        sq_cluster_body_t *copy = sq_cluster_body_share(body);
        // A plain bool is enough: the reader writes it, and the main thread reads it only after
        // the join.
        bool intact = false;
        // The reader uses the copy and the locals by reference, so it must be joined before the
        // round ends. It also destroys the copy itself, and the main thread doesn't touch that
        // body again.
        std::thread reader([&] {
            intact = has_pattern(copy, 65536, static_cast<uint8_t>(round));
            sq_cluster_body_destroy(copy);
        });
        // If the copy still exists, the writer gets a block of its own; if the reader has already
        // dropped it, the writer may use the block in place. Both orders must leave the two sides
        // with their own bytes.
        memset(sq_cluster_body_get_data(body), 0xEE, 65536);
        reader.join();
        EXPECT_TRUE(intact);
        EXPECT_EQ(sq_cluster_body_get_bytes(body)[65535], 0xEE);
        sq_cluster_body_destroy(body);
    }
}

// ---- Pool -----------------------------------------------------------------------

TEST_F(ClusterPoolTest, EmptyPoolCreatesOnDemand) {
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 0, nullptr, &pool), nullptr);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 0u);
    // The last argument chooses a complete cluster or, as here, an incomplete one.
    sq_cluster_t *cluster = sq_cluster_pool_get(pool, 42, false);
    EXPECT_EQ(sq_cluster_get_number(cluster), 42u);
    EXPECT_FALSE(sq_cluster_is_complete(cluster));
    // The count covers clusters that are out as well as those that are free, so it rises to 1 on
    // the get and doesn't change on the put. Only the outstanding number goes back to 0.
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 1u);
    EXPECT_EQ(sq_cluster_pool_get_outstanding(pool), 1u);
    sq_cluster_pool_put(pool, cluster);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 1u);
    EXPECT_EQ(sq_cluster_pool_get_outstanding(pool), 0u);
    sq_cluster_pool_check(pool, TL_CHECK_FULL);
    sq_cluster_pool_destroy(pool, nullptr);
}

TEST_F(ClusterPoolTest, RecyclesClustersAndDropsBodies) {
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 3, nullptr, &pool), nullptr);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 3u);
    const uint64_t memory = sq_cluster_pool_memory_size(pool);
    // Three clusters were made up front, so the pool must report at least three times the estimate
    // for one.
    EXPECT_GE(memory, 3 * sq_cluster_memory_estimate(settings_, states_));

    // A complete cluster is asked for so that data can be added, which gives the reset on reuse
    // something to clear.
    sq_cluster_t *cluster = sq_cluster_pool_get(pool, 5, true);
    ASSERT_TRUE(sq_cluster_is_complete(cluster));
    const uint8_t data[100] = {7};
    uint8_t hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(sq_cluster_add_stored(cluster, nullptr, 0, data, sizeof data, sizeof data, hash, 0, 1, nullptr));
    sq_cluster_pool_put(pool, cluster);

    // The same object comes back (LIFO), reset: empty and for the new number.
    sq_cluster_t *again = sq_cluster_pool_get(pool, 6, false);
    EXPECT_EQ(again, cluster);
    EXPECT_EQ(sq_cluster_get_number(again), 6u);
    EXPECT_EQ(sq_cluster_get_chunklet_count(again), 0u);
    EXPECT_FALSE(sq_cluster_is_modified(again));
    // Still 3, as the get was served from the free clusters and no new one was made.
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 3u);
    sq_cluster_pool_put(pool, again);
    sq_cluster_pool_destroy(pool, nullptr);
}

TEST_F(ClusterPoolTest, ResizeGrowsAndShrinksFreeClusters) {
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 2, nullptr, &pool), nullptr);
    ASSERT_EQ(sq_cluster_pool_resize(pool, 6, nullptr), nullptr);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 6u);
    sq_cluster_t *out = sq_cluster_pool_get(pool, 1, false);
    // One cluster is out and five are free. The target of 1 counts the one that is out, so all
    // five free ones are dropped.
    ASSERT_EQ(sq_cluster_pool_resize(pool, 1, nullptr), nullptr);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 1u);
    sq_cluster_pool_check(pool, TL_CHECK_FULL);
    sq_cluster_pool_put(pool, out);
    // Shrinking to 0 works only after the put, because only free clusters can be removed.
    ASSERT_EQ(sq_cluster_pool_resize(pool, 0, nullptr), nullptr);
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 0u);
    sq_cluster_pool_destroy(pool, nullptr);
}

TEST_F(ClusterPoolTest, ShrinkingBelowTheOutstandingClustersFails) {
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 10, nullptr, &pool), nullptr);
    std::vector<sq_cluster_t *> out;
    for (uint32_t i = 0; i < 7; ++i)
        out.push_back(sq_cluster_pool_get(pool, i + 1, false));
    // With 7 of 10 clusters out, 3 are free. Going down to 4 would mean dropping 6, which is more
    // than the free ones can supply.
    errstack_t *error = sq_cluster_pool_resize(pool, 4, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 1);
    const std::string text = es_text(error, 3);
    // The text holds both the cause with its numbers and the outer message of the failed shrink.
    EXPECT_NE(text.find("Need to shrink the cluster pool by 6 clusters, but only 3 clusters are in its object pool."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error shrinking cluster pool."), std::string::npos);
    es_destroy(error);
    // The shrink fails as a whole: the 3 free clusters aren't dropped first, so the count stays at
    // 10.
    EXPECT_EQ(sq_cluster_pool_get_count(pool), 10u);
    // All seven go back before the pool is destroyed, which asserts when clusters are still out.
    for (sq_cluster_t *cluster : out)
        sq_cluster_pool_put(pool, cluster);
    sq_cluster_pool_destroy(pool, nullptr);
}

TEST_F(ClusterPoolTest, MisuseIsAnAssertion) {
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 1, nullptr, &pool), nullptr);
    sq_cluster_t *stranger = sq_cluster_create(9, false, settings_, states_);
    // The pool has handed out nothing, so it can't take a cluster back. The rejected cluster
    // remains with the test, which destroys it below.
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_pool_put(pool, stranger); }).find("No clusters are outstanding."),
              std::string::npos);
    sq_cluster_destroy(stranger);
    sq_cluster_t *out = sq_cluster_pool_get(pool, 1, false);
    // The assertion comes before anything is torn down, so the pool can still take the cluster
    // back and then be destroyed properly.
    EXPECT_NE(tl_test::assertion_of([&] { sq_cluster_pool_destroy(pool, nullptr); })
                  .find("There are outstanding clusters."),
              std::string::npos);
    sq_cluster_pool_put(pool, out);
    sq_cluster_pool_destroy(pool, nullptr);
}

// ---- Flags ----------------------------------------------------------------------

TEST(ClusterFlagsTest, NamesOfSingleFlagsOnly) {
    // The seven single bits have names, and 0 is named too. A mix such as 0x03 is unknown although
    // both of its bits are known, and so is 0x80.
    const struct {
        uint8_t value;
        const char *name;
    } cases[] = {{0x00, "Normal"},         {0x01, "Skip Reuse"},      {0x02, "Skipped compaction"},
                 {0x04, "Skipped compression"}, {0x08, "Skipped dedupe"}, {0x10, "Corrupt"},
                 {0x20, "Verified"},       {0x40, "RCVOL"},           {0x03, "Unknown"},
                 {0x80, "Unknown"},        {0xFF, "Unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(sq_cluster_flag_name(c.value), c.name) << int(c.value);
}

TEST(ClusterFlagsTest, BitEightyIsNotAFlag) {
    // 0x7F sets all seven known bits at once: unlike the naming, the check accepts combinations.
    EXPECT_EQ(tl_test::assertion_of([] { sq_cluster_flags_check(0x7F); }), "");
    EXPECT_EQ(tl_test::assertion_of([] { sq_cluster_flags_check(0x00); }), "");
    // A known bit beside 0x80 doesn't help; one unknown bit is enough to fail.
    EXPECT_NE(tl_test::assertion_of([] { sq_cluster_flags_check(0x81); }).find("Unknown cluster flags."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([] { sq_cluster_flags_check(0x80); }).find("Unknown cluster flags."),
              std::string::npos);
}

// ---- Context --------------------------------------------------------------------

TEST_F(ClusterPoolTest, ContextFollowsTheSettings) {
    sq_cluster_context_t *context = sq_cluster_context_create(settings_);
    // The buffer is 4 bytes longer than the longest chunklet; the setting of 255 further down
    // gives 259 in the same way.
    EXPECT_EQ(sq_cluster_context_get_buffer_size(context), 32768u + 4);
    EXPECT_EQ(sg_type(sq_cluster_context_get_signature(context)), sq_settings_get_hash_signature_type(settings_));
    EXPECT_FALSE(sq_cluster_context_is_analysis(context));
    // Writes the full reported size, so a buffer that is shorter than it claims would show up
    // under a memory checker.
    memset(sq_cluster_context_get_buffer(context), 0xAB, sq_cluster_context_get_buffer_size(context));
    sq_cluster_context_destroy(context);

    // Pool type 1 is what turns the context into an analysis context.
    sq_settings_set_integer(settings_, SQ_SETTINGS_POOL_TYPE, 1);
    sq_settings_set_integer(settings_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 255);
    context = sq_cluster_context_create(settings_);
    EXPECT_TRUE(sq_cluster_context_is_analysis(context));
    EXPECT_EQ(sq_cluster_context_get_buffer_size(context), 259u);
    sq_cluster_context_destroy(context);
}

// ---- Header-log entry header ------------------------------------------------------

void md5(const uint8_t *data, size_t length, uint8_t out[16]) {
    // The digest goes out through a parameter because ASSERT macros can be used only in functions
    // that return void.
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(data, length, out, &size, EVP_md5(), nullptr), 1);
    ASSERT_EQ(size, 16u);
}

TEST(ClusterHeaderLogHeaderTest, LayoutAndDigest) {
    // The bytes within the four large fields all differ, so a swapped byte or field can't go
    // unnoticed.
    const sq_cluster_header_log_entry_t record{0x0102030405060708ull, 0x1112131415161718ull, 0x21222324, 0x31323334, 1,
                                               {}};
    uint8_t bytes[64];
    // The filler makes sure that the zeros expected in bytes 28 to 55 were written and weren't
    // there by chance.
    memset(bytes, 0xCC, sizeof bytes);
    sq_cluster_header_log_write_entry_header(bytes, &record);
    // Fields are little-endian and unpadded: position at 0, time stamp at 8, cluster at 16,
    // rewrite count at 20 and flags at 24.
    const uint8_t expected_fields[28] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17,
                                         0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21,
                                         0x34, 0x33, 0x32, 0x31, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(bytes, expected_fields, sizeof expected_fields), 0);
    for (int i = 28; i < 56; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    uint8_t digest[16];
    md5(bytes, 56, digest);
    // Only the first 8 of the 16 digest bytes are stored, at 56 to 63, and they cover the 56 bytes
    // before them.
    EXPECT_EQ(memcmp(bytes + 56, digest, 8), 0);
}

TEST(ClusterHeaderLogHeaderTest, RoundTrip) {
    const sq_cluster_header_log_entry_t record{5, 9, 12, 0, 1, {}};
    uint8_t bytes[64];
    sq_cluster_header_log_write_entry_header(bytes, &record);
    sq_cluster_header_log_entry_t read{};
    ASSERT_TRUE(sq_cluster_header_log_read_entry_header(bytes, nullptr, &read));
    EXPECT_EQ(read.position, 5u);
    EXPECT_EQ(read.time_stamp, 9u);
    EXPECT_EQ(read.cluster, 12u);
    EXPECT_EQ(read.rewrite_count, 0u);
    EXPECT_EQ(read.flags, 1u);
    // The record was written with an empty digest field; the reader fills it with the 8 bytes
    // stored in the header.
    EXPECT_EQ(memcmp(read.digest, bytes + 56, 8), 0);
}

TEST(ClusterHeaderLogHeaderTest, AnyChangedByteIsCorrupt) {
    const sq_cluster_header_log_entry_t record{77, 1000, 3, 2, 0, {}};
    uint8_t bytes[64];
    sq_cluster_header_log_write_entry_header(bytes, &record);
    // Flipping a bit in bytes 0 to 55 changes the computed digest, and in bytes 56 to 63 the
    // stored one. Either way they no longer match, even when the byte is only padding.
    for (int i = 0; i < 64; ++i) {
        uint8_t damaged[64];
        // Starts from the good bytes again, so that only one byte is wrong at a time.
        memcpy(damaged, bytes, sizeof damaged);
        damaged[i] ^= 0x01;
        sq_cluster_header_log_entry_t read{};
        EXPECT_FALSE(sq_cluster_header_log_read_entry_header(damaged, nullptr, &read)) << "byte " << i;
    }
}

TEST(ClusterHeaderLogHeaderTest, UnknownFlagsBehindAGoodDigestAreCorruptNotFatal) {
    uint8_t bytes[64] = {};
    bytes[16] = 4;  // cluster 4
    bytes[24] = 2;  // flags 2: no writer makes this
    uint8_t digest[16];
    // The digest is right for these bytes, so the refusal can't come from a mismatch. The reader
    // must return false for the flags and not assert, since the bytes come from outside the
    // program.
    md5(bytes, 56, digest);
    memcpy(bytes + 56, digest, 8);
    sq_cluster_header_log_entry_t read{};
    EXPECT_FALSE(sq_cluster_header_log_read_entry_header(bytes, nullptr, &read));
}

}  // namespace

}  // namespace sq_cluster_pool_test
