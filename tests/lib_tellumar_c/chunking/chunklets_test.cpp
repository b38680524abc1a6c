/*
 * Checks that a chunklets pipeline cuts a buffer and hashes the pieces as an independent walk with
 * the same parser and OpenSSL's MD5 does, whichever mode does the work. A test makes a parser,
 * creates a pipeline on it, hands over a buffer and reads index after index until the wait reports
 * the end of the cut; the pipeline is destroyed before its parser. For exact timing a scripted
 * parser replaces the real one and runs a global hook at each cut, with which a test can watch the
 * cutting thread or hold it at a gate. The hook and its call counter are shared by the tests, so
 * the fixture clears them.
 */
#include "chunking/chunklets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "chunking/chunklet_parser.h"
#include "chunking/chunklets_counter.h"
#include "chunking/chunklets_hash_thread.h"
#include "chunking_test_support.h"
#include "hash/signature.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace chunklets_test {

namespace {

using chunking_test::cut_all;
using chunking_test::make_parser;
using chunking_test::random_bytes;

using Digest = std::vector<uint8_t>;

// An MD5 digest is 16 bytes, so the vector is sized before OpenSSL writes into it. The check is an
// EXPECT because gtest's ASSERT macros need a function that returns void.
Digest md5_of(const uint8_t *data, size_t length) {
    Digest digest(16);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr), 1);
    return digest;
}

// What a consumer sees of one chunklet.
struct Piece {
    uint64_t length;
    Digest digest;
    // Member-wise equality, so one comparison of two vectors of pieces checks the number, the
    // lengths and the digests together.
    bool operator==(const Piece &) const = default;
};

// Reads chunklets 0, 1, ... until the cut ends, waiting for each hash as it goes.
std::vector<Piece> take_all(chunklets_t *chunklets) {
    std::vector<Piece> pieces;
    // The wait returns false only when the cut has ended without a chunklet i, so the loop needs
    // no count beforehand. With 1,050 bytes cut every 100 it succeeds for 0 to 10 and stops at 11.
    for (uint64_t i = 0; chunklets_wait_parsed(chunklets, i); ++i) {
        // The digest is allocated at 16 bytes because chunklets_get writes through the raw
        // pointer. This fits only pipelines created with SG_MD5.
        Piece piece{0, Digest(16)};
        chunklets_get(chunklets, i, &piece.length, piece.digest.data());
        pieces.push_back(piece);
    }
    return pieces;
}

// The chunklets an independent walk with the parser and OpenSSL's MD5 gives.
std::vector<Piece> expected_pieces(chunklet_parser_t *parser, const std::vector<uint8_t> &bytes) {
    std::vector<Piece> pieces;
    // cut_all gives only lengths, so the start of each chunklet is the running sum of those before
    // it.
    uint64_t at = 0;
    for (uint64_t length : cut_all(parser, bytes.data(), bytes.size())) {
        pieces.push_back(Piece{length, md5_of(bytes.data() + at, length)});
        at += length;
    }
    return pieces;
}

// Takes the minimum 2048, expected 8192 and maximum 32768. The caller destroys the parser.
chunklet_parser_t *flex5_parser() {
    return make_parser(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FLEX5), 2048, 8192, 32768);
}

// ---- A scripted parser: fixed cuts of a settable length, and a hook on every cut ----

struct ScriptState {
    uint64_t minimum;
    uint64_t expected;
    uint64_t maximum;
    uint64_t cut;  // length of every chunklet (the rest at the end)
};

// Called with the number of the parse call (from 0) on the cutting thread.
std::function<void(uint64_t)> g_on_cut;
// A plain integer that the cutting thread increments without a lock, so tests set or read it only
// while no cut is running.
uint64_t g_cut_calls = 0;

