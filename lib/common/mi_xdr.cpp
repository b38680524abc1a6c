// MI records and their XDR routines.
#include "mi_xdr.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// Smallest wire size of one element, which bounds a decoded count by the bytes left.
constexpr size_t kMinStringWire = 4;

// An array of T: the count, then the elements. Decoding refuses a count that the bytes left
// cannot hold before allocating; freeing releases the elements, then the block.
template <typename T>
bool_t xdr_counted_array(XDR *xdrs, uint32_t *len, T **val, size_t min_wire,
                         bool_t (*element)(XDR *, T *)) {
    // The free pass uses the count left in *len, so *len must still match the block. Clearing both
    // pointer and count makes a second free of the same record do nothing.
    if (xdrs->x_op == XDR_FREE) {
        if (*val != nullptr) {
            for (uint32_t i = 0; i < *len; i++) element(xdrs, &(*val)[i]);
            std::free(*val);
            *val = nullptr;
        }
        *len = 0;
        return TRUE;
    }
    // Encoding writes the count, decoding overwrites *len with the one from the wire.
    if (!mi_xdr_u32(xdrs, len)) return FALSE;
    const uint32_t count = *len;
    if (xdrs->x_op == XDR_DECODE) {
        // Dividing the bytes left avoids the overflow that count * min_wire could have. With 50
        // bytes left and min_wire 20, a count of 2 passes and 3 is refused. The refused count
        // stays in *len, but a later free with *val null skips the elements and resets it.
        if (size_t(count) > mi_xdr_left(xdrs) / min_wire) return FALSE;
        if (count == 0) return TRUE;
        // The block is zeroed so that pointers inside the elements start null: xdr_string then
        // allocates for them, and a free after a partly failed decode finds null in the elements
        // not reached. A block already in *val is filled in place and must have room for count
        // elements.
        if (*val == nullptr) {
            *val = static_cast<T *>(std::calloc(count, sizeof(T)));
            if (*val == nullptr) return FALSE;
        }
    } else if (count > 0 && *val == nullptr) {
        // Encoding a non-zero count without a block fails here instead of reading through null.
        return FALSE;
    }
    for (uint32_t i = 0; i < count; i++) {
        // A failure midway leaves the block with the record, so the caller still has to run the
        // free pass over it.
        if (!element(xdrs, &(*val)[i])) return FALSE;
    }
    return TRUE;
}

// One byte travels as a whole XDR unit of four bytes, which is why mi_xdr_bytes() passes 4 as the
// smallest element size. The local copy starts from *b because encoding reads it and decoding
// replaces it.
bool_t xdr_byte_unit(XDR *xdrs, uint8_t *b) {
    u_char c = *b;
    if (!xdr_u_char(xdrs, &c)) return FALSE;
    *b = c;
    return TRUE;
}

}  // namespace

// The limit is stored by address in the stream, so it must live as long as the stream is used. It
// gives mi_xdr_left() the buffer's full size, to be set against the stream's position.
void mi_xdrmem_create(XDR *xdrs, mi_xdr_limit_t *limit, void *buf, size_t size, xdr_op op) {
    limit->size = size;
    xdrmem_create(xdrs, static_cast<char *>(buf), u_int(size), op);
    xdrs->x_public = reinterpret_cast<char *>(limit);
}

// Bytes between the stream's position and the end of its buffer: size 100 at position 60 gives 40.
// A position at or past the end gives 0 rather than a wrapped huge number. A stream made without a
// limit falls back to x_handy, the count that a memory stream keeps itself.
size_t mi_xdr_left(XDR *xdrs) {
    const auto *limit = reinterpret_cast<const mi_xdr_limit_t *>(xdrs->x_public);
    if (limit == nullptr) return xdrs->x_handy;
    const size_t pos = xdr_getpos(xdrs);
    return pos < limit->size ? limit->size - pos : 0;
}

bool_t mi_xdr_i32(XDR *xdrs, int32_t *v) { return xdr_int32_t(xdrs, v); }
bool_t mi_xdr_u32(XDR *xdrs, uint32_t *v) { return xdr_uint32_t(xdrs, v); }
bool_t mi_xdr_i64(XDR *xdrs, int64_t *v) { return xdr_int64_t(xdrs, v); }
bool_t mi_xdr_u64(XDR *xdrs, uint64_t *v) { return xdr_uint64_t(xdrs, v); }

