// Array queue: a random walk against a bounded std::deque, then resize,
// wrap-around and iteration cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_test_support.h"

using ql_test::elements;

namespace {

// Owns one queue from pool 0 for the length of a test. A failed creation leaves q NULL, which
// ql_arrayqueue_destroy ignores. Copying is deleted so that two holders never destroy the same
// queue.
struct Queue {
  ql_arrayqueue *q;
  explicit Queue(uint64_t capacity) : q(ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, capacity)) {}
  ~Queue() { ql_arrayqueue_destroy(q); }
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
};

// Shared by every test in this file. Each test clears it before a resize that may call
// record_drop. Elements are appended in the order drop receives them, so the oldest-first order
// can be compared directly.
std::vector<uint64_t> dropped;
void record_drop(uint64_t x) { dropped.push_back(x); }

// Checks the queue against the model after each step. The ring distance from head to tail must
// equal size. For example, with 4 slots, head 3 and tail 1, the distance is (1 + 4 - 3) % 4 = 2.
// The queue is available exactly while size is below capacity.
void check_queue(ql_arrayqueue *q, const std::deque<uint64_t> &model, uint64_t capacity) {
  ASSERT_EQ(capacity + 1, q->slot_count);
  ASSERT_EQ(model.size(), q->size);
  ASSERT_EQ((q->tail + q->slot_count - q->head) % q->slot_count, q->size);
  ASSERT_EQ(model.empty(), q->is_empty(q));
  ASSERT_EQ(model.size() < capacity, q->is_available(q));
  ASSERT_EQ(model.empty() ? 0 : model.front(), q->peek(q));
  ASSERT_EQ(std::vector<uint64_t>(model.begin(), model.end()), elements(q));
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(model[i], q->get(q, static_cast<int32_t>(i)));
}

TEST(ArrayQueue, RandomWalkMatchesBoundedDeque) {
  for (uint32_t seed : ql_test::seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("array queue random walk seed %u\n", seed);
    std::mt19937 rng(seed);
    // Capacities 1..8 keep the ring small, so 4000 steps wrap it, fill it and empty it many times.
    uint64_t capacity = 1 + rng() % 8;
    Queue h(capacity);
    ql_arrayqueue *q = h.q;
    ASSERT_NE(nullptr, q);
    std::deque<uint64_t> model;
    // Starting at 1 and increasing on every attempt keeps each inserted word distinct and nonzero.
    // A 0 from dequeue or set can then only mean empty or refused, never a stored value.
    uint64_t counter = 1;
    for (int step = 0; step < 4000; ++step) {
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          const bool full = model.size() == capacity;
          // Both slots point to the same function, so either one is picked at random. A full queue
          // must refuse and leave the model unchanged.
          ASSERT_EQ(!full, (rng() % 2 ? q->enqueue : q->add)(q, counter));
          if (!full) model.push_back(counter);
          ++counter;
          break;
        }
        case 3:
        case 4:
          ASSERT_EQ(model.empty() ? 0 : model.front(), q->dequeue(q));
          if (!model.empty()) model.pop_front();
          break;
        case 5: {
          // The value ranges over -1..capacity, so negative positions and positions at or past
          // size are covered as well as valid ones.
          const auto pos = static_cast<int32_t>(rng() % (capacity + 2)) - 1;
          const bool inside = pos >= 0 && static_cast<size_t>(pos) < model.size();
          ASSERT_EQ(inside ? model[pos] : 0, q->set(q, pos, counter));
          if (inside) model[pos] = counter;
          ++counter;
          break;
        }
        case 6:
          // Only one time in eight, so that the queue gets a chance to fill between clears.
          if (rng() % 8 == 0) {
            q->clear(q);
            model.clear();
          }
          break;
        case 7: {
          // With capacity 8 this gives 0..17. That range includes 0 and the current capacity, both
          // of which must be refused.
          const uint64_t n = rng() % std::min<uint64_t>(2 * capacity + 2, 40);
          dropped.clear();
          const bool changed = q->resize(q, n, rng() % 2 ? record_drop : nullptr);
          ASSERT_EQ(n != 0 && n != capacity, changed);
          if (changed) {
            std::vector<uint64_t> expect_drop;
            while (model.size() > n) {
              expect_drop.push_back(model.front());
              model.pop_front();
            }
            // When drop was NULL nothing is recorded, so the comparison only applies when
            // record_drop actually ran.
            if (!dropped.empty()) {
              ASSERT_EQ(expect_drop, dropped);
            }
            // A successful resize copies the elements to the start of the new array.
            ASSERT_EQ(0u, q->head);
            capacity = n;
          }
          break;
        }
        default: {  // iteration with add and remove
          ql_iterator it;
          q->iterator->init(&it, q);
          size_t pos = 0;
          while (q->iterator->has_next(&it)) {
            ASSERT_EQ(model[pos], q->iterator->next(&it));
            const uint32_t r = rng() % 5;
            if (r == 0) {
              // pos is not advanced because the iterator also steps back one. The next element
              // then sits at the same model index.
              ASSERT_EQ(model[pos], q->iterator->remove(&it));
              model.erase(model.begin() + static_cast<long>(pos));
            } else if (r == 1) {  // goes in front of the element just returned
              const bool full = model.size() == capacity;
              ASSERT_EQ(!full, q->iterator->add(&it, counter));
              if (!full) {
                // pos moves past both the new element and the one just returned. When the queue is
                // full the add is refused and only the returned element is passed.
                model.insert(model.begin() + static_cast<long>(pos), counter);
                ++pos;
              }
              ++counter;
              ++pos;
            } else {
              ++pos;
            }
          }
          // Every element, including the added ones, was skipped or visited exactly once.
          ASSERT_EQ(model.size(), pos);
        }
      }
      ASSERT_NO_FATAL_FAILURE(check_queue(q, model, capacity)) << "step " << step;
    }
  }
}

