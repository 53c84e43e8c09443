// The secure channel: this router's DTLS server with a data space per
// accepted peer, and the DTLS client of each secure bridge; the intake of
// what a link carries, and the end of links not admitted in time.
// Callbacks run on the transport's threads with no transport lock held;
// they reach the routing core only through its own locked operations,
// with their data space held.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/gds.h"
#include "core/rs_link.h"
#include "core/rs_private.h"
#include "dtls/client.h"
#include "dtls/dtls.h"
#include "dtls/server.h"
#include "dtls/session.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/event/event.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"

namespace {

bool has_client(const gds *g) { return g->bridge != nullptr; }
dtls_client *client_of(const gds *g) { return static_cast<dtls_client *>(g->dtls.load()); }
dtls_session *session_of(const gds *g) { return static_cast<dtls_session *>(g->dtls.load()); }

thread_local bool link_thread = false;

// The data space a link's context names, held (gds_hold); NULL when there
// is none or its destruction has begun. gds_destroy detaches the link under
// gds_lock, so a context read under it names a space not yet unlinked.
template <typename Read>
gds *hold_context(rs *s, Read read) {
  if (s == nullptr) return nullptr;
  pthread_mutex_lock(&s->gds_lock);
  auto *g = static_cast<gds *>(read());
  if (!gds_hold(g)) g = nullptr;
  pthread_mutex_unlock(&s->gds_lock);
  return g;
}

// A callback's data space, held for as long as the callback runs: any
// thread may end the link meanwhile (the admission timer, a denied
// passphrase, the stop), and the deferred free then waits for the callback
// however long it takes.
struct held_link {
  gds *g;
  explicit held_link(gds *held) : g(held) {
    if (g != nullptr) rs_stall(rs_stall_at::link_callback);
  }
  held_link(const held_link &) = delete;
  held_link &operator=(const held_link &) = delete;
  ~held_link() { gds_unhold(g); }
};

held_link session_space(dtls_session *session) {
  auto *s = static_cast<rs *>(dtls_server_get_context(dtls_session_get_server(session)));
  return held_link(hold_context(s, [session] { return dtls_session_get_context(session); }));
}

held_link client_space(dtls_client *client) {
  // The client's thread, which runs its callbacks, is joined before its
  // data space is freed: the service may be read through it unheld.
  auto *g = static_cast<gds *>(dtls_client_get_context(client));
  return held_link(g == nullptr ? nullptr
                                : hold_context(g->rs, [client] { return dtls_client_get_context(client); }));
}

void classify(gds *g, const sockaddr_in &peer, uint8_t *data, size_t length) {
  if (data == nullptr || length == 0) return;
  link_thread = true;
  rs_process_link_traffic(g, data, static_cast<int64_t>(length), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
  link_thread = false;
}

// Attaches a session to the data space of key, found under gds_lock, which
// gds_destroy unlinks and detaches under: once attached, its destruction
// detaches the session too. False when the key has none.
bool attach_session(rs *s, uint64_t key, dtls_session *session) {
  pthread_mutex_lock(&s->gds_lock);
  auto *g = reinterpret_cast<gds *>(s->gds_by_addr->get(s->gds_by_addr, key));
  if (g != nullptr) {
    g->dtls = session;
    dtls_session_set_context(session, g);
  }
  pthread_mutex_unlock(&s->gds_lock);
  return g != nullptr;
}

void cancel(gds *g, uint32_t type) {
  event_cancel(g->rs->ev_root, type, 1, reinterpret_cast<uint64_t>(g), nullptr, nullptr);
}

}  // namespace

bool rs_on_link_thread() noexcept { return link_thread; }

int rs_process_link_traffic(gds *space, uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept {
  rs *s = space->rs;
  if (wlog_on(WLOG_VERBOSE)) WLOG_V(RS_TAG "RECV traffic from [%s:%u]", rs_ip_text(addr).text, port);
  if (rs_starts_with(data, len, VIDEREZEDU_MAGIC, sizeof VIDEREZEDU_MAGIC)) {
    uint8_t msg[RTPS_DATAGRAM_BUFFER];
    int n = rs_open_rsmsg(s, data, len, addr, port, msg);
    if (n < 0) return -1;
    gds_on_rsmsg(space, msg, n);
    return 0;
  }
  const bool rtps = rs_starts_with(data, len, RTPS_MAGIC, sizeof RTPS_MAGIC);
  if (!rtps && !rs_starts_with(data, len, GDS_ZRTPS_MAGIC, sizeof GDS_ZRTPS_MAGIC)) return -1;
  // Until the passphrase exchange completes, the link carries inter-router
  // messages only: holding the key alone feeds nothing to the network.
  if (space->state.load() != GDS_STATE_COMPLETE) {
    if (wlog_on(WLOG_DEBUG))
      WLOG_D(RS_TAG "Dropping RTPS traffic of incomplete GDS [%s:%u]", rs_ip_text(addr).text, port);
    return -1;
  }
  if (!rtps) return rs_process_zrtps_via(s, true, data, len, addr, port, space);
  if (!rs_fit_or_drop(s, data, len)) return -1;
  return rs_process_rtps_via(s, true, data, len, addr, port, space);
}

void rs_dtls_session_on_data(dtls_session *session, uint8_t *data, size_t length) noexcept {
  const held_link link = session_space(session);
  if (link.g == nullptr) return;
  sockaddr_in peer{};
  dtls_session_get_remote_address(session, &peer, sizeof peer);
  classify(link.g, peer, data, length);
}

void rs_dtls_session_on_disconnect(dtls_session *session) noexcept {
  const held_link link = session_space(session);
  if (link.g == nullptr) return;
  char name[256];
  gds_get_name(link.g, name);
  WLOG_I(RS_TAG "Remote Secure GDS(%s) is disconnected. Removing disconnected GDS...", name);
  gds_destroy(link.g);
}

bool rs_dtls_server_on_accept(dtls_server *server, dtls_session *session) noexcept {
  auto *s = static_cast<rs *>(dtls_server_get_context(server));
  if (s == nullptr) return false;
  sockaddr_in peer{};
  dtls_session_get_remote_address(session, &peer, sizeof peer);
  const uint64_t key = rs_network_key(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
  // The data space found may be an earlier session's from the same address
  // and port, ended meanwhile: gone from the map then, and the second try
  // makes this session one of its own.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (gds_create(s, GDS_TYPE_SECURE, "", key, nullptr) == nullptr) return false;
    rs_stall(rs_stall_at::link_accept);
    if (attach_session(s, key, session)) {
      dtls_session_set_on_data(session, rs_dtls_session_on_data);
      dtls_session_set_on_disconnect(session, rs_dtls_session_on_disconnect);
      return true;
    }
  }
  return false;
}

void rs_dtls_client_on_connect(dtls_client *client, bool ok) noexcept {
  const held_link link = client_space(client);
  gds *g = link.g;
  if (g == nullptr) return;
  if (ok) {
    cancel(g, GDS_EVENT_CONNECT);
    g->passphrase_denied = false;  // a new session asks afresh
    // Its passphrase requests must be answered from now on (see the
    // passphrase timer), as its hellos once it is admitted.
    g->heard_at = arch_monotime();
    event_add(g->rs->ev_root, GDS_EVENT_PASSPHRASE, 1, reinterpret_cast<uint64_t>(g));
    return;
  }
  char name[256];
  gds_get_name(g, name);
  if (dtls_client_answered(client))
    WLOG_W(RS_TAG "Remote Secure GDS '%s' answered, but the DTLS handshake failed (wrong pre-shared key?). "
           "Retrying...", name);
  else
    WLOG_W(RS_TAG "Remote Secure GDS '%s' does not respond to DTLS HELO request. Retrying...", name);
}

void rs_dtls_client_on_disconnect(dtls_client *client) noexcept {
  const held_link link = client_space(client);
  gds *g = link.g;
  if (g == nullptr) return;
  for (uint32_t t : {GDS_EVENT_CONNECT, GDS_EVENT_PASSPHRASE, GDS_EVENT_HELLO}) cancel(g, t);
  g->state = GDS_STATE_INCOMPLETE;
  event_add(g->rs->ev_root, GDS_EVENT_CONNECT, 1, reinterpret_cast<uint64_t>(g));
}

void rs_dtls_client_on_data(dtls_client *client, uint8_t *data, size_t length) noexcept {
  const held_link link = client_space(client);
  if (link.g == nullptr) return;
  sockaddr_in peer{};
  dtls_client_get_remote_address(client, &peer, sizeof peer);
  classify(link.g, peer, data, length);
}


bool rs_dtls_server_start(rs *s) noexcept {
  const config *c = s->config;
  dtls_server_config settings{};
  settings.bind_addr.sin_family = AF_INET;
  settings.bind_addr.sin_port = htons(c->secure_port);
  inet_pton(AF_INET, c->interface_address, &settings.bind_addr.sin_addr);
  settings.bind_addr_len = sizeof settings.bind_addr;
  settings.dtls_version = DTLS_VERSION_1_2;
  settings.dtls_mode = DTLS_MODE_PSK;
  settings.psk_count = 1;
  settings.psks[0].psk_identity = DTLS_PSK_IDENTITY;
  settings.psks[0].psk_key = c->secure_key;
  if (c->secure_method != CONFIG_METHOD_DTLS_PSK) return false;
  dtls_server *server = dtls_server_create(&settings);
  if (server == nullptr) return false;
  s->dtls_server = server;
  // Configured peers keep handshake slots that strangers cannot take.
  uint32_t configured[DTLS_SERVER_MAX_PREFERRED];
  size_t n = 0;
  for (uint64_t i = 0; c->bridges != nullptr && i < c->bridges->size && n < DTLS_SERVER_MAX_PREFERRED; i++) {
    auto *b = reinterpret_cast<const config_bridge *>(c->bridges->get(c->bridges, i));
    if (b != nullptr && inet_pton(AF_INET, b->addr, &configured[n]) == 1) n++;
  }
  dtls_server_prefer(server, configured, n);
  dtls_server_set_context(server, s);
  dtls_server_set_on_accept(server, rs_dtls_server_on_accept);
  return dtls_server_start(server) == 1;
}

void rs_dtls_server_stop(rs *s) noexcept {
  if (s->dtls_server != nullptr && dtls_server_is_start(s->dtls_server)) dtls_server_stop(s->dtls_server);
}

void rs_dtls_server_destroy(rs *s) noexcept {
  dtls_server_destroy(s->dtls_server);
  s->dtls_server = nullptr;
}

dtls_session *rs_dtls_server_get_session(dtls_server *server, uint32_t addr, uint16_t port) noexcept {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return dtls_server_get_session(server, &a);
}

bool rs_dtls_client_attach(gds *space) noexcept {
  const config_bridge *b = space->bridge;
  dtls_client_config settings{};
  settings.server_addr.sin_family = AF_INET;
  settings.server_addr.sin_port = htons(b->port);
  inet_pton(AF_INET, b->addr, &settings.server_addr.sin_addr);
  settings.server_addr_len = sizeof settings.server_addr;
  settings.dtls_version = DTLS_VERSION_1_2;
  settings.dtls_mode = DTLS_MODE_PSK;
  settings.psk_identity = DTLS_PSK_IDENTITY;
  settings.psk_key = b->key;
  dtls_client *client = dtls_client_create(&settings);
  if (client == nullptr) return false;
  if (const int error = dtls_client_route_error(client); error != 0)
    WLOG_W(RS_TAG "Secure bridge '%s' to %s:%u cannot be reached: %s. Retrying...", wlog_escaped(b->name).text,
           b->addr, b->port, strerror(error));
  space->dtls = client;
  dtls_client_set_context(client, space);
  dtls_client_set_on_connect(client, rs_dtls_client_on_connect);
  dtls_client_set_on_disconnect(client, rs_dtls_client_on_disconnect);
  dtls_client_set_on_data(client, rs_dtls_client_on_data);
  return true;
}

void rs_dtls_detach(gds *space) noexcept {
  if (space->type != static_cast<uint32_t>(GDS_TYPE_SECURE) || space->dtls.load() == nullptr) return;
  if (has_client(space))
    dtls_client_set_context(client_of(space), nullptr);
  else
    dtls_session_set_context(session_of(space), nullptr);
}

void rs_dtls_release(gds *space) noexcept {
  if (space->type != static_cast<uint32_t>(GDS_TYPE_SECURE) || space->dtls.load() == nullptr) return;
  if (has_client(space))
    dtls_client_destroy(client_of(space));
  else
    dtls_session_disconnect(session_of(space));
  space->dtls = nullptr;
}

bool rs_dtls_client_is_connected(gds *space) noexcept {
  return has_client(space) && dtls_client_is_connected(client_of(space));
}

void rs_dtls_client_connect(gds *space, uint64_t timeout_ns) noexcept {
  if (!has_client(space)) return;
  const timespec deadline{static_cast<time_t>(timeout_ns / 1000000000ULL), static_cast<long>(timeout_ns % 1000000000ULL)};
  if (dtls_client_connect(client_of(space), &deadline) != 0 && wlog_on(WLOG_DEBUG)) {
    if (const int error = dtls_client_route_error(client_of(space)); error != 0)
      WLOG_D(RS_TAG "Secure bridge '%s' still cannot be reached: %s", wlog_escaped(space->bridge->name).text,
             strerror(error));
  }
}

void rs_dtls_client_drop(gds *space) noexcept {
  if (has_client(space)) dtls_client_disconnect(client_of(space));
}

void rs_dtls_end_link(gds *space, bool penalize) noexcept {
  dtls_session *session = session_of(space);
  if (space->type != static_cast<uint32_t>(GDS_TYPE_SECURE) || has_client(space) || session == nullptr) return;
  if (penalize) {
    sockaddr_in peer{};
    dtls_session_get_remote_address(session, &peer, sizeof peer);
    dtls_server_penalize(space->rs->dtls_server, &peer);
  }
  // Its deferred free lets the session go, after what was written to it.
  gds_destroy(space);
}

// Accepted secure peers that have not been admitted in time: a key holder
// that never sends its passphrase would hold its session, thread and
// descriptors for as long as it keeps the link alive. One accepted after
// now was read is young.
void rs_dtls_end_unadmitted(rs *service, uint64_t now) noexcept {
  const uint64_t configured = service->admission_limit_ns.load();
  const uint64_t limit = configured != 0 ? configured : GDS_ADMISSION_LIMIT_NS;
  gds *late[64];
  const uint32_t n = gds_spaces_where(
      service,
      [&](const gds *g) {
        return g->type == static_cast<uint32_t>(GDS_TYPE_SECURE) && g->bridge == nullptr && g->dtls.load() != nullptr &&
               g->state.load() != GDS_STATE_COMPLETE && arch_elapsed(g->created_at, now) > limit;
      },
      late, 64);
  // Freed on this thread ("ev_root") at the earliest, after the loop.
  for (uint32_t i = 0; i < n; i++) {
    uint64_t skipped = 0;
    if (gds_admission_line_due(service, &skipped)) {
      char addr[16] = "";
      arch_iptostr(htonl(late[i]->addr.load()), addr, sizeof addr);
      WLOG_W(GDS_TAG "Remote Secure GDS [%s:%u] sent no accepted passphrase within %llu ms: link ended (%llu more "
                     "since the last such line)",
             addr, static_cast<unsigned>(late[i]->port.load()), static_cast<unsigned long long>(limit / 1000000ULL),
             static_cast<unsigned long long>(skipped));
    }
    rs_dtls_end_link(late[i], false);
  }
}

size_t rs_dtls_max_datagram(gds *space) noexcept {
  if (space->type != static_cast<uint32_t>(GDS_TYPE_SECURE) || space->dtls.load() == nullptr) return 0;
  return has_client(space) ? dtls_client_max_datagram(client_of(space)) : dtls_session_max_datagram(session_of(space));
}

namespace {

// The far end would cut such a record short and drop it without a word:
// counted here, with a line at most once a second.
void note_oversize(gds *g, size_t size, size_t most) {
  const uint64_t total = g->oversize.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t now = arch_monotime();
  uint64_t last = g->oversize_line_at.load(std::memory_order_relaxed);
  if (last != 0 && now - last < 1000000000ULL) return;
  if (!g->oversize_line_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  char name[256];
  gds_get_name(g, name);
  char address[16] = "";
  arch_iptostr(htonl(g->addr.load()), address, sizeof address);
  WLOG_W(RS_TAG "Secure GDS(%s) at %s:%u: a datagram of %zu bytes is over the %zu its DTLS records carry: "
         "dropped (%lu in all)",
         name, address, static_cast<unsigned>(g->port.load()), size, most, static_cast<unsigned long>(total));
}

}  // namespace

int64_t rs_dtls_write(gds *space, const uint8_t *data, int64_t len) noexcept {
  void *link = space->dtls.load();
  if (link == nullptr) {
    errno = ENOTCONN;
    return -1;
  }
  auto n = static_cast<size_t>(len);
  // A link that is down (a stop's leave message, a bridge not reached yet,
  // a peer whose close alert came in just now) is no error worth the
  // transport's error line.
  if (has_client(space) ? !dtls_client_is_connected(client_of(space))
                        : !dtls_session_is_connected(session_of(space))) {
    errno = ENOTCONN;
    return -1;
  }
  if (const size_t most = rs_dtls_max_datagram(space); most != 0 && n > most) {
    note_oversize(space, n, most);
    errno = EMSGSIZE;
    return -1;
  }
  return has_client(space) ? dtls_client_write(client_of(space), data, n) : dtls_session_write(session_of(space), data, n);
}

bool rs_dtls_wait_writable(gds *space, int timeout_ms) noexcept {
  void *link = space->dtls.load();
  if (link == nullptr) return true;
  return has_client(space) ? dtls_client_wait_writable(client_of(space), timeout_ms)
                           : dtls_session_wait_writable(session_of(space), timeout_ms);
}
