// Write-behind and read-ahead caches over a recording back end.
#include "pgnracache.h"

#include "versioned_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <cstring>
#include <vector>

namespace pgnracache_test {

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSize = 16 * kMiB;

// A back end over an image in memory that records every call as {offset, length}.
struct Backend {
    std::vector<uint8_t> image;
    uint64_t image_size = 0;  // reads stop here
    std::vector<std::pair<uint64_t, uint64_t>> writes, reads;
    int fail = 0;  // status of the next calls
    int read_delay_us = 0;  // each read takes this long: windows stay in flight
    std::mutex lock;  // the image, as a store serialises a read and a change of the same bytes

    static int write_cb(const void *data, uint64_t offset, uint64_t length, void *cookie) {
        auto *b = static_cast<Backend *>(cookie);
        if (b->fail != 0) return b->fail;
        b->writes.emplace_back(offset, length);
        if (b->image.size() < offset + length) b->image.resize(offset + length);
        std::memcpy(b->image.data() + offset, data, length);
        b->image_size = std::max(b->image_size, offset + length);
        return 0;
    }
    static int read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read) {
        auto *b = static_cast<Backend *>(cookie);
        if (b->fail != 0) return b->fail;
        if (b->read_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(b->read_delay_us));
        std::lock_guard<std::mutex> hold(b->lock);
        b->reads.emplace_back(offset, length);
        *read = offset >= b->image_size ? 0 : std::min(length, b->image_size - offset);
        if (*read > 0) std::memcpy(buffer, b->image.data() + offset, *read);
        return 0;
    }
};

struct WriteCache {
    Backend backend;
    write_behind_cache_t *cache = write_behind_cache_create(kSize, Backend::write_cb, &backend);
    ~WriteCache() { write_behind_cache_free(cache); }
};

struct ReadCache {
    explicit ReadCache(uint64_t image_size) {
        backend.image.resize(image_size);
        for (uint64_t i = 0; i < image_size; i++) backend.image[i] = uint8_t(i * 7 + i / 251);
        backend.image_size = image_size;
    }
    ~ReadCache() { read_ahead_cache_free(cache); }
    Backend backend;
    read_ahead_cache_t *cache = read_ahead_cache_create(kSize, Backend::read_cb, &backend);
};

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

}  // namespace

TEST(WriteBehindCache, CoalescesContiguousWritesIntoOneBackEndWrite) {
    WriteCache w;
    std::vector<uint8_t> piece(64 * 1024);
    for (uint64_t i = 0; i < 256; i++) {
        std::memset(piece.data(), int(i), piece.size());
        ASSERT_EQ(write_behind_cache_write_gp(w.cache, piece.data(), i * piece.size(), piece.size()), 0);
        if (i < 255) {
            EXPECT_TRUE(w.backend.writes.empty()) << i;
        }
    }
    EXPECT_EQ(w.backend.writes, (Calls{{0, 16777216}}));
    EXPECT_EQ(w.backend.image[16777215], 255);
    EXPECT_EQ(write_behind_cache_held(w.cache), 0u);
}

TEST(WriteBehindCache, OverflowWritesFullBufferAndKeepsTheRest) {
    WriteCache w;
    std::vector<uint8_t> ten(10 * kMiB, 1);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, ten.data(), 0, ten.size()), 0);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, ten.data(), 10 * kMiB, ten.size()), 0);
    EXPECT_EQ(w.backend.writes, (Calls{{0, 16777216}}));
    EXPECT_EQ(write_behind_cache_held(w.cache), 4 * kMiB);
    EXPECT_EQ(w.cache->start_offset, 16777216u);
    EXPECT_EQ(w.cache->end_offset, 20 * kMiB);
}

TEST(WriteBehindCache, LargeWritesGoStraightThroughAndGapsFlushFirst) {
    WriteCache w;
    std::vector<uint8_t> data(20 * kMiB, 2);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 0, 100), 0);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 100, data.size()), 0);
    EXPECT_EQ(w.backend.writes, (Calls{{0, 100}, {100, 20 * kMiB}}));
    EXPECT_EQ(write_behind_cache_held(w.cache), 0u);
    EXPECT_EQ(w.cache->end_offset, 100 + 20 * kMiB);

    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 5000, 10), 0);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 0, 10), 0);  // a gap backwards
    EXPECT_EQ(w.backend.writes.back(), (std::pair<uint64_t, uint64_t>{5000, 10}));
    EXPECT_EQ(w.cache->start_offset, 0u);
    ASSERT_EQ(write_behind_cache_flush(w.cache), 0);
    EXPECT_EQ(w.backend.writes.back(), (std::pair<uint64_t, uint64_t>{0, 10}));
}

// A cache holds no buffer before it is used and a small run only a small one: opening and
// writing a small file maps no whole buffers. Runs that grow past the first buffer keep their
// bytes.
TEST(WriteBehindCache, BuffersGrowWithTheHeldRun) {
    WriteCache w;
    EXPECT_EQ(w.cache->buffer, nullptr);
    ReadCache r(1000);
    EXPECT_EQ(r.cache->buffer, nullptr);
    std::vector<uint8_t> data(3 * kMiB);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + i / 4099);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 0, 1000), 0);
    EXPECT_LE(w.cache->capacity, 64u << 10);
    for (uint64_t at = 1000; at < data.size(); at += 70000)
        ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data() + at, at, std::min<uint64_t>(70000, data.size() - at)),
                  0);
    EXPECT_LT(w.cache->capacity, kSize);
    EXPECT_TRUE(w.backend.writes.empty());
    ASSERT_EQ(write_behind_cache_flush(w.cache), 0);
    EXPECT_EQ(w.backend.writes, (Calls{{0, data.size()}}));
    EXPECT_EQ(w.backend.image, data);
    std::vector<uint8_t> buf(100);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, buf.size(), &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_NE(r.cache->buffer, nullptr);
}

TEST(WriteBehindCache, ZeroLengthAndNoCacheAreInvalid) {
    WriteCache w;
    uint8_t byte = 0;
    EXPECT_EQ(write_behind_cache_write_gp(w.cache, &byte, 0, 0), EINVAL);
    EXPECT_EQ(write_behind_cache_write_gp(nullptr, &byte, 0, 1), EINVAL);
}

TEST(WriteBehindCache, FailedFlushKeepsTheHeldBytes) {
    WriteCache w;
    std::vector<uint8_t> data(1000, 3);
    ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 0, data.size()), 0);
    w.backend.fail = EIO;
    EXPECT_EQ(write_behind_cache_flush(w.cache), EIO);
    EXPECT_EQ(write_behind_cache_write_gp(w.cache, data.data(), 9999, 1), EIO);  // the gap flush fails
    EXPECT_EQ(write_behind_cache_held(w.cache), 1000u);
    w.backend.fail = 0;
    EXPECT_EQ(write_behind_cache_flush(w.cache), 0);
    EXPECT_EQ(w.backend.writes, (Calls{{0, 1000}}));
}

// A back end that stores the first `take` bytes of a run (a BLOB finished before the store the
// server refused) and then fails, reporting what it took; afterwards it stores whole runs.
struct PartialBackend {
    write_behind_cache_t *cache = nullptr;
    uint64_t take = 0;
    int fail = 0;
    Calls writes;  // what reached storage
    static int write_cb(const void *, uint64_t offset, uint64_t length, void *cookie) {
        auto *b = static_cast<PartialBackend *>(cookie);
        if (b->fail == 0) {
            b->writes.emplace_back(offset, length);
            return 0;
        }
        const uint64_t took = std::min(b->take, length);
        if (took > 0) b->writes.emplace_back(offset, took);
        write_behind_cache_taken(b->cache, took);
        return b->fail;
    }
};

// Bytes the back end took before it failed are not held any more: however the retried flush
// comes (a flush, a gap, a full buffer), every byte reaches storage once.
TEST(WriteBehindCache, RetriedFlushStoresOnlyWhatTheFailedOneDidNotTake) {
    struct Case {
        const char *name;
        uint64_t held, take;
        int retry;  // 0 flush, 1 a write after a gap, 2 writes that fill the buffer
    };
    for (const Case &c : {Case{"part taken, flush", 1000, 300, 0}, Case{"nothing taken, flush", 1000, 0, 0},
                          Case{"all taken, flush", 1000, 1000, 0}, Case{"part taken, gap", 5 * kMiB, kMiB, 1},
                          Case{"part taken, full buffer", 3 * kMiB, 2 * kMiB, 2}}) {
        PartialBackend b;
        b.cache = write_behind_cache_create(kSize, PartialBackend::write_cb, &b);
        ASSERT_NE(b.cache, nullptr);
        std::vector<uint8_t> data(kSize, 9);
        ASSERT_EQ(write_behind_cache_write_gp(b.cache, data.data(), 0, c.held), 0) << c.name;
        b.fail = ENOSPC;
        b.take = c.take;
        EXPECT_EQ(write_behind_cache_flush(b.cache), ENOSPC) << c.name;
        EXPECT_EQ(write_behind_cache_held(b.cache), c.held - c.take) << c.name;
        b.fail = 0;
        uint64_t end = c.held;
        if (c.retry == 0) {
            EXPECT_EQ(write_behind_cache_flush(b.cache), 0) << c.name;
        } else if (c.retry == 1) {
            ASSERT_EQ(write_behind_cache_write_gp(b.cache, data.data(), 2 * kSize, 10), 0) << c.name;
        } else {
            // The held rest and these fill the buffer exactly: it is stored whole.
            const uint64_t fill = kSize - (c.held - c.take);
            ASSERT_EQ(write_behind_cache_write_gp(b.cache, data.data(), end, fill), 0) << c.name;
            end += fill;
        }
        // Every byte of [0, end) stored once, in order.
        uint64_t at = 0;
        for (const auto &[offset, length] : b.writes) {
            if (offset >= 2 * kSize) continue;  // the write after the gap, still held or stored
            EXPECT_EQ(offset, at) << c.name;
            at = offset + length;
        }
        EXPECT_EQ(at, end) << c.name;
        write_behind_cache_free(b.cache);
    }
}

