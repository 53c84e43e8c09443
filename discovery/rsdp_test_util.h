// Shared by the discovery tests: a configuration record and routing service
// shell to own a discovery participant, a recorder of its two callbacks
// (they run on "rsdp_thread"), and hand-made discovery messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/rs.h"
#include "discovery/rsdp.h"
#include "router/conf.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

namespace rsdp_test {

using rtps_test::builder;
using rtps_test::bytes;

inline constexpr uint8_t ROUTER_PREFIX[12] = {'R', 'S', 10, 77, 0, 2, 0x1c, 0x84, 0x12, 0x34, 0x56, 0xff};

// A routing service shell whose configuration serves the given domains on
// the interface address.
struct Owner {
  rs service{};
  Owner(const char *address, std::initializer_list<uint32_t> domains) {
    rs_register_key_types();
    service.config = config_copy_default(static_cast<config *>(calloc(1, sizeof(config))));
    strcpy(service.config->interface_address, address);
    for (uint32_t d : domains) service.config->domain_filter[d / 64] |= uint64_t{1} << (d % 64);
    service.pm_tx = -1;  // no local sending socket: nothing announced at start
  }
  ~Owner() { config_destroy(service.config); }
  Owner(const Owner &) = delete;
  Owner &operator=(const Owner &) = delete;
};

// Copies of every report, in order; safe from any thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rsdp_dpinfo> dpinfos;
  std::vector<rsdp_topicinfo> topics;  // owner_dpinfo is kept for comparison only
  std::vector<uint32_t> topic_domains;  // the owner's domain_id at the report

  // What the routing core would answer: whether it keeps the participant.
  bool keeps_participants = true;

  static bool on_dpinfo(rsdp_dpinfo *info, void *self) {
    auto *r = static_cast<Recorder *>(self);
    std::lock_guard lock(r->mutex);
    r->dpinfos.push_back(*info);
    r->changed.notify_all();
    return r->keeps_participants;
  }
  static bool on_topicinfo(rsdp_topicinfo *info, void *self) {
    auto *r = static_cast<Recorder *>(self);
    std::lock_guard lock(r->mutex);
    r->topics.push_back(*info);
    r->topics.back().fragments = nullptr;  // lent: never followed
    r->topic_domains.push_back(info->owner_dpinfo->domain_id);
    r->changed.notify_all();
    return true;
  }
  // Waits up to the timeout for pred (called under the lock) to hold.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool(Recorder &)> &pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  size_t topic_count() {
    std::lock_guard lock(mutex);
    return topics.size();
  }
  size_t dpinfo_count() {
    std::lock_guard lock(mutex);
    return dpinfos.size();
  }
};

inline uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// A participant announcement; an absent optional leaves its parameter out.
struct Spdp {
  const uint8_t *prefix = rtps_test::PREFIX;
  bool le = true;
  bool status = false;
  std::optional<uint32_t> mm_port = 7400;
  std::optional<uint32_t> mu_port = 7410;
  uint32_t mu_address = ipv4(127, 0, 0, 1);
  std::optional<uint32_t> dm_port;
  std::optional<uint32_t> du_port;
  std::optional<std::pair<int32_t, uint32_t>> lease = std::make_pair(20, 0u);

  bytes build() const {
    builder m;
    m.le = le;
    m.header(prefix);
    const size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, RTPS_ENTITYID_UNKNOWN, RTPS_ENTITYID_SPDP_WRITER, 1);
    bytes key(prefix, prefix + 12);
    key.insert(key.end(), {0, 0, 1, 0xc1});
    m.param(RTPS_PID_KEY_HASH, key);
    if (status) m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 0});
    m.sentinel();
    m.pl_header();
    if (mm_port) m.param_locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 1, *mm_port, ipv4(239, 255, 0, 1));
    if (mu_port) m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, *mu_port, mu_address);
    if (dm_port) m.param_locator(RTPS_PID_DEFAULT_MULTICAST_LOCATOR, 1, *dm_port, ipv4(239, 255, 0, 1));
    if (du_port) m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, *du_port, mu_address);
    if (lease) m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, lease->first, lease->second);
    m.sentinel();
    m.close(at);
    return m.b;
  }
};

inline bytes guid_of(const uint8_t *prefix, uint32_t entity) {
  bytes g(prefix, prefix + 12);
  g.insert(g.end(), {uint8_t(entity >> 24), uint8_t(entity >> 16), uint8_t(entity >> 8), uint8_t(entity)});
  return g;
}

// The serialized payload of an endpoint announcement (payload header
// included); filler adds a vendor parameter of that many bytes.
inline bytes endpoint_payload(const bytes &guid, const std::string &topic, const std::string &type,
                              size_t filler = 0, bool le = true) {
  builder m;
  m.le = le;
  m.pl_header();
  m.param(RTPS_PID_ENDPOINT_GUID, guid);
  m.param_string(RTPS_PID_TOPIC_NAME, topic);
  m.param_string(RTPS_PID_TYPE_NAME, type);
  m.u16(RTPS_PID_RELIABILITY).u16(12).u32(2).u32(0).u32(0);
  if (filler > 0) m.param(0x8000, bytes((filler + 3) & ~size_t{3}, 0x5e));
  m.sentinel();
  return m.b;
}

inline void sedp_data(builder &m, uint32_t writer, int64_t sn, const bytes &payload) {
  const size_t at = m.data_begin(RTPS_FLAG_D, writer + 5, writer, sn);  // reader id: xxxxxc7
  m.raw(payload.data(), payload.size());
  m.close(at);
}

inline void sedp_dispose(builder &m, uint32_t writer, int64_t sn, const bytes &guid) {
  const size_t at = m.data_begin(RTPS_FLAG_Q, writer + 5, writer, sn);
  m.param(RTPS_PID_KEY_HASH, guid);
  m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
  m.sentinel();
  m.close(at);
}

}  // namespace rsdp_test
