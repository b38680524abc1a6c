// The two memory caches in front of a file's storage IO path: a write-behind cache that
// coalesces contiguous writes into one large back-end write, and a read-ahead cache that
// fetches a window from the missing offset with one back-end read and serves the following
// reads from memory. Neither knows extents or BLOBs: each calls one back-end callback with a
// byte range of the image.
//
// Not thread-safe: both are used only under the owning file's mutex. The callbacks run on the
// calling thread, or, once background work is turned on, also on helper threads of the
// cache (one per back end): then the owner must not use a back end itself without first
// waiting for the cache (write_behind_cache_wait, read_ahead_cache_wait). Random reads made
// with read_ahead_cache_read_unlocking also run the added back ends' callbacks with the
// owner's mutex let go. Statuses are errno values (0 = success).
#pragma once

#include <cstdint>
#include <mutex>

// A callback running on a helper thread of a cache (opaque).
struct pgnracache_job_t;
// The blocks that random reads of a read-ahead cache keep (opaque).
struct pgnracache_blocks_t;
// The back ends random reads choose from, and the region each read last (opaque).
struct pgnracache_random_t;

// A read far from the previous one (a random read) that misses the window reads the aligned
// blocks of this size it touches, as one run of at most PGNRACACHE_RANDOM_RUN bytes, instead
// of a whole window, and keeps the newest runs within PGNRACACHE_RANDOM_BUDGET bytes. A
// block is a page, what the kernel asks for at the least: a small read retrieves about its
// own length, which the storage server serves from one chunklet most of the time (a 16 KiB
// block reached into two chunklets of 17 KiB nine times in ten, each read and hash-checked).
inline constexpr uint64_t PGNRACACHE_RANDOM_BLOCK = 4 << 10;
inline constexpr uint64_t PGNRACACHE_RANDOM_RUN = 256 << 10;
inline constexpr uint64_t PGNRACACHE_RANDOM_BUDGET = 1 << 20;
inline constexpr size_t PGNRACACHE_RANDOM_BLOCKS = PGNRACACHE_RANDOM_BUDGET / PGNRACACHE_RANDOM_BLOCK;
// Random reads in a row after which a read near the previous one is still taken as random:
// one in every few hundred random reads of a large file lands near the one before, and a
// window read for it (16 MiB on up to three connections) moved those connections' retrieves
// to other BLOBs, each restart costing the storage server a reload of the BLOB's chunklet list.
inline constexpr uint32_t PGNRACACHE_RANDOM_STREAK = 4;
// Back ends that random reads spread their regions over: the first, the second and those
// added by read_ahead_cache_add_random_back_end. Enough for a few readers in each of a few
// regions at once: a reader whose region's back ends are all busy takes one not used yet
// instead of waiting, or of moving another region's only one there.
inline constexpr size_t PGNRACACHE_RANDOM_BACK_ENDS = 12;

// Back end of the write-behind cache: stores `length` bytes at image `offset`.
typedef int (*write_behind_cb_t)(const void *data, uint64_t offset, uint64_t length, void *cookie);
// Back end of the read-ahead cache: reads up to `length` bytes at `offset`; fewer (down to 0)
// means the image ends there.
typedef int (*read_ahead_cb_t)(void *buffer, uint64_t offset, uint64_t length, void *cookie, uint64_t *read);

struct write_behind_cache_t {
    write_behind_cb_t write_cb;
    void *cookie;
    uint8_t *buffer;
    uint64_t size;
    uint64_t fill;          // bytes held from the start of the buffer
    uint64_t start_offset;  // image offset of the first held byte
    uint64_t end_offset;    // where the next write continues the held run
    // Background stores (write_behind_cache_start_background): the buffer being stored while
    // `buffer` fills, the store in flight, and the status of a failed one, which sticks.
    uint8_t *spare;
    pgnracache_job_t *job;
    int failed;
    uint64_t storing_start, storing_end;  // the range of the last background store (lost when it failed)
    // Bytes allocated behind `buffer` and `spare`: a buffer grows with the run it holds, up to
    // `size`, so that a small file's writes do not map (and unmap) a whole buffer.
    uint64_t capacity = 0;
    uint64_t spare_capacity = 0;
    // Bytes at the start of the run being stored that the back end took before it failed
    // (write_behind_cache_taken): they leave the held run, so that a retried flush stores only
    // the rest instead of the same bytes once more.
    uint64_t taken = 0;
};

