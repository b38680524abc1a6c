// End to end on a real store: real files (a fixed selection under /usr) cut by the
// BLOB parser, tagged by the tag calculator and stored through the parsed store;
// read back through retrieve streams after reopening, stored again, a store cancelled
// midway, and a "Filtered" BLOB whose meta data is put back on reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "blob/sq_blob_tag_width.h"
#include "blob/sq_meta_data.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_tag_calculator.h"
#include "engine/sq_blob_tag.h"
#include "files/file.h"
#include "handle/sq_handle_store_parsed.h"
#include "handle/sq_session_handle.h"
#include "parsed_store_fixture.h"

namespace sq_store_parsed_files_test {

namespace {

namespace fs = std::filesystem;
using tl_test::Bytes;
using tl_test::ok;

constexpr uint64_t kTotal = 16ull << 20;   // bytes of file data
constexpr uint64_t kPerBlob = 3ull << 20;  // files are grouped into BLOBs of about this size
constexpr uint64_t kLargestFile = 2ull << 20;

// Regular files under the roots in path order, until `total` bytes; the same list on
// every run on one machine.
std::vector<Bytes> file_blobs(uint64_t total) {
    std::vector<fs::path> paths;
    for (const char *root : {"/usr/share/doc", "/usr/share/common-licenses", "/usr/lib/x86_64-linux-gnu"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             it != end && !ec; it.increment(ec)) {
            std::error_code inner;
            if (it->is_regular_file(inner) && !it->is_symlink(inner) && it->file_size(inner) <= kLargestFile)
                paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> blobs(1);
    uint64_t collected = 0;
    for (const fs::path &p : paths) {
        if (collected >= total)
            break;
        std::ifstream in(p, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty())
            continue;
        if (blobs.back().size() + bytes.size() > kPerBlob && !blobs.back().empty())
            blobs.emplace_back();
        blobs.back().insert(blobs.back().end(), bytes.begin(), bytes.end());
        collected += bytes.size();
    }
    return blobs;
}

class StoreParsedFilesTest : public tl_test::ParsedStoreTest {
protected:
    // Parses `bytes` and stores them as a new BLOB through a store-parsed handle on the
    // fixture's transaction; the tag into `*blob_tag`. With `cancel_after` non-zero the
    // store is cancelled after that many chunklets.
    sq_store_parsed_summary_t store_bytes(const Bytes &bytes, Bytes *blob_tag, uint64_t cancel_after = 0) {
        sq_settings *settings = sq_strathom_get_settings(store_);
        sq_blob_parser *parser = nullptr;
        EXPECT_TRUE(ok(sq_blob_parser_create(settings, sq_strathom_get_chunk_parser(store_), nullptr, false, log_, 1,
                                             nullptr, &parser)));
        sq_tag_calculator *calculator = nullptr;
        EXPECT_TRUE(ok(sq_tag_calculator_create(settings, log_, &calculator)));
        // A local session over the fixture's transaction, as the handle layer makes one.
        sq_session_handle session{};
        session.magic = SQ_SESSION_HANDLE_MAGIC1;
        session.type = SQ_SESSION_HANDLE_TYPE_LOCAL;
        session.transaction = transaction_;
        session.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        const sq_store_options_t o = options();
        sq_handle_store_parsed *store = nullptr;
        EXPECT_TRUE(ok(sq_handle_store_parsed_open(&session, &o, log_, &store)));
        sq_store_parsed_summary_t summary{};
        if (parser == nullptr || calculator == nullptr || store == nullptr)
            return summary;
        sq_tag_calculator_add_bytes(calculator, bytes.data(), bytes.size(), 0);
        EXPECT_TRUE(ok(sq_blob_parser_start(parser, bytes.data(), 0, bytes.size(), true)));
        sq_parsed_chunklet c{};
        uint64_t stored = 0;
        bool cancelled = false;
        while (sq_blob_parser_next(parser, &c)) {
            if (cancelled)
                continue;
            const uint64_t offset = sq_handle_store_parsed_get_offset(store);
            EXPECT_TRUE(ok(sq_handle_store_parsed_data(store, log_, &c)));
            sq_tag_calculator_add_chunklet(calculator, c.hash.bytes, c.unfiltered_length, offset);
            if (++stored == cancel_after)
                cancelled = true;
        }
        EXPECT_EQ(sq_blob_parser_finish(parser), bytes.size());
        sq_handle_store_parsed_get_summary(store, &summary);
        if (cancelled) {
            EXPECT_TRUE(ok(sq_handle_store_parsed_cancel(store, log_)));
        } else {
            sq_blob_tag_t tag_record{};
            sq_blob_tag_init(&tag_record, nullptr, 0);
            EXPECT_TRUE(ok(sq_tag_calculator_finish(calculator, store, log_, &tag_record)));
            blob_tag->assign(sq_blob_tag_get_data(&tag_record),
                             sq_blob_tag_get_data(&tag_record) + sq_blob_tag_get_length(&tag_record));
            sq_blob_tag_finalise(&tag_record);
            EXPECT_EQ(blob_tag->size(), sq_strathom_get_tag_width(store_));
            EXPECT_TRUE(ok(sq_handle_store_parsed_finish(store, log_, blob_tag->data())));
        }
        EXPECT_TRUE(ok(sq_handle_store_parsed_close(store, log_)));
        sq_tag_calculator_destroy(calculator);
        sq_blob_parser_destroy(parser);
        return summary;
    }

    // Stores `bytes` as a "Filtered" BLOB under `blob_tag`: the `length` bytes at
    // `offset` are lifted out as a meta data record, the rest is cut by the BLOB parser;
    // the meta data chunklet goes in front of the chunklet the region was cut from,
    // which then stands for its own bytes and the region's.
    void store_filtered(const Bytes &bytes, uint64_t offset, uint64_t length, const Bytes &blob_tag) {
        Bytes rest(bytes.begin(), bytes.begin() + static_cast<long>(offset));
        rest.insert(rest.end(), bytes.begin() + static_cast<long>(offset + length), bytes.end());
        sq_meta_data_t record{};
        sq_meta_data_initialise(&record, 3, 1, 0, offset, bytes.data() + offset, length);
        Bytes serialised(sq_meta_data_serialised_size(&record));
        ASSERT_EQ(sq_meta_data_serialise(&record, serialised.data(), serialised.size()), serialised.size());
        sq_blob_parser *parser = nullptr;
        ASSERT_TRUE(ok(sq_blob_parser_create(sq_strathom_get_settings(store_), sq_strathom_get_chunk_parser(store_),
                                             nullptr, false, log_, 1, nullptr, &parser)));
        sq_parsed_store_t *ps = start(options());
        ASSERT_NE(ps, nullptr);
        ASSERT_TRUE(ok(sq_blob_parser_start(parser, rest.data(), 0, rest.size(), true)));
        sq_parsed_chunklet c{};
        uint64_t cut = 0;  // offset of the next chunklet in `rest`
        bool placed = false;
        while (sq_blob_parser_next(parser, &c)) {
            if (!placed && offset < cut + c.unfiltered_length) {
                sq_parsed_chunklet meta = parsed(serialised, SQ_PARSED_CHUNKLET_META_DATA);
                EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &meta)));
                c.unfiltered_length += static_cast<uint32_t>(length);
                placed = true;
            }
            cut += c.length;
            EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
        }
        EXPECT_EQ(sq_blob_parser_finish(parser), rest.size());
        EXPECT_TRUE(placed);
        EXPECT_EQ(sq_store_parsed_get_offset(ps), bytes.size());
        EXPECT_TRUE(ok(sq_store_parsed_finish(ps, log_, blob_tag.data())));
        sq_store_parsed_destroy(ps, log_);
        sq_blob_parser_destroy(parser);
    }
};

TEST_F(StoreParsedFilesTest, RealFilesReadBackAfterReopenAndStoreAgainWithoutNewData) {
    const std::vector<Bytes> blobs = file_blobs(kTotal);
    uint64_t total = 0;
    for (const Bytes &b : blobs)
        total += b.size();
    ASSERT_GE(total, 8ull << 20) << "too little file data on this machine";
    create_and_open();
    begin();
    std::vector<Bytes> tags(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i)
        store_bytes(blobs[i], &tags[i]);
    reopen_store();
    for (size_t i = 0; i < blobs.size(); ++i)
        EXPECT_TRUE(stream_back(tags[i]) == blobs[i]) << "BLOB " << i;

    // The same bytes again: every chunklet referenced, no cluster data.
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_));
    Bytes again;
    const auto summary = store_bytes(blobs[0], &again);
    EXPECT_EQ(again, tags[0]);
    EXPECT_EQ(summary.new_chunklets, 0u);
    sq_blob_tree_query_t query{};
    ASSERT_TRUE(ok(sq_blob_tree_query_tag(sq_strathom_get_blob_tree(store_), tags[0].data(), SQ_BLOB_LOCK_READ, log_,
                                          &query)));
    EXPECT_EQ(query.references, 2u);
    const uint64_t count = blob_count();
    EXPECT_EQ(sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_)), highest);
    const auto list = records(tags[0]);
    ASSERT_FALSE(list.empty());
    // Chunklets repeated inside the files hold more than two references.
    EXPECT_GE(row(list[0].cluster, Bytes(blobs[0].begin(), blobs[0].begin() + list[0].length)).references, 2u);
    EXPECT_TRUE(stream_back(tags[0], 100000) == blobs[0]);

    // Cancelled after some chunklets of new data: every count back, no BLOB.
    // New data first, then data of BLOB 1; cancelled once some of both are stored.
    Bytes mixed = tl_test::chunklet(77, 256 << 10);
    mixed.insert(mixed.end(), blobs[1].begin(), blobs[1].begin() + static_cast<long>(blobs[1].size() / 2));
    const auto second = records(tags[1]);
    ASSERT_FALSE(second.empty());
    const Bytes first_of_second(blobs[1].begin(), blobs[1].begin() + second[0].length);
    const uint32_t before = row(second[0].cluster, first_of_second).references;
    Bytes unused;
    const auto cancelled = store_bytes(mixed, &unused, 600);
    EXPECT_GT(cancelled.chunklets, 0u);
    EXPECT_EQ(blob_count(), count);
    EXPECT_EQ(row(second[0].cluster, first_of_second).references, before);
    reopen_store();
    for (size_t i = 0; i < blobs.size(); ++i)
        EXPECT_TRUE(stream_back(tags[i]) == blobs[i]) << "BLOB " << i;
}

