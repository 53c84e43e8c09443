// Array list and linked list: a random walk against std::vector for both
// kinds, then the cases a walk rarely reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_linkedlist.h"
#include "foundation/containers/ql_test_support.h"

using ql_test::elements;
using ql_test::word;

namespace {

// Chooses which implementation the parameterized tests build.
enum class Kind { Array, Linked };

// The array list starts at capacity 1, so the walk makes it grow from its first adds.
ql_list *make_list(Kind k, int32_t type = QL_TYPE_UINT64, int32_t pool = 0) {
  if (k == Kind::Array) return ql_arraylist_create(type, pool, 1);
  return ql_linkedlist_create(type, pool);
}

// Casts back to the concrete type, because each kind has its own destroy function.
void destroy_list(Kind k, ql_list *l) {
  if (k == Kind::Array) ql_arraylist_destroy(static_cast<ql_arraylist *>(l));
  else ql_linkedlist_destroy(static_cast<ql_linkedlist *>(l));
}

// Destroys the list even when a failed ASSERT leaves the test early. Copying is deleted so one
// list is never destroyed twice.
struct ListHolder {
  Kind kind;
  ql_list *list;
  explicit ListHolder(Kind k, int32_t type = QL_TYPE_UINT64) : kind(k), list(make_list(k, type)) {}
  ~ListHolder() { destroy_list(kind, list); }
  ListHolder(const ListHolder &) = delete;
  ListHolder &operator=(const ListHolder &) = delete;
};

// Reads only through `get`, so it checks indexed access independently of the iterator.
std::vector<uint64_t> by_index(ql_list *l) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < l->size; ++i) out.push_back(l->get(l, i));
  return out;
}

// Compares size, emptiness, indexed reads and iteration order against the model. It uses ASSERTs,
// so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop at the first mismatch.
void check_list(ql_list *l, const std::vector<uint64_t> &model) {
  ASSERT_EQ(model.size(), l->size);
  ASSERT_EQ(model.empty(), l->is_empty(l));
  ASSERT_EQ(model, by_index(l));
  ASSERT_EQ(model, elements(l));
}

class ListKinds : public ::testing::TestWithParam<Kind> {};

