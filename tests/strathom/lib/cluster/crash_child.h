// The cluster crash tests use the shared child runner.
#pragma once

#include "support/crash_child.h"
