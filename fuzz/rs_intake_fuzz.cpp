// The router's intake from classification through the routing decision
// and the internal flush, on a service with no live sockets or threads.
// The first input byte picks the source: the local network, a configured
// peer, or an unknown address, and whether it came in on the endpoint.
#include <cstdlib>
#include <cstring>

#include "core/gds.h"
#include "core/rs.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "fuzz/rtps_fuzz_common.h"
#include "router/conf.h"

RTPS_FUZZ_QUIET_LOG

namespace {

constexpr uint32_t kIfAddr = 0x0A4D0002;  // 10.77.0.2
constexpr uint32_t kPeerAddr = 0xC0000214;  // 192.0.2.20

void drain(gds *g) {
  while (rs_ref *r = gds_dequeue_message(g, 0, true)) ref_release(r);
}

rs *make_service() {
  rs_register_key_types();
  auto *c = config_copy_default(static_cast<config *>(calloc(1, sizeof(config))));
  strcpy(c->router_name, "fuzz");
  strcpy(c->interface_address, "10.77.0.2");
  c->netmask = 0xFFFFFF00u;
  c->domain_filter[0] = ~0ULL;
  c->non_secure_enabled = true;
  c->enable_E2E_routing = true;
  auto *s = static_cast<rs *>(calloc(1, sizeof(rs)));
  s->config = c;
  s->if_addr = kIfAddr;
  s->internal_key = rs_network_key(kIfAddr & c->netmask, 0);
  s->sock_endpoint = s->pm_tx = -1;
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) s->pmm_rx[d] = s->pum_rx[d] = -1;
  pthread_mutex_init(&s->tx_limit_lock, nullptr);
  if (!rs_create_maps_and_locks(s)) abort();
  memcpy(s->guid_prefix, "RS\x0a\x4d\x00\x02\x1c\x84\x01\x02\x03\xff", 12);
  // As the router's start does: a link heard from puts itself in the map.
  s->mesh = rs_mesh_create(s->guid_prefix);
  if (s->mesh == nullptr) abort();
  // The fuzzer drives every queue itself: the transmit threads are stopped.
  for (gds *g : {gds_create(s, GDS_TYPE_INTERNAL, "INTERNAL", s->internal_key, s->guid_prefix),
                 gds_create(s, GDS_TYPE_NON_SECURE, "peer", rs_network_key(kPeerAddr, 7300), nullptr)})
    rs_thread_stop(&g->tx);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rs *s = make_service();
  if (size < 1 || size > 65536 + 1) return 0;
  const uint8_t pick = data[0];
  auto msg = rtps_fuzz::copy_of(data + 1, size - 1);
  static const uint32_t addrs[] = {0x0A4D000B, kPeerAddr, 0xC6336401};
  static const uint16_t ports[] = {40000, 7300, 5000};
  rs_process_traffic(s, (pick & 4) != 0, msg.get(), static_cast<int64_t>(size - 1), addrs[pick % 3], ports[pick % 3]);
  // What was queued leaves through the flushes (sends fail: no sockets).
  pthread_mutex_lock(&s->gds_lock);
  ql_map_view *spaces = s->gds_by_addr->value_set;
  ql_iterator it;
  spaces->iterator->init(&it, spaces);
  while (spaces->iterator->has_next(&it)) {
    auto *g = reinterpret_cast<gds *>(spaces->iterator->next(&it));
    if (rs_thread_is_running(&g->tx)) rs_thread_stop(&g->tx);  // a peer the input created
    gds_flush(g, 0);
    drain(g);
    // Nothing expires leases here: forget participants now and then so
    // memory stays bounded over a long run.
    if (s->participants->size > 256) {
      while (auto *p = reinterpret_cast<gds_participant *>(ql_entry_set_get_first(g->participant_map->value_set)))
        gds_remove_participant(g, p->prefix);
    }
  }
  pthread_mutex_unlock(&s->gds_lock);
  return 0;
}
