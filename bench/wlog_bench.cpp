// Cost of one logged line to /dev/null (with and without a hex dump) and
// of a call site whose level is suppressed (one compare, no formatting).
#include "foundation/log/wlog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

struct devnull_logger {
  // Member initialisers run before the constructor body, so the file is open when the logger is
  // created and given it as output.
  FILE *f = fopen("/dev/null", "w");
  wlog_logger *l = nullptr;
  devnull_logger() {
    wlog_config c;
    wlog_copy_default_config_stdout(&c);
    c.output = f;
    l = wlog_create(&c);
  }
  ~devnull_logger() {
    // The logger goes before the file it writes to is closed.
    wlog_destroy(l);
    fclose(f);
  }
};

void BM_WriteLine(benchmark::State &state) {
  devnull_logger d;
  uint8_t dump[256];
  for (size_t i = 0; i < sizeof dump; i++) dump[i] = static_cast<uint8_t>(i);
  const size_t len = static_cast<size_t>(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    // A length of 0 passes no dump buffer, so the line is written without a hex dump.
    n += wlog_write(d.l, WLOG_INFO, 0, len ? dump : nullptr, len, "RTPS  Received %d bytes from %s:%d", 1234,
                    "192.168.1.20", 7400);
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
  // The figure is the sum of wlog_write's return values, not a fixed size per line.
  state.SetBytesProcessed(n);
}
BENCHMARK(BM_WriteLine)->Arg(0)->Arg(64)->Arg(256);

void BM_SuppressedCallSite(benchmark::State &state) {
  devnull_logger d;
  // With the level at WARN, the debug line below is suppressed.
  wlog_set_level(d.l, WLOG_WARN);
  wlog_logger *saved = WLOG_GLOBAL_INSTANCE;
  // The macro logs through the global instance, so it is pointed at this logger and restored after
  // the loop.
  WLOG_GLOBAL_INSTANCE = d.l;
  int x = 0;
  for (auto _ : state) {
    WLOG_D("RTPS  Received %d bytes", x);
    // Using x keeps the loop from being optimised away.
    benchmark::DoNotOptimize(++x);
  }
  WLOG_GLOBAL_INSTANCE = saved;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedCallSite);

}  // namespace

BENCHMARK_MAIN();
