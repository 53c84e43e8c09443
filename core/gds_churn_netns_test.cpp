// Participants under churn: adds, removals, lease timers and stops racing
// each other, one prefix reached through two peers, and the bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/churn_test_util.h"
#include "core/rs_ref.h"
#include "foundation/event/event.h"

namespace {

using namespace churn_test;

// Runs body on n threads until stop is set, then joins them.
class Hammer {
 public:
  template <typename Body>
  Hammer(int n, Body body) {
    for (int i = 0; i < n; i++)
      threads_.emplace_back([this, body, i] {
        while (!stop_.load()) body(i);
      });
  }
  ~Hammer() { join(); }
  Hammer(const Hammer &) = delete;
  Hammer &operator=(const Hammer &) = delete;
  void join() {
    stop_ = true;
    for (std::thread &t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void run_for(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST_F(Churn, AddAgainstRemoveOfTheSamePrefix) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  const size_t before = participants();
  uint8_t prefix[4][12];
  for (uint32_t i = 0; i < 4; i++) prefix_of(prefix[i], i);
  {
    // As the two receiving threads, the discovery thread and a disposal
    // meet one participant; a short lease keeps its timer busy too.
    Hammer adders(2, [&](int) {
      for (auto &p : prefix) gds_add_participant(in, p, 0, ip("10.77.0.11"), 1, 7400, 7410, 7401, 7411, 2000000);
    });
    Hammer removers(2, [&](int) {
      for (auto &p : prefix) gds_remove_participant(in, p);
    });
    Hammer readers(1, [&](int) {
      for (auto &p : prefix) {
        pthread_mutex_lock(&s->participant_lock);
        if (auto *q = reinterpret_cast<gds_participant *>(
                s->participants->get(s->participants, reinterpret_cast<uint64_t>(p))))
          q->last_seen = arch_time();  // what the intake does for each message
        pthread_mutex_unlock(&s->participant_lock);
      }
    });
    run_for(2000);
  }
  expect_consistent(in);
  for (auto &p : prefix) gds_remove_participant(in, p);
  EXPECT_EQ(participants(), before);
  // Freed records would be met by their lease timers or the intake by now.
  run_for(300);
  expect_consistent(in);
}

TEST_F(Churn, LeaseCheckAgainstRemove) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  const size_t before = participants();
  // Just past the deferred free's 100 ms: a timer left armed on a removed
  // record fires after the record is gone.
  constexpr uint64_t kLease = 150000000;
  for (uint32_t trial = 0; trial < 12; trial++) {
    uint8_t p[12];
    prefix_of(p, trial, 0xd0);
    gds_participant *rec = gds_add_participant(in, p, 0, ip("10.77.0.11"), 1, 7400, 7410, 7401, 7411, kLease);
    ASSERT_NE(rec, nullptr);
    // Its timer, taken from the engine to be fired at the moment chosen here.
    event timer{};
    ASSERT_EQ(event_cancel(
                  s->ev_root, GDS_EVENT_LEASE, 1, reinterpret_cast<uint64_t>(rec->prefix),
                  [](event *ev, void *out) { *static_cast<event *>(out) = *ev; }, &timer),
              1u);
    // The engine's timer lock is held, so that the timer's re-arming and the
    // removal meet there; they start in either order.
    pthread_mutex_lock(&s->ev_root->timer_lock);
    std::thread first, second;
    auto fire = [&] { gds_event_processor(&timer, s); };
    auto remove = [&] { gds_remove_participant(in, p); };
    if (trial % 2 == 0) {
      first = std::thread(fire);
      run_for(10);
      second = std::thread(remove);
    } else {
      first = std::thread(remove);
      run_for(10);
      second = std::thread(fire);
    }
    run_for(20);
    pthread_mutex_unlock(&s->ev_root->timer_lock);
    first.join();
    second.join();
  }
  EXPECT_EQ(participants(), before);
  // A timer re-armed on a removed record has fired by now.
  run_for(400);
  expect_consistent(in);
}

TEST_F(Churn, WakeUpAgainstStop) {
  ASSERT_NE(start(make_config()), nullptr);
  for (uint16_t i = 0; i < 60; i++) {
    gds *g = peer(ip("192.0.2.100"), static_cast<uint16_t>(8000 + i));
    ASSERT_NE(g, nullptr);
    // As the routing decision wakes a data space it found just before its
    // destruction.
    Hammer wakers(3, [g](int) { gds_tx_thread_wakeup(g); });
    run_for(2);
    // The engine is held while the wakers stop, so the record they use is
    // not freed under them however slow they are to stop.
    pthread_mutex_lock(&s->ev_root->run_lock);
    gds_destroy(g);
    wakers.join();
    pthread_mutex_unlock(&s->ev_root->run_lock);
  }
}

TEST_F(Churn, OnePrefixThroughTwoPeersThenGone) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  const uint32_t a_addr = ip("192.0.2.1"), b_addr = ip("192.0.2.2");
  gds *a = peer(a_addr, 7300);
  gds *b = peer(b_addr, 7300);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint8_t p[12], reader[16];
  prefix_of(p, 7, 0xc0);
  guid_of(reader, p, 0x00000107);
  const size_t before = participants();
  const uint64_t names_before = s->topic_names->size;
  for (uint32_t from : {a_addr, b_addr}) {
    EXPECT_EQ(feed(spdp(p, false), from, 7300, true), 0);
    EXPECT_EQ(feed(sedp_reader(p, "Mesh"), from, 7300, true), 0);
  }
  // One record, in the data space that announced it first.
  gds_participant *rec = rs_get_participant(s, p);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->gds, a);
  EXPECT_EQ(gds_get_participant(b, p), nullptr);
  EXPECT_TRUE(gds_has_topic_reader(a, 0, "Mesh"));

