// ql: the containers every module keeps its data in. Each container object
// opens with the common header `ql_collection` (element type with its hash,
// equals and compare, allocator pool with its functions, `is_empty`) and
// carries its operations as function pointers, called through the object
// with the object as first argument:
//
//   list->add(list, x);  map->get(map, key);  q->enqueue(q, x);
//
// Elements, keys and values are untyped 64-bit words (integers, or pointers
// the caller owns). Containers never free what they hold, never lock and
// never log; absence is reported as 0, a refused insertion as false and a
// failed creation as NULL.
//
// The families (structs below) nest by inheritance so that a kind's pointer
// converts implicitly to the family the operation takes:
//   ql_collection           header of every container
//     ql_coll               collection family: lists, sets, queues, map views
//       ql_list             list family: ql_arraylist, ql_linkedlist
//       ql_map_view         entry, key and value views of a map
//     ql_map                map family: ql_hashmap
#pragma once

#include <cstddef>
#include <cstdint>

// Element / key types, indices into the type registry.
constexpr int32_t QL_TYPE_INT32 = 0;
constexpr int32_t QL_TYPE_INT64 = 1;
constexpr int32_t QL_TYPE_UINT32 = 2;
constexpr int32_t QL_TYPE_UINT64 = 3;
constexpr int32_t QL_TYPE_STRING = 4;  // word points to a NUL-terminated string
constexpr int32_t QL_TYPE_UINTPTR = 5;
constexpr int32_t QL_TYPE_GUIDPREFIX = 6;  // registered at run time by its user
constexpr int32_t QL_TYPE_GUID = 7;        // registered at run time by its user
constexpr int32_t QL_TYPE_COUNT = 17;      // indices 0..16
constexpr int32_t QL_POOL_COUNT = 2;       // indices 0..1; 0 is the C allocator

using ql_hash_fn = uint64_t (*)(uint64_t x);
// Containers pass the stored word first and the probe second.
using ql_equals_fn = bool (*)(uint64_t stored, uint64_t probe);
using ql_compare_fn = int32_t (*)(uint64_t a, uint64_t b);

using ql_malloc_fn = void *(*)(size_t size);
using ql_free_fn = void (*)(void *p);
using ql_calloc_fn = void *(*)(size_t count, size_t size);
using ql_realloc_fn = void *(*)(void *p, size_t size);

// One entry of the type registry; registered when `hash` is set.
struct ql_data_operation {
  ql_hash_fn hash;
  ql_equals_fn equals;
  ql_compare_fn compare;
};

// One entry of the pool registry; registered when `malloc` is set.
struct ql_pool_operation {
  ql_malloc_fn malloc;
  ql_free_fn free;
  ql_calloc_fn calloc;
  ql_realloc_fn realloc;
};

// Stores the three operations in entry `index`, overwriting built-in types
// too. Returns 0, or 1 with nothing stored when index is over 16. Existing
// containers keep the operations they copied at creation. Not thread-safe:
// register on one thread before any container of the type is created.
int32_t ql_register_type(int32_t index, ql_hash_fn hash, ql_equals_fn equals,
                         ql_compare_fn compare) noexcept;
// Same for the pool registry (index 0 or 1). Returns 0, or 1 when out of range.
int32_t ql_register_pool(int32_t index, ql_malloc_fn malloc_fn, ql_free_fn free_fn,
                         ql_calloc_fn calloc_fn, ql_realloc_fn realloc_fn) noexcept;
// The registry entry, or NULL when out of range or not registered.
const ql_data_operation *ql_data_ops(int32_t index) noexcept;
const ql_pool_operation *ql_pool_ops(int32_t index) noexcept;

struct ql_coll;
struct ql_map;
struct ql_iterator;

// Common header of every container.
struct ql_collection {
  int32_t type;
  ql_hash_fn hash;
  ql_equals_fn equals;
  ql_compare_fn compare;
  int32_t pool;
  ql_malloc_fn malloc;
  ql_free_fn free;
  ql_calloc_fn calloc;
  ql_realloc_fn realloc;
  bool (*is_empty)(const ql_collection *c) noexcept;
};

// Iterator operations of one kind (or one map view). Protocol: `init` once,
// `has_next` before every `next`; `remove` and `add` refer to the element
// `next` returned last. While iterating, change the container only through
// this iteration's `add` / `remove`. `add` is NULL where a kind offers none.
struct ql_iterator_ops {
  void (*init)(ql_iterator *it, ql_coll *c) noexcept;
  bool (*has_next)(ql_iterator *it) noexcept;
  uint64_t (*next)(ql_iterator *it) noexcept;
  bool (*add)(ql_iterator *it, uint64_t x) noexcept;
  uint64_t (*remove)(ql_iterator *it) noexcept;
};

