// The DDS domain of a message, and the rewrite that makes a relayed
// participant announcement point at this router.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/gds.h"
#include "core/rs_private.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps.h"

namespace {

// Builds a UDPv4 locator: the IPv4 address, already in network order, fills the last four of the
// sixteen address bytes; the port is stored as given.
rtps_locator udp_locator(uint32_t addr_net, uint32_t port) {
  rtps_locator l{};
  l.kind = RTPS_LOCATOR_KIND_UDPV4;
  l.port = port;
  memcpy(l.address + 12, &addr_net, 4);
  return l;
}

}  // namespace

// Tries the known participant of the source prefix, then of the destination; the first
// non-negative domain wins, and only when neither gives one do the announcement's locators decide.
int32_t extract_domain(rs *service, const rtps_read_context *ctx) noexcept {
  for (const uint8_t *prefix : {ctx->src_prefix, ctx->dst_prefix}) {
    if (prefix == nullptr) continue;
    int32_t d = -1;
    if (rs_participant_domain(service, prefix, &d) && d >= 0) return d;
  }
  return rs_announced_domain(ctx);
}

// Takes the first SPDP writer submessage that carries a locator, preferring metatraffic multicast,
// then default multicast, metatraffic unicast and default unicast. For example, metatraffic
// multicast port 7650 gives (7650 - 7400) / 250 = 1.
int32_t rs_announced_domain(const rtps_read_context *ctx) noexcept {
  for (uint16_t i = 0; i < ctx->submessage_count; i++) {
    const rtps_submessage_view &v = ctx->submessages[i];
    // Only an announcement's locators name the domain, wherever it stands.
    if (v.writer_id != RTPS_ENTITYID_SPDP_WRITER) continue;
    // Unsigned arithmetic: a port below its base gives an id far above 232.
    if (v.pid_metatraffic_multicast_locator)
      return static_cast<int32_t>((v.pid_metatraffic_multicast_locator->port - 7400u) / 250u);
    if (v.pid_default_multicast_locator)
      return static_cast<int32_t>((v.pid_default_multicast_locator->port - 7401u) / 250u);
    if (v.pid_metatraffic_unicast_locator)
      return static_cast<int32_t>((v.pid_metatraffic_unicast_locator->port - 7410u) / 250u);
    if (v.pid_default_unicast_locator)
      return static_cast<int32_t>((v.pid_default_unicast_locator->port - 7411u) / 250u);
  }
  return -1;
}

const rtps_submessage_view *rs_participant_announcement(const rtps_read_context &ctx) noexcept {
  // The announcement index counts from 1, so 0 means the message has none.
  return ctx.announcement != 0 ? &ctx.submessages[ctx.announcement - 1] : nullptr;
}

// Both unicast locators name the endpoint socket's bound address and port; the multicast ones name
// the group on the domain's ports, 7900 and 7901 for domain 2. True only when the rewrite returns
// 1.
bool rs_recreate_pdp(rs *service, int32_t domain, const uint8_t *src, size_t src_len, uint8_t *out,
                     size_t *out_len) noexcept {
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  if (getsockname(service->sock_endpoint, reinterpret_cast<sockaddr *>(&sa), &sl) != 0) {
    WLOG_E(RS_TAG "Failed to getsockname for sock_endpoint");
    return false;
  }
  uint32_t group = 0;
  inet_pton(AF_INET, RS_MULTICAST_GROUP, &group);
  auto d = static_cast<uint32_t>(domain);
  rtps_locator mm = udp_locator(group, 7400 + 250 * d);
  rtps_locator mu = udp_locator(sa.sin_addr.s_addr, ntohs(sa.sin_port));
  rtps_locator dm = udp_locator(group, 7401 + 250 * d);
  rtps_locator du = mu;
  return rtps_recreate_data_p(src, src_len, out, out_len, &mm, &mu, &dm, &du) == 1;
}
