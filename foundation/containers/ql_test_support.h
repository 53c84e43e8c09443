// Test helpers for the ql containers: a pool whose allocations can be made
// to fail, seeds for the randomized tests, and a generic walk of any
// collection through its iterator.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/containers/ql_collection.h"

namespace ql_test {

constexpr int32_t FAILING_POOL = 1;

// Allocations through FAILING_POOL succeed while `budget` is positive (each
// one spends 1); a negative budget never fails.
inline long budget = -1;
inline bool spend() noexcept {
  if (budget < 0) return true;
  if (budget == 0) return false;
  --budget;
  return true;
}
inline void *fail_malloc(size_t n) { return spend() ? std::malloc(n) : nullptr; }
inline void *fail_calloc(size_t c, size_t n) { return spend() ? std::calloc(c, n) : nullptr; }
inline void *fail_realloc(void *p, size_t n) { return spend() ? std::realloc(p, n) : nullptr; }

// Registers FAILING_POOL for the test's duration and removes it afterwards.
class FailingPool : public ::testing::Test {
 protected:
  void SetUp() override {
    budget = -1;
    ASSERT_EQ(0, ql_register_pool(FAILING_POOL, fail_malloc, std::free, fail_calloc, fail_realloc));
  }
  void TearDown() override {
    budget = -1;
    ql_register_pool(FAILING_POOL, nullptr, nullptr, nullptr, nullptr);
  }
};

// Fixed seeds; QL_TEST_SEED=<n> replays a single one.
inline std::vector<uint32_t> seeds() {
  if (const char *s = std::getenv("QL_TEST_SEED")) return {static_cast<uint32_t>(std::strtoul(s, nullptr, 0))};
  return {1, 2, 3, 42, 1234, 99991};
}

// Every element one iteration yields, in order.
inline std::vector<uint64_t> elements(ql_coll *c) {
  std::vector<uint64_t> out;
  ql_iterator it;
  c->iterator->init(&it, c);
  while (c->iterator->has_next(&it)) out.push_back(c->iterator->next(&it));
  return out;
}

inline uint64_t word(const void *p) { return reinterpret_cast<uint64_t>(p); }

}  // namespace ql_test
