// Queues and the transmit thread of a data space: enqueue and dequeue by
// writer kind, destination and priority level; the internal flush onto the
// local network; the external flush toward a peer router with "ZRTPS"
// compression; and the router-wide transmit limit.
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/gds.h"
#include "core/rs_private.h"
#include "core/rs_ref.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/containers/ql_hashset.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

namespace {

constexpr uint32_t kGroupHost = 0xEFFF0001u;  // 239.255.0.1
constexpr uint64_t kPerMessageOverhead = 44;
// A datagram larger than an Ethernet frame leaves in IP fragments of up to
// 1480 bytes, each with IP and link headers of its own: counted, or a limit
// on large datagrams is overrun on the wire by 2 %.
constexpr uint64_t kFragmentPayload = 1480;
constexpr uint64_t kFragmentOverhead = 34;

uint64_t counted_bytes(uint64_t sent) {
  const uint64_t fragments = (sent + 8 + kFragmentPayload - 1) / kFragmentPayload;
  return sent + kPerMessageOverhead + (fragments - 1) * kFragmentOverhead;
}

ql_arrayqueue *head_queue(ql_arrayqueue *q) { return q != nullptr && q->size > 0 ? q : nullptr; }

// One round-robin walk over the participants for level L; the caller holds
// queue_lock.
rs_ref *dequeue_level(gds *g, uint32_t level) {
  rs_ref *ref = nullptr;
  pthread_mutex_lock(&g->participant_map_lock);
  uint64_t n = g->participant_list->size;
  for (uint64_t step = 0; step < n && ref == nullptr; step++) {
    g->rr_index = static_cast<uint16_t>((g->rr_index + 1u) % n);
    auto *p = reinterpret_cast<gds_participant *>(g->participant_list->get(g->participant_list, g->rr_index));
    if (p == nullptr || level >= p->level_count) continue;
    if (ql_arrayqueue *q = head_queue(p->queues[level])) ref = reinterpret_cast<rs_ref *>(q->dequeue(q));
  }
  pthread_mutex_unlock(&g->participant_map_lock);
  return ref;
}

// A level that was idle starts level with the one last served: idle time
// earns it no credit over the loaded levels.
void note_queued(gds *g, uint32_t level) {
  if (g->level_queued[level]++ == 0 && g->level_tag[level] < g->level_clock) g->level_tag[level] = g->level_clock;
}

// The head of a level, its messages without a destination first; the
// caller holds queue_lock. A level found empty is counted empty: the
// queues of a participant removed while loaded were counted but are gone.
rs_ref *take_level(gds *g, uint32_t level) {
  // Nothing counted: no walk over every participant's queue, which each
  // pass's last look would otherwise cost per message sent.
  if (g->level_queued[level] == 0) return nullptr;
  ql_arrayqueue *d = level == 0 ? g->default_queue : g->default_levels[level];
  rs_ref *ref = head_queue(d) != nullptr ? reinterpret_cast<rs_ref *>(d->dequeue(d)) : dequeue_level(g, level);
  if (ref == nullptr)
    g->level_queued[level] = 0;
  else if (g->level_queued[level] > 0)
    g->level_queued[level]--;
  return ref;
}

// A level's weight: its share in per cent, all of it without levels.
double level_share(const rs *s, uint32_t level) {
  const config *c = s->config;
  if (c->priority_enabled == 0 || static_cast<int32_t>(level) >= c->priority_level_count) return 100.0;
  return std::max(c->priority_levels[level].share, 0.01);
}

uint32_t level_count(const rs *s) {
  return std::min(static_cast<uint32_t>(rs_get_prio_level_size(s)), GDS_MAX_LEVELS);
}

void log_send(int64_t r) {
  if (r > 0) {
    WLOG_V(GDS_TAG "gds_send_w_addr succeed(retcode[%zd])", static_cast<ssize_t>(r));
  } else {
    int e = errno;
    WLOG_V(GDS_TAG "gds_send_w_addr failed(retcode[%zd] errno[%d] errstr[%s])", static_cast<ssize_t>(r), e,
           strerror(e));
  }
}

// One attempt: a full socket fails with errno EAGAIN rather than waiting,
// since receiving threads send too.
int64_t udp_send(gds *g, int fd, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port) {
  if (!g->rs->config || fd < 0) {
    errno = EBADF;
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  to.sin_port = htons(port);
  return sendto(fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// One datagram to the data space's link, as gds_send_w_addr sends it;
// *blocked tells a full socket or relay (nothing sent, to be tried again)
// from a failure.
int64_t send_datagram(gds *space, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port, bool *blocked) {
  int64_t r;
  errno = 0;  // a failure that sets none is no full link
  switch (static_cast<int32_t>(space->type)) {
    case GDS_TYPE_NON_SECURE:
      r = udp_send(space, space->rs->sock_endpoint, data, len, addr != 0 ? addr : space->addr.load(),
                   port != 0 ? port : space->port.load());
      break;
    case GDS_TYPE_INTERNAL:
      r = udp_send(space, space->rs->pm_tx, data, len, addr, port);
      break;
    case GDS_TYPE_SECURE:
      r = rs_dtls_write(space, data, len);
      break;
    default:
      WLOG_E(GDS_TAG "Undefined GDS connection type: %d", static_cast<int>(space->type));
      *blocked = false;
      return -1;
  }
  *blocked = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  log_send(r);
  return r;
}

// Waits, at most ms, for room on the link a pass found full.
void wait_for_room(gds *g, int ms) {
  rs *s = g->rs;
  int fd = -1;
  switch (static_cast<int32_t>(g->type)) {
    case GDS_TYPE_NON_SECURE:
      fd = s->sock_endpoint;
      break;
    case GDS_TYPE_INTERNAL:
      fd = s->pm_tx;
      break;
    case GDS_TYPE_SECURE:
      (void)rs_dtls_wait_writable(g, ms);
      return;
    default:
      break;
  }
  pollfd p{fd, POLLOUT, 0};
  if (fd < 0 || poll(&p, 1, ms) < 0) arch_sleep(static_cast<uint64_t>(ms) * 1000000ULL);
}

// Waits until the router-wide send time has come, or the thread is stopped.
// Far from it the thread sleeps, near it it yields: a sleep alone overshoots
// by the timer slack, and yielding all the way burns a core per waiting peer.
void wait_for_send_time(gds *g) {
  constexpr uint64_t kNear = 200000, kNap = 1000000;
  rs *s = g->rs;
  for (;;) {
    uint64_t next = s->tx_next_time.load(std::memory_order_relaxed);
    uint64_t now = arch_monotime();
    if (now >= next || !rs_thread_is_running(&g->tx)) return;
    uint64_t left = next - now;
    arch_sleep(left > kNear ? std::min(left - kNear, kNap) : 0);
  }
}

// Takes the send time for one pass of a peer when it has come: the claim
// holds every other data space off until the pass has counted its bytes,
// however long it takes, so passes never overlap and the limit holds for the
// sum of the peers. The base is the previous send time when this pass is at
// most one pass (15 ms) late, else now: a pass that a busy host started late
// catches up, by no more than one pass's bits; credit left unused longer is
// lost.
bool claim_send_time(rs *s, uint64_t *base) {
  pthread_mutex_lock(&s->tx_limit_lock);
  uint64_t t = arch_monotime();
  uint64_t next = s->tx_next_time.load();
  bool due = t >= next;
  if (due) {
    *base = t - next <= GDS_TX_WAIT_NS ? next : t;
    s->tx_next_time.store(UINT64_MAX);
  }
  pthread_mutex_unlock(&s->tx_limit_lock);
  return due;
}

// One pass at a time per data space; a thread that finds one running
// leaves the messages to it rather than waiting.
bool flush_begin(gds *g) { return !g->flushing.exchange(true, std::memory_order_acquire); }

void flush_end(gds *g) { g->flushing.store(false, std::memory_order_release); }

void clear_sent_to(gds_sent_to &to) {
  to.first = false;
  to.copies = 0;
}

bool was_sent_to(const gds_sent_to &to, const uint8_t *prefix) {
  for (uint32_t i = 0; i < to.copies; i++)
    if (memcmp(to.prefixes[i], prefix, 12) == 0) return true;
  return false;
}

void note_sent_to(gds_sent_to &to, const uint8_t *prefix) {
  if (to.copies < GDS_MAX_UNICAST_COPIES) memcpy(to.prefixes[to.copies++], prefix, 12);
}

// Drops the held message once gds_discard_queued has emptied the queues
// it came from; with flushing. True when there was one.
bool drop_stale_held(gds *g) {
  if (!g->tx_held_stale.exchange(false, std::memory_order_acquire)) return false;
  rs_ref *ref = g->tx_held;
  g->tx_held = nullptr;
  clear_sent_to(g->tx_sent);
  ref_release(ref);
  return ref != nullptr;
}

// The message a pass goes on with: the one the last pass could not send,
// with g->tx_sent telling who it went to already, else the next queued,
// with g->tx_sent cleared.
template <typename Dequeue>
rs_ref *next_message(gds *g, Dequeue dequeue) {
  drop_stale_held(g);
  rs_ref *ref = g->tx_held;
  g->tx_held = nullptr;
  if (ref != nullptr) return ref;
  clear_sent_to(g->tx_sent);
  return dequeue();
}

// Keeps what could not be sent, and g->tx_sent with it, for the next pass,
// which ends this one.
void hold(gds *g, rs_ref *ref) {
  g->tx_held = ref;
  g->tx_blocked.store(true, std::memory_order_release);
}

void incomplete_line(gds *g) {
  if (!wlog_on(WLOG_VERBOSE)) return;
  char name[256];
  gds_get_name(g, name);
  WLOG_V(GDS_TAG "GDS(%s) Connection is incomplete. Its queue will be flushed later", name);
}

// A local participant that announced no multicast locator of the message's
// kind (Fast DDS announces none) never sees what the router multicasts:
// it gets its own copy at its unicast port.
struct unicast_target {
  uint8_t prefix[12];
  uint32_t addr;
  uint16_t port;
};
constexpr uint32_t kMaxUnicastTargets = GDS_MAX_UNICAST_COPIES;

// The participants of domain d in g that need a unicast copy of a message
// from a builtin writer or a user one; count returned. Read from the data
// space's index of such participants, not its whole list: the internal one
// lists the router's own discovery participant of every served domain (233
// by default) besides the local network's, and nearly all of them multicast.
uint32_t unicast_targets(gds *g, int32_t d, bool builtin, unicast_target *out) {
  uint32_t n = 0;
  pthread_mutex_lock(&g->participant_map_lock);
  ql_arraylist *list = g->unicast_only != nullptr ? g->unicast_only : g->participant_list;
  for (uint64_t i = 0; i < list->size && n < kMaxUnicastTargets; i++) {
    auto *p = reinterpret_cast<const gds_participant *>(list->elements[i]);
    if (p->domain != d || !gds_takes_unicast_only(p, builtin)) continue;
    memcpy(out[n].prefix, p->prefix, 12);
    out[n].addr = p->addr;
    out[n].port = builtin ? p->port_mu : p->port_uu;
    n++;
  }
  pthread_mutex_unlock(&g->participant_map_lock);
  return n;
}

// Keeps the targets that have a reader of the topic of the message's writer.
uint32_t readers_only(gds *g, int32_t d, const rs_ref *ref, unicast_target *t, uint32_t n) {
  rs *s = g->rs;
  const uint8_t *prefix = ref_at(ref, ref->view.writer_prefix);
  if (prefix == nullptr) return 0;
  uint8_t writer[16];
  rs_make_guid(writer, prefix, ref->view.writer_id);
  char topic[256] = "";
  pthread_mutex_lock(&s->endpoint_lock);
  auto *name = reinterpret_cast<const char *>(s->topic_names->get(s->topic_names, reinterpret_cast<uint64_t>(writer)));
  if (name != nullptr) memcpy(topic, name, strnlen(name, sizeof topic - 1));
  pthread_mutex_unlock(&s->endpoint_lock);
  if (topic[0] == 0) return 0;
  bool reads[kMaxUnicastTargets] = {};
  pthread_mutex_lock(&g->topic_lock);
  ql_hashmap *table = g->topic_tables[d];
  auto *set = table != nullptr ? reinterpret_cast<ql_hashset *>(table->get(table, reinterpret_cast<uint64_t>(topic)))
                               : nullptr;
  if (set != nullptr) {
    ql_iterator it;
    set->iterator->init(&it, set);
    while (set->iterator->has_next(&it)) {
      auto *guid = reinterpret_cast<const uint8_t *>(set->iterator->next(&it));
      uint8_t kind = guid[15] & 0x0F;
      if (kind != 0x04 && kind != 0x07) continue;  // readers, with key and without
      for (uint32_t i = 0; i < n; i++) reads[i] = reads[i] || memcmp(guid, t[i].prefix, 12) == 0;
    }
  }
  pthread_mutex_unlock(&g->topic_lock);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++)
    if (reads[i]) t[kept++] = t[i];
  return kept;
}

// false when the socket is full: nothing went.
bool send_internal(gds *g, const uint8_t *out, size_t len, uint32_t addr, uint16_t port) {
  if (wlog_on(WLOG_DEBUG)) {
    char text[16] = "";
    arch_iptostr(htonl(addr), text, sizeof text);
    WLOG_D(GDS_TAG "Flushing internal destination queue item to %s:%u", text, port);
  }
  bool blocked;
  send_datagram(g, out, static_cast<int64_t>(len), addr, port, &blocked);
  return !blocked;
}

// Where a message goes on the local network: the domain's group, or the
// addressed participant; false (with its line) when it is to be dropped.
bool internal_destination(gds *g, const rs_ref *ref, uint32_t *addr, uint16_t *port) {
  const rs_ref_view &v = ref->view;
  const bool builtin = rtps_entity_is_builtin(v.writer_id);
  if (v.domain < 0) {
    WLOG_D(GDS_TAG "Failed to flush internal destination queue item: domain is undefined");
    return false;
  }
  if (!v.addressed) {
    *addr = kGroupHost;
    // 16-bit arithmetic: a domain above 232 wraps rather than overflows.
    *port = static_cast<uint16_t>((builtin ? 7400u : 7401u) + 250u * static_cast<uint32_t>(v.domain));
    return true;
  }
  pthread_mutex_lock(&g->participant_map_lock);
  auto *p = reinterpret_cast<gds_participant *>(
      g->participant_map->get(g->participant_map, reinterpret_cast<uint64_t>(ref_at(ref, v.dst))));
  if (p != nullptr) {
    *addr = p->addr;
    *port = builtin ? p->port_mu : p->port_uu;
  }
  pthread_mutex_unlock(&g->participant_map_lock);
  if (p == nullptr)
    WLOG_D(GDS_TAG "Unicast traffic from external dst_gds: participant[%s] is not found. Dropping...",
           rtps_guid_to_str(ref_at(ref, v.dst), 12));
  return p != nullptr;
}

// The bytes the local network gets: the message, or its copy in buf made
// fit for it; false when a rewrite failed and it is to be dropped.
bool internal_payload(gds *g, const rs_ref *ref, uint8_t *buf, const uint8_t **out, size_t *out_len) {
  const rs_ref_view &v = ref->view;
  *out = ref->data;
  *out_len = static_cast<size_t>(ref->len);
  // Unrewritten, a participant announcement would hand the local network
  // a remote participant's own, unreachable addresses.
  if (v.participant_announcement) {
    *out_len = RTPS_DATAGRAM_BUFFER;
    if (!rs_recreate_pdp(g->rs, v.domain, ref->data, static_cast<size_t>(ref->len), buf, out_len)) return false;
    *out = buf;
  }
  // A relayed reader's or writer's own locators are the far LAN's: padded,
  // its participant's (the router) are used instead. The copy keeps the
  // shared buffer intact for other data spaces.
  if (v.endpoint_announcement) {
    if (*out != buf) memcpy(buf, ref->data, *out_len);
    *out = buf;
    rtps_pad_endpoint_locators(buf, *out_len);
  }
  return true;
}

// Sends one message's datagrams, its multicast one and the unicast copies
// of participants that need them, but none to whom sent says it went; false
// when the socket is full, with sent telling who it went to. The targets
// are read again by each pass: those of the pass that was held may have
// left or come since.
bool internal_send_all(gds *g, const rs_ref *ref, const uint8_t *out, size_t len, uint32_t addr, uint16_t port,
                       gds_sent_to &sent) {
  const rs_ref_view &v = ref->view;
  if (!sent.first) {
    if (!send_internal(g, out, len, addr, port)) return false;
    sent.first = true;
  }
  if (v.addressed) return true;
  const bool builtin = rtps_entity_is_builtin(v.writer_id);
  unicast_target targets[kMaxUnicastTargets];
  uint32_t n = unicast_targets(g, v.domain, builtin, targets);
  if (n > 0 && !builtin) n = readers_only(g, v.domain, ref, targets, n);
  for (uint32_t i = 0; i < n; i++) {
    if (was_sent_to(sent, targets[i].prefix)) continue;
    if (!send_internal(g, out, len, targets[i].addr, targets[i].port)) return false;
    note_sent_to(sent, targets[i].prefix);
  }
  return true;
}

// Empties the queues onto the local network, or stops at a full socket
// with the message it was sending held.
void internal_flush(gds *g) {
  uint8_t buf[RTPS_DATAGRAM_BUFFER];
  // Read from what the intake's parse learnt (the domain when the message
  // was routed): the message is not parsed again.
  while (rs_ref *ref = next_message(g, [g] { return gds_dequeue_message(g, 0, false); })) {
    uint32_t addr;
    uint16_t port;
    const uint8_t *out;
    size_t out_len;
    if (internal_destination(g, ref, &addr, &port) && internal_payload(g, ref, buf, &out, &out_len) &&
        !internal_send_all(g, ref, out, out_len, addr, port, g->tx_sent)) {
      hold(g, ref);
      return;
    }
    ref_release(ref);
  }
}

// Decides and, when it pays, builds the "ZRTPS" form in zbuf. Returns false
// when the message must be dropped.
// *out and *out_len hold the message to send (the reference's bytes, or
// its marked copy) and are replaced by the compressed form when it pays.
bool compress(gds *g, const rs_ref *ref, uint8_t *zbuf, const uint8_t **out, int64_t *out_len) {
  rs *s = g->rs;
  const rs_ref_view &v = ref->view;
  if (!v.lead_ok) {
    WLOG_E(GDS_TAG "Flushing external destination queue item erorr: rtps message quick interpreting failed");
    return false;
  }
  if (!v.lead_writer_side) return true;
  uint8_t guid[16];
  memcpy(guid, ref_at(ref, v.lead_src), 12);
  uint32_t wid = htonl(v.lead_writer_id);
  memcpy(guid + 12, &wid, 4);
  uint64_t key = reinterpret_cast<uint64_t>(guid);
  pthread_mutex_lock(&s->endpoint_lock);
  bool known = s->compression_stats->contains_key(s->compression_stats, key);
  uint64_t h = known ? s->compression_stats->get(s->compression_stats, key) : 0;
  bool attempt = known && rand() % (std::popcount(static_cast<uint32_t>(h)) + 1) == 0;  // NOLINT
  pthread_mutex_unlock(&s->endpoint_lock);
  if (!attempt) return true;
  const int64_t len = *out_len;
  int n = LZ4_compress_default(reinterpret_cast<const char *>(*out), reinterpret_cast<char *>(zbuf + 5),
                               static_cast<int>(len), static_cast<int>(RTPS_DATAGRAM_BUFFER - 5));
  bool kept = n > 0 && 0.9 * static_cast<double>(len) >= static_cast<double>(n) + 5.0;
  if (kept) {
    WLOG_D(GDS_TAG "RTPS traffic compressed (%zu -> %zu bytes)", static_cast<size_t>(len),
           static_cast<size_t>(n) + 5);
    memcpy(zbuf, GDS_ZRTPS_MAGIC, 5);
    *out = zbuf;
    *out_len = n + 5;
  }
  pthread_mutex_lock(&s->endpoint_lock);
  if (s->compression_stats->contains_key(s->compression_stats, key))
    s->compression_stats->update(s->compression_stats, key, (h << 1) | (kept ? 0 : 1));
  pthread_mutex_unlock(&s->endpoint_lock);
  return true;
}

// The bytes a peer gets for ref: marked when another peer sent it, then
// in the "ZRTPS" form when that pays; false when it is to be dropped.
bool external_payload(gds *g, const rs_ref *ref, uint8_t *mbuf, uint8_t *zbuf, const uint8_t **out,
                      int64_t *out_len) {
  *out = ref->data;
  *out_len = ref->len;
  if (ref->view.from_peer) {
    // A secure link's records hold a little less than its peer reads. A
    // message with no room left for the mark goes no further: unmarked it
    // would read as the sender's own, its bound lost.
    const size_t cap = g->type == static_cast<uint32_t>(GDS_TYPE_SECURE) ? rs_dtls_max_datagram(g) : RTPS_DATAGRAM_BUFFER;
    size_t n = gds_mark_relayed(ref->data, static_cast<size_t>(ref->len), ref->view.origin, mbuf, cap);
    if (n == 0) {
      WLOG_D(GDS_TAG "Not passing on a message with no room for its mark (%lld bytes)",
             static_cast<long long>(ref->len));
      return false;
    }
    *out = mbuf;
    *out_len = static_cast<int64_t>(n);
  }
  const bool compression = g->rs->config->enable_compression;
  return !compression || ref->len < 64 || memcmp(ref->data, RTPS_MAGIC, 4) != 0 || compress(g, ref, zbuf, out, out_len);
}

void external_line(gds *g, const rs_ref *ref) {
  if (!wlog_on(WLOG_DEBUG)) return;
  char text[16] = "";
  arch_iptostr(htonl(g->addr), text, sizeof text);
  WLOG_D(GDS_TAG "Flushing external destination queue item(%s) to %s:%u",
         ref->view.lead_addressed ? "unicast" : "multicast", text, static_cast<unsigned>(g->port));
}

// What one send counts against the limit: its bytes as they go on the
// wire, or the overhead alone for an empty one; a failed one nothing.
uint64_t counted_send(int64_t r) {
  if (r > 0) return counted_bytes(static_cast<uint64_t>(r));
  return r == 0 ? kPerMessageOverhead : 0;
}

// Up to GDS_TX_BATCH messages toward the peer, within budget bits (0: no
// limit); stops at a full socket or relay with the message held.
int64_t external_flush(gds *g, uint64_t budget) {
  uint8_t zbuf[RTPS_DATAGRAM_BUFFER];
  uint8_t mbuf[RTPS_DATAGRAM_BUFFER];
  uint64_t total = 0;
  bool backlog = true;  // until the queues run dry
  for (uint32_t i = 0; i < GDS_TX_BATCH; i++) {
    rs_ref *ref = next_message(g, [g] { return gds_dequeue_shared(g); });
    if (ref == nullptr) {
      backlog = false;
      break;
    }
    const uint8_t *out;
    int64_t out_len;
    if (!external_payload(g, ref, mbuf, zbuf, &out, &out_len)) {
      ref_release(ref);
      continue;
    }
    external_line(g, ref);
    bool blocked;
    const int64_t r = send_datagram(g, out, out_len, 0, 0, &blocked);
    if (blocked) {
      hold(g, ref);
      break;
    }
    ref_release(ref);
    total += counted_send(r);
    if (budget != 0 && 8 * total > budget) break;
  }
  g->tx_backlog = backlog;
  return static_cast<int64_t>(total);
}

// A full queue refuses a message: counted, and reported at most once per
// GDS_DROP_LINE_NS so that a flood cannot flood the log as well.
void count_drop(gds *g) {
  uint64_t total = g->dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t now = arch_monotime();
  uint64_t last = g->drop_line_at.load(std::memory_order_relaxed);
  if (last != 0 && now - last < GDS_DROP_LINE_NS) return;
  if (!g->drop_line_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  char name[256];
  gds_get_name(g, name);
  WLOG_W(GDS_TAG "GDS(%s) Queue is full: messages are dropped (%lu in all)", name,
         static_cast<unsigned long>(total));
}

// A queue with room for one more message: made small on first use and
// doubled when full, up to the capacity. The caller holds the data space's
// queue_lock; NULL when it cannot be made.
ql_arrayqueue *with_room(ql_arrayqueue *&q) {
  if (q == nullptr) return q = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, GDS_QUEUE_FIRST_CAPACITY);
  const uint64_t capacity = q->slot_count - 1;
  if (q->size >= capacity && capacity < GDS_QUEUE_CAPACITY)
    q->resize(q, std::min(2 * capacity, GDS_QUEUE_CAPACITY), nullptr);
  return q;
}

// The queue of discovery traffic with room for ref: past the ordinary
// capacity only while the bytes stay within the burst bound, growing by
// doubling. The caller holds queue_lock; NULL when there is no room.
ql_arrayqueue *builtin_room(gds *g, const rs_ref *ref) {
  ql_arrayqueue *q = g->builtin_queue;
  if (q->size >= GDS_QUEUE_CAPACITY && g->builtin_bytes + static_cast<uint64_t>(ref->len) > GDS_BUILTIN_BURST_BYTES)
    return nullptr;
  const uint64_t capacity = q->slot_count - 1;
  if (q->size >= capacity && capacity < GDS_BUILTIN_QUEUE_CAPACITY)
    q->resize(q, std::min(2 * capacity, GDS_BUILTIN_QUEUE_CAPACITY), nullptr);
  return q;
}

rs_ref *take_builtin(gds *g) {
  ql_arrayqueue *q = head_queue(g->builtin_queue);
  if (q == nullptr) return nullptr;
  auto *ref = reinterpret_cast<rs_ref *>(q->dequeue(q));
  if (ref != nullptr) g->builtin_bytes -= std::min(g->builtin_bytes, static_cast<uint64_t>(ref->len));
  return ref;
}

}  // namespace

bool gds_enqueue_message(gds *space, rs_ref *ref, int32_t level) noexcept {
  if (space == nullptr || ref == nullptr) return false;
  // By the first entity submessage and the INFO_DST before it.
  const rs_ref_view &v = ref_view(space->rs, ref);
  uint32_t l = level < 0 ? 0 : static_cast<uint32_t>(level);
  pthread_mutex_lock(&space->queue_lock);
  ql_arrayqueue *q;
  const bool builtin = rtps_entity_is_builtin(v.lead_writer_id);
  gds_participant *p = builtin || !v.lead_addressed ? nullptr : rs_get_participant(space->rs, ref_at(ref, v.lead_dst));
  if (builtin) {
    q = builtin_room(space, ref);
  } else if (p != nullptr && p->gds == space) {
    if (l >= p->level_count) l = p->level_count - 1;
    q = with_room(p->queues[l]);
  } else if (v.lead_addressed && space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) {
    // Another data space's participant queue is guarded by that space's
    // queue_lock, not this one; the local network needs its own.
    pthread_mutex_unlock(&space->queue_lock);
    return false;
  } else {
    // A peer's way to a participant of a router further on: the tree, not
    // where the participant was learnt, chose it.
    l = std::min(l, level_count(space->rs) - 1);
    q = l == 0 ? space->default_queue : with_room(space->default_levels[l]);
  }
  bool ok = q != nullptr && q->enqueue(q, reinterpret_cast<uint64_t>(ref));
  if (ok && !builtin) note_queued(space, l);
  if (ok && builtin) space->builtin_bytes += static_cast<uint64_t>(ref->len);
  if (q != nullptr) space->tx_behind.store(q->size >= GDS_QUEUE_CAPACITY / 2, std::memory_order_relaxed);
  pthread_mutex_unlock(&space->queue_lock);
  if (!ok) count_drop(space);
  return ok;
}

rs_ref *gds_dequeue_message(gds *space, uint32_t start_level, bool escalate) noexcept {
  if (space == nullptr) return nullptr;
  const uint32_t n = level_count(space->rs);
  pthread_mutex_lock(&space->queue_lock);
  rs_ref *ref = take_builtin(space);
  if (ref != nullptr) {
    // discovery traffic first
  } else if (head_queue(space->default_queue) != nullptr) {
    ref = take_level(space, 0);
  } else {
    uint32_t level = start_level < n - 1 ? start_level : n - 1;
    ref = take_level(space, level);
    if (ref == nullptr && n != 1 && escalate)
      for (uint32_t l = level + 1; l < n && ref == nullptr; l++) ref = take_level(space, l);
  }
  pthread_mutex_unlock(&space->queue_lock);
  return ref;
}

// Start-time fair queuing over the levels, by bytes: shares hold whatever
// the levels' message sizes, without a random draw's spread.
rs_ref *gds_dequeue_shared(gds *space) noexcept {
  if (space == nullptr) return nullptr;
  const uint32_t n = level_count(space->rs);
  rs_ref *ref = nullptr;
  pthread_mutex_lock(&space->queue_lock);
  ref = take_builtin(space);
  while (ref == nullptr) {
    uint32_t best = n;
    for (uint32_t l = 0; l < n; l++)
      if (space->level_queued[l] > 0 && (best == n || space->level_tag[l] < space->level_tag[best])) best = l;
    if (best == n) {
      // All idle: the tags start again from 0 rather than grow for ever.
      for (uint32_t l = 0; l < n; l++) space->level_tag[l] = 0;
      space->level_clock = 0;
      break;
    }
    ref = take_level(space, best);
    if (ref != nullptr) {
      space->level_clock = space->level_tag[best];
      space->level_tag[best] += static_cast<double>(ref->len) * 100.0 / level_share(space->rs, best);
    }
  }
  pthread_mutex_unlock(&space->queue_lock);
  return ref;
}

namespace {

enum class pass_end { done, backlog, blocked, busy };

// One pass, unless another thread runs one.
pass_end run_pass(gds *g, uint64_t limit) {
  if (!flush_begin(g)) return pass_end::busy;
  g->tx_backlog = false;
  g->tx_blocked.store(false, std::memory_order_relaxed);
  if (limit != 0)
    gds_flush_w_tx_limit(g, limit);
  else
    gds_flush(g, 0);
  // Read before the end: another pass may start at once. A message still
  // held by a pass that sent nothing (the link incomplete) is no full link.
  const pass_end end = g->tx_blocked.load(std::memory_order_relaxed) ? pass_end::blocked
                       : g->tx_backlog                              ? pass_end::backlog
                                                                    : pass_end::done;
  flush_end(g);
  return end;
}

// Sleeps until woken or one pass time is up; a wake-up that came during the
// pass is not lost.
void wait_for_wakeup(gds *g) {
  pthread_mutex_lock(&g->tx.mutex);
  if (rs_thread_is_running(&g->tx) && !g->tx_pending)
    pthread_cond_timedwait(&g->tx.cond, &g->tx.mutex, arch_time_to_timespec(arch_monotime() + GDS_TX_WAIT_NS));
  g->tx_pending = false;
  pthread_mutex_unlock(&g->tx.mutex);
}

// Whether the calling thread may run a pass for the data space it queued to.
// The receiving threads send inline, and the DTLS threads to the local
// network (a thread hop and a wake-up less per record): all are joined
// before the sockets close. A DTLS thread never writes to a link, whose
// relay may be the one it drains itself. Under a limit a peer's pass must
// wait its turn, the local network's need not. A receiving thread in a
// burst leaves the sends to the transmit threads, which run beside it,
// unless one falls behind: its queue would overflow before the socket.
bool may_flush_inline(const gds *g) {
  const bool internal = g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL);
  const bool unpaced = g->rs->config->tx_limit == 0 || internal;
  const bool receiving =
      rs_on_receiving_thread() && (!rs_receiving_backlog() || g->tx_behind.load(std::memory_order_relaxed));
  const bool inline_ok = receiving || (internal && rs_on_link_thread());
  return inline_ok && unpaced && g->state == GDS_STATE_COMPLETE && rs_thread_is_running(&g->tx);
}

}  // namespace

uint64_t gds_discard_queued(gds *space) noexcept {
  if (space == nullptr) return 0;
  uint64_t n = 0;
  const auto empty = [&n](ql_arrayqueue *q) {
    for (; q != nullptr && q->size > 0; n++) ref_release(reinterpret_cast<rs_ref *>(q->dequeue(q)));
  };
  pthread_mutex_lock(&space->queue_lock);
  empty(space->builtin_queue);
  space->builtin_bytes = 0;
  empty(space->default_queue);
  for (ql_arrayqueue *q : space->default_levels) empty(q);
  pthread_mutex_lock(&space->participant_map_lock);
  ql_arraylist *list = space->participant_list;
  for (uint64_t i = 0; i < list->size; i++) {
    auto *p = reinterpret_cast<gds_participant *>(list->get(list, i));
    for (uint32_t l = 0; p != nullptr && l < p->level_count; l++) empty(p->queues[l]);
  }
  pthread_mutex_unlock(&space->participant_map_lock);
  std::fill(std::begin(space->level_queued), std::end(space->level_queued), 0u);
  pthread_mutex_unlock(&space->queue_lock);
  // A pass's held message came from these queues too. A pass running now
  // owns it, and may yet hold one it took before they were emptied: the
  // next pass drops that.
  space->tx_held_stale.store(true, std::memory_order_release);
  if (flush_begin(space)) {
    n += drop_stale_held(space) ? 1 : 0;
    flush_end(space);
  }
  return n;
}

void *gds_tx_thread_run(void *arg) {
  auto *g = static_cast<gds *>(arg);
  rs_thread_mark_started(&g->tx, "gds_tx_thread");
  WLOG_D(GDS_TAG "tx_thread started");
  const uint64_t limit = g->rs->config->tx_limit;
  while (rs_thread_is_running(&g->tx)) {
    switch (run_pass(g, limit)) {
      case pass_end::backlog:
        // Cut short by its batch or its budget: the next pass follows at
        // once, paced only by the limit's send time.
        break;
      case pass_end::blocked:
        // This thread alone waits for a full link, a pass time at most, so
        // that a stop is not held up by a peer that never drains.
        wait_for_room(g, static_cast<int>(GDS_TX_WAIT_NS / 1000000ULL));
        break;
      case pass_end::done:
      case pass_end::busy:
        wait_for_wakeup(g);
        break;
    }
  }
  return nullptr;
}

void gds_tx_thread_wakeup(gds *space) noexcept {
  if (space == nullptr) return;
  // running is tested under the mutex that the stop clears it under, and
  // the mutex lives as long as the record (rs_thread_stop).
  pthread_mutex_lock(&space->tx.mutex);
  if (rs_thread_is_running(&space->tx)) {
    space->tx_pending = true;
    pthread_cond_signal(&space->tx.cond);
  }
  pthread_mutex_unlock(&space->tx.mutex);
}

void gds_tx_kick(gds *space) noexcept {
  if (space == nullptr) return;
  // A link found full is the transmit thread's, which tries it again
  // within a pass time.
  if (space->tx_blocked.load(std::memory_order_acquire)) return;
  if (may_flush_inline(space)) {
    switch (run_pass(space, 0)) {
      case pass_end::done:
        // A kick that found this pass running left its message to it.
        if (!space->kick_missed.exchange(false)) return;
        break;
      case pass_end::busy:
        space->kick_missed.store(true);
        break;
      case pass_end::backlog:
      case pass_end::blocked:
        break;
    }
  }
  gds_tx_thread_wakeup(space);
}

int64_t gds_flush(gds *space, uint64_t budget_bits) noexcept {
  if (space == nullptr) return -1;
  if (space->state != GDS_STATE_COMPLETE) {
    incomplete_line(space);
    return 0;
  }
  if (space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) {
    internal_flush(space);
    return 0;
  }
  return external_flush(space, budget_bits);
}

int64_t gds_flush_w_tx_limit(gds *space, uint64_t tx_limit) noexcept {
  if (space == nullptr) return -1;
  rs *s = space->rs;
  // The limit is the WAN's: the local network's sends neither count nor
  // wait, or a reply would sit behind the send time of the request.
  if (space->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL)) return gds_flush(space, 0);
  uint64_t base = 0;
  bool claimed = false;
  while (!claimed) {
    wait_for_send_time(space);
    if (space->state != GDS_STATE_COMPLETE) break;
    claimed = claim_send_time(s, &base);
    // A stopped thread gives up: at a low limit one large message can push
    // the send time minutes ahead.
    if (!claimed && !rs_thread_is_running(&space->tx)) return 0;
  }
  if (!claimed) {
    incomplete_line(space);
    return 0;
  }
  auto budget = static_cast<uint64_t>(static_cast<double>(tx_limit) * 0.015);
  int64_t r = gds_flush(space, budget);
  // The claim becomes the time this pass's bytes take at the limit.
  uint64_t spent = r > 0 ? static_cast<uint64_t>(r) * 8000000000ULL / tx_limit : 0;
  pthread_mutex_lock(&s->tx_limit_lock);
  s->tx_next_time.store(base + spent);
  pthread_mutex_unlock(&s->tx_limit_lock);
  return r;
}

