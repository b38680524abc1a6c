// A backup program's use of the exported interface over a tree of files, for
// bench/tree/run-tree-bench.sh, which times it beside other backup tools:
//
//   bench_dstx2_tree backup  NODE ROOT LIST CATALOG SESSIONS
//       stores every file the LIST names (paths relative to ROOT, one a line) as one
//       BLOB (dstx2_store_file, DSTX2_FLAG_QNP: only chunklets the server lacks cross),
//       SESSIONS sessions at once, each taking the next file when its last is stored;
//       writes "TAG<TAB>PATH" lines to CATALOG in the LIST's order. With
//       BENCH_DSTX2_TREE_SESSION_PER_FILE=1 in the environment each file is stored in a
//       storage session of its own (finished after its BLOB), as the mount stores files.
//   bench_dstx2_tree restore NODE CATALOG TARGET SESSIONS
//       writes every BLOB the CATALOG names to TARGET/PATH (dstx2_retrieve_file); a
//       thread beside the sessions checks each file they wrote is there and sums the
//       lengths.
//
// NODE names the store as dstx2_handle_create_remote_string takes it
// ("id/method:password@host:port"); each session is its own connection. Prints
// "files N bytes B seconds S" and exits 0 when every file went through; otherwise
// names the first failure and exits 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_node_session.h"
#include "dstx2.h"

namespace bench_dstx2_tree {

namespace fs = std::filesystem;

struct Entry {
    std::string path;  // relative to the tree's root
    std::string tag;   // hexadecimal
};

std::mutex failure_lock;
std::string first_failure;

void fail(const std::string &text) {
    const std::lock_guard<std::mutex> hold(failure_lock);
    if (first_failure.empty()) first_failure = text;
}

void fail(const std::string &what, uint32_t status, char *message) {
    fail(what + ": " + (message != nullptr ? message : dstx2_strerror(status)));
    if (message != nullptr) dstx2_free_error_string(message);
}

bool failed() {
    const std::lock_guard<std::mutex> hold(failure_lock);
    return !first_failure.empty();
}

// One connection with one started session; closed in the destructor.
struct Session : BenchNodeSession {
    bool open(const char *node) {
        char *message = nullptr;
        const uint32_t status = BenchNodeSession::open(node, &message);
        if (status != 0) fail("session", status, message);
        return status == 0;
    }

    // Finishes the session and starts a new one on the same connection.
    bool renew() {
        char *message = nullptr;
        uint32_t status = dstx2_session_finish(session, 0, &message);
        if (status == 0) status = dstx2_session_destroy(session, 0, &message);
        session = nullptr;
        if (status == 0) status = dstx2_session_create(handle, 0, &session, &message);
        if (status == 0) status = dstx2_session_start(session, 0, &message);
        if (status != 0) fail("session", status, message);
        return status == 0;
    }
};

// A session's store or retrieve context and its tag, made on first use; they end before
// the session does.
struct Contexts {
    dstx_store *store = nullptr;
    dstx_retrieve *retrieve = nullptr;
    dstx_tag *tag = nullptr;

    ~Contexts() {
        if (store != nullptr) (void)dstx2_store_destroy(store, 0, nullptr);
        if (retrieve != nullptr) (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
        if (tag != nullptr) (void)dstx2_tag_destroy(tag, nullptr);
    }
};

// Runs `work(session, contexts, index)` for every index below `count` on `sessions`
// sessions, each taking the next index when done with its last.
template <typename Work>
void on_sessions(const char *node, int sessions, size_t count, Work work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s)
        threads.emplace_back([&] {
            Session session;
            if (!session.open(node)) return;
            Contexts contexts;
            for (size_t i = next++; i < count && !failed(); i = next++)
                if (!work(session, contexts, i)) return;
        });
    for (std::thread &t : threads) t.join();
}

bool backup(const char *node, const std::string &root, std::vector<Entry> &entries, int sessions) {
    const char *per_file = std::getenv("BENCH_DSTX2_TREE_SESSION_PER_FILE");
    const bool session_per_file = per_file != nullptr && std::strcmp(per_file, "1") == 0;
    on_sessions(node, sessions, entries.size(), [&](Session &session, Contexts &c, size_t i) {
        char *message = nullptr;
        uint32_t status = 0;
        if (c.store == nullptr) {
            status = dstx2_store_create(session.session, 0, &c.store, &message);
            if (status == 0) status = dstx2_tag_create(&c.tag, static_cast<uint32_t>(session.tag_length), &message);
            if (status != 0) {
                fail("store context", status, message);
                return false;
            }
        }
        const std::string path = root + "/" + entries[i].path;
        status = dstx2_store_file(c.store, path.c_str(), nullptr, 0, DSTX2_FLAG_QNP, &message);
        if (status == 0) status = dstx2_store_tag(c.store, 0, c.tag, &message);
        std::string ascii(static_cast<size_t>(session.tag_length) * 2, '0');
        if (status == 0)
            status = dstx2_tag_to_ascii(c.tag, ascii.data(), static_cast<uint32_t>(ascii.size()), &message);
        if (status != 0) {
            fail("store " + entries[i].path, status, message);
            return false;
        }
        entries[i].tag = ascii;
        if (session_per_file) {
            (void)dstx2_store_destroy(c.store, 0, nullptr);
            c.store = nullptr;
            (void)dstx2_tag_destroy(c.tag, nullptr);
            c.tag = nullptr;
            return session.renew();
        }
        return true;
    });
    return !failed();
}

// Sums the lengths of the restored files as the sessions finish them, on a thread of
// its own, so that checking each file is there costs the restore no time of its own.
class Checker {
public:
    Checker(const std::string &target, const std::vector<Entry> &entries)
        : target_(target), entries_(entries), done_(entries.size()), thread_([this] { run(); }) {}
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;
    ~Checker() { finish(); }

