#include "quant/rate_control.h"

#include <cstdint>

namespace qvslim {

namespace {

// Thresholds of quant_corr by picture type: an I picture's slices only well below target, a B
// picture's even a little above it.
constexpr float kThresholdI = -5.0f;
constexpr float kThresholdP = -2.5f;
constexpr float kThresholdB = 2.5f;

}  // namespace

double rate_correction(const State& s) {
  const double c = static_cast<float>(consumed_bytes(s));
  const double p = static_cast<float>(produced_bytes(s));
  return (c / static_cast<double>(s.fact_x) - p) * (1.0 / 131072.0);
}

bool select_slice(State& s) {
  s.quant_corr = rate_correction(s);
  float threshold;
  switch (s.picture_coding_type) {
    case 1:
      threshold = kThresholdI;
      break;
    case 2:
      threshold = kThresholdP;
      break;
    default:
      threshold = kThresholdB;
      break;
  }
  return s.quant_corr < threshold;
}

}  // namespace qvslim