TEST(ReadAheadCache, OneWindowServesSequentialReads) {
    ReadCache r(32 * kMiB);
    std::vector<uint8_t> buf(4096);
    for (uint64_t i = 0; i < 4096; i++) {
        uint64_t got = 0;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), i * 4096, 4096, &got), 0);
        ASSERT_EQ(got, 4096u);
        ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + i * 4096, 4096)) << i;
    }
    EXPECT_EQ(r.backend.reads, (Calls{{0, 16777216}}));
}

TEST(ReadAheadCache, ReadsAcrossTheWindowEndRefillAndStopAtEof) {
    ReadCache r(kSize + 1000);
    std::vector<uint8_t> buf(8192);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), kSize - 4096, 8192, &got), 0);
    EXPECT_EQ(got, 4096u + 1000u);
    EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + kSize - 4096, got));
    EXPECT_EQ(r.cache->eof, 1);
    const size_t calls = r.backend.reads.size();
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), kSize + 1000, 10, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(r.backend.reads.size(), calls);  // nothing asked past eof
}

TEST(ReadAheadCache, BackwardsReadRefillsFromTheOffset) {
    ReadCache r(kSize * 2);
    std::vector<uint8_t> buf(100);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 4096, 100, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 1000, 100, &got), 0);
    EXPECT_EQ(r.backend.reads, (Calls{{4096, kSize}, {1000, kSize}}));
    EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + 1000, 100));
}

TEST(ReadAheadCache, LargeReadsBypassTheWindowAndZeroLengthIsInvalid) {
    ReadCache r(kSize * 2);
    std::vector<uint8_t> buf(kSize + 1);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, buf.size(), &got), 0);
    EXPECT_EQ(got, buf.size());
    EXPECT_EQ(r.cache->end_offset, 0u);
    EXPECT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, 0, &got), EINVAL);
    EXPECT_EQ(read_ahead_cache_read_gp(nullptr, buf.data(), 0, 1, &got), EINVAL);
    r.backend.fail = EIO;
    EXPECT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, 10, &got), EIO);
}

TEST(ReadAheadCache, WritesAndTruncationsCutOrDropTheWindow) {
    struct Case {
        bool truncate;
        uint64_t o, n;  // write range, or the new size
        uint64_t start, end;
    };
    const Case cases[] = {
        {false, 50, 100, 0, 0},                     // inside: dropped
        {false, kSize - 16, 100, 0, kSize - 16},    // from inside to past the end: cut
        {false, kSize, 10, 0, 0},                   // at the end: dropped
        {false, 0, 0, 0, kSize},                    // nothing written: kept
        {false, UINT64_MAX - 5, 10, 0, kSize},      // overflowing range: kept
        {true, 1000, 0, 0, 1000},                   // truncation inside: cut
        {true, kSize, 0, 0, 0},                     // truncation at the end: dropped
        {true, UINT64_MAX, 0, 0, kSize},            // no size: kept
    };
    for (const Case &c : cases) {
        ReadCache r(kSize * 2);
        uint8_t byte;
        uint64_t got = 0;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), 0);
        r.cache->eof = 1;
        if (c.truncate) {
            read_ahead_cache_invalidate_for_truncate(r.cache, c.o);
        } else {
            read_ahead_cache_invalidate_for_write(r.cache, c.o, c.n);
        }
        EXPECT_EQ(r.cache->start_offset, c.start) << c.o;
        EXPECT_EQ(r.cache->end_offset, c.end) << c.o;
    }
}

// ---- Background work ---------------------------------------------------------------------------

namespace {

// The recording back end behind a lock, with a gate that holds back-end writes until opened:
// the helper thread calls it while the test thread goes on.
struct GatedBackend {
    std::mutex mutex;
    std::condition_variable opened;
    bool gate = true;  // open
    Backend backend;

    void close_gate() {
        std::lock_guard<std::mutex> lock(mutex);
        gate = false;
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gate = true;
        }
        opened.notify_all();
    }
    Calls writes() {
        std::lock_guard<std::mutex> lock(mutex);
        return backend.writes;
    }
    static int write_cb(const void *data, uint64_t offset, uint64_t length, void *cookie) {
        auto *g = static_cast<GatedBackend *>(cookie);
        std::unique_lock<std::mutex> lock(g->mutex);
        g->opened.wait(lock, [g] { return g->gate; });
        return Backend::write_cb(data, offset, length, &g->backend);
    }
};

}  // namespace

// A full buffer goes to the helper thread and the next writes fill the other one meanwhile;
// the back end sees the same calls, in order, as without background stores.
TEST(WriteBehindCacheBackground, FillsTheNextBufferWhileTheLastIsStored) {
    GatedBackend g;
    write_behind_cache_t *cache = write_behind_cache_create(kSize, GatedBackend::write_cb, &g);
    ASSERT_EQ(write_behind_cache_start_background(cache), 0);
    std::vector<uint8_t> piece(kMiB);
    g.close_gate();
    for (uint64_t i = 0; i < 20; i++) {  // the first 16 MiB wait at the gate
        std::memset(piece.data(), int(i + 1), piece.size());
        ASSERT_EQ(write_behind_cache_write_gp(cache, piece.data(), i * kMiB, kMiB), 0) << i;
    }
    EXPECT_EQ(write_behind_cache_held(cache), 4 * kMiB);
    EXPECT_TRUE(g.writes().empty());
    g.open_gate();
    ASSERT_EQ(write_behind_cache_flush(cache), 0);
    EXPECT_EQ(g.writes(), (Calls{{0, kSize}, {kSize, 4 * kMiB}}));
    for (uint64_t i = 0; i < 20; i++) EXPECT_EQ(g.backend.image[i * kMiB + 7], uint8_t(i + 1)) << i;
    write_behind_cache_free(cache);
}

// A background store that fails lost bytes already reported written: every later write and
// flush says so, and nothing more is taken.
TEST(WriteBehindCacheBackground, AFailedStoreSticks) {
    Backend backend;
    write_behind_cache_t *cache = write_behind_cache_create(kSize, Backend::write_cb, &backend);
    ASSERT_EQ(write_behind_cache_start_background(cache), 0);
    std::vector<uint8_t> data(kSize, 5);
    backend.fail = ENOSPC;
    ASSERT_EQ(write_behind_cache_write_gp(cache, data.data(), 0, kSize), 0);  // handed over
    EXPECT_EQ(write_behind_cache_wait(cache), ENOSPC);
    backend.fail = 0;
    EXPECT_EQ(write_behind_cache_write_gp(cache, data.data(), kSize, 10), ENOSPC);
    EXPECT_EQ(write_behind_cache_flush(cache), ENOSPC);
    EXPECT_EQ(write_behind_cache_held(cache), 0u);
    EXPECT_TRUE(backend.writes.empty());
    write_behind_cache_free(cache);
}

// Sequential reads fetch the next window on the helper thread, in pieces; every byte read is
// the image's and each is asked of the back end once.
TEST(ReadAheadCachePrefetch, SequentialReadsFetchTheNextWindowAhead) {
    ReadCache r(3 * kSize + 12345);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    std::vector<uint8_t> buf(128 * 1024);
    uint64_t at = 0, got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0);
    read_ahead_cache_wait(r.cache);  // the first window; the next starts with the next read
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), got, buf.size(), &got), 0);
    read_ahead_cache_wait(r.cache);
    ASSERT_FALSE(r.backend.reads.empty());
    EXPECT_EQ(r.backend.reads.back().first + r.backend.reads.back().second, 2 * kSize) << "the next window is in";
    for (at = 2 * buf.size(); got > 0; at += got) {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0) << at;
        ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + at, got)) << at;
    }
    EXPECT_EQ(at, 3 * kSize + 12345);
    EXPECT_EQ(r.cache->eof, 1);
    read_ahead_cache_wait(r.cache);
    // Contiguous pieces up to the image's end, then perhaps one probe at the end itself.
    Calls reads = r.backend.reads;
    if (reads.size() > 1 && reads.back().first == 3 * kSize + 12345) reads.pop_back();
    uint64_t next = 0;
    for (const auto &[offset, length] : reads) {
        EXPECT_EQ(offset, next) << "asked twice or skipped";
        next = offset + length;
    }
    EXPECT_GE(next, 3 * kSize + 12345);
}

// A window that comes back short ends the image there: reads that reach that end ask the back
// end nothing more (a small file costs one back-end read), until a write moves the end.
TEST(ReadAheadCachePrefetch, AShortWindowEndsTheImageWithoutAskingAgain) {
    ReadCache r(6);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    std::vector<uint8_t> buf(128 * 1024);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, buf.size(), &got), 0);
    ASSERT_EQ(got, 6u);
    EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data(), 6));
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 6, buf.size(), &got), 0);
    EXPECT_EQ(got, 0u);
    read_ahead_cache_wait(r.cache);
    ASSERT_EQ(r.backend.reads.size(), 1u);
    EXPECT_EQ(r.backend.reads[0].first, 0u);

    const uint8_t more[4] = {1, 2, 3, 4};
    ASSERT_EQ(Backend::write_cb(more, 6, sizeof more, &r.backend), 0);
    read_ahead_cache_invalidate_for_write(r.cache, 6, sizeof more);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 6, buf.size(), &got), 0);
    ASSERT_EQ(got, 4u);
    EXPECT_EQ(0, std::memcmp(buf.data(), more, 4));
}

