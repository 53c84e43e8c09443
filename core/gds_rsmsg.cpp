// Inter-router messages (hello, passphrase, leave) in their "KELDRA"
// datagram, and the data-space timers on "ev_root" that send them and
// expire participants.
#include <arpa/inet.h>
#include <lz4.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/gds.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "foundation/event/event.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "rtps/rtps.h"

namespace {

constexpr uint64_t kPeriodNs = 1000000000ULL;
// A secure peer that answers no hello for this long has lost the session
// (restarted, or the path was cut): DTLS alone would never notice.
constexpr uint64_t kSilentNs = 4 * kPeriodNs;
constexpr size_t kMagicLen = sizeof VIDEREZEDU_MAGIC;

uint16_t total_length_of(uint8_t type) {
  switch (type) {
    case RSMSG_TYPE_HELLO_REQ:
    case RSMSG_TYPE_HELLO_RES:
    case RSMSG_TYPE_LEAVE:
      return RSMSG_NAME_LEN;
    case RSMSG_TYPE_PASSPHRASE_REQ:
      return RSMSG_PASSPHRASE_REQ_LEN;
    case RSMSG_TYPE_PASSPHRASE_RES:
      return RSMSG_PASSPHRASE_RES_LEN;
    default:
      return RSMSG_HEADER_LEN;
  }
}

bool is_internal(const gds *g) { return g->type == static_cast<uint32_t>(GDS_TYPE_INTERNAL); }

void send_to(gds *g, uint8_t type, uint8_t result) {
  uint8_t msg[RSMSG_NAME_LEN];
  gds_build_rsmsg(g, type, result, msg);
  if (!is_internal(g)) gds_send_rsmsg_w_addr(g, msg, 0, 0);
}

// A router's name field (NUL-padded, at most 255 characters) as the data
// space keeps it for its log lines: control characters escaped.
void name_field(const uint8_t *field, char out[256]) {
  char raw[256];
  size_t n = strnlen(reinterpret_cast<const char *>(field), 255);
  memcpy(raw, field, n);
  raw[n] = 0;
  wlog_escape(raw, out, 256);
}

bool passphrase_matches(const config *c, const uint8_t *field) {
  size_t n = strnlen(reinterpret_cast<const char *>(field), 32);
  if (c->passphrase_set == nullptr) return false;
  for (uint64_t i = 0; i < c->passphrase_set->size; i++) {
    auto *entry = reinterpret_cast<const char *>(c->passphrase_set->get(c->passphrase_set, i));
    if (entry != nullptr && strlen(entry) == n && memcmp(entry, field, n) == 0) return true;
  }
  return false;
}

}  // namespace

uint16_t gds_build_rsmsg(const gds *space, uint8_t type, uint8_t result, uint8_t *msg) noexcept {
  uint16_t len = total_length_of(type);
  memset(msg, 0, len);
  msg[0] = RSMSG_VERSION;
  msg[1] = type;
  msg[2] = 1;
  msg[3] = static_cast<uint8_t>(len & 0xFF);
  msg[4] = static_cast<uint8_t>(len >> 8);
  memcpy(msg + 5, space->rs->guid_prefix, 12);
  uint8_t *body = msg + RSMSG_HEADER_LEN;
  switch (type) {
    case RSMSG_TYPE_HELLO_REQ:
    case RSMSG_TYPE_HELLO_RES:
    case RSMSG_TYPE_LEAVE: {
      const char *name = space->rs->config->router_name;
      memcpy(body, name, strnlen(name, 255));
      break;
    }
    case RSMSG_TYPE_PASSPHRASE_REQ:
      if (space->passphrase != nullptr) memcpy(body, space->passphrase, strnlen(space->passphrase, 31));
      break;
    case RSMSG_TYPE_PASSPHRASE_RES:
      body[0] = result;
      break;
    default:
      break;
  }
  return len;
}

