// Data spaces and their participants: creation into the service's maps,
// re-keying, two-phase destruction (unlink now, free 100 ms later on
// "ev_root"), and participants with their level queues and leases.
#include "core/gds.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <cstring>
#include <utility>
#include <vector>

#include "core/rs_link.h"
#include "core/rs_mesh.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/containers/ql_hashset.h"
#include "foundation/event/event.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

namespace {

constexpr uint64_t kHelloPeriodNs = 1000000000ULL;

void cancel_space_timers(gds *g) {
  event_engine *ev = g->rs->ev_root;
  if (ev == nullptr) return;
  for (uint32_t t : {GDS_EVENT_HELLO, GDS_EVENT_PASSPHRASE, GDS_EVENT_CONNECT})
    event_cancel(ev, t, 1, reinterpret_cast<uint64_t>(g), nullptr, nullptr);
}

void drain_queue(ql_arrayqueue *q) {
  if (q == nullptr) return;
  while (q->size > 0) ref_release(reinterpret_cast<rs_ref *>(q->dequeue(q)));
  ql_arrayqueue_destroy(q);
}

// Frees the containers and locks of a record that never ran or has stopped.
void release_space(gds *g) {
  // A routing decision that found this space before it was unlinked may
  // have queued to it since; its queue_lock orders that before the drain.
  if (g->locks_ready) pthread_mutex_lock(&g->queue_lock);
  drain_queue(g->builtin_queue);
  drain_queue(g->default_queue);
  for (ql_arrayqueue *q : g->default_levels) drain_queue(q);
  if (g->locks_ready) pthread_mutex_unlock(&g->queue_lock);
  ref_release(g->tx_held);
  ql_hashmap_destroy(g->participant_map);
  ql_arraylist_destroy(g->participant_list);
  ql_arraylist_destroy(g->unicast_only);
  gds_release_topics(g);
  rs_thread_release(&g->tx);
  if (g->locks_ready) {
    pthread_mutex_destroy(&g->queue_lock);
    pthread_mutex_destroy(&g->participant_map_lock);
    pthread_mutex_destroy(&g->topic_lock);
    pthread_mutex_destroy(&g->name_lock);
  }
  free(g);
}

// Allocation, containers and the transmit thread: what every kind shares.
gds *alloc_space(rs *s, int32_t type, const char *name) {
  // Set before the thread starts, so its first pass does not report a
  // complete data space as incomplete.
  const uint32_t state = type == GDS_TYPE_SECURE ? GDS_STATE_INCOMPLETE : GDS_STATE_COMPLETE;
  auto *g = static_cast<gds *>(calloc(1, sizeof(gds)));
  if (g == nullptr) {
    WLOG_F(GDS_TAG "out of memory: Cannot allocate gds");
    return nullptr;
  }
  g->rs = s;
  if (name != nullptr) memcpy(g->name, name, strnlen(name, sizeof g->name - 1));
  g->type = static_cast<uint32_t>(type);
  g->state = state;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g->participant_map_lock, &attr);
  pthread_mutex_init(&g->topic_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_init(&g->queue_lock, nullptr);
  pthread_mutex_init(&g->name_lock, nullptr);
  g->locks_ready = true;
  g->participant_map = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  g->participant_list = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 8);
  g->unicast_only = ql_arraylist_create(QL_TYPE_UINTPTR, 0, 4);
  g->builtin_queue = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, GDS_QUEUE_CAPACITY);
  g->default_queue = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, GDS_QUEUE_CAPACITY);
  if (g->participant_map == nullptr || g->participant_list == nullptr || g->unicast_only == nullptr ||
      g->builtin_queue == nullptr || g->default_queue == nullptr) {
    WLOG_F(GDS_TAG "out of memory: Cannot allocate gds");
    release_space(g);
    return nullptr;
  }
  int r = rs_thread_start(&g->tx, g, gds_tx_thread_run);
  if (r != 0) {
    if (r > 0) WLOG_F(GDS_TAG "Tx thread is not responding");
    WLOG_F(GDS_TAG "Failed to create GDS");
    rs_thread_stop(&g->tx);
    release_space(g);
    return nullptr;
  }
  return g;
}

void log_created(gds *g) {
  char addr[16] = "";
  uint32_t a = g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) ? g->rs->if_addr : g->addr.load();
  arch_iptostr(htonl(a), addr, sizeof addr);
  char name[256];
  gds_get_name(g, name);
  WLOG_I(GDS_TAG "GDS has been created(NAME[%s] ADDR[%s] PORT[%u])", name, addr,
         static_cast<unsigned>(g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) ? 0 : g->port.load()));
}

void arm_hello(gds *g, uint64_t delay) {
  event_add(g->rs->ev_root, GDS_EVENT_HELLO, delay, reinterpret_cast<uint64_t>(g));
}

// The data space of key, else of prefix; the caller holds gds_lock.
gds *find_space(rs *s, uint64_t key, const uint8_t *prefix) {
  auto *g = reinterpret_cast<gds *>(s->gds_by_addr->get(s->gds_by_addr, key));
  if (g == nullptr && prefix != nullptr)
    g = reinterpret_cast<gds *>(s->gds_by_guidprefix->get(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(prefix)));
  return g;
}

// At most one line a second: a flood must not flood the log too.
void log_refusal(rs *s, uint64_t key) {
  uint64_t now = arch_monotime();
  uint64_t last = s->refusal_logged_at.load();
  if ((last != 0 && now - last < 1000000000ULL) || !s->refusal_logged_at.compare_exchange_strong(last, now)) return;
  char addr[16] = "";
  arch_iptostr(htonl(static_cast<uint32_t>(key >> 32)), addr, sizeof addr);
  WLOG_W(GDS_TAG "Refusing GDS for unknown peer [%s:%u]: %u unknown peers already", addr,
         static_cast<unsigned>(key & 0xFFFF), GDS_MAX_UNKNOWN_PEERS);
}

