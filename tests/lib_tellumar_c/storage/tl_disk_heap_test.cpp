#include "storage/tl_disk_heap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "storage/tl_disk_heap_repair.h"
#include "storage/tl_disk_heap_stats.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_faults.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace tl_disk_heap_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;
using ::testing::HasSubstr;

constexpr uint32_t kBlock = 256;
constexpr int32_t kGrowth = 64;  // blocks per extension step

std::vector<uint8_t> pattern(uint64_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &name, const std::string &bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t be32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint64_t be64(const std::string &s, size_t at) { return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4); }

// MD5 by the system's md5sum, an implementation independent of the library.
std::string md5sum_of(const std::string &bytes, const std::string &scratch) {
    write_file(scratch, bytes);
    std::string command = "md5sum '" + scratch + "'";
    FILE *pipe = popen(command.c_str(), "r");
    char hex[33] = {};
    if (pipe == nullptr || fread(hex, 1, 32, pipe) != 32)
        hex[0] = 0;
    if (pipe != nullptr)
        pclose(pipe);
    return hex;
}

std::string hex_of(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
};

void capture(void *context, log_level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    auto *captured = static_cast<Captured *>(context);
    std::lock_guard<std::mutex> hold(captured->mutex);
    captured->lines.emplace_back(message);
}

class DiskHeapTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, capture, &captured_);
        file_ = path("heap_data.dat");
    }
    void TearDown() override {
        if (heap_ != nullptr)
            tl_disk_heap_destroy(heap_, log_);
        log_destroy(log_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    void make_file(uint32_t span_blocks = 0, uint32_t block = kBlock) {
        uint64_t size = 0;
        ASSERT_TRUE(ok(tl_disk_heap_file_create(file_.c_str(), nullptr, block, kGrowth, span_blocks, log_, &size)));
        EXPECT_EQ(size, 124u + uint64_t(kGrowth) * block);
    }
    tl_disk_heap_t *object(uint32_t span_blocks = 0, uint32_t block = kBlock) {
        return tl_disk_heap_create("test heap", block, kGrowth, span_blocks, nullptr, file_.c_str());
    }
    // A new file, loaded writable.
    void open_new(uint32_t span_blocks = 0) {
        make_file(span_blocks);
        reopen(span_blocks);
    }
    void reopen(uint32_t span_blocks = 0) {
        if (heap_ != nullptr)
            close();
        heap_ = object(span_blocks);
        ASSERT_TRUE(ok(tl_disk_heap_load(heap_, log_)));
        ASSERT_TRUE(tl_disk_heap_is_writable(heap_));
    }
    void close() {
        EXPECT_TRUE(ok(tl_disk_heap_close(heap_, log_)));
        tl_disk_heap_destroy(heap_, log_);
        heap_ = nullptr;
    }
    uint64_t store(const std::vector<uint8_t> &data, uint64_t linked = 0) {
        uint64_t address = 0;
        EXPECT_TRUE(ok(tl_disk_heap_store(heap_, log_, data.data(), data.size(), linked, &address)));
        return address;
    }
    std::vector<uint8_t> read(uint64_t address, uint64_t *linked = nullptr) {
        uint8_t *data = nullptr;
        uint64_t length = 0, link = 0;
        EXPECT_TRUE(ok(tl_disk_heap_read_linked(heap_, log_, address, &data, &length, &link, nullptr)));
        std::vector<uint8_t> out(data, data + length);
        mem_free(data);
        if (linked != nullptr)
            *linked = link;
        return out;
    }
    errstack_t *read_error(uint64_t address) {
        uint8_t *data = nullptr;
        uint64_t length = 7;
        errstack_t *error = tl_disk_heap_read(heap_, log_, address, &data, &length);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
        mem_free(data);
        return error;
    }
    // The block count of the span header at `address` in the file.
    uint32_t span_blocks_on_disk(uint64_t address) { return be32(read_file(file_), address + 20); }
    bool logged(const std::string &text) {
        std::lock_guard<std::mutex> hold(captured_.mutex);
        for (const auto &line : captured_.lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    static void patch(const std::string &file, uint64_t offset, const std::string &bytes) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    log_t *log_ = nullptr;
    Captured captured_;
    std::string file_;
    tl_disk_heap_t *heap_ = nullptr;
};

// ---- File format --------------------------------------------------------------------------

TEST_F(DiskHeapTest, NewFileHasTheBigEndianSealedHeader) {
    make_file();
    std::string bytes = read_file(file_);
    ASSERT_EQ(bytes.size(), 124u + kGrowth * kBlock);
    EXPECT_EQ(be32(bytes, 0), 0xA6C7526Fu);
    EXPECT_EQ(be32(bytes, 4), 2u);
    EXPECT_EQ(be32(bytes, 8), kBlock);
    EXPECT_EQ(be32(bytes, 12), uint32_t(kGrowth));
    EXPECT_EQ(be64(bytes, 16), bytes.size());
    EXPECT_EQ(be64(bytes, 24), 0u);    // no data list
    EXPECT_EQ(be64(bytes, 32), 124u);  // the first free list sits in the first blocks
    EXPECT_EQ(be64(bytes, 40), uint64_t(kGrowth));  // min(64, 100) blocks for the list's own span
    EXPECT_EQ(be64(bytes, 80), 1u);
    EXPECT_EQ(be32(bytes, 88), 0x30EFF921u);
    EXPECT_EQ(bytes.substr(92, 16), std::string(16, '\0'));
    EXPECT_EQ(hex_of(bytes.substr(108, 16)), md5sum_of(bytes.substr(0, 108), path("scratch")));
    // The free-list span: sequence 0xFFFFFFFF, next 0, the whole payload capacity.
    EXPECT_EQ(be32(bytes, 124), 0x6C5009A2u);
    EXPECT_EQ(be32(bytes, 124 + 12), 0xFFFFFFFFu);
    EXPECT_EQ(be32(bytes, 124 + 16), (kBlock - 8) * uint32_t(kGrowth) - 28);
    EXPECT_EQ(be32(bytes, 124 + 28), 0x3F918E56u);  // lead marker of its first block
}

TEST_F(DiskHeapTest, CreateOverAnExistingFileIsRefusedAndLeavesItUntouched) {
    write_file(file_, "precious contents");
    uint64_t size = 99;
    expect_error(tl_disk_heap_file_create(file_.c_str(), nullptr, kBlock, kGrowth, 0, log_, &size), 141,
                 {"Disk heap create failed - file " + file_ + " exists."});
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(read_file(file_), "precious contents");
    EXPECT_FALSE(tl_disk_heap_file_absent(file_.c_str()));
    EXPECT_TRUE(tl_disk_heap_file_absent(path("other").c_str()));
}

TEST_F(DiskHeapTest, BlockSizeLimitsOfCreation) {
    uint64_t size = 0;
    EXPECT_ASSERTION((void)tl_disk_heap_file_create(file_.c_str(), nullptr, 80, 0, 0, log_, &size),
                     "Block data size too small.");
    EXPECT_ASSERTION((void)tl_disk_heap_file_create(file_.c_str(), nullptr, 86, 0, 0, log_, &size),
                     "Block data size must be a multiple of 4.");
    EXPECT_TRUE(ok(tl_disk_heap_file_create(file_.c_str(), nullptr, 84, 0, 0, log_, &size)));
    heap_ = tl_disk_heap_create("small", 84, 0, 0, nullptr, file_.c_str());
    ASSERT_TRUE(ok(tl_disk_heap_load(heap_, log_)));
    auto data = pattern(500, 1);
    EXPECT_EQ(read(store(data)), data);
}

TEST_F(DiskHeapTest, RejectedHeadersLeaveTheHeapReadable) {
    make_file();
    const std::string good = read_file(file_);
    struct Case {
        const char *name;
        std::string bytes;
        std::string message;
    };
    std::string bad_md5 = good;
    bad_md5[110] ^= 1;
    std::string bad_magic = good;
    bad_magic[88] ^= 1;  // magic 2, with the seal recomputed below
    {
        // Reseal with the library's MD5 so only the magic word is wrong.
        std::string head = bad_magic.substr(0, 108);
        std::string hex = md5sum_of(head, path("scratch"));
        for (int i = 0; i < 16; ++i)
            bad_magic[108 + i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    std::vector<Case> cases = {
        {"md5", bad_md5, "Corrupt disk heap header."},
        {"magic", bad_magic, "Corrupt disk heap header."},
        {"short", good.substr(0, 100), "Disk heap header is short."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file_, c.bytes);
        tl_disk_heap_t *heap = object();
        errstack_t *error = tl_disk_heap_load(heap, log_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 121);
        EXPECT_EQ(tl_test::entries(error).back(), c.message);
        es_destroy(error);
        EXPECT_TRUE(tl_disk_heap_is_readable(heap));
        EXPECT_FALSE(tl_disk_heap_is_writable(heap));
        EXPECT_EQ(tl_disk_heap_get_file_size(heap), c.bytes.size());  // header made from the length
        EXPECT_EQ(heap->current_free_list, 0u);
        tl_disk_heap_destroy(heap, log_);
    }
}

TEST_F(DiskHeapTest, OtherBlockSizeIsRefusedAndSizeMismatchStaysReadable) {
    make_file();
    tl_disk_heap_t *heap = tl_disk_heap_create("x", 512, 0, 0, nullptr, file_.c_str());
    expect_error(tl_disk_heap_load(heap, log_), 133, {"Disk block size mismatches. Stored size 256, expected 512."});
    EXPECT_FALSE(tl_disk_heap_is_readable(heap));
    tl_disk_heap_destroy(heap, log_);

    std::string bytes = read_file(file_);
    write_file(file_, bytes + std::string(kBlock, '\0'));
    heap = object();
    char text[160];
    snprintf(text, sizeof text, "Disk heap size mismatch. disk file size %zu, recorded file size %zu.",
             bytes.size() + kBlock, bytes.size());
    expect_error(tl_disk_heap_load(heap, log_), 121, {text});
    EXPECT_TRUE(tl_disk_heap_is_readable(heap));
    EXPECT_FALSE(tl_disk_heap_is_writable(heap));
    tl_disk_heap_destroy(heap, log_);

    expect_error(tl_disk_heap_load(heap_ = object(), log_), 121, {text});
    tl_disk_heap_destroy(heap_, log_);
    heap_ = nullptr;
    // Loading a missing file is structure damage.
    std::filesystem::remove(file_);
    heap_ = object();
    errstack_t *error = tl_disk_heap_load(heap_, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 121);
    es_destroy(error);
}

TEST_F(DiskHeapTest, VerifyCorrectsTheRecordedSize) {
    open_new();
    uint64_t before = tl_disk_heap_get_file_size(heap_);
    std::filesystem::resize_file(file_, before + 3 * kBlock);
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
    EXPECT_EQ(tl_disk_heap_get_file_size(heap_), before + 3 * kBlock);
    EXPECT_TRUE(logged("Corrected test heap length error."));
}

// ---- Data lists ---------------------------------------------------------------------------

TEST_F(DiskHeapTest, OneBlockVersusTwoBlocksAtTheBoundary) {
    open_new();
    uint64_t before = heap_->allocated_blocks;
    auto fits = pattern(kBlock - 80, 1);
    uint64_t a = store(fits);
    EXPECT_EQ(heap_->allocated_blocks - before, 1u);
    EXPECT_EQ(span_blocks_on_disk(a), 1u);
    auto over = pattern(kBlock - 79, 2);
    uint64_t b = store(over);
    EXPECT_EQ(heap_->allocated_blocks - before, 3u);
    EXPECT_EQ(span_blocks_on_disk(b), 2u);
    EXPECT_EQ(read(a), fits);
    EXPECT_EQ(read(b), over);
    // The second block of b holds one byte: it is written only up to its end marker.
    std::string bytes = read_file(file_);
    EXPECT_EQ(be32(bytes, b + kBlock), 0x3F918E56u);
    EXPECT_EQ(be32(bytes, b + kBlock + 5), 0x701CAE0Fu);
    EXPECT_EQ(heap_->user_data_bytes, fits.size() + over.size());
    EXPECT_EQ(heap_->initial_data_lists, 2u);
    EXPECT_EQ(heap_->first_data_list, a);
}

TEST_F(DiskHeapTest, StoreAndReadAcrossSizesAndReopen) {
    open_new();
    std::map<uint64_t, std::vector<uint8_t>> stored;
    for (uint64_t n : {0ull, 1ull, 175ull, 176ull, 177ull, 4096ull, 50000ull, 300000ull}) {
        auto data = pattern(n, static_cast<uint32_t>(n));
        stored[store(data)] = data;
    }
    for (const auto &[address, data] : stored)
        EXPECT_EQ(read(address), data);
    reopen();
    for (const auto &[address, data] : stored)
        EXPECT_EQ(read(address), data);
    uint8_t *first = nullptr;
    uint64_t length = 0;
    ASSERT_TRUE(ok(tl_disk_heap_read_first(heap_, log_, &first, &length)));
    EXPECT_EQ(length, 0u);  // the first stored was empty
    mem_free(first);
}

TEST_F(DiskHeapTest, FragmentedSpaceGivesSeveralSpans) {
    open_new();
    std::vector<uint64_t> small;
    for (int i = 0; i < 20; ++i)
        small.push_back(store(pattern(100, i)));  // one block each
    for (size_t i = 0; i < small.size(); i += 2)
        ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, small[i])));
    // 10 free single blocks first in address order, then the rest of the file.
    auto big = pattern(20 * (kBlock - 8), 77);
    uint64_t a = store(big);
    EXPECT_EQ(read(a), big);
    uint64_t linked = 0;
    (void)read(a, &linked);
    EXPECT_EQ(linked, 0u);
    std::string bytes = read_file(file_);
    EXPECT_EQ(be32(bytes, a + 12), 1u);  // sequence of the first span
    uint64_t next = be64(bytes, a + 4);
    ASSERT_NE(next, 0u);
    EXPECT_EQ(be32(bytes, next + 12), 2u);
    // A following span is not a data list.
    expect_error(read_error(next), 161, {"Internal reference #15E80E66.",
                                         "No data_list information found in first block_span"});
    expect_error(tl_disk_heap_verify_is_start(heap_, log_, next), 161, {"Not first block span."});
    EXPECT_TRUE(ok(tl_disk_heap_verify_is_start(heap_, log_, a)));
    reopen();
    EXPECT_EQ(read(a), big);
}

TEST_F(DiskHeapTest, CallerAddressesOutsideTheFileAre161) {
    open_new();
    uint64_t a = store(pattern(10, 1));
    uint64_t end = tl_disk_heap_get_file_size(heap_);
    char text[120];
    snprintf(text, sizeof text, "Invalid block span address %llu.", static_cast<unsigned long long>(a + 1));
    expect_error(read_error(a + 1), 161, {text});
    expect_error(read_error(end), 161, {"Attempt to read past end test heap."});
    expect_error(read_error(0), 161, {"Invalid block span address 0."});
    expect_error(tl_disk_heap_verify_is_start(heap_, log_, a + 1), 161, {text});
}

TEST_F(DiskHeapTest, LinkedListsAppendAndIncrementalDelete) {
    open_new();
    auto d0 = pattern(500, 1), d1 = pattern(600, 2), d2 = pattern(700, 3);
    uint64_t head = store(d0);
    uint64_t tail = head;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, d1.data(), d1.size())));
    uint64_t second = tail;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, d2.data(), d2.size())));
    uint64_t linked = 0;
    EXPECT_EQ(read(head, &linked), d0);
    EXPECT_EQ(linked, second);
    EXPECT_EQ(read(second, &linked), d1);
    EXPECT_EQ(linked, tail);
    EXPECT_EQ(heap_->subsequent_data_lists, 2u);

    uint64_t again = head;
    uint64_t allocated = heap_->allocated_blocks;
    expect_error(tl_disk_heap_store_incremental(heap_, log_, &again, d1.data(), d1.size()), 161,
                 {"Datalist already has linked data_list."});
    EXPECT_EQ(again, head);
    EXPECT_EQ(heap_->allocated_blocks, allocated);

    bool dropped = true;
    expect_error(tl_disk_heap_delete_incremental(heap_, log_, second, &dropped), 161,
                 {"Internal reference #94800BC9.", "Invalid incremental delete disk_address"});
    EXPECT_FALSE(dropped);
    EXPECT_EQ(read(second), d1);

    ASSERT_TRUE(ok(tl_disk_heap_delete_incremental(heap_, log_, head, &dropped)));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(heap_->initial_data_lists, 0u);
    EXPECT_EQ(heap_->subsequent_data_lists, 0u);
    EXPECT_EQ(heap_->user_data_bytes, 0u);
    EXPECT_EQ(heap_->first_data_list, 0u);
    for (uint64_t gone : {head, second, tail}) {
        char text[80];
        snprintf(text, sizeof text, "Invalid block_span header at %llu.", static_cast<unsigned long long>(gone));
        expect_error(read_error(gone), 122, {text});
    }
}