namespace {

// echo: what the proof trailer echoes instead of the link's kept challenge, or NULL.
int64_t send_rsmsg(gds *space, const uint8_t *msg, uint32_t addr, uint16_t port, const uint8_t *echo) {
  if (space == nullptr || msg == nullptr) return -1;
  uint16_t len = static_cast<uint16_t>(msg[3] | msg[4] << 8);
  uint8_t datagram[RTPS_DATAGRAM_BUFFER];
  // A plain message carries the proof trailer after its stated length.
  uint8_t proved[RTPS_DATAGRAM_BUFFER];
  const uint8_t *plain = msg;
  size_t total = len;
  if (space->type == static_cast<uint32_t>(GDS_TYPE_NON_SECURE) && len + GDS_PROOF_LEN <= sizeof proved) {
    memcpy(proved, msg, len);
    const uint64_t to = rs_network_key(addr != 0 ? addr : space->addr.load(), port != 0 ? port : space->port.load());
    total = gds_append_proof(space, proved, len, to, echo);
    plain = proved;
  }
  int n = LZ4_compress_default(reinterpret_cast<const char *>(plain), reinterpret_cast<char *>(datagram + kMagicLen),
                               static_cast<int>(total), static_cast<int>(RTPS_DATAGRAM_BUFFER - kMagicLen));
  if (n <= 0) {
    WLOG_W(GDS_TAG "Failed to compress RSMSG");
    return -1;
  }
  WLOG_V(GDS_TAG "RS traffic compressed (%u -> %zu bytes)", static_cast<unsigned>(len),
         static_cast<size_t>(n) + kMagicLen);
  memcpy(datagram, VIDEREZEDU_MAGIC, kMagicLen);
  return gds_send_w_addr(space, datagram, n + static_cast<int64_t>(kMagicLen), addr, port);
}

}  // namespace

int64_t gds_send_rsmsg_w_addr(gds *space, const uint8_t *msg, uint32_t addr, uint16_t port) noexcept {
  return send_rsmsg(space, msg, addr, port, nullptr);
}

int64_t gds_send_rsmsg_echoing(gds *space, const uint8_t *msg, const uint8_t *echo) noexcept {
  return send_rsmsg(space, msg, 0, 0, echo);
}

int64_t gds_send_rsmsg(gds *space, const uint8_t *msg) noexcept {
  if (is_internal(space)) return 0;
  return gds_send_rsmsg_w_addr(space, msg, 0, 0);
}

// A peer that linked in was created without a name: the operator learns
// which router it is once its hello says so.
static void log_named(const gds *space, const char *name) {
  if (!wlog_on(WLOG_INFO)) return;
  char addr[16] = "";
  arch_iptostr(htonl(space->addr.load()), addr, sizeof addr);
  WLOG_I(GDS_TAG "GDS at %s:%u is router '%s'", addr, static_cast<unsigned>(space->port.load()),
         wlog_escaped(name).text);
}