// Capacity 0 must fail. Freeing one slot in a full queue admits exactly one more element, and FIFO
// order holds across the wrap.
TEST(ArrayQueue, FullQueueRefusesAndKeepsItsElements) {
  EXPECT_EQ(nullptr, ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, 0));
  Queue h(2048);
  ql_arrayqueue *q = h.q;
  for (uint64_t i = 1; i <= 2048; ++i) ASSERT_TRUE(q->enqueue(q, i));
  EXPECT_FALSE(q->is_available(q));
  EXPECT_FALSE(q->enqueue(q, 9999));
  EXPECT_EQ(2048u, q->size);
  EXPECT_EQ(2048u, q->get(q, 2047));
  EXPECT_EQ(1u, q->dequeue(q));
  EXPECT_TRUE(q->enqueue(q, 2049));
  EXPECT_FALSE(q->enqueue(q, 2050));
  for (uint64_t i = 2; i <= 2049; ++i) ASSERT_EQ(i, q->dequeue(q));
  EXPECT_EQ(0u, q->dequeue(q));
}

TEST(ArrayQueue, EmptyQueueGivesZero) {
  Queue h(3);
  ql_arrayqueue *q = h.q;
  EXPECT_EQ(0u, q->dequeue(q));
  EXPECT_EQ(0u, q->peek(q));
  EXPECT_EQ(0u, q->get(q, 0));
  EXPECT_EQ(0u, q->set(q, 0, 5));
  EXPECT_TRUE(q->is_empty(q));
  EXPECT_EQ(nullptr, q->contains);
  EXPECT_EQ(nullptr, q->remove);
  // After clear the full capacity of 3 is usable again, and a fourth enqueue is refused.
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(q->enqueue(q, x));
  q->clear(q);
  EXPECT_EQ(0u, q->size);
  EXPECT_EQ(0u, q->peek(q));
  for (uint64_t x : {4, 5, 6}) ASSERT_TRUE(q->enqueue(q, x));
  EXPECT_FALSE(q->enqueue(q, 7));
}

TEST(ArrayQueue, ShrinkDropsOldestFirst) {
  Queue h(8);
  ql_arrayqueue *q = h.q;
  // Shrinking a full queue of 8 to capacity 4 drops 1..4 oldest first. It leaves 5..8 in slots
  // 0..3 with tail 4.
  for (uint64_t i = 1; i <= 8; ++i) ASSERT_TRUE(q->enqueue(q, i));
  dropped.clear();
  ASSERT_TRUE(q->resize(q, 4, record_drop));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), dropped);
  EXPECT_EQ((std::vector<uint64_t>{5, 6, 7, 8}), elements(q));
  EXPECT_EQ(0u, q->head);
  EXPECT_EQ(4u, q->tail);
  EXPECT_EQ(5u, q->slot_count);
  EXPECT_FALSE(q->resize(q, 4, nullptr));
  EXPECT_FALSE(q->resize(q, 0, nullptr));
}

