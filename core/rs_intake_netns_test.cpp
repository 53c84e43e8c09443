// The intake and the inter-router messages against a running service:
// crafted datagrams handed to the classification, and a UDP peer standing
// in for another router.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/churn_test_util.h"
#include "core/core_test_util.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "discovery/rsdp.h"
#include "discovery/rsdp_private.h"
#include "discovery/rsdp_replay.h"
#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "router/conf.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using core_test::CoreNetns;
using core_test::ip;
using core_test::kIfAddr;
using core_test::keldra;
using core_test::lz4;
using core_test::make_config;
using core_test::rsmsg;
using core_test::with_magic;
using core_test::UdpPeer;
using core_test::wait_for;
using rtps_test::bytes;

constexpr uint8_t PEER[12] = {'R', 'S', 10, 77, 0, 9, 0x1c, 0x84, 5, 6, 7, 0xff};
constexpr uint8_t APP[12] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};


// A participant announcement of APP with chosen locators and lease.
bytes spdp(bool disposed, uint32_t mm_port, bool with_locators, bool with_lease, const uint8_t *to = nullptr) {
  rtps_test::builder m;
  m.header(APP);
  if (to != nullptr) m.info_dst(to);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
  if (disposed) m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
  m.sentinel();
  m.pl_header();
  if (with_locators) {
    m.param_locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 1, mm_port, 0xefff0001);
    m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, 0x0a4d000b);
    m.param_locator(RTPS_PID_DEFAULT_MULTICAST_LOCATOR, 1, 7401, 0xefff0001);
    m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, 0x0a4d000b);
  }
  if (with_lease) m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, 20, 0);
  m.sentinel();
  m.close(at);
  return m.b;
}

// APP's endpoint announcement of writer entity {0, 0, entity, 2}, or its
// disposal, appended to m.
void edp_data(rtps_test::builder &m, uint8_t entity, bool disposed, const std::string &topic) {
  bytes guid(APP, APP + 12);
  guid.insert(guid.end(), {0, 0, entity, 2});
  if (disposed) {
    size_t at = m.data_begin(RTPS_FLAG_Q, 0, RTPS_ENTITYID_SEDP_PUB_WRITER, 2);
    m.param(RTPS_PID_KEY_HASH, guid);
    m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
    m.sentinel();
    m.close(at);
    return;
  }
  size_t at = m.data_begin(RTPS_FLAG_D, 0, RTPS_ENTITYID_SEDP_PUB_WRITER, 1);
  m.pl_header();
  m.param(RTPS_PID_ENDPOINT_GUID, guid);
  m.param_string(RTPS_PID_TOPIC_NAME, topic);
  m.param_string(RTPS_PID_TYPE_NAME, "T");
  m.sentinel();
  m.close(at);
}

bytes sedp(const std::string &topic) {
  rtps_test::builder m;
  m.header(APP);
  edp_data(m, 1, false, topic);
  return m.b;
}

struct Intake : CoreNetns {
  // The message as a peer that got this router's challenge for addr:port
  // sends it from there: with the proof trailer that echoes it.
  bytes echoing(bytes m, uint32_t addr, uint16_t port) const { return core_test::with_proof(s, std::move(m), addr, port); }
  // The peer of a plain link proved the address the link is at.
  static void prove(gds *g) { g->proven_key = rs_network_key(g->addr.load(), g->port.load()); }
  // Classifies a heap copy of exactly the datagram's bytes, so a read past
  // its end is caught by the sanitizer.
  int feed(const bytes &d, uint32_t addr, uint16_t port, bool external = true) {
    std::vector<uint8_t> copy(d);
    return rs_process_traffic(s, external, copy.data(), static_cast<int64_t>(copy.size()), addr, port);
  }
  size_t count(const std::string &text) {
    size_t n = 0;
    for (const std::string &l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Stores a participant announcement as the discovery participant does.
  // Kept as the discovery participant keeps a recorded participant's.
  // Routing end to end, a bridge at 192.0.2.80:7300, and a local
  // participant whose announcement a replay tells.
  void start_bridged_with_local_app() {
    config *c = make_config();
    c->enable_E2E_routing = true;
    core_test::add_bridge(c, "bridge", "192.0.2.80", 7300);
    ASSERT_NE(start(c), nullptr);
    ASSERT_TRUE(keep_for_replay(spdp(false, 7400, true, true)));
    ASSERT_NE(gds_add_participant(internal(), APP, 0, ip("10.77.0.11"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL),
              nullptr);
  }
  bool keep_for_replay(const bytes &m) {
    rsdp *feeder = rsdp_alloc(s, "10.77.0.2", s->guid_prefix, nullptr, nullptr, nullptr);
    if (feeder == nullptr) return false;
    rsdp_dpinfo app{};
    app.owner = feeder;
    app.recorded = true;
    rtps_read_context ctx;
    const auto n = static_cast<int64_t>(m.size());
    const bool parsed = rtps_read_message(rtps_init_read_context(&ctx, m.data(), n), false, n) == 0;
    if (parsed) rsdp_replay_keep_participant(&app, &ctx, &ctx.submessages[0]);
    rsdp_destroy(feeder);
    return parsed;
  }
  // Builtin messages queued for a data space.
  static uint64_t queued_on(gds *g, ql_arrayqueue *gds::*queue) {
    pthread_mutex_lock(&g->queue_lock);
    const uint64_t n = (g->*queue)->size;
    pthread_mutex_unlock(&g->queue_lock);
    return n;
  }
  static uint64_t builtin_queued(gds *g) { return queued_on(g, &gds::builtin_queue); }
  // The messages a data space's queue holds, taken off it.
  static std::vector<bytes> drained(gds *g, ql_arrayqueue *gds::*queue) {
    std::vector<bytes> got;
    pthread_mutex_lock(&g->queue_lock);
    while ((g->*queue)->size > 0) {
      auto *r = reinterpret_cast<rs_ref *>((g->*queue)->dequeue(g->*queue));
      got.emplace_back(r->data, r->data + r->len);
      ref_release(r);
    }
    pthread_mutex_unlock(&g->queue_lock);
    return got;
  }
  // Everything queued for a data space: its own queues and its
  // participants' (messages addressed to one).
  static uint64_t every_queued(gds *g) {
    pthread_mutex_lock(&g->queue_lock);
    uint64_t n = g->builtin_queue->size + g->default_queue->size;
    pthread_mutex_lock(&g->participant_map_lock);
    for (uint64_t i = 0; i < g->participant_list->size; i++) {
      auto *p = reinterpret_cast<gds_participant *>(g->participant_list->elements[i]);
      for (uint32_t l = 0; l < p->level_count; l++) n += p->queues[l] != nullptr ? p->queues[l]->size : 0;
    }
    pthread_mutex_unlock(&g->participant_map_lock);
    pthread_mutex_unlock(&g->queue_lock);
    return n;
  }
  // A router further away, where messages entered the network.
  static constexpr uint8_t FAR[12] = {'R', 'S', 198, 51, 100, 9, 0, 0, 0, 0, 0, 9};
  // The message as one peer passes it on to another.
  static bytes marked(const bytes &m, const uint8_t *origin = FAR) {
    std::vector<uint8_t> buf(65536);
    size_t n = gds_mark_relayed(m.data(), m.size(), origin, buf.data(), buf.size());
    return bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool has_topic(const uint8_t guid[16]) {
    pthread_mutex_lock(&s->endpoint_lock);
    bool known = s->topic_names->contains_key(s->topic_names, reinterpret_cast<uint64_t>(guid));
    pthread_mutex_unlock(&s->endpoint_lock);
    return known;
  }
  // Two runs of one peer router, one after the other.
  static constexpr uint8_t EARLIER[12] = {'R', 'S', 192, 0, 2, 84, 0x1c, 0x85, 1, 2, 3, 0xff};
  static constexpr uint8_t NEXT[12] = {'R', 'S', 192, 0, 2, 84, 0x1c, 0x85, 4, 5, 6, 0xff};
  // A secure bridge's data space whose link to the peer's run `earlier`
  // (NULL: none yet) went down. Its transmit thread is stopped: its queues
  // stay as the link left them.
  gds *cut_link(uint32_t addr, uint16_t port, const uint8_t *earlier) {
    gds *g = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(addr, port), nullptr);
    if (g == nullptr) return nullptr;
    rs_thread_stop(&g->tx);
    if (earlier != nullptr) {
      answer(g, earlier);
      g->state = GDS_STATE_INCOMPLETE;
    }
    return g;
  }
  // The peer's run of sender accepts this router's passphrase over g's link.
  static void answer(gds *g, const uint8_t *sender) {
    bytes m = rsmsg(RSMSG_TYPE_PASSPHRASE_RES, sender, std::string(1, '\1'), RSMSG_PASSPHRASE_RES_LEN);
    gds_on_rsmsg(g, m.data(), static_cast<int64_t>(m.size()));
  }
  // A user DATA of APP's writer {0, 0, 1, 2}.
  static bytes user_sample() {
    rtps_test::builder m;
    m.header(APP);
    m.close(m.data_begin(RTPS_FLAG_D, 0, 0x00000102, 1));
    return m.b;
  }
};

TEST_F(Intake, MalformedDatagramsAreDroppedWithTheirLine) {
  ASSERT_NE(start(make_config()), nullptr);
  bytes big(70000, 0);
  bytes rtps_ok = spdp(false, 7400, true, true);
  bytes truncated(rtps_ok.begin(), rtps_ok.begin() + 30);
  struct Case {
    const char *name;
    bytes datagram;
    const char *line;  // NULL: dropped without a line of its own
  };
  const Case cases[] = {
      {"one byte", {'R'}, nullptr},
      {"unknown magic", {'X', 'Y', 'Z', 'W', 0, 0}, nullptr},
      {"bare ZRTPS", with_magic("ZRTPS", {}), "Failed to process ZRTPS traffic: decompress failed"},
      {"ZRTPS garbage", with_magic("ZRTPS", {0xff, 0xff, 0xff}), "Failed to process ZRTPS traffic: decompress failed"},
      {"ZRTPS past 65536 bytes", with_magic("ZRTPS", lz4(big)), "Failed to process ZRTPS traffic: decompress failed"},
      {"truncated RTPS", truncated, "Failed to"},
      {"KELDRA garbage", with_magic("KELDRA", {0x10, 1, 2}), "Failed to process RS traffic: decompress failed"},
      {"KELDRA past 65536 bytes", with_magic("KELDRA", lz4(big)), "Failed to process RS traffic: decompress failed"},
      {"version 1", keldra(rsmsg(1, PEER, "x", 273, 1)), "Ignoring unsupported RSMSG(detected version is 1)"},
      {"version 3", keldra(rsmsg(1, PEER, "x", 273, 3)), "Ignoring unsupported RSMSG(detected version is 3)"},
      {"no sender prefix", keldra(bytes{2, 1, 1, 5, 0}), "Dropping RSMSG shorter than its type"},
      {"RTPS from an unknown source", rtps_ok, "Dropping Unknown GDS traffic [192.0.2.99:5000]"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (auto &at : s->stranger_line_at) at = 0;  // each row's line is due at once
    size_t before = log.lines().size();
    EXPECT_EQ(feed(k.datagram, ip("192.0.2.99"), 5000), -1);
    if (k.line != nullptr) {
      std::string tail = log.text();
      EXPECT_TRUE(logged(k.line)) << tail;
    } else {
      EXPECT_EQ(log.lines().size(), before + 1);  // only the RECV line
    }
  }
  EXPECT_EQ(s->gds_by_addr->size, 1u);  // nothing was created for them
}

// A stranger's flood of failing datagrams is named at most once a second
// per kind of failure, with the count since the line before: one line per
// datagram made millions of lines of a flood.
TEST_F(Intake, AStrangersFailuresAreNamedOnceASecondWithTheirCount) {
  config *c = make_config();
  core_test::add_bridge(c, "bridge", "192.0.2.80", 7300);
  ASSERT_NE(start(c), nullptr);
  // The bridge proved its address.
  ASSERT_EQ(feed(keldra(echoing(rsmsg(RSMSG_TYPE_HELLO_RES, PEER, "peer", RSMSG_NAME_LEN), ip("192.0.2.80"), 7300)),
                 ip("192.0.2.80"), 7300),
            0);
  gds *secure = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(ip("192.0.2.81"), 7301), core_test::P3);
  ASSERT_NE(secure, nullptr);
  bytes rtps_ok = spdp(false, 7400, true, true);
  const struct {
    const char *name;
    bytes datagram;
    uint32_t from;
    const char *line;
  } rows[] = {
      {"RTPS from an unknown source", rtps_ok, ip("192.0.2.99"), "Dropping Unknown GDS traffic ["},
      {"truncated RTPS", bytes(rtps_ok.begin(), rtps_ok.begin() + 30), ip("192.0.2.99"),
       "Failed to fit endianness of rtps message"},
      {"ZRTPS garbage", with_magic("ZRTPS", {0xff, 0xff, 0xff}), ip("192.0.2.99"),
       "Failed to process ZRTPS traffic: decompress failed"},
      {"KELDRA garbage", with_magic("KELDRA", {0x10, 1, 2}), ip("192.0.2.99"),
       "Failed to process RS traffic: decompress failed"},
      {"version 3", keldra(rsmsg(1, PEER, "x", 273, 3)), ip("192.0.2.99"), "Ignoring unsupported RSMSG"},
      {"no sender prefix", keldra(bytes{2, 1, 1, 5, 0}), ip("192.0.2.99"), "Dropping RSMSG shorter than its type"},
      {"a secure peer's prefix", keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, core_test::P3, "x", RSMSG_NAME_LEN)),
       ip("192.0.2.99"), "Ignoring plain RSMSG that names a secure GDS"},
      {"the bridge's prefix from elsewhere", keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "x", RSMSG_NAME_LEN)),
       ip("192.0.2.80"), "names the router of a GDS elsewhere"},
      {"the bridge's address without the echo", keldra(rsmsg(RSMSG_TYPE_LEAVE, PEER, "x", RSMSG_NAME_LEN)),
       ip("192.0.2.80"), "that does not echo its proof"},
  };
  constexpr int kFlood = 500;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t t0 = arch_monotime();
    for (int i = 0; i < kFlood; i++) {
      // From ever new ports of the one address, but at the bridge's own.
      const bool own = strstr(r.line, "echo") != nullptr;
      EXPECT_EQ(feed(r.datagram, r.from, own ? 7300 : static_cast<uint16_t>(20000 + i)), -1);
    }
    const uint64_t seconds = (arch_monotime() - t0) / 1000000000ULL;
    const size_t lines = count(r.line);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1 + seconds);
    EXPECT_TRUE(logged("since the last such line)"));
  }
}

// The intake and the discovery participant hold one lease for one
// announcement, whatever it says.
TEST_F(Intake, LeasesFollowTheDiscoveryParticipantsRule) {
  ASSERT_NE(start(make_config()), nullptr);
  struct Case {
    const char *what;
    int32_t seconds;
    uint32_t fraction;
    uint64_t held;
  };
  const Case cases[] = {
      {"as announced", 20, 0, 20000000000ULL},
      {"infinite", 0x7fffffff, 0xffffffffu, RSDP_MAX_LEASE_NS},
      {"longer than the cap", 3600, 0, RSDP_MAX_LEASE_NS},
      {"zero", 0, 0, RSDP_DEFAULT_LEASE_NS},
      {"negative", -5, 0, RSDP_DEFAULT_LEASE_NS},
  };
  const bytes plain = spdp(false, 7400, true, true);
  const uint8_t lease20[] = {0x02, 0x00, 0x08, 0x00, 20, 0, 0, 0, 0, 0, 0, 0};
  const auto at = std::search(plain.begin(), plain.end(), std::begin(lease20), std::end(lease20));
  ASSERT_NE(at, plain.end());
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    bytes m = plain;
    uint8_t *value = m.data() + (at - plain.begin()) + 4;
    memcpy(value, &k.seconds, 4);
    memcpy(value + 4, &k.fraction, 4);
    EXPECT_EQ(feed(m, ip("10.77.0.11"), 40000, false), 0);
    gds_participant *p = rs_get_participant(s, APP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lease, k.held);
    rtps_read_context ctx;
    ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, m.data(), static_cast<int64_t>(m.size())), false,
                                static_cast<int64_t>(m.size())),
              0);
    EXPECT_EQ(rsdp_lease_ns(ctx.submessages[0].pid_lease_duration), k.held);
  }
}

TEST_F(Intake, ParticipantAnnouncementsFromTheLocalNetwork) {
  ASSERT_NE(start(make_config()), nullptr);
  const uint32_t app = ip("10.77.0.11");
  // Absent lease: the default of RTPS, as the discovery participant holds it.
  EXPECT_EQ(feed(spdp(false, 7400, true, false), app, 40000, false), 0);
  gds_participant *p = rs_get_participant(s, APP);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->gds, internal());
  EXPECT_EQ(p->domain, 0);
  EXPECT_EQ(p->lease, RSDP_DEFAULT_LEASE_NS);
  EXPECT_EQ(p->port, 40000);
  EXPECT_EQ(p->port_mu, 7410);
  EXPECT_EQ(p->port_uu, 7411);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(rs_get_participant(s, APP), nullptr);

  // An endpoint announcement fills the topic table; a long name is cut at 255.
  std::string long_topic(300, 't');
  EXPECT_EQ(feed(sedp(long_topic), app, 40000, false), 0);
  EXPECT_TRUE(gds_has_topic_reader(internal(), 0, std::string(255, 't').c_str()));

  // Disposed: routed first, then removed.
  EXPECT_EQ(feed(spdp(true, 7400, true, true), app, 40000, false), 0);
  EXPECT_TRUE(logged("Processing RTPS PDP[UD] Message"));
  EXPECT_EQ(rs_get_participant(s, APP), nullptr);
  EXPECT_FALSE(gds_has_topic_reader(internal(), 0, std::string(255, 't').c_str()));

  // A domain out of the served range, or none at all.
  EXPECT_EQ(feed(spdp(false, 7000, true, true), app, 40000, false), 0);
  EXPECT_EQ(rs_get_participant(s, APP), nullptr);
  EXPECT_FALSE(logged("Cannot extract domain ID"));
  EXPECT_EQ(feed(spdp(false, 7400, false, true), app, 40000, false), -1);
  EXPECT_TRUE(logged("Cannot extract domain ID"));
}

