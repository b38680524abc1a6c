// The engine's program parameters: the name, version, revision and release date
// under which the storage engine identifies itself in settings files, banners and
// logs, filled into the base library's program parameter block at start-up.
//
// Pure functions over caller storage; the checks read the applied library-wide
// values. Broken preconditions are assertions of module "sq_param".
#pragma once

#include <cstdint>

struct progparam_t;

// The engine's version_t (release type 0, version 10.2.0), revision and release date
// (27 November 2019, 00:00:00).
constexpr uint32_t SQ_PARAM_VERSION = 0x000A0200;
constexpr const char *SQ_PARAM_REVISION = "58088";
constexpr uint32_t SQ_PARAM_REVISION_NUMBER = 58088;
constexpr uint32_t SQ_PARAM_RELEASE_DATE = 0xC6B60000;

// Initialises `block` (caller storage) and stores the engine's values: flag 0, count
// 10, file names "0strathom.vxf" and "0strathom.bom", program and event-log source
// name "Strathom", server words "server" and "Server", the version, revision and
// release date above, edition "Developer" (the block's build label), terminal width
// 2000, version separator '.'. NULL asserts "p_param is NULL.".
void sq_param_fill(progparam_t *block);
// Asserts that the applied program version is valid ("Bad version number.") and the
// applied release date a valid date ("Bad date of release."). Call after the block
// has been applied.
void sq_param_check();
