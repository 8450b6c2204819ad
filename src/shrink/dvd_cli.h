// The DVD side of shrink_main: checks of VOB input, the VOB-to-VOB pass, and folder mode.
#pragma once

#include <cstdint>
#include <string>

#include "shrink/remux.h"

namespace qvslim {

struct VobScan;

// Looks at the packs of a file input. Returns 1 with a message for a scrambled VOB; else 0, with
// *nav set when the input is a DVD program stream (2048-byte packs with NAV packs), and what was
// found in *scan (for damage_notes, dvd/vob_pass.h).
int check_vob_input(const std::string& input, bool* nav, std::string* error,
                    uint64_t* nav_packs = nullptr, VobScan* scan = nullptr);

// One pass of a VOB with NAV packs into a VOB with the same structure (see dvd/vob_pass.h); out_fd
// must be seekable, or -1 to count only.
bool run_vob_pass(const PassSettings& p, int out_fd, PassResult* r, std::string* error);

}  // namespace qvslim