TEST_F(Intake, LoopGuardsAndSources) {
  config *c = make_config();
  core_test::add_bridge(c, "peer", "192.0.2.20", 7300);
  ASSERT_NE(start(c), nullptr);
  gds *peer = space(ip("192.0.2.20"), 7300);
  ASSERT_NE(peer, nullptr);
  rs_thread_stop(&peer->tx);
  ASSERT_NE(gds_add_participant(internal(), APP, 0, ip("10.77.0.11"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  // The peer has a reader of the local writer's topic: local traffic that
  // passes the guard is queued for it.
  const uint8_t writer[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0, 0, 1, 2};
  const uint8_t reader[16] = {'R', 'S', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7};
  ASSERT_TRUE(gds_add_topic(internal(), 0, writer, "Square", "T"));
  ASSERT_TRUE(gds_add_topic(peer, 0, reader, "Square", "T"));
  rtps_test::builder m;
  m.header(APP);
  m.user_data(0, 0x00000102, 1, bytes(16, 1));
  rtps_test::builder addressed;
  addressed.header(APP);
  addressed.info_dst(APP);
  addressed.user_data(0, 0x00000102, 1, bytes(16, 1));
  struct Case {
    const char *name;
    const bytes &msg;
    const char *from;
    uint16_t port;
    bool passes;
    uint64_t queued_for_peer;
  };
  const Case cases[] = {
      // Our own local participant's message, come back from the peer:
      // dropped without a line.
      {"from the peer, unaddressed", m.b, "192.0.2.20", 7300, false, 0},
      {"from the peer, addressed", addressed.b, "192.0.2.20", 7300, true, 0},
      // A local participant's unicast to the endpoint socket (relayed
      // announcements point there) carries no INFO_DST when Cyclone DDS
      // writes to one reader: local traffic, whatever the port.
      {"from the subnet, unaddressed", m.b, "10.77.0.200", 1234, true, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string recv = std::string("RECV RTPS traffic from [") + k.from + ":" + std::to_string(k.port) + "]";
    size_t seen = count(recv), others = count("Processing RTPS");
    uint64_t queued = peer->default_queue->size;
    EXPECT_EQ(feed(k.msg, ip(k.from), k.port), 0);
    EXPECT_EQ(count(recv), seen + (k.passes ? 1 : 0));
    EXPECT_EQ(count("Processing RTPS"), others + (k.passes ? 1 : 0));
    EXPECT_EQ(peer->default_queue->size - queued, k.queued_for_peer);
    // The source and destination held while it was handled are let go: a
    // hold left would keep them from ever being freed.
    EXPECT_EQ(peer->holds.load(), 0u);
    EXPECT_EQ(internal()->holds.load(), 0u);
  }
  EXPECT_FALSE(logged("Dropping Unknown GDS traffic"));
}

// Cyclone DDS packs endpoint announcements with other writers' submessages
// (a participant-message HEARTBEAT often comes last): an announcement counts
// wherever it stands.
TEST_F(Intake, EndpointAnnouncementsAmongOtherWriters) {
  ASSERT_NE(start(make_config()), nullptr);
  const uint32_t app = ip("10.77.0.11");
  ASSERT_EQ(feed(spdp(false, 7400, true, true), app, 40000, false), 0);
  ASSERT_NE(rs_get_participant(s, APP), nullptr);
  struct Case {
    const char *name;
    uint8_t entity;
    bool disposed;
    bool heartbeat_before;
    bool heartbeat_after;
    bool listed;
  };
  const Case cases[] = {
      {"alone", 1, false, false, false, true},
      {"before another writer's heartbeat", 2, false, false, true, true},
      {"between other writers' heartbeats", 3, false, true, true, true},
      {"disposal before another writer's heartbeat", 2, true, false, true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rtps_test::builder m;
    m.header(APP);
    if (k.heartbeat_before) m.heartbeat(0x000200c7, RTPS_ENTITYID_P2P_MSG_WRITER, 1, 1, 1);
    edp_data(m, k.entity, k.disposed, "Square");
    if (k.heartbeat_after) m.heartbeat(0x000200c7, RTPS_ENTITYID_P2P_MSG_WRITER, 1, 1, 1);
    EXPECT_EQ(feed(m.b, app, 40000, false), 0);
    uint8_t guid[16];
    memcpy(guid, APP, 12);
    const uint8_t entity[4] = {0, 0, k.entity, 2};
    memcpy(guid + 12, entity, 4);
    EXPECT_EQ(has_topic(guid), k.listed);
  }
}

// With the non-secure channel off, the endpoint socket still takes the
// local network's unicast but nothing from elsewhere: no peer joins over
// plain UDP.
TEST_F(Intake, EndpointSourcesWithTheNonSecureChannelOff) {
  ASSERT_TRUE(vz_netns::sh("ip addr add 192.0.2.5/32 dev lo"));
  struct Case {
    const char *name;
    bool non_secure;
    const char *from;
    bool taken;
  };
  const Case cases[] = {
      {"channel on, from outside the subnet", true, "192.0.2.5", true},
      {"channel off, from outside the subnet", false, "192.0.2.5", false},
      {"channel off, from the subnet", false, "10.77.0.2", true},
  };
  uint8_t round = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    config *c = make_config();
    c->non_secure_enabled = k.non_secure;
    ASSERT_NE(start(c), nullptr);
    sockaddr_in endpoint{};
    socklen_t len = sizeof endpoint;
    ASSERT_EQ(getsockname(s->sock_endpoint, reinterpret_cast<sockaddr *>(&endpoint), &len), 0);
    const uint16_t port = ntohs(endpoint.sin_port);
    uint8_t sender[12], marker_sender[12];
    memcpy(sender, PEER, 12);
    memcpy(marker_sender, PEER, 12);
    sender[11] = ++round;
    marker_sender[11] = static_cast<uint8_t>(0x80 + round);
    UdpPeer from(7390, nullptr, ip(k.from));
    ASSERT_TRUE(from.ok());
    from.send_to(kIfAddr, port, keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, sender, "far", RSMSG_NAME_LEN)));
    // A hello from the subnet after it: once that one is in, the first was
    // read too.
    UdpPeer marker(7391);
    ASSERT_TRUE(marker.ok());
    marker.send_to(kIfAddr, port, keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, marker_sender, "marker", RSMSG_NAME_LEN)));
    ASSERT_TRUE(wait_for([&] { return space(kIfAddr, 7391) != nullptr; }, 30000));
    EXPECT_EQ(space(ip(k.from), 7390) != nullptr, k.taken);
    rs_destroy(s);
    s = nullptr;
  }
}

// Datagrams the kernel dropped on the UDP sockets bound to a local port
// (the last column of /proc/net/udp, which a socket filter's drops raise).
uint64_t udp_drops(uint16_t port) {
  FILE *f = fopen("/proc/net/udp", "r");
  if (f == nullptr) return 0;
  char line[512];
  uint64_t drops = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned local_port = 0;
    unsigned long long d = 0;
    if (sscanf(line, " %*d: %*8x:%4x %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &local_port, &d) == 2 &&
        local_port == port)
      drops += d;
  }
  fclose(f);
  return drops;
}

