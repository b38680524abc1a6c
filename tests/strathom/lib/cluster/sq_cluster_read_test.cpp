// Chunklet reads out of cluster bodies and the verification of a whole cluster.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cluster_rows_fixture.h"
#include "compress/tl_compress_set.h"
#include "support/assert_capture.h"

namespace sq_cluster_read_test {

using namespace cluster_rows;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Reads chunklets out of in-memory clusters, damages bodies, rows or hashes on purpose, and checks
// what the reads and the whole-cluster verification make of it. An element in a body is a 4-byte
// header followed by plain data or a compressed block, and the tests reach into the body by that
// layout. Most tests add rows, mark the cluster unmodified, cause one kind of damage and read.
// They then compare the error text, the row's corrupt flag, the cluster's modified state and the
// warnings, since a failure may be reported without being flagged. The batch tests at the end send
// many rows through one call, to pin down the order in which failed checks are reported.
class ClusterReadTest : public RowsTest {};

TEST_F(ClusterReadTest, PlainAndCompressedRowsReadBackTheirData) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes plain = chunklet(1, 3000, false);
    const Bytes text = chunklet(2, 4000, true);
    add(cluster, plain);
    add(cluster, text);
    // Adding rows changes the cluster, so its state is reset here; the check at the end then shows
    // that reading alone leaves it unmodified.
    sq_cluster_mark_unmodified(cluster);
    ASSERT_EQ(row(cluster, 0).flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    ASSERT_NE(row(cluster, 1).flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);

    Bytes out;
    ASSERT_EQ(take_text(read(cluster, 0, &out)), "");
    EXPECT_EQ(out, plain);
    ASSERT_EQ(take_text(read(cluster, 1, &out)), "");
    EXPECT_EQ(out, text);

    // The single-row form decompresses whatever the algorithm.
    Bytes buffer(text.size());
    ASSERT_EQ(take_text(sq_cluster_get_chunklet_data(cluster, log_, nullptr, 1, buffer.data(), buffer.size())), "");
    EXPECT_EQ(buffer, text);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(warned(""), 0);
}

// The set passed to the read names the algorithms the caller wants decompressed. A block of
// another algorithm is handed over still compressed, without its 4-byte element header, and the
// request says so in its compressed field.
TEST_F(ClusterReadTest, BlockOutsideTheDecompressSetIsReturnedAsItIs) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes text = chunklet(3, 2000, true);
    add(cluster, text);
    const auto entry = row(cluster, 0);
    ASSERT_NE(entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    // The cases below depend on the block using algorithm 7: a set holding only 2 must leave it
    // alone and a set holding 7 must decompress it. The block starts 4 bytes into the element,
    // hence the offset and the shorter length.
    ASSERT_EQ(compress_block_algorithm(body(cluster) + 4, entry.serialised_length - 4), 7u);

    struct Case {
        tl_compress_set_t set;
        bool block;
    };
    const Case cases[] = {
        {0, true},                                        // nothing decompressed
        {tl_compress_set_add(0, 2), true},                // another algorithm only
        {tl_compress_set_add(0, 7), false},               // its own algorithm
        {tl_compress_set_supported(), false},
    };
    for (const Case &c : cases) {
        Bytes out(kMaxChunklet + 4, 0);
        sq_cluster_read_request_t request = {};
        request.buffer = out.data();
        request.capacity = out.size();
        request.row = 0;
        ASSERT_EQ(take_text(sq_cluster_get_chunklets_data(cluster, log_, c.set, context(), &request, 1)), "");
        EXPECT_EQ(request.flags, entry.flags);
        if (c.block) {
            // The length counts the block alone, so it is the serialised length less the 4 header
            // bytes, and the bytes must match the body from offset 4 on.
            EXPECT_EQ(request.compressed, 1u);
            EXPECT_EQ(request.length, entry.serialised_length - 4);
            EXPECT_EQ(std::memcmp(out.data(), body(cluster) + 4, request.length), 0);
        } else {
            EXPECT_EQ(request.compressed, 0u);
            EXPECT_EQ(request.length, text.size());
            EXPECT_EQ(std::memcmp(out.data(), text.data(), text.size()), 0);
        }
    }
}

// An empty decompress set returns the block as stored, but the block is still checked first, so
// one flipped bit gives code 6. Neither this read nor a decompressing one sets the corrupt flag
// for such damage; verification does.
TEST_F(ClusterReadTest, DamagedBlockReadAsBlockIsCorruptButNotFlagged) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes text = chunklet(4, 2000, true);
    add(cluster, text);
    const auto entry = row(cluster, 0);
    // Skips the 4-byte element header, then 40 bytes into the block.
    body(cluster)[4 + 40] ^= 0x01;  // a byte of the compressed body
    sq_cluster_mark_unmodified(cluster);

