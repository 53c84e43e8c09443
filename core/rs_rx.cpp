// The intake: the receiving threads "rs_internal_rx" (multicast of every
// served domain) and "rs_endpoint_rx" (the unicast endpoint socket), the
// classification of datagrams by their first bytes, the RTPS intake that
// learns participants and topics, the inter-router intake, and the
// discovery participant's two callbacks.
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gds.h"
#include "core/rs_link.h"
#include "core/rs_mesh.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "discovery/rsdp.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"
#include "rtps/rtps_socket.h"

namespace {

bool in_subnet(const rs *s, uint32_t addr) {
  return addr != 0 && ((addr ^ s->if_addr) & s->config->netmask) == 0;
}


// The data space a prefix is reached through, with what the intake reads of
// it taken under the lock that found it: once that lock is released the
// data space may be unlinked, and its deferred free orders nothing after.
struct prefix_space {
  gds *g = nullptr;
  uint32_t type = 0;
  uint32_t addr = 0;
};

rs_mesh_origin mesh_origin(const prefix_space &p) { return {p.g != nullptr, p.type, p.addr}; }

// A data space held (gds_hold) for as long as this is in scope.
struct held_space {
  gds *g = nullptr;
  held_space() = default;
  held_space(const held_space &) = delete;
  held_space &operator=(const held_space &) = delete;
  ~held_space() { gds_unhold(g); }
};

// g into r; with hold, only once held (gds_hold).
void take_space(prefix_space &r, gds *g, bool hold) {
  if (hold && !gds_hold(g)) return;
  r.g = g;
  if (g == nullptr) return;
  r.type = g->type;
  r.addr = g->addr.load();
}

// The peer router's data space of a prefix (no participant's).
prefix_space router_space(rs *s, const uint8_t *prefix, bool hold) {
  prefix_space r;
  pthread_mutex_lock(&s->gds_lock);
  take_space(r, reinterpret_cast<gds *>(s->gds_by_guidprefix->get(s->gds_by_guidprefix, reinterpret_cast<uint64_t>(prefix))),
             hold);
  pthread_mutex_unlock(&s->gds_lock);
  return r;
}

// The data space behind a GUID prefix: its participant's, else the peer
// router's of that prefix. With hold it is also held (gds_hold) for the
// caller to release.
prefix_space space_of_prefix(rs *s, const uint8_t *prefix, bool hold = false) {
  prefix_space r;
  pthread_mutex_lock(&s->participant_lock);
  gds_participant *p = rs_find_participant(s, prefix);
  take_space(r, p != nullptr ? p->gds : nullptr, hold);
  pthread_mutex_unlock(&s->participant_lock);
  if (r.g != nullptr) return r;
  return router_space(s, prefix, hold);
}

// A CDR string parameter (length word, then the characters) into out[256].
void cdr_string(const uint8_t *param, char out[256]) {
  memset(out, 0, 256);
  if (param == nullptr) return;
  uint32_t n;
  memcpy(&n, param, 4);
  size_t max = n < 255 ? n : 255;
  memcpy(out, param + 4, strnlen(reinterpret_cast<const char *>(param + 4), max));
}

uint16_t locator_port(const rtps_locator *l) { return l != nullptr ? static_cast<uint16_t>(l->port) : 0; }

bool is_edp_writer(uint32_t writer_id) {
  return writer_id == RTPS_ENTITYID_SEDP_PUB_WRITER || writer_id == RTPS_ENTITYID_SEDP_SUB_WRITER;
}

// Cyclone DDS packs endpoint announcements with other writers' submessages
// into one datagram (a participant-message HEARTBEAT often comes last), so
// the last writer alone does not tell whether a message announces endpoints.
bool carries_edp(const rtps_read_context &ctx) {
  if (is_edp_writer(ctx.writer_id)) return true;
  for (uint16_t i = 0; i < ctx.submessage_count; i++)
    if (ctx.submessages[i].submessage_id == RTPS_DATA && is_edp_writer(ctx.submessages[i].writer_id)) return true;
  return false;
}

// The entity id of a GUID, as a number that tells the endpoints of one participant apart.
uint32_t entity_of(const uint8_t *guid) {
  uint32_t e;
  memcpy(&e, guid + 12, 4);
  return e;
}

// A peer's announcements are kept with their participants, for a peer
// router that restarts behind this one (routing end to end only).
bool keeps_announcements(const rs *s, const gds *src) {
  return s->config->enable_E2E_routing && src->type != static_cast<uint32_t>(GDS_TYPE_INTERNAL);
}

// Where the participant of prefix is kept, as a copy from src finds it:
// entered alike when it entered the network at the router this copy entered
// at (origin: the mark's, NULL for src's own router). With keeper, the data
// space keeping it is held there (gds_hold) for the caller to release.
rs_mesh_kept kept_where(rs *s, gds *src, const uint8_t *prefix, const uint8_t *origin, gds **keeper = nullptr) {
  uint8_t entered[12];
  if (origin != nullptr) {
    memcpy(entered, origin, 12);
  } else {
    pthread_mutex_lock(&src->name_lock);
    memcpy(entered, src->remote_prefix, 12);
    pthread_mutex_unlock(&src->name_lock);
  }
  rs_mesh_kept k = rs_mesh_kept::nowhere;
  pthread_mutex_lock(&s->participant_lock);
  if (const gds_participant *p = rs_find_participant(s, prefix); p != nullptr) {
    if (p->gds == src)
      k = rs_mesh_kept::through_src;
    else if (memcmp(p->origin, entered, 12) == 0)
      k = rs_mesh_kept::entered_alike;
    else if (gds_same_peer_host(p->gds, src) && gds_learns_from(src))
      k = rs_mesh_kept::src_next_run;
    else
      k = rs_mesh_kept::elsewhere;
    if (keeper != nullptr && gds_hold(p->gds)) *keeper = p->gds;
  }
  pthread_mutex_unlock(&s->participant_lock);
  return k;
}

bool kept_through_another(rs *s, gds *src, const uint8_t *prefix, const uint8_t *origin) {
  return kept_where(s, src, prefix, origin) == rs_mesh_kept::entered_alike;
}

// A disposal names its endpoint by key hash or, Cyclone DDS's, by key payload.
const uint8_t *disposed_guid(const rtps_submessage_view &v) {
  return v.pid_key_hash != nullptr ? v.pid_key_hash : v.pid_endpoint_guid;
}

// An endpoint's disposal is heard as its participant's leave is
// (rs_mesh_hears_leave): its owner is the participant its key names, or the
// sender's when it names none; a key naming a participant kept here other
// than the sender's is no disposal of its own. Else anyone with a data space
// here could have the local applications (and peers) drop one writer or
// reader of a participant another link keeps, its matches and data lost
// until it is announced again.
bool hears_disposal(rs *s, gds *src, const uint8_t *sender, const uint8_t *gone, bool relayed, const uint8_t *origin,
                    uint32_t addr, uint16_t port) {
  const uint8_t *owner = gone != nullptr ? gone : sender;
  rs_mesh_kept k = kept_where(s, src, owner, origin);
  if (k != rs_mesh_kept::nowhere && memcmp(owner, sender, 12) != 0) k = rs_mesh_kept::elsewhere;
  if (rs_mesh_hears_leave(k, !relayed, src->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL))) return true;
  unsigned long long n;
  if (rs_stranger_line_due(s, rs_stranger_kind::dispose_of_anothers, WLOG_DEBUG, &n))
    WLOG_D(RS_TAG "Dropping a disposal of endpoint[%s] from [%s:%u]: not its participant's link "
                  "(%llu since the last such line)",
           gone != nullptr ? rtps_guid_to_str(gone, 16) : rtps_guid_to_str(sender, 12), rs_ip_text(addr).text, port,
           n);
  return false;
}

