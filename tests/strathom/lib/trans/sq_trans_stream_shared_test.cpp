// The StreamBLOB client stream against the real server half over a loopback pair and
// a real store: reads into and writes from shared-memory segments that this process
// created (the server maps them through its server access), the removal of a segment
// another holder still uses, segments too small for their offset and count, clients
// on another address, and asynchronous requests into memory and shared buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blob/sq_retrieve_stream_request.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_client.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "os/tl_shared_memory.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "engine/sq_trans.h"
#include "trans/sq_trans_request_record.h"
#include "trans/sq_trans_stream.h"
#include "trans/sq_trans_stream_server.h"
#include "store_pair_fixture.h"

namespace sq_trans_stream_shared_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;

// The segment commands put the segment type on channel 19 and the asynchronous ones use channel
// 20, so a transaction of 16 channels is too narrow for them. Both ends have to be given the same
// count.
constexpr uint32_t CHANNELS = 32;

// A segment made by this process, mapped here too.
struct Segment {
    // The system-wide name under which the server half maps the same segment; the create call
    // supplies it.
    std::string key;
    // This process's own mapping, released in the fixture's TearDown. Copies of a Segment share
    // this pointer, so a copy must not free it.
    tl_shared_memory_t *memory = nullptr;
    uint8_t *bytes() const { return static_cast<uint8_t *>(tl_shared_memory_get_address(memory)); }
    uint64_t size() const { return tl_shared_memory_get_size(memory); }
};

