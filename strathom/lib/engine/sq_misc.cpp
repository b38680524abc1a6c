/*
 * Supplies small shared tools that format texts, validate numbers, do arithmetic and wrap library
 * calls; the fallible ones return an errstack_t that is null on success. Two atomics hold what is
 * kept between calls: the quiet flag, tested by the report writers, and the thread start limit,
 * read by sq_misc_run_threads. A timed run needs sq_misc_start_time first, because
 * sq_misc_write_run_time measures against its record. The cluster list reader and the thread
 * runner are the longer paths: the first closes its file before reporting a result, the second
 * joins what it started before returning.
 */
#include "engine/sq_misc.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "text/misc.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_thread.h"
#include "time/version.h"

static constexpr const char *AS_MODULE = "sq_misc";

namespace {

std::atomic<bool> g_quiet{false};
// The default cannot bite, since a call starts at most SQ_MISC_THREADS_MAX threads.
std::atomic<uint32_t> g_thread_start_limit{UINT32_MAX};

// Longest line of a cluster list, its LF included.
constexpr uwide CLUSTER_LIST_LINE_MAX = 81;

// Null and empty text both select the fallback. The result is one of the two arguments, not a
// copy.
const char *or_default(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Appends `piece` when it fits the 512-byte text with its terminator.
bool append_piece(char *text, uwide *used, const char *piece) {
    uwide n = std::strlen(piece);
    // With 500 characters used, a piece of 11 ends at 511 and leaves the last byte for the
    // terminator; a piece of 12 is refused and the text stays unchanged.
    if (*used + n >= SQ_MISC_COUNTS_TEXT_SIZE)
        return false;
    // Copying n + 1 bytes brings the terminator along, so the text is a complete string after each
    // piece.
    std::memcpy(text + *used, piece, n + 1);
    *used += n;
    return true;
}

bool append_counter(char *text, uwide *used, const char *letters, uint64_t value) {
    // The longest piece is a blank, two letters, 20 digits and the terminator, 24 bytes in all.
    char piece[32];
    std::snprintf(piece, sizeof piece, " %s%llu", letters, static_cast<unsigned long long>(value));
    return append_piece(text, used, piece);
}

}  // namespace

// ---- Quiet flag and texts ------------------------------------------------------------

void sq_misc_set_quiet(bool quiet) { g_quiet.store(quiet); }

bool sq_misc_is_quiet() { return g_quiet.load(); }

void sq_misc_version_text(char *buffer) {
    TL_ASSERT(buffer != nullptr, "buffer is NULL.");
    if (sq_misc_is_quiet()) {
        std::snprintf(buffer, SQ_MISC_VERSION_TEXT_SIZE, " ");
        return;
    }
    char version[VERSION_TEXT_SIZE];
    version_format(progparam_version(), version);
    // This text stays in place when the release date is not valid, so the format below has
    // something to print in either case.
    char date[DATETIME_TEXT_SIZE] = "<non-date>";
    if (datetime_is_valid(progparam_release_date()))
        datetime_format_date(progparam_release_date(), date);
    const char *revision = progparam_revision();
    if (revision != nullptr && revision[0] != '\0')
        std::snprintf(buffer, SQ_MISC_VERSION_TEXT_SIZE, "%s (%s) r%s", version, date, revision);
    else
        std::snprintf(buffer, SQ_MISC_VERSION_TEXT_SIZE, "%s (%s)", version, date);
}

void sq_misc_write_banner(o_stream_t *stream, bool underline) {
    if (sq_misc_is_quiet())
        return;
    char version[SQ_MISC_VERSION_TEXT_SIZE];
    sq_misc_version_text(version);
    // The line is assembled in full before writing because the underline takes its length.
    // "Strathom Developer " is 19 characters, so a version text of 20 gives 39 dashes.
    std::string line = or_default(progparam_program_name(), "Strathom");
    line += " ";
    line += or_default(progparam_build_label(), "Developer");
    line += " ";
    line += version;
    o_stream_write_string(stream, line.c_str());
    if (underline) {
        std::string rule(line.size(), '-');
        o_stream_printf(stream, "\n%s\n", rule.c_str());
    }
}

void sq_misc_format_version(uint32_t version, uint32_t release_date, uint32_t revision, char *buffer) {
    TL_ASSERT(buffer != nullptr, "buffer is NULL.");
    // Leaves an empty string in the buffer before the call that fills it.
    buffer[0] = '\0';
    sq_settings_describe_program(version, release_date, revision, buffer, SQ_MISC_VERSION_TEXT_SIZE);
}

// Skips to the first digit and stops at the next non-digit, so "r1234-56" gives 1234.
uint32_t sq_misc_revision_number() {
    const char *text = progparam_revision();
    if (text == nullptr)
        return 0;
    while (*text != '\0' && (*text < '0' || *text > '9'))
        ++text;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        // Tested after each digit, so value is at most UINT32_MAX before the next multiplication
        // and cannot overflow 64 bits. "4294967296" returns 0, the same result as no digits at
        // all.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

// ---- Checks ----------------------------------------------------------------------------

errstack_t *sq_misc_termination_check() {
    errstack_t *error = sq_wrap_termination_check();
    // Only the code is replaced; the error object goes on to the caller.
    // sq_dump_context_check_cancel thereby reports termination and remote cancel under one code.
    if (error != nullptr)
        es_set_code(error, SQ_ERROR_CANCELLED);
    return error;
}

errstack_t *sq_misc_check_block_size(int64_t value) {
    // The lower bound is needed besides the remainder, as 0 is also a multiple of 512. 1024
    // passes, while 1000 fails with remainder 488.
    if (value >= SQ_MISC_BLOCK_SIZE_UNIT && value <= SQ_MISC_BLOCK_SIZE_MAX && value % SQ_MISC_BLOCK_SIZE_UNIT == 0)
        return nullptr;
    char limit[64];
    misc_format_exact_size(static_cast<uint64_t>(SQ_MISC_BLOCK_SIZE_MAX), limit);
    return es_create(SQ_ERROR_INVALID_ARGUMENT, "The value %lld is not a multiple of %d between %llu and %s.",
                     static_cast<long long>(value), static_cast<int>(SQ_MISC_BLOCK_SIZE_UNIT),
                     static_cast<unsigned long long>(SQ_MISC_BLOCK_SIZE_UNIT), limit);
}

errstack_t *sq_misc_check_tag_length(uint64_t length, const sq_settings *settings) {
    uint64_t width = sq_settings_get_tag_width(settings);
    if (length == width)
        return nullptr;
    // The comparison uses the lengths as given; only the message doubles them. A width of 16 and a
    // length of 15 read "Expecting 32 characters, got 30."
    errstack_t *error = es_create(SQ_ERROR_STORE_INTERNAL,
                                  "The tag argument is not the correct length.\nExpecting %llu characters, got %llu.",
                                  static_cast<unsigned long long>(width * 2), static_cast<unsigned long long>(length * 2));
    es_push(error, "The tag argument contained an error.");
    return error;
}

// ---- Arithmetic --------------------------------------------------------------------------

void sq_misc_add_to_shorts(void *buffer, uwide length, uint16_t value) {
    if (value == 0 || length < 2)
        return;
    auto *bytes = static_cast<uint8_t *>(buffer);
    // An odd last byte is left alone: length 5 changes the words at 0 and 2 and stops at 4.
    for (uwide i = 0; i + 1 < length; i += 2) {
        uint16_t word = 0;
        // Copying through a local word lets the buffer start at any address, where a uint16_t
        // pointer would need alignment.
        std::memcpy(&word, bytes + i, sizeof word);
        // The cast keeps the low 16 bits, so 0xFFFF plus 2 becomes 1.
        word = static_cast<uint16_t>(word + value);
        std::memcpy(bytes + i, &word, sizeof word);
    }
}

bool sq_misc_merge_ranges(uint64_t a, uint64_t la, uint64_t b, uint64_t lb, uint64_t gap, uint64_t *offset,
                          uint64_t *length) {
    // Measures from the end of the lower range. For [100, 110) and b = 115, a gap of 5 gives 115 <
    // 115, which is false, so they merge to offset 100; a gap of 4 keeps them apart.
    bool apart = b < a ? b + lb + gap < a : a + la + gap < b;
    if (apart) {
        *offset = a;
        *length = la;
        return false;
    }
    uint64_t low = a < b ? a : b;
    // Takes the larger end, since the range that starts later may lie inside the other: [100, 150)
    // with [110, 115) still ends at 150.
    uint64_t high = a + la > b + lb ? a + la : b + lb;
    *offset = low;
    *length = high - low;
    return true;
}

uint32_t sq_misc_add_capped(uint32_t a, uint32_t b, uint32_t cap) {
    // Added in 64 bits so that the carry survives: 4294967295 + 1 is compared as 4294967296 and
    // yields the cap.
    uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum > cap || sum > UINT32_MAX ? cap : static_cast<uint32_t>(sum);
}

// Compares instead of subtracting, because an unsigned difference wraps: 0 - 1 would look like a
// large positive number.
int sq_misc_compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- Reports -----------------------------------------------------------------------------

void sq_misc_start_time(sq_misc_time_t *record) {
    // The two clocks are read one after the other so that they mark the same moment; the skew test
    // depends on that.
    datetime_tv_now(&record->start);
    record->clock_us = datetime_clock_us();
}

void sq_misc_write_run_time(o_stream_t *stream, uint64_t *warnings, const sq_misc_time_t *record) {
    if (sq_misc_is_quiet())
        return;
    uint64_t now = datetime_clock_us();
    // The clock values are unsigned, so subtracting a later start would wrap to a huge running
    // time. Such a run is shown as 0.00 seconds and counted as skew.
    bool backwards = now < record->clock_us;
    double running = backwards ? 0.0 : static_cast<double>(now - record->clock_us) / 1000000.0;
    datetime_tv_t end;
    datetime_tv_now(&end);
    char started[DATETIME_TEXT_SIZE];
    char ended[DATETIME_TEXT_SIZE];
    datetime_format(record->start.datetime, started);
    datetime_format(end.datetime, ended);
    o_stream_printf(stream, "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n", started,
                    record->start.microseconds / 1000, ended, end.microseconds / 1000, running);
    bool skew = backwards;
    // The wall clock is compared only when both dates are valid. A wall difference of 12.0 seconds
    // against 10.5 running is 1.5 apart and gives the warning.
    if (!skew && datetime_is_valid(record->start.datetime) && datetime_is_valid(end.datetime))
        skew = std::fabs(datetime_tv_difference(&end, &record->start) - running) > 1.0;
    if (skew) {
        o_stream_write_string(stream, "W: Clock skew detected.\n");
        if (warnings != nullptr)
            ++*warnings;
    }
}

void sq_misc_write_memory_used(o_stream_t *stream) {
    if (sq_misc_is_quiet())
        return;
    // The division drops the remainder, so 1535 bytes are shown as 1K.
    o_stream_printf(stream, "Total memory malloced was %lluK.\n",
                    static_cast<unsigned long long>(mem_bank_peak_bytes(mem_get_default_bank()) / 1024));
}

// The quiet flag is tested after the switch, so an unknown mode asserts even while output is
// suppressed.
void sq_misc_write_index_cache_mode(o_stream_t *stream, int64_t mode) {
    const char *text = nullptr;
    switch (mode) {
    case 0:
        text = "Accessing index directly on disk.";
        break;
    case 1:
        return;
    case 2:
    case 3:
        text = "Loading entire index into memory.";
        break;
    case 4:
        text = "Accessing index directly on ramdisk.";
        break;
    default:
        TL_FAIL("Unknown index cache mode.");
        return;
    }
    if (!sq_misc_is_quiet())
        o_stream_printf(stream, "%s\n", text);
}

bool sq_misc_format_counts(char *text, const sq_blob_store_counters *counters,
                           const sq_blob_stitch_counters *stitch) {
    // Appending starts at the existing terminator, so the caller must pass a valid string, empty
    // or not. With b 5, md 2 and c set, an empty text becomes " B5 MD2 C". After a false result
    // the pieces that did fit remain.
    uwide used = std::strlen(text);
    if (!append_counter(text, &used, "B", counters->b))
        return false;
    // The order of this table is the order of the text. The 32-bit u is widened to share the value
    // type.
    const struct {
        const char *letters;
        uint64_t value;
    } pieces[] = {{"N", counters->n}, {"MD", counters->md}, {"H", counters->h},
                  {"P", counters->p}, {"NL", counters->nl}, {"U", counters->u}};
    for (const auto &piece : pieces) {
        if (piece.value != 0 && !append_counter(text, &used, piece.letters, piece.value))
            return false;
    }
    if (counters->c && !append_piece(text, &used, " C"))
        return false;
    if (stitch->s != 0 && !append_counter(text, &used, "S", stitch->s))
        return false;
    if (stitch->r != 0 && !append_counter(text, &used, "R", stitch->r))
        return false;
    return true;
}

// ---- Files and threads -----------------------------------------------------------------

errstack_t *sq_misc_read_cluster_list(o_stream_t *stream, dg_tuple_t *diagnostics, const char *name,
                                      array_t **out) {
    // Reads line by line, trims, parses and collects the numbers, then settles file, rope and
    // array at one common end. Duplicates are kept and the order is that of the file.
    TL_ASSERT(name != nullptr, "filename is NULL.");
    TL_ASSERT(out != nullptr, "pp_array is NULL.");
    if (name == nullptr || out == nullptr)
        return nullptr;
    *out = nullptr;
    file_t *file = nullptr;
    errstack_t *error = sq_wrap_file_open(nullptr, nullptr, false, name, FILE_RDONLY | FILE_TEXT, &file);
    if (error != nullptr)
        return error;
    array_t *numbers = array_create(sizeof(uint32_t));
    rope_t *rope = rope_create(nullptr);
    uint32_t bad = 0;
    for (uint32_t line = 1;; ++line) {
        rope_set_string(rope, "");
        error = sq_wrap_file_read_line(nullptr, nullptr, false, file, line, rope, CLUSTER_LIST_LINE_MAX);
        // An empty rope without an error ends the loop. A blank line still holds its line ending
        // at this point, so it is skipped further down instead.
        if (error != nullptr || rope_is_empty(rope))
            break;
        std::string text(rope_get_string(rope), rope_get_length(rope));
        std::string kept;
        for (char c : text) {
            if (c != '\n' && c != '\r')
                kept += c;
        }
        // The strip functions shorten the characters in place and leave the std::string's length
        // behind; each resize brings it back to the terminator.
        tl_string_strip_trailing_blanks(kept.data());
        kept.resize(std::strlen(kept.c_str()));
        tl_string_strip_leading_blanks(kept.data());
        kept.resize(std::strlen(kept.c_str()));
        if (kept.empty())
            continue;
        // A signed 64-bit value lets 0, -3 and 4294967296 parse and then be reported as out of
        // range, not as parse errors.
        int64_t value = 0;
        const char *complaint = nullptr;
        if (tl_string_to_i64(kept.c_str(), &value) != nullptr)
            complaint = "Parse error";
        else if (value < 1 || value > static_cast<int64_t>(UINT32_MAX))
            complaint = "Out of range";
        if (complaint != nullptr) {
            o_stream_printf(stream, "S: Error parsing cluster number (\"%s\") at line %u: %s.\n", kept.c_str(), line,
                            complaint);
            if (diagnostics != nullptr)
                ++diagnostics->severe;
            ++bad;
            // Going on after a bad line lets one run report the later ones too.
            continue;
        }
        auto number = static_cast<uint32_t>(value);
        array_append(numbers, &number);
    }
    rope_destroy(rope);
    // The file is closed after a read error as well, and both results are combined into one error.
    error = es_keep_first(error, sq_wrap_file_close(false, file));
    if (bad > 0) {
        // Bad entries take precedence: an error from reading or closing is destroyed before it is
        // replaced.
        if (error != nullptr)
            es_destroy(error);
        error = es_create(-1, "Invalid entries in cluster list file.");
    }
    // A file without numbers is not an error: the array is freed and null is returned with *out
    // still null, so callers must test *out too.
    if (error != nullptr || array_get_length(numbers) == 0) {
        array_destroy(numbers);
        return error;
    }
    *out = numbers;
    return nullptr;
}

// Every thread gets the same argument and no index, so dividing the work is up to the function and
// what the argument points to.
errstack_t *sq_misc_run_threads(sq_misc_thread_function_t function, void *argument, const char *name,
                                uint64_t count) {
    TL_ASSERT(count >= 1 && count <= SQ_MISC_THREADS_MAX, "Thread count boundary check.");
    TL_ASSERT(name != nullptr && std::strlen(name) <= SQ_MISC_THREAD_NAME_MAX, "Thread name length check.");
    if (count < 1 || count > SQ_MISC_THREADS_MAX || name == nullptr || std::strlen(name) > SQ_MISC_THREAD_NAME_MAX)
        return nullptr;
    tl_thread_t *threads[SQ_MISC_THREADS_MAX];
    uint64_t started = 0;
    // Read once, so a change of the limit during the loop takes effect with the next call.
    uint32_t limit = g_thread_start_limit.load();
    for (uint64_t i = 0; i < count; ++i) {
        if (started >= limit)
            break;
        // Thread names are cut to what the system keeps.
        std::string thread_name = std::string(name) + "_" + std::to_string(i);
        // With a name of 10 characters and an index up to 999, the full name has at most 14
        // characters before the cut.
        thread_name.resize(std::min<size_t>(thread_name.size(), TL_THREAD_NAME_SIZE - 1));
        tl_thread_t *thread = nullptr;
        errstack_t *error = sq_wrap_thread_start(nullptr, function, argument, thread_name.c_str(), &thread);
        // A failed start is not reported; it ends the loop, and the threads already running carry
        // on with the work.
        if (error != nullptr) {
            es_destroy(error);
            break;
        }
        threads[started++] = thread;
    }
    // Only the first started slots of the array were written, so the loop must not run to count.
    // After it no thread still uses the argument.
    for (uint64_t i = 0; i < started; ++i)
        tl_thread_join(threads[i]);
    // If 3 of 8 threads started, the result is still null, and the caller is not told the number.
    if (started > 0)
        return nullptr;
    return es_create(SQ_ERROR_RESOURCE_LIMIT, "Cannot start any \"%s\" threads.", name);
}

void sq_misc_test_limit_thread_starts(uint32_t limit) { g_thread_start_limit.store(limit); }
