// The registries, string_hash and what every kind shares: creation refused
// for unknown types and pools, empty iteration, key types registered at run
// time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/containers/ql_hashset.h"
#include "foundation/containers/ql_linkedlist.h"
#include "foundation/containers/ql_test_support.h"

using ql_test::word;

namespace {

// Restores the type registry entries a test overwrites.
class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t i = 6; i < QL_TYPE_COUNT; ++i) ql_register_type(i, nullptr, nullptr, nullptr);
    ql_register_type(QL_TYPE_STRING, saved_string_.hash, saved_string_.equals, saved_string_.compare);
  }
  const ql_data_operation saved_string_ = *ql_data_ops(QL_TYPE_STRING);
};

uint64_t hash_of(const char *s) { return ql_data_ops(QL_TYPE_STRING)->hash(word(s)); }

TEST(StringHash, LengthHighMixLow) {
  const struct {
    const char *text;
    uint64_t length;
    uint32_t mix;
  } cases[] = {
      {"", 0, 5555},
      {"abc", 3, 199739001u},
      {"abcdefgh", 8, 1684418164u},
      {"ab\xE9", 3, 199738879u},  // bytes above 0x7F mix in as negative
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((c.length << 32) | c.mix, hash_of(c.text));
  }
  // Bytes 4..7 of a full group of eight are not mixed in; a tail is, byte by byte.
  EXPECT_EQ(hash_of("abcdefghijkl"), hash_of("abcdWXYZijkl"));
  EXPECT_NE(hash_of("abcdefghijkl"), hash_of("abcdefghWXYZ"));
}

// The hash must not read past the terminator, even when it sits right at
// the end of an allocation (ASan catches an overread).
TEST(StringHash, ReadsNothingPastTerminator) {
  for (size_t len = 0; len < 20; ++len) {
    std::unique_ptr<char[]> s(new char[len + 1]);
    std::memset(s.get(), 'q', len);
    s[len] = 0;
    EXPECT_EQ(len, hash_of(s.get()) >> 32);
  }
}

TEST(BuiltinTypes, HashEqualsCompare) {
  const ql_data_operation *i32 = ql_data_ops(QL_TYPE_INT32);
  EXPECT_TRUE(i32->equals(0xFFFFFFFF00000005u, 5));  // low 32 bits only
  EXPECT_NE(i32->hash(0xFFFFFFFF00000005u), i32->hash(5));
  EXPECT_EQ(-1, i32->compare(static_cast<uint32_t>(-3), 2));
  EXPECT_EQ(1, ql_data_ops(QL_TYPE_UINT32)->compare(static_cast<uint32_t>(-3), 2));
  EXPECT_EQ(-1, ql_data_ops(QL_TYPE_INT64)->compare(static_cast<uint64_t>(-3), 2));
  EXPECT_EQ(1, ql_data_ops(QL_TYPE_UINT64)->compare(static_cast<uint64_t>(-3), 2));
  EXPECT_EQ(0, ql_data_ops(QL_TYPE_UINTPTR)->compare(7, 7));
  EXPECT_LT(ql_data_ops(QL_TYPE_STRING)->compare(word("a"), word("c")), 0);
}

TEST_F(Registry, IndicesOutOfRangeAreRefused) {
  EXPECT_EQ(nullptr, ql_data_ops(QL_TYPE_GUIDPREFIX));
  EXPECT_EQ(nullptr, ql_data_ops(17));
  EXPECT_EQ(nullptr, ql_data_ops(-1));
  EXPECT_EQ(1, ql_register_type(17, ql_data_ops(3)->hash, ql_data_ops(3)->equals, ql_data_ops(3)->compare));
  EXPECT_EQ(1, ql_register_type(-1, ql_data_ops(3)->hash, ql_data_ops(3)->equals, ql_data_ops(3)->compare));
  EXPECT_EQ(nullptr, ql_data_ops(17));
  EXPECT_EQ(1, ql_register_pool(2, std::malloc, std::free, std::calloc, std::realloc));
  EXPECT_NE(nullptr, ql_pool_ops(0));
  EXPECT_EQ(nullptr, ql_pool_ops(1));
  EXPECT_EQ(nullptr, ql_pool_ops(2));

  // Creation with an unregistered type or pool gives NULL for every kind.
  EXPECT_EQ(nullptr, ql_arraylist_create(17, 0, 4));
  EXPECT_EQ(nullptr, ql_hashmap_create(8, 0, 8));
  for (int32_t pool : {1, 2, -1}) {
    SCOPED_TRACE(pool);
    EXPECT_EQ(nullptr, ql_arraylist_create(QL_TYPE_UINT64, pool, 4));
    EXPECT_EQ(nullptr, ql_linkedlist_create(QL_TYPE_UINT64, pool));
    EXPECT_EQ(nullptr, ql_arrayqueue_create(QL_TYPE_UINT64, pool, 4));
    EXPECT_EQ(nullptr, ql_hashmap_create(QL_TYPE_UINT64, pool, 4));
    EXPECT_EQ(nullptr, ql_hashset_create(QL_TYPE_UINT64, pool, 4));
  }

  // Index 16 is the last one and becomes usable; an empty hash unregisters.
  const ql_data_operation *u64 = ql_data_ops(QL_TYPE_UINT64);
  EXPECT_EQ(0, ql_register_type(16, u64->hash, u64->equals, u64->compare));
  ql_hashmap *m = ql_hashmap_create(16, 0, 8);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(16, m->type);
  ql_hashmap_destroy(m);
  EXPECT_EQ(0, ql_register_type(16, nullptr, u64->equals, u64->compare));
  EXPECT_EQ(nullptr, ql_data_ops(16));
}

