// Retrieve operations end to end: BLOBs stored into a storage_server child on
// loopback (QNP4 through the engine's client), read back through the exported
// interface only: memory and file buffers, seeks, the state rules, colocation,
// missing tags, whole-file and range copies, a file buffer that runs out of space,
// many BLOBs copied into files back to back as a restore of a tree does, such copies
// onto a full or failing disk, and the server killed during such copies.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/progparam.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_strathom_registry.h"
#include "log/log.h"
#include "net/tl_secure_socket.h"
#include "support/file_bytes.h"
#include "support/storage_server_child.h"
#include "threads/tl_thread.h"

namespace dstx2_retrieve_test {

// ---- A full disk for one file ----------------------------------------------------------
// The library's file writes reach the C library's write() (its own platform hook lives
// inside the shared library, out of a test's reach); while armed, writes to the named
// file take `g_full_room` more bytes and then fail with `g_full_errno` (ENOSPC, as on a
// full disk, unless a test asks for another).
namespace {
std::atomic<bool> g_full_armed{false};
std::atomic<size_t> g_full_room{0};
std::atomic<int> g_full_errno{ENOSPC};
char g_full_path[PATH_MAX];

bool names_full_file(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strcmp(target, g_full_path) == 0;
}
}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t n) {
    if (g_full_armed.load() && names_full_file(fd)) {
        const size_t room = g_full_room.load();
        if (room == 0) {
            errno = g_full_errno.load();
            return -1;
        }
        n = std::min(n, room);
        g_full_room = room - n;
    }
    return syscall(SYS_write, fd, data, n);
}

namespace {

using dstx_test::message_t;

constexpr uint32_t kInvalidArgument = 142949813u;

std::vector<uint8_t> random_data(size_t length, uint64_t seed) {
    std::vector<uint8_t> data(length);
    std::mt19937_64 generator(seed);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(generator() >> 17);
    return data;
}

std::vector<uint8_t> file_contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Dstx2Retrieve : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        if (!children_.available()) GTEST_SKIP() << "storage_server is not built: " << children_.program();
        // The engine's client in this program (apart from the library's own copy)
        // stores the BLOBs the tests read back.
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        engine_ = true;
        errstack_t *failed = sq_library_initialise();
        ASSERT_EQ(failed, nullptr);
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();  // the version text stays with the module
        secure_ = true;
        log_ = log_create(nullptr, nullptr, nullptr);
        ASSERT_EQ(sq_credential_create("", "", &credential_), nullptr);
        base_ = path("server");
        config_ = tl_test::write_storage_server_config(base_, "None");
        std::filesystem::create_directories(base_ + "/files");
        instance_ = children_.start(config_, true);
        ASSERT_NE(instance_.port, 0);
    }
    // Connects and opens the store, then starts a session. Stores through the engine's
    // client come first: it closes the store after each BLOB, which the server refuses
    // while another client holds it open.
    void open_session() {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, instance_.port, "a", &handle_, &session_, 0));
        ASSERT_EQ(dstx2_get_tag_length(handle_, &width_, &m_.text), 0u) << m_.str();
    }
    void TearDown() override {
        g_full_armed = false;
        g_full_errno = ENOSPC;
        for (dstx_buffer *buffer : buffers_) EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, &m_.text), 0u) << m_.str();
        for (dstx_tag *tag : tags_) (void)dstx2_tag_destroy(tag, nullptr);
        dstx_test::close_remote_session(m_, &handle_, &session_, !server_killed_);
        children_.stop_all();
        if (credential_ != nullptr) sq_credential_destroy(credential_);
        if (log_ != nullptr) log_destroy(log_);
        if (secure_) tl_secure_socket_finalise();
        if (engine_) {
            sq_library_finalise();
            tl_kvparam_finalise();
            tl_metrics_finalise();
            tl_thread_finalise();
        }
        HandleTest::TearDown();
    }

    // Stores `data` as a new BLOB through QNP4; its tag as an interface tag.
    dstx_tag *store(const std::vector<uint8_t> &data) {
        std::vector<uint8_t> tag;
        uint64_t written = 0;
        errstack_t *error = tl_test::qnp4_store_into(instance_.port, credential_, data, log_, &tag, &written);
        if (error != nullptr) {
            std::string text = "code " + std::to_string(es_get_code(error));
            for (const std::string &entry : tl_test::entries(error)) text += " | " + entry;
            ADD_FAILURE() << text;
            es_destroy(error);
        }
        return make_tag(tag);
    }
    // Stores `data` through the open session, as a backup of a tree does (an empty
    // BLOB too); its tag.
    dstx_tag *store_on_session(const std::vector<uint8_t> &data) {
        dstx_tag *tag = make_tag(std::vector<uint8_t>(static_cast<size_t>(width_), 0));
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, DSTX2_FLAG_QNP, &m_.text), 0u) << m_.str();
        if (!data.empty()) {
            dstx_buffer *buffer = nullptr;
            EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()), data.size(), 0, nullptr),
                      0u);
            EXPECT_EQ(dstx2_store_buffer(store, buffer, 0, 0, &m_.text), 0u) << m_.str();
            EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        }
        EXPECT_EQ(dstx2_store_tag(store, 0, tag, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_finish(store, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_destroy(store, 0, &m_.text), 0u) << m_.str();
        return tag;
    }
    dstx_tag *make_tag(const std::vector<uint8_t> &bytes) {
        dstx_tag *tag = nullptr;
        EXPECT_EQ(dstx2_tag_create(&tag, static_cast<uint32_t>(bytes.size()), nullptr), 0u);
        std::memcpy(reinterpret_cast<uint8_t *>(tag) + 1, bytes.data(), bytes.size());
        tags_.push_back(tag);
        return tag;
    }
    dstx_buffer *memory_buffer(std::vector<uint8_t> &memory) {
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, memory.data(), memory.size(), 0, &m_.text), 0u) << m_.str();
        buffers_.push_back(buffer);
        return buffer;
    }
    dstx_buffer *file_buffer(const std::string &name) {
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_file(buffer, name.c_str(), DSTX2_BUFFER_MODE_WRITE, 0, 0, &m_.text), 0u)
            << m_.str();
        buffers_.push_back(buffer);
        return buffer;
    }
    dstx_retrieve *create_retrieve() {
        dstx_retrieve *retrieve = nullptr;
        EXPECT_EQ(dstx2_retrieve_create(session_, 0, &retrieve, &m_.text), 0u) << m_.str();
        return retrieve;
    }
    // Starts `retrieve` on `tag`, expects `data` read whole into memory, then finishes
    // and destroys it.
    void expect_reads_back(dstx_retrieve *retrieve, dstx_tag *tag, const std::vector<uint8_t> &data) {
        ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
        std::vector<uint8_t> out(data.size());
        uint64_t got = 0;
        ASSERT_EQ(read(retrieve, memory_buffer(out), 0, &got), 0u) << m_.str();
        EXPECT_EQ(out, data);
        EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
    }
    int32_t session_state() {
        int32_t value = -1;
        EXPECT_EQ(dstx2_session_get_state(session_, &value, 0, nullptr), 0u);
        return value;
    }
    // One buffer read: status, with the counts through the out-parameters.
    uint32_t read(dstx_retrieve *retrieve, dstx_buffer *buffer, uint64_t length, uint64_t *got,
                  uint64_t *remaining = nullptr) {
        uint64_t left = 0;
        return dstx2_retrieve_buffer(retrieve, buffer, length, 0, got, remaining != nullptr ? remaining : &left,
                                     &m_.text);
    }

    tl_test::StorageServerChildren children_;
    tl_test::StorageServerChildren::Instance instance_;
    std::string base_, config_;
    log_t *log_ = nullptr;
    sq_credential_t *credential_ = nullptr;
    bool secure_ = false;
    bool engine_ = false;
    bool server_killed_ = false;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
    std::vector<dstx_buffer *> buffers_;
    std::vector<dstx_tag *> tags_;
};

