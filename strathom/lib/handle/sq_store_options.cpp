/*
 * Fills the two store records with their defaults and then overlays the bits of a flag word, so a
 * field that no flag covers keeps its default.
 */
#include "handle/sq_store_options.h"

void sq_store_attributes_init(sq_store_attributes_t *attributes) {
    attributes->filter_data_type = SQ_STORE_FILTER_NONE;
    attributes->filter_argument = nullptr;
    attributes->shift_word = 0;
    attributes->non_blocking_stitch = false;
}

void sq_store_options_init(sq_store_options_t *options) {
    options->check_data = false;
    options->skip_compaction = false;
    options->skip_compression = false;
    options->skip_deduplication = false;
    options->source_flag = false;
    options->budgeted = true;
    options->initial_reference_count = 1;
    options->non_linear = false;
}

// The init calls run first because the flags reach only part of the fields: source_flag, budgeted,
// initial_reference_count, non_linear, filter_argument and shift_word end at their defaults
// whatever the flags hold. Flags 0x180, for example, change skip_compression and
// skip_deduplication and nothing else.
void sq_store_options_from_flags(uint64_t flags, sq_store_options_t *options, sq_store_attributes_t *attributes) {
    if (options != nullptr) {
        sq_store_options_init(options);
        options->check_data = (flags & SQ_STORE_FLAG_CHECK_DATA) != 0;
        options->skip_compaction = (flags & SQ_STORE_FLAG_SKIP_COMPACTION) != 0;
        options->skip_compression = (flags & SQ_STORE_FLAG_SKIP_COMPRESSION) != 0;
        options->skip_deduplication = (flags & SQ_STORE_FLAG_SKIP_DEDUPLICATION) != 0;
    }
    if (attributes != nullptr) {
        sq_store_attributes_init(attributes);
        // The random bit counts only together with 0x40: both give type 4, 0x40 alone gives 3, and
        // bit 61 alone leaves the default 1.
        if ((flags & SQ_STORE_FLAG_FILTER_METADATA) != 0)
            attributes->filter_data_type = (flags & SQ_STORE_FLAG_FILTER_RANDOM) != 0
                                               ? SQ_STORE_FILTER_METADATA_RANDOM
                                               : SQ_STORE_FILTER_METADATA;
        attributes->non_blocking_stitch = (flags & SQ_STORE_FLAG_NON_BLOCKING_STITCH) != 0;
    }
}
