// Object types of the base library, registered in the object-type table so that
// diagnostics can name the live objects of a memory bank.
#pragma once

#include "base/tl_types.h"

// Number of rows that `tl_object_types_register` adds.
constexpr uwide TL_OBJECT_TYPE_COUNT = 120;

// Registers the base library's types in their fixed order, each under its first
// magic word. Called once during library start-up, on one thread, after the table
// was cleared; a type already present only raises the table's duplicate count.
void tl_object_types_register();