// A message carrying a disposal not heard is dropped whole: a participant's
// own sends never dispose another's endpoints.
int process_edp(rs *s, gds *src, const rtps_read_context &ctx, uint32_t addr, uint16_t port, bool relayed,
                const uint8_t *origin) {
  WLOG_D(RS_TAG "Processing RTPS EDP Message");
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const rtps_submessage_view &v = ctx.submessages[i];
    if (v.submessage_id != RTPS_DATA || !is_edp_writer(v.writer_id) || !v.status_info) continue;
    const uint8_t *sender = v.src_prefix != nullptr ? v.src_prefix : ctx.src_prefix;
    if (!hears_disposal(s, src, sender, disposed_guid(v), relayed, origin, addr, port)) return -1;
  }
  rs_ref *kept = nullptr;  // one copy for all the endpoints it announces
  const bool keep = keeps_announcements(s, src) && ctx.message_len <= GDS_KEPT_MAX_LEN;
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const rtps_submessage_view &v = ctx.submessages[i];
    if (v.submessage_id != RTPS_DATA || !is_edp_writer(v.writer_id)) continue;
    const uint8_t *gone = disposed_guid(v);
    if (v.status_info && gone != nullptr) {
      int32_t d;
      if (rs_participant_domain(s, gone, &d)) gds_remove_topic(src, d, gone);
      if (keep) gds_keep_announcement(src, gone, entity_of(gone), nullptr);
    } else if (!v.status_info && v.pid_endpoint_guid != nullptr) {
      int32_t d;
      if (!rs_participant_domain(s, v.pid_endpoint_guid, &d)) continue;
      char topic[256], type[256];
      cdr_string(v.pid_topic_name, topic);
      cdr_string(v.pid_type_name, type);
      gds_add_topic(src, d, v.pid_endpoint_guid, topic, type);
      if (keep && kept == nullptr) kept = ref_create(ctx.message, ctx.message_len, true);
      if (kept != nullptr) gds_keep_announcement(src, v.pid_endpoint_guid, entity_of(v.pid_endpoint_guid), kept);
    }
  }
  ref_release(kept);
  return 0;
}

// A "participant left" is heard only where rs_mesh_hears_leave says; then
// the participant is forgotten wherever it is kept and the message goes on.
// The participant is the one whose announcement writer sent it; a key that
// names another is no announcement of its own.
int process_leave(rs *s, gds *src, const rtps_read_context &ctx, const rtps_submessage_view &v, uint32_t addr,
                  uint16_t port, bool relayed, const uint8_t *origin, gds *dst, const rs_route_view *view) {
  const uint8_t *gone = v.src_prefix != nullptr ? v.src_prefix : ctx.src_prefix;
  held_space keeper;
  const rs_mesh_kept k = v.pid_key_hash != nullptr && memcmp(v.pid_key_hash, gone, 12) != 0
                             ? rs_mesh_kept::elsewhere
                             : kept_where(s, src, gone, origin, &keeper.g);
  if (!rs_mesh_hears_leave(k, !relayed, src->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL))) {
    unsigned long long n;
    if (rs_stranger_line_due(s, rs_stranger_kind::leave_of_anothers, WLOG_DEBUG, &n))
      WLOG_D(RS_TAG "Dropping a leave of participant[%s] from [%s:%u]: not its link "
                    "(%llu since the last such line)",
             rtps_guid_to_str(gone, 12), rs_ip_text(addr).text, port, n);
    return -1;
  }
  rs_schedule_viewed(s, src, dst, ctx, view, nullptr);
  gds_remove_participant(keeper.g != nullptr ? keeper.g : src, gone);
  return 0;
}