// A read returns with the piece it needs; the rest of its window comes in behind it and serves
// the later reads from memory.
TEST(ReadAheadCachePrefetch, AReadWaitsOnlyForItsPiece) {
    ReadCache r(2 * kSize);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 100, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[100]);
    read_ahead_cache_wait(r.cache);
    EXPECT_EQ(r.cache->end_offset - r.cache->start_offset, kSize);
    r.backend.fail = EIO;  // everything is in memory now
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 100 + kSize - 1, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[100 + kSize - 1]);
    r.backend.fail = 0;
}

// Reads far apart fetch nothing ahead; a write drops a prefetched window, so the next read
// sees the new bytes; a failing back end is reported by the read that needs its bytes.
TEST(ReadAheadCachePrefetch, RandomReadsDoNotPrefetchAndWritesDropThePrefetchedWindow) {
    ReadCache r(4 * kSize);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 3 * kSize, 1, &got), 0);
    read_ahead_cache_wait(r.cache);
    for (const auto &call : r.backend.reads) EXPECT_GE(call.first, 3 * kSize) << "the first read is not sequential";
    // Far from the last read: one block around it, nothing more.
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 5, 1, &got), 0);
    read_ahead_cache_wait(r.cache);
    EXPECT_EQ(r.backend.reads.back(), (std::pair<uint64_t, uint64_t>{0, PGNRACACHE_RANDOM_BLOCK}));
    const size_t calls = r.backend.reads.size();
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 6, 1, &got), 0);  // in the block
    read_ahead_cache_wait(r.cache);  // and no window fetched ahead of the one far away
    EXPECT_EQ(r.backend.reads.size(), calls);
    EXPECT_EQ(byte, r.backend.image[6]);
    // Past the block, sequential again: a window and the one after it.
    const uint64_t from = PGNRACACHE_RANDOM_BLOCK;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, from, 1, &got), 0);
    read_ahead_cache_wait(r.cache);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, from + 1, 1, &got), 0);  // the window is in: prefetch
    read_ahead_cache_wait(r.cache);
    EXPECT_EQ(r.backend.reads.back().first + r.backend.reads.back().second, from + 2 * kSize);
    r.backend.image[from + kSize] = uint8_t(~r.backend.image[from + kSize]);
    read_ahead_cache_invalidate_for_write(r.cache, from + kSize, 1);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, from + kSize, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[from + kSize]);
    read_ahead_cache_wait(r.cache);

    r.backend.fail = EIO;
    EXPECT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), EIO);
    r.backend.fail = 0;
}

// Random reads cost one block each and read again what a write or truncation changed; a block
// where the image ends reads short.
TEST(ReadAheadCache, RandomReadsReadOneBlockEachAndKeepRecentOnes) {
    for (const bool prefetch : {false, true}) {
        ReadCache r(8 * kSize + 100);
        if (prefetch) {
            ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
        }
        std::vector<uint8_t> buf(8192);
        uint64_t got = 0;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, 1, &got), 0);  // the first: a window
        read_ahead_cache_wait(r.cache);
        r.backend.reads.clear();
        const uint64_t block = PGNRACACHE_RANDOM_BLOCK;
        // A read across two blocks, far from the window.
        const uint64_t o = 5 * kSize + 3 * block - 100;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o, 4096, &got), 0);
        EXPECT_EQ(got, 4096u);
        EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + o, 4096));
        EXPECT_EQ(r.backend.reads, (Calls{{o - block + 100, 2 * block}})) << prefetch;  // one run for both
        // Read again elsewhere in both blocks: no back-end call.
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o - 1000, 2000, &got), 0);
        EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + o - 1000, 2000));
        read_ahead_cache_wait(r.cache);  // nor a window after the one far away
        EXPECT_EQ(r.backend.reads.size(), 1u);
        // A write drops the blocks: the changed byte is read anew.
        r.backend.image[o] = uint8_t(~r.backend.image[o]);
        read_ahead_cache_invalidate_for_write(r.cache, o, 1);
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o, 1, &got), 0);
        EXPECT_EQ(buf[0], r.backend.image[o]);
        read_ahead_cache_wait(r.cache);
        // Near the image's end the block is short and so is the read.
        const uint64_t end = 8 * kSize + 100;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), end - 50, 4096, &got), 0);
        EXPECT_EQ(got, 50u);
        EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + end - 50, 50));
        // Truncated below a kept block: its bytes are read again.
        r.backend.image_size = end - 60;
        read_ahead_cache_invalidate_for_truncate(r.cache, end - 60);
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), end - 70, 4096, &got), 0);
        EXPECT_EQ(got, 10u);
        // Many blocks: only the most recent are kept. Reads 1.5 MiB apart, 64 to a sweep over
        // the image, each sweep a few blocks further on.
        r.backend.reads.clear();
        const auto hop = [&](uint64_t i) { return kSize + i % 64 * 3 * kMiB / 2 + i / 64 * 3 * block; };
        for (uint64_t i = 0; i <= PGNRACACHE_RANDOM_BLOCKS; i++)
            ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), hop(i), 1, &got), 0);
        EXPECT_EQ(r.backend.reads.size(), PGNRACACHE_RANDOM_BLOCKS + 1);
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), hop(PGNRACACHE_RANDOM_BLOCKS), 1, &got), 0);
        EXPECT_EQ(r.backend.reads.size(), PGNRACACHE_RANDOM_BLOCKS + 1);  // the newest is kept
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), hop(1), 1, &got), 0);
        EXPECT_EQ(r.backend.reads.size(), PGNRACACHE_RANDOM_BLOCKS + 1);  // and the second oldest
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), hop(0), 1, &got), 0);
        EXPECT_EQ(r.backend.reads.size(), PGNRACACHE_RANDOM_BLOCKS + 2);  // the oldest is gone
    }
}

// A run read from a block no run held may reach over later runs: reads inside it are served
// by whichever run holds them, and a run read again at a kept run's offset replaces it.
TEST(ReadAheadCache, RandomRunsOverlappingKeptOnesServeWhatTheyHold) {
    ReadCache r(8 * kSize);
    std::vector<uint8_t> buf(64 << 10);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, 1, &got), 0);  // the first: a window
    const uint64_t x = 5 * kSize, block = PGNRACACHE_RANDOM_BLOCK;
    struct Case {
        uint64_t at, length;
        size_t reads;  // back-end reads so far
    };
    const Case cases[] = {
        {x + 20 * 1024 + 5, 100, 1},  // one block
        {x + 60 * 1024, 100, 2},      // another
        {x, 64 << 10, 3},             // one run over both
        {x + 40 * 1024 + 7, 3000, 3}, // past the later small run's end: the long one
        {x + 21 * 1024, 2000, 3},     // in both
        {x + 63 * 1024, 2048, 4},     // the last KiB is past every run
        {x + 64 * 1024 + 10, 10, 4},  // held by that one
        {x - block, 8192, 5},         // from the block before
    };
    // Random reads in a row first: reads near each other that do not continue one another are
    // then random reads too, not window reads.
    for (uint64_t i = 0; i < PGNRACACHE_RANDOM_STREAK; i++)
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 2 * kSize + i * 3 * kMiB, 1, &got), 0);
    r.backend.reads.clear();
    for (const Case &c : cases) {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), c.at, c.length, &got), 0) << c.at - x;
        EXPECT_EQ(got, c.length);
        EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + c.at, c.length)) << c.at - x;
        EXPECT_EQ(r.backend.reads.size(), c.reads) << c.at - x;
    }
    EXPECT_LE(read_ahead_cache_random_bytes(r.cache), PGNRACACHE_RANDOM_BUDGET);
}

// After a few random reads in a row, a read that lands near the previous one (but does not
// continue it) is random too: one block, no window; a read that continues the previous one
// starts windows again. Before such a run, a near read fills a window as a sequential one.
TEST(ReadAheadCachePrefetch, NearReadsAfterRandomOnesStayRandomUntilOneContinues) {
    ReadCache r(8 * kSize);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    std::vector<uint8_t> buf(4096);
    uint64_t got = 0;
    const uint64_t block = PGNRACACHE_RANDOM_BLOCK;
    const auto read_at = [&](uint64_t o) {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o, buf.size(), &got), 0) << o;
        ASSERT_EQ(got, buf.size()) << o;
        ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + o, got)) << o;
        read_ahead_cache_wait(r.cache);
    };
    read_at(0);  // the first read: a window
    uint64_t o = 7 * kSize;
    for (uint32_t i = 0; i < PGNRACACHE_RANDOM_STREAK; i++, o -= 3 * kMiB) read_at(o);
    o += 3 * kMiB;
    // Near the last one, outside its block: one block (the read ends where its block does).
    r.backend.reads.clear();
    const uint64_t near = o - o % block + 21 * block - buf.size();
    read_at(near);
    EXPECT_EQ(r.backend.reads, (Calls{{near - near % block, block}}));
    // Continuing it, past the block: a window from there (and the one after it).
    r.backend.reads.clear();
    read_at(near + buf.size());
    ASSERT_FALSE(r.backend.reads.empty());
    EXPECT_EQ(r.backend.reads.front().first, near + buf.size());
    uint64_t asked = 0;
    for (const auto &[offset, length] : r.backend.reads) asked += length;
    EXPECT_GT(asked, block) << "no window";
    // Sequential now: a near read is served by windows again.
    r.backend.reads.clear();
    read_at(near + buf.size() + kMiB / 2);
    for (const auto &[offset, length] : r.backend.reads) EXPECT_NE(length, block);
}

