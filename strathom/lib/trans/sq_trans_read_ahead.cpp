/*
 * Reads a BLOB stream ahead of the thread that sends it, as a short queue of pieces. The owner
 * raises the limit with allow, looks at the front piece with next and gives bytes back with
 * consume; a background thread, or the owner itself when there is none, fills the queue. One mutex
 * guards the state, while `reading_` reserves the stream during a read made without the lock.
 * Before the owner uses the stream itself it calls settle, and after moving it, moved.
 */
#include "trans/sq_trans_read_ahead.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_wrapper.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_stream_server.h"

static constexpr const char *AS_MODULE = "sq_trans_read_ahead";

namespace {

// Pieces kept between streams: a block of this size is a mapping of its own, faulted in
// page by page when new and unmapped when freed. Enough for a few streams at once.
constexpr size_t kKeptBlocks = 4 * SQ_TRANS_READ_AHEAD_PIECES;

// Shared by all readers. Each kept block has SQ_TRANS_STREAM_SERVER_BUFFER bytes, because
// take_block hands out whichever is last.
struct BlockShelf {
    std::mutex mutex;
    std::vector<uint8_t *> kept;
};

// Never destroyed: connection threads may end after static destructors have run.
BlockShelf &shelf() {
    static auto *blocks = new BlockShelf;
    return *blocks;
}

// The block may hold bytes of an earlier stream; only the part a read has filled counts.
uint8_t *take_block() {
    BlockShelf &blocks = shelf();
    {
        const std::lock_guard<std::mutex> hold(blocks.mutex);
        if (!blocks.kept.empty()) {
            uint8_t *block = blocks.kept.back();
            blocks.kept.pop_back();
            return block;
        }
    }
    return new uint8_t[SQ_TRANS_STREAM_SERVER_BUFFER];
}

void give_block(uint8_t *block) {
    BlockShelf &blocks = shelf();
    {
        const std::lock_guard<std::mutex> hold(blocks.mutex);
        if (blocks.kept.size() < kKeptBlocks) {
            blocks.kept.push_back(block);
            return;
        }
    }
    // Freed after the lock is released, so other threads don't wait for the unmapping.
    delete[] block;
}

}  // namespace

// All three positions start where the stream stands, so nothing is read until allow raises the
// limit.
sq_trans_read_ahead::sq_trans_read_ahead(sq_retrieve_stream_t *stream, log_t *log)
    : stream_(stream), log_(log), length_(sq_retrieve_stream_get_length(stream)),
      delivered_(sq_retrieve_stream_tell(stream)), read_(delivered_), limit_(delivered_) {}

sq_trans_read_ahead::~sq_trans_read_ahead() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Joining waits out a read in progress; only then can the pieces be dropped and the stream be
    // left alone.
    if (thread_ != nullptr)
        tl_thread_join(thread_);
    const std::lock_guard<std::mutex> hold(mutex_);
    errstack_t *error = nullptr;
    drop_pieces(&error);
    if (error != nullptr)
        es_destroy(error);
}

// Call with the mutex held. A partly consumed front piece still counts towards the limit of
// pieces.
bool sq_trans_read_ahead::can_read() const {
    return !failed_ && !stopping_ && !reading_ && read_ < limit_ &&
           pieces_.size() < SQ_TRANS_READ_AHEAD_PIECES;
}

// Needs can_read to be true, so `n` is above 0. The lock is dropped for the read itself, letting
// the owner consume meanwhile, and is held again on return.
void sq_trans_read_ahead::read_piece(std::unique_lock<std::mutex> &hold) {
    const uint64_t n = std::min(SQ_TRANS_STREAM_SERVER_BUFFER, limit_ - read_);
    reading_ = true;
    hold.unlock();
    uint8_t *block = take_block();
    uint64_t got = 0;
    errstack_t *error = sq_retrieve_stream_read(stream_, log_, block, n, &got);
    hold.lock();
    reading_ = false;
    if (error == nullptr && got == 0) {
        // The BLOB ended before its length: the owner sends what there was.
        give_block(block);
        failed_ = true;
    } else {
        // A failed read is queued like data, so the good pieces before it are delivered first.
        // `failed_` then stops further reading.
        pieces_.push_back({block, got, 0, error});
        read_ += got;
        failed_ = error != nullptr;
    }
    ready_.notify_all();
}

