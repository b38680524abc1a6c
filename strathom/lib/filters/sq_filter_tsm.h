// The `tsm` format filter: Tivoli Storage Manager (v5.3) data streams, in which
// three kinds of header interleave: 48-byte frame headers ("ZMNP"), 32-byte record
// headers ("RFES" little-endian or "SEFR" big-endian) after each frame header and
// inside frames, and verbs (protocol messages marked by C5 A5) that frame and record
// headers may cut. The filter tracks where the next header of each kind is due,
// reports each header and verb as metadata and always predicts the nearest one.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

struct tl_scanner_t;

constexpr uint8_t SQ_FILTER_TSM_TYPE = 13;
constexpr uint32_t SQ_FILTER_TSM_MAXIMUM_HEADER_SIZE = 65535;
constexpr uint32_t SQ_FILTER_TSM_FRAME_HEADER_SIZE = 48;
constexpr uint32_t SQ_FILTER_TSM_RECORD_HEADER_SIZE = 32;
constexpr uint32_t SQ_FILTER_TSM_MAXIMUM_FRAME = 262144;
constexpr uint32_t SQ_FILTER_TSM_RECORD_LIMIT = 262097;      // record lengths lie below it
constexpr uint32_t SQ_FILTER_TSM_MAXIMUM_DISTANCE = 0x3FFD0;  // from a header's end to the next header

// What the handle expects next.
enum : uint32_t {
    SQ_FILTER_TSM_NEXT_NONE = 0,
    SQ_FILTER_TSM_NEXT_FRAME = 1,
    SQ_FILTER_TSM_NEXT_RECORD = 2,
    SQ_FILTER_TSM_NEXT_VERB = 3,
};

// Expected verb states.
enum : int32_t {
    SQ_FILTER_TSM_VERB_NONE = 0,
    SQ_FILTER_TSM_VERB_FIRST = 1,     // a verb of the first kind (C5 A5 at offset 2)
    SQ_FILTER_TSM_VERB_AFTER_FIRST = 2,
    SQ_FILTER_TSM_VERB_THIRD = 3,
    SQ_FILTER_TSM_VERB_FOURTH = 4,
    SQ_FILTER_TSM_VERB_CLASSIFY = 255,
};

// The per-stream handle (exposed so that tests can set up and read its state).
// Positions are relative to the current buffer.
struct sq_filter_tsm_frame_tracker {
    uint8_t valid;
    int64_t next;
    uint32_t last_sequence;
    uint32_t last_length;
    uint32_t header_length;
    uint32_t largest_length;
};

struct sq_filter_tsm_record_tracker {
    uint8_t valid;
    int64_t next;
    uint32_t last_second;
    uint32_t last_first;
    uint32_t last_length;
    uint32_t last_header_length;
};

struct sq_filter_tsm_verb_tracker {
    uint8_t valid;
    int64_t next;
    uint32_t length;           // the verb's length with the headers inside it
    uint32_t metadata_length;
    int32_t state;             // SQ_FILTER_TSM_VERB_ value expected next
    uint8_t kind;              // the state the last verb was parsed in
    int64_t searched;          // C5 A5 sought up to here
    tl_scanner_t *scanner;     // over C5 A5; owned
};

struct sq_filter_tsm_handle {
    sq_filter_tsm_frame_tracker frame;
    sq_filter_tsm_record_tracker record;
    sq_filter_tsm_verb_tracker verb;
    uint32_t current_type;     // SQ_FILTER_TSM_NEXT_ value
    uint32_t last_header_length;
    int64_t last_position;
};

// Fills the registration of "tsm" (type 13, magic kind 2, magic "ZMNP" 00 00 00 05 at
// offset 0).
void sq_filter_tsm_fill(sq_filter_registration *registration);
