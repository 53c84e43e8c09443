// A flood of made-up participants from peer routers and their disposal:
// the memory they took comes back, routing goes on meanwhile, and a stop
// with 20,000 of them is quick.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/churn_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VZ_SANITIZED 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#define VZ_SANITIZED 0
#endif

namespace {

using namespace churn_test;

// Live heap bytes: what a leak or a table that never shrinks keeps.
size_t heap_in_use() {
#if VZ_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

size_t rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * 4;
}

struct Flood : Churn {
  static constexpr uint32_t kPeers = 5;
  static constexpr uint32_t kPerPeer = 4000;  // 20,000 participants in all
  gds *peers[kPeers] = {};
  std::unique_ptr<UdpPeer> far;
  gds *probe_space = nullptr;
  uint32_t probes_sent = 0;
  size_t baseline = 0;

  void SetUp() override {
    CoreNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(start(make_config()), nullptr);
    // Lines of 40,000 announcements would fill the captured log's memory.
    wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
    for (uint32_t i = 0; i < kPeers; i++) ASSERT_NE(peers[i] = peer(ip("192.0.2.50") + i, 7300), nullptr);
    // Another router on the LAN side's address, reading "Probe" from a local writer.
    far = std::make_unique<UdpPeer>(7390);
    ASSERT_TRUE(far->ok());
    probe_space = peer(core_test::kIfAddr, 7390);
    ASSERT_NE(probe_space, nullptr);
    uint8_t reader[16], writer[16];
    guid_of(reader, core_test::P2, 0x00000107);
    guid_of(writer, core_test::P1, 0x00000102);
    ASSERT_NE(gds_add_participant(probe_space, core_test::P2, 0, core_test::kIfAddr, 7390, 1, 2, 3, 4, kLongLease),
              nullptr);
    ASSERT_TRUE(gds_add_topic(probe_space, 0, reader, "Probe", "T"));
    ASSERT_NE(gds_add_participant(internal(), core_test::P1, 0, ip("10.77.0.11"), 1, 2, 3, 4, 5, kLongLease), nullptr);
    ASSERT_TRUE(gds_add_topic(internal(), 0, writer, "Probe", "T"));
    baseline = participants();
  }

