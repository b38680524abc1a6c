/*
 * Builds lists of socket addresses and answers questions about the address a list currently stands
 * on. Both ways of building one, from a host and port or from a raw system address, end in a
 * resolver call whose result is wrapped in a checked record. The accessors and comparisons read
 * only the current element, which starts at the head and moves forward one step at a time.
 * Resolver failures become a two-level error stack, with the resolver's text as the cause and the
 * operation on top. The record owns the resolver's result, so pointers handed out from it last
 * until the list is destroyed.
 */
#include "net/tl_socket_addr.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"
#include "net/tl_net_addr.h"
#include "platform/plat_net_addr.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "tl_socket_addr";

void tl_socket_addr_check(const tl_socket_addr_t *list) {
    TL_ASSERT(list != nullptr, "NULL socket address object!");
    if (list == nullptr)
        return;
    TL_ASSERT(list->magic1 == TL_SOCKET_ADDR_MAGIC1, "Invalid header magic");
    TL_ASSERT(list->magic2 == TL_SOCKET_ADDR_MAGIC2, "Invalid footer magic");
}

namespace {

// Takes over `results`; from here on it is freed through `tl_socket_addr_destroy`.
tl_socket_addr_t *make_list(plat_addrinfo_t *results) {
    auto *list = static_cast<tl_socket_addr_t *>(mem_alloc(sizeof(tl_socket_addr_t)));
    list->magic1 = TL_SOCKET_ADDR_MAGIC1;
    list->list = results;
    list->current = results;
    list->magic2 = TL_SOCKET_ADDR_MAGIC2;
    return list;
}

// With a host, `format` must hold exactly one %s for it. Without one, `format` is printed as plain
// text, so a percent sign in it would do no harm.
errstack_t *resolver_error(int error, const char *format, const char *host) {
    errstack_t *stack = es_create(error, "%s.", plat_net_addr_error_text(error));
    if (host != nullptr)
        es_push(stack, format, host);
    else
        es_push(stack, "%s", format);
    return stack;
}

}  // namespace

// When both attempts fail, the error reported is that of the second, the name lookup, and `*out`
// stays NULL.
errstack_t *tl_socket_addr_resolve(const char *host, uint64_t port, bool passive, tl_socket_addr_t **out) {
    TL_ASSERT(out != nullptr, "NULL socket address argument.");
    *out = nullptr;
    char service[24];
    // The resolver takes the port as a service string; 24 bytes hold the 20 digits of the largest
    // 64-bit number and the terminator.
    std::snprintf(service, sizeof service, "%llu", static_cast<unsigned long long>(port));
    plat_addrinfo_t *results = nullptr;
    // Numeric first: a numeric host never waits for a name server.
    int error = plat_addrinfo_resolve(host, service, PLAT_NET_FAMILY_IPV4, passive, true, &results);
    if (error != 0)
        error = plat_addrinfo_resolve(host, service, PLAT_NET_FAMILY_IPV4, passive, false, &results);
    if (error != 0)
        return resolver_error(error, "Error creating socket address \"%s\".", host != nullptr ? host : "");
    *out = make_list(results);
    return nullptr;
}

errstack_t *tl_socket_addr_create_active(const char *host, uint64_t port, tl_socket_addr_t **out) {
    return tl_socket_addr_resolve(host, port, false, out);
}

errstack_t *tl_socket_addr_create_passive(const char *host, uint64_t port, tl_socket_addr_t **out) {
    // The resolver would take "*" as a name to look up; NULL together with `passive` is what
    // selects the any-address.
    if (host != nullptr && tl_string_equal(host, "*", TL_CASE_INSENSITIVE))
        host = nullptr;
    return tl_socket_addr_resolve(host, port, true, out);
}

// Goes from the address to numeric text and back through the resolver, so the list has the same
// resolver-made form as any other and is walked and freed the same way.
errstack_t *tl_socket_addr_create(const void *address, uint32_t length, tl_socket_addr_t **out) {
    TL_ASSERT(out != nullptr && address != nullptr, "NULL argument.");
    *out = nullptr;
    char host[PLAT_NET_HOST_MAX];
    char service[PLAT_NET_SERVICE_MAX];
    int error = plat_net_addr_name_info(address, length, true, host, service);
    if (error != 0)
        return resolver_error(error, "Error creating socket address.", nullptr);
    // An IPv4-mapped IPv6 peer is resolved back as the IPv4 address it carries.
    int32_t family = plat_net_addr_is_v4_mapped(address, length) ? PLAT_NET_FAMILY_IPV4 : PLAT_NET_FAMILY_ANY;
    plat_addrinfo_t *results = nullptr;
    // Numeric only: the text came from an address, so no name server is asked.
    error = plat_addrinfo_resolve(host, service, family, false, true, &results);
    if (error != 0)
        return resolver_error(error, "Error creating socket address \"%s\".", host);
    *out = make_list(results);
    return nullptr;
}

int32_t tl_socket_addr_get_family(const tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    int32_t family = plat_addrinfo_family(list->current);
    if (family == PLAT_NET_FAMILY_IPV4)
        return TL_NET_FAMILY_IPV4;
    if (family == PLAT_NET_FAMILY_IPV6)
        return TL_NET_FAMILY_IPV6;
    // Reached only for a family other than the two above; the return below serves when the
    // assertion lets execution go on.
    TL_FAIL("Invalid socket address family.");
    return TL_NET_FAMILY_ANY;
}

