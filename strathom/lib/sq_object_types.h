// Object types of the storage engine, registered in the object-type table after
// the base library's types.
#pragma once

#include "base/tl_types.h"

// Number of rows that `sq_object_types_register` adds.
constexpr uwide SQ_OBJECT_TYPE_COUNT = 143;

// Registers the engine's types in their fixed order, each under its first magic
// word. Called once by the library initialisation after the base start-up has
// registered the base types, on one thread.
void sq_object_types_register();