struct read_ahead_cache_t {
    read_ahead_cb_t read_cb;
    void *cookie;
    uint8_t *buffer;
    uint64_t size;
    uint64_t start_offset;  // the window [start, end) mirrors buffer[0, end - start)
    uint64_t end_offset;
    uint8_t eof;            // the last fill returned nothing: the image ends at end_offset
    // Prefetch (read_ahead_cache_start_prefetch): windows are read on a helper thread, in
    // pieces the reader may use as they come in; after a sequential read the next window is
    // read into `spare` while the reads are served from `buffer`.
    uint8_t *spare;
    pgnracache_job_t *job;
    uint64_t last_end;  // end of the previous read, to tell sequential reads
    // A second back end (read_ahead_cache_add_back_end): its job reads a window beside the
    // first one's; after one of its reads failed it is no longer used.
    pgnracache_job_t *job2 = nullptr;
    uint8_t second_failed = 0;
    // Blocks of random reads, newest first; dropped by every write and truncation.
    pgnracache_blocks_t *blocks = nullptr;
    uint8_t has_read = 0;  // a read was served: the first one always fills a window
    // Random reads over several back ends (read_ahead_cache_set_random_region): the span of
    // a region, and the back ends with the region each read last.
    uint64_t random_region = 0;
    pgnracache_random_t *random = nullptr;
    // Where a window read came back short: the image ends there (UINT64_MAX: not known). A
    // read that reaches it asks the back end nothing; writes and truncations forget it.
    uint64_t image_end = UINT64_MAX;
    // A third back end (read_ahead_cache_add_back_end once more): the window after the
    // prefetched one is read into `spare2` meanwhile, so that three windows come in at once.
    // After one of its reads failed it is no longer used.
    pgnracache_job_t *job3 = nullptr;
    uint8_t *spare2 = nullptr;
    uint8_t third_failed = 0;
    // Reads served by blocks in a row: past PGNRACACHE_RANDOM_STREAK only a read that
    // continues the previous one starts a window again.
    uint32_t random_streak = 0;
    // The image's size as the owner knows it (read_ahead_cache_set_size_hint; UINT64_MAX: not
    // known): the image ends there for the reads that follow, as a short window would say. A
    // window that would start less than PGNRACACHE_INLINE_READ bytes before it is read on the
    // reader's thread, up to it: starting a helper thread costs more than such a read. Writes
    // and truncations forget it.
    uint64_t size_hint = UINT64_MAX;
    // Counts the writes and truncations seen: a block read without the owner's lock is kept
    // only when none came while it was read.
    uint64_t generation = 0;
    // Bytes of the shared memory the windows took (see pgnracache_set_memory_limit): `size`
    // is the window they were made for, smaller than asked when the memory was taken.
    uint64_t windows_held = 0;
};

// The most a window read on the reader's thread asks for (see size_hint): the first piece a
// helper thread would read.
inline constexpr uint64_t PGNRACACHE_INLINE_READ = 128 << 10;

// The memory the buffers of all caches in the process take together. A write-behind buffer
// grows, and a read-ahead cache gets its windows at full size, only while the caches stay
// within the limit; past it, writes are stored in runs of the buffer a cache has (at least
// PGNRACACHE_MIN_RUN) and windows are made smaller (down to PGNRACACHE_MIN_WINDOW), so that
// hundreds of files written or read at once slow down instead of running the process out of
// memory. Every cache may take its smallest buffers whatever the others hold.
inline constexpr uint64_t PGNRACACHE_MIN_RUN = 64 << 10;
inline constexpr uint64_t PGNRACACHE_MIN_WINDOW = 256 << 10;
// The limit at start-up: an eighth of the machine's memory, between 256 MiB and 1 GiB.
uint64_t pgnracache_default_memory_limit();
void pgnracache_set_memory_limit(uint64_t bytes);
uint64_t pgnracache_memory_limit();
// The bytes the caches' buffers take now.
uint64_t pgnracache_memory_held();

// Creates a cache of `size` bytes (> 0); null when memory runs out (ENOMEM, logged at ERROR).
// Freed with the matching free, which waits for background work and makes no flush. The
// buffers are allocated when first used (a write-behind buffer growing with the run it holds):
// opening a small file then costs no mapping of whole buffers; memory that runs out then is
// ENOMEM from the write or read that needed it.
write_behind_cache_t *write_behind_cache_create(uint64_t size, write_behind_cb_t cb, void *cookie);
void write_behind_cache_free(write_behind_cache_t *cache);
read_ahead_cache_t *read_ahead_cache_create(uint64_t size, read_ahead_cb_t cb, void *cookie);
void read_ahead_cache_free(read_ahead_cache_t *cache);

// Turns on background stores: a full buffer (or the run before a gap) is handed to a helper
// thread and the next writes fill a second buffer meanwhile; the next hand-over waits for the
// store before. A background store that fails has lost bytes whose writes were reported done:
// its status is returned by every later write and flush. 0, or ENOMEM (nothing changed).
int write_behind_cache_start_background(write_behind_cache_t *cache);
// Waits for the background store in flight, if any. Its status, or the sticky failure.
int write_behind_cache_wait(write_behind_cache_t *cache);

