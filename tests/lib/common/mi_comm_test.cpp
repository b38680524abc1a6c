// MI messages: wire layouts, the table, and miSendRequest against an xcomm test server.
#include "mi_comm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"

namespace mi_comm_test {

using namespace xmtest;

namespace {

// Serves MI: the last request payload is kept; `answer` fills the reply payload.
class MiPeer {
 public:
    using Answer = std::function<void(const mi_header_t &req, uint8_t *payload)>;
    // The handler captures `this`, so the peer must stay at one address while the server runs. It
    // stores the payload, decodes its header for `answer`, and lets `answer` write straight into
    // the reply that the server then sends.
    explicit MiPeer(Answer answer)
        : answer_(std::move(answer)),
          server_([this](const ost_mi_hdr_t &req, ost_mi_hdr_t &reply) {
              // The lock is held until the handler returns, so it also covers `answer_`. An answer
              // that called `last()` would deadlock on this non-recursive mutex.
              std::lock_guard<std::mutex> lock(mutex_);
              last_.assign(req.payload, req.payload + sizeof req.payload);
              mi_header_t hdr{};
              mi_decode_header(req.payload, sizeof req.payload, &hdr);
              answer_(hdr, reply.payload);
              return MiServer::Action::Reply;
          }) {
        ostc_ = ost_mi_client("127.0.0.1", server_.port(), nullptr, LogCapture::session_cb, "", 0, &err_);
    }
    // The destructor body runs before the members are destroyed, so the client session ends while
    // its server still exists.
    ~MiPeer() { ost_mi_client_free(ostc_); }
    ost_mi_client_t *session() const { return ostc_; }
    int requests() const { return server_.requests(); }
    // Returns a copy taken under the lock, so a test can inspect it while a later request replaces
    // `last_`.
    std::vector<uint8_t> last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

 private:
    Answer answer_;
    std::mutex mutex_;
    std::vector<uint8_t> last_;
    // Declared after `answer_`, `mutex_` and `last_`, which its handler uses: they are built
    // before the server starts and destroyed after it is gone. Moving it above them would break
    // that.
    MiServer server_;
    int err_ = 0;
    ost_mi_client_t *ostc_ = nullptr;
};

// Writes a reply header and record into the payload.
template <typename T>
void put_reply(uint8_t *payload, int32_t kind, int32_t id, bool_t (*routine)(XDR *, T *), T *rec) {
    // Taking the routine as a function on `T *` makes the compiler check that it matches the
    // record; the cast to the generic type comes after that. A failed assertion here leaves this
    // helper, not the calling test.
    mi_header_t hdr{};
    hdr.kind = kind;
    hdr.id = id;
    ASSERT_GT(mi_encode(payload, 4096, &hdr, reinterpret_cast<mi_xdr_proc_t>(routine), rec), 0u);
}

// Reads a big-endian XDR word. Copying the bytes first avoids an unaligned access.
uint32_t be32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

}  // namespace

TEST(MiTable, HoldsFiftyEightDistinctRowsInOrder) {
    std::set<uint32_t> ids;
    for (size_t i = 0; i < MI_MSG_COUNT; i++) {
        ids.insert(mi_msg_table[i].id);
        EXPECT_EQ(mi_msg_table[i].version, 9u);
        if (i > 0) {
            // Strictly ascending ids rule out duplicates as well as a wrong order.
            EXPECT_LT(mi_msg_table[i - 1].id, mi_msg_table[i].id);
        }
    }
    EXPECT_EQ(ids.size(), MI_MSG_COUNT);
    // A row may lack one direction: its routine is then null while the row itself is still found.
    // An id without a row gives a null row instead.
    EXPECT_EQ(mi_msg_find(MI_IDENTIFY_CLIENT)->xdr_reply, nullptr);
    EXPECT_EQ(mi_msg_find(0x20000003)->xdr_request, nullptr);
    EXPECT_EQ(mi_msg_find(0x20000004), nullptr);
}

// A zero body decodes in every layout (empty strings, zero counts, kind-0 unions) and
// encodes back to the same bytes.
TEST(MiTable, EveryLayoutRoundTripsAZeroBody) {
    std::vector<uint8_t> zeros(4096, 0);
    for (const auto &row : mi_msg_table) {
        // The record is raw bytes of the size the row states, so a size smaller than the routine's
        // struct would let decoding write past the vector.
        for (auto [routine, size] : {std::pair{row.xdr_request, row.request_size},
                                     std::pair{row.xdr_reply, row.reply_size}}) {
            if (routine == nullptr) continue;
            SCOPED_TRACE(row.id);
            std::vector<uint8_t> rec(size, 0);
            mi_header_t hdr{};
            ASSERT_TRUE(mi_decode(zeros.data(), zeros.size(), &hdr, routine, rec.data()));
            // The non-zero fill exposes bytes that the encoder counts as used but never wrote.
            std::vector<uint8_t> out(4096, 0xEE);
            const size_t used = mi_encode(out.data(), out.size(), &hdr, routine, rec.data());
            ASSERT_GE(used, MI_HEADER_WIRE_SIZE + 4);
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + long(used), [](uint8_t b) { return b == 0; }));
            // With XDR_FREE the routine walks the record and releases what decoding allocated. No
            // stream is read or written, so a zeroed XDR is enough.
            XDR release{};
            release.x_op = XDR_FREE;
            routine(&release, rec.data());
        }
    }
}

