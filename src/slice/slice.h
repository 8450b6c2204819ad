// The slice loop: re-encodes one slice from the bit reader to the bit writer.
#pragma once

#include "state/state.h"

namespace qvslim {

// code: the slice start code's last byte (slice_vertical_position, 0x01 to 0xAF).
void mpeg2_slice(State& s, int code);
// Parses and rewrites the slice header and the first macroblock address; 1 abandons the slice.
int slice_init(State& s, int code);

}  // namespace qvslim
