/*
 * Keeps a set of I/O counters in one object and adds to them atomically, so that several threads
 * can share it. A pair of magic words frames the counters. They are set by initialise, tested
 * before every add, reset and accumulate, and replaced when the object is finalised, so an object
 * must be initialised before its first use and not touched after its last. The single-counter
 * getters skip that test and read the cell directly. Reset, initialise and accumulate walk one
 * table of member pointers instead of naming the fields.
 */
#include "storage/io_stat.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "io_stat";

namespace {

// The counters in their record order, for reset and accumulate.
constexpr atomic64_t iostat_t::*kCounters[] = {
    &iostat_t::other,          &iostat_t::reads,
    &iostat_t::read_bytes,     &iostat_t::seeks,
    &iostat_t::writes,         &iostat_t::extensions,
    &iostat_t::write_bytes,    &iostat_t::extension_bytes,
    &iostat_t::allocation_bytes, &iostat_t::new_allocations,
    &iostat_t::existing_allocations, &iostat_t::unallocation_bytes,
    &iostat_t::unallocations,  &iostat_t::unused_allocation_bytes,
};
// Looks at the table alone: a counter added to iostat_t also needs an entry above and a new number
// here, otherwise it is neither zeroed nor accumulated.
static_assert(sizeof(kCounters) / sizeof(kCounters[0]) == 14);

// Counts are unsigned; the cells hold them as two's complement.
void add(atomic64_t *cell, uint64_t n) { atomic64_add(cell, static_cast<int64_t>(n)); }
// Reverses the cast made by add, so a count beyond INT64_MAX still reads back as the unsigned
// value that was summed.
uint64_t get(const atomic64_t *cell) { return static_cast<uint64_t>(atomic64_get(cell)); }

}  // namespace

iostat_t *iostat_create() {
    auto *stat = static_cast<iostat_t *>(mem_alloc(sizeof(iostat_t)));
    iostat_initialise(stat);
    return stat;
}

void iostat_destroy(iostat_t *stat) {
    if (stat == nullptr)
        return;
    iostat_finalise(stat);
    mem_free(stat);
}

// Runs on raw storage, so unlike the other operations it cannot call iostat_check first.
void iostat_initialise(iostat_t *stat) {
    if (stat == nullptr)
        return;
    stat->magic1 = IOSTAT_MAGIC1;
    for (auto counter : kCounters)
        atomic64_init(&(stat->*counter), 0);
    stat->magic2 = IOSTAT_MAGIC2;
}

void iostat_finalise(iostat_t *stat) {
    if (stat == nullptr)
        return;
    // The check comes before the dead words are stamped, so finalising the same object twice stops
    // at MAG1.
    iostat_check(stat);
    stat->magic1 = IOSTAT_DEAD1;
    stat->magic2 = IOSTAT_DEAD2;
}

void iostat_check(const iostat_t *stat) {
    TL_ASSERT(stat != nullptr, "iostat_check: NULL.");
    TL_ASSERT(stat->magic1 == IOSTAT_MAGIC1, "iostat_check: MAG1");
    TL_ASSERT(stat->magic2 == IOSTAT_MAGIC2, "iostat_check: MAG2");
}

void iostat_reset(iostat_t *stat) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    // Counters are cleared one after another, not as a unit: an add running at the same time may
    // survive in one counter and be lost in another.
    for (auto counter : kCounters)
        atomic64_set(&(stat->*counter), 0);
}

void iostat_add_other(iostat_t *stat, uint64_t n) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    add(&stat->other, n);
}

void iostat_add_seeks(iostat_t *stat, uint64_t n) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    add(&stat->seeks, n);
}

void iostat_add_reads(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    add(&stat->reads, operations);
    add(&stat->read_bytes, bytes);
}

void iostat_add_writes(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    add(&stat->writes, operations);
    add(&stat->write_bytes, bytes);
}

void iostat_add_extension(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    // Lets callers report every write without testing it first. A write inside the existing length
    // arrives as 1 operation with 0 bytes and must not count as an extension.
    if (bytes == 0)
        return;
    add(&stat->extensions, operations);
    add(&stat->extension_bytes, bytes);
}

void iostat_add_new_allocation(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    if (bytes == 0)
        return;
    add(&stat->new_allocations, operations);
    add(&stat->allocation_bytes, bytes);
}

void iostat_add_existing_allocation(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    if (bytes == 0)
        return;
    add(&stat->existing_allocations, operations);
    // New and existing allocations share this byte total; only their operation counts are kept
    // apart.
    add(&stat->allocation_bytes, bytes);
}

void iostat_add_unallocation(iostat_t *stat, uint64_t operations, uint64_t bytes) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    if (bytes == 0)
        return;
    add(&stat->unallocations, operations);
    add(&stat->unallocation_bytes, bytes);
}

void iostat_add_unused_allocation(iostat_t *stat, int64_t delta) {
    if (stat == nullptr)
        return;
    iostat_check(stat);
    // Takes the delta as it is, since it may be negative. Reserving 4096 bytes and then writing
    // 1000 of them adds 4096 and -1000, which leaves 3096.
    atomic64_add(&stat->unused_allocation_bytes, delta);
}

uint64_t iostat_get_other(const iostat_t *stat) { return get(&stat->other); }
uint64_t iostat_get_reads(const iostat_t *stat) { return get(&stat->reads); }
uint64_t iostat_get_read_bytes(const iostat_t *stat) { return get(&stat->read_bytes); }
uint64_t iostat_get_seeks(const iostat_t *stat) { return get(&stat->seeks); }
uint64_t iostat_get_writes(const iostat_t *stat) { return get(&stat->writes); }
uint64_t iostat_get_extensions(const iostat_t *stat) { return get(&stat->extensions); }
uint64_t iostat_get_write_bytes(const iostat_t *stat) { return get(&stat->write_bytes); }
uint64_t iostat_get_extension_bytes(const iostat_t *stat) { return get(&stat->extension_bytes); }
uint64_t iostat_get_allocation_bytes(const iostat_t *stat) { return get(&stat->allocation_bytes); }
uint64_t iostat_get_new_allocations(const iostat_t *stat) { return get(&stat->new_allocations); }
uint64_t iostat_get_existing_allocations(const iostat_t *stat) { return get(&stat->existing_allocations); }
uint64_t iostat_get_unallocation_bytes(const iostat_t *stat) { return get(&stat->unallocation_bytes); }
uint64_t iostat_get_unallocations(const iostat_t *stat) { return get(&stat->unallocations); }
int64_t iostat_get_unused_allocation_bytes(const iostat_t *stat) {
    return atomic64_get(&stat->unused_allocation_bytes);
}

void iostat_accumulate(iostat_t *to, const iostat_t *from) {
    if (to == nullptr || from == nullptr)
        return;
    iostat_check(to);
    iostat_check(from);
    // The raw signed cells are added, so the signed difference and the unsigned counts go through
    // the same loop.
    for (auto counter : kCounters)
        atomic64_add(&(to->*counter), atomic64_get(&(from->*counter)));
}
