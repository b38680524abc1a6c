/*
 * Checks that a line reaches the log only when its level passes the one set for the network log,
 * and that a debug line gains a time prefix. A callback installed on the log appends each
 * delivered message to a vector, which the test then inspects. The level is set without naming a
 * log, so the steps build on one another: silence, then a debug level, then warning.
 */
#include "net/tl_network_log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "files/o_stream.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace tl_network_log_test {

namespace {

void capture(void *context, log_level, const char *, const char *, const char *file, const char *, int line,
             const char *message) {
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    static_cast<std::vector<std::string> *>(context)->push_back(message);
}

TEST(NetworkLogTest, LevelFiltersAndDebugLinesCarryTheTime) {
    if (!es_is_initialised()) es_initialise();
    o_stream_t *stream = o_stream_create();
    log_t *log = log_create(nullptr, nullptr, stream);
    std::vector<std::string> seen;
    log_set_callback(log, capture, &seen);

    EXPECT_EQ(tl_network_log_get_level(), LOG_LEVEL_SILENCE);
    tl_network_log_line(log, LOG_LEVEL_FATAL, "dropped %d", 1);
    EXPECT_TRUE(seen.empty());

    tl_network_log_set_level(LOG_LEVEL_DEBUG_3);
    tl_network_log_line(log, LOG_LEVEL_DEBUG_3, "read %d bytes", 12);
    tl_network_log_line(log, LOG_LEVEL_WARNING, "plain %s", "text");
    ASSERT_EQ(seen.size(), 2u);
    // "hh:mm:ss.mmm- " before the message.
    const std::string shape = "99:99:99.999- read 12 bytes";
    // The loop below indexes seen[0] by positions of the shape, so a length mismatch has to stop
    // the test here. A 9 accepts any digit and other characters must match exactly.
    ASSERT_EQ(seen[0].size(), shape.size()) << seen[0];
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(seen[0][i])) != 0
                                    : seen[0][i] == shape[i])
            << seen[0];
    EXPECT_EQ(seen[1], "plain text");

    tl_network_log_set_level(LOG_LEVEL_WARNING);
    tl_network_log_line(log, LOG_LEVEL_NOTICE, "below");
    EXPECT_EQ(seen.size(), 2u);
    // A rejected level must leave the earlier one in force.
    EXPECT_ASSERTION(tl_network_log_set_level(12), "Unknown log level specified.");
    EXPECT_EQ(tl_network_log_get_level(), LOG_LEVEL_WARNING);
    log_destroy(log);
    o_stream_destroy(stream);
}

}  // namespace

}  // namespace tl_network_log_test
