// Chained hash map. Buckets are array lists of entry pointers, created on
// the first insertion into a bucket and destroyed when a removal empties it.
// The capacity is a power of two, so "hash mod capacity" is a mask.
#include "foundation/containers/ql_hashmap.h"

#include "foundation/containers/ql_private.h"

namespace {

ql_hashmap *as_map(ql_map *m) noexcept { return static_cast<ql_hashmap *>(m); }

uint64_t bucket_of(const ql_hashmap *m, uint64_t key) noexcept { return m->hash(key) & (m->capacity - 1); }

ql_map_entry *entry_at(const ql_arraylist *bucket, uint64_t i) noexcept {
  return reinterpret_cast<ql_map_entry *>(bucket->elements[i]);
}

uint64_t threshold_of(uint64_t capacity) noexcept { return static_cast<uint64_t>(static_cast<double>(capacity) * 0.75); }

// The search: the entry whose key equals `key` in its bucket, or NULL. On
// success *bucket_out and *index_out locate it.
ql_map_entry *find(ql_hashmap *m, uint64_t key, uint64_t *bucket_out = nullptr, uint64_t *index_out = nullptr) noexcept {
  const uint64_t b = bucket_of(m, key);
  const ql_arraylist *l = m->buckets[b];
  if (l == nullptr) return nullptr;
  for (uint64_t i = 0; i < l->size; ++i) {
    ql_map_entry *e = entry_at(l, i);
    if (m->equals(e->key, key)) {
      if (bucket_out != nullptr) *bucket_out = b;
      if (index_out != nullptr) *index_out = i;
      return e;
    }
  }
  return nullptr;
}

// Takes entry i out of bucket b, freeing it and, when the bucket is left
// empty, the bucket's list. Returns the entry's contents.
ql_map_entry take_entry(ql_hashmap *m, uint64_t b, uint64_t i) noexcept {
  ql_arraylist *l = m->buckets[b];
  auto *e = reinterpret_cast<ql_map_entry *>(l->remove_at(l, i));
  const ql_map_entry copy = *e;
  m->free(e);
  if (l->size == 0) {
    ql_arraylist_destroy(l);
    m->buckets[b] = nullptr;
  }
  --m->size;
  return copy;
}

// Destroys every bucket list of `buckets`, and with free_entries their
// entries too.
void drop_buckets(ql_hashmap *m, ql_arraylist **buckets, uint64_t capacity, bool free_entries) noexcept {
  for (uint64_t b = 0; b < capacity; ++b) {
    ql_arraylist *l = buckets[b];
    if (l == nullptr) continue;
    if (free_entries) {
      for (uint64_t i = 0; i < l->size; ++i) m->free(entry_at(l, i));
    }
    ql_arraylist_destroy(l);
    buckets[b] = nullptr;
  }
}

// Appends entry e to bucket b of `buckets`, creating the list when needed.
bool append_entry(ql_hashmap *m, ql_arraylist **buckets, uint64_t b, ql_map_entry *e) noexcept {
  if (buckets[b] == nullptr) {
    buckets[b] = ql_arraylist_create(m->type, m->pool, 1);
    if (buckets[b] == nullptr) return false;
  }
  return buckets[b]->add(buckets[b], reinterpret_cast<uint64_t>(e));
}

// Doubles the bucket array. With a power-of-two capacity an entry of
// bucket b stays in b or moves to b + capacity, so each old list is split
// in place: the entries that stay keep their list, the movers go, in list
// order, to a list of their own (the old one itself when every entry
// moves). The result is the order a rebuild by re-putting every entry in
// view order gives. Every allocation happens before anything moves, so a
// failure leaves the map exactly as it was.
bool grow(ql_hashmap *m) noexcept {
  const uint64_t old_cap = m->capacity;
  const uint64_t capacity = old_cap * 2;
  if (capacity == 0 || ql_size_overflows(capacity, sizeof(ql_arraylist *))) return false;
  auto **buckets = static_cast<ql_arraylist **>(m->calloc(capacity, sizeof(ql_arraylist *)));
  if (buckets == nullptr) return false;
  for (uint64_t b = 0; b < old_cap; ++b) {  // lists for split buckets, sized to never grow
    const ql_arraylist *l = m->buckets[b];
    uint64_t movers = 0;
    for (uint64_t i = 0; l != nullptr && i < l->size; ++i) movers += (m->hash(entry_at(l, i)->key) & old_cap) != 0;
    if (movers == 0 || movers == l->size) continue;
    buckets[b + old_cap] = ql_arraylist_create(m->type, m->pool, movers);
    if (buckets[b + old_cap] == nullptr) {
      drop_buckets(m, buckets, capacity, false);
      m->free(buckets);
      return false;
    }
  }
  for (uint64_t b = 0; b < old_cap; ++b) {
    ql_arraylist *l = m->buckets[b];
    if (l == nullptr) continue;
    ql_arraylist *upper = buckets[b + old_cap];
    if (upper == nullptr) {  // nothing or everything moves: the list goes whole
      buckets[(m->hash(entry_at(l, 0)->key) & old_cap) != 0 ? b + old_cap : b] = l;
      continue;
    }
    uint64_t kept = 0;
    for (uint64_t i = 0; i < l->size; ++i) {
      const uint64_t e = l->elements[i];
      if ((m->hash(reinterpret_cast<ql_map_entry *>(e)->key) & old_cap) != 0) upper->elements[upper->size++] = e;
      else l->elements[kept++] = e;
    }
    l->size = kept;
    buckets[b] = l;
  }
  m->free(m->buckets);
  m->buckets = buckets;
  m->capacity = capacity;
  m->threshold = threshold_of(capacity);
  return true;
}

bool hashmap_is_empty(const ql_collection *c) noexcept { return static_cast<const ql_hashmap *>(c)->size == 0; }

uint64_t hashmap_get(ql_map *c, uint64_t key) noexcept {
  const ql_map_entry *e = find(as_map(c), key);
  return e != nullptr ? e->value : 0;
}

uint64_t hashmap_get_key(ql_map *c, uint64_t key) noexcept {
  const ql_map_entry *e = find(as_map(c), key);
  return e != nullptr ? e->key : 0;
}

// Grows first, before the key is looked for: even a refused put of a
// present key may double the map.
bool hashmap_put(ql_map *c, uint64_t key, uint64_t value) noexcept {
  ql_hashmap *m = as_map(c);
  if (m->size + 1 > m->threshold && !grow(m)) return false;
  const uint64_t b = bucket_of(m, key);
  ql_arraylist *l = m->buckets[b];
  if (l != nullptr) {
    for (uint64_t i = 0; i < l->size; ++i) {
      if (m->equals(entry_at(l, i)->key, key)) return false;
    }
  }
  auto *e = static_cast<ql_map_entry *>(m->malloc(sizeof(ql_map_entry)));
  if (e == nullptr) return false;
  *e = ql_map_entry{key, value};
  if (!append_entry(m, m->buckets, b, e)) {
    m->free(e);
    return false;
  }
  ++m->size;
  return true;
}

bool hashmap_update(ql_map *c, uint64_t key, uint64_t value) noexcept {
  ql_map_entry *e = find(as_map(c), key);
  if (e == nullptr) return false;
  e->value = value;
  return true;
}

uint64_t _hashmap_remove(ql_map *c, uint64_t key) noexcept {
  ql_hashmap *m = as_map(c);
  uint64_t b = 0, i = 0;
  if (find(m, key, &b, &i) == nullptr) return 0;
  return take_entry(m, b, i).value;
}

void hashmap_clear(ql_map *c) noexcept {
  ql_hashmap *m = as_map(c);
  drop_buckets(m, m->buckets, m->capacity, true);
  m->size = 0;
}

bool hashmap_contains_key(ql_map *c, uint64_t key) noexcept { return find(as_map(c), key) != nullptr; }

bool hashmap_contains_value(ql_map *c, uint64_t value) noexcept {
  ql_hashmap *m = as_map(c);
  for (uint64_t b = 0; b < m->capacity; ++b) {
    const ql_arraylist *l = m->buckets[b];
    for (uint64_t i = 0; l != nullptr && i < l->size; ++i) {
      if (m->equals(entry_at(l, i)->value, value)) return true;
    }
  }
  return false;
}

ql_hashmap_iter *view_state(ql_iterator *it) noexcept { return ql_iter_state<ql_hashmap_iter>(it); }

void hashmap_iterator_init(ql_iterator *it, ql_coll *view) noexcept {
  auto *st = ql_iter_start(it, ql_hashmap_iter{});
  ql_hashmap_iter_init(st, as_map(static_cast<ql_map_view *>(view)->map));
}

bool hashmap_iterator_has_next(ql_iterator *it) noexcept { return ql_hashmap_iter_has_next(view_state(it)); }

uint64_t hashmap_entry_iterator_next(ql_iterator *it) noexcept {
  ql_hashmap_iter *st = view_state(it);
  ql_hashmap_iter_advance(st);
  return reinterpret_cast<uint64_t>(&st->current);
}

uint64_t hashmap_key_iterator_next(ql_iterator *it) noexcept {
  ql_hashmap_iter *st = view_state(it);
  ql_hashmap_iter_advance(st);
  return st->current.key;
}

uint64_t hashmap_value_iterator_next(ql_iterator *it) noexcept {
  ql_hashmap_iter *st = view_state(it);
  ql_hashmap_iter_advance(st);
  return st->current.value;
}

uint64_t hashmap_iterator_remove(ql_iterator *it) noexcept {
  return reinterpret_cast<uint64_t>(ql_hashmap_iter_remove(view_state(it)));
}

const ql_iterator_ops hashmap_entry_iterator = {
    hashmap_iterator_init, hashmap_iterator_has_next, hashmap_entry_iterator_next, nullptr, hashmap_iterator_remove,
};
const ql_iterator_ops hashmap_key_iterator = {
    hashmap_iterator_init, hashmap_iterator_has_next, hashmap_key_iterator_next, nullptr, hashmap_iterator_remove,
};
const ql_iterator_ops hashmap_value_iterator = {
    hashmap_iterator_init, hashmap_iterator_has_next, hashmap_value_iterator_next, nullptr, hashmap_iterator_remove,
};

ql_map_view *create_view(ql_hashmap *m, const ql_iterator_ops *ops) noexcept {
  auto *v = static_cast<ql_map_view *>(m->calloc(1, sizeof(ql_map_view)));
  if (v != nullptr) {
    v->iterator = ops;
    v->map = m;
  }
  return v;
}

// Releases views, bucket array and object; free(NULL) is a no-op in every
// pool worth registering, but the views may be missing after a failed create.
void release_shell(ql_hashmap *m) noexcept {
  if (m->entry_set != nullptr) m->free(m->entry_set);
  if (m->key_set != nullptr) m->free(m->key_set);
  if (m->value_set != nullptr) m->free(m->value_set);
  if (m->buckets != nullptr) m->free(m->buckets);
  ql_map_destroy(m);
}

}  // namespace

