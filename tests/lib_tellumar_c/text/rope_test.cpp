/*
 * These tests pin down the behaviour of rope_t, a byte string that carries its length, may contain
 * NUL bytes and keeps one more NUL behind its end. Most tests build a rope, apply an operation,
 * then compare all bytes and check the terminator. Misuse is expected to assert with a given text,
 * and where the rope is looked at afterwards it must be unchanged. Several tests pass a rope's own
 * bytes back to it, because operations may move or overwrite the buffer they are reading from.
 */
#include "text/rope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/objtable.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace rope_test {

namespace {

// The rope's bytes, NULs included.
std::string bytes(const rope_t *rope) {
    // Built from the stored length, because a plain conversion from the C string would stop at the
    // first NUL and hide the rest.
    return {rope_get_string(rope), static_cast<size_t>(rope_get_length(rope))};
}

// The invariant every operation must keep: the byte at `length` is NUL.
void expect_terminated(const rope_t *rope) {
    // A fatal check leaves this helper but not the calling test; it is here to protect the read on
    // the next line.
    ASSERT_NE(rope_get_string(rope), nullptr);
    EXPECT_EQ(rope_get_string(rope)[rope_get_length(rope)], '\0');
}

// A heap rope that is destroyed at scope end.
struct Rope {
    // Open to the tests, since rope_vprintf_at takes the address of the pointer. The destructor
    // frees whatever it points to at the end.
    rope_t *r;
    explicit Rope(const char *text) : r(rope_create(text)) {}
    Rope(const void *data, uwide n) : r(rope_create_bytes(data, n)) {}
    // Takes over a rope that some other call has created; the caller must not destroy it as well.
    explicit Rope(rope_t *adopt) : r(adopt) {}
    ~Rope() { rope_destroy(r); }
    // A copy would hold the same pointer and destroy the rope a second time.
    Rope(const Rope &) = delete;
    Rope &operator=(const Rope &) = delete;
    // Lets a Rope be passed straight to the rope functions.
    operator rope_t *() const { return r; }
};

}  // namespace

TEST(RopeTest, CreateFromNullIsEmpty) {
    // The cast picks the constructor for text; a bare nullptr would fit the one for rope_t *
    // equally well.
    Rope r(static_cast<const char *>(nullptr));
    EXPECT_EQ(rope_get_length(r), 0u);
    EXPECT_TRUE(rope_is_empty(r));
    EXPECT_STREQ(rope_get_string(r), "");
    expect_terminated(r);
    rope_check(r, TL_CHECK_MEDIUM);
}

TEST(RopeTest, ConstructionForms) {
    Rope a("hello");
    Rope b("a\0b", 3);
    // The contents are left open here, so just the length and the terminator of this rope are
    // checked.
    Rope c(rope_create_length(4));
    Rope d(rope_copy(b));
    Rope e(rope_create_printf("%d-%s", 42, "x"));
    EXPECT_EQ(bytes(a), "hello");
    EXPECT_EQ(bytes(b), std::string("a\0b", 3));
    EXPECT_EQ(rope_get_length(c), 4u);
    EXPECT_EQ(bytes(d), bytes(b));
    // A copy needs a buffer of its own, or changing or destroying one rope would affect the other.
    EXPECT_NE(rope_get_data(d), rope_get_data(b));
    EXPECT_EQ(bytes(e), "42-x");
    for (rope_t *r : {a.r, b.r, c.r, d.r, e.r})
        expect_terminated(r);

    rope_t embedded;
    // rope_init_length hands out the buffer for the caller to fill. Three bytes are written, and
    // the terminator behind them must already be in place.
    uint8_t *buffer = rope_init_length(&embedded, 3);
    memcpy(buffer, "xyz", 3);
    EXPECT_EQ(bytes(&embedded), "xyz");
    expect_terminated(&embedded);
    rope_fini(&embedded);
    // rope_fini releases the contents but not the struct, so the markers it leaves can still be
    // read.
    EXPECT_EQ(embedded.magic1, ROPE_DEAD1);
    EXPECT_EQ(embedded.magic2, ROPE_DEAD2);
}

