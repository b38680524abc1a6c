// Header reconstruction from the body: the cases of lost rows, garbage, missing
// elements and merged flags, reconstruction of a header from a body alone, and the
// property that a body damaged anywhere is either rebuilt truthfully or reported.
#include <algorithm>
#include <set>

#include "cluster_repair_harness.h"
#include "support/assert_capture.h"

namespace sq_cluster_rebuild_test {

using namespace cluster_test;

namespace {

// The fixture lets a test set a cluster's header and body at odds. A test fills a cluster with
// add(), alters the body bytes or swaps the header through keep_rows(), runs the rebuild, and then
// compares rows, counts and element data with what it put in.
class ClusterRebuildTest : public ClusterRepairTest {
protected:
    // Rebuild without a prior verification, as completion with repair does.
    errstack_t *rebuild(sq_cluster_t *cluster, sq_cluster_rebuild_counts_t *counts) {
        // The last argument decides whether a verification pass comes first: true goes straight to
        // the rebuild, while RandomDamageIsRebuiltOrReported also passes false to cover the other
        // route. A null `counts` is accepted.
        return sq_cluster_verify_or_rebuild(cluster, log_, nullptr, nullptr, counts, true, true);
    }

    // A header for the cluster with only the given rows of `source` (all fields kept).
    void keep_rows(sq_cluster_t *cluster, const std::vector<sq_cluster_chunklet_entry_t> &rows) {
        // Offsets and lengths are taken over exactly as given and not checked against the body, so
        // a test can describe a header that is stale or wrong. Nothing but rows is copied;
        // placeholders of the old header are gone afterwards.
        sq_cluster_header_t *header = sq_cluster_header_create(NUMBER, settings_, states_);
        for (const auto &e : rows) {
            sq_cluster_header_add(header, e.stored_length, e.input_length, e.body_offset, e.serialised_length,
                                  e.hash.bytes, e.flags, e.reference_count);
        }
        // The cluster holds a plain pointer to its header, so the old one has to be destroyed
        // before the pointer is overwritten, or it would leak.
        sq_cluster_header_destroy(cluster->header);
        cluster->header = header;
    }

    std::vector<sq_cluster_chunklet_entry_t> rows_of(const sq_cluster_t *cluster) {
        // The vector gets its final size first because each entry is filled in place. Tests edit
        // the result and hand it to keep_rows(), or hold it as the picture from before a rebuild.
        std::vector<sq_cluster_chunklet_entry_t> rows(sq_cluster_get_chunklet_count(cluster));
        for (uint32_t i = 0; i < rows.size(); i++) sq_cluster_get_chunklet(cluster, i, &rows[i]);
        return rows;
    }

    // A null error yields an empty string, so a search for a message simply finds nothing.
    static std::string error_text(errstack_t *error) { return error ? es_text(error, 3) : ""; }
};

TEST_F(ClusterRebuildTest, IntactBodyRebuildsEveryRowAndNoPadding) {
    sq_cluster_t *cluster = new_cluster();
    std::vector<Bytes> data;
    // Lengths run from 200 to 2300 bytes and every second chunklet is compressible, so the walk
    // over the body meets stored and compressed elements of different sizes.
    for (uint32_t i = 0; i < 8; i++) {
        data.push_back(chunklet(100 + i, 200 + 300 * i, i % 2 == 0));
        // Each row gets its own count, 1 to 8, so a count that is swapped between rows or replaced
        // by a default shows up below.
        add(cluster, data.back(), i + 1);
    }
    // Rounding adds padding behind the last element. The rebuild must not take it for an element,
    // hence exactly 8 found and 0 unknown.
    sq_cluster_round_body(cluster);
    const auto before = rows_of(cluster);
    const Bytes body_before = body_bytes(cluster);

    sq_cluster_rebuild_counts_t counts = {};
    ASSERT_TRUE(tl_test::ok(rebuild(cluster, &counts)));
    EXPECT_EQ(counts.found, 8);
    EXPECT_EQ(counts.missing, 0);
    EXPECT_EQ(counts.unknown, 0);
    EXPECT_TRUE(sq_cluster_is_verified(cluster));
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);