// Turns on prefetch: a missing window is read on the helper thread in pieces, and a read waits
// only for the piece it needs (the first pieces of such a window are small); once the window
// is in and reads are sequential, the window after it is read the same way. A write or
// truncation stops a window read after its piece in progress. 0, or ENOMEM (nothing changed).
int read_ahead_cache_start_prefetch(read_ahead_cache_t *cache);
// Adds a second back end to a prefetching cache (the same image through another connection):
// the window after the current one is then read through it while the current one still comes
// in, and the two take turns. A window it fails to read is read again through the first back
// end, which alone serves from then on. Called once more, adds a third back end and a buffer
// for a second prefetched window: the window after the prefetched one then comes in beside
// it (one connection serves a window at a few hundred MiB/s, slower than the reader). A
// failing third back end is not used again either. 0; EINVAL without prefetch, EEXIST after
// the third, ENOMEM.
int read_ahead_cache_add_back_end(read_ahead_cache_t *cache, read_ahead_cb_t cb, void *cookie);
// With a second back end, random reads of blocks in different regions of `bytes` (the span of
// one stored unit behind the back ends, which each keep the last one they read open) go
// through different back ends: a block is read through the back end that read its region
// last, else through the one that read longest ago. 0 reads every block through the first.
void read_ahead_cache_set_random_region(read_ahead_cache_t *cache, uint64_t bytes);
// Adds a back end that serves random reads only (the same image through another connection),
// one more region kept open at a time. A back end whose read fails is not used again; its
// block is read through the first. 0; EINVAL without a cache or callback, ENOSPC past
// PGNRACACHE_RANDOM_BACK_ENDS, ENOMEM.
int read_ahead_cache_add_random_back_end(read_ahead_cache_t *cache, read_ahead_cb_t cb, void *cookie);
// The image's size as the owner knows it now (UINT64_MAX: not known); see size_hint.
void read_ahead_cache_set_size_hint(read_ahead_cache_t *cache, uint64_t size);
// Waits for the helper thread's window read, if any, keeping what it read.
void read_ahead_cache_wait(read_ahead_cache_t *cache);
// As read_ahead_cache_wait, but the read ends after its piece in progress: for an owner that
// wants no more of it (a close), which then waits for one piece instead of a window.
void read_ahead_cache_stop(read_ahead_cache_t *cache);
// Bytes the blocks of random reads hold now (at most PGNRACACHE_RANDOM_BUDGET).
uint64_t read_ahead_cache_random_bytes(const read_ahead_cache_t *cache);

// Takes n bytes at offset o: held bytes are written first at a gap; a request larger than the
// cache goes straight through; a full cache is written at once (in the background when
// turned on). EINVAL for no cache or n = 0; otherwise the first failing callback's status
// (held bytes stay held, the request's uncopied bytes are not cached).
int write_behind_cache_write_gp(write_behind_cache_t *cache, const void *data, uint64_t o, uint64_t n);
// Waits for a background store, then writes the held bytes; on failure they stay held, but
// for those the back end reported taken. A cache left holding nothing gives its buffers back
// to the shared memory: a file kept open after its writes holds none.
int write_behind_cache_flush(write_behind_cache_t *cache);
// Called by the write callback before it fails: the first n bytes it was given were taken all
// the same (stored, or given up and reported lost by the back end). Bytes of a held run so
// taken are not held any more; for any other write it means nothing.
void write_behind_cache_taken(write_behind_cache_t *cache, uint64_t n);
// Bytes held, and the range they cover (nothing for a null cache).
uint64_t write_behind_cache_held(const write_behind_cache_t *cache);

// Reads up to n bytes at o; *read is short only where the image ends. EINVAL for no cache or
// a zero-length request that no direct read applies to; otherwise the callback's status.
int read_ahead_cache_read_gp(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read);
// read_ahead_cache_read_gp for an owner whose `lock` (held) guards the cache: a random read
// whose blocks come through an added back end (read_ahead_cache_add_random_back_end) lets
// the lock go while they come in, so that random reads of one image run side by side, one
// per added back end; a reader finding all of them busy waits for one. The owner's writes and
// truncations may run meanwhile: what such a read brought in then answers that read alone.
// Everything else the owner does with the cache and its first two back ends stays under the
// lock. The added back ends' callbacks must be safe to run beside the owner's other work.
int read_ahead_cache_read_unlocking(read_ahead_cache_t *cache, void *buffer, uint64_t o, uint64_t n, uint64_t *read,
                                   std::unique_lock<std::mutex> &lock);
// Waits (letting `lock`, held, go meanwhile) until no read runs without the lock: before the
// owner frees the cache or changes what the added back ends' callbacks use.
void read_ahead_cache_quiesce(read_ahead_cache_t *cache, std::unique_lock<std::mutex> &lock);
// Reads running without the owner's lock now, in an added back end or waiting for one (the
// owner's lock held).
uint32_t read_ahead_cache_unlocked_reads(const read_ahead_cache_t *cache);
// A write of n bytes at o drops the window it reaches, or cuts it at o when the write runs
// from inside the window to or past its end; clears eof. A prefetched window is waited for and
// dropped whatever the range.
void read_ahead_cache_invalidate_for_write(read_ahead_cache_t *cache, uint64_t o, uint64_t n);
// A truncation to z cuts the window at z, or drops it when z lies at or past its end; a
// prefetched window is waited for and dropped.
void read_ahead_cache_invalidate_for_truncate(read_ahead_cache_t *cache, uint64_t z);
