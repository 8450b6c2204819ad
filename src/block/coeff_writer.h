// Writer of run/level pairs: Table B-14 or B-15 code and sign, or the 24-bit escape form.
#pragma once

#include "driver/state.h"

namespace qvslim {

// Writes one pair; returns 0, or 1 (nothing written, one slice error) for a run outside 0..63,
// a level of 0 or a magnitude above 2047. vlcformat 0 selects Table B-14, any other B-15.
int putAC(State& s, int run, int signed_level, int vlcformat);

}  // namespace qvslim