TEST_F(DiskHeapTest, OverwriteInPlaceShrinkingAndGrowing) {
    open_new();
    const uint64_t three = 2 * (kBlock - 8) + kBlock - 80;  // fills exactly three blocks
    auto original = pattern(three, 1);
    uint64_t a = store(original);
    ASSERT_EQ(span_blocks_on_disk(a), 3u);
    // Data that stops in the second block does not reach the reused span's last block.
    auto two = pattern(kBlock, 2);
    expect_error(tl_disk_heap_overwrite(heap_, log_, a, two.data(), two.size(), true), 161,
                 {"Internal reference #886BABF5.", "Too little data during overwrite"});
    EXPECT_EQ(read(a), original);
    // Data needing five blocks reuses the three and takes two more.
    uint64_t allocated = heap_->allocated_blocks;
    auto five = pattern(three + 2 * (kBlock - 8) - 40, 3);
    ASSERT_TRUE(ok(tl_disk_heap_overwrite(heap_, log_, a, five.data(), five.size(), true)));
    EXPECT_EQ(read(a), five);
    EXPECT_EQ(heap_->allocated_blocks - allocated, 2u);
    EXPECT_EQ(heap_->user_data_bytes, five.size());
    // Shrinking to exactly the first span frees the tail span.
    auto back = pattern(three, 4);
    ASSERT_TRUE(ok(tl_disk_heap_overwrite(heap_, log_, a, back.data(), back.size(), false)));
    EXPECT_EQ(read(a), back);
    EXPECT_EQ(heap_->allocated_blocks, allocated);
    EXPECT_EQ(heap_->user_data_bytes, back.size());
    ASSERT_TRUE(ok(tl_disk_heap_overwrite_first(heap_, log_, original.data(), original.size())));
    reopen();
    EXPECT_EQ(read(a), original);
}

TEST_F(DiskHeapTest, ArrayStoreLinksEveryBlockAndCountsTheGap) {
    open_new();
    std::vector<std::vector<uint8_t>> parts = {pattern(100, 1), pattern(3000, 2), pattern(0, 3), pattern(900, 4)};
    array_t *blocks = array_create(sizeof(block_t));
    for (auto &p : parts) {
        block_t b{p.empty() ? nullptr : p.data(), p.size()};
        array_append(blocks, &b);
    }
    array_t *addresses = array_create_length(sizeof(uint64_t), parts.size());
    ASSERT_TRUE(ok(tl_disk_heap_store_array(heap_, log_, blocks, addresses)));
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t a = *static_cast<uint64_t *>(array_get(addresses, i));
        uint64_t linked = 1;
        EXPECT_EQ(read(a, &linked), parts[i]);
        uint64_t expected = i + 1 < parts.size() ? *static_cast<uint64_t *>(array_get(addresses, i + 1)) : 0;
        EXPECT_EQ(linked, expected);
    }
    EXPECT_EQ(heap_->initial_data_lists, 1u);
    EXPECT_EQ(heap_->subsequent_data_lists, 3u);
    uint64_t a0 = *static_cast<uint64_t *>(array_get(addresses, 0));
    uint64_t a1 = *static_cast<uint64_t *>(array_get(addresses, 1));
    EXPECT_EQ(tl_disk_heap_stats_get(heap_->statistics, TL_DHS_ARRAY_STORES), 1);
    EXPECT_EQ(uint64_t(tl_disk_heap_stats_get(heap_->statistics, TL_DHS_ARRAY_STORE_GAP_BYTES)), a1 - a0);
    bool dropped = false;
    ASSERT_TRUE(ok(tl_disk_heap_delete_incremental(heap_, log_, a0, &dropped)));
    EXPECT_EQ(heap_->user_data_bytes, 0u);

    // One block: one initial data list, counters 4 and 5 unchanged.
    array_set_length(blocks, 1);
    array_set_length(addresses, 1);
    ASSERT_TRUE(ok(tl_disk_heap_store_array(heap_, log_, blocks, addresses)));
    uint64_t linked = 1;
    EXPECT_EQ(read(*static_cast<uint64_t *>(array_get(addresses, 0)), &linked), parts[0]);
    EXPECT_EQ(linked, 0u);
    EXPECT_EQ(tl_disk_heap_stats_get(heap_->statistics, TL_DHS_ARRAY_STORES), 1);
    array_destroy(blocks);
    array_destroy(addresses);
}

TEST_F(DiskHeapTest, AnArrayStoreFailingAtAnyWriteGivesEveryBlockBack) {
    // A write that fails (a full volume, a failing disk) in the middle of an array store:
    // the lists written before it and the one it cut short all go back to the free space,
    // without reading the unfinished list's header from the file; the heap stores again
    // and verifies clean.
    struct Case {
        int error;
        uint32_t skip, count;
    };
    // A full volume from the start, and one failing write at each place of the store.
    std::vector<Case> cases = {{ENOSPC, 0, 1000000}};
    for (uint32_t skip = 0; skip < 12; ++skip)
        cases.push_back({skip % 3 == 0 ? ENOSPC : EIO, skip, 1});
    std::vector<std::vector<uint8_t>> parts = {pattern(700, 1), pattern(3000, 2), pattern(90, 3), pattern(1500, 4)};
    array_t *blocks = array_create(sizeof(block_t));
    for (auto &p : parts) {
        block_t b{p.data(), p.size()};
        array_append(blocks, &b);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "error " << c.error << " after " << c.skip << " writes");
        std::filesystem::remove(file_);
        open_new();
        const uint64_t kept = store(pattern(500, 9));
        {
            std::lock_guard<std::mutex> hold(captured_.mutex);
            captured_.lines.clear();
        }
        const uint64_t allocated = heap_->allocated_blocks, bytes = heap_->user_data_bytes;
        array_t *addresses = array_create_length(sizeof(uint64_t), parts.size());
        plat_file_test_fail(PLAT_FILE_OP_WRITE, c.error, c.skip, c.count, 0);
        errstack_t *error = tl_disk_heap_store_array(heap_, log_, blocks, addresses);
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        array_destroy(addresses);
        if (error == nullptr) {
            // Past the store's last write: it went through.
            EXPECT_GE(c.skip, 6u);
            close();
            continue;
        }
        es_destroy(error);
        EXPECT_FALSE(logged("Unable to roll-back"));
        EXPECT_EQ(heap_->allocated_blocks, allocated);
        EXPECT_EQ(heap_->user_data_bytes, bytes);
        addresses = array_create_length(sizeof(uint64_t), parts.size());
        ASSERT_TRUE(ok(tl_disk_heap_store_array(heap_, log_, blocks, addresses)));
        const uint64_t first = *static_cast<uint64_t *>(array_get(addresses, 0));
        array_destroy(addresses);
        ASSERT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
        reopen();
        EXPECT_EQ(read(kept), pattern(500, 9));
        EXPECT_EQ(read(first), parts[0]);
        EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
        close();
    }
    array_destroy(blocks);
}

TEST_F(DiskHeapTest, DamagedDataIsRefusedNotReturned) {
    open_new();
    auto data = pattern(2000, 5);
    uint64_t a = store(data);
    patch(file_, a + kBlock + 100, "\x55");  // payload byte in the second block
    expect_error(read_error(a), 122, {"Disk heap discovered user data with an incorrect checksum."});
    patch(file_, a + 24, std::string(1, '\0'));  // span header end marker
    char text[80];
    snprintf(text, sizeof text, "Invalid block_span header at %llu.", static_cast<unsigned long long>(a));
    expect_error(read_error(a), 122, {text});
}

// A data list whose blocks all read but whose bytes fail the checksum (a write torn
// within them) is told apart from other damage; its header still gives its length and
// link, and an overwrite of the same length mends it.
TEST_F(DiskHeapTest, ADataListFailingOnlyItsChecksumIsToldApart) {
    open_new();
    const uint64_t tail = store(pattern(50, 8));
    const auto data = pattern(2000, 7);
    const uint64_t a = store(data, tail);
    EXPECT_FALSE(tl_disk_heap_fails_checksum_only(heap_, log_, a));
    patch(file_, a + kBlock + 100, "\x55");  // payload byte in the second block
    expect_error(read_error(a), 122, {"Disk heap discovered user data with an incorrect checksum."});
    EXPECT_TRUE(tl_disk_heap_fails_checksum_only(heap_, log_, a));
    uint64_t length = 0, linked = 0;
    ASSERT_TRUE(ok(tl_disk_heap_read_list_header(heap_, log_, a, &length, &linked)));
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(linked, tail);

    ASSERT_TRUE(ok(tl_disk_heap_overwrite(heap_, log_, a, data.data(), data.size(), true)));
    EXPECT_EQ(read(a, &linked), data);
    EXPECT_EQ(linked, tail);

    // A broken block marker is other damage; the headers alone still read.
    patch(file_, a + kBlock, std::string(1, '\0'));  // lead marker of the second block
    expect_error(read_error(a), 122, {"Invalid disk_block at " + std::to_string(a + kBlock) + "."});
    EXPECT_FALSE(tl_disk_heap_fails_checksum_only(heap_, log_, a));
    ASSERT_TRUE(ok(tl_disk_heap_read_list_header(heap_, log_, a, &length, &linked)));
    EXPECT_EQ(length, data.size());
    // So is a broken data-list header, and a span that starts none.
    patch(file_, a + 28, std::string(1, '\0'));
    expect_error(tl_disk_heap_read_list_header(heap_, log_, a, &length, &linked), 122,
                 {"Invalid data_list header at " + std::to_string(a) + "."});
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(tl_disk_heap_fails_checksum_only(heap_, log_, a));
    expect_error(tl_disk_heap_read_list_header(heap_, log_, a + kBlock, &length, &linked), 161,
                 {"Invalid block_span header at " + std::to_string(a + kBlock) + "."});
}