    Bytes out(kMaxChunklet + 4);
    sq_cluster_read_request_t request = {};
    request.buffer = out.data();
    request.capacity = out.size();
    const std::string text_of_error =
        take_text(sq_cluster_get_chunklets_data(cluster, log_, 0, context(), &request, 1));
    EXPECT_THAT(text_of_error, HasSubstr("Internal reference #0x88A854F4."));
    EXPECT_THAT(text_of_error, HasSubstr("BLOB or chunklet data is missing or corrupt."));
    EXPECT_THAT(text_of_error, HasSubstr("[code 6]"));
    EXPECT_EQ(row(cluster, 0).flags, entry.flags);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));

    // Decompressing the same block reports it corrupt; only verification flags it.
    EXPECT_THAT(take_text(read(cluster, 0, &out)), HasSubstr("Compressed chunklet in cluster 9 is corrupt."));
    EXPECT_EQ(row(cluster, 0).flags, entry.flags);
    EXPECT_THAT(take_text(sq_cluster_verify_chunklets(cluster, log_, context(), true)),
                HasSubstr("Compressed chunklet in cluster 9 is corrupt."));
    EXPECT_NE(row(cluster, 0).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
}

// Contrast with a valid algorithm missing from the set, whose block is returned as it is:
// algorithm 12 is not valid, so the block may not be passed on and ends as a corruption error.
TEST_F(ClusterReadTest, BlockNamingNoValidAlgorithmIsDecompressedAndFoundCorrupt) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes text = chunklet(5, 2000, true);
    add(cluster, text);
    body(cluster)[4 + 1] = 12;  // algorithm byte of the block header
    ASSERT_EQ(compress_block_algorithm(body(cluster) + 4, row(cluster, 0).serialised_length - 4), 12u);
    Bytes out(kMaxChunklet + 4);
    sq_cluster_read_request_t request = {};
    request.buffer = out.data();
    request.capacity = out.size();
    // Even an empty decompress set decompresses it (and the header CRC fails).
    const std::string error = take_text(sq_cluster_get_chunklets_data(cluster, log_, 0, context(), &request, 1));
    EXPECT_THAT(error, HasSubstr("Compressed chunklet in cluster 9 is corrupt."));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
}

TEST_F(ClusterReadTest, DecompressedElementTwoBytesShortFlagsTheRow) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes data = chunklet(6, 1000, true);
    // The element is 4 + 1000 bytes and is cut to 1002 before it is compressed. The block is
    // therefore sound in itself, and the fault shows only when the decompressed size is compared
    // with what the row promises.
    Bytes short_element = element_of(data);
    short_element.resize(short_element.size() - 2);
    ASSERT_TRUE(add_block(cluster, data, compress(short_element, 7), 3));
    sq_cluster_mark_unmodified(cluster);

    Bytes out;
    const std::string error = take_text(read(cluster, 0, &out));
    EXPECT_THAT(error, HasSubstr("Internal reference #F42968B5."));
    EXPECT_THAT(error, HasSubstr("Cluster 9 contains a corrupt chunklet."));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
    EXPECT_NE(row(cluster, 0).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    // The corrupt flag is part of the row table, so setting it must mark the header as modified,
    // or the flag would not be seen as a change to store.
    EXPECT_EQ(sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_HEADER, SQ_CLUSTER_MODIFIED_HEADER);
    EXPECT_EQ(warned("Cluster 9 contains a corrupt chunklet. Internal reference #F42968B5."), 1);

    // The flagged row is refused at once from now on.
    const std::string again = take_text(read(cluster, 0, &out));
    EXPECT_THAT(again, HasSubstr("Internal reference #0x45AC5412."));
    EXPECT_THAT(again, HasSubstr("Compressed chunklet in cluster 9 is corrupt."));
}

