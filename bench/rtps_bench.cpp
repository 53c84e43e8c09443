// Quick scan, full parse and endianness conversion over the captured
// datagrams (one benchmark per fixture); none of them allocates.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtps/rtps.h"

namespace {

// Each fixture's index in this array is the benchmark argument, so the DenseRange from 0 to size
// minus 1 below gives one run per file; its name becomes the run's label.
const char *const FILES[] = {"cyclone-spdp.bin", "cyclone-sedp-sub.bin", "cyclone-acknack.bin",
                             "cyclone-data-frag.bin", "fastdds-spdp.bin", "fastdds-user-data.bin"};

std::vector<uint8_t> load(int i) {
  // Read whole from the source tree's RTPS test data, bytes untouched.
  std::ifstream f(std::string(VZ_SOURCE_DIR) + "/tests/data/rtps/" + FILES[i], std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// mode 0 is the quick scan (true for the second argument), 1 the full parse, 2 the endianness
// conversion of m.
void run(benchmark::State &state, int mode) {
  std::vector<uint8_t> m = load(static_cast<int>(state.range(0)));
  state.SetLabel(FILES[state.range(0)]);
  const auto len = static_cast<int64_t>(m.size());
  rtps_read_context ctx;
  for (auto _ : state) {
    int r;
    if (mode == 2) {
      r = rtps_fit_endianness(m.data(), len);
    } else {
      // The context is initialised again on every pass, so each parse starts from the first byte
      // of the datagram.
      r = rtps_read_message(rtps_init_read_context(&ctx, m.data(), len), mode == 0, len);
    }
    benchmark::DoNotOptimize(r);
    // Keeps the compiler from dropping or reordering memory work done on m or ctx.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are counted as passes times the datagram's length.
  state.SetBytesProcessed(state.iterations() * len);
}

void BM_quick_scan(benchmark::State &s) { run(s, 0); }
void BM_full_parse(benchmark::State &s) { run(s, 1); }
void BM_fit_endianness(benchmark::State &s) { run(s, 2); }

BENCHMARK(BM_quick_scan)->DenseRange(0, std::size(FILES) - 1);
BENCHMARK(BM_full_parse)->DenseRange(0, std::size(FILES) - 1);
BENCHMARK(BM_fit_endianness)->DenseRange(0, std::size(FILES) - 1);

}  // namespace

BENCHMARK_MAIN();