// Walks through every operation, including iteration with add and remove,
// on small values so that duplicates and the value 0 occur often.
TEST_P(ListKinds, RandomWalkMatchesVector) {
  const Kind kind = GetParam();
  for (uint32_t seed : ql_test::seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("list random walk seed %u\n", seed);
    std::mt19937 rng(seed);
    ListHolder h(kind);
    ql_list *l = h.list;
    auto *ll = static_cast<ql_linkedlist *>(l);
    std::vector<uint64_t> model;
    // Values 0 to 11 make duplicates and stored zeros frequent.
    auto value = [&] { return static_cast<uint64_t>(rng() % 12); };
    // `extra` reaches past the end so out-of-range cases occur; for example, with 3 elements,
    // index(2) draws 0 to 5.
    auto index = [&](uint64_t extra) { return static_cast<uint64_t>(rng() % (model.size() + 1 + extra)); };
    for (int step = 0; step < 3000; ++step) {
      const uint64_t x = value();
      const auto find = std::find(model.begin(), model.end(), x);
      const int32_t expect_index = find == model.end() ? -1 : static_cast<int32_t>(find - model.begin());
      // Cases 12 to 17 use deque operations that only the linked list has, so only the linked kind
      // draws from 18 cases.
      switch (rng() % (kind == Kind::Linked ? 18 : 12)) {
        case 0:
        case 1:
          ASSERT_TRUE(l->add(l, x));
          model.push_back(x);
          break;
        case 2: {
          // index(2) can exceed size by one. The array list must refuse that, while the linked
          // list appends, so the model clamps the index to its size.
          const uint64_t i = index(2);
          const bool accepted = l->add_at(l, i, x);
          if (kind == Kind::Array) {
            ASSERT_EQ(i <= model.size(), accepted);
            if (accepted) model.insert(model.begin() + static_cast<long>(i), x);
          } else {
            ASSERT_TRUE(accepted);  // past the end appends
            model.insert(model.begin() + static_cast<long>(std::min<uint64_t>(i, model.size())), x);
          }
          break;
        }
        case 3:
          // `find` points at the first equal value, matching the list's remove of the first
          // duplicate.
          ASSERT_EQ(expect_index >= 0, l->remove(l, x));
          if (expect_index >= 0) model.erase(find);
          break;
        case 4: {
          const uint64_t i = index(1);
          const uint64_t got = l->remove_at(l, i);
          if (i < model.size()) {
            ASSERT_EQ(model[i], got);
            model.erase(model.begin() + static_cast<long>(i));
          } else {
            ASSERT_EQ(0u, got);
          }
          break;
        }
        case 5: {
          const uint64_t i = index(1);
          const uint64_t got = l->set(l, i, x);
          if (i < model.size()) {
            ASSERT_EQ(model[i], got);
            model[i] = x;
          } else {
            ASSERT_EQ(0u, got);
          }
          break;
        }
        case 6:
          ASSERT_EQ(expect_index, l->index_of(l, x));
          ASSERT_EQ(expect_index >= 0, l->contains(l, x));
          ASSERT_EQ(expect_index >= 0 ? x : 0, l->get_by_element(l, x));
          break;
        case 7:
          // Clearing only one draw in twenty lets the list grow long enough for iteration and
          // indexing to matter.
          if (rng() % 20 == 0) {
            l->clear(l);
            model.clear();
          }
          break;
        case 8:
        case 9:
        case 10:
        case 11: {  // iteration with add and remove through the iterator
          ql_iterator it;
          l->iterator->init(&it, l);
          size_t pos = 0;  // model index of the element `next` returns
          while (l->iterator->has_next(&it)) {
            ASSERT_LT(pos, model.size());
            ASSERT_EQ(model[pos], l->iterator->next(&it));
            const uint32_t r = rng() % 6;
            // The removed element's follower moves to `pos`, so `pos` stays. An add right after
            // the remove lands at `pos`, and iteration skips it, so `pos` moves past it.
            if (r == 0) {
              ASSERT_EQ(model[pos], l->iterator->remove(&it));
              model.erase(model.begin() + static_cast<long>(pos));
              if (rng() % 2 == 0) {  // add where the removed one stood
                ASSERT_TRUE(l->iterator->add(&it, x));
                model.insert(model.begin() + static_cast<long>(pos), x);
                ++pos;
              }
            } else if (r == 1) {
              // The new element goes right after the returned one and is never returned, so `pos`
              // skips both.
              ASSERT_TRUE(l->iterator->add(&it, x));
              model.insert(model.begin() + static_cast<long>(pos + 1), x);
              pos += 2;
            } else {
              ++pos;
            }
          }
          // Every element, including those added during iteration, is accounted for exactly once.
          ASSERT_EQ(model.size(), pos);
          break;
        }
        case 12:
          ASSERT_TRUE(ll->add_first(ll, x));
          model.insert(model.begin(), x);
          break;
        case 13:
          ASSERT_TRUE(ll->add_last(ll, x));
          model.push_back(x);
          break;
        case 14:
          // On an empty list both the list and the model give 0.
          ASSERT_EQ(model.empty() ? 0 : model.front(), ll->remove_first(ll));
          if (!model.empty()) model.erase(model.begin());
          break;
        case 15:
          ASSERT_EQ(model.empty() ? 0 : model.back(), ll->remove_last(ll));
          if (!model.empty()) model.pop_back();
          break;
        case 16:
          ASSERT_EQ(model.empty() ? 0 : model.front(), ll->get_first(ll));
          ASSERT_EQ(model.empty() ? 0 : model.back(), ll->get_last(ll));
          break;
        case 17:
          ll->rotate(ll);
          // Rotating left by one matches moving the head node to the tail; an empty model needs no
          // rotation.
          if (!model.empty()) std::rotate(model.begin(), model.begin() + 1, model.end());
          break;
      }
      // Capping at 60 elements keeps each step's full check cheap over 3000 steps.
      if (model.size() > 60) {  // keep the walk bounded
        l->clear(l);
        model.clear();
      }
      ASSERT_NO_FATAL_FAILURE(check_list(l, model)) << "step " << step;
      if (kind == Kind::Array) {
        ASSERT_GE(static_cast<ql_arraylist *>(l)->capacity, l->size);
      }
      // Head and tail must be NULL exactly when the list is empty.
      if (kind == Kind::Linked) {
        ASSERT_EQ(model.empty(), ll->head == nullptr);
        ASSERT_EQ(model.empty(), ll->tail == nullptr);
      }
    }
  }
}

