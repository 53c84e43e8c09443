// The routing decision: one copy of a message, offered to exactly the data
// spaces that should see it, each at its level.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/gds.h"
#include "core/rs_mesh.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

#define YELLOW_INTERNAL "\033[33mInternal\033[0m"
#define BLUE_EXTERNAL "\033[34mExternal\033[0m"

namespace {

const char *builtin_name(uint32_t writer_id) {
  switch (writer_id) {
    case 0x000003c2:
    case 0x000003c7:
      return "BuiltinPublications";
    case 0x000004c2:
    case 0x000004c7:
      return "BuiltinSubscriptions";
    case 0x000100c2:
    case 0x000100c7:
      return "BuiltinParticipant";
    case 0x000200c2:
    case 0x000200c7:
      return "BuiltinParticipantMessage";
    default:
      return nullptr;
  }
}

bool internal(const gds *g) { return g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL); }

// The one copy every accepting queue shares, described from the parse
// already made.
rs_ref *shared_copy(rs *s, const gds *src, const rtps_read_context &ctx, const rs_known *known) {
  rs_ref *ref = ref_create(ctx.message, ctx.message_len, true);
  if (ref == nullptr) return nullptr;
  const int32_t domain = known == nullptr   ? extract_domain(s, &ctx)
                         : known->domain >= 0 ? known->domain
                                              : rs_announced_domain(&ctx);
  ref_describe(ref, ctx, domain);
  ref->view.from_peer = src != nullptr && !internal(src);
  return ref;
}

// The prefix a user topic is keyed by: that of the participant whose writer
// the message's writer id names (its own source behind an INFO_SRC, or the
// addressee of a reader's acknowledgement). NULL when none tells.
const uint8_t *topic_prefix(const rtps_read_context &ctx) { return ctx.writer_prefix; }

// A user writer's topic name, copied into out: a removal frees the stored
// name once endpoint_lock is released. NULL when unknown.
const char *stored_topic(rs *s, const uint8_t *prefix, uint32_t writer_id, char (&out)[256]) {
  if (prefix == nullptr) return nullptr;
  uint8_t key[16];
  rs_make_guid(key, prefix, writer_id);
  const char *topic = nullptr;
  pthread_mutex_lock(&s->endpoint_lock);
  auto *stored = reinterpret_cast<const char *>(s->topic_names->get(s->topic_names, reinterpret_cast<uint64_t>(key)));
  if (stored != nullptr) {
    size_t n = strnlen(stored, sizeof out - 1);
    memcpy(out, stored, n);
    out[n] = 0;
    topic = out;
  }
  pthread_mutex_unlock(&s->endpoint_lock);
  return topic;
}

// A peer's router prefix, read under its name lock.
void router_of(const gds *u, uint8_t out[12]) {
  pthread_mutex_lock(const_cast<pthread_mutex_t *>(&u->name_lock));
  memcpy(out, u->remote_prefix, 12);
  pthread_mutex_unlock(const_cast<pthread_mutex_t *>(&u->name_lock));
}

// Readers looked at for one message at most; past it every child gets it.
constexpr uint32_t kReadersSeen = 64;

// Which data spaces a message from src is offered to: the mesh rules, the
// tree rooted at its origin router, and its readers below each child.
class audience {
 public:
  // viewed: the intake's view of the message, NULL when it made none.
  audience(rs *s, gds *src, bool addressed, const rtps_read_context &ctx, const rs_route_view *viewed,
           const rs_known *known)
      : s_(s),
        src_(src),
        addressed_(addressed),
        e2e_(s->config->enable_E2E_routing),
        // What other routers passed on already carries their count.
        hops_(internal(src) || e2e_ ? 0 : gds_relay_hops(ctx.message, static_cast<size_t>(ctx.message_len))) {
    if (!e2e_) return;
    if (viewed == nullptr) {
      rs_route_view_of(s, src, ctx.message, static_cast<size_t>(ctx.message_len), &own_);
      viewed = &own_;
    }
    v_ = &viewed->mesh;
    hops_ = viewed->hops;
    memcpy(origin_, v_->root, 12);
    // The mark names where a peer's message entered the network, whatever
    // tree this router's map gives it: never this router, whose own
    // participants a far router would then take it for.
    if (!internal(src)) {
      if (viewed->marked != nullptr)
        memcpy(origin_, viewed->marked, 12);
      else if (memcmp(origin_, s->guid_prefix, 12) == 0 &&
               std::any_of(viewed->by, viewed->by + 12, [](uint8_t b) { return b != 0; }))
        memcpy(origin_, viewed->by, 12);
    }
    uint8_t dst_router[12];
    if (!addressed || ctx.dst_prefix == nullptr) return;
    if (known != nullptr ? known->dst_known : gds_origin_of(s, ctx.dst_prefix, dst_router))
      toward_ = rs_mesh_view_toward(*v_, known != nullptr ? known->dst_origin : dst_router);
  }

