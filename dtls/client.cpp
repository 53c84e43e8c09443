// The DTLS client: one connected UDP socket for its whole life, and per
// connection attempt an SSL object with an I/O thread of its own.
#include "dtls/client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/err.h>

#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

namespace {

constexpr int kReadWaitMs = 1000;
constexpr uint64_t kIdleSleepNs = 15000000;        // connected without a data callback
constexpr uint64_t kHandshakeWaitNs = 100000000;   // longest wait between handshake steps
constexpr int kReadBurst = 64;                      // datagrams read per pass of the connection phase

// The attempt whose I/O thread this is, so that a callback's disconnect
// does not join its own thread.
thread_local const dtls_client *t_io_client = nullptr;

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void copy_address(const sockaddr_in &address, uint32_t stored_length, void *out, uint32_t length) {
  if (length != stored_length) {
    WLOG_E("DTLS_client Given address length is invalid");
    return;
  }
  memcpy(out, &address, length);
}

// Whether a close alert was sent or received, or disconnect was called.
bool shut_down(dtls_client *client) {
  if (client->closing.load()) return true;
  std::lock_guard<std::mutex> g(client->lock);
  return client->ssl == nullptr || SSL_get_shutdown(client->ssl) != 0;
}

void report_disconnect(dtls_client *client) {
  client->state.store(DTLS_CLIENT_STATE_DISCONNECTED);
  if (auto cb = client->on_disconnect.load(); cb != nullptr) cb(client);
}

void report_failure(dtls_client *client) {
  client->state.store(DTLS_CLIENT_STATE_DISCONNECTED);
  if (auto cb = client->on_connect.load(); cb != nullptr) cb(client, false);
}

// Waits for the server's next flight, the wake-up of disconnect, the
// library's retransmission timer or the deadline, whichever comes first.
void wait_handshake(dtls_client *client, bool want_write) {
  uint64_t wait_ns = kHandshakeWaitNs;
  timeval timer{};
  bool timer_set;
  {
    std::lock_guard<std::mutex> g(client->lock);
    timer_set = DTLSv1_get_timeout(client->ssl, &timer) == 1;
  }
  if (timer_set) {
    wait_ns = std::min<uint64_t>(wait_ns, static_cast<uint64_t>(timer.tv_sec) * 1000000000ULL +
                                              static_cast<uint64_t>(timer.tv_usec) * 1000ULL);
  }
  if (client->deadline != 0) {
    const uint64_t now = arch_monotime();
    wait_ns = std::min<uint64_t>(wait_ns, client->deadline > now ? client->deadline - now + 1000000 : 0);
  }
  pollfd fds[2] = {{client->udp_sock, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {client->ctrl_socks[0], POLLIN, 0}};
  const int ready = poll(fds, 2, static_cast<int>((wait_ns + 999999) / 1000000));
  if (ready == 0 && timer_set) {
    std::lock_guard<std::mutex> g(client->lock);
    DTLSv1_handle_timeout(client->ssl);
    ERR_clear_error();
  }
}

// The handshake phase: true once connected; false after the attempt ended
// (deadline, disconnect or a failed handshake) with its callback run.
bool run_handshake(dtls_client *client) {
  while (client->state.load() == DTLS_CLIENT_STATE_CONNECTING) {
    int r;
    int error;
    unsigned long cause;
    {
      std::lock_guard<std::mutex> g(client->lock);
      r = SSL_connect(client->ssl);
      error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(client->ssl, r);
      cause = ERR_peek_last_error();
      ERR_clear_error();
      if (r == 1) {
        client->payload_max.store(dtls_payload_max(client->ssl));
        client->record_floor = dtls_record_floor(client->ssl);
        client->inbox = dtls_inbox{};
        // From here the I/O thread receives, checks and hands over each datagram.
        if (BIO *inbox = dtls_inbox_bio(&client->inbox); inbox != nullptr) {
          SSL_set0_rbio(client->ssl, inbox);
        } else {
          r = 0;
          error = SSL_ERROR_SSL;
        }
      }
    }
    if (r == 1) return true;
    if (client->deadline != 0 && client->deadline < arch_monotime()) {
      {
        // Past the server's hello: it answered, and the keys did not agree.
        std::lock_guard<std::mutex> g(client->lock);
        const OSSL_HANDSHAKE_STATE st = SSL_get_state(client->ssl);
        client->answered.store(st != TLS_ST_BEFORE && st != TLS_ST_CW_CLNT_HELLO &&
                               st != DTLS_ST_CR_HELLO_VERIFY_REQUEST);
      }
      report_failure(client);
      WLOG_W("DTLS_client Connection timeout");
      return false;
    }
    // The server's alert (an identity it does not know) also marks the
    // connection shut down: that is a failed handshake, not a disconnect.
    const bool gave_up = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_SYSCALL;
    if (client->closing.load() || (!gave_up && shut_down(client))) {
      report_disconnect(client);
      return false;
    }
    if (gave_up) {
      // The library gave up on this attempt: calling it again fails at once.
      client->answered.store(true);
      report_failure(client);
      // The server's alert or the library's own reason, for the operator.
      const char *reason = cause != 0 ? ERR_reason_error_string(cause) : nullptr;
      WLOG_W("DTLS_client Handshake failed: %d (%s)", error, reason != nullptr ? reason : "no reason given");
      return false;
    }
    wait_handshake(client, error == SSL_ERROR_WANT_WRITE);
  }
  return false;
}

// Hands one datagram of the server to the SSL object and each record it
// yields to the data callback; false when the connection ended (a close
// alert, or a failure after which the object is never read again).
bool read_datagram(dtls_client *client, dtls_client_on_data_cb on_data, uint8_t *in, size_t length,
                   uint8_t *plain) {
  if (const char *flaw = dtls_datagram_flaw(in, length, client->record_floor); flaw != nullptr) {
    dtls_note_dropped(client->dropped, "DTLS_client", client->remote_addr, flaw);
    return true;
  }
  client->inbox.incoming = in;
  client->inbox.incoming_length = length;
  int handed = 0;
  for (;;) {
    const int64_t got = dtls_read_record(client->ssl, client->lock, plain);
    if (got <= 0) {
      client->inbox.incoming = nullptr;
      if (got < 0) return false;
      break;
    }
    handed++;
    on_data(client, plain, static_cast<size_t>(got));
  }
  // Read, and nothing in it for the user: a record that failed to
  // authenticate, a replay, or one of another epoch.
  if (handed == 0 && !shut_down(client))
    dtls_note_dropped(client->dropped, "DTLS_client", client->remote_addr, "refused by the record layer");
  return true;
}

// The connection phase, until a close alert is seen or the link breaks.
void run_connection(dtls_client *client) {
  uint8_t in[DTLS_BUFFER_SIZE];
  uint8_t plain[DTLS_BUFFER_SIZE];
  while (client->state.load() == DTLS_CLIENT_STATE_CONNECTED) {
    auto on_data = client->on_data.load();
    bool ended = false;
    if (on_data == nullptr) {
      arch_sleep(kIdleSleepNs);
    } else {
      pollfd fds[2] = {{client->udp_sock.load(), POLLIN, 0}, {client->ctrl_socks[0], POLLIN, 0}};
      const int ready = poll(fds, 2, kReadWaitMs);
      if (ready < 0) {
        WLOG_V("DTLS_client DTLS Client I/O Error");
        continue;
      }
      // A bounded burst per pass, so that the shutdown check comes round
      // however fast datagrams arrive.
      for (int i = 0; i < kReadBurst && !ended && (fds[0].revents & (POLLIN | POLLERR)) != 0; ++i) {
        // Its true length, so that an overlong datagram is not taken cut short.
        const ssize_t n = recv(fds[0].fd, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) break;  // none left, or an ICMP error of the path
        ended = !read_datagram(client, on_data, in, static_cast<size_t>(n), plain);
      }
    }
    if (ended || shut_down(client)) report_disconnect(client);
  }
}

int open_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd >= 0) dtls_make_room(fd);
  return fd;
}

