/*
 * Holds one process-wide block of program parameters that the getters and the version banner read.
 * It starts out as the defaults, so the getters work before anything is applied. A caller fills a
 * block with progparam_init, changes fields and passes it to progparam_apply, which replaces the
 * shared block at most once.
 */
#include "base/progparam.h"

#include <cstring>

#include "time/datetime.h"
#include "time/version.h"

static constexpr const char *AS_MODULE = "progparam";

namespace {

constexpr const char *kDefaultFileName = "0strathom.vxf";
constexpr const char *kSecondFileName = "0tellumar.bom";
constexpr int32_t kDefaultCount = 10;
constexpr uint32_t kDefaultTerminalWidth = 2000;
constexpr uint32_t kMinTerminalWidth = 80;

progparam_t defaults() {
    return {PROGPARAM_MAGIC1, 0, kDefaultCount, kDefaultFileName, "", "", "server", "Server", 0, "", 0, "", "",
            kDefaultTerminalWidth, 0, kSecondFileName, PROGPARAM_MAGIC2};
}

progparam_t g_applied = defaults();
unsigned g_applications = 0;

const char *or_default(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

}  // namespace

void progparam_init(progparam_t *block) {
    if (block != nullptr)
        *block = defaults();
}

void progparam_fini(progparam_t *block) {
    if (block == nullptr)
        return;
    // The dead pair makes progparam_apply refuse this block from now on. The applied copy is
    // separate and stays in force.
    block->magic1 = PROGPARAM_DEAD1;
    block->magic2 = PROGPARAM_DEAD2;
}

void progparam_apply(const progparam_t *block) {
    // A refused block changes nothing and does not use up the single application, so a valid one
    // can still follow.
    if (block == nullptr || block->magic1 != PROGPARAM_MAGIC1 || block->magic2 != PROGPARAM_MAGIC2 ||
        g_applications != 0)
        return;
    const progparam_t d = defaults();
    // Copies the pointers, not the texts, so the caller's strings must stay alive as long as the
    // getters are used.
    progparam_t p = *block;
    p.count = p.count != 0 ? p.count : kDefaultCount;
    // Replacing NULL texts here lets readers use them unchecked, as progparam_append_version does
    // with revision[0].
    p.file_name = or_default(p.file_name, d.file_name);
    p.program_name = or_default(p.program_name, d.program_name);
    p.event_source = or_default(p.event_source, d.event_source);
    p.server_word = or_default(p.server_word, d.server_word);
    p.server_word_capital = or_default(p.server_word_capital, d.server_word_capital);
    p.revision = or_default(p.revision, d.revision);
    p.extra_text = or_default(p.extra_text, d.extra_text);
    p.build_label = or_default(p.build_label, d.build_label);
    // Zero is raised to the minimum like any small width: 0 and 79 both give 80, not the default
    // 2000.
    p.terminal_width = p.terminal_width < kMinTerminalWidth ? kMinTerminalWidth : p.terminal_width;
    p.second_file_name = or_default(p.second_file_name, d.second_file_name);
    // An equal text is swapped for this file's own constant, so the applied block no longer points
    // to the caller's copy.
    if (std::strcmp(p.second_file_name, kSecondFileName) == 0)
        p.second_file_name = kSecondFileName;
    g_applied = p;
    ++g_applications;
}

const char *progparam_program_name() { return g_applied.program_name; }
const char *progparam_event_source() { return g_applied.event_source; }
const char *progparam_server_word() { return g_applied.server_word; }
const char *progparam_server_word_capital() { return g_applied.server_word_capital; }
uint32_t progparam_version() { return g_applied.version; }
const char *progparam_revision() { return g_applied.revision; }
uint32_t progparam_release_date() { return g_applied.release_date; }
const char *progparam_build_label() { return g_applied.build_label; }
char progparam_version_separator() { return static_cast<char>(g_applied.version_separator); }

void progparam_append_version(rope_t *rope) {
    char version[VERSION_TEXT_SIZE];
    version_format(g_applied.version, version);
    // The default release date (0) is no date; the banner shows that rather than
    // failing an assertion.
    char date[DATETIME_TEXT_SIZE];
    if (datetime_is_valid(g_applied.release_date))
        datetime_format_date(g_applied.release_date, date);
    else
        datetime_format(g_applied.release_date, date);
    rope_append_printf(rope, "%s (%s)", version, date);
    if (g_applied.revision[0] != '\0')
        rope_append_printf(rope, " r%s", g_applied.revision);
}

// The new rope passes to the caller.
rope_t *progparam_banner(bool underline) {
    rope_t *banner = rope_create_printf("%s ", g_applied.program_name);
    progparam_append_version(banner);
    if (underline) {
        // Taken before the line end is added, so the underline matches the text alone. With 20
        // characters, the line end is at index 20 and the dashes fill 21 to 40.
        const uwide width = banner->length;
        rope_append_char(banner, '\n');
        rope_extend(banner, width);
        std::memset(banner->buffer + width + 1, '-', width);
    }
    return banner;
}
