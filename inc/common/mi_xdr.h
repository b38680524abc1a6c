// MI records and their XDR routines (RFC 4506, over libtirpc's memory streams).
//
// Every record has one routine `xdr_<record>(XDR *, <record> *)` that encodes, decodes or
// frees it according to the stream's direction. Decoding allocates the strings and arrays of
// members that are null (C allocations, NUL-terminated strings); the free direction releases
// them and nulls the pointers. A record must be zeroed (or freed) before it is decoded into.
//
// Decoding checks every string and array count against the bytes left in the stream before
// anything is allocated, so a hostile count fails the routine instead of allocating. The
// bound is known for streams made with mi_xdrmem_create.
//
// Records of messages that the daemon sends carry named members; the others have generic
// members f0, f1, ... in wire order. All functions are thread-safe on distinct streams.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdint>

// ---- Streams and primitives --------------------------------------------------------------------

// A memory stream over `size` bytes of `buf` in direction `op`, whose size bounds the counts
// that decoding accepts. `limit` holds that size and must outlive the stream.
struct mi_xdr_limit_t {
    size_t size;
};
void mi_xdrmem_create(XDR *xdrs, mi_xdr_limit_t *limit, void *buf, size_t size, xdr_op op);

// Bytes not yet consumed by a stream made with mi_xdrmem_create.
size_t mi_xdr_left(XDR *xdrs);

bool_t mi_xdr_i32(XDR *xdrs, int32_t *v);
bool_t mi_xdr_u32(XDR *xdrs, uint32_t *v);
bool_t mi_xdr_i64(XDR *xdrs, int64_t *v);
bool_t mi_xdr_u64(XDR *xdrs, uint64_t *v);
// 4 bytes, 0 or 1 on the wire; decoding takes any non-zero value as 1.
bool_t mi_xdr_bool(XDR *xdrs, int32_t *v);
// A counted string; a null string fails encoding; an empty string encodes as a zero count.
bool_t mi_xdr_string(XDR *xdrs, char **s);

// An array of unsigned char: a count, then one 4-byte unit per byte.
struct mi_bytes_t {
    uint32_t len;
    uint8_t *val;
};
bool_t mi_xdr_bytes(XDR *xdrs, mi_bytes_t *a);

// ---- Record definitions --------------------------------------------------------------------
// Each record is listed once as F(type, member, routine); the struct and its routine are
// generated from the list.

#define MI_FIELD_MEMBER(type, member, routine) type member;
#define MI_DECLARE_RECORD(name)                   \
    struct name {                                 \
        MI_FIELDS_##name(MI_FIELD_MEMBER)         \
    };                                            \
    bool_t xdr_##name(XDR *xdrs, name *rec);

#define MI_FIELDS_mi_time_t(F) \
    F(int64_t, seconds, mi_xdr_i64) F(int64_t, nanoseconds, mi_xdr_i64)
MI_DECLARE_RECORD(mi_time_t)

#define MI_FIELDS_mi_stat_t(F)                                                            \
    F(uint64_t, dev, mi_xdr_u64) F(uint64_t, ino, mi_xdr_u64) F(uint32_t, mode, mi_xdr_u32) \
    F(uint32_t, nlink, mi_xdr_u32) F(uint32_t, uid, mi_xdr_u32) F(uint32_t, gid, mi_xdr_u32) \
    F(uint64_t, rdev, mi_xdr_u64) F(uint64_t, size, mi_xdr_u64)                             \
    F(mi_time_t, atime, xdr_mi_time_t) F(mi_time_t, mtime, xdr_mi_time_t)                   \
    F(mi_time_t, ctime, xdr_mi_time_t) F(uint32_t, blksize, mi_xdr_u32)                     \
    F(uint64_t, blocks, mi_xdr_u64)
MI_DECLARE_RECORD(mi_stat_t)

#define MI_FIELDS_mi_dir_entry_t(F) F(char *, name, mi_xdr_string) F(mi_stat_t, attributes, xdr_mi_stat_t)
MI_DECLARE_RECORD(mi_dir_entry_t)

// Records A, B and C of messages the daemon does not send.
#define MI_FIELDS_mi_record_a_t(F)                                                       \
    F(char *, f0, mi_xdr_string) F(char *, f1, mi_xdr_string) F(char *, f2, mi_xdr_string) \
    F(char *, f3, mi_xdr_string) F(uint32_t, f4, mi_xdr_u32) F(uint32_t, f5, mi_xdr_u32)   \
    F(char *, f6, mi_xdr_string)
