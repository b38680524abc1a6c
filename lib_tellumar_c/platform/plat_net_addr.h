// The system resolver (getaddrinfo, getnameinfo, gai_strerror, gethostname): the
// platform side of socket and network addresses.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest system address kept (the size of a sockaddr_storage).
constexpr size_t PLAT_NET_ADDR_MAX = 128;
// Buffer sizes of numeric or looked-up host and port texts (NI_MAXHOST, NI_MAXSERV).
constexpr size_t PLAT_NET_HOST_MAX = 1025;
constexpr size_t PLAT_NET_SERVICE_MAX = 32;

// Address families of the platform layer's callers.
enum : int32_t {
    PLAT_NET_FAMILY_ANY = 0,
    PLAT_NET_FAMILY_IPV4 = 1,
    PLAT_NET_FAMILY_IPV6 = 2,
    PLAT_NET_FAMILY_OTHER = 3,
};

// Resolves `host` for `family` (PLAT_NET_FAMILY_*). Without `look_up_names` the host
// must be a numeric address. On success 0, the first result's system address in
// `address` (PLAT_NET_ADDR_MAX bytes), its length in `*length` and its family in
// `*family_out`; otherwise the resolver's error number (never 0). Any thread.
int plat_net_addr_resolve(const char *host, int32_t family, bool look_up_names, void *address, uint32_t *length,
                          int32_t *family_out);
// The resolver's text for one of its error numbers (static storage).
const char *plat_net_addr_error_text(int error);
// The address bytes of a system address of family IPv4 (4 bytes) or IPv6 (16 bytes)
// into `bytes`; answers their count, 0 for another family.
size_t plat_net_addr_bytes(const void *address, uint32_t length, uint8_t *bytes);
// The family (PLAT_NET_FAMILY_IPV4, _IPV6 or _OTHER) of a system address.
int32_t plat_net_addr_family(const void *address, uint32_t length);

// ---- Resolver result lists (stream sockets) ------------------------------------------

// One element of a resolver result list; the list is the chain from its first element.
struct plat_addrinfo_t;

// Resolves `host` (NULL: with `passive` the any-address, else loopback) and the
// decimal `service` for TCP stream sockets of `family`. `numeric_host` refuses name
// lookup. 0 and the list in `*out` (freed with `plat_addrinfo_free`), or the
// resolver's error number (never 0) and NULL.
int plat_addrinfo_resolve(const char *host, const char *service, int32_t family, bool passive, bool numeric_host,
                          plat_addrinfo_t **out);
// Frees a whole list given its first element; NULL is ignored.
void plat_addrinfo_free(plat_addrinfo_t *list);
// The following element, or NULL at the end.
plat_addrinfo_t *plat_addrinfo_next(const plat_addrinfo_t *entry);
// The element's family (PLAT_NET_FAMILY_*), its system socket type and protocol
// numbers (handed back to plat_socket_create unchanged), its system address and its
// length.
int32_t plat_addrinfo_family(const plat_addrinfo_t *entry);
int plat_addrinfo_type(const plat_addrinfo_t *entry);
int plat_addrinfo_protocol(const plat_addrinfo_t *entry);
const void *plat_addrinfo_address(const plat_addrinfo_t *entry);
uint32_t plat_addrinfo_length(const plat_addrinfo_t *entry);

// getnameinfo of a system address: the host text into `host` (PLAT_NET_HOST_MAX
// bytes; numeric with `numeric_host`, else a reverse lookup) and, when `service` is
// not NULL, the numeric port text into it (PLAT_NET_SERVICE_MAX bytes). 0 or the
// resolver's error number.
int plat_net_addr_name_info(const void *address, uint32_t length, bool numeric_host, char *host, char *service);
// True when the system address is IPv6 of the IPv4-mapped form (::ffff:a.b.c.d).
bool plat_net_addr_is_v4_mapped(const void *address, uint32_t length);
// The local host's name into `buffer` of `size` bytes; 0 or errno.
int plat_net_addr_host_name(char *buffer, size_t size);
