// Engine helpers: the banner and version texts, the quiet flag, the termination
// check, argument checks, the index cache mode text, the cluster list file reader,
// the store counters text, small arithmetic helpers, the run-time summary and the
// helper that runs a function on a set of named threads.
//
// The only state is the library-wide quiet flag (set before other threads run);
// everything else is a pure function of its arguments and may run on any thread.
// Misuse (bad counts, bad names, NULL arguments, unknown index cache modes) is an
// assertion of module "sq_misc". Errors returned are the caller's.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "time/datetime.h"

struct array_t;
struct dg_tuple_t;
struct errstack_t;
struct o_stream_t;
struct sq_settings;

// Buffers of the version texts, terminator included.
constexpr uwide SQ_MISC_VERSION_TEXT_SIZE = 100;
// Size of the store counters text, terminator included.
constexpr uwide SQ_MISC_COUNTS_TEXT_SIZE = 512;
// Block sizes that `sq_misc_check_block_size` accepts.
constexpr int64_t SQ_MISC_BLOCK_SIZE_UNIT = 512;
constexpr int64_t SQ_MISC_BLOCK_SIZE_MAX = 262144;
// Bounds of `sq_misc_run_threads`.
constexpr uint64_t SQ_MISC_THREADS_MAX = 1000;
constexpr uwide SQ_MISC_THREAD_NAME_MAX = 10;

// The store counters of one stored BLOB, in the order of their text.
struct sq_blob_store_counters {
    uint64_t b;   // always written
    uint64_t n;
    uint64_t md;
    uint64_t h;
    uint64_t p;
    uint64_t nl;
    uint32_t u;
    bool c;       // a flag: " C" without a number
};

// The stitch counters of one stored BLOB.
struct sq_blob_stitch_counters {
    uint64_t s;
    uint64_t r;
};

// Start of a timed run: the date and time, and the monotonic clock.
struct sq_misc_time_t {
    datetime_tv_t start;
    uint64_t clock_us;
};

// ---- Quiet flag and texts ------------------------------------------------------------

// While set, the banner, the version text (a single blank), the run-time summary, the
// memory line and the index cache mode text are suppressed. Cleared at start.
void sq_misc_set_quiet(bool quiet);
bool sq_misc_is_quiet();

// Program name, blank, edition, blank, version text (defaults "Strathom" and
// "Developer"); with `underline` a newline, a line of "-" as long and a newline;
// without, nothing follows the text.
void sq_misc_write_banner(o_stream_t *stream, bool underline);
// "%s (%s) r%s" (version, release date dd-Mmm-yyyy, revision text) or "%s (%s)" when
// the revision text is empty; " " while quiet. `buffer` has 100 bytes.
void sq_misc_version_text(char *buffer);
// "%s (%s) r%llu" when version and revision number are both non-zero, else "%s (%s)".
void sq_misc_format_version(uint32_t version, uint32_t release_date, uint32_t revision, char *buffer);
// The first run of decimal digits of the revision text; 0 when none (or too large).
uint32_t sq_misc_revision_number();

// ---- Checks ----------------------------------------------------------------------------

// NULL, or the library's termination error with its code changed to 10017.
[[nodiscard]] errstack_t *sq_misc_termination_check();
// NULL for 512 to 262,144 in multiples of 512; else code 8 "The value %lld is not a
// multiple of %d between %llu and %s.".
[[nodiscard]] errstack_t *sq_misc_check_block_size(int64_t value);
// NULL when `length` equals the store's tag width; else code 10000 "The tag argument is
// not the correct length.\nExpecting %llu characters, got %llu." (twice each) and
// "The tag argument contained an error.".
[[nodiscard]] errstack_t *sq_misc_check_tag_length(uint64_t length, const sq_settings *settings);

// ---- Arithmetic --------------------------------------------------------------------------

// Adds `value` (wrapping) to each of the length / 2 16-bit words of `buffer` (native
// order); nothing for value 0 or a length below 2.
void sq_misc_add_to_shorts(void *buffer, uwide length, uint16_t value);
// Merges [a, a + la) and [b, b + lb) when they overlap or lie at most `gap` apart:
// true with the union in the outputs; otherwise false with A in the outputs.
bool sq_misc_merge_ranges(uint64_t a, uint64_t la, uint64_t b, uint64_t lb, uint64_t gap, uint64_t *offset,
                          uint64_t *length);
// a + b, or `cap` when the sum overflows or exceeds it.
uint32_t sq_misc_add_capped(uint32_t a, uint32_t b, uint32_t cap);
// -1, 0 or 1.
int sq_misc_compare_u32(uint32_t a, uint32_t b);

// ---- Reports -----------------------------------------------------------------------------

// Stores the current date and time and the monotonic clock.
void sq_misc_start_time(sq_misc_time_t *record);
// Unless quiet: the start, end and running time lines; "W: Clock skew detected.\n" and
// one more warning in `*warnings` (may be NULL) when the wall clock and the monotonic
// clock disagree by more than a second, or the monotonic clock went backwards.
void sq_misc_write_run_time(o_stream_t *stream, uint64_t *warnings, const sq_misc_time_t *record);
// Unless quiet: "Total memory malloced was %lluK.\n" (the default bank's peak).
void sq_misc_write_memory_used(o_stream_t *stream);
// Unless quiet, one line for index cache mode 0, 2, 3 or 4; nothing for 1. Another mode
// asserts "Unknown index cache mode.".
void sq_misc_write_index_cache_mode(o_stream_t *stream, int64_t mode);
// Appends the counters text (" B%llu", then the non-zero ones) to the NUL-terminated
// `text` of 512 bytes; stops at the first piece that does not fit and returns false.
bool sq_misc_format_counts(char *text, const sq_blob_store_counters *counters,
                           const sq_blob_stitch_counters *stitch);

// ---- Files and threads -----------------------------------------------------------------

// Reads a text file of cluster numbers (one a line, at most 80 characters, blanks and
// empty lines ignored) into a new array of u32 in `*out` (the caller's). A bad line is
// written to `stream` as "S: ..." and counted in `diagnostics->severe`; any bad line
// gives code -1 "Invalid entries in cluster list file.". On any error, or when no
// number was read, `*out` is NULL. NULL `name` / `out` assert "filename is NULL." /
// "pp_array is NULL.".
[[nodiscard]] errstack_t *sq_misc_read_cluster_list(o_stream_t *stream, dg_tuple_t *diagnostics, const char *name,
                                                    array_t **out);

typedef void (*sq_misc_thread_function_t)(void *argument);
// Runs `function(argument)` on up to `count` (1 to 1000, else asserts "Thread count
// boundary check.") threads named "%s_%llu" (`name` at most 10 characters, else
// asserts "Thread name length check."), stopping at the first that cannot start, and
// joins them. NULL when at least one ran; else code 10009 "Cannot start any \"%s\"
// threads.".
[[nodiscard]] errstack_t *sq_misc_run_threads(sq_misc_thread_function_t function, void *argument, const char *name,
                                              uint64_t count);
// Test hook: from now on `sq_misc_run_threads` can start at most `limit` threads per
// call, the rest failing as if the system refused them (UINT32_MAX: no limit).
void sq_misc_test_limit_thread_starts(uint32_t limit);