// An announcement addressed to one participant (Cyclone DDS answers each
// new participant so) goes to that participant alone: its own INFO_DST cut
// from a datagram that answered fifty, each copy multicast would flood
// every process of the far network fifty times over.
// The announcement is read wherever it stands: Cyclone DDS sends its
// periodic one behind a HEARTBEAT of another writer, and taken as the first
// submessage that datagram was dropped whole, so a far participant that
// missed the first announcement never learnt the participant.
int process_pdp(rs *s, gds *src, const rtps_read_context &ctx, uint32_t addr, uint16_t port, bool relayed,
                const uint8_t *origin, gds *dst, const rs_route_view *view) {
  const rtps_submessage_view *first = rs_participant_announcement(ctx);
  WLOG_D(RS_TAG "Processing RTPS PDP%s Message", first != nullptr && first->status_info ? "[UD]" : "");
  if (first == nullptr) return 0;
  if (first->status_info) return process_leave(s, src, ctx, *first, addr, port, relayed, origin, dst, view);
  int32_t d = extract_domain(s, &ctx);
  if (d < 0) {
    WLOG_D(RS_TAG "Cannot extract domain ID");
    return -1;
  }
  if (d > static_cast<int32_t>(CONFIG_MAX_DOMAIN_ID) || !config_filter_domainId(s->config, static_cast<unsigned>(d)))
    return 0;
  // Only a participant the routing core keeps is announced to the others:
  // one refused at a bound would reach every peer all the same.
  const gds_participant *added =
      gds_add_participant(src, ctx.src_prefix, d, addr, port, locator_port(first->pid_metatraffic_multicast_locator),
                          locator_port(first->pid_metatraffic_unicast_locator),
                          locator_port(first->pid_default_multicast_locator),
                          locator_port(first->pid_default_unicast_locator),
                          rsdp_lease_ns(first->pid_lease_duration), relayed, origin);
  // One kept through another link (it came another way first, and a link
  // we learn no map from takes nothing over) is still announced when the
  // tree of the router it entered at brought this copy: the tree drops
  // every other, and the local network and the routers below would hear
  // of it no more.
  if (added == nullptr && (relayed || src->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL) ||
                           !kept_through_another(s, src, ctx.src_prefix, origin)))
    return 0;
  if (added != nullptr && keeps_announcements(s, src) && ctx.message_len <= GDS_KEPT_MAX_LEN) {
    rs_ref *kept = ref_create(ctx.message, ctx.message_len, true);
    gds_keep_announcement(src, ctx.src_prefix, 0, kept);
    ref_release(kept);
  }
  rs_schedule_viewed(s, src, dst, ctx, view, nullptr);
  return 0;
}

// Datagrams read with one system call into full-size slots; one set per
// receiving thread, on its stack.
struct rx_batch {
  static constexpr unsigned kSlots = 8;
  uint8_t bufs[kSlots][RTPS_DATAGRAM_BUFFER];
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_in from[kSlots];
};

thread_local bool receiving_thread = false;
// Set while the batch being handled filled every slot: more datagrams wait
// behind it, and its messages are left to the transmit threads.
thread_local bool receiving_backlog = false;

// Batches read per socket at one wake-up, at most: a burst is read until
// the socket is empty, the bound only keeps one socket from holding the
// thread's others off for long.
constexpr int kRxBatchesPerWake = 64;

