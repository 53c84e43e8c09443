// gds: a data space, one network peer of the router: the local network
// ("INTERNAL"), a peer router over plain UDP, or one over DTLS. The routing
// service owns them and keeps them in gds_by_addr (network key) and
// gds_by_guidprefix (peer router prefix).
#pragma once

#include <cstdint>

#include "core/rs.h"

struct config_bridge;

inline constexpr int32_t GDS_TYPE_INTERNAL = 1;
inline constexpr int32_t GDS_TYPE_NON_SECURE = 2;
inline constexpr int32_t GDS_TYPE_SECURE = 3;
inline constexpr uint32_t GDS_STATE_INCOMPLETE = 1;
inline constexpr uint32_t GDS_STATE_COMPLETE = 2;

struct gds {
  ::rs *rs;
  uint8_t remote_prefix[12];
  char name[256];
  uint32_t state;
  uint32_t type;
  const config_bridge *bridge;
  uint32_t addr;  // host order, peers only
  uint16_t port;
  uint64_t key;   // its key in gds_by_addr
};

// The data space of that key (existing or new), or NULL after a fatal line.
gds *gds_create(rs *service, int32_t type, const char *name, uint64_t key, const uint8_t *remote_prefix) noexcept;
gds *gds_create_from_bridge(rs *service, const config_bridge *bridge) noexcept;
// Unlinks it from the service's maps and frees it 100 ms later on "ev_root".
void gds_destroy(gds *space) noexcept;
void gds_delayed_free(void *space) noexcept;
// Sends an inter-router message to the peer; nothing to the internal one.
int64_t gds_send_rsmsg(gds *space, const uint8_t *msg, uint32_t len) noexcept;
// Timer events 0x2000000..0x2FFFFFF of the data spaces.
void gds_event_processor(event *ev, rs *service) noexcept;
