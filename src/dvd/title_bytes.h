// What a title set's pass did per title, and how its video splits between the run's factor (what
// -s searches) and the titles' own factors (dvd/title_plan.h).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "dvd/title_plan.h"
#include "dvd/vob_pass.h"

namespace qvslim {

struct TitleBytes {
  uint64_t in = 0, out = 0;  // of its VOBUs in the title VOBs
  uint64_t video_in = 0, video_out = 0;
};

// Per title of the set, by number: the bytes of the VOBUs its cells hold (a VOBU that plays in
// several titles counts for each).
std::map<int, TitleBytes> title_bytes(const TitlePlan& plan, const DvdPassResult& r);

// Per title of the set, by number: the Y PSNR of its pictures (the quality mode's), as the loop
// gives a stream's: of their mean squared error. Titles without measured pictures are left out.
std::map<int, double> title_psnr(const TitlePlan& plan, const DvdPassResult& r);

// The output video of the VOBUs the run's factor reaches.
uint64_t base_video_out(const TitlePlan& plan, const DvdPassResult& r);

// Before any pass, from each VOBU's video bytes (first sector, bytes): those the run's factor
// reaches, and what the rest should come to at their own factors (a still counted whole).
void split_video(const TitlePlan& plan, const std::vector<std::pair<uint32_t, uint64_t>>& vobus,
                 uint64_t* base_video, double* fixed_out);

}  // namespace qvslim