TEST(RopeTest, CheckCatchesFinishedRope) {
    rope_t r;
    rope_init_string(&r, "x");
    rope_check(&r, TL_CHECK_FULL);
    rope_fini(&r);
    // The rope lives on the stack, so its struct is still readable after rope_fini and the check
    // can find the dead marker.
    EXPECT_ASSERTION(rope_check(&r, TL_CHECK_LIGHT), "MAG1");
    EXPECT_ASSERTION(rope_check(nullptr, TL_CHECK_LIGHT), "NULL.");
    // A finished rope may be initialised again and then counts as live, so the next assertion is
    // about the strength alone.
    rope_init_string(&r, "x");
    EXPECT_ASSERTION(rope_check(&r, 5), "Unknown checking strength.");
    rope_fini(&r);
}

TEST(RopeTest, LongPrintfTextsAndArgumentsInsideTheRope) {
    std::string big(5000, 'q');
    Rope r(rope_create_printf("<%s>", big.c_str()));
    EXPECT_EQ(bytes(r), "<" + big + ">");
    // Arguments pointing into the rope stay valid although its buffer moves.
    rope_append_printf(r, "%s", rope_get_string(r));
    // The first text has 5002 bytes and the rope now 10004; the old bytes had to be read before
    // their buffer was given up.
    EXPECT_EQ(bytes(r), "<" + big + "><" + big + ">");
    rope_set_string(r, "abc");
    // The rope is both target and source, twice. Writing the result straight over "abc" would
    // destroy the second argument before it is read.
    rope_printf(r, "%s%s%s", rope_get_string(r), rope_get_string(r), big.c_str());
    EXPECT_EQ(bytes(r), "abcabc" + big);
    expect_terminated(r);
}

TEST(RopeTest, PrintfCutsAtNulButBytesKeepIt) {
    Rope r("a\0bc", 4);
    EXPECT_EQ(rope_get_length(r), 4u);
    EXPECT_TRUE(rope_has_nul(r));
    // Sets the length to the first NUL, here from 4 down to 1.
    rope_sync_length(r);
    EXPECT_EQ(bytes(r), "a");

    // The formatted text is x, NUL, y, z, but rope_printf keeps what precedes the NUL, a length of
    // 1.
    rope_printf(r, "x%cyz", 0);
    EXPECT_EQ(bytes(r), "x");
    expect_terminated(r);

    rope_append_printf(r, "%c%c", 0, 'w');  // append keeps the formatted length
    EXPECT_EQ(bytes(r), std::string("x\0w", 3));
    expect_terminated(r);
}

TEST(RopeTest, VprintfAtNullRopeAndOffset) {
    rope_t *created = nullptr;
    // Wraps the call in a variadic lambda, which is the way to get a real va_list for the function
    // under test.
    auto at = [](rope_t **rope, uwide offset, const char *format, ...) {
        va_list args;
        va_start(args, format);
        rope_vprintf_at(rope, offset, format, args);
        va_end(args);
    };
    // A null rope pointer makes the function create the rope and store it through the first
    // argument.
    at(&created, 0, "%s", "abcdef");
    ASSERT_NE(created, nullptr);
    Rope r(created);
    // Writing "9" at offset 2 keeps "ab" and drops "cdef", so the length falls from 6 to 3.
    at(&r.r, 2, "%d", 9);  // the length becomes offset + text
    EXPECT_EQ(bytes(r), "ab9");
    expect_terminated(r);
}

TEST(RopeTest, FormatFailureAsserts) {
    // A wide character outside Unicode cannot be converted in any locale.
    const wchar_t bad[] = {static_cast<wchar_t>(0x110000), 0};
    // The destroy call matters if the assertion fails to fire; it then frees the rope that was
    // created after all.
    EXPECT_ASSERTION(rope_t *r = rope_create_printf("%ls", bad); rope_destroy(r),
                     "Failed to get string length (got -1).");
}

