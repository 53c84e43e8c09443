// Discovery cost against served domains: the discovery thread's CPU time per
// participant announcement when it serves one domain and when it serves all
// 233, for the same announcements (1,000 participants announcing in domain
// 0, a few dozen datagrams in flight at a time). Its sockets of idle domains
// must cost next to nothing: the goal is at most 1.5 times the CPU at 233
// domains as at one. Each run also times the participant's creation.
// Runs in a network namespace of its own, so it needs root; skipped otherwise.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "discovery/rsdp.h"
#include "discovery/rsdp_test_util.h"
#include "foundation/arch/arch.h"
#include "foundation/log/wlog.h"
#include "rtps/rtps_socket.h"
#include "tests/support/bench_netns.h"

namespace {

constexpr char kAddress[] = "10.77.0.2";
constexpr uint32_t kParticipants = 1000;
constexpr uint32_t kAnnouncements = 20000;
constexpr uint32_t kInFlight = 32;
constexpr uint32_t kRounds = 3;
constexpr double kGoal = 1.5;

std::atomic<uint64_t> reported{0};

bool count_report(rsdp_dpinfo *, void *) {
  reported.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint64_t thread_cpu_ns(pthread_t thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// One announcement per participant, each with a prefix of its own; with
// `answered`, a heartbeat of its endpoint discovery follows in the same
// datagram, as a participant that was greeted answers.
std::vector<rtps_test::bytes> announcements(bool answered) {
  std::vector<rtps_test::bytes> out;
  for (uint32_t i = 0; i < kParticipants; i++) {
    uint8_t prefix[12] = {0x01, 0x0f, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 1};
    prefix[4] = static_cast<uint8_t>(i >> 8);
    prefix[5] = static_cast<uint8_t>(i);
    rsdp_test::Spdp a;
    a.prefix = prefix;
    a.lease = std::make_pair(300, 0u);
    rtps_test::bytes datagram = a.build();
    if (answered) {
      rtps_test::builder hb;
      hb.heartbeat(RTPS_ENTITYID_SEDP_PUB_READER, RTPS_ENTITYID_SEDP_PUB_WRITER, 1, 0, 1);
      datagram.insert(datagram.end(), hb.b.begin(), hb.b.end());
    }
    out.push_back(datagram);
  }
  return out;
}

// Sends count announcements round the participants, at most kInFlight
// ahead of what the discovery participant has reported; a datagram the
// network dropped is written off after a pause. Returns those reported.
uint64_t announce(int sender, const std::vector<rtps_test::bytes> &all, uint32_t count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7400);
  to.sin_addr.s_addr = htonl(rsdp_test::ipv4(239, 255, 0, 1));
  const uint64_t start = reported.load();
  uint64_t sent = 0, lost = 0;
  for (uint32_t i = 0; i < count; i++) {
    auto stalled_since = std::chrono::steady_clock::now();
    uint64_t seen = reported.load() - start;
    while (sent - lost - seen >= kInFlight) {
      std::this_thread::yield();
      const uint64_t now_seen = reported.load() - start;
      if (now_seen != seen) {
        seen = now_seen;
        stalled_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stalled_since > std::chrono::milliseconds(100)) {
        lost = sent - seen;
      }
    }
    const rtps_test::bytes &a = all[i % all.size()];
    if (sendto(sender, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0) sent++;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (reported.load() - start < sent - lost && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  return reported.load() - start;
}

struct Figures {
  double cpu_ns_per_announcement = 0;
  double create_ms = 0;
};

// The best of kRounds for the discovery participant serving `domains`.
bool measure(uint32_t domains, const std::vector<rtps_test::bytes> &first, const std::vector<rtps_test::bytes> &all,
             int sender, Figures *best) {
  std::vector<uint32_t> served;
  for (uint32_t d = 0; d < domains; d++) served.push_back(d);
  for (uint32_t round = 0; round < kRounds; round++) {
    rsdp_test::Owner owner(kAddress, {});
    for (uint32_t d : served) owner.service.config->domain_filter[d / 64] |= uint64_t{1} << (d % 64);
    const uint8_t router_prefix[12] = {'R', 'S', 10, 77, 0, 2, 0x1c, 0x84, 0, 0, 0, 0xff};
    const auto t0 = std::chrono::steady_clock::now();
    rsdp *p = rsdp_create(&owner.service, kAddress, router_prefix, count_report, nullptr, nullptr);
    const double create_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (p == nullptr) return false;
    // Every participant known and answering first: what is measured is the
    // steady state of repeated announcements, not the greetings.
    announce(sender, first, kParticipants);
    const uint64_t cpu0 = thread_cpu_ns(p->thread);
    const uint64_t handled = announce(sender, all, kAnnouncements);
    const uint64_t cpu = thread_cpu_ns(p->thread) - cpu0;
    rsdp_destroy(p);
    if (handled == 0) return false;
    const double per = static_cast<double>(cpu) / static_cast<double>(handled);
    if (round == 0 || per < best->cpu_ns_per_announcement) best->cpu_ns_per_announcement = per;
    if (round == 0 || create_ms < best->create_ms) best->create_ms = create_ms;
  }
  return true;
}

double g_ratio = 0;

void BM_DiscoveryCpuAgainstServedDomains(benchmark::State &state) {
  const std::vector<rtps_test::bytes> first = announcements(true);
  const std::vector<rtps_test::bytes> all = announcements(false);
  const int sender = rtps_socket_open(kAddress, RS_MULTICAST_GROUP, 7399, true);
  if (sender < 0) {
    state.SkipWithError("no sending socket");
    return;
  }
  Figures one, every;
  for (auto _ : state) {
    if (!measure(1, first, all, sender, &one) || !measure(RSDP_DOMAIN_COUNT, first, all, sender, &every)) {
      state.SkipWithError("the discovery participant did not start or heard nothing");
      break;
    }
  }
  close(sender);
  g_ratio = every.cpu_ns_per_announcement / one.cpu_ns_per_announcement;
  state.counters["cpu_ns_1"] = one.cpu_ns_per_announcement;
  state.counters["cpu_ns_233"] = every.cpu_ns_per_announcement;
  state.counters["cpu_233_over_1"] = g_ratio;
  state.counters["create_ms_1"] = one.create_ms;
  state.counters["create_ms_233"] = every.create_ms;
}

BENCHMARK(BM_DiscoveryCpuAgainstServedDomains)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// `make bench` tells a missed goal (3) from a failure.
constexpr int kMissed = 3;

int main(int argc, char **argv) {
  if (!vz_test::run_benchmarks_in_namespace("rsdp_bench", argc, argv) || g_ratio <= 0) return 0;
  const bool met = g_ratio <= kGoal;
  printf("rsdp_bench: discovery CPU per announcement, 233 served domains over 1: %.2f x (goal at most %.1f x): %s\n",
         g_ratio, kGoal, met ? "met" : "missed");
  return met ? 0 : kMissed;
}