  const uint8_t *origin() const { return origin_; }
  const uint8_t *toward() const { return toward_; }

  bool admits(const gds *u) const {
    if (!rs_mesh_eligible(src_->type, u->type, u == src_, addressed_, e2e_, hops_) || u->standby.load())
      return false;
    if (internal(u)) return true;
    if (!internal(src_) && !gds_may_relay(src_, u)) return false;
    if (!e2e_) return true;
    // Passed on already, by a tree that does not place this router (the
    // map does not hold its routers yet): the local network only. Passed
    // on again by everyone it would go round a mesh until its bound.
    if (!internal(src_) && hops_ > 0 && !rs_mesh_view_placed(*v_)) return false;
    const int at = node_of(u);
    // Toward the router of the participant it names, when the tree leads
    // there; else to the data space named (its receivers' trees decide).
    if (addressed_) return toward_ == nullptr || memcmp(toward_, seen_router_, 12) == 0;
    // A link the map does not hold yet (its router unnamed, or just come
    // up) gets all, as before any map: its router takes only what its own
    // tree brings it.
    return at < 0 || rs_mesh_view_passes_to_node(*v_, at);
  }

  // The children below which a reader of the topic has its origin router:
  // the caller holds gds_lock.
  void find_readers(int32_t domain, const char *topic) {
    readers_found_ = true;
    if (!e2e_ || topic == nullptr) return;
    uint8_t prefixes[kReadersSeen][12];
    uint32_t n = 0;
    ql_map_view *spaces = s_->gds_by_addr->value_set;
    ql_iterator it;
    spaces->iterator->init(&it, spaces);
    while (spaces->iterator->has_next(&it) && n <= kReadersSeen) {
      auto *g = reinterpret_cast<gds *>(spaces->iterator->next(&it));
      if (!internal(g)) n += gds_topic_readers(g, domain, topic, prefixes + n, kReadersSeen - n);
    }
    if (n > kReadersSeen) {
      every_child_ = true;
      return;
    }
    pthread_mutex_lock(&s_->participant_lock);
    for (uint32_t i = 0; i < n; i++) {
      const gds_participant *p = rs_find_participant(s_, prefixes[i]);
      if (p == nullptr) continue;
      const int at = rs_mesh_graph_find(v_->graph, p->origin);
      const int hop = rs_mesh_tree_first_hop(v_->tree, v_->self, at);
      if (hop >= 0) below_ |= 1ULL << hop;
      // A reader's router the map does not hold, or no longer reaches (a
      // restarted router's earlier run, until the reader is announced
      // again): where it is, is unknown.
      else if (at < 0 || (at != v_->origin && at != v_->self && v_->tree.parent[at] < 0)) every_child_ = true;
    }
    pthread_mutex_unlock(&s_->participant_lock);
  }

  // Whether a user writer's message goes to u: the local network and,
  // without routing end to end, a peer by its own readers; otherwise a peer
  // with a reader's router below it, or any child when the topic is unknown.
  // The readers are looked for once a peer is admitted: a message that
  // only the local network may take (a peer's, between two routers) needs
  // no walk over every link's topics.
  bool reads(gds *u, int32_t domain, const char *topic) {
    if (internal(u) || !e2e_) return gds_has_topic_reader(u, domain, topic);
    if (!readers_found_) find_readers(domain, topic);
    // Of a writer this router has not learnt (its announcement took
    // another way, or an acknowledgement names a participant known
    // nowhere here): no pruning, the tree alone decides.
    if (every_child_ || topic == nullptr) return true;
    const int at = node_of(u);
    // A link the map does not hold yet: by its own readers.
    if (at < 0) return gds_has_topic_reader(u, domain, topic);
    return (below_ >> at & 1) != 0;
  }

