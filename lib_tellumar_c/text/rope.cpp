/*
 * Implements a byte string whose heap buffer is resized to an exact fit when its length changes,
 * with a terminator after the last byte. Inserts, appends, deletions and replacement go through
 * splice, whole-content setters through set_content and formatted text through rope_vprintf_at;
 * these rely on resize to keep length, buffer size and terminator in step. Sources that overlap
 * the rope are copied aside before its buffer moves. If a failed assertion returns, the operations
 * do nothing or give a shorter or empty result. A record must be initialised before other calls
 * use it, and again after it has been finished.
 */
#include "text/rope.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "rope";

namespace {

// Limits the bytes examined by rope_dump, not the characters shown; unprintable bytes use up the
// limit too.
constexpr uwide kDumpBytes = 65;
constexpr size_t kFormatScratch = 256;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Covers the full length, so inner NULs are part of the view. The view points into the buffer and
// is stale after a resize.
std::string_view bytes_of(const rope_t *rope) { return {rope->buffer, rope->length}; }

// Text up to the first NUL; the terminator at `length` bounds the scan.
std::string_view text_of(const rope_t *rope) { return {rope->buffer, strlen(rope->buffer)}; }

// Touches a to z alone and ignores the locale; bytes above 127 come back unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// a + b as a rope length whose buffer size (length + 1) still fits; asserts otherwise.
bool length_sum(uwide a, uwide b, uwide *sum) {
    // Comparing against the difference avoids a wrapping sum. With a = UWIDE_MAX - 5, b = 4 passes
    // and needs a buffer of UWIDE_MAX bytes, while b = 5 is refused because length + 1 would wrap
    // to 0.
    if (b >= UWIDE_MAX - a) {
        TL_FAIL("Out of memory.");
        return false;
    }
    *sum = a + b;
    return true;
}

// Resizes the buffer to exactly n + 1 bytes and writes the terminator.
void resize(rope_t *rope, uwide n) {
    // An unchanged length skips the reallocation, so the buffer stays where it is, but the
    // terminator below is still rewritten. When growing, the new bytes before the terminator are
    // left undefined.
    if (n != rope->length) {
        if (n == UWIDE_MAX) {
            TL_FAIL("Out of memory.");
            return;
        }
        void *buffer = rope->buffer;
        mem_realloc(&buffer, n + 1);
        rope->buffer = static_cast<char *>(buffer);
        rope->length = n;
    }
    rope->buffer[n] = '\0';
}

// Treats the record as raw storage: an old buffer is not freed, so a live rope must be finished
// first. A length whose buffer size would wrap becomes 0, so callers must go by rope->length
// afterwards and not by the length they asked for.
void init_with(rope_t *rope, uwide length) {
    rope->magic1 = ROPE_MAGIC1;
    rope->buffer = nullptr;
    rope->length = 0;
    rope->magic2 = ROPE_MAGIC2;
    if (length == UWIDE_MAX) {
        TL_FAIL("Out of memory.");
        length = 0;
    }
    rope->buffer = static_cast<char *>(mem_alloc(length + 1));
    rope->length = length;
    rope->buffer[length] = '\0';
}

// The fields are still undefined here; an init function must fill them before the rope is used.
rope_t *new_record() { return static_cast<rope_t *>(mem_alloc(sizeof(rope_t))); }

// A byte range handed in by the caller: a NULL address goes only with length 0.
// False (after the assertion) for a broken pair, which the caller then ignores.
bool bytes_given(const void *address, uwide length) {
    if (address == nullptr && length != 0) {
        TL_FAIL("Address is NULL, but length is not 0.");
        return false;
    }
    return true;
}

// Source bytes that may lie inside the rope's own buffer, which a resize may move
// or an insertion may shift: such a source is copied aside first.
class StableSource {
public:
    // Must be constructed before the buffer is resized or shifted, since both the overlap test and
    // the copy read the old buffer. A null address, meaning zeros to splice, is passed through as
    // null.
    StableSource(const rope_t *rope, const void *address, uwide n) : address_(address) {
        if (n == 0 || address == nullptr)
            return;
        auto *p = static_cast<const char *>(address);
        // std::less gives a total order even for pointers into unrelated objects, which the
        // built-in operator does not promise.
        std::less<const char *> before;
        // The ranges overlap when each starts before the other ends. The + 1 counts the terminator
        // as part of the rope.
        if (before(p, rope->buffer + rope->length + 1) && before(rope->buffer, p + n)) {
            copy_ = mem_alloc(n);
            memcpy(copy_, address, n);
            address_ = copy_;
        }
    }
    ~StableSource() { mem_free(copy_); }
    // Copying is disabled because two objects holding the same copy_ would both free it.
    StableSource(const StableSource &) = delete;
    StableSource &operator=(const StableSource &) = delete;
    const void *get() const { return address_; }

private:
    const void *address_;
    void *copy_ = nullptr;
};

// Replaces `removed` bytes at `offset` (offset + removed within the length) by
// `count` bytes from `address`, or by zeros when `address` is NULL.
void splice(rope_t *rope, uwide offset, uwide removed, const void *address, uwide count) {
    uwide new_length;
    // The offset precondition keeps length - removed from wrapping. Refusal comes before anything
    // is changed, so the rope stays intact.
    if (!length_sum(rope->length - removed, count, &new_length))
        return;
    StableSource source(rope, address, count);
    uwide tail = rope->length - offset - removed;
    // When shrinking, the tail must move down before the resize cuts it off. Replacing 3 bytes at
    // offset 1 of "abcdef" by "X" leaves a tail of 2: "ef" moves from 4 to 2, the length becomes 4
    // and the result is "aXef".
    if (count < removed) {
        memmove(rope->buffer + offset + count, rope->buffer + offset + removed, tail);
        resize(rope, new_length);
    } else {
        // When growing, room must exist before the tail moves up. Inserting "XY" at offset 1 of
        // "abc" resizes to 5, moves "bc" from 1 to 3 and gives "aXYbc". With equal counts the
        // resize keeps the buffer and the tail stays in place.
        resize(rope, new_length);
        memmove(rope->buffer + offset + count, rope->buffer + offset + removed, tail);
    }
    if (count == 0)
        return;
    if (source.get() != nullptr)
        memcpy(rope->buffer + offset, source.get(), count);
    else
        memset(rope->buffer + offset, 0, count);
}

void set_content(rope_t *rope, const void *address, uwide length) {
    // Copied aside first because resize may move or cut the buffer that the source points into.
    StableSource source(rope, address, length);
    resize(rope, length);
    if (length != 0)
        memcpy(rope->buffer, source.get(), length);
}

// memcmp compares unsigned bytes, and its result is reduced to -1 or 1. For "ab" against "abc" the
// first 2 bytes tie, so the lengths decide and the result is -1.
int compare_bytes(const char *a, uwide n, const char *b, uwide m) {
    int order = memcmp(a, b, n < m ? n : m);
    if (order != 0)
        return order < 0 ? -1 : 1;
    return n < m ? -1 : (n > m ? 1 : 0);
}

int64_t index_or_none(size_t position) {
    return position == std::string_view::npos ? -1 : static_cast<int64_t>(position);
}

}  // namespace

