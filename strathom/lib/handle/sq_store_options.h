// Store attributes (how the data of a store is parsed) and store options (how the new
// BLOB is stored): two small records owned by the caller that every store, local or
// remote, plain or over QNP4, is opened with, and their defaults and derivation from
// the exported store flags.
//
// Plain records without lock or magic; they belong to the caller.
#pragma once

#include <cstdint>

// Filter data types handed to the BLOB parser.
enum : int32_t {
    SQ_STORE_FILTER_NONE = 1,             // no metadata filter
    SQ_STORE_FILTER_METADATA = 3,         // the metadata filter
    SQ_STORE_FILTER_METADATA_RANDOM = 4,  // the metadata filter with its random option
};

// Exported store flags that shape the records.
constexpr uint64_t SQ_STORE_FLAG_FILTER_METADATA = 0x40;
constexpr uint64_t SQ_STORE_FLAG_SKIP_COMPRESSION = 0x80;
constexpr uint64_t SQ_STORE_FLAG_SKIP_DEDUPLICATION = 0x100;
constexpr uint64_t SQ_STORE_FLAG_SKIP_COMPACTION = 0x200;
constexpr uint64_t SQ_STORE_FLAG_NON_BLOCKING_STITCH = 0x200000;
constexpr uint64_t SQ_STORE_FLAG_FILTER_RANDOM = 1ull << 61;
constexpr uint64_t SQ_STORE_FLAG_CHECK_DATA = 1ull << 63;

struct sq_store_attributes_t {
    int32_t filter_data_type;     // SQ_STORE_FILTER_*
    void *filter_argument;        // handed to the BLOB parser with the type; not owned
    int32_t shift_word;           // the streams apply it to the data
    bool non_blocking_stitch;     // sent only to servers with the feature
};

struct sq_store_options_t {
    bool check_data;
    bool skip_compaction;
    bool skip_compression;
    bool skip_deduplication;
    bool source_flag;             // the stored BLOB gets header flag 0x20
    bool budgeted;                // a BLOB budget from the settings, else unlimited
    int32_t initial_reference_count;
    bool non_linear;              // the new BLOB may take chunklets out of offset order
};

// Filter type 1, no argument, no shift, blocking stitches.
void sq_store_attributes_init(sq_store_attributes_t *attributes);
// Checks no data; compacts, compresses and deduplicates; no source flag; budgeted;
// reference count 1; linear.
void sq_store_options_init(sq_store_options_t *options);
// Defaults, then the exported flags: check data from bit 63, skip compaction from
// 0x200, skip compression from 0x80, skip deduplication from 0x100, the metadata
// filter from 0x40 (its random option from bit 61) and non-blocking stitches from
// 0x200000. Either record may be NULL.
void sq_store_options_from_flags(uint64_t flags, sq_store_options_t *options, sq_store_attributes_t *attributes);
