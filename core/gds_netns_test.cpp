// Data spaces, participants, topic tables, priority levels and relayed
// announcements against a running routing service in a namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/core_test_util.h"
#include "core/rs_private.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using core_test::CoreNetns;
using core_test::P1;
using core_test::P2;
using core_test::ip;
using core_test::make_config;
using core_test::wait_for;

constexpr uint8_t ROUTER_X[12] = {'R', 'S', 9, 9, 9, 9, 0x1c, 0x84, 1, 2, 3, 0xff};

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

void guid_of(uint8_t out[16], const uint8_t *prefix, uint32_t entity) {
  memcpy(out, prefix, 12);
  out[12] = static_cast<uint8_t>(entity >> 24);
  out[13] = static_cast<uint8_t>(entity >> 16);
  out[14] = static_cast<uint8_t>(entity >> 8);
  out[15] = static_cast<uint8_t>(entity);
}

bool mapped(rs *s, ql_hashmap *map, const void *key, pthread_mutex_t *lock) {
  pthread_mutex_lock(lock);
  bool r = map->contains_key(map, reinterpret_cast<uint64_t>(key));
  pthread_mutex_unlock(lock);
  (void)s;
  return r;
}

using DataSpaces = CoreNetns;

TEST_F(DataSpaces, CreationReturnsTheExistingOneUnchanged) {
  config *c = make_config();
  core_test::add_bridge(c, "peer", "192.0.2.20", 7300);
  ASSERT_NE(start(c), nullptr);
  gds *in = internal();
  gds *peer = space(ip("192.0.2.20"), 7300);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(logged("GDS has been created(NAME[INTERNAL] ADDR[10.77.0.2] PORT[0])"));
  EXPECT_EQ(s->gds_by_guidprefix->get(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(s->guid_prefix)),
            reinterpret_cast<uint64_t>(in));

  // By network key: the bridge's data space keeps its name and takes no prefix.
  EXPECT_EQ(gds_create(s, GDS_TYPE_NON_SECURE, "other", rs_network_key(ip("192.0.2.20"), 7300), ROUTER_X), peer);
  char name[256];
  gds_get_name(peer, name);
  EXPECT_STREQ(name, "peer");
  EXPECT_FALSE(s->gds_by_guidprefix->contains_key(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(ROUTER_X)));
  // By prefix: a new key with the router's own prefix is the internal one.
  EXPECT_EQ(gds_create(s, GDS_TYPE_NON_SECURE, "x", rs_network_key(ip("192.0.2.77"), 1), s->guid_prefix), in);
  EXPECT_EQ(s->gds_by_addr->size, 2u);

  // A secure bridge whose address and port are the internal key's gets the
  // internal data space back untouched.
  config_bridge b{};
  b.secure = 1;
  strcpy(b.name, "clash");
  strcpy(b.addr, "10.77.0.0");
  b.port = 0;
  EXPECT_EQ(gds_create_from_bridge(s, &b), in);
  EXPECT_EQ(in->bridge, nullptr);
  EXPECT_EQ(in->type, static_cast<uint32_t>(GDS_TYPE_INTERNAL));
  EXPECT_EQ(in->state.load(), GDS_STATE_COMPLETE);
}

TEST_F(DataSpaces, SecureBridgeWithoutAnAnsweringServerKeepsTrying) {
  ASSERT_NE(start(make_config()), nullptr);
  config_bridge b{};
  b.secure = 1;
  b.method = CONFIG_METHOD_DTLS_PSK;
  strcpy(b.name, "dtls-peer");
  strcpy(b.addr, "10.77.0.2");
  b.port = 7351;  // nothing listens there
  strcpy(b.key, "k");
  strcpy(b.passphrase, "p");
  gds *g = gds_create_from_bridge(s, &b);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, static_cast<uint32_t>(GDS_TYPE_SECURE));
  EXPECT_EQ(g->bridge, &b);
  EXPECT_STREQ(g->passphrase, "p");
  EXPECT_EQ(space(ip("10.77.0.2"), 7351), g);
  EXPECT_FALSE(s->gds_by_guidprefix->contains_value(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(g)));
  // An attempt a second, each failing at its deadline; the data space stays
  // incomplete and keeps what is queued for it.
  const std::string line = "Remote Secure GDS 'dtls-peer' does not respond to DTLS HELO request. Retrying...";
  ASSERT_TRUE(wait_for([&] { return count_of(log.text(), line) >= 2; }, 5000));
  EXPECT_EQ(g->state.load(), GDS_STATE_INCOMPLETE);
  gds_destroy(g);  // before the bridge record goes
  EXPECT_TRUE(wait_for([&] { return logged("GDS[dtls-peer] is destroyed"); }));
}

