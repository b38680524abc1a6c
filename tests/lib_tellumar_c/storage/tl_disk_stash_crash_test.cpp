// Kill-and-reopen tests of the disk stash: a child process commits a deterministic
// workload and is killed (SIGKILL) at a write or sync that the platform's test hook
// makes fail; the parent reopens the stash, replays the journal when the journal's
// user header is newer, and checks that exactly the last durable commit is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/block.h"
#include "platform/plat_file.h"
#include "storage/tl_disk_stash.h"
#include "support/errstack_checks.h"

namespace tl_disk_stash_crash_test {

namespace {

using tl_test::ok;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 360;  // a head list of 5 and overflow lists of 40: long free chains
constexpr size_t kMaxLive = 32;
constexpr size_t kUser = 16 + 16 * kMaxLive;  // generation, count, (index, generation) pairs

void put(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const uint8_t *in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// What a committed user header says: its generation and the live blocks with the
// generation of their last write.
struct Model {
    uint64_t gen = 0;
    std::map<uint64_t, uint64_t> live;
};

Bytes encode(const Model &m) {
    Bytes out(kUser, 0);
    put(out.data(), m.gen);
    put(out.data() + 8, m.live.size());
    size_t at = 16;
    for (const auto &[index, gen] : m.live) {
        put(out.data() + at, index);
        put(out.data() + at + 8, gen);
        at += 16;
    }
    return out;
}

Model decode(const Bytes &in) {
    Model m;
    if (in.size() != kUser)
        return m;
    m.gen = get(in.data());
    const uint64_t count = std::min<uint64_t>(get(in.data() + 8), kMaxLive);
    for (uint64_t i = 0; i < count; ++i)
        m.live[get(in.data() + 16 + 16 * i)] = get(in.data() + 24 + 16 * i);
    return m;
}

Bytes image(uint64_t index, uint64_t gen) {
    Bytes out(kBlock, static_cast<uint8_t>(index * 13 + gen * 3 + 5));
    put(out.data(), index);
    put(out.data() + 8, gen);
    return out;
}

// One generation of work on the stash: frees, allocations and rewrites chosen from the
// generation's number, then a commit. Returns the commit's error.
errstack_t *run_generation(tl_disk_stash_t *stash, Model &m, uint64_t seed) {
    std::mt19937_64 random(seed * 1000003 + m.gen + 1);
    const uint64_t gen = m.gen + 1;
    std::set<uint64_t> written;
    // Phases of growth and shrinkage so that free chains form and drain.
    const bool shrinking = (gen / 12) % 2 == 1;
    const int frees = static_cast<int>(random() % (shrinking ? 6 : 2));
    for (int n = 0; n < frees && !m.live.empty(); ++n) {
        auto it = m.live.begin();
        std::advance(it, static_cast<long>(random() % m.live.size()));
        tl_disk_stash_free(stash, it->first);
        m.live.erase(it);
    }
    const int allocations = static_cast<int>(random() % (shrinking ? 2 : 5));
    for (int n = 0; n < allocations && m.live.size() < kMaxLive; ++n) {
        uint64_t index = 0;
        tl_disk_stash_allocate(stash, &index);
        m.live[index] = gen;
        written.insert(index);
    }
    for (int n = static_cast<int>(random() % 3); n > 0 && !m.live.empty(); --n) {
        auto it = m.live.begin();
        std::advance(it, static_cast<long>(random() % m.live.size()));
        it->second = gen;
        written.insert(it->first);
    }
    m.gen = gen;

    tl_disk_stash_prepare(stash, written.size());
    block_t place;
    tl_disk_stash_user_header(stash, &place);
    Bytes header = encode(m);
    block_mem_copy(block_address(&place), header.data(), header.size());
    uint64_t j = 0;
    for (uint64_t index : written) {
        tl_disk_stash_set_user_block(stash, j++, index, &place);
        Bytes bytes = image(index, gen);
        block_mem_copy(block_address(&place), bytes.data(), kBlock);
    }
    return tl_disk_stash_commit(stash, nullptr, nullptr);
}

// Records the child sends: a committed generation, or the generation whose commit
// failed at the injected point and whether its journal was complete by then.
struct Report {
    uint64_t gen;
    uint64_t kind;  // 0 committed, 1 failed before the journal was whole, 2 failed after
};

struct Injection {
    plat_file_op op;
    uint32_t skip;
    uint32_t partial;
};

class DiskStashCrashTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    std::string name() const { return path("crash"); }

    errstack_t *open(tl_disk_stash_t **stash, Bytes *user, bool *journal_used, bool *has_journal_header,
                     Bytes *journal_header) {
        block_t *u = nullptr;
        block_t *ju = nullptr;
        bool existed = false;
        errstack_t *error = tl_disk_stash_open(nullptr, name().c_str(), true, 24, 0, "crash stash", nullptr, log_,
                                               stash, &u, &existed, journal_used, &ju);
        if (u != nullptr) {
            user->assign(block_address(u), block_address(u) + block_length(u));
            block_destroy(u);
        }
        *has_journal_header = ju != nullptr;
        if (ju != nullptr) {
            journal_header->assign(block_address(ju), block_address(ju) + block_length(ju));
            block_destroy(ju);
        }
        return error;
    }

    void create_fresh() {
        tl_disk_stash_delete(name().c_str());
        Bytes header = encode(Model{});
        block_t block;
        block_init(&block, header.data(), header.size());
        uint64_t size = 0;
        ASSERT_TRUE(ok(tl_disk_stash_create(nullptr, nullptr, name().c_str(), &block, kBlock, 4, 8, nullptr, &size,
                                            log_)));
    }

    // The child: opens, arms the injection, commits until a commit fails, reports and
    // kills itself. Never returns.
    [[noreturn]] void child(int fd, uint64_t seed, const Injection &inject, uint64_t generations) {
        tl_disk_stash_t *stash = nullptr;
        Bytes user, journal_header;
        bool used = false, has = false;
        errstack_t *error = open(&stash, &user, &used, &has, &journal_header);
        if (error != nullptr)
            _exit(3);
        Model m = decode(user);
        const uint64_t armed = plat_file_test_calls(inject.op);
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, inject.partial);
        const uint64_t failing = armed + inject.skip + 1;  // the call number that fails
        for (uint64_t n = 0; n < generations; ++n) {
            const uint64_t before = plat_file_test_calls(PLAT_FILE_OP_WRITE);
            error = run_generation(stash, m, seed);
            if (error != nullptr) {
                // The journal is written by the commit's first write call and flushed
                // by its first sync: a failure after that write leaves it whole. A
                // failed sync of the last commit's data-file writes, which the commit
                // waits for before its journal, is mended first (those writes again,
                // then a sync), and the commit stops before its journal while that fails.
                const std::vector<std::string> stack = tl_test::entries(error);
                const bool unsettled =
                    std::any_of(stack.begin(), stack.end(), [](const std::string &entry) {
                        return entry.find("data file not on disk since an earlier failure") != std::string::npos;
                    });
                bool whole = inject.op == PLAT_FILE_OP_SYNC ? !unsettled : failing > before + 1;
                Report r{m.gen, whole ? 2u : 1u};
                if (write(fd, &r, sizeof r) != sizeof r)
                    _exit(4);
                raise(SIGKILL);
            }
            Report r{m.gen, 0};
            if (write(fd, &r, sizeof r) != sizeof r)
                _exit(4);
        }
        _exit(0);
    }

