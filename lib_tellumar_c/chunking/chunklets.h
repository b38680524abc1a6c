// The chunklet pipeline: cuts one buffer into chunklets with a parser object and
// digests every chunklet with a signature type, so that a consumer can take chunklet
// i (its length and digest) as soon as it is cut and hashed while the rest of the
// buffer is still being worked on.
//
// Modes, chosen at creation:
//   0 inline: the caller's thread cuts inside `chunklets_parse` and hashes every B
//     chunklets and at the end of the buffer;
//   1 background parse: the thread "background_parser" cuts and hashes as in mode 0
//     (the mode the BLOB parser uses, with B = 64);
//   2 FPBH: the caller cuts, T threads "chunklets_hasher" hash;
//   3 BPBH: the background thread cuts, T hash threads hash.
//
// One buffer at a time: `chunklets_parse` (and `chunklets_reset`) first wait until
// the previous buffer is cut and hashed. The buffer (and the boundary offsets) must
// stay unchanged until then. One producer thread drives an object; any number of
// threads may wait for and read chunklets. Broken invariants are fatal assertions of
// module "chunklets"; only creation and file reads return error stacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct chunklet_parser_t;
struct chunklets_array_t;
struct chunklets_counter_t;
struct chunklets_hash_thread_t;
struct condition_t;
struct log_t;
struct sg_batch_record;
struct tl_mutex_t;
struct tl_thread_t;

constexpr uint32_t CHUNKLETS_MAGIC1 = 0xB6F106D0;
constexpr uint32_t CHUNKLETS_MAGIC2 = 0xA115FB92;
constexpr uint32_t CHUNKLETS_DEAD1 = 0x490EF92F;
constexpr uint32_t CHUNKLETS_DEAD2 = 0x5EEA046D;

enum : uint32_t {
    CHUNKLETS_MODE_INLINE = 0,
    CHUNKLETS_MODE_BACKGROUND = 1,
    CHUNKLETS_MODE_FPBH = 2,
    CHUNKLETS_MODE_BPBH = 3,
};

// Smallest digest width a pipeline accepts.
constexpr uint64_t CHUNKLETS_MIN_HASH_WIDTH = 4;

// The pending work of the background thread and its hand-over.
struct chunklets_parse_data_t {
    tl_mutex_t *mutex;          // "Chunklets parse data mutex."; held for a whole background cut
    condition_t *condition;
    tl_thread_t *thread;        // "background_parser" in modes 1 and 3, else NULL
    uint8_t stop;
    uint8_t has_work;
    const uint8_t *data;
    uint64_t length;
    const uint64_t *boundaries;  // increasing offsets within the buffer, or NULL
    uint64_t boundary_count;
    uint64_t distance;           // filter boundary distance
};

struct chunklets_t {
    uint32_t magic1;
    chunklets_array_t *array;
    chunklet_parser_t *parser;      // borrowed; used only by the cutting thread
    int32_t signature_type;
    chunklets_counter_t *counter;
    chunklets_parse_data_t *parse_data;
    chunklets_hash_thread_t **hash_threads;  // T entries in modes 2 and 3
    uint64_t hash_thread_count;     // T (0 in modes 0 and 1)
    uint8_t background;             // modes 1 and 3
    uint64_t hash_block_count;      // B
    uint32_t mode;
    log_t *log;                     // borrowed, may be NULL
    std::atomic<uint64_t> *lanes;   // next index of each hash thread (modes 2 and 3)
    sg_batch_record *batch;         // min(B, 256) records of the cutting thread (modes 0 and 1)
    uint8_t abandon;                // set by `chunklets_abandon`: the cut stops at its next chunklet
    uint64_t background_from;       // the background thread waits for a buffer this long (0: made at once)
    uint32_t magic2;
};

// ---- Pipeline -------------------------------------------------------------------------

