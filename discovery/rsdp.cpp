// The discovery participant: its sockets and receive thread, the loop
// guards, participant announcements, the greeting of new participants, the
// lease sweep and the disposal announcement at shutdown. Everything it keeps
// belongs to "rsdp_thread"; the endpoint reader lives in rsdp_edp.cpp.
#include "discovery/rsdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/rs.h"
#include "discovery/rsdp_private.h"
#include "discovery/rsdp_replay.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps_socket.h"

namespace {

constexpr uint16_t SPDP_PORT_BASE = 7400;
constexpr uint16_t USER_PORT_BASE = 7401;
constexpr uint32_t DOMAIN_GAIN = 250;
constexpr uint64_t OWN_LEASE_NS = 86400000000000ULL;
constexpr uint64_t SWEEP_PERIOD_NS = 50000000ULL;
constexpr int WAIT_TIMEOUT_MS = 50;
constexpr int READY_EVENTS = 64;
// Datagrams read from one ready socket before the others get their turn;
// what is left there is taken on the next pass.
constexpr int DRAIN_LIMIT = 256;
// The tag of the unicast socket among the readiness events; a domain's
// socket carries its domain.
constexpr uint32_t UNICAST_TAG = RSDP_DOMAIN_COUNT;
constexpr size_t DATA_P_BUFFER = 300;
constexpr size_t ACKNACK_BUFFER = 256;
constexpr uint64_t TOPICINFO_CAPACITY = 8;

uint32_t host_address(const char *text) noexcept {
  uint32_t net = 0;
  return arch_strtoip(text, &net) ? ntohl(net) : 0;
}

rtps_locator udp_locator(uint32_t port, uint32_t address_host) noexcept {
  rtps_locator l{};
  l.kind = RTPS_LOCATOR_KIND_UDPV4;
  l.port = port;
  const uint32_t net = htonl(address_host);
  memcpy(l.address + 12, &net, 4);
  return l;
}

uint32_t spdp_port(uint32_t domain) noexcept { return SPDP_PORT_BASE + DOMAIN_GAIN * domain; }

uint32_t &domain_count(rsdp *p, uint32_t domain) noexcept {
  return p->domain_participants[std::min(domain, RSDP_DOMAIN_COUNT)];
}

void derive_domain(rsdp_dpinfo *dp) noexcept {
  if (dp->mm_locator.port != 0)
    dp->domain_id = (dp->mm_locator.port - SPDP_PORT_BASE) / DOMAIN_GAIN;
  else if (dp->dm_locator.port != 0)
    dp->domain_id = (dp->dm_locator.port - USER_PORT_BASE) / DOMAIN_GAIN;
}

void copy_locator(rtps_locator *to, const rtps_locator *from) noexcept {
  if (from != nullptr) memcpy(to, from, sizeof *to);
}

// Fields every announcement refreshes, for a new record and a known one.
void fill_dpinfo(rsdp_dpinfo *dp, const rtps_read_context *ctx, const rtps_submessage_view *v, uint32_t address,
                 uint16_t port) noexcept {
  dp->vendor_id = static_cast<uint16_t>(ctx->vendor_id[0] | ctx->vendor_id[1] << 8);
  memcpy(dp->participant_prefix, ctx->src_prefix, 12);
  dp->src_address = address;
  dp->src_port = port;
  copy_locator(&dp->mm_locator, v->pid_metatraffic_multicast_locator);
  copy_locator(&dp->mu_locator, v->pid_metatraffic_unicast_locator);
  copy_locator(&dp->dm_locator, v->pid_default_multicast_locator);
  copy_locator(&dp->du_locator, v->pid_default_unicast_locator);
  dp->participant_lease = rsdp_lease_ns(v->pid_lease_duration);
  dp->last_heard = arch_monotime();
  domain_count(dp->owner, dp->domain_id)--;
  derive_domain(dp);
  domain_count(dp->owner, dp->domain_id)++;
}

// The routing core's answer decides whether the announcement is kept for
// replays: one it refused (its bound reached, say) must cost nothing more.
void report(rsdp *p, rsdp_dpinfo *dp, const rtps_read_context *ctx, const rtps_submessage_view *v) noexcept {
  dp->recorded = p->on_dpinfo == nullptr || p->on_dpinfo(dp, p->user_data);
  if (dp->recorded)
    rsdp_replay_keep_participant(dp, ctx, v);
  else
    rsdp_replay_forget_participant(p, dp->participant_prefix);
}

// A preemptive acknowledgement: bitmap base 1 and no bits, so the writer
// sends its history at once instead of waiting for its next heartbeat.
void preemptive_acknack(rsdp_dpinfo *dp, rsdp_edp_state *state, uint32_t reader_id, uint32_t writer_id) noexcept {
  rtps_acknack_info info{};
  rsdp_reply_prefix(dp, info.src_prefix);
  memcpy(info.dst_prefix, dp->participant_prefix, 12);
  info.reader_id = reader_id;
  info.writer_id = writer_id;
  info.bitmap_base = 1;
  info.count = ++state->ack_count;
  uint8_t buf[ACKNACK_BUFFER];
  size_t len = 0;
  rtps_create_acknack(buf, &len, &info);
  rsdp_send_unicast(dp, buf, len);
}

void greet(rsdp *p, rsdp_dpinfo *dp) noexcept {
  WLOG_D(RSDP_TAG "Announcing DATA(p) to (GUIDPREFIX[%s] DOMAIN[%d])", rtps_guid_to_str(dp->participant_prefix, 12),
         static_cast<int>(dp->domain_id));
  uint8_t prefix[12];
  rsdp_reply_prefix(dp, prefix);
  const rtps_locator mm = udp_locator(spdp_port(dp->domain_id), host_address(RS_MULTICAST_GROUP));
  const rtps_locator mu = udp_locator(p->unicast_port, p->address_host);
  uint8_t buf[DATA_P_BUFFER];
  size_t len = 0;
  rtps_create_data_p(buf, &len, prefix, &mm, &mu, nullptr, nullptr, OWN_LEASE_NS);
  rsdp_send_unicast(dp, buf, len);
  preemptive_acknack(dp, &dp->pub_state, RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER);
  preemptive_acknack(dp, &dp->sub_state, RTPS_ENTITYID_SEDP_SUB_READER, RTPS_ENTITYID_SEDP_SUB_WRITER);
}

// The domain a new participant's announcement names, as fill_dpinfo and
// process_pdp derive it.
uint32_t announced_domain(const rsdp *p, const rtps_submessage_view *v) noexcept {
  rsdp_dpinfo probe{};
  copy_locator(&probe.mm_locator, v->pid_metatraffic_multicast_locator);
  copy_locator(&probe.dm_locator, v->pid_default_multicast_locator);
  probe.domain_id = p->rx_domain >= 0 ? static_cast<uint32_t>(p->rx_domain) : 0;
  derive_domain(&probe);
  return probe.domain_id;
}

// A participant's record and the window arrays of its reader states; these
// count against the budget without being refused (the participant limit
// bounds them), so that a full budget keeps no newcomer out.
rsdp_dpinfo *new_dpinfo(rsdp *p, const uint8_t *prefix, uint32_t domain) noexcept {
  if (domain_count(p, domain) >= RSDP_MAX_PARTICIPANTS) {
    if (!p->full_warned) {
      WLOG_W(RSDP_TAG "participant(%s) not recorded: %lu participants known in domain %u",
             rtps_guid_to_str(prefix, 12), static_cast<unsigned long>(domain_count(p, domain)), domain);
      p->full_warned = true;
    }
    return nullptr;
  }
  auto *dp = static_cast<rsdp_dpinfo *>(calloc(1, sizeof(rsdp_dpinfo)));
  void *key = dp != nullptr ? arch_memdup(prefix, 12) : nullptr;
  if (dp != nullptr) {
    dp->owner = p;
    memcpy(dp->participant_prefix, prefix, 12);
    for (rsdp_edp_state *s : {&dp->pub_state, &dp->sub_state}) {
      s->topicinfos = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, TOPICINFO_CAPACITY);
      if (s->topicinfos == nullptr) continue;
      const uint64_t bytes = s->topicinfos->slot_count * sizeof(uint64_t);
      dp->held_bytes += bytes;
      p->held_bytes += bytes;
    }
  }
  if (key == nullptr || dp->pub_state.topicinfos == nullptr || dp->sub_state.topicinfos == nullptr ||
      !p->dpinfos->put(p->dpinfos, reinterpret_cast<uint64_t>(key), reinterpret_cast<uint64_t>(dp))) {
    WLOG_F(RSDP_TAG "out of memory: Cannot allocate gds participant");
    if (dp != nullptr) {
      rsdp_array_destroy(dp, dp->pub_state.topicinfos);
      rsdp_array_destroy(dp, dp->sub_state.topicinfos);
    }
    free(key);
    free(dp);
    return nullptr;
  }
  dp->domain_id = domain;
  domain_count(p, domain)++;
  return dp;
}

