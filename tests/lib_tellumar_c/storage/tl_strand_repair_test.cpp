// Strand system repair and verification: the index rebuilt from the heap, the report
// of lost and added keys, hand-over and fall-back at finish, and kill-and-repair.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/bplustree.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_strand.h"
#include "storage/tl_strand_repair.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"
#include "support/errstack_checks.h"

namespace tl_strand_repair_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t K = 8;       // key width
constexpr uint32_t U = 8;       // user-data width
constexpr uint32_t NODE = 512;  // index node size
constexpr uint32_t BLOCK = 256; // heap block data size
constexpr int32_t GROWTH = 64;  // heap growth blocks
constexpr const char *NAME = "strands";

Bytes key_of(uint32_t n) {
    Bytes key(K, 0x5A);
    for (int i = 0; i < 4; ++i)
        key[size_t(i)] = uint8_t(n >> (24 - 8 * i));
    return key;
}
Bytes user_of(uint32_t n) {
    Bytes user(U);
    for (size_t i = 0; i < U; ++i)
        user[i] = uint8_t(n * 13 + i);
    return user;
}
std::string hex(const Bytes &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

// Segments of strand n: the first starts with its key and user data (so that the
// owner can recognise it from the heap alone), then payload.
std::vector<Bytes> segments_of(uint32_t n, size_t count) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        Bytes payload = pattern(1 + (n * 37 + i * 101) % 700, n * 10 + uint32_t(i));
        if (i == 0) {
            Bytes first = key_of(n);
            Bytes user = user_of(n);
            first.insert(first.end(), user.begin(), user.end());
            first.insert(first.end(), payload.begin(), payload.end());
            payload = first;
        }
        out.push_back(payload);
    }
    return out;
}
Bytes joined(const std::vector<Bytes> &segments) {
    Bytes out;
    for (const auto &s : segments)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Owner: a first segment of at least K + U bytes is a strand with that key and user data.
struct Owner {
    std::atomic<uint64_t> calls{0};
    bool fail = false;
    bool wrong_key_size = false;
};

errstack_t *recognise(void *user, bool *is_strand, block_t *key, block_t *user_data, const block_t *data,
                      uint64_t, uint64_t, log_t *) {
    auto *owner = static_cast<Owner *>(user);
    owner->calls += 1;
    if (owner->fail)
        return es_create(50003, "Owner refused the strand.");
    if (data->length < K + U)
        return nullptr;
    *is_strand = true;
    block_alloc(key, owner->wrong_key_size ? K - 1 : K);
    memcpy(key->address, data->address, key->length);
    block_alloc(user_data, U);
    memcpy(user_data->address, data->address + K, U);
    return nullptr;
}

class StrandRepairTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
    }
    void TearDown() override {
        close_system();
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    void create_files() {
        uint64_t size = 0;
        ASSERT_TRUE(ok(tl_strand_system_create(dir_.c_str(), nullptr, nullptr, NAME, K, U, NODE, BLOCK, GROWTH, 0,
                                               nullptr, nullptr, log_, &size)));
    }
    errstack_t *open_system() {
        return tl_strand_system_open(&system_, dir_.c_str(), nullptr, NAME, K, "test strands", 16, 16, BLOCK, GROWTH,
                                     0, nullptr, nullptr, log_);
    }
    void create_and_open() {
        create_files();
        ASSERT_TRUE(ok(open_system()));
    }
    void close_system() {
        if (system_ == nullptr)
            return;
        uint64_t size = 0;
        EXPECT_TRUE(ok(tl_strand_system_close(system_, log_, &size)));
        system_ = nullptr;
    }

    // Stores strand n (with `count` segments) and indexes it; its first address.
    uint64_t store(uint32_t n, size_t count = 1) {
        auto segments = segments_of(n, count);
        array_t *blocks = array_create(sizeof(block_t));
        for (auto &s : segments) {
            block_t b;
            block_init(&b, s.data(), s.size());
            array_append(blocks, &b);
        }
        Bytes k = key_of(n), u = user_of(n);
        block_t kb, ub;
        block_init(&kb, k.data(), k.size());
        block_init(&ub, u.data(), u.size());
        tl_strand_t *strand = nullptr;
        EXPECT_TRUE(ok(tl_strand_create_flushed(system_, &kb, &ub, blocks, log_, &strand)));
        array_destroy(blocks);
        if (strand == nullptr)
            return 0;
        uint64_t address = tl_strand_get_first_address(strand);
        tl_strand_close(strand);
        return address;
    }

    // The index element (key n) placed straight into the current index.
    void index_insert(uint32_t n, uint64_t address) {
        Bytes k = key_of(n), u = user_of(n);
        block_t kb, ub;
        block_init(&kb, k.data(), k.size());
        block_init(&ub, u.data(), u.size());
        uint32_t serial = 0;
        ASSERT_TRUE(ok(bplustree_insert(system_->index, &kb, &ub, address, log_, &serial)));
    }
    void index_delete(uint32_t n, uint32_t serial) {
        Bytes k = key_of(n);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        uint64_t value = 0;
        ASSERT_TRUE(ok(bplustree_delete(system_->index, &kb, serial, log_, &value)));
    }

    // The whole strand with key n, or the error's code.
    errstack_t *read(uint32_t n, Bytes *out) {
        out->clear();
        Bytes k = key_of(n);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        tl_strand_t *strand = nullptr;
        errstack_t *error = tl_strand_open(system_, &kb, log_, &strand);
        if (error != nullptr)
            return error;
        array_t *blocks = array_create(sizeof(block_t *));
        error = tl_strand_read_all(strand, log_, blocks, nullptr);
        for (uwide i = 0; i < array_get_length(blocks); ++i) {
            block_t *b = *static_cast<block_t **>(array_get(blocks, i));
            out->insert(out->end(), b->address, b->address + b->length);
            block_destroy(b);
        }
        array_destroy(blocks);
        tl_strand_close(strand);
        return error;
    }
    Bytes read_ok(uint32_t n) {
        Bytes out;
        EXPECT_TRUE(ok(read(n, &out))) << n;
        return out;
    }

    tl_strand_repair_t *make_repair(uint64_t max_logged = 100) {
        return tl_strand_repair_create(system_, nullptr, nullptr, NODE, K, U, 16, 16, recognise, &owner_, max_logged,
                                       nullptr, nullptr, log_);
    }
    // Steps until state 6 on `threads` threads with batches of `count`.
    void run_steps(tl_strand_repair_t *repair, int threads, uint64_t count) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                bool busy = false;
                while (!tl_strand_repair_step(repair, count, log_, &busy))
                    if (busy)
                        std::this_thread::yield();
            });
        for (auto &w : workers)
            w.join();
    }
    // A whole repair; the result of finish.
    errstack_t *repair(uint64_t max_logged = 100, int threads = 1, uint64_t count = 16) {
        tl_strand_repair_t *repair = make_repair(max_logged);
        errstack_t *error = tl_strand_repair_start(repair, false, log_);
        if (error == nullptr) {
            run_steps(repair, threads, count);
            error = tl_strand_repair_finish(repair, log_);
        }
        tl_strand_repair_destroy(repair);
        return error;
    }

    std::string index_path(const char *suffix) const { return path(std::string(NAME) + suffix); }
    bool file_exists(const std::string &p) const { return std::filesystem::exists(p); }

    std::string complete_line(uint64_t original, uint64_t recovered) {
        return "test strands repair report complete. Original keys " + std::to_string(original) +
               ", Recovered keys " + std::to_string(recovered) + ".";
    }
    std::string counts_line(uint64_t lost, uint64_t added) {
        return "test strands repair report: " + std::to_string(lost) + " key(s) were not recovered, " +
               std::to_string(added) + " key(s) were added.";
    }

    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    Owner owner_;
    tl_strand_system_t *system_ = nullptr;
};

