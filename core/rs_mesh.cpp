// The map of routers, its graph and the shortest-path trees (see rs_mesh.h).
#include "core/rs_mesh.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <ctime>

#include "foundation/arch/arch.h"

namespace {

bool same(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 12) == 0; }

int find_entry(const rs_mesh_map &m, const uint8_t *router) {
  for (uint32_t i = 0; i < m.count; i++)
    if (same(m.entries[i].router, router)) return static_cast<int>(i);
  return -1;
}

bool names(const rs_mesh_entry &e, const uint8_t *router) {
  for (uint32_t i = 0; i < e.count; i++)
    if (same(e.links[i], router)) return true;
  return false;
}

bool same_links(const rs_mesh_entry &a, const rs_mesh_entry &b) {
  if (a.count != b.count) return false;
  for (uint32_t i = 0; i < a.count; i++)
    if (!names(b, a.links[i])) return false;
  return true;
}

}  // namespace

// Resets the whole map, then makes slot 0 the router's own entry with no links; find_entry
// therefore returns 0 for the own prefix, and version starts at 1.
void rs_mesh_map_init(rs_mesh_map *m, const uint8_t self[12], uint32_t seq) noexcept {
  memset(m, 0, sizeof *m);
  memcpy(m->entries[0].router, self, 12);
  m->entries[0].seq = seq;
  m->count = 1;
  m->version = 1;
}

// Builds the own entry's new link set from links, dropping the own prefix and repeats and ignoring
// any past RS_MESH_MAX_LINKS; links {A, self, A, B} become {A, B}.
bool rs_mesh_map_set_own(rs_mesh_map *m, const uint8_t *links, uint32_t count) noexcept {
  rs_mesh_entry next = m->entries[0];
  next.count = 0;
  for (uint32_t i = 0; i < count && next.count < RS_MESH_MAX_LINKS; i++)
    if (!same(links + 12 * i, next.router) && !names(next, links + 12 * i))
      memcpy(next.links[next.count++], links + 12 * i, 12);
  // An unchanged set keeps seq and version, so peers get no newer entry and the graph is not
  // rebuilt.
  if (same_links(next, m->entries[0])) return false;
  next.seq++;
  m->entries[0] = next;
  m->version++;
  return true;
}

// Bumps seq but not version: the graph stays valid, while peers take the entry as newer and
// restart its age.
void rs_mesh_map_refresh_own(rs_mesh_map *m) noexcept { m->entries[0].seq++; }

// Entries with too many links, or new routers once the map is full, are refused; the own prefix is
// always "known", so no peer can overwrite slot 0.
rs_mesh_learnt rs_mesh_map_learn(rs_mesh_map *m, const rs_mesh_entry &e, uint64_t now) noexcept {
  if (e.count > RS_MESH_MAX_LINKS) return rs_mesh_learnt::refused;
  const int at = find_entry(*m, e.router);
  if (at == 0) return rs_mesh_learnt::known;
  if (at > 0) {
    rs_mesh_entry &old = m->entries[at];
    // Sequence numbers compare as serial numbers: a restart's clock-based
    // start is newer than what its earlier run said.
    if (static_cast<int32_t>(e.seq - old.seq) <= 0) return rs_mesh_learnt::known;
    // Only a changed link set moves version, so a mere refresh does not invalidate the graph or
    // its trees.
    if (!same_links(old, e)) m->version++;
    old = e;
    m->learnt_at[at] = now;
    return rs_mesh_learnt::newer;
  }
  if (m->count >= RS_MESH_MAX_ROUTERS) return rs_mesh_learnt::refused;
  m->entries[m->count] = e;
  m->learnt_at[m->count] = now;
  m->count++;
  m->version++;
  return rs_mesh_learnt::newer;
}

// Ages out every learnt entry (slot 0 never) by removing it through a swap with the last one;
// returns whether any went.
bool rs_mesh_map_expire(rs_mesh_map *m, uint64_t now) noexcept {
  bool gone = false;
  for (uint32_t i = 1; i < m->count;) {
    if (now - m->learnt_at[i] < RS_MESH_AGE_NS) {
      i++;
      continue;
    }
    // The last entry fills slot i and i stays put, so the moved entry is checked next; order is
    // lost, which build's sort makes harmless.
    m->count--;
    m->entries[i] = m->entries[m->count];
    m->learnt_at[i] = m->learnt_at[m->count];
    gone = true;
  }
  if (gone) m->version++;
  return gone;
}

