// Server-side sessions: an SSL object on one end of a local datagram pair,
// whose other end the server's I/O thread relays to and from the peer;
// once connected, the object writes straight to the peer and reads what
// the I/O thread hands it.
#include "dtls/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/err.h>

#include "dtls/dtls_private.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"

namespace {

// Copies `length` bytes of a stored address when the length matches.
void copy_address(const sockaddr_in &address, uint32_t stored_length, void *out, uint32_t length) {
  if (length != stored_length) {
    WLOG_E("DTLS_session Given address length is invalid");
    return;
  }
  memcpy(out, &address, length);
}

// The shared part of read and write: -1 unless connected, else the call
// under the session's lock; a write that found the relay full leaves
// errno EAGAIN (the record was dropped, not half sent: it may go again).
template <typename Io>
int64_t session_io(dtls_session *session, const void *data, Io io) {
  if (session == nullptr || data == nullptr) return -1;
  if (session->state.load() != DTLS_SESSION_STATE_CONNECTED) {
    WLOG_E("DTLS_session DTLS session is not connected");
    return -1;
  }
  size_t done = 0;
  int ok;
  int error = SSL_ERROR_NONE;
  {
    std::lock_guard<std::mutex> g(session->lock);
    ok = io(session->ssl, &done);
    if (ok != 1) {
      error = SSL_get_error(session->ssl, ok);
      ERR_clear_error();
    }
  }
  return dtls_io_result(ok, done, error);
}

}  // namespace

int64_t dtls_io_result(int ok, size_t done, int error) noexcept {
  if (ok == 1 && done > 0) return static_cast<int64_t>(done);
  if (error == SSL_ERROR_WANT_WRITE)
    errno = EAGAIN;
  else if (errno == EAGAIN || errno == EWOULDBLOCK)
    errno = EIO;  // whatever failed, it was not a full socket
  return -1;
}

namespace {

// The write side of a connected session: one record, one datagram to the
// peer. A full socket is a retry for the library, which then drops the
// record (a datagram transport loses it) and the writer may write it again.
int peer_bio_write(BIO *bio, const char *data, int length) {
  auto *session = static_cast<dtls_session *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t n = std::min(static_cast<size_t>(length), DTLS_BUFFER_SIZE);
  if (sendto(session->out_fd, data, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&session->peer_addr),
             session->peer_addr_len) >= 0)
    return length;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

BIO *peer_bio(dtls_session *session) {
  static BIO_METHOD *const method = dtls_bio_method("dtls session peer", peer_bio_write, nullptr);
  return dtls_bio_new(method, session);
}

}  // namespace

bool dtls_session_write_to_peer(dtls_session *session, int udp_sock) noexcept {
  BIO *bio = peer_bio(session);
  if (bio == nullptr) return false;
  session->out_fd = udp_sock;
  SSL_set0_wbio(session->ssl, bio);
  return true;
}

bool dtls_session_read_from_peer(dtls_session *session) noexcept {
  session->inbox.relay_fd = session->ssl_fd;
  session->inbox.floor = session->record_floor;
  BIO *bio = dtls_inbox_bio(&session->inbox);
  if (bio == nullptr) return false;
  SSL_set0_rbio(session->ssl, bio);
  session->reads_direct = true;
  return true;
}

dtls_session *dtls_session_create(SSL_CTX *context) noexcept {
  if (context == nullptr) return nullptr;
  auto *session = new (std::nothrow) dtls_session{};
  if (session == nullptr) {
    WLOG_E("DTLS_session Out of memory: Failed to create DTLS session");
    return nullptr;
  }
  BIO *bio = nullptr;
  // Both ends non-blocking: the handshake thread waits in poll so that it
  // keeps to its time limit, and nothing on the relay path may block.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    WLOG_E("DTLS_session Failed to open new control socket");
    goto fail;
  }
  session->relay_fd = pair[0];
  session->ssl_fd = pair[1];
  session->out_fd = pair[1];
  bio = BIO_new_dgram(session->ssl_fd, BIO_NOCLOSE);
  if (bio == nullptr) {
    WLOG_E("DTLS_session Failed to create DTLS BIO");
    goto fail;
  }
  // A connected datagram BIO writes without a destination, as the pair needs.
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &session->peer_addr);
  session->ssl = SSL_new(context);
  if (session->ssl == nullptr) {
    WLOG_E("DTLS_session Failed to create SSL");
    goto fail;
  }
  SSL_set_bio(session->ssl, bio, bio);
  bio = nullptr;
  session->client_addr = BIO_ADDR_new();
  if (session->client_addr == nullptr) {
    WLOG_E("DTLS_session Failed to create new BIO_ADDR");
    goto fail;
  }
  session->created = arch_monotime();
  return session;