void ql_hashmap_iter_init(ql_hashmap_iter *st, ql_hashmap *map) noexcept {
  *st = ql_hashmap_iter{map, 0, 0, {0, 0}};
  while (st->bucket < map->capacity && map->buckets[st->bucket] == nullptr) ++st->bucket;
}

bool ql_hashmap_iter_has_next(ql_hashmap_iter *st) noexcept {
  const ql_hashmap *m = st->map;
  if (st->bucket >= m->capacity) return false;
  const ql_arraylist *l = m->buckets[st->bucket];
  if (l != nullptr && l->size > st->pos) return true;
  // A bucket list that exists is never empty: the next one found has entries.
  for (++st->bucket; st->bucket < m->capacity; ++st->bucket) {
    if (m->buckets[st->bucket] != nullptr) {
      st->pos = 0;
      return true;
    }
  }
  return false;
}

void ql_hashmap_iter_advance(ql_hashmap_iter *st) noexcept {
  st->current = *entry_at(st->map->buckets[st->bucket], st->pos++);
}

ql_map_entry *ql_hashmap_iter_remove(ql_hashmap_iter *st) noexcept {
  ql_hashmap *m = st->map;
  if (st->pos == 0 || st->bucket >= m->capacity || m->buckets[st->bucket] == nullptr) return nullptr;
  --st->pos;
  st->current = take_entry(m, st->bucket, st->pos);
  return &st->current;
}

