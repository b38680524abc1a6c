#include "net/tl_secure_socket.h"

// OpenSSL 1.1 and later release their per-thread state by themselves.
void tl_secure_socket_thread_end() {}
