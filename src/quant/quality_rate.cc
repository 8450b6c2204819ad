#include "quant/quality_rate.h"

#include <algorithm>
#include <cmath>

namespace qvslim {

namespace {

// The error is reacted to in proportion to the output rate: this many output bytes per picture
// of error double (or halve) the base scale; the integral part moves by this share of the
// proportional one at each picture.
constexpr double kReactionPictures = 6.0;
constexpr double kIntegralGain = 0.08;
constexpr double kMinReaction = 16384.0;
// The base scale's range (log2): scale 1 to beyond the largest quantiser_scale (112).
constexpr double kMinLog = 0.0, kMaxLog = 7.5;

// lambda = kLambda * scale^2: the slope of squared error against bits of a uniform quantiser of
// step `scale` lies between 0.12 step^2 (high rate, -2 ln 2 step^2 / 12) and about 0.2 step^2
// (low rate, most levels zero); ISO/IEC 13818-2's non-intra step with a flat matrix is the scale.
constexpr double kLambda = 0.15;

// The start's power of the factor: measured on eight benchmark streams (ff_ipb, ff_ip, ff_ilace,
// ff_cbr, m2e_ipb, ff_static, ff_anim, m2e_film at one factor each, 1.5 to 4) against 1.15 and
// 0.5: the first GOP's Y PSNR 0.4 to 4.5 dB nearer the rest of the stream's on seven of them, the
// whole stream's within -0.4 to +0.2 dB.
constexpr double kStartExponent = 0.8;

}  // namespace

void quality_rate_start(QualityRate& r, double fact_x) {
  r = QualityRate{};
  r.reaction = kMinReaction;
  r.log_scale = std::log2(std::max(1.0, fact_x));  // until seeded
  r.base_scale = std::exp2(r.log_scale);
}

void quality_rate_picture(QualityRate& r, uint64_t consumed, uint64_t produced, double fact_x,
                          double input_scale) {
  if (!r.seeded && input_scale > 0) {
    // The stream's first picture: the input's own scale, coarser by a power of the factor.
    r.seeded = true;
    r.log_scale =
        std::log2(std::max(1.0, input_scale)) + std::log2(std::max(1.0, fact_x)) * kStartExponent;
  }
  const double target = static_cast<double>(consumed) / fact_x;
  r.error = static_cast<double>(produced) - target;
  ++r.pictures;
  const double per_picture = target / static_cast<double>(r.pictures);
  r.reaction = std::max(kMinReaction, kReactionPictures * per_picture);
  r.log_scale += kIntegralGain * r.error / r.reaction;
  r.log_scale = std::clamp(r.log_scale, kMinLog, kMaxLog);
  const double l = std::clamp(r.log_scale + r.error / r.reaction, kMinLog, kMaxLog);
  r.base_scale = std::exp2(l);
}

double quality_lambda(const QualityRate& r, double weight) {
  return kLambda * r.base_scale * r.base_scale / weight;
}

}  // namespace qvslim
