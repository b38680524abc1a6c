/*
 * Keeps, combines and renders sets of eight diagnostic counters. dg_add, dg_equal, dg_tup and
 * dg_parse reach the tuple through counters() as an array, and the array index also selects the
 * letter in kLetters and the message in kTooBig, so these orders must stay the same. dg_parse
 * reads back what dg_tup writes, while dg_str produces a sentence for people and leaves the user
 * counters out. Both writers build their text through append, which carries the length used so far
 * from call to call.
 */
#include "base/diagnost.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "diagnost";

namespace {

constexpr int kCounters = 8;
constexpr char kLetters[kCounters + 1] = "WESFAXYZ";
constexpr const char *kTooBig[kCounters] = {"dg_tup: war.", "dg_tup: err.",  "dg_tup: sev.",  "dg_tup: fat.",
                                            "dg_tup: ass.", "dg_tup: usr1.", "dg_tup: usr2.", "dg_tup: usr3."};
constexpr uint64_t kCountLimit = 4294967295u;

// The counters in field (and letter) order.
uint64_t *counters(dg_tuple_t *t) { return &t->warnings; }
const uint64_t *counters(const dg_tuple_t *t) { return &t->warnings; }
// The array view of counters() and the memcmp in dg_equal need a record without padding, so the
// build stops unless it is exactly 64 bytes.
static_assert(sizeof(dg_tuple_t) == kCounters * sizeof(uint64_t), "eight packed counters");

// Appends to a text of `size` bytes; output past the end is cut.
void append(char *buffer, size_t size, size_t *used, const char *text) {
    // used never passes size - 1, because each call adds at most the room left, so this
    // subtraction cannot wrap. It needs a size of at least 1.
    const size_t room = size - 1 - *used;
    size_t n = std::strlen(text);
    n = n < room ? n : room;
    std::memcpy(buffer + *used, text, n);
    *used += n;
    buffer[*used] = '\0';
}

void append_count(char *buffer, size_t size, size_t *used, uint64_t count) {
    // The largest 64-bit count has 20 digits, so 24 bytes hold it with its terminator.
    char digits[24];
    snprintf(digits, sizeof digits, "%1llu", static_cast<unsigned long long>(count));
    append(buffer, size, used, digits);
}

}  // namespace

dg_tuple_t *dg_create() {
    auto *tuple = static_cast<dg_tuple_t *>(mem_alloc(sizeof(dg_tuple_t)));
    std::memset(tuple, 0, sizeof *tuple);
    return tuple;
}

void dg_destroy(dg_tuple_t *tuple) {
    if (tuple == nullptr)
        return;
    std::memset(tuple, 0, sizeof *tuple);
    mem_free(tuple);
}

void dg_clear(dg_tuple_t *tuple) { std::memset(tuple, 0, sizeof *tuple); }

void dg_copy(dg_tuple_t *destination, const dg_tuple_t *source) { *destination = *source; }

void dg_add(dg_tuple_t *destination, const dg_tuple_t *source) {
    uint64_t *d = counters(destination);
    const uint64_t *s = counters(source);
    for (int i = 0; i < kCounters; ++i)
        d[i] += s[i];
}

bool dg_equal(const dg_tuple_t *a, const dg_tuple_t *b) {
    return std::memcmp(counters(a), counters(b), sizeof(dg_tuple_t)) == 0;
}

uint64_t dg_sum(const dg_tuple_t *t) { return t->warnings + t->errors + t->severe + t->fatal + t->assertions; }

uint32_t dg_worst(const dg_tuple_t *t) {
    if (t->assertions != 0)
        return 5;
    if (t->fatal != 0)
        return 4;
    if (t->severe != 0)
        return 3;
    if (t->errors != 0)
        return 2;
    return t->warnings != 0 ? 1 : 0;
}

void dg_tup(const dg_tuple_t *tuple, char *buffer) {
    const uint64_t *c = counters(tuple);
    size_t used = 0;
    buffer[0] = '\0';
    // Even eight counts of 20 digits need only 1 + 8 * 21 + 7 + 1 = 177 characters, so DG_TUP_SIZE
    // cuts nothing.
    append(buffer, DG_TUP_SIZE, &used, "(");
    bool first = true;
    for (int i = 0; i < kCounters; ++i) {
        if (c[i] == 0)
            continue;
        TL_ASSERT(c[i] <= kCountLimit, "%s", kTooBig[i]);
        if (!first)
            append(buffer, DG_TUP_SIZE, &used, ",");
        const char letter[2] = {kLetters[i], '\0'};
        append(buffer, DG_TUP_SIZE, &used, letter);
        append_count(buffer, DG_TUP_SIZE, &used, c[i]);
        first = false;
    }
    append(buffer, DG_TUP_SIZE, &used, ")");
}

bool dg_parse(dg_tuple_t *tuple, const char *text) {
    dg_clear(tuple);
    if (text == nullptr || *text != '(')
        return false;
    const char *p = text + 1;
    if (p[0] == ')' && p[1] == '\0')
        return true;
    int next = 0;  // lowest letter index still allowed
    for (;;) {
        // strchr also matches the terminator of kLetters, which would give index 8, one past the
        // last counter, so the end of the text is tested first.
        const char *letter = *p != '\0' ? std::strchr(kLetters, *p) : nullptr;
        // After "E2" next is 2, so a following "W" (index 0) or a second "E" (index 1) ends the
        // parse as a failure.
        if (letter == nullptr || letter - kLetters < next)
            break;
        const auto index = static_cast<int>(letter - kLetters);
        ++p;
        if (*p < '1' || *p > '9')
            break;
        uint64_t value = 0;
        // The limit is tested before each digit, so value can reach at most 42949672959 and never
        // overflows 64 bits.
        while (*p >= '0' && *p <= '9' && value <= kCountLimit) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        if (value > kCountLimit)
            break;
        counters(tuple)[index] = value;
        next = index + 1;
        if (*p == ',') {
            ++p;
            continue;
        }
        if (p[0] == ')' && p[1] == '\0')
            return true;
        break;
    }
    // Every failure inside the loop ends here, so counters stored before the bad character are
    // wiped again.
    dg_clear(tuple);
    return false;
}

void dg_str(const dg_tuple_t *t, char *buffer) {
    struct item_t {
        uint64_t count;
        const char *name;
    };
    const item_t items[] = {{t->assertions, "Assertion error"},
                            {t->fatal, "Fatal error"},
                            {t->severe, "Severe error"},
                            {t->errors, "Error"},
                            {t->warnings, "Warning"}};
    const item_t *present[5];
    int n = 0;
    for (const item_t &item : items)
        if (item.count != 0)
            present[n++] = &item;
    size_t used = 0;
    buffer[0] = '\0';
    // A tuple with only user counters set also takes this branch.
    if (n == 0) {
        append(buffer, DG_STR_SIZE, &used, "SUCCESS: No diagnostics.");
        return;
    }
    // The verb follows the first listed count alone: 2 errors and 1 warning give "There were 2
    // Errors and 1 Warning."
    append(buffer, DG_STR_SIZE, &used, present[0]->count == 1 ? "There was " : "There were ");
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            append(buffer, DG_STR_SIZE, &used, i == n - 1 ? " and " : ", ");
        append_count(buffer, DG_STR_SIZE, &used, present[i]->count);
        append(buffer, DG_STR_SIZE, &used, " ");
        append(buffer, DG_STR_SIZE, &used, present[i]->name);
        if (present[i]->count != 1)
            append(buffer, DG_STR_SIZE, &used, "s");
    }
    append(buffer, DG_STR_SIZE, &used, ".");
}