// Random reads of any length at any offset return the image's bytes against a model that
// writes and truncations change underneath; the blocks kept stay within their budget; a
// failing back end fails the read that needs it (EIO, never bytes kept from before a write)
// and the next read after it recovers gets the current bytes.
TEST(ReadAheadCache, RandomReadsMatchAModelAcrossWritesTruncationsAndFailures) {
    for (const bool prefetch : {false, true}) {
        ReadCache r(6 * kSize);
        if (prefetch) {
            ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
        }
        uint64_t state = 99 + uint64_t(prefetch);
        const auto next = [&state](uint64_t below) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (state >> 17) % below;
        };
        std::vector<uint8_t> buf(300 << 10);
        uint64_t got = 0;
        const auto check = [&](uint64_t o, uint64_t n, const char *when) {
            ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o, n, &got), 0) << when << " at " << o;
            const uint64_t size = r.backend.image_size;
            const uint64_t expect = o >= size ? 0 : std::min(n, size - o);
            ASSERT_EQ(got, expect) << when << " at " << o << ", " << n;
            if (got > 0) {
                ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + o, got)) << when << " at " << o;
            }
            ASSERT_LE(read_ahead_cache_random_bytes(r.cache), PGNRACACHE_RANDOM_BUDGET) << when;
        };
        check(0, 4096, "first");
        for (int round = 0; round < 400; round++) {
            const uint64_t size = r.backend.image_size;
            // Lengths from a byte to past a run, at offsets anywhere (some past the end).
            const uint64_t n = 1 + (round % 7 == 0 ? next(buf.size()) : next(3 * PGNRACACHE_RANDOM_BLOCK));
            const uint64_t o = next(size + 2 * PGNRACACHE_RANDOM_BLOCK);
            check(o, n, "random");
            check(o + n / 2, std::max<uint64_t>(1, n / 2), "again");  // mostly from the blocks kept
            switch (round % 40) {
            case 10: {  // a write over bytes just read
                const uint64_t w = std::min(o, size - 1), len = std::min<uint64_t>(1 + next(9000), size - w);
                read_ahead_cache_invalidate_for_write(r.cache, w, len);
                {
                    std::lock_guard<std::mutex> hold(r.backend.lock);
                    for (uint64_t i = w; i < w + len; i++) r.backend.image[i] = uint8_t(~r.backend.image[i] + round);
                }
                check(w, len, "after a write");
                break;
            }
            case 20: {  // shorter, and longer again: zeros past the cut
                const uint64_t z = size - 1 - next(size / 4);
                read_ahead_cache_invalidate_for_truncate(r.cache, z);
                {
                    std::lock_guard<std::mutex> hold(r.backend.lock);
                    std::fill(r.backend.image.begin() + long(z), r.backend.image.end(), uint8_t(0));
                    r.backend.image_size = z;
                }
                check(z - std::min<uint64_t>(z, 100), 4096, "after a cut");
                read_ahead_cache_invalidate_for_truncate(r.cache, 6 * kSize);
                r.backend.image_size = 6 * kSize;
                check(z - std::min<uint64_t>(z, 100), 4096, "after an extension");
                break;
            }
            case 30: {  // a changed byte behind a failing back end: EIO, then the new byte
                const uint64_t w = std::min(o, size - 1);
                read_ahead_cache_invalidate_for_write(r.cache, w, 1);
                {
                    std::lock_guard<std::mutex> hold(r.backend.lock);
                    r.backend.image[w] = uint8_t(r.backend.image[w] + 1);
                }
                read_ahead_cache_wait(r.cache);
                r.backend.fail = EIO;
                EXPECT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), w, 1, &got), EIO) << w;
                r.backend.fail = 0;
                check(w, 1, "after a failure");
                break;
            }
            default:
                break;
            }
        }
        read_ahead_cache_wait(r.cache);
    }
}

// Reads that jump around while windows are still coming in get their own bytes: a window is
// never taken for another range.
TEST(ReadAheadCachePrefetch, ReadsElsewhereWhileAWindowIsReadGetTheirOwnBytes) {
    ReadCache r(4 * kSize);
    r.backend.read_delay_us = 2000;
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    std::vector<uint8_t> buf(4096);
    uint64_t got = 0;
    for (const uint64_t o : {3 * kSize + 10, uint64_t(5), 2 * kSize + 7, 3 * kSize + kSize / 2, uint64_t(kSize)}) {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), o, buf.size(), &got), 0) << o;
        ASSERT_EQ(got, buf.size()) << o;
        EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + o, got)) << o;
    }
    read_ahead_cache_wait(r.cache);
}

namespace {

// A read cache whose second back end reads the same image (a second connection to it).
struct TwoReadCache : ReadCache {
    explicit TwoReadCache(uint64_t image_size) : ReadCache(image_size) {
        second.image = backend.image;
        second.image_size = backend.image_size;
        EXPECT_EQ(read_ahead_cache_start_prefetch(cache), 0);
        EXPECT_EQ(read_ahead_cache_add_back_end(cache, Backend::read_cb, &second), 0);
    }
    // Both back ends' reads, by offset.
    Calls all_reads() const {
        Calls all = backend.reads;
        all.insert(all.end(), second.reads.begin(), second.reads.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    Backend second;
};

}  // namespace

// Sequential reads take the next window from the second back end while the first still reads
// the current one; the two take turns, every byte is the image's and asked of one back end once.
TEST(ReadAheadCacheTwoBackEnds, WindowsComeInSideBySideAndInOrder) {
    TwoReadCache r(4 * kSize + 777);
    r.backend.read_delay_us = r.second.read_delay_us = 200;
    std::vector<uint8_t> buf(128 * 1024);
    uint64_t at = 0, got = 0;
    do {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0) << at;
        ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + at, got)) << at;
        at += got;
    } while (got > 0);
    EXPECT_EQ(at, 4 * kSize + 777);
    read_ahead_cache_wait(r.cache);
    EXPECT_FALSE(r.backend.reads.empty());
    EXPECT_FALSE(r.second.reads.empty()) << "the second back end read no window";
    for (const auto &[offset, length] : r.second.reads) EXPECT_GE(offset, kSize) << "the first window is the first's";
    uint64_t next = 0;
    for (const auto &[offset, length] : r.all_reads()) {
        if (offset >= 4 * kSize + 777) continue;  // probes at the image's end
        EXPECT_EQ(offset, next) << "asked twice or skipped";
        next = offset + length;
    }
    EXPECT_GE(next, 4 * kSize + 777);
}

// Random reads in two regions take one back end each and stay with it; a third region goes to
// the back end that read longer ago; a failing second back end leaves the reads to the first.
TEST(ReadAheadCacheTwoBackEnds, RandomReadsKeepOneRegionPerBackEnd) {
    TwoReadCache r(8 * kSize);
    read_ahead_cache_set_random_region(r.cache, 2 * kSize);
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), 0);  // the first: a window
    read_ahead_cache_wait(r.cache);
    r.backend.reads.clear();
    r.second.reads.clear();
    const uint64_t block = PGNRACACHE_RANDOM_BLOCK;
    // {offset, the back end expected to read its block (0 first, 1 second)}
    const std::pair<uint64_t, int> reads[] = {
        {2 * kSize + 10 * block, 1},  // region 1: the second (the first read region 0 last)
        {kSize + 5 * block, 0},       // region 0, past the window: the first
        {2 * kSize + 40 * block, 1},  // region 1 again: the second
        {kSize + 3 * block, 0},       // region 0 again
        {6 * kSize + 7 * block, 1},   // region 3: the one that read longer ago
        {kSize + 9 * block, 0},       // region 0 stays with the first
    };
    size_t first = 0, second = 0;
    for (const auto &[o, which] : reads) {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, o + 17, 1, &got), 0);
        EXPECT_EQ(byte, r.backend.image[o + 17]);
        (which == 0 ? first : second)++;
        EXPECT_EQ(r.backend.reads.size(), first) << o;
        EXPECT_EQ(r.second.reads.size(), second) << o;
    }
    r.second.fail = EIO;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 4 * kSize + 17, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[4 * kSize + 17]);
    EXPECT_EQ(r.backend.reads.size(), first + 1);
}

// A write while both windows are in flight drops the one it reaches: the next read of that
// range sees the new bytes, the bytes before it stay served from memory.
TEST(ReadAheadCacheTwoBackEnds, AWriteBetweenTheWindowsDropsTheNextOne) {
    TwoReadCache r(3 * kSize);
    r.backend.read_delay_us = r.second.read_delay_us = 1000;
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 1, 1, &got), 0);  // sequential: the next window starts
    const uint64_t written = kSize + 5;
    for (Backend *b : {&r.backend, &r.second}) {
        std::lock_guard<std::mutex> hold(b->lock);
        b->image[written] = uint8_t(~b->image[written]);
    }
    read_ahead_cache_invalidate_for_write(r.cache, written, 1);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 100, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[100]);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, written, 1, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, r.backend.image[written]);
    read_ahead_cache_wait(r.cache);
}

// Stopping (a close) while both back ends read ends each read after its piece in progress
// instead of after its whole window.
TEST(ReadAheadCacheTwoBackEnds, AStopWhileBothFetchEndsAfterThePiecesInProgress) {
    TwoReadCache r(4 * kSize);
    r.backend.read_delay_us = r.second.read_delay_us = 20000;  // a window takes about 0.3 s
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 1, 1, &got), 0);
    read_ahead_cache_stop(r.cache);
    const size_t pieces_per_window = 12;
    EXPECT_LT(r.backend.reads.size(), pieces_per_window);
    EXPECT_LT(r.second.reads.size(), pieces_per_window);
    // What came in is kept; the rest is read anew when asked for.
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, kSize - 1, 1, &got), 0);
    EXPECT_EQ(byte, r.backend.image[kSize - 1]);
    read_ahead_cache_free(r.cache);  // with a window in flight again
    r.cache = nullptr;
}

