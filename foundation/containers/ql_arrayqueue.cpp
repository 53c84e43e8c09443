// Array queue: a ring of capacity + 1 slots, so that head == tail means
// empty and tail + 1 == head means full without a separate flag. The slot
// array is allocated at creation and replaced only by `resize`; nothing on
// the enqueue / dequeue path allocates.
#include "foundation/containers/ql_arrayqueue.h"

#include "foundation/containers/ql_private.h"

namespace {

ql_arrayqueue *as_queue(ql_coll *c) noexcept { return static_cast<ql_arrayqueue *>(c); }

// Slot arithmetic without a division on the hot path.
uint64_t step(const ql_arrayqueue *q, uint64_t slot) noexcept { return slot + 1 == q->slot_count ? 0 : slot + 1; }
uint64_t step_back(const ql_arrayqueue *q, uint64_t slot) noexcept { return slot == 0 ? q->slot_count - 1 : slot - 1; }
uint64_t slot_of(const ql_arrayqueue *q, uint64_t position) noexcept {
  const uint64_t s = q->head + position;  // position < slot_count
  return s >= q->slot_count ? s - q->slot_count : s;
}

bool arrayqueue_enqueue(ql_coll *c, uint64_t x) noexcept {
  ql_arrayqueue *q = as_queue(c);
  const uint64_t next = step(q, q->tail);
  if (next == q->head) return false;
  q->slots[q->tail] = x;
  q->tail = next;
  ++q->size;
  return true;
}

uint64_t arrayqueue_dequeue(ql_arrayqueue *q) noexcept {
  if (q->head == q->tail) return 0;
  const uint64_t x = q->slots[q->head];
  q->head = step(q, q->head);
  --q->size;
  return x;
}

void arrayqueue_clear(ql_coll *c) noexcept {
  ql_arrayqueue *q = as_queue(c);
  q->head = q->tail;
  q->size = 0;
}

// Positions outside 0..size-1 read and write nothing rather than reaching
// stale slots.
uint64_t arrayqueue_get(ql_arrayqueue *q, int32_t position) noexcept {
  if (position < 0 || static_cast<uint64_t>(position) >= q->size) return 0;
  return q->slots[slot_of(q, static_cast<uint64_t>(position))];
}

uint64_t arrayqueue_set(ql_arrayqueue *q, int32_t position, uint64_t x) noexcept {
  if (position < 0 || static_cast<uint64_t>(position) >= q->size) return 0;
  uint64_t &slot = q->slots[slot_of(q, static_cast<uint64_t>(position))];
  const uint64_t old = slot;
  slot = x;
  return old;
}

uint64_t arrayqueue_peek(ql_arrayqueue *q) noexcept { return q->size == 0 ? 0 : q->slots[q->head]; }

bool arrayqueue_is_available(ql_arrayqueue *q) noexcept { return step(q, q->tail) != q->head; }

bool arrayqueue_resize(ql_arrayqueue *q, uint64_t capacity, ql_arrayqueue_drop_fn drop) noexcept {
  if (capacity == 0 || capacity == q->slot_count - 1) return false;
  if (capacity == UINT64_MAX || ql_size_overflows(capacity + 1, sizeof(uint64_t))) return false;
  auto *slots = static_cast<uint64_t *>(q->malloc((capacity + 1) * sizeof(uint64_t)));
  if (slots == nullptr) return false;
  while (q->size > capacity) {  // shrinking drops the oldest
    if (drop != nullptr) drop(q->slots[q->head]);
    q->head = step(q, q->head);
    --q->size;
  }
  for (uint64_t i = 0; i < q->size; ++i) slots[i] = q->slots[slot_of(q, i)];
  q->free(q->slots);
  q->slots = slots;
  q->slot_count = capacity + 1;
  q->head = 0;
  q->tail = q->size;
  return true;
}

// p counts the elements already returned, from the oldest.
struct arrayqueue_iter {
  ql_arrayqueue *queue;
  uint64_t p;
};

void arrayqueue_iterator_init(ql_iterator *it, ql_coll *c) noexcept { ql_iter_start(it, arrayqueue_iter{as_queue(c), 0}); }

bool arrayqueue_iterator_has_next(ql_iterator *it) noexcept {
  const auto *st = ql_iter_state<arrayqueue_iter>(it);
  return st->p < st->queue->size;
}

uint64_t arrayqueue_iterator_next(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<arrayqueue_iter>(it);
  if (st->p >= st->queue->size) return 0;
  return st->queue->slots[slot_of(st->queue, st->p++)];
}

// Inserts x just before the element returned last, shifting that element
// and the later ones one slot toward the tail. Refused before any `next`.
bool arrayqueue_iterator_add(ql_iterator *it, uint64_t x) noexcept {
  auto *st = ql_iter_state<arrayqueue_iter>(it);
  ql_arrayqueue *q = st->queue;
  if (st->p == 0 || st->p > q->size || step(q, q->tail) == q->head) return false;
  uint64_t to = q->tail;
  for (uint64_t pos = q->size; pos > st->p - 1; --pos) {
    const uint64_t from = step_back(q, to);
    q->slots[to] = q->slots[from];
    to = from;
  }
  q->slots[to] = x;
  q->tail = step(q, q->tail);
  ++q->size;
  ++st->p;
  return true;
}

// Removes the element returned last, shifting the later ones one slot
// toward the head. Returns 0, nothing changed, before any `next`.
uint64_t arrayqueue_iterator_remove(ql_iterator *it) noexcept {
  auto *st = ql_iter_state<arrayqueue_iter>(it);
  ql_arrayqueue *q = st->queue;
  if (st->p == 0 || st->p > q->size) return 0;
  uint64_t to = slot_of(q, st->p - 1);
  const uint64_t x = q->slots[to];
  for (uint64_t pos = st->p; pos < q->size; ++pos) {
    const uint64_t from = step(q, to);
    q->slots[to] = q->slots[from];
    to = from;
  }
  q->tail = step_back(q, q->tail);
  --q->size;
  --st->p;
  return x;
}

const ql_iterator_ops arrayqueue_iterator = {
    arrayqueue_iterator_init, arrayqueue_iterator_has_next, arrayqueue_iterator_next,
    arrayqueue_iterator_add,  arrayqueue_iterator_remove,
};

}  // namespace