int tl_socket_addr_get_type(const tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    return plat_addrinfo_type(list->current);
}

int tl_socket_addr_get_protocol(const tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    return plat_addrinfo_protocol(list->current);
}

const void *tl_socket_addr_get_sockaddr(const tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    return plat_addrinfo_address(list->current);
}

uint32_t tl_socket_addr_get_length(const tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    return plat_addrinfo_length(list->current);
}

errstack_t *tl_socket_addr_get_host(const tl_socket_addr_t *list, rope_t *host) {
    tl_socket_addr_check(list);
    TL_ASSERT(host != nullptr, "NULL host rope.");
    char text[PLAT_NET_HOST_MAX];
    int error = plat_net_addr_name_info(plat_addrinfo_address(list->current), plat_addrinfo_length(list->current),
                                        true, text, nullptr);
    if (error != 0)
        return resolver_error(error, "Error getting socket address host.", nullptr);
    rope_set_string(host, text);
    return nullptr;
}

errstack_t *tl_socket_addr_get_port(const tl_socket_addr_t *list, uint16_t *port) {
    tl_socket_addr_check(list);
    TL_ASSERT(port != nullptr, "NULL port argument.");
    char host[PLAT_NET_HOST_MAX];
    char service[PLAT_NET_SERVICE_MAX];
    int error = plat_net_addr_name_info(plat_addrinfo_address(list->current), plat_addrinfo_length(list->current),
                                        true, host, service);
    if (error != 0)
        return resolver_error(error, "Error determining socket address port.", nullptr);
    // Parsed into a local first, so `*port` is left untouched when the text is not a valid port.
    uint16_t value = 0;
    if (const char *message = tl_string_to_u16(service, &value))
        return es_create(TL_ERROR_PARSE, "%s", message);
    *port = value;
    return nullptr;
}

bool tl_socket_addr_next(tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    plat_addrinfo_t *next = plat_addrinfo_next(list->current);
    // The current element stays on the last address at the end of the list, so it does not become
    // NULL and the accessors keep working after a false result.
    if (next == nullptr)
        return false;
    list->current = next;
    return true;
}

namespace {

// The comparable bytes of the current address: 4 for IPv4 (also an IPv4-mapped
// IPv6 address), 16 for IPv6, 0 otherwise.
size_t comparable_bytes(const tl_socket_addr_t *list, uint8_t *bytes, bool *v4) {
    const void *address = plat_addrinfo_address(list->current);
    uint32_t length = plat_addrinfo_length(list->current);
    size_t n = plat_net_addr_bytes(address, length, bytes);
    if (n == 16 && plat_net_addr_is_v4_mapped(address, length)) {
        std::memmove(bytes, bytes + 12, 4);
        n = 4;
    }
    *v4 = n == 4;
    return n;
}

}  // namespace

// Zero bits match any comparable pair. The incomparable result is nonzero too, so callers must
// test for it before reading the result as true or false.
int tl_socket_addr_compare_bits(const tl_socket_addr_t *a, const tl_socket_addr_t *b, uint32_t bits) {
    tl_socket_addr_check(a);
    tl_socket_addr_check(b);
    uint8_t x[16], y[16];
    bool x4 = false, y4 = false;
    size_t nx = comparable_bytes(a, x, &x4);
    size_t ny = comparable_bytes(b, y, &y4);
    if (nx == 0 || nx != ny)
        return TL_SOCKET_ADDR_INCOMPARABLE;
    // Clamping to 32 or 128 bits keeps the byte index below inside the address: at full width
    // `rest` is 0 and `x[whole]` is not read.
    uint32_t width = static_cast<uint32_t>(nx * 8);
    if (bits > width)
        bits = width;
    uint32_t whole = bits / 8;
    if (std::memcmp(x, y, whole) != 0)
        return 0;
    uint32_t rest = bits % 8;
    if (rest != 0) {
        // Keeps the top `rest` bits of the first partial byte. For 20 bits, two whole bytes are
        // compared, `rest` is 4, and 0xFF00 >> 4 = 0x0FF0 is cut to the mask 0xF0.
        uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
        if ((x[whole] & mask) != (y[whole] & mask))
            return 0;
    }
    return 1;
}

int tl_socket_addr_compare(const tl_socket_addr_t *a, const tl_socket_addr_t *b) {
    tl_socket_addr_check(a);
    tl_socket_addr_check(b);
    uint8_t x[16], y[16];
    bool x4 = false, y4 = false;
    size_t nx = comparable_bytes(a, x, &x4);
    size_t ny = comparable_bytes(b, y, &y4);
    if (nx == 0 || nx != ny)
        return TL_SOCKET_ADDR_INCOMPARABLE;
    int order = std::memcmp(x, y, nx);
    // memcmp promises only a sign, so the result is reduced to -1, 0 or 1, which also keeps it
    // distinct from the incomparable value.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void tl_socket_addr_destroy(tl_socket_addr_t *list) {
    tl_socket_addr_check(list);
    // Freed from the head, because `current` may have moved on and the elements before it belong
    // to the list as well.
    plat_addrinfo_free(list->list);
    list->magic1 = TL_SOCKET_ADDR_DEAD1;
    list->list = nullptr;
    list->current = nullptr;
    list->magic2 = TL_SOCKET_ADDR_DEAD2;
    mem_free(list);
}