// Reads what a ready socket holds, a batch per call, and classifies each
// datagram in arrival order.
void drain(rs *s, int fd, bool external, rx_batch &b, const char *what) {
  for (int round = 0; round < kRxBatchesPerWake; round++) {
    for (unsigned i = 0; i < rx_batch::kSlots; i++) {
      b.iov[i] = iovec{b.bufs[i], RTPS_DATAGRAM_BUFFER};
      b.msgs[i] = mmsghdr{};
      b.msgs[i].msg_hdr.msg_name = &b.from[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    rs_stall(rs_stall_at::receive);
    int n = recvmmsg(fd, b.msgs, rx_batch::kSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        WLOG_V(RS_TAG "Failed to receive %s traffic: %s", what, strerror(errno));
      return;
    }
    // A burst: sending each message inline would keep this thread from the
    // socket while its buffer overflows; a lone datagram still goes out
    // without a thread hop.
    receiving_backlog = static_cast<unsigned>(n) == rx_batch::kSlots;
    for (int i = 0; i < n; i++) {
      if (b.msgs[i].msg_len == 0) {
        WLOG_V(RS_TAG "Failed to receive %s traffic: %s", what, "empty datagram");
        continue;
      }
      uint32_t addr = ntohl(b.from[i].sin_addr.s_addr);
      uint16_t port = ntohs(b.from[i].sin_port);
      if (!external) {
        // The router's own multicast output (pm_tx) comes back on these sockets.
        if (addr == s->if_addr && port == RS_LOCAL_TX_PORT) continue;
      } else if (!s->config->non_secure_enabled && !in_subnet(s, addr)) {
        continue;
      }
      rs_process_traffic(s, external, b.bufs[i], b.msgs[i].msg_len, addr, port);
    }
    receiving_backlog = false;
    if (static_cast<unsigned>(n) < rx_batch::kSlots) return;
  }
}

// The router's own multicast output (pm_tx: the interface address, port
// RS_LOCAL_TX_PORT) comes back on the multicast sockets through the loop
// that local applications on this host need. The kernel drops it, so that
// it is neither copied nor read; drain() still tests the source, should the
// filter not take.
void drop_own_output(int fd, uint32_t if_addr, int program) {
  if (!rtps_socket_drop_source(fd, if_addr, RS_LOCAL_TX_PORT, program))
    WLOG_D(RS_TAG "Cannot filter the router's own multicast output: %s", strerror(errno));
}

// A receiving thread that has just read traffic polls on, without
// sleeping, for this long before it blocks: the next datagram of a stream,
// or the answer to one it passed on, is then read without a wake-up, which
// on a virtual machine costs more than routing the datagram. Idle, it costs
// nothing; each burst costs at most this much processor time, and it yields
// to whatever else wants the core meanwhile.
constexpr uint64_t kRxSpinNs = 200000;

struct rx_idle {
  uint64_t busy_at = 0;
  bool spinning(const rs *s) const { return !s->config->busypoll && arch_monotime() - busy_at < kRxSpinNs; }
  int timeout_ms(const rs *s) const { return s->config->busypoll || spinning(s) ? 0 : 100; }
  // After a wait that returned n ready sockets.
  void note(const rs *s, int n) {
    if (n > 0)
      busy_at = arch_monotime();
    else if (n == 0 && spinning(s))
      sched_yield();
  }
};

// What an epoll entry of the multicast sockets carries: the descriptor and
// whether it is a discovery (pmm) socket.
constexpr uint64_t kMetaBit = 1ULL << 32;

}  // namespace

bool rs_on_receiving_thread() noexcept { return receiving_thread; }

void rs_route_view_of(rs *s, gds *src, const uint8_t *msg, size_t len, rs_route_view *v) noexcept {
  if (src->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) {
    v->marked = nullptr;
    v->hops = 0;
    memset(v->by, 0, 12);
    rs_mesh_view_of(s->mesh, nullptr, nullptr, &v->mesh);
    return;
  }
  v->hops = gds_relay_hops(msg, len);
  v->marked = v->hops != 0 ? gds_relay_origin(msg, len) : nullptr;
  pthread_mutex_lock(&src->name_lock);
  memcpy(v->by, src->remote_prefix, 12);
  pthread_mutex_unlock(&src->name_lock);
  rs_mesh_view_of(s->mesh, v->marked, v->by, &v->mesh);
}

bool rs_mesh_takes(const rs *s, const rs_route_view &v) noexcept {
  if (v.marked != nullptr && memcmp(v.marked, s->guid_prefix, 12) == 0) return false;
  // A copy another router passed on is taken only where a tree places this
  // router: before the map holds its routers it came by every way at once.
  if (v.marked != nullptr && !rs_mesh_view_placed(v.mesh)) return false;
  return rs_mesh_view_takes_from(v.mesh, v.by);
}

bool rs_receiving_backlog() noexcept { return receiving_backlog; }

static_assert(sizeof(rs::stranger_line_at) / sizeof(rs::stranger_line_at[0]) == RS_STRANGER_KINDS &&
              sizeof(rs::stranger_unlogged) / sizeof(rs::stranger_unlogged[0]) == RS_STRANGER_KINDS);

bool rs_stranger_line_due(rs *s, rs_stranger_kind kind, int32_t level, unsigned long long *count) noexcept {
  const auto k = static_cast<uint32_t>(kind);
  s->stranger_unlogged[k].fetch_add(1, std::memory_order_relaxed);
  if (!wlog_on(level)) return false;
  const uint64_t now = arch_monotime();
  uint64_t last = s->stranger_line_at[k].load();
  if ((last != 0 && now - last < 1000000000ULL) || !s->stranger_line_at[k].compare_exchange_strong(last, now))
    return false;
  *count = s->stranger_unlogged[k].exchange(0);
  return true;
}

bool rs_fit_or_drop(rs *s, uint8_t *msg, int64_t len) noexcept {
  if (rtps_fit_endianness(msg, len) == 0) return true;
  unsigned long long n;
  if (rs_stranger_line_due(s, rs_stranger_kind::rtps_endianness, WLOG_DEBUG, &n))
    WLOG_D(RS_TAG "Failed to fit endianness of rtps message (%llu since the last such line)", n);
  return false;
}

gds *rs_internal_gds(rs *service) noexcept {
  pthread_mutex_lock(&service->gds_lock);
  auto *g = reinterpret_cast<gds *>(service->gds_by_addr->get(service->gds_by_addr, service->internal_key));
  pthread_mutex_unlock(&service->gds_lock);
  return g;
}

// The multicast sockets of every served domain are watched with epoll, and
// a ready one is drained in batches.
void *rs_internal_rx_thread_run(void *arg) {
  auto *s = static_cast<rs *>(arg);
  receiving_thread = true;
  rx_batch batch;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  const int own_output = ep >= 0 ? rtps_socket_source_program(s->if_addr, RS_LOCAL_TX_PORT) : -1;
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT && ep >= 0; d++) {
    for (int fd : {s->pmm_rx[d], s->pum_rx[d]}) {
      if (fd < 0) continue;
      drop_own_output(fd, s->if_addr, own_output);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = static_cast<uint64_t>(fd) | (fd == s->pmm_rx[d] ? kMetaBit : 0);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
  }
  if (ep < 0) WLOG_E(RS_TAG "Cannot watch the multicast sockets: %s", strerror(errno));
  if (own_output >= 0) close(own_output);  // the sockets hold it
  // Started only with the filters on: the service's start waits for this,
  // and its own multicast sent before would be read and dropped here instead.
  rs_thread_mark_started(&s->internal_rx, "rs_internal_rx");
  WLOG_D(RS_TAG "internal_rx_thread started");
  epoll_event ready[64];
  rx_idle idle;
  while (rs_thread_is_running(&s->internal_rx)) {
    int n = ep >= 0 ? epoll_wait(ep, ready, 64, idle.timeout_ms(s)) : -1;
    idle.note(s, n);
    if (n < 0) {
      if (!s->config->busypoll) arch_sleep(ep >= 0 ? 0 : 100000000ULL);
      continue;
    }
    for (int i = 0; i < n; i++) {
      const bool meta = (ready[i].data.u64 & kMetaBit) != 0;
      drain(s, static_cast<int>(ready[i].data.u64 & 0xFFFFFFFFu), false, batch,
            meta ? "pmm(private meta multicast)" : "pum(private user multicast)");
    }
  }
  if (ep >= 0) close(ep);
  return nullptr;
}

void *rs_endpoint_rx_thread_run(void *arg) {
  auto *s = static_cast<rs *>(arg);
  receiving_thread = true;
  rs_thread_mark_started(&s->endpoint_rx, "rs_endpoint_rx");
  WLOG_D(RS_TAG "endpoint_rx_thread started");
  rx_batch batch;
  rx_idle idle;
  while (rs_thread_is_running(&s->endpoint_rx)) {
    pollfd p{s->sock_endpoint, POLLIN, 0};
    int n = poll(&p, 1, idle.timeout_ms(s));
    idle.note(s, n);
    if (n < 0) {
      if (!s->config->busypoll) arch_sleep(0);
      continue;
    }
    if (n > 0 && (p.revents & POLLIN) != 0) drain(s, s->sock_endpoint, true, batch, "endpoint");
  }
  return nullptr;
}

namespace {

// A message that cannot be read: named at most once a second with its count.
int unreadable(rs *s) {
  unsigned long long n;
  if (rs_stranger_line_due(s, rs_stranger_kind::rtps_unreadable, WLOG_DEBUG, &n))
    WLOG_D(RS_TAG "Failed to read rtps message (%llu since the last such line)", n);
  return -1;
}

// Anything a participant sends keeps it alive, as its peers count it: the
// header's participant and each one whose submessages a packed message
// carries behind its INFO_SRC (a source is looked up once per run of its
// submessages). Under the same lock: the addressee's data space (held in
// dst; a peer router's of that prefix when no participant has it), its
// origin router and the message's domain, which the routing decision
// would otherwise look up again, each under a lock of its own.
void note_alive(rs *s, const rtps_read_context &ctx, bool addressed, held_space &dst, rs_known &known) {
  const uint64_t now = arch_monotime();
  const uint8_t *last = ctx.src_prefix;
  pthread_mutex_lock(&s->participant_lock);
  if (gds_participant *p = rs_find_participant(s, last)) {
    p->last_seen.store(now, std::memory_order_relaxed);
    known.domain = p->domain;
  }
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const uint8_t *from = ctx.submessages[i].src_prefix;
    if (from == last || from == nullptr || memcmp(from, last, 12) == 0) continue;
    last = from;
    if (gds_participant *p = rs_find_participant(s, from)) p->last_seen.store(now, std::memory_order_relaxed);
  }
  if (ctx.dst_prefix != nullptr) {
    if (const gds_participant *p = rs_find_participant(s, ctx.dst_prefix)) {
      if (known.domain < 0) known.domain = p->domain;
      if (addressed) {
        if (gds_hold(p->gds)) dst.g = p->gds;
        known.dst_known = true;
        memcpy(known.dst_origin, p->origin, 12);
      }
    }
  }
  pthread_mutex_unlock(&s->participant_lock);
  if (addressed && dst.g == nullptr) dst.g = router_space(s, ctx.dst_prefix, true).g;
}

// One message for one addressee (or for no one), parsed.
// known: what was read of the message already (its writers' topics).
int process_rtps(rs *s, bool external, const rtps_read_context &ctx, uint32_t addr, uint16_t port, gds *via,
                 rs_known &known) {
  const uint8_t *message = ctx.message;
  const int64_t len = ctx.message_len;
  const bool addressed = ctx.dst_prefix != nullptr && memcmp(ctx.dst_prefix, RTPS_GUIDPREFIX_NIL, 12) != 0;
  // Only a peer can send our own traffic back: a local participant's unicast
  // to the endpoint socket (the relayed locators point there) is external too
  // but comes from the subnet, and carries no INFO_DST when Cyclone DDS sends
  // a sample to one reader.
  constexpr auto internal = static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  prefix_space origin;
  if (external && ctx.src_prefix != nullptr && !in_subnet(s, addr)) {
    origin = space_of_prefix(s, ctx.src_prefix);
    if (rs_mesh_comes_back(addressed, mesh_origin(origin))) return 0;
  }
  if (wlog_on(WLOG_DEBUG)) WLOG_D(RS_TAG "RECV RTPS traffic from [%s:%u]", rs_ip_text(addr).text, port);

  gds *src = via;
  // A link's callback holds its data space (via); one found by address is
  // held for as long as the message is handled.
  held_space held;
  if (src == nullptr) {
    pthread_mutex_lock(&s->gds_lock);
    uint64_t key = in_subnet(s, addr) ? s->internal_key : rs_network_key(addr, port);
    src = reinterpret_cast<gds *>(s->gds_by_addr->get(s->gds_by_addr, key));
    if (gds_hold(src)) held.g = src;
    pthread_mutex_unlock(&s->gds_lock);
    // A secure peer is reached through its DTLS link only: a plain datagram
    // from its address is anyone's.
    if (src != nullptr && src->type == static_cast<uint32_t>(GDS_TYPE_SECURE)) src = nullptr;
  }
  // What comes over the spare link to a router that is also linked another
  // way is that router's: it belongs with the link its traffic takes.
  held_space chosen;
  if (src != nullptr && src->standby.load()) {
    // Never across channels: a plain datagram is anyone's.
    chosen.g = gds_chosen_link(src);
    // Judged by its own trust: a link we learn nothing from borrows none
    // from the link whose router's prefix it names.
    if (chosen.g != nullptr && chosen.g->type == src->type && gds_learns_from(src)) src = chosen.g;
    else if (src->type != static_cast<uint32_t>(GDS_TYPE_SECURE)) src = nullptr;
  }
  if (src == nullptr) {
    unsigned long long n;
    if (rs_stranger_line_due(s, rs_stranger_kind::unknown_source, WLOG_DEBUG, &n))
      WLOG_D(RS_TAG "Dropping Unknown GDS traffic [%s:%u] (%llu since the last such line)", rs_ip_text(addr).text, port,
             n);
    return -1;
  }
  // A peer's message is taken only from the link the tree rooted at its
  // origin says it comes by: copies over other links came round.
  const bool spdp = rs_participant_announcement(ctx) != nullptr || ctx.writer_id == RTPS_ENTITYID_SPDP_WRITER;
  // A participant moves with an announcement the tree brought, never one
  // let through while the map does not place this router yet.
  bool relayed = src->type != internal;
  if (rs_mesh_forged(mesh_origin(origin), origin.g == src, gds_learns_from(src))) return 0;
  // Thread-local: a view is a few kilobytes. Made once, the routing
  // decision reads it too.
  static thread_local rs_route_view view;
  const rs_route_view *viewed = nullptr;
  const uint8_t *origin_at = nullptr;
  if (src->type != internal && s->config->enable_E2E_routing) {
    rs_route_view_of(s, src, message, static_cast<size_t>(len), &view);
    if (!rs_mesh_takes(s, view)) {
      WLOG_D(RS_TAG "Dropping a copy that came off its tree");
      return 0;
    }
    viewed = &view;
    // Where its announcement entered the network: what the mark names, or
    // the peer it came from (not the tree's root, which falls back to this
    // router while the map does not hold the peer yet).
    origin_at = view.marked;
    // Nor one whose tree is not rooted where its mark says it entered.
    relayed = !rs_mesh_view_placed(view.mesh) || (origin_at != nullptr && memcmp(view.mesh.root, origin_at, 12) != 0);
  }

  held_space dst;
  note_alive(s, ctx, addressed, dst, known);
  if (spdp) return process_pdp(s, src, ctx, addr, port, relayed, origin_at, dst.g, viewed);
  if (carries_edp(ctx)) {
    if (process_edp(s, src, ctx, addr, port, relayed, origin_at) != 0) return -1;
    known.topic_read = false;  // it may have learnt the writer's topic just now
  } else {
    WLOG_D(RS_TAG "Processing RTPS OTHER Message");
  }
  rs_schedule_viewed(s, src, dst.g, ctx, viewed, &known);
  return 0;
}

bool writes_user_data(const rtps_submessage_view &v) {
  switch (v.submessage_id) {
    case RTPS_DATA:
    case RTPS_DATA_FRAG:
    case RTPS_HEARTBEAT:
    case RTPS_HEARTBEAT_FRAG:
    case RTPS_GAP:
      return !rtps_entity_is_builtin(v.writer_id);
    default:
      return false;
  }
}

// Whether the user writers of a message are of different topics (a topic
// not known yet counts as one of its own): routed whole, the message would
// go by its last writer's topic alone, and a router reading only another's
// would miss its samples. Cyclone DDS packs the writers of one participant
// as it packs several participants. When mixed, cuts gets the offset where
// each run of one topic's writers starts: right after the entity
// submessage before its first, so that the context submessages between
// them go with the run they lead into. Looked up once per change of writer,
// only for messages with more than one user writer. When they are not
// mixed and the message's last writer is the last one looked up, its topic
// is kept in known for the routing decision, which would look it up again.
bool mixes_topics(rs *s, const rtps_read_context &ctx, rs_known &known, int64_t (&cuts)[RTPS_MAX_SUBMESSAGES],
                  uint16_t &cut_count) {
  const rtps_submessage_view *first = nullptr;
  bool several = false;  // else the one writer's topic is the routing decision's to look up
  for (uint16_t i = 0; i < ctx.submessage_count && !several; i++) {
    const rtps_submessage_view &v = ctx.submessages[i];
    if (!writes_user_data(v)) continue;
    if (first == nullptr)
      first = &v;
    else
      several = first->writer_id != v.writer_id ||
                (first->src_prefix != v.src_prefix && memcmp(first->src_prefix, v.src_prefix, 12) != 0);
  }
  if (!several) return false;
  const char *topic = nullptr;
  const rtps_submessage_view *last = nullptr;  // the writer last looked up
  cut_count = 0;
  pthread_mutex_lock(&s->endpoint_lock);
  for (uint16_t i = 0; i < ctx.submessage_count; i++) {
    const rtps_submessage_view &v = ctx.submessages[i];
    if (!writes_user_data(v)) continue;
    if (last != nullptr && last->writer_id == v.writer_id && memcmp(last->src_prefix, v.src_prefix, 12) == 0) continue;
    const char *before = topic;
    const bool first_writer = last == nullptr;
    last = &v;
    uint8_t key[16];
    rs_make_guid(key, v.src_prefix, v.writer_id);
    topic = reinterpret_cast<const char *>(s->topic_names->get(s->topic_names, reinterpret_cast<uint64_t>(key)));
    if (first_writer || topic == before ||
        (topic != nullptr && before != nullptr && strcmp(topic, before) == 0))
      continue;
    const rtps_submessage_view &prior = ctx.submessages[i - 1];  // an entity submessage: views hold no other
    cuts[cut_count++] = prior.submessage_start - ctx.message + RTPS_SUBMESSAGE_HEADER_SIZE + prior.octets_to_next_header;
  }
  // The last view is the message's last writer only when no entity
  // submessage lies past the views.
  if (cut_count == 0 && last != nullptr && last == &ctx.submessages[ctx.submessage_count - 1] &&
      last->writer_id == ctx.writer_id && last->src_prefix == ctx.writer_prefix) {
    known.topic_read = true;
    if (topic != nullptr) {
      const size_t n = strnlen(topic, sizeof known.topic_copy - 1);
      memcpy(known.topic_copy, topic, n);
      known.topic_copy[n] = 0;
      known.topic = known.topic_copy;
    }
  }
  pthread_mutex_unlock(&s->endpoint_lock);
  return cut_count > 0;
}

// The relay mark of a part: a part repeats the mark's INFO_SRC but not the
// PAD after it that names the origin router, and a part cut at another
// source (an INFO_SRC naming another participant) has neither. Without
// them the part would follow the tree of the peer it came from, or pass for
// one that entered the network here. Returns the part's new length.
int64_t mark_part(const uint8_t *message, uint32_t hops, const uint8_t *origin, uint8_t *part, int64_t n,
                  size_t cap) {
  constexpr size_t at = 20;
  constexpr size_t src_len = 24;
  constexpr size_t pad_len = GDS_RELAY_MARK_LEN - src_len;
  auto size = static_cast<size_t>(n);
  if (hops == 0) return n;
  if (gds_relay_hops(part, size) == 0) {
    if (size + src_len > cap) return n;
    memmove(part + at + src_len, part + at, size - at);
    rtps_write_INFO_SRC(part + at, GDS_RELAY_MARK | hops, part + 4, part + 6, part + 8);
    size += src_len;
  }
  if (origin != nullptr && gds_relay_origin(part, size) == nullptr && size + pad_len <= cap) {
    memmove(part + at + src_len + pad_len, part + at + src_len, size - at - src_len);
    memcpy(part + at + src_len, message + at + src_len, pad_len);
    size += pad_len;
  }
  return static_cast<int64_t>(size);
}

// A message whose INFO_DSTs address several participants, or, by source,
// whose INFO_SRCs carry several participants' announcements, or whose
// writers' topics differ (cut where cuts say): each part goes its own way,
// judged as a message of its own, so that every participant gets what was
// addressed to it and nothing else, is learnt from its own announcement, and
// every sample goes toward its own topic's readers. Only such messages pay
// for the copies into the part buffer.
int process_parts(rs *s, bool external, const uint8_t *message, int64_t len, uint32_t addr, uint16_t port,
                  gds *via, bool by_source, const int64_t *cuts, uint16_t cut_count) {
  rtps_split split;
  rtps_split_init(&split, message, len, by_source);
  rtps_split_cut_at(&split, cuts, cut_count);
  uint8_t part[RTPS_DATAGRAM_BUFFER];
  rtps_read_context ctx;
  int result = 0;
  int64_t n;
  const uint32_t hops = gds_relay_hops(message, static_cast<size_t>(len));
  const uint8_t *origin = gds_relay_origin(message, static_cast<size_t>(len));
  while ((n = rtps_split_next(&split, part, sizeof part)) > 0) {
    n = mark_part(message, hops, origin, part, n, sizeof part);
    if (rtps_read_message(rtps_init_read_context(&ctx, part, n), false, n) != 0) {
      result = unreadable(s);
      continue;
    }
    rs_known known;
    if (process_rtps(s, external, ctx, addr, port, via, known) != 0) result = -1;
  }
  return n < 0 ? -1 : result;
}

}  // namespace

