// MI messages: header, table and the exchange of one request with its reply.
#include "mi_comm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "log.h"

namespace {

// Exchanges MI messages in XDR form: a header, then a record whose shape depends on the message
// id. A table maps each id to the routines for its request and reply, and the template here gives
// those typed routines one common signature by casting the record pointer back. Sending looks up
// the row, checks the caller's pointers against it, encodes the request, passes it to the
// transport and decodes the reply after checking its header. The same routines encode, decode or
// free, depending on the operation set in the XDR stream.
template <typename T, bool_t (*Routine)(XDR *, T *)>
bool_t untyped(XDR *xdrs, void *rec) {
    return Routine(xdrs, static_cast<T *>(rec));
}

// MI_NONE, MI_REC and MI_REC_AS each yield two initialisers, a routine and the record size, so a
// row takes one such pair for the request and one for the reply. MI_REC_AS serves messages that
// share a struct but use different routines, as the set-extent variants do.
#define MI_NONE nullptr, 0
#define MI_REC_AS(name, routine) untyped<name, routine>, uint32_t(sizeof(name))
#define MI_REC(name) MI_REC_AS(name, xdr_##name)
#define MI_ROW(id, flag, ...) {id, 9, 0, flag, __VA_ARGS__}

}  // namespace

// mi_msg_find returns the first row with a matching id, so a duplicate added further down would
// not be reached. The request pair comes before the reply pair, and MI_NONE means that
// miSendRequest insists on a null pointer for that side.
const mi_msg_desc_t mi_msg_table[MI_MSG_COUNT] = {
    MI_ROW(0x20000001, 0, MI_REC(mi_rec_i_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x20000002, 0, MI_REC(mi_rec_si_t), MI_REC(mi_rec_xi_t)),
    MI_ROW(0x20000003, 1, MI_NONE, MI_REC(mi_rec_i_t)),
    MI_ROW(MI_AUTHENTICATE_CLIENT, 1, MI_REC(mi_authenticate_client_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(0x2000000b, 1, MI_REC(mi_rec_hhhsssshiu_t), MI_REC(mi_rec_ih_t)),
    MI_ROW(0x2000000d, 1, MI_REC(mi_rec_sai_t), MI_REC(mi_rec_ih_t)),
    MI_ROW(0x2000000e, 1, MI_REC(mi_rec_sai_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x2000000f, 1, MI_REC(mi_rec_sai_t), MI_REC(mi_rec_ih_t)),
    MI_ROW(0x20000010, 1, MI_REC(mi_rec_hi_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x20000011, 1, MI_REC(mi_rec_hh_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x20000012, 1, MI_REC(mi_rec_hh_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x20000013, 1, MI_REC(mi_rec_h_t), MI_REC(mi_rec_ic_t)),
    MI_ROW(0x20000014, 1, MI_REC(mi_rec_sa_t), MI_REC(mi_rec_ic_t)),
    MI_ROW(0x20000015, 1, MI_REC(mi_rec_si_t), MI_REC(mi_rec_ih_t)),
    MI_ROW(0x20000016, 1, MI_REC(mi_rec_h_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x20000017, 1, MI_REC(mi_rec_h_t), MI_REC(mi_rec_ia_t)),
    MI_ROW(MI_GET_VERSION, 1, MI_REC(mi_get_version_req_t), MI_REC(mi_get_version_reply_t)),
    MI_ROW(0x20000019, 1, MI_REC(mi_rec_sai_t), MI_REC(mi_rec_ihi_t)),
    MI_ROW(0x2000001a, 1, MI_REC(mi_rec_sai_t), MI_REC(mi_rec_ihi_t)),
    MI_ROW(MI_CONFIG_GET_AUTH_ATTR, 0, MI_REC(mi_config_get_auth_attr_req_t),
           MI_REC(mi_config_get_auth_attr_reply_t)),
    MI_ROW(MI_DSTX_SET_EXTENT, 1, MI_REC(mi_dstx_set_extent_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_DSTX_GET_EXTENT, 1, MI_REC(mi_dstx_get_extent_req_t), MI_REC(mi_dstx_get_extent_reply_t)),
    MI_ROW(MI_DSTX_HOLD_TAG, 1, MI_REC(mi_dstx_tag_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_DSTX_DROP_TAG, 1, MI_REC(mi_dstx_tag_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(0x20000020, 1, MI_REC(mi_rec_saii_t), MI_REC(mi_rec_ihii_t)),
    MI_ROW(0x20000021, 1, MI_REC(mi_rec_saii_t), MI_REC(mi_rec_ihii_t)),
    MI_ROW(0x20000022, 1, MI_REC(mi_rec_s_t), MI_REC(mi_rec_ihu_t)),
    MI_ROW(0x20000023, 1, MI_REC(mi_rec_hhhhh_t), MI_REC(mi_rec_ih_t)),
    MI_ROW(0x20000024, 1, MI_REC(mi_rec_i_t), MI_REC(mi_rec_is_t)),
    MI_ROW(0x20000028, 1, MI_REC(mi_rec_sibsbsi_t), MI_REC(mi_rec_is_t)),
    MI_ROW(0x20000029, 1, MI_REC(mi_rec_s_t), MI_REC(mi_rec_i_t)),
    MI_ROW(0x2000002a, 1, MI_REC(mi_rec_si_t), MI_REC(mi_rec_ihu_t)),
    MI_ROW(0x20000032, 1, MI_REC(mi_rec_s_t), MI_REC(mi_rec_is_t)),
    MI_ROW(MI_DSTX_SET_EXTENT_2, 1,
           MI_REC_AS(mi_dstx_set_extent_req_t, xdr_mi_dstx_set_extent_2_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_ADMIN_ALERT, 1, MI_REC(mi_admin_alert_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_DSTX_SET_EXTENT_3, 1,
           MI_REC_AS(mi_dstx_set_extent_req_t, xdr_mi_dstx_set_extent_3_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(0x20000036, 1, MI_REC(mi_rec_us_t), MI_REC(mi_rec_iuh_t)),
    MI_ROW(MI_CLOSE_FILE, 1, MI_REC(mi_file_handle_req_t), MI_REC(mi_file_handle_reply_t)),
    MI_ROW(0x20000038, 1, MI_REC(mi_rec_u_t), MI_REC(mi_rec_ii_t)),
    MI_ROW(MI_CHECK_SPACE, 1, MI_REC(mi_file_handle_req_t), MI_REC(mi_file_handle_reply_t)),
    MI_ROW(MI_MKDIR, 1, MI_REC(mi_mkdir_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_RMDIR, 1, MI_REC(mi_path_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_UNLINK, 1, MI_REC(mi_path_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_RENAME, 1, MI_REC(mi_rename_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_STAT, 1, MI_REC(mi_stat_req_t), MI_REC(mi_stat_reply_t)),
    MI_ROW(MI_SET_ATTR, 1, MI_REC(mi_set_attr_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_OPEN_DIR, 1, MI_REC(mi_path_req_t), MI_REC(mi_open_dir_reply_t)),
    MI_ROW(MI_CLOSE_DIR, 1, MI_REC(mi_dir_handle_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_READ_DIR, 1, MI_REC(mi_read_dir_req_t), MI_REC(mi_read_dir_reply_t)),
    MI_ROW(MI_TRUNCATE, 1, MI_REC(mi_truncate_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_FSYNC, 1, MI_REC(mi_fsync_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_OPEN_FILE_V2, 1, MI_REC(mi_open_file_v2_req_t), MI_REC(mi_open_file_v2_reply_t)),
    MI_ROW(MI_SYMLINK, 1, MI_REC(mi_symlink_req_t), MI_REC(mi_status_reply_t)),
    MI_ROW(MI_READLINK, 1, MI_REC(mi_path_req_t), MI_REC(mi_readlink_reply_t)),
    MI_ROW(MI_STATFS, 1, MI_REC(mi_path_req_t), MI_REC(mi_statfs_reply_t)),
    MI_ROW(MI_IDENTIFY_CLIENT, 1, MI_REC(mi_identify_client_req_t), MI_NONE),
    MI_ROW(0x2000004a, 0, MI_NONE, MI_REC(mi_rec_i_list_bytes_t)),
    MI_ROW(0x2000004b, 0, MI_NONE, MI_REC(mi_rec_i_bytes_t)),
};

// The order of the fields is the wire format, for encoding and decoding alike. Their encoded
// length has to stay equal to MI_HEADER_WIRE_SIZE, because mi_decode_body and miSendRequest skip
// that many bytes to reach the record.
bool_t xdr_mi_header(XDR *xdrs, mi_header_t *hdr) {
    return mi_xdr_u64(xdrs, &hdr->reserved1) && mi_xdr_u64(xdrs, &hdr->time) &&
           mi_xdr_i32(xdrs, &hdr->kind) && mi_xdr_i32(xdrs, &hdr->id) &&
           mi_xdr_u64(xdrs, &hdr->reserved2) && mi_xdr_i32(xdrs, &hdr->reserved3);
}

const mi_msg_desc_t *mi_msg_find(uint32_t id) {
    for (const auto &row : mi_msg_table) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Returns the number of bytes written, or 0 when the header or record does not fit or cannot be
// encoded; 0 cannot be a valid length because the header comes first.
size_t mi_encode(void *buf, size_t size, const mi_header_t *hdr, mi_xdr_proc_t routine, void *rec) {
    XDR xdrs;
    mi_xdr_limit_t limit;
    mi_xdrmem_create(&xdrs, &limit, buf, size, XDR_ENCODE);
    mi_header_t h = *hdr;
    bool ok = xdr_mi_header(&xdrs, &h) && (routine == nullptr || routine(&xdrs, rec));
    const size_t used = ok ? xdr_getpos(&xdrs) : 0;
    xdr_destroy(&xdrs);
    return used;
}

bool mi_decode_header(const void *buf, size_t size, mi_header_t *hdr) {
    return mi_decode(buf, size, hdr, nullptr, nullptr);
}

namespace {

// Decodes the header (when `hdr` is given) and the record (when `routine` is).
bool decode(const void *buf, size_t size, mi_header_t *hdr, mi_xdr_proc_t routine, void *rec) {
    XDR xdrs;
    mi_xdr_limit_t limit;
    // Decoding only reads the buffer.
    mi_xdrmem_create(&xdrs, &limit, const_cast<void *>(buf), size, XDR_DECODE);
    // A null hdr counts as success without reading anything, which is how mi_decode_body starts
    // straight at the record.
    bool ok = hdr == nullptr || xdr_mi_header(&xdrs, hdr) != 0;
    if (ok && routine != nullptr) {
        ok = routine(&xdrs, rec) != 0;
        if (!ok) {
            // A record that fails halfway may already own memory for its strings or arrays.
            // Running the routine again with XDR_FREE releases it; that operation needs no buffer,
            // so a zeroed stream will do. rec should start zeroed, or stale pointers in it could
            // be freed too.
            XDR release{};
            release.x_op = XDR_FREE;
            routine(&release, rec);
        }
    }
    xdr_destroy(&xdrs);
    return ok;
}

}  // namespace

bool mi_decode(const void *buf, size_t size, mi_header_t *hdr, mi_xdr_proc_t routine, void *rec) {
    return decode(buf, size, hdr, routine, rec);
}

bool mi_decode_body(const void *buf, size_t size, mi_xdr_proc_t routine, void *rec) {
    // Without this test a short buffer would make the subtraction below wrap round to a huge
    // size_t. A size equal to the header leaves a body of 0 bytes.
    if (size < MI_HEADER_WIRE_SIZE) return false;
    return decode(static_cast<const uint8_t *>(buf) + MI_HEADER_WIRE_SIZE, size - MI_HEADER_WIRE_SIZE, nullptr,
                  routine, rec);
}

namespace {

void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pgn_log_write(PGN_LOG_ERROR, __FILE__, __LINE__, pgn_log_default(), format, ap);
    va_end(ap);
}

// The buffers come from calloc and malloc, so they must go back through free and not delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

// Returns 0 or an errno value: EINVAL for a null session or mismatched pointers, EBADMSG for an
// unknown id or a reply of the wrong kind or id, ENOMEM, ERANGE when XDR fails, and EIO for
// transport errors. After success the caller releases what the reply owns with mi_free_reply.
int miSendRequest(ost_mi_client_t *session, uint32_t id, void *request, void *reply) {
    if (session == nullptr) return EINVAL;
    const mi_msg_desc_t *row = mi_msg_find(id);
    if (row == nullptr) return EBADMSG;
    // Both sides are reduced to present or absent: a record without a routine would be silently
    // ignored, and a routine without a record would be handed null.
    if ((row->xdr_request != nullptr) != (request != nullptr)) {
        log_error("%s: req_data doesn't match request handling for message %d\n", "miSendRequest",
                  int(id));
        return EINVAL;
    }
    if ((row->xdr_reply != nullptr) != (reply != nullptr)) {
        log_error("%s: reply_data doesn't match reply handling for message %d\n", "miSendRequest",
                  int(id));
        return EINVAL;
    }

    mi_header_t hdr{};
    hdr.time = uint64_t(int64_t(int32_t(std::time(nullptr))));
    hdr.kind = MI_KIND_REQUEST;
    hdr.id = int32_t(id);
    const size_t size = size_t(ost_mi_get_max_payload());
    // The whole buffer of maximum size is sent, not just the encoded part, so calloc makes the
    // unused tail zero.
    Buffer req_buf(static_cast<uint8_t *>(std::calloc(1, size)));
    if (!req_buf) return ENOMEM;

    {
        XDR xdrs;
        mi_xdr_limit_t limit;
        mi_xdrmem_create(&xdrs, &limit, req_buf.get(), size, XDR_ENCODE);
        const bool head_ok = xdr_mi_header(&xdrs, &hdr) != 0;
        const bool body_ok = head_ok && (row->xdr_request == nullptr || row->xdr_request(&xdrs, request));
        xdr_destroy(&xdrs);
        if (!head_ok) {
            log_error("request xdr_mi_header failed\n");
            return ERANGE;
        }
        if (!body_ok) {
            log_error("xdr_request failed\n");
            return ERANGE;
        }
    }

    Buffer reply_buf;
    size_t reply_len = 0;
    if (row->xdr_reply != nullptr) {
        reply_buf.reset(static_cast<uint8_t *>(std::malloc(size)));
        if (!reply_buf) return ENOMEM;
        reply_len = size;
    }

    const int rc = ost_mi_xdr_req(session, req_buf.get(), size, reply_buf.get(), reply_len);
    if (rc != 0) {
        log_error("ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rc);
        return EIO;
    }
    if (row->xdr_reply == nullptr) return 0;

    mi_header_t reply_hdr{};
    if (!mi_decode_header(reply_buf.get(), reply_len, &reply_hdr)) {
        log_error("reply xdr_mi_header failed\n");
        return ERANGE;
    }
    // Decoding the body with this row's routine makes sense only if the reply answers the same id.
    if (reply_hdr.kind != MI_KIND_REPLY || reply_hdr.id != int32_t(id)) {
        log_error("bad reply received\n");
        return EBADMSG;
    }
    XDR xdrs;
    mi_xdr_limit_t limit;
    mi_xdrmem_create(&xdrs, &limit, reply_buf.get(), reply_len, XDR_DECODE);
    xdr_setpos(&xdrs, u_int(MI_HEADER_WIRE_SIZE));
    const bool ok = row->xdr_reply(&xdrs, reply) != 0;
    xdr_destroy(&xdrs);
    if (!ok) {
        log_error("xdr_reply failed\n");
        return ERANGE;
    }
    return 0;
}

// Frees what decoding attached to the record, not the record itself. Unknown ids, messages without
// a reply and null pointers are ignored.
void mi_free_reply(uint32_t id, void *reply) {
    const mi_msg_desc_t *row = mi_msg_find(id);
    if (row == nullptr || row->xdr_reply == nullptr || reply == nullptr) return;
    XDR xdrs{};
    xdrs.x_op = XDR_FREE;
    row->xdr_reply(&xdrs, reply);
}
