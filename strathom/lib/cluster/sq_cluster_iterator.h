// Cluster iterators: cluster numbers one at a time from a given array, from every
// cluster the header log knows (its entries in log order first, so that header reads
// run forwards through the log file, then the rest by number), from every number
// up to the highest, or from the clusters carrying a cluster-table flag. The header-log walk is `sq_cluster_header_log_iterator_t`.
//
// An iterator belongs to one thread; the header-log iterator takes the log mutex for
// every lookup, so it runs while the log is appended to and entries move. Misuse is an
// assertion of module "sq_cluster_iterator".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct bitmap2_t;
struct errstack_t;
struct sq_cluster_header_log_t;
struct sq_cluster_table_iterator_t;
struct sq_cluster_table_t;
struct sq_master_journal_t;

constexpr uint32_t SQ_CLUSTER_ITERATOR_MAGIC1 = 0xF91A93D0;
constexpr uint32_t SQ_CLUSTER_ITERATOR_MAGIC2 = 0x9FE273E9;
constexpr uint32_t SQ_CLUSTER_ITERATOR_DEAD1 = 0x06E56C2F;
constexpr uint32_t SQ_CLUSTER_ITERATOR_DEAD2 = 0x601D8C16;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1 = 0x442C8D68;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2 = 0x827E3D07;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_ITERATOR_DEAD1 = 0xBBD37297;
constexpr uint32_t SQ_CLUSTER_HEADER_LOG_ITERATOR_DEAD2 = 0x7D81C2F8;

enum : uint32_t {
    SQ_CLUSTER_ITERATOR_ARRAY = 0,
    SQ_CLUSTER_ITERATOR_LOG = 1,
    SQ_CLUSTER_ITERATOR_FLAG = 2,
    SQ_CLUSTER_ITERATOR_ALL_NUMBERS = 3,
};

// "cluster header log iterator".
struct sq_cluster_header_log_iterator_t {
    uint32_t magic1;
    sq_cluster_header_log_t *chl;  // borrowed
    uint32_t last;                 // last number of the scan; 0xFFFFFFFF when done
    uint32_t highest;
    uint32_t next_slot;  // 0xFFFFFFFF before the first
    uint8_t walking;
    bitmap2_t *seen;
    uint32_t all_numbers;
    uint32_t magic2;
};

// "cluster iterator".
struct sq_cluster_iterator_t {
    uint32_t magic1;
    uint32_t type;
    uint8_t ended;
    uint64_t position;
    array_t *numbers;  // type 0, owned
    sq_cluster_table_iterator_t *table;  // type 2, owned
    uint32_t highest;
    sq_cluster_header_log_iterator_t *walk;  // types 1 and 3
    uint32_t magic2;
};

sq_cluster_header_log_iterator_t *sq_cluster_header_log_iterator_create(sq_cluster_header_log_t *chl, uint32_t highest,
                                                                        bool all_numbers);
// The next number, 0 at the end.
uint32_t sq_cluster_header_log_iterator_next(sq_cluster_header_log_iterator_t *iterator);
uint64_t sq_cluster_header_log_iterator_get_count(sq_cluster_header_log_iterator_t *iterator);
void sq_cluster_header_log_iterator_destroy(sq_cluster_header_log_iterator_t *iterator);

// Asserts "Cluster_Iterator is NULL.", "Cluster_Iterator MAG1.", "Cluster_Iterator MAG2."
// and, above the lightest strength, checks the table or header-log iterator.
void sq_cluster_iterator_check(const sq_cluster_iterator_t *iterator, uint32_t strength);
// Takes the array over ("Not an array of cluster numbers." for other element sizes);
// a number above `highest` ends the iteration.
sq_cluster_iterator_t *sq_cluster_iterator_create_for_array(uint32_t highest, array_t *numbers);
sq_cluster_iterator_t *sq_cluster_iterator_create_all(sq_cluster_header_log_t *chl, uint32_t highest);
sq_cluster_iterator_t *sq_cluster_iterator_create_all_numbers(sq_cluster_header_log_t *chl, uint32_t highest);
// The clusters whose cluster-table flag of `flags` is set, in increasing order. The
// table must outlive the iterator.
sq_cluster_iterator_t *sq_cluster_iterator_create_for_flag(sq_cluster_table_t *table, uint32_t highest,
                                                           uint8_t flags);
// Every known cluster when the master journal needs a recovery, else the clusters the
// loaded journals named.
sq_cluster_iterator_t *sq_cluster_iterator_create_for_recovery(sq_cluster_header_log_t *chl, uint32_t highest,
                                                               sq_master_journal_t *master);
// The next number in `*number`, 0 at the end (and from then on). Only the flag type
// can fail (a table read): its error comes back with 0, ending the iteration.
[[nodiscard]] errstack_t *sq_cluster_iterator_next(sq_cluster_iterator_t *iterator, uint32_t *number);
// How many numbers the iterator hands out in total. Asserts "Count pointer is NULL". A
// failing table read gives 0 and its error.
[[nodiscard]] errstack_t *sq_cluster_iterator_get_count(sq_cluster_iterator_t *iterator, uint64_t *count);
bool sq_cluster_iterator_is_log_type(const sq_cluster_iterator_t *iterator);
void sq_cluster_iterator_destroy(sq_cluster_iterator_t *iterator);
