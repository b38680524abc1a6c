/*
 * Checks the rules that decide whether a settings object is acceptable, one field at a time
 * through sq_settings_verify and as a whole through sq_settings_verify_all. Many rules look at
 * other fields too, so the tests first store the related values and then ask for one verdict. The
 * fixture's refuse() and pass() both leave their value in the object, which makes the order of
 * calls within a test part of its meaning. The later tests cover candidate strings that are
 * checked without being stored, the limit on lowering the subtree count, and extreme numbers.
 */
#include "settings/sq_settings_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_settings_verify_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Needs no files and no filter library, only the error stack. That is initialised just when
// nothing has done so yet, since other tests in the same process may have.
class SettingsVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        settings_ = sq_settings_create();
    }
    void TearDown() override { sq_settings_destroy(settings_); }

    // Stores without checking, so a test can build combinations that the rules forbid and then
    // verify any field of its choice.
    void set(uint64_t number, int64_t value) { sq_settings_set_integer(settings_, number, value); }
    errstack_t *verify(uint64_t number) { return sq_settings_verify(settings_, number); }
    // Sets `number` to `value` and expects the rule of `number` to refuse with `tail`.
    void refuse(uint64_t number, int64_t value, std::vector<std::string> tail) {
        set(number, value);
        // The refused value is not undone. Later checks in the same test see it, so a test must
        // overwrite it before it checks a rule that depends on that field.
        expect_error(verify(number), SQ_ERROR_BAD_SETTING, std::move(tail));
    }
    // The accepted value also stays, and some tests use pass() as the setup for the next rule.
    void pass(uint64_t number, int64_t value) {
        set(number, value);
        EXPECT_TRUE(ok(verify(number))) << sq_settings_field_name(number) << " = " << value;
    }

    sq_settings *settings_ = nullptr;
};

}  // namespace

TEST_F(SettingsVerifyTest, NewObjectPasses) {
    uint32_t failed = 0;
    ASSERT_TRUE(ok(sq_settings_verify_all(settings_, &failed)));
    // With no failure the output is 196, which is no field's number, as sq_settings_verify asserts
    // on it.
    EXPECT_EQ(failed, 196u);
}

TEST_F(SettingsVerifyTest, VerifyAllStopsAtTheFirstFailureInNumberOrder) {
    set(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 3);
    set(SQ_SETTINGS_BITMAP_SET_BIT_COUNT, 0);
    uint32_t failed = 0;
    // Both settings are wrong, and the frequency was broken first, but the bit count has the lower
    // field number and so is the one reported. The second failure is not mentioned.
    expect_error(sq_settings_verify_all(settings_, &failed), SQ_ERROR_BAD_SETTING,
                 {"Bitmap set bit count must be between 1 and 10."});
    EXPECT_EQ(failed, SQ_SETTINGS_BITMAP_SET_BIT_COUNT);
}

TEST_F(SettingsVerifyTest, MaximumChunkletLengthDependsOnTheParser) {
    set(SQ_SETTINGS_CHUNKLET_PARSER, 6);
    // 131072 is 128K, over the 102400 bytes that 100K stands for with this parser.
    refuse(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 131072, {"The maximum chunklet length must be less than or equal to 100K."});
    set(SQ_SETTINGS_CHUNKLET_PARSER, 5);
    // The 131072 refused above is still stored; only the parser changed, and with it the limit.
    EXPECT_TRUE(ok(verify(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)));
    // One byte more than 1M, which shows that the limit itself is the last value allowed.
    refuse(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 1048577, {"The maximum chunklet length must be less than or equal to 1M."});
    set(SQ_SETTINGS_CHUNKLET_PARSER, 0);
    // The length limits are looked up by parser, so an unknown parser makes the rule of the
    // minimum length fail as well, with the parser's message rather than one about the length.
    expect_error(verify(SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH), SQ_ERROR_BAD_SETTING,
                 {"Internal reference #E76FAF86.", "Unknown chunklet parser."});
    set(SQ_SETTINGS_CHUNKLET_PARSER, 3);
    expect_error(verify(SQ_SETTINGS_CHUNKLET_PARSER), SQ_ERROR_BAD_SETTING,
                 {"Internal reference #C46A19EC.", "Unknown chunklet parser."});
}