TEST_F(Dstx2Retrieve, ReadsIntoMemoryWithSeekTellAndLength) {
    const std::vector<uint8_t> data = random_data(3u << 20, 1);
    dstx_tag *tag = store(data);
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    EXPECT_EQ(session_state(), DSTX_SESSION_IN_OPERATION);
    uint64_t offset = 1, length = 1, got = 1, remaining = 1;
    EXPECT_EQ(dstx2_retrieve_tell(retrieve, 0, &offset, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_tell() failed: Retrieve not started.");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 221647973u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_finish() failed: Retrieve not started.");

    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_start() failed: Retrieve already started.");
    EXPECT_EQ(dstx2_retrieve_get_length(retrieve, 0, &length, &m_.text), 0u) << m_.str();
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(dstx2_retrieve_tell(retrieve, 0, &offset, &m_.text), 0u) << m_.str();
    EXPECT_EQ(offset, 0u);

    // Length 0 reads what fits behind the buffer's position: 4096 - 1000 bytes.
    std::vector<uint8_t> small(4096, 0xEE);
    dstx_buffer *window = memory_buffer(small);
    ASSERT_EQ(dstx2_buffer_seek(window, 1000, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(read(retrieve, window, 0, &got, &remaining), 0u) << m_.str();
    EXPECT_EQ(got, 3096u);
    EXPECT_EQ(remaining, data.size() - 3096);
    uint64_t position = 0;
    EXPECT_EQ(dstx2_buffer_tell(window, 0, &position, nullptr), 0u);
    EXPECT_EQ(position, 4096u);
    EXPECT_TRUE(std::equal(small.begin() + 1000, small.end(), data.begin()));
    EXPECT_EQ(small[999], 0xEE);

    // Seeks: near the end, exactly at the end, back to the start for the whole BLOB.
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, data.size() - 100, 0, &remaining, &m_.text), 0u) << m_.str();
    EXPECT_EQ(remaining, 100u);
    std::vector<uint8_t> all(data.size() + 10);
    dstx_buffer *whole = memory_buffer(all);
    ASSERT_EQ(read(retrieve, whole, 0, &got, &remaining), 0u) << m_.str();
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + 100, data.end() - 100));
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, data.size(), 0, &remaining, &m_.text), 0u) << m_.str();
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, 0, 0, &remaining, &m_.text), 0u) << m_.str();
    EXPECT_EQ(remaining, data.size());
    ASSERT_EQ(dstx2_buffer_seek(whole, 0, 0, nullptr), 0u);
    ASSERT_EQ(read(retrieve, whole, data.size(), &got), 0u) << m_.str();
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));

    // A detached buffer receives nothing and reports what lies after the offset.
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, 5000, 0, &remaining, &m_.text), 0u) << m_.str();
    dstx_buffer *detached = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &detached, nullptr), 0u);
    buffers_.push_back(detached);
    EXPECT_EQ(read(retrieve, detached, 10, &got, &remaining), 0u) << m_.str();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(remaining, data.size() - 5000);

    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 230918556u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_destroy() failed: Retrieve in use.");
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    // Finished: startable again on any tag.
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(session_state(), DSTX_SESSION_STARTED);
    dstx_retrieve *again = create_retrieve();
    EXPECT_EQ(dstx2_retrieve_destroy(again, 0, &m_.text), 0u) << m_.str();
}