int rs_process_rtps_via(rs *s, bool external, const uint8_t *message, int64_t len, uint32_t addr, uint16_t port,
                        gds *via) noexcept {
  rtps_read_context ctx;
  if (rtps_read_message(rtps_init_read_context(&ctx, message, len), false, len) != 0) return unreadable(s);
  // Cut by source only where that tells participants apart, or where their
  // samples go different ways: every other part goes on whole, its
  // receivers reading its INFO_SRCs, rather than as a datagram for each of
  // the participants Cyclone DDS packed into it. Writers of different
  // topics are parted, of one participant too: their samples would
  // otherwise all go by the last writer's topic.
  rs_known known;
  int64_t cuts[RTPS_MAX_SUBMESSAGES];
  uint16_t cut_count = 0;
  const bool mixed = mixes_topics(s, ctx, known, cuts, cut_count);
  const bool by_source = ctx.runs > ctx.dst_runs && (mixed || rs_participant_announcement(ctx) != nullptr);
  if (mixed || by_source || ctx.dst_runs > 1)
    return process_parts(s, external, message, len, addr, port, via, by_source, cuts, cut_count);
  return process_rtps(s, external, ctx, addr, port, via, known);
}

int rs_process_zrtps_via(rs *s, bool external, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port,
                         gds *via) noexcept {
  uint8_t msg[RTPS_DATAGRAM_BUFFER];
  int n = len > 5 ? LZ4_decompress_safe(reinterpret_cast<const char *>(data + 5), reinterpret_cast<char *>(msg),
                                        static_cast<int>(len - 5), static_cast<int>(sizeof msg))
                  : -1;
  if (n <= 0) {
    unsigned long long count;
    if (rs_stranger_line_due(s, rs_stranger_kind::zrtps_undecompressable, WLOG_DEBUG, &count))
      WLOG_D(RS_TAG "Failed to process ZRTPS traffic: decompress failed (%llu since the last such line)", count);
    return -1;
  }
  if (!rs_fit_or_drop(s, msg, n)) return -1;
  return rs_process_rtps_via(s, external, msg, n, addr, port, via);
}

