// Quantiser scale mapping (ISO/IEC 13818-2 Table 7-6) and the per-macroblock rate control.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace qvslim {

extern const uint8_t non_linear_mquant_table[32];  // quantiser_scale_code -> scale (q_scale_type 1)
extern const int32_t non_linear_quantizer_scale[32];  // the same values, as read by the slice loop
extern const uint8_t map_non_linear_mquant[113];      // scale 0..112 -> quantiser_scale_code

// Rounds a desired scale to a legal quantiser_scale for s.q_scale_type.
int scale_quant(const State& s, double quant);
// The next coarser legal scale (two steps when quant_corr < -60); counts an illegal argument.
int increment_quant(State& s, int quant);
// Rate control: updates s.quant_corr and returns the scale to re-encode a macroblock with.
int getNewQuant(State& s, int curQuant);

}  // namespace qvslim