    // Runs one child to its death; returns what it reported.
    std::vector<Report> run_child(uint64_t seed, const Injection &inject, uint64_t generations) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            child(fds[1], seed, inject, generations);
        }
        close(fds[1]);
        std::vector<Report> reports;
        Report r;
        while (read(fds[0], &r, sizeof r) == sizeof r)
            reports.push_back(r);
        close(fds[0]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "child status " << status;
        return reports;
    }

    // Reopens after the child's death, replays a newer journal, and checks the state
    // against the reports. Returns the model found; `*via_fallback` tells whether the
    // data-file header had to come from the journal.
    Model reopen_and_verify(const std::vector<Report> &reports, bool *via_fallback, bool *replayed) {
        uint64_t expected = 0;
        for (const Report &r : reports)
            expected = r.kind == 1 ? r.gen - 1 : r.gen;
        tl_disk_stash_t *stash = nullptr;
        Bytes user, journal_header;
        bool used = false, has = false;
        errstack_t *error = open(&stash, &user, &used, &has, &journal_header);
        EXPECT_TRUE(ok(error));
        if (stash == nullptr)
            return Model{};
        *via_fallback = used;
        *replayed = used;
        if (!used && has && journal_header != user) {
            EXPECT_TRUE(ok(tl_disk_stash_apply_journal(stash, nullptr, log_)));
            user = journal_header;
            *replayed = true;
        }
        Model m = decode(user);
        EXPECT_EQ(m.gen, expected);
        for (const auto &[index, gen] : m.live) {
            Bytes buffer(kBlock);
            block_t block;
            block_init(&block, buffer.data(), buffer.size());
            EXPECT_TRUE(ok(tl_disk_stash_read_block(stash, nullptr, index, &block)));
            EXPECT_EQ(buffer, image(index, gen)) << "block " << index << " of generation " << gen;
        }
        // Every block past the header is either live or handed out exactly once.
        EXPECT_TRUE(ok(tl_disk_stash_set_keep(stash, nullptr, UINT64_MAX)));
        const uint64_t count = tl_disk_stash_block_count(stash);
        std::set<uint64_t> seen;
        for (const auto &entry : m.live)
            seen.insert(entry.first);
        for (;;) {
            uint64_t index = 0;
            tl_disk_stash_allocate(stash, &index);
            if (index >= count)
                break;
            EXPECT_TRUE(seen.insert(index).second) << "block " << index << " is both free and in use";
        }
        EXPECT_EQ(seen.size(), count - tl_disk_stash_header_blocks(stash));
        tl_disk_stash_close(stash, nullptr);
        return m;
    }

    log_t *log_ = nullptr;
};