int rs_open_rsmsg(rs *s, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port,
                  uint8_t (&msg)[RTPS_DATAGRAM_BUFFER]) noexcept {
  constexpr int64_t magic = sizeof VIDEREZEDU_MAGIC;
  int n = len > magic ? LZ4_decompress_safe(reinterpret_cast<const char *>(data + magic),
                                            reinterpret_cast<char *>(msg), static_cast<int>(len - magic),
                                            static_cast<int>(sizeof msg))
                      : -1;
  unsigned long long count;
  if (n <= 0) {
    if (rs_stranger_line_due(s, rs_stranger_kind::rsmsg_undecompressable, WLOG_DEBUG, &count))
      WLOG_D(RS_TAG "Failed to process RS traffic: decompress failed (%llu since the last such line)", count);
    return -1;
  }
  if (wlog_on(WLOG_DEBUG)) WLOG_D(RS_TAG "RECV RS traffic from [%s:%u]", rs_ip_text(addr).text, port);
  if (msg[0] != RSMSG_VERSION) {
    if (rs_stranger_line_due(s, rs_stranger_kind::rsmsg_version, WLOG_DEBUG, &count))
      WLOG_D(RS_TAG "Ignoring unsupported RSMSG(detected version is %d) (%llu since the last such line)", msg[0], count);
    return -1;
  }
  if (n < RSMSG_HEADER_LEN) {
    // No sender prefix to match: nothing to attribute it to.
    if (rs_stranger_line_due(s, rs_stranger_kind::rsmsg_short, WLOG_DEBUG, &count))
      WLOG_D(GDS_TAG "Dropping RSMSG shorter than its type(TYPE[%u] LENGTH[%lld]) (%llu since the last such line)",
             n > 1 ? msg[1] : 0u, static_cast<long long>(n), count);
    return -1;
  }
  return n;
}

