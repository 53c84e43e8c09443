// Transmit-limit accuracy: 1, 2, 4 and 8 peer data spaces whose queues are
// full before their threads start share one 8 Mb/s limit; `of_limit` is the
// rate they reached together (bytes plus 44 each, between the kernel's
// arrival times of the first and the last datagram) over the limit. Runs in
// a network namespace of its own, so it needs root; skipped otherwise.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/gds.h"
#include "core/rs.h"
#include "core/rs_ref.h"
#include "foundation/log/wlog.h"
#include "router/conf.h"
#include "tests/support/bench_netns.h"
#include "tests/support/lan_config.h"
#include "tests/support/udp_meter.h"

namespace {

constexpr uint32_t kIfAddr = 0x0A4D0002;  // 10.77.0.2
constexpr uint64_t kLimit = 8000000;
constexpr uint64_t kMessages = 1000;  // about 1 s at the limit
constexpr size_t kSize = 1000;

config *bench_config() {
  config *c = vz_test::lan_config("limit-bench", 0x1);
  c->tx_limit = kLimit;
  return c;
}

// A user DATA of kSize bytes: header, then DATA with its payload header.
std::vector<uint8_t> message() {
  std::vector<uint8_t> m(kSize, 0x55);
  const uint8_t head[] = {'R', 'T', 'P', 'S', 2, 3, 1, 15, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  memcpy(m.data(), head, sizeof head);
  const auto body = static_cast<uint16_t>(kSize - 24);
  const uint8_t data[] = {0x15, 0x05, static_cast<uint8_t>(body), static_cast<uint8_t>(body >> 8),
                          0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  memcpy(m.data() + 20, data, sizeof data);
  return m;
}

void BM_LimitAccuracy(benchmark::State &state) {
  const auto peers = static_cast<uint64_t>(state.range(0));
  rs *s = rs_create(bench_config());
  if (s == nullptr) {
    state.SkipWithError("the routing service did not start");
    return;
  }
  const std::vector<uint8_t> m = message();
  static uint16_t next_port = 9000;
  double ratio = 0;
  for (auto _ : state) {
    std::vector<uint16_t> ports;
    std::vector<gds *> spaces;
    for (uint64_t i = 0; i < peers; i++) {
      ports.push_back(next_port);
      gds *g = gds_create(s, GDS_TYPE_NON_SECURE, "bench", rs_network_key(kIfAddr, next_port++), nullptr);
      if (g == nullptr) break;
      // Filled while its thread is stopped, so every peer starts loaded.
      rs_thread_stop(&g->tx);
      for (uint64_t k = 0; k < kMessages / peers; k++) {
        rs_ref *r = ref_create(m.data(), static_cast<int64_t>(m.size()), true);
        if (!gds_enqueue_message(g, r, 0)) ref_release(r);
      }
      spaces.push_back(g);
    }
    vz_test::UdpMeter meter(kIfAddr, ports);
    for (gds *g : spaces) rs_thread_start(&g->tx, g, gds_tx_thread_run);
    meter.run(kMessages / peers * peers);
    ratio = meter.bits_per_second() / static_cast<double>(kLimit);
  }
  state.counters["of_limit"] = ratio;
  rs_destroy(s);
}

BENCHMARK(BM_LimitAccuracy)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  vz_test::run_benchmarks_in_namespace("limit_bench", argc, argv);
  return 0;
}
