// Array list: one contiguous array that doubles when an insertion finds it
// full. Removal and insertion shift the tail of the array so the order is
// kept; nothing ever shrinks the array.
#include "foundation/containers/ql_arraylist.h"

#include <cstring>

#include "foundation/containers/ql_private.h"

namespace {

ql_arraylist *as_list(ql_coll *c) noexcept { return static_cast<ql_arraylist *>(c); }

// Makes room for one more element; false (list unchanged) when out of memory.
bool ensure_room(ql_arraylist *l) noexcept {
  // Grows only when full, doubling the capacity; for example, capacity 4 with size 4 becomes 8.
  // Create keeps the capacity at least 1, so doubling grows it. The byte count is checked for
  // overflow before realloc, and on failure the old buffer stays in place.
  if (l->size < l->capacity) return true;
  const uint64_t cap = l->capacity * 2;
  if (ql_size_overflows(cap, sizeof(uint64_t))) return false;
  auto *grown = static_cast<uint64_t *>(l->realloc(l->elements, cap * sizeof(uint64_t)));
  if (grown == nullptr) return false;
  l->elements = grown;
  l->capacity = cap;
  return true;
}

void close_gap(ql_arraylist *l, uint64_t index) noexcept {
  // Requires index < size. Shifts the size - index - 1 later elements one slot left, so removing
  // index 1 of 5 moves 3 elements.
  std::memmove(l->elements + index, l->elements + index + 1, (l->size - index - 1) * sizeof(uint64_t));
  --l->size;
}

int32_t arraylist_index_of(ql_list *c, uint64_t x) noexcept {
  ql_arraylist *l = static_cast<ql_arraylist *>(c);
  // Linear scan using the list's own equals hook. The first match wins, its index is narrowed to
  // int32_t, and -1 means none.
  for (uint64_t i = 0; i < l->size; ++i) {
    if (l->equals(l->elements[i], x)) return static_cast<int32_t>(i);
  }
  return -1;
}

bool arraylist_contains(ql_coll *c, uint64_t x) noexcept {
  ql_arraylist *l = as_list(c);
  // Goes through the index_of pointer rather than the local function, so a replaced index_of also
  // changes contains, remove and get_by_element.
  return l->index_of(l, x) != -1;
}

bool arraylist_add(ql_coll *c, uint64_t x) noexcept {
  ql_arraylist *l = as_list(c);
  if (!ensure_room(l)) return false;
  l->elements[l->size++] = x;
  return true;
}

bool arraylist_remove(ql_coll *c, uint64_t x) noexcept {
  ql_arraylist *l = as_list(c);
  // Removes only the first equal element; later duplicates stay.
  const int32_t i = l->index_of(l, x);
  if (i < 0) return false;
  close_gap(l, static_cast<uint64_t>(i));
  return true;
}

// Resets only the count: the array keeps its capacity, and old values remain until overwritten.
void arraylist_clear(ql_coll *c) noexcept { c->size = 0; }

uint64_t arraylist_get(ql_list *c, uint64_t index) noexcept {
  ql_arraylist *l = static_cast<ql_arraylist *>(c);
  // An index past the end gives 0, which a caller cannot tell from a stored 0.
  return index < l->size ? l->elements[index] : 0;
}

uint64_t arraylist_get_by_element(ql_list *c, uint64_t x) noexcept {
  const int32_t i = c->index_of(c, x);
  // Returns the stored element that equals x, which under a custom equals need not be x itself.
  return i < 0 ? 0 : c->get(c, static_cast<uint64_t>(i));
}

uint64_t arraylist_set(ql_list *c, uint64_t index, uint64_t x) noexcept {
  ql_arraylist *l = static_cast<ql_arraylist *>(c);
  // Out of range nothing changes and 0 comes back; otherwise the old value is returned.
  if (index >= l->size) return 0;
  const uint64_t old = l->elements[index];
  l->elements[index] = x;
  return old;
}

uint64_t arraylist_remove_at(ql_list *c, uint64_t index) noexcept {
  ql_arraylist *l = static_cast<ql_arraylist *>(c);
  if (index >= l->size) return 0;
  const uint64_t old = l->elements[index];
  close_gap(l, index);
  return old;
}

bool arraylist_add_at(ql_list *c, uint64_t index, uint64_t x) noexcept {
  ql_arraylist *l = static_cast<ql_arraylist *>(c);
  // index == size appends. Room is ensured before the tail moves right by one, so a failed growth
  // leaves the list untouched.
  if (index > l->size || !ensure_room(l)) return false;
  std::memmove(l->elements + index + 1, l->elements + index, (l->size - index) * sizeof(uint64_t));
  l->elements[index] = x;
  ++l->size;
  return true;
}

// The cursor counts the elements already returned.
struct arraylist_iter {
  ql_arraylist *list;
  uint64_t cursor;
};

void arraylist_iterator_init(ql_iterator *it, ql_coll *c) noexcept { ql_iter_start(it, arraylist_iter{as_list(c), 0}); }

bool arraylist_iterator_has_next(ql_iterator *it) noexcept {
  const auto *st = ql_iter_state<arraylist_iter>(it);
  return st->cursor < st->list->size;
}

uint64_t arraylist_iterator_next(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<arraylist_iter>(it);
  if (st->cursor >= st->list->size) return 0;
  return st->list->elements[st->cursor++];
}

// Inserts after the element returned last; the iteration does not return it.
bool arraylist_iterator_add(ql_iterator *it, uint64_t x) noexcept {
  auto *st = ql_iter_state<arraylist_iter>(it);
  if (!st->list->add_at(st->list, st->cursor, x)) return false;
  ++st->cursor;
  return true;
}

uint64_t arraylist_iterator_remove(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<arraylist_iter>(it);
  // Removes the element returned last, at cursor - 1, and steps the cursor back so the element
  // that slid into that slot is still returned. With nothing returned yet, it returns 0.
  if (st->cursor == 0 || st->cursor > st->list->size) return 0;
  --st->cursor;
  return st->list->remove_at(st->list, st->cursor);
}

const ql_iterator_ops arraylist_iterator = {
    arraylist_iterator_init, arraylist_iterator_has_next, arraylist_iterator_next,
    arraylist_iterator_add,  arraylist_iterator_remove,
};

}  // namespace