// Binary search over node, which rs_mesh_graph_build keeps sorted by memcmp; -1 when the prefix is
// not a node.
int rs_mesh_graph_find(const rs_mesh_graph &g, const uint8_t *prefix) noexcept {
  uint32_t lo = 0, hi = g.n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const int c = memcmp(g.node[mid], prefix, 12);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// Nodes are bit indices into 64-bit masks: speaks marks nodes with an entry, adj[i] the neighbours
// of node i.
void rs_mesh_graph_build(const rs_mesh_map &m, rs_mesh_graph *g) noexcept {
  // The nodes: every router with an entry, then the leaves they name, while
  // there is room; sorted, so that every router numbers them alike.
  uint8_t all[RS_MESH_MAX_ROUTERS][12];
  uint32_t n = 0;
  const auto add = [&](const uint8_t *p) {
    for (uint32_t i = 0; i < n; i++)
      if (same(all[i], p)) return;
    // Past RS_MESH_MAX_ROUTERS nodes further prefixes are dropped; routers with entries go in
    // first, so leaves are the ones lost.
    if (n < RS_MESH_MAX_ROUTERS) memcpy(all[n++], p, 12);
  };
  for (uint32_t i = 0; i < m.count; i++) add(m.entries[i].router);
  for (uint32_t i = 0; i < m.count; i++)
    for (uint32_t j = 0; j < m.entries[i].count; j++) add(m.entries[i].links[j]);
  uint32_t order[RS_MESH_MAX_ROUTERS];
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  std::sort(order, order + n, [&all](uint32_t a, uint32_t b) { return memcmp(all[a], all[b], 12) < 0; });
  g->n = n;
  g->speaks = 0;
  for (uint32_t i = 0; i < n; i++) {
    memcpy(g->node[i], all[order[i]], 12);
    g->adj[i] = 0;
    if (find_entry(m, g->node[i]) >= 0) g->speaks |= 1ULL << i;
  }
  for (uint32_t i = 0; i < m.count; i++) {
    const rs_mesh_entry &e = m.entries[i];
    const int a = rs_mesh_graph_find(*g, e.router);
    for (uint32_t j = 0; j < e.count; j++) {
      const int b = rs_mesh_graph_find(*g, e.links[j]);
      if (a < 0 || b < 0 || a == b) continue;
      const int other = find_entry(m, e.links[j]);
      // A link between two routers that both have entries counts only when both name each other; a
      // leaf without an entry is taken at its speaker's word.
      if (other >= 0 && !names(m.entries[other], e.router)) continue;
      g->adj[a] |= 1ULL << b;
      g->adj[b] |= 1ULL << a;
    }
  }
}

// Breadth-first search from root over the adj masks: parent[y] is y's parent, -1 for the root and
// for any node not reached. With edges 0-1, 0-2, 1-3, 2-3 and root 0, level {1,2} follows; node 1
// claims 3 first, so parent[3] is 1.
void rs_mesh_tree_build(const rs_mesh_graph &g, int root, rs_mesh_tree *t) noexcept {
  t->root = static_cast<int8_t>(root);
  // Bytes of 0xFF read as int8_t -1, meaning "no parent".
  memset(t->parent, 0xFF, sizeof t->parent);
  if (root < 0 || static_cast<uint32_t>(root) >= g.n) return;
  uint64_t level = 1ULL << root, seen = level;
  while (level != 0) {
    uint64_t next = 0;
    // Nearer nodes first, and within a level the lower prefix first: a node
    // takes the first parent that reaches it.
    for (uint32_t x = 0; x < g.n; x++) {
      // A node without an entry is reached but never passes anything on, unless it is the root.
      if ((level >> x & 1) == 0 || (x != static_cast<uint32_t>(root) && (g.speaks >> x & 1) == 0)) continue;
      uint64_t fresh = g.adj[x] & ~seen & ~next;
      for (uint32_t y = 0; y < g.n; y++)
        if (fresh >> y & 1) t->parent[y] = static_cast<int8_t>(x);
      next |= fresh;
    }
    seen |= next;
    level = next;
  }
}

// Walks parents up from target until one is self and returns the node just below it, the neighbour
// to send through; the step limit bounds the walk, and -1 means target is not under self.
int rs_mesh_tree_first_hop(const rs_mesh_tree &t, int self, int target) noexcept {
  if (self < 0 || target < 0 || self == target) return -1;
  for (int at = target, steps = 0; at >= 0 && steps < static_cast<int>(RS_MESH_MAX_ROUTERS); steps++) {
    const int up = t.parent[at];
    if (up == self) return at;
    at = up;
  }
  return -1;
}

// Mask of nodes whose parent in this tree is self.
uint64_t rs_mesh_tree_children(const rs_mesh_tree &t, const rs_mesh_graph &g, int self) noexcept {
  uint64_t kids = 0;
  if (self < 0) return 0;
  for (uint32_t i = 0; i < g.n; i++)
    if (t.parent[i] == self) kids |= 1ULL << i;
  return kids;
}

// Wire form: 12-byte router, seq as 4 little-endian bytes, a count byte at offset 16, then count
// 12-byte links from RS_MESH_ENTRY_HEAD; out must hold rs_mesh_entry_size(count) bytes.
uint32_t rs_mesh_entry_write(const rs_mesh_entry &e, uint8_t *out) noexcept {
  const uint32_t count = std::min(e.count, RS_MESH_MAX_LINKS);
  memcpy(out, e.router, 12);
  for (int i = 0; i < 4; i++) out[12 + i] = static_cast<uint8_t>(e.seq >> (8 * i));
  out[16] = static_cast<uint8_t>(count);
  memcpy(out + RS_MESH_ENTRY_HEAD, e.links, 12 * count);
  return rs_mesh_entry_size(count);
}

bool rs_mesh_entry_read(const uint8_t *in, uint32_t len, rs_mesh_entry *e) noexcept {
  // The head length is checked before in[16] is read, and the count before the full size is
  // computed from it.
  if (len < RS_MESH_ENTRY_HEAD || in[16] > RS_MESH_MAX_LINKS || len < rs_mesh_entry_size(in[16])) return false;
  memcpy(e->router, in, 12);
  e->seq = 0;
  for (int i = 0; i < 4; i++) e->seq |= static_cast<uint32_t>(in[12 + i]) << (8 * i);
  e->count = in[16];
  memcpy(e->links, in + RS_MESH_ENTRY_HEAD, 12 * e->count);
  return true;
}

// ---- one router's map, under its lock ----

struct rs_mesh {
  pthread_mutex_t lock;
  rs_mesh_map map;
  // The graph of map.version, and the trees built from it so far.
  rs_mesh_graph graph;
  // The map.version that graph was built from.
  uint32_t graph_version;
  // Bit r set when trees[r] was built from the current graph.
  uint64_t built;  // roots whose tree is in trees
  rs_mesh_tree trees[RS_MESH_MAX_ROUTERS];
  // Monotonic time, compared with RS_MESH_REFRESH_NS.
  uint64_t sent_at;  // when the own entry was last sent
};

namespace {

// The graph of the current map; the caller holds the lock.
void current(rs_mesh *m) {
  // Rebuilds only when the map moved on, and clears built because the cached trees index nodes of
  // the old graph.
  if (m->graph_version == m->map.version) return;
  rs_mesh_graph_build(m->map, &m->graph);
  m->graph_version = m->map.version;
  m->built = 0;
}

}  // namespace

rs_mesh *rs_mesh_create(const uint8_t self[12]) noexcept {
  auto *m = static_cast<rs_mesh *>(calloc(1, sizeof(rs_mesh)));
  if (m == nullptr) return nullptr;
  pthread_mutex_init(&m->lock, nullptr);
  // Past whatever an earlier run of a router with this prefix said.
  rs_mesh_map_init(&m->map, self, static_cast<uint32_t>(time(nullptr)));
  // The first refresh then waits a full interval.
  m->sent_at = arch_monotime();
  return m;
}

void rs_mesh_destroy(rs_mesh *m) noexcept {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->lock);
  free(m);
}

