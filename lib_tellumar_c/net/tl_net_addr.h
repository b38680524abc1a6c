// Network addresses: one resolved host address without a port.
//
// This build holds the least that the configuration readers need: resolving a host
// (numeric or by name), its family, and the filter-match entry point. The filter
// matcher itself belongs to the network transport and is not built yet: see
// `tl_net_addr_match_filter`.
//
// An address belongs to one thread at a time. Misuse is an assertion of module
// "tl_net_addr".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;

constexpr uint32_t TL_NET_ADDR_MAGIC1 = 0x9A9BB875;
constexpr uint32_t TL_NET_ADDR_MAGIC2 = 0x9210C0FD;
constexpr uint32_t TL_NET_ADDR_DEAD1 = 0x6564478A;
constexpr uint32_t TL_NET_ADDR_DEAD2 = 0x6DEF3F02;

// Address families of this interface.
enum : int32_t {
    TL_NET_FAMILY_ANY = 0,
    TL_NET_FAMILY_IPV4 = 2,
    TL_NET_FAMILY_IPV6 = 23,
};

struct tl_net_addr_t {
    uint32_t magic1;
    int32_t family;          // TL_NET_FAMILY_IPV4 or TL_NET_FAMILY_IPV6; 0 once freed
    uint8_t address[128];    // the system address of the first resolver result
    uint32_t length;         // its length; 0 once freed
    uint32_t magic2;
};

// Resolves `host` for `family` (TL_NET_FAMILY_*; another value asserts "Invalid
// address family."). Without `look_up_names` the host must be numeric. NULL and a
// new address in `*out` (the caller destroys it), or an error stack owned by the
// caller: the resolver's error number as code, "%s." (its text) and "Error
// resolving address \"%s\"." (the host); `*out` is then NULL.
[[nodiscard]] errstack_t *tl_net_addr_resolve(const char *host, int32_t family, bool look_up_names,
                                              tl_net_addr_t **out);
int32_t tl_net_addr_get_family(const tl_net_addr_t *address);

// Matches `address` against the IP address filter text `filter`.
// SEAM: the filter grammar belongs to the network transport, which is not built
// yet. Until then a filter of exactly "*" matches, and every other filter is taken
// as well formed and matches nothing (NULL, `*matched` false).
[[nodiscard]] errstack_t *tl_net_addr_match_filter(const tl_net_addr_t *address, const char *filter, bool *matched);

// Stamps the freed magic words and frees the record; NULL is ignored.
void tl_net_addr_destroy(tl_net_addr_t *address);
// Asserts "NULL network address object!", "Invalid header magic", "Invalid footer magic".
void tl_net_addr_check(const tl_net_addr_t *address);
