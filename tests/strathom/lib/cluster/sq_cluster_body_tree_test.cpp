// The cluster body tree: paths, the highest-body search, body I/O, safe writes that
// survive a crash at any step, and preallocated bodies.
#include "cluster/sq_cluster_body_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "cluster_tree_fixture.h"
#include "containers/array.h"
#include "files/file.h"
#include "platform/plat_file.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"

namespace sq_cluster_body_tree_test {

namespace {

using cluster_tree::Bytes;

// Tests work on real files under the fixture's root: touch() plants files behind the tree's back,
// while write() and read() go through the tree and check its errors.
class BodyTreeTest : public cluster_tree::TreeTest {
protected:
    // Makes the missing parent directories as well, so a test can plant a file at any level. The
    // file gets one byte because a body file of length 0 is what preallocation leaves and counts
    // as absent.
    void touch(const std::string &relative) {
        const std::filesystem::path path = root_ + "cluster_bodies/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path).put('x');
    }
    // Writes a body of `units` units of `fill` and checks the call.
    void write(uint32_t cluster, uint64_t units, uint8_t fill, bool safe) {
        sq_cluster_body_t *body = body_of(units, fill);
        ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, cluster), nullptr);
        // The size change is the new length minus what is on disk now. Rewriting 8 units with 2
        // gives 1024 - 4096 = -3072, and the disk statistic is expected to follow it.
        int64_t change = static_cast<int64_t>(units * 512) - static_cast<int64_t>(on_disk(cluster).size());
        errstack_t *error = sq_cluster_body_tree_write(tree_, log_, cluster, body, safe, &change);
        // Freed before the assertion, which leaves the helper at once when the write has failed.
        sq_cluster_body_destroy(body);
        ASSERT_EQ(error, nullptr) << tl_test::entries(error).back();
    }
    // Reads the whole body through the tree and copies it out before the body is destroyed. A
    // missing body is no error here and gives empty bytes.
    Bytes read(uint32_t cluster) {
        sq_cluster_body_t *body = sq_cluster_body_create();
        errstack_t *error = sq_cluster_body_tree_read(tree_, log_, cluster, body);
        EXPECT_EQ(error, nullptr);
        Bytes bytes(sq_cluster_body_get_data(body), sq_cluster_body_get_data(body) + sq_cluster_body_get_length(body));
        sq_cluster_body_destroy(body);
        return bytes;
    }
};

}  // namespace

TEST_F(BodyTreeTest, PathsFollowTheDigitsOfTheClusterNumber) {
    struct Case {
        int64_t furcation, depth;
        uint32_t cluster;
        const char *path;
    };
    // Paths are built from the cluster number minus 1, written in base furcation: the lowest digit
    // names the file, the higher ones the directories. 256 is index 255 and stays in the first
    // leaf, while 257 is index 256, digits 1 and 0, and opens the second. With depth 1 there are
    // no level directories. The five-digit 12345 leaves room for just two letters of the extension
    // in the eight-character name.
    const std::array<Case, 5> cases{{
        {256, 4, 1, "cluster_bodies/03_0000/02_0000/01_0000/0000.dat"},
        {256, 4, 256, "cluster_bodies/03_0000/02_0000/01_0000/0255.dat"},
        {256, 4, 257, "cluster_bodies/03_0000/02_0000/01_0001/0000.dat"},
        {20000, 2, 12346, "cluster_bodies/01_0000/12345.da"},
        {256, 1, 7, "cluster_bodies/0006.dat"},
    }};
    for (const Case &c : cases) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TREE_FURCATION, c.furcation);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TREE_DEPTH, c.depth);
        open_tree();
        EXPECT_EQ(dat(c.cluster), root_ + c.path);
        close_tree();
        // The next case uses another furcation and depth, so it must not find the directories of
        // this one.
        std::filesystem::remove_all(root_ + "cluster_bodies");
    }
    EXPECT_ASSERTION(sq_cluster_body_tree_digit(1, 65537, 0), "Base arg.");
    EXPECT_ASSERTION(sq_cluster_body_tree_digit(1, 256, 101), "Digit arg.");
}

TEST_F(BodyTreeTest, NewLeafDirectoriesAreMadeForTheirFirstCluster) {
    open_tree();
    ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, 257), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "cluster_bodies/03_0000/02_0000/01_0001"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "cluster_bodies/03_0000/02_0000/01_0002"));
    // No body was written, yet 257 counts as the highest: making the directories for a cluster
    // already raises the mark.
    EXPECT_EQ(sq_cluster_body_tree_get_highest(tree_), 257u);
}

