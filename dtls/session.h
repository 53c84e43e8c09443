// session: the server side of one DTLS association with one peer. It
// belongs to its server; a user that took it over in the accept callback
// lets it go with dtls_session_disconnect and never touches it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

struct dtls_server;
struct dtls_session;

inline constexpr int32_t DTLS_SESSION_STATE_LISTEN = 1;        // cookie exchange
inline constexpr int32_t DTLS_SESSION_STATE_ACCEPT = 2;        // handshake
inline constexpr int32_t DTLS_SESSION_STATE_CONNECTED = 3;
inline constexpr int32_t DTLS_SESSION_STATE_DISCONNECTED = 4;  // close alert seen, on_disconnect ran
inline constexpr int32_t DTLS_SESSION_STATE_CLOSED = 5;        // the server reaps it

// On the server's I/O thread, 1 to 2048 bytes in a buffer valid during the
// call only; the callback may change it in place.
using dtls_session_on_data_cb = void (*)(dtls_session *session, uint8_t *data, size_t length);
// On the server's I/O thread, once, when a close alert is seen (sent or
// received) on a connected session; the state is already DISCONNECTED.
using dtls_session_on_disconnect_cb = void (*)(dtls_session *session);

// Only the server's I/O thread makes sessions.
dtls_session *dtls_session_create(SSL_CTX *context) noexcept;
void dtls_session_destroy(dtls_session *session) noexcept;
// Sends the close alert; the caller lets the session go with this call.
void dtls_session_disconnect(dtls_session *session) noexcept;
// One call, one record: bytes written, or -1. Never waits: with no room
// where the records go (the server's UDP socket once connected, else the
// relay to its I/O thread) it fails with errno EAGAIN, and the record may
// be written again once dtls_session_wait_writable says so.
int64_t dtls_session_write(dtls_session *session, const void *data, size_t length) noexcept;
// Waits up to timeout_ms for room where the records go; true when there is.
bool dtls_session_wait_writable(dtls_session *session, int timeout_ms) noexcept;
int64_t dtls_session_read(dtls_session *session, void *buffer, size_t length) noexcept;
// Copy the address into out when length is its stored length (16).
void dtls_session_get_local_address(const dtls_session *session, void *out, uint32_t length) noexcept;
void dtls_session_get_remote_address(const dtls_session *session, void *out, uint32_t length) noexcept;
// True while still listening or accepting more than 3 s after creation.
bool dtls_session_is_handshake_timeout(const dtls_session *session) noexcept;

bool dtls_session_is_connected(const dtls_session *session) noexcept;
// The largest datagram one write carries to the peer (the relay cuts a
// longer record short); 0 while not connected.
size_t dtls_session_max_datagram(const dtls_session *session) noexcept;
void dtls_session_set_on_data(dtls_session *session, dtls_session_on_data_cb callback) noexcept;
void dtls_session_set_on_disconnect(dtls_session *session, dtls_session_on_disconnect_cb callback) noexcept;
// Returns the previous context.
void *dtls_session_set_context(dtls_session *session, void *context) noexcept;
void *dtls_session_get_context(const dtls_session *session) noexcept;
dtls_server *dtls_session_get_server(const dtls_session *session) noexcept;
