/*
 * Builds directory paths from an absolute root plus a stack of component names, and checks the
 * text of both. The root is kept as text ending in a separator, while the components sit in one
 * byte rope as length-prefixed records counted by depth. Push and pop edit the tail of that rope,
 * and the getters walk it from the front to write text into a rope supplied by the caller. A root
 * must be set before a full path is asked for, though relative and display forms work without one.
 */
#include "files/dirpath.h"

#include <cstring>

#include "base/assertion.h"
#include "files/path_syntax.h"
#include "files/pathname.h"
#include "memory/block.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "dirpath";

namespace {

constexpr uint32_t kDead = 0;

// Complaints of one name rule set (directory names or file names).
struct name_rules_t {
    const char *empty;
    const char *nul;
    const char *separator;
    const char *dot;
    const char *dot_dot;
};

constexpr name_rules_t kDirectoryRules = {
    "Directory name is empty.", "Directory name contains a NUL (0) byte.", "Directory name contains a '/'.",
    "Directory name is \".\".", "Directory name is \"..\".",
};

constexpr name_rules_t kFileRules = {
    "Filename is empty.", "Filename contains a NUL (0) byte.", "Filename contains a '/'.", "Filename is \".\".",
    "Filename is \"..\".",
};

// Returns nullptr for a legal name, otherwise the first complaint that applies. The dot tests
// compare the whole length, so "." and ".." are refused while "..." and ".a" pass.
const char *validate(const char *text, uwide length, const name_rules_t &rules) {
    if (length == 0)
        return rules.empty;
    if (std::memchr(text, '\0', length) != nullptr)
        return rules.nul;
    if (std::memchr(text, PATH_SEPARATOR, length) != nullptr)
        return rules.separator;
    if (length == 1 && text[0] == '.')
        return rules.dot;
    if (length == 2 && text[0] == '.' && text[1] == '.')
        return rules.dot_dot;
    return nullptr;
}

// Records are packed without padding, so a length may start at any address. Copying the bytes
// avoids a misaligned read.
uint32_t read_length(const uint8_t *at) {
    uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return length;
}

// Calls `visit(name, length)` for each component in push order.
template <typename Visit>
void for_each_component(const dirpath_t *dirpath, Visit visit) {
    const uint8_t *at = rope_get_data(&dirpath->components);
    for (uwide i = 0; i < dirpath->depth; ++i) {
        uint32_t length = read_length(at);
        visit(reinterpret_cast<const char *>(at + sizeof(uint32_t)), length);
        at += sizeof(uint32_t) + length;
    }
}

void expect_empty(const rope_t *rope) { TL_ASSERT(rope_is_empty(rope), "Argument rope is non-empty."); }

// Every component is followed by a separator, including the last: "usr" and "lib" give "usr/lib/".
// With depth 0 nothing is appended.
void append_relative(const dirpath_t *dirpath, rope_t *rope) {
    for_each_component(dirpath, [rope](const char *name, uint32_t length) {
        rope_append_bytes(rope, name, length);
        rope_append_char(rope, PATH_SEPARATOR);
    });
}

}  // namespace

dirpath_t *dirpath_create() {
    auto *dirpath = static_cast<dirpath_t *>(mem_alloc(sizeof(dirpath_t)));
    dirpath->magic1 = DIRPATH_MAGIC1;
    rope_init_string(&dirpath->root, nullptr);
    dirpath->depth = 0;
    rope_init_string(&dirpath->components, nullptr);
    dirpath->magic2 = DIRPATH_MAGIC2;
    return dirpath;
}

void dirpath_destroy(dirpath_t *dirpath) {
    dirpath_check(dirpath);
    rope_fini(&dirpath->root);
    rope_fini(&dirpath->components);
    // Both markers are overwritten before the memory is released, so that dirpath_check can tell a
    // destroyed object from a live one while the bytes remain untouched.
    dirpath->magic1 = kDead;
    dirpath->magic2 = kDead;
    mem_free(dirpath);
}

// Walks the records to confirm that depth and the component bytes agree. The public functions that
// take a dirpath run it, directly or through another call, before relying on those bytes.
void dirpath_check(const dirpath_t *dirpath) {
    TL_ASSERT(dirpath != nullptr, "Pointer is NULL!");
    if (dirpath == nullptr)
        return;
    TL_ASSERT(dirpath->magic1 == DIRPATH_MAGIC1, "Bad magic1.");
    TL_ASSERT(dirpath->magic2 == DIRPATH_MAGIC2, "Bad magic2.");
    TL_ASSERT(dirpath->depth < DIRPATH_MAX_DEPTH, "Relative path is too deep.");
    const uint8_t *start = rope_get_data(&dirpath->components);
    const uint8_t *end = rope_get_end(&dirpath->components);
    const uint8_t *at = start;
    for (uwide i = 0; i < dirpath->depth; ++i) {
        if (at < start) {
            TL_FAIL("Relpath ptr too low.");
            return;
        }
        // Testing at >= end first keeps the difference positive before the cast to unsigned. It
        // also ensures four bytes remain, so the subtraction in the next test cannot wrap.
        if (at >= end || static_cast<uwide>(end - at) < sizeof(uint32_t)) {
            TL_FAIL("Relpath ptr too high.");
            return;
        }
        uint32_t length = read_length(at);
        if (static_cast<uwide>(end - at) - sizeof(uint32_t) < length) {
            TL_FAIL("Relpath ptr too high.");
            return;
        }
        at += sizeof(uint32_t) + length;
    }
    // Bytes left over after depth records mean that the count and the rope were not changed
    // together.
    TL_ASSERT(at == end, "Relpath ptr (post).");
}

