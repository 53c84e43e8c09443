// rs_create and rs_destroy against real sockets in a namespace of the
// test's own: what a failed start closes, and that a full start and stop
// gives back every descriptor and thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_util.h"
#include "core/rs.h"
#include "core/rs_private.h"
#include "discovery/rsdp.h"
#include "foundation/containers/ql_arraylist.h"
#include "foundation/containers/ql_hashmap.h"
#include "router/conf.h"
#include "rtps/rtps_socket.h"
#include "tests/netns/netns.h"
#include "tests/support/log_capture.h"

namespace {

int count_entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// A joined thread can linger in /proc for a moment after pthread_join
// returns (the kernel wakes the joiner before it reaps the task): wait a
// bounded time for the count to come back.
int settled_threads(int expected) {
  int n = count_entries("/proc/self/task");
  for (int i = 0; i < 200 && n != expected; i++) {
    usleep(5000);
    n = count_entries("/proc/self/task");
  }
  return n;
}

struct RsNetns : vz_netns::Test {
  void Layout() override {
    ASSERT_TRUE(vz_netns::loopback_up());
    ASSERT_TRUE(vz_netns::veth("eth0", "10.77.0.2/24", "lan0", nullptr));
    ASSERT_TRUE(vz_netns::sh("ip route add 224.0.0.0/4 dev eth0"));
    // A sanitizer runtime may start a helper thread of its own with the
    // first thread the process makes; let that happen before counting.
    std::thread([] {}).join();
  }

  static config *make_config(uint16_t non_secure_port) { return core_test::make_config(non_secure_port); }
  static void add_bridge(config *c, const char *name, const char *addr, uint16_t port) {
    core_test::add_bridge(c, name, addr, port);
  }
};

TEST_F(RsNetns, StartAndStopTwentyTimesGiveBackDescriptorsAndThreads) {
  const int fds = count_entries("/proc/self/fd");
  const int threads = count_entries("/proc/self/task");
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    config *c = make_config(7300);
    add_bridge(c, "peer", "192.0.2.20", 7300);
    rs *s = rs_create(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->gds_by_addr->size, 2u);  // INTERNAL and the bridge
    EXPECT_GE(s->pmm_rx[1], 0);
    EXPECT_LT(s->pmm_rx[2], 0);  // domain 2 is not served
    EXPECT_GT(count_entries("/proc/self/task"), threads);
    rs_destroy(s);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(settled_threads(threads), threads);
  }
}

// Every timer of the service ends with its stop: one left queued holds the
// event engine's drain for its whole time and is then freed unrun.
TEST_F(RsNetns, StopLeavesNoTimerQueued) {
  vz_test::LogCapture log;
  config *c = make_config(7300);
  add_bridge(c, "peer", "192.0.2.20", 7300);
  rs *s = rs_create(c);
  ASSERT_NE(s, nullptr);
  rs_destroy(s);
  const std::string text = log.text();
  EXPECT_NE(text.find("Event engine(ev_root) stopped"), std::string::npos);
  EXPECT_EQ(text.find("event is not cleared"), std::string::npos) << text;
}

TEST_F(RsNetns, NoServedDomainStillStarts) {
  config *c = make_config(7300);
  c->domain_filter[0] = 0;
  rs *s = rs_create(c);
  ASSERT_NE(s, nullptr);
  for (uint32_t d = 0; d < RS_DOMAIN_COUNT; d++) EXPECT_LT(s->pum_rx[d], 0);
  rs_destroy(s);
}

// Peers and local writers share the endpoint socket: its receive buffer
// holds many reliable writers' windows, past the system's ceiling.
TEST_F(RsNetns, EndpointSocketHoldsManyWritersWindows) {
  rs *s = rs_create(make_config(7300));
  ASSERT_NE(s, nullptr);
  int room = 0;
  socklen_t len = sizeof room;
  ASSERT_EQ(getsockopt(s->sock_endpoint, SOL_SOCKET, SO_RCVBUF, &room, &len), 0);
  EXPECT_GE(room, RS_ENDPOINT_RCVBUF);
  rs_destroy(s);
}

