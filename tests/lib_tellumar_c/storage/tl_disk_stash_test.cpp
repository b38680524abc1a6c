#include "storage/tl_disk_stash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/block.h"
#include "storage/tl_free_list.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/file_faults.h"
#include "support/sync_thread.h"
#include "threads/tl_deferred_sync.h"

namespace tl_disk_stash_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;
constexpr auto md5 = tl_test::openssl_md5;

uint64_t le(const Bytes &bytes, uwide at, int n) {
    uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<uwide>(i)];
    return value;
}

void put(uint8_t *out, uint64_t value, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// MD5 from OpenSSL, independent of the library's own implementation.
Bytes slice(const Bytes &bytes, uwide at, uwide n) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The content every test writes into user block `index` at generation `gen`.
Bytes block_image(uint32_t bs, uint64_t index, uint64_t gen) {
    Bytes image(bs, static_cast<uint8_t>(index * 31 + gen * 7 + 1));
    put(image.data(), index, 8);
    put(image.data() + 8, gen, 8);
    return image;
}

struct Opened {
    tl_disk_stash_t *stash = nullptr;
    Bytes user_header;
    bool journal_existed = false;
    bool journal_used = false;
    bool has_journal_header = false;
    Bytes journal_header;
};

class DiskStashTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, &DiskStashTest::capture, this);
    }
    void TearDown() override {
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    static void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<DiskStashTest *>(context)->lines_.emplace_back(level, message);
    }
    bool logged(log_level level, const std::string &text) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto &l) { return l.first == level && l.second.find(text) != std::string::npos; });
    }

    std::string name() const { return path("st"); }
    std::string data() const { return path("st.dat"); }
    std::string journal() const { return path("st_journal.dat"); }

    void create(uint32_t bs, const Bytes &user, uint32_t f, uint64_t initial, uint64_t *header_size = nullptr) {
        block_t header;
        block_init(&header, user.empty() ? nullptr : const_cast<uint8_t *>(user.data()), user.size());
        uint64_t size = 0;
        ASSERT_TRUE(ok(tl_disk_stash_create(nullptr, nullptr, name().c_str(), &header, bs, f, initial, nullptr, &size,
                                            log_)));
        if (header_size != nullptr)
            *header_size = size;
    }

    errstack_t *open_stash(Opened *o, bool fallback = false, uint64_t keep = 64, uint32_t grow = 0) {
        block_t *user = nullptr;
        block_t *journal_user = nullptr;
        errstack_t *error = tl_disk_stash_open(nullptr, name().c_str(), fallback, keep, grow, "test stash", nullptr,
                                               log_, &o->stash, &user, &o->journal_existed, &o->journal_used,
                                               &journal_user);
        if (user != nullptr) {
            o->user_header.assign(block_address(user), block_address(user) + block_length(user));
            block_destroy(user);
        }
        o->has_journal_header = journal_user != nullptr;
        if (journal_user != nullptr) {
            o->journal_header.assign(block_address(journal_user), block_address(journal_user) + block_length(journal_user));
            block_destroy(journal_user);
        }
        return error;
    }

    Opened open_ok(bool fallback = false, uint64_t keep = 64, uint32_t grow = 0) {
        Opened o;
        EXPECT_TRUE(ok(open_stash(&o, fallback, keep, grow)));
        return o;
    }

    // A new stash of 512-byte blocks and a 16-byte user header, opened, with blocks *a
    // and *b committed at generation 1 (user header bytes 1).
    Opened open_with_two_blocks(uint64_t *a, uint64_t *b) {
        create(512, Bytes(16, 0), 4, 8);
        Opened o = open_ok();
        tl_disk_stash_allocate(o.stash, a);
        tl_disk_stash_allocate(o.stash, b);
        EXPECT_TRUE(ok(commit(o.stash, Bytes(16, 1), {*a, *b}, 1)));
        return o;
    }

    // Syncs and closes `o`; reopened, the stash holds header 3, generation 2 of block `a`
    // and generation 3 of block `b`.
    void sync_close_and_expect_reopened(Opened &o, uint64_t a, uint64_t b) {
        ASSERT_TRUE(ok(tl_disk_stash_sync(o.stash, nullptr)));
        tl_disk_stash_close(o.stash, nullptr);
        Opened again = open_ok();
        EXPECT_EQ(again.user_header, Bytes(16, 3));
        EXPECT_EQ(read_block(again.stash, a), block_image(512, a, 2));
        EXPECT_EQ(read_block(again.stash, b), block_image(512, b, 3));
        tl_disk_stash_close(again.stash, nullptr);
    }

    // One commit cycle writing `header` and each listed block's image of generation `gen`.
    static errstack_t *commit(tl_disk_stash_t *stash, const Bytes &header, const std::vector<uint64_t> &blocks,
                              uint64_t gen, bool synced = false) {
        tl_disk_stash_prepare(stash, blocks.size());
        block_t place;
        tl_disk_stash_user_header(stash, &place);
        EXPECT_EQ(block_length(&place), header.size());
        if (!header.empty())
            block_mem_copy(block_address(&place), header.data(), header.size());
        const uint32_t bs = tl_disk_stash_block_size(stash);
        for (size_t j = 0; j < blocks.size(); ++j) {
            tl_disk_stash_set_user_block(stash, j, blocks[j], &place);
            Bytes image = block_image(bs, blocks[j], gen);
            block_mem_copy(block_address(&place), image.data(), bs);
        }
        return synced ? tl_disk_stash_commit_synced(stash, nullptr, nullptr)
                      : tl_disk_stash_commit(stash, nullptr, nullptr);
    }

    static Bytes read_block(tl_disk_stash_t *stash, uint64_t index) {
        Bytes buffer(tl_disk_stash_block_size(stash));
        block_t block;
        block_init(&block, buffer.data(), buffer.size());
        EXPECT_TRUE(ok(tl_disk_stash_read_block(stash, nullptr, index, &block)));
        return buffer;
    }

    // Reseals the primary header digest of a file after a test changed it.
    static void reseal_primary(const std::string &file) {
        Bytes bytes = read_file(file);
        Bytes digest = md5(bytes.data(), 92);
        std::copy(digest.begin(), digest.end(), bytes.begin() + 92);
        write_file(file, bytes);
    }

    log_t *log_ = nullptr;
    std::vector<std::pair<log_level, std::string>> lines_;
};

