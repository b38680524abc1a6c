/*
 * Reads a stored BLOB as a byte stream by walking its chunklet list from a cursor in the stream.
 * Each pass plans retrieve records, runs them as one queue job, loads the meta data it met into an
 * array and merges that with the stored bytes, and the cursor advances after success. A chunklet
 * that a request covers just in part goes through the head or tail buffer, so the next pass can
 * reuse it. A corrupt, missing or unavailable BLOB makes the read go on from another stored copy
 * of the same tag. Positioned reads take the read mutex and may be answered from a read-ahead
 * buffer.
 */
#include "blob/sq_retrieve_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_meta_data_array.h"
#include "blob/sq_retrieve_chunklet.h"
#include "blob/sq_retrieve_queue.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "index/sq_chunklet_quarantine.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "base/tl_observe.h"

static constexpr const char *AS_MODULE = "sq_retrieve_stream";

namespace {

constexpr uint64_t WORK_ALIGNMENT = 4096;
constexpr uint64_t WORK_INITIAL_SIZE = 1024;
// A pass or a merge may grow the work buffer far beyond its initial size. read_pass frees a buffer
// above this limit once the pass ends, so one large read does not pin its memory until close.
constexpr uint64_t WORK_KEEP_LIMIT = 1048576;
constexpr uint64_t RECORD_CAPACITY = 1024;
constexpr uint32_t POOL_TYPE_ANALYSIS = 1;
constexpr int64_t PARSER_PLAYBACK = 7;
constexpr const char *ON_ERROR = "Attempt to continue on error.";

// Goes through a fixed hex buffer and returns a string of its own, so the result outlives the
// local array. Callers that pass c_str() to a format call rely on the temporary living until that
// whole statement ends.
std::string tag_text(const uint8_t *tag, uint64_t width) {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(tag, width, text);
    return text;
}

errstack_t *unsupported_on_analysis(const char *reference) {
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", reference);
    es_push(error, "%s is unsupported on an analysis Strathom.", "Retrieve");
    return error;
}

void push_context(sq_retrieve_stream_t *stream, errstack_t *error) {
    es_push(error, "Error retrieving BLOB %s.", tag_text(stream->tag, stream->tag_width).c_str());
}

// Turns use of a stream with a recorded error into an assertion failure. The error flag is set by
// failed reads and positionings, and a successful move to another copy clears it.
void require_healthy(const sq_retrieve_stream_t *stream) {
    sq_retrieve_stream_check(stream);
    TL_ASSERT(stream->error_flag == 0, "%s", ON_ERROR);
}

void clear_partial(sq_retrieve_stream_partial_t *partial) {
    partial->valid = 0;
    partial->index = 0;
    partial->length = 0;
}

// Grows the work buffer to at least `size` bytes (contents not kept).
errstack_t *ensure_work(sq_retrieve_stream_t *stream, uint64_t size, const char *marker) {
    // The buffer grows but is not shrunk here. The null test matters because read_pass may have
    // released the block.
    if (stream->work != nullptr && stream->work_size >= size)
        return nullptr;
    // The old block goes first, so both are not held at once. Pointer and size are reset before
    // the allocation, so a failure leaves a consistent empty buffer that close can still free.
    mem_aligned_free(stream->work);
    stream->work = nullptr;
    stream->work_size = 0;
    void *block = nullptr;
    if (errstack_t *error = sq_wrap_memory_allocate_aligned(stream->log, marker, size, WORK_ALIGNMENT, &block))
        return error;
    stream->work = static_cast<uint8_t *>(block);
    stream->work_size = size;
    return nullptr;
}

// The BLOB as the chunklet quarantine describes and preserves it.
}  // namespace

class sq_retrieve_stream_blob_view final : public sq_chunklet_quarantine_blob_t {
public:
    // Keeps the stream and not the BLOB, so after a switch to another copy the quarantine is told
    // about the BLOB now being read. The stream owns this object and must outlive it.
    explicit sq_retrieve_stream_blob_view(sq_retrieve_stream_t *stream) : stream_(stream) {}
    void describe(rope_t *tag, uint32_t *serial, uint64_t *sequence, uint32_t *tree) override {
        rope_append_string(tag, tag_text(stream_->tag, stream_->tag_width).c_str());
        *serial = sq_blob_get_serial_number(stream_->blob);
        *sequence = sq_blob_get_sequence_number(stream_->blob);
        *tree = sq_blob_get_sub_tree_number(stream_->blob);
    }
    errstack_t *dump(log_t *, rope_t *text) override {
        rope_append_string(text, "BLOB being retrieved.");
        return nullptr;
    }
    errstack_t *preserve(log_t *log, tl_quarantine_event_t *event) override {
        return sq_blob_quarantine(event, stream_->blob, log);
    }

private:
    sq_retrieve_stream_t *stream_;
};

