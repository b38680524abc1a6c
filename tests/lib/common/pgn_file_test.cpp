// The remote file object and the operations by path, against the appliance emulator with a
// recording storage interface.
#include "pgn_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fake_storage.h"
#include "log.h"
#include "mi_comm.h"
#include "no_storage_api.h"
#include "pgnconfig.h"
#include "tools/appliance/appliance_fixture.h"

namespace pgn_file_test {

using namespace appliance_test;
using fake_storage::Fake;
namespace fs = std::filesystem;

namespace {

const pgn::StorageApi &kNoStorageApi = no_storage::kApi;

size_t count(const std::vector<std::string> &trace, const std::string &what) {
    return size_t(std::count(trace.begin(), trace.end(), what));
}

class FileTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        std::string tmpl = (fs::temp_directory_path() / "pgnfileXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log_ = pgn_log_open(dir_.string());
        ASSERT_NE(log_, nullptr);
        pgn_log_set_default(log_);
        pgndstx_set_storage_password("per-run-storage-secret");
        ctx_ = std::make_unique<pgn::Context>(app_.options.addr, kShare, kUser, kPassword, false, "", "c", kNoStorageApi);
        fake_ = std::make_unique<Fake>(app_.server.get());
    }
    void TearDown() override {
        EXPECT_EQ(fake_->open_objects, 0);
        fake_.reset();
        ctx_.reset();
        pgn_settings_reset();
        pgndstx_set_storage_password("");
        pgn_log_set_default(nullptr);
        pgn_log_close(log_);
        fs::remove_all(dir_);
    }
    std::unique_ptr<pgn::File> open(const std::string &path, int flags = O_CREAT | O_RDWR) {
        auto file = std::make_unique<pgn::File>(*ctx_, path);
        EXPECT_EQ(file->open(flags, 0644), 0);
        return file;
    }
    // Makes the appliance drop the connection at the next request, and sends one.
    void drop_session() {
        appliance::Faults f;
        f.close_after = int(app_.server->request_log().size());
        app_.server->set_faults(f);
        struct stat st {};
        pgn::stat(*ctx_, "/", &st);  // reconnects the context; open files keep the old session
        app_.server->set_faults({});
    }
    std::string logged() {
        std::ifstream in(dir_ / "kestovafs0.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    Appliance app_;
    fs::path dir_;
    pgn_logger_t *log_ = nullptr;
    std::unique_ptr<pgn::Context> ctx_;
    std::unique_ptr<Fake> fake_;
};

}  // namespace

TEST_F(FileTest, HundredKibWrittenThenFlushedMakesTheDocumentedSequence) {
    pgn_settings_mutable().storage_session_per_blob = 1;
    auto file = open("/a");
    fake_->clear_trace();
    std::vector<uint8_t> data(102400, 7);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), 102400);
    ASSERT_EQ(file->flush_locked(), 0);
    EXPECT_EQ(fake_->trace(),
              (std::vector<std::string>{
                  "MI_CHECK_SPACE", "dstx2_session_start", "dstx2_store_create", "dstx2_store_start 0x241",
                  "dstx2_buffer_create", "dstx2_buffer_attach_memory", "dstx2_store_buffer 102400",
                  "dstx2_buffer_destroy", "dstx2_store_tag", "dstx2_tag_to_ascii", "MI_DSTX_HOLD_TAG",
                  "dstx2_store_get_link_statistics", "dstx2_store_finish", "dstx2_store_get_operation_statistics",
                  "dstx2_store_destroy", "dstx2_session_finish", "dstx2_tag_to_ascii", "MI_DSTX_SET_EXTENT_3"}));
    ASSERT_EQ(file->close(), 0);
    // The extent (0, 0, 102400) is on the appliance: it reads back.
    auto again = open("/a", O_RDONLY);
    std::vector<uint8_t> back(102400);
    EXPECT_EQ(again->read(back.data(), back.size(), 0), 102400);
    EXPECT_EQ(back, data);
    EXPECT_EQ(again->close(), 0);
}