MI_DECLARE_RECORD(mi_record_a_t)

#define MI_FIELDS_mi_record_b_t(F)                                                          \
    F(char *, f0, mi_xdr_string) F(char *, f1, mi_xdr_string) F(char *, f2, mi_xdr_string)    \
    F(char *, f3, mi_xdr_string) F(uint32_t, f4, mi_xdr_u32) F(uint32_t, f5, mi_xdr_u32)      \
    F(char *, f6, mi_xdr_string) F(char *, f7, mi_xdr_string) F(char *, f8, mi_xdr_string)    \
    F(char *, f9, mi_xdr_string) F(uint32_t, f10, mi_xdr_u32) F(uint32_t, f11, mi_xdr_u32)    \
    F(uint32_t, f12, mi_xdr_u32) F(int32_t, f13, mi_xdr_i32) F(uint32_t, f14, mi_xdr_u32)     \
    F(uint32_t, f15, mi_xdr_u32) F(char *, f16, mi_xdr_string) F(char *, f17, mi_xdr_string)
MI_DECLARE_RECORD(mi_record_b_t)

#define MI_FIELDS_mi_record_c_t(F)                                                          \
    F(mi_record_a_t, f0, xdr_mi_record_a_t) F(char *, f1, mi_xdr_string)                      \
    F(char *, f2, mi_xdr_string) F(uint64_t, f3, mi_xdr_u64) F(uint64_t, f4, mi_xdr_u64)      \
    F(uint32_t, f5, mi_xdr_u32) F(uint32_t, f6, mi_xdr_u32)
MI_DECLARE_RECORD(mi_record_c_t)

// ---- Unions and arrays (written by hand) ----------------------------------------------------

// Authentication attribute: kind 0 carries nothing, kind 1 a 64-byte challenge. Other kinds
// fail encoding and decoding.
struct mi_auth_attr_t {
    int32_t kind;
    uint8_t challenge[64];
};
bool_t xdr_mi_auth_attr_t(XDR *xdrs, mi_auth_attr_t *rec);

// A path (by_handle 0) or an open file's server handle (by_handle 1).
struct mi_path_or_handle_t {
    int32_t by_handle;
    char *path;
    uint64_t handle;
};
bool_t xdr_mi_path_or_handle_t(XDR *xdrs, mi_path_or_handle_t *rec);

// ---- Named messages ---------------------------------------------------------------------------

inline constexpr uint32_t MI_AUTHENTICATE_CLIENT = 0x20000006;
inline constexpr uint32_t MI_GET_VERSION = 0x20000018;
inline constexpr uint32_t MI_CONFIG_GET_AUTH_ATTR = 0x2000001b;
inline constexpr uint32_t MI_DSTX_SET_EXTENT = 0x2000001c;
inline constexpr uint32_t MI_DSTX_GET_EXTENT = 0x2000001d;
inline constexpr uint32_t MI_DSTX_HOLD_TAG = 0x2000001e;
inline constexpr uint32_t MI_DSTX_DROP_TAG = 0x2000001f;
inline constexpr uint32_t MI_DSTX_SET_EXTENT_2 = 0x20000033;
inline constexpr uint32_t MI_ADMIN_ALERT = 0x20000034;
inline constexpr uint32_t MI_DSTX_SET_EXTENT_3 = 0x20000035;
inline constexpr uint32_t MI_CLOSE_FILE = 0x20000037;
inline constexpr uint32_t MI_CHECK_SPACE = 0x20000039;
inline constexpr uint32_t MI_MKDIR = 0x2000003a;
inline constexpr uint32_t MI_RMDIR = 0x2000003b;
inline constexpr uint32_t MI_UNLINK = 0x2000003c;
inline constexpr uint32_t MI_RENAME = 0x2000003d;
inline constexpr uint32_t MI_STAT = 0x2000003e;
inline constexpr uint32_t MI_SET_ATTR = 0x2000003f;
inline constexpr uint32_t MI_OPEN_DIR = 0x20000040;
inline constexpr uint32_t MI_CLOSE_DIR = 0x20000041;
inline constexpr uint32_t MI_READ_DIR = 0x20000042;
inline constexpr uint32_t MI_TRUNCATE = 0x20000043;
inline constexpr uint32_t MI_FSYNC = 0x20000044;
inline constexpr uint32_t MI_OPEN_FILE_V2 = 0x20000045;
inline constexpr uint32_t MI_SYMLINK = 0x20000046;
inline constexpr uint32_t MI_READLINK = 0x20000047;
inline constexpr uint32_t MI_STATFS = 0x20000048;
inline constexpr uint32_t MI_IDENTIFY_CLIENT = 0x20000049;

