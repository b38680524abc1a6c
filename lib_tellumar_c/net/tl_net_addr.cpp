/*
 * Keeps a system network address in a checked heap object and resolves, prints, compares and
 * filters such objects. tl_net_addr_resolve creates them and tl_net_addr_destroy releases them.
 * Filter matching runs in stages: the list is cut down to the address's family, IPv6 entries are
 * written out to eight groups, and the entries are then parsed and compared field by field.
 * Failures come back as an errstack_t that the caller must destroy, with null for success.
 */
#include "net/tl_net_addr.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/i_stream.h"
#include "memory/mem_thin.h"
#include "platform/plat_net_addr.h"
#include "text/parse.h"
#include "text/rope.h"
#include "text/tl_char.h"

static constexpr const char *AS_MODULE = "tl_net_addr";

// tl_net_addr_resolve copies from a buffer of PLAT_NET_ADDR_MAX bytes into this field, so the two
// sizes have to stay equal.
static_assert(sizeof(tl_net_addr_t::address) == PLAT_NET_ADDR_MAX, "system address size");

void tl_net_addr_check(const tl_net_addr_t *address) {
    TL_ASSERT(address != nullptr, "NULL network address object!");
    if (address == nullptr)
        return;
    TL_ASSERT(address->magic1 == TL_NET_ADDR_MAGIC1, "Invalid header magic");
    TL_ASSERT(address->magic2 == TL_NET_ADDR_MAGIC2, "Invalid footer magic");
}

// On success the caller owns *out and releases it with tl_net_addr_destroy; on failure *out is
// null. With `look_up_names` false the platform call is told not to look up names, which
// tl_net_addr_numeric_text relies on.
errstack_t *tl_net_addr_resolve(const char *host, int32_t family, bool look_up_names, tl_net_addr_t **out) {
    TL_ASSERT(out != nullptr, "NULL address argument.");
    TL_ASSERT(family == TL_NET_FAMILY_ANY || family == TL_NET_FAMILY_IPV4 || family == TL_NET_FAMILY_IPV6,
              "Invalid address family.");
    *out = nullptr;
    int32_t plat_family = family == TL_NET_FAMILY_IPV4   ? PLAT_NET_FAMILY_IPV4
                          : family == TL_NET_FAMILY_IPV6 ? PLAT_NET_FAMILY_IPV6
                                                         : PLAT_NET_FAMILY_ANY;
    uint8_t bytes[PLAT_NET_ADDR_MAX];
    uint32_t length = 0;
    int32_t found = 0;
    int error = plat_net_addr_resolve(host, plat_family, look_up_names, bytes, &length, &found);
    if (error != 0) {
        errstack_t *stack = es_create(error, "%s.", plat_net_addr_error_text(error));
        // The platform's reason is created first and the host is pushed on top, so the caller's
        // error carries both the cause and the address that was asked for.
        es_push(stack, "Error resolving address \"%s\".", host);
        return stack;
    }
    auto *address = static_cast<tl_net_addr_t *>(mem_alloc(sizeof(tl_net_addr_t)));
    // Clearing the object leaves the address bytes beyond `length` at zero, with no leftovers from
    // the heap.
    std::memset(address, 0, sizeof *address);
    address->magic1 = TL_NET_ADDR_MAGIC1;
    address->family = found == PLAT_NET_FAMILY_IPV6 ? TL_NET_FAMILY_IPV6 : TL_NET_FAMILY_IPV4;
    std::memcpy(address->address, bytes, length);
    address->length = length;
    address->magic2 = TL_NET_ADDR_MAGIC2;
    *out = address;
    return nullptr;
}

int32_t tl_net_addr_get_family(const tl_net_addr_t *address) {
    tl_net_addr_check(address);
    return address->family;
}

// ---- Filters ----------------------------------------------------------------------------