// By default a BLOB is durable once its store finishes and the storage session goes on: to the
// file's next BLOB and, through the kept connection, to the next file, which neither connects nor
// starts a session. The session ends with its connection.
TEST_F(FileTest, StorageSessionGoesOnAcrossBlobsAndFiles) {
    pgndstx_set_connection_reuse(2);
    fake_->clear_trace();
    std::vector<uint8_t> data(4096, 3);
    for (const char *path : {"/a", "/b"}) {
        auto file = open(path);
        ASSERT_EQ(file->write(data.data(), data.size(), 0), 4096);
        ASSERT_EQ(file->flush_locked(), 0);
        ASSERT_EQ(file->write(data.data(), data.size(), 8192), 4096);  // a second BLOB
        ASSERT_EQ(file->close(), 0);
    }
    const std::vector<std::string> trace = fake_->trace();
    EXPECT_EQ(count(trace, "dstx2_connect"), 1u);
    EXPECT_EQ(count(trace, "dstx2_session_start"), 1u);
    EXPECT_EQ(count(trace, "dstx2_session_finish"), 0u);
    EXPECT_EQ(count(trace, "dstx2_store_finish"), 4u);
    EXPECT_EQ(count(trace, "MI_DSTX_SET_EXTENT_3"), 4u);
    pgndstx_set_connection_reuse(0);
    EXPECT_EQ(count(fake_->trace(), "dstx2_session_finish"), 1u);
    for (const char *path : {"/a", "/b"}) {
        auto again = open(path, O_RDONLY);
        std::vector<uint8_t> back(4096);
        EXPECT_EQ(again->read(back.data(), back.size(), 8192), 4096) << path;
        EXPECT_EQ(back, data) << path;
        EXPECT_EQ(again->close(), 0);
    }
}

TEST_F(FileTest, AccessModeThreeIsRefusedWithoutARequest) {
    pgn::File file(*ctx_, "/a");
    const size_t before = app_.server->request_log().size();
    EXPECT_EQ(file.open(O_ACCMODE, 0644), EINVAL);
    EXPECT_EQ(app_.server->request_log().size(), before);
    EXPECT_NE(logged().find("Open mode 0644 not supported, path 'generic:/share1/a'."), std::string::npos);
    EXPECT_EQ(file.close(), 0);
}

TEST_F(FileTest, StatShowsTheUnflushedEnd) {
    auto file = open("/a");
    std::vector<uint8_t> data(10, 1);
    ASSERT_EQ(file->write(data.data(), 10, 100), 10);
    struct stat st {};
    ASSERT_EQ(file->stat(&st), 0);
    EXPECT_EQ(st.st_size, 110);
    ASSERT_EQ(file->truncate(50), 0);  // flushes; the appliance's size counts again
    ASSERT_EQ(file->stat(&st), 0);
    EXPECT_EQ(st.st_size, 50);
    EXPECT_EQ(file->close(), 0);
}

