/*
 * Keeps the fixed table of store settings and answers questions about a setting from its row. A
 * row holds a deprecated flag, the name, the class (create, restart or run), the number, and a
 * default as text or as an integer. The yes-or-no questions fetch the row by direct indexing,
 * while the translations between number and name walk the rows up to the nameless last one. The
 * table is constant and checked during compilation, so no set-up call or locking is needed. The
 * settings file code takes defaults from the same rows when it fills in settings that an older
 * store lacks.
 */
#include "settings/sq_settings_field.h"

#include "base/assertion.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_settings_field";

namespace {

// Rows in number order; string settings default to the empty text. INIFilePath (186)
// is a run-time setting here; limiting who may change it is the business of the
// code that applies remote changes.
constexpr sq_settings_field FIELDS[SQ_SETTINGS_COUNT + 1] = {
    {1, "DeprecatedLogLevel", SQ_SETTINGS_CLASS_RUN, 0, nullptr, 4},
    {0, "ChunkletParser", SQ_SETTINGS_CLASS_RESTART, 1, nullptr, 5},
    {0, "MinimumChunkletLength", SQ_SETTINGS_CLASS_CREATE, 2, nullptr, 8192},
    {0, "MeanChunkletLength", SQ_SETTINGS_CLASS_CREATE, 3, nullptr, 16384},
    {0, "MaximumChunkletLength", SQ_SETTINGS_CLASS_CREATE, 4, nullptr, 32768},
    {0, "CompressionFunction", SQ_SETTINGS_CLASS_RESTART, 5, nullptr, 7},
    {0, "HashFunction", SQ_SETTINGS_CLASS_CREATE, 6, nullptr, 0},
    {0, "BLOBTag", SQ_SETTINGS_CLASS_CREATE, 7, nullptr, 1},
    {0, "ReferenceCounting_", SQ_SETTINGS_CLASS_CREATE, 8, nullptr, 1},
    {1, "BitmapBitsPerChunklet_", SQ_SETTINGS_CLASS_RESTART, 9, nullptr, 20},
    {0, "BitmapRunsPerCycle_", SQ_SETTINGS_CLASS_RESTART, 10, nullptr, 1},
    {0, "BitmapSetBitCount_", SQ_SETTINGS_CLASS_RESTART, 11, nullptr, 9},
    {0, "BitmapCompressionFunction_", SQ_SETTINGS_CLASS_RESTART, 12, nullptr, 0},
    {0, "IndexCacheMode", SQ_SETTINGS_CLASS_RESTART, 13, nullptr, 1},
    {1, "IndexInitialWidth", SQ_SETTINGS_CLASS_CREATE, 14, nullptr, 1},
    {0, "IndexCycleMinSplitThreshold_", SQ_SETTINGS_CLASS_RESTART, 15, nullptr, 45},
    {0, "IndexCycleMaxSplitThreshold_", SQ_SETTINGS_CLASS_RESTART, 16, nullptr, 90},
    {1, "IndexReadCacheSize", SQ_SETTINGS_CLASS_RESTART, 17, nullptr, 8388608},
    {1, "IndexReadCacheCycleCount_", SQ_SETTINGS_CLASS_RESTART, 18, nullptr, 128},
    {0, "IndexCycleWriteCacheSize_", SQ_SETTINGS_CLASS_RESTART, 19, nullptr, 16384},
    {0, "IndexMaxSize", SQ_SETTINGS_CLASS_RESTART, 20, nullptr, 0},
    {0, "IndexSiftMethod_", SQ_SETTINGS_CLASS_RESTART, 21, nullptr, 6},
    {0, "IndexSiftStrength_", SQ_SETTINGS_CLASS_RESTART, 22, nullptr, 10},
    {0, "ClusterBodySize", SQ_SETTINGS_CLASS_CREATE, 23, nullptr, 8388608},
    {0, "ClusterFatChunkletPercent_", SQ_SETTINGS_CLASS_RESTART, 24, nullptr, 67},
    {0, "ClusterHeaderCacheSize", SQ_SETTINGS_CLASS_RUN, 25, nullptr, 134217728},
    {0, "ClusterBodyCacheSize", SQ_SETTINGS_CLASS_RESTART, 26, nullptr, 134217728},
    {0, "ClusterQueueSize", SQ_SETTINGS_CLASS_RESTART, 27, nullptr, 41943040},
    {0, "ClusterQueueThreadCount", SQ_SETTINGS_CLASS_RESTART, 28, nullptr, 4},
    {1, "ClusterCacheLookupCount_", SQ_SETTINGS_CLASS_RESTART, 29, nullptr, 0},
    {0, "ClusterTreeFurcation", SQ_SETTINGS_CLASS_CREATE, 30, nullptr, 256},
    {0, "ClusterTreeDepth", SQ_SETTINGS_CLASS_CREATE, 31, nullptr, 4},
    {0, "RetrieveMaxGapSize", SQ_SETTINGS_CLASS_RESTART, 32, nullptr, 2097152},
    {1, "VerifyLastSize_", SQ_SETTINGS_CLASS_RESTART, 33, nullptr, 1073741824},
    {0, "DeleteBufferSize_", SQ_SETTINGS_CLASS_RESTART, 34, nullptr, 1048576},
    {0, "RetrieveBufferSize", SQ_SETTINGS_CLASS_RESTART, 35, nullptr, 41943040},
    {0, "StoreBufferSize", SQ_SETTINGS_CLASS_RESTART, 36, nullptr, 31457280},
    {0, "VerifyBufferSize_", SQ_SETTINGS_CLASS_RESTART, 37, nullptr, 2097152},
    {1, "RetrieveImplementation_", SQ_SETTINGS_CLASS_RESTART, 38, nullptr, 2},
    {1, "RetrieveThreadCount", SQ_SETTINGS_CLASS_RESTART, 39, nullptr, 2},
    {1, "RetrieveThreadBufferSize", SQ_SETTINGS_CLASS_RESTART, 40, nullptr, 1048576},
    {0, "MaxDisk", SQ_SETTINGS_CLASS_RUN, 41, nullptr, 0},
    {0, "IndexMutexCount_", SQ_SETTINGS_CLASS_RESTART, 42, nullptr, 5000},
    {0, "IndexSweepCount_", SQ_SETTINGS_CLASS_RESTART, 43, nullptr, 10},
    {0, "IndexSweepDelay_", SQ_SETTINGS_CLASS_RESTART, 44, nullptr, 500},
    {0, "DuplicateThreshold", SQ_SETTINGS_CLASS_CREATE, 45, nullptr, 0},
    {0, "DeduplicateThreshold", SQ_SETTINGS_CLASS_CREATE, 46, nullptr, 0},
    {1, "DiskReserveSize_", SQ_SETTINGS_CLASS_RESTART, 47, nullptr, 0},
    {1, "DeprecatedClusterTableCacheSize_", SQ_SETTINGS_CLASS_RESTART, 48, nullptr, 1024},
    {1, "DeadlockDetection_", SQ_SETTINGS_CLASS_RESTART, 49, nullptr, 0},
    {0, "ChunkletTenureThreshold_", SQ_SETTINGS_CLASS_RESTART, 50, nullptr, 4294967295LL},
    {0, "PoolType_", SQ_SETTINGS_CLASS_CREATE, 51, nullptr, 0},
    {0, "DirectIO", SQ_SETTINGS_CLASS_CREATE, 52, nullptr, 1},
    {0, "OptimumBlockTransferSize", SQ_SETTINGS_CLASS_CREATE, 53, nullptr, 512},
    {0, "ChunkletBufferSize", SQ_SETTINGS_CLASS_RESTART, 54, nullptr, 1048576},
    {1, "ClusterTableSetSize_", SQ_SETTINGS_CLASS_CREATE, 55, nullptr, 102400},
    {1, "DeprecatedClusterTableReuseThreshold_", SQ_SETTINGS_CLASS_RESTART, 56, nullptr, 1984},
    {0, "ClusterTableReuseClusters_", SQ_SETTINGS_CLASS_RESTART, 57, nullptr, 1},
    {1, "ClusterTableFlushThreshold_", SQ_SETTINGS_CLASS_RESTART, 58, nullptr, 8},
    {0, "BLOBTenureThreshold_", SQ_SETTINGS_CLASS_RESTART, 59, nullptr, 4294967295LL},
    {0, "MaxClusterCount", SQ_SETTINGS_CLASS_RESTART, 60, nullptr, 4294967295LL},
    {0, "ClusterAllocateLowThreshold", SQ_SETTINGS_CLASS_RESTART, 61, nullptr, 0},
    {0, "ClusterAllocateHighThreshold", SQ_SETTINGS_CLASS_RESTART, 62, nullptr, 0},
    {0, "AutomaticRepopulateIndex_", SQ_SETTINGS_CLASS_RESTART, 63, nullptr, 1},
    {0, "ReplicateSourceBufferSize", SQ_SETTINGS_CLASS_RESTART, 64, nullptr, 73400320},
    {0, "ReplicateTargetBufferSize", SQ_SETTINGS_CLASS_RESTART, 65, nullptr, 20971520},
    {1, "QNP3FirstMenuCount_", SQ_SETTINGS_CLASS_RESTART, 66, nullptr, 1},
    {1, "QNP3NextMenuCount_", SQ_SETTINGS_CLASS_RESTART, 67, nullptr, 1},
    {1, "QNP3ChunkletSequenceCount_", SQ_SETTINGS_CLASS_RESTART, 68, nullptr, 1},
    {0, "ClusterCacheAgingAlgorithm_", SQ_SETTINGS_CLASS_RESTART, 69, nullptr, 0},
    {1, "ClusterRunSize", SQ_SETTINGS_CLASS_RESTART, 70, nullptr, 0},
    {0, "VerifyThreadCount", SQ_SETTINGS_CLASS_RESTART, 71, nullptr, 8},
    {1, "VerifyUncleanShutdown", SQ_SETTINGS_CLASS_RESTART, 72, nullptr, 1},
    {0, "BLOBIndexBplusNodeSize_", SQ_SETTINGS_CLASS_CREATE, 73, nullptr, 8192},
    {0, "BLOBIndexBplusInternalCacheSize_", SQ_SETTINGS_CLASS_RESTART, 74, nullptr, 256},
    {0, "BLOBIndexBplusLeafCacheSize_", SQ_SETTINGS_CLASS_RESTART, 75, nullptr, 1024},
    {0, "BLOBIndexDataBlockSize_", SQ_SETTINGS_CLASS_CREATE, 76, nullptr, 1024},
    {0, "IndexCompactTarget_", SQ_SETTINGS_CLASS_RESTART, 77, nullptr, 90},
    {0, "IndexCompactTolerance_", SQ_SETTINGS_CLASS_RESTART, 78, nullptr, 5},
    {0, "IndexMinSize", SQ_SETTINGS_CLASS_RESTART, 79, nullptr, 524288},
    {0, "IndexLoadBackground", SQ_SETTINGS_CLASS_RESTART, 80, nullptr, 0},
    {0, "ClusterHeaderFileCount", SQ_SETTINGS_CLASS_CREATE, 81, nullptr, 4},
    {0, "ClusterHeaderFileGrowth", SQ_SETTINGS_CLASS_CREATE, 82, nullptr, 0},
    {0, "IndexFileCount", SQ_SETTINGS_CLASS_CREATE, 83, nullptr, 1},
    {0, "IndexFileGrowth", SQ_SETTINGS_CLASS_CREATE, 84, nullptr, 0},
    {0, "IndexDiskCache", SQ_SETTINGS_CLASS_RESTART, 85, nullptr, 0},
    {1, "Journal", SQ_SETTINGS_CLASS_CREATE, 86, nullptr, 1},
    {0, "JournalFileSize_", SQ_SETTINGS_CLASS_CREATE, 87, nullptr, 524288},
    {0, "BitmapSize_", SQ_SETTINGS_CLASS_RESTART, 88, nullptr, 55296},
    {0, "MinimumFilterChunkletLength", SQ_SETTINGS_CLASS_RESTART, 89, nullptr, 16384},
    {0, "DisabledFilters", SQ_SETTINGS_CLASS_RUN, 90, nullptr, -1},
    {0, "ClusterAllocateBatchCount_", SQ_SETTINGS_CLASS_RESTART, 91, nullptr, 16},
    {1, "QNP3PendingMenuCount_", SQ_SETTINGS_CLASS_RESTART, 92, nullptr, 1},
    {0, "IndexCycleSize_", SQ_SETTINGS_CLASS_CREATE, 93, nullptr, 524288},
    {0, "ClusterTableBlockSize", SQ_SETTINGS_CLASS_CREATE, 94, nullptr, 512},
    {0, "ClusterTableFlushPercent_", SQ_SETTINGS_CLASS_RESTART, 95, nullptr, 1},
    {0, "ClusterTableCacheSize_", SQ_SETTINGS_CLASS_RESTART, 96, nullptr, 1048576},
    {0, "ClusterTableReuseThreshold_", SQ_SETTINGS_CLASS_RESTART, 97, nullptr, 1984},
    {1, "IndexDiskCacheBufferSize_", SQ_SETTINGS_CLASS_RESTART, 98, nullptr, 52428800},
    {1, "IndexNewCacheSize", SQ_SETTINGS_CLASS_RESTART, 99, nullptr, 8388608},
    {1, "IndexNewCacheCycleCount_", SQ_SETTINGS_CLASS_RESTART, 100, nullptr, 128},
    {1, "DistributedDirectAccess_", SQ_SETTINGS_CLASS_RESTART, 101, nullptr, 1},
    {1, "GuestClusterBodyCacheSize", SQ_SETTINGS_CLASS_RESTART, 102, nullptr, 268435456},
    {0, "IndexFileCyclesPerRun", SQ_SETTINGS_CLASS_CREATE, 103, nullptr, 1},
    {0, "ClusterHeaderFileBlocksPerRun", SQ_SETTINGS_CLASS_CREATE, 104, nullptr, 32},
    {0, "ChunkletIndexFrequency", SQ_SETTINGS_CLASS_RESTART, 105, nullptr, 1},
    {0, "RetrieveQueueThreadCount", SQ_SETTINGS_CLASS_RESTART, 106, nullptr, 4},
    {0, "BLOBStoresFullHash", SQ_SETTINGS_CLASS_RESTART, 107, nullptr, 1},
    {1, "QNP3MenuBatchCount_", SQ_SETTINGS_CLASS_RESTART, 108, nullptr, 1},
    {1, "QNP3ChunkletsPerRoundCount_", SQ_SETTINGS_CLASS_RESTART, 109, nullptr, 1},
    {0, "BLOBBudgetOperations", SQ_SETTINGS_CLASS_RUN, 110, nullptr, 0},
    {0, "BLOBBudgetWindow", SQ_SETTINGS_CLASS_RUN, 111, nullptr, 1048576},
    {0, "BLOBBudgetReadCount", SQ_SETTINGS_CLASS_RUN, 112, nullptr, -1},
    {0, "BLOBBudgetWriteCount", SQ_SETTINGS_CLASS_RUN, 113, nullptr, -1},
    {1, "ClusterHeaderCache2Enabled", SQ_SETTINGS_CLASS_CREATE, 114, nullptr, 0},
    {1, "ClusterHeaderCache2Size", SQ_SETTINGS_CLASS_CREATE, 115, nullptr, 0},
    {1, "ClusterHeaderCache2FileCount", SQ_SETTINGS_CLASS_CREATE, 116, nullptr, 1},
    {1, "ClusterHeaderCache2BlocksPerRun", SQ_SETTINGS_CLASS_CREATE, 117, nullptr, 1},
    {1, "ClusterHeaderCache2BufferSize", SQ_SETTINGS_CLASS_RESTART, 118, nullptr, 20971520},
    {1, "BLOBHeaderVersion_", SQ_SETTINGS_CLASS_CREATE, 119, nullptr, 3},
    {0, "QNP4MenuCount_", SQ_SETTINGS_CLASS_RESTART, 120, nullptr, 1024},
    {0, "QNP4PendingMenuCount_", SQ_SETTINGS_CLASS_RESTART, 121, nullptr, 6},
    {1, "BLOBIndexDataMinAlloc_", SQ_SETTINGS_CLASS_RESTART, 122, nullptr, 268435456},
    {1, "BLOBIndexDataMinAllocPercent_", SQ_SETTINGS_CLASS_RESTART, 123, nullptr, 50},
    {1, "BLOBIndexDataMaxAlloc_", SQ_SETTINGS_CLASS_RESTART, 124, nullptr, 268435456000LL},
    {0, "BLOBIndexDataGrowthBlocks_", SQ_SETTINGS_CLASS_RESTART, 125, nullptr, 10240},
    {0, "BLOBIndexDataFreeListPrefBlocks_", SQ_SETTINGS_CLASS_RESTART, 126, nullptr, 100},
    {1, "MaxClusterRunSize", SQ_SETTINGS_CLASS_CREATE, 127, nullptr, 0},
    {0, "ClusterHeaderVersion_", SQ_SETTINGS_CLASS_CREATE, 128, nullptr, 2},
    {0, "ClusterHeaderBufferSize", SQ_SETTINGS_CLASS_RESTART, 129, nullptr, 41943040},
    {0, "ClusterHeaderRatio", SQ_SETTINGS_CLASS_CREATE, 130, nullptr, 150},
    {0, "ClusterHeaderLowSpaceThreshold", SQ_SETTINGS_CLASS_RESTART, 131, nullptr, 1073741824},
    {0, "ClusterHeaderCriticalSpaceThreshold", SQ_SETTINGS_CLASS_RESTART, 132, nullptr, 104857600},
    {0, "ClusterHeaderIndexBufferSize", SQ_SETTINGS_CLASS_RESTART, 133, nullptr, 10485760},
    {0, "ClusterHeaderMinimumCapacity", SQ_SETTINGS_CLASS_RESTART, 134, nullptr, 1073741824},
    {0, "ClusterHeaderRoundUpSize_", SQ_SETTINGS_CLASS_CREATE, 135, nullptr, 1024},
    {0, "ClusterHeaderExtraChecking", SQ_SETTINGS_CLASS_RUN, 136, nullptr, 0},
    {0, "ClusterHeaderIndexFileGrowth", SQ_SETTINGS_CLASS_CREATE, 137, nullptr, 0},
    {0, "ClusterHeaderMinReadSize_", SQ_SETTINGS_CLASS_RESTART, 138, nullptr, 2097152},
    {0, "ClusterHeaderLogRollOverDump_", SQ_SETTINGS_CLASS_RESTART, 139, nullptr, 0},
    {0, "StoreMaximumBLOBsToExamine", SQ_SETTINGS_CLASS_RUN, 140, nullptr, 10},
    {0, "VerifyChunkletsOnRead_", SQ_SETTINGS_CLASS_RUN, 141, nullptr, 0},
    {0, "CompactClustersBatchCount_", SQ_SETTINGS_CLASS_RESTART, 142, nullptr, 100},
    {0, "FilterScanWindow", SQ_SETTINGS_CLASS_RESTART, 143, nullptr, 1048576},
    {0, "FilterSkipLength", SQ_SETTINGS_CLASS_RESTART, 144, nullptr, 20971520},
    {1, "ReferenceCountJournalFileSize", SQ_SETTINGS_CLASS_RESTART, 145, nullptr, 0},
    {1, "ReferenceCountJournalBufferSize", SQ_SETTINGS_CLASS_RESTART, 146, nullptr, 0},
    {1, "ReferenceCountJournalWriteThreshold", SQ_SETTINGS_CLASS_RESTART, 147, nullptr, 0},
    {0, "SharedMemoryModificationCheck", SQ_SETTINGS_CLASS_RUN, 148, nullptr, 0},
    {0, "ReferenceCountVerifyCacheSize", SQ_SETTINGS_CLASS_RUN, 149, nullptr, 1073741824},
    {0, "CompactThreadCount", SQ_SETTINGS_CLASS_RUN, 150, nullptr, 1},
    {0, "RetrieveStreamBufferSize", SQ_SETTINGS_CLASS_RESTART, 151, nullptr, 41943040},
    {1, "IndexLoadBufferSize", SQ_SETTINGS_CLASS_RESTART, 152, nullptr, 2097152},
    {0, "ReplicateDeferBlobTreeFlush", SQ_SETTINGS_CLASS_RUN, 153, nullptr, 0},
    {0, "StoreBlobReferenceCountsInHeap", SQ_SETTINGS_CLASS_RESTART, 154, nullptr, 1},
    {0, "ClusterBodyQuarantineQuota", SQ_SETTINGS_CLASS_RESTART, 155, nullptr, 1073741824},
    {0, "StoreCompactClusters", SQ_SETTINGS_CLASS_RESTART, 156, nullptr, 1},
    {0, "UpdateReplicatedBlobReferenceCounts", SQ_SETTINGS_CLASS_RUN, 157, nullptr, 1},
    {0, "WorkQueueThreadCount", SQ_SETTINGS_CLASS_RESTART, 158, nullptr, 1},
    {0, "WorkQueueThrottlePercent", SQ_SETTINGS_CLASS_RUN, 159, nullptr, 100},
    {0, "ScrubTypes", SQ_SETTINGS_CLASS_RUN, 160, nullptr, 0},
    {0, "ScrubInterval", SQ_SETTINGS_CLASS_RUN, 161, nullptr, 1},
    {0, "RetrieveStreamRequestLimit", SQ_SETTINGS_CLASS_RUN, 162, nullptr, 0},
    {0, "VerifyBLOBsThreadCount", SQ_SETTINGS_CLASS_RUN, 163, nullptr, 1},
    {0, "VerifyBLOBsBatchSize", SQ_SETTINGS_CLASS_RUN, 164, nullptr, 100},
    {0, "BLOBTreeMaximumSubTrees", SQ_SETTINGS_CLASS_RESTART, 165, nullptr, 1},
    {0, "RetrieveStreamNetworkBufferSize", SQ_SETTINGS_CLASS_RUN, 166, nullptr, -1},
    {0, "DeferredBLOBStitchCount", SQ_SETTINGS_CLASS_RESTART, 167, nullptr, 256},
    {0, "DeferredBLOBStitchSources", SQ_SETTINGS_CLASS_RESTART, 168, nullptr, 16},
    {0, "VerifyReferencesOnlineBatchSize", SQ_SETTINGS_CLASS_RUN, 169, nullptr, 100},
    {0, "VerifyChunkletsThreadCount", SQ_SETTINGS_CLASS_RUN, 170, nullptr, 2},
    {0, "CompactChunkletsWithSuspectReferences", SQ_SETTINGS_CLASS_RESTART, 171, nullptr, 0},
    {0, "ClusterQueueMaxHeaderAppendBatch", SQ_SETTINGS_CLASS_RESTART, 172, nullptr, 1920},
    {0, "FileAffinities", SQ_SETTINGS_CLASS_RUN, 173, nullptr, 0},
    {0, "CachedBLOBStitchSources", SQ_SETTINGS_CLASS_RUN, 174, nullptr, 1},
    {0, "BLOBTreeRepairBatchBlocks", SQ_SETTINGS_CLASS_RUN, 175, nullptr, 10000},
    {0, "S3Endpoint", SQ_SETTINGS_CLASS_CREATE, 176, "", 0},
    {0, "S3Region", SQ_SETTINGS_CLASS_CREATE, 177, "", 0},
    {0, "S3Bucket", SQ_SETTINGS_CLASS_CREATE, 178, "", 0},
    {0, "S3ObjectPrefix", SQ_SETTINGS_CLASS_CREATE, 179, "", 0},
    {1, "ClusterBodyRetention", SQ_SETTINGS_CLASS_CREATE, 180, nullptr, 0},
    {0, "S3RequestTimeout", SQ_SETTINGS_CLASS_RESTART, 181, nullptr, 2000},
    {1, "S3ScanThreadCount", SQ_SETTINGS_CLASS_RESTART, 182, nullptr, 8},
    {1, "S3DeleteThreadCount", SQ_SETTINGS_CLASS_RESTART, 183, nullptr, 8},
    {1, "S3DeleteBatchSize", SQ_SETTINGS_CLASS_RESTART, 184, nullptr, 500},
    {0, "S3RequestRetryCount", SQ_SETTINGS_CLASS_RUN, 185, nullptr, -1},
    {0, "INIFilePath", SQ_SETTINGS_CLASS_RUN, 186, "", 0},
    {0, "ClusterHeaderBaseRewriteRatio", SQ_SETTINGS_CLASS_RUN, 187, nullptr, 50},
    {0, "ClusterHeaderLowSpaceGrades", SQ_SETTINGS_CLASS_RUN, 188, nullptr, 5},
    {0, "BLOBBudgetReplication", SQ_SETTINGS_CLASS_RUN, 189, nullptr, 0},
    {0, "ClusterBodyQuarantineEventsLimit", SQ_SETTINGS_CLASS_RESTART, 190, nullptr, 1024},
    {0, "LiberateClusterCount", SQ_SETTINGS_CLASS_RUN, 191, nullptr, 100000},
    {0, "BlobTreeDefragThreadCount", SQ_SETTINGS_CLASS_RUN, 192, nullptr, 1},
    {0, "LiberateFlushCount", SQ_SETTINGS_CLASS_RUN, 193, nullptr, 100},
    {0, "LiberateBLOBBufferSize", SQ_SETTINGS_CLASS_RUN, 194, nullptr, 0},
    {0, "ClusterCacheIndexMode", SQ_SETTINGS_CLASS_RUN, 195, nullptr, 1},
    {0, nullptr, 0, 0, nullptr, 0},
};

// Every row's number equals its index: the table is indexed directly.
constexpr bool numbers_match_rows() {
    // Demands that each real row has a name and a number equal to its index. If rows 41 and 42
    // were swapped, the loop would fail at i = 41, where it finds number 42. The name test also
    // catches a table that is too short: the compiler fills the array elements left over with
    // zeros, so a null name turns up before index SQ_SETTINGS_COUNT.
    for (uint32_t i = 0; i < SQ_SETTINGS_COUNT; ++i)
        if (FIELDS[i].number != i || FIELDS[i].name == nullptr)
            return false;
    // The walks over the table stop at a null name, so the extra last row must not have one. A new
    // setting goes in front of that row and SQ_SETTINGS_COUNT grows by one with it; the rows now
    // run from 0 to 195, which makes the count 196.
    return FIELDS[SQ_SETTINGS_COUNT].name == nullptr;
}
// A misplaced row stops the build instead of giving wrong defaults at run time. The check does not
// look at named constants such as SQ_SETTINGS_CLUSTER_HEADER_VERSION, which have to agree with the
// row numbers too. Numbers also fix the order of the records in the settings file, so a new
// setting belongs at the end, and a retired one keeps its row and is marked as deprecated.
static_assert(numbers_match_rows(), "settings table rows out of order");

}  // namespace

