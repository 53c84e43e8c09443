// Telling a peer router that appears or restarts what the local network
// announced before it came: its participants' and endpoints' latest
// announcements (kept by the discovery participant) go to that peer alone,
// as the routing decision relays any local announcement.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/gds.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "discovery/rsdp_replay.h"
#include "foundation/arch/arch.h"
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

// Whether origin (a participant's origin router) is an earlier run of the
// router that now answers under prefix: a router's prefix keeps its public
// address and channel port (bytes 2-7) from run to run. Routers without a
// usable public address all write FF FF FF FF: that names none.
bool earlier_run_of(const uint8_t *origin, const uint8_t *prefix) {
  constexpr uint8_t no_address[4] = {0xff, 0xff, 0xff, 0xff};
  return memcmp(prefix + 2, no_address, 4) != 0 && memcmp(origin, prefix, 8) == 0;
}

// A hub passes what its peers announce on to its other peers: a peer router
// that restarts behind it hears those announcements again from it alone, as
// they were passed on at first, participants before their endpoints. What
// entered the network at the peer's earlier run is its own local network's:
// told back, its own applications would seem to live behind this router.
// What that run only passed on from a third router is told: a killed secure
// peer's old session lingers until it falls silent, and the participants
// learnt through it would otherwise reach the next run by none of its links.
uint64_t replay_peers(rs *s, gds *to, const uint8_t *prefix) {
  struct item {
    gds *from;
    rs_ref *msg;
  };
  std::vector<item> participants, endpoints;
  const auto add = [](std::vector<item> &v, gds *g, rs_ref *r) {
    if (r == nullptr || !gds_hold(g)) return;
    r->refcount.fetch_add(1);
    v.push_back({g, r});
  };
  pthread_mutex_lock(&s->participant_lock);
  rs_map_each(s->participants, [&](uint64_t, uint64_t value) {
    auto *p = reinterpret_cast<gds_participant *>(value);
    if (p->gds == to || p->gds->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) || earlier_run_of(p->origin, prefix))
      return;
    add(participants, p->gds, p->announced);
    // One message may have announced several of its endpoints: told once.
    for (uint32_t i = 0; i < GDS_KEPT_ENDPOINTS; i++)
      if (std::find(p->endpoint_msgs, p->endpoint_msgs + i, p->endpoint_msgs[i]) == p->endpoint_msgs + i)
        add(endpoints, p->gds, p->endpoint_msgs[i]);
  });
  pthread_mutex_unlock(&s->participant_lock);
  for (const std::vector<item> *v : {&participants, &endpoints})
    for (const item &i : *v) {
      rs_schedule(s, i.from, to, i.msg->data, i.msg->len);
      ref_release(i.msg);
      gds_unhold(i.from);
    }
  return participants.size() + endpoints.size();
}

}  // namespace

void rs_replay_first(void *service, const uint8_t *msg, int64_t len) {
  auto *s = static_cast<rs *>(service);
  if (gds *internal = rs_internal_gds(s)) rs_schedule(s, internal, nullptr, msg, len);
}

void rs_replay_if_new(gds *peer, const uint8_t *sender_prefix, bool was_complete) noexcept {
  if (peer->state != GDS_STATE_COMPLETE || peer->standby.load() ||
      (was_complete && memcmp(peer->replayed_to, sender_prefix, 12) == 0))
    return;
  // A stranger that keeps answering under new prefixes draws one replay per
  // pause at most.
  const uint64_t now = arch_monotime();
  if (peer->unknown_peer && peer->replayed_at != 0 && now - peer->replayed_at < GDS_REPLAY_PAUSE_NS) return;
  memcpy(peer->replayed_to, sender_prefix, 12);
  peer->replayed_at = now;
  rs *s = peer->rs;
  replay_target t{s, rs_internal_gds(s), peer, 0};
  if (t.internal == nullptr || t.internal == peer) return;
  rsdp_replay_each(s->replay, relay_one, &t);
  char name[256];
  gds_get_name(peer, name);
  WLOG_I(GDS_TAG "Replayed %lu local announcements to GDS(%s)", static_cast<unsigned long>(t.sent), name);
  if (s->config->enable_E2E_routing) {
    const uint64_t n = replay_peers(s, peer, sender_prefix);
    if (n > 0) WLOG_I(GDS_TAG "Replayed %lu announcements of other peers to GDS(%s)", static_cast<unsigned long>(n), name);
  }
}
