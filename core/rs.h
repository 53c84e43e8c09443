// rs: the routing service, the one object of the routing core. It owns the
// configuration record, the router's GUID prefix, the maps of data spaces,
// participants and endpoints with their locks, the sockets on the local
// network and toward peer routers, the receiving threads, the event engine
// "ev_root", the discovery participant and the secure channel's server.
// Every other part of the routing core reaches shared state through it.
#pragma once

#include <pthread.h>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <span>

struct config;
struct event;
struct event_engine;
struct ql_hashmap;
struct gds_participant;
struct rsdp;
struct rsdp_replay;
struct dtls_server;
struct gds;
struct rs_ref;
struct rs_mesh;
struct rtps_read_context;
struct rtps_submessage_view;

inline constexpr uint32_t RS_DOMAIN_COUNT = 233;  // domain ids 0..232
inline constexpr uint32_t RS_EVENT_DEFERRED_CALL = 1;
// How long a starting worker has to report itself: long enough for a busy
// host (a starved process may wait seconds for a core), still a bound.
inline constexpr uint64_t RS_THREAD_START_LIMIT_NS = 5000000000ULL;
inline constexpr const char RS_MULTICAST_GROUP[] = "239.255.0.1";
inline constexpr uint16_t RS_LOCAL_TX_PORT = 7299;
// The endpoint socket's receive buffer asked for (the kernel doubles it):
// sixteen reliable writers' windows of about 500 kB each, and the bursts of
// a site of hundreds of participants starting or leaving, which arrive
// from every peer of a mesh at once. A small datagram takes 1.3-2 kB of it
// in the kernel: 128 MB holds 60,000 or more, about a second of the
// busiest bursts seen in a mesh of four (up to 75,000 datagrams a second,
// 83 MB waiting), the longest a busy host kept the reading thread away.
// Only a burst that waits fills it.
inline constexpr int RS_ENDPOINT_RCVBUF = 64 * 1024 * 1024;

// Routing-core log tags: padded to five columns inside their colour codes.
#define RS_TAG "\033[36mRS   \033[0m "
#define GDS_TAG "\033[33mGDS  \033[0m "
#define RSDP_TAG "\033[32mRSDP \033[0m "

// A worker that must report itself started within RS_THREAD_START_LIMIT_NS. `started` and
// `running` are one-byte flags read without a lock: the worker sets
// `started` first thing and loops while `running` stays set.
struct thread_ctl {
  void *owner;  // also the thread's start argument
  pthread_t thread;
  uint8_t started;
  uint8_t running;
  pthread_mutex_t mutex;  // with cond: a transmit thread's sleep and wake-up
  pthread_cond_t cond;
  bool initialised;  // mutex and cond exist
  bool created;      // the thread exists and must be joined
};

