/*
 * Converts versions between text and their packed 32-bit form and compares them. Parsing walks the
 * text once from left to right: a pointer moves through the numeric fields, each caller of
 * read_field checks the delimiter that follows, and a word after a blank becomes the release type.
 * Formatting reverses this. Both ask the program parameter for the separator on every call, so
 * text printed under one separator parses only while the same one is set.
 */
#include "time/version.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/progparam.h"

static constexpr const char *AS_MODULE = "version";

namespace {

// Release stages, then the product lines. Names hold no blank: the parser takes a
// single word.
constexpr const char *kTypeNames[VERSION_TYPE_COUNT] = {
    "",         "Alpha",    "Beta",     "RC",        "Preview",    "FieldTest", "Hotfix",    "Development",
    "Internal", "Standard", "Advanced", "Enterprise", "Workgroup", "Appliance", "Evaluation",
};
// The longest table name has 11 characters, so a word cut off at 22 still cannot equal one by
// accident.
constexpr size_t kTypeNameMatch = 22;
// This is the top bit of the release type byte, so types 128 to 255, the wildcard type included,
// make a value invalid.
constexpr uint32_t kTopBit = 0x80000000u;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads "*" (255), "0" or a decimal number without a leading zero that fits a byte.
// Advances `p` past the field; false when there is none. 255 written out is the same
// wildcard as "*"; larger numbers are refused rather than wrapped.
bool read_field(const char *&p, uint32_t *value) {
    if (*p == '*' || *p == '0') {
        *value = *p == '*' ? VERSION_ANY : 0;
        // A zero ends the field at once. For "V01" the pointer stops on the "1", and the caller's
        // delimiter check then rejects the text.
        ++p;
        return true;
    }
    if (*p < '1' || *p > '9')
        return false;
    uint32_t n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<uint32_t>(*p - '0');
        // Checked after each digit, so `n` never exceeds 2559 and cannot overflow, however many
        // digits follow.
        if (n > 255)
            return false;
        ++p;
    }
    *value = n;
    return true;
}

}  // namespace

const char *version_parse(const char *text, version_t *value) {
    TL_ASSERT(value != nullptr, "NULL input!");
    version_t ignored;
    // Gives the writes below a valid target should execution continue after the assertion.
    version_t *out = value != nullptr ? value : &ignored;
    *out = 0;
    if (text == nullptr || text[0] == '\0')
        return "Version string is empty.";
    if (text[0] != 'V' && text[0] != 'v')
        return "Not a version string.";
    const char *p = text + 1;
    uint32_t major = 0;
    if (!read_field(p, &major) || (*p != '\0' && *p != ' ' && *p != '.'))
        return "Syntax error in first slot.";
    // Omitted fields inherit a wildcard: "V*" means any minor and patch, while "V7" means 7.0.0.
    uint32_t minor = major == VERSION_ANY ? VERSION_ANY : 0;
    uint32_t patch = minor;
    const char separator = progparam_version_separator();
    if (*p == '.') {
        ++p;
        // With no separator set, the minor number must be followed by a blank or the end of the
        // text.
        if (!read_field(p, &minor) || (*p != '\0' && *p != ' ' && (separator == '\0' || *p != separator)))
            return "Syntax error in second slot.";
        patch = minor == VERSION_ANY ? VERSION_ANY : 0;
        if (separator != '\0' && *p == separator) {
            ++p;
            if (!read_field(p, &patch) || (*p != '\0' && *p != ' '))
                return "Syntax error in third slot.";
        }
    }
    // An unknown word is no error but gives type 15. A blank with nothing after it gives type 0,
    // whose name is empty.
    const uint32_t type = *p == ' ' ? version_release_type_from_name(p + 1) : 0;
    *out = version_make(type, major, minor, patch);
    return nullptr;
}

void version_format(version_t value, char *buffer) {
    if (!version_is_valid(value)) {
        TL_FAIL("Invalid argument.");
        buffer[0] = '\0';
        return;
    }
    // The buffers start as wildcard text and are overwritten for real numbers; the minor one
    // carries its own dot.
    char major[8] = "*";
    char minor[8] = ".*";
    char patch[8] = "*";
    if (version_major(value) != VERSION_ANY)
        snprintf(major, sizeof major, "%1u", version_major(value));
    if (version_minor(value) != VERSION_ANY)
        snprintf(minor, sizeof minor, ".%1u", version_minor(value));
    if (version_patch(value) != VERSION_ANY)
        snprintf(patch, sizeof patch, "%1u", version_patch(value));
    // Without a separator the text ends after the minor number, as a NUL separator
    // ends it.
    const char separator = progparam_version_separator();
    if (separator == '\0') {
        snprintf(buffer, VERSION_TEXT_SIZE, "V%s%s", major, minor);
        return;
    }
    const uint32_t type = version_type(value);
    snprintf(buffer, VERSION_TEXT_SIZE, "V%s%s%c%s%s%s", major, minor, separator, patch, type != 0 ? " " : "",
             type != 0 ? version_release_type_name(type) : "");
}

bool version_matches(version_t a, version_t b) {
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t x = a >> shift & 0xFF;
        const uint32_t y = b >> shift & 0xFF;
        if (x != y && x != VERSION_ANY && y != VERSION_ANY)
            return false;
    }
    return true;
}

bool version_compare(version_t a, version_t b) {
    // Goes from major to patch and leaves by `break`, because the unsigned shift would wrap below
    // 0. For 7.2.1 against 7.1.9 the minor numbers decide: 2 > 1 gives true.
    for (uint32_t shift = 16;; shift -= 8) {
        const uint32_t x = a >> shift & 0xFF;
        const uint32_t y = b >> shift & 0xFF;
        if (x == VERSION_ANY || y == VERSION_ANY)
            return true;
        if (x != y)
            return x > y;
        if (shift == 0)
            break;
    }
    const uint32_t x = version_type(a);
    const uint32_t y = version_type(b);
    return x == y || x == VERSION_ANY || y == VERSION_ANY;
}

bool version_is_valid(version_t value) { return (value & kTopBit) == 0; }

const char *version_release_type_name(uint32_t type) {
    return type < VERSION_TYPE_COUNT ? kTypeNames[type] : "???";
}

uint32_t version_release_type_from_name(const char *text) {
    if (text == nullptr)
        return VERSION_TYPE_UNKNOWN;
    size_t length = 0;
    while (length < kTypeNameMatch && text[length] != '\0' && text[length] != ' ')
        ++length;
    for (uint32_t type = 0; type < VERSION_TYPE_COUNT; ++type) {
        const char *name = kTypeNames[type];
        // Comparing lengths first keeps a prefix such as "Dev" from matching "Development".
        if (std::strlen(name) != length)
            continue;
        size_t i = 0;
        while (i < length && lower(name[i]) == lower(text[i]))
            ++i;
        if (i == length)
            return type;
    }
    return VERSION_TYPE_UNKNOWN;
}