// An unknown peer's is returned held (gds_hold): its silence may reclaim it
// as soon as gds_lock is released.
gds *create_space(rs *service, int32_t type, const char *name, uint64_t key, const uint8_t *prefix, bool unknown) {
  if (service == nullptr) return nullptr;
  pthread_mutex_lock(&service->gds_lock);
  gds *g = find_space(service, key, prefix);
  if (unknown) gds_hold(g);
  const bool full = g == nullptr && unknown && service->unknown_peers >= GDS_MAX_UNKNOWN_PEERS;
  if (g == nullptr && !full && unknown) service->unknown_peers++;  // taken while the thread starts
  pthread_mutex_unlock(&service->gds_lock);
  if (g != nullptr) return g;
  if (full) {
    log_refusal(service, key);
    return nullptr;
  }
  // Without gds_lock: the thread may take up to 100 ms to start, and every
  // routing decision waits for that lock.
  g = alloc_space(service, type, name);
  if (g != nullptr && type != GDS_TYPE_INTERNAL) {
    g->addr = static_cast<uint32_t>(key >> 32);
    g->port = static_cast<uint16_t>(key & 0xFFFF);
  }
  if (g != nullptr && prefix != nullptr) memcpy(g->remote_prefix, prefix, 12);
  pthread_mutex_lock(&service->gds_lock);
  // Another thread may have met the same peer meanwhile: its data space wins.
  gds *other = g != nullptr ? find_space(service, key, prefix) : nullptr;
  if (g == nullptr || other != nullptr) {
    if (unknown) {
      service->unknown_peers--;
      gds_hold(other);
    }
    pthread_mutex_unlock(&service->gds_lock);
    if (g != nullptr) {
      rs_thread_stop(&g->tx);
      release_space(g);
    }
    return other;
  }
  g->unknown_peer = unknown;
  if (unknown) gds_hold(g);
  g->last_heard = arch_monotime();
  g->created_at = g->last_heard;
  if (prefix != nullptr) gds_map_prefix(g, prefix);
  service->gds_by_addr->put(service->gds_by_addr, key, reinterpret_cast<uint64_t>(g));
  pthread_mutex_unlock(&service->gds_lock);
  if (type == GDS_TYPE_INTERNAL) {
    arm_hello(g, kHelloPeriodNs);
    event_add(service->ev_root, GDS_EVENT_RECLAIM, kHelloPeriodNs, 0);
  }
  log_created(g);
  return g;
}

// Removes every entry whose value is g; frees the keys when asked.
void unlink_by_value(ql_hashmap *map, gds *g, bool free_keys) {
  ql_iterator it;
  map->entry_set->iterator->init(&it, map->entry_set);
  while (map->entry_set->iterator->has_next(&it)) {
    auto *e = reinterpret_cast<ql_map_entry *>(map->entry_set->iterator->next(&it));
    if (e->value != reinterpret_cast<uint64_t>(g)) continue;
    uint64_t key = e->key;
    map->entry_set->iterator->remove(&it);
    if (free_keys) free(reinterpret_cast<void *>(key));
  }
}

// Everything an announcement tells of a participant, and the time it was heard.
void assign(gds_participant *p, const gds_participant &f) {
  p->domain = f.domain;
  p->addr = f.addr;
  p->port = f.port;
  p->port_mm = f.port_mm;
  p->port_mu = f.port_mu;
  p->port_um = f.port_um;
  p->port_uu = f.port_uu;
  p->lease = f.lease;
  p->relayed = f.relayed;
  memcpy(p->origin, f.origin, 12);
  p->last_seen = arch_monotime();
}

// Puts p in g's unicast-only index or takes it out, as its ports now say,
// once it was listed or its ports changed; the caller holds
// participant_map_lock. An index that cannot grow is given up for the
// whole list: nothing is lost, only read longer.
void index_unicast(gds *g, gds_participant *p) {
  ql_arraylist *index = g->unicast_only;
  if (index == nullptr) return;
  const int32_t at = index->index_of(index, reinterpret_cast<uint64_t>(p));
  const bool wanted = gds_unicast_only(p);
  if ((at >= 0) == wanted) return;
  if (!wanted) {
    index->remove_at(index, static_cast<uint64_t>(at));
    return;
  }
  // Its place in the list's order: the indexed participants listed before it.
  ql_arraylist *list = g->participant_list;
  uint64_t pos = 0;
  if (list->size > 0 && list->elements[list->size - 1] == reinterpret_cast<uint64_t>(p)) {
    pos = index->size;
  } else {
    for (uint64_t i = 0; i < list->size && list->elements[i] != reinterpret_cast<uint64_t>(p); i++)
      if (gds_unicast_only(reinterpret_cast<const gds_participant *>(list->elements[i]))) pos++;
  }
  if (index->add_at(index, pos, reinterpret_cast<uint64_t>(p))) return;
  ql_arraylist_destroy(index);
  g->unicast_only = nullptr;
  WLOG_W(GDS_TAG "out of memory: every participant is read for the local network's unicast copies");
}

// v holds the values to show: a snapshot where the record may change under us.
void log_participant(const char *what, const uint8_t *prefix, const gds_participant *v, bool with_lease) {
  const gds_participant *p = v;
  char addr[16] = "";
  arch_iptostr(htonl(p->addr), addr, sizeof addr);
  if (with_lease)
    WLOG_I(GDS_TAG
           "Participant is %s(DOMAIN[%d] GUIDPREFIX[%s] ADDR[%s] PORT[%u] PORT_MM[%u] PORT_MU[%u] PORT_UM[%u] "
           "PORT_UU[%u] LEASE_DURATION[%lu])",
           what, p->domain, rtps_guid_to_str(prefix, 12), addr, p->port, p->port_mm, p->port_mu, p->port_um,
           p->port_uu, static_cast<unsigned long>(p->lease));
  else
    WLOG_I(GDS_TAG
           "Participant is %s(DOMAIN[%d] GUIDPREFIX[%s] ADDR[%s] PORT[%u] PORT_MM[%u] PORT_MU[%u] PORT_UM[%u] "
           "PORT_UU[%u])",
           what, p->domain, rtps_guid_to_str(prefix, 12), addr, p->port, p->port_mm, p->port_mu, p->port_um,
           p->port_uu);
}

// What a removal frees later, in one deferred call on "ev_root": the
// participants, whose queues an enqueue that found them may still touch,
// and the endpoint keys and names the routing decision may still hold.
struct retired {
  rs *s;
  std::vector<void *> blocks;
  std::vector<gds_participant *> participants;
};

void retire_block(void *ctx, void *ptr) { static_cast<retired *>(ctx)->blocks.push_back(ptr); }

void retired_free(void *arg) {
  auto *r = static_cast<retired *>(arg);
  for (void *b : r->blocks) free(b);
  for (gds_participant *p : r->participants) gds_participant_delayed_free(p);
  r->s->freed_participants.fetch_add(static_cast<uint32_t>(r->participants.size()));
  delete r;
}


// Tells the lease timers of one record from one of an earlier record of
// the same prefix that was taken for a pass before its removal could cancel it.
std::atomic<uint32_t> next_serial{0};

// The timer carries the prefix itself and the record's serial rather than
// reading them from a record that may be freed: a removal cancels it, but
// not once it has been taken for a pass. The caller holds participant_lock.
void arm_lease(rs *s, gds_participant *p, uint64_t delay) {
  uint64_t w[2] = {0, 0};
  memcpy(w, p->prefix, 12);
  event_add_timer(s->ev_root, GDS_EVENT_LEASE, delay, reinterpret_cast<uint64_t>(p->prefix), w[0],
                  w[1] | static_cast<uint64_t>(p->serial) << 32, reinterpret_cast<uint64_t>(p->gds), &p->lease_timer);
}

