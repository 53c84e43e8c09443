// Two routing services in one namespace, on two interfaces of their own,
// joined only by a secure bridge: the DTLS link, the passphrase exchange,
// traffic across it, and what a lost or refused link does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <lz4.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/core_test_util.h"
#include "core/rs_link.h"
#include "core/rs_private.h"
#include "dtls/dtls_private.h"
#include "dtls/dtls_test_support.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

// The program is linked with arch_time wrapped: the tests step the time of
// day while the routers run, as NTP or an operator would.
namespace {
std::atomic<int64_t> wall_step{0};
}  // namespace
extern "C" uint64_t __real__Z9arch_timev();
extern "C" uint64_t __wrap__Z9arch_timev() { return __real__Z9arch_timev() + static_cast<uint64_t>(wall_step.load()); }

namespace {

using core_test::announcement_of;
using core_test::heartbeat_of;
using core_test::ip;
using core_test::UdpPeer;
using core_test::wait_for;

// Each router has a network namespace of its own (as on two hosts), joined
// by one veth link; a netmask of /32 keeps the other router out of each
// one's local network.
constexpr uint32_t kAddrA = 0x0A630001;  // 10.99.0.1
constexpr uint32_t kAddrB = 0x0A630002;  // 10.99.0.2

struct Side {
  const char *name, *address;
  uint16_t non_secure, secure;
};
constexpr Side A{"router-a", "10.99.0.1", 7300, 7301};
constexpr Side B{"router-b", "10.99.0.2", 7310, 7311};

config *side_config(const Side &side, const char *key, const char *accepted_passphrase) {
  config *c = core_test::make_config(side.non_secure);
  strcpy(c->router_name, side.name);
  strcpy(c->interface_address, side.address);
  strcpy(c->public_address, side.address);
  c->netmask = 0xFFFFFFFFu;
  c->secure_enabled = true;
  c->secure_port = side.secure;
  c->secure_method = CONFIG_METHOD_DTLS_PSK;
  strcpy(c->secure_key, key);
  c->passphrase_set->add(c->passphrase_set, reinterpret_cast<uint64_t>(strdup(accepted_passphrase)));
  return c;
}

// A secure bridge from A to B, presenting passphrase with key.
void add_secure_bridge(config *c, const char *key, const char *passphrase) {
  auto *b = static_cast<config_bridge *>(calloc(1, sizeof(config_bridge)));
  b->secure = 1;
  strcpy(b->name, "to-b");
  strcpy(b->addr, B.address);
  b->port = B.secure;
  b->method = CONFIG_METHOD_DTLS_PSK;
  strcpy(b->key, key);
  strcpy(b->passphrase, passphrase);
  c->bridges->add(c->bridges, reinterpret_cast<uint64_t>(b));
}

struct SecureLink : vz_netns::Test {
  vz_test::LogCapture log;
  rs *a = nullptr, *b = nullptr;
  int ns_a = -1, ns_b = -1;