// One function answers every parser operation, chosen by number. Apart from the hook and the call
// counter it works only on the ScriptState it is given, so each parser made from it keeps its own
// settings.
uint64_t script_parser(int32_t operation, void *state, void *, uint64_t argument) {
    auto *s = static_cast<ScriptState *>(state);
    switch (operation) {
    case CHUNKLET_PARSER_OP_IDENTITY:
        return CHUNKLET_PARSER_IDENTITY;
    case CHUNKLET_PARSER_OP_AVAILABLE:
        return 1;
    case CHUNKLET_PARSER_OP_STATE_SIZE:
        return sizeof(ScriptState);
    // Defaults that keep the state valid after creation; script() overwrites them straight away.
    case CHUNKLET_PARSER_OP_INITIALISE:
        *s = ScriptState{64, 100, 65536, 100};
        return 0;
    case CHUNKLET_PARSER_OP_DEINITIALISE:
        return 0;
    case CHUNKLET_PARSER_OP_GET_MINIMUM:
        return s->minimum;
    case CHUNKLET_PARSER_OP_GET_EXPECTED:
        return s->expected;
    case CHUNKLET_PARSER_OP_GET_MAXIMUM:
        return s->maximum;
    case CHUNKLET_PARSER_OP_PARSE:
        // The hook runs before the counter goes up and before the cut is returned, so a hook that
        // sees call k knows that chunklets 0 to k-1 have been cut and k has not.
        if (g_on_cut)
            g_on_cut(g_cut_calls);
        ++g_cut_calls;
        // The argument caps the cut, which is what shortens the last chunklet: 1,050 bytes at a
        // cut of 100 give ten of 100 and one of 50. The minimum and maximum are deliberately not
        // applied here, so a test can make the parser return 0 or more than its own maximum.
        return std::min(argument, s->cut);
    default:
        return 0;
    }
}

// Creates the parser first and then replaces its state, since creation fills in the defaults. The
// caller destroys the result.
chunklet_parser_t *script(uint64_t minimum, uint64_t expected, uint64_t maximum, uint64_t cut) {
    chunklet_parser_t *parser = chunklet_parser_create(script_parser);
    *static_cast<ScriptState *>(parser->state) = ScriptState{minimum, expected, maximum, cut};
    return parser;
}

// Like take_all, but passes a null digest pointer, for tests that compare only where the cuts
// fall.
std::vector<uint64_t> lengths_of(chunklets_t *chunklets) {
    std::vector<uint64_t> lengths;
    for (uint64_t i = 0; chunklets_wait_parsed(chunklets, i); ++i) {
        uint64_t length = 0;
        chunklets_get(chunklets, i, &length, nullptr);
        lengths.push_back(length);
    }
    return lengths;
}

// A one-shot gate between the cutting thread and the test.
struct Gate {
    // Guards open. Once open, the gate stays open, so a pass() that comes after release() returns
    // at once, and a test that needs a closed gate again makes a new one.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> hold(mutex);
        // The predicate covers both a release that came before the wait and a spurious wakeup.
        changed.wait(hold, [this] { return open; });
    }
};

// Sets up threads before the error stack and takes them down in the reverse order, with the hook
// and call counter cleared for every test.
class Chunklets : public testing::Test {
protected:
    void SetUp() override {
        tl_thread_initialise();
        if (!es_is_initialised()) es_initialise();
        g_on_cut = nullptr;
        g_cut_calls = 0;
    }
    void TearDown() override {
        // Hooks capture locals of the test body by reference. If an ASSERT left the body early,
        // the hook would still refer to variables that are gone, so it is dropped here.
        g_on_cut = nullptr;
        es_finalise();
        tl_thread_finalise();
    }
};

struct Mode {
    uint32_t mode;
    // The number of chunklets hashed as one block, shown as B in the traces.
    uint64_t block_count;
    // The number of hash threads asked for. It may be 0 for the inline and background modes, while
    // creation refuses 0 for FPBH and BPBH.
    uint64_t threads;
};

// Block counts run from 1, where each chunklet is a block of its own, to 300, and thread counts
// from 0 to 4, so the tests that loop over this table meet both full and partly filled blocks.
constexpr Mode kModes[] = {
    {CHUNKLETS_MODE_INLINE, 64, 0},   {CHUNKLETS_MODE_INLINE, 1, 0},   {CHUNKLETS_MODE_BACKGROUND, 64, 1},
    {CHUNKLETS_MODE_BACKGROUND, 300, 0}, {CHUNKLETS_MODE_FPBH, 64, 1},  {CHUNKLETS_MODE_FPBH, 5, 3},
    {CHUNKLETS_MODE_BPBH, 64, 2},     {CHUNKLETS_MODE_BPBH, 1, 4},
};

std::string describe(const Mode &mode) {
    return "mode " + std::to_string(mode.mode) + " B " + std::to_string(mode.block_count) + " T " +
           std::to_string(mode.threads);
}

// ---- Every mode cuts and hashes as the parser and MD5 say -----------------------------