// Takes p out of the three maps and cancels its lease timer; the caller
// holds participant_map_lock and then participant_lock, so an add, a
// removal and a lease check of the same prefix happen one after another.
// Left queued, a timer would keep its few bytes for up to the lease cap,
// and with them the heap pages around them resident after a flood.
void unlink_locked(gds *g, gds_participant *p, bool from_list) {
  rs *s = g->rs;
  g->participant_map->remove(g->participant_map, reinterpret_cast<uint64_t>(p->prefix));
  if (from_list) g->participant_list->remove(g->participant_list, reinterpret_cast<uint64_t>(p));
  if (from_list && g->unicast_only != nullptr) g->unicast_only->remove(g->unicast_only, reinterpret_cast<uint64_t>(p));
  if (rs_find_participant(s, p->prefix) == p) s->participants->remove(s->participants, reinterpret_cast<uint64_t>(p->prefix));
  if (g->unknown_peer) s->unknown_participants.fetch_sub(1);
  event_cancel_timer(s->ev_root, p->lease_timer);
}

// The second half of a removal, once the participants are unlinked: the
// endpoints of their prefixes leave the topic tables (of the other data
// spaces too, which may have met a prefix through another peer of a mesh;
// of their own unless it is being freed whole) and the per-endpoint maps.
void forget(gds *g, const std::vector<gds_participant *> &gone, retired *r, bool own_tables) {
  rs *s = g->rs;
  std::vector<const uint8_t *> prefixes(gone.size());
  for (size_t i = 0; i < gone.size(); i++) prefixes[i] = gone[i]->prefix;
  if (own_tables) gds_forget_table_endpoints(g, prefixes);
  pthread_mutex_lock(&s->gds_lock);
  ql_map_view *spaces = s->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (spaces->iterator->has_next(&it)) {
    auto *u = reinterpret_cast<gds *>(spaces->iterator->next(&it));
    if (u != g) gds_forget_table_endpoints(u, prefixes);
  }
  pthread_mutex_unlock(&s->gds_lock);
  gds_forget_endpoints(s, prefixes, retire_block, r);
  r->participants.insert(r->participants.end(), gone.begin(), gone.end());
}

// An enqueue looks a participant up under queue_lock and writes to its
// queue after releasing participant_lock: passing queue_lock once lets any
// such enqueue finish before the deferred free drains the queues without it.
void pass_queue_lock(gds *g) {
  pthread_mutex_lock(&g->queue_lock);
  pthread_mutex_unlock(&g->queue_lock);
}

void retire(gds *g, gds_participant *p) {
  auto *r = new retired{g->rs, {}, {}};
  pass_queue_lock(g);
  forget(g, {p}, r, true);
  rs_defer_free(g->rs, retired_free, r);
}

// Takes the data space's record of the prefix out of every map; NULL when
// it has none.
gds_participant *unlink_prefix(gds *g, const uint8_t *prefix) {
  pthread_mutex_lock(&g->participant_map_lock);
  auto *p = reinterpret_cast<gds_participant *>(
      g->participant_map->get(g->participant_map, reinterpret_cast<uint64_t>(prefix)));
  if (p != nullptr) {
    pthread_mutex_lock(&g->rs->participant_lock);
    unlink_locked(g, p, true);
    pthread_mutex_unlock(&g->rs->participant_lock);
  }
  pthread_mutex_unlock(&g->participant_map_lock);
  return p;
}

// Takes a participant's record out of from, its endpoints over to to:
// its endpoint announcements, sent once, are not heard again. False when
// from no longer holds it.
bool move_out(gds *from, gds *to, const uint8_t *prefix) {
  gds_participant *p = unlink_prefix(from, prefix);
  if (p == nullptr) return false;
  gds_move_table_endpoints(from, to, prefix);
  auto *r = new retired{from->rs, {}, {p}};
  pass_queue_lock(from);
  rs_defer_free(from->rs, retired_free, r);
  return true;
}

// A participant learnt through a relaying peer goes over to the data space
// of its own router.
void take_over(gds *from, gds *to, const uint8_t *prefix) {
  if (!move_out(from, to, prefix)) return;
  char was[256], now[256];
  gds_get_name(from, was);
  gds_get_name(to, now);
  WLOG_I(GDS_TAG "Participant[%s] is reached through GDS(%s), its own router, not GDS(%s)",
         rtps_guid_to_str(prefix, 12), now, was);
}

// What a participant's record carries over to another data space.
struct moving {
  uint8_t prefix[12];
  int32_t domain;
  uint16_t ports[4];
  uint64_t lease;
  bool relayed;
  uint8_t origin[12];
  rs_ref *kept[1 + GDS_KEPT_ENDPOINTS];  // references of our own
  uint32_t ids[1 + GDS_KEPT_ENDPOINTS];
};

// Calls f with each participant record of g, under g's participant map
// lock and the service's participant lock.
template <typename F>
void each_record(gds *g, F &&f) {
  pthread_mutex_lock(&g->participant_map_lock);
  pthread_mutex_lock(&g->rs->participant_lock);
  ql_arraylist *list = g->participant_list;
  for (uint64_t i = 0; i < list->size; i++) f(reinterpret_cast<const gds_participant *>(list->elements[i]));
  pthread_mutex_unlock(&g->rs->participant_lock);
  pthread_mutex_unlock(&g->participant_map_lock);
}

// The caller holds the service's participant lock.
void take_record(const gds_participant *p, moving &m) {
  memcpy(m.prefix, p->prefix, 12);
  m.domain = p->domain;
  m.ports[0] = p->port_mm;
  m.ports[1] = p->port_mu;
  m.ports[2] = p->port_um;
  m.ports[3] = p->port_uu;
  m.lease = p->lease;
  m.relayed = p->relayed;
  memcpy(m.origin, p->origin, 12);
  m.kept[0] = p->announced;
  m.ids[0] = 0;
  std::copy_n(p->endpoint_msgs, GDS_KEPT_ENDPOINTS, m.kept + 1);
  std::copy_n(p->endpoint_ids, GDS_KEPT_ENDPOINTS, m.ids + 1);
  for (rs_ref *r : m.kept)
    if (r != nullptr) r->refcount.fetch_add(1);
}

// Moves the participant of m from one data space to another, endpoints and
// kept announcements with it; releases m's references. True when it moved.
bool move_record(gds *from, gds *to, moving &m) {
  bool moved = false;
  if (move_out(from, to, m.prefix) &&
      gds_add_participant(to, m.prefix, m.domain, gds_get_addr(to), gds_get_port(to), m.ports[0], m.ports[1],
                          m.ports[2], m.ports[3], m.lease, m.relayed, m.origin) != nullptr) {
    moved = true;
    for (uint32_t i = 0; i < std::size(m.kept); i++)
      if (m.kept[i] != nullptr) gds_keep_announcement(to, m.prefix, m.ids[i], m.kept[i]);
  }
  for (rs_ref *r : m.kept) ref_release(r);
  return moved;
}

// The participants a standby link learnt before the other link to the same
// router was chosen go over to that one, endpoints and kept announcements
// with them: the chosen link's traffic of a participant homed elsewhere
// counts as come round, and the standby link is offered nothing, so
// neither way would carry it.
void move_participants(gds *from, gds *to) {
  std::vector<moving> all;
  each_record(from, [&all](const gds_participant *p) { take_record(p, all.emplace_back()); });
  size_t moved = 0;
  for (moving &m : all)
    if (move_record(from, to, m)) moved++;
  if (moved == 0) return;
  char was[256], now[256];
  gds_get_name(from, was);
  gds_get_name(to, now);
  WLOG_I(GDS_TAG "GDS(%s) carries the traffic of GDS(%s): %zu participants go over", now, was, moved);
}

