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

// The bytes an I picture takes beyond its share are given back over this many pictures after it
// (fewer where the GOP is shorter), as a straight line, instead of at once. Measured on the ten
// benchmark streams at factors 1.5 to 4 against 3, 4, 8 and the whole GOP: 6 best, +0.15 dB Y
// PSNR in the mean over the 50 cells against counting the bytes at once, the size within 1 %.
constexpr int kIntraSpan = 6;

// The part of the error planned at this picture's start: what remains to be given back of the last
// I picture's bytes beyond its share. Notes an I picture's start and, at the picture after one,
// its excess.
double planned_error(QualityRate& r, int picture_coding_type) {
  if (r.previous_type == 1) {
    r.intra_excess = r.error - r.intra_error;
    r.after_intra = 0;
  } else {
    ++r.after_intra;
  }
  if (picture_coding_type == 1) {
    // The GOP that ends here (pictures since the last I one) bounds the next span; the second
    // field of an I frame, or an I picture after an I picture, keeps it.
    if (r.previous_type != 0 && r.after_intra > 0) r.span = std::min(kIntraSpan, r.after_intra);
    r.intra_error = r.error;
    r.intra_excess = 0;
  }
  r.previous_type = picture_coding_type;
  if (r.span <= 0) return 0.0;
  return r.intra_excess * std::max(0.0, 1.0 - static_cast<double>(r.after_intra) / r.span);
}

}  // namespace

void quality_rate_start(QualityRate& r, double fact_x) {
  r = QualityRate{};
  r.reaction = kMinReaction;
  r.span = kIntraSpan;
  r.log_scale = std::log2(std::max(1.0, fact_x));  // until seeded
  r.base_scale = std::exp2(r.log_scale);
}

void quality_rate_picture(QualityRate& r, uint64_t consumed, uint64_t produced, double fact_x,
                          double input_scale, int picture_coding_type) {
  if (!r.seeded && input_scale > 0) {
    // The stream's first picture: the input's own scale, coarser by a power of the factor.
    r.seeded = true;
    r.log_scale =
        std::log2(std::max(1.0, input_scale)) + std::log2(std::max(1.0, fact_x)) * kStartExponent;
  }
  const double target = static_cast<double>(consumed) / fact_x;
  r.error = static_cast<double>(produced) - target;
  ++r.pictures;
  const double error = r.error - planned_error(r, picture_coding_type);
  const double per_picture = target / static_cast<double>(r.pictures);
  r.reaction = std::max(kMinReaction, kReactionPictures * per_picture);
  r.log_scale += kIntegralGain * error / r.reaction;
  r.log_scale = std::clamp(r.log_scale, kMinLog, kMaxLog);
  const double l = std::clamp(r.log_scale + error / r.reaction, kMinLog, kMaxLog);
  r.base_scale = std::exp2(l);
}

double quality_lambda(const QualityRate& r, double weight) {
  return kLambda * r.base_scale * r.base_scale / weight;
}

}  // namespace qvslim
