// Test support for the routing core: a namespace with one LAN (eth0,
// 10.77.0.2/24), configuration records as the loader builds them, a UDP
// peer that stands in for another router, and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/gds.h"
#include "core/rs.h"
#include "core/rs_private.h"
#include "foundation/arch/arch.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "router/conf.h"
#include "rtps/rtps.h"
#include "rtps/rtps_test_util.h"
#include "tests/netns/netns.h"
#include "tests/support/lan_config.h"
#include "tests/support/log_capture.h"

namespace core_test {

inline constexpr uint32_t kIfAddr = 0x0A4D0002;  // 10.77.0.2

// GUID prefixes of participants the tests make up.
inline constexpr uint8_t P1[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr uint8_t P2[12] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
inline constexpr uint8_t P3[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

inline uint32_t ip(const char *text) {
  uint32_t a = 0;
  inet_pton(AF_INET, text, &a);
  return ntohl(a);
}

// Holds the endpoint's receiving thread before its next read while
// hold_receiver is set (as rs_stall_hook); receiver_held tells it waits.
inline std::atomic<bool> hold_receiver{false};
inline std::atomic<bool> receiver_held{false};

inline void hold_endpoint_reads(rs_stall_at at) {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (at != rs_stall_at::receive || strcmp(name, "rs_endpoint_rx") != 0) return;
  while (hold_receiver.load()) {
    receiver_held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Polls cond every millisecond for at most ms.
inline bool wait_for(const std::function<bool()> &cond, int ms = 2000) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Stops threads at one of the routing core's stall points (rs_stall) until
// released: held up there for as long as the test needs. Only threads that
// set Stall::here stop; one Stall at a time.
class Stall {
 public:
  static inline thread_local bool here = false;
  explicit Stall(rs_stall_at at) {
    at_ = static_cast<int>(at);
    reached_ = false;
    go_ = false;
    rs_stall_hook = hook;
  }
  ~Stall() {
    release();
    rs_stall_hook = nullptr;
  }
  Stall(const Stall &) = delete;
  Stall &operator=(const Stall &) = delete;
  bool reached() { return wait_for([] { return reached_.load(); }, 20000); }
  void release() { go_ = true; }

 private:
  static void hook(rs_stall_at where) {
    if (!here || static_cast<int>(where) != at_.load()) return;
    reached_ = true;
    while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static inline std::atomic<int> at_{-1};
  static inline std::atomic<bool> reached_{false};
  static inline std::atomic<bool> go_{false};
};

// A builtin writer's HEARTBEAT from a participant of prefix; count tells them apart.
inline rtps_test::bytes heartbeat_of(const uint8_t *prefix, uint32_t count) {
  rtps_test::builder m;
  m.header(prefix);
  m.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, count, count);
  return m.b;
}

// A participant announcement of domain 0 in the name of prefix.
inline rtps_test::bytes announcement_of(const uint8_t *prefix) {
  rtps_test::bytes m = rtps_test::spdp_message(true, false);
  for (size_t at = 0; at + 12 <= m.size(); at++)
    if (memcmp(m.data() + at, rtps_test::PREFIX, 12) == 0) memcpy(m.data() + at, prefix, 12);
  return m;
}

// LZ4 of plain, as routers compress what they send each other.
inline rtps_test::bytes lz4(const rtps_test::bytes &plain) {
  rtps_test::bytes out(LZ4_compressBound(static_cast<int>(plain.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char *>(plain.data()), reinterpret_cast<char *>(out.data()),
                                     static_cast<int>(plain.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline rtps_test::bytes with_magic(const char *magic, const rtps_test::bytes &body) {
  rtps_test::bytes d(magic, magic + strlen(magic));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// An inter-router message as a peer router builds it: the body is cut or
// padded with zeros to the total length stated.
inline rtps_test::bytes rsmsg(uint8_t type, const uint8_t *sender, std::span<const uint8_t> body, uint16_t total,
                              uint8_t version = RSMSG_VERSION) {
  rtps_test::bytes m(total, 0);
  m[0] = version;
  m[1] = type;
  m[2] = 1;
  m[3] = static_cast<uint8_t>(total & 0xFF);
  m[4] = static_cast<uint8_t>(total >> 8);
  memcpy(m.data() + 5, sender, 12);
  memcpy(m.data() + RSMSG_HEADER_LEN, body.data(), std::min<size_t>(body.size(), total - RSMSG_HEADER_LEN));
  return m;
}

inline rtps_test::bytes rsmsg(uint8_t type, const uint8_t *sender, std::string_view body, uint16_t total,
                              uint8_t version = RSMSG_VERSION) {
  return rsmsg(type, sender, std::span(reinterpret_cast<const uint8_t *>(body.data()), body.size()), total, version);
}

// m with the proof trailer a peer sends from addr:port: its own challenge,
// and (echoes) the one service s sent there, which proves it receives there.
inline rtps_test::bytes with_proof(rs *s, rtps_test::bytes m, uint32_t addr, uint16_t port, bool echoes = true) {
  const size_t at = m.size();
  m.resize(at + GDS_PROOF_LEN);
  memcpy(m.data() + at, GDS_PROOF_MAGIC, sizeof GDS_PROOF_MAGIC);
  memset(m.data() + at + sizeof GDS_PROOF_MAGIC, 0x5a, GDS_PROOF_TOKEN_LEN);
  if (echoes) gds_proof_token(s, rs_network_key(addr, port), m.data() + at + sizeof GDS_PROOF_MAGIC + GDS_PROOF_TOKEN_LEN);
  return m;
}

// An inter-router datagram: compressed behind the magic.
inline rtps_test::bytes keldra(const rtps_test::bytes &msg) {
  rtps_test::bytes d(VIDEREZEDU_MAGIC, VIDEREZEDU_MAGIC + sizeof VIDEREZEDU_MAGIC);
  const rtps_test::bytes packed = lz4(msg);
  d.insert(d.end(), packed.begin(), packed.end());
  return d;
}

// A record as the loader would build it for eth0; domains 0 and 1.
inline config *make_config(uint16_t non_secure_port = 7300) {
  return vz_test::lan_config("rs-test", 0x3, non_secure_port);
}

inline void add_bridge(config *c, const char *name, const char *addr, uint16_t port) {
  auto *b = static_cast<config_bridge *>(calloc(1, sizeof(config_bridge)));
  strcpy(b->name, name);
  strcpy(b->addr, addr);
  b->port = port;
  c->bridges->add(c->bridges, reinterpret_cast<uint64_t>(b));
}

// A UDP socket on the interface address: the far end of a peer data space.
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port, const char *group = nullptr, uint32_t iface = kIfAddr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = group != nullptr ? inet_addr(group) : htonl(iface);
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (group != nullptr) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = inet_addr(group);
      m.imr_interface.s_addr = htonl(iface);
      bound_ = bound_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;
  bool ok() const { return bound_; }
  int fd() const { return fd_; }

  // The next datagram within ms (empty when none came), with its source.
  std::vector<uint8_t> recv(int ms, uint32_t *from = nullptr, uint16_t *from_port = nullptr) {
    std::vector<uint8_t> buf(65536);
    for (int waited = 0; waited < ms; waited += 200) {
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&src), &sl);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        if (from) *from = ntohl(src.sin_addr.s_addr);
        if (from_port) *from_port = ntohs(src.sin_port);
        return buf;
      }
    }
    return {};
  }

  // The next inter-router message of a type, decompressed (empty when none came).
  std::vector<uint8_t> recv_rsmsg(uint8_t type, int ms) {
    for (int waited = 0; waited < ms; waited += 200) {
      std::vector<uint8_t> d = recv(200);
      if (d.size() <= 6 || memcmp(d.data(), "KELDRA", 6) != 0) continue;
      std::vector<uint8_t> m(65536);
      int n = LZ4_decompress_safe(reinterpret_cast<const char *>(d.data() + 6), reinterpret_cast<char *>(m.data()),
                                  static_cast<int>(d.size() - 6), static_cast<int>(m.size()));
      if (n >= 17 && m[1] == type) {
        // The message as its length states it; the proof trailer after it
        // is kept aside.
        const int stated = m[3] | m[4] << 8;
        last_proof = gds_read_proof(m.data(), n);
        m.resize(static_cast<size_t>(stated <= n ? stated : n));
        return m;
      }
    }
    return {};
  }

  gds_proof last_proof;  // of the last message recv_rsmsg returned

  void send_to(uint32_t addr, uint16_t port, const std::vector<uint8_t> &d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Each test gets its own namespace with eth0 and a routing service on it.
struct CoreNetns : vz_netns::Test {
  // Outlives the service, whose threads log until it is destroyed.
  vz_test::LogCapture log;
  rs *s = nullptr;

  bool logged(const std::string &text) { return log.text().find(text) != std::string::npos; }

  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::veth("eth0", "10.77.0.2/24", "lan0", nullptr));
    ASSERT_TRUE(vz_netns::sh("ip route add 224.0.0.0/4 dev eth0"));
  }
  void TearDown() override {
    rs_destroy(s);
    s = nullptr;
    vz_netns::Test::TearDown();
  }
  // The discovery thread writes its first line on its own time: waiting for
  // it keeps tests that count lines from seeing it mid-way.
  rs *start(config *c) {
    s = rs_create(c);
    if (s != nullptr && s->rsdp != nullptr)
      wait_for([this] { return log.text().find("RSDP::Thread is started") != std::string::npos; });
    return s;
  }
  gds *space(uint32_t addr, uint16_t port) {
    pthread_mutex_lock(&s->gds_lock);
    auto *g = reinterpret_cast<gds *>(s->gds_by_addr->get(s->gds_by_addr, rs_network_key(addr, port)));
    pthread_mutex_unlock(&s->gds_lock);
    return g;
  }
  gds *internal() { return rs_internal_gds(s); }
};

}  // namespace core_test