// Links to one peer router at most: every unknown peer's and the bridges'.
constexpr uint32_t kRouterLinksMax = GDS_MAX_UNKNOWN_PEERS + 8;

// The complete links whose peer router is prefix, in the data spaces' order,
// into out; how many. The caller holds gds_lock. The choice of the link
// that carries a router's traffic and the hand-over toward a router both
// find its links so.
uint32_t links_of_router(rs *s, const uint8_t *prefix, gds *(&out)[kRouterLinksMax]) {
  uint32_t n = 0;
  ql_map_view *spaces = s->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (spaces->iterator->has_next(&it) && n < std::size(out)) {
    auto *g = reinterpret_cast<gds *>(spaces->iterator->next(&it));
    if (g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) || g->state.load() != GDS_STATE_COMPLETE) continue;
    pthread_mutex_lock(&g->name_lock);
    const bool same = memcmp(g->remote_prefix, prefix, 12) == 0;
    pthread_mutex_unlock(&g->name_lock);
    if (same) out[n++] = g;
  }
  return n;
}

// A complete link carrying the traffic of router prefix, other than not_,
// held; NULL when there is none.
gds *held_link_to(rs *s, const uint8_t *prefix, const gds *not_) {
  gds *links[kRouterLinksMax];
  gds *found = nullptr;
  pthread_mutex_lock(&s->gds_lock);
  const uint32_t n = links_of_router(s, prefix, links);
  for (uint32_t i = 0; i < n && found == nullptr; i++)
    if (links[i] != not_ && !links[i]->standby.load() && gds_hold(links[i])) found = links[i];
  pthread_mutex_unlock(&s->gds_lock);
  return found;
}

// The participants a link that goes only passed on from other routers go
// over to the link the map leads toward their origin, endpoints and kept
// announcements with them: dropped with it, their endpoints are not
// announced again (a restarted router's earlier run took with it the
// writers of a third site, whose samples then reached no local reader).
void hand_over_relayed(gds *g) {
  rs *s = g->rs;
  // What a link we learn nothing from said of other routers names nobody.
  if (!s->config->enable_E2E_routing || g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) || !gds_learns_from(g))
    return;
  uint8_t router[12];
  pthread_mutex_lock(&g->name_lock);
  memcpy(router, g->remote_prefix, 12);
  pthread_mutex_unlock(&g->name_lock);
  std::vector<moving> all;
  each_record(g, [&all, &router](const gds_participant *p) {
    if (memcmp(p->origin, router, 12) != 0) take_record(p, all.emplace_back());
  });
  if (all.empty()) return;
  auto view = std::make_unique<rs_mesh_view>();
  rs_mesh_view_of(s->mesh, nullptr, nullptr, view.get());
  for (moving &m : all) {
    const uint8_t *hop = rs_mesh_view_toward(*view, m.origin);
    gds *to = hop != nullptr && memcmp(hop, router, 12) != 0 ? held_link_to(s, hop, g) : nullptr;
    // As an announcement that came the tree's way would take it over.
    if (to != nullptr && !rs_mesh_takes_over(g->type, to->type, gds_learns_from(to), true)) {
      gds_unhold(to);
      to = nullptr;
    }
    if (to != nullptr && move_record(g, to, m)) {
      char was[256], now[256];
      gds_get_name(g, was);
      gds_get_name(to, now);
      WLOG_I(GDS_TAG "Participant[%s] is reached through GDS(%s), toward its own router, not GDS(%s)",
             rtps_guid_to_str(m.prefix, 12), now, was);
    } else if (to == nullptr) {
      for (rs_ref *r : m.kept) ref_release(r);
    }
    gds_unhold(to);
  }
}

// Every participant of a data space being destroyed, in one pass and one
// deferred free: one at a time, thousands of them would take minutes.
void remove_all_participants(gds *g) {
  rs *s = g->rs;
  auto *r = new retired{s, {}, {}};
  pthread_mutex_lock(&g->participant_map_lock);
  pthread_mutex_lock(&s->participant_lock);
  ql_arraylist *list = g->participant_list;
  std::vector<gds_participant *> gone(list->size);
  for (uint64_t i = 0; i < list->size; i++) {
    gone[i] = reinterpret_cast<gds_participant *>(list->elements[i]);
    unlink_locked(g, gone[i], false);
  }
  list->clear(list);
  if (g->unicast_only != nullptr) g->unicast_only->clear(g->unicast_only);
  pthread_mutex_unlock(&s->participant_lock);
  pthread_mutex_unlock(&g->participant_map_lock);
  pass_queue_lock(g);
  // Its own tables go with the record. At a stop every table and map goes
  // whole once the data spaces are gone: forgetting the endpoints one by
  // one would only make a stop with thousands of them slow.
  if (s->stopping.load()) r->participants = std::move(gone);
  else forget(g, gone, r, false);
  rs_defer_free(s, retired_free, r);
}

// A full data space refuses new participants; the line says so at most
// once a second. The caller holds participant_map_lock.
void refuse(gds *g, const uint8_t *prefix) {
  g->refused++;
  uint64_t now = arch_monotime();
  if (g->refused_line_at != 0 && now - g->refused_line_at < GDS_REFUSED_LINE_NS) return;
  g->refused_line_at = now;
  char name[256];
  gds_get_name(g, name);
  WLOG_W(GDS_TAG "GDS(%s) holds %lu participants already: participant[%s] is refused (%lu in all)", name,
         static_cast<unsigned long>(GDS_MAX_PARTICIPANTS), rtps_guid_to_str(prefix, 12),
         static_cast<unsigned long>(g->refused));
}

}  // namespace

void gds_get_name(gds *space, char out[256]) noexcept {
  pthread_mutex_lock(&space->name_lock);
  memcpy(out, space->name, 256);
  pthread_mutex_unlock(&space->name_lock);
}

bool gds_set_name(gds *space, const char *name) noexcept {
  pthread_mutex_lock(&space->name_lock);
  const size_t n = strnlen(name, sizeof space->name - 1);
  const bool changed = strnlen(space->name, sizeof space->name) != n || memcmp(space->name, name, n) != 0;
  memset(space->name, 0, sizeof space->name);
  memcpy(space->name, name, n);
  pthread_mutex_unlock(&space->name_lock);
  return changed;
}

gds *gds_create(rs *service, int32_t type, const char *name, uint64_t key, const uint8_t *remote_prefix) noexcept {
  return create_space(service, type, name, key, remote_prefix, false);
}

gds *gds_create_unknown_peer(rs *service, uint64_t key, const uint8_t *remote_prefix) noexcept {
  return create_space(service, GDS_TYPE_NON_SECURE, "", key, remote_prefix, true);
}

