// libFuzzer target over the cluster header log file and the states it is opened
// against: the slots are disk input, damaged or hostile.
//
// Bytes 0-15 are states 15 (tail) and 16 (time stamp), little-endian, cut to small
// ranges; byte 16: bit 0 reseals every slot's entry header over its fuzzed fields (so
// that most inputs pass the digest and reach the order rules), bits 1-7 the cluster
// numbers read back; the rest is the log's single member file. The open must succeed
// (damage is skipped, repaired or rebuilt, never refused), every header read must
// return the cluster asked for or an error, and an append and a close must work. Any
// assertion is a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "cluster/sq_cluster_pool.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"
#include "threads/tl_thread.h"

#include "fuzz_cluster_support.h"

namespace {

using namespace fuzz_cluster;

log_t *fuzz_log = nullptr;
store_t store;
std::string directory;
uint64_t entry = 0;

void set_up() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_thread_initialise();
    fuzz_log = quiet_log();
    store = make_store(65536, 1024, 4096, 0);
    entry = store.size + SQ_CLUSTER_HEADER_LOG_HEADER_SIZE;
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 8 * entry);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * entry);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 16 * entry);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, 8 * entry);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 2 * entry);
    sq_settings_set_integer(store.settings, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 1024);
    directory = fuzz_temp_dir("fuzz_chl");
}

void reseal(std::vector<uint8_t> &file) {
    for (size_t at = 0; at + entry <= file.size(); at += entry) {
        sq_cluster_header_log_entry_t header{};
        header.position = en_get_le64(file.data() + at) % 64;
        header.time_stamp = en_get_le64(file.data() + at + 8) % 128;
        header.cluster = en_get_le32(file.data() + at + 16) % 16;
        header.rewrite_count = en_get_le32(file.data() + at + 20);
        header.flags = file[at + 24] & 1;
        sq_cluster_header_log_write_entry_header(file.data() + at, &header);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 17)
        return 0;
    sq_states_set(store.states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, en_get_le64(data) % 80);
    sq_states_set(store.states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, en_get_le64(data + 8) % 160);
    sq_states_set(store.states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    std::vector<uint8_t> file(data + 17, data + size);
    file.resize(file.size() / entry * entry);
    if (file.size() > 48 * entry)
        file.resize(48 * entry);
    if (data[16] & 1)
        reseal(file);
    const std::string path = directory + "cluster_headers.dat";
    fuzz_write_file(path, file);
    std::remove((directory + "cluster_header_index").c_str());

    sq_cluster_pool_t *pool = nullptr;
    require(sq_cluster_pool_create(store.settings, store.states, 2, fuzz_log, &pool) == nullptr);
    sq_cluster_header_log_t *chl = nullptr;
    errstack_t *error = sq_cluster_header_log_open(nullptr, pool, nullptr, fuzz_log, store.settings, store.states,
                                                   nullptr, directory.c_str(), &chl);
    require(error == nullptr);
    const uint32_t first = 1 + ((data[16] >> 1) % 8);
    for (uint32_t c = first; c < first + 8; ++c) {
        sq_cluster_t *cluster = nullptr;
        error = sq_cluster_header_log_read_cluster(chl, fuzz_log, c, &cluster);
        if (error != nullptr) {
            es_destroy(error);
            continue;
        }
        require(sq_cluster_get_number(cluster) == c);
        sq_cluster_pool_put(pool, cluster);
    }
    sq_cluster_t *cluster = sq_cluster_pool_get(pool, first, false);
    sq_cluster_header_log_item_t item{first, 0, sq_cluster_header_log_make_entry(chl, cluster), 0, 0};
    sq_cluster_pool_put(pool, cluster);
    error = sq_cluster_header_log_append(chl, fuzz_log, &item, 1);
    require(error == nullptr);
    mem_free(item.block);
    error = sq_cluster_header_log_close(chl, fuzz_log);
    require(error == nullptr);
    sq_cluster_pool_destroy(pool, fuzz_log);
    return 0;
}
