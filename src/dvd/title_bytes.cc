/*
 * Adds up a finished pass per title, and separates the video that follows the run's factor from
 * the rest. The functions look up a VOBU's input sector in the TitlePlan, even when they count
 * output bytes.
 */
#include "dvd/title_bytes.h"

#include <cmath>

#include "dvd/mpeg_pack.h"

namespace qvslim {

std::map<int, TitleBytes> title_bytes(const TitlePlan& plan, const DvdPassResult& r) {
  std::map<int, TitleBytes> out;
  for (size_t i = 0; i < r.vobus.size(); ++i) {
    const VobuPlace& v = r.vobus[i];
    const bool last = i + 1 == r.vobus.size();
    // A VOBU's output size is the distance to the next one, so vobus must be in output order: 300
    // followed by 340 is 40 sectors.
    const uint64_t out_end = last ? r.out_sectors : r.vobus[i + 1].out_sector;
    for (int t : plan.titles_at(v.in_sector)) {
      TitleBytes& b = out[t];
      b.in += uint64_t(v.in_read) * kSectorSize;
      b.out += (out_end - v.out_sector) * kSectorSize;
      b.video_in += v.video_in;
      b.video_out += v.video_out;
    }
  }
  return out;
}

std::map<int, double> title_psnr(const TitlePlan& plan, const DvdPassResult& r) {
  std::map<int, std::pair<double, uint64_t>> mse;  // sum, pictures
  const std::vector<PictureStat>& p = r.bytes.pictures;
  for (size_t k = 0; k < p.size() && k < r.picture_vobus.size(); ++k) {
    if (r.picture_vobus[k] >= r.vobus.size()) continue;
    // 99 dB stands for a picture equal to the input's.
    const double e = p[k].y_psnr >= 99.0 ? 0.0 : 255.0 * 255.0 / std::pow(10.0, p[k].y_psnr / 10);
    for (int t : plan.titles_at(r.vobus[r.picture_vobus[k]].in_sector)) {
      mse[t].first += e;
      ++mse[t].second;
    }
  }
  std::map<int, double> out;
  for (const auto& [t, m] : mse) {
    // Decibels cannot be averaged directly: pictures of 30 and 40 dB come to about 32.6, not 35.
    const double mean = m.first / double(m.second);
    out[t] = mean > 0 ? 10.0 * std::log10(255.0 * 255.0 / mean) : 99.0;
  }
  return out;
}

uint64_t base_video_out(const TitlePlan& plan, const DvdPassResult& r) {
  uint64_t out = 0;
  for (const VobuPlace& v : r.vobus) {
    // VOBUs that no title holds count here too, as takes_base is true for them.
    if (plan.takes_base(v.in_sector)) out += v.video_out;
  }
  return out;
}

void split_video(const TitlePlan& plan, const std::vector<std::pair<uint32_t, uint64_t>>& vobus,
                 uint64_t* base_video, double* fixed_out) {
  // Both sums are added to, so the caller sets their start. A VOBU off the base has a factor above
  // 0: 900000 bytes at 1.5 add 600000.
  for (const auto& [sector, bytes] : vobus) {
    if (plan.takes_base(sector)) {
      *base_video += bytes;
    } else {
      *fixed_out += double(bytes) / double(plan.rule(sector, 1.0f).factor);
    }
  }
}

}  // namespace qvslim
