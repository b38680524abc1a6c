/*
 * Keeps a fixed set of one-character parameters, each with a sign and a text value, and fills them
 * from an argument string. cl_par empties the object, rejects strings with unprintable characters,
 * then lets Scanner store each argument; on failure it empties the object again and returns a
 * report with carets under the faults. Setters and getters reach the same slots by name through
 * index_of, and cl_unp writes them out as a string that cl_par can read again. The entry points
 * that take a comline_t check its magic numbers before using it.
 */
#include "text/comline.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_char.h"

static constexpr const char *AS_MODULE = "comline";

namespace {

// Unnamed arguments take slots 0 to 9, the digit names; an eleventh would land in slot 10, which
// belongs to "A". The error text below repeats the number.
constexpr int UNNAMED_MAX = 10;

bool is_sign(char sign) { return sign == CL_ON || sign == CL_OFF || sign == CL_NEUTRAL; }

// Index of a parameter name, or -1 after the assertion.
int index_of(char name) {
    if (name >= '0' && name <= '9')
        return name - '0';
    if (name >= 'A' && name <= 'Z')
        return name - 'A' + 10;
    TL_FAIL("comline.cl_cti: Bad parameter name argument!");
    return -1;
}

// Either part is enough: "+A" without a value is set, and so is a neutral parameter with text.
bool is_set(const comline_t *cl, int index) {
    return cl->signs[index] != CL_NEUTRAL || !rope_is_empty(cl->values[index]);
}

void reset(comline_t *cl) {
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        cl->signs[i] = CL_NEUTRAL;
        rope_clear(cl->values[i]);
    }
    cl->mode = 0;
    cl->context = nullptr;
}

// The scan of an argument string whose characters are all printable.
class Scanner {
public:
    Scanner(comline_t *cl, rope_t *report, const char *text, uwide length, bool system_command_line)
        : cl_(cl), report_(report), s_(text), n_(length), system_(system_command_line) {}

    // True when no error was recorded.
    bool run() {
        uwide i = 0;
        for (;;) {
            while (i < n_ && s_[i] == ' ')
                ++i;
            if (i == n_)
                return !failed_;
            if (!argument(&i))
                return false;
        }
    }

private:
    // Records an error at 0-based `index` of the string.
    void error(uwide index, const char *message) {
        errmess(report_, index + 1, message);
        failed_ = true;
    }

    // Parses the argument at `*i` and moves `*i` to where the scan goes on. False
    // when the parse must stop at once.
    bool argument(uwide *i) {
        // A quote counts only as the first character of an argument. In "-Fmy file" with quotes
        // around the whole, begin is 1, the name is at 2, the value runs from 3 up to the closing
        // quote at 10, and next is 11. Written as -F"my file", it would split at the blank.
        const bool quoted = s_[*i] == '"';
        const uwide begin = quoted ? *i + 1 : *i;  // the quotes are not part of it
        uwide end = begin;
        bool closed = true;
        if (quoted) {
            while (end < n_ && s_[end] != '"')
                ++end;
            closed = end < n_;
        } else {
            while (end < n_ && s_[end] != ' ')
                ++end;
        }
        const uwide next = quoted && closed ? end + 1 : end;

        int index = -1;
        char sign = CL_NEUTRAL;
        uwide value_start = begin;
        // An argument made of two quotes alone has no first character; it is handled as unnamed
        // and uses up a slot, though its empty value leaves that slot unset.
        const char first = end > begin ? s_[begin] : '\0';
        if (first == '+' || first == '-' || first == '=') {
            sign = first == '+' ? CL_ON : first == '-' ? CL_OFF : CL_NEUTRAL;
            const uwide at = begin + 1;
            // A lone sign has at == end and gives '\0', which is reported as a missing name with
            // the caret just past the sign.
            const char name = at < end ? static_cast<char>(tl_char_to_upper(static_cast<unsigned char>(s_[at]))) : '\0';
            value_start = at + 1;
            // The index stays -1, so nothing is stored for these.
            if (name == '-') {
                // "--", "+-" and "=-" arguments are ignored.
            } else if (!tl_char_is_letter(name) && !tl_char_is_digit(name)) {
                // Digits are shifted up by one in this mode: -0 fills slot 1 and -8 fills slot 9.
                // A 9 would reach slot 10, the place of "A", and is refused. Unnamed arguments are
                // not shifted.
                error(at, "Argument name character expected.");
            } else if (tl_char_is_digit(name) && system_) {
                if (name == '9')
                    error(at, "Arguments -9 and +9 can't be specified on the OS command line.");
                else
                    index = name - '0' + 1;
            } else {
                index = index_of(name);
            }
        } else {
            // This is the one error that ends the scan at once. The counter ignores slots filled
            // by name: without the shift, "-0a b" puts "a" in slot 0, then "b" replaces it while
            // the minus sign stays.
            if (unnamed_ == UNNAMED_MAX) {
                error(begin, "Too many unnamed arguments (max is 10).");
                return false;
            }
            index = unnamed_++;
        }

        if (!closed) {
            error(n_, "Missing closing double quote.");
        } else if (index >= 0) {
            // A neutral sign never overwrites an earlier one, so "+Ax =Ay" leaves A switched on
            // with the value "y".
            if (sign != CL_NEUTRAL)
                cl_->signs[index] = sign;
            // An empty value leaves an earlier one in place.
            if (end > value_start)
                rope_set_bytes(cl_->values[index], s_ + value_start, end - value_start);
        }

        // After a closing quote with no blank behind it, the scan goes on right there, so the rest
        // is read as a further argument. Since next is always beyond the argument's first
        // character, the loop in run must end.
        if (quoted && closed && next < n_ && s_[next] != ' ')
            error(next, "Arguments must be separated by one or more spaces.");
        *i = next;
        return true;
    }

