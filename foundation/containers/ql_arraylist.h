// ql_arraylist: growable list of 64-bit words in one contiguous array that
// doubles when full and never shrinks. List operations come from ql_list
// (ql_collection.h); iteration through `iterator` (`add` inserts after the
// element returned last, `remove` removes it).
#pragma once

#include "foundation/containers/ql_collection.h"

struct ql_arraylist : ql_list {
  uint64_t capacity;   // slots in `elements`, never below 1
  uint64_t *elements;  // first `size` slots hold the list in order
};

// A capacity of 0 is taken as 1. NULL when the type or pool is not
// registered or an allocation fails (nothing left allocated).
ql_arraylist *ql_arraylist_create(int32_t type, int32_t pool, uint64_t capacity) noexcept;
// Releases the array and the object, never the elements; NULL does nothing.
void ql_arraylist_destroy(ql_arraylist *list) noexcept;
