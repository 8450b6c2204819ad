// Rate control of the default mode: how far the output lies from its target, consumed / fact_x,
// and which slices are requantised. The driver keeps the byte counts in the state record; the
// quality mode's control is quality_rate.h.
#pragma once

#include "state/state.h"

namespace qvslim {

// The range of fact_x (-f): values outside it are taken as its ends.
inline constexpr float kMinFactor = 1.0f;
inline constexpr float kMaxFactor = 900.0f;

// Rate correction (consumed / fact_x - produced) in units of 131072 bytes. Each count is rounded
// to single precision first, then the arithmetic is done in double.
double rate_correction(const State& s);

// At a slice start code: sets s.quant_corr and says whether the slice is requantised, which it is
// only when quant_corr is strictly below its picture type's threshold.
bool select_slice(State& s);

}  // namespace qvslim