TEST_F(BodyTreeTest, HighestSearchSkipsForeignFilesAndFallsBack) {
    touch("03_0000/02_0000/01_0001/0003.dat");
    touch("03_0000/02_0000/01_0001/0009.DAT");  // capitals: foreign
    touch("03_0000/02_0000/01_0002/junk");      // a directory with no valid body
    touch("03_0000/02_0000/stray.dat");         // a file in a non-leaf directory
    touch("03_0000/02_0000/01_00x3/0001.dat");  // an invalid level name
    open_tree();
    // Leaf 01_0002 is the highest valid one but holds no body, so the search falls back to
    // 01_0001. File 0003 there is index 256 + 3, and cluster numbers start one above the index,
    // which gives 260. Accepting 0009.DAT would have given 266.
    EXPECT_EQ(sq_cluster_body_tree_get_highest(tree_), 256u + 3 + 1);
    const std::string prefix = "Found foreign file \"" + root_ + "cluster_bodies/03_0000/02_0000/";
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, prefix + "01_0001/0009.DAT\" in repository. Ignored."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, prefix + "stray.dat\" in repository. Ignored."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, prefix + "01_00x3\" in repository. Ignored."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, prefix + "01_0002/junk\" in repository. Ignored."));
}

TEST_F(BodyTreeTest, RewritesLeaveNoStaleTailAndAccountTheSizeChange) {
    open_tree();
    for (bool safe : {false, true}) {
        const uint32_t cluster = safe ? 2 : 1;
        // Taken anew for each pass, because the first leaves its 1024 bytes behind. Within a pass
        // the statistic grows by 4096 and then shrinks by 3072, which leaves the 1024 expected
        // below.
        const int64_t disk = stat(SQ_STAT_DISK);
        write(cluster, 8, 0xA1, safe);
        write(cluster, 2, 0xB2, safe);
        EXPECT_EQ(on_disk(cluster), Bytes(1024, 0xB2)) << safe;
        EXPECT_EQ(read(cluster), Bytes(1024, 0xB2));
        EXPECT_EQ(stat(SQ_STAT_DISK) - disk, 1024);
        EXPECT_FALSE(std::filesystem::exists(sq_cluster_body_tree_path_file(tree_->path, cluster, true)));
    }
}

TEST_F(BodyTreeTest, AnInPlaceRewriteWritesFromTheFirstChangedPieceAndLeavesTheWholeBody) {
    open_tree();
    constexpr uint32_t cluster = 3;
    ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, cluster), nullptr);
    Bytes current;
    // Each step: the new body (from the one before) and the bytes the write may cost.
    auto grow = [](Bytes b, size_t n, uint8_t seed) {
        for (size_t i = 0; i < n; ++i)
            b.push_back(static_cast<uint8_t>(seed + i * 7));
        return b;
    };
    struct Step {
        const char *what;
        std::function<Bytes(const Bytes &)> next;
        bool fail_first;
        int64_t bytes;
    };
    // The costs follow from pieces of 16384 bytes. Appending at 40960 starts again at 32768, so
    // 49152 - 32768 = 16384 bytes are written. Changing byte 100 costs the whole 49152. Cutting to
    // 20480 rewrites from 16384, which is 4096 bytes. The last append makes 25088 bytes and again
    // starts at 16384, which is 8704.
    const std::vector<Step> steps{
        {"first write", [&](const Bytes &) { return grow({}, 40960, 1); }, false, 40960},
        {"appended", [&](const Bytes &b) { return grow(b, 8192, 2); }, false, 16384},
        {"first byte changed", [&](const Bytes &b) { Bytes c = b; c[100] ^= 0xFF; return c; }, false, 49152},
        {"cut short", [&](const Bytes &b) { return Bytes(b.begin(), b.begin() + 20480); }, false, 4096},
        {"failed, then appended", [&](const Bytes &b) { return grow(b, 4096, 3); }, true, 24576},
        {"appended again", [&](const Bytes &b) { return grow(b, 512, 4); }, false, 8704},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes next = step.next(current);
        sq_cluster_body_t *body = sq_cluster_body_create();
        ASSERT_EQ(sq_cluster_body_set(body, log_, "test", next.data(), next.size()), nullptr);
        int64_t change = static_cast<int64_t>(next.size()) - static_cast<int64_t>(current.size());
        if (step.fail_first) {
            // Makes one write call fail with EIO. The matching call below, with error 0, takes the
            // fault away again so that the retry can succeed.
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1, 0);
            // The size change is passed by pointer, so the failing call gets a copy and the retry
            // still starts from the right figure.
            int64_t failed = change;
            errstack_t *error = sq_cluster_body_tree_write(tree_, log_, cluster, body, false, &failed);
            plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
            ASSERT_NE(error, nullptr);
            es_destroy(error);
        }
        // Read after the failed attempt, so that only the successful write is measured. After a
        // failure the contents of the file are not known, and the retry must cost the whole 20480
        // + 4096 = 24576 bytes.
        const int64_t before = stat(SQ_STAT_WRITE_BYTES);
        ASSERT_EQ(sq_cluster_body_tree_write(tree_, log_, cluster, body, false, &change), nullptr);
        sq_cluster_body_destroy(body);
        EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES) - before, step.bytes);
        EXPECT_EQ(on_disk(cluster), next);
        current = next;
    }
    // A truncation forgets what was written: the next write is whole again.
    ASSERT_EQ(sq_cluster_body_tree_truncate(tree_, log_, cluster, 16384, 0), nullptr);
    current.resize(16384);
    const Bytes next = grow(current, 1024, 5);
    sq_cluster_body_t *body = sq_cluster_body_create();
    ASSERT_EQ(sq_cluster_body_set(body, log_, "test", next.data(), next.size()), nullptr);
    int64_t change = 1024;
    const int64_t before = stat(SQ_STAT_WRITE_BYTES);
    ASSERT_EQ(sq_cluster_body_tree_write(tree_, log_, cluster, body, false, &change), nullptr);
    sq_cluster_body_destroy(body);
    // With the old knowledge, an append at 16384 would cost just the new 1024 bytes. After the
    // truncation the whole 17408 are written.
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES) - before, static_cast<int64_t>(next.size()));
    EXPECT_EQ(on_disk(cluster), next);
}