  void Layout() override {
    ns_a = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ns_b = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_EQ(setns(ns_a, CLONE_NEWNET), 0);
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::sh("ip link add ethA type veth peer name ethB netns /proc/%d/fd/%d", getpid(), ns_b));
    ASSERT_TRUE(vz_netns::sh("ip addr add 10.99.0.1/24 dev ethA && ip link set ethA up && "
                             "ip route add 224.0.0.0/4 dev ethA"));
    in_b([] {
      ASSERT_TRUE(vz_netns::sh("ip addr add 10.99.0.2/24 dev ethB && ip link set ethB up && "
                               "ip route add 224.0.0.0/4 dev ethB"));
    });
  }
  void TearDown() override {
    rs_destroy(a);
    rs_destroy(b);
    for (int fd : {ns_a, ns_b})
      if (fd >= 0) close(fd);
    vz_netns::Test::TearDown();
  }
  // Runs f with the calling thread in B's namespace: what it makes, threads
  // and sockets, stays there.
  template <typename F>
  void in_b(F f) {
    ASSERT_EQ(setns(ns_b, CLONE_NEWNET), 0);
    f();
    ASSERT_EQ(setns(ns_a, CLONE_NEWNET), 0);
  }
  rs *start_b(config *c) {
    rs *made = nullptr;
    in_b([&] { made = rs_create(c); });
    return made;
  }
  gds *bridge() {
    pthread_mutex_lock(&a->gds_lock);
    auto *g = reinterpret_cast<gds *>(a->gds_by_addr->get(a->gds_by_addr, rs_network_key(kAddrB, B.secure)));
    pthread_mutex_unlock(&a->gds_lock);
    return g;
  }
  // B's data space of A's session, the only secure one it has.
  gds *accepted() {
    gds *found = nullptr;
    pthread_mutex_lock(&b->gds_lock);
    ql_map_view *v = b->gds_by_addr->value_set;
    ql_iterator it;
    v->iterator->init(&it, v);
    while (v->iterator->has_next(&it)) {
      auto *g = reinterpret_cast<gds *>(v->iterator->next(&it));
      if (g->type == static_cast<uint32_t>(GDS_TYPE_SECURE)) found = g;
    }
    pthread_mutex_unlock(&b->gds_lock);
    return found;
  }
  static bool complete(gds *g) { return g != nullptr && g->state.load() == GDS_STATE_COMPLETE; }
  static std::string name_of(gds *g) {
    char n[256];
    gds_get_name(g, n);
    return n;
  }
  bool logged(const std::string &text) { return log.text().find(text) != std::string::npos; }
  // B accepts `accepts`; A bridges to it with a_key, presenting `presents`.
  void start_pair(const char *b_key, const char *accepts, const char *a_key, const char *presents) {
    b = start_b(side_config(B, b_key, accepts));
    ASSERT_NE(b, nullptr);
    config *ca = side_config(A, "a-key", "unused");
    add_secure_bridge(ca, a_key, presents);
    a = rs_create(ca);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(bridge(), nullptr);
  }
};

TEST_F(SecureLink, CarriesTrafficAfterThePassphraseAndNamesBothEnds) {
  ASSERT_NO_FATAL_FAILURE(start_pair("shared-key", "open-sesame", "shared-key", "open-sesame"));
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 8000));
  EXPECT_TRUE(wait_for([&] { return name_of(bridge()) == "router-b" && name_of(accepted()) == "router-a"; }, 4000));
  // The server's side was made without a name: its line says which router linked in.
  EXPECT_TRUE(wait_for([&] { return logged("GDS at 10.99.0.1:") && logged(" is router 'router-a'"); }, 4000))
      << log.text();

  // A participant announcement from A's network comes out of B's, rewritten
  // to point at B's endpoint socket.
  std::unique_ptr<UdpPeer> group;
  in_b([&] { group = std::make_unique<UdpPeer>(7400, "239.255.0.1", kAddrB); });
  ASSERT_TRUE(group->ok());
  rtps_test::bytes spdp = rtps_test::spdp_message(true, false);
  rs_schedule(a, rs_internal_gds(a), nullptr, spdp.data(), static_cast<int64_t>(spdp.size()));
  rtps_test::bytes out = group->recv(3000);
  ASSERT_FALSE(out.empty());
  rtps_read_context ctx;
  ASSERT_EQ(rtps_read_message(rtps_init_read_context(&ctx, out.data(), static_cast<int64_t>(out.size())), false, 0), 0);
  ASSERT_NE(ctx.submessages[0].pid_metatraffic_unicast_locator, nullptr);
  EXPECT_EQ(rtps_test::locator_ipv4(ctx.submessages[0].pid_metatraffic_unicast_locator), kAddrB);
  EXPECT_NE(rs_get_participant(b, rtps_test::PREFIX), nullptr);

  // Keys and passphrases never reach the log, even at its most verbose.
  for (const char *secret : {"shared-key", "open-sesame", "a-key"}) EXPECT_FALSE(logged(secret)) << secret;
}

