// gds: a data space, one network peer of the router: the local network
// ("INTERNAL"), a peer router over plain UDP, or one over DTLS. Each has its
// participants, per-domain topic tables, queues and transmit thread. The
// routing service owns them and keeps them in gds_by_addr (network key) and
// gds_by_guidprefix (peer router prefix).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "core/gds_kind.h"
#include "core/rs.h"
#include "core/rs_mesh.h"
#include "foundation/event/event.h"

struct config_bridge;
struct ql_hashmap;
struct ql_arraylist;
struct ql_arrayqueue;
struct rs_ref;

inline constexpr uint32_t GDS_STATE_INCOMPLETE = 1;
inline constexpr uint32_t GDS_STATE_COMPLETE = 2;

inline constexpr uint32_t GDS_EVENT_HELLO = 0x2000001;
inline constexpr uint32_t GDS_EVENT_LEASE = 0x2000002;
inline constexpr uint32_t GDS_EVENT_CONNECT = 0x2000004;
inline constexpr uint32_t GDS_EVENT_PASSPHRASE = 0x2000005;
inline constexpr uint32_t GDS_EVENT_RECLAIM = 0x2000006;  // every second: unknown peers gone silent, the map

// Any host that reaches the plain port can make a data space, and each costs
// a transmit thread and a copy of every local announcement: a fixed number
// of them at a time. One that has been silent (no inter-router message) for
// longer than every common participant lease has lost its participants
// already and is reclaimed.
inline constexpr uint32_t GDS_MAX_UNKNOWN_PEERS = 64;
inline constexpr uint64_t GDS_PEER_SILENCE_NS = 30000000000ULL;
// A peer the DTLS server accepted must be admitted by its passphrase within
// this time, or its link is ended: a routers asks at once and every second.
inline constexpr uint64_t GDS_ADMISSION_LIMIT_NS = 5000000000ULL;
// Lines about links ended for their passphrase: at most one a second.
inline constexpr uint64_t GDS_ADMISSION_LINE_NS = 1000000000ULL;
// An unknown peer is told of the local network at most once per this pause,
// however often it answers under a new prefix.
inline constexpr uint64_t GDS_REPLAY_PAUSE_NS = 2000000000ULL;
// A peer router takes a new prefix at each start: the latest few are kept.
inline constexpr uint32_t GDS_MAX_PREFIXES = 4;

