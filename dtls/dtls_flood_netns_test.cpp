// A server under a flood of datagrams with forged source addresses, sent
// from a raw socket inside a network namespace of the test's own: a real
// client still gets in, nothing of the flood stays, and stop is prompt.
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "dtls/dtls_test_support.h"
#include "tests/netns/netns.h"
#include "tests/support/log_capture.h"

namespace {

using dtls_test::events;
using dtls_test::eventually;
using dtls_test::seconds_since;

constexpr timespec kFiveSeconds{5, 0};
constexpr int kRate = 3000;  // datagrams per second
// A real client gets in within 2 s under the flood. The sanitizers slow
// each handshake step several times over, and on two busy cores they took
// 3.3 s: there the bound is looser, and the time is printed either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kLinkSeconds = 6.0;
#else
constexpr double kLinkSeconds = 2.0;
#endif
constexpr uint32_t kForgedNet = 0x0AC80000;  // 10.200.0.0/16

// What a flood sends: cycling through these kinds, each from the next
// forged address and port.
enum class kind { junk_byte, junk_record, hello, hello_bad_cookie, hello_proven };

// Sends kRate datagrams a second to the server's port from a raw socket,
// every one with another source in 10.200.0.0/16, until stopped or for at
// most ten seconds. With proven hellos, it plays senders that did receive
// their cookies (the test knows the server's secret).
class Flood {
 public:
  Flood(const dtls_server *server, uint16_t port, std::vector<kind> kinds) : server_(server), port_(port) {
    fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    EXPECT_GE(fd_, 0) << strerror(errno);
    EXPECT_EQ(hello_with_cookie_[kCookieAt - 1], DTLS_COOKIE_LENGTH);
    thread_ = std::thread([this, kinds] { run(kinds); });
  }
  ~Flood() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint64_t sent() const { return sent_.load(); }
  double rate() const { return rate_; }

 private:
  void run(const std::vector<kind> &kinds) {
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    uint32_t n = 0;
    while (!stopping_ && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      for (int i = 0; i < kRate / 1000; ++i, ++n) send_one(kinds[n % kinds.size()], n);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    rate_ = static_cast<double>(sent_.load()) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Each datagram is written into the packet in place, from hellos made
  // once: built anew each time, on a busy host under the sanitizers, the
  // flood fell short of its rate.
  void send_one(kind k, uint32_t n) {
    sockaddr_in source = dtls_test::loopback(static_cast<uint16_t>(1024 + n % 60000));
    source.sin_addr.s_addr = htonl(kForgedNet | (n & 0xFFFF));
    uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + 512] = {};
    uint8_t *payload = packet + sizeof(iphdr) + sizeof(udphdr);
    size_t length = 0;
    switch (k) {
      case kind::junk_byte:
        payload[0] = 0x42;
        length = 1;
        break;
      case kind::junk_record:
        length = 100;
        memset(payload, static_cast<int>(n & 0xFF), length);
        payload[0] = 23;  // application data of epoch 1
        break;
      case kind::hello:
        length = hello_.size();
        memcpy(payload, hello_.data(), length);
        break;
      case kind::hello_bad_cookie:
        length = hello_with_cookie_.size();
        memcpy(payload, hello_with_cookie_.data(), length);
        memset(payload + kCookieAt, static_cast<int>(n & 0xFF), DTLS_COOKIE_LENGTH);
        break;
      case kind::hello_proven: {
        length = hello_with_cookie_.size();
        memcpy(payload, hello_with_cookie_.data(), length);
        uint8_t cookie[20];
        dtls_cookie_make(server_, source, dtls_cookie_epoch(arch_monotime()), cookie, &cookie_keys_);
        memcpy(payload + kCookieAt, cookie, DTLS_COOKIE_LENGTH);
        break;
      }
    }
    auto *ip = reinterpret_cast<iphdr *>(packet);
    auto *udp = reinterpret_cast<udphdr *>(packet + sizeof(iphdr));
    const size_t total = sizeof(iphdr) + sizeof(udphdr) + length;
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(total));
    ip->saddr = source.sin_addr.s_addr;
    ip->daddr = htonl(INADDR_LOOPBACK);
    udp->source = source.sin_port;
    udp->dest = htons(port_);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + length));  // no checksum: allowed over IPv4
    const sockaddr_in to = dtls_test::loopback(port_);
    if (sendto(fd_, packet, total, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(total))
      sent_.fetch_add(1);
  }

