// Replicate exports between two storage_server programs on loopback: pushed and pulled
// BLOBs arrive byte for byte, the link statistics of pushes and pulls add up over
// copies and show the deduplication of a second push, and the context's refusals.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_replicate_test {

namespace {

using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

// The same two flags as kPlainStore in RemoteStoreTest; the store() helper below starts every
// store with them.
constexpr uint64_t kStoreFlags = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

// The same size and seed give the same bytes on every run, so a test can rebuild a BLOB's content
// instead of keeping it. The content hardly compresses or repeats, and the byte counts expected of
// the link rely on that.
Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 generator(seed);
    Bytes data(n);
    for (auto &byte : data) byte = static_cast<uint8_t>(generator());
    return data;
}

// A tag object of `capacity` bytes holding `bytes` (or zeros).
Bytes make_tag(int32_t capacity, const Bytes &bytes = {}) {
    // One length byte, then the tag bytes, with zeros where the given bytes end. For capacity 32
    // and 20 given bytes, bytes 1 to 20 are filled and 21 to 32 stay zero.
    Bytes tag(1 + static_cast<size_t>(capacity), 0);
    // The capacity has to fit into one byte, so 255 is the largest that can be stated here.
    tag[0] = static_cast<uint8_t>(capacity);
    // The smaller of the two sizes is copied, so bytes beyond the capacity are cut off instead of
    // being written past the end.
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), static_cast<size_t>(capacity))),
              tag.begin() + 1);
    return tag;
}
// A view, not a copy: an export that fills the tag writes into the vector, which must outlive the
// call and keep its size.
dstx_tag *as_tag(Bytes &tag) { return reinterpret_cast<dstx_tag *>(tag.data()); }

// One server with a handle and session on it. Only the server is released by its destructor; the
// handle and session have to go through close() first.
struct Side {
    std::unique_ptr<StorageServer> server;
    dstx_handle *handle = nullptr;
    dstx_session *session = nullptr;
    int32_t width = 0;
};