TEST_F(DataSpaces, RekeyingMovesTheKeyAndShutdownStillEnds) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.40"), 7300), ROUTER_X);
  ASSERT_NE(g, nullptr);
  pthread_mutex_lock(&s->gds_lock);
  gds_update_netaddr(g, ip("192.0.2.41"), 7400);
  pthread_mutex_unlock(&s->gds_lock);
  EXPECT_EQ(space(ip("192.0.2.40"), 7300), nullptr);
  EXPECT_EQ(space(ip("192.0.2.41"), 7400), g);
  EXPECT_EQ(gds_get_addr(g), ip("192.0.2.41"));
  EXPECT_EQ(gds_get_port(g), 7400);
  EXPECT_TRUE(logged("GDS[] address has been updated(192.0.2.40:7300 -> 192.0.2.41:7400)"));
  // The internal data space stays under its network key.
  pthread_mutex_lock(&s->gds_lock);
  gds_update_netaddr(internal(), ip("192.0.2.42"), 1);
  pthread_mutex_unlock(&s->gds_lock);
  EXPECT_NE(internal(), nullptr);
  // TearDown destroys the service: it must find the moved data space by value.
  rs_destroy(s);
  s = nullptr;
  EXPECT_TRUE(logged("GDS[] is destroyed"));
}

TEST_F(DataSpaces, DestroyUnlinksAtOnceAndFreesLater) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "gone", rs_network_key(ip("192.0.2.50"), 7300), ROUTER_X);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(gds_add_participant(g, P1, 0, ip("192.0.2.50"), 7300, 7400, 7410, 7401, 7411, 10000000000ULL), nullptr);
  uint8_t writer[16];
  guid_of(writer, P1, 0x00000102);
  ASSERT_TRUE(gds_add_topic(g, 0, writer, "Square", "ShapeType"));

  // Another thread keeps reading the record across its unlinking.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char name[256];
    while (!stop) {
      gds_get_name(g, name);
      (void)g->state.load();
    }
  });
  const uint64_t t0 = arch_time();
  gds_destroy(g);
  EXPECT_EQ(space(ip("192.0.2.50"), 7300), nullptr);
  EXPECT_FALSE(mapped(s, s->gds_by_guidprefix, ROUTER_X, &s->gds_lock));
  EXPECT_EQ(rs_get_participant(s, P1), nullptr);
  EXPECT_FALSE(mapped(s, s->topic_names, writer, &s->endpoint_lock));
  EXPECT_FALSE(mapped(s, s->prio_levels, writer, &s->endpoint_lock));
  EXPECT_FALSE(mapped(s, s->compression_stats, writer, &s->endpoint_lock));
  // Only a look taken within the delay tells a deferred free from one at
  // once; on a busy host this thread may get the processor back later.
  const bool freed = logged("GDS[gone] is destroyed");
  if (arch_time() - t0 < 100000000ULL) {
    EXPECT_FALSE(freed);
  }
  stop = true;
  reader.join();
  // Only the 100 ms delay orders the reader before the free; a sanitizer
  // cannot see time, so hand it an ordering through the engine as well.
  std::atomic<bool> passed{false};
  ASSERT_TRUE(event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, 0,
                         reinterpret_cast<uint64_t>(+[](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }),
                         reinterpret_cast<uint64_t>(&passed)));
  ASSERT_TRUE(wait_for([&] { return passed.load(); }));
  ASSERT_TRUE(wait_for([&] { return logged("GDS[gone] is destroyed"); }));
  EXPECT_GE(arch_time() - t0, 100000000ULL);
  EXPECT_TRUE(logged("Participant is removed(DOMAIN[0] GUIDPREFIX[010101010101010101010101]"));
}