// A cluster's body handed to the writes as snapshots: each knows the bytes it keeps of
// the one before, so that a write over the last one written starts at the first piece
// the cluster changed, and at byte 0 whenever that is not known.
TEST_F(BodyTreeTest, SnapshotsOfABodyWriteFromTheFirstPieceTheClusterChanged) {
    open_tree();
    constexpr uint32_t cluster = 4;
    ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, cluster), nullptr);
    sq_cluster_body_t *live = sq_cluster_body_create();
    Bytes pattern(40960);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(sq_cluster_body_set(live, log_, "test", pattern.data(), pattern.size()), nullptr);
    // The offset given to the body says from where it will be changed, while the pointer returned
    // still refers to byte 0, hence the added offset. Naming the offset is what lets the next
    // write skip the pieces before it.
    auto append = [&](uint64_t n, uint8_t fill) {
        const uint64_t at = sq_cluster_body_get_length(live);
        sq_cluster_body_resize(live, at + n);
        memset(sq_cluster_body_get_data_from(live, at) + at, fill, n);
    };
    // The last two modes take a second snapshot after a further append and write just that one.
    // SKIP_ONE drops the first without a word; MERGE_ONE tells the second that it stands in for
    // the first.
    enum Mode { WRITE, FAIL_THEN_WRITE, SKIP_ONE, MERGE_ONE };
    struct Step {
        const char *what;
        std::function<void()> change;
        Mode mode;
        int64_t bytes;  // written by the last write of the step
    };
    // Pieces are 16384 bytes here too. Byte 40000 lies in the third piece, but asking for the data
    // without an offset may change anything, so all 49152 bytes are written. The skipped snapshot
    // ends at 49152 + 2 * 512 = 50176 and is written whole. The merged one grows from 50176 to
    // 51200 and starts at 49152, the piece holding the old end, which is 2048 bytes. The failed
    // write makes its retry write all 51712.
    const std::vector<Step> steps{
        {"first write", [] {}, WRITE, 40960},
        {"appended", [&] { append(8192, 0x21); }, WRITE, 16384},
        {"one byte changed at its offset", [&] { sq_cluster_body_get_data_from(live, 100)[100] ^= 0xFF; }, WRITE,
         49152},
        {"written anywhere", [&] { sq_cluster_body_get_data(live)[40000] ^= 0xFF; }, WRITE, 49152},
        // Nothing tells what the file holds: the last write needed no digests.
        {"a snapshot between never written", [&] { append(512, 0x23); }, SKIP_ONE, 50176},
        {"a snapshot between merged into the next", [&] { append(512, 0x24); }, MERGE_ONE, 2048},
        {"appended, the write failing once", [&] { append(512, 0x22); }, FAIL_THEN_WRITE, 51712},
        {"cut short", [&] { sq_cluster_body_resize(live, 20480); }, WRITE, 4096},
        {"replaced whole", [&] { ASSERT_EQ(sq_cluster_body_set(live, log_, "t", pattern.data(), 20480), nullptr); },
         WRITE, 20480},
    };
    // Length of the last body written successfully, from which the size change is worked out. A
    // failed write leaves it alone, so the retry reports the same change again.
    uint64_t on_file = 0;
    auto write = [&](sq_cluster_body_t *snapshot, bool fail) {
        const uint64_t length = sq_cluster_body_get_length(snapshot);
        int64_t change = static_cast<int64_t>(length) - static_cast<int64_t>(on_file);
        if (fail)
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1, 0);
        errstack_t *error = sq_cluster_body_tree_write(tree_, log_, cluster, snapshot, false, &change);
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        EXPECT_EQ(error != nullptr, fail);
        if (error != nullptr)
            es_destroy(error);
        if (!fail)
            on_file = length;
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // A snapshot records what it keeps of the one taken before it. Taking one per step after
        // the change ties each recorded difference to exactly that step.
        sq_cluster_body_t *snapshot = sq_cluster_body_share_marked(live);
        if (step.mode == SKIP_ONE || step.mode == MERGE_ONE) {
            append(512, 0x30);
            sq_cluster_body_t *later = sq_cluster_body_share_marked(live);
            // Joins the two differences before the older snapshot is destroyed. Without it the
            // later snapshot relates to a body that never reached the file, and the write has to
            // start at byte 0.
            if (step.mode == MERGE_ONE)
                sq_cluster_body_replace_snapshot(later, snapshot);
            sq_cluster_body_destroy(snapshot);
            snapshot = later;
        }
        if (step.mode == FAIL_THEN_WRITE)
            write(snapshot, true);
        const int64_t before = stat(SQ_STAT_WRITE_BYTES);
        write(snapshot, false);
        EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES) - before, step.bytes);
        // Compares with the snapshot that was written, through the call that only reads. Asking
        // for the data in the other way counts as a change anywhere in the body, as one of the
        // steps relies on.
        const uint8_t *bytes = sq_cluster_body_get_bytes(snapshot);
        EXPECT_EQ(on_disk(cluster), Bytes(bytes, bytes + sq_cluster_body_get_length(snapshot)));
        sq_cluster_body_destroy(snapshot);
    }
    sq_cluster_body_destroy(live);
}

