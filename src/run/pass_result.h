// What one pass over a movie file or a DVD VOB did, in bytes.
#pragma once

#include <cstdint>
#include <string>

namespace qvslim {

struct PassResult {
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  uint64_t video_in = 0;
  uint64_t video_out = 0;
  std::string notice;  // what the output could not keep, for a message; "" when it kept everything
};

}  // namespace qvslim
