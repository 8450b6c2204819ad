// What one pass over a movie file or a DVD VOB did, in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loop/closed_loop.h"

namespace qvslim {

struct PassResult {
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  uint64_t video_in = 0;
  uint64_t video_out = 0;
  ClosedLoop::Psnr psnr_y;  // of the quality mode's first video stream; no frames otherwise
  std::vector<PictureStat> pictures;  // of the same stream, picture by picture
  std::string notice;  // what the output could not keep, for a message; "" when it kept everything
};

}  // namespace qvslim