namespace {

// One data chunklet of a pass: where its stored bytes go and what it delivers.
enum class Place { direct, head, tail };
// Assembly needs both the place of the bytes in the BLOB and the place inside the chunklet. For a
// chunklet that starts at 200 with 30 bytes already delivered, start is 200 and inner is 30, and
// the pass delivers from offset 230.
struct PassChunklet {
    uint64_t index;
    Place place;
    uint64_t start;    // BLOB offset of the chunklet's first byte
    uint64_t inner;    // offset inside it where the pass starts delivering
    uint64_t delivered;
    // Points into the caller's output for each place, also when the stored bytes are first read
    // into the head or tail buffer.
    uint8_t *destination;
};

struct Pass {
    std::vector<sq_retrieve_chunklet_t> records;
    // Indexes and not pointers, because records may reallocate as it grows past its reserved
    // capacity.
    std::vector<size_t> meta_records;  // indexes into records, in order
    std::vector<PassChunklet> chunklets;
    uint64_t bytes = 0;
    // Working copy of the stream's cursor. read_pass writes it back after success, so a failed
    // pass leaves the stream where it was and the same bytes can be read from another copy.
    uint64_t cursor_offset = 0;
    uint64_t cursor_index = 0;
    uint32_t cursor_inner = 0;
};

void add_record(sq_retrieve_stream_t *stream, Pass *pass, const sq_blob_chunklet_t *chunklet, void *destination) {
    sq_retrieve_chunklet_t record{};
    sq_retrieve_chunklet_init(&record, nullptr, destination, sq_blob_chunklet_get_partial_hash(chunklet),
                              sq_blob_chunklet_get_cluster(chunklet), sq_blob_chunklet_get_pattern(chunklet),
                              sq_blob_chunklet_get_length(chunklet), stream->quarantine);
    pass->records.push_back(record);
}

// Waits for the job to finish, so the records and the buffers they point to need to stay alive
// just for this call.
errstack_t *run_job(sq_retrieve_stream_t *stream, std::vector<sq_retrieve_chunklet_t> *records) {
    // No records is a normal case: a small read may be served wholly from a chunklet already held
    // in the head buffer.
    if (records->empty())
        return nullptr;
    sq_retrieve_queue_source_t source{stream->store, sq_transaction_get_cluster_view(stream->transaction)};
    const uint64_t job = sq_retrieve_queue_add_job(stream->queue, &source, SQ_RETRIEVE_PLAIN_DATA, records->data(),
                                                   records->size());
    return sq_retrieve_queue_wait_job(stream->queue, job);
}

// Plans one data chunklet of the pass at the cursor of `pass`.
errstack_t *plan_data(sq_retrieve_stream_t *stream, log_t *log, Pass *pass, sq_blob_chunklet_t *chunklet,
                      uint8_t *destination, uint64_t wanted, bool first) {
    TL_ASSERT(!sq_blob_chunklet_test_flag(chunklet, SQ_BLOB_CHUNKLET_META_DATA), "Meta-data chunklet.");
    const uint64_t index = pass->cursor_index;
    const uint64_t inner = pass->cursor_inner;
    uint64_t span = 0;
    // span is the number of BLOB bytes the chunklet covers, while the length read below is what is
    // stored. In a filtered BLOB the two can differ: with 900 stored bytes and a span of 1000, the
    // other 100 come from the meta data merge.
    if (errstack_t *error = sq_blob_get_chunklet_length(stream->blob, index, log, &span))
        return error;
    const uint64_t stored = sq_blob_chunklet_get_length(chunklet);
    // Stored bytes of a chunklet never exceed the partial buffers (the store's maximum
    // chunklet length) nor its span, and the cursor lies inside it: a list that says
    // otherwise is damage, which must not write past the caller's memory.
    if (stored > stream->chunklet_buffer_size || stored > span || inner >= span)
        return es_create(SQ_ERROR_CORRUPT, "Chunklet %llu of the BLOB has inconsistent lengths.",
                         static_cast<unsigned long long>(index));
    Place place = Place::direct;
    // The chunklet is still in memory from an earlier pass, so no record is added and the job does
    // not read it again.
    if (stream->head.valid != 0 && stream->head.index == index) {
        place = Place::head;
    } else {
        void *target = destination;
        // The head did not match the first chunklet of this pass, so neither buffer holds anything
        // useful. Clearing both keeps an old index from being matched later.
        if (first) {
            clear_partial(&stream->head);
            clear_partial(&stream->tail);
            // A direct read puts the chunklet's first byte at the destination and may fill its
            // whole span after the merge. That fits only when delivery starts at the chunklet's
            // beginning and the request has room for all of it.
            if (inner != 0 || wanted < span) {
                place = Place::head;
                // Marked valid before the job has filled the buffer. That is sound because any
                // error of the pass goes to note_error, which clears both partials.
                stream->head = {1, index, stream->head.buffer, stored};
                target = stream->head.buffer;
            }
        } else if (wanted < span) {
            // A later chunklet always starts at inner 0, so only its end can be cut off. A
            // separate buffer is needed because the head may already serve the first chunklet of
            // this same pass.
            place = Place::tail;
            stream->tail = {1, index, stream->tail.buffer, stored};
            target = stream->tail.buffer;
        }
        add_record(stream, pass, chunklet, target);
    }
    // With span 100, inner 30 and 50 bytes wanted, 50 are delivered and the cursor stays in this
    // chunklet at 80. With 70 or more wanted, 70 are delivered and the cursor moves to the start
    // of the next one.
    const uint64_t delivered = std::min(wanted, span - inner);
    pass->chunklets.push_back({index, place, pass->cursor_offset - inner, inner, delivered, destination});
    pass->cursor_offset += delivered;
    pass->bytes += delivered;
    if (wanted < span - inner) {
        pass->cursor_inner = static_cast<uint32_t>(inner + wanted);
    } else {
        pass->cursor_index = index + 1;
        pass->cursor_inner = 0;
    }
    return nullptr;
}

errstack_t *plan_pass(sq_retrieve_stream_t *stream, log_t *log, uint8_t *destination, uint64_t wanted, Pass *pass) {
    // The chunklet that ended the last pass is the one this pass starts in. Swapping the structs
    // exchanges their buffer pointers too, so no data is copied and both allocations stay owned by
    // the stream.
    if (stream->tail.valid != 0) {
        std::swap(stream->head, stream->tail);
        clear_partial(&stream->tail);
    }
    const uint64_t count = sq_blob_get_chunklet_count(stream->blob);
    // The chunklet list is used up although the BLOB's length promises more bytes. Without this
    // test the loop would deliver nothing and the assertion at the end would fire.
    if (stream->cursor_index == count && stream->cursor_offset < sq_blob_get_length(stream->blob))
        return es_create(SQ_ERROR_INTERNAL, "Internal reference #F3BB00D8.");
    pass->cursor_offset = stream->cursor_offset;
    pass->cursor_index = stream->cursor_index;
    pass->cursor_inner = stream->cursor_inner;
    // Kept in the stream rather than in the pass because read_pass checks and loads this many
    // bytes from the work buffer after the job.
    stream->meta_bytes = 0;
    sq_blob_chunklet_t *chunklet = sq_blob_new_chunklet(stream->blob);
    errstack_t *error = nullptr;
    bool first = true;
    // Stops as soon as the request is met, so meta data chunklets that follow are left to the next
    // pass. With spans of 100 and 250 bytes wanted from offset 0, two chunklets go direct, the
    // third goes to the tail with 50 delivered, and the cursor ends at index 2, inner 50.
    while (pass->bytes < wanted && pass->cursor_index < count && error == nullptr) {
        error = sq_blob_get_chunklet(stream->blob, pass->cursor_index, log, chunklet);
        if (error != nullptr)
            break;
        if (sq_blob_chunklet_test_flag(chunklet, SQ_BLOB_CHUNKLET_META_DATA)) {
            // Meta data covers no bytes of the BLOB's own offsets, so the cursor can never rest
            // inside such a chunklet.
            TL_ASSERT(pass->cursor_inner == 0, "Unfiltered offset.");
            pass->meta_records.push_back(pass->records.size());
            // The destination stays null for now, since the total size of the meta data is known
            // only after the loop and growing the work buffer would move it.
            add_record(stream, pass, chunklet, nullptr);
            stream->meta_bytes += sq_blob_chunklet_get_length(chunklet);
            ++pass->cursor_index;
            continue;
        }
        error = plan_data(stream, log, pass, chunklet, destination + pass->bytes, wanted - pass->bytes, first);
        first = false;
    }
    sq_blob_chunklet_destroy(chunklet);
    if (error != nullptr)
        return error;
    if (stream->meta_bytes != 0) {
        if ((error = ensure_work(stream, stream->meta_bytes, "2E6A5A48")) != nullptr)
            return error;
        uint64_t at = 0;
        // Lays the meta data chunklets end to end in list order, which is how read_pass hands them
        // to the array as one block. Lengths 300 and 200 land at 0 and 300.
        for (size_t i : pass->meta_records) {
            pass->records[i].destination = stream->work + at;
            at += pass->records[i].length;
        }
    }
    TL_ASSERT(pass->bytes != 0, "Returned no data.");
    TL_ASSERT(pass->bytes <= wanted, "Round length too big.");
    return nullptr;
}

// Puts the stored bytes of the pass's data chunklets in place, meta data included.
errstack_t *assemble(sq_retrieve_stream_t *stream, Pass *pass) {
    for (size_t n = 0; n < pass->chunklets.size(); ++n) {
        const PassChunklet &c = pass->chunklets[n];
        const uint64_t window = c.inner + c.delivered;  // from the chunklet's start
        size_t first = 0;
        size_t overlapping = 0;
        uint64_t meta_bytes = 0;
        // The search starts at the chunklet's first byte, not at the first one delivered. Stored
        // bytes lack the meta data, so where a byte ends up depends on all the meta data before it
        // in the chunklet.
        sq_meta_data_array_find_range(stream->meta, 0, c.start, window, &first, &overlapping, &meta_bytes);
        if (c.place == Place::direct) {
            // The job has already put the stored bytes in the caller's memory, so without
            // overlapping meta data there is nothing left to do. Otherwise they are merged in
            // place.
            if (overlapping != 0) {
                if (errstack_t *error =
                        sq_meta_data_array_merge(stream->meta, first, c.destination, c.start, c.delivered))
                    return error;
            }
            continue;
        }
        const sq_retrieve_stream_partial_t &partial = c.place == Place::head ? stream->head : stream->tail;
        if (overlapping == 0) {
            std::memcpy(c.destination, partial.buffer + c.inner, c.delivered);
            continue;
        }
        // The merge is done on a copy in the work buffer because the partial must keep its plain
        // stored bytes: the next pass may need the same chunklet again and will merge it afresh.
        // This overwrites the raw meta data, which read_pass has loaded by then.
        if (errstack_t *error = ensure_work(stream, window, "93B82C6C"))
            return error;
        TL_ASSERT(stream->work != nullptr, "Missing buffer.");
        // The stored length may be shorter than the window when meta data fills the rest, or
        // longer when the request ends early. With 900 stored bytes and a window of 80, just 80
        // are copied.
        const uint64_t copied = std::min(partial.length, window);
        std::memcpy(stream->work, partial.buffer, copied);
        // Clears what earlier use left in the buffer, so the merge starts from defined bytes. The
        // memset length is zero when the stored bytes fill the window.
        std::memset(stream->work + copied, 0, window - copied);
        if (errstack_t *error = sq_meta_data_array_merge(stream->meta, first, stream->work, c.start, window))
            return error;
        // For inner 30 and 50 delivered, the window is 80 bytes and this takes bytes 30 to 79 of
        // the merged result.
        std::memcpy(c.destination, stream->work + c.inner, c.delivered);
    }
    return nullptr;
}

// Records an error of a pass or a positioning: code 6 flags the BLOB "Possibly Corrupt"
// on disk (a failure to do so replaces the error).
errstack_t *note_error(sq_retrieve_stream_t *stream, log_t *log, errstack_t *error) {
    // A partial may be marked valid although its data never arrived, and the read-ahead buffer may
    // be half overwritten, so all three are dropped whatever the error was.
    clear_partial(&stream->head);
    clear_partial(&stream->tail);
    stream->read_ahead_valid = 0;
    if (es_get_code(error) == SQ_ERROR_CORRUPT) {
        if (errstack_t *flagging = sq_blob_update_flag(stream->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
            es_destroy(error);
            error = flagging;
        }
    }
    // A corrupt BLOB leaves the stream usable at this point, since the caller may still move to
    // another copy. If flagging it failed, the replacing error is judged here by its own code.
    if (es_get_code(error) != SQ_ERROR_CORRUPT)
        stream->error_flag = 1;
    return error;
}

errstack_t *read_pass(sq_retrieve_stream_t *stream, log_t *log, uint8_t *destination, uint64_t wanted,
                      uint64_t *read) {
    Pass pass;
    pass.records.reserve(RECORD_CAPACITY);
    errstack_t *error = plan_pass(stream, log, destination, wanted, &pass);
    if (error == nullptr)
        error = run_job(stream, &pass.records);
    if (error == nullptr && stream->meta_bytes != 0) {
        // The array must be loaded before assemble runs, both because assemble looks the meta data
        // up there and because it reuses the work buffer.
        TL_ASSERT(stream->work_size >= stream->meta_bytes, "Buffer size.");
        error = sq_meta_data_array_load(stream->meta, stream->work, stream->meta_bytes);
    }
    if (error == nullptr)
        error = assemble(stream, &pass);
    if (error == nullptr) {
        // Committed only after assembly, so a retry starts again at the first byte of the failed
        // pass.
        stream->cursor_offset = pass.cursor_offset;
        stream->cursor_index = pass.cursor_index;
        stream->cursor_inner = pass.cursor_inner;
        // Keeps the meta data from the start of the cursor's chunklet onwards. With the cursor at
        // 250 and inner 50 that is offset 200, because the next pass merges that chunklet from its
        // beginning again.
        sq_meta_data_array_discard_before(stream->meta, pass.cursor_offset - pass.cursor_inner);
        *read = pass.bytes;
    }
    // Done on failure as well, so an aborted large pass does not keep its buffer.
    if (stream->work_size > WORK_KEEP_LIMIT) {
        mem_aligned_free(stream->work);
        stream->work = nullptr;
        stream->work_size = 0;
    }
    return error != nullptr ? note_error(stream, log, error) : nullptr;
}

// Loads the run of meta data chunklets before chunklet `number` into the array.
errstack_t *load_meta_run(sq_retrieve_stream_t *stream, log_t *log, uint64_t number) {
    uint64_t first = 0;
    uint64_t count = 0;
    // Passes collect meta data by walking forward over it. After a jump the pass would start at
    // the data chunklet and miss the run in front of it, so the run is loaded here.
    if (errstack_t *error = sq_blob_find_meta_run(stream->blob, number, log, &first, &count))
        return error;
    if (count == 0)
        return nullptr;
    std::vector<sq_retrieve_chunklet_t> records(count);
    sq_blob_chunklet_t *chunklet = sq_blob_new_chunklet(stream->blob);
    errstack_t *error = nullptr;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        error = sq_blob_get_chunklet(stream->blob, first + i, log, chunklet);
        if (error == nullptr && !sq_blob_chunklet_test_flag(chunklet, SQ_BLOB_CHUNKLET_META_DATA))
            error = es_create(SQ_ERROR_CORRUPT, "Not a meta-data chunklet.");
        if (error != nullptr)
            break;
        // The destination holds an offset for the moment, because the buffer can be sized only
        // when all lengths are known. Lengths 300 and 200 give offsets 0 and 300 and a total of
        // 500.
        sq_retrieve_chunklet_init(&records[i], nullptr, reinterpret_cast<void *>(total),
                                  sq_blob_chunklet_get_partial_hash(chunklet), sq_blob_chunklet_get_cluster(chunklet),
                                  sq_blob_chunklet_get_pattern(chunklet), sq_blob_chunklet_get_length(chunklet),
                                  stream->quarantine);
        total += sq_blob_chunklet_get_length(chunklet);
    }
    sq_blob_chunklet_destroy(chunklet);
    if (error == nullptr)
        error = ensure_work(stream, total, "170B4344");
    if (error != nullptr)
        return error;
    // Turns the stored offsets into real addresses. This has to follow ensure_work, which may
    // replace the buffer.
    for (sq_retrieve_chunklet_t &record : records)
        record.destination = stream->work + reinterpret_cast<uintptr_t>(record.destination);
    if ((error = run_job(stream, &records)) != nullptr)
        return error;
    return sq_meta_data_array_load(stream->meta, stream->work, total);
}

errstack_t *position_cursor(sq_retrieve_stream_t *stream, log_t *log, uint64_t offset) {
    // Set before anything can fail, so switch_to_copy still finds the wanted offset here when it
    // goes on to a further copy.
    stream->cursor_offset = offset;
    const uint64_t length = sq_blob_get_length(stream->blob);
    // At or past the end no chunklet is looked up. The cursor rests behind the last one, which is
    // also the case for an empty BLOB.
    if (offset >= length) {
        stream->cursor_index = sq_blob_get_chunklet_count(stream->blob);
        stream->cursor_inner = 0;
        return nullptr;
    }
    const bool filtered = sq_blob_test_flag(stream->blob, SQ_BLOB_FLAG_FILTERED);
    // The array holds meta data for the old position, which may lie before or after the new one,
    // so it is rebuilt from the run at the target.
    if (filtered)
        sq_meta_data_array_clear(stream->meta);
    uint64_t number = 0;
    uint64_t inner = 0;
    errstack_t *error = sq_blob_find_offset(stream->blob, offset, log, &number, &inner);
    if (error == nullptr) {
        stream->cursor_index = number;
        stream->cursor_inner = static_cast<uint32_t>(inner);
        if (filtered && number < sq_blob_get_chunklet_count(stream->blob)) {
            error = load_meta_run(stream, log, number);
            // offset minus inner is the start of the target chunklet. Meta data from there on is
            // needed even when reading begins in its middle.
            if (error == nullptr)
                sq_meta_data_array_discard_before(stream->meta, offset - inner);
        }
    }
    if (error == nullptr)
        return nullptr;
    error = note_error(stream, log, error);
    // note_error leaves the flag alone for corruption, but a failed positioning has no valid
    // cursor and so sets it in every case.
    stream->error_flag = 1;
    push_context(stream, error);
    return error;
}

// Moves the stream to the next stored copy of its tag not flagged "Possibly Corrupt";
// `*found` false when there is none.
errstack_t *switch_to_copy(sq_retrieve_stream_t *stream, log_t *log, bool *found) {
    *found = false;
    // The iterator is made on first need and kept until close. Later failures go on where the last
    // search stopped, which is what lets the retry loop run out of copies and end.
    if (stream->copies == nullptr)
        stream->copies = sq_blob_tree_iterate_tag_partial(sq_strathom_get_blob_tree(stream->store), stream->tag,
                                                          SQ_BLOB_LOCK_READ, SQ_BLOB_ITERATOR_FORWARD);
    for (;;) {
        sq_blob_t *copy = nullptr;
        if (errstack_t *error = sq_blob_iterator_next(stream->copies, log, &copy))
            return error;
        if (copy == nullptr)
            return nullptr;
        if (sq_blob_test_flag(copy, SQ_BLOB_FLAG_POSSIBLY_CORRUPT)) {
            sq_blob_destroy(copy);
            continue;
        }
        // The lock is given up but the reference is kept. The stream now owns this copy in place
        // of the old BLOB, and the next switch or close destroys it.
        sq_blob_unlock(copy);
        sq_blob_destroy(stream->blob);
        stream->blob = copy;
        const uint64_t offset = stream->cursor_offset;
        // The copy has its own chunklet list, so an index matched against buffers filled from the
        // old BLOB could deliver the wrong bytes.
        clear_partial(&stream->head);
        clear_partial(&stream->tail);
        stream->cursor_offset = stream->cursor_index = stream->cursor_inner = 0;
        errstack_t *error = position_cursor(stream, log, offset);
        if (error == nullptr) {
            // The failed pass or an earlier copy may have set the flag. The stream now stands on a
            // usable copy at the same offset.
            stream->error_flag = 0;
            *found = true;
            return nullptr;
        }
        // An unavailable or corrupt copy is passed over and the search goes on. Any other error
        // ends it.
        if (es_get_code(error) != SQ_ERROR_UNAVAILABLE && es_get_code(error) != SQ_ERROR_CORRUPT)
            return error;
        es_destroy(error);
    }
}

errstack_t *read_with_retry(sq_retrieve_stream_t *stream, log_t *log, uint8_t *destination, uint64_t wanted,
                            uint64_t *read) {
    for (;;) {
        errstack_t *error = read_pass(stream, log, destination, wanted, read);
        if (error == nullptr)
            return nullptr;
        const int32_t code = es_get_code(error);
        // Only errors tied to this particular BLOB are worth trying on another copy. Anything else
        // would be likely to hit the copy too and is returned at once.
        if (code != SQ_ERROR_CORRUPT && code != SQ_ERROR_BLOB_NOT_FOUND && code != SQ_ERROR_UNAVAILABLE) {
            stream->error_flag = 1;
            return error;
        }
        bool found = false;
        // A failure of the search is dropped so that the caller sees the original read error,
        // which explains why a copy was needed.
        if (errstack_t *switching = switch_to_copy(stream, log, &found))
            es_destroy(switching);
        if (!found) {
            stream->error_flag = 1;
            return error;
        }
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
        es_destroy(error);
    }
}

// Observed values: the tag, and while no error is flagged the length and position.
errstack_t *observe_tag(void *context, char *buffer) {
    auto *stream = static_cast<sq_retrieve_stream_t *>(context);
    std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", tag_text(stream->tag, stream->tag_width).c_str());
    return nullptr;
}

errstack_t *observe_length(void *context, char *buffer) {
    auto *stream = static_cast<sq_retrieve_stream_t *>(context);
    if (stream->error_flag != 0)
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", TL_OBSERVE_UNAVAILABLE);
    else
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu",
                      static_cast<unsigned long long>(sq_blob_get_length(stream->blob)));
    return nullptr;
}