namespace {

constexpr uint32_t IPV4_FIELDS = 4, IPV4_FIELD_BITS = 8;
constexpr uint32_t IPV6_FIELDS = 8, IPV6_FIELD_BITS = 16;

// Keeps the pieces of `filter` that belong to `family` (an IPv4 piece holds ".", an
// IPv6 piece ":"), joined with commas, in `kept`.
errstack_t *select_filters(int32_t family, const char *filter, std::string *kept) {
    kept->clear();
    std::string_view text(filter);
    char mark = family == TL_NET_FAMILY_IPV4 ? '.' : ':';
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
        // An empty piece arises from a double comma and also from a comma at either end: for "a,"
        // the last round starts at the end of the text and finds nothing there.
        if (piece.empty())
            return es_create(TL_ERROR_UNSUPPORTED, "Error parsing filters. \nCheck for double commas");
        if (piece.find(mark) != std::string_view::npos) {
            if (!kept->empty())
                kept->push_back(',');
            kept->append(piece);
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // The family is tested after the loop, so a malformed list is reported as such first, whatever
    // the family.
    if (family != TL_NET_FAMILY_IPV4 && family != TL_NET_FAMILY_IPV6)
        return es_create(TL_ERROR_UNSUPPORTED, "Unsupported matching for address family");
    return nullptr;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: find would locate it at every position and the loop
// would not end.
void replace_all(std::string *text, std::string_view from, std::string_view to) {
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// Writes the missing zero groups of one IPv6 entry in place of its "::".
errstack_t *expand_ipv6(std::string *entry) {
    if (entry->find(':') == std::string::npos)
        return nullptr;
    uint32_t groups = 0;
    size_t start = 0;
    for (;;) {
        size_t colon = entry->find(':', start);
        size_t end = colon == std::string::npos ? entry->size() : colon;
        // The empty stretch between the two colons of "::" is not a group, so just the written
        // ones are counted.
        if (end > start)
            ++groups;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    // With eight or more groups there is nothing to fill in, and with fewer than two no gap to
    // fill between them. Such entries pass unchanged and are left to the parser in match_list.
    if (groups >= IPV6_FIELDS || groups < 2)
        return nullptr;
    size_t gap = entry->find("::");
    if (gap == std::string::npos)
        return es_create(TL_ERROR_INVALID_ARGUMENT,
                         "Error Parsing address: Missing :: from shorthand IPv6 address");
    // The leading colon and the one after each zero stand in for both colons of the gap, so the
    // neighbouring groups stay separated.
    std::string zeros = ":";
    for (uint32_t i = groups; i < IPV6_FIELDS; ++i)
        zeros += "0:";
    entry->replace(gap, 2, zeros);
    return nullptr;
}

// Brings every entry of an IPv6 list to eight written groups.
errstack_t *normalise_ipv6_filters(std::string *list) {
    // A zero is put wherever an entry begins or ends with a colon, so that "::" has a written
    // group on both sides. "::1" becomes "0::1", and "::/0" becomes "0::/0" and then "0::0/0".
    // This must come before expand_ipv6, which leaves an entry with a single group, such as
    // "fe80::", as it is.
    if (!list->empty() && list->front() == ':')
        *list = "0" + *list;  // (insert at 0 trips a false -Wrestrict of GCC 12 at -O3)
    if (!list->empty() && list->back() == ':')
        list->push_back('0');
    // The first and last entry of the list were handled above; these three cover a colon before a
    // width and the entries that meet at a comma.
    replace_all(list, ":/", ":0/");
    replace_all(list, ",:", ",0:");
    replace_all(list, ":,", ":0,");
    std::string joined;
    size_t start = 0;
    for (;;) {
        size_t comma = list->find(',', start);
        std::string entry = list->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (errstack_t *error = expand_ipv6(&entry))
            return error;
        // `start` is 0 just for the first entry, so commas go between entries and not in front.
        if (start != 0)
            joined.push_back(',');
        joined += entry;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *list = joined;
    return nullptr;
}

// Whether `address` and `entry` (n fields of w bits) agree in their leading `width` bits.
bool fields_match(const uint32_t *address, const uint32_t *entry, uint32_t n, uint32_t w, uint32_t width) {
    // Whole fields are compared first, then the leading bits of the next one. IPv4 with width 20
    // gives two whole fields and 4 bits left over, so the third field is compared under the mask
    // 0xF0. Width 0 compares nothing and matches each address of the family.
    uint32_t whole = width / w;
    for (uint32_t i = 0; i < whole && i < n; ++i)
        if (address[i] != entry[i])
            return false;
    uint32_t rest = width % w;
    // At full width `whole` equals `n` and there is no next field, so this test also keeps the
    // index inside the arrays.
    if (rest != 0 && whole < n) {
        uint32_t mask = ((1u << rest) - 1u) << (w - rest);
        if ((address[whole] & mask) != (entry[whole] & mask))
            return false;
    }
    return true;
}

// Reads every entry of a list of one family from `text` and compares it with the
// address fields. `n` fields of `w` bits separated by `separator`; field values
// above `limit` give `too_large`.
errstack_t *match_list(const char *text, const uint32_t *address, uint32_t n, uint32_t w, bool hexadecimal,
                       bool *matched) {
    const char separator[2] = {hexadecimal ? ':' : '.', '\0'};
    // The largest value of one field: 255 for 8 bits, 0xFFFF for 16. `full` is the number of bits
    // in the address, 32 or 128, and so the largest width allowed.
    const uint64_t limit = (1u << w) - 1u;
    const uint32_t full = n * w;
    i_stream_t *stream = i_stream_create();
    i_stream_attach_string(stream, text);
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t entry[IPV6_FIELDS] = {};
        for (uint32_t i = 0; i < n && error == nullptr; ++i) {
            if (i_stream_peek_or_end(stream) == '*') {
                i_stream_advance(stream);
                // A wildcard takes the address's own value for this field, so it compares equal
                // under whatever width follows. "10.*.0.1" thus leaves the second field open while
                // the other three must agree.
                entry[i] = address[i];
            } else {
                uint64_t value = 0;
                error = hexadecimal ? pa_hexadecimal(stream, 0, TL_HEX_ANY_CASE, true, &value)
                                    : pa_decimal(stream, 0, true, &value);
                // The value is tested while it still has 64 bits; the cast below would cut a huge
                // number down to one that might look valid.
                if (error == nullptr && value > limit)
                    error = es_create(PA_ERROR, hexadecimal ? "IPv6 field value is greater than 0xFFFF."
                                                            : "IPv4 field value is greater than 255.");
                entry[i] = static_cast<uint32_t>(value);
            }
            if (error == nullptr && i + 1 < n)
                error = pa_keyword(stream, separator, true);
        }
        // Every entry has its own width: one without "/" compares all bits.
        uint32_t width = full;
        if (error == nullptr && i_stream_peek_or_end(stream) == '/') {
            i_stream_advance(stream);
            uint64_t value = 0;
            error = pa_decimal(stream, 0, true, &value);
            if (error == nullptr && value > full)
                error = es_create(PA_ERROR, "Mask /width value is greater than %u.", full);
            width = static_cast<uint32_t>(value);
        }
        // Parse errors leave through the end of the loop, so that the stream is destroyed on
        // failure too.
        if (error != nullptr)
            break;
        // A match does not end the loop. Later entries are still read, so a mistake behind a
        // matching entry is reported as well. `matched` can therefore be true alongside an error,
        // and callers must look at the error first.
        if (fields_match(address, entry, n, w, width))
            *matched = true;
        int next = i_stream_peek_or_end(stream);
        if (next == IS_END)
            break;
        if (next != ',') {
            error = es_create(PA_ERROR, "Expecting EOS or comma.");
            break;
        }
        i_stream_advance(stream);
    }
    i_stream_destroy(stream);
    return error;
}

}  // namespace

// A filter of just "*" matches an address of either family and skips the parsing. Otherwise one
// matching entry is enough.
errstack_t *tl_net_addr_match_filter(const tl_net_addr_t *address, const char *filter, bool *matched) {
    tl_net_addr_check(address);
    TL_ASSERT(filter != nullptr && matched != nullptr, "NULL argument.");
    *matched = false;
    if (std::strcmp(filter, "*") == 0) {
        *matched = true;
        return nullptr;
    }
    std::string kept;
    if (errstack_t *error = select_filters(address->family, filter, &kept))
        return error;
    if (kept.empty())
        return nullptr;
    uint8_t bytes[16];
    size_t count = plat_net_addr_bytes(address->address, address->length, bytes);
    uint32_t fields[IPV6_FIELDS] = {};
    if (address->family == TL_NET_FAMILY_IPV4) {
        // The byte count must fit the family, or the fields below would be built from bytes that
        // were not filled in.
        if (count != 4)
            return es_create(TL_ERROR_UNSUPPORTED, "Unsupported matching for address family");
        for (uint32_t i = 0; i < IPV4_FIELDS; ++i)
            fields[i] = bytes[i];
        return match_list(kept.c_str(), fields, IPV4_FIELDS, IPV4_FIELD_BITS, false, matched);
    }
    if (count != 16)
        return es_create(TL_ERROR_UNSUPPORTED, "Unsupported matching for address family");
    // Two bytes form one group with the high byte first, as in the written form: 0xFE and 0x80
    // become 0xFE80.
    for (uint32_t i = 0; i < IPV6_FIELDS; ++i)
        fields[i] = static_cast<uint32_t>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // match_list reads exactly eight groups per entry and does not know "::", so the short forms
    // have to be written out first.
    if (errstack_t *error = normalise_ipv6_filters(&kept))
        return error;
    return match_list(kept.c_str(), fields, IPV6_FIELDS, IPV6_FIELD_BITS, true, matched);
}

// ---- Texts and equality ------------------------------------------------------------------

errstack_t *tl_net_addr_to_text(const tl_net_addr_t *address, int32_t type, rope_t *text) {
    tl_net_addr_check(address);
    TL_ASSERT(text != nullptr, "NULL text rope.");
    // A wrong type is an assertion and, should that return, an error as well. As in the failure
    // below, `text` is then left as it was.
    if (type != TL_NET_ADDR_NUMERIC && type != TL_NET_ADDR_NAME) {
        TL_FAIL("Invalid resolve type requested.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid resolve type requested.");
    }
    char host[PLAT_NET_HOST_MAX];
    int error = plat_net_addr_name_info(address->address, address->length, type == TL_NET_ADDR_NUMERIC, host,
                                        nullptr);
    if (error != 0) {
        errstack_t *stack = es_create(TL_ERROR_SYSTEM, "%s.", plat_net_addr_error_text(error));
        es_push(stack, "Error converting network address.");
        return stack;
    }
    rope_set_string(text, host);
    return nullptr;
}

// Compares the address bytes and not the stored system structure. An IPv4 address and its form
// mapped into IPv6 differ in family and so are not equal. A count of 0 gives false, so two
// addresses without usable bytes do not pass as the same peer.
bool tl_net_addr_equal(const tl_net_addr_t *a, const tl_net_addr_t *b) {
    tl_net_addr_check(a);
    tl_net_addr_check(b);
    if (a->family != b->family)
        return false;
    uint8_t x[16], y[16];
    size_t nx = plat_net_addr_bytes(a->address, a->length, x);
    size_t ny = plat_net_addr_bytes(b->address, b->length, y);
    return nx != 0 && nx == ny && std::memcmp(x, y, nx) == 0;
}

// Accepts 127.x.x.x, the same range mapped into IPv6, and ::1. server_thread_admit uses the result
// to exempt clients from the limit for one address.
bool tl_net_addr_is_loopback(const tl_net_addr_t *address) {
    tl_net_addr_check(address);
    uint8_t x[16];
    size_t n = plat_net_addr_bytes(address->address, address->length, x);
    if (address->family == TL_NET_FAMILY_IPV4)
        return n == 4 && x[0] == 127;
    if (n != 16)
        return false;
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(x, kMappedPrefix, sizeof kMappedPrefix) == 0)
        return x[12] == 127;  // an IPv4 loopback address written as IPv6
    // Fifteen zero bytes followed by a 1 are ::1; the address with sixteen zero bytes fails at the
    // last test.
    for (size_t i = 0; i < 15; ++i)
        if (x[i] != 0)
            return false;
    return x[15] == 1;
}

// Puts a numeric address into the system's own spelling by resolving it and printing it again.
// Callers get a plain false in place of an error, and `text` and `family` are set just when the
// result is true.
bool tl_net_addr_numeric_text(const char *host, rope_t *text, int32_t *family) {
    TL_ASSERT(host != nullptr && text != nullptr && family != nullptr, "NULL argument.");
    tl_net_addr_t *address = nullptr;
    if (errstack_t *error = tl_net_addr_resolve(host, TL_NET_FAMILY_ANY, false, &address)) {
        es_destroy(error);
        return false;
    }
    errstack_t *error = tl_net_addr_to_text(address, TL_NET_ADDR_NUMERIC, text);
    if (error == nullptr)
        *family = address->family;
    // The family has been read by now, and the object is released on both the good and the failed
    // path.
    tl_net_addr_destroy(address);
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    return true;
}

namespace {

// `buffer` must hold PLAT_NET_HOST_MAX characters, since that size is passed on without being
// checked. After a failure it holds an empty string, so callers still have terminated text if the
// assertion returns.
void local_host_name(char *buffer) {
    int error = plat_net_addr_host_name(buffer, PLAT_NET_HOST_MAX);
    TL_ASSERT(error == 0, "gethostname() failed (errno=%d).", error);
    if (error != 0)
        buffer[0] = '\0';
}

}  // namespace

errstack_t *tl_net_addr_resolve_local(int32_t family, tl_net_addr_t **out) {
    char host[PLAT_NET_HOST_MAX];
    local_host_name(host);
    return tl_net_addr_resolve(host, family, true, out);
}

// When the host's own name cannot be resolved, the plain host name is stored and the error is
// returned too, so a caller may go on with that name. When the later conversion to a name fails,
// `name` is not written.
errstack_t *tl_net_addr_local_name(rope_t *name) {
    TL_ASSERT(name != nullptr, "NULL name rope.");
    char host[PLAT_NET_HOST_MAX];
    local_host_name(host);
    tl_net_addr_t *address = nullptr;
    if (errstack_t *error = tl_net_addr_resolve(host, TL_NET_FAMILY_ANY, true, &address)) {
        rope_set_string(name, host);
        return error;
    }
    errstack_t *error = tl_net_addr_to_text(address, TL_NET_ADDR_NAME, name);
    tl_net_addr_destroy(address);
    if (error != nullptr)
        es_push(error, "Error converting local network address.");
    return error;
}

// Null is accepted, so cleanup code need not test for it. The markers are checked before being
// overwritten, which means an object already marked as dead is reported before its memory is
// released again.
void tl_net_addr_destroy(tl_net_addr_t *address) {
    if (address == nullptr)
        return;
    tl_net_addr_check(address);
    address->magic1 = TL_NET_ADDR_DEAD1;
    address->family = 0;
    address->length = 0;
    address->magic2 = TL_NET_ADDR_DEAD2;
    mem_free(address);
}