uint32_t gds_relay_hops(const uint8_t *msg, size_t len) noexcept {
  if (msg == nullptr || len < 20 + 24 || memcmp(msg, RTPS_MAGIC, 4) != 0) return 0;
  uint8_t mark[24];
  rtps_write_INFO_SRC(mark, GDS_RELAY_MARK, msg + 4, msg + 6, msg + 8);
  // The count is the reserved word's low byte, its first on the wire.
  if (msg[20 + 4] == 0 || memcmp(msg + 20, mark, 4) != 0 || memcmp(msg + 20 + 5, mark + 5, sizeof mark - 5) != 0)
    return 0;
  return msg[20 + 4];
}

namespace {

constexpr size_t kInfoSrcLen = 24;

// The PAD after the INFO_SRC: little endian, 16 bytes of the magic and the
// origin router's prefix.
void write_origin_pad(uint8_t *out, const uint8_t origin[12]) {
  out[0] = 0x01;  // PAD
  out[1] = 0x01;  // little endian
  out[2] = 16;
  out[3] = 0;
  memcpy(out + 4, GDS_RELAY_ORIGIN, 4);
  memcpy(out + 8, origin, 12);
}

}  // namespace

const uint8_t *gds_relay_origin(const uint8_t *msg, size_t len) noexcept {
  if (gds_relay_hops(msg, len) == 0 || len < 20 + GDS_RELAY_MARK_LEN) return nullptr;
  const uint8_t *pad = msg + 20 + kInfoSrcLen;
  if (pad[0] != 0x01 || pad[1] != 0x01 || pad[2] != 16 || pad[3] != 0 || memcmp(pad + 4, GDS_RELAY_ORIGIN, 4) != 0)
    return nullptr;
  return pad + 8;
}

