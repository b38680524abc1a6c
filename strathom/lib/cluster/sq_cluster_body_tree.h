// Cluster body tree: every cluster's body is one file in a directory tree of fixed
// depth D and fan-out F under "<clusters directory>cluster_bodies/": for cluster n
// (v = n - 1, digit k = (v / F^k) mod F) the levels "%02llu_%04llu" from k = D-1 down
// to 1, then the file "%04llu.dat" (".tmp" for its temporary copy), the name cut to 8
// characters. All body I/O goes through the tree, which hides how bodies are kept
// behind a storage strategy chosen by the pool type: the file-system strategy
// ("Normal") or the analysis strategy ("Analysis"), which keeps no data.
//
// Safe writes go to ".tmp", are synced and renamed over ".dat"; every write is synced
// before it reports success, and a sync makes the directories of every body written
// since the last sync durable. The file-system strategy keeps the body files of the
// last few clusters written in place open between their writes. The tree does not serialise operations on one cluster
// (the cluster queue does); the tree mutex guards highest, the preallocated set and
// directory making. Results: NULL or an error stack owned by the caller. Misuse is an
// assertion of module "sq_cluster_body_tree".
#pragma once

#include <cstdint>
#include <string>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct hash_table_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_cluster_body_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_quarantine_t;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_CLUSTER_BODY_TREE_MAGIC1 = 0x1111FD12;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_MAGIC2 = 0xF1015DC1;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_DEAD1 = 0xEEEE02ED;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_DEAD2 = 0x0EFEA23E;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_PATH_MAGIC1 = 0x6124A7F2;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_PATH_MAGIC2 = 0x5CCA247A;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_PATH_DEAD1 = 0x9EDB580D;
constexpr uint32_t SQ_CLUSTER_BODY_TREE_PATH_DEAD2 = 0xA335DB85;

// "cluster body tree path": where bodies live.
struct sq_cluster_body_tree_path_t {
    uint32_t magic1;
    std::string root;    // the store's clusters directory, ending with '/'
    std::string bodies;  // root + "cluster_bodies/"
    sq_statistics_t *statistics;
    uint32_t furcation;  // F, setting 30
    uint32_t depth;      // D, setting 31
    uint32_t magic2;
};

// Storage strategy: how bodies are kept (slot order of the original design).
class sq_cluster_body_tree_strategy_t {
public:
    virtual ~sq_cluster_body_tree_strategy_t() = default;
    virtual bool supports_truncation() = 0;
    virtual uint64_t get_body_capacity() = 0;
    // Writes a whole body. `*size_change` comes in as new length - old length and goes
    // out as what a retry still has to account; `*size_change_done` what was done.
    [[nodiscard]] virtual errstack_t *write_body(log_t *log, uint32_t cluster, bool safe, sq_cluster_body_t *body,
                                                 int64_t *size_change, int64_t *size_change_done) = 0;
    // Reads a whole body into a buffer sized to the capacity; `*read` bytes.
    [[nodiscard]] virtual errstack_t *read_body(log_t *log, uint32_t cluster, sq_cluster_body_t *body,
                                                uint64_t *read) = 0;
    [[nodiscard]] virtual errstack_t *read_body_range(log_t *log, uint32_t cluster, uint64_t offset, uint64_t length,
                                                      void *destination, uint64_t *read) = 0;
    [[nodiscard]] virtual errstack_t *truncate_body(log_t *log, uint32_t cluster, uint64_t length) = 0;
    [[nodiscard]] virtual errstack_t *delete_temporary_body(log_t *log, uint32_t cluster) = 0;
    [[nodiscard]] virtual errstack_t *sync(log_t *log) = 0;
    [[nodiscard]] virtual errstack_t *preserve_original_body(tl_quarantine_event_t *event, log_t *log,
                                                             uint32_t cluster) = 0;
    [[nodiscard]] virtual errstack_t *update_settings(log_t *log, sq_settings *settings) {
        (void)log;
        (void)settings;
        return nullptr;
    }
    virtual void print_info(uint32_t cluster, std::string *out) = 0;
    // The body file of `cluster` was removed outside the strategy.
    virtual void forget_body(uint32_t cluster) { (void)cluster; }
    // Closes the files kept open between writes; true when any was open.
    virtual bool close_open_files() { return false; }
    [[nodiscard]] virtual errstack_t *prepare_cluster(log_t *log, uint32_t cluster) {
        (void)log;
        (void)cluster;
        return nullptr;
    }
    uint32_t magic1 = 0;
    uint32_t magic2 = 0;
};

