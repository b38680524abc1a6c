// Test main: sets up the memory banks every module allocates from, then runs the suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "base/miscsys.h"
#include "memory/usebanks.h"

namespace {

// A suite's tests share one process: a termination a test requested (to see operations
// cancelled) ends with that test, also when an assertion ended it early.
class TerminationReset : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &) override { ms_clear_termination_requests(); }
};

}  // namespace

int main(int argc, char **argv) {
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::fprintf(stderr, "Unable to set up the memory banks.\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TerminationReset);
    return RUN_ALL_TESTS();
}