// Copies graph and tree out under the lock so the caller reads them without it. The tree's root is
// the marked prefix if it is a node, else by, else this router; trees are built lazily, once per
// root per graph.
void rs_mesh_view_of(rs_mesh *m, const uint8_t *marked, const uint8_t *by, rs_mesh_view *v) noexcept {
  pthread_mutex_lock(&m->lock);
  current(m);
  // The nodes in use only: a view is taken per message, and nothing reads
  // a graph past its n nodes.
  const uint32_t n = m->graph.n;
  v->graph.n = n;
  v->graph.speaks = m->graph.speaks;
  memcpy(v->graph.node, m->graph.node, 12 * n);
  memcpy(v->graph.adj, m->graph.adj, sizeof m->graph.adj[0] * n);
  const uint8_t *self = m->map.entries[0].router;
  v->self = rs_mesh_graph_find(m->graph, self);
  const int at_mark = marked != nullptr ? rs_mesh_graph_find(m->graph, marked) : -1;
  const int at_by = by != nullptr ? rs_mesh_graph_find(m->graph, by) : -1;
  v->origin = at_mark >= 0 ? at_mark : at_by >= 0 ? at_by : v->self;
  memcpy(v->root, at_mark >= 0 ? marked : at_by >= 0 ? by : self, 12);
  if (v->origin >= 0) {
    if ((m->built >> v->origin & 1) == 0) {
      rs_mesh_tree_build(m->graph, v->origin, &m->trees[v->origin]);
      m->built |= 1ULL << v->origin;
    }
    v->tree = m->trees[v->origin];
  } else {
    rs_mesh_tree_build(m->graph, -1, &v->tree);
  }
  pthread_mutex_unlock(&m->lock);
}

