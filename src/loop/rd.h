// Rate-distortion decisions of the quality mode: every choice between codings (a macroblock's
// quantiser_scale_code, a level, a block left out) is distortion + lambda * bits, with bits
// counted from the VLC tables the slice writer uses and distortion as the squared error in the
// DCT domain (the transform is orthonormal, so it equals the squared error of the samples before
// rounding and clipping).
#pragma once

#include <cstdint>

#include "bitstream/vlc_tables.h"

namespace qvslim {

struct RdCost {
  double distortion = 0;
  int bits = 0;
};

// The candidate of least distortion + lambda * bits; the first of equal costs. n >= 1.
int rd_choose(const RdCost* candidates, int n, double lambda);

// Bits of one run/level pair with its sign: Table B-14 (vlcformat 0) or B-15, or the 24-bit
// escape. `first`: the first coefficient of a non-intra block, where run 0, level +-1 is "1s".
// Inline: the level pass asks it three times for every level it weighs.
inline int pair_bits(int run, int level, int vlcformat, bool first) {
  const uint32_t magnitude = level < 0 ? 0u - static_cast<uint32_t>(level) : uint32_t(level);
  if (first && vlcformat == 0 && run == 0 && magnitude == 1) return 2;  // "1s", Table B-14 note
  if (static_cast<uint32_t>(run) < 32 && magnitude - 1 < 40) {
    const uint32_t c =
        dct_code_signed[vlcformat != 0][static_cast<uint32_t>(run) * 40 + magnitude - 1];
    if (c != 0) return static_cast<int>(c & 31);
  }
  return 24;  // escape (Table B-16)
}

// Bits of a block's coefficients in scan order from `from` (1 for intra AC, 0 for non-intra)
// through its end_of_block, as the slice writer codes them.
int block_bits(const int16_t qfs[64], int from, int vlcformat);

// The reconstruction of one level as the dequantiser makes it (7.4.2.3, before mismatch control),
// weight w, quantiser_scale `scale`.
inline int32_t level_value(int level, int w, int scale, bool intra) {
  int32_t v =
      intra ? level * w * scale * 2 / 32 : (2 * level + (level > 0) - (level < 0)) * w * scale / 32;
  return v < -2048 ? -2048 : v > 2047 ? 2047 : v;
}

// A block quantised at `scale` (levels qfs in scan order, from position `from`, target
// coefficients f in natural order, weights w) is made cheaper where lambda says so: each level,
// from the last back, is lowered by one or set to zero when that lowers squared error +
// lambda * bits. `energy` is the sum of f^2 over the positions from `from` (the error of an
// empty block). Returns the block's squared error over those positions (before the dequantiser's
// mismatch control), and its bits in *bits (as block_bits).
double rd_levels(const int32_t f[64], int16_t qfs[64], const uint8_t w[64], int scale, bool intra,
                 int from, int alternate_scan, int vlcformat, double lambda, double energy,
                 int* bits);

}  // namespace qvslim
