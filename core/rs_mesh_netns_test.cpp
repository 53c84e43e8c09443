// The map's exchange over a link that starts to count, against a running
// service and UDP peers standing in for configured bridges' routers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/core_test_util.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "router/conf.h"

namespace {

using core_test::CoreNetns;
using core_test::kIfAddr;
using core_test::UdpPeer;
using bytes = std::vector<uint8_t>;

constexpr uint16_t kPorts[] = {7391, 7392, 7393};
constexpr uint8_t kFar[3][12] = {{'R', 'S', 10, 77, 0, 9, 0x1c, 0x84, 1, 1, 1, 0xff},
                                 {'R', 'S', 10, 77, 0, 9, 0x1c, 0x84, 2, 2, 2, 0xff},
                                 {'R', 'S', 10, 77, 0, 9, 0x1c, 0x84, 3, 3, 3, 0xff}};

struct MapExchange : CoreNetns {
  // An inter-router message from router `from`, as a peer that got this
  // router's challenge for port sends it (echoes: with the proof that it
  // receives there), compressed.
  bytes rsmsg(uint8_t type, const uint8_t *from, const bytes &body, uint16_t total, uint16_t port, bool echoes) const {
    return core_test::keldra(core_test::with_proof(s, core_test::rsmsg(type, from, body, total), kIfAddr, port, echoes));
  }
  int feed(const bytes &d, uint16_t port) {
    bytes copy(d);
    return rs_process_traffic(s, true, copy.data(), static_cast<int64_t>(copy.size()), kIfAddr, port);
  }
  // Router r's entry naming this router, sent from port.
  int send_entry(int r, uint32_t seq, bool echoes, bool asks = false) {
    rs_mesh_entry e{};
    memcpy(e.router, kFar[r], 12);
    e.seq = seq;
    memcpy(e.links[e.count++], s->guid_prefix, 12);
    bytes body(rs_mesh_entry_size(1) + 1);
    const uint32_t n = rs_mesh_entry_write(e, body.data());
    body[n] = asks ? RSMSG_MAP_ASKS : 0;
    return feed(rsmsg(RSMSG_TYPE_MAP, kFar[r], body, static_cast<uint16_t>(RSMSG_HEADER_LEN + n + 1), kPorts[r], echoes),
                kPorts[r]);
  }
  // The peer at port answers this router's hello, echoing its challenge.
  int prove(int r) {
    return feed(rsmsg(RSMSG_TYPE_HELLO_RES, kFar[r], bytes{'f', 'a', 'r'}, RSMSG_NAME_LEN, kPorts[r], true), kPorts[r]);
  }
  bool holds(int r) {
    rs_mesh_entry all[RS_MESH_MAX_ROUTERS];
    const uint32_t n = rs_mesh_entries(s->mesh, all, RS_MESH_MAX_ROUTERS);
    for (uint32_t i = 0; i < n; i++)
      if (memcmp(all[i].router, kFar[r], 12) == 0) return true;
    return false;
  }
  // The routers whose entries this router's map holds.
  std::set<std::string> known() {
    rs_mesh_entry all[RS_MESH_MAX_ROUTERS];
    const uint32_t n = rs_mesh_entries(s->mesh, all, RS_MESH_MAX_ROUTERS);
    std::set<std::string> out;
    for (uint32_t i = 0; i < n; i++) out.emplace(reinterpret_cast<const char *>(all[i].router), 12);
    return out;
  }
};

// What the peer received of the map within a generous ceiling: the
// routers whose entries came, and whether one asked for its own map and
// whether one did not. Waits until every router of `want` came and the
// asking one is seen (or, asking false, a while without one).
struct Received {
  std::set<std::string> routers;
  bool asked = false;
};

Received receive_map(UdpPeer &peer, const std::set<std::string> &want, bool asking) {
  Received got;
  const uint64_t until = arch_monotime() + 10000000000ULL;
  while (arch_monotime() < until) {
    bytes m = peer.recv_rsmsg(RSMSG_TYPE_MAP, 400);
    if (m.size() >= RSMSG_HEADER_LEN + RS_MESH_ENTRY_HEAD) {
      got.routers.emplace(reinterpret_cast<const char *>(m.data() + RSMSG_HEADER_LEN), 12);
      const size_t after = RSMSG_HEADER_LEN + rs_mesh_entry_size(m[RSMSG_HEADER_LEN + 16]);
      got.asked = got.asked || (after < m.size() && m[after] == RSMSG_MAP_ASKS);
    }
    bool all = true;
    for (const std::string &r : want) all = all && got.routers.count(r) != 0;
    if (all && got.asked == asking && (asking || m.empty())) break;
  }
  return got;
}

// A configured bridge's entries that came before it proved its address are
// not learnt; once the link counts, both ends swap their whole maps at
// once: this router sends its own and asks for the peer's, and answers a
// peer that asks with its own. Before, what was dropped came again only
// with each router's refresh, 15 s on, and routers passed copies off the
// trees meanwhile.
TEST_F(MapExchange, ALinkThatStartsToCountSwapsTheWholeMap) {
  config *c = core_test::make_config();
  c->enable_E2E_routing = true;
  for (uint16_t port : kPorts) core_test::add_bridge(c, "peer", "10.77.0.2", port);
  ASSERT_NE(start(c), nullptr);
  struct Case {
    const char *name;
    bool entry_before_proof;  // the peer's entry came before its proof
    bool peer_asks;           // the peer asks first, once it proved
  };
  const Case cases[] = {
      {"its entry came before its proof", true, false},
      {"it asks once it is proven", false, true},
      {"its entry came before its proof and it asks", true, true},
  };
  for (int r = 0; r < 3; r++) {
    const Case &k = cases[r];
    SCOPED_TRACE(k.name);
    UdpPeer peer(kPorts[r]);
    ASSERT_TRUE(peer.ok());
    if (k.entry_before_proof) {
      send_entry(r, 100, false);
      EXPECT_FALSE(holds(r));
    }
    const std::set<std::string> before = known();
    ASSERT_EQ(prove(r), 0);
    gds *g = space(kIfAddr, kPorts[r]);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(gds_learns_from(g));
    // The link counts: this router's whole map goes to the peer, asking
    // for the peer's.
    const Received sent = receive_map(peer, before, true);
    EXPECT_EQ(sent.routers, before);
    EXPECT_TRUE(sent.asked);
    if (k.peer_asks) {
      // The peer's whole map, asking: learnt, and answered with this
      // router's whole map, which asks for nothing.
      ASSERT_EQ(send_entry(r, 101, true, true), 0);
      EXPECT_TRUE(holds(r));
      std::set<std::string> now = known();
      const Received answer = receive_map(peer, now, false);
      EXPECT_EQ(answer.routers, now);
      EXPECT_FALSE(answer.asked);
    } else {
      ASSERT_EQ(send_entry(r, 101, true), 0);
      EXPECT_TRUE(holds(r));
    }
  }
}

}  // namespace