TEST_F(Chunklets, EveryModeGivesTheParsersCutsAndTheirMd5) {
    const std::vector<uint8_t> bytes = random_bytes(3 << 20, 11);
    chunklet_parser_t *parser = flex5_parser();
    const std::vector<Piece> expected = expected_pieces(parser, bytes);
    // More than 200 chunklets means that a block of 64 fills at least three times, so the
    // comparison covers hashing during the cut as well as at its end.
    ASSERT_GT(expected.size(), 200u);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        chunklets_check(chunklets, TL_CHECK_FULL);
        // Two buffers, each read while it is still being cut and hashed.
        for (int round = 0; round < 2; ++round) {
            // In the first round this resets a pipeline that has parsed nothing yet, in the second
            // one that still holds the chunklets of the first; both have to give the same result.
            chunklets_reset(chunklets);
            chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
            EXPECT_EQ(take_all(chunklets), expected);
            EXPECT_EQ(chunklets_count(chunklets), expected.size());
        }
        // The pipeline does not own the parser: the next mode uses the same one, and it is
        // destroyed once after the loop.
        chunklets_destroy(chunklets);
    }
    chunklet_parser_destroy(parser);
}

TEST_F(Chunklets, EmptyBufferGivesNoChunklets) {
    chunklet_parser_t *parser = flex5_parser();
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        // Gives a valid, non-null pointer for a buffer whose length is 0, so only the length says
        // that it is empty.
        const uint8_t byte = 0;
        chunklets_parse(chunklets, &byte, 0, nullptr, 0, 0);
        EXPECT_FALSE(chunklets_wait_parsed(chunklets, 0));
        EXPECT_EQ(chunklets_count(chunklets), 0u);
        chunklets_destroy(chunklets);
    }
    chunklet_parser_destroy(parser);
}

// ---- When hashes appear -------------------------------------------------------------

// At the start of parse call k, chunklets 0..k-1 are cut: the hashed count is the
// largest multiple of B among them; the rest is hashed at the end of the buffer.
TEST_F(Chunklets, HashesAppearEveryBChunkletsAndAtTheEndOfTheBuffer) {
    struct Case {
        uint32_t mode;
        uint64_t block_count;
        uint64_t chunklets;
    } cases[] = {{CHUNKLETS_MODE_BACKGROUND, 64, 200}, {CHUNKLETS_MODE_BACKGROUND, 64, 10},
                 {CHUNKLETS_MODE_INLINE, 64, 130},     {CHUNKLETS_MODE_INLINE, 7, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " B " + std::to_string(c.block_count));
        chunklet_parser_t *parser = script(64, 100, 65536, 100);
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, c.mode, c.block_count, 1, &chunklets), nullptr);
        std::vector<uint32_t> hashed_at_call;
        g_cut_calls = 0;
        // Runs on the cutting thread and pushes to the vector without a lock, which is why the
        // test calls chunklets_finish before it reads the vector.
        g_on_cut = [&](uint64_t) {
            uint32_t parsed = 0;
            uint32_t hashed = 0;
            chunklets_counter_counts(chunklets->counter, &parsed, &hashed);
            hashed_at_call.push_back(hashed);
        };
        // Each chunklet is exactly 100 bytes, so the number of parse calls equals the number of
        // chunklets, with no short one at the end.
        const std::vector<uint8_t> bytes = random_bytes(c.chunklets * 100, 3);
        chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
        chunklets_finish(chunklets);
        g_on_cut = nullptr;
        ASSERT_EQ(hashed_at_call.size(), c.chunklets);
        // Integer division rounds k down to a whole block. With B = 64, call 63 sees 0 hashed and
        // call 64 sees 64; with B = 7, call 48 sees 42 and call 49 sees 49. With 10 chunklets and
        // B = 64 every call sees 0, and all ten hashes come at the end.
        for (uint64_t k = 0; k < c.chunklets; ++k)
            EXPECT_EQ(hashed_at_call[k], k / c.block_count * c.block_count) << "call " << k;
        uint32_t parsed = 0;
        uint32_t hashed = 0;
        chunklets_counter_counts(chunklets->counter, &parsed, &hashed);
        EXPECT_EQ(parsed, c.chunklets);
        EXPECT_EQ(hashed, c.chunklets);
        chunklets_destroy(chunklets);
        chunklet_parser_destroy(parser);
    }
}

