// Data spaces: creation into the service's maps, unlinking and the
// deferred free. Queues, participants and transmit threads come with the
// routing of traffic.
#include "core/gds.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"

namespace {
constexpr uint64_t kDeferredFreeDelayNs = 100000000ULL;
}

gds *gds_create(rs *service, int32_t type, const char *name, uint64_t key, const uint8_t *remote_prefix) noexcept {
  if (service == nullptr) return nullptr;
  pthread_mutex_lock(&service->gds_lock);
  auto *existing = reinterpret_cast<gds *>(service->gds_by_addr->get(service->gds_by_addr, key));
  if (existing != nullptr) {
    pthread_mutex_unlock(&service->gds_lock);
    return existing;
  }
  auto *g = static_cast<gds *>(calloc(1, sizeof(gds)));
  if (g == nullptr) {
    pthread_mutex_unlock(&service->gds_lock);
    WLOG_F(GDS_TAG "out of memory: Cannot allocate gds");
    return nullptr;
  }
  g->rs = service;
  g->type = static_cast<uint32_t>(type);
  g->state = type == GDS_TYPE_SECURE ? GDS_STATE_INCOMPLETE : GDS_STATE_COMPLETE;
  if (name != nullptr) memcpy(g->name, name, strnlen(name, sizeof g->name - 1));
  if (remote_prefix != nullptr) memcpy(g->remote_prefix, remote_prefix, 12);
  g->key = key;
  if (type != GDS_TYPE_INTERNAL) {
    g->addr = static_cast<uint32_t>(key >> 32);
    g->port = static_cast<uint16_t>(key & 0xFFFF);
  }
  if (!service->gds_by_addr->put(service->gds_by_addr, key, reinterpret_cast<uint64_t>(g))) {
    pthread_mutex_unlock(&service->gds_lock);
    free(g);
    return nullptr;
  }
  pthread_mutex_unlock(&service->gds_lock);
  return g;
}

gds *gds_create_from_bridge(rs *service, const config_bridge *bridge) noexcept {
  if (service == nullptr || bridge == nullptr) return nullptr;
  uint32_t addr = 0;
  if (!arch_strtoip(bridge->addr, &addr)) return nullptr;
  gds *g = gds_create(service, bridge->secure == 1 ? GDS_TYPE_SECURE : GDS_TYPE_NON_SECURE, bridge->name,
                      rs_network_key(ntohl(addr), bridge->port), nullptr);
  if (g != nullptr && bridge->secure == 1) g->bridge = bridge;
  return g;
}

void gds_delayed_free(void *space) noexcept { free(space); }

void gds_destroy(gds *space) noexcept {
  if (space == nullptr) return;
  rs *s = space->rs;
  pthread_mutex_lock(&s->gds_lock);
  s->gds_by_addr->remove(s->gds_by_addr, space->key);
  pthread_mutex_unlock(&s->gds_lock);
  // Another thread may still hold it: free it once they are done.
  if (s->ev_root == nullptr ||
      !event_add2(s->ev_root, RS_EVENT_DEFERRED_CALL, kDeferredFreeDelayNs,
                  reinterpret_cast<uint64_t>(&gds_delayed_free), reinterpret_cast<uint64_t>(space)))
    gds_delayed_free(space);
}

// Nothing reaches a peer until the transmit path exists; the internal
// data space never gets inter-router messages.
int64_t gds_send_rsmsg(gds *, const uint8_t *, uint32_t) noexcept { return 0; }

void gds_event_processor(event *, rs *) noexcept {}