TEST_F(DiskStashTest, CreateLaysOutHeaderAreaAndHandsOutBlocksInOrder) {
    Bytes user(84);
    for (size_t i = 0; i < user.size(); ++i)
        user[i] = static_cast<uint8_t>(i + 1);
    uint64_t header_size = 0;
    create(4096, user, 4, 10, &header_size);
    EXPECT_EQ(header_size, 4096u);
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_EQ(fs::file_size(journal()), 0u);

    Bytes file = read_file(data());
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(le(file, 0, 4), 2u);
    EXPECT_EQ(le(file, 4, 4), 4096u);
    EXPECT_EQ(le(file, 8, 4), 1u);
    EXPECT_EQ(le(file, 12, 4), 0u);
    EXPECT_EQ(le(file, 16, 4), 84u);
    EXPECT_EQ(le(file, 20, 8), 11u);
    EXPECT_EQ(slice(file, 92, 16), md5(file.data(), 92));
    EXPECT_EQ(slice(file, 108, 84), user);
    EXPECT_EQ(le(file, 192, 4), 483u);  // (4096 - 124 - 84 - 24) / 8
    EXPECT_EQ(le(file, 196, 4), 10u);
    EXPECT_EQ(le(file, 200, 8), 0u);
    EXPECT_EQ(le(file, 216, 8), 10u);  // entry 0 is the bottom: 10, ..., 1 on top
    EXPECT_EQ(le(file, 216 + 9 * 8, 8), 1u);
    EXPECT_EQ(slice(file, 4080, 16), md5(file.data() + 108, 4080 - 108));

    Opened o = open_ok();
    ASSERT_NE(o.stash, nullptr);
    EXPECT_EQ(o.user_header, user);
    EXPECT_FALSE(o.journal_existed);
    EXPECT_EQ(tl_disk_stash_header_blocks(o.stash), 1u);
    EXPECT_EQ(tl_disk_stash_block_count(o.stash), 11u);
    EXPECT_EQ(tl_disk_stash_user_header_length(o.stash), 84u);
    EXPECT_EQ(tl_free_list_capacity(o.stash->free_list), 483u);
    for (uint64_t want : {1u, 2u, 3u}) {
        uint64_t index = 0;
        tl_disk_stash_allocate(o.stash, &index);
        EXPECT_EQ(index, want);
    }
    tl_disk_stash_close(o.stash, nullptr);

    tl_disk_stash_delete(name().c_str());
    EXPECT_TRUE(tl_disk_stash_absent(name().c_str()));
    create(4096, user, 4, 1000);
    o = open_ok();
    EXPECT_EQ(tl_disk_stash_block_count(o.stash), 484u);
    EXPECT_EQ(tl_free_list_active_count(o.stash->free_list), 483u);
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, CreateAssertions) {
    Bytes none;
    block_t empty;
    block_init(&empty, nullptr, 0);
    uint64_t size = 0;
    EXPECT_ASSERTION(ok(tl_disk_stash_create(nullptr, nullptr, name().c_str(), &empty, 71, 4, 0, nullptr, &size, log_)),
                     "Block size too small.");
    EXPECT_ASSERTION(ok(tl_disk_stash_create(nullptr, nullptr, name().c_str(), &empty, 512, 3, 0, nullptr, &size, log_)),
                     "Free list size too small.");
    EXPECT_ASSERTION(ok(tl_disk_stash_create(nullptr, nullptr, name().c_str(), &empty, 512, 4, 0, nullptr, nullptr,
                                             log_)),
                     "NULL stash size pointer.");
    create(72, none, 4, 100, &size);  // the smallest block size: 3 header blocks, a head list of 8
    EXPECT_EQ(size, 216u);
    Opened o = open_ok();
    EXPECT_EQ(tl_disk_stash_block_count(o.stash), 3u + 8u);
    EXPECT_TRUE(o.user_header.empty());
    EXPECT_ASSERTION(tl_disk_stash_free(o.stash, 2), "Disk stash, attempt to make header block free.");
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, OpenRefusesBlocksOf71Bytes) {
    create(512, Bytes(), 4, 4);
    Bytes file = read_file(data());
    put(file.data() + 4, 71, 4);
    put(file.data() + 8, 3, 4);  // 3 x 71 still holds 180 bytes
    write_file(data(), file);
    reseal_primary(data());
    Opened o;
    errstack_t *error = open_stash(&o);
    EXPECT_EQ(o.stash, nullptr);
    expect_error(error, TL_DISK_STASH_ERROR_CORRUPT,
                 {"Disk stash header corrupt, blocks too small.", "Unable to open disk stash " + data() + "."});
}

