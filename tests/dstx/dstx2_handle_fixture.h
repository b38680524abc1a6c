// Test helper: a fixture whose tests run with the interface initialised (finalised
// again at the end, which fails while handles are left), with a message holder and
// the state of a handle.
#pragma once

#include <gtest/gtest.h>

#include "dstx2.h"
#include "dstx2_message.h"
#include "support/errstack_checks.h"

namespace dstx_test {

class HandleTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(dstx2_finalize(nullptr), 0u);
        TempDirTest::TearDown();
    }

    int32_t state(const dstx_handle *handle) {
        int32_t value = -1;
        EXPECT_EQ(dstx2_handle_get_state(handle, &value, 0, nullptr), 0u);
        return value;
    }

    message_t m_;
};

}  // namespace dstx_test
