// rsdp: the router's own discovery participant on its local network. It
// listens on the participant-discovery port of every served domain and on
// a unicast socket of its own, greets each new participant, reads its
// endpoint discovery reliably, and reports participants and endpoints to
// the routing core through two callbacks that lend their records.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "rtps/rtps.h"

struct rs;
struct ql_hashmap;
struct ql_arrayqueue;
struct rsdp;
struct rsdp_dpinfo;
struct rsdp_topicinfo;

using rsdp_on_dpinfo_fn = void (*)(rsdp_dpinfo *info, void *user_data);
using rsdp_on_topicinfo_fn = void (*)(rsdp_topicinfo *info, void *user_data);

inline constexpr uint32_t RSDP_DOMAIN_COUNT = 233;

// Reader state of one SEDP writer of a remote participant.
struct rsdp_edp_state {
  int64_t first_sn;
  int64_t last_sn;
  uint32_t hb_count;
  ql_arrayqueue *topicinfos;  // entry n: rsdp_topicinfo* of sequence number n, or 0
  uint64_t ack_time;
  uint32_t ack_count;
};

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
  uint64_t participant_lease;  // ns; 0 when absent or infinite
  uint64_t last_heard;
  rsdp_edp_state pub_state;
  rsdp_edp_state sub_state;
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
};

struct rsdp {
  rs *owner;
  char address[64];
  uint8_t guid_prefix[12];
  ql_hashmap *dpinfos;
  int domain_sockets[RSDP_DOMAIN_COUNT];
  int unicast_socket;
  int max_fd;
  pthread_t thread;
  uint8_t running;
  uint8_t started;
  rsdp_on_dpinfo_fn on_dpinfo;
  rsdp_on_topicinfo_fn on_topicinfo;
  void *user_data;
};

// The new discovery participant, or NULL.
rsdp *rsdp_create(rs *owner, const char *address, const uint8_t *guid_prefix, rsdp_on_dpinfo_fn on_dpinfo,
                  rsdp_on_topicinfo_fn on_topicinfo, void *user_data) noexcept;
// Accepts NULL.
void rsdp_destroy(rsdp *participant) noexcept;
