// The appliance emulator's MI service.
#include "appliance_server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ost_mi.h"
#include "pgn_mi.h"
#include "xcomm_ssl.h"

namespace appliance {

namespace {

// Upper bound on the entries in one MI_READ_DIR reply, whatever count the client asks for.
constexpr uint32_t kListBatch = 10;
// Answer to MI_READ_DIR when the offset lies beyond the listing, or always while the status6_loop
// fault is set.
constexpr int32_t kStatusPastEnd = 6;
// This bit and the next are tested in the access field of MI_OPEN_FILE_V2: the first turns the
// open into a create, the second is handed to the store as the exclusive flag.
constexpr uint32_t kOpenCreate = 8;
constexpr uint32_t kOpenExclusive = 4;
// Internal marker only: answer() starts from it and turns it into MI_STS_EINTERNAL before
// encoding, so it does not reach a client.
constexpr int32_t kStatusFailed = INT32_MIN;  // a request the store failed on

void fill_stat(const Attr &a, mi_stat_t *st) {
    *st = mi_stat_t{};
    st->ino = a.ino;
    // The kind supplies the file type bits, and whatever is neither directory nor symlink counts
    // as a regular file. A directory with mode 0755 comes out as 040755; the mask below keeps
    // stray stored bits out of the type.
    const uint32_t type = a.kind == KIND_DIR ? 0040000 : a.kind == KIND_SYMLINK ? 0120000 : 0100000;
    st->mode = type | (a.mode & 07777);
    st->nlink = a.nlink;
    st->uid = a.uid;
    st->gid = a.gid;
    st->size = a.size;
    st->atime = {a.atime.sec, a.atime.nsec};
    st->mtime = {a.mtime.sec, a.mtime.nsec};
    st->ctime = {a.ctime.sec, a.ctime.nsec};
    st->blksize = 4096;
    // Counted in units of 512 bytes and rounded up: size 0 gives 0, 1 gives 1, 513 gives 2.
    st->blocks = (a.size + 511) / 512;
}

// The MD5 digest a client proves its password with: 32 password bytes (zero-padded), the
// challenge, 32 zero bytes.
void expected_digest(const std::string &password, const uint8_t challenge[64], uint8_t out[16]) {
    // 32 + 64 + 32 = 128 bytes. Zeroing the block first provides both the padding after a short
    // password and the 32 trailing zero bytes.
    uint8_t block[128] = {};
    // Password bytes after the 32nd do not enter the digest.
    std::memcpy(block, password.data(), std::min<size_t>(password.size(), 32));
    std::memcpy(block + 32, challenge, 64);
    EVP_Digest(block, sizeof block, out, nullptr, EVP_md5(), nullptr);
    // The block holds the password in clear, and a plain memset before the return could be
    // optimized away.
    OPENSSL_cleanse(block, sizeof block);
}

// A malloc'd copy for a reply record: answer() releases the record through its XDR routine, which
// frees strings with free(), so a pointer into a std::string must not be stored there.
char *dup_string(const std::string &s) { return strdup(s.c_str()); }

// ENAMETOOLONG when a name of the path is longer than a name may be, else 0.
int32_t check_names(const char *mi_path) {
    // Bytes since the last slash: "/ab/c" runs through 0, 1, 2, 0, 1. A name of exactly kNameMax
    // bytes still passes.
    size_t run = 0;
    for (const char *p = mi_path; *p != '\0'; p++) {
        run = *p == '/' ? 0 : run + 1;
        if (run > kNameMax) return ENAMETOOLONG;
    }
    return 0;
}

// The row whose reply is a status alone, for error replies (found once: the table is searched
// row by row).
const mi_msg_desc_t *status_row() {
    static const mi_msg_desc_t *row = mi_msg_find(MI_RMDIR);
    return row;
}

// The encoded size of one listing entry: its name and its attributes.
size_t entry_wire_size(const std::string &name) {
    constexpr size_t kStatWire = 108;
    // An XDR string is a four-byte length and the bytes padded to a multiple of four, so a name of
    // 5 bytes takes 4 + 8 + 108 = 120.
    return 4 + (name.size() + 3) / 4 * 4 + kStatWire;
}

}  // namespace

// Finds the message's table row and decodes the body into `rec`, sized from that row. Null means a
// bad header, an unknown id, a message that is not a request, or a body that does not decode.
// After success the record may own memory allocated by XDR, so the caller must pass row and record
// to release_request().
const mi_msg_desc_t *decode_request(const uint8_t *payload, size_t size, mi_header_t *hdr,
                                    std::vector<uint8_t> *rec) {
    if (!mi_decode_header(payload, size, hdr)) return nullptr;
    const mi_msg_desc_t *row = mi_msg_find(uint32_t(hdr->id));
    if (row == nullptr || hdr->kind != MI_KIND_REQUEST) return nullptr;
    // The record must start zeroed: XDR decoding allocates where it finds a null pointer and would
    // write through anything else.
    rec->assign(row->request_size, 0);
    // A row without a request routine has no body to decode and is accepted on its header alone.
    if (row->xdr_request != nullptr && !mi_decode_body(payload, size, row->xdr_request, rec->data())) {
        rec->clear();
        return nullptr;
    }
    return row;
}

// Counterpart of decode_request(). A null row or an empty record is accepted, so serve() can call
// it for a request that did not decode.
void release_request(const mi_msg_desc_t *row, std::vector<uint8_t> *rec) {
    if (row != nullptr && row->xdr_request != nullptr && !rec->empty()) {
        XDR xdrs{};
        // In free mode the routine that decoded the record walks it again and releases what it
        // allocated; no stream is needed for that.
        xdrs.x_op = XDR_FREE;
        row->xdr_request(&xdrs, rec->data());
    }
    rec->clear();
}

// Applies the lines in order on top of what `faults` already holds, so "clear" drops all that came
// before it. On an unknown or incomplete line it returns false with that line in `bad`, and the
// settings of the earlier lines remain in `faults`; a caller wanting all or nothing must discard
// them.
bool parse_faults(const std::string &text, Faults *faults, std::string *bad) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word, a, b;
        if (!(in >> word)) continue;
        in >> a >> b;
        // Base 0 takes decimal, 0x hexadecimal and leading-zero octal. A missing word would also
        // read as 0, which is why the branches below test that their argument is there.
        const long long x = std::strtoll(a.c_str(), nullptr, 0);
        const long long y = std::strtoll(b.c_str(), nullptr, 0);
        if (word == "clear") {
            *faults = Faults{};
        } else if (word == "close_after" && !a.empty()) {
            faults->close_after = int(x);
        } else if (word == "status" && !b.empty()) {
            // Takes two words, the message id and the status to answer it with: "status 0x20 5"
            // answers message 32 with status 5. Several such lines add up.
            faults->status[uint32_t(x)] = int32_t(y);
        } else if (word == "slow_ms" && !a.empty()) {
            faults->slow_ms = int(x);
        } else if (word == "status6_loop" && !a.empty()) {
            faults->status6_loop = x != 0;
        } else if (word == "bad_ost_type" && !a.empty()) {
            faults->bad_ost_type = x != 0;
        } else if (word == "refuse_tls" && !a.empty()) {
            faults->refuse_tls = x != 0;
        } else {
            *bad = line;
            return false;
        }
    }
    return true;
}

