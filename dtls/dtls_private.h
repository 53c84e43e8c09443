// The transport's records and the pieces its modules share. Users see the
// objects as opaque; tests look inside.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <openssl/ssl.h>

#include "dtls/client.h"
#include "dtls/dtls.h"
#include "dtls/server.h"
#include "dtls/session.h"
#include "foundation/containers/ql_hashmap.h"

// SSL application-data slots: the server (session SSL) or the client
// (client SSL) in 0, the session in 1.
inline constexpr int DTLS_EX_OWNER = 0;
inline constexpr int DTLS_EX_SESSION = 1;

inline constexpr size_t DTLS_BUFFER_SIZE = 2048;       // largest datagram relayed or read
inline constexpr uint32_t DTLS_COOKIE_LENGTH = 16;
inline constexpr uint64_t DTLS_HANDSHAKE_LIMIT_NS = 3000000000ULL;
inline constexpr uint64_t DTLS_REAP_PERIOD_NS = 100000000ULL;
// The server's cookie key changes every epoch; a cookie verifies in the
// epoch it was made and the next, so for 5 to 10 s.
inline constexpr uint64_t DTLS_COOKIE_EPOCH_NS = 5000000000ULL;
inline constexpr size_t DTLS_COOKIE_SECRET_SIZE = 32;
// Written into a control pair (or a session's pair) to end a wait in
// select; never read back as data.
inline constexpr char DTLS_WAKEUP[6] = {'C', 'l', 'o', 's', 'e', '\0'};

// One PSK table entry: the identity opens it, so the entry is its own key.
struct dtls_psk_entry {
  char psk_identity[DTLS_PSK_IDENTITY_SIZE];
  char psk_key[DTLS_PSK_KEY_SIZE];
};

// Records of one link that failed to authenticate or parse: counted, and
// named at most once a second. Used by the link's reading thread only;
// total may be read anywhere.
struct dtls_drop_count {
  std::atomic<uint64_t> total{0};
  uint64_t logged = 0;   // total at the last line
  uint64_t line_at = 0;  // monotonic ns of the last line; 0: none yet
};
// Counts one dropped record of the link to peer; tag names the side
// ("DTLS_server", "DTLS_client"), why the last cause.
// What a connected link's SSL object reads instead of a socket (see
// dtls_inbox_bio): first what relay_fd still holds, until it is found empty,
// then the one datagram its reader hands over in incoming. The reader
// checks each datagram before the library sees it (dtls_datagram_flaw),
// which it could not do were the library to read the socket itself: it
// reads on, datagram after datagram, past every record it drops.
struct dtls_inbox {
  int relay_fd = -1;  // -1: none
  bool relay_drained = false;
  const uint8_t *incoming = nullptr;
  size_t incoming_length = 0;
  uint32_t floor = 0;  // the record floor the relay's datagrams are checked against
};
// A read-only BIO on inbox; NULL when the library failed.
BIO *dtls_inbox_bio(dtls_inbox *inbox) noexcept;
// A BIO method of the transport's own (either side may be NULL; flushing
// succeeds, other controls do nothing), made once per caller; and a BIO of
// it on data, NULL when the library failed.
BIO_METHOD *dtls_bio_method(const char *name, int (*write)(BIO *, const char *, int),
                            int (*read)(BIO *, char *, int)) noexcept;
BIO *dtls_bio_new(BIO_METHOD *method, void *data) noexcept;

