// Test support for participants under churn: made-up prefixes, their
// announcements, peer data spaces and a consistency check of the maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_test_util.h"
#include "core/rs_private.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"

namespace churn_test {

// What the churn tests use, for a `using namespace churn_test;` there.
using core_test::ip;
using core_test::make_config;
using core_test::UdpPeer;
using core_test::wait_for;
using rtps_test::bytes;

inline constexpr uint64_t kLongLease = 3600000000000ULL;  // an hour, in ns

// The n-th made-up prefix of a test.
inline void prefix_of(uint8_t out[12], uint32_t n, uint8_t tag = 0xe0) {
  memset(out, tag, 12);
  memcpy(out + 8, &n, 4);
}

inline void guid_of(uint8_t out[16], const uint8_t *prefix, uint32_t entity) {
  memcpy(out, prefix, 12);
  out[12] = static_cast<uint8_t>(entity >> 24);
  out[13] = static_cast<uint8_t>(entity >> 16);
  out[14] = static_cast<uint8_t>(entity >> 8);
  out[15] = static_cast<uint8_t>(entity);
}

// A participant announcement of domain 0 with a lease of an hour, or of
// lease_s seconds; disposed, or not.
inline bytes spdp(const uint8_t *prefix, bool disposed, int32_t lease_s = 3600) {
  rtps_test::builder m;
  m.header(prefix);
  size_t at = m.data_begin(RTPS_FLAG_Q | RTPS_FLAG_D, 0, RTPS_ENTITYID_SPDP_WRITER, 1);
  if (disposed) m.param(RTPS_PID_STATUS_INFO, {0, 0, 0, 3});
  m.sentinel();
  m.pl_header();
  m.param_locator(RTPS_PID_METATRAFFIC_MULTICAST_LOCATOR, 1, 7400, 0xefff0001);
  m.param_locator(RTPS_PID_METATRAFFIC_UNICAST_LOCATOR, 1, 7410, 0x0a4d000b);
  m.param_locator(RTPS_PID_DEFAULT_MULTICAST_LOCATOR, 1, 7401, 0xefff0001);
  m.param_locator(RTPS_PID_DEFAULT_UNICAST_LOCATOR, 1, 7411, 0x0a4d000b);
  m.param_time(RTPS_PID_PARTICIPANT_LEASE_DURATION, lease_s, 0);
  m.sentinel();
  m.close(at);
  return m.b;
}

// An endpoint announcement of the prefix's endpoint entity on a topic, by
// the discovery writer announcing its kind, into m.
inline void sedp_endpoint(rtps_test::builder &m, const uint8_t *prefix, uint32_t entity, uint32_t announcer,
                          const std::string &topic) {
  size_t at = m.data_begin(RTPS_FLAG_D, 0, announcer, 1);
  m.pl_header();
  uint8_t guid[16];
  guid_of(guid, prefix, entity);
  m.param(RTPS_PID_ENDPOINT_GUID, bytes(guid, guid + 16));
  m.param_string(RTPS_PID_TOPIC_NAME, topic);
  m.param_string(RTPS_PID_TYPE_NAME, "T");
  m.sentinel();
  m.close(at);
}

// An endpoint announcement: a reader of the prefix on a topic.
inline bytes sedp_reader(const uint8_t *prefix, const std::string &topic) {
  rtps_test::builder m;
  m.header(prefix);
  sedp_endpoint(m, prefix, 0x00000107, RTPS_ENTITYID_SEDP_SUB_WRITER, topic);
  return m.b;
}

struct Churn : core_test::CoreNetns {
  int feed(const bytes &d, uint32_t addr, uint16_t port, bool external) {
    std::vector<uint8_t> copy(d);
    return rs_process_traffic(s, external, copy.data(), static_cast<int64_t>(copy.size()), addr, port);
  }
  // A peer router's data space, made as its first inter-router message would.
  gds *peer(uint32_t addr, uint16_t port) {
    return gds_create(s, GDS_TYPE_NON_SECURE, "", rs_network_key(addr, port), nullptr);
  }
  size_t participants() {
    pthread_mutex_lock(&s->participant_lock);
    size_t n = s->participants->size;
    pthread_mutex_unlock(&s->participant_lock);
    return n;
  }
  // Every participant of the service is in its data space's map and list,
  // and nothing else is.
  void expect_consistent(gds *g) {
    pthread_mutex_lock(&g->participant_map_lock);
    pthread_mutex_lock(&s->participant_lock);
    uint64_t mine = 0;
    ql_map_view *all = s->participants->value_set;
    ql_iterator it;
    all->iterator->init(&it, all);
    while (all->iterator->has_next(&it)) {
      auto *p = reinterpret_cast<gds_participant *>(all->iterator->next(&it));
      if (p->gds != g) continue;
      mine++;
      EXPECT_EQ(g->participant_map->get(g->participant_map, reinterpret_cast<uint64_t>(p->prefix)),
                reinterpret_cast<uint64_t>(p));
    }
    EXPECT_EQ(g->participant_map->size, mine);
    EXPECT_EQ(g->participant_list->size, mine);
    pthread_mutex_unlock(&s->participant_lock);
    pthread_mutex_unlock(&g->participant_map_lock);
  }
};

}  // namespace churn_test
