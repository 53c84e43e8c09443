// The DTLS server: one UDP socket, one I/O thread that receives for every
// peer, and a handshake thread per proven new peer. During its handshake a
// session's SSL object talks through a socket pair that the I/O thread
// relays to and from the UDP socket. Once connected it writes to the UDP
// socket itself, and the I/O thread decrypts each datagram of its peer in
// the pass that received it (the direct path). The pair then carries only
// a backlog, datagrams that came while the session could not read them,
// and everything of a session whose library could not be switched over.
//
// Resource bounds: an address costs nothing until its ClientHello echoes
// the cookie sent to it, so forged sources never get past that. A proven
// peer costs a session (two descriptors) and a thread until its handshake
// ends, at most 3 s later. New peers are refused while
// DTLS_SERVER_MAX_HANDSHAKES handshakes run or DTLS_SERVER_MAX_SESSIONS
// sessions exist, and whenever a session's descriptors would not fit
// select's set. A connected session whose peer stays silent is ended.
#include "dtls/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <span>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

namespace {

// The first eight bytes of the address (family, port, IPv4 address) as one
// word: two datagrams share a session exactly when their sources are equal.
uint64_t peer_key(const sockaddr_in &address) {
  uint64_t key;
  static_assert(sizeof(sockaddr_in) >= sizeof key);
  memcpy(&key, &address, sizeof key);
  return key;
}

// An address's second key: a family no datagram's source has. Under it
// stands a handshake from the address of a connected session, which that
// session outlives unless the handshake completes with the key, or the
// session such a handshake took the address from, until its user lets it
// go.
uint64_t second_key(const sockaddr_in &address) {
  sockaddr_in a = address;
  a.sin_family = static_cast<sa_family_t>(AF_INET | 0x8000);
  return peer_key(a);
}

uint64_t table_key(const dtls_session *s) { return s->second ? second_key(s->peer_addr) : peer_key(s->peer_addr); }

dtls_session *as_session(uint64_t word) { return reinterpret_cast<dtls_session *>(word); }

dtls_session *lookup(const dtls_server *server, uint64_t key) {
  return as_session(server->sessions->get(server->sessions, key));
}

// Where a handshake under the second key stands (its takeover): nothing
// before it any more, a session of its address before it, or its handshake
// completed and waiting for the I/O thread to end that session.
constexpr int32_t kNothingBefore = 0;
constexpr int32_t kBehind = 1;
constexpr int32_t kCompleted = 2;

// Tells a handshake waiting for its turn that it has come, or that its
// session was closed.
void wake_turn(dtls_session *s, int32_t takeover) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (takeover >= 0) s->takeover.store(takeover);
  }
  s->turn.notify_all();
}

// The sessions of the table at one moment. Only the I/O thread changes the
// table, so its own snapshots need no lock and stay valid while it runs
// callbacks.
struct session_list {
  std::array<dtls_session *, DTLS_SERVER_MAX_SESSIONS> items;
  size_t count = 0;
  std::span<dtls_session *const> all() const { return {items.data(), count}; }
};

void snapshot(const dtls_server *server, session_list *out) {
  out->count = 0;
  ql_map_view *values = server->sessions->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it) && out->count < out->items.size()) {
    out->items[out->count++] = as_session(values->iterator->next(&it));
  }
}

// What the I/O thread keeps between passes.
struct io_state {
  fd_set master;
  int max_fd = 0;
  uint64_t last_reap = 0;
  session_list sessions;
  // Sessions out of the table whose handshake threads have yet to end.
  std::array<dtls_session *, DTLS_SERVER_MAX_HANDSHAKES> ending{};
  size_t ending_count = 0;
  // When the next stranger's handshake is due if strangers open them at
  // their steady pace (see room_for).
  uint64_t strangers_due = 0;
  dtls_cookie_keys cookie_keys;
  uint8_t buffer[DTLS_BUFFER_SIZE];
  uint8_t plain[DTLS_BUFFER_SIZE];  // what a datagram read in its pass decrypts to
};