class StreamSharedTest : public tl_test::StorePairTest {
protected:
    // BLOB 1 is 15000 bytes long, five pieces of 3000. Offsets and lengths in the tests below are
    // chosen against that size.
    void SetUp() override {
        StorePairTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be asked for here before its members are used.
        ASSERT_FALSE(HasFatalFailure());
        widen();
        access_ = sq_server_access_create(log_);
        data_ = store_blob(1, data_pieces(40, 5, 3000));
    }
    // The order matters: the server half uses `access_` and the session, the stream uses the
    // client, and the client uses the base fixture's transaction. Each user goes before what it
    // uses.
    void TearDown() override {
        // A test that stopped at a failed assertion may not have collected the server half's
        // result. Waiting here keeps `access_` from being destroyed under a half that is still
        // running.
        if (running_.valid())
            running_.wait();
        drop_client();
        for (Segment &segment : segments_) {
            // These are EXPECTs so that one failed step still lets the remaining segments and
            // requests be released.
            EXPECT_TRUE(ok(tl_shared_memory_unmap(segment.memory)));
            EXPECT_TRUE(ok(tl_shared_memory_remove(segment.memory)));
            tl_shared_memory_free(segment.memory);
            rope_t *name = rope_create(segment.key.c_str());
            EXPECT_TRUE(ok(tl_shared_memory_unlink(name)));
            rope_destroy(name);
        }
        for (sq_retrieve_stream_request_t *request : requests_) {
            // The buffer is reached through its request, so it has to be destroyed first. This
            // list must therefore hold just the requests that the test owns at this moment, each
            // of them once.
            sq_stream_buffer_destroy(sq_retrieve_stream_request_get_buffer(request), nullptr);
            sq_retrieve_stream_request_destroy(request);
        }
        // Null after a test that destroyed the access itself to run the server half without one.
        if (access_ != nullptr)
            sq_server_access_destroy(access_);
        StorePairTest::TearDown();
    }
    // The count belongs to the transaction objects, so tests that call reconnect() call this again
    // afterwards.
    void widen() {
        transact_set_channel_count(client_, CHANNELS);
        transact_set_channel_count(server_, CHANNELS);
    }
    // A client over the pair's client transaction with the store's settings and the
    // asynchronous feature.
    void client() {
        drop_client();
        // The client gets a copy of the store's settings as they are now. A test that changes a
        // setting for the client has to do so before it calls client().
        sq_settings *settings = sq_settings_create();
        sq_settings_copy(sq_strathom_get_settings(store_), settings);
        rope_t *list = rope_create("SQ_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE");
        // The feature set stays with the fixture: drop_client() destroys it and clears the
        // client's pointer to it.
        sq_server_features_t *features = sq_server_features_create(nullptr, version_t{0}, list);
        rope_destroy(list);
        client_connection_ = sq_client_create_connected(nullptr, client_, nullptr, features, nullptr, 0, settings);
    }
    // Safe to repeat: each part is skipped when its pointer is null, and client() uses this to
    // replace an earlier client.
    void drop_client() {
        if (stream_ != nullptr) {
            // A stream is still here when its test ended on an error reply or stopped early, since
            // close_stream() was not called. It is marked closed first because the server half may
            // no longer be there to take part in a regular end.
            stream_->closed = true;
            sq_trans_stream_destroy(stream_, nullptr);
            stream_ = nullptr;
        }
        if (client_connection_ != nullptr) {
            // The transaction belongs to the pair and is still needed by the base fixture, so the
            // client gives it up and counts as unconnected before it is destroyed.
            client_connection_->transaction = nullptr;
            client_connection_->connected = 0;
            sq_server_features_destroy(client_connection_->features);
            client_connection_->features = nullptr;
            sq_client_destroy(client_connection_);
            client_connection_ = nullptr;
        }
    }
    // The lambda reads `access_` and `session_` when it runs, not when it is made. Neither may be
    // changed between this call and served().
    void serve_stream() {
        serve([this] { return sq_trans_stream_blob_server(server_, log_, session_, access_, nullptr, 0); });
    }
    // The server half is started first so that the open has a peer to answer it. The tag is passed
    // without a length, so `tag` must hold a complete one.
    errstack_t *open_read(const Bytes &tag) {
        serve_stream();
        return sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_OPEN_BLOB, SQ_TRANS_STREAM_READ_ONLY, nullptr,
                                    nullptr, 0, tag.data(), nullptr, &stream_);
    }
    errstack_t *open_store() {
        serve_stream();
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        return sq_trans_stream_open(client_connection_, SQ_TRANS_STREAM_CREATE_BLOB, SQ_TRANS_STREAM_WRITE_ONLY,
                                    &attributes, &options, 1, nullptr, nullptr, &stream_);
    }
    // Ends the transaction and destroys the stream whether or not the end succeeded; clearing
    // `stream_` keeps drop_client() from destroying it again. A `tag` that is given needs room for
    // a whole tag, as no size goes with it. The caller takes over the returned error.
    errstack_t *close_stream(void *tag = nullptr) {
        errstack_t *error = sq_trans_stream_finish(stream_, tag);
        sq_trans_stream_destroy(stream_, nullptr);
        stream_ = nullptr;
        return error;
    }
    // The reference points into `segments_`, so a further call may move the elements and leave it
    // dangling. Each test here makes one segment; a test that needs two should copy the first or
    // reserve space.
    Segment &segment(uint64_t size) {
        Segment made;
        rope_t *name = rope_create("");
        // The segment's full name comes back through `name`, which then serves both for attaching
        // and as the key sent to the server. EXPECT is used because ASSERT needs a function that
        // returns void.
        EXPECT_TRUE(ok(tl_shared_memory_create("streamshm", size, 0, TL_SHARED_MEMORY_WINDOWS, name)));
        made.key = rope_get_string(name);
        EXPECT_TRUE(ok(tl_shared_memory_attach(name, TL_SHARED_MEMORY_WINDOWS, TL_SHARED_MEMORY_ALL_ACCESS,
                                               &made.memory)));
        rope_destroy(name);
        segments_.push_back(made);
        return segments_.back();
    }
    // Takes at most `n` bytes and leaves the rest of the channel for the next reader. It does not
    // wait: if fewer bytes are there, the result is shorter, so callers wait for the channel
    // first.
    std::string take_n(uint32_t channel, uint64_t n) {
        std::string bytes(n, '\0');
        bytes.resize(transact_read_available(client_, channel, bytes.data(), n));
        return bytes;
    }
    // There is no range check: `offset + length` may be at most 15000, the size of `data_`.
    Bytes slice(uint64_t offset, uint64_t length) const {
        return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                     data_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Raw command 7 or 8 for `n` bytes at `offset` of segment `key` (type 2).
    void raw_segment_command(uint8_t byte, const std::string &key, uint64_t offset, uint64_t n) {
        // The raw form lets a test send offsets and counts of its own choosing, without a client
        // stream in between.
        tr_write(client_, 6, &byte, 1);
        tr_flush_channel(client_, 6);
        // The type takes four bytes, the offset and the count eight each. They travel on channels
        // 19, 12 and 7, and each channel is flushed so that the server is not left waiting for
        // bytes still buffered here.
        const std::string type = be(TL_SHARED_MEMORY_WINDOWS, 4), place = be(offset, 8), count = be(n, 8);
        tr_write(client_, 19, type.data(), type.size());
        tr_flush_channel(client_, 19);
        tr_write(client_, 12, place.data(), place.size());
        tr_flush_channel(client_, 12);
        tr_write(client_, 7, count.data(), count.size());
        tr_flush_channel(client_, 7);
        // The key has no fixed width, so its length goes ahead of it in four bytes. Channel 8 is
        // the one that carries the data of an ordinary write.
        const std::string key_field = be(key.size(), 4) + key;
        tr_write(client_, 8, key_field.data(), key_field.size());
        tr_flush_channel(client_, 8);
    }
    // A request of `length` bytes at `blob_offset` into `buffer`; the test's until issued.
    sq_retrieve_stream_request_t *request(sq_stream_buffer_t *buffer, uint64_t blob_offset, uint64_t length) {
        sq_retrieve_stream_request_t *made = sq_retrieve_stream_request_create();
        sq_retrieve_stream_request_set_buffer(made, buffer);
        sq_retrieve_stream_request_set_stream_offset(made, blob_offset);
        sq_retrieve_stream_request_set_request_length(made, length);
        // Listed so that TearDown frees the request and its buffer. Once issued it belongs to the
        // stream: the test has to take it off the list, and put it back when a wait returns it, or
        // it would be freed twice or not at all.
        requests_.push_back(made);
        return made;
    }
    // `length` is the size of the whole buffer and `offset` the place where its data starts, so a
    // request can bring `length - offset` bytes. With 6000 and 4096, 1904 bytes fit.
    sq_stream_buffer_t *memory_buffer(uint64_t length, uint64_t offset) {
        sq_stream_buffer_t *buffer = nullptr;
        EXPECT_TRUE(ok(sq_stream_buffer_alloc_memory(length, &buffer)));
        EXPECT_TRUE(ok(sq_stream_buffer_set_offset(buffer, offset)));
        return buffer;
    }
    // The address already accounts for the buffer's offset, so the result starts at the first byte
    // of the data. If there is no address the result is empty, and the caller's comparison fails
    // instead of reading through null.
    Bytes buffer_bytes(sq_stream_buffer_t *buffer, uint64_t n) {
        void *address = nullptr;
        EXPECT_TRUE(ok(sq_stream_buffer_get_address(buffer, &address)));
        return address != nullptr ? Bytes(static_cast<uint8_t *>(address), static_cast<uint8_t *>(address) + n)
                                  : Bytes();
    }

    // Shared by the server half and the test, which lets a test ask how many users a segment still
    // has.
    sq_server_access_t *access_ = nullptr;
    sq_client_t *client_connection_ = nullptr;
    // Null while no stream is open through sq_trans_stream_open(); the raw-channel tests leave it
    // null.
    sq_trans_stream_t *stream_ = nullptr;
    std::vector<Segment> segments_;
    // The requests the test owns now, not those that are outstanding on a stream.
    std::vector<sq_retrieve_stream_request_t *> requests_;
    Bytes data_;
};