void process_pdp(rsdp *p, const rtps_read_context *ctx, const rtps_submessage_view *v, uint32_t address,
                 uint16_t port) noexcept {
  WLOG_D(RSDP_TAG "Processing PDP Traffic");
  rsdp_dpinfo *dp = rsdp_find_dpinfo(p, ctx->src_prefix);
  if (v->status_info) {
    rsdp_dpinfo_destroy(dp);
    return;
  }
  if (dp != nullptr) {
    fill_dpinfo(dp, ctx, v, address, port);
    // A participant may announce itself before its unicast port is open and
    // lose the greeting: greet again until its endpoint discovery answers.
    if (!dp->edp_heard) greet(p, dp);
    WLOG_I(RSDP_TAG "dpinfo is updated(GUIDPREFIX[%s])", rtps_guid_to_str(dp->participant_prefix, 12));
    report(p, dp, ctx, v);
    return;
  }
  // Fast DDS announces no metatraffic multicast locator: the discovery
  // socket its announcement came in on then names its domain.
  const bool domain_known = v->pid_metatraffic_multicast_locator != nullptr || p->rx_domain >= 0;
  if (!domain_known || v->pid_metatraffic_unicast_locator == nullptr) {
    WLOG_I(RSDP_TAG "participant(%s) hasn't sufficient metatraffic locators. dpinfo creation stopped",
           rtps_guid_to_str(ctx->src_prefix, 12));
    return;
  }
  dp = new_dpinfo(p, ctx->src_prefix, announced_domain(p, v));
  if (dp == nullptr) return;
  fill_dpinfo(dp, ctx, v, address, port);
  greet(p, dp);
  WLOG_I(RSDP_TAG "dpinfo is created(GUIDPREFIX[%s])", rtps_guid_to_str(dp->participant_prefix, 12));
  report(p, dp, ctx, v);
}

