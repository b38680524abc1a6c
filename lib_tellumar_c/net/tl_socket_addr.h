// Socket address lists: the resolver's answer for a host and port, walked by the
// socket layer to connect and bound to listen.
//
// A list keeps every address the resolver gave and a current address, the one the
// accessors describe. Resolution asks for IPv4 stream addresses. A list belongs to
// one thread at a time. Misuse is an assertion of module "tl_socket_addr"; every
// operation checks the list first ("NULL socket address object!", "Invalid header
// magic", "Invalid footer magic").
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct plat_addrinfo_t;
struct rope_t;

constexpr uint32_t TL_SOCKET_ADDR_MAGIC1 = 0xB706E8F5;
constexpr uint32_t TL_SOCKET_ADDR_MAGIC2 = 0xA2A0D12F;
constexpr uint32_t TL_SOCKET_ADDR_DEAD1 = 0x48F9170A;
constexpr uint32_t TL_SOCKET_ADDR_DEAD2 = 0x5D5F2ED0;

struct tl_socket_addr_t {
    uint32_t magic1;
    plat_addrinfo_t *list;     // the resolver's result list (owned)
    plat_addrinfo_t *current;  // one element of `list`
    uint32_t magic2;
};

// Resolves `host` (NULL with `passive`: the any-address) and `port` for IPv4
// stream sockets: first as a numeric host, then with name lookup. NULL and a new
// list in `*out` (the caller destroys it), or an error stack owned by the caller
// (the resolver's number as code, "%s." and "Error creating socket address \"%s\".").
[[nodiscard]] errstack_t *tl_socket_addr_resolve(const char *host, uint64_t port, bool passive,
                                                 tl_socket_addr_t **out);
// `tl_socket_addr_resolve` for connecting.
[[nodiscard]] errstack_t *tl_socket_addr_create_active(const char *host, uint64_t port, tl_socket_addr_t **out);
// For listening; a host of "*" (any case) or NULL means any local address.
[[nodiscard]] errstack_t *tl_socket_addr_create_passive(const char *host, uint64_t port, tl_socket_addr_t **out);
// A list for a system address of `length` bytes (an accepted peer, a local end).
// Errors carry the resolver's number, "%s." and "Error creating socket address." or
// "Error creating socket address \"%s\".".
[[nodiscard]] errstack_t *tl_socket_addr_create(const void *address, uint32_t length, tl_socket_addr_t **out);

// The current address's family (TL_NET_FAMILY_IPV4 or _IPV6; another asserts
// "Invalid socket address family."), the system's socket type and protocol
// numbers, its system address (owned by the list) and that address's length.
int32_t tl_socket_addr_get_family(const tl_socket_addr_t *list);
int tl_socket_addr_get_type(const tl_socket_addr_t *list);
int tl_socket_addr_get_protocol(const tl_socket_addr_t *list);
const void *tl_socket_addr_get_sockaddr(const tl_socket_addr_t *list);
uint32_t tl_socket_addr_get_length(const tl_socket_addr_t *list);
// Sets `host` to the current address's numeric host text ("NULL host rope." when
// NULL). Failure: the resolver's number, "%s." and "Error getting socket address host.".
[[nodiscard]] errstack_t *tl_socket_addr_get_host(const tl_socket_addr_t *list, rope_t *host);
// The current address's port ("NULL port argument." when `port` is NULL). Failure:
// the resolver's number with "Error determining socket address port.", or 50003
// with the parser's text.
[[nodiscard]] errstack_t *tl_socket_addr_get_port(const tl_socket_addr_t *list, uint16_t *port);
// Moves the current address to the next element; false (no move) at the end.
bool tl_socket_addr_next(tl_socket_addr_t *list);
// Compares the leading `bits` of the two current addresses (an IPv4-mapped IPv6
// address compares as IPv4): true (1) when equal. Pairs of other families are not
// comparable and give TL_SOCKET_ADDR_INCOMPARABLE.
int tl_socket_addr_compare_bits(const tl_socket_addr_t *a, const tl_socket_addr_t *b, uint32_t bits);
// Byte-wise three-way comparison of the whole addresses (0 when equal), or
// TL_SOCKET_ADDR_INCOMPARABLE.
int tl_socket_addr_compare(const tl_socket_addr_t *a, const tl_socket_addr_t *b);
constexpr int TL_SOCKET_ADDR_INCOMPARABLE = 0x7FFFFFFF;

// Stamps the dead magic words, frees the resolver's list and the record.
void tl_socket_addr_destroy(tl_socket_addr_t *list);
void tl_socket_addr_check(const tl_socket_addr_t *list);
