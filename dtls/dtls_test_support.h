// Test support for the DTLS transport: settings on loopback, and a record
// of what the callbacks saw that tests can wait on.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"

namespace dtls_test {

inline constexpr char kKey[] = "correct horse battery staple";

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A PSK server on 127.0.0.1 and an ephemeral port.
struct server_settings {
  dtls_server_config config{};
  explicit server_settings(const char *key = kKey) {
    config.bind_addr = loopback(0);
    config.bind_addr_len = sizeof(sockaddr_in);
    config.dtls_version = DTLS_VERSION_1_2;
    config.dtls_mode = DTLS_MODE_PSK;
    config.psk_count = 1;
    config.psks[0] = {DTLS_PSK_IDENTITY, key};
  }
};

inline dtls_client_config client_settings(uint16_t port, const char *key = kKey) {
  dtls_client_config c{};
  c.server_addr = loopback(port);
  c.server_addr_len = sizeof(sockaddr_in);
  c.dtls_version = DTLS_VERSION_1_2;
  c.dtls_mode = DTLS_MODE_PSK;
  c.psk_identity = DTLS_PSK_IDENTITY;
  c.psk_key = key;
  return c;
}

inline uint16_t bound_port(const dtls_server *server) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(server->udp_sock, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

inline sockaddr_in local_address(const dtls_client *client) {
  sockaddr_in a{};
  dtls_client_get_local_address(client, &a, sizeof a);
  return a;
}

// A ClientHello record as a DTLS 1.2 peer starts with, carrying `cookie`.
inline std::vector<uint8_t> client_hello(const std::vector<uint8_t> &cookie,
                                         const std::vector<uint8_t> &random = std::vector<uint8_t>(32, 0x07)) {
  std::vector<uint8_t> body = {0xfe, 0xfd};
  body.insert(body.end(), random.begin(), random.end());
  body.resize(2 + 32);
  body.push_back(0);          // no session id
  body.push_back(static_cast<uint8_t>(cookie.size()));
  body.insert(body.end(), cookie.begin(), cookie.end());
  body.insert(body.end(), {0x00, 0x02, 0x00, 0xa8, 0x01, 0x00});  // one PSK suite, no compression
  const auto n = static_cast<uint8_t>(body.size());
  const uint8_t headers[] = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(12 + n),  // record
                             1,  0,    0,    n, 0, 0, 0, 0, 0, 0, 0, n};                           // handshake
  // Sized once and filled: growing the vector by inserts made GCC 12 at -O3
  // see a copy past its first allocation that never happens.
  std::vector<uint8_t> m(sizeof headers + body.size());
  std::copy(std::begin(headers), std::end(headers), m.begin());
  std::copy(body.begin(), body.end(), m.begin() + sizeof headers);
  return m;
}

// The cookie the server would send to peer in the epoch `back` epochs ago.
inline std::vector<uint8_t> cookie_for(const dtls_server *server, const sockaddr_in &peer, uint64_t back = 0) {
  uint8_t out[20] = {};
  dtls_cookie_make(server, peer, dtls_cookie_epoch(arch_monotime()) - back, out);
  return {out, out + DTLS_COOKIE_LENGTH};
}

// The cookie of a HelloVerifyRequest datagram; empty when it is none.
inline std::vector<uint8_t> verify_request_cookie(const uint8_t *d, size_t n) {
  if (n < 28 || d[0] != 22 || d[13] != 3 || d[27] > n - 28) return {};
  return {d + 28, d + 28 + d[27]};
}

// Polls pred every 5 ms for at most ms milliseconds; true once it holds.
template <typename Pred>
bool eventually(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline double seconds_since(uint64_t start_ns) { return static_cast<double>(arch_monotime() - start_ns) / 1e9; }

// Sessions in the server's table, read as its other threads may: under its lock.
inline size_t session_count(dtls_server *server) {
  std::lock_guard<std::mutex> g(server->sessions_lock);
  return server->sessions->size;
}

// f(the session for address, or nullptr), called under the server's lock:
// its I/O thread takes a session out of the table under that lock before
// freeing it, so the session stays whole meanwhile.
template <typename F>
auto with_session(dtls_server *server, const sockaddr_in &address, F f) {
  std::lock_guard<std::mutex> g(server->sessions_lock);
  ql_map_view *values = server->sessions->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  while (values->iterator->has_next(&it)) {
    auto *s = reinterpret_cast<dtls_session *>(values->iterator->next(&it));
    if (s->peer_addr.sin_port == address.sin_port && s->peer_addr.sin_addr.s_addr == address.sin_addr.s_addr) {
      return f(s);
    }
  }
  return f(static_cast<dtls_session *>(nullptr));
}

// Sessions of the table in their cookie exchange or handshake, counted in
// one walk under the server's lock: no session joins the table meanwhile,
// and none goes back into a handshake.
inline int handshake_count(dtls_server *server) {
  std::lock_guard<std::mutex> g(server->sessions_lock);
  ql_map_view *values = server->sessions->value_set;
  ql_iterator it;
  values->iterator->init(&it, values);
  int n = 0;
  while (values->iterator->has_next(&it)) {
    const int32_t state = reinterpret_cast<dtls_session *>(values->iterator->next(&it))->state.load();
    n += state == DTLS_SESSION_STATE_LISTEN || state == DTLS_SESSION_STATE_ACCEPT;
  }
  return n;
}

inline int count_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// What the callbacks of one server and its clients saw. The server's
// context and every session's and client's context point here.
struct events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> server_data;
  std::vector<std::string> client_data;
  int accepted = 0;
  int session_disconnects = 0;
  int connects_ok = 0;
  int connects_failed = 0;
  int client_disconnects = 0;
  dtls_session *session = nullptr;  // the last session accepted and not yet lost
  bool release_on_disconnect = true;

  template <typename Pred>
  bool wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
  template <typename F>
  void update(F f) {
    {
      std::lock_guard<std::mutex> g(m);
      f(*this);
    }
    cv.notify_all();
  }
  std::string summary() {
    std::lock_guard<std::mutex> g(m);
    return "accepted " + std::to_string(accepted) + ", session disconnects " + std::to_string(session_disconnects) +
           ", connects ok " + std::to_string(connects_ok) + ", failed " + std::to_string(connects_failed) +
           ", client disconnects " + std::to_string(client_disconnects) + "\n";
  }
  bool has_server_data(const std::string &s) {
    std::lock_guard<std::mutex> g(m);
    for (const auto &d : server_data) {
      if (d == s) return true;
    }
    return false;
  }
};

inline events *of(void *context) { return static_cast<events *>(context); }

inline void on_session_data(dtls_session *s, uint8_t *data, size_t length) {
  of(dtls_session_get_context(s))->update(
      [&](events &e) { e.server_data.emplace_back(reinterpret_cast<char *>(data), length); });
}

inline void on_session_disconnect(dtls_session *s) {
  events *e = of(dtls_session_get_context(s));
  bool release = false;
  e->update([&](events &ev) {
    ++ev.session_disconnects;
    if (ev.session == s) ev.session = nullptr;
    release = ev.release_on_disconnect;
  });
  if (release) dtls_session_disconnect(s);
}

inline bool on_accept(dtls_server *server, dtls_session *s) {
  events *e = of(dtls_server_get_context(server));
  dtls_session_set_context(s, e);
  dtls_session_set_on_data(s, on_session_data);
  dtls_session_set_on_disconnect(s, on_session_disconnect);
  e->update([&](events &ev) {
    ++ev.accepted;
    ev.session = s;
  });
  return true;
}

inline void on_client_connect(dtls_client *c, bool ok) {
  of(dtls_client_get_context(c))->update([&](events &e) { ++(ok ? e.connects_ok : e.connects_failed); });
}

inline void on_client_disconnect(dtls_client *c) {
  of(dtls_client_get_context(c))->update([](events &e) { ++e.client_disconnects; });
}

inline void on_client_data(dtls_client *c, uint8_t *data, size_t length) {
  of(dtls_client_get_context(c))->update(
      [&](events &e) { e.client_data.emplace_back(reinterpret_cast<char *>(data), length); });
}

inline void bind_server(dtls_server *server, events *e) {
  dtls_server_set_context(server, e);
  dtls_server_set_on_accept(server, on_accept);
}

inline void bind_client(dtls_client *client, events *e) {
  dtls_client_set_context(client, e);
  dtls_client_set_on_connect(client, on_client_connect);
  dtls_client_set_on_disconnect(client, on_client_disconnect);
  dtls_client_set_on_data(client, on_client_data);
}

}  // namespace dtls_test