  // A sample of the local writer, which the router must pass to the far router.
  void probe() {
    rtps_test::builder m;
    m.header(core_test::P1);
    m.user_data(0, 0x00000102, ++probes_sent, bytes(32, 0x5a));
    feed(m.b, ip("10.77.0.11"), 40000, false);
  }
  uint32_t probes_received() {
    uint32_t n = 0;
    for (;;) {
      std::vector<uint8_t> d = far->recv(n < probes_sent ? 2000 : 0);
      if (d.empty()) return n;
      n++;
    }
  }
  // Every peer announces kPerPeer new participants, each with a reader of a
  // topic name never seen before; a probe goes through every 1,000.
  void announce(bool disposed) {
    for (uint32_t k = 0; k < kPeers; k++)
      for (uint32_t i = 0; i < kPerPeer; i++) {
        uint8_t p[12];
        prefix_of(p, k * kPerPeer + i, 0x90);
        if (!disposed) {
          feed(spdp(p, false), ip("192.0.2.50") + k, 7300, true);
          feed(sedp_reader(p, "flood/" + std::to_string(k * kPerPeer + i)),
               ip("192.0.2.50") + k, 7300, true);
        } else {
          feed(spdp(p, true), ip("192.0.2.50") + k, 7300, true);
        }
        if (i % 1000 == 0) probe();
      }
  }
};

TEST_F(Flood, DisposalGivesTheMemoryBackWhileRoutingGoesOn) {
  const size_t heap0 = heap_in_use(), rss0 = rss_kib();
  announce(false);
  EXPECT_EQ(participants(), baseline + kPeers * kPerPeer);
  const size_t peak = heap_in_use(), rss_peak = rss_kib();
  announce(true);
  EXPECT_EQ(participants(), baseline);
  // Past the margin: what tables that never shrink keep of 20,000 topic
  // names (some 14 MB). Within it: the maps' bucket arrays, grown for the
  // flood. Records and names are freed 100 ms after removal.
  const size_t margin = 8u << 20;
  bool back = wait_for([&] { return heap_in_use() < heap0 + margin; }, 5000);
  // Resident memory comes back too, once the heap is trimmed (at most a
  // second later), unless live blocks left among the freed ones (lease
  // timers, say) keep their pages: 20,000 such pages would be some 80 MB.
  const size_t rss_margin = 16u << 10;
  bool rss_back = wait_for([&] { return rss_kib() < rss0 + rss_margin; }, 10000);
  printf("heap %zu -> %zu -> %zu KiB, RSS %zu -> %zu -> %zu KiB\n", heap0 >> 10, peak >> 10, heap_in_use() >> 10,
         rss0, rss_peak, rss_kib());
  EXPECT_GT(peak, heap0 + 4 * margin);  // the flood was held
  EXPECT_TRUE(back) << (heap_in_use() - heap0) / 1024 << " KiB kept";
#if !VZ_SANITIZED
  // A sanitizer's allocator keeps freed memory in quarantine.
  EXPECT_GT(rss_peak, rss0 + 4 * rss_margin);
  EXPECT_TRUE(rss_back) << rss_kib() - rss0 << " KiB resident kept";
#else
  (void)rss_back;
#endif
  for (gds *g : peers) expect_consistent(g);
  EXPECT_EQ(probes_received(), probes_sent);
}

TEST_F(Flood, StopWithTwentyThousandParticipantsIsQuick) {
  announce(false);
  ASSERT_EQ(participants(), baseline + kPeers * kPerPeer);
  EXPECT_EQ(probes_received(), probes_sent);
  auto t0 = std::chrono::steady_clock::now();
  rs_destroy(s);
  s = nullptr;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Quick means within 2 s; the ceiling leaves room for a busy machine
  // (a sanitizer slows everything several times), where a stop that walks
  // every timer or table for each participant still takes minutes.
  printf("stop with %u participants: %lld ms (2000 ms at most wanted)\n", kPeers * kPerPeer,
         static_cast<long long>(ms));
  EXPECT_LE(ms, VZ_SANITIZED ? 20000 : 5000);
}

// Strangers on the plain channel, each a data space of its own, announce
// participants and endpoints with every priority level configured: what
// they make the router hold is bounded, however many they announce. The
// bound is the one the README states for them (64 data spaces, 4,096
// participants and 16,384 endpoints among them), with room for a
// sanitizer's allocator.
struct Strangers : Churn {
  static constexpr uint32_t kStrangers = GDS_MAX_UNKNOWN_PEERS + 8;
  static constexpr uint32_t kPerStranger = 100;  // 6,400 tried in all
  static constexpr size_t kBound = 64u << 20;
};

TEST_F(Strangers, CannotMakeTheRouterHoldMoreThanTheBound) {
  config *c = make_config();
  c->priority_enabled = 1;
  c->priority_level_count = GDS_MAX_LEVELS;
  for (uint32_t l = 0; l < GDS_MAX_LEVELS; l++) c->priority_levels[l].share = 10.0;
  ASSERT_NE(start(c), nullptr);
  wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
  s->peer_silence_ns = 3600000000000ULL;  // none is reclaimed while a slow host feeds them
  const size_t heap0 = heap_in_use();
  std::vector<uint32_t> made;  // their addresses
  for (uint32_t k = 0; k < kStrangers; k++) {
    uint8_t router[12];
    prefix_of(router, k, 0x52);
    gds *g = gds_create_unknown_peer(s, rs_network_key(ip("198.51.100.1") + k, 7300), router);
    if (g == nullptr) continue;
    made.push_back(g->addr);
    gds_unhold(g);  // returned held; this test's thread alone reclaims nothing
  }
  EXPECT_EQ(made.size(), GDS_MAX_UNKNOWN_PEERS);
  for (size_t k = 0; k < made.size(); k++)
    for (uint32_t i = 0; i < kPerStranger; i++) {
      uint8_t p[12];
      prefix_of(p, static_cast<uint32_t>(k) * kPerStranger + i, 0x53);
      feed(spdp(p, false), made[k], 7300, true);
    }
  EXPECT_EQ(s->unknown_participants.load(), GDS_MAX_UNKNOWN_PARTICIPANTS);
  // Endpoints of new topics, more than their share, from the first
  // participant of each stranger that has participants.
  const size_t with_participants = GDS_MAX_UNKNOWN_PARTICIPANTS / kPerStranger;
  for (uint32_t e = 0; e < GDS_MAX_UNKNOWN_ENDPOINTS + 500; e++) {
    const size_t k = e % with_participants;
    uint8_t p[12];
    prefix_of(p, static_cast<uint32_t>(k) * kPerStranger, 0x53);
    rtps_test::builder m;
    m.header(p);
    const size_t at = m.data_begin(RTPS_FLAG_D, 0, RTPS_ENTITYID_SEDP_SUB_WRITER, e + 1);
    m.pl_header();
    uint8_t guid[16];
    guid_of(guid, p, (e + 1) << 8 | 0x07);
    m.param(RTPS_PID_ENDPOINT_GUID, bytes(guid, guid + 16));
    m.param_string(RTPS_PID_TOPIC_NAME, "stranger/" + std::to_string(e) + std::string(200, 't'));
    m.param_string(RTPS_PID_TYPE_NAME, "T");
    m.sentinel();
    m.close(at);
    feed(m.b, made[k], 7300, true);
  }
  EXPECT_EQ(s->unknown_endpoints.load(), GDS_MAX_UNKNOWN_ENDPOINTS);
  const size_t held = heap_in_use() - heap0;
  printf("%zu strangers, %u participants, %lu endpoints: %zu KiB held (%zu KiB at most)\n", made.size(),
         s->unknown_participants.load(), static_cast<unsigned long>(s->unknown_endpoints.load()), held >> 10,
         kBound >> 10);
  EXPECT_LT(held, kBound);
}
}  // namespace

