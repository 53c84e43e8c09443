// Hash map and hash set: random walks against std::unordered_map and
// std::set (contents, capacity growth and iteration order), then the cases
// a walk rarely reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/containers/ql_hashmap.h"
#include "foundation/containers/ql_hashset.h"
#include "foundation/containers/ql_test_support.h"

using ql_test::elements;
using ql_test::word;

namespace {

// Owns one map for a test's scope. Copying is deleted so the destructor calls ql_hashmap_destroy
// exactly once, and a NULL from a failed create goes to destroy, which ignores it.
struct Map {
  ql_hashmap *m;
  explicit Map(uint64_t capacity, int32_t type = QL_TYPE_UINT64, int32_t pool = 0)
      : m(ql_hashmap_create(type, pool, capacity)) {}
  ~Map() { ql_hashmap_destroy(m); }
  Map(const Map &) = delete;
  Map &operator=(const Map &) = delete;
};

// The model keeps each key's value and the order of insertion; the map's
// iteration order is bucket by bucket (identity hash of UINT64 keys), and
// insertion order within a bucket.
struct MapModel {
  // Each key maps to its value and the sequence number of the put that inserted it. An update
  // keeps the sequence, so an updated entry keeps its place.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> entries;  // key -> value, sequence
  uint64_t sequence = 0;
  // Mirrors the map's bucket count. The walk doubles it exactly where the map should grow, and
  // clear leaves it unchanged.
  uint64_t capacity = 0;

