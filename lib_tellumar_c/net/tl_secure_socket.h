// TLS over connected sockets.
#pragma once

// Per-thread clean-up of the TLS layer, run by a library thread before it ends.
// Nothing is kept per thread, so it returns at once. Any thread.
void tl_secure_socket_thread_end();
