// A BLOB sub-tree whose files were damaged on disk: flipped or cut bytes in the index
// or the data heap, a file or the whole directory missing, an index left behind by an
// interrupted rebuild. Opening or the first operation gives 17, the corruption handler
// runs once, and repair brings back every BLOB the heap still holds, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/tl_endian.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_strand.h"
#include "strathom/lib/blob/blob_sub_tree_fixture.h"
#include "support/file_bytes.h"

namespace sq_blob_bplus_tree_damage_test {

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::ok;
using tl_test::read_file;
using tl_test::write_file;

// Every file of the index: "blob_index" may be a directory of node files.
std::vector<std::string> index_files(const std::string &directory) {
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        const std::string relative = std::filesystem::relative(entry.path(), directory).string();
        if (entry.is_regular_file() && relative.rfind("blob_index", 0) == 0 && name != "blob_data.dat")
            files.push_back(entry.path().string());
    }
    return files;
}

void flip_bytes(const std::string &path, size_t from, size_t count) {
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GT(bytes.size(), from);
    for (size_t i = from; i < bytes.size() && i < from + count; ++i)
        bytes[i] ^= 0x5A;
    write_file(path, bytes);
}

void cut_to(const std::string &path, size_t keep) {
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_GT(bytes.size(), keep);
    bytes.resize(keep);
    write_file(path, bytes);
}

// Where the tagged header of BLOB `seed` (20-byte tag) lies in the data heap.
size_t strand_position(const std::string &path, uint8_t seed) {
    const std::vector<uint8_t> bytes = read_file(path);
    const std::vector<uint8_t> tag(20, seed);
    const auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    EXPECT_NE(at, bytes.end());
    return static_cast<size_t>(at - bytes.begin());
}

// What repair brings back of the BLOBs stored before the damage.
enum class Kept {
    kAll,
    kSome,  // the heap was cut: some BLOBs are lost, the others come back whole
    kNone,  // the heap itself is gone: an empty sub-tree
};

struct Damage {
    const char *name;
    // Damages the closed sub-tree in `directory` (ending in '/').
    std::function<void(const std::string &directory)> apply;
    Kept kept;
};

void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.name; }

const Damage kDamages[] = {
    {"IndexFlipped",
     [](const std::string &d) {
         for (const std::string &file : index_files(d))
             flip_bytes(file, 0, 64);
     },
     Kept::kAll},
    {"IndexCut",
     [](const std::string &d) {
         for (const std::string &file : index_files(d))
             cut_to(file, 10);
     },
     Kept::kAll},
    {"IndexMissing",
     [](const std::string &d) {
         for (const auto &entry : std::filesystem::directory_iterator(d))
             if (entry.path().filename().string().rfind("blob_index", 0) == 0)
                 std::filesystem::remove_all(entry.path());
     },
     Kept::kAll},
    {"LeftoverRebuildIndex",
     [](const std::string &d) {
         for (const auto &entry : std::filesystem::directory_iterator(d)) {
             const std::string name = entry.path().filename().string();
             if (name.rfind("blob_index", 0) == 0)
                 std::filesystem::copy(entry.path(), d + "blob_index_rec" + name.substr(10),
                                       std::filesystem::copy_options::recursive);
         }
     },
     Kept::kAll},
    {"DataHeaderFlipped", [](const std::string &d) { flip_bytes(d + "blob_data.dat", 0, 16); }, Kept::kAll},
    {"DataCut",
     [](const std::string &d) {
         const std::string data = d + "blob_data.dat";
         cut_to(data, strand_position(data, 5));
     },
     Kept::kSome},
    {"DataMissing", [](const std::string &d) { std::filesystem::remove(d + "blob_data.dat"); }, Kept::kNone},
};

class BlobSubTreeDamage : public BlobSubTreeTest {
protected:
    static constexpr uint8_t kBlobs = 6;

    // The serialised short header and the chunklet list of BLOB `seed` as stored.
    struct Stored {
        std::vector<uint8_t> header;
        sq_blob_chunklet_list_t *list = nullptr;
    };