TEST_F(StreamSharedTest, ASegmentReadTakesTheBytesInPlaceAndAtTheEndAnswersZero) {
    client();
    Segment &target = segment(65536);
    ASSERT_TRUE(ok(open_read(tag(1))));
    uint64_t count = 0;
    // 5000 bytes placed at 4096 fill the segment from 4096 up to 9096, while the BLOB is read from
    // its start. The two offsets are independent.
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 4096, 5000,
                                                   &count)));
    EXPECT_EQ(count, 5000u);
    EXPECT_EQ(Bytes(target.bytes() + 4096, target.bytes() + 9096), slice(0, 5000));
    EXPECT_EQ(sq_trans_stream_get_offset(stream_), 5000u);
    // What remains, then nothing at the end (nothing is mapped for it).
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, 60000,
                                                   &count)));
    // 60000 bytes were asked for, which the segment could hold, but 15000 - 5000 = 10000 are left.
    // The count reports what was delivered.
    EXPECT_EQ(count, data_.size() - 5000);
    EXPECT_EQ(Bytes(target.bytes(), target.bytes() + count), slice(5000, count));
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, 100,
                                                   &count)));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(ok(close_stream()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The transaction's mapping went with it.
    rope_t *key = rope_create(target.key.c_str());
    // Asked after served(), because the server half gives up its mappings as it ends; before that
    // the count could still be 1.
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
    rope_destroy(key);
}

TEST_F(StreamSharedTest, ASegmentWriteStoresItsBytesAndTheBLOBReadsBack) {
    client();
    Segment &source = segment(1 << 20);
    // The product alone repeats every 256 bytes. The shifted term adds one every 2048 bytes, so a
    // stretch taken 2048 bytes too far on differs from the expected one.
    for (uint64_t i = 0; i < source.size(); ++i)
        source.bytes()[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    // A copy of the expected content, 300000 bytes from offset 100. It is stored in three parts:
    // 200000 from the segment, 50000 from memory and 50000 from the segment again.
    const Bytes written(source.bytes() + 100, source.bytes() + 100 + 300000);
    ASSERT_TRUE(ok(open_store()));
    ASSERT_TRUE(ok(sq_trans_stream_write_from_segment(stream_, source.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 100,
                                                      200000)));
    // A plain write between two segment writes shows that both kinds append to the same BLOB in
    // the order of the calls. The next segment offset is 100 + 250000 because this part was not
    // taken from the segment.
    ASSERT_TRUE(ok(sq_trans_stream_write_memory(stream_, written.data() + 200000, 50000)));
    ASSERT_TRUE(ok(sq_trans_stream_write_from_segment(stream_, source.key.c_str(), TL_SHARED_MEMORY_WINDOWS,
                                                      100 + 250000, 50000)));
    EXPECT_EQ(sq_trans_stream_get_length(stream_), written.size());
    // The tag is written through a bare pointer, so the room for it is measured on a tag of the
    // same kind.
    Bytes stored_tag(tag(1).size());
    ASSERT_TRUE(ok(close_stream(stored_tag.data())));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);

    // The store's server half has been collected by served() before this, so the same connection
    // is free for the next transaction.
    ASSERT_TRUE(ok(open_read(stored_tag)));
    Bytes back(written.size());
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_trans_stream_read_memory(stream_, back.data(), back.size(), &count)));
    EXPECT_EQ(count, written.size());
    EXPECT_EQ(back, written);
    ASSERT_TRUE(ok(close_stream()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// A segment held by another user of the server access is "BusyBusy": 10019, and the
// transaction goes on; once free it is removed, and then it is not found.
TEST_F(StreamSharedTest, RemovingASegmentInUseIsRefusedAndTheTransactionGoesOn) {
    client();
    Segment &target = segment(65536);
    rope_t *key = rope_create(target.key.c_str());
    tl_shared_memory_t *held = nullptr;
    // The test becomes a second user of the segment next to the transaction, and that hold is what
    // makes the removal fail below.
    ASSERT_TRUE(ok(sq_server_access_map_segment(access_, key, TL_SHARED_MEMORY_WINDOWS, &held)));
    ASSERT_TRUE(ok(open_read(tag(1))));
    uint64_t count = 0;
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, 1000,
                                                   &count)));
    expect_error(sq_trans_stream_release_segment(stream_, target.key.c_str()), SQ_ERROR_BUSY,
                 {"The shared memory segment \"" + target.key + "\" is currently in use."});
    ASSERT_FALSE(sq_trans_stream_is_closed(stream_));
    // The stream goes on at BLOB offset 1000 and writes to segment offset 1000, so after both
    // reads the first 2000 bytes of the two must agree. The refused removal lost neither the
    // mapping nor the position.
    ASSERT_TRUE(ok(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 1000, 1000,
                                                   &count)));
    EXPECT_EQ(Bytes(target.bytes(), target.bytes() + 2000), slice(0, 2000));
    // Now the transaction's own mapping is the one left, and it does not stand in the way of the
    // removal it asks for.
    sq_server_access_release_segment(access_, key);
    ASSERT_TRUE(ok(sq_trans_stream_release_segment(stream_, target.key.c_str())));
    EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
    expect_error(sq_trans_stream_release_segment(stream_, target.key.c_str()), TL_ERROR_NOT_FOUND, {});
    ASSERT_TRUE(ok(close_stream()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    rope_destroy(key);
}

// Offset and count come from the peer: a segment too small for them, also when their
// sum wraps, drops the connection without a reply.
TEST_F(StreamSharedTest, ASegmentTooSmallForOffsetAndCountDropsTheConnection) {
    Segment &target = segment(65536);
    // The segment ends at 65536. 65526 + 100 = 65626 lies beyond it, and 65536 + 1 is one byte too
    // far. The others wrap in 64 bits: UINT64_MAX - 5 + 100 becomes 94, 100 + UINT64_MAX - 50
    // becomes 49 and UINT64_MAX + 2 becomes 1, all of which would pass a check of the plain sum.
    const struct {
        uint8_t command;
        uint64_t offset;
        uint64_t count;
    } cases[] = {
        {7, 65536 - 10, 100}, {7, UINT64_MAX - 5, 100}, {7, 100, UINT64_MAX - 50}, {8, 65536, 1}, {8, UINT64_MAX, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.command) << " " << c.offset << " " << c.count);
        serve_stream();
        // Command 7 fills the segment from the BLOB and needs a stream open for reading; command 8
        // stores from the segment and needs one open for writing.
        if (c.command == 7) {
            send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(1)}});
            // The BLOB's length is taken off channel 2 here, so that the check after the command
            // finds nothing there unless the command itself was answered.
            ASSERT_TRUE(tr_wait_available(client_, 2, 8));
            (void)take(2);
        } else {
            send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
                  {4, std::string("\0\0", 2)}});
        }
        raw_segment_command(c.command, target.key, c.offset, c.count);
        // Collecting the result first means the server half has ended, so empty channels
        // afterwards show that no reply was sent and not that one is still to come.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_EQ(transact_get_available(client_, 2), 0u);
        EXPECT_EQ(transact_get_available(client_, 0), 0u);
        EXPECT_GT(captured_.count(LOG_LEVEL_ERROR, "Shared memory segment overflow."), 0);
        // The dropped connection cannot serve the next case, and the new transactions need their
        // channel count set again.
        reconnect();
        widen();
    }
}