// A reader of pieces of one size has the next piece asked for before it takes the last:
// the bytes stay in order across a seek back, a piece of another size, a finish with a
// piece still asked for, and a whole copy into a file after it on the same connection.
TEST_F(Dstx2Retrieve, PiecesReadBackInOrderAcrossSeeksSizesAndFinish) {
    std::vector<uint8_t> data = random_data(6u << 20, 9);
    for (size_t i = data.size() / 2; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + (data[i] & 7));
    dstx_tag *tag = store(data);
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    std::vector<uint8_t> out(2u << 20);
    dstx_buffer *buffer = memory_buffer(out);
    uint64_t at = 0;
    const auto piece = [&](uint64_t length) {
        SCOPED_TRACE(at);
        ASSERT_EQ(dstx2_buffer_seek(buffer, 0, 0, nullptr), 0u);
        uint64_t got = 0, remaining = 0;
        ASSERT_EQ(read(retrieve, buffer, length, &got, &remaining), 0u) << m_.str();
        const uint64_t expected = std::min<uint64_t>(length, data.size() - at);
        ASSERT_EQ(got, expected);
        EXPECT_EQ(remaining, data.size() - at - got);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(got), data.begin() + long(at)));
        at += got;
    };
    for (int i = 0; i < 4; ++i) piece(256u << 10);
    uint64_t remaining = 0;
    at = 100000;
    ASSERT_EQ(dstx2_retrieve_seek(retrieve, at, 0, &remaining, &m_.text), 0u) << m_.str();
    for (int i = 0; i < 3; ++i) piece(256u << 10);
    piece(70000);
    while (at < data.size()) piece(1u << 20);
    // Back to the start: two pieces, the finish with the third asked for.
    at = 0;
    ASSERT_EQ(dstx2_retrieve_seek(retrieve, 0, 0, &remaining, &m_.text), 0u) << m_.str();
    piece(1u << 20);
    piece(1u << 20);
    ASSERT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    const std::string whole = path("pieces.out");
    ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, whole.c_str(), nullptr, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_TRUE(file_contents(whole) == data);
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