// ---- Construction ---------------------------------------------------------

rope_t *rope_create(const char *text) {
    rope_t *rope = new_record();
    rope_init_string(rope, text);
    return rope;
}

void rope_init_string(rope_t *rope, const char *text) {
    text = or_empty(text);
    rope_init_bytes(rope, text, strlen(text));
}

rope_t *rope_create_bytes(const void *address, uwide length) {
    rope_t *rope = new_record();
    rope_init_bytes(rope, address, length);
    return rope;
}

void rope_init_bytes(rope_t *rope, const void *address, uwide length) {
    if (!bytes_given(address, length))
        length = 0;
    init_with(rope, length);
    // Uses the stored length, since init_with may have reduced it to 0. The test also keeps a null
    // address away from memcpy.
    if (rope->length != 0)
        memcpy(rope->buffer, address, rope->length);
}

rope_t *rope_create_length(uwide length) {
    rope_t *rope = new_record();
    rope_init_length(rope, length);
    return rope;
}

uint8_t *rope_init_length(rope_t *rope, uwide length) {
    init_with(rope, length);
    return reinterpret_cast<uint8_t *>(rope->buffer);
}

rope_t *rope_copy(const rope_t *source) { return rope_create_bytes(source->buffer, source->length); }

void rope_init_copy(rope_t *rope, const rope_t *source) { rope_init_bytes(rope, source->buffer, source->length); }