// Only a client on the server's own machine may name segments: from another address
// commands 7, 8 and 9 are refused with 10024 and the connection ends.
TEST_F(StreamSharedTest, AClientOnAnotherAddressIsRefusedTheSegmentCommands) {
    Segment &target = segment(65536);
    tl_socket_t *listener = nullptr;
    ASSERT_TRUE(ok(tl_socket_listen("0.0.0.0", 0, 8, 0, 0, &listener)));
    const uint16_t port = tl_test::bound_port(tl_socket_get_os_handle(listener));
    for (uint8_t byte : {7, 8, 9}) {
        SCOPED_TRACE(static_cast<int>(byte));
        // The server's own address is 127.0.0.2; the client's is 127.0.0.1.
        cs_t *near = nullptr;
        cs_t *far = nullptr;
        // Connecting before accepting works on one thread because the system completes the
        // connection in the listener's backlog.
        ASSERT_TRUE(ok(cs_connect("127.0.0.2", port, 10000, nullptr, nullptr, &far)));
        ASSERT_TRUE(ok(cs_accept(listener, 10000, nullptr, &near)));
        transact_t *client = transact_create(far);
        transact_t *server = transact_create(near);
        transact_set_channel_count(client, CHANNELS);
        transact_set_channel_count(server, CHANNELS);
        // `server` is captured by reference, so served() has to return before the transaction is
        // destroyed at the end of the loop body.
        serve([&] { return sq_trans_stream_blob_server(server, log_, session_, access_, nullptr, 0); });
        // The helpers of the fixture all work on `client_`. With the swap they use this
        // connection, and `client` keeps the pair's own transaction meanwhile.
        std::swap(client, client_);
        if (byte == 8) {
            send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
                  {4, std::string("\0\0", 2)}});
        } else {
            send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(1)}});
            ASSERT_TRUE(tr_wait_available(client_, 2, 8));
        }
        if (byte == 9) {
            // Command 9 removes a segment by name, so it sends the key without type, offset or
            // count.
            const std::string key_field = be(target.key.size(), 4) + target.key;
            tr_write(client_, 6, &byte, 1);
            tr_write(client_, 8, key_field.data(), key_field.size());
            tr_flush_channel(client_, 8);
        } else {
            // Offset 0 and 100 bytes fit the segment, so the address is what the refusal is about.
            raw_segment_command(byte, target.key, 0, 100);
        }
        errstack_t *error = finish();
        // Swapped back before the assertions that follow, so that a failure there leaves the base
        // fixture with its own transaction.
        std::swap(client, client_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CONNECTION_REJECTED) << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        rope_t *key = rope_create(target.key.c_str());
        // The refusal comes before the segment is mapped, so the server access has no user of it.
        EXPECT_EQ(sq_server_access_segment_references(access_, key), 0u);
        rope_destroy(key);
        // The transactions go before the connections they were created on.
        transact_destroy(client);
        transact_destroy(server);
        EXPECT_TRUE(ok(cs_destroy(far)));
        EXPECT_TRUE(ok(cs_destroy(near)));
    }
    tl_socket_close(listener);
}

