// Motion vector pass-through: each vector element is parsed only as far as needed to know its
// length, and copied bit for bit (ISO/IEC 13818-2 6.2.5.2, Tables B-10 and B-11). With kCopy
// false the bits are only passed over; the caller copies them from the input afterwards.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "state/state.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {

template <bool kCopy>
inline void pass_bits(State& s, unsigned n) {
  if constexpr (kCopy) {
    copy_bits(s, n);
  } else {
    skip_bits(s, n);
  }
}

// Copies (or passes over) one component: motion_code, its sign and r_size residual bits (r <= 0:
// none).
template <bool kCopy = true>
inline void get_motion_delta(State& s, int r) {
  if (s.inbitbuf & 0x80000000u) {  // motion_code 0: the one-bit code 1, no sign, no residual
    pass_bits<kCopy>(s, 1);
    return;
  }
  const MVtab& e = motion_code(s);
  // Code, sign and residual are copied unchanged, so in one copy when they fit its 24 bits.
  const unsigned code_and_sign = e.len + 1u;
  const unsigned residual = r > 0 ? static_cast<unsigned>(r) : 0;
  if (code_and_sign + residual <= 24) {
    pass_bits<kCopy>(s, code_and_sign + residual);
    return;
  }
  pass_bits<kCopy>(s, code_and_sign);
  pass_bits<kCopy>(s, residual);
}

template <bool kCopy = true>
inline void copy_dmvector(State& s) {
  pass_bits<kCopy>(s, dmvector_code(s).len);
}

// Passes over (or copies) one direction's vectors of a motion type, in the layout
// motion_vector_layout gives; fc is that direction's row of f_code: [0] horizontal, [1] vertical
// r_size (0xFFFFFFFF reads as none).
template <bool kCopy = true>
inline void pass_direction(State& s, bool frame, int motion_type, const uint32_t* fc) {
  struct Pass {
    State& s;
    const uint32_t* fc;
    void select(int) { pass_bits<kCopy>(s, 1); }
    void vector(int, bool, bool dual_prime) {
      get_motion_delta<kCopy>(s, static_cast<int>(fc[0]));
      if (dual_prime) copy_dmvector<kCopy>(s);
      get_motion_delta<kCopy>(s, static_cast<int>(fc[1]));
      if (dual_prime) copy_dmvector<kCopy>(s);
    }
  };
  motion_vector_layout(frame, motion_type, Pass{s, fc});
}

// Concealment vectors of an intra macroblock with their marker bit: one forward vector, a frame
// vector in frame pictures and a field vector in field pictures.
inline void copy_concealment_vectors(State& s) {
  const bool frame = s.picture_structure == 3;
  pass_direction(s, frame, frame ? MOTION_FRAME : MOTION_FIELD, s.f_code[0]);
  copy_bits(s, 1);
}

}  // namespace qvslim
