// Replication between two storage_server child processes on loopback: a client
// connects to the source server, has it connect onward ("RemoteConnect"), opens a
// session there and copies a file of the source's FileWriteRoot into the target as a
// BLOB over QNP4 ("ReplicateBLOBV2"). The BLOB pulled back from the target is
// byte-identical; a second copy stores almost nothing new. Refusals: a port channel
// of the wrong size, a target that is the source's own store, BLOB to BLOB, and
// source files outside FileWriteRoot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_replicate.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "net/transact.h"
#include "support/session_support.h"
#include "support/random_data.h"
#include "support/storage_server_fixture.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"
#include "trans/sq_trans_remote_connect.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_blob_v2.h"
#include "trans/sq_trans_transaction.h"

namespace sq_trans_replicate_program_test {

namespace {

using tl_test::ok;

using tl_test::random_data;

uint64_t tree_size(const std::string &root) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

// A failure of `code` whose text holds `text`; destroys it.
void expect_failure(errstack_t *error, int32_t code, const std::string &text) {
    ASSERT_NE(error, nullptr);
    const std::string all = es_text(error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(es_get_code(error), code) << all;
    EXPECT_NE(all.find(text), std::string::npos) << all;
    es_destroy(error);
}

class ReplicateProgramTest : public tl_test::StorageServerChildTest {
protected:
    void SetUp() override {
        StorageServerChildTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        source_port_ = start_server("source");
        target_port_ = start_server("target");
        ASSERT_NE(source_port_, 0);
        ASSERT_NE(target_port_, 0);
        std::filesystem::create_directories(path("source") + "/files");
    }

    // A client with an open session on the source server.
    void connect_source() { ASSERT_TRUE(ok(connect(source_port_))); }
    errstack_t *remote_connect(uint16_t port) {
        rope_t *features = rope_create("");
        int32_t agreed = -1;
        errstack_t *error = sq_trans_remote_connect_client(transaction(), "a", "127.0.0.1", port, "None", "", "QNP4",
                                                           features, &agreed);
        if (error == nullptr) {
            EXPECT_EQ(agreed, SQ_QNP_4);
            EXPECT_NE(std::string(rope_get_string(features)).find("SQ_SERVER_FEATURES_REPLICATE_BLOB_V2"),
                      std::string::npos);
        }
        rope_destroy(features);
        return error;
    }
    // Copies the file `name` of the source's FileWriteRoot into a BLOB on the target.
    errstack_t *copy_file(const std::string &name, std::vector<uint8_t> *tag) {
        sq_file_description_t source;
        sq_file_description_init(&source, name.c_str());
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        rope_t *out = rope_create("");
        errstack_t *error = sq_trans_replicate_blob_v2_client(transaction(), SQ_REPLICATE_KIND_FILE, &source, nullptr,
                                                              0, &attributes, &options, SQ_REPLICATE_KIND_BLOB,
                                                              nullptr, false, true, out, nullptr);
        const auto *bytes = reinterpret_cast<const uint8_t *>(rope_get_string(out));
        tag->assign(bytes, bytes + rope_get_length(out));
        rope_destroy(out);
        return error;
    }

    // The BLOB `tag` of the server at `port`, pulled into a local store and read back.
    std::vector<uint8_t> pull_into_local(uint16_t port, const std::vector<uint8_t> &tag) {
        const std::string local = path("local") + "/";
        if (!std::filesystem::exists(local)) {
            EXPECT_TRUE(ok(sq_strathom_create_store(local.c_str(), nullptr, log_)));
        }
        sq_handle *handle = nullptr;
        tl_test::open_local_handle(local, log_, &handle);
        sq_session_handle *session = nullptr;
        EXPECT_TRUE(ok(sq_session_handle_create(handle, log_, &session)));
        sq_client_t *target = nullptr;
        EXPECT_TRUE(ok(tl_test::connect_session(port, credential_, log_, &target)));
        sq_blob_tag_t source_tag;
        sq_blob_tag_t result;
        sq_blob_tag_init(&source_tag, tag.data(), tag.size());
        sq_blob_tag_init(&result, nullptr, 0);
        EXPECT_TRUE(ok(sq_handle_replicate_blob_pull(session, target, log_, &source_tag, &result, nullptr, true,
                                                     false, false)));
        const std::vector<uint8_t> back = tl_test::read_session_blob(session, tag, log_);
        sq_blob_tag_finalise(&source_tag);
        sq_blob_tag_finalise(&result);
        EXPECT_TRUE(ok(sq_trans_transaction_finish_client(sq_client_get_transaction(target))));
        EXPECT_TRUE(ok(sq_client_close(target)));
        sq_client_destroy(target);
        EXPECT_TRUE(ok(sq_session_handle_destroy(session, log_)));
        EXPECT_TRUE(ok(sq_handle_close(handle, true, true, log_)));
        sq_handle_destroy(handle);
        sq_handle_set_local_engine(nullptr);
        return back;
    }
    // "ReplicateBLOB" of `tag` on the source server's remote connection.
    errstack_t *replicate_blob(const std::vector<uint8_t> &tag, uint32_t flags, std::vector<uint8_t> *result) {
        sq_blob_tag_t source;
        sq_blob_tag_t target;
        sq_blob_tag_init(&source, tag.data(), tag.size());
        sq_blob_tag_init(&target, nullptr, 0);
        errstack_t *error = sq_trans_replicate_blob_client(transaction(), flags, &source, &target, nullptr);
        result->assign(sq_blob_tag_get_data(&target), sq_blob_tag_get_data(&target) + sq_blob_tag_get_length(&target));
        sq_blob_tag_finalise(&source);
        sq_blob_tag_finalise(&target);
        return error;
    }

    // A fresh client on the source with its onward connection and remote session.
    void connect_onward() {
        drop_client();
        connect_source();
        ASSERT_TRUE(ok(remote_connect(target_port_)));
        ASSERT_TRUE(ok(sq_trans_open_remote_session_client(transaction())));
    }
    // Closes the remote session and the onward connection.
    void close_onward() {
        ASSERT_TRUE(ok(sq_trans_close_remote_session_client(transaction())));
        ASSERT_TRUE(ok(sq_trans_remote_disconnect_client(transaction())));
    }
    // Writes `data` as "data.bin" in the source's FileWriteRoot.
    void write_source_file(const std::vector<uint8_t> &data) {
        std::ofstream(path("source") + "/files/data.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // "ReplicateBLOBV2" into the file `target` below the target's FileWriteRoot, from
    // the BLOB `tag` (when not empty) or else the source file `source`.
    errstack_t *copy_to_file(const std::vector<uint8_t> &tag, const std::string &source_name,
                             const sq_file_description_t &range, const std::string &target_name) {
        sq_file_description_t source = range;
        source.path = source_name.c_str();
        sq_file_description_t target;
        sq_file_description_init(&target, target_name.c_str());
        target.socket_allowed = true;
        sq_store_attributes_t attributes;
        sq_store_attributes_init(&attributes);
        sq_store_options_t options;
        sq_store_options_init(&options);
        return sq_trans_replicate_blob_v2_client(
            transaction(), tag.empty() ? SQ_REPLICATE_KIND_FILE : SQ_REPLICATE_KIND_BLOB, &source,
            tag.empty() ? nullptr : tag.data(), tag.size(), &attributes, &options, SQ_REPLICATE_KIND_FILE, &target,
            false, true, nullptr, nullptr);
    }
    static std::vector<uint8_t> read_bytes(const std::string &name) {
        std::ifstream in(name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the directory `name`, hidden ones too.
    static std::vector<std::string> listing(const std::string &name) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(name))
            names.push_back(entry.path().lexically_relative(name).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    uint16_t source_port_ = 0;
    uint16_t target_port_ = 0;
};

TEST_F(ReplicateProgramTest, FileCopiedIntoSecondServerOverQnp4ThenOnlyHashesCross) {
    constexpr size_t SIZE = 8u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 5);
    write_source_file(data);
    ASSERT_NO_FATAL_FAILURE(connect_onward());
    std::vector<uint8_t> first;
    ASSERT_TRUE(ok(copy_file("data.bin", &first)));
    ASSERT_FALSE(first.empty());
    const std::string target_store = path("target") + "/store";
    const uint64_t before = tree_size(target_store);
    std::vector<uint8_t> second;
    ASSERT_TRUE(ok(copy_file("data.bin", &second)));
    EXPECT_EQ(first, second);
    EXPECT_LT(tree_size(target_store) - before, SIZE / 10);
    ASSERT_NO_FATAL_FAILURE(close_onward());
    ASSERT_TRUE(ok(sq_trans_transaction_finish_client(transaction())));

    // The target's BLOB, pulled into a local store, is the file.
    EXPECT_TRUE(pull_into_local(target_port_, first) == data);
}

TEST_F(ReplicateProgramTest, RefusalsKeepTheConnection) {
    std::ofstream(path("source") + "/outside.bin") << "secret";
    connect_source();
    // The source's own address, port and virtual server: its own store.
    expect_failure(remote_connect(source_port_), SQ_ERROR_UNSUPPORTED,
                   "The source and destination virtual servers must not refer to the");
    // A port channel of two bytes.
    try {
        tr_write_string_end(transaction(), 0, "RemoteConnect");
        tr_write_string_end(transaction(), 1, "a");
        tr_write_string_end(transaction(), 2, "127.0.0.1");
        const uint8_t port[2] = {0x04, 0x26};
        tr_write_end(transaction(), 3, port, sizeof port);
        tr_write_string_end(transaction(), 4, "None");
        tr_write_string_end(transaction(), 5, "");
        tr_write_string_end(transaction(), 6, "QNP4");
    } catch (const tl::TransactError &) {
        FAIL() << "request not sent";
    }
    expect_failure(sq_trans_client_reply(transaction()), SQ_ERROR_NETWORK, "Error receiving target server port.");

    // Certificate files of a TLS credential are files the client names: only beneath
    // FileWriteRoot, refused alike whether they exist or not.
    for (const char *text : {"../outside.bin:../outside.bin:../outside.bin", "/etc/passwd:/etc/passwd:/etc/passwd"}) {
        errstack_t *error = sq_trans_remote_connect_client(transaction(), "a", "127.0.0.1", target_port_,
                                                           "TLS-SHA256-AES256", text, "QNP4", nullptr, nullptr);
        ASSERT_NE(error, nullptr) << text;
        const std::string all = es_text(error, ES_STYLE_ONE_LINE);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT) << all;
        EXPECT_NE(all.find("only beneath its file root"), std::string::npos) << all;
        es_destroy(error);
    }

    ASSERT_TRUE(ok(remote_connect(target_port_)));
    ASSERT_TRUE(ok(sq_trans_open_remote_session_client(transaction())));
    sq_file_description_t range;
    sq_file_description_init(&range, "");
    sq_store_attributes_t attributes;
    sq_store_attributes_init(&attributes);
    sq_store_options_t options;
    sq_store_options_init(&options);
    const std::vector<uint8_t> tag(20, 1);
    expect_failure(sq_trans_replicate_blob_v2_client(transaction(), SQ_REPLICATE_KIND_BLOB, &range, tag.data(),
                                                     tag.size(), &attributes, &options, SQ_REPLICATE_KIND_BLOB,
                                                     nullptr, false, true, nullptr, nullptr),
                   SQ_ERROR_UNSUPPORTED, "QNP3 has been removed and can no longer be selected.");
    // Names outside FileWriteRoot are refused alike, whether or not the file exists.
    std::vector<uint8_t> out;
    const std::string outside = path("source") + "/outside.bin";
    for (const std::string &name : {std::string("../outside.bin"), outside, std::string("-"),
                                    std::string("../missing.bin"), std::string("/etc/passwd")}) {
        errstack_t *error = copy_file(name, &out);
        ASSERT_NE(error, nullptr) << name;
        const std::string text = es_text(error, ES_STYLE_ONE_LINE);
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
        es_destroy(error);
    }
    ASSERT_NO_FATAL_FAILURE(close_onward());
}

TEST_F(ReplicateProgramTest, ReplicateBlobPushesAndPullsBetweenTwoServers) {
    const std::vector<uint8_t> first = random_data(3u << 20, 21);
    const std::vector<uint8_t> second = random_data(3u << 20, 22);
    std::vector<uint8_t> first_tag;
    std::vector<uint8_t> second_tag;
    ASSERT_TRUE(ok(store_over_qnp4(source_port_, first, &first_tag)));
    ASSERT_TRUE(ok(store_over_qnp4(target_port_, second, &second_tag)));
    ASSERT_NO_FATAL_FAILURE(connect_onward());
    std::vector<uint8_t> result;
    ASSERT_TRUE(ok(replicate_blob(first_tag, 0, &result)));
    EXPECT_EQ(result, first_tag);
    ASSERT_TRUE(ok(replicate_blob(second_tag, SQ_REPLICATE_PULL, &result)));
    EXPECT_EQ(result, second_tag);
    // A BLOB neither holds fails naming it, and the connection goes on.
    std::vector<uint8_t> missing(first_tag.size(), 0x33);
    errstack_t *error = replicate_blob(missing, 0, &result);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Failed to replicate BLOB 3333"), std::string::npos);
    es_destroy(error);
    EXPECT_TRUE(result.empty());
    ASSERT_NO_FATAL_FAILURE(close_onward());
    ASSERT_TRUE(ok(sq_trans_transaction_finish_client(transaction())));
    EXPECT_TRUE(pull_into_local(target_port_, first_tag) == first);
    EXPECT_TRUE(pull_into_local(source_port_, second_tag) == second);
}

// The reference count of `tag` on the server at `port`, over a connection of its own.
uint32_t references_on(uint16_t port, sq_credential_t *credential, log_t *log, const std::vector<uint8_t> &tag) {
    sq_client_t *client = nullptr;
    uint32_t references = 0;
    uint64_t length = 0;
    uint32_t flags = 0;
    uint32_t summary[3] = {};
    uint64_t extra = 0;
    EXPECT_TRUE(ok(tl_test::connect_session(port, credential, log, &client)));
    transact_t *transaction = sq_client_get_transaction(client);
    EXPECT_TRUE(ok(sq_trans_query_blob_client(transaction, tag.data(), tag.size(), &references, &length, &flags,
                                              summary, &extra)));
    EXPECT_TRUE(ok(sq_trans_transaction_finish_client(transaction)));
    EXPECT_TRUE(ok(sq_client_close(client)));
    sq_client_destroy(client);
    return references;
}

// "DontUpdateRefcounts": a BLOB the receiving store already holds is settled by its
// tag without a reference more, whether pushed or pulled; without it, one is added.
TEST_F(ReplicateProgramTest, ReplicateBlobWithoutReferenceUpdateKeepsTheReceiversCount) {
    const std::vector<uint8_t> data = random_data(1u << 20, 31);
    std::vector<uint8_t> tag;
    for (uint16_t port : {source_port_, target_port_})
        ASSERT_TRUE(ok(store_over_qnp4(port, data, &tag)));
    const struct {
        uint32_t flags;
        uint32_t source;  // the counts afterwards
        uint32_t target;
    } rounds[] = {
        {SQ_REPLICATE_DONT_UPDATE_REFERENCES, 1, 1},
        {SQ_REPLICATE_DONT_UPDATE_REFERENCES | SQ_REPLICATE_PULL, 1, 1},
        {0, 1, 2},
        {SQ_REPLICATE_PULL, 2, 2},
    };
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.flags);
        ASSERT_NO_FATAL_FAILURE(connect_onward());
        std::vector<uint8_t> result;
        EXPECT_TRUE(ok(replicate_blob(tag, round.flags, &result)));
        EXPECT_EQ(result, tag);
        ASSERT_NO_FATAL_FAILURE(close_onward());
        ASSERT_TRUE(ok(sq_trans_transaction_finish_client(transaction())));
        EXPECT_TRUE(ok(sq_client_close(client_)));
        sq_client_destroy(client_);
        client_ = nullptr;
        EXPECT_EQ(references_on(source_port_, credential_, log_, tag), round.source);
        EXPECT_EQ(references_on(target_port_, credential_, log_, tag), round.target);
    }
}

TEST_F(ReplicateProgramTest, BrokenOnwardConnectionIs10029AndEndsTheConnection) {
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(source_port_, random_data(1u << 20, 3), &tag)));
    ASSERT_NO_FATAL_FAILURE(connect_onward());
    kill(instances_[1].pid, SIGKILL);
    EXPECT_EQ(children_.wait_exit(instances_[1]), 128 + SIGKILL);
    std::vector<uint8_t> result;
    errstack_t *error = replicate_blob(tag, 0, &result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_REPLICATION_NETWORK) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    // The source server ended this connection after its reply.
    error = sq_trans_transaction_finish_client(transaction());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_NETWORK);
    es_destroy(error);
}

