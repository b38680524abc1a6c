// Master journal: the directory of journal files of one Strathom ("journal/" under the
// root, files "0000.dat" to "9999.dat"). At open it reads every journal left there: one
// with open entries means the previous run stopped while writing (its BLOBs and
// clusters are to be verified); a corrupt one (quarantined) or fewer files than the
// expected count mean nobody knows what was written (verify everything). It lends one
// journal to each writing session and takes it back afterwards.
//
// Thread safety: every operation takes the "master journal mutex"; a lent journal is
// used by its session alone. Results are NULL or a new error stack owned by the caller.
// Misuse is an assertion of module "sq_master_journal".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_journal_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_quarantine_t;

constexpr uint32_t SQ_MASTER_JOURNAL_MAGIC1 = 0xD2718779;
constexpr uint32_t SQ_MASTER_JOURNAL_MAGIC2 = 0xECB1C9D5;
constexpr uint32_t SQ_MASTER_JOURNAL_DEAD1 = 0x2D8E7886;
constexpr uint32_t SQ_MASTER_JOURNAL_DEAD2 = 0x134E362A;
// Journal numbers run from 0 to this.
constexpr uint64_t SQ_MASTER_JOURNAL_HIGHEST_NUMBER = 9999;

// Slot states.
enum : uint32_t {
    SQ_JOURNAL_SLOT_FREE = 0,       // loaded and empty; can be lent
    SQ_JOURNAL_SLOT_ACTIVE = 1,     // lent to a session
    SQ_JOURNAL_SLOT_CORRUPT = 2,    // unreadable, quarantined; no journal
    SQ_JOURNAL_SLOT_RECOVERY = 3,   // found at open with open entries
    SQ_JOURNAL_SLOT_PENDING = 4,    // given back with open entries; collects later ones
};

struct sq_journal_slot_t {
    uint32_t state;
    uint64_t number;
    sq_journal_t *journal;  // NULL in state 2
};

// "master journal".
struct sq_master_journal_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // guards the slots and the flag
    rope_t *directory;  // "<root>journal/"
    sq_settings *settings;
    sq_statistics_t *statistics;
    sq_states *states;
    rope_t *states_path;
    tl_quarantine_t *quarantine;  // may be NULL: corrupt files are then only logged
    uint8_t needs_recovery;
    array_t *slots;    // sq_journal_slot_t
    array_t *foreign;  // uint64_t numbers whose names are taken by foreign entries
    uint32_t magic2;
};

// Scans "<root>journal/" (recreating it when missing) and loads every journal file.
// The borrowed objects must outlive the master journal. On failure nothing is left and
// the first error is returned.
[[nodiscard]] errstack_t *sq_master_journal_open(log_t *log, const char *root, sq_settings *settings,
                                                 sq_statistics_t *statistics, sq_states *states,
                                                 const char *states_path, tl_quarantine_t *quarantine,
                                                 sq_master_journal_t **master);
// Creates "<root>journal/" for a new Strathom.
[[nodiscard]] errstack_t *sq_master_journal_create_directory(sq_statistics_t *statistics, log_t *log,
                                                             const char *root);
// Lends a free journal, or makes a new one (lowest free number; expected count written
// to the states file first). All 10,000 numbers in use is code 10016.
[[nodiscard]] errstack_t *sq_master_journal_take(sq_master_journal_t *master, log_t *log, sq_journal_t **journal);
// Takes a lent journal back. With `keep_open_entries` and open entries left it becomes
// pending, or is merged into the pending one (then free; the merge's error returned).
// A journal not lent asserts "Unknown journal." / "Journal is not currently active.".
[[nodiscard]] errstack_t *sq_master_journal_return(sq_master_journal_t *master, log_t *log, sq_journal_t *journal,
                                                   bool keep_open_entries);
bool sq_master_journal_needs_recovery(sq_master_journal_t *master);
// True when no journal is loaded for recovery.
bool sq_master_journal_none_loaded(sq_master_journal_t *master);
// New arrays (the caller's) merged over the journals loaded for recovery: BLOB tags
// (sq_blob_tag_t) sorted by bytes, cluster numbers (uint32_t) ascending, no repeats.
array_t *sq_master_journal_recovered_tags(sq_master_journal_t *master);
array_t *sq_master_journal_recovered_clusters(sq_master_journal_t *master);
// After the recovery verify: rewrites corrupt files empty, clears the journals loaded
// for recovery, writes the expected count and clears needs recovery.
[[nodiscard]] errstack_t *sq_master_journal_recovery_done(sq_master_journal_t *master, log_t *log);
// Clears the pending journals (given back with entries open: their sessions' cluster
// writes failed) and frees their slots. Only for a close that has written every cluster
// since, which leaves those entries nothing to guard. A journal whose clear fails stays
// pending; the first error is returned (the store's close then keeps its unclean mark).
[[nodiscard]] errstack_t *sq_master_journal_settle_pending(sq_master_journal_t *master, log_t *log);
uint64_t sq_master_journal_get_count(sq_master_journal_t *master);
// Total size of the journal files of all slots not corrupt.
uint64_t sq_master_journal_get_size(sq_master_journal_t *master);
// State of slot `index` (in slot order) and its number; for reports and tests.
uint32_t sq_master_journal_slot_state(sq_master_journal_t *master, uint64_t index, uint64_t *number);
// Writes and closes every journal and frees the object; the first error is returned.
// A journal still lent asserts "Still active.".
[[nodiscard]] errstack_t *sq_master_journal_close(sq_master_journal_t *master, log_t *log);

// True when `name` (a bare file name) is a journal file name: four digits and ".dat",
// the whole name; `*number` gets its value.
bool sq_master_journal_parse_name(const char *name, uint64_t *number);

// Asserts "Master journal is NULL.", "Master journal mag1.", "Master journal mag2.".
void sq_master_journal_check(const sq_master_journal_t *master);