// A routing thread that found a data space under gds_lock may be held up
// past the 100 ms delay of its free on a busy host, and then still wake it.
TEST_F(DataSpaces, HeldPastItsDeferredFreeIsFreedOnlyOnceReleased) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "held", rs_network_key(ip("192.0.2.60"), 7300), ROUTER_X);
  ASSERT_NE(g, nullptr);
  pthread_mutex_lock(&s->gds_lock);
  ASSERT_TRUE(gds_hold(g));
  pthread_mutex_unlock(&s->gds_lock);
  gds_destroy(g);
  pthread_mutex_lock(&s->gds_lock);
  EXPECT_FALSE(gds_hold(g));  // once unlinked, no one takes it up again
  pthread_mutex_unlock(&s->gds_lock);
  // A call posted after the free with a longer delay runs after it.
  std::atomic<bool> passed{false};
  ASSERT_TRUE(event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, 100000000ULL + 1,
                         reinterpret_cast<uint64_t>(+[](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }),
                         reinterpret_cast<uint64_t>(&passed)));
  ASSERT_TRUE(wait_for([&] { return passed.load(); }, 20000));
  EXPECT_FALSE(logged("GDS[held] is destroyed"));
  gds_tx_thread_wakeup(g);  // what the held-up thread does next
  gds_unhold(g);
  EXPECT_TRUE(wait_for([&] { return logged("GDS[held] is destroyed"); }, 20000));
}

// A thread that held a data space (a participant moving to it, an
// announcement on its link) may add a participant after its destruction
// began: the participant must not outlive the space in the service's map.
TEST_F(DataSpaces, HeldWhileDestroyedTakesNoParticipant) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "late", rs_network_key(ip("192.0.2.61"), 7300), ROUTER_X);
  ASSERT_NE(g, nullptr);
  pthread_mutex_lock(&s->gds_lock);
  ASSERT_TRUE(gds_hold(g));
  pthread_mutex_unlock(&s->gds_lock);
  gds_destroy(g);
  EXPECT_EQ(gds_add_participant(g, P1, 0, ip("192.0.2.61"), 7300, 7400, 7410, 7401, 7411, 10000000000ULL), nullptr);
  EXPECT_FALSE(logged("out of memory"));
  gds_unhold(g);
  ASSERT_TRUE(wait_for([&] { return logged("GDS[late] is destroyed"); }, 20000));
  pthread_mutex_lock(&s->participant_lock);
  EXPECT_EQ(rs_find_participant(s, P1), nullptr);
  pthread_mutex_unlock(&s->participant_lock);
}

using Participants = CoreNetns;

TEST_F(Participants, AddedTwiceIsUpdatedInPlace) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  const uint64_t known = in->participant_list->size;  // the router's own, one per served domain
  gds_participant *p = gds_add_participant(in, P1, 0, ip("10.77.0.11"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL);
  ASSERT_NE(p, nullptr);
  ql_arrayqueue *q0 = p->queues[0];
  gds_participant *again = gds_add_participant(in, P1, 1, ip("10.77.0.12"), 40001, 7650, 7660, 7651, 7661, 20000000000ULL);
  EXPECT_EQ(again, p);
  EXPECT_EQ(p->queues[0], q0);
  EXPECT_EQ(p->domain, 1);
  EXPECT_EQ(p->port_uu, 7661);
  EXPECT_EQ(in->participant_list->size, known + 1);
  EXPECT_EQ(rs_get_participant(s, P1), p);
  EXPECT_EQ(gds_get_participant(in, P1), p);
  EXPECT_TRUE(logged("Participant is created(DOMAIN[0] GUIDPREFIX[010101010101010101010101] ADDR[10.77.0.11] "
                            "PORT[40000] PORT_MM[7400] PORT_MU[7410] PORT_UM[7401] PORT_UU[7411] "
                            "LEASE_DURATION[10000000000])"));
  EXPECT_TRUE(logged("Participant is updated(DOMAIN[1] GUIDPREFIX[010101010101010101010101] ADDR[10.77.0.12]"));
  // One lease timer only: the update did not arm another.
  EXPECT_EQ(event_cancel(s->ev_root, GDS_EVENT_LEASE, 1, reinterpret_cast<uint64_t>(p->prefix), nullptr, nullptr), 1u);
}