// The router's own multicast (port 7299 of the interface address) comes
// back to its receiving sockets and is not taken in again, nor read: the
// kernel drops it; another port of that address is a local application.
TEST_F(Intake, OwnMulticastIsNotTakenInAgain) {
  ASSERT_NE(start(make_config()), nullptr);
  ASSERT_NE(gds_add_participant(internal(), APP, 0, kIfAddr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  UdpPeer group(7401, "239.255.0.1");
  ASSERT_TRUE(group.ok());
  rtps_test::builder m;
  m.header(APP);
  m.user_data(0, 0x00000102, 1, bytes(16, 1));
  rs_ref *ref = ref_create(m.b.data(), static_cast<int64_t>(m.b.size()), true);
  ASSERT_TRUE(gds_enqueue_message(internal(), ref, 0));
  gds_tx_thread_wakeup(internal());
  uint16_t from_port = 0;
  ASSERT_EQ(group.recv(30000, nullptr, &from_port), m.b);
  EXPECT_EQ(from_port, RS_LOCAL_TX_PORT);
  EXPECT_TRUE(wait_for([] { return udp_drops(7401) >= 1; }, 30000)) << udp_drops(7401);
  // The same message from another port, after the router's own.
  UdpPeer app(7298);
  ASSERT_TRUE(app.ok());
  app.send_to(ip("239.255.0.1"), 7401, m.b);
  ASSERT_TRUE(wait_for([&] { return logged("RECV RTPS traffic from [10.77.0.2:7298]"); }, 30000));
  EXPECT_FALSE(logged("RECV RTPS traffic from [10.77.0.2:7299]"));
}

// Cyclone DDS packs many small samples into one datagram: one with 100
// submessages, more than the parse keeps views of, still reaches the peer
// whole.
TEST_F(Intake, DatagramOfManySubmessagesIsRoutedWhole) {
  ASSERT_NE(start(make_config()), nullptr);
  UdpPeer far(7399);
  UdpPeer app(7411);
  ASSERT_TRUE(far.ok() && app.ok());
  ASSERT_NE(gds_create(s, GDS_TYPE_NON_SECURE, "far", rs_network_key(kIfAddr, 7399), nullptr), nullptr);
  rtps_test::builder m;
  m.header(APP);
  for (int i = 0; i < 99; i++)
    m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, i + 1, static_cast<uint32_t>(i));
  m.info_ts(0, 0);
  app.send_to(kIfAddr, 7300, m.b);
  bytes got;
  for (int i = 0; i < 20 && (got.size() < 4 || memcmp(got.data(), "RTPS", 4) != 0); i++) got = far.recv(1000);
  EXPECT_EQ(got, m.b);
}

// Routers of a network around this one, each reached over a configured plain
// bridge that proved its address (a link we learn from) and has said hello:
// complete, live, named.
struct Mapped : Intake {
  static constexpr uint8_t RA[12] = {'R', 'S', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t RB[12] = {'R', 'S', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t RC[12] = {'R', 'S', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t RX[12] = {'R', 'S', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct router {
    const uint8_t *prefix;
    const char *addr;
    bool configured;
  };
  static constexpr router kRouters[] = {
      {RA, "192.0.2.101", true}, {RB, "192.0.2.102", true}, {RC, "192.0.2.103", true}, {RX, "192.0.2.109", false}};
  gds *link[4] = {};
  // beside_a: a second configured bridge at A's address, port 7301, neither
  // named nor proven yet.
  void start_mapped(bool beside_a = false) {
    config *c = make_config();
    c->enable_E2E_routing = true;
    for (const router &r : kRouters)
      if (r.configured) core_test::add_bridge(c, "peer", r.addr, 7300);
    if (beside_a) core_test::add_bridge(c, "beside", "192.0.2.101", 7301);
    ASSERT_NE(start(c), nullptr);
    for (int i = 0; i < 4; i++) {
      const uint32_t addr = ip(kRouters[i].addr);
      link[i] = kRouters[i].configured ? space(addr, 7300)
                                       : gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(addr, 7300), nullptr);
      ASSERT_NE(link[i], nullptr);
      if (kRouters[i].configured) prove(link[i]);
      rs_thread_stop(&link[i]->tx);
      pthread_mutex_lock(&link[i]->name_lock);
      memcpy(link[i]->remote_prefix, kRouters[i].prefix, 12);
      pthread_mutex_unlock(&link[i]->name_lock);
      link[i]->state = GDS_STATE_COMPLETE;
    }
    rs_thread_stop(&internal()->tx);
    heard();
  }
  // A chain A-self-C on the map, and APP's participant and its writer of
  // Square (entity 1) announced from A.
  void start_chain_from_a() {
    ASSERT_NO_FATAL_FAILURE(start_mapped());
    const uint8_t *self = s->guid_prefix;
    ASSERT_EQ(feed_map(entry(RA, 1, {self}, RA), ip("192.0.2.101"), 7300), 0);
    ASSERT_EQ(feed_map(entry(RC, 1, {self}, RC), ip("192.0.2.103"), 7300), 0);
    ASSERT_EQ(feed(spdp(false, 7400, true, true), ip("192.0.2.101"), 7300), 0);
    ASSERT_EQ(feed(sedp("Square"), ip("192.0.2.101"), 7300), 0);
  }
  // A complete plain link no bridge names, to router prefix at key, its
  // sending stopped so that what is queued for it stays.
  gds *stranger(uint64_t key, const uint8_t *prefix) {
    gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", key, nullptr);
    if (g == nullptr) return nullptr;
    rs_thread_stop(&g->tx);
    pthread_mutex_lock(&g->name_lock);
    memcpy(g->remote_prefix, prefix, 12);
    pthread_mutex_unlock(&g->name_lock);
    g->state = GDS_STATE_COMPLETE;
    return g;
  }
  // Every link heard from now, and the own entry made from them.
  void heard() {
    for (gds *g : link) g->last_heard = arch_monotime();
    gds_map_tick(s);
  }
  // Router r's map entry naming links, as sender's map message.
  static bytes entry(const uint8_t *r, uint32_t seq, std::initializer_list<const uint8_t *> links, const uint8_t *sender) {
    rs_mesh_entry e{};
    memcpy(e.router, r, 12);
    e.seq = seq;
    for (const uint8_t *l : links) memcpy(e.links[e.count++], l, 12);
    uint8_t body[rs_mesh_entry_size(RS_MESH_MAX_LINKS)];
    const uint32_t n = rs_mesh_entry_write(e, body);
    return rsmsg(RSMSG_TYPE_MAP, sender, std::string(reinterpret_cast<char *>(body), n),
                 static_cast<uint16_t>(RSMSG_HEADER_LEN + n));
  }
  // A map message as sent from addr:port, echoing what this router sent
  // there (a configured bridge's proof; anybody else's echo earns nothing).
  int feed_map(const bytes &m, uint32_t addr, uint16_t port) { return feed(keldra(echoing(m, addr, port)), addr, port); }
  uint32_t map_version() {
    uint32_t v = 0;
    rs_mesh_size(s->mesh, &v);
    return v;
  }
  static uint64_t user_queued(gds *g) { return queued_on(g, &gds::default_queue); }
  uint64_t all_queued(gds *g) { return builtin_queued(g) + user_queued(g); }
  // Feeds m from addr:port (local_host: a LAN host's) and expects it heard
  // (taken and passed on: a peer's to the local network, a local host's to
  // the peers) or dropped with nothing passed on.
  void expect_heard(const bytes &m, uint32_t addr, uint16_t port, bool local_host, bool heard) {
    uint64_t local = builtin_queued(internal()), peers = 0;
    for (gds *g : link) peers += builtin_queued(g);
    EXPECT_EQ(feed(m, addr, port, !local_host), heard ? 0 : -1);
    local = builtin_queued(internal()) - local;
    uint64_t peers_after = 0;
    for (gds *g : link) peers_after += builtin_queued(g);
    peers = peers_after - peers;
    if (local_host) {
      EXPECT_EQ(peers != 0, heard);
    } else {
      EXPECT_EQ(local, heard ? 1u : 0u);
      if (!heard) {
        EXPECT_EQ(peers, 0u);
      }
    }
  }
};

// The map is learnt from links we learn from only: a stranger's entry, or
// one forged from a configured bridge's address (another port, or its own
// without the echo), or one from a bridge that has not proven its address
// yet, changes nothing; nor does an entry that speaks for this router; a
// newer entry is learnt once.
TEST_F(Mapped, TheMapIsLearntFromTrustedLinksOnly) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  const uint8_t *self = s->guid_prefix;
  static constexpr uint8_t RW[12] = {'R', 'S', 'W', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char *name;
    bytes msg;
    const char *from;
    uint16_t port;
    bool learnt;
    bool echoes = true;  // what this router sent to from:port
    int unproven = -1;   // a configured bridge (link index) that has not proven its address yet
  };
  const Case cases[] = {
      {"a stranger's entry", entry(RX, 5, {RA, RB}, RX), "192.0.2.109", 7300, false},
      {"a stranger's entry naming another router", entry(RC, 50, {RX}, RX), "192.0.2.109", 7300, false},
      {"forged from a bridge's address, another port", entry(RA, 7, {RX}, RA), "192.0.2.101", 7301, false},
      {"forged from a bridge's address and port, no echo", entry(RA, 7, {RX}, RA), "192.0.2.101", 7300, false,
       false},
      {"from a configured bridge not proven yet", entry(RC, 7, {RX}, RC), "192.0.2.103", 7300, false, false, 2},
      {"from the bridge", entry(RA, 7, {RB}, RA), "192.0.2.101", 7300, true},
      {"the same again", entry(RA, 7, {RB, RX}, RA), "192.0.2.101", 7300, false},
      {"an older one", entry(RA, 6, {RX}, RA), "192.0.2.101", 7300, false},
      {"passed on by another bridge", entry(RC, 9, {RX}, RB), "192.0.2.102", 7300, true},
      {"the same passed on again by a third", entry(RC, 9, {RA, RX}, RA), "192.0.2.101", 7300, false},
      {"an older one passed on", entry(RC, 8, {RA}, RA), "192.0.2.101", 7300, false},
      // Only this router says which links it has.
      {"this router's own entry, newer, from a bridge", entry(self, 0x7fffffff, {RX}, RA), "192.0.2.101", 7300,
       false},
      // Learnt, but a link counts only when both its ends name it.
      {"a router naming links to this router and A that they do not name", entry(RW, 3, {self, RA}, RB),
       "192.0.2.102", 7300, true},
      // Last: the stranger's link then names A's router.
      {"a stranger's slot under a bridge's prefix", entry(RA, 60, {RC}, RA), "192.0.2.109", 7300, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    heard();  // a busy host's pause falls silent no link meanwhile
    uint64_t proven = 0;
    if (k.unproven >= 0) proven = link[k.unproven]->proven_key.exchange(0);
    const uint32_t before = map_version();
    const int fed = k.echoes ? feed_map(k.msg, ip(k.from), k.port) : feed(keldra(k.msg), ip(k.from), k.port);
    EXPECT_EQ(map_version() != before, k.learnt);
    if (k.echoes) {
      EXPECT_EQ(fed, 0);  // taken in, whether learnt or not
    }
    if (k.unproven >= 0) link[k.unproven]->proven_key = proven;
  }
  // What was not learnt leaves the trees as they were: A's entry as first
  // learnt, C's as B passed it on; no way leads to W.
  rs_mesh_view v;
  rs_mesh_view_of(s->mesh, nullptr, nullptr, &v);
  const int x = rs_mesh_graph_find(v.graph, RX), a = rs_mesh_graph_find(v.graph, RA),
            b = rs_mesh_graph_find(v.graph, RB), c = rs_mesh_graph_find(v.graph, RC),
            w = rs_mesh_graph_find(v.graph, RW);
  ASSERT_TRUE(x >= 0 && a >= 0 && b >= 0 && c >= 0 && w >= 0);
  EXPECT_EQ(v.graph.adj[a], 1ULL << b);  // A named B, never X nor this router
  EXPECT_EQ(v.graph.adj[c], 1ULL << x);  // C named X, never A
  EXPECT_EQ(v.graph.adj[w], 0u);
  EXPECT_EQ(rs_mesh_view_toward(v, RW), nullptr);
}

// A copy is taken only from the link the tree rooted at its origin says it
// comes by, and passed only down that tree. This router (H) is linked to A,
// B and C; A and B are linked too. From A the tree is A-H, A-B, H-C.
TEST_F(Mapped, ACopyIsTakenOnlyFromItsParentAndPassedToItsChildren) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  const uint8_t *self = s->guid_prefix;
  ASSERT_EQ(feed_map(entry(RA, 1, {self, RB}, RA), ip("192.0.2.101"), 7300), 0);
  ASSERT_EQ(feed_map(entry(RB, 1, {self, RA}, RB), ip("192.0.2.102"), 7300), 0);
  ASSERT_EQ(feed_map(entry(RC, 1, {self}, RC), ip("192.0.2.103"), 7300), 0);
  rtps_test::builder hb;
  hb.header(APP);
  hb.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 5, 1);
  // Two parts for two addressees: each part is judged on its own, and
  // each keeps the origin the whole message's mark names.
  rtps_test::builder parts;
  parts.header(APP);
  for (const uint8_t *to : {core_test::P1, core_test::P2}) {
    parts.info_dst(to);
    parts.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 5, 1);
  }
  // Two participants' announcements packed into one, the second behind an
  // INFO_SRC: its part keeps the whole message's mark too.
  const bytes sources = rtps_test::packed({churn_test::spdp(APP, false), churn_test::spdp(core_test::P1, false)});
  struct Case {
    const char *name;
    bytes msg;
    int from;
    bool local;
    bool to[3];  // A, B, C
  };
  const Case cases[] = {
      {"A's own, from A", hb.b, 0, true, {false, false, true}},
      {"A's, passed on by B: came round", marked(hb.b, RA), 1, false, {false, false, false}},
      {"A's in two parts, passed on by B: came round", marked(parts.b, RA), 1, false, {false, false, false}},
      {"A's from two sources, passed on by B: came round", marked(sources, RA), 1, false, {false, false, false}},
      {"B's own, from B", hb.b, 1, true, {false, false, true}},
      {"C's own, from C: to A and B", hb.b, 2, true, {true, true, false}},
      {"this router's own, come back", marked(hb.b, s->guid_prefix), 0, false, {false, false, false}},
      {"from an origin the map does not hold, from A: entered at A", marked(hb.b, FAR), 0, true,
       {false, false, true}},
      {"from an origin the map does not hold, from B: entered at B", marked(hb.b, FAR), 1, true,
       {false, false, true}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t before[4];
    for (int i = 0; i < 3; i++) before[i] = builtin_queued(link[i]);
    before[3] = builtin_queued(internal());
    EXPECT_EQ(feed(k.msg, ip(kRouters[k.from].addr), 7300), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(builtin_queued(link[i]), before[i] + (k.to[i] ? 1 : 0)) << i;
    EXPECT_EQ(builtin_queued(internal()), before[3] + (k.local ? 1 : 0));
  }
  // What goes on names where it entered the network, also a router this
  // one's map does not hold: never the tree this router gave it.
  const struct {
    const char *name;
    bytes msg;
    const uint8_t *origin;
  } marks[] = {
      {"A's own", hb.b, RA},
      {"from an origin the map does not hold", marked(hb.b, FAR), FAR},
  };
  for (const auto &k : marks) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(feed(k.msg, ip(kRouters[0].addr), 7300), 0);
    pthread_mutex_lock(&link[2]->queue_lock);
    ql_arrayqueue *q = link[2]->builtin_queue;
    const auto *newest = reinterpret_cast<const rs_ref *>(q->get(q, static_cast<int32_t>(q->size) - 1));
    const bool named = newest != nullptr && memcmp(newest->view.origin, k.origin, 12) == 0;
    pthread_mutex_unlock(&link[2]->queue_lock);
    EXPECT_TRUE(named);
  }
  // A cut: A no longer names this router, and this router no longer hears
  // A. What comes from A's network now arrives through B and goes on to C.
  link[0]->last_heard = arch_monotime() - 2 * RS_MESH_LIVE_NS;
  for (int i = 1; i < 4; i++) link[i]->last_heard = arch_monotime();
  gds_map_tick(s);
  ASSERT_EQ(feed_map(entry(RA, 2, {RB}, RB), ip("192.0.2.102"), 7300), 0);
  const uint64_t c_before = builtin_queued(link[2]), local_before = builtin_queued(internal());
  EXPECT_EQ(feed(marked(hb.b, RA), ip("192.0.2.102"), 7300), 0);
  EXPECT_EQ(builtin_queued(link[2]), c_before + 1);
  EXPECT_EQ(builtin_queued(internal()), local_before + 1);
}

// A user writer's samples go down a branch only where a reader of the topic
// has its router: in a chain A-H-C with the writer at A and a reader at H
// only, nothing goes on to C; with a reader behind C, C gets them.
TEST_F(Mapped, UserSamplesGoOnlyTowardTheirReaders) {
  ASSERT_NO_FATAL_FAILURE(start_chain_from_a());
  ASSERT_NE(rs_get_participant(s, APP), nullptr);
  // A reader here, and a reader whose participant entered at C.
  const uint8_t local_reader[16] = {'L', 'O', 'C', 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7};
  const uint8_t far_reader[16] = {'F', 'A', 'R', 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7};
  ASSERT_NE(gds_add_participant(internal(), local_reader, 0, ip("10.77.0.12"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_TRUE(gds_add_topic(internal(), 0, local_reader, "Square", "T"));
  const uint8_t writer_guid[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0, 0, 1, 2};
  ASSERT_TRUE(has_topic(writer_guid));
  rtps_test::builder m;
  m.header(APP);
  m.user_data(0, 0x00000102, 1, bytes(16, 1));
  struct Case {
    const char *name;
    bool reader_behind_c;
    bool to_c;
  };
  const Case cases[] = {
      {"a reader here only", false, false},
      {"and one behind C", true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.reader_behind_c) {
      ASSERT_NE(gds_add_participant(link[2], far_reader, 0, ip("192.0.2.103"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
      ASSERT_TRUE(gds_add_topic(link[2], 0, far_reader, "Square", "T"));
    }
    const uint64_t c_before = user_queued(link[2]), local_before = all_queued(internal());
    EXPECT_EQ(feed(m.b, ip("192.0.2.101"), 7300), 0);
    EXPECT_EQ(user_queued(link[2]), c_before + (k.to_c ? 1 : 0));
    EXPECT_GT(all_queued(internal()), local_before);
    EXPECT_EQ(user_queued(link[0]), 0u);
  }
}

// A message another router passed on, packing one participant's writers of
// two topics, goes on as a part per topic, each toward its own readers and
// each keeping the mark: its count and the router it entered the network at
// (without them a part would follow this link's tree, or pass for one that
// entered here). Taken whole, it went by its last writer's topic alone.
TEST_F(Mapped, APassedOnMessageOfTwoTopicsWritersGoesOnAsMarkedParts) {
  ASSERT_NO_FATAL_FAILURE(start_chain_from_a());
  rtps_test::builder circle;
  circle.header(APP);
  edp_data(circle, 3, false, "Circle");
  ASSERT_EQ(feed(circle.b, ip("192.0.2.101"), 7300), 0);
  constexpr uint32_t SQUARE_WRITER = 0x00000102, CIRCLE_WRITER = 0x00000302;
  // A reader of Square whose participant entered at C, one of Circle here.
  const uint8_t far_reader[16] = {'F', 'A', 'R', 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7};
  const uint8_t local_reader[16] = {'L', 'O', 'C', 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1, 7};
  ASSERT_NE(gds_add_participant(link[2], far_reader, 0, ip("192.0.2.103"), 7300, 1, 1, 1, 1, 10000000000ULL, true, RC),
            nullptr);
  ASSERT_TRUE(gds_add_topic(link[2], 0, far_reader, "Square", "T"));
  ASSERT_NE(gds_add_participant(internal(), local_reader, 0, ip("10.77.0.12"), 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  ASSERT_TRUE(gds_add_topic(internal(), 0, local_reader, "Circle", "T"));
  const auto taken = [](gds *g) { return drained(g, &gds::default_queue); };
  // The writers of each part, and the mark's count and origin it carries.
  struct seen {
    std::vector<uint32_t> writers;
    uint32_t hops;
    bytes origin;
  };
  const auto read = [](bytes m) {
    seen out{{}, gds_relay_hops(m.data(), m.size()), {}};
    if (const uint8_t *o = gds_relay_origin(m.data(), m.size()); o != nullptr) out.origin.assign(o, o + 12);
    rtps_read_context ctx;
    const auto n = static_cast<int64_t>(m.size());
    EXPECT_EQ(rtps_read_message(rtps_init_read_context(&ctx, m.data(), n), false, n), 0);
    for (uint16_t i = 0; i < ctx.submessage_count; i++) out.writers.push_back(ctx.submessages[i].writer_id);
    return out;
  };
  struct Case {
    const char *name;
    std::vector<uint32_t> writers;  // the message's samples, in order
    uint8_t hops;
  };
  const Case cases[] = {
      {"Square's, then Circle's", {SQUARE_WRITER, CIRCLE_WRITER}, 1},
      {"Circle's, then Square's", {CIRCLE_WRITER, SQUARE_WRITER}, 1},
      {"Square's, Circle's, Square's, passed on twice", {SQUARE_WRITER, CIRCLE_WRITER, SQUARE_WRITER}, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rtps_test::builder m;
    m.header(APP);
    m.info_ts(1700000000, 0);
    int64_t sn = 1;
    for (uint32_t w : k.writers) m.user_data(0, w, sn++, bytes(16, static_cast<uint8_t>(w >> 8)));
    bytes passed = marked(m.b, RA);
    passed[20 + 4] = k.hops;
    taken(link[2]);
    taken(internal());
    EXPECT_EQ(feed(passed, ip("192.0.2.101"), 7300), 0);
    const std::vector<bytes> to_c = taken(link[2]);
    EXPECT_EQ(to_c.size(), static_cast<size_t>(std::count(k.writers.begin(), k.writers.end(), SQUARE_WRITER)));
    for (const bytes &part : to_c) {
      const seen got = read(part);
      EXPECT_EQ(got.writers, std::vector<uint32_t>{SQUARE_WRITER});
      EXPECT_EQ(got.hops, k.hops);
      EXPECT_EQ(got.origin, bytes(RA, RA + 12));
    }
    const std::vector<bytes> here = taken(internal());
    EXPECT_EQ(here.size(), 1u);
    for (const bytes &part : here) EXPECT_EQ(read(part).writers, std::vector<uint32_t>{CIRCLE_WRITER});
  }
}

// A message addressed to a participant of a router further on goes to the
// child the tree leads to that participant's router through, wherever the
// participant was learnt: with self linked to A, B and C, and D behind C,
// a message from A for a participant that entered at D goes to C, also
// when that participant was learnt through B.
TEST_F(Mapped, AnAddressedMessageGoesTowardItsAddresseesRouter) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  const uint8_t *self = s->guid_prefix;
  static constexpr uint8_t RD[12] = {'R', 'S', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(feed_map(entry(RA, 1, {self}, RA), ip("192.0.2.101"), 7300), 0);
  ASSERT_EQ(feed_map(entry(RB, 1, {self}, RB), ip("192.0.2.102"), 7300), 0);
  ASSERT_EQ(feed_map(entry(RC, 1, {self, RD}, RC), ip("192.0.2.103"), 7300), 0);
  ASSERT_EQ(feed_map(entry(RD, 1, {RC}, RC), ip("192.0.2.103"), 7300), 0);
  struct Case {
    const char *name;
    uint8_t addressee[12];
    int learnt_through;       // the link: 1 B, 2 C
    const uint8_t *entered;   // the router it entered the network at
    int to;                   // the link it goes to
  };
  const Case cases[] = {
      {"entered at D, learnt through C", {'P', 'D', 'C', 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, RD, 2},
      {"entered at D, learnt through B", {'P', 'D', 'B', 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, RD, 2},
      {"entered at B, learnt through B", {'P', 'B', 'B', 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, RB, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(gds_add_participant(link[k.learnt_through], k.addressee, 0, ip(kRouters[k.learnt_through].addr), 7300, 1,
                                  1, 1, 1, 10000000000ULL, true, k.entered),
              nullptr);
    rtps_test::builder m;
    m.header(APP);
    m.info_dst(k.addressee);
    m.user_data(0, 0x00000102, 1, bytes(16, 1));
    uint64_t before[3];
    for (int i = 0; i < 3; i++) before[i] = every_queued(link[i]);
    EXPECT_EQ(feed(m.b, ip("192.0.2.101"), 7300), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(every_queued(link[i]), before[i] + (i == k.to ? 1 : 0)) << i;
  }
}

// Who a peer router is, on the map: a router at a known host's address
// (another port) is another router. A stranger there, under a prefix of its
// own and then under A's, neither moves A's link nor borrows its trust: its
// map entry is not learnt and its announcement takes nothing of A's. A
// second configured bridge there that proved its address is a second
// router: two links, two nodes, its entry learnt, and each router's
// participants stay with it whatever copies the other passes on.
TEST_F(Mapped, ARouterAtAKnownHostsAddressIsAnotherRouter) {
  static constexpr uint8_t RQ[12] = {'R', 'S', 'Q', 0, 0, 0, 0, 0, 0, 0, 0, 1};  // the one beside A
  static constexpr uint8_t RZ[12] = {'R', 'S', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 1};  // named only by it
  const uint32_t host = ip("192.0.2.101");
  struct Case {
    const char *name;
    uint16_t port;     // of the one beside A
    bool configured;   // a bridge names it
    bool is_router;    // a link and a node of its own, learnt from
    bool claims_a;     // then says hello under A's prefix
  };
  const Case cases[] = {
      {"a stranger at A's address", 7302, false, false, false},
      {"a stranger at A's address that then claims A's prefix", 7302, false, false, true},
      {"a configured bridge at A's address", 7301, true, true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (s != nullptr) rs_destroy(s);
    s = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_mapped(k.configured));
    const uint8_t *self = s->guid_prefix;
    gds *a = link[0];
    // A's participant, announced first-hand by A.
    ASSERT_EQ(feed(spdp(false, 7400, true, true), host, 7300), 0);
    ASSERT_EQ(rs_get_participant(s, APP)->gds, a);
    // The one beside A says hello (it receives there: it echoes), says
    // which links it has, announces a participant of its own and passes on
    // a copy of A's.
    const auto from_it = [&](const bytes &m) { return feed(keldra(echoing(m, host, k.port)), host, k.port); };
    from_it(rsmsg(RSMSG_TYPE_HELLO_REQ, RQ, "beside", RSMSG_NAME_LEN));
    gds *q = space(host, k.port);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, a);
    rs_thread_stop(&q->tx);
    q->state = GDS_STATE_COMPLETE;
    heard();
    from_it(entry(RQ, 5, {self, RZ}, RQ));
    feed(core_test::announcement_of(core_test::P3), host, k.port);
    feed(marked(spdp(false, 7400, true, true), RA), host, k.port);
    EXPECT_EQ(rs_get_participant(s, APP)->gds, a);
    ASSERT_NE(rs_get_participant(s, core_test::P3), nullptr);
    EXPECT_EQ(rs_get_participant(s, core_test::P3)->gds, q);
    // A passes on a copy of that one's participant: it stays with the one
    // it came from first-hand.
    feed(marked(core_test::announcement_of(core_test::P3), RQ), host, 7300);
    EXPECT_EQ(rs_get_participant(s, core_test::P3)->gds, q);
    if (k.claims_a) {
      from_it(rsmsg(RSMSG_TYPE_HELLO_RES, RA, "beside", RSMSG_NAME_LEN));
      feed(spdp(false, 7400, true, true), host, k.port);
      feed(core_test::announcement_of(core_test::P2), host, k.port);
      from_it(entry(RA, 50, {RZ}, RA));
      const gds_participant *p2 = rs_get_participant(s, core_test::P2);
      EXPECT_TRUE(p2 == nullptr || p2->gds != a);  // not taken as A's
    }
    heard();
    // A's link stays where it is, under A's prefix, trusted and carrying.
    EXPECT_EQ(space(host, 7300), a);
    EXPECT_EQ(space(host, k.port), q);
    EXPECT_EQ(a->remote_prefix[2], 'A');
    EXPECT_TRUE(gds_learns_from(a));
    EXPECT_FALSE(a->standby.load());
    EXPECT_EQ(rs_get_participant(s, APP)->gds, a);
    EXPECT_EQ(gds_learns_from(q), k.is_router);
    // On the map: A is linked to this router, and the one beside it is a
    // node of its own whose entry is learnt only when a bridge names it.
    rs_mesh_view v;
    rs_mesh_view_of(s->mesh, nullptr, nullptr, &v);
    const int at_a = rs_mesh_graph_find(v.graph, RA), at_q = rs_mesh_graph_find(v.graph, RQ),
              at_z = rs_mesh_graph_find(v.graph, RZ);
    ASSERT_GE(at_a, 0);
    EXPECT_EQ(v.graph.adj[v.self] >> at_a & 1, 1u);
    EXPECT_EQ(at_z >= 0, k.is_router);
    if (k.is_router) {
      ASSERT_GE(at_q, 0);
      EXPECT_NE(at_q, at_a);
      EXPECT_EQ(v.graph.adj[v.self] >> at_q & 1, 1u);
      EXPECT_EQ(v.graph.adj[at_q] >> at_z & 1, 1u);
      EXPECT_EQ(v.graph.adj[at_a] >> at_z & 1, 0u);
    }
    // Local traffic still goes to A.
    const uint64_t queued = builtin_queued(a);
    const bytes hb = core_test::heartbeat_of(core_test::P1, 1);
    rs_schedule(s, internal(), nullptr, hb.data(), static_cast<int64_t>(hb.size()));
    EXPECT_EQ(builtin_queued(a), queued + 1);
  }
}

// A participant that reached this router the long way round (through B,
// while the link to X, the router it entered at, was silent) stays with B's
// link once X is heard again: X's is a link we learn no map from, which
// takes nothing over. What X then sends of it first-hand comes by its tree
// and still reaches the local network; a copy off that tree does not, nor
// one from a router it did not enter at.
TEST_F(Mapped, AParticipantKeptThroughAnotherLinkIsAnnouncedWhenItsTreeBringsIt) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  static constexpr uint8_t RY[12] = {'R', 'S', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  gds *y = stranger(rs_network_key(ip("192.0.2.110"), 7300), RY);
  ASSERT_NE(y, nullptr);
  y->last_heard = arch_monotime() - 2 * RS_MESH_LIVE_NS;
  ASSERT_EQ(feed_map(entry(RB, 1, {s->guid_prefix, RX}, RB), ip("192.0.2.102"), 7300), 0);
  link[3]->last_heard = arch_monotime() - 2 * RS_MESH_LIVE_NS;
  gds_map_tick(s);
  const bytes announcement = spdp(false, 7400, true, true);
  ASSERT_EQ(feed(marked(announcement, RX), ip("192.0.2.102"), 7300), 0);
  ASSERT_NE(rs_get_participant(s, APP), nullptr);
  ASSERT_EQ(rs_get_participant(s, APP)->gds, link[1]);
  struct Case {
    const char *name;
    bytes msg;
    const char *from;
    bool local;
  };
  const Case cases[] = {
      {"first-hand from X, by its tree", announcement, "192.0.2.109", true},
      {"passed on by B, off its tree", marked(announcement, RX), "192.0.2.102", false},
      {"first-hand from Y, where it did not enter", announcement, "192.0.2.110", false},
      {"first-hand from X again", announcement, "192.0.2.109", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    heard();  // X's link live again, and Y's
    y->last_heard = arch_monotime();
    gds_map_tick(s);
    const uint64_t before = builtin_queued(internal());
    EXPECT_EQ(feed(k.msg, ip(k.from), 7300), 0);
    EXPECT_EQ(builtin_queued(internal()), before + (k.local ? 1 : 0));
    ASSERT_NE(rs_get_participant(s, APP), nullptr);
    EXPECT_EQ(rs_get_participant(s, APP)->gds, link[1]);
  }
}

// A "participant left" is heard only by the way its participant is kept:
// its own link, or, for one kept through another link, the tree of the
// router it entered at; one kept nowhere here goes on as ever. Heard from
// anyone with a data space here, it had the local applications drop a
// participant another link keeps, with all its matches, until it announced
// itself again. F (FAR), beyond A, is where some rows' participants entered
// the network: its tree runs F-A-H.
TEST_F(Mapped, AParticipantLeavesOnlyByTheWayItIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  ASSERT_EQ(feed_map(entry(RA, 1, {s->guid_prefix, FAR}, RA), ip("192.0.2.101"), 7300), 0);
  static constexpr uint8_t RY[12] = {'R', 'S', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  gds *y = stranger(rs_network_key(ip("192.0.2.110"), 7300), RY);
  ASSERT_NE(y, nullptr);
  y->last_heard = arch_monotime() - 2 * RS_MESH_LIVE_NS;
  constexpr int A = 0, B = 1, C = 2, X = 3, LAN = 4, Y = 5, NOBODY = -1;
  struct Case {
    const char *name;
    int kept;                // the link keeping it, NOBODY: none
    const uint8_t *entered;  // where it entered the network; NULL: the keeping link's router
    int from;                // the link the leave comes by, LAN: a local host
    const uint8_t *mark;     // the leave passed on from there; NULL: first-hand
    bool heard;
    bool keyed_by_another = false;  // sent under another prefix, its key naming the participant
  };
  const Case cases[] = {
      {"a stranger says a participant kept through a configured peer left", A, nullptr, X, nullptr, false},
      {"a configured peer says another peer's participant left", A, nullptr, B, nullptr, false},
      {"a LAN host says a remote participant left", A, nullptr, LAN, nullptr, false},
      {"a stranger's leave under its own prefix, keyed by a kept participant", A, nullptr, X, nullptr, false, true},
      {"the participant's own link says it left", A, nullptr, A, nullptr, true},
      {"a relayed copy along the tree from its origin router", A, FAR, A, FAR, true},
      {"kept through B, the long way round: its origin router's tree brings it", B, FAR, A, FAR, true},
      {"moved to C, its entry router says first-hand it left", C, RA, A, nullptr, true},
      // Relayed by A from X, the stranger it entered at: X's own word, by X's tree.
      {"entered at the stranger X, kept through A: X says first-hand it left", A, RX, X, nullptr, true},
      // Y's link is silent: no map names it, and no tree places this router below it.
      {"entered at the stranger Y, kept through A: Y says, off any tree, it left", A, RY, Y, nullptr, false},
      {"a participant nobody keeps, from a stranger", NOBODY, nullptr, X, nullptr, true},
  };
  uint8_t tag = 0x70;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    heard();
    uint8_t prefix[12];
    memcpy(prefix, APP, 12);
    prefix[11] = tag++;
    if (k.kept != NOBODY) {
      ASSERT_NE(gds_add_participant(link[k.kept], prefix, 0, ip(kRouters[k.kept].addr), 7300, 7400, 7410, 7401, 7411,
                                    10000000000ULL, k.entered != nullptr, k.entered),
                nullptr);
    }
    bytes leave = churn_test::spdp(prefix, true);
    if (k.keyed_by_another) {
      uint8_t sender[12];
      memcpy(sender, prefix, 12);
      sender[10] ^= 0x55;
      rtps_test::builder m;
      m.header(sender);
      bytes key(prefix, prefix + 12);
      key.insert(key.end(), {0, 0, 1, 0xc1});
      const size_t at = m.data_begin(RTPS_FLAG_Q, 0, RTPS_ENTITYID_SPDP_WRITER, 2);
      m.param(RTPS_PID_KEY_HASH, key);
      m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
      m.sentinel();
      m.close(at);
      leave = m.b;
    }
    if (k.mark != nullptr) leave = marked(leave, k.mark);
    if (k.from == LAN)
      expect_heard(leave, ip("10.77.0.11"), 40000, true, k.heard);
    else
      expect_heard(leave, k.from == Y ? ip("192.0.2.110") : ip(kRouters[k.from].addr), 7300, false, k.heard);
    const gds_participant *p = rs_get_participant(s, prefix);
    if (k.heard) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->gds, link[k.kept]);
    }
  }
  // Each refused leave was counted and named at most once a second.
  EXPECT_GE(count("Dropping a leave of participant["), 1u);
}

// An endpoint's disposal is heard as its participant's leave is: only from
// the link that keeps the participant, along the tree of the router it
// entered at, or for a participant kept nowhere here; a disposal sent under
// another participant's prefix than the one its key names is no disposal of
// its own. Heard from anyone with a data space here, it had the local
// applications (and peers) drop one writer or reader of a participant
// another link keeps, its matches going and its data lost until announced
// again.
TEST_F(Mapped, AnEndpointIsDisposedOnlyByTheWayItsParticipantIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  ASSERT_EQ(feed_map(entry(RA, 1, {s->guid_prefix, FAR}, RA), ip("192.0.2.101"), 7300), 0);
  constexpr int A = 0, B = 1, X = 3, LAN = 4, NOBODY = -1;
  struct Case {
    const char *name;
    int kept;                // the link keeping the participant, LAN: the local network, NOBODY: none
    const uint8_t *entered;  // where it entered the network; NULL: the keeping link's router
    int from;                // the link the disposal comes by, LAN: a local host
    const uint8_t *mark;     // passed on from there; NULL: first-hand
    bool reader;             // a reader's disposal, else a writer's
    bool heard;
    bool keyed_by_another = false;  // sent under another prefix, its key naming the endpoint
  };
  const Case cases[] = {
      {"a stranger disposes a writer of a participant kept through a configured peer", A, nullptr, X, nullptr, false,
       false},
      {"a configured peer disposes another peer's participant's reader", A, nullptr, B, nullptr, true, false},
      {"a LAN host disposes a remote participant's reader", A, nullptr, LAN, nullptr, true, false},
      {"a stranger's disposal under its own prefix, keyed by a kept participant's writer", A, nullptr, X, nullptr,
       false, false, true},
      // Its neighbours hear it anyway; the peers would take it for the participant's own word.
      {"a LAN host disposes another local participant's writer under its own prefix", LAN, nullptr, LAN, nullptr,
       false, false, true},
      {"a local participant disposes its own reader", LAN, nullptr, LAN, nullptr, true, true},
      {"the participant's own link disposes its writer", A, nullptr, A, nullptr, false, true},
      {"a relayed copy along the tree from its origin router", A, FAR, A, FAR, true, true},
      {"kept through B, the long way round: its origin router's tree brings it", B, FAR, A, FAR, false, true},
      {"entered at the stranger X, kept through A: X disposes first-hand", A, RX, X, nullptr, false, true},
      {"an endpoint of a participant nobody keeps, from a stranger", NOBODY, nullptr, X, nullptr, false, true},
  };
  uint8_t tag = 0x90;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    heard();
    uint8_t guid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    memcpy(guid, APP, 12);
    guid[11] = tag++;
    if (k.reader) guid[15] = 7;
    if (k.kept != NOBODY) {
      gds *keeper = k.kept == LAN ? internal() : link[k.kept];
      ASSERT_NE(gds_add_participant(keeper, guid, 0, k.kept == LAN ? ip("10.77.0.11") : ip(kRouters[k.kept].addr),
                                    k.kept == LAN ? 40000 : 7300, 7400, 7410, 7401, 7411, 10000000000ULL,
                                    k.entered != nullptr, k.entered),
                nullptr);
      ASSERT_TRUE(gds_add_topic(keeper, 0, guid, "Square", "T"));
    }
    uint8_t sender[12];
    memcpy(sender, guid, 12);
    if (k.keyed_by_another) sender[10] ^= 0x55;
    rtps_test::builder m;
    m.header(sender);
    const size_t at =
        m.data_begin(RTPS_FLAG_Q, 0, k.reader ? RTPS_ENTITYID_SEDP_SUB_WRITER : RTPS_ENTITYID_SEDP_PUB_WRITER, 2);
    m.param(RTPS_PID_KEY_HASH, bytes(guid, guid + 16));
    m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
    m.sentinel();
    m.close(at);
    bytes dispose = k.mark != nullptr ? marked(m.b, k.mark) : m.b;
    if (k.from == LAN)
      expect_heard(dispose, ip("10.77.0.11"), 40000, true, k.heard);
    else
      expect_heard(dispose, ip(kRouters[k.from].addr), 7300, false, k.heard);
    // The endpoint is forgotten once heard; kept while not.
    if (k.kept != NOBODY) {
      EXPECT_EQ(has_topic(guid), !k.heard);
    }
  }
  // Each refused disposal was counted and named at most once a second.
  EXPECT_GE(count("Dropping a disposal of endpoint["), 1u);
}

// A link that goes hands the participants it only passed on from a router
// the map still reaches over to the link toward that router, their topics
// with them: dropped, their endpoints would not be announced again, and
// their writers' samples would reach no local reader. Its own router's
// participants, and those of a router the map does not reach, go with it.
TEST_F(Mapped, ALinkThatGoesHandsOverWhatItPassedOnFromElsewhere) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  static constexpr uint8_t RW[12] = {'R', 'S', 'W', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const auto learn = [this](const uint8_t *r, uint32_t seq, std::initializer_list<const uint8_t *> links) {
    rs_mesh_entry e{};
    memcpy(e.router, r, 12);
    e.seq = seq;
    for (const uint8_t *l : links) memcpy(e.links[e.count++], l, 12);
    return rs_mesh_learn(s->mesh, e) == rs_mesh_learnt::newer;
  };
  // A's announcements reach this router through B.
  ASSERT_TRUE(learn(RA, 1, {RB}));
  ASSERT_TRUE(learn(RB, 1, {RA, s->guid_prefix}));
  struct row {
    const char *what;
    const uint8_t *entered_at;  // the mark's origin; NULL: B's own
    gds *home_after;            // NULL: gone with B's link
  } rows[] = {
      {"passed on from A, reached directly once B goes", RA, link[0]},
      {"B's own", nullptr, nullptr},
      {"passed on from a router the map does not hold", RW, nullptr},
  };
  uint8_t n = 0;
  std::vector<std::array<uint8_t, 12>> apps;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::array<uint8_t, 12> &app = apps.emplace_back();
    memcpy(app.data(), APP, 12);
    app[11] = ++n;
    bytes m = spdp(false, 7400, true, true);
    memcpy(m.data() + 8, app.data(), 12);
    rtps_test::builder pub;
    pub.header(APP);
    edp_data(pub, 1, false, "Square");
    // The writer's GUID under this row's participant.
    for (auto at = std::search(pub.b.begin(), pub.b.end(), APP, APP + 12); at != pub.b.end();
         at = std::search(at + 12, pub.b.end(), APP, APP + 12))
      std::copy(app.begin(), app.end(), at);
    for (bytes *b : {&m, &pub.b}) {
      if (r.entered_at != nullptr) *b = marked(*b, r.entered_at);
      heard();
      ASSERT_EQ(feed(*b, ip("192.0.2.102"), 7300), 0);
    }
    pthread_mutex_lock(&s->participant_lock);
    const gds_participant *p = rs_find_participant(s, app.data());
    const bool via_b = p != nullptr && p->gds == link[1];
    pthread_mutex_unlock(&s->participant_lock);
    ASSERT_TRUE(via_b);
  }
  // A links to this router too, and B goes.
  ASSERT_TRUE(learn(RA, 2, {RB, s->guid_prefix}));
  heard();
  gds_destroy(link[1]);
  link[1] = nullptr;
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].what);
    pthread_mutex_lock(&s->participant_lock);
    const gds_participant *p = rs_find_participant(s, apps[i].data());
    gds *home = p != nullptr ? p->gds : nullptr;
    pthread_mutex_unlock(&s->participant_lock);
    EXPECT_EQ(home, rows[i].home_after);
    uint8_t guid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    memcpy(guid, apps[i].data(), 12);
    EXPECT_EQ(has_topic(guid), rows[i].home_after != nullptr);
  }
}

// A secure peer router that restarts comes back over a new link from its
// address, under its next run's prefix, while the old session lingers.
// Once the old link has been silent since the new one came, it gives way:
// this router's entry names the next run and no longer the earlier one,
// the participants announced again move to the new link, those it passes
// on from further away too, and traffic goes both ways over it. While the
// old link still speaks the two are two routers, both in the entry: what
// the new one passes on from further away leaves the old one's as they are.
TEST_F(Mapped, ARestartedSecurePeerTakesOverFromItsOldLink) {
  const uint32_t host = ip("192.0.2.120");
  struct Case {
    const char *name;
    bool old_speaks;
    bool from_further;  // the participant's announcement passed on from a router beyond
    bool moves;
  };
  const Case cases[] = {
      {"the old link silent since the new one came", false, false, true},
      {"the old link silent, a participant from further away", false, true, true},
      {"the old link still speaks: two routers; its own participant", true, false, true},
      {"the old link still speaks: two routers; one from further away", true, true, false},
  };
  const auto hello = [](gds *g, const uint8_t *prefix) {
    bytes h = rsmsg(RSMSG_TYPE_HELLO_REQ, prefix, "restarted", RSMSG_NAME_LEN);
    gds_on_rsmsg(g, h.data(), static_cast<int64_t>(h.size()));
  };
  const auto over = [host](gds *g, bytes m) {
    return rs_process_link_traffic(g, m.data(), static_cast<int64_t>(m.size()), host, 1);
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (s != nullptr) rs_destroy(s);
    s = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_mapped());
    const auto named = [this](const uint8_t *router) {
      rs_mesh_view v;
      rs_mesh_view_of(s->mesh, nullptr, nullptr, &v);
      const int at = rs_mesh_graph_find(v.graph, router);
      return at >= 0 && v.self >= 0 && (v.graph.adj[v.self] >> at & 1) != 0;
    };
    gds *old = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(host, 40000), nullptr);
    ASSERT_NE(old, nullptr);
    rs_thread_stop(&old->tx);
    old->state = GDS_STATE_COMPLETE;
    hello(old, EARLIER);
    const bytes announcement = k.from_further ? marked(core_test::announcement_of(core_test::P2), FAR)
                                              : core_test::announcement_of(core_test::P2);
    ASSERT_EQ(over(old, announcement), 0);
    ASSERT_NE(rs_get_participant(s, core_test::P2), nullptr);
    ASSERT_EQ(rs_get_participant(s, core_test::P2)->gds, old);
    ASSERT_TRUE(named(EARLIER));
    // The next run links in.
    gds *next = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(host, 40001), nullptr);
    ASSERT_NE(next, nullptr);
    rs_thread_stop(&next->tx);
    next->state = GDS_STATE_COMPLETE;
    old->last_heard = k.old_speaks ? arch_monotime() : next->created_at - RS_MESH_LIVE_NS - 1;
    heard();
    hello(next, NEXT);
    EXPECT_TRUE(named(NEXT));
    EXPECT_EQ(named(EARLIER), k.old_speaks);
    EXPECT_EQ(over(next, announcement), 0);
    ASSERT_NE(rs_get_participant(s, core_test::P2), nullptr);
    EXPECT_EQ(rs_get_participant(s, core_test::P2)->gds, k.moves ? next : old);
    // Its traffic reaches the local network, and the local network's it.
    const uint64_t local = builtin_queued(internal()), to_next = builtin_queued(next);
    EXPECT_EQ(over(next, core_test::heartbeat_of(core_test::P2, 1)), 0);
    EXPECT_EQ(builtin_queued(internal()), local + 1);
    const bytes hb = core_test::heartbeat_of(core_test::P1, 1);
    rs_schedule(s, internal(), nullptr, hb.data(), static_cast<int64_t>(hb.size()));
    EXPECT_EQ(builtin_queued(next), to_next + 1);
  }
}

// A restarted secure peer's next run may say its participant left before
// it announced it again: the participant is still kept through the old
// link, silent since the new one came, which an announcement would move it
// from. While the old link still speaks they are two routers, and the new
// one speaks for none of the other's participants.
TEST_F(Mapped, ARestartedSecurePeersLeaveIsHeardForItsEarlierRun) {
  const uint32_t host = ip("192.0.2.120");
  struct Case {
    const char *name;
    bool old_speaks;
    bool heard;
  };
  const Case cases[] = {
      {"the old link silent since the new one came", false, true},
      {"the old link still speaks: two routers", true, false},
  };
  const auto over = [host](gds *g, bytes m) {
    return rs_process_link_traffic(g, m.data(), static_cast<int64_t>(m.size()), host, 1);
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (s != nullptr) rs_destroy(s);
    s = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_mapped());
    gds *old = cut_link(host, 40000, EARLIER);
    ASSERT_NE(old, nullptr);
    old->state = GDS_STATE_COMPLETE;
    ASSERT_EQ(over(old, core_test::announcement_of(core_test::P2)), 0);
    ASSERT_NE(rs_get_participant(s, core_test::P2), nullptr);
    ASSERT_EQ(rs_get_participant(s, core_test::P2)->gds, old);
    gds *next = cut_link(host, 40001, NEXT);
    ASSERT_NE(next, nullptr);
    next->state = GDS_STATE_COMPLETE;
    old->last_heard = k.old_speaks ? arch_monotime() : next->created_at - RS_MESH_LIVE_NS - 1;
    heard();
    const uint64_t local = builtin_queued(internal());
    EXPECT_EQ(over(next, churn_test::spdp(core_test::P2, true)), k.heard ? 0 : -1);
    EXPECT_EQ(builtin_queued(internal()), local + (k.heard ? 1 : 0));
    EXPECT_EQ(rs_get_participant(s, core_test::P2) == nullptr, k.heard);
  }
}

// A mark near the size limit keeps its bound. What A sends enters the
// network at A and goes on from here to D (a router at 10.77.0.2:7399)
// marked: with the count of routers that passed it on and where it entered,
// which is what D reads of it. A message with no room left for the mark
// goes no further: sent unmarked, D would read it as this
// router's own (hop 0), its bound lost and its tree rooted here. One
// marked already keeps its length and gets its count raised, up to the
// bound. Compressed or not, D reads the same mark.
TEST_F(Mapped, AMarkNearTheSizeLimitKeepsItsBound) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  static constexpr uint8_t RD[12] = {'R', 'S', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  gds *d = stranger(rs_network_key(kIfAddr, 7399), RD);
  ASSERT_NE(d, nullptr);
  heard();
  ASSERT_EQ(feed_map(entry(RA, 1, {s->guid_prefix}, RA), ip("192.0.2.101"), 7300), 0);
  constexpr size_t most = 65507;  // a UDP datagram over IPv4
  // A user message of A's participant of exactly size bytes.
  const auto sized = [](size_t size) {
    rtps_test::builder m;
    m.header(APP);
    m.user_data(0, 0x00000102, 1, bytes(16, 1));
    const size_t around = m.b.size() - 16;
    rtps_test::builder sized;
    sized.header(APP);
    sized.user_data(0, 0x00000102, 1, bytes(size - around, 1));
    return sized.b;
  };
  // As another router passed it on, hops times.
  const auto passed_on = [](const bytes &m, uint8_t hops) {
    bytes r = marked(m, FAR);
    r[20 + 4] = hops;
    return r;
  };
  constexpr auto bound = static_cast<uint8_t>(RS_MESH_MAX_HOPS - 1);
  struct Case {
    const char *name;
    bytes msg;
    bool compressed;
    uint32_t hops;            // of what D gets; 0: D gets nothing
    const uint8_t *origin;    // what D reads as where it entered
  };
  const Case cases[] = {
      {"unmarked, just room for the mark", sized(most - GDS_RELAY_MARK_LEN), false, 1, RA},
      {"unmarked, just room for the mark, compressed", sized(most - GDS_RELAY_MARK_LEN), true, 1, RA},
      {"unmarked, one byte short of room for the mark", sized(most - GDS_RELAY_MARK_LEN + 1), false, 0, nullptr},
      {"unmarked, no room for the mark, compressed", sized(most - GDS_RELAY_MARK_LEN + 1), true, 0, nullptr},
      {"unmarked, at the largest datagram", sized(most), false, 0, nullptr},
      {"marked, at the largest datagram", passed_on(sized(most - GDS_RELAY_MARK_LEN), 1), false, 2, FAR},
      {"marked, once below the bound", passed_on(sized(most - GDS_RELAY_MARK_LEN), bound - 1), false, bound, FAR},
      {"marked, at the bound", passed_on(sized(most - GDS_RELAY_MARK_LEN), bound), false, 0, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    s->config->enable_compression = k.compressed;
    EXPECT_EQ(feed(k.msg, ip("192.0.2.101"), 7300), 0);
    if (k.hops == 0) {
      EXPECT_EQ(gds_flush(d, 0), 0);
      continue;
    }
    EXPECT_GT(gds_flush(d, 0), 0);
    // The next RTPS datagram D gets (map entries and hellos go there too).
    bytes got;
    for (int i = 0; i < 40 && got.empty(); i++) {
      bytes dg = far.recv(1000);
      if (dg.size() > 5 && memcmp(dg.data(), "ZRTPS", 5) == 0) {
        got.resize(RTPS_DATAGRAM_BUFFER);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(dg.data() + 5),
                                          reinterpret_cast<char *>(got.data()), static_cast<int>(dg.size() - 5),
                                          static_cast<int>(got.size()));
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_TRUE(k.compressed);
      } else if (dg.size() > 4 && memcmp(dg.data(), "RTPS", 4) == 0) {
        got = dg;
      }
    }
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), most);
    EXPECT_EQ(gds_relay_hops(got.data(), got.size()), k.hops);
    const uint8_t *origin = gds_relay_origin(got.data(), got.size());
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(memcmp(origin, k.origin, 12), 0);
  }
  s->config->enable_compression = false;
}

// The once-a-second check reads the time; a hello that lands after that
// (its last_heard later than the time read) is a live link, not a wrapped
// difference: a bridge stays in this router's entry, the routes over it
// stand, and a stranger's link is not reclaimed as silent.
TEST_F(Mapped, AHelloLandingAfterTheTimeWasReadKeepsTheLinkLive) {
  ASSERT_NO_FATAL_FAILURE(start_mapped());
  const uint8_t *self = s->guid_prefix;
  ASSERT_EQ(feed_map(entry(RA, 1, {self}, RA), ip("192.0.2.101"), 7300), 0);
  // A stranger that said hello from an address of its own.
  static constexpr uint8_t RY[12] = {'R', 'S', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint32_t stranger = ip("192.0.2.110");
  ASSERT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, RY, "stranger", RSMSG_NAME_LEN)), stranger, 7300), 0);
  gds *y = space(stranger, 7300);
  ASSERT_NE(y, nullptr);
  ASSERT_TRUE(y->unknown_peer);
  heard();  // the stranger's link is in the own entry too
  struct Case {
    const char *name;
    gds *g;
    void (*check)(rs *);
  };
  const Case cases[] = {
      {"the map's check of a bridge", link[0], [](rs *r) { gds_map_tick(r); }},
      {"the reclaim of a stranger's link", y, [](rs *r) { gds_reclaim_silent(r); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    y->last_heard = arch_monotime();
    heard();
    const uint32_t before = map_version();
    const uint32_t addr = k.g->addr.load();
    const uint16_t port = k.g->port.load();
    k.g->last_heard = arch_monotime() + 50000000ULL;
    k.check(s);
    EXPECT_EQ(map_version(), before);
    if (space(addr, port) != k.g) {
      ADD_FAILURE() << "the link was removed";
      continue;
    }
    EXPECT_TRUE(gds_link_live(k.g, arch_monotime() - 1));
  }
  // A's traffic still comes by its link and goes on to the others.
  const bytes hb = core_test::heartbeat_of(core_test::P1, 1);
  const uint64_t c_before = builtin_queued(link[2]);
  EXPECT_EQ(feed(hb, ip("192.0.2.101"), 7300), 0);
  EXPECT_EQ(builtin_queued(link[2]), c_before + 1);
}

// Right after a start the discovery participant may store an announcement
// before the intake has made its participant's record. The replay then has
// nothing to tell of it yet, but must keep it: dropped, a later replay sent
// the participant's endpoints without it, and the peer dropped them all.
TEST_F(Intake, ReplayKeepsAnAnnouncementStoredBeforeItsParticipantWasMet) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *peer = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.41"), 7300), nullptr);
  ASSERT_NE(peer, nullptr);
  rs_thread_stop(&peer->tx);
  ASSERT_TRUE(keep_for_replay(spdp(false, 7400, true, true)));
  const auto queued = [peer] {
    pthread_mutex_lock(&peer->queue_lock);
    const uint64_t n = peer->builtin_queue->size;
    pthread_mutex_unlock(&peer->queue_lock);
    return n;
  };
  const uint64_t before = queued();
  const uint8_t first[12] = {'R', 'S', 1}, second[12] = {'R', 'S', 2};
  rs_replay_if_new(peer, first, false);
  EXPECT_EQ(queued(), before);
  EXPECT_TRUE(logged("Replayed 0 local announcements"));
  ASSERT_NE(gds_add_participant(internal(), APP, 0, ip("10.77.0.11"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL),
            nullptr);
  rs_replay_if_new(peer, second, false);
  EXPECT_EQ(queued(), before + 1);
  EXPECT_TRUE(logged("Replayed 1 local announcements"));
}

// A local announcement the routing core refuses (its data space holds as
// many participants as it may) is not passed on to peers either: they
// would take what this router does not.
TEST_F(Intake, AParticipantRefusedAtTheBoundIsNotAnnouncedToPeers) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *peer = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.41"), 7300), nullptr);
  ASSERT_NE(peer, nullptr);
  rs_thread_stop(&peer->tx);
  const auto queued = [peer] {
    pthread_mutex_lock(&peer->queue_lock);
    const uint64_t n = peer->builtin_queue->size;
    pthread_mutex_unlock(&peer->queue_lock);
    return n;
  };
  EXPECT_EQ(feed(spdp(false, 7400, true, true), ip("10.77.0.11"), 40000, false), 0);
  EXPECT_EQ(queued(), 1u);  // kept, and passed on
  gds_remove_participant(internal(), APP);
  wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
  uint32_t n = 0;
  for (uint8_t prefix[12] = {0x77}; internal()->participant_map->size < GDS_MAX_PARTICIPANTS; n++) {
    memcpy(prefix + 4, &n, 4);
    ASSERT_NE(gds_add_participant(internal(), prefix, 0, ip("10.77.0.12"), 1, 2, 3, 4, 5, 3600000000000ULL), nullptr);
  }
  EXPECT_EQ(feed(spdp(false, 7400, true, true), ip("10.77.0.11"), 40000, false), 0);
  EXPECT_EQ(rs_get_participant(s, APP), nullptr);
  EXPECT_EQ(queued(), 1u);
}

// In a mesh routed end to end what another router passed on already is
// taken only where a tree places this router (its peers are in no map yet
// here): passed on again by every router, a message (a disposal, say) went
// round a ring of routers until its bound, and every copy reached the LAN.
TEST_F(Intake, WhatAnotherRouterPassedOnIsNotTakenWithoutATree) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  const uint32_t from = ip("192.0.2.51"), to = ip("192.0.2.52");
  gds *a = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(from, 7300), nullptr);
  gds *b = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(to, 7300), nullptr);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  gds *in = internal();
  for (gds *g : {a, b, in}) rs_thread_stop(&g->tx);
  const auto queued = builtin_queued;
  const auto relayed = [](const bytes &m) { return marked(m); };
  rtps_test::builder hb;
  hb.header(APP);
  hb.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 5, 1);
  struct Case {
    const char *name;
    bytes msg;
    bool to_peer;
  };
  const Case cases[] = {
      {"a disposal", spdp(true, 7400, false, false), true},
      {"a disposal passed on before", relayed(spdp(true, 7400, false, false)), false},
      {"builtin traffic", hb.b, true},
      {"builtin traffic passed on before", relayed(hb.b), false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t peer_before = queued(b), local_before = queued(in);
    EXPECT_EQ(feed(k.msg, from, 7300), 0);
    EXPECT_EQ(queued(b), peer_before + (k.to_peer ? 1 : 0));
    EXPECT_EQ(queued(in), local_before + (k.to_peer ? 1 : 0));
    EXPECT_EQ(queued(a), 0u);
  }
}


