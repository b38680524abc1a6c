// Shared fixture of the operating-system service tests.
#pragma once

#include "support/errstack_checks.h"

namespace os_test {

using OsTest = tl_test::TempDirTest;
using tl_test::entries;
using tl_test::expect_error;
using tl_test::ok;

}  // namespace os_test
