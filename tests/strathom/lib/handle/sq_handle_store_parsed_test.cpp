// Store-parsed handles on local sessions: a BLOB stored from parsed chunklets through
// the handle and found again by its tag through the session, the same data stored by
// hash alone, the stored records read back by stream position (also of a BLOB written
// out of order), cancel, and remote sessions refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_lock.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "support/assert_capture.h"
#include "support/session_support.h"
#include "support/store_fixture.h"
#include "text/rope.h"

namespace sq_handle_store_parsed_test {

namespace {

using tl_test::assertion_of;
using tl_test::Bytes;
using tl_test::ok;

// Feeds three equal chunklets through a store-parsed handle and checks what the handle and the
// session then report. A store is opened with the fixture's options, given chunklets as data, by
// hash alone or by cluster, and may be asked for its records while still open. It is then ended by
// finish, which names the BLOB with a tag, or by cancel, and closed in either case. The last test
// needs no working session: it checks the assertions raised for a remote session and a null
// handle.
constexpr uint32_t CHUNKLET_LENGTH = 2000;

// Holds the source bytes for the whole test, since the chunklets made by parsed() are built from
// pointers into them. Tests may change options_ before they open a store.
class StoreParsedHandleTest : public tl_test::LocalSessionStoreTest {
protected:
    void SetUp() override {
        LocalSessionStoreTest::SetUp();
        sq_store_options_init(&options_);
        // The first argument differs for each chunklet, giving three different contents and so
        // three hashes that can be told apart.
        for (uint32_t i = 0; i < 3; ++i)
            data_.push_back(tl_test::chunklet(100 + i, CHUNKLET_LENGTH));
    }
    // Hashes are computed with the session's own host strathom so that they match the ones its
    // store works with.
    sq_strathom *strathom() { return sq_session_handle_get_host_strathom(session_); }
    // A parsed chunklet of `data` (kept alive by the caller), without data for hash-only stores.
    sq_parsed_chunklet parsed(const Bytes &data, const Bytes &hash, bool with_data) {
        sq_parsed_chunklet chunklet{};
        // Without data only the pointer becomes null; the lengths and the hash stay the same, so a
        // store by hash still knows how far to advance.
        sq_parsed_chunklet_init_checked(&chunklet, with_data ? data.data() : nullptr, CHUNKLET_LENGTH, 0,
                                        CHUNKLET_LENGTH, CHUNKLET_LENGTH, 0, 0, 0, hash.data(), hash.size());
        return chunklet;
    }
    // The tag is a filler pattern, not a hash of the content. The handle takes whatever tag finish
    // is given, so a test can look the BLOB up again by the same bytes.
    Bytes tag(uint8_t seed) { return Bytes(sq_session_handle_get_tag_length(session_), seed); }

    sq_store_options_t options_{};
    std::vector<Bytes> data_;
};

TEST_F(StoreParsedHandleTest, StoresABlobFoundAgainByItsTag) {
    sq_handle_store_parsed *store = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &options_, log_, &store)));
    EXPECT_EQ(sq_handle_store_parsed_get_session(store), session_);
    for (const Bytes &d : data_) {
        const Bytes hash = tl_test::hash_of(strathom(), d);
        sq_parsed_chunklet chunklet = parsed(d, hash, true);
        ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &chunklet)));
    }
    // Written in sequence, the length and the offset agree: three chunklets of 2000 bytes give
    // 6000 for both.
    EXPECT_EQ(sq_handle_store_parsed_get_length(store), 3u * CHUNKLET_LENGTH);
    EXPECT_EQ(sq_handle_store_parsed_get_offset(store), 3u * CHUNKLET_LENGTH);
    EXPECT_EQ(sq_handle_store_parsed_get_chunklet_count(store), 3u);
    EXPECT_NE(sq_handle_store_parsed_get_blob(store), nullptr);

    // The records by stream position: one at each chunklet start, none in between or past the end.
    sq_blob_chunklet_t *record = sq_blob_chunklet_create(sq_strathom_get_hash_width(strathom()));
    // The positions are 0, 2000 and 4000. The flags start at the opposite of the expected answers,
    // so a call that left them untouched would fail the checks.
    for (uint64_t position : {uint64_t{0}, uint64_t{CHUNKLET_LENGTH}, uint64_t{2 * CHUNKLET_LENGTH}}) {
        bool found = false;
        bool more = true;
        ASSERT_TRUE(ok(sq_handle_store_parsed_get_chunklets_at(store, log_, position, 0, &found, &more, record)));
        EXPECT_TRUE(found) << position;
        EXPECT_FALSE(more) << position;
        EXPECT_EQ(sq_blob_chunklet_get_offset(record), position);
        EXPECT_EQ(sq_blob_chunklet_get_length(record), CHUNKLET_LENGTH);
    }
    // Position 5 lies inside the first chunklet and 6000 is just past the last byte. Only an exact
    // chunklet start matches, and a miss is reported through the flag while the call itself
    // succeeds.
    for (uint64_t position : {uint64_t{5}, uint64_t{3 * CHUNKLET_LENGTH}}) {
        bool found = true;
        bool more = true;
        ASSERT_TRUE(ok(sq_handle_store_parsed_get_chunklets_at(store, log_, position, 0, &found, &more, record)));
        EXPECT_FALSE(found) << position;
    }
    sq_blob_chunklet_destroy(record);

    const Bytes t = tag(0x3C);
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, t.data())));
    EXPECT_TRUE(sq_handle_store_parsed_has_ended(store));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));

    sq_blob_tag_t *blob_tag = sq_blob_tag_create(t.data(), t.size());
    sq_blob_t *blob = nullptr;
    sq_strathom *where = nullptr;
    // The lookup runs after the store handle is closed, so the BLOB is found through the session
    // and not through the handle. The test destroys both the BLOB and the tag object it made.
    ASSERT_TRUE(ok(sq_session_handle_find_blob(session_, blob_tag, SQ_BLOB_LOCK_READ, log_, &blob, &where)));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(where, strathom());
    EXPECT_EQ(sq_blob_get_length(blob), 3u * CHUNKLET_LENGTH);
    sq_blob_destroy(blob);
    sq_blob_tag_destroy(blob_tag);
}