// The reply of most messages: the MI status alone.
#define MI_FIELDS_mi_status_reply_t(F) F(int32_t, status, mi_xdr_i32)
MI_DECLARE_RECORD(mi_status_reply_t)

// MI_AUTHENTICATE_CLIENT: kind 0 sends the password, kind 1 the 16-byte digest.
struct mi_authenticate_client_req_t {
    int32_t kind;
    char *user_name;
    char *password;
    uint8_t digest[16];
};
bool_t xdr_mi_authenticate_client_req_t(XDR *xdrs, mi_authenticate_client_req_t *rec);

#define MI_FIELDS_mi_get_version_req_t(F)                                             \
    F(char *, name, mi_xdr_string) F(int32_t, min_version, mi_xdr_i32)                  \
    F(int32_t, max_version, mi_xdr_i32) F(int32_t, operating_version, mi_xdr_i32)
MI_DECLARE_RECORD(mi_get_version_req_t)
#define MI_FIELDS_mi_get_version_reply_t(F) F(int32_t, status, mi_xdr_i32) F(int32_t, version, mi_xdr_i32)
MI_DECLARE_RECORD(mi_get_version_reply_t)

#define MI_FIELDS_mi_config_get_auth_attr_req_t(F) F(int32_t, attr, mi_xdr_i32)
MI_DECLARE_RECORD(mi_config_get_auth_attr_req_t)
#define MI_FIELDS_mi_config_get_auth_attr_reply_t(F) \
    F(int32_t, status, mi_xdr_i32) F(mi_auth_attr_t, attr, xdr_mi_auth_attr_t)
MI_DECLARE_RECORD(mi_config_get_auth_attr_reply_t)

// The three set-extent messages share one record: MI_DSTX_SET_EXTENT sends the first ten
// members, MI_DSTX_SET_EXTENT_2 thirteen, MI_DSTX_SET_EXTENT_3 all nineteen.
struct mi_dstx_set_extent_req_t {
    uint64_t handle;
    uint64_t image_offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t virtual_sent;
    uint64_t virtual_received;
    uint64_t actual_sent;
    uint64_t actual_received;
    uint64_t storage_ms;
    uint64_t input_bytes;
    uint64_t unique_before_compression;
    uint64_t unique_after_compression;
    uint64_t ingest_data_bytes;
    uint64_t ingest_unique_bytes;
    uint64_t ingest_synth_bytes;
    uint64_t data_extents;
    uint64_t synth_extents;
    uint64_t close_latency_ms;
};
bool_t xdr_mi_dstx_set_extent_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec);
bool_t xdr_mi_dstx_set_extent_2_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec);
bool_t xdr_mi_dstx_set_extent_3_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec);

#define MI_FIELDS_mi_dstx_get_extent_req_t(F) F(uint64_t, handle, mi_xdr_u64) F(uint64_t, image_offset, mi_xdr_u64)
MI_DECLARE_RECORD(mi_dstx_get_extent_req_t)
#define MI_FIELDS_mi_dstx_get_extent_reply_t(F)                               \
    F(int32_t, status, mi_xdr_i32) F(char *, tag, mi_xdr_string)                \
    F(uint64_t, blob_offset, mi_xdr_u64) F(uint64_t, length, mi_xdr_u64)
MI_DECLARE_RECORD(mi_dstx_get_extent_reply_t)

// MI_DSTX_HOLD_TAG and MI_DSTX_DROP_TAG.
#define MI_FIELDS_mi_dstx_tag_req_t(F) F(uint64_t, handle, mi_xdr_u64) F(char *, tag, mi_xdr_string)
MI_DECLARE_RECORD(mi_dstx_tag_req_t)

#define MI_FIELDS_mi_admin_alert_req_t(F)                                                   \
    F(uint64_t, handle, mi_xdr_u64) F(uint64_t, process_id, mi_xdr_u64)                       \
    F(uint64_t, duration_s, mi_xdr_u64) F(char *, text, mi_xdr_string) F(uint64_t, type, mi_xdr_u64)
MI_DECLARE_RECORD(mi_admin_alert_req_t)