    comline_t *cl_;
    rope_t *report_;
    const char *s_;
    uwide n_;
    bool system_;
    int unnamed_ = 0;
    bool failed_ = false;
};

}  // namespace

// The tests are chained so that a null pointer is not read even if the assertion returns.
void cl_check(const comline_t *cl) {
    if (cl == nullptr)
        TL_FAIL("p_cl==NULL!");
    else if (cl->magic1 != COMLINE_MAGIC1)
        TL_FAIL("Magic1 failed!");
    else if (cl->magic2 != COMLINE_MAGIC2)
        TL_FAIL("Magic2 failed!");
}

comline_t *cl_create() {
    auto *cl = static_cast<comline_t *>(mem_alloc(sizeof(comline_t)));
    cl->magic1 = COMLINE_MAGIC1;
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        cl->signs[i] = CL_NEUTRAL;
        cl->values[i] = rope_create(nullptr);
    }
    cl->mode = 0;
    cl->context = nullptr;
    cl->magic2 = COMLINE_MAGIC2;
    return cl;
}

// Values are copied into the new object's own ropes, but the context is copied as a pointer, so
// both objects refer to the same one.
comline_t *cl_copy(const comline_t *cl) {
    cl_check(cl);
    comline_t *copy = cl_create();
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        copy->signs[i] = cl->signs[i];
        rope_set_rope(copy->values[i], cl->values[i]);
    }
    copy->mode = cl->mode;
    copy->context = cl->context;
    return copy;
}

// The context is not freed here. Clearing the magic numbers lets cl_check catch a stale pointer as
// long as the memory is not reused.
void cl_destroy(comline_t *cl) {
    cl_check(cl);
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        rope_destroy(cl->values[i]);
        cl->values[i] = nullptr;
    }
    cl->magic1 = 0;
    cl->magic2 = 0;
    mem_free(cl);
}

void cl_clear(comline_t *cl) {
    cl_check(cl);
    reset(cl);
}