  // Sorts by (bucket, sequence), where the bucket is the key masked by capacity - 1. With capacity
  // 8 and keys 1, 9, 2 put in that order, the pairs are (1,0), (1,1), (2,2), giving 1, 9, 2.
  // Sequences are unique, so there are no ties, and only their relative order matters.
  std::vector<ql_map_entry> ordered() const {
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, ql_map_entry>> v;
    for (const auto &[k, vs] : entries) v.push_back({{k & (capacity - 1), vs.second}, {k, vs.first}});
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<ql_map_entry> out;
    for (const auto &e : v) out.push_back(e.second);
    return out;
  }
};

std::vector<ql_map_entry> entries_of(ql_hashmap *m) {
  // The entry view's element points into the iteration state: copy it at once.
  std::vector<ql_map_entry> out;
  ql_iterator it;
  m->entry_set->iterator->init(&it, m->entry_set);
  while (m->entry_set->iterator->has_next(&it)) {
    out.push_back(*reinterpret_cast<ql_map_entry *>(m->entry_set->iterator->next(&it)));
  }
  return out;
}

void check_map(ql_hashmap *m, const MapModel &model) {
  ASSERT_EQ(model.entries.size(), m->size);
  ASSERT_EQ(model.capacity, m->capacity);
  // The threshold is recomputed with the same floor(capacity * 0.75) rule. Size never passing it
  // shows that each growth came before the put that needed it.
  ASSERT_EQ(static_cast<uint64_t>(static_cast<double>(m->capacity) * 0.75), m->threshold);
  ASSERT_LE(m->size, m->threshold);
  ASSERT_EQ(model.entries.empty(), m->is_empty(m));
  const std::vector<ql_map_entry> expect = model.ordered();
  const std::vector<ql_map_entry> got = entries_of(m);
  ASSERT_EQ(expect.size(), got.size());
  std::vector<uint64_t> keys, values;
  for (size_t i = 0; i < expect.size(); ++i) {
    ASSERT_EQ(expect[i].key, got[i].key) << i;
    ASSERT_EQ(expect[i].value, got[i].value) << i;
    keys.push_back(expect[i].key);
    values.push_back(expect[i].value);
  }
  ASSERT_EQ(keys, elements(m->key_set));
  ASSERT_EQ(values, elements(m->value_set));
  // The first value must match the head of the iteration order, and must be 0 for an empty map.
  ASSERT_EQ(values.empty() ? 0 : values.front(), ql_entry_set_get_first(m->value_set));
  // has_next treats any existing bucket list as holding entries, so a removal that empties a list
  // must also free it.
  for (uint64_t b = 0; b < m->capacity; ++b) {
    if (m->buckets[b] != nullptr) {
      ASSERT_NE(0u, m->buckets[b]->size) << "empty bucket list kept";
    }
  }
}

TEST(HashMap, RandomWalkMatchesUnorderedMap) {
  for (uint32_t seed : ql_test::seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("hash map random walk seed %u\n", seed);
    std::mt19937_64 rng(seed);
    // The model starts at bit_ceil of at least 1: a request of 0 or 1 gives 1, 5 gives 8, and 9
    // gives 16.
    const uint64_t requested = rng() % 10;
    Map h(requested);
    ql_hashmap *m = h.m;
    ASSERT_NE(nullptr, m);
    MapModel model;
    model.capacity = std::bit_ceil(std::max<uint64_t>(requested, 1));
    // Small keys collide in buckets; a few large ones spread the high bits.
    auto key = [&] { return rng() % 4 == 0 ? rng() : rng() % 48; };
    for (int step = 0; step < 3000; ++step) {
      const uint64_t k = key();
      const uint64_t v = rng() % 5;  // value 0 is common
      const auto found = model.entries.find(k);
      const bool present = found != model.entries.end();
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          // This is the same test as the map's put. With capacity 8 and 6 entries, 7 > 6 doubles
          // to 16 even when k turns out to be present.
          if (model.entries.size() + 1 > static_cast<uint64_t>(static_cast<double>(model.capacity) * 0.75)) {
            model.capacity *= 2;  // growth comes before the key is looked for
          }
          ASSERT_EQ(!present, m->put(m, k, v));
          if (!present) model.entries[k] = {v, model.sequence++};
          break;
        case 3:
          ASSERT_EQ(present, m->update(m, k, v));
          if (present) found->second.first = v;
          break;
        case 4:
          // A missing key and a stored value of 0 both make remove return 0.
          ASSERT_EQ(present ? found->second.first : 0, m->remove(m, k));
          if (present) model.entries.erase(found);
          break;
        case 5:
          ASSERT_EQ(present ? found->second.first : 0, m->get(m, k));
          ASSERT_EQ(present ? k : 0, m->get_key(m, k));
          ASSERT_EQ(present, m->contains_key(m, k));
          break;
        case 6: {
          const bool any = std::any_of(model.entries.begin(), model.entries.end(),
                                       [&](const auto &e) { return e.second.first == v; });
          ASSERT_EQ(any, m->contains_value(m, v));
          // clear empties the map but keeps its bucket count, so model.capacity is left alone.
          if (rng() % 30 == 0) {
            m->clear(m);
            model.entries.clear();
          }
          break;
        }
        default: {  // iterate one of the views, removing some entries through it
          ql_map_view *view = rng() % 3 == 0 ? m->entry_set : (rng() % 2 ? m->key_set : m->value_set);
          // The expected order is fixed before the walk. Removing the entry just returned steps
          // the iterator back one place, so the remaining elements still line up with expect by
          // index.
          const std::vector<ql_map_entry> expect = model.ordered();
          ql_iterator it;
          view->iterator->init(&it, view);
          size_t i = 0;
          while (view->iterator->has_next(&it)) {
            ASSERT_LT(i, expect.size());
            const uint64_t got = view->iterator->next(&it);
            if (view == m->key_set) {
              ASSERT_EQ(expect[i].key, got);
            }
            if (view == m->value_set) {
              ASSERT_EQ(expect[i].value, got);
            }
            if (view == m->entry_set) {
              ASSERT_EQ(expect[i].key, reinterpret_cast<ql_map_entry *>(got)->key);
            }
            if (rng() % 3 == 0) {
              const auto *copy = reinterpret_cast<const ql_map_entry *>(view->iterator->remove(&it));
              ASSERT_NE(nullptr, copy);
              ASSERT_EQ(expect[i].key, copy->key);
              ASSERT_EQ(expect[i].value, copy->value);
              model.entries.erase(expect[i].key);
            }
            ++i;
          }
          // Ending at exactly expect.size() shows that removal through the iterator neither
          // skipped nor repeated an entry.
          ASSERT_EQ(expect.size(), i);
        }
      }
      // Clearing above 200 entries bounds the cost of each check and sort. The capacity stays,
      // because clear does not shrink it.
      if (model.entries.size() > 200) {
        m->clear(m);
        model.entries.clear();
      }
      // check_map asserts inside a void helper, which only returns from that helper. This wrapper
      // stops the test too.
      ASSERT_NO_FATAL_FAILURE(check_map(m, model)) << "step " << step;
    }
  }
}

TEST(HashMap, CapacityRoundsUpToPowerOfTwo) {
  const struct {
    uint64_t requested, capacity, threshold;
  } cases[] = {{0, 1, 0}, {1, 1, 0}, {5, 8, 6}, {8, 8, 6}, {9, 16, 12}, {64, 64, 48}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.requested);
    Map h(c.requested);
    ASSERT_NE(nullptr, h.m);
    EXPECT_EQ(c.capacity, h.m->capacity);
    EXPECT_EQ(c.threshold, h.m->threshold);
  }
  // The first put sees 0 + 1 > 0 and doubles to 2, whose threshold is floor(1.5) = 1.
  Map one(1);
  ASSERT_TRUE(one.m->put(one.m, 5, 50));
  EXPECT_EQ(2u, one.m->capacity);
  EXPECT_EQ(1u, one.m->threshold);
}