// Both copies to a file: a BLOB of the source (whole, and a range) and a file of the
// source's FileWriteRoot land byte-identical below the target's FileWriteRoot.
TEST_F(ReplicateProgramTest, BlobAndFileCopiedIntoFilesOfTheTarget) {
    const std::vector<uint8_t> data = random_data(3u << 20, 31);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(source_port_, data, &tag)));
    write_source_file(data);
    const std::string files = path("target") + "/files";
    std::filesystem::create_directories(files + "/sub");
    connect_onward();
    sq_file_description_t whole;
    sq_file_description_init(&whole, "");
    ASSERT_TRUE(ok(copy_to_file(tag, "", whole, "blob.bin")));
    EXPECT_TRUE(read_bytes(files + "/blob.bin") == data);
    sq_file_description_t range = whole;
    range.offset = 1000;
    range.length = 70000;
    ASSERT_TRUE(ok(copy_to_file(tag, "", range, "sub/range.bin")));
    EXPECT_TRUE(read_bytes(files + "/sub/range.bin") ==
                std::vector<uint8_t>(data.begin() + 1000, data.begin() + 71000));
    ASSERT_TRUE(ok(copy_to_file({}, "data.bin", whole, "sub/file.bin")));
    EXPECT_TRUE(read_bytes(files + "/sub/file.bin") == data);
    ASSERT_TRUE(ok(copy_to_file({}, "data.bin", range, "file-range.bin")));
    EXPECT_TRUE(read_bytes(files + "/file-range.bin") ==
                std::vector<uint8_t>(data.begin() + 1000, data.begin() + 71000));
    // Nothing else was left there: no hidden names of the transfers.
    EXPECT_EQ(listing(files),
              (std::vector<std::string>{"blob.bin", "file-range.bin", "sub", "sub/file.bin", "sub/range.bin"}));
    ASSERT_NO_FATAL_FAILURE(close_onward());
    ASSERT_TRUE(ok(sq_trans_transaction_finish_client(transaction())));
}

