// The cluster header log: appends, space rules, roll-over, recovery at open and
// header reads with repair.
#include "cluster/sq_cluster_header_log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/tl_endian.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster_header_log_fixture.h"
#include "engine/sq_states.h"
#include "engine/sq_wrapper.h"
#include "platform/plat_file.h"
#include "storage/tl_quarantine.h"
#include "support/file_bytes.h"

namespace sq_cluster_header_log_test {

namespace {

using cluster_log::HeaderLogTest;

// Counts captured warnings containing `text`; the same words logged at another level do not count.
// Returning a number lets a test tell a message given once from one repeated. The lock is needed
// because other threads, such as the read-ahead thread, may log meanwhile.
int warned(tl_test::CapturedLog &captured, const std::string &text) {
    std::lock_guard<std::mutex> hold(captured.mutex);
    int n = 0;
    for (const auto &[level, line] : captured.lines)
        n += level == LOG_LEVEL_WARNING && line.find(text) != std::string::npos;
    return n;
}

// Bytes the file system holds for the log's member files.
uint64_t allocated_bytes(const std::string &root) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        // The dump directory's name also contains "cluster_headers", so it has to be ruled out
        // first. The index file, "cluster_header_index", lacks that text and drops out by itself.
        if (!entry.is_regular_file() || path.find("cluster_headers_dump") != std::string::npos ||
            path.find("cluster_headers") == std::string::npos || entry.path().extension() != ".dat")
            continue;
        plat_file_status_t status{};
        EXPECT_EQ(plat_file_stat(path.c_str(), &status), PLAT_FILE_STAT_OK);
        // Allocated bytes, not the file size: a hole punched into a file frees its blocks while
        // the size stays the same.
        total += status.allocated;
    }
    return total;
}

}  // namespace

TEST_F(HeaderLogTest, FirstAppendFillsSlotZeroWithADigestedHeader) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{7, 70}}), nullptr);
    // The tail is the next slot to write and the time stamp is that of the last entry written, so
    // both are 1 after one append.
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 1u);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 1u);
    EXPECT_EQ(sq_cluster_header_log_get_offset(chl_, 7), 0u);
    ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, true), nullptr);
    // Member file 0 holds slot 0 at byte 0; the digest is checked with an
    // independent MD5.
    std::string path;
    // Preset to a wrong value, so a lookup that leaves it untouched cannot pass for the expected
    // 0.
    uint64_t position = 1;
    ASSERT_TRUE(sq_cluster_header_log_locate_entry(chl_, 7, &path, &position));
    EXPECT_EQ(position, 0u);
    const auto bytes = tl_test::read_file(path);
    ASSERT_GE(bytes.size(), 64u);
    // The entry header is little-endian: slot at 0, time stamp at 8, cluster at 16, rewrite count
    // at 20, flags at 24.
    EXPECT_EQ(en_get_le64(bytes.data()), 0u);
    EXPECT_EQ(en_get_le64(bytes.data() + 8), 1u);
    EXPECT_EQ(en_get_le32(bytes.data() + 16), 7u);
    EXPECT_EQ(en_get_le32(bytes.data() + 20), 0u);
    EXPECT_EQ(en_get_le32(bytes.data() + 24), 0u);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), 56, md5, &length, EVP_md5(), nullptr), 1);
    // Only the first 8 of the 16 MD5 bytes are stored, right behind the 56 bytes they cover.
    EXPECT_EQ(0, memcmp(md5, bytes.data() + 56, 8));
    EXPECT_EQ(version_of(7), 70u);
}

TEST_F(HeaderLogTest, ABatchMarksOnlyTheFirstOccurrenceOfANewCluster) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{3, 1}}), nullptr);
    std::vector<sq_cluster_header_log_item_t> items;
    // Cluster 3 is known from the append before, and the second 5 was already met earlier in this
    // batch, so the first 5 alone is new.
    ASSERT_EQ(append({{5, 1}, {3, 2}, {5, 2}}, &items), nullptr);
    EXPECT_EQ(items[0].reserved, SQ_CLUSTER_HEADER_LOG_ITEM_NEW);
    EXPECT_EQ(items[1].reserved, SQ_CLUSTER_HEADER_LOG_ITEM_NORMAL);
    EXPECT_EQ(items[2].reserved, SQ_CLUSTER_HEADER_LOG_ITEM_NORMAL);
    // Of two entries for one cluster in a batch the later one counts: version 2, not 1.
    EXPECT_EQ(version_of(5), 2u);
    EXPECT_EQ(version_of(3), 2u);
    // Four entries were written, but the count is of distinct clusters.
    EXPECT_EQ(sq_cluster_header_log_get_cluster_count(chl_), 2u);
}

TEST_F(HeaderLogTest, SettingsCheckNamesBothTooSmallSettings) {
    // `buffer` is in entries and is turned into bytes below. The first case has a low threshold no
    // higher than the critical one; the second has good thresholds and a buffer of zero bytes.
    struct Case {
        uint64_t low, critical, buffer;
        const char *text;
    };
    const std::array<Case, 2> cases{{
        {2, 2, 8, "The ClusterHeaderLowSpaceThreshold setting is too small."},
        {8, 2, 0, "The ClusterHeaderBufferSize settings is too small."},
    }};
    for (const Case &c : cases) {
        configure(c.low, c.critical, 16);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, c.buffer * entry_);
        errstack_t *error = sq_cluster_header_log_check_settings(settings_, states_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_BAD_SETTING);
        EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find(c.text), std::string::npos);
        // The error belongs to the caller and is destroyed here, once its code and text have been
        // looked at.
        es_destroy(error);
    }
}