void gds_map_prefix(gds *space, const uint8_t *prefix) noexcept {
  ql_hashmap *m = space->rs->gds_by_guidprefix;
  if (space->unlinked.load() || m->contains_key(m, reinterpret_cast<uint64_t>(prefix))) return;
  auto *copy = static_cast<uint8_t *>(arch_memdup(prefix, 12));
  if (copy == nullptr) return;
  uint8_t *&slot = space->prefix_keys[space->prefix_next % GDS_MAX_PREFIXES];
  if (slot != nullptr) {
    // Every slot holds a key mapped to this data space: the oldest makes room.
    m->remove(m, reinterpret_cast<uint64_t>(slot));
    free(slot);
    slot = nullptr;
  }
  if (!m->put(m, reinterpret_cast<uint64_t>(copy), reinterpret_cast<uint64_t>(space))) {
    free(copy);
    return;
  }
  slot = copy;
  space->prefix_next++;
}

bool gds_admission_line_due(rs *service, uint64_t *skipped) noexcept {
  const uint64_t now = arch_monotime();
  uint64_t last = service->admission_logged_at.load();
  if ((last != 0 && now - last < GDS_ADMISSION_LINE_NS) ||
      !service->admission_logged_at.compare_exchange_strong(last, now)) {
    service->admissions_unlogged.fetch_add(1);
    return false;
  }
  *skipped = service->admissions_unlogged.exchange(0);
  return true;
}

void gds_reclaim_silent(rs *service) noexcept {
  const uint64_t configured = service->peer_silence_ns.load();
  const uint64_t silence = configured != 0 ? configured : GDS_PEER_SILENCE_NS;
  const uint64_t now = arch_monotime();
  rs_dtls_end_unadmitted(service, now);
  gds *silent[GDS_MAX_UNKNOWN_PEERS];
  const uint32_t n = gds_spaces_where(
      service,
      [&](const gds *g) {
        // Heard after now was read (a hello landing in between) is no silence.
        return g->unknown_peer && arch_elapsed(g->last_heard.load(), now) > silence;
      },
      silent, GDS_MAX_UNKNOWN_PEERS);
  // Runs on "ev_root", which also runs the deferred frees: none of these
  // can be freed before this loop ends, even when shutdown destroys them.
  for (uint32_t i = 0; i < n; i++) {
    char name[256], addr[16] = "";
    gds_get_name(silent[i], name);
    arch_iptostr(htonl(silent[i]->addr.load()), addr, sizeof addr);
    WLOG_I(GDS_TAG "GDS[%s] of unknown peer [%s:%u] has been silent for %llu s: removing it", name, addr,
           static_cast<unsigned>(silent[i]->port.load()), static_cast<unsigned long long>(silence / 1000000000ULL));
    gds_destroy(silent[i]);
  }
}

void gds_trim_heap(rs *service) noexcept {
  // The allocator keeps freed memory for reuse, and a few live blocks
  // among the freed ones keep whole pages resident: after a flood of
  // participants the process would stay near its peak. A trim walks the
  // whole heap and holds this thread (some 0.1 s after 20,000 of them,
  // many times that while they are still being freed): only once a drop
  // has ended (none freed since the last call), not for a few, not at a stop.
  const uint32_t freed = service->freed_participants.load();
  const bool settled = freed == service->freed_seen;
  service->freed_seen = freed;
  if (freed < GDS_TRIM_AFTER || !settled || service->stopping.load()) return;
  service->freed_participants -= freed;
  service->freed_seen = 0;
  malloc_trim(0);
}

gds *gds_create_from_bridge(rs *service, const config_bridge *bridge) noexcept {
  if (service == nullptr || bridge == nullptr) return nullptr;
  uint32_t addr = 0;
  if (!arch_strtoip(bridge->addr, &addr)) return nullptr;
  uint64_t key = rs_network_key(ntohl(addr), bridge->port);
  bool secure = bridge->secure == 1;
  pthread_mutex_lock(&service->gds_lock);
  auto *g = reinterpret_cast<gds *>(service->gds_by_addr->get(service->gds_by_addr, key));
  pthread_mutex_unlock(&service->gds_lock);
  if (g != nullptr) return g;
  g = alloc_space(service, secure ? GDS_TYPE_SECURE : GDS_TYPE_NON_SECURE, bridge->name);
  if (g == nullptr) return nullptr;
  g->addr = ntohl(addr);
  g->port = bridge->port;
  g->configured_key = key;
  if (secure) {
    g->bridge = bridge;
    g->passphrase = bridge->passphrase;
    if (!rs_dtls_client_attach(g)) {
      gds_destroy(g);
      return nullptr;
    }
  }
  pthread_mutex_lock(&service->gds_lock);
  auto *other = reinterpret_cast<gds *>(service->gds_by_addr->get(service->gds_by_addr, key));
  if (other == nullptr) service->gds_by_addr->put(service->gds_by_addr, key, reinterpret_cast<uint64_t>(g));
  pthread_mutex_unlock(&service->gds_lock);
  if (other != nullptr) {
    gds_destroy(g);
    return other;
  }
  if (secure)
    event_add(service->ev_root, GDS_EVENT_CONNECT, 1, reinterpret_cast<uint64_t>(g));
  else
    arm_hello(g, kHelloPeriodNs);
  log_created(g);
  return g;
}

void gds_destroy(gds *space) noexcept {
  if (space == nullptr) return;
  rs *s = space->rs;
  // Only the first of two callers (shutdown and a disconnect or reclaim that
  // meet) tears it down.
  pthread_mutex_lock(&s->gds_lock);
  if (space->unlinked.exchange(true)) {
    pthread_mutex_unlock(&s->gds_lock);
    return;
  }
  if (space->unknown_peer) s->unknown_peers--;
  unlink_by_value(s->gds_by_addr, space, false);
  unlink_by_value(s->gds_by_guidprefix, space, true);
  // With the unlinking: a link's callback that finds this space under the
  // lock holds it before its destruction begins, or finds none.
  rs_dtls_detach(space);
  pthread_mutex_unlock(&s->gds_lock);
  cancel_space_timers(space);
  rs_thread_stop(&space->tx);
  if (!s->stopping.load()) hand_over_relayed(space);
  remove_all_participants(space);
  rs_defer_free(s, gds_delayed_free, space);
}

void gds_delayed_free(void *arg) noexcept {
  auto *g = static_cast<gds *>(arg);
  if (g->holds.load(std::memory_order_acquire) != 0) {
    rs_defer_free(g->rs, gds_delayed_free, g);
    return;
  }
  cancel_space_timers(g);
  rs_dtls_release(g);
  char name[256];
  gds_get_name(g, name);
  release_space(g);
  WLOG_I(GDS_TAG "GDS[%s] is destroyed", name);
}

