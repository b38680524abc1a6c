/*
 * Converts settings between stored values and readable text, one value at a time or as a marked
 * block of names and values. A table maps setting numbers to forms, and both directions switch on
 * the form: sq_settings_parse_value from text to integer, written_text from integer to text.
 * Blocks go through read_block, which looks up names, converts values and hands them to two
 * receiver functions, so one loop serves a settings object or a caller's own target. Filling an
 * object starts from the defaults and ends with a check of the whole; the receiver route does
 * neither.
 */
#include "settings/sq_settings_text.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "blob/sq_blob_budget.h"
#include "chunking/chunklet_parser.h"
#include "compress/compress.h"
#include "containers/tl_cache.h"
#include "files/i_stream.h"
#include "filters/sq_filter_library.h"
#include "hash/signature.h"
#include "log/log.h"
#include "low/low_log.h"
#include "maintenance/sq_verify_scrub.h"
#include "settings/sq_setting.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "settings/sq_settings_verify.h"
#include "text/cfgparse.h"
#include "text/misc.h"
#include "text/parse.h"
#include "text/parse_name_value.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "text/tl_string_helpers.h"

static constexpr const char *AS_MODULE = "sq_settings_text";

// The end marker has to begin with "=": read_block takes a "=" where a name could start as the end
// of the settings, and only then checks the whole marker.
const char *const SQ_SETTINGS_TEXT_BEGIN = "=====(BeginStrathomSettingsV2)=====";
const char *const SQ_SETTINGS_TEXT_END = "=====(EndStrathomSettingsV2)=====";

