// The temporary file of a journal, kept between writes. A write fills it in place,
// syncs it and swaps it with the journal by one exchange of the two names; the previous
// journal's file becomes the next write's temporary file. In steady use nothing is
// created, emptied, allocated or freed per write: the file's sync is a data sync of
// blocks it holds already, and the directory sync commits the exchange alone.
//
// The crash rule stays that of a rename: the journal path names the old or the new
// journal, whole, the new one synced before it takes the name. A file is written in
// place only while no crash can make it the journal: after a name change whose
// directory sync failed, the next write syncs the directory before it touches the
// temporary path. Where the file system refuses the exchange the temporary file is
// renamed over the journal, as a write always did, and is made afresh next time. The
// descriptors may be let go between writes (a journal lent to no session holds none):
// the next write opens the temporary file again and writes it in place all the same.
//
// The move may run on a thread apart and, in a forked child, run again: it first looks
// whether the journal path names the written file already, so that a second run never
// swaps the files back. Only the owner's thread takes the descriptors over
// (sq_journal_spare_moved), once the move was collected.
//
// Results are NULL or a new error stack owned by the caller (store error codes).
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_statistics_t;

// What the last move did; written by the move, read by the owner once collected.
enum : uint32_t {
    SQ_JOURNAL_SPARE_NOT_MOVED = 0,  // failed or not run: the names are as they were
    SQ_JOURNAL_SPARE_EXCHANGED = 1,  // the temporary path names the previous journal
    SQ_JOURNAL_SPARE_RENAMED = 2,    // the previous journal is gone, the temporary path free
    SQ_JOURNAL_SPARE_FOUND = 3,      // an earlier run had moved it: the temporary path unknown
    SQ_JOURNAL_SPARE_UNKNOWN = 4,    // whether an earlier run had moved it could not be seen
};

struct sq_journal_spare_t {
    int file = -1;                // the file at the temporary path, when known, else -1
    uint64_t length = 0;          // its length while `file` is open
    int journal = -1;             // the file at the journal path, when known, else -1
    uint64_t journal_length = 0;  // its length while `journal` is open
    bool unsure = false;          // a name change may not be durable: sync the directory first
    bool exchange_refused = false;
    uint32_t moved = SQ_JOURNAL_SPARE_NOT_MOVED;
};

// Makes the temporary file hold exactly the `n` bytes of `data`, synced, in place (the
// file is opened, or created, when its descriptor is not held). `path` is the journal's.
[[nodiscard]] errstack_t *sq_journal_spare_write(sq_journal_spare_t *spare, sq_statistics_t *statistics, log_t *log,
                                                 const char *temporary, const char *path, const void *data,
                                                 uint32_t n);
// Puts the written temporary file in place of the journal, the directory not synced:
// exchanged when `keep` (unless refused here), else renamed over it. With `check`
// nothing is moved when the journal path names the written file already.
[[nodiscard]] errstack_t *sq_journal_spare_move(sq_journal_spare_t *spare, sq_statistics_t *statistics, log_t *log,
                                                const char *temporary, const char *path, bool keep, bool check);
// The owner, after the move and its directory sync (`durable`: it succeeded).
void sq_journal_spare_moved(sq_journal_spare_t *spare, bool durable);
// Closes the descriptors (the files stay): the next write opens the temporary file again.
void sq_journal_spare_release(sq_journal_spare_t *spare);
// Closes the descriptors and deletes the temporary file unless a name change may not be
// durable (the next load deletes it then).
void sq_journal_spare_close(sq_journal_spare_t *spare, const char *temporary);