// Indexing is enough here because the compile-time check ties each number to its position. The
// result points into the constant table: it is never null, stays valid for the whole run and must
// not be freed. If TL_FAIL returns for a number out of range, the caller gets the nameless last
// row, so it must look at the name before it relies on the other columns.
const sq_settings_field *sq_settings_field_row(uint64_t number) {
    // The parameter is unsigned, so one comparison covers both ends. 195 gives
    // ClusterCacheIndexMode and 196 fails; a -1 from sq_settings_field_number converts to
    // 18446744073709551615 and fails as well.
    if (number < SQ_SETTINGS_COUNT)
        return &FIELDS[number];
    // The cast makes the argument fit %llu, since uint64_t is a different type from unsigned long
    // long on some platforms.
    TL_FAIL("Settings field %llu out of range.", static_cast<unsigned long long>(number));
    // This row has number 0, just like DeprecatedLogLevel, so the null name and not the number is
    // what marks it as no setting.
    return &FIELDS[SQ_SETTINGS_COUNT];
}

// Searches the number column instead of indexing, with the same result for a valid number: 41
// gives "MaxDisk". The text is a string literal that the caller must not free or change. An
// unknown number counts as a caller's mistake and goes to TL_FAIL, unlike an unknown name in
// sq_settings_field_number.
const char *sq_settings_field_name(uint64_t number) {
    // The name is tested before the number, so the last row's number 0 is never compared.
    for (const sq_settings_field *row = FIELDS; row->name != nullptr; ++row)
        if (row->number == number)
            return row->name;
    TL_FAIL("Invalid setting field value %llu was passed.", static_cast<unsigned long long>(number));
    // Empty text instead of a null pointer, so a caller that prints or compares the result still
    // has a valid string where TL_FAIL returns.
    return "";
}