// Lock order of the routing core, outermost first: a thread that holds one
// of these takes only those below it.
//   ev_root's run lock (every event handler and deferred free runs under it)
//   gds_lock
//   a data space's queue_lock
//   a data space's participant_map_lock
//   participant_lock
// Taken under any of those, never holding another of the routing core's:
// endpoint_lock, a data space's topic_lock and name_lock, tx.mutex,
// tx_limit_lock, the DTLS transport's own locks and the event engine's
// queue locks (posting and cancelling are allowed anywhere). The receiving
// threads' steps that need two of the first five in another order release
// the first before taking the second.
struct rs {
  ::config *config;  // owned; read-only once the service runs
  uint8_t guid_prefix[12];
  pthread_mutex_t gds_lock;  // recursive; gds_by_addr, gds_by_guidprefix
  ql_hashmap *gds_by_addr;
  ql_hashmap *gds_by_guidprefix;
  pthread_mutex_t participant_lock;  // recursive; participants
  ql_hashmap *participants;
  pthread_mutex_t endpoint_lock;  // recursive; the three endpoint maps
  ql_hashmap *topic_names;
  ql_hashmap *compression_stats;
  ql_hashmap *prio_levels;
  ql_hashmap *endpoints_by_prefix;  // under endpoint_lock: participant prefix -> entity ids in topic_names
  thread_ctl internal_rx;
  thread_ctl endpoint_rx;
  int sock_endpoint;
  int pm_tx;
  int pmm_rx[RS_DOMAIN_COUNT];
  int pum_rx[RS_DOMAIN_COUNT];
  int max_fd;  // the highest of the above; the receiving threads poll, so any number does
  pthread_mutex_t tx_limit_lock;  // tx_next_time
  std::atomic<uint64_t> tx_next_time;  // monotonic ns; read without the lock
  event_engine *ev_root;
  ::rsdp *rsdp;
  ::dtls_server *dtls_server;
  ::rsdp_replay *replay;
  ::rs_mesh *mesh;  // the map of routers and its trees (its own lock, taken last)  // the local network's latest announcements, for peers that (re)appear
  bool locks_ready;  // the three recursive mutexes were initialised
  uint32_t if_addr;       // interface address, host order
  uint64_t internal_key;  // the internal data space's network key
  std::atomic<bool> stopping;  // set as the teardown starts
  uint32_t unknown_peers;  // under gds_lock: data spaces made for senders no bridge names
  std::atomic<uint64_t> peer_silence_ns;  // an unknown peer silent this long is reclaimed; 0: the default
  std::atomic<uint64_t> refusal_logged_at;  // monotonic ns of the last refused unknown peer's line
  std::atomic<uint64_t> admission_logged_at;  // monotonic ns of the last refused admission's line
  std::atomic<uint64_t> admissions_unlogged;  // refused admissions since that line
  std::atomic<uint64_t> admission_limit_ns;   // tests shorten GDS_ADMISSION_LIMIT_NS; 0: the default
  std::atomic<uint32_t> unknown_participants;  // of peers no bridge names (under participant_lock)
  std::atomic<uint64_t> unknown_endpoints;     // in the topic tables of peers no bridge names
  std::atomic<uint64_t> unknown_kept_bytes;    // announcements kept for their participants (gds_keep_announcement)
  std::atomic<uint32_t> freed_participants;  // since the heap was last given back (gds_trim_heap)
  uint32_t freed_seen;  // freed_participants at the last gds_trim_heap, on "ev_root" only
  // Keys the values a plain peer must echo to prove it receives what is
  // sent to its address (gds_proof_token); random, for this run only.
  uint8_t proof_secret[32];
  // One of each per rs_stranger_kind (RS_STRANGER_KINDS, checked where it is used).
  std::atomic<uint64_t> stranger_line_at[12];   // monotonic ns of the last line of each kind (rs_stranger_line_due)
  std::atomic<uint64_t> stranger_unlogged[12];  // failures of that kind since
};

// Builds the service from a loaded configuration record and returns it
// running, or NULL. Takes ownership of the record: on failure it is freed
// together with everything built so far. NULL gives NULL without a line.
rs *rs_create(config *cfg) noexcept;
// Stops and frees everything; NULL does nothing.
void rs_destroy(rs *service) noexcept;

// The handler of "ev_root"; user_data is the service.
void event_processor(event *ev, void *user_data) noexcept;

// The participant of that GUID prefix, or NULL.
gds_participant *rs_get_participant(rs *service, const uint8_t *guid_prefix) noexcept;

// Frees ptr with fn 100 ms from now on "ev_root", once threads that found
// it in a map just before its removal are done with it; at once when the
// engine no longer runs.
void rs_defer_free(rs *service, void (*fn)(void *), void *ptr) noexcept;

// ---- priority levels ----
int32_t rs_get_prio_level_size(const rs *service) noexcept;
int32_t rs_get_prio_level_by_pattern(const rs *service, const char *topic_name) noexcept;
int32_t rs_get_prio_level_by_guid(rs *service, const uint8_t *guid) noexcept;
int32_t rs_select_prio_level(const rs *service) noexcept;
// The level a draw e in [0, 100] selects: levels from the last, by share.
int32_t rs_prio_level_for(const rs *service, double e) noexcept;