void sq_trans_read_ahead::main(void *argument) {
    auto *self = static_cast<sq_trans_read_ahead *>(argument);
    std::unique_lock<std::mutex> hold(self->mutex_);
    for (;;) {
        self->wake_.wait(hold, [self] { return self->stopping_ || self->can_read(); });
        if (self->stopping_)
            return;
        self->read_piece(hold);
    }
}

void sq_trans_read_ahead::allow(uint64_t end) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // The limit only rises here and ends at the BLOB's length: with a length of 100, allowing
        // 80, then 50, then 500 gives 80, 80 and 100.
        limit_ = std::max(limit_, std::min(end, length_));
        // One piece the owner reads itself when it needs it: a small BLOB costs no thread.
        if (thread_ == nullptr && !no_thread_ && limit_ - read_ > SQ_TRANS_STREAM_SERVER_BUFFER) {
            // Launched with the mutex held; the new thread waits in main until this scope ends.
            if (errstack_t *failed = sq_wrap_thread_launch(log_, main, this, "retrieve_ahead", &thread_)) {
                // Without a thread the owner reads each piece when it needs it.
                es_destroy(failed);
                thread_ = nullptr;
                no_thread_ = true;
            }
        }
    }
    wake_.notify_one();
}

errstack_t *sq_trans_read_ahead::next(uint64_t most, const uint8_t **data, uint64_t *length) {
    *data = nullptr;
    *length = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    while (pieces_.empty()) {
        // Also reached after a read that gave no bytes: no piece was queued and `failed_` makes
        // can_read false, so the loop ends.
        if (!reading_ && !can_read())
            return nullptr;  // the end, or nothing more allowed
        if (thread_ == nullptr)
            read_piece(hold);
        else
            ready_.wait(hold);
    }
    Piece &front = pieces_.front();
    if (front.error != nullptr) {
        // The error passes to the caller and is cleared in the piece, so drop_pieces can't free it
        // again.
        errstack_t *error = std::exchange(front.error, nullptr);
        give_block(front.data);
        pieces_.pop_front();
        return error;
    }
    *data = front.data + front.used;
    *length = std::min(most, front.length - front.used);
    // The bytes stay valid without the lock until consume uses up the piece or settle drops it,
    // since the thread only appends.
    return nullptr;
}

void sq_trans_read_ahead::consume(uint64_t n) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        TL_ASSERT(!pieces_.empty() && n <= pieces_.front().length - pieces_.front().used, "Consumed unread bytes.");
        Piece &front = pieces_.front();
        front.used += n;
        delivered_ += n;
        // A partly used piece frees no place in the queue, so there is nothing to wake the thread
        // for.
        if (front.used < front.length)
            return;
        give_block(front.data);
        pieces_.pop_front();
    }
    wake_.notify_one();
}

// Call with the mutex held. The first error goes to the caller, later ones are destroyed.
void sq_trans_read_ahead::drop_pieces(errstack_t **first_error) {
    for (Piece &piece : pieces_) {
        if (piece.error != nullptr) {
            if (*first_error == nullptr)
                *first_error = piece.error;
            else
                es_destroy(piece.error);
        }
        give_block(piece.data);
    }
    pieces_.clear();
}

errstack_t *sq_trans_read_ahead::settle(bool reposition) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Keeps a new read from starting while this waits for the current one.
    limit_ = read_;
    ready_.wait(hold, [this] { return !reading_; });
    limit_ = read_;  // past a piece that was being read
    errstack_t *error = nullptr;
    drop_pieces(&error);
    if (error != nullptr) {
        failed_ = true;
        return error;
    }
    // Without repositioning the stream stays at `read_`, past bytes that were never delivered; the
    // owner is expected to move it and call moved.
    if (!reposition) {
        failed_ = false;
        return nullptr;
    }
    // With 300 bytes read and 100 delivered, the stream goes back to 100, so the dropped 200 can
    // be read again.
    if (read_ != delivered_) {
        // The thread is parked (nothing allowed): the stream is this thread's.
        if ((error = sq_retrieve_stream_seek(stream_, log_, delivered_)) != nullptr) {
            failed_ = true;
            return error;
        }
    }
    failed_ = false;
    read_ = limit_ = delivered_ = sq_retrieve_stream_tell(stream_);
    return nullptr;
}

void sq_trans_read_ahead::moved() {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Holds after a successful settle; a queued piece would belong to the old position.
    TL_ASSERT(pieces_.empty() && !reading_ && limit_ == read_, "Moved while reading ahead.");
    read_ = limit_ = delivered_ = sq_retrieve_stream_tell(stream_);
}
