// Test main: sets up the memory bank every module allocates from, then runs the suite.
#include <gtest/gtest.h>

#include "memory/mem_thin.h"

int main(int argc, char **argv) {
    static mem_bank_t base;
    mem_thin_bank_init(&base, "Base");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
