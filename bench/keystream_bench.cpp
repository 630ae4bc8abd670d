// Keystream throughput: ns per scrambled byte of the record and the content
// flavour, the way the package code draws them. Each iteration reseeds and
// scrambles one buffer, as a piece's header or an entry record is; the
// lengths span a short record to a long one.
//
//   keystream_bench [--benchmark_filter=...]   (Google Benchmark options)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/package/keystream.h"

namespace {

using pixcrate::KeystreamGenerator;
using pixcrate::KeystreamKind;

void scramble(benchmark::State& state, KeystreamKind kind) {
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(length, 0x5A);
  KeystreamGenerator g(kind);
  uint32_t seed = 1;
  for (auto _ : state) {
    g.Seed(seed++);
    g.AddKeystream(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(length));
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(length),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One output at a time through Next(), as the writer scrambles records.
void recordNext(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  KeystreamGenerator g(KeystreamKind::Record);
  uint32_t seed = 1;
  for (auto _ : state) {
    g.Seed(seed++);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += g.Next();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(length),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RecordAddKeystream(benchmark::State& state) { scramble(state, KeystreamKind::Record); }
void BM_ContentAddKeystream(benchmark::State& state) { scramble(state, KeystreamKind::Content); }
void BM_RecordNext(benchmark::State& state) { recordNext(state); }

BENCHMARK(BM_RecordAddKeystream)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RecordNext)->Arg(1024);
BENCHMARK(BM_ContentAddKeystream)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