// MI_CLOSE_FILE and MI_CHECK_SPACE.
#define MI_FIELDS_mi_file_handle_req_t(F) F(uint32_t, flags, mi_xdr_u32) F(uint64_t, handle, mi_xdr_u64)
MI_DECLARE_RECORD(mi_file_handle_req_t)
#define MI_FIELDS_mi_file_handle_reply_t(F) F(int32_t, status, mi_xdr_i32) F(uint32_t, unused, mi_xdr_u32)
MI_DECLARE_RECORD(mi_file_handle_reply_t)

#define MI_FIELDS_mi_mkdir_req_t(F)                                                  \
    F(char *, path, mi_xdr_string) F(uint32_t, mode, mi_xdr_u32) F(uint32_t, uid, mi_xdr_u32) \
    F(uint32_t, gid, mi_xdr_u32)
MI_DECLARE_RECORD(mi_mkdir_req_t)

// MI_RMDIR, MI_UNLINK, MI_OPEN_DIR, MI_READLINK, MI_STATFS.
#define MI_FIELDS_mi_path_req_t(F) F(char *, path, mi_xdr_string)
MI_DECLARE_RECORD(mi_path_req_t)

#define MI_FIELDS_mi_rename_req_t(F) F(char *, old_path, mi_xdr_string) F(char *, new_path, mi_xdr_string)
MI_DECLARE_RECORD(mi_rename_req_t)

#define MI_FIELDS_mi_stat_req_t(F) F(mi_path_or_handle_t, target, xdr_mi_path_or_handle_t)
MI_DECLARE_RECORD(mi_stat_req_t)
#define MI_FIELDS_mi_stat_reply_t(F) F(int32_t, status, mi_xdr_i32) F(mi_stat_t, attributes, xdr_mi_stat_t)
MI_DECLARE_RECORD(mi_stat_reply_t)

#define MI_FIELDS_mi_set_attr_req_t(F)                                                        \
    F(mi_path_or_handle_t, target, xdr_mi_path_or_handle_t) F(int32_t, set_mode, mi_xdr_bool)    \
    F(int32_t, set_uid, mi_xdr_bool) F(int32_t, set_gid, mi_xdr_bool)                            \
    F(int32_t, set_atime, mi_xdr_bool) F(int32_t, set_mtime, mi_xdr_bool)                        \
    F(uint32_t, mode, mi_xdr_u32) F(uint32_t, uid, mi_xdr_u32) F(uint32_t, gid, mi_xdr_u32)      \
    F(mi_time_t, atime, xdr_mi_time_t) F(mi_time_t, mtime, xdr_mi_time_t)
MI_DECLARE_RECORD(mi_set_attr_req_t)

// MI_OPEN_DIR's reply.
#define MI_FIELDS_mi_open_dir_reply_t(F) F(int32_t, status, mi_xdr_i32) F(uint64_t, handle, mi_xdr_u64)
MI_DECLARE_RECORD(mi_open_dir_reply_t)

// MI_CLOSE_DIR.
#define MI_FIELDS_mi_dir_handle_req_t(F) F(uint64_t, handle, mi_xdr_u64)
MI_DECLARE_RECORD(mi_dir_handle_req_t)

#define MI_FIELDS_mi_read_dir_req_t(F) \
    F(uint64_t, handle, mi_xdr_u64) F(uint64_t, offset, mi_xdr_u64) F(uint32_t, count, mi_xdr_u32)
MI_DECLARE_RECORD(mi_read_dir_req_t)
struct mi_read_dir_reply_t {
    int32_t status;
    uint64_t next_offset;
    uint32_t entries_len;
    mi_dir_entry_t *entries;
};
bool_t xdr_mi_read_dir_reply_t(XDR *xdrs, mi_read_dir_reply_t *rec);

#define MI_FIELDS_mi_truncate_req_t(F) \
    F(mi_path_or_handle_t, target, xdr_mi_path_or_handle_t) F(uint64_t, size, mi_xdr_u64)
MI_DECLARE_RECORD(mi_truncate_req_t)

#define MI_FIELDS_mi_fsync_req_t(F) F(uint64_t, handle, mi_xdr_u64) F(int32_t, data_only, mi_xdr_bool)
MI_DECLARE_RECORD(mi_fsync_req_t)

#define MI_FIELDS_mi_open_file_v2_req_t(F)                                                     \
    F(uint32_t, access, mi_xdr_u32) F(char *, path, mi_xdr_string) F(uint32_t, mode, mi_xdr_u32) \
    F(uint32_t, uid, mi_xdr_u32) F(uint32_t, gid, mi_xdr_u32)
