// Server configuration: the text file that says how the storage server process runs
// (the master record), the default settings of virtual servers, and the virtual
// servers a client selects when it connects (store root, security methods and their
// credentials, compression, addresses, client limit, parent). At run time the
// server looks virtual servers up by ID or domain name and admits and releases
// client connections against their limits and those of their ancestors.
//
// File: "=====(BeginStrathomServerConfigV1)=====", "-----(BeginMasterServer)-----"
// ... "-----(EndMasterServer)-----", "-----(BeginDefaultSettings)-----" ...
// "-----(EndDefaultSettings)-----", one or more "-----(BeginVirtualServer)-----" ...
// "-----(EndVirtualServer)-----", "=====(EndStrathomServerConfigV1)=====". Field
// lines are a name and a value; "$" macros are substituted in every value.
//
// Passwords: a security credential text is a secret. It is never logged nor put into
// an error message, and its memory is wiped when the configuration is destroyed.
//
// Concurrency: loading runs on one thread and builds a new object. Afterwards the
// list of virtual servers never changes: lookups take no lock; connection counts are
// guarded per virtual server by its "virtual server access" mutex, and no two of
// those are held at once. Broken invariants are assertions of module "sq_config".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct linemac_t;
struct log_t;
struct rope_t;
struct tl_mutex_t;
struct tl_secure_socket_t;

// Master MaxClients when absent, and its highest value.
constexpr uint32_t SQ_CONFIG_DEFAULT_MAX_CLIENTS = 16;
constexpr uint32_t SQ_CONFIG_MAX_CLIENTS_LIMIT = 1500;
// Smallest MemoryLimit (512M); 0 stands for "None" (no limit).
constexpr uint64_t SQ_CONFIG_MIN_MEMORY_LIMIT = 536870912;
// A virtual server's MaxClients number for "Unlimited".
constexpr uint32_t SQ_CONFIG_UNLIMITED = 0xFFFFFFFF;
// Bytes of a stored credential: SHA-1 (methods 4, 5) or SHA-256 (6, 7) digest.
constexpr uwide SQ_CONFIG_STORED_CREDENTIAL_SIZE = 32;

// One entry of a virtual server's security list.
struct sq_security_entry_t {
    uint32_t method;                                      // number of the security method
    rope_t *credential;                                   // the credential text (secret)
    uint8_t stored[SQ_CONFIG_STORED_CREDENTIAL_SIZE];     // twice-digested password
    uint32_t stored_length;                               // 0, 20 or 32
    tl_secure_socket_t *tls;                              // method 8: the TLS server context, owned
};

// A virtual server record (also the record of default settings). Texts are NULL
// when the field was not given; all ropes belong to the record.
struct sq_virtual_server {
    rope_t *id;
    rope_t *enabled;
    rope_t *desc;
    rope_t *member_of;
    rope_t *domain;
    rope_t *domain_alias;
    rope_t *server_ip;
    rope_t *client_ip;
    rope_t *security;  // the Security text (holds passwords)
    rope_t *compression;
    rope_t *sqrootdir;
    rope_t *user;
    rope_t *group;
    rope_t *timeout_millisecs;
    rope_t *admin_email;
    rope_t *file_write_root;
    rope_t *max_clients;
    rope_t *store_network_threads;
    rope_t *log_file;    // accepted and ignored
    rope_t *master_log;  // accepted and ignored
    bool is_enabled;
    bool has_store_network_threads;
    uint32_t timeout_number;
    uint32_t max_clients_number;  // SQ_CONFIG_UNLIMITED for "Unlimited"
    array_t *security_list;       // of sq_security_entry_t; NULL before Security is parsed
    bool security_blanks_removed; // a credential of Security had blanks, which were dropped
    tl_mutex_t *mutex;            // "virtual server access", guards the two counts
    uint32_t connections;         // current connection count
    uint32_t highest;             // highest connection count reached
    sq_virtual_server *next;
};

