// Hash set: the elements are the keys of an inner hash map whose values all
// point at one static byte, so a removal can tell "was present" from the
// value it gets back. The set's size mirrors the map's after every change.
#include "foundation/containers/ql_hashset.h"

#include "foundation/containers/ql_private.h"

namespace {

const unsigned char dummy_element = 0;
uint64_t present() noexcept { return reinterpret_cast<uint64_t>(&dummy_element); }

ql_hashset *as_set(ql_coll *c) noexcept { return static_cast<ql_hashset *>(c); }

bool hashset_is_empty(const ql_collection *c) noexcept { return static_cast<const ql_hashset *>(c)->size == 0; }

bool hashset_contains(ql_coll *c, uint64_t x) noexcept {
  ql_hashmap *m = as_set(c)->map;
  return m->contains_key(m, x);
}

bool hashset_add(ql_coll *c, uint64_t x) noexcept {
  ql_hashset *s = as_set(c);
  const bool added = s->map->put(s->map, x, present());
  s->size = s->map->size;
  return added;
}

bool hashset_remove(ql_coll *c, uint64_t x) noexcept {
  ql_hashset *s = as_set(c);
  const uint64_t v = s->map->remove(s->map, x);
  s->size = s->map->size;
  return v == present();
}

void hashset_clear(ql_coll *c) noexcept {
  ql_hashset *s = as_set(c);
  s->map->clear(s->map);
  s->size = s->map->size;
}

uint64_t hashset_get(ql_hashset *s, uint64_t x) noexcept { return s->map->get_key(s->map, x); }

// The set, then the inner map's key-view state.
struct hashset_iter {
  ql_hashset *set;
  ql_hashmap_iter inner;
};

void hashset_iterator_init(ql_iterator *it, ql_coll *c) noexcept {
  ql_hashset *s = as_set(c);
  auto *st = ql_iter_start(it, hashset_iter{s, {}});
  ql_hashmap_iter_init(&st->inner, s->map);
}

bool hashset_iterator_has_next(ql_iterator *it) noexcept {
  return ql_hashmap_iter_has_next(&ql_iter_state<hashset_iter>(it)->inner);
}

uint64_t hashset_iterator_next(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<hashset_iter>(it);
  ql_hashmap_iter_advance(&st->inner);
  return st->inner.current.key;
}

// As the key view's remove: a pointer to the removed entry's copy.
uint64_t hashset_iterator_remove(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<hashset_iter>(it);
  ql_map_entry *removed = ql_hashmap_iter_remove(&st->inner);
  st->set->size = st->set->map->size;
  return reinterpret_cast<uint64_t>(removed);
}

const ql_iterator_ops hashset_iterator = {
    hashset_iterator_init, hashset_iterator_has_next, hashset_iterator_next, nullptr, hashset_iterator_remove,
};

}  // namespace

ql_hashset *ql_hashset_create(int32_t type, int32_t pool, uint64_t capacity) noexcept {
  auto *s = static_cast<ql_hashset *>(ql_set_create(type, pool, sizeof(ql_hashset)));
  if (s == nullptr) return nullptr;
  s->capacity = capacity;
  s->map = ql_hashmap_create(type, pool, capacity);
  if (s->map == nullptr) {
    ql_set_destroy(s);
    return nullptr;
  }
  s->iterator = &hashset_iterator;
  s->is_empty = hashset_is_empty;
  s->contains = hashset_contains;
  s->add = hashset_add;
  s->remove = hashset_remove;
  s->clear = hashset_clear;
  s->get = hashset_get;
  return s;
}

void ql_hashset_destroy(ql_hashset *set) noexcept {
  if (set == nullptr) return;
  ql_hashmap_destroy(set->map);
  ql_set_destroy(set);
}