TEST_F(SecureLink, RefusedKeyOrPassphraseLetsNothingThrough) {
  struct Case {
    const char *name;
    const char *b_key, *a_key;
    const char *b_accepts, *a_presents;
    const char *a_line, *b_line;
  };
  const Case cases[] = {
      {"wrong key", "shared-key", "other-key", "open-sesame", "open-sesame",
       "Remote Secure GDS 'to-b' answered, but the DTLS handshake failed (wrong pre-shared key?). Retrying...",
       "DTLS_server Handshake with 10.99.0.1:"},
      {"wrong passphrase", "shared-key", "shared-key", "open-sesame", "let-me-in",
       "Remote GDS denied passphrase request. Connection will not be established",
       "Remote GDS requested an incorrect passphrase. Connection will not be established"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(start_pair(k.b_key, k.b_accepts, k.a_key, k.a_presents));
    EXPECT_TRUE(wait_for([&] { return logged(k.a_line); }, 6000));
    if (k.b_line != nullptr) {
      EXPECT_TRUE(wait_for([&] { return logged(k.b_line); }, 3000));
    }
    EXPECT_FALSE(complete(bridge()));
    EXPECT_FALSE(complete(accepted()));
    EXPECT_EQ(rs_get_participant(b, rtps_test::PREFIX), nullptr);
    rs_destroy(a);
    rs_destroy(b);
    a = b = nullptr;
  }
}

// A participant announcement of prefix PREFIX with its last byte `last`,
// padded to size bytes.
rtps_test::bytes announcement_of_size(uint8_t last, size_t size) {
  rtps_test::bytes m = rtps_test::spdp_message(true, false);
  m[19] = last;
  const size_t pad = size - m.size() - 4;
  m.insert(m.end(), {RTPS_PAD, 0x01, static_cast<uint8_t>(pad & 0xff), static_cast<uint8_t>(pad >> 8)});
  m.resize(size, 0);
  return m;
}

// What the secure link cannot carry as one record is counted and named;
// the relay mark makes no announcement too large for it: a peer's message
// with no room left for the mark is passed on no further (unmarked, it
// would read as this router's own, its hop bound lost).
TEST_F(SecureLink, DatagramsOverTheRecordsAreCountedAndTheMarkNeverMakesOne) {
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  config *ca = side_config(A, "a-key", "unused");
  ca->enable_E2E_routing = true;  // what a peer sends is passed on to the other, marked
  add_secure_bridge(ca, "shared-key", "open-sesame");
  a = rs_create(ca);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 8000));
  gds *peer = gds_create(a, GDS_TYPE_NON_SECURE, "plain-peer", rs_network_key(0x0A630063, 7300), nullptr);
  ASSERT_NE(peer, nullptr);
  const size_t most = rs_dtls_max_datagram(bridge());
  ASSERT_GT(most, GDS_RELAY_MARK_LEN + 200);
  enum class Outcome { arrives, held_back, oversize };
  struct Case {
    const char *name;
    size_t size;
    bool from_peer;  // else from the local network, unmarked
    Outcome outcome;
  };
  const Case cases[] = {
      {"with the mark, exactly the most", most - GDS_RELAY_MARK_LEN, true, Outcome::arrives},
      {"no room for the mark", most - GDS_RELAY_MARK_LEN + 1, true, Outcome::held_back},
      {"without the mark, exactly the most", most, false, Outcome::arrives},
      {"one byte over", most + 1, false, Outcome::oversize},
  };
  uint8_t last = 0x40;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const rtps_test::bytes m = announcement_of_size(++last, k.size);
    uint8_t prefix[12];
    memcpy(prefix, m.data() + 8, 12);
    rs_schedule(a, k.from_peer ? peer : rs_internal_gds(a), nullptr, m.data(), static_cast<int64_t>(m.size()));
    if (k.outcome == Outcome::held_back) {
      // A small one after it, over the same link and queue, arrives first.
      const rtps_test::bytes probe = announcement_of_size(++last, 300);
      uint8_t probed[12];
      memcpy(probed, probe.data() + 8, 12);
      rs_schedule(a, peer, nullptr, probe.data(), static_cast<int64_t>(probe.size()));
      EXPECT_TRUE(wait_for([&] { return rs_get_participant(b, probed) != nullptr; }, 5000));
      EXPECT_EQ(rs_get_participant(b, prefix), nullptr);
      EXPECT_EQ(bridge()->oversize.load(), 0u);
      continue;
    }
    if (k.outcome == Outcome::arrives) {
      EXPECT_TRUE(wait_for([&] { return rs_get_participant(b, prefix) != nullptr; }, 5000));
      EXPECT_EQ(bridge()->oversize.load(), 0u);
      continue;
    }
    const std::string line = "Secure GDS(router-b) at 10.99.0.2:7311: a datagram of " + std::to_string(k.size) +
                             " bytes is over the " + std::to_string(most) + " its DTLS records carry: dropped (1 in all)";
    EXPECT_TRUE(wait_for([&] { return logged(line); }, 5000)) << line << "\n" << log.text();
    EXPECT_EQ(bridge()->oversize.load(), 1u);
    EXPECT_EQ(rs_get_participant(b, prefix), nullptr);
  }
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(SecureLink, StepsOfTheTimeOfDayKeepLeasesTimersAndTheLink) {
  ASSERT_NO_FATAL_FAILURE(start_pair("shared-key", "open-sesame", "shared-key", "open-sesame"));
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 8000));
  // A participant of A's network with a lease of a minute, heard of now.
  ASSERT_NE(gds_add_participant(rs_internal_gds(a), rtps_test::PREFIX, 0, kAddrA, 7400, 7400, 7410, 7401, 7411,
                                60000000000ULL),
            nullptr);
  const int64_t minute = 60'000'000'000LL;
  const int64_t steps[] = {10 * minute, -70 * minute};  // +10 min, then -1 h from the start
  for (int64_t step : steps) {
    SCOPED_TRACE(step);
    wall_step.store(wall_step.load() + step);
    // The hello timers go on firing every second: three more requests.
    const size_t hellos = count_of(log.text(), "SEND RSMSG_TYPE_HELLO_REQ to GDS(router-b)");
    EXPECT_TRUE(wait_for([&] { return count_of(log.text(), "SEND RSMSG_TYPE_HELLO_REQ to GDS(router-b)") >= hellos + 3; },
                         30000));
    EXPECT_NE(rs_get_participant(a, rtps_test::PREFIX), nullptr);
    EXPECT_TRUE(complete(bridge()) && complete(accepted()));
  }
  wall_step.store(0);
  EXPECT_FALSE(logged("is disconnected")) << log.text();
  EXPECT_FALSE(logged("Participant is removed(DOMAIN[0] GUIDPREFIX[01105b7aa1b2c3d400000001]")) << log.text();
}

