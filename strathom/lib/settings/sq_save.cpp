/*
 * Turns the name of a built-in settings set, or the settings argument of a new store, into a
 * filled settings object or into text. The sets "default" and "empty" are resolved in one place,
 * which writes a comment header to a rope and the values to a settings object in the same call;
 * callers that want just one of the two pass a scratch object for the other and drop it. The path
 * for a new store first chooses between set name and file path, then verifies the result. No state
 * is kept between calls.
 */
#include "settings/sq_save.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_param.h"
#include "files/pathname.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_text.h"
#include "settings/sq_settings_verify.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_save";

namespace {

constexpr const char *RULE = "##############################################################################";

constexpr const char *HELP =
    "   The available predefined settings are:\n"
    "      default                       - balance between speed and reduction for\n"
    "                                      best performance.\n"
    "      empty                         - an empty strathom that can contain no\n"
    "                                      data, but consumes little memory.\n";
// HELP ends with a line break, so this text can be appended to it directly and still starts on a
// line of its own.
constexpr const char *HELP_SERVER =
    "   The available predefined server config is:\n"
    "      server                        - default server config template.";

// The settings of the "empty" set, in the order they are applied.
constexpr struct {
    // An entry pairs a setting's number with the integer stored under it. Text settings have no
    // place in this table.
    uint32_t number;
    int64_t value;
} EMPTY_SET[] = {
    {SQ_SETTINGS_MAX_CLUSTER_COUNT, 1},
    {SQ_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT, 1},
    {SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 1048576},
    {SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, 1048576},
    {SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 512},
    {SQ_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, 1},
    {SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16777216},
    {SQ_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 1024},
    {SQ_SETTINGS_CLUSTER_QUEUE_SIZE, 16777216},
    {SQ_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 1},
    {SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1},
    {SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1},
    {SQ_SETTINGS_INDEX_FILE_COUNT, 1},
    {SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1},
    {SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1},
    {SQ_SETTINGS_INDEX_CACHE_MODE, 0},  // Disk
    {SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024},
    {SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, 0},  // Disabled
};

// The caller's spelling serves for matching alone: "EMPTY" selects "empty", and the header then
// shows the lower-case literal passed by the matching branch.
bool name_is(const char *name, const char *set) { return tl_string_equal(name, set, TL_CASE_INSENSITIVE); }

// The comment header of a settings text file for set `name` with its purpose.
void append_header(rope_t *rope, const char *name, const char *purpose) {
    // The date comes from the release constant and not from the clock, so one build writes the
    // same header on any day. It appears twice, in the Date line and in the Modification Log.
    char date[DATETIME_TEXT_SIZE];
    datetime_format_date(SQ_PARAM_RELEASE_DATE, date);
    // Header lines start with "#", RULE included, and a blank line ends the block. `name` and
    // `purpose` are inserted as they are, so neither may hold a line break, or its remainder would
    // lose the "#".
    rope_append_printf(rope, "%s\n", RULE);
    rope_append_string(rope, "#\n");
    rope_append_string(rope, "# Strathom Settings File\n");
    rope_append_string(rope, "# -----------------------\n");
    rope_append_printf(rope, "# Date       : %s\n", date);
    rope_append_string(rope, "# Purpose    : This file contains settings that can be used to tune the\n");
    rope_append_string(rope, "#              behavior of the Strathom.\n");
    rope_append_string(rope, "#\n");
    rope_append_string(rope, "# Copyright (c) the Strathom developers. All rights reserved.\n");
    rope_append_string(rope, "# This file may be copied and changed for use with the Strathom.\n");
    rope_append_string(rope, "# It is provided as is, without warranty of any kind, express or\n");
    rope_append_string(rope, "# implied; see the product documentation for the licence terms.\n");
    rope_append_string(rope, "#\n");
    rope_append_string(rope, "# Summary\n");
    rope_append_string(rope, "# -------\n");
    rope_append_string(rope, "# This settings file can be used to create a Strathom which is optimized\n");
    // The full stop is added here, so a purpose is passed without one: "for the empty strathom"
    // becomes "# for the empty strathom."
    rope_append_printf(rope, "# %s.\n", purpose);
    rope_append_string(rope, "#\n");
    rope_append_string(rope, "# Settings Types\n");
    rope_append_string(rope, "# --------------\n");
    rope_append_string(rope, "# There are three types of strathom settings:\n");
    rope_append_string(rope, "# - Create time settings: can only be set upon strathom creation.\n");
    rope_append_string(rope, "# - Restart settings: cannot be changed on a remote strathom. You must stop\n");
    rope_append_string(rope, "#   the strathom server accessing the strathom and change the settings\n");
    rope_append_string(rope, "#   locally before restarting the server.\n");
    rope_append_string(rope, "# - Run time settings: can be changed while a server is running, and take\n");
    rope_append_string(rope, "#   effect immediately.\n");
    rope_append_string(rope, "#\n");
    rope_append_string(rope, "# Modification Log\n");
    rope_append_string(rope, "# ----------------\n");
    rope_append_printf(rope, "# %s Embedded in the Strathom as the predefined \"%s\" settings.\n", date, name);
    rope_append_string(rope, "#\n");
    rope_append_printf(rope, "%s\n", RULE);
    rope_append_string(rope, "\n");
}

}  // namespace

