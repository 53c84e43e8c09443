// rsdp: the router's own discovery participant on its local network. It
// listens on the participant-discovery port of every served domain and on
// a unicast socket of its own, greets each new participant, reads its
// endpoint discovery reliably, and reports participants and endpoints to
// the routing core through two callbacks that lend their records.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "rtps/rtps.h"

struct rs;
struct ql_hashmap;
struct ql_arrayqueue;
struct rsdp;
struct rsdp_dpinfo;
struct rsdp_topicinfo;

// Each answers whether the routing core keeps what it was told: only that
// is kept for replays to peers.
using rsdp_on_dpinfo_fn = bool (*)(rsdp_dpinfo *info, void *user_data);
using rsdp_on_topicinfo_fn = bool (*)(rsdp_topicinfo *info, void *user_data);
// When the routing core last heard anything from a participant (monotonic
// ns, 0 when never): its user traffic, acknowledgements and heartbeats
// reach the core's sockets, not this participant's.
using rsdp_heard_fn = uint64_t (*)(const uint8_t *prefix, void *user_data);

inline constexpr uint32_t RSDP_DOMAIN_COUNT = 233;

// Reader state of one SEDP writer of a remote participant. Only what lies
// above the highest contiguous sequence number received is kept.
struct rsdp_edp_state {
  int64_t first_sn;
  int64_t last_sn;
  uint32_t hb_count;
  int64_t acked_sn;  // every sequence number up to it is received, dropped or irrelevant
  // Entry k: sequence number acked_sn + 1 + k: 0 missing, RSDP_RECEIVED, or
  // the rsdp_topicinfo* collecting its fragments.
  ql_arrayqueue *topicinfos;
  uint64_t ack_time;  // monotonic
  uint32_t ack_count;
};

// A window entry whose sample was received and reported (or dropped, or
// declared irrelevant by a GAP): nothing of it is kept.
inline constexpr uint64_t RSDP_RECEIVED = 1;

// A remote participant (also the layout of the router's own reports).
struct rsdp_dpinfo {
  rsdp *owner;
  uint16_t vendor_id;
  uint8_t participant_prefix[12];
  uint32_t domain_id;
  uint32_t src_address;  // host order
  uint16_t src_port;     // host order
  rtps_locator mm_locator;
  rtps_locator mu_locator;
  rtps_locator dm_locator;
  rtps_locator du_locator;
  // ns; an absent or invalid lease is held as RSDP_DEFAULT_LEASE_NS, a longer
  // one (infinite included) as RSDP_MAX_LEASE_NS.
  uint64_t participant_lease;
  uint64_t last_heard;  // monotonic
  rsdp_edp_state pub_state;
  rsdp_edp_state sub_state;
  uint64_t held_bytes;  // what its reader states hold, against its share of the budget
  uint32_t collecting;  // records collecting fragments in its two reader states
  bool budget_warned;   // the budget refused once; reported a single time
  bool edp_heard;       // one of its SEDP writers spoke to us: the greeting arrived
  bool recorded;        // the routing core keeps it: its announcements may be replayed
};

// One sample of an SEDP writer.
struct rsdp_topicinfo {
  int64_t seq;
  uint8_t complete;
  rsdp_dpinfo *owner_dpinfo;
  uint8_t ud;  // disposed or unregistered: only endpoint_guid is filled
  uint8_t endpoint_guid[16];
  char topic_name[256];
  char type_name[256];
  uint8_t reliable;
  ql_arrayqueue *fragments;  // entry f: rs_ref* of the DATA_FRAG carrying fragment f
  uint32_t fragment_count;
  uint32_t hbfrag_count;
  uint64_t touched;  // monotonic: made, or its latest new fragment stored
  // Lent while the sample is reported: the DATA submessage it came in, or
  // (wire_sample) the serialized sample its fragments made.
  const uint8_t *wire;
  uint32_t wire_len;
  uint8_t wire_sample;
};

struct rsdp {
  rs *owner;
  char address[64];
  uint8_t guid_prefix[12];
  ql_hashmap *dpinfos;
  int domain_sockets[RSDP_DOMAIN_COUNT];
  int unicast_socket;
  int epoll_fd;  // readiness of unicast_socket and domain_sockets
  pthread_t thread;
  std::atomic<uint8_t> running;
  std::atomic<uint8_t> started;  // also: the thread was created and must be joined
  rsdp_on_dpinfo_fn on_dpinfo;
  rsdp_on_topicinfo_fn on_topicinfo;
  void *user_data;
  // Asked, with user_data, before a record whose lease ran out here is
  // removed; NULL: the record's own last_heard decides alone.
  std::atomic<rsdp_heard_fn> heard;
  uint32_t interface_host;  // config interface_address, host order: the loop guard's source
  uint32_t netmask;         // host order; datagrams from outside the LAN's subnet are dropped (0: none)
  uint32_t address_host;    // `address`, host order
  uint16_t unicast_port;    // host order
  uint64_t held_bytes;      // sum of the participants' held_bytes, against RSDP_TOTAL_BUDGET
  bool full_warned;         // the participant limit was reported since the map last shrank
  int32_t rx_domain;        // domain of the discovery socket the datagram in hand came in on, -1: unicast
  // Participant records per domain; the last counts every domain id above 232.
  uint32_t domain_participants[RSDP_DOMAIN_COUNT + 1];
  uint64_t last_age_check;  // monotonic: incomplete samples were last checked for age
};