// A cluster filled by one write per BLOB keeps its body file open between the writes;
// a name removed or replaced behind the tree is opened again, never written through
// the descriptor of a file nobody reads.
TEST_F(BodyTreeTest, InPlaceWritesKeepTheBodyOpenAndFollowANameReplacedBehindTheTree) {
    open_tree();
    constexpr uint32_t cluster = 5;
    write(cluster, 2, 0x11, false);
    // Counted after the first write, which had to open the file. The longer second write must then
    // add no open call at all.
    const uint64_t opens = plat_file_test_calls(PLAT_FILE_OP_OPEN);
    write(cluster, 4, 0x12, false);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_OPEN), opens);
    EXPECT_EQ(on_disk(cluster), Bytes(2048, 0x12));
    // Each case leaves the descriptor kept by the tree pointing at a file that no longer has the
    // name. In the first, the stream is closed at the end of its statement, so the new contents
    // are complete before the rename.
    const struct {
        const char *what;
        std::function<void(const std::string &)> behind;
    } cases[] = {
        {"renamed over", [](const std::string &dat) {
             std::ofstream(dat + ".other") << "replaced";
             std::filesystem::rename(dat + ".other", dat);
         }},
        {"removed", [](const std::string &dat) { std::filesystem::remove(dat); }},
        {"replaced by a safe write", [&](const std::string &) { write(cluster, 3, 0x13, true); }},
    };
    uint8_t fill = 0x20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(cluster, 4, fill++, false);  // the file is open again
        c.behind(dat(cluster));
        // Uses another fill than the write before the change. Had it gone to the old descriptor,
        // the file found by name would be missing or hold other bytes.
        write(cluster, 4, fill, false);
        EXPECT_EQ(on_disk(cluster), Bytes(2048, fill));
        EXPECT_EQ(read(cluster), Bytes(2048, fill));
        ++fill;
    }
}