bool fits_select(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

constexpr int kIntakeBurst = 32;  // datagrams read from the UDP socket per pass
constexpr int kReadBurst = 2 * kIntakeBurst;  // records read from one session per pass

thread_local bool io_thread = false;

// One record to the peer without waiting: a full socket (its egress
// toward some peer is slow) must not stop the I/O thread, which receives
// for every peer. False when there was no room; another failure loses the
// record, as UDP may.
bool send_to_peer(const dtls_server *server, const dtls_session *s, size_t length) {
  if (sendto(server->udp_sock, s->held, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&s->peer_addr),
             s->peer_addr_len) >= 0)
    return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Sends what a session's SSL object wrote to its peer: the record a full
// socket left held, then one datagram, or with drain everything waiting.
// False when the socket is full: the record stays held, and the session's
// pair is not read until it has gone, so its records keep their order.
bool relay_out(const dtls_server *server, dtls_session *s, bool drain) {
  if (s->held_length != 0) {
    if (!send_to_peer(server, s, s->held_length)) return false;
    s->held_length = 0;
  }
  do {
    const ssize_t n = recv(s->relay_fd, s->held, sizeof s->held, MSG_DONTWAIT);
    if (n <= 0) return true;
    if (!send_to_peer(server, s, static_cast<size_t>(n))) {
      s->held_length = static_cast<size_t>(n);
      return false;
    }
  } while (drain);
  return true;
}

void close_fds(int &a) {
  if (a >= 0) close(a);
  a = -1;
}

// Moves a connected session on once a close alert was seen, sent or
// received, or its connection broke, or its user let it go; then closes a
// disconnected session nobody holds any more. A user holds a session (when
// an accept callback took it) until dtls_session_disconnect, so it is never
// freed under the user's hands, and once let go it is not called back.
void settle(dtls_server *server, dtls_session *s, bool broken) {
  int32_t state = s->state.load();
  if (state != DTLS_SESSION_STATE_CONNECTED && state != DTLS_SESSION_STATE_DISCONNECTED) return;
  int shutdown;
  bool released;
  {
    // Together with the user's release (see dtls_session_disconnect).
    std::lock_guard<std::mutex> g(s->lock);
    shutdown = SSL_get_shutdown(s->ssl);
    released = s->released.load();
  }
  if (state == DTLS_SESSION_STATE_CONNECTED && (shutdown != 0 || broken || released)) {
    if (s->state.compare_exchange_strong(state, DTLS_SESSION_STATE_DISCONNECTED)) {
      auto cb = s->on_disconnect.load();
      if (cb != nullptr && !released) cb(s);
      state = DTLS_SESSION_STATE_DISCONNECTED;
    }
  }
  if (state == DTLS_SESSION_STATE_DISCONNECTED && (released || server->on_accept == nullptr)) {
    s->state.compare_exchange_strong(state, DTLS_SESSION_STATE_CLOSED);
  }
}

// Reads a connected session's records, up to kReadBurst, and hands each to
// its data callback: what its relay holds, then on the direct path the
// datagram the intake gives it; returns how many it handed. The intake
// relays up to kIntakeBurst datagrams a pass: reading fewer, a busy
// session's relay would fill up and drop what its peer sent.
int read_session(dtls_server *server, dtls_session *s, uint8_t *buffer) {
  bool broken = false;
  int handed = 0;
  // A session its user let go in a callback is not called back again.
  for (int i = 0; i < kReadBurst && s->state.load() == DTLS_SESSION_STATE_CONNECTED && !s->released.load(); ++i) {
    auto on_data = s->on_data.load();
    if (on_data == nullptr) break;
    const int64_t got = dtls_read_record(s->ssl, s->lock, buffer);
    if (got <= 0) {
      // Anything but a wait for the next record (a close alert, or a
      // connection the library gave up on) ends the connection: a failed
      // SSL object is never read again.
      broken = got < 0;
      break;
    }
    s->heard_at.store(arch_monotime());
    handed++;
    on_data(s, buffer, static_cast<size_t>(got));
  }
  settle(server, s, broken);
  return handed;
}

// Gives a connected session that reads directly its peer's datagram at
// once, read in this pass rather than relayed and read in the next; false
// when the session is not read that way (the caller relays the datagram).
// One it refuses goes on to the handshake beside it (next), if any: the
// peer's first records once that handshake completed may come before it
// takes over.
bool read_in_pass(dtls_server *server, io_state &io, dtls_session *s, size_t length, dtls_session *next) {
  // The state first: once connected, the handshake thread's set-up is seen.
  if (s->state.load() != DTLS_SESSION_STATE_CONNECTED || !s->reads_direct) return false;
  // Under the session's lock, as the library's reads on other threads
  // (a second close alert waits for the peer's) look at them too.
  if (server->stopping.load() || s->on_data.load() == nullptr) {
    std::lock_guard<std::mutex> g(s->lock);
    s->inbox.relay_drained = false;
    return false;
  }
  bool backlog;
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->inbox.incoming = io.buffer;
    s->inbox.incoming_length = length;
    backlog = !s->inbox.relay_drained;
  }
  const int handed = read_session(server, s, io.plain);
  bool refused = false;
  {
    std::lock_guard<std::mutex> g(s->lock);
    // The library read the datagram and found nothing in it for its user: a
    // record that failed to authenticate, a replay, or one of another epoch.
    refused = s->inbox.incoming == nullptr && !backlog && handed == 0 &&
              s->state.load() == DTLS_SESSION_STATE_CONNECTED && SSL_get_shutdown(s->ssl) == 0;
  }
  if (refused && next != nullptr)
    (void)send(next->relay_fd, io.buffer, length, MSG_DONTWAIT);
  else if (refused)
    dtls_note_dropped(s->dropped, "DTLS_server", s->peer_addr, "refused by the record layer");
  std::lock_guard<std::mutex> g(s->lock);
  if (s->inbox.incoming != nullptr) {
    // Not read: the reads went to a backlog in the pair (or the session was
    // let go, or broke). It goes after that backlog, in order.
    s->inbox.incoming = nullptr;
    s->inbox.relay_drained = false;
    (void)send(s->relay_fd, io.buffer, length, MSG_DONTWAIT);
  }
  return true;
}

// Watch a session's SSL end only while the I/O thread reads it: datagrams
// waiting for a handshake thread or for a closed session must not keep
// select returning.
void hide_unread_ssl_fds(const io_state &io, fd_set *set) {
  for (dtls_session *s : io.sessions.all()) {
    if (s->state.load() != DTLS_SESSION_STATE_CONNECTED || s->on_data.load() == nullptr) FD_CLR(s->ssl_fd, set);
  }
}

// A relay whose session holds a record waits for room in the UDP socket,
// not for its pair; true when any does.
bool hide_held_relays(const io_state &io, fd_set *set) {
  bool any = false;
  for (const dtls_session *s : io.sessions.all()) {
    if (s->held_length == 0) continue;
    FD_CLR(s->relay_fd, set);
    any = true;
  }
  return any;
}

// Offsets in a ClientHello datagram: record header (13 bytes), handshake
// header (12), then version (2), random (32), session id, cookie.
constexpr size_t kRecordHeader = 13;
constexpr size_t kHandshakeHeader = 12;
constexpr size_t kRandomAt = kRecordHeader + kHandshakeHeader + 2;
constexpr size_t kSessionIdAt = kRandomAt + 32;

bool handshaking(const dtls_session *s) {
  const int32_t state = s->state.load();
  return state == DTLS_SESSION_STATE_LISTEN || state == DTLS_SESSION_STATE_ACCEPT;
}

bool preferred(const dtls_server *server, const sockaddr_in &source) {
  const uint32_t *end = server->preferred + server->preferred_count;
  return std::find(server->preferred, end, source.sin_addr.s_addr) != end;
}

// At most one line a second about refused peers, with how many there were.
void note_refusal(dtls_server *server, const sockaddr_in &source, const char *why) {
  server->refusals++;
  const uint64_t now = arch_monotime();
  if (server->refusal_line_at != 0 && now - server->refusal_line_at < 1000000000ULL) return;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
  WLOG_W("DTLS_server New session of %s refused: %s (%llu refused since the last such line)", address, why,
         static_cast<unsigned long long>(server->refusals));
  server->refusal_line_at = now;
  server->refusals = 0;
}

// Handshakes that run to their limit free the strangers' slots once per
// limit; a host that replaces its handshakes (proven new hellos) could
// otherwise have the I/O thread make sessions and threads as fast as it
// sends, and on a busy host its datagrams then queue up before everyone
// else's. Strangers get their slots' worth per limit, in one burst at most.
constexpr uint64_t kStrangerPace =
    DTLS_HANDSHAKE_LIMIT_NS / (DTLS_SERVER_MAX_HANDSHAKES - DTLS_SERVER_KEPT_HANDSHAKES);

bool stranger_may_start(const io_state &io, uint64_t now) {
  return std::max(io.strangers_due, now) - now <= DTLS_HANDSHAKE_LIMIT_NS - kStrangerPace;
}