// Mode 1, B = 64: chunklet 0's hash can be taken while the cut is held at chunklet 100.
TEST_F(Chunklets, ConsumerTakesAHashWhileTheBackgroundCutGoesOn) {
    chunklet_parser_t *parser = script(64, 100, 65536, 100);
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, CHUNKLETS_MODE_BACKGROUND, 64, 1, &chunklets), nullptr);
    Gate gate;
    g_on_cut = [&](uint64_t call) {
        // At call 100 chunklets 0 to 99 are cut, enough for one block of 64 but not for the
        // second, which would need 128.
        if (call == 100)
            gate.pass();
    };
    const std::vector<uint8_t> bytes = random_bytes(50000, 4);
    chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
    Piece first{0, Digest(16)};
    chunklets_get(chunklets, 0, &first.length, first.digest.data());
    EXPECT_EQ(first, (Piece{100, md5_of(bytes.data(), 100)}));
    uint32_t parsed = 0;
    uint32_t hashed = 0;
    chunklets_counter_counts(chunklets->counter, &parsed, &hashed);
    // The cut is held at chunklet 100 at the latest: the hash came from the first pass.
    EXPECT_GE(parsed, 64u);
    EXPECT_LE(parsed, 100u);
    // Exact, unlike the parsed count: the first block is done, since its hash has just been read,
    // and the second cannot fill while the gate is closed.
    EXPECT_EQ(hashed, 64u);
    // The gate has to open before the count is asked for, because the total of 500 is known only
    // when the whole buffer has been cut.
    gate.release();
    EXPECT_EQ(chunklets_count(chunklets), 500u);
    chunklets_destroy(chunklets);
    g_on_cut = nullptr;
    chunklet_parser_destroy(parser);
}

// ---- Background thread started by the first long buffer -----------------------------

// Buffers shorter than `from` are cut on the caller's thread, before any background
// thread exists; the first one at least that long starts it, and from then on every
// buffer, short ones too, is cut there. The chunklets are the same either way.
TEST_F(Chunklets, ADeferredBackgroundThreadStartsWithTheFirstLongBuffer) {
    chunklet_parser_t *parser = script(64, 100, 65536, 100);
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create_background_from(nullptr, parser, SG_MD5, 64, 10000, &chunklets), nullptr);
    // Creation alone starts no thread; the pointer stays null until a buffer of at least 10,000
    // bytes arrives.
    EXPECT_EQ(chunklets->parse_data->thread, nullptr);
    std::mutex seen_lock;
    std::vector<std::thread::id> cutters;
    // The hook can run on the test's thread or on the background thread, so the list of thread ids
    // is guarded by a mutex.
    g_on_cut = [&](uint64_t) {
        const std::lock_guard<std::mutex> hold(seen_lock);
        cutters.push_back(std::this_thread::get_id());
    };
    struct Step {
        size_t length;
        bool here;
    } steps[] = {{950, true}, {9999, true}, {10000, false}, {950, false}};
    // The lengths sit on both sides of the threshold: 9,999 is still cut here and 10,000 is not.
    // The last step repeats 950 to show that a short buffer goes to the background thread once
    // that thread exists.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.length);
        const std::vector<uint8_t> bytes = random_bytes(step.length, static_cast<uint32_t>(step.length));
        const std::vector<Piece> expected = expected_pieces(parser, bytes);  // cuts here too
        chunklets_reset(chunklets);
        {
            // The independent walk above has also called the hook, on this thread. Its entries are
            // removed before the parse, or the steps cut in the background would appear to have
            // been cut here.
            const std::lock_guard<std::mutex> hold(seen_lock);
            cutters.clear();
        }
        chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
        EXPECT_EQ(take_all(chunklets), expected);
        EXPECT_EQ(chunklets->parse_data->thread == nullptr, step.here);
        const std::lock_guard<std::mutex> hold(seen_lock);
        // Without this an empty list would let the loop below pass with nothing compared.
        ASSERT_FALSE(cutters.empty());
        for (const std::thread::id &cutter : cutters)
            EXPECT_EQ(cutter == std::this_thread::get_id(), step.here);
    }
    g_on_cut = nullptr;
    chunklets_destroy(chunklets);
    chunklet_parser_destroy(parser);
}

TEST_F(Chunklets, ADeferredBackgroundThreadNeedsABufferLength) {
    chunklet_parser_t *parser = script(64, 100, 65536, 100);
    chunklets_t *chunklets = nullptr;
    // A length of 0 is stopped by an assertion and not reported through the returned error, and no
    // pipeline comes out of it, so only the parser is destroyed.
    EXPECT_ASSERTION((void)chunklets_create_background_from(nullptr, parser, SG_MD5, 64, 0, &chunklets),
                     "A deferred background thread needs a buffer length.");
    chunklet_parser_destroy(parser);
}

// ---- Forced boundaries --------------------------------------------------------------

