#pragma once

// Reads a retrieve stream ahead of a connection that sends its bytes: a thread of its
// own fills pieces of up to SQ_TRANS_STREAM_SERVER_BUFFER bytes, at most
// SQ_TRANS_READ_AHEAD_PIECES of them waiting or being filled, while the connection's
// thread sends the ones before. The thread starts once more than one piece is allowed;
// until then (a small BLOB) the owner reads its piece itself. Each piece is one read of the stream (its checks of
// every chunklet as ever), in stream order; the thread never reads past the end its
// owner allowed. Once started, the stream is the thread's alone until `settle` or the
// destructor returns.
//
// The owner takes bytes from the front (`next`, then `consume` once sent). A read that
// fails ends the pieces: its error is handed out where its bytes would have been, or by
// `settle` when it was read ahead and never asked for (the stream is then unusable).
// Pieces come from a small shelf kept between streams, so that their memory stays
// mapped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

struct errstack_t;
struct log_t;
struct sq_retrieve_stream_t;
struct tl_thread_t;

// Pieces read or being read at once.
constexpr uint32_t SQ_TRANS_READ_AHEAD_PIECES = 4;

class sq_trans_read_ahead {
public:
    // Starts at the stream's position; the thread starts with the first allowance.
    sq_trans_read_ahead(sq_retrieve_stream_t *stream, log_t *log);
    ~sq_trans_read_ahead();
    sq_trans_read_ahead(const sq_trans_read_ahead &) = delete;
    sq_trans_read_ahead &operator=(const sq_trans_read_ahead &) = delete;

    // Lets the thread read up to BLOB offset `end` (never past the BLOB's end).
    void allow(uint64_t end);
    // Waits for the bytes at the front: `*data` and `*length` (at most `most`) name
    // them; 0 bytes at the BLOB's end. An error is that of the read at this position
    // (the caller takes it); no further bytes follow it.
    [[nodiscard]] errstack_t *next(uint64_t most, const uint8_t **data, uint64_t *length);
    // The front's first `n` bytes (of the last `next`) are done with.
    void consume(uint64_t n);
    // BLOB offset of the next byte `next` hands out.
    uint64_t position() const { return delivered_; }
    // Stops reading and drops what was read ahead; with `reposition` puts the stream
    // back at `position` (else the owner moves it and calls `moved`). Returns the error
    // of a dropped read (the stream then stays where it failed) or of the repositioning.
    [[nodiscard]] errstack_t *settle(bool reposition);
    // After a settle, the owner moved the stream: reading goes on from its position.
    void moved();

private:
    struct Piece {
        uint8_t *data;
        uint64_t length;
        uint64_t used;
        errstack_t *error;
    };
    static void main(void *argument);
    bool can_read() const;  // under the mutex
    // Reads one piece on the calling thread (the mutex held on entry and exit).
    void read_piece(std::unique_lock<std::mutex> &hold);
    void drop_pieces(errstack_t **first_error);  // under the mutex

    sq_retrieve_stream_t *stream_;
    log_t *log_;
    uint64_t length_;     // the BLOB's length
    uint64_t delivered_;  // owner's position
    uint64_t read_;       // the stream's position: end of the last piece read
    uint64_t limit_;      // the thread stops reading here
    bool reading_ = false;
    bool failed_ = false;  // a read failed or ended the BLOB early: nothing more is read
    bool stopping_ = false;
    bool no_thread_ = false;  // the thread could not be started: `next` reads each piece
    std::deque<Piece> pieces_;
    std::mutex mutex_;
    std::condition_variable wake_;   // more allowed, a piece taken, or stopping
    std::condition_variable ready_;  // a piece read
    tl_thread_t *thread_ = nullptr;
};
