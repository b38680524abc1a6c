// Parsed store fixture: a real store (the store fixture) on which tests store BLOBs
// of parsed chunklets, read them back through the retrieve queue, and look at the
// reference counts and flags of the chunklets in their clusters.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_retrieve_queue.h"
#include "blob/sq_retrieve_stream.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "settings/sq_settings_field.h"
#include "support/store_fixture.h"

namespace tl_test {

// One chunklet record of a stored BLOB.
struct StoredRecord {
    uint64_t offset;
    uint32_t cluster;
    uint32_t pattern;
    // Bytes the record holds; read_back() asks the queue for this many at the record's offset, for
    // data and pattern runs alike.
    uint32_t length;
    uint32_t unfiltered;
    uint8_t flags;
    uint64_t partial_hash;
};

// A chunklet's row in its cluster.
struct RowState {
    // When false, the row was not found or the cluster could not be checked out, and the other two
    // fields stay 0.
    bool present;
    uint32_t references;
    uint32_t flags;
};

// Work runs inside one transaction at a time, held in transaction_: begin() starts it, and storing
// and both ways of reading back go through it, so a test calls begin() on an open store first.
// Lookups by tag and row() need only the open store.
class ParsedStoreTest : public StoreTest {
protected:
    // The base runs first because settings_ belongs to it; reference counting is then switched on
    // before the test goes on to use the store.
    void SetUp() override {
        StoreTest::SetUp();
        sq_settings_set_integer(settings_, SQ_SETTINGS_REFERENCE_COUNTING, 1);
    }
    // The transaction was started on the base fixture's store, so it is finished before the base
    // tears that store down.
    void TearDown() override {
        end_transaction();
        StoreTest::TearDown();
    }