// "cluster body tree".
struct sq_cluster_body_tree_t {
    uint32_t magic1;
    sq_statistics_t *statistics;
    sq_settings *settings;
    sq_states *states;
    tl_mutex_t *mutex;                // "cluster body tree mutex"
    hash_table_t *preallocated;       // u32 clusters preallocated and not yet written
    uint32_t highest;                 // highest cluster whose directory is known to exist
    tl_quarantine_t *quarantine;      // borrowed; may be NULL
    sq_cluster_body_tree_strategy_t *strategy;  // owned
    sq_cluster_body_tree_path_t *path;          // owned
    uint32_t magic2;
};

// ---- Paths ------------------------------------------------------------------------

// (v / F^k) mod F. Asserts "Digit arg." for k > 100 and "Base arg." for F outside
// 1 .. 65536.
uint64_t sq_cluster_body_tree_digit(uint64_t v, uint64_t furcation, uint32_t k);
// The directory of cluster n's body (ending with '/') / the ".dat" or ".tmp" path.
std::string sq_cluster_body_tree_path_directory(const sq_cluster_body_tree_path_t *path, uint32_t cluster);
std::string sq_cluster_body_tree_path_file(const sq_cluster_body_tree_path_t *path, uint32_t cluster, bool temporary);
// Makes cluster n's leaf directory when n is the first of one (levels that cluster
// n - 1 already has are skipped); a missing parent makes the whole chain again.
[[nodiscard]] errstack_t *sq_cluster_body_tree_path_create_directories(sq_cluster_body_tree_path_t *path, log_t *log,
                                                                      uint32_t cluster);
[[nodiscard]] errstack_t *sq_cluster_body_tree_path_recreate_directories(sq_cluster_body_tree_path_t *path,
                                                                        log_t *log, uint32_t cluster);
// Highest cluster with a body file (".dat", ".tmp", or ".da" when F >= 10000), 0 when
// none; foreign entries are logged at Warning "Found foreign file \"%s\" in
// repository. Ignored.".
[[nodiscard]] errstack_t *sq_cluster_body_tree_path_find_highest(sq_cluster_body_tree_path_t *path, log_t *log,
                                                                 uint32_t *highest);

// ---- The tree ---------------------------------------------------------------------

void sq_cluster_body_tree_check(const sq_cluster_body_tree_t *tree, uint32_t strength);
// Creates "cluster_bodies" of a new store below `root` ("Error creating directory
// \"%s\"." after "Internal reference #34BF8409.").
[[nodiscard]] errstack_t *sq_cluster_body_tree_create_on_disk(sq_statistics_t *statistics, log_t *log,
                                                              const char *root);
// Opens the tree of `root` (recreating missing root directories with a Warning) in
// `*out`. Pool type other than 0 or 1: code 8 "Pool type must be one of \"Normal\" or
// \"Analysis\".".
[[nodiscard]] errstack_t *sq_cluster_body_tree_create(tl_quarantine_t *quarantine, log_t *log, sq_settings *settings,
                                                      sq_states *states, sq_statistics_t *statistics,
                                                      const char *root, sq_cluster_body_tree_t **out);
// Syncs first when asked; frees everything; returns the sync's error.
[[nodiscard]] errstack_t *sq_cluster_body_tree_destroy(sq_cluster_body_tree_t *tree, log_t *log, bool sync);
[[nodiscard]] errstack_t *sq_cluster_body_tree_ensure_directories(sq_cluster_body_tree_t *tree, log_t *log,
                                                                  uint32_t cluster);