TEST_F(DiskStashTest, OpenRejectsDamagedHeaders) {
    struct Case {
        uwide offset;
        uint64_t value;
        int bytes;
        bool reseal;
        const char *message;
    };
    const Case cases[] = {
        {20, 11, 8, false, "Disk stash primary header corrupt."},
        {12, 1, 4, true, "Disk stash primary header contains invalid magic number."},
        {8, 0, 4, true, "Disk stash header size mismatch."},
        {20, 0, 8, true, "Disk stash corrupt, too small."},
        {200, 3, 1, false, "Disk stash extended header corrupt."},
    };
    for (const Case &c : cases) {
        tl_disk_stash_delete(name().c_str());
        create(512, Bytes(8, 1), 4, 4);
        Bytes file = read_file(data());
        put(file.data() + c.offset, c.value, c.bytes);
        write_file(data(), file);
        if (c.reseal)
            reseal_primary(data());
        Opened o;
        expect_error(open_stash(&o), TL_DISK_STASH_ERROR_CORRUPT, {c.message, "Unable to open disk stash " + data() + "."});
        EXPECT_EQ(o.stash, nullptr);
        EXPECT_TRUE(o.user_header.empty());
    }
    write_file(data(), Bytes(50, 0));
    Opened o;
    expect_error(open_stash(&o), TL_DISK_STASH_ERROR_CORRUPT,
                 {"Disk stash corrupt, too small.", "Unable to open disk stash " + data() + "."});
    fs::remove(data());
    errstack_t *error = open_stash(&o);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_DISK_STASH_ERROR_READ);
    es_destroy(error);
}

TEST_F(DiskStashTest, StrayTrailingBytesAreCutWithAWarning) {
    create(512, Bytes(4, 9), 4, 6);
    Opened o = open_ok();
    std::vector<uint64_t> all(6);
    for (uint64_t &index : all)
        tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(4, 9), all, 1)));
    tl_disk_stash_close(o.stash, nullptr);
    const uint64_t whole = fs::file_size(data());
    EXPECT_EQ(whole % 512, 0u);
    {
        std::ofstream out(data(), std::ios::binary | std::ios::app);
        out << "stray";
    }
    lines_.clear();
    o = open_ok();
    EXPECT_TRUE(logged(LOG_LEVEL_WARNING, "Ignoring excess trailing bytes in test stash."));
    tl_disk_stash_close(o.stash, nullptr);
    EXPECT_EQ(fs::file_size(data()), whole);

    // Whole blocks past the recorded block count go too.
    fs::resize_file(data(), whole + 3 * 512);
    lines_.clear();
    o = open_ok();
    EXPECT_TRUE(logged(LOG_LEVEL_WARNING, "Ignoring excess trailing bytes in test stash."));
    tl_disk_stash_close(o.stash, nullptr);
    EXPECT_EQ(fs::file_size(data()), whole);
    lines_.clear();
    o = open_ok();
    EXPECT_FALSE(logged(LOG_LEVEL_WARNING, "Ignoring excess trailing bytes"));
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, CommitWritesJournalThenBlocksAndReopens) {
    const uint32_t bs = 4096;
    Bytes user(84, 0x11);
    create(bs, user, 4, 10);
    Opened o = open_ok();
    uint64_t a = 0, b = 0;
    tl_disk_stash_allocate(o.stash, &a);
    tl_disk_stash_allocate(o.stash, &b);
    Bytes next(84, 0x22);
    ASSERT_TRUE(ok(commit(o.stash, next, {b, a}, 5)));
    EXPECT_EQ(tl_disk_stash_journal_cache_length(o.stash), 16384u);  // P(2) = 8192, J(2) = 16384
    EXPECT_EQ(tl_disk_stash_user_block_count(o.stash), 2u);
    tl_disk_stash_close(o.stash, nullptr);

    // The journal: header area, preamble with both digests, indexes, images.
    Bytes j = read_file(journal());
    ASSERT_EQ(j.size(), 16384u);
    const uwide h = 4096;
    EXPECT_EQ(le(j, 20, 8), 11u);
    EXPECT_EQ(slice(j, 108, 84), next);
    EXPECT_EQ(le(j, h + 0, 8), 1u);   // sequence
    EXPECT_EQ(le(j, h + 8, 8), 11u);  // committed block count before
    EXPECT_EQ(le(j, h + 16, 8), 11u);
    EXPECT_EQ(le(j, h + 24, 4), 16384u);
    EXPECT_EQ(slice(j, h - 16, 16), md5(j.data() + 108, h - 124));  // the extended header's
    EXPECT_EQ(slice(j, h + 60, 16), md5(j.data(), h + 60));
    EXPECT_EQ(slice(j, h + 76, 16), md5(j.data() + h + 92, 16384 - h - 92));
    EXPECT_EQ(le(j, h + 92, 8), 1u);
    EXPECT_EQ(le(j, h + 100, 4), 0u);
    EXPECT_EQ(le(j, h + 104, 4), 2u);
    EXPECT_EQ(le(j, h + 108, 8), b);
    EXPECT_EQ(le(j, h + 116, 8), a);
    EXPECT_EQ(slice(j, 8192, bs), block_image(bs, b, 5));
    EXPECT_EQ(slice(j, 12288, bs), block_image(bs, a, 5));
    // The data file: the same header area and the blocks at their places.
    Bytes d = read_file(data());
    EXPECT_EQ(slice(d, 0, h), slice(j, 0, h));
    EXPECT_EQ(slice(d, a * bs, bs), block_image(bs, a, 5));
    EXPECT_EQ(slice(d, b * bs, bs), block_image(bs, b, 5));

    o = open_ok();
    EXPECT_EQ(o.user_header, next);
    EXPECT_TRUE(o.journal_existed);
    ASSERT_TRUE(o.has_journal_header);
    EXPECT_EQ(o.journal_header, next);
    EXPECT_EQ(tl_disk_stash_user_block_count(o.stash), 2u);
    EXPECT_EQ(tl_disk_stash_user_block_index(o.stash, 0), b);
    EXPECT_EQ(read_block(o.stash, a), block_image(bs, a, 5));
    uint64_t c = 0;
    tl_disk_stash_allocate(o.stash, &c);
    EXPECT_EQ(c, 3u);  // a and b stay taken
    tl_disk_stash_close(o.stash, nullptr);
}