rope_t *rope_substring(const rope_t *rope, uwide start, uwide count) {
    // An empty rope has no valid start, so even start 0 fails on it.
    if (start >= rope->length) {
        TL_FAIL("Index is too large.");
        return rope_create_length(0);
    }
    // The check above makes the subtraction safe from wrapping, which start + count would not be.
    // For "hello" with start 3 and count 5, the count is cut to 2 and the result is "lo".
    if (count > rope->length - start) {
        TL_FAIL("Length too long.");
        count = rope->length - start;
    }
    return rope_create_bytes(rope->buffer + start, count);
}

rope_t *rope_create_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope_t *rope = rope_create_vprintf(format, args);
    va_end(args);
    return rope;
}

rope_t *rope_create_vprintf(const char *format, va_list args) {
    // The null pointer tells rope_vprintf_at to create the rope. It is still null on return if the
    // core gave up before that point, so the result can be null.
    rope_t *rope = nullptr;
    rope_vprintf_at(&rope, 0, format, args);
    return rope;
}

// ---- Destruction ----------------------------------------------------------

void rope_destroy(rope_t *rope) {
    if (rope == nullptr)
        return;
    rope_fini(rope);
    mem_free(rope);
}

// Leaves the record itself in place, for ropes embedded in other storage; rope_destroy adds the
// release of a heap record.
void rope_fini(rope_t *rope) {
    mem_free(rope->buffer);
    rope->buffer = nullptr;
    rope->length = 0;
    rope->magic1 = ROPE_DEAD1;
    rope->magic2 = ROPE_DEAD2;
}

void rope_destroy_into(rope_t *source, rope_t *destination) {
    // Without this test the shared buffer would be freed and then kept as the destination's
    // content.
    if (source == destination)
        return;
    mem_free(destination->buffer);
    // The buffer changes owner without copying its bytes, so pointers into the source's text now
    // belong to the destination. The source record is freed below and must have come from the
    // heap.
    destination->buffer = source->buffer;
    destination->length = source->length;
    source->buffer = nullptr;
    source->length = 0;
    source->magic1 = ROPE_DEAD1;
    source->magic2 = ROPE_DEAD2;
    mem_free(source);
}

void rope_check(const rope_t *rope, uint32_t check_strength) {
    TL_ASSERT(rope != nullptr, "NULL.");
    TL_ASSERT(rope->magic1 == ROPE_MAGIC1, "MAG1");
    TL_ASSERT(rope->magic2 == ROPE_MAGIC2, "MAG2");
    switch (check_strength) {
        case TL_CHECK_LIGHT:
            return;
        // Medium and full run the same checks. The terminator test reads the buffer at the stored
        // length, so it comes after the null test.
        case TL_CHECK_MEDIUM:
        case TL_CHECK_FULL:
            TL_ASSERT(rope->buffer != nullptr, "Buffer is NULL.");
            TL_ASSERT(rope->buffer[rope->length] == '\0', "Rope is not terminated.");
            return;
        default:
            TL_FAIL("Unknown checking strength.");
    }
}

// ---- Setting the whole content --------------------------------------------

