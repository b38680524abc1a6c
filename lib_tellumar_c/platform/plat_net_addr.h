// The system resolver for one host address (getaddrinfo, gai_strerror): the
// platform side of network addresses.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest system address kept (the size of a sockaddr_storage).
constexpr size_t PLAT_NET_ADDR_MAX = 128;

// Address families of the platform layer's callers.
enum : int32_t {
    PLAT_NET_FAMILY_ANY = 0,
    PLAT_NET_FAMILY_IPV4 = 1,
    PLAT_NET_FAMILY_IPV6 = 2,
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
