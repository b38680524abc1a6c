// Versions packed into 32 bits, parsed from and printed as text that begins with "V".
//
// Bytes of a `version_t`, from the most significant: release type, major, minor,
// patch. 255 in any byte means any value ("*"). A value is valid while its top bit is
// clear. Release types 0-14 have names (0: none); other types print "???".
//
// The version separator (between minor and patch) is the program parameter
// `version_separator`; until a program sets it, a three-part version does not parse.
// Pure functions, any thread. Broken preconditions are assertions of module "version".
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t version_t;

constexpr uint32_t VERSION_ANY = 255;            // "*" in a field
constexpr uint32_t VERSION_TYPE_COUNT = 15;      // named release types 0-14
constexpr uint32_t VERSION_TYPE_UNKNOWN = 15;    // from an unknown name
constexpr size_t VERSION_TEXT_SIZE = 40;         // smallest buffer of version_format

constexpr version_t version_make(uint32_t type, uint32_t major, uint32_t minor, uint32_t patch) {
    return (type & 0xFF) << 24 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
}
constexpr uint32_t version_type(version_t v) { return v >> 24; }
constexpr uint32_t version_major(version_t v) { return v >> 16 & 0xFF; }
constexpr uint32_t version_minor(version_t v) { return v >> 8 & 0xFF; }
constexpr uint32_t version_patch(version_t v) { return v & 0xFF; }

// Returns NULL and sets `*value`, or a constant error text ("Version string is
// empty.", "Not a version string.", "Syntax error in first slot.", "... second
// slot.", "... third slot."). `*value` is 0 on failure.
const char *version_parse(const char *text, version_t *value);
// "V" major "." minor separator patch [" " type name]; "*" for 255. At least
// VERSION_TEXT_SIZE bytes. A value with the top bit set asserts "Invalid argument.".
void version_format(version_t value, char *buffer);
// True when patch, minor, major and release type each are equal or 255 on a side.
bool version_matches(version_t a, version_t b);
// True when `a` is not older than `b` (255 in a field of either ends the comparison
// as true; with equal numbers, differing release types give false).
bool version_compare(version_t a, version_t b);
// Top bit clear.
bool version_is_valid(version_t value);
// The type's name; "???" outside the table.
const char *version_release_type_name(uint32_t type);
// Type whose name equals the text's first word (up to 22 characters), ignoring case;
// VERSION_TYPE_UNKNOWN when none does.
uint32_t version_release_type_from_name(const char *text);