    const auto after = rows_of(cluster);
    ASSERT_EQ(after.size(), before.size());
    for (uint32_t i = 0; i < after.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].body_offset, before[i].body_offset);
        EXPECT_EQ(after[i].serialised_length, before[i].serialised_length);
        EXPECT_EQ(after[i].flags, before[i].flags);  // merged: the old flags, nothing reconstructed
        EXPECT_EQ(stored_count(cluster, i), i + 1);
        Bytes got;
        ASSERT_TRUE(element_data(cluster, i, &got));
        EXPECT_EQ(got, data[i]);
    }
    // This guards the premise of the test: if row 0 were stored plain, the compressed path would
    // not have been exercised.
    EXPECT_NE(before[0].flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u) << "the store should have compressed row 0";
    // With every element intact there is nothing to move or cut, so the body stays byte for byte
    // the same and the header is what gets marked as modified.
    EXPECT_EQ(body_bytes(cluster), body_before);
    EXPECT_TRUE(sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_HEADER);
}

TEST_F(ClusterRebuildTest, VerifyRebuildsOnlyWhenRowsAreBad) {
    // Without compression a flipped byte changes the chunklet's data but leaves an element that
    // can still be read, which then turns up as a chunklet the header does not know.
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(150, 600, false), b = chunklet(151, 600, false);
    add(cluster, a, 2);
    add(cluster, b, 3);
    sq_cluster_round_body(cluster);
    // Adding rows has already marked the cluster, so the marks are cleared here; otherwise the
    // later check could not show that a clean verification changes nothing.
    sq_cluster_mark_unmodified(cluster);
    ASSERT_TRUE(tl_test::ok(sq_cluster_verify(cluster, log_, nullptr, true)));
    EXPECT_TRUE(sq_cluster_is_verified(cluster));
    EXPECT_FALSE(sq_cluster_is_modified(cluster));  // no rebuild

    // One byte of B's data changed: B's element no longer holds B.
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_get_chunklet(cluster, 1, &entry);
    // Byte 100 lies well inside the 600 data bytes, so the element's leading length word stays
    // intact and the element can still be stepped over.
    sq_cluster_body_get_data(sq_cluster_get_body(cluster))[entry.body_offset + 100] ^= 0x01;
    errstack_t *error = sq_cluster_verify(cluster, log_, nullptr, true);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    EXPECT_NE(error_text(error).find("No data for chunklet. Internal reference #D2DC47A0."), std::string::npos);
    es_destroy(error);
    // An error and a verified cluster go together here: the error reports that B's data is lost,
    // while the header already agrees with the body again.
    EXPECT_TRUE(sq_cluster_is_verified(cluster));
    // Rows: A, the changed bytes as an unknown (tenured) chunklet, and B as a data
    // placeholder keeping its count, waiting for a repair.
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 3u);
    EXPECT_EQ(stored_count(cluster, 1), TENURE);
    const uint32_t row = sq_cluster_find_chunklet(cluster, hash_of(b).data());
    // Rows with an element come first, in body order, and the row without data follows them, so B
    // moves from row 1 to row 2.
    ASSERT_EQ(row, 2u);
    sq_cluster_get_chunklet(cluster, row, &entry);
    EXPECT_EQ(entry.serialised_length, 0u);
    EXPECT_EQ(stored_count(cluster, row), 3u);
    // The numbers follow from the steps above: the header knew A and B, the body holds A and the
    // changed bytes, the changed bytes were added and B was not found. That makes 2 + 1 = 3 rows,
    // since B stays as a placeholder.
    EXPECT_EQ(logged("Cluster header 7 was partially reconstructed. Cluster header contains 2 chunklets. Cluster "
                     "body contains 2 chunklets. 1 chunklets were added to the header. 1 chunklets from the header "
                     "were not found in the body."),
              1);
}