TEST_F(HeaderLogTest, RewriteFactorDoublesPerGradeDownToTheCriticalThreshold) {
    // Low 102 and critical 2 leave a span of 100 slots, which makes the grades easy to compute.
    configure(102, 2, 200);
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    EXPECT_EQ(sq_cluster_header_log_rewrite_factor(chl_, 101), 50u);
    // The shift is 5 * (slots below the low threshold) / span in whole numbers. With 101 available
    // it is 5 * 1 / 100 = 0, giving 50; with 3 it is 5 * 99 / 100 = 4, giving 800; with 2 it is
    // the full 5, giving 50 * 32 = 1600.
    EXPECT_EQ(sq_cluster_header_log_rewrite_factor(chl_, 3), 50u << (5 * 99 / 100));
    EXPECT_EQ(sq_cluster_header_log_rewrite_factor(chl_, 2), 1600u);
}

TEST_F(HeaderLogTest, RewritingTheSameClustersWrapsAndKeepsEveryNewestHeader) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP, 1);
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    std::map<uint32_t, uint32_t> newest;
    for (uint32_t round = 1; round <= 12; ++round) {
        // The shift by round % 3 moves the five clusters within 1 to 7, so some are rewritten in a
        // round while others keep an older entry. Twelve rounds make 60 entries, enough to wrap
        // the log.
        std::vector<std::pair<uint32_t, uint32_t>> batch;
        for (uint32_t c = 1; c <= 5; ++c)
            batch.push_back({c + (round % 3), round});
        ASSERT_EQ(append(batch), nullptr);
        for (const auto &[c, v] : batch)
            newest[c] = v;
    }
    const int64_t rolls = stat(SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT);
    EXPECT_GT(rolls, 0);
    for (const auto &[c, v] : newest)
        EXPECT_EQ(version_of(c), v) << c;
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(root_ + "cluster_headers_dump/")) {
        // With the dump setting at 1 the roll-overs leave files in the dump directory, and these
        // are expected to be empty.
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u);
        ++files;
    }
    EXPECT_GE(files, 1);
    EXPECT_LE(files,
              rolls);  // names are to the millisecond: quick roll-overs may share one
}