TEST_F(ClusterReadTest, BlockClaimingMoreThanTheScratchHoldsIsCorrupt) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    // A sound block whose element is larger than any chunklet of this store.
    const Bytes big = chunklet(7, kMaxChunklet + 500, true);
    // The row describes only the first 3000 bytes, an ordinary size. What is out of range is the
    // element inside the block: the 4-byte length word plus kMaxChunklet + 500 bytes of data.
    const Bytes data(big.begin(), big.begin() + 3000);
    ASSERT_TRUE(add_block(cluster, data, compress(element_of(big), 7)));
    Bytes out;
    const std::string error = take_text(read(cluster, 0, &out));
    EXPECT_THAT(error, HasSubstr("Compressed chunklet in cluster 9 is corrupt."));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
}

// Both rows give the same kind of error, but the warning depends on the last argument of add: the
// row added with 2 references is called corrupt, the one with 0 invalid but unreferenced. Both are
// flagged all the same.
TEST_F(ClusterReadTest, WrongPlainDataIsCorruptAndWarnsByReferenceCount) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(8, 500, false), 2);
    add(cluster, chunklet(9, 500, false), 0);
    body(cluster)[4 + 10] ^= 0xFF;
    // The first element takes 4 + 500 bytes, so the second starts at 504; both lines hit byte 10
    // of the row's data.
    body(cluster)[504 + 4 + 10] ^= 0xFF;
    sq_cluster_mark_unmodified(cluster);

    Bytes out;
    std::string error = take_text(read(cluster, 0, &out));
    EXPECT_THAT(error, HasSubstr("Internal reference #9B044AE3."));
    EXPECT_THAT(error, HasSubstr("Uncompressed chunklet in cluster 9 is corrupt."));
    EXPECT_EQ(warned("Cluster 9 contains a corrupt chunklet. Internal reference #9B044AE3."), 1);
    error = take_text(read(cluster, 1, &out));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
    EXPECT_EQ(warned("Cluster 9 contains an invalid, but unreferenced chunklet. Internal reference #9B044AE3."), 1);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 2u);
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
}

// With the setting on, a bad chunklet must still fail the read and be flagged, exactly as without
// it.
TEST_F(ClusterReadTest, DiagnosticSwitchReportsButStillReturnsTheError) {
    set_compression(0);
    sq_settings_set_integer(settings_, SQ_SETTINGS_VERIFY_CHUNKLETS_ON_READ, 1);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(17, 300, false));
    body(cluster)[4] ^= 0x01;
    Bytes out;
    EXPECT_THAT(take_text(read(cluster, 0, &out)), HasSubstr("Internal reference #9B044AE3."));
    EXPECT_NE(row(cluster, 0).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
}