// What a peer's participant's announcements keep at most (gds_keep_announcement).
inline constexpr uint32_t GDS_KEPT_ENDPOINTS = 16;
inline constexpr int64_t GDS_KEPT_MAX_LEN = 8192;
// Bytes of announcements kept for the participants of peers no bridge names,
// all of them together: strangers fill this, not the memory.
inline constexpr uint64_t GDS_MAX_UNKNOWN_KEPT_BYTES = 16ULL << 20;
inline constexpr uint64_t GDS_QUEUE_CAPACITY = 2048;
// Discovery traffic comes in bursts of many small messages (a site's
// participants each answering every new far one, at once: 30,000 toward
// the local network of one router in a mesh of four sites of 100): its
// queue takes up to this many while the messages past GDS_QUEUE_CAPACITY
// keep its bytes within GDS_BUILTIN_BURST_BYTES, so that it holds no more
// bytes than any other queue may.
inline constexpr uint64_t GDS_BUILTIN_QUEUE_CAPACITY = 65536;
inline constexpr uint64_t GDS_BUILTIN_BURST_BYTES = 16ULL << 20;
// A participant's level queue is made by the first message queued for it,
// this large, and doubles when full up to GDS_QUEUE_CAPACITY: thousands of
// participants cost next to nothing until traffic waits for them.
inline constexpr uint64_t GDS_QUEUE_FIRST_CAPACITY = 16;
// Participants of all the peers no bridge names, together: a stranger's
// announcements fill this, not the memory.
inline constexpr uint64_t GDS_MAX_UNKNOWN_PARTICIPANTS = 4096;
// And the endpoints they announce, together.
inline constexpr uint64_t GDS_MAX_UNKNOWN_ENDPOINTS = 16384;
inline constexpr uint32_t GDS_MAX_LEVELS = 10;
inline constexpr uint32_t GDS_TX_BATCH = 64;  // messages per pass toward a peer
// Local participants that get a unicast copy of one message at most (those
// that announced no multicast locator of its kind).
inline constexpr uint32_t GDS_MAX_UNICAST_COPIES = 64;
inline constexpr uint64_t GDS_TX_WAIT_NS = 15000000ULL;
// Participants one data space keeps at most; announcements past it are
// refused with a warning.
inline constexpr uint64_t GDS_MAX_PARTICIPANTS = 4096;
// The longest lease honoured: an announced longer one (up to 68 years) would
// keep a silent participant for as long.
inline constexpr uint64_t GDS_LEASE_CAP_NS = 300000000000ULL;
inline constexpr uint64_t GDS_REFUSED_LINE_NS = 1000000000ULL;
// An address that claims a plain link's router is asked to prove it at
// most once per pause: a peer that cannot echo (one that knows no proof)
// would otherwise answer each request with another claim, and the two
// routers would ping-pong at line rate. The last few addresses are kept;
// one that fell out is asked again at once.
inline constexpr uint64_t GDS_CHALLENGE_PAUSE_NS = 1000000000ULL;
inline constexpr uint32_t GDS_CHALLENGES_KEPT = 4;
// Participants freed before the heap's free pages are given back.
inline constexpr uint32_t GDS_TRIM_AFTER = 256;
inline constexpr uint64_t GDS_DROP_LINE_NS = 1000000000ULL;  // at most one drop line a second per data space

struct gds;

// Who the message a pass has in hand went to already: its first datagram
// (the group's, the addressed participant's, or the peer's), and the local
// participants that got their unicast copy, by GUID prefix. A pass that
// resumes a held message skips exactly these, however the participants
// changed since.
struct gds_sent_to {
  bool first;
  uint32_t copies;
  uint8_t prefixes[GDS_MAX_UNICAST_COPIES][12];
};

// A DDS participant reached through a data space.
struct gds_participant {
  ::gds *gds;
  uint8_t prefix[12];
  int32_t domain;
  uint32_t addr;  // host order: source of its announcement
  uint16_t port;
  uint16_t port_mm;
  uint16_t port_mu;  // unicast builtin traffic goes here
  uint16_t port_um;
  uint16_t port_uu;  // unicast user traffic goes here
  uint64_t lease;    // ns; written and read under the service's participant lock once listed
  std::atomic<uint64_t> last_seen;  // monotonic ns; moved by the intake
  uint32_t level_count;
  ql_arrayqueue *queues[GDS_MAX_LEVELS];  // made on first use, under its data space's queue_lock
  uint32_t serial;  // tells its lease timers from those of an earlier record of the prefix
  event_timer lease_timer;  // the pending one, under the service's participant lock
  // Learnt from a copy the tree did not name (let through while the map did
  // not place this router yet): it takes no participant over.
  bool relayed;
  // A peer's participant: its latest announcement and those of its first
  // endpoints, told again to another peer router that restarts (a hub's
  // spoke hears of the other spokes from the hub alone). Under the
  // service's participant lock.
  rs_ref *announced;
  rs_ref *endpoint_msgs[GDS_KEPT_ENDPOINTS];
  uint32_t endpoint_ids[GDS_KEPT_ENDPOINTS];
  // The router where its announcement entered the network of routers (this
  // one for a local participant): its readers are reached through the tree
  // toward it. Under the service's participant lock.
  uint8_t origin[12];
  // What its kept announcements count against rs::unknown_kept_bytes, given
  // back when the record is freed (the service outlives its participants).
  ::rs *kept_charged_to;
  uint64_t kept_charge;
};