TEST_F(BodyTreeTest, MissingBodiesAndRangesReadAsEmptyAndPadding) {
    open_tree();
    EXPECT_TRUE(read(5).empty());
    EXPECT_TRUE(captured_.contains("Cluster body \"" + dat(5) + "\" is missing. Checking temporary cluster."));
    write(6, 1, 0x11, false);
    // The buffer starts as zeros, so the 0xFE bytes found after the first 512 must have been put
    // there by the read. The returned count covers the real 512 bytes and leaves the padding out.
    sq_cluster_body_t *buffer = body_of(2, 0);  // direct reads need aligned buffers
    uint64_t got = 0;
    ASSERT_EQ(sq_cluster_body_tree_read_range(tree_, log_, 6, 0, 1024, sq_cluster_body_get_data(buffer), &got),
              nullptr);
    const Bytes range(sq_cluster_body_get_data(buffer), sq_cluster_body_get_data(buffer) + 1024);
    sq_cluster_body_destroy(buffer);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(Bytes(range.begin() + 512, range.end()), Bytes(512, 0xFE));
    EXPECT_EQ(Bytes(range.begin(), range.begin() + 512), Bytes(512, 0x11));

    // A lone ".tmp" (a safe write cut short after its rename was lost) is taken on read.
    std::filesystem::rename(dat(6), sq_cluster_body_tree_path_file(tree_->path, 6, true));
    EXPECT_EQ(read(6), Bytes(512, 0x11));
    EXPECT_TRUE(std::filesystem::exists(dat(6)));
}

// Range reads keep the body file open between reads of its cluster, and what they read
// follows every change of the body: through the tree or behind it, in place or by a new
// file under the name.
TEST_F(BodyTreeTest, RangeReadsKeepTheBodyOpenAndFollowItsChanges) {
    open_tree();
    constexpr uint32_t cluster = 7;
    sq_cluster_body_t *buffer = body_of(2, 0);  // direct reads need aligned buffers
    uint64_t got = 0;
    // The first 1024 bytes of the body as a range read gives them (0xFE past its end).
    auto range = [&] {
        got = 0;
        EXPECT_EQ(sq_cluster_body_tree_read_range(tree_, log_, cluster, 0, 1024, sq_cluster_body_get_data(buffer),
                                                  &got),
                  nullptr);
        return Bytes(sq_cluster_body_get_data(buffer), sq_cluster_body_get_data(buffer) + 1024);
    };
    // Expected bytes of a 1024-byte range: the given units of the fill, then padding. Zero units
    // means that the body is missing and the range is padding throughout.
    auto expect = [](size_t units, uint8_t fill) {
        Bytes bytes(1024, 0xFE);
        std::fill(bytes.begin(), bytes.begin() + static_cast<long>(units * 512), fill);
        return bytes;
    };
    write(cluster, 2, 0x31, false);
    EXPECT_EQ(range(), expect(2, 0x31));
    // The first range read may open the file, so counting starts after it. The repeat must be
    // served without a further open.
    const uint64_t opens = plat_file_test_calls(PLAT_FILE_OP_OPEN);
    EXPECT_EQ(range(), expect(2, 0x31));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_OPEN), opens);

    // The cases build on each other: the truncated body still has the 0x33 of the safe write
    // before it, and the last case writes a body that the one before removed. A body removed
    // behind the tree gives no error, just a count of 0.
    const struct {
        const char *what;
        std::function<void()> change;
        size_t units;  // what the range then reads
        uint8_t fill;
    } cases[] = {
        {"rewritten in place", [&] { write(cluster, 2, 0x32, false); }, 2, 0x32},
        {"replaced by a safe write", [&] { write(cluster, 2, 0x33, true); }, 2, 0x33},
        {"truncated", [&] { ASSERT_EQ(sq_cluster_body_tree_truncate(tree_, log_, cluster, 512, 0), nullptr); }, 1,
         0x33},
        {"renamed over behind the tree",
         [&] {
             std::ofstream(dat(cluster) + ".other") << std::string(1024, '\x34');
             std::filesystem::rename(dat(cluster) + ".other", dat(cluster));
         },
         2, 0x34},
        {"removed behind the tree", [&] { std::filesystem::remove(dat(cluster)); }, 0, 0},
        {"written again", [&] { write(cluster, 1, 0x35, false); }, 1, 0x35},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(range(), expect(c.units, c.fill));
        EXPECT_EQ(got, c.units * 512);
    }

    // A failed read is returned, and the next one opens the body again.
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    errstack_t *error =
        sq_cluster_body_tree_read_range(tree_, log_, cluster, 0, 1024, sq_cluster_body_get_data(buffer), &got);
    plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    const uint64_t before = plat_file_test_calls(PLAT_FILE_OP_OPEN);
    EXPECT_EQ(range(), expect(1, 0x35));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_OPEN), before + 1);

    // More clusters than the tree keeps open read right, in turn and again.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t other = 100; other < 300; ++other) {
            if (pass == 0)
                write(other, 1, static_cast<uint8_t>(other), false);
            got = 0;
            ASSERT_EQ(sq_cluster_body_tree_read_range(tree_, log_, other, 0, 512, sq_cluster_body_get_data(buffer),
                                                      &got),
                      nullptr);
            ASSERT_EQ(got, 512u);
            EXPECT_EQ(sq_cluster_body_get_data(buffer)[511], static_cast<uint8_t>(other)) << other;
        }
    sq_cluster_body_destroy(buffer);
}