// Seven puts into 8 buckets: the seventh doubles first, and a refused put
// of a present key still doubles.
TEST(HashMap, DoublesBeforeLoadPassesThreeQuarters) {
  Map a(8), b(8);
  for (uint64_t k = 1; k <= 6; ++k) {
    ASSERT_TRUE(a.m->put(a.m, k, k * 10));
    ASSERT_TRUE(b.m->put(b.m, k, k * 10));
  }
  EXPECT_EQ(8u, a.m->capacity);
  ASSERT_TRUE(a.m->put(a.m, 7, 70));
  EXPECT_EQ(16u, a.m->capacity);
  // b holds 6 entries against a threshold of 6. Putting the present key 3 checks 7 > 6 and doubles
  // before finding the key, then refuses without touching size or values.
  EXPECT_FALSE(b.m->put(b.m, 3, 99));
  EXPECT_EQ(16u, b.m->capacity);
  EXPECT_EQ(6u, b.m->size);
  for (uint64_t k = 1; k <= 6; ++k) EXPECT_EQ(k * 10, b.m->get(b.m, k));
}

TEST(HashMap, PutNeverReplacesUpdateDoes) {
  Map h(8);
  ql_hashmap *m = h.m;
  ASSERT_TRUE(m->put(m, 4, 40));
  EXPECT_FALSE(m->put(m, 4, 41));
  EXPECT_EQ(40u, m->get(m, 4));
  EXPECT_TRUE(m->update(m, 4, 42));
  EXPECT_EQ(42u, m->get(m, 4));
  EXPECT_FALSE(m->update(m, 5, 1));
  EXPECT_FALSE(m->contains_key(m, 5));
  ASSERT_TRUE(m->put(m, 6, 0));  // a stored 0 only contains_key tells apart
  EXPECT_EQ(0u, m->get(m, 6));
  EXPECT_TRUE(m->contains_key(m, 6));
  // An absent key also gives 0, the same result as the stored 0 of key 6.
  EXPECT_EQ(0u, m->get(m, 7));
}

TEST(HashMap, RemovingLastEntryReleasesBucketList) {
  Map h(8);
  ql_hashmap *m = h.m;
  ASSERT_TRUE(m->put(m, 3, 30));
  // Under the identity hash with capacity 8, key 3 lives in bucket 3.
  ASSERT_NE(nullptr, m->buckets[3]);
  EXPECT_EQ(30u, m->remove(m, 3));
  EXPECT_EQ(nullptr, m->buckets[3]);
  EXPECT_EQ(0u, m->remove(m, 3));
}

TEST(HashMap, ClearEmptiesEveryView) {
  Map h(8);
  ql_hashmap *m = h.m;
  for (uint64_t k : {1, 2, 9}) ASSERT_TRUE(m->put(m, k, k));
  m->clear(m);
  EXPECT_EQ(0u, m->size);
  EXPECT_TRUE(m->is_empty(m));
  for (ql_map_view *v : {m->entry_set, m->key_set, m->value_set}) {
    ql_iterator it;
    v->iterator->init(&it, v);
    EXPECT_FALSE(v->iterator->has_next(&it));
    // The views cannot add; their iterator ops leave add NULL.
    EXPECT_EQ(nullptr, v->iterator->add);
  }
  EXPECT_EQ(0u, ql_entry_set_get_first(m->value_set));
  // After clear the bucket array is reused. A put creates a fresh bucket list, and the views see
  // the new entry.
  EXPECT_TRUE(m->put(m, 1, 5));
  EXPECT_EQ(5u, ql_entry_set_get_first(m->value_set));
  EXPECT_EQ(1u, ql_entry_set_get_first(m->key_set));
  EXPECT_EQ(1u, m->size);
}