// Old index a, b, c against heap b, c, d: a is logged lost, d counted added (it follows
// the old index's last key, so without a line of its own).
TEST_F(StrandRepairTest, ReportsLostAndAddedKeys) {
    create_and_open();
    const uint32_t a = 1, b = 2, c = 3, d = 4;
    store(b, 2);
    store(c, 1);
    store(d, 3);
    index_delete(d, 1);
    index_insert(a, 987654);
    ASSERT_TRUE(ok(repair()));

    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair failed to recover key " + hex(key_of(a)) +
                                                     " which was previously indexed at address 987654."));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "test strands repair added key"), 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(3, 3)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(1, 1)));
    EXPECT_EQ(owner_.calls.load(), 3u);

    // The new index is in place: b, c, d read back whole, a is gone.
    EXPECT_TRUE(tl_strand_system_is_open(system_));
    EXPECT_EQ(read_ok(b), joined(segments_of(b, 2)));
    EXPECT_EQ(read_ok(c), joined(segments_of(c, 1)));
    EXPECT_EQ(read_ok(d), joined(segments_of(d, 3)));
    Bytes none;
    expect_error(read(a, &none), 231, {"Strand system does not contain key."});
    EXPECT_FALSE(file_exists(index_path("_index_rec.dat")));
    EXPECT_TRUE(ok(tl_strand_system_verify(system_, true, false, log_)));

    // And it is the one on disk.
    close_system();
    ASSERT_TRUE(ok(open_system()));
    EXPECT_EQ(read_ok(d), joined(segments_of(d, 3)));
}

