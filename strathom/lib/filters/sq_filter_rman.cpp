/*
 * Follows a stream of database blocks and reports which bytes are block headers, free space, tails
 * or whole blocks to pass over. The process-header callback classifies a block by its first four
 * bytes, then has it verified against its own tail and, until the stream is proven, against the
 * blocks after it. A data block takes two calls: the first reports its header and points at the
 * tail, the second reports the tail and points at the next block. The handle carries the block
 * size, the proof and the place within a block from call to call, and a failed check resets it.
 */
#include "filters/sq_filter_rman.h"

#include <cstring>

#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_filter_rman";

namespace {

// Block kinds.
enum : uint32_t {
    KIND_NONE = 0,
    KIND_DATA = 1,   // a data block (type 6)
    KIND_TAIL = 2,   // the 4-byte tail of a data block
    KIND_OTHER = 3,  // a block of another type
};

constexpr uint8_t TYPE_DATA = 6;
constexpr uint8_t FORMAT_2K = 0x62;
constexpr uint32_t SMALLEST_BLOCK = 2048;
constexpr uint8_t PROVEN = 4;                // consistent blocks that prove a stream
constexpr uwide OFFSET_FLAGS = 15;
constexpr uint8_t FLAG_CHECKSUM = 0x04;

struct rman_handle {
    // The kinds of the last two headers judged; together with in_block they let a tail through
    // only directly after its data block.
    uint32_t previous_kind;
    uint32_t kind;
    uint8_t in_block;         // a data block's header was taken, its tail is next
    // Set once at creation; reset falls back to it after the stream has changed block_size. The
    // largest size, 32768, still fits in 16 bits.
    uint16_t initial_block_size;
    uint16_t block_size;
    uint8_t verified;         // consistent blocks seen; PROVEN once proven
    // First word of the header classified last, against which block_consistent compares each block
    // it looks at.
    uint32_t first_word;
};

uint16_t read_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Drops the proof and the place in the stream but keeps the initial block size, so the handle is
// ready to start on another stream.
void reset(rman_handle *state) {
    state->previous_kind = 0;
    state->kind = 0;
    state->in_block = 0;
    state->block_size = state->initial_block_size;
    state->verified = 0;
    state->first_word = 0;
}

// Kind of the block whose first 4 bytes are at `p`; the size rule sets the block size.
uint32_t classify(rman_handle *state, const uint8_t *p) {
    state->first_word = read_be32(p);
    const bool pattern = (p[1] & 0x1F) == 2 && p[2] == 0 && p[3] == 0 && p[1] >= FORMAT_2K;
    // The pattern admits 0x62, 0x82, 0xA2, 0xC2 and 0xE2 only: 2 KiB to 32 KiB.
    if (p[0] == TYPE_DATA && pattern) {
        // The format byte rises by 32 for each doubling: 0xA2 - 0x62 = 64, 64 / 32 = 2, and 2048
        // << 2 = 8192 bytes.
        state->block_size = uint16_t(SMALLEST_BLOCK << ((p[1] - FORMAT_2K) / 32));
        return KIND_DATA;
    }
    // The second byte of a data block's tail repeats the type, 6. It cannot be confused with a
    // block header, whose second byte is at least 0x62.
    if (p[1] == TYPE_DATA)
        return KIND_TAIL;
    if (pattern) {
        state->block_size = uint16_t(SMALLEST_BLOCK << ((p[1] - FORMAT_2K) / 32));
        return KIND_OTHER;
    }
    return KIND_NONE;
}

// The tail of the block at `block` (`size` bytes readable) repeats its type and the
// low bytes of its change number; its first word matches the stream's.
bool block_consistent(const rman_handle *state, const uint8_t *block, uwide size) {
    // In a 2048-byte block the tail starts at 2044: byte 2045 must equal byte 0, and bytes 2046
    // and 2047 must equal bytes 8 and 9.
    if (block[size - 3] != block[0] || block[size - 2] != block[8] || block[size - 1] != block[9])
        return false;
    const uint32_t word = read_be32(block);
    // A data block must match all four bytes of the first word. For another type the top byte,
    // which holds the type, is left out, so blocks of differing types can still agree on format.
    const uint32_t mask = block[0] == TYPE_DATA ? 0xFFFFFFFFu : 0x00FFFFFFu;
    return (word & mask) == (state->first_word & mask);
}

// XORs the block as big-endian 16-bit words and expects them to cancel out. For example 0x1234 ^
// 0x00FF = 0x12CB, so a third word of 0x12CB brings the sum to 0.
bool checksum_holds(const uint8_t *block, uwide size) {
    uint16_t sum = 0;
    for (uwide i = 0; i + 1 < size; i += 2)
        sum ^= read_be16(block + i);
    return sum == 0;
}

// Verifies the blocks from the header on (`available` bytes): metadata for a proven
// data block, skip for a proven block of another type, none otherwise (handle reset).
uint32_t verify(rman_handle *state, const uint8_t *header, uwide available) {
    // Four bytes are too few to check against anything, so a tail is accepted on the strength of
    // the state alone: the header before it was a data block and that block is still open.
    if (state->kind == KIND_TAIL) {
        if (state->previous_kind == KIND_DATA && state->in_block != 0)
            return SQ_FILTER_HEADER_METADATA;
        reset(state);
        return SQ_FILTER_HEADER_NONE;
    }
    const uwide size = state->block_size;
    // Starts at the current block and looks ahead block by block until the proof is complete. In a
    // proven stream the first pass decides, and only the tail and first word are compared.
    for (uwide offset = 0;; offset += size) {
        // Comparing with available - size keeps the test free of overflow; the first half
        // guarantees that the subtraction does not wrap.
        if (size > available || offset > available - size)
            break;  // out of blocks before the stream is proven
        const uint8_t *block = header + offset;
        if (!block_consistent(state, block, size))
            break;
        if (state->verified < PROVEN) {
            // Without checksums the count runs 1, 2, 3, 4, so the fourth consistent block
            // completes the proof. The flag and checksum tests apply to the first three only.
            state->verified++;
            if (state->verified < PROVEN) {
                if (block[OFFSET_FLAGS] > 15)
                    break;
                if ((block[OFFSET_FLAGS] & FLAG_CHECKSUM) != 0) {
                    if (!checksum_holds(block, size))
                        break;
                    // One matching checksum replaces the remaining blocks of the proof.
                    state->verified = PROVEN;
                }
            }
        }
        // The answer concerns the first block, even when later blocks supplied the proof.
        if (state->verified >= PROVEN)
            return header[0] == TYPE_DATA ? SQ_FILTER_HEADER_METADATA : SQ_FILTER_HEADER_SKIP;
    }
    // Also reached by a proven stream whose next block disagrees; a new proof is needed from then
    // on.
    reset(state);
    return SQ_FILTER_HEADER_NONE;
}

uint32_t rman_create(log_t *, const char *, uwide, void *, void **handle, uint16_t block_size) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<rman_handle *>(mem_try_alloc(sizeof(rman_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    state->initial_block_size = block_size;
    // Must follow the assignment of the initial size, which it copies into block_size; it sets the
    // remaining fields as well.
    reset(state);
    *handle = state;
    return 0;
}

// Gives each block size its own function with the signature of the create callback, which has no
// parameter for a size.
template <uint16_t BlockSize>
uint32_t rman_create_sized(log_t *log, const char *argument, uwide argument_length, void *filter_private,
                           void **handle) {
    return rman_create(log, argument, argument_length, filter_private, handle, BlockSize);
}

uint32_t rman_process_header(void *handle, log_t *, sq_filter_header_result *result, void *, int64_t position,
                             const uint8_t *header, uwide available) {
    auto *state = static_cast<rman_handle *>(handle);
    if (state == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    // Classifying takes four bytes, which is also the whole of a tail.
    if (available <= 3) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    // Kept so that a partial answer can put both kinds back; otherwise the retry of the same
    // header would count it as its own predecessor.
    const uint32_t saved_previous = state->previous_kind;
    const uint32_t saved_kind = state->kind;
    state->previous_kind = state->kind;
    state->kind = classify(state, header);
    if (state->kind == KIND_NONE) {
        reset(state);
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    // Outside a block the whole block must be at hand, since the checks read its last bytes.
    // Inside one, the four bytes of the tail are enough.
    if (state->in_block == 0 && available < state->block_size) {
        state->previous_kind = saved_previous;
        state->kind = saved_kind;
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    const uint32_t code = verify(state, header, available);
    if (code == SQ_FILTER_HEADER_SKIP) {
        result->code = code;
        // The block is passed over whole, tail included, so in_block is not set and no tail is
        // expected.
        result->next_header_offset = position + state->block_size;
        return 0;
    }
    if (code != SQ_FILTER_HEADER_METADATA) {
        result->code = code;
        return 0;
    }
    result->code = SQ_FILTER_HEADER_METADATA;
    switch (state->kind) {
    case KIND_DATA: {
        // verify saw the whole block, so the row directory (below offset 128) is readable.
        uint32_t header_length = 0;
        uint32_t free_length = 0;
        sq_filter_rman_row_header(header, &header_length, &free_length);
        // Free space must fit between header and tail, or the row directory is disbelieved. The
        // subtraction cannot wrap: the smallest block leaves 2048 - 224 - 4 = 1820, and the
        // longest header the table can give is 120 + 102 = 222.
        if (state->block_size - header_length - SQ_FILTER_RMAN_TAIL_SIZE < free_length) {
            header_length = SQ_FILTER_RMAN_DEFAULT_HEADER;
            free_length = 0;
        }
        result->header_length = header_length;
        if (free_length > 0) {
            result->marker_type = SQ_FILTER_MARKER_PADDING;
            result->marker_offset = position + header_length;
            result->marker_length = free_length;
        }
        state->in_block = 1;
        // For an 8192-byte block at position 0 the next header is the tail at 8188, and the row
        // data in between is left as data.
        result->next_header_offset = position + state->block_size - SQ_FILTER_RMAN_TAIL_SIZE;
        break;
    }
    case KIND_TAIL:
        result->header_length = SQ_FILTER_RMAN_TAIL_SIZE;
        result->next_header_offset = position + SQ_FILTER_RMAN_TAIL_SIZE;
        state->in_block = 0;
        break;
    default:
        reset(state);
        result->code = SQ_FILTER_HEADER_NONE;
        break;
    }
    return 0;
}

uint32_t rman_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t rman_advance_offsets(void *handle, log_t *, void *, int64_t) {
    return handle == nullptr ? SQ_FILTER_FAILED : 0;
}

int64_t rman_get_magic_offset(void *handle, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return handle == nullptr || buffer == nullptr ? -1 : 0;
}

uint32_t rman_destroy(void *handle, log_t *, void *) {
    mem_free(handle);
    return 0;
}

void fill(sq_filter_registration *registration, const char *name, uint8_t type_id, uint8_t format,
          sq_filter_create_fn create) {
    sq_filter_set_text(registration->name, name);
    registration->type_id = type_id;
    sq_filter_set_text(registration->version, "10.2.0.1.0");
    registration->magic_kind = 1;
    // The zeros matter beyond tidiness: magic_length is 4 but only two bytes are set below, so the
    // last two are matched as 00 00.
    std::memset(registration->magic, 0, sizeof registration->magic);
    registration->magic[0] = TYPE_DATA;
    registration->magic[1] = format;
    registration->magic_length = 4;
    registration->maximum_header_size = SQ_FILTER_RMAN_MAXIMUM_HEADER_SIZE;
    registration->create = create;
    registration->process_header = rman_process_header;
    registration->additional_info = rman_additional_info;
    registration->advance_offsets = rman_advance_offsets;
    registration->get_magic_offset = rman_get_magic_offset;
    registration->destroy = rman_destroy;
}

struct selector_entry {
    uint32_t selector;
    uint32_t extra;  // row-header length beyond the FF FF offset
};

constexpr selector_entry SELECTORS[] = {
    {0x00010100, 16}, {0x00010200, 18}, {0x00010300, 20}, {0x00010400, 22}, {0x00010500, 24},
    {0x00010600, 26}, {0x00030200, 26}, {0x00010700, 28}, {0x00011000, 48}, {0x00020800, 34},
    {0x00011200, 52}, {0x00011400, 54}, {0x00011600, 58}, {0x00011800, 94}, {0x00011900, 64},
    {0x00012000, 78}, {0x00012300, 84}, {0x00012C00, 102}, {0x00020700, 32},
};

}  // namespace

void sq_filter_rman_row_header(const uint8_t *block, uint32_t *header_length, uint32_t *free_length) {
    (void)AS_MODULE;
    *header_length = SQ_FILTER_RMAN_DEFAULT_HEADER;
    *free_length = 0;
    // The first FF FF pair ends the search whether or not its selector is known; an unknown one
    // leaves the defaults in place. The highest byte read is 120 + 6 = 126, within the 128 that
    // must be readable.
    for (uint32_t offset : {96u, 104u, 112u, 120u}) {
        if (block[offset] != 0xFF || block[offset + 1] != 0xFF)
            continue;
        const uint32_t selector = read_be32(block + offset - 4);
        // With the pair at 104 and selector 0x00010300 the header length is 104 + 20 = 124, and
        // the free length is read from bytes 109 and 110.
        for (const selector_entry &entry : SELECTORS) {
            if (entry.selector == selector) {
                *header_length = offset + entry.extra;
                *free_length = read_be16(block + offset + 5);
            }
        }
        return;
    }
}

// Here and in the four functions below, the format byte and the block size must belong together by
// the rule in classify. The size is only a starting value, as classify takes it anew from each
// block header.
void sq_filter_rman2K_fill(sq_filter_registration *registration) {
    fill(registration, "rman2K", SQ_FILTER_RMAN2K_TYPE, 0x62, rman_create_sized<2048>);
}
void sq_filter_rman4K_fill(sq_filter_registration *registration) {
    fill(registration, "rman4K", SQ_FILTER_RMAN4K_TYPE, 0x82, rman_create_sized<4096>);
}
void sq_filter_rman8K_fill(sq_filter_registration *registration) {
    fill(registration, "rman8K", SQ_FILTER_RMAN8K_TYPE, 0xA2, rman_create_sized<8192>);
}
void sq_filter_rman16K_fill(sq_filter_registration *registration) {
    fill(registration, "rman16K", SQ_FILTER_RMAN16K_TYPE, 0xC2, rman_create_sized<16384>);
}
void sq_filter_rman32K_fill(sq_filter_registration *registration) {
    fill(registration, "rman32K", SQ_FILTER_RMAN32K_TYPE, 0xE2, rman_create_sized<32768>);
}
