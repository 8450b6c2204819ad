// Speed of the closed loop's pixel primitives: the DCTs, the quantisers and dequantisers, the
// per-sample kernels (blocks per second) and the macroblock prediction (macroblocks per second,
// on a DVD-sized reference frame), fast against plain or reference where both exist.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/vlc_tables.h"
#include "recon/dequant.h"
#include "recon/fdct.h"
#include "recon/idct.h"
#include "recon/motion_comp.h"
#include "recon/quantise.h"
#include "recon/sample_ops.h"

namespace {

using namespace qvslim;

// 64 blocks of sparse coefficients, as dequantised residuals look.
std::vector<int16_t> coefficient_blocks() {
  std::mt19937 rng(1);
  std::vector<int16_t> blocks(64 * 64);
  for (int b = 0; b < 64; ++b)
    for (int k = 0; k < 8; ++k)
      blocks[b * 64 + rng() % 64] = static_cast<int16_t>(rng() % 401) - 200;
  return blocks;
}

template <void (*kIdct)(int16_t*)>
void bm_idct(benchmark::State& st) {
  const std::vector<int16_t> blocks = coefficient_blocks();
  int16_t work[64];
  size_t b = 0;
  for (auto _ : st) {
    std::copy_n(&blocks[(b++ % 64) * 64], 64, work);
    kIdct(work);
    benchmark::DoNotOptimize(work);
  }
  st.SetItemsProcessed(st.iterations());
}

void bm_idct_reference(benchmark::State& st) {
  const std::vector<int16_t> blocks = coefficient_blocks();
  int32_t in[64];
  int16_t out[64];
  size_t b = 0;
  for (auto _ : st) {
    std::copy_n(&blocks[(b++ % 64) * 64], 64, in);
    idct_reference(in, out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

// The shortcuts: blocks of a DC alone, and of the first row alone.
void bm_idct_shortcut(benchmark::State& st) {
  std::vector<int16_t> blocks = coefficient_blocks();
  for (int b = 0; b < 64; ++b)
    for (int k = st.range(0) ? 8 : 1; k < 64; ++k) blocks[b * 64 + k] = 0;
  int16_t work[64];
  size_t b = 0;
  for (auto _ : st) {
    std::copy_n(&blocks[(b++ % 64) * 64], 64, work);
    idct(work);
    benchmark::DoNotOptimize(work);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_idct<idct>)->Name("idct/sse2");
BENCHMARK(bm_idct_shortcut)->Name("idct/dc")->Arg(0);
BENCHMARK(bm_idct_shortcut)->Name("idct/first_row")->Arg(1);
BENCHMARK(bm_idct<idct_int>)->Name("idct/int");
BENCHMARK(bm_idct_reference)->Name("idct/reference");

// 64 blocks of residual samples in -255..255.
std::vector<int16_t> residual_blocks() {
  std::mt19937 rng(3);
  std::vector<int16_t> blocks(64 * 64);
  for (int16_t& v : blocks) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
  return blocks;
}

template <void (*kFdct)(const int16_t*, int32_t*)>
void bm_fdct(benchmark::State& st) {
  const std::vector<int16_t> blocks = residual_blocks();
  int32_t out[64];
  size_t b = 0;
  for (auto _ : st) {
    kFdct(&blocks[(b++ % 64) * 64], out);
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_fdct<fdct>)->Name("fdct/sse2");
BENCHMARK(bm_fdct<fdct_plain>)->Name("fdct/plain");
BENCHMARK(bm_fdct<fdct_reference>)->Name("fdct/reference");

// 64 blocks of levels with range(0) non-zero ones at random scan positions.
std::vector<int16_t> level_blocks(int count) {
  std::mt19937 rng(4);
  std::vector<int16_t> blocks(64 * 64);
  for (int b = 0; b < 64; ++b)
    for (int k = 0; k < count; ++k)
      blocks[b * 64 + rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % 61) - 30);
  return blocks;
}

// Inverse quantisation of blocks with range(0) levels, intra with range(1).
void bm_dequant(benchmark::State& st) {
  const std::vector<int16_t> blocks = level_blocks(static_cast<int>(st.range(0)));
  int32_t f[64];
  size_t b = 0;
  for (auto _ : st) {
    const int16_t* qfs = &blocks[(b++ % 64) * 64];
    if (st.range(1)) {
      dequant_intra(qfs, f, kDefaultIntraMatrix, 12, 1, 0);
    } else {
      uint8_t w[64];
      std::fill_n(w, 64, 16);
      dequant_non_intra(qfs, f, w, 12, 0);
    }
    benchmark::DoNotOptimize(f);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_dequant)->ArgNames({"levels", "intra"})->ArgsProduct({{2, 8, 16, 24, 32, 64}, {0, 1}});

// Forward quantisation of FDCT output (the drifting blocks of the closed loop), non-intra at
// scale range(0), of residuals in -255..255 divided by range(1) (16: a few levels a block).
void bm_quantise(benchmark::State& st) {
  std::vector<int16_t> blocks = residual_blocks();
  for (int16_t& v : blocks) v = static_cast<int16_t>(v / st.range(1));
  std::vector<int32_t> coefficients(64 * 64);
  for (int b = 0; b < 64; ++b) fdct(&blocks[b * 64], &coefficients[b * 64]);
  uint8_t w[64];
  std::fill_n(w, 64, 16);
  int16_t qfs[64];
  size_t b = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(quantise_non_intra(&coefficients[(b++ % 64) * 64], qfs, w,
                                                static_cast<int>(st.range(0)), 0, 3));
    benchmark::DoNotOptimize(qfs);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_quantise)->ArgNames({"scale", "div"})->ArgsProduct({{4, 16, 62}, {1, 16}});

// The per-sample kernels of the closed loop (blocks or macroblocks per second), SSE2 against
// plain: prediction plus residual clipped, the drift of two predictions, the squared error of a
// macroblock's luminance rows.
template <bool kFast>
void bm_add_clip(benchmark::State& st) {
  const std::vector<int16_t> residual = residual_blocks();
  std::vector<uint8_t> pred(64 * 64);
  std::mt19937 rng(5);
  for (uint8_t& v : pred) v = static_cast<uint8_t>(rng());
  uint8_t out[64];
  size_t b = 0;
  for (auto _ : st) {
    const size_t k = (b++ % 64) * 64;
    if (kFast) {
      add_clip_block(&pred[k], &residual[k], out);
    } else {
      add_clip_block_plain(&pred[k], &residual[k], out);
    }
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

// Two macroblocks of samples against each other: range(0) 0 the drift of their first blocks, 1
// the squared error of their luminance rows.
template <bool kFast>
void bm_compare(benchmark::State& st) {
  std::vector<uint8_t> samples(64 * 256);
  std::mt19937 rng(6);
  for (uint8_t& v : samples) v = static_cast<uint8_t>(rng());
  int16_t drift[64];
  uint32_t rows[16];
  size_t b = 0;
  for (auto _ : st) {
    const uint8_t* a = &samples[(b++ % 63) * 256];
    if (st.range(0) == 0) {
      benchmark::DoNotOptimize(kFast ? drift_block(a, a + 256, drift)
                                     : drift_block_plain(a, a + 256, drift));
    } else if (kFast) {
      luma_row_errors(a, a + 256, rows);
    } else {
      luma_row_errors_plain(a, a + 256, rows);
    }
    benchmark::DoNotOptimize(drift);
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_add_clip<true>)->Name("add_clip_block/sse2");
BENCHMARK(bm_add_clip<false>)->Name("add_clip_block/plain");
BENCHMARK(bm_compare<true>)->Name("drift_block/sse2")->Arg(0);
BENCHMARK(bm_compare<false>)->Name("drift_block/plain")->Arg(0);
BENCHMARK(bm_compare<true>)->Name("luma_row_errors/sse2")->Arg(1);
BENCHMARK(bm_compare<false>)->Name("luma_row_errors/plain")->Arg(1);

struct DvdFrame {
  std::vector<uint8_t> y, cb, cr;
  Frame f;
  DvdFrame() : y(720 * 576), cb(360 * 288), cr(360 * 288) {
    std::mt19937 rng(2);
    for (auto* v : {&y, &cb, &cr})
      for (uint8_t& s : *v) s = static_cast<uint8_t>(rng());
    f.y = Plane{y.data(), 720, 720, 576};
    f.cb = Plane{cb.data(), 360, 360, 288};
    f.cr = Plane{cr.data(), 360, 360, 288};
  }
};

// Bidirectional half-sample frame prediction over the whole picture (the costliest common case),
// or field prediction; range(0) 1 fast, 0 plain; range(1) 1 field prediction.
void bm_predict(benchmark::State& st) {
  static DvdFrame a, b;
  PictureParams p;
  p.width = 720;
  p.height = 576;
  p.mb_width = 45;
  p.mb_height = 36;
  References refs;
  refs.src[0][0] = refs.src[0][1] = &a.f;
  refs.src[1][0] = refs.src[1][1] = &b.f;
  MotionVectors mv;
  mv.mv[0][0][0] = 7;
  mv.mv[0][0][1] = -3;
  mv.mv[0][1][0] = -5;
  mv.mv[0][1][1] = 9;
  mv.mv[1][0][0] = 3;
  mv.mv[1][0][1] = 1;
  mv.mv[1][1][0] = -1;
  mv.mv[1][1][1] = 5;
  mv.field_select[1][0] = 1;
  const int modes = MODE_FORWARD | MODE_BACKWARD | (st.range(1) ? MOTION_FIELD : MOTION_FRAME);
  auto* fn = st.range(0) ? predict_macroblock : predict_macroblock_plain;
  PredictionBlock out;
  int mb = 0;
  for (auto _ : st) {
    fn(p, refs, mb % 45, (mb / 45) % 36, modes, mv, &out);
    ++mb;
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(bm_predict)->ArgNames({"fast", "field"})->ArgsProduct({{1, 0}, {0, 1}});

}  // namespace