// The reverse of sq_settings_field_name: returns the number of the first row whose name matches
// without regard to case, so "maxdisk" gives 41. A trailing underscore is part of the name, which
// means that "PoolType" is not found while "PoolType_" gives 51. Deprecated settings are found as
// well; sq_settings_is_active tells them apart.
int32_t sq_settings_field_number(const char *name) {
    // A null name is answered like an unknown one, before it can reach the comparison.
    if (name == nullptr)
        return -1;
    // There is no index by name, so an unknown name costs one comparison for each of the 196 rows.
    for (const sq_settings_field *row = FIELDS; row->name != nullptr; ++row)
        if (tl_string_equal(row->name, name, TL_CASE_INSENSITIVE))
            return static_cast<int32_t>(row->number);
    // An unknown name is an ordinary result here and does not go to TL_FAIL. The caller must test
    // for -1 before using the number, because the other functions take an unsigned number and
    // would see a huge one.
    return -1;
}

// The type of a setting has no column of its own: a non-null default text is what makes it a
// string setting. The text of S3Endpoint (176) is empty and still counts, so the pointer matters
// and not the length; writing nullptr there would turn the setting into an integer one. A number
// out of range gives false, since the nameless row has no text.
bool sq_settings_is_string_field(uint64_t number) { return sq_settings_field_row(number)->default_text != nullptr; }