// ---- message domain and relayed announcements ----
// The DDS domain of a parsed message, or -1; above 232 means not served.
int32_t extract_domain(rs *service, const rtps_read_context *ctx) noexcept;
// The domain the locators of a message's participant announcement name, or
// -1: extract_domain's answer where neither participant is known.
int32_t rs_announced_domain(const rtps_read_context *ctx) noexcept;
// The participant announcement (the discovery writer's DATA) of a parsed
// message wherever it stands among the submessages, or NULL: Cyclone DDS
// packs other writers' submessages before and after it.
const rtps_submessage_view *rs_participant_announcement(const rtps_read_context &ctx) noexcept;
// Rewrites a participant announcement to point at this router's endpoint
// socket for domain d. *out_len holds out's capacity on entry.
bool rs_recreate_pdp(rs *service, int32_t domain, const uint8_t *src, size_t src_len, uint8_t *out,
                     size_t *out_len) noexcept;

// ---- routing decision and intake ----
void rs_schedule(rs *service, gds *src, gds *dst, const uint8_t *message, int64_t len) noexcept;
// As rs_schedule for the message ctx holds a successful full parse of: the
// parse travels with the copy and nothing parses the message again.
void rs_schedule_parsed(rs *service, gds *src, gds *dst, const rtps_read_context &ctx) noexcept;
int rs_process_traffic(rs *service, bool external, uint8_t *data, int64_t len, uint32_t addr,
                       uint16_t port) noexcept;
int rs_process_zrtps_traffic(rs *service, bool external, const uint8_t *data, int64_t len, uint32_t addr,
                             uint16_t port) noexcept;
int rs_process_rsmsg_traffic(rs *service, const uint8_t *data, int64_t len, uint32_t addr, uint16_t port) noexcept;
int rs_process_rtps_traffic(rs *service, bool external, const uint8_t *message, int64_t len, uint32_t addr,
                            uint16_t port) noexcept;
// The data space of the internal network, or NULL.
gds *rs_internal_gds(rs *service) noexcept;

// Network key of a data space: address << 32 | port, both host order.
inline uint64_t rs_network_key(uint32_t addr_host, uint16_t port_host) {
  return (static_cast<uint64_t>(addr_host) << 32) | port_host;
}

// Worker start protocol: sets owner, mutex, cond and running, creates the
// thread and waits up to RS_THREAD_START_LIMIT_NS for it to set `started`.
// 0 when started, -1 when the thread cannot be created, 1 when it did not
// report in time (the caller logs the thread's own fatal line). Logs
// nothing itself.
int rs_thread_start(thread_ctl *ctl, void *owner, void *(*body)(void *)) noexcept;
// The worker's first act: names its thread and sets `started`.
void rs_thread_mark_started(thread_ctl *ctl, const char *name) noexcept;
bool rs_thread_is_running(const thread_ctl *ctl) noexcept;
// Clears running under the mutex and joins a created thread; the mutex and
// condition stay, for a wake-up that found the worker just before, until
// rs_thread_release when the owner is freed.
void rs_thread_stop(thread_ctl *ctl) noexcept;
// The same for several: all are told first, then each is joined.
void rs_thread_stop_together(std::span<thread_ctl *const> ctls) noexcept;
void rs_thread_release(thread_ctl *ctl) noexcept;

// The GUID prefix for public address text, port and three unpredictable
// bytes (the system's random source at creation): a prefix cannot be found
// by sweeping the start times.
void rs_make_guid_prefix(uint8_t out[12], const char *public_address, uint16_t port,
                         const uint8_t noise[3]) noexcept;
// Fills out with n bytes of the system's random source; false when it fails.
bool rs_random_bytes(void *out, size_t n) noexcept;
// Registers container key types 6 (GUID prefix) and 7 (GUID).
void rs_register_key_types() noexcept;
uint64_t b12_hash(uint64_t key) noexcept;
bool b12_equals(uint64_t a, uint64_t b) noexcept;
int32_t b12_compare(uint64_t a, uint64_t b) noexcept;
uint64_t b16_hash(uint64_t key) noexcept;
bool b16_equals(uint64_t a, uint64_t b) noexcept;
int32_t b16_compare(uint64_t a, uint64_t b) noexcept;
