#include "maintenance/sq_flush.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_flush";

namespace {

constexpr uint32_t kHighestBit = SQ_FLUSH_BLOB_TREE_ALL;
constexpr const char *kNames[] = {"Blob Tree",         "Index",
                                  "States",            "Statistics",
                                  "Cluster Table",     "Secondary Cluster Cache",
                                  "Cluster Header Index", "Reference Count Journal",
                                  "Cluster Cache",     "Cluster Queue",
                                  "Blob Tree All"};

// One structure's step: logs around `work` when verbose and keeps the first error.
template <typename Work>
void step(const char *name, bool empty, log_t *log, bool verbose, errstack_t **first, Work &&work) {
    if (verbose)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s \"%s\" ...",
                   empty ? "Emptying" : "Flushing", name);
    errstack_t *error = work();
    if (verbose)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s",
                   error == nullptr ? "Flushed." : "Flush failed.");
    *first = es_keep_first(*first, error);
}

void unsupported(const char *text, errstack_t **first) {
    *first = es_keep_first(*first, es_create(SQ_ERROR_UNSUPPORTED, "%s", text));
}

}  // namespace

errstack_t *sq_flush(const sq_flush_store_t *store, uint32_t types, bool empty, log_t *log, bool verbose) {
    TL_ASSERT(store != nullptr, "Store is NULL.");
    sq_flush_type_check(types);
    errstack_t *first = nullptr;
    void *context = store->context;
    if ((types & (SQ_FLUSH_BLOB_TREE | SQ_FLUSH_BLOB_TREE_ALL)) != 0 && store->blob_tree != nullptr) {
        const bool all = (types & SQ_FLUSH_BLOB_TREE_ALL) != 0;
        step(sq_flush_type_name(all ? SQ_FLUSH_BLOB_TREE_ALL : SQ_FLUSH_BLOB_TREE), empty, log, verbose, &first,
             [&] { return store->blob_tree(context, log, all, empty); });
    }
    if ((types & SQ_FLUSH_INDEX) != 0 && store->index != nullptr)
        step("Index", empty, log, verbose, &first, [&] { return store->index(context, log, empty); });
    if ((types & SQ_FLUSH_STATES) != 0 && store->states != nullptr)
        step("States", empty, log, verbose, &first, [&] {
            return sq_states_write(store->states, log, store->statistics, store->states_path, false);
        });
    if ((types & SQ_FLUSH_STATISTICS) != 0 && store->statistics != nullptr)
        step("Statistics", empty, log, verbose, &first,
             [&] { return sq_statistics_save(store->statistics, log, store->statistics_path); });
    if ((types & SQ_FLUSH_REFERENCE_COUNT_JOURNAL) != 0)
        unsupported("Reference count journal is unsupported.", &first);
    if ((types & SQ_FLUSH_CLUSTER_CACHE) != 0 && store->cluster_cache != nullptr)
        step("Cluster Cache", empty, log, verbose, &first, [&] { return store->cluster_cache(context, log, empty); });
    if ((types & SQ_FLUSH_SECONDARY_CLUSTER_CACHE) != 0)
        unsupported("Secondary cluster cache is unsupported.", &first);
    if ((types & SQ_FLUSH_CLUSTER_TABLE) != 0 && store->cluster_table != nullptr)
        step("Cluster Table", empty, log, verbose, &first, [&] {
            errstack_t *error = store->cluster_table(context, log, empty);
            if (error != nullptr && !empty)
                es_push(error, "Error flushing cluster table.");
            return error;
        });
    if ((types & SQ_FLUSH_CLUSTER_HEADER_INDEX) != 0 && store->cluster_header_log != nullptr)
        step("Cluster Header Index", empty, log, verbose, &first,
             [&] { return store->cluster_header_log(context, log, empty); });
    if ((types & SQ_FLUSH_CLUSTER_QUEUE) != 0 && store->cluster_queue != nullptr)
        step("Cluster Queue", empty, log, verbose, &first, [&] { return store->cluster_queue(context, log, empty); });
    return first;
}

errstack_t *sq_flush_statistics(const sq_flush_store_t *store, log_t *log) {
    TL_ASSERT(store != nullptr && store->statistics != nullptr, "Store is NULL.");
    return sq_statistics_save_if_changed(store->statistics, log, store->statistics_path);
}

const char *sq_flush_type_name(uint32_t bit) {
    for (uint32_t i = 0; (1u << i) <= kHighestBit; ++i)
        if (bit == (1u << i))
            return kNames[i];
    TL_FAIL("Invalid flush type  %u.", bit);
    return "";
}

rope_t *sq_flush_type_set_text(uint32_t types) {
    sq_flush_type_check(types);
    if (types == SQ_FLUSH_ALL)
        return rope_create("All");
    rope_t *text = rope_create(nullptr);
    for (uint32_t bit = 1; bit <= kHighestBit; bit <<= 1) {
        if ((types & bit) == 0)
            continue;
        if (!rope_is_empty(text))
            rope_append_string(text, ", ");
        rope_append_string(text, sq_flush_type_name(bit));
    }
    return text;
}

void sq_flush_type_check(uint32_t types) {
    TL_ASSERT(types < (kHighestBit << 1), "Unknown flush type: %u.", types);
}