// Returns NULL on success, else a report that the caller must destroy. The reset comes before
// `args` is read, so `args` must not point into a value of this object. Settings made earlier are
// lost in either case.
rope_t *cl_par(comline_t *cl, const char *args, int32_t mode, void *context, bool system_command_line) {
    cl_check(cl);
    reset(cl);
    cl->mode = mode;
    cl->context = context;
    if (args == nullptr)
        args = "";
    const uwide n = strlen(args);

    // The report starts with the string, unprintable characters shown as "?".
    rope_t *report = rope_create_bytes(args, n);
    uint8_t *echo = rope_get_data(report);
    uwide replaced = 0;
    uwide caret_length = 0;  // up to and including the last replaced character
    for (uwide i = 0; i < n; ++i) {
        if (!tl_char_is_printable(echo[i])) {
            echo[i] = '?';
            ++replaced;
            caret_length = i + 1;
        }
    }
    rope_append_char(report, '\n');

    bool ok;
    if (replaced != 0) {
        uwide start = rope_get_length(report);
        rope_extend(report, caret_length);
        uint8_t *carets = rope_get_data(report) + start;
        // The original string is tested, since the echo already holds "?" at these places. With
        // bad characters at indexes 1 and 3, caret_length is 4 and the line reads " ^ ^".
        for (uwide i = 0; i < caret_length; ++i)
            carets[i] = tl_char_is_printable(static_cast<unsigned char>(args[i])) ? ' ' : '^';
        rope_append_string(report, "\nNon-printable character");
        if (replaced > 1)
            rope_append_char(report, 's');
        rope_append_string(report, " in command line.\n");
        ok = false;
    } else {
        ok = Scanner(cl, report, args, n, system_command_line).run();
    }

    // A partly parsed line must not be used, so mode and context are cleared along with the
    // parameters.
    if (!ok) {
        reset(cl);
        return report;
    }
    rope_destroy(report);
    return nullptr;
}

void cl_s_b(comline_t *cl, char name, char sign) {
    cl_check(cl);
    int index = index_of(name);
    if (index < 0)
        return;
    if (!is_sign(sign)) {
        TL_FAIL("cl_s_b: Sign argument has bad value.");
        return;
    }
    cl->signs[index] = sign;
}

void cl_s_v(comline_t *cl, char name, const char *text) {
    cl_check(cl);
    int index = index_of(name);
    if (index >= 0)
        rope_set_string(cl->values[index], text);
}

void cl_s_bv(comline_t *cl, char name, char sign, const char *text) {
    cl_s_b(cl, name, sign);
    cl_s_v(cl, name, text);
}

// Sign and value are filled in separately: after "+A", a default of minus and "x" keeps the plus
// but adds "x". An explicit "=A" counts as having no sign.
void cl_default(comline_t *cl, char name, char sign, const char *text) {
    cl_check(cl);
    int index = index_of(name);
    if (index < 0)
        return;
    if (cl->signs[index] == CL_NEUTRAL)
        cl_s_b(cl, name, sign);
    if (rope_is_empty(cl->values[index]))
        rope_set_string(cl->values[index], text);
}

char cl_g_b(const comline_t *cl, char name) {
    cl_check(cl);
    int index = index_of(name);
    if (index < 0)
        return CL_NEUTRAL;
    char sign = cl->signs[index];
    if (!is_sign(sign))
        TL_FAIL("cl_g_b: About to return bad value.");
    return sign;
}

// A bad name gives the same empty text as an unset parameter.
const char *cl_g_v(const comline_t *cl, char name) {
    cl_check(cl);
    int index = index_of(name);
    return index < 0 ? "" : rope_get_string(const_cast<const rope_t *>(cl->values[index]));
}

bool cl_v_empty(const comline_t *cl, char name) {
    cl_check(cl);
    int index = index_of(name);
    return index < 0 || rope_is_empty(cl->values[index]);
}

// Meant for parameters that must have a sign by now, for instance through cl_default; a neutral
// one asserts. cl_ihb takes a fallback instead.
bool cl_is(const comline_t *cl, char name) {
    char sign = cl_g_b(cl, name);
    if (sign == CL_ON)
        return true;
    if (sign != CL_OFF)
        TL_FAIL("cl_is: Parameter has unspecified value.");
    return false;
}

bool cl_ihb(const comline_t *cl, char name, bool default_value) {
    char sign = cl_g_b(cl, name);
    if (sign == CL_ON)
        return true;
    if (sign == CL_OFF)
        return false;
    return default_value;
}

