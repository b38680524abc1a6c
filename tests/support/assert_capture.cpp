/*
 * Turns assertion reports into exceptions while an AssertCapture lives.
 */
#include "support/assert_capture.h"

#include <gmock/gmock.h>

#include "base/assertion.h"

namespace tl_test {

namespace {

int throwing_handler(const char *report) { throw AssertionFired(report); }

}  // namespace

AssertCapture::AssertCapture() { as_set_handler(throwing_handler); }
// Sets null rather than the previous handler, so captures must not nest.
AssertCapture::~AssertCapture() { as_set_handler(nullptr); }

}  // namespace tl_test