// Only keeps the options; whatever can fail is left to start(), which has a return code for it.
Server::Server(Options options) : options_(std::move(options)) {}

// The order matters: the loop thread uses the context, the connections and the pool, so it is
// stopped and joined before they are torn down.
Server::~Server() {
    {
        // Set under the mutex so that a reply held back by slow_ms cannot test stop_, miss the
        // notification and then sleep out its whole delay.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    faults_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // After a start() that failed before the context was set up there is nothing to shut down.
    if (started_) xcomm_ctx_shutdown(&ctx_);
    for (xcomm_msg_t *msg : pool_) xcomm_free_msg(msg);
}

namespace {

// Idle messages kept for reuse; give_msg() frees those beyond this number.
constexpr size_t kPoolKept = 64;

}  // namespace

// Hands out a message with room for a full MI payload, from the pool if it has one. The caller
// owns it and returns it with give_msg() or sends it. The result can be null when a fresh
// allocation fails, and a pooled message still carries old payload bytes.
xcomm_msg_t *Server::take_msg() {
    xcomm_msg_t *msg = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (!pool_.empty()) {
            msg = pool_.back();
            pool_.pop_back();
        }
    }
    if (msg == nullptr) return xcomm_alloc_msg(OST_MI_MSG_SIZE);
    // As xcomm_alloc_msg leaves it; the payload is written whole before it is read.
    std::memset(static_cast<void *>(msg), 0, sizeof(xcomm_msg_t));
    // The memset wiped the whole descriptor, so the size fields and the scatter list have to be
    // rebuilt before the transport can use the message.
    msg->magic = XCOMM_MAGIC_IN_USE;
    msg->payload_len = OST_MI_MSG_SIZE;
    xcomm_hdr_set_payload_size(&msg->hdr, OST_MI_MSG_SIZE);
    msg->total_len = XCOMM_HDR_SIZE + OST_MI_MSG_SIZE;
    msg->sgl_ents = 1;
    msg->sgl[0] = {uint32_t(OST_MI_MSG_SIZE), xcomm_msg_payload(msg)};
    return msg;
}