// Sealed user blocks: the commit writes the MD5 of each image's other bytes in its
// last 16, and the journal's digests cover the sealed images.
TEST_F(DiskStashTest, SealedUserBlocksGetTheirDigestsFromTheCommit) {
    const uint32_t bs = 4096;
    create(bs, Bytes(84, 0x11), 4, 10);
    Opened o = open_ok();
    std::vector<uint64_t> blocks(3);
    for (uint64_t &b : blocks)
        tl_disk_stash_allocate(o.stash, &b);
    tl_disk_stash_prepare_sealed(o.stash, blocks.size());
    block_t place;
    tl_disk_stash_user_header(o.stash, &place);
    block_mem_fill(block_address(&place), block_length(&place), 0x22);
    std::vector<Bytes> sealed;
    for (size_t j = 0; j < blocks.size(); ++j) {
        tl_disk_stash_set_user_block(o.stash, j, blocks[j], &place);
        Bytes image = block_image(bs, blocks[j], 9);  // its last 16 bytes are not a digest
        block_mem_copy(block_address(&place), image.data(), bs);
        const auto digest = md5(image.data(), bs - 16);
        std::copy(digest.begin(), digest.end(), image.end() - 16);
        sealed.push_back(image);
    }
    ASSERT_TRUE(ok(tl_disk_stash_commit(o.stash, nullptr, nullptr)));
    Bytes j = read_file(journal());
    ASSERT_EQ(j.size(), 8192u + 3 * bs);
    const uwide h = 4096;
    EXPECT_EQ(slice(j, h - 16, 16), md5(j.data() + 108, h - 124));
    EXPECT_EQ(slice(j, h + 60, 16), md5(j.data(), h + 60));
    EXPECT_EQ(slice(j, h + 76, 16), md5(j.data() + h + 92, j.size() - h - 92));
    for (size_t k = 0; k < blocks.size(); ++k)
        EXPECT_EQ(slice(j, 8192 + k * bs, bs), sealed[k]) << k;
    // An unsealed cycle after it leaves the images as given.
    ASSERT_TRUE(ok(commit(o.stash, Bytes(84, 0x33), {blocks[0]}, 10)));
    tl_disk_stash_close(o.stash, nullptr);

    Bytes d = read_file(data());
    for (size_t k = 1; k < blocks.size(); ++k)
        EXPECT_EQ(slice(d, blocks[k] * bs, bs), sealed[k]) << k;
    EXPECT_EQ(slice(d, blocks[0] * bs, bs), block_image(bs, blocks[0], 10));
    o = open_ok();
    for (size_t k = 1; k < blocks.size(); ++k)
        EXPECT_EQ(read_block(o.stash, blocks[k]), sealed[k]) << k;
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, JournalLengthsAndCacheRules) {
    create(4096, Bytes(84), 4, 600);
    Opened o = open_ok();
    std::vector<uint64_t> blocks(499);
    for (uint64_t &index : blocks)
        tl_disk_stash_allocate(o.stash, &index);  // 483 free, then growth
    tl_disk_stash_prepare(o.stash, 499);
    EXPECT_EQ(tl_disk_stash_journal_cache_length(o.stash), 12288u + 499u * 4096u);  // P(499) = 12288
    tl_disk_stash_prepare(o.stash, 0);
    EXPECT_EQ(tl_disk_stash_journal_cache_length(o.stash), 8192u);  // a commit without blocks still has a journal
    EXPECT_EQ(tl_disk_stash_peak_journal_cache_length(o.stash), 12288u + 499u * 4096u);
    block_t place;
    EXPECT_ASSERTION(tl_disk_stash_set_user_block(o.stash, 0, blocks[0], &place), "Block index too high.");
    tl_disk_stash_prepare(o.stash, 1);
    EXPECT_ASSERTION(tl_disk_stash_set_user_block(o.stash, 0, 0, &place), "User block index out of range.");
    EXPECT_ASSERTION(tl_disk_stash_set_user_block(o.stash, 0, 5000, &place), "User block index out of range.");
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, CommitWithoutBlocksStillWritesTheHeaderArea) {
    create(512, Bytes(16, 1), 4, 8);
    Opened o = open_ok();
    uint64_t index = 0;
    tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 2), {}, 0)));
    tl_disk_stash_close(o.stash, nullptr);
    o = open_ok();
    EXPECT_EQ(o.user_header, Bytes(16, 2));
    uint64_t next = 0;
    tl_disk_stash_allocate(o.stash, &next);
    EXPECT_EQ(next, index + 1);
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, JournalRefusals) {
    const uint32_t bs = 512;
    create(bs, Bytes(400, 1), 4, 8);
    Opened o = open_ok();
    uint64_t a = 0;
    tl_disk_stash_allocate(o.stash, &a);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(400, 2), {a}, 1)));
    tl_disk_stash_close(o.stash, nullptr);
    const Bytes good = read_file(journal());
    ASSERT_EQ(le(good, 8, 4), 2u);  // 2 header blocks: the preamble starts at 1024

    struct Case {
        const char *message;
        void (*damage)(Bytes &);
    };
    const Case cases[] = {
        // Second part from another commit: its digest matches, its sequence does not.
        {"Disk stash journal incomplete, ID mismatch.",
         [](Bytes &j) {
             put(j.data() + 1024 + 92, 7, 8);
             Bytes d = md5(j.data() + 1024 + 92, j.size() - 1024 - 92);
             std::copy(d.begin(), d.end(), j.begin() + 1024 + 76);
         }},
        {"Disk stash journal corrupt.", [](Bytes &j) { j[j.size() - 1] ^= 1; }},
        {"Disk stash journal corrupt.", [](Bytes &j) { j[1024 + 30] ^= 1; }},
        {"Disk stash journal extended header corrupt.", [](Bytes &j) { j[200] ^= 1; }},
        {"Disk stash journal incomplete.", [](Bytes &j) { j.erase(j.end() - 512, j.end()); }},
        {"Disk stash journal too small.", [](Bytes &j) { j.resize(1024 + 100); }},
        {"Disk stash journal empty.", [](Bytes &j) { j.clear(); }},
    };
    for (const Case &c : cases) {
        Bytes j = good;
        c.damage(j);
        write_file(journal(), j);
        lines_.clear();
        Opened again = open_ok();
        ASSERT_NE(again.stash, nullptr) << c.message;
        EXPECT_FALSE(again.has_journal_header) << c.message;
        if (!j.empty()) {
            EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, c.message)) << c.message;
        }
        expect_error(tl_disk_stash_apply_journal(again.stash, nullptr, log_), TL_DISK_STASH_ERROR_CORRUPT, {c.message});
        EXPECT_EQ(read_block(again.stash, a), block_image(bs, a, 1));
        tl_disk_stash_close(again.stash, nullptr);
    }

    write_file(journal(), good);
    fs::resize_file(journal(), 104857601);
    o = open_ok();
    expect_error(tl_disk_stash_apply_journal(o.stash, nullptr, log_), TL_DISK_STASH_ERROR_CORRUPT,
                 {"Disk stash journal too big."});
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, LongerOldJournalBeneathIsCutToTheLengthField) {
    const uint32_t bs = 512;
    create(bs, Bytes(16, 1), 4, 8);
    Opened o = open_ok();
    std::vector<uint64_t> blocks(4);
    for (uint64_t &index : blocks)
        tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 2), blocks, 1)));
    const uint64_t long_size = fs::file_size(journal());
    ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 3), {blocks[2]}, 2)));
    const uint64_t short_length = tl_disk_stash_journal_cache_length(o.stash);
    tl_disk_stash_close(o.stash, nullptr);
    EXPECT_EQ(fs::file_size(journal()), long_size);  // never shortened
    EXPECT_LT(short_length, long_size);

    o = open_ok();
    ASSERT_TRUE(o.has_journal_header);
    EXPECT_EQ(o.journal_header, Bytes(16, 3));
    EXPECT_EQ(tl_disk_stash_journal_cache_length(o.stash), short_length);
    ASSERT_TRUE(ok(tl_disk_stash_apply_journal(o.stash, nullptr, log_)));
    EXPECT_EQ(read_block(o.stash, blocks[2]), block_image(bs, blocks[2], 2));
    EXPECT_EQ(read_block(o.stash, blocks[1]), block_image(bs, blocks[1], 1));
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, DamagedDataHeaderOpensThroughTheJournal) {
    const uint32_t bs = 512;
    create(bs, Bytes(16, 1), 4, 8);
    Opened o = open_ok();
    std::vector<uint64_t> blocks(3);
    for (uint64_t &index : blocks)
        tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 2), blocks, 4)));
    tl_disk_stash_close(o.stash, nullptr);

    // The last commit's blocks never reached the data file, and its header is torn.
    Bytes d = read_file(data());
    for (uint64_t index : blocks)
        std::fill(d.begin() + static_cast<std::ptrdiff_t>(index * bs), d.begin() + static_cast<std::ptrdiff_t>((index + 1) * bs), 0);
    d[30] ^= 0xFF;
    write_file(data(), d);

    Opened refused;
    expect_error(open_stash(&refused, false), TL_DISK_STASH_ERROR_CORRUPT,
                 {"Disk stash primary header corrupt.", "Unable to open disk stash " + data() + "."});
    lines_.clear();
    o = open_ok(true);
    ASSERT_NE(o.stash, nullptr);
    EXPECT_TRUE(o.journal_used);
    EXPECT_EQ(o.user_header, Bytes(16, 2));
    EXPECT_TRUE(logged(LOG_LEVEL_DEBUG, "test stash using journal, error was: "));
    EXPECT_TRUE(logged(LOG_LEVEL_WARNING, "test stash header corrupt. Attempting to apply journal."));
    EXPECT_TRUE(logged(LOG_LEVEL_NOTICE, "test stash journal applied."));
    for (uint64_t index : blocks)
        EXPECT_EQ(read_block(o.stash, index), block_image(bs, index, 4));
    tl_disk_stash_close(o.stash, nullptr);
    o = open_ok();  // repaired on disk
    EXPECT_EQ(o.user_header, Bytes(16, 2));
    tl_disk_stash_close(o.stash, nullptr);
}

