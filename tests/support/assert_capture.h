// Assertion capture for tests: turns an assertion report into a C++ exception so
// a test can check the message without ending the process.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tl_test {

// Thrown by the capturing handler; what() is the whole assertion report.
struct AssertionFired : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs the throwing handler for the life of the scope.
class AssertCapture {
public:
    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture &) = delete;
    AssertCapture &operator=(const AssertCapture &) = delete;
};

// Runs `fn`; returns the assertion report it raised, or "" when none fired.
template <typename Fn>
std::string assertion_of(Fn &&fn) {
    AssertCapture capture;
    try {
        fn();
    } catch (const AssertionFired &fired) {
        return fired.what();
    }
    return "";
}

}  // namespace tl_test

// Expects `stmt` to fail an assertion whose report contains `message`. Use it where
// the code left behind after the assertion needs no clean-up; otherwise use
// EXPECT_DEATH with the same message.
#define EXPECT_ASSERTION(stmt, message)                                                 \
    EXPECT_THAT(::tl_test::assertion_of([&] { stmt; }), ::testing::HasSubstr(message))