// Whether a proven peer may have a session now. Handshakes hold a thread
// each and sessions two descriptors: an address gets a few of them, and the
// last few are kept for preferred addresses, which have no share of their
// own (several routers may sit behind one).
bool room_for(dtls_server *server, io_state &io, const sockaddr_in &source) {
  snapshot(server, &io.sessions);
  uint32_t same_handshakes = 0, same_sessions = 0;
  for (const dtls_session *s : io.sessions.all()) {
    if (s->peer_addr.sin_addr.s_addr != source.sin_addr.s_addr) continue;
    same_sessions++;
    same_handshakes += handshaking(s);
  }
  const bool kept_for_it = preferred(server, source);
  const uint32_t handshakes = DTLS_SERVER_MAX_HANDSHAKES - (kept_for_it ? 0 : DTLS_SERVER_KEPT_HANDSHAKES);
  const uint32_t sessions = DTLS_SERVER_MAX_SESSIONS - (kept_for_it ? 0 : DTLS_SERVER_KEPT_SESSIONS);
  if (!kept_for_it && (same_handshakes >= DTLS_SERVER_MAX_HANDSHAKES_PER_ADDRESS ||
                      same_sessions >= DTLS_SERVER_MAX_SESSIONS_PER_ADDRESS)) {
    note_refusal(server, source, "its address has its share");
    return false;
  }
  if (server->sessions->size >= sessions || server->handshakes.load() >= handshakes) {
    WLOG_D("DTLS_server No room for a new session: datagram dropped");
    return false;
  }
  if (!kept_for_it) {
    const uint64_t now = arch_monotime();
    if (!stranger_may_start(io, now)) {
      note_refusal(server, source, "new handshakes come too fast");
      return false;
    }
    io.strangers_due = std::max(io.strangers_due, now) + kStrangerPace;
  }
  return true;
}

// A ClientHello that echoed its address's cookie: make the peer a session
// and start its handshake, with second beside a session of that address.
// False when there was no room (the datagram is dropped; the peer's
// retransmission tries again).
bool open_session(dtls_server *server, io_state &io, const sockaddr_in &source, size_t length, bool second) {
  if (!room_for(server, io, source)) return false;
  dtls_session *s = dtls_session_create(server->ssl_ctx);
  if (s == nullptr) return false;
  if (!fits_select(s->relay_fd) || !fits_select(s->ssl_fd)) {
    WLOG_D("DTLS_server No room for a new session: datagram dropped");
    dtls_session_destroy(s);
    return false;
  }
  SSL_set_ex_data(s->ssl, DTLS_EX_OWNER, server);
  SSL_set_ex_data(s->ssl, DTLS_EX_SESSION, s);
  s->owner = server;
  s->state.store(DTLS_SESSION_STATE_LISTEN);
  s->peer_addr = source;
  s->peer_addr_len = sizeof(sockaddr_in);
  if (length >= kSessionIdAt) memcpy(s->hello_random, io.buffer + kRandomAt, sizeof s->hello_random);
  s->local_addr = server->local_addr;
  s->local_addr_len = sizeof(sockaddr_in);
  s->second = second;
  s->takeover.store(second ? kBehind : kNothingBefore);
  const uint64_t key = table_key(s);
  bool stored = false;
  {
    // Checked under the lock that stop walks the table with: a session
    // stored after that walk would be missed by it.
    std::lock_guard<std::mutex> g(server->sessions_lock);
    if (!server->stopping.load()) stored = server->sessions->put(server->sessions, key, reinterpret_cast<uint64_t>(s));
  }
  if (!stored) {
    dtls_session_destroy(s);
    return false;
  }
  server->handshakes.fetch_add(1);
  if (arch_thread_create(&s->handshake_thread, dtls_server_listen_session, s) != 0) {
    server->handshakes.fetch_sub(1);
    {
      std::lock_guard<std::mutex> g(server->sessions_lock);
      server->sessions->remove(server->sessions, key);
    }
    dtls_session_destroy(s);
    return false;
  }
  s->handshake_joinable = true;
  (void)send(s->relay_fd, io.buffer, length, MSG_DONTWAIT);
  FD_SET(s->relay_fd, &io.master);
  FD_SET(s->ssl_fd, &io.master);
  io.max_fd = dtls_get_max_fd(server);
  return true;
}

// An unencrypted (epoch 0) handshake record holding a ClientHello.
bool is_client_hello(const uint8_t *d, size_t n) { return n >= 14 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1; }


// The cookie a ClientHello carries; empty when it has none or is not a
// whole first fragment reaching past its cookie.
std::span<const uint8_t> client_hello_cookie(const uint8_t *d, size_t n) {
  const size_t record = static_cast<size_t>(d[11]) << 8 | d[12];
  const size_t end = std::min(n, kRecordHeader + record);
  const bool first_fragment = n >= kRecordHeader + kHandshakeHeader && (d[19] | d[20] | d[21]) == 0;
  if (!first_fragment || end <= kSessionIdAt) return {};
  const size_t cookie_at = kSessionIdAt + 1 + d[kSessionIdAt];
  if (cookie_at >= end) return {};
  const size_t cookie_len = d[cookie_at];
  if (cookie_at + 1 + cookie_len > end) return {};
  return {d + cookie_at + 1, cookie_len};
}

bool echoes_cookie(const dtls_server *server, io_state &io, const sockaddr_in &peer, const uint8_t *hello, size_t n) {
  const std::span<const uint8_t> echoed = client_hello_cookie(hello, n);
  return dtls_cookie_valid(server, peer, echoed.data(), echoed.size(), arch_monotime(), &io.cookie_keys);
}

// Answers a ClientHello with a HelloVerifyRequest holding the cookie of its
// source address, as the library's own listen would, keeping nothing: a
// sender that never receives at that address can go no further.
void answer_hello(const dtls_server *server, io_state &io, const sockaddr_in &peer, const uint8_t *hello, size_t n) {
  if (n < kRecordHeader + kHandshakeHeader) return;  // no whole header: not worth an answer
  uint8_t cookie[20];
  if (!dtls_cookie_make(server, peer, dtls_cookie_epoch(arch_monotime()), cookie, &io.cookie_keys)) {
    ERR_clear_error();
    return;
  }
  constexpr size_t body = 2 + 1 + DTLS_COOKIE_LENGTH;
  std::array<uint8_t, kRecordHeader + kHandshakeHeader + body> hvr{};
  hvr[0] = 22;  // handshake record; this message always carries version DTLS 1.0
  hvr[1] = 0xfe;
  hvr[2] = 0xff;
  memcpy(&hvr[5], hello + 5, 6);  // the hello's record sequence number
  hvr[12] = kHandshakeHeader + body;
  hvr[13] = 3;  // hello_verify_request
  hvr[16] = body;
  hvr[17] = hello[17];  // the hello's message sequence
  hvr[18] = hello[18];
  hvr[24] = body;
  hvr[25] = 0xfe;
  hvr[26] = 0xff;
  hvr[27] = DTLS_COOKIE_LENGTH;
  memcpy(&hvr[28], cookie, DTLS_COOKIE_LENGTH);
  (void)sendto(server->udp_sock, hvr.data(), hvr.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&peer),
               sizeof peer);
}

// A datagram from an address without a session (with second, without a
// handshake beside its session). Only a ClientHello that echoes the
// address's cookie opens one; another ClientHello is answered with the
// cookie, and anything else is dropped. Nothing is kept either way.
void admit(dtls_server *server, io_state &io, const sockaddr_in &source, size_t length, bool second = false) {
  if (server->stopping.load() || !is_client_hello(io.buffer, length)) return;
  if (dtls_server_holds_off(server, &source)) return;
  if (echoes_cookie(server, io, source, io.buffer, length)) {
    open_session(server, io, source, length, second);
    return;
  }
  answer_hello(server, io, source, io.buffer, length);
}