// Takes ownership of the message; null is ignored.
void Server::give_msg(xcomm_msg_t *msg) {
    if (msg == nullptr) return;
    // take_msg() assumes the full MI size for whatever it finds in the pool, so a message of
    // another size must not enter it.
    if (msg->payload_len == uint32_t(OST_MI_MSG_SIZE)) {
        std::lock_guard<std::mutex> lock(pool_mutex_);
        if (pool_.size() < kPoolKept) {
            pool_.push_back(msg);
            return;
        }
    }
    xcomm_free_msg(msg);
}

// The endpoint's allocation callback, called with the first bytes of an incoming message to choose
// where the rest goes. Full-size MI requests and replies get a pooled message; the others go to
// the library's allocator.
xcomm_msg_t *Server::pool_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged) {
    xcomm_hdr_t hdr;
    xcomm_hdr_decode(staged, &hdr);
    if (hdr.type == XCOMM_MSG_ACK || xcomm_hdr_payload_size(&hdr) != uint32_t(OST_MI_MSG_SIZE))
        return ost_mi_msg_alloc(endp, fd, staged);  // its checks and its log lines
    ost_mi_hdr_t mi;
    ost_mi_hdr_decode(staged + XCOMM_HDR_SIZE, &mi);
    if (mi.type != OST_MI_REQ && mi.type != OST_MI_REPLY) return ost_mi_msg_alloc(endp, fd, staged);
    // Static callbacks find their Server through user_ctx, which start() sets.
    return static_cast<Server *>(endp->user_ctx)->take_msg();
}

// Opens the store, sets up the endpoint and starts the loop thread, returning the first nonzero
// code. After a failure no thread runs, and the destructor copes with a half-finished start
// through started_ and joinable().
int Server::start() {
    int rc = store_.open(options_.db_path, options_.exclusive_db);
    if (rc != 0) return rc;
    if (options_.db_pages != 0) store_.limit_pages(options_.db_pages);
    for (const auto &[name, password] : options_.users) store_.add_user(name, password);
    for (const auto &share : options_.shares) store_.add_share(share);
    rc = xcomm_ctx_init(&ctx_);
    if (rc != 0) return rc;
    started_ = true;
    const std::string name = std::to_string(options_.port) + "@" + options_.addr;
    rc = xcomm_endp_init(&ctx_, &endp_, name.c_str(), 16, 64, htons(uint16_t(options_.port)));
    if (rc != 0) return rc;
    // pool_alloc() decodes both headers from the staged bytes, so both must have arrived before it
    // is called.
    endp_.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    endp_.alloc_cb = pool_alloc;
    endp_.user_ctx = this;
    endp_.xcomm_accept_cb = on_accept;
    // The daemon keeps one connection: its next request is waited for in the read itself,
    // not in a poll before it (run() alone selects and closes).
    endp_.waits_in_read = true;
    // Connection state is keyed by the fd pointer. Without this erase, a later connection at the
    // same address would inherit the login of the closed one.
    endp_.close_cb = [](xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
        static_cast<Server *>(endp->user_ctx)->conns_.erase(fd);
    };
    if (!options_.tls_dir.empty()) {
        rc = xcomm_ssl_initialize_config(options_.tls_dir.c_str(), &endp_);
        if (rc != 0) return rc;
        endp_.ssl_flags |= XCOMM_SSL_ON_LOOPBACK;
        if (options_.tls_required) endp_.ssl_flags |= XCOMM_SSL_REQUIRED;
    }
    // One pass without waiting, made on the caller's thread, so that an endpoint error comes back
    // from start() instead of being met only inside the loop. A timeout is the normal result while
    // no client is there.
    const timeval zero{0, 0};
    rc = xcomm_select(&ctx_, &endp_, &zero);
    if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
    // Started last: from here on the loop thread works with the store, the endpoint and the
    // connection table.
    thread_ = std::thread([this] { run(); });
    return 0;
}

// A nonzero return refuses the connection, which happens only to a client asking for TLS while
// refuse_tls is set. The lock is needed because set_faults() may be called from another thread.
int Server::on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    auto *self = static_cast<Server *>(endp->user_ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    return self->faults_.refuse_tls && fd->req_rpc_id == XCOMM_NEGOTIATE_TLS ? -1 : 0;
}

// Replaces the whole set of faults; nothing of the previous set is merged in.
void Server::set_faults(const Faults &faults) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_ = faults;
        faults_set_ = true;
        // A delayed reply remembers the generation it began with, so this change ends its wait at
        // once, even if the new settings equal the old ones.
        faults_generation_++;
    }
    faults_changed_.notify_all();
}

// Returns a copy made under the lock, since the loop thread goes on appending. It stays empty when
// keep_request_log is off.
std::vector<uint32_t> Server::request_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::map<uint32_t, uint64_t> Server::request_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::vector<std::string> Server::client_descriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return descriptions_;
}