TEST_F(ClusterRebuildTest, LostMiddleRowComesBackTenured) {
    sq_cluster_t *cluster = new_cluster();
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 5; i++) {
        data.push_back(chunklet(200 + i, 500, i == 1));
        add(cluster, data.back(), 3);
    }
    sq_cluster_round_body(cluster);
    auto rows = rows_of(cluster);
    // Only the header loses the row; the body still holds all five elements.
    rows.erase(rows.begin() + 2);
    keep_rows(cluster, rows);

    sq_cluster_rebuild_counts_t counts = {};
    // An element the header does not know is no error, because no data is lost. It is counted as
    // unknown and given a row at its place in the body.
    ASSERT_TRUE(tl_test::ok(rebuild(cluster, &counts)));
    EXPECT_EQ(counts.found, 5);
    EXPECT_EQ(counts.unknown, 1);
    EXPECT_EQ(counts.missing, 0);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 5u);
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_get_chunklet(cluster, 2, &entry);
    // The flags are compared as a whole, not by bit: chunklet 2 was made incompressible (only
    // chunklet 1 is compressible), so no compressed bit may appear beside the reconstructed one.
    EXPECT_EQ(entry.flags, uint32_t(SQ_CHUNKLET_FLAG_RECONSTRUCTED));
    // The real count of 3 went with the erased row and cannot be recovered from the element, so
    // the row gets TENURE instead. Its neighbours still have their old rows and keep 3.
    EXPECT_EQ(stored_count(cluster, 2), TENURE);
    EXPECT_EQ(Bytes(entry.hash.bytes, entry.hash.bytes + 16), hash_of(data[2]));
    for (uint32_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(stored_count(cluster, i), 3u);
}

TEST_F(ClusterRebuildTest, GarbageBetweenElementsIsCutOutAndReported) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    const Bytes a = chunklet(300, 700, false), b = chunklet(301, 900, false);
    add(cluster, a, 1);
    add(cluster, b, 2);
    auto rows = rows_of(cluster);
    // Garbage (its first word is above the maximum chunklet length) between A and B;
    // the old header knows B's offset behind it.
    Bytes body = body_bytes(cluster);
    // The padding is cut off first, so that the body ends with B; it is put back below as 0xFE up
    // to 2048 bytes, a multiple of 512.
    body.resize(rows[1].body_offset + rows[1].serialised_length);
    Bytes garbage(37, 0xC3);
    body.insert(body.begin() + rows[1].body_offset, garbage.begin(), garbage.end());
    body.resize(2048, 0xFE);
    set_body(cluster, body);
    // Only B lies behind the insertion. Without this shift its row would point 37 bytes too low,
    // at the start of the garbage.
    rows[1].body_offset += uint32_t(garbage.size());
    keep_rows(cluster, rows);

    sq_cluster_rebuild_counts_t counts = {};
    errstack_t *error = rebuild(cluster, &counts);
    // The rebuild reports corruption even though both chunklets survive: missing and unknown are
    // 0, yet the body held bytes that belong to no element.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    // The linear parse meets the garbage first; its error is the one kept.
    EXPECT_NE(error_text(error).find("Not enough data for chunklet data. Internal reference #44B4397D."),
              std::string::npos)
        << error_text(error);
    es_destroy(error);
    EXPECT_EQ(counts.missing, 0);
    EXPECT_EQ(counts.unknown, 0);
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
    const auto after = rows_of(cluster);
    EXPECT_EQ(after[0].body_offset, 0u);
    EXPECT_EQ(after[1].body_offset, after[0].serialised_length);  // moved down behind A
    Bytes got;
    ASSERT_TRUE(element_data(cluster, 1, &got));
    EXPECT_EQ(got, b);
    EXPECT_EQ(stored_count(cluster, 1), 2u);
    EXPECT_TRUE(sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_BODY);
    EXPECT_EQ(sq_cluster_get_body_length(cluster) % 512, 0u);
    Bytes now = body_bytes(cluster);
    const uint64_t end = after[1].body_offset + after[1].serialised_length;
    // B moved down by 37 bytes, so the end of its former place must be overwritten with filler.
    // Leftover bytes there would be scanned again by the next rebuild.
    EXPECT_TRUE(std::all_of(now.begin() + end, now.begin() + sq_cluster_get_body_length(cluster),
                            [](uint8_t x) { return x == 0xFE; }));
    EXPECT_EQ(logged("Cluster header 7 was partially reconstructed."), 1);
}