// The hello that opened the session, retransmitted by its own handshake
// (read late on a busy host, it echoes the cookie too): it starts nothing.
bool own_hello(const dtls_session *s, const uint8_t *hello, size_t n) {
  return n >= kSessionIdAt && memcmp(hello + kRandomAt, s->hello_random, sizeof s->hello_random) == 0;
}

// Another ClientHello for a session may come from its peer starting over
// (it restarted, or gave up on a silent link or a slow handshake) or from
// anyone writing the peer's address as source. Only a hello that echoes the
// address's cookie may start a handshake; another is answered with the
// cookie, at most once per interval, so forged hellos cannot turn the
// server on the peer. True when the hello proved its sender receives at
// the address.
bool restart_proven(dtls_server *server, io_state &io, dtls_session *s, const uint8_t *hello, size_t n,
                    const char *what) {
  if (echoes_cookie(server, io, s->peer_addr, hello, n)) return true;
  const uint64_t now = arch_monotime();
  if (s->hello_answered_at != 0 && now - s->hello_answered_at < DTLS_SERVER_HELLO_ANSWER_INTERVAL_NS) return false;
  if (n < kRecordHeader + kHandshakeHeader) return false;
  s->hello_answered_at = now;
  answer_hello(server, io, s->peer_addr, hello, n);
  WLOG_D("DTLS_server ClientHello on %s: cookie requested", what);
  return false;
}

// room: the UDP socket was found writable in this pass.
void serve_sessions(dtls_server *server, io_state &io, const fd_set &readable, bool room) {
  snapshot(server, &io.sessions);
  for (dtls_session *s : io.sessions.all()) {
    if (s->held_length != 0 ? room : FD_ISSET(s->relay_fd, &readable)) relay_out(server, s, false);
    if (server->stopping.load()) continue;
    if (s->state.load() == DTLS_SESSION_STATE_CONNECTED && FD_ISSET(s->ssl_fd, &readable)) {
      read_session(server, s, io.buffer);
    }
  }
}

// A connected session that is read (it has a data callback) and whose peer
// sent nothing authentic for the server's limit: a peer that died without
// its close alert, or whose path was cut. Its user is told as for a broken
// connection.
bool silent(const dtls_server *server, const dtls_session *s) {
  if (s->state.load() != DTLS_SESSION_STATE_CONNECTED || s->on_data.load() == nullptr) return false;
  const uint64_t heard = s->heard_at.load();
  const uint64_t now = arch_monotime();
  if (now <= heard || now - heard <= server->silence_limit_ns.load()) return false;
  WLOG_W("DTLS_server Peer silent for %llu ms: session ended",
         static_cast<unsigned long long>((now - heard) / 1000000ULL));
  return true;
}

void join_handshake(dtls_session *s) {
  if (!s->handshake_joinable) return;
  pthread_join(s->handshake_thread, nullptr);
  s->handshake_joinable = false;
}

// Whether the session's handshake thread has ended (and was joined), without
// waiting for it.
bool handshake_ended(dtls_session *s) {
  if (s->handshake_joinable && pthread_tryjoin_np(s->handshake_thread, nullptr) == 0) s->handshake_joinable = false;
  return !s->handshake_joinable;
}

// Lets a session out of the table go: freed now when its handshake thread
// has ended, else once it has (see io.ending).
void let_out(dtls_server *server, io_state &io, dtls_session *s) {
  FD_CLR(s->relay_fd, &io.master);
  FD_CLR(s->ssl_fd, &io.master);
  io.max_fd = dtls_get_max_fd(server);
  if (!handshake_ended(s) && io.ending_count < io.ending.size()) {
    io.ending[io.ending_count++] = s;
    return;
  }
  join_handshake(s);
  dtls_session_destroy(s);
}

// A handshake the table could not take back (out of memory): it ends, and
// its peer tries again.
void lose_handshake(dtls_server *server, io_state &io, dtls_session *s) {
  WLOG_E("DTLS_server Out of memory: a new session is lost to the session table");
  int32_t state = s->state.load();
  while (handshaking(s) && !s->state.compare_exchange_weak(state, DTLS_SESSION_STATE_CLOSED)) {
  }
  dtls_send_wakeup(s->relay_fd);
  wake_turn(s, -1);
  let_out(server, io, s);
}

// Frees a closed session, after its last datagrams went out (those a full
// socket refuses are lost, as UDP may lose them). They pass through the
// session's own buffer: io.buffer may hold the datagram that found the
// session closed, a peer's new ClientHello, which is admitted next.
// The session leaves the table at once, so that its peer can start anew;
// one whose handshake thread has yet to notice the close waits in
// io.ending. Waiting for that thread here would hold up every other peer:
// under load each such wait lasts a scheduling round, and a host that
// replaces its handshakes again and again would keep the I/O thread
// waiting most of the time.
// A handshake beside it moves into its place: nothing stands before it now.
void free_session(dtls_server *server, io_state &io, dtls_session *s) {
  (void)relay_out(server, s, true);
  dtls_session *next = s->second ? nullptr : lookup(server, second_key(s->peer_addr));
  if (next != nullptr && !handshaking(next)) next = nullptr;
  bool promoted = false;
  {
    std::lock_guard<std::mutex> g(server->sessions_lock);
    server->sessions->remove(server->sessions, table_key(s));
    if (next != nullptr) {
      server->sessions->remove(server->sessions, second_key(next->peer_addr));
      const uint64_t key = peer_key(next->peer_addr);
      promoted = server->sessions->put(server->sessions, key, reinterpret_cast<uint64_t>(next));
    }
  }
  if (next != nullptr && promoted) {
    next->second = false;
    wake_turn(next, kNothingBefore);
  } else if (next != nullptr) {
    lose_handshake(server, io, next);
  }
  let_out(server, io, s);
}

// Frees the sessions of io.ending whose threads have ended; with wait, all
// of them.
void free_ending(io_state &io, bool wait) {
  for (size_t i = 0; i < io.ending_count;) {
    dtls_session *s = io.ending[i];
    if (!wait && !handshake_ended(s)) {
      ++i;
      continue;
    }
    join_handshake(s);
    dtls_session_destroy(s);
    io.ending[i] = io.ending[--io.ending_count];
  }
}

void complete_takeovers(dtls_server *server, io_state &io);

// Frees closed sessions. Runs at most every 100 ms.
void reap(dtls_server *server, io_state &io) {
  const uint64_t now = arch_monotime();
  if (now - io.last_reap <= DTLS_REAP_PERIOD_NS) return;
  io.last_reap = now;
  if (server->stopping.load()) return;
  free_ending(io, false);
  complete_takeovers(server, io);
  snapshot(server, &io.sessions);
  for (dtls_session *s : io.sessions.all()) {
    settle(server, s, silent(server, s));
    if (s->state.load() == DTLS_SESSION_STATE_CLOSED) free_session(server, io, s);
  }
}

