// How a message crosses a network of routers (chains, rings, grids,
// meshes, hubs of hubs), link-state routing as OSPF and MOSPF do it:
// - The map. Each router says which routers it has a live link to (its
//   entry, with a sequence number): when that changes and every
//   RS_MESH_REFRESH_NS. Every router passes each newer entry on once to its
//   other peers; what is not said again within RS_MESH_AGE_NS is gone. An
//   entry is learnt only over a link we learn from (rs_mesh_learns_from):
//   nothing a stranger or a forged datagram says enters the map. When a
//   link starts to count (up, heard again, or its bridge proven), its two
//   ends swap their whole maps (rs_mesh_entries), as OSPF's database
//   exchange does: what either said before the other learnt from the
//   link arrives at once, not at the next refresh. A link
//   counts when both ends name it, or one does and the other sends no entry
//   (a router that speaks no map, or one we learn nothing from: a leaf, no
//   way through to others).
// - The trees. A message follows the shortest-path tree rooted at the
//   router where it entered the network (its origin), computed alike by
//   every router from the same map, ties broken by the lower prefix. A
//   router takes a copy only from its parent in that tree and passes it only
//   to its children: nothing circles and nothing crosses a link twice, also
//   while the map changes (the hop bound, RS_MESH_MAX_HOPS, stays as the last
//   guard). The origin is told by the mark (gds_mark_relayed); an unmarked
//   message from a peer entered there. What comes from a router the map
//   does not hold yet (a peer just linked, or one further on whose entries
//   are not learnt here) is rooted where it came in, or here: it is passed
//   to the children of that tree, and the mark still names where it
//   entered (never this router: a far router would take the participants
//   behind it for this one's). A
//   marked copy no tree places this router under goes to the local network
//   only: passed on again by everyone, it would go round a mesh.
// - Only toward readers. A user writer's message goes to a child only when
//   a reader of its topic has its origin router below it (to every child
//   while its topic, or a reader's router, is unknown here); an addressed
//   one only toward the router of the participant it names; discovery
//   traffic to every child.
// - Detours. A link silent for RS_MESH_LIVE_NS leaves its routers' entries;
//   the new entries reach every router within the network's delay and the
//   trees go round it; a link heard again comes back the same way.
// The rules are pure functions of what the intake and the routing decision
// know of a message, its origin and the data spaces it could go to; the map
// and the trees are one router's, under a lock of their own.
#pragma once

#include <cstdint>

#include "core/gds_kind.h"

// Links a message crosses at most, its first included.
inline constexpr uint32_t RS_MESH_MAX_HOPS = 16;
// A link is live while it was heard from within three hello periods and
// half of one more: a hello a busy host sends or reads late is no
// silence, and a cut is still gone round within 5 s (the check runs every
// second, the new entries flood at once).
inline constexpr uint64_t RS_MESH_LIVE_NS = 3500000000ULL;

// Where the participant that sent a message (its source prefix) is reached,
// as read under the lock that found it.
struct rs_mesh_origin {
  bool known = false;
  uint32_t type = 0;     // its data space's kind
  uint32_t addr = 0;     // its data space's address (peers)
};

// A message from a peer that names a local participant, not addressed to
// one: our own traffic came back.
constexpr bool rs_mesh_comes_back(bool addressed, const rs_mesh_origin &o) {
  return !addressed && o.known && o.type == static_cast<uint32_t>(GDS_TYPE_INTERNAL);
}

// A participant learnt over a secure link speaks, by the trees, over secure
// links and configured bridges only (a secure peer's traffic reaches no
// stranger): the same prefix from a link we learn nothing from is forged.
constexpr bool rs_mesh_forged(const rs_mesh_origin &o, bool origin_is_src, bool src_learns) {
  return o.known && !origin_is_src && !src_learns && o.type == static_cast<uint32_t>(GDS_TYPE_SECURE);
}

// An announcement that came by the link the tree names (by_tree: not one
// let through while the map does not place this router yet, when every
// copy is) takes its participant over from the link it was learnt through:
// between peers only, never from a secure link to a plain one, which
// anybody can write to, and only over a link we learn from
// (rs_mesh_learns_from): a plain link no bridge names takes nothing over.
constexpr bool rs_mesh_takes_over(uint32_t home_type, uint32_t by_type, bool by_learns, bool by_tree) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  return by_tree && by_learns && home_type != internal && by_type != internal &&
         (home_type != secure || by_type == secure);
}