TEST_F(Chunklets, BoundariesCutAsTheDistanceAndMinimumSay) {
    struct Case {
        const char *name;
        uint64_t cut;
        // Offsets from the start of the buffer, in strictly increasing order. One that lies past
        // the end of the buffer has no effect.
        std::vector<uint64_t> boundaries;
        // A boundary this close to the start of the current chunklet is dropped; one farther away
        // ends the chunklet, unless the parser cuts earlier. With cut 9000 and distance 1000, 9500
        // is only 500 past the cut at 9000 and is dropped, and so is 18500 after 18000. The
        // boundary at 30000 is 3000 past the cut at 27000, so it gives a chunklet of 3000.
        uint64_t distance;
        std::vector<uint64_t> lengths;  // of a 40,000-byte buffer
    } cases[] = {
        {"closer than the distance to the start", 30000, {10000}, 16384, {30000, 10000}},
        {"parser finds no cut before it", 30000, {20000}, 16384, {20000, 20000}},
        {"parser cuts first, boundary within distance", 12000, {20000}, 16384, {12000, 12000, 12000, 4000}},
        {"before the minimum", 30000, {5000}, 4096, {5000, 30000, 5000}},
        {"several, some dropped", 9000, {9500, 18000, 18500, 30000}, 1000, {9000, 9000, 9000, 3000, 9000, 1000}},
        {"distance 0 at the cut itself", 12000, {12000, 24001}, 0, {12000, 12000, 1, 12000, 3999}},
        {"beyond the buffer", 30000, {50000}, 16384, {30000, 10000}},
    };
    for (const Mode &mode : {Mode{CHUNKLETS_MODE_INLINE, 64, 0}, Mode{CHUNKLETS_MODE_BACKGROUND, 64, 1},
                             Mode{CHUNKLETS_MODE_BPBH, 3, 2}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(describe(mode) + ": " + c.name);
            // The minimum of 8192 binds the parser but not a forced boundary: the boundary at 5000
            // with distance 4096 gives a first chunklet of 5000 bytes.
            chunklet_parser_t *parser = script(8192, 8192, 65536, c.cut);
            chunklets_t *chunklets = nullptr;
            ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                      nullptr);
            const std::vector<uint8_t> bytes = random_bytes(40000, 5);
            chunklets_parse(chunklets, bytes.data(), bytes.size(), c.boundaries.data(), c.boundaries.size(),
                            c.distance);
            EXPECT_EQ(lengths_of(chunklets), c.lengths);
            chunklets_destroy(chunklets);
            chunklet_parser_destroy(parser);
        }
    }
}

TEST_F(Chunklets, RepeatedBoundaryIsFatal) {
    chunklet_parser_t *parser = script(8192, 8192, 65536, 30000);
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, CHUNKLETS_MODE_INLINE, 64, 0, &chunklets), nullptr);
    const std::vector<uint8_t> bytes = random_bytes(40000, 5);
    const uint64_t boundaries[] = {20000, 20000};
    // The death test parses in a child process, so the pipeline in this process has cut nothing
    // and can be destroyed normally. Equal neighbours are refused too: the offsets have to rise
    // strictly.
    EXPECT_DEATH(chunklets_parse(chunklets, bytes.data(), bytes.size(), boundaries, 2, 0),
                 "Boundary offsets are not increasing.");
    chunklets_destroy(chunklets);
    chunklet_parser_destroy(parser);
}

TEST_F(Chunklets, ParserLengthsOutsideItsLimitsAreFatal) {
    // A length of 0 would leave the cut at the same place for good, and 2000 breaks the parser's
    // own maximum of 1000. The buffer of 5,000 bytes is long enough for the scripted cut to be
    // returned in full.
    struct Case {
        uint64_t minimum, maximum, cut;
        const char *message;
    } cases[] = {
        {64, 65536, 0, "Chunklet length is 0."},
        {64, 1000, 2000, "Chunklet too long."},
    };
    for (const auto &c : cases) {
        chunklet_parser_t *parser = script(c.minimum, 100, c.maximum, c.cut);
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, CHUNKLETS_MODE_INLINE, 64, 0, &chunklets), nullptr);
        const std::vector<uint8_t> bytes = random_bytes(5000, 5);
        EXPECT_DEATH(chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0), c.message);
        chunklets_destroy(chunklets);
        chunklet_parser_destroy(parser);
    }
}

// ---- A buffer handed over in pieces -------------------------------------------------