TEST_F(HeaderLogTest, TheClustersWrittenSinceATimeStampAreReadBackFromTheTailAcrossRollOvers) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    // The time stamp the next entry will get. Taken before an append, it names that append's first
    // entry.
    const auto next = [&] { return sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1; };
    const auto since = [&](uint64_t time_stamp, bool *complete) {
        std::vector<uint32_t> clusters;
        EXPECT_EQ(sq_cluster_header_log_clusters_since(chl_, log_, time_stamp, &clusters, complete), nullptr);
        return clusters;
    };
    bool complete = false;
    std::vector<uint64_t> marks;
    std::vector<std::vector<uint32_t>> written;
    for (uint32_t round = 1; round <= 12; ++round) {
        // Taken before the append, so `marks[i]` and `written[i]` describe the same round.
        marks.push_back(next());
        // The last round writes clusters 21 to 25, which no earlier round touched, so an answer
        // that missed it or mixed it up would show.
        std::vector<std::pair<uint32_t, uint32_t>> batch;
        for (uint32_t c = 1; c <= 5; ++c)
            batch.push_back({c + (round % 3) + (round == 12 ? 20 : 0), round});
        ASSERT_EQ(append(batch), nullptr);
        written.emplace_back();
        for (const auto &[c, v] : batch)
            written.back().push_back(c);
    }
    ASSERT_GT(stat(SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
    // The last rounds, wrapped or not: exactly their clusters, ascending.
    for (size_t from = written.size() - 1; from + 4 > written.size(); --from) {
        // `from` runs over 11, 10 and 9, that is the last one, two and three rounds. That is 15
        // entries at most, few enough to be still in the log.
        SCOPED_TRACE(from);
        std::vector<uint32_t> expected;
        for (size_t r = from; r < written.size(); ++r)
            expected.insert(expected.end(), written[r].begin(), written[r].end());
        // Neighbouring rounds share clusters, while the answer names a cluster once and in
        // ascending order.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(since(marks[from], &complete), expected);
        EXPECT_TRUE(complete);
    }
    // Nothing written since now; unknown points and more entries than the log holds
    // leave the answer open.
    EXPECT_TRUE(since(next(), &complete).empty());
    // An empty list has two meanings, and `complete` tells them apart: true for nothing written
    // since, false when the log cannot say.
    EXPECT_TRUE(complete);
    // Time stamps start at 1, so 0 names no entry; next() + 1 lies in the future; the first mark
    // is 60 entries back, further than the slots still reach.
    for (uint64_t unknown : {uint64_t{0}, next() + 1, marks.front()}) {
        SCOPED_TRACE(unknown);
        EXPECT_TRUE(since(unknown, &complete).empty());
        EXPECT_FALSE(complete);
    }
}

TEST_F(HeaderLogTest, TheClustersWrittenSinceATimeStampSkipTheSlotsTheirLaterEntriesLeft) {
    // Hot clusters written again and again, each commit's flush giving back the slots
    // they left: the walk back from the tail meets those slots empty and still tells
    // the clusters exactly. A live entry that reads wrong leaves the answer open.
    configure(8, 2, 4096);
    // The capacity of 4096 is far above the 83 entries written here, so the log does not wrap and
    // emptied slots come from releases alone.
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    const auto next = [&] { return sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1; };
    const auto since = [&](uint64_t time_stamp, bool *complete) {
        std::vector<uint32_t> clusters;
        EXPECT_EQ(sq_cluster_header_log_clusters_since(chl_, log_, time_stamp, &clusters, complete), nullptr);
        return clusters;
    };
    ASSERT_EQ(append({{1, 1}, {2, 1}, {3, 1}}), nullptr);
    // Clusters 1 to 3 took the time stamps 1 to 3, so the mark is 4, and mark - 2 is the stamp of
    // cluster 2's entry.
    const uint64_t mark = next();
    for (uint32_t round = 1; round <= 40; ++round) {
        ASSERT_EQ(append({{10 + round % 4, round}, {20, round}}), nullptr);
        ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
    }
    (void)sq_cluster_header_log_release_pending(chl_, log_);
    bool complete = false;
    // 80 entries were written after the mark, yet just the five clusters behind them are named.
    // Most of those entries have been superseded by later ones.
    EXPECT_EQ(since(mark, &complete), (std::vector<uint32_t>{10, 11, 12, 13, 20}));
    EXPECT_TRUE(complete);
    // Cluster 2's one entry, live, before the mark and after it.
    EXPECT_EQ(since(mark - 2, &complete), (std::vector<uint32_t>{2, 3, 10, 11, 12, 13, 20}));
    EXPECT_TRUE(complete);
    std::string path;
    uint64_t position = 0;
    ASSERT_TRUE(sq_cluster_header_log_locate_entry(chl_, 2, &path, &position));
    // Closed before the file is edited, so that the open below has to take the changed bytes from
    // disk.
    close_log();
    std::vector<uint8_t> bytes = tl_test::read_file(path);
    ASSERT_GE(bytes.size(), position + 16);
    // Bytes 8 to 15 of the entry are its time stamp. Overwriting them also breaks the digest,
    // while the index still names this slot as cluster 2's live one.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(position) + 8, 8, 0x5A);
    tl_test::write_file(path, bytes);
    ASSERT_EQ(open_log(), nullptr);
    // From the mark the walk ends before it gets to the damaged slot, so the answer stays
    // complete. From mark - 2 it has to read that slot, and gives up instead of leaving cluster 2
    // out.
    EXPECT_EQ(since(mark, &complete), (std::vector<uint32_t>{10, 11, 12, 13, 20}));
    EXPECT_TRUE(complete);
    EXPECT_TRUE(since(mark - 2, &complete).empty());
    EXPECT_FALSE(complete);
}

TEST_F(HeaderLogTest, LowSpaceMovesLiveEntriesAndTheyReadBack) {
    open_tight_log(20);
    // Clusters 1 to 20 start at a version equal to their number and are not appended again by this
    // test. They can survive the wraps only if the log moves their entries itself.
    std::map<uint32_t, uint32_t> newest;
    for (uint32_t c = 1; c <= 20; ++c)
        newest[c] = c;
    for (uint32_t round = 1; round <= 40; ++round) {
        // Three of the ten hot clusters 21 to 30 per round, 120 entries in all, to push the tail
        // through the cold entries.
        std::vector<std::pair<uint32_t, uint32_t>> batch;
        for (uint32_t c = 0; c < 3; ++c)
            batch.push_back({21 + (round * 3 + c) % 10, round});
        ASSERT_EQ(append(batch), nullptr);
        for (const auto &[c, v] : batch)
            newest[c] = v;
    }
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    expect_newest_across_reopen(newest);
}

// Opening finds the real tail and time stamp from the slots, whatever the states say. Three
// entries were written, so each case must end at tail 3 and time stamp 3; the cases differ in
// which warnings go with that.
TEST_F(HeaderLogTest, TailStatesBehindOrAheadOfTheSlotsAreFoundAgainAndFixed) {
    // Stored states behind the slots are what an unclean stop leaves (they are written
    // with flushes, not with every header): fixed quietly. States ahead of the slots
    // or out of range tell of damage: fixed with a warning.
    struct Case {
        uint64_t tail, time;
        bool warns;
    };
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{1, 1}, {2, 1}, {3, 1}}), nullptr);
    close_log();
    // The first two are behind the slots; {2, 5} and {3, 9} have a time stamp from the future; 99
    // is past the end of the log, which makes it damage although its time stamp is behind.
    for (const Case &c : {Case{1, 1, false}, Case{0, 0, false}, Case{2, 5, true}, Case{3, 9, true},
                          Case{99, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "tail " << c.tail << " time " << c.time);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, c.tail);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, c.time);
        {
            std::lock_guard<std::mutex> hold(captured_.mutex);
            // A warning of the case before would otherwise be counted again.
            captured_.lines.clear();
        }
        ASSERT_EQ(open_log(), nullptr);
        EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 3u);
        EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3u);
        const std::string tail = "The cluster header log tail offset state " + std::to_string(c.tail) +
                                 " is invalid. Found 3. Fixed.";
        // The message speaks of the next time stamp, one above the stored state: a state of 5 is
        // reported as 6, and the right value as 4.
        const std::string time = "The cluster header log time stamp state " + std::to_string(c.time + 1) +
                                 " is invalid. Found 4. Fixed.";
        // {3, 9} has the right tail, so it gets the time stamp warning alone.
        EXPECT_EQ(warned(captured_, tail.c_str()), c.warns && c.tail != 3 ? 1 : 0);
        EXPECT_EQ(warned(captured_, time.c_str()), c.warns ? 1 : 0);
        EXPECT_EQ(version_of(3), 1u);
        close_log();
    }
}