void rope_set_char(rope_t *rope, char c) { set_content(rope, &c, 1); }

void rope_set_bytes(rope_t *rope, const void *address, uwide length) {
    if (bytes_given(address, length))
        set_content(rope, address, length);
}

void rope_set_string(rope_t *rope, const char *text) {
    text = or_empty(text);
    set_content(rope, text, strlen(text));
}

void rope_set_rope(rope_t *rope, const rope_t *source) {
    // A rope set to itself already has the right content, and skipping it saves the temporary copy
    // that set_content would make.
    if (source != rope)
        set_content(rope, source->buffer, source->length);
}

void rope_printf(rope_t *rope, const char *format, ...) {
    va_list args;
    va_start(args, format);
    rope_vprintf_at(&rope, 0, format, args);
    va_end(args);
    // Cuts the text at its first NUL, for instance one written by %c with 0. rope_append_printf
    // and rope_create_printf do not do this and keep such bytes.
    rope_sync_length(rope);
}

// ---- Appending and inserting ----------------------------------------------

void rope_append_char(rope_t *rope, char c) { splice(rope, rope->length, 0, &c, 1); }

void rope_append_bytes(rope_t *rope, const void *address, uwide length) {
    if (bytes_given(address, length))
        splice(rope, rope->length, 0, address, length);
}

void rope_append_string(rope_t *rope, const char *text) {
    text = or_empty(text);
    splice(rope, rope->length, 0, text, strlen(text));
}

void rope_append_rope(rope_t *rope, const rope_t *source) {
    // Also works when source is the rope itself: the pointer and length are taken before splice
    // changes them, and the overlapping bytes are copied aside, so "ab" becomes "abab".
    splice(rope, rope->length, 0, source->buffer, source->length);
}

void rope_append_printf(rope_t *rope, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The old length is the write offset, so the existing text is kept in front of the new.
    rope_vprintf_at(&rope, rope->length, format, args);
    va_end(args);
}

void rope_prepend_char(rope_t *rope, char c) { splice(rope, 0, 0, &c, 1); }

void rope_prepend_bytes(rope_t *rope, const void *address, uwide length) {
    if (bytes_given(address, length))
        splice(rope, 0, 0, address, length);
}

void rope_prepend_string(rope_t *rope, const char *text) {
    text = or_empty(text);
    splice(rope, 0, 0, text, strlen(text));
}

void rope_prepend_rope(rope_t *rope, const rope_t *source) { splice(rope, 0, 0, source->buffer, source->length); }

void rope_insert_string(rope_t *rope, uwide offset, const char *text) {
    if (offset > rope->length) {
        TL_FAIL("Offset is bigger than rope's length.");
        return;
    }
    text = or_empty(text);
    splice(rope, offset, 0, text, strlen(text));
}

void rope_insert_zeros(rope_t *rope, uwide offset, uwide count) {
    if (count == 0)
        return;
    if (offset > rope->length) {
        TL_FAIL("Out of bounds.");
        return;
    }
    // The null address makes splice fill the gap with zeros.
    splice(rope, offset, 0, nullptr, count);
}

void rope_write_at(rope_t *rope, uwide offset, const void *address, uwide count) {
    uwide end;
    if (!bytes_given(address, count) || !length_sum(offset, count, &end))
        return;
    // Must precede the resize, which may move a source lying in this rope.
    StableSource source(rope, address, count);
    // Writing inside the rope does not shorten it. With length 5, offset 8 and count 2 it grows to
    // 10 and bytes 5 to 7 stay undefined; a count of 0 past the end still grows it to the offset.
    if (end > rope->length)
        resize(rope, end);
    if (count != 0)
        memcpy(rope->buffer + offset, source.get(), count);
}