// A server reads the header first and then the record behind it; a body cut anywhere is
// refused with nothing left allocated.
TEST(MiTable, BodyDecodesBehindAHeaderReadFirst) {
    std::string old_path = "generic:/share/a", new_path = "generic:/share/" + std::string(300, 'b');
    mi_rename_req_t req{old_path.data(), new_path.data()};
    mi_header_t hdr{};
    hdr.kind = MI_KIND_REQUEST;
    hdr.id = MI_RENAME;
    const mi_xdr_proc_t routine = mi_msg_find(MI_RENAME)->xdr_request;
    std::vector<uint8_t> wire(4096, 0);
    const size_t used = mi_encode(wire.data(), wire.size(), &hdr, routine, &req);
    ASSERT_GT(used, MI_HEADER_WIRE_SIZE);
    mi_header_t got{};
    ASSERT_TRUE(mi_decode_header(wire.data(), used, &got));
    EXPECT_EQ(got.id, int32_t(MI_RENAME));
    // The message takes 376 bytes: a 36-byte header, 4 + 16 for the old path, and 4 + 316 for the
    // new one, whose 315 characters are padded by one. So `used - 1` loses just a padding byte and
    // must still fail, while the full buffer passes with zeros trailing. The other sizes end after
    // the first count, after the header, and inside the header.
    for (size_t size : {used, wire.size(), used - 1, MI_HEADER_WIRE_SIZE + 4, MI_HEADER_WIRE_SIZE, size_t(3)}) {
        SCOPED_TRACE(size);
        mi_rename_req_t rec{};
        const bool whole = size >= used;
        ASSERT_EQ(mi_decode_body(wire.data(), size, routine, &rec), whole);
        // A refused record is not freed here, so memory left behind by the failed decode would be
        // a leak.
        if (!whole) continue;
        EXPECT_EQ(std::string(rec.old_path), old_path);
        EXPECT_EQ(std::string(rec.new_path), new_path);
        XDR release{};
        release.x_op = XDR_FREE;
        routine(&release, &rec);
    }
}