// On an empty list, indexes 0 and 1 are both out of range; on [7, 0], index 2 is. Every such
// access gives 0 and leaves the contents alone.
TEST_P(ListKinds, OutOfRangeAccessGivesZeroAndChangesNothing) {
  ListHolder h(GetParam());
  ql_list *l = h.list;
  for (uint64_t i : {0u, 1u}) {
    EXPECT_EQ(0u, l->get(l, i));
    EXPECT_EQ(0u, l->set(l, i, 5));
    EXPECT_EQ(0u, l->remove_at(l, i));
  }
  EXPECT_EQ(-1, l->index_of(l, 0));
  ASSERT_TRUE(l->add(l, 7));
  ASSERT_TRUE(l->add(l, 0));
  EXPECT_EQ(0u, l->get(l, 2));
  EXPECT_EQ(0u, l->set(l, 2, 5));
  EXPECT_EQ(0u, l->remove_at(l, 2));
  // A stored 0 is told from absence only by index_of / contains.
  EXPECT_EQ(0u, l->get(l, 1));
  EXPECT_EQ(1, l->index_of(l, 0));
  EXPECT_TRUE(l->contains(l, 0));
  EXPECT_EQ((std::vector<uint64_t>{7, 0}), by_index(l));
}

// `stored` and `probe` are separate arrays with equal text, so each match shows comparison by
// text. get_by_element must return the stored array, not the probe.
TEST_P(ListKinds, StringElementsCompareByText) {
  ListHolder h(GetParam(), QL_TYPE_STRING);
  ql_list *l = h.list;
  char stored[] = "alpha";
  char probe[] = "alpha";
  char other[] = "beta";
  ASSERT_TRUE(l->add(l, word(other)));
  ASSERT_TRUE(l->add(l, word(stored)));
  EXPECT_EQ(1, l->index_of(l, word(probe)));
  EXPECT_TRUE(l->contains(l, word(probe)));
  EXPECT_EQ(word(stored), l->get_by_element(l, word(probe)));
  EXPECT_TRUE(l->remove(l, word(probe)));
  EXPECT_EQ(1u, l->size);
}

// A remove before any `next` returns 0. After removing 2, `next` continues with its follower, 3,
// and a `next` past the end returns 0.
TEST_P(ListKinds, IteratorRemoveContinuesWithFollower) {
  ListHolder h(GetParam());
  ql_list *l = h.list;
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(l->add(l, x));
  ql_iterator it;
  l->iterator->init(&it, l);
  EXPECT_EQ(0u, l->iterator->remove(&it));  // nothing returned yet
  EXPECT_EQ(1u, l->iterator->next(&it));
  EXPECT_EQ(2u, l->iterator->next(&it));
  EXPECT_EQ(2u, l->iterator->remove(&it));
  EXPECT_EQ(3u, l->iterator->next(&it));
  EXPECT_FALSE(l->iterator->has_next(&it));
  EXPECT_EQ(0u, l->iterator->next(&it));
  EXPECT_EQ((std::vector<uint64_t>{1, 3}), by_index(l));
}

// The add goes after 1, and `next` still returns 2, because the new element is never returned.
TEST_P(ListKinds, IteratorAddGoesAfterLastReturned) {
  ListHolder h(GetParam());
  ql_list *l = h.list;
  for (uint64_t x : {1, 2}) ASSERT_TRUE(l->add(l, x));
  ql_iterator it;
  l->iterator->init(&it, l);
  EXPECT_EQ(1u, l->iterator->next(&it));
  ASSERT_TRUE(l->iterator->add(&it, 9));
  EXPECT_EQ(2u, l->iterator->next(&it));
  EXPECT_EQ((std::vector<uint64_t>{1, 9, 2}), by_index(l));
}

TEST_P(ListKinds, RemoveTakesFirstOfDuplicates) {
  ListHolder h(GetParam());
  ql_list *l = h.list;
  for (uint64_t x : {4, 5, 4}) ASSERT_TRUE(l->add(l, x));
  EXPECT_TRUE(l->remove(l, 4));
  EXPECT_EQ((std::vector<uint64_t>{5, 4}), by_index(l));
}

// The name generator gives readable test names per kind.
INSTANTIATE_TEST_SUITE_P(Kinds, ListKinds, ::testing::Values(Kind::Array, Kind::Linked),
                         [](const auto &info) { return info.param == Kind::Array ? "Array" : "Linked"; });

