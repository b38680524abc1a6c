// Test harness for the vendor format filters: one filter's registration and handle,
// judged header by header through its callbacks, byte writers for building
// synthetic streams, and a log that keeps the Debug lines written to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filters/sq_filter.h"
#include "log/log.h"

namespace vendor_test {

using Bytes = std::vector<uint8_t>;

inline void put_be16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
inline void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(Bytes &b, size_t at, uint64_t v) {
    put_be32(b, at, uint32_t(v >> 32));
    put_be32(b, at + 4, uint32_t(v));
}
inline void put_le16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
inline void put_le32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = uint8_t(v >> (8 * i));
}
inline void put_le64(Bytes &b, size_t at, uint64_t v) {
    put_le32(b, at, uint32_t(v));
    put_le32(b, at + 4, uint32_t(v >> 32));
}
inline void put_text(Bytes &b, size_t at, const char *text) {
    const size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i)
        b.at(at + i) = uint8_t(text[i]);
}
inline void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// A log whose callback keeps every message.
class CapturedLog {
public:
    CapturedLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, keep, this); }
    ~CapturedLog() { log_destroy(log_); }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    log_t *get() const { return log_; }
    const std::vector<std::string> &lines() const { return lines_; }
    bool has(const std::string &text) const {
        for (const std::string &line : lines_)
            if (line == text)
                return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    static void keep(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                     const char *message) {
        EXPECT_EQ(level, LOG_LEVEL_DEBUG);
        static_cast<CapturedLog *>(context)->lines_.push_back(message);
    }
    log_t *log_;
    std::vector<std::string> lines_;
};

// One filter with its own handle, as the framework would drive it.
class Filter {
public:
    typedef void (*fill_fn)(sq_filter_registration *);
    explicit Filter(fill_fn fill) {
        memset(&registration_, 0, sizeof registration_);
        fill(&registration_);
        EXPECT_EQ(registration_.create(log_.get(), nullptr, 0, &private_, &handle_), 0u);
    }
    ~Filter() { registration_.destroy(handle_, log_.get(), &private_); }
    Filter(const Filter &) = delete;
    Filter &operator=(const Filter &) = delete;

    const sq_filter_registration &registration() const { return registration_; }
    void *handle() const { return handle_; }
    CapturedLog &log() { return log_; }

    // Judges `available` bytes of `bytes` from `offset` as a header at buffer position
    // `position` (the offset by default). The callback's return goes to `status`.
    sq_filter_header_result judge(const Bytes &bytes, size_t offset, size_t available, int64_t position,
                                  uint32_t *status = nullptr) {
        sq_filter_header_result result;
        sq_filter_result_reset(&result);
        // Copy exactly the bytes the filter may read, so that a sanitizer build catches
        // any read past them.
        Bytes window(bytes.begin() + long(offset), bytes.begin() + long(offset + available));
        const uint32_t rc = registration_.process_header(handle_, log_.get(), &result, &private_, position,
                                                         window.empty() ? nullptr : window.data(), window.size());
        if (status != nullptr)
            *status = rc;
        else
            EXPECT_EQ(rc, 0u);
        return result;
    }
    sq_filter_header_result judge(const Bytes &bytes, size_t offset = 0) {
        return judge(bytes, offset, bytes.size() - offset, int64_t(offset));
    }
    uint32_t advance(int64_t length) { return registration_.advance_offsets(handle_, log_.get(), &private_, length); }
    int64_t magic_offset(const Bytes &buffer, size_t magic_position) {
        return registration_.get_magic_offset(handle_, log_.get(), &private_, magic_position, buffer.data(),
                                              buffer.size());
    }

private:
    sq_filter_registration registration_;
    CapturedLog log_;
    uint64_t private_ = 0;
    void *handle_ = nullptr;
};

// Checks the registration fields shared by all filters.
inline void expect_registration(const sq_filter_registration &r, const char *name, uint8_t type_id,
                                const char *version, uint8_t magic_kind, const Bytes &magic,
                                uint32_t maximum_header_size) {
    EXPECT_STREQ(r.name, name);
    EXPECT_EQ(r.type_id, type_id);
    EXPECT_STREQ(r.version, version);
    EXPECT_EQ(r.magic_kind, magic_kind);
    ASSERT_EQ(r.magic_length, magic.size());
    EXPECT_EQ(Bytes(r.magic, r.magic + r.magic_length), magic);
    EXPECT_EQ(r.maximum_header_size, maximum_header_size);
    sq_filter_marker marker{};
    EXPECT_EQ(r.additional_info(nullptr, nullptr, nullptr, 0, 0, &marker), SQ_FILTER_FAILED);
}

inline bool is_metadata(const sq_filter_header_result &r) { return r.code == SQ_FILTER_HEADER_METADATA; }

// Follows `stream` from `start` header by header as the framework would within one
// buffer, each judgement seeing at most `window` bytes; stops at the first header
// that is not taken or whose next offset does not move on. Returns the headers taken.
inline int follow(Filter &filter, const Bytes &stream, size_t start, size_t window) {
    size_t position = start;
    int taken = 0;
    while (position < stream.size() && taken < 10000) {
        const size_t available = std::min(window, stream.size() - position);
        uint32_t status = 0;
        const sq_filter_header_result r = filter.judge(stream, position, available, int64_t(position), &status);
        if (status != 0 || (r.code != SQ_FILTER_HEADER_METADATA && r.code != SQ_FILTER_HEADER_SKIP))
            break;
        if (r.next_header_offset <= int64_t(position))
            break;
        ++taken;
        position = size_t(r.next_header_offset);
    }
    return taken;
}

}  // namespace vendor_test