// While the loop thread runs, the store is read on that thread: this call leaves a request and
// waits for run() to fill in report_. Without a running thread it reads the store directly.
Report Server::report() {
    if (!thread_.joinable()) return store_.report();
    std::unique_lock<std::mutex> lock(report_mutex_);
    report_wanted_ = true;
    report_ready_ = false;
    while (!report_ready_) {
        // The destructor does not notify report_done_, so the wait is cut into 50 ms slices to
        // notice the stop.
        if (stop_) throw std::runtime_error("the emulator stopped before its report");
        report_done_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return report_;
}

// Each pass first answers a waiting report() and then waits for one message. The 20 ms limit on
// that wait lets an idle loop notice a stop or a report request.
void Server::run() {
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(report_mutex_);
            if (report_wanted_) {
                report_ = store_.report();
                report_wanted_ = false;
                report_ready_ = true;
                report_done_.notify_all();
            }
        }
        xcomm_msg_t *msg = nullptr;
        const timeval limit{0, 20000};
        // A timeout and an error are treated alike: go round again and look at stop_.
        if (xcomm_endp_wait(&ctx_, &endp_, &msg, &limit, 0) != 0 || msg == nullptr) continue;
        if (msg->hdr.type == XCOMM_MSG_REQ && msg->status == XCOMM_MSG_DONE) {
            serve(msg);
        } else {
            give_msg(msg);  // a reply the client acknowledged
        }
    }
}

// Handles one request from decoding to sending and gives the request message back at the end. Runs
// on the loop thread, which is why rec_, reply_rec_, files_, dirs_ and conns_ are used without a
// lock.
void Server::serve(xcomm_msg_t *req) {
    // The MI request is decoded where it arrived; the reply is encoded straight into the
    // message that carries it (or, without one, into a buffer kept for it: the request is
    // still answered, its reply lost).
    mi_header_t hdr{};
    std::vector<uint8_t> &rec = rec_;
    // The MI request follows the transport's own MI header inside the payload.
    const mi_msg_desc_t *row = decode_request(static_cast<const uint8_t *>(req->sgl[0].addr) + OST_MI_HDR_SIZE,
                                              OST_MI_MAX_PAYLOAD, &hdr, &rec);
    // A copy taken under the lock, so one request sees one consistent set of faults even if
    // set_faults() is called midway.
    Faults faults;
    uint64_t generation = 0;
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (faults_set_) faults = faults_;
        generation = faults_generation_;
        // Requests that did not decode are counted here too, but not in counts_, which needs a
        // message id.
        served_++;
        if (row != nullptr) {
            counts_[row->id]++;
            if (options_.keep_request_log) log_.push_back(row->id);
        }
        // A negative close_after turns this off. With 2, the first two requests are answered and
        // the third finds served_ at 3, so its connection is closed unanswered, as are later ones
        // until the faults change.
        close = faults.close_after >= 0 && served_ > faults.close_after;
    }
    if (!close) {
        xcomm_msg_t *rsp = take_msg();
        uint8_t *wire = rsp != nullptr ? xcomm_msg_payload(rsp) : spare_wire_.data();
        uint8_t *payload = wire + OST_MI_HDR_SIZE;
        size_t used = 0;
        int16_t status = 0;
        if (row == nullptr) {
            // This error travels in the transport's MI header, not in a reply body: `used` stays 0
            // and the payload goes out as zeros.
            status = int16_t(-EBADMSG);  // not an MI request at all
        } else {
            used = answer(conns_[req->fd], row, hdr, rec.data(), payload);
            // The forced status replaces the reply after the request has been carried out: with
            // one set for MI_MKDIR the client is told of a failure, though the directory may well
            // have been made.
            if (auto it = faults.status.find(row->id); it != faults.status.end()) {
                mi_header_t rh{};
                rh.kind = MI_KIND_REPLY;
                rh.id = hdr.id;
                mi_status_reply_t st{it->second};
                used = mi_encode(payload, OST_MI_MAX_PAYLOAD, &rh, status_row()->xdr_reply, &st);
            }
        }
        // The bytes past the reply are zero, as in a fresh message.
        std::memset(payload + used, 0, OST_MI_MAX_PAYLOAD - used);
        ost_mi_head_encode(wire, faults.bad_ost_type ? 7 : OST_MI_REPLY, uint16_t(status));
        if (faults.slow_ms > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait releases the mutex, so set_faults() and the destructor can get in and end
            // the delay early. Other requests wait meanwhile, as this is the loop thread.
            faults_changed_.wait_for(lock, std::chrono::milliseconds(faults.slow_ms),
                                     [&] { return stop_ || faults_generation_ != generation; });
        }
        if (rsp != nullptr) {
            rsp->hdr.type = XCOMM_MSG_RSP;
            rsp->hdr.rpc_id = req->hdr.rpc_id;
            rsp->fd = req->fd;
            // Once sent, the message belongs to the transport and comes back through run(); after
            // a failed send it is still ours to return.
            if (xcomm_send_msg(&ctx_, &endp_, rsp) != 0) give_msg(rsp);
        }
    } else {
        // The endpoint's mutex is held across both the test and the close, so the connection
        // cannot change state between them.
        std::lock_guard<std::mutex> lock(*endp_.mutex);
        if (req->fd != nullptr && (req->fd->state & XCOMM_FD_ACTIVE)) xcomm_close(&endp_, req->fd);
    }
    release_request(row, &rec);
    give_msg(req);
}