// A data-list header whose lengths point beyond the file or whose spans loop is
// damage, not an over-read or a hang.
TEST_F(DiskHeapTest, ImpossibleLengthsOnDiskAreDamage) {
    open_new();
    uint64_t a = store(pattern(3 * kBlock, 6));
    std::string bytes = read_file(file_);
    uint64_t next = be64(bytes, a + 4);
    (void)next;
    patch(file_, a + 28 + 12, std::string("\xFF\xFF\xFF\xF0", 4));  // total length
    expect_error(read_error(a), 122, {"Internal reference #813342A0.", "Too much data retrieved for data-list"});
    patch(file_, a + 28 + 12, bytes.substr(a + 28 + 12, 4));
    patch(file_, a + 20, std::string("\x7F\xFF\xFF\xFF", 4));  // block count far past the end
    expect_error(read_error(a), 122, {"Attempt to read past end test heap."});
}

TEST_F(DiskHeapTest, FullFreeListStartsAChainedList) {
    open_new(1);  // one-block free-list spans: C(1) = 15, so 14 entries
    ASSERT_EQ(tl_disk_heap_free_list_capacity(kBlock, 1), 15u);
    std::vector<uint64_t> items;
    for (int i = 0; i < 40; ++i)
        items.push_back(store(pattern(50, i)));
    uint64_t first_list = heap_->current_free_list;
    for (size_t i = 0; i < 30; i += 2)  // 15 separate runs
        ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, items[i])));
    EXPECT_EQ(heap_->free_lists, 2u);
    ASSERT_NE(heap_->current_free_list, first_list);
    EXPECT_EQ(heap_->loaded->next, first_list);
    // Freeing the neighbours of two entries merges all three.
    uwide before = array_get_length(heap_->loaded->entries);
    ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, items[29])));
    ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, items[27])));
    EXPECT_LE(array_get_length(heap_->loaded->entries), before);
    reopen(1);
    EXPECT_EQ(heap_->free_lists, 2u);
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, false, log_)));
    for (size_t i = 31; i < items.size(); ++i)
        EXPECT_EQ(read(items[i]), pattern(50, static_cast<int>(i)));
    rope_t *text = rope_create(nullptr);
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    EXPECT_TRUE(ok(tl_disk_heap_dump_free_lists(heap_, log_, stream)));
    std::string dump = rope_get_string(text);
    EXPECT_THAT(dump, HasSubstr("FREE_LIST at address " + std::to_string(first_list) + ": {\n[da "));
    // The header counts a list more than the chain holds.
    heap_->free_lists = 3;
    expect_error(tl_disk_heap_dump_free_lists(heap_, log_, stream), 121,
                 {"Freelists found does not equal free_list counter"});
    heap_->free_lists = 2;
    o_stream_destroy(stream);
    rope_destroy(text);
}

// A free list is rewritten only up to the blocks whose bytes change; the file must
// still hold exactly what a write of the whole span gives, as the list grows into
// further blocks of its span and shrinks back (stale entries zeroed), and after a reopen.
TEST_F(DiskHeapTest, FreeListRewritesMatchAWholeSpanWrite) {
    open_new(3);  // 3-block free-list spans: 220 payload bytes in the first block, so 16+ entries spill
    auto span_bytes = [&] {
        return read_file(file_).substr(heap_->current_free_list, 3 * kBlock);
    };
    auto expect_whole = [&](const char *phase) {
        SCOPED_TRACE(phase);
        std::string partial = span_bytes();
        heap_->loaded->written_bytes = 0;  // forget what the file holds: the next write covers the span
        ASSERT_TRUE(ok(tl_disk_heap_write_free_list(heap_, log_)));
        EXPECT_EQ(hex_of(span_bytes()), hex_of(partial));
    };
    std::vector<uint64_t> items;
    for (int i = 0; i < 60; ++i)
        items.push_back(store(pattern(50, i)));
    expect_whole("filled");
    for (size_t i = 0; i < items.size(); i += 2) {  // one more entry each time, written by the flush
        ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, items[i])));
        ASSERT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    }
    EXPECT_GT(array_get_length(heap_->loaded->entries), 20u);
    expect_whole("grown");
    std::vector<uint64_t> fillers;
    for (int i = 0; i < 30; ++i)
        fillers.push_back(store(pattern(50, 2000 + i)));  // each store takes a hole and writes the list
    EXPECT_LT(array_get_length(heap_->loaded->entries), 5u);
    expect_whole("shrunk");
    reopen(3);
    (void)store(pattern(50, 3000));
    expect_whole("reopened");
    for (size_t i = 1; i < items.size(); i += 2)
        EXPECT_EQ(read(items[i]), pattern(50, int(i)));
    for (size_t i = 0; i < fillers.size(); ++i)
        EXPECT_EQ(read(fillers[i]), pattern(50, 2000 + int(i)));
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, false, log_)));
}

// A loaded free list whose span holds stray bytes past its entries (outside the
// checksum) is written whole the first time, so the stray bytes are gone.
TEST_F(DiskHeapTest, StrayBytesInALoadedFreeListSpanAreOverwritten) {
    open_new(3);
    (void)store(pattern(50, 1));
    const uint64_t stray = heap_->current_free_list + 2 * kBlock + 100;  // payload of the span's last block
    close();
    patch(file_, stray, std::string(1, '\xAA'));
    reopen(3);
    EXPECT_EQ(uint8_t(read_file(file_)[stray]), 0xAAu);
    (void)store(pattern(50, 2));
    EXPECT_EQ(uint8_t(read_file(file_)[stray]), 0u);
    std::string before = read_file(file_);
    (void)store(pattern(50, 3));  // known now: only the first block changes
    std::string after = read_file(file_);
    const size_t span = heap_->current_free_list;
    EXPECT_EQ(before.substr(span + kBlock, 2 * kBlock), after.substr(span + kBlock, 2 * kBlock));
    EXPECT_NE(before.substr(span, kBlock), after.substr(span, kBlock));
}

TEST_F(DiskHeapTest, GrowsTheFileWhenTheFreeListRunsDry) {
    open_new();
    uint64_t size = tl_disk_heap_get_file_size(heap_);
    std::vector<uint64_t> items;
    for (int i = 0; i < 80; ++i)
        items.push_back(store(pattern(kBlock - 80, i)));
    EXPECT_GT(tl_disk_heap_get_file_size(heap_), size);
    EXPECT_EQ((tl_disk_heap_get_file_size(heap_) - 124) % (uint64_t(kGrowth) * kBlock), 0u);
    reopen();
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(read(items[i]), pattern(kBlock - 80, static_cast<int>(i)));
}

// A heap of few small data lists in a file grown by a large step holds disk space for
// the blocks it has written, not for the step: the step's blocks read as zeros until
// used. Through a reopen every data list reads back and the file length stays whole.
TEST_F(DiskHeapTest, GrowthStepTakesDiskSpaceOnlyForTheBlocksWritten) {
    constexpr uint32_t block = 1024;
    constexpr int32_t growth = 10240;
    uint64_t size = 0;
    ASSERT_TRUE(ok(tl_disk_heap_file_create(file_.c_str(), nullptr, block, growth, 0, log_, &size)));
    EXPECT_EQ(size, 124u + uint64_t{growth} * block);
    const auto open = [&] {
        heap_ = tl_disk_heap_create("test heap", block, growth, 0, nullptr, file_.c_str());
        ASSERT_TRUE(ok(tl_disk_heap_load(heap_, log_)));
    };
    open();
    constexpr int count = 300;
    std::vector<uint64_t> items;
    for (int i = 0; i < count; ++i) {
        uint64_t address = 0;
        auto data = pattern(100 + i, static_cast<uint32_t>(i));
        ASSERT_TRUE(ok(tl_disk_heap_store(heap_, log_, data.data(), data.size(), 0, &address)));
        items.push_back(address);
    }
    close();
    uint64_t allocation = 0, length = 0;
    ASSERT_TRUE(ok(file_get_allocation(file_.c_str(), &allocation, &length)));
    EXPECT_EQ(length, size);
    // One block per data list, the first free list's span (100 blocks) and the header,
    // rounded to the volume's blocks.
    EXPECT_LE(allocation, uint64_t{count} * block + 100u * block + 64u * 1024);
    open();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(read(items[static_cast<size_t>(i)]), pattern(100 + i, static_cast<uint32_t>(i)));
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
}

