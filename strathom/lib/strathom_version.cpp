/*
 * Returns the engine version as a constant string callers must not free.
 */
#include "strathom_version.h"

const char *sq_engine_version() { return "1.0.0"; }