// Readers share the kept files while a writer replaces the bodies: each read sees one
// whole body, the old or the new, and once the writes are done every read sees the last.
TEST_F(BodyTreeTest, RangeReadsBesideSafeRewritesSeeWholeBodies) {
    open_tree();
    constexpr uint32_t kClusters = 4;
    constexpr int kRewrites = 40;
    for (uint32_t cluster = 1; cluster <= kClusters; ++cluster)
        write(cluster, 2, 0, true);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> failed{0};
    // Reads every body until `done`, then once more; returns the fills the last pass saw.
    auto reader = [&](std::array<uint8_t, kClusters + 1> *last) {
        sq_cluster_body_t *buffer = body_of(2, 0);
        // The flag is read before the pass and not after it. A pass that sees it set therefore
        // began after the last rewrite, and what it finds must be the final bodies.
        for (bool final = false; !final;) {
            final = done.load();
            for (uint32_t cluster = 1; cluster <= kClusters; ++cluster) {
                uint64_t got = 0;
                // Each reader has its own buffer, and no log is passed from these threads. A read
                // that fails is counted and its cluster skipped, so the checks can be made on the
                // main thread after the join.
                errstack_t *error = sq_cluster_body_tree_read_range(tree_, nullptr, cluster, 0, 1024,
                                                                    sq_cluster_body_get_data(buffer), &got);
                if (error != nullptr) {
                    es_destroy(error);
                    failed++;
                    continue;
                }
                const uint8_t *bytes = sq_cluster_body_get_data(buffer);
                // Each body is one fill throughout, so a short read or a second byte value means
                // that parts of two bodies were seen together.
                if (got != 1024 || std::count(bytes, bytes + 1024, bytes[0]) != 1024)
                    mixed++;
                (*last)[cluster] = bytes[0];
            }
        }
        sq_cluster_body_destroy(buffer);
    };
    // Sized before the threads start, so the pointers they are given to its elements stay valid
    // until the join.
    std::vector<std::array<uint8_t, kClusters + 1>> seen(3);
    std::vector<std::thread> readers;
    for (auto &last : seen)
        readers.emplace_back(reader, &last);
    for (int i = 1; i <= kRewrites; ++i)
        write(1 + static_cast<uint32_t>(i) % kClusters, 2, static_cast<uint8_t>(i), true);
    // Set after the last rewrite has returned, which is what makes the readers' final pass
    // meaningful.
    done = true;
    for (std::thread &thread : readers)
        thread.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // Rewrite i goes to cluster 1 + i % 4 with fill i, so the last four decide the result: 37 to
    // cluster 2, 38 to 3, 39 to 4 and 40 to 1. The formula gives the same, for cluster 2: 40 - 39
    // % 4 = 37.
    for (const auto &last : seen)
        for (uint32_t cluster = 1; cluster <= kClusters; ++cluster)
            EXPECT_EQ(last[cluster], kRewrites - (kRewrites + 1 - cluster) % kClusters) << cluster;
}

TEST_F(BodyTreeTest, TruncatingAMissingBodyIsIgnored) {
    open_tree();
    // Returns no error for a missing body and logs a warning instead, so a caller need not check
    // first whether the body exists.
    ASSERT_EQ(sq_cluster_body_tree_truncate(tree_, log_, 9, 0, 0), nullptr);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Cluster body 9 not found for truncation. Ignored."));
    write(9, 4, 0x33, false);
    // The last argument is the size change: from 4 units, 2048 bytes, down to 512 is -1536.
    ASSERT_EQ(sq_cluster_body_tree_truncate(tree_, log_, 9, 512, -1536), nullptr);
    EXPECT_EQ(on_disk(9).size(), 512u);
}

