// libFuzzer target over the journal reader: a journal file is disk input, left by a
// crash, damaged or planted.
//
// Byte 0 steers the run, the rest is the file:
//  - bit 0: the header gets a valid magic word and version 2 first;
//  - bit 1: unless set, every block digest and the header's entry-block digest are
//    recomputed over the fuzzed content, so that most inputs reach entry parsing;
//  - bit 2: 20-byte BLOB tags (SHA-1 store) instead of 16-byte ones;
//  - bit 3: a journal that loads is also written back and loaded again.
// Every refusal must carry the corrupt code (6) or the newer-version code (10004). A
// journal that loads must hold only open entries after reduction, and one written back
// must load again with the same open clusters and tags.
#include "fuzz_support.h"
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_journal.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

constexpr size_t kMaxInput = 16 * 512 + 1;

void quiet(void *, log_level, const char *, const char *, const char *, const char *, int, const char *) {}

struct state_t {
    sq_settings *settings[2];
    sq_statistics_t *statistics;
    log_t *log;
    std::string path;
};

state_t start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    state_t s{};
    for (int i = 0; i < 2; ++i) {
        s.settings[i] = sq_settings_create();
        sq_settings_set_integer(s.settings[i], SQ_SETTINGS_HASH_FUNCTION, i);  // MD5 or SHA-1
    }
    s.statistics = sq_statistics_create();
    s.log = log_create(nullptr, nullptr, nullptr);
    log_set_level(s.log, LOG_FACILITY_STREAM, LOG_LEVEL_SILENCE);
    log_set_callback(s.log, quiet, nullptr);
    s.path = fuzz_temp_dir("fuzz_journal", true) + "0000.dat";
    return s;
}

void md5(const uint8_t *data, size_t n, uint8_t *digest) {
    unsigned int size = 0;
    EVP_Digest(data, n, digest, &size, EVP_md5(), nullptr);
}

void reseal(std::vector<uint8_t> &file) {
    if (file.size() < 512)
        return;
    std::vector<uint8_t> digests;
    for (size_t b = 1; (b + 1) * 512 <= file.size(); ++b) {
        md5(&file[b * 512], 496, &file[b * 512 + 496]);
        digests.insert(digests.end(), &file[b * 512 + 496], &file[b * 512 + 512]);
    }
    md5(digests.data(), digests.size(), &file[6]);
    md5(file.data(), 496, &file[496]);
}

bool acceptable(errstack_t *error) {
    const int32_t code = es_get_code(error);
    es_destroy(error);
    return code == SQ_ERROR_CORRUPT || code == SQ_ERROR_VERSION_TOO_NEW;
}

std::vector<uint32_t> clusters_of(const sq_journal_t *journal) {
    array_t *a = sq_journal_get_open_clusters(journal);
    const auto *d = static_cast<const uint32_t *>(array_data(a));
    std::vector<uint32_t> out(d, d + array_get_length(a));
    array_destroy(a);
    return out;
}

uwide tag_count(const sq_journal_t *journal) {
    array_t *a = sq_journal_get_open_blobs(journal);
    const uwide n = array_get_length(a);
    array_destroy(a);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static state_t s = start();
    if (size < 1 || size > kMaxInput)
        return 0;
    const uint8_t steer = data[0];
    std::vector<uint8_t> file(data + 1, data + size);
    if ((steer & 1) != 0 && file.size() >= 6) {
        const uint8_t head[] = {0xAB, 0xED, 0x3C, 0x4B, 0x02, 0x00};
        std::memcpy(file.data(), head, sizeof(head));
    }
    if ((steer & 2) == 0)
        reseal(file);
    fuzz_write_file(s.path, file);

    sq_settings *settings = s.settings[(steer >> 2) & 1];
    sq_journal_t *journal = nullptr;
    errstack_t *error = sq_journal_open(s.path.c_str(), s.log, settings, s.statistics, false, &journal);
    if (error != nullptr) {
        require(journal == nullptr);
        require(acceptable(error));
        return 0;
    }
    require(journal != nullptr);
    for (uwide i = 0; i < array_get_length(journal->entries); ++i) {
        const auto *e = static_cast<const sq_journal_entry_t *>(array_get(journal->entries, i));
        require(e->state == SQ_JOURNAL_STATE_OPEN);
        require(e->kind <= SQ_JOURNAL_KIND_CLUSTER);
    }
    const std::vector<uint32_t> clusters = clusters_of(journal);
    const uwide tags = tag_count(journal);
    require(sq_journal_is_empty(journal) == (clusters.empty() && tags == 0));
    if ((steer & 8) == 0) {
        require(sq_journal_close(journal, s.log, true) == nullptr);
        return 0;
    }
    require(sq_journal_close(journal, s.log, false) == nullptr);
    error = sq_journal_open(s.path.c_str(), s.log, settings, s.statistics, false, &journal);
    require(error == nullptr);
    require(clusters_of(journal) == clusters);
    require(tag_count(journal) == tags);
    require(sq_journal_close(journal, s.log, true) == nullptr);
    return 0;
}