// A new pipeline into `*out` over the borrowed `parser` (which must outlive it).
// Asserts a digest width of at least 4 ("Hash width too small."), T > 0 in modes 2
// and 3 ("No hash threads for FPBH.", "No hash threads for BPBH."), B > 0 ("Zero hash
// block count.") and a known mode ("Unknown chunklets mode."). A failure to make a
// lock or thread undoes everything ("Error creating chunklets parse thread." for the
// background thread) and returns the error with `*out` NULL.
[[nodiscard]] errstack_t *chunklets_create(log_t *log, chunklet_parser_t *parser, int32_t signature_type,
                                           uint32_t mode, uint64_t hash_block_count, uint64_t hash_thread_count,
                                           chunklets_t **out);
// As `chunklets_create` in mode 1, except that the background thread is started by the
// first buffer of at least `from` bytes (from > 0): shorter buffers before it are cut
// on the caller's thread, which for a small BLOB is sooner than a thread is started
// and scheduled. A start that fails is logged and leaves every later buffer to the
// caller's thread.
[[nodiscard]] errstack_t *chunklets_create_background_from(log_t *log, chunklet_parser_t *parser,
                                                           int32_t signature_type, uint64_t hash_block_count,
                                                           uint64_t from, chunklets_t **out);
// Waits until the current buffer is cut and hashed, stops and joins the threads and
// frees everything.
void chunklets_destroy(chunklets_t *chunklets);
// Strength TL_CHECK_LIGHT: NULL and magic words ("Chunklets is NULL.", "Chunklets
// MAG1.", "Chunklets MAG2."); TL_CHECK_MEDIUM also the members ("Chunklets array is
// NULL.", "Chunklets counter is NULL.", "Chunklets parse data is NULL"); TL_CHECK_FULL
// also checks the array, counter, parser and hash threads. Others assert "Invalid
// check strength.".
void chunklets_check(const chunklets_t *chunklets, uint32_t strength);

// Waits until the current buffer is cut and hashed, then empties the pipeline so
// that the next buffer's chunklets count from 0 again.
void chunklets_reset(chunklets_t *chunklets);
// As `chunklets_reset`, but a cut still running stops at its next chunklet first: for a
// buffer whose chunklets nobody will read.
void chunklets_abandon(chunklets_t *chunklets);
// Waits until the previous buffer is cut and hashed, then cuts the `length` bytes at
// `data` (asserts "NULL input block."), at once in modes 0 and 2, on the background
// thread in modes 1 and 3. `boundaries` (NULL or `boundary_count` increasing offsets)
// force cuts; one closer than `distance` to the previous cut is ignored. Chunklets
// are appended after those of earlier buffers unless `chunklets_reset` ran.
void chunklets_parse(chunklets_t *chunklets, const void *data, uint64_t length, const uint64_t *boundaries,
                     uint64_t boundary_count, uint64_t distance);
// True once chunklet i is cut; false when the cut finished without reaching it.
bool chunklets_wait_parsed(chunklets_t *chunklets, uint64_t i);
// Whether chunklet i is cut and hashed and, with `with_next`, chunklet i + 1 cut (or the
// cut ended): a consumer that asks for no more than what is ready never waits.
bool chunklets_ready(chunklets_t *chunklets, uint64_t i, bool with_next);
// Waits until chunklet i is cut and, when `hash` is not NULL, hashed; then stores its
// length and copies its digest (the signature type's width) into `hash`. An index the
// cut does not reach asserts "Chunklet index out of range.".
void chunklets_get(chunklets_t *chunklets, uint64_t i, uint64_t *length, uint8_t *hash);
// Waits until the current buffer is cut and hashed.
void chunklets_finish(chunklets_t *chunklets);
// Waits until the current buffer is cut; the number of chunklets cut.
uint64_t chunklets_count(chunklets_t *chunklets);
// Cuts the whole file `path` on the caller's thread (any mode), reading it in pieces.
// Digests are complete when it returns (so the pieces can be dropped), and element
// data pointers are not kept valid. Returns the open, read or close error, if any; the
// chunklets cut before a read error stay.
[[nodiscard]] errstack_t *chunklets_parse_file(chunklets_t *chunklets, const char *path);
