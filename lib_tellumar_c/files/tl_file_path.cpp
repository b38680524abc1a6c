/*
 * Builds and edits file paths held as text in one growable buffer, which sits inside the value at
 * first and moves to the heap once the text outgrows it. Appending goes through small local
 * helpers that reserve room, copy the bytes and then write length and terminator together. Work on
 * an initialised path begins with a light check of the magic words and buffer bookkeeping, and
 * edits that add or cut text finish with a full check that measures the text again. The tests for
 * absolute and network paths only read the text, while canonicalisation shortens it in place. A
 * value has to be initialised before use and finalised afterwards.
 */
#include "files/tl_file_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "files/path_syntax.h"
#include "memory/mem_thin.h"
#include "platform/plat_dir.h"

static constexpr const char *AS_MODULE = "tl_file_path";

namespace {

// The heap pointer alone decides which buffer is current. A pointer taken from here goes stale
// when a reserve moves the text, so code that grows the path fetches it again afterwards.
char *text_of(tl_file_path_t *path) { return path->heap != nullptr ? path->heap : path->inline_buffer; }
const char *text_of(const tl_file_path_t *path) {
    return path->heap != nullptr ? path->heap : path->inline_buffer;
}

// The largest accepted length is UINT32_MAX - 1, so that length + 1, with the terminator, still
// fits 32 bits.
uint32_t checked_length(uwide length) {
    TL_ASSERT(length <= UINT32_MAX - 1, "Integer overflow");
    return static_cast<uint32_t>(length);
}

// Sets the length and the terminator after the text was changed in place.
void set_length(tl_file_path_t *path, uint32_t length) {
    path->length = length;
    text_of(path)[length] = '\0';
}

// `bytes` must lie outside this path's own buffer: the reserve may move the text, and memcpy does
// not allow overlap. `count` excludes the terminator, which set_length writes after the copy.
void append_bytes(tl_file_path_t *path, const char *bytes, uint32_t count) {
    if (count == 0)
        return;
    tl_file_path_reserve(path, count);
    std::memcpy(text_of(path) + path->length, bytes, count);
    set_length(path, path->length + count);
}

void append_char(tl_file_path_t *path, char c) { append_bytes(path, &c, 1); }

// The length test has to come first: for an empty path the index length - 1 would wrap to
// UINT32_MAX.
bool ends_with_separator(const tl_file_path_t *path) {
    return path->length > 0 && path_is_separator(text_of(path)[path->length - 1]);
}

void full_check(const tl_file_path_t *path) { tl_file_path_check(path, TL_CHECK_FULL); }

}  // namespace

// The light form compares a few fields at constant cost; only TL_CHECK_FULL scans the text. NULL
// returns right after its assertion, so no field is read if execution continues.
void tl_file_path_check(const tl_file_path_t *path, uint32_t strength) {
    TL_ASSERT(path != nullptr, "File path is NULL");
    if (path == nullptr)
        return;
    TL_ASSERT(path->magic1 == TL_FILE_PATH_MAGIC1 && path->magic2 == TL_FILE_PATH_MAGIC2,
              "File path magic number mismatch.");
    if (path->heap != nullptr) {
        TL_ASSERT(path->allocated >= TL_FILE_PATH_GROWTH, "File path dynamic, but allocated chars too small.");
        TL_ASSERT(path->allocated % TL_FILE_PATH_GROWTH == 0,
                  "File path dynamic, but allocated chars not multiple of growth.");
    } else {
        TL_ASSERT(path->allocated == 0, "File path static, but dynamic count is not zero.");
    }
    if (strength == TL_CHECK_FULL) {
        // The buffer size bounds strnlen, so a text without a terminator is reported instead of
        // being read past its end. A stored length equal to the limit fails too, because the
        // terminator would have no room.
        uwide limit = path->heap != nullptr ? path->allocated : TL_FILE_PATH_INLINE_SIZE;
        const char *text = text_of(path);
        TL_ASSERT(path->length < limit && strnlen(text, limit) == path->length,
                  "File path stored length disagrees with reality.");
    }
}