// A hub passes what one spoke announces on to the others; a spoke's router
// that restarts hears it again from the hub alone (the other spokes do not
// know it restarted): participants before endpoints, and not what the
// restarted peer announced itself, nor endpoints gone since.
TEST_F(Intake, ARestartedPeerHearsAgainWhatOtherPeersAnnounced) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  gds *spoke = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.61"), 7300), nullptr);
  gds *restarted = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.62"), 7300), nullptr);
  ASSERT_TRUE(spoke != nullptr && restarted != nullptr);
  for (gds *g : {spoke, restarted}) rs_thread_stop(&g->tx);
  const bytes announcement = spdp(false, 7400, true, true);
  ASSERT_EQ(feed(announcement, ip("192.0.2.61"), 7300), 0);
  rtps_test::builder two;
  two.header(APP);
  edp_data(two, 1, false, "Square");
  edp_data(two, 3, false, "Circle");
  ASSERT_EQ(feed(two.b, ip("192.0.2.61"), 7300), 0);
  rtps_test::builder third;
  third.header(APP);
  edp_data(third, 5, false, "Star");
  ASSERT_EQ(feed(third.b, ip("192.0.2.61"), 7300), 0);
  const auto drain = [](gds *g) { return drained(g, &gds::builtin_queue); };
  drain(spoke);
  drain(restarted);
  const uint8_t first[12] = {'R', 'S', 1}, second[12] = {'R', 'S', 2};
  rs_replay_if_new(restarted, first, false);
  // The one message that announced two endpoints, once.
  EXPECT_EQ(drain(restarted), (std::vector<bytes>{announcement, two.b, third.b}));
  rs_replay_if_new(spoke, first, false);
  EXPECT_TRUE(drain(spoke).empty());
  rtps_test::builder gone;
  gone.header(APP);
  edp_data(gone, 5, true, "");
  ASSERT_EQ(feed(gone.b, ip("192.0.2.61"), 7300), 0);
  drain(restarted);
  rs_replay_if_new(restarted, second, false);
  EXPECT_EQ(drain(restarted), (std::vector<bytes>{announcement, two.b}));
}