TEST_F(FileTest, OwnerChangeSendsOnlyTheGivenIds) {
    auto file = open("/a");
    struct stat before {};
    ASSERT_EQ(file->stat(&before), 0);
    ASSERT_EQ(file->set_owner(UINT32_MAX, 100), 0);
    struct stat after {};
    ASSERT_EQ(file->stat(&after), 0);
    EXPECT_EQ(after.st_gid, 100u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    const struct timespec times[2] = {{0, -1}, {12345, 0}};
    ASSERT_EQ(pgn::set_times(*ctx_, "/a", times), 0);
    ASSERT_EQ(pgn::stat(*ctx_, "/a", &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 12345);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(file->close(), 0);
}

TEST_F(FileTest, SymlinkReadlinkAndStatfs) {
    ASSERT_EQ(pgn::symlink(*ctx_, "abcdef", "/l"), 0);
    char buf[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(pgn::readlink(*ctx_, "/l", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(pgn::readlink(*ctx_, "/missing", buf, sizeof buf), ENOENT);
    struct statvfs sv {};
    EXPECT_EQ(pgn::statfs(*ctx_, "/", &sv), 0);
    EXPECT_EQ(pgn::stat(*ctx_, std::string(300, 'n'), nullptr), ENAMETOOLONG);
}

TEST_F(FileTest, WriteOnALostSessionTouchesNothing) {
    auto file = open("/a");
    drop_session();
    fake_->clear_trace();
    std::vector<uint8_t> data(100, 1);
    EXPECT_EQ(file->write(data.data(), data.size(), 0), -EIO);
    EXPECT_EQ(write_behind_cache_held(file->write_cache()), 0u);
    EXPECT_EQ(file->write_cache()->end_offset, 0u);
    EXPECT_TRUE(fake_->trace().empty());
    EXPECT_EQ(file->close(), EIO);
}

TEST_F(FileTest, CloseOnALostSessionStoresNothingSilentlyAndSendsNoClose) {
    auto file = open("/a");
    std::vector<uint8_t> data(100, 1);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), 100);
    drop_session();
    fake_->clear_trace();
    EXPECT_EQ(file->close(), EIO);
    const auto trace = fake_->trace();
    EXPECT_EQ(count(trace, "MI_CLOSE_FILE"), 0u);
    EXPECT_EQ(count(trace, "dstx2_store_buffer 100"), 1u);  // the held bytes were tried
    EXPECT_NE(logged().find("Data of '/a' lost at close: image range [0, 100) not stored"), std::string::npos)
        << logged();
}

TEST_F(FileTest, LostBlobIsReportedByEveryLaterFlushFsyncAndClose) {
    auto file = open("/a");
    std::vector<uint8_t> data(100, 1);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), 100);  // held: write(2) succeeded
    fake_->fail("dstx2_store_finish", 56033408);               // DSTX is full
    EXPECT_EQ(file->flush_locked(), ENOSPC);
    EXPECT_EQ(file->flush_locked(), ENOSPC);
    EXPECT_EQ(file->read(data.data(), data.size(), 0), 0);  // reads go on: nothing is recorded there
    EXPECT_EQ(file->fsync(false), ENOSPC);
    EXPECT_EQ(file->close(), ENOSPC);
}

// Held bytes that reach past a BLOB: the first BLOB is stored, the server refuses the next one.
// The retried flush (the writer's close after its futimens failed) stores what is left, not the
// first BLOB's bytes a second time; both BLOBs read back.
TEST_F(FileTest, RetriedFlushAfterARefusedStoreStoresEachHeldByteOnce) {
    auto file = open("/a");
    file->io().dstx->max_blob_size = 4096;
    std::vector<uint8_t> data(6000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), 6000);  // held: write(2) succeeded
    fake_->clear_trace();
    fake_->fail("dstx2_store_buffer", 0);
    fake_->fail("dstx2_store_buffer", 56033408);  // DSTX is full
    EXPECT_EQ(file->flush_locked(), ENOSPC);
    EXPECT_EQ(file->flush_locked(), 0);
    const std::vector<std::string> trace = fake_->trace();
    EXPECT_EQ(count(trace, "dstx2_store_buffer 4096"), 1u);
    EXPECT_EQ(count(trace, "dstx2_store_buffer 1904"), 2u);  // refused, then stored
    EXPECT_EQ(count(trace, "MI_DSTX_SET_EXTENT_3"), 2u);
    ASSERT_EQ(file->close(), 0);
    auto again = open("/a", O_RDONLY);
    std::vector<uint8_t> back(6000);
    EXPECT_EQ(again->read(back.data(), back.size(), 0), 6000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(again->close(), 0);
}

TEST_F(FileTest, HeldBytesAreStoredAtTheLastRelease) {
    auto file = open("/a");
    std::vector<uint8_t> data(5000, 9);
    ASSERT_EQ(file->write(data.data(), data.size(), 0), 5000);
    EXPECT_EQ(count(fake_->trace(), "MI_DSTX_SET_EXTENT_3"), 0u);
    ASSERT_EQ(file->close(), 0);
    EXPECT_EQ(count(fake_->trace(), "MI_DSTX_SET_EXTENT_3"), 1u);
    auto again = open("/a", O_RDONLY);
    std::vector<uint8_t> back(5000);
    EXPECT_EQ(again->read(back.data(), back.size(), 0), 5000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(again->close(), 0);
}

TEST_F(FileTest, ZeroLengthWriteThroughTheCacheIsEinval) {
    auto file = open("/a");
    uint8_t byte = 0;
    EXPECT_EQ(file->write(&byte, 0, 0), -EINVAL);
    EXPECT_EQ(file->close(), 0);
}

TEST_F(FileTest, RandomBytesInPiecesReadBackAfterReopen) {
    std::mt19937_64 rng(1046);
    std::vector<uint8_t> image(3 << 20);
    for (auto &b : image) b = uint8_t(rng());
    auto file = open("/big");
    for (size_t o = 0; o < image.size(); o += 128 * 1024)
        ASSERT_EQ(file->write(image.data() + o, 128 * 1024, o), 128 * 1024);
    ASSERT_EQ(file->close(), 0);
    auto again = open("/big", O_RDONLY);
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(again->read(back.data(), back.size(), 0), int64_t(back.size()));
    EXPECT_EQ(back, image);
    for (int i = 0; i < 20; i++) {
        const uint64_t o = rng() % image.size();
        const uint64_t n = std::min<uint64_t>(1 + rng() % 70000, image.size() - o);
        std::vector<uint8_t> piece(n);
        ASSERT_EQ(again->read(piece.data(), n, o), int64_t(n));
        ASSERT_EQ(0, std::memcmp(piece.data(), image.data() + o, n)) << o;
    }
    EXPECT_EQ(again->read(back.data(), 10, image.size()), 0);  // past the end
    EXPECT_EQ(again->close(), 0);
}

// An MI session over TLS always gets a TLS storage connection, whatever the reply's bits ask,
// with the session's certificate files; crl.pem only when present.
TEST(FileOverTls, StorageConnectionIsTlsWithTheSessionCertificates) {
    xmtest::Pki pki;
    xmtest::TempDir certs;
    appliance::Options opts;
    opts.addr = unique_loopback();
    opts.tls_dir = certs.sub("server");
    opts.open_flags = 0x02 | 0x04;  // the appliance asks for SHA-AES
    pki.write_dir(opts.tls_dir, {opts.addr, "IP:" + opts.addr});
    const std::string client_dir = certs.sub("client");
    pki.write_dir(client_dir, {"client", ""});
    Appliance app(opts);
    ASSERT_EQ(app.rc, 0);
    pgn::Context ctx(app.options.addr, kShare, kUser, kPassword, true, client_dir, "c", kNoStorageApi);
    Fake fake(app.server.get());
    for (bool with_crl : {false, true}) {
        if (with_crl) std::ofstream(client_dir + "/crl.pem") << "crl\n";
        pgn::File file(ctx, "/t");
        ASSERT_EQ(file.open(O_CREAT | O_RDWR, 0644), 0);
        EXPECT_EQ(file.open_flags() & 0x22u, 0x22u);
        EXPECT_EQ(fake.security_method, DSTX2_SECURITY_TLS_SHA256_AES256);
        EXPECT_EQ(fake.server_id, "ost");
        EXPECT_EQ(fake.ca_file, client_dir + "/cacert.pem");
        EXPECT_EQ(fake.crl_file, with_crl ? client_dir + "/crl.pem" : "(none)");
        EXPECT_EQ(fake.host, app.options.addr + ":1062");
        EXPECT_EQ(file.close(), 0);
    }
    EXPECT_EQ(fake.open_objects, 0);
}

// The space one check granted serves the context's next files while it lasts: files written
// one after the other ask once, until the grant is used up or has lapsed.
TEST_F(FileTest, FilesShareTheSpaceOneCheckGranted) {
    struct Case {
        int64_t shared_ms;
        uint64_t max_blob;
        size_t size;    // of each of four files
        size_t checks;  // for the four
    };
    for (const Case c : {Case{3600000, 268435456, 100 << 10, 1}, Case{0, 268435456, 100 << 10, 4},
                         Case{3600000, 256 << 10, 100 << 10, 2}, Case{3600000, 256 << 10, 300 << 10, 5},
                         Case{0, 256 << 10, 300 << 10, 8}}) {
        SCOPED_TRACE(std::to_string(c.shared_ms) + " ms, BLOBs of " + std::to_string(c.max_blob) + ", files of " +
                     std::to_string(c.size));
        pgndstx_set_shared_space_ms(c.shared_ms);
        ctx_ = std::make_unique<pgn::Context>(app_.options.addr, kShare, kUser, kPassword, false, "", "c",
                                              kNoStorageApi);  // a context of its own
        fake_->clear_trace();
        std::vector<uint8_t> data(c.size, 5);
        for (int i = 0; i < 4; i++) {
            auto file = std::make_unique<pgn::File>(*ctx_, "/shared" + std::to_string(i));
            ASSERT_EQ(file->open(O_CREAT | O_RDWR, 0644), 0);
            // Files keep the maximum BLOB size they were opened with.
            file->io().dstx->max_blob_size = c.max_blob;
            ASSERT_EQ(file->write(data.data(), data.size(), 0), int64_t(data.size()));
            ASSERT_EQ(file->close(), 0);
        }
        EXPECT_EQ(count(fake_->trace(), "MI_CHECK_SPACE"), c.checks);
    }
    pgndstx_set_shared_space_ms(1000);
}

TEST_F(FileTest, NoSpaceFailsTheWriteBeforeAnythingIsCached) {
    auto file = open("/a");
    appliance::Faults f;
    f.status[MI_CHECK_SPACE] = MI_STS_ENOSPC;
    app_.server->set_faults(f);
    std::vector<uint8_t> data(100, 1);
    EXPECT_EQ(file->write(data.data(), data.size(), 0), -ENOSPC);
    EXPECT_EQ(write_behind_cache_held(file->write_cache()), 0u);
    EXPECT_NE(logged().find("No space to add 100 bytes to path '/a'"), std::string::npos);
    app_.server->set_faults({});
    EXPECT_EQ(file->write(data.data(), data.size(), 0), 100);
    EXPECT_EQ(file->fsync(true), 0);
    EXPECT_EQ(count(fake_->trace(), "MI_FSYNC"), 1u);
    EXPECT_EQ(file->close(), 0);
}

// Attribute changes by handle are held and go as one request at the close's flush (cp -a:
// times, then mode); the kept attributes show them meanwhile. A change of owner and one of
// mode never share a request.
TEST_F(FileTest, HeldAttributeChangesGoInOneRequestAtTheClosesFlush) {
    struct Case {
        const char *changes;  // t: times, m: mode 0600, n: mode 0640, o: owner 7:8
        size_t before_flush;  // MI_SET_ATTR sent before the flush
        mode_t mode;
        uint32_t uid;
    };
    int i = 0;
    for (const Case c : {Case{"tm", 0, 0600, 0}, Case{"mn", 0, 0640, 0}, Case{"ot", 0, 0644, 7},
                         Case{"tom", 1, 0600, 7}, Case{"mot", 1, 0600, 7}}) {
        SCOPED_TRACE(c.changes);
        const std::string path = "/held" + std::to_string(i++);
        auto file = open(path);
        struct stat st {};
        ASSERT_EQ(file->stat(&st), 0);  // the kernel's stat inside the create
        const uint32_t uid = st.st_uid;
        fake_->clear_trace();
        const struct timespec times[2] = {{1000, 1}, {2000, 2}};
        for (const char *k = c.changes; *k != '\0'; k++) {
            const int rc = *k == 't'   ? file->set_times(times)
                           : *k == 'm' ? file->set_mode(0600)
                           : *k == 'n' ? file->set_mode(0640)
                                       : file->set_owner(7, 8);
            ASSERT_EQ(rc, 0) << *k;
        }
        EXPECT_EQ(count(fake_->trace(), "MI_SET_ATTR"), c.before_flush);
        ASSERT_EQ(file->stat(&st), 0);  // answered by the kept attributes
        EXPECT_EQ(count(fake_->trace(), "MI_STAT"), 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        ASSERT_EQ(file->close_flush(), 0);
        EXPECT_EQ(count(fake_->trace(), "MI_SET_ATTR"), c.before_flush + 1);
        ASSERT_EQ(file->close(), 0);
        EXPECT_EQ(count(fake_->trace(), "MI_SET_ATTR"), c.before_flush + 1);
        ASSERT_EQ(pgn::stat(*ctx_, path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid != 0 ? c.uid : uid);
        if (std::strchr(c.changes, 't') != nullptr) {
            EXPECT_EQ(st.st_mtim.tv_sec, 2000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 2);
            EXPECT_EQ(st.st_atim.tv_sec, 1000);
        }
    }
}

// What moves the times after held ones, or reads them from the appliance, sends them first:
// a write's store, a truncation, a stat the kept attributes no longer answer, fsync.
TEST_F(FileTest, HeldChangesGoBeforeWhatMovesOrReadsThem) {
    const struct timespec times[2] = {{1000, 0}, {2000, 0}};
    std::vector<uint8_t> data(10, 1);
    for (const char *what : {"write", "truncate", "stat", "fsync"}) {
        SCOPED_TRACE(what);
        const std::string path = std::string("/") + what;
        auto file = open(path);
        ASSERT_EQ(file->write(data.data(), data.size(), 0), 10);
        ASSERT_EQ(file->flush_locked(), 0);
        pgn::set_attributes_kept_ms(0);  // no stat is answered without the appliance
        fake_->clear_trace();
        ASSERT_EQ(file->set_times(times), 0);
        ASSERT_EQ(file->set_mode(0600), 0);
        EXPECT_EQ(count(fake_->trace(), "MI_SET_ATTR"), 0u);
        struct stat st {};
        if (what == std::string("write")) {
            ASSERT_EQ(file->write(data.data(), data.size(), 100), 10);
            ASSERT_EQ(file->flush_locked(), 0);
        } else if (what == std::string("truncate")) {
            ASSERT_EQ(file->truncate(5), 0);
        } else if (what == std::string("stat")) {
            ASSERT_EQ(file->stat(&st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 2000);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            ASSERT_EQ(file->fsync(false), 0);
        }
        const std::vector<std::string> trace = fake_->trace();
        ASSERT_EQ(count(trace, "MI_SET_ATTR"), 1u);
        const auto sent = std::find(trace.begin(), trace.end(), "MI_SET_ATTR");
        for (const char *after : {"MI_DSTX_SET_EXTENT_3", "MI_TRUNCATE", "MI_STAT", "MI_FSYNC"})
            EXPECT_EQ(std::find(trace.begin(), sent, after), sent) << after << " went before the held change";
        pgn::set_attributes_kept_ms(1000);
        ASSERT_EQ(file->close(), 0);
        EXPECT_EQ(count(fake_->trace(), "MI_SET_ATTR"), 1u);
        ASSERT_EQ(pgn::stat(*ctx_, path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A store and a truncation move the modification time past the one set before them.
        if (what == std::string("write") || what == std::string("truncate")) EXPECT_GT(st.st_mtim.tv_sec, 2000);
        else EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    }
}

// A held change the appliance refuses was reported done: the close's flush, fsync and the
// close report it; a change asked for on a lost session fails at once.
TEST_F(FileTest, RefusedHeldChangeIsReportedByFlushFsyncAndClose) {
    auto file = open("/a");
    appliance::Faults f;
    f.status[MI_SET_ATTR] = EPERM;
    app_.server->set_faults(f);
    EXPECT_EQ(file->set_mode(0600), 0);
    EXPECT_EQ(file->close_flush(), EIO);
    app_.server->set_faults({});
    EXPECT_EQ(file->close_flush(), EIO);
    EXPECT_EQ(file->fsync(false), EIO);
    EXPECT_EQ(file->close(), EIO);
    EXPECT_NE(logged().find("Failed to set mode for handle"), std::string::npos) << logged();

    auto lost = open("/b");
    drop_session();
    EXPECT_EQ(lost->set_mode(0600), EIO);
    EXPECT_EQ(lost->set_times(std::array<struct timespec, 2>{{{1, 0}, {2, 0}}}.data()), EIO);
    EXPECT_EQ(lost->close(), EIO);
}

}  // namespace pgn_file_test