struct dtls_session {
  dtls_server *owner = nullptr;
  int relay_fd = -1;  // the I/O thread's end of the pair
  int ssl_fd = -1;    // the SSL object's end; non-blocking
  // Where the SSL object's records go: ssl_fd during the handshake, the
  // server's UDP socket once connected (see dtls_session_write_to_peer).
  int out_fd = -1;
  // Once connected, the peer's datagram the I/O thread hands the SSL object
  // without the relay (see dtls_session_read_from_peer). Under lock.
  dtls_inbox inbox;
  bool reads_direct = false;  // set before the session is connected
  struct sockaddr_in local_addr {};
  uint32_t local_addr_len = 0;
  struct sockaddr_in peer_addr {};
  uint32_t peer_addr_len = 0;
  SSL *ssl = nullptr;
  BIO_ADDR *client_addr = nullptr;
  pthread_t handshake_thread{};
  bool handshake_joinable = false;  // I/O thread only
  std::mutex lock;                  // around every SSL call once connected
  std::atomic<int32_t> state{0};
  uint8_t cookie[20] = {};          // last HMAC result; the cookie is its head
  std::atomic<void *> context{nullptr};
  uint64_t created = 0;             // monotonic ns
  // When the peer's last authentic record was read (monotonic ns): set at
  // connection, then by the I/O thread, which alone reads it afterwards.
  std::atomic<uint64_t> heard_at{0};
  uint64_t hello_answered_at = 0;   // last HelloVerifyRequest sent for another hello; I/O thread only
  uint8_t hello_random[32] = {};    // of the ClientHello that opened it; I/O thread only
  // A handshake beside a session of its own address and port, or the
  // session such a handshake took the address from: stored under the
  // address's second key. I/O thread only.
  bool second = false;
  // Whether a session of its address stands before this handshake (see
  // server.cpp); under lock once its handshake has completed.
  std::atomic<int32_t> takeover{0};
  std::condition_variable turn;  // when takeover changes, under lock
  std::atomic<dtls_session_on_data_cb> on_data{nullptr};
  std::atomic<dtls_session_on_disconnect_cb> on_disconnect{nullptr};
  std::atomic<bool> released{false};  // the user called dtls_session_disconnect
  std::atomic<uint32_t> payload_max{0};  // set once connected
  uint32_t record_floor = 0;             // set before the session is connected (see dtls_record_floor)
  dtls_drop_count dropped;               // the peer's records that failed; I/O thread
  // What the I/O thread last took from the pair for the peer; while
  // held_length is not 0, a record the full UDP socket refused. I/O thread only.
  size_t held_length = 0;
  uint8_t held[DTLS_BUFFER_SIZE];
};

struct dtls_server {
  dtls_server_config server_config{};
  SSL_CTX *ssl_ctx = nullptr;
  int udp_sock = -1;
  int ctrl_socks[2] = {-1, -1};
  std::atomic<int32_t> state{0};
  ql_hashmap *sessions = nullptr;  // peer key -> dtls_session*
  std::mutex sessions_lock;        // taken before any session's lock
  ql_hashmap *psk_table = nullptr;
  pthread_t io_thread{};
  bool io_started = false;
  void *context = nullptr;
  dtls_server_on_listen_cb on_listen = nullptr;
  dtls_server_on_accept_cb on_accept = nullptr;
  std::atomic<bool> stopping{false};     // stop has begun: relay only, reap nothing
  std::atomic<uint32_t> handshakes{0};   // running handshake threads
  struct sockaddr_in local_addr {};      // the bound address, as getsockname gives it
  // Drawn at creation, never changed: each epoch's cookie key comes from it.
  uint8_t cookie_secret[DTLS_COOKIE_SECRET_SIZE] = {};
  // A connected session whose peer sent nothing authentic for this long
  // ends; tests shorten it.
  std::atomic<uint64_t> silence_limit_ns{DTLS_SERVER_SILENCE_LIMIT_NS};
  // Whether connected sessions leave their pairs for the UDP socket (see
  // dtls_session_write_to_peer); tests keep them on their relays.
  std::atomic<bool> direct_sessions{true};
  uint32_t preferred[DTLS_SERVER_MAX_PREFERRED] = {};  // network order; set before start
  size_t preferred_count = 0;
  // Penalized addresses: ignored until `until` (monotonic ns).
  struct hold_off {
    uint32_t address = 0;  // network order; 0: free
    uint32_t penalties = 0;
    uint64_t until = 0;
  };
  std::mutex hold_off_lock;
  hold_off held_off[DTLS_SERVER_HELD_OFF_ADDRESSES];
  // When each address's failed handshake was last logged, and how many
  // were not since; fixed in size, so many senders cannot grow it.
  struct failure_note {
    uint64_t address = 0;  // the peer's key: its address and port
    uint64_t at = 0;       // monotonic ns; 0: free
    uint64_t unlogged = 0;
  };
  std::mutex failure_lock;
  failure_note failures[DTLS_SERVER_FAILURE_ADDRESSES];
  failure_note failures_elsewhere;  // the addresses the table has no room for
  uint64_t refusal_line_at = 0;  // I/O thread only: the last line about a refused peer
  uint64_t refusals = 0;         // I/O thread only: refused since that line
};