// The hello timer reads the time; an answer that lands after that (its
// time later than the one read) is a peer that answers, not a wrapped
// difference: the bridge is not dropped as silent.
TEST_F(SecureLink, AnAnswerLandingAfterTheHelloReadTheTimeKeepsTheLink) {
  ASSERT_NO_FATAL_FAILURE(start_pair("shared-key", "open-sesame", "shared-key", "open-sesame"));
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 8000));
  gds *g = bridge();
  // Three more hello requests, each checked against an answer that landed
  // after the timer read the time.
  const std::string line = "SEND RSMSG_TYPE_HELLO_REQ to GDS(router-b)";
  const size_t hellos = count_of(log.text(), line);
  EXPECT_TRUE(wait_for(
      [&] {
        g->heard_at = arch_monotime() + 10000000000ULL;
        return count_of(log.text(), line) >= hellos + 3;
      },
      30000));
  EXPECT_FALSE(logged("does not answer hellos")) << log.text();
  EXPECT_EQ(bridge(), g);
  EXPECT_TRUE(complete(g));
}

TEST_F(SecureLink, LostLinksComeBackAndTheServerSideLetsGo) {
  ASSERT_NO_FATAL_FAILURE(start_pair("shared-key", "open-sesame", "shared-key", "open-sesame"));
  ASSERT_TRUE(wait_for([&] { return complete(bridge()); }, 8000));

  // B restarts: A's bridge falls back to incomplete and connects again.
  rs_destroy(b);
  b = nullptr;
  EXPECT_TRUE(wait_for([&] { return !complete(bridge()); }, 4000));
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 10000));

  // A goes: B destroys the data space of A's session.
  rs_destroy(a);
  a = nullptr;
  EXPECT_TRUE(wait_for([&] { return accepted() == nullptr; }, 30000));
  EXPECT_TRUE(wait_for([&] { return logged("Remote Secure GDS(router-a) is disconnected. Removing disconnected GDS..."); },
                       30000))
      << log.text();
}

