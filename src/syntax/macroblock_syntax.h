// The macroblock layer's syntax elements (ISO/IEC 13818-2 6.2.5, Tables B-1 to B-4, B-9 to B-11),
// read and written one way for both readers of slices: the requantiser's fast path (slice/), which
// copies what it does not change, and the closed loop's parser and writer (loop/), which decode
// every value. The picture-level fields come from either `State` or `PictureParams`; both carry
// picture_coding_type, picture_structure and frame_pred_frame_dct under these names.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "state/state.h"

namespace qvslim {

// Blocks per macroblock by chroma_format (6.3.17): 6 in 4:2:0, 8 in 4:2:2, whose blocks 6 and 7
// are a second Cb and Cr. 4:4:4 never reaches the slice layer.
inline int block_count(int chroma_format) {
  return chroma_format == 2 ? 8 : 6;
}

// Whether frame_motion_type/field_motion_type follows macroblock_type (6.2.5.1).
template <class Picture>
inline bool codes_motion_type(const Picture& p, int modes) {
  if (modes & MODE_INTRA) return false;
  if (p.picture_coding_type == 2 && !(modes & MODE_FORWARD)) return false;
  return p.picture_structure != 3 || !p.frame_pred_frame_dct;
}

// Whether dct_type follows (6.2.5.1).
template <class Picture>
inline bool codes_dct_type(const Picture& p, int modes) {
  return p.picture_structure == 3 && !p.frame_pred_frame_dct &&
         (modes & (MODE_INTRA | MODE_PATTERN)) != 0;
}

// macroblock_type, then the motion and dct types it calls for, into the flags word; the motion
// type is filled in where the picture implies it (frame_pred_frame_dct). kChecked: -1 where the
// bits begin no macroblock_type code, and a reserved motion type (0) counted in errors; unchecked,
// the table's entry for such bits is taken as it is, as the fast path always has.
template <bool kChecked, class Picture>
inline int read_macroblock_modes(State& s, const Picture& p, int32_t& errors) {
  const MBtab* e;
  switch (p.picture_coding_type) {
    case 1:
      if (kChecked && peek_bits(s, 2) == 0) return -1;
      e = &MB_I[peek_bits(s, 1)];
      break;
    case 2:
      if (kChecked && peek_bits(s, 6) == 0) return -1;
      e = &MB_P[peek_bits(s, 5)];
      break;
    case 3:
      e = &MB_B[peek_bits(s, 6)];
      if (kChecked && e->len == 0) return -1;
      break;
    default:
      return kChecked ? -1 : 0;
  }
  skip_bits(s, e->len);
  int modes = e->modes;
  if (codes_motion_type(p, modes)) {
    const int t = static_cast<int>(get_bits(s, 2));
    if (kChecked && t == 0) ++errors;  // reserved
    modes |= t * MOTION_FIELD;
  } else if (!(modes & MODE_INTRA) && (modes & (MODE_FORWARD | MODE_BACKWARD))) {
    modes |= MOTION_FRAME;
  }
  if (codes_dct_type(p, modes)) modes |= static_cast<int>(get_bits(s, 1)) * MODE_DCT_FIELD;
  return modes;
}

// Writes macroblock_type for the flags' five type bits, then the motion and dct types the flags
// call for. The caller has made sure the type has a code (mbtypetab's len above 0).
template <class Picture>
inline void put_macroblock_modes(State& s, const Picture& p, int modes) {
  const VLCtable& t = mbtypetab[p.picture_coding_type - 1][modes & 0x1F];
  put_bits(s, t.code, t.len);
  if (codes_motion_type(p, modes)) {
    put_bits(s, static_cast<uint32_t>((modes & MODE_MOTION_TYPE) / MOTION_FIELD), 2);
  }
  if (codes_dct_type(p, modes)) put_bits(s, (modes & MODE_DCT_FIELD) ? 1u : 0u, 1);
}

// quantiser_scale_code (6.2.4, 6.2.5): the forbidden 0 reads as 1 and is counted in errors.
inline int read_quantiser_scale_code(State& s, int32_t& errors) {
  const int code = static_cast<int>(get_bits(s, 5));
  if (code == 0) {
    ++errors;
    return 1;
  }
  return code;
}

// macroblock_address_increment (Table B-1) at the reader, not consumed: its entry (increment in
// mba, code length in len). kLead zero bits that stand before the code are part of every peek and
// not of len (the slice header's final extra_bit_slice, which the fast path copies with the
// code). Each macroblock_escape in front is left to on_escape, which consumes it; nullptr where
// the bits begin no code (macroblock_stuffing included) or on_escape returns false.
template <unsigned kLead = 0, class OnEscape>
inline const MBAtab* address_increment(State& s, OnEscape on_escape) {
  for (;;) {
    if (s.inbitbuf >= (0x10000000u >> kLead)) return &MBA_5[peek_bits(s, 5 + kLead) - 2];
    if (s.inbitbuf >= (0x03000000u >> kLead)) return &MBA_11[peek_bits(s, 11 + kLead) - 24];
    if (peek_bits(s, 11 + kLead) != 8 || !on_escape()) return nullptr;
  }
}

// The layout of one direction's motion_vectors(s) for a motion type (6.2.5.2 and Tables 6-17,
// 6-18): v.select(r) for each motion_vertical_field_select[r][s] and v.vector(r, halve,
// dual_prime) for each motion_vector(r, s), in stream order. halve marks a field vector of a frame
// picture, whose vertical prediction 7.6.3.1 halves; dual_prime a vector followed, component by
// component, by its dmvector. Returns the number of vectors, 0 for the reserved motion type.
template <class Visitor>
inline int motion_vector_layout(bool frame, int motion_type, Visitor&& v) {
  switch (motion_type) {
    case MOTION_FIELD:
      if (!frame) {
        v.select(0);
        v.vector(0, false, false);
        return 1;
      }
      for (int r = 0; r < 2; ++r) {
        v.select(r);
        v.vector(r, true, false);
      }
      return 2;
    case MOTION_FRAME:  // 16x8 in field pictures
      if (frame) {
        v.vector(0, false, false);
        return 1;
      }
      for (int r = 0; r < 2; ++r) {
        v.select(r);
        v.vector(r, false, false);
      }
      return 2;
    case MOTION_DUAL_PRIME:
      v.vector(0, frame, true);
      return 1;
    default:
      return 0;
  }
}

// motion_code (Table B-10) at the reader when it is not 0 (the one-bit code 1, which callers
// test first): delta holds its magnitude minus 1, len its length without the sign. Bits that
// begin no code give len 10 and delta 0.
inline const MVtab& motion_code(const State& s) {
  return s.inbitbuf >= 0x0C000000u ? MV_4[peek_bits(s, 4)] : MV_10[peek_bits(s, 10)];
}

// dmvector (Table B-11) at the reader.
inline const DMVtab& dmvector_code(const State& s) {
  return DMV_2[peek_bits(s, 2)];
}

// coded_block_pattern_420 (Table B-9) at the reader; len 0 where the bits begin no code.
inline const CBPtab& coded_block_pattern(const State& s) {
  return s.inbitbuf >= 0x20000000u ? CBP_7[peek_bits(s, 7) - 16] : CBP_9[peek_bits(s, 9)];
}

}  // namespace qvslim