 private:
  // The node of peer u's router in the view's graph (-1: none), its prefix
  // in seen_router_: read once per peer, which admits and reads both ask.
  int node_of(const gds *u) const {
    if (u != seen_) {
      router_of(u, seen_router_);
      seen_at_ = rs_mesh_graph_find(v_->graph, seen_router_);
      seen_ = u;
    }
    return seen_at_;
  }

  rs *s_;
  gds *src_;
  bool addressed_;
  bool e2e_;
  uint32_t hops_;
  uint8_t origin_[12] = {};
  const rs_mesh_view *v_ = nullptr;  // the message's tree; NULL without routing end to end
  // The view made here when the intake made none; left unset otherwise
  // (a few kilobytes to clear per message).
  rs_route_view own_;
  const uint8_t *toward_ = nullptr;  // into *v_
  uint64_t below_ = 0;
  bool every_child_ = false;
  bool readers_found_ = false;
  mutable const gds *seen_ = nullptr;
  mutable uint8_t seen_router_[12] = {};
  mutable int seen_at_ = -1;
};

// Room for the data spaces one decision wakes, kept by each routing thread
// from message to message: it grows only when there are more data spaces
// than the thread ever routed to before, so a message allocates nothing.
struct wake_room {
  gds **spaces = nullptr;
  size_t capacity = 0;
  wake_room() = default;
  wake_room(const wake_room &) = delete;
  wake_room &operator=(const wake_room &) = delete;
  ~wake_room() { free(spaces); }
};

void trade(wake_room &a, wake_room &b) {
  std::swap(a.spaces, b.spaces);
  std::swap(a.capacity, b.capacity);
}

thread_local wake_room t_wake_room;

// Data spaces that took a message and are to be woken once gds_lock is
// released (a wake-up mutex is taken alone): every one, however many links
// a fan-out reaches, or those left out would wait for their thread's next
// pass. Each is held until woken: one unlinked meanwhile is not freed under
// the wake-up.
class wake_list {
 public:
  // Takes the thread's room; a decision made inside another's wake-ups
  // would find none and make its own.
  wake_list() { trade(room_, t_wake_room); }
  ~wake_list() {
    if (t_wake_room.spaces == nullptr) trade(room_, t_wake_room);
  }
  wake_list(const wake_list &) = delete;
  wake_list &operator=(const wake_list &) = delete;

  // Room for n, before the fan-out adds them; the caller holds gds_lock,
  // which keeps the number of data spaces. Without memory for it, those
  // past the old room wait for their thread's next pass.
  void make_room(size_t n) {
    if (n <= room_.capacity) return;
    const size_t grown = std::max(n, 2 * room_.capacity);
    if (auto *p = static_cast<gds **>(realloc(room_.spaces, grown * sizeof(gds *)))) {
      room_.spaces = p;
      room_.capacity = grown;
    }
  }
  void add(gds *g) {
    if (count_ < room_.capacity && gds_hold(g)) room_.spaces[count_++] = g;
  }
  void kick() {
    for (size_t i = 0; i < count_; i++) {
      gds_tx_kick(room_.spaces[i]);
      gds_unhold(room_.spaces[i]);
    }
    count_ = 0;
  }

 private:
  wake_room room_;
  size_t count_ = 0;
};

// One message on its way: what each offer of it needs.
struct routed {
  rs *s;
  gds *src;
  rs_ref *ref;
  bool builtin;
  const char *topic;  // NULL: unknown
  const char *shown;  // the topic as the Schedule lines show it
  uint8_t level_key[16];
};

void log_schedule(const routed &m, const gds *u, bool unicast) {
  if (unicast) {
    if (internal(m.src))
      WLOG_D(RS_TAG "Schedule (" YELLOW_INTERNAL " -> " BLUE_EXTERNAL ", Unicast, '%s')", m.shown);
    else
      WLOG_D(RS_TAG "Schedule (" BLUE_EXTERNAL " -> %s, Unicast, '%s')", internal(u) ? YELLOW_INTERNAL : BLUE_EXTERNAL,
             m.shown);
  } else if (internal(m.src)) {
    WLOG_D(RS_TAG "Schedule (" YELLOW_INTERNAL " -> " BLUE_EXTERNAL ", Multicast, '%s')", m.shown);
  } else {
    WLOG_D(RS_TAG "Schedule (" BLUE_EXTERNAL " -> %s, Multicast, '%s')", internal(u) ? YELLOW_INTERNAL : BLUE_EXTERNAL,
           m.shown);
  }
}

