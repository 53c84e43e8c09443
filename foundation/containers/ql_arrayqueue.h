// ql_arrayqueue: bounded FIFO of 64-bit words in a ring of capacity + 1
// slots. Enqueue into a full queue fails and changes nothing; the queue
// grows or shrinks only through `resize`. `contains` and `remove` (of
// ql_coll) are not offered (NULL); `add` enqueues.
#pragma once

#include "foundation/containers/ql_collection.h"

struct ql_arrayqueue;
using ql_arrayqueue_drop_fn = void (*)(uint64_t element);

struct ql_arrayqueue : ql_coll {
  // false, nothing changed, when full
  bool (*enqueue)(ql_coll *q, uint64_t x) noexcept;
  uint64_t (*dequeue)(ql_arrayqueue *q) noexcept;  // oldest, or 0 when empty
  // Element at position (0 = oldest); 0 when position is not below `size`.
  uint64_t (*get)(ql_arrayqueue *q, int32_t position) noexcept;
  // Stores x at position and returns the word replaced; 0, nothing stored,
  // when position is not below `size`.
  uint64_t (*set)(ql_arrayqueue *q, int32_t position, uint64_t x) noexcept;
  uint64_t (*peek)(ql_arrayqueue *q) noexcept;  // oldest left in place, or 0
  bool (*is_available)(ql_arrayqueue *q) noexcept;  // not full
  // New capacity; when it is smaller than `size` the oldest elements are
  // handed to drop (oldest first, drop may be NULL). false, nothing changed,
  // for 0, the current capacity, or no memory.
  bool (*resize)(ql_arrayqueue *q, uint64_t capacity, ql_arrayqueue_drop_fn drop) noexcept;
  uint64_t head;        // slot of the oldest element
  uint64_t tail;        // slot the next element goes to
  uint64_t slot_count;  // capacity + 1
  uint64_t *slots;
};

// NULL for capacity 0, an unregistered type or pool, or no memory.
ql_arrayqueue *ql_arrayqueue_create(int32_t type, int32_t pool, uint64_t capacity) noexcept;
// Releases the slots and the object, never the elements; NULL does nothing.
void ql_arrayqueue_destroy(ql_arrayqueue *queue) noexcept;
