// ql_hashmap: chained hash map of 64-bit keys to 64-bit values. The bucket
// count is a power of two; a key lives in bucket hash(key) mod capacity, each
// non-empty bucket an array list of entry pointers in insertion order. The
// map doubles before a put would take it past 0.75 load (also when the key
// turns out to be present), and `put` never replaces an existing value.
// Iterate through the views entry_set / key_set / value_set; a view
// iterator's `remove` frees the entry and returns a pointer to a copy of it.
#pragma once

#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_collection.h"

struct ql_hashmap : ql_map {
  ql_arraylist **buckets;  // `capacity` pointers, NULL for an empty bucket
  uint64_t capacity;       // power of two, at least 1
  uint64_t threshold;      // floor(capacity * 0.75): entries held before doubling
};

// capacity is rounded up to a power of two (0 and 1 give 1). NULL when the
// type or pool is not registered or an allocation fails (nothing left).
ql_hashmap *ql_hashmap_create(int32_t type, int32_t pool, uint64_t capacity) noexcept;
// Frees entries, buckets, views and the object; never keys or values.
// NULL does nothing.
void ql_hashmap_destroy(ql_hashmap *map) noexcept;
