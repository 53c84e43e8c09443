// Benchmarks that need a LAN run in a network namespace of their own with
// one veth LAN like the tests' (eth0, 10.77.0.2/24): nothing reaches the
// host's interfaces. Making it needs root; without, they are skipped.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/log/wlog.h"

namespace vz_test {

inline bool enter_bench_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return system("ip link set lo up && ip link add eth0 type veth peer name lan0 && "
                "ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up && ip link set lan0 up && "
                "ip route add 224.0.0.0/4 dev eth0") == 0;
}

// Runs the registered benchmarks there; false when they were skipped.
inline bool run_benchmarks_in_namespace(const char *name, int argc, char **argv) {
  if (!enter_bench_namespace()) {
    printf("%s: skipped, needs root to make a network namespace\n", name);
    return false;
  }
  // The service's start and stop lines would bury the figures.
  if (WLOG_GLOBAL_INSTANCE != nullptr) wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace vz_test
