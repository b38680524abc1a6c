/*
 * Keeps a store's read and write allowances and prices each operation from a small cost table.
 * Stored bytes reported through sq_blob_budget_add_bytes raise the allowances. The allow functions
 * test them without changing anything, while charging and noting deduct without testing, so a
 * caller asks first and charges afterwards. Cluster header writes take a path of their own because
 * they are paid once per distinct cluster, remembered in a hash set. The mask decides which
 * operations are tested and charged at all.
 */
#include "blob/sq_blob_budget.h"

#include <limits>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/hash_table.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_mask.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_blob_budget";

namespace {

// Operation names by bit.
constexpr const char *kNames[] = {"ClusterHeaderReads", "ClusterHeaderWrites", "IndexBucketReads"};

struct Operation {
    uint32_t id;
    int64_t read_cost;
    int64_t write_cost;
};
// A row's index must equal its id, because operation_row indexes by id and asserts the match. The
// columns are id, read cost and write cost.
constexpr Operation kOperations[] = {{0, 1, 0}, {1, 0, 1}, {2, 1, 0}};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const Operation &operation_row(uint32_t id) {
    const Operation &row = kOperations[id];
    TL_ASSERT(row.id == id, "budget data not found.");
    return row;
}

// The row of an operation that `allow` and `charge` accept.
const Operation &plain_operation(uint32_t id) {
    TL_ASSERT(id != SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES, "This function is not for cluster header writes.");
    TL_ASSERT(id <= SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS, "Not a valid BLOB budget operation: %d.",
              static_cast<int>(id));
    // Should execution go on after a failed assertion, an id above 2 falls back to row 0, which
    // keeps the lookup inside the table.
    return operation_row(id > 2 ? 0 : id);
}

bool budgeted(const sq_blob_budget_t *budget, uint32_t id) { return (budget->mask & (1ULL << id)) != 0; }

// The allowances cover the operation's costs (limited counts only).
bool affordable(const sq_blob_budget_t *budget, const Operation &row) {
    // Both allowances are tested even where the operation's cost is 0. Under a limited write
    // count, a write allowance of -1 therefore refuses a read too.
    if (budget->read_count != SQ_BLOB_BUDGET_UNLIMITED && budget->read_allowance < row.read_cost)
        return false;
    return budget->write_count == SQ_BLOB_BUDGET_UNLIMITED || budget->write_allowance >= row.write_cost;
}

// Costs are 0 or 1, so kMin + cost cannot overflow.
int64_t saturating_sub(int64_t value, int64_t cost) { return value < kMin + cost ? kMin : value - cost; }

// Nothing is tested here, so an allowance can go below zero and later windows first make up the
// debt: from 0, one charge gives -1, and a grant of 4 then leaves 3.
void charge_row(sq_blob_budget_t *budget, const Operation &row) {
    budget->write_allowance = saturating_sub(budget->write_allowance, row.write_cost);
    budget->read_allowance = saturating_sub(budget->read_allowance, row.read_cost);
}

// allowance + windows x count, saturating at the largest signed value.
int64_t grant(int64_t allowance, int64_t count, uint64_t windows) {
    // The zero test also protects the division below. An unlimited count needs no grant, since
    // affordable ignores its allowance.
    if (count == SQ_BLOB_BUDGET_UNLIMITED || count == 0)
        return allowance;
    const auto per = static_cast<uint64_t>(count);
    // Dividing the maximum by the count detects an overflowing product before it is computed.
    if (windows > static_cast<uint64_t>(kMax) / per)
        return kMax;
    const auto add = static_cast<int64_t>(windows * per);
    return allowance > kMax - add ? kMax : allowance + add;
}

}  // namespace

sq_blob_budget_t *sq_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count, uint64_t mask) {
    TL_ASSERT(window != 0, "BLOB budget window is zero.");
    auto *budget = new sq_blob_budget_t{};
    budget->magic1 = SQ_BLOB_BUDGET_MAGIC1;
    // sq_blob_budget_add_bytes divides by the window, so a zero that gets past the assertion
    // becomes 1.
    budget->window = window == 0 ? 1 : window;
    budget->read_count = read_count;
    budget->write_count = write_count;
    // The starting allowances are the first window's grant, so only windows beyond it are granted
    // later.
    budget->windows = 1;
    budget->read_allowance = read_count;
    budget->write_allowance = write_count;
    budget->clusters = hash_table_create(HASH_TABLE_LINEAR, 1, sizeof(uint32_t), 0);
    budget->mask = mask;
    budget->magic2 = SQ_BLOB_BUDGET_MAGIC2;
    return budget;
}

sq_blob_budget_t *sq_blob_budget_create_from_settings(const sq_settings *settings) {
    return sq_blob_budget_create(
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_BUDGET_WINDOW)),
        sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_BUDGET_READ_COUNT),
        sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_BUDGET_WRITE_COUNT),
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_BUDGET_OPERATIONS)));
}

sq_blob_budget_t *sq_blob_budget_create_unlimited() {
    // The zero mask budgets no operation, so the allow functions never reach the counts. Clusters
    // are still noted.
    return sq_blob_budget_create(static_cast<uint64_t>(kMax), SQ_BLOB_BUDGET_UNLIMITED, SQ_BLOB_BUDGET_UNLIMITED, 0);
}

