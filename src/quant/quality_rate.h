// Rate control of the quality mode: one base quantiser scale, and the lambda tied to it, for each
// picture, steered by how far the output lies from consumed / fact_x at the picture's start. An I
// picture keeps more of its bytes than the pictures predicted from it (its input scale is often
// coarser than the base's, and its distortion weighs more): the bytes it takes beyond its share are
// planned to be given back over the next pictures instead of counting at once, which would
// coarsen the pictures right after it most. The decisions of a picture depend only on the
// pictures finished before it, so that its slices can be coded in any order with the same bytes.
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
  // The last I picture's bytes beyond its share (error at the next picture's start minus the
  // error at its own), given back over `span` pictures from the next one, counted by after_intra.
  double intra_error = 0.0, intra_excess = 0.0;
  int after_intra = 0, span = 0;
  int previous_type = 0;  // picture_coding_type of the previous picture (0: none yet)
};

// Starts the control for a factor (1.0 .. 900).
void quality_rate_start(QualityRate& r, double fact_x);

// At the first slice of each picture: the base scale from the byte counts so far.
// input_scale: the mean quantiser_scale of the picture's first slice as the input codes it, which
// sets the start on the stream's first picture; picture_coding_type: the picture's (1 I, 2 P, 3 B).
void quality_rate_picture(QualityRate& r, uint64_t consumed, uint64_t produced, double fact_x,
                          double input_scale, int picture_coding_type);

// The lambda of the current picture, in squared DCT coefficient units per bit, for distortion
// weighted by `weight` (lambda / weight).
double quality_lambda(const QualityRate& r, double weight);

}  // namespace qvslim