TEST_F(SecureLink, PeerGoneWithoutCloseAlertLosesItsDataSpaceAndLinksAgainFromANewPort) {
  constexpr uint64_t kLimitNs = 2000000000ULL;  // shortened, as the test waits it out
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  b->dtls_server->silence_limit_ns.store(kLimitNs);
  const int threads = dtls_test::count_entries("/proc/self/task");
  const int fds = dtls_test::count_entries("/proc/self/fd");
  config *ca = side_config(A, "a-key", "unused");
  add_secure_bridge(ca, "shared-key", "open-sesame");
  a = rs_create(ca);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 10000));

  // A dies at once: cut off first, so that nothing it sends on the way
  // out, its close alert included, reaches B.
  ASSERT_TRUE(vz_netns::sh("ip link set ethA down"));
  const uint64_t killed = arch_monotime();
  rs_destroy(a);
  a = nullptr;
  ASSERT_TRUE(vz_netns::sh("ip link set ethA up && ip route replace 224.0.0.0/4 dev ethA"));
  ASSERT_TRUE(wait_for([&] { return accepted() == nullptr; }, 10000));
  const double gone_after = static_cast<double>(arch_monotime() - killed) / 1e9;
  EXPECT_GE(gone_after, static_cast<double>(kLimitNs) / 1e9 - 1.0);  // A's last hello came up to a second earlier
  EXPECT_LT(gone_after, static_cast<double>(kLimitNs) / 1e9 + 3.0);
  EXPECT_TRUE(logged("Remote Secure GDS(router-a) is disconnected. Removing disconnected GDS..."));
  // B holds nothing more of it: no session, thread or descriptor.
  EXPECT_TRUE(wait_for([&] { return dtls_test::session_count(b->dtls_server) == 0; }, 3000));
  EXPECT_TRUE(wait_for([&] { return dtls_test::count_entries("/proc/self/task") <= threads; }, 3000))
      << dtls_test::count_entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(wait_for([&] { return dtls_test::count_entries("/proc/self/fd") <= fds; }, 3000))
      << dtls_test::count_entries("/proc/self/fd") << " descriptors, " << fds << " before";

  // A restarted (its client on a new port) links again.
  config *again = side_config(A, "a-key", "unused");
  add_secure_bridge(again, "shared-key", "open-sesame");
  a = rs_create(again);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 10000));
}