int32_t cl_g_mode(const comline_t *cl) {
    cl_check(cl);
    return cl->mode;
}

void *cl_g_context(const comline_t *cl) {
    cl_check(cl);
    return cl->context;
}

rope_t *cl_dmp(const comline_t *cl) {
    cl_check(cl);
    rope_t *dump = rope_create("--<Start of command line parameters dump>--\n");
    rope_append_string(dump, "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        if (!is_set(cl, i))
            continue;
        rope_append_printf(dump, "   %s%c: \"", cl_sign_char(cl->signs[i]), cl_itc(i));
        rope_append_rope(dump, cl->values[i]);
        rope_append_string(dump, "\"\n");
    }
    rope_append_string(dump, "--<End of command line parameters dump>--\n");
    return dump;
}

// Digits are listed by value and letters by sign, each ignoring the other part. With 0 set to
// "in", C on and D off, the result is "0Cd"; a letter with only a value is left out. The caller
// owns the rope.
rope_t *cl_digits(const comline_t *cl) {
    cl_check(cl);
    rope_t *summary = rope_create(nullptr);
    for (int i = 0; i < 10; ++i)
        if (!rope_is_empty(cl->values[i]))
            rope_append_char(summary, cl_itc(i));
    for (int i = 10; i < CL_PARAMETER_COUNT; ++i) {
        if (cl->signs[i] == CL_ON)
            rope_append_char(summary, cl_itc(i));
        else if (cl->signs[i] == CL_OFF)
            rope_append_char(summary, static_cast<char>(tl_char_to_lower(cl_itc(i))));
    }
    return summary;
}

// Each parameter is written with its sign and name, even one that came in unnamed: slot 0 holding
// "in" becomes "=0in". Read it back with system_command_line false, or the digits shift by one.
// Mode and context are not written.
void cl_unp(const comline_t *cl, rope_t *rope) {
    cl_check(cl);
    if (!rope_is_empty(rope)) {
        TL_FAIL("cl_unp: Argument rope is non-empty.");
        return;
    }
    for (int i = 0; i < CL_PARAMETER_COUNT; ++i) {
        if (!is_set(cl, i))
            continue;
        const rope_t *value = cl->values[i];
        const bool blank = rope_find_char(value, ' ') >= 0;
        // The scanner ends a quoted argument at the next quote and knows no escape, so such a
        // value cannot be expressed. Parameters before it are already in the rope by then.
        if (blank && rope_find_char(value, '"') >= 0) {
            TL_FAIL("cl_unp: Parameter string contains both ' ' and '\"'.");
            return;
        }
        if (!rope_is_empty(rope))
            rope_append_char(rope, ' ');
        if (blank)
            rope_append_char(rope, '"');
        rope_append_printf(rope, "%s%c", cl_sign_char(cl->signs[i]), cl_itc(i));
        rope_append_rope(rope, value);
        if (blank)
            rope_append_char(rope, '"');
    }
}

const char *cl_sign_char(char sign) {
    switch (sign) {
    case CL_ON:
        return "+";
    case CL_OFF:
        return "-";
    case CL_NEUTRAL:
        return "=";
    default:
        return "?";
    }
}

int cl_cti(char name) { return index_of(name); }

char cl_itc(int index) {
    if (index < 0 || index >= CL_PARAMETER_COUNT) {
        TL_FAIL("Argument is out of range.");
        return '?';
    }
    return index < 10 ? static_cast<char>('0' + index) : static_cast<char>('A' + index - 10);
}

// Positions count from 1, so 3 gives two blanks and then the caret; 0 would wrap around in
// position - 1. The report must end in a line feed on entry for the caret to line up with the
// echoed string, and each message leaves it so.
void errmess(rope_t *report, uwide position, const char *message) {
    if (position == 0) {
        TL_FAIL("errmess: Position argument is zero.");
        return;
    }
    uwide start = rope_get_length(report);
    rope_extend(report, position - 1);
    memset(rope_get_data(report) + start, ' ', position - 1);
    rope_append_string(report, "^\n");
    rope_append_string(report, message);
    rope_append_char(report, '\n');
}
