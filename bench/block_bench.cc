// Cost of the default requantiser's non-intra block loops per DCT code, apart from the rest of
// the stream pass: macroblocks of six coded blocks, written once with the writer from random
// lists shaped like a detailed 8 Mbit/s B picture (about 21 codes a block, most of them short,
// level 1 the commonest, a few long codes and escapes), then read (requantised, q 4 to 6, which
// drops level 1) and read and written again, as the slice loop does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "block/non_intra_block.h"
#include "state/state.h"

namespace {

using namespace qvslim;

constexpr int kMacroblocks = 4096;
constexpr int kBlocks = 6;

struct Fixture {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  long codes = 0;  // codes per pass over all macroblocks, ends of block not counted
};

int random_level(std::mt19937& rng) {
  const unsigned u = rng() % 100;
  if (u < 60) return 1;
  if (u < 85) return 2 + static_cast<int>(rng() % 2);
  if (u < 95) return 4 + static_cast<int>(rng() % 9);
  if (u < 99) return 13 + static_cast<int>(rng() % 28);
  return 41 + static_cast<int>(rng() % 200);  // escape
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::mt19937 rng(16);
    State s;
    f.out.assign(kMacroblocks * kBlocks * 200 + 64, 0);
    std::vector<uint8_t> buf(f.out.size());
    s.wbuf = s.owbuf = buf.data();
    s.outlimit = buf.data() + buf.size();
    start_writer(s);
    for (int m = 0; m < kMacroblocks * kBlocks; ++m) {
      RunLevel blk[kBlockListSize];
      int n = 0;
      for (int pos = -1; n < 21;) {
        const int run = (rng() % 4 == 0) ? static_cast<int>(rng() % 6) : 0;
        if (pos + run + 1 > 63) break;
        pos += run + 1;
        const int level = random_level(rng);
        blk[n++] =
            RunLevel{static_cast<uint8_t>(run), static_cast<int16_t>(rng() & 1 ? -level : level)};
      }
      blk[n].level = 0;
      f.codes += n;
      putnonintrablk(s, blk);
    }
    align_out_bits(s);
    f.in.assign(buf.data(), s.wbuf);
    f.in.resize(f.in.size() + 64, 0);
    return f;
  }();
  return f;
}

template <bool kWrite>
void bm_blocks(benchmark::State& st) {
  const Fixture& f = fixture();
  std::vector<uint8_t> out(f.out.size());
  State s;
  for (auto _ : st) {
    s.cbuf = const_cast<uint8_t*>(f.in.data());
    s.inlimit = f.in.data() + f.in.size();
    start_reader(s);
    s.wbuf = s.owbuf = out.data();
    s.outlimit = out.data() + out.size();
    start_writer(s);
    s.quantizer_scale = 4;
    s.new_quantizer_scale = 6;
    for (int m = 0; m < kMacroblocks; ++m) {
      read_non_intra_blocks(s, (1u << kBlocks) - 1, kBlocks, true);
      if (kWrite) {
        for (int b = 0; b < kBlocks; ++b) {
          if (s.block[b][0].level != 0) putnonintrablk(s, s.block[b]);
        }
      }
    }
    benchmark::DoNotOptimize(s.wbuf);
  }
  st.counters["ns/code"] =
      benchmark::Counter(static_cast<double>(f.codes) * st.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(bm_blocks<false>)->Name("read requantised");
BENCHMARK(bm_blocks<true>)->Name("read and write");

}  // namespace