TEST(RopeTest, NullByteSourceWithLengthAsserts) {
    const char *message = "Address is NULL, but length is not 0.";
    Rope r("ab");
    // Every entry passes a null address with a length of 2, so they all have to stop at the same
    // message.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"init", [] {
             rope_t local;
             rope_init_bytes(&local, nullptr, 2);
             rope_fini(&local);
         }},
        {"set", [&] { rope_set_bytes(r, nullptr, 2); }},
        {"append", [&] { rope_append_bytes(r, nullptr, 2); }},
        {"prepend", [&] { rope_prepend_bytes(r, nullptr, 2); }},
        {"write at", [&] { rope_write_at(r, 0, nullptr, 2); }},
        {"put", [&] { rope_put_bytes(r, 0, nullptr, 2); }},
        {"equal", [&] { (void)rope_equal_bytes(r, nullptr, 2); }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_ASSERTION(call(), message);
        // The address has to be checked before the rope is touched, so "ab" survives each refused
        // call.
        EXPECT_EQ(bytes(r), "ab");
    }
    // With length 0 a NULL address is the empty range.
    rope_append_bytes(r, nullptr, 0);
    rope_write_at(r, 1, nullptr, 0);
    EXPECT_TRUE(rope_equal_bytes(Rope(nullptr, 0), nullptr, 0));
    EXPECT_EQ(bytes(r), "ab");
}

TEST(RopeTest, SetOperations) {
    Rope r("something long");
    Rope other("ab\0c", 4);
    rope_set_char(r, 'z');
    EXPECT_EQ(bytes(r), "z");
    rope_set_bytes(r, "\0\1", 2);
    EXPECT_EQ(bytes(r), std::string("\0\1", 2));
    rope_set_string(r, "text");
    EXPECT_EQ(bytes(r), "text");
    rope_set_rope(r, other);
    EXPECT_EQ(bytes(r), bytes(other));
    // Setting a rope to itself must not release the contents before copying them.
    rope_set_rope(r, r);
    EXPECT_EQ(bytes(r), bytes(other));
    rope_set_string(r, "abcdef");
    // The source is "cde" at offset 2 of the buffer being replaced, so it has to be saved before
    // that buffer goes.
    rope_set_bytes(r, rope_get_data(r) + 2, 3);  // source inside the rope
    EXPECT_EQ(bytes(r), "cde");
    expect_terminated(r);
}

TEST(RopeTest, AppendAndPrepend) {
    Rope r("mid");
    rope_append_char(r, '!');
    rope_append_bytes(r, "\0x", 2);
    rope_append_string(r, "s");
    rope_prepend_char(r, '<');
    rope_prepend_bytes(r, "\0", 1);
    rope_prepend_string(r, "pre");
    // Twelve bytes: "pre", NUL, "<", "mid", "!", NUL, "x" and "s". The explicit length keeps the
    // two NULs in the expected value.
    EXPECT_EQ(bytes(r), std::string("pre\0<mid!\0xs", 12));
    expect_terminated(r);

    Rope s("ab");
    // The source is the target's own buffer, which has to grow during the call; its length must be
    // taken before the append changes it.
    rope_append_rope(s, s);
    EXPECT_EQ(bytes(s), "abab");
    rope_prepend_rope(s, s);
    EXPECT_EQ(bytes(s), "abababab");
    // Offset 6 of 8 is the last "ab", a source that shifts as the bytes are moved up to make room.
    rope_prepend_bytes(s, rope_get_data(s) + 6, 2);
    EXPECT_EQ(bytes(s), "ababababab");
    expect_terminated(s);
}