TEST_F(Participants, LeaseExpiry) {
  struct Case {
    uint64_t lease;
    bool expires;
  };
  const Case cases[] = {{0, true}, {10, true}, {10000000000ULL, false}};
  ASSERT_NE(start(make_config()), nullptr);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.lease);
    ASSERT_NE(gds_add_participant(internal(), P2, 0, ip("10.77.0.11"), 1, 2, 3, 4, 5, k.lease), nullptr);
    bool gone = wait_for([&] { return rs_get_participant(s, P2) == nullptr; }, k.expires ? 2000 : 200);
    EXPECT_EQ(gone, k.expires);
    gds_remove_participant(internal(), P2);
    ASSERT_TRUE(wait_for([&] { return rs_get_participant(s, P2) == nullptr; }));
  }
}

using Topics = CoreNetns;

TEST_F(Topics, TablesPerDomainWithReadersAndWriters) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *in = internal();
  uint8_t writer[16], reader[16], other[16];
  guid_of(writer, P1, 0x00000102);
  guid_of(reader, P1, 0x00000207);
  guid_of(other, P2, 0x00000304);

  EXPECT_TRUE(gds_add_topic(in, 0, writer, "Square", "ShapeType"));
  EXPECT_TRUE(gds_add_topic(in, 0, writer, "Square", "ShapeType"));  // again: one line
  EXPECT_TRUE(gds_add_topic(in, 5, reader, "Circle", "ShapeType"));
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "Topic added(PUBLICATION GUID[01010101010101010101010100000102] TOPIC_NAME[Square] "
                           "TYPE_NAME[ShapeType])"),
            1u);
  EXPECT_EQ(count_of(text, "Topic added(SUBSCRIPTION GUID[01010101010101010101010100000207]"), 1u);
  // Writers count as well as readers; the tables are per domain.
  EXPECT_TRUE(gds_has_topic_reader(in, 0, "Square"));
  EXPECT_FALSE(gds_has_topic_reader(in, 5, "Square"));
  EXPECT_TRUE(gds_has_topic_reader(in, 5, "Circle"));

  // Under a second name the endpoint joins that set too; topic_names keeps the first.
  EXPECT_TRUE(gds_add_topic(in, 0, writer, "Triangle", "ShapeType"));
  EXPECT_TRUE(gds_has_topic_reader(in, 0, "Triangle"));
  EXPECT_TRUE(gds_remove_topic(in, 0, writer));
  EXPECT_FALSE(gds_has_topic_reader(in, 0, "Square"));
  EXPECT_TRUE(gds_has_topic_reader(in, 0, "Triangle"));
  EXPECT_TRUE(logged("Topic removed(PUBLICATION GUID[01010101010101010101010100000102])"));
  // The emptied set leaves the table, so memory returns after churn.
  EXPECT_EQ(in->topic_tables[0]->get(in->topic_tables[0], reinterpret_cast<uint64_t>("Square")), 0u);

  // Never added, and out-of-range domains: nothing changes, nothing logged.
  size_t lines = log.lines().size();
  EXPECT_FALSE(gds_remove_topic(in, 0, other));
  for (int32_t d : {-1, 233}) {
    EXPECT_FALSE(gds_add_topic(in, d, other, "Square", "ShapeType"));
    EXPECT_FALSE(gds_remove_topic(in, d, reader));
    EXPECT_FALSE(gds_has_topic_reader(in, d, "Square"));
  }
  EXPECT_FALSE(gds_add_topic(in, 0, RTPS_GUID_NIL, "Square", "ShapeType"));
  EXPECT_FALSE(gds_add_topic(in, 0, other, "", "ShapeType"));
  EXPECT_EQ(log.lines().size(), lines);

  // A removed participant takes its endpoints out of its domain's table,
  // each logged once as removed (under two names too): its application may
  // never dispose of them. What is gone already is not logged again.
  EXPECT_TRUE(gds_add_topic(in, 5, reader, "Ellipse", "ShapeType"));
  ASSERT_NE(gds_add_participant(in, P1, 5, ip("10.77.0.11"), 1, 2, 3, 4, 5, 10000000000ULL), nullptr);
  gds_remove_participant(in, P1);
  EXPECT_FALSE(gds_has_topic_reader(in, 5, "Circle"));
  EXPECT_FALSE(gds_has_topic_reader(in, 5, "Ellipse"));
  EXPECT_FALSE(gds_has_topic_reader(in, 0, "Triangle"));
  text = log.text();
  EXPECT_EQ(count_of(text, "Topic removed(SUBSCRIPTION GUID[01010101010101010101010100000207])"), 1u);
  EXPECT_EQ(count_of(text, "Topic removed(PUBLICATION GUID[01010101010101010101010100000102])"), 2u);
  EXPECT_EQ(count_of(text, "Topic removed("), 3u);
}

