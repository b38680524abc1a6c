// Version of the storage engine.
#pragma once

// Text such as "1.0.0" naming this build of the engine.
const char *sq_engine_version();