TEST_F(ClusterRebuildTest, ReferencedRowWithoutElementBecomesDataPlaceholder) {
    set_compression(0);
    // The same loss is played through with a referenced and an unreferenced row, because the
    // rebuild treats the two differently.
    for (uint32_t middle_references : {4u, 0u}) {
        SCOPED_TRACE(middle_references);
        sq_cluster_t *cluster = new_cluster();
        const Bytes a = chunklet(400, 300, false), b = chunklet(401, 400, false), c = chunklet(402, 500, false);
        add(cluster, a, 1);
        add(cluster, b, middle_references);
        add(cluster, c, 1);
        auto rows = rows_of(cluster);
        Bytes body = body_bytes(cluster);
        body.resize(rows[2].body_offset + rows[2].serialised_length);
        // The header is left alone, so C's row still holds its old offset although C now starts
        // where B did. The rebuild has to find C in the body and correct the row.
        body.erase(body.begin() + rows[1].body_offset, body.begin() + rows[2].body_offset);  // B's element gone
        body.resize(1536, 0xFE);
        set_body(cluster, body);

        sq_cluster_rebuild_counts_t counts = {};
        errstack_t *error = rebuild(cluster, &counts);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        EXPECT_NE(error_text(error).find("No data for chunklet. Internal reference #D2DC47A0."), std::string::npos);
        es_destroy(error);
        EXPECT_EQ(counts.missing, 1);
        // Nobody refers to the chunklet, so no row is kept for a later repair. The loss is still
        // reported and counted as missing.
        if (middle_references == 0) {
            EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 2u);
            continue;
        }
        ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 3u);
        const auto after = rows_of(cluster);
        EXPECT_EQ(after[2].serialised_length, 0u);
        EXPECT_NE(after[2].flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
        // A row without data has length 0 and sits at the end of the last element, so the offsets
        // stay in ascending order. B comes after C here, although it was the middle row before.
        EXPECT_EQ(after[2].body_offset, after[1].body_offset + after[1].serialised_length);
        EXPECT_EQ(stored_count(cluster, 2), middle_references);
        EXPECT_EQ(sq_cluster_find_chunklet(cluster, hash_of(b).data()), 2u);
        EXPECT_TRUE(sq_cluster_test_and_clear_newly_corrupt(cluster));
        sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
    }
}

TEST_F(ClusterRebuildTest, MergedRowsTakeOldCountsAndFlags) {
    sq_cluster_t *cluster = new_cluster();
    const Bytes packed = chunklet(500, 1500, true), plain = chunklet(501, 1500, false);
    add(cluster, packed, 1);
    add(cluster, plain, 1);
    auto rows = rows_of(cluster);
    // These two checks secure the starting point: the first element is really compressed and the
    // second is not, so the false flags set below contradict the body in both directions.
    ASSERT_NE(rows[0].flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    ASSERT_EQ(rows[1].flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    // The old header's view: both corrupt, the compressed one with skipped-compression
    // and incompressible bits, the plain one wrongly compressed; own counts and input.
    rows[0].flags = SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED | SQ_CHUNKLET_FLAG_INCOMPRESSIBLE;
    rows[0].reference_count = 9;
    rows[0].input_length = 4000;
    rows[1].flags = SQ_CHUNKLET_FLAG_CORRUPT | SQ_CHUNKLET_FLAG_COMPRESSED | SQ_CHUNKLET_FLAG_NOT_INDEXED;
    rows[1].reference_count = 0;
    rows[1].input_length = 77;
    // The changed rows keep their true offsets and hashes, so each still matches its element and
    // is merged instead of being treated as unknown.
    keep_rows(cluster, rows);
    sq_cluster_round_body(cluster);

    sq_cluster_rebuild_counts_t counts = {};
    ASSERT_TRUE(tl_test::ok(rebuild(cluster, &counts)));
    const auto after = rows_of(cluster);
    ASSERT_EQ(after.size(), 2u);
    // The compressed bit follows the element found in the body, and the corrupt bit goes because
    // the data is there. Row 0 also loses its incompressible bit, which contradicts a compressed
    // element, while the duplicate-accounted bit is carried over.
    EXPECT_EQ(after[0].flags, uint32_t(SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED | SQ_CHUNKLET_FLAG_COMPRESSED));
    EXPECT_EQ(stored_count(cluster, 0), 9u);
    // Both chunklets are 1500 bytes long, so 4000 and 77 can only come from the old header: the
    // input length is merged unchanged, not derived from the data.
    EXPECT_EQ(after[0].input_length, 4000u);
    EXPECT_EQ(after[1].flags, uint32_t(SQ_CHUNKLET_FLAG_NOT_INDEXED));
    EXPECT_EQ(stored_count(cluster, 1), 0u);
    EXPECT_EQ(after[1].input_length, 77u);
    // Row 1 keeps its count of 0 and its place. An unreferenced row is dropped only when its
    // element is missing too.
    EXPECT_EQ(sq_cluster_get_unreferenced_count(cluster), 1u);
    EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
}

TEST_F(ClusterRebuildTest, RebuildKeepsIdentityPendingWritesAndPlaceholders) {
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(600, 800, false), 1);
    add(cluster, chunklet(601, 800, false), 1);
    // The placeholder stands for a chunklet whose data was never added to this body, so the
    // rebuild cannot find it there and has to carry it over.
    sq_cluster_header_add_placeholder(cluster->header, 55, 55, hash_of(chunklet(602, 55, false)).data(), 0);
    sq_cluster_set_integrity_tag(cluster, 0x1234);
    // Two steps bring the generation to 2, a value that a freshly created header could not show by
    // chance.
    sq_cluster_next_generation(cluster);
    sq_cluster_next_generation(cluster);
    sq_cluster_round_body(cluster);
    // The marks are set before the rebuild to show that it adds to the pending writes and does not
    // replace them.
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN);

    ASSERT_TRUE(tl_test::ok(rebuild(cluster, nullptr)));
    EXPECT_EQ(sq_cluster_get_integrity_tag(cluster), 0x1234u);
    EXPECT_EQ(sq_cluster_get_generation(cluster), 2u);
    EXPECT_EQ(sq_cluster_get_modified(cluster) & 0x16, 0x16);
    ASSERT_EQ(sq_cluster_get_placeholder_count(cluster), 1u);
    sq_cluster_chunklet_entry_t entry;
    sq_cluster_get_placeholder(cluster, 0, &entry);
    EXPECT_EQ(entry.stored_length, 55u);
}