// The loaded configuration. Master texts are NULL when absent (the optional ones get
// their default texts after loading).
struct sq_config {
    rope_t *arguments;
    rope_t *listen_ip;
    rope_t *server_ip;
    rope_t *client_ip;
    rope_t *port;
    rope_t *port_retry_timeout_secs;
    rope_t *max_clients;
    rope_t *memory_limit;
    rope_t *huge_page_memory_limit;
    rope_t *server_dir;
    rope_t *log_file;
    rope_t *log_file_severity;
    rope_t *log_stream_severity;
    rope_t *log_system_severity;
    rope_t *network_log_severity;
    rope_t *pid_file;
    rope_t *user;
    rope_t *group;
    rope_t *timeout_millisecs;
    rope_t *hard_termination_timeout;
    rope_t *needs_super;
    rope_t *admin_email;
    uint32_t port_number;
    uint32_t port_retry_timeout_number;
    uint32_t max_clients_number;
    uint64_t memory_limit_number;  // 0 for "None"
    uint64_t huge_page_memory_limit_number;
    uint32_t log_file_level;
    uint32_t log_stream_level;
    uint32_t log_system_level;
    uint32_t network_log_level;
    uint32_t timeout_number;
    uint32_t hard_termination_timeout_number;
    bool needs_super_flag;
    sq_virtual_server *defaults;  // the default settings record
    sq_virtual_server *servers;   // most recently parsed first
};

// One row of `sq_config_connection_counts`.
struct sq_config_count_t {
    const char *id;           // owned by the configuration
    const char *description;  // its Desc, or its ID when Desc is missing or empty
    uint32_t count;           // connections not accounted for by its children
};

// ---- Loading ------------------------------------------------------------------------

// Reads the file at `path` into a new configuration in `*out` (the caller destroys
// it). `macros` may hold $1..$9 (answers to the Arguments prompts are asked on the
// console for the others) and receives $1..$9 back on success. Errors (the caller
// owns them): reading fails with "Error loading configuration file \"%s\"."; any
// complaint of the reader (code -1 with the line, security complaints code 10028)
// ends with "Error in configuration file \"%s\".". Nothing is left on failure.
[[nodiscard]] errstack_t *sq_config_load(const char *path, linemac_t *macros, sq_config **out);
// Frees everything. A virtual server still carrying connections asserts
// "Connection count not zero.".
void sq_config_destroy(sq_config *config);
// The template configuration (macros unexpanded); the caller destroys it.
sq_config *sq_config_create_default();
// The default settings record (the configuration's). NULL asserts "Master record is NULL.".
sq_virtual_server *sq_config_get_defaults(sq_config *config);
// A new rope (the caller's) with a copy of the server's SQRootDir text. NULL asserts
// "sq_config_create_from_sqrootdir: NULL configuration master.".
rope_t *sq_config_create_from_sqrootdir(const sq_virtual_server *server);
// True unless `text` is "None" ignoring case.
bool sq_config_is_not_none(const char *text);

// ---- Run time -----------------------------------------------------------------------

// The virtual server whose ID equals `id` exactly, or NULL. No lock.
sq_virtual_server *sq_config_find_by_id(const sq_config *config, const char *id);
// The only virtual server whose Domain, or a name of its DomainAlias list, equals
// `name` ignoring case; NULL when none or several match. No lock.
sq_virtual_server *sq_config_find_by_domain(const sq_config *config, const char *name);
// Admits one connection to `server` and each of its ancestors. Code 10019 "VServer
// \"%s\" limit reached (limit %s)." when one is full (a parent's refusal gets
// "VServer \"%s\" connection limit failed due to VServer \"%s\"."); code 6 "VServer
// \"%s\" was not found." for a missing parent. A failure leaves every count as it was.
[[nodiscard]] errstack_t *sq_config_connect(sq_config *config, sq_virtual_server *server, log_t *log);
// Releases one connection of `server` and its ancestors. A count already 0 asserts
// "Attempt to release virtual server with zero reference count.".
void sq_config_disconnect(sq_config *config, sq_virtual_server *server);
// A new array (the caller's) of sq_config_count_t, one per virtual server whose own
// count (its count minus its children's) is above 0, in list order.
array_t *sq_config_connection_counts(const sq_config *config);