// Runs two servers, side 0 as the source and side 1 as the target. The replicate context is
// created on the source session and started with the target's handle. While it exists it holds the
// source session, so tests store on the source before start() and read from it only after
// destroying the context. The target's session stays free for stores, queries and reads
// throughout.
class Dstx2Replicate : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            const std::string dir = dir_ + (i == 0 ? "/source" : "/target");
            // The files directory is where the target later writes copies into files, so it is
            // made before the server starts.
            std::filesystem::create_directories(dir + "/files");
            // Only the source gets kWithPlain, for the test that opens a plain session on it.
            side_[i].server = std::make_unique<StorageServer>(dir, i == 0 ? dstx_test::kWithPlain : 0u);
            // A fatal assertion inside the constructor or in open() returns only from there, so
            // SetUp has to check for itself before it goes on.
            ASSERT_FALSE(HasFatalFailure());
            open(side_[i], side_[i].server->port());
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    void TearDown() override {
        // Only for a context that a test left behind. Tests that destroy their context set the
        // pointer to null, or it would be destroyed twice. The finish result is ignored, as the
        // context may be unstarted or already finished.
        if (replicate_ != nullptr) {
            (void)dstx2_replicate_finish(replicate_, 0, nullptr);
            EXPECT_EQ(dstx2_replicate_destroy(replicate_, 0, m_.out()), 0u) << m_.str();
        }
        // Both sessions are closed before either server goes down.
        for (Side &side : side_) close(side);
        for (Side &side : side_) side.server.reset();
        HandleTest::TearDown();
    }

    // Asserts in here leave only this method, so callers check HasFatalFailure() before using the
    // side.
    void open(Side &side, int32_t port, bool plain = false) {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, port, plain ? "plain" : "secure", &side.handle,
                                                               &side.session));
        ASSERT_EQ(dstx2_session_get_tag_length(side.session, &side.width, m_.out()), 0u) << m_.str();
    }
    void close(Side &side) {
        // Must cope with a side that is closed already: one test closes the target itself, and
        // TearDown then closes it again.
        dstx_test::close_remote_session(m_, &side.handle, &side.session);
    }

    // Stores `data` as one BLOB on `side`; its tag bytes.
    Bytes store(Side &side, const Bytes &data) {
        // Uses EXPECT throughout, because a gtest ASSERT cannot leave a function that returns a
        // value; after a failure the remaining calls still run.
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(side.session, 0, &store, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, kStoreFlags, m_.out()), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        // The cast only satisfies the parameter type. The buffer refers to the caller's data, so
        // data has to live until the buffer is destroyed.
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        Bytes tag = make_tag(side.width);
        // The tag is asked for after the last data and before the finish.
        EXPECT_EQ(dstx2_store_tag(store, 0, as_tag(tag), m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_destroy(store, 0, m_.out()), 0u) << m_.str();
        // Drops the length byte, so a caller wraps the result in make_tag() again before passing
        // it to an export.
        return Bytes(tag.begin() + 1, tag.end());
    }
    // The BLOB `tag` of `side`, `size` bytes of it.
    Bytes retrieve(Side &side, const Bytes &tag_bytes, size_t size) {
        Bytes tag = make_tag(static_cast<int32_t>(tag_bytes.size()), tag_bytes);
        dstx_retrieve *retrieve = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(side.session, 0, &retrieve, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_start(retrieve, as_tag(tag), 0, m_.out()), 0u) << m_.str();
        // One byte more than expected, so a BLOB that is too long shows up: for size 8192 there is
        // room for 8193 bytes, and a longer BLOB would return data that no longer compares equal.
        Bytes data(size + 1);
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
        uint64_t got = 0, remaining = 0;
        EXPECT_EQ(dstx2_retrieve_buffer(retrieve, buffer, data.size(), 0, &got, &remaining, m_.out()), 0u)
            << m_.str();
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
        // Cut to what arrived, so a short read also fails the caller's comparison and is not
        // hidden by trailing zeros.
        data.resize(got);
        return data;
    }

    void create() { ASSERT_EQ(dstx2_replicate_create(source().session, 0, &replicate_, m_.out()), 0u) << m_.str(); }
    void start() {
        create();
        // The target is given as a handle, not as a session.
        ASSERT_EQ(dstx2_replicate_start(replicate_, target().handle, 0, m_.out()), 0u) << m_.str();
    }
    dstx2_link_statistics link() {
        // Preset to ones so that an expected zero must have been written. The figures add up over
        // the life of the context, so tests take two readings and subtract.
        dstx2_link_statistics record{1, 1, 1, 1};
        EXPECT_EQ(dstx2_replicate_get_link_statistics(replicate_, 0, &record, m_.out()), 0u) << m_.str();
        return record;
    }

    Side &source() { return side_[0]; }
    Side &target() { return side_[1]; }

    Side side_[2];
    dstx_replicate *replicate_ = nullptr;
};

