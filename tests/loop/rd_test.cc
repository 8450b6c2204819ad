// The quality mode's rate-distortion decisions apart from the stream: the choice among candidates
// of known cost, the bit counts against the slice writer's real output, and the level pass
// against a direct computation of its error and bits.
#include "loop/rd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/vlc_tables.h"
#include "loop/loop_harness.h"
#include "recon/dequant.h"
#include "recon/quantise.h"

namespace qvslim {
namespace {

TEST(RdChoose, LeastDistortionPlusLambdaBits) {
  struct Case {
    const char* name;
    std::vector<RdCost> candidates;
    double lambda;
    int winner;
  };
  const Case cases[] = {
      {"lambda 0: least distortion", {{100, 10}, {50, 90}, {70, 20}}, 0.0, 1},
      {"large lambda: fewest bits", {{100, 10}, {50, 90}, {0, 20}}, 1e9, 0},
      {"the trade-off", {{100, 10}, {50, 90}, {70, 20}}, 1.0, 2},  // 110, 140, 90
      {"equal costs: the first", {{30, 10}, {10, 20}}, 2.0, 0},
      {"one candidate", {{5, 5}}, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rd_choose(c.candidates.data(), static_cast<int>(c.candidates.size()), c.lambda),
              c.winner);
  }
}

// Bytes of a slice of n macroblocks in row 0 of a 160x16 picture, each with block 0's levels `q`:
// intra (all blocks coded, DC 128 so that no DC differential is coded after the first) or
// P with a zero vector and only block 0 coded.
size_t slice_bytes(int n, const std::vector<int16_t>& q, bool intra, int intra_vlc_format) {
  PictureParams p;
  p.width = 160;
  p.height = 16;
  p.mb_width = 10;
  p.mb_height = 1;
  p.picture_coding_type = intra ? 1 : 2;
  p.frame_pred_frame_dct = 1;
  p.intra_vlc_format = intra_vlc_format;
  std::vector<MacroblockRecord> mbs(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    MacroblockRecord& m = mbs[static_cast<size_t>(k)];
    m.address = k;
    m.quantiser_scale_code = 4;
    if (intra) {
      m.modes = MODE_INTRA;
      m.coded_block_pattern = 63;
      for (auto& b : m.qfs) b[0] = 128;
    } else {
      m.modes = MODE_FORWARD | MOTION_FRAME;
      m.coded_block_pattern = 32;
    }
    for (size_t i = 0; i < q.size(); ++i) m.qfs[0][i] = q[i];
  }
  SliceRecord r;
  r.slice_code = 1;
  r.quantiser_scale_code = 4;
  r.mbs = mbs.data();
  r.count = n;
  int rc = 1;
  const size_t bytes = test::write(p, r, WriteOptions{}, &rc).size();
  EXPECT_EQ(rc, 0);
  return bytes;
}

// Eight more macroblocks add eight times their bits, a whole number of bytes: the difference of
// two slices' bytes is one macroblock's bits. Against a block of known bits, that gives block_bits.
TEST(RdBits, BlockBitsAreWhatTheWriterWrites) {
  struct Case {
    const char* name;
    std::vector<int16_t> q;  // scan order from 0 (intra: 0 is the DC, not counted)
    bool intra;
    int intra_vlc_format;
  };
  const Case cases[] = {
      {"first level 1 at run 0 (short form)", {1}, false, 0},
      {"first level -1 at run 0 then run 0 level 1", {-1, 1}, false, 0},
      {"first level after a run", {0, 0, 3}, false, 0},
      {"long codes and an escape run",
       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       false,
       0},
      {"escaped level", {0, 41, -200, 2047}, false, 0},
      {"level 40 at run 0, level 18 at run 1", {40, 0, 18}, false, 0},
      {"intra B-14", {128, 1, 0, -5, 0, 0, 0, 2}, true, 0},
      {"intra B-15", {128, 1, 0, -5, 0, 0, 0, 2, 30}, true, 1},
      {"intra B-15 escape", {128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}, true, 1},
      {"intra without AC levels, B-15", {128}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> ref = c.intra ? std::vector<int16_t>{128} : std::vector<int16_t>{1};
    int16_t ref_q[64] = {}, q[64] = {};
    for (size_t i = 0; i < ref.size(); ++i) ref_q[i] = ref[i];
    for (size_t i = 0; i < c.q.size(); ++i) q[i] = c.q[i];
    const int from = c.intra ? 1 : 0, vlc = c.intra ? c.intra_vlc_format : 0;
    const int ref_bits = c.intra ? (vlc ? 4 : 2) : 4;  // end_of_block, after "1s" for non-intra
    ASSERT_EQ(block_bits(ref_q, from, vlc), ref_bits);
    const long ref_mb = long(slice_bytes(9, ref, c.intra, c.intra_vlc_format)) -
                        long(slice_bytes(1, ref, c.intra, c.intra_vlc_format));
    const long mb = long(slice_bytes(9, c.q, c.intra, c.intra_vlc_format)) -
                    long(slice_bytes(1, c.q, c.intra, c.intra_vlc_format));
    EXPECT_EQ(block_bits(q, from, vlc), ref_bits + mb - ref_mb);
  }
  const int16_t empty[64] = {};
  EXPECT_EQ(block_bits(empty, 0, 0), 0);  // an empty non-intra block is not coded
}

// The squared error of a block as the dequantiser reconstructs it (before mismatch control).
double direct_error(const int32_t f[64], const int16_t q[64], const uint8_t w[64], int scale,
                    bool intra, int from, int alt) {
  double d = 0;
  for (int n = from; n < 64; ++n) {
    const int i = kScan[alt][n];
    const double e = f[i] - (q[n] == 0 ? 0 : level_value(q[n], w[i], scale, intra));
    d += e * e;
  }
  return d;
}

// On random blocks the level pass never raises error + lambda * bits, reports its error and bits
// exactly, keeps every level at lambda 0, and empties a non-intra block at a huge lambda.
TEST(RdLevels, NeverCostsMoreAndReportsItsCost) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::printf("RdLevels seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    const bool intra = rng() & 1;
    const int alt = rng() & 1, vlc = intra ? int(rng() & 1) : 0, from = intra ? 1 : 0;
    const int scale = 1 + int(rng() % 112);
    uint8_t w[64];
    int32_t f[64];
    const int spread = 1 + int(rng() % 600);
    for (int i = 0; i < 64; ++i) {
      w[i] = static_cast<uint8_t>(intra ? 8 + rng() % 76 : 16);
      f[i] = int32_t(rng() % (2 * spread + 1)) - spread;
      f[i] = f[i] * 8 / (8 + i);  // smaller at high frequencies, as in pictures
    }
    f[0] = intra ? 1024 : f[0];
    double energy = 0;
    for (int n = from; n < 64; ++n) energy += double(f[kScan[alt][n]]) * f[kScan[alt][n]];
    int16_t q[64];
    if (intra) {
      quantise_intra(f, q, w, scale, 0, alt, 8);
    } else {
      quantise_non_intra(f, q, w, scale, alt, 8);
    }
    const double lambda = (rng() % 4 == 0) ? 0.0 : 0.15 * scale * scale * (rng() % 200) / 100.0;
    const double before =
        direct_error(f, q, w, scale, intra, from, alt) + lambda * block_bits(q, from, vlc);
    int16_t kept[64];
    std::copy(q, q + 64, kept);
    int bits = -1;
    const double d = rd_levels(f, q, w, scale, intra, from, alt, vlc, lambda, energy, &bits);
    ASSERT_EQ(bits, block_bits(q, from, vlc));
    ASSERT_NEAR(d, direct_error(f, q, w, scale, intra, from, alt), 1e-6 * (1 + energy));
    ASSERT_LE(d + lambda * bits, before + 1e-6 * (1 + energy));
    if (lambda == 0.0) {
      ASSERT_TRUE(std::equal(q, q + 64, kept));
    }
    if (!intra) {
      bits = -1;
      rd_levels(f, q, w, scale, false, 0, alt, 0, 1e12, energy, &bits);
      ASSERT_EQ(bits, 0);
    }
  }
}

}  // namespace
}  // namespace qvslim