void gds_on_rsmsg(gds *space, uint8_t *msg, int64_t len) noexcept {
  if (space == nullptr || msg == nullptr) return;
  rs *s = space->rs;
  if (len < RSMSG_HEADER_LEN || len < total_length_of(msg[1])) {
    // The fields sit at fixed offsets: a short message would be read from
    // whatever the buffer held before.
    WLOG_D(GDS_TAG "Dropping RSMSG shorter than its type(TYPE[%u] LENGTH[%lld])", len > 1 ? msg[1] : 0u,
           static_cast<long long>(len));
    return;
  }
  if ((msg[2] & 1) == 0) {
    std::swap(msg[3], msg[4]);
    msg[2] |= 1;
  }
  const uint8_t *sender = msg + 5;
  const bool was_complete = space->state == GDS_STATE_COMPLETE;
  pthread_mutex_lock(&space->name_lock);
  // A link that answered under another prefix before reaches the router's next run.
  const bool next_run = memcmp(space->remote_prefix, RTPS_GUIDPREFIX_NIL, 12) != 0 &&
                        memcmp(space->remote_prefix, sender, 12) != 0;
  memcpy(space->remote_prefix, sender, 12);
  pthread_mutex_unlock(&space->name_lock);
  // A peer that was silent that long may have outlived the leases of what
  // it was told (so have the applications behind it): it is told of the
  // local network again at once, not at their next announcements.
  // Another thread may have taken a later message of the link after now was
  // read: that is no silence, and its time stays.
  const uint64_t now = arch_monotime();
  uint64_t was = space->last_heard.load();
  while (was < now && !space->last_heard.compare_exchange_weak(was, now)) {
  }
  if (arch_elapsed(was, now) > kSilentNs) memset(space->replayed_to, 0, sizeof space->replayed_to);
  space->rsmsg_at = now;
  pthread_mutex_lock(&s->gds_lock);
  gds_map_prefix(space, sender);
  pthread_mutex_unlock(&s->gds_lock);

  const uint8_t *body = msg + RSMSG_HEADER_LEN;
  char text[256];
  switch (msg[1]) {
    case RSMSG_TYPE_HELLO_REQ:
      name_field(body, text);
      if (gds_set_name(space, text)) log_named(space, text);
      WLOG_D(GDS_TAG "SEND RSMSG_TYPE_HELLO_RES to GDS(%s)", text);
      send_to(space, RSMSG_TYPE_HELLO_RES, 0);
      // A plain peer that only says hello is asked for one back, hello for
      // hello, until it has been told of the local network under this
      // prefix: its answer proves its address, and earns it the replay.
      if (space->unknown_peer && memcmp(space->replayed_to, sender, 12) != 0) send_to(space, RSMSG_TYPE_HELLO_REQ, 0);
      break;
    case RSMSG_TYPE_HELLO_RES:
      name_field(body, text);
      if (gds_set_name(space, text)) log_named(space, text);
      space->heard_at = arch_monotime();
      WLOG_D(GDS_TAG "RECV RSMSG_TYPE_HELLO_RES from GDS(%s)", text);
      break;
    case RSMSG_TYPE_PASSPHRASE_REQ: {
      uint8_t answer;
      if (passphrase_matches(s->config, body)) {
        space->state = GDS_STATE_COMPLETE;
        answer = RSMSG_RESULT_ACCEPTED;
      } else {
        answer = space->state == GDS_STATE_COMPLETE ? RSMSG_RESULT_ACCEPTED : RSMSG_RESULT_DENIED;
      }
      send_to(space, RSMSG_TYPE_PASSPHRASE_RES, answer);
      if (answer == RSMSG_RESULT_DENIED) {
        uint64_t skipped = 0;
        if (gds_admission_line_due(s, &skipped)) {
          WLOG_W(GDS_TAG "Remote GDS requested an incorrect passphrase. Connection will not be established");
          if (skipped > 0)
            WLOG_W(GDS_TAG "%llu more refused admissions since the last such line", static_cast<unsigned long long>(skipped));
        }
        // One guess a link, and fewer and fewer links from an address that
        // keeps guessing.
        rs_dtls_end_link(space, true);
        return;
      }
      break;
    }
    case RSMSG_TYPE_PASSPHRASE_RES:
      if (body[0] == RSMSG_RESULT_ACCEPTED) {
        space->heard_at = arch_monotime();
        // What is queued from while the link was down is for the peer's
        // earlier run, which knew its writers: the new run drops their
        // samples, and hundreds of them at once would overrun its receive
        // buffer and take the replay's endpoint announcements with them,
        // which nothing sends again.
        if (next_run) {
          const uint64_t n = gds_discard_queued(space);
          WLOG_D(GDS_TAG "Dropped %lu messages queued for the earlier run of a restarted peer",
                 static_cast<unsigned long>(n));
        }
        // Only the first acceptance starts the hellos. A repeated one (two
        // requests were in flight) could otherwise cancel nothing while the
        // running hello re-arms itself, and two hello timers would go on.
        uint32_t was = GDS_STATE_INCOMPLETE;
        if (space->state.compare_exchange_strong(was, GDS_STATE_COMPLETE)) {
          event_cancel(s->ev_root, GDS_EVENT_HELLO, 1, reinterpret_cast<uint64_t>(space), nullptr, nullptr);
          event_add(s->ev_root, GDS_EVENT_HELLO, 1, reinterpret_cast<uint64_t>(space));
        }
      } else {
        WLOG_W(GDS_TAG "Remote GDS denied passphrase request. Connection will not be established");
        space->passphrase_denied = true;
        event_cancel(s->ev_root, GDS_EVENT_PASSPHRASE, 1, reinterpret_cast<uint64_t>(space), nullptr, nullptr);
      }
      break;
    case RSMSG_TYPE_LEAVE:
      name_field(body, text);
      WLOG_D(GDS_TAG "RECV RSMSG_TYPE_LEAVE from GDS(%s)", text);
      return;
    case RSMSG_TYPE_MAP: {
      // What both the length field and the datagram hold.
      const int64_t stated = msg[3] | msg[4] << 8;
      const int64_t held = (stated < len ? stated : len) - RSMSG_HEADER_LEN;
      if (held > 0) gds_on_map(space, body, static_cast<uint32_t>(held));
      break;
    }
    default:
      break;
  }
  gds_choose_link(space, sender);
  // A configured or secure link that just came up, or a hello that names a
  // new router, is in the map at once: until then what comes over it
  // follows no tree. (The entry goes out only when it changed; strangers'
  // links, any number of them, wait for the once-a-second check.) Before
  // the replay: the peer takes it by the tree its map gives, which places
  // this link only once our entry naming it is there, and the replay would
  // otherwise be dropped there as having come off its tree.
  if (!space->unknown_peer && msg[1] != RSMSG_TYPE_MAP) gds_map_tick(s);
  if (space->type == static_cast<uint32_t>(GDS_TYPE_SECURE) || msg[1] == RSMSG_TYPE_HELLO_RES)
    rs_replay_if_new(space, sender, was_complete);
}