// Goes through a bool_t so that the value is 0 or 1 on both sides: a field holding 5 is encoded as
// 1, and the field itself becomes 1 too.
bool_t mi_xdr_bool(XDR *xdrs, int32_t *v) {
    bool_t b = *v != 0;
    if (!xdr_bool(xdrs, &b)) return FALSE;
    *v = b != 0;
    return TRUE;
}

// Decoding into a null *s makes xdr_string allocate the text, and the free pass releases it and
// sets the pointer to null. Records should therefore be zeroed before they are decoded.
bool_t mi_xdr_string(XDR *xdrs, char **s) {
    // Checked here too: some xdr_string wrappers (sanitizer interceptors) read it first.
    if (xdrs->x_op == XDR_ENCODE && *s == nullptr) return FALSE;
    u_int max = UINT_MAX;
    if (xdrs->x_op == XDR_DECODE) {
        // The count may name no more bytes than follow it.
        const size_t left = mi_xdr_left(xdrs);
        // Fewer than four bytes cannot even hold the count, and the subtraction below would wrap.
        if (left < kMinStringWire) return FALSE;
        // With 20 bytes left the text may have at most 16. The cap of UINT_MAX - 1 leaves room for
        // the terminator, since xdr_string computes the length plus one in an unsigned int.
        max = u_int(std::min<size_t>(left - kMinStringWire, UINT_MAX - 1));
    }
    return xdr_string(xdrs, s, max);
}

// This is an array of four-byte units, not XDR's packed opaque form: 3 bytes take 4 + 3 * 4 = 16
// bytes on the wire. Changing the element routine would change the wire format.
bool_t mi_xdr_bytes(XDR *xdrs, mi_bytes_t *a) {
    return xdr_counted_array<uint8_t>(xdrs, &a->len, &a->val, 4, xdr_byte_unit);
}

// ---- Generated records ------------------------------------------------------------------------

#define MI_FIELD_CODE(type, member, routine) \
    if (!routine(xdrs, &rec->member)) return FALSE;
// The field list of a record expands to one check per field, and the first field that fails ends
// the routine. The order in the list is the order on the wire, so moving a field there changes the
// protocol. The same routine encodes, decodes and frees, because each field routine acts on the
// stream's operation.
#define MI_DEFINE_RECORD(name)                    \
    bool_t xdr_##name(XDR *xdrs, name *rec) {     \
        MI_FIELDS_##name(MI_FIELD_CODE) return TRUE; \
    }