inline constexpr uint64_t RSDP_DEFAULT_LEASE_NS = 100000000000ULL;
inline constexpr uint64_t RSDP_MAX_LEASE_NS = 300000000000ULL;
// A participant's lease as announced, the one rule of the discovery
// participant and the intake: absent, invalid or not positive, the default
// of RTPS; longer than the cap, infinite included, the cap, so that a
// participant that vanished without a word is forgotten in the end.
uint64_t rsdp_lease_ns(const rtps_wiretime *t) noexcept;

// What the network can make the discovery participant hold. Participant
// records beyond the limit of their domain are not made; a sequence number
// more than RSDP_WINDOW above the highest contiguous one received, and
// fragment counts and sample sizes beyond theirs, are dropped (asked for
// again later); and what the reader states hold (window arrays, samples
// collecting fragments, stored fragments) counts against a budget whose
// exhaustion drops the submessage as an allocation failure would. Each
// participant may hold its fair share of the total (RSDP_TOTAL_BUDGET over
// the participants known, between RSDP_MIN_SHARE and
// RSDP_PARTICIPANT_BUDGET); one above it gives up its incomplete samples at
// the next check, and an incomplete sample that gets no new fragment for
// RSDP_INCOMPLETE_AGE_NS is given up.
inline constexpr uint64_t RSDP_MAX_PARTICIPANTS = 1024;
inline constexpr uint64_t RSDP_WINDOW = 1024;
inline constexpr uint32_t RSDP_MAX_SAMPLE_SIZE = 1 << 20;
inline constexpr uint32_t RSDP_MAX_FRAGMENTS = 4096;
inline constexpr uint64_t RSDP_PARTICIPANT_BUDGET = 8ULL << 20;
inline constexpr uint64_t RSDP_MIN_SHARE = 2ULL << 20;
inline constexpr uint64_t RSDP_TOTAL_BUDGET = 128ULL << 20;
inline constexpr uint64_t RSDP_INCOMPLETE_AGE_NS = 10000000000ULL;
inline constexpr uint64_t RSDP_AGE_CHECK_NS = 1000000000ULL;

// The new discovery participant, running, or NULL. The own participant of
// every served domain is reported through on_dpinfo before it returns.
rsdp *rsdp_create(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                  rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept;
// Stops the thread, multicasts the disposal of the own participants and
// frees everything. Accepts NULL.
void rsdp_destroy(rsdp *participant) noexcept;
// A participant counts as alive while anything comes from it, as its peers
// count it: the sweep keeps a record that heard says was heard within its
// lease. May be set while the thread runs.
void rsdp_set_heard(rsdp *participant, rsdp_heard_fn heard) noexcept;
// guid_prefix with byte 11 replaced by the domain id.
void rsdp_get_guidprefix(const rsdp *participant, uint8_t domain_id, uint8_t out[12]) noexcept;

// One received datagram as the receive thread hands it on: the loop guards,
// conversion to little-endian (in place) and the message handling. The
// entry point of the fuzz target.
void rsdp_process_datagram(rsdp *participant, uint32_t src_address, uint16_t src_port, uint8_t *data,
                           int64_t len) noexcept;
// One little-endian RTPS message.
void rsdp_process_traffic_rtps(rsdp *participant, uint32_t src_address, uint16_t src_port, const uint8_t *data,
                               int64_t len) noexcept;
// Removes the record from the map and frees it with its endpoint records. NULL does nothing.
void rsdp_dpinfo_destroy(rsdp_dpinfo *info) noexcept;
// A record collecting fragments is put at its sequence number's window
// entry; a complete one is reported once (the one place every endpoint
// sample is delivered), then freed, its sequence number counted as
// received. Takes ownership of the record in every case.
void rsdp_dpinfo_store_topicinfo(rsdp_dpinfo *info, uint32_t writer_id, int64_t seq, rsdp_topicinfo *topic,
                                 bool overwrite) noexcept;
// Releases the stored fragments and frees the record. NULL does nothing.
void rsdp_topicinfo_destroy(rsdp_topicinfo *topic) noexcept;
