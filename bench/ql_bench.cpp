// ql containers against the standard library on the operations the routing
// core leans on: hash map put / get / remove with 64-bit keys, and array
// queue enqueue / dequeue. Each pair runs in one binary; the ratio
// ql time / std time is printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/containers/ql_arrayqueue.h"
#include "foundation/containers/ql_hashmap.h"

namespace {

std::vector<uint64_t> random_keys(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys(n);
  for (auto &k : keys) k = rng();
  return keys;
}

// Fill a fresh map, growth included (both start from 8 buckets).
void hashmap_put_ql(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, 0, 8);
    for (uint64_t k : keys) m->put(m, k, k);
    benchmark::DoNotOptimize(m->size);
    ql_hashmap_destroy(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void hashmap_put_std(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint64_t> m(8);
    for (uint64_t k : keys) m.emplace(k, k);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Look up every key of a filled map, hits only.
void hashmap_get_ql(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, 0, 8);
  for (uint64_t k : keys) m->put(m, k, k);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys) sum += m->get(m, k);
    benchmark::DoNotOptimize(sum);
  }
  ql_hashmap_destroy(m);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void hashmap_get_std(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<uint64_t, uint64_t> m(8);
  for (uint64_t k : keys) m.emplace(k, k);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Remove each key and put it back, so the map stays at its size and no
// growth is timed.
void hashmap_remove_put_ql(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  ql_hashmap *m = ql_hashmap_create(QL_TYPE_UINT64, 0, 8);
  for (uint64_t k : keys) m->put(m, k, k);
  for (auto _ : state) {
    for (uint64_t k : keys) {
      benchmark::DoNotOptimize(m->remove(m, k));
      m->put(m, k, k);
    }
  }
  ql_hashmap_destroy(m);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void hashmap_remove_put_std(benchmark::State &state) {
  const auto keys = random_keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<uint64_t, uint64_t> m(8);
  for (uint64_t k : keys) m.emplace(k, k);
  for (auto _ : state) {
    for (uint64_t k : keys) {
      benchmark::DoNotOptimize(m.erase(k));
      m.emplace(k, k);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A data space's queue: capacity 2048, filled by `range` and drained.
void arrayqueue_enqueue_dequeue_ql(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  ql_arrayqueue *q = ql_arrayqueue_create(QL_TYPE_UINTPTR, 0, 2048);
  for (auto _ : state) {
    for (uint64_t i = 0; i < n; ++i) q->enqueue(q, i);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += q->dequeue(q);
    benchmark::DoNotOptimize(sum);
  }
  ql_arrayqueue_destroy(q);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void arrayqueue_enqueue_dequeue_std(benchmark::State &state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::deque<uint64_t> q;
  for (auto _ : state) {
    for (uint64_t i = 0; i < n; ++i) {
      if (q.size() < 2048) q.push_back(i);  // the same bound as the ring
    }
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
      sum += q.front();
      q.pop_front();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Console output plus, at the end, ql / std time for every pair whose
// names differ only in the "ql" / "std" part.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio ql / std (time, lower is better for ql):\n");
    for (const auto &[name, t] : times_) {
      const size_t at = name.find("/ql/");
      if (at == std::string::npos) continue;
      std::string other = name;
      other.replace(at, 4, "/std/");
      const auto it = times_.find(other);
      if (it != times_.end() && it->second > 0) std::printf("  %-40s %.2f\n", name.c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

void register_pair(const char *op, void (*ql)(benchmark::State &), void (*std_fn)(benchmark::State &),
                   std::initializer_list<int64_t> sizes) {
  for (int64_t n : sizes) {
    benchmark::RegisterBenchmark((std::string(op) + "/ql").c_str(), ql)->Arg(n);
    benchmark::RegisterBenchmark((std::string(op) + "/std").c_str(), std_fn)->Arg(n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_pair("hashmap_put", hashmap_put_ql, hashmap_put_std, {64, 4096, 65536});
  register_pair("hashmap_get", hashmap_get_ql, hashmap_get_std, {64, 4096, 65536});
  register_pair("hashmap_remove_put", hashmap_remove_put_ql, hashmap_remove_put_std, {64, 4096, 65536});
  register_pair("arrayqueue_enqueue_dequeue", arrayqueue_enqueue_dequeue_ql, arrayqueue_enqueue_dequeue_std,
                {64, 2048});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