// Keys 1, 9, 2 land in buckets 1, 1, 2: the key view gives them in that
// order, and removing 1 through the view leaves 9 first in bucket 1.
TEST(HashMap, ViewOrderAndRemoveThroughView) {
  Map h(8);
  ql_hashmap *m = h.m;
  for (uint64_t k : {1, 9, 2}) ASSERT_TRUE(m->put(m, k, k * 100));
  EXPECT_EQ((std::vector<uint64_t>{1, 9, 2}), elements(m->key_set));
  EXPECT_EQ((std::vector<uint64_t>{100, 900, 200}), elements(m->value_set));
  ql_iterator it;
  m->key_set->iterator->init(&it, m->key_set);
  ASSERT_TRUE(m->key_set->iterator->has_next(&it));
  EXPECT_EQ(0u, m->key_set->iterator->remove(&it));  // nothing returned yet
  EXPECT_EQ(1u, m->key_set->iterator->next(&it));
  // remove moves pos back from 1 to 0 and takes the entry out of bucket 1. That list still holds
  // key 9, so it survives. The returned pointer is the iterator's copy.
  const auto *removed = reinterpret_cast<const ql_map_entry *>(m->key_set->iterator->remove(&it));
  EXPECT_EQ(1u, removed->key);
  EXPECT_EQ(100u, removed->value);
  // Because pos went back to 0, next reads the entry that slid into index 0.
  EXPECT_EQ(9u, m->key_set->iterator->next(&it));
  EXPECT_EQ(9u, reinterpret_cast<ql_map_entry *>(m->buckets[1]->elements[0])->key);
  EXPECT_EQ(2u, m->size);
}

// Drain the way owners do at shutdown: read key and value from the entry
// view's copy, remove through the iterator, free both.
TEST(HashMap, DrainThroughEntryViewFreesOwnedKeys) {
  Map h(8, QL_TYPE_STRING);
  ql_hashmap *m = h.m;
  for (const char *name : {"rt/a", "rt/b", "rt/c", "rt/d", "rt/e", "rt/f", "rt/g"}) {
    // The map stores the strdup'd key and the new int as plain words, and destroy frees neither.
    // The seventh put passes threshold 6 and doubles to 16 buckets.
    ASSERT_TRUE(m->put(m, word(strdup(name)), word(new int(1))));
  }
  ql_iterator it;
  m->entry_set->iterator->init(&it, m->entry_set);
  int drained = 0;
  while (m->entry_set->iterator->has_next(&it)) {
    const auto *e = reinterpret_cast<const ql_map_entry *>(m->entry_set->iterator->next(&it));
    // The copy is taken before remove, which rewrites the iteration state that e points into.
    const ql_map_entry copy = *e;
    m->entry_set->iterator->remove(&it);
    std::free(reinterpret_cast<char *>(copy.key));
    delete reinterpret_cast<int *>(copy.value);
    ++drained;
  }
  EXPECT_EQ(7, drained);
  EXPECT_TRUE(m->is_empty(m));
}

TEST(HashMap, StringKeysFoundByText) {
  Map h(8, QL_TYPE_STRING);
  ql_hashmap *m = h.m;
  char stored[] = "rt/Square";
  char probe[] = "rt/Square";
  ASSERT_TRUE(m->put(m, word(stored), 7));
  EXPECT_EQ(7u, m->get(m, word(probe)));
  // get_key returns the stored pointer rather than the probe, though both hold the same text.
  EXPECT_EQ(word(stored), m->get_key(m, word(probe)));
  EXPECT_FALSE(m->put(m, word(probe), 8));
}

class MapAllocation : public ql_test::FailingPool {};

// Every allocation a put makes (growth, bucket list, its array, entry,
// append) fails in turn; each failure must leave exactly the old entries.
TEST_F(MapAllocation, FailedPutLeavesEntriesAsBefore) {
  for (long allowed = 0; allowed < 40; ++allowed) {
    SCOPED_TRACE(allowed);
    // Capacity 2 has threshold 1, so putting 3 doubles to 4 (threshold 3). Keys 1, 3, 5 then sit
    // in buckets 1, 3, 1.
    ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 2);
    ASSERT_NE(nullptr, m);
    for (uint64_t k : {1, 3, 5}) ASSERT_TRUE(m->put(m, k, k));  // 4 buckets, full
    const std::vector<uint64_t> before = {1, 3, 5};
    // Only the put runs under the budget. -1 lets allocations through, as the setup above shows by
    // creating and filling the map.
    ql_test::budget = allowed;
    // 4 > 3, so growth to 8 comes first. Bucket 1 splits: 1 stays and 5 moves to a new list for
    // bucket 5. Then 7 needs a list of its own and an entry.
    const bool ok = m->put(m, 7, 7);  // needs growth, a list and an entry
    ql_test::budget = -1;
    if (ok) {
      EXPECT_EQ(4u, m->size);
    } else {
      std::vector<uint64_t> keys = elements(m->key_set);  // the growth may have stayed
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(before, keys);
      EXPECT_EQ(3u, m->size);
      EXPECT_EQ(0u, m->get(m, 7));
    }
    ql_hashmap_destroy(m);
  }
  // Creation runs with budgets of 0 to 5. Each partial create must return NULL, and destroying
  // that NULL must do nothing.
  for (long allowed = 0; allowed < 6; ++allowed) {
    ql_test::budget = allowed;
    ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 8);
    ql_hashset *s = ql_hashset_create(QL_TYPE_UINT64, ql_test::FAILING_POOL, 8);
    ql_test::budget = -1;
    EXPECT_EQ(allowed >= 5, m != nullptr);  // object, buckets, three views
    EXPECT_EQ(nullptr, s);                  // needs one more: its own object
    ql_hashmap_destroy(m);
    ql_hashset_destroy(s);
  }
}

