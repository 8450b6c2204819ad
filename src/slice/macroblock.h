// Macroblock header of the fast path: macroblock_type, frame/field_motion_type and dct_type read
// into a flags word and written again from it (ISO/IEC 13818-2 6.2.5.1, Tables B-2 to B-4),
// through the shared syntax of syntax/macroblock_syntax.h.
#pragma once

#include "state/state.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {

// Reads one macroblock's header fields into the flags word; writes nothing. Bits that begin no
// macroblock_type code are taken as the table has them; the slice's length checks catch them.
inline int get_macroblock_modes(State& s) {
  int32_t unused = 0;
  return read_macroblock_modes<false>(s, s, unused);
}

// Writes macroblock_type, then the motion type and dct_type that the flags call for.
inline void putmbdata(State& s, int macroblock_modes) {
  put_macroblock_modes(s, s, macroblock_modes);
}

}  // namespace qvslim