// A killed secure peer's old session lingers until it falls silent while
// its next run links in: what the old run announced is the restarted
// router's own network and is not told back to it, or its applications
// would seem to live behind this router. Another router whose address is
// unknown (FF FF FF FF) is no earlier run. What the old run only passed on
// from a third router is told: its old session is the only link this router
// learnt it through, and the next run would hear of it from nobody.
TEST_F(Intake, ARestartedPeerIsNotToldWhatItsEarlierRunAnnounced) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  struct row {
    const char *what;
    uint8_t old_run[12], next_run[12];
    const uint8_t *entered_at;  // the mark's origin router; NULL: the old run's own
    bool told;
  } rows[] = {
      {"earlier run, same address and port", {'R', 'S', 192, 0, 2, 81, 0x1c, 0x85, 1, 2, 3, 0xff},
       {'R', 'S', 192, 0, 2, 81, 0x1c, 0x85, 4, 5, 6, 0xff}, nullptr, false},
      {"other port", {'R', 'S', 192, 0, 2, 82, 0x1c, 0x85, 1, 2, 3, 0xff},
       {'R', 'S', 192, 0, 2, 82, 0x1c, 0x84, 4, 5, 6, 0xff}, nullptr, true},
      {"other address", {'R', 'S', 192, 0, 2, 83, 0x1c, 0x85, 1, 2, 3, 0xff},
       {'R', 'S', 192, 0, 2, 93, 0x1c, 0x85, 4, 5, 6, 0xff}, nullptr, true},
      {"no address known", {'R', 'S', 0xff, 0xff, 0xff, 0xff, 0x1c, 0x85, 1, 2, 3, 0xff},
       {'R', 'S', 0xff, 0xff, 0xff, 0xff, 0x1c, 0x85, 4, 5, 6, 0xff}, nullptr, true},
      {"earlier run passed it on from a third router", {'R', 'S', 192, 0, 2, 84, 0x1c, 0x85, 1, 2, 3, 0xff},
       {'R', 'S', 192, 0, 2, 84, 0x1c, 0x85, 4, 5, 6, 0xff}, FAR, true},
  };
  uint8_t n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    n++;
    const uint32_t addr = ip("192.0.2.81") + n;
    gds *old_run = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(addr, 7300), r.old_run);
    gds *next_run = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(addr, 7301), r.next_run);
    ASSERT_TRUE(old_run != nullptr && next_run != nullptr);
    for (gds *g : {old_run, next_run}) rs_thread_stop(&g->tx);
    uint8_t app[12];
    memcpy(app, APP, 12);
    app[11] = n;
    const bytes announcement = spdp(false, 7400, true, true, nullptr);
    bytes mine = announcement;
    memcpy(mine.data() + 8, app, 12);
    if (r.entered_at != nullptr) {
      // The map places this router below the old run in the tree rooted
      // where the mark says the announcement entered.
      old_run->last_heard = arch_monotime();
      gds_map_tick(s);
      rs_mesh_entry far{}, old{};
      memcpy(far.router, r.entered_at, 12);
      memcpy(far.links[far.count++], r.old_run, 12);
      memcpy(old.router, r.old_run, 12);
      memcpy(old.links[old.count++], s->guid_prefix, 12);
      memcpy(old.links[old.count++], r.entered_at, 12);
      far.seq = old.seq = 1;
      ASSERT_EQ(rs_mesh_learn(s->mesh, far), rs_mesh_learnt::newer);
      ASSERT_EQ(rs_mesh_learn(s->mesh, old), rs_mesh_learnt::newer);
      mine = marked(mine, r.entered_at);
    }
    ASSERT_EQ(feed(mine, addr, 7300), 0);
    uint8_t origin[12] = {};
    ASSERT_TRUE(gds_origin_of(s, app, origin));
    EXPECT_EQ(memcmp(origin, r.entered_at != nullptr ? r.entered_at : r.old_run, 12), 0);
    // Whether what next_run has queued holds this row's announcement: what
    // the earlier rows' participants replay does not count.
    const auto announced = [next_run, &app] {
      bool found = false;
      pthread_mutex_lock(&next_run->queue_lock);
      while (next_run->builtin_queue->size > 0) {
        auto *q = reinterpret_cast<rs_ref *>(next_run->builtin_queue->dequeue(next_run->builtin_queue));
        found = found || (q->len >= 20 && memcmp(q->data + 8, app, 12) == 0);
        ref_release(q);
      }
      pthread_mutex_unlock(&next_run->queue_lock);
      return found;
    };
    announced();  // passed on as it came, before the next run linked in
    rs_replay_if_new(next_run, r.next_run, false);
    EXPECT_EQ(announced(), r.told);
  }
}

// A secure bridge's link that went down queues on for its peer. Linked
// again to the peer's next run, it drops what was queued for the earlier
// one: flushed in one burst, that overran the new run's receive buffer and
// took the replay's endpoint announcements with it. The same run answering
// again, or a first answer, gets what was queued.
TEST_F(Intake, ALinkToAPeersNextRunDropsWhatWasQueuedForTheEarlierRun) {
  ASSERT_NE(start(make_config()), nullptr);
  struct row {
    const char *what;
    const uint8_t *earlier;  // the run that answered before the link went down; NULL: none
    const uint8_t *answers;
    bool kept;
  } rows[] = {
      {"first answer on the link", nullptr, EARLIER, true},
      {"the same run after a cut", EARLIER, EARLIER, true},
      {"the peer's next run", EARLIER, NEXT, false},
  };
  const auto queued = [](gds *g) {
    pthread_mutex_lock(&g->queue_lock);
    const uint64_t n = g->builtin_queue->size + g->default_queue->size;
    pthread_mutex_unlock(&g->queue_lock);
    return n;
  };
  uint16_t port = 7301;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    gds *g = cut_link(ip("192.0.2.84"), port++, r.earlier);
    ASSERT_NE(g, nullptr);
    for (const bytes &m : {spdp(false, 7400, true, true), user_sample()})
      ASSERT_TRUE(gds_enqueue_message(g, ref_create(m.data(), static_cast<int64_t>(m.size()), true), 0));
    ASSERT_EQ(queued(g), 2u);
    answer(g, r.answers);
    EXPECT_EQ(g->state.load(), GDS_STATE_COMPLETE);
    EXPECT_EQ(queued(g), r.kept ? 2u : 0u);
  }
}

// A pass that found the link full keeps the message it took from the
// queues for the next pass. Linked again to the peer's next run, the link
// drops that message with the rest of what was queued for the earlier
// run, also when a pass that runs meanwhile holds it: the next run never
// gets it, and its one copy is released once. The same run answering
// again gets it.
TEST_F(Intake, ALinkToAPeersNextRunDropsTheMessageAPassHeldForTheEarlierRun) {
  ASSERT_NE(start(make_config()), nullptr);
  const struct {
    const char *what;
    const uint8_t *answers;
    bool pass_running;
  } rows[] = {{"the same run after a cut", EARLIER, false},
              {"the peer's next run", NEXT, false},
              {"the peer's next run while a pass runs", NEXT, true}};
  const bytes sample = user_sample();
  uint16_t port = 7301;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    gds *g = cut_link(ip("192.0.2.84"), port++, EARLIER);  // this test runs the passes
    ASSERT_NE(g, nullptr);
    rs_ref *held = ref_create(sample.data(), static_cast<int64_t>(sample.size()), true);
    ASSERT_NE(held, nullptr);
    ref_acquire(held);  // the test's own, to see the queue's released
    ASSERT_TRUE(gds_enqueue_message(g, held, 0));
    // A pass took it and found no room for it.
    g->tx_held = gds_dequeue_shared(g);
    ASSERT_EQ(g->tx_held, held);
    g->flushing = r.pass_running;
    answer(g, r.answers);
    ASSERT_EQ(g->state.load(), GDS_STATE_COMPLETE);
    if (r.pass_running) {
      EXPECT_EQ(g->tx_held, held);  // the running pass's still
    }
    // The pass that ran ends; the next one goes on from where it stopped.
    g->flushing = false;
    const size_t before = count("Flushing external destination queue item");
    gds_flush(g, 0);
    EXPECT_EQ(count("Flushing external destination queue item") - before, r.answers == EARLIER ? 1u : 0u);
    EXPECT_EQ(g->tx_held, nullptr);
    EXPECT_EQ(held->refcount.load(), 1);
    ref_release(held);
  }
}

using Rsmsg = Intake;

TEST_F(Rsmsg, UnknownPeersAreCreatedAndFollowedToNewAddresses) {
  ASSERT_NE(start(make_config()), nullptr);
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "far-router", RSMSG_NAME_LEN)), kIfAddr, 7399), 0);
  gds *g = space(kIfAddr, 7399);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, static_cast<uint32_t>(GDS_TYPE_NON_SECURE));
  EXPECT_EQ(g->state.load(), GDS_STATE_COMPLETE);
  EXPECT_TRUE(logged("GDS has been created(NAME[] ADDR[10.77.0.2] PORT[7399])"));
  char name[256];
  gds_get_name(g, name);
  EXPECT_STREQ(name, "far-router");
  // The hello is answered with this router's name.
  bytes res = far.recv_rsmsg(RSMSG_TYPE_HELLO_RES, 2000);
  ASSERT_EQ(res.size(), RSMSG_NAME_LEN);
  EXPECT_EQ(memcmp(res.data() + 5, s->guid_prefix, 12), 0);
  EXPECT_STREQ(reinterpret_cast<const char *>(res.data() + 17), "rs-test");

  // The same router from another port keeps its data space once that port
  // echoed this router's challenge, which it is sent.
  UdpPeer moved(7398);
  ASSERT_TRUE(moved.ok());
  const bytes leave = rsmsg(RSMSG_TYPE_LEAVE, PEER, "far-router", RSMSG_NAME_LEN);
  EXPECT_EQ(feed(keldra(leave), kIfAddr, 7398), -1);
  EXPECT_EQ(space(kIfAddr, 7399), g);
  EXPECT_FALSE(moved.recv_rsmsg(RSMSG_TYPE_HELLO_REQ, 5000).empty());
  ASSERT_TRUE(moved.last_proof.present);
  uint8_t want[GDS_PROOF_TOKEN_LEN];
  gds_proof_token(s, rs_network_key(kIfAddr, 7398), want);
  EXPECT_EQ(memcmp(moved.last_proof.challenge, want, sizeof want), 0);
  EXPECT_EQ(feed(keldra(echoing(leave, kIfAddr, 7398)), kIfAddr, 7398), 0);
  EXPECT_EQ(space(kIfAddr, 7398), g);
  EXPECT_EQ(space(kIfAddr, 7399), nullptr);
  EXPECT_EQ(s->gds_by_addr->size, 2u);
  EXPECT_TRUE(logged("RECV RSMSG_TYPE_LEAVE from GDS(far-router)"));
}

// A replay of the local network goes only to a peer whose address answered
// a hello of ours: a plain hello's source may be forged, and one that
// changes its prefix at each hello drew a full replay each time. A stranger's
// hellos neither draw one nor keep a configured peer from getting its own
// after a restart, whatever the number of peer addresses.
TEST_F(Rsmsg, AStrangersHellosDrawNoReplayNorStopOthers) {
  ASSERT_NO_FATAL_FAILURE(start_bridged_with_local_app());
  UdpPeer stranger(7399);
  ASSERT_TRUE(stranger.ok());
  const auto prefix = [](uint8_t n) {
    std::array<uint8_t, 12> p{};
    memcpy(p.data(), PEER, 12);
    p[8] = n;
    return p;
  };
  // A forged source never answers; a real one that alternates its prefix.
  const uint32_t forged = ip("192.0.2.90");
  for (uint8_t i = 0; i < 6; i++) {
    EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, prefix(i).data(), "x", RSMSG_NAME_LEN)), forged, 7300), 0);
    EXPECT_EQ(
        feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, prefix(static_cast<uint8_t>(50 + i % 2)).data(), "x", RSMSG_NAME_LEN)),
             kIfAddr, 7399),
        0);
  }
  EXPECT_EQ(count("Replayed"), 0u);
  // The stranger was asked for a hello of its own.
  EXPECT_FALSE(stranger.recv_rsmsg(RSMSG_TYPE_HELLO_REQ, 5000).empty());
  // Its answers under new prefixes draw one replay per pause.
  const uint64_t t0 = arch_monotime();
  for (uint8_t i = 10; i < 20; i++)
    EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_RES, prefix(i).data(), "x", RSMSG_NAME_LEN)), kIfAddr, 7399), 0);
  const uint64_t pauses = (arch_monotime() - t0) / GDS_REPLAY_PAUSE_NS;
  EXPECT_GE(count("Replayed 1 local announcements to GDS(x)"), 1u);
  EXPECT_LE(count("Replayed 1 local announcements to GDS(x)"), 1u + pauses);
  // The configured peer answers a hello under a new prefix (a restart), twice.
  for (uint8_t i = 30; i < 32; i++) {
    EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_RES, prefix(i).data(), "bridge-peer", RSMSG_NAME_LEN)),
                   ip("192.0.2.80"), 7300),
              0);
    EXPECT_EQ(count("Replayed 1 local announcements to GDS(bridge-peer)"), i - 29u);
  }
}