TEST_F(Dstx2Retrieve, RefusesFlagsNullsAndSecondContexts) {
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    dstx_retrieve *second = nullptr;
    EXPECT_EQ(dstx2_retrieve_create(session_, 0, &second, &m_.text), 249413407u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_create() failed: Session still in operation.");
    uint64_t value = 0;
    struct Case {
        const char *name;
        uint32_t status;
    };
    const Case cases[] = {
        {"seek", dstx2_retrieve_seek(retrieve, 0, 0x2, &value, &m_.text)},
        {"tell", dstx2_retrieve_tell(retrieve, 0x1, &value, nullptr)},
        {"get_length", dstx2_retrieve_get_length(retrieve, 0x1, &value, nullptr)},
        {"finish", dstx2_retrieve_finish(retrieve, 0x2, nullptr)},
        {"destroy", dstx2_retrieve_destroy(retrieve, 0x2, nullptr)},
        {"start with an unknown flag", dstx2_retrieve_start(retrieve, nullptr, 0x1, nullptr)},
        {"NULL tag", dstx2_retrieve_start(retrieve, nullptr, 0, nullptr)},
        {"NULL bytes_remaining", dstx2_retrieve_seek(retrieve, 0, 0, nullptr, nullptr)},
        {"NULL file name", dstx2_retrieve_file(retrieve, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.status, kInvalidArgument) << c.name;
    m_.reset();
    EXPECT_EQ(dstx2_retrieve_tell(nullptr, 0, &value, &m_.text), 257512487u);
    EXPECT_EQ(m_.take(), "NULL retrieve context passed.");
    std::vector<uint8_t> garbage(256, 0x5A);
    EXPECT_EQ(dstx2_retrieve_tell(reinterpret_cast<dstx_retrieve *>(garbage.data()), 0, &value, &m_.text),
              257512487u);
    EXPECT_EQ(m_.take(), "Corrupted retrieve context passed.");
    std::vector<uint8_t> short_tag(static_cast<size_t>(width_) - 1, 1);
    EXPECT_EQ(dstx2_retrieve_start(retrieve, make_tag(short_tag), 0, &m_.text), 174893151u);
    EXPECT_NE(m_.take().find("Expected " + std::to_string(width_) + " characters."), std::string::npos);
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

TEST_F(Dstx2Retrieve, MissingTagLeavesTheContextCreated) {
    const std::vector<uint8_t> data = random_data(70000, 2);
    dstx_tag *tag = store(data);
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    dstx_tag *missing = make_tag(std::vector<uint8_t>(static_cast<size_t>(width_), 0x42));
    EXPECT_EQ(dstx2_retrieve_start(retrieve, missing, 0, &m_.text), 243315379u);
    m_.reset();
    uint64_t offset = 0;
    EXPECT_EQ(dstx2_retrieve_tell(retrieve, 0, &offset, nullptr), 221647973u);
    // The connection serves the next BLOB.
    expect_reads_back(retrieve, tag, data);
}

TEST_F(Dstx2Retrieve, ErrorStateRefusesReadsAndDestroyClosesTheStream) {
    const std::vector<uint8_t> data = random_data(200000, 3);
    dstx_tag *tag = store(data);
    open_session();
    std::vector<uint8_t> memory(4096);
    dstx_buffer *buffer = memory_buffer(memory);
    ASSERT_EQ(dstx2_buffer_seek(buffer, 4000, 0, nullptr), 0u);

    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    uint64_t got = 0, remaining = 0, offset = 0;
    // 4000 + 97 passes the end.
    EXPECT_EQ(read(retrieve, buffer, 97, &got), kInvalidArgument);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_buffer() failed: Data length exceeds buffer length.\n");
    EXPECT_EQ(read(retrieve, buffer, 10, &got), 113914472u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_buffer() failed: Retrieve context in error.");
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, 0, 0, &remaining, &m_.text), 113914472u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_seek() failed: Retrieve context in error.");
    EXPECT_EQ(dstx2_retrieve_tell(retrieve, 0, &offset, &m_.text), 113914472u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_tell() failed: Retrieve context in error.");
    EXPECT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 113914472u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_start() failed: Retrieve context in error.");
    // Finish returns the context to created.
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    // A length that would wrap position + length is refused, not read.
    EXPECT_EQ(read(retrieve, buffer, UINT64_MAX - 10, &got), kInvalidArgument);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_buffer() failed: Data length exceeds buffer length.\n");
    // Destroyed in error without a finish: the stream closes with it, so the
    // session's next context and its end run on a clean connection.
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
    expect_reads_back(create_retrieve(), tag, data);
}

TEST_F(Dstx2Retrieve, ColocationRefusesMemoryBuffersAndStaysUsable) {
    const std::vector<uint8_t> data = random_data(10000, 4);
    dstx_tag *tag = store(data);
    open_session();
    std::vector<uint8_t> memory(data.size());
    dstx_buffer *buffer = memory_buffer(memory);
    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, DSTX2_FLAG_COLOCATED, &m_.text), 0u) << m_.str();
    uint64_t got = 0, length = 0;
    EXPECT_EQ(read(retrieve, buffer, 0, &got), kInvalidArgument);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_buffer() failed: Buffer type is incompatible with colocation.");
    EXPECT_EQ(dstx2_retrieve_get_length(retrieve, 0, &length, &m_.text), 0u) << m_.str();
    EXPECT_EQ(length, data.size());
    // A file buffer is fine either way.
    const std::string name = path("colocated.out");
    ASSERT_EQ(read(retrieve, file_buffer(name), 0, &got), 0u) << m_.str();
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(file_contents(name), data);
    // Colocation is set anew by each start: now a shared-memory buffer is refused.
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    dstx_buffer *segment = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &segment, nullptr), 0u);
    buffers_.push_back(segment);
    ASSERT_EQ(dstx2_buffer_attach_shared_memory(segment, "/dstx2_retrieve_test", 4096, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(read(retrieve, segment, 0, &got), kInvalidArgument);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_buffer() failed: Buffer type is incompatible with colocation.");
    EXPECT_EQ(read(retrieve, buffer, 0, &got), 0u) << m_.str();
    EXPECT_EQ(memory, data);
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

TEST_F(Dstx2Retrieve, FileBufferReadsInPiecesAndSeeksBackWhenTheDiskIsFull) {
    const std::vector<uint8_t> data = random_data(5u << 20, 5);
    dstx_tag *tag = store(data);
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    const std::string name = path("buffer.out");
    dstx_buffer *file = file_buffer(name);
    uint64_t got = 0, remaining = 0;
    // A requested length, then the rest.
    ASSERT_EQ(read(retrieve, file, 1234567, &got, &remaining), 0u) << m_.str();
    EXPECT_EQ(got, 1234567u);
    EXPECT_EQ(remaining, data.size() - 1234567);
    ASSERT_EQ(read(retrieve, file, 0, &got, &remaining), 0u) << m_.str();
    EXPECT_EQ(got, data.size() - 1234567);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(file_contents(name), data);

    // A file buffer attached without opening its file is refused; the context stays usable.
    dstx_buffer *unopened = nullptr;
    ASSERT_EQ(dstx2_buffer_create(0, &unopened, nullptr), 0u);
    buffers_.push_back(unopened);
    ASSERT_EQ(dstx2_buffer_attach_file(unopened, path("unopened").c_str(), DSTX2_BUFFER_MODE_WRITE, 0,
                                       DSTX2_FLAG_NO_OPEN, &m_.text),
              0u)
        << m_.str();
    EXPECT_EQ(read(retrieve, unopened, 0, &got), kInvalidArgument);
    EXPECT_NE(m_.take().find("attached without opening its file"), std::string::npos);
    uint64_t offset = 1;
    EXPECT_EQ(dstx2_retrieve_tell(retrieve, 0, &offset, &m_.text), 0u) << m_.str();
    EXPECT_EQ(offset, data.size());

    // The next call finds the disk full after 100000 bytes: those stay, the file
    // offset goes back to where the call began.
    uint64_t began = 0;
    ASSERT_EQ(dstx2_buffer_tell(file, 0, &began, nullptr), 0u);
    EXPECT_EQ(dstx2_retrieve_seek(retrieve, 0, 0, &remaining, &m_.text), 0u) << m_.str();
    ASSERT_NE(realpath(name.c_str(), g_full_path), nullptr);
    g_full_room = 100000;
    g_full_armed = true;
    EXPECT_EQ(read(retrieve, file, 0, &got), 119553621u);
    g_full_armed = false;
    EXPECT_NE(m_.take().find("Error retrieving BLOB to file"), std::string::npos);
    uint64_t now = 0;
    ASSERT_EQ(dstx2_buffer_tell(file, 0, &now, nullptr), 0u);
    EXPECT_EQ(now, began);
    EXPECT_EQ(std::filesystem::file_size(name), data.size() + 100000);
    EXPECT_EQ(read(retrieve, file, 0, &got), 113914472u);
    m_.reset();
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

TEST_F(Dstx2Retrieve, CopiesWholeBlobsAndRangesIntoFiles) {
    const std::vector<uint8_t> data = random_data(1u << 20, 6);
    dstx_tag *tag = store(data);
    open_session();
    dstx_retrieve *retrieve = create_retrieve();
    const std::string whole = path("whole.out");
    ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, whole.c_str(), nullptr, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(file_contents(whole), data);

    // A range reaching past the end is cut to the BLOB's end.
    const uint64_t range[2] = {data.size() - 1000, 5000};
    uint64_t position[2] = {0, 99};
    const std::string part = path("part.out");
    ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, range, part.c_str(), position, 0, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(position[1], 1000u);
    EXPECT_EQ(file_contents(part), std::vector<uint8_t>(data.end() - 1000, data.end()));

    const uint64_t beyond[2] = {data.size() + 1, 10};
    EXPECT_EQ(dstx2_retrieve_file(retrieve, tag, beyond, part.c_str(), position, 0, 0, &m_.text), kInvalidArgument);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_file() failed: The offset specified is greater than the BLOB length.");

    struct BlockCase {
        int32_t size;
        uint32_t status;
    };
    for (const BlockCase &c : {BlockCase{1000, kInvalidArgument}, BlockCase{512, 0u}, BlockCase{262144, 0u},
                               BlockCase{262144 + 512, kInvalidArgument}}) {
        const std::string name = path("block" + std::to_string(c.size));
        EXPECT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, name.c_str(), nullptr, c.size, DSTX2_FLAG_BLOCK_SIZE,
                                      &m_.text),
                  c.status)
            << c.size;
        if (c.status == 0)
            EXPECT_EQ(file_contents(name), data) << c.size;
        else
            EXPECT_NE(m_.str().find("The block_size argument is not valid."), std::string::npos) << m_.str();
        m_.reset();
    }
    EXPECT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, whole.c_str(), nullptr, 0, DSTX2_FLAG_EXCLUSIVE, &m_.text),
              192590968u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_file() failed: A file called \"" + whole +
                             "\" as specified in the 'file_path_name' argument already exists.");

    // The server writes a colocated copy itself, beneath its file root.
    const std::string colocated = base_ + "/files/colocated.out";
    ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, colocated.c_str(), nullptr, 0, DSTX2_FLAG_COLOCATED,
                                  &m_.text),
              0u)
        << m_.str();
    EXPECT_EQ(file_contents(colocated), data);

    dstx_tag *missing = make_tag(std::vector<uint8_t>(static_cast<size_t>(width_), 0x42));
    position[1] = 7;
    EXPECT_EQ(dstx2_retrieve_file(retrieve, missing, nullptr, path("missing.out").c_str(), position, 0, 0, &m_.text),
              243315379u);
    EXPECT_EQ(position[1], 0u);
    m_.reset();

    // Not on a started context; a copy leaves the context created.
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, whole.c_str(), nullptr, 0, 0, &m_.text), 142886827u);
    EXPECT_EQ(m_.take(), "dstx2_retrieve_file() failed: Retrieve already started.");
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