MI_DECLARE_RECORD(mi_open_file_v2_req_t)
#define MI_FIELDS_mi_open_file_v2_reply_t(F) \
    F(int32_t, status, mi_xdr_i32) F(uint32_t, flags, mi_xdr_u32) F(uint64_t, handle, mi_xdr_u64)
MI_DECLARE_RECORD(mi_open_file_v2_reply_t)

#define MI_FIELDS_mi_symlink_req_t(F)                                                       \
    F(char *, content, mi_xdr_string) F(char *, link_path, mi_xdr_string)                      \
    F(uint32_t, uid, mi_xdr_u32) F(uint32_t, gid, mi_xdr_u32)
MI_DECLARE_RECORD(mi_symlink_req_t)

#define MI_FIELDS_mi_readlink_reply_t(F) F(int32_t, status, mi_xdr_i32) F(char *, content, mi_xdr_string)
MI_DECLARE_RECORD(mi_readlink_reply_t)

#define MI_FIELDS_mi_statfs_reply_t(F)                                                        \
    F(int32_t, status, mi_xdr_i32) F(uint64_t, bsize, mi_xdr_u64) F(uint64_t, frsize, mi_xdr_u64) \
    F(uint64_t, blocks, mi_xdr_u64) F(uint64_t, bfree, mi_xdr_u64) F(uint64_t, bavail, mi_xdr_u64) \
    F(uint64_t, files, mi_xdr_u64) F(uint64_t, ffree, mi_xdr_u64) F(uint64_t, favail, mi_xdr_u64)  \
    F(uint64_t, fsid, mi_xdr_u64) F(uint64_t, flag, mi_xdr_u64) F(uint64_t, namemax, mi_xdr_u64)
MI_DECLARE_RECORD(mi_statfs_reply_t)

#define MI_FIELDS_mi_identify_client_req_t(F) F(char *, description, mi_xdr_string)
MI_DECLARE_RECORD(mi_identify_client_req_t)

// ---- Generic records of the other messages ------------------------------------------------
// Named after their wire layout: i int, u unsigned int, h unsigned hyper, s string, a record
// A, b record B, c record C, x an authentication attribute.

#define MI_FIELDS_mi_rec_i_t(F) F(int32_t, f0, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_i_t)
#define MI_FIELDS_mi_rec_u_t(F) F(uint32_t, f0, mi_xdr_u32)
MI_DECLARE_RECORD(mi_rec_u_t)
#define MI_FIELDS_mi_rec_h_t(F) F(uint64_t, f0, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_h_t)
#define MI_FIELDS_mi_rec_s_t(F) F(char *, f0, mi_xdr_string)
MI_DECLARE_RECORD(mi_rec_s_t)
#define MI_FIELDS_mi_rec_si_t(F) F(char *, f0, mi_xdr_string) F(int32_t, f1, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_si_t)
#define MI_FIELDS_mi_rec_us_t(F) F(uint32_t, f0, mi_xdr_u32) F(char *, f1, mi_xdr_string)
MI_DECLARE_RECORD(mi_rec_us_t)
#define MI_FIELDS_mi_rec_hi_t(F) F(uint64_t, f0, mi_xdr_u64) F(int32_t, f1, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_hi_t)
#define MI_FIELDS_mi_rec_hh_t(F) F(uint64_t, f0, mi_xdr_u64) F(uint64_t, f1, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_hh_t)
#define MI_FIELDS_mi_rec_hhhhh_t(F)                                                      \
    F(uint64_t, f0, mi_xdr_u64) F(uint64_t, f1, mi_xdr_u64) F(uint64_t, f2, mi_xdr_u64)    \
    F(uint64_t, f3, mi_xdr_u64) F(uint64_t, f4, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_hhhhh_t)
#define MI_FIELDS_mi_rec_hhhsssshiu_t(F)                                                  \
    F(uint64_t, f0, mi_xdr_u64) F(uint64_t, f1, mi_xdr_u64) F(uint64_t, f2, mi_xdr_u64)     \
    F(char *, f3, mi_xdr_string) F(char *, f4, mi_xdr_string) F(char *, f5, mi_xdr_string)  \
    F(char *, f6, mi_xdr_string) F(uint64_t, f7, mi_xdr_u64) F(int32_t, f8, mi_xdr_i32)     \
    F(uint32_t, f9, mi_xdr_u32)