// In a full mesh of four routers at a hundred participants per site the
// endpoint socket took up to 75,000 datagrams a second, mostly small
// discovery messages, and on a busy host its thread was away for up to a
// second at a time. Such a second, arriving while the thread is held, must
// wait in the socket whole.
TEST_F(RsNetns, EndpointSocketKeepsABurstWhileItsThreadIsAway) {
  struct Case {
    const char *name;
    int datagrams;
    size_t bytes;
  };
  const Case cases[] = {
      {"a second of small discovery messages at its busiest", 60000, 200},
  };
  rs *s = rs_create(make_config(7300));
  ASSERT_NE(s, nullptr);
  core_test::UdpPeer local(7500);
  ASSERT_TRUE(local.ok());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s->config->non_secure_port);
  to.sin_addr.s_addr = htonl(core_test::kIfAddr);
  rs_stall_hook = core_test::hold_endpoint_reads;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> d(k.bytes, 0x5a);
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    ASSERT_EQ(getsockopt(s->sock_endpoint, SOL_SOCKET, SO_MEMINFO, mem, &len), 0);
    const uint32_t dropped_before = mem[SK_MEMINFO_DROPS];
    core_test::receiver_held = false;
    core_test::hold_receiver = true;
    int sent = 0;
    for (int i = 0; i < k.datagrams; i++) {
      sent += sendto(local.fd(), d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                      static_cast<ssize_t>(d.size())
                  ? 1
                  : 0;
      // The first wakes the thread, held before its read until the rest wait behind it.
      for (int w = 0; i == 0 && w < 20000 && !core_test::receiver_held; w++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(core_test::receiver_held);
    }
    EXPECT_EQ(sent, k.datagrams);
    len = sizeof mem;
    ASSERT_EQ(getsockopt(s->sock_endpoint, SOL_SOCKET, SO_MEMINFO, mem, &len), 0);
    EXPECT_EQ(mem[SK_MEMINFO_DROPS] - dropped_before, 0u)
        << "held " << mem[SK_MEMINFO_RMEM_ALLOC] << " bytes of " << mem[SK_MEMINFO_RCVBUF];
    core_test::hold_receiver = false;
  }
  rs_stall_hook = nullptr;
  rs_destroy(s);
}

// A UDP socket bound to port on every address without SO_REUSEADDR: no
// other socket can take that port.
struct HeldPort {
  int fd;
  explicit HeldPort(uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << port;
  }
  ~HeldPort() { close(fd); }
};

TEST_F(RsNetns, DisabledNonSecureChannelKeepsItsPortWhenFree) {
  // Applications keep the port a relayed announcement gave them while the
  // router restarts: it is the same each time unless another socket holds it.
  const struct {
    const char *name;
    bool held;
  } cases[] = {{"free", false}, {"held", true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<HeldPort> hold = k.held ? std::make_unique<HeldPort>(7300) : nullptr;
    config *c = make_config(7300);
    c->non_secure_enabled = false;
    rs *s = rs_create(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->guid_prefix[6] << 8 | s->guid_prefix[7], 7301);  // the secure port
    ASSERT_GE(s->sock_endpoint, 0);
    if (k.held)
      EXPECT_NE(rtps_socket_port(s->sock_endpoint), 7300);
    else
      EXPECT_EQ(rtps_socket_port(s->sock_endpoint), 7300);
    rs_destroy(s);
  }
}

TEST_F(RsNetns, ServingAllDomainsLeavesOutOneWhosePortIsHeld) {
  // Domain 5's discovery port, then its user port, held by another socket.
  for (uint16_t port : {7400 + 250 * 5, 7401 + 250 * 5}) {
    SCOPED_TRACE(port);
    HeldPort hold(port);
    {
      config *c = make_config(7300);
      for (unsigned d = 0; d <= CONFIG_MAX_DOMAIN_ID; d++) c->domain_filter[d / 64] |= uint64_t{1} << (d % 64);
      c->domain_filter_all = true;
      vz_test::LogCapture log;
      rs *s = rs_create(c);
      ASSERT_NE(s, nullptr) << log.text();
      EXPECT_NE(log.text().find("Domain 5 is not served: its ports 8650 and 8651 cannot be bound"), std::string::npos)
          << log.text();
      EXPECT_LT(s->pmm_rx[5], 0);
      EXPECT_LT(s->pum_rx[5], 0);
      EXPECT_FALSE(config_filter_domainId(s->config, 5));
      for (uint32_t d : {0u, 4u, 6u, 232u}) {
        EXPECT_GE(s->pmm_rx[d], 0) << d;
        EXPECT_GE(s->pum_rx[d], 0) << d;
      }
      rs_destroy(s);
    }
    // Named in a list, the domain's failure ends the start.
    config *c = make_config(7300);
    c->domain_filter[0] = (1u << 4) | (1u << 5);
    vz_test::LogCapture log;
    EXPECT_EQ(rs_create(c), nullptr);
    EXPECT_EQ(log.text().find("is not served"), std::string::npos);
  }
}

TEST_F(RsNetns, ServingAllDomainsUnderATightDescriptorLimitSaysSoAtStart) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t limit;
    bool warned;
  };
  const Case cases[] = {{256, true}, {4096, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.limit);
    if (k.limit > saved.rlim_max) continue;
    struct rlimit lim = saved;
    lim.rlim_cur = k.limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    config *c = make_config(7300);
    for (unsigned d = 0; d <= CONFIG_MAX_DOMAIN_ID; d++) c->domain_filter[d / 64] |= uint64_t{1} << (d % 64);
    c->domain_filter_all = true;
    vz_test::LogCapture log;
    rs *s = rs_create(c);
    const std::string text = log.text();
    rs_destroy(s);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(text.find("Serving all domains needs about 715 file descriptors, but the limit is " +
                        std::to_string(k.limit)) != std::string::npos,
              k.warned)
        << text.substr(0, 4000);
    // What a tight limit leaves out names its reason.
    if (k.warned) {
      EXPECT_NE(text.find("cannot be bound (Too many open files)"), std::string::npos) << text.substr(0, 4000);
    }
  }
}