bool gds_hold(gds *space) noexcept {
  if (space == nullptr || space->unlinked.load()) return false;
  space->holds.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void gds_unhold(gds *space) noexcept {
  if (space != nullptr) space->holds.fetch_sub(1, std::memory_order_release);
}

void gds_update_netaddr(gds *space, uint32_t addr, uint16_t port) noexcept {
  if (space == nullptr || space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) return;
  rs *s = space->rs;
  uint32_t old_addr = space->addr;
  uint16_t old_port = space->port;
  uint64_t old_key = rs_network_key(old_addr, old_port);
  uint64_t new_key = rs_network_key(addr, port);
  if (!s->gds_by_addr->put(s->gds_by_addr, new_key, reinterpret_cast<uint64_t>(space))) return;  // key taken
  if (s->gds_by_addr->get(s->gds_by_addr, old_key) == reinterpret_cast<uint64_t>(space))
    s->gds_by_addr->remove(s->gds_by_addr, old_key);
  space->addr = addr;
  space->port = port;
  char name[256], from[16] = "", to[16] = "";
  gds_get_name(space, name);
  arch_iptostr(htonl(old_addr), from, sizeof from);
  arch_iptostr(htonl(addr), to, sizeof to);
  WLOG_I(GDS_TAG "GDS[%s] address has been updated(%s:%u -> %s:%u)", name, from, old_port, to, port);
}

uint32_t gds_get_addr(gds *space) noexcept {
  if (space == nullptr) return 0;
  return space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) ? space->rs->if_addr : space->addr.load();
}

uint16_t gds_get_port(gds *space) noexcept {
  if (space == nullptr || space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) return 0;
  return space->port;
}

gds_participant *gds_add_participant(gds *space, const uint8_t *prefix, int32_t domain, uint32_t addr, uint16_t port,
                                     uint16_t port_mm, uint16_t port_mu, uint16_t port_um, uint16_t port_uu,
                                     uint64_t lease, bool relayed, const uint8_t *origin) noexcept {
  if (space == nullptr || prefix == nullptr) return nullptr;
  rs *s = space->rs;
  // The cap bounds what the network announces; the router's own discovery
  // participants (its prefix but for the domain byte) keep their lease, as
  // nothing moves their last_seen.
  if (lease > GDS_LEASE_CAP_NS && memcmp(prefix, s->guid_prefix, 11) != 0) lease = GDS_LEASE_CAP_NS;
  gds_participant fields = {space, {},      domain,  addr, port, port_mm, port_mu, port_um,
                             port_uu, lease, {},   0,    {},   0,       {},      relayed, nullptr, {}, {}, {}, nullptr, 0};
  // A local participant enters the network here; a peer's where the mark
  // says, or at the peer that sent it first-hand.
  if (origin != nullptr) {
    memcpy(fields.origin, origin, 12);
  } else if (space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) {
    memcpy(fields.origin, s->guid_prefix, 12);
  } else {
    pthread_mutex_lock(&space->name_lock);
    memcpy(fields.origin, space->remote_prefix, 12);
    pthread_mutex_unlock(&space->name_lock);
  }
  // A peer router that came back over a new link (a new data space at the
  // same address: a restarted secure peer whose old session lingers) takes
  // its participants along; the old link is dead. A participant's own
  // router takes it over from a peer that relayed it.
  gds *old = nullptr;
  bool own_router = false;
  pthread_mutex_lock(&s->participant_lock);
  if (gds_participant *q = rs_find_participant(s, prefix); q != nullptr && q->gds != space) {
    const bool learns = gds_learns_from(space);
    if (gds_same_peer_host(q->gds, space) && learns) {
      old = q->gds;
    } else if (rs_mesh_takes_over(q->gds->type, space->type, learns, !relayed)) {
      old = q->gds;
      own_router = true;
    }
  }
  // Held: a DTLS disconnect may destroy it once the lock is released.
  if (old != nullptr && !gds_hold(old)) old = nullptr;
  pthread_mutex_unlock(&s->participant_lock);
  if (old != nullptr) rs_stall(rs_stall_at::participant_moves);
  if (old != nullptr && own_router)
    take_over(old, space, prefix);
  else if (old != nullptr)
    gds_remove_participant(old, prefix);
  gds_unhold(old);
  pthread_mutex_lock(&space->participant_map_lock);
  auto *p = reinterpret_cast<gds_participant *>(
      space->participant_map->get(space->participant_map, reinterpret_cast<uint64_t>(prefix)));
  if (p != nullptr) {
    // Readers hold one of the two locks: the intake and the routing decision
    // the service's, the internal flush the data space's.
    pthread_mutex_lock(&s->participant_lock);
    assign(p, fields);
    pthread_mutex_unlock(&s->participant_lock);
    index_unicast(space, p);
    log_participant("updated", p->prefix, p, true);
    pthread_mutex_unlock(&space->participant_map_lock);
    return p;
  }
  if (space->participant_map->size >= GDS_MAX_PARTICIPANTS ||
      (space->unknown_peer && s->unknown_participants.load() >= GDS_MAX_UNKNOWN_PARTICIPANTS)) {
    refuse(space, prefix);
    pthread_mutex_unlock(&space->participant_map_lock);
    return nullptr;
  }
  p = static_cast<gds_participant *>(calloc(1, sizeof(gds_participant)));
  bool ok = p != nullptr;
  if (ok) {
    p->gds = space;
    memcpy(p->prefix, prefix, 12);
    assign(p, fields);
    p->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    p->level_count = static_cast<uint32_t>(rs_get_prio_level_size(s));
    if (p->level_count > GDS_MAX_LEVELS) p->level_count = GDS_MAX_LEVELS;
  }
  // Entered in all three maps and armed under both locks: a removal or a
  // lease check of the prefix sees all of it or none.
  gds_participant *elsewhere = nullptr;
  if (ok) {
    pthread_mutex_lock(&s->participant_lock);
    elsewhere = rs_find_participant(s, prefix);
    // A space whose destruction began has had its participants removed
    // under these locks; one added now would outlive it in the service's map.
    ok = !space->unlinked.load() && elsewhere == nullptr && space->participant_map->put(space->participant_map, reinterpret_cast<uint64_t>(p->prefix),
                                                             reinterpret_cast<uint64_t>(p));
    if (ok && !space->participant_list->add(space->participant_list, reinterpret_cast<uint64_t>(p))) {
      space->participant_map->remove(space->participant_map, reinterpret_cast<uint64_t>(p->prefix));
      ok = false;
    }
    if (ok && !s->participants->put(s->participants, reinterpret_cast<uint64_t>(p->prefix), reinterpret_cast<uint64_t>(p))) {
      space->participant_map->remove(space->participant_map, reinterpret_cast<uint64_t>(p->prefix));
      space->participant_list->remove(space->participant_list, reinterpret_cast<uint64_t>(p));
      ok = false;
    }
    if (ok) arm_lease(s, p, lease);
    if (ok) index_unicast(space, p);
    if (ok && space->unknown_peer) s->unknown_participants.fetch_add(1);
    pthread_mutex_unlock(&s->participant_lock);
  }
  pthread_mutex_unlock(&space->participant_map_lock);
  if (!ok) {
    if (p != nullptr)
      for (ql_arrayqueue *q : p->queues) ql_arrayqueue_destroy(q);
    free(p);
    if (elsewhere != nullptr) {
      // A prefix lives in one data space at a time: the one that announced it first.
      if (wlog_on(WLOG_DEBUG)) {
        char name[256];
        gds_get_name(space, name);
        WLOG_D(GDS_TAG "Participant[%s] is known through another GDS: not added to GDS(%s)",
               rtps_guid_to_str(prefix, 12), name);
      }
    } else if (!space->unlinked.load()) {
      WLOG_F(GDS_TAG "out of memory: Cannot allocate gds participant");
    }
    return nullptr;
  }
  // Logged from the announced values: an update may already be rewriting p.
  log_participant("created", p->prefix, &fields, true);
  return p;
}

