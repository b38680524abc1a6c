// Packed settings file: a store's settings object written as one checksummed,
// big-endian file ("admin/settings.dat" under the store's root), read back from
// every layout since format version 110 and upgraded to the current one (130,
// minor 18), and handed to quarantine events for forensics.
//
// Layout written (versions 128 to 130): a 156-byte header (format version, minor
// version, creator version, release date and revision, id, upgrader version, release
// date and revision, created time, upgrade time, 108 reserved zero bytes), the
// serialised setting records in number order, and the MD5 digest of all bytes
// before it: 172 + n bytes. Versions 110 to 127 (read only) carry 8 skipped bytes
// before the id and a count of bare 64-bit values before the records.
//
// The settings object has no lock: callers serialise use of it (as for the object
// itself). Error stacks returned are the caller's.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_quarantine_event_t;

// Header size of the current layout, the size of the trailing digest, and the
// largest file that is read.
constexpr uwide SQ_SETTINGS_FILE_HEADER_SIZE = 156;
constexpr uwide SQ_SETTINGS_FILE_DIGEST_SIZE = 16;
constexpr uint32_t SQ_SETTINGS_FILE_MAXIMUM = 100000;
// Oldest format version that is read, and the first with the current layout.
constexpr uint64_t SQ_SETTINGS_FILE_OLDEST_VERSION = 110;
constexpr uint64_t SQ_SETTINGS_FILE_RECORDS_VERSION = 128;

// 172 plus the serialised sizes of all records.
uwide sq_settings_serialised_size(const sq_settings *settings);
// A new rope (the caller's) holding the file image in the current layout with the
// object's format and minor versions as they stand. Asserts "Serialised settings size
// is incorrect." when the records do not end at 156 plus their sizes.
rope_t *sq_settings_serialise(const sq_settings *settings);
// Writes the image as the whole content of the file at `path` (through a temporary
// file beside it and a rename, so a crash leaves the old or the new file whole),
// counted in `stats` (may be NULL). Failure: the file layer's code with "Error
// writing settings to settings file." on top.
[[nodiscard]] errstack_t *sq_settings_save(sq_statistics_t *stats, log_t *log, const sq_settings *settings,
                                           const char *path);
// Attaches the image to a quarantine event as "serialized settings".
[[nodiscard]] errstack_t *sq_settings_dump_to_quarantine(const sq_settings *settings, tl_quarantine_event_t *event,
                                                         log_t *log);
// Reads the file at `path` into `settings`, which must be freshly created (196
// records at their defaults). The object is left partly filled on failure and the
// caller destroys it. Codes: 6 missing ("The settings file is missing."), truncated
// or corrupt ("Settings file checksum mismatch.", ...); 10004 / 10005 version too new
// / too old; 8 a malformed record ("Error deserializing setting."); 9 settings that
// fail verification; the file layer's code for other read failures. A file from an
// older layout grows SQ_STAT_DISK by twice its growth and is upgraded (logged).
[[nodiscard]] errstack_t *sq_settings_load(sq_statistics_t *stats, log_t *log, sq_settings *settings,
                                           const char *path);
// A new rope (the caller's): "This Strathom was created with " and the creator's
// description (or "an unknown older version" when its version is 0 or invalid or its
// release date no valid date), then ",\nand upgraded with %s." when an upgrader
// revision is set, else ".".
rope_t *sq_settings_describe_creation(const sq_settings *settings);
// NULL, or code 10004 when a setting holds a value only a newer program knows
// ("Unknown hash function." and the like), with "You need a newer version of this
// program to read this Strathom.\n" and the creation description pushed.
[[nodiscard]] errstack_t *sq_settings_check_newer(const sq_settings *settings);
// Gives settings `first` to 195 their defaults, with the upgrade values that keep an
// older store's behaviour where the table default differs. Asserts "Missing/out of
// order setting in SETTINGS." for a table row out of place.
void sq_settings_fill_upgrade_defaults(sq_settings *settings, uint32_t first);
