// server: a DTLS server on one UDP socket. A new peer (source address and
// port) is answered without any state until its ClientHello echoes the
// cookie sent to that address; only then does it get a session (see
// session.h) whose SSL object talks through a local socket pair, and a
// thread of its own for the handshake, which must end within 3 s. One I/O
// thread relays between the UDP socket and the pairs and reads connected
// sessions; a connected session whose peer falls silent is ended.
//
// Calling order: create; set the context and callbacks; start; stop;
// destroy. Callbacks run on the server's threads with no transport lock held.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "dtls/dtls.h"

struct dtls_server;
struct dtls_session;

inline constexpr int32_t DTLS_SERVER_STATE_STOPPED = 1;
inline constexpr int32_t DTLS_SERVER_STATE_STOPPING = 2;
inline constexpr int32_t DTLS_SERVER_STATE_RUNNING = 3;

// Sessions whose cookie exchange or handshake runs (each holds a thread),
// and sessions overall (each holds two descriptors). Datagrams from new
// peers beyond either bound are dropped; the peer's retransmission retries.
inline constexpr uint32_t DTLS_SERVER_MAX_HANDSHAKES = 32;
inline constexpr uint32_t DTLS_SERVER_MAX_SESSIONS = 256;
// One source address gets a few of them, whatever its ports; and the last
// few are kept for the addresses the user prefers (dtls_server_prefer),
// which are not held to a share, so that nobody else can keep a configured
// peer from linking. The other addresses together start at most their
// handshakes' worth per handshake time limit, however often they replace
// the ones they hold.
inline constexpr uint32_t DTLS_SERVER_MAX_HANDSHAKES_PER_ADDRESS = 4;
inline constexpr uint32_t DTLS_SERVER_MAX_SESSIONS_PER_ADDRESS = 8;
inline constexpr uint32_t DTLS_SERVER_KEPT_HANDSHAKES = 8;
inline constexpr uint32_t DTLS_SERVER_KEPT_SESSIONS = 32;
inline constexpr uint32_t DTLS_SERVER_MAX_PREFERRED = 64;
// An address the user penalizes (dtls_server_penalize) is ignored for a
// while that doubles with each penalty, from the first to the longest; its
// record is forgotten once that long has passed without another.
inline constexpr uint64_t DTLS_SERVER_FIRST_HOLD_OFF_NS = 5000000000ULL;
inline constexpr uint64_t DTLS_SERVER_LONGEST_HOLD_OFF_NS = 300000000000ULL;
inline constexpr uint32_t DTLS_SERVER_HELD_OFF_ADDRESSES = 64;
// Failed handshakes are logged at most once a second per address; this
// many addresses are told apart, the rest share one line a second.
inline constexpr uint32_t DTLS_SERVER_FAILURE_ADDRESSES = 64;

// A connected session whose peer sent no authentic record for this long is
// ended as if its connection broke: on_disconnect runs. Routers greet every
// second, so only a dead or cut-off peer stays silent this long.
inline constexpr uint64_t DTLS_SERVER_SILENCE_LIMIT_NS = 10000000000ULL;
// A ClientHello from a connected session's address (its peer starting over,
// or anyone forging that address) draws at most one HelloVerifyRequest per
// this interval.
inline constexpr uint64_t DTLS_SERVER_HELLO_ANSWER_INTERVAL_NS = 250000000ULL;

// On the session's handshake thread after the cookie exchange, before the
// handshake: false closes the session.
using dtls_server_on_listen_cb = bool (*)(dtls_server *server, dtls_session *session);
// On the session's handshake thread once it is connected: false closes it.
// A true answer means the caller holds the session until it calls
// dtls_session_disconnect.
using dtls_server_on_accept_cb = bool (*)(dtls_server *server, dtls_session *session);

// A stopped server bound to settings->bind_addr, or NULL after logging why.
dtls_server *dtls_server_create(const dtls_server_config *settings) noexcept;
// 1 when the I/O thread started, else 0.
int32_t dtls_server_start(dtls_server *server) noexcept;
bool dtls_server_is_start(const dtls_server *server) noexcept;
// Sends connected sessions their close alert, ends the others and joins the
// I/O thread. Sessions stay valid until destroy. Not from the server's own
// threads or callbacks.
void dtls_server_stop(dtls_server *server) noexcept;
void dtls_server_destroy(dtls_server *server) noexcept;
// The session of that peer address and port, or NULL.
dtls_session *dtls_server_get_session(dtls_server *server, const struct sockaddr_in *address) noexcept;

void dtls_server_get_config(const dtls_server *server, dtls_server_config *out) noexcept;
void dtls_server_set_on_listen(dtls_server *server, dtls_server_on_listen_cb callback) noexcept;
void dtls_server_set_on_accept(dtls_server *server, dtls_server_on_accept_cb callback) noexcept;
// Returns the previous context.
void *dtls_server_set_context(dtls_server *server, void *context) noexcept;
void *dtls_server_get_context(const dtls_server *server) noexcept;
// The IPv4 addresses (network order) whose new sessions may use the slots
// kept for them; at most DTLS_SERVER_MAX_PREFERRED. Before start.
void dtls_server_prefer(dtls_server *server, const uint32_t *addresses, size_t count) noexcept;
// Ignores every datagram from the peer's address (any port) for a while,
// longer with each call for the same address (a peer denied admission
// again and again). From any thread.
void dtls_server_penalize(dtls_server *server, const struct sockaddr_in *peer) noexcept;
// Whether datagrams from the address are being ignored.
bool dtls_server_holds_off(dtls_server *server, const struct sockaddr_in *peer) noexcept;

// Thread bodies.
void *dtls_server_io_process(void *server) noexcept;
void *dtls_server_listen_session(void *session) noexcept;
