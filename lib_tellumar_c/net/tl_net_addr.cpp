#include "net/tl_net_addr.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "memory/mem_thin.h"
#include "platform/plat_net_addr.h"

static constexpr const char *AS_MODULE = "tl_net_addr";

static_assert(sizeof(tl_net_addr_t::address) == PLAT_NET_ADDR_MAX, "system address size");

void tl_net_addr_check(const tl_net_addr_t *address) {
    TL_ASSERT(address != nullptr, "NULL network address object!");
    if (address == nullptr)
        return;
    TL_ASSERT(address->magic1 == TL_NET_ADDR_MAGIC1, "Invalid header magic");
    TL_ASSERT(address->magic2 == TL_NET_ADDR_MAGIC2, "Invalid footer magic");
}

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
        es_push(stack, "Error resolving address \"%s\".", host);
        return stack;
    }
    auto *address = static_cast<tl_net_addr_t *>(mem_alloc(sizeof(tl_net_addr_t)));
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

errstack_t *tl_net_addr_match_filter(const tl_net_addr_t *address, const char *filter, bool *matched) {
    tl_net_addr_check(address);
    TL_ASSERT(filter != nullptr && matched != nullptr, "NULL argument.");
    // Seam: only the "*" filter is understood until the network transport brings
    // the filter grammar; every other filter matches nothing.
    *matched = std::strcmp(filter, "*") == 0;
    return nullptr;
}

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