namespace {

bool is_plain_peer(const gds *g) { return g->type == static_cast<uint32_t>(GDS_TYPE_NON_SECURE); }

// Whether the plain link g of the sender's prefix moves to addr:port, where
// no link is: only to another port of its own address (a NAT that gave the
// peer a new one), and only once that address echoed our challenge. The
// caller holds gds_lock.
bool follows(gds *g, uint32_t addr, uint16_t port, uint64_t key, bool proves) {
  if (!proves || g->addr.load() != addr) return false;
  gds_update_netaddr(g, addr, port);
  if (rs_network_key(g->addr.load(), g->port.load()) != key) return false;
  g->proven_key = key;
  return true;
}

// A plain message from the address of link g. Once the link is proven, a
// message that does not echo our challenge is anybody's: it changes
// nothing and does not count as hearing the peer, though a hello request
// is answered (over the link, to the peer, echoing the request's own
// challenge): so a restarted peer learns our challenge again, and a peer
// whose port a NAT changed proves the new one to the router that asked.
int take_plain_rsmsg(gds *g, uint8_t *msg, int n, const gds_proof &proof, bool proves, uint64_t key) {
  if (proves && !gds_is_proven(g)) g->proven_key = key;
  if (gds_is_proven(g) && !proves) {
    if (msg[1] == RSMSG_TYPE_HELLO_REQ) gds_answer_hello(g, proof);
    unsigned long long count;
    if (rs_stranger_line_due(g->rs, rs_stranger_kind::unproven_on_a_proven_link, WLOG_DEBUG, &count))
      WLOG_D(GDS_TAG "Ignoring plain RSMSG from proven GDS [%s:%u] that does not echo its proof (%llu since the last "
                     "such line)",
             rs_ip_text(g->addr.load()).text, static_cast<unsigned>(g->port.load()), count);
    return -1;
  }
  gds_keep_challenge(g, proof);
  gds_on_rsmsg(g, msg, n);
  return 0;
}

}  // namespace