// Takes every free block until the stash must grow, and checks that the free blocks
// and `live` together are exactly the blocks past the header area.
void expect_chain_complete(tl_disk_stash_t *stash, const std::set<uint64_t> &live) {
    ASSERT_TRUE(ok(tl_disk_stash_set_keep(stash, nullptr, UINT64_MAX)));
    const uint64_t count = tl_disk_stash_block_count(stash);
    std::set<uint64_t> seen = live;
    for (;;) {
        uint64_t index = 0;
        tl_disk_stash_allocate(stash, &index);
        if (index >= count)
            break;
        ASSERT_GE(index, tl_disk_stash_header_blocks(stash));
        ASSERT_TRUE(seen.insert(index).second) << "block " << index << " handed out twice";
    }
    EXPECT_EQ(seen.size(), count - tl_disk_stash_header_blocks(stash));
}

TEST_F(DiskStashTest, FreeChainSpillsIntoOverflowBlocksAndSurvivesReopen) {
    // Blocks of 72 bytes: a head list of 8 and overflow lists of 4.
    create(72, Bytes(), 4, 8);
    Opened o = open_ok(false, 1000, 8);
    std::set<uint64_t> live;
    for (int n = 0; n < 40; ++n) {
        uint64_t index = 0;
        tl_disk_stash_allocate(o.stash, &index);
        ASSERT_TRUE(live.insert(index).second);
    }
    ASSERT_TRUE(ok(commit(o.stash, Bytes(), {}, 0)));
    // Nine frees into a head of 8: the ninth puts the first overflow list in a block
    // popped from the head itself.
    std::vector<uint64_t> order(live.begin(), live.end());
    for (int n = 0; n < 8; ++n) {
        tl_disk_stash_free(o.stash, order[static_cast<size_t>(n)]);
        live.erase(order[static_cast<size_t>(n)]);
    }
    EXPECT_EQ(tl_free_list_overflow_index(o.stash->free_list), 0u);
    tl_disk_stash_free(o.stash, order[8]);
    live.erase(order[8]);
    const uint64_t holder = tl_free_list_overflow_index(o.stash->free_list);
    EXPECT_EQ(holder, order[7]);  // the head's top before the ninth free
    for (size_t n = 9; n < 30; ++n) {
        tl_disk_stash_free(o.stash, order[n]);
        live.erase(order[n]);
    }
    ASSERT_TRUE(ok(commit(o.stash, Bytes(), {}, 0)));
    tl_disk_stash_close(o.stash, nullptr);

    o = open_ok(false, 1000, 8);
    expect_chain_complete(o.stash, live);
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, TornOverflowBlockUnderAnOldHeaderOpensThroughTheJournal) {
    // A commit stopped after its first overflow block write and before its header
    // area: the old header names a list whose block is now torn. The open must not
    // fail; the journal is complete and is applied.
    const uint32_t bs = 72;
    create(bs, Bytes(8, 1), 4, 8);  // 3 header blocks
    Opened o = open_ok(false, 1000, 8);
    std::vector<uint64_t> taken(40);
    for (uint64_t &index : taken)
        tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(8, 2), {}, 0)));
    for (size_t n = 0; n < 30; ++n)
        tl_disk_stash_free(o.stash, taken[n]);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(8, 3), {}, 0)));
    const Bytes before = read_file(data());
    const uint64_t named = le(before, 108 + 8 + 8, 8);  // the old head's overflow index
    ASSERT_NE(named, 0u);
    // Allocate until the head list has drawn on the list the old header names.
    std::set<uint64_t> live(taken.begin() + 30, taken.end());
    for (int n = 0; n < 30; ++n) {
        uint64_t index = 0;
        tl_disk_stash_allocate(o.stash, &index);
        live.insert(index);
        link_t *l = o.stash->overflows.next;
        auto *record = reinterpret_cast<tl_disk_stash_overflow_t *>(reinterpret_cast<uint8_t *>(l) -
                                                                     offsetof(tl_disk_stash_overflow_t, link));
        if (l != &o.stash->overflows && record->modified != 0 && record->block_index == named)
            break;
    }
    ASSERT_TRUE(ok(commit(o.stash, Bytes(8, 4), {}, 0)));
    tl_disk_stash_close(o.stash, nullptr);

    const Bytes j = read_file(journal());
    const uwide h = 3 * bs;
    ASSERT_GE(le(j, h + 100, 4), 1u);  // the last commit changed an overflow list ...
    const uint64_t first = le(j, h + 108, 8);
    ASSERT_EQ(first, named);            // ... the one the old header names
    Bytes d = read_file(data());
    std::copy(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(h), d.begin());
    d[first * bs + 5] ^= 0x40;
    write_file(data(), d);

    lines_.clear();
    o = open_ok(false, 1000, 8);
    ASSERT_NE(o.stash, nullptr);
    EXPECT_TRUE(o.journal_used);
    EXPECT_EQ(o.user_header, Bytes(8, 4));
    EXPECT_TRUE(logged(LOG_LEVEL_WARNING, "test stash free list corrupt (Disk stash free list overflow corrupt.)"));
    EXPECT_TRUE(logged(LOG_LEVEL_NOTICE, "test stash journal applied."));
    expect_chain_complete(o.stash, live);
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, RandomWorkAgainstAModel) {
    // Small blocks and a low keep threshold so that chains grow long and are read
    // lazily; a std::set is the model of the blocks in use.
    create(72, Bytes(24), 4, 8);
    std::mt19937_64 random(12345);
    std::set<uint64_t> live;
    std::map<uint64_t, uint64_t> gen_of;
    Opened o = open_ok(false, 12, 8);
    for (uint64_t round = 1; round <= 60; ++round) {
        const bool freeing = (round / 10) % 2 == 1;
        std::vector<uint64_t> written;
        const int ops = 1 + static_cast<int>(random() % 6);
        for (int n = 0; n < ops; ++n) {
            if (freeing && !live.empty()) {
                auto it = live.begin();
                std::advance(it, static_cast<long>(random() % live.size()));
                tl_disk_stash_free(o.stash, *it);
                gen_of.erase(*it);
                live.erase(it);
            } else {
                uint64_t index = 0;
                tl_disk_stash_allocate(o.stash, &index);
                ASSERT_TRUE(live.insert(index).second) << "block " << index << " handed out twice";
                written.push_back(index);
                gen_of[index] = round;
            }
        }
        Bytes header(24, 0);
        put(header.data(), round, 8);
        ASSERT_TRUE(ok(commit(o.stash, header, written, round)));
        if (round % 7 == 0) {
            tl_disk_stash_close(o.stash, nullptr);
            o = open_ok(false, 12, 8);
            EXPECT_EQ(le(o.user_header, 0, 8), round);
        }
    }
    for (const auto &[index, gen] : gen_of)
        ASSERT_EQ(read_block(o.stash, index), block_image(72, index, gen)) << index;
    expect_chain_complete(o.stash, live);
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, GrowsByTheGrowStepWhenTheChainIsEmpty) {
    create(512, Bytes(), 4, 2);
    Opened o = open_ok(false, 64, 5);
    const uint64_t count = tl_disk_stash_block_count(o.stash);
    uint64_t index = 0;
    tl_disk_stash_allocate(o.stash, &index);
    tl_disk_stash_allocate(o.stash, &index);
    tl_disk_stash_allocate(o.stash, &index);
    EXPECT_EQ(index, count);
    EXPECT_EQ(tl_disk_stash_block_count(o.stash), count + 5);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(), {index}, 3)));
    tl_disk_stash_close(o.stash, nullptr);
    o = open_ok();
    EXPECT_EQ(tl_disk_stash_block_count(o.stash), count + 5);
    EXPECT_EQ(read_block(o.stash, index), block_image(512, index, 3));
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, FilesByName) {
    EXPECT_TRUE(tl_disk_stash_absent(name().c_str()));
    bool exists = true;
    ASSERT_TRUE(ok(tl_disk_stash_data_exists(name().c_str(), &exists)));
    EXPECT_FALSE(exists);
    uint64_t size = 1;
    ASSERT_TRUE(ok(tl_disk_stash_size_on_disk(name().c_str(), &size)));
    EXPECT_EQ(size, 0u);
    EXPECT_ASSERTION(ok(tl_disk_stash_size_on_disk(name().c_str(), nullptr)), "NULL p_size supplied.");

    create(512, Bytes(), 4, 4);
    EXPECT_FALSE(tl_disk_stash_absent(name().c_str()));
    ASSERT_TRUE(ok(tl_disk_stash_data_exists(name().c_str(), &exists)));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(ok(tl_disk_stash_size_on_disk(name().c_str(), &size)));
    EXPECT_EQ(size, fs::file_size(data()));
    Opened o = open_ok();
    EXPECT_EQ(tl_disk_stash_size(o.stash), fs::file_size(data()) + fs::file_size(journal()));
    tl_disk_stash_close(o.stash, nullptr);

    const std::string moved = path("moved");
    ASSERT_TRUE(ok(tl_disk_stash_rename_files(name().c_str(), moved.c_str())));
    EXPECT_TRUE(tl_disk_stash_absent(name().c_str()));
    EXPECT_TRUE(fs::exists(moved + ".dat") && fs::exists(moved + "_journal.dat"));
    errstack_t *error = tl_disk_stash_rename_files(name().c_str(), moved.c_str());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_DISK_STASH_ERROR_WRITE);
    es_destroy(error);
    tl_disk_stash_delete(moved.c_str());
    EXPECT_TRUE(tl_disk_stash_absent(moved.c_str()));

    create(512, Bytes(), 4, 4);
    o = open_ok();
    tl_disk_stash_destroy_files(o.stash, nullptr);
    EXPECT_TRUE(tl_disk_stash_absent(name().c_str()));
}

