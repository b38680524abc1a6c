/*
 * Walks a directory tree depth first by recursion and hands accepted entries to an action whose
 * answer can end the walk. dirtree_walk turns a text into an absolute root and passes it to
 * dirtree_walk_match, which lists one directory and calls itself for the subdirectories. All
 * levels share one dirpath, which gains a component before such a call and loses it afterwards, so
 * it names the directory being listed. Results combine by maximum, which carries a stop up through
 * the levels.
 */
#include "files/dirtree_walker.h"

#include <algorithm>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/dirpath.h"
#include "files/dirread.h"
#include "files/path_syntax.h"
#include "log/log.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "dirtree_walker";

namespace {

constexpr const char *kSource = "dirtree_walker";

// Failures of the walk go to the caller's log at level Error (nowhere without one).
void report(log_t *log, int line, const char *format, const char *directory, const char *detail = nullptr)
    TL_PRINTF(3, 0);

void report(log_t *log, int line, const char *format, const char *directory, const char *detail) {
    if (log == nullptr)
        return;
    // The format must hold one %s when detail is null and two when it is given.
    if (detail == nullptr)
        log_printf(log, LOG_LEVEL_ERROR, kSource, "", line, format, directory);
    else
        log_printf(log, LOG_LEVEL_ERROR, kSource, "", line, format, directory, detail);
}

}  // namespace

int dirtree_walk(const rope_t *directory, log_t *log, dirtree_match_t match, dirtree_action_t action, void *user) {
    TL_ASSERT(directory != nullptr, "Directory is NULL.");
    rope_t *normal = rope_copy(directory);
    uwide length = rope_get_length(normal);
    // dirpath_normalise_directory refuses a text that already ends with '/', so "/a/" is used as
    // it is and "/a" goes through it to become "/a/".
    if (length == 0 || !path_is_separator(rope_get_string(normal)[length - 1])) {
        // The result rope has to be empty, so the copy is dropped and the text is read from the
        // untouched argument.
        rope_clear(normal);
        if (dirpath_normalise_directory(rope_get_string(directory), rope_get_length(directory), normal) != nullptr) {
            rope_destroy(normal);
            return DIRTREE_STOP;
        }
    }
    if (dirpath_validate_root(rope_get_string(normal), rope_get_length(normal)) != nullptr) {
        // A relative directory text: the walk's root must be absolute.
        rope_destroy(normal);
        return DIRTREE_STOP;
    }
    dirpath_t *dirpath = dirpath_create();
    dirpath_set_root(dirpath, rope_get_string(normal), rope_get_length(normal));
    int result = dirtree_walk_match(dirpath, log, match, action, user);
    dirpath_destroy(dirpath);
    rope_destroy(normal);
    return result;
}

int dirtree_walk_match(dirpath_t *dirpath, log_t *log, dirtree_match_t match, dirtree_action_t action, void *user) {
    dirpath_check(dirpath);
    TL_ASSERT(match != nullptr && action != nullptr, "Callback is NULL.");
    rope_t *directory = rope_create(nullptr);
    dirpath_get_full(dirpath, directory);
    // Points into the directory rope, which must stay unchanged until the last report below.
    const char *directory_text = rope_get_string(directory);

    // Each level keeps its listing open while its subdirectories are walked, so the number of open
    // streams grows with the depth.
    dirread_t *listing = dirread_create();
    errstack_t *error = dirread_open(listing, directory_text, rope_get_length(directory));
    if (error != nullptr) {
        report(log, __LINE__, "Can't open directory \"%s\".", directory_text);
        es_destroy(error);
        dirread_destroy(listing);
        rope_destroy(directory);
        return DIRTREE_CONTINUE;
    }

    int result = DIRTREE_CONTINUE;
    rope_t *name = rope_create(nullptr);
    rope_t *full = rope_create(nullptr);
    while (result != DIRTREE_STOP) {
        bool end = false;
        ft_k kind = 0;
        rope_clear(name);
        error = dirread_next(listing, name, &end, false, &kind);
        if (error != nullptr) {
            report(log, __LINE__, "Error reading directory \"%s\": %s.", directory_text,
                   es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
            result = DIRTREE_STOP;
            break;
        }
        if (end)
            break;
        // "/a/" and "b" give "/a/b"; a directory is also offered without a final '/'.
        rope_set_rope(full, directory);
        rope_append_rope(full, name);
        if (match(full, kind, user))
            result = std::max(result, action(log, full, kind, user));
        // The action has run before the descent, so a stop it answers for a directory also spares
        // that directory's contents.
        if (kind == FT_DIRECTORY && result != DIRTREE_STOP) {
            // Keeps the depth below DIRPATH_MAX_DEPTH: at depth 998 the push gives 999 and is
            // allowed, at 999 the walk stops.
            if (dirpath_get_depth(dirpath) + 1 >= DIRPATH_MAX_DEPTH) {
                report(log, __LINE__, "Directory tree too deep to walk at \"%s\".", rope_get_string(full));
                result = DIRTREE_STOP;
                break;
            }
            dirpath_push(dirpath, rope_get_string(name), rope_get_length(name));
            result = std::max(result, dirtree_walk_match(dirpath, log, match, action, user));
            // Runs after a stop as well, so the caller's dirpath returns to its old depth.
            dirpath_pop(dirpath);
        }
    }
    rope_destroy(full);
    rope_destroy(name);

    // The breaks above also lead here. A failed close is logged and leaves the result as it was.
    error = dirread_close(listing);
    if (error != nullptr) {
        report(log, __LINE__, "Error closing directory \"%s\".", directory_text);
        es_destroy(error);
    }
    dirread_destroy(listing);
    rope_destroy(directory);
    return result;
}
