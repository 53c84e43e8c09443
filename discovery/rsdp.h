// rsdp: the router's own discovery participant on its local network.
#pragma once

#include <cstdint>

struct rs;
struct rsdp_dpinfo;
struct rsdp_topicinfo;

using rsdp_on_dpinfo_fn = void (*)(rsdp_dpinfo *info, void *user_data);
using rsdp_on_topicinfo_fn = void (*)(rsdp_topicinfo *info, void *user_data);

struct rsdp {
  rs *owner;
  char address[64];
  uint8_t guid_prefix[12];
  rsdp_on_dpinfo_fn on_dpinfo;
  rsdp_on_topicinfo_fn on_topicinfo;
  void *user_data;
};

// The new discovery participant, or NULL.
rsdp *rsdp_create(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                  rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept;
// Accepts NULL.
void rsdp_destroy(rsdp *participant) noexcept;