// Connects the UDP socket to the server, which gives it its local port.
bool address_socket(dtls_client *client) noexcept {
  if (connect(client->udp_sock, reinterpret_cast<const sockaddr *>(&client->remote_addr), client->remote_addr_len) != 0) {
    client->route_error.store(errno != 0 ? errno : EINVAL);
    return false;
  }
  socklen_t local_len = sizeof client->local_addr;
  getsockname(client->udp_sock, reinterpret_cast<sockaddr *>(&client->local_addr), &local_len);
  client->local_addr_len = sizeof(sockaddr_in);
  client->route_error.store(0);
  return true;
}

}  // namespace

bool dtls_unreachable(int error) noexcept {
  return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == ENETDOWN;
}

bool dtls_client_answered(const dtls_client *client) noexcept {
  return client != nullptr && client->answered.load();
}

int dtls_client_route_error(const dtls_client *client) noexcept {
  return client != nullptr ? client->route_error.load() : 0;
}

dtls_client *dtls_client_create(const dtls_client_config *settings) noexcept {
  if (settings == nullptr) return nullptr;
  auto *client = new (std::nothrow) dtls_client{};
  if (client == nullptr) {
    WLOG_E("DTLS_client Out of memory: Can't create DTLS client");
    return nullptr;
  }
  client->client_config = *settings;
  auto fail = [client](const char *message) {
    if (message != nullptr) WLOG_E("%s", message);
    dtls_client_destroy(client);
    return nullptr;
  };
  const SSL_METHOD *method = DTLS_client_method();
  if (method == nullptr) return fail("DTLS_client Can't get DTLS client method");
  client->ssl_ctx = SSL_CTX_new(method);
  if (client->ssl_ctx == nullptr) return fail("DTLS_client Failed to create new SSL Context");
  client->udp_sock = open_socket();
  if (client->udp_sock < 0) {
    // Most often the descriptor limit: the reason tells.
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &settings->server_addr.sin_addr, address, sizeof address);
    WLOG_E("DTLS_client Cannot open the UDP socket toward %s:%u: %s", address,
           static_cast<unsigned>(ntohs(settings->server_addr.sin_port)), strerror(errno));
    return fail("DTLS_client Can't open new socket");
  }
  // The stored address is a sockaddr_in: a longer length would overrun it.
  if (settings->server_addr_len == 0 || settings->server_addr_len > sizeof(sockaddr_in)) {
    return fail("DTLS_client Can't connect to server");
  }
  memcpy(&client->remote_addr, &settings->server_addr, settings->server_addr_len);
  client->remote_addr_len = settings->server_addr_len;
  // A server without a route yet (a VPN not up at boot) is not fatal: the
  // client stays and each attempt tries the route again.
  if (!address_socket(client) && !dtls_unreachable(client->route_error.load())) {
    return fail("DTLS_client Can't connect to server");
  }
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, client->ctrl_socks) != 0) {
    client->ctrl_socks[0] = client->ctrl_socks[1] = -1;
    return fail("DTLS_client Can't open new control socket");
  }
  if (!dtls_configure_client_context(client->ssl_ctx, settings, client->psk_identity, client->psk_key)) {
    return fail(nullptr);
  }
  if (settings->heartbeat_enabled != 0) {
    return fail("DTLS_client Currently installed version of OpenSSL doesn't support heartbeat");
  }
  client->state.store(DTLS_CLIENT_STATE_IDLE);
  return client;
}