    static std::vector<uint8_t> short_bytes(const sq_blob_header_t *header) {
        std::vector<uint8_t> bytes(sq_blob_header_max_short_size());
        block_t block{bytes.data(), bytes.size()};
        bytes.resize(sq_blob_header_serialise(header, &block));
        return bytes;
    }

    // Seeds 1..kBlobs, with 0 to 25 chunklets in one segment.
    void store_all() {
        for (uint8_t seed = 1; seed <= kBlobs; ++seed) {
            const uint64_t count = (seed - 1) * 5u;
            store_blob(seed, count, count);
            sq_blob_header_t *header = header_for(seed, count);
            expected_[seed] = short_bytes(header);
            sq_blob_header_destroy(header);
        }
    }

    // Every BLOB found, keyed by the first tag byte, with its chunklets read back.
    std::map<uint8_t, std::vector<uint8_t>> read_all() {
        std::map<uint8_t, std::vector<uint8_t>> found;
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
        if (it == nullptr)
            return found;
        while (!sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_store_t *store = nullptr;
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
            if (store == nullptr)
                break;
            const uint8_t seed = sq_blob_header_get_tag(store->header)[0];
            found[seed] = short_bytes(store->header);
            const uint64_t count = sq_blob_header_get_chunklet_count(store->header);
            if (count > 0) {
                sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
                uint64_t first = 99;
                EXPECT_TRUE(ok(sq_blob_store_read_chunklets(store, count - 1, &first, log_, list)));
                EXPECT_EQ(first, 0u);
                sq_blob_chunklet_list_t *wanted = list_of(0, count);
                EXPECT_TRUE(sq_blob_chunklet_list_equal(list, wanted)) << int(seed);
                sq_blob_chunklet_list_destroy(wanted);
                sq_blob_chunklet_list_destroy(list);
            }
            sq_blob_store_close(store);
            EXPECT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
        }
        sq_blob_bplus_tree_iterator_destroy(it);
        return found;
    }

    // Opens every BLOB in key order; the first error.
    errstack_t *walk_all() {
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        errstack_t *error =
            sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it);
        while (error == nullptr && !sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_store_t *store = nullptr;
            error = sq_blob_bplus_tree_iterator_open_store(it, log_, &store);
            if (store != nullptr) {
                sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
                uint64_t first = 0;
                const uint64_t count = sq_blob_header_get_chunklet_count(store->header);
                if (count > 0)
                    error = sq_blob_store_read_chunklets(store, count - 1, &first, log_, list);
                sq_blob_chunklet_list_destroy(list);
                sq_blob_store_close(store);
            }
            if (error == nullptr)
                error = sq_blob_bplus_tree_iterator_next(it, log_);
        }
        if (it != nullptr)
            sq_blob_bplus_tree_iterator_destroy(it);
        return error;
    }

    // Opens the damaged sub-tree; when opening passes, the first lookup must find the
    // damage. Either way the code is 17.
    void open_damaged() {
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                 statistics_, space_, 0, on_corruption, this)));
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        if (error == nullptr)
            error = walk_all();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
        EXPECT_TRUE(sq_blob_bplus_tree_is_corrupt(tree_));
    }

    std::map<uint8_t, std::vector<uint8_t>> expected_;
};

class BlobSubTreeDamageTest : public BlobSubTreeDamage, public ::testing::WithParamInterface<Damage> {};

