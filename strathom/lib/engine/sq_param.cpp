/*
 * Stores the engine's fixed identity in a caller's parameter block, and asserts that the version
 * and release date in force across the library are valid.
 */
#include "engine/sq_param.h"

#include "base/assertion.h"
#include "base/progparam.h"
#include "time/datetime.h"
#include "time/version.h"

static constexpr const char *AS_MODULE = "sq_param";

void sq_param_fill(progparam_t *block) {
    if (block == nullptr) {
        TL_FAIL("p_param is NULL.");
        return;
    }
    // Runs before the stores below, since initialising afterwards would overwrite them. A null
    // block has returned by now, even where the assertion lets execution go on.
    progparam_init(block);
    block->flag = 0;
    block->count = 10;
    block->file_name = "0strathom.vxf";
    block->program_name = "Strathom";
    block->event_source = "Strathom";
    block->server_word = "server";
    block->server_word_capital = "Server";
    block->version = SQ_PARAM_VERSION;
    block->revision = SQ_PARAM_REVISION;
    block->release_date = SQ_PARAM_RELEASE_DATE;
    block->build_label = "Developer";
    block->terminal_width = 2000;
    block->version_separator = '.';
    block->second_file_name = "0strathom.bom";
}

void sq_param_check() {
    TL_ASSERT(version_is_valid(progparam_version()), "Bad version number.");
    TL_ASSERT(datetime_is_valid(progparam_release_date()), "Bad date of release.");
}
