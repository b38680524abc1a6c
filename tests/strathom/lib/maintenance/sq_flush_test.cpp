/*
 * Checks which flush steps run for a set of type bits, in what order, and which error comes back
 * when steps fail. Callbacks append their names to a shared list instead of flushing, while the
 * states and statistics are real objects saved to files, so those two are checked through their
 * files and never show up in the list. A last group checks the text made from type sets and the
 * assertions on bad values.
 */
#include "maintenance/sq_flush.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/sq_wrapper.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/journal_fixture.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace sq_flush_test {

namespace {

using tl_test::ok;

// Records the handlers called, in order; the index handler saves a real file.
struct Structures {
    std::vector<std::string> calls;
    std::string index_path;

    // The context is the first entry of the store table, so it must point to a Structures or this
    // cast is invalid.
    static Structures *of(void *context) { return static_cast<Structures *>(context); }
    static errstack_t *blob_tree(void *c, log_t *, bool all, bool empty) {
        of(c)->calls.push_back(std::string(all ? "blob tree all" : "blob tree") + (empty ? " empty" : ""));
        return nullptr;
    }
    // Goes through a real file write so that an injected write fault can make this step fail; the
    // other callbacks touch no file.
    static errstack_t *index(void *c, log_t *log, bool) {
        of(c)->calls.push_back("index");
        static const char bytes[] = "index";
        return sq_wrap_file_replace(nullptr, log, true, of(c)->index_path.c_str(), bytes, sizeof(bytes));
    }
    static errstack_t *cluster_cache(void *c, log_t *, bool) {
        of(c)->calls.push_back("cluster cache");
        return nullptr;
    }
    // Fails on every call, with a code different from the unsupported and disk-full errors, so a
    // test can tell whose error was returned.
    static errstack_t *cluster_table(void *c, log_t *, bool) {
        of(c)->calls.push_back("cluster table");
        return es_create(SQ_ERROR_STORE_IO, "Disk trouble.");
    }
    static errstack_t *header_log(void *c, log_t *, bool) {
        of(c)->calls.push_back("header log");
        return nullptr;
    }
    static errstack_t *queue(void *c, log_t *, bool) {
        of(c)->calls.push_back("queue");
        return nullptr;
    }
};

class Flush : public tl_test::JournalTest {
protected:
    // The base set-up goes first because the table takes the states and statistics objects from
    // the fixture. The entries are positional and must keep this order. The table holds a bare
    // pointer into states_path_, so that string must not change afterwards.
    void SetUp() override {
        JournalTest::SetUp();
        structures_.index_path = path("index.dat");
        statistics_path_ = rope_create(path("statistics.dat").c_str());
        states_path_ = path("states.dat");
        store_ = {&structures_,
                  Structures::blob_tree,
                  Structures::index,
                  states_,
                  states_path_.c_str(),
                  statistics_,
                  statistics_path_,
                  Structures::cluster_cache,
                  Structures::cluster_table,
                  Structures::header_log,
                  Structures::queue};
    }
    void TearDown() override {
        rope_destroy(statistics_path_);
        JournalTest::TearDown();
    }

    Structures structures_;
    rope_t *statistics_path_ = nullptr;
    std::string states_path_;
    sq_flush_store_t store_{};
};

TEST_F(Flush, StepsRunInTheFixedOrder) {
    EXPECT_TRUE(ok(sq_flush_structures(&store_, 0, false, log_, true)));
    EXPECT_TRUE(structures_.calls.empty());
    EXPECT_TRUE(captured_.lines.empty());

    errstack_t *error = sq_flush_structures(&store_, 160, false, log_, true);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    EXPECT_EQ(tl_test::entries(error), std::vector<std::string>{"Reference count journal is unsupported."});
    es_destroy(error);
    EXPECT_TRUE(captured_.lines.empty());  // the unsupported types log nothing

    // The list was not cleared since the start, so the exact match below also proves that the
    // unsupported request called nothing. With both tree bits set, the tree is flushed once, in
    // its "all" form.
    EXPECT_TRUE(ok(sq_flush_structures(&store_, SQ_FLUSH_BLOB_TREE | SQ_FLUSH_BLOB_TREE_ALL, false, log_, true)));
    EXPECT_EQ(structures_.calls, std::vector<std::string>{"blob tree all"});
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flushing \"Blob Tree All\" ..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flushed."));

    structures_.calls.clear();
    // 0x7FF is 1887 + 160, the supported and the unsupported types together. The supported steps
    // still run, and the unsupported error is returned although the cluster table fails too.
    error = sq_flush_structures(&store_, 0x7FF, true, log_, true);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    es_destroy(error);
    EXPECT_EQ(structures_.calls,
              (std::vector<std::string>{"blob tree all empty", "index", "cluster cache", "cluster table", "header log",
                                        "queue"}));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying \"Cluster Table\" ..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flush failed."));
}

TEST_F(Flush, AFailedIndexSaveLetsTheLaterStepsRunAndIsReturned) {
    sq_states_set(states_, SQ_STATES_INTEGRITY_TAG, 5);
    // Only the first write fails. The index is the first step here to write a file, so it takes
    // the fault, and the states and statistics saves after it succeed.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    errstack_t *error = sq_flush_structures(&store_, SQ_FLUSH_INDEX | SQ_FLUSH_STATES | SQ_FLUSH_STATISTICS |
                                              SQ_FLUSH_CLUSTER_TABLE | SQ_FLUSH_CLUSTER_QUEUE,
                                 false, log_, false);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_OUT_OF_DISK);  // the index's error, not the table's
    es_destroy(error);
    EXPECT_EQ(structures_.calls, (std::vector<std::string>{"index", "cluster table", "queue"}));
    EXPECT_TRUE(std::filesystem::exists(states_path_));
    EXPECT_TRUE(std::filesystem::exists(path("statistics.dat")));
    EXPECT_FALSE(sq_states_is_dirty(states_));
    // The cluster table's error carries its line when it is the first.
    error = sq_flush_structures(&store_, SQ_FLUSH_CLUSTER_TABLE, false, log_, false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tl_test::entries(error), (std::vector<std::string>{"Disk trouble.", "Error flushing cluster table."}));
    es_destroy(error);
}

// 1886 is 1887 without bit 1, the plain tree flush, and that exact set reads "All"; adding the bit
// gives the full list.
TEST(FlushTypes, NamesAndSets) {
    const struct {
        uint32_t types;
        const char *text;
    } cases[] = {
        {0, ""},
        {1886, "All"},
        {1887,
         "Blob Tree, Index, States, Statistics, Cluster Table, Cluster Header Index, Cluster Cache, Cluster Queue, "
         "Blob Tree All"},
        {6, "Index, States"},
        {160, "Secondary Cluster Cache, Reference Count Journal"},
    };
    for (const auto &c : cases) {
        rope_t *text = sq_flush_type_set_text(c.types);
        EXPECT_STREQ(rope_get_string(text), c.text) << c.types;
        rope_destroy(text);
    }
    // 2048 is the first bit above 0x7FF.
    EXPECT_NE(tl_test::assertion_of([] { sq_flush_type_check(2048); }).find("Unknown flush type: 2048."),
              std::string::npos);
    // 3 joins bits 1 and 2, and a name exists only for a single bit.
    EXPECT_NE(tl_test::assertion_of([] { sq_flush_type_name(3); }).find("Invalid flush type  3."), std::string::npos);
}

}  // namespace

}  // namespace sq_flush_test
