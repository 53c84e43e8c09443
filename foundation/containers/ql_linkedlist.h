// ql_linkedlist: doubly linked list of 64-bit words, one pool-allocated node
// per element, with the list operations of ql_list (ql_collection.h) and
// deque operations at both ends. Index lookups walk from the head.
#pragma once

#include "foundation/containers/ql_collection.h"

struct ql_linkedlist_node {
  ql_linkedlist_node *prev;  // NULL at the head
  ql_linkedlist_node *next;  // NULL at the tail
  uint64_t element;
};

struct ql_linkedlist : ql_list {
  bool (*add_first)(ql_linkedlist *l, uint64_t x) noexcept;  // false: no memory
  bool (*add_last)(ql_linkedlist *l, uint64_t x) noexcept;   // as `add`
  uint64_t (*remove_first)(ql_linkedlist *l) noexcept;  // 0 when empty
  uint64_t (*remove_last)(ql_linkedlist *l) noexcept;   // 0 when empty
  uint64_t (*get_first)(ql_linkedlist *l) noexcept;     // 0 when empty
  uint64_t (*get_last)(ql_linkedlist *l) noexcept;      // 0 when empty
  void (*rotate)(ql_linkedlist *l) noexcept;  // head node moves to the tail
  ql_linkedlist_node *head;
  ql_linkedlist_node *tail;
};

// Allocates only the object; NULL when the type or pool is not registered
// or the allocation fails. `add_at` past the end appends.
ql_linkedlist *ql_linkedlist_create(int32_t type, int32_t pool) noexcept;
// Frees every node and the object, never the elements; NULL does nothing.
void ql_linkedlist_destroy(ql_linkedlist *list) noexcept;
// For a holder that keeps a node to reach its element again without a
// walk: links x in front of `before` (a node of this list, or NULL for the
// tail) and returns the new node, NULL when out of memory.
ql_linkedlist_node *ql_linkedlist_insert_before(ql_linkedlist *list, ql_linkedlist_node *before, uint64_t x) noexcept;
// Unlinks and frees a node of this list; returns its element.
uint64_t ql_linkedlist_unlink(ql_linkedlist *list, ql_linkedlist_node *n) noexcept;