size_t gds_mark_relayed(const uint8_t *msg, size_t len, const uint8_t origin[12], uint8_t *out, size_t cap) noexcept {
  constexpr size_t kMaxDatagram = 65507;  // UDP over IPv4
  if (msg == nullptr || len < 20 || memcmp(msg, RTPS_MAGIC, 4) != 0) return 0;
  const uint32_t hops = gds_relay_hops(msg, len);
  const size_t n = hops != 0 ? len : len + GDS_RELAY_MARK_LEN;
  if (n > cap || n > kMaxDatagram) return 0;
  if (hops != 0) {
    memcpy(out, msg, len);
    out[20 + 4] = static_cast<uint8_t>(hops < 0xFF ? hops + 1 : hops);
    // Where it entered the network: the mark's own origin, as the routing
    // decision gives it.
    if (gds_relay_origin(msg, len) != nullptr) memcpy(out + 20 + kInfoSrcLen + 8, origin, 12);
    return n;
  }
  memcpy(out, msg, 20);
  rtps_write_INFO_SRC(out + 20, GDS_RELAY_MARK | 1U, msg + 4, msg + 6, msg + 8);
  write_origin_pad(out + 20 + kInfoSrcLen, origin);
  memcpy(out + 20 + GDS_RELAY_MARK_LEN, msg + 20, len - 20);
  return n;
}

int64_t gds_send_w_addr(gds *space, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept {
  if (space == nullptr || data == nullptr || len <= 0) return -1;
  bool blocked;
  return send_datagram(space, data, len, addr, port, &blocked);
}

int64_t gds_send(gds *space, const uint8_t *data, int64_t len) noexcept {
  return gds_send_w_addr(space, data, len, 0, 0);
}