TEST_F(HeaderLogTest, AnIndexStartingOverIsRebuiltFromTheLog) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{4, 1}, {5, 1}}), nullptr);
    ASSERT_EQ(append({{4, 2}}), nullptr);
    close_log();
    // Removing the file makes the index start empty, while the log still holds its three entries.
    std::filesystem::remove(root_ + "cluster_header_index");
    ASSERT_EQ(open_log(), nullptr);
    EXPECT_EQ(warned(captured_, "Complete cluster header log index rebuild finished."), 1);
    // Three entries were replayed, so the next time stamp is 4. Cluster 4 has two of them, and the
    // rebuild has to settle on the newer.
    EXPECT_EQ(sq_cluster_header_index_get_next_time_stamp(sq_cluster_header_log_get_index(chl_)), 4u);
    EXPECT_EQ(version_of(4), 2u);
    EXPECT_EQ(version_of(5), 1u);
}

TEST_F(HeaderLogTest, AnIndexRebuiltOverGivenBackSlotsLoadsAsItIsAtTheNextOpen) {
    // A slot its cluster left and whose space went back reads empty: the rebuild records
    // it without a cluster, and every open after must load that index as it is, not
    // rebuild it again.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
    // With one member file and one block per run, slot n lies at byte n * entry_ of
    // cluster_headers.dat, which the write below relies on.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{4, 1}, {5, 1}, {6, 1}}), nullptr);
    // Goes to slot 3 and leaves slot 1 without a live entry.
    ASSERT_EQ(append({{5, 2}}), nullptr);
    close_log();
    {
        // Slot 1, left by cluster 5, as a hole punched into the file reads.
        std::fstream file(root_ + "cluster_headers.dat", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(entry_));
        file.write(std::string(entry_, '\0').data(), static_cast<std::streamsize>(entry_));
    }
    // File and stored index tail go together, so the open has no index to load and rebuilds one
    // with slot 1 reading empty.
    std::filesystem::remove(root_ + "cluster_header_index");
    sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    ASSERT_EQ(open_log(), nullptr);
    EXPECT_EQ(warned(captured_, "Complete cluster header log index rebuild finished."), 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the open after the rebuild" : "the one after that");
        // An entry on top of the rebuilt index shows that it can be extended past the empty slot
        // and still load.
        ASSERT_EQ(append({{7, static_cast<uint32_t>(round + 1)}}), nullptr);
        close_log();
        {
            std::lock_guard<std::mutex> hold(captured_.mutex);
            // Cleared between close and open, so the counts below concern this open alone.
            captured_.lines.clear();
        }
        ASSERT_EQ(open_log(), nullptr);
        // The shorter text also matches any other message that reports a finished rebuild.
        EXPECT_EQ(warned(captured_, "rebuild finished"), 0);
        EXPECT_EQ(warned(captured_, "Error loading cluster header log index"), 0);
        // The rebuild covered four entries and each round adds one: five after the first round, so
        // the next time stamp is 6, then 7.
        EXPECT_EQ(sq_cluster_header_index_get_next_time_stamp(sq_cluster_header_log_get_index(chl_)),
                  static_cast<uint64_t>(6 + round));
        const std::map<uint32_t, uint32_t> newest{{4, 1}, {5, 2}, {6, 1}, {7, round + 1}};
        for (const auto &[cluster, version] : newest)
            EXPECT_EQ(version_of(cluster), version) << cluster;
    }
}

TEST_F(HeaderLogTest, AClusterWithNeitherEntryNorBodyReadsEmpty) {
    open_tree();
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    sq_cluster_t *cluster = nullptr;
    // A cluster that was never written is no error: the read hands out an empty cluster with the
    // number asked for and records no forensics event. The caller has to return it to the pool.
    ASSERT_EQ(sq_cluster_header_log_read_cluster(chl_, log_, 9, &cluster), nullptr);
    EXPECT_EQ(sq_cluster_get_number(cluster), 9u);
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 0u);
    sq_cluster_pool_put(pool_, cluster);
    EXPECT_EQ(chl_->forensics, 0u);
}

TEST_F(HeaderLogTest, AHeaderNamingAnotherClusterIsRebuiltAfterOneForensicsEvent) {
    const std::string directory = dir_ + "/quarantine";
    std::filesystem::create_directories(directory);
    ASSERT_EQ(tl_quarantine_create(log_, directory.c_str(), 64 << 20, TL_QUARANTINE_EVENTS_UNLIMITED, &quarantine_),
              nullptr);
    open_tree();
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{1, 5}, {2, 6}}), nullptr);
    // Slot of cluster 1 now carries cluster 2's serialised header behind a good
    // entry header.
    auto other = slot_bytes(1);
    auto mine = slot_bytes(0);
    // Copying starts at byte 64, behind the entry header, so slot 0 still names cluster 1 with a
    // matching digest. The mismatch shows only once the serialised header itself is read.
    memcpy(mine.data() + 64, other.data() + 64, entry_ - 64);
    ASSERT_EQ(sq_wrap_buffered_disk_array_write_blocks(statistics_, log_, chl_->view, 0, 0, 1, mine.data(), nullptr),
              nullptr);
    sq_cluster_t *cluster = nullptr;
    ASSERT_EQ(sq_cluster_header_log_read_cluster(chl_, log_, 1, &cluster), nullptr);
    EXPECT_EQ(sq_cluster_get_number(cluster), 1u);
    // The result has the right number but is marked incomplete: cluster 2's data must not be
    // passed off as cluster 1's.
    EXPECT_FALSE(sq_cluster_is_complete(cluster));
    sq_cluster_pool_put(pool_, cluster);
    // One read, one event, even though the event collects several captures.
    EXPECT_EQ(chl_->forensics, 1u);
    EXPECT_EQ(warned(captured_, "Cluster header 1 is corrupt. Expected 1 but found 2."), 1);
    // The event: the store's state, the slot as found and the log around it.
    const std::vector<std::string> events = cluster_log::captured_events(directory);
    ASSERT_EQ(events.size(), 1u);
    for (const char *capture : {"reconstructing cluster header 1", "serialized settings", "serialized states",
                                "serialized statistics", "original cluster header log entry for cluster 1 at offset 0",
                                "Slice from CHL."})
        EXPECT_NE(events[0].find(capture), std::string::npos) << capture << "\n" << events[0];
    EXPECT_GT(sq_statistics_get(statistics_, SQ_STAT_QUARANTINE_DISK), 0);
    // The log goes before the quarantine that took its event, and the member is cleared so that
    // nothing uses the destroyed object later.
    close_log();
    tl_quarantine_destroy(quarantine_);
    quarantine_ = nullptr;
}