// Created with capacity 0, the list still starts at 1, and three adds double it 1, 2, 4. Clearing
// keeps the capacity at 4.
TEST(ArrayList, CapacityDoublesFromOneAndClearKeepsIt) {
  ql_arraylist *l = ql_arraylist_create(QL_TYPE_UINT64, 0, 0);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(1u, l->capacity);
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(l->add(l, x));
  EXPECT_EQ(4u, l->capacity);
  EXPECT_EQ(3u, l->size);
  l->clear(l);
  EXPECT_EQ(0u, l->get(l, 0));
  EXPECT_TRUE(l->is_empty(l));
  EXPECT_EQ(4u, l->capacity);
  ql_arraylist_destroy(l);
}

// On [1, 2], index 3 is refused. After 7 is added at the front the size is 3, so index 3 equals
// size and appends.
TEST(ArrayList, AddAtRefusesPastTheEnd) {
  ListHolder h(Kind::Array);
  ql_list *l = h.list;
  for (uint64_t x : {1, 2}) ASSERT_TRUE(l->add(l, x));
  EXPECT_FALSE(l->add_at(l, 3, 8));
  EXPECT_TRUE(l->add_at(l, 0, 7));
  EXPECT_TRUE(l->add_at(l, 3, 9));
  EXPECT_EQ((std::vector<uint64_t>{7, 1, 2, 9}), by_index(l));
}

// Index 5 on a list of two is past the end and simply appends.
TEST(LinkedList, AddAtPastTheEndAppends) {
  ListHolder h(Kind::Linked);
  ql_list *l = h.list;
  for (uint64_t x : {1, 2}) ASSERT_TRUE(l->add(l, x));
  EXPECT_TRUE(l->add_at(l, 5, 8));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 8}), by_index(l));
}

// On an empty list every end operation gives 0 and rotate does nothing; rotate on one node also
// leaves it as is.
TEST(LinkedList, DequeEndsAndRotate) {
  ListHolder h(Kind::Linked);
  auto *l = static_cast<ql_linkedlist *>(h.list);
  EXPECT_EQ(0u, l->remove_first(l));
  EXPECT_EQ(0u, l->remove_last(l));
  EXPECT_EQ(0u, l->get_first(l));
  l->rotate(l);
  ASSERT_TRUE(l->add(l, 1));
  l->rotate(l);
  EXPECT_EQ((std::vector<uint64_t>{1}), by_index(l));
  ASSERT_TRUE(l->add(l, 2));
  ASSERT_TRUE(l->add(l, 3));
  l->rotate(l);
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 1}), by_index(l));
  EXPECT_EQ(1u, l->get_last(l));
  EXPECT_EQ(nullptr, l->head->prev);
  EXPECT_EQ(nullptr, l->tail->next);
  l->clear(l);
  EXPECT_EQ(0u, l->size);
  EXPECT_EQ(nullptr, l->head);
}

// Before any `next` the iterator's add links at the head; right after a
// remove it links where the removed element stood; a second remove without
// a `next` in between changes nothing.
TEST(LinkedList, IteratorAddAtStartAndAfterRemove) {
  ListHolder h(Kind::Linked);
  ql_list *l = h.list;
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(l->add(l, x));
  ql_iterator it;
  l->iterator->init(&it, l);
  ASSERT_TRUE(l->iterator->add(&it, 10));
  ASSERT_TRUE(l->iterator->add(&it, 11));
  EXPECT_EQ(1u, l->iterator->next(&it));
  EXPECT_EQ(2u, l->iterator->next(&it));
  EXPECT_EQ(2u, l->iterator->remove(&it));
  EXPECT_EQ(0u, l->iterator->remove(&it));
  ASSERT_TRUE(l->iterator->add(&it, 12));
  EXPECT_EQ(3u, l->iterator->next(&it));
  EXPECT_EQ((std::vector<uint64_t>{11, 10, 1, 12, 3}), by_index(l));
}

