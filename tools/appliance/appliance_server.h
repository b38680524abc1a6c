// The appliance emulator's MI service: an xcomm server endpoint (plain or TLS) answering ost_mi
// requests with the MI message table, over the SQLite store. Test and demo code.
//
// The named messages the daemon sends are answered; the other rows of the table are refused
// with MI_STS_ENOTSUP. Requests are served one at a time on the server's thread; the fault
// settings and the request log may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance_store.h"
#include "mi_comm.h"
#include "ost_mi.h"
#include "xcomm.h"

namespace appliance {

// Faults injected into the service.
struct Faults {
    int close_after = -1;                // close the connection instead of the Nth request on (from 1)
    std::map<uint32_t, int32_t> status;  // the reply status of chosen messages
    int slow_ms = 0;                     // delay before each reply (cut short by a change of faults)
    bool status6_loop = false;           // MI_READ_DIR answers status 6 at every offset
    bool bad_ost_type = false;           // replies carry an ost_mi type that is not a reply
    bool refuse_tls = false;             // connections asking for TLS are dropped at negotiation
};

// Reads fault settings from control text, one per line: "close_after N", "status ID VALUE"
// (numbers in C notation, 0x... allowed), "slow_ms N", "status6_loop 0|1", "bad_ost_type 0|1",
// "refuse_tls 0|1";
// "clear" starts again from no faults. Returns false (with the line in *bad) at a line it
// does not know; the lines before it are applied to *faults.
bool parse_faults(const std::string &text, Faults *faults, std::string *bad);

struct Options {
    std::string addr = "127.0.0.1";
    int port = 10002;
    std::string tls_dir;             // empty: plain
    bool tls_required = false;       // with tls_dir: clients that do not ask for TLS are refused
    std::string db_path;
    int protocol = 9;                // MI protocol of the version reply
    uint64_t quota = UINT64_MAX;     // bytes MI_CHECK_SPACE allows
    uint32_t open_flags = 0;         // storage bits (0x02, 0x04, 0x08) of open replies
    std::vector<std::pair<std::string, std::string>> users;  // added at start: name, password
    std::vector<std::string> shares;                          // added at start
    bool keep_request_log = true;    // every request's identifier, in order (for tests); the
                                     // counts per message are kept in any case
    bool exclusive_db = true;        // the database is the server's alone while it runs
                                     // (Store::open); report() reads it through the server
    uint64_t db_pages = 0;           // the most pages the database may take (0: no limit),
                                     // to see a full disk (Store::limit_pages)
};

// Decodes an ost_mi request payload: the MI header and, for a row of the table with a request
// routine, the record (allocated with the row's size; release with release_request). Returns
// the row, or null when the header or the record do not decode or the identifier is unknown.
const mi_msg_desc_t *decode_request(const uint8_t *payload, size_t size, mi_header_t *hdr,
                                    std::vector<uint8_t> *rec);
void release_request(const mi_msg_desc_t *row, std::vector<uint8_t> *rec);

class Server {
 public:
    explicit Server(Options options);
    ~Server();  // stops the thread and closes every connection

    // Opens the store, adds the users and shares of the options and starts listening. 0, or a
    // negative XM code / positive errno.
    int start();
    // The store; the caller may use it only while the server is stopped or not yet started.
    Store &store() { return store_; }

    void set_faults(const Faults &faults);
    // Identifiers of the requests served so far, in order (empty unless keep_request_log).
    std::vector<uint32_t> request_log();
    // Requests served so far per message identifier.
    std::map<uint32_t, uint64_t> request_counts();
    // What the store holds now, read on the server's thread between two requests while it
    // runs (the database is its alone), else directly.
    Report report();
    // The client descriptions received with MI_IDENTIFY_CLIENT.
    std::vector<std::string> client_descriptions();

 private:
    struct Conn {
        bool authenticated = false;
        uint8_t challenge[64] = {};
    };
    struct DirListing {
        std::vector<std::pair<std::string, Attr>> entries;
    };

    void run();
    void serve(xcomm_msg_t *req);
    // Messages of one ost_mi size come from and go back to a small pool, so that a request
    // and its reply allocate nothing: the alloc callback of the endpoint (the checks of
    // ost_mi_msg_alloc, then a pooled message), and the end of a message the server is done with.
    static xcomm_msg_t *pool_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const uint8_t *staged);
    xcomm_msg_t *take_msg();
    void give_msg(xcomm_msg_t *msg);
    // Accept callback: refuses a TLS negotiation while the refuse_tls fault is set.
    static int on_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
    // Answers one decoded request into the reply payload; returns the bytes encoded there.
    size_t answer(Conn &conn, const mi_msg_desc_t *row, const mi_header_t &hdr, void *rec,
                  uint8_t *reply);
    int32_t handle_session(Conn &conn, uint32_t id, void *rec, void *out);
    int32_t handle_names(uint32_t id, void *rec, void *out);
    int32_t handle_extents(uint32_t id, void *rec, void *out);

    Options options_;
    Store store_;
    xcomm_ctx_t ctx_;
    xcomm_endp_t endp_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;  // faults, request log, descriptions
    Faults faults_;
    bool faults_set_ = false;  // faults_ copied per request only once some were set
    // A reply held back by slow_ms goes out once the faults change or the server stops, so
    // that a test may stall replies for long and still end at once.
    uint64_t faults_generation_ = 0;
    std::condition_variable faults_changed_;
    std::vector<uint32_t> log_;
    std::map<uint32_t, uint64_t> counts_;
    std::vector<std::string> descriptions_;
    int served_ = 0;
    std::map<const xcomm_fd_t *, Conn> conns_;
    std::map<uint64_t, uint64_t> files_;  // open handle -> name number
    std::map<uint64_t, DirListing> dirs_;
    uint64_t next_handle_ = 1;
    // Kept from request to request on the server's thread.
    std::vector<uint8_t> rec_;        // the decoded request record
    std::vector<uint8_t> reply_rec_;  // the reply record before encoding
    std::vector<uint8_t> spare_wire_ = std::vector<uint8_t>(OST_MI_MSG_SIZE);  // a reply without a message
    // report(): asked for from another thread, answered by run() between requests.
    std::mutex report_mutex_;
    std::condition_variable report_done_;
    bool report_wanted_ = false;
    bool report_ready_ = false;
    Report report_;
    std::mutex pool_mutex_;
    std::vector<xcomm_msg_t *> pool_;
};

}  // namespace appliance