// A plain peer that was cut off for longer than the leases of what it was
// told has forgotten it, as have the applications behind it: its first
// answer after such a silence draws the replay again, as a restart does.
// Answers that kept coming draw none.
TEST_F(Rsmsg, APeerHeardAgainAfterASilenceIsToldAgain) {
  config *c = make_config();
  core_test::add_bridge(c, "bridge", "192.0.2.80", 7300);
  ASSERT_NE(start(c), nullptr);
  ASSERT_TRUE(keep_for_replay(spdp(false, 7400, true, true)));
  ASSERT_NE(gds_add_participant(internal(), APP, 0, ip("10.77.0.11"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL),
            nullptr);
  const std::string replayed = "Replayed 1 local announcements to GDS(bridge-peer)";
  const auto answer = [&] {
    return feed(keldra(rsmsg(RSMSG_TYPE_HELLO_RES, PEER, "bridge-peer", RSMSG_NAME_LEN)), ip("192.0.2.80"), 7300);
  };
  ASSERT_EQ(answer(), 0);
  ASSERT_EQ(count(replayed), 1u);
  gds *g = space(ip("192.0.2.80"), 7300);
  ASSERT_NE(g, nullptr);
  const struct {
    const char *name;
    int64_t silent_ns;
    size_t replays;
  } rows[] = {
      {"answering all along", 0, 0},
      {"three hellos unanswered", 3000000000LL, 0},
      {"five hellos unanswered", 5000000000LL, 1},
      {"silent for a lease", 10000000000LL, 1},
      // Another thread took a later message of the link after this one
      // read the time: no silence, not a wrapped difference.
      {"heard after the answer's time was read", -50000000LL, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = count(replayed);
    g->last_heard = arch_monotime() - static_cast<uint64_t>(r.silent_ns);
    EXPECT_EQ(answer(), 0);
    EXPECT_EQ(count(replayed) - before, r.replays);
    // The next answer follows at the hello's pace.
    EXPECT_EQ(answer(), 0);
    EXPECT_EQ(count(replayed) - before, r.replays);
  }
}

// A router bridged to this one while this one names it too is linked twice;
// one connection carries the traffic both ways, the one both ends pick, and
// what comes over the other belongs to it. Otherwise a participant went back
// and forth between the two with its endpoints, and samples were lost.
TEST_F(Rsmsg, OneOfTwoLinksToARouterCarriesItsTraffic) {
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  static config_bridge bridge{};
  struct Case {
    const char *name;
    uint8_t peer_byte5;  // the peer's prefix against ours (10.77.0.2)
    bool own_bridge_carries;
  };
  const Case cases[] = {
      {"the peer's prefix is higher: our bridge", 9, true},
      {"the peer's prefix is lower: its session", 1, false},
  };
  uint32_t host = ip("192.0.2.100");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint8_t peer[12];
    memcpy(peer, PEER, 12);
    peer[5] = k.peer_byte5;
    gds *ours = gds_create(s, GDS_TYPE_SECURE, "ours", rs_network_key(host, 7301), nullptr);
    gds *theirs = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(host, 40000), nullptr);
    ASSERT_TRUE(ours != nullptr && theirs != nullptr);
    ours->bridge = &bridge;
    for (gds *g : {ours, theirs}) {
      rs_thread_stop(&g->tx);
      g->state = GDS_STATE_COMPLETE;
      bytes hello = rsmsg(RSMSG_TYPE_HELLO_REQ, peer, "far", RSMSG_NAME_LEN);
      gds_on_rsmsg(g, hello.data(), static_cast<int64_t>(hello.size()));
    }
    gds *carrier = k.own_bridge_carries ? ours : theirs, *spare = k.own_bridge_carries ? theirs : ours;
    EXPECT_FALSE(carrier->standby.load());
    EXPECT_TRUE(spare->standby.load());
    // Local traffic goes over the carrier alone.
    rtps_test::builder hb;
    hb.header(core_test::P1);
    hb.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 5, 1);
    rs_schedule(s, internal(), nullptr, hb.b.data(), static_cast<int64_t>(hb.b.size()));
    EXPECT_EQ(carrier->builtin_queue->size, 1u);
    EXPECT_EQ(spare->builtin_queue->size, 0u);
    // An announcement over the spare link is the carrier's, and stays there.
    bytes a = spdp(false, 7400, true, true);
    EXPECT_EQ(rs_process_link_traffic(spare, a.data(), static_cast<int64_t>(a.size()), host, 1), 0);
    ASSERT_NE(rs_get_participant(s, APP), nullptr);
    EXPECT_EQ(rs_get_participant(s, APP)->gds, carrier);
    a = spdp(false, 7400, true, true);
    EXPECT_EQ(rs_process_link_traffic(carrier, a.data(), static_cast<int64_t>(a.size()), host, 1), 0);
    EXPECT_EQ(rs_get_participant(s, APP)->gds, carrier);
    // Once the carrier is gone, the spare link carries the traffic.
    gds_destroy(carrier);
    bytes hello = rsmsg(RSMSG_TYPE_HELLO_REQ, peer, "far", RSMSG_NAME_LEN);
    gds_on_rsmsg(spare, hello.data(), static_cast<int64_t>(hello.size()));
    EXPECT_FALSE(spare->standby.load());
    gds_destroy(spare);
    host++;
  }
}

// What a link learnt before the other link to the same router was chosen
// goes over to the chosen one, endpoints and kept announcement with it:
// left on the spare link, the participant was offered nothing and what the
// chosen link brought of it counted as come round, so nothing crossed. A
// secure link hands nothing to a plain one, and a plain link no bridge
// names (anybody's hello names a prefix) is never chosen over it.
TEST_F(Rsmsg, WhatTheSpareLinkLearntGoesOverToTheChosenOne) {
  struct Case {
    const char *name;
    int32_t first;  // learns the participant, then the other link is complete
    int32_t second;
    bool first_goes_silent;
    bool second_configured;  // a plain second link: a bridge at its address
    bool second_wins;
    bool moves;
  };
  const Case cases[] = {
      {"a stranger's plain link first, then secure", GDS_TYPE_NON_SECURE, GDS_TYPE_SECURE, false, false, true,
       false},
      {"secure first, then a secure link that wins", GDS_TYPE_SECURE, GDS_TYPE_SECURE, false, false, true, true},
      {"secure first and silent, then a configured plain bridge", GDS_TYPE_SECURE, GDS_TYPE_NON_SECURE, true, true,
       true, false},
      {"secure first and silent, then a stranger's plain link", GDS_TYPE_SECURE, GDS_TYPE_NON_SECURE, true, false,
       false, false},
  };
  config *c = make_config();
  c->enable_E2E_routing = true;
  ASSERT_NE(start(c), nullptr);
  static config_bridge bridge{};
  uint8_t writer[16];
  memcpy(writer, APP, 12);
  const uint8_t entity[4] = {0, 0, 1, 2};
  memcpy(writer + 12, entity, 4);
  uint32_t host = ip("192.0.2.120");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint8_t peer[12];
    memcpy(peer, PEER, 12);
    peer[5] = 9;  // higher than ours: our own bridge wins between two secure links
    gds *first = gds_create(s, k.first, "", rs_network_key(host, 40000), nullptr);
    gds *second = gds_create(s, k.second, "", rs_network_key(host, 7301), nullptr);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    if (k.second == GDS_TYPE_SECURE) second->bridge = &bridge;
    if (k.second_configured) {
      second->configured_key = rs_network_key(host, 7301);
      prove(second);
    }
    const auto hello = [&peer](gds *g) {
      bytes h = rsmsg(RSMSG_TYPE_HELLO_REQ, peer, "far", RSMSG_NAME_LEN);
      gds_on_rsmsg(g, h.data(), static_cast<int64_t>(h.size()));
    };
    const auto bring = [host](gds *g, const bytes &m) {
      std::vector<uint8_t> copy(m);
      return rs_process_link_traffic(g, copy.data(), static_cast<int64_t>(copy.size()), host, 1);
    };
    rs_thread_stop(&first->tx);
    rs_thread_stop(&second->tx);
    first->state = GDS_STATE_COMPLETE;
    hello(first);
    ASSERT_FALSE(first->standby.load());
    ASSERT_EQ(bring(first, spdp(false, 7400, true, true)), 0);
    const bytes endpoint = sedp("Square");
    ASSERT_EQ(bring(first, endpoint), 0);
    ASSERT_NE(rs_get_participant(s, APP), nullptr);
    rs_ref *kept = ref_create(endpoint.data(), static_cast<int64_t>(endpoint.size()), true);
    gds_keep_announcement(first, APP, 0x102, kept);
    ref_release(kept);
    if (k.first_goes_silent) first->last_heard = arch_monotime() - 10000000000ULL;
    second->state = GDS_STATE_COMPLETE;
    hello(second);
    gds *carrier = first->standby.load() ? second : first;
    EXPECT_EQ(carrier, k.second_wins ? second : first);
    EXPECT_EQ(second->standby.load(), !k.second_wins);
    gds *home = k.moves ? second : first;
    gds_participant *p = rs_get_participant(s, APP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->gds, home);
    EXPECT_EQ(gds_has_topic_reader(second, 0, "Square"), k.moves);
    EXPECT_EQ(gds_has_topic_reader(first, 0, "Square"), !k.moves);
    EXPECT_TRUE(has_topic(writer));
    pthread_mutex_lock(&s->participant_lock);
    EXPECT_NE(rs_find_participant(s, APP)->endpoint_msgs[0], nullptr);
    pthread_mutex_unlock(&s->participant_lock);
    gds_destroy(first);
    gds_destroy(second);
    ASSERT_EQ(rs_get_participant(s, APP), nullptr);
    host++;
  }
}

TEST_F(Rsmsg, HandlingByType) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(ip("192.0.2.70"), 7300), nullptr);
  ASSERT_NE(g, nullptr);

  // A big-endian length is read as such and marked little-endian.
  bytes be = rsmsg(RSMSG_TYPE_LEAVE, PEER, "x", RSMSG_NAME_LEN);
  be[2] = 0;
  be[3] = 0x01;
  be[4] = 0x11;
  gds_on_rsmsg(g, be.data(), static_cast<int64_t>(be.size()));
  EXPECT_EQ(be[2], 1);
  EXPECT_EQ(be[3] | be[4] << 8, 273);

  // Types 0 and 9 still record their sender.
  for (uint8_t type : {uint8_t{0}, uint8_t{9}}) {
    uint8_t sender[12];
    memcpy(sender, PEER, 12);
    sender[11] = type;
    bytes m = rsmsg(type, sender, "", RSMSG_HEADER_LEN);
    gds_on_rsmsg(g, m.data(), static_cast<int64_t>(m.size()));
    EXPECT_EQ(memcmp(g->remote_prefix, sender, 12), 0);
    EXPECT_EQ(s->gds_by_guidprefix->get(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(sender)),
              reinterpret_cast<uint64_t>(g));
  }

  // A message shorter than its type changes nothing.
  uint8_t before[12];
  memcpy(before, g->remote_prefix, 12);
  bytes short_hello = rsmsg(RSMSG_TYPE_HELLO_REQ, APP, "name", 40);
  gds_on_rsmsg(g, short_hello.data(), static_cast<int64_t>(short_hello.size()));
  EXPECT_EQ(memcmp(g->remote_prefix, before, 12), 0);
  EXPECT_TRUE(logged("Dropping RSMSG shorter than its type(TYPE[1] LENGTH[40])"));

  // A hello response names the data space; a leave changes nothing.
  bytes res = rsmsg(RSMSG_TYPE_HELLO_RES, PEER, "named", RSMSG_NAME_LEN);
  gds_on_rsmsg(g, res.data(), static_cast<int64_t>(res.size()));
  bytes leave = rsmsg(RSMSG_TYPE_LEAVE, PEER, "other", RSMSG_NAME_LEN);
  gds_on_rsmsg(g, leave.data(), static_cast<int64_t>(leave.size()));
  char name[256];
  gds_get_name(g, name);
  EXPECT_STREQ(name, "named");
  EXPECT_EQ(g->state.load(), GDS_STATE_COMPLETE);
  EXPECT_TRUE(logged("RECV RSMSG_TYPE_HELLO_RES from GDS(named)"));
}

TEST_F(Rsmsg, PassphraseExchange) {
  config *c = make_config();
  for (const char *p : {"alpha", "beta"}) c->passphrase_set->add(c->passphrase_set, reinterpret_cast<uint64_t>(strdup(p)));
  ASSERT_NE(start(c), nullptr);
  UdpPeer far(7399);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(kIfAddr, 7399), nullptr);
  ASSERT_NE(g, nullptr);
  struct Case {
    const char *name;
    bool complete;
    const char *passphrase;
    bool empty_set;
    uint8_t answer;
    bool now_complete;
    bool warned;
  };
  const Case cases[] = {
      {"incomplete, second entry", false, "beta", false, 1, true, false},
      {"incomplete, wrong", false, "gamma", false, 2, false, true},
      {"incomplete, a prefix of an entry", false, "alph", false, 2, false, true},
      {"complete, wrong", true, "gamma", false, 1, true, false},
      {"incomplete, empty set", false, "alpha", true, 2, false, true},
  };
  ql_arraylist *set = c->passphrase_set;
  ql_arraylist *empty = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    g->state = k.complete ? GDS_STATE_COMPLETE : GDS_STATE_INCOMPLETE;
    s->config->passphrase_set = k.empty_set ? empty : set;
    s->admission_logged_at = 0;  // at most a line a second: each case's is due
    size_t warns = 0;
    for (const std::string &l : log.lines()) warns += l.find("incorrect passphrase") != std::string::npos;
    bytes req = rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, PEER, k.passphrase, RSMSG_PASSPHRASE_REQ_LEN);
    gds_on_rsmsg(g, req.data(), static_cast<int64_t>(req.size()));
    bytes res = far.recv_rsmsg(RSMSG_TYPE_PASSPHRASE_RES, 2000);
    ASSERT_EQ(res.size(), RSMSG_PASSPHRASE_RES_LEN);
    EXPECT_EQ(res[17], k.answer);
    EXPECT_EQ(g->state.load() == GDS_STATE_COMPLETE, k.now_complete);
    size_t after = 0;
    for (const std::string &l : log.lines()) after += l.find("incorrect passphrase") != std::string::npos;
    EXPECT_EQ(after, warns + (k.warned ? 1 : 0));
  }
  // A flood of wrong guesses writes one line a second, not one each.
  const auto warn_lines = [&] {
    size_t n = 0;
    for (const std::string &l : log.lines()) n += l.find("incorrect passphrase") != std::string::npos;
    return n;
  };
  g->state = GDS_STATE_INCOMPLETE;
  s->admission_logged_at = 0;
  const size_t lines = warn_lines();
  const uint64_t flood_began = arch_monotime();
  for (int i = 0; i < 200; i++) {
    bytes req = rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, PEER, "gamma", RSMSG_PASSPHRASE_REQ_LEN);
    gds_on_rsmsg(g, req.data(), static_cast<int64_t>(req.size()));
  }
  EXPECT_LE(warn_lines(), lines + 1 + (arch_monotime() - flood_began) / GDS_ADMISSION_LINE_NS);
  while (!far.recv(200).empty()) {
  }
  s->config->passphrase_set = set;
  ql_arraylist_destroy(empty);

  // The requesting side: its timer asks every second while incomplete; a
  // denial stops it, an acceptance completes the data space and greets.
  static char phrase[] = "alpha";
  g->passphrase = phrase;
  g->state = GDS_STATE_INCOMPLETE;
  ASSERT_TRUE(event_add(s->ev_root, GDS_EVENT_PASSPHRASE, 1, reinterpret_cast<uint64_t>(g)));
  bytes req = far.recv_rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, 30000);
  ASSERT_EQ(req.size(), RSMSG_PASSPHRASE_REQ_LEN);
  EXPECT_STREQ(reinterpret_cast<const char *>(req.data() + 17), "alpha");
  bytes denied = rsmsg(RSMSG_TYPE_PASSPHRASE_RES, PEER, std::string(1, '\2'), RSMSG_PASSPHRASE_RES_LEN);
  gds_on_rsmsg(g, denied.data(), static_cast<int64_t>(denied.size()));
  EXPECT_TRUE(logged("Remote GDS denied passphrase request. Connection will not be established"));
  // A request timer may have been running when the denial came: once a
  // call posted after the denial has run on the event thread, it has ended,
  // and its request is here to be skipped.
  std::atomic<bool> passed{false};
  ASSERT_TRUE(event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, 1,
                         reinterpret_cast<uint64_t>(+[](void *flag) { static_cast<std::atomic<bool> *>(flag)->store(true); }),
                         reinterpret_cast<uint64_t>(&passed)));
  ASSERT_TRUE(wait_for([&] { return passed.load(); }, 30000));
  while (!far.recv(200).empty()) {
  }
  EXPECT_TRUE(far.recv_rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, 1500).empty());
  EXPECT_EQ(g->state.load(), GDS_STATE_INCOMPLETE);
  // A request timer that was already running when the denial came neither
  // asks again nor re-arms.
  event in_flight{GDS_EVENT_PASSPHRASE, 0, reinterpret_cast<uint64_t>(g), 0, 0, 0};
  gds_event_processor(&in_flight, s);
  EXPECT_TRUE(far.recv_rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, 1500).empty());

  bytes accepted = rsmsg(RSMSG_TYPE_PASSPHRASE_RES, PEER, std::string(1, '\1'), RSMSG_PASSPHRASE_RES_LEN);
  gds_on_rsmsg(g, accepted.data(), static_cast<int64_t>(accepted.size()));
  EXPECT_EQ(g->state.load(), GDS_STATE_COMPLETE);
  EXPECT_EQ(far.recv_rsmsg(RSMSG_TYPE_HELLO_REQ, 30000).size(), RSMSG_NAME_LEN);

  // A second acceptance while the hello that the first one started is
  // running on the event thread: one hello timer remains.
  const auto hello_timers = [&] {
    return event_cancel(s->ev_root, GDS_EVENT_HELLO, 1, reinterpret_cast<uint64_t>(g), nullptr, nullptr);
  };
  ASSERT_EQ(hello_timers(), 1u);  // the running hello is taken off the queue
  gds_on_rsmsg(g, accepted.data(), static_cast<int64_t>(accepted.size()));
  event in_flight_hello{GDS_EVENT_HELLO, 0, reinterpret_cast<uint64_t>(g), 0, 0, 0};
  gds_event_processor(&in_flight_hello, s);  // and re-arms itself
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(hello_timers(), 1u);
}


