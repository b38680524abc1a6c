// "WriteFile" over a loopback pair: the client half against the real server half
// writing beneath a temporary root, and scripted exchanges in both directions for the
// command bytes, the synchronisation point, bad parameters and refused paths.
#include "trans/sq_trans_write_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/sq_client.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "platform/plat_file.h"
#include "strathom/lib/engine/trans_test_support.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

namespace sq_trans_write_file_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Two kinds of client drive the server half here. write_blocks goes through the real client half,
// using a wrapper moved onto the pair's connection, while send_request, send_block and
// end_exchange put raw bytes on the channels to produce input the real client would not send.
// Either way serve_write must start the server half first, and served() is read after the client
// side has finished. A result of ABORT means the connection is spent, so a test that goes on
// afterwards calls fresh(); after OK the same pair serves the next transfer.
class WriteFileTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        std::filesystem::create_directories(path("root/sub"));
        std::filesystem::create_directories(path("outside"));
        // The root carries its closing slash, and the tests expect a name such as "sub/f" to land
        // at root/sub/f.
        root_ = rope_create((path("root") + "/").c_str());
        // The wrapper only borrows the connection and the transaction; both still belong to the
        // pair of the base fixture.
        client_wrapper_ =
            sq_client_create_connected(pair_.client, client_, nullptr, nullptr, nullptr, 0, sq_settings_create());
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may leave the server half running, and that
        // half still uses root_, which is freed below.
        if (running_.valid())
            running_.wait();
        // The borrowed pointers are cleared before the destroy, so that it does not end or free
        // what the base fixture tears down itself.
        client_wrapper_->transaction = nullptr;
        client_wrapper_->connection = nullptr;
        client_wrapper_->connected = 0;
        sq_client_destroy(client_wrapper_);
        rope_destroy(root_);
        TransPairTest::TearDown();
    }
    // The names in the directory `name`, hidden ones too.
    static std::vector<std::string> entries(const std::string &name) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(name))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order; sorting lets the result be compared with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // A new connection pair (a refusal ends the connection), the wrapper moved onto it.
    void fresh() {
        // Reconnecting replaces client_ and pair_, so without the two assignments below the
        // wrapper would still point at the old connection.
        reconnect();
        client_wrapper_->transaction = client_;
        client_wrapper_->connection = pair_.client;
    }
    // The pointer is captured as it is: the rope must outlive the server half, and null stands for
    // a server without a configured root.
    void serve_write(const rope_t *root) {
        serve([this, root] { return sq_trans_write_file_server(server_, log_, root, 0, nullptr); });
    }
    // The client half: `blocks` written one after the other, then finish (or sync).
    errstack_t *write_blocks(const std::string &name, uint64_t offset, const std::vector<std::string> &blocks,
                             bool sync = false) {
        // The name is passed as a C string and would be cut at a NUL byte, so a path containing
        // one has to go through send_request.
        const sq_write_file_parameters_t parameters{name.c_str(), offset, 4096, false, sync};
        sq_trans_write_file_t *object = nullptr;
        errstack_t *error = sq_trans_write_file_client(client_wrapper_, &parameters, &object);
        if (error != nullptr)
            return error;
        // After the first error the remaining blocks are skipped, so the error returned is the
        // earliest one.
        for (const std::string &block : blocks)
            if (error == nullptr)
                error = sq_trans_write_file_write(object, block.data(), block.size());
        if (error == nullptr)
            error = sync ? sq_trans_write_file_sync(object) : sq_trans_write_file_finish(object);
        else if (errstack_t *late = sq_trans_write_file_finish(object))
            es_destroy(late);  // a block that met the server's end has closed the object
        sq_trans_write_file_destroy(object);
        return error;
    }
    // A scripted client: the parameter channels, then `commands` with the blocks.
    void send_request(const std::string &name, const std::string &offset, const std::string &direct,
                      const std::string &block_size) {
        // Channels 0 to 4 are each written and ended at once, while 5 (commands), 6 (sizes) and 7
        // (data) stay open for the blocks. The values are sent as given, so a test can pass a
        // wrong width or flag.
        tr_write_string_end(client_, 0, "WriteFile");
        tr_write_end(client_, 1, name.data(), name.size());
        tr_write_end(client_, 2, offset.data(), offset.size());
        tr_write_end(client_, 3, direct.data(), direct.size());
        tr_write_end(client_, 4, block_size.data(), block_size.size());
    }
    void send_block(const std::string &bytes) {
        // This only queues a block: "abc" puts seven zero bytes and a 3 on channel 6 and three
        // bytes on channel 7. The server takes it when a command byte 1 arrives on channel 5, so
        // several blocks can wait in order.
        const std::string size = be(bytes.size(), 8);
        tr_write(client_, 6, size.data(), size.size());
        tr_write(client_, 7, bytes.data(), bytes.size());
    }
    // The client's EOT, the server's, and the error reply; the totals the server sent
    // on channel 2 go to `totals`.
    errstack_t *end_exchange(std::string *totals = nullptr) {
        // The client ends its side first, so a server still waiting for commands or missing bytes
        // sees that no more will come. The reply is complete once the server's end has arrived,
        // and the totals are taken before tr_finish closes the exchange.
        tr_end(client_);
        tr_wait_end(client_);
        errstack_t *error = sq_trans_error_read(client_, 0, 1);
        if (totals != nullptr)
            *totals = progress();
        tr_finish(client_);
        return error;
    }
    std::string progress() {
        std::string bytes(transact_get_available(client_, 2), '\0');
        bytes.resize(transact_read_available(client_, 2, bytes.data(), bytes.size()));
        return bytes;
    }
    static std::string be(uint64_t value, int width) {
        std::string bytes(static_cast<size_t>(width), '\0');
        // Most significant byte first: be(0x102, 8) ends in 01 02. A width below 8 drops the high
        // bytes, which is how the tests build fields of the wrong size. The width must not exceed
        // 8, since 9 would already shift by 64 bits.
        for (int i = 0; i < width; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
        return bytes;
    }
    std::string read_file(const std::string &name) {
        // A file that cannot be opened reads as an empty string, so absence has to be checked
        // separately.
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    rope_t *root_ = nullptr;
    sq_client_t *client_wrapper_ = nullptr;
};

TEST_F(WriteFileTest, BlocksReachTheFileBeneathTheRootAndTheTransferIsLogged) {
    // One block is longer and one shorter than the 4096 given as block size, so the transfer does
    // not depend on blocks of exactly that length.
    const std::string first(5000, 'a'), second(3000, 'b');
    serve_write(root_);
    ASSERT_TRUE(ok(write_blocks("sub/f", 0, {first, second})));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(read_file(path("root/sub/f")), first + second);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Replicated file " + path("root/sub/f") + " from 127.0.0.1."));

    // The connection serves the next transaction: 10 bytes at 0 of a 100-byte file
    // leave bytes 10 to 99, and an offset positions the write.
    std::ofstream(path("root/hundred"), std::ios::binary) << std::string(100, 'x');
    serve_write(root_);
    ASSERT_TRUE(ok(write_blocks("hundred", 0, {std::string(10, 'y')}, true)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    serve_write(root_);
    ASSERT_TRUE(ok(write_blocks("hundred", 95, {std::string(10, 'z')})));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The second write starts at 95 and runs to 104, so the file grows from 100 to 105 bytes: 10
    // of y, the x at 10 to 94, then 10 of z.
    EXPECT_EQ(read_file(path("root/hundred")), std::string(10, 'y') + std::string(85, 'x') + std::string(10, 'z'));
}

TEST_F(WriteFileTest, ProgressIsPolledWithoutBlockingAndAbortEndsWithCancelled) {
    const sq_write_file_parameters_t parameters{"progress", 0, 512, false, false};
    sq_trans_write_file_t *object = nullptr;
    serve_write(root_);
    ASSERT_TRUE(ok(sq_trans_write_file_client(client_wrapper_, &parameters, &object)));
    // Starts at 1 so that the 0 expected below must have been stored by the poll.
    uint64_t progress = 1;
    ASSERT_TRUE(ok(sq_trans_write_file_poll(object, &progress)));
    EXPECT_EQ(progress, 0u);
    const std::string block(700, 'p');
    ASSERT_TRUE(ok(sq_trans_write_file_write(object, block.data(), block.size())));
    // The server's total arrives in its own time: poll until it is seen.
    while (progress != 700)
        ASSERT_TRUE(ok(sq_trans_write_file_poll(object, &progress)));
    // An abort that works still returns an error: the cancellation is its normal outcome and has
    // to be consumed.
    expect_error(sq_trans_write_file_abort(object), SQ_ERROR_CANCELLED,
                 {"File transfer aborted at client's request."});
    EXPECT_TRUE(object->closed);
    sq_trans_write_file_destroy(object);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    // A new file is named only when complete: the aborted one leaves nothing.
    EXPECT_EQ(entries(path("root")), std::vector<std::string>{"sub"});

    // An existing file is written in place and keeps what the transfer wrote.
    fresh();
    std::ofstream(path("root/progress")) << std::string(1000, 'x');
    serve_write(root_);
    ASSERT_TRUE(ok(sq_trans_write_file_client(client_wrapper_, &parameters, &object)));
    ASSERT_TRUE(ok(sq_trans_write_file_write(object, block.data(), block.size())));
    // progress still holds 700 from the first transfer; without the reset the loop would end
    // before this transfer had written anything.
    for (progress = 0; progress != 700;)
        ASSERT_TRUE(ok(sq_trans_write_file_poll(object, &progress)));
    expect_error(sq_trans_write_file_abort(object), SQ_ERROR_CANCELLED, {});
    sq_trans_write_file_destroy(object);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    // The 700 bytes received replace the start of the file and the last 300 of its 1000 stay, so
    // the abort neither truncates nor restores it.
    EXPECT_EQ(read_file(path("root/progress")), block + std::string(300, 'x'));
}

TEST_F(WriteFileTest, WithoutARootTheServerAnswersFileError) {
    serve_write(nullptr);
    // The refusal may be met by the block or only by the finish; write_blocks returns it in both
    // cases.
    expect_error(write_blocks("f", 0, {"data"}), SQ_ERROR_FILE_IO,
                 {"Received WRITE FILE transaction but FileWriteRoot not defined."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, "Received WRITE FILE transaction but FileWriteRoot not defined."));
}

TEST_F(WriteFileTest, PathsLeavingTheRootAreRefusedAndNothingAppearsOutside) {
    ASSERT_EQ(symlink(path("outside").c_str(), path("root/link").c_str()), 0);
    // The target does not exist, so a server that followed this link would create it in the
    // outside directory, where the check at the end would find it.
    ASSERT_EQ(symlink(path("outside/target").c_str(), path("root/file-link").c_str()), 0);
    // A hard link is the file outside itself.
    std::filesystem::create_directories(path("kept"));
    std::ofstream(path("kept/secret")) << "secret";
    ASSERT_EQ(link(path("kept/secret").c_str(), path("root/hard-link").c_str()), 0);
    // The explicit length of 7 keeps the NUL inside the name. The last entry starts with a real
    // directory and climbs out only further on, so looking at the first component is not enough.
    const std::vector<std::string> names = {"../x",      "a/../../x", "/etc/x", "", "link/x", "file-link",
                                            "hard-link", std::string("sub/a\0b", 7), "sub/../../outside/x"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        serve_write(root_);
        send_request(name, be(0, 8), "No", be(4096, 8));
        send_block("escape");
        // The block is queued and also commanded, so a server that accepted the path would really
        // write "escape" somewhere.
        tr_write(client_, 5, "\x01", 1);
        errstack_t *error = end_exchange();
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {});
        fresh();
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("outside")));
    EXPECT_FALSE(std::filesystem::exists("/etc/x"));
    // Writing through the hard link would change this file without adding a name anywhere, so its
    // content has to be compared.
    EXPECT_EQ(read_file(path("kept/secret")), "secret");
}

// The refusal may reach the client before its first block is checked: that block
// returns it and closes the object, after which finish has nothing more to say.
TEST_F(WriteFileTest, ARefusalSeenByTheFirstBlockClosesTheObject) {
    serve_write(root_);
    const sq_write_file_parameters_t parameters{"../outside", 0, 4096, false, true};
    sq_trans_write_file_t *object = nullptr;
    // The start reports success even for a path the server refuses; the refusal reaches the caller
    // through a later call.
    ASSERT_TRUE(ok(sq_trans_write_file_client(client_wrapper_, &parameters, &object)));
    tr_wait_end(client_);  // the server's reply and EOT are here before the block
    expect_error(sq_trans_write_file_write(object, "escape", 6), SQ_ERROR_INVALID_ARGUMENT, {});
    EXPECT_TRUE(object->closed);
    // The refusal was already handed out by the write, so finish returns null, whereas the sync
    // below reports that the transaction has ended.
    EXPECT_EQ(sq_trans_write_file_finish(object), nullptr);
    expect_error(sq_trans_write_file_sync(object), SQ_ERROR_SESSION, {"The write file transaction has ended."});
    sq_trans_write_file_destroy(object);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(std::filesystem::is_empty(path("outside")));
}

TEST_F(WriteFileTest, BadParametersGetAnErrorReplyAndEndTheConnection) {
    struct Case {
        const char *name;
        std::string offset, direct, block_size;
        const char *logged;
    };
    // Each case spoils one value and keeps the rest valid. The size 1 << 32 has only zeros in its
    // low 32 bits, so narrowing it before the check would turn it into 0. The last case is one
    // byte above the largest size accepted.
    const std::vector<Case> cases = {
        {"offset of 7 bytes", be(0, 7), "No", be(4096, 8), "Error retrieving parameters."},
        {"flag in lower case", be(0, 8), "yes", be(4096, 8), "Error retrieving parameters."},
        {"empty flag", be(0, 8), "", be(4096, 8), "Error retrieving parameters."},
        {"block size of 4 bytes", be(0, 8), "No", be(4096, 4), "Error retrieving parameters."},
        {"block size 0", be(0, 8), "No", be(0, 8), "Received block size of zero."},
        {"block size beyond 32 bits", be(0, 8), "No", be(1ull << 32, 8), "Error retrieving parameters."},
        {"block size above 64 MiB", be(0, 8), "No", be((64u << 20) + 1, 8), "Error retrieving parameters."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same log text, so a line left by an earlier case could
        // otherwise satisfy this one.
        captured_.clear();
        serve_write(root_);
        send_request("params", c.offset, c.direct, c.block_size);
        // The client gets the same text in every case; the zero block size is told apart only in
        // the server's log.
        expect_error(end_exchange(), SQ_ERROR_INVALID_ARGUMENT, {"Error retrieving parameters."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, c.logged));
        fresh();
    }
    EXPECT_FALSE(std::filesystem::exists(path("root/params")));
}

TEST_F(WriteFileTest, OtherCommandBytesAreIgnoredAndEmptyBlocksReportTheTotal) {
    serve_write(root_);
    send_request("commands", be(0, 8), "No", be(4096, 8));
    send_block("abc");
    send_block("");
    send_block("defg");
    // Each 01 takes the next queued block, while 09, 00 and ff take none and do not end the
    // transfer. The length is explicit because of the 00 in the middle.
    tr_write(client_, 5, "\x09\x01\x00\x01\xff\x01\x04", 7);
    std::string totals;
    ASSERT_TRUE(ok(end_exchange(&totals)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // One total of 8 bytes comes back per block taken. The empty block repeats the 3, and "defg"
    // brings it to 7.
    EXPECT_EQ(totals, be(3, 8) + be(3, 8) + be(7, 8));
    EXPECT_EQ(read_file(path("root/commands")), "abcdefg");
}

TEST_F(WriteFileTest, DirectWritesOfAnySizeReachTheFile) {
    // Unaligned sizes and offsets: direct I/O gives way to the page cache where the
    // file system or the size refuses it.
    serve_write(root_);
    send_request("direct", be(3, 8), "Yes", be(4096, 8));
    const std::string first(4096, 'd'), second(1001, 'e');
    send_block(first);
    send_block(second);
    tr_write(client_, 5, "\x01\x01\x03", 3);
    ASSERT_TRUE(ok(end_exchange()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The write starts at offset 3 in a new file, so the gap reads as three zero bytes and the
    // file has 3 + 4096 + 1001 = 5100 bytes.
    EXPECT_EQ(read_file(path("root/direct")), std::string(3, '\0') + first + second);
}

TEST_F(WriteFileTest, SynchronisationComesRightAfterTheBlocksOutstanding) {
    // A failing fsync shows where the synchronisation point fell: after the second
    // block, before the third was taken.
    serve_write(root_);
    send_request("synced", be(0, 8), "No", be(4096, 8));
    send_block("one");
    send_block("two");
    send_block("three");
    // Armed before any command is sent: the server is already running, but it cannot reach the
    // synchronisation until the 03 below arrives.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    tr_write(client_, 5, "\x01\x01\x03\x01", 4);
    std::string totals;
    errstack_t *error = end_exchange(&totals);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    // The failure setting outlasts the transfer, so it is cleared once the server half is done;
    // otherwise the second half of this test would meet it too.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, 0, 0, 0, 0);
    expect_error(error, SQ_ERROR_FILE_IO, {});
    // Totals of 3 and 6 but no 11: the five bytes of "three" were queued, yet the failed
    // synchronisation ended the transfer first.
    EXPECT_EQ(totals, be(3, 8) + be(6, 8));
    // The failed transfer leaves no file, nor its hidden name.
    EXPECT_EQ(entries(path("root")), std::vector<std::string>{"sub"});

    // A command 3 with nothing outstanding synchronises at once: fsync is called.
    fresh();
    const uint64_t before = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    serve_write(root_);
    send_request("synced", be(0, 8), "No", be(4096, 8));
    tr_write(client_, 5, "\x03", 1);
    ASSERT_TRUE(ok(end_exchange()));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // At least one more call is asked for, not exactly one, so further syncs by the server half do
    // not fail the test.
    EXPECT_GE(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
}

TEST_F(WriteFileTest, ShortBlocksAreErrorsAndTheServerEndIsSeenByTheNextCommand) {
    serve_write(root_);
    send_request("short", be(0, 8), "No", be(4096, 8));
    const std::string size = be(10, 8);
    // The size promises 10 bytes and only 5 follow. The server finds out when the client's end
    // arrives and the data is still short.
    tr_write(client_, 6, size.data(), size.size());
    tr_write(client_, 7, "12345", 5);
    tr_write(client_, 5, "\x01", 1);
    expect_error(end_exchange(), -1, {"Failed to read data."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);

    fresh();
    serve_write(root_);
    send_request("short", be(0, 8), "No", be(4096, 8));
    // Three of the eight size bytes: the transfer fails on the size, before any data is looked at.
    tr_write(client_, 6, "\0\0\0", 3);
    tr_write(client_, 5, "\x01", 1);
    expect_error(end_exchange(), -1, {"Failed to read size."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);

    // The client half learns of a refusal after its next block and closes.
    fresh();
    serve_write(root_);
    const sq_write_file_parameters_t parameters{"../escape", 0, 4096, false, false};
    sq_trans_write_file_t *object = nullptr;
    ASSERT_TRUE(ok(sq_trans_write_file_client(client_wrapper_, &parameters, &object)));
    errstack_t *error = nullptr;
    // How many blocks go out before the refusal arrives is not fixed, so the loop goes on until
    // one returns it. The check of closed keeps it from writing to an ended object.
    while (error == nullptr && !object->closed)
        error = sq_trans_write_file_write(object, "x", 1);
    expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    sq_trans_write_file_destroy(object);
}

TEST(WriteFileParsing, PathsAndParameters) {
    EXPECT_TRUE(sq_trans_write_file_path_acceptable("a"));
    // Two dots are refused only as a whole component; inside a longer name, as in "b..c" or "..d",
    // they are ordinary characters.
    EXPECT_TRUE(sq_trans_write_file_path_acceptable("a/b..c/..d"));
    // The string of 4097 characters is refused for its length alone. Passing 2 as length keeps the
    // NUL in the name before it.
    for (const std::string &bad : {std::string(""), std::string("/a"), std::string(".."), std::string("a/.."),
                                   std::string("a/../b"), std::string("a\0", 2), std::string(4097, 'a')})
        EXPECT_FALSE(sq_trans_write_file_path_acceptable(bad)) << bad;
    sq_write_file_received_t received{};
    const char *why = nullptr;
    ASSERT_TRUE(sq_trans_write_file_parse_parameters(std::string("\0\0\0\0\0\0\x01\x02", 8), "Yes",
                                                     std::string("\0\0\0\0\x04\0\0\0", 8), &received, &why));
    // The last two bytes are 01 and 02, so the offset is 1 * 256 + 2 = 258.
    EXPECT_EQ(received.offset, 0x102u);
    EXPECT_TRUE(received.direct);
    // The bytes 04 00 00 00 at the end give 4 * 2^24 = 67108864, the largest block size accepted;
    // one more is refused in the bad parameter cases.
    EXPECT_EQ(received.block_size, 64u << 20);
}

}  // namespace

}  // namespace sq_trans_write_file_test