// Target names leading out of the target's FileWriteRoot are refused, and nothing is
// written outside it; the refusal ends the onward connection, so each case starts anew.
TEST_F(ReplicateProgramTest, FileTargetsOutOfTheRootAreRefused) {
    const std::vector<uint8_t> data = random_data(100000, 32);
    write_source_file(data);
    const std::string files = path("target") + "/files";
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(path("elsewhere"));
    std::filesystem::create_symlink(path("elsewhere"), files + "/out");
    std::filesystem::create_symlink(path("elsewhere") + "/x", files + "/link.bin");
    sq_file_description_t whole;
    sq_file_description_init(&whole, "");
    for (const std::string &name : {std::string("../x"), std::string("a/../../x"), path("elsewhere") + "/x",
                                    std::string(""), std::string("out/x"), std::string("link.bin")}) {
        SCOPED_TRACE(name);
        connect_onward();
        errstack_t *error = copy_to_file({}, "data.bin", whole, name);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
    EXPECT_FALSE(std::filesystem::exists(path("target") + "/x"));
    EXPECT_EQ(listing(files), (std::vector<std::string>{"link.bin", "out"}));
}

// A copy that fails after its data was sent (the source changed during the copy:
// code 14), or whose range does not exist, leaves no file on the target; a file
// source that is missing answers as one outside the root.
TEST_F(ReplicateProgramTest, AFailedCopyLeavesNoTargetFile) {
    const std::vector<uint8_t> data = random_data(2u << 20, 33);
    write_source_file(data);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(source_port_, data, &tag)));
    const std::string files = path("target") + "/files";
    std::filesystem::create_directories(files);
    connect_onward();
    sq_file_description_t beyond;
    sq_file_description_init(&beyond, "");
    beyond.offset = data.size() - 10;
    beyond.length = 11;
    expect_failure(copy_to_file({}, "data.bin", beyond, "beyond.bin"), SQ_ERROR_BEYOND_END_OF_FILE,
                   "Attempt to replicate beyond end");
    expect_failure(copy_to_file(tag, "", beyond, "beyond-blob.bin"), SQ_ERROR_BEYOND_END_OF_FILE,
                   "Attempt to replicate beyond end");
    errstack_t *missing = copy_to_file({}, "missing.bin", beyond, "missing.bin");
    ASSERT_NE(missing, nullptr);
    const std::string missing_text = es_text(missing, ES_STYLE_ONE_LINE);
    errstack_t *outside = copy_to_file({}, "../outside.bin", beyond, "outside.bin");
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(es_get_code(missing), es_get_code(outside));
    EXPECT_NE(missing_text.find("only beneath its file root"), std::string::npos) << missing_text;
    es_destroy(missing);
    es_destroy(outside);
    // Aborted after the data went: the target discards it and ends the onward connection.
    sq_file_description_t changed;
    sq_file_description_init(&changed, "");
    changed.modification_time = 12345;  // not the file's: it "changed" during the copy
    expect_failure(copy_to_file({}, "data.bin", changed, "changed.bin"), SQ_ERROR_FILE_CHANGED,
                   "Error file modification time is incorrect");
    EXPECT_TRUE(std::filesystem::is_empty(files));
    connect_onward();
    sq_file_description_t whole;
    sq_file_description_init(&whole, "");
    ASSERT_TRUE(ok(copy_to_file(tag, "", whole, "good.bin")));
    EXPECT_TRUE(read_bytes(files + "/good.bin") == data);
}

}  // namespace

}  // namespace sq_trans_replicate_program_test