TEST_F(ClusterReadTest, ARunOfRequestsForOneRowChecksItOnce) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    // 16-byte chunklets: a request's copy can overwrite a row's 16-byte hash, so a
    // check after it would fail while a read without a check succeeds.
    const Bytes a = chunklet(10, 16, false);
    const Bytes b = chunklet(11, 16, false);
    add(cluster, a);
    add(cluster, b);
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    uint8_t *hash_of_b = const_cast<uint8_t *>(sq_cluster_chunklets_get_hash(table, 1));
    const Bytes saved(hash_of_b, hash_of_b + 16);

    Bytes out1(16), out3(16), out4(16);
    sq_cluster_read_request_t requests[4] = {};
    // The third value is the row; the zeros after it are fields that the read fills in.
    requests[0] = {out1.data(), 16, 1, 0, 0, 0};
    requests[1] = {hash_of_b, 16, 1, 0, 0, 0};  // copies b's data over b's hash
    requests[2] = {out3.data(), 16, 1, 0, 0, 0};
    // After the second request, row 1 holds b's data where its hash belongs, so another check of
    // that row would fail. The third request succeeding shows that the run was not checked again.
    ASSERT_EQ(take_text(sq_cluster_get_chunklets_data(cluster, log_, 0, context(), requests, 3)), "");
    EXPECT_EQ(out1, b);
    EXPECT_EQ(out3, b);

    // Another row in between makes the next request for b check it again.
    std::memcpy(hash_of_b, saved.data(), 16);
    // Row 0 now ends the run for row 1. The last request starts a new one and is checked against
    // the overwritten hash, so it fails, while row 0 has already been copied out correctly.
    requests[2] = {out3.data(), 16, 0, 0, 0, 0};
    requests[3] = {out4.data(), 16, 1, 0, 0, 0};
    EXPECT_THAT(take_text(sq_cluster_get_chunklets_data(cluster, log_, 0, context(), requests, 4)),
                HasSubstr("Internal reference #9B044AE3."));
    EXPECT_EQ(out3, a);
    EXPECT_NE(row(cluster, 1).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
}

TEST_F(ClusterReadTest, PassingHashCheckClearsTheCorruptFlag) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes data = chunklet(12, 300, false);
    add(cluster, data);
    sq_cluster_set_chunklet_flags(cluster, 0, SQ_CHUNKLET_FLAG_CORRUPT, true);
    // Setting the flag by hand is a change of its own. Resetting the state here means that the
    // header bit seen below comes from clearing the flag.
    sq_cluster_mark_unmodified(cluster);
    ASSERT_EQ(sq_cluster_count_corrupt(cluster), 1u);

    sq_cluster_header_t *header = sq_cluster_get_header(cluster);
    // The data is passed in by the caller rather than taken from the body. It matches the row's
    // hash, which proves the flag wrong, so the flag is dropped.
    ASSERT_EQ(take_text(sq_cluster_header_check_hash(header, log_, sq_cluster_context_get_signature(context()), 0,
                                                     data.data(), data.size(), false, true)),
              "");
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
    // Equality, not a bit test: the header is modified, and the body must not be.
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER);

    // A second pass changes nothing.
    sq_cluster_mark_unmodified(cluster);
    ASSERT_EQ(take_text(sq_cluster_header_check_hash(header, log_, sq_cluster_context_get_signature(context()), 0,
                                                     data.data(), data.size(), false, true)),
              "");
    // The flag was already clear, so a passing check has nothing to change and must not cause
    // another header write.
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
}

TEST_F(ClusterReadTest, RowWhoseElementCannotHoldItsDataIsCorruptNotOverRead) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(13, 400, false));
    // A damaged row claims a serialised length below its stored length + 4.
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    sq_cluster_chunklet_entry_t entry = row(cluster, 0);
    // The true value is 404, for 400 bytes of data and the 4-byte header. With 100 the element
    // could not hold its data, and a read that trusted the stored length would run past the
    // element's end.
    entry.serialised_length = 100;
    sq_cluster_chunklets_set(table, 0, &entry);

    Bytes out;
    std::string error = take_text(read(cluster, 0, &out));
    EXPECT_THAT(error, HasSubstr("Serialised chunklet length is too small."));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
    // Verification meets the row as already marked, so the failed read before it has left the
    // corrupt flag behind.
    EXPECT_THAT(take_text(sq_cluster_verify_chunklets(cluster, log_, context(), true)),
                HasSubstr("Chunklet marked as corrupt"));
}