TEST_F(ClusterRebuildTest, ReconstructHeaderFromBodyAlone) {
    sq_cluster_t *source = new_cluster();
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 6; i++) {
        data.push_back(chunklet(700 + i, 333 * (i + 1), i % 3 == 0));
        add(source, data.back(), 5);
    }
    sq_cluster_round_body(source);
    const Bytes body_image = body_bytes(source);

    // The bytes are copied into a body of their own, so the new cluster shares nothing with the
    // source and its header. After the call below the test no longer handles this body itself,
    // only through the cluster.
    sq_cluster_body_t *body = sq_cluster_body_create();
    sq_cluster_body_resize(body, body_image.size());
    std::memcpy(sq_cluster_body_get_data(body), body_image.data(), body_image.size());
    sq_cluster_t *cluster = new_cluster(false);
    ASSERT_TRUE(tl_test::ok(sq_cluster_reconstruct_header(log_, NUMBER, body, cluster, nullptr, nullptr, 0)));
    ASSERT_TRUE(sq_cluster_is_complete(cluster));
    ASSERT_EQ(sq_cluster_get_chunklet_count(cluster), 6u);
    for (uint32_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        Bytes got;
        ASSERT_TRUE(element_data(cluster, i, &got));
        EXPECT_EQ(got, data[i]);
        // The source had 5 references on every row, but with no old header to merge from, each row
        // gets TENURE.
        EXPECT_EQ(stored_count(cluster, i), TENURE);
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, i, &entry);
        // Only the one bit is tested because chunklets 0 and 3 are compressible and their rows may
        // carry the compressed bit as well.
        EXPECT_NE(entry.flags & SQ_CHUNKLET_FLAG_RECONSTRUCTED, 0u);
    }
    EXPECT_EQ(logged("Cluster header 7 was reconstructed. Cluster contains 6 chunklets."), 1);
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
}