int rs_process_traffic(rs *service, bool external, uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept {
  if (wlog_on(WLOG_VERBOSE)) WLOG_V(RS_TAG "RECV traffic from [%s:%u]", rs_ip_text(addr).text, port);
  if (rs_starts_with(data, len, RTPS_MAGIC, sizeof RTPS_MAGIC)) {
    if (!rs_fit_or_drop(service, data, len)) return -1;
    return rs_process_rtps_traffic(service, external, data, len, addr, port);
  }
  if (rs_starts_with(data, len, GDS_ZRTPS_MAGIC, sizeof GDS_ZRTPS_MAGIC))
    return rs_process_zrtps_traffic(service, external, data, len, addr, port);
  if (rs_starts_with(data, len, VIDEREZEDU_MAGIC, sizeof VIDEREZEDU_MAGIC))
    return rs_process_rsmsg_traffic(service, data, len, addr, port);
  return -1;
}

int rs_process_zrtps_traffic(rs *service, bool external, const uint8_t *data, int64_t len, uint32_t addr,
                             uint16_t port) noexcept {
  return rs_process_zrtps_via(service, external, data, len, addr, port, nullptr);
}

int rs_process_rsmsg_traffic(rs *service, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept {
  uint8_t msg[RTPS_DATAGRAM_BUFFER];
  int n = rs_open_rsmsg(service, data, len, addr, port, msg);
  if (n < 0) return -1;
  // A plain message is matched by its source, then by the sender's router
  // prefix; never through participants, whose prefixes every relayed RTPS
  // header shows. It never reaches a secure data space: those are named,
  // moved and completed through their own DTLS link only.
  const uint8_t *sender = msg + 5;
  uint64_t key = rs_network_key(addr, port);
  const gds_proof proof = gds_read_proof(msg, n);
  const bool proves = gds_proof_holds(service, proof, key);
  bool refused = false;
  held_space held, named;
  pthread_mutex_lock(&service->gds_lock);
  auto *g = reinterpret_cast<gds *>(service->gds_by_addr->get(service->gds_by_addr, key));
  if (g == nullptr) {
    g = reinterpret_cast<gds *>(
        service->gds_by_guidprefix->get(service->gds_by_guidprefix, reinterpret_cast<uint64_t>(sender)));
    if (g != nullptr && is_plain_peer(g) && !follows(g, addr, port, key, proves)) {
      // Another address claims that router: it is asked to prove it, and
      // until it has, the link stays where it is and this says nothing.
      if (gds_hold(g)) named.g = g;
      g = nullptr;
    }
  }
  if (g != nullptr && !is_plain_peer(g)) {
    refused = true;
    g = nullptr;
  }
  if (gds_hold(g)) held.g = g;
  pthread_mutex_unlock(&service->gds_lock);
  unsigned long long count;
  if (named.g != nullptr) {
    gds_challenge(named.g, addr, port);
    if (rs_stranger_line_due(service, rs_stranger_kind::claims_a_link, WLOG_INFO, &count))
      WLOG_I(GDS_TAG "Plain RSMSG from [%s:%u] names the router of a GDS elsewhere: it is asked to prove its address "
                     "(%llu since the last such line)",
             rs_ip_text(addr).text, port, count);
    return -1;
  }
  if (g != nullptr) rs_stall(rs_stall_at::rsmsg);
  if (!refused && g == nullptr) {
    g = gds_create_unknown_peer(service, key, sender);
    if (g == nullptr) return -1;  // refused with its line, or no memory
    held.g = g;
    refused = !is_plain_peer(g);
  }
  if (refused) {
    if (rs_stranger_line_due(service, rs_stranger_kind::names_a_secure_link, WLOG_DEBUG, &count))
      WLOG_D(RS_TAG "Ignoring plain RSMSG that names a secure GDS [%s:%u] (%llu since the last such line)",
             rs_ip_text(addr).text, port, count);
    return -1;
  }
  return take_plain_rsmsg(g, msg, n, proof, proves, key);
}

int rs_process_rtps_traffic(rs *service, bool external, const uint8_t *message, int64_t len, uint32_t addr,
                            uint16_t port) noexcept {
  return rs_process_rtps_via(service, external, message, len, addr, port, nullptr);
}

bool rs_on_dpinfo(rsdp_dpinfo *info, void *user_data) {
  auto *s = static_cast<rs *>(user_data);
  if (s == nullptr || info == nullptr) return false;
  gds *internal = rs_internal_gds(s);
  if (internal == nullptr) return false;
  return gds_add_participant(internal, info->participant_prefix, static_cast<int32_t>(info->domain_id),
                             info->src_address, info->src_port, locator_port(&info->mm_locator),
                             locator_port(&info->mu_locator), locator_port(&info->dm_locator),
                             locator_port(&info->du_locator), info->participant_lease) != nullptr;
}

uint64_t rs_on_heard(const uint8_t *prefix, void *user_data) {
  auto *s = static_cast<rs *>(user_data);
  if (s == nullptr || prefix == nullptr) return 0;
  pthread_mutex_lock(&s->participant_lock);
  const gds_participant *p = rs_find_participant(s, prefix);
  const uint64_t at = p != nullptr ? p->last_seen.load(std::memory_order_relaxed) : 0;
  pthread_mutex_unlock(&s->participant_lock);
  return at;
}

bool rs_on_topicinfo(rsdp_topicinfo *info, void *user_data) {
  auto *s = static_cast<rs *>(user_data);
  if (s == nullptr || info == nullptr) return false;
  held_space held;
  held.g = space_of_prefix(s, info->endpoint_guid, true).g;
  gds *g = held.g;
  if (g == nullptr) return false;
  rs_stall(rs_stall_at::topic_info);
  auto domain = static_cast<int32_t>(info->owner_dpinfo != nullptr ? info->owner_dpinfo->domain_id : UINT32_MAX);
  if (info->ud) return gds_remove_topic(g, domain, info->endpoint_guid);
  const bool added = gds_add_topic(g, domain, info->endpoint_guid, info->topic_name, info->type_name);
  return added && g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL);
}