// A full volume met by a data list's write (now that the step's blocks take space only
// when written) or by the growth itself is "out of disk space", not damage: the heap
// stays writable, and what it held before reads back after a reopen.
TEST_F(DiskHeapTest, FullVolumeWhileStoringOrGrowingIsOutOfSpace) {
    const struct {
        plat_file_op op;
        int stored_first;  // data lists stored before the fault (the last one grows the file)
    } cases[] = {{PLAT_FILE_OP_WRITE, 3}, {PLAT_FILE_OP_TRUNCATE, kGrowth - 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        std::filesystem::remove(file_);
        open_new();
        std::vector<uint64_t> items;
        for (int i = 0; i < c.stored_first; ++i)
            items.push_back(store(pattern(kBlock - 80, static_cast<uint32_t>(i))));
        plat_file_test_fail(c.op, ENOSPC, 0, 1, 0);
        std::vector<errstack_t *> errors;
        for (int i = 0; i < 4; ++i) {
            auto data = pattern(kBlock - 80, 99);
            uint64_t address = 0;
            errstack_t *error = tl_disk_heap_store(heap_, log_, data.data(), data.size(), 0, &address);
            if (error == nullptr)
                continue;
            errors.push_back(error);
        }
        plat_file_test_fail(c.op, 0, 0, 0, 0);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(es_get_code(errors[0]), TL_DISK_HEAP_ERROR_DISK_FULL);
        es_destroy(errors[0]);
        EXPECT_TRUE(tl_disk_heap_is_writable(heap_));
        items.push_back(store(pattern(kBlock - 80, 1000)));
        reopen();
        for (size_t i = 0; i + 1 < items.size(); ++i)
            EXPECT_EQ(read(items[i]), pattern(kBlock - 80, static_cast<uint32_t>(i)));
        EXPECT_EQ(read(items.back()), pattern(kBlock - 80, 1000));
        close();
    }
}

TEST_F(DiskHeapTest, ReadBuffersServeAndFollowWrites) {
    open_new();
    auto data = pattern(1000, 8);
    uint64_t a = store(data);
    std::vector<uint8_t> memory(3 * kBlock);
    ASSERT_TRUE(ok(tl_disk_heap_buffer_add(heap_, log_, a, memory.size(), memory.data())));
    EXPECT_EQ(read(a), data);
    auto other = pattern(1000, 9);
    ASSERT_TRUE(ok(tl_disk_heap_overwrite(heap_, log_, a, other.data(), other.size(), false)));
    EXPECT_EQ(read(a), other);
    std::string bytes = read_file(file_);
    EXPECT_EQ(0, memcmp(memory.data(), bytes.data() + a, memory.size()));
    uint64_t hits = 0, served = 0;
    ASSERT_TRUE(ok(tl_disk_heap_buffer_remove(heap_, memory.data(), &hits, &served)));
    EXPECT_GE(hits, 2u);
    EXPECT_GT(served, 0u);
    expect_error(tl_disk_heap_buffer_remove(heap_, memory.data(), nullptr, nullptr), 50003,
                 {"No such buffer in disk heap."});
}

TEST_F(DiskHeapTest, DumpPrintsHeaderFreeListsAndReport) {
    open_new();
    (void)store(pattern(5000, 1));
    rope_t *text = rope_create(nullptr);
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    ASSERT_TRUE(ok(tl_disk_heap_dump(heap_, log_, stream)));
    std::string dump = rope_get_string(text);
    EXPECT_THAT(dump, HasSubstr("Version:                        2\nPath:                           " + file_ +
                                "\nDescription:                    test heap\nBlock Size:                     256\n"));
    EXPECT_THAT(dump, HasSubstr("Number of Free Lists:           1\n\nFREE_LIST at address 124: {\n[da "));
    EXPECT_THAT(dump, HasSubstr("}\n\nDISK HEAP STATISTICS\n--------------------\n"));
    EXPECT_THAT(dump, HasSubstr("Number of times a header write has been requested"));
    o_stream_destroy(stream);
    rope_destroy(text);
}

TEST_F(DiskHeapTest, ChangingOperationsRequireWritable) {
    make_file();
    heap_ = object();
    uint64_t address = 0;
    EXPECT_ASSERTION((void)tl_disk_heap_store(heap_, log_, "x", 1, 0, &address), "Not writable for store.");
    EXPECT_ASSERTION((void)tl_disk_heap_delete(heap_, log_, 124), "Not writable for delete.");
    EXPECT_ASSERTION((void)tl_disk_heap_flush(heap_, log_, true), "Not writable for flush.");
    expect_error(read_error(124), 132, {"Disk heap file is not open."});
}

TEST_F(DiskHeapTest, FlushRebuildsARemovedFile) {
    open_new();
    auto data = pattern(3000, 1);
    uint64_t a = store(data);
    ASSERT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    std::filesystem::remove(file_);
    ASSERT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    EXPECT_TRUE(std::filesystem::exists(file_));
    reopen();
    EXPECT_EQ(read(a), data);
}

// ---- Failed writes and syncs ---------------------------------------------------------------------

// Checks the code and that the stack's text holds `text`, then destroys the stack.
void expect_failure(errstack_t *error, int32_t code, const std::string &text) {
    ASSERT_NE(error, nullptr);
    const std::string all = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(es_get_code(error), code) << all;
    EXPECT_THAT(all, HasSubstr(text));
    es_destroy(error);
}

// After a failed write or sync the heap's syncs fail (a later fsync may return 0 though
// the failed one lost pages), until the next store or flush writes again everything
// written since the last good sync, for the next sync to take to the disk. A caller
// that noted the failure count before its writes is told they may be lost even once
// the heap is mended.
TEST_F(DiskHeapTest, AFailedWriteOrSyncFailsEverySyncUntilAStoreMendsTheHeap) {
    const struct {
        plat_file_op op;
        int error;
    } cases[] = {{PLAT_FILE_OP_SYNC, EIO}, {PLAT_FILE_OP_SYNC, ENOSPC}, {PLAT_FILE_OP_WRITE, EIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " errno " << c.error);
        std::filesystem::remove(file_);
        open_new();
        const uint64_t a = store(pattern(700, 1));
        ASSERT_TRUE(ok(tl_disk_heap_sync(heap_, log_, TL_DISK_HEAP_ANY_FAILURES)));
        const uint64_t failures = tl_disk_heap_failure_count(heap_);
        const uint64_t b = store(pattern(900, 2));  // not synced before the failure
        plat_file_test_fail(c.op, c.error, 0, 1, 0);
        auto data = pattern(500, 3);
        uint64_t address = 0;
        errstack_t *error = c.op == PLAT_FILE_OP_WRITE
                                ? tl_disk_heap_store(heap_, log_, data.data(), data.size(), 0, &address)
                                : tl_disk_heap_sync(heap_, log_, TL_DISK_HEAP_ANY_FAILURES);
        plat_file_test_fail(c.op, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        EXPECT_TRUE(tl_disk_heap_is_failed(heap_));
        EXPECT_GT(tl_disk_heap_failure_count(heap_), failures);
        // The disk works again, but a sync alone cannot tell what the failure lost.
        expect_failure(tl_disk_heap_sync(heap_, log_, TL_DISK_HEAP_ANY_FAILURES), TL_DISK_HEAP_ERROR_WRITE,
                     "not on disk since an earlier failure");
        const uint64_t d = store(pattern(1200, 4));  // mends first
        EXPECT_FALSE(tl_disk_heap_is_failed(heap_));
        EXPECT_TRUE(logged("wrote again what it wrote since an earlier failure"));
        EXPECT_TRUE(ok(tl_disk_heap_sync(heap_, log_, tl_disk_heap_failure_count(heap_))));
        expect_failure(tl_disk_heap_sync(heap_, log_, failures), TL_DISK_HEAP_ERROR_WRITE,
                     "not on disk since an earlier failure");
        reopen();
        EXPECT_EQ(read(a), pattern(700, 1));
        EXPECT_EQ(read(b), pattern(900, 2));
        EXPECT_EQ(read(d), pattern(1200, 4));
        EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
        close();
    }
}

// A disk that stays full keeps every store and flush failing as out of space; once room
// is freed the next store succeeds without a reopen, and nothing stored before is lost.
TEST_F(DiskHeapTest, AFullDiskFreedAgainLetsStoresSucceedWithoutAReopen) {
    open_new();
    std::vector<uint64_t> items;
    for (uint32_t i = 0; i < 3; ++i)
        items.push_back(store(pattern(400 + 100 * i, i)));
    ASSERT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1000000, 0);
    for (int i = 0; i < 3; ++i) {
        auto data = pattern(600, 50);
        uint64_t address = 0;
        expect_failure(tl_disk_heap_store(heap_, log_, data.data(), data.size(), 0, &address),
                     TL_DISK_HEAP_ERROR_DISK_FULL, "");
    }
    expect_failure(tl_disk_heap_flush(heap_, log_, true), TL_DISK_HEAP_ERROR_DISK_FULL,
                 "not on disk since an earlier failure");
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    items.push_back(store(pattern(800, 9)));
    EXPECT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    reopen();
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(read(items[i]), pattern(400 + 100 * i, i));
    EXPECT_EQ(read(items[3]), pattern(800, 9));
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
}

// Mending writes again: a write failing during it leaves the heap failed, and the
// next store mends it.
TEST_F(DiskHeapTest, AFailedMendLeavesTheHeapFailedForTheNextStore) {
    open_new();
    const uint64_t a = store(pattern(300, 1));
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    expect_failure(tl_disk_heap_sync(heap_, log_, TL_DISK_HEAP_ANY_FAILURES), TL_DISK_HEAP_ERROR_WRITE, "");
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1, 0);
    auto data = pattern(300, 2);
    uint64_t address = 0;
    expect_failure(tl_disk_heap_store(heap_, log_, data.data(), data.size(), 0, &address), TL_DISK_HEAP_ERROR_WRITE,
                 "not on disk since an earlier failure");
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    EXPECT_TRUE(tl_disk_heap_is_failed(heap_));
    const uint64_t b = store(pattern(300, 3));
    EXPECT_FALSE(tl_disk_heap_is_failed(heap_));
    EXPECT_TRUE(ok(tl_disk_heap_flush(heap_, log_, true)));
    reopen();
    EXPECT_EQ(read(a), pattern(300, 1));
    EXPECT_EQ(read(b), pattern(300, 3));
}

