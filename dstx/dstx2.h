/* Exported storage interface of dstx64 (plain C99).
 *
 * Every export returns a status code: 0 for success, otherwise one of the
 * DSTX2_STATUS_ values below (all below 0x10000000). Most exports take as their
 * last argument an optional `char **message`: set the pointer to NULL before the
 * call; when the export produced a text it stores a heap copy there (at most 16383
 * characters, "name() failed: ..."), which the caller frees with
 * dstx2_free_error_string. The status never depends on whether a text was asked for.
 *
 * Every export except dstx2_strerror, dstx2_free_error_string,
 * dstx2_assert_register_handler and dstx2_get_version_string needs a prior
 * dstx2_initialize (else DSTX2_STATUS_API_NOT_INITIALIZED). After an internal
 * assertion failure whose handler returned, calls answer
 * DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR until dstx2_finalize.
 *
 * Any thread may call any export. Buffers and tags have no lock of their own: one
 * buffer or tag must not be used from two threads at once.
 */
#ifndef DSTX2_H
#define DSTX2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSTX2_API __attribute__((visibility("default")))

/* ---- Status codes ---------------------------------------------------------- */

#define DSTX2_STATUS_SUCCESS                        0u
#define DSTX2_STATUS_NETWORK_ERROR                  8107160u
#define DSTX2_STATUS_GENERAL_ERROR                  11071589u
#define DSTX2_STATUS_CONCURRENT_ACCESS              14578692u
#define DSTX2_STATUS_FEATURE_NOT_CONFIGURED         21013450u
#define DSTX2_STATUS_INVALID_SESSION                21743683u
#define DSTX2_STATUS_FILE_OUT_OF_DISK_SPACE         21902541u
#define DSTX2_STATUS_DSTX_OUT_OF_DISK_SPACE_OLD     21920458u
#define DSTX2_STATUS_TIMED_OUT                      23192988u
#define DSTX2_STATUS_DSTX_IO_ERROR_OLD              29451486u
#define DSTX2_STATUS_DSTX_IO_ERROR                  36905924u
#define DSTX2_STATUS_OUT_OF_RESOURCES               40723159u
#define DSTX2_STATUS_NETWORK_BUSY                   47323392u
#define DSTX2_STATUS_VERSION_TOO_OLD                48516452u
#define DSTX2_STATUS_TEMPORARILY_UNAVAILABLE        54306811u
#define DSTX2_STATUS_DSTX_FULL                      56033408u
#define DSTX2_STATUS_HANDLE_CLOSED                  60833540u
#define DSTX2_STATUS_VERSION_TOO_NEW                62430952u
#define DSTX2_STATUS_FEATURE_UNSUPPORTED            62783328u
#define DSTX2_STATUS_DSTX_CORRUPT_DEPRECATED        66819119u
#define DSTX2_STATUS_HARDWARE_ERROR                 76947132u
#define DSTX2_STATUS_DSTX_NOT_FOUND                 91041183u
#define DSTX2_STATUS_REPLICATE_BEYOND_END           92084210u
#define DSTX2_STATUS_INITIALIZATION_FAILURE         92230273u
#define DSTX2_STATUS_FILE_IO_ERROR_1                109079713u
#define DSTX2_STATUS_CONNECTION_REJECTED            111455874u
#define DSTX2_STATUS_OPERATION_IN_ERROR             113914472u
#define DSTX2_STATUS_DSTX_OUT_OF_DISK_SPACE         115654376u
#define DSTX2_STATUS_FILE_IO_ERROR                  119553621u
#define DSTX2_STATUS_DATA_CORRUPTION                122869033u
#define DSTX2_STATUS_INVALID_SECURITY_METHOD        123885215u
#define DSTX2_STATUS_NETWORK_PROTOCOL_ERROR         129302778u
#define DSTX2_STATUS_BAD_DIRECTORY                  136463198u
#define DSTX2_STATUS_SHARED_MEMORY_CHANGED          136719245u
#define DSTX2_STATUS_ALREADY_STARTED                142886827u
#define DSTX2_STATUS_INVALID_ARGUMENT               142949813u
#define DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR        144271178u
#define DSTX2_STATUS_HANDLE_NOT_CONNECTED           154969047u
#define DSTX2_STATUS_FILE_CHANGED                   158004397u
#define DSTX2_STATUS_INVALID_PASSWORD               158083499u
#define DSTX2_STATUS_FILE_IO_ERROR_2                158483462u
#define DSTX2_STATUS_FILE_IO_ERROR_3                162455312u
#define DSTX2_STATUS_HANDLE_STILL_CONNECTED         163146378u
#define DSTX2_STATUS_LIBRARY_LOAD_ERROR             165154552u
#define DSTX2_STATUS_CANCELLED                      166155565u
#define DSTX2_STATUS_API_NOT_INITIALIZED            169615846u
#define DSTX2_STATUS_INVALID_TAG_FORMAT             174893151u
#define DSTX2_STATUS_DSTX_IO_ERROR_2                178890679u
#define DSTX2_STATUS_ALREADY_CALLED                 180091723u
#define DSTX2_STATUS_FILE_IO_ERROR_4                181355617u
#define DSTX2_STATUS_HANDLES_STILL_ALLOCATED        184764445u
#define DSTX2_STATUS_CORRUPT_BLOB_DATA              187785135u
#define DSTX2_STATUS_LOCATION_EXISTS                192590968u
#define DSTX2_STATUS_INVALID_NETWORK_ARGUMENT       193050919u
#define DSTX2_STATUS_HASH_COLLISION                 202942589u
#define DSTX2_STATUS_DSTX_OPEN_ERROR                207203279u
#define DSTX2_STATUS_VIRTUAL_SERVER_DISABLED        214741889u
#define DSTX2_STATUS_LOCATION_NOT_FOUND             217731880u
#define DSTX2_STATUS_NOT_STARTED                    221647973u
#define DSTX2_STATUS_UNKNOWN_ERROR                  228439625u
#define DSTX2_STATUS_BAD_SETTINGS                   228824084u
#define DSTX2_STATUS_BUSY                           229336895u
#define DSTX2_STATUS_IN_USE                         230918556u
#define DSTX2_STATUS_BLOB_NOT_FOUND                 243315379u
#define DSTX2_STATUS_BAD_SCHEMA_FILE                243903907u
#define DSTX2_STATUS_FILE_IO_ERROR_5                244236045u
#define DSTX2_STATUS_SESSION_ERROR                  249413407u
#define DSTX2_STATUS_INTERNAL_ERROR                 251089380u
#define DSTX2_STATUS_PARSED_CHUNKLETS_LOST          257302364u
#define DSTX2_STATUS_INVALID_HANDLE                 257512487u
#define DSTX2_STATUS_API_ALREADY_INITIALIZED        261771954u
#define DSTX2_STATUS_OUT_OF_MEMORY                  266368101u

/* ---- Flag bits -------------------------------------------------------------- */

#define DSTX2_FLAG_QNP                      UINT64_C(0x1)
#define DSTX2_FLAG_COLOCATED                UINT64_C(0x2)
#define DSTX2_FLAG_EXCLUSIVE                UINT64_C(0x4)
#define DSTX2_FLAG_BLOCK_SIZE               UINT64_C(0x8)
#define DSTX2_FLAG_FOREGROUND               UINT64_C(0x10)
#define DSTX2_FLAG_BACKGROUND               UINT64_C(0x20)
#define DSTX2_FLAG_FILTER_METADATA          UINT64_C(0x40)
#define DSTX2_FLAG_SKIP_COMPRESSION         UINT64_C(0x80)
#define DSTX2_FLAG_SKIP_DEDUPLICATION       UINT64_C(0x100)
#define DSTX2_FLAG_SKIP_COMPACT             UINT64_C(0x200)
#define DSTX2_FLAG_NO_REFERENCE_UPDATE      UINT64_C(0x1000)
#define DSTX2_FLAG_NO_OPEN                  UINT64_C(0x2000)
#define DSTX2_FLAG_SOCKET_ALLOWED           UINT64_C(0x4000)
#define DSTX2_FLAG_ALLOW_CORRUPT            UINT64_C(0x20000)
#define DSTX2_FLAG_SERVER_BUFFERED          UINT64_C(0x40000)
#define DSTX2_FLAG_NO_WAIT                  UINT64_C(0x80000)
#define DSTX2_FLAG_SKIP_SOURCE_COMPRESSION  UINT64_C(0x100000)
#define DSTX2_FLAG_NON_BLOCKING_STITCH      UINT64_C(0x200000)
#define DSTX2_FLAG_EMPTY                    UINT64_C(0x1000000000000000)
#define DSTX2_FLAG_FILTER_RANDOM            UINT64_C(0x2000000000000000)
#define DSTX2_FLAG_SKIP_HASH_CHECK          UINT64_C(0x4000000000000000)
#define DSTX2_FLAG_IMMUNITY                 UINT64_C(0x8000000000000000)