TEST_F(RsNetns, FailedStartClosesOnlyWhatItOpened) {
  struct Case {
    const char *name;
    uint16_t port;
    const char *bridge_addr;  // a bridge whose data space cannot be made
    const char *line;
  };
  const Case cases[] = {
      // The endpoint socket holds 7299 on the interface address, so the
      // multicast sending socket cannot bind it.
      {"pm_tx", 7299, nullptr, "Failed to open pm_tx socket: Address already in use"},
      {"bridge", 7300, "not-an-address", "Failed to inflate GDS from bridge 'bad'"},
      // The endpoint socket holds domain 1's user-traffic port.
      {"domain", 7651, nullptr, "Domain 1 cannot be served: its ports 7650 and 7651 cannot be bound (Address already in use)"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const int fds = count_entries("/proc/self/fd");
    const int threads = count_entries("/proc/self/task");
    int mine = open("/dev/null", O_RDONLY);
    ASSERT_GE(mine, 0);
    config *c = make_config(k.port);
    if (k.bridge_addr != nullptr) {
      add_bridge(c, "good", "192.0.2.20", 7300);
      add_bridge(c, "bad", k.bridge_addr, 7300);
    }
    vz_test::LogCapture log;
    EXPECT_EQ(rs_create(c), nullptr);  // frees the record too (LeakSanitizer checks)
    std::string text = log.text();
    EXPECT_NE(text.find(k.line), std::string::npos) << text;
    EXPECT_NE(text.find("] destroyed"), std::string::npos) << text;
    EXPECT_NE(fcntl(mine, F_GETFD), -1);  // not ours to close
    close(mine);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(settled_threads(threads), threads);
  }
}

// The routing service and the discovery participant wait on their sockets
// through poll and epoll: descriptors of any number do.
TEST_F(RsNetns, SocketsBeyondTheSelectLimitServeEveryDomain) {
  // Descriptors 3..899 taken: serving every domain needs three sockets
  // each, so many land at or above FD_SETSIZE.
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < 900; fd = open("/dev/null", O_RDONLY)) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  config *c = make_config(7300);
  for (uint64_t &w : c->domain_filter) w = ~0ULL;
  vz_test::LogCapture log;
  rs *s = rs_create(c);
  for (int fd : held) close(fd);
  ASSERT_NE(s, nullptr) << log.text().substr(0, 4000);
  EXPECT_GE(s->rsdp->domain_sockets[RS_DOMAIN_COUNT - 1], FD_SETSIZE);
  EXPECT_EQ(log.text().find("not served"), std::string::npos) << log.text().substr(0, 4000);
  EXPECT_EQ(log.text().find("Cannot watch the"), std::string::npos) << log.text().substr(0, 4000);
  rs_destroy(s);
}

TEST_F(RsNetns, OnlyTheMainThreadTakesExitSignals) {
  rs *s = rs_create(make_config(7300));
  ASSERT_NE(s, nullptr);
  const std::string self = std::to_string(getpid());
  int workers = 0;
  DIR *d = opendir("/proc/self/task");
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE *f = fopen((std::string("/proc/self/task/") + e->d_name + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    unsigned long long blocked = 0;
    while (fgets(line, sizeof line, f) != nullptr)
      if (strncmp(line, "SigBlk:", 7) == 0) blocked = strtoull(line + 7, nullptr, 16);
    fclose(f);
    const unsigned long long exit_signals = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    if (self == e->d_name) {
      EXPECT_EQ(blocked & exit_signals, 0u) << "main thread";
    } else {
      workers++;
      EXPECT_EQ(blocked & exit_signals, exit_signals) << "thread " << e->d_name;
    }
  }
  closedir(d);
  EXPECT_GE(workers, 4);  // ev_root, a transmit thread, both receiving threads
  rs_destroy(s);
}

// A second exit signal must end the process at once, start-up included:
// the thread that creates the service keeps taking them while it starts
// the workers, which do not.
TEST_F(RsNetns, TheStartingThreadTakesExitSignals) {
  static std::atomic<int> taken{0};
  struct sigaction counting {}, saved {};
  counting.sa_handler = [](int) { taken++; };
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &counting, &saved), 0);
  core_test::Stall stall(rs_stall_at::start_up);
  std::atomic<pid_t> starter_tid{0};
  rs *s = nullptr;
  std::thread starter([&] {
    core_test::Stall::here = true;
    starter_tid = gettid();
    s = rs_create(make_config(7300));
  });
  ASSERT_TRUE(stall.reached());
  ASSERT_EQ(tgkill(getpid(), starter_tid.load(), SIGINT), 0);
  EXPECT_TRUE(core_test::wait_for([] { return taken.load() > 0; }, 5000));
  stall.release();
  starter.join();
  EXPECT_NE(s, nullptr);
  rs_destroy(s);
  sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