errstack_t *observe_offset(void *context, char *buffer) {
    auto *stream = static_cast<sq_retrieve_stream_t *>(context);
    if (stream->error_flag != 0)
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%s", TL_OBSERVE_UNAVAILABLE);
    else
        std::snprintf(buffer, TL_OBSERVE_VALUE_SIZE, "%llu", static_cast<unsigned long long>(stream->position));
    return nullptr;
}

struct ObservedValue {
    const char *description;
    tl_observe_function_t function;
};
// Drives both registration and removal. The description serves as the key when a value is
// deregistered, so the two cannot drift apart.
constexpr ObservedValue OBSERVED[] = {{"BLOB Tag", observe_tag}, {"Length", observe_length}, {"Offset", observe_offset}};

errstack_t *unobserve_stream(sq_retrieve_stream_t *stream) {
    errstack_t *error = tl_observe_remove(stream->observe, "Stream Type", 0);
    // Goes through all values even after a failure, so that no callback is left with a pointer to
    // a stream about to be freed.
    for (const ObservedValue &value : OBSERVED)
        error = es_keep_first(error, tl_observe_deregister(stream->observe, stream, value.description, true, 0));
    tl_observe_detach_context(stream->observe, stream);
    stream->observe = nullptr;
    return error;
}

errstack_t *observe_stream(sq_retrieve_stream_t *stream, tl_observe_t *observe) {
    // Set before the first registration because unobserve_stream works through this field, also
    // when it undoes a half-finished setup.
    stream->observe = observe;
    tl_observe_attach_context(observe, stream);
    tl_observe_set_value(observe, "Stream Type", "Retrieve", 0);
    for (const ObservedValue &value : OBSERVED) {
        if (errstack_t *error = tl_observe(observe, value.function, stream, value.description, 0)) {
            // Undoing also tries to remove values that were never registered, so its errors say
            // nothing useful and the registration error is the one returned. It clears the observe
            // field too, which keeps close from removing them a second time.
            errstack_t *ignored = unobserve_stream(stream);
            if (ignored != nullptr)
                es_destroy(ignored);
            return error;
        }
    }
    return nullptr;
}

}  // namespace

