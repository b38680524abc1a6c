// Queries on a real store: existence and length, summed attributes, the iterator over
// every tag, and the attributes record.
#include <gtest/gtest.h>

#include <vector>

#include "blob/sq_blob_attributes.h"
#include "blob/sq_query.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "strathom/lib/blob/stored_blob_fixture.h"
#include "text/rope.h"

namespace sq_query_test {

namespace {

using tl_test::Bytes;
using tl_test::chunklet;
using tl_test::ok;

// Runs the store's queries against BLOBs that the fixture has just stored. A query by tag opens
// and closes its own operation on the fixture's transaction, so the tests check that none is left
// open and that a query within an operation is refused. The iterator tests collect tags and
// lengths until an empty tag marks the end. The last test needs no store: it fills an attributes
// record and compares it with its copy.
struct Attributes {
    // The fields start at 7, which is neither of the values expected for a missing tag (0 and
    // UINT64_MAX), so an output the query forgets to write is noticed.
    uint32_t references = 7;
    uint64_t length = 7;
    uint32_t flags = 7;
    uint32_t unique = 7;
    uint32_t lowest = 7;
    uint32_t highest = 7;
    uint64_t order = 7;
};

class QueryTest : public tl_test::StoredBlobTest {
protected:
    // Uses EXPECT because gtest's fatal ASSERT macros only work in functions that return void.
    // After a failure the caller still gets a record, possibly with sevens in it.
    Attributes attributes(uint8_t tag_byte) {
        Attributes a;
        EXPECT_TRUE(ok(sq_query_blob_attributes(transaction_, log_, tag(tag_byte).data(), &a.references, &a.length,
                                                &a.flags, &a.unique, &a.lowest, &a.highest, &a.order)));
        return a;
    }
    // Every tag's first byte and length, in the iterator's order.
    std::vector<std::pair<int, uint64_t>> walk(sq_query_iterator_t *it) {
        // Takes over the iterator and destroys it before returning, so a caller must not use it
        // again.
        std::vector<std::pair<int, uint64_t>> seen;
        rope_t *name = rope_create("");
        for (;;) {
            Attributes a;
            EXPECT_TRUE(ok(sq_query_iterator_next(it, log_, name, &a.references, &a.length, &a.flags, &a.unique,
                                                  &a.lowest, &a.highest, &a.order)));
            // The end is reported as success with an empty name, not as an error, so the loop has
            // to test the name before it uses the other values.
            if (rope_get_length(name) == 0) {
                EXPECT_EQ(a.references, 0u);
                break;
            }
            EXPECT_EQ(rope_get_length(name), sq_strathom_get_tag_width(store_));
            EXPECT_GE(a.references, 1u);
            // The first byte is enough to tell the tags in these tests apart.
            seen.emplace_back(rope_get_byte(name, 0), a.length);
        }
        rope_destroy(name);
        sq_query_iterator_destroy(it);
        return seen;
    }
};

TEST_F(QueryTest, MissingTagIsNotFoundWithoutError) {
    start();
    store_blob(0x10, {chunklet(1, 1000)});
    // Both outputs start with wrong values, so the query has to overwrite them even when it finds
    // nothing.
    bool found = true;
    uint64_t length = 99;
    ASSERT_TRUE(ok(sq_query_blob_exists(transaction_, log_, tag(0x11).data(), &found, &length)));
    EXPECT_FALSE(found);
    EXPECT_EQ(length, 0u);
    const Attributes a = attributes(0x11);
    EXPECT_EQ(a.references, 0u);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.unique + a.lowest + a.highest, 0u);
    // Zero could be a real store order, so a missing tag reports the largest value instead.
    EXPECT_EQ(a.order, UINT64_MAX);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST_F(QueryTest, StoredTagHasItsLengthAndSummedAttributes) {
    start();
    const std::vector<Bytes> data = {chunklet(1, 3000), chunklet(2, 2000), chunklet(3, 100)};
    store_blob(0x20, data);
    // The repeated store raises the reference count to 2, while the length stays at 3000 + 2000 +
    // 100 = 5100.
    store_blob(0x20, data);  // a second store of the same content: one copy, two references
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    // The counter is read before the query and compared afterwards, so earlier queries on this
    // store do not matter.
    const int64_t queries = sq_statistics_get(statistics, SQ_STAT_OP_QUERY_BLOB_COUNT);
    bool found = false;
    uint64_t length = 0;
    ASSERT_TRUE(ok(sq_query_blob_exists(transaction_, log_, tag(0x20).data(), &found, &length)));
    EXPECT_TRUE(found);
    EXPECT_EQ(length, 5100u);
    EXPECT_GT(sq_statistics_get(statistics, SQ_STAT_OP_QUERY_BLOB_COUNT), queries);
    const Attributes a = attributes(0x20);
    EXPECT_EQ(a.references, 2u);
    EXPECT_EQ(a.length, 5100u);
    EXPECT_EQ(a.flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_GE(a.unique, 1u);
    EXPECT_NE(a.lowest, 0u);
    EXPECT_GE(a.highest, a.lowest);
    EXPECT_NE(a.order, UINT64_MAX);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST_F(QueryTest, QueryInsideAnOperationIsRefused) {
    start();
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                  SQ_ACCESS_WAIT)));
    bool found = false;
    uint64_t length = 0;
    // The query wants to begin an operation of its own, and the transaction is already in one. The
    // refusal leaves the outer operation to the caller, who ends it below.
    errstack_t *error = sq_query_blob_exists(transaction_, log_, tag(1).data(), &found, &length);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);
    es_destroy(error);
    sq_transaction_end_operation(transaction_);
}