// A tree of small files, one BLOB each, as a backup stores it: each BLOB's record (its
// tagged header and a chunklet list of at most four entries, one heap block each) takes
// disk space for its blocks, not a whole growth step, and every BLOB reads back after a
// reopen.
TEST_F(StoreParsedFilesTest, ManySmallBlobsTakeSpaceForTheirRecordsOnly) {
    constexpr int kBlobs = 400;
    std::vector<Bytes> blobs;
    for (int i = 0; i < kBlobs; ++i)
        blobs.push_back(tl_test::chunklet(static_cast<uint32_t>(1000 + i), 100 + 2u * static_cast<uint32_t>(i)));
    create_and_open();
    begin();
    const std::string data = file("blobs/00000000/blob_data.dat");
    uint64_t empty = 0, length = 0;
    ASSERT_TRUE(ok(file_get_allocation(data.c_str(), &empty, &length)));
    std::vector<Bytes> tags(blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i)
        store_bytes(blobs[i], &tags[i]);
    reopen_store();
    uint64_t allocation = 0;
    ASSERT_TRUE(ok(file_get_allocation(data.c_str(), &allocation, &length)));
    // A small BLOB's record is two heap blocks; a few volume blocks of slack.
    const auto block = static_cast<uint64_t>(sq_settings_get_integer(settings_, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE));
    EXPECT_LE(allocation, empty + kBlobs * 2 * block + (16u << 10)) << "empty " << empty;
    EXPECT_LE(empty, 256u << 10);  // not the growth step (10,240 blocks)
    for (size_t i = 0; i < blobs.size(); ++i)
        EXPECT_TRUE(stream_back(tags[i]) == blobs[i]) << "BLOB " << i;
}

TEST_F(StoreParsedFilesTest, AFilteredBlobOfRealFilesReadsBackWithItsMetaDataAfterReopen) {
    const std::vector<Bytes> blobs = file_blobs(4ull << 20);
    ASSERT_FALSE(blobs.empty());
    const Bytes &bytes = blobs[0];
    ASSERT_GE(bytes.size(), 1ull << 20);
    create_and_open();
    begin();
    const Bytes filtered_tag = tag(0xF1);
    store_filtered(bytes, bytes.size() / 3 + 17, 4000, filtered_tag);
    {
        sq_blob_t *blob = find(filtered_tag);
        ASSERT_NE(blob, nullptr);
        EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED));
        sq_blob_destroy(blob);
    }
    reopen_store();
    EXPECT_TRUE(stream_back(filtered_tag) == bytes);
    // Reads of odd sizes cut chunklets and the meta data region.
    EXPECT_TRUE(stream_back(filtered_tag, 777) == bytes);
}

}  // namespace

}  // namespace sq_store_parsed_files_test