TEST_F(HeaderLogTest, AWrongEntryHeaderAloneRebuildsNothingWithoutExtraChecking) {
    open_tree();
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{1, 5}}), nullptr);
    auto bytes = slot_bytes(0);
    // Byte 60 is within the stored digest at 56 to 63. The serialised header from byte 64 on is
    // untouched, which is why version 5 still reads back and no event is raised.
    bytes[60] ^= 0xFF;  // digest of the entry header
    ASSERT_EQ(sq_wrap_buffered_disk_array_write_blocks(statistics_, log_, chl_->view, 0, 0, 1, bytes.data(), nullptr),
              nullptr);
    EXPECT_EQ(version_of(1), 5u);
    EXPECT_EQ(chl_->forensics, 0u);
}

TEST_F(HeaderLogTest, EntryFlagsOtherThanZeroOrOneBehindAGoodDigestAreCorruption) {
    std::vector<uint8_t> slot(64, 0);
    // Written with flags of 1 first. The flags then become 2 and the digest is computed anew, so a
    // refusal can come only from the flags.
    sq_cluster_header_log_entry_t header{3, 4, 5, 6, 1, {}};
    sq_cluster_header_log_write_entry_header(slot.data(), &header);
    en_put_le32(slot.data() + 24, 2);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(slot.data(), 56, md5, &length, EVP_md5(), nullptr), 1);
    memcpy(slot.data() + 56, md5, 8);
    sq_cluster_header_log_entry_t read{};
    EXPECT_FALSE(sq_cluster_header_log_read_entry_header(slot.data(), nullptr, &read));
}

TEST_F(HeaderLogTest, AWritePassingTheGuardFlushesOnceOneEndingOnItDoesNot) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{1, 1}}), nullptr);
    struct Case {
        uint64_t guard_ahead;
        int64_t events;
    };
    // Three entries from the tail end exactly on a guard three slots ahead, which causes no event.
    // With the guard two slots ahead the third entry passes it, which counts once, not once per
    // entry.
    for (const Case &c : std::array<Case, 2>{{{3, 0}, {2, 1}}}) {
        // The statistic adds up over the cases, so each is judged by the difference.
        const int64_t before = stat(SQ_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT);
        chl_->guard = chl_->tail + c.guard_ahead;
        ASSERT_EQ(append({{2, 1}, {3, 1}, {4, 1}}), nullptr);
        EXPECT_EQ(stat(SQ_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT) - before, c.events) << c.guard_ahead;
    }
}

TEST_F(HeaderLogTest, MovedEntriesCountTheirRewritesAndRepairABadEntryHeader) {
    open_tight_log(20);
    // Cluster 1: a broken entry digest over a sound header; cluster 2: at the top count.
    auto first = slot_bytes(0);
    first[60] ^= 0x5A;
    auto second = slot_bytes(1);
    // Position 1, time stamp 2, cluster 2, and a rewrite count of 0xFFFFFFFE. The digest is
    // written anew, so this entry header is valid.
    sq_cluster_header_log_entry_t header{1, 2, 2, 0xFFFFFFFE, 0, {}};
    sq_cluster_header_log_write_entry_header(second.data(), &header);
    for (const auto &[slot, bytes] : {std::pair{0, &first}, std::pair{1, &second}})
        ASSERT_EQ(sq_wrap_buffered_disk_array_write_blocks(statistics_, log_, chl_->view, 0, slot, 1, bytes->data(),
                                                           nullptr),
                  nullptr);
    // Appends hot clusters until the log has moved both prepared entries away from slots 0 and 1,
    // at most 40 rounds.
    for (uint32_t round = 1; round <= 40 && (sq_cluster_header_log_get_offset(chl_, 1) == 0 ||
                                             sq_cluster_header_log_get_offset(chl_, 2) == 1);
         ++round)
        ASSERT_EQ(append({{21 + round % 10, round}, {21 + (round + 5) % 10, round}}), nullptr);
    struct Case {
        uint32_t cluster, rewrite;
    };
    // Cluster 1 counts its first move, 1, although its old entry header was unreadable. Cluster 2
    // stays at 0xFFFFFFFE, since the count stops there instead of wrapping round to a small
    // number.
    for (const Case &c : std::array<Case, 2>{{{1, 1}, {2, 0xFFFFFFFE}}}) {
        const uint64_t slot = sq_cluster_header_log_get_offset(chl_, c.cluster);
        // Cluster c was first written to slot c - 1; being there still would mean that it had not
        // moved.
        ASSERT_NE(slot, c.cluster - 1u);
        sq_cluster_header_log_entry_t moved{};
        // The moved entry has a good digest again, so the move writes a new entry header and does
        // not copy the broken one.
        ASSERT_TRUE(sq_cluster_header_log_read_entry_header(slot_bytes(slot).data(), nullptr, &moved));
        EXPECT_EQ(moved.cluster, c.cluster);
        EXPECT_EQ(moved.rewrite_count, c.rewrite);
        EXPECT_EQ(moved.flags, 0u);
        EXPECT_EQ(version_of(c.cluster), c.cluster);
    }
    EXPECT_EQ(warned(captured_, "Cluster 1 log entry header is corrupt at offset 0. Ignored."), 1);
}