// No multicast port of that kind but a unicast one: it never hears the
// group, so it gets its own copy of what goes there.
inline bool gds_takes_unicast_only(const gds_participant *p, bool builtin) noexcept {
  const uint16_t multicast = builtin ? p->port_mm : p->port_um;
  const uint16_t unicast = builtin ? p->port_mu : p->port_uu;
  return multicast == 0 && unicast != 0;
}

inline bool gds_unicast_only(const gds_participant *p) noexcept {
  return gds_takes_unicast_only(p, true) || gds_takes_unicast_only(p, false);
}

struct gds {
  ::rs *rs;
  uint8_t remote_prefix[12];  // under name_lock
  uint8_t replayed_to[12];    // the peer router prefix last told of the local network (its receiving thread's)
  uint64_t replayed_at;       // monotonic ns of that replay (its receiving thread's)
  char name[256];             // under name_lock: rewritten by hellos while others print it
  std::atomic<uint32_t> state;
  uint32_t type;
  const config_bridge *bridge;  // a secure bridge's (client side) only
  std::atomic<uint32_t> addr;   // host order, peers only; re-keying moves it
  std::atomic<uint16_t> port;
  const char *passphrase;  // a secure bridge's, else NULL
  std::atomic<void *> dtls;  // dtls_client (with bridge) or dtls_session
  std::atomic<uint64_t> heard_at;  // a secure bridge's: monotonic ns of the peer's last answer
  // Set under gds_lock when gds_destroy unlinks it: a thread that found it
  // just before must not enter it in a map again.
  std::atomic<bool> unlinked;
  bool unknown_peer;  // made for a sender no bridge names: counted and reclaimed
  uint64_t configured_key;  // a configured bridge's: the network key the configuration names, else 0
  std::atomic<uint64_t> rsmsg_at;  // monotonic ns of its last inter-router message, 0 before the first
  std::atomic<uint64_t> last_heard;  // monotonic ns of its last inter-router message
  uint64_t created_at;               // monotonic ns
  uint8_t *prefix_keys[GDS_MAX_PREFIXES];  // under gds_lock: its keys in gds_by_guidprefix
  uint32_t prefix_next;  // the next slot, holding the oldest key once all are used
  // Set by a denial: the request timer may be running on the event thread
  // just then and re-arm itself after the cancel, so it must also see this.
  std::atomic<bool> passphrase_denied;
  thread_ctl tx;
  // Their order among the service's locks is written at struct rs.
  pthread_mutex_t name_lock;
  pthread_mutex_t participant_map_lock;  // recursive
  ql_hashmap *participant_map;           // prefix -> gds_participant*
  ql_arraylist *participant_list;        // creation order, walked round-robin
  // The listed participants that take some traffic only at their unicast
  // port (gds_unicast_only), in the list's order: the local network's
  // unicast copies read these instead of every participant per message.
  // Under participant_map_lock; NULL after it could not grow, when the
  // whole list is read instead.
  ql_arraylist *unicast_only;
  uint16_t rr_index;
  pthread_mutex_t topic_lock;  // recursive
  ql_hashmap *topic_tables[RS_DOMAIN_COUNT];
  ql_hashmap *endpoint_index;  // under topic_lock: participant prefix -> its entries in the tables
  uint64_t endpoints;          // under topic_lock: entries in the tables
  pthread_mutex_t queue_lock;
  ql_arrayqueue *builtin_queue;  // grown as a burst needs, up to GDS_BUILTIN_QUEUE_CAPACITY
  uint64_t builtin_bytes;        // under queue_lock: the bytes builtin_queue holds
  ql_arrayqueue *default_queue;  // level 0 of the messages without a destination
  ql_arrayqueue *default_levels[GDS_MAX_LEVELS];  // the levels above it, made and grown as used; [0] unused
  // Under queue_lock: the fair share of the link between the priority
  // levels. Messages queued per level, each level's start tag (its bytes
  // sent, scaled by the inverse of its share) and the tag last served.
  uint32_t level_queued[GDS_MAX_LEVELS];
  double level_tag[GDS_MAX_LEVELS];
  double level_clock;
  bool locks_ready;
  // A wake-up that came while the thread was flushing (under tx.mutex), and
  // whether the last pass ended with messages still queued (with flushing).
  bool tx_pending;
  bool tx_backlog;
  // A pass never waits for a full socket or relay: the message it could
  // not send stays here, with who it went to already, and the next pass
  // starts with it (with flushing). tx_blocked says the last pass stopped
  // there: the transmit thread waits for room and tries again, and
  // receiving threads leave the data space to it.
  rs_ref *tx_held;
  gds_sent_to tx_sent;
  std::atomic<bool> tx_blocked;
  // gds_discard_queued emptied the queues the held message came from: the
  // next pass to start drops it (one was running then, and owned it).
  std::atomic<bool> tx_held_stale;
  // A receiving thread found a pass running and left its message to it:
  // that pass's thread wakes the transmit thread when it ends.
  std::atomic<bool> kick_missed;
  // The queue last added to is half full: a receiving thread in a burst
  // sends too rather than leave the transmit thread to fall further behind.
  std::atomic<bool> tx_behind;
  std::atomic<uint64_t> dropped;       // messages a full queue refused
  std::atomic<uint64_t> drop_line_at;  // monotonic ns of the last drop line
  std::atomic<uint64_t> oversize;          // datagrams over a secure link's records, not sent
  std::atomic<uint64_t> oversize_line_at;  // monotonic ns of the last such line
  uint64_t refused;          // under participant_map_lock: participants refused at the bound
  uint64_t refused_line_at;  // under participant_map_lock: monotonic ns of the last such line
  // Held by whichever thread runs a pass: the transmit thread, or without a
  // limit a receiving thread that found no pass running (gds_tx_kick).
  std::atomic<bool> flushing;
  // Another link to the same peer router carries the traffic (one path per
  // pair of routers): this one is offered nothing, and what comes over it
  // belongs to that link, by its network key (gds_choose_link).
  std::atomic<bool> standby;
  std::atomic<uint64_t> chosen_key;
  // Threads that found it under gds_lock and still use it (gds_hold): its
  // deferred free waits for them, however long a busy host holds them up.
  std::atomic<uint32_t> holds;
  // A plain link's proof of address: the network key at which its peer
  // echoed what was sent there (0: not yet; gds_is_proven), and the latest
  // challenge the peer sent us, echoed in everything sent to it.
  std::atomic<uint64_t> proven_key;
  std::atomic<uint64_t> echo_words[2];
  // Addresses lately asked to prove that they are this link's peer, and
  // when (gds_challenge): each at most once per GDS_CHALLENGE_PAUSE_NS.
  std::atomic<uint64_t> challenged_key[GDS_CHALLENGES_KEPT];
  std::atomic<uint64_t> challenged_at[GDS_CHALLENGES_KEPT];
  std::atomic<uint32_t> challenged_next;
  // Sent the whole map since it last became a live link we learn from
  // (gds_map_tick): what either end knew before then reaches the other at
  // once, not at each router's next refresh.
  std::atomic<bool> map_shared;
};

