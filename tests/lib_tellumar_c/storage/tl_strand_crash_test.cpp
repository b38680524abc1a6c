// Kill-and-reopen test of the strand system: a child process creates strands and
// appends to them, reporting each one after its flush returned, until it is killed
// (SIGKILL). The parent reopens the system: every reported strand reads back whole,
// and no strand of the index reads back wrong bytes. A kill while the index's journal
// was written leaves a journal that fails its checks and an index that does not open:
// the parent then rebuilds the index from the heap, as the system's owners do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/tl_disk_heap.h"
#include "storage/tl_strand.h"
#include "storage/tl_strand_repair.h"
#include "lib_tellumar_c/storage/tl_strand_test_support.h"

namespace tl_strand_crash_test {

namespace {

using namespace strand_test;
using tl_test::ok;

// Strand i of a round: two segments, then one appended segment. The first starts with
// the strand's key, so that a rebuild of the index finds every strand in the heap.
std::vector<Bytes> parts_of(uint32_t round, uint32_t i) {
    const uint32_t seed = round * 100000 + i * 3;
    Bytes first = make_key(round * 1000 + i);
    const Bytes rest = pattern(1 + (seed * 7919u) % 3000, seed);
    first.insert(first.end(), rest.begin(), rest.end());
    return {first, pattern(1 + (seed * 104729u) % 700, seed + 1), pattern(1 + (seed * 31u) % 2000, seed + 2)};
}

// The rebuild's owner callback: every first segment in the heap is a strand's, with
// its key in front; the user data follows from the key's number.
errstack_t *recognise(void *, bool *is_strand, block_t *key, block_t *user_data, const block_t *data, uint64_t,
                      uint64_t, log_t *) {
    if (data->length < kKeyWidth)
        return nullptr;
    const uint32_t number = (uint32_t{data->address[0]} << 24) | (uint32_t{data->address[1]} << 16) |
                            (uint32_t{data->address[2]} << 8) | data->address[3];
    const Bytes user = make_user(number);
    *is_strand = true;
    block_alloc(key, kKeyWidth);
    memcpy(key->address, data->address, kKeyWidth);
    block_alloc(user_data, user.size());
    memcpy(user_data->address, user.data(), user.size());
    return nullptr;
}

class StrandCrashTest : public StrandTest {
protected:
    // Rebuilds the index from the heap; the result of the repair's finish.
    errstack_t *rebuild_index() {
        tl_strand_repair_t *repair = tl_strand_repair_create(system_, nullptr, nullptr, kNodeSize, kKeyWidth,
                                                             kUserWidth, 16, 16, recognise, nullptr, 100, nullptr,
                                                             nullptr, log_);
        errstack_t *error = tl_strand_repair_start(repair, false, log_);
        if (error == nullptr) {
            bool busy = false;
            while (!tl_strand_repair_step(repair, 64, log_, &busy)) {
            }
            error = tl_strand_repair_finish(repair, log_);
        }
        tl_strand_repair_destroy(repair);
        return error;
    }
};

TEST_F(StrandCrashTest, KilledWriterLosesNoFlushedStrand) {
    create_and_open();
    close_system();
    std::vector<uint32_t> committed;  // every round's reported strands, as key numbers
    for (uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            tl_strand_system_t *system = nullptr;
            if (tl_strand_system_open(&system, dir_.c_str(), nullptr, kName, kKeyWidth, "crash", 16, 16, kHeapBlock,
                                      kHeapGrowth, 0, nullptr, nullptr, nullptr) != nullptr)
                _exit(3);
            for (uint32_t i = 0;; ++i) {
                const uint32_t number = round * 1000 + i;
                auto parts = parts_of(round, i);
                array_t *blocks = array_create(sizeof(block_t));
                for (int p = 0; p < 2; ++p) {
                    block_t b = view(parts[static_cast<size_t>(p)]);
                    array_append(blocks, &b);
                }
                Bytes key = make_key(number), ud = make_user(number);
                block_t k = view(key), u = view(ud);
                tl_strand_t *strand = nullptr;
                if (tl_strand_create_flushed(system, &k, &u, blocks, nullptr, &strand) != nullptr)
                    _exit(4);
                block_t tail = view(parts[2]);
                if (tl_strand_write_at(strand, nullptr, parts[0].size() + parts[1].size(), &tail) != nullptr)
                    _exit(5);
                uint64_t size = 0;
                if (tl_strand_system_flush(system, i % 2 == 0, nullptr, &size) != nullptr)
                    _exit(6);
                tl_strand_close(strand);
                if (write(fds[1], &number, sizeof number) != sizeof number)
                    _exit(7);
            }
        }
        ::close(fds[1]);
        const size_t wanted = 3 + round * 4;
        size_t got = 0;
        uint32_t number = 0;
        while (got < wanted && ::read(fds[0], &number, sizeof number) == sizeof number) {
            committed.push_back(number);
            ++got;
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (::read(fds[0], &number, sizeof number) == sizeof number)
            committed.push_back(number);  // reported before the child died
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

        // The heap may need a repair now (its header was not rewritten), but it reads.
        errstack_t *error = open_system();
        ASSERT_NE(system_, nullptr);
        std::string why;
        if (error != nullptr) {
            why = es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
        }
        if (!bplustree_is_open(system_->index)) {
            EXPECT_NE(why.find("journal error"), std::string::npos) << why;
            ASSERT_TRUE(ok(rebuild_index()));
        }
        ASSERT_TRUE(bplustree_is_open(system_->index)) << why;
        for (uint32_t n : committed) {
            tl_strand_t *strand = nullptr;
            ASSERT_TRUE(ok(open(n, &strand))) << n;
            Bytes all;
            ASSERT_TRUE(ok(read_all(strand, &all))) << n;
            EXPECT_EQ(all, concat(parts_of(n / 1000, n % 1000))) << n;
            tl_strand_close(strand);
        }
        // Whatever else the index holds (the strand in flight) is whole or an error.
        tl_strand_iterator_t *it = nullptr;
        ASSERT_TRUE(ok(tl_strand_iterator_create(&it, system_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                 log_)));
        while (!tl_strand_iterator_at_end(it)) {
            const block_t *key = tl_strand_iterator_get_key(it);
            const uint32_t n = (uint32_t{key->address[0]} << 24) | (uint32_t{key->address[1]} << 16) |
                               (uint32_t{key->address[2]} << 8) | key->address[3];
            tl_strand_t *strand = nullptr;
            ASSERT_TRUE(ok(tl_strand_iterator_open_strand(it, &strand)));
            Bytes all;
            errstack_t *read_error = read_all(strand, &all);
            const Bytes expected = concat(parts_of(n / 1000, n % 1000));
            if (read_error == nullptr) {
                // Created but killed before its append: the first two segments only.
                auto parts = parts_of(n / 1000, n % 1000);
                EXPECT_TRUE(all == expected || all == concat({parts[0], parts[1]})) << n;
            } else {
                es_destroy(read_error);
            }
            tl_strand_close(strand);
            ASSERT_TRUE(ok(tl_strand_iterator_next(it, log_)));
        }
        tl_strand_iterator_destroy(it);
        const bool writable = tl_disk_heap_is_writable(system_->heap);
        close_system();
        if (!writable)
            break;  // the next writer would need a heap repair first
    }
    EXPECT_GE(committed.size(), 3u);
}

}  // namespace

}  // namespace tl_strand_crash_test