TEST_F(DiskStashTest, RenameOpenStashAndUnwindWhenTheJournalCannotMove) {
    create(512, Bytes(), 4, 4);
    Opened o = open_ok();
    const std::string second = path("second");
    ASSERT_TRUE(ok(tl_disk_stash_rename(o.stash, second.c_str(), log_)));
    EXPECT_TRUE(fs::exists(second + ".dat") && fs::exists(second + "_journal.dat"));
    EXPECT_TRUE(tl_disk_stash_absent(name().c_str()));

    // A non-empty directory where the journal should go.
    const std::string third = path("third");
    fs::create_directories(third + "_journal.dat/blocker");
    lines_.clear();
    errstack_t *error = tl_disk_stash_rename(o.stash, third.c_str(), log_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_TRUE(logged(LOG_LEVEL_ERROR, "Renaming disk stash journal from"));
    EXPECT_TRUE(fs::exists(second + ".dat") && fs::exists(second + "_journal.dat"));
    EXPECT_FALSE(fs::exists(third + ".dat"));
    // The stash still works under its old names.
    uint64_t index = 0;
    tl_disk_stash_allocate(o.stash, &index);
    ASSERT_TRUE(ok(commit(o.stash, Bytes(), {index}, 1)));
    tl_disk_stash_close(o.stash, nullptr);
}

TEST_F(DiskStashTest, CheckAndOpenAssertions) {
    EXPECT_ASSERTION(tl_disk_stash_check(nullptr, TL_CHECK_LIGHT), "Stash is NULL.");
    tl_disk_stash_t broken = {};
    EXPECT_ASSERTION(tl_disk_stash_check(&broken, TL_CHECK_LIGHT), "Header magic invalid.");
    broken.magic1 = TL_DISK_STASH_MAGIC1;
    EXPECT_ASSERTION(tl_disk_stash_check(&broken, TL_CHECK_LIGHT), "Trailer magic invalid.");
    broken.magic2 = TL_DISK_STASH_MAGIC2;
    EXPECT_ASSERTION(tl_disk_stash_check(&broken, TL_CHECK_LIGHT), "NULL journal.");

    create(512, Bytes(), 4, 4);
    tl_disk_stash_t *stash = nullptr;
    block_t *user = nullptr;
    block_t *journal_user = nullptr;
    bool existed = false, used = false;
    EXPECT_ASSERTION(ok(tl_disk_stash_open(nullptr, name().c_str(), false, 1, 0, "x", nullptr, nullptr, &stash, &user,
                                           &existed, &used, &journal_user)),
                     "Passed NULL log object.");
    EXPECT_ASSERTION(ok(tl_disk_stash_open(nullptr, name().c_str(), false, 1, 0, "x", nullptr, log_, nullptr, &user,
                                           &existed, &used, &journal_user)),
                     "Passed NULL stash handle.");
}

TEST_F(DiskStashTest, AFailedDataFileSyncIsMendedFromTheJournalBeforeTheNextCommit) {
    // A commit leaves its data-file writes to a sync that the next commit (or a sync)
    // collects. A failed sync may have dropped the pages it could not write (played here
    // by zeroing a block behind the stash's back), while later syncs report success: the
    // journal, which still holds the last commit, is written again before the next one.
    // As long as that fails too, commits fail and the journal stays as it was. The same
    // when another thread awaited the sync first (as the next flush of a tree does
    // before taking its lock): the failure still reaches the owner.
    tl_test::SyncThreadOn sync_thread;
    struct Case {
        const char *name;
        bool awaited;
        uint32_t failures;  // data-file syncs failing in a row
    };
    for (const Case &c : {Case{"collected by the owner", false, 1}, Case{"awaited by another thread", true, 1},
                          Case{"the first mending fails too", false, 2}}) {
        SCOPED_TRACE(c.name);
        tl_disk_stash_delete(name().c_str());
        uint64_t a = 0, b = 0;
        Opened o = open_with_two_blocks(&a, &b);
        ASSERT_TRUE(ok(tl_disk_stash_sync(o.stash, nullptr)));

        const uint32_t id = tl_test::add_file_fault(data(), PLAT_FILE_OP_SYNC, EIO, c.failures);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 2), {a}, 2)));
        if (c.awaited) {
            const uint64_t ticket = tl_disk_stash_data_sync_ticket(o.stash);
            ASSERT_NE(ticket, 0u);
            std::thread([ticket] { tl_deferred_sync_await(ticket); }).join();
            EXPECT_EQ(plat_file_fault_hits(id), 1u);
        }
        {
            Bytes lost = read_file(data());
            std::fill_n(lost.begin() + static_cast<std::ptrdiff_t>(a * 512), 512, 0);
            write_file(data(), lost);
        }
        const Bytes journal_before = read_file(journal());
        if (c.failures > 1) {
            expect_error(commit(o.stash, Bytes(16, 3), {b}, 3), TL_DISK_STASH_ERROR_WRITE,
                         {"Disk stash test stash data file not on disk since an earlier failure.",
                          "Unable to write disk stash."});
            EXPECT_EQ(read_file(journal()), journal_before);
        }
        ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 3), {b}, 3)));
        EXPECT_EQ(plat_file_fault_hits(id), c.failures);
        plat_file_fault_remove(id);
        EXPECT_EQ(read_block(o.stash, a), block_image(512, a, 2));
        EXPECT_EQ(read_block(o.stash, b), block_image(512, b, 3));
        sync_close_and_expect_reopened(o, a, b);
    }
}

