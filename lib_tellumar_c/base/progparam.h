// Program parameters: the block a program fills at initialisation and applies once
// per process; the library-wide copies of its fields are what messages, banners and
// event-log reports read afterwards (the program name, the event-log source name).
//
// Texts are borrowed: the caller keeps them alive for the life of the process.
// Apply once during start-up, before other threads run library code; the getters
// may then be called from any thread.
#pragma once

#include <cstdint>

#include "text/rope.h"

constexpr uint32_t PROGPARAM_MAGIC1 = 0xD74D28C0;
constexpr uint32_t PROGPARAM_MAGIC2 = 0xB04E4205;
constexpr uint32_t PROGPARAM_DEAD1 = 0x28B2D73F;
constexpr uint32_t PROGPARAM_DEAD2 = 0x4FB1BDFA;

// Caller storage. A NULL text takes its default when applied.
struct progparam_t {
    uint32_t magic1;
    uint8_t flag;                     // stored only
    int32_t count;                    // default 10; 0 also means 10 (stored only)
    const char *file_name;            // default "0strathom.vxf" (stored only)
    const char *program_name;         // default ""
    const char *event_source;         // event-log source name, default ""
    const char *server_word;          // default "server"
    const char *server_word_capital;  // default "Server"
    uint32_t version;                 // version_t
    const char *revision;             // default ""
    uint32_t release_date;            // datetime_t
    const char *extra_text;           // default "" (stored only)
    const char *build_label;          // default ""
    uint32_t terminal_width;          // default 2000, at least 80 (stored only)
    uint8_t version_separator;        // default 0
    const char *second_file_name;     // default "0tellumar.bom" (stored only)
    uint32_t magic2;
};

// Writes the defaults and both magic words; NULL is ignored.
void progparam_init(progparam_t *block);
// Stamps the finished magic pair; NULL is ignored.
void progparam_fini(progparam_t *block);
// Copies a sound block into the library-wide values, once per process: a NULL or
// broken block, and every block after the first applied one, are ignored silently.
void progparam_apply(const progparam_t *block);

// Library-wide values (defaults until a block is applied).
const char *progparam_program_name();
const char *progparam_event_source();
const char *progparam_server_word();
const char *progparam_server_word_capital();
uint32_t progparam_version();       // version_t
const char *progparam_revision();
uint32_t progparam_release_date();  // datetime_t
const char *progparam_build_label();
char progparam_version_separator();  // 0 until a program sets it

// Appends the version text, " (", the release date "dd-Mmm-yyyy" and ")", then " r"
// and the revision when the revision is not empty. A release date that is not a
// valid date appears as "<non-date>".
void progparam_append_version(rope_t *rope);
// New rope owned by the caller: program name, blank, the version part above; with
// `underline`, a newline and a line of "-" as long as the first line.
rope_t *progparam_banner(bool underline);
