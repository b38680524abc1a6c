// The asynchronous-request reader the retrieve benchmarks share: eight requests of one
// size in flight over a retrieve stream, each with a memory buffer of its own, reading
// a BLOB from its start.
#pragma once

#include <algorithm>
#include <cstdint>

#include "bench_support.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"

class TlBenchRequestReader {
public:
    static constexpr int kInFlight = 8;

    TlBenchRequestReader(sq_retrieve_stream_t *stream, uint64_t size) : stream_(stream), size_(size) {
        for (int i = 0; i < kInFlight; ++i) {
            tl_bench_must(sq_retrieve_stream_create_buffer(stream, nullptr, SQ_STREAM_BUFFER_MEMORY, size, 0, 0,
                                                           nullptr, &buffers_[i]));
            requests_[i] = sq_retrieve_stream_request_create();
            sq_retrieve_stream_request_set_buffer(requests_[i], buffers_[i]);
        }
    }
    ~TlBenchRequestReader() {
        for (int i = 0; i < kInFlight; ++i) {
            sq_retrieve_stream_request_destroy(requests_[i]);
            sq_retrieve_stream_release_buffer(stream_, buffers_[i]);
        }
    }
    TlBenchRequestReader(const TlBenchRequestReader &) = delete;
    TlBenchRequestReader &operator=(const TlBenchRequestReader &) = delete;

    // Reads the first `length` bytes, waiting for each round of requests before the next.
    void read(uint64_t length) {
        for (uint64_t offset = 0; offset < length;) {
            int issued = 0;
            for (; issued < kInFlight && offset < length; ++issued, offset += size_) {
                sq_retrieve_stream_request_set_stream_offset(requests_[issued], offset);
                sq_retrieve_stream_request_set_request_length(requests_[issued], std::min(size_, length - offset));
            }
            tl_bench_must(sq_retrieve_stream_issue(stream_, requests_, static_cast<uint64_t>(issued)));
            for (int i = 0; i < issued; ++i) {
                sq_retrieve_stream_request_t *done = nullptr;
                tl_bench_must(sq_retrieve_stream_wait(stream_, -1, &done));
                tl_bench_must(sq_retrieve_stream_request_get_error(done));
            }
        }
    }

private:
    sq_retrieve_stream_t *stream_;
    uint64_t size_;
    sq_stream_buffer_t *buffers_[kInFlight] = {};
    sq_retrieve_stream_request_t *requests_[kInFlight] = {};
};