// A session closed, or let go by its user once disconnected: its peer's
// next datagram, a new start included, would be lost in it until the next
// reap. Frees it; true when it is gone.
bool freed_if_done(dtls_server *server, io_state &io, dtls_session *s) {
  if (server->stopping.load()) return false;
  if (s->state.load() == DTLS_SESSION_STATE_DISCONNECTED) settle(server, s, false);
  if (s->state.load() != DTLS_SESSION_STATE_CLOSED) return false;
  free_session(server, io, s);
  return true;
}

// A handshake whose peer starts over from the same address (its attempt
// timed out, or it restarted) would swallow the new hellos until its time
// limit, and a peer retrying on a timer can keep losing that race. A proven
// new hello ends it at once and opens the new session in its place (beside
// the session of its address, when it stood there).
void replace_handshake(dtls_server *server, io_state &io, dtls_session *s, const sockaddr_in &source,
                       size_t length) {
  if (!restart_proven(server, io, s, io.buffer, length, "a session in handshake")) return;
  // A stranger whose new one would wait for the pace keeps the one it has.
  if (!preferred(server, source) && !stranger_may_start(io, arch_monotime())) return;
  int32_t state = s->state.load();
  while ((state == DTLS_SESSION_STATE_LISTEN || state == DTLS_SESSION_STATE_ACCEPT) &&
         !s->state.compare_exchange_weak(state, DTLS_SESSION_STATE_CLOSED)) {
  }
  if (state == DTLS_SESSION_STATE_CONNECTED) {
    // Connected meanwhile: ended as any connected session the peer left.
    settle(server, s, true);
    return;
  }
  dtls_send_wakeup(s->relay_fd);  // the handshake thread finds the session closed
  wake_turn(s, -1);
  const bool second = s->second;
  if (freed_if_done(server, io, s)) admit(server, io, source, length, second);
}

// The handshake beside a session of its address completed with the key: the
// peer started over. The old session ends (its user is told, before the new
// one is accepted) and waits under the second key until its user lets it go;
// the new one takes the address.
void take_over(dtls_server *server, io_state &io, dtls_session *old_one, dtls_session *next) {
  settle(server, old_one, true);
  bool stored;
  {
    std::lock_guard<std::mutex> g(server->sessions_lock);
    server->sessions->remove(server->sessions, peer_key(old_one->peer_addr));
    server->sessions->remove(server->sessions, second_key(next->peer_addr));
    stored = server->sessions->put(server->sessions, peer_key(next->peer_addr), reinterpret_cast<uint64_t>(next));
    if (server->sessions->put(server->sessions, second_key(old_one->peer_addr), reinterpret_cast<uint64_t>(old_one)))
      old_one->second = true;
    else
      WLOG_E("DTLS_server Out of memory: an ended session is lost to the session table");
  }
  if (!stored) {
    lose_handshake(server, io, next);
    return;
  }
  next->second = false;
  wake_turn(next, kNothingBefore);
}

// The handshakes beside a session of their address that completed: each
// takes its address over.
void complete_takeovers(dtls_server *server, io_state &io) {
  snapshot(server, &io.sessions);
  for (dtls_session *s : io.sessions.all()) {
    if (!s->second || s->takeover.load() != kCompleted) continue;
    if (dtls_session *old_one = lookup(server, peer_key(s->peer_addr)); old_one != nullptr)
      take_over(server, io, old_one, s);
  }
}

// The session under the second key of s's address, or NULL, freed when
// done. A handshake there whose turn has come takes the address over from
// s first, which is then the new one.
dtls_session *beside(dtls_server *server, io_state &io, dtls_session *&s) {
  dtls_session *next = lookup(server, second_key(s->peer_addr));
  if (next == nullptr || freed_if_done(server, io, next)) return nullptr;
  if (!next->second || next->takeover.load() != kCompleted) return next;
  dtls_session *old_one = s;
  take_over(server, io, old_one, next);
  s = next;
  return old_one;
}

// Whether a datagram belongs to a handshake rather than to a connected
// session: its first record is unprotected (epoch 0: hellos, key exchange,
// change of cipher spec), or a handshake message (a Finished is protected).
bool handshake_record(const uint8_t *d, size_t n) {
  return n >= kRecordHeader && ((d[3] | d[4]) == 0 || d[0] == 22 || d[0] == 20);
}

// The datagrams waiting on the UDP socket, a bounded number per pass, each
// into its session's pair. More than one per pass, so that a flood of
// first datagrams does not fill the socket's queue and crowd out peers.
void intake(dtls_server *server, io_state &io) {
  for (int i = 0; i < kIntakeBurst; ++i) {
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = recvfrom(server->udp_sock, io.buffer, sizeof io.buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&source), &source_len);
    if (n < 0) return;
    const auto length = static_cast<size_t>(n);
    if (source_len != sizeof source || source.sin_family != AF_INET) continue;
    auto *s = lookup(server, peer_key(source));
    // A handshake beside it may have taken its place.
    if (s != nullptr && freed_if_done(server, io, s)) s = lookup(server, peer_key(source));
    if (s == nullptr) {
      admit(server, io, source, length);
      continue;
    }
    dtls_session *next = beside(server, io, s);
    if (next != nullptr && !handshaking(next)) next = nullptr;
    if (is_client_hello(io.buffer, length)) {
      const int32_t state = s->state.load();
      if (next != nullptr) {
        // Its own hello again goes to it; another may replace it.
        if (!own_hello(next, io.buffer, length)) {
          replace_handshake(server, io, next, source, length);
          continue;
        }
      } else if (state == DTLS_SESSION_STATE_CONNECTED || state == DTLS_SESSION_STATE_DISCONNECTED) {
        // A sender that proves it receives at the address (the peer
        // starting over, or anyone on the path) gets a handshake beside the
        // session, which serves on until that handshake completes with the
        // key.
        if (!own_hello(s, io.buffer, length) &&
            restart_proven(server, io, s, io.buffer, length, "a connected session")) {
          admit(server, io, source, length, true);
        }
        continue;
      } else if (handshaking(s) && !own_hello(s, io.buffer, length)) {
        replace_handshake(server, io, s, source, length);
        continue;
      }
    }
    // While a handshake stands beside a session, each datagram goes where
    // its first record belongs: the handshake's flights to it, the
    // protected records of the session's epoch to the session.
    if (next != nullptr && handshake_record(io.buffer, length)) {
      (void)send(next->relay_fd, io.buffer, length, MSG_DONTWAIT);
      continue;
    }
    if (s->state.load() == DTLS_SESSION_STATE_CONNECTED) {
      if (const char *flaw = dtls_datagram_flaw(io.buffer, length, s->record_floor); flaw != nullptr) {
        dtls_note_dropped(s->dropped, "DTLS_server", s->peer_addr, flaw);
        continue;
      }
    }
    if (!read_in_pass(server, io, s, length, next)) (void)send(s->relay_fd, io.buffer, length, MSG_DONTWAIT);
  }
}

