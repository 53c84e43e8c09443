// Telling a peer router that appears or restarts what the local network
// announced before it came: its participants' and endpoints' latest
// announcements (kept by the discovery participant) go to that peer alone,
// as the routing decision relays any local announcement.
#include <cstring>

#include "core/gds.h"
#include "core/rs_private.h"
#include "discovery/rsdp_replay.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

namespace {

struct replay_target {
  rs *s;
  gds *internal;
  gds *peer;
  uint64_t sent;
};

// Only what a live local participant announced is relayed. One the
// routing core has not met yet (the discovery participant's thread may
// store its announcement first) is kept for the next replay: dropped, its
// endpoints would reach the peer without it, and be lost there. A
// participant that has gone leaves the store by itself.
bool relay_one(void *arg, const uint8_t *msg, int64_t len) {
  auto *t = static_cast<replay_target *>(arg);
  // Read under the lock: the record may be freed once it is released.
  pthread_mutex_lock(&t->s->participant_lock);
  const gds_participant *p = rs_find_participant(t->s, msg + 8);
  const bool known = p != nullptr, local = known && p->gds == t->internal;
  pthread_mutex_unlock(&t->s->participant_lock);
  if (!known) return true;
  rs_stall(rs_stall_at::replay);
  if (!local) return false;
  rs_schedule(t->s, t->internal, t->peer, msg, len);
  t->sent++;
  return true;
}

// Routing end to end, a peer passes what it is told on to its other peers;
// one of them that also has a link of its own to this router could get it
// before the original and bind the participant to the wrong link. With a
// single peer host (a restarted one may linger on an old link beside its
// new one) no such router exists; with more the replay is left out.
bool replays(rs *s) {
  if (!s->config->enable_E2E_routing) return true;
  const gds *first = nullptr;
  bool single = true;
  pthread_mutex_lock(&s->gds_lock);
  ql_map_view *spaces = s->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (single && spaces->iterator->has_next(&it)) {
    auto *g = reinterpret_cast<const gds *>(spaces->iterator->next(&it));
    if (g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) continue;
    if (first == nullptr)
      first = g;
    else
      single = g->addr.load() == first->addr.load();
  }
  pthread_mutex_unlock(&s->gds_lock);
  return single;
}

}  // namespace

void rs_replay_first(void *service, const uint8_t *msg, int64_t len) {
  auto *s = static_cast<rs *>(service);
  if (!replays(s)) return;
  if (gds *internal = rs_internal_gds(s)) rs_schedule(s, internal, nullptr, msg, len);
}

void rs_replay_if_new(gds *peer, const uint8_t *sender_prefix, bool was_complete) noexcept {
  if (!replays(peer->rs) || peer->state != GDS_STATE_COMPLETE ||
      (was_complete && memcmp(peer->replayed_to, sender_prefix, 12) == 0))
    return;
  memcpy(peer->replayed_to, sender_prefix, 12);
  rs *s = peer->rs;
  replay_target t{s, rs_internal_gds(s), peer, 0};
  if (t.internal == nullptr || t.internal == peer) return;
  rsdp_replay_each(s->replay, relay_one, &t);
  char name[256];
  gds_get_name(peer, name);
  WLOG_I(GDS_TAG "Replayed %lu local announcements to GDS(%s)", static_cast<unsigned long>(t.sent), name);
}
