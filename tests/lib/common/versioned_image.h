// Test support: the expected contents of an image that one writer changes while readers read
// it. Change k writes value(i, k) at each byte i of its range, or cuts the image at an offset.
// A reader takes a snapshot before its read and checks what it got after: each byte must hold
// what it held when the read began, or what a change begun while the read ran put there; the
// length must lie between what the shortest and the longest state allow. So a read never
// returns garbage, nor bytes older than a change that completed before it began.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace versioned_image {

class Image {
 public:
    explicit Image(uint64_t size) : bytes_(size), size_(size) {
        for (uint64_t i = 0; i < size; i++) bytes_[i] = value(i, 0);
    }
    static uint8_t value(uint64_t i, uint64_t k) { return uint8_t(i * 131 + (i >> 9) + k * 29 + 1); }
    // The bytes of change k over [o, o + n).
    static std::vector<uint8_t> bytes_of(uint64_t o, uint64_t n, uint64_t k) {
        std::vector<uint8_t> v(n);
        for (uint64_t i = 0; i < n; i++) v[i] = value(o + i, k);
        return v;
    }

    // The writer, around each change it makes: begin_* before (the change number), end() after
    // it returned.
    uint64_t begin_write(uint64_t o, uint64_t n) { return begin({o, n, 0, false}); }
    uint64_t begin_cut(uint64_t z) { return begin({z, 0, 0, true}); }
    void end() {
        std::lock_guard<std::mutex> hold(mutex_);
        const Change &c = log_[completed_];
        if (c.cut) {
            size_ = std::min(size_, c.o);
        } else {
            if (bytes_.size() < c.o + c.n) bytes_.resize(c.o + c.n);
            for (uint64_t i = c.o; i < c.o + c.n; i++) bytes_[i] = value(i, c.k);
            size_ = std::max(size_, c.o + c.n);
        }
        completed_++;
    }
    uint64_t size() {
        std::lock_guard<std::mutex> hold(mutex_);
        return size_;
    }

    struct Snapshot {
        uint64_t o = 0, n = 0, size = 0, completed = 0;
        std::vector<uint8_t> bytes;
    };
    Snapshot before_read(uint64_t o, uint64_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        Snapshot s{o, n, size_, completed_, {}};
        if (o < size_) s.bytes.assign(bytes_.begin() + long(o), bytes_.begin() + long(std::min(size_, o + n)));
        return s;
    }
    // Empty when `got` bytes at `data` are a possible answer to the read; else what is wrong.
    std::string check(const Snapshot &s, const uint8_t *data, uint64_t got) {
        std::vector<Change> during;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            during.assign(log_.begin() + long(s.completed), log_.end());
        }
        uint64_t lowest = s.size, highest = s.size;
        for (const Change &c : during) {
            if (c.cut) lowest = std::min(lowest, c.o);
            else highest = std::max(highest, c.o + c.n);
        }
        const auto length_at = [&s](uint64_t size) { return s.o >= size ? 0 : std::min(s.n, size - s.o); };
        if (got < length_at(lowest) || got > length_at(highest))
            return "read " + std::to_string(s.n) + " at " + std::to_string(s.o) + " got " + std::to_string(got) +
                   " bytes, between " + std::to_string(length_at(lowest)) + " and " +
                   std::to_string(length_at(highest)) + " expected";
        for (uint64_t j = 0; j < got; j++) {
            const uint64_t i = s.o + j;
            if (j < s.bytes.size() && data[j] == s.bytes[j]) continue;
            const bool written = std::any_of(during.begin(), during.end(), [&](const Change &c) {
                return !c.cut && i >= c.o && i - c.o < c.n && data[j] == value(i, c.k);
            });
            if (!written)
                return "byte " + std::to_string(i) + " of a read at " + std::to_string(s.o) + " is " +
                       std::to_string(data[j]) + ", neither what it was when the read began nor what a change "
                       "made while it ran wrote";
        }
        return "";
    }

 private:
    struct Change {
        uint64_t o, n, k;
        bool cut;
    };
    uint64_t begin(Change c) {
        std::lock_guard<std::mutex> hold(mutex_);
        c.k = log_.size() + 1;
        log_.push_back(c);
        return c.k;
    }
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    uint64_t size_;
    uint64_t completed_ = 0;
    std::vector<Change> log_;  // change k at k - 1
};

}  // namespace versioned_image