bool never_equal(uint64_t, uint64_t) { return false; }

TEST_F(Registry, ExistingContainersKeepTheirCopiedOperations) {
  ql_hashmap *m = ql_hashmap_create(QL_TYPE_STRING, 0, 8);
  ASSERT_NE(nullptr, m);
  ASSERT_TRUE(m->put(m, word("key"), 1));
  ASSERT_EQ(0, ql_register_type(QL_TYPE_STRING, saved_string_.hash, never_equal, saved_string_.compare));
  char probe[] = "key";
  EXPECT_EQ(1u, m->get(m, word(probe)));
  ql_hashmap *fresh = ql_hashmap_create(QL_TYPE_STRING, 0, 8);
  ASSERT_TRUE(fresh->put(fresh, word("key"), 1));
  EXPECT_EQ(0u, fresh->get(fresh, word(probe)));
  ql_hashmap_destroy(fresh);
  ql_hashmap_destroy(m);
}

// Key types of 12 and 16 bytes, registered as the routing core registers
// its GUID prefix and GUID: words point at the bytes.
uint32_t word32(uint64_t p, int i) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char *>(p) + 4 * i, 4);
  return w;
}
uint64_t b12_hash(uint64_t p) {
  return ((static_cast<uint64_t>(word32(p, 0)) << 32) | word32(p, 1)) * (static_cast<uint32_t>(word32(p, 2) + 1));
}
bool b12_equals(uint64_t a, uint64_t b) { return std::memcmp(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), 12) == 0; }
int32_t b12_compare(uint64_t a, uint64_t b) { return std::memcmp(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), 12); }
uint64_t b16_hash(uint64_t p) {
  return ((static_cast<uint64_t>(word32(p, 0)) << 32) | word32(p, 1)) *
         (static_cast<uint64_t>(static_cast<uint32_t>(word32(p, 2) + 1)) * static_cast<uint32_t>(word32(p, 3) + 1));
}
bool b16_equals(uint64_t a, uint64_t b) { return std::memcmp(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), 16) == 0; }
int32_t b16_compare(uint64_t a, uint64_t b) { return std::memcmp(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), 16); }

TEST_F(Registry, RunTimeKeyTypesHashAndCompareThroughRegistry) {
  ASSERT_EQ(0, ql_register_type(QL_TYPE_GUIDPREFIX, b12_hash, b12_equals, b12_compare));
  ASSERT_EQ(0, ql_register_type(QL_TYPE_GUID, b16_hash, b16_equals, b16_compare));
  ql_hashmap *prefixes = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  ql_hashset *guids = ql_hashset_create(QL_TYPE_GUID, 0, 8);
  ASSERT_NE(nullptr, prefixes);
  ASSERT_NE(nullptr, guids);
  EXPECT_EQ(b12_hash, prefixes->hash);
  std::vector<std::array<unsigned char, 16>> keys(40);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i].fill(0x11);
    keys[i][i % 12] = static_cast<unsigned char>(i);  // differ inside the prefix
    keys[i][15] = static_cast<unsigned char>(i);
    ASSERT_TRUE(prefixes->put(prefixes, word(keys[i].data()), i + 1));
    ASSERT_TRUE(guids->add(guids, word(keys[i].data())));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    std::array<unsigned char, 16> probe = keys[i];  // equal bytes, other address
    probe[12] ^= 0xFF;                              // outside a prefix: ignored by type 6
    EXPECT_EQ(i + 1, prefixes->get(prefixes, word(probe.data())));
    EXPECT_EQ(word(keys[i].data()), prefixes->get_key(prefixes, word(probe.data())));
    EXPECT_FALSE(guids->contains(guids, word(probe.data())));  // type 7 sees all 16
    probe[12] ^= 0xFF;
    EXPECT_EQ(word(keys[i].data()), guids->get(guids, word(probe.data())));
  }
  ql_hashset_destroy(guids);
  ql_hashmap_destroy(prefixes);
}

// has_next on a fresh state of any empty container or view is false.
TEST(Iteration, EmptyContainersYieldNothing) {
  ql_arraylist *a = ql_arraylist_create(QL_TYPE_UINT64, 0, 1);
  ql_linkedlist *l = ql_linkedlist_create(QL_TYPE_UINT64, 0);
  ql_arrayqueue *q = ql_arrayqueue_create(QL_TYPE_UINT64, 0, 1);
  ql_hashset *s = ql_hashset_create(QL_TYPE_UINT64, 0, 1);
  ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, 0, 1);
  for (ql_coll *c : {static_cast<ql_coll *>(a), static_cast<ql_coll *>(l), static_cast<ql_coll *>(q),
                     static_cast<ql_coll *>(s), static_cast<ql_coll *>(m->entry_set),
                     static_cast<ql_coll *>(m->key_set), static_cast<ql_coll *>(m->value_set)}) {
    ql_iterator it;
    c->iterator->init(&it, c);
    EXPECT_FALSE(c->iterator->has_next(&it));
  }
  EXPECT_EQ(0u, ql_entry_set_get_first(m->value_set));
  ql_arraylist_destroy(a);
  ql_linkedlist_destroy(l);
  ql_arrayqueue_destroy(q);
  ql_hashset_destroy(s);
  ql_hashmap_destroy(m);
  ql_arraylist_destroy(nullptr);
  ql_linkedlist_destroy(nullptr);
  ql_arrayqueue_destroy(nullptr);
  ql_hashset_destroy(nullptr);
  ql_hashmap_destroy(nullptr);
}

}  // namespace