void sq_blob_budget_destroy(sq_blob_budget_t *budget) {
    if (budget == nullptr)
        return;
    sq_blob_budget_check(budget);
    hash_table_destroy(budget->clusters);
    budget->magic1 = SQ_BLOB_BUDGET_DEAD1;
    budget->magic2 = SQ_BLOB_BUDGET_DEAD2;
    delete budget;
}

void sq_blob_budget_check(const sq_blob_budget_t *budget) {
    TL_ASSERT(budget != nullptr, "BLOB Budget is NULL.");
    TL_ASSERT(budget->magic1 == SQ_BLOB_BUDGET_MAGIC1, "BLOB Budget MAG1.");
    TL_ASSERT(budget->magic2 == SQ_BLOB_BUDGET_MAGIC2, "BLOB Budget MAG2.");
}

void sq_blob_budget_add_bytes(sq_blob_budget_t *budget, uint64_t bytes) {
    if (budget == nullptr)
        return;
    sq_blob_budget_check(budget);
    budget->total = budget->total > UINT64_MAX - bytes ? UINT64_MAX : budget->total + bytes;
    // Rounds up without adding to the total, which could overflow. With a window of 100, a total
    // of 100 reaches window 1 and grants nothing more; 250 reaches window 3, so two windows are
    // added and a read count of 4 yields 8.
    const uint64_t reached = budget->total / budget->window + (budget->total % budget->window != 0 ? 1 : 0);
    if (reached <= budget->windows)
        return;
    const uint64_t added = reached - budget->windows;
    budget->read_allowance = grant(budget->read_allowance, budget->read_count, added);
    budget->write_allowance = grant(budget->write_allowance, budget->write_count, added);
    budget->windows = reached;
}

bool sq_blob_budget_allow(const sq_blob_budget_t *budget, uint32_t operation) {
    // Looked up before the NULL test, so a wrong id asserts even without a budget.
    const Operation &row = plain_operation(operation);
    if (budget == nullptr)
        return true;
    sq_blob_budget_check(budget);
    return !budgeted(budget, row.id) || affordable(budget, row);
}

void sq_blob_budget_charge(sq_blob_budget_t *budget, uint32_t operation) {
    const Operation &row = plain_operation(operation);
    if (budget == nullptr)
        return;
    sq_blob_budget_check(budget);
    if (budgeted(budget, row.id))
        charge_row(budget, row);
}

bool sq_blob_budget_allow_cluster_write(const sq_blob_budget_t *budget, uint32_t cluster) {
    if (budget == nullptr)
        return true;
    sq_blob_budget_check(budget);
    if (!budgeted(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES))
        return true;
    // A noted cluster's header write has already been charged, so it passes even with an exhausted
    // allowance.
    if (hash_table_find(budget->clusters, &cluster) != nullptr)
        return true;
    return affordable(budget, operation_row(SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES));
}

void sq_blob_budget_note_cluster(sq_blob_budget_t *budget, uint32_t cluster) {
    sq_blob_budget_check(budget);
    // At the limit, new clusters are neither remembered nor charged, though
    // sq_blob_budget_allow_cluster_write still tests the allowance for them.
    if (hash_table_count(budget->clusters) >= SQ_BLOB_BUDGET_CLUSTER_LIMIT)
        return;
    // Adding comes before the mask test, so the cluster count grows even when header writes are
    // not budgeted.
    if (hash_table_add(budget->clusters, &cluster, nullptr) &&
        budgeted(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES))
        charge_row(budget, operation_row(SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES));
}

uint64_t sq_blob_budget_get_cluster_count(const sq_blob_budget_t *budget) {
    sq_blob_budget_check(budget);
    return hash_table_count(budget->clusters);
}

rope_t *sq_blob_budget_mask_to_text(uint64_t mask) {
    TL_ASSERT(mask <= SQ_BLOB_BUDGET_MASK_ALL, "Invalid BLOB budget mask.");
    return sq_settings_mask_text(mask & SQ_BLOB_BUDGET_MASK_ALL, kNames, 3, "Disabled");
}

errstack_t *sq_blob_budget_text_to_mask(const char *text, uint64_t *mask) {
    if (text == nullptr)
        text = "";
    // Matches only as the whole text; inside a list, "Disabled" is an unknown name and gives the
    // error.
    if (tl_string_equal(text, "Disabled", TL_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    const std::string all(text);
    std::string::size_type start = 0;
    while (start <= all.size()) {
        std::string::size_type end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string piece = all.substr(start, end - start);
        if (!piece.empty()) {
            unsigned bit = 0;
            while (bit < 3 && !tl_string_equal(piece.c_str(), kNames[bit], TL_CASE_INSENSITIVE))
                ++bit;
            if (bit == 3)
                return es_create(SQ_ERROR_BAD_SETTING, "\"%s\" is not the name of an operation which can be budgeted.",
                                 piece.c_str());
            // The index in kNames is the bit number, so the names must stay in operation id order.
            // "ClusterHeaderReads,IndexBucketReads" gives 1 | 4 = 5, and a repeated name changes
            // nothing.
            result |= 1ULL << bit;
        }
        // After the last piece, start becomes the size plus 1, which ends the loop.
        start = end + 1;
    }
    *mask = result;
    return nullptr;
}

errstack_t *sq_blob_budget_check_mask(uint64_t mask) {
    // The valid bits are the lowest three, so one comparison finds any higher bit: 8 is the first
    // value refused.
    if (mask <= SQ_BLOB_BUDGET_MASK_ALL)
        return nullptr;
    return es_create(SQ_ERROR_BAD_SETTING, "The BLOB budget mask has invalid bits set.");
}