// Sets the fields without looking at their old values, so the storage may be uninitialised; a live
// value must be finalised first or its heap buffer is lost. The state has to be complete before
// the append, which checks it.
void tl_file_path_initialise(tl_file_path_t *path, const char *text) {
    TL_ASSERT(path != nullptr, "File path is NULL.");
    if (path == nullptr)
        return;
    path->magic1 = TL_FILE_PATH_MAGIC1;
    path->length = 0;
    path->inline_buffer[0] = '\0';
    path->heap = nullptr;
    path->allocated = 0;
    path->magic2 = TL_FILE_PATH_MAGIC2;
    tl_file_path_append_text(path, text);
}

// The check in front also catches a second finalise, because the dead magic words no longer match
// the live ones.
void tl_file_path_finalise(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    mem_free(path->heap);
    path->heap = nullptr;
    path->allocated = 0;
    path->length = 0;
    path->magic1 = TL_FILE_PATH_DEAD1;
    path->magic2 = TL_FILE_PATH_DEAD2;
}

tl_file_path_t *tl_file_path_create(const char *text) {
    auto *path = static_cast<tl_file_path_t *>(mem_alloc(sizeof(tl_file_path_t)));
    tl_file_path_initialise(path, text);
    return path;
}

// Finalise has to run first: it reads the heap pointer stored inside the record that is freed
// next.
void tl_file_path_destroy(tl_file_path_t *path) {
    tl_file_path_finalise(path);
    mem_free(path);
}

// `text` must not point into this path, whose buffer is released before the new text is copied.
// Unlike tl_file_path_clear, this goes back to the inline buffer until the new text needs more.
void tl_file_path_set(tl_file_path_t *path, const char *text) {
    tl_file_path_finalise(path);
    tl_file_path_initialise(path, text);
}

void tl_file_path_clear(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    set_length(path, 0);
}

const char *tl_file_path_get(const tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    return text_of(path);
}

uint32_t tl_file_path_get_length(const tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    return path->length;
}

// Sizes the buffer for the current length, `extra` and a terminator, leaving text and length
// alone. The inline buffer serves up to 1023 characters. At 1024 the heap takes over: 1025 bytes
// round up to 3 * 512 = 1536. A heap buffer that is already large enough is kept.
void tl_file_path_reserve(tl_file_path_t *path, uint32_t extra) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    uint32_t needed = checked_length(static_cast<uwide>(path->length) + extra);
    if (path->heap == nullptr && needed < TL_FILE_PATH_INLINE_SIZE)
        return;
    uwide bytes = static_cast<uwide>(needed) + 1;
    uwide size = (bytes + TL_FILE_PATH_GROWTH - 1) / TL_FILE_PATH_GROWTH * TL_FILE_PATH_GROWTH;
    // Rounding up can push a length that passed checked_length over the 32-bit limit, and
    // `allocated` has only 32 bits.
    TL_ASSERT(size <= UINT32_MAX, "Integer overflow");
    if (path->heap != nullptr && size <= path->allocated)
        return;
    if (path->heap == nullptr) {
        auto *heap = static_cast<char *>(mem_alloc(size));
        std::memcpy(heap, path->inline_buffer, path->length + 1);
        path->inline_buffer[0] = '\0';
        path->heap = heap;
    } else {
        // mem_realloc works through a pointer to void *, so the char * is passed as a copy and
        // stored back afterwards.
        void *grown = path->heap;
        mem_realloc(&grown, size);
        path->heap = static_cast<char *>(grown);
    }
    path->allocated = static_cast<uint32_t>(size);
}

void tl_file_path_append_text(tl_file_path_t *path, const char *text) {
    TL_ASSERT(path != nullptr, "File path is NULL.");
    if (path == nullptr)
        return;
    tl_file_path_check(path, TL_CHECK_LIGHT);
    if (text != nullptr)
        append_bytes(path, text, checked_length(std::strlen(text)));
    full_check(path);
}

void tl_file_path_prepend(tl_file_path_t *path, const char *text) {
    TL_ASSERT(path != nullptr, "NULL file path supplied.");
    if (path == nullptr)
        return;
    tl_file_path_check(path, TL_CHECK_LIGHT);
    if (text == nullptr || text[0] == '\0')
        return;
    uint32_t count = checked_length(std::strlen(text));
    tl_file_path_reserve(path, count);
    // Fetched only now, because the reserve may have moved the text.
    char *buffer = text_of(path);
    // Old and new place can overlap, hence memmove. The + 1 takes the terminator along: putting
    // "/x/" before "ab" moves 3 bytes up by 3.
    std::memmove(buffer + count, buffer, path->length + 1);
    std::memcpy(buffer, text, count);
    path->length += count;
    full_check(path);
}

