/*
 * Turns internal error codes into public statuses, statuses into fixed English texts, and error
 * stacks into messages the caller owns. An error stack enters at dstx2_api_error_from_stack, which
 * looks its code up in kCodeMap, has vreport format the text into a heap copy, and then frees the
 * stack. Both tables are constant and searched from the top, so calls share no state and need no
 * order. Messages are best effort: if the copy cannot be allocated, the caller's text pointer is
 * not written, while the status is still delivered.
 */
#include "dstx2_status.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kTextSize = 16384;

struct status_text_t {
    uint32_t status;
    const char *text;
};

// Several statuses share one text, such as 29451486 and 36905924, so a text can't be turned back
// into its status. The lookup compares every row in turn and doesn't rely on the ascending order.
constexpr status_text_t kStatusTexts[] = {
    {0, "Success"},
    {8107160, "Network error"},
    {11071589, "General error"},
    {14578692, "Multiple concurrent access detected"},
    {21013450, "Feature not configured"},
    {21743683, "Invalid session"},
    {21902541, "Out of disk space accessing file"},
    {21920458, "DSTX out of disk space"},
    {23192988, "Operation timed out."},
    {29451486, "DSTX Input/Output error"},
    {36905924, "DSTX Input/Output error"},
    {40723159, "Out of resources"},
    {47323392, "Network busy"},
    {48516452, "DSTX version too old"},
    {54306811, "Operation is temporarily unavailable."},
    {56033408, "DSTX is full"},
    {60833540, "Handle is closed."},
    {62430952, "DSTX version too new"},
    {62783328, "Feature unsupported"},
    {66819119, "DSTX corrupt (deprecated)"},
    {76947132, "Hardware error"},
    {91041183, "DSTX not found"},
    {92084210, "Attempt to replicate beyond end of file."},
    {92230273, "Initialization failure"},
    {109079713, "File Input/Output error"},
    {111455874, "Network connection rejected"},
    {113914472, "Operation in error"},
    {115654376, "DSTX out of disk space"},
    {119553621, "File Input/Output error"},
    {122869033, "Data corruption detected"},
    {123885215, "Invalid security method"},
    {129302778, "Network protocol error"},
    {136463198, "Bad directory path"},
    {136719245, "Data in shared memory buffer changed while being stored."},
    {142886827, "Operation already started"},
    {142949813, "Invalid argument"},
    {144271178, "Previous internal error"},
    {154969047, "Handle is not connected"},
    {158004397, "File changed while being read."},
    {158083499, "Invalid network password or certificate mismatch"},
    {158483462, "File Input/Output error"},
    {162455312, "File Input/Output error"},
    {163146378, "Handle is still connected"},
    {165154552, "Error loading dynamically linked library"},
    {166155565, "Operation cancelled"},
    {169615846, "API not initialized"},
    {174893151, "Invalid tag format"},
    {178890679, "DSTX Input/Output error"},
    {180091723, "Already called"},
    {181355617, "File Input/Output error"},
    {184764445, "Handles still allocated"},
    {187785135, "Matched or newly stored BLOB data is corrupt."},
    {192590968, "Location exists"},
    {193050919, "Invalid network argument"},
    {202942589, "Hash collision detected"},
    {207203279, "DSTX open error"},
    {214741889, "Virtual server disabled"},
    {217731880, "Location not found"},
    {221647973, "Operation not started"},
    {228439625, "Unknown error"},
    {228824084, "Bad settings"},
    {229336895, "Busy"},
    {230918556, "Operation currently in use"},
    {243315379, "BLOB not found"},
    {243903907, "Bad schema file"},
    {244236045, "File Input/Output error"},
    {249413407, "Session error"},
    {251089380, "Internal error"},
    {257302364, "Parsed chunklets lost"},
    {257512487, "Invalid handle"},
    {261771954, "API already initialized"},
    {266368101, "Out of memory"},
};

struct code_status_t {
    int32_t code;
    uint32_t status;
};

// Many codes fold into one status: 10021, 10029 and 50004 all give 8107160. Each code appears
// once, and each status used here has a row in kStatusTexts; a new status needs one too, or
// dstx2_strerror answers "Unknown error".
constexpr code_status_t kCodeMap[] = {
    {0, 0},           {13, 0},
    {10021, 8107160}, {10029, 8107160}, {50004, 8107160},
    {50000, 11071589}, {50011, 11071589}, {50015, 11071589}, {50016, 11071589},
    {10002, 14578692}, {50012, 21013450}, {10015, 21902541}, {10032, 23192988}, {10007, 36905924},
    {10006, 40723159}, {10009, 40723159}, {10013, 40723159}, {50010, 40723159},
    {10023, 47323392}, {10005, 48516452}, {17, 54306811},    {10016, 56033408}, {10004, 62430952},
    {7, 62783328},     {50008, 62783328}, {10020, 76947132}, {10003, 91041183}, {15, 92084210},
    {10024, 111455874}, {10014, 115654376}, {50007, 115654376}, {11, 119553621},
    {6, 122869033},    {10001, 122869033}, {50014, 122869033}, {10028, 123885215},
    {10022, 129302778}, {10031, 129302778}, {4, 136463198},   {16, 136719245},
    {8, 142949813},    {50002, 142949813}, {50003, 142949813}, {14, 158004397},
    {10027, 158083499}, {50017, 158083499}, {50001, 165154552}, {10017, 166155565},
    {50013, 166155565}, {10012, 174893151}, {10018, 174893151}, {2, 192590968},
    {50006, 192590968}, {10026, 193050919}, {12, 202942589},   {10025, 214741889},
    {3, 217731880},    {50005, 217731880}, {9, 228824084},     {10, 228824084},
    {10011, 228824084}, {10033, 228824084}, {10019, 229336895}, {5, 243315379},
    {10010, 249413407}, {1, 251089380},    {10000, 251089380}, {50009, 251089380},
    {10008, 266368101},
};