// Past the peer's key exchange, a handshake that goes no further met a
// Finished that did not verify: DTLS drops such a record without a word.
bool past_key_exchange(const dtls_session *s) {
  const OSSL_HANDSHAKE_STATE st = SSL_get_state(s->ssl);
  return st == TLS_ST_SR_KEY_EXCH || st == TLS_ST_SR_CERT_VRFY || st == TLS_ST_SR_CHANGE || st == TLS_ST_SR_FINISHED;
}

// A proven peer whose handshake failed: the operator learns its address,
// at most once a second for each.
void note_failed_handshake(dtls_server *server, const dtls_session *s, const char *why) {
  uint64_t unlogged = 0;
  if (!dtls_server_failure_due(server, peer_key(s->peer_addr), arch_monotime(), &unlogged)) return;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &s->peer_addr.sin_addr, address, sizeof address);
  const unsigned port = ntohs(s->peer_addr.sin_port);
  if (unlogged == 0)
    WLOG_W("DTLS_server Handshake with %s:%u failed: %s", address, port, why);
  else
    WLOG_W("DTLS_server Handshake with %s:%u failed: %s (%llu more since the last such line)", address, port, why,
           static_cast<unsigned long long>(unlogged));
}

const char *unfinished_reason(const dtls_session *s) {
  return past_key_exchange(s) ? "the keys did not agree (a wrong pre-shared key?)" : "the peer stopped answering";
}

// The cookie exchange and handshake of one session. Waits for the peer in
// poll so that the whole exchange ends within the limit; false once the
// session is closed: by stop, or here when the limit has passed.
bool wait_for_peer(dtls_session *s, bool want_write, bool answered) {
  // Stop closes the session before it sends the wake-up, which the last
  // library call may already have taken as a datagram: waiting now would
  // last until the time limit.
  if (s->state.load() == DTLS_SESSION_STATE_CLOSED) {
    // Not by stop: its peer started over from the same address.
    if (answered && !s->owner->stopping.load()) note_failed_handshake(s->owner, s, unfinished_reason(s));
    return false;
  }
  const uint64_t now = arch_monotime();
  if (dtls_handshake_expired(s->created, now)) {
    WLOG_E("DTLS_server DTLS session handshake timeout");
    s->state.store(DTLS_SESSION_STATE_CLOSED);
    if (answered) note_failed_handshake(s->owner, s, unfinished_reason(s));
    return false;
  }
  // Just past the limit, or the library's retransmission timer if sooner.
  uint64_t wait_ns = s->created + DTLS_HANDSHAKE_LIMIT_NS + 1000000 - now;
  timeval timer{};
  const bool timer_set = DTLSv1_get_timeout(s->ssl, &timer) == 1;
  if (timer_set) {
    wait_ns = std::min<uint64_t>(wait_ns, static_cast<uint64_t>(timer.tv_sec) * 1000000000ULL +
                                              static_cast<uint64_t>(timer.tv_usec) * 1000ULL);
  }
  pollfd p{s->ssl_fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  const int ready = poll(&p, 1, static_cast<int>((wait_ns + 999999) / 1000000));
  if (ready == 0 && timer_set) {
    DTLSv1_handle_timeout(s->ssl);
    ERR_clear_error();
  }
  return true;
}

// A handshake beside a session of its address has completed: the I/O
// thread ends that session before this one is connected, so that its user
// hears of the old link's end before it accepts the new one. False when
// the session was closed meanwhile (by stop), or the turn never came.
bool wait_turn(dtls_server *server, dtls_session *s) {
  int32_t expected = kBehind;
  if (!s->takeover.compare_exchange_strong(expected, kCompleted)) return true;
  dtls_send_wakeup(server->ctrl_socks[1]);
  std::unique_lock<std::mutex> g(s->lock);
  const bool came = s->turn.wait_for(g, std::chrono::nanoseconds(DTLS_HANDSHAKE_LIMIT_NS), [s] {
    return s->takeover.load() == kNothingBefore || s->state.load() == DTLS_SESSION_STATE_CLOSED;
  });
  if (came && s->state.load() != DTLS_SESSION_STATE_CLOSED) return true;
  s->state.store(DTLS_SESSION_STATE_CLOSED);
  return false;
}

void handshake_connected(dtls_server *server, dtls_session *s) {
  WLOG_D("DTLS_server New Session Connected");
  if (!wait_turn(server, s)) return;
  s->heard_at.store(arch_monotime());
  s->payload_max.store(dtls_payload_max(s->ssl));
  s->record_floor = dtls_record_floor(s->ssl);
  // Should the library fail to make these, the session goes through its relay.
  if (server->direct_sessions.load()) {
    (void)dtls_session_write_to_peer(s, server->udp_sock);
    (void)dtls_session_read_from_peer(s);
  }
  int32_t expected = DTLS_SESSION_STATE_ACCEPT;
  if (!s->state.compare_exchange_strong(expected, DTLS_SESSION_STATE_CONNECTED)) return;
  // ssl_fd is non-blocking from the start: from here on writers on other
  // threads use it, and must never wait.
  if (server->on_accept != nullptr && !server->on_accept(server, s)) s->state.store(DTLS_SESSION_STATE_CLOSED);
}

void run_handshake(dtls_server *server, dtls_session *s) {
  bool answered = false;  // the peer's cookie was good and the server answered its hello
  for (;;) {
    const int32_t state = s->state.load();
    bool accepting = state == DTLS_SESSION_STATE_ACCEPT;
    int r;
    if (state == DTLS_SESSION_STATE_LISTEN) {
      r = DTLSv1_listen(s->ssl, s->client_addr);
      if (r == 0) {
        // A datagram that was no usable ClientHello, a ClientHello answered
        // with a HelloVerifyRequest, or nothing to read yet.
        ERR_clear_error();
        if (!wait_for_peer(s, false, false)) return;
        continue;
      }
      if (r > 0) {
        WLOG_D("DTLS_server Listen new session");
        if (server->on_listen != nullptr && !server->on_listen(server, s)) {
          s->state.store(DTLS_SESSION_STATE_CLOSED);
          return;
        }
        int32_t expected = DTLS_SESSION_STATE_LISTEN;
        if (!s->state.compare_exchange_strong(expected, DTLS_SESSION_STATE_ACCEPT)) return;
        accepting = true;
        r = SSL_accept(s->ssl);
      }
    } else if (accepting) {
      r = SSL_accept(s->ssl);
    } else {
      // Closed by stop, or by its peer starting over.
      if (state == DTLS_SESSION_STATE_CLOSED && answered && !server->stopping.load())
        note_failed_handshake(server, s, unfinished_reason(s));
      return;
    }
    answered = answered || accepting;
    if (accepting && r == 1) {
      handshake_connected(server, s);
      return;
    }
    const int error = SSL_get_error(s->ssl, r);
    const unsigned long cause = ERR_peek_last_error();
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_SYSCALL) {
      if (!wait_for_peer(s, error == SSL_ERROR_WANT_WRITE, accepting)) return;
      continue;
    }
    WLOG_E("DTLS_server DTLS session error: %d", error);
    s->state.store(DTLS_SESSION_STATE_CLOSED);
    // A wrong identity, or the peer's alert when it found the keys differ.
    const char *reason = cause != 0 ? ERR_reason_error_string(cause) : nullptr;
    if (accepting) note_failed_handshake(server, s, reason != nullptr ? reason : "the library gave up on it");
    return;
  }
}

}  // namespace