fail:
  BIO_free(bio);
  dtls_session_destroy(session);
  return nullptr;
}

void dtls_session_destroy(dtls_session *session) noexcept {
  if (session == nullptr) return;
  SSL_free(session->ssl);
  if (session->relay_fd >= 0) {
    close(session->relay_fd);
    close(session->ssl_fd);
  }
  BIO_ADDR_free(session->client_addr);
  delete session;
}

namespace {

// The close alert; with release, the user lets the session go in the same
// step, under the lock the server's I/O thread reads the shutdown state
// with: it never sees the user's own alert as a close to report back.
void close_session(dtls_session *session, bool release) {
  int r;
  {
    std::lock_guard<std::mutex> g(session->lock);
    r = SSL_shutdown(session->ssl);
    if (r < 0) ERR_clear_error();
    // From here the server may close and reap the session.
    if (release) session->released.store(true);
  }
  if (r >= 0) {
    WLOG_D("DTLS_session DTLS session was successfully closed");
  } else {
    WLOG_E("DTLS_session DTLS session was not successfully closed");
  }
}

}  // namespace

void dtls_session_send_close(dtls_session *session) noexcept {
  if (session == nullptr || session->ssl == nullptr) return;
  close_session(session, false);
}

void dtls_session_disconnect(dtls_session *session) noexcept {
  if (session == nullptr || session->ssl == nullptr) return;
  close_session(session, true);
}

int64_t dtls_session_write(dtls_session *session, const void *data, size_t length) noexcept {
  // The socket or relay the records go to holds a bounded number of them;
  // a burst that fills it is the caller's to keep and send again: a
  // receiving thread must never wait here.
  return session_io(session, data, [&](SSL *ssl, size_t *done) { return SSL_write_ex(ssl, data, length, done); });
}

bool dtls_session_wait_writable(dtls_session *session, int timeout_ms) noexcept {
  if (session == nullptr) return false;
  pollfd p{session->out_fd, POLLOUT, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLOUT) != 0;
}

int64_t dtls_session_read(dtls_session *session, void *buffer, size_t length) noexcept {
  return session_io(session, buffer,
                    [&](SSL *ssl, size_t *done) { return SSL_read_ex(ssl, buffer, length, done); });
}

void dtls_session_get_local_address(const dtls_session *session, void *out, uint32_t length) noexcept {
  if (session == nullptr || out == nullptr) return;
  copy_address(session->local_addr, session->local_addr_len, out, length);
}

void dtls_session_get_remote_address(const dtls_session *session, void *out, uint32_t length) noexcept {
  if (session == nullptr || out == nullptr) return;
  copy_address(session->peer_addr, session->peer_addr_len, out, length);
}

bool dtls_session_is_handshake_timeout(const dtls_session *session) noexcept {
  if (session == nullptr) return false;
  const int32_t state = session->state.load();
  if (state != DTLS_SESSION_STATE_LISTEN && state != DTLS_SESSION_STATE_ACCEPT) return false;
  return dtls_handshake_expired(session->created, arch_monotime());
}

bool dtls_session_is_connected(const dtls_session *session) noexcept {
  return session != nullptr && session->state.load() == DTLS_SESSION_STATE_CONNECTED;
}

size_t dtls_session_max_datagram(const dtls_session *session) noexcept {
  return dtls_session_is_connected(session) ? session->payload_max.load() : 0;
}

void dtls_session_set_on_data(dtls_session *session, dtls_session_on_data_cb callback) noexcept {
  if (session != nullptr) session->on_data.store(callback);
}

void dtls_session_set_on_disconnect(dtls_session *session, dtls_session_on_disconnect_cb callback) noexcept {
  if (session != nullptr) session->on_disconnect.store(callback);
}

void *dtls_session_set_context(dtls_session *session, void *context) noexcept {
  return session == nullptr ? nullptr : session->context.exchange(context);
}

void *dtls_session_get_context(const dtls_session *session) noexcept {
  return session == nullptr ? nullptr : session->context.load();
}

dtls_server *dtls_session_get_server(const dtls_session *session) noexcept {
  return session == nullptr ? nullptr : session->owner;
}