int32_t dtls_client_connect(dtls_client *client, const struct timespec *timeout) noexcept {
  if (client == nullptr) return -1;
  const int32_t state = client->state.load();
  if (state == DTLS_CLIENT_STATE_CONNECTING || state == DTLS_CLIENT_STATE_CONNECTED ||
      state == DTLS_CLIENT_STATE_DISCONNECTED) {
    return 0;
  }
  if (client->io_started) {
    pthread_join(client->io_thread, nullptr);
    client->io_started = false;
  }
  if (client->attempts > 0) {
    // No attempt runs: nothing else uses the socket now.
    const int fd = open_socket();
    if (fd < 0) {
      WLOG_E("DTLS_client Can't open new socket: %s", strerror(errno));
      return -1;
    }
    close(client->udp_sock.exchange(fd));
    if (!address_socket(client)) return -1;
  } else if (client->route_error.load() != 0 && !address_socket(client)) {
    return -1;
  }
  client->attempts++;
  // A wake-up left by an earlier disconnect would end this attempt's waits,
  // and a HelloVerifyRequest meant for an earlier attempt would have this
  // one answer with a cookie the server no longer accepts.
  dtls_drain(client->ctrl_socks[0]);
  dtls_drain(client->udp_sock);
  BIO *bio = BIO_new_dgram(client->udp_sock, BIO_NOCLOSE);
  SSL *ssl = bio == nullptr ? nullptr : SSL_new(client->ssl_ctx);
  if (ssl == nullptr) {
    WLOG_E("DTLS_client Failed to create SSL");
    BIO_free(bio);
    return -1;
  }
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &client->remote_addr);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_ex_data(ssl, DTLS_EX_OWNER, client);
  client->deadline = 0;
  if (timeout != nullptr && (timeout->tv_sec != 0 || timeout->tv_nsec != 0)) {
    client->deadline = arch_monotime() + static_cast<uint64_t>(timeout->tv_sec) * 1000000000ULL +
                       static_cast<uint64_t>(timeout->tv_nsec);
  }
  {
    std::lock_guard<std::mutex> g(client->lock);
    client->ssl = ssl;
  }
  client->closing.store(false);
  client->state.store(DTLS_CLIENT_STATE_CONNECTING);
  if (arch_thread_create(&client->io_thread, dtls_client_io_process, client) != 0) {
    WLOG_E("DTLS_client Failed to start client task");
    {
      std::lock_guard<std::mutex> g(client->lock);
      SSL_free(client->ssl);
      client->ssl = nullptr;
    }
    client->state.store(DTLS_CLIENT_STATE_IDLE);
    return -1;
  }
  client->io_started = true;
  return 0;
}