ql_arraylist *ql_arraylist_create(int32_t type, int32_t pool, uint64_t capacity) noexcept {
  // Capacity 0 becomes 1 so ensure_room has something to double, and the element byte count is
  // checked for overflow before any allocation.
  if (capacity == 0) capacity = 1;
  if (ql_size_overflows(capacity, sizeof(uint64_t))) return nullptr;
  // The base is created with the full ql_arraylist size, and its malloc hook then allocates the
  // element array. If that allocation fails, the half-built list is released through
  // ql_list_destroy.
  auto *l = static_cast<ql_arraylist *>(ql_list_create(type, pool, sizeof(ql_arraylist)));
  if (l == nullptr) return nullptr;
  l->capacity = capacity;
  l->iterator = &arraylist_iterator;
  l->elements = static_cast<uint64_t *>(l->malloc(capacity * sizeof(uint64_t)));
  if (l->elements == nullptr) {
    ql_list_destroy(l);
    return nullptr;
  }
  l->contains = arraylist_contains;
  l->add = arraylist_add;
  l->remove = arraylist_remove;
  l->clear = arraylist_clear;
  l->get = arraylist_get;
  l->get_by_element = arraylist_get_by_element;
  l->set = arraylist_set;
  l->remove_at = arraylist_remove_at;
  l->add_at = arraylist_add_at;
  l->index_of = arraylist_index_of;
  return l;
}

void ql_arraylist_destroy(ql_arraylist *list) noexcept {
  if (list == nullptr) return;
  // The element array goes through the list's own free hook before ql_list_destroy releases the
  // list that holds the hook.
  list->free(list->elements);
  ql_list_destroy(list);
}