// These are mistakes of the caller, not damage in the store, so they raise assertions instead of
// returning an error with code 6.
TEST_F(ClusterReadTest, ReadsOfABadRequestAreAssertions) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(14, 200, false));
    Bytes small(100);
    EXPECT_ASSERTION((void)sq_cluster_get_chunklet_data(cluster, log_, context(), 0, small.data(), small.size()),
                     "Buffer too small.");
    sq_cluster_t *incomplete = new_cluster(false, 10);
    EXPECT_ASSERTION((void)sq_cluster_get_chunklet_data(incomplete, log_, context(), 0, small.data(), small.size()),
                     "Cluster is not complete.");
    // A caller's segment that does not hold the row.
    sq_cluster_read_request_t request = {small.data(), 300, 0, 0, 0, 0};
    // Row 0 fills body bytes 0 to 204. A 100-byte segment starting at 0 ends too early, which is
    // case [2]; one starting at 8 begins after the row does, which is case [1].
    Bytes segment(100);
    EXPECT_ASSERTION((void)sq_cluster_header_get_chunklets_data(sq_cluster_get_header(cluster), log_, 0, context(),
                                                                segment.data(), 0, segment.size(), &request, 1),
                     "Chunklet not in segment [2].");
    EXPECT_ASSERTION((void)sq_cluster_header_get_chunklets_data(sq_cluster_get_header(cluster), log_, 0, context(),
                                                                segment.data(), 8, segment.size(), &request, 1),
                     "Chunklet not in segment [1].");
}

TEST_F(ClusterReadTest, HeaderReadsFromASegmentOfTheBody) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(15, 700, false);
    const Bytes b = chunklet(16, 900, true);
    add(cluster, a);
    add(cluster, b);
    const auto second = row(cluster, 1);
    // Only the second element, as a cache would have read it from disk.
    const Bytes segment(body(cluster) + second.body_offset,
                        body(cluster) + second.body_offset + second.serialised_length);
    Bytes out(kMaxChunklet);
    // The row number counts in the header's table, not in the segment, so this asks for row 1
    // although the segment holds a single element.
    sq_cluster_read_request_t request = {out.data(), out.size(), 1, 0, 0, 0};
    // The segment comes with its offset in the body, because rows store offsets from the start of
    // the body and the read has to translate them. The set with all bits on asks for decompression
    // whatever the algorithm.
    ASSERT_EQ(take_text(sq_cluster_header_get_chunklets_data(sq_cluster_get_header(cluster), log_,
                                                             ~tl_compress_set_t{0}, nullptr, segment.data(),
                                                             second.body_offset, segment.size(), &request, 1)),
              "");
    ASSERT_EQ(request.length, b.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + request.length), b);
}

// ---- Verification of a whole cluster ---------------------------------------------------

TEST_F(ClusterReadTest, SoundClusterVerifiesFullyAndByBlockChecks) {
    sq_cluster_t *cluster = new_cluster();
    for (uint32_t i = 0; i < 6; ++i)
        add(cluster, chunklet(20 + i, 600 + 100 * i, i % 2 == 0));
    // The last argument picks the depth: false relies on the blocks' own checks, true also looks
    // at the decompressed elements. The full form is run without a context here and must accept
    // that.
    EXPECT_EQ(take_text(sq_cluster_verify_chunklets(cluster, log_, context(), false)), "");
    EXPECT_EQ(take_text(sq_cluster_verify_chunklets(cluster, log_, nullptr, true)), "");
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
    EXPECT_EQ(warned(""), 0);
}