// Pushes 3 MiB twice and pulls 1 MiB through one context, reading the link figures after each
// step. The differences show what each copy cost.
TEST_F(Dstx2Replicate, PushAndPullLeaveIdenticalBlobsAndSumTheLink) {
    const Bytes pushed = random_bytes(3u << 20, 1);
    const Bytes pulled = random_bytes(1u << 20, 2);
    // Stored before start(), while the source session is still free.
    const Bytes pushed_tag = store(source(), pushed);
    const Bytes pulled_tag = store(target(), pulled);
    start();
    const dstx2_link_statistics fresh = link();
    // One sum checks all four fields, which link() had preset to ones.
    EXPECT_EQ(fresh.pre_dedup_bytes + fresh.reserved + fresh.sent_bytes + fresh.received_bytes, 0u);

    Bytes source_tag = make_tag(source().width, pushed_tag);
    // Holds only the capacity and zeros; the push fills in the tag under which the target keeps
    // the BLOB.
    Bytes on_target = make_tag(target().width);
    ASSERT_EQ(dstx2_replicate_blob(replicate_, as_tag(source_tag), as_tag(on_target), 0, m_.out()), 0u) << m_.str();
    // Reads over the target's own session, which works while the context is still open on the
    // source.
    EXPECT_EQ(retrieve(target(), Bytes(on_target.begin() + 1, on_target.end()), pushed.size()), pushed);
    const dstx2_link_statistics first = link();
    dstx2_operation_statistics operation{};
    ASSERT_EQ(dstx2_replicate_get_operation_statistics(replicate_, 0, &operation, m_.out()), 0u) << m_.str();
    EXPECT_EQ(operation.input_bytes, pushed.size());
    // Random content has no chunks to share, so all of it is new to the target and the unique
    // bytes cannot be below the BLOB's size.
    EXPECT_GE(operation.unique_bytes, pushed.size());
    EXPECT_EQ(first.pre_dedup_bytes, pushed.size());
    EXPECT_EQ(first.reserved, 0u);
    // A loose lower bound: the content barely compresses, so well over half of the 3 MiB must
    // cross the link.
    EXPECT_GT(first.sent_bytes, pushed.size() / 2);

    // The same BLOB again: the target knows its chunks, so mostly hashes travel.
    ASSERT_EQ(dstx2_replicate_blob(replicate_, as_tag(source_tag), as_tag(on_target), 0, m_.out()), 0u) << m_.str();
    const dstx2_link_statistics second = link();
    // Bytes before deduplication count in full for each push, so the figure is 6 MiB although
    // little was sent the second time.
    EXPECT_EQ(second.pre_dedup_bytes, 2 * pushed.size());
    EXPECT_LT(second.sent_bytes - first.sent_bytes, first.sent_bytes / 10);

    // For a pull the roles swap: the first tag names a BLOB on the target and the second receives
    // the tag on the source.
    Bytes remote_tag = make_tag(target().width, pulled_tag);
    Bytes on_source = make_tag(source().width);
    ASSERT_EQ(dstx2_replicate_blob_pull(replicate_, as_tag(remote_tag), as_tag(on_source), 0, m_.out()), 0u)
        << m_.str();
    ASSERT_EQ(dstx2_replicate_finish(replicate_, 0, m_.out()), 0u) << m_.str();
    // A pull counts on the receiving side: the BLOB's bytes before deduplication and
    // what arrived; statistics stay readable after finish.
    const dstx2_link_statistics after = link();
    // 6 MiB from the two pushes plus 1 MiB from the pull gives 7 MiB.
    EXPECT_EQ(after.pre_dedup_bytes, second.pre_dedup_bytes + pulled.size());
    EXPECT_GT(after.received_bytes - second.received_bytes, pulled.size() / 2);
    EXPECT_GT(after.sent_bytes, second.sent_bytes);
    // A pull also sends something, as the line above requires, but less than a tenth of the BLOB:
    // under 104857 bytes for 1 MiB.
    EXPECT_LT(after.sent_bytes - second.sent_bytes, pulled.size() / 10);
    ASSERT_EQ(dstx2_replicate_destroy(replicate_, 0, m_.out()), 0u) << m_.str();
    // Keeps TearDown from destroying the context a second time.
    replicate_ = nullptr;
    // The source session is free again once the context is gone.
    EXPECT_EQ(retrieve(source(), Bytes(on_source.begin() + 1, on_source.end()), pulled.size()), pulled);
}

// A push that leaves reference counts alone settles a BLOB the target holds by its
// tag without adding a reference; an ordinary push adds one.
TEST_F(Dstx2Replicate, PushWithoutReferenceUpdateKeepsTheTargetCount) {
    const Bytes data = random_bytes(256u << 10, 7);
    Bytes source_tag = make_tag(source().width, store(source(), data));
    start();
    // Asks the target directly over its own session. The tag is copied because as_tag() needs a
    // vector it may change.
    const auto references = [&](const Bytes &tag) {
        Bytes copy = tag;
        dstx2_blob_attributes record{0, 99, 0, as_tag(copy), 0};
        EXPECT_EQ(dstx2_query_blob_attr(target().session, &record, 1, 0, m_.out()), 0u) << m_.str();
        return record.reference_count;
    };
    // The rounds build on each other: the target's count goes 1, 1, 2, 2. Only the push without
    // the flag raises it, and the last round shows that the flag does not lower it again either.
    const struct {
        uint64_t flags;
        uint32_t expected;
    } rounds[] = {
        {DSTX2_FLAG_NO_REFERENCE_UPDATE, 1},  // new on the target: stored with its one reference
        {DSTX2_FLAG_NO_REFERENCE_UPDATE, 1},
        {0, 2},
        {DSTX2_FLAG_NO_REFERENCE_UPDATE, 2},
    };
    for (const auto &round : rounds) {
        // A fresh tag each round, so the count is looked up under the tag that this very push
        // returned.
        Bytes on_target = make_tag(target().width);
        ASSERT_EQ(dstx2_replicate_blob(replicate_, as_tag(source_tag), as_tag(on_target), round.flags, m_.out()), 0u)
            << m_.str();
        EXPECT_EQ(references(on_target), round.expected) << "flags " << round.flags;
    }
}