TEST_F(SettingsVerifyTest, IndexCycleSizeMustBeAMultipleOf512K) {
    // 786432 is one and a half times 512K.
    refuse(SQ_SETTINGS_INDEX_CYCLE_SIZE, 786432, {"The index cycle size must be a multiple of 512K."});
    // Also the setup for the next two checks: the cycle size stored here is the 1M that their
    // messages quote.
    pass(SQ_SETTINGS_INDEX_CYCLE_SIZE, 1048576);
    // The index sizes follow the cycle size.
    refuse(SQ_SETTINGS_INDEX_MIN_SIZE, 524288, {"The minimum index size must be a multiple of 1M."});
    // 1572864 is three times 512K, so it would suit a cycle of 512K, but it is not a multiple of
    // the 1M stored above.
    refuse(SQ_SETTINGS_INDEX_MAX_SIZE, 3 * 524288, {"The maximum index size must be a multiple of 1M."});
}

TEST_F(SettingsVerifyTest, ClusterTreeMustHoldTheClusters) {
    set(SQ_SETTINGS_CLUSTER_TREE_FURCATION, 256);
    set(SQ_SETTINGS_MAX_CLUSTER_COUNT, 4294967295);
    // 256 to the 4th is 4294967296, just one more than the maximum cluster count.
    pass(SQ_SETTINGS_CLUSTER_TREE_DEPTH, 4);
    set(SQ_SETTINGS_CLUSTER_TREE_FURCATION, 2);
    set(SQ_SETTINGS_MAX_CLUSTER_COUNT, 5);
    // A furcation of 2 at depth 2 gives 2 * 2 = 4 places for 5 clusters, and both numbers appear
    // in the message.
    refuse(SQ_SETTINGS_CLUSTER_TREE_DEPTH, 2,
           {"The cluster tree depth and furcation do not create a large enough tree (4) to hold the maximum number of "
            "clusters (5)."});
    // Products that overflow count as large enough.
    set(SQ_SETTINGS_CLUSTER_TREE_FURCATION, 65536);
    set(SQ_SETTINGS_MAX_CLUSTER_COUNT, 4294967295);
    // 65536 to the 10th is 2 to the 160th, far beyond 64 bits. A product that wrapped round could
    // come out as 0 and be refused for the wrong reason.
    pass(SQ_SETTINGS_CLUSTER_TREE_DEPTH, 10);
    refuse(SQ_SETTINGS_CLUSTER_TREE_DEPTH, 11, {"Cluster tree depth must be between 1 and 10."});
}

TEST_F(SettingsVerifyTest, DuplicateAndDeduplicateThresholds) {
    // 0 turns the feature off and 2 is the smallest real threshold, which leaves 1 as a gap
    // between them.
    refuse(SQ_SETTINGS_DUPLICATE_THRESHOLD, 1, {"Duplicate threshold must be between 2 and 1000000000."});
    pass(SQ_SETTINGS_DUPLICATE_THRESHOLD, 0);
    pass(SQ_SETTINGS_DUPLICATE_THRESHOLD, 2);
    set(SQ_SETTINGS_DUPLICATE_THRESHOLD, 5);
    // Equal is not enough: with a duplicate threshold of 5, the largest deduplicate threshold is
    // 4.
    refuse(SQ_SETTINGS_DEDUPLICATE_THRESHOLD, 5, {"Deduplicate threshold must be less than duplicate threshold."});
    pass(SQ_SETTINGS_DEDUPLICATE_THRESHOLD, 4);
    refuse(SQ_SETTINGS_DEDUPLICATE_THRESHOLD, -1, {"Deduplicate threshold must be at least 1."});
    set(SQ_SETTINGS_DUPLICATE_THRESHOLD, 0);
    // With duplication off, a deduplicate threshold that would otherwise be in range is refused.
    refuse(SQ_SETTINGS_DEDUPLICATE_THRESHOLD, 3,
           {"Deduplicate threshold must be disabled if duplicate threshold is."});
    // A maximum index size cannot go with duplication.
    set(SQ_SETTINGS_DUPLICATE_THRESHOLD, 5);
    refuse(SQ_SETTINGS_INDEX_MAX_SIZE, 1048576,
           {"You cannot use both a maximum index size and enable chunklet duplication."});
}

