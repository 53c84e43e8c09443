// The routing service's own pieces: key types, GUID prefix, event dispatch,
// worker start-up.
#include "core/rs.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "tests/support/log_capture.h"

namespace {

uint64_t word(const uint8_t *p) { return reinterpret_cast<uint64_t>(p); }

uint64_t key_comparisons = 0;
bool counting_b12_equals(uint64_t a, uint64_t b) {
  key_comparisons++;
  return b12_equals(a, b);
}
bool counting_b16_equals(uint64_t a, uint64_t b) {
  key_comparisons++;
  return b16_equals(a, b);
}

// Keys a peer or participant can choose so that a hash that leaves bytes
// out, or keeps only some of their bits, puts them all in one bucket:
// inserting them must stay linear.
TEST(RsKeyTypes, CraftedKeysInsertInLinearTime) {
  constexpr int32_t kCounting = 16;
  constexpr uint32_t n = 4096;
  enum Kind { kPrefix, kGuid };
  struct Case {
    const char *name;
    Kind kind;
    void (*make)(uint32_t i, uint8_t *out);
  };
  const Case cases[] = {
      {"prefix: bytes 0-3 vary", kPrefix, [](uint32_t i, uint8_t *out) { memcpy(out, &i, 4); }},
      {"prefix: bytes 4-7 vary", kPrefix, [](uint32_t i, uint8_t *out) { memcpy(out + 4, &i, 4); }},
      {"prefix: bytes 8-11 vary", kPrefix, [](uint32_t i, uint8_t *out) { memcpy(out + 8, &i, 4); }},
      {"prefix: bytes 4-7 zero", kPrefix,
       [](uint32_t i, uint8_t *out) {
         uint32_t other = i * 2654435761u;
         memcpy(out, &i, 4);
         memcpy(out + 8, &other, 4);
       }},
      {"prefix: one byte each of 0-3 and 8-11", kPrefix,
       [](uint32_t i, uint8_t *out) {
         out[i % 4] = static_cast<uint8_t>(i);
         out[8 + i % 4] = static_cast<uint8_t>(i >> 8);
         out[7] = static_cast<uint8_t>(i >> 2);
       }},
      // Endpoints of one participant: only the entity id differs.
      {"GUID: entity id varies", kGuid, [](uint32_t i, uint8_t *out) { memcpy(out + 12, &i, 4); }},
      {"GUID: bytes 8-11 vary", kGuid, [](uint32_t i, uint8_t *out) { memcpy(out + 8, &i, 4); }},
      // Bytes 4-7 equal: the low bits of a product of the words stay put.
      {"GUID: bytes 0-3 vary", kGuid, [](uint32_t i, uint8_t *out) { memcpy(out, &i, 4); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == kPrefix)
      ql_register_type(kCounting, b12_hash, counting_b12_equals, b12_compare);
    else
      ql_register_type(kCounting, b16_hash, counting_b16_equals, b16_compare);
    std::vector<std::array<uint8_t, 16>> keys(n);
    ql_hashmap *map = ql_hashmap_create(kCounting, 0, 8);
    ASSERT_NE(map, nullptr);
    key_comparisons = 0;
    uint64_t inserted = 0;
    for (uint32_t i = 0; i < n; i++) {
      keys[i].fill(0x5a);
      c.make(i, keys[i].data());
      inserted += map->put(map, word(keys[i].data()), i);
    }
    EXPECT_EQ(inserted, n);
    EXPECT_LE(key_comparisons, 4 * inserted);
    ql_hashmap_destroy(map);
  }
}

TEST(RsKeyTypes, EqualsAndCompareLookAtExactlyTheirBytes) {
  uint8_t a[17] = {0}, b[17] = {0};
  a[16] = 1;  // past both key lengths: ignored
  EXPECT_TRUE(b12_equals(word(a), word(b)));
  EXPECT_TRUE(b16_equals(word(a), word(b)));
  a[12] = 1;  // inside the GUID only
  EXPECT_TRUE(b12_equals(word(a), word(b)));
  EXPECT_FALSE(b16_equals(word(a), word(b)));
  EXPECT_EQ(b12_compare(word(a), word(b)), 0);
  EXPECT_GT(b16_compare(word(a), word(b)), 0);
  b[0] = 0x80;  // bytes compare unsigned
  EXPECT_LT(b12_compare(word(a), word(b)), 0);
  EXPECT_LT(b16_compare(word(a), word(b)), 0);
}

TEST(RsGuidPrefix, LayoutOfAddressPortAndRandomBytes) {
  struct Case {
    const char *address;
    uint16_t port;
    uint8_t noise[3];
    uint8_t expect[12];
  };
  const Case cases[] = {
      {"203.0.113.10", 7300, {0x12, 0x34, 0x56}, {0x52, 0x53, 203, 0, 113, 10, 0x1c, 0x84, 0x12, 0x34, 0x56, 0xff}},
      {"not an address", 7301, {0x3b, 0x9a, 0xc9}, {0x52, 0x53, 0xff, 0xff, 0xff, 0xff, 0x1c, 0x85, 0x3b, 0x9a, 0xc9, 0xff}},
      {"", 1, {0, 0, 0}, {0x52, 0x53, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0, 0, 0, 0xff}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    uint8_t out[12];
    rs_make_guid_prefix(out, c.address, c.port, c.noise);
    EXPECT_EQ(0, memcmp(out, c.expect, 12));
  }
}

int deferred_runs = 0;
void deferred(void *arg) { deferred_runs += *static_cast<int *>(arg); }

TEST(RsEventProcessor, DispatchByType) {
  vz_test::LogCapture log;
  rs service{};
  int step = 3;
  event ev{};
  ev.type = RS_EVENT_DEFERRED_CALL;
  ev.param1 = reinterpret_cast<uint64_t>(&deferred);
  ev.param2 = reinterpret_cast<uint64_t>(&step);
  event_processor(&ev, &service);
  EXPECT_EQ(deferred_runs, 3);

  for (uint32_t t : {0u, 2u, 0xFFFFFFu}) {
    ev = event{};
    ev.type = t;
    event_processor(&ev, &service);
  }
  EXPECT_TRUE(log.lines().empty());
  // The data-space range reaches the data spaces' handler, whose own line
  // (GDS tag) shows it got there; the rest of the high range is refused here.
  for (uint32_t t : {0x2000000u, 0x2FFFFFFu, 0x1000000u, 0x3000000u}) {
    ev = event{};
    ev.type = t;
    event_processor(&ev, &service);
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "E " GDS_TAG "Unknown event type: 33554432");
  EXPECT_EQ(lines[1], "E " GDS_TAG "Unknown event type: 50331647");
  EXPECT_EQ(lines[2], "E " RS_TAG "Unknown event type: 16777216");
  EXPECT_EQ(lines[3], "E " RS_TAG "Unknown event type: 50331648");
}

// A worker that reports itself only after a delay, or never (it then just
// waits to be stopped).
struct LateWorker {
  thread_ctl ctl{};
  int delay_ms;
  static void *run(void *arg) {
    auto *w = static_cast<LateWorker *>(arg);
    if (w->delay_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(w->delay_ms));
      rs_thread_mark_started(&w->ctl, "late_worker");
    }
    while (rs_thread_is_running(&w->ctl)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
  }
};

// A busy host may leave a new thread waiting for a core well past 100 ms;
// one that never reports still fails its start, after the bound.
TEST(RsThreadStart, WaitsForASlowWorkerButNotForever) {
  const struct {
    const char *name;
    int delay_ms;  // -1: never reports
    int result;
  } cases[] = {{"at once", 0, 0}, {"after 400 ms", 400, 0}, {"never", -1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LateWorker w;
    w.delay_ms = c.delay_ms;
    const uint64_t t0 = arch_monotime();
    EXPECT_EQ(rs_thread_start(&w.ctl, &w, LateWorker::run), c.result);
    if (c.result != 0) {
      EXPECT_GE(arch_monotime() - t0, RS_THREAD_START_LIMIT_NS);
    }
    rs_thread_stop(&w.ctl);
  }
}

TEST(RsLookups, AbsentArgumentsGiveNull) {
  uint8_t prefix[12] = {};
  rs_destroy(nullptr);
  EXPECT_EQ(rs_get_participant(nullptr, prefix), nullptr);
  EXPECT_EQ(rs_create(nullptr), nullptr);
}

}  // namespace