namespace {

using ll = long long;
using ull = unsigned long long;

// How a setting's value is read and written.
enum Form : uint8_t {
    FORM_NONE = 0,           // not in the table (string settings)
    FORM_SIZE,               // size; exact size written
    FORM_SIZE_UNWRITTEN,     // size; no written text
    FORM_INTEGER,            // integer; "%lld"
    FORM_INTEGER_UNWRITTEN,  // integer; no written text
    FORM_BOOLEAN,            // "Enabled" 1 / "Disabled" 0
    FORM_DISABLED_INTEGER,   // "Disabled" 0, else integer
    FORM_DISABLED_SIZE,      // "Disabled" 0, else size
    FORM_UNLIMITED_ZERO,     // "Unlimited" 0, else size; written for 0 or less
    FORM_UNLIMITED_SIZE,     // "Unlimited" -1, else size; written for negatives
    FORM_UNLIMITED_INTEGER,  // "Unlimited" -1, else integer; written for negatives
    FORM_UNLIMITED_EXACT,    // "Unlimited" -1, else integer; written for -1 only
    FORM_INFINITE,           // "Infinite" -1, else integer; written for -1 only
    FORM_DURATION,           // seconds with a time suffix
    // From here to FORM_SCRUB the integer is an id, an index or a bit mask that is read and
    // written by name, through the tables below or the lookups of the module that owns the names.
    FORM_PARSER,
    FORM_COMPRESSION,
    FORM_HASH,
    FORM_BLOB_TAG,
    FORM_BITMAP_COMPRESSION,
    FORM_INDEX_CACHE_MODE,
    FORM_SIFT_METHOD,
    FORM_POOL_TYPE,
    FORM_CACHE_AGING,
    FORM_FILTERS,
    FORM_BUDGET,
    FORM_SCRUB,
    FORM_NOT_RUN_TIME,  // refused when read; no written text
    FORM_DEPRECATED,    // ignored with a warning; no written text
    FORM_DEPRECATED_BOOLEAN,  // deprecated, written as FORM_BOOLEAN
    FORM_DEPRECATED_INTEGER,  // deprecated, written as "%lld"
};

// `numbers` only refers to the array behind its braces, which lives as long as the FormList it
// initialises, so a FormList must not be copied out of make_forms.
struct FormList {
    Form form;
    std::initializer_list<uint16_t> numbers;
};

std::array<Form, SQ_SETTINGS_COUNT> make_forms() {
    // The empty braces zero the table, so a number missing from the lists stays FORM_NONE. An
    // active integer setting left that way has no written text, and parsing it ends in the
    // "Unknown setting field." assertion; a new setting therefore needs an entry below.
    std::array<Form, SQ_SETTINGS_COUNT> forms{};
    const FormList lists[] = {
        {FORM_SIZE, {2,   3,   4,   19,  23,  25,  26,  27,  32,  34,  35,  36,  37,  53,  54,  64,  65,  73, 76,
                     79,  87,  93,  94,  96,  97,  111, 129, 131, 132, 133, 134, 135, 138, 144, 149, 151, 162}},
        {FORM_SIZE_UNWRITTEN, {122, 124}},
        {FORM_INTEGER, {10,  11,  15,  16,  22,  24,  28,  30,  31,  42,  43,  44,  50,  59,  60,  61,  62,  71,  74,
                        75,  77,  78,  81,  82,  83,  84,  91,  95,  103, 104, 105, 106, 120, 121, 125, 126, 130, 137,
                        142, 150, 158, 159, 163, 164, 165, 169, 170, 172, 175, 181, 187, 188, 191, 192, 193}},
        {FORM_INTEGER_UNWRITTEN, {123}},
        {FORM_BOOLEAN, {8, 52, 57, 63, 80, 85, 107, 136, 139, 141, 148, 153, 154, 156, 157, 171, 173, 189, 195}},
        {FORM_DISABLED_INTEGER, {45, 46, 167, 168, 174}},
        {FORM_DISABLED_SIZE, {88, 89, 155, 194}},
        {FORM_UNLIMITED_ZERO, {20, 41}},
        {FORM_UNLIMITED_SIZE, {112, 113, 143, 166}},
        {FORM_UNLIMITED_INTEGER, {140}},
        {FORM_UNLIMITED_EXACT, {190}},
        {FORM_INFINITE, {185}},
        {FORM_DURATION, {161}},
        {FORM_PARSER, {1}},
        {FORM_COMPRESSION, {5}},
        {FORM_HASH, {6}},
        {FORM_BLOB_TAG, {7}},
        {FORM_BITMAP_COMPRESSION, {12}},
        {FORM_INDEX_CACHE_MODE, {13}},
        {FORM_SIFT_METHOD, {21}},
        {FORM_POOL_TYPE, {51}},
        {FORM_CACHE_AGING, {69}},
        {FORM_FILTERS, {90}},
        {FORM_BUDGET, {110}},
        {FORM_SCRUB, {160}},
        {FORM_NOT_RUN_TIME, {128}},
        {FORM_DEPRECATED, {0,   9,   14,  17,  18,  29,  33,  38,  39,  40,  47,  48,  55,  56,  58,  66,
                           67,  68,  70,  72,  86,  92,  98,  99,  100, 101, 102, 108, 109, 114, 115, 117,
                           118, 119, 127, 145, 146, 147, 152, 180, 182, 183, 184}},
        {FORM_DEPRECATED_BOOLEAN, {49}},
        {FORM_DEPRECATED_INTEGER, {116}},
    };
    // Later lists overwrite earlier ones, so a number entered twice silently takes the form of the
    // last list that names it.
    for (const FormList &list : lists)
        for (uint16_t number : list.numbers)
            forms[number] = list.form;
    return forms;
}

// The table is built once, on the first call, and is constant afterwards. The index is not checked
// here: callers must have made sure that `number` is below SQ_SETTINGS_COUNT.
Form form_of(uint64_t number) {
    static const std::array<Form, SQ_SETTINGS_COUNT> forms = make_forms();
    return forms[number];
}

// The separate declaration carries the printf attribute, so that formats and arguments are checked
// at compile time. Text that comes from elsewhere has to go through "%s", as in choose, since a
// percent sign in it would otherwise be read as a directive.
errstack_t *bad(const char *format, ...) TL_PRINTF(1, 2);
errstack_t *bad(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(SQ_ERROR_BAD_SETTING, format, args);
    va_end(args);
    return error;
}

bool same(const char *a, const char *b) { return tl_string_equal(a, b, TL_CASE_INSENSITIVE); }

// Index of `text` among `names` (any case), or -1.
template <size_t N>
int64_t keyword(const char *text, const char *const (&names)[N]) {
    // The first match wins and its position is the result. For most callers that position is also
    // the stored value, so reordering a name table changes the meaning of settings already stored.
    for (size_t i = 0; i < N; ++i)
        if (same(text, names[i]))
            return static_cast<int64_t>(i);
    return -1;
}

// Stores a keyword's index, or refuses with `message` when there is none.
errstack_t *choose(int64_t index, int64_t *value, const char *message) {
    // A negative index leaves `*value` as it was, so a refused keyword cannot disturb what the
    // caller holds.
    if (index < 0)
        return bad("%s", message);
    *value = index;
    return nullptr;
}

errstack_t *parse_integer(const char *text, int64_t *value) {
    const char *complaint = tl_string_to_i64(text, value);
    return complaint == nullptr ? nullptr : bad("%s", complaint);
}

// The size and time parsers zero their output on failure: a caller's value is
// written only on success.
errstack_t *parse_size(const char *text, int64_t *value) {
    // Parsing into a local keeps the zero that a failed parse leaves out of the caller's value.
    int64_t parsed = 0;
    const char *complaint = misc_parse_size_signed(text, &parsed);
    if (complaint != nullptr)
        return bad("%s", complaint);
    *value = parsed;
    return nullptr;
}

// A keyword that stands for `special`, else what `parse` reads.
errstack_t *parse_or(const char *text, const char *word, int64_t special, errstack_t *(*parse)(const char *, int64_t *),
                     int64_t *value) {
    // The word is tried first, in any case, and other text goes to `parse`. The special number
    // itself is not barred, so with "Unlimited" and -1 the text "-1" also goes to the parser.
    if (same(text, word)) {
        *value = special;
        return nullptr;
    }
    return parse(text, value);
}

// Picks the name under which deprecation warnings are logged: the event source, then the program
// name, then a fixed word. Null and empty count alike as absent, so the result is never either.
const char *source_name() {
    const char *source = progparam_event_source();
    if (source == nullptr || source[0] == '\0')
        source = progparam_program_name();
    return source == nullptr || source[0] == '\0' ? "Strathom" : source;
}

// In these tables the position is the stored value: "HashOfHashes" is 1, "FIFO" is 3. New names
// belong at the end.
constexpr const char *kBlobTags[] = {"Hash", "HashOfHashes", "Sequence"};
constexpr const char *kBitmapCompressions[] = {"None", "RLC", "Tanaka", "Null"};
constexpr const char *kIndexCacheModes[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
// Value 0 has no name. The empty entry keeps the others at their numbers; name_or skips it when
// writing, and the parser refuses empty text before it could match here.
constexpr const char *kSiftMethods[] = {"", "Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"};
// "S3" is for writing only: sq_settings_parse_value uses a shorter list, so a stored 2 is shown as
// "S3" but that word is not accepted as input.
constexpr const char *kPoolTypes[] = {"Normal", "Analysis", "S3"};

// Returning a std::string copies the characters while the local buffer still exists.
std::string size_text(int64_t value) {
    char buffer[MISC_BUFFER_SIZE];
    return misc_format_exact_size_signed(value, buffer);
}

std::string decimal(int64_t value) { return std::to_string(static_cast<ll>(value)); }

// The lower bound matters because stored values are signed: a damaged -1 must give `other`, not
// index before the table. An empty entry gives `other` too, so sift method 0 is written as
// "Unknown.".
std::string name_or(int64_t value, const char *const *names, int64_t count, const char *other) {
    return value >= 0 && value < count && names[value][0] != '\0' ? names[value] : other;
}

// The written text; false when the setting has none.
bool written_text(const sq_settings *settings, uint64_t number, std::string &out) {
    // String settings are handled before the form table, where they have no entry. The quotes
    // added here are what read_block takes off again with unquote. The null test is needed because
    // a string_view must not be built from a null pointer with a length.
    if (sq_settings_is_string_field(number)) {
        const sq_setting *record = sq_settings_record(settings, number);
        out = tl::string::quote(std::string_view(record->text != nullptr ? record->text : "", record->text_length));
        return true;
    }
    const int64_t v = sq_settings_get_integer(settings, number);
    switch (form_of(number)) {
    case FORM_SIZE:
        out = size_text(v);
        return true;
    case FORM_INTEGER:
    case FORM_DEPRECATED_INTEGER:
        out = decimal(v);
        return true;
    case FORM_BOOLEAN:
    case FORM_DEPRECATED_BOOLEAN:
        // Only 1 counts as enabled; a stored 2 would be written as "Disabled".
        out = v == 1 ? "Enabled" : "Disabled";
        return true;
    case FORM_DISABLED_INTEGER:
        out = v == 0 ? "Disabled" : decimal(v);
        return true;
    case FORM_DISABLED_SIZE:
        out = v == 0 ? "Disabled" : size_text(v);
        return true;
    case FORM_UNLIMITED_ZERO:
        // Everything at or below 0 is one case here, so a stored -5 is written as "Unlimited" and
        // comes back as 0. FORM_UNLIMITED_SIZE differs: there 0 is a real size, and a stored -5
        // comes back as -1.
        out = v <= 0 ? "Unlimited" : size_text(v);
        return true;
    case FORM_UNLIMITED_SIZE:
        out = v < 0 ? "Unlimited" : size_text(v);
        return true;
    case FORM_UNLIMITED_INTEGER:
        out = v < 0 ? "Unlimited" : decimal(v);
        return true;
    case FORM_UNLIMITED_EXACT:
        // Unlike FORM_UNLIMITED_INTEGER, other negatives stay visible: -7 is written as "-7", so
        // an odd value is not hidden behind the word.
        out = v == -1 ? "Unlimited" : decimal(v);
        return true;
    case FORM_INFINITE:
        out = v == -1 ? "Infinite" : decimal(v);
        return true;
    case FORM_DURATION: {
        char buffer[MISC_BUFFER_SIZE];
        out = misc_format_time_signed(v, buffer);
        return true;
    }
    case FORM_PARSER: {
        chunklet_parse_function function = v < 0 ? nullptr : chunklet_parser_find_by_id(static_cast<uint64_t>(v));
        out = function != nullptr ? chunklet_parser_text(function, CHUNKLET_PARSER_OP_NAME) : "Unknown";
        return true;
    }
    case FORM_COMPRESSION: {
        // The range is tested before the cast, which would drop the high half: 4294967297 would
        // otherwise be shown under the name of function 1.
        const char *name = v < 0 || v > UINT32_MAX ? nullptr : compress_name(static_cast<uint32_t>(v));
        out = name != nullptr ? name : "";
        return true;
    }
    case FORM_HASH: {
        // A value without a signature type (only a damaged or newer file holds one)
        // has no nickname to show.
        const int type = sq_settings_hash_signature_type(v);
        out = type == SQ_SETTINGS_SIGNATURE_UNKNOWN ? "Unknown" : sg_nickname_of_type(type);
        return true;
    }
    case FORM_BLOB_TAG:
        out = name_or(v, kBlobTags, 3, "Unknown");
        return true;
    case FORM_BITMAP_COMPRESSION:
        // Value 0 and values outside the table all give "None", so this form has no "Unknown"
        // text.
        out = v >= 1 && v <= 3 ? kBitmapCompressions[v] : "None";
        return true;
    case FORM_INDEX_CACHE_MODE:
        out = name_or(v, kIndexCacheModes, 5, "Unknown");
        return true;
    case FORM_SIFT_METHOD:
        out = name_or(v, kSiftMethods, 7, "Unknown.");
        return true;
    case FORM_POOL_TYPE:
        out = name_or(v, kPoolTypes, 3, "Unknown.");
        return true;
    case FORM_CACHE_AGING:
        out = v >= 0 && v <= TL_CACHE_AGING_NONE ? tl_cache_aging_name(static_cast<uint32_t>(v)) : "Unknown";
        return true;
    case FORM_FILTERS: {
        rope_t *text = rope_create(nullptr);
        sq_filter_options_format(static_cast<uint64_t>(v), text);
        // `out` takes its own copy of the characters, which has to happen before the rope is
        // destroyed.
        out = rope_get_string(text);
        rope_destroy(text);
        return true;
    }
    case FORM_BUDGET:
    case FORM_SCRUB: {
        // A mask with unknown bits has no names: its decimal value is shown.
        const bool budget = form_of(number) == FORM_BUDGET;
        const uint64_t mask = static_cast<uint64_t>(v);
        const uint64_t all = budget ? uint64_t{SQ_BLOB_BUDGET_MASK_ALL} : uint64_t{SQ_VERIFY_SCRUB_MASK_ALL};
        // The comparison is unsigned, so a negative value becomes a huge mask and lands here as
        // well; it is shown from the signed original, -1 as "-1".
        if (mask > all) {
            out = decimal(v);
            return true;
        }
        rope_t *text = budget ? sq_blob_budget_mask_to_text(mask) : sq_verify_scrub_types_text(mask);
        out = rope_get_string(text);
        rope_destroy(text);
        return true;
    }
    default:
        // Reached by the unwritten forms, FORM_NOT_RUN_TIME, FORM_DEPRECATED and FORM_NONE. `out`
        // is left alone, and the caller decides whether a missing text is an error.
        return false;
    }
}

// Gives the name lookup the signature that parse_name_value_create takes. A negative result is how
// an unknown name reaches read_block.
int64_t field_of(const char *name) { return sq_settings_field_number(name); }

unsigned long long line_of(i_stream_t *stream) { return static_cast<ull>(i_stream_get_line(stream)); }

// Reads a block from `stream`, handing lines to the receivers. `reader` is made by
// the caller so that it can ask for the lines of the settings afterwards.
errstack_t *read_block(i_stream_t *stream, parse_name_value_t *reader, bool eof_at, void *target,
                       sq_settings_integer_receiver_t set_integer, sq_settings_string_receiver_t set_string) {
    cfgparse_skip_blanks(stream);
    if (errstack_t *error = pa_keyword(stream, SQ_SETTINGS_TEXT_BEGIN, true))
        return error;
    rope_t *name = rope_create(nullptr);
    rope_t *value = rope_create(nullptr);
    errstack_t *error = nullptr;
    for (;;) {
        cfgparse_skip_blanks(stream);
        // Looking without consuming leaves the "=" in the stream, because the end marker is read
        // as a whole after the loop.
        if (i_stream_peek_or_end(stream) == '=')
            break;
        int64_t field = -1;
        error = parse_name_value_read(reader, name, value, &field);
        if (error != nullptr)
            break;
        if (field < 0) {
            error = bad("Unknown setting \"%s\" on line %llu.", rope_get_string(name), line_of(stream));
            break;
        }
        // From here on `field` is a valid setting number, as the negative case has left the loop.
        const auto number = static_cast<uint32_t>(field);
        if (sq_settings_is_string_field(number)) {
            const std::string text = tl::string::unquote(rope_get_string(value));
            error = set_string(target, number, text.c_str());
        } else {
            // Stays 0 when the setting is deprecated, since sq_settings_parse_value then reports
            // success without storing anything.
            int64_t converted = 0;
            error = sq_settings_parse_value(number, rope_get_string(value), &converted);
            // The active test keeps that placeholder 0 from reaching the receiver. A deprecated
            // line is thus accepted with a warning and changes nothing. String settings have no
            // such test and go to `set_string` in either case.
            if (error == nullptr && sq_settings_is_active(number))
                set_integer(target, number, converted);
        }
        if (error != nullptr) {
            // The value's own message does not say where it was.
            es_push(error, "Error in setting \"%s\" on line %llu.", rope_get_string(name),
                    static_cast<ull>(parse_name_value_line_of(reader, field)));
            break;
        }
    }
    // Errors inside the loop break out instead of returning, so both ropes are released on every
    // path; the messages that quote `name` have been built by then.
    rope_destroy(name);
    rope_destroy(value);
    if (error != nullptr)
        return error;
    if ((error = pa_keyword(stream, SQ_SETTINGS_TEXT_END, true)) != nullptr)
        return error;
    cfgparse_skip_blanks(stream);
    // Only blanks may follow the end marker. `eof_at` chooses between two wordings of the message
    // and has no other effect.
    if (!i_stream_at_end(stream))
        return eof_at ? bad("Expecting EOF at line %llu.", line_of(stream))
                      : bad("Expecting EOF on line %llu.", line_of(stream));
    return nullptr;
}

// `target` must be the sq_settings that sq_settings_read_text passed in; the cast cannot check it.
void object_set_integer(void *target, uint32_t number, int64_t value) {
    sq_settings_set_integer(static_cast<sq_settings *>(target), number, value);
}

errstack_t *object_set_string(void *target, uint32_t number, const char *text) {
    return sq_settings_set_string(static_cast<sq_settings *>(target), number, text);
}

// Gives an error from another module the bad-setting code while keeping its messages, so callers
// see one code for unusable text whichever parser refused it. A null error passes through.
errstack_t *coded(errstack_t *error) {
    if (error != nullptr)
        es_set_code(error, SQ_ERROR_BAD_SETTING);
    return error;
}

}  // namespace

// Returns an error for refused text, else nullptr. A nullptr does not prove that `*value` was
// written: a deprecated setting also returns it and leaves the value alone, so callers should
// initialise the variable and ask sq_settings_is_active before using it.
errstack_t *sq_settings_parse_value(uint64_t number, const char *text, int64_t *value) {
    TL_ASSERT(value != nullptr, "NULL value.");
    if (number >= SQ_SETTINGS_COUNT) {
        TL_FAIL("Settings field %llu out of range.", static_cast<ull>(number));
        return nullptr;
    }
    if (!sq_settings_is_integer_field(number)) {
        TL_FAIL("Expected an integer settings field, not %llu.", static_cast<ull>(number));
        return nullptr;
    }
    if (text == nullptr)
        text = "";
    const Form form = form_of(number);
    // Cross-checks two sources: a number listed here as deprecated must not be active in the
    // settings module. Whoever revives or retires a setting has to change both.
    const bool listed_deprecated =
        form == FORM_DEPRECATED || form == FORM_DEPRECATED_BOOLEAN || form == FORM_DEPRECATED_INTEGER;
    if (listed_deprecated && sq_settings_is_active(number)) {
        TL_FAIL("Setting field \"%s\" is active, should be deprecated.", sq_settings_field_name(number));
        return nullptr;
    }
    // This comes before any look at the text, so old files still load whatever a deprecated
    // setting says, even a value its former parser would have refused.
    if (!sq_settings_is_active(number)) {
        low_log_printf(LOG_LEVEL_WARNING, source_name(),
                       "The %s setting has been deprecated. The setting no longer has an effect.",
                       sq_settings_field_name(number));
        return nullptr;
    }
    const char *name = sq_settings_field_name(number);
    switch (form) {
    case FORM_SIZE:
    case FORM_SIZE_UNWRITTEN:
        return parse_size(text, value);
    case FORM_INTEGER:
    case FORM_INTEGER_UNWRITTEN:
        return parse_integer(text, value);
    case FORM_BOOLEAN:
        if (same(text, "Enabled") || same(text, "Disabled")) {
            *value = same(text, "Enabled") ? 1 : 0;
            return nullptr;
        }
        return bad("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", name);
    case FORM_DISABLED_INTEGER:
        return parse_or(text, "Disabled", 0, parse_integer, value);
    case FORM_DISABLED_SIZE:
        return parse_or(text, "Disabled", 0, parse_size, value);
    case FORM_UNLIMITED_ZERO:
        return parse_or(text, "Unlimited", 0, parse_size, value);
    case FORM_UNLIMITED_SIZE:
        return parse_or(text, "Unlimited", -1, parse_size, value);
    case FORM_UNLIMITED_INTEGER:
    // The two forms read alike and differ only in how written_text treats negatives other than -1.
    case FORM_UNLIMITED_EXACT:
        return parse_or(text, "Unlimited", -1, parse_integer, value);
    case FORM_INFINITE:
        return parse_or(text, "Infinite", -1, parse_integer, value);
    case FORM_DURATION: {
        int64_t seconds = 0;
        const char *complaint = misc_parse_time_signed(text, &seconds);
        if (complaint != nullptr)
            return bad("%s", complaint);
        *value = seconds;
        return nullptr;
    }
    case FORM_PARSER: {
        const uint64_t id = chunklet_parser_id_from_name(text);
        if (id == CHUNKLET_PARSER_ID_UNKNOWN)
            return bad("Unknown chunklet parser.");
        *value = static_cast<int64_t>(id);
        return nullptr;
    }
    case FORM_COMPRESSION: {
        const uint32_t id = compress_id_from_name(text);
        if (id == COMPRESS_UNKNOWN)
            return bad("Unknown compression function.");
        // The name lookup knows these two functions, so without this test they would be stored
        // like the others. The separate message tells the user that the name was right but cannot
        // be chosen.
        if (id == COMPRESS_LZ || id == COMPRESS_PLAYBACK_LZ)
            return bad("Unsupported compression function \"%s\".", text);
        *value = id;
        return nullptr;
    }
    case FORM_HASH: {
        // The two arrays run in parallel, because the stored values are not consecutive: "SHA256"
        // matches index 2 and stores 11. Add to both at the same position.
        constexpr const char *kNames[] = {"md5", "sha1", "sha256"};
        constexpr int64_t kValues[] = {0, 1, 11};
        const int64_t index = keyword(text, kNames);
        if (index < 0)
            return bad("Unknown hash function.");
        *value = kValues[index];
        return nullptr;
    }
    case FORM_BLOB_TAG:
        return choose(keyword(text, kBlobTags), value,
                      "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
    case FORM_BITMAP_COMPRESSION:
        return choose(keyword(text, kBitmapCompressions), value, "Unknown bitmap compression function.");
    case FORM_INDEX_CACHE_MODE:
        return choose(keyword(text, kIndexCacheModes), value, "Unknown index cache mode.");
    case FORM_SIFT_METHOD:
        // Empty text would match the nameless entry 0 and store 0, so it is turned into "no match"
        // before the lookup.
        return choose(text[0] == '\0' ? -1 : keyword(text, kSiftMethods), value, "Unknown index sift method.");
    case FORM_POOL_TYPE: {
        constexpr const char *kReadable[] = {"Normal", "Analysis"};
        return choose(keyword(text, kReadable), value, "Pool type must be one of \"Normal\" or \"Analysis\".");
    }
    case FORM_CACHE_AGING: {
        const uint32_t aging = tl_cache_aging_from_name(text);
        if (aging == TL_CACHE_AGING_UNKNOWN)
            return bad("Invalid cluster cache aging algorithm");
        *value = aging;
        return nullptr;
    }
    case FORM_FILTERS: {
        // The mask is collected in a local and stored only on success, whatever the parser has put
        // there when it fails.
        uint64_t mask = 0;
        if (errstack_t *error = sq_filter_options_parse(text, &mask))
            return coded(error);
        *value = static_cast<int64_t>(mask);
        return nullptr;
    }
    case FORM_BUDGET:
    case FORM_SCRUB: {
        uint64_t mask = 0;
        errstack_t *error = form == FORM_BUDGET ? sq_blob_budget_text_to_mask(text, &mask)
                                                : sq_verify_scrub_parse_types(text, &mask);
        if (error != nullptr)
            return coded(error);
        *value = static_cast<int64_t>(mask);
        return nullptr;
    }
    case FORM_NOT_RUN_TIME:
        return bad("%s is not a run time setting.", name);
    default:
        TL_FAIL("Unknown setting field.");
        return nullptr;
    }
}

// The result is a new rope for the caller, or nullptr for a deprecated setting without a written
// text. An active setting without one is treated as a programming error and asserts, so code that
// walks all the numbers has to leave out the unwritten forms.
rope_t *sq_settings_value_text(const sq_settings *settings, uint64_t number) {
    sq_settings_check(settings);
    if (number >= SQ_SETTINGS_COUNT) {
        TL_FAIL("Settings field %llu out of range.", static_cast<ull>(number));
        return nullptr;
    }
    std::string text;
    if (written_text(settings, number, text))
        return rope_create(text.c_str());
    if (sq_settings_is_active(number))
        TL_FAIL("Unknown setting field.");
    return nullptr;
}

errstack_t *sq_settings_read_text(const rope_t *rope, sq_settings *settings, uint32_t *failed_number,
                                  uint64_t *failed_line) {
    sq_settings_check(settings);
    TL_ASSERT(rope != nullptr, "NULL rope.");
    // SQ_SETTINGS_COUNT, one past the last number, means that no setting was singled out. It
    // remains so when the block itself cannot be read; only a failed verification replaces it.
    if (failed_number != nullptr)
        *failed_number = SQ_SETTINGS_COUNT;
    if (failed_line != nullptr)
        *failed_line = 0;
    // The old contents are gone from here on, even if reading fails: the object then holds
    // defaults mixed with the values read before the error. Settings that the text does not
    // mention keep their defaults.
    sq_settings_reset_defaults(settings);
    i_stream_t *stream = i_stream_create();
    i_stream_attach_rope(stream, rope);
    parse_name_value_t *reader = parse_name_value_create(stream, field_of, SQ_SETTINGS_COUNT);
    errstack_t *error =
        read_block(stream, reader, true, settings, object_set_integer, object_set_string);
    if (error == nullptr) {
        uint32_t failed = SQ_SETTINGS_COUNT;
        // Verification waits for the end of the block, so it sees the final values in whatever
        // order the lines came.
        error = sq_settings_verify_all(settings, &failed);
        if (error != nullptr) {
            if (failed_number != nullptr)
                *failed_number = failed;
            const uint64_t line = parse_name_value_line_of(reader, failed);
            if (line != 0) {
                if (failed_line != nullptr)
                    *failed_line = line;
                es_push(error, "Error at line %llu.", static_cast<ull>(line));
            }
        }
    }
    // The reader was created on the stream, so it goes first.
    parse_name_value_destroy(reader);
    i_stream_destroy(stream);
    return coded(error);
}

errstack_t *sq_settings_load_text_file(sq_settings *settings, const char *path) {
    sq_settings_check(settings);
    rope_t *text = rope_create(nullptr);
    // A failed read keeps the code it came with, as it does not pass through coded; errors in the
    // text itself arrive with the bad-setting code.
    errstack_t *error = cfgparse_read_file(path, text);
    if (error == nullptr)
        error = sq_settings_read_text(text, settings, nullptr, nullptr);
    rope_destroy(text);
    return error;
}

// Hands values over as they are read, so after an error the receivers may already have been called
// for earlier lines. Nothing is reset to defaults or verified; a caller who needs that does it
// afterwards.
errstack_t *sq_settings_parse_text(const char *text, void *target, sq_settings_integer_receiver_t set_integer,
                                   sq_settings_string_receiver_t set_string) {
    TL_ASSERT(set_integer != nullptr && set_string != nullptr, "NULL receiver.");
    i_stream_t *stream = i_stream_create();
    // Null is read as empty text and so meets the same check for the begin marker.
    i_stream_attach_string(stream, text != nullptr ? text : "");
    parse_name_value_t *reader = parse_name_value_create(stream, field_of, SQ_SETTINGS_COUNT);
    errstack_t *error = read_block(stream, reader, false, target, set_integer, set_string);
    parse_name_value_destroy(reader);
    i_stream_destroy(stream);
    return coded(error);
}

void sq_settings_report_changes(const sq_settings *old_settings, const sq_settings *new_settings, log_t *log) {
    sq_settings_check(old_settings);
    sq_settings_check(new_settings);
    // Compares the stored records, not their texts. A size setting going from -1 to -2 therefore
    // counts as changed although both are written as "Unlimited".
    auto differs = [&](uint32_t number) {
        return !sq_setting_equal(sq_settings_record(old_settings, number), sq_settings_record(new_settings, number));
    };
    // Counting takes a pass of its own so that the total is logged ahead of the single changes.
    // Neither object may change between the passes, or the total and the list would disagree.
    unsigned count = 0;
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number)
        count += differs(number) ? 1 : 0;
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Changed %u repository settings.", count);
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number) {
        if (!differs(number))
            continue;
        // A setting without a written text (a deprecated one, ClusterHeaderVersion_)
        // still shows what changed.
        std::string before;
        std::string after;
        // written_text succeeds for string settings, so the integer fallback is reached only by
        // integer ones.
        if (!written_text(old_settings, number, before))
            before = decimal(sq_settings_get_integer(old_settings, number));
        if (!written_text(new_settings, number, after))
            after = decimal(sq_settings_get_integer(new_settings, number));
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s has changed from %s to %s.",
                   sq_settings_field_name(number), before.c_str(), after.c_str());
    }
}