void sq_retrieve_stream_check(const sq_retrieve_stream_t *stream) {
    TL_ASSERT(stream != nullptr, "Retrieve stream is NULL.");
    TL_ASSERT(stream->magic1 == SQ_RETRIEVE_STREAM_MAGIC1, "Retrieve stream mag1.");
    TL_ASSERT(stream->magic2 == SQ_RETRIEVE_STREAM_MAGIC2, "Retrieve stream mag2.");
}

errstack_t *sq_retrieve_stream_open(sq_transaction *transaction, log_t *log, const void *tag, uint64_t tag_length,
                                    uint32_t buffer_mode, tl_observe_t *observe, sq_retrieve_stream_t **out) {
    TL_ASSERT(out != nullptr, "Output pointer is NULL.");
    *out = nullptr;
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    if (sq_strathom_get_setting(store, SQ_SETTINGS_POOL_TYPE) == POOL_TYPE_ANALYSIS)
        return unsupported_on_analysis("9A1BDFD1");
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    if (tag_length != sq_blob_tree_get_tag_width(tree))
        return es_create(SQ_ERROR_TAG_LENGTH, "BLOB tag length %llu does not match the store's tag width %llu.",
                         static_cast<unsigned long long>(tag_length),
                         static_cast<unsigned long long>(sq_blob_tree_get_tag_width(tree)));
    // Counted before the lookup, so retrieves of tags that are not in the store are included.
    sq_statistics_add(sq_strathom_get_statistics(store), log, SQ_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
    bool mismatch = false;
    sq_blob_t *blob = nullptr;
    if (errstack_t *error = sq_blob_tree_find_blob(tree, tag, SQ_BLOB_LOCK_READ, false, SQ_BLOB_FIND_COMPLETE, log,
                                                   &mismatch, &blob))
        return error;
    if (blob == nullptr)
        return es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the strathom.",
                         tag_text(static_cast<const uint8_t *>(tag), tag_length).c_str());
    sq_blob_unlock(blob);  // it stays referenced
    // The reference passes to the create call, which destroys the BLOB on its failure paths. That
    // is why nothing is released here on error.
    if (errstack_t *error = sq_retrieve_stream_create(transaction, blob, buffer_mode, observe, log, out))
        return error;
    if (sq_strathom_is_verbose(store))
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Retrieving BLOB %s.",
                   tag_text((*out)->tag, (*out)->tag_width).c_str());
    return nullptr;
}