// At shutdown every peer hears that this router leaves: a configured
// bridge and a peer that introduced itself alike.
TEST_F(Rsmsg, EveryPeerIsToldOfTheLeaveAtShutdown) {
  config *c = make_config();
  core_test::add_bridge(c, "bridged", "10.77.0.2", 7399);
  ASSERT_NE(start(c), nullptr);
  UdpPeer bridged(7399), met(7398);
  ASSERT_TRUE(bridged.ok() && met.ok());
  met.send_to(kIfAddr, 7300, keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "met", RSMSG_NAME_LEN)));
  ASSERT_TRUE(wait_for([&] { return space(kIfAddr, 7398) != nullptr; }, 30000));
  uint8_t prefix[12];
  memcpy(prefix, s->guid_prefix, 12);
  rs_destroy(s);
  s = nullptr;
  for (UdpPeer *p : {&bridged, &met}) {
    bytes leave = p->recv_rsmsg(RSMSG_TYPE_LEAVE, 5000);
    ASSERT_EQ(leave.size(), RSMSG_NAME_LEN);
    EXPECT_EQ(memcmp(leave.data() + 5, prefix, 12), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(leave.data() + 17), "rs-test");
  }
}

// What plain datagrams may do to the data spaces of other peers.
struct Trust : Intake {
  static constexpr uint8_t ROUTER[12] = {'R', 'S', 192, 0, 2, 80, 0x1c, 0x85, 1, 2, 3, 0xff};
  const uint32_t peer_addr = ip("192.0.2.80");
  const uint32_t elsewhere = ip("192.0.2.99");

  // A datagram that came through g's own DTLS link.
  int feed_link(gds *g, const bytes &d) {
    std::vector<uint8_t> copy(d);
    return rs_process_link_traffic(g, copy.data(), static_cast<int64_t>(copy.size()), g->addr, g->port);
  }
  static std::string name_of(gds *g) {
    char n[256];
    gds_get_name(g, n);
    return n;
  }
  gds *by_prefix(const uint8_t *prefix) {
    pthread_mutex_lock(&s->gds_lock);
    auto *g = reinterpret_cast<gds *>(s->gds_by_guidprefix->get(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(prefix)));
    pthread_mutex_unlock(&s->gds_lock);
    return g;
  }
  // A service that accepts the passphrase "alpha", and an incomplete data
  // space of a peer its DTLS server accepted at peer_addr:7301.
  void start_with_secure_peer(gds **g) {
    config *c = make_config();
    c->passphrase_set->add(c->passphrase_set, reinterpret_cast<uint64_t>(strdup("alpha")));
    ASSERT_NE(start(c), nullptr);
    *g = gds_create(s, GDS_TYPE_SECURE, "", rs_network_key(peer_addr, 7301), nullptr);
    ASSERT_NE(*g, nullptr);
  }
};

TEST_F(Trust, PlainDatagramsChangeNoSecureDataSpace) {
  // A peer accepted by the DTLS server, named through its link, with one of
  // its participants known.
  gds *g = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_with_secure_peer(&g));
  ASSERT_EQ(feed_link(g, keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "sec-router", RSMSG_NAME_LEN))), 0);
  ASSERT_EQ(by_prefix(ROUTER), g);
  ASSERT_NE(gds_add_participant(g, APP, 0, peer_addr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);

  struct Case {
    const char *name;
    uint32_t addr;
    uint16_t port;
    bytes datagram;
  };
  const std::string yes(1, '\1');
  const Case cases[] = {
      {"hello from its address", peer_addr, 7301, keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "forged", RSMSG_NAME_LEN))},
      {"hello with its router prefix", elsewhere, 7000,
       keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "forged", RSMSG_NAME_LEN))},
      {"hello with its participant's prefix", elsewhere, 7001,
       keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, APP, "forged", RSMSG_NAME_LEN))},
      {"passphrase from its address", peer_addr, 7301,
       keldra(rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, ROUTER, "alpha", RSMSG_PASSPHRASE_REQ_LEN))},
      {"acceptance from its address", peer_addr, 7301,
       keldra(rsmsg(RSMSG_TYPE_PASSPHRASE_RES, ROUTER, yes, RSMSG_PASSPHRASE_RES_LEN))},
      {"acceptance with its router prefix", elsewhere, 7002,
       keldra(rsmsg(RSMSG_TYPE_PASSPHRASE_RES, ROUTER, yes, RSMSG_PASSPHRASE_RES_LEN))},
      {"announcement from its address", peer_addr, 7301, spdp(false, 7400, true, true)},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    feed(k.datagram, k.addr, k.port);
    EXPECT_EQ(space(peer_addr, 7301), g);
    EXPECT_EQ(g->addr.load(), peer_addr);
    EXPECT_EQ(g->port.load(), 7301);
    EXPECT_EQ(g->state.load(), GDS_STATE_INCOMPLETE);
    EXPECT_EQ(name_of(g), "sec-router");
    EXPECT_EQ(memcmp(g->remote_prefix, ROUTER, 12), 0);
    EXPECT_EQ(by_prefix(ROUTER), g);
    gds_participant *p = rs_get_participant(s, APP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->gds, g);
    EXPECT_EQ(p->port, 1);  // not updated by the announcement
  }
}

// A participant a secure peer relayed is not taken from its link by a plain
// announcement, which anybody can send: nothing in it proves its origin.
TEST_F(Trust, PlainAnnouncementTakesNoParticipantFromASecureLink) {
  gds *g = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_with_secure_peer(&g));
  s->config->enable_E2E_routing = true;
  ASSERT_NE(gds_add_participant(g, APP, 0, peer_addr, 1, 1, 1, 1, 1, 10000000000ULL, true), nullptr);
  ASSERT_NE(gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(elsewhere, 7300), nullptr), nullptr);
  const size_t before = count("Processing RTPS PDP Message");
  EXPECT_EQ(feed(spdp(false, 7400, true, true), elsewhere, 7300), 0);
  gds_participant *p = rs_get_participant(s, APP);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->gds, g);
  EXPECT_EQ(count("Processing RTPS PDP Message"), before);
}

// A hub routing end to end with a secure peer, a configured plain bridge
// and a plain stranger that only said hello: each row is one message and
// the peers it may reach. Transmit threads are stopped, so what each was
// offered stays queued.
TEST_F(Trust, AStrangerAtAMixedHubReadsAndInjectsNothingOfTheSecureNetwork) {
  gds *secure = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_with_secure_peer(&secure));
  s->config->enable_E2E_routing = true;
  ASSERT_EQ(feed_link(secure, keldra(rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, ROUTER, "alpha", RSMSG_PASSPHRASE_REQ_LEN))), 0);
  ASSERT_EQ(secure->state.load(), GDS_STATE_COMPLETE);
  gds *bridge = gds_create(s, GDS_TYPE_NON_SECURE, "bridge", rs_network_key(ip("192.0.2.81"), 7300), nullptr);
  const uint8_t stranger_prefix[12] = {'R', 'S', 192, 0, 2, 82, 0x1c, 0x84, 9, 9, 9, 0xff};
  ASSERT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, stranger_prefix, "nosy", RSMSG_NAME_LEN)), ip("192.0.2.82"), 7300),
            0);
  gds *stranger = space(ip("192.0.2.82"), 7300);
  ASSERT_NE(bridge, nullptr);
  ASSERT_NE(stranger, nullptr);
  ASSERT_TRUE(stranger->unknown_peer);
  gds *all[] = {secure, bridge, stranger};
  for (gds *g : all) rs_thread_stop(&g->tx);
  const auto queued = every_queued;
  // A participant of each peer's network with a reader and a writer of
  // "Square", so that user traffic has somewhere to go.
  const uint8_t prefixes[3][12] = {{0xb1, 1}, {0xb2, 2}, {0xb3, 3}};
  const uint32_t reader = 0x00000107, writer = 0x00000102;
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(gds_add_participant(all[i], prefixes[i], 0, all[i]->addr, 1, 2, 3, 4, 5, 3600000000000ULL), nullptr);
    for (uint32_t e : {reader, writer}) {
      uint8_t guid[16];
      memcpy(guid, prefixes[i], 12);
      for (int b = 0; b < 4; b++) guid[12 + b] = static_cast<uint8_t>(e >> (24 - 8 * b));
      ASSERT_TRUE(gds_add_topic(all[i], 0, guid, "Square", "T"));
    }
  }
  const auto announcement = [](const uint8_t *prefix) { return churn_test::spdp(prefix, false); };
  const auto sample = [&](const uint8_t *prefix, const uint8_t *to) {
    rtps_test::builder m;
    m.header(prefix);
    if (to != nullptr) m.info_dst(to);
    m.user_data(0, writer, 1, bytes(16, 0x5a));
    return m.b;
  };
  struct Case {
    const char *name;
    int from;  // index into all
    bytes message;
    bool reaches[3];
  };
  const Case cases[] = {
      {"secure participant's announcement", 0, announcement(prefixes[0]), {false, true, false}},
      {"secure participant's sample", 0, sample(prefixes[0], nullptr), {false, true, false}},
      {"secure sample addressed to the stranger", 0, sample(prefixes[0], prefixes[2]), {false, false, false}},
      {"stranger's announcement", 2, announcement(prefixes[2]), {false, true, false}},
      {"stranger's sample", 2, sample(prefixes[2], nullptr), {false, true, false}},
      {"stranger's sample addressed to a secure participant", 2, sample(prefixes[2], prefixes[0]),
       {false, false, false}},
      {"bridge's announcement", 1, announcement(prefixes[1]), {true, false, true}},
      {"bridge's sample", 1, sample(prefixes[1], nullptr), {true, false, true}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t before[3];
    for (int i = 0; i < 3; i++) before[i] = queued(all[i]);
    if (k.from == 0)
      EXPECT_EQ(feed_link(secure, k.message), 0);
    else
      EXPECT_EQ(feed(k.message, all[k.from]->addr, all[k.from]->port), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(queued(all[i]) > before[i], k.reaches[i]) << i;
  }
}

// A plain datagram from a secure peer's address (another port) is some
// other host on the plain channel: it takes nothing of the secure peer's.
TEST_F(Trust, APlainPeerAtASecurePeersAddressTakesNoParticipantOfIt) {
  gds *g = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_with_secure_peer(&g));
  ASSERT_NE(gds_add_participant(g, APP, 0, peer_addr, 1, 1, 1, 1, 1, 3600000000000ULL), nullptr);
  ASSERT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "forged", RSMSG_NAME_LEN)), peer_addr, 7300), 0);
  ASSERT_NE(space(peer_addr, 7300), nullptr);
  for (int i = 0; i < 2; i++) feed(spdp(false, 7400, true, true), peer_addr, 7300);
  gds_participant *p = rs_get_participant(s, APP);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->gds, g);
}

TEST_F(Trust, IncompleteLinkCarriesInterRouterMessagesOnly) {
  gds *g = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_with_secure_peer(&g));
  struct Case {
    const char *name;
    const char *passphrase;  // sent through the link first; NULL: none
    bool fed;
  };
  const Case cases[] = {
      {"no passphrase yet", nullptr, false},
      {"refused passphrase", "beta", false},
      {"accepted passphrase", "alpha", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.passphrase != nullptr) {
      EXPECT_EQ(feed_link(g, keldra(rsmsg(RSMSG_TYPE_PASSPHRASE_REQ, ROUTER, k.passphrase, RSMSG_PASSPHRASE_REQ_LEN))),
                0);
    }
    EXPECT_EQ(feed_link(g, spdp(false, 7400, true, true)), k.fed ? 0 : -1);
    EXPECT_EQ(feed_link(g, with_magic("ZRTPS", lz4(spdp(false, 7400, true, true)))), k.fed ? 0 : -1);
    gds_participant *p = rs_get_participant(s, APP);
    EXPECT_EQ(p != nullptr && p->gds == g, k.fed);
  }
}

TEST_F(Trust, PlainPeersMoveByRouterPrefixOnly) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(peer_addr, 7300), ROUTER);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(gds_add_participant(g, APP, 0, peer_addr, 1, 1, 1, 1, 1, 10000000000ULL), nullptr);
  struct Case {
    const char *name;
    const uint8_t *sender;
    uint32_t from;
    uint16_t from_port;
    bool echoes;
    bool moved;
  };
  // A link follows its router only to another port of its address (a NAT
  // that gave it a new one), once that port echoed what was sent there.
  const Case cases[] = {
      {"a participant's prefix", APP, elsewhere, 7301, true, false},
      {"the peer router's prefix from another address", ROUTER, elsewhere, 7302, true, false},
      {"the peer router's prefix from another port, no echo", ROUTER, peer_addr, 7303, false, false},
      {"the peer router's prefix from another port that echoes", ROUTER, peer_addr, 7304, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes hello = rsmsg(RSMSG_TYPE_HELLO_REQ, k.sender, "x", RSMSG_NAME_LEN);
    feed(keldra(k.echoes ? echoing(hello, k.from, k.from_port) : hello), k.from, k.from_port);
    EXPECT_EQ(space(peer_addr, 7300) == g, !k.moved);
    EXPECT_EQ(space(k.from, k.from_port) == g, k.moved);
  }
  EXPECT_TRUE(gds_is_proven(g));
}

// What a blind sender (it forges any source but sees no traffic) can do
// to a configured plain bridge that proved its address, with one datagram
// or a sequence: nothing. The link stays where it is, under its router's
// prefix, the choice of its router's links; its participant stays with it;
// local traffic still goes to it; and a forgery from its own address is
// neither heard nor learnt from.
TEST_F(Trust, ABlindSenderNeitherMovesNorBorrowsNorSpeaksForAProvenBridge) {
  static constexpr uint8_t OWN[12] = {'R', 'S', 192, 0, 2, 99, 0x1c, 0x84, 9, 9, 9, 0xff};
  struct Sent {
    uint8_t type;
    const uint8_t *sender;  // NULL: a participant announcement of P3 instead
    uint32_t from;
    uint16_t port;
    uint8_t guess = 0;  // made up prefixes: ROUTER's with this in byte 8, 0 for the one given
  };
  const uint32_t bridge = peer_addr, stranger = elsewhere;
  struct Case {
    const char *name;
    std::vector<Sent> sent;
  };
  const Case cases[] = {
      {"a hello with its prefix, guessed or known, from a new address, then more guesses",
       {{RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30000},
        {RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30000, 20},
        {RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30000, 21},
        {RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30000, 22},
        {RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30000, 23}}},
      {"hellos with its prefix from its IP at other ports",
       {{RSMSG_TYPE_HELLO_REQ, ROUTER, bridge, 7301}, {RSMSG_TYPE_HELLO_RES, ROUTER, bridge, 40000}}},
      {"a stranger's slot: a hello of its own, one under the bridge's prefix, an announcement",
       {{RSMSG_TYPE_HELLO_REQ, OWN, stranger, 30001},
        {RSMSG_TYPE_HELLO_REQ, ROUTER, stranger, 30001},
        {0, nullptr, stranger, 30001}}},
      {"a second link under the bridge's prefix from its IP",
       {{RSMSG_TYPE_HELLO_REQ, OWN, bridge, 40001},
        {RSMSG_TYPE_HELLO_RES, ROUTER, bridge, 40001},
        {0, nullptr, bridge, 40001}}},
      {"a forged map entry from the bridge's address", {{RSMSG_TYPE_MAP, ROUTER, bridge, 7300}}},
      {"a forged hello from the bridge's address under a new prefix",
       {{RSMSG_TYPE_HELLO_REQ, ROUTER, bridge, 7300, 30}, {RSMSG_TYPE_HELLO_RES, ROUTER, bridge, 7300, 31}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_destroy(s);
    config *c = make_config();
    c->enable_E2E_routing = true;
    core_test::add_bridge(c, "bridge", "192.0.2.80", 7300);
    ASSERT_NE(start(c), nullptr);
    gds *g = space(bridge, 7300);
    ASSERT_NE(g, nullptr);
    rs_thread_stop(&g->tx);  // what is queued for it stays
    // The bridge's router answers a hello: it echoes the challenge, and
    // announces a participant.
    ASSERT_EQ(feed(keldra(echoing(rsmsg(RSMSG_TYPE_HELLO_RES, ROUTER, "peer", RSMSG_NAME_LEN), bridge, 7300)),
                   bridge, 7300),
              0);
    ASSERT_TRUE(gds_learns_from(g));
    ASSERT_EQ(feed(spdp(false, 7400, true, true), bridge, 7300), 0);
    ASSERT_NE(rs_get_participant(s, APP), nullptr);
    ASSERT_EQ(rs_get_participant(s, APP)->gds, g);
    const uint64_t heard = arch_monotime() - 2000000000ULL;
    g->last_heard = heard;
    const uint32_t routers = rs_mesh_size(s->mesh, nullptr);
    for (const Sent &d : k.sent) {
      if (d.sender == nullptr) {
        feed(core_test::announcement_of(core_test::P3), d.from, d.port);
        continue;
      }
      uint8_t sender[12];
      memcpy(sender, d.sender, 12);
      if (d.guess != 0) sender[8] = d.guess;
      std::string body = "forger";
      uint16_t len = RSMSG_NAME_LEN;
      if (d.type == RSMSG_TYPE_MAP) {
        // The bridge's router naming a link to a router nobody knows.
        rs_mesh_entry e{};
        memcpy(e.router, ROUTER, 12);
        e.seq = 1000;
        memcpy(e.links[e.count++], OWN, 12);
        uint8_t entry[rs_mesh_entry_size(1)];
        const uint32_t n = rs_mesh_entry_write(e, entry);
        body.assign(reinterpret_cast<const char *>(entry), n);
        len = static_cast<uint16_t>(RSMSG_HEADER_LEN + n);
      }
      feed(keldra(rsmsg(d.type, sender, body, len)), d.from, d.port);
    }
    EXPECT_EQ(space(bridge, 7300), g);
    EXPECT_EQ(by_prefix(ROUTER), g);
    EXPECT_TRUE(gds_learns_from(g));
    EXPECT_FALSE(g->standby.load());
    EXPECT_EQ(name_of(g), "peer");
    EXPECT_EQ(g->last_heard.load(), heard);
    EXPECT_EQ(rs_mesh_size(s->mesh, nullptr), routers);
    ASSERT_NE(rs_get_participant(s, APP), nullptr);
    EXPECT_EQ(rs_get_participant(s, APP)->gds, g);
    const gds_participant *p3 = rs_get_participant(s, core_test::P3);
    EXPECT_TRUE(p3 == nullptr || p3->gds != g);
    // Local traffic still goes to the bridge.
    const uint64_t queued = builtin_queued(g);
    const bytes hb = core_test::heartbeat_of(core_test::P1, 1);
    rs_schedule(s, internal(), nullptr, hb.data(), static_cast<int64_t>(hb.size()));
    EXPECT_EQ(builtin_queued(g), queued + 1);
  }
}

// A proven link's peer whose port a NAT changed is challenged at the new
// port from the far end and answers over its link without the echo that
// link expects: the answer echoes the request's own challenge, which the
// asking router checks, while the request changes nothing here.
TEST_F(Trust, AProvenLinkAnswersAnUnprovenHelloWithTheRequestsChallenge) {
  config *c = make_config();
  core_test::add_bridge(c, "bridge", "10.77.0.2", 7399);
  ASSERT_NE(start(c), nullptr);
  UdpPeer far(7399);
  ASSERT_TRUE(far.ok());
  gds *g = space(kIfAddr, 7399);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(feed(keldra(echoing(rsmsg(RSMSG_TYPE_HELLO_RES, ROUTER, "peer", RSMSG_NAME_LEN), kIfAddr, 7399)),
                 kIfAddr, 7399),
            0);
  ASSERT_TRUE(gds_is_proven(g));
  // The far end's challenge for the new port, and no echo of ours.
  bytes req = rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "asker", RSMSG_NAME_LEN);
  const size_t at = req.size();
  req.resize(at + GDS_PROOF_LEN, 0);
  memcpy(req.data() + at, GDS_PROOF_MAGIC, sizeof GDS_PROOF_MAGIC);
  memset(req.data() + at + sizeof GDS_PROOF_MAGIC, 0x77, GDS_PROOF_TOKEN_LEN);
  while (!far.recv(300).empty()) {
  }
  EXPECT_EQ(feed(keldra(req), kIfAddr, 7399), -1);
  bool answered = false;
  for (int i = 0; i < 10 && !answered; i++) {
    if (far.recv_rsmsg(RSMSG_TYPE_HELLO_RES, 2000).empty()) continue;
    ASSERT_TRUE(far.last_proof.present);
    const uint8_t want[GDS_PROOF_TOKEN_LEN] = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                                               0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
    answered = memcmp(far.last_proof.echo, want, sizeof want) == 0;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(name_of(g), "peer");
  EXPECT_EQ(by_prefix(ROUTER), g);
  EXPECT_EQ(by_prefix(PEER), nullptr);
}

// An address that claims a bridge's router is asked to prove it once per
// pause, however often it claims: a peer that cannot echo answers each
// request with another claim, and two routers would ping-pong at line rate.
TEST_F(Trust, AnAddressThatClaimsALinkIsAskedOncePerPause) {
  config *c = make_config();
  core_test::add_bridge(c, "bridge", "10.77.0.2", 7399);
  ASSERT_NE(start(c), nullptr);
  UdpPeer claimer(7398);
  ASSERT_TRUE(claimer.ok());
  ASSERT_EQ(feed(keldra(echoing(rsmsg(RSMSG_TYPE_HELLO_RES, ROUTER, "peer", RSMSG_NAME_LEN), kIfAddr, 7399)),
                 kIfAddr, 7399),
            0);
  const uint64_t t0 = arch_monotime();
  for (int i = 0; i < 50; i++)
    EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_RES, ROUTER, "peer", RSMSG_NAME_LEN)), kIfAddr, 7398), -1);
  const uint64_t seconds = (arch_monotime() - t0) / GDS_CHALLENGE_PAUSE_NS;
  size_t asked = 0;
  while (!claimer.recv_rsmsg(RSMSG_TYPE_HELLO_REQ, 1000).empty()) asked++;
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 1 + seconds);
  EXPECT_EQ(space(kIfAddr, 7398), nullptr);
}