gds_participant *gds_get_participant(gds *space, const uint8_t *prefix) noexcept {
  if (space == nullptr || prefix == nullptr) return nullptr;
  pthread_mutex_lock(&space->participant_map_lock);
  auto *p = reinterpret_cast<gds_participant *>(
      space->participant_map->get(space->participant_map, reinterpret_cast<uint64_t>(prefix)));
  pthread_mutex_unlock(&space->participant_map_lock);
  return p;
}

void gds_remove_participant(gds *space, const uint8_t *prefix) noexcept {
  if (space == nullptr || prefix == nullptr) return;
  if (gds_participant *p = unlink_prefix(space, prefix)) retire(space, p);
}

void gds_participant_lease_check(rs *service, const event *ev) noexcept {
  uint8_t prefix[12];
  const uint64_t w[2] = {ev->param2, ev->param3 & 0xFFFFFFFFULL};
  memcpy(prefix, w, 12);
  const auto serial = static_cast<uint32_t>(ev->param3 >> 32);
  pthread_mutex_lock(&service->participant_lock);
  gds_participant *p = rs_find_participant(service, prefix);
  // The record it was armed for, not a later one of the same prefix.
  gds *g = p != nullptr && p->serial == serial ? p->gds : nullptr;
  pthread_mutex_unlock(&service->participant_lock);
  if (g == nullptr) return;
  pthread_mutex_lock(&g->participant_map_lock);
  pthread_mutex_lock(&service->participant_lock);
  p = rs_find_participant(service, prefix);
  const bool ours = p != nullptr && p->serial == serial && p->gds == g;
  const bool expired = ours && arch_monotime() - p->last_seen.load() >= p->lease;
  if (ours && !expired) arm_lease(service, p, p->lease);
  if (expired) unlink_locked(g, p, true);
  pthread_mutex_unlock(&service->participant_lock);
  pthread_mutex_unlock(&g->participant_map_lock);
  if (expired) retire(g, p);
}

void gds_keep_announcement(gds *space, const uint8_t *prefix, uint32_t entity, rs_ref *msg) noexcept {
  if (space == nullptr || prefix == nullptr || (msg != nullptr && msg->len > GDS_KEPT_MAX_LEN)) return;
  rs *s = space->rs;
  rs_ref *dropped = nullptr;
  pthread_mutex_lock(&s->participant_lock);
  gds_participant *p = rs_find_participant(s, prefix);
  if (p != nullptr && p->gds == space) {
    rs_ref **slot = nullptr;
    if (entity == 0) {
      slot = &p->announced;
    } else {
      for (uint32_t i = 0; i < GDS_KEPT_ENDPOINTS && slot == nullptr; i++)
        if (p->endpoint_msgs[i] != nullptr && p->endpoint_ids[i] == entity) slot = &p->endpoint_msgs[i];
      for (uint32_t i = 0; i < GDS_KEPT_ENDPOINTS && slot == nullptr && msg != nullptr; i++)
        if (p->endpoint_msgs[i] == nullptr) slot = &p->endpoint_msgs[i];
      if (slot != nullptr) p->endpoint_ids[slot - p->endpoint_msgs] = entity;
    }
    // A stranger's participant is charged what its slots hold, from then on
    // wherever it moves, so that what strangers keep has one bound.
    if (slot != nullptr && (space->unknown_peer || p->kept_charged_to != nullptr)) {
      uint64_t held = 0;  // what it held before it was first charged
      if (p->kept_charged_to == nullptr) {
        if (p->announced != nullptr) held += static_cast<uint64_t>(p->announced->len);
        for (const rs_ref *r : p->endpoint_msgs)
          if (r != nullptr) held += static_cast<uint64_t>(r->len);
      }
      const uint64_t len = msg != nullptr ? static_cast<uint64_t>(msg->len) : 0;
      const uint64_t old = *slot != nullptr ? static_cast<uint64_t>((*slot)->len) : 0;
      const uint64_t add = held + len;
      if (add > old && s->unknown_kept_bytes.load() + (add - old) > GDS_MAX_UNKNOWN_KEPT_BYTES) {
        slot = nullptr;
      } else {
        s->unknown_kept_bytes.fetch_add(add - old);  // wraps to a subtraction when it shrinks
        p->kept_charged_to = s;
        p->kept_charge += add - old;
      }
    }
    if (slot != nullptr) {
      dropped = *slot;
      if (msg != nullptr) msg->refcount.fetch_add(1);
      *slot = msg;
    }
  }
  pthread_mutex_unlock(&s->participant_lock);
  ref_release(dropped);
}

bool gds_learns_from(const gds *space) noexcept {
  // A configured bridge is the operator's word for the router at an address;
  // its peer's echo shows that the one who speaks there is that router (or
  // a NAT's new port of it), not anybody who writes its source address.
  return rs_mesh_learns_from(space->type, space->configured_key != 0 && gds_is_proven(space));
}

bool gds_origin_of(rs *service, const uint8_t *prefix, uint8_t out[12]) noexcept {
  if (prefix == nullptr) return false;
  pthread_mutex_lock(&service->participant_lock);
  const gds_participant *p = rs_find_participant(service, prefix);
  if (p != nullptr) memcpy(out, p->origin, 12);
  pthread_mutex_unlock(&service->participant_lock);
  return p != nullptr;
}

bool gds_link_live(const gds *space, uint64_t now) noexcept {
  // Heard after now was read (a hello landing in between) is live, not a
  // wrapped difference.
  const uint64_t heard = space->last_heard.load();
  return heard >= now || now - heard < RS_MESH_LIVE_NS;
}