TEST_F(ClusterRebuildTest, HostileBodiesAreReportedNeverOverRead) {
    // Bodies made to mislead the scanner: each must give a usable (possibly empty)
    // header and a code-6 result, never an assertion or a read past the buffer.
    std::vector<Bytes> bodies;
    Bytes marker_only = {0xFF, 0xFF, 0xFF, 0xFF};
    bodies.push_back(marker_only);
    Bytes huge_claim(64, 0);
    en_put_le32(huge_claim.data(), 0xFFFFFFFF);
    huge_claim[4] = 0xFE;  // looks like a compress header start, CRC wrong
    huge_claim[8] = 2;
    bodies.push_back(huge_claim);
    Bytes short_element(16, 0);
    // The element claims 100 bytes of data, but only 12 follow the length word in this 16-byte
    // body.
    en_put_le32(short_element.data(), 100);  // claims more than the body holds
    bodies.push_back(short_element);
    Bytes zero_length(16, 0);
    bodies.push_back(zero_length);
    Bytes tail_claim(600, 0x11);
    en_put_le32(tail_claim.data() + 590, 6);  // a backward-scan candidate running past the end
    bodies.push_back(tail_claim);
    for (size_t n = 0; n < bodies.size(); n++) {
        SCOPED_TRACE(n);
        // The cluster starts without rows, so everything in the rebuilt header must come from the
        // hostile bytes.
        sq_cluster_t *cluster = new_cluster();
        set_body(cluster, bodies[n]);
        sq_cluster_rebuild_counts_t counts = {};
        errstack_t *error = rebuild(cluster, &counts);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << error_text(error);
        es_destroy(error);
        sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
        // The header may well be empty, in which case the loop does nothing. Any row the scanner
        // did accept must be readable and match its own hash.
        for (uint32_t i = 0; i < sq_cluster_get_chunklet_count(cluster); i++) {
            Bytes got;
            ASSERT_TRUE(element_data(cluster, i, &got));
            sq_cluster_chunklet_entry_t entry;
            sq_cluster_get_chunklet(cluster, i, &entry);
            EXPECT_EQ(Bytes(entry.hash.bytes, entry.hash.bytes + 16), hash_of(got));
        }
    }
}