// A key added before the old index's last key gets a line of its own.
TEST_F(StrandRepairTest, AddedKeyInsideTheOldRangeIsLogged) {
    create_and_open();
    uint64_t at = store(2);
    store(3);
    index_delete(2, 1);
    ASSERT_TRUE(ok(repair()));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair added key " + hex(key_of(2)) + " at address " +
                                                     std::to_string(at) + " which was not previously indexed."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(1, 2)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(0, 1)));
}

// With a maximum of 2 and five differences: two lines, the notice, then nothing.
TEST_F(StrandRepairTest, LoggedKeyLimitHolds) {
    create_and_open();
    for (uint32_t n = 10; n < 15; ++n)
        index_insert(n, 1000 + n);
    ASSERT_TRUE(ok(repair(2)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "test strands repair failed to recover key"), 2u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair failed to recover key " + hex(key_of(10)) +
                                                     " which was previously indexed at address 1010."));
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Number of indexes reported exceeds allowed maximum."), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(5, 0)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(5, 0)));
}

// Two strands with one key: the one at an unchanged address matches, the moved one
// gives one lost and one added.
TEST_F(StrandRepairTest, SameKeyTwiceOneMoved) {
    create_and_open();
    store(7);
    uint64_t second = store(7, 2);
    index_delete(7, 2);
    index_insert(7, 55555);
    ASSERT_TRUE(ok(repair()));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair failed to recover key " + hex(key_of(7)) +
                                                     " which was previously indexed at address 55555."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair added key " + hex(key_of(7)) +
                                                     " at address " + std::to_string(second) +
                                                     " which was not previously indexed."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(2, 2)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(1, 1)));
}

// The index files deleted: every strand comes back byte-identical (several scanning
// threads, small batches), and the report is incomplete (no old index to compare).
TEST_F(StrandRepairTest, LostIndexRebuiltByteIdentical) {
    create_and_open();
    const uint32_t total = 150;
    for (uint32_t n = 0; n < total; ++n)
        store(n * 3 + 1, 1 + n % 4);
    close_system();
    bplustree_delete_files(index_path("_index").c_str());

    errstack_t *error = open_system();
    ASSERT_NE(system_, nullptr);
    ASSERT_NE(error, nullptr);  // the index could not be opened
    es_destroy(error);
    EXPECT_FALSE(tl_strand_system_is_open(system_));
    ASSERT_TRUE(ok(repair(100, 3, 5)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION,
                              "test strands repair report incomplete. Original keys (partial) 0, Recovered keys " +
                                  std::to_string(total) + "."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(0, 0)));
    ASSERT_TRUE(tl_strand_system_is_open(system_));
    uint64_t count = 0;
    ASSERT_TRUE(ok(tl_strand_system_count(system_, log_, &count)));
    EXPECT_EQ(count, total);
    for (uint32_t n = 0; n < total; ++n)
        EXPECT_EQ(read_ok(n * 3 + 1), joined(segments_of(n * 3 + 1, 1 + n % 4))) << n;
    EXPECT_TRUE(ok(tl_strand_system_verify(system_, true, false, log_)));

    close_system();
    ASSERT_TRUE(ok(open_system()));
    EXPECT_EQ(read_ok(1), joined(segments_of(1, 1)));
}

