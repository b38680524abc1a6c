// The index load: the thread count from "chunklet_index.load_threads", every cycle
// loaded on "index_load" threads, an already loaded index left alone, and the
// "chunklet_index" documentation.
#include <gtest/gtest.h>

#include <fstream>

#include "base/miscsys.h"
#include "base/tl_kvparam.h"
#include "files/o_stream.h"
#include "index/sq_index_load.h"
#include "strathom/lib/index/index_object_fixture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_index_load_test {

namespace {

using index_fixture::IndexObjectTest;
using tl_test::ok;

// Brings up the thread and parameter modules that the load depends on, around the base fixture's
// index.
class IndexLoadTest : public IndexObjectTest {
protected:
    void SetUp() override {
        IndexObjectTest::SetUp();
        tl_thread_initialise();
        tl_kvparam_initialise();
    }
    // The base fixture goes first, so the index is closed while threads and parameters are still
    // available; the modules then end in reverse order of their start.
    void TearDown() override {
        IndexObjectTest::TearDown();
        tl_kvparam_finalise();
        tl_thread_finalise();
    }
    // Sets load_threads by writing and loading a parameter file. Call it before the load, which
    // reads the value when it starts; a later call replaces the earlier value.
    void parameter(const std::string &value) {
        const std::string file = path("params.ini");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(file) << "[chunklet_index]\nload_threads=" << value << "\n";
        ASSERT_TRUE(ok(tl_kvparam_load(file.c_str())));
    }
};

constexpr const char *kDefaulting = "Failed to parse a valid index load thread count. Defaulting to 8 threads.";

}  // namespace

TEST_F(IndexLoadTest, ThreadCountFromTheParameter) {
    set(SQ_SETTINGS_INDEX_FILE_COUNT, 2);
    // With no parameter set, 8 is the plain default and must not produce a warning.
    EXPECT_EQ(sq_index_load_thread_count(log_, settings_), 8u);
    EXPECT_FALSE(captured_.contains("Failed to parse"));
    for (const char *bad : {"0", "x"}) {
        // Clearing the log per value makes the count of 1 below mean one warning for each bad
        // value.
        captured_.clear();
        parameter(bad);
        EXPECT_EQ(sq_index_load_thread_count(log_, settings_), 8u) << bad;
        EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, kDefaulting), 1u) << bad;
    }
    parameter("3");
    EXPECT_EQ(sq_index_load_thread_count(log_, settings_), 3u);
}

TEST_F(IndexLoadTest, LoadsEveryCycleOnce) {
    parameter("3");
    open(SQ_CACHE_MODE_MEMORY, 5);
    EXPECT_FALSE(sq_index_is_loaded(index_));
    ASSERT_TRUE(ok(sq_index_load_cycles(index_, log_, nullptr, settings_)));
    EXPECT_TRUE(sq_index_is_loaded(index_));
    EXPECT_TRUE(captured_.contains("Loading chunklet index (with 3 threads)"));
    sq_index_memory_usage_t usage{};
    sq_index_get_memory_usage(index_, &usage);
    // Five cycles' worth of data in memory shows that each cycle was loaded and none was counted
    // twice.
    EXPECT_EQ(usage.cycle_data, 5 * cycle_size());
    // A loaded index starts nothing.
    captured_.clear();
    ASSERT_TRUE(ok(sq_index_load_cycles(index_, log_, nullptr, settings_)));
    EXPECT_FALSE(captured_.contains("Loading chunklet index"));
}

// Each test runs in a process of its own: the request ends with it.
TEST_F(IndexLoadTest, TerminationEndsTheLoadUnloaded) {
    parameter("2");
    open(SQ_CACHE_MODE_MEMORY, 5);
    // Requested before the load starts, so the load must give up with an error and leave the index
    // marked as not loaded, open for a later attempt.
    ms_request_soft_termination(1);
    errstack_t *error = sq_index_load_cycles(index_, log_, nullptr, settings_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50013);
    es_destroy(error);
    EXPECT_FALSE(sq_index_is_loaded(index_));
}

// At most 2 of the 16 threads can get a cycle; the others must find no work and finish without an
// error.
TEST_F(IndexLoadTest, MoreThreadsThanCycles) {
    parameter("16");
    open(SQ_CACHE_MODE_HYBRID, 2);
    ASSERT_TRUE(ok(sq_index_load_cycles(index_, log_, nullptr, settings_)));
    EXPECT_TRUE(sq_index_is_loaded(index_));
}

TEST_F(IndexLoadTest, Documentation) {
    o_stream_t *stream = o_stream_create();
    rope_t *collected = rope_create(nullptr);
    os_att_rope(stream, collected);
    sq_index_load_print_documentation(stream);
    // The length is passed along with the pointer, so the comparison covers exactly what the rope
    // collected.
    EXPECT_EQ(std::string(rope_get_string(collected), rope_get_length(collected)),
              "Chunklet Index Configuration (chunklet_index section)\n"
              "-----------------------------------------------------\n"
              "load_threads\n"
              "  The number of threads to use when loading the index.\n");
    // The stream still has the rope attached, so it is destroyed first.
    o_stream_destroy(stream);
    rope_destroy(collected);
}

}  // namespace sq_index_load_test