MI_DEFINE_RECORD(mi_time_t)
MI_DEFINE_RECORD(mi_stat_t)
MI_DEFINE_RECORD(mi_dir_entry_t)
MI_DEFINE_RECORD(mi_record_a_t)
MI_DEFINE_RECORD(mi_record_b_t)
MI_DEFINE_RECORD(mi_record_c_t)
MI_DEFINE_RECORD(mi_status_reply_t)
MI_DEFINE_RECORD(mi_get_version_req_t)
MI_DEFINE_RECORD(mi_get_version_reply_t)
MI_DEFINE_RECORD(mi_config_get_auth_attr_req_t)
MI_DEFINE_RECORD(mi_config_get_auth_attr_reply_t)
MI_DEFINE_RECORD(mi_dstx_get_extent_req_t)
MI_DEFINE_RECORD(mi_dstx_get_extent_reply_t)
MI_DEFINE_RECORD(mi_dstx_tag_req_t)
MI_DEFINE_RECORD(mi_admin_alert_req_t)
MI_DEFINE_RECORD(mi_file_handle_req_t)
MI_DEFINE_RECORD(mi_file_handle_reply_t)
MI_DEFINE_RECORD(mi_mkdir_req_t)
MI_DEFINE_RECORD(mi_path_req_t)
MI_DEFINE_RECORD(mi_rename_req_t)
MI_DEFINE_RECORD(mi_stat_req_t)
MI_DEFINE_RECORD(mi_stat_reply_t)
MI_DEFINE_RECORD(mi_set_attr_req_t)
MI_DEFINE_RECORD(mi_open_dir_reply_t)
MI_DEFINE_RECORD(mi_dir_handle_req_t)
MI_DEFINE_RECORD(mi_read_dir_req_t)
MI_DEFINE_RECORD(mi_truncate_req_t)
MI_DEFINE_RECORD(mi_fsync_req_t)
MI_DEFINE_RECORD(mi_open_file_v2_req_t)
MI_DEFINE_RECORD(mi_open_file_v2_reply_t)
MI_DEFINE_RECORD(mi_symlink_req_t)
MI_DEFINE_RECORD(mi_readlink_reply_t)
MI_DEFINE_RECORD(mi_statfs_reply_t)
MI_DEFINE_RECORD(mi_identify_client_req_t)
MI_DEFINE_RECORD(mi_rec_i_t)
MI_DEFINE_RECORD(mi_rec_u_t)
MI_DEFINE_RECORD(mi_rec_h_t)
MI_DEFINE_RECORD(mi_rec_s_t)
MI_DEFINE_RECORD(mi_rec_si_t)
MI_DEFINE_RECORD(mi_rec_us_t)
MI_DEFINE_RECORD(mi_rec_hi_t)
MI_DEFINE_RECORD(mi_rec_hh_t)
MI_DEFINE_RECORD(mi_rec_hhhhh_t)
MI_DEFINE_RECORD(mi_rec_hhhsssshiu_t)
MI_DEFINE_RECORD(mi_rec_sa_t)
MI_DEFINE_RECORD(mi_rec_sai_t)
MI_DEFINE_RECORD(mi_rec_saii_t)
MI_DEFINE_RECORD(mi_rec_sibsbsi_t)
MI_DEFINE_RECORD(mi_rec_ii_t)
MI_DEFINE_RECORD(mi_rec_ih_t)
MI_DEFINE_RECORD(mi_rec_is_t)
MI_DEFINE_RECORD(mi_rec_ic_t)
MI_DEFINE_RECORD(mi_rec_ia_t)
MI_DEFINE_RECORD(mi_rec_xi_t)
MI_DEFINE_RECORD(mi_rec_ihi_t)
MI_DEFINE_RECORD(mi_rec_ihii_t)
MI_DEFINE_RECORD(mi_rec_ihu_t)
MI_DEFINE_RECORD(mi_rec_iuh_t)
MI_DEFINE_RECORD(mi_rec_shh_t)
MI_DEFINE_RECORD(mi_rec_i_bytes_t)

// ---- Unions and arrays ----------------------------------------------------------------------

bool_t xdr_mi_auth_attr_t(XDR *xdrs, mi_auth_attr_t *rec) {
    // The kind goes first because it selects what follows. In the free pass this call changes
    // nothing, so the kind left by the decode picks the branch to release.
    if (!mi_xdr_i32(xdrs, &rec->kind)) return FALSE;
    switch (rec->kind) {
    case 0:
        return TRUE;
    case 1:
        // No length is sent: both sides must agree on the size of the array, which xdr_opaque pads
        // to a multiple of four.
        return xdr_opaque(xdrs, reinterpret_cast<char *>(rec->challenge), sizeof rec->challenge);
    default:
        return xdrs->x_op == XDR_FREE;  // nothing was decoded behind an unknown kind
    }
}

// Only the chosen side is on the wire. A target of {1, "", handle} sends the flag and the handle,
// and its string is neither encoded nor freed; {0, path, 0} sends the flag and the path.
bool_t xdr_mi_path_or_handle_t(XDR *xdrs, mi_path_or_handle_t *rec) {
    if (!mi_xdr_bool(xdrs, &rec->by_handle)) return FALSE;
    return rec->by_handle != 0 ? mi_xdr_u64(xdrs, &rec->handle) : mi_xdr_string(xdrs, &rec->path);
}