TEST_F(ClusterReadTest, VerificationStopsAtTheFirstBadRow) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    for (uint32_t i = 0; i < 4; ++i)
        add(cluster, chunklet(30 + i, 500, false));
    // Offset 20 is past the 4-byte header, at byte 16 of the data, so the header stays valid and
    // only the hash check can notice.
    body(cluster)[row(cluster, 1).body_offset + 20] ^= 0x40;
    body(cluster)[row(cluster, 3).body_offset + 20] ^= 0x40;
    const std::string error = take_text(sq_cluster_verify_chunklets(cluster, log_, context(), true));
    EXPECT_THAT(error, HasSubstr("Internal reference #9B044AE3."));
    EXPECT_NE(row(cluster, 1).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    // Row 3 is damaged too, but verification ended at row 1 and never reached it. One pass
    // therefore does not find every bad row.
    EXPECT_EQ(row(cluster, 3).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    EXPECT_EQ(warned("Cluster 9 contains corrupt data. "), 1);
    EXPECT_EQ(warned("Cluster 9 contains a corrupt chunklet. Internal reference #9B044AE3."), 1);

    // Next time the flagged row stops it at once.
    EXPECT_THAT(take_text(sq_cluster_verify_chunklets(cluster, log_, context(), true)),
                HasSubstr("Chunklet marked as corrupt. Internal reference #CE231AFE."));
}

// Each case damages only the second of two rows and expects code 6. A broken element header or a
// body that ends too soon is reported without flagging the row; a damaged block is flagged as
// well, in both depths of verification.
TEST_F(ClusterReadTest, VerificationFindsDamagedElementsAndShortBodies) {
    struct Case {
        const char *name;
        bool compressible;
        bool full;
        int damage;  // 0 element header, 1 body shortened, 2 compressed byte
        const char *expected;
        bool flagged;
    };
    const Case cases[] = {
        {"plain header", false, true, 0, "Corrupt cluster body element header.", false},
        {"compressed marker", true, false, 0, "Corrupt cluster body element header.", false},
        {"compressed marker, full", true, true, 0, "Corrupt cluster body element header.", false},
        {"short body", false, false, 1, "Not enough data for chunklet. Internal reference #80A0DF2C.", false},
        {"block byte", true, false, 2, "Compressed chunklet in cluster 9 is corrupt.", true},
        {"block byte, full", true, true, 2, "Compressed chunklet in cluster 9 is corrupt.", true},
    };
    for (const Case &c : cases) {
        // A new cluster for each case, so that damage and flags from the one before cannot decide
        // the result.
        SCOPED_TRACE(c.name);
        sq_cluster_t *cluster = new_cluster();
        add(cluster, chunklet(40, 800, c.compressible));
        add(cluster, chunklet(41, 800, c.compressible));
        const auto last = row(cluster, 1);
        ASSERT_EQ((last.flags & SQ_CHUNKLET_FLAG_COMPRESSED) != 0, c.compressible);
        // Damage 0 flips a bit in the first byte of the element header. Damage 1 makes the body
        // end one byte before the last element does. Damage 2 leaves the header alone and hits
        // byte 36 of the block.
        if (c.damage == 0)
            body(cluster)[last.body_offset] ^= 0x01;
        else if (c.damage == 1)
            sq_cluster_set_body_length(cluster, last.body_offset + last.serialised_length - 1);
        else
            body(cluster)[last.body_offset + 4 + 36] ^= 0x01;
        const std::string error = take_text(sq_cluster_verify_chunklets(cluster, log_, context(), c.full));
        EXPECT_THAT(error, HasSubstr(c.expected));
        EXPECT_THAT(error, HasSubstr("[code 6]"));
        EXPECT_EQ((row(cluster, 1).flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0, c.flagged);
        // Row 0 is sound and is looked at first, so the failure in row 1 must not spill over to
        // it.
        EXPECT_EQ(row(cluster, 0).flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    }
}

TEST_F(ClusterReadTest, FullVerificationChecksTheDecompressedElement) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes data = chunklet(50, 1200, true);
    // The block decodes to an element whose length word is wrong.
    Bytes element = element_of(data);
    // The data really is 1200 bytes long. Compressing after this change gives a block whose own
    // checks pass, so only a look inside the decompressed element can tell.
    en_put_le32(element.data(), 1199);
    ASSERT_TRUE(add_block(cluster, data, compress(element, 7)));
    // By block checks alone the element is sound.
    EXPECT_EQ(take_text(sq_cluster_verify_chunklets(cluster, log_, context(), false)), "");
    const std::string error = take_text(sq_cluster_verify_chunklets(cluster, log_, context(), true));
    EXPECT_THAT(error, HasSubstr("Corrupt cluster body element header."));
    // F42968B5 is the reference given when the decompressed element has the wrong size. Here the
    // size is right, 1204 bytes, so the error has to come from the length word.
    EXPECT_THAT(error, Not(HasSubstr("F42968B5")));
}

}  // namespace

namespace {

// Holds one cluster of alternating plain and compressed rows and keeps the original data, so that
// one call can ask for the whole cluster and the results can be compared row by row. Even rows are
// plain and odd rows compressed, which matters because the two kinds report a failed hash under
// different references.
class ClusterReadBatchTest : public RowsTest {
protected:
    // 40 rows, plain and compressed in turn, all requested in one call.
    void SetUp() override {
        RowsTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the set-up would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        cluster_ = new_cluster();
        for (uint32_t i = 0; i < kRows; ++i) {
            // Sizes grow by 7 bytes a row, from 900 to 1173, so rows that get swapped differ in
            // length as well as in content.
            data_.push_back(chunklet(100 + i, 900 + 7 * i, i % 2 == 1));
            add(cluster_, data_.back());
        }
        sq_cluster_mark_unmodified(cluster_);
    }
    // Returns the error text instead of asserting on it, so that tests can look at flags and
    // partial output after a failed read.
    std::string read_all() {
        out_.assign(kRows, Bytes(kMaxChunklet + 4, 0));
        std::vector<sq_cluster_read_request_t> requests(kRows);
        for (uint32_t i = 0; i < kRows; ++i)
            requests[i] = {out_[i].data(), out_[i].size(), i, 0, 0, 0};
        const std::string error = take_text(sq_cluster_get_chunklets_data(cluster_, log_, ~tl_compress_set_t{0},
                                                                          context(), requests.data(), kRows));
        // Cuts each buffer to the length the read reported, which lets the output be compared
        // directly with data_. A request that was never reached keeps length 0 and becomes empty.
        for (uint32_t i = 0; i < kRows; ++i)
            out_[i].resize(requests[i].length);
        return error;
    }
    // Flips bits in one byte of the stored hash and leaves the data intact. Being an exclusive or,
    // a second call for the same row restores the true hash.
    void break_hash(uint32_t i) {
        const_cast<uint8_t *>(sq_cluster_chunklets_get_hash(sq_cluster_get_chunklets(cluster_), i))[3] ^= 0x5A;
    }
    bool flagged(uint32_t i) { return (row(cluster_, i).flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0; }

    // Fewer than the 64 checks a batch holds, so the checks for these rows all fall into one
    // batch.
    static constexpr uint32_t kRows = 40;
    sq_cluster_t *cluster_ = nullptr;
    std::vector<Bytes> data_;
    std::vector<Bytes> out_;
};

TEST_F(ClusterReadBatchTest, ManyRowsInOneCallReadBackAndPassTheirChecks) {
    ASSERT_NE(row(cluster_, 1).flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    ASSERT_EQ(row(cluster_, 2).flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    EXPECT_EQ(read_all(), "");
    EXPECT_EQ(out_, data_);
    EXPECT_FALSE(sq_cluster_is_modified(cluster_));
    EXPECT_EQ(warned(""), 0);
}

// Checks run in batches: two bad rows of one batch are both flagged and warned about,
// and the error is that of the first in request order (row 19 is compressed, 24 plain).
TEST_F(ClusterReadBatchTest, BadRowsOfOneBatchAreAllFlaggedAndTheFirstIsReported) {
    break_hash(19);
    break_hash(24);
    const std::string error = read_all();
    // A6934712 is the reference for a compressed row with a wrong hash, 9B044AE3 the one for a
    // plain row. Seeing only the first shows that row 19 decided the error, although row 24 failed
    // in the same batch.
    EXPECT_THAT(error, HasSubstr("Internal reference #A6934712."));
    EXPECT_THAT(error, Not(HasSubstr("9B044AE3")));
    EXPECT_THAT(error, HasSubstr("[code 6]"));
    EXPECT_TRUE(flagged(19));
    EXPECT_TRUE(flagged(24));
    EXPECT_EQ(sq_cluster_count_corrupt(cluster_), 2u);
    EXPECT_EQ(warned("Cluster 9 contains a corrupt chunklet."), 2);
}

// More rows than one batch of checks holds (64): the full batch is checked at once, and
// a failure there ends the read after it (the rows behind it are not read); the rest is
// checked at the end. Every bad row checked is flagged and the first in request order is
// the error (even rows are plain, odd ones compressed).
TEST_F(ClusterReadBatchTest, RowsBeyondOneBatchOfChecksAreCheckedInOrder) {
    // Rows 0 to 63 fill the first batch and rows 64 to 69 make up the second.
    constexpr uint32_t kMore = 70;
    for (uint32_t i = kRows; i < kMore; ++i) {
        data_.push_back(chunklet(100 + i, 900 + 7 * i, i % 2 == 1));
        add(cluster_, data_.back());
    }
    sq_cluster_mark_unmodified(cluster_);
    struct Case {
        std::vector<uint32_t> bad;
        std::vector<uint32_t> flagged;
        uint32_t read;  // rows read back
        const char *error;
        const char *not_error;
    };
    // With 62, 63 and 69 bad, the first batch fails at 62 and 63, the read ends after 64 rows and
    // 69 stays unflagged; row 62 is even, so the error is the plain one. With 65 and 66 bad, the
    // first batch passes, all 70 rows are read and the final check flags both; row 65 is odd, so
    // the compressed reference is reported.
    const Case cases[] = {
        {{20, 41}, {20, 41}, 64, "Internal reference #9B044AE3.", "A6934712"},
        {{62, 63, 69}, {62, 63}, 64, "Internal reference #9B044AE3.", "A6934712"},
        {{63, 65}, {63}, 64, "Internal reference #A6934712.", "9B044AE3"},
        {{65, 66}, {65, 66}, kMore, "Internal reference #A6934712.", "9B044AE3"},
        {{}, {}, kMore, "", "Internal reference"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Clears what the previous case flagged. A flagged row is refused before its hash is
        // checked, which would end the next read in the wrong place.
        for (uint32_t i = 0; i < kMore; ++i)
            sq_cluster_set_chunklet_flags(cluster_, i, SQ_CHUNKLET_FLAG_CORRUPT, false);
        for (const uint32_t i : c.bad)
            break_hash(i);
        std::vector<Bytes> out(kMore, Bytes(kMaxChunklet + 4, 0));
        std::vector<sq_cluster_read_request_t> requests(kMore);
        for (uint32_t i = 0; i < kMore; ++i)
            requests[i] = {out[i].data(), out[i].size(), i, 0, 0, 0};
        const std::string error = take_text(
            sq_cluster_get_chunklets_data(cluster_, log_, ~tl_compress_set_t{0}, context(), requests.data(), kMore));
        // An empty substring is found in any text, so the case that expects no error has to
        // compare the whole string.
        if (*c.error != '\0')
            EXPECT_THAT(error, HasSubstr(c.error));
        else
            EXPECT_EQ(error, "");
        EXPECT_THAT(error, Not(HasSubstr(c.not_error)));
        for (uint32_t i = 0; i < kMore; ++i) {
            out[i].resize(requests[i].length);
            // Bad rows below this limit are compared too: only their hashes were broken, and their
            // data is copied out before the batch is checked.
            if (i < c.read) {
                EXPECT_EQ(out[i], data_[i]) << i;
            }
            const bool bad = std::find(c.flagged.begin(), c.flagged.end(), i) != c.flagged.end();
            EXPECT_EQ(flagged(i), bad) << i;
        }
        for (const uint32_t i : c.bad)
            break_hash(i);  // back to the true hash
    }
}

// A row failing its check is reported before a later request's own failure, as a
// request-by-request check would meet them.
TEST_F(ClusterReadBatchTest, AnEarlierHashFailureComesBeforeALaterDamagedRow) {
    break_hash(4);
    // Row 6 is refused as soon as it is reached, while the check of row 4 may still be waiting in
    // the batch. The waiting checks have to run before the read returns, or row 6 would be
    // reported and row 4 left unflagged.
    sq_cluster_set_chunklet_flags(cluster_, 6, SQ_CHUNKLET_FLAG_CORRUPT, true);
    const std::string error = read_all();
    EXPECT_THAT(error, HasSubstr("Internal reference #9B044AE3."));
    EXPECT_THAT(error, Not(HasSubstr("0x45AC5412")));
    EXPECT_TRUE(flagged(4));
    EXPECT_EQ(out_[2], data_[2]);
}

}  // namespace

}  // namespace sq_cluster_read_test
