#include "platform/plat_net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

int plat_net_addr_resolve(const char *host, int32_t family, bool look_up_names, void *address, uint32_t *length,
                          int32_t *family_out) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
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
    std::memcpy(address, result->ai_addr, size);
    *length = static_cast<uint32_t>(size);
    *family_out = result->ai_family == AF_INET6 ? PLAT_NET_FAMILY_IPV6 : PLAT_NET_FAMILY_IPV4;
    freeaddrinfo(result);
    return 0;
}

const char *plat_net_addr_error_text(int error) { return gai_strerror(error); }

size_t plat_net_addr_bytes(const void *address, uint32_t length, uint8_t *bytes) {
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
