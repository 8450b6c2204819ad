// What the closed loop measured of one picture (ClosedLoop::picture_stats), for the user's report
// (run/picture_stats.h).
#pragma once

#include <cstdint>

namespace qvslim {

struct PictureStat {
  uint64_t number = 0;  // in coding order, from 0
  char type = '?';      // I, P or B
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  double quantiser_in = 0;   // mean quantiser_scale of the coded macroblocks
  double quantiser_out = 0;  // the same, of the output
  double y_psnr = 0;         // of the output's picture against the input's, in dB (99 when equal)
};

}  // namespace qvslim