// ---- Repair ------------------------------------------------------------------------------------

struct Seen {
    std::mutex mutex;
    std::map<uint64_t, std::vector<uint8_t>> chains;  // address -> first data list's data
    std::map<uint64_t, uint64_t> linked;
    std::set<uint64_t> untrusted;  // chains given without data
    bool keep = true;
};

errstack_t *remember(void *user, bool *keep, const block_t *data, uint64_t address, uint64_t linked,
                     tl_disk_heap_t *, log_t *) {
    auto *seen = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> hold(seen->mutex);
    if (data == nullptr)
        seen->untrusted.insert(address);
    else
        seen->chains[address] = std::vector<uint8_t>(data->address, data->address + data->length);
    seen->linked[address] = linked;
    *keep = seen->keep;
    return nullptr;
}

class DiskHeapRepairTest : public DiskHeapTest {
protected:
    // Stores 40 lists of assorted sizes after a repair, so that every block it freed is
    // handed out again (the file grows); by address.
    std::map<uint64_t, std::vector<uint8_t>> store_more() {
        std::map<uint64_t, std::vector<uint8_t>> more;
        for (int k = 0; k < 40; ++k) {
            auto data = pattern(1000 + uint64_t(k) * 97, 500 + k);
            more[store(data)] = data;
        }
        return more;
    }

    // Runs a whole repair of the file with a fresh heap object left in heap_.
    errstack_t *repair(Seen *seen, uint64_t blocks_per_call = 16, int threads = 1) {
        if (heap_ != nullptr) {
            tl_disk_heap_destroy(heap_, log_);
            heap_ = nullptr;
        }
        heap_ = object();
        tl_disk_heap_repair_t *repair = tl_disk_heap_repair_create(heap_, seen != nullptr ? remember : nullptr, seen,
                                                                   nullptr, log_);
        errstack_t *error = tl_disk_heap_repair_start(repair, false, log_);
        if (error != nullptr) {
            tl_disk_heap_repair_destroy(repair);
            return error;
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                bool too_many = false;
                while (!tl_disk_heap_repair_process(repair, blocks_per_call, log_, &too_many))
                    if (too_many)
                        std::this_thread::yield();
            });
        for (auto &w : workers)
            w.join();
        error = tl_disk_heap_repair_finalise(repair, log_);
        tl_disk_heap_repair_destroy(repair);
        return error;
    }
    void damage_header() { patch(file_, 110, "\x01"); }
};

TEST_F(DiskHeapRepairTest, HeaderOnlyDamageKeepsEveryDataList) {
    open_new();
    std::map<uint64_t, std::vector<uint8_t>> items;
    for (int i = 0; i < 30; ++i) {
        auto data = pattern(50 + uint64_t(i) * 700, i);
        items[store(data)] = data;
    }
    // A chain of three, and fragmentation for multi-span data lists.
    auto c0 = pattern(400, 100), c1 = pattern(9000, 101), c2 = pattern(30, 102);
    uint64_t chain = store(c0), tail = chain;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, c1.data(), c1.size())));
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, c2.data(), c2.size())));
    int i = 0;
    for (auto it = items.begin(); it != items.end(); ++i) {
        if (i % 3 == 0) {
            ASSERT_TRUE(ok(tl_disk_heap_delete(heap_, log_, it->first)));
            it = items.erase(it);
        } else {
            ++it;
        }
    }
    auto big = pattern(40000, 200);
    items[store(big)] = big;
    const uint64_t user = heap_->user_data_bytes, initial = heap_->initial_data_lists,
                   subsequent = heap_->subsequent_data_lists, size = tl_disk_heap_get_file_size(heap_);
    close();
    damage_header();
    heap_ = object();
    errstack_t *error = tl_disk_heap_load(heap_, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 121);
    es_destroy(error);

    Seen seen;
    ASSERT_TRUE(ok(repair(&seen, 7, 3)));
    EXPECT_TRUE(tl_disk_heap_is_writable(heap_));
    EXPECT_EQ(heap_->user_data_bytes, user);
    EXPECT_EQ(heap_->initial_data_lists, initial);
    EXPECT_EQ(heap_->subsequent_data_lists, subsequent);
    EXPECT_EQ(tl_disk_heap_get_file_size(heap_), size);
    EXPECT_EQ(seen.chains.size(), initial);
    EXPECT_EQ(seen.chains[chain], c0);
    EXPECT_NE(seen.linked[chain], 0u);
    for (const auto &[address, data] : items) {
        EXPECT_EQ(seen.chains[address], data);
        EXPECT_EQ(read(address), data);
    }
    EXPECT_EQ(heap_->first_data_list, std::min(items.begin()->first, chain));
    EXPECT_FALSE(std::filesystem::exists(file_ + "_bitmap.dat"));
    // The rebuilt free lists hand out only free blocks.
    reopen();
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
    const auto more = store_more();
    for (const auto &[address, data] : items)
        EXPECT_EQ(read(address), data);
    for (const auto &[address, data] : more)
        EXPECT_EQ(read(address), data);
    EXPECT_EQ(read(chain), c0);
}

// A crash in the rewrite in place of a chain's first data list leaves its bytes failing
// the checksum with its spans, length and link whole. The chain is kept (the callback
// told it has no data), so its later data lists survive the blocks freed by the repair
// being taken again; a chain whose first data list is broken otherwise is dropped.
TEST_F(DiskHeapRepairTest, AChainWhoseFirstDataListFailsOnlyItsChecksumIsKept) {
    open_new();
    const auto kept = pattern(700, 1);
    const uint64_t single = store(kept);
    const auto t0 = pattern(400, 2), t1 = pattern(3000, 3), t2 = pattern(600, 4);
    const uint64_t torn = store(t0);
    uint64_t second = torn;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &second, t1.data(), t1.size())));
    uint64_t third = second;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &third, t2.data(), t2.size())));
    const auto b0 = pattern(300, 5), b1 = pattern(900, 6);
    const uint64_t broken = store(b0);
    uint64_t broken_tail = broken;
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &broken_tail, b1.data(), b1.size())));
    close();
    std::string bytes = read_file(file_);
    bytes[torn + 80] = static_cast<char>(bytes[torn + 80] ^ 0x20);  // payload of the first block
    bytes[broken + 28 + 15] = static_cast<char>(bytes[broken + 28 + 15] + 1);  // its recorded length
    write_file(file_, bytes);

    Seen seen;
    ASSERT_TRUE(ok(repair(&seen)));
    EXPECT_EQ(seen.untrusted, std::set<uint64_t>{torn});
    EXPECT_EQ(seen.linked[torn], second);
    EXPECT_EQ(seen.chains.count(broken), 0u);
    EXPECT_TRUE(logged("Disk heap repair found the initial data list at address " + std::to_string(torn) +
                       " failing its checksum with its structure whole; its chain is kept."));
    EXPECT_TRUE(logged("Disk heap encountered a stream at address " + std::to_string(broken) +
                       " that it could not recover."));
    EXPECT_EQ(heap_->initial_data_lists, 2u);
    EXPECT_EQ(heap_->subsequent_data_lists, 2u);
    EXPECT_EQ(heap_->user_data_bytes, kept.size() + t0.size() + t1.size() + t2.size());

    // Everything free is handed out again (the file grows): the kept chain stays whole.
    reopen();
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
    const auto more = store_more();
    uint64_t linked = 0;
    EXPECT_EQ(read(second, &linked), t1);
    EXPECT_EQ(linked, third);
    EXPECT_EQ(read(third), t2);
    EXPECT_EQ(read(single), kept);
    EXPECT_TRUE(tl_disk_heap_fails_checksum_only(heap_, log_, torn));
    for (const auto &[address, data] : more)
        EXPECT_EQ(read(address), data);
}