namespace {
// A participant's announcement padded to about 7 KB, as a peer may keep it.
bytes padded_spdp(const uint8_t *prefix) {
  rtps_test::builder m;
  m.header(prefix);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
  m.sentinel();
  m.pl_header();
  m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, 0x0a4d000b);
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, 0x0a4d000b);
  m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 3600, 0);
  m.param(0x8001, bytes(7000, 0x5a));  // vendor-specific: skipped by every reader
  m.sentinel();
  m.close(at);
  return m.b;
}

// What a stranger's participants make the router keep for a restarted peer
// has a budget of its own among them all, and their going gives it back.
TEST_F(Strangers, KeptAnnouncementsStayWithinTheirBudget) {
  config *c = make_config();
  c->enable_E2E_routing = true;  // announcements are kept for restarted peers
  ASSERT_NE(start(c), nullptr);
  wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
  s->peer_silence_ns = 3600000000000ULL;
  uint8_t router[12];
  prefix_of(router, 0, 0x52);
  gds *g = gds_create_unknown_peer(s, rs_network_key(ip("198.51.100.1"), 7300), router);
  ASSERT_NE(g, nullptr);
  const uint32_t addr = g->addr;
  gds_unhold(g);
  const size_t heap0 = heap_in_use();
  constexpr uint32_t kParticipants = 4000;  // about 28 MB offered
  for (uint32_t i = 0; i < kParticipants; i++) {
    uint8_t p[12];
    prefix_of(p, i, 0x54);
    feed(padded_spdp(p), addr, 7300, true);
  }
  EXPECT_EQ(s->unknown_participants.load(), kParticipants);
  const uint64_t kept = s->unknown_kept_bytes.load();
  EXPECT_LE(kept, GDS_MAX_UNKNOWN_KEPT_BYTES);
  EXPECT_GT(kept, GDS_MAX_UNKNOWN_KEPT_BYTES / 2);
  const size_t held = heap_in_use() - heap0;
  printf("%u participants: %zu KiB held, %lu KiB kept\n", kParticipants, held >> 10,
         static_cast<unsigned long>(kept >> 10));
  // The participants' own records take a few MB besides.
  EXPECT_LT(held, GDS_MAX_UNKNOWN_KEPT_BYTES + (8u << 20));
  for (uint32_t i = 0; i < kParticipants; i++) {
    uint8_t p[12];
    prefix_of(p, i, 0x54);
    feed(spdp(p, true), addr, 7300, true);
  }
  EXPECT_TRUE(wait_for([this] { return s->unknown_kept_bytes.load() == 0; }, 60000))
      << s->unknown_kept_bytes.load() << " bytes still counted";
}
}  // namespace