/* A modification time meaning "no time". */
#define DSTX2_NO_MTIME                      UINT64_C(0x8000000000000000)

/* ---- Status texts ------------------------------------------------------------ */

/* The constant text of `status` ("Unknown error" for any other value); never NULL,
 * never freed. Needs no initialisation. */
DSTX2_API const char *dstx2_strerror(uint32_t status);

/* Frees a text an export stored through its message argument. NULL gives
 * DSTX2_STATUS_INVALID_ARGUMENT. Needs no initialisation. */
DSTX2_API uint32_t dstx2_free_error_string(char *message);

/* ---- Library lifecycle -------------------------------------------------------- */

/* Starts the library; `program_name` (NULL for "DSTX_API", at most 127 characters
 * kept) names its logs and the banner. A second call answers
 * DSTX2_STATUS_API_ALREADY_INITIALIZED. A failed start can be retried. */
DSTX2_API uint32_t dstx2_initialize(const char *program_name, char **message);

/* Stops the library. Refused with DSTX2_STATUS_HANDLES_STILL_ALLOCATED while any
 * handle exists (the library stays usable). Returns DSTX2_STATUS_INTERNAL_ERROR with
 * the assertion report when an assertion failed. The caller must not finalise while
 * other calls are in progress. */
DSTX2_API uint32_t dstx2_finalize(char **message);

/* 0, DSTX2_STATUS_API_NOT_INITIALIZED or DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR. */
DSTX2_API uint32_t dstx2_is_initialized(void);

/* "API uninitialized" before dstx2_initialize; afterwards the banner (program name,
 * edition, version), valid until the next call of this function. */
DSTX2_API const char *dstx2_get_version_string(void);

/* Called with the registered user value and 0 when an internal assertion fails,
 * before the process is ended. A handler that does not return (longjmp, thread or
 * process exit) keeps the process alive with the library latched in error. */
typedef void (*dstx2_assert_handler_t)(uint64_t user_value, uint64_t reserved);

/* Registers the assertion handler once (no initialisation needed, no lock: call it
 * before other threads use the library). Non-zero `flags` give
 * DSTX2_STATUS_INVALID_ARGUMENT; a second registration DSTX2_STATUS_ALREADY_CALLED.
 * A NULL handler registers nothing. */
DSTX2_API uint32_t dstx2_assert_register_handler(dstx2_assert_handler_t handler, uint64_t user_value,
                                                 uint64_t flags);

/* Not available in this build: sets `*result` to 0, DSTX2_STATUS_FEATURE_UNSUPPORTED.
 * The four leading arguments are not read. */
DSTX2_API uint32_t dstx2_selftest(const void *unused1, const void *unused2, const void *unused3,
                                  const void *unused4, int32_t *result, char **message);

/* The last-write time of `path` in nanoseconds since 1970. */
DSTX2_API uint32_t dstx2_get_file_mtime(const char *path, uint64_t *mtime, char **message);

/* Checks the settings (file, "_name" for a predefined set, "" for the defaults) and
 * then answers DSTX2_STATUS_FEATURE_UNSUPPORTED: local stores are not built. */
DSTX2_API uint32_t dstx2_create(const char *location, const char *settings_file, uint64_t flags,
                                char **message);

/* Chunk parser: not available in this build (DSTX2_STATUS_FEATURE_UNSUPPORTED). The
 * leading arguments are not read; `chunklet_count`, when given, is set to 0. */
DSTX2_API uint32_t dstx2_parser_create(const void *unused1, const void *unused2, const void *unused3,
                                       char **message);
DSTX2_API uint32_t dstx2_parser_destroy(const void *unused1, const void *unused2, char **message);
DSTX2_API uint32_t dstx2_parser_parse_data(const void *unused1, const void *unused2, const void *unused3,
                                           const void *unused4, const void *unused5, char **message);
DSTX2_API uint32_t dstx2_parser_get_chunklets(const void *unused1, const void *unused2, const void *unused3,
                                              const void *unused4, uint32_t *chunklet_count, char **message);
DSTX2_API uint32_t dstx2_parser_chunklets_destroy(const void *unused1, const void *unused2,
                                                  const void *unused3, char **message);

/* Local failure points have no effect in this build; both succeed. */
DSTX2_API uint32_t dstx2_failure_set(const char *failure_list, char **message);
DSTX2_API uint32_t dstx2_failure_reset(char **message);
/* Sets (`failure_list`) or clears the failure points of the server named by `node`
 * ("[id][/method][:credential]@host[:port]") over a connection of their own, each
 * connection attempt waiting at most `timeout_ms`. A node the command-line parser
 * refuses gives DSTX2_STATUS_INVALID_ARGUMENT, one that is not a network node
 * DSTX2_STATUS_INVALID_NETWORK_ARGUMENT, both without a text. */
DSTX2_API uint32_t dstx2_failure_remote_set(const char *node, uint32_t timeout_ms, const char *failure_list,
                                            char **message);
DSTX2_API uint32_t dstx2_failure_remote_reset(const char *node, uint32_t timeout_ms, char **message);

/* ---- Credentials, handles and sessions ---------------------------------------------- */

/* A credential (password or TLS certificate files), owned by the caller from its
 * create to dstx2_credential_destroy; it must outlive every handle made with it. */
typedef struct dstx_credential dstx_credential;
/* A handle on a remote store server, owned by the caller from its create to
 * dstx2_handle_destroy. Calls on one handle and its session serialise on the
 * handle's own lock. Life: create, connect, open, session, close, disconnect, destroy. */
typedef struct dstx_handle dstx_handle;
/* The one session of an opened handle, owned by the caller until
 * dstx2_session_destroy; operations run in a started session one at a time. */
typedef struct dstx_session dstx_session;

/* Security method codes. */
#define DSTX2_SECURITY_NONE               18389233
#define DSTX2_SECURITY_SHA_AES            144925148
#define DSTX2_SECURITY_SHA_NONE           225485161
#define DSTX2_SECURITY_SHA256_AES256      190929787
#define DSTX2_SECURITY_SHA256_NONE        146390313
#define DSTX2_SECURITY_TLS_SHA256_AES256  27440068

/* Certificate format code: PEM files. */
#define DSTX2_CERTIFICATE_FORMAT_PEM      55186559

/* The port of a store server unless a node names another. */
#define DSTX2_DEFAULT_PORT                1062

/* Handle states (dstx2_handle_get_state). */
#define DSTX_HANDLE_DISCONNECTED          0  /* created, or disconnected */
#define DSTX_HANDLE_CONNECTED             1  /* connected, no repository open */
#define DSTX_HANDLE_OPENED                2  /* the repository is open */
#define DSTX_HANDLE_CONNECTION_LOST       3  /* an open or close failed with a network error */
#define DSTX_HANDLE_FAILED                4  /* a close failed with another error */

/* Session states (dstx2_session_get_state). */
#define DSTX_SESSION_IDLE                 0
#define DSTX_SESSION_STARTED              1
#define DSTX_SESSION_IN_OPERATION         2

