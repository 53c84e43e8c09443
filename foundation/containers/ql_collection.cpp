// The type and pool registries, the family bases every kind is built on,
// and ql_entry_set_get_first. The registries are plain tables: they are
// written at start-up before other threads run and only read afterwards.
#include "foundation/containers/ql_collection.h"

#include <cstdlib>
#include <cstring>

namespace {

uint64_t int32_hash(uint64_t x) { return x; }
// Equality and compare for the 32-bit kinds look only at the low 32 bits of each word.
bool int32_equals(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) == static_cast<uint32_t>(b); }
int32_t int32_compare(uint64_t a, uint64_t b) {
  // Compare reads the low half as signed, so 0xFFFFFFFF counts as -1 and sorts below 0.
  // uint32_compare puts the same word above 0.
  const auto x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

uint64_t int64_hash(uint64_t x) { return x; }
bool int64_equals(uint64_t a, uint64_t b) { return a == b; }
int32_t int64_compare(uint64_t a, uint64_t b) {
  // Signed as well: UINT64_MAX counts as -1 here, below 1, while uint64_compare puts it above
  // every other word.
  const auto x = static_cast<int64_t>(a), y = static_cast<int64_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

uint64_t uint32_hash(uint64_t x) { return x; }
bool uint32_equals(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a) == static_cast<uint32_t>(b); }
int32_t uint32_compare(uint64_t a, uint64_t b) {
  const auto x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

uint64_t uint64_hash(uint64_t x) { return x; }
bool uint64_equals(uint64_t a, uint64_t b) { return a == b; }
int32_t uint64_compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Length in the upper half, a times-33 mix in the lower. Whole groups of
// eight bytes mix in only their first four: cheaper on long names, at the
// price of collisions between strings differing only in those bytes.
uint64_t string_hash(uint64_t x) {
  const auto *s = reinterpret_cast<const unsigned char *>(x);
  uint32_t h = 5555;
  uint64_t p = 0;
  // Each pass first checks the next eight bytes for a NUL. Only groups lying wholly before the
  // terminator reach the four-byte read. For "abc" the NUL is found at k = 3 in the first pass,
  // and this loop mixes nothing.
  for (;;) {
    int nul = -1;
    for (int k = 0; k < 8; ++k) {  // never looks past the terminator
      if (s[p + k] == 0) {
        nul = k;
        break;
      }
    }
    if (nul >= 0) break;
    uint32_t w;
    std::memcpy(&w, s + p, sizeof w);  // little-endian host
    h = h * 33u + w;
    p += 8;
  }
  // The 0 to 7 bytes after the last whole group are mixed one at a time, each sign-extended from a
  // signed char. At the terminator, p + k is the string length; for "abc" the result is (3 << 32)
  // | h.
  for (int k = 0;; ++k) {
    if (s[p + k] == 0) return ((p + k) << 32) | h;
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s[p + k])));
  }
}
// Both words must point to NUL-terminated strings.
bool string_equals(uint64_t a, uint64_t b) {
  return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
}
int32_t string_compare(uint64_t a, uint64_t b) {
  return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

uint64_t uintptr_hash(uint64_t x) { return x; }
bool uintptr_equals(uint64_t a, uint64_t b) { return a == b; }
int32_t uintptr_compare(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Entries follow the order of the type constants 0..5. The other eleven, including
// QL_TYPE_GUIDPREFIX and QL_TYPE_GUID, start zeroed, and ql_data_ops reads a null hash as
// unregistered.
ql_data_operation data_operations[QL_TYPE_COUNT] = {
    {int32_hash, int32_equals, int32_compare},
    {int64_hash, int64_equals, int64_compare},
    {uint32_hash, uint32_equals, uint32_compare},
    {uint64_hash, uint64_equals, uint64_compare},
    {string_hash, string_equals, string_compare},
    {uintptr_hash, uintptr_equals, uintptr_compare},
};

// Only pool 0 is filled. Pool 1 stays zeroed, so ql_pool_ops returns NULL for it until a malloc is
// registered.
ql_pool_operation pool_operations[QL_POOL_COUNT] = {
    {std::malloc, std::free, std::calloc, std::realloc},
};

// There are two versions because size sits in ql_coll for collections and in ql_map for maps, at
// different offsets after the header. Each one casts the header back to the family it is installed
// for.
bool collection_is_empty(const ql_collection *c) noexcept { return static_cast<const ql_coll *>(c)->size == 0; }
bool map_is_empty(const ql_collection *c) noexcept { return static_cast<const ql_map *>(c)->size == 0; }

// Copies the registry functions into the object, so calls on the container never consult the
// registry again. Only header fields are written; every kind-specific field is left to the caller.
void fill_header(ql_collection *c, int32_t type, const ql_data_operation *t, int32_t pool,
                 const ql_pool_operation *p) noexcept {
  c->type = type;
  c->hash = t->hash;
  c->equals = t->equals;
  c->compare = t->compare;
  c->pool = pool;
  c->malloc = p->malloc;
  c->free = p->free;
  c->calloc = p->calloc;
  c->realloc = p->realloc;
}

}  // namespace

int32_t ql_register_type(int32_t index, ql_hash_fn hash, ql_equals_fn equals, ql_compare_fn compare) noexcept {
  // The unsigned cast makes negative indices fail the same test: -1 becomes 4294967295, which is
  // not below 17. A null hash is stored as given, and ql_data_ops then reads the entry as
  // unregistered.
  if (static_cast<uint32_t>(index) >= QL_TYPE_COUNT) return 1;
  data_operations[index] = {hash, equals, compare};
  return 0;
}

int32_t ql_register_pool(int32_t index, ql_malloc_fn malloc_fn, ql_free_fn free_fn, ql_calloc_fn calloc_fn,
                         ql_realloc_fn realloc_fn) noexcept {
  // The same cast is used here. A null malloc leaves the entry reading as unregistered.
  if (static_cast<uint32_t>(index) >= QL_POOL_COUNT) return 1;
  pool_operations[index] = {malloc_fn, free_fn, calloc_fn, realloc_fn};
  return 0;
}

const ql_data_operation *ql_data_ops(int32_t index) noexcept {
  if (static_cast<uint32_t>(index) >= QL_TYPE_COUNT || data_operations[index].hash == nullptr) return nullptr;
  return &data_operations[index];
}

const ql_pool_operation *ql_pool_ops(int32_t index) noexcept {
  if (static_cast<uint32_t>(index) >= QL_POOL_COUNT || pool_operations[index].malloc == nullptr) return nullptr;
  return &pool_operations[index];
}

ql_coll *ql_collection_create(int32_t type, int32_t pool, size_t record_size) noexcept {
  const ql_data_operation *t = ql_data_ops(type);
  const ql_pool_operation *p = ql_pool_ops(pool);
  // Both registry entries are looked up before anything is allocated, so an unregistered type or
  // pool returns NULL with nothing to free.
  if (t == nullptr || p == nullptr) return nullptr;
  // Plain malloc, so every field past the header, size and is_empty holds whatever the pool
  // returned until the kind's constructor sets it.
  auto *c = static_cast<ql_coll *>(p->malloc(record_size));
  if (c == nullptr) return nullptr;
  fill_header(c, type, t, pool, p);
  c->size = 0;
  c->is_empty = collection_is_empty;
  return c;
}

// The three family bases differ only in name and share this one allocation path.
ql_coll *ql_list_create(int32_t type, int32_t pool, size_t record_size) noexcept {
  return ql_collection_create(type, pool, record_size);
}
ql_coll *ql_set_create(int32_t type, int32_t pool, size_t record_size) noexcept {
  return ql_collection_create(type, pool, record_size);
}
ql_coll *ql_queue_create(int32_t type, int32_t pool, size_t record_size) noexcept {
  return ql_collection_create(type, pool, record_size);
}

ql_map *ql_map_create(int32_t type, int32_t pool, size_t record_size) noexcept {
  const ql_data_operation *t = ql_data_ops(type);
  const ql_pool_operation *p = ql_pool_ops(pool);
  if (t == nullptr || p == nullptr) return nullptr;
  // Calloc, so a map kind starts with every operation slot, view pointer and field set to zero.
  auto *m = static_cast<ql_map *>(p->calloc(1, record_size));
  if (m == nullptr) return nullptr;
  fill_header(m, type, t, pool, p);
  m->size = 0;
  m->is_empty = map_is_empty;
  return m;
}

void ql_list_destroy(ql_coll *c) noexcept {
  // Frees through the object's own copied free pointer, so the record returns to the pool it came
  // from. Kinds that hold further memory must release it first, as ql_arrayqueue_destroy does with
  // its slots.
  if (c != nullptr) c->free(c);
}
void ql_set_destroy(ql_coll *c) noexcept { ql_list_destroy(c); }
void ql_queue_destroy(ql_coll *c) noexcept { ql_list_destroy(c); }
void ql_map_destroy(ql_map *m) noexcept {
  if (m != nullptr) m->free(m);
}

uint64_t ql_entry_set_get_first(ql_map_view *view) noexcept {
  ql_iterator it;
  view->iterator->init(&it, view);
  // has_next is checked before next, as the iterator protocol requires. For an empty map the
  // result is 0, the same word a stored 0 would give.
  return view->iterator->has_next(&it) ? view->iterator->next(&it) : 0;
}