TEST(RopeTest, InsertWriteAndPut) {
    Rope r("ace");
    rope_insert_string(r, 1, "b");
    rope_insert_string(r, 3, "d");
    // An offset equal to the length, 5 here, is valid and appends. The next call uses 7 on a
    // length of 6 and asserts.
    rope_insert_string(r, 5, "f");
    EXPECT_EQ(bytes(r), "abcdef");
    EXPECT_ASSERTION(rope_insert_string(r, 7, "x"), "Offset is bigger than rope's length.");

    // Offset 9 lies beyond the six bytes, but a count of 0 returns before the bounds matter. With
    // a count of 1 the same offset asserts below.
    rope_insert_zeros(r, 9, 0);  // nothing for a count of 0
    rope_insert_zeros(r, 2, 2);
    EXPECT_EQ(bytes(r), std::string("ab\0\0cdef", 8));
    EXPECT_ASSERTION(rope_insert_zeros(r, 9, 1), "Out of bounds.");

    Rope w("12345");
    rope_write_at(w, 1, "xy", 2);
    EXPECT_EQ(bytes(w), "1xy45");
    // Offset 4 is the last of five bytes: "5" is overwritten and the other two bytes bring the
    // length to 7.
    rope_write_at(w, 4, "abc", 3);  // grows
    EXPECT_EQ(bytes(w), "1xy4abc");
    // Moves "xy4" from offset 1 to offset 0; source and target share two bytes, so a plain forward
    // memcpy would not be allowed.
    rope_put_bytes(w, 0, rope_get_data(w) + 1, 3);  // overlapping
    EXPECT_EQ(bytes(w), "xy44abc");
    // Unlike rope_write_at, rope_put_bytes does not grow the rope: 6 + 2 is one more than the
    // length of 7.
    EXPECT_ASSERTION(rope_put_bytes(w, 6, "ab", 2), "Out of bounds.");
    expect_terminated(w);
}

TEST(RopeTest, LengthOperations) {
    Rope r("abcdef");
    // Truncating to more than the length does nothing, while rope_set_length below can also
    // lengthen.
    rope_truncate(r, 10);
    EXPECT_EQ(bytes(r), "abcdef");
    rope_truncate(r, 4);
    EXPECT_EQ(bytes(r), "abcd");
    rope_set_length(r, 2);
    EXPECT_EQ(bytes(r), "ab");
    rope_extend(r, 3);
    EXPECT_EQ(rope_get_length(r), 5u);
    expect_terminated(r);
    rope_set_length(r, 7);
    EXPECT_EQ(rope_get_length(r), 7u);
    // Compares the two old bytes alone, because the contents of the added ones are not specified
    // here.
    EXPECT_EQ(std::string(rope_get_string(r), 2), "ab");
    rope_remove_head(r, 1);
    EXPECT_EQ(rope_get_length(r), 6u);
    EXPECT_EQ(rope_get_byte(r, 0), 'b');
    EXPECT_ASSERTION(rope_remove_head(r, 7), "Not enough bytes.");
    // The valid indexes are 0 to 5; the length itself is already out of range, even though the
    // terminator is stored there.
    EXPECT_ASSERTION(rope_get_byte(r, 6), "Index is too large.");
    // Clears the bytes but keeps the length of 6, whereas rope_clear below sets the length to 0.
    rope_zero(r);
    EXPECT_EQ(bytes(r), std::string(6, '\0'));
    rope_clear(r);
    EXPECT_TRUE(rope_is_empty(r));
    expect_terminated(r);
    EXPECT_EQ(rope_get_end(r), rope_get_data(r));
}

TEST(RopeTest, LengthOverflowIsOutOfMemory) {
    Rope r("ab");
    // 2 + (UWIDE_MAX - 2) just fits, but the extra byte for the terminator would wrap the size to
    // 0.
    EXPECT_ASSERTION(rope_extend(r, UWIDE_MAX - 2), "Out of memory.");
    // Here offset plus length, UWIDE_MAX - 1 + 2, wraps by itself.
    EXPECT_ASSERTION(rope_write_at(r, UWIDE_MAX - 1, "xy", 2), "Out of memory.");
    EXPECT_EQ(bytes(r), "ab");
}