// A leftover N_index_rec blocks opening (211) until a repair has run.
TEST_F(StrandRepairTest, UnfinishedRepairBlocksOpenUntilRepaired) {
    create_and_open();
    store(5, 2);
    close_system();
    uint64_t size = 0;
    ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, index_path("_index_rec").c_str(), NODE, K, U, nullptr, log_,
                                    &size)));
    expect_error(open_system(), 211, {"Strand system open detected unfinished index repair."});
    ASSERT_NE(system_, nullptr);
    close_system();
    expect_error(open_system(), 211, {"Strand system open detected unfinished index repair."});
    ASSERT_TRUE(ok(repair()));
    EXPECT_FALSE(file_exists(index_path("_index_rec.dat")));
    EXPECT_EQ(read_ok(5), joined(segments_of(5, 2)));
    close_system();
    EXPECT_TRUE(ok(open_system()));
}

// Strands opened before a repair are stale from its start on; afterwards reopened
// strands work.
TEST_F(StrandRepairTest, StrandsOpenedBeforeRepairAreStale) {
    create_and_open();
    store(1);
    Bytes k = key_of(1);
    block_t kb;
    block_init(&kb, k.data(), k.size());
    tl_strand_t *before = nullptr;
    ASSERT_TRUE(ok(tl_strand_open(system_, &kb, log_, &before)));

    tl_strand_repair_t *repair = make_repair();
    ASSERT_TRUE(ok(tl_strand_repair_start(repair, false, log_)));
    EXPECT_TRUE(tl_strand_is_stale(before));
    run_steps(repair, 1, 64);
    ASSERT_TRUE(ok(tl_strand_repair_finish(repair, log_)));
    tl_strand_repair_destroy(repair);

    uint64_t offset = 0;
    block_t data{nullptr, 0};
    errstack_t *error = tl_strand_read_at(before, log_, &offset, &data, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 371);
    es_destroy(error);
    tl_strand_close(before);
    EXPECT_EQ(read_ok(1), joined(segments_of(1, 1)));
}

// An owner error fails the repair: finish returns it and the previous index stays.
TEST_F(StrandRepairTest, FailedRepairKeepsThePreviousIndex) {
    create_and_open();
    store(1);
    store(2);
    index_insert(9, 4242);  // only the old index knows it
    owner_.fail = true;
    errstack_t *error = repair();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tl_test::entries(error).back(), "Owner refused the strand.");
    es_destroy(error);
    EXPECT_EQ(system_->previous_index, nullptr);
    EXPECT_EQ(system_->repair_in_progress, 0);
    uint64_t value = 0;
    bool found = false;
    Bytes k = key_of(9);
    block_t kb;
    block_init(&kb, k.data(), k.size());
    ASSERT_TRUE(ok(bplustree_find_value(system_->index, &kb, log_, &value, &found)));
    EXPECT_TRUE(found);
    EXPECT_EQ(value, 4242u);
}

// Finishing while the heap scan is incomplete cancels the repair.
TEST_F(StrandRepairTest, FinishBeforeScanEndCancels) {
    create_and_open();
    for (uint32_t n = 0; n < 40; ++n)
        store(n, 2);
    tl_strand_repair_t *repair = make_repair();
    ASSERT_TRUE(ok(tl_strand_repair_start(repair, false, log_)));
    bool busy = false;
    EXPECT_FALSE(tl_strand_repair_step(repair, 1, log_, &busy));
    EXPECT_EQ(repair->state, TL_STRAND_REPAIR_SCANNING);
    expect_error(tl_strand_repair_finish(repair, log_), 251, {"Repair has been cancelled."});
    EXPECT_EQ(repair->state, TL_STRAND_REPAIR_FINISHED);
    tl_strand_repair_destroy(repair);
    EXPECT_EQ(system_->previous_index, nullptr);
    EXPECT_NE(system_->index, nullptr);
    // The heap header was blanked by the cancelled scan: a full repair restores it.
    ASSERT_TRUE(ok(this->repair()));
    for (uint32_t n = 0; n < 40; ++n)
        EXPECT_EQ(read_ok(n), joined(segments_of(n, 2)));
}