// Takes over the BLOB reference from the caller, on failure as well as on success. The refusals
// before the stream exists destroy it directly, and later ones do so through close.
errstack_t *sq_retrieve_stream_create(sq_transaction *transaction, sq_blob_t *blob, uint32_t buffer_mode,
                                      tl_observe_t *observe, log_t *log, sq_retrieve_stream_t **out) {
    TL_ASSERT(buffer_mode <= SQ_RETRIEVE_STREAM_BUFFERED, "Unknown buffer mode.");
    *out = nullptr;
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    // Checked here as well as in open, since this function can be called with a BLOB found in
    // another way.
    if (sq_strathom_get_setting(store, SQ_SETTINGS_POOL_TYPE) == POOL_TYPE_ANALYSIS) {
        sq_blob_destroy(blob);
        return unsupported_on_analysis("CE5F4381");
    }
    if (sq_strathom_get_setting(store, SQ_SETTINGS_CHUNKLET_PARSER) == PARSER_PLAYBACK &&
        sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED)) {
        sq_blob_destroy(blob);
        return es_create(SQ_ERROR_UNSUPPORTED, "Retrieve of filtered BLOBs from a Mocktank is not yet supported.");
    }
    auto *stream = static_cast<sq_retrieve_stream_t *>(mem_alloc(sizeof(sq_retrieve_stream_t)));
    // The zeroed fields are what allow close to run on a half-built stream: thread, observe,
    // copies and read_ahead are tested or freed as null.
    std::memset(stream, 0, sizeof(*stream));
    stream->magic1 = SQ_RETRIEVE_STREAM_MAGIC1;
    stream->magic2 = SQ_RETRIEVE_STREAM_MAGIC2;
    stream->transaction = transaction;
    stream->store = store;
    stream->blob = blob;
    stream->log = log;
    stream->tag_width = sq_blob_get_tag_length(blob);
    // The stream keeps its own bytes of the tag, because the BLOB they come from may be destroyed
    // and replaced during a switch to a copy.
    stream->tag = static_cast<uint8_t *>(mem_alloc(stream->tag_width));
    sq_blob_tag_t tag{};
    sq_blob_tag_init(&tag, nullptr, 0);
    sq_blob_get_tag(blob, &tag);
    std::memcpy(stream->tag, sq_blob_tag_get_data(&tag), stream->tag_width);
    sq_blob_tag_finalise(&tag);
    stream->tag_type = static_cast<uint32_t>(sq_strathom_get_setting(store, SQ_SETTINGS_BLOB_TAG));
    stream->buffer_mode = buffer_mode;
    stream->queue = sq_strathom_get_retrieve_queue(store);
    stream->read_ahead_size = static_cast<uint64_t>(sq_strathom_get_setting(store, SQ_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE));
    stream->request_limit = static_cast<uint64_t>(sq_strathom_get_setting(store, SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT));
    stream->memory_limit =
        static_cast<uint64_t>(sq_strathom_get_setting(store, SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE));
    // Size of both partial buffers. plan_data rejects a chunklet whose stored length exceeds it
    // before any record can point there.
    stream->chunklet_buffer_size =
        static_cast<uint64_t>(sq_strathom_get_setting(store, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH));
    stream->head.buffer = static_cast<uint8_t *>(mem_alloc(stream->chunklet_buffer_size));
    stream->tail.buffer = static_cast<uint8_t *>(mem_alloc(stream->chunklet_buffer_size));
    stream->work = static_cast<uint8_t *>(mem_aligned_alloc(WORK_INITIAL_SIZE, WORK_ALIGNMENT));
    stream->work_size = WORK_INITIAL_SIZE;
    stream->meta = sq_meta_data_array_create();
    stream->thread_state = SQ_RETRIEVE_STREAM_THREAD_IDLE;
    stream->request_mutex = tl_mutex_create("Retrieve stream request queue", false, TL_MUTEX_RANK_NONE);
    stream->condition = condition_create(stream->request_mutex);
    stream->read_mutex = tl_mutex_create("Retrieve stream inner", false, TL_MUTEX_RANK_NONE);
    // Must exist before the quarantine, which is given this object and reports the BLOB through
    // it.
    stream->quarantine_view = new sq_retrieve_stream_blob_view(stream);
    if (errstack_t *error =
            sq_chunklet_quarantine_create(transaction, stream->quarantine_view, log, &stream->quarantine)) {
        sq_retrieve_stream_close(stream);
        return error;
    }
    if (observe != nullptr) {
        // Last step that can fail. The output pointer is set only after it, so the caller never
        // receives a stream that has been closed again.
        if (errstack_t *error = observe_stream(stream, observe)) {
            sq_retrieve_stream_close(stream);
            return error;
        }
    }
    *out = stream;
    return nullptr;
}