dtls_server *dtls_server_create(const dtls_server_config *settings) noexcept {
  if (settings == nullptr) return nullptr;
  auto *server = new (std::nothrow) dtls_server{};
  if (server == nullptr) {
    WLOG_E("DTLS_server Out of memory: Can't create DTLS server");
    return nullptr;
  }
  server->server_config = *settings;
  auto fail = [server](const char *message) {
    if (message != nullptr) WLOG_E("%s", message);
    dtls_server_destroy(server);
    return nullptr;
  };
  const SSL_METHOD *method = DTLS_server_method();
  if (method == nullptr) return fail("DTLS_server Failed to get DTLS server method");
  server->ssl_ctx = SSL_CTX_new(method);
  if (server->ssl_ctx == nullptr) return fail("DTLS_server Failed to create new SSL Context");
  if (!dtls_configure_server_context(server->ssl_ctx, settings, &server->psk_table)) return fail(nullptr);
  server->udp_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (server->udp_sock < 0) {
    // Most often the descriptor limit: the reason tells.
    WLOG_E("DTLS_server Cannot open the UDP socket of port %u: %s",
           static_cast<unsigned>(ntohs(settings->bind_addr.sin_port)), strerror(errno));
    return fail("DTLS_server Failed to open new socket");
  }
  dtls_make_room(server->udp_sock);
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, server->ctrl_socks) != 0) {
    server->ctrl_socks[0] = server->ctrl_socks[1] = -1;
    return fail("DTLS_server Failed to open new control socket");
  }
  // The I/O thread's select cannot watch descriptors beyond its set.
  if (!fits_select(server->udp_sock) || !fits_select(server->ctrl_socks[0])) {
    return fail("DTLS_server Failed to open new socket");
  }
  if (bind(server->udp_sock, reinterpret_cast<const sockaddr *>(&server->server_config.bind_addr),
           std::min<socklen_t>(settings->bind_addr_len, sizeof(sockaddr_in))) != 0) {
    WLOG_E("DTLS_server Socket bind error: %s", strerror(errno));
    return fail(nullptr);
  }
  socklen_t local_len = sizeof server->local_addr;
  getsockname(server->udp_sock, reinterpret_cast<sockaddr *>(&server->local_addr), &local_len);
  if (RAND_bytes(server->cookie_secret, sizeof server->cookie_secret) != 1) {
    return fail("DTLS_server Failed to draw the cookie secret");
  }
  server->sessions = ql_hashmap_create(QL_TYPE_UINTPTR, 0, 64);
  if (server->sessions == nullptr) return fail("DTLS_server Out of memory: Failed to create session table");
  if (settings->heartbeat_enabled != 0) {
    return fail("DTLS_server Currently installed version of OpenSSL doesn't support heartbeat");
  }
  server->state.store(DTLS_SERVER_STATE_STOPPED);
  return server;
}

int32_t dtls_server_start(dtls_server *server) noexcept {
  if (server == nullptr || server->io_started) return 0;
  server->stopping.store(false);
  server->state.store(DTLS_SERVER_STATE_RUNNING);
  if (arch_thread_create(&server->io_thread, dtls_server_io_process, server) != 0) {
    WLOG_E("DTLS_server Failed to start server task");
    dtls_server_stop(server);
    return 0;
  }
  server->io_started = true;
  return 1;
}

bool dtls_server_is_start(const dtls_server *server) noexcept {
  return server != nullptr && server->state.load() == DTLS_SERVER_STATE_RUNNING;
}

void dtls_server_stop(dtls_server *server) noexcept {
  if (server == nullptr) return;
  if (server->sessions != nullptr) {
    std::lock_guard<std::mutex> g(server->sessions_lock);
    server->stopping.store(true);
    ql_map_view *values = server->sessions->value_set;
    ql_iterator it;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it)) {
      dtls_session *s = as_session(values->iterator->next(&it));
      int32_t state = s->state.load();
      if (state == DTLS_SESSION_STATE_CONNECTED) {
        // The user still holds it: the alert goes out, the session stays.
        dtls_session_send_close(s);
      } else if (state == DTLS_SESSION_STATE_LISTEN || state == DTLS_SESSION_STATE_ACCEPT) {
        // Wakes a handshake thread waiting for its peer or its turn; it
        // finds the session closed.
        if (s->state.compare_exchange_strong(state, DTLS_SESSION_STATE_CLOSED)) {
          dtls_send_wakeup(s->relay_fd);
          wake_turn(s, -1);
        }
      }
    }
  }
  server->state.store(DTLS_SERVER_STATE_STOPPING);
  dtls_send_wakeup(server->ctrl_socks[1]);
  if (server->io_started) {
    pthread_join(server->io_thread, nullptr);
    server->io_started = false;
  }
  server->state.store(DTLS_SERVER_STATE_STOPPED);
}

void dtls_server_destroy(dtls_server *server) noexcept {
  if (server == nullptr) return;
  if (server->state.load() == DTLS_SERVER_STATE_RUNNING) dtls_server_stop(server);
  if (server->sessions != nullptr) {
    ql_map_view *values = server->sessions->value_set;
    ql_iterator it;
    values->iterator->init(&it, values);
    while (values->iterator->has_next(&it)) {
      dtls_session *s = as_session(values->iterator->next(&it));
      join_handshake(s);
      dtls_session_destroy(s);
    }
    ql_hashmap_destroy(server->sessions);
  }
  close_fds(server->udp_sock);
  close_fds(server->ctrl_socks[0]);
  close_fds(server->ctrl_socks[1]);
  dtls_psk_table_destroy(server->psk_table);
  SSL_CTX_free(server->ssl_ctx);
  OPENSSL_cleanse(server->cookie_secret, sizeof server->cookie_secret);
  delete server;
}

