// Telling a peer router that appears or restarts what the local network
// announced before it came: its participants' and endpoints' latest
// announcements (kept by the discovery participant) go to that peer alone,
// as the routing decision relays any local announcement.
#include <cstring>

#include "core/gds.h"
#include "core/rs_private.h"
#include "discovery/rsdp_replay.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

namespace {

struct replay_target {
  rs *s;
  gds *internal;
  gds *peer;
};

// Only what a live local participant announced is relayed.
bool relay_one(void *arg, const uint8_t *msg, int64_t len) {
  auto *t = static_cast<replay_target *>(arg);
  gds_participant *p = rs_get_participant(t->s, msg + 8);
  if (p == nullptr || p->gds != t->internal) return false;
  rs_schedule(t->s, t->internal, t->peer, msg, len);
  return true;
}

// Routing end to end, a peer passes what it is told on to the others, where
// it could come before the original and bind the participant to the wrong
// link: there the replay is left out.
bool replays(const rs *s) { return !s->config->enable_E2E_routing; }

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
  replay_target t{s, rs_internal_gds(s), peer};
  if (t.internal == nullptr || t.internal == peer) return;
  const uint64_t n = rsdp_replay_each(s->replay, relay_one, &t);
  char name[256];
  gds_get_name(peer, name);
  WLOG_I(GDS_TAG "Replayed %lu local announcements to GDS(%s)", static_cast<unsigned long>(n), name);
}