// Requests into memory buffers (one starting at 4096) and into a shared buffer come
// back with their data; a cancelled one comes back too; an unknown token is refused
// before anything is sent.
TEST_F(StreamSharedTest, AsynchronousRequestsComeBackWithTheirData) {
    // Both settings are changed before client() copies them. A limit of 16 leaves room for the
    // three requests below.
    sq_settings *settings = sq_strathom_get_settings(store_);
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 16);
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, 1 << 20);
    client();
    Segment &target = segment(65536);
    ASSERT_TRUE(ok(open_read(tag(1))));
    sq_stream_buffer_t *at_start = memory_buffer(3000, 0);
    sq_stream_buffer_t *at_4096 = memory_buffer(8192, 4096);
    rope_t *key = rope_create(target.key.c_str());
    sq_stream_buffer_t *shared = nullptr;
    // The shared buffer stands for the whole segment; its data starts at 1000, so 10000 bytes end
    // at 11000, well inside 65536.
    ASSERT_TRUE(ok(sq_stream_buffer_create_shared(nullptr, key, TL_SHARED_MEMORY_WINDOWS, 65536, &shared)));
    ASSERT_TRUE(ok(sq_stream_buffer_set_offset(shared, 1000)));
    rope_destroy(key);
    // All three ranges lie inside the 15000 bytes, so each comes back in full. The second and
    // third overlap in the BLOB, which is harmless because they fill different buffers.
    sq_retrieve_stream_request_t *const asked[] = {request(at_start, 100, 3000), request(at_4096, 7000, 4000),
                                                   request(shared, 2000, 10000)};
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream_, asked, 3)));
    EXPECT_EQ(sq_trans_stream_outstanding(stream_), 3u);
    requests_.clear();  // the stream's now
    std::vector<sq_retrieve_stream_request_t *> done;
    for (int i = 0; i < 3; ++i) {
        sq_retrieve_stream_request_t *result = nullptr;
        ASSERT_TRUE(ok(sq_trans_stream_wait(stream_, -1, nullptr, &result)));
        // The request is the test's again, and its buffer stays valid until TearDown, so the data
        // can still be compared after the loop.
        requests_.push_back(result);
        done.push_back(result);
        EXPECT_EQ(sq_retrieve_stream_request_get_error_code(result), 0);
    }
    // Results come in issue order.
    ASSERT_EQ(done[0], asked[0]);
    EXPECT_EQ(buffer_bytes(at_start, 3000), slice(100, 3000));
    EXPECT_EQ(sq_retrieve_stream_request_get_length(asked[1]), 4000u);
    EXPECT_EQ(buffer_bytes(at_4096, 4000), slice(7000, 4000));
    // Read through the test's own mapping: the server placed the bytes in the segment itself.
    EXPECT_EQ(Bytes(target.bytes() + 1000, target.bytes() + 11000), slice(2000, 10000));
    EXPECT_EQ(sq_trans_stream_outstanding(stream_), 0u);

    // A cancelled request still comes back: cancelled, or served before the cancel came.
    sq_retrieve_stream_request_t *const again[] = {request(memory_buffer(1000, 0), 0, 1000)};
    ASSERT_TRUE(ok(sq_trans_stream_issue(stream_, again, 1)));
    // Removes just the issued request. Unlike above, the list also holds the three finished ones,
    // which clear() would leak.
    std::erase(requests_, again[0]);
    // The token identifies the request since its issue. Serving and cancelling run side by side,
    // so either may come first, and the code below accepts both outcomes.
    errstack_t *cancelled = sq_trans_stream_cancel(stream_, sq_retrieve_stream_request_get_token(again[0]));
    if (cancelled != nullptr)
        es_destroy(cancelled);  // too late: it had been served
    sq_retrieve_stream_request_t *result = nullptr;
    // The wait is needed even after a successful cancel, because it is what hands the request back
    // to the test.
    ASSERT_TRUE(ok(sq_trans_stream_wait(stream_, -1, nullptr, &result)));
    requests_.push_back(result);
    EXPECT_EQ(result, again[0]);
    const int32_t code = sq_retrieve_stream_request_get_error_code(result);
    EXPECT_TRUE(code == 0 || code == SQ_ERROR_CANCELLED) << code;
    expect_error(sq_trans_stream_cancel(stream_, 0x7777), SQ_ERROR_INVALID_ARGUMENT,
                 {"Request token 0x7777 is invalid."});
    ASSERT_TRUE(ok(close_stream()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// The retrieve-stream handle of a remote session queues, collects and cancels
// through the server's retrieve stream.
TEST_F(StreamSharedTest, ARemoteRetrieveHandleQueuesAndCollectsRequests) {
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 16);
    client();
    // A remote session handle put together by hand around the client that is already connected. It
    // lives on the stack and has to outlast the retrieve handle opened on it.
    sq_session_handle remote{};
    remote.magic = SQ_SESSION_HANDLE_MAGIC1;
    remote.magic2 = SQ_SESSION_HANDLE_MAGIC2;
    remote.type = SQ_SESSION_HANDLE_REMOTE;
    remote.client = client_connection_;
    serve_stream();
    const Bytes blob_tag = tag(1);
    sq_handle_retrieve_stream *handle = nullptr;
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_open(&remote, log_, blob_tag.data(), blob_tag.size(), 0, false, nullptr,
                                                  &handle)));
    sq_stream_buffer_t *first = memory_buffer(2000, 0);
    sq_stream_buffer_t *second = memory_buffer(6000, 4096);
    // The second request brings 1904 bytes, exactly what a buffer of 6000 has left behind offset
    // 4096, and ends at 13904 inside the BLOB.
    sq_retrieve_stream_request_t *const asked[] = {request(first, 0, 2000), request(second, 12000, 1904)};
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_issue(handle, asked, 2)));
    requests_.clear();
    // The requests are expected back in the order of their issue, and each returns to `requests_`
    // for TearDown.
    for (sq_retrieve_stream_request_t *expected : asked) {
        sq_retrieve_stream_request_t *done = nullptr;
        ASSERT_TRUE(ok(sq_handle_retrieve_stream_wait(handle, log_, -1, &done)));
        requests_.push_back(done);
        EXPECT_EQ(done, expected);
    }
    EXPECT_EQ(buffer_bytes(first, 2000), slice(0, 2000));
    EXPECT_EQ(buffer_bytes(second, 1904), slice(12000, 1904));
    expect_error(sq_handle_retrieve_stream_cancel(handle, 99), SQ_ERROR_INVALID_ARGUMENT, {});
    ASSERT_TRUE(ok(sq_handle_retrieve_stream_close(handle, log_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// With the modification check on, the bytes a command 8 stored are checked against
// the segment afterwards; unchanged, the store goes on. A segment type this system
// does not know still answers "Complete", then ends the transaction with the error.
TEST_F(StreamSharedTest, SegmentWritesWithTheModificationCheckAndAnUnknownType) {
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK, 1);
    client();
    Segment &source = segment(65536);
    std::memset(source.bytes(), 0x5A, 65536);
    ASSERT_TRUE(ok(open_store()));
    // Offset 0 and 65536 bytes take in the whole segment, the largest range that still fits.
    ASSERT_TRUE(ok(sq_trans_stream_write_from_segment(stream_, source.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, 65536)));
    // The error reply may reach the client with the status or only at its next command.
    errstack_t *error = sq_trans_stream_write_from_segment(stream_, source.key.c_str(), 7, 0, 100);
    if (error == nullptr)
        error = sq_trans_stream_finish(stream_, nullptr);
    expect_error(error, -1, {"Unknown Shared Memory segment type received."});
    EXPECT_TRUE(sq_trans_stream_is_closed(stream_));
    // The error was delivered as a reply, so the server half ends with OK although the store
    // failed. The closed stream is left for drop_client().
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// A server half given no server access answers the segment commands with an error
// reply instead of mapping anything; the connection stays.
TEST_F(StreamSharedTest, WithoutAServerAccessSegmentCommandsAreAnErrorReply) {
    Segment &target = segment(65536);
    // Has to come before open_read(), whose server half picks up the null pointer. Clearing the
    // member also keeps TearDown from destroying the access twice.
    sq_server_access_destroy(access_);
    access_ = nullptr;
    client();
    ASSERT_TRUE(ok(open_read(tag(1))));
    uint64_t count = 0;
    // Key, type and range are all valid, so the missing access is the one reason for the error.
    // The reply ends the transaction, hence no close_stream() here.
    expect_error(sq_trans_stream_read_to_segment(stream_, target.key.c_str(), TL_SHARED_MEMORY_WINDOWS, 0, 10, &count),
                 SQ_ERROR_UNSUPPORTED, {"The shared memory interface is not available on this connection."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// Issues the server refuses in its reply (count 0 and the error) keep the connection;
// a count of requests beyond the bound, or a record that breaks the exchange, drop it.
TEST_F(StreamSharedTest, RefusedIssuesKeepTheConnectionAndBrokenOnesDropIt) {
    // With a limit of 2, the case of three requests goes beyond the queue by one.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 2);
    sq_trans_request_record_t good;
    good.buffer_type = SQ_STREAM_BUFFER_MEMORY;
    good.buffer_length = 100;
    good.length = 100;
    // An issue may not bring a token of its own. In the first case this record follows a good one,
    // and the answer is still count 0: one bad record refuses the whole issue.
    sq_trans_request_record_t with_token = good;
    with_token.token = 5;
    std::string good_bytes, token_bytes;
    sq_trans_request_record_encode(&good, &good_bytes);
    sq_trans_request_record_encode(&with_token, &token_bytes);
    // `channel20` is the number of requests in four bytes, then the records. The case "too many"
    // sends no record, as the number alone decides. The short record announces 20 bytes and brings
    // them, yet 20 are too few for a record. `code` is not looked at where the connection is
    // dropped.
    const struct {
        const char *name;
        bool store;
        std::string channel20;
        int32_t result;
        int32_t code;
    } cases[] = {
        {"a token set", false, be(2, 4) + good_bytes + token_bytes, SQ_SERVER_RESULT_OK, SQ_ERROR_INVALID_ARGUMENT},
        {"no request", false, be(0, 4), SQ_SERVER_RESULT_OK, SQ_ERROR_INVALID_ARGUMENT},
        {"more than the queue takes", false, be(3, 4) + good_bytes + good_bytes + good_bytes, SQ_SERVER_RESULT_OK,
         SQ_ERROR_RESOURCE_LIMIT},
        {"while storing", true, be(1, 4) + good_bytes, SQ_SERVER_RESULT_OK, SQ_ERROR_UNSUPPORTED},
        {"too many", false, be(SQ_TRANS_STREAM_SERVER_REQUESTS_MAX + 1, 4), SQ_SERVER_RESULT_ABORT, 0},
        {"record too short", false, be(1, 4) + be(20, 4) + std::string(20, '\0'), SQ_SERVER_RESULT_ABORT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve_stream();
        if (c.store) {
            send({{1, "CreateBLOB"}, {2, "WriteOnly"}, {3, "DontCheckData"}, {9, std::string("\0\0\0\1", 4)},
                  {4, std::string("\0\0", 2)}});
        } else {
            send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(1)}});
            ASSERT_TRUE(tr_wait_available(client_, 2, 8));
            (void)take(2);
        }
        const uint8_t issue = 13;
        tr_write(client_, 6, &issue, 1);
        tr_flush_channel(client_, 6);
        tr_write(client_, 20, c.channel20.data(), c.channel20.size());
        tr_flush_channel(client_, 20);
        if (c.result == SQ_SERVER_RESULT_OK) {
            // The answer on channel 8 is the number of accepted requests in four bytes with the
            // packed error right behind it. take_n() leaves the error on the channel for the
            // reader below.
            ASSERT_TRUE(tr_wait_available(client_, 8, 4));
            EXPECT_EQ(be(take_n(8, 4)), 0u);
            errstack_t *error = nullptr;
            ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 8, &error)));
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), c.code);
            es_destroy(error);
            // Command 4 ends the transaction without closing the BLOB. That it is still served
            // shows the refusal kept the connection, and the next case uses the same pair.
            const uint8_t end = 4;
            tr_write(client_, 6, &end, 1);
            EXPECT_TRUE(ok(finish()));
            EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        } else {
            EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
            reconnect();
            widen();
        }
    }
}