TEST_F(StoreParsedHandleTest, ANonLinearBlobAnswersItsRecordsByOffsetWhateverTheirOrder) {
    // Has to be set before the open, which is where the handle is given the options.
    options_.non_linear = true;
    sq_handle_store_parsed *store = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &options_, log_, &store)));
    sq_blob_chunklet_t *record = sq_blob_chunklet_create(sq_strathom_get_hash_width(strathom()));
    // The last chunklet first: the start of the BLOB is not written yet.
    for (uint32_t i : {2u, 0u, 1u}) {
        // Without this each chunklet would follow the previous one. The writes go to offsets 4000,
        // 0 and 2000 in that order.
        sq_handle_store_parsed_set_offset(store, uint64_t{i} * CHUNKLET_LENGTH);
        const Bytes hash = tl_test::hash_of(strathom(), data_[i]);
        sq_parsed_chunklet chunklet = parsed(data_[i], hash, true);
        ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &chunklet)));
        // At this point only bytes 4000 to 5999 have been written, so offset 0 has no record yet;
        // the query must succeed and report nothing found.
        if (i == 2) {
            bool found = true;
            bool more = true;
            ASSERT_TRUE(ok(sq_handle_store_parsed_chunklet_at_offset(store, log_, 0, 1, &found, &more, record)));
            EXPECT_FALSE(found);
        }
    }
    // The last write ended at 4000, yet the length is 6000: it follows the furthest byte written,
    // not the most recent write.
    EXPECT_EQ(sq_handle_store_parsed_get_length(store), 3u * CHUNKLET_LENGTH);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t position = uint64_t{i} * CHUNKLET_LENGTH;
        const Bytes hash = tl_test::hash_of(strathom(), data_[i]);
        Bytes got(hash.size());
        bool found = false;
        bool more = true;
        ASSERT_TRUE(ok(sq_handle_store_parsed_chunklet_at_offset(store, log_, position, 1, &found, &more, record)));
        ASSERT_TRUE(found) << position;
        EXPECT_FALSE(more);
        EXPECT_EQ(sq_blob_chunklet_get_offset(record), position);
        // Comparing hashes shows that the record belongs to the chunklet at this offset and not to
        // the one written in that turn: offset 0 must give data_[0], although data_[2] was stored
        // first.
        sq_blob_chunklet_get_hash(record, got.data(), got.size());
        EXPECT_EQ(got, hash) << position;
        // The stream-position query the tag calculator uses agrees.
        ASSERT_TRUE(ok(sq_handle_store_parsed_get_chunklets_at(store, log_, position, 0, &found, &more, record)));
        ASSERT_TRUE(found) << position;
        sq_blob_chunklet_get_hash(record, got.data(), got.size());
        EXPECT_EQ(got, hash) << position;
    }
    sq_blob_chunklet_destroy(record);
    // The temporary tag lives until the end of the full expression, so its pointer stays valid
    // during the call.
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, tag(0x4E).data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));
}