/* A password credential for one of the password methods (not TLS-SHA256-AES256). */
DSTX2_API uint32_t dstx2_credential_create_password(int32_t security_method, const char *password, uint64_t flags,
                                                    dstx_credential **p_credential, char **message);
/* A TLS-SHA256-AES256 credential from PEM files, read now (a missing or unreadable
 * file fails here). `crl_file` may be NULL. */
DSTX2_API uint32_t dstx2_credential_create_certificate_files(int32_t security_method, int32_t certificate_format,
                                                             const char *cacert_file, const char *cert_file,
                                                             const char *key_file, const char *crl_file,
                                                             uint64_t flags, dstx_credential **p_credential,
                                                             char **message);
/* Wipes the password and frees the credential. */
DSTX2_API uint32_t dstx2_credential_destroy(dstx_credential *p_credential, uint64_t flags, char **message);

/* A disconnected handle on `servername`:`port` (kept as 16 bits) with a password
 * credential that the handle owns (a NULL password is empty). `reserved` is not read.
 * A virtual server ID (`serverid`) of more than 16384 characters is refused by
 * dstx2_connect (DSTX2_STATUS_INVALID_NETWORK_ARGUMENT, as an ID the server does not
 * have; the message gives the limit) before it is sent: a server drops a client that
 * sends that much before logging on. */
DSTX2_API uint32_t dstx2_handle_create_remote(const char *servername, int32_t port, uint32_t reserved,
                                              int32_t security_method, const char *serverid, const char *password,
                                              uint64_t flags, dstx_handle **p_dstx_handle, char **message);
/* As dstx2_handle_create_remote with the caller's credential (not copied). */
DSTX2_API uint32_t dstx2_handle_create_remote_with_credential(const char *servername, int32_t port, uint32_t reserved,
                                                              const char *serverid, const dstx_credential *credential,
                                                              uint64_t flags, dstx_handle **p_dstx_handle,
                                                              char **message);
/* From a node "[id][/method][:credential]@host[:port]" (port 1062 unless named; the
 * TLS method takes "ca:cert:key[:crl]" file names as its credential; an "@" in the
 * credential is written "@@"). Messages never repeat the credential. `reserved` is
 * not read. A node of more than 32768 characters is refused
 * (DSTX2_STATUS_INVALID_ARGUMENT, the message gives the limit). */
DSTX2_API uint32_t dstx2_handle_create_remote_string(const char *node, uint32_t reserved, uint64_t flags,
                                                     dstx_handle **p_dstx_handle, char **message);
/* Local stores are not available: DSTX2_STATUS_FEATURE_UNSUPPORTED. No argument is read. */
DSTX2_API uint32_t dstx2_handle_create_local(const void *unused1, const void *unused2, const void *unused3,
                                             char **message);
/* Frees a disconnected handle (a connected one gives DSTX2_STATUS_HANDLE_STILL_CONNECTED). */
DSTX2_API uint32_t dstx2_handle_destroy(dstx_handle *handle, uint64_t flags, char **message);
/* Connects a disconnected handle (flag 0x10000 is accepted without effect). */
DSTX2_API uint32_t dstx2_connect(dstx_handle *handle, uint64_t flags, char **message);
/* Opens the repository of a connected handle; DSTX2_FLAG_FOREGROUND or _BACKGROUND. */
DSTX2_API uint32_t dstx2_open(dstx_handle *handle, uint64_t flags, char **message);
/* Closes the repository: DSTX2_STATUS_HANDLE_CLOSED ("Handle is closed.") unless
 * opened, DSTX2_STATUS_SESSION_ERROR while a session exists. */
DSTX2_API uint32_t dstx2_close(dstx_handle *handle, uint64_t flags, char **message);
/* Ends the connection (also of an opened handle); the handle is disconnected even
 * when the server's farewell failed. Refused while a session exists. */
DSTX2_API uint32_t dstx2_disconnect(dstx_handle *handle, uint64_t flags, char **message);
/* The DSTX_HANDLE_ state. */
DSTX2_API uint32_t dstx2_handle_get_state(const dstx_handle *handle, int32_t *p_handle_state, uint64_t flags,
                                          char **message);
/* 0 for a listed handle whose connection (if connected) answers a ping, else
 * DSTX2_STATUS_INVALID_HANDLE. */
DSTX2_API uint32_t dstx2_handle_is_valid(dstx_handle *handle, uint64_t flags, char **message);
/* Points `*p_identifier` at the server's identifier (valid until the handle is
 * destroyed; "Unknown" and DSTX2_STATUS_FEATURE_UNSUPPORTED when none was reported). */
DSTX2_API uint32_t dstx2_handle_get_remote_identifier(dstx_handle *handle, uint64_t flags, const char **p_identifier,
                                                      char **message);
/* Points `*p_reported_address` at our address as the server saw it (owned by the handle). */
DSTX2_API uint32_t dstx2_handle_get_reported_address(dstx_handle *handle, uint64_t flags,
                                                     const char **p_reported_address, char **message);
/* Options of dstx2_handle_set_socket_option. The time limits are milliseconds, 0 for
 * none, and may be set at any time (the connect limit takes effect at the next
 * connect, the others at once); the TCP options apply from the next connect and are
 * refused on a connected handle (DSTX2_STATUS_HANDLE_STILL_CONNECTED).
 * CONNECT_TIMEOUT: the TCP connect and each answer of the connect sequence (greeting
 *   to the choice of protocols); default 60000.
 * READ_IDLE_TIMEOUT: the longest wait for the next byte of an answer once connected;
 *   a call waiting longer fails with DSTX2_STATUS_NETWORK_ERROR and the handle can
 *   then be disconnected and connected again; default 0 (some server work, such as
 *   compacting, answers only when done). A transfer that keeps moving never times out.
 *   The calls that only end something (dstx2_close, dstx2_disconnect,
 *   dstx2_session_finish) wait for each answer at most CONNECT_TIMEOUT (60 s by
 *   default), or READ_IDLE_TIMEOUT when that is shorter, also when READ_IDLE_TIMEOUT
 *   is 0: a server that stopped answering cannot hold them. All other calls,
 *   including those that wait for long server work (open, store, retrieve, verify,
 *   compact, flush, replicate), wait as READ_IDLE_TIMEOUT says.
 * WRITE_STALL_TIMEOUT: the longest time a send may make no progress; default 180000.
 * TCP_NODELAY, TCP_KEEPALIVE (0 or 1), TCP_SEND_BUFFER, TCP_RECEIVE_BUFFER (bytes). */
#define DSTX2_SOCKET_OPTION_TCP_NODELAY        1
#define DSTX2_SOCKET_OPTION_TCP_KEEPALIVE      3
#define DSTX2_SOCKET_OPTION_TCP_SEND_BUFFER    5
#define DSTX2_SOCKET_OPTION_TCP_RECEIVE_BUFFER 6
#define DSTX2_SOCKET_OPTION_CONNECT_TIMEOUT    256
#define DSTX2_SOCKET_OPTION_READ_IDLE_TIMEOUT  257
#define DSTX2_SOCKET_OPTION_WRITE_STALL_TIMEOUT 258
/* Sets `option` (DSTX2_SOCKET_OPTION_) of a remote handle to `value` (not negative);
 * another option or a negative value gives DSTX2_STATUS_INVALID_ARGUMENT, a local
 * handle DSTX2_STATUS_INVALID_HANDLE. */
DSTX2_API uint32_t dstx2_handle_set_socket_option(dstx_handle *handle, int32_t option, int32_t value, uint64_t flags,
                                                  char **message);
/* The tag width of the repository of a connected or opened handle. */
DSTX2_API uint32_t dstx2_get_tag_length(dstx_handle *handle, int32_t *tag_length, char **message);

/* The session of an opened handle (one at most: a second gives
 * DSTX2_STATUS_SESSION_ERROR and sets `*p_dstx_session` to NULL). */
DSTX2_API uint32_t dstx2_session_create(dstx_handle *handle, uint64_t flags, dstx_session **p_dstx_session,
                                        char **message);