// Dispatches one decoded request to its handler and encodes the reply at `reply`, returning the
// encoded size. Handlers fill a zeroed record and return a status; exceptions from the store
// become error statuses here.
size_t Server::answer(Conn &conn, const mi_msg_desc_t *row, const mi_header_t &hdr, void *rec,
                      uint8_t *reply) {
    mi_header_t rh{};
    rh.kind = MI_KIND_REPLY;
    rh.id = hdr.id;
    const uint32_t id = row->id;
    std::vector<uint8_t> &out = reply_rec_;
    // Zeroed, so pointers a handler did not set are null, which the XDR free pass at the end
    // relies on. The record has room for at least a status.
    out.assign(row->reply_size != 0 ? row->reply_size : sizeof(mi_status_reply_t), 0);
    int32_t status = kStatusFailed;
    try {
    if (id == MI_GET_VERSION || id == MI_CONFIG_GET_AUTH_ATTR || id == MI_AUTHENTICATE_CLIENT ||
        id == MI_IDENTIFY_CLIENT) {
        // These four messages are let through before the login, since the login is made of them.
        // The others need an authenticated connection and are refused before they reach the store.
        status = handle_session(conn, id, rec, out.data());
    } else if (!conn.authenticated) {
        status = MI_STS_EAUTH;
    } else if (id == MI_DSTX_SET_EXTENT || id == MI_DSTX_SET_EXTENT_2 || id == MI_DSTX_SET_EXTENT_3 ||
               id == MI_DSTX_GET_EXTENT || id == MI_DSTX_HOLD_TAG || id == MI_DSTX_DROP_TAG ||
               id == MI_CHECK_SPACE || id == MI_ADMIN_ALERT) {
        status = handle_extents(id, rec, out.data());
    } else {
        status = handle_names(id, rec, out.data());
    }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sorvel-appliance: request %#x failed: %s\n", id, e.what());
        // A database that could not grow is a full disk to the client, not a fault of its request.
        const auto *store = dynamic_cast<const StoreError *>(&e);
        status = store != nullptr && store->full() ? MI_STS_ENOSPC : kStatusFailed;
    }
    // Every named reply begins with its status; an error reply carries nothing else.
    if (status == kStatusFailed) {
        // What the store could not do is an error of this request, never the emulator's end.
        status = MI_STS_EINTERNAL;
    }
    size_t used;
    if (status != 0 || row->xdr_reply == nullptr) {
        mi_status_reply_t st{status};
        used = mi_encode(reply, OST_MI_MAX_PAYLOAD, &rh, status_row()->xdr_reply, &st);
    } else {
        // The status is the first field of the reply record, so it is copied to its start.
        std::memcpy(out.data(), &status, sizeof status);
        used = mi_encode(reply, OST_MI_MAX_PAYLOAD, &rh, row->xdr_reply, out.data());
        // Size 0 means the record could not be encoded, so the client gets a bare error status
        // instead of an empty reply.
        if (used == 0) {
            mi_status_reply_t st{MI_STS_EINTERNAL};
            used = mi_encode(reply, OST_MI_MAX_PAYLOAD, &rh, status_row()->xdr_reply, &st);
        }
    }
    // Done after errors as well, since a handler may have set strings before it failed. The row's
    // own routine is used, because the record has that row's layout even when only a status was
    // sent.
    if (row->xdr_reply != nullptr) {
        XDR xdrs{};
        xdrs.x_op = XDR_FREE;
        row->xdr_reply(&xdrs, out.data());
    }
    return used;
}

