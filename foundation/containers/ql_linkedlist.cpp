// Doubly linked list: one node per element from the list's pool; every
// insertion is "link after a node" or "link before the head", every removal
// one unlink, so head, tail and size change in one place each.
#include "foundation/containers/ql_linkedlist.h"

#include "foundation/containers/ql_private.h"

namespace {

using node = ql_linkedlist_node;

// The two overloads let both the collection and the list interface pointers be cast without
// ambiguity, since the list type derives from both.
ql_linkedlist *as_list(ql_coll *c) noexcept { return static_cast<ql_linkedlist *>(c); }
ql_linkedlist *as_list(ql_list *c) noexcept { return static_cast<ql_linkedlist *>(c); }

// Takes the node from the list's own allocator and clears both links. NULL on allocation failure
// reaches callers before anything is linked, so a failed insert leaves the list untouched.
node *new_node(ql_linkedlist *l, uint64_t x) noexcept {
  auto *n = static_cast<node *>(l->malloc(sizeof(node)));
  if (n != nullptr) *n = node{nullptr, nullptr, x};
  return n;
}

// When the list was empty, the same node also becomes the tail. This keeps head and tail either
// both NULL or both set.
void link_first(ql_linkedlist *l, node *n) noexcept {
  n->prev = nullptr;
  n->next = l->head;
  if (l->head != nullptr) l->head->prev = n;
  else l->tail = n;
  l->head = n;
  ++l->size;
}

// `after` NULL links at the head.
void link_after(ql_linkedlist *l, node *after, node *n) noexcept {
  // add_last passes the tail, which is NULL on an empty list, so appending to an empty list also
  // ends up here.
  if (after == nullptr) {
    link_first(l, n);
    return;
  }
  n->prev = after;
  n->next = after->next;
  // A NULL follower means `after` was the tail, so the new node takes over that role.
  if (after->next != nullptr) after->next->prev = n;
  else l->tail = n;
  after->next = n;
  ++l->size;
}

// Works for a node in any position: a NULL prev marks the head and a NULL next marks the tail, so
// unlinking the only node sets both ends to NULL. The element is read before the node is freed;
// the element itself is never freed.
uint64_t unlink(ql_linkedlist *l, node *n) noexcept {
  if (n->prev != nullptr) n->prev->next = n->next;
  else l->head = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  else l->tail = n->prev;
  --l->size;
  const uint64_t x = n->element;
  l->free(n);
  return x;
}

// Any index at or past size gives NULL, which every indexed operation turns into 0 or a refusal.
// Otherwise it takes `index` steps from the head; for example, index 2 on [a, b, c] steps twice
// and stops at c.
node *node_at(ql_linkedlist *l, uint64_t index) noexcept {
  if (index >= l->size) return nullptr;
  node *n = l->head;
  while (index-- > 0) n = n->next;
  return n;
}

// Compares with the list's `equals` function, so string lists match by text, and returns the
// position of the first equal element.
int32_t linkedlist_index_of(ql_list *c, uint64_t x) noexcept {
  ql_linkedlist *l = as_list(c);
  int32_t i = 0;
  for (node *n = l->head; n != nullptr; n = n->next, ++i) {
    if (l->equals(n->element, x)) return i;
  }
  return -1;
}

// Goes through the `index_of` slot, so it depends on that slot being set at creation.
bool linkedlist_contains(ql_coll *c, uint64_t x) noexcept {
  ql_linkedlist *l = as_list(c);
  return l->index_of(l, x) != -1;
}

bool linkedlist_add_last(ql_linkedlist *l, uint64_t x) noexcept {
  node *n = new_node(l, x);
  if (n == nullptr) return false;
  link_after(l, l->tail, n);
  return true;
}

bool linkedlist_add(ql_coll *c, uint64_t x) noexcept { return linkedlist_add_last(as_list(c), x); }

// Unlinks only the first equal element; for example, [4, 5, 4] minus 4 gives [5, 4].
bool linkedlist_remove(ql_coll *c, uint64_t x) noexcept {
  ql_linkedlist *l = as_list(c);
  for (node *n = l->head; n != nullptr; n = n->next) {
    if (l->equals(n->element, x)) {
      unlink(l, n);
      return true;
    }
  }
  return false;
}

// Empties the list by repeated head removal through the `remove_first` slot, freeing each node but
// not the elements.
void linkedlist_clear(ql_coll *c) noexcept {
  ql_linkedlist *l = as_list(c);
  while (l->size != 0) l->remove_first(l);
}

uint64_t linkedlist_get(ql_list *c, uint64_t index) noexcept {
  node *n = node_at(as_list(c), index);
  return n != nullptr ? n->element : 0;
}

// Returns the stored element, not the probe, which matters when equal strings live at different
// addresses. It returns 0 when the element is absent, the same value as a stored 0.
uint64_t linkedlist_get_by_element(ql_list *c, uint64_t x) noexcept {
  const int32_t i = c->index_of(c, x);
  return i < 0 ? 0 : c->get(c, static_cast<uint64_t>(i));
}

uint64_t linkedlist_set(ql_list *c, uint64_t index, uint64_t x) noexcept {
  node *n = node_at(as_list(c), index);
  if (n == nullptr) return 0;
  const uint64_t old = n->element;
  n->element = x;
  return old;
}

uint64_t linkedlist_remove_at(ql_list *c, uint64_t index) noexcept {
  ql_linkedlist *l = as_list(c);
  node *n = node_at(l, index);
  return n != nullptr ? unlink(l, n) : 0;
}

// Past the end appends (unlike the array list, which refuses).
bool linkedlist_add_at(ql_list *c, uint64_t index, uint64_t x) noexcept {
  ql_linkedlist *l = as_list(c);
  node *n = new_node(l, x);
  if (n == nullptr) return false;
  // Otherwise it links after the node at index - 1; for example, add_at(2, 9) on [1, 2, 3] links
  // after 2 and gives [1, 2, 9, 3]. Any index at or past size links after the tail.
  if (index == 0) link_first(l, n);
  else if (index >= l->size) link_after(l, l->tail, n);
  else link_after(l, node_at(l, index - 1), n);
  return true;
}

bool linkedlist_add_first(ql_linkedlist *l, uint64_t x) noexcept {
  node *n = new_node(l, x);
  if (n == nullptr) return false;
  link_first(l, n);
  return true;
}

// Each of these returns 0 on an empty list, the same value as a stored 0.
uint64_t linkedlist_remove_first(ql_linkedlist *l) noexcept { return l->head != nullptr ? unlink(l, l->head) : 0; }
uint64_t linkedlist_remove_last(ql_linkedlist *l) noexcept { return l->tail != nullptr ? unlink(l, l->tail) : 0; }
uint64_t linkedlist_get_first(ql_linkedlist *l) noexcept { return l->head != nullptr ? l->head->element : 0; }
uint64_t linkedlist_get_last(ql_linkedlist *l) noexcept { return l->tail != nullptr ? l->tail->element : 0; }

// Moves the head to the tail by relinking only, with no allocation and no change of size: [1, 2,
// 3] becomes [2, 3, 1]. Without the early return, a single node's NULL `next` would become the
// head and be dereferenced.
void linkedlist_rotate(ql_linkedlist *l) noexcept {
  node *h = l->head;
  node *t = l->tail;
  if (h == t) return;  // empty or a single node
  l->head = h->next;
  l->head->prev = nullptr;
  t->next = h;
  h->prev = t;
  h->next = nullptr;
  l->tail = h;
}

// `last` is the node `next` returned last (NULL at the start and after a
// remove), `cursor` the node `next` returns. `removed` tells the two NULL
// cases apart for `add`.
struct linkedlist_iter {
  ql_linkedlist *list;
  node *last;
  node *cursor;
  bool removed;
};

// The cursor starts at the head. All state lives inside the caller's iterator, so nothing is
// allocated.
void linkedlist_iterator_init(ql_iterator *it, ql_coll *c) noexcept {
  ql_linkedlist *l = as_list(c);
  ql_iter_start(it, linkedlist_iter{l, nullptr, l->head, false});
}

bool linkedlist_iterator_has_next(ql_iterator *it) noexcept { return ql_iter_state<linkedlist_iter>(it)->cursor != nullptr; }

// Past the end it returns 0 and leaves the state as it was. Clearing `removed` makes a following
// add link after the node just returned.
uint64_t linkedlist_iterator_next(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<linkedlist_iter>(it);
  if (st->cursor == nullptr) return 0;
  st->last = st->cursor;
  st->cursor = st->cursor->next;
  st->removed = false;
  return st->last->element;
}

// After `next`: right after the node it returned, which the new node then
// replaces as `last`. Before any `next`: at the head. Right after `remove`:
// where the removed node stood, in front of the cursor. The iteration never
// returns the new element.
bool linkedlist_iterator_add(ql_iterator *it, uint64_t x) noexcept {
  auto *st = ql_iter_state<linkedlist_iter>(it);
  ql_linkedlist *l = st->list;
  node *n = new_node(l, x);
  if (n == nullptr) return false;
  if (st->last != nullptr) {
    link_after(l, st->last, n);
    // Moving `last` onto the new node keeps successive adds in order. A following remove takes the
    // added node, not the one `next` returned.
    st->last = n;
  } else if (!st->removed) {
    // Each add before the first `next` links at the head, so adding 10 and then 11 gives [11, 10,
    // ...].
    link_first(l, n);
  } else {
    // The cursor is the removed node's follower, so its prev is the node that stood before the
    // removed one; NULL there links at the head. A NULL cursor means the removed node was the
    // tail. A second add lands after the first, since the cursor's prev is now the first new node.
    link_after(l, st->cursor != nullptr ? st->cursor->prev : l->tail, n);
  }
  return true;
}

// Removes only the node in `last`. With `last` NULL it returns 0 and changes nothing, so a second
// remove without a `next` in between does nothing. The cursor already points at the follower and
// stays put.
uint64_t linkedlist_iterator_remove(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<linkedlist_iter>(it);
  if (st->last == nullptr) return 0;
  const uint64_t x = unlink(st->list, st->last);
  st->last = nullptr;
  st->removed = true;
  return x;
}

const ql_iterator_ops linkedlist_iterator = {
    linkedlist_iterator_init, linkedlist_iterator_has_next, linkedlist_iterator_next,
    linkedlist_iterator_add,  linkedlist_iterator_remove,
};

}  // namespace