TEST_P(BlobSubTreeDamageTest, GivesUnavailableOnceAndRepairBringsBackTheHeapsBlobs) {
    create_files();
    open();
    store_all();
    close();
    GetParam().apply(directory_);

    open_damaged();
    EXPECT_EQ(handler_calls_, 1);
    // A second operation fails at once without another call of the handler.
    sq_blob_header_t *header = header_for(9);
    sq_blob_store_t *store = nullptr;
    errstack_t *error = sq_blob_bplus_tree_store(tree_, header, nullptr, log_, &store);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17);
    es_destroy(error);
    sq_blob_header_destroy(header);
    EXPECT_EQ(handler_calls_, 1);

    repair();
    EXPECT_FALSE(sq_blob_bplus_tree_is_corrupt(tree_));
    const std::map<uint8_t, std::vector<uint8_t>> found = read_all();  // each found one whole
    std::map<uint8_t, std::vector<uint8_t>> wanted = expected_;
    switch (GetParam().kept) {
    case Kept::kAll:
        EXPECT_EQ(found, wanted);
        break;
    case Kept::kSome:
        EXPECT_LT(found.size(), wanted.size());
        for (const auto &[seed, header] : found)
            EXPECT_EQ(header, wanted[seed]) << int(seed);
        break;
    case Kept::kNone:
        EXPECT_TRUE(found.empty());
        // Every BLOB of the sub-tree is gone: that is an Error, not a passing note.
        EXPECT_TRUE(captured_.has(LOG_LEVEL_ERROR,
                                  "BLOB sub-tree 0x0000002A data reported missing and recreated. Create new index."));
        break;
    }
    EXPECT_FALSE(std::filesystem::exists(directory_ + "blob_index_rec"));
    // The repaired sub-tree takes new BLOBs and keeps them over a reopen.
    store_blob(9, 5, 5);
    close();
    open();
    EXPECT_EQ(read_all().count(9), 1u);
    EXPECT_EQ(handler_calls_, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, BlobSubTreeDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The directory of an open sub-tree vanishes: verification finds it missing (333). The
// files reappear as the temporary directory of an interrupted switch, so repair
// recovers them and reopens the sub-tree without rebuilding its index.
TEST_F(BlobSubTreeDamage, MissingDirectoryIsRecoveredWithoutRebuilding) {
    create_files();
    open();
    store_all();
    const std::string d = directory_.substr(0, directory_.size() - 1);
    std::filesystem::rename(d, d + "_temp");

    errstack_t *error = sq_blob_bplus_tree_verify(tree_, false, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    EXPECT_TRUE(sq_blob_bplus_tree_is_corrupt(tree_));
    EXPECT_EQ(handler_calls_, 1);
    EXPECT_TRUE(captured_.contains("BLOB sub-tree 0x0000002A directory"));

    repair();
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                              "Repairing BLOB sub-tree 0x0000002A with error code 333. This may take a while."));
    EXPECT_TRUE(captured_.contains("BLOB sub-tree 0x0000002A directory is missing. Recovering from"));
    EXPECT_FALSE(captured_.contains("Giving all BLOBs tenure."));  // nothing rebuilt
    EXPECT_FALSE(std::filesystem::exists(d + "_temp"));
    EXPECT_FALSE(sq_blob_bplus_tree_is_corrupt(tree_));
    EXPECT_EQ(read_all(), expected_);
    EXPECT_EQ(handler_calls_, 1);
}

// The directory vanishes for good: repair recreates an empty sub-tree and says at
// Error that its BLOBs are gone.
TEST_F(BlobSubTreeDamage, LostDirectoryIsRecreatedEmptyAtError) {
    create_files();
    open();
    store_all();
    std::filesystem::remove_all(directory_);

    errstack_t *error = sq_blob_bplus_tree_verify(tree_, false, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    EXPECT_EQ(handler_calls_, 1);
    repair();
    EXPECT_EQ(captured_.count(LOG_LEVEL_ERROR, "BLOB sub-tree 0x0000002A directory "), 1u);
    EXPECT_TRUE(captured_.contains("is missing. Recreating..."));
    EXPECT_FALSE(sq_blob_bplus_tree_is_corrupt(tree_));
    EXPECT_TRUE(read_all().empty());
    store_blob(9, 5, 5);
    EXPECT_EQ(read_all().count(9), 1u);
}

}  // namespace

