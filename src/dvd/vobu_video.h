// The video of one VOBU: where its pictures start and end (ISO/IEC 13818-2 start codes), and how
// it is cut into video packs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvslim {

// Calls f(offset, code) for every start code prefix 00 00 01 in es whose code byte lies in it,
// offset at its first byte, until f returns false.
template <typename F>
void each_start_code(const uint8_t* es, size_t n, F&& f) {
  for (size_t i = 0; i + 3 < n; ++i) {
    if (es[i + 2] > 1) {
      i += 2;
      continue;
    }
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      if (!f(i, es[i + 3])) return;
      i += 2;
    }
  }
}

struct PictureStart {
  size_t offset = 0;    // first byte of the picture_start_code
  int coding_type = 0;  // picture_coding_type: 1 I, 2 P, 3 B
};

// Picture start codes in a piece of an elementary stream that begins at a start code.
std::vector<PictureStart> find_pictures(const uint8_t* es, size_t n);

// End (one past the last slice byte) of each of the first `count` reference (I or P) pictures
// in es, as DSI vobu_1stref_ea .. vobu_3rdref_ea count them: a picture ends where the first start
// code after its slices that is not a slice start code begins, or at the end of es.
std::vector<size_t> reference_ends(const uint8_t* es, size_t n, size_t count);

// A video pack to write: payload [begin, end) of the VOBU's video, with the timestamps of
// `timed` (an index into the starts given to plan_video_packs) or -1.
struct VideoPackPlan {
  size_t begin = 0;
  size_t end = 0;
  int timed = -1;
};

// A picture start that carries a PTS (and DTS when pts_dts_flags is 3).
struct TimedStart {
  size_t offset = 0;
  int pts_dts_flags = 2;
};

// Cuts n bytes of video into as few packs as it takes while every timed picture start, in
// increasing offsets, begins in a pack whose PES header carries its timestamps.
std::vector<VideoPackPlan> plan_video_packs(size_t n, const std::vector<TimedStart>& starts);

}  // namespace qvslim