// A second back end that fails costs nothing but its window: it is read again through the
// first, which alone serves from then on.
TEST(ReadAheadCacheTwoBackEnds, AFailingSecondBackEndFallsBackToTheFirst) {
    TwoReadCache r(3 * kSize + 99);
    r.second.fail = EIO;
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t at = 0, got = 0;
    do {
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0) << at;
        ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + at, got)) << at;
        at += got;
    } while (got > 0);
    EXPECT_EQ(at, 3 * kSize + 99);
    EXPECT_EQ(r.cache->second_failed, 1);
    EXPECT_TRUE(r.second.reads.empty());
}

// A back end for random reads only, over another back end's image.
struct RandomBackEnd {
    const Backend *image_of = nullptr;
    std::vector<uint64_t> reads;
    int fail = 0;
    static int read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read) {
        auto *b = static_cast<RandomBackEnd *>(cookie);
        if (b->fail != 0) return b->fail;
        b->reads.push_back(offset);
        const uint64_t size = b->image_of->image_size;
        *read = offset >= size ? 0 : std::min(length, size - offset);
        if (*read > 0) std::memcpy(buffer, b->image_of->image.data() + offset, *read);
        return 0;
    }
};

// Random reads in as many regions as there are back ends keep one back end per region, coming
// back to it; one region more goes to the back end that read longest ago; an added back end
// that fails leaves its reads to the first and is not asked again.
TEST(ReadAheadCacheTwoBackEnds, RandomReadsSpreadRegionsOverAddedBackEnds) {
    TwoReadCache r(2 * kSize);
    RandomBackEnd extra[2];
    const uint64_t region = kSize / 8;
    read_ahead_cache_set_random_region(r.cache, region);
    for (RandomBackEnd &e : extra) {
        e.image_of = &r.backend;
        ASSERT_EQ(read_ahead_cache_add_random_back_end(r.cache, RandomBackEnd::read_cb, &e), 0);
    }
    uint8_t byte = 0;
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(r.cache, &byte, 0, 1, &got), 0);  // the first: a window
    read_ahead_cache_wait(r.cache);
    r.backend.reads.clear();
    r.second.reads.clear();
    const auto counts = [&] {
        return std::vector<size_t>{r.backend.reads.size(), r.second.reads.size(), extra[0].reads.size(),
                                   extra[1].reads.size()};
    };
    // Reads one byte of block `block` of region `n`; the back end that read it (-1: none, -2: several).
    const auto read_in = [&](uint64_t n, uint64_t block) {
        const uint64_t o = n * region + block * PGNRACACHE_RANDOM_BLOCK + 33;
        const std::vector<size_t> before = counts();
        EXPECT_EQ(read_ahead_cache_read_gp(r.cache, &byte, o, 1, &got), 0);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(byte, r.backend.image[o]) << o;
        const std::vector<size_t> after = counts();
        int who = -1;
        for (int i = 0; i < 4; i++)
            if (after[size_t(i)] != before[size_t(i)]) who = who == -1 ? i : -2;
        return who;
    };
    std::map<uint64_t, int> owner;
    for (uint64_t n : {8, 9, 10, 11}) owner[n] = read_in(n, 1);
    std::set<int> distinct;
    for (const auto &[n, who] : owner) {
        EXPECT_GE(who, 0) << n;
        distinct.insert(who);
    }
    EXPECT_EQ(distinct.size(), 4u) << "each region its own back end";
    // Reads in turn in other regions: reads close to the one before would count as sequential.
    for (uint64_t block : {3, 7})
        for (uint64_t n : {8, 9, 10, 11}) EXPECT_EQ(read_in(n, block), owner[n]) << "region " << n;
    EXPECT_EQ(read_in(12, 2), owner[8]) << "a new region goes to the back end that read longest ago";

    uint64_t failing = 0;  // the region of the first added back end
    for (const auto &[n, who] : owner)
        if (who == 2) failing = n;
    ASSERT_NE(failing, 0u);
    const size_t asked = extra[0].reads.size();
    extra[0].fail = EIO;
    EXPECT_EQ(read_in(failing, 5), 0) << "read again through the first";
    (void)read_in(12, 4);
    EXPECT_EQ(read_in(failing, 6), 0) << "the region stays with the first";
    extra[0].fail = 0;
    for (uint64_t n = 8; n < 16; n++)
        if (n != failing) {
            EXPECT_GE(read_in(n, 9), 0);
        }
    EXPECT_EQ(extra[0].reads.size(), asked) << "a failed back end is not used again";
}

TEST(ReadAheadCacheTwoBackEnds, RandomBackEndsAreCountedAndNeedACallback) {
    ReadCache r(kSize);
    Backend other;
    EXPECT_EQ(read_ahead_cache_add_random_back_end(r.cache, nullptr, &other), EINVAL);
    EXPECT_EQ(read_ahead_cache_add_random_back_end(nullptr, Backend::read_cb, &other), EINVAL);
    for (size_t i = 2; i < PGNRACACHE_RANDOM_BACK_ENDS; i++)
        EXPECT_EQ(read_ahead_cache_add_random_back_end(r.cache, Backend::read_cb, &other), 0) << i;
    EXPECT_EQ(read_ahead_cache_add_random_back_end(r.cache, Backend::read_cb, &other), ENOSPC);
}

TEST(ReadAheadCacheTwoBackEnds, ASecondBackEndNeedsPrefetchAndIsAddedOnce) {
    ReadCache r(kSize);
    Backend other;
    EXPECT_EQ(read_ahead_cache_add_back_end(r.cache, Backend::read_cb, &other), EINVAL);
    ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
    EXPECT_EQ(read_ahead_cache_add_back_end(r.cache, Backend::read_cb, &other), 0);
    EXPECT_EQ(read_ahead_cache_add_back_end(r.cache, Backend::read_cb, &other), 0);  // the third
    EXPECT_EQ(read_ahead_cache_add_back_end(r.cache, Backend::read_cb, &other), EEXIST);
    EXPECT_EQ(read_ahead_cache_add_back_end(nullptr, Backend::read_cb, &other), EINVAL);
}

namespace {

// A read cache with a second and a third back end over the same image.
struct ThreeReadCache : TwoReadCache {
    explicit ThreeReadCache(uint64_t image_size) : TwoReadCache(image_size) {
        third.image = backend.image;
        third.image_size = backend.image_size;
        EXPECT_EQ(read_ahead_cache_add_back_end(cache, Backend::read_cb, &third), 0);
    }
    Calls all_reads() const {
        Calls all = TwoReadCache::all_reads();
        all.insert(all.end(), third.reads.begin(), third.reads.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    // Reads the whole image in `piece`-byte reads, checking every byte; the bytes read.
    uint64_t read_all(size_t piece) {
        std::vector<uint8_t> buf(piece);
        uint64_t at = 0, got = 0;
        do {
            if (read_ahead_cache_read_gp(cache, buf.data(), at, buf.size(), &got) != 0) return at;
            if (std::memcmp(buf.data(), backend.image.data() + at, got) != 0) return at;
            at += got;
        } while (got > 0);
        return at;
    }
    Backend third;
};

}  // namespace

// With a third back end the window after the prefetched one comes in too: all three back
// ends read windows, every byte is the image's and each range is asked of one back end once.
TEST(ReadAheadCacheThreeBackEnds, ThreeWindowsComeInAtOnceAndInOrder) {
    ThreeReadCache r(7 * kSize + 4321);
    r.backend.read_delay_us = r.second.read_delay_us = r.third.read_delay_us = 200;
    EXPECT_EQ(r.read_all(128 * 1024), 7 * kSize + 4321);
    read_ahead_cache_wait(r.cache);
    EXPECT_FALSE(r.second.reads.empty()) << "the second back end read no window";
    EXPECT_FALSE(r.third.reads.empty()) << "the third back end read no window";
    for (const auto &[offset, length] : r.third.reads) EXPECT_GE(offset, 2 * kSize) << "read before its turn";
    uint64_t next = 0;
    for (const auto &[offset, length] : r.all_reads()) {
        if (offset >= 7 * kSize + 4321) continue;  // probes at the image's end
        EXPECT_EQ(offset, next) << "asked twice or skipped";
        next = offset + length;
    }
    EXPECT_GE(next, 7 * kSize + 4321);
}

// A write that reaches the second prefetched window drops it: the reads after it see the new
// bytes, whichever back end had read the old ones.
TEST(ReadAheadCacheThreeBackEnds, AWriteDropsTheWindowsAheadItReaches) {
    ThreeReadCache r(5 * kSize);
    r.backend.read_delay_us = r.second.read_delay_us = r.third.read_delay_us = 500;
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t got = 0;
    for (uint64_t at = 0; at < kSize / 2; at += buf.size())  // sequential: windows ahead start
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0);
    const uint64_t written = 2 * kSize + 77;
    for (Backend *b : {&r.backend, &r.second, &r.third}) {
        std::lock_guard<std::mutex> hold(b->lock);
        b->image[written] = uint8_t(~b->image[written]);
    }
    read_ahead_cache_invalidate_for_write(r.cache, written, 1);
    EXPECT_EQ(r.read_all(128 * 1024), 5 * kSize);
    read_ahead_cache_wait(r.cache);
}

// A third back end that fails costs its window only: it is read again through the others,
// and the third is not asked again.
TEST(ReadAheadCacheThreeBackEnds, AFailingThirdBackEndIsLeftOut) {
    ThreeReadCache r(6 * kSize + 5);
    r.third.fail = EIO;
    EXPECT_EQ(r.read_all(256 * 1024), 6 * kSize + 5);
    EXPECT_EQ(r.cache->third_failed, 1);
    EXPECT_EQ(r.cache->second_failed, 0);
    EXPECT_TRUE(r.third.reads.empty());
}

// A small image of known size is read on the reader's thread up to that size, in one back-end
// read, and nothing is asked for past it: the known size ends the image as a short read does.
// A larger one is read by windows as before.
TEST(ReadAheadCacheTwoBackEnds, ASmallImageOfKnownSizeIsReadInOnePieceOnTheReadersThread) {
    struct Case {
        uint64_t image, hint, seen;  // seen: what the reads return in all
        Calls first;  // the first back end's reads
    };
    const std::vector<Case> cases = {
        {5000, 5000, 5000, {{0, 5000}}},
        {PGNRACACHE_INLINE_READ, PGNRACACHE_INLINE_READ, PGNRACACHE_INLINE_READ, {{0, PGNRACACHE_INLINE_READ}}},
        {9000, 5000, 5000, {{0, 5000}}},  // grew since the size was learnt: ends there all the same
        {3000, 5000, 3000, {{0, 5000}}},  // shrank: the short read ends the image
        {kMiB, kMiB, kMiB, {}},  // larger: windows on the helper threads, none past the size
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        TwoReadCache r(c.image);
        read_ahead_cache_set_size_hint(r.cache, c.hint);
        std::vector<uint8_t> buf(128 * 1024);
        uint64_t got = 0;
        ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), 0, buf.size(), &got), 0);
        uint64_t at = 0;
        do {
            ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0);
            ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + at, got));
            at += got;
        } while (got > 0);
        EXPECT_EQ(at, c.seen);
        read_ahead_cache_wait(r.cache);
        if (!c.first.empty()) {
            EXPECT_EQ(r.backend.reads, c.first);
            EXPECT_TRUE(r.second.reads.empty());
        } else {
            EXPECT_NE(r.backend.reads.front(), std::make_pair(uint64_t(0), c.hint));
            for (const auto &[offset, length] : r.all_reads()) EXPECT_LT(offset, c.hint);
        }
    }
}