ql_arrayqueue *ql_arrayqueue_create(int32_t type, int32_t pool, uint64_t capacity) noexcept {
  if (capacity == 0 || capacity == UINT64_MAX || ql_size_overflows(capacity + 1, sizeof(uint64_t))) return nullptr;
  auto *q = static_cast<ql_arrayqueue *>(ql_queue_create(type, pool, sizeof(ql_arrayqueue)));
  if (q == nullptr) return nullptr;
  q->head = 0;
  q->tail = 0;
  q->slot_count = capacity + 1;
  q->iterator = &arrayqueue_iterator;
  q->slots = static_cast<uint64_t *>(q->malloc(q->slot_count * sizeof(uint64_t)));
  if (q->slots == nullptr) {
    ql_queue_destroy(q);
    return nullptr;
  }
  q->contains = nullptr;
  q->add = arrayqueue_enqueue;
  q->remove = nullptr;
  q->clear = arrayqueue_clear;
  q->enqueue = arrayqueue_enqueue;
  q->dequeue = arrayqueue_dequeue;
  q->get = arrayqueue_get;
  q->set = arrayqueue_set;
  q->peek = arrayqueue_peek;
  q->is_available = arrayqueue_is_available;
  q->resize = arrayqueue_resize;
  return q;
}

void ql_arrayqueue_destroy(ql_arrayqueue *queue) noexcept {
  if (queue == nullptr) return;
  queue->free(queue->slots);
  ql_queue_destroy(queue);
}