/* Idle to started (a server transaction). */
DSTX2_API uint32_t dstx2_session_start(dstx_session *session, uint64_t flags, char **message);
/* Started to idle (idle whatever the server answered). */
DSTX2_API uint32_t dstx2_session_finish(dstx_session *session, uint64_t flags, char **message);
/* Frees an idle session. */
DSTX2_API uint32_t dstx2_session_destroy(dstx_session *session, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_session_get_state(const dstx_session *session, int32_t *p_session_state, uint64_t flags,
                                           char **message);
DSTX2_API uint32_t dstx2_session_get_tag_length(dstx_session *session, int32_t *tag_length, char **message);

/* ---- Tags ---------------------------------------------------------------------- */

/* A BLOB tag: one length byte n followed by n bytes (1 + n bytes in all). Tags made
 * by dstx2_tag_create are owned by the caller until dstx2_tag_destroy; a caller may
 * also pass tags in storage of its own laid out the same way. */
typedef struct dstx_tag dstx_tag;
#define DSTX2_TAG_LENGTH(tag) (((const uint8_t *)(tag))[0])
#define DSTX2_TAG_BYTES(tag) ((const uint8_t *)(tag) + 1)

/* A new tag of `length` bytes (at most 255; its bytes are not initialised). */
DSTX2_API uint32_t dstx2_tag_create(dstx_tag **p_tag, uint32_t length, char **message);
DSTX2_API uint32_t dstx2_tag_destroy(dstx_tag *p_tag, char **message);
/* Two upper-case hexadecimal digits per byte into `p_ascii`, no terminator;
 * `ascii_size` must be at least twice the tag length. */
DSTX2_API uint32_t dstx2_tag_to_ascii(const dstx_tag *p_tag, char *p_ascii, uint32_t ascii_size, char **message);
/* Exactly twice the tag's length in hexadecimal digits (either case) into the tag;
 * on failure the tag is unchanged. */
DSTX2_API uint32_t dstx2_ascii_to_tag(const char *p_ascii, uint32_t ascii_length, dstx_tag *p_tag, char **message);

/* ---- Buffers --------------------------------------------------------------------- */

/* Where the bytes of a store or retrieve come from or go to; owned by the caller
 * from dstx2_buffer_create to dstx2_buffer_destroy. No lock: one call at a time. */
typedef struct dstx_buffer dstx_buffer;

/* Kind words (dstx2_buffer_get_type). */
#define DSTX2_BUFFER_DETACHED       236573400  /* 0x0E19D2D8 */
#define DSTX2_BUFFER_MEMORY         130198648  /* 0x07C2AC78 */
#define DSTX2_BUFFER_FILE           204212229  /* 0x0C2C0805 */
#define DSTX2_BUFFER_TAG            215327230  /* 0x0CD5A1FE */
#define DSTX2_BUFFER_SHARED_MEMORY  203414186  /* 0x0C1FDAAA */

/* File modes of dstx2_buffer_attach_file. */
#define DSTX2_BUFFER_MODE_READ      52418900   /* open an existing file for reading */
#define DSTX2_BUFFER_MODE_WRITE     198507209  /* create or open for writing */

/* Segment type of dstx2_buffer_attach_shared_memory_type: POSIX shared memory. */
#define DSTX2_SHARED_MEMORY_POSIX   31013598

DSTX2_API uint32_t dstx2_buffer_create(uint64_t flags, dstx_buffer **p_dstx_buffer, char **message);
/* Releases what is attached (closing an open file) and frees the buffer. */
DSTX2_API uint32_t dstx2_buffer_destroy(dstx_buffer *buffer, uint64_t flags, char **message);
/* Attaches a file by name (the buffer must be detached). Flags: DSTX2_FLAG_EXCLUSIVE,
 * DSTX2_FLAG_BLOCK_SIZE (checks `block_size`, direct transfers), DSTX2_FLAG_NO_OPEN,
 * DSTX2_FLAG_SOCKET_ALLOWED. A non-zero `block_size` replaces the default 512. */
DSTX2_API uint32_t dstx2_buffer_attach_file(dstx_buffer *buffer, const char *file_name, int32_t mode,
                                            int32_t block_size, uint64_t flags, char **message);
/* As dstx2_buffer_attach_file, recording the file's expected modification time
 * (DSTX2_NO_MTIME is refused before anything else). */
DSTX2_API uint32_t dstx2_buffer_attach_file_mtime(dstx_buffer *buffer, const char *file_name, uint64_t file_mtime,
                                                  int32_t mode, int32_t block_size, uint64_t flags, char **message);
/* Attaches caller memory (not copied; it must outlive the attachment). A range that
 * runs past the end of the address space (address + length wraps) is refused with
 * DSTX2_STATUS_INVALID_ARGUMENT; any other range is trusted to be the caller's. */
DSTX2_API uint32_t dstx2_buffer_attach_memory(dstx_buffer *buffer, void *blk_addr, uint64_t length, uint64_t flags,
                                              char **message);
DSTX2_API uint32_t dstx2_buffer_attach_shared_memory_type(dstx_buffer *buffer, const char *key, int32_t type,
                                                          uint64_t length, uint64_t flags, char **message);
/* The same with DSTX2_SHARED_MEMORY_POSIX. */
DSTX2_API uint32_t dstx2_buffer_attach_shared_memory(dstx_buffer *buffer, const char *key, uint64_t length,
                                                     uint64_t flags, char **message);
/* Attaches the caller's tag (not copied; it must outlive the attachment). */
DSTX2_API uint32_t dstx2_buffer_attach_tag(dstx_buffer *buffer, const dstx_tag *p_tag, uint64_t flags,
                                           char **message);
DSTX2_API uint32_t dstx2_buffer_detach(dstx_buffer *buffer, uint64_t flags, char **message);
/* Memory kinds accept offsets up to the length; files and tags any offset. */
DSTX2_API uint32_t dstx2_buffer_seek(dstx_buffer *buffer, uint64_t offset, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_buffer_tell(const dstx_buffer *buffer, uint64_t flags, uint64_t *p_offset, char **message);
DSTX2_API uint32_t dstx2_buffer_sync(dstx_buffer *buffer, uint64_t flags, char **message);
/* The attached length of a memory or shared-memory buffer. */
DSTX2_API uint32_t dstx2_buffer_get_length(const dstx_buffer *buffer, uint64_t flags, uint64_t *p_length,
                                           char **message);
DSTX2_API uint32_t dstx2_buffer_get_type(const dstx_buffer *buffer, uint64_t flags, int32_t *p_type, char **message);
DSTX2_API uint32_t dstx2_buffer_get_memory_buffer(const dstx_buffer *buffer, uint64_t flags, void **p_buffer,
                                                  char **message);

/* ---- Retrieve requests ----------------------------------------------------------- */

/* Request states (dstx2_retrieve_request_get_state). */
#define DSTX2_RETRIEVE_REQUEST_NOT_ISSUED  23467243   /* 0x16614EB */
#define DSTX2_RETRIEVE_REQUEST_ISSUED      160690632  /* 0x993F1C8 */
#define DSTX2_RETRIEVE_REQUEST_COMPLETED   244465794  /* 0xE924082 */

/* One asynchronous read of part of a BLOB. Made by dstx2_retrieve_request_create
 * (freed by dstx2_retrieve_request_destroy) or laid out by the caller and made
 * valid by dstx2_retrieve_request_initialize; use the accessors, not the fields.
 * The request refers to its buffer and error text without copying them. Life: not
 * issued --set_token--> issued --set_length or set_error--> completed; only
 * initialisation makes it not issued again, and the buffer, lengths, offset and user
 * data can be set only while not issued. No lock: one call at a time. */
typedef struct dstx_retrieve_request {
    uint32_t magic1;
    uint64_t request_length;
    uint64_t stream_offset;
    dstx_buffer *buffer;
    uint64_t token;
    int32_t error_code;
    const char *error_text;
    uint64_t length;
    void *user_data;
    uint32_t state;
    uint32_t magic2;
} dstx_retrieve_request;

DSTX2_API uint32_t dstx2_retrieve_request_create(uint64_t flags, dstx_retrieve_request **p_dstx_retrieve_request,
                                                 char **message);
DSTX2_API uint32_t dstx2_retrieve_request_initialize(dstx_retrieve_request *dstx_retrieve_request, uint64_t flags,
                                                     char **message);
DSTX2_API uint32_t dstx2_retrieve_request_destroy(dstx_retrieve_request *request, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_set_buffer(dstx_retrieve_request *request, dstx_buffer *buffer,
                                                     uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_set_request_length(dstx_retrieve_request *request, uint64_t request_length,
                                                             uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_set_stream_offset(dstx_retrieve_request *request, uint64_t stream_offset,
                                                            uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_set_user_data(dstx_retrieve_request *request, void *user_data,
                                                        uint64_t flags, char **message);
/* Issues the request under `token`. */
DSTX2_API uint32_t dstx2_retrieve_request_set_token(dstx_retrieve_request *request, uint64_t token, uint64_t flags,
                                                    char **message);
/* Completes an issued request with the length read. */
DSTX2_API uint32_t dstx2_retrieve_request_set_length(dstx_retrieve_request *request, uint64_t length, uint64_t flags,
                                                     char **message);
/* Completes an issued request with an error (`error_text` is not copied). */
DSTX2_API uint32_t dstx2_retrieve_request_set_error(dstx_retrieve_request *request, int32_t error_code,
                                                    const char *error_text, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_get_buffer(dstx_retrieve_request *request, uint64_t flags,
                                                     dstx_buffer **p_dstx_buffer, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_get_request_length(dstx_retrieve_request *request, uint64_t flags,
                                                             uint64_t *p_request_length, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_get_stream_offset(dstx_retrieve_request *request, uint64_t flags,
                                                            uint64_t *p_stream_offset, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_get_user_data(dstx_retrieve_request *request, uint64_t flags,
                                                        void **pp_user_data, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_get_state(dstx_retrieve_request *request, uint64_t flags, int32_t *p_state,
                                                    char **message);
/* The token of an issued or completed request. */
DSTX2_API uint32_t dstx2_retrieve_request_get_token(dstx_retrieve_request *request, uint64_t flags, uint64_t *p_token,
                                                    char **message);
/* The length read by a completed request. */
DSTX2_API uint32_t dstx2_retrieve_request_get_length(dstx_retrieve_request *request, uint64_t flags,
                                                     uint64_t *p_retrieve_length, char **message);
/* The error code of a completed request; for a non-zero code and a non-NULL
 * `p_error_text`, a copy of its text there (empty when none was recorded), freed with
 * dstx2_free_error_string. */
DSTX2_API uint32_t dstx2_retrieve_request_get_error(dstx_retrieve_request *request, uint64_t flags,
                                                    int32_t *p_request_error, char **p_error_text, char **message);
/* Asynchronous retrieve is not supported: each answers DSTX2_STATUS_FEATURE_UNSUPPORTED
 * and reads none of its other arguments. */
DSTX2_API uint32_t dstx2_retrieve_request_issue_list(dstx_session *session, dstx_retrieve_request **requests,
                                                     int32_t count, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_request_next(dstx_session *session, uint64_t timeout_ms,
                                               dstx_retrieve_request **p_dstx_retrieve_request, uint64_t flags,
                                               char **message);
DSTX2_API uint32_t dstx2_retrieve_request_cancel(dstx_session *session, uint64_t token, uint64_t flags,
                                                 char **message);

/* ---- Crypt ----------------------------------------------------------------------- */

#define DSTX2_CIPHER_TYPE_AES       93425851  /* 0x59190BB, keys of 32 bytes */
#define DSTX2_CRYPT_ACTION_ENCRYPT  80096277  /* 0x4C62C15 */
#define DSTX2_CRYPT_ACTION_DECRYPT  50555368  /* 0x30369E8 */

/* Translates BLOB tags between a caller's tag space and the store's; owned by the
 * caller from dstx2_crypt_create to dstx2_crypt_destroy. */
typedef struct dstx_crypt dstx_crypt;

/* The key length of `cipher_type` into `*p_length` (0 for an unknown type, which
 * fails with DSTX2_STATUS_INVALID_ARGUMENT). */
DSTX2_API uint32_t dstx2_cipher_get_key_length(int32_t cipher_type, uint64_t flags, uint8_t *p_length,
                                               char **message);
/* A new crypt object holding copies of both keys (each of the cipher's key length). */
DSTX2_API uint32_t dstx2_crypt_create(int32_t cipher_type, const uint8_t *namespace_key, const uint8_t *data_key,
                                      uint32_t key_length, int32_t crypt_action, uint64_t flags,
                                      dstx_crypt **p_crypt, char **message);
DSTX2_API uint32_t dstx2_crypt_get_crypt_action(const dstx_crypt *crypt, uint64_t flags, int32_t *p_action,
                                                char **message);
/* Translates `count` tags laid end to end in `p_tags` into the tags of
 * `p_output_tags` (walked in step; each output tag keeps its length byte and must be
 * at least as long as its input). Tag lengths must be 16 or 32. Equal tags translate
 * to equal tags (each tag is translated on its own). On a failing tag the tags
 * before it are translated. */
DSTX2_API uint32_t dstx2_crypt_translate_tags(const dstx_crypt *crypt, const dstx_tag *p_tags, int32_t count,
                                              uint64_t flags, dstx_tag *p_output_tags, char **message);
/* Wipes the keys and frees the object. */
DSTX2_API uint32_t dstx2_crypt_destroy(dstx_crypt *crypt, uint64_t flags, char **message);

/* ---- Records shared by the data operations ---------------------------------------- */

/* Link counters of a store or replicate context, in bytes. */
typedef struct dstx2_link_statistics {
    uint64_t pre_dedup_bytes; /* given to the store stream before deduplication */
    uint64_t reserved;        /* always 0 */
    uint64_t sent_bytes;      /* sent on the connection */
    uint64_t received_bytes;  /* received on the connection */
} dstx2_link_statistics;

/* What an operation did to the store, in bytes. The two unique counts are the new
 * chunklets as the store keeps them: each one's length plus its 4-byte element
 * header, before and after compression. For data that does not deduplicate,
 * unique_bytes is therefore a little above input_bytes (4 bytes per chunklet, about
 * 16 KiB of data with the default chunking). A BLOB a replicate finds already on the
 * receiving server counts its whole length as the link's pre_dedup_bytes and, when it
 * gains a reference there, as input_bytes, for a push and a pull alike. */
typedef struct dstx2_operation_statistics {
    uint64_t input_bytes;              /* bytes given to the operation */
    uint64_t unique_bytes;             /* new chunklets before compression, headers included */
    uint64_t unique_compressed_bytes;  /* new chunklets as stored, headers included */
} dstx2_operation_statistics;

/* ---- Store -------------------------------------------------------------------------- */

/* Writes one BLOB at a time on a started session and hands back its tag; owned by the
 * caller from dstx2_store_create to dstx2_store_destroy, which it must call before the
 * session is destroyed. The session is in operation in between. Every call on the
 * context holds the context's own lock. Life: create, start, buffer..., tag, finish,
 * (start again...), destroy. */
typedef struct dstx_store dstx_store;

/* Flag bits dstx2_store_start and dstx2_store_start_shift accept. */
#define DSTX2_STORE_START_FLAGS  UINT64_C(0xA0000000003003C3)
/* Flag bits the whole-file stores accept. */
#define DSTX2_STORE_FILE_FLAGS   UINT64_C(0xA0000000001043CB)

DSTX2_API uint32_t dstx2_store_create(dstx_session *session, uint64_t flags, dstx_store **p_dstx_store,
                                      char **message);
/* Refused with DSTX2_STATUS_IN_USE while a BLOB is started and not finished. */
DSTX2_API uint32_t dstx2_store_destroy(dstx_store *store, uint64_t flags, char **message);
/* Begins a BLOB on a created or finished context. DSTX2_FLAG_QNP sends only the
 * chunklets the server lacks. */
DSTX2_API uint32_t dstx2_store_start(dstx_store *store, uint64_t flags, char **message);
/* As dstx2_store_start; the low 16 bits of `shift` are added (modulo 2^16) to every
 * 16-bit element of the stored data. */
DSTX2_API uint32_t dstx2_store_start_shift(dstx_store *store, uint32_t shift, uint64_t flags, char **message);
/* Adds `length` bytes from `buffer` (memory, shared memory, file, or a byte range of
 * a stored BLOB; 0 = the rest of a memory buffer) to the started BLOB. Only a tag
 * buffer accepts DSTX2_FLAG_ALLOW_CORRUPT.
 * A tag buffer adds the range of the stored BLOB that starts at the buffer's position
 * by reference, `length` 0 the rest of that BLOB. The server checks the range, not
 * this call (the source BLOB's length would cost a round trip per range): a range
 * past the end of the source BLOB ("The requested segment is not in the source
 * BLOB.") or a source BLOB the store does not hold fails the new BLOB. Without
 * DSTX2_FLAG_QNP that failure comes at dstx2_store_tag or dstx2_store_finish (this
 * call answers 0) and the context can start again; with DSTX2_FLAG_QNP it comes at
 * this call and the server ends the connection. */
DSTX2_API uint32_t dstx2_store_buffer(dstx_store *store, dstx_buffer *buffer, uint64_t length, uint64_t flags,
                                      char **message);
/* Fills the caller's `tag` (at least the repository's tag width) with the BLOB's tag. */
DSTX2_API uint32_t dstx2_store_tag(dstx_store *store, uint64_t flags, dstx_tag *tag, char **message);
DSTX2_API uint32_t dstx2_store_finish(dstx_store *store, uint64_t flags, char **message);
/* Abandons the started BLOB; the context then needs dstx2_store_finish. */
DSTX2_API uint32_t dstx2_store_cancel(dstx_store *store, uint64_t flags, char **message);
/* Not available on a QNP store. */
DSTX2_API uint32_t dstx2_store_seek(dstx_store *store, uint64_t offset, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_store_tell(dstx_store *store, uint64_t flags, uint64_t *blob_offset, char **message);
/* Bytes stored so far in the started BLOB. */
DSTX2_API uint32_t dstx2_store_get_length(dstx_store *store, uint64_t flags, uint64_t *blob_length, char **message);
/* Remote sessions only (a local one: DSTX2_STATUS_FEATURE_UNSUPPORTED). */
DSTX2_API uint32_t dstx2_store_get_link_statistics(dstx_store *store, uint64_t flags,
                                                   dstx2_link_statistics *p_link_statistics, char **message);
DSTX2_API uint32_t dstx2_store_get_operation_statistics(dstx_store *store, uint64_t flags,
                                                        dstx2_operation_statistics *p_operation_statistics,
                                                        char **message);
/* Adds `count` references to the stored BLOB `tag`; not while a BLOB is started. */
DSTX2_API uint32_t dstx2_store_increment_reference_count(dstx_store *store, const dstx_tag *tag, int32_t count,
                                                         uint64_t flags, char **message);
/* Not available: DSTX2_STATUS_FEATURE_UNSUPPORTED. The five leading arguments are not
 * read. */
DSTX2_API uint32_t dstx2_store_read_buffer(const void *unused1, const void *unused2, const void *unused3,
                                           const void *unused4, const void *unused5, char **message);

/* ---- Stream --------------------------------------------------------------------------- */

/* A store stream whose data a producer delivers through shared-memory segments; owned
 * by the caller from dstx2_stream_create to dstx2_stream_destroy. The tag stays in
 * the context. */
typedef struct dstx_stream dstx_stream;

/* Flag bits dstx2_stream_start accepts. */
#define DSTX2_STREAM_START_FLAGS  UINT64_C(0xA0000000001001C3)

DSTX2_API uint32_t dstx2_stream_create(dstx_session *session, uint64_t flags, dstx_stream **p_dstx_stream,
                                       char **message);
DSTX2_API uint32_t dstx2_stream_start(dstx_stream *stream, uint64_t flags, char **message);
/* Releases the shared-memory segment `buffer` names once its producer is done with it.
 * A busy or unknown segment is reported but leaves the stream started. */
DSTX2_API uint32_t dstx2_stream_detach_shared_memory(dstx_stream *stream, dstx_buffer *buffer, uint64_t flags,
                                                     char **message);
DSTX2_API uint32_t dstx2_stream_cancel(dstx_stream *stream, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_stream_finish(dstx_stream *stream, uint64_t flags, char **message);
/* Refused with DSTX2_STATUS_IN_USE while the stream is started or cancelled. */
DSTX2_API uint32_t dstx2_stream_destroy(dstx_stream *stream, uint64_t flags, char **message);

/* ---- Whole-file stores ------------------------------------------------------------------ */

/* Each stores a file, or the range `range` = {offset, length} of it (NULL: the whole
 * file), as one BLOB on a created or finished store context, which is then finished
 * and hands out the tag through dstx2_store_tag. With DSTX2_FLAG_COLOCATED the server
 * reads the file itself. */
DSTX2_API uint32_t dstx2_store_file(dstx_store *store, const char *file_path_name, const uint64_t *range,
                                    int32_t block_size, uint64_t flags, char **message);
/* As dstx2_store_file; answers DSTX2_STATUS_FILE_CHANGED when the file's last-write
 * time is no longer `file_mtime` (nanoseconds since 1970; DSTX2_NO_MTIME is refused)
 * after a remote store: the BLOB is stored and its tag kept, but its data may be
 * inconsistent. */
DSTX2_API uint32_t dstx2_store_file_mtime(dstx_store *store, const char *file_path_name, uint64_t file_mtime,
                                          const uint64_t *range, int32_t block_size, uint64_t flags,
                                          char **message);
/* `shift` as for dstx2_store_start_shift. */
DSTX2_API uint32_t dstx2_store_file_shift(dstx_store *store, const char *file_path_name, const uint64_t *range,
                                          int32_t block_size, int32_t shift, uint64_t flags, char **message);

/* ---- Retrieve --------------------------------------------------------------------------- */

/* Reads one BLOB at a time on a started session; owned by the caller from
 * dstx2_retrieve_create to dstx2_retrieve_destroy. Life: create, start, seek and
 * buffer..., finish, (start again...), destroy. */
typedef struct dstx_retrieve dstx_retrieve;

DSTX2_API uint32_t dstx2_retrieve_create(dstx_session *session, uint64_t flags, dstx_retrieve **p_dstx_retrieve,
                                         char **message);
/* Opens the BLOB `tag`. */
DSTX2_API uint32_t dstx2_retrieve_start(dstx_retrieve *retrieve, const dstx_tag *tag, uint64_t flags,
                                        char **message);
/* Moves to `offset` in the BLOB; `*bytes_remaining` gets what lies after it. */
DSTX2_API uint32_t dstx2_retrieve_seek(dstx_retrieve *retrieve, uint64_t offset, uint64_t flags,
                                       uint64_t *bytes_remaining, char **message);
/* Reads `length` bytes (0: as much as fits, or all) into `buffer`. From a remote store,
 * a read that goes on where the last one of the same length ended has the next piece
 * asked for before this one is taken (never past the BLOB's end): reading a BLOB in
 * pieces of one size keeps the connection busy; a seek or another length drops the
 * piece asked for ahead. */
DSTX2_API uint32_t dstx2_retrieve_buffer(dstx_retrieve *retrieve, dstx_buffer *buffer, uint64_t length,
                                         uint64_t flags, uint64_t *bytes_retrieved, uint64_t *bytes_remaining,
                                         char **message);
DSTX2_API uint32_t dstx2_retrieve_tell(dstx_retrieve *retrieve, uint64_t flags, uint64_t *blob_offset,
                                       char **message);
DSTX2_API uint32_t dstx2_retrieve_get_length(dstx_retrieve *retrieve, uint64_t flags, uint64_t *blob_length,
                                             char **message);
DSTX2_API uint32_t dstx2_retrieve_finish(dstx_retrieve *retrieve, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_retrieve_destroy(dstx_retrieve *retrieve, uint64_t flags, char **message);
/* Writes the BLOB `tag`, or its range `range` = {offset, length} (NULL: the whole
 * BLOB), into the file `file_path_name`; `position` (NULL: none) is {file offset to
 * write at (in), bytes the range covers (out)}. */
DSTX2_API uint32_t dstx2_retrieve_file(dstx_retrieve *retrieve, const dstx_tag *tag, const uint64_t *range,
                                       const char *file_path_name, uint64_t *position, int32_t block_size,
                                       uint64_t flags, char **message);

/* ---- Query and delete ---------------------------------------------------------------------- */

/* The attributes of one BLOB. `tag` points at a caller's tag object of the store's
 * tag width: the BLOB asked about, or filled in by the enumeration. */
typedef struct dstx2_blob_attributes {
    uint64_t length;           /* bytes */
    uint32_t reference_count;  /* 0: the store does not hold the BLOB */
    uint32_t flag;             /* bit 0 of the BLOB's flag word */
    dstx_tag *tag;
    uint64_t extra_value;      /* written only when the store reports one */
} dstx2_blob_attributes;

/* Walks every BLOB of the store; owned by the caller from dstx2_query_blobs_create to
 * dstx2_query_blobs_destroy. */
typedef struct dstx_query dstx_query;
/* Removes references to BLOBs one tag at a time; owned by the caller from
 * dstx2_delete_create to dstx2_delete_destroy. */
typedef struct dstx_delete dstx_delete;

/* Fills `count` records in order; on a failing one the records before it are filled,
 * it is cleared, the later ones are untouched. Needs a started session, no context. */
DSTX2_API uint32_t dstx2_query_blob_attr(dstx_session *session, dstx2_blob_attributes *records, uint32_t count,
                                         uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_query_blobs_create(dstx_session *session, uint64_t flags, dstx_query **p_dstx_query,
                                            char **message);
DSTX2_API uint32_t dstx2_query_blobs_start(dstx_query *query, uint64_t flags, char **message);
/* The next BLOB into `record`. */
DSTX2_API uint32_t dstx2_query_blobs_next(dstx_query *query, dstx2_blob_attributes *record, uint64_t flags,
                                          char **message);
DSTX2_API uint32_t dstx2_query_blobs_finish(dstx_query *query, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_query_blobs_destroy(dstx_query *query, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_delete_create(dstx_session *session, uint64_t flags, dstx_delete **p_dstx_delete,
                                       char **message);
/* Begins a run of deletes; the statistics sum starts from 0. */
DSTX2_API uint32_t dstx2_delete_start(dstx_delete *del, uint64_t flags, char **message);
/* Removes `reference_count` references (0: all) of the BLOB `tag`. DSTX2_FLAG_NO_WAIT
 * fails on a BLOB in use instead of waiting; DSTX2_FLAG_SKIP_COMPACT deletes while
 * compaction is unavailable. */
DSTX2_API uint32_t dstx2_delete_blob(dstx_delete *del, const dstx_tag *tag, int32_t reference_count,
                                     uint64_t flags, char **message);
/* The sum over the deletes since the last start. */
DSTX2_API uint32_t dstx2_delete_get_operation_statistics(dstx_delete *del, uint64_t flags,
                                                         dstx2_operation_statistics *p_operation_statistics,
                                                         char **message);
/* Flushes the store's BLOB tree and ends the run. */
DSTX2_API uint32_t dstx2_delete_finish(dstx_delete *del, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_delete_destroy(dstx_delete *del, uint64_t flags, char **message);

/* ---- Flush, liberate and compact ------------------------------------------------------------ */

/* Flush type bits (dstx2_flush takes any set of them, 1 to 1023). */
#define DSTX2_FLUSH_BLOB_TREE             UINT64_C(0x1)
#define DSTX2_FLUSH_INDEX                 UINT64_C(0x2)
#define DSTX2_FLUSH_STATES                UINT64_C(0x4)
#define DSTX2_FLUSH_STATISTICS            UINT64_C(0x8)
#define DSTX2_FLUSH_CLUSTER_TABLE         UINT64_C(0x10)
#define DSTX2_FLUSH_CLUSTER_HEADER_INDEX  UINT64_C(0x20)
#define DSTX2_FLUSH_CLUSTER_CACHE         UINT64_C(0x100)
#define DSTX2_FLUSH_CLUSTER_QUEUE         UINT64_C(0x200)
#define DSTX2_FLUSH_TYPE_MAX              UINT64_C(1023)

/* Each owned by the caller from its create to its destroy. */
typedef struct dstx_flush dstx_flush;
typedef struct dstx_liberate dstx_liberate;
typedef struct dstx_compact dstx_compact;

DSTX2_API uint32_t dstx2_flush_create(dstx_session *session, uint64_t flags, dstx_flush **p_dstx_flush,
                                      char **message);
DSTX2_API uint32_t dstx2_flush_start(dstx_flush *flush, uint64_t flags, char **message);
/* Writes out the structures `flush_type` names (DSTX2_FLUSH_ bits); with
 * DSTX2_FLAG_EMPTY empties them instead. */
DSTX2_API uint32_t dstx2_flush(dstx_flush *flush, uint64_t flush_type, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_flush_finish(dstx_flush *flush, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_flush_destroy(dstx_flush *flush, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_liberate_create(dstx_session *session, uint64_t flags, dstx_liberate **p_dstx_liberate,
                                         char **message);
/* Starts reclaiming deleted data in the background on the store. */
DSTX2_API uint32_t dstx2_liberate_start(dstx_liberate *liberate, uint64_t flags, char **message);
/* The run's progress in percent. */
DSTX2_API uint32_t dstx2_liberate_get_progress(dstx_liberate *liberate, uint64_t flags, double *p_progress,
                                               char **message);
DSTX2_API uint32_t dstx2_liberate_cancel(dstx_liberate *liberate, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_liberate_finish(dstx_liberate *liberate, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_liberate_destroy(dstx_liberate *liberate, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_compact_create(dstx_session *session, uint64_t flags, dstx_compact **p_dstx_compact,
                                        char **message);
/* `compact_type` 0 or 1 (what each selects belongs to the store). */
DSTX2_API uint32_t dstx2_compact_start(dstx_compact *compact, uint64_t compact_type, uint64_t flags,
                                       char **message);
/* Runs the compaction in the calling thread until it is done, fails or is cancelled. */
DSTX2_API uint32_t dstx2_compact_run(dstx_compact *compact, uint64_t flags, char **message);
/* From any thread during a run: `p_compact_stat` = {reclaimed bytes, percent
 * complete}. */
DSTX2_API uint32_t dstx2_compact_get_statistics(dstx_compact *compact, uint64_t flags, uint64_t *p_compact_stat,
                                                char **message);
/* From any thread: asks a running compaction to stop. */
DSTX2_API uint32_t dstx2_compact_cancel(dstx_compact *compact, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_compact_finish(dstx_compact *compact, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_compact_destroy(dstx_compact *compact, uint64_t flags, char **message);

/* ---- Replicate ------------------------------------------------------------------------------ */

/* Copies BLOBs, or file or BLOB-range data into files, from one store to another;
 * owned by the caller from dstx2_replicate_create to dstx2_replicate_destroy. Sums the
 * link and operation statistics over all copies. */
typedef struct dstx_replicate dstx_replicate;

DSTX2_API uint32_t dstx2_replicate_create(dstx_session *session, uint64_t flags, dstx_replicate **p_dstx_replicate,
                                          char **message);
/* Server to server: the source server connects to `target_handle`'s server. */
DSTX2_API uint32_t dstx2_replicate_start(dstx_replicate *replicate, dstx_handle *target_handle, uint64_t flags,
                                         char **message);
/* The context's session is a local store and `server_session` a started remote one. */
DSTX2_API uint32_t dstx2_replicate_start_local(dstx_replicate *replicate, dstx_session *server_session,
                                               uint64_t flags, char **message);
/* Pushes the BLOB `source_tag`; `target_tag` (its length byte the capacity) receives
 * its tag on the target. The length byte is left as the capacity: the target's tag is
 * the first dstx2_session_get_tag_length() bytes (of a session on the target) and the
 * bytes past it are cleared. Allocate target tags with the target's tag length to use
 * them as they come back. A capacity below the target's tag length fails although the
 * BLOB was copied (the message says so). When the target fails during the copy (its
 * connection from the source server breaks), the call fails with
 * DSTX2_STATUS_NETWORK_ERROR and the source server then ends the connection of this
 * context's session: the message names the target and the source server and says so,
 * and the context's later calls repeat it. Finish the session, disconnect the source
 * handle and connect it again. */
DSTX2_API uint32_t dstx2_replicate_blob(dstx_replicate *replicate, const dstx_tag *source_tag, dstx_tag *target_tag,
                                        uint64_t flags, char **message);
/* Pulls the BLOB `source_tag`, as dstx2_replicate_blob. */
DSTX2_API uint32_t dstx2_replicate_blob_pull(dstx_replicate *replicate, const dstx_tag *source_tag,
                                             dstx_tag *target_tag, uint64_t flags, char **message);
/* Copies `length` bytes of a file or BLOB-range buffer into a target file buffer. */
DSTX2_API uint32_t dstx2_replicate_buffer(dstx_replicate *replicate, dstx_buffer *source_buffer,
                                          dstx_buffer *target_buffer, uint64_t length, uint64_t flags,
                                          char **message);
DSTX2_API uint32_t dstx2_replicate_get_link_statistics(dstx_replicate *replicate, uint64_t flags,
                                                       dstx2_link_statistics *p_link_statistics, char **message);
DSTX2_API uint32_t dstx2_replicate_get_operation_statistics(dstx_replicate *replicate, uint64_t flags,
                                                            dstx2_operation_statistics *p_operation_statistics,
                                                            char **message);
DSTX2_API uint32_t dstx2_replicate_finish(dstx_replicate *replicate, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_replicate_destroy(dstx_replicate *replicate, uint64_t flags, char **message);

/* ---- Report, statistics, verify and terminate ---------------------------------------------------- */

/* Report types (dstx2_report_get). */
#define DSTX2_REPORT_TYPE_FULL         130133545
#define DSTX2_REPORT_TYPE_SUMMARY      50381822
#define DSTX2_REPORT_TYPE_QUICK        58145946
#define DSTX2_REPORT_TYPE_BLOBS        172300913
#define DSTX2_REPORT_TYPE_INDEX        263527377
#define DSTX2_REPORT_TYPE_SETTINGS     122891218
#define DSTX2_REPORT_TYPE_STATS        228917915
#define DSTX2_REPORT_TYPE_CONNECTIONS  245512552

/* Verify depths (dstx2_verify_pool): a set of the store's verify actions. */
#define DSTX2_VERIFY_CLUSTERS                    UINT64_C(1)
#define DSTX2_VERIFY_BLOB_INDEX                  UINT64_C(2)
#define DSTX2_VERIFY_BLOB_DATA                   UINT64_C(4)
#define DSTX2_VERIFY_INDEX_CHUNKLET_REFERENCES   UINT64_C(8)
#define DSTX2_VERIFY_INDEX_CLUSTER_REFERENCES    UINT64_C(16)
#define DSTX2_VERIFY_CHUNKLET_REFERENCES         UINT64_C(32)
#define DSTX2_VERIFY_CLUSTER_TABLE               UINT64_C(64)
#define DSTX2_VERIFY_CLUSTERS_FAST               UINT64_C(128)
#define DSTX2_VERIFY_INDEX_FAST                  UINT64_C(256)
#define DSTX2_VERIFY_REPOPULATE_INDEX            UINT64_C(512)
#define DSTX2_VERIFY_BLOB_DATA_FAST              UINT64_C(1024)
#define DSTX2_VERIFY_STATISTICS                  UINT64_C(2048)

/* Verify results (`*p_verify_status`). */
#define DSTX2_VERIFY_STATUS_OK       0
#define DSTX2_VERIFY_STATUS_CORRUPT  2
#define DSTX2_VERIFY_STATUS_ERROR    3  /* also before any work and after a failed verify */

/* The store's statistics counters (negative ones given as 0); positions 24 and 27-36
 * are always 0. */
#define DSTX2_STATISTICS_RECORD_COUNT 48
typedef struct dstx2_statistics_record {
    uint64_t value[DSTX2_STATISTICS_RECORD_COUNT];
} dstx2_statistics_record;

/* Each owned by the caller from its create to its destroy. */
typedef struct dstx_report dstx_report;
typedef struct dstx_statistics dstx_statistics;
typedef struct dstx_verify dstx_verify;
typedef struct dstx_terminate dstx_terminate;

DSTX2_API uint32_t dstx2_report_create(dstx_session *session, uint64_t flags, dstx_report **p_dstx_report,
                                       char **message);
DSTX2_API uint32_t dstx2_report_start(dstx_report *report, uint64_t flags, char **message);
/* Writes the report `report_type` (DSTX2_REPORT_TYPE_) into the text file
 * `report_file_name`. */
DSTX2_API uint32_t dstx2_report_get(dstx_report *report, int32_t report_type, const char *report_file_name,
                                    uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_report_finish(dstx_report *report, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_report_destroy(dstx_report *report, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_statistics_create(dstx_session *session, uint64_t flags,
                                           dstx_statistics **p_dstx_statistics, char **message);
DSTX2_API uint32_t dstx2_statistics_start(dstx_statistics *statistics, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_statistics_get(dstx_statistics *statistics, dstx2_statistics_record *p_record,
                                        uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_statistics_finish(dstx_statistics *statistics, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_statistics_destroy(dstx_statistics *statistics, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_verify_create(dstx_session *session, uint64_t flags, dstx_verify **p_dstx_verify,
                                       char **message);
DSTX2_API uint32_t dstx2_verify_start(dstx_verify *verify, uint64_t flags, char **message);
/* Checks the whole store at `depth`; `*p_verify_status` gets a DSTX2_VERIFY_STATUS_
 * value. `depth` is one DSTX2_VERIFY_ bit or one of three sets: 71 (CLUSTERS |
 * BLOB_INDEX | BLOB_DATA | CLUSTER_TABLE), 79 (71 | INDEX_CHUNKLET_REFERENCES) and 127
 * (the seven lowest bits). Any other set of bits gives DSTX2_STATUS_INVALID_ARGUMENT
 * "Invalid depth specified." (run it as one call per bit), a depth of 0 or above 4095
 * "Invalid verify type specified."; `*p_verify_status` is then 3. */
DSTX2_API uint32_t dstx2_verify_pool(dstx_verify *verify, uint64_t depth, int32_t *p_verify_status,
                                     uint64_t flags, char **message);
/* Checks the BLOB `tag`. */
DSTX2_API uint32_t dstx2_verify_blob(dstx_verify *verify, const dstx_tag *tag, int32_t *p_verify_status,
                                     uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_verify_finish(dstx_verify *verify, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_verify_destroy(dstx_verify *verify, uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_terminate_create(dstx_session *session, uint64_t flags,
                                          dstx_terminate **p_dstx_terminate, char **message);
/* Asks the remote server to end every client connection. */
DSTX2_API uint32_t dstx2_terminate_all_connections(dstx_terminate *terminate, uint64_t flags, char **message);
/* Asks the remote server to end the connection `connection_id` (decimal text). */
DSTX2_API uint32_t dstx2_terminate_connection_id(dstx_terminate *terminate, const char *connection_id,
                                                 uint64_t flags, char **message);
DSTX2_API uint32_t dstx2_terminate_destroy(dstx_terminate *terminate, uint64_t flags, char **message);

#ifdef __cplusplus
}
#endif

#endif /* DSTX2_H */