// The endpoint discovery reader's use: a queue as a growable array indexed
// by position, grown to twice its slot count until the position fits and
// then padded with zeros.
TEST(ArrayQueue, GrowAsIndexedArray) {
  Queue h(8);
  ql_arrayqueue *q = h.q;
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(q->enqueue(q, i));
  // Five enqueues followed by three dequeue and enqueue pairs leave 4, 5, 10, 11, 12 in slots
  // 3..7. This is why get(0) is 4 and get(4) is 12.
  for (uint64_t i = 0; i < 3; ++i) {  // head mid-ring
    q->dequeue(q);
    ASSERT_TRUE(q->enqueue(q, 10 + i));
  }
  const uint64_t index = 30;
  while (q->slot_count <= index + 1) ASSERT_TRUE(q->resize(q, q->slot_count * 2, nullptr));
  EXPECT_EQ(39u, q->slot_count);  // 9 -> 19 -> 39 slots
  while (q->size < index + 1) ASSERT_TRUE(q->enqueue(q, 0));
  // The zero padding brought size to 31, so position 30 exists and set returns the pad value.
  EXPECT_EQ(0u, q->set(q, static_cast<int32_t>(index), 77));
  EXPECT_EQ(77u, q->get(q, static_cast<int32_t>(index)));
  EXPECT_EQ(4u, q->get(q, 0));
  EXPECT_EQ(12u, q->get(q, 4));
}

TEST(ArrayQueue, OrderSurvivesWrapAndIteratorRemoveAtSlotZero) {
  Queue h(3);  // 4 slots
  ql_arrayqueue *q = h.q;
  // This pair moves head to slot 1, so 1, 2 and 3 fill slots 1..3 and tail wraps to 0.
  ASSERT_TRUE(q->enqueue(q, 9));
  ASSERT_EQ(9u, q->dequeue(q));
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(q->enqueue(q, x));  // slots 1..3
  ASSERT_EQ(0u, q->tail);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), elements(q));
  ql_iterator it;
  q->iterator->init(&it, q);
  // Before any next, remove returns 0 and add is refused, and the queue keeps all three elements.
  EXPECT_EQ(0u, q->iterator->remove(&it));
  EXPECT_FALSE(q->iterator->add(&it, 8));
  EXPECT_EQ(1u, q->iterator->next(&it));
  EXPECT_EQ(2u, q->iterator->next(&it));
  EXPECT_EQ(3u, q->iterator->next(&it));
  // Removing the last element moves nothing. Tail steps back from slot 0 to slot 3 by wrapping.
  EXPECT_EQ(3u, q->iterator->remove(&it));
  EXPECT_EQ(3u, q->tail);
  EXPECT_FALSE(q->iterator->has_next(&it));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), elements(q));
  ASSERT_TRUE(q->enqueue(q, 4));  // wraps to slot 0 again
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 4}), elements(q));
}

class QueueAllocation : public ql_test::FailingPool {};

TEST_F(QueueAllocation, FailedResizeLeavesQueueUnchanged) {
  ql_arrayqueue *q = ql_arrayqueue_create(QL_TYPE_UINTPTR, ql_test::FAILING_POOL, 4);
  ASSERT_NE(nullptr, q);
  for (uint64_t x : {1, 2, 3}) ASSERT_TRUE(q->enqueue(q, x));
  ql_test::budget = 0;
  dropped.clear();
  // Resize allocates the new array before dropping anything. A failed allocation therefore leaves
  // all three elements in place and never calls drop.
  EXPECT_FALSE(q->resize(q, 2, record_drop));
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), elements(q));
  EXPECT_EQ(5u, q->slot_count);
  ql_test::budget = 1;
  EXPECT_EQ(nullptr, ql_arrayqueue_create(QL_TYPE_UINTPTR, ql_test::FAILING_POOL, 4));
  ql_test::budget = -1;
  // Destroyed by hand because this queue comes from the failing pool rather than from a Queue
  // holder.
  ql_arrayqueue_destroy(q);
}

}  // namespace