TEST_F(SettingsVerifyTest, ChunkletIndexFrequencyIsAPowerOfTwo) {
    // 48 is 32 + 16, so it has two bits set. 512 further down is a power of 2 but over 256, which
    // shows that the range is a separate check.
    refuse(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 48, {"The chunklet index frequency must be a power of 2."});
    pass(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 256);
    refuse(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, 512,
           {"The chunklet index frequency must be at least 1 and less than or equal to 256."});
}

TEST_F(SettingsVerifyTest, UnsignedComparisonsRefuseNegatives) {
    // Seen as unsigned, -1 is the largest 64-bit number, so a single upper bound refuses negatives
    // as well.
    refuse(SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, -1,
           {"ClusterBodyQuarantineQuota must be a positive value no more than 100T, or \"Disabled\"."});
    // Exactly 100T, that is 100 times 2 to the 40th; the bound is inclusive.
    pass(SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, 109951162777600);
    refuse(SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, -1, {"Work queue throttle percent must be between 0 and 100."});
    pass(SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    // 2 to the 32nd, one past the limit. Cut down to 32 bits it would become 0 and pass, so the
    // comparison has to use the full width.
    refuse(SQ_SETTINGS_FILTER_SKIP_LENGTH, 4294967296, {"The must filter skip length must be most 4294967295."});
    pass(SQ_SETTINGS_FILTER_SKIP_LENGTH, 4294967295);
    refuse(SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, -1, {"The BLOB budget mask has invalid bits set."});
    // The valid mask bits are 1 and 2, so 3 is the largest mask and 4 lies outside it.
    refuse(SQ_SETTINGS_SCRUB_TYPES, 4, {"The verify scrub type is invalid."});
}

TEST_F(SettingsVerifyTest, MoreRules) {
    refuse(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 4, {"Unknown bitmap compression function."});
    // 1000 lies between 512 and 256K but is not a multiple of 512. The general message about the
    // value comes first, then the one for the setting.
    refuse(SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 1000,
           {"The value 1000 is not a multiple of 512 between 512 and 256K.",
            "Optimum block transfer size is not valid."});
    refuse(SQ_SETTINGS_COMPRESSION_FUNCTION, 5, {"Unsupported compression function \"LZ Compression Algorithm\"."});
    refuse(SQ_SETTINGS_HASH_FUNCTION, 5, {"Unknown hash function."});
    pass(SQ_SETTINGS_HASH_FUNCTION, 11);
    set(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 0);
    // The compression function was left at 4 by the first check, so it is set to 0 for this one
    // and to 1 for the next, where the same 2 runs are accepted.
    refuse(SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, 2,
           {"Multiple bitmap runs per cycle is only supported for compressed bitmaps."});
    set(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 1);
    pass(SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, 2);
    refuse(SQ_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD, 1,
           {"Internal reference #67EEC50D.", "Cluster allocation is not supported by this build."});
    // 40M plus 10M is 52428800, so 50000000 falls short although it looks like 50 million bytes.
    refuse(SQ_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE, 50000000,
           {"The replicate source buffer size must be at least 10M greater than the retrieve stream buffer size which "
            "is 40M."});
    // One over the block size of 3968 clusters; the equal value passes just below.
    refuse(SQ_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, 3969,
           {"The cluster table reuse threshold must be less than or equal to the cluster table block size (in "
            "clusters), which is 3968."});
    pass(SQ_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, 3968);
    refuse(SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 1LL << 30,
           {"Cluster header critical space threshold must be lower than the cluster header low space threshold.",
            "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold settings is "
            "invalid."});
    set(SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 104857600);
    // The critical threshold was put back to 100M first, so the refused 1G does not linger. 1000
    // is under the lower bound of 1024 bytes.
    refuse(SQ_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 1000,
           {"The cluster table cache size must be at least 1024 bytes and less than 8192P."});
    pass(SQ_SETTINGS_STORE_COMPACT_CLUSTERS, 1);
    set(SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS, 0);
    // Store compaction is still 1 from the pass above. Turning cluster reuse off makes that stored
    // value invalid without touching it.
    expect_error(verify(SQ_SETTINGS_STORE_COMPACT_CLUSTERS), SQ_ERROR_BAD_SETTING,
                 {"StoreCompactClusters cannot be enabled with cluster reuse disabled."});
    refuse(SQ_SETTINGS_FILE_AFFINITIES, 2, {"Expecting either \"Enabled\" or \"Disabled\" for setting \"FileAffinities\"."});
    refuse(SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 0, {"BLOBTreeMaximumSubTrees must be a value between 1 and 4294967295."});
    // The batch's bound follows the BLOB tree's block size.
    settings_->settings[SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE].value = 1024;
    // The bound is 4294967295 / 1024 = 4194303, rounded down. One block more would make the batch
    // exactly 2 to the 32nd bytes.
    refuse(SQ_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS, 4194304,
           {"BLOBTreeRepairBatchBlocks must be a value between 1 and 4194303."});
    refuse(SQ_SETTINGS_S3_REQUEST_TIMEOUT, 0, {"S3RequestTimeout value 0, must be greater than 0."});
    refuse(SQ_SETTINGS_CLUSTER_HEADER_VERSION, 3, {"Unsupported cluster header version."});
    // Deprecated settings pass whatever they hold.
    settings_->settings[SQ_SETTINGS_JOURNAL].value = -77;
    EXPECT_TRUE(ok(verify(SQ_SETTINGS_JOURNAL)));
}

TEST_F(SettingsVerifyTest, StringRules) {
    ASSERT_TRUE(ok(sq_settings_set_string(settings_, SQ_SETTINGS_S3_BUCKET, "bucket")));
    // Storing the bucket succeeds because the setter does not apply this rule; the conflict with
    // the pool type appears only on verification.
    expect_error(verify(SQ_SETTINGS_S3_BUCKET), SQ_ERROR_BAD_SETTING,
                 {"S3 settings must not be set unless PoolType is set to \"S3\"."});
    // Checks the string passed in, not the stored one, which is still "bucket". An empty string
    // counts as not set and is accepted for any pool type.
    EXPECT_TRUE(ok(sq_settings_verify_str(settings_, SQ_SETTINGS_S3_BUCKET, "")));
    ASSERT_TRUE(ok(sq_settings_set_string(settings_, SQ_SETTINGS_INI_FILE_PATH, "/etc/strathom/")));
    // The path ends in a slash, so it has no file name. A bare name without a directory is
    // accepted further down.
    expect_error(verify(SQ_SETTINGS_INI_FILE_PATH), SQ_ERROR_BAD_SETTING,
                 {"INIFilePath must be a syntactically valid path to a file."});
    EXPECT_TRUE(ok(sq_settings_verify_str(settings_, SQ_SETTINGS_INI_FILE_PATH, "/etc/strathom/store.ini")));
    EXPECT_TRUE(ok(sq_settings_verify_str(settings_, SQ_SETTINGS_INI_FILE_PATH, "store.ini")));
}

TEST_F(SettingsVerifyTest, SubtreeGrowthAndRange) {
    sq_settings *updated = sq_settings_create();
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
    sq_settings_set_integer(updated, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 2);
    // The first object is the current state and the second the proposed one. Going from 4 to 2 is
    // refused, while staying at 4 passes.
    expect_error(sq_settings_check_subtree_growth(settings_, updated), SQ_ERROR_BAD_SETTING,
                 {"BLOBTreeMaximumSubTrees is currently set to 4. It cannot be set lower than this."});
    sq_settings_set_integer(updated, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
    EXPECT_TRUE(ok(sq_settings_check_subtree_growth(settings_, updated)));
    sq_settings_set_integer(updated, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4294967296);
    // 2 to the 32nd is over the upper limit. The lower bound in this message is the current count
    // of 4, not the 1 used by the plain rule.
    expect_error(sq_settings_check_subtree_growth(settings_, updated), SQ_ERROR_BAD_SETTING,
                 {"BLOBTreeMaximumSubTrees must be a value between 4 and 4294967295."});
    sq_settings_destroy(updated);

    // The default thread count is accepted for 1 to 4 and refused for 2 to 4, so it is 1; both
    // ends of the range are inclusive.
    EXPECT_TRUE(ok(sq_settings_check_range(settings_, SQ_SETTINGS_COMPACT_THREAD_COUNT, 1, 4)));
    expect_error(sq_settings_check_range(settings_, SQ_SETTINGS_COMPACT_THREAD_COUNT, 2, 4), SQ_ERROR_BAD_SETTING,
                 {"CompactThreadCount setting must be between 2 and 4."});
}

TEST_F(SettingsVerifyTest, OutOfRangeNumberAsserts) {
    // A number past the last field is a caller's mistake and gives an assertion, not an error
    // stack.
    EXPECT_ASSERTION((void)sq_settings_verify(settings_, 196), "Settings field 196 out of range.");
}

// Any value of any setting, against extreme values of the others, gives an answer:
// no overflow, no division by zero, no assertion.
TEST_F(SettingsVerifyTest, ExtremeValuesNeverCrash) {
    const int64_t extremes[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (int64_t others : extremes) {
        // Fills each integer field with the same extreme, so that rules relating two fields, or
        // dividing by one, meet it on both sides.
        for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n)
            if (sq_settings_is_integer_field(n))
                set(n, others);
        for (uint32_t n = 0; n < SQ_SETTINGS_COUNT; ++n) {
            if (!sq_settings_is_integer_field(n))
                continue;
            // Restored after the inner loop so that each field is tested against neighbours that
            // all hold `others`, not the last value tried.
            const int64_t saved = sq_settings_get_integer(settings_, n);
            for (int64_t value : extremes) {
                set(n, value);
                errstack_t *error = verify(n);
                // Either verdict is fine here; what matters is that a refusal has the ordinary
                // code for a bad setting.
                if (error != nullptr) {
                    EXPECT_EQ(es_get_code(error), SQ_ERROR_BAD_SETTING);
                    es_destroy(error);
                }
            }
            set(n, saved);
        }
        uint32_t failed = 0;
        errstack_t *error = sq_settings_verify_all(settings_, &failed);
        // For each of these extremes, giving one number to all integer fields breaks at least one
        // rule.
        EXPECT_NE(error, nullptr);
        es_destroy(error);
    }
}

TEST_F(SettingsVerifyTest, CompactTargetPlusToleranceStaysWithin100) {
    // The two rules check the same sum from both sides. 90 + 10 = 100 is allowed, and so is 85 +
    // 10.
    pass(SQ_SETTINGS_INDEX_COMPACT_TARGET, 90);
    pass(SQ_SETTINGS_INDEX_COMPACT_TOLERANCE, 10);
    pass(SQ_SETTINGS_INDEX_COMPACT_TARGET, 85);
    // 95 + 10 = 105 is refused but 95 stays stored, so the tolerance of 10 that passed earlier is
    // now refused too. A tolerance of 5 brings the sum back to exactly 100.
    refuse(SQ_SETTINGS_INDEX_COMPACT_TARGET, 95,
           {"The compact index target size plus its tolerance must be no more than 100."});
    refuse(SQ_SETTINGS_INDEX_COMPACT_TOLERANCE, 10,
           {"The compact index target size plus its tolerance must be no more than 100."});
    pass(SQ_SETTINGS_INDEX_COMPACT_TOLERANCE, 5);
}

}  // namespace sq_settings_verify_test