// The way a caller feeds a stream in pieces: each step cuts the carried-over tail plus
// the next piece, takes every chunklet but the last (which may have been cut short by
// the end of the piece) and carries that one's bytes into the next step.
TEST_F(Chunklets, BufferInPiecesGivesTheSameChunkletsAndHashes) {
    const std::vector<uint8_t> bytes = random_bytes(2 << 20, 21);
    chunklet_parser_t *parser = flex5_parser();
    const std::vector<Piece> whole = expected_pieces(parser, bytes);
    // The sizes are used in turn. The first step feeds a single byte, which is cut as one chunklet
    // of length 1 and carried over whole, so the second step cuts 4,096 bytes.
    const size_t piece_sizes[] = {1, 4095, 40000, 300000};
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        std::vector<Piece> got;
        std::vector<uint8_t> buffer;
        size_t fed = 0;
        for (size_t step = 0; fed < bytes.size(); ++step) {
            // At least 1, since the loop runs only while bytes remain. The buffer is therefore not
            // empty, there is at least one chunklet, and pieces.size() - 1 below cannot wrap.
            const size_t n = std::min(piece_sizes[step % 4], bytes.size() - fed);
            buffer.insert(buffer.end(), bytes.begin() + fed, bytes.begin() + fed + n);
            fed += n;
            const bool final = fed == bytes.size();
            // Indexes start again at 0 for each step, so take_all returns only the chunklets of
            // the current buffer.
            chunklets_reset(chunklets);
            chunklets_parse(chunklets, buffer.data(), buffer.size(), nullptr, 0, 0);
            std::vector<Piece> pieces = take_all(chunklets);
            size_t keep = final ? pieces.size() : pieces.size() - 1;
            size_t consumed = 0;
            for (size_t k = 0; k < keep; ++k) {
                got.push_back(pieces[k]);
                consumed += pieces[k].length;
            }
            // The pipeline was given a pointer into the buffer, so its work has to be over before
            // the erase moves those bytes.
            chunklets_finish(chunklets);
            buffer.erase(buffer.begin(), buffer.begin() + consumed);
        }
        // This holds because the carried bytes start at a chunklet boundary: cutting again from
        // there gives the same cuts as one pass over everything.
        EXPECT_EQ(got, whole);
        chunklets_destroy(chunklets);
    }
    chunklet_parser_destroy(parser);
}

// A file is read in pieces of 1 MiB; the chunklets are those of the whole content.
TEST_F(Chunklets, FileReadInPiecesGivesTheSameChunkletsAsOneBuffer) {
    // The extra 777 bytes make the last piece read from the file a short one.
    const std::vector<uint8_t> bytes = random_bytes((5 << 20) + 777, 31);
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/chunklets_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *stream = fdopen(fd, "wb");
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
    // Flushes the buffered bytes and closes the descriptor as well, so the file is complete before
    // the pipeline reads it.
    fclose(stream);
    chunklet_parser_t *parser = flex5_parser();
    const std::vector<Piece> whole = expected_pieces(parser, bytes);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        ASSERT_EQ(chunklets_parse_file(chunklets, path), nullptr);
        EXPECT_EQ(take_all(chunklets), whole);
        chunklets_destroy(chunklets);
    }
    chunklet_parser_destroy(parser);
    remove(path);
}

TEST_F(Chunklets, MissingFileIsAnErrorAndCutsNothing) {
    chunklet_parser_t *parser = flex5_parser();
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, CHUNKLETS_MODE_BACKGROUND, 64, 1, &chunklets), nullptr);
    errstack_t *error = chunklets_parse_file(chunklets, "/nonexistent/chunklets/file");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NOT_FOUND);
    // The returned error belongs to the caller. The pipeline stays usable after it: the count
    // below reads 0, and it is destroyed in the usual way.
    es_destroy(error);
    EXPECT_EQ(chunklets_count(chunklets), 0u);
    chunklets_destroy(chunklets);
    chunklet_parser_destroy(parser);
}

// ---- Shutdown while parsing ---------------------------------------------------------

TEST_F(Chunklets, DestroyWhileTheCutRunsFinishesItAndStops) {
    const std::vector<uint8_t> bytes = random_bytes(4 << 20, 41);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        chunklet_parser_t *parser = script(64, 100, 65536, 100);
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        Gate started;
        g_cut_calls = 0;
        g_on_cut = [&](uint64_t call) {
            // Ensures that the destroy below comes after the cut has reached call 50. In the modes
            // that cut inside chunklets_parse the gate is already open when the test gets to it.
            if (call == 50)
                started.release();
        };
        chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
        started.pass();
        chunklets_destroy(chunklets);
        g_on_cut = nullptr;
        // Every chunklet was cut before the threads stopped.
        EXPECT_EQ(g_cut_calls, bytes.size() / 100 + 1);
        chunklet_parser_destroy(parser);
    }
}

