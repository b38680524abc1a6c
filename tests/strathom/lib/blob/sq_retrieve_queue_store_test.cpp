// An open store holds its retrieve queue (RetrieveQueueThreadCount workers) and its
// chunklet extractor; closing the store ends both, and reopening makes them anew.
#include <gtest/gtest.h>

#include <fstream>

#include "blob/sq_retrieve_queue.h"
#include "index/sq_chunklet_extractor.h"
#include "settings/sq_settings_field.h"
#include "support/store_fixture.h"

namespace sq_retrieve_queue_store_test {

namespace {

using tl_test::ok;

class StoreRetrievePathTest : public tl_test::StoreTest {};

}  // namespace

TEST_F(StoreRetrievePathTest, OpenMakesTheQueueAndTheExtractorAndCloseEndsThem) {
    const std::string parameters = path("params.ini");
    std::ofstream(parameters) << "[chunklet_extractor]\nthread_count=3\n";
    ASSERT_TRUE(ok(tl_kvparam_load(parameters.c_str())));
    sq_settings_set_integer(settings_, SQ_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 2);
    create_and_open();
    ASSERT_NE(sq_strathom_get_retrieve_queue(store_), nullptr);
    EXPECT_EQ(sq_retrieve_queue_get_thread_count(sq_strathom_get_retrieve_queue(store_)), 2u);
    ASSERT_NE(sq_strathom_get_chunklet_extractor(store_), nullptr);
    EXPECT_EQ(sq_chunklet_extractor_get_thread_count(sq_strathom_get_chunklet_extractor(store_)), 3u);
    reopen();
    EXPECT_EQ(sq_retrieve_queue_get_thread_count(sq_strathom_get_retrieve_queue(store_)), 2u);
    close(true);
}

}  // namespace sq_retrieve_queue_store_test
