// The remote file object end to end: the appliance emulator and a real storage_server
// process on one loopback address, the storage interface library behind the default call
// table, under a storage password made for the run.
//
// The image size defaults to 288 MiB (two BLOBs of at most 256 MiB, 16 MiB in sanitizer
// builds) so that the suite stays quick and small on a loaded machine; TL_SOAK_FILE_MIB=600
// runs the full size (three BLOBs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "appliance_store.h"
#include "log.h"
#include "pgn_file.h"
#include "pgnconfig.h"
#include "support/appliance_storage_child.h"
#include "versioned_image.h"
#include "tools/appliance/appliance_fixture.h"

namespace pgn_file_storage_test {

using namespace appliance_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPiece = 128 * 1024;

// Sanitizer builds (with the storage server instrumented too) run several times slower: a
// smaller default keeps them within the test time limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultImageMib = 16;
#else
constexpr uint64_t kDefaultImageMib = 288;
#endif

uint64_t image_size() {
    const char *text = std::getenv("TL_SOAK_FILE_MIB");
    const uint64_t mib = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return (mib != 0 ? mib : kDefaultImageMib) << 20;
}

// Storage bits of the appliance's open replies: SHA256-AES256 to "ost" (the default of these
// tests), or none: SHA-None to "ost-no-encrypt".
constexpr uint32_t kEncrypted = PGN_OPEN_ENCRYPTED | PGN_OPEN_SHA256_AES256;
constexpr uint32_t kUnencrypted = 0;

std::vector<uint8_t> random_bytes(uint64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint64_t word = rng();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

class FileStorageTest : public ::testing::Test {
 protected:
    virtual uint32_t storage_flags() const { return kEncrypted; }
    void SetUp() override {
        appliance::Options options;
        options.open_flags = storage_flags();
        options.exclusive_db = false;  // extents are read beside the idle emulator
        app_ = std::make_unique<Appliance>(options);
        ASSERT_EQ(app_->rc, 0);
        const std::string program = tl_test::appliance_storage_server_path();
        ASSERT_TRUE(fs::exists(program)) << program;
        log_ = pgn_log_open(dir_.sub("log"));
        ASSERT_NE(log_, nullptr);
        pgn_log_set_default(log_);
        const std::string password = tl_test::run_storage_password();
        server_ = std::make_unique<tl_test::ApplianceStorageServer>(program, app_->options.addr, dir_.sub("storage"),
                                                                    password);
        ASSERT_TRUE(server_->listening());
        pgndstx_set_calls(nullptr);  // the interface library itself
        pgndstx_set_storage_password(password);
        ctx_ = std::make_unique<pgn::Context>(app_->options.addr, kShare, kUser, kPassword, false, "", "e2e");
    }
    void TearDown() override {
        ctx_.reset();
        server_.reset();
        app_.reset();
        pgndstx_set_storage_password("");
        pgn_settings_reset();
        pgn_log_set_default(nullptr);
        if (log_ != nullptr) pgn_log_close(log_);
    }
    std::unique_ptr<pgn::File> open(const std::string &path, int flags = O_CREAT | O_RDWR) {
        auto file = std::make_unique<pgn::File>(*ctx_, path);
        const int rc = file->open(flags, 0644);
        EXPECT_EQ(rc, 0) << path;
        return rc == 0 ? std::move(file) : nullptr;
    }
    // Writes `image` in 128 KiB pieces and closes: 0, a failed write's negative errno (-EIO
    // for a failed open) or close's errno.
    int64_t write_whole(const std::string &path, const std::vector<uint8_t> &image) {
        auto file = open(path);
        if (file == nullptr) return -EIO;
        for (uint64_t o = 0; o < image.size(); o += kPiece) {
            const uint64_t n = std::min(kPiece, image.size() - o);
            if (const int64_t rc = file->write(image.data() + o, n, o); rc != int64_t(n)) return rc;
        }
        return file->close();
    }
    // The appliance's own record of the extents and statistics.
    appliance::Report report() { return app_->server->report(); }
    // The tag of the extent covering `o` of `path` ("" for a hole or past the end).
    std::string extent_tag(const std::string &path, uint64_t o) {
        appliance::Store store;
        EXPECT_EQ(store.open(app_->options.db_path), 0);
        std::string key, tag;
        appliance::Attr attr;
        EXPECT_TRUE(store.key_of("generic:/" + std::string(kShare) + path, &key));
        EXPECT_EQ(store.lookup(key, &attr), 0);
        uint64_t tag_offset = 0, length = 0;
        EXPECT_EQ(store.get_extent(attr.ino, o, &tag, &tag_offset, &length), 0);
        return length != 0 ? tag : "";
    }
    std::string logged() {
        std::ifstream in(fs::path(dir_.path()) / "log/kestovafs0.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    xmtest::TempDir dir_;
    std::unique_ptr<Appliance> app_;
    pgn_logger_t *log_ = nullptr;
    std::unique_ptr<tl_test::ApplianceStorageServer> server_;
    std::unique_ptr<pgn::Context> ctx_;
};

TEST_F(FileStorageTest, RandomImageReadsBackAndDeduplicatesInASecondFile) {
    const std::vector<uint8_t> image = random_bytes(image_size(), 46);
    ASSERT_EQ(write_whole("/first", image), 0);
    const appliance::Report first = report();
    // Random bytes are unique: the store took nearly all of them as new.
    EXPECT_EQ(first.input_bytes, image.size());
    EXPECT_GT(first.unique_bytes, image.size() / 10 * 9);
    // A BLOB ends where it is full: the extents change tag there.
    const uint64_t max_blob = ctx_->max_blob_size();
    if (image.size() > max_blob) {
        EXPECT_NE(extent_tag("/first", max_blob - 1), "");
        EXPECT_NE(extent_tag("/first", max_blob), "");
        EXPECT_NE(extent_tag("/first", max_blob - 1), extent_tag("/first", max_blob));
        EXPECT_EQ(extent_tag("/first", 0), extent_tag("/first", max_blob - 1));
    }

    auto file = open("/first", O_RDONLY);
    ASSERT_NE(file, nullptr);
    struct stat st {};
    ASSERT_EQ(file->stat(&st), 0);
    EXPECT_EQ(uint64_t(st.st_size), image.size());
    std::vector<uint8_t> back(kPiece);
    for (uint64_t o = 0; o < image.size(); o += kPiece) {
        const uint64_t n = std::min(kPiece, image.size() - o);
        ASSERT_EQ(file->read(back.data(), n, o), int64_t(n)) << o;
        ASSERT_EQ(std::memcmp(back.data(), image.data() + o, n), 0) << "at " << o;
    }
    std::mt19937_64 rng(4646);
    std::vector<uint8_t> piece(1 << 20);
    for (int i = 0; i < 200; i++) {
        const uint64_t o = rng() % image.size();
        const uint64_t n = std::min<uint64_t>(1 + rng() % piece.size(), image.size() - o);
        ASSERT_EQ(file->read(piece.data(), n, o), int64_t(n)) << o;
        ASSERT_EQ(std::memcmp(piece.data(), image.data() + o, n), 0) << "at " << o << " for " << n;
    }
    if (image.size() > max_blob) {  // one read across the two BLOBs
        const uint64_t o = max_blob - piece.size() / 2;
        ASSERT_EQ(file->read(piece.data(), piece.size(), o), int64_t(piece.size()));
        EXPECT_EQ(std::memcmp(piece.data(), image.data() + o, piece.size()), 0);
    }
    EXPECT_EQ(file->read(piece.data(), 10, image.size()), 0);
    EXPECT_EQ(file->close(), 0);

    // The same bytes again: stored in full, barely any of them new to the store.
    ASSERT_EQ(write_whole("/second", image), 0);
    const appliance::Report second = report();
    EXPECT_EQ(second.input_bytes - first.input_bytes, image.size());
    EXPECT_LT(second.unique_bytes - first.unique_bytes, image.size() / 100);
    auto copy = open("/second", O_RDONLY);
    ASSERT_NE(copy, nullptr);
    const uint64_t o = image.size() / 3;
    ASSERT_EQ(copy->read(piece.data(), piece.size(), o), int64_t(piece.size()));
    EXPECT_EQ(std::memcmp(piece.data(), image.data() + o, piece.size()), 0);
    EXPECT_EQ(copy->close(), 0);
}

// The same for both virtual servers of the appliance.
class FileStorageKindTest : public FileStorageTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
    uint32_t storage_flags() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Storage, FileStorageKindTest, ::testing::Values(kEncrypted, kUnencrypted),
                         [](const auto &info) { return info.param == kEncrypted ? "Encrypted" : "Unencrypted"; });

TEST_P(FileStorageKindTest, BytesHeldAtTheLastReleaseAreStoredAndRecorded) {
    const std::vector<uint8_t> data = random_bytes(5000, 7);
    auto file = open("/held");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), int64_t(data.size()));
    ASSERT_EQ(file->write(data.data(), 100, 1 << 20), 100);  // a second run, past a hole
    EXPECT_EQ(report().extents, 0u);                         // all of it still held
    ASSERT_EQ(file->close(), 0);                             // no flush before
    EXPECT_NE(extent_tag("/held", 0), "");
    EXPECT_NE(extent_tag("/held", (1 << 20) + 99), "");
    EXPECT_EQ(extent_tag("/held", 5000), "");

    auto again = open("/held", O_RDONLY);
    ASSERT_NE(again, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(again->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_EQ(back, data);
    ASSERT_EQ(again->read(back.data(), 100, 1 << 20), 100);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 100), 0);
    EXPECT_EQ(again->close(), 0);
}

// The built-in passwords never get into a server that has a password of its own.
TEST_P(FileStorageKindTest, BuiltInPasswordsAreRefused) {
    pgn_settings_mutable().storage_builtin_passwords = 1;
    pgn::File file(*ctx_, "/builtin");
    EXPECT_NE(file.open(O_CREAT | O_RDWR, 0644), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_NE(logged().find("Failed to initialize Sorvel io path"), std::string::npos) << logged();
}

TEST_F(FileStorageTest, StorageServerKilledMidBlobFailsTheFileAndRecordsNothing) {
    const std::vector<uint8_t> data = random_bytes(48 << 20, 11);
    auto file = open("/killed");
    ASSERT_NE(file, nullptr);
    // 32 MiB: the cache has passed its bytes into a BLOB that is still open.
    const uint64_t before_kill = 32 << 20;
    for (uint64_t o = 0; o < before_kill; o += kPiece)
        ASSERT_EQ(file->write(data.data() + o, kPiece, o), int64_t(kPiece));
    file->settle();
    ASSERT_NE(file->io().dstx, nullptr);
    ASSERT_NE(file->io().dstx->store, nullptr);
    EXPECT_GT(file->io().dstx->bytes_in_blob, 0u);

    server_->kill();
    int write_failure = 0;
    for (uint64_t o = before_kill; o < data.size(); o += kPiece) {
        const int64_t rc = file->write(data.data() + o, kPiece, o);
        if (rc != int64_t(kPiece)) {
            write_failure = int(-rc);
            break;
        }
    }
    const int flushed = file->flush_locked();
    if (write_failure != 0) {
        EXPECT_EQ(write_failure, EIO);
    }
    EXPECT_EQ(flushed, EIO);  // the write(2) calls that succeeded lost their bytes
    EXPECT_EQ(file->close(), EIO);
    EXPECT_NE(logged().find("Data of '/killed' lost at close"), std::string::npos) << logged();

    EXPECT_EQ(report().extents, 0u);
    for (uint64_t o : {uint64_t(0), uint64_t(16 << 20), before_kill, uint64_t(data.size() - 1)})
        EXPECT_EQ(extent_tag("/killed", o), "") << o;
    // The emulator still serves the metadata: the file is there, with nothing in it.
    struct stat st {};
    EXPECT_EQ(pgn::stat(*ctx_, "/killed", &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// Bytes still held by the write-behind cache when the server cannot be reached are kept: the
// flush that met the server down fails, the next one connects again and stores them whole.
TEST_F(FileStorageTest, HeldBytesAStoreCouldNotSendAreStoredOnceTheServerIsBack) {
    const std::vector<uint8_t> data = random_bytes(3 << 20, 17);
    auto file = open("/held");
    ASSERT_NE(file, nullptr);
    for (uint64_t o = 0; o < data.size(); o += kPiece)
        ASSERT_EQ(file->write(data.data() + o, kPiece, o), int64_t(kPiece));
    server_->kill();
    EXPECT_EQ(file->flush_locked(), EIO);
    server_->start();
    ASSERT_TRUE(server_->listening());
    EXPECT_EQ(file->flush_locked(), 0) << logged();
    EXPECT_EQ(file->close(), 0) << logged();
    EXPECT_EQ(logged().find("was not stored"), std::string::npos) << logged();

    auto back_file = open("/held", O_RDONLY);
    ASSERT_NE(back_file, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(back_file->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(back_file->close(), 0);
}

TEST_F(FileStorageTest, ReadsAndOpensAfterTheStorageServerDiedAreEio) {
    const std::vector<uint8_t> data = random_bytes(40 << 20, 13);
    ASSERT_EQ(write_whole("/stored", data), 0);
    auto file = open("/stored", O_RDONLY);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(file->read(back.data(), back.size(), 0), int64_t(back.size()));  // a retrieve kept open
    EXPECT_EQ(std::memcmp(back.data(), data.data(), back.size()), 0);

    server_->kill();
    ASSERT_EQ(file->read(back.data(), back.size(), 1024), int64_t(back.size()));  // from the read-ahead window
    EXPECT_EQ(std::memcmp(back.data(), data.data() + 1024, back.size()), 0);
    EXPECT_EQ(file->read(back.data(), back.size(), 32 << 20), -EIO);  // never zeros
    EXPECT_EQ(file->close(), 0);  // nothing was written: nothing lost
    pgn::File again(*ctx_, "/stored");
    EXPECT_EQ(again.open(O_RDONLY, 0), EIO);
    EXPECT_EQ(again.close(), 0);
}

// What close reported stored is on the store's disk: a SIGKILL of the storage server, even one
// in the middle of another file's BLOB, loses none of it, and the restarted server takes
// new files.
TEST_F(FileStorageTest, RecordedBytesSurviveAStorageServerCrash) {
    const std::vector<uint8_t> data = random_bytes((40 << 20) + 5000, 17);
    ASSERT_EQ(write_whole("/kept", data), 0);
    auto open_blob = open("/unfinished");
    ASSERT_NE(open_blob, nullptr);
    for (uint64_t o = 0; o < (32u << 20); o += kPiece)
        ASSERT_EQ(open_blob->write(data.data() + o, kPiece, o), int64_t(kPiece));

    server_->kill();
    server_->start();
    ASSERT_TRUE(server_->listening());
    EXPECT_EQ(open_blob->close(), EIO);  // its connection died with the server

    auto file = open("/kept", O_RDONLY);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(file->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(file->close(), 0);

    const std::vector<uint8_t> more = random_bytes(3 << 20, 19);
    ASSERT_EQ(write_whole("/after", more), 0);
    auto after = open("/after", O_RDONLY);
    ASSERT_NE(after, nullptr);
    back.resize(more.size());
    ASSERT_EQ(after->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_TRUE(back == more);
    EXPECT_EQ(after->close(), 0);
}

// A closed file leaves its storage connection to the next open, up to the limit of idle
// connections; idle connections that died with their server are not used.
TEST_F(FileStorageTest, ClosedFilesLeaveTheirConnectionToTheNextOpens) {
    pgndstx_set_connection_reuse(2);
    const std::vector<uint8_t> data = random_bytes(3 << 20, 29);
    ASSERT_EQ(write_whole("/a", data), 0);
    EXPECT_EQ(pgndstx_idle_connections(), 1u);
    std::vector<uint8_t> back(data.size());
    {
        auto file = open("/a", O_RDONLY);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(pgndstx_idle_connections(), 0u) << "the open took the idle connection";
        ASSERT_EQ(file->read(back.data(), back.size(), 0), int64_t(back.size()));
        EXPECT_TRUE(back == data);
        EXPECT_EQ(file->close(), 0);
    }
    EXPECT_EQ(pgndstx_idle_connections(), 1u);

    // Files open at once each have a connection of their own; their closes keep two.
    std::vector<std::unique_ptr<pgn::File>> files;
    for (const char *path : {"/b", "/c", "/d"}) {
        files.push_back(open(path));
        ASSERT_NE(files.back(), nullptr);
        ASSERT_EQ(files.back()->write(data.data(), kPiece, 0), int64_t(kPiece));
    }
    EXPECT_EQ(pgndstx_idle_connections(), 0u);
    for (auto &file : files) EXPECT_EQ(file->close(), 0);
    EXPECT_EQ(pgndstx_idle_connections(), 2u);

    // The storage server restarted: the idle connections are dead, the open connects anew.
    pgn_log_set_level(log_, PGN_LOG_WARNING);
    server_->kill();
    server_->start();
    ASSERT_TRUE(server_->listening());
    auto after = open("/a", O_RDONLY);
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(after->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_TRUE(back == data);
    EXPECT_EQ(after->close(), 0);
    EXPECT_NE(logged().find("Idle storage connection lost; connecting anew."), std::string::npos);
    pgndstx_set_connection_reuse(0);
    EXPECT_EQ(pgndstx_idle_connections(), 0u);
}

// Kept connections carry their storage session on to the next files. After the storage server
// restarted they are dead: the next file's store connects anew, a small file's bytes stored again
// after its tag failed, a larger file's after the connection failed to prove itself; nothing is
// lost and no close fails.
TEST_F(FileStorageTest, KeptSessionsOfARestartedServerGiveWayToANewConnectionAtTheNextStore) {
    pgndstx_set_connection_reuse(2);
    const std::vector<uint8_t> small = random_bytes(20000, 31);
    const std::vector<uint8_t> large = random_bytes(PGNDSTX_REPLAY_LIMIT * 3, 32);
    const std::vector<std::pair<std::string, const std::vector<uint8_t> *>> files = {
        {"/before", &small}, {"/small1", &small}, {"/small2", &small}, {"/large", &large}};
    pgn_log_set_level(log_, PGN_LOG_WARNING);
    for (const auto &[path, data] : files) {
        if (path != "/small2") {  // the next store meets only dead kept connections
            server_->kill();
            server_->start();
            ASSERT_TRUE(server_->listening());
        }
        ASSERT_EQ(write_whole(path, *data), 0) << path << logged();
        EXPECT_EQ(pgndstx_idle_connections(), 1u);
    }
    // The small file's and the large file's dead kept connections.
    const std::string log = logged();
    const std::string lost = "Idle storage connection lost; connecting anew.";
    size_t found = 0;
    for (size_t at = log.find(lost); at != std::string::npos; at = log.find(lost, at + 1)) found++;
    EXPECT_EQ(found, 2u) << log;
    for (const auto &[path, data] : files) {
        auto file = open(path, O_RDONLY);
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> back(data->size());
        ASSERT_EQ(file->read(back.data(), back.size(), 0), int64_t(back.size())) << path;
        EXPECT_TRUE(back == *data) << path;
        EXPECT_EQ(file->close(), 0);
    }
    pgndstx_set_connection_reuse(0);
    EXPECT_EQ(pgndstx_idle_connections(), 0u);
}

// Files written at the same time each have their own storage connection; the same bytes
// written twice at once both read back.
TEST_F(FileStorageTest, FilesWrittenAtTheSameTimeReadBack) {
    const std::vector<uint8_t> data = random_bytes(24 << 20, 23);
    const std::vector<std::string> paths{"/t0", "/t1", "/t2"};
    std::vector<int64_t> results(paths.size(), -1);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < paths.size(); i++)
        writers.emplace_back([&, i] { results[i] = write_whole(paths[i], data); });
    for (std::thread &writer : writers) writer.join();
    std::vector<uint8_t> back(data.size());
    for (size_t i = 0; i < paths.size(); i++) {
        EXPECT_EQ(results[i], 0) << paths[i];
        auto file = open(paths[i], O_RDONLY);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->read(back.data(), back.size(), 0), int64_t(back.size()));
        EXPECT_TRUE(back == data) << paths[i];
        EXPECT_EQ(file->close(), 0);
    }
}

// Readers of random ranges of one open file beside a writer that writes into it and cuts it
// (and writes the cut part again): the random reads run side by side over the file's read
// connections, and each returns what the file held when it began or what a change made while
// it ran wrote, never bytes that a write or truncation completed before it began replaced.
// Then, with the storage server killed, readers at once get EIO, never zeros.
TEST_F(FileStorageTest, RandomReadersBesideWritesAndTruncationsSeeEveryCompletedChange) {
    constexpr uint64_t kImage = 6 << 20;
    pgn_settings_mutable().read_cache_size = 1 << 20;  // windows of 1 MiB: most reads are random
    versioned_image::Image model(kImage);
    ASSERT_EQ(write_whole("/shared", versioned_image::Image::bytes_of(0, kImage, 0)), 0);
    auto file = open("/shared", O_RDWR);
    ASSERT_NE(file, nullptr);

    std::atomic<bool> stop{false};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto reader = [&](uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> buf(12 << 10);
        for (int reads = 0; !stop.load() || reads < 60; reads++) {
            const uint64_t o = rng() % (kImage + 4096);
            const uint64_t n = 1 + rng() % buf.size();
            const versioned_image::Image::Snapshot s = model.before_read(o, n);
            const int64_t got = file->read(buf.data(), n, o);
            const std::string wrong = got < 0 ? "read at " + std::to_string(o) + ": " + std::strerror(int(-got))
                                              : model.check(s, buf.data(), uint64_t(got));
            if (!wrong.empty()) {
                std::lock_guard<std::mutex> hold(failures_mutex);
                failures.push_back(wrong);
                return;
            }
        }
    };
    std::vector<std::thread> readers;
    for (uint64_t t = 0; t < 4; t++) readers.emplace_back(reader, 500 + t);
    std::mt19937_64 rng(77);
    const auto write = [&](uint64_t o, uint64_t n) {
        const uint64_t k = model.begin_write(o, n);
        const std::vector<uint8_t> bytes = versioned_image::Image::bytes_of(o, n, k);
        const int64_t rc = file->write(bytes.data(), n, o);
        model.end();
        return rc == int64_t(n);
    };
    for (int change = 0; change < 40; change++) {
        if (change % 10 == 9) {
            const uint64_t z = kImage - 1 - rng() % (kImage / 2);
            model.begin_cut(z);
            EXPECT_EQ(file->truncate(z), 0) << z;
            model.end();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // reads of the short file
            for (uint64_t o = z; o < kImage; o += kPiece) EXPECT_TRUE(write(o, std::min(kPiece, kImage - o))) << o;
        } else {
            const uint64_t o = rng() % kImage;
            EXPECT_TRUE(write(o, std::min<uint64_t>(1 + rng() % 20000, kImage - o))) << o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets readers in
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    for (const std::string &f : failures) ADD_FAILURE() << f;
    ASSERT_TRUE(failures.empty());

    // A retrieve that fails is EIO for each reader. The truncation to the same size drops
    // what the caches hold.
    ASSERT_EQ(file->truncate(kImage), 0);
    server_->kill();
    readers.clear();
    std::vector<int64_t> results(4, 0);
    for (size_t t = 0; t < results.size(); t++)
        readers.emplace_back([&, t] {
            std::vector<uint8_t> buf(4096);
            // Far apart and from blocks not read before: each needs the server.
            results[t] = file->read(buf.data(), buf.size(), (t + 1) * (kImage / 5) + 1234);
        });
    for (std::thread &t : readers) t.join();
    for (size_t t = 0; t < results.size(); t++) EXPECT_EQ(results[t], -EIO) << t;
    file->close();
}

}  // namespace

}  // namespace pgn_file_storage_test