TEST_F(StoreParsedHandleTest, SecondStoreByHashAloneNeedsNoData) {
    sq_handle_store_parsed *store = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &options_, log_, &store)));
    // This first store puts the three chunklets in place; the matches and hash-only stores of the
    // second one depend on it.
    for (const Bytes &d : data_) {
        const Bytes hash = tl_test::hash_of(strathom(), d);
        sq_parsed_chunklet chunklet = parsed(d, hash, true);
        ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &chunklet)));
    }
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, tag(1).data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));

    // The variable is free for a new handle because the first store has been both finished and
    // closed.
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &options_, log_, &store)));
    for (const Bytes &d : data_) {
        const Bytes hash = tl_test::hash_of(strathom(), d);
        sq_parsed_chunklet chunklet = parsed(d, hash, false);
        bool found = false;
        // The match only asks whether the chunklet is known and adds nothing to the BLOB. The null
        // last argument means the cluster is not wanted here.
        ASSERT_TRUE(ok(sq_handle_store_parsed_match(store, log_, &chunklet, &found, nullptr)));
        EXPECT_TRUE(found);
        bool stored = false;
        ASSERT_TRUE(ok(sq_handle_store_parsed_hash(store, log_, &chunklet, &stored)));
        EXPECT_TRUE(stored);
    }
    // A chunklet known to lie in a cluster is referenced there.
    const Bytes first_hash = tl_test::hash_of(strathom(), data_[0]);
    sq_parsed_chunklet known = parsed(data_[0], first_hash, false);
    bool found = false;
    uint32_t cluster = 0;
    // This time the cluster is requested, because the next call needs it to reference the chunklet
    // there.
    ASSERT_TRUE(ok(sq_handle_store_parsed_match(store, log_, &known, &found, &cluster)));
    ASSERT_TRUE(found);
    // Starts as true so that the check below proves the call has cleared it.
    bool corrupt = true;
    ASSERT_TRUE(ok(sq_handle_store_parsed_from_cluster(store, log_, &known, cluster, false, &corrupt)));
    EXPECT_FALSE(corrupt);
    // Three chunklets stored by hash and one from the cluster make 8000 bytes. The four matches
    // have not moved the offset.
    EXPECT_EQ(sq_handle_store_parsed_get_offset(store), 4u * CHUNKLET_LENGTH);
    // Unknown data by hash alone: not stored, offset unchanged.
    const Bytes unknown = tl_test::chunklet(999, CHUNKLET_LENGTH);
    const Bytes unknown_hash = tl_test::hash_of(strathom(), unknown);
    sq_parsed_chunklet chunklet = parsed(unknown, unknown_hash, false);
    bool stored = true;
    // An unknown hash is not an error: the call succeeds and clears the flag, so a caller must
    // look at both the result and the flag.
    ASSERT_TRUE(ok(sq_handle_store_parsed_hash(store, log_, &chunklet, &stored)));
    EXPECT_FALSE(stored);
    EXPECT_EQ(sq_handle_store_parsed_get_offset(store), 4u * CHUNKLET_LENGTH);
    ASSERT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, tag(2).data())));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));
}

TEST_F(StoreParsedHandleTest, CancelEndsTheStoreWithoutABlob) {
    sq_handle_store_parsed *store = nullptr;
    ASSERT_TRUE(ok(sq_handle_store_parsed_open(session_, &options_, log_, &store)));
    const Bytes hash = tl_test::hash_of(strathom(), data_[0]);
    sq_parsed_chunklet chunklet = parsed(data_[0], hash, true);
    // One chunklet is stored first, so that the cancel has something to discard.
    ASSERT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &chunklet)));
    EXPECT_FALSE(sq_handle_store_parsed_has_ended(store));
    ASSERT_TRUE(ok(sq_handle_store_parsed_cancel(store, log_)));
    EXPECT_TRUE(sq_handle_store_parsed_has_ended(store));
    ASSERT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));
    // The session's operation ended with the store: another can begin.
    EXPECT_FALSE(sq_session_handle_in_operation(session_));
}

TEST_F(StoreParsedHandleTest, RemoteSessionsAreRefused) {
    // Only the two magic values and the type are set on a zeroed handle, which is enough for it to
    // be taken as a remote session. There is no connection behind it, so the refusal must come
    // before one is used.
    sq_session_handle remote{};
    remote.magic = SQ_SESSION_HANDLE_MAGIC1;
    remote.magic2 = SQ_SESSION_HANDLE_MAGIC2;
    remote.type = SQ_SESSION_HANDLE_REMOTE;
    sq_handle_store_parsed *store = nullptr;
    // The refusal is an assertion and not a returned error, so its text is captured and searched.
    // The output pointer must still be null afterwards.
    EXPECT_NE(assertion_of([&] { (void)sq_handle_store_parsed_open(&remote, &options_, log_, &store); })
                  .find("Remote handle is not supported."),
              std::string::npos);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(assertion_of([] { sq_handle_store_parsed_check(nullptr); }).find("Store parsed handle Is NULL."),
              std::string::npos);
}

}  // namespace

}  // namespace sq_handle_store_parsed_test