int32_t Server::handle_session(Conn &conn, uint32_t id, void *rec, void *out) {
    switch (id) {
    case MI_GET_VERSION: {
        auto *r = static_cast<mi_get_version_reply_t *>(out);
        // The protocol number goes in the upper 16 bits and 10 in the lower: protocol 3 gives
        // 0x0003000A.
        r->version = int32_t(uint32_t(options_.protocol) << 16 | 10u);
        return 0;
    }
    case MI_CONFIG_GET_AUTH_ATTR: {
        auto *r = static_cast<mi_config_get_auth_attr_reply_t *>(out);
        // The challenge is kept with the connection, as MI_AUTHENTICATE_CLIENT must compute its
        // digest over the same bytes.
        if (RAND_bytes(conn.challenge, sizeof conn.challenge) != 1) return MI_STS_EINTERNAL;
        r->attr.kind = 1;
        std::memcpy(r->attr.challenge, conn.challenge, sizeof conn.challenge);
        return 0;
    }
    case MI_AUTHENTICATE_CLIENT: {
        auto *q = static_cast<mi_authenticate_client_req_t *>(rec);
        std::string password;
        // Cleared before anything is checked, so a failed second login also takes away the rights
        // of the first.
        conn.authenticated = false;
        // An unknown user gets the same status as a wrong password, so the reply does not tell
        // which it was.
        if (!store_.password_of(q->user_name, &password)) return MI_STS_EAUTH;
        bool ok;
        // Kind 1 proves the password with a digest over the challenge; for other kinds the
        // password itself is compared.
        if (q->kind == 1) {
            uint8_t digest[16];
            expected_digest(password, conn.challenge, digest);
            // Compares in constant time, so the duration does not show how many leading bytes
            // matched.
            ok = CRYPTO_memcmp(digest, q->digest, sizeof digest) == 0;
        } else {
            ok = password == q->password;
        }
        // A challenge answers one authentication.
        RAND_bytes(conn.challenge, sizeof conn.challenge);
        conn.authenticated = ok;
        return ok ? 0 : MI_STS_EAUTH;
    }
    default: {  // MI_IDENTIFY_CLIENT
        // client_descriptions() may read the list from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        descriptions_.push_back(static_cast<mi_identify_client_req_t *>(rec)->description);
        return 0;
    }
    }
}