// Returns nullptr if the root is legal, otherwise a complaint. A lone "/" passes as both start and
// end; "/usr" is refused for lacking the final separator.
const char *dirpath_validate_root(const char *text, uwide length) {
    if (text == nullptr || length == 0)
        return "Path must be non-empty.";
    if (!path_has_root(text, length))
        return "Path must start with \"/\".";
    if (!path_is_separator(text[length - 1]))
        return "Path must end with '/'.";
    if (std::memchr(text, '\0', length) != nullptr)
        return "Path contains a NUL (0) byte.";
    return nullptr;
}

const char *dirpath_validate_name(const char *text, uwide length) {
    // A null pointer is treated as length 0, so it yields the "empty" complaint and is never read.
    return validate(text, text == nullptr ? 0 : length, kDirectoryRules);
}

const char *dirpath_validate_file_name(const char *text, uwide length) {
    return validate(text, text == nullptr ? 0 : length, kFileRules);
}

// An illegal root is reported and the previous one stays in place. Components already pushed are
// unaffected by a change of root.
void dirpath_set_root(dirpath_t *dirpath, const char *text, uwide length) {
    dirpath_check(dirpath);
    if (dirpath_validate_root(text, length) != nullptr) {
        TL_FAIL("Illegal absolute path.");
        return;
    }
    rope_set_bytes(&dirpath->root, text, length);
}

void dirpath_get_root(const dirpath_t *dirpath, block_t *block) {
    dirpath_check(dirpath);
    if (rope_is_empty(&dirpath->root))
        block_init(block, nullptr, 0);
    else
        block_init(block, const_cast<uint8_t *>(rope_get_data(&dirpath->root)), rope_get_length(&dirpath->root));
}

// Appends one record, the 32-bit length and then the bytes. The name rules are not applied here;
// dirpath_get_full asserts them when the path is written out.
void dirpath_push(dirpath_t *dirpath, const char *name, uwide length) {
    dirpath_check(dirpath);
    TL_ASSERT(name != nullptr || length == 0, "Name is NULL.");
    TL_ASSERT(length <= UINT32_MAX, "Name is too long.");
    auto stored = static_cast<uint32_t>(length);
    rope_append_bytes(&dirpath->components, &stored, sizeof stored);
    rope_append_bytes(&dirpath->components, name, length);
    ++dirpath->depth;
}

void dirpath_pop(dirpath_t *dirpath) {
    dirpath_check(dirpath);
    if (dirpath->depth == 0) {
        TL_FAIL("Zero length path.");
        return;
    }
    const uint8_t *start = rope_get_data(&dirpath->components);
    const uint8_t *last = start;
    // Records hold no link backwards, so the last one is found by skipping depth - 1 records from
    // the front. With "usr" and "lib", last stops at offset 7 and truncating there leaves just
    // "usr".
    for (uwide i = 0; i + 1 < dirpath->depth; ++i)
        last += sizeof(uint32_t) + read_length(last);
    rope_truncate(&dirpath->components, static_cast<uwide>(last - start));
    --dirpath->depth;
}

uwide dirpath_get_depth(const dirpath_t *dirpath) {
    dirpath_check(dirpath);
    return dirpath->depth;
}

uwide dirpath_get_root_depth(const dirpath_t *dirpath) {
    dirpath_check(dirpath);
    uwide separators = 0;
    for (uwide i = 0; i < rope_get_length(&dirpath->root); ++i)
        if (path_is_separator(rope_get_string(&dirpath->root)[i]))
            ++separators;
    // The leading separator does not count as a level: "/" gives 0 and "/usr/lib/" has three
    // separators and gives 2. An unset root also gives 0, without wrapping below zero.
    return separators == 0 ? 0 : separators - 1;
}

// Index counts from 1, the earliest pushed component, up to depth. An index outside that range
// gives an empty block.
void dirpath_get_component(const dirpath_t *dirpath, uwide index, block_t *block) {
    dirpath_check(dirpath);
    if (index == 0 || index > dirpath->depth) {
        TL_FAIL("Index is out of range.");
        block_init(block, nullptr, 0);
        return;
    }
    const uint8_t *at = rope_get_data(&dirpath->components);
    for (uwide i = 1; i < index; ++i)
        at += sizeof(uint32_t) + read_length(at);
    uint32_t length = read_length(at);
    block_init(block, length == 0 ? nullptr : const_cast<uint8_t *>(at + sizeof(uint32_t)), length);
}

void dirpath_get_relative(const dirpath_t *dirpath, rope_t *rope) {
    dirpath_check(dirpath);
    expect_empty(rope);
    append_relative(dirpath, rope);
}