TEST_F(Trust, DataSpaceDestroyedAfterTheLookupStaysUnmapped) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(peer_addr, 7300), nullptr);
  ASSERT_NE(g, nullptr);
  // The intake found g; it is destroyed before the message is handled. The
  // engine's run lock holds the deferred free back meanwhile, as its 100 ms
  // delay does in the service.
  pthread_mutex_lock(&s->ev_root->run_lock);
  gds_destroy(g);
  bytes hello = rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "late", RSMSG_NAME_LEN);
  gds_on_rsmsg(g, hello.data(), static_cast<int64_t>(hello.size()));
  pthread_mutex_unlock(&s->ev_root->run_lock);
  EXPECT_EQ(by_prefix(ROUTER), nullptr);
  // Once g is freed, the same router's next message makes a new data space.
  ASSERT_TRUE(wait_for([&] { return logged("GDS[late] is destroyed"); }, 20000));
  EXPECT_EQ(feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, ROUTER, "again", RSMSG_NAME_LEN)), elsewhere, 7300), 0);
  gds *again = space(elsewhere, 7300);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(by_prefix(ROUTER), again);
}

}  // namespace

namespace {

size_t thread_count() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

TEST_F(Trust, UnknownPeersAreBoundedAndReclaimedWhenSilent) {
  config *c = make_config();
  core_test::add_bridge(c, "real", "10.77.0.2", 7399);
  UdpPeer real(7399);
  ASSERT_TRUE(real.ok());
  ASSERT_NE(start(c), nullptr);
  s->peer_silence_ns = 2000000000ULL;
  const auto unknown_peers = [&] {
    size_t n = 0;
    pthread_mutex_lock(&s->gds_lock);
    ql_map_view *v = s->gds_by_addr->value_set;
    ql_iterator it;
    v->iterator->init(&it, v);
    while (v->iterator->has_next(&it)) n += reinterpret_cast<gds *>(v->iterator->next(&it))->unknown_peer;
    pthread_mutex_unlock(&s->gds_lock);
    return n;
  };
  const auto hello_from = [&](uint32_t n, uint32_t addr, uint16_t port) {
    uint8_t sender[12];
    memcpy(sender, ROUTER, 12);
    memcpy(sender + 6, &n, 4);
    return feed(keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, sender, "fake", RSMSG_NAME_LEN)), addr, port);
  };
  // The reclaim timer changes the maps on the event thread meanwhile.
  const auto prefix_count = [&] {
    pthread_mutex_lock(&s->gds_lock);
    const uint64_t n = s->gds_by_guidprefix->size;
    pthread_mutex_unlock(&s->gds_lock);
    return n;
  };
  const size_t threads = thread_count();
  const uint64_t prefixes = prefix_count();

  // One source that changes its prefix with every message keeps a few.
  for (uint32_t i = 0; i < 2000; i++) hello_from(i, elsewhere, 9000);
  EXPECT_EQ(prefix_count(), prefixes + GDS_MAX_PREFIXES);
  // Many sources: a bounded number of data spaces and threads, a warning.
  for (uint32_t i = 0; i < 500; i++) hello_from(10000 + i, ip("192.0.2.100") + i / 200, static_cast<uint16_t>(20000 + i));
  EXPECT_EQ(unknown_peers(), GDS_MAX_UNKNOWN_PEERS);
  EXPECT_LE(thread_count(), threads + GDS_MAX_UNKNOWN_PEERS);
  EXPECT_LE(prefix_count(), prefixes + GDS_MAX_UNKNOWN_PEERS * GDS_MAX_PREFIXES);
  EXPECT_TRUE(logged("Refusing GDS for unknown peer ["));

  // The configured bridge still gets the local network's announcements.
  bytes announcement = spdp(false, 7400, true, true);
  rs_schedule(s, internal(), nullptr, announcement.data(), static_cast<int64_t>(announcement.size()));
  bool relayed = false;
  for (int i = 0; i < 20 && !relayed; i++) {
    bytes got = real.recv(200);
    relayed = got.size() >= 4 && memcmp(got.data(), "RTPS", 4) == 0;
  }
  EXPECT_TRUE(relayed);

  // The silent ones go; one that keeps talking and the bridge stay.
  const uint32_t live = ip("192.0.2.100");
  EXPECT_TRUE(wait_for(
      [&] {
        hello_from(10000, live, 20000);
        return unknown_peers() == 1;
      },
      20000));
  EXPECT_NE(space(live, 20000), nullptr);
  EXPECT_NE(space(kIfAddr, 7399), nullptr);
  EXPECT_TRUE(logged("GDS[fake] of unknown peer [192.0.2.100:20001] has been silent for 2 s: removing it"));
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threads + 1; }, 5000));
  EXPECT_EQ(hello_from(99999, ip("192.0.2.200"), 30000), 0);
  EXPECT_NE(space(ip("192.0.2.200"), 30000), nullptr);
}

TEST_F(Trust, PeerNamesStayOnTheirLine) {
  ASSERT_NE(start(make_config()), nullptr);
  struct Case {
    uint8_t type;
    const char *name;
    const char *shown;
  };
  const Case cases[] = {
      {RSMSG_TYPE_HELLO_REQ, "evil\n26-12-15 00:00:00.000 1 1 F  FORGED", "evil\\x0a26-12-15 00:00:00.000 1 1 F  FORGED"},
      {RSMSG_TYPE_HELLO_RES, "evil\r\nFORGED", "evil\\x0d\\x0aFORGED"},
      {RSMSG_TYPE_LEAVE, "evil\nFORGED", "evil\\x0aFORGED"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.shown);
    feed(keldra(rsmsg(k.type, ROUTER, k.name, RSMSG_NAME_LEN)), elsewhere, 7300);
    EXPECT_TRUE(logged(k.shown));
    for (const std::string &line : log.lines()) {
      if (line.find("FORGED") != std::string::npos) {
        EXPECT_NE(line.find("evil\\x"), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(name_of(space(elsewhere, 7300)), "evil\\x0d\\x0aFORGED");
}

// A thread that goes on with a record after the lock that found it, held up
// there (a loaded host, a page-fault storm) for longer than the record's
// deferred free waits. What it still uses must be held, not merely freed
// late.
struct Stalled : Intake {
  std::unique_ptr<core_test::Stall> stall;
  std::thread worker;

  // Runs fn on a thread of its own that stops at `where`; false when it
  // never got there.
  bool run_stalled(rs_stall_at where, std::function<void()> fn) {
    stall = std::make_unique<core_test::Stall>(where);
    worker = std::thread([fn] {
      core_test::Stall::here = true;
      fn();
    });
    return stall->reached();
  }
  void release() {
    if (stall) stall->release();
    if (worker.joinable()) worker.join();
    stall.reset();
  }
  void TearDown() override {
    release();
    Intake::TearDown();
  }
  // Until every deferred free posted so far has had its turn: a call posted
  // after them with a longer delay runs after them.
  void outlast_deferred_frees() {
    std::atomic<bool> passed{false};
    ASSERT_TRUE(event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, 100000000ULL + 1,
                           reinterpret_cast<uint64_t>(+[](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }),
                           reinterpret_cast<uint64_t>(&passed)));
    ASSERT_TRUE(wait_for([&] { return passed.load(); }, 20000));
  }
  // A peer as a configured bridge at its address: what it announces moves participants.
  gds *peer_at(const char *name, const char *addr, uint16_t port, const uint8_t *prefix) {
    const uint64_t key = rs_network_key(ip(addr), port);
    gds *g = gds_create(s, GDS_TYPE_NON_SECURE, name, key, prefix);
    if (g != nullptr) {
      g->configured_key = key;
      prove(g);
    }
    return g;
  }
  // A service whose secure channel is on.
  rs *start_secure() {
    config *c = make_config();
    c->secure_enabled = true;
    c->secure_method = CONFIG_METHOD_DTLS_PSK;
    strcpy(c->secure_key, "stalled-key");
    return start(c);
  }
  // A session of a peer at addr:port as the server's handshake hands it
  // over, which the server itself does not know: the test lets it go.
  dtls_session *handed_over(const char *addr, uint16_t port) {
    dtls_session *session = dtls_session_create(s->dtls_server->ssl_ctx);
    if (session == nullptr) return nullptr;
    session->owner = s->dtls_server;
    session->peer_addr.sin_family = AF_INET;
    session->peer_addr.sin_addr.s_addr = htonl(ip(addr));
    session->peer_addr.sin_port = htons(port);
    session->peer_addr_len = sizeof session->peer_addr;
    return session;
  }
};

// A participant's announcement from a new home reaches its old data space
// through the participant record; that data space is destroyed meanwhile.
TEST_F(Stalled, AnAnnouncementMovingAParticipantHoldsItsOldDataSpace) {
  struct Case {
    const char *what;
    const char *old_addr;  // the new home is 192.0.2.51
    uint16_t old_port;
    bool relayed;  // learnt from a relayed copy
    bool secure;   // both links
  };
  const Case cases[] = {
      {"its own router takes it over", "192.0.2.52", 7300, true, false},
      {"its secure router came back over a new link", "192.0.2.51", 7301, false, true},
  };
  ASSERT_NE(start(make_config()), nullptr);
  const uint8_t home_prefix[12] = {'R', 'S', 7}, old_prefix[12] = {'R', 'S', 8};
  gds *plain_home = peer_at("home", "192.0.2.51", 7300, home_prefix);
  ASSERT_NE(plain_home, nullptr);
  size_t destroyed = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    gds *old = k.secure ? gds_create(s, GDS_TYPE_SECURE, "old", rs_network_key(ip(k.old_addr), k.old_port), nullptr)
                        : peer_at("old", k.old_addr, k.old_port, old_prefix);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(gds_add_participant(old, APP, 0, ip(k.old_addr), 40000, 7400, 7410, 7401, 7411, 10000000000ULL,
                                  k.relayed),
              nullptr);
    // The next run's link, made once the old one fell silent.
    gds *home = plain_home;
    if (k.secure) {
      old->last_heard = arch_monotime();
      home = gds_create(s, GDS_TYPE_SECURE, "next", rs_network_key(ip("192.0.2.51"), 7302), nullptr);
      ASSERT_NE(home, nullptr);
      home->created_at = old->last_heard + 1;
    }
    ASSERT_TRUE(run_stalled(rs_stall_at::participant_moves, [this, home] {
      gds_add_participant(home, APP, 0, ip("192.0.2.51"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL);
    }));
    gds_destroy(old);
    outlast_deferred_frees();
    release();
    gds_participant *p = rs_get_participant(s, APP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->gds, home);
    destroyed++;
    EXPECT_TRUE(wait_for([&] { return count("GDS[old] is destroyed") == destroyed; }, 20000));
    gds_remove_participant(home, APP);
    if (home != plain_home) gds_destroy(home);
  }
}

// The discovery participant's report of an endpoint goes to the data space
// of the endpoint's participant, which is destroyed meanwhile.
TEST_F(Stalled, AnEndpointReportHoldsItsDataSpace) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *g = peer_at("far", "192.0.2.53", 7300, nullptr);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(gds_add_participant(g, APP, 0, ip("192.0.2.53"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL), nullptr);
  rsdp_dpinfo owner{};
  owner.domain_id = 0;
  rsdp_topicinfo info{};
  info.owner_dpinfo = &owner;
  memcpy(info.endpoint_guid, APP, 12);
  info.endpoint_guid[15] = 2;
  strcpy(info.topic_name, "Square");
  strcpy(info.type_name, "T");
  ASSERT_TRUE(run_stalled(rs_stall_at::topic_info, [this, &info] { rs_on_topicinfo(&info, s); }));
  gds_destroy(g);
  outlast_deferred_frees();
  release();
  EXPECT_TRUE(wait_for([this] { return logged("GDS[far] is destroyed"); }, 20000));
}

// A replay asks which data space a stored announcement's participant lives
// in; the participant is removed meanwhile.
TEST_F(Stalled, AReplayReadsNothingOfARemovedParticipant) {
  ASSERT_NE(start(make_config()), nullptr);
  gds *peer = peer_at("", "192.0.2.54", 7300, nullptr);
  ASSERT_NE(peer, nullptr);
  rs_thread_stop(&peer->tx);
  ASSERT_TRUE(keep_for_replay(spdp(false, 7400, true, true)));
  ASSERT_NE(gds_add_participant(internal(), APP, 0, ip("10.77.0.11"), 40000, 7400, 7410, 7401, 7411, 10000000000ULL),
            nullptr);
  const uint8_t sender[12] = {'R', 'S', 1};
  ASSERT_TRUE(run_stalled(rs_stall_at::replay, [peer, &sender] { rs_replay_if_new(peer, sender, false); }));
  gds_remove_participant(internal(), APP);
  outlast_deferred_frees();
  release();
  EXPECT_TRUE(logged("Replayed 1 local announcements"));
}

// A peer router that links in hears the replay by the tree its own map
// gives: this router's entry naming the link has to reach it first, or the
// replay comes off its tree there and is dropped (a restarted router's next
// run then never heard of the writers behind this one). While the replay is
// under way, the own entry already names the peer.
TEST_F(Stalled, TheOwnMapEntryNamesALinkBeforeItsReplay) {
  ASSERT_NO_FATAL_FAILURE(start_bridged_with_local_app());
  ASSERT_TRUE(run_stalled(rs_stall_at::replay, [this] {
    feed(keldra(echoing(rsmsg(RSMSG_TYPE_HELLO_RES, PEER, "bridge-peer", RSMSG_NAME_LEN), ip("192.0.2.80"), 7300)),
         ip("192.0.2.80"), 7300);
  }));
  std::vector<rs_mesh_entry> entries(RS_MESH_MAX_ROUTERS);
  ASSERT_GE(rs_mesh_entries(s->mesh, entries.data(), RS_MESH_MAX_ROUTERS), 1u);
  const rs_mesh_entry &own = entries[0];
  EXPECT_TRUE(std::any_of(own.links, own.links + own.count, [](const uint8_t *l) { return memcmp(l, PEER, 12) == 0; }));
  release();
  EXPECT_TRUE(logged("Replayed 1 local announcements to GDS(bridge-peer)"));
}

// An inter-router message of a plain peer goes to the data space its
// address names; the peer is reclaimed meanwhile.
TEST_F(Stalled, AnInterRouterMessageHoldsItsDataSpace) {
  ASSERT_NE(start(make_config()), nullptr);
  const bytes hello = keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "far-router", RSMSG_NAME_LEN));
  ASSERT_EQ(feed(hello, ip("192.0.2.55"), 7300), 0);
  gds *g = space(ip("192.0.2.55"), 7300);
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(run_stalled(rs_stall_at::rsmsg, [this, &hello] { feed(hello, ip("192.0.2.55"), 7300); }));
  gds_destroy(g);
  outlast_deferred_frees();
  release();
  EXPECT_TRUE(wait_for([this] { return logged("GDS[far-router] is destroyed"); }, 20000));
}

// A secure link's callback runs on the DTLS server's thread with the data
// space its session names; the link is ended meanwhile (a passphrase that
// came too late, or a stop).
TEST_F(Stalled, ASecureLinkCallbackHoldsItsDataSpace) {
  struct Case {
    const char *what;
    void (*call)(dtls_session *session, std::vector<uint8_t> &record);
  };
  const Case cases[] = {
      {"a record", [](dtls_session *x, std::vector<uint8_t> &r) { rs_dtls_session_on_data(x, r.data(), r.size()); }},
      {"the peer's close", [](dtls_session *x, std::vector<uint8_t> &) { rs_dtls_session_on_disconnect(x); }},
  };
  ASSERT_NE(start_secure(), nullptr);
  ASSERT_NE(s->dtls_server, nullptr);
  size_t destroyed = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    dtls_session *session = handed_over("192.0.2.56", 7301);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(rs_dtls_server_on_accept(s->dtls_server, session));
    auto *g = static_cast<gds *>(dtls_session_get_context(session));
    ASSERT_NE(g, nullptr);
    std::vector<uint8_t> record = keldra(rsmsg(RSMSG_TYPE_HELLO_REQ, PEER, "far-router", RSMSG_NAME_LEN));
    ASSERT_TRUE(run_stalled(rs_stall_at::link_callback, [&k, session, &record] { k.call(session, record); }));
    gds_destroy(g);
    outlast_deferred_frees();
    release();
    destroyed++;
    EXPECT_TRUE(wait_for([&] { return count("] is destroyed") == destroyed; }, 20000));
    dtls_session_destroy(session);
  }
}

// A peer's next handshake from the address and port of its last session
// completes while that session's data space ends (the peer closed it):
// the new session gets a data space of its own, not the one being freed.
TEST_F(Stalled, AnAcceptedSessionIsNotAttachedToTheDataSpaceOfItsEndingPredecessor) {
  ASSERT_NE(start_secure(), nullptr);
  ASSERT_NE(s->dtls_server, nullptr);
  dtls_session *earlier = handed_over("192.0.2.57", 7301);
  dtls_session *next = handed_over("192.0.2.57", 7301);
  ASSERT_TRUE(earlier != nullptr && next != nullptr);
  ASSERT_TRUE(rs_dtls_server_on_accept(s->dtls_server, earlier));
  std::atomic<bool> accepted{false};
  ASSERT_TRUE(run_stalled(rs_stall_at::link_accept,
                          [this, next, &accepted] { accepted = rs_dtls_server_on_accept(s->dtls_server, next); }));
  rs_dtls_session_on_disconnect(earlier);
  outlast_deferred_frees();
  ASSERT_TRUE(wait_for([this] { return count("GDS[] is destroyed") == 1; }, 20000));
  release();
  EXPECT_TRUE(accepted.load());
  gds *g = space(ip("192.0.2.57"), 7301);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(dtls_session_get_context(next), g);
  EXPECT_EQ(g->dtls.load(), next);
  EXPECT_EQ(count("GDS has been created(NAME[] ADDR[192.0.2.57] PORT[7301])"), 2u);
  gds_destroy(g);
  EXPECT_TRUE(wait_for([this] { return count("GDS[] is destroyed") == 2; }, 20000));
  dtls_session_destroy(earlier);
  dtls_session_destroy(next);
}

}  // namespace