// Serves the messages about names, attributes and directories. Paths are turned into store keys
// first; open files are known by handle, which files_ maps to the number of the name.
int32_t Server::handle_names(uint32_t id, void *rec, void *out) {
    std::string key, key2;
    Attr a;
    // The length check comes first, so an overlong name gives ENAMETOOLONG; a path for which the
    // store has no key gives ENOENT.
    auto path_key = [&](const char *mi_path, std::string *k) -> int32_t {
        if (int32_t rc = check_names(mi_path); rc != 0) return rc;
        return store_.key_of(mi_path, k) ? 0 : ENOENT;
    };
    // The name number of a path-or-handle target; *looked_up tells that a path's lookup left
    // the name's attributes in `a`.
    bool looked_up = false;
    auto target_ino = [&](const mi_path_or_handle_t &t, uint64_t *ino) -> int32_t {
        if (t.by_handle != 0) {
            auto it = files_.find(t.handle);
            if (it == files_.end()) return EBADF;
            *ino = it->second;
            return 0;
        }
        if (int rc = path_key(t.path, &key); rc != 0) return rc;
        if (int rc = store_.lookup(key, &a); rc != 0) return rc;
        *ino = a.ino;
        looked_up = true;
        return 0;
    };
    uint64_t ino = 0;
    int32_t rc;
    switch (id) {
    case MI_OPEN_FILE_V2: {
        auto *q = static_cast<mi_open_file_v2_req_t *>(rec);
        auto *r = static_cast<mi_open_file_v2_reply_t *>(out);
        if ((rc = path_key(q->path, &key)) != 0) return rc;
        if (q->access & kOpenCreate) {
            rc = store_.create(key, KIND_FILE, q->mode, q->uid, q->gid, "", q->access & kOpenExclusive, &ino);
        } else {
            rc = store_.lookup(key, &a);
            ino = a.ino;
            // Opening a directory without the create bit is refused; directories are read through
            // MI_OPEN_DIR.
            if (rc == 0 && a.kind == KIND_DIR) rc = EISDIR;
        }
        if (rc != 0) return rc;
        // Files and directories draw on the same counter, so a number does not stand for one of
        // each, and a closed handle is not handed out again.
        r->handle = next_handle_++;
        r->flags = options_.open_flags;
        files_[r->handle] = ino;
        return 0;
    }
    case MI_CLOSE_FILE:
        // erase() returns how many entries it removed, so closing a handle twice gives EBADF the
        // second time.
        return files_.erase(static_cast<mi_file_handle_req_t *>(rec)->handle) != 0 ? 0 : EBADF;
    case MI_FSYNC:
        // Only checks that the handle is open; nothing is flushed here.
        return files_.count(static_cast<mi_fsync_req_t *>(rec)->handle) != 0 ? 0 : EBADF;
    case MI_MKDIR: {
        auto *q = static_cast<mi_mkdir_req_t *>(rec);
        if ((rc = path_key(q->path, &key)) != 0) return rc;
        return store_.create(key, KIND_DIR, q->mode, q->uid, q->gid, "", true, &ino);
    }
    case MI_RMDIR:
    case MI_UNLINK:
        if ((rc = path_key(static_cast<mi_path_req_t *>(rec)->path, &key)) != 0) return rc;
        return store_.remove(key, id == MI_RMDIR);
    case MI_RENAME: {
        auto *q = static_cast<mi_rename_req_t *>(rec);
        // Both paths must resolve before the store is asked to change anything.
        if ((rc = path_key(q->old_path, &key)) != 0 || (rc = path_key(q->new_path, &key2)) != 0) return rc;
        return store_.rename(key, key2);
    }
    case MI_STAT: {
        if ((rc = target_ino(static_cast<mi_stat_req_t *>(rec)->target, &ino)) != 0) return rc;
        // A path's lookup has just read the attributes; a handle's name is read by number.
        if (!looked_up && (rc = store_.lookup_ino(ino, &a)) != 0) return rc;
        fill_stat(a, &static_cast<mi_stat_reply_t *>(out)->attributes);
        return 0;
    }
    case MI_SET_ATTR: {
        auto *q = static_cast<mi_set_attr_req_t *>(rec);
        if ((rc = target_ino(q->target, &ino)) != 0) return rc;
        const Time atime{q->atime.seconds, q->atime.nanoseconds}, mtime{q->mtime.seconds, q->mtime.nanoseconds};
        // A null pointer marks an attribute the client did not ask to set. The times were
        // converted to locals above because their addresses are passed.
        return store_.set_attr(ino, q->set_mode ? &q->mode : nullptr, q->set_uid ? &q->uid : nullptr,
                               q->set_gid ? &q->gid : nullptr, q->set_atime ? &atime : nullptr,
                               q->set_mtime ? &mtime : nullptr);
    }
    case MI_TRUNCATE: {
        auto *q = static_cast<mi_truncate_req_t *>(rec);
        if ((rc = target_ino(q->target, &ino)) != 0) return rc;
        return store_.truncate(ino, q->size);
    }
    case MI_SYMLINK: {
        auto *q = static_cast<mi_symlink_req_t *>(rec);
        if ((rc = path_key(q->link_path, &key)) != 0) return rc;
        return store_.create(key, KIND_SYMLINK, 0777, q->uid, q->gid, q->content, true, &ino);
    }
    case MI_READLINK: {
        if ((rc = path_key(static_cast<mi_path_req_t *>(rec)->path, &key)) != 0) return rc;
        if ((rc = store_.lookup(key, &a)) != 0) return rc;
        // The same error readlink(2) gives for a name that is not a symlink.
        if (a.kind != KIND_SYMLINK) return EINVAL;
        static_cast<mi_readlink_reply_t *>(out)->content = dup_string(a.target);
        return 0;
    }
    case MI_STATFS: {
        if ((rc = path_key(static_cast<mi_path_req_t *>(rec)->path, &key)) != 0) return rc;
        auto *r = static_cast<mi_statfs_reply_t *>(out);
        r->bsize = r->frsize = 4096;
        // UINT64_MAX stands for no quota and is shown to the client as 2^50 bytes, which is 2^38
        // blocks of 4096.
        const uint64_t quota = options_.quota == UINT64_MAX ? (uint64_t(1) << 50) : options_.quota;
        const uint64_t used = store_.used_bytes();
        r->blocks = quota / 4096;
        // Usage can reach or pass the quota, and the unsigned difference would then wrap, so the
        // test comes first. With a quota of 1048576 and 5000 bytes used, 254 of the 256 blocks are
        // free.
        r->bfree = r->bavail = used < quota ? (quota - used) / 4096 : 0;
        r->files = r->ffree = r->favail = 1 << 20;
        r->namemax = kNameMax;
        return 0;
    }
    case MI_OPEN_DIR: {
        if ((rc = path_key(static_cast<mi_path_req_t *>(rec)->path, &key)) != 0) return rc;
        DirListing listing;
        // The listing is fixed now; later changes do not show in it.
        if ((rc = store_.list(key, &listing.entries)) != 0) return rc;
        const uint64_t handle = next_handle_++;
        dirs_[handle] = std::move(listing);
        static_cast<mi_open_dir_reply_t *>(out)->handle = handle;
        return 0;
    }
    case MI_CLOSE_DIR:
        return dirs_.erase(static_cast<mi_dir_handle_req_t *>(rec)->handle) != 0 ? 0 : EBADF;
    // The client walks the fixed listing by offset. With 25 entries and a large count, offsets 0,
    // 10 and 20 return 10, 10 and 5 entries and the next offsets 10, 20 and 0.
    case MI_READ_DIR: {
        auto *q = static_cast<mi_read_dir_req_t *>(rec);
        auto *r = static_cast<mi_read_dir_reply_t *>(out);
        auto it = dirs_.find(q->handle);
        if (it == dirs_.end()) return EBADF;
        bool loop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop = faults_.status6_loop;
        }
        const auto &entries = it->second.entries;
        // An offset equal to the size is still valid and gives an empty batch. This test also
        // keeps the subtraction below from wrapping.
        if (loop || q->offset > entries.size()) return kStatusPastEnd;
        uint64_t n = std::min<uint64_t>({uint64_t(kListBatch), uint64_t(q->count), uint64_t(entries.size() - q->offset)});
        // A batch of long names is cut to what the payload holds.
        size_t wire = MI_HEADER_WIRE_SIZE + 16;
        for (uint64_t i = 0; i < n; i++) {
            wire += entry_wire_size(entries[q->offset + i].first);
            // Lowering n to i leaves out the entry that did not fit and ends the loop. At least
            // one entry is kept, since an empty batch would not move the client forward.
            if (wire > OST_MI_MAX_PAYLOAD) n = std::max<uint64_t>(i, 1);
        }
        // Allocated with calloc because the XDR free pass in answer() releases the array and the
        // names in it.
        r->entries = static_cast<mi_dir_entry_t *>(calloc(n, sizeof(mi_dir_entry_t)));
        r->entries_len = uint32_t(n);
        for (uint64_t i = 0; i < n; i++) {
            r->entries[i].name = dup_string(entries[q->offset + i].first);
            fill_stat(entries[q->offset + i].second, &r->entries[i].attributes);
        }
        // The batch that reaches the end says so with next offset 0, as the appliance does.
        r->next_offset = q->offset + n < entries.size() ? q->offset + n : 0;
        return 0;
    }
    default:
        return MI_STS_ENOTSUP;
    }
}