struct Priority : CoreNetns {
  static config *three_levels() {
    config *c = make_config();
    c->tx_limit = 1000000;
    c->priority_enabled = 1;
    c->priority_level_count = 3;
    const char *patterns[3][2] = {{"Sq*", nullptr}, {"Square", "Circle"}, {"T*", nullptr}};
    const int32_t rates[3] = {60, 30, 10};
    for (int i = 0; i < 3; i++) {
      config_prio_level &l = c->priority_levels[i];
      l.patterns = static_cast<char(*)[256]>(calloc(2, 256));
      for (int j = 0; j < 2 && patterns[i][j]; j++) strcpy(l.patterns[j], patterns[i][j]);
      l.pattern_count = patterns[i][1] ? 2 : 1;
      l.rate = rates[i];
      l.share = rates[i];
    }
    return c;
  }
};

TEST_F(Priority, LevelsByPatternShareAndEndpoint) {
  ASSERT_NE(start(three_levels()), nullptr);
  EXPECT_EQ(rs_get_prio_level_size(s), 3);
  // Two levels match "Square": the lower number wins. No match: the last.
  EXPECT_EQ(rs_get_prio_level_by_pattern(s, "Square"), 0);
  EXPECT_EQ(rs_get_prio_level_by_pattern(s, "Circle"), 1);
  EXPECT_EQ(rs_get_prio_level_by_pattern(s, "Other"), 2);
  struct Draw {
    double e;
    int32_t level;
  };
  for (Draw d : {Draw{5, 2}, Draw{35, 1}, Draw{95, 0}, Draw{100, 0}}) EXPECT_EQ(rs_prio_level_for(s, d.e), d.level) << d.e;
  s->config->priority_levels[0].share = 59.99;  // shares summing below 100
  EXPECT_EQ(rs_prio_level_for(s, 100), 0);

  // An endpoint keeps the level of its topic; a builtin one is always 0,
  // whatever its entity key looks like.
  uint8_t user[16], builtin[16];
  guid_of(user, P1, 0xC0000003);
  guid_of(builtin, P1, 0x000003C2);
  ASSERT_TRUE(gds_add_topic(internal(), 0, user, "Circle", "T"));
  ASSERT_TRUE(gds_add_topic(internal(), 0, builtin, "Circle", "T"));
  EXPECT_EQ(rs_get_prio_level_by_guid(s, user), 1);
  EXPECT_EQ(rs_get_prio_level_by_guid(s, builtin), 0);
  // New participants get one queue per level.
  gds_participant *p = gds_add_participant(internal(), P1, 0, 1, 1, 1, 1, 1, 1, 10000000000ULL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->level_count, 3u);

  // The configuration is read-only while threads run: stop the only one
  // that reads it before changing it.
  rs_thread_stop(&internal()->tx);
  s->config->priority_enabled = 0;
  s->config->priority_level_count = 0;
  EXPECT_EQ(rs_get_prio_level_size(s), 1);
  EXPECT_EQ(rs_get_prio_level_by_pattern(s, "Square"), 0);
  EXPECT_EQ(rs_get_prio_level_by_guid(s, user), 0);
  EXPECT_EQ(rs_select_prio_level(s), 0);
  s->config->priority_level_count = 3;  // so the configuration frees its patterns
}