TEST_F(Dstx2Replicate, ShortTargetTagReportsTheCompletedCopy) {
    const Bytes tag_bytes = store(source(), random_bytes(64u << 10, 3));
    start();
    Bytes source_tag = make_tag(source().width, tag_bytes);
    // One byte too short for the target's tags, which the call can only report through its return
    // code.
    Bytes short_tag = make_tag(target().width - 1);
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(source_tag), as_tag(short_tag), 0, m_.out()), 174893151u);
    // The nonzero code does not mean that the copy failed: the text says it was completed, and
    // only handing back the tag was impossible.
    EXPECT_NE(m_.str().find("was replicated successfully."), std::string::npos) << m_.str();
    // The length byte still states the caller's capacity.
    EXPECT_EQ(short_tag[0], target().width - 1);
}

// A target tag larger than the target's tags keeps its length byte (the capacity);
// the tag fills its first bytes and nothing the caller had there stays behind it.
TEST_F(Dstx2Replicate, WideTargetTagHoldsTheTagAndZerosAfterIt) {
    const Bytes pushed = random_bytes(64u << 10, 11);
    const Bytes pulled = random_bytes(48u << 10, 12);
    Bytes push_source = make_tag(source().width, store(source(), pushed));
    Bytes pull_source = make_tag(target().width, store(target(), pulled));
    start();
    // Has to be larger than both servers' tag widths, or there would be no bytes after the tag to
    // check; the assertion in the loop guards this.
    constexpr int32_t kCapacity = 32;
    std::vector<Bytes> tags;
    for (const bool pull : {false, true}) {
        // Filled with 0xEE so that any byte the call leaves alone is visible after the tag.
        Bytes wide(1 + kCapacity, 0xEE);
        wide[0] = kCapacity;
        const uint32_t status =
            pull ? dstx2_replicate_blob_pull(replicate_, as_tag(pull_source), as_tag(wide), 0, m_.out())
                 : dstx2_replicate_blob(replicate_, as_tag(push_source), as_tag(wide), 0, m_.out());
        ASSERT_EQ(status, 0u) << m_.str();
        // The tag comes back from the side that receives the BLOB, which is the source for a pull.
        Side &receiver = pull ? source() : target();
        ASSERT_LT(receiver.width, kCapacity);
        EXPECT_EQ(wide[0], kCapacity) << (pull ? "pull" : "push");
        const Bytes tag(wide.begin() + 1, wide.begin() + 1 + receiver.width);
        // The receiver's tag must equal the one the sender gave the same content.
        EXPECT_EQ(tag, Bytes((pull ? pull_source : push_source).begin() + 1,
                             (pull ? pull_source : push_source).end()));
        // All bytes from the tag's end up to the capacity must be zero: 32 minus the receiver's
        // width of them.
        EXPECT_EQ(Bytes(wide.begin() + 1 + receiver.width, wide.end()), Bytes(kCapacity - receiver.width, 0))
            << (pull ? "pull" : "push");
        tags.push_back(tag);
    }
    // The source session is free for reading once the context is gone.
    ASSERT_EQ(dstx2_replicate_finish(replicate_, 0, m_.out()), 0u) << m_.str();
    ASSERT_EQ(dstx2_replicate_destroy(replicate_, 0, m_.out()), 0u) << m_.str();
    replicate_ = nullptr;
    // tags[0] comes from the push and is read on the target, tags[1] from the pull and is read on
    // the source.
    EXPECT_EQ(retrieve(target(), tags[0], pushed.size()), pushed);
    EXPECT_EQ(retrieve(source(), tags[1], pulled.size()), pulled);
}