    // Overwrites transaction_, so a running transaction must be ended first or its handle is lost.
    // A failed assertion leaves only this helper; the calling test goes on unless it checks for
    // the failure.
    void begin() { ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_))); }
    void end_transaction() {
        if (transaction_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        // Cleared even after a failed finish, so that a second call, such as the one from
        // TearDown() after a test ended the transaction itself, does nothing.
        transaction_ = nullptr;
    }
    // The old transaction belongs to the store being closed, so it ends before the reopen, and a
    // new one is started on the reopened store. Pointers taken from the store earlier must be
    // fetched again.
    void reopen_store() {
        end_transaction();
        reopen();
        begin();
    }

    Bytes tag(uint8_t byte) const { return Bytes(sq_strathom_get_tag_width(store_), byte); }

    // A parsed chunklet of `data` (kept alive by the caller) with the store's hash.
    sq_parsed_chunklet parsed(const Bytes &data, uint32_t flags = 0) {
        const Bytes hash = hash_of(store_, data);  // copied into the record
        const auto length = static_cast<uint32_t>(data.size());
        // Meta data stands for no bytes of the BLOB itself: 1000 bytes of plain data are passed
        // with the lengths 1000 and 1000, the same bytes flagged as meta data with 1000 and 0.
        const bool meta = (flags & SQ_PARSED_CHUNKLET_META_DATA) != 0;
        sq_parsed_chunklet c{};
        sq_parsed_chunklet_init_checked(&c, data.data(), length, 0, length, meta ? 0 : length, flags, 0, 0,
                                        hash.data(), hash.size());
        return c;
    }

    sq_store_options_t options(uint32_t references = 1) {
        sq_store_options_t o{};
        sq_store_options_init(&o);
        o.initial_reference_count = static_cast<int32_t>(references);
        return o;
    }

    // Returns null after a failed start, which has already failed the test; otherwise the caller
    // must destroy the result.
    sq_parsed_store_t *start(const sq_store_options_t &o) {
        sq_parsed_store_t *ps = nullptr;
        EXPECT_TRUE(ok(sq_store_parsed_start(transaction_, &o, log_, &ps)));
        return ps;
    }

    // Stores the chunklets as one BLOB under `tag`; the store's summary before finish.
    sq_store_parsed_summary_t store_blob(const std::vector<Bytes> &chunklets, const Bytes &blob_tag,
                                         errstack_t **finish_error = nullptr) {
        sq_parsed_store_t *ps = start(options());
        sq_store_parsed_summary_t summary{};
        // The start has already failed the test; the summary is all zeros and *finish_error is
        // left as the caller set it.
        if (ps == nullptr)
            return summary;
        for (const Bytes &data : chunklets) {
            sq_parsed_chunklet c = parsed(data);
            EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
        }
        sq_store_parsed_get_summary(ps, &summary);
        errstack_t *error = sq_store_parsed_finish(ps, log_, blob_tag.data());
        // With finish_error the caller gets the result unchecked, null on success, and must
        // destroy an error; without it, a failed finish fails the test.
        if (finish_error != nullptr)
            *finish_error = error;
        else
            EXPECT_TRUE(ok(error));
        sq_store_parsed_destroy(ps, log_);
        return summary;
    }

    // The caller destroys the BLOB, which was found under a read lock, and must be ready for null.
    sq_blob_t *find(const Bytes &blob_tag) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), blob_tag.data(), SQ_BLOB_LOCK_READ,
                                              false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        return blob;
    }

    std::vector<StoredRecord> records(sq_blob_t *blob) {
        std::vector<StoredRecord> out;
        sq_blob_chunklet_list_t *list = nullptr;
        EXPECT_TRUE(ok(sq_blob_read_all_chunklets(blob, log_, &list)));
        if (list == nullptr)
            return out;
        // One record object is refilled for each entry; its values are copied into the result, so
        // nothing returned depends on the list or the BLOB.
        sq_blob_chunklet_t *record = sq_blob_new_chunklet(blob);
        for (uint64_t i = 0; i < sq_blob_chunklet_list_get_count(list); ++i) {
            sq_blob_chunklet_list_get(list, i, record);
            out.push_back({sq_blob_chunklet_get_offset(record), sq_blob_chunklet_get_cluster(record),
                           sq_blob_chunklet_get_pattern(record), sq_blob_chunklet_get_length(record),
                           sq_blob_chunklet_get_unfiltered_length(record), sq_blob_chunklet_get_flags(record),
                           sq_blob_chunklet_get_partial_hash(record)});
        }
        sq_blob_chunklet_destroy(record);
        sq_blob_chunklet_list_destroy(list);
        return out;
    }

    std::vector<StoredRecord> records(const Bytes &blob_tag) {
        sq_blob_t *blob = find(blob_tag);
        if (blob == nullptr)
            return {};
        std::vector<StoredRecord> out = records(blob);
        sq_blob_destroy(blob);
        return out;
    }

    // The BLOB's bytes read through the store's retrieve queue; `*refused` is set
    // when the read failed with code 6 (any other failure fails the test).
    Bytes read_back(const Bytes &blob_tag, bool *refused = nullptr) {
        sq_blob_t *blob = find(blob_tag);
        if (blob == nullptr)
            return {};
        const uint64_t length = sq_blob_get_length(blob);
        std::vector<StoredRecord> list = records(blob);
        sq_blob_destroy(blob);
        // Sized once, before the loop: the requests below point into this buffer, so it must not
        // grow or move until the job has been waited for.
        Bytes out(length);
        std::vector<sq_retrieve_chunklet_t> wanted;
        for (const StoredRecord &r : list) {
            // Meta data records are left out, so a filtered BLOB comes back here without them,
            // unlike from stream_back().
            if ((r.flags & SQ_BLOB_CHUNKLET_META_DATA) != 0)
                continue;
            sq_retrieve_chunklet_t record{};
            const bool pattern = (r.flags & SQ_BLOB_CHUNKLET_PATTERN) != 0;
            // A request names either a cluster or a pattern, with 0 for the other. A pattern
            // record at offset 3000 with length 500 and pattern 7 asks for 500 bytes at out +
            // 3000, cluster 0, pattern 7.
            sq_retrieve_chunklet_init(&record, nullptr, out.data() + r.offset, r.partial_hash, pattern ? 0 : r.cluster,
                                      pattern ? r.pattern : 0, r.length, nullptr);
            wanted.push_back(record);
        }
        // Reads through the running transaction's own view of the clusters, so transaction_ must
        // not be null.
        const sq_retrieve_queue_source_t source{store_, sq_transaction_get_cluster_view(transaction_)};
        sq_retrieve_queue_t *queue = sq_strathom_get_retrieve_queue(store_);
        const uint64_t job =
            sq_retrieve_queue_add_job(queue, &source, SQ_RETRIEVE_PLAIN_DATA, wanted.data(), wanted.size());
        errstack_t *error = sq_retrieve_queue_wait_job(queue, job);
        if (error != nullptr) {
            // *refused is only ever set to true, so the caller initialises it to false. Without
            // the pointer, code 6 fails the test like other errors.
            if (refused != nullptr && es_get_code(error) == 6)
                *refused = true;
            else
                ADD_FAILURE() << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
            return {};
        }
        return out;
    }

    // The BLOB's bytes read through a retrieve stream in reads of `step` bytes (meta
    // data of a "Filtered" BLOB put back); empty after a failure, which fails the test.
    Bytes stream_back(const Bytes &blob_tag, uint64_t step = 1u << 20) {
        sq_retrieve_stream_t *stream = nullptr;
        const ::testing::AssertionResult opened =
            ok(sq_retrieve_stream_open(transaction_, log_, blob_tag.data(), blob_tag.size(),
                                       SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream));
        if (!opened) {
            ADD_FAILURE() << opened.message();
            return {};
        }
        Bytes out(sq_retrieve_stream_get_length(stream));
        // Advances by the bytes actually read, not by those asked for, so short reads are fine.
        // With 2500 bytes and a step of 1000, full reads ask for 1000, 1000 and 500.
        for (uint64_t done = 0, read = 0; done < out.size(); done += read) {
            const uint64_t length = std::min<uint64_t>(step, out.size() - done);
            const ::testing::AssertionResult result =
                ok(sq_retrieve_stream_read(stream, log_, out.data() + done, length, &read));
            // A read of 0 bytes counts as a failure, since the loop would otherwise never end. It
            // breaks instead of returning so that the stream is still closed.
            if (!result || read == 0) {
                ADD_FAILURE() << "read at " << done << ": " << result.message();
                out.clear();
                break;
            }
        }
        sq_retrieve_stream_close(stream);
        return out;
    }

    // The row of `data`'s chunklet in `cluster`.
    RowState row(uint32_t cluster, const Bytes &data) {
        RowState state{false, 0, 0};
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *held = nullptr;
        // The cluster stays checked out while its row is looked up by hash; the values are copied
        // into state before the check-in below, after which held must not be used.
        EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, cluster, 0, &held)));
        if (held == nullptr)
            return state;
        const Bytes hash = hash_of(store_, data);
        const uint32_t index = sq_cluster_find_chunklet(held, hash.data());
        if (index != SQ_CLUSTER_NOT_FOUND) {
            state.present = true;
            state.references = sq_cluster_get_reference_count(held, index);
            sq_cluster_chunklet_entry_t entry{};
            sq_cluster_get_chunklet(held, index, &entry);
            state.flags = entry.flags;
        }
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, 0)));
        return state;
    }

    uint64_t blob_count() { return sq_blob_tree_get_blob_count(sq_strathom_get_blob_tree(store_)); }
    int64_t stat(int32_t id) { return sq_statistics_get(sq_strathom_get_statistics(store_), id); }

    // Lengths vary with the index: by default 1000, 1037, 1074 and so on, wrapping at 900 extra
    // bytes, so index 25 gives 1025. The multiplier keeps the chunklet seeds of neighbouring
    // `seed` values apart, so that they don't share chunklets by accident.
    static std::vector<Bytes> chunklets(uint32_t seed, uint32_t count, uint32_t length = 1000) {
        std::vector<Bytes> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(chunklet(seed * 1000003u + i, length + (i * 37) % 900));
        return out;
    }
    // Gives the bytes expected back from a BLOB stored from these chunklets in this order.
    static Bytes join(const std::vector<Bytes> &parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    // Null while no transaction runs; end_transaction() relies on this to know whether there is
    // one to finish.
    sq_transaction *transaction_ = nullptr;
};

}  // namespace tl_test