using Relay = CoreNetns;

TEST_F(Relay, AnnouncementPointsAtTheRouterForItsDomain) {
  ASSERT_NE(start(make_config(7300)), nullptr);
  rtps_test::bytes src = rtps_test::spdp_message(true, false);
  uint8_t out[65536];
  size_t len = sizeof out;
  ASSERT_TRUE(rs_recreate_pdp(s, 3, src.data(), src.size(), out, &len));
  rtps_read_context ctx;
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, out, static_cast<int64_t>(len)), false, 0), 0);
  const rtps_submessage_view &v = ctx.submessages[0];
  struct Want {
    const rtps_locator *locator;
    uint32_t addr;
    uint32_t port;
  };
  const Want wants[] = {{v.pid_metatraffic_multicast_locator, 0xEFFF0001, 8150},
                        {v.pid_default_multicast_locator, 0xEFFF0001, 8151},
                        {v.pid_metatraffic_unicast_locator, core_test::kIfAddr, 7300},
                        {v.pid_default_unicast_locator, core_test::kIfAddr, 7300}};
  for (const Want &w : wants) {
    ASSERT_NE(w.locator, nullptr);
    EXPECT_EQ(rtps_test::locator_ipv4(w.locator), w.addr);
    EXPECT_EQ(rtps_test::le32(reinterpret_cast<const uint8_t *>(w.locator) + 4), w.port);
  }
  // The domain of a known writer's participant wins over its locators.
  ASSERT_NE(gds_add_participant(internal(), rtps_test::PREFIX, 7, 1, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  EXPECT_EQ(extract_domain(s, &ctx), 7);
}

TEST(ExtractDomain, FromLocatorPorts) {
  // No participants known: a bare service record with an empty map.
  rs_register_key_types();
  rs s{};
  pthread_mutex_init(&s.participant_lock, nullptr);
  s.participants = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  struct Case {
    const char *name;
    uint16_t pid;
    uint32_t port;
    uint32_t writer;
    int32_t domain;
    bool beat_after = false;  // another writer's HEARTBEAT packed behind the DATA
  };
  const Case cases[] = {
      {"default unicast, participant 3", RTPS_PID_DEFAULT_UNICAST_LOCATOR, 7411 + 250 * 5 + 2 * 3,
       RTPS_ENTITYID_SPDP_WRITER, 5},
      {"metatraffic multicast below its base", RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 7000,
       RTPS_ENTITYID_SPDP_WRITER, static_cast<int32_t>((7000u - 7400u) / 250u)},
      {"another writer", RTPS_PID_DEFAULT_UNICAST_LOCATOR, 7411, 0x00000102, -1},
      {"an announcement before another writer's heartbeat", RTPS_PID_DEFAULT_UNICAST_LOCATOR, 7411 + 250 * 2,
       RTPS_ENTITYID_SPDP_WRITER, 2, true},
      {"another writer's data before a heartbeat", RTPS_PID_DEFAULT_UNICAST_LOCATOR, 7411, 0x00000102, -1, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rtps_test::builder m;
    m.header();
    size_t at = m.data_begin(RTPS_FLAG_D, 0, k.writer, 1);
    m.pl_header();
    m.param_locator(k.pid, 1, k.port, 0x0a4d000b);
    m.sentinel();
    m.close(at);
    if (k.beat_after) m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 2, 3);
    rtps_read_context ctx;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, m.b.data(), static_cast<int64_t>(m.b.size())), false, 0), 0);
    int32_t d = extract_domain(&s, &ctx);
    EXPECT_EQ(d, k.domain);
    if (k.writer == RTPS_ENTITYID_SPDP_WRITER && k.port < 7400) {
      EXPECT_GT(d, 232);
    }
  }
  ql_hashmap_destroy(s.participants);
  pthread_mutex_destroy(&s.participant_lock);
}

}  // namespace