void vreport(char **text, const char *format, va_list args) {
    char buffer[kTextSize] = {};
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (text == nullptr) return;
    // vsnprintf returns the length the full text would have had, or a negative value on failure. A
    // 20000-character text therefore gives n = 16383, and a result of -1 gives n = 0, an empty
    // string.
    size_t n = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kTextSize - 1);
    // The extra zeroed byte is the terminator, since only n bytes are copied over it.
    char *copy = static_cast<char *>(std::calloc(n + 1, 1));
    if (copy == nullptr) return;
    std::memcpy(copy, buffer, n);
    *text = copy;
}

}  // namespace

// Returns a pointer to constant text, which must not go to dstx2_free_error_string.
extern "C" const char *dstx2_strerror(uint32_t status) {
    for (const auto &entry : kStatusTexts)
        if (entry.status == status) return entry.text;
    return "Unknown error";
}

extern "C" uint32_t dstx2_free_error_string(char *message) {
    // NULL is reported as an error here, unlike with plain free, so call this only when a message
    // was actually stored.
    if (message == nullptr) return DSTX2_STATUS_INVALID_ARGUMENT;
    std::free(message);
    return 0;
}

uint32_t dstx2_api_map_error_code(int32_t code) {
    for (const auto &entry : kCodeMap)
        if (entry.code == code) return entry.status;
    return DSTX2_STATUS_UNKNOWN_ERROR;
}

// The text is fully formatted before this returns, so the arguments may be freed right afterwards;
// dstx2_api_error_from_stack relies on that.
void dstx2_api_report_error(char **text, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vreport(text, format, args);
    va_end(args);
}

// Copies the whole string without the length cut of vreport. The string itself must not be NULL,
// because strlen reads it.
void dstx2_api_copy_error_string(char **text, const char *string) {
    if (text == nullptr) return;
    size_t n = std::strlen(string);
    char *copy = static_cast<char *>(std::calloc(n + 1, 1));
    if (copy == nullptr) return;
    std::memcpy(copy, string, n);
    *text = copy;
}

void dstx2_api_error_from_stack(errstack_t *stack, const char *name, uint32_t *status, char **text) {
    if (stack == nullptr) {
        if (text != nullptr) *text = nullptr;
        return;
    }
    *status = dstx2_api_map_error_code(es_get_code(stack));
    // %1s sets a minimum width of one, so an empty stack text prints as a single space.
    if (text != nullptr) dstx2_api_report_error(text, "%s() failed: %1s", name, es_text(stack, 1));
    // Must stay last: both the code and the text are read from the stack. It runs even when no
    // text was asked for.
    es_destroy(stack);
}

uint32_t dstx2_api_check_flags(const char *name, uint64_t flags, uint64_t mask, char **text) {
    // A rule fires when all bits of `both` are set and, if `without` is not 0, none of the bits of
    // `without` is.
    struct pair_rule_t {
        uint64_t both;
        uint64_t without;
        const char *text;
    };
    static constexpr pair_rule_t kRules[] = {
        {DSTX2_FLAG_QNP | DSTX2_FLAG_COLOCATED, 0,
         "DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified together."},
        {DSTX2_FLAG_FOREGROUND | DSTX2_FLAG_BACKGROUND, 0,
         "DSTX2_FLAG_FOREGROUND and DSTX2_FLAG_BACKGROUND can not be specified together."},
        {DSTX2_FLAG_QNP | DSTX2_FLAG_SKIP_DEDUPLICATION, 0,
         "DSTX2_FLAG_QNP and DSTX2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
        {DSTX2_FLAG_FILTER_RANDOM, DSTX2_FLAG_FILTER_METADATA,
         "DSTX2_FLAG_FILTER_RANDOM must be specified with DSTX2_FLAG_FILTER_METADATA."},
    };
    for (const auto &rule : kRules) {
        // FILTER_RANDOM alone fires the last rule; adding FILTER_METADATA makes the second half
        // false and the flags pass.
        if ((flags & rule.both) == rule.both && (rule.without == 0 || (flags & rule.without) == 0)) {
            dstx2_api_report_error(text, "%1s() failed: %1s", name, rule.text);
            return DSTX2_STATUS_INVALID_ARGUMENT;
        }
    }
    // With mask 0x3 and flags 0x9 the leftover is 0x8, printed as 0x00000008. Only the offending
    // bits are shown, not the whole flag word.
    if ((flags & ~mask) != 0) {
        dstx2_api_report_error(text, "%1s() failed: Invalid flag encountered '0x%08llX'.", name,
                               static_cast<unsigned long long>(flags & ~mask));
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    return 0;
}