TEST_F(QueryTest, IteratorYieldsEveryTagInOrderThenAnEmptyTag) {
    start();
    // An empty store gives the end marker on the first step.
    EXPECT_TRUE(walk(sq_query_iterator_create(transaction_, log_)).empty());
    // The tags are stored as 0x30, 0x05, 0x90, so the sorted result cannot come from the order of
    // storing.
    store_blob(0x30, {chunklet(4, 500)});
    store_blob(0x05, {chunklet(5, 700), chunklet(6, 10)});
    store_blob(0x90, {chunklet(7, 1)});
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    // Read after the walk over the empty store, so that walk is already included.
    const int64_t all = sq_statistics_get(statistics, SQ_STAT_OP_QUERY_ALL_BLOB_COUNT);
    using Seen = std::vector<std::pair<int, uint64_t>>;
    EXPECT_EQ(walk(sq_query_iterator_create(transaction_, log_)), (Seen{{0x05, 710}, {0x30, 500}, {0x90, 1}}));
    // The counter rises once for the whole walk, not once for each of the three tags.
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_OP_QUERY_ALL_BLOB_COUNT), all + 1);
    rope_t *from = rope_create_bytes(tag(0x30).data(), tag(0x30).size());
    sq_query_iterator_t *it = nullptr;
    // The start tag is inclusive: 0x30 itself is returned, and only 0x05 is skipped.
    ASSERT_TRUE(ok(sq_query_iterator_create_from(transaction_, log_, from, &it)));
    EXPECT_EQ(walk(it), (Seen{{0x30, 500}, {0x90, 1}}));
    // A client's start tag of another width is refused, not asserted.
    for (const size_t width : {tag(0).size() - 1, tag(0).size() + 1, size_t{40}}) {
        rope_set_bytes(from, std::vector<uint8_t>(width, 0x30).data(), width);
        errstack_t *error = sq_query_iterator_create_from(transaction_, log_, from, &it);
        ASSERT_NE(error, nullptr) << width;
        EXPECT_EQ(es_get_code(error), SQ_ERROR_STORE_INTERNAL);
        es_destroy(error);
        // The last walk destroyed the iterator this pointer referred to, so a refused create must
        // reset it to null and not leave the stale address.
        EXPECT_EQ(it, nullptr);
    }
    rope_destroy(from);
    // Neither the finished walks nor the refused creates may leave an operation behind.
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST(BlobAttributesTest, NewRecordAndCopy) {
    sq_blob_attributes_t *a = sq_blob_attributes_create(20);
    EXPECT_EQ(sq_blob_tag_get_length(sq_blob_attributes_get_tag(a)), 20u);
    EXPECT_EQ(sq_blob_attributes_get_store_order(a), SQ_BLOB_ATTRIBUTES_NO_ORDER);
    EXPECT_EQ(sq_blob_attributes_get_length(a), 0u);
    // The name has the 20 bytes that the record was created for.
    const std::vector<uint8_t> name(20, 0xAB);
    sq_blob_attributes_set_tag(a, name.data(), name.size());
    sq_blob_attributes_set_length(a, 12345);
    sq_blob_attributes_set_reference_count(a, 3);
    sq_blob_attributes_set_flags(a, SQ_BLOB_FLAG_FILTERED);
    sq_blob_attributes_set_cluster_statistics(a, 2, 10, 11);
    // Set before copying, so the check on the copy shows that this value is dropped and not merely
    // unset.
    sq_blob_attributes_set_store_order(a, 4096);
    sq_blob_attributes_t *copy = sq_blob_attributes_copy(a);
    EXPECT_TRUE(sq_blob_tag_equal(sq_blob_attributes_get_tag(copy), sq_blob_attributes_get_tag(a)));
    EXPECT_EQ(sq_blob_attributes_get_length(copy), 12345u);
    EXPECT_EQ(sq_blob_attributes_get_reference_count(copy), 3u);
    EXPECT_EQ(sq_blob_attributes_get_flags(copy), static_cast<uint32_t>(SQ_BLOB_FLAG_FILTERED));
    uint32_t unique = 0, lowest = 0, highest = 0;
    sq_blob_attributes_get_cluster_statistics(copy, &unique, &lowest, &highest);
    EXPECT_EQ(unique, 2u);
    EXPECT_EQ(lowest, 10u);
    EXPECT_EQ(highest, 11u);
    EXPECT_EQ(sq_blob_attributes_get_store_order(a), 4096u);
    // The store order is the one value that does not carry over; the copy starts again without an
    // order.
    EXPECT_EQ(sq_blob_attributes_get_store_order(copy), SQ_BLOB_ATTRIBUTES_NO_ORDER);
    // The copy is a separate object, and both have to be destroyed.
    sq_blob_attributes_destroy(copy);
    sq_blob_attributes_destroy(a);
}

}  // namespace

}  // namespace sq_query_test