  // The disposal that comes through the first peer ends it everywhere.
  EXPECT_EQ(feed(spdp(p, true), a_addr, 7300, true), 0);
  struct Place {
    const char *name;
    gds *g;
  };
  for (const Place &k : {Place{"first peer", a}, Place{"second peer", b}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(gds_get_participant(k.g, p), nullptr);
    EXPECT_FALSE(gds_has_topic_reader(k.g, 0, "Mesh"));
    EXPECT_EQ(k.g->participant_list->size, 0u);
    expect_consistent(k.g);
  }
  EXPECT_EQ(rs_get_participant(s, p), nullptr);
  EXPECT_EQ(participants(), before);
  pthread_mutex_lock(&s->endpoint_lock);
  EXPECT_FALSE(s->topic_names->contains_key(s->topic_names, reinterpret_cast<uint64_t>(reader)));
  EXPECT_EQ(s->topic_names->size, names_before);
  pthread_mutex_unlock(&s->endpoint_lock);

  // Afterwards the second peer may announce it afresh.
  EXPECT_EQ(feed(spdp(p, false), b_addr, 7300, true), 0);
  ASSERT_NE(rs_get_participant(s, p), nullptr);
  EXPECT_EQ(rs_get_participant(s, p)->gds, b);
}

TEST_F(Churn, ParticipantsPerDataSpaceAndLeasesAreBounded) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = peer(ip("192.0.2.3"), 7300);
  ASSERT_NE(g, nullptr);
  struct Case {
    uint64_t lease;
    uint64_t kept;
  };
  const Case leases[] = {
      {GDS_LEASE_CAP_NS - 1, GDS_LEASE_CAP_NS - 1},
      {GDS_LEASE_CAP_NS, GDS_LEASE_CAP_NS},
      {0x7ffffff0ULL * 1000000000ULL, GDS_LEASE_CAP_NS},
  };
  EXPECT_GE(GDS_LEASE_CAP_NS, 100000000000ULL);  // at least the RTPS default
  for (const Case &k : leases) {
    SCOPED_TRACE(k.lease);
    uint8_t p[12];
    prefix_of(p, 1, 0xb0);
    gds_remove_participant(g, p);
    gds_participant *rec = gds_add_participant(g, p, 0, ip("192.0.2.3"), 1, 2, 3, 4, 5, k.lease);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->lease, k.kept);
  }
  for (uint32_t i = 1; i < GDS_MAX_PARTICIPANTS; i++) {
    uint8_t p[12];
    prefix_of(p, 100 + i, 0xb0);
    ASSERT_NE(gds_add_participant(g, p, 0, ip("192.0.2.3"), 1, 2, 3, 4, 5, kLongLease), nullptr) << i;
  }
  EXPECT_EQ(g->participant_list->size, GDS_MAX_PARTICIPANTS);
  for (uint32_t i = 0; i < 3; i++) {
    uint8_t p[12];
    prefix_of(p, 900000 + i, 0xb0);
    EXPECT_EQ(gds_add_participant(g, p, 0, ip("192.0.2.3"), 1, 2, 3, 4, 5, kLongLease), nullptr);
  }
  // One warning for the three, and a known participant is still updated.
  std::string text = log.text();
  EXPECT_NE(text.find("participant[b0b0b0b0b0b0b0b0a0bb0d00] is refused (1 in all)"), std::string::npos);
  EXPECT_EQ(text.find("is refused", text.find("is refused") + 1), std::string::npos);
  uint8_t known[12];
  prefix_of(known, 101, 0xb0);
  EXPECT_NE(gds_add_participant(g, known, 0, ip("192.0.2.3"), 9, 2, 3, 4, 5, kLongLease), nullptr);
  EXPECT_EQ(g->participant_list->size, GDS_MAX_PARTICIPANTS);
}

