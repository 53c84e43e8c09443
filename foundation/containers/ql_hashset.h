// ql_hashset: set of 64-bit words kept as the keys of an inner ql_hashmap.
// `add` refuses an element already present; iteration follows the inner
// map's key view, and its `remove` keeps the set's `size` in step.
#pragma once

#include "foundation/containers/ql_collection.h"
#include "foundation/containers/ql_hashmap.h"

struct ql_hashset : ql_coll {
  uint64_t capacity;  // as requested at creation
  // The stored element that equals x, or 0.
  uint64_t (*get)(ql_hashset *s, uint64_t x) noexcept;
  ql_hashmap *map;
};

// NULL when the type or pool is not registered or an allocation fails.
ql_hashset *ql_hashset_create(int32_t type, int32_t pool, uint64_t capacity) noexcept;
// Destroys the inner map and the object, never the elements; NULL does nothing.
void ql_hashset_destroy(ql_hashset *set) noexcept;