struct dtls_client {
  dtls_client_config client_config{};
  // A new one for each attempt after the first, so that a relink leaves
  // from a new port: whoever learnt the last one (forging records to it)
  // has to find it again. Replaced only while no attempt runs.
  std::atomic<int> udp_sock{-1};
  uint64_t attempts = 0;  // started since create
  int ctrl_socks[2] = {-1, -1};
  SSL_CTX *ssl_ctx = nullptr;
  SSL *ssl = nullptr;  // under lock
  std::atomic<int32_t> state{0};
  struct sockaddr_in local_addr {};
  uint32_t local_addr_len = 0;
  struct sockaddr_in remote_addr {};
  uint32_t remote_addr_len = 0;
  uint64_t deadline = 0;  // monotonic ns; 0: none
  // errno of the socket's failed connect (no route to the server yet), 0
  // once it is connected; each attempt tries again first.
  std::atomic<int> route_error{0};
  // Whether the server answered the attempt that ended at its deadline.
  std::atomic<bool> answered{false};
  // Set by disconnect: ends the attempt in either phase. The library's
  // shutdown flag alone does not survive a handshake step.
  std::atomic<bool> closing{false};
  pthread_t io_thread{};
  bool io_started = false;
  std::mutex lock;
  char psk_identity[DTLS_PSK_IDENTITY_SIZE] = {};
  char psk_key[DTLS_PSK_KEY_SIZE] = {};
  std::atomic<void *> context{nullptr};
  std::atomic<dtls_client_on_connect_cb> on_connect{nullptr};
  std::atomic<dtls_client_on_disconnect_cb> on_disconnect{nullptr};
  std::atomic<dtls_client_on_data_cb> on_data{nullptr};
  std::atomic<uint32_t> payload_max{0};  // of the connection; 0 while there is none
  // The connection phase, on the I/O thread: what the SSL object reads (the
  // datagram just received and checked), the record floor of the
  // connection's cipher, and the server's records that failed.
  dtls_inbox inbox;
  uint32_t record_floor = 0;
  dtls_drop_count dropped;
};

// Context configuration of each side: version floor, mode and, on the
// server, the cookie exchange. False after logging the cause.
bool dtls_configure_server_context(SSL_CTX *ctx, const dtls_server_config *config, ql_hashmap **psk_table) noexcept;
bool dtls_configure_client_context(SSL_CTX *ctx, const dtls_client_config *config, char *identity,
                                   char *key) noexcept;
// Frees every entry and the table; NULL does nothing.
void dtls_psk_table_destroy(ql_hashmap *table) noexcept;

unsigned int psk_server_cb(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len);
unsigned int psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
                           unsigned char *psk, unsigned int max_psk_len);
int generate_cookie(SSL *ssl, unsigned char *cookie, unsigned int *cookie_len);
int verify_cookie(SSL *ssl, const unsigned char *cookie, unsigned int cookie_len);

// One server's cookie keys of the last epochs used, each derived and set up
// once: the I/O thread makes or checks a cookie for nearly every hello of a
// flood, and setting up an HMAC per cookie cost it many times the cookie
// itself, enough to let the flood fill the socket and crowd out real peers.
// One thread's own; not shared.
struct dtls_cookie_keys {
  EVP_MAC_CTX *mac[2] = {nullptr, nullptr};  // by epoch parity; keyed for that epoch
  uint64_t epoch[2] = {0, 0};
  dtls_cookie_keys() = default;
  dtls_cookie_keys(const dtls_cookie_keys &) = delete;
  dtls_cookie_keys &operator=(const dtls_cookie_keys &) = delete;
  ~dtls_cookie_keys();
};

// The cookie of a peer (20 bytes: the cookie is the first 16) under the
// server's key of one epoch, with keys set up for the server (NULL: set up
// for this cookie only). False when the library failed.
bool dtls_cookie_make(const dtls_server *server, const sockaddr_in &peer, uint64_t epoch, uint8_t out[20],
                      dtls_cookie_keys *keys = nullptr) noexcept;
