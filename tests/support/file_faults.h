// Failing disks for tests, through the platform layer's fault seam: rules by file
// pattern (plat_file_fault_add), and the one rule per kind of call that a test sets
// around a single call (plat_file_test_fail).
#pragma once

#include <cstdint>
#include <string>

#include "platform/plat_file.h"
#include "platform/plat_file_fault.h"

namespace tl_test {

// Calls of `op` on the files matching `path` fail with `error`: `count` of them at the
// most (0 until the rule is removed), after `after` matching calls went through. The
// rule's id, 0 when it was not added.
inline uint32_t add_file_fault(const std::string &path, plat_file_op op, int error, uint32_t count,
                               uint32_t after = 0) {
    plat_file_fault_t rule{};
    rule.ops = 1u << op;
    rule.error = error;
    rule.path = path.c_str();  // copied by the seam
    rule.count = count;
    rule.after = after;
    return plat_file_fault_add(&rule);
}

// Runs `call` with the next `count` calls of `op` after `skip` failing with `error` (a
// failing write writes `partial` bytes first), and removes the rule again before
// returning what `call` returned.
template <class Call>
auto while_failing(plat_file_op op, int error, uint32_t skip, uint32_t count, Call call, uint32_t partial = 0) {
    plat_file_test_fail(op, error, skip, count, partial);
    auto result = call();
    plat_file_test_fail(op, 0, 0, 0, 0);
    return result;
}

}  // namespace tl_test