// Both servers hold the BLOB already: a push from the one and a pull from the other
// settle it by its tag and report the same statistics.
TEST_F(Dstx2Replicate, PushAndPullOfAHeldBlobCountAlike) {
    const Bytes data = random_bytes(1u << 20, 13);
    const Bytes on_source = store(source(), data);
    const Bytes on_target = store(target(), data);
    // Equal content has equal tags on both servers, which lets the one tag below name the BLOB in
    // either direction.
    ASSERT_EQ(on_source, on_target);
    struct Counts {
        dstx2_link_statistics link;
        dstx2_operation_statistics operation;
    };
    // Indexed by the pull flag: 0 is the push, 1 the pull.
    Counts counts[2] = {};
    for (const bool pull : {false, true}) {
        // Each direction gets a context of its own, because the statistics add up over a context
        // and the two could not be compared otherwise.
        start();
        ASSERT_FALSE(HasFatalFailure());
        Bytes from = make_tag(source().width, on_source);
        Bytes into = make_tag(source().width);
        const uint32_t status = pull ? dstx2_replicate_blob_pull(replicate_, as_tag(from), as_tag(into), 0, m_.out())
                                     : dstx2_replicate_blob(replicate_, as_tag(from), as_tag(into), 0, m_.out());
        ASSERT_EQ(status, 0u) << m_.str();
        counts[pull].link = link();
        ASSERT_EQ(dstx2_replicate_get_operation_statistics(replicate_, 0, &counts[pull].operation, m_.out()), 0u)
            << m_.str();
        ASSERT_EQ(dstx2_replicate_finish(replicate_, 0, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_replicate_destroy(replicate_, 0, m_.out()), 0u) << m_.str();
        replicate_ = nullptr;
    }
    // The whole BLOB counts before deduplication although the receiver already holds it.
    EXPECT_EQ(counts[0].link.pre_dedup_bytes, data.size());
    EXPECT_EQ(counts[1].link.pre_dedup_bytes, counts[0].link.pre_dedup_bytes);
    EXPECT_EQ(counts[0].operation.input_bytes, data.size());
    EXPECT_EQ(counts[1].operation.input_bytes, counts[0].operation.input_bytes);
    // The push is the reference here: whatever it counts as unique for a held BLOB, the pull must
    // count too.
    EXPECT_EQ(counts[1].operation.unique_bytes, counts[0].operation.unique_bytes);
    EXPECT_EQ(counts[1].operation.unique_compressed_bytes, counts[0].operation.unique_compressed_bytes);
}

// The target stops answering during a push and is then killed: the push fails naming
// the target, and says that the source server ended the session's connection.
TEST_F(Dstx2Replicate, TargetKilledDuringAPushIsNamedByTheError) {
    const Bytes data = random_bytes(4u << 20, 14);
    Bytes from = make_tag(source().width, store(source(), data));
    start();
    // Pid and port are noted while the target is alive; the thread and the later text checks use
    // them after it is gone.
    const pid_t target_pid = target().server->pid();
    const int32_t target_port = target().server->port();
    ASSERT_TRUE(target().server->pause());
    // Killed once the push has reached the stopped target: its first bytes wait unread there.
    bool reached = false;
    // Atomic because this thread sets it while the killer polls it. The plain bool reached needs
    // no such care, as it is read only after the join.
    std::atomic<bool> returned{false};
    // The push blocks on the stopped target, so the kill has to come from a second thread. It
    // waits until input lies unread at the target or the push has returned.
    std::thread killer([&, target_pid] {
        (void)dstx_test::wait_until([&] { return returned.load() || target().server->unread_input() != 0; });
        // Asked again because the wait can also end through an early return or its time limit;
        // only unread input proves that the push got there.
        reached = target().server->unread_input() != 0;
        // SIGKILL also ends a process that is stopped, so the target need not be resumed first.
        kill(target_pid, SIGKILL);
    });
    Bytes into = make_tag(target().width);
    const uint32_t status = dstx2_replicate_blob(replicate_, as_tag(from), as_tag(into), 0, m_.out());
    // Set before the join, so that a push that failed early does not leave the killer waiting for
    // its time limit.
    returned = true;
    killer.join();
    target().server->kill_now();
    EXPECT_TRUE(reached) << "the push did not reach the target within a minute, or the call returned before";
    EXPECT_EQ(status, DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    const std::string text = m_.str();
    EXPECT_NE(text.find("replication target 127.0.0.1:" + std::to_string(target_port)), std::string::npos) << text;
    EXPECT_NE(text.find("ended this session"), std::string::npos) << text;
    // Later calls on the source session fail, and still say why.
    Bytes again = make_tag(target().width);
    EXPECT_NE(dstx2_replicate_blob(replicate_, as_tag(from), as_tag(again), 0, m_.out()), 0u);
    EXPECT_NE(m_.str().find("127.0.0.1:" + std::to_string(target_port)), std::string::npos) << m_.str();
    (void)dstx2_replicate_destroy(replicate_, 0, nullptr);
    // TearDown expects its destroy to return 0, which is not asked of a context whose connection
    // is gone, so the context is destroyed here with the result ignored.
    replicate_ = nullptr;
}

// Goes through the refusals of an unstarted context first, then starts the same context, which
// shows that none of them spoiled it, and goes through those of a started one.
TEST_F(Dstx2Replicate, RefusalsBeforeAndAfterStart) {
    create();
    Bytes tag = make_tag(source().width);
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(tag), as_tag(tag), 0, m_.out()), DSTX2_STATUS_NOT_STARTED);
    EXPECT_NE(m_.str().find("Replicate not started."), std::string::npos) << m_.str();
    dstx2_operation_statistics operation{};
    EXPECT_EQ(dstx2_replicate_get_operation_statistics(replicate_, 0, &operation, m_.out()),
              DSTX2_STATUS_NOT_STARTED);
    // Link statistics can be read before the start and are all zero then, while the operation
    // statistics are refused.
    dstx2_link_statistics zero{1, 1, 1, 1};
    EXPECT_EQ(dstx2_replicate_get_link_statistics(replicate_, 0, &zero, m_.out()), 0u) << m_.str();
    EXPECT_EQ(zero.pre_dedup_bytes + zero.reserved + zero.sent_bytes + zero.received_bytes, 0u);
    EXPECT_EQ(dstx2_replicate_get_link_statistics(replicate_, 0, nullptr, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(dstx2_replicate_finish(replicate_, 0, m_.out()), DSTX2_STATUS_NOT_STARTED);
    // A NULL context has its own code, distinct from that of a context not yet started.
    EXPECT_EQ(dstx2_replicate_blob(nullptr, as_tag(tag), as_tag(tag), 0, m_.out()), DSTX2_STATUS_INVALID_HANDLE);
    EXPECT_NE(m_.str().find("NULL replicate context passed."), std::string::npos) << m_.str();

    ASSERT_EQ(dstx2_replicate_start(replicate_, target().handle, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_replicate_start(replicate_, target().handle, 0, m_.out()), DSTX2_STATUS_ALREADY_STARTED);
    // The tag checks are reached only on a started context. Target and source each have a text of
    // their own, so the caller can tell which one was NULL.
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(tag), nullptr, 0, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(m_.str().find("The specified target tag is NULL."), std::string::npos) << m_.str();
    EXPECT_EQ(dstx2_replicate_blob(replicate_, nullptr, as_tag(tag), 0, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(m_.str().find("The specified source tag is NULL."), std::string::npos) << m_.str();
    // The push accepts this flag, the pull does not.
    EXPECT_EQ(dstx2_replicate_blob_pull(replicate_, as_tag(tag), as_tag(tag), DSTX2_FLAG_NO_REFERENCE_UPDATE,
                                        m_.out()),
              DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(m_.str().find("flag"), std::string::npos) << m_.str();
    // The state is checked before the kind of session: on an unstarted context the same call gets
    // the invalid argument code, as LocalStartIsRefused shows.
    EXPECT_EQ(dstx2_replicate_start_local(replicate_, target().session, 0, m_.out()), DSTX2_STATUS_ALREADY_STARTED);

    // A target handle destroyed after start is refused, never followed.
    Bytes stored = make_tag(source().width);
    // The context was started with this handle and still refers to it. The next copy has to notice
    // that it is gone and return the invalid handle code.
    close(target());
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(stored), as_tag(tag), 0, m_.out()), DSTX2_STATUS_INVALID_HANDLE);
}

TEST_F(Dstx2Replicate, LocalStartIsRefused) {
    create();
    // The target's session is a remote one, opened over loopback, and a local start does not take
    // it.
    EXPECT_EQ(dstx2_replicate_start_local(replicate_, target().session, 0, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(m_.str().find("QNP client must be a local strathom handle."), std::string::npos) << m_.str();
}

TEST_F(Dstx2Replicate, TargetNamingTheSourceServerIsRefused) {
    // A second handle and session on the source's server. The handles differ, so the refusal must
    // come from recognising the server itself.
    Side itself;
    open(itself, source().server->port());
    ASSERT_FALSE(HasFatalFailure());
    create();
    EXPECT_NE(dstx2_replicate_start(replicate_, itself.handle, 0, m_.out()), 0u);
    EXPECT_NE(m_.str().find("must not be identical"), std::string::npos) << m_.str();
    // The context stays created: a copy is still refused as not started.
    Bytes tag = make_tag(source().width);
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(tag), as_tag(tag), 0, m_.out()), DSTX2_STATUS_NOT_STARTED);
    // TearDown closes only the two sides of the fixture, so this one is closed by the test.
    close(itself);
}

// The target's credential then reaches the source server in clear: the start warns in
// the handle's log and goes ahead, as peers rely on it.
TEST_F(Dstx2Replicate, StartsOverASourceConnectionWithoutEncryption) {
    Side plain;
    // Same server and port as the source, but opened with the plain variant, which only the source
    // was started to allow.
    open(plain, source().server->port(), true);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes data = random_bytes(256u << 10, 6);
    Bytes tag = make_tag(plain.width, store(plain, data));
    // Created on the plain session and not through create(), which would use the fixture's
    // encrypted one.
    ASSERT_EQ(dstx2_replicate_create(plain.session, 0, &replicate_, m_.out()), 0u) << m_.str();
    ASSERT_EQ(dstx2_replicate_start(replicate_, target().handle, 0, m_.out()), 0u) << m_.str();
    Bytes on_target = make_tag(target().width);
    EXPECT_EQ(dstx2_replicate_blob(replicate_, as_tag(tag), as_tag(on_target), 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_replicate_finish(replicate_, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_replicate_destroy(replicate_, 0, m_.out()), 0u) << m_.str();
    replicate_ = nullptr;
    EXPECT_EQ(retrieve(target(), Bytes(on_target.begin() + 1, on_target.end()), data.size()), data);
    // Comes after the destroy, since the context was holding this session.
    close(plain);
}

// Adds a started context, a stored BLOB and two empty buffers for copies of a byte range into a
// file. Each test attaches the source and target it needs.
class Dstx2ReplicateBuffer : public Dstx2Replicate {
protected:
    void SetUp() override {
        Dstx2Replicate::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // Stored before start() takes the source session. TagSourceIntoFiles builds the same 8192
        // bytes again from seed 5.
        stored_ = make_tag(source().width, store(source(), random_bytes(8192, 5)));
        start();
        ASSERT_EQ(dstx2_buffer_create(0, &source_buffer_, nullptr), 0u);
        ASSERT_EQ(dstx2_buffer_create(0, &target_buffer_, nullptr), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(dstx2_buffer_destroy(source_buffer_, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_destroy(target_buffer_, 0, nullptr), 0u);
        Dstx2Replicate::TearDown();
    }
    dstx_buffer *source_buffer_ = nullptr;
    dstx_buffer *target_buffer_ = nullptr;
    Bytes stored_;  // a BLOB of 8 KiB on the source
};

TEST_F(Dstx2ReplicateBuffer, MemorySourceIsRefused) {
    uint8_t memory[16] = {};
    ASSERT_EQ(dstx2_buffer_attach_memory(source_buffer_, memory, sizeof memory, 0, nullptr), 0u);
    // The target is one that a copy accepts, so the refusal can only be about the memory source.
    ASSERT_EQ(dstx2_buffer_attach_file(target_buffer_, "out.bin", DSTX2_BUFFER_MODE_WRITE, 0, DSTX2_FLAG_NO_OPEN,
                                       m_.out()),
              0u)
        << m_.str();
    EXPECT_EQ(dstx2_replicate_buffer(replicate_, source_buffer_, target_buffer_, 16, 0, m_.out()),
              DSTX2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(m_.str().find("Invalid source buffer type."), std::string::npos) << m_.str();
}

TEST_F(Dstx2ReplicateBuffer, OpenedTargetFileIsRefused) {
    // Here the source is valid and the target is wrong: attached without DSTX2_FLAG_NO_OPEN, the
    // file is already open on this side.
    ASSERT_EQ(dstx2_buffer_attach_tag(source_buffer_, as_tag(stored_), 0, m_.out()), 0u) << m_.str();
    const std::string path = dir_ + "/opened.bin";
    ASSERT_EQ(dstx2_buffer_attach_file(target_buffer_, path.c_str(), DSTX2_BUFFER_MODE_WRITE, 0, 0, m_.out()), 0u)
        << m_.str();
    EXPECT_EQ(dstx2_replicate_buffer(replicate_, source_buffer_, target_buffer_, 4096, 0, m_.out()),
              DSTX2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_NE(m_.str().find("Target must be an unopened file."), std::string::npos) << m_.str();
}

// A file target below the target's FileWriteRoot gets the range byte-identical; one
// that climbs out of it is refused and nothing is written anywhere.
TEST_F(Dstx2ReplicateBuffer, TagSourceIntoFiles) {
    ASSERT_EQ(dstx2_buffer_attach_tag(source_buffer_, as_tag(stored_), 0, m_.out()), 0u) << m_.str();
    // With DSTX2_FLAG_NO_OPEN the buffer carries only the name, and the target server opens the
    // file. A relative name therefore ends up beneath the target's files directory.
    ASSERT_EQ(dstx2_buffer_attach_file(target_buffer_, "copy.bin", DSTX2_BUFFER_MODE_WRITE, 0, DSTX2_FLAG_NO_OPEN,
                                       m_.out()),
              0u)
        << m_.str();
    // Copies 4096 of the 8192 bytes, so the file must hold exactly the first half.
    ASSERT_EQ(dstx2_replicate_buffer(replicate_, source_buffer_, target_buffer_, 4096, 0, m_.out()), 0u) << m_.str();
    // Frees the target buffer for the second file name; the source buffer keeps its tag for both
    // copies.
    EXPECT_EQ(dstx2_buffer_detach(target_buffer_, 0, nullptr), 0u);
    const Bytes data = random_bytes(8192, 5);
    std::ifstream in(dir_ + "/target/files/copy.bin", std::ios::binary);
    const Bytes copied{std::istreambuf_iterator<char>(in), {}};
    // Comparing the whole vectors also fails if the file is longer than the 4096 bytes asked for.
    EXPECT_TRUE(copied == Bytes(data.begin(), data.begin() + 4096));

    // Seen from the files directory, this name would be escaped.bin directly in the target's own
    // directory.
    ASSERT_EQ(dstx2_buffer_attach_file(target_buffer_, "../escaped.bin", DSTX2_BUFFER_MODE_WRITE, 0,
                                       DSTX2_FLAG_NO_OPEN, m_.out()),
              0u)
        << m_.str();
    EXPECT_NE(dstx2_replicate_buffer(replicate_, source_buffer_, target_buffer_, 4096, 0, m_.out()), 0u);
    EXPECT_NE(m_.str().find("only beneath its file root"), std::string::npos) << m_.str();
    EXPECT_EQ(dstx2_buffer_detach(target_buffer_, 0, nullptr), 0u);
    // An error code alone would not prove that nothing was written, so the places one level above
    // both file roots are checked as well.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/target/escaped.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/source/escaped.bin"));
}

}  // namespace

}  // namespace dstx2_replicate_test
