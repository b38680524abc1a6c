// A real store opened through a local engine handle with one local session, for
// BLOBs written through store streams and read back through retrieve streams. A test
// may change the settings in `adjust` before the store is created.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_store_stream.h"
#include "engine/sq_blob_tag.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "support/session_support.h"
#include "support/store_fixture.h"

namespace tl_test {

class StoreStreamTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        adjust(settings_);
        ASSERT_TRUE(ok(create()));
        open_session();
        sq_store_options_init(&store_options_);
        options_ = sq_stream_options_t{SQ_STREAM_FILTER_NONE, nullptr, 0};
    }
    void TearDown() override {
        if (stream_ != nullptr) {
            EXPECT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
        }
        stream_ = nullptr;
        close_session();
        sq_handle_set_local_engine(nullptr);
        StoreTest::TearDown();
    }
    virtual void adjust(sq_settings *) {}

    void open_session() {
        open_local_handle(root_, log_, &handle_);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
    }
    void close_session() {
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        session_ = nullptr;
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
        }
        handle_ = nullptr;
    }
    void reopen_session() {
        close_session();
        open_session();
    }
    sq_strathom *strathom() const { return sq_session_handle_get_host_strathom(session_); }
    uint64_t tag_width() const { return sq_strathom_get_tag_width(strathom()); }

    void open_stream() {
        ASSERT_EQ(stream_, nullptr);
        ASSERT_TRUE(ok(sq_store_stream_open(session_, log_, &options_, &store_options_, nullptr, &stream_)));
    }
    void write(Bytes data, bool final = false) {
        ASSERT_TRUE(ok(sq_store_stream_write(stream_, log_, data.data(), data.size(), final)));
    }
    void seek(uint64_t offset) { sq_store_stream_set_offset(stream_, offset); }
    // Finishes and destroys the stream; its tag.
    Bytes finish() {
        Bytes tag(tag_width());
        EXPECT_TRUE(ok(sq_store_stream_finish(stream_, log_, tag.data())));
        EXPECT_TRUE(ok(sq_store_stream_destroy(stream_, log_)));
        stream_ = nullptr;
        return tag;
    }
    // A whole BLOB stored from `data` in writes of `piece` bytes.
    Bytes store(const Bytes &data, size_t piece = 10000) {
        open_stream();
        for (size_t at = 0; at < data.size(); at += piece) {
            Bytes part(data.begin() + at, data.begin() + std::min(data.size(), at + piece));
            write(part);
        }
        return finish();
    }
    // The summary of the stream's parsed store (before finish).
    sq_store_parsed_summary_t summary() {
        sq_store_parsed_summary_t s{};
        sq_handle_store_parsed_get_summary(stream_->parsed, &s);
        return s;
    }
    // The whole BLOB `tag` read through a retrieve stream.
    Bytes read_back(const Bytes &tag) {
        sq_retrieve_stream_t *reader = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_open(sq_session_handle_get_transaction(session_), log_, tag.data(),
                                               tag.size(), SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &reader)));
        if (reader == nullptr)
            return {};
        Bytes out(sq_retrieve_stream_get_length(reader));
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_retrieve_stream_read(reader, log_, out.data(), out.size(), &got)));
        out.resize(got);
        sq_retrieve_stream_close(reader);
        return out;
    }
    // Whether the session's store holds the BLOB `tag`.
    bool holds(const Bytes &tag) {
        sq_blob_tag_t *t = sq_blob_tag_create(tag.data(), tag.size());
        sq_blob_t *blob = nullptr;
        sq_strathom *found = nullptr;
        errstack_t *error = sq_session_handle_find_blob(session_, t, 0, log_, &blob, &found);
        sq_blob_tag_destroy(t);
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), 5);
            es_destroy(error);
            return false;
        }
        sq_blob_destroy(blob);
        return true;
    }

    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
    sq_store_stream_t *stream_ = nullptr;
    sq_stream_options_t options_{};
    sq_store_options_t store_options_{};
};

// Random bytes of `length` that chunk into several chunklets.
inline Bytes random_bytes(uint32_t seed, size_t length) { return chunklet(seed, static_cast<uint32_t>(length)); }

}  // namespace tl_test
