#include "dvd/title_bytes.h"

#include "dvd/mpeg_pack.h"

namespace qvslim {

std::map<int, TitleBytes> title_bytes(const TitlePlan& plan, const DvdPassResult& r) {
  std::map<int, TitleBytes> out;
  for (size_t i = 0; i < r.vobus.size(); ++i) {
    const VobuPlace& v = r.vobus[i];
    const bool last = i + 1 == r.vobus.size();
    const uint64_t in_end = last ? r.in_sectors : r.vobus[i + 1].in_sector;
    const uint64_t out_end = last ? r.out_sectors : r.vobus[i + 1].out_sector;
    for (int t : plan.titles_at(v.in_sector)) {
      TitleBytes& b = out[t];
      b.in += (in_end - v.in_sector) * kSectorSize;
      b.out += (out_end - v.out_sector) * kSectorSize;
      b.video_in += v.video_in;
      b.video_out += v.video_out;
    }
  }
  return out;
}

uint64_t base_video_out(const TitlePlan& plan, const DvdPassResult& r) {
  uint64_t out = 0;
  for (const VobuPlace& v : r.vobus) {
    if (plan.takes_base(v.in_sector)) out += v.video_out;
  }
  return out;
}

void split_video(const TitlePlan& plan, const std::vector<std::pair<uint32_t, uint64_t>>& vobus,
                 uint64_t* base_video, double* fixed_out) {
  for (const auto& [sector, bytes] : vobus) {
    if (plan.takes_base(sector)) {
      *base_video += bytes;
    } else {
      *fixed_out += double(bytes) / double(plan.rule(sector, 1.0f).factor);
    }
  }
}

}  // namespace qvslim