// contains, clear and get_by_element call back through the index_of, remove_first and get slots,
// so every slot is filled before the list is returned.
ql_linkedlist *ql_linkedlist_create(int32_t type, int32_t pool) noexcept {
  auto *l = static_cast<ql_linkedlist *>(ql_list_create(type, pool, sizeof(ql_linkedlist)));
  if (l == nullptr) return nullptr;
  l->head = nullptr;
  l->tail = nullptr;
  l->iterator = &linkedlist_iterator;
  l->contains = linkedlist_contains;
  l->add = linkedlist_add;
  l->remove = linkedlist_remove;
  l->clear = linkedlist_clear;
  l->get = linkedlist_get;
  l->get_by_element = linkedlist_get_by_element;
  l->set = linkedlist_set;
  l->remove_at = linkedlist_remove_at;
  l->add_at = linkedlist_add_at;
  l->index_of = linkedlist_index_of;
  l->add_first = linkedlist_add_first;
  l->add_last = linkedlist_add_last;
  l->remove_first = linkedlist_remove_first;
  l->remove_last = linkedlist_remove_last;
  l->get_first = linkedlist_get_first;
  l->get_last = linkedlist_get_last;
  l->rotate = linkedlist_rotate;
  return l;
}

// Unlinks node by node from the head, then releases the object.
void ql_linkedlist_destroy(ql_linkedlist *list) noexcept {
  if (list == nullptr) return;
  while (list->size != 0) list->remove_first(list);
  ql_list_destroy(list);
}

// Links after before->prev. A NULL `before` links after the tail, and the head as `before` has a
// NULL prev, so it links at the head. The returned node lets the caller unlink it later without a
// walk.
ql_linkedlist_node *ql_linkedlist_insert_before(ql_linkedlist *list, ql_linkedlist_node *before, uint64_t x) noexcept {
  node *n = new_node(list, x);
  if (n != nullptr) link_after(list, before != nullptr ? before->prev : list->tail, n);
  return n;
}

// The node is freed, so the caller must not use its pointer afterwards.
uint64_t ql_linkedlist_unlink(ql_linkedlist *list, ql_linkedlist_node *n) noexcept { return unlink(list, n); }