// Not the plain opposite of sq_settings_is_string_field: for a number out of range both answer
// false, provided TL_FAIL returns.
bool sq_settings_is_integer_field(uint64_t number) {
    // No null check is needed, as sq_settings_field_row returns a row in either case.
    const sq_settings_field *row = sq_settings_field_row(number);
    // Without the name test the nameless row would pass for an integer setting, because its
    // default text is null like theirs. MaxDisk (41) has a name and no text, so the answer is
    // true; S3Region (177) has a text, so it is false.
    return row->name != nullptr && row->default_text == nullptr;
}

// Looks at the class alone and ignores the deprecated flag: HashFunction (6) gives true, and so
// does the deprecated Journal (86). A caller that wants only settings still in use has to ask
// sq_settings_is_active too.
bool sq_settings_is_create_time(uint64_t number) {
    const sq_settings_field *row = sq_settings_field_row(number);
    // The nameless row has class 0; the name test keeps it out whatever value the class constant
    // has.
    return row->name != nullptr && row->setting_class == SQ_SETTINGS_CLASS_CREATE;
}

// Only the deprecated flag decides, not the class. IndexInitialWidth (14) gives false although it
// still has a number, a class and a default, which the file format and the upgrade code go on
// using.
bool sq_settings_is_active(uint64_t number) {
    const sq_settings_field *row = sq_settings_field_row(number);
    // The nameless row carries 0 in the deprecated column, just like an active setting, so the
    // flag alone would let it through.
    return row->name != nullptr && row->deprecated == 0;
}

// Accepts settings of the restart class as well as the run class, so a caller that must tell the
// two apart has to read setting_class itself. ClusterBodyCacheSize (26, restart) and MaxDisk (41,
// run) give true. MeanChunkletLength (3) gives false for its create class, and DeadlockDetection_
// (49) because it is deprecated.
bool sq_settings_is_run_time_changeable(uint64_t number) {
    const sq_settings_field *row = sq_settings_field_row(number);
    // The class test shuts out one class and lets any other value pass, so a new class would count
    // as changeable until it is excluded here. The cluster header version is also refused by
    // number, which keeps it fixed even if the class in its row were changed.
    return row->name != nullptr && row->deprecated == 0 && row->setting_class != SQ_SETTINGS_CLASS_CREATE &&
           number != SQ_SETTINGS_CLUSTER_HEADER_VERSION;
}