// Damage at random positions: the rebuilt cluster never holds a row whose element
// disagrees with its hash, every original chunklet is either back with its bytes and
// count or the result reports the loss, and a repair with the good copies restores
// every referenced chunklet.
TEST_F(ClusterRebuildTest, RandomDamageIsRebuiltOrReported) {
    std::vector<uint32_t> seeds;  // a fixed list
    // The factor is odd and not divisible by 3, so the seeds are evenly split by parity, which
    // picks the route, and every third one turns compression off. Both routes therefore meet both
    // settings.
    for (uint32_t k = 1; k <= 400; k++) seeds.push_back(k * 7919);
    int reported = 0, silent = 0;
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        // All choices for one seed come from this single generator, so a failure can be replayed
        // from the traced seed. Adding or moving a call to random() changes everything drawn after
        // it.
        std::mt19937 random(seed);
        set_compression(seed % 3 == 0 ? 0 : 7);
        sq_cluster_t *cluster = new_cluster();
        std::map<Bytes, Bytes> originals;        // hash -> data
        std::map<Bytes, uint32_t> counts_of;     // hash -> reference count
        const uint32_t rows = 3 + random() % 14;
        for (uint32_t i = 0; i < rows; i++) {
            // Every fourth chunklet has 1 to 60 bytes and the others up to 2500, so that tiny
            // elements lie between large ones.
            const uint32_t length = 1 + random() % (i % 4 == 0 ? 60 : 2500);
            // The largest seed is 400 * 7919 = 3167600, and times 1000 it still fits in 32 bits,
            // so no two rows of the whole run get the same generator number.
            Bytes data = chunklet(seed * 1000 + i, length, random() % 2 == 0);
            // Counts run from 0 to 3, so some rows are unreferenced and may vanish with their
            // element, while the others must not.
            const uint32_t references = random() % 4;
            Bytes hash = hash_of(data);
            if (!sq_cluster_can_add(cluster, hash.data(), length)) break;
            add(cluster, data, references);
            originals[hash] = data;
            counts_of[hash] = references;
        }
        sq_cluster_round_body(cluster);

        Bytes body = body_bytes(cluster);
        const uint32_t damages = 1 + random() % 4;
        for (uint32_t d = 0; d < damages; d++) {
            // The position is drawn from the whole body, padding included, so damage may miss
            // every element. That is why a result without an error is allowed.
            const size_t at = random() % body.size();
            switch (random() % 6) {
            case 0:
                body[at] ^= uint8_t(1u << (random() % 8));
                break;
            case 1:
                for (size_t k = at; k < std::min(body.size(), at + 1 + random() % 64); k++) body[k] = uint8_t(random());
                break;
            case 2:
                for (size_t k = at; k < std::min(body.size(), at + 1 + random() % 300); k++) body[k] = 0;
                break;
            case 3:
                for (size_t k = at; k < std::min(body.size(), at + 4); k++) body[k] = 0xFF;  // a false marker
                break;
            case 4: {  // a lost run: what follows moves down
                const size_t n = std::min(body.size() - at, size_t(1 + random() % 700));
                body.erase(body.begin() + at, body.begin() + at + n);
                // The erase has already shortened the body by n, so this restores the former
                // length with filler at the end.
                body.resize(body.size() + n, 0xFE);
                break;
            }
            default: {  // a stale copy of other bytes (duplicate elements)
                const size_t from = random() % body.size();
                // The length is capped by the room behind both positions. The two ranges may
                // overlap, which is why memmove is used.
                const size_t n = std::min({body.size() - at, body.size() - from, size_t(1 + random() % 3000)});
                std::memmove(body.data() + at, body.data() + from, n);
                break;
            }
            }
        }
        set_body(cluster, body);

        // Half the seeds go through verification first, as maintenance does.
        sq_cluster_rebuild_counts_t counts = {};
        errstack_t *error = seed % 2 ? rebuild(cluster, &counts)
                                     : sq_cluster_verify_or_rebuild(cluster, log_, nullptr, nullptr, &counts, true, false);
        const bool corrupt = error != nullptr;
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << error_text(error);
            es_destroy(error);
        }
        sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);

        // No row claims bytes it does not have.
        for (uint32_t i = 0; i < sq_cluster_get_chunklet_count(cluster); i++) {
            sq_cluster_chunklet_entry_t entry;
            sq_cluster_get_chunklet(cluster, i, &entry);
            Bytes hash(entry.hash.bytes, entry.hash.bytes + 16);
            // A row without data must be marked corrupt, and its hash must be one of the
            // originals: it can only stem from the old header, as there are no bytes to compute it
            // from.
            if (entry.serialised_length == 0) {
                EXPECT_NE(entry.flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
                EXPECT_TRUE(originals.count(hash));
                continue;
            }
            Bytes got;
            ASSERT_TRUE(element_data(cluster, i, &got)) << "row " << i;
            EXPECT_EQ(hash_of(got), hash) << "row " << i;
            // A hash of an original means the old row was merged, so its count must be back. Any
            // other hash belongs to bytes the header never knew, such as a damaged chunklet that
            // still reads as an element.
            if (originals.count(hash)) {
                EXPECT_EQ(stored_count(cluster, i), counts_of[hash]);
            } else {
                EXPECT_EQ(stored_count(cluster, i), TENURE);
            }
        }
        // Every original is back whole, or the loss is reported.
        bool all_back = true;
        for (const auto &[hash, data] : originals) {
            const uint32_t row = sq_cluster_find_chunklet(cluster, hash.data());
            Bytes got;
            const bool back = row != SQ_CLUSTER_NOT_FOUND && element_data(cluster, row, &got) && got == data;
            all_back = all_back && back;
            if (!back) {
                EXPECT_TRUE(corrupt) << "a lost chunklet was not reported";
            }
            // A lost chunklet with references must keep a row, since the repair below looks it up
            // by hash. One without references may disappear, provided the error was reported.
            if (!back && counts_of[hash] > 0) {
                EXPECT_NE(row, SQ_CLUSTER_NOT_FOUND) << "a referenced chunklet lost its row";
            }
        }
        corrupt ? reported++ : silent++;
        if (!corrupt) {
            EXPECT_TRUE(all_back);
        }

        // Good copies repair every referenced chunklet.
        for (const auto &[hash, data] : originals) {
            // An unreferenced chunklet may have no row left to repair, so it is skipped.
            if (counts_of[hash] == 0) continue;
            uint32_t row = 0;
            bool repaired = false;
            sq_cluster_repair_by_hash(cluster, log_, &row, hash.data(), data.data(), uint32_t(data.size()), &repaired);
            ASSERT_TRUE(repaired);
            Bytes got;
            ASSERT_TRUE(element_data(cluster, row, &got));
            EXPECT_EQ(got, data);
        }
        // Rows without data are kept only for referenced chunklets, and each of those has just
        // been repaired, so no corrupt row may remain.
        EXPECT_EQ(sq_cluster_count_corrupt(cluster), 0u);
        sq_cluster_check(cluster, SQ_CLUSTER_CHECK_FULL);
        // The other tests leave their clusters to the fixture, but here 400 of them would pile up.
        // The fixture has to forget the pointer before the cluster is destroyed.
        forget(cluster);
        sq_cluster_destroy(cluster);
    }
    // If no seed led to a reported loss, the damage would not have tested anything, and the checks
    // above would pass without meaning.
    EXPECT_GT(reported, 0);
}

}  // namespace

}  // namespace sq_cluster_rebuild_test