// ---- data spaces and participants ----

// Whether b is the next run of a's peer router: a restarted secure peer
// comes back over a new link from its address while its old one lingers,
// silent since, and what it announces moves with it. Secure links only:
// anybody can send a plain datagram from any address, and a plain peer that
// restarts keeps its link (its address and port). Two routers behind one
// address that both still speak are two routers.
inline bool gds_same_peer_host(const gds *a, const gds *b) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  return a != b && a->type == secure && b->type == secure && a->addr.load() == b->addr.load() &&
         a->last_heard.load() < b->created_at;
}

// Whether a peer's traffic may go on to another peer. What came over a
// secure link goes to secure peers and to the plain peers the configuration
// names, never to one that only said hello; what such a stranger sends
// reaches no secure peer. A configured plain bridge is the operator's
// choice, both ways.
inline bool gds_may_relay(const gds *from, const gds *to) {
  constexpr auto secure = static_cast<uint32_t>(GDS_TYPE_SECURE);
  if (from->type == secure) return to->type == secure || !to->unknown_peer;
  return !from->unknown_peer || to->type != secure;
}

// The data space of that key or prefix (existing, unchanged) or a new one,
// or NULL after a fatal line.
gds *gds_create(rs *service, int32_t type, const char *name, uint64_t key, const uint8_t *remote_prefix) noexcept;
// The data space of a configured bridge (existing, unchanged, or new), or NULL.
gds *gds_create_from_bridge(rs *service, const config_bridge *bridge) noexcept;
// The plain data space of a peer first met by its inter-router message, as
// gds_create but held (gds_unhold when done); NULL also when
// GDS_MAX_UNKNOWN_PEERS of them exist (warn line).
gds *gds_create_unknown_peer(rs *service, uint64_t key, const uint8_t *remote_prefix) noexcept;
// Enters prefix in gds_by_guidprefix for the data space unless the prefix is
// there already; it keeps its latest GDS_MAX_PREFIXES. The caller holds gds_lock.
void gds_map_prefix(gds *space, const uint8_t *prefix) noexcept;
// Destroys the unknown peers silent for longer than the silence time, and
// ends the links of accepted secure peers not admitted within
// GDS_ADMISSION_LIMIT_NS.
void gds_reclaim_silent(rs *service) noexcept;
// Whether a line about a refused admission may be written now (at most one
// every GDS_ADMISSION_LINE_NS); *skipped gets how many were not since.
bool gds_admission_line_due(rs *service, uint64_t *skipped) noexcept;
// After many participants were freed and none since the last call, gives
// the heap's free pages back to the system; for a once-a-second timer on
// "ev_root" (it walks the whole heap).
void gds_trim_heap(rs *service) noexcept;
// Unlinks it from every map, stops its thread, removes its participants and
// frees it 100 ms later on "ev_root". NULL is ignored.
void gds_destroy(gds *space) noexcept;
void gds_delayed_free(void *space) noexcept;
// Keeps the record of a data space found under gds_lock or participant_lock
// (held by the caller; gds_destroy takes both before it posts the free) from
// its deferred free until gds_unhold; false, and no hold, once unlinked.
bool gds_hold(gds *space) noexcept;
void gds_unhold(gds *space) noexcept;
// Of the complete links to the peer router that sent prefix (a router
// bridged to this one while it names this one too holds two), picks the one
// that carries the traffic; the others become standby, and the participants
// they learnt go over to it (never from a secure link to a plain one). From
// an inter-router message's intake, without locks held.
void gds_choose_link(gds *space, const uint8_t *prefix) noexcept;
// The held link a standby one's traffic belongs to, or NULL (gds_unhold it).
gds *gds_chosen_link(gds *standby) noexcept;
// Re-keys a peer data space; the caller holds gds_lock.
void gds_update_netaddr(gds *space, uint32_t addr, uint16_t port) noexcept;
gds_participant *gds_add_participant(gds *space, const uint8_t *prefix, int32_t domain, uint32_t addr, uint16_t port,
                                     uint16_t port_mm, uint16_t port_mu, uint16_t port_um, uint16_t port_uu,
                                     uint64_t lease, bool relayed = false, const uint8_t *origin = nullptr) noexcept;