    void done(size_t i) { done_[i].store(true, std::memory_order_release); }

    // Waits for the files done so far; a file that is missing or fails is a failure.
    void finish() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t bytes() const { return bytes_; }

private:
    void run() {
        for (size_t i = 0; i < entries_.size(); ++i) {
            while (!done_[i].load(std::memory_order_acquire)) {
                if (stop_.load(std::memory_order_acquire) && !done_[i].load(std::memory_order_acquire)) return;
                // Caught up: a nap takes the next files in a batch instead of a
                // wake-up per file beside the sessions.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::error_code ec;
            const uintmax_t size = fs::file_size(target_ + "/" + entries_[i].path, ec);
            if (ec) {
                fail("check " + entries_[i].path + ": " + ec.message());
                return;
            }
            bytes_ += size;
        }
    }

    const std::string &target_;
    const std::vector<Entry> &entries_;
    std::vector<std::atomic<bool>> done_;
    std::atomic<bool> stop_{false};
    uint64_t bytes_ = 0;
    std::thread thread_;
};

bool restore(const char *node, const std::string &target, const std::vector<Entry> &entries, int sessions,
             uint64_t *bytes) {
    // Directories first, so that the sessions only write files; each once (a question
    // per file for its whole path cost as much as writing a small file).
    std::unordered_set<std::string> made;
    for (const Entry &e : entries) {
        const std::string parent = fs::path(target + "/" + e.path).parent_path().string();
        if (!made.insert(parent).second) continue;
        std::error_code ec;
        fs::create_directories(parent, ec);
    }
    Checker checker(target, entries);
    on_sessions(node, sessions, entries.size(), [&](Session &session, Contexts &c, size_t i) {
        char *message = nullptr;
        uint32_t status = 0;
        if (c.retrieve == nullptr) {
            status = dstx2_retrieve_create(session.session, 0, &c.retrieve, &message);
            if (status == 0) status = dstx2_tag_create(&c.tag, static_cast<uint32_t>(session.tag_length), &message);
            if (status != 0) {
                fail("retrieve context", status, message);
                return false;
            }
        }
        const std::string path = target + "/" + entries[i].path;
        status = dstx2_ascii_to_tag(entries[i].tag.data(), static_cast<uint32_t>(entries[i].tag.size()), c.tag,
                                    &message);
        if (status == 0)
            status = dstx2_retrieve_file(c.retrieve, c.tag, nullptr, path.c_str(), nullptr, 0, 0, &message);
        if (status != 0) {
            fail("retrieve " + entries[i].path, status, message);
            return false;
        }
        checker.done(i);
        return true;
    });
    checker.finish();
    *bytes = checker.bytes();
    return !failed();
}

int usage() {
    std::cerr << "usage: bench_dstx2_tree backup NODE ROOT LIST CATALOG SESSIONS\n"
                 "       bench_dstx2_tree restore NODE CATALOG TARGET SESSIONS\n";
    return 2;
}

}  // namespace bench_dstx2_tree

int main(int argc, char **argv) {
    using namespace bench_dstx2_tree;
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (!((verb == "backup" && argc == 7) || (verb == "restore" && argc == 6))) return usage();
    const char *node = argv[2];
    const int sessions = std::max(1, std::atoi(argv[argc - 1]));
    if (dstx2_initialize("bench_dstx2_tree", nullptr) != 0) {
        std::cerr << "bench_dstx2_tree: the library did not initialise\n";
        return 1;
    }
    std::vector<Entry> entries;
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    uint64_t bytes = 0;
    if (verb == "backup") {
        const std::string root = argv[3];
        std::ifstream list(argv[4]);
        for (std::string line; std::getline(list, line);)
            if (!line.empty()) entries.push_back({line, {}});
        for (const Entry &e : entries) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(root + "/" + e.path, ec);
            if (!ec) bytes += size;
        }
        ok = backup(node, root, entries, sessions);
        if (ok) {
            std::ofstream catalog(argv[5]);
            for (const Entry &e : entries) catalog << e.tag << '\t' << e.path << '\n';
            ok = static_cast<bool>(catalog.flush());
        }
    } else {
        std::ifstream catalog(argv[3]);
        for (std::string line; std::getline(catalog, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) entries.push_back({line.substr(tab + 1), line.substr(0, tab)});
        }
        ok = restore(node, argv[4], entries, sessions, &bytes);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)dstx2_finalize(nullptr);
    if (!ok) {
        std::cerr << "bench_dstx2_tree: " << (first_failure.empty() ? "failed" : first_failure) << '\n';
        return 1;
    }
    std::printf("files %zu bytes %llu seconds %.3f\n", entries.size(), static_cast<unsigned long long>(bytes),
                seconds);
    return 0;
}
