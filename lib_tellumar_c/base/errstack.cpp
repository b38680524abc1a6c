/*
 * Builds, joins, renders and parses error stacks whose records and entries are equal-sized frames
 * of one process-wide pool. es_initialise must run first; after that take_frame and return_frame
 * are the way frames enter and leave use, both under the pool mutex. The creating functions make
 * an empty record with new_stack, format each text into its own frame with make_entry and hand it
 * over with append_entry. es_format is the one renderer, shared by es_text, es_print and the leak
 * dump, and es_parse rebuilds a stack from its wire style. es_finalise dumps leaks, frees the
 * remaining frames and resets the pool.
 */
#include "base/errstack.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/progparam.h"
#include "low/low_log.h"
#include "memory/mem_slab.h"
#include "memory/mem_thin.h"
#include "platform/plat_error.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "errstack";

// new_stack places the record in a single frame, so a larger record would run into the
// neighbouring frame.
static_assert(sizeof(errstack_t) <= ES_FRAME_SIZE, "an error stack must fit in one pool frame");

namespace {

constexpr const char *kWireSeparator = "\n-\n";
constexpr size_t kWireSeparatorLength = 3;
// 252 characters, three dots and the terminator fill the 256 bytes of a frame exactly.
constexpr uwide kEntryCut = 252;  // characters kept before "..." in an over-long entry

// The process-wide frame pool.
struct es_pool_t {
    // All members are empty or NULL while the pool does not exist, and es_finalise restores that
    // state so that es_initialise can run again.
    uint8_t *region = nullptr;
    mem_slab_t *slab = nullptr;
    tl_mutex_t *mutex = nullptr;
    uwide high_water = 0;
};

es_pool_t g_pool;
// Written once without a lock: at most a duplicate message can result.
std::atomic<bool> g_high_water_written{false};

void *take_frame() {
    TL_ASSERT(g_pool.slab != nullptr, "errstack package not initialised.");
    // The test is repeated after the assertion so that, should execution go on, the caller gets
    // NULL instead of a locked NULL mutex. The creating functions pass that NULL on.
    if (g_pool.slab == nullptr)
        return nullptr;
    tl_mutex_lock(g_pool.mutex);
    void *frame = mem_slab_alloc_frames(g_pool.slab, 1);
    // The count is read under the same lock as the allocation. It therefore grows by one frame per
    // caller and cannot jump over the mark, which is why a test for equality is enough below.
    uwide in_use = mem_slab_used_frames(g_pool.slab);
    tl_mutex_unlock(g_pool.mutex);

    // The message is written after the unlock, so other threads do not wait for the log. The flag
    // is not reset by es_finalise, so a process normally logs this once, even if the pool is made
    // again.
    if (in_use == g_pool.high_water && !g_high_water_written.load(std::memory_order_relaxed)) {
        g_high_water_written.store(true, std::memory_order_relaxed);
        low_log_printf(LOG_LEVEL_WARNING, progparam_program_name(), "Error stack high water mark hit: %llu.",
                       static_cast<unsigned long long>(g_pool.high_water));
    }
    TL_ASSERT(frame != nullptr, "Error stack memory exhausted.");
    return frame;
}

void return_frame(void *frame) {
    tl_mutex_lock(g_pool.mutex);
    mem_slab_free(g_pool.slab, frame);
    tl_mutex_unlock(g_pool.mutex);
}

// Replaces each maximal run of CR and LF by one blank, in place.
void collapse_line_breaks(char *text) {
    // The output never overtakes the input because each step writes one character for at least one
    // read. "a\r\n\nb" becomes "a b". Entries without line breaks are also what keeps the wire
    // separator from appearing inside an entry.
    char *out = text;
    for (const char *in = text; *in != '\0';) {
        if (*in == '\r' || *in == '\n') {
            while (*in == '\r' || *in == '\n')
                ++in;
            *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// A new entry frame holding the formatted text (see the header for the rules).
char *make_entry(const char *format, va_list args) {
    char *entry = static_cast<char *>(take_frame());
    if (entry == nullptr)
        return nullptr;
    // vsnprintf returns the length the whole text would need: 255 still fits with the terminator,
    // while 256 or more means it was cut and the marker is written over the tail.
    int n = std::vsnprintf(entry, ES_FRAME_SIZE, format, args);
    if (n < 0) {
        std::memcpy(entry, "...", 4);  // nothing trustworthy was written
    } else if (static_cast<uwide>(n) >= ES_FRAME_SIZE) {
        std::memcpy(entry + kEntryCut, "...", 4);
    }
    // Runs after the cut, so the limit applies to the raw text and an entry may end up shorter
    // than the limit once its line breaks are merged.
    collapse_line_breaks(entry);
    return entry;
}

char *make_entry_f(const char *format, ...) TL_PRINTF(1, 2);
char *make_entry_f(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *entry = make_entry(format, args);
    va_end(args);
    return entry;
}

// A new stack with no entries yet.
errstack_t *new_stack(int32_t code) {
    auto *stack = static_cast<errstack_t *>(take_frame());
    if (stack == nullptr)
        return nullptr;
    // A reused frame still holds old bytes. Zeroing sets the count to 0 and the cached text to
    // NULL, which append_entry, es_text and es_destroy rely on.
    std::memset(stack, 0, ES_FRAME_SIZE);
    stack->magic1 = ES_MAGIC1;
    stack->code = code;
    stack->magic2 = ES_MAGIC2;
    return stack;
}

// Appends an entry frame, or returns it to the pool when the stack is full.
const char *append_entry(errstack_t *stack, char *entry) {
    // Takes over the entry frame in every case. Without a frame the stack stays as it was, so it
    // can hold fewer entries than were requested.
    if (entry == nullptr)
        return "";
    if (stack->count >= ES_MAX_ENTRIES) {
        return_frame(entry);
        TL_FAIL("Error stack full!");
        return "";
    }
    stack->entries[stack->count++] = entry;
    return entry;
}

// A stack of the error's code with the system's text and then the formatted text.
errstack_t *create_from_error(int error, const char *format, va_list args) {
    errstack_t *stack = new_stack(os_error_to_code(error));
    if (stack == nullptr)
        return nullptr;
    // The system's text is passed through "%s" so that a percent sign in it is not read as a
    // conversion. It is copied into a frame at once, before another os_error_text call can
    // overwrite the thread's buffer.
    append_entry(stack, make_entry_f("%s", os_error_text(error)));
    append_entry(stack, make_entry(format, args));
    return stack;
}

errstack_t *create_reference(int error, const char *reference) {
    errstack_t *stack = new_stack(os_error_to_code(error));
    if (stack == nullptr)
        return nullptr;
    append_entry(stack, make_entry_f("Internal reference %s.", reference != nullptr ? reference : "NULL"));
    append_entry(stack, make_entry_f("%s", os_error_text(error)));
    return stack;
}

// Whether a frame in use holds a stack. Besides both magic words, the count and the
// entry pointers must be sound: an entry frame's text (which a peer may choose) can
// hold the magic words too, and must not be rendered as a stack.
bool looks_like_stack(const errstack_t *stack) {
    if (stack->magic1 != ES_MAGIC1 || stack->magic2 != ES_MAGIC2 || stack->count > ES_MAX_ENTRIES)
        return false;
    for (uwide i = 0; i < stack->count; ++i) {
        const char *entry = stack->entries[i];
        // The order matters: the pointer must lie in the pool before its offset is taken, it must
        // then be the start of a frame, and only then is the frame searched for a terminator.
        if (!mem_slab_contains(g_pool.slab, entry) ||
            static_cast<uwide>(reinterpret_cast<const uint8_t *>(entry) - g_pool.region) % ES_FRAME_SIZE != 0 ||
            std::memchr(entry, '\0', ES_FRAME_SIZE) == nullptr)
            return false;
    }
    return true;
}

// Bounded writer of es_format: takes at most `limit` characters.
struct text_writer_t {
    // limit leaves out the terminator, which es_format adds itself. length never exceeds limit, so
    // the room computed in put cannot wrap.
    char *buffer;
    uwide limit;
    uwide length;

    void put(const char *text, uwide n) {
        uwide room = limit - length;
        if (n > room)
            n = room;
        std::memcpy(buffer + length, text, n);
        length += n;
    }
    void put(const char *text) { put(text, std::strlen(text)); }
    void blanks(uwide n) {
        for (uwide i = 0; i < n && length < limit; ++i)
            buffer[length++] = ' ';
    }
};

}  // namespace

// ---- Creating -------------------------------------------------------------

errstack_t *es_vcreate(int32_t code, const char *format, va_list args) {
    errstack_t *stack = new_stack(code);
    if (stack == nullptr)
        return nullptr;
    append_entry(stack, make_entry(format, args));
    return stack;
}

errstack_t *es_create(int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *stack = es_vcreate(code, format, args);
    va_end(args);
    return stack;
}

errstack_t *es_create_os(const char *format, ...) {
    int error = os_error_get();  // before anything can change it
    va_list args;
    va_start(args, format);
    errstack_t *stack = create_from_error(error, format, args);
    va_end(args);
    return stack;
}

errstack_t *es_create_socket(const char *format, ...) {
    int error = os_error_get_socket();
    va_list args;
    va_start(args, format);
    errstack_t *stack = create_from_error(error, format, args);
    va_end(args);
    return stack;
}

errstack_t *es_vcreate_os_code(int error, const char *format, va_list args) {
    return create_from_error(error, format, args);
}

errstack_t *es_create_os_code(int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *stack = create_from_error(error, format, args);
    va_end(args);
    return stack;
}

// errno is read as an argument, before create_reference takes a frame and could change it.
errstack_t *es_create_reference(const char *reference) { return create_reference(os_error_get(), reference); }

errstack_t *es_create_reference_os_code(int error, const char *reference) {
    return create_reference(error, reference);
}

// The cached text is not copied; the copy renders its own when es_text first needs it. If frames
// run out midway, the copy keeps the entries made so far.
errstack_t *es_copy(const errstack_t *stack) {
    es_check(stack);
    errstack_t *copy = new_stack(stack->code);
    if (copy == nullptr)
        return nullptr;
    for (uwide i = 0; i < stack->count; ++i) {
        auto *entry = static_cast<char *>(take_frame());
        if (entry == nullptr)
            break;
        std::memcpy(entry, stack->entries[i], ES_FRAME_SIZE);
        // The count grows only once the frame is filled, so the copy never lists an entry without
        // contents.
        copy->entries[copy->count++] = entry;
    }
    return copy;
}

// ---- Adding and reading ---------------------------------------------------

const char *es_vpush(errstack_t *stack, const char *format, va_list args) {
    es_check(stack);
    if (stack->count >= ES_MAX_ENTRIES) {  // before a frame is taken
        TL_FAIL("Error stack full!");
        return "";
    }
    return append_entry(stack, make_entry(format, args));
}

const char *es_push(errstack_t *stack, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *text = es_vpush(stack, format, args);
    va_end(args);
    return text;
}

errstack_t *es_push_or_create(errstack_t *stack, int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Only one branch runs, so args is consumed once, as a va_list requires.
    if (stack != nullptr)
        es_vpush(stack, format, args);
    else
        stack = es_vcreate(code, format, args);
    va_end(args);
    return stack;
}

int32_t es_get_code(const errstack_t *stack) {
    es_check(stack);
    return stack->code;
}

int32_t es_get_code_or_zero(const errstack_t *stack) { return stack == nullptr ? 0 : es_get_code(stack); }

void es_set_code(errstack_t *stack, int32_t code) {
    es_check(stack);
    stack->code = code;
}

errstack_t *es_keep_first(errstack_t *first, errstack_t *second) {
    if (first == nullptr)
        return second;
    if (second != nullptr)
        es_destroy(second);
    return first;
}

errstack_t *es_keep_with_code(errstack_t *first, errstack_t *second, int32_t code) {
    if (first == nullptr || second == nullptr)
        return first != nullptr ? first : second;
    // With code 50005, a first stack of 50000 gives way to a second of 50005. If both or neither
    // have the code, the first is kept.
    if (es_get_code(second) == code && es_get_code(first) != code) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}

errstack_t *es_keep_without_code(errstack_t *first, errstack_t *second, int32_t code) {
    if (first == nullptr || second == nullptr)
        return first != nullptr ? first : second;
    // With code 10017, a first stack of 10017 gives way to a second of 11. If both are 10017, the
    // first is kept.
    if (es_get_code(first) == code && es_get_code(second) != code) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}

bool es_equal(const errstack_t *a, const errstack_t *b) {
    es_check(a);
    es_check(b);
    // Equal counts are settled here, so the loop can index both entry arrays with one bound. The
    // cached texts play no part.
    if (a->code != b->code || a->count != b->count)
        return false;
    for (uwide i = 0; i < a->count; ++i) {
        if (std::strcmp(a->entries[i], b->entries[i]) != 0)
            return false;
    }
    return true;
}

void es_check(const errstack_t *stack) {
    TL_ASSERT(stack != nullptr, "Error stack is NULL.");
    if (stack == nullptr)
        return;
    TL_ASSERT(stack->magic1 == ES_MAGIC1, "Error stack magic1.");
    TL_ASSERT(stack->magic2 == ES_MAGIC2, "Error stack magic2.");
    TL_ASSERT(stack->count <= ES_MAX_ENTRIES, "Error stack too deep.");
}

void es_destroy(errstack_t *stack) {
    es_check(stack);
    if (stack == nullptr)
        return;
    // The dead words go in before any frame is returned, so es_check on a stale pointer asserts
    // for as long as the frame still holds them.
    stack->magic1 = ES_DEAD1;
    stack->magic2 = ES_DEAD2;
    // The count is capped again so that a damaged record cannot lead the loop past the entries
    // array.
    uwide count = stack->count <= ES_MAX_ENTRIES ? stack->count : ES_MAX_ENTRIES;
    for (uwide i = 0; i < count; ++i)
        return_frame(stack->entries[i]);
    if (stack->text != nullptr)
        rope_destroy(stack->text);
    // The record goes back last, because its entry pointers and cached text are read from it until
    // here.
    return_frame(stack);
}

// ---- Text forms -----------------------------------------------------------

void es_format(const errstack_t *stack, char *buffer, uwide size, uwide *length, uint32_t style) {
    es_check(stack);
    TL_ASSERT(length != nullptr, "NULL stored pointer.");
    TL_ASSERT(buffer != nullptr, "NULL buffer.");
    TL_ASSERT(size >= 1, "Buffer size is 0.");
    if (stack == nullptr || length == nullptr || buffer == nullptr || size == 0)
        return;

    // A style outside 1 to 4 is not refused: it leaves all three choices at their defaults, which
    // gives oldest first, no separator and a final newline.
    bool newest_first = style == ES_STYLE_LINES || style == ES_STYLE_ONE_LINE || style == ES_STYLE_LINES_NO_NEWLINE;
    bool indented = style == ES_STYLE_LINES || style == ES_STYLE_LINES_NO_NEWLINE;
    const char *separator = "";
    if (indented)
        separator = "\n";
    else if (style == ES_STYLE_WIRE)
        separator = kWireSeparator;
    else if (style == ES_STYLE_ONE_LINE)
        separator = " ";
    bool final_newline = style != ES_STYLE_WIRE && style != ES_STYLE_ONE_LINE && style != ES_STYLE_LINES_NO_NEWLINE;

    // One byte is held back for the terminator. Text beyond the limit is dropped without a sign,
    // and the stored length is that of the cut text.
    text_writer_t out{buffer, size - 1, 0};
    uwide count = stack->count <= ES_MAX_ENTRIES ? stack->count : ES_MAX_ENTRIES;
    for (uwide line = 0; line < count; ++line) {
        const char *entry = stack->entries[newest_first ? count - 1 - line : line];
        // A line break inside an entry would look like the start of another entry in the line
        // styles and could form a separator in the wire style.
        TL_ASSERT(std::strchr(entry, '\n') == nullptr, "Newline character found in error stack entry.");
        if (line > 0) {
            out.put(separator);
            if (indented)
                out.blanks(5 + 2 * (line - 1));
        }
        out.put(entry);
    }
    if (final_newline)
        out.put("\n");
    buffer[out.length] = '\0';
    *length = out.length;
}

// Twenty full entries in wire style take 20 * 255 + 19 * 3 = 5157 characters and fit. In style 1
// the indents and newlines bring the same stack to 5557, so its end is cut.
uwide es_text_size(uint32_t style) { return style >= ES_STYLE_LINES && style <= ES_STYLE_LINES_NO_NEWLINE ? ES_TEXT_SIZE : 0; }

const char *es_text(errstack_t *stack, uint32_t style) {
    es_check(stack);
    uwide size = es_text_size(style);
    TL_ASSERT(size != 0, "Unknown error stack text format.");
    if (stack == nullptr || size == 0)
        return "";
    // The previous call cut the rope down to its text, so it must be brought back to full length
    // before es_format may write size bytes again.
    if (stack->text == nullptr)
        stack->text = rope_create_length(size - 1);
    else
        rope_set_length(stack->text, size - 1);
    uwide length = 0;
    es_format(stack, rope_get_string(stack->text), size, &length, style);
    rope_truncate(stack->text, length);
    return rope_get_string(stack->text);
}

void es_print(const errstack_t *stack) {
    // A local buffer is used instead of es_text, so printing needs no rope and leaves the stack
    // unchanged.
    char text[ES_TEXT_SIZE];
    uwide length = 0;
    es_format(stack, text, sizeof text, &length, ES_STYLE_LINES);
    std::fputs(text, stderr);
}

errstack_t *es_parse(uint32_t style, const char *text) {
    if (style == ES_STYLE_LINES || style == ES_STYLE_ONE_LINE || style == ES_STYLE_LINES_NO_NEWLINE) {
        TL_FAIL("Unimplemented deserialisation.");
        return nullptr;
    }
    // Only the wire style can be read back. The line styles are refused above with a message of
    // their own.
    if (style != ES_STYLE_WIRE) {
        TL_FAIL("Unknown error stack text format.");
        return nullptr;
    }
    TL_ASSERT(text != nullptr, "NULL text.");
    if (text == nullptr)
        return nullptr;

    errstack_t *stack = nullptr;
    const char *piece = text;
    do {
        const char *end = std::strstr(piece, kWireSeparator);
        // A piece is capped at 256 characters and not at 255, so that make_entry still sees an
        // over-long text and marks it with "...".
        size_t n = end != nullptr ? static_cast<size_t>(end - piece) : std::strlen(piece);
        // More than a frame is cut anyway; the bound also keeps the precision an int.
        int precision = static_cast<int>(n < ES_FRAME_SIZE ? n : ES_FRAME_SIZE);
        // The text comes from a peer: entries past the 20th are dropped, not asserted.
        if (stack == nullptr) {
            // A piece has no terminator of its own, so the precision marks its end. Going through
            // "%.*s" also keeps percent signs in the peer's text from acting as conversions.
            stack = es_create(ES_CODE_PARSED, "%.*s", precision, piece);
        } else if (stack->count < ES_MAX_ENTRIES) {
            es_push(stack, "%.*s", precision, piece);
        }
        // "a\n-\nb" gives the entries "a" and "b". After a final separator piece points at the
        // terminator and the loop ends, while an empty text still passes once and gives one empty
        // entry.
        piece = end != nullptr ? end + kWireSeparatorLength : nullptr;
    } while (piece != nullptr && *piece != '\0');
    return stack;
}

// ---- Pool -----------------------------------------------------------------

void es_initialise() {
    TL_ASSERT(g_pool.region == nullptr && g_pool.mutex == nullptr, "errstack package already initialised.");
    if (g_pool.region != nullptr || g_pool.mutex != nullptr)
        return;
    // Zeroed without a memset: a process touches the few frames it uses, not 20 MiB at
    // every start.
    g_pool.region = static_cast<uint8_t *>(mem_alloc_zeroed(ES_POOL_SIZE));
    // take_frame tests only the slab but also needs the mutex, which is made after it, so no other
    // thread may create a stack until this function returns.
    g_pool.slab = mem_slab_create(g_pool.region, ES_POOL_SIZE, ES_FRAME_SIZE);
    g_pool.mutex = tl_mutex_create("errstack", false, TL_MUTEX_RANK_NONE);
    // 90 % of the frames, in single precision: 73,728 of 81,920.
    float mark = static_cast<float>(mem_slab_frame_count(g_pool.slab)) * 0.9f;
    g_pool.high_water = static_cast<uwide>(mark);
}

bool es_is_initialised() { return g_pool.region != nullptr; }

void es_finalise() {
    if (g_pool.slab == nullptr)
        return;
    // The dump must come first, while the frames, the slab and the mutex still exist.
    es_leak_dump();
    // The walk goes on from a frame that the body has just freed, so mem_slab_next_allocated has
    // to accept such a frame as its position.
    for (void *frame = mem_slab_next_allocated(g_pool.slab, nullptr); frame != nullptr;
         frame = mem_slab_next_allocated(g_pool.slab, frame)) {
        mem_slab_free(g_pool.slab, frame);
    }
    // The slab was built over the region, so it is taken down before that memory is freed.
    mem_slab_destroy(g_pool.slab, nullptr);
    mem_free(g_pool.region);
    tl_mutex_destroy(g_pool.mutex);
    // Resetting to the empty state makes es_is_initialised false and lets take_frame assert again.
    g_pool = es_pool_t{};
}

// Counts records and entries alike: one stack with two entries uses 3 frames, which
// es_bytes_in_use reports as 768 bytes.
uwide es_frames_in_use() {
    if (g_pool.slab == nullptr)
        return 0;
    tl_mutex_lock(g_pool.mutex);
    uwide in_use = mem_slab_used_frames(g_pool.slab);
    tl_mutex_unlock(g_pool.mutex);
    return in_use;
}

uwide es_bytes_in_use() { return es_frames_in_use() * ES_FRAME_SIZE; }

bool es_leak_dump() {
    if (g_pool.slab == nullptr)
        return false;
    bool found = false;
    char text[ES_TEXT_SIZE];
    // The lock keeps frames from being taken or returned during the walk. Nothing inside the loop
    // may create or destroy an error stack, since that would lock the same mutex again.
    tl_mutex_lock(g_pool.mutex);
    for (void *frame = mem_slab_next_allocated(g_pool.slab, nullptr); frame != nullptr;
         frame = mem_slab_next_allocated(g_pool.slab, frame)) {
        const auto *stack = static_cast<const errstack_t *>(frame);
        // Entry frames are also in use and are passed over here; their text appears with the stack
        // that owns them.
        if (!looks_like_stack(stack))
            continue;
        found = true;
        uwide length = 0;
        es_format(stack, text, sizeof text, &length, ES_STYLE_LINES);
        low_log_printf(LOG_LEVEL_WARNING, progparam_event_source(),
                       "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                       "es_leak_dump: Dumping errstack\n%s",
                       text);
    }
    tl_mutex_unlock(g_pool.mutex);
    return found;
}

// The text argument has no name because nothing is written to it.
void es_dump(const void *stack, char *) { es_check(static_cast<const errstack_t *>(stack)); }

// ---- Operating-system errors ----------------------------------------------

int32_t os_error_to_code(int error) {
    switch (error) {
    // A stack made while errno is 0 therefore carries code 0, the same value es_get_code_or_zero
    // gives for no stack at all.
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
        return TL_ERROR_NOT_FOUND;
    case EEXIST:
        return TL_ERROR_EXISTS;
    case ENOSPC:
    case EDQUOT:
        return TL_ERROR_DISK_FULL;
    case ENOMEM:
        return TL_ERROR_OUT_OF_RESOURCES;
    default:
        return TL_ERROR_GENERAL;
    }
}

const char *os_error_text(int error) {
    // This number belongs to the library and not to the system, so it is answered before the
    // platform is asked. os_error_to_code has no case for it and gives TL_ERROR_GENERAL.
    if (error == TL_ERROR_FAILURE_POINT)
        return "Failure point triggered";
    // One buffer per thread lets the text be returned without an owner and keeps threads from
    // overwriting each other's message.
    thread_local char buffer[ES_FRAME_SIZE];
    const char *text = plat_error_text(error, buffer, sizeof buffer);
    if (text == nullptr)
        return "<<OS did not provide an error message>>";
    if (text[0] == '\0')
        return "<<OS returned an empty error message>>";
    return text;
}

int os_error_get() { return plat_error_get(); }
void os_error_set(int error) { plat_error_set(error); }
void os_error_clear() { plat_error_set(0); }
// The socket helpers share one value with the plain ones, so setting or clearing either kind
// changes both.
int os_error_get_socket() { return plat_error_get(); }
void os_error_set_socket(int error) { plat_error_set(error); }
void os_error_clear_socket() { plat_error_set(0); }
