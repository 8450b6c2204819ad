#include "quant/quant.h"

#include <cmath>

#include "quant/rate_control.h"

namespace qvslim {

// Table 7-6, quantiser_scale for q_scale_type 1, by quantiser_scale_code (code 0 is forbidden).
// Two widths of one table: bytes for the mapping, the slice loop's 32-bit reads for the scale.
constexpr uint8_t non_linear_mquant_table[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};
constexpr int32_t non_linear_quantizer_scale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};
static_assert([] {
  for (int k = 0; k < 32; ++k) {
    if (non_linear_quantizer_scale[k] != non_linear_mquant_table[k]) return false;
  }
  return true;
}());

// Scale value -> quantiser_scale_code. Not a nearest-value rule: its ties go both ways (26 -> 24,
// 30 -> 32, 60 -> 56, 100 -> 96), and 91 goes up to 96.
const uint8_t map_non_linear_mquant[113] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,                                   // 0 to 8
    8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15,          // 9 to 23
    16, 16, 16, 17, 17, 17,                                              // 24 to 29
    18, 18, 18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21,      // 30 to 45
    22, 22, 22, 22, 23, 23, 23, 23,                                      // 46 to 53
    24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25,              // 54 to 67
    26, 26, 26, 26, 26, 26, 26, 26, 27, 27, 27, 27, 27, 27, 27, 27,      // 68 to 83
    28, 28, 28, 28, 28, 28, 28,                                          // 84 to 90
    29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 30, 30, 30, 30, 30, 30, 30,  // 91 to 107
    31, 31, 31, 31, 31,                                                  // 108 to 112
};

namespace {

// Output this far above target (in units of 131072 bytes) takes two steps instead of one.
constexpr double kFarOverBudget = -60.0;

// Rounds half up and clamps to lo..hi; the clamp is done before the conversion to int so that a
// NaN (taken as below the range) or a huge value stays defined.
int round_clamped(double quant, int lo, int hi) {
  const double r = std::floor(quant + 0.5);
  if (!(r >= lo)) return lo;
  if (r > hi) return hi;
  return static_cast<int>(r);
}

}  // namespace

int scale_quant(const State& s, double quant) {
  if (s.q_scale_type) {
    return non_linear_mquant_table[map_non_linear_mquant[round_clamped(quant, 1, 112)]];
  }
  return round_clamped(quant, 2, 62) & ~1;
}

int increment_quant(State& s, int quant) {
  const bool far_over = s.quant_corr < kFarOverBudget;
  if (s.q_scale_type) {
    if (quant < 1 || quant > 112) {
      quant = quant < 1 ? 1 : 112;
      ++s.sliceError;
    }
    int code = map_non_linear_mquant[quant] + 1 + (far_over ? 1 : 0);
    if (code > 31) code = 31;
    return non_linear_mquant_table[code];
  }
  if ((quant & 1) || quant < 2 || quant > 62) {
    if (quant & 1) --quant;
    if (quant < 2) quant = 2;
    if (quant > 62) quant = 62;
    ++s.sliceError;
  }
  quant += far_over ? 4 : 2;
  return quant > 62 ? 62 : quant;
}

int getNewQuant(State& s, int curQuant) {
  const float calc_quant = s.fact_x * static_cast<float>(curQuant);
  s.quant_corr = rate_correction(s);
  const double quant_to_use = calc_quant - s.quant_corr;
  if (s.picture_coding_type == 3) {
    const int by_rate = scale_quant(s, quant_to_use);
    const int next = increment_quant(s, curQuant);
    return by_rate >= next ? by_rate : next;
  }
  return increment_quant(s, curQuant);
}

}  // namespace qvslim