TEST(MiSendRequest, RmdirRequestIsHeaderCountAndPaddedPath) {
    MiPeer peer([](const mi_header_t &req, uint8_t *payload) {
        mi_status_reply_t r{0};
        put_reply(payload, MI_KIND_REPLY, req.id, xdr_mi_status_reply_t, &r);
    });
    struct Case {
        const char *path;
        size_t used;
    };
    // Header and count take 40 bytes. The 12-character path needs no padding and ends at 52; the
    // 13-character one is padded to 16 and ends at 56.
    for (Case c : {Case{"generic:/s/d", 52}, Case{"generic:/s/dd", 56}}) {
        char path[260];
        std::snprintf(path, sizeof path, "%s", c.path);
        mi_path_req_t req{path};
        mi_status_reply_t reply{};
        ASSERT_EQ(miSendRequest(peer.session(), MI_RMDIR, &req, &reply), 0);
        mi_free_reply(MI_RMDIR, &reply);
        std::vector<uint8_t> wire = peer.last();
        // The whole fixed-size payload travels, however short the encoded request is.
        ASSERT_EQ(wire.size(), 4096u);
        EXPECT_EQ(be32(&wire[16]), 0u);  // kind
        EXPECT_EQ(be32(&wire[20]), MI_RMDIR);
        EXPECT_EQ(be32(&wire[36]), std::strlen(c.path));
        EXPECT_EQ(std::memcmp(&wire[40], c.path, std::strlen(c.path)), 0);
        // Covers the padding and the unused rest of the payload, so no stale memory may go out
        // with a request.
        EXPECT_TRUE(std::all_of(wire.begin() + long(40 + std::strlen(c.path)), wire.end(),
                                [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(40 + ((std::strlen(c.path) + 3) & ~size_t(3)), c.used);
    }
}

TEST(MiSendRequest, RefusesBeforeSending) {
    MiPeer peer([](const mi_header_t &, uint8_t *) {});
    mi_status_reply_t reply{};
    mi_identify_client_req_t identify{const_cast<char *>("x, Windows")};
    mi_path_req_t null_path{nullptr};
    EXPECT_EQ(miSendRequest(nullptr, MI_RMDIR, &null_path, &reply), EINVAL);
    EXPECT_EQ(miSendRequest(peer.session(), 0x20000004, &null_path, &reply), EBADMSG);
    // This message has no reply layout, so passing a reply record is an error; the caller must
    // pass null.
    EXPECT_EQ(miSendRequest(peer.session(), MI_IDENTIFY_CLIENT, &identify, &reply), EINVAL);
    EXPECT_EQ(miSendRequest(peer.session(), MI_RMDIR, nullptr, &reply), EINVAL);
    // Here the record exists but its string is null, so the failure comes from encoding and gives
    // the same code as a request that is too long.
    EXPECT_EQ(miSendRequest(peer.session(), MI_RMDIR, &null_path, &reply), ERANGE);
    EXPECT_EQ(peer.requests(), 0);
}

TEST(MiSendRequest, IdentifyClientDecodesNothing) {
    // Fills the header fields with ones too, so a success shows that the reply was not checked
    // against the request.
    MiPeer peer([](const mi_header_t &, uint8_t *payload) { std::memset(payload, 0xFF, 4096); });
    mi_identify_client_req_t identify{const_cast<char *>("host, Windows 6.1")};
    EXPECT_EQ(miSendRequest(peer.session(), MI_IDENTIFY_CLIENT, &identify, nullptr), 0);
    EXPECT_EQ(peer.requests(), 1);
}

TEST(MiSendRequest, ReplyOfWrongKindOrIdLeavesRecordUntouched) {
    struct Case {
        int32_t kind;
        int32_t id;
    };
    // Each case spoils one header field and keeps the other right. The record behind it is well
    // formed, so the header alone must cause the refusal.
    for (Case c : {Case{MI_KIND_REQUEST, int32_t(MI_GET_VERSION)}, Case{MI_KIND_REPLY, int32_t(MI_STAT)}}) {
        MiPeer peer([c](const mi_header_t &, uint8_t *payload) {
            mi_get_version_reply_t r{0, 0x000b000a};
            put_reply(payload, c.kind, c.id, xdr_mi_get_version_reply_t, &r);
        });
        mi_get_version_req_t req{const_cast<char *>(""), 9, 11, 0xa000b};
        // The starting values differ from the 0 and 0x000b000a in the reply, so a write to either
        // field would show.
        mi_get_version_reply_t reply{77, 78};
        EXPECT_EQ(miSendRequest(peer.session(), MI_GET_VERSION, &req, &reply), EBADMSG);
        EXPECT_EQ(reply.status, 77);
        EXPECT_EQ(reply.version, 78);
        mi_free_reply(MI_GET_VERSION, &reply);
    }
}

TEST(MiSendRequest, DecodesAReplyAndFreesIt) {
    MiPeer peer([](const mi_header_t &req, uint8_t *payload) {
        // The entries live on the handler's stack, which is enough because `put_reply` encodes
        // them before the handler returns.
        mi_dir_entry_t entries[2] = {};
        entries[0].name = const_cast<char *>("a");
        entries[1].name = const_cast<char *>("bcdef");
        entries[1].attributes.size = 12345;
        mi_read_dir_reply_t r{0, 7, 2, entries};
        put_reply(payload, MI_KIND_REPLY, req.id, xdr_mi_read_dir_reply_t, &r);
    });
    mi_read_dir_req_t req{5, 0, 10};
    mi_read_dir_reply_t reply{};
    ASSERT_EQ(miSendRequest(peer.session(), MI_READ_DIR, &req, &reply), 0);
    EXPECT_EQ(reply.next_offset, 7u);
    ASSERT_EQ(reply.entries_len, 2u);
    // The second entry comes out right only if the first one's padded name and attributes were
    // consumed exactly.
    EXPECT_STREQ(reply.entries[1].name, "bcdef");
    EXPECT_EQ(reply.entries[1].attributes.size, 12345u);
    mi_free_reply(MI_READ_DIR, &reply);
    EXPECT_EQ(reply.entries, nullptr);
    EXPECT_EQ(reply.entries_len, 0u);
}

TEST(MiSendRequest, EmptyDirectoryBatchAllocatesNothing) {
    MiPeer peer([](const mi_header_t &req, uint8_t *payload) {
        mi_read_dir_reply_t r{6, 0, 0, nullptr};
        put_reply(payload, MI_KIND_REPLY, req.id, xdr_mi_read_dir_reply_t, &r);
    });
    mi_read_dir_req_t req{5, 100, 10};
    mi_read_dir_reply_t reply{};
    ASSERT_EQ(miSendRequest(peer.session(), MI_READ_DIR, &req, &reply), 0);
    // The return value covers the exchange, not the operation: a non-zero status from the server
    // still arrives with a return of 0, so callers must check both.
    EXPECT_EQ(reply.status, 6);
    EXPECT_EQ(reply.entries, nullptr);
    mi_free_reply(MI_READ_DIR, &reply);
}

// Counts that the bytes left cannot hold fail decoding before anything is allocated.
TEST(MiSendRequest, OversizedCountsGiveERANGE) {
    struct Case {
        uint32_t id;
        uint32_t count;  // written behind the status (and the next offset for MI_READ_DIR)
    };
    // For MI_READLINK the count sits at 40, leaving 4096 - 44 = 4052 bytes; 4096 - 40 - 3 = 4053
    // is one too many. For MI_READ_DIR it sits at 48, leaving 4044 bytes, too few for 100 entries.
    // Multiplying 0x7FFFFFFF by an entry's size would overflow 32 bits.
    for (Case c : {Case{MI_READLINK, 0xFFFFFFF0u}, Case{MI_READLINK, 4096 - 40 - 3},
                   Case{MI_READ_DIR, 0x7FFFFFFFu}, Case{MI_READ_DIR, 100}}) {
        SCOPED_TRACE(c.count);
        MiPeer peer([c](const mi_header_t &req, uint8_t *payload) {
            mi_status_reply_t r{0};
            put_reply(payload, MI_KIND_REPLY, req.id, xdr_mi_status_reply_t, &r);
            // The count is patched in by hand because encoding a record with such a count would
            // need the data to go with it. The 8-byte next offset moves it from 40 to 48 for
            // MI_READ_DIR.
            const size_t at = c.id == MI_READ_DIR ? 48 : 40;
            const uint32_t n = htonl(c.count);
            std::memcpy(payload + at, &n, 4);
        });
        char path[] = "generic:/s/l";
        mi_path_req_t preq{path};
        mi_read_dir_req_t dreq{1, 0, 10};
        mi_readlink_reply_t lreply{};
        mi_read_dir_reply_t dreply{};
        void *req = c.id == MI_READ_DIR ? static_cast<void *>(&dreq) : &preq;
        void *reply = c.id == MI_READ_DIR ? static_cast<void *>(&dreply) : &lreply;
        EXPECT_EQ(miSendRequest(peer.session(), c.id, req, reply), ERANGE);
        // Freeing must also work after a failed decode, which is why both reply records start
        // zeroed.
        mi_free_reply(c.id, reply);
    }
}

TEST(MiSendRequest, TooLongRequestGivesERANGE) {
    MiPeer peer([](const mi_header_t &, uint8_t *) {});
    // Longer than the 4096-byte payload, so encoding fails and the server sees no request.
    std::string long_path(5000, 'p');
    mi_path_req_t req{long_path.data()};
    mi_status_reply_t reply{};
    EXPECT_EQ(miSendRequest(peer.session(), MI_UNLINK, &req, &reply), ERANGE);
    EXPECT_EQ(peer.requests(), 0);
}

TEST(MiSendRequest, TransportFailureGivesEIO) {
    MiPeer peer([](const mi_header_t &, uint8_t *) {});
    ost_mi_client_t *dead = ost_mi_client("127.0.0.1", closed_port(), nullptr, nullptr, "", 0, nullptr);
    EXPECT_EQ(dead, nullptr);
    // The session is still set up normally; the connection is dropped when the request arrives, so
    // the send fails while waiting for its reply.
    MiServer closer([](const ost_mi_hdr_t &, ost_mi_hdr_t &) { return MiServer::Action::Close; });
    int err = 0;
    ost_mi_client_t *ostc = ost_mi_client("127.0.0.1", closer.port(), nullptr, nullptr, "", 0, &err);
    ASSERT_NE(ostc, nullptr);
    char path[] = "generic:/s/d";
    mi_path_req_t req{path};
    mi_status_reply_t reply{};
    EXPECT_EQ(miSendRequest(ostc, MI_UNLINK, &req, &reply), EIO);
    mi_free_reply(MI_UNLINK, &reply);
    ost_mi_client_free(ostc);
}

}  // namespace mi_comm_test
