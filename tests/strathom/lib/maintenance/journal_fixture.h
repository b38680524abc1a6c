// Shared set-up of the journal, master journal and integrity tests: a temporary
// directory, store settings, statistics, states and a captured log, and helpers that
// build journal files byte by byte (with OpenSSL's MD5 as the independent digest).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_journal.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

namespace tl_test {

// A new array of u32 cluster numbers (the caller's).
inline array_t *cluster_numbers(std::initializer_list<uint32_t> numbers) {
    array_t *array = array_create(sizeof(uint32_t));
    for (uint32_t n : numbers)
        array_append(array, &n);
    return array;
}

class JournalTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_metrics_initialise();
        settings_ = sq_settings_create();
        statistics_ = sq_statistics_create();
        states_ = sq_states_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_level(log_, LOG_FACILITY_STREAM, LOG_LEVEL_SILENCE);
        captured_.attach(log_);
        tag_width_ = sq_settings_get_tag_width(settings_);
    }
    void TearDown() override {
        log_destroy(log_);
        sq_states_destroy(states_);
        sq_statistics_destroy(statistics_);
        sq_settings_destroy(settings_);
        tl_metrics_finalise();
        TempDirTest::TearDown();
    }

    sq_blob_tag_t tag(uint8_t seed) const {
        std::vector<uint8_t> bytes(tag_width_);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(seed + i * 7);
        sq_blob_tag_t t;
        sq_blob_tag_init(&t, bytes.data(), bytes.size());
        return t;
    }
    static array_t *clusters(std::initializer_list<uint32_t> numbers) { return cluster_numbers(numbers); }
    static std::vector<uint32_t> numbers(array_t *a) {  // destroys `a`
        std::vector<uint32_t> out;
        for (uwide i = 0; i < array_get_length(a); ++i)
            out.push_back(*static_cast<uint32_t *>(array_get(a, i)));
        array_destroy(a);
        return out;
    }

    // Seals a 512-byte block: MD5 of bytes 0..495 at 496.
    static void seal(uint8_t *block) {
        const auto d = openssl_md5(block, 496);
        std::memcpy(block + 496, d.data(), 16);
    }
    // Recomputes every block digest and the header's entry-block digest of a file image.
    static void reseal(std::vector<uint8_t> &file) {
        std::vector<uint8_t> digests;
        for (size_t b = 1; b * 512 < file.size(); ++b) {
            seal(&file[b * 512]);
            digests.insert(digests.end(), &file[b * 512 + 496], &file[b * 512 + 512]);
        }
        const auto all = openssl_md5(digests.data(), digests.size());
        std::memcpy(&file[6], all.data(), 16);
        seal(&file[0]);
    }

    sq_settings *settings_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    sq_states *states_ = nullptr;
    log_t *log_ = nullptr;
    CapturedLog captured_;
    uint64_t tag_width_ = 0;
};

}  // namespace tl_test