// Also serves as the clean-up for a failed create. The order matters: whatever may still use the
// stream is stopped or finished first, and the buffers, iterator and BLOB go afterwards.
void sq_retrieve_stream_close(sq_retrieve_stream_t *stream) {
    sq_retrieve_stream_check(stream);
    if (stream->thread != nullptr)
        sq_retrieve_stream_stop_thread(stream);
    // Finished while the view and the BLOB still exist, since the quarantine reaches the BLOB
    // through them.
    if (stream->quarantine != nullptr)
        sq_chunklet_quarantine_finish(stream->quarantine);
    if (stream->observe != nullptr) {
        // Close returns nothing, so an error here can only be logged before it is released.
        if (errstack_t *error = unobserve_stream(stream)) {
            log_error_stack(stream->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
            es_destroy(error);
        }
    }
    delete stream->quarantine_view;
    // Goes before the request mutex, on which it was created.
    condition_destroy(stream->condition);
    tl_mutex_destroy(stream->request_mutex);
    tl_mutex_destroy(stream->read_mutex);
    mem_free(stream->head.buffer);
    mem_free(stream->tail.buffer);
    mem_aligned_free(stream->work);
    sq_meta_data_array_destroy(stream->meta);
    mem_free(stream->read_ahead);
    if (stream->copies != nullptr)
        sq_blob_iterator_destroy(stream->copies);
    sq_blob_destroy(stream->blob);
    mem_free(stream->tag);
    // Overwritten just before the memory is released, so that a check on a stale pointer can fail
    // while the block has not been reused.
    stream->magic1 = SQ_RETRIEVE_STREAM_DEAD1;
    stream->magic2 = SQ_RETRIEVE_STREAM_DEAD2;
    mem_free(stream);
}

uint64_t sq_retrieve_stream_get_length(sq_retrieve_stream_t *stream) {
    require_healthy(stream);
    return sq_blob_get_length(stream->blob);
}

bool sq_retrieve_stream_test_blob_flag(sq_retrieve_stream_t *stream, uint32_t flag) {
    require_healthy(stream);
    return sq_blob_test_flag(stream->blob, flag);
}

errstack_t *sq_retrieve_stream_seek(sq_retrieve_stream_t *stream, log_t *log, uint64_t offset) {
    require_healthy(stream);
    // Nothing has to move when the caller is already there. This leaves the cursor alone, which
    // may be ahead of the position because of read-ahead.
    if (offset == stream->position)
        return nullptr;
    tl_mutex_hold hold(stream->read_mutex);
    // The read-ahead buffer is kept, as it is matched by BLOB offset and may still serve the new
    // position. Seeking past the end succeeds, and reads there return 0 bytes.
    if (errstack_t *error = position_cursor(stream, log, offset))
        return error;
    // Changed only after success, so a failed seek leaves the reported position as it was.
    stream->position = offset;
    return nullptr;
}

uint64_t sq_retrieve_stream_tell(sq_retrieve_stream_t *stream) {
    require_healthy(stream);
    return stream->position;
}

bool sq_retrieve_stream_at_end(sq_retrieve_stream_t *stream) {
    require_healthy(stream);
    return stream->position >= sq_blob_get_length(stream->blob);
}

// Neither uses nor moves the caller's position. It does move the cursor, so a read elsewhere makes
// the next one position again unless the read-ahead holds its bytes.
errstack_t *sq_retrieve_stream_read_at(sq_retrieve_stream_t *stream, log_t *log, uint64_t offset, void *destination,
                                       uint64_t length, uint64_t *read) {
    sq_retrieve_stream_check(stream);
    *read = 0;
    tl_mutex_hold hold(stream->read_mutex);
    const uint64_t blob_length = sq_blob_get_length(stream->blob);
    if (offset >= blob_length)
        return nullptr;
    auto *out = static_cast<uint8_t *>(destination);
    uint64_t done = 0;
    // Takes what the buffer has and leaves the rest to the store. With 1000 bytes buffered from
    // offset 0, a read of 300 at 900 copies 100 and goes on at 1000 with 200 still to fetch.
    if (stream->read_ahead_valid != 0 && stream->read_ahead_offset <= offset &&
        offset < stream->read_ahead_offset + stream->read_ahead_valid) {
        done = std::min(length, stream->read_ahead_offset + stream->read_ahead_valid - offset);
        std::memcpy(out, stream->read_ahead + (offset - stream->read_ahead_offset), done);
        offset += done;
    }
    errstack_t *error = nullptr;
    if (done < length && offset < blob_length) {
        // After a read-ahead the cursor already stands behind the buffered bytes, so sequential
        // reads skip the chunklet search. Errors from here already carry the tag context, which is
        // why it is pushed only for read errors below.
        if (offset != stream->cursor_offset)
            error = position_cursor(stream, log, offset);
        const uint64_t remaining = length - done;
        // Requests at least as large as the buffer go straight to the caller's memory and save a
        // copy.
        if (error == nullptr && stream->buffer_mode == SQ_RETRIEVE_STREAM_BUFFERED && remaining < stream->read_ahead_size) {
            // Allocated on first need, so streams that are unbuffered or make only large reads do
            // not pay for it.
            if (stream->read_ahead == nullptr) {
                stream->read_ahead = static_cast<uint8_t *>(mem_try_alloc_large(stream->read_ahead_size));
                if (stream->read_ahead == nullptr)
                    error = es_create(SQ_ERROR_RESOURCE_LIMIT, "Unable to allocate a read-ahead buffer of %llu bytes.",
                                      static_cast<unsigned long long>(stream->read_ahead_size));
            }
            if (error == nullptr) {
                stream->read_ahead_offset = stream->cursor_offset;
                // The old bytes are about to be overwritten, so they must not count as valid if
                // the read fails midway.
                stream->read_ahead_valid = 0;
                // Near the end the fill is cut to what the BLOB still has: with a buffer of 1000
                // and 300 bytes left, 300 are requested.
                const uint64_t fill = std::min(stream->read_ahead_size, blob_length - stream->cursor_offset);
                uint64_t filled = 0;
                error = read_with_retry(stream, log, stream->read_ahead, fill, &filled);
                if (error != nullptr) {
                    push_context(stream, error);
                } else {
                    stream->read_ahead_valid = filled;
                    // The pass may have returned fewer bytes than the caller still wants, in which
                    // case the read comes back short.
                    const uint64_t copy = std::min(remaining, filled);
                    std::memcpy(out + done, stream->read_ahead, copy);
                    done += copy;
                }
            }
        } else if (error == nullptr) {
            uint64_t got = 0;
            error = read_with_retry(stream, log, out + done, remaining, &got);
            if (error != nullptr)
                push_context(stream, error);
            done += got;
        }
    }
    TL_ASSERT(done <= length, "Returning too many bytes!");
    // The byte count stays 0 on error even if the first part came from the read-ahead buffer,
    // although the destination may already have been written.
    if (error != nullptr) {
        stream->error_flag = 1;
        return error;
    }
    *read = done;
    return nullptr;
}

errstack_t *sq_retrieve_stream_read(sq_retrieve_stream_t *stream, log_t *log, void *destination, uint64_t length,
                                    uint64_t *read) {
    sq_retrieve_stream_check(stream);
    errstack_t *error = sq_retrieve_stream_read_at(stream, log, stream->position, destination, length, read);
    // Valid after a failure too, because read_at sets the count to 0 before doing anything that
    // can fail. The position then stays put and the next read starts at the same byte.
    stream->position += *read;
    return error;
}

// The caller supplies the hash of the data it has read, at least as many bytes as the tag is wide.
errstack_t *sq_retrieve_stream_check_hash(sq_retrieve_stream_t *stream, log_t *log, const void *hash) {
    require_healthy(stream);
    errstack_t *error = nullptr;
    // Only content-hash tags (BLOBTag 0) can be checked against a hash of the data.
    if (stream->tag_type != 0) {
        error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #96ABE313.");
        es_push(error, "The final hash check needs BLOB tags that are hashes of the data.");
        es_push(error, "This operation is not supported.");
    } else if (std::memcmp(hash, stream->tag, stream->tag_width) == 0) {
        // A match proves the content, so a flag left by an earlier problem is taken off again.
        error = sq_blob_update_flag(stream->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    } else {
        // The flag is written first. If that fails, its own error is returned in place of the hash
        // mismatch.
        error = sq_blob_update_flag(stream->blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        if (error == nullptr) {
            error = es_create(SQ_ERROR_CORRUPT, "Internal reference #96ABE312.");
            es_push(error, "Final hash check failed.");
            es_push(error, "BLOB or chunklet data is missing or corrupt.");
        }
    }
    if (error != nullptr) {
        stream->error_flag = 0;
        push_context(stream, error);
    }
    return error;
}

// Halves the size and rounds down to whole units: size 1000 with unit 64 gives 500, then 7 units,
// so 448. A unit of 0 skips the rounding and avoids a division by zero, and a half smaller than
// one unit becomes 0.
uint64_t sq_retrieve_stream_get_buffer_size(uint64_t size, uint64_t unit) {
    const uint64_t half = size / 2;
    const uint64_t rounded = unit != 0 ? half / unit * unit : half;
    return mem_aligned_usable_size(rounded, WORK_ALIGNMENT);
}
