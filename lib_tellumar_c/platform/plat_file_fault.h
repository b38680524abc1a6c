// Fault rules of the file layer: tests make chosen file system calls fail with a
// chosen error (EIO, ENOSPC, ...) by kind of call, by the path they act on, after a
// number of matching calls, for a number of calls or with a probability; in the test
// process itself, or in a child program that loads its rules from the environment.
//
// Every call of plat_file.h asks these rules (after the older one-rule-per-kind hook
// `plat_file_test_fail`, which stays as it is). With no rule set the cost is one
// relaxed atomic load. A call on a descriptor (read, write, sync, length, ...) is
// matched by the path the descriptor's file has now (looked up through /proc only
// while rules exist); a rename by either of its names; a directory sync by the
// directory.
//
// Paths: an empty pattern matches every call, even one without a path; a pattern
// holding '*', '?' or '[' is a glob over the whole absolute path ('*' also crosses
// '/'), any other a substring of it.
//
// Text form (the environment and the control file), rules separated by ';' or new
// lines, fields by ',':
//   op=read|write       kinds: open read write seek length truncate sync lock close
//                       stat rename mkdir remove volume, or "all"
//   errno=EIO           a name (EIO ENOSPC EROFS EDQUOT EACCES EPERM ENOENT EBADF
//                       EINTR EAGAIN ENOMEM EFBIG) or a number; EIO when left out
//   path=*/blobs/*      pattern as above
//   after=N             matching calls let through before failing starts (0)
//   count=N             failures at most; 0 or left out: no bound
//   prob=P              chance (0 < P <= 1) that a matching call fails (1)
//   partial=N           a failing write first writes N bytes for real (0)
//   seed=N              seeds the chance of every rule (a field of its own)
// Lines starting with '#' are ignored.
//
// Programs: the environment is read only by programs that call
// `plat_file_fault_load_environment` (the storage server, at start-up):
//   TL_FAULTS="<rules>"      rules set for the life of the process
//   TL_FAULTS_FILE=<path>    a control file looked at (stat) by every file call: its
//                            rules replace the ones it set before whenever it
//                            changes, so that a call made after the file was replaced
//                            (write a new file, rename it over) follows the new rules;
//                            a missing or empty file sets none. Each injected failure
//                            rewrites "<path>.injected" with the total so far.
// Production runs neither variable and is unaffected.
//
// Any thread. Rules are kept in a small table (PLAT_FILE_FAULT_MAX).
#pragma once

#include <cstdint>

#include "platform/plat_file.h"

constexpr uint32_t PLAT_FILE_FAULT_MAX = 32;

struct plat_file_fault_t {
    uint32_t ops;         // mask of (1u << plat_file_op)
    int error;            // errno the failing call leaves
    const char *path;     // pattern (copied); NULL or "" for every call
    uint32_t after;       // matching calls let through first
    uint32_t count;       // failures at most; 0 for no bound
    double probability;   // chance a matching call fails; 0 is taken as 1
    uint32_t partial;     // bytes a failing write still writes
};

// Adds a rule; its id (never 0), or 0 when the table is full or the rule empty.
uint32_t plat_file_fault_add(const plat_file_fault_t *fault);
// Removes one rule; false when no rule has the id.
bool plat_file_fault_remove(uint32_t id);
// Removes every rule (those of the control file too).
void plat_file_fault_clear();
// Failures the rule injected so far (also after its removal: 0 then).
uint64_t plat_file_fault_hits(uint32_t id);
// Failures all rules injected since the process started.
uint64_t plat_file_fault_total();
// Seeds the pseudo-random chance of the rules (the default seed is fixed).
void plat_file_fault_seed(uint64_t seed);
// Adds the rules of `text` (the text form above). False at the first bad field, with
// nothing of the text added; then `*bad` (when given) points at that field.
bool plat_file_fault_add_text(const char *text, const char **bad);
// Loads TL_FAULTS and starts polling TL_FAULTS_FILE. False when TL_FAULTS does not
// parse (a message on standard error says where).
bool plat_file_fault_load_environment();

// For plat_file.cpp: whether a rule fails this call of `op` on `path` (or, when
// `path` is NULL, on the file of `fd`; `other` is a second name of a rename). When
// it does, errno holds the error and `*partial` (when given) the bytes to write.
bool plat_file_fault_check(plat_file_op op, const char *path, int fd, const char *other, uint32_t *partial);
