// Matching an assertion report exactly: its first line is the message and it names
// the reporting module.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "support/assert_capture.h"

namespace containers_test {

// The report raised by `fn`, or "" when none fired.
template <typename Fn>
std::string report_of(Fn &&fn) {
    return tl_test::assertion_of(std::forward<Fn>(fn));
}

inline testing::Matcher<std::string> is_report(const std::string &message, const std::string &module) {
    return testing::AllOf(testing::StartsWith(message + "\n"),
                          testing::HasSubstr("Filename = \"" + module + "\""));
}

}  // namespace containers_test
