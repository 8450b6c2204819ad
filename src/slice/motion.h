// Motion vector pass-through: each vector element is parsed only as far as needed to know its
// length, and copied bit for bit (ISO/IEC 13818-2 6.2.5.2, Tables B-10 and B-11). With kCopy
// false the bits are only passed over; the caller copies them from the input afterwards.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "state/state.h"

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
  const MVtab& e = s.inbitbuf >= 0x0C000000u ? MV_4[peek_bits(s, 4)] : MV_10[peek_bits(s, 10)];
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
  pass_bits<kCopy>(s, DMV_2[peek_bits(s, 2)].len);
}

// fc is one row of f_code: [0] horizontal, [1] vertical r_size (0xFFFFFFFF reads as none).
template <bool kCopy = true>
inline void motion_fr_frame(State& s, const uint32_t* fc) {
  get_motion_delta<kCopy>(s, static_cast<int>(fc[0]));
  get_motion_delta<kCopy>(s, static_cast<int>(fc[1]));
}

template <bool kCopy = true>
inline void motion_fi_field(State& s, const uint32_t* fc) {
  pass_bits<kCopy>(s, 1);  // motion_vertical_field_select
  motion_fr_frame<kCopy>(s, fc);
}

template <bool kCopy = true>
inline void motion_fr_field(State& s, const uint32_t* fc) {
  motion_fi_field<kCopy>(s, fc);
  motion_fi_field<kCopy>(s, fc);
}

template <bool kCopy = true>
inline void motion_fi_16x8(State& s, const uint32_t* fc) {
  motion_fr_field<kCopy>(s, fc);
}

template <bool kCopy = true>
inline void motion_fr_dmv(State& s, const uint32_t* fc) {
  get_motion_delta<kCopy>(s, static_cast<int>(fc[0]));
  copy_dmvector<kCopy>(s);
  get_motion_delta<kCopy>(s, static_cast<int>(fc[1]));
  copy_dmvector<kCopy>(s);
}

template <bool kCopy = true>
inline void motion_fi_dmv(State& s, const uint32_t* fc) {
  motion_fr_dmv<kCopy>(s, fc);
}

// Concealment vectors of an intra macroblock, with their marker bit (forward f_code).
inline void motion_fr_conceal(State& s) {
  motion_fr_frame(s, s.f_code[0]);
  copy_bits(s, 1);
}

inline void motion_fi_conceal(State& s) {
  motion_fi_field(s, s.f_code[0]);
  copy_bits(s, 1);
}

}  // namespace qvslim