// Same ownership as Map, always in pool 0.
struct Set {
  ql_hashset *s;
  explicit Set(uint64_t capacity, int32_t type = QL_TYPE_UINT64) : s(ql_hashset_create(type, 0, capacity)) {}
  ~Set() { ql_hashset_destroy(s); }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
};

TEST(HashSet, RandomWalkMatchesStdSet) {
  for (uint32_t seed : ql_test::seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("hash set random walk seed %u\n", seed);
    std::mt19937_64 rng(seed);
    Set h(rng() % 10);
    ql_hashset *s = h.s;
    ASSERT_NE(nullptr, s);
    std::set<uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
      // As in the map walk, small values collide in buckets and about a quarter are full 64-bit
      // values.
      const uint64_t x = rng() % 4 == 0 ? rng() : rng() % 40;
      const bool present = model.count(x) != 0;
      switch (rng() % 6) {
        case 0:
        case 1:
          ASSERT_EQ(!present, s->add(s, x));
          model.insert(x);
          break;
        case 2:
          ASSERT_EQ(present, s->remove(s, x));
          model.erase(x);
          break;
        case 3:
          ASSERT_EQ(present, s->contains(s, x));
          ASSERT_EQ(present ? x : 0, s->get(s, x));
          if (rng() % 40 == 0) {
            s->clear(s);
            model.clear();
          }
          break;
        default: {
          ql_iterator it;
          s->iterator->init(&it, s);
          while (s->iterator->has_next(&it)) {
            const uint64_t e = s->iterator->next(&it);
            ASSERT_EQ(1u, model.count(e));
            if (rng() % 4 == 0) {
              // The set iterator's remove returns the removed map entry, whose key is the element.
              const auto *copy = reinterpret_cast<const ql_map_entry *>(s->iterator->remove(&it));
              ASSERT_EQ(e, copy->key);
              model.erase(e);
              ASSERT_EQ(model.size(), s->size);
            }
          }
        }
      }
      ASSERT_EQ(model.size(), s->size) << "step " << step;
      // The set must agree with its inner map: the same size, and the same iteration order as the
      // map's key view.
      ASSERT_EQ(s->size, s->map->size);
      ASSERT_EQ(model.empty(), s->is_empty(s));
      std::vector<uint64_t> got = elements(s);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(std::vector<uint64_t>(model.begin(), model.end()), got) << "step " << step;
      ASSERT_EQ(elements(s->map->key_set), elements(s));
    }
  }
}

TEST(HashSet, RemovingEverythingThroughIteratorEmptiesIt) {
  Set h(8);
  ql_hashset *s = h.s;
  EXPECT_TRUE(s->add(s, 5));
  EXPECT_FALSE(s->add(s, 5));
  EXPECT_TRUE(s->remove(s, 5));
  EXPECT_FALSE(s->remove(s, 5));
  for (uint64_t x = 0; x < 20; ++x) ASSERT_TRUE(s->add(s, x));
  // The set keeps the requested 8 while its map grows. The 7th add doubles 8 to 16 (threshold 12),
  // the 13th doubles to 32 (threshold 24), and 20 elements stay below that.
  EXPECT_EQ(8u, s->capacity);
  EXPECT_EQ(32u, s->map->capacity);
  ql_iterator it;
  s->iterator->init(&it, s);
  EXPECT_EQ(nullptr, s->iterator->add);
  while (s->iterator->has_next(&it)) {
    s->iterator->next(&it);
    // Removing each element right after next empties the whole set in one pass.
    s->iterator->remove(&it);
  }
  EXPECT_EQ(0u, s->size);
  EXPECT_TRUE(s->is_empty(s));
  s->iterator->init(&it, s);
  EXPECT_FALSE(s->iterator->has_next(&it));
}

}  // namespace