gds_participant *gds_get_participant(gds *space, const uint8_t *prefix) noexcept;
// Keeps msg (a reference of its own) as the latest announcement of the
// participant of prefix in data space space: its own for entity 0, else
// that endpoint's; msg NULL forgets that endpoint's. Nothing when the
// participant is not space's, or msg is longer than GDS_KEPT_MAX_LEN.
void gds_keep_announcement(gds *space, const uint8_t *prefix, uint32_t entity, rs_ref *msg) noexcept;
// The origin router of the participant of prefix, into out; false when it
// is known nowhere.
bool gds_origin_of(rs *service, const uint8_t *prefix, uint8_t out[12]) noexcept;
// A map message from peer `by` (len bytes of body): learnt only from a link
// we learn from, and a newer entry passed on once to the other peers. One
// that asks (RSMSG_MAP_ASKS) is answered with the whole map.
void gds_on_map(gds *by, const uint8_t *body, uint32_t len) noexcept;
// Sends the own map entry to every complete peer when its live links
// changed or a refresh is due, the whole map (asking for the peer's) over
// each link that became a live one we learn from, and ages the map out.
// From the periodic event and after inter-router messages.
void gds_map_tick(rs *service) noexcept;
// Whether a peer link was heard from within RS_MESH_LIVE_NS of now.
bool gds_link_live(const gds *space, uint64_t now) noexcept;
// Whether what this link tells is learnt (rs_mesh_learns_from): a secure
// link, or a configured plain bridge proven at its address.
bool gds_learns_from(const gds *space) noexcept;

