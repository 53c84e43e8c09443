// The configuration record of a router on the one-LAN namespace the core
// tests and benchmarks make (eth0, 10.77.0.2/24), as the loader builds it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "router/conf.h"

namespace vz_test {

// domains: the first word of the domain filter (bit d serves domain d).
inline config *lan_config(const char *name, uint64_t domains, uint16_t non_secure_port = 7300) {
  auto *c = config_copy_default(static_cast<config *>(calloc(1, sizeof(config))));
  strcpy(c->router_name, name);
  strcpy(c->interface_address, "10.77.0.2");
  strcpy(c->public_address, "10.77.0.2");
  c->netmask = 0xFFFFFF00u;
  c->domain_filter[0] = domains;
  c->non_secure_enabled = true;
  c->non_secure_port = non_secure_port;
  c->secure_port = 7301;
  return c;
}

}  // namespace vz_test