// An abandoned cut stops at its next chunklet (the background modes stop within the
// buffer), leaves no chunklet, and the next buffer is cut as by a fresh pipeline.
TEST_F(Chunklets, AnAbandonedCutStopsAndTheNextBufferCutsAsNew) {
    const std::vector<uint8_t> bytes = random_bytes(4 << 20, 43);
    const std::vector<uint8_t> next = random_bytes(300000, 44);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(describe(mode));
        const bool background = mode.mode == CHUNKLETS_MODE_BACKGROUND || mode.mode == CHUNKLETS_MODE_BPBH;
        chunklet_parser_t *parser = script(64, 100, 65536, 100);
        chunklets_t *chunklets = nullptr;
        ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, mode.mode, mode.block_count, mode.threads, &chunklets),
                  nullptr);
        Gate started;
        g_cut_calls = 0;
        // The background cut holds at its 50th chunklet until the abandon is asked.
        g_on_cut = [&](uint64_t call) {
            // The foreground modes cut inside chunklets_parse, before this thread can ask for the
            // abandon, so holding them here would wait for ever.
            if (!background || call != 50)
                return;
            started.release();
            // The flag is a plain byte in the pipeline that another thread sets, so it is read
            // through an atomic_ref.
            while (std::atomic_ref<uint8_t>(chunklets->abandon).load() == 0)
                std::this_thread::yield();
        };
        chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
        if (background)
            started.pass();
        chunklets_abandon(chunklets);
        g_on_cut = nullptr;
        // Calls are numbered from 0, so the held one is the 51st. The bound leaves room for one
        // more call before the cut notices the request, while the foreground modes have already
        // cut the whole buffer.
        if (background)
            EXPECT_LE(g_cut_calls, 52u);
        else
            EXPECT_EQ(g_cut_calls, bytes.size() / 100 + 1);
        EXPECT_EQ(chunklets_count(chunklets), 0u);
        const std::vector<Piece> expected = expected_pieces(parser, next);
        // No reset comes between the abandon and this parse, so the abandon itself has to leave
        // the pipeline ready for a new buffer.
        chunklets_parse(chunklets, next.data(), next.size(), nullptr, 0, 0);
        EXPECT_EQ(take_all(chunklets), expected);
        chunklets_destroy(chunklets);
        chunklet_parser_destroy(parser);
    }
}

// ---- Reading past the end, array growth ---------------------------------------------

TEST_F(Chunklets, WaitBeyondTheLastChunkletIsFalseOnceTheCutEnds) {
    chunklet_parser_t *parser = script(64, 100, 65536, 100);
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create(nullptr, parser, SG_MD5, CHUNKLETS_MODE_BACKGROUND, 64, 1, &chunklets), nullptr);
    // Gives ten chunklets of 100 bytes and one of 50, so index 10 is the last valid one.
    const std::vector<uint8_t> bytes = random_bytes(1050, 6);
    chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
    // Asked before the cut ends, answered when it does.
    EXPECT_FALSE(chunklets_wait_parsed(chunklets, 11));
    EXPECT_TRUE(chunklets_wait_parsed(chunklets, 10));
    // The counter keeps 32-bit counts while the index has 64 bits; an index this large has to be
    // answered as past the end and not wrap round to a low one.
    EXPECT_FALSE(chunklets_wait_parsed(chunklets, UINT64_MAX));
    uint64_t length = 0;
    chunklets_get(chunklets, 10, &length, nullptr);
    EXPECT_EQ(length, 50u);
    EXPECT_ASSERTION(chunklets_get(chunklets, 11, &length, nullptr), "Chunklet index out of range.");
    chunklets_destroy(chunklets);
    chunklet_parser_destroy(parser);
}

struct LogLine {
    log_level level;
    std::string text;
};

// The context is the vector registered with log_set_callback. The text is copied into a string so
// that the entry does not depend on the message pointer after the call.
void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    static_cast<std::vector<LogLine> *>(context)->push_back(LogLine{level, message});
}