TEST_F(HeaderLogTest, ACompleteRebuildOfANeverWrappedLogAddsDummiesForUnwrittenSlots) {
    // A single member file with one block per run keeps the slots in file order, so bytes added at
    // the end of the file become the slots after the tail.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{4, 1}, {5, 1}, {6, 1}}), nullptr);
    close_log();
    // Two slots past the tail that never held an entry.
    {
        // Filled with 0xAB, these slots have neither a valid entry header nor the zeros of a
        // released one.
        std::vector<uint8_t> junk(2 * entry_, 0xAB);
        FILE *file = fopen((root_ + "cluster_headers.dat").c_str(), "ab");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(junk.data(), 1, junk.size(), file), junk.size());
        fclose(file);
    }
    std::filesystem::remove(root_ + "cluster_header_index");
    sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    ASSERT_EQ(open_log(), nullptr);
    // Three real entries plus the two junk slots. The rebuild needs an index record for each of
    // the five, as index records have to follow one another without a gap.
    EXPECT_EQ(chl_->log_count, 5u);
    EXPECT_EQ(warned(captured_, "Complete cluster header log index rebuild finished. 5 index entries rebuilt."), 1);
    // Dummies take no time stamp, so the next is 4, from the three real entries.
    EXPECT_EQ(sq_cluster_header_index_get_next_time_stamp(sq_cluster_header_log_get_index(chl_)), 4u);
    for (uint32_t c = 4; c <= 6; ++c)
        EXPECT_EQ(version_of(c), 1u);
    ASSERT_EQ(append({{7, 2}}), nullptr);
    // The tail follows the last real entry, so the new one overwrites the first junk slot and does
    // not go behind them.
    EXPECT_EQ(sq_cluster_header_log_get_offset(chl_, 7), 3u);
}

TEST_F(HeaderLogTest, MoreClustersInTheIndexThanBodiesRaiseTheBodyCount) {
    open_tree();
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{1, 1}, {2, 1}, {3, 1}}), nullptr);
    close_log();
    // At this open the index knows clusters up to 3 while the body tree counts none, and the tree
    // is raised to match.
    ASSERT_EQ(open_log(), nullptr);
    EXPECT_EQ(sq_cluster_body_tree_get_highest(tree_), 3u);
    EXPECT_EQ(warned(captured_, "Changed the cluster body count from 0 to match the cluster header log count of 3."),
              1);
}

TEST_F(HeaderLogTest, TheCriticalHandlerRestoresSpaceUpToTheLowThreshold) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO, 0);  // no early moves
    open_tight_log(20);
    bool handled = false;
    for (uint32_t round = 1; round <= 30; ++round) {
        // The counter read before and after tells whether this very append ran the critical
        // handler.
        const int64_t before = stat(SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT);
        ASSERT_EQ(append({{21 + round % 4, round}}), nullptr);
        if (stat(SQ_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT) > before) {
            handled = true;
            // The handler moved until the low threshold; the one new entry came after.
            EXPECT_GE(sq_cluster_header_log_available(chl_) + 1, 12u) << round;
        }
        // Space may shrink to the critical threshold but must not run out, as moving an entry
        // itself needs a free slot.
        EXPECT_GT(sq_cluster_header_log_available(chl_), 0u);
    }
    EXPECT_TRUE(handled);
    // The cold clusters were written once, so they read back only if the handler carried them
    // along.
    for (uint32_t c = 1; c <= 20; ++c)
        EXPECT_EQ(version_of(c), c);
}

TEST_F(HeaderLogTest, AnAppendNotFittingBeforeTheEndWritesUpToItThenRollsOver) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(chl_->max_entries, 24u);  // 16 slots of minimum capacity + 8 low
    // 5 * 4 = 20 entries fill slots 0 to 19 and leave four before the end.
    for (uint32_t round = 1; round <= 5; ++round)
        ASSERT_EQ(append({{1, round}, {2, round}, {3, round}, {4, round}}), nullptr);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
    // Five entries for four slots: clusters 1 to 4 go to slots 20 to 23, then the log rolls over
    // and cluster 5 goes to slot 0, which leaves the tail at 1.
    ASSERT_EQ(append({{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}}), nullptr);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
    EXPECT_EQ(sq_cluster_header_log_get_offset(chl_, 4), 23u);
    EXPECT_EQ(sq_cluster_header_log_get_offset(chl_, 5), 0u);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 1u);
    close_log();
    ASSERT_EQ(open_log(), nullptr);
    // After the wrap, slot 1 and those behind it hold older entries. The open has to find the tail
    // between the newest entry and these, not at the highest used slot.
    EXPECT_EQ(chl_->tail, 1u);
    EXPECT_EQ(version_of(5), 6u);
    EXPECT_EQ(version_of(4), 6u);
}

