// libFuzzer target over the cluster header index file: the array of 64-byte records
// and the three states it is loaded against are disk input, damaged or hostile.
//
// Bytes 0-23 are the states: the index tail (14), the log's tail (15) and the log's
// time stamp (16), each little-endian and cut to a small range so that inputs reach
// the load; byte 24 gives the log's slot count (1 to 256); the rest is the file.
// Record digests are recomputed over the fuzzed records when byte 25 is odd, so that
// most inputs get past the digest check to the order and mapping rules. The open must
// succeed (a damaged index is emptied, never refused) and leave an index whose next
// time stamp is at most the log's + 1 and whose records fit the log; appends and a
// close must then work. Any assertion is a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log_header.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

#include "fuzz_cluster_support.h"

namespace {

using namespace fuzz_cluster;

log_t *fuzz_log = nullptr;
sq_settings *settings = nullptr;
std::string directory;

void set_up() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    fuzz_log = quiet_log();
    settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 1024);
    directory = fuzz_temp_dir("fuzz_chi");
}

// Keeps each record's digest right for its fuzzed fields.
void reseal(std::vector<uint8_t> &file) {
    for (size_t at = 0; at + 64 <= file.size(); at += 64) {
        sq_cluster_header_log_entry_t entry{};
        entry.position = en_get_le64(file.data() + at);
        entry.time_stamp = en_get_le64(file.data() + at + 8);
        entry.cluster = en_get_le32(file.data() + at + 16);
        entry.rewrite_count = en_get_le32(file.data() + at + 20);
        entry.flags = file[at + 24] & 1;
        sq_cluster_header_log_write_entry_header(file.data() + at, &entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size < 26)
        return 0;
    const uint64_t slots = 1 + data[24];
    sq_states *states = sq_states_create();
    sq_states_set(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, en_get_le64(data) % 300);
    sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, en_get_le64(data + 8) % 300);
    sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, en_get_le64(data + 16) % 1000);
    std::vector<uint8_t> file(data + 26, data + size);
    if (data[25] & 1)
        reseal(file);
    const std::string path = directory + "cluster_header_index";
    fuzz_write_file(path, file);

    sq_cluster_header_index_t *index = nullptr;
    errstack_t *error = sq_cluster_header_index_open(settings, fuzz_log, nullptr, states, directory.c_str(), slots, &index);
    require(error == nullptr);
    const uint64_t log_time = sq_states_get(states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    require(sq_cluster_header_index_get_next_time_stamp(index) <= log_time + 1);
    require(index->disk_count <= slots);
    require(sq_states_get(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET) == sq_cluster_header_index_get_tail(index));
    // The header log goes on from where the index stands; like the log, it only
    // writes over a slot whose cluster it rewrites there.
    const uint64_t next = index->base + index->pending.size();
    if (next < slots) {
        uint32_t cluster = sq_cluster_header_index_get_cluster(index, next);
        if (cluster == 0)
            cluster = 1 + (data[25] >> 1);
        error = sq_cluster_header_index_append_one(index, fuzz_log, cluster, 0, next);
        if (error != nullptr)
            es_destroy(error);
    }
    error = sq_cluster_header_index_close(index, fuzz_log);
    if (error != nullptr)
        es_destroy(error);
    sq_states_destroy(states);
    std::remove(path.c_str());
    return 0;
}