// A wait is answered at once when nothing could complete, and a timeout below -1 is
// refused: neither reaches the retrieve stream.
TEST_F(StreamSharedTest, AWaitWithNothingOutstandingOrABadTimeoutIsAnErrorReply) {
    // As signed 32-bit values these are -1 and -5. The first is a valid timeout, refused because
    // no request is outstanding; the second is below -1.
    for (uint32_t timeout : {0xFFFFFFFFu, 0xFFFFFFFBu}) {
        SCOPED_TRACE(timeout);
        serve_stream();
        send({{1, "OpenBLOB"}, {2, "ReadOnly"}, {5, tag_text(1)}});
        ASSERT_TRUE(tr_wait_available(client_, 2, 8));
        (void)take(2);
        const uint8_t wait = 14;
        tr_write(client_, 6, &wait, 1);
        tr_flush_channel(client_, 6);
        const std::string bytes = be(timeout, 4);
        tr_write(client_, 20, bytes.data(), bytes.size());
        tr_flush_channel(client_, 20);
        errstack_t *error = nullptr;
        // Unlike the answer to an issue, this one has no count ahead of it: the packed error
        // starts at once on channel 8.
        ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 8, &error)));
        expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {});
        const uint8_t end = 4;
        tr_write(client_, 6, &end, 1);
        EXPECT_TRUE(ok(finish()));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    }
}

}  // namespace

}  // namespace sq_trans_stream_shared_test