TEST_F(DiskHeapRepairTest, ChainsLinkedBackIntoThemselvesAreSkipped) {
    struct Case {
        const char *name;
        bool to_self;  // the subsequent list links to itself, else back to the chain's start
    };
    for (const Case &c : {Case{"self", true}, Case{"back", false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file_);
        open_new();
        auto keep_data = pattern(300, 1);
        uint64_t kept = store(keep_data);
        auto d0 = pattern(200, 2), d1 = pattern(200, 3);
        uint64_t head = store(d0), tail = head;
        ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, d1.data(), d1.size())));
        const uint64_t kept_blocks = 2;  // 300 bytes: two blocks
        close();
        // The subsequent list's linked address (data-list header offset 16 after the span header).
        uint64_t target = c.to_self ? tail : head;
        std::string link(8, '\0');
        for (int k = 0; k < 8; ++k)
            link[k] = static_cast<char>(target >> (56 - 8 * k));
        patch(file_, tail + 28 + 16, link);
        Seen seen;
        ASSERT_TRUE(ok(repair(&seen)));
        char text[120];
        snprintf(text, sizeof text, "Disk heap encountered a stream at address %llu that it could not recover.",
                 static_cast<unsigned long long>(head));
        EXPECT_TRUE(logged(text));
        EXPECT_EQ(seen.chains.size(), 1u);
        EXPECT_EQ(heap_->initial_data_lists, 1u);
        EXPECT_EQ(heap_->subsequent_data_lists, 0u);
        EXPECT_EQ(heap_->user_data_bytes, keep_data.size());
        EXPECT_EQ(read(kept), keep_data);
        // Only the kept list and the free-list span are allocated; the chain's blocks are free.
        EXPECT_EQ(heap_->allocated_blocks, kept_blocks + heap_->loaded->blocks);
        tl_disk_heap_destroy(heap_, log_);
        heap_ = nullptr;
    }
}

TEST_F(DiskHeapRepairTest, DroppingEveryChainFreesEveryBlock) {
    open_new();
    for (int i = 0; i < 10; ++i)
        (void)store(pattern(3000, i));
    close();
    // A partial block at the end is cut back.
    std::filesystem::resize_file(file_, std::filesystem::file_size(file_) + 100);
    Seen seen;
    seen.keep = false;
    ASSERT_TRUE(ok(repair(&seen)));
    EXPECT_EQ(seen.chains.size(), 10u);
    EXPECT_EQ(heap_->initial_data_lists, 0u);
    EXPECT_EQ(heap_->user_data_bytes, 0u);
    EXPECT_EQ(heap_->first_data_list, 0u);
    EXPECT_EQ(heap_->free_lists, 1u);
    EXPECT_EQ(heap_->allocated_blocks, heap_->loaded->blocks);
    EXPECT_EQ((std::filesystem::file_size(file_) - 124) % kBlock, 0u);
    reopen();
    EXPECT_TRUE(ok(tl_disk_heap_verify(heap_, true, log_)));
}

TEST_F(DiskHeapRepairTest, UnfinishedRepairIsCancelledAndLeavesTheHeapUnloadable) {
    open_new();
    for (int i = 0; i < 10; ++i)
        (void)store(pattern(3000, i));
    close();
    heap_ = object();
    tl_disk_heap_repair_t *repair = tl_disk_heap_repair_create(heap_, nullptr, nullptr, nullptr, log_);
    uint64_t scanned = 9, remaining = 9;
    tl_disk_heap_repair_get_progress(repair, &scanned, &remaining);
    EXPECT_EQ(scanned, 0u);
    EXPECT_EQ(remaining, 1u);
    ASSERT_TRUE(ok(tl_disk_heap_repair_start(repair, false, log_)));
    bool too_many = true;
    EXPECT_FALSE(tl_disk_heap_repair_process(repair, 1, log_, &too_many));
    EXPECT_FALSE(too_many);
    tl_disk_heap_repair_get_progress(repair, &scanned, &remaining);
    EXPECT_EQ(scanned, 124u + kBlock);
    expect_error(tl_disk_heap_repair_finalise(repair, log_), 171, {"Repair has been cancelled."});
    tl_disk_heap_repair_destroy(repair);
    tl_disk_heap_destroy(heap_, log_);
    heap_ = object();
    errstack_t *error = tl_disk_heap_load(heap_, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 121);
    es_destroy(error);
}

TEST_F(DiskHeapRepairTest, SurplusCallersAreTooMany) {
    open_new();
    close();
    heap_ = object();
    tl_disk_heap_repair_t *repair = tl_disk_heap_repair_create(heap_, nullptr, nullptr, nullptr, log_);
    ASSERT_TRUE(ok(tl_disk_heap_repair_start(repair, false, log_)));
    ASSERT_EQ(repair->segment_count, 1u);  // the file is one growth step
    repair->segments[0].taken = 1;         // held by another caller
    bool too_many = false;
    EXPECT_FALSE(tl_disk_heap_repair_process(repair, 4, log_, &too_many));
    EXPECT_TRUE(too_many);
    repair->segments[0].taken = 0;
    while (!tl_disk_heap_repair_process(repair, 1000, log_, &too_many)) {
    }
    EXPECT_TRUE(ok(tl_disk_heap_repair_finalise(repair, log_)));
    tl_disk_heap_repair_destroy(repair);
}

TEST_F(DiskHeapRepairTest, ScanFirstBlocksListsInitialDataLists) {
    open_new();
    uint64_t a = store(pattern(600, 1)), tail = a;
    auto more = pattern(10, 2);
    ASSERT_TRUE(ok(tl_disk_heap_store_incremental(heap_, log_, &tail, more.data(), more.size())));
    uint64_t b = store(pattern(10, 3));
    array_t *found = nullptr;
    uint64_t end = tl_disk_heap_get_file_size(heap_);
    ASSERT_TRUE(ok(tl_disk_heap_scan_first_blocks(heap_->file, log_, end, 124, 1000, kBlock, false, nullptr, &found)));
    ASSERT_EQ(array_get_length(found), 2u);  // the subsequent list is not a chain start
    EXPECT_EQ(*static_cast<uint64_t *>(array_get(found, 0)), a);
    EXPECT_EQ(*static_cast<uint64_t *>(array_get(found, 1)), b);
    array_destroy(found);
    expect_error(tl_disk_heap_scan_first_blocks(heap_->file, log_, end, end, 10, kBlock, false, nullptr, &found), 161,
                 {"Bad scan start position during disk heap scan"});
    EXPECT_EQ(found, nullptr);
}

TEST_F(DiskHeapRepairTest, StatisticsReportFormat) {
    open_new();
    (void)store(pattern(20 * kBlock, 1));  // 21 blocks in one span: recorded
    rope_t *text = rope_create(nullptr);
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    tl_disk_heap_dump_statistics(heap_, stream);
    std::string report = rope_get_string(text);
    EXPECT_EQ(report.rfind("DISK HEAP STATISTICS\n--------------------\n", 0), 0u);
    std::string label = "Number of data lists considered for block span usage";
    EXPECT_THAT(report, HasSubstr(label + std::string(76 - label.size(), ' ') + " = 1\n"));
    EXPECT_THAT(report, HasSubstr("Minimum number block spans used to store data list"));
    EXPECT_THAT(report, HasSubstr("\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"));
    o_stream_destroy(stream);
    rope_destroy(text);
}

// ---- Kill and reopen ----------------------------------------------------------------------------

// Item i of a round: its length and, once overwritten (every third item), longer data.
std::vector<uint8_t> item_data(int round, uint32_t i, bool grown) {
    uint32_t seed = uint32_t(round) * 100000 + i;
    uint64_t n = 1 + (seed * 7919u) % 20000;
    return grown ? pattern(n + 3000, seed + 50000) : pattern(n, seed);
}
bool overwritten(uint32_t i) { return i % 3 == 1; }

// The child stores (and sometimes overwrites) items until it is killed, reporting each
// item's address once its operation returned. Whatever the moment of the kill, every
// reported item reads back whole, and a repair finds nothing but whole items.
TEST_F(DiskHeapRepairTest, KilledWriterLosesNothingCommitted) {
    make_file();
    std::map<uint64_t, std::vector<uint8_t>> committed;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            tl_disk_heap_t *heap = object();
            if (tl_disk_heap_load(heap, nullptr) != nullptr)
                _exit(3);
            for (uint32_t i = 0;; ++i) {
                auto data = item_data(round, i, false);
                uint64_t address = 0;
                if (tl_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &address) != nullptr)
                    _exit(4);
                if (overwritten(i)) {
                    auto grown = item_data(round, i, true);
                    if (tl_disk_heap_overwrite(heap, nullptr, address, grown.data(), grown.size(), true) != nullptr)
                        _exit(5);
                }
                if (write(fds[1], &address, sizeof address) != sizeof address)
                    _exit(6);
            }
        }
        ::close(fds[1]);
        std::vector<uint64_t> reported;
        uint64_t address = 0;
        const size_t wanted = 5 + size_t(round) * 7;
        while (reported.size() < wanted && ::read(fds[0], &address, sizeof address) == sizeof address)
            reported.push_back(address);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (::read(fds[0], &address, sizeof address) == sizeof address)
            reported.push_back(address);  // written before the child died: committed too
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        for (uint32_t i = 0; i < reported.size(); ++i)
            committed[reported[i]] = item_data(round, i, overwritten(i));
        const uint32_t in_flight = static_cast<uint32_t>(reported.size());

        heap_ = object();
        errstack_t *error = tl_disk_heap_load(heap_, log_);
        if (error == nullptr) {
            for (const auto &[at, data] : committed)
                EXPECT_EQ(read(at), data);
        } else {
            es_destroy(error);  // killed between growing the file and writing the header
        }
        // A repair sees every committed item and nothing but whole items.
        Seen seen;
        ASSERT_TRUE(ok(repair(&seen, 32, 2)));
        for (const auto &[at, data] : seen.chains) {
            auto it = committed.find(at);
            if (it != committed.end()) {
                EXPECT_EQ(data, it->second);
                continue;
            }
            bool whole = data == item_data(round, in_flight, false) || data == item_data(round, in_flight, true);
            EXPECT_TRUE(whole) << "unexpected chain at " << at;
            if (whole)
                committed[at] = data;  // finished but not reported: kept by the repair
        }
        for (const auto &[at, data] : committed) {
            EXPECT_EQ(seen.chains.count(at), 1u) << at;
            EXPECT_EQ(read(at), data);
        }
        close();
    }
}