TEST_F(DiskStashCrashTest, KilledAfterTheJournalFlushBeforeTheDataWrites) {
    for (uint32_t partial : {0u, 200u}) {
        create_fresh();
        // Ten clean generations, then every data write of the next commit fails (the
        // first whole or torn) once its journal is written and flushed. The commit
        // stands on its journal and succeeds; the writer is killed.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            tl_disk_stash_t *stash = nullptr;
            Bytes user, journal_header;
            bool used = false, has = false;
            if (open(&stash, &user, &used, &has, &journal_header) != nullptr)
                _exit(3);
            Model m = decode(user);
            for (int n = 0; n < 10; ++n) {
                if (run_generation(stash, m, 7) != nullptr)
                    _exit(5);
            }
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 1, 1000000, partial);
            if (run_generation(stash, m, 7) != nullptr)
                _exit(6);
            Report r{m.gen, 0};
            if (write(fds[1], &r, sizeof r) != sizeof r)
                _exit(4);
            raise(SIGKILL);
            _exit(7);
        }
        close(fds[1]);
        Report r{0, 0};
        ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(r.gen, 11u);

        // The data file still holds generation 10; the journal holds 11 in full.
        tl_disk_stash_t *stash = nullptr;
        Bytes user, journal_header;
        bool used = false, has = false;
        ASSERT_TRUE(ok(open(&stash, &user, &used, &has, &journal_header)));
        EXPECT_FALSE(used);
        EXPECT_EQ(decode(user).gen, 10u);
        ASSERT_TRUE(has);
        EXPECT_EQ(decode(journal_header).gen, 11u);
        tl_disk_stash_close(stash, nullptr);

        bool fallback = false, replayed = false;
        Model m = reopen_and_verify({r}, &fallback, &replayed);
        EXPECT_TRUE(replayed);
        EXPECT_EQ(m.gen, 11u);
        // Once replayed the stash goes on committing.
        std::vector<Report> more = run_child(7, Injection{PLAT_FILE_OP_WRITE, 1000000000, 0}, 3);
        ASSERT_EQ(more.size(), 3u);
        EXPECT_EQ(more.back().gen, 14u);
        reopen_and_verify(more, &fallback, &replayed);
    }
}

TEST_F(DiskStashCrashTest, KilledAtEveryInjectedWrite) {
    // Each run kills the writer at a different write call, torn or whole; over the
    // sweep this lands in journal writes, block writes and header writes alike.
    std::mt19937 random(2024);
    int replays = 0, fallbacks = 0, torn_journals = 0;
    for (uint32_t skip = 0; skip < 90; skip += 3) {
        create_fresh();
        const Injection inject{PLAT_FILE_OP_WRITE, skip, static_cast<uint32_t>(random() % 3 == 0 ? 0 : random() % 1000)};
        std::vector<Report> reports = run_child(skip + 1, inject, 400);
        ASSERT_FALSE(reports.empty());
        ASSERT_NE(reports.back().kind, 0u) << "the injection never fired";
        bool fallback = false, replayed = false;
        reopen_and_verify(reports, &fallback, &replayed);
        replays += replayed ? 1 : 0;
        fallbacks += fallback ? 1 : 0;
        torn_journals += reports.back().kind == 1 ? 1 : 0;
        if (HasFailure())
            FAIL() << "skip " << skip << " partial " << inject.partial;
    }
    // The sweep reaches every kind of stop: a torn journal (previous commit kept), a
    // stop among the block writes (replayed) and a torn header area (opened through
    // the journal).
    EXPECT_GT(replays, 0);
    EXPECT_GT(fallbacks, 0);
    EXPECT_GT(torn_journals, 0);
}

TEST_F(DiskStashCrashTest, KilledAtInjectedSyncs) {
    // A failed sync stops the commit; its journal is already whole in the file.
    for (uint32_t skip = 0; skip < 12; ++skip) {
        create_fresh();
        std::vector<Report> reports = run_child(skip + 100, Injection{PLAT_FILE_OP_SYNC, skip, 0}, 400);
        ASSERT_FALSE(reports.empty());
        bool fallback = false, replayed = false;
        reopen_and_verify(reports, &fallback, &replayed);
        if (HasFailure())
            FAIL() << "skip " << skip;
    }
}

TEST_F(DiskStashCrashTest, SuccessiveCrashesKeepEveryCommit) {
    // The same stash survives one crash after another, each at a new point.
    create_fresh();
    std::mt19937 random(99);
    uint64_t last = 0;
    for (int round = 0; round < 12; ++round) {
        const Injection inject{PLAT_FILE_OP_WRITE, static_cast<uint32_t>(random() % 60),
                               static_cast<uint32_t>(random() % 700)};
        std::vector<Report> reports = run_child(5, inject, 400);
        ASSERT_FALSE(reports.empty());
        bool fallback = false, replayed = false;
        Model m = reopen_and_verify(reports, &fallback, &replayed);
        EXPECT_GE(m.gen, last);
        last = m.gen;
        if (HasFailure())
            FAIL() << "round " << round;
    }
}

}  // namespace

}  // namespace tl_disk_stash_crash_test
