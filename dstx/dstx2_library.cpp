#include "dstx2.h"

#include "strathom_version.h"

const char *dstx2_version(void) { return sq_engine_version(); }
