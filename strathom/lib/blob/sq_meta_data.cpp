/*
 * Converts meta data records between plain structs and their packed little-endian form.
 * Serialising writes a 19-byte header followed by the region's bytes; deserialising checks the
 * magic and the declared length before it fills the record, whose data then points straight into
 * the input, so those bytes must outlive the record. Validation walks a run of back-to-back
 * records by deserialising one after another. The remaining functions read or set fields and take
 * no copy of the data.
 */
#include "blob/sq_meta_data.h"

#include <cstring>

#include "base/assertion.h"
#include "base/tl_endian.h"

static constexpr const char *AS_MODULE = "sq_meta_data";

void sq_meta_data_initialise(sq_meta_data_t *record, uint8_t filter_type, uint8_t sub_type, uint8_t flag,
                             uint64_t offset, const void *data, uint64_t length) {
    if (record == nullptr) {
        TL_FAIL("sq_meta_data_initialise: NULL.");
        return;
    }
    record->flag = flag;
    record->filter_type = filter_type;
    record->sub_type = sub_type;
    record->offset = offset;
    record->length = length;
    record->data = static_cast<const uint8_t *>(data);
}

void sq_meta_data_finalise(sq_meta_data_t *record) {
    if (record == nullptr) {
        TL_FAIL("sq_meta_data_finalise: NULL.");
        return;
    }
    record->offset = 0;
    record->length = 0;
    record->data = nullptr;
}

// Header layout: magic at 0, filter type at 4, sub type at 5, flag at 6, offset at 7 and length at
// 15. A record with 5 data bytes gives 24 bytes; a failed check returns 0.
uwide sq_meta_data_serialise(const sq_meta_data_t *record, void *buffer, uwide buffer_length) {
    TL_ASSERT(record != nullptr, "sq_meta_data_serialise: NULL.");
    if (record == nullptr)
        return 0;
    // The length field is four bytes wide, and this limit also keeps the 64-bit sum in the size
    // test below from wrapping.
    if (record->length > UINT32_MAX) {
        TL_FAIL("Meta data length too large.");
        return 0;
    }
    if (buffer_length < record->length + SQ_META_DATA_HEADER_SIZE) {
        TL_FAIL("sq_meta_data_serialise: Buffer too small.");
        return 0;
    }
    auto *out = static_cast<uint8_t *>(buffer);
    uwide at = 0;
    en_put_le(out + at, SQ_META_DATA_MAGIC, 4);
    at += 4;
    out[at++] = record->filter_type;
    out[at++] = record->sub_type;
    out[at++] = record->flag;
    en_put_le(out + at, record->offset, 8);
    at += 8;
    en_put_le(out + at, record->length, 4);
    at += 4;
    TL_ASSERT(at == SQ_META_DATA_HEADER_SIZE, "sq_meta_data_serialise: SQ_META_DATA_HEADER_SIZE is wrong.");
    // An empty record may carry a null data pointer, which must not reach memcpy.
    if (record->length != 0)
        memcpy(out + at, record->data, record->length);
    return at + record->length;
}

bool sq_meta_data_deserialise(sq_meta_data_t *record, const void *bytes, uwide count) {
    TL_ASSERT(record != nullptr, "sq_meta_data_deserialise: NULL.");
    if (record == nullptr || bytes == nullptr || count < SQ_META_DATA_HEADER_SIZE)
        return false;
    const auto *in = static_cast<const uint8_t *>(bytes);
    if (en_get_le(in, 4) != SQ_META_DATA_MAGIC)
        return false;
    const uint64_t length = en_get_le(in + 15, 4);
    // Count is at least 19 here, so the subtraction cannot wrap. With a count of 24 a length of 5
    // passes and 6 fails.
    if (length > count - SQ_META_DATA_HEADER_SIZE)
        return false;
    record->filter_type = in[4];
    record->sub_type = in[5];
    // Any nonzero byte becomes 1, so a flag written as 5 reads back as 1.
    record->flag = in[6] != 0 ? 1 : 0;
    record->offset = en_get_le(in + 7, 8);
    record->length = length;
    record->data = in + SQ_META_DATA_HEADER_SIZE;
    return true;
}

uint8_t sq_meta_data_get_flag(const sq_meta_data_t *record) { return record->flag; }
uint8_t sq_meta_data_get_filter_type(const sq_meta_data_t *record) { return record->filter_type; }
uint8_t sq_meta_data_get_sub_type(const sq_meta_data_t *record) { return record->sub_type; }
uint64_t sq_meta_data_get_offset(const sq_meta_data_t *record) { return record->offset; }
void sq_meta_data_set_offset(sq_meta_data_t *record, uint64_t offset) { record->offset = offset; }
uint64_t sq_meta_data_get_length(const sq_meta_data_t *record) { return record->length; }
void sq_meta_data_set_length(sq_meta_data_t *record, uint64_t length) { record->length = length; }

const uint8_t *sq_meta_data_get_data(const sq_meta_data_t *record) {
    if (record == nullptr) {
        TL_FAIL("sq_meta_data_get_data: Pointer is NULL.");
        return nullptr;
    }
    return record->data;
}

void sq_meta_data_set_data(sq_meta_data_t *record, const void *data) {
    if (record == nullptr) {
        TL_FAIL("sq_meta_data_set_data: Pointer is NULL.");
        return;
    }
    record->data = static_cast<const uint8_t *>(data);
}

// Records of 5 and 3 data bytes take 24 + 22 = 46 bytes; a 47th byte is too short for a header and
// makes the result false. Equal offsets pass.
bool sq_meta_data_validate(const void *bytes, uwide count) {
    const auto *in = static_cast<const uint8_t *>(bytes);
    uwide at = 0;
    uint64_t previous = 0;
    while (at < count) {
        sq_meta_data_t record{};
        if (!sq_meta_data_deserialise(&record, in + at, count - at))
            return false;
        if (at != 0 && record.offset < previous)
            return false;
        previous = record.offset;
        at += SQ_META_DATA_HEADER_SIZE + record.length;
    }
    return true;
}