TEST_F(Churn, TheRoutersOwnParticipantsKeepTheirLease) {
  ASSERT_NE(start(make_config()), nullptr);
  // The discovery participant reports the router's own participant of each
  // served domain with a lease of a day; the cap is for the network's.
  uint8_t own[12];
  memcpy(own, s->guid_prefix, 12);
  own[11] = 0;
  gds_participant *p = rs_get_participant(s, own);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->lease, 86400000000000ULL);
  EXPECT_GT(p->lease, GDS_LEASE_CAP_NS);
}

TEST_F(Churn, FullQueueDropsAreCountedAndReportedOnce) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = peer(ip("192.0.2.4"), 7300);
  ASSERT_NE(g, nullptr);
  rs_thread_stop(&g->tx);  // nothing empties its queues
  rtps_test::builder m;
  m.header(core_test::P1);
  m.heartbeat(0, RTPS_ENTITYID_SPDP_WRITER, 1, 1, 1);
  // Discovery traffic: its queue holds a burst of small messages.
  for (uint64_t i = 0; i < GDS_BUILTIN_QUEUE_CAPACITY; i++) {
    rs_ref *r = ref_create(m.b.data(), static_cast<int64_t>(m.b.size()), true);
    ASSERT_TRUE(gds_enqueue_message(g, r, 0));
  }
  EXPECT_EQ(g->dropped.load(), 0u);
  EXPECT_FALSE(logged("Queue is full"));
  for (int i = 0; i < 5; i++) {
    rs_ref *r = ref_create(m.b.data(), static_cast<int64_t>(m.b.size()), true);
    EXPECT_FALSE(gds_enqueue_message(g, r, 0));
    ref_release(r);
  }
  EXPECT_EQ(g->dropped.load(), 5u);
  std::string text = log.text();
  EXPECT_NE(text.find("GDS() Queue is full: messages are dropped (1 in all)"), std::string::npos);
  size_t first = text.find("Queue is full");
  EXPECT_EQ(text.find("Queue is full", first + 1), std::string::npos);  // rate-limited
}

}  // namespace