TEST_F(BodyTreeTest, PoolTypeChoosesTheStrategy) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_POOL_TYPE, 2);
    // The files are set up first, so that the create below is refused for its pool type and not
    // for a missing directory.
    ASSERT_EQ(sq_cluster_body_tree_create_on_disk(statistics_, log_, root_.c_str()), nullptr);
    errstack_t *error =
        sq_cluster_body_tree_create(nullptr, log_, settings_, states_, statistics_, root_.c_str(), &tree_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 8);
    EXPECT_EQ(tl_test::entries(error).back(), "Pool type must be one of \"Normal\" or \"Analysis\".");
    es_destroy(error);

    sq_settings_set_integer(settings_, SQ_SETTINGS_POOL_TYPE, 1);
    reopen_tree();
    // With this strategy the write reports success, which the helper checks, but leaves no body
    // file behind.
    write(3, 2, 0x44, false);
    EXPECT_FALSE(std::filesystem::exists(dat(3)));
    std::string info;
    sq_cluster_body_tree_print_info(tree_, 3, &info);
    EXPECT_EQ(info, "  Strategy: Analysis\n");
}

TEST_F(BodyTreeTest, PreallocatedBodiesHoldTheCapacityAndCountAsAbsent) {
    open_tree();
    // Four bodies from 255 cross a leaf boundary: 255 and 256 belong to the first leaf, 257 and
    // 258 to the second, whose directory has to be made on the way.
    ASSERT_EQ(sq_cluster_body_tree_preallocate(tree_, log_, 255, 4, cluster_tree::kBody), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "cluster_bodies/03_0000/02_0000/01_0001"));
    array_t *listed = sq_cluster_body_tree_get_preallocated(tree_);
    EXPECT_EQ(array_get_length(listed), 4u);
    array_destroy(listed);
    for (uint32_t cluster = 255; cluster < 259; ++cluster) {
        uint64_t allocation = 0, length = 0;
        ASSERT_EQ(file_get_allocation(dat(cluster).c_str(), &allocation, &length), nullptr);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(allocation, cluster_tree::kBody);
        // Starts as the opposite of the expected answer, and the second query starts from false in
        // the same way, so a call that left the result unset would be noticed. The flag in the
        // call decides whether a body that is only preallocated counts as existing.
        bool exists = true;
        ASSERT_EQ(sq_cluster_body_tree_exists(tree_, log_, cluster, false, &exists), nullptr);
        EXPECT_FALSE(exists);
        ASSERT_EQ(sq_cluster_body_tree_exists(tree_, log_, cluster, true, &exists), nullptr);
        EXPECT_TRUE(exists);
    }
    write(256, 1, 0x55, false);
    // The written body needs 512 bytes but still holds the full preallocated space. Shrinking
    // gives up the surplus, so less than the full capacity stays allocated.
    ASSERT_EQ(sq_cluster_body_tree_shrink_allocation(tree_, log_, 256), nullptr);
    uint64_t allocation = 0, length = 0;
    ASSERT_EQ(file_get_allocation(dat(256).c_str(), &allocation, &length), nullptr);
    EXPECT_LT(allocation, cluster_tree::kBody);
    // Removal goes by what the file holds: 255 was never written and disappears, while for 256 the
    // same call succeeds and leaves the body alone.
    ASSERT_EQ(sq_cluster_body_tree_remove_preallocated(tree_, log_, 255), nullptr);
    ASSERT_EQ(sq_cluster_body_tree_remove_preallocated(tree_, log_, 256), nullptr);  // written: kept
    EXPECT_FALSE(std::filesystem::exists(dat(255)));
    EXPECT_TRUE(std::filesystem::exists(dat(256)));
}

