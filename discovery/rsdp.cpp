// The discovery participant's life cycle. It does not yet listen or answer:
// creation records its identity and callbacks so the routing service can
// own it from start to shutdown.
#include "discovery/rsdp.h"

#include <cstdlib>
#include <cstring>

#include "core/rs.h"
#include "foundation/log/wlog.h"

rsdp *rsdp_create(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                  rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept {
  auto *p = static_cast<rsdp *>(calloc(1, sizeof(rsdp)));
  if (p == nullptr) {
    WLOG_F(RSDP_TAG "out of memory: Cannot allocate rsdp");
    return nullptr;
  }
  p->owner = owner;
  if (address != nullptr) memcpy(p->address, address, strnlen(address, sizeof p->address - 1));
  if (guid_prefix != nullptr) memcpy(p->guid_prefix, guid_prefix, 12);
  p->on_dpinfo = on_dpinfo;
  p->on_topicinfo = on_topicinfo;
  p->user_data = user_data;
  return p;
}

void rsdp_destroy(rsdp *participant) noexcept { free(participant); }