TEST(RopeTest, TryExtendFailsSoftly) {
    Rope r("ab");
    EXPECT_TRUE(rope_try_extend(r, 3));
    EXPECT_EQ(rope_get_length(r), 5u);
    expect_terminated(r);
    // Where rope_extend asserts on an impossible length, this variant returns false.
    EXPECT_FALSE(rope_try_extend(r, UWIDE_MAX));
    // Leaves 64 bytes above current use, so the request for a megabyte fails in the allocator and
    // not in the length arithmetic.
    mem_thin_set_limit(mem_bank_bytes_allocated(mem_get_default_bank()) + 64);
    EXPECT_FALSE(rope_try_extend(r, 1 << 20));
    // The limit is not tied to this rope; left in place it would make allocations in later tests
    // fail.
    mem_thin_set_limit(UINT64_MAX);
    EXPECT_EQ(rope_get_length(r), 5u);
    EXPECT_EQ(std::string(rope_get_string(r), 2), "ab");
}

TEST(RopeTest, SubstringBounds) {
    Rope r("abc");
    Rope whole(rope_substring(r, 0, 3));
    EXPECT_EQ(bytes(whole), "abc");
    Rope mid(rope_substring(r, 1, 1));
    EXPECT_EQ(bytes(mid), "b");
    // An empty result is fine as long as the start index is inside the rope; the start 3 further
    // down equals the length and asserts even for length 0.
    Rope none(rope_substring(r, 2, 0));
    EXPECT_EQ(bytes(none), "");
    expect_terminated(none);
    EXPECT_ASSERTION(rope_substring(r, 3, 0), "Index is too large.");
    EXPECT_ASSERTION(rope_substring(r, 1, 3), "Length too long.");
    // 1 + UWIDE_MAX wraps to 0, so a check that simply adds start and length would let this
    // through.
    EXPECT_ASSERTION(rope_substring(r, 1, UWIDE_MAX), "Length too long.");
}

TEST(RopeTest, DeleteEdges) {
    Rope one("a");
    // A count of 0 is accepted even with an offset beyond the end.
    rope_delete(one, 2, 0);
    EXPECT_EQ(bytes(one), "a");
    Rope two("ab");
    rope_delete(two, 1, 1);
    EXPECT_EQ(bytes(two), "a");
    expect_terminated(two);
    Rope again("ab");
    EXPECT_ASSERTION(rope_delete(again, 1, 2), "Out of bounds.");
    // Offset plus count wraps to 0 here too and must still be refused.
    EXPECT_ASSERTION(rope_delete(again, 1, UWIDE_MAX), "Out of bounds.");
    Rope mid(std::string("x\0yz", 4).data(), 4);
    // Removes the NUL and "y"; the "z" behind them has to move down, so the edit cannot stop at a
    // NUL.
    rope_delete(mid, 1, 2);
    EXPECT_EQ(bytes(mid), "xz");
}