namespace {

// Where the reads of several back ends wait until `wanted` of them have come.
struct Gate {
    int wanted = 0;
    std::mutex mutex;
    std::condition_variable arrived;
    int arrivals = 0;
    bool all_came = false;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        arrivals++;
        arrived.notify_all();
        // Bounded: a read that waits in vain fails the test instead of hanging it.
        if (arrived.wait_for(lock, std::chrono::seconds(60), [this] { return arrivals >= wanted; })) all_came = true;
    }
    // Until n have come (false when they did not within the bound).
    bool await(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [this, n] { return arrivals >= n; });
    }
};

// A random-read back end over the first back end's image that counts the reads inside it at
// once; with a gate, each read waits in it.
struct SharedBackEnd {
    Backend *image_of = nullptr;
    std::atomic<int> inside{0}, most_inside{0}, reads{0};
    std::atomic<int> asked{0};  // reads asked for, failed ones too
    std::atomic<int> fail{0};
    Gate *gate = nullptr;
    int delay_us = 0;  // each read takes this long: writes come while reads are out
    static int read_cb(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read) {
        auto *b = static_cast<SharedBackEnd *>(cookie);
        b->asked++;
        if (const int rc = b->fail.load(); rc != 0) return rc;
        const int now = ++b->inside;
        int most = b->most_inside.load();
        while (now > most && !b->most_inside.compare_exchange_weak(most, now)) {
        }
        if (b->gate != nullptr) b->gate->pass();
        if (b->delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(b->delay_us));
        b->reads++;
        {
            std::lock_guard<std::mutex> hold(b->image_of->lock);
            const uint64_t size = b->image_of->image_size;
            *read = offset >= size ? 0 : std::min(length, size - offset);
            if (*read > 0) std::memcpy(buffer, b->image_of->image.data() + offset, *read);
        }
        b->inside--;
        return 0;
    }
};

// A cache of 1 MiB windows over `image` with prefetch and `ends` added random back ends, one
// region per MiB.
struct SharedReadCache {
    explicit SharedReadCache(uint64_t image_size, std::vector<SharedBackEnd> &ends) {
        backend.image.resize(image_size);
        for (uint64_t i = 0; i < image_size; i++) backend.image[i] = versioned_image::Image::value(i, 0);
        backend.image_size = image_size;
        EXPECT_EQ(read_ahead_cache_start_prefetch(cache), 0);
        read_ahead_cache_set_random_region(cache, kMiB);
        for (SharedBackEnd &e : ends) {
            e.image_of = &backend;
            EXPECT_EQ(read_ahead_cache_add_random_back_end(cache, SharedBackEnd::read_cb, &e), 0);
        }
    }
    ~SharedReadCache() { read_ahead_cache_free(cache); }
    // One read as the owner makes it: under its lock, let go while blocks come in.
    int read(void *buffer, uint64_t o, uint64_t n, uint64_t *got) {
        std::unique_lock<std::mutex> lock(owner);
        return read_ahead_cache_read_unlocking(cache, buffer, o, n, got, lock);
    }
    // The first read, which fills a window: later reads far from it are random.
    int first_read() {
        uint8_t byte = 0;
        uint64_t got = 0;
        return read(&byte, 0, 1, &got);
    }
    Backend backend;
    read_ahead_cache_t *cache = read_ahead_cache_create(kMiB, Backend::read_cb, &backend);
    std::mutex owner;
};

}  // namespace

// Random reads far apart go through the added back ends without the owner's lock: as many
// are in their back ends at once as there are readers (each read below waits there until all
// have come), and a read finding every added back end busy waits for one.
TEST(ReadAheadCacheUnlocking, RandomReadsOfOneImageAreInTheirBackEndsAtOnce) {
    std::vector<SharedBackEnd> ends(3);
    SharedReadCache r(16 * kMiB, ends);
    ASSERT_EQ(r.first_read(), 0);
    {
        std::unique_lock<std::mutex> lock(r.owner);
        read_ahead_cache_quiesce(r.cache, lock);
        read_ahead_cache_wait(r.cache);
    }
    Gate gate;
    gate.wanted = 3;
    for (SharedBackEnd &e : ends) e.gate = &gate;
    std::vector<std::thread> readers;
    std::vector<uint8_t> bytes(3);
    std::vector<int> status(3, -1);
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            uint64_t n = 0;
            const uint64_t o = uint64_t(4 + 4 * t) * kMiB + 77;  // a region of its own each
            status[size_t(t)] = r.read(&bytes[size_t(t)], o, 1, &n);
            if (n != 1) status[size_t(t)] = -2;
        });
    for (std::thread &t : readers) t.join();
    int most = 0, reads = 0;
    for (SharedBackEnd &e : ends) {
        most = std::max(most, e.most_inside.load());
        reads += e.reads.load();
    }
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(status[size_t(t)], 0) << t;
        EXPECT_EQ(bytes[size_t(t)], r.backend.image[uint64_t(4 + 4 * t) * kMiB + 77]) << t;
    }
    EXPECT_EQ(reads, 3) << "each read through an added back end";
    EXPECT_TRUE(gate.all_came) << "the three reads were not in their back ends at once";
    for (SharedBackEnd &e : ends) EXPECT_EQ(e.most_inside.load(), 1) << "one read per back end at a time";

    // Five readers over three back ends: no back end serves two at once, all five are served.
    for (SharedBackEnd &e : ends) e.gate = nullptr;
    readers.clear();
    std::vector<int> five(5, -1);
    for (int t = 0; t < 5; t++)
        readers.emplace_back([&, t] {
            std::vector<uint8_t> buf(4096);
            for (int i = 0; i < 40; i++) {
                uint64_t n = 0;
                const uint64_t o = (uint64_t(t * 40 + i) * 7919 * 4096) % (16 * kMiB);
                if (r.read(buf.data(), o, buf.size(), &n) != 0 || n != buf.size() ||
                    std::memcmp(buf.data(), r.backend.image.data() + o, n) != 0)
                    return;
            }
            five[size_t(t)] = 0;
        });
    for (std::thread &t : readers) t.join();
    for (int t = 0; t < 5; t++) EXPECT_EQ(five[size_t(t)], 0) << t;
    for (SharedBackEnd &e : ends) EXPECT_EQ(e.most_inside.load(), 1);
}