// Where a participant is kept, as a "participant left" from one link finds it.
enum class rs_mesh_kept : uint8_t {
  nowhere,        // not kept here
  through_src,    // through the link the message came by
  src_next_run,   // through the lingering link of src's router's earlier run (gds_same_peer_host)
  entered_alike,  // through another link, entered at the router this copy entered at
  elsewhere,      // through another link, entered elsewhere
};

// Whether a "participant left" is heard (the participant forgotten, the
// message passed on): only from the link that keeps the participant (or
// the next run of its router, which an announcement moves it to), or, for
// one kept through another link, a copy its entry router's tree brought
// (by_tree) from a peer. Anyone with a data space here could otherwise have
// the local applications drop a participant another link keeps, with all
// its matches, until it announces itself again. One kept nowhere has
// nothing here to protect.
constexpr bool rs_mesh_hears_leave(rs_mesh_kept k, bool by_tree, bool src_internal) {
  switch (k) {
    case rs_mesh_kept::nowhere:
    case rs_mesh_kept::through_src:
    case rs_mesh_kept::src_next_run:
      return true;
    case rs_mesh_kept::entered_alike:
      return by_tree && !src_internal;
    case rs_mesh_kept::elsewhere:
      break;
  }
  return false;
}

// Whether the routing decision may offer a message from src to data space u
// (the tree then says which peers). Local traffic goes to every peer; a
// peer's to the local network and, with end-to-end routing, to the other
// peers while it has crossed fewer than RS_MESH_MAX_HOPS links (hops: those
// crossed so far, 0 for the origin router's own). An addressed message
// (dst) goes to the one data space it names, back to its source too.
constexpr bool rs_mesh_eligible(uint32_t src_type, uint32_t u_type, bool u_is_src, bool addressed, bool e2e,
                                uint32_t hops) {
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  if (src_type == internal) return u_type != internal;
  if (u_is_src && !addressed) return false;
  if (u_type == internal) return true;
  return e2e && hops + 1 < RS_MESH_MAX_HOPS;
}

// Whether what a link tells (map entries, taking a participant over, the
// router it reaches) is learnt: over a secure link, whose peer proved the
// passphrase, or from a configured plain bridge whose peer proved it
// receives at the link's address (gds_is_proven). Anybody can send a plain
// datagram.
constexpr bool rs_mesh_learns_from(uint32_t type, bool proven_bridge) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  constexpr auto plain = static_cast<uint32_t>(GDS_TYPE_NON_SECURE);
  return type == secure || (type == plain && proven_bridge);
}

// One of several complete links to the same peer router (a router bridged to
// this one while it names this one too holds two: its own bridge and the
// peer's session or datagrams). One carries the traffic both ways; each end
// picks it alone, and both pick the same connection.
struct rs_mesh_link {
  uint32_t type;
  bool opened_here;  // this router's own bridge
  bool live;         // heard from lately
  uint64_t key;      // network key: the last tie-break
  bool learns;       // secure, or a configured bridge proven at its address (rs_mesh_learns_from)
};

// Whether link a is preferred to link b. A link we learn nothing from (a
// plain one no bridge names: anybody's hello can name any prefix) never
// beats one we learn from, whatever its state. Otherwise a live link beats a
// silent one; a secure one a plain one. Between two secure links (both ends
// proved the key and the passphrase) the one the router with the lower
// prefix opened: on the other end it is the one opened there. Between two
// plain links the configured bridge.
constexpr bool rs_mesh_link_beats(const rs_mesh_link &a, const rs_mesh_link &b, bool own_prefix_lower) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  if (a.learns != b.learns) return a.learns;
  if (a.live != b.live) return a.live;
  if (a.type != b.type) return a.type == secure;
  if (a.opened_here != b.opened_here) return a.type == secure ? a.opened_here == own_prefix_lower : a.opened_here;
  return a.key < b.key;
}