// A safe rewrite killed at any of its steps leaves the old body or the new one,
// whole. The child stops itself where the platform hook makes a call fail.
TEST_F(BodyTreeTest, SafeWriteSurvivesACrashAtEveryStep) {
    struct Step {
        plat_file_op op;
        uint32_t skip;
        uint32_t partial;
    };
    // The crash points follow the order of a safe write: part way through the data, 2048 of 4096
    // bytes, then at the sync, at the rename, and at a second sync, reached by letting the first
    // one pass.
    const std::array<Step, 4> steps{{{PLAT_FILE_OP_WRITE, 0, 2048},
                                     {PLAT_FILE_OP_SYNC, 0, 0},
                                     {PLAT_FILE_OP_RENAME, 0, 0},
                                     {PLAT_FILE_OP_SYNC, 1, 0}}};
    open_tree();
    write(4, 16, 0x01, true);
    for (const Step &step : steps) {
        // The tree is closed before the fork, so parent and child each work with one they opened
        // themselves and share no open files or state of it.
        close_tree();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            reopen_tree();
            // Armed after the tree is open, so that opening it cannot use up the fault meant for
            // the write.
            plat_file_test_fail(step.op, EIO, step.skip, 1, step.partial);
            sq_cluster_body_t *body = body_of(8, 0x02);
            int64_t change = 0;
            errstack_t *error = sq_cluster_body_tree_write(tree_, log_, 4, body, true, &change);
            // SIGKILL ends the child at the failing call with no cleanup, much like a crash. The
            // _exit below leaves without running the test program's own exit work a second time.
            if (error != nullptr)
                kill(getpid(), SIGKILL);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        reopen_tree();
        const Bytes body = read(4);
        // Old and new body differ in length as well as fill, 8192 bytes against 4096, so a mixture
        // or a cut copy equals neither.
        EXPECT_TRUE(body == Bytes(16 * 512, 0x01) || body == Bytes(8 * 512, 0x02)) << step.op << " " << body.size();
        // Puts the old body back, since the next step needs it whether or not this one got as far
        // as the new body.
        write(4, 16, 0x01, true);
    }
}

namespace {

// The files under `directory` whose bytes are `bytes`.
size_t copies_under(const std::string &directory, const Bytes &bytes) {
    size_t found = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && tl_test::read_file(entry.path().string()) == bytes)
            ++found;
    return found;
}

}  // namespace

// Preserving keeps the body readable and captures the bytes in the quarantine event;
// a crash at any step still leaves the body readable, the lone ".tmp" renamed on read.
TEST_F(BodyTreeTest, PreservingTheOriginalKeepsTheBodyAndCapturesIt) {
    struct Step {
        plat_file_op op;
        uint32_t skip;
    };
    // The step without a crash has to come first: the quarantine is then still empty, and exactly
    // one copy can be expected. After a killed step the number of copies is not checked.
    const std::array<Step, 5> steps{{{PLAT_FILE_OP_COUNT, 0},  // no crash
                                     {PLAT_FILE_OP_WRITE, 0},
                                     {PLAT_FILE_OP_SYNC, 0},
                                     {PLAT_FILE_OP_RENAME, 0},
                                     {PLAT_FILE_OP_RENAME, 1}}};
    open_tree();
    write(9, 6, 0x5A, true);
    const Bytes original = read(9);
    const std::string quarantine_dir = dir_ + "/quarantine";
    for (const Step &step : steps) {
        close_tree();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            reopen_tree();
            tl_quarantine_t *quarantine = nullptr;
            tl_quarantine_event_t *event = nullptr;
            // A failed setup ends with its own exit code, so in the step without a crash it cannot
            // pass for a successful preserve.
            if (tl_quarantine_create(log_, quarantine_dir.c_str(), 1 << 30, -1, &quarantine) != nullptr ||
                tl_quarantine_event_create(quarantine, log_, "preserve test", &event) != nullptr)
                _exit(2);
            // Armed after the quarantine and its event exist, so the fault hits the preserving
            // itself. A failing write still gets 1000 of the 3072 bytes out, which leaves a
            // partial copy for the read to cope with.
            if (step.op != PLAT_FILE_OP_COUNT)
                plat_file_test_fail(step.op, EIO, step.skip, 1, 1000);
            if (sq_cluster_body_tree_preserve_original(tree_, event, log_, 9) != nullptr)
                kill(getpid(), SIGKILL);
            // The event belongs to the quarantine and is therefore closed before it.
            tl_quarantine_event_destroy(event, log_, nullptr);
            tl_quarantine_destroy(quarantine);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (step.op == PLAT_FILE_OP_COUNT) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(copies_under(quarantine_dir, original), 1u);
        }
        reopen_tree();
        // Holds for each crash point: whether the body still has its own name or is left under the
        // temporary one, a read must give back the original bytes.
        EXPECT_EQ(read(9), original) << step.op << " " << step.skip;
        // Killed before its ".dat" was moved away, a written ".tmp" stays beside it.
        const bool dat_moved = step.op == PLAT_FILE_OP_COUNT || (step.op == PLAT_FILE_OP_RENAME && step.skip == 1);
        // Once the original has been moved away, the temporary file is the sole copy in the tree.
        // The read above must have renamed it, not merely copied it, so nothing may be left under
        // the temporary name.
        if (dat_moved) {
            EXPECT_FALSE(std::filesystem::exists(sq_cluster_body_tree_path_file(tree_->path, 9, true)));
        }
    }
}

}  // namespace sq_cluster_body_tree_test
