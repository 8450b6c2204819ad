// Macroblock header: macroblock_type, frame/field_motion_type and dct_type are read into a flags
// word and written again from it (ISO/IEC 13818-2 6.2.5.1, Tables B-2 to B-4).
#pragma once

#include "state/state.h"

namespace qvslim {

// Reads one macroblock's header fields into the flags word; writes nothing.
int get_macroblock_modes(State& s);
// Writes the macroblock_type code of the five-bit flag value for the current picture type.
void putmbtype(State& s, int mb_type);
// Writes macroblock_type, then the motion type and dct_type that the flags call for.
void putmbdata(State& s, int macroblock_modes);

}  // namespace qvslim