void dtls_client_disconnect(dtls_client *client) noexcept {
  if (client == nullptr) return;
  const int32_t state = client->state.load();
  if (state == DTLS_CLIENT_STATE_CONNECTING || state == DTLS_CLIENT_STATE_CONNECTED) {
    client->closing.store(true);
    std::lock_guard<std::mutex> g(client->lock);
    if (client->ssl != nullptr) {
      // Refused during the handshake; the shutdown flag ends either phase.
      SSL_shutdown(client->ssl);
      SSL_set_shutdown(client->ssl, SSL_SENT_SHUTDOWN);
      ERR_clear_error();
    }
  }
  dtls_send_wakeup(client->ctrl_socks[1]);
  if (t_io_client != client && client->io_started) {
    pthread_join(client->io_thread, nullptr);
    client->io_started = false;
  }
}

void dtls_client_destroy(dtls_client *client) noexcept {
  if (client == nullptr) return;
  if (client->io_started) dtls_client_disconnect(client);
  SSL_CTX_free(client->ssl_ctx);
  if (client->udp_sock >= 0) close(client->udp_sock.exchange(-1));
  close_fd(client->ctrl_socks[0]);
  close_fd(client->ctrl_socks[1]);
  OPENSSL_cleanse(client->psk_key, sizeof client->psk_key);
  delete client;
}