// Reads the whole body into the empty `body` ("Cluster body should be empty."); a
// missing body reads as empty.
[[nodiscard]] errstack_t *sq_cluster_body_tree_read(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                                    sq_cluster_body_t *body);
// Reads a range; bytes not on disk read as 0xFE.
[[nodiscard]] errstack_t *sq_cluster_body_tree_read_range(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                                          uint64_t offset, uint64_t length, void *destination,
                                                          uint64_t *read);
// Writes the whole body (safe: through ".tmp"). `*size_change` as the strategy's.
[[nodiscard]] errstack_t *sq_cluster_body_tree_write(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                                     sq_cluster_body_t *body, bool safe, int64_t *size_change);
// Cuts the body file; a missing one logs "Cluster body %u not found for truncation.
// Ignored." (Warning) and succeeds. Without truncation support: code 7.
[[nodiscard]] errstack_t *sq_cluster_body_tree_truncate(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                                        uint64_t length, int64_t size_change);
[[nodiscard]] errstack_t *sq_cluster_body_tree_delete_temporary(sq_cluster_body_tree_t *tree, log_t *log,
                                                                uint32_t cluster);
[[nodiscard]] errstack_t *sq_cluster_body_tree_shrink_allocation(sq_cluster_body_tree_t *tree, log_t *log,
                                                                 uint32_t cluster);
// ".dat" or ".tmp" exists; without `count_preallocated` an empty file holding exactly
// the capacity counts as absent.
[[nodiscard]] errstack_t *sq_cluster_body_tree_exists(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                                      bool count_preallocated, bool *exists);
// Creates empty body files first .. first + count - 1 holding `size` bytes each.
[[nodiscard]] errstack_t *sq_cluster_body_tree_preallocate(sq_cluster_body_tree_t *tree, log_t *log, uint32_t first,
                                                           uint32_t count, uint64_t size);
[[nodiscard]] errstack_t *sq_cluster_body_tree_remove_preallocated(sq_cluster_body_tree_t *tree, log_t *log,
                                                                   uint32_t cluster);
// A new array (the caller's) of the u32 clusters in the preallocated set.
array_t *sq_cluster_body_tree_get_preallocated(sq_cluster_body_tree_t *tree);
uint32_t sq_cluster_body_tree_get_highest(sq_cluster_body_tree_t *tree);
void sq_cluster_body_tree_set_highest(sq_cluster_body_tree_t *tree, uint32_t highest);
bool sq_cluster_body_tree_supports_truncation(sq_cluster_body_tree_t *tree);
uint64_t sq_cluster_body_tree_get_capacity(sq_cluster_body_tree_t *tree);
[[nodiscard]] errstack_t *sq_cluster_body_tree_sync(sq_cluster_body_tree_t *tree, log_t *log);
// Closes the body files kept open between in-place writes (writes not running take
// theirs out first); true when any was open.
bool sq_cluster_body_tree_close_files(sq_cluster_body_tree_t *tree);
[[nodiscard]] errstack_t *sq_cluster_body_tree_preserve_original(sq_cluster_body_tree_t *tree,
                                                                 tl_quarantine_event_t *event, log_t *log,
                                                                 uint32_t cluster);
[[nodiscard]] errstack_t *sq_cluster_body_tree_update_settings(sq_cluster_body_tree_t *tree, log_t *log);
// Appends where the body lives to `out`.
void sq_cluster_body_tree_print_info(sq_cluster_body_tree_t *tree, uint32_t cluster, std::string *out);
// A new rope with the ".dat" path ("Invalid cluster number." for 0).
rope_t *sq_cluster_body_tree_get_path(sq_cluster_body_tree_t *tree, uint32_t cluster);

// ---- Strategies (made by `sq_cluster_body_tree_create`) ---------------------------

// Bodies as files of the tree; `path` is borrowed.
sq_cluster_body_tree_strategy_t *sq_cluster_body_tree_strategy_filesystem_create(sq_cluster_body_tree_path_t *path,
                                                                                 sq_statistics_t *statistics,
                                                                                 sq_settings *settings);
// Keeps nothing: writes vanish, reads report the capacity or nothing.
sq_cluster_body_tree_strategy_t *sq_cluster_body_tree_strategy_analysis_create(uint64_t capacity);