// ---- proof of address ----
// A plain datagram's source is anybody's to write. A peer proves that it
// receives at its address by echoing a value sent there that nobody else
// saw: every plain inter-router message carries, after the length its
// header states, a trailer of GDS_PROOF_MAGIC, the sender's challenge for
// the address it is sent to, and the echo of the latest challenge it got
// from the receiver. A router that knows no trailer ignores it (it reads a
// message up to its length) and sends none: its links are never proven.
inline constexpr uint8_t GDS_PROOF_MAGIC[4] = {'V', 'Z', 'P', '1'};
inline constexpr size_t GDS_PROOF_TOKEN_LEN = 16;
inline constexpr size_t GDS_PROOF_LEN = sizeof GDS_PROOF_MAGIC + 2 * GDS_PROOF_TOKEN_LEN;

struct gds_proof {
  bool present = false;
  uint8_t challenge[GDS_PROOF_TOKEN_LEN] = {};
  uint8_t echo[GDS_PROOF_TOKEN_LEN] = {};
};

// The trailer of a decompressed message of n bytes (header checked), if any.
gds_proof gds_read_proof(const uint8_t *msg, int64_t n) noexcept;
// This router's challenge for network key: keyed by the service's secret,
// so that only a host that receives at that address learns it.
void gds_proof_token(const rs *service, uint64_t key, uint8_t out[GDS_PROOF_TOKEN_LEN]) noexcept;
// Whether a message from network key echoes this router's challenge for it.
bool gds_proof_holds(const rs *service, const gds_proof &proof, uint64_t key) noexcept;
// Whether a plain link's peer proved the address the link is at now.
bool gds_is_proven(const gds *space) noexcept;
// Keeps the peer's challenge, to be echoed from now on.
void gds_keep_challenge(gds *space, const gds_proof &proof) noexcept;
// Appends the trailer for a message of len bytes sent over space's link to
// network key; the new length. echo: what it echoes instead of the link's
// kept challenge, or NULL.
size_t gds_append_proof(const gds *space, uint8_t *msg, size_t len, uint64_t key, const uint8_t *echo) noexcept;
// Asks addr:port, which claims to be space's peer, to prove it: a hello
// request sent there (never over the link's own address), unless it was
// asked within the pause.
void gds_challenge(gds *space, uint32_t addr, uint16_t port) noexcept;
// Answers a hello request that changes nothing (its sender proved nothing)
// with the echo of the challenge the request carried, kept nowhere: the
// answer goes over the link, to its peer, which may be asking from a new
// port behind a NAT whose other end this router challenged.
void gds_answer_hello(gds *space, const gds_proof &request) noexcept;
void gds_remove_participant(gds *space, const uint8_t *prefix) noexcept;
void gds_participant_delayed_free(void *participant) noexcept;
// The lease timer of a participant (GDS_EVENT_LEASE): re-armed while it is
// heard of, else the participant is removed.
void gds_participant_lease_check(rs *service, const event *ev) noexcept;
uint32_t gds_get_addr(gds *space) noexcept;
uint16_t gds_get_port(gds *space) noexcept;
// A whole copy of the name, safe while hellos rename the data space.
void gds_get_name(gds *space, char out[256]) noexcept;
bool gds_set_name(gds *space, const char *name) noexcept;  // true when the name changed