// Holds the server's I/O thread in a session's data callback while armed:
// it then drains no relay, as a thread held up by a busy host would not.
std::atomic<bool> io_held{false};
std::atomic<bool> io_reached{false};
void holding_on_data(dtls_session *session, uint8_t *data, size_t length) {
  if (io_held.load()) {
    io_reached = true;
    while (io_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rs_dtls_session_on_data(session, data, length);
}

// B's DTLS I/O thread is held up and B's socket toward A has no room: B
// goes on reading its local network, and what it could not send A
// meanwhile reaches A's network once there is room again, none of it lost.
TEST_F(SecureLink, LinkWithoutRoomNeitherHoldsReceptionNorLosesMessages) {
  ASSERT_NO_FATAL_FAILURE(start_pair("shared-key", "open-sesame", "shared-key", "open-sesame"));
  ASSERT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 10000));
  const uint8_t p2[12] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  const uint8_t p3[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  std::unique_ptr<UdpPeer> lan_b;
  in_b([&] { lan_b = std::make_unique<UdpPeer>(7500, nullptr, kAddrB); });
  UdpPeer group_a(7400, "239.255.0.1", kAddrA);
  ASSERT_TRUE(lan_b->ok() && group_a.ok());
  // The test counts arrivals only at the end: room for all of them.
  const int plenty = 8 << 20;
  ASSERT_EQ(setsockopt(group_a.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &plenty, sizeof plenty), 0);
  const uint32_t group_ip = ip("239.255.0.1");
  // A learns B's participant, so it knows the domain of its traffic.
  lan_b->send_to(group_ip, 7400, announcement_of(p2));
  ASSERT_TRUE(wait_for([&] { return rs_get_participant(a, p2) != nullptr; }, 10000)) << log.text();

  auto *session = static_cast<dtls_session *>(accepted()->dtls.load());
  ASSERT_NE(session, nullptr);
  // B's egress toward A crawls and its socket has room for a few records:
  // writes to A soon find it full.
  const int least = 1;
  ASSERT_EQ(setsockopt(b->dtls_server->udp_sock, SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
  in_b([] { ASSERT_TRUE(vz_netns::sh("tc qdisc add dev ethB root tbf rate 8bit burst 1600 limit 1000000")); });
  struct Release {
    ~Release() { io_held = false; }
  } release;
  io_reached = false;
  io_held = true;
  dtls_session_set_on_data(session, holding_on_data);
  // A's hellos find B's I/O thread; while it is held A must not take the
  // unanswered hellos for a lost link.
  std::atomic<bool> held_up{true};
  std::thread keep_alive([&] {
    while (held_up.load()) {
      bridge()->heard_at = arch_monotime();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  struct Join {
    std::atomic<bool> &flag;
    std::thread &t;
    ~Join() {
      flag = false;
      t.join();
    }
  } join{held_up, keep_alive};
  ASSERT_TRUE(wait_for([] { return io_reached.load(); }, 10000));

  // B's local network sends until a write to A finds no room, then more.
  const auto failed_writes = [this] { return count_of(log.text(), "gds_send_w_addr failed"); };
  const size_t failed_before = failed_writes();
  const auto found_full = [&](uint64_t ms) {
    const uint64_t give_up = arch_monotime() + ms * 1000000ULL;
    while (failed_writes() <= failed_before && arch_monotime() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return failed_writes() > failed_before;
  };
  uint32_t sent = 0;
  while (sent < 1800 && !found_full(200))
    for (int i = 0; i < 50; i++) lan_b->send_to(group_ip, 7400, heartbeat_of(p2, ++sent));
  ASSERT_TRUE(found_full(20000)) << sent << " sent";
  for (int i = 0; i < 30; i++) lan_b->send_to(group_ip, 7400, heartbeat_of(p2, ++sent));
  lan_b->send_to(group_ip, 7400, announcement_of(p3));
  EXPECT_TRUE(wait_for([&] { return rs_get_participant(b, p3) != nullptr; }, 10000)) << sent << " sent";

  io_held = false;
  in_b([] { ASSERT_TRUE(vz_netns::sh("tc qdisc change dev ethB root tbf rate 1gbit burst 100000 limit 1000000")); });
  size_t arrived = 0;
  const uint64_t end = arch_monotime() + 30000000000ULL;
  while (arrived < sent && arch_monotime() < end) {
    uint32_t from = 0;
    uint16_t port = 0;
    const rtps_test::bytes d = group_a.recv(200, &from, &port);
    if (from == kAddrA && port == RS_LOCAL_TX_PORT && d.size() >= 20 && memcmp(d.data() + 8, p2, 12) == 0 &&
        d.size() < 100)
      arrived++;
  }
  EXPECT_EQ(arrived, sent);
}

// B's first accepted session is never read: the link stands, but A's
// passphrase requests go unanswered, as when B lost the session without a
// word right after the handshake. Later sessions are B's own.
std::atomic<int> accepts_seen{0};
bool first_unread_accept(dtls_server *server, dtls_session *session) {
  if (accepts_seen.fetch_add(1) == 0) return true;
  return rs_dtls_server_on_accept(server, session);
}

TEST_F(SecureLink, BridgeWhosePassphraseGoesUnansweredLinksAgainFromANewPort) {
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  accepts_seen = 0;
  // Before any peer: the server's handshake threads, started later, read it.
  dtls_server_set_on_accept(b->dtls_server, first_unread_accept);
  config *ca = side_config(A, "a-key", "unused");
  add_secure_bridge(ca, "shared-key", "open-sesame");
  a = rs_create(ca);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(wait_for([&] { return accepts_seen.load() == 1 && rs_dtls_client_is_connected(bridge()); }, 10000));
  const uint64_t linked = arch_monotime();
  sockaddr_in first{};
  dtls_client_get_local_address(static_cast<dtls_client *>(bridge()->dtls.load()), &first, sizeof first);
  // A gives the link up after four seconds without an answer and links
  // again at once, from a new port; that link is admitted.
  EXPECT_TRUE(wait_for([&] { return complete(bridge()) && complete(accepted()); }, 15000)) << log.text();
  EXPECT_GE(static_cast<double>(arch_monotime() - linked) / 1e9, 4.0);
  EXPECT_TRUE(logged("Remote Secure GDS 'to-b' does not answer passphrase requests. Reconnecting...")) << log.text();
  sockaddr_in second{};
  dtls_client_get_local_address(static_cast<dtls_client *>(bridge()->dtls.load()), &second, sizeof second);
  EXPECT_NE(first.sin_port, second.sin_port);
  EXPECT_EQ(accepts_seen.load(), 2);
}

// A DTLS client in A's namespace with B's key, standing for a host that
// holds the key but is no configured router; what it sees goes to ev.
struct KeyHolder {
  dtls_test::events ev;
  dtls_client *client = nullptr;
  KeyHolder() {
    dtls_client_config c{};
    c.server_addr.sin_family = AF_INET;
    c.server_addr.sin_port = htons(B.secure);
    c.server_addr.sin_addr.s_addr = htonl(kAddrB);
    c.server_addr_len = sizeof c.server_addr;
    c.dtls_version = DTLS_VERSION_1_2;
    c.dtls_mode = DTLS_MODE_PSK;
    c.psk_identity = DTLS_PSK_IDENTITY;
    c.psk_key = "shared-key";
    client = dtls_client_create(&c);
    if (client != nullptr) dtls_test::bind_client(client, &ev);
  }
  ~KeyHolder() { dtls_client_destroy(client); }
  bool connect() {
    constexpr timespec kDeadline{3, 0};
    return dtls_client_connect(client, &kDeadline) == 0 &&
           ev.wait([](dtls_test::events &e) { return e.connects_ok + e.connects_failed > 0; }, 5000) &&
           ev.wait([](dtls_test::events &e) { return e.connects_ok > 0; }, 0);
  }
  void ask(const char *passphrase) {
    uint8_t msg[49] = {2, 3, 1, 49, 0, 'R', 'S', 10, 99, 0, 1, 0x1c, 0x8f, 1, 2, 3, 0xff};
    memcpy(msg + 17, passphrase, strnlen(passphrase, 31));
    uint8_t datagram[128] = {'K', 'E', 'L', 'D', 'R', 'A'};
    const int n = LZ4_compress_default(reinterpret_cast<const char *>(msg), reinterpret_cast<char *>(datagram + 6),
                                       sizeof msg, sizeof datagram - 6);
    ASSERT_GT(n, 0);
    ASSERT_EQ(dtls_client_write(client, datagram, static_cast<size_t>(n) + 6), n + 6);
  }
  // The result byte of the passphrase response it was sent; 0 when none came.
  uint8_t answer() {
    std::lock_guard<std::mutex> g(ev.m);
    for (const std::string &d : ev.client_data) {
      uint8_t plain[256];
      const int n = d.size() > 6 ? LZ4_decompress_safe(d.data() + 6, reinterpret_cast<char *>(plain),
                                                       static_cast<int>(d.size() - 6), sizeof plain)
                                 : -1;
      if (n >= 18 && plain[1] == 4) return plain[17];
    }
    return 0;
  }
};

// A host with the key but no accepted passphrase holds a session, a thread
// and descriptors of B's: its link ends when it stays silent past the
// admission limit, or at once when its passphrase is denied; and an
// address that was denied waits before it may try again.
TEST_F(SecureLink, KeyHolderNotAdmittedIsLetGo) {
  constexpr uint64_t kAdmissionNs = 2000000000ULL;  // shortened, as the test waits it out
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  b->admission_limit_ns = kAdmissionNs;
  struct Case {
    const char *name;
    const char *passphrase;  // NULL: none is sent
    double ended_within_s;
  };
  const Case cases[] = {
      {"silent", nullptr, 2.0 + 1.0 + 5.0},  // the limit, the once-a-second check, a busy host
      {"denied", "let-me-in", 5.0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    KeyHolder holder;
    ASSERT_NE(holder.client, nullptr);
    ASSERT_TRUE(holder.connect());
    const uint64_t linked = arch_monotime();
    ASSERT_TRUE(wait_for([&] { return accepted() != nullptr; }, 5000));
    if (k.passphrase != nullptr) {
      ASSERT_NO_FATAL_FAILURE(holder.ask(k.passphrase));
    }
    EXPECT_TRUE(holder.ev.wait([](dtls_test::events &e) { return e.client_disconnects > 0; },
                               static_cast<int>(k.ended_within_s * 1000)))
        << log.text();
    EXPECT_TRUE(wait_for([&] { return accepted() == nullptr; }, 5000));
    EXPECT_TRUE(wait_for([&] { return dtls_test::session_count(b->dtls_server) == 0; }, 5000));
    if (k.passphrase == nullptr) {
      EXPECT_GE(static_cast<double>(arch_monotime() - linked) / 1e9, static_cast<double>(kAdmissionNs) / 1e9 - 0.5);
      EXPECT_TRUE(logged("sent no accepted passphrase within 2000 ms: link ended"));
    } else {
      EXPECT_EQ(holder.answer(), RSMSG_RESULT_DENIED);
      // Denied once, its address waits a while: a new link is not made.
      KeyHolder again;
      ASSERT_NE(again.client, nullptr);
      EXPECT_FALSE(again.connect());
      EXPECT_EQ(accepted(), nullptr);
    }
  }
}

// The once-a-second check reads the time, then looks at the links: one
// accepted in between is not past the admission limit (a wrapped
// difference) and is not ended at once.
TEST_F(SecureLink, ALinkAcceptedAfterTheCheckReadTheTimeIsNotEnded) {
  b = start_b(side_config(B, "shared-key", "open-sesame"));
  ASSERT_NE(b, nullptr);
  const uint64_t read_before = arch_monotime();
  KeyHolder holder;
  ASSERT_NE(holder.client, nullptr);
  ASSERT_TRUE(holder.connect());
  ASSERT_TRUE(wait_for([&] { return accepted() != nullptr; }, 5000));
  gds *g = accepted();
  rs_dtls_end_unadmitted(b, read_before);
  EXPECT_EQ(accepted(), g);
  EXPECT_FALSE(logged("sent no accepted passphrase")) << log.text();
}
}  // namespace