// True when this router is the origin or unplaced in the origin's tree; otherwise only a message
// from self's parent there is taken.
bool rs_mesh_view_takes_from(const rs_mesh_view &v, const uint8_t by[12]) noexcept {
  if (v.self < 0 || v.origin == v.self) return true;
  const int up = v.tree.parent[v.self];
  return up < 0 || same(v.graph.node[up], by);
}

// Whether self has a parent in the origin's tree.
bool rs_mesh_view_placed(const rs_mesh_view &v) noexcept {
  return v.self >= 0 && v.origin != v.self && v.tree.parent[v.self] >= 0;
}

bool rs_mesh_view_passes_to(const rs_mesh_view &v, const uint8_t u[12]) noexcept {
  return rs_mesh_view_passes_to_node(v, rs_mesh_graph_find(v.graph, u));
}

// Neighbour to send through toward target in the view's tree; nullptr when target is unknown, is
// self, or is not below self.
const uint8_t *rs_mesh_view_toward(const rs_mesh_view &v, const uint8_t target[12]) noexcept {
  const int hop = rs_mesh_tree_first_hop(v.tree, v.self, rs_mesh_graph_find(v.graph, target));
  return hop >= 0 ? v.graph.node[hop] : nullptr;
}

// On change only, copies out the own entry to send and restarts the refresh clock.
bool rs_mesh_set_own(rs_mesh *m, const uint8_t *links, uint32_t count, rs_mesh_entry *own) noexcept {
  pthread_mutex_lock(&m->lock);
  const bool changed = rs_mesh_map_set_own(&m->map, links, count);
  if (changed) {
    *own = m->map.entries[0];
    m->sent_at = arch_monotime();
  }
  pthread_mutex_unlock(&m->lock);
  return changed;
}

// When RS_MESH_REFRESH_NS has passed since the last send, bumps the own seq and copies out the
// entry to resend.
bool rs_mesh_refresh_due(rs_mesh *m, rs_mesh_entry *own) noexcept {
  pthread_mutex_lock(&m->lock);
  const uint64_t now = arch_monotime();
  const bool due = now - m->sent_at >= RS_MESH_REFRESH_NS;
  if (due) {
    rs_mesh_map_refresh_own(&m->map);
    *own = m->map.entries[0];
    m->sent_at = now;
  }
  pthread_mutex_unlock(&m->lock);
  return due;
}

rs_mesh_learnt rs_mesh_learn(rs_mesh *m, const rs_mesh_entry &e) noexcept {
  pthread_mutex_lock(&m->lock);
  const rs_mesh_learnt r = rs_mesh_map_learn(&m->map, e, arch_monotime());
  pthread_mutex_unlock(&m->lock);
  return r;
}

void rs_mesh_expire(rs_mesh *m) noexcept {
  pthread_mutex_lock(&m->lock);
  rs_mesh_map_expire(&m->map, arch_monotime());
  pthread_mutex_unlock(&m->lock);
}

// Expires first, so no aged-out entry is handed out; the own entry comes first, and at most cap
// are copied.
uint32_t rs_mesh_entries(rs_mesh *m, rs_mesh_entry *out, uint32_t cap) noexcept {
  pthread_mutex_lock(&m->lock);
  rs_mesh_map_expire(&m->map, arch_monotime());
  const uint32_t n = std::min(m->map.count, cap);
  std::copy_n(m->map.entries, n, out);
  pthread_mutex_unlock(&m->lock);
  return n;
}

uint32_t rs_mesh_size(rs_mesh *m, uint32_t *version) noexcept {
  pthread_mutex_lock(&m->lock);
  const uint32_t n = m->map.count;
  // version may be null when only the count is wanted.
  if (version != nullptr) *version = m->map.version;
  pthread_mutex_unlock(&m->lock);
  return n;
}