// State 2 with another caller still inside answers busy and changes nothing; a repair
// can be started again after finish.
TEST_F(StrandRepairTest, ScanEndWaitsForOtherCallersAndRepairRestarts) {
    create_and_open();
    store(3);
    tl_strand_repair_t *repair = make_repair();
    ASSERT_TRUE(ok(tl_strand_repair_start(repair, false, log_)));
    bool busy = false;
    while (repair->state == TL_STRAND_REPAIR_SCANNING)
        tl_strand_repair_step(repair, 1000, log_, &busy);
    ASSERT_EQ(repair->state, TL_STRAND_REPAIR_SCANNED);
    repair->callers = 1;  // a scanner still inside
    EXPECT_FALSE(tl_strand_repair_step(repair, 1000, log_, &busy));
    EXPECT_TRUE(busy);
    EXPECT_EQ(repair->state, TL_STRAND_REPAIR_SCANNED);
    repair->callers = 0;
    run_steps(repair, 1, 1000);
    EXPECT_TRUE(tl_strand_repair_step(repair, 1, log_, &busy));  // state 6: nothing more
    EXPECT_FALSE(busy);
    ASSERT_TRUE(ok(tl_strand_repair_finish(repair, log_)));

    ASSERT_TRUE(ok(tl_strand_repair_start(repair, false, log_)));
    run_steps(repair, 2, 3);
    ASSERT_TRUE(ok(tl_strand_repair_finish(repair, log_)));
    tl_strand_repair_destroy(repair);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(1, 1)));
    EXPECT_EQ(read_ok(3), joined(segments_of(3, 1)));
}

TEST_F(StrandRepairTest, MisuseAsserts) {
    create_and_open();
    EXPECT_ASSERTION(tl_strand_repair_create(system_, nullptr, nullptr, NODE, K, U, 16, 16, nullptr, nullptr, 1,
                                             nullptr, nullptr, log_),
                     "NULL callback.");
    EXPECT_ASSERTION(tl_strand_repair_check(nullptr), "NULL repair object.");
    tl_strand_repair_t *repair = make_repair();
    repair->magic2 = 0;
    EXPECT_ASSERTION(tl_strand_repair_check(repair), "Strand system repair magic numbers invalid.");
    repair->magic2 = TL_STRAND_REPAIR_MAGIC2;
    bool busy = false;
    EXPECT_TRUE(tl_strand_repair_step(repair, 5, log_, &busy));  // state 0: nothing to do
    EXPECT_DEATH((void)tl_strand_repair_finish(repair, log_), "Calling repair finish with incorrect repair state 0");
    tl_strand_repair_destroy(repair);
}

TEST_F(StrandRepairTest, StartTwiceAsserts) {
    create_and_open();
    store(1);
    EXPECT_DEATH(
        {
            tl_strand_repair_t *repair = make_repair();
            if (tl_strand_repair_start(repair, false, log_) == nullptr)
                (void)tl_strand_repair_start(repair, false, log_);
        },
        "Repair is not create or previous repair not finished.");
}

TEST_F(StrandRepairTest, WrongKeySizeFromOwnerAsserts) {
    create_and_open();
    store(1);
    owner_.wrong_key_size = true;
    EXPECT_DEATH((void)repair(), "Callback returned incorrect key size.");
}

// The owner's first segments as `segments_of` makes them, when key and user data are
// those of one strand.
errstack_t *first_segment(void *, const block_t *key, const block_t *user_data, uint64_t length, uint8_t **bytes) {
    const Bytes k(key->address, key->address + key->length);
    const uint32_t n = uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | k[3];
    const Bytes made = segments_of(n, 1)[0];
    if (k != key_of(n) || Bytes(user_data->address, user_data->address + user_data->length) != user_of(n) ||
        made.size() != length)
        return es_create(391, "No first segment for that strand.");
    *bytes = static_cast<uint8_t *>(mem_alloc(length));
    memcpy(*bytes, made.data(), length);
    return nullptr;
}