// Whether cookie is the peer's cookie of the epoch of now_ns or the one
// before. Needs no state of the peer, so it serves peers without a session.
bool dtls_cookie_valid(const dtls_server *server, const sockaddr_in &peer, const uint8_t *cookie, size_t length,
                       uint64_t now_ns, dtls_cookie_keys *keys = nullptr) noexcept;
constexpr uint64_t dtls_cookie_epoch(uint64_t now_ns) noexcept { return now_ns / DTLS_COOKIE_EPOCH_NS; }

// Select bound of the server's I/O thread: the largest descriptor it
// watches, 0 for NULL.
int32_t dtls_get_max_fd(const dtls_server *server) noexcept;

// Whether a handshake begun at `created` has outlived its limit at `now`.
constexpr bool dtls_handshake_expired(uint64_t created, uint64_t now) noexcept {
  return created + DTLS_HANDSHAKE_LIMIT_NS < now;
}

// Whether a failed handshake of a peer (its key: address and port) is to
// be logged at now_ns; *unlogged receives how many of its failures went
// unlogged since its last line.
bool dtls_server_failure_due(dtls_server *server, uint64_t peer, uint64_t now_ns, uint64_t *unlogged) noexcept;

// The largest datagram that, as one record of the connection's cipher with
// header and protection, fits DTLS_BUFFER_SIZE: the far end's relay and
// reads take no more. Set on a connected SSL object by its one user.
uint32_t dtls_payload_max(SSL *ssl) noexcept;

// The shortest body a record of the connection's cipher can have once
// protected; 0 before a cipher is chosen. A shorter body in a protected
// epoch can only be forged, and the library takes some of those (shorter
// than the AEAD tag, or than the MAC) as fatal to the whole connection,
// though DTLS drops invalid records: such datagrams must never reach it.
uint32_t dtls_record_floor(SSL *ssl) noexcept;
// Why a datagram from a connected peer is to be dropped before the library
// sees it, or NULL when the library may read it: a datagram longer than any
// the peer sends, or one holding a protected record below floor.
const char *dtls_datagram_flaw(const uint8_t *data, size_t length, uint32_t floor) noexcept;

void dtls_note_dropped(dtls_drop_count &count, const char *tag, const sockaddr_in &peer, const char *why) noexcept;

// Room in a link's UDP socket for a peer's burst while its I/O thread is
// busy (the system's default held about a hundred records), past the
// system's ceiling when the process may.
inline constexpr int DTLS_SOCKET_RCVBUF = 1024 * 1024;
void dtls_make_room(int fd) noexcept;

// What a read or write of a session or client returns, from the library's
// result (ok, done, SSL_get_error): the bytes done, or -1 with errno EAGAIN
// when the library wants to write again (the record was dropped, not half
// sent: it may go again), and never EAGAIN for any other failure.
int64_t dtls_io_result(int ok, size_t done, int error) noexcept;

// One record of a connected SSL object into out (DTLS_BUFFER_SIZE bytes),
// read under lock: its length; 0 when the object waits for the next
// datagram; -1 when the connection ended: a close alert, or a failure
// after which the object must never be read again.
int64_t dtls_read_record(SSL *ssl, std::mutex &lock, uint8_t *out) noexcept;

// Sends the wake-up datagram into fd without waiting.
void dtls_send_wakeup(int fd) noexcept;
// Discards every datagram waiting on fd.
void dtls_drain(int fd) noexcept;

// From the moment a session is connected, its SSL object writes its records
// to the peer from the server's UDP socket, on the writing thread, instead
// of through its pair and the I/O thread: a relay hop and a wake-up of that
// thread less per record. Records are cut at DTLS_BUFFER_SIZE bytes, as the
// relay cut them. Handshake thread only, before the session is connected;
// false when the library failed (the session keeps its relay).
bool dtls_session_write_to_peer(dtls_session *session, int udp_sock) noexcept;

// Likewise, the SSL object reads what the I/O thread hands it in incoming
// instead of its pair, after what the pair still holds: a send and a
// receive less per record. Same conditions.
bool dtls_session_read_from_peer(dtls_session *session) noexcept;

// The close alert of dtls_session_disconnect without letting the session
// go: the server's stop sends it to sessions their users still hold.
void dtls_session_send_close(dtls_session *session) noexcept;
// Whether the caller is a server's I/O thread, the one that empties the
// session relays: it must never wait for room in one.
bool dtls_server_on_io_thread() noexcept;