ql_hashmap *ql_hashmap_create(int32_t type, int32_t pool, uint64_t capacity) noexcept {
  uint64_t cap = 1;
  while (cap < capacity) {
    if (cap > (UINT64_MAX >> 1)) return nullptr;
    cap <<= 1;
  }
  if (ql_size_overflows(cap, sizeof(ql_arraylist *))) return nullptr;
  auto *m = static_cast<ql_hashmap *>(ql_map_create(type, pool, sizeof(ql_hashmap)));
  if (m == nullptr) return nullptr;
  m->capacity = cap;
  m->threshold = threshold_of(cap);
  m->buckets = static_cast<ql_arraylist **>(m->calloc(cap, sizeof(ql_arraylist *)));
  m->is_empty = hashmap_is_empty;
  m->get = hashmap_get;
  m->get_key = hashmap_get_key;
  m->put = hashmap_put;
  m->update = hashmap_update;
  m->remove = _hashmap_remove;
  m->clear = hashmap_clear;
  m->contains_key = hashmap_contains_key;
  m->contains_value = hashmap_contains_value;
  m->entry_set = create_view(m, &hashmap_entry_iterator);
  m->key_set = create_view(m, &hashmap_key_iterator);
  m->value_set = create_view(m, &hashmap_value_iterator);
  if (m->buckets == nullptr || m->entry_set == nullptr || m->key_set == nullptr || m->value_set == nullptr) {
    release_shell(m);
    return nullptr;
  }
  return m;
}

void ql_hashmap_destroy(ql_hashmap *map) noexcept {
  if (map == nullptr) return;
  drop_buckets(map, map->buckets, map->capacity, true);
  release_shell(map);
}
