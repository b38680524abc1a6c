// Loopback helpers of the socket tests: a listening socket on a free port and a
// connected pair of sockets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "net/tl_socket.h"
#include "platform/plat_net_addr.h"
#include "platform/plat_socket.h"
#include "support/errstack_checks.h"

namespace tl_test {

// The port the system gave a socket's handle.
inline uint16_t bound_port(plat_socket_handle_t handle) {
    uint8_t address[PLAT_NET_ADDR_MAX];
    uint32_t length = sizeof address;
    EXPECT_EQ(plat_socket_local_address(handle, address, &length), 0);
    uint16_t port = 0;
    std::memcpy(&port, address + 2, 2);  // sin_port, network order
    return static_cast<uint16_t>(port >> 8 | port << 8);
}

// A listening socket on 127.0.0.1 and a port the system chose.
inline tl_socket_t *listen_loopback(uint16_t *port) {
    tl_socket_t *listener = nullptr;
    EXPECT_TRUE(ok(tl_socket_listen("127.0.0.1", 0, 8, 0, TL_SOCKET_NODELAY, &listener)));
    *port = listener != nullptr ? bound_port(tl_socket_get_os_handle(listener)) : 0;
    return listener;
}

// A connected client and its accepted server end.
struct SocketPair {
    tl_socket_t *client = nullptr;
    tl_socket_t *server = nullptr;

    void open(tl_socket_t *listener, uint16_t port, int32_t client_flags = 0, int32_t server_flags = 0) {
        ASSERT_TRUE(ok(tl_socket_connect("127.0.0.1", port, 5000, client_flags, nullptr, &client)));
        ASSERT_TRUE(ok(tl_socket_accept(listener, 0, server_flags, &server)));
    }
    void close() {
        if (client != nullptr)
            tl_socket_close(client);
        if (server != nullptr)
            tl_socket_close(server);
        client = server = nullptr;
    }
};

}  // namespace tl_test
