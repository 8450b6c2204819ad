#include "recon/sample_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace qvslim {
namespace {

// Inputs of the block kernels: random ones, and the ones at the ends of the ranges where a wrong
// saturation or sign would show (samples 0 and 255, residuals at the clip bounds and at the ends
// of int16).
struct Inputs {
  uint8_t a[256], b[256];
  int16_t residual[64];
  int32_t coefficients[64];
};

void fill(Inputs& in, int kind, std::mt19937& rng) {
  static const int16_t kEdges[] = {-32768, -32767, -511, -256, -255, -1,
                                   0,      1,      254,  255,  256,  32767};
  for (int k = 0; k < 256; ++k) {
    switch (kind) {
      case 0:  // random
        in.a[k] = static_cast<uint8_t>(rng());
        in.b[k] = static_cast<uint8_t>(rng());
        break;
      case 1:  // the sample bounds against each other
        in.a[k] = (k & 1) ? 255 : 0;
        in.b[k] = (k & 2) ? 0 : 255;
        break;
      default:  // equal but for a few samples
        in.a[k] = in.b[k] = static_cast<uint8_t>(rng());
        if (rng() % 16 == 0) in.b[k] = static_cast<uint8_t>(in.a[k] ^ 0x80);
    }
  }
  for (int k = 0; k < 64; ++k) {
    in.residual[k] = kind == 0 ? static_cast<int16_t>(rng())
                               : kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
    // Mostly coefficients in range, some beyond int16 (whose low bits the conversion keeps).
    in.coefficients[k] = static_cast<int32_t>(rng()) >> (rng() % 4 == 0 ? 0 : 19);
  }
}

TEST(SampleOps, FastEqualsPlain) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 3000; ++round) {
    Inputs in;
    fill(in, round % 3, rng);
    uint8_t fast[64], plain[64];
    add_clip_block(in.a, in.residual, fast);
    add_clip_block_plain(in.a, in.residual, plain);
    ASSERT_EQ(0, std::memcmp(fast, plain, 64)) << "add_clip_block, round " << round;
    clip_block(in.residual, fast);
    clip_block_plain(in.residual, plain);
    ASSERT_EQ(0, std::memcmp(fast, plain, 64)) << "clip_block, round " << round;

    int16_t drift_fast[64], drift_slow[64];
    ASSERT_EQ(drift_block(in.a, in.b, drift_fast), drift_block_plain(in.a, in.b, drift_slow));
    ASSERT_EQ(0, std::memcmp(drift_fast, drift_slow, sizeof drift_fast)) << "round " << round;

    int16_t narrow_fast[64], narrow_plain[64];
    narrow_block(in.coefficients, narrow_fast);
    narrow_block_plain(in.coefficients, narrow_plain);
    ASSERT_EQ(0, std::memcmp(narrow_fast, narrow_plain, sizeof narrow_fast)) << "round " << round;
    for (const int n : {16, 64, 128, 256})
      ASSERT_EQ(squared_error(in.a, in.b, n), squared_error_plain(in.a, in.b, n)) << n;

    uint32_t rows_fast[16], rows_plain[16];
    luma_row_errors(in.a, in.b, rows_fast);
    luma_row_errors_plain(in.a, in.b, rows_plain);
    ASSERT_EQ(0, std::memcmp(rows_fast, rows_plain, sizeof rows_fast)) << "round " << round;
  }
}

// The plain versions against the figures themselves, at the bounds.
TEST(SampleOps, PlainAtTheBounds) {
  Inputs in;
  std::memset(in.a, 255, sizeof in.a);
  std::memset(in.b, 0, sizeof in.b);
  for (int k = 0; k < 64; ++k) in.residual[k] = static_cast<int16_t>(k % 2 ? 32767 : -32768);
  uint8_t out[64];
  add_clip_block_plain(in.a, in.residual, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  int16_t drift[64];
  EXPECT_EQ(drift_block_plain(in.a, in.b, drift), 64 * 255);
  EXPECT_EQ(drift_block_plain(in.b, in.a, drift), 64 * 255);
  EXPECT_EQ(drift[0], -255);
  uint32_t rows[16];
  luma_row_errors_plain(in.a, in.b, rows);
  for (const uint32_t r : rows) EXPECT_EQ(r, 16u * 255 * 255);
  EXPECT_EQ(squared_error_plain(in.a, in.b, 256), 256u * 255 * 255);
  const int32_t wide[64] = {70000, -70000, 32768, -32769};
  int16_t narrow[64];
  narrow_block_plain(wide, narrow);
  EXPECT_EQ(narrow[0], 70000 - 65536);
  EXPECT_EQ(narrow[2], -32768);
  EXPECT_EQ(narrow[3], 32767);
}

}  // namespace
}  // namespace qvslim
