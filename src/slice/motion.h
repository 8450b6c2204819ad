// Motion vector pass-through: each vector element is parsed only as far as needed to know its
// length, and copied bit for bit (ISO/IEC 13818-2 6.2.5.2, Tables B-10 and B-11).
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "driver/state.h"

namespace qvslim {

// Copies one component: motion_code, its sign and r_size residual bits (r <= 0: none).
inline void get_motion_delta(State& s, int r) {
  if (s.inbitbuf & 0x80000000u) {  // motion_code 0: the one-bit code 1, no sign, no residual
    copy_bits(s, 1);
    return;
  }
  const MVtab& e = s.inbitbuf >= 0x0C000000u ? MV_4[peek_bits(s, 4)] : MV_10[peek_bits(s, 10)];
  // Code, sign and residual are copied unchanged, so in one copy when they fit its 24 bits.
  const unsigned code_and_sign = e.len + 1u;
  const unsigned residual = r > 0 ? static_cast<unsigned>(r) : 0;
  if (code_and_sign + residual <= 24) {
    copy_bits(s, code_and_sign + residual);
    return;
  }
  copy_bits(s, code_and_sign);
  copy_bits(s, residual);
}

inline void copy_dmvector(State& s) {
  copy_bits(s, DMV_2[peek_bits(s, 2)].len);
}

// fc is one row of f_code: [0] horizontal, [1] vertical r_size (0xFFFFFFFF reads as none).
inline void motion_fr_frame(State& s, const uint32_t* fc) {
  get_motion_delta(s, static_cast<int>(fc[0]));
  get_motion_delta(s, static_cast<int>(fc[1]));
}

inline void motion_fi_field(State& s, const uint32_t* fc) {
  copy_bits(s, 1);  // motion_vertical_field_select
  motion_fr_frame(s, fc);
}

inline void motion_fr_field(State& s, const uint32_t* fc) {
  motion_fi_field(s, fc);
  motion_fi_field(s, fc);
}

inline void motion_fi_16x8(State& s, const uint32_t* fc) {
  motion_fr_field(s, fc);
}

inline void motion_fr_dmv(State& s, const uint32_t* fc) {
  get_motion_delta(s, static_cast<int>(fc[0]));
  copy_dmvector(s);
  get_motion_delta(s, static_cast<int>(fc[1]));
  copy_dmvector(s);
}

inline void motion_fi_dmv(State& s, const uint32_t* fc) {
  motion_fr_dmv(s, fc);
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