// ---- Read windows -------------------------------------------------------------------------

class DiskHeapWindowTest : public DiskHeapTest {
protected:
    void TearDown() override {
        tl_disk_heap_window_release(&window_);
        DiskHeapTest::TearDown();
    }
    // Stores `parts` as one chain; the data lists' addresses, first to last.
    std::vector<uint64_t> store_chain(const std::vector<std::vector<uint8_t>> &parts) {
        array_t *blocks = array_create(sizeof(block_t));
        for (auto &p : parts) {
            block_t b{p.empty() ? nullptr : const_cast<uint8_t *>(p.data()), p.size()};
            array_append(blocks, &b);
        }
        array_t *addresses = array_create_length(sizeof(uint64_t), parts.size());
        EXPECT_TRUE(ok(tl_disk_heap_store_array(heap_, log_, blocks, addresses)));
        std::vector<uint64_t> out;
        for (size_t i = 0; i < parts.size(); ++i)
            out.push_back(*static_cast<uint64_t *>(array_get(addresses, i)));
        array_destroy(blocks);
        array_destroy(addresses);
        return out;
    }
    errstack_t *window_read(uint64_t address, std::vector<uint8_t> *out, uint64_t *linked = nullptr) {
        uint8_t *data = nullptr;
        uint64_t length = 7, link = 7;
        errstack_t *error = tl_disk_heap_read_linked_window(heap_, log_, address, &window_, &data, &length, &link);
        if (error != nullptr) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(length, 0u);
        }
        if (out != nullptr)
            out->assign(data, data + length);
        mem_free(data);
        if (linked != nullptr)
            *linked = link;
        return error;
    }
    int64_t file_reads() { return tl_disk_heap_stats_get(heap_->statistics, TL_DHS_READS); }

    tl_disk_heap_window_t window_{};
};

TEST_F(DiskHeapWindowTest, AChainOfSmallDataListsCostsOneRead) {
    open_new();
    const std::vector<std::vector<uint8_t>> parts = {pattern(136, 1), pattern(152, 2), pattern(40, 3)};
    const std::vector<uint64_t> addresses = store_chain(parts);
    // Stored last to first: the linked data lists lie below the first.
    ASSERT_LT(addresses[1], addresses[0]);
    const int64_t before = file_reads();
    uint64_t next = addresses[0];
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<uint8_t> data;
        ASSERT_TRUE(ok(window_read(next, &data, &next)));
        EXPECT_EQ(data, parts[i]) << i;
    }
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(file_reads() - before, 1);
    // The same chain without a window: a read per data list.
    const int64_t plain = file_reads();
    for (uint64_t a : addresses)
        read(a);
    EXPECT_EQ(file_reads() - plain, 3);
}

TEST_F(DiskHeapWindowTest, ReadsOfAnyLengthAndPlaceEqualPlainReads) {
    open_new();
    struct Case {
        const char *name;
        uint64_t length;
    };
    // One block, a span within the window, a span longer than the window, empty.
    const Case cases[] = {{"one block", 100}, {"three blocks", 600}, {"past the window", 20000}, {"empty", 0}};
    std::vector<uint64_t> addresses;
    for (const Case &c : cases)
        addresses.push_back(store(pattern(c.length, static_cast<uint32_t>(c.length))));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<uint8_t> data;
        ASSERT_TRUE(ok(window_read(addresses[i], &data))) << cases[i].name;
        EXPECT_EQ(data, read(addresses[i])) << cases[i].name;
        EXPECT_EQ(data.size(), cases[i].length) << cases[i].name;
    }
    // The lowest data list and the last one, read in turn through one window, and a
    // data list in the file's last block (the window stops at the end of the file).
    const uint64_t last = store(pattern(50, 9));
    ASSERT_TRUE(ok(tl_disk_heap_set_file_length(heap_, log_, last + kBlock)));
    for (uint64_t a : {addresses[0], last, addresses[0]}) {
        std::vector<uint8_t> data;
        ASSERT_TRUE(ok(window_read(a, &data)));
        EXPECT_EQ(data, read(a));
    }
}

TEST_F(DiskHeapWindowTest, AWriteAfterTheWindowWasReadIsSeen) {
    open_new();
    const std::vector<uint64_t> addresses = store_chain({pattern(100, 1), pattern(100, 2)});
    std::vector<uint8_t> data;
    ASSERT_TRUE(ok(window_read(addresses[0], &data)));
    const std::vector<uint8_t> changed = pattern(100, 3);
    ASSERT_TRUE(ok(tl_disk_heap_overwrite(heap_, log_, addresses[1], changed.data(), changed.size(), true)));
    const int64_t before = file_reads();
    ASSERT_TRUE(ok(window_read(addresses[1], &data)));
    EXPECT_EQ(data, changed);
    EXPECT_EQ(file_reads() - before, 1);
    // A heap closed and opened again is not the one the window was read from.
    reopen();
    ASSERT_TRUE(ok(window_read(addresses[1], &data)));
    EXPECT_EQ(data, changed);
}

TEST_F(DiskHeapWindowTest, DamageGivesThePlainReadsError) {
    // The second data list of a chain (one block: span header, data list header, lead
    // marker, 100 bytes, end marker) with one byte flipped, or read at an address
    // that is no block start.
    struct Case {
        const char *name;
        int flipped;  // offset in the block; -1: none
        bool off_block;
    };
    const Case cases[] = {
        {"span header magic", 0, false},     {"data list header", 28, false}, {"lead marker", 72, false},
        {"payload byte", 120, false},        {"end marker", 176, false},      {"not a block start", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file_);
        open_new();
        const std::vector<uint64_t> addresses = store_chain({pattern(100, 1), pattern(100, 2)});
        close();
        if (c.flipped >= 0) {
            const uint64_t at = addresses[1] + static_cast<uint64_t>(c.flipped);
            patch(file_, at, std::string(1, static_cast<char>(read_file(file_)[at] ^ 0xFF)));
        }
        reopen();
        const uint64_t target = c.off_block ? addresses[1] + 1 : addresses[1];
        uint8_t *data = nullptr;
        uint64_t length = 0, link = 0;
        errstack_t *plain = tl_disk_heap_read_linked(heap_, log_, target, &data, &length, &link, nullptr);
        ASSERT_NE(plain, nullptr);
        // Cold, and with the window already holding the damaged block.
        for (bool warm : {false, true}) {
            tl_disk_heap_window_release(&window_);
            if (warm) {
                ASSERT_TRUE(ok(window_read(addresses[0], nullptr)));
            }
            errstack_t *windowed = window_read(target, nullptr);
            ASSERT_NE(windowed, nullptr) << warm;
            EXPECT_EQ(es_get_code(windowed), es_get_code(plain)) << warm;
            EXPECT_STREQ(es_text(windowed, ES_STYLE_ONE_LINE), es_text(plain, ES_STYLE_ONE_LINE)) << warm;
            es_destroy(windowed);
        }
        es_destroy(plain);
        tl_disk_heap_window_release(&window_);
        close();
    }
}

TEST_F(DiskHeapWindowTest, AFailingReadIsReportedAndTheNextReadSucceeds) {
    open_new();
    const std::vector<uint64_t> addresses = store_chain({pattern(100, 1), pattern(100, 2)});
    errstack_t *failed =
        tl_test::while_failing(PLAT_FILE_OP_READ, EIO, 0, 1, [&] { return window_read(addresses[0], nullptr); });
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(es_get_code(failed), TL_DISK_HEAP_ERROR_READ) << es_text(failed, ES_STYLE_ONE_LINE);
    es_destroy(failed);
    EXPECT_EQ(window_.bytes, nullptr);
    std::vector<uint8_t> data;
    uint64_t next = 0;
    ASSERT_TRUE(ok(window_read(addresses[0], &data, &next)));
    EXPECT_EQ(data, pattern(100, 1));
    ASSERT_TRUE(ok(window_read(next, &data)));
    EXPECT_EQ(data, pattern(100, 2));
}

}  // namespace

}  // namespace tl_disk_heap_test
