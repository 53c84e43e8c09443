// Priority levels: a topic's level from the configured name patterns, an
// endpoint's recorded level, and the weighted choice of the level a peer's
// transmit thread serves first.
#include <cstdlib>

#include "core/rs.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "router/conf.h"

int32_t rs_get_prio_level_size(const rs *service) noexcept {
  int32_t n = service->config->priority_level_count;
  return n > 0 ? n : 1;
}

int32_t rs_get_prio_level_by_pattern(const rs *service, const char *topic_name) noexcept {
  const config *c = service->config;
  if (c->priority_enabled == 0 || topic_name == nullptr) return 0;
  for (int32_t i = 0; i < c->priority_level_count; i++) {
    const config_prio_level &level = c->priority_levels[i];
    for (int32_t j = 0; j < level.pattern_count; j++)
      if (arch_fnmatch(level.patterns[j], topic_name) == 0) return i;
  }
  return c->priority_level_count - 1;
}

int32_t rs_get_prio_level_by_guid(rs *service, const uint8_t *guid) noexcept {
  if (service->config->priority_enabled == 0 || (guid[15] & 0xC0) == 0xC0) return 0;
  pthread_mutex_lock(&service->endpoint_lock);
  auto level = static_cast<int32_t>(service->prio_levels->get(service->prio_levels, reinterpret_cast<uint64_t>(guid)));
  pthread_mutex_unlock(&service->endpoint_lock);
  return level;
}

int32_t rs_prio_level_for(const rs *service, double e) noexcept {
  const config *c = service->config;
  double sum = 0;
  for (int32_t i = c->priority_level_count - 1; i >= 0; i--) {
    sum += c->priority_levels[i].share;
    if (sum >= e) return i;
  }
  return 0;  // rounding left the shares' sum below e
}

int32_t rs_select_prio_level(const rs *service) noexcept {
  if (service->config->priority_enabled == 0) return 0;
  // rand() is never seeded, so the sequence repeats from run to run.
  return rs_prio_level_for(service, rand() / 2147483647.0 * 100.0);  // NOLINT(cert-msc30-c)
}
