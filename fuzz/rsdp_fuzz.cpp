// The discovery participant's datagram handling without sockets: the input
// is a run of datagrams, each a little-endian u16 length and its bytes, all
// from one participant (its header prefix is set to that participant's, so
// that endpoint discovery is reached after its announcement). Each input
// starts from a fresh participant state and ends with a sweep and teardown,
// so leaks and stale references in the records show up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/rs.h"
#include "discovery/rsdp.h"
#include "discovery/rsdp_private.h"
#include "fuzz/rtps_fuzz_common.h"
#include "router/conf.h"

namespace {

constexpr uint8_t ROUTER[12] = {'R', 'S', 10, 0, 0, 1, 0x1c, 0x84, 1, 2, 3, 0xff};
constexpr uint8_t PEER[12] = {0x01, 0x10, 0x5b, 0x7a, 0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 1};

rs *owner() {
  static rs service{};
  if (service.config == nullptr) {
    rs_register_key_types();
    service.config = config_copy_default(static_cast<config *>(calloc(1, sizeof(config))));
    strcpy(service.config->interface_address, "10.0.0.1");
    service.config->netmask = 0xFFFFFF00u;  // the datagrams come from 10.0.0.2
    service.config->domain_filter[0] = 1;
  }
  return &service;
}

bool count_topic(rsdp_topicinfo *t, void *) {
  rtps_fuzz::sink = strlen(t->topic_name) + strlen(t->type_name) + t->endpoint_guid[15] + t->owner_dpinfo->domain_id;
  return true;
}
bool count_dpinfo(rsdp_dpinfo *d, void *) {
  rtps_fuzz::sink = d->mu_locator.port + d->participant_lease;
  return true;
}

}  // namespace

RTPS_FUZZ_QUIET_LOG

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rsdp *p = rsdp_alloc(owner(), "10.0.0.1", ROUTER, count_dpinfo, count_topic, nullptr);
  if (p == nullptr) return 0;
  p->rx_domain = 0;  // as if from domain 0's discovery socket
  size_t at = 0;
  while (size - at >= 2) {
    const size_t len = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
    auto datagram = rtps_fuzz::copy_of(data + at + 2, len);
    if (len >= static_cast<size_t>(RTPS_HEADER_SIZE)) memcpy(datagram.get() + 8, PEER, 12);
    rsdp_process_datagram(p, 0x0a000002, 7410, datagram.get(), static_cast<int64_t>(len));
    at += 2 + len;
  }
  rsdp_sweep(p);
  rsdp_destroy(p);
  return 0;
}
