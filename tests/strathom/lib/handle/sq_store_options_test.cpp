/*
 * Checks how store options and attributes get their values, first from the two init functions and
 * then from a 64-bit flag word. Both routes must agree on the defaults that no flag here changes:
 * a budgeted store and an initial reference count of 1.
 */
#include "handle/sq_store_options.h"

#include <gtest/gtest.h>

#include <array>

namespace sq_store_options_test {

namespace {

TEST(StoreOptions, DefaultsParsePlainlyAndStoreEverythingWithABudget) {
    // Both structures are declared without values, so what is checked below has to come from the
    // init calls.
    sq_store_attributes_t attributes;
    sq_store_options_t options;
    sq_store_attributes_init(&attributes);
    sq_store_options_init(&options);
    EXPECT_EQ(attributes.filter_data_type, SQ_STORE_FILTER_NONE);
    EXPECT_EQ(attributes.filter_argument, nullptr);
    EXPECT_EQ(attributes.shift_word, 0);
    EXPECT_FALSE(attributes.non_blocking_stitch);
    EXPECT_FALSE(options.check_data);
    EXPECT_FALSE(options.skip_compaction);
    EXPECT_FALSE(options.skip_compression);
    EXPECT_FALSE(options.skip_deduplication);
    EXPECT_FALSE(options.source_flag);
    EXPECT_TRUE(options.budgeted);
    EXPECT_EQ(options.initial_reference_count, 1);
}

TEST(StoreOptions, ExportedFlags) {
    struct Case {
        uint64_t flags;
        bool check, compaction, compression, deduplication, stitch;
        int32_t filter;
    };
    // Rows with a single flag also prove that it does not leak into the other fields: 0x200 must
    // set skip_compaction and leave the rest false. The filter rows combine 0x40 with a second
    // bit, and that bit decides between METADATA and METADATA_RANDOM.
    const std::array<Case, 7> cases{{
        {0, false, false, false, false, false, SQ_STORE_FILTER_NONE},
        {1ull << 63, true, false, false, false, false, SQ_STORE_FILTER_NONE},
        {0x200, false, true, false, false, false, SQ_STORE_FILTER_NONE},
        {0x80, false, false, true, false, false, SQ_STORE_FILTER_NONE},
        {0x100, false, false, false, true, false, SQ_STORE_FILTER_NONE},
        {0x40 | 0x200000, false, false, false, false, true, SQ_STORE_FILTER_METADATA},
        {0x40 | 1ull << 61, false, false, false, false, false, SQ_STORE_FILTER_METADATA_RANDOM},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.flags);
        sq_store_attributes_t attributes;
        sq_store_options_t options;
        sq_store_options_from_flags(test.flags, &options, &attributes);
        EXPECT_EQ(options.check_data, test.check);
        EXPECT_EQ(options.skip_compaction, test.compaction);
        EXPECT_EQ(options.skip_compression, test.compression);
        EXPECT_EQ(options.skip_deduplication, test.deduplication);
        EXPECT_EQ(attributes.non_blocking_stitch, test.stitch);
        EXPECT_EQ(attributes.filter_data_type, test.filter);
        EXPECT_TRUE(options.budgeted);
        EXPECT_EQ(options.initial_reference_count, 1);
    }
    // The random option alone does not select the filter.
    sq_store_attributes_t attributes;
    // Bit 61 without 0x40 must give no filter, while the last table row has both and gets
    // METADATA_RANDOM. The null shows that options may be left out when just the attributes are
    // wanted.
    sq_store_options_from_flags(1ull << 61, nullptr, &attributes);
    EXPECT_EQ(attributes.filter_data_type, SQ_STORE_FILTER_NONE);
}

}  // namespace

}  // namespace sq_store_options_test
