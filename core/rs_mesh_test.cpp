// The mesh rules, case by case: what comes back, what comes round, what an
// announcement takes over, where a message may go, what peers tell and for
// how long, and which of two links to one router carries the traffic.
#include "core/rs_mesh.h"

#include <gtest/gtest.h>

#include <vector>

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
    bool by_learns;
    bool takes;
  };
  const Case cases[] = {
      {"own router's copy, learnt relayed", P, true, P, false, true, true},
      {"own router's copy, learnt first-hand", P, false, P, false, true, false},
      {"a relayed copy", P, true, P, true, true, false},
      {"secure own router from a plain relay", P, true, S, false, true, true},
      {"plain copy from a secure relay", S, true, P, false, true, false},
      {"secure both", S, true, S, false, true, true},
      {"a local participant", I, true, P, false, true, false},
      {"from the local network", P, true, I, false, true, false},
      // Anybody can send a plain datagram naming any participant.
      {"a plain copy over a link no bridge names", P, true, P, false, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_takes_over(k.home, k.home_relayed, k.by, k.by_relayed, k.by_learns), k.takes);
  }
}

TEST(MeshRules, WhatComesRoundAndIsDropped) {
  struct Case {
    const char *name;
    rs_mesh_origin origin;
    bool origin_is_src;
    uint32_t src_type;
    uint32_t src_addr;
    bool src_learns;
    bool announces;
    bool relayed;
    bool addressed;
    bool participant_writer;
    bool dropped;
  };
  const rs_mesh_origin unknown{}, first_hand{true, P, HOST, false}, relayed{true, P, HOST, true};
  const Case cases[] = {
      {"unknown participant: a disposal after its removal", unknown, false, P, OTHER_HOST, true, false, true, false,
       true, false},
      {"from the peer it was learnt through", first_hand, true, P, HOST, true, false, false, false, false, false},
      {"user data from another peer", first_hand, false, P, OTHER_HOST, true, false, false, false, false, true},
      {"addressed user data from another peer", first_hand, false, P, OTHER_HOST, true, false, false, true, false,
       false},
      {"addressed announcement from another peer", first_hand, false, P, OTHER_HOST, true, true, false, true, true,
       true},
      {"another plain link we learn from at the same address: another router", first_hand, false, P, HOST, true,
       false, false, false, false, true},
      {"another secure link of the same peer host", {true, S, HOST, false}, false, S, HOST, true, false, false, false,
       false, false},
      {"another port of the same host, no bridge named", first_hand, false, P, HOST, false, false, false, false,
       false, true},
      {"the same host in the other channel", first_hand, false, S, HOST, true, false, false, false, false, true},
      {"own router's announcement, learnt relayed", relayed, false, P, OTHER_HOST, true, true, false, false, true,
       false},
      {"own router's announcement over a link no bridge names", relayed, false, P, OTHER_HOST, false, true, false,
       false, true, true},
      {"own router's disposal, learnt relayed", relayed, false, P, OTHER_HOST, true, false, false, false, true, true},
      {"a relayed announcement, learnt relayed", relayed, false, P, OTHER_HOST, true, true, true, false, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bool round = rs_mesh_comes_round(k.origin, k.origin_is_src, k.src_type, k.src_addr, k.src_learns,
                                           k.announces, k.relayed);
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
    uint32_t hops;
    bool origin_known;
    bool eligible;
  };
  constexpr uint32_t last = RS_MESH_MAX_HOPS - 2;  // the last count that still goes on
  const Case cases[] = {
      {"local to a peer", I, P, false, false, false, 0, true, true},
      {"local to the local network", I, I, false, true, false, 0, true, false},
      {"a peer's to the local network", P, I, false, false, false, 0, true, true},
      {"a peer's back to it", P, P, true, false, true, 0, true, false},
      {"a peer's, addressed back to it", P, P, true, true, true, 0, true, true},
      {"a peer's to another, routed end to end", P, S, false, false, true, 0, true, true},
      {"a peer's to another, not routed end to end", P, P, false, false, false, 0, true, false},
      {"passed on once already: to another peer", P, P, false, false, true, 1, true, true},
      {"passed on once already, not back to its source", P, P, true, false, true, 1, true, false},
      {"passed on once already, addressed to another peer", S, P, false, true, true, 1, true, true},
      {"passed on up to the bound: once more", P, P, false, false, true, last, true, true},
      {"at the bound: no further peer", P, S, false, false, true, last + 1, true, false},
      {"at the bound: still the local network", P, I, false, false, true, last + 1, true, true},
      {"an earlier mark's count: the local network only", P, P, false, false, true, 0x4c, true, false},
      {"passed on, of a writer known nowhere: no further peer", P, P, false, false, true, 1, false, false},
      {"passed on, of a writer known nowhere: the local network", P, I, false, false, true, 1, false, true},
      {"passed on, addressed, of a writer known nowhere", P, P, false, true, true, 1, false, true},
      {"from its origin router, of a writer known nowhere", P, P, false, false, true, 0, false, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_eligible(k.src, k.to, k.to_src, k.addressed, k.e2e, k.hops, k.origin_known), k.eligible);
  }
}

// What a link tells is learnt from secure links and from configured plain
// bridges at their configured address only.
TEST(MeshRules, WhoIsLearntFrom) {
  EXPECT_TRUE(rs_mesh_learns_from(S, false));
  EXPECT_TRUE(rs_mesh_learns_from(P, true));
  EXPECT_FALSE(rs_mesh_learns_from(P, false));
  EXPECT_FALSE(rs_mesh_learns_from(I, true));
}

constexpr uint64_t SEC = 1000000000ULL;
constexpr uint64_t HOME = 1, SPOKE = 2, STRANGER = 3, OTHER = 4;

// Which peers get a user writer's traffic that another peer sent, and where
// a participant's traffic goes when its link falls silent; each row a
// participant's record after what it was told, looked at some time later.
TEST(MeshRules, WhatPeersTellAndHowLongItHolds) {
  struct Tell {
    enum { spare, wanted } what;
    uint64_t by;
    bool learns;
  };
  struct Case {
    const char *name;
    std::vector<Tell> told;  // at time 10 s
    uint64_t after;          // ns later
    uint64_t peer;           // the peer looked at
    bool peer_speaks;        // it sent a routes message lately
    bool builtin;
    bool home_live;
    bool offered;
    uint64_t moves_to;
  };
  const Case cases[] = {
      {"a peer that asked for it", {{Tell::wanted, SPOKE, true}}, SEC, SPOKE, true, false, true, true, 0},
      {"a peer that asks for others only", {}, SEC, SPOKE, true, false, true, false, 0},
      {"discovery traffic goes all the same", {}, SEC, SPOKE, true, true, true, true, 0},
      {"a peer that speaks no routes gets all", {}, SEC, SPOKE, false, false, true, true, 0},
      {"what a peer asked for lapses unless asked again", {{Tell::wanted, SPOKE, true}}, RS_MESH_ROUTES_NS, SPOKE,
       true, false, true, false, 0},
      {"a stranger's routes are not learnt", {{Tell::wanted, STRANGER, false}}, SEC, STRANGER, true, false, true,
       false, 0},
      // A forged marked announcement from a configured spoke's address (it
      // hears the writer's router first-hand, says the mark) takes nothing
      // from the spoke, which asked for the writer's traffic.
      {"a forged mark from a configured spoke's address",
       {{Tell::wanted, SPOKE, true}, {Tell::spare, SPOKE, true}}, SEC, SPOKE, true, false, true, true, 0},
      {"that spare path while the home link lives", {{Tell::spare, SPOKE, true}}, SEC, SPOKE, true, false, true,
       false, 0},
      {"a spare path once the home link fell silent", {{Tell::spare, SPOKE, true}}, SEC, SPOKE, true, false, false,
       false, SPOKE},
      {"a spare path past its expiry", {{Tell::spare, SPOKE, true}}, RS_MESH_SPARE_NS, SPOKE, true, false, false,
       false, 0},
      {"a stranger's mark shows no spare path", {{Tell::spare, STRANGER, false}}, SEC, STRANGER, true, false, false,
       false, 0},
      {"the home link itself is no spare path", {{Tell::spare, HOME, true}}, SEC, HOME, true, false, false, false, 0},
      {"more peers ask than there are slots: all get it",
       {{Tell::wanted, 10, true}, {Tell::wanted, 11, true}, {Tell::wanted, 12, true}, {Tell::wanted, 13, true},
        {Tell::wanted, 14, true}, {Tell::wanted, 15, true}, {Tell::wanted, 16, true}, {Tell::wanted, 17, true},
        {Tell::wanted, 18, true}},
       SEC, OTHER, true, false, true, true, 0},
  };
  const uint64_t t0 = 10 * SEC;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_mesh_paths p;
    for (const Tell &t : k.told) {
      if (t.what == Tell::spare)
        p.note_spare(t.by, t.learns, t0);
      else
        p.note_wanted(t.by, t.learns, t0);
    }
    const uint64_t now = t0 + k.after;
    const uint64_t routes_until = k.peer_speaks ? now + SEC : 0;
    EXPECT_EQ(rs_mesh_offers(p, k.peer, routes_until, k.builtin, now), k.offered);
    EXPECT_EQ(p.spare_for(HOME, k.home_live, now), k.moves_to);
  }
}