// Whether a link that lost the choice becomes standby (offered nothing, its
// participants handed to the chosen one): only beside a chosen link we
// learn from. A stranger's link is never chosen over a link we learn from,
// nor puts aside another that no bridge names.
constexpr bool rs_mesh_stands_by(bool chosen, const rs_mesh_link &best) { return !chosen && best.learns; }

// ---- the map of routers and the trees ----

// Routers in the map at most: those that send entries and the leaves they
// name. A tree's sets are one 64-bit word.
inline constexpr uint32_t RS_MESH_MAX_ROUTERS = 64;
// Links one entry names at most.
inline constexpr uint32_t RS_MESH_MAX_LINKS = 32;
// Each router sends its entry again this often, with a new sequence number.
inline constexpr uint64_t RS_MESH_REFRESH_NS = 15000000000ULL;
// An entry not said again within four refreshes is gone with its router.
inline constexpr uint64_t RS_MESH_AGE_NS = 60000000000ULL;

// What one router says of itself: the routers it has a live link to.
struct rs_mesh_entry {
  uint8_t router[12];
  uint32_t seq;
  uint32_t count;
  uint8_t links[RS_MESH_MAX_LINKS][12];
};

// The map as one router knows it: its own entry first, then those learnt.
struct rs_mesh_map {
  rs_mesh_entry entries[RS_MESH_MAX_ROUTERS];
  uint64_t learnt_at[RS_MESH_MAX_ROUTERS];
  uint32_t count;
  uint32_t version;  // raised whenever the graph may have changed
};

// Starts a map with this router's own empty entry; seq continues from a
// value that grows across restarts (the wall clock's seconds).
void rs_mesh_map_init(rs_mesh_map *m, const uint8_t self[12], uint32_t seq) noexcept;
// Sets this router's own links (count prefixes of 12 bytes); true when they
// changed, which raises its sequence number: the entry is to be sent.
bool rs_mesh_map_set_own(rs_mesh_map *m, const uint8_t *links, uint32_t count) noexcept;
// Raises the own entry's sequence number for a refresh.
void rs_mesh_map_refresh_own(rs_mesh_map *m) noexcept;

enum class rs_mesh_learnt { newer, known, refused };
// An entry another router sent (or passed on): newer ones replace what is
// known and are to be passed on once to the other peers; the own entry, an
// older or equal sequence number, and a full map change nothing.
rs_mesh_learnt rs_mesh_map_learn(rs_mesh_map *m, const rs_mesh_entry &e, uint64_t now) noexcept;
// Drops the entries not said again within RS_MESH_AGE_NS; true when any went.
bool rs_mesh_map_expire(rs_mesh_map *m, uint64_t now) noexcept;

// The routers of a map as a graph. A link counts when both its ends name it,
// or one names it and the other sends no entry (a leaf: a router that speaks
// no map, or one whose entries we do not learn). Nodes are in prefix order.
struct rs_mesh_graph {
  uint32_t n;
  uint8_t node[RS_MESH_MAX_ROUTERS][12];
  uint64_t adj[RS_MESH_MAX_ROUTERS];
  uint64_t speaks;  // the nodes with an entry; the others are leaves
};

void rs_mesh_graph_build(const rs_mesh_map &m, rs_mesh_graph *g) noexcept;
// The node of a prefix, or -1.
int rs_mesh_graph_find(const rs_mesh_graph &g, const uint8_t *prefix) noexcept;

// The shortest-path tree rooted at a message's origin router, the same at
// every router with the same map: breadth first, a node's parent the lowest
// prefix among its neighbours one hop nearer the root. A leaf is no way
// through: below the root, only routers with an entry have children (what
// a router that speaks no map does with a copy is not ours to count on).
// parent[root] and unreached nodes are -1.
struct rs_mesh_tree {
  int8_t root;
  int8_t parent[RS_MESH_MAX_ROUTERS];
};

void rs_mesh_tree_build(const rs_mesh_graph &g, int root, rs_mesh_tree *t) noexcept;
// The child of node self through which node target hangs below it, or -1
// (target is self, or not below it).
int rs_mesh_tree_first_hop(const rs_mesh_tree &t, int self, int target) noexcept;
// The children of node self, as a set of nodes.
uint64_t rs_mesh_tree_children(const rs_mesh_tree &t, const rs_mesh_graph &g, int self) noexcept;