MI_DECLARE_RECORD(mi_rec_hhhsssshiu_t)
#define MI_FIELDS_mi_rec_sa_t(F) F(char *, f0, mi_xdr_string) F(mi_record_a_t, f1, xdr_mi_record_a_t)
MI_DECLARE_RECORD(mi_rec_sa_t)
#define MI_FIELDS_mi_rec_sai_t(F) \
    F(char *, f0, mi_xdr_string) F(mi_record_a_t, f1, xdr_mi_record_a_t) F(int32_t, f2, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_sai_t)
#define MI_FIELDS_mi_rec_saii_t(F)                                                         \
    F(char *, f0, mi_xdr_string) F(mi_record_a_t, f1, xdr_mi_record_a_t) F(int32_t, f2, mi_xdr_i32) \
    F(int32_t, f3, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_saii_t)
#define MI_FIELDS_mi_rec_sibsbsi_t(F)                                                        \
    F(char *, f0, mi_xdr_string) F(int32_t, f1, mi_xdr_i32) F(mi_record_b_t, f2, xdr_mi_record_b_t) \
    F(char *, f3, mi_xdr_string) F(mi_record_b_t, f4, xdr_mi_record_b_t)                       \
    F(char *, f5, mi_xdr_string) F(int32_t, f6, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_sibsbsi_t)

#define MI_FIELDS_mi_rec_ii_t(F) F(int32_t, f0, mi_xdr_i32) F(int32_t, f1, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_ii_t)
#define MI_FIELDS_mi_rec_ih_t(F) F(int32_t, f0, mi_xdr_i32) F(uint64_t, f1, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_ih_t)
#define MI_FIELDS_mi_rec_is_t(F) F(int32_t, f0, mi_xdr_i32) F(char *, f1, mi_xdr_string)
MI_DECLARE_RECORD(mi_rec_is_t)
#define MI_FIELDS_mi_rec_ic_t(F) F(int32_t, f0, mi_xdr_i32) F(mi_record_c_t, f1, xdr_mi_record_c_t)
MI_DECLARE_RECORD(mi_rec_ic_t)
#define MI_FIELDS_mi_rec_ia_t(F) F(int32_t, f0, mi_xdr_i32) F(mi_record_a_t, f1, xdr_mi_record_a_t)
MI_DECLARE_RECORD(mi_rec_ia_t)
#define MI_FIELDS_mi_rec_xi_t(F) F(mi_auth_attr_t, f0, xdr_mi_auth_attr_t) F(int32_t, f1, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_xi_t)
#define MI_FIELDS_mi_rec_ihi_t(F) \
    F(int32_t, f0, mi_xdr_i32) F(uint64_t, f1, mi_xdr_u64) F(int32_t, f2, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_ihi_t)
#define MI_FIELDS_mi_rec_ihii_t(F) \
    F(int32_t, f0, mi_xdr_i32) F(uint64_t, f1, mi_xdr_u64) F(int32_t, f2, mi_xdr_i32) F(int32_t, f3, mi_xdr_i32)
MI_DECLARE_RECORD(mi_rec_ihii_t)
#define MI_FIELDS_mi_rec_ihu_t(F) \
    F(int32_t, f0, mi_xdr_i32) F(uint64_t, f1, mi_xdr_u64) F(uint32_t, f2, mi_xdr_u32)
MI_DECLARE_RECORD(mi_rec_ihu_t)
#define MI_FIELDS_mi_rec_iuh_t(F) \
    F(int32_t, f0, mi_xdr_i32) F(uint32_t, f1, mi_xdr_u32) F(uint64_t, f2, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_iuh_t)

// Element of the name list of 0x2000004a.
#define MI_FIELDS_mi_rec_shh_t(F) \
    F(char *, f0, mi_xdr_string) F(uint64_t, f1, mi_xdr_u64) F(uint64_t, f2, mi_xdr_u64)
MI_DECLARE_RECORD(mi_rec_shh_t)

// int; array of {string; unsigned hyper; unsigned hyper}; array of unsigned char.
struct mi_rec_i_list_bytes_t {
    int32_t f0;
    uint32_t f1_len;
    mi_rec_shh_t *f1;
    mi_bytes_t f2;
};
bool_t xdr_mi_rec_i_list_bytes_t(XDR *xdrs, mi_rec_i_list_bytes_t *rec);
// int; array of unsigned char.
#define MI_FIELDS_mi_rec_i_bytes_t(F) F(int32_t, f0, mi_xdr_i32) F(mi_bytes_t, f1, mi_xdr_bytes)
MI_DECLARE_RECORD(mi_rec_i_bytes_t)