// ---- topic tables ----

bool gds_add_topic(gds *space, int32_t domain, const uint8_t *guid, const char *topic_name,
                   const char *type_name) noexcept;
bool gds_remove_topic(gds *space, int32_t domain, const uint8_t *guid) noexcept;
bool gds_has_topic_reader(gds *space, int32_t domain, const char *topic_name) noexcept;
// The participant prefixes of the readers of a topic in a data space's
// table, up to max into out; their count, all of them.
uint32_t gds_topic_readers(gds *space, int32_t domain, const char *topic_name, uint8_t (*out)[12],
                           uint32_t max) noexcept;
// The removal of participants: their endpoints leave this data space's
// tables (each logged as removed), and the service's per-endpoint maps (their keys and names are
// handed to defer, to be freed later). Each lock is taken once for all.
void gds_forget_table_endpoints(gds *space, std::span<const uint8_t *const> prefixes) noexcept;
// Moves a participant's endpoints from one data space's tables to
// another's, when the participant is taken over; nothing is logged and the
// service's per-endpoint maps stay.
void gds_move_table_endpoints(gds *from, gds *to, const uint8_t *prefix) noexcept;
void gds_forget_endpoints(rs *service, std::span<const uint8_t *const> prefixes, void (*defer)(void *ctx, void *ptr),
                          void *ctx) noexcept;
// Frees a data space's topic tables and their index.
void gds_release_topics(gds *space) noexcept;
// Frees an index by GUID prefix (its keys, lists and, when asked, their elements).
void gds_release_index(ql_hashmap *index, bool free_elements) noexcept;

// ---- queues and transmit ----