// Both known kinds begin with the user name; kind 0 adds a password string and kind 1 a digest of
// fixed size.
bool_t xdr_mi_authenticate_client_req_t(XDR *xdrs, mi_authenticate_client_req_t *rec) {
    if (!mi_xdr_i32(xdrs, &rec->kind)) return FALSE;
    switch (rec->kind) {
    case 0:
        return mi_xdr_string(xdrs, &rec->user_name) && mi_xdr_string(xdrs, &rec->password);
    case 1:
        return mi_xdr_string(xdrs, &rec->user_name) &&
               xdr_opaque(xdrs, reinterpret_cast<char *>(rec->digest), sizeof rec->digest);
    default:
        // An unknown kind fails encoding and decoding, but freeing must succeed, as no string was
        // decoded for it.
        return xdrs->x_op == XDR_FREE;
    }
}

namespace {

// The part common to all three forms of the request. They share one struct, and a longer form only
// appends fields, so a change here alters the wire format of all three.
bool_t xdr_set_extent_head(XDR *xdrs, mi_dstx_set_extent_req_t *rec) {
    return mi_xdr_u64(xdrs, &rec->handle) && mi_xdr_u64(xdrs, &rec->image_offset) &&
           mi_xdr_string(xdrs, &rec->tag) && mi_xdr_u64(xdrs, &rec->tag_offset) &&
           mi_xdr_u64(xdrs, &rec->length) && mi_xdr_u64(xdrs, &rec->virtual_sent) &&
           mi_xdr_u64(xdrs, &rec->virtual_received) && mi_xdr_u64(xdrs, &rec->actual_sent) &&
           mi_xdr_u64(xdrs, &rec->actual_received) && mi_xdr_u64(xdrs, &rec->storage_ms);
}

}  // namespace

bool_t xdr_mi_dstx_set_extent_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec) {
    return xdr_set_extent_head(xdrs, rec);
}

bool_t xdr_mi_dstx_set_extent_2_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec) {
    return xdr_set_extent_head(xdrs, rec) && mi_xdr_u64(xdrs, &rec->input_bytes) &&
           mi_xdr_u64(xdrs, &rec->unique_before_compression) &&
           mi_xdr_u64(xdrs, &rec->unique_after_compression);
}

bool_t xdr_mi_dstx_set_extent_3_req_t(XDR *xdrs, mi_dstx_set_extent_req_t *rec) {
    return xdr_mi_dstx_set_extent_2_req_t(xdrs, rec) && mi_xdr_u64(xdrs, &rec->ingest_data_bytes) &&
           mi_xdr_u64(xdrs, &rec->ingest_unique_bytes) && mi_xdr_u64(xdrs, &rec->ingest_synth_bytes) &&
           mi_xdr_u64(xdrs, &rec->data_extents) && mi_xdr_u64(xdrs, &rec->synth_extents) &&
           mi_xdr_u64(xdrs, &rec->close_latency_ms);
}

bool_t xdr_mi_read_dir_reply_t(XDR *xdrs, mi_read_dir_reply_t *rec) {
    // An entry takes at least its name's count and the fixed attributes.
    constexpr size_t kMinEntry = 4 + 8 + 8 + 4 * 4 + 8 + 8 + 3 * 16 + 4 + 8;
    // kMinEntry adds up to 112 bytes, the size of an entry with an empty name. With 1120 bytes
    // left, a count above 10 is refused before memory is taken for it.
    return mi_xdr_i32(xdrs, &rec->status) && mi_xdr_u64(xdrs, &rec->next_offset) &&
           xdr_counted_array<mi_dir_entry_t>(xdrs, &rec->entries_len, &rec->entries, kMinEntry,
                                             xdr_mi_dir_entry_t);
}

bool_t xdr_mi_rec_i_list_bytes_t(XDR *xdrs, mi_rec_i_list_bytes_t *rec) {
    // An element needs at least 20 bytes: an empty string's count and 16 bytes of numbers. The
    // byte array comes after the list, so the list has to decode fully before it can be found.
    return mi_xdr_i32(xdrs, &rec->f0) &&
           xdr_counted_array<mi_rec_shh_t>(xdrs, &rec->f1_len, &rec->f1, 4 + 16, xdr_mi_rec_shh_t) &&
           mi_xdr_bytes(xdrs, &rec->f2);
}