  // Where a hello's cookie starts: record and handshake headers, version,
  // random, an empty session id and the cookie's length.
  static constexpr size_t kCookieAt = 13 + 12 + 2 + 32 + 1 + 1;
  const std::vector<uint8_t> hello_ = dtls_test::client_hello({});
  const std::vector<uint8_t> hello_with_cookie_ = dtls_test::client_hello(std::vector<uint8_t>(DTLS_COOKIE_LENGTH));
  dtls_cookie_keys cookie_keys_;  // the flood thread's
  const dtls_server *server_;
  uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  double rate_ = 0;
  std::thread thread_;
};

class DtlsFlood : public vz_netns::Test {
 protected:
  void Layout() override { ASSERT_TRUE(vz_netns::loopback_up()); }
  void TearDown() override {
    dtls_client_destroy(client_);
    dtls_server_destroy(server_);
    vz_netns::Test::TearDown();
  }
  void start_server() {
    dtls_test::server_settings s;
    server_ = dtls_server_create(&s.config);
    ASSERT_NE(server_, nullptr);
    dtls_test::bind_server(server_, &events_);
    ASSERT_EQ(dtls_server_start(server_), 1);
    port_ = dtls_test::bound_port(server_);
  }

  vz_test::LogCapture log_;
  events events_;
  dtls_server *server_ = nullptr;
  dtls_client *client_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(DtlsFlood, RealClientGetsInWithinTwoSecondsAndTheFloodLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  dtls_client_config c = dtls_test::client_settings(port_);
  client_ = dtls_client_create(&c);
  ASSERT_NE(client_, nullptr);
  dtls_test::bind_client(client_, &events_);
  const int fds = dtls_test::count_entries("/proc/self/fd");
  const int threads = dtls_test::count_entries("/proc/self/task");

  uint64_t connect_start = 0;
  double flood_rate = 0;
  {
    Flood flood(server_, port_, {kind::junk_byte, kind::hello, kind::junk_record, kind::hello_bad_cookie});
    ASSERT_TRUE(eventually([&] { return flood.sent() >= kRate / 2; }, 5000)) << "the flood does not run";
    connect_start = arch_monotime();
    ASSERT_EQ(dtls_client_connect(client_, &kFiveSeconds), 0);
    ASSERT_TRUE(events_.wait([](events &e) { return e.connects_ok == 1 && e.accepted == 1; }, 6000))
        << "no link within 6 s under the flood";
    const double took = seconds_since(connect_start);
    EXPECT_LT(took, kLinkSeconds);
    printf("linked in %.3f s under the flood\n", took);
    // The flood may crowd one datagram out of the server's socket: again.
    EXPECT_TRUE(eventually(
        [&] {
          dtls_client_write(client_, "through", 7);
          return events_.wait([](events &e) { return !e.server_data.empty() && e.server_data.back() == "through"; },
                              1000);
        },
        8000));
    // Not one forged source was given a session or a thread; the client's
    // handshake thread ends just after its accept callback.
    EXPECT_EQ(dtls_test::session_count(server_), 1u);
    EXPECT_TRUE(eventually([&] { return server_->handshakes.load() == 0; }, 2000));
    flood.stop();
    flood_rate = flood.rate();
  }
  EXPECT_GE(flood_rate, 0.8 * kRate) << "the flood did not reach its rate";
  printf("flood: %.0f datagrams/s\n", flood_rate);

  // The link carries on; then it ends, and nothing of it or the flood stays.
  EXPECT_TRUE(dtls_client_is_connected(client_));
  dtls_client_destroy(client_);
  client_ = nullptr;
  EXPECT_TRUE(eventually([&] { return dtls_test::session_count(server_) == 0; }, 3000));
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/fd") <= fds; }, 5000))
      << dtls_test::count_entries("/proc/self/fd") << " descriptors, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return dtls_test::count_entries("/proc/self/task") <= threads; }, 3000))
      << dtls_test::count_entries("/proc/self/task") << " threads, " << threads << " before";
}

TEST_F(DtlsFlood, StopDuringAFloodEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  // Senders that did receive their cookies open handshakes and then fall
  // silent: each would hold its thread for three seconds.
  Flood flood(server_, port_, {kind::hello_proven, kind::junk_byte, kind::hello});
  // A busy machine may not keep every slot filled at once; half of them
  // open is a flood all the same.
  ASSERT_TRUE(eventually([&] { return server_->handshakes.load() >= DTLS_SERVER_MAX_HANDSHAKES / 2; }, 20000))
      << server_->handshakes.load() << " handshakes";
  const uint64_t start = arch_monotime();
  dtls_server_stop(server_);
  const double took = seconds_since(start);
  // Generous for a busy machine, yet below the three seconds a handshake
  // opened during the stop would hold it.
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(dtls_server_is_start(server_));
  EXPECT_EQ(server_->handshakes.load(), 0u);
  flood.stop();
  printf("stopped in %.3f s during the flood (%.0f datagrams/s)\n", took, flood.rate());
}

}  // namespace