TEST_F(DiskStashTest, ACommitWhoseDataWritesFailStandsOnItsJournalAndIsWrittenAgainBeforeItIsRead) {
    // The data writes fail once the journal is flushed: the commit succeeds, and the
    // next read (or commit) writes its images again from the journal first. While that
    // fails too, reads and commits fail, and the journal stays.
    for (const bool mending_fails : {false, true}) {
        SCOPED_TRACE(mending_fails ? "the first mending fails too" : "mended at the next read");
        tl_disk_stash_delete(name().c_str());
        uint64_t a = 0, b = 0;
        Opened o = open_with_two_blocks(&a, &b);
        // The journal is written by the commit's first write call; after it, all fail.
        plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 1, 1000000, 0);
        const bool committed = ok(commit(o.stash, Bytes(16, 2), {a}, 2));
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        ASSERT_TRUE(committed);
        EXPECT_EQ(block_image(512, a, 1), slice(read_file(data()), a * 512, 512)) << "the data write went out";

        if (mending_fails) {
            const Bytes journal_before = read_file(journal());
            Bytes buffer(512);
            block_t block;
            block_init(&block, buffer.data(), buffer.size());
            const uint32_t id = tl_test::add_file_fault(data(), PLAT_FILE_OP_SYNC, EIO, 1);
            expect_error(tl_disk_stash_read_block(o.stash, nullptr, a, &block), TL_DISK_STASH_ERROR_WRITE,
                         {"Disk stash test stash data file not on disk since an earlier failure."});
            EXPECT_EQ(plat_file_fault_hits(id), 1u);
            plat_file_fault_remove(id);
            EXPECT_EQ(read_file(journal()), journal_before);
        }
        EXPECT_EQ(read_block(o.stash, a), block_image(512, a, 2));
        ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 3), {b}, 3)));
        sync_close_and_expect_reopened(o, a, b);
    }
}

