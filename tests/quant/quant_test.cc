#include "quant/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/state.h"

namespace qvslim {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScaleQuant, RoundsAndClampsToLegalScales) {
  struct Case {
    int q_scale_type;
    double quant;
    int want;
  };
  const Case cases[] = {
      {0, 2.5, 2},  // floor(3.0) = 3, odd, goes down
      {0, 0.4, 2},     {0, 200, 62},  {0, 13.49, 12}, {0, 13.5, 14},  {0, -1e300, 2},
      {0, 1e300, 62},  {0, kNaN, 2},  {1, 0.4, 1},    {1, 8.6, 8},  // 9 maps to code 8
      {1, 90.5, 96},  // 91 goes up to 96 although 88 is nearer
      {1, 26.4, 24},   {1, 29.6, 32}, {1, 60.0, 56},  {1, 100.0, 96}, {1, 500, 112},
      {1, 1e300, 112}, {1, kNaN, 1},
  };
  for (const Case& c : cases) {
    State s;
    s.q_scale_type = c.q_scale_type;
    EXPECT_EQ(scale_quant(s, c.quant), c.want) << "type " << c.q_scale_type << " " << c.quant;
  }
}

// Every value maps to a legal scale that is one of its two neighbours in Table 7-6, legal scales
// map to themselves, and the map never goes down as the value grows.
TEST(ScaleQuant, NonLinearMapPicksANeighbour) {
  int last = 0;
  for (int v = 1; v <= 112; ++v) {
    const int code = map_non_linear_mquant[v];
    ASSERT_GE(code, 1);
    ASSERT_LE(code, 31);
    EXPECT_GE(code, last) << v;
    last = code;
    const int scale = non_linear_mquant_table[code];
    EXPECT_EQ(non_linear_quantizer_scale[code], scale);
    if (scale < v) {
      EXPECT_GT(non_linear_mquant_table[code + 1], v) << v;
    }
    if (scale > v) {
      EXPECT_LT(non_linear_mquant_table[code - 1], v) << v;
    }
  }
  for (int code = 1; code < 32; ++code) {
    EXPECT_EQ(map_non_linear_mquant[non_linear_mquant_table[code]], code);
  }
}

TEST(IncrementQuant, StepsAndCountsIllegalScales) {
  struct Case {
    int q_scale_type;
    int quant;
    double quant_corr;
    int want;
    int errors;
  };
  const Case cases[] = {
      {0, 10, 0.0, 12, 0},   {0, 10, -60.0, 12, 0},  {0, 10, -60.5, 14, 0}, {0, 10, kNaN, 12, 0},
      {0, 62, 0.0, 62, 0},   {0, 60, -100, 62, 0},   {0, 3, 0.0, 4, 1},     {0, 0, 0.0, 4, 1},
      {0, 63, 0.0, 62, 1},   {0, 100, 0.0, 62, 1},   {0, -7, 0.0, 4, 1},    {1, 112, 0.0, 112, 0},
      {1, 9, 0.0, 10, 0},    {1, 8, -60.0, 10, 0},   {1, 8, -61.0, 12, 0},  {1, 0, 0.0, 2, 1},
      {1, 113, 0.0, 112, 1}, {1, 104, -100, 112, 0}, {1, 96, kNaN, 104, 0},
  };
  for (const Case& c : cases) {
    State s;
    s.q_scale_type = c.q_scale_type;
    s.quant_corr = c.quant_corr;
    s.sliceError = 0;
    EXPECT_EQ(increment_quant(s, c.quant), c.want)
        << "type " << c.q_scale_type << " quant " << c.quant << " corr " << c.quant_corr;
    EXPECT_EQ(s.sliceError, c.errors) << "type " << c.q_scale_type << " quant " << c.quant;
  }
}

// A state whose counts give the wanted consumed and produced bytes; a few bytes of each lie in
// the buffers, so both halves of each count matter.
struct Counts {
  uint8_t in[16] = {};
  uint8_t out[16] = {};
  State s;
  Counts(uint64_t consumed, uint64_t produced) {
    s.cbuf = in + 3;
    s.rbuf = in + 10;  // 7 bytes read but not consumed
    s.inbytecnt = consumed + 7;
    s.owbuf = out;
    s.wbuf = out + 5;  // 5 bytes produced, not yet written
    s.outbytecnt = produced - 5;
  }
};

TEST(GetNewQuant, FollowsRateInBPicturesOnly) {
  struct Case {
    int picture_coding_type;
    uint32_t q_scale_type;
    float fact_x;
    int cur;
    uint64_t consumed, produced;
    double corr;
    int want;
  };
  const Case cases[] = {
      // fact_x * 8 = 12, lowered or raised by quant_corr; never finer than increment_quant.
      {3, 0, 1.5f, 8, 1500000, 1000000, 0.0, 12},
      {3, 0, 1.5f, 8, 1500000, 737856, 2.0, 10},
      {3, 0, 1.5f, 8, 1500000, 1262144, -2.0, 14},
      {3, 0, 1.5f, 8, 1500000, 0, 1000000.0 / 131072, 10},  // far below target: one step
      {3, 1, 1.5f, 8, 1500000, 1262144, -2.0, 14},
      {3, 1, 4.0f, 28, 1000000, 1000000, -750000.0 / 131072, 112},
      // I and P: one step (two when far over budget), whatever fact_x.
      {1, 0, 1.5f, 8, 1500000, 1000000 + 60 * 131072, -60.0, 10},
      {1, 0, 900.0f, 8, 0, 0, 0.0, 10},
      {1, 0, 1.0f, 8, 1000000, 1000000 + 61 * 131072, -61.0, 12},
      {2, 1, 2.0f, 8, 2000000, 1000000, 0.0, 10},
  };
  for (const Case& c : cases) {
    Counts k(c.consumed, c.produced);
    k.s.picture_coding_type = c.picture_coding_type;
    k.s.q_scale_type = c.q_scale_type;
    k.s.fact_x = c.fact_x;
    k.s.quant_corr = 12345.0;  // stale value: must be replaced
    EXPECT_EQ(getNewQuant(k.s, c.cur), c.want)
        << "type " << c.picture_coding_type << " produced " << c.produced;
    EXPECT_DOUBLE_EQ(k.s.quant_corr, c.corr);
    EXPECT_EQ(k.s.sliceError, 0);
  }
}

// The counts are rounded to single precision before the double arithmetic: above 2^24 bytes the
// odd counts collapse onto even ones.
TEST(GetNewQuant, CountsAreRoundedToSinglePrecision) {
  Counts k(uint64_t{1} << 25, (uint64_t{1} << 25) + 1);
  k.s.picture_coding_type = 3;
  k.s.fact_x = 1.0f;
  getNewQuant(k.s, 8);
  EXPECT_EQ(k.s.quant_corr, 0.0);
}

TEST(GetNewQuant, IllegalScaleIsCountedOnce) {
  Counts k(1000, 1000);
  k.s.picture_coding_type = 3;
  k.s.fact_x = 1.0f;
  EXPECT_EQ(getNewQuant(k.s, 7), 8);  // 7 - quant_corr rounds to 6; increment_quant(7) is 8
  EXPECT_EQ(k.s.sliceError, 1);
}

}  // namespace
}  // namespace qvslim