// A restore of a tree: one context copies BLOB after BLOB into files, small ones in one
// exchange with the server each, each byte for byte and hash checked; an empty BLOB, BLOBs
// longer than the first read (1 MiB) and a missing tag among them. The missing one
// fails alone; the copies after it are whole.
TEST_F(Dstx2Retrieve, CopiesManyBlobsBackToBackOnOneContext) {
    const std::vector<size_t> sizes{0,     1,     300,   4095,  4096,  12000, 65536, (1u << 20) - 1, 1u << 20,
                                    (1u << 20) + 1, 3u << 20, 777,   15000, 2,     0,     40000};
    open_session();
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<dstx_tag *> tags;
    for (size_t i = 0; i < sizes.size(); ++i) {
        blobs.push_back(random_data(sizes[i], 100 + i));
        tags.push_back(store_on_session(blobs.back()));
    }
    dstx_retrieve *retrieve = create_retrieve();
    dstx_tag *missing = make_tag(std::vector<uint8_t>(static_cast<size_t>(width_), 0x5A));
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < blobs.size(); ++i) {
            if (i == blobs.size() / 2) {
                // No file is left behind, and one that was there stays as it was.
                const std::string name = path("missing" + std::to_string(round));
                EXPECT_EQ(dstx2_retrieve_file(retrieve, missing, nullptr, name.c_str(), nullptr, 0, 0, &m_.text),
                          243315379u);
                m_.reset();
                EXPECT_FALSE(std::filesystem::exists(name));
                const std::string kept = path("kept");
                tl_test::write_file(kept, blobs[1]);
                EXPECT_EQ(dstx2_retrieve_file(retrieve, missing, nullptr, kept.c_str(), nullptr, 0, 0, &m_.text),
                          243315379u);
                m_.reset();
                EXPECT_EQ(file_contents(kept), blobs[1]);
            }
            const std::string name = path("file" + std::to_string(i));
            ASSERT_EQ(dstx2_retrieve_file(retrieve, tags[i], nullptr, name.c_str(), nullptr, 0, 0, &m_.text), 0u)
                << sizes[i] << ": " << m_.str();
            EXPECT_EQ(file_contents(name), blobs[i]) << sizes[i];
            std::filesystem::remove(name);
        }
    }
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