dtls_session *dtls_server_get_session(dtls_server *server, const struct sockaddr_in *address) noexcept {
  if (server == nullptr || address == nullptr || server->sessions == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(server->sessions_lock);
  return as_session(server->sessions->get(server->sessions, peer_key(*address)));
}

void dtls_server_get_config(const dtls_server *server, dtls_server_config *out) noexcept {
  if (server != nullptr && out != nullptr) *out = server->server_config;
}

void dtls_server_set_on_listen(dtls_server *server, dtls_server_on_listen_cb callback) noexcept {
  if (server != nullptr) server->on_listen = callback;
}

void dtls_server_set_on_accept(dtls_server *server, dtls_server_on_accept_cb callback) noexcept {
  if (server != nullptr) server->on_accept = callback;
}

void *dtls_server_set_context(dtls_server *server, void *context) noexcept {
  if (server == nullptr) return nullptr;
  void *previous = server->context;
  server->context = context;
  return previous;
}

void *dtls_server_get_context(const dtls_server *server) noexcept {
  return server == nullptr ? nullptr : server->context;
}

void dtls_server_prefer(dtls_server *server, const uint32_t *addresses, size_t count) noexcept {
  if (server == nullptr || (addresses == nullptr && count > 0)) return;
  server->preferred_count = std::min<size_t>(count, DTLS_SERVER_MAX_PREFERRED);
  std::copy_n(addresses, server->preferred_count, server->preferred);
}

void dtls_server_penalize(dtls_server *server, const struct sockaddr_in *peer) noexcept {
  if (server == nullptr || peer == nullptr) return;
  const uint32_t address = peer->sin_addr.s_addr;
  const uint64_t now = arch_monotime();
  std::lock_guard<std::mutex> g(server->hold_off_lock);
  dtls_server::hold_off *slot = nullptr;
  for (dtls_server::hold_off &h : server->held_off) {
    // Forgotten once its longest hold-off has passed without a penalty.
    if (h.address != 0 && now > h.until + DTLS_SERVER_LONGEST_HOLD_OFF_NS) h = {};
    if (h.address == address) slot = &h;
  }
  if (slot == nullptr) {
    // A free record, else the one whose hold-off ends first.
    slot = &server->held_off[0];
    for (dtls_server::hold_off &h : server->held_off) {
      if (h.address == 0) {
        slot = &h;
        break;
      }
      if (h.until < slot->until) slot = &h;
    }
    *slot = {address, 0, 0};
  }
  const uint32_t doublings = std::min<uint32_t>(slot->penalties, 16);
  slot->penalties++;
  slot->until = now + std::min(DTLS_SERVER_FIRST_HOLD_OFF_NS << doublings, DTLS_SERVER_LONGEST_HOLD_OFF_NS);
}

bool dtls_server_holds_off(dtls_server *server, const struct sockaddr_in *peer) noexcept {
  if (server == nullptr || peer == nullptr) return false;
  const uint64_t now = arch_monotime();
  std::lock_guard<std::mutex> g(server->hold_off_lock);
  for (const dtls_server::hold_off &h : server->held_off)
    if (h.address == peer->sin_addr.s_addr && h.address != 0) return now < h.until;
  return false;
}

bool dtls_server_on_io_thread() noexcept { return io_thread; }

namespace {

// The close alerts of stop wait for room in a full socket until the
// deadline (monotonic ns) at most: a slow path does not hold stop up.
void flush_on_leaving(const dtls_server *server, dtls_session *s, uint64_t deadline) {
  while (!relay_out(server, s, true)) {
    const uint64_t now = arch_monotime();
    if (now >= deadline) return;
    pollfd p{server->udp_sock, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>((deadline - now + 999999) / 1000000)) <= 0) return;
  }
}

}  // namespace

void *dtls_server_io_process(void *arg) noexcept {
  auto *server = static_cast<dtls_server *>(arg);
  if (server == nullptr) return nullptr;
  io_thread = true;
  io_state local;  // a few kilobytes, on the thread's own stack
  io_state *io = &local;
  FD_ZERO(&io->master);
  FD_SET(server->udp_sock, &io->master);
  FD_SET(server->ctrl_socks[0], &io->master);
  io->max_fd = dtls_get_max_fd(server);
  io->last_reap = arch_monotime();
  while (server->state.load() == DTLS_SERVER_STATE_RUNNING) {
    snapshot(server, &io->sessions);
    fd_set readable = io->master;
    hide_unread_ssl_fds(*io, &readable);
    fd_set writable;
    FD_ZERO(&writable);
    const bool held = hide_held_relays(*io, &readable);
    if (held) FD_SET(server->udp_sock, &writable);
    timeval timeout{1, 0};
    const int ready = select(io->max_fd + 1, &readable, held ? &writable : nullptr, nullptr, &timeout);
    if (ready < 0) {
      WLOG_E("DTLS_server DTLS Server I/O Error");
    } else if (ready > 0) {
      if (FD_ISSET(server->ctrl_socks[0], &readable)) {
        dtls_drain(server->ctrl_socks[0]);
        if (!server->stopping.load()) complete_takeovers(server, *io);
      }
      // A refused new peer skips nothing else: under a flood of first
      // datagrams the sessions must still be served and reaped.
      if (FD_ISSET(server->udp_sock, &readable)) intake(server, *io);
      serve_sessions(server, *io, readable, held && FD_ISSET(server->udp_sock, &writable));
    }
    reap(server, *io);
  }
  // The close alerts of stop leave before the thread does. A handshake
  // that stop's walk did not see ends now too, not at its time limit.
  snapshot(server, &io->sessions);
  const uint64_t alerts_until = arch_monotime() + 200000000ULL;
  for (dtls_session *s : io->sessions.all()) {
    int32_t state = s->state.load();
    if ((state == DTLS_SESSION_STATE_LISTEN || state == DTLS_SESSION_STATE_ACCEPT) &&
        s->state.compare_exchange_strong(state, DTLS_SESSION_STATE_CLOSED)) {
      dtls_send_wakeup(s->relay_fd);
      wake_turn(s, -1);
    }
    flush_on_leaving(server, s, alerts_until);
    join_handshake(s);
  }
  free_ending(*io, true);  // closed and woken already
  return nullptr;
}

bool dtls_server_failure_due(dtls_server *server, uint64_t peer, uint64_t now_ns, uint64_t *unlogged) noexcept {
  constexpr uint64_t kInterval = 1000000000ULL;
  std::lock_guard<std::mutex> g(server->failure_lock);
  dtls_server::failure_note *note = nullptr;
  dtls_server::failure_note *stale = nullptr;  // the one logged longest ago, a second ago or more
  for (auto &n : server->failures) {
    if (n.at != 0 && n.address == peer) {
      note = &n;
      break;
    }
    if ((n.at == 0 || now_ns - n.at >= kInterval) && (stale == nullptr || n.at < stale->at)) stale = &n;
  }
  if (note == nullptr && stale != nullptr) {
    *stale = {peer, 0, 0};
    note = stale;
  }
  if (note == nullptr) note = &server->failures_elsewhere;
  if (note->at != 0 && now_ns - note->at < kInterval) {
    note->unlogged++;
    return false;
  }
  *unlogged = note->unlogged;
  note->at = now_ns;
  note->unlogged = 0;
  return true;
}

void *dtls_server_listen_session(void *arg) noexcept {
  auto *session = static_cast<dtls_session *>(arg);
  if (session == nullptr || session->owner == nullptr) return nullptr;
  dtls_server *server = session->owner;
  run_handshake(server, session);
  server->handshakes.fetch_sub(1);
  return nullptr;
}