// A kept node reaches its element again: inserting in front of it or at
// the tail, and unlinking it, at the ends and in the middle, with the links
// both ways intact.
TEST(LinkedList, KeptNodesInsertAndUnlinkWhereTheyStand) {
  // `after` is the list expected once the unlink is done.
  struct node_case {
    const char *name;
    int before;  // index of the node to insert in front of; -1: the tail
    int unlink;  // index, after the insertion, of the node to unlink
    std::vector<uint64_t> after;
  };
  const node_case cases[] = {
      {"in front of the head, unlink the head", 0, 0, {1, 2, 3}},
      {"in the middle, unlink the new node", 1, 1, {1, 2, 3}},
      {"at the tail, unlink the tail", -1, 3, {1, 2, 3}},
      {"in front of the tail, unlink the middle", 2, 1, {1, 9, 3}},
      {"at the tail, unlink the head", -1, 0, {2, 3, 9}},
  };
  for (const node_case &c : cases) {
    SCOPED_TRACE(c.name);
    ListHolder h(Kind::Linked);
    auto *l = static_cast<ql_linkedlist *>(h.list);
    std::vector<ql_linkedlist_node *> nodes;
    // A NULL `before` appends, so `nodes` holds the nodes of 1, 2 and 3 in list order.
    for (uint64_t x : {1, 2, 3}) nodes.push_back(ql_linkedlist_insert_before(l, nullptr, x));
    ql_linkedlist_node *n = ql_linkedlist_insert_before(l, c.before < 0 ? nullptr : nodes[c.before], 9);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(9u, n->element);
    // `nodes` mirrors the list after the insertion, so `c.unlink` indexes the list as it then
    // stands. For example, with `before` 2 the list is [1, 2, 9, 3], and unlinking index 1 leaves
    // [1, 9, 3].
    nodes.insert(c.before < 0 ? nodes.end() : nodes.begin() + c.before, n);
    const uint64_t element = nodes[c.unlink]->element;
    EXPECT_EQ(element, ql_linkedlist_unlink(l, nodes[c.unlink]));
    EXPECT_EQ(c.after, by_index(l));
    std::vector<uint64_t> backwards;
    // Walking back from the tail checks the prev links, which the forward reads never touch.
    for (ql_linkedlist_node *m = l->tail; m != nullptr; m = m->prev) backwards.insert(backwards.begin(), m->element);
    EXPECT_EQ(c.after, backwards);
    EXPECT_EQ(nullptr, l->head->prev);
    EXPECT_EQ(nullptr, l->tail->next);
  }
  // Unlinking the only node must clear both ends.
  ListHolder h(Kind::Linked);
  auto *l = static_cast<ql_linkedlist *>(h.list);
  ql_linkedlist_node *only = ql_linkedlist_insert_before(l, nullptr, 5);
  EXPECT_EQ(5u, ql_linkedlist_unlink(l, only));
  EXPECT_EQ(0u, l->size);
  EXPECT_EQ(nullptr, l->head);
  EXPECT_EQ(nullptr, l->tail);
}

class ListAllocation : public ql_test::FailingPool {};

// With the budget at 0, every insertion path fails, including the array add that must grow past
// capacity 1 and both iterator adds. Each list must still read [1].
TEST_F(ListAllocation, FailedGrowthLeavesListUnchanged) {
  ql_arraylist *a = ql_arraylist_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 1);
  ql_linkedlist *k = ql_linkedlist_create(QL_TYPE_UINT64, ql_test::FAILING_POOL);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, k);
  ASSERT_TRUE(a->add(a, 1));
  ASSERT_TRUE(k->add(k, 1));
  ql_test::budget = 0;
  EXPECT_FALSE(a->add(a, 2));
  EXPECT_FALSE(a->add_at(a, 0, 2));
  EXPECT_FALSE(k->add(k, 2));
  EXPECT_FALSE(k->add_first(k, 2));
  EXPECT_FALSE(k->add_at(k, 1, 2));
  EXPECT_EQ(nullptr, ql_linkedlist_insert_before(k, k->head, 2));
  for (ql_list *l : {static_cast<ql_list *>(a), static_cast<ql_list *>(k)}) {
    ql_iterator it;
    l->iterator->init(&it, l);
    l->iterator->next(&it);
    EXPECT_FALSE(l->iterator->add(&it, 2));
    EXPECT_EQ((std::vector<uint64_t>{1}), by_index(l));
  }
  // Creating an array list needs allocations, so it fails with the budget at 0 and again when only
  // the object itself can be allocated.
  EXPECT_EQ(nullptr, ql_arraylist_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 4));
  ql_test::budget = 1;  // object allocated, array refused: nothing may leak
  EXPECT_EQ(nullptr, ql_arraylist_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 4));
  ql_test::budget = -1;
  ql_arraylist_destroy(a);
  ql_linkedlist_destroy(k);
}

}  // namespace
