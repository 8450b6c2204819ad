// Rate control of the quality mode: one base quantiser scale, and the lambda tied to it, for each
// picture, steered by how far the output lies from consumed / fact_x at the picture's start. The
// decisions of a picture depend only on the pictures finished before it, so that its slices can
// be coded in any order with the same bytes.
#pragma once

#include <cstdint>

namespace qvslim {

struct QualityRate {
  double log_scale = 0.0;  // log2 of the integral part of the base scale
  double error = 0.0;      // produced - target at the last picture start, in bytes
  double reaction = 0.0;   // bytes of error that double the base scale
  uint64_t pictures = 0;
  bool seeded = false;      // log_scale set from the input's first picture
  double base_scale = 1.0;  // in force for the current picture
};

// Starts the control for a factor (1.0 .. 900).
void quality_rate_start(QualityRate& r, double fact_x);

// At the first slice of each picture: the base scale from the byte counts so far.
// input_scale: the mean quantiser_scale of the picture's first slice as the input codes it, which
// sets the start on the stream's first picture.
void quality_rate_picture(QualityRate& r, uint64_t consumed, uint64_t produced, double fact_x,
                          double input_scale);

// The lambda of the current picture, in squared DCT coefficient units per bit, for distortion
// weighted by `weight` (lambda / weight).
double quality_lambda(const QualityRate& r, double weight);

}  // namespace qvslim