// Iteration state, owned by the caller (normally a local). Its contents are
// private to the kind; `init` fills them. Sized for the largest kind (a hash
// set: the set plus a map-view state of five words).
struct ql_iterator {
  alignas(8) unsigned char opaque[6 * sizeof(uint64_t)];
};

// Collection family (lists, sets, queues, map views). A slot a kind does not
// offer is NULL and never called. `size` may be read directly.
struct ql_coll : ql_collection {
  bool (*contains)(ql_coll *c, uint64_t x) noexcept;
  bool (*add)(ql_coll *c, uint64_t x) noexcept;
  bool (*remove)(ql_coll *c, uint64_t x) noexcept;
  void (*clear)(ql_coll *c) noexcept;
  uint64_t size;
  const ql_iterator_ops *iterator;
};

// List family. Indices are unsigned; out-of-range access gives 0.
struct ql_list : ql_coll {
  uint64_t (*get)(ql_list *l, uint64_t index) noexcept;
  // The stored element that equals x (may be another word than x), or 0.
  uint64_t (*get_by_element)(ql_list *l, uint64_t x) noexcept;
  // Returns the element replaced, or 0 with nothing stored.
  uint64_t (*set)(ql_list *l, uint64_t index, uint64_t x) noexcept;
  uint64_t (*remove_at)(ql_list *l, uint64_t index) noexcept;
  bool (*add_at)(ql_list *l, uint64_t index, uint64_t x) noexcept;
  // First index whose element equals x, or -1.
  int32_t (*index_of)(ql_list *l, uint64_t x) noexcept;
};

// A key and value pair; what an entry view's `next` and any view iterator's
// `remove` return a pointer to (a copy inside the caller's ql_iterator,
// valid until the next call on that state).
struct ql_map_entry {
  uint64_t key;
  uint64_t value;
};

// Iteration view of a map: only `iterator` (inherited) and `map` are set.
struct ql_map_view : ql_coll {
  ql_map *map;
};

// Map family. `size` may be read directly.
struct ql_map : ql_collection {
  uint64_t (*get)(ql_map *m, uint64_t key) noexcept;  // value, or 0
  uint64_t (*get_key)(ql_map *m, uint64_t key) noexcept;  // stored key, or 0
  // Inserts only when no equal key is present: never replaces (false then).
  bool (*put)(ql_map *m, uint64_t key, uint64_t value) noexcept;
  // Changes the value of a present key; false, nothing inserted, when absent.
  bool (*update)(ql_map *m, uint64_t key, uint64_t value) noexcept;
  uint64_t (*remove)(ql_map *m, uint64_t key) noexcept;  // removed value, or 0
  void (*clear)(ql_map *m) noexcept;
  bool (*contains_key)(ql_map *m, uint64_t key) noexcept;
  bool (*contains_value)(ql_map *m, uint64_t value) noexcept;
  ql_map_view *entry_set;  // next() yields ql_map_entry*
  ql_map_view *key_set;
  ql_map_view *value_set;
  uint64_t size;
};

// Family bases, used by the kinds' constructors. Allocate a record of
// record_size bytes (collection bases: malloc, contents not cleared; map
// base: calloc) from the pool, fill the header, size 0 and `is_empty`.
// NULL when the type or pool is not registered or the allocation fails.
ql_coll *ql_collection_create(int32_t type, int32_t pool, size_t record_size) noexcept;
ql_coll *ql_list_create(int32_t type, int32_t pool, size_t record_size) noexcept;
ql_coll *ql_set_create(int32_t type, int32_t pool, size_t record_size) noexcept;
ql_coll *ql_queue_create(int32_t type, int32_t pool, size_t record_size) noexcept;
ql_map *ql_map_create(int32_t type, int32_t pool, size_t record_size) noexcept;
// Release only the object's own record through its pool; NULL does nothing.
void ql_list_destroy(ql_coll *c) noexcept;
void ql_set_destroy(ql_coll *c) noexcept;
void ql_queue_destroy(ql_coll *c) noexcept;
void ql_map_destroy(ql_map *m) noexcept;

// First element a fresh iteration of the view yields, or 0 for an empty map.
// For key and value views (an entry view's element would point into the
// local iteration state). Changes nothing.
uint64_t ql_entry_set_get_first(ql_map_view *view) noexcept;