// Serves the messages that work on an open file's extents and tags, and also the space check and
// the alert. All of them need a handle from MI_OPEN_FILE_V2 and give EBADF without one.
int32_t Server::handle_extents(uint32_t id, void *rec, void *out) {
    auto file = [&](uint64_t handle, uint64_t *ino) -> int32_t {
        auto it = files_.find(handle);
        if (it == files_.end()) return EBADF;
        *ino = it->second;
        return 0;
    };
    uint64_t ino = 0;
    int32_t rc;
    switch (id) {
    case MI_DSTX_SET_EXTENT:
    case MI_DSTX_SET_EXTENT_2:
    case MI_DSTX_SET_EXTENT_3: {
        auto *q = static_cast<mi_dstx_set_extent_req_t *>(rec);
        if ((rc = file(q->handle, &ino)) != 0) return rc;
        ExtentStats stats;
        // The three messages share one record, but for the first the statistics are taken from
        // other fields: the length counts as input and actual_sent as unique bytes.
        stats.input_bytes = id == MI_DSTX_SET_EXTENT ? q->length : q->input_bytes;
        stats.unique_bytes = id == MI_DSTX_SET_EXTENT ? q->actual_sent : q->unique_after_compression;
        return store_.set_extent(ino, q->image_offset, q->length, q->tag, q->tag_offset, stats);
    }
    case MI_DSTX_GET_EXTENT: {
        auto *q = static_cast<mi_dstx_get_extent_req_t *>(rec);
        auto *r = static_cast<mi_dstx_get_extent_reply_t *>(out);
        if ((rc = file(q->handle, &ino)) != 0) return rc;
        std::string tag;
        // The store fills a std::string, while the reply needs a malloc'd copy, which is made only
        // once the lookup has succeeded.
        if ((rc = store_.get_extent(ino, q->image_offset, &tag, &r->blob_offset, &r->length)) != 0) return rc;
        r->tag = dup_string(tag);
        return 0;
    }
    case MI_DSTX_HOLD_TAG:
    case MI_DSTX_DROP_TAG: {
        auto *q = static_cast<mi_dstx_tag_req_t *>(rec);
        if ((rc = file(q->handle, &ino)) != 0) return rc;
        return id == MI_DSTX_HOLD_TAG ? store_.hold_tag(ino, q->tag) : store_.drop_tag(ino, q->tag);
    }
    case MI_CHECK_SPACE: {
        if ((rc = file(static_cast<mi_file_handle_req_t *>(rec)->handle, &ino)) != 0) return rc;
        // 256 MiB must be free for the check to succeed. With a quota of 300 MiB, 44 MiB in use
        // passes and 45 MiB gives MI_STS_ENOSPC. Usage is compared with the quota first so that
        // the subtraction cannot wrap.
        constexpr uint64_t kMaxBlob = uint64_t(256) << 20;
        const uint64_t used = store_.used_bytes();
        return used <= options_.quota && options_.quota - used >= kMaxBlob ? 0 : MI_STS_ENOSPC;
    }
    default: {  // MI_ADMIN_ALERT
        auto *q = static_cast<mi_admin_alert_req_t *>(rec);
        if ((rc = file(q->handle, &ino)) != 0) return rc;
        // The alert is stored against the number of the open file, so one sent with an unknown
        // handle is refused and not recorded.
        store_.add_alert(ino, q->process_id, q->duration_s, q->text, q->type);
        return 0;
    }
    }
}

}  // namespace appliance
