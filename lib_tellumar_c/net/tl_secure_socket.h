// TLS over connected sockets.
#pragma once

struct rope_t;

// Library start-up stage 15: initialises OpenSSL once for the process (error strings,
// all ciphers and digests) and keeps the text "%s %s" of OpenSSL's version and build
// date, which it returns (owned by this module until the finalise). A second call
// before the finalise asserts "tl_secure_socket_initialise() called twice without
// finalising.". Never fails. Start-up thread only.
rope_t *tl_secure_socket_initialise();
// Destroys the kept version text when present and forgets it.
void tl_secure_socket_finalise();

// Per-thread clean-up of the TLS layer, run by a library thread before it ends.
// Nothing is kept per thread, so it returns at once. Any thread.
void tl_secure_socket_thread_end();