// The size of a map message's body: origin, sequence number, count, links.
inline constexpr uint32_t RS_MESH_ENTRY_HEAD = 12 + 4 + 1;
constexpr uint32_t rs_mesh_entry_size(uint32_t count) { return RS_MESH_ENTRY_HEAD + 12 * count; }
// Writes e into out (rs_mesh_entry_size(e.count) bytes); the length.
uint32_t rs_mesh_entry_write(const rs_mesh_entry &e, uint8_t *out) noexcept;
// Reads an entry from len bytes; false when they hold none whole.
bool rs_mesh_entry_read(const uint8_t *in, uint32_t len, rs_mesh_entry *e) noexcept;

// The map and its trees of one router, under its own lock (taken last:
// nothing else is locked under it). Times are taken under the lock.
struct rs_mesh;
rs_mesh *rs_mesh_create(const uint8_t self[12]) noexcept;
void rs_mesh_destroy(rs_mesh *m) noexcept;

// What one message's routing needs of the tree rooted at its origin: a copy
// made under the lock, so the decision reads it without. Of the graph only
// its n nodes are copied; what lies past them is left as it was.
struct rs_mesh_view {
  rs_mesh_graph graph;
  rs_mesh_tree tree;
  int self;          // -1: the map does not hold this router's node
  int origin;        // the root's node, -1 when it is none
  uint8_t root[12];  // the router the tree is rooted at
};

// Fills v for a message that came from peer router by (NULL: from the local
// network), marked with the origin router marked (NULL: unmarked). The tree
// is rooted at the marked origin when the map holds it, else at by (the
// message entered the network there, or through it), else here: what comes
// from a router the map does not hold yet entered the network here.
void rs_mesh_view_of(rs_mesh *m, const uint8_t *marked, const uint8_t *by, rs_mesh_view *v) noexcept;
// Whether a message is taken from the peer router by (the link it came
// over): from the tree's parent of this router; from any link when the tree
// is rooted here for want of a better root, or does not reach here.
bool rs_mesh_view_takes_from(const rs_mesh_view &v, const uint8_t by[12]) noexcept;
// Whether the tree places this router below its root: it has a parent.
bool rs_mesh_view_placed(const rs_mesh_view &v) noexcept;
// Whether the peer router u is a child of this router in the tree.
bool rs_mesh_view_passes_to(const rs_mesh_view &v, const uint8_t u[12]) noexcept;
// The same for the router at node at of the view's graph (-1: none).
inline bool rs_mesh_view_passes_to_node(const rs_mesh_view &v, int at) noexcept {
  return at >= 0 && v.self >= 0 && v.tree.parent[at] == v.self;
}
// The child of this router below which router target is; NULL when none.
const uint8_t *rs_mesh_view_toward(const rs_mesh_view &v, const uint8_t target[12]) noexcept;

// Sets the own links; true when the own entry changed (to be sent), with it
// in *own.
bool rs_mesh_set_own(rs_mesh *m, const uint8_t *links, uint32_t count, rs_mesh_entry *own) noexcept;
// The own entry with a new sequence number when RS_MESH_REFRESH_NS passed
// since it was last sent; false when not due.
bool rs_mesh_refresh_due(rs_mesh *m, rs_mesh_entry *own) noexcept;
// A received entry, learnt by rs_mesh_map_learn; expiry is checked on the way.
rs_mesh_learnt rs_mesh_learn(rs_mesh *m, const rs_mesh_entry &e) noexcept;
// Drops what aged out; from the periodic event.
void rs_mesh_expire(rs_mesh *m) noexcept;
// The entries of the map that have not aged out, the own one first, into
// out (at most cap of them); how many. What a link that just became one we
// learn from is sent at once, so that both ends hold the same map without
// waiting for the routers' refreshes.
uint32_t rs_mesh_entries(rs_mesh *m, rs_mesh_entry *out, uint32_t cap) noexcept;
// The entries known, for a bench or a log: count, with the map's version.
uint32_t rs_mesh_size(rs_mesh *m, uint32_t *version) noexcept;
