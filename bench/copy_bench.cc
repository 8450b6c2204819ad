// Bytes per second of the block copies the hook can be switched to, against memcpy, each called
// through a pointer as the stream pass calls qv_memcpy.
//
// In cache: the same two small buffers every time. Out of cache: every copy goes to the next slot,
// in shuffled order, of two 256 MiB pools (far beyond the last-level cache), so source and
// destination come from memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "accel/block_copy.h"

namespace {

using qvslim::CopyFn;

constexpr size_t kMaxCopy = size_t{1} << 20;
constexpr size_t kPoolBytes = size_t{256} << 20;

uint8_t* alloc_touched(size_t bytes) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
  if (p == nullptr) std::abort();
  std::memset(p, 0x5A, bytes);  // fault every page in before timing
  return p;
}

void in_cache(benchmark::State& st, CopyFn copy) {
  static uint8_t* src = alloc_touched(kMaxCopy);
  static uint8_t* dst = alloc_touched(kMaxCopy);
  const size_t n = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    benchmark::DoNotOptimize(copy(dst, src, n));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void out_of_cache(benchmark::State& st, CopyFn copy) {
  static uint8_t* src = alloc_touched(kPoolBytes);
  static uint8_t* dst = alloc_touched(kPoolBytes);
  const size_t n = static_cast<size_t>(st.range(0));
  // Slots start on page boundaries; a shuffled order defeats the stride prefetchers.
  const size_t slot = (n + 4095) / 4096 * 4096;
  std::vector<size_t> order(kPoolBytes / slot);
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  size_t i = 0;
  for (auto _ : st) {
    const size_t off = order[i] * slot;
    if (++i == order.size()) i = 0;
    benchmark::DoNotOptimize(copy(dst + off, src + off, n));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1, 64, 4096, 65536, 1 << 20}) b->Arg(n);
}

const CopyFn kMemcpy = std::memcpy;

}  // namespace

BENCHMARK_CAPTURE(in_cache, memcpy, kMemcpy)->Apply(sizes);
BENCHMARK_CAPTURE(in_cache, mmx, qvslim::ac_memcpy_mmx)->Apply(sizes);
BENCHMARK_CAPTURE(in_cache, sse, qvslim::ac_memcpy_sse)->Apply(sizes);
BENCHMARK_CAPTURE(out_of_cache, memcpy, kMemcpy)->Apply(sizes);
BENCHMARK_CAPTURE(out_of_cache, mmx, qvslim::ac_memcpy_mmx)->Apply(sizes);
BENCHMARK_CAPTURE(out_of_cache, sse, qvslim::ac_memcpy_sse)->Apply(sizes);