namespace {

// Captured files of one event directory, by name.
std::map<std::string, std::string> captures_under(const std::string &directory) {
    // Keyed by bare file name, so equal names in two event directories would overwrite each other.
    // The caller empties the directory for each case and has one event in it at a time.
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
        {
            const auto bytes = tl_test::read_file(entry.path().string());
            files[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
        }
    return files;
}

}  // namespace

// A known cluster's slot is attached whole (and, with the slice flag, the log
// region around it); an unknown one gets an empty capture naming the gap.
TEST_F(HeaderLogTest, AttachingAnEntryToAQuarantineEventCapturesItsSlot) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{3, 30}, {5, 50}}), nullptr);
    ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, true), nullptr);
    const std::string directory = dir_ + "/quarantine";
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_EQ(tl_quarantine_create(log_, directory.c_str(), 1 << 30, -1, &quarantine), nullptr);
    struct Case {
        uint32_t cluster;
        bool slice;
        size_t captures;  // .dat files
        bool whole_slot;
    };
    // Cluster 5 gives its slot, and with the slice flag a second data file. Cluster 9 has no slot
    // to cut a slice around, so the flag adds nothing and the one capture stays empty.
    const std::array<Case, 3> cases{{{5, false, 1, true}, {5, true, 2, true}, {9, true, 1, false}}};
    for (const Case &c : cases) {
        // The quarantine stays open over all cases; emptying its directory leaves the files of the
        // current event alone to be counted.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        tl_quarantine_event_t *event = nullptr;
        ASSERT_EQ(tl_quarantine_event_create(quarantine, log_, "attach test", &event), nullptr);
        EXPECT_EQ(sq_cluster_header_log_attach_to_quarantine(chl_, event, c.cluster, c.slice, log_), nullptr);
        // The event is finished before its files are listed and read.
        tl_quarantine_event_destroy(event, log_, nullptr);
        const auto files = captures_under(directory);
        size_t data = 0;
        // Captures come as a .dat with the bytes and a .txt describing them; counting the .dat
        // files counts the captures.
        for (const auto &[name, bytes] : files)
            data += name.ends_with(".dat");
        EXPECT_EQ(data, c.captures) << c.cluster << " " << c.slice;
        ASSERT_TRUE(files.count("00-attach.dat") && files.count("00-attach.txt"));
        if (c.whole_slot) {
            // Cluster 5 was second in the batch, hence slot 1.
            const auto slot = slot_bytes(1);
            EXPECT_EQ(files.at("00-attach.dat"), std::string(slot.begin(), slot.end()));
        } else {
            EXPECT_TRUE(files.at("00-attach.dat").empty());
            EXPECT_NE(files.at("00-attach.txt").find("Unable to find cluster 9 in the cluster header log index."),
                      std::string::npos);
        }
    }
    tl_quarantine_destroy(quarantine);
}

TEST_F(HeaderLogTest, MemoryUsageIsTheIndexMapsWhenNothingIsBuffered) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    for (uint32_t c = 1; c <= 6; ++c)
        batch.push_back({c * 1000, c});
    ASSERT_EQ(append(batch), nullptr);
    // Once the append has returned no entry is held in memory, so the log reports exactly what its
    // index estimates for itself.
    EXPECT_EQ(sq_cluster_header_log_get_memory_usage(chl_),
              sq_cluster_header_index_estimate_memory(sq_cluster_header_log_get_index(chl_)));
}