namespace {

// The complete peers, held (gds_unhold each).
std::vector<gds *> held_peers(rs *s) {
  std::vector<gds *> peers;
  pthread_mutex_lock(&s->gds_lock);
  rs_map_each(s->gds_by_addr, [&peers](uint64_t, uint64_t value) {
    auto *g = reinterpret_cast<gds *>(value);
    if (g->type != static_cast<uint32_t>(GDS_TYPE_INTERNAL) && g->state.load() == GDS_STATE_COMPLETE && gds_hold(g))
      peers.push_back(g);
  });
  pthread_mutex_unlock(&s->gds_lock);
  return peers;
}

// Sends map entry e to peer g; asks: asking for g's whole map.
void send_entry_to(gds *g, const rs_mesh_entry &e, bool asks) {
  uint8_t msg[RSMSG_HEADER_LEN + rs_mesh_entry_size(RS_MESH_MAX_LINKS) + 1];
  gds_build_rsmsg(g, RSMSG_TYPE_MAP, 0, msg);
  const uint32_t n = rs_mesh_entry_write(e, msg + RSMSG_HEADER_LEN);
  msg[RSMSG_HEADER_LEN + n] = asks ? RSMSG_MAP_ASKS : 0;
  const auto len = static_cast<uint16_t>(RSMSG_HEADER_LEN + n + 1);
  msg[3] = static_cast<uint8_t>(len & 0xFF);
  msg[4] = static_cast<uint8_t>(len >> 8);
  gds_send_rsmsg(g, msg);
}

// Sends a map entry to every peer in peers but `except`.
void send_entry(const std::vector<gds *> &peers, const gds *except, const rs_mesh_entry &e) {
  for (gds *g : peers)
    if (g != except) send_entry_to(g, e, false);
}

// Sends peer g every entry of the map, the first asking for g's (asks).
void send_map(rs *s, gds *g, bool asks) {
  std::vector<rs_mesh_entry> all(RS_MESH_MAX_ROUTERS);
  const uint32_t n = rs_mesh_entries(s->mesh, all.data(), RS_MESH_MAX_ROUTERS);
  for (uint32_t i = 0; i < n; i++) send_entry_to(g, all[i], asks && i == 0);
}

void release(std::vector<gds *> &peers) {
  for (gds *g : peers) gds_unhold(g);
  peers.clear();
}

}  // namespace

void gds_on_map(gds *by, const uint8_t *body, uint32_t len) noexcept {
  rs *s = by->rs;
  if (!s->config->enable_E2E_routing || !gds_learns_from(by)) return;
  rs_mesh_entry e;
  const bool read = rs_mesh_entry_read(body, len, &e);
  const uint32_t after = read ? rs_mesh_entry_size(e.count) : len;
  const bool asks = after < len && body[after] == RSMSG_MAP_ASKS;
  if (read && rs_mesh_learn(s->mesh, e) == rs_mesh_learnt::newer) {
    std::vector<gds *> peers = held_peers(s);
    send_entry(peers, by, e);
    release(peers);
  }
  // The peer sends its whole map after this entry, and we learn from it:
  // ours is all it still lacks.
  if (asks) {
    by->map_shared = true;
    send_map(s, by, false);
  } else if (!by->map_shared.load()) {
    // Its proof may have come with this message: the link counts now.
    gds_map_tick(s);
  }
}

void gds_map_tick(rs *service) noexcept {
  if (!service->config->enable_E2E_routing) return;
  std::vector<gds *> peers = held_peers(service);
  // The own links: the live peers that carry traffic, by their router's
  // prefix. Each link's time is compared with a clock read after it.
  std::vector<uint8_t> links;
  std::vector<gds *> fresh;
  for (gds *g : peers) {
    const bool carries = !g->standby.load() && gds_link_live(g, arch_monotime());
    // A map entry that came before the peer proved its address was not
    // learnt: once a link counts, both ends exchange what they hold.
    if (!carries || !gds_learns_from(g))
      g->map_shared = false;
    else if (!g->map_shared.exchange(true))
      fresh.push_back(g);
    if (!carries) continue;
    uint8_t prefix[12];
    pthread_mutex_lock(&g->name_lock);
    memcpy(prefix, g->remote_prefix, 12);
    pthread_mutex_unlock(&g->name_lock);
    if (std::any_of(prefix, prefix + 12, [](uint8_t b) { return b != 0; })) links.insert(links.end(), prefix, prefix + 12);
  }
  rs_mesh_entry own;
  const bool changed = rs_mesh_set_own(service->mesh, links.data(), static_cast<uint32_t>(links.size() / 12), &own);
  if (changed) WLOG_I(GDS_TAG "Live links to other routers: %u (map entry %u)", own.count, own.seq);
  if (changed || rs_mesh_refresh_due(service->mesh, &own)) send_entry(peers, nullptr, own);
  for (gds *g : fresh) send_map(service, g, true);
  rs_mesh_expire(service->mesh);
  release(peers);
}

void gds_participant_delayed_free(void *arg) noexcept {
  auto *p = static_cast<gds_participant *>(arg);
  ref_release(p->announced);
  for (rs_ref *r : p->endpoint_msgs) ref_release(r);
  if (p->kept_charged_to != nullptr) p->kept_charged_to->unknown_kept_bytes.fetch_sub(p->kept_charge);
  for (uint32_t i = 0; i < p->level_count; i++) drain_queue(p->queues[i]);
  log_participant("removed", p->prefix, p, false);
  free(p);
}

void gds_choose_link(gds *space, const uint8_t *prefix) noexcept {
  rs *s = space->rs;
  const bool lower = memcmp(s->guid_prefix, prefix, 12) < 0;
  const uint64_t now = arch_monotime();
  gds *links[kRouterLinksMax];
  rs_mesh_link seen[kRouterLinksMax];
  uint32_t best = 0;
  pthread_mutex_lock(&s->gds_lock);
  const uint32_t n = links_of_router(s, prefix, links);
  for (uint32_t i = 0; i < n; i++) {
    gds *g = links[i];
    const bool opened = g->type == static_cast<uint32_t>(GDS_TYPE_SECURE) ? g->bridge != nullptr : !g->unknown_peer;
    seen[i] = {g->type, opened, gds_link_live(g, now), rs_network_key(g->addr.load(), g->port.load()),
               gds_learns_from(g)};
    if (i > 0 && rs_mesh_link_beats(seen[i], seen[best], lower)) best = i;
  }
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  gds *spares[std::size(links)];
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; i++) {
    const bool aside = rs_mesh_stands_by(i == best, seen[best]);
    links[i]->chosen_key = seen[best].key;
    links[i]->standby = aside;
    // Never from a secure link to a plain one, which anybody can write to,
    // nor from a link we learn nothing from: naming a router's prefix
    // borrows none of its trust.
    if (aside && seen[i].learns && (seen[i].type != secure || seen[best].type == secure) && gds_hold(links[i]))
      spares[m++] = links[i];
  }
  gds *carrier = m > 0 && gds_hold(links[best]) ? links[best] : nullptr;
  pthread_mutex_unlock(&s->gds_lock);
  // One that is not complete (or no longer names that router) carries its own traffic.
  if (n == 0 || std::find(links, links + n, space) == links + n) space->standby = false;
  for (uint32_t i = 0; i < m; i++) {
    if (carrier != nullptr) move_participants(spares[i], carrier);
    gds_unhold(spares[i]);
  }
  gds_unhold(carrier);
}

gds *gds_chosen_link(gds *standby) noexcept {
  rs *s = standby->rs;
  pthread_mutex_lock(&s->gds_lock);
  auto *g = reinterpret_cast<gds *>(s->gds_by_addr->get(s->gds_by_addr, standby->chosen_key.load()));
  if (g == standby || !gds_hold(g)) g = nullptr;
  pthread_mutex_unlock(&s->gds_lock);
  return g;
}
