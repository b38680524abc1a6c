// Test main: sets up the memory banks every module allocates from, then runs the suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "memory/usebanks.h"

int main(int argc, char **argv) {
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::fprintf(stderr, "Unable to set up the memory banks.\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
