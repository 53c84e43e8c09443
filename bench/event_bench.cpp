// Event engine throughput: events posted from one thread and run by the
// worker, undelayed against timers (1 ns delay, so due at once but kept in
// due-time order). Each iteration posts a batch and waits until the worker
// has run all of it, so the figure covers posting, waking and dispatch.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "foundation/event/event.h"
#include "foundation/log/wlog.h"

namespace {

void count_handler(event *, void *user_data) {
  static_cast<std::atomic<uint64_t> *>(user_data)->fetch_add(1, std::memory_order_relaxed);
}

void post_and_run(benchmark::State &state, uint64_t delay_ns) {
  // The engine's start and stop lines would bury the figures.
  if (WLOG_GLOBAL_INSTANCE != nullptr) wlog_set_level(WLOG_GLOBAL_INSTANCE, WLOG_WARN);
  std::atomic<uint64_t> ran{0};
  event_engine *engine = event_init("ev_bench");
  if (engine == nullptr || !event_start(engine, count_handler, &ran)) {
    state.SkipWithError("engine did not start");
    event_stop(engine);
    return;
  }
  const uint64_t batch = static_cast<uint64_t>(state.range(0));
  uint64_t posted = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < batch; ++i) {
      if (event_add(engine, 0x1000001, delay_ns, i)) ++posted;
    }
    while (ran.load(std::memory_order_relaxed) < posted) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  event_stop(engine);
}

void BM_EventUndelayed(benchmark::State &state) { post_and_run(state, 0); }
void BM_EventTimer(benchmark::State &state) { post_and_run(state, 1); }

BENCHMARK(BM_EventUndelayed)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();
BENCHMARK(BM_EventTimer)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
