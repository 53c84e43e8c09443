// Shared by the ql sources only: typed access to the caller-owned iteration
// state, and the hash map's view iteration that the hash set reuses.
#pragma once

#include <cstdint>
#include <new>

#include "foundation/containers/ql_collection.h"
#include "foundation/containers/ql_hashmap.h"

// Each kind keeps its own record in ql_iterator::opaque; `init` constructs it
// there and every other call reaches it through ql_iter_state.
template <class S>
inline S *ql_iter_start(ql_iterator *it, const S &initial) noexcept {
  static_assert(sizeof(S) <= sizeof(it->opaque) && alignof(S) <= alignof(ql_iterator));
  return ::new (static_cast<void *>(it->opaque)) S(initial);
}

template <class S>
inline S *ql_iter_state(ql_iterator *it) noexcept {
  return std::launder(reinterpret_cast<S *>(it->opaque));
}

// True when a * b overflows the byte count of an allocation.
inline bool ql_size_overflows(uint64_t count, uint64_t size) noexcept {
  return size != 0 && count > SIZE_MAX / size;
}

// Map view iteration: the map, the bucket, the position in the bucket's
// list and a copy of the entry returned last (five words).
struct ql_hashmap_iter {
  ql_hashmap *map;
  uint64_t bucket;
  uint64_t pos;
  ql_map_entry current;
};

void ql_hashmap_iter_init(ql_hashmap_iter *st, ql_hashmap *map) noexcept;
bool ql_hashmap_iter_has_next(ql_hashmap_iter *st) noexcept;
// Only after has_next gave true: copies the entry into st->current.
void ql_hashmap_iter_advance(ql_hashmap_iter *st) noexcept;
// Frees the entry returned last; a pointer to its copy, or NULL when there
// is none.
ql_map_entry *ql_hashmap_iter_remove(ql_hashmap_iter *st) noexcept;