// Queues a count of the message on u at its level; true when u took it.
bool offer(const routed &m, gds *u) {
  int32_t level = internal(u) ? 0 : rs_get_prio_level_by_guid(m.s, m.level_key);
  // The decision's own count keeps the buffer alive, so this cannot meet
  // a released one.
  m.ref->refcount.fetch_add(1);
  if (gds_enqueue_message(u, m.ref, level)) return true;
  ref_release(m.ref);
  return false;
}

// An addressed message goes to the one data space it names (the local
// network's participant), or to the peer toward the router of the one it
// names; woken also when its queue refused it.
void to_destination(const routed &m, gds *dst, const audience &who, wake_list &wake) {
  gds *to = dst;
  if (!internal(dst) && who.toward() != nullptr) {
    to = nullptr;
    ql_map_view *spaces = m.s->gds_by_addr->value_set;
    ql_iterator it;
    spaces->iterator->init(&it, spaces);
    while (spaces->iterator->has_next(&it) && to == nullptr) {
      auto *u = reinterpret_cast<gds *>(spaces->iterator->next(&it));
      if (!internal(u) && who.admits(u)) to = u;
    }
  }
  if (to == nullptr || !who.admits(to)) return;
  log_schedule(m, to, true);
  offer(m, to);
  wake.add(to);
}

// A message without a destination goes to every data space admitted that
// reads its topic, or has a reader below it (every one, for a builtin
// writer). The caller holds gds_lock, which keeps them linked.
void to_readers(const routed &m, audience &who, wake_list &wake) {
  ql_map_view *spaces = m.s->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (spaces->iterator->has_next(&it)) {
    auto *u = reinterpret_cast<gds *>(spaces->iterator->next(&it));
    if (!who.admits(u) || (!m.builtin && !who.reads(u, m.ref->view.domain, m.topic))) continue;
    log_schedule(m, u, false);
    if (offer(m, u)) wake.add(u);
  }
}

}  // namespace

void rs_schedule(rs *service, gds *src, gds *dst, const uint8_t *message, int64_t len) noexcept {
  rtps_read_context ctx;
  rtps_read_message(rtps_init_read_context(&ctx, message, len), false, len);
  rs_schedule_parsed(service, src, dst, ctx);
}

void rs_schedule_parsed(rs *service, gds *src, gds *dst, const rtps_read_context &ctx) noexcept {
  rs_schedule_viewed(service, src, dst, ctx, nullptr, nullptr);
}

void rs_schedule_viewed(rs *service, gds *src, gds *dst, const rtps_read_context &ctx, const rs_route_view *view,
                        const rs_known *known) noexcept {
  rs_ref *ref = shared_copy(service, src, ctx, known);
  if (ref == nullptr) return;
  const bool builtin = rtps_entity_is_builtin(ctx.writer_id);
  char stored[256];
  const char *topic = builtin                                   ? builtin_name(ctx.writer_id)
                      : known != nullptr && known->topic_read ? known->topic
                                                              : stored_topic(service, topic_prefix(ctx), ctx.writer_id, stored);
  // Topic names come from the network: escaped for the Schedule lines.
  // Only its first byte is set: a kilobyte cleared per message shows.
  char shown[1024];
  shown[0] = 0;
  if (topic != nullptr && wlog_on(WLOG_DEBUG)) wlog_escape(topic, shown, sizeof shown);
  routed m{service, src, ref, builtin, topic, shown, {}};
  rs_make_guid(m.level_key, ctx.src_prefix, ctx.writer_id);
  audience who(service, src, dst != nullptr, ctx, view, known);
  memcpy(ref->view.origin, who.origin(), 12);
  // Multicast is woken for too, under a limit as well: waiting for the next
  // 15 ms pass adds that much to every message without a destination (a
  // DDS writer's data to a single reader among them) and holds a reliable
  // stream far below the limit.
  wake_list wake;
  pthread_mutex_lock(&service->gds_lock);
  wake.make_room(dst != nullptr ? 1 : service->gds_by_addr->size);
  if (dst != nullptr)
    to_destination(m, dst, who, wake);
  else
    to_readers(m, who, wake);
  pthread_mutex_unlock(&service->gds_lock);
  ref_release(ref);
  wake.kick();
}
