// Replication log lines: every BLOB or file that a replication or a file copy moves
// between two servers is recorded by one line at Information on the side that moved
// it, naming the peer by the connection's peer text (host and port).
//
// No state; any thread that drives the transaction. Arguments are checked by the
// modules they go to.
#pragma once

#include <cstdint>

struct log_t;
struct sq_settings;
struct sq_strathom;
struct transact_t;

// Nothing unless `store` is verbose. "Replicated new" (`is_new`), else "Replicated
// skip reference" (`skip_reference`), else "Replicated matching"; "from" (`from`)
// or "to"; `tag` in hexadecimal for the store's tag width. When `other_tag` is given
// and its text (for the tag width of `other_settings`, the store's when NULL)
// differs: "%s BLOB %s %s %s @ %s%s." (words, tag, direction, other tag, peer,
// suffix); otherwise "%s BLOB %s %s %s%s." (words, tag, direction, peer, suffix).
// `suffix` may be NULL.
void sq_trans_replicate_log_blob(const sq_strathom *store, log_t *log, transact_t *transaction, bool from,
                                 bool skip_reference, bool is_new, const void *tag, const void *other_tag,
                                 const sq_settings *other_settings, const char *suffix);
// "Replicated file %s %s %s." (name, "from" or "to", peer).
void sq_trans_replicate_log_file(log_t *log, transact_t *transaction, bool from, const char *file_name);
