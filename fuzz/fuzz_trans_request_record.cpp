// libFuzzer target over the asynchronous request records of "StreamBLOB" as a peer
// sends them: the input is a channel's bytes, read record after record as the
// reader does (size word, bounded, then the body). Whatever the bytes, a record is
// refused with an error or decoded into fields that fit inside it: a known buffer
// type, a segment type and key only for shared-memory buffers, a key within the
// record; and a decoded record encodes back to a record that decodes to the same
// fields. Nothing may assert, crash or allocate beyond the record's bound.
#include <cstdint>
#include <cstring>
#include <string>

#include "blob/sq_stream_buffer.h"
#include "fuzz_support.h"
#include "os/tl_shared_memory.h"
#include "trans/sq_trans_request_record.h"

namespace {

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool same_fields(const sq_trans_request_record_t &a, const sq_trans_request_record_t &b) {
    return a.buffer_type == b.buffer_type && a.buffer_length == b.buffer_length &&
           a.buffer_offset == b.buffer_offset && a.blob_offset == b.blob_offset && a.length == b.length &&
           a.token == b.token && a.data_length == b.data_length && a.segment_type == b.segment_type &&
           a.key == b.key && (a.error == nullptr) == (b.error == nullptr) &&
           es_get_code_or_zero(a.error) == es_get_code_or_zero(b.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = (fuzz_start("fuzz_trans_request_record"), true);
    (void)started;
    size_t at = 0;
    while (size - at >= 4) {
        const uint32_t record_size = be32(data + at);
        at += 4;
        // The reader refuses these before it takes the body.
        if (record_size > SQ_TRANS_REQUEST_RECORD_MAX || record_size < SQ_TRANS_REQUEST_RECORD_MIN ||
            record_size > size - at)
            break;
        sq_trans_request_record_t record;
        errstack_t *error = sq_trans_request_record_parse(data + at, record_size, &record);
        at += record_size;
        if (error != nullptr) {
            require(record.key.empty() && record.error == nullptr);
            es_destroy(error);
            continue;
        }
        const bool shared = record.buffer_type == SQ_STREAM_BUFFER_SHARED;
        require(shared || record.buffer_type == SQ_STREAM_BUFFER_MEMORY);
        require(record.key.size() + SQ_TRANS_REQUEST_RECORD_MIN <= record_size);
        if (shared)
            require(record.segment_type >= TL_SHARED_MEMORY_POSIX && record.segment_type <= TL_SHARED_MEMORY_XSI);
        else
            require(record.key.empty() && record.segment_type == 0);

        std::string again;
        sq_trans_request_record_encode(&record, &again);
        require(again.size() >= 4 && be32(reinterpret_cast<const uint8_t *>(again.data())) == again.size() - 4);
        sq_trans_request_record_t back;
        errstack_t *refused = sq_trans_request_record_parse(reinterpret_cast<const uint8_t *>(again.data()) + 4,
                                                            static_cast<uint32_t>(again.size() - 4), &back);
        require(refused == nullptr);
        require(same_fields(record, back));
        sq_trans_request_record_clear(&back);
        sq_trans_request_record_clear(&record);
    }
    return 0;
}
