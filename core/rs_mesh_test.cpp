// The mesh rules, case by case: what comes back, what comes round, what an
// announcement takes over, where a message may go, and which of two links to
// one router carries the traffic.
#include "core/rs_mesh.h"

#include <gtest/gtest.h>

namespace {

constexpr auto I = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
constexpr auto P = static_cast<uint32_t>(GDS_TYPE_NON_SECURE);
constexpr auto S = static_cast<uint32_t>(GDS_TYPE_SECURE);
constexpr uint32_t HOST = 0xC0000201, OTHER_HOST = 0xC0000202;

TEST(MeshRules, WhatComesBack) {
  struct Case {
    const char *name;
    bool addressed;
    rs_mesh_origin origin;
    bool back;
  };
  const Case cases[] = {
      {"a local participant's message from a peer", false, {true, I, 0, false}, true},
      {"the same, addressed to one participant", true, {true, I, 0, false}, false},
      {"a peer's participant", false, {true, P, HOST, false}, false},
      {"an unknown participant", false, {}, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_comes_back(k.addressed, k.origin), k.back);
  }
}

TEST(MeshRules, WhatAnAnnouncementTakesOver) {
  struct Case {
    const char *name;
    uint32_t home;
    bool home_relayed;
    uint32_t by;
    bool by_relayed;
    bool takes;
  };
  const Case cases[] = {
      {"own router's copy, learnt relayed", P, true, P, false, true},
      {"own router's copy, learnt first-hand", P, false, P, false, false},
      {"a relayed copy", P, true, P, true, false},
      {"secure own router from a plain relay", P, true, S, false, true},
      {"plain copy from a secure relay", S, true, P, false, false},
      {"secure both", S, true, S, false, true},
      {"a local participant", I, true, P, false, false},
      {"from the local network", P, true, I, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_takes_over(k.home, k.home_relayed, k.by, k.by_relayed), k.takes);
  }
}

TEST(MeshRules, WhatComesRoundAndIsDropped) {
  struct Case {
    const char *name;
    rs_mesh_origin origin;
    bool origin_is_src;
    uint32_t src_type;
    uint32_t src_addr;
    bool announces;
    bool relayed;
    bool addressed;
    bool participant_writer;
    bool dropped;
  };
  const rs_mesh_origin unknown{}, first_hand{true, P, HOST, false}, relayed{true, P, HOST, true};
  const Case cases[] = {
      {"unknown participant: a disposal after its removal", unknown, false, P, OTHER_HOST, false, true, false, true,
       false},
      {"from the peer it was learnt through", first_hand, true, P, HOST, false, false, false, false, false},
      {"user data from another peer", first_hand, false, P, OTHER_HOST, false, false, false, false, true},
      {"addressed user data from another peer", first_hand, false, P, OTHER_HOST, false, false, true, false, false},
      {"addressed announcement from another peer", first_hand, false, P, OTHER_HOST, true, false, true, true, true},
      {"another link of the same peer host", first_hand, false, P, HOST, false, false, false, false, false},
      {"the same host in the other channel", first_hand, false, S, HOST, false, false, false, false, true},
      {"own router's announcement, learnt relayed", relayed, false, P, OTHER_HOST, true, false, false, true, false},
      {"own router's disposal, learnt relayed", relayed, false, P, OTHER_HOST, false, false, false, true, true},
      {"a relayed announcement, learnt relayed", relayed, false, P, OTHER_HOST, true, true, false, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bool round =
        rs_mesh_comes_round(k.origin, k.origin_is_src, k.src_type, k.src_addr, k.announces, k.relayed);
    EXPECT_EQ(rs_mesh_drops(round, k.addressed, k.participant_writer), k.dropped);
  }
}

TEST(MeshRules, WhereAMessageMayGo) {
  struct Case {
    const char *name;
    uint32_t src;
    uint32_t to;
    bool to_src;
    bool addressed;
    bool e2e;
    bool relayed;
    bool eligible;
  };
  const Case cases[] = {
      {"local to a peer", I, P, false, false, false, false, true},
      {"local to the local network", I, I, false, true, false, false, false},
      {"a peer's to the local network", P, I, false, false, false, false, true},
      {"a peer's back to it", P, P, true, false, true, false, false},
      {"a peer's, addressed back to it", P, P, true, true, true, false, true},
      {"a peer's to another, routed end to end", P, S, false, false, true, false, true},
      {"a peer's to another, not routed end to end", P, P, false, false, false, false, false},
      {"relayed once already: to another peer", P, P, false, false, true, true, false},
      {"relayed once already, addressed to another peer", S, P, false, true, true, true, false},
      {"relayed once already: to the local network", P, I, false, false, true, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_eligible(k.src, k.to, k.to_src, k.addressed, k.e2e, k.relayed), k.eligible);
  }
}

// Both ends of two links between routers A (lower prefix) and B pick the
// same connection, and a plain hello naming a prefix takes nothing over.
TEST(MeshRules, WhichOfTwoLinksToOneRouterCarriesTheTraffic) {
  struct Case {
    const char *name;
    rs_mesh_link a;
    rs_mesh_link b;
    bool own_lower;
    bool a_wins;
  };
  const Case cases[] = {
      {"secure, at the lower router: its own bridge", {S, true, true, 9}, {S, false, true, 1}, true, true},
      {"secure, at the higher router: the lower's", {S, true, true, 1}, {S, false, true, 9}, false, false},
      {"a live link beats a silent one", {S, false, true, 9}, {S, true, false, 1}, true, true},
      {"secure beats plain", {S, false, true, 9}, {P, true, true, 1}, true, true},
      {"plain: the configured bridge", {P, false, true, 1}, {P, true, true, 9}, false, false},
      {"plain: the configured bridge, at the lower router too", {P, false, true, 1}, {P, true, true, 9}, true,
       false},
      {"otherwise the lower key", {P, false, true, 1}, {P, false, true, 9}, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_link_beats(k.a, k.b, k.own_lower), k.a_wins);
    EXPECT_EQ(rs_mesh_link_beats(k.b, k.a, k.own_lower), !k.a_wins);
  }
}

}  // namespace