// Random readers choose among the added back ends: a read whose region's back ends are all
// busy takes one not used yet; with none left it waits for its region's back end instead of
// moving another region's there (each move costs the storage server a reload); a read in a
// region no back end has open moves a spare (whose region another keeps open), not the
// region's only one that read longest ago. A back end that fails is not asked again.
TEST(ReadAheadCacheUnlocking, BackEndsAreChosenByIdlenessRegionAndSpares) {
    std::vector<SharedBackEnd> ends(4);
    SharedReadCache r(16 * kMiB, ends);
    ASSERT_EQ(r.first_read(), 0);
    const auto read_at = [&r](uint64_t o) {
        uint8_t byte = 0;
        uint64_t n = 0;
        return r.read(&byte, o, 1, &n) == 0 && n == 1 && byte == r.backend.image[o];
    };
    const auto asked = [&ends] {
        std::vector<int> a;
        for (const SharedBackEnd &e : ends) a.push_back(e.asked.load());
        return a;
    };
    // Two readers at once in region 2, each waiting in its back end for the other: the
    // second takes an unused back end instead of waiting for the first's.
    std::atomic<int> right{0};
    const auto two_at_once = [&](uint64_t o1, uint64_t o2) {
        Gate two;
        two.wanted = 2;
        ends[0].gate = ends[1].gate = &two;
        std::vector<std::thread> readers;
        for (uint64_t o : {o1, o2}) readers.emplace_back([&, o] { right += read_at(o) ? 1 : 0; });
        for (std::thread &t : readers) t.join();
        ends[0].gate = ends[1].gate = nullptr;
        return two.all_came;
    };
    ASSERT_TRUE(two_at_once(2 * kMiB + 100, 2 * kMiB + 300 * 1024)) << "a reader waited beside an unused back end";
    ASSERT_EQ(ends[0].reads.load() + ends[1].reads.load(), 2);
    // Regions 5 and 7 take the last unused ones; region 2's two read again after them.
    ASSERT_TRUE(read_at(5 * kMiB + 7));
    ASSERT_TRUE(read_at(7 * kMiB + 7));
    ASSERT_EQ(ends[2].reads.load() + ends[3].reads.load(), 2);
    const size_t five = ends[2].reads.load() == 1 && ends[2].asked.load() == 1 ? 2 : 3;
    ASSERT_TRUE(two_at_once(2 * kMiB + 500 * 1024, 2 * kMiB + 700 * 1024));
    ASSERT_EQ(right.load(), 4);

    // A reader holds region 5's back end; a second one in region 5 waits for it, moving no
    // other back end.
    Gate held;
    held.wanted = 2;  // the first reader, then this thread
    ends[five].gate = &held;
    right = 0;
    std::vector<std::thread> readers;
    readers.emplace_back([&] { right += read_at(5 * kMiB + 200 * 1024) ? 1 : 0; });
    ASSERT_TRUE(held.await(1));
    const std::vector<int> before = asked();
    readers.emplace_back([&] { right += read_at(5 * kMiB + 600 * 1024) ? 1 : 0; });
    bool waiting = false;  // bounded: a read that never waits fails the test
    for (int i = 0; i < 60000 && !waiting; i++) {
        {
            std::lock_guard<std::mutex> lock(r.owner);
            waiting = read_ahead_cache_unlocked_reads(r.cache) == 2;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    EXPECT_EQ(asked(), before) << "a busy region's read went to another region's back end";
    // Region 9, open nowhere, takes one of region 2's two, not region 7's only one (which
    // read longest ago).
    EXPECT_TRUE(read_at(9 * kMiB + 11));
    const size_t seven = 5 - five;
    EXPECT_EQ(ends[seven].asked.load(), before[seven]) << "a region's only back end moved beside a spare";
    EXPECT_EQ(ends[0].asked.load() + ends[1].asked.load(), before[0] + before[1] + 1);
    held.pass();
    for (std::thread &t : readers) t.join();
    ends[five].gate = nullptr;
    EXPECT_EQ(right.load(), 2);
    EXPECT_EQ(ends[five].reads.load(), 3);
    // Regions 2, 7 and 9 are still open: their reads go where they went.
    for (auto [o, e] : {std::pair{7 * kMiB + 900 * 1024, seven}, std::pair{5 * kMiB + 900 * 1024, five}}) {
        const int was = ends[e].reads.load();
        EXPECT_TRUE(read_at(o));
        EXPECT_EQ(ends[e].reads.load(), was + 1) << o;
    }
    const int two_and_nine = ends[0].reads.load() + ends[1].reads.load();
    EXPECT_TRUE(read_at(2 * kMiB + 900 * 1024));
    EXPECT_TRUE(read_at(9 * kMiB + 900 * 1024));
    EXPECT_EQ(ends[0].reads.load() + ends[1].reads.load(), two_and_nine + 2);

    // A back end fails: its block comes through another one, and it is not asked again.
    ends[0].fail = EIO;
    for (uint64_t i = 0; i < 24; i++) EXPECT_TRUE(read_at(((i * 5) % 16) * kMiB + 64 * 1024 + i * 4096 + 3)) << i;
    const int failed_asks = ends[0].asked.load() - ends[0].reads.load();
    EXPECT_EQ(failed_asks, 1) << "a failed back end was asked again";
}

// A block that comes in while a write changes it answers the read that asked for it (the two
// ran side by side) but is not kept: the next read, begun after the write, gets the new bytes.
TEST(ReadAheadCacheUnlocking, ABlockReadBesideAWriteIsNotKept) {
    std::vector<SharedBackEnd> ends(2);
    SharedReadCache r(8 * kMiB, ends);
    ASSERT_EQ(r.first_read(), 0);
    uint8_t byte = 0;
    uint64_t got = 0;
    const uint64_t o = 5 * kMiB + 100;
    const uint8_t old_byte = r.backend.image[o];
    Gate gate;
    gate.wanted = 2;  // the reader, then this thread once it has written
    ends[0].gate = ends[1].gate = &gate;
    std::vector<uint8_t> first(4096);
    int status = -1;
    std::thread reader([&] {
        uint64_t n = 0;
        status = r.read(first.data(), o, first.size(), &n);
    });
    ASSERT_TRUE(gate.await(1));  // the reader is in its back end
    {
        // The write is taken while the block comes in; the store answers that read with the
        // bytes from before it (the change reaches the image only after).
        std::lock_guard<std::mutex> lock(r.owner);
        read_ahead_cache_invalidate_for_write(r.cache, o, 1);
    }
    gate.pass();
    reader.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first[0], old_byte);
    {
        std::lock_guard<std::mutex> hold(r.backend.lock);
        r.backend.image[o] = uint8_t(old_byte + 1);
    }
    ASSERT_EQ(r.read(&byte, o, 1, &got), 0);
    EXPECT_EQ(byte, uint8_t(old_byte + 1)) << "a block from before the write was kept";
}

// A quiesce (before a close or a rename) returns only once no read runs without the owner's
// lock: neither the one in the back end nor the one waiting for it.
TEST(ReadAheadCacheUnlocking, AQuiesceWaitsForReadsInBackEndsAndWaitingForOne) {
    std::vector<SharedBackEnd> ends(1);
    SharedReadCache r(8 * kMiB, ends);
    ASSERT_EQ(r.first_read(), 0);
    Gate gate;
    gate.wanted = 2;  // the first reader, then this thread
    ends[0].gate = &gate;
    std::atomic<int> done{0};
    const auto reader = [&](uint64_t o) {
        uint8_t b = 0;
        uint64_t n = 0;
        if (r.read(&b, o, 1, &n) == 0 && n == 1 && b == r.backend.image[o]) done++;
    };
    std::thread first(reader, 3 * kMiB + 1);
    ASSERT_TRUE(gate.await(1));
    std::thread second(reader, 6 * kMiB + 1);  // another region: waits for the one back end
    // Until the second waits (bounded: a read that never waits fails the test).
    bool both_out = false;
    for (int i = 0; i < 60000 && !both_out; i++) {
        {
            std::lock_guard<std::mutex> lock(r.owner);
            both_out = read_ahead_cache_unlocked_reads(r.cache) == 2;
        }
        if (!both_out) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(both_out);
    std::atomic<int> done_at_quiesce{-1};
    std::thread quiescer([&] {
        std::unique_lock<std::mutex> lock(r.owner);
        read_ahead_cache_quiesce(r.cache, lock);
        done_at_quiesce = ends[0].reads.load();  // back-end reads done
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(done_at_quiesce.load(), -1) << "a quiesce returned with a read in a back end";
    gate.pass();
    first.join();
    second.join();
    quiescer.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(done_at_quiesce.load(), 2) << "a quiesce returned before every read was out of the back end";
    EXPECT_EQ(ends[0].reads.load(), 2);
}

// Readers of random ranges beside a writer that writes and cuts the image: every read returns,
// byte for byte, what the image held when it began or what a change made while it ran wrote,
// never bytes a change completed before it began replaced; the blocks kept stay within their
// budget. Then back ends that all fail give the reader EIO.
TEST(ReadAheadCacheUnlocking, ReadersBesideAWriterMatchTheModel) {
    constexpr uint64_t kImage = 8 * kMiB;
    std::vector<SharedBackEnd> ends(3);
    SharedReadCache r(kImage, ends);
    versioned_image::Image model(kImage);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto reader = [&](uint64_t seed) {
        uint64_t state = seed;
        const auto next = [&state](uint64_t below) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (state >> 17) % below;
        };
        std::vector<uint8_t> buf(3 * PGNRACACHE_RANDOM_BLOCK);
        while (!stop.load() || reads.load() < 2000) {
            // Half the reads go back to a few hot blocks, which the cache then keeps.
            const uint64_t o = next(2) == 0 ? next(16) * 513 * 1024 + next(4096) : next(kImage);
            const uint64_t n = 1 + next(buf.size());
            const versioned_image::Image::Snapshot s = model.before_read(o, n);
            uint64_t got = 0;
            const int rc = r.read(buf.data(), o, n, &got);
            std::string wrong = rc != 0 ? "status " + std::to_string(rc) : model.check(s, buf.data(), got);
            {
                std::lock_guard<std::mutex> hold(r.owner);
                if (read_ahead_cache_random_bytes(r.cache) > PGNRACACHE_RANDOM_BUDGET) wrong = "blocks past the budget";
            }
            if (!wrong.empty()) {
                std::lock_guard<std::mutex> hold(failures_mutex);
                failures.push_back(wrong);
                return;
            }
            reads++;
        }
    };
    std::vector<std::thread> readers;
    for (uint64_t t = 0; t < 4; t++) readers.emplace_back(reader, 1000 + t);
    // The writer, as the file object writes: under the owner's lock, the cache told first.
    uint64_t state = 7;
    const auto next = [&state](uint64_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 17) % below;
    };
    for (int change = 0; change < 600; change++) {
        std::unique_lock<std::mutex> lock(r.owner);
        if (change % 50 == 49) {
            const uint64_t z = kImage - 1 - next(kImage / 2);
            model.begin_cut(z);
            read_ahead_cache_invalidate_for_truncate(r.cache, z);
            {
                std::lock_guard<std::mutex> hold(r.backend.lock);
                r.backend.image_size = z;
            }
            model.end();
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
            const uint64_t k = model.begin_write(z, kImage - z);  // and back to the whole length
            read_ahead_cache_invalidate_for_write(r.cache, z, kImage - z);
            {
                std::lock_guard<std::mutex> hold(r.backend.lock);
                const std::vector<uint8_t> v = versioned_image::Image::bytes_of(z, kImage - z, k);
                std::memcpy(r.backend.image.data() + z, v.data(), v.size());
                r.backend.image_size = kImage;
            }
            model.end();
        } else {
            const uint64_t o = next(2) == 0 ? next(16) * 513 * 1024 : next(kImage - 1);
            const uint64_t n = std::min<uint64_t>(1 + next(20000), kImage - o);
            const uint64_t k = model.begin_write(o, n);
            read_ahead_cache_invalidate_for_write(r.cache, o, n);
            {
                std::lock_guard<std::mutex> hold(r.backend.lock);
                const std::vector<uint8_t> v = versioned_image::Image::bytes_of(o, n, k);
                std::memcpy(r.backend.image.data() + o, v.data(), v.size());
            }
            model.end();
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // lets readers in
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    for (const std::string &f : failures) ADD_FAILURE() << f;
    int through_added = 0;
    for (SharedBackEnd &e : ends) through_added += e.reads.load();
    EXPECT_GT(through_added, 0);

    // Every back end failing: EIO, and the cache reads again once they serve.
    std::vector<uint8_t> buf(4096);
    uint64_t got = 0;
    {
        std::unique_lock<std::mutex> lock(r.owner);
        read_ahead_cache_quiesce(r.cache, lock);
        read_ahead_cache_invalidate_for_write(r.cache, 0, kImage);  // nothing kept: the back ends are asked
        r.backend.fail = EIO;
    }
    for (SharedBackEnd &e : ends) e.fail = EIO;
    const uint64_t far = 5 * kMiB + 3 * PGNRACACHE_RANDOM_BLOCK + 5;
    EXPECT_EQ(r.read(buf.data(), 1 * kMiB + 9, 4096, &got), EIO);
    EXPECT_EQ(r.read(buf.data(), far, 4096, &got), EIO);
    r.backend.fail = 0;
    ASSERT_EQ(r.read(buf.data(), far, 4096, &got), 0);
    ASSERT_EQ(got, 4096u);
    EXPECT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + far, 4096));
}

namespace {

// Sets the caches' shared memory limit for a test and puts the previous one back.
struct MemoryLimit {
    explicit MemoryLimit(uint64_t bytes) { pgnracache_set_memory_limit(bytes); }
    ~MemoryLimit() { pgnracache_set_memory_limit(previous); }
    uint64_t previous = pgnracache_memory_limit();
};

std::vector<uint8_t> pattern(uint64_t n) {
    std::vector<uint8_t> data(n);
    for (uint64_t i = 0; i < n; i++) data[i] = uint8_t(i * 13 + i / 65521);
    return data;
}

}  // namespace

// Past the memory all caches share, a cache stores runs of the buffer it has instead of
// growing it (files written at once slow down instead of running the daemon out of memory);
// a cache that flushed gives its buffers back, and the others grow again.
TEST(WriteBehindCacheMemory, PastTheSharedLimitRunsAreStoredFromTheBufferAtHand) {
    const uint64_t before = pgnracache_memory_held();
    MemoryLimit limit(before + 4 * kMiB);
    WriteCache hog, w;
    const std::vector<uint8_t> data = pattern(12 * kMiB);
    constexpr uint64_t kPiece = 64 << 10;
    for (uint64_t at = 0; at < 4 * kMiB; at += kPiece)
        ASSERT_EQ(write_behind_cache_write_gp(hog.cache, data.data() + at, at, kPiece), 0);
    EXPECT_EQ(hog.cache->capacity, 4 * kMiB);
    EXPECT_TRUE(hog.backend.writes.empty());

    for (uint64_t at = 0; at < 3 * kMiB; at += kPiece)
        ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data() + at, at, kPiece), 0);
    EXPECT_EQ(w.cache->capacity, PGNRACACHE_MIN_RUN);
    EXPECT_EQ(w.backend.writes.size(), 3 * kMiB / kPiece - 1);  // the last run is held
    for (const auto &[offset, length] : w.backend.writes) EXPECT_EQ(length, kPiece) << offset;
    EXPECT_EQ(pgnracache_memory_held(), before + 4 * kMiB + PGNRACACHE_MIN_RUN);

    ASSERT_EQ(write_behind_cache_flush(hog.cache), 0);
    EXPECT_EQ(hog.cache->buffer, nullptr);
    EXPECT_EQ(pgnracache_memory_held(), before + PGNRACACHE_MIN_RUN);
    const size_t stored = w.backend.writes.size();
    for (uint64_t at = 3 * kMiB; at < data.size(); at += kPiece)
        ASSERT_EQ(write_behind_cache_write_gp(w.cache, data.data() + at, at, kPiece), 0);
    ASSERT_EQ(write_behind_cache_flush(w.cache), 0);
    EXPECT_LE(w.backend.writes.size(), stored + 4);  // runs of up to the whole limit again
    EXPECT_EQ(w.backend.image, data);
    EXPECT_EQ(hog.backend.image, std::vector<uint8_t>(data.begin(), data.begin() + 4 * kMiB));
    EXPECT_EQ(pgnracache_memory_held(), before);
}