// Reads what the socket holds, up to DRAIN_LIMIT datagrams: one wake-up
// per burst rather than one per datagram, whatever the number of sockets.
void drain(rsdp *p, int fd, uint8_t *buf) noexcept {
  for (int k = 0; k < DRAIN_LIMIT; k++) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buf, RTPS_DATAGRAM_BUFFER, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) return;
    rsdp_process_datagram(p, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), buf, n);
  }
}

void *rsdp_run(void *arg) noexcept {
  auto *p = static_cast<rsdp *>(arg);
  arch_thread_set_name("rsdp_thread");
  p->started.store(1, std::memory_order_release);
  WLOG_D(RSDP_TAG "RSDP::Thread is started");
  uint64_t last_sweep = 0;
  uint8_t buf[RTPS_DATAGRAM_BUFFER];
  epoll_event ready[READY_EVENTS];
  while (p->running.load(std::memory_order_acquire) == 1) {
    const int n = epoll_wait(p->epoll_fd, ready, READY_EVENTS, WAIT_TIMEOUT_MS);
    if (n < 0) {
      arch_sleep(0);
      continue;
    }
    for (int i = 0; i < n; i++) {
      const uint32_t tag = ready[i].data.u32;
      p->rx_domain = tag == UNICAST_TAG ? -1 : static_cast<int32_t>(tag);
      drain(p, tag == UNICAST_TAG ? p->unicast_socket : p->domain_sockets[tag], buf);
    }
    p->rx_domain = -1;
    if (arch_monotime() - last_sweep >= SWEEP_PERIOD_NS) {
      rsdp_sweep(p);
      last_sweep = arch_monotime();
    }
  }
  WLOG_D(RSDP_TAG "RSDP::Thread is stopped");
  return nullptr;
}