TEST_F(Chunklets, MoreChunkletsThanReservedLogsTheResizingAndKeepsThemAll) {
    // Expected length 65,536 reserves 1,024 elements for 1 MiB; cuts of 64 give 16,384.
    chunklet_parser_t *parser = script(64, 65536, 65536, 64);
    log_t *log = log_create(nullptr, nullptr, nullptr);
    std::vector<LogLine> lines;
    log_set_callback(log, capture, &lines);
    chunklets_t *chunklets = nullptr;
    ASSERT_EQ(chunklets_create(log, parser, SG_MD5, CHUNKLETS_MODE_BACKGROUND, 64, 1, &chunklets), nullptr);
    const std::vector<uint8_t> bytes = random_bytes(1 << 20, 7);
    chunklets_parse(chunklets, bytes.data(), bytes.size(), nullptr, 0, 0);
    const std::vector<Piece> got = take_all(chunklets);
    ASSERT_EQ(got.size(), 16384u);
    for (size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(got[k], (Piece{64, md5_of(bytes.data() + 64 * k, 64)})) << k;
    // Stops the background thread before the lines are read, because the callback adds to the
    // vector without a lock.
    chunklets_destroy(chunklets);
    ASSERT_FALSE(lines.empty());
    // Only the first entry is compared, so later messages do not affect the result.
    EXPECT_EQ(lines[0].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(lines[0].text, "Chunklets array resizing. Anticipated 1024 chunklets in 1048576 bytes.");
    log_destroy(log);
    chunklet_parser_destroy(parser);
}

// ---- Creation and checks ------------------------------------------------------------

TEST_F(Chunklets, CreationPreconditionsAreAssertions) {
    chunklet_parser_t *parser = flex5_parser();
    // Each row breaks one precondition and names the message expected for it.
    struct Case {
        int type;
        uint32_t mode;
        uint64_t block_count, threads;
        const char *message;
    } cases[] = {
        {SG_SUM2, CHUNKLETS_MODE_BACKGROUND, 64, 1, "Hash width too small."},
        {SG_MD5, CHUNKLETS_MODE_FPBH, 64, 0, "No hash threads for FPBH."},
        {SG_MD5, CHUNKLETS_MODE_BPBH, 64, 0, "No hash threads for BPBH."},
        {SG_MD5, CHUNKLETS_MODE_INLINE, 0, 0, "Zero hash block count."},
        {SG_MD5, 4, 64, 1, "Unknown chunklets mode."},
    };
    for (const auto &c : cases) {
        chunklets_t *chunklets = nullptr;
        EXPECT_ASSERTION((void)chunklets_create(nullptr, parser, c.type, c.mode, c.block_count, c.threads, &chunklets),
                         c.message);
        // A refused creation leaves the caller's pointer as it was, so there is nothing to
        // destroy.
        EXPECT_EQ(chunklets, nullptr);
    }
    chunklet_parser_destroy(parser);
}

TEST_F(Chunklets, ChecksReportTheBrokenPart) {
    chunklet_parser_t *parser = flex5_parser();
    chunklets_t *chunklets = nullptr;
    // No background thread: it would read the members the test breaks.
    ASSERT_EQ(chunklets_create(nullptr, parser, SG_CRC32, CHUNKLETS_MODE_FPBH, 8, 2, &chunklets), nullptr);
    EXPECT_ASSERTION(chunklets_check(nullptr, TL_CHECK_LIGHT), "Chunklets is NULL.");
    EXPECT_ASSERTION(chunklets_check(chunklets, 7), "Invalid check strength.");
    // Flipping one bit breaks the mark, and the same operation after the check restores it, so
    // each check below meets only one broken part.
    chunklets->magic2 ^= 1;
    EXPECT_ASSERTION(chunklets_check(chunklets, TL_CHECK_LIGHT), "Chunklets MAG2.");
    chunklets->magic2 ^= 1;
    // Kept so that the pointer can be put back; otherwise the later checks and the destroy would
    // work on a pipeline without its parse data.
    chunklets_parse_data_t *stage = chunklets->parse_data;
    chunklets->parse_data = nullptr;
    EXPECT_ASSERTION(chunklets_check(chunklets, TL_CHECK_MEDIUM), "Chunklets parse data is NULL");
    chunklets->parse_data = stage;
    // Breaks the second of the two hash threads, so a full check that looked only at the first
    // would not notice.
    chunklets->hash_threads[1]->magic2 ^= 1;
    EXPECT_ASSERTION(chunklets_check(chunklets, TL_CHECK_FULL), "Chunklets hash thread MAG2.");
    chunklets->hash_threads[1]->magic2 ^= 1;
    // Passes only if everything broken above has been restored, which the destroy that follows
    // relies on.
    chunklets_check(chunklets, TL_CHECK_FULL);
    chunklets_destroy(chunklets);
    chunklet_parser_destroy(parser);
}

}  // namespace

}  // namespace chunklets_test