void tl_file_path_add_separator(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    TL_ASSERT(path->length > 0, "File path is empty.");
    if (!ends_with_separator(path))
        append_char(path, PATH_SEPARATOR);
    full_check(path);
}

bool tl_file_path_ends_with_separator(const tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    return ends_with_separator(path);
}

// A separator is added only when neither side has one: "a" with "b" and "a" with "/b" both give
// "a/b". When both sides have one, both stay, so "a/" with "/b" gives "a//b". An empty component
// still adds the separator and turns "a" into "a/".
uint32_t tl_file_path_append_component(tl_file_path_t *path, const char *component) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    TL_ASSERT(component != nullptr, "Component is NULL.");
    if (component == nullptr)
        return path->length;
    if (path->length > 0 && !ends_with_separator(path) && !path_is_separator(component[0]))
        append_char(path, PATH_SEPARATOR);
    append_bytes(path, component, checked_length(std::strlen(component)));
    full_check(path);
    return path->length;
}

// A separator that ends the component serves as the final one, so "b" and "b/" both turn "a" into
// "a/b/".
uint32_t tl_file_path_append_directory(tl_file_path_t *path, const char *component) {
    tl_file_path_append_component(path, component);
    if (path->length > 0 && !ends_with_separator(path))
        append_char(path, PATH_SEPARATOR);
    full_check(path);
    return path->length;
}

void tl_file_path_append_printf(tl_file_path_t *path, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tl_file_path_append_vprintf(path, format, args);
    va_end(args);
}

// Formats twice, first to measure and then into the buffer. No argument may point into this path,
// because the added separator and the reserve change or move its text before the second pass. An
// empty result still leaves the added separator behind.
void tl_file_path_append_vprintf(tl_file_path_t *path, const char *format, va_list args) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    if (path->length > 0 && !ends_with_separator(path))
        append_char(path, PATH_SEPARATOR);
    // vsnprintf uses up the va_list it is given, so measuring works on a copy and `args` stays
    // fresh for the real pass.
    va_list measure;
    va_copy(measure, args);
    int count = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    TL_ASSERT(count >= 0, "Formatting failed.");
    if (count <= 0)
        return;
    tl_file_path_reserve(path, static_cast<uint32_t>(count));
    char *buffer = text_of(path);
    std::vsnprintf(buffer + path->length, static_cast<size_t>(count) + 1, format, args);
    path->length += static_cast<uint32_t>(count);
    full_check(path);
}

// "dir", "name" and either "ext" or ".ext" give "dir/name.ext". The parts must not point into this
// path, whose text is emptied before they are copied. If all are missing, the old text is left as
// it was.
void tl_file_path_compose(tl_file_path_t *path, const char *directory, const char *name, const char *extension) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    bool has_directory = directory != nullptr && directory[0] != '\0';
    bool has_name = name != nullptr && name[0] != '\0';
    bool has_extension = extension != nullptr && extension[0] != '\0';
    if (!has_directory && !has_name && !has_extension) {
        TL_FAIL("All path components are NULL or empty strings. This is certainly wrong.");
        return;
    }
    set_length(path, 0);
    if (has_directory) {
        append_bytes(path, directory, checked_length(std::strlen(directory)));
        if (!ends_with_separator(path))
            append_char(path, PATH_SEPARATOR);
    }
    if (has_name)
        append_bytes(path, name, checked_length(std::strlen(name)));
    if (has_extension) {
        if (extension[0] != '.')
            append_char(path, '.');
        append_bytes(path, extension, checked_length(std::strlen(extension)));
    }
    full_check(path);
}

// `last` must be a different path, because it is emptied before this one is read. The tail is
// copied out before the cut, which writes a terminator over its first character.
void tl_file_path_split_last(tl_file_path_t *path, tl_file_path_t *last) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    tl_file_path_t scratch;
    tl_file_path_t *out = last;
    if (out == nullptr) {
        tl_file_path_initialise(&scratch, nullptr);
        out = &scratch;
    }
    tl_file_path_clear(out);
    uint32_t length = path->length;
    const char *text = text_of(path);
    // From the second-to-last character, so a final '/' stays with the component.
    uint32_t cut = 0;
    // The decrement in the condition makes length - 2 the first index tested. For "/a/b/" that is
    // 3; the separator at 2 sets `cut` to 3, so "b/" moves out and "/a/" stays. Without a match
    // `cut` stays 0 and the whole text moves.
    for (uint32_t i = length >= 2 ? length - 1 : 0; i-- > 0;) {
        if (path_is_separator(text[i])) {
            cut = i + 1;
            break;
        }
    }
    // A '/' at the first character is the root: it stays as the path unless it is
    // the whole text.
    append_bytes(out, text + cut, length - cut);
    set_length(path, cut);
    full_check(path);
    full_check(out);
    if (out == &scratch)
        tl_file_path_finalise(&scratch);
}