bool watch(rsdp *p, int fd, uint32_t tag) noexcept {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = tag;
  if (epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0) return true;
  WLOG_F(RSDP_TAG "Cannot watch the %s socket: %s", tag == UNICAST_TAG ? "unicast" : "discovery", strerror(errno));
  return false;
}

bool open_sockets(rsdp *p) noexcept {
  p->unicast_socket = rtps_socket_open(p->address, p->address, 0, false);
  if (p->unicast_socket < 0) return false;
  p->unicast_port = rtps_socket_port(p->unicast_socket);
  // The router multicasts every remote participant's discovery onto this
  // network: the kernel keeps it off these sockets, or in a burst this one
  // thread reads the router's whole output one datagram at a time, and the
  // local participants' announcements overflow the buffer behind it.
  const int own_output = rtps_socket_source_program(p->interface_host, RS_LOCAL_TX_PORT);
  bool ok = true;
  for (uint32_t d = 0; d < RSDP_DOMAIN_COUNT && ok; d++) {
    if (!config_filter_domainId(p->owner->config, d)) continue;
    p->domain_sockets[d] = rtps_socket_open(p->address, RS_MULTICAST_GROUP, static_cast<uint16_t>(spdp_port(d)), true);
    // The socket layer's line holds the reason and the port; this one the domain.
    if (p->domain_sockets[d] < 0) {
      WLOG_E(RSDP_TAG "Cannot open the discovery socket of domain %u", d);
      ok = false;
    } else if (!rtps_socket_drop_source(p->domain_sockets[d], p->interface_host, RS_LOCAL_TX_PORT, own_output)) {
      WLOG_D(RSDP_TAG "Cannot filter the router's own multicast output: %s", strerror(errno));
    }
  }
  if (own_output >= 0) close(own_output);
  if (!ok) return false;
  p->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (p->epoll_fd < 0) {
    WLOG_F(RSDP_TAG "Cannot watch the discovery sockets: %s", strerror(errno));
    return false;
  }
  if (!watch(p, p->unicast_socket, UNICAST_TAG)) return false;
  for (uint32_t d = 0; d < RSDP_DOMAIN_COUNT; d++)
    if (p->domain_sockets[d] >= 0 && !watch(p, p->domain_sockets[d], d)) return false;
  return true;
}

void report_own_participants(rsdp *p) noexcept {
  if (p->on_dpinfo == nullptr) return;
  for (uint32_t d = 0; d < RSDP_DOMAIN_COUNT; d++) {
    if (!config_filter_domainId(p->owner->config, d)) continue;
    rsdp_dpinfo own{};
    own.owner = p;
    rsdp_get_guidprefix(p, static_cast<uint8_t>(d), own.participant_prefix);
    own.domain_id = d;
    own.src_address = p->address_host;
    own.src_port = static_cast<uint16_t>(spdp_port(d));
    own.mm_locator = udp_locator(spdp_port(d), host_address(RS_MULTICAST_GROUP));
    own.mu_locator = udp_locator(p->unicast_port, p->address_host);
    own.participant_lease = OWN_LEASE_NS;
    p->on_dpinfo(&own, p->user_data);
  }
}