namespace {

// A secure bridge's link whose peer has answered none of its requests (of
// what) for the silence limit is ended; the connect timer makes a new one.
bool dropped_if_silent(gds *g, const char *what) {
  // An answer that lands after now was read is no silence.
  const uint64_t now = arch_monotime();
  if (!rs_dtls_client_is_connected(g) || arch_elapsed(g->heard_at.load(), now) <= kSilentNs) return false;
  char name[256];
  gds_get_name(g, name);
  WLOG_W(GDS_TAG "Remote Secure GDS '%s' does not answer %s. Reconnecting...", name, what);
  rs_dtls_client_drop(g);
  return true;
}

}  // namespace

void gds_event_processor(event *ev, rs *service) noexcept {
  auto *g = reinterpret_cast<gds *>(ev->param1);
  switch (ev->type) {
    case GDS_EVENT_HELLO: {
      if (g->state != GDS_STATE_COMPLETE) return;
      if (dropped_if_silent(g, "hellos")) return;
      if (wlog_on(WLOG_DEBUG)) {
        char name[256];
        gds_get_name(g, name);
        WLOG_D(GDS_TAG "SEND RSMSG_TYPE_HELLO_REQ to GDS(%s)", name);
      }
      // Armed before the send: whoever sees the request may already count on
      // the next one being queued.
      event_add(service->ev_root, GDS_EVENT_HELLO, kPeriodNs, ev->param1);
      send_to(g, RSMSG_TYPE_HELLO_REQ, 0);
      break;
    }
    case GDS_EVENT_LEASE:
      gds_participant_lease_check(service, ev);
      break;
    case GDS_EVENT_CONNECT:
      if (rs_dtls_client_is_connected(g)) return;
      rs_dtls_client_connect(g, kPeriodNs);
      event_add(service->ev_root, GDS_EVENT_CONNECT, kPeriodNs, ev->param1);
      break;
    case GDS_EVENT_RECLAIM:
      gds_reclaim_silent(service);
      gds_map_tick(service);
      gds_trim_heap(service);
      // A stop cancels it; re-arming then would hold the engine's drain.
      if (!service->stopping.load()) event_add(service->ev_root, GDS_EVENT_RECLAIM, kPeriodNs, 0);
      break;
    case GDS_EVENT_PASSPHRASE:
      if (g->state != GDS_STATE_INCOMPLETE || g->passphrase_denied) return;
      // Linked, but the peer answers no passphrase request: the link died
      // before admission, and only a new one can be admitted.
      if (dropped_if_silent(g, "passphrase requests")) return;
      event_add(service->ev_root, GDS_EVENT_PASSPHRASE, kPeriodNs, ev->param1);
      send_to(g, RSMSG_TYPE_PASSPHRASE_REQ, 0);
      break;
    default:
      WLOG_E(GDS_TAG "Unknown event type: %u", ev->type);
      break;
  }
}