namespace {

// A flipped byte inside one BLOB's strand fails the data-list checksum: reading that
// BLOB gives the corruption code of the BLOB (6), while the sub-tree stays in service
// and its other BLOBs read back whole.
TEST_F(BlobSubTreeDamage, FlippedStrandBodySpoilsOnlyItsBlob) {
    create_files();
    open();
    store_all();
    // BLOB 7 holds entries found nowhere else: 1000 to 1014.
    sq_blob_header_t *header = header_for(7, 15);
    sq_blob_chunklet_list_t *unique = list_of(1000, 15);
    sq_blob_store_t *stored = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, unique, log_, &stored)));
    sq_blob_store_close(stored);
    sq_blob_header_destroy(header);
    close();
    // Entry 1007 of its chunklet list: offset 100700, then hash bytes 1007 + b.
    const std::string data = data_path();
    const std::vector<uint8_t> bytes = read_file(data);
    std::vector<uint8_t> entry(16);
    en_put_le(entry.data(), 100700, 8);
    for (int b = 0; b < 8; ++b)
        entry[8 + b] = static_cast<uint8_t>(1007 + b);
    const auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
    ASSERT_NE(at, bytes.end());
    flip_bytes(data, static_cast<size_t>(at - bytes.begin()) + 10, 4);
    open();
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
    int whole = 0;
    while (!sq_blob_bplus_tree_iterator_at_end(it)) {
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
        const uint8_t seed = sq_blob_header_get_tag(store->header)[0];
        const uint64_t count = sq_blob_header_get_chunklet_count(store->header);
        sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
        uint64_t first = 0;
        errstack_t *error = count == 0 ? nullptr : sq_blob_store_read_chunklets(store, 0, &first, log_, list);
        if (seed == 7) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), 6) << es_text(error, ES_STYLE_ONE_LINE);
            EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("incorrect checksum"), std::string::npos);
            es_destroy(error);
        } else {
            ASSERT_TRUE(ok(error));
            sq_blob_chunklet_list_t *wanted = list_of(0, count);
            EXPECT_TRUE(count == 0 || sq_blob_chunklet_list_equal(list, wanted)) << int(seed);
            sq_blob_chunklet_list_destroy(wanted);
            ++whole;
        }
        sq_blob_chunklet_list_destroy(list);
        sq_blob_store_close(store);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
    }
    sq_blob_bplus_tree_iterator_destroy(it);
    EXPECT_EQ(whole, kBlobs);
    sq_blob_chunklet_list_destroy(unique);
    EXPECT_FALSE(sq_blob_bplus_tree_is_corrupt(tree_));
    EXPECT_EQ(handler_calls_, 0);
}

// A crash tore the rewrite in place of BLOB 6's first segment (its tagged header fails
// the checksum, the strand's structure is whole) and the heap's header is damaged as
// well. Repair keeps the BLOB, indexed from the previous index: it reads back whole
// through its index element, and the next update of its header mends the first segment.
TEST_F(BlobSubTreeDamage, BlobWithATornFirstSegmentComesBackFromRepair) {
    create_files();
    open();
    store_all();
    close();
    const std::string data = data_path();
    flip_bytes(data, strand_position(data, 6) + 10, 1);  // a tag byte of its tagged header
    flip_bytes(data, 0, 16);

    open_damaged();
    repair();
    EXPECT_TRUE(captured_.contains(" from the previous index: its first segment failed its checksum."));
    EXPECT_EQ(read_all(), expected_);  // BLOB 6 with its 25 chunklets too

    const std::vector<uint8_t> tag(tag_width(), 6);
    block_t key{const_cast<uint8_t *>(tag.data()), tag.size()};
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log_, &it)));
    ASSERT_FALSE(sq_blob_bplus_tree_iterator_at_end(it));
    sq_blob_store_t *store = nullptr;
    ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
    sq_blob_bplus_tree_iterator_destroy(it);
    tl_disk_heap_t *heap = tree_->strands->heap;
    const uint64_t address = sq_blob_store_get_address(store);
    EXPECT_TRUE(tl_disk_heap_fails_checksum_only(heap, log_, address));
    sq_settings_set_integer(settings_, SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, 1);
    sq_blob_header_t *header = sq_blob_store_copy_header(store);
    sq_blob_header_set_reference_counts(header, 3, 3);
    ASSERT_TRUE(ok(sq_blob_store_update_header(store, header, false, log_)));
    sq_blob_header_destroy(header);
    sq_blob_store_close(store);
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    EXPECT_TRUE(ok(tl_disk_heap_read(heap, log_, address, &bytes, &length)));
    mem_free(bytes);
    EXPECT_EQ(handler_calls_, 1);
}

}  // namespace

}  // namespace sq_blob_bplus_tree_damage_test
