// The quality mode's rate control against a model of a requantised stream: each macroblock's
// output bytes fall as a power of the step ratio over a fixed overhead, the step being the base
// scale where it is coarser than the input's. Over ten seconds of pictures the output must land
// within 1 % of input / factor wherever the scales can reach it.
#include "quant/quality_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qvslim {
namespace {

struct Case {
  double factor;
  double exponent;  // bytes ~ (q_in / q_out) ^ exponent
  double overhead;  // share of each macroblock's bytes that no scale removes
};

// Runs 250 pictures of 45 slices (I every 12, two B between references); returns output/target.
double run(const Case& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  QualityRate r;
  quality_rate_start(r, c.factor);
  double consumed = 0, produced = 0;
  for (int pic = 0; pic < 250; ++pic) {
    const int type = pic % 12 == 0 ? 1 : pic % 3 == 0 ? 2 : 3;
    const double picture_bytes = type == 1 ? 60000 : type == 2 ? 30000 : 15000;
    const double in_scale = 8 + (type - 1) * 4;
    quality_rate_picture(r, uint64_t(consumed), uint64_t(produced), c.factor, in_scale, type);
    EXPECT_GE(r.base_scale, 1.0);
    EXPECT_GT(quality_lambda(r, 1.0), quality_lambda(r, 2.0));
    for (int slice = 0; slice < 45; ++slice) {
      const double in_bytes = picture_bytes / 45 * jitter(rng);
      const double q_in = in_scale * jitter(rng);
      const double ratio = q_in / std::max(q_in, std::min(112.0, r.base_scale));
      consumed += in_bytes;
      produced += in_bytes * (c.overhead + (1 - c.overhead) * std::pow(ratio, c.exponent));
    }
  }
  return produced / (consumed / c.factor);
}

TEST(QualityRate, ReachesTheFactorOverTenSeconds) {
  const Case cases[] = {
      {1.2, 1.0, 0.05}, {1.5, 1.0, 0.05}, {2.0, 1.3, 0.05},
      {2.5, 0.8, 0.05}, {3.0, 1.5, 0.10}, {4.0, 1.0, 0.10},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "factor " << c.factor << " exponent " << c.exponent
                                        << " overhead " << c.overhead << " seed " << seed);
      EXPECT_NEAR(run(c, seed), 1.0, 0.01);
    }
  }
}

// The start comes from the first picture's own scale (P pictures here, whose bytes count at
// once), and a picture's decisions never change between its start and the next picture's.
TEST(QualityRate, StartsFromTheFirstPictureAndHoldsPerPicture) {
  QualityRate a, b;
  quality_rate_start(a, 2.0);
  quality_rate_start(b, 2.0);
  quality_rate_picture(a, 0, 0, 2.0, 4.0, 2);
  quality_rate_picture(b, 0, 0, 2.0, 16.0, 2);
  EXPECT_NEAR(b.base_scale / a.base_scale, 4.0, 1e-9);
  EXPECT_GT(a.base_scale, 4.0);
  // An output far over its target coarsens the next picture, within the scales' range.
  quality_rate_picture(a, 1000000, 2000000, 2.0, 4.0, 2);
  EXPECT_GT(a.base_scale, b.base_scale / 4.0);
  quality_rate_picture(a, 1000000, 1000000000, 2.0, 4.0, 2);
  EXPECT_LE(a.base_scale, 256.0);
}

// Pictures of equal input size, each coded to exactly its share but one, the second GOP's last I
// picture (or the P picture after it), which takes `excess` bytes more. Each GOP begins with
// `intra` I pictures (2: the two fields of an I frame). The base scale of every picture.
std::vector<double> scales_around_excess(int gop, int intra, bool in_intra, double excess) {
  QualityRate r;
  quality_rate_start(r, 2.0);
  std::vector<double> scales;
  double consumed = 0, produced = 0;
  for (int pic = 0; pic < 4 * gop; ++pic) {
    const int type = pic % gop < intra ? 1 : 2;
    quality_rate_picture(r, uint64_t(consumed), uint64_t(produced), 2.0, 8.0, type);
    scales.push_back(r.base_scale);
    consumed += 30000;
    produced += 15000 + (pic == gop + intra - (in_intra ? 1 : 0) ? excess : 0);
  }
  return scales;
}

// An I picture's bytes beyond its share coarsen the pictures after it step by step, over the
// span or the GOP where that is shorter, none of it left to count at once at the next I picture;
// a P picture's count at once.
TEST(QualityRate, GivesAnIntraPicturesExcessBackOverTheNextPictures) {
  struct Gop {
    int length, intra;
  };
  for (const Gop g : {Gop{12, 1}, Gop{3, 1}, Gop{24, 2}}) {
    SCOPED_TRACE(::testing::Message() << "GOP " << g.length << ", I pictures " << g.intra);
    const std::vector<double> s = scales_around_excess(g.length, g.intra, true, 60000);
    const int at = g.length + g.intra - 1;  // the I picture with the excess
    EXPECT_NEAR(s[at + 1], s[at], 1e-9 * s[at]);
    // Even steps (in log2) up to the end of the span, which is the next I picture's start in the
    // short GOP: none of the excess left over to count at once there.
    const int span = std::min(6, g.length - 1);
    double least = 1e9, most = 0;
    for (int k = at + 1; k < at + 1 + span; ++k) {
      const double step = std::log2(s[k + 1] / s[k]);
      least = std::min(least, step);
      most = std::max(most, step);
    }
    EXPECT_GT(least, 0.02);
    EXPECT_GT(least, 0.5 * most);
    const std::vector<double> p = scales_around_excess(g.length, g.intra, false, 60000);
    EXPECT_GT(p[at + 2], p[at + 1] * 1.3);
  }
}

}  // namespace
}  // namespace qvslim