void rope_put_bytes(rope_t *rope, uwide offset, const void *address, uwide count) {
    if (!bytes_given(address, count))
        return;
    // Testing the offset first keeps the subtraction from wrapping, and the form avoids adding
    // offset and count, which could overflow.
    if (offset > rope->length || count > rope->length - offset) {
        TL_FAIL("Out of bounds.");
        return;
    }
    // The buffer is not resized here, so memmove alone copes with a source that overlaps the
    // target.
    if (count != 0)
        memmove(rope->buffer + offset, address, count);
}

void rope_vprintf_at(rope_t **rope, uwide offset, const char *format, va_list args) {
    // Format aside first: an argument may point into the rope, whose buffer moves.
    char scratch[kFormatScratch];
    va_list first;
    // vsnprintf uses up its argument list, so measuring works on a copy and leaves args for a
    // possible second pass.
    va_copy(first, args);
    int measured = vsnprintf(scratch, sizeof scratch, format, first);
    va_end(first);
    // A failed format is handled as empty text, so the rope still ends up cut or grown to the
    // offset.
    if (measured < 0) {
        TL_FAIL("Failed to get string length (got %d).", measured);
        measured = 0;
        scratch[0] = '\0';
    }
    auto n = static_cast<uwide>(measured);
    const char *text = scratch;
    char *heap = nullptr;
    // The measured count leaves out the terminator: 255 characters fit the 256-byte scratch, while
    // 256 were truncated and need a second pass on the heap.
    if (n >= sizeof scratch) {
        heap = static_cast<char *>(mem_alloc(n + 1));
        int written = vsnprintf(heap, n + 1, format, args);
        // The second pass must produce the measured length, or n would no longer describe the
        // text. The rope has not been touched yet, so leaving here keeps it unchanged.
        if (written != measured) {
            mem_free(heap);
            TL_FAIL("Incorrect length.");
            return;
        }
        text = heap;
    }
    uwide end;
    // The end becomes the new length, so old content past it is dropped: writing "XY" at offset 2
    // of "abcdef" gives "abXY". An offset beyond the old length leaves undefined bytes in between.
    if (length_sum(offset, n, &end)) {
        if (*rope == nullptr)
            *rope = rope_create_length(end);
        else
            resize(*rope, end);
        memcpy((*rope)->buffer + offset, text, n);
    }
    mem_free(heap);
}

// ---- Shrinking and editing ------------------------------------------------

void rope_clear(rope_t *rope) { resize(rope, 0); }

void rope_truncate(rope_t *rope, uwide n) {
    if (n < rope->length)
        resize(rope, n);
}

void rope_set_length(rope_t *rope, uwide n) { resize(rope, n); }

void rope_extend(rope_t *rope, uwide n) {
    uwide end;
    if (length_sum(rope->length, n, &end))
        resize(rope, end);
}

bool rope_try_extend(rope_t *rope, uwide n) {
    // The same bound as length_sum but without the assertion, so an oversized request is reported
    // by the return value.
    if (n >= UWIDE_MAX - rope->length)
        return false;
    if (n == 0)
        return true;
    void *buffer = rope->buffer;
    // Works on a local pointer, so the rope's buffer and length are updated after success and not
    // before.
    if (!mem_try_realloc(&buffer, rope->length + n + 1))
        return false;
    rope->buffer = static_cast<char *>(buffer);
    rope->length += n;
    rope->buffer[rope->length] = '\0';
    return true;
}

// The terminator bounds strlen to the current length, so this can shorten the rope but not grow
// it. It suits callers that wrote terminated text straight into the buffer.
void rope_sync_length(rope_t *rope) { resize(rope, strlen(rope->buffer)); }

void rope_remove_head(rope_t *rope, uwide n) {
    if (n > rope->length) {
        TL_FAIL("Not enough bytes.");
        return;
    }
    splice(rope, 0, n, nullptr, 0);
}

void rope_delete(rope_t *rope, uwide offset, uwide count) {
    if (count == 0)
        return;
    // Testing count first keeps length - count from wrapping. With length 5 and count 2, offset 3
    // is the last one accepted.
    if (count > rope->length || offset > rope->length - count) {
        TL_FAIL("Out of bounds.");
        return;
    }
    splice(rope, offset, count, nullptr, 0);
}