// The search is not limited to the last component: "/a.b/c" yields ".b/c". `extension` must be a
// different path, since it is emptied before the search.
void tl_file_path_get_extension(const tl_file_path_t *path, tl_file_path_t *extension) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    tl_file_path_clear(extension);
    const char *text = text_of(path);
    const char *stop = std::strrchr(text, '.');
    if (stop != nullptr)
        append_bytes(extension, stop, path->length - static_cast<uint32_t>(stop - text));
    full_check(extension);
}

bool tl_file_path_equal(const tl_file_path_t *a, const tl_file_path_t *b) {
    tl_file_path_check(a, TL_CHECK_LIGHT);
    tl_file_path_check(b, TL_CHECK_LIGHT);
    if (a == b)
        return true;
    return a->length == b->length && std::memcmp(text_of(a), text_of(b), a->length) == 0;
}

void tl_file_path_normalise_separators(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    // '/' is the only separator here; '\' is an ordinary name character.
    full_check(path);
}

bool tl_file_path_has_drive(const char *text, uwide length) {
    TL_ASSERT(text != nullptr, "NULL string supplied.");
    return path_has_root(text, length);
}

// Looks at no more than `length` characters, so the text needs no terminator. "//h/s" passes;
// "//h" is too short, and "//host" lacks the later separator.
bool tl_file_path_is_unc(const char *text, uwide length) {
    TL_ASSERT(text != nullptr, "NULL string supplied.");
    if (text == nullptr || length <= 3)
        return false;
    auto letter = static_cast<unsigned char>(text[2]);
    if (!path_is_separator(text[0]) || !path_is_separator(text[1]) ||
        !((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
        return false;
    return std::memchr(text + 3, PATH_SEPARATOR, length - 3) != nullptr;
}

bool tl_file_path_is_absolute(const tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    const char *text = text_of(path);
    uint32_t length = path->length;
    if (length < PATH_ROOT_LENGTH + 1)
        return false;
    // Full stops after the root are skipped, so "/.x" counts as absolute because of the 'x'.
    // "//h/s" stops at its second separator here and is accepted by the network test below.
    if (tl_file_path_has_drive(text, length)) {
        uint32_t i = PATH_ROOT_LENGTH;
        while (i < length && text[i] == '.')
            ++i;
        if (i < length && !path_is_separator(text[i]))
            return true;
    }
    return tl_file_path_is_unc(text, length);
}

// A trailing separator counts too: "/a/b" and "/a/" both give 2. For "//h/s" counting starts at
// the second character, which also gives 2.
uint32_t tl_file_path_get_depth(const tl_file_path_t *path) {
    if (!tl_file_path_is_absolute(path))
        return 0;
    const char *text = text_of(path);
    uint32_t from = tl_file_path_is_unc(text, path->length) ? 1 : 0;
    uint32_t separators = 0;
    for (uint32_t i = from; i < path->length; ++i)
        if (path_is_separator(text[i]))
            ++separators;
    return separators;
}

void tl_file_path_set_current_directory(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    auto *buffer = static_cast<char *>(mem_alloc(TL_FILE_PATH_CWD_SIZE));
    int error = plat_dir_get_current_directory(buffer, TL_FILE_PATH_CWD_SIZE);
    if (error != 0) {
        if (error == ERANGE)
            TL_FAIL("Current working directory too long for tl_file_path");
        else
            TL_FAIL("Current working directory cannot be read (errno %d).", error);
        // Gives the strlen below a terminated text after a failed query.
        buffer[0] = '\0';
    }
    set_length(path, 0);
    append_bytes(path, buffer, checked_length(std::strlen(buffer)));
    mem_free(buffer);
    // The root directory already ends with a separator and must not get a second one.
    if (!ends_with_separator(path))
        append_char(path, PATH_SEPARATOR);
    full_check(path);
}

// The current directory arrives with its final separator, so a plain prepend is enough: "x" under
// "/home/u" becomes "/home/u/x". An empty path becomes the current directory itself.
void tl_file_path_make_absolute(tl_file_path_t *path) {
    if (tl_file_path_is_absolute(path))
        return;
    tl_file_path_t current;
    tl_file_path_initialise(&current, nullptr);
    tl_file_path_set_current_directory(&current);
    tl_file_path_prepend(path, tl_file_path_get(&current));
    tl_file_path_finalise(&current);
    full_check(path);
}

void tl_file_path_canonicalise(tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    // No alternate separator to convert on this platform.
    char *text = text_of(path);
    uint32_t length = path->length;
    // Settled once, before a removal can change the start of the text.
    bool unc = tl_file_path_is_unc(text, length);
    uint32_t i = 0;
    while (i < length) {
        if (!path_is_separator(text[i])) {
            ++i;
            continue;
        }
        uint32_t rest = length - i - 1;  // characters after the separator
        if (rest >= 1 && path_is_separator(text[i + 1])) {
            // Only the pair at the very start of a network path is kept. Stepping onto its second
            // separator lets that one be tested like the others.
            if (i == 0 && unc) {
                ++i;
                continue;
            }
            // `i` stays put after this removal and the next one, so the same separator is tested
            // again and runs such as "///" or "/././" shrink step by step.
            length = tl_file_path_remove_chars(text, length, i + 1, 1);
            continue;
        }
        if (rest >= 2 && text[i + 1] == '.' && path_is_separator(text[i + 2])) {
            length = tl_file_path_remove_chars(text, length, i + 1, 2);
            continue;
        }
        // A separator at index 0 has no component before it to cancel, so a leading "/../" stays.
        // The closing separator is required, so ".." at the very end stays as well.
        if (rest >= 3 && i != 0 && text[i + 1] == '.' && text[i + 2] == '.' && path_is_separator(text[i + 3])) {
            // The component before this separator starts after the previous one (or
            // at the start of the text); it goes together with "../".
            uint32_t previous = i;
            while (previous > 0 && !path_is_separator(text[previous - 1]))
                --previous;
            uint32_t start = previous;  // first character of the preceding component
            if (i - start == 2 && text[start] == '.' && text[start + 1] == '.') {
                ++i;  // "../../" climbs twice: nothing to cancel
                continue;
            }
            // In "/a/../b", `i` is 2 and `start` is 1, so the 5 characters "a/../" go and "/b"
            // remains.
            length = tl_file_path_remove_chars(text, length, start, i + 4 - start);
            // Steps back to the separator before the removed component, because the joined text
            // can match again: "/a/b/../../c" becomes "/a/../c" and then "/c".
            i = start > 0 ? start - 1 : 0;
            continue;
        }
        ++i;
    }
    path->length = length;
    full_check(path);
}

bool tl_file_path_is_valid(const tl_file_path_t *path) {
    tl_file_path_check(path, TL_CHECK_LIGHT);
    return tl_file_path_text_is_valid(text_of(path));
}

bool tl_file_path_text_is_valid(const char *text) {
    TL_ASSERT(text != nullptr, "NULL path supplied.");
    // Turning the empty text away here keeps the index length - 1 below valid.
    if (text == nullptr || text[0] == '\0' || text[0] == ' ' || text[0] == '-')
        return false;
    uwide length = std::strlen(text);
    if (text[length - 1] == '.')
        return false;
    for (uwide i = 0; i < length; ++i) {
        auto byte = static_cast<signed char>(text[i]);
        if (byte < 0x20)  // bytes at or above 0x80 are negative here
            return false;
    }
    return true;
}

// Works on raw text, so a caller editing a path has to store the returned length itself. A count
// reaching past the end is cut to what is left. Removing 1 character at 3 from "/a//b" moves 2
// bytes, the 'b' and the terminator.
uint32_t tl_file_path_remove_chars(char *text, uint32_t length, uint32_t position, uint32_t count) {
    TL_ASSERT(text != nullptr, "NULL path supplied.");
    TL_ASSERT(count != 0, "Attempt to remove no characters.");
    TL_ASSERT(position < length, "Attempt to remove chars not in string.");
    if (text == nullptr || count == 0 || position >= length)
        return length;
    if (count > length - position)
        count = length - position;
    std::memmove(text + position, text + position + count, length - position - count + 1);
    return length - count;
}
