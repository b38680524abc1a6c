/*
 * Turns host names into system addresses and reads the family, raw bytes and texts back out of
 * them. A caller either gets one address copied into its own buffer, or a whole resolver list that
 * it walks element by element and frees once from its head. The opaque list type is the system's
 * addrinfo under another name, so handing elements over costs no copy. Native family numbers are
 * mapped to the PLAT_NET_FAMILY_* values on the way out, and no state is kept between calls.
 */
#include "platform/plat_net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int plat_net_addr_resolve(const char *host, int32_t family, bool look_up_names, void *address, uint32_t *length,
                          int32_t *family_out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // A family that is neither IPv4 nor IPv6, PLAT_NET_FAMILY_OTHER included, leaves the choice
    // open to the resolver.
    hints.ai_family = family == PLAT_NET_FAMILY_IPV4 ? AF_INET : family == PLAT_NET_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_flags = look_up_names ? AI_CANONNAME : AI_NUMERICHOST;
    addrinfo *result = nullptr;
    int error = getaddrinfo(host, nullptr, &hints, &result);
    if (error != 0)
        return error;
    if (result == nullptr)
        return EAI_NONAME;
    // Only the first result is kept; its length never passes a sockaddr_storage.
    size_t size = result->ai_addrlen;
    if (size > PLAT_NET_ADDR_MAX)
        size = PLAT_NET_ADDR_MAX;
    // The address belongs to the result list, so it must be copied before freeaddrinfo below.
    std::memcpy(address, result->ai_addr, size);
    *length = static_cast<uint32_t>(size);
    *family_out = result->ai_family == AF_INET6 ? PLAT_NET_FAMILY_IPV6 : PLAT_NET_FAMILY_IPV4;
    freeaddrinfo(result);
    return 0;
}

const char *plat_net_addr_error_text(int error) { return gai_strerror(error); }

// A length too short for its family answers 0, like an unknown family, and then `bytes` is left
// untouched. The bytes come out in network order.
size_t plat_net_addr_bytes(const void *address, uint32_t length, uint8_t *bytes) {
    // Working on a zeroed local copy means that `address` needs no alignment, and that the family
    // reads as 0 when `length` is 0.
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, address, length < sizeof storage ? length : sizeof storage);
    if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, 4);
        return 4;
    }
    if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr, 16);
        return 16;
    }
    return 0;
}

static int32_t family_of(int native) {
    return native == AF_INET ? PLAT_NET_FAMILY_IPV4 : native == AF_INET6 ? PLAT_NET_FAMILY_IPV6 : PLAT_NET_FAMILY_OTHER;
}

int32_t plat_net_addr_family(const void *address, uint32_t length) {
    // The family field must be wholly inside the given length before it is read.
    if (length < sizeof(sa_family_t))
        return PLAT_NET_FAMILY_OTHER;
    sa_family_t family;
    std::memcpy(&family, address, sizeof family);
    return family_of(family);
}

// ---- Resolver result lists ------------------------------------------------------------

static const addrinfo *as_info(const plat_addrinfo_t *entry) { return reinterpret_cast<const addrinfo *>(entry); }

int plat_addrinfo_resolve(const char *host, const char *service, int32_t family, bool passive, bool numeric_host,
                          plat_addrinfo_t **out) {
    *out = nullptr;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family == PLAT_NET_FAMILY_IPV4 ? AF_INET : family == PLAT_NET_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
    // Naming the socket type and protocol keeps the resolver from listing each address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = (passive ? AI_PASSIVE : 0) | (numeric_host ? AI_NUMERICHOST : 0);
    addrinfo *result = nullptr;
    int error = getaddrinfo(host, service, &hints, &result);
    if (error != 0)
        return error;
    // Keeps the promise that 0 comes with a list of at least one element.
    if (result == nullptr)
        return EAI_NONAME;
    *out = reinterpret_cast<plat_addrinfo_t *>(result);
    return 0;
}

// Elements reached through `plat_addrinfo_next` and the addresses they point to go with the list,
// so copy what must outlive it.
void plat_addrinfo_free(plat_addrinfo_t *list) {
    if (list != nullptr)
        freeaddrinfo(reinterpret_cast<addrinfo *>(list));
}

plat_addrinfo_t *plat_addrinfo_next(const plat_addrinfo_t *entry) {
    return reinterpret_cast<plat_addrinfo_t *>(as_info(entry)->ai_next);
}

int32_t plat_addrinfo_family(const plat_addrinfo_t *entry) { return family_of(as_info(entry)->ai_family); }
int plat_addrinfo_type(const plat_addrinfo_t *entry) { return as_info(entry)->ai_socktype; }
int plat_addrinfo_protocol(const plat_addrinfo_t *entry) { return as_info(entry)->ai_protocol; }
const void *plat_addrinfo_address(const plat_addrinfo_t *entry) { return as_info(entry)->ai_addr; }
uint32_t plat_addrinfo_length(const plat_addrinfo_t *entry) {
    return static_cast<uint32_t>(as_info(entry)->ai_addrlen);
}

int plat_net_addr_name_info(const void *address, uint32_t length, bool numeric_host, char *host, char *service) {
    // Without NI_NAMEREQD a reverse lookup that finds no name still succeeds, with the numeric
    // address as the host text.
    int flags = (numeric_host ? NI_NUMERICHOST : 0) | NI_NUMERICSERV;
    return getnameinfo(static_cast<const sockaddr *>(address), length, host, PLAT_NET_HOST_MAX, service,
                       service != nullptr ? PLAT_NET_SERVICE_MAX : 0, flags);
}

bool plat_net_addr_is_v4_mapped(const void *address, uint32_t length) {
    // The length check makes the fixed-size copy below stay inside the caller's address.
    if (plat_net_addr_family(address, length) != PLAT_NET_FAMILY_IPV6 || length < sizeof(sockaddr_in6))
        return false;
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
}

int plat_net_addr_host_name(char *buffer, size_t size) {
    if (gethostname(buffer, size) != 0)
        return errno;
    // A name cut to fit may come without its terminator.
    buffer[size - 1] = '\0';
    return 0;
}