void rope_remove_char(rope_t *rope, char c) {
    // The scan ends at the first NUL, so there is no NUL in its range to remove.
    if (c == '\0')
        return;
    uwide text = strlen(rope->buffer);
    uwide kept = 0;
    // Compacts in place: kept does not pass i, so no unread byte is overwritten. Removing 'a' from
    // "banana" leaves "bnn" with kept = 3.
    for (uwide i = 0; i < text; ++i)
        if (rope->buffer[i] != c)
            rope->buffer[kept++] = rope->buffer[i];
    // The resize also drops whatever followed the first NUL; if nothing was removed, those bytes
    // stay.
    if (kept != text)
        resize(rope, kept);
}

void rope_strip_trailing_char(rope_t *rope, char c) {
    uwide n = rope->length;
    // The scan starts from the stored length, so c may be NUL to drop trailing zero bytes. If
    // every byte matches, the rope becomes empty.
    while (n > 0 && rope->buffer[n - 1] == c)
        --n;
    resize(rope, n);
}

void rope_strip_leading_blanks(rope_t *rope) {
    uwide n = 0;
    while (n < rope->length && (rope->buffer[n] == ' ' || rope->buffer[n] == '\t'))
        ++n;
    if (n != 0)
        splice(rope, 0, n, nullptr, 0);
}

void rope_strip_trailing_blanks(rope_t *rope) {
    uwide n = rope->length;
    while (n > 0 && (rope->buffer[n - 1] == ' ' || rope->buffer[n - 1] == '\t'))
        --n;
    resize(rope, n);
}

bool rope_replace(rope_t *rope, const char *old_text, const char *new_text) {
    old_text = or_empty(old_text);
    new_text = or_empty(new_text);
    // The match lies before the first NUL and so within the length, which is what splice requires
    // of offset and removed.
    int64_t at = rope_find_string(rope, old_text);
    if (at < 0)
        return false;
    // An empty old_text matches at 0 and removes nothing, so new_text is put in front. new_text
    // may point into this rope, because splice copies it aside.
    splice(rope, static_cast<uwide>(at), strlen(old_text), new_text, strlen(new_text));
    return true;
}

void rope_escape_xml(rope_t *rope) {
    auto entity = [](char c) -> const char * {
        switch (c) {
            case '"':
                return "&quot;";
            case '&':
                return "&amp;";
            case '\'':
                return "&apos;";
            case '<':
                return "&lt;";
            case '>':
                return "&gt;";
            default:
                return nullptr;
        }
    };
    // One resize, then fill from the back so every byte moves once.
    uwide grown = 0;
    // Counts the extra bytes alone: an entity replaces one character, so a 4-byte entity adds 3.
    for (uwide i = 0; i < rope->length; ++i)
        if (const char *e = entity(rope->buffer[i]))
            grown += strlen(e) - 1;
    if (grown == 0)
        return;
    uwide old_length = rope->length;
    uwide end;
    if (!length_sum(old_length, grown, &end))
        return;
    resize(rope, end);
    // For "a<b" the length goes from 3 to 6: b lands at 5, the 4-byte entity at 1 to 4 and a at 0.
    // The write position stays at or above i, because the gap equals the growth still due in the
    // unread prefix, so unread bytes survive.
    for (uwide i = old_length; i-- > 0;) {
        char c = rope->buffer[i];
        if (const char *e = entity(c)) {
            uwide n = strlen(e);
            end -= n;
            memcpy(rope->buffer + end, e, n);
        } else {
            rope->buffer[--end] = c;
        }
    }
}

void rope_zero(rope_t *rope) { memset(rope->buffer, 0, rope->length); }

// ---- Reading and comparing ------------------------------------------------