// A restore of a tree of small files: hundreds of small BLOBs stored in one session
// come back byte for byte through one retrieve context, in the order they were stored
// (their records lie side by side in the store) and in the reverse order.
TEST_F(Dstx2Retrieve, CopiesHundredsOfSmallBlobsInOrderAndReversed) {
    open_session();
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<dstx_tag *> tags;
    for (size_t i = 0; i < 300; ++i) {
        blobs.push_back(random_data((i * 7919) % 6000, 500 + i));
        tags.push_back(store_on_session(blobs.back()));
    }
    dstx_retrieve *retrieve = create_retrieve();
    for (const bool reversed : {false, true}) {
        for (size_t k = 0; k < blobs.size(); ++k) {
            const size_t i = reversed ? blobs.size() - 1 - k : k;
            const std::string name = path("small" + std::to_string(i));
            ASSERT_EQ(dstx2_retrieve_file(retrieve, tags[i], nullptr, name.c_str(), nullptr, 0, 0, &m_.text), 0u)
                << i << ": " << m_.str();
            EXPECT_EQ(file_contents(name), blobs[i]) << i;
            std::filesystem::remove(name);
        }
    }
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

// A restore onto a full or failing disk: the copy whose file write fails (at once or
// part-way, ENOSPC or EIO; a BLOB the first read brings whole and one copied on the
// writer thread) reports the failure and leaves no file it made; a file that was there
// stays. The context goes on: the next copies, and the same one once the disk has
// room, are whole.
TEST_F(Dstx2Retrieve, CopyOntoAFullOrFailingDiskLeavesNoFileItMade) {
    open_session();
    const std::vector<size_t> sizes{5000, 300000, 3u << 20};
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<dstx_tag *> tags;
    for (size_t i = 0; i < sizes.size(); ++i) {
        blobs.push_back(random_data(sizes[i], 300 + i));
        tags.push_back(store_on_session(blobs.back()));
    }
    struct Fault {
        int error;
        size_t room;  // bytes written before the failure
    };
    dstx_retrieve *retrieve = create_retrieve();
    int n = 0;
    for (const Fault &fault : {Fault{ENOSPC, 0}, Fault{ENOSPC, 4096}, Fault{EIO, 0}, Fault{EIO, 1000}}) {
        for (size_t i = 0; i < blobs.size(); ++i) {
            for (const bool existing : {false, true}) {
                const std::string label = std::to_string(fault.error) + "/" + std::to_string(fault.room) + "/" +
                                          std::to_string(sizes[i]) + (existing ? "/existing" : "/new");
                const std::string leaf = "full" + std::to_string(n++);
                const std::string name = path(leaf);
                if (existing) tl_test::write_file(name, std::vector<uint8_t>(10, 0x33));
                // The file's name as the write sees it, before the file is there.
                const std::string resolved = (std::filesystem::canonical(path("")) / leaf).string();
                ASSERT_LT(resolved.size(), sizeof g_full_path);
                std::strcpy(g_full_path, resolved.c_str());
                g_full_errno = fault.error;
                g_full_room = fault.room;
                g_full_armed = true;
                const uint32_t status =
                    dstx2_retrieve_file(retrieve, tags[i], nullptr, name.c_str(), nullptr, 0, 0, &m_.text);
                g_full_armed = false;
                EXPECT_NE(status, 0u) << label;
                EXPECT_NE(m_.take().find("Error retrieving BLOB to file"), std::string::npos) << label;
                EXPECT_EQ(std::filesystem::exists(name), existing) << label;
                // The next BLOB onto another file, then this one again, are whole.
                const size_t next = (i + 1) % blobs.size();
                const std::string other = path("other");
                ASSERT_EQ(dstx2_retrieve_file(retrieve, tags[next], nullptr, other.c_str(), nullptr, 0, 0, &m_.text),
                          0u)
                    << label << ": " << m_.str();
                EXPECT_EQ(file_contents(other), blobs[next]) << label;
                std::filesystem::remove(other);
                ASSERT_EQ(dstx2_retrieve_file(retrieve, tags[i], nullptr, name.c_str(), nullptr, 0, 0, &m_.text), 0u)
                    << label << ": " << m_.str();
                EXPECT_EQ(file_contents(name), blobs[i]) << label;
                std::filesystem::remove(name);
            }
        }
    }
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

// The server killed while a context copies small BLOBs one after another, between two
// copies and at any point within one: a copy fails with a network status, never hangs,
// and every copy reported done is whole.
TEST_F(Dstx2Retrieve, ServerKilledDuringCopiesGivesANetworkError) {
    open_session();
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<dstx_tag *> tags;
    for (size_t i = 0; i < 8; ++i) {
        blobs.push_back(random_data(1000 + 3000 * i, 200 + i));
        tags.push_back(store_on_session(blobs.back()));
    }
    dstx_retrieve *retrieve = create_retrieve();
    std::atomic<uint64_t> done{0};
    std::thread killer([&] {
        while (done.load() < 20)
            std::this_thread::yield();
        kill(instance_.pid, SIGKILL);
    });
    uint32_t status = 0;
    uint64_t copies = 0;
    std::string name;
    for (; copies < 100000 && status == 0; ++copies) {
        const size_t i = copies % blobs.size();
        name = path("copy" + std::to_string(copies));
        status = dstx2_retrieve_file(retrieve, tags[i], nullptr, name.c_str(), nullptr, 0, 0, &m_.text);
        if (status == 0) {
            EXPECT_EQ(file_contents(name), blobs[i]) << copies;
            std::filesystem::remove(name);
        }
        done.store(copies + 1);
    }
    killer.join();
    server_killed_ = true;
    EXPECT_EQ(status, DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    m_.reset();
    // The copy that failed leaves no file it made.
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
    // The next copy on the broken connection fails the same way at once.
    name = path("after");
    EXPECT_NE(dstx2_retrieve_file(retrieve, tags[0], nullptr, name.c_str(), nullptr, 0, 0, &m_.text), 0u);
    m_.reset();
    EXPECT_FALSE(std::filesystem::exists(name));
    (void)dstx2_retrieve_destroy(retrieve, 0, &m_.text);
    m_.reset();
}


// Half bytes that do not compress, half text-like bytes that do (a backup stream of
// binaries and documents), so that both decoders of the server's read path take part.
std::vector<uint8_t> stream_data(size_t length, uint64_t seed) {
    std::vector<uint8_t> data = random_data(length, seed);
    std::mt19937_64 generator(seed ^ 0x5eed);
    static const char kWords[] = "backup stream of a database dump, tar headers and text ";
    for (size_t i = length / 2; i < length; ++i)
        data[i] = (i % 509 == 0) ? static_cast<uint8_t>(generator()) : static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
    return data;
}

// One large BLOB back through both calls: whole into a file, and into memory in pieces
// the size an application takes (half the default RetrieveBufferSize), which the
// server reads ahead of; more than one piece, so that reading ahead crosses from one
// read to the next.
class Dstx2RetrieveLarge : public Dstx2Retrieve {
public:
    void reads_back(size_t length) {
        open_session();
        const std::vector<uint8_t> data = stream_data(length, 77);
        dstx_tag *tag = store_on_session(data);
        dstx_retrieve *retrieve = create_retrieve();
        const std::string name = path("large");
        ASSERT_EQ(dstx2_retrieve_file(retrieve, tag, nullptr, name.c_str(), nullptr, 0, 0, &m_.text), 0u) << m_.str();
        EXPECT_TRUE(file_contents(name) == data);
        std::filesystem::remove(name);
        ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
        std::vector<uint8_t> out(data.size());
        dstx_buffer *buffer = memory_buffer(out);
        uint64_t done = 0;
        while (done < out.size()) {
            uint64_t got = 0;
            uint64_t remaining = 0;
            ASSERT_EQ(read(retrieve, buffer, std::min<uint64_t>(20u << 20, out.size() - done), &got, &remaining), 0u)
                << m_.str();
            ASSERT_NE(got, 0u);
            done += got;
            EXPECT_EQ(remaining, out.size() - done);
        }
        EXPECT_TRUE(out == data);
        EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
        EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
    }
};

TEST_F(Dstx2RetrieveLarge, BlobReadsBackThroughFileAndMemory) { reads_back(25u << 20); }

// The same with several hundred MiB (soak runs).
TEST_F(Dstx2RetrieveLarge, DISABLED_BlobReadsBackThroughFileAndMemoryLarge) { reads_back(400u << 20); }

// Reads that jump about a BLOB the server reads ahead of: back over bytes it has sent,
// forwards past bytes it has read ahead, to where it stands, past the end; reads of odd
// lengths across its pieces. Every byte is the BLOB's.
TEST_F(Dstx2Retrieve, ReadsAfterSeeksGetTheBytesAtTheOffset) {
    open_session();
    const std::vector<uint8_t> data = stream_data(13u << 20, 91);
    dstx_tag *tag = store_on_session(data);
    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    std::vector<uint8_t> out(data.size());
    dstx_buffer *buffer = memory_buffer(out);
    struct Step {
        int64_t seek;  // -1: none, read on from where the last read ended
        uint64_t length;
    };
    const Step steps[] = {{-1, 3u << 20},       {-1, (3u << 20) + 5}, {-1, 1},          {-1, 2u << 20},
                          {(1u << 20) + 7, 5u << 20}, {-1, 777},     {(6u << 20) + 784, 4096},
                          {12u << 20, 3u << 20},      {100, 100},    {(9u << 20) - 3, 2u << 20},
                          {static_cast<int64_t>(data.size()), 10}, {0, 13u << 20}};
    uint64_t at = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "seek " << step.seek << " length " << step.length);
        if (step.seek >= 0) {
            uint64_t remaining = 0;
            ASSERT_EQ(dstx2_retrieve_seek(retrieve, static_cast<uint64_t>(step.seek), 0, &remaining, &m_.text), 0u)
                << m_.str();
            at = static_cast<uint64_t>(step.seek);
            EXPECT_EQ(remaining, data.size() - at);
        }
        ASSERT_EQ(dstx2_buffer_seek(buffer, 0, 0, nullptr), 0u);
        const uint64_t expected = std::min<uint64_t>(step.length, data.size() - at);
        uint64_t got = 0;
        uint64_t done = 0;
        while (done < expected) {
            ASSERT_EQ(read(retrieve, buffer, step.length - done, &got), 0u) << m_.str();
            ASSERT_NE(got, 0u);
            done += got;
        }
        ASSERT_EQ(done, expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(done),
                               data.begin() + static_cast<ptrdiff_t>(at)));
        at += done;
    }
    EXPECT_EQ(dstx2_retrieve_finish(retrieve, 0, &m_.text), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, &m_.text), 0u) << m_.str();
}

