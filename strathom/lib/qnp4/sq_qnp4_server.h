// The options exchange that opens a "QNP4Server" transaction, on channel 6: the
// client's options (402: BE32 flags, BE16 highest layout; declared length 6) and the
// server's configuration (401: BE32 pending menus, BE32 chunklets per menu, BE32
// compress header version; declared length 12).
//
// Readers read the frame themselves, refuse another code with "Unexpected command
// received." and never read past the declared body; all their refusals are 10031.
// Error stacks returned are the caller's. One thread drives a transaction at a time.
#pragma once

#include <cstdint>

struct errstack_t;
struct transact_t;

// Client option flags (402).
enum : uint32_t {
    SQ_QNP4_OPTION_STORE_OPTION_1 = 0x1,     // the target's parsed store takes store option 1
    SQ_QNP4_OPTION_SKIP_COMPRESSION = 0x2,   // store option 2
    SQ_QNP4_OPTION_SOURCE_FLAG = 0x4,        // the stored BLOB gets BLOB header flag 0x20
};

// Server defaults of the configuration.
constexpr uint32_t SQ_QNP4_PENDING_MENUS_DEFAULT = 6;
constexpr uint32_t SQ_QNP4_MENU_SIZE_DEFAULT = 1024;
constexpr uint32_t SQ_QNP4_COMPRESS_HEADER_VERSION = 2;

// 402, then flushes the channel.
[[nodiscard]] errstack_t *sq_qnp4_client_answer_write(transact_t *transaction, uint32_t channel, uint32_t flags,
                                                      uint16_t version);
// 402. A declared length below 4 is "The package size %u is too small. Should at
// least be %u."; one below 6 carries no version: `*version` is 2.
[[nodiscard]] errstack_t *sq_qnp4_client_answer_read(transact_t *transaction, uint32_t channel, uint32_t *flags,
                                                     uint16_t *version);
// 401, then flushes the channel.
[[nodiscard]] errstack_t *sq_qnp4_server_hello_write(transact_t *transaction, uint32_t channel,
                                                     uint32_t pending_menus, uint32_t menu_size,
                                                     uint32_t header_version);
// 401. A declared length of 8 leaves `*header_version` 0; 12 or more reads it and
// skips the rest; below 8 is "Incorrect bytes read QNP4 message." and 9 to 11
// "Received QNP4 server configuration is corrupt.", both before any field is read.
[[nodiscard]] errstack_t *sq_qnp4_server_hello_read(transact_t *transaction, uint32_t channel,
                                                    uint32_t *pending_menus, uint32_t *menu_size,
                                                    uint32_t *header_version);
// Whether chunklets may travel compressed under a server's compress header version:
// versions 0 and 1 (an older server, or none announced) take them uncompressed.
bool sq_qnp4_server_takes_compressed(uint32_t header_version);
