/*
 * Splits a path text into four ropes and builds the other operations on that split. The getters
 * parse into a temporary record, copy the wanted fields out and free the record; merging parses
 * two texts, lets the second one's fields win and joins the result. Parsing cuts pieces off in a
 * fixed order, path, version, extension, and what is left is the identifier. The functions for the
 * current directory obtain it with a closing '/' so that it can serve as a pure path part. No
 * state is kept between calls.
 */
#include "files/pathname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "files/file.h"
#include "files/path_syntax.h"
#include "memory/mem_thin.h"
#include "platform/plat_dir.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "pathname";

namespace {

// Offset of the last `c` in [0, n), or n when there is none.
uwide find_last(const char *text, uwide n, char c) {
    // The index is tested before it is decremented, so the body sees n - 1 down to 0 and the
    // unsigned value never wraps inside it. With n == 0 the text is not touched, which allows a
    // NULL text of length 0.
    for (uwide i = n; i-- > 0;)
        if (text[i] == c)
            return i;
    return n;
}

// An empty range counts as all digits, so a bare ';' at the end is a version: "name;" gives the
// identifier "name" and the version ";".
bool all_digits(const char *text, uwide n) {
    for (uwide i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Parses `text` into a new record (the caller destroys it).
pnf_t *parse_new(const char *text, uwide length, char pnip) {
    pnf_t *pnf = pnf_create();
    pnf_parse(pnf, text, length, pnip);
    return pnf;
}

void expect_empty(const rope_t *rope) { TL_ASSERT(rope_is_empty(rope), "Argument rope is not empty."); }

// Puts one field of the parse of `text` (with a path part) into the empty `rope`.
void get_field(const char *text, uwide length, rope_t *rope, rope_t *pnf_t::*field) {
    expect_empty(rope);
    pnf_t *pnf = parse_new(text, length, PN_WITH_PATH);
    // The bytes must reach the caller's rope before the record that owns the source rope is
    // destroyed.
    rope_append_rope(rope, pnf->*field);
    pnf_destroy(pnf);
}

}  // namespace

// All four ropes must exist from the start, because parsing, joining and destroying use each field
// without a NULL test.
pnf_t *pnf_create() {
    auto *pnf = static_cast<pnf_t *>(mem_alloc(sizeof(pnf_t)));
    pnf->pnf_path = rope_create(nullptr);
    pnf->pnf_ident = rope_create(nullptr);
    pnf->pnf_exten = rope_create(nullptr);
    pnf->pnf_vers = rope_create(nullptr);
    return pnf;
}

void pnf_destroy(pnf_t *pnf) {
    if (pnf == nullptr)
        return;
    rope_destroy(pnf->pnf_path);
    rope_destroy(pnf->pnf_ident);
    rope_destroy(pnf->pnf_exten);
    rope_destroy(pnf->pnf_vers);
    mem_free(pnf);
}

// With PN_WITH_PATH, "dir.d/name.tar.gz;12" has its last '/' at 5, so the path is "dir.d/" and 14
// bytes remain. The ';' at 11 is followed by digits, so the version is ";12" and n becomes 11. The
// last stop is at 8, which gives the extension ".gz" and the identifier "name.tar".
void pnf_parse(pnf_t *pnf, const char *text, uwide length, char pnip) {
    TL_ASSERT(text != nullptr || length == 0, "Text is NULL.");
    TL_ASSERT(rope_is_empty(pnf->pnf_path), "pnf_path  is non-empty.");
    TL_ASSERT(rope_is_empty(pnf->pnf_ident), "pnf_ident is non-empty.");
    TL_ASSERT(rope_is_empty(pnf->pnf_exten), "pnf_exten is non-empty.");
    TL_ASSERT(rope_is_empty(pnf->pnf_vers), "pnf_vers  is non-empty.");
    const char *rest = text;
    uwide n = length;
    if (pnip == PN_WITH_PATH) {
        // The path goes first so that stops and semicolons in directory names cannot be taken for
        // an extension or a version.
        uwide slash = find_last(text, length, PATH_SEPARATOR);
        if (slash < length) {
            rope_set_bytes(pnf->pnf_path, text, slash + 1);
            rest = text + slash + 1;
            n = length - slash - 1;
        }
    } else if (pnip != PN_WITHOUT_PATH) {
        TL_FAIL("pnip argument is not legal.");
        return;
    }
    uwide semicolon = find_last(rest, n, ';');
    // Only the last ';' is tried, and other characters after it make it part of the name:
    // "a;1.txt" has no version, the identifier "a;1" and the extension ".txt".
    if (semicolon < n && all_digits(rest + semicolon + 1, n - semicolon - 1)) {
        rope_set_bytes(pnf->pnf_vers, rest + semicolon, n - semicolon);
        n = semicolon;
    }
    // The version is already cut from n, so "a.b;3" gives ".b" and not ".b;3". A leading stop
    // counts too: ".profile" is all extension, with an empty identifier.
    uwide stop = find_last(rest, n, '.');
    if (stop < n) {
        rope_set_bytes(pnf->pnf_exten, rest + stop, n - stop);
        n = stop;
    }
    rope_set_bytes(pnf->pnf_ident, rest, n);
}

// Text already in the rope stays in front of the joined parts, so a caller that wants only the
// join must clear the rope first.
void pnf_join(const pnf_t *pnf, rope_t *rope) {
    rope_append_rope(rope, pnf->pnf_path);
    rope_append_rope(rope, pnf->pnf_ident);
    rope_append_rope(rope, pnf->pnf_exten);
    rope_append_rope(rope, pnf->pnf_vers);
}

void pathname_get_path(const char *text, uwide length, rope_t *rope) {
    get_field(text, length, rope, &pnf_t::pnf_path);
}

void pathname_get_name(const char *text, uwide length, rope_t *rope) {
    expect_empty(rope);
    pnf_t *pnf = parse_new(text, length, PN_WITH_PATH);
    rope_append_rope(rope, pnf->pnf_ident);
    rope_append_rope(rope, pnf->pnf_exten);
    rope_append_rope(rope, pnf->pnf_vers);
    pnf_destroy(pnf);
}

void pathname_get_ident(const char *text, uwide length, rope_t *rope) {
    get_field(text, length, rope, &pnf_t::pnf_ident);
}

void pathname_get_extension(const char *text, uwide length, rope_t *rope) {
    get_field(text, length, rope, &pnf_t::pnf_exten);
}

void pathname_get_version(const char *text, uwide length, rope_t *rope) {
    get_field(text, length, rope, &pnf_t::pnf_vers);
}

// No path is split off, so slashes stay in the parts: "dir/name.c" has the identifier "dir/name",
// and "a.b/c" has the identifier "a" and the extension ".b/c".
void pathname_get_pith(const char *text, uwide length, int kind, rope_t *rope) {
    TL_ASSERT(rope_is_empty(rope), "Argument rope is non-empty.");
    if (kind != PN_PITH_NAME && kind != PN_PITH_IDENT) {
        TL_FAIL("Bad pith kind.");
        return;
    }
    pnf_t *pnf = parse_new(text, length, PN_WITHOUT_PATH);
    rope_append_rope(rope, pnf->pnf_ident);
    if (kind == PN_PITH_NAME) {
        rope_append_rope(rope, pnf->pnf_exten);
        rope_append_rope(rope, pnf->pnf_vers);
    }
    pnf_destroy(pnf);
}

uwide pathname_get_pith_length(const char *text, uwide length, int kind) {
    rope_t *pith = rope_create(nullptr);
    pathname_get_pith(text, length, kind, pith);
    uwide result = rope_get_length(pith);
    rope_destroy(pith);
    return result;
}

// Merging "d.e" over "/a/b.c;1" gives "/a/d.e;1": the version survives because the second text has
// none. An empty part never replaces anything, so a merge cannot remove a part.
void pathname_merge(rope_t *rope, const char *text, uwide length) {
    pnf_t *base = parse_new(rope_get_string(rope), rope_get_length(rope), PN_WITH_PATH);
    pnf_t *over = parse_new(text, length, PN_WITH_PATH);
    rope_t *pnf_t::*const fields[] = {&pnf_t::pnf_path, &pnf_t::pnf_ident, &pnf_t::pnf_exten, &pnf_t::pnf_vers};
    for (rope_t *pnf_t::*field : fields)
        if (!rope_is_empty(over->*field))
            rope_set_rope(base->*field, over->*field);
    // Clearing waits until both parses are done, since the base is read from this rope's own
    // bytes.
    rope_clear(rope);
    pnf_join(base, rope);
    pnf_destroy(over);
    pnf_destroy(base);
}

void pathname_merge_string(rope_t *rope, const char *text) {
    pathname_merge(rope, text, text == nullptr ? 0 : std::strlen(text));
}

bool pathname_get_current_directory(rope_t *rope) {
    expect_empty(rope);
    uwide size = PATH_LENGTH_MAX;
    for (;;) {
        // The rope serves as the output buffer. Its size runs 4096, 8192, 16384, 32768, 65536
        // while the answer is ERANGE; a failure at the last size, or another error, ends the loop
        // with an empty rope.
        rope_set_length(rope, size);
        int error = plat_dir_get_current_directory(rope_get_string(rope), size);
        if (error == 0)
            break;
        if (error != ERANGE || size >= 16 * PATH_LENGTH_MAX) {
            rope_clear(rope);
            return false;
        }
        size *= 2;
    }
    // Until here the length is the buffer size, not that of the text; the checks below depend on
    // the real length.
    rope_sync_length(rope);
    TL_ASSERT(!rope_is_empty(rope), "Result path is of zero length.");
    // "/home" becomes "/home/", while the root "/" is not doubled. The empty test comes first
    // because length - 1 would wrap at 0.
    if (rope_is_empty(rope) || !path_is_separator(rope_get_string(rope)[rope_get_length(rope) - 1]))
        rope_append_char(rope, PATH_SEPARATOR);
    return true;
}

bool pathname_apply_current_directory(rope_t *rope) {
    rope_t *current = rope_create(nullptr);
    bool read = pathname_get_current_directory(current);
    if (read) {
        // The directory ends with '/', so it parses as path only and none of its own name can leak
        // into the result. On failure the caller's rope keeps its text.
        pathname_merge(current, rope_get_string(rope), rope_get_length(rope));
        rope_set_rope(rope, current);
    }
    rope_destroy(current);
    return read;
}

rope_t *pathname_absolute(const char *text) {
    TL_ASSERT(text != nullptr, "Text is NULL.");
    if (!pathname_is_relative(text))
        return rope_create(text);
    // This is plain concatenation, not a merge: "sub/x" becomes the current directory followed by
    // "sub/x", whereas pathname_apply_current_directory leaves such a text as it is.
    rope_t *result = rope_create(nullptr);
    if (!pathname_get_current_directory(result))
        rope_clear(result);
    rope_append_string(result, text);
    return result;
}

bool pathname_is_relative(const char *text) {
    TL_ASSERT(text != nullptr, "Text is NULL.");
    return !path_has_root(text, text == nullptr ? 0 : std::strlen(text));
}

bool pathname_has_name(const char *text) {
    if (text == nullptr)
        return false;
    rope_t *name = rope_create(nullptr);
    pathname_get_name(text, std::strlen(text), name);
    bool has = !rope_is_empty(name);
    rope_destroy(name);
    return has;
}

bool pathname_has_slash(const char *text) {
    TL_ASSERT(text != nullptr, "Text is NULL.");
    return text != nullptr && std::strchr(text, '/') != nullptr;
}

bool pathname_path_begins_with(const char *a, const char *b) {
    if (a == nullptr || b == nullptr)
        return false;
    rope_t *path_a = rope_create(nullptr);
    rope_t *path_b = rope_create(nullptr);
    pathname_get_path(a, std::strlen(a), path_a);
    pathname_get_path(b, std::strlen(b), path_b);
    // Only the path parts count, so "/a/b" and "/a/c/d" compare "/a/" with "/a/c/" and match. The
    // closing '/' keeps "/a/b/" from matching "/a/bc/". The length test keeps memcmp inside the
    // second path.
    bool begins = !rope_is_empty(path_a) && !rope_is_empty(path_b) &&
                  rope_get_length(path_b) >= rope_get_length(path_a) &&
                  std::memcmp(rope_get_data(path_a), rope_get_data(path_b), rope_get_length(path_a)) == 0;
    rope_destroy(path_b);
    rope_destroy(path_a);
    return begins;
}

char *pathname_make_temporary_name(char *buffer) {
    if (buffer == nullptr)
        return nullptr;
    constexpr size_t kSize = 13;
    // The loop ends when the 32-bit number wraps to 0.
    for (uint32_t number = 1; number != 0; ++number) {
        // The caller's 13 bytes cut names from 10000 on to 12 characters.
        char name[32];
        std::snprintf(name, sizeof name, "tmpf%04u.tmp", number);
        // For number 1 the text "tmpf0001.tmp" already ends at index 12; for 10000 this cuts the
        // text to "tmpf10000.tm".
        name[kSize - 1] = '\0';
        std::memcpy(buffer, name, kSize);
        if (!file_can_open(buffer))
            return buffer;
    }
    buffer[0] = '\0';
    return nullptr;
}