// Windows are made at full size while the shared memory allows, else halved as far as it
// takes, down to a floor every cache gets; reads through the smaller windows are the image's.
// Freed caches give the memory back.
TEST(ReadAheadCacheMemory, PastTheSharedLimitWindowsAreSmaller) {
    const uint64_t before = pgnracache_memory_held();
    MemoryLimit limit(before + 20 * kMiB);
    auto a = std::make_unique<ReadCache>(20 * kMiB);
    auto b = std::make_unique<ReadCache>(20 * kMiB);
    auto c = std::make_unique<ReadCache>(3 * kMiB);
    std::vector<uint8_t> buf(128 << 10);
    uint64_t got = 0;
    ASSERT_EQ(read_ahead_cache_read_gp(a->cache, buf.data(), 0, 100, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(b->cache, buf.data(), 0, 100, &got), 0);
    ASSERT_EQ(read_ahead_cache_read_gp(c->cache, buf.data(), 0, 100, &got), 0);
    EXPECT_EQ(a->cache->size, kSize);
    EXPECT_EQ(b->cache->size, 4 * kMiB);
    EXPECT_EQ(c->cache->size, PGNRACACHE_MIN_WINDOW);
    EXPECT_EQ(pgnracache_memory_held(), before + 20 * kMiB + PGNRACACHE_MIN_WINDOW);
    for (ReadCache *r : {b.get(), c.get()}) {
        const uint64_t size = r->backend.image_size;
        for (uint64_t at = 0; at < size; at += got) {
            ASSERT_EQ(read_ahead_cache_read_gp(r->cache, buf.data(), at, buf.size(), &got), 0);
            ASSERT_EQ(got, std::min<uint64_t>(buf.size(), size - at));
            ASSERT_EQ(0, std::memcmp(buf.data(), r->backend.image.data() + at, got)) << at;
        }
        for (const auto &[offset, length] : r->backend.reads) EXPECT_LE(length, r->cache->size) << offset;
    }
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(pgnracache_memory_held(), before);
}

// A file known to be smaller than a window takes windows of the power of two that holds it,
// so that many small files read at once leave the shared memory to large ones; its bytes
// read back whole. A file of unknown size, or larger, takes the cache's size.
TEST(ReadAheadCacheMemory, AFileKnownToBeSmallTakesWindowsOfItsSize) {
    const uint64_t before = pgnracache_memory_held();
    const struct {
        uint64_t image, hint, window;
    } cases[] = {
        {300 << 10, 300 << 10, 512 << 10},
        {1000, 1000, PGNRACACHE_MIN_WINDOW},
        {3 * kMiB, 3 * kMiB, 4 * kMiB},
        {3 * kMiB, UINT64_MAX, kSize},
        {20 * kMiB, 20 * kMiB, kSize},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hint);
        ReadCache r(c.image);
        ASSERT_EQ(read_ahead_cache_start_prefetch(r.cache), 0);
        read_ahead_cache_set_size_hint(r.cache, c.hint);
        std::vector<uint8_t> buf(128 << 10);
        uint64_t got = 0;
        for (uint64_t at = 0; at < c.image; at += got) {
            ASSERT_EQ(read_ahead_cache_read_gp(r.cache, buf.data(), at, buf.size(), &got), 0);
            ASSERT_EQ(got, std::min<uint64_t>(buf.size(), c.image - at));
            ASSERT_EQ(0, std::memcmp(buf.data(), r.backend.image.data() + at, got)) << at;
            if (at == 0) {
                EXPECT_EQ(r.cache->size, c.window);
                EXPECT_EQ(pgnracache_memory_held() - before, 2 * c.window);
            }
        }
    }
    EXPECT_EQ(pgnracache_memory_held(), before);
}

}  // namespace pgnracache_test