void dirpath_clear_relative(dirpath_t *dirpath) {
    dirpath_check(dirpath);
    // The rope and the depth must be reset together, or the next dirpath_check would find them in
    // disagreement.
    rope_clear(&dirpath->components);
    dirpath->depth = 0;
}

void dirpath_get_full(const dirpath_t *dirpath, rope_t *rope) {
    dirpath_check(dirpath);
    expect_empty(rope);
    TL_ASSERT(!rope_is_empty(&dirpath->root), "Absolute path is empty.");
    TL_ASSERT(dirpath_validate_root(rope_get_string(&dirpath->root), rope_get_length(&dirpath->root)) == nullptr,
              "Bad absolute path.");
    // All components are checked before anything is written to the output rope.
    for_each_component(dirpath, [](const char *name, uint32_t length) {
        TL_ASSERT(dirpath_validate_name(name, length) == nullptr, "Bad relative path.");
    });
    rope_append_rope(rope, &dirpath->root);
    append_relative(dirpath, rope);
}

// Turns "/usr/lib/" into "/usr/lib" by cutting the final separator from the full path.
void dirpath_get_full_no_separator(const dirpath_t *dirpath, rope_t *rope) {
    dirpath_get_full(dirpath, rope);
    uwide length = rope_get_length(rope);
    if (length == 0 || !path_is_separator(rope_get_string(rope)[length - 1])) {
        TL_FAIL("Expecting a trailing slash.");
        return;
    }
    rope_truncate(rope, length - 1);
    // The root alone would vanish: it is written as the root followed by ".".
    if (rope_is_empty(rope)) {
        rope_append_string(rope, PATH_ROOT);
        rope_append_char(rope, '.');
    }
}

void dirpath_get_file(const dirpath_t *dirpath, const char *name, uwide length, rope_t *rope) {
    // The name is checked first, so an illegal one leaves the output rope untouched. Since the
    // full path already ends in a separator, the name can be appended directly.
    if (dirpath_validate_file_name(name, length) != nullptr) {
        TL_FAIL("Bad block arg.");
        return;
    }
    dirpath_get_full(dirpath, rope);
    rope_append_bytes(rope, name, length);
}

// Unlike dirpath_get_full, this accepts an unset root and does not check the names. Without a root
// to show, "usr" and "lib" read "#/usr/lib/".
void dirpath_get_display(const dirpath_t *dirpath, bool with_root, rope_t *rope) {
    dirpath_check(dirpath);
    expect_empty(rope);
    if (!with_root || rope_is_empty(&dirpath->root)) {
        rope_append_char(rope, '#');
        rope_append_char(rope, PATH_SEPARATOR);
    } else {
        rope_append_rope(rope, &dirpath->root);
    }
    append_relative(dirpath, rope);
}

bool dirpath_root_contains(const char *a, uwide a_length, const char *b, uwide b_length) {
    TL_ASSERT(a != nullptr && a_length != 0, "Arg1.0");
    TL_ASSERT(b != nullptr && b_length != 0, "Arg2.0");
    TL_ASSERT(dirpath_validate_root(a, a_length) == nullptr, "Arg1.");
    TL_ASSERT(dirpath_validate_root(b, b_length) == nullptr, "Arg2.");
    if (a == nullptr || b == nullptr)
        return false;
    // A byte prefix test is enough because a ends in a separator, which forces the match to stop
    // at a component boundary: "/usr/" contains "/usr/lib/" but not "/usrlocal/". Equal roots
    // count as contained.
    return b_length >= a_length && std::memcmp(a, b, a_length) == 0;
}

// Splits the text into a path, used as the root, and a pith, pushed as the single component, then
// writes them as a directory: "/usr/" and "lib" give "/usr/lib/". Returns nullptr on success;
// otherwise returns the complaint and leaves the rope empty.
const char *dirpath_normalise_directory(const char *text, uwide length, rope_t *rope) {
    TL_ASSERT(rope_is_empty(rope), "Rope.");
    rope_t *path = rope_create(nullptr);
    rope_t *name = rope_create(nullptr);
    rope_t *pith = rope_create(nullptr);
    pathname_get_path(text, length, path);
    pathname_get_name(text, length, name);
    pathname_get_pith(rope_get_string(name), rope_get_length(name), PN_PITH_NAME, pith);
    const char *complaint = dirpath_validate_root(rope_get_string(path), rope_get_length(path));
    // The name is examined only if the path was legal, so a path complaint takes precedence.
    if (complaint == nullptr)
        complaint = dirpath_validate_name(rope_get_string(pith), rope_get_length(pith));
    if (complaint == nullptr) {
        dirpath_t *directory = dirpath_create();
        dirpath_set_root(directory, rope_get_string(path), rope_get_length(path));
        dirpath_push(directory, rope_get_string(pith), rope_get_length(pith));
        dirpath_get_full(directory, rope);
        dirpath_destroy(directory);
    }
    rope_destroy(pith);
    rope_destroy(name);
    rope_destroy(path);
    // Complaints are string literals, so the pointer stays valid after the temporary ropes are
    // destroyed.
    return complaint;
}