uint8_t *rope_get_data(rope_t *rope) { return reinterpret_cast<uint8_t *>(rope->buffer); }
const uint8_t *rope_get_data(const rope_t *rope) { return reinterpret_cast<const uint8_t *>(rope->buffer); }
char *rope_get_string(rope_t *rope) { return rope->buffer; }
const char *rope_get_string(const rope_t *rope) { return rope->buffer; }
uint8_t *rope_get_end(rope_t *rope) { return rope_get_data(rope) + rope->length; }
const uint8_t *rope_get_end(const rope_t *rope) { return rope_get_data(rope) + rope->length; }
uwide rope_get_length(const rope_t *rope) { return rope->length; }
bool rope_is_empty(const rope_t *rope) { return rope->length == 0; }

uint8_t rope_get_byte(const rope_t *rope, uwide index) {
    if (index >= rope->length) {
        TL_FAIL("Index is too large.");
        return 0;
    }
    // The cast gives 0 to 255 even where char is signed. A 0 can therefore be a real byte as well
    // as the result after a failed index check.
    return static_cast<uint8_t>(rope->buffer[index]);
}

// The search stops at the length, so the terminator does not count.
bool rope_has_nul(const rope_t *rope) { return memchr(rope->buffer, 0, rope->length) != nullptr; }

bool rope_equal(const rope_t *a, const rope_t *b, bool ignore_case) {
    if (a->length != b->length)
        return false;
    if (!ignore_case)
        return memcmp(a->buffer, b->buffer, a->length) == 0;
    for (uwide i = 0; i < a->length; ++i)
        if (ascii_upper(a->buffer[i]) != ascii_upper(b->buffer[i]))
            return false;
    return true;
}

bool rope_equal_bytes(const rope_t *rope, const void *address, uwide length) {
    // A broken address and length pair asserts and compares as unequal. The length test comes
    // before memcmp, because an empty range may have a null address.
    return bytes_given(address, length) && rope->length == length && (length == 0 || memcmp(rope->buffer, address, length) == 0);
}

bool rope_equal_string(const rope_t *rope, const char *text) {
    text = or_empty(text);
    return rope_equal_bytes(rope, text, strlen(text));
}

int rope_compare(const rope_t *a, const rope_t *b) {
    return compare_bytes(a->buffer, a->length, b->buffer, b->length);
}

// Searches past inner NULs, unlike rope_find_string. Looking for NUL finds one stored in the rope
// but not the terminator.
int64_t rope_find_char(const rope_t *rope, char c) { return index_or_none(bytes_of(rope).find(c)); }

int64_t rope_find_char_from(const rope_t *rope, uwide position, char c) {
    if (position >= rope->length)
        return -1;
    return index_or_none(bytes_of(rope).find(c, position));
}

int64_t rope_find_last_char(const rope_t *rope, char c) { return index_or_none(bytes_of(rope).rfind(c)); }

int64_t rope_find_string(const rope_t *rope, const char *text) {
    return index_or_none(text_of(rope).find(or_empty(text)));
}

int64_t rope_find_last_string(const rope_t *rope, const char *text) {
    return index_or_none(bytes_of(rope).rfind(or_empty(text)));
}

bool rope_contains(const rope_t *rope, const char *text) { return rope_find_string(rope, text) >= 0; }

void rope_dump(const void *object, char *text) {
    const auto *rope = static_cast<const rope_t *>(object);
    char shown[kDumpBytes + 1];
    uwide n = 0;
    uwide limit = rope->length < kDumpBytes ? rope->length : kDumpBytes;
    for (uwide i = 0; i < limit; ++i) {
        char c = rope->buffer[i];
        // Other bytes are skipped without a substitute, so "a", a line feed and "b" show as "ab".
        // n does not pass i, which leaves room for the terminator in shown.
        if (c >= 0x20 && c <= 0x7E)
            shown[n++] = c;
    }
    shown[n] = '\0';
    as_append_printf(text, "   \"%s\".\n", shown);
}