TEST_F(DiskStashTest, ASyncedCommitWhoseDataWritesFailLeavesTheDataFileUntrustedUntilTheJournalIsReplayed) {
    // A synced commit's caller trusts the data file without its journal afterwards (a
    // clean close): its failure is reported, and nothing commits until a replay.
    uint64_t a = 0, b = 0;
    Opened o = open_with_two_blocks(&a, &b);
    const uint32_t id = tl_test::add_file_fault(data(), PLAT_FILE_OP_WRITE, EIO, 1);
    ASSERT_NE(id, 0u);
    expect_error(commit(o.stash, Bytes(16, 2), {a}, 2, true), TL_DISK_STASH_ERROR_WRITE,
                 {"Unable to write disk stash."});
    plat_file_fault_remove(id);
    const std::string untrusted = "Disk stash test stash data file not on disk since an earlier failure.";
    expect_error(commit(o.stash, Bytes(16, 3), {b}, 3), TL_DISK_STASH_ERROR_WRITE,
                 {untrusted, "Unable to write disk stash."});
    expect_error(tl_disk_stash_sync(o.stash, nullptr), TL_DISK_STASH_ERROR_WRITE, {untrusted});

    ASSERT_TRUE(ok(tl_disk_stash_apply_journal(o.stash, nullptr, log_)));
    EXPECT_EQ(read_block(o.stash, a), block_image(512, a, 2));
    EXPECT_EQ(read_block(o.stash, b), block_image(512, b, 1));
    ASSERT_TRUE(ok(commit(o.stash, Bytes(16, 4), {b}, 4)));
    ASSERT_TRUE(ok(tl_disk_stash_sync(o.stash, nullptr)));
    tl_disk_stash_close(o.stash, nullptr);
}

}  // namespace

}  // namespace tl_disk_stash_test