TEST(RopeTest, EditsTable) {
    // One row per edit: the input as bytes, the call to make and the bytes expected afterwards.
    struct Case {
        const char *name;
        std::string input;
        std::function<void(rope_t *)> edit;
        std::string expected;
    };
    // An empty search text matches at offset 0, so its replacement lands in front.
    // rope_remove_char cuts at a NUL if it removes something, but leaves all bytes alone if the
    // character is absent.
    const std::vector<Case> cases = {
        {"escape xml", "a<b&\"c", rope_escape_xml, "a&lt;b&amp;&quot;c"},
        {"escape all five", "'\"&<>", rope_escape_xml, "&apos;&quot;&amp;&lt;&gt;"},
        {"escape keeps NUL", std::string("<\0>", 3), rope_escape_xml, std::string("&lt;\0&gt;", 9)},
        {"escape nothing", "plain", rope_escape_xml, "plain"},
        {"replace first", "aXbX", [](rope_t *r) { EXPECT_TRUE(rope_replace(r, "X", "YY")); }, "aYYbX"},
        {"replace shrink", "abcabc", [](rope_t *r) { EXPECT_TRUE(rope_replace(r, "bc", "")); }, "aabc"},
        {"replace empty old", "abc", [](rope_t *r) { EXPECT_TRUE(rope_replace(r, "", "<")); }, "<abc"},
        {"replace missing", "abc", [](rope_t *r) { EXPECT_FALSE(rope_replace(r, "x", "y")); }, "abc"},
        {"replace beyond NUL", std::string("a\0X", 3), [](rope_t *r) { EXPECT_FALSE(rope_replace(r, "X", "y")); },
         std::string("a\0X", 3)},
        {"remove char", "a-b--c", [](rope_t *r) { rope_remove_char(r, '-'); }, "abc"},
        {"remove char cuts at NUL", std::string("a-b\0c", 5), [](rope_t *r) { rope_remove_char(r, '-'); }, "ab"},
        {"remove absent char keeps bytes", std::string("ab\0c", 4), [](rope_t *r) { rope_remove_char(r, '-'); },
         std::string("ab\0c", 4)},
        {"strip trailing char", "path//", [](rope_t *r) { rope_strip_trailing_char(r, '/'); }, "path"},
        {"strip trailing char all", "///", [](rope_t *r) { rope_strip_trailing_char(r, '/'); }, ""},
        {"strip leading blanks", " \t x ", rope_strip_leading_blanks, "x "},
        {"strip trailing blanks", " x \t ", rope_strip_trailing_blanks, " x"},
        {"strip blanks only", " \t ", rope_strip_trailing_blanks, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Passing the size keeps the NULs inside the inputs, which several rows depend on.
        Rope r(c.input.data(), c.input.size());
        c.edit(r);
        EXPECT_EQ(bytes(r), c.expected);
        expect_terminated(r);
    }
}

TEST(RopeTest, CompareAndEqual) {
    struct Case {
        std::string a, b;
        int order;
    };
    // Bytes decide before length, so "b" sorts after "abc", and they compare as unsigned, so 0x80
    // sorts after "z". If one rope is a prefix of the other, the shorter comes first, even when
    // the extra byte is a NUL.
    const std::vector<Case> cases = {
        {"ab", "abc", -1}, {"b", "abc", 1},        {"abc", "abc", 0},
        {"", "", 0},       {"", "a", -1},          {"\x80", "z", 1},
        {"a", "A", 1},     {std::string("a\0", 2), "a", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        Rope a(c.a.data(), c.a.size());
        Rope b(c.b.data(), c.b.size());
        EXPECT_EQ(rope_compare(a, b), c.order);
        // Swapping the arguments must flip the sign, and the results are exactly -1, 0 and 1.
        EXPECT_EQ(rope_compare(b, a), -c.order);
        EXPECT_EQ(rope_equal(a, b, false), c.order == 0);
    }

    Rope x("Abc"), y("aBC"), one("a"), two("a ");
    EXPECT_TRUE(rope_equal(x, y, true));
    EXPECT_FALSE(rope_equal(x, y, false));
    EXPECT_FALSE(rope_equal(one, two, true));
    // These two characters differ by 0x20, just like "A" and "a", so folding by flipping that bit
    // without a letter test would make them equal.
    Rope bracket("["), brace("{");  // only letters are folded
    EXPECT_FALSE(rope_equal(bracket, brace, true));
    EXPECT_TRUE(rope_equal_string(x, "Abc"));
    EXPECT_FALSE(rope_equal_string(x, "Ab"));
    EXPECT_TRUE(rope_equal_bytes(x, "Abc", 3));
    EXPECT_FALSE(rope_equal_bytes(x, "Abd", 3));
}

TEST(RopeTest, FindTable) {
    Rope r("abcabc");
    EXPECT_EQ(rope_find_last_string(r, "bc"), 4);
    EXPECT_EQ(rope_find_last_string(r, "x"), -1);
    // The search text is one byte longer than the rope; the last possible start, 6 - 7, must not
    // wrap to a huge unsigned offset.
    EXPECT_EQ(rope_find_last_string(r, "abcabcd"), -1);
    EXPECT_EQ(rope_find_last_string(r, "abcabc"), 0);
    // An empty text is found at the end, 6, when searching for the last occurrence and at 0 when
    // searching for the first.
    EXPECT_EQ(rope_find_last_string(r, ""), 6);
    EXPECT_EQ(rope_find_string(r, "bc"), 1);
    EXPECT_EQ(rope_find_string(r, ""), 0);
    EXPECT_EQ(rope_find_string(r, "cb"), -1);
    EXPECT_EQ(rope_find_char(r, 'c'), 2);
    EXPECT_EQ(rope_find_char(r, 'z'), -1);
    // The result counts from the start of the rope, not from the offset 3.
    EXPECT_EQ(rope_find_char_from(r, 3, 'c'), 5);
    EXPECT_EQ(rope_find_char_from(r, 6, 'c'), -1);
    // A start far beyond the end is no misuse; there is simply nothing to find.
    EXPECT_EQ(rope_find_char_from(r, 100, 'a'), -1);
    EXPECT_EQ(rope_find_last_char(r, 'a'), 3);
    EXPECT_EQ(rope_find_last_char(r, 'z'), -1);
    EXPECT_TRUE(rope_contains(r, "cab"));
    EXPECT_TRUE(rope_contains(r, ""));
    EXPECT_FALSE(rope_contains(r, "cc"));

    // Char searches and the last-string search see every byte; the text searches
    // stop at the first NUL.
    Rope n("ab\0cd", 5);
    EXPECT_EQ(rope_find_char(n, '\0'), 2);
    EXPECT_EQ(rope_find_char(n, 'd'), 4);
    EXPECT_EQ(rope_find_last_string(n, "cd"), 3);
    EXPECT_EQ(rope_find_string(n, "cd"), -1);
    EXPECT_FALSE(rope_contains(n, "cd"));
    Rope empty("");
    EXPECT_TRUE(rope_contains(empty, ""));
    EXPECT_EQ(rope_find_last_string(empty, "a"), -1);
}

TEST(RopeTest, DestroyIntoMovesTheBytes) {
    rope_t *source = rope_create("moved");
    rope_t target;
    rope_init_string(&target, "old contents");
    // The source rope is used up by this call, so the test does not destroy it. The target must be
    // an initialised rope, and its old contents are replaced.
    rope_destroy_into(source, &target);
    EXPECT_EQ(bytes(&target), "moved");
    expect_terminated(&target);
    rope_destroy_into(&target, &target);  // the same rope: nothing happens
    EXPECT_EQ(bytes(&target), "moved");
    rope_fini(&target);
}

TEST(RopeTest, NoSpareCapacity) {
    Rope r("");
    for (int i = 0; i < 100; ++i) {
        rope_append_char(r, 'x');
        // The block is exactly the text plus its terminator, so growing by one byte takes a new
        // size each time. A fatal check avoids a hundred repeats of one failure.
        ASSERT_EQ(mem_block_size(rope_get_data(r)), rope_get_length(r) + 1);
    }
    rope_escape_xml(r);
    // The first "x" becomes two bytes, which gives a length of 101 and a block of 102.
    rope_replace(r, "x", "<<");
    EXPECT_EQ(mem_block_size(rope_get_data(r)), rope_get_length(r) + 1);
}

TEST(RopeTest, DumpShowsPrintablePrefix) {
    char text[AS_REPORT_SIZE] = "";
    Rope r("hi\tthere\x01!");
    rope_dump(r, text);
    // The tab and the 0x01 byte are dropped without a substitute, so the two words run together.
    EXPECT_STREQ(text, "   \"hithere!\".\n");

    std::string long_text(64, 'a');
    // The text is now 69 bytes long, and the dump expected below ends after 65 of them, at the
    // "b".
    long_text += "bcdef";
    Rope l(long_text.c_str());
    text[0] = '\0';
    // The assignment compiles just as long as rope_dump keeps the signature of ot_dump_t.
    ot_dump_t routine = rope_dump;  // the form the object table calls
    routine(l, text);
    EXPECT_EQ(std::string(text), "   \"" + std::string(64, 'a') + "b\".\n");
}

}  // namespace rope_test
