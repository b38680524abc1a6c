// Steps shared by the BLOB object's modules (blob/sq_blob and blob/sq_blob_chunklets).
// Every function here runs with the BLOB mutex held.
#pragma once

#include <cstdint>

#include "blob/sq_blob.h"
#include "threads/tl_mutex_hold.h"

struct errstack_t;
struct log_t;

// Checks a BLOB and holds its mutex for a scope.
class sq_blob_hold {
public:
    explicit sq_blob_hold(sq_blob_t *blob) : hold_((sq_blob_check(blob), &blob->mutex)) {}

private:
    tl_mutex_hold hold_;
};

// Asserts "BLOB is deleted." when the BLOB was deleted.
void sq_blob_check_live(const sq_blob_t *blob);
// Raises the record's change count and remembers it as seen (a written BLOB only).
void sq_blob_note_change(sq_blob_t *blob);
// Writes the header (first write creates the record with the window's chunklets).
[[nodiscard]] errstack_t *sq_blob_write_header(sq_blob_t *blob, bool defer, bool force, log_t *log);
// Writes the pending chunklets (a first write of a Partial BLOB goes under the zero tag).
[[nodiscard]] errstack_t *sq_blob_flush_chunklets(sq_blob_t *blob, log_t *log);
// Flushes the pending chunklets and raises the change count of a written BLOB.
[[nodiscard]] errstack_t *sq_blob_flush_window(sq_blob_t *blob, log_t *log);
// Window start += window count; empties the window; clears chunklets modified.
void sq_blob_advance_window(sq_blob_t *blob);
[[nodiscard]] errstack_t *sq_blob_reload_unlocked(sq_blob_t *blob, log_t *log);
// Whether a complete BLOB has a gap in the chunklets added to its map.
bool sq_blob_has_hole(sq_blob_t *blob);
// Reads one chunklet of `blob` and then of `other` (offset order), one mutex at a
// time, and reports whether they are equal entries.
[[nodiscard]] errstack_t *sq_blob_compare_chunklet_pair(sq_blob_t *blob, sq_blob_t *other, uint64_t number,
                                                        log_t *log, bool *equal);