// The server killed while a large BLOB is read into memory between two reads, and
// stopped (SIGSTOP) then killed while one is copied into a file: the read or copy in
// progress fails with a network status, never hangs, and leaves no file it made.
TEST_F(Dstx2Retrieve, ServerKilledOrStoppedMidRestoreGivesANetworkError) {
    open_session();
    const std::vector<uint8_t> data = stream_data(64u << 20, 123);
    dstx_tag *tag = store_on_session(data);
    dstx_retrieve *retrieve = create_retrieve();
    ASSERT_EQ(dstx2_retrieve_start(retrieve, tag, 0, &m_.text), 0u) << m_.str();
    std::vector<uint8_t> out(data.size());
    dstx_buffer *buffer = memory_buffer(out);
    uint64_t got = 0;
    ASSERT_EQ(read(retrieve, buffer, 20u << 20, &got), 0u) << m_.str();
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(got), data.begin()));
    kill(instance_.pid, SIGKILL);
    EXPECT_EQ(read(retrieve, buffer, 20u << 20, &got), DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    m_.reset();
    (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    dstx_test::close_remote_session(m_, &handle_, &session_, false);
    m_.reset();
    children_.wait_exit(instance_);

    instance_ = children_.start(config_);
    ASSERT_NE(instance_.port, 0);
    open_session();
    retrieve = create_retrieve();
    const std::string name = path("restore");
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        // Once the copy has its first bytes in the file, the server stops where it is.
        std::error_code ignored;
        while (!finished.load() && std::filesystem::file_size(name, ignored) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(instance_.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(instance_.pid, SIGKILL);
    });
    const uint32_t status = dstx2_retrieve_file(retrieve, tag, nullptr, name.c_str(), nullptr, 0, 0, &m_.text);
    finished = true;
    stopper.join();
    server_killed_ = true;
    EXPECT_EQ(status, DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    m_.reset();
    EXPECT_FALSE(std::filesystem::exists(name));
    (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    m_.reset();
}

}  // namespace

}  // namespace dstx2_retrieve_test