// A user writer's message goes where a reader of its topic is reached, and
// to a peer that asked for its participant: in a ring that peer's router
// may have learnt the reader one way and take the writer's traffic the other.
TEST(MeshRules, WhoGetsAUserWritersMessage) {
  struct Case {
    const char *name;
    bool builtin;
    bool topic_reader;
    bool asked;
    bool gets;
  };
  const Case cases[] = {
      {"builtin traffic", true, false, false, true},
      {"a reader of its topic is reached there", false, true, false, true},
      {"the peer asked for its participant", false, false, true, true},
      {"neither", false, false, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_reads(k.builtin, k.topic_reader, k.asked), k.gets);
  }
  // A router another peer asked asks in turn, until the request lapses.
  rs_mesh_paths p;
  EXPECT_FALSE(p.wanted_by_any(SEC));
  p.note_wanted(SPOKE, true, SEC);
  EXPECT_TRUE(p.wanted_by_any(2 * SEC));
  EXPECT_FALSE(p.wanted_by_any(SEC + RS_MESH_ROUTES_NS));
}

// Both ends of two links between routers A (lower prefix) and B pick the
// same connection, and a plain link no bridge names (anybody's hello can
// name a prefix) takes nothing over.
TEST(MeshRules, WhichOfTwoLinksToOneRouterCarriesTheTraffic) {
  struct Case {
    const char *name;
    rs_mesh_link a;
    rs_mesh_link b;
    bool own_lower;
    bool a_wins;
  };
  const Case cases[] = {
      {"secure, at the lower router: its own bridge", {S, true, true, 9, true}, {S, false, true, 1, true}, true,
       true},
      {"secure, at the higher router: the lower's", {S, true, true, 1, true}, {S, false, true, 9, true}, false,
       false},
      {"a live link beats a silent one", {S, false, true, 9, true}, {S, true, false, 1, true}, true, true},
      {"secure beats plain", {S, false, true, 9, true}, {P, true, true, 1, true}, true, true},
      {"plain: the configured bridge", {P, false, true, 1, true}, {P, true, true, 9, true}, false, false},
      {"plain: the configured bridge, at the lower router too", {P, false, true, 1, true}, {P, true, true, 9, true},
       true, false},
      {"otherwise the lower key", {P, false, true, 1, true}, {P, false, true, 9, true}, true, true},
      {"a stranger's plain link against a secure one silent for 3 s", {P, false, true, 1, false},
       {S, true, false, 9, true}, true, false},
      {"a stranger's plain link against a configured bridge silent for 3 s", {P, false, true, 1, false},
       {P, true, false, 9, true}, true, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_link_beats(k.a, k.b, k.own_lower), k.a_wins);
    EXPECT_EQ(rs_mesh_link_beats(k.b, k.a, k.own_lower), !k.a_wins);
  }
}

// The links that lose the choice and are set aside, offered nothing, their
// participants handed to the chosen one.
TEST(MeshRules, WhichLinkStandsBy) {
  struct Case {
    const char *name;
    rs_mesh_link chosen;
    bool aside;  // a link that lost to it
  };
  const Case cases[] = {
      {"beside a secure link", {S, true, true, 1, true}, true},
      {"beside a configured bridge", {P, true, true, 9, true}, true},
      // Two links no bridge names: a live unconfigured peer, and the link a
      // stranger's hello opened naming that peer's router from a lower
      // address. Neither is put aside.
      {"beside a link no bridge names", {P, false, true, 1, false}, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_stands_by(false, k.chosen), k.aside);
    EXPECT_FALSE(rs_mesh_stands_by(true, k.chosen));
  }
}

}  // namespace
