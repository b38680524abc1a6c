// The colocated pair over a loopback pair against a real store: a stored BLOB
// retrieved into a file beneath the virtual server's file root (whole, a range at a
// file offset, by an absolute name), the names refused with one text whatever lies
// behind them ("..", outside names, the console, symbolic links out, a FIFO, the
// store's own directory), and malformed arguments answered by no reply at all.
#include "trans/sq_trans_local_blob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/sq_config.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "handle/sq_file_description.h"
#include "store_pair_fixture.h"

namespace sq_trans_local_blob_test {

namespace {

using tl_test::Bytes;
using tl_test::expect_error;
using tl_test::ok;

// Begins with the quote that closes the file name; tests put `The file "` and the name in front. A
// single text for every refusal keeps the reply from revealing whether a file exists outside the
// root.
constexpr const char *REFUSED_TAIL =
    "\" is not available: the server reads and writes files only beneath its file root.";

// Each helper runs one complete transaction, server half and client half, against a virtual server
// record that belongs to the fixture. Tests can therefore change the file root without touching
// any real configuration.
class LocalBLOBTest : public tl_test::StorePairTest {
protected:
    void SetUp() override {
        StorePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // The BLOB is stored under tag byte 1, which is also the default tag that retrieve() asks
        // for.
        data_ = store_blob(1, data_pieces(60, 4, 3000));
        files_ = dir_ + "/files/";
        std::filesystem::create_directories(files_ + "out");
        // The file root bounds the names a client may use, while sqrootdir tells the server where
        // the store itself lies, so that it can be kept out of reach even when it is beneath the
        // file root.
        server_record_.file_write_root = rope_create(files_.c_str());
        server_record_.sqrootdir = rope_create(root_.c_str());
    }
    void TearDown() override {
        // The fixture owns both ropes. A test that wants another root changes the text inside the
        // rope, so these handles stay valid.
        rope_destroy(server_record_.file_write_root);
        rope_destroy(server_record_.sqrootdir);
        StorePairTest::TearDown();
    }
    // offset and length select a range of the BLOB, and file_offset is where that range lands in
    // the file.
    errstack_t *retrieve(const std::string &name, bool random_access = false, uint64_t offset = 0,
                         uint64_t length = 0, uint64_t file_offset = 0, uint8_t tag_byte = 1) {
        serve([this] { return sq_trans_retrieve_local_blob_server(server_, log_, session_, &server_record_); });
        sq_file_description_t file;
        sq_file_description_init(&file, name.c_str());
        file.offset = file_offset;
        const Bytes t = tag(tag_byte);
        errstack_t *error =
            sq_trans_retrieve_local_blob_client(client_, &file, t.data(), t.size(), random_access, offset, length, true);
        // A refusal travels back as an error in the reply, so the server's result is OK whether or
        // not the client gets an error.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        return error;
    }
    // Every caller expects a refusal, so the tag and statistics the client half fills in are not
    // examined.
    errstack_t *store(const std::string &name) {
        serve([this] { return sq_trans_store_local_blob_server(server_, log_, session_, &server_record_); });
        sq_file_description_t file;
        sq_file_description_init(&file, name.c_str());
        sq_store_attributes_t attributes;
        sq_store_options_t options;
        sq_store_attributes_init(&attributes);
        sq_store_options_init(&options);
        Bytes tag(32, 0);
        sq_operation_statistics_t statistics;
        errstack_t *error = sq_trans_store_local_blob_client(client_, &file, &attributes, &options, true, tag.data(),
                                                             tag.size(), &statistics);
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        return error;
    }
    // A file that cannot be opened gives empty contents, the same as an empty file, so absence has
    // to be tested with exists() instead.
    static Bytes contents(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The range must lie within data_, since nothing here checks it.
    Bytes slice(uint64_t offset, uint64_t length) const {
        return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                     data_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Sends raw request channels and expects the server to end without a reply.
    void expect_malformed(bool store_side, const std::vector<std::pair<uint32_t, std::string>> &channels,
                          const char *logged) {
        serve([this, store_side] {
            return store_side ? sq_trans_store_local_blob_server(server_, log_, session_, &server_record_)
                              : sq_trans_retrieve_local_blob_server(server_, log_, session_, &server_record_);
        });
        // The raw channels bypass the client half, which makes it possible to send values it would
        // not produce.
        send(channels);
        // The server ends without a reply, so the client can only report a network error. The log
        // entry is what shows which argument was rejected.
        expect_error(finish(), SQ_ERROR_NETWORK,
                     {"Malformed error code returned by server.", "Network connection lost."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_GT(captured_.count(LOG_LEVEL_SEVERE, logged), 0u);
        // An aborted transaction leaves the connection unusable, so the next case needs a new one.
        reconnect();
    }

    Bytes data_;
    std::string files_;
    sq_virtual_server server_record_{};
};

TEST_F(LocalBLOBTest, ABLOBIsRetrievedIntoAFileBeneathTheRootWholeOrARangeAtAFileOffset) {
    // A relative name is taken from the file root.
    ASSERT_TRUE(ok(retrieve("out/whole.bin")));
    EXPECT_EQ(contents(files_ + "out/whole.bin"), data_);
    // An absolute name is accepted because it lies beneath the root. The range covers BLOB bytes
    // 2500 to 6499 and is written from file offset 100, so the file ends up 4100 bytes long.
    ASSERT_TRUE(ok(retrieve(files_ + "out/range.bin", true, 2500, 4000, 100)));
    // Nothing is written to the first 100 bytes of the new file, and such a gap reads back as
    // zeros.
    Bytes expected(100, 0);
    const Bytes range = slice(2500, 4000);
    expected.insert(expected.end(), range.begin(), range.end());
    EXPECT_EQ(contents(files_ + "out/range.bin"), expected);
    // A missing BLOB is the store's error in the reply.
    expect_error(retrieve("out/missing.bin", false, 0, 0, 0, 7), SQ_ERROR_BLOB_NOT_FOUND, {});
}

TEST_F(LocalBLOBTest, NamesOutsideTheRootAreRefusedWithOneTextWhateverLiesBehindThem) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/secret") << "keep";
    // Both links sit beneath the root but lead out of it, one directly to a file and one through a
    // directory, so comparing the name's text with the root is not enough.
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (files_ + "link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (files_ + "dirlink").c_str()), 0);
    // Opening a FIFO with nobody at the other end normally blocks, so the server has to refuse it
    // without getting stuck.
    ASSERT_EQ(mkfifo((files_ + "fifo").c_str(), 0600), 0);
    // Names come in pairs where it matters: "secret" exists and "none" does not, and both must get
    // the same answer. The last entry is a directory beneath the root, refused because it is not a
    // file that can be read or written.
    const std::vector<std::string> names = {
        "../outside/secret", "../outside/none", "out/../../outside/secret", outside + "/secret", outside + "/none",
        "-", "", "link", "dirlink/secret", "dirlink/none", "fifo", "out",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        expect_error(retrieve(name), SQ_ERROR_INVALID_ARGUMENT, {"The file \"" + name + REFUSED_TAIL});
        expect_error(store(name), SQ_ERROR_INVALID_ARGUMENT, {"The file \"" + name + REFUSED_TAIL});
    }
    // Neither direction may have an effect: the outside file keeps its text, and the retrievals
    // have not created the missing one.
    EXPECT_EQ(contents(outside + "/secret"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::exists(outside + "/none"));
}

TEST_F(LocalBLOBTest, TheStoresOwnDirectoryIsRefusedEvenBeneathTheRoot) {
    // The root is widened to the directory that holds both the store and the files, so being
    // beneath the root no longer explains a refusal.
    rope_set_string(server_record_.file_write_root, dir_.c_str());
    for (const std::string name : {"store/intruder", "store"}) {
        SCOPED_TRACE(name);
        expect_error(retrieve(name), SQ_ERROR_INVALID_ARGUMENT, {"The file \"" + name + REFUSED_TAIL});
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "intruder"));
    // Shows that the wider root itself works, and that the two refusals above were about the
    // store's directory alone.
    ASSERT_TRUE(ok(retrieve("files/out/ok.bin")));
    EXPECT_EQ(contents(files_ + "out/ok.bin"), data_);
}

TEST_F(LocalBLOBTest, MalformedArgumentsEndTheTransactionWithoutAReply) {
    const std::string tag = tag_text(1);
    // Eight zero bytes are a well-formed 8-byte offset or length of 0, so the cases that use them
    // fail for another reason.
    const std::string eight(8, '\0');
    using Channels = std::vector<std::pair<uint32_t, std::string>>;
    struct Case {
        bool store;
        Channels channels;
        const char *logged;
    };
    // Each case spoils one argument and leaves the others acceptable, so the logged text
    // identifies the check that failed. Some are near misses: "Files" for "File", random access
    // with channel 4 but no channel 5, and 4294967296, which is one more than 32 bits can hold.
    const Case cases[] = {
        {false, {{1, "abc"}, {2, "out/x"}, {3, "File"}, {6, "No"}}, "Error retrieving BLOB tag."},
        {false, {{1, tag}, {2, "out/x"}, {3, "Files"}, {6, "No"}}, "Error retrieving file request type."},
        {false, {{1, tag}, {2, "out/x"}, {3, "RandomAccess"}, {4, eight}, {6, "No"}},
         "Error retrieving random access details."},
        {false, {{1, tag}, {2, "out/x"}, {3, "File"}, {6, "yes"}}, "Error retrieving integrity check setting."},
        {false, {{1, tag}, {2, "out/x"}, {3, "File"}, {6, "No"}, {7, "Maybe"}}, "Error retrieving direct I/O flag."},
        {false, {{1, tag}, {2, "out/x"}, {3, "File"}, {6, "No"}, {8, "12x"}},
         "Error retrieving optimum block transfer size."},
        {false, {{1, tag}, {2, "out/x"}, {3, "File"}, {6, "No"}, {9, "abc"}}, "Error retrieving file offset details."},
        {true, {{1, "in"}, {4, eight}}, "Error retrieving random access details."},
        {true, {{1, "in"}, {4, eight}, {5, eight}, {6, "YES"}}, "Error retrieving direct I/O flag."},
        {true, {{1, "in"}, {4, eight}, {5, eight}, {7, "4294967296"}}, "Error retrieving optimum block transfer size."},
        {true, {{1, "in"}, {4, eight}, {5, eight}, {8, "abc"}}, "Error retrieving filter type argument."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        expect_malformed(c.store, c.channels, c.logged);
    }
    // The arguments must all be checked before the target is opened, or one of the rejected
    // requests would have left a file behind.
    EXPECT_FALSE(std::filesystem::exists(files_ + "out/x"));
}

TEST_F(LocalBLOBTest, AShortTagFromTheClientHalfIsMalformedForTheClient) {
    serve([this] { return sq_trans_retrieve_local_blob_server(server_, log_, session_, &server_record_); });
    sq_file_description_t file;
    sq_file_description_init(&file, "out/short.bin");
    // The client half passes the 2-byte tag on instead of rejecting it, so the failure shows up as
    // the server ending without a reply.
    expect_error(sq_trans_retrieve_local_blob_client(client_, &file, "ab", 2, false, 0, 0, false), SQ_ERROR_NETWORK,
                 {"Malformed error code returned by server.", "Network connection lost."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
}

TEST_F(LocalBLOBTest, WithoutASessionBothAreErrorReplies) {
    // A missing session is answered with a proper error reply, unlike malformed arguments, so the
    // server's result stays OK.
    serve([this] { return sq_trans_retrieve_local_blob_server(server_, log_, nullptr, &server_record_); });
    sq_file_description_t file;
    sq_file_description_init(&file, "out/none.bin");
    const Bytes t = tag(1);
    expect_error(sq_trans_retrieve_local_blob_client(client_, &file, t.data(), t.size(), false, 0, 0, false),
                 SQ_ERROR_SESSION, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

}  // namespace

}  // namespace sq_trans_local_blob_test