errstack_t *sq_save_apply_predefined(const char *name, rope_t *header, sq_settings *settings) {
    TL_ASSERT(name != nullptr, "NULL string!");
    sq_settings_check(settings);
    if (name != nullptr && name_is(name, "default")) {
        append_header(header, "default", "for best all round performance");
        // `fresh` is the source and `settings` the destination. Because the whole object is
        // copied, values the caller had set before are lost, unlike with "empty" below.
        sq_settings *fresh = sq_settings_create();
        sq_settings_copy(fresh, settings);
        sq_settings_destroy(fresh);
        return nullptr;
    }
    if (name != nullptr && name_is(name, "empty")) {
        append_header(header, "empty", "for the empty strathom");
        // Settings outside the table keep what the object already holds, so the caller should
        // start from a new object if the rest is to be at the defaults.
        for (const auto &entry : EMPTY_SET)
            sq_settings_set_integer(settings, entry.number, entry.value);
        return nullptr;
    }
    // A NULL name matches neither set and ends here too; it is printed as an empty text because %s
    // needs a real string.
    return es_create(-1, "The predefined settings name \"%s\" is not recognized.", name != nullptr ? name : "");
}

errstack_t *sq_save_predefined_settings(const char *name, sq_settings *settings) {
    rope_t *scratch = rope_create(nullptr);
    errstack_t *error = sq_save_apply_predefined(name, scratch, settings);
    rope_destroy(scratch);
    return error;
}

errstack_t *sq_save_settings_text(const char *name, uint32_t flag, rope_t *rope) {
    (void)flag;
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "Rope should be empty.");
    if (rope == nullptr)
        return nullptr;
    // Applying a set needs a settings object to write to. This one exists for that purpose alone
    // and is destroyed below on success and failure alike.
    sq_settings *settings = sq_settings_create();
    rope_t *header = rope_create(nullptr);
    errstack_t *error = sq_save_apply_predefined(name, header, settings);
    // The settings block after the header would come from the set's settings; the
    // saved text is the header alone.
    if (error == nullptr)
        rope_set_rope(rope, header);
    rope_destroy(header);
    sq_settings_destroy(settings);
    return error;
}

errstack_t *sq_save_get_text(const char *name, uint32_t flag, rope_t *rope) {
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "Rope is not NULL.");
    if (rope == nullptr)
        return nullptr;
    // "server" has to be caught before the call below, which knows just the settings sets and
    // would answer with the unrecognized-name error.
    if (name != nullptr && name_is(name, "server"))
        return nullptr;
    return sq_save_settings_text(name, flag, rope);
}

errstack_t *sq_save_get_server_text(const char *name, rope_t *rope) {
    (void)name;
    (void)rope;
    return nullptr;
}

void sq_save_file_name(const char *name, rope_t *rope) {
    if (rope == nullptr) {
        TL_FAIL("Rope is NULL.");
        return;
    }
    if (!rope_is_empty(rope)) {
        TL_FAIL("File name is not empty.");
        return;
    }
    // If the current directory can't be had, the rope is cleared so that no partial path is left
    // in front, and the result is the bare file name.
    if (!pathname_get_current_directory(rope))
        rope_clear(rope);
    // A NULL name is accepted here and gives the settings file name.
    bool server = name != nullptr && name_is(name, "server");
    rope_append_string(rope, server ? "strathom_config.txt" : "strathom_settings.txt");
}

errstack_t *sq_save_new_store_settings(const char *argument, sq_settings **out) {
    TL_ASSERT(out != nullptr, "NULL output.");
    *out = nullptr;
    sq_settings *settings = sq_settings_create();
    errstack_t *error = nullptr;
    // "_empty" passes "empty" on as the set name. A lone "_" has no name after it, so it falls to
    // the next branch and is taken as the path of a file called "_". A NULL argument behaves like
    // an empty one and keeps the defaults.
    if (argument != nullptr && argument[0] == '_' && argument[1] != '\0') {
        error = sq_save_predefined_settings(argument + 1, settings);
        if (error != nullptr)
            es_set_code(error, SQ_ERROR_INVALID_ARGUMENT);
    } else if (argument != nullptr && argument[0] != '\0') {
        error = sq_settings_load_text_file(settings, argument);
    }
    // Sets and plain defaults are verified as well as files. The step is skipped after an earlier
    // error, so that the first error is the one returned.
    if (error == nullptr) {
        uint32_t failed = 0;
        error = sq_settings_verify_all(settings, &failed);
    }
    // The object is still owned here until it is stored in `*out`, so a failure must destroy it;
    // `*out` then stays NULL.
    if (error != nullptr) {
        sq_settings_destroy(settings);
        return error;
    }
    *out = settings;
    return nullptr;
}

rope_t *sq_save_help() { return rope_create(HELP); }

rope_t *sq_save_help_with_server() {
    rope_t *text = rope_create(HELP);
    rope_append_string(text, HELP_SERVER);
    return text;
}