TEST_F(HeaderLogTest, ClustersRewrittenAndFlushedKeepTheAllocationToTheirLiveSlots) {
    // Each round rewrites a few hot clusters and flushes, as a commit does: the slots
    // they leave are given back once their new entries are durable, so the log holds
    // about its live clusters however often they are written, with and without wraps.
    // A commit's flush leaves that to a later call (`release_every` rounds), which must
    // never take a slot written again meanwhile.
    struct Case {
        const char *what;
        bool tight;
        // `release_every` 0 uses the flush that gives space back itself. Otherwise the flush
        // leaves the slots pending, and they are released every that many rounds.
        uint32_t cold, hot, rounds, release_every;
    };
    const Case cases[] = {
        {"a log far from its end", false, 0, 5, 200, 0},
        {"a tight log that wraps and moves its cold clusters", true, 20, 6, 150, 0},
        {"a log far from its end, space given back later", false, 0, 5, 200, 7},
        {"a tight log that wraps, space given back later", true, 20, 6, 150, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Log files and the three stored positions are reset together, as positions from the last
        // case would not fit a new log.
        close_log();
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        {
            std::lock_guard<std::mutex> hold(captured_.mutex);
            captured_.lines.clear();
        }
        // Reset because the number of entries written is compared with the live clusters of this
        // case alone.
        sq_statistics_set(statistics_, log_, SQ_STAT_CLUSTER_HEADER_WRITE_COUNT, 0);
        std::map<uint32_t, uint32_t> newest;
        if (c.tight) {
            open_tight_log(c.cold);
            for (uint32_t n = 1; n <= c.cold; ++n)
                newest[n] = n;
        } else {
            configure(8, 2, 4096);
            create_log();
            ASSERT_EQ(open_log(), nullptr);
        }
        for (uint32_t round = 1; round <= c.rounds; ++round) {
            std::vector<std::pair<uint32_t, uint32_t>> batch;
            // h takes 0, 2 and 4 for five or six hot clusters, so a round writes three different
            // ones. Round 1 with hot = 5 gives clusters 101, 103 and 100.
            for (uint32_t h = 0; h < c.hot; h += 2)
                batch.push_back({100 + (round + h) % c.hot, round});
            ASSERT_EQ(append(batch), nullptr);
            for (const auto &[n, v] : batch)
                newest[n] = v;
            if (c.release_every == 0) {
                ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
                continue;
            }
            // Holes are counted as truncate operations. flush_slots must leave this number alone,
            // as its part is to make the slots durable and nothing more.
            const uint64_t punches = plat_file_test_calls(PLAT_FILE_OP_TRUNCATE);
            ASSERT_EQ(sq_cluster_header_log_flush_slots(chl_, log_), nullptr);
            EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_TRUNCATE), punches);
            if (round % c.release_every == 0) {
                // The first call finds slots to give back and says so; the second finds nothing
                // left.
                EXPECT_TRUE(sq_cluster_header_log_release_pending(chl_, log_));
                EXPECT_FALSE(sq_cluster_header_log_release_pending(chl_, log_));
            }
        }
        if (c.release_every != 0)
            (void)sq_cluster_header_log_release_pending(chl_, log_);
        // Space goes back a file system block at a time (several slots when they are
        // small). A tight log is about its live clusters anyway: there the releases
        // only have to keep every header through the wraps.
        const uint64_t live = newest.size();
        const auto appended = static_cast<uint64_t>(stat(SQ_STAT_CLUSTER_HEADER_WRITE_COUNT));
        // Makes sure that the log was rewritten several times over; otherwise the bound on its
        // space would prove nothing.
        EXPECT_GT(appended, 5 * live);
        // Live slots plus as many again as there are hot clusters, each taken as at least one
        // 4096-byte block. Far from the end that is (5 + 5) units, against 600 entries written.
        const uint64_t bound = (live + c.hot) * std::max<uint64_t>(entry_, 4096);
        if (!c.tight) {
            EXPECT_LE(allocated_bytes(root_), bound);
            EXPECT_GE(appended * entry_, 10 * bound);
        }
        expect_newest_across_reopen(newest);
        if (!c.tight) {
            // Opening reads the slots again and must not bring released space back.
            EXPECT_LE(allocated_bytes(root_), bound);
        }
        // Released slots read as zeros; recovery has to take them for empty ones and neither
        // report corruption nor misjudge the tail.
        EXPECT_EQ(warned(captured_, "Corrupt cluster header log entry"), 0);
        EXPECT_EQ(warned(captured_, "invalid. Found"), 0);
        // An index lost with the slots given back is rebuilt from the live ones.
        close_log();
        // Without the index, the rebuild has to find the newest entry of each cluster among slots
        // that are partly empty.
        std::filesystem::remove(root_ + "cluster_header_index");
        ASSERT_EQ(open_log(), nullptr);
        EXPECT_EQ(warned(captured_, "Complete cluster header log index rebuild finished."), 1);
        for (const auto &[n, v] : newest)
            EXPECT_EQ(version_of(n), v) << n;
    }
}

TEST_F(HeaderLogTest, ASlotHoldsOnlyItsSerialisedHeaderOnDisk) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    ASSERT_EQ(append({{7, 70}}), nullptr);
    ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
    const std::vector<uint8_t> slot = slot_bytes(0);
    uint64_t used = slot.size();
    // Walks back over the trailing zeros to the last byte in use.
    while (used > 0 && slot[used - 1] == 0)
        --used;
    // Rounded up to whole 4096-byte blocks: 4096 used bytes stay 4096, 4097 become 8192.
    const uint64_t kept = (used + 4095) / 4096 * 4096;
    // The tail past the header reads as zeros and takes no space.
    EXPECT_LE(allocated_bytes(root_), kept);
    EXPECT_EQ(version_of(7), 70u);
}

TEST_F(HeaderLogTest, SpaceThatCannotBeGivenBackOnlyStaysAllocated) {
    // Giving space back is never owed: a file system that refuses it leaves the slots
    // allocated, and every append, flush and read goes on as before.
    for (const int failure : {EIO, ENOSPC}) {
        SCOPED_TRACE(failure);
        close_log();
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        configure(8, 2, 4096);
        create_log();
        ASSERT_EQ(open_log(), nullptr);
        const uint64_t before = plat_file_test_calls(PLAT_FILE_OP_TRUNCATE);
        // Every truncate from here on fails, starting with the first, until the call with zeros
        // below switches that off.
        plat_file_test_fail(PLAT_FILE_OP_TRUNCATE, failure, 0, 1000000, 0);
        std::map<uint32_t, uint32_t> newest;
        for (uint32_t round = 1; round <= 60; ++round) {
            // Clusters 1 and 2 take turns and 3 is written each round, so 120 entries leave three
            // live clusters and many slots to release.
            const std::vector<std::pair<uint32_t, uint32_t>> batch{{1 + round % 2, round}, {3, round}};
            ASSERT_EQ(append(batch), nullptr);
            ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
            for (const auto &[n, v] : batch)
                newest[n] = v;
        }
        // Counts the calls made while they were failing; above zero it shows that the log did try
        // to give space back.
        const uint64_t tried = plat_file_test_calls(PLAT_FILE_OP_TRUNCATE) - before;
        plat_file_test_fail(PLAT_FILE_OP_TRUNCATE, 0, 0, 0, 0);
        EXPECT_GT(tried, 0u);
        // Of the 120 slots written at least 100 are still allocated, so the refused releases
        // really freed nothing.
        EXPECT_GE(allocated_bytes(root_), 100 * entry_);
        expect_newest_across_reopen(newest);
    }
}

}  // namespace sq_cluster_header_log_test
