/*
 * Scans one VOBU's video for start codes to locate its pictures and the ends of its reference
 * pictures, and divides its bytes into consecutive pack payloads; the functions share no state.
 */
#include "dvd/vobu_video.h"

#include <algorithm>

#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

bool is_slice(uint8_t code) {
  return code >= 0x01 && code <= 0xaf;
}

}  // namespace

std::vector<PictureStart> find_pictures(const uint8_t* es, size_t n) {
  std::vector<PictureStart> out;
  each_start_code(es, n, [&](size_t at, uint8_t code) {
    // The type follows the 10-bit temporal_reference, in bits 5 to 3 of the sixth byte: 0x10 gives
    // 2, a P picture. A header cut off before that byte is left out.
    if (code == 0 && at + 5 < n) out.push_back({at, (es[at + 5] >> 3) & 7});
    return true;
  });
  return out;
}

std::vector<size_t> reference_ends(const uint8_t* es, size_t n, size_t count) {
  std::vector<size_t> out;
  bool in_ref = false, in_slices = false;
  each_start_code(es, n, [&](size_t at, uint8_t code) {
    if (is_slice(code)) {
      in_slices = true;
      return true;
    }
    // Extension codes between a picture header and its first slice do not end the picture:
    // in_slices is still false there.
    if (in_ref && in_slices) {
      out.push_back(at);
      in_ref = false;
      if (out.size() == count) return false;
    }
    in_slices = false;
    if (code == 0 && at + 5 < n) {
      const int type = (es[at + 5] >> 3) & 7;
      in_ref = type == 1 || type == 2;
    }
    return true;
  });
  if (in_ref && in_slices && out.size() < count) out.push_back(n);
  return out;
}

std::vector<VideoPackPlan> plan_video_packs(size_t n, const std::vector<TimedStart>& starts) {
  std::vector<VideoPackPlan> out;
  size_t next = 0;  // first timed start not yet placed
  for (size_t a = 0; a < n;) {
    while (next < starts.size() && starts[next].offset < a) ++next;  // starts before a: lost
    VideoPackPlan p;
    p.begin = a;
    const size_t plain = std::min(n, a + video_pack_capacity(0));
    if (next < starts.size() && starts[next].offset < plain) {
      const size_t at = starts[next].offset;
      // Timestamps take payload room: if, say, 2000 bytes fit without them and 1990 with, a start
      // at 1995 makes the pack end at 1995.
      const size_t timed = a + video_pack_capacity(starts[next].pts_dts_flags);
      if (at < timed) {
        // This pack carries the start's timestamps and ends before the next timed start.
        p.timed = static_cast<int>(next);
        p.end = std::min(n, timed);
        // A second start at the same offset a would otherwise cut this pack to zero bytes.
        if (next + 1 < starts.size() && starts[next + 1].offset > a)
          p.end = std::min(p.end, starts[next + 1].offset);
        ++next;
      } else {
        p.end = at;  // the start would not fit with its timestamps: it opens the next pack
      }
    } else {
      p.end = plain;
    }
    out.push_back(p);
    a = p.end;
  }
  return out;
}

}  // namespace qvslim