// A crash tore the rewrite in place of two strands' first segments: their bytes fail
// the checksum (key bytes included), their structure is whole. The one the previous
// index knows is indexed with its key and user data from there and reads whole through
// the owner's first source; the other stays unindexed, its segments kept in the heap.
TEST_F(StrandRepairTest, AFirstSegmentFailingOnlyItsChecksumIsIndexedFromThePreviousIndex) {
    create_and_open();
    const uint64_t known = store(1, 3);
    const uint64_t unknown = store(2, 2);
    store(3, 1);
    index_delete(2, 1);
    uint64_t length = 0, second = 0;
    ASSERT_TRUE(ok(tl_disk_heap_read_list_header(system_->heap, log_, unknown, &length, &second)));
    close_system();
    {
        // A key byte: behind the span header (28), the data-list header (44) and the
        // block's lead marker (4).
        std::fstream file(path(std::string(NAME) + "_data.dat"), std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t at : {known + 78, unknown + 78}) {
            file.seekp(static_cast<std::streamoff>(at));
            file.put('\x13');
        }
    }
    ASSERT_TRUE(ok(open_system()));
    ASSERT_TRUE(tl_disk_heap_fails_checksum_only(system_->heap, log_, known));
    ASSERT_TRUE(ok(repair()));

    EXPECT_EQ(owner_.calls.load(), 1u);  // only the sound strand is the owner's to read
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair indexed key " + hex(key_of(1)) +
                                                     " at address " + std::to_string(known) +
                                                     " from the previous index: its first segment failed its "
                                                     "checksum."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "test strands repair left the strand at address " +
                                                     std::to_string(unknown) +
                                                     " unindexed: its first segment failed its checksum and the "
                                                     "previous index has no element for it."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, complete_line(2, 2)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, counts_line(0, 0)));
    tl_strand_system_set_first_source(system_, first_segment, nullptr);
    EXPECT_EQ(read_ok(1), joined(segments_of(1, 3)));
    EXPECT_EQ(read_ok(3), joined(segments_of(3, 1)));

    // The unindexed strand's blocks were not freed: new strands do not take them.
    for (uint32_t n = 100; n < 140; ++n)
        store(n, 2);
    EXPECT_TRUE(tl_disk_heap_fails_checksum_only(system_->heap, log_, unknown));
    uint8_t *data = nullptr;
    ASSERT_TRUE(ok(tl_disk_heap_read(system_->heap, log_, second, &data, &length)));
    EXPECT_EQ(Bytes(data, data + length), segments_of(2, 2)[1]);
    mem_free(data);
    EXPECT_EQ(read_ok(1), joined(segments_of(1, 3)));
}

// Verification: the heap, the index and every index reference.
TEST_F(StrandRepairTest, VerifyChecksIndexReferences) {
    create_and_open();
    uint64_t a = store(1, 2);
    store(2, 3);
    EXPECT_TRUE(ok(tl_strand_system_verify(system_, false, false, log_)));
    EXPECT_TRUE(ok(tl_strand_system_verify(system_, true, false, log_)));
    // The strand's second segment: a data list of its own, but not an initial one.
    uint64_t second = 0;
    {
        Bytes k = key_of(1);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        tl_strand_t *strand = nullptr;
        ASSERT_TRUE(ok(tl_strand_open(system_, &kb, log_, &strand)));
        array_t *blocks = array_create(sizeof(block_t *));
        ASSERT_TRUE(ok(tl_strand_read_all(strand, log_, blocks, nullptr)));
        for (uwide i = 0; i < array_get_length(blocks); ++i)
            block_destroy(*static_cast<block_t **>(array_get(blocks, i)));
        array_destroy(blocks);
        ASSERT_GE(array_get_length(strand->map), 2u);
        second = static_cast<const tl_strand_map_entry_t *>(array_get(strand->map, 1))->address;
        tl_strand_close(strand);
    }
    ASSERT_NE(second, 0u);
    // References that are not the start of an initial data list: a later segment, inside
    // a data list, past the file's end, and 0.
    for (uint64_t bad : {second, a + 1, uint64_t{1} << 40, uint64_t{0}}) {
        SCOPED_TRACE(bad);
        index_insert(3, bad);
        errstack_t *error = tl_strand_system_verify(system_, true, false, log_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 211) << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
        EXPECT_TRUE(ok(tl_strand_system_verify(system_, true, true, log_)));  // references skipped
        index_delete(3, 1);
    }
    EXPECT_TRUE(ok(tl_strand_system_verify(system_, true, false, log_)));
}