bool dtls_client_is_connected(const dtls_client *client) noexcept {
  return client != nullptr && client->state.load() == DTLS_CLIENT_STATE_CONNECTED;
}

size_t dtls_client_max_datagram(const dtls_client *client) noexcept {
  return dtls_client_is_connected(client) ? client->payload_max.load() : 0;
}

namespace {

// A write that found the socket's send buffer full leaves errno EAGAIN
// (the record was dropped, not half sent: it may go again).
template <typename Io>
int64_t client_io(dtls_client *client, const void *data, Io io) {
  if (client == nullptr || data == nullptr) return -1;
  if (client->state.load() != DTLS_CLIENT_STATE_CONNECTED) {
    WLOG_E("DTLS_client Client is not connected to server");
    return -1;
  }
  size_t done = 0;
  int ok = 0;
  int error = SSL_ERROR_NONE;
  {
    std::lock_guard<std::mutex> g(client->lock);
    if (client->ssl != nullptr) {
      ok = io(client->ssl, &done);
      if (ok != 1) error = SSL_get_error(client->ssl, ok);
    }
    if (ok != 1) ERR_clear_error();
  }
  return dtls_io_result(ok, done, error);
}

}  // namespace

int64_t dtls_client_write(dtls_client *client, const void *data, size_t length) noexcept {
  return client_io(client, data, [&](SSL *ssl, size_t *done) { return SSL_write_ex(ssl, data, length, done); });
}

bool dtls_client_wait_writable(dtls_client *client, int timeout_ms) noexcept {
  const int fd = client == nullptr ? -1 : client->udp_sock.load();
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLOUT) != 0;
}

int64_t dtls_client_read(dtls_client *client, void *buffer, size_t length) noexcept {
  return client_io(client, buffer, [&](SSL *ssl, size_t *done) { return SSL_read_ex(ssl, buffer, length, done); });
}

void dtls_client_get_local_address(const dtls_client *client, void *out, uint32_t length) noexcept {
  if (client == nullptr || out == nullptr) return;
  copy_address(client->local_addr, client->local_addr_len, out, length);
}

void dtls_client_get_remote_address(const dtls_client *client, void *out, uint32_t length) noexcept {
  if (client == nullptr || out == nullptr) return;
  copy_address(client->remote_addr, client->remote_addr_len, out, length);
}

void dtls_client_get_config(const dtls_client *client, dtls_client_config *out) noexcept {
  if (client != nullptr && out != nullptr) *out = client->client_config;
}

void dtls_client_set_on_connect(dtls_client *client, dtls_client_on_connect_cb callback) noexcept {
  if (client != nullptr) client->on_connect.store(callback);
}

void dtls_client_set_on_disconnect(dtls_client *client, dtls_client_on_disconnect_cb callback) noexcept {
  if (client != nullptr) client->on_disconnect.store(callback);
}

void dtls_client_set_on_data(dtls_client *client, dtls_client_on_data_cb callback) noexcept {
  if (client != nullptr) client->on_data.store(callback);
}

void *dtls_client_set_context(dtls_client *client, void *context) noexcept {
  return client == nullptr ? nullptr : client->context.exchange(context);
}

void *dtls_client_get_context(const dtls_client *client) noexcept {
  return client == nullptr ? nullptr : client->context.load();
}

void *dtls_client_io_process(void *arg) noexcept {
  auto *client = static_cast<dtls_client *>(arg);
  if (client == nullptr) return nullptr;
  t_io_client = client;
  if (run_handshake(client)) {
    client->state.store(DTLS_CLIENT_STATE_CONNECTED);
    if (auto cb = client->on_connect.load(); cb != nullptr) cb(client, true);
    run_connection(client);
  }
  {
    std::lock_guard<std::mutex> g(client->lock);
    SSL_free(client->ssl);
    client->ssl = nullptr;
  }
  client->state.store(DTLS_CLIENT_STATE_IDLE);
  t_io_client = nullptr;
  return nullptr;
}