bool gds_enqueue_message(gds *space, rs_ref *ref, int32_t level) noexcept;
rs_ref *gds_dequeue_message(gds *space, uint32_t start_level, bool escalate) noexcept;
// The next message toward a peer: builtin ones first, then the loaded
// priority level furthest behind its share of the bytes sent, so that
// each loaded level gets its share and an idle level's share goes to the
// others.
rs_ref *gds_dequeue_shared(gds *space) noexcept;
// Releases every message queued for a peer, its participants' too, and
// the one a pass holds for it (a pass running now drops it when it ends,
// or the next one); the count released at once.
uint64_t gds_discard_queued(gds *space) noexcept;
void *gds_tx_thread_run(void *space);
void gds_tx_thread_wakeup(gds *space) noexcept;
// After queuing for a data space: without a transmit limit, on a receiving
// thread, with no pass running and the link not found full, runs one pass
// on the calling thread (a thread hop less per message), which never waits;
// otherwise, or when that pass leaves messages queued, wakes the transmit
// thread, the one thread that waits for room on a full link.
void gds_tx_kick(gds *space) noexcept;
int64_t gds_flush(gds *space, uint64_t budget_bits) noexcept;
int64_t gds_flush_w_tx_limit(gds *space, uint64_t tx_limit) noexcept;
int64_t gds_send_w_addr(gds *space, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept;
int64_t gds_send(gds *space, const uint8_t *data, int64_t len) noexcept;
// What one peer passes on to another carries a mark: an INFO_SRC right
// after the header that repeats the header's own version, vendor and prefix
// (a no-op for any RTPS reader), its reserved word GDS_RELAY_MARK with the
// count of routers that passed it on in its low byte, then a PAD (which
// every RTPS reader skips) naming the router where the message entered the
// network of routers: the root of the tree it follows. A receiving router
// takes it only from its parent in that tree and passes it on while the
// count is below the bound (rs_mesh_eligible). A message with no room left
// for the mark goes to no further peer: unmarked it would read as the
// sender's own, hop 0.
inline constexpr uint32_t GDS_RELAY_MARK = 0x565a5200U;  // "VZR" and the count
inline constexpr uint8_t GDS_RELAY_ORIGIN[4] = {'V', 'Z', 'R', 'O'};
inline constexpr size_t GDS_RELAY_MARK_LEN = 24 + 4 + 16;
// The routers that passed msg on (its mark's count), 0 when it is not marked.
uint32_t gds_relay_hops(const uint8_t *msg, size_t len) noexcept;
inline bool gds_is_relayed(const uint8_t *msg, size_t len) noexcept { return gds_relay_hops(msg, len) != 0; }
// The origin router a marked msg names, or NULL when it is not marked.
const uint8_t *gds_relay_origin(const uint8_t *msg, size_t len) noexcept;
// Writes msg into out (cap bytes) marked as passed on once more: a mark
// naming origin added with a count of 1, or its count raised and origin
// written in. Its length, or 0 when msg is no RTPS message or would not fit
// a datagram.
size_t gds_mark_relayed(const uint8_t *msg, size_t len, const uint8_t origin[12], uint8_t *out, size_t cap) noexcept;

// ---- inter-router messages and timers ----

inline constexpr uint8_t VIDEREZEDU_MAGIC[6] = {'K', 'E', 'L', 'D', 'R', 'A'};
// An RTPS message compressed toward a peer: the magic, then its LZ4 block.
inline constexpr uint8_t GDS_ZRTPS_MAGIC[5] = {'Z', 'R', 'T', 'P', 'S'};
inline constexpr uint8_t RSMSG_VERSION = 2;
inline constexpr uint8_t RSMSG_TYPE_HELLO_REQ = 1;
inline constexpr uint8_t RSMSG_TYPE_HELLO_RES = 2;
inline constexpr uint8_t RSMSG_TYPE_PASSPHRASE_REQ = 3;
inline constexpr uint8_t RSMSG_TYPE_PASSPHRASE_RES = 4;
inline constexpr uint8_t RSMSG_TYPE_LEAVE = 5;
// One router's entry of the map (rs_mesh_entry_write after the header):
// sent by it when its links change and every RS_MESH_REFRESH_NS, passed on
// once by every router that learns it. A type a router that knows none
// above 5 reads and ignores.
inline constexpr uint8_t RSMSG_TYPE_MAP = 7;
// A map message's body is the entry, then one byte: RSMSG_MAP_ASKS when the
// sender has just started to learn from this link and asks for the
// receiver's whole map (on the first of the entries it sends then), else 0.
inline constexpr uint8_t RSMSG_MAP_ASKS = 1;
inline constexpr uint16_t RSMSG_HEADER_LEN = 17;
inline constexpr uint16_t RSMSG_NAME_LEN = 273;
inline constexpr uint16_t RSMSG_PASSPHRASE_REQ_LEN = 49;
inline constexpr uint16_t RSMSG_PASSPHRASE_RES_LEN = 18;
inline constexpr uint8_t RSMSG_RESULT_ACCEPTED = 1;
inline constexpr uint8_t RSMSG_RESULT_DENIED = 2;

// Builds a message of the given type into msg (at least 273 bytes) for this
// router and data space; returns its length.
uint16_t gds_build_rsmsg(const gds *space, uint8_t type, uint8_t result, uint8_t *msg) noexcept;
int64_t gds_send_rsmsg_w_addr(gds *space, const uint8_t *msg, uint32_t addr, uint16_t port) noexcept;
// Over the link, its proof trailer echoing echo (GDS_PROOF_TOKEN_LEN bytes; NULL: the kept challenge).
int64_t gds_send_rsmsg_echoing(gds *space, const uint8_t *msg, const uint8_t *echo) noexcept;
// 0 for the internal data space, which gets no inter-router messages.
int64_t gds_send_rsmsg(gds *space, const uint8_t *msg) noexcept;
// msg holds len decompressed bytes in a writable buffer of at least 273 bytes.
void gds_on_rsmsg(gds *space, uint8_t *msg, int64_t len) noexcept;
// Timer events 0x2000000..0x2FFFFFF of the data spaces.
void gds_event_processor(event *ev, rs *service) noexcept;