// One announcement per served domain at start: the local participants
// answer a participant they do not know with their own announcement, so a
// restarted router learns its network at once instead of at their next
// periodic one. Sent from the router's local sending socket, which the
// routing core does not relay.
void announce_at_start(rsdp *p) noexcept {
  if (p->owner->pm_tx < 0) return;
  for (uint32_t d = 0; d < RSDP_DOMAIN_COUNT; d++) {
    if (p->domain_sockets[d] < 0) continue;
    uint8_t prefix[12];
    rsdp_get_guidprefix(p, static_cast<uint8_t>(d), prefix);
    const rtps_locator mm = udp_locator(spdp_port(d), host_address(RS_MULTICAST_GROUP));
    const rtps_locator mu = udp_locator(p->unicast_port, p->address_host);
    uint8_t buf[DATA_P_BUFFER];
    size_t len = 0;
    rtps_create_data_p(buf, &len, prefix, &mm, &mu, nullptr, nullptr, OWN_LEASE_NS);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(spdp_port(d)));
    to.sin_addr.s_addr = htonl(host_address(RS_MULTICAST_GROUP));
    (void)sendto(p->owner->pm_tx, buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
}

void rsdp_announce_deletion(rsdp *p) noexcept {
  for (uint32_t d = 0; d < RSDP_DOMAIN_COUNT; d++) {
    if (p->domain_sockets[d] < 0) continue;
    uint8_t prefix[12];
    rsdp_get_guidprefix(p, static_cast<uint8_t>(d), prefix);
    uint8_t buf[ACKNACK_BUFFER];
    size_t len = 0;
    rtps_create_data_p_ud(buf, &len, prefix);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(spdp_port(d)));
    to.sin_addr.s_addr = htonl(host_address(RS_MULTICAST_GROUP));
    (void)sendto(p->domain_sockets[d], buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
}

}  // namespace

rsdp *rsdp_alloc(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                 rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept {
  void *mem = calloc(1, sizeof(rsdp));
  if (mem == nullptr) {
    WLOG_F(RSDP_TAG "out of memory: Cannot allocate rsdp");
    return nullptr;
  }
  auto *p = new (mem) rsdp();
  p->owner = owner;
  if (address != nullptr) memcpy(p->address, address, strnlen(address, sizeof p->address - 1));
  if (guid_prefix != nullptr) memcpy(p->guid_prefix, guid_prefix, 12);
  p->on_dpinfo = on_dpinfo;
  p->on_topicinfo = on_topicinfo;
  p->user_data = user_data;
  p->unicast_socket = -1;
  for (int &fd : p->domain_sockets) fd = -1;
  p->epoll_fd = -1;
  p->rx_domain = -1;
  p->address_host = host_address(p->address);
  if (owner != nullptr && owner->config != nullptr) {
    p->interface_host = host_address(owner->config->interface_address);
    p->netmask = owner->config->netmask;
  }
  p->dpinfos = ql_hashmap_create(QL_TYPE_GUIDPREFIX, 0, 8);
  if (p->dpinfos == nullptr) {
    rsdp_destroy(p);
    return nullptr;
  }
  return p;
}

rsdp *rsdp_create(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                  rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept {
  if (owner == nullptr || owner->config == nullptr) return nullptr;
  rsdp *p = rsdp_alloc(owner, address, guid_prefix, on_dpinfo, on_topicinfo, user_data);
  if (p == nullptr) return nullptr;
  if (!open_sockets(p)) {
    rsdp_destroy(p);
    return nullptr;
  }
  p->running.store(1, std::memory_order_release);
  if (arch_thread_create(&p->thread, rsdp_run, p) != 0) {
    WLOG_F(RSDP_TAG "Cannot start rsdp_thread");
    rsdp_destroy(p);
    return nullptr;
  }
  p->started.store(1, std::memory_order_release);
  WLOG_I(RSDP_TAG "RSDP is created(GUIDPREFIX[%s])", rtps_guid_to_str(p->guid_prefix, 12));
  report_own_participants(p);
  announce_at_start(p);
  return p;
}

void rsdp_destroy(rsdp *p) noexcept {
  if (p == nullptr) return;
  if (p->started.load(std::memory_order_acquire) != 0) {
    p->running.store(0, std::memory_order_release);
    pthread_join(p->thread, nullptr);
    rsdp_announce_deletion(p);
  }
  if (p->dpinfos != nullptr) {
    while (p->dpinfos->size > 0)
      rsdp_dpinfo_destroy(reinterpret_cast<rsdp_dpinfo *>(ql_entry_set_get_first(p->dpinfos->value_set)));
    ql_hashmap_destroy(p->dpinfos);
  }
  if (p->epoll_fd >= 0) close(p->epoll_fd);
  if (p->unicast_socket >= 0) arch_socket_close(p->unicast_socket);
  for (int fd : p->domain_sockets)
    if (fd >= 0) arch_socket_close(fd);
  WLOG_I(RSDP_TAG "RSDP is destroyed(GUIDPREFIX[%s])", rtps_guid_to_str(p->guid_prefix, 12));
  p->~rsdp();
  free(p);
}

void rsdp_get_guidprefix(const rsdp *p, uint8_t domain_id, uint8_t out[12]) noexcept {
  memcpy(out, p->guid_prefix, 12);
  out[11] = domain_id;
}

void rsdp_process_datagram(rsdp *p, uint32_t src_address, uint16_t src_port, uint8_t *data, int64_t len) noexcept {
  if (src_address == p->interface_host && src_port == RS_LOCAL_TX_PORT) return;
  // The participants it serves live on its own LAN: anything from beyond
  // would be recorded, greeted, relayed to every peer and kept.
  if (((src_address ^ p->interface_host) & p->netmask) != 0) return;
  if (len < RTPS_HEADER_SIZE) return;
  if (memcmp(data, RTPS_MAGIC, sizeof RTPS_MAGIC) != 0) return;
  if (memcmp(data + 8, p->guid_prefix, 11) == 0) return;
  // Big-endian senders are read like every other: the full parse reads
  // little-endian submessages only.
  if (rtps_fit_endianness(data, len) != 0) return;
  rsdp_process_traffic_rtps(p, src_address, src_port, data, len);
}

namespace {

void process_message(rsdp *p, uint32_t src_address, uint16_t src_port, const rtps_read_context &ctx) noexcept {
  if (ctx.src_prefix == nullptr) return;
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const rtps_submessage_view *v = &ctx.submessages[i];
    switch (v->writer_id) {
      case RTPS_ENTITYID_SPDP_WRITER:
        if (v->submessage_id == RTPS_DATA) process_pdp(p, &ctx, v, src_address, src_port);
        break;
      case RTPS_ENTITYID_SEDP_PUB_WRITER:
      case RTPS_ENTITYID_SEDP_SUB_WRITER:
        rsdp_edp_handle(p, &ctx, v);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void rsdp_process_traffic_rtps(rsdp *p, uint32_t src_address, uint16_t src_port, const uint8_t *data,
                               int64_t len) noexcept {
  rtps_read_context ctx;
  (void)rtps_read_message(rtps_init_read_context(&ctx, data, len), false, len);
  if (ctx.runs <= 1) {
    process_message(p, src_address, src_port, ctx);
    return;
  }
  // Cyclone DDS packs several of its participants' announcements and
  // endpoint samples into one datagram, each behind an INFO_SRC: each is
  // taken as its own participant's, not as the one the header names.
  rtps_split split;
  rtps_split_init(&split, data, len, true);
  uint8_t part[RTPS_DATAGRAM_BUFFER];
  for (int64_t n; (n = rtps_split_next(&split, part, sizeof part)) > 0;) {
    (void)rtps_read_message(rtps_init_read_context(&ctx, part, n), false, n);
    process_message(p, src_address, src_port, ctx);
  }
}

namespace {

// Takes the routing core's latest word of the participant into last_heard;
// true when that keeps it within its lease. A time read on the core's
// thread after now counts as now.
bool heard_lately(rsdp *p, rsdp_dpinfo *dp, uint64_t now) noexcept {
  const rsdp_heard_fn heard = p->heard.load(std::memory_order_acquire);
  if (heard == nullptr) return false;
  const uint64_t at = std::min(heard(dp->participant_prefix, p->user_data), now);
  if (at <= dp->last_heard) return false;
  dp->last_heard = at;
  return now - at < dp->participant_lease;
}

}  // namespace

void rsdp_set_heard(rsdp *p, rsdp_heard_fn heard) noexcept {
  if (p != nullptr) p->heard.store(heard, std::memory_order_release);
}

void rsdp_sweep(rsdp *p) noexcept {
  // Once a second: incomplete samples that stopped getting fragments are
  // given up, and so is every incomplete sample of a participant that holds
  // more than its share (which shrinks as participants come).
  const uint64_t start = arch_monotime();
  const bool age_check = start - p->last_age_check >= RSDP_AGE_CHECK_NS;
  if (age_check) p->last_age_check = start;
  const uint64_t share = rsdp_share(p);
  ql_map_view *entries = p->dpinfos->entry_set;
  ql_iterator it;
  entries->iterator->init(&it, entries);
  while (entries->iterator->has_next(&it)) {
    const auto *entry = reinterpret_cast<const ql_map_entry *>(entries->iterator->next(&it));
    auto *dp = reinterpret_cast<rsdp_dpinfo *>(entry->value);
    const uint64_t now = arch_monotime();
    if (age_check && dp->collecting > 0)
      rsdp_edp_give_up(dp, now > RSDP_INCOMPLETE_AGE_NS ? now - RSDP_INCOMPLETE_AGE_NS : 0, dp->held_bytes > share);
    if (now - dp->last_heard < dp->participant_lease) continue;
    if (heard_lately(p, dp, now)) continue;
    WLOG_I(RSDP_TAG "Removing dead dpinfo(GUIDPREFIX[%s])", rtps_guid_to_str(dp->participant_prefix, 12));
    const auto *removed = reinterpret_cast<const ql_map_entry *>(entries->iterator->remove(&it));
    free(reinterpret_cast<void *>(removed->key));
    rsdp_dpinfo_destroy(dp);
  }
}

void rsdp_dpinfo_destroy(rsdp_dpinfo *dp) noexcept {
  if (dp == nullptr) return;
  rsdp *p = dp->owner;
  const auto probe = reinterpret_cast<uint64_t>(dp->participant_prefix);
  if (void *key = reinterpret_cast<void *>(p->dpinfos->get_key(p->dpinfos, probe)); key != nullptr) {
    p->dpinfos->remove(p->dpinfos, probe);
    free(key);
  }
  p->full_warned = false;
  rsdp_replay_forget_participant(p, dp->participant_prefix);
  domain_count(p, dp->domain_id)--;
  rsdp_edp_clear(dp, &dp->pub_state);
  rsdp_edp_clear(dp, &dp->sub_state);
  p->held_bytes -= dp->held_bytes;
  WLOG_I(RSDP_TAG "dpinfo is destroyed(GUIDPREFIX[%s])", rtps_guid_to_str(dp->participant_prefix, 12));
  free(dp);
}

rsdp_dpinfo *rsdp_find_dpinfo(rsdp *p, const uint8_t *prefix) noexcept {
  return reinterpret_cast<rsdp_dpinfo *>(p->dpinfos->get(p->dpinfos, reinterpret_cast<uint64_t>(prefix)));
}

uint64_t rsdp_lease_ns(const rtps_wiretime *t) noexcept {
  constexpr int32_t INFINITE_SECONDS = 0x7fffffff;
  if (t != nullptr && t->seconds == INFINITE_SECONDS) return RSDP_MAX_LEASE_NS;
  const int64_t ns = rtps_wiretime_to_time(t);
  if (ns <= 0) return RSDP_DEFAULT_LEASE_NS;
  return std::min(static_cast<uint64_t>(ns), RSDP_MAX_LEASE_NS);
}

uint64_t rsdp_share(const rsdp *p) noexcept {
  const uint64_t fair = RSDP_TOTAL_BUDGET / std::max<uint64_t>(p->dpinfos->size, 1);
  return std::clamp(fair, RSDP_MIN_SHARE, RSDP_PARTICIPANT_BUDGET);
}

bool rsdp_hold(rsdp_dpinfo *dp, uint64_t bytes) noexcept {
  rsdp *p = dp->owner;
  const uint64_t share = rsdp_share(p);
  if (dp->held_bytes + bytes > share || p->held_bytes + bytes > RSDP_TOTAL_BUDGET) {
    if (!dp->budget_warned)
      WLOG_W(RSDP_TAG "Endpoint discovery of GUIDPREFIX[%s] holds %lu bytes (all participants %lu): dropping more",
             rtps_guid_to_str(dp->participant_prefix, 12), static_cast<unsigned long>(dp->held_bytes),
             static_cast<unsigned long>(p->held_bytes));
    dp->budget_warned = true;
    return false;
  }
  dp->held_bytes += bytes;
  p->held_bytes += bytes;
  return true;
}

void rsdp_unhold(rsdp_dpinfo *dp, uint64_t bytes) noexcept {
  dp->held_bytes -= bytes;
  dp->owner->held_bytes -= bytes;
}

ql_arrayqueue *rsdp_array_create(rsdp_dpinfo *dp, uint64_t capacity) noexcept {
  const uint64_t bytes = (capacity + 1) * sizeof(uint64_t);
  if (!rsdp_hold(dp, bytes)) return nullptr;
  ql_arrayqueue *a = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, capacity);
  if (a == nullptr) rsdp_unhold(dp, bytes);
  return a;
}

void rsdp_array_destroy(rsdp_dpinfo *dp, ql_arrayqueue *a) noexcept {
  if (a == nullptr) return;
  rsdp_unhold(dp, a->slot_count * sizeof(uint64_t));
  ql_arrayqueue_destroy(a);
}

bool rsdp_array_extend(rsdp_dpinfo *dp, ql_arrayqueue *a, uint64_t index) noexcept {
  // Positions are 32-bit signed in the queue's get and set.
  if (a == nullptr || index >= INT32_MAX) return false;
  while (a->slot_count <= index + 1) {
    const uint64_t old_bytes = a->slot_count * sizeof(uint64_t);
    const uint64_t capacity = 2 * a->slot_count;
    if (!rsdp_hold(dp, (capacity + 1) * sizeof(uint64_t) - old_bytes)) return false;
    if (!a->resize(a, capacity, nullptr)) {
      rsdp_unhold(dp, (capacity + 1) * sizeof(uint64_t) - old_bytes);
      return false;
    }
  }
  while (a->size < index + 1) a->enqueue(a, 0);
  return true;
}

uint64_t rsdp_array_get(ql_arrayqueue *a, uint64_t index) noexcept {
  if (a == nullptr || index >= a->size) return 0;
  return a->get(a, static_cast<int32_t>(index));
}

void rsdp_reply_prefix(const rsdp_dpinfo *dp, uint8_t out[12]) noexcept {
  rsdp_get_guidprefix(dp->owner, static_cast<uint8_t>(dp->domain_id), out);
}

void rsdp_send_unicast(const rsdp_dpinfo *dp, const uint8_t *message, size_t len) noexcept {
  const rsdp *p = dp->owner;
  if (p->unicast_socket < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(dp->mu_locator.port));
  memcpy(&to.sin_addr.s_addr, dp->mu_locator.address + 12, 4);
  (void)sendto(p->unicast_socket, message, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}