TEST_F(StrandRepairTest, VerifyNeedsBothParts) {
    create_files();
    bplustree_delete_files(index_path("_index").c_str());
    errstack_t *error = open_system();
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    expect_error(tl_strand_system_verify(system_, true, false, log_), 203,
                 {"Strand system index not open. Internal reference #01F2570F."});
}

// ---- Kill and repair -------------------------------------------------------------------------

// A child creates strands until it is killed, reporting each once its create (heap flush
// and index insertion) and a system flush returned. After reopen, and a repair where the
// open or the verification fails, every reported strand reads back whole and every
// strand found holds exactly its own bytes. Odd rounds repair even when nothing failed.
TEST_F(StrandRepairTest, KilledWriterLosesNoFlushedStrand) {
    create_files();
    std::vector<uint32_t> reported;
    uint32_t next = 0;
    int repairs = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const uint32_t first = next;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (open_system() != nullptr)
                _exit(3);
            for (uint32_t n = first;; ++n) {
                store(n, 1 + n % 3);
                uint64_t size = 0;
                if (tl_strand_system_flush(system_, n % 2 == 0, log_, &size) != nullptr)
                    _exit(4);
                if (write(fds[1], &n, sizeof n) != sizeof n)
                    _exit(5);
            }
        }
        ::close(fds[1]);
        const size_t wanted = 3 + size_t(round) * 9;
        size_t got = 0;
        uint32_t n = 0;
        while (got < wanted && ::read(fds[0], &n, sizeof n) == sizeof n) {
            reported.push_back(n);
            ++got;
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (::read(fds[0], &n, sizeof n) == sizeof n)
            reported.push_back(n);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        next = reported.back() + 2;  // the one in flight may exist: never reuse its key

        errstack_t *error = open_system();
        ASSERT_NE(system_, nullptr);
        if (error == nullptr)
            error = tl_strand_system_verify(system_, true, false, log_);
        if (error != nullptr || round % 2 == 1) {  // odd rounds repair anyway
            if (error != nullptr)
                es_destroy(error);
            ASSERT_TRUE(ok(repair(100, 2, 8)));
            ++repairs;
        }
        for (uint32_t r : reported)
            EXPECT_EQ(read_ok(r), joined(segments_of(r, 1 + r % 3))) << r;
        // Whatever the index holds is some strand's own bytes, never others.
        tl_strand_iterator_t *walk = nullptr;
        ASSERT_TRUE(ok(tl_strand_iterator_create(&walk, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                 log_)));
        while (!tl_strand_iterator_at_end(walk)) {
            const block_t *key = tl_strand_iterator_get_key(walk);
            uint32_t m = (uint32_t{key->address[0]} << 24) | (uint32_t{key->address[1]} << 16) |
                         (uint32_t{key->address[2]} << 8) | key->address[3];
            Bytes data;
            errstack_t *reading = read(m, &data);
            if (reading == nullptr)
                EXPECT_EQ(data, joined(segments_of(m, 1 + m % 3))) << m;
            else
                es_destroy(reading);  // reported as an error: acceptable, never wrong bytes
            ASSERT_TRUE(ok(tl_strand_iterator_next(walk, log_)));
        }
        tl_strand_iterator_destroy(walk);
        close_system();
    }
    RecordProperty("repairs", repairs);
}

}  // namespace

}  // namespace tl_strand_repair_test
