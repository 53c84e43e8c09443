// The mesh rules, case by case: what comes back, what an announcement takes
// over, where a message may go, which of two links to one router carries the
// traffic; the map, and the trees every router computes from it.
#include "core/rs_mesh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/gds.h"

namespace {

constexpr auto I = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
constexpr auto P = static_cast<uint32_t>(GDS_TYPE_NON_SECURE);
constexpr auto S = static_cast<uint32_t>(GDS_TYPE_SECURE);
constexpr uint32_t HOST = 0xC0000201;

TEST(MeshRules, WhatComesBack) {
  struct Case {
    const char *name;
    bool addressed;
    rs_mesh_origin origin;
    bool back;
  };
  const Case cases[] = {
      {"a local participant's message from a peer", false, {true, I, 0}, true},
      {"the same, addressed to one participant", true, {true, I, 0}, false},
      {"a peer's participant", false, {true, P, HOST}, false},
      {"an unknown participant", false, {}, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_comes_back(k.addressed, k.origin), k.back);
  }
}

// What a link we learn nothing from may say of a participant learnt over a
// secure link: nothing.
TEST(MeshRules, WhatIsForged) {
  struct Case {
    const char *name;
    rs_mesh_origin origin;
    bool origin_is_src;
    bool src_learns;
    bool forged;
  };
  const Case cases[] = {
      {"a secure participant from a stranger", {true, S, HOST}, false, false, true},
      {"a secure participant from a configured bridge (a detour)", {true, S, HOST}, false, true, false},
      {"a secure participant from its own link", {true, S, HOST}, true, false, false},
      {"a plain participant from a stranger (one-sided naming)", {true, P, HOST}, false, false, false},
      {"a participant known nowhere", {}, false, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_forged(k.origin, k.origin_is_src, k.src_learns), k.forged);
  }
}

TEST(MeshRules, WhatAnAnnouncementTakesOver) {
  struct Case {
    const char *name;
    uint32_t home;
    uint32_t by;
    bool by_learns;
    bool by_tree;
    bool takes;
  };
  const Case cases[] = {
      {"plain to plain", P, P, true, true, true},
      {"plain to secure", P, S, true, true, true},
      {"secure to plain", S, P, true, true, false},
      {"secure both", S, S, true, true, true},
      {"a local participant", I, P, true, true, false},
      {"from the local network", P, I, true, true, false},
      // Anybody can send a plain datagram naming any participant.
      {"a plain copy over a link no bridge names", P, P, false, true, false},
      // Before the map places this router every copy is let through.
      {"a copy the tree did not name", P, P, true, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_takes_over(k.home, k.by, k.by_learns, k.by_tree), k.takes);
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
    bool eligible;
  };
  constexpr uint32_t last = RS_MESH_MAX_HOPS - 2;  // the last count that still goes on
  const Case cases[] = {
      {"local to a peer", I, P, false, false, false, 0, true},
      {"local to the local network", I, I, false, true, false, 0, false},
      {"a peer's to the local network", P, I, false, false, false, 0, true},
      {"a peer's back to it", P, P, true, false, true, 0, false},
      {"a peer's, addressed back to it", P, P, true, true, true, 0, true},
      {"a peer's to another, routed end to end", P, S, false, false, true, 0, true},
      {"a peer's to another, not routed end to end", P, P, false, false, false, 0, false},
      {"passed on once already: to another peer", P, P, false, false, true, 1, true},
      {"passed on once already, not back to its source", P, P, true, false, true, 1, false},
      {"passed on once already, addressed to another peer", S, P, false, true, true, 1, true},
      {"passed on up to the bound: once more", P, P, false, false, true, last, true},
      {"at the bound: no further peer", P, S, false, false, true, last + 1, false},
      {"at the bound: still the local network", P, I, false, false, true, last + 1, true},
      {"an earlier mark's count: the local network only", P, P, false, false, true, 0x4c, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rs_mesh_eligible(k.src, k.to, k.to_src, k.addressed, k.e2e, k.hops), k.eligible);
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


// Routers named by one letter; their prefixes sort as the letters do.
struct named {
  uint8_t p[12] = {};
  explicit named(char c) { p[0] = static_cast<uint8_t>(c); }
};

// A map from "A:BD B:AC ...": each router's entry and the links it names,
// as the router with the first entry knows it.
rs_mesh_map map_of(const std::string &text) {
  rs_mesh_map m;
  bool first = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    rs_mesh_entry e{};
    memcpy(e.router, named(word[0]).p, 12);
    e.seq = 1;
    for (size_t i = 2; i < word.size(); i++) memcpy(e.links[e.count++], named(word[i]).p, 12);
    if (first) {
      rs_mesh_map_init(&m, e.router, 1);
      std::vector<uint8_t> links(12 * e.count);
      if (e.count > 0) memcpy(links.data(), e.links, links.size());
      rs_mesh_map_set_own(&m, links.data(), e.count);
      first = false;
    } else {
      EXPECT_EQ(rs_mesh_map_learn(&m, e, 0), rs_mesh_learnt::newer);
    }
  }
  return m;
}

// The view a router (the map's first entry) has of the tree from origin.
rs_mesh_view view_of(const rs_mesh_map &m, char origin) {
  rs_mesh_view v;
  rs_mesh_graph_build(m, &v.graph);
  v.self = rs_mesh_graph_find(v.graph, m.entries[0].router);
  v.origin = rs_mesh_graph_find(v.graph, named(origin).p);
  rs_mesh_tree_build(v.graph, v.origin, &v.tree);
  return v;
}

std::string letters(const rs_mesh_graph &g, uint64_t set) {
  std::string r;
  for (uint32_t i = 0; i < g.n; i++)
    if (set >> i & 1) r += static_cast<char>(g.node[i][0]);
  return r;
}

// Where each router takes a message from and passes it to, in the tree
// rooted at the router where it entered. Each map is as the router of its
// first entry knows it; a router with no entry is a leaf (it sends no map,
// or its entries are not learnt from where it is linked).
TEST(MeshTrees, WhereACopyComesFromAndGoesTo) {
  struct Case {
    const char *name;
    const char *map;
    char origin;
    char from;         // '-': no parent (the origin, or not reached)
    const char *to;    // the children
  };
  const Case cases[] = {
      {"chain of 3, middle", "B:AC A:B C:B", 'A', 'A', "C"},
      {"chain of 3, far end", "C:B A:B B:AC", 'A', 'B', ""},
      {"chain of 3, the origin", "A:B B:AC C:B", 'A', '-', "B"},
      {"ring of 4, opposite corner: the lower of two ways", "C:BD A:BD B:AC D:AC", 'A', 'B', ""},
      {"ring of 4, the other neighbour passes nothing on", "D:AC A:BD B:AC C:BD", 'A', 'A', ""},
      {"ring of 4, the neighbour on the lower way", "B:AC A:BD C:BD D:AC", 'A', 'A', "C"},
      {"ring of 5", "C:BD A:BE B:AC D:CE E:AD", 'A', 'B', ""},
      {"ring of 5, the other side", "D:CE A:BE B:AC C:BD E:AD", 'A', 'E', ""},
      {"ring of 5, A-B cut: the long way", "B:C A:E C:BD D:CE E:AD", 'A', 'C', ""},
      {"ring of 5, A-B cut, C passes on to B", "C:BD A:E B:C D:CE E:AD", 'A', 'D', "B"},
      {"ring of 5, B no longer names A: the link is gone", "B:C A:BE C:BD D:CE E:AD", 'A', 'C', ""},
      {"ring of 6, opposite corner", "D:CE A:BF B:AC C:BD E:DF F:AE", 'A', 'C', ""},
      {"2x3 grid, far corner: the lower way", "F:CE A:BD B:ACE C:BF D:AE E:BDF", 'A', 'C', ""},
      {"2x3 grid, the rung's far end", "E:BDF A:BD B:ACE C:BF D:AE F:CE", 'A', 'B', ""},
      {"2x3 grid, that rung cut", "E:DF A:BD B:AC C:BF D:AE F:CE", 'A', 'D', ""},
      {"chain with a bypass: the bypass", "C:AB A:BC B:AC", 'A', 'A', ""},
      {"chain with a bypass cut: along the chain", "C:B A:B B:AC", 'A', 'B', ""},
      {"full mesh of 4", "C:ABD A:BCD B:ACD D:ABC", 'A', 'A', ""},
      {"full mesh of 5", "D:ABCE A:BCDE B:ACDE C:ABDE E:ABCD", 'A', 'A', ""},
      {"full mesh of 4, A-C cut: the lower of two ways", "C:BD A:BD B:ACD D:ABC", 'A', 'B', ""},
      {"two meshes of 3 joined by C-D: across the join", "E:DF A:BC B:AC C:ABD D:CEF F:DE", 'A', 'D', ""},
      {"two meshes of 3 joined by C-D: the join passes on", "D:CEF A:BC B:AC C:ABD E:DF F:DE", 'A', 'C', "EF"},
      {"ties: the lower prefix", "D:BC A:BC B:AD C:AD", 'A', 'B', ""},
      {"a router that sends no map is a leaf: its traffic", "B:AL A:B", 'L', 'L', "A"},
      {"a router that sends no map: beyond its neighbour", "A:B B:AL", 'L', 'B', ""},
      {"a router that sends no map gets the traffic", "B:AL A:B", 'A', 'A', "L"},
      {"a leaf is no way through", "B:AL A:BL C:L", 'A', 'A', ""},
      {"a leaf is no way through, also on the shortest way", "C:DL A:BL B:AD D:BC", 'A', 'D', ""},
      {"one-sided naming: C learns no entry", "C:AB", 'A', 'A', "B"},
      {"one-sided naming, B learns C's", "B:AC C:AB", 'A', 'A', ""},
      {"one-sided naming, A-B cut", "B:C C:AB", 'A', 'C', ""},
      {"an origin the map does not hold", "B:AC A:B C:B", 'X', '-', ""},
      {"an origin not reached", "B:A A:B C:D D:C", 'C', '-', ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const rs_mesh_map m = map_of(k.map);
    const rs_mesh_view v = view_of(m, k.origin);
    const int up = v.self >= 0 && v.origin >= 0 ? v.tree.parent[v.self] : -1;
    EXPECT_EQ(up >= 0 ? static_cast<char>(v.graph.node[up][0]) : '-', k.from);
    EXPECT_EQ(letters(v.graph, rs_mesh_tree_children(v.tree, v.graph, v.self)), k.to);
    if (k.from != '-') {
      EXPECT_TRUE(rs_mesh_view_takes_from(v, named(k.from).p));
      EXPECT_FALSE(rs_mesh_view_takes_from(v, named('Z').p));
    }
    for (const char *c = k.to; *c != 0; c++) EXPECT_TRUE(rs_mesh_view_passes_to(v, named(*c).p));
  }
}

// When a router goes, its neighbours drop it from their entries; its own
// last entry lingers until it ages out, but a link counts only when both
// ends name it: no way leads to it, and nothing of it is passed on (in a
// triangle R-B-C, B and C never take each other as the way to R).
TEST(MeshTrees, ARouterGoneIsNoWayAnywhere) {
  const char *maps[] = {"B:C R:BC C:B", "C:B R:BC B:C"};
  for (const char *text : maps) {
    SCOPED_TRACE(text);
    const rs_mesh_map m = map_of(text);
    const rs_mesh_view from_self = view_of(m, static_cast<char>(m.entries[0].router[0]));
    EXPECT_EQ(rs_mesh_view_toward(from_self, named('R').p), nullptr);
    const rs_mesh_view from_r = view_of(m, 'R');
    EXPECT_EQ(rs_mesh_tree_children(from_r.tree, from_r.graph, from_r.self), 0u);
    EXPECT_FALSE(rs_mesh_view_passes_to(from_r, named('B').p));
    EXPECT_FALSE(rs_mesh_view_passes_to(from_r, named('C').p));
  }
}

// Which neighbour a message from origin goes to on its way toward the
// router of the participant it names: down the tree rooted at its origin,
// none when the target hangs below another router or is not reached.
TEST(MeshTrees, TheWayTowardARouter) {
  struct Case {
    const char *name;
    const char *map;  // as the router of its first entry knows it
    char origin;
    char target;
    char via;  // '-': none
  };
  const Case cases[] = {
      {"chain of 3, from the origin", "A:B B:AC C:B", 'A', 'C', 'B'},
      {"chain of 3, the middle", "B:AC A:B C:B", 'A', 'C', 'C'},
      {"chain of 3, back toward the origin: it is above", "B:AC A:B C:B", 'C', 'A', 'A'},
      {"chain of 3, the far end: nothing below", "C:B A:B B:AC", 'A', 'B', '-'},
      {"ring of 4, the opposite corner by the lower way", "A:BD B:AC C:BD D:AC", 'A', 'C', 'B'},
      {"ring of 4, the other neighbour does not pass it round", "D:AC A:BD B:AC C:BD", 'A', 'C', '-'},
      {"ring of 5, A-B cut: the long way", "A:E B:C C:BD D:CE E:AD", 'A', 'B', 'E'},
      {"ring of 5, A-B cut, half way", "D:CE A:E B:C C:BD E:AD", 'A', 'B', 'C'},
      {"2x3 grid, far corner", "A:BD B:ACE C:BF D:AE E:BDF F:CE", 'A', 'F', 'B'},
      {"2x3 grid, B-C cut: round by E", "B:AE A:BD C:F D:AE E:BDF F:CE", 'A', 'F', 'E'},
      {"a router that sends no map, reached through its neighbour", "A:B B:AL", 'A', 'L', 'B'},
      {"full mesh of 4: straight there", "A:BCD B:ACD C:ABD D:ABC", 'A', 'D', 'D'},
      {"full mesh of 4, from B: not round by this one", "A:BCD B:ACD C:ABD D:ABC", 'B', 'D', '-'},
      {"two meshes of 3 joined by C-D: toward the join", "A:BC B:AC C:ABD D:CEF E:DF F:DE", 'A', 'F', 'C'},
      {"a target not reached", "A:B B:A C:D D:C", 'A', 'C', '-'},
      {"a target the map does not hold", "A:B B:A", 'A', 'X', '-'},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const rs_mesh_view v = view_of(map_of(k.map), k.origin);
    const uint8_t *via = rs_mesh_view_toward(v, named(k.target).p);
    EXPECT_EQ(via != nullptr ? static_cast<char>(via[0]) : '-', k.via);
  }
}

// One router's map and trees, from "A:BD B:AC ...": its own entry first.
struct own_mesh {
  rs_mesh *m;
  explicit own_mesh(const std::string &text) : m(nullptr) {
    const rs_mesh_map map = map_of(text);
    m = rs_mesh_create(map.entries[0].router);
    rs_mesh_entry own;
    std::vector<uint8_t> links(12 * map.entries[0].count + 1);
    memcpy(links.data(), map.entries[0].links, 12 * map.entries[0].count);
    rs_mesh_set_own(m, links.data(), map.entries[0].count, &own);
    for (uint32_t i = 1; i < map.count; i++) EXPECT_EQ(rs_mesh_learn(m, map.entries[i]), rs_mesh_learnt::newer);
  }
  ~own_mesh() { rs_mesh_destroy(m); }
  own_mesh(const own_mesh &) = delete;
  own_mesh &operator=(const own_mesh &) = delete;
};

// Nothing bounces or circles while the routers' maps disagree (an entry on
// its way, a router gone): each router, with the map it has, takes a copy
// only from its parent in the tree rooted where the message entered and
// passes it only down that tree. In a triangle R-B-C whose R has gone, B
// and C never send what is addressed to R's participants back and forth
// (before the map they did, until the hop bound, for the rest of the
// lease). Each case walks one message from router to router: those that
// took it, in order, each once.
TEST(MeshTrees, NothingBouncesWhileTheMapsDisagree) {
  struct Case {
    const char *name;
    std::vector<const char *> maps;  // each router's own, its entry first
    char origin;
    char target;       // 0: to every router (discovery)
    const char *took;  // the routers that took it, the origin first
  };
  const Case cases[] = {
      {"triangle, R gone, both entries known", {"B:C C:B R:BC", "C:B B:C R:BC"}, 'B', 'R', "B"},
      {"triangle, R gone, B's and C's new entries crossing", {"B:C C:BR R:BC", "C:B B:CR R:BC"}, 'B', 'R', "BC"},
      {"the same from C", {"B:C C:BR R:BC", "C:B B:CR R:BC"}, 'C', 'R', "CB"},
      {"triangle, R gone, C has not seen it yet", {"B:C C:BR R:BC", "C:BR B:CR R:BC"}, 'B', 'R', "BC"},
      {"triangle, R gone, C has not seen it yet, from C", {"B:C C:BR R:BC", "C:BR B:CR R:BC"}, 'C', 'R', "C"},
      {"ring of 4, A-B cut, known at A and B only",
       {"A:D B:C C:BD D:AC", "B:C A:D C:BD D:AC", "C:BD A:BD B:AC D:AC", "D:AC A:BD B:AC C:BD"},
       'A',
       0,
       "AD"},
      {"ring of 4, A-B cut, known everywhere",
       {"A:D B:C C:BD D:AC", "B:C A:D C:BD D:AC", "C:BD A:D B:C D:AC", "D:AC A:D B:C C:BD"},
       'A',
       0,
       "ADCB"},
      {"ring of 4, A-B heals, known at A and B only",
       {"A:BD B:AC C:BD D:AC", "B:AC A:BD C:BD D:AC", "C:BD A:D B:C D:AC", "D:AC A:D B:C C:BD"},
       'A',
       0,
       "ABDC"},
      {"ring of 4, A-B cut, toward C, known at A and B only",
       {"A:D B:C C:BD D:AC", "B:C A:D C:BD D:AC", "C:BD A:BD B:AC D:AC", "D:AC A:BD B:AC C:BD"},
       'A',
       'C',
       "AD"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<own_mesh>> routers;
    for (const char *text : k.maps) routers.push_back(std::make_unique<own_mesh>(text));
    const auto at = [&](char r) -> rs_mesh * {
      for (size_t i = 0; i < routers.size(); i++)
        if (k.maps[i][0] == r) return routers[i]->m;
      return nullptr;  // gone, or the target's own
    };
    std::string took;
    struct hop {
      char to;
      char from;  // 0: the origin's own network
    };
    std::vector<hop> next{{k.origin, 0}};
    for (uint32_t crossed = 0; !next.empty() && crossed <= RS_MESH_MAX_HOPS; crossed++) {
      std::vector<hop> later;
      for (const hop &h : next) {
        rs_mesh *m = at(h.to);
        if (m == nullptr) continue;
        rs_mesh_view v;
        rs_mesh_view_of(m, h.from != 0 ? named(k.origin).p : nullptr, h.from != 0 ? named(h.from).p : nullptr, &v);
        if (h.from != 0 && !rs_mesh_view_takes_from(v, named(h.from).p)) continue;
        took += h.to;
        if (k.target != 0) {
          if (const uint8_t *via = rs_mesh_view_toward(v, named(k.target).p))
            later.push_back({static_cast<char>(via[0]), h.to});
          continue;
        }
        const std::string kids = letters(v.graph, rs_mesh_tree_children(v.tree, v.graph, v.self));
        for (char c : kids) later.push_back({c, h.to});
      }
      next = later;
    }
    EXPECT_TRUE(next.empty()) << "still going after the hop bound";
    EXPECT_EQ(took, k.took);
  }
}

// Every router computes the same tree from the same map: what one takes
// from a neighbour is what that neighbour passes to it, and each router
// takes each message once.
TEST(MeshTrees, EveryRouterAgrees) {
  const char *maps[] = {
      "A:BE B:AC C:BD D:CE E:AD",
      "A:BD B:ACE C:BF D:AE E:BDF F:CE",
      "A:BCD B:ACD C:ABD D:ABC",
      "A:BF B:AC C:BD D:CE E:DF F:AE",
      "A:BC B:ACD C:ABD D:BCE E:D",
  };
  for (const char *text : maps) {
    SCOPED_TRACE(text);
    const rs_mesh_map m = map_of(text);
    rs_mesh_graph g;
    rs_mesh_graph_build(m, &g);
    for (uint32_t root = 0; root < g.n; root++) {
      rs_mesh_tree t;
      rs_mesh_tree_build(g, static_cast<int>(root), &t);
      uint64_t taken = 0;
      for (uint32_t self = 0; self < g.n; self++) {
        const uint64_t kids = rs_mesh_tree_children(t, g, static_cast<int>(self));
        EXPECT_EQ(taken & kids, 0u);  // no router is passed a message twice
        taken |= kids;
      }
      // The origin reaches every other router over its children.
      for (uint32_t target = 0; target < g.n; target++)
        if (target != root && rs_mesh_tree_first_hop(t, static_cast<int>(root), static_cast<int>(target)) < 0)
          ADD_FAILURE() << "root " << root << " does not reach " << target;
      EXPECT_EQ(taken, ((g.n == 64 ? 0 : 1ULL << g.n) - 1) & ~(1ULL << root));
    }
  }
}

// What a received entry does to the map: a newer one replaces and is passed
// on, anything else changes nothing; what is not said again expires.
TEST(MeshMap, WhatIsLearntAndPassedOn) {
  struct Step {
    char router;
    uint32_t seq;
    const char *links;
    uint64_t at;
    rs_mesh_learnt result;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    uint64_t expire_at;  // 0: none
    uint32_t entries;    // after all, the own one included
  };
  constexpr uint64_t SEC = 1000000000ULL;
  using L = rs_mesh_learnt;
  const Case cases[] = {
      {"a new router", {{'B', 5, "A", 0, L::newer}}, 0, 2},
      {"the same again", {{'B', 5, "A", 0, L::newer}, {'B', 5, "A", SEC, L::known}}, 0, 2},
      {"an older one", {{'B', 5, "A", 0, L::newer}, {'B', 4, "AC", SEC, L::known}}, 0, 2},
      {"a newer one", {{'B', 5, "A", 0, L::newer}, {'B', 6, "AC", SEC, L::newer}}, 0, 2},
      {"past the wrap of the number", {{'B', 0xFFFFFFFFu, "A", 0, L::newer}, {'B', 1, "A", SEC, L::newer}}, 0, 2},
      {"an entry naming this router", {{'A', 99, "B", 0, L::known}}, 0, 1},
      {"not said again: gone", {{'B', 5, "A", 0, L::newer}}, RS_MESH_AGE_NS, 1},
      {"said again in time: kept",
       {{'B', 5, "A", 0, L::newer}, {'B', 6, "A", RS_MESH_AGE_NS - SEC, L::newer}},
       RS_MESH_AGE_NS,
       2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_mesh_map m;
    rs_mesh_map_init(&m, named('A').p, 1);
    for (const Step &st : k.steps) {
      rs_mesh_entry e{};
      memcpy(e.router, named(st.router).p, 12);
      e.seq = st.seq;
      for (const char *c = st.links; *c != 0; c++) memcpy(e.links[e.count++], named(*c).p, 12);
      EXPECT_EQ(rs_mesh_map_learn(&m, e, st.at), st.result);
    }
    if (k.expire_at != 0) rs_mesh_map_expire(&m, k.expire_at);
    EXPECT_EQ(m.count, k.entries);
  }
  // A full map takes no more routers.
  rs_mesh_map m;
  rs_mesh_map_init(&m, named('A').p, 1);
  for (uint32_t i = 1; i < RS_MESH_MAX_ROUTERS; i++) {
    rs_mesh_entry e{};
    e.router[1] = static_cast<uint8_t>(i);
    e.seq = 1;
    EXPECT_EQ(rs_mesh_map_learn(&m, e, 0), rs_mesh_learnt::newer);
  }
  rs_mesh_entry one_more{};
  one_more.router[2] = 1;
  EXPECT_EQ(rs_mesh_map_learn(&m, one_more, 0), rs_mesh_learnt::refused);
}

// The own entry: sent when its links change (a new number), not when the
// same links are set again.
TEST(MeshMap, TheOwnEntry) {
  rs_mesh_map m;
  rs_mesh_map_init(&m, named('A').p, 7);
  const named b('B'), c('C');
  uint8_t two[24];
  memcpy(two, b.p, 12);
  memcpy(two + 12, c.p, 12);
  EXPECT_TRUE(rs_mesh_map_set_own(&m, two, 2));
  EXPECT_EQ(m.entries[0].seq, 8u);
  EXPECT_FALSE(rs_mesh_map_set_own(&m, two, 2));
  uint8_t swapped[24];
  memcpy(swapped, c.p, 12);
  memcpy(swapped + 12, b.p, 12);
  EXPECT_FALSE(rs_mesh_map_set_own(&m, swapped, 2));
  EXPECT_TRUE(rs_mesh_map_set_own(&m, two, 1));
  EXPECT_EQ(m.entries[0].seq, 9u);
  EXPECT_EQ(m.entries[0].count, 1u);
}

// An entry on the wire, whole or cut short.
TEST(MeshMap, EntryOnTheWire) {
  rs_mesh_entry e{};
  memcpy(e.router, named('R').p, 12);
  e.seq = 0x01020304;
  e.count = 3;
  for (uint32_t i = 0; i < 3; i++) memcpy(e.links[i], named(static_cast<char>('A' + i)).p, 12);
  uint8_t buf[rs_mesh_entry_size(RS_MESH_MAX_LINKS)];
  const uint32_t n = rs_mesh_entry_write(e, buf);
  ASSERT_EQ(n, rs_mesh_entry_size(3));
  rs_mesh_entry back{};
  ASSERT_TRUE(rs_mesh_entry_read(buf, n, &back));
  EXPECT_EQ(back.seq, e.seq);
  EXPECT_EQ(back.count, 3u);
  EXPECT_EQ(memcmp(back.links, e.links, 36), 0);
  EXPECT_FALSE(rs_mesh_entry_read(buf, n - 1, &back));
  buf[16] = RS_MESH_MAX_LINKS + 1;
  EXPECT_FALSE(rs_mesh_entry_read(buf, sizeof buf, &back));
}

// What the map costs with 8 routers (500 participants per site change
// nothing: the map names routers only). Each entry crosses each link at most
// once each way per refresh; with the hellos (a request and an answer each
// way every second) a quiet link stays near 6 datagrams a second.
TEST(MeshMap, WhatTheMapCosts) {
  struct Case {
    const char *name;
    uint32_t links;  // of each router
    double most_bytes_per_s;
  };
  const Case cases[] = {
      {"a ring of 8", 2, 140},
      {"3 links each", 3, 230},
      {"a full mesh of 8", 7, 715},
  };
  constexpr uint32_t routers = 8;
  constexpr double refresh_s = RS_MESH_REFRESH_NS / 1e9;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    rs_mesh_entry e{};
    e.count = k.links;
    uint8_t body[rs_mesh_entry_size(RS_MESH_MAX_LINKS)];
    // The magic, the header, the entry, the byte that may ask for the whole
    // map and the proof trailer, then UDP and IPv4: prefixes do not shrink,
    // and LZ4 adds two bytes to a block of this size that it cannot shrink.
    const uint32_t datagram = 6 + 17 + rs_mesh_entry_write(e, body) + 1 + GDS_PROOF_LEN + 2 + 8 + 20;
    const double sent_per_s = routers * k.links / refresh_s;  // every entry to every link, once
    EXPECT_LE(sent_per_s * datagram, k.most_bytes_per_s);
    const double per_link_per_s = 2 * routers / refresh_s + 4;
    EXPECT_LE(per_link_per_s, 6.0);
    RecordProperty(std::string("bytes_per_s_") + std::to_string(k.links), static_cast<int>(sent_per_s * datagram));
  }
}

}  // namespace
