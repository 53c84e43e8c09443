// client: a DTLS client of one server, on a UDP socket connected to it;
// each attempt after the first gets a new socket, so that a relink leaves
// from a new port. Each attempt has its own SSL object and I/O thread,
// which drives the handshake, then reads the connection until a close
// alert or a failure of the connection ends it.
//
// Calling order: create; set the context and callbacks; connect (again
// after each failed or lost connection); destroy. Callbacks run on the I/O
// thread with no transport lock held and must not destroy their client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "dtls/dtls.h"

struct dtls_client;

inline constexpr int32_t DTLS_CLIENT_STATE_IDLE = 1;
inline constexpr int32_t DTLS_CLIENT_STATE_CONNECTING = 2;
inline constexpr int32_t DTLS_CLIENT_STATE_CONNECTED = 3;
inline constexpr int32_t DTLS_CLIENT_STATE_DISCONNECTED = 4;  // the attempt's thread is finishing

// ok: true once connected; false when the attempt failed (deadline passed,
// or the handshake failed).
using dtls_client_on_connect_cb = void (*)(dtls_client *client, bool ok);
// A close alert was sent or received; the state is already DISCONNECTED.
using dtls_client_on_disconnect_cb = void (*)(dtls_client *client);
// 1 to 2048 bytes in a buffer valid during the call only; may be changed in place.
using dtls_client_on_data_cb = void (*)(dtls_client *client, uint8_t *data, size_t length);

dtls_client *dtls_client_create(const dtls_client_config *settings) noexcept;
// 0 when an attempt started or one is under way, -1 on failure. A NULL or
// zero timeout sets no deadline.
int32_t dtls_client_connect(dtls_client *client, const struct timespec *timeout) noexcept;
// Sends the close alert, wakes the I/O thread and joins it (except when
// called on that thread).
void dtls_client_disconnect(dtls_client *client) noexcept;
void dtls_client_destroy(dtls_client *client) noexcept;
bool dtls_client_is_connected(const dtls_client *client) noexcept;
// The largest datagram one write carries to the server, whose relay cuts a
// longer record short; 0 while not connected.
size_t dtls_client_max_datagram(const dtls_client *client) noexcept;
// The errno with which the route to the server failed (the client was made
// and each connect tries again), 0 while there is one.
int dtls_client_route_error(const dtls_client *client) noexcept;
// Whether the server answered the last attempt that timed out: then the
// handshake failed (wrong key or identity) rather than the server being silent.
bool dtls_client_answered(const dtls_client *client) noexcept;
// Whether a connect errno means "no route for now" rather than a bad address.
bool dtls_unreachable(int error) noexcept;
// One call, one record: bytes written, or -1. Never waits: with the
// socket's send buffer full it fails with errno EAGAIN, and the record may
// be written again once dtls_client_wait_writable says so.
int64_t dtls_client_write(dtls_client *client, const void *data, size_t length) noexcept;
// Waits up to timeout_ms for room in the socket's send buffer; true when there is.
bool dtls_client_wait_writable(dtls_client *client, int timeout_ms) noexcept;
int64_t dtls_client_read(dtls_client *client, void *buffer, size_t length) noexcept;
// Copy the address into out when length is its stored length (16).
void dtls_client_get_local_address(const dtls_client *client, void *out, uint32_t length) noexcept;
void dtls_client_get_remote_address(const dtls_client *client, void *out, uint32_t length) noexcept;

void dtls_client_get_config(const dtls_client *client, dtls_client_config *out) noexcept;
void dtls_client_set_on_connect(dtls_client *client, dtls_client_on_connect_cb callback) noexcept;
void dtls_client_set_on_disconnect(dtls_client *client, dtls_client_on_disconnect_cb callback) noexcept;
void dtls_client_set_on_data(dtls_client *client, dtls_client_on_data_cb callback) noexcept;
// Returns the previous context.
void *dtls_client_set_context(dtls_client *client, void *context) noexcept;
void *dtls_client_get_context(const dtls_client *client) noexcept;

// Thread body of one attempt.
void *dtls_client_io_process(void *client) noexcept;
