// Motion vector syntax shared by the loop's slice parser and writer (ISO/IEC 13818-2 6.2.5.2,
// 7.6.3): one routine per layout, reading values from the stream (kWrite false) or coding the
// record's values (kWrite true), with the same motion vector predictor (PMV) updates either way.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "state/state.h"
#include "syntax/macroblock_record.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim::loop {

// PMV[r][s][t] of 7.6.3.
struct Predictors {
  int pmv[2][2][2] = {};
  void reset() {
    for (auto& r : pmv) {
      for (auto& s : r) s[0] = s[1] = 0;
    }
  }
};

// vector' from the prediction and delta, with the range wrap of 7.6.3.1.
inline int wrap_vector(int prediction, int delta, int r_size) {
  const int f = 1 << r_size;
  int v = prediction + delta;
  if (v < -16 * f) v += 32 * f;
  if (v > 16 * f - 1) v -= 32 * f;
  return v;
}

// One component: reads motion_code, its sign and motion_residual and returns vector', or codes v
// (returned unchanged). f_code 1..9; a code that cannot stand is counted in errors.
template <bool kWrite>
inline int vector_component(State& s, int f_code, int prediction, int v, int& errors) {
  const int r_size = f_code - 1;
  if (r_size < 0 || r_size > 8) {  // f_code 15: this direction has no vectors
    ++errors;
    return 0;
  }
  const int f = 1 << r_size;
  if constexpr (kWrite) {
    if (v < -16 * f || v > 16 * f - 1) {
      ++errors;
      return v;
    }
    // The canonical delta lies in -16f..16f-1; a prediction outside the range (a field vector's
    // doubled store) may need the other one of the codable -16f..16f.
    int delta = v - prediction;
    delta = ((delta + 16 * f) % (32 * f) + 32 * f) % (32 * f) - 16 * f;
    if (wrap_vector(prediction, delta, r_size) != v) {
      if (delta == -16 * f && wrap_vector(prediction, 16 * f, r_size) == v) {
        delta = 16 * f;
      } else {
        ++errors;
        return v;
      }
    }
    if (delta == 0) {
      put_bits(s, 1, 1);
      return v;
    }
    const int a = (delta < 0 ? -delta : delta) - 1;
    const VLCcode& c = motion_code_tab[(a >> r_size) + 1];
    const uint32_t sign = delta < 0 ? 1u : 0u;
    put_bits(s, (((uint32_t{c.code} << 1) | sign) << r_size) | uint32_t(a & (f - 1)),
             c.len + 1 + r_size);
    return v;
  } else {
    if (s.inbitbuf & 0x80000000u) {  // motion_code 0
      skip_bits(s, 1);
      return wrap_vector(prediction, 0, r_size);
    }
    const MVtab& e = motion_code(s);
    if (e.len == 10 && e.delta == 0) ++errors;  // 0000 0000 00 to 0000 0010 11: no code
    skip_bits(s, e.len);
    const bool negative = get_bits(s, 1) != 0;
    int delta = e.delta;  // magnitude minus 1
    if (r_size > 0) delta = (delta << r_size) + static_cast<int>(get_bits(s, r_size));
    delta += 1;
    return wrap_vector(prediction, negative ? -delta : delta, r_size);
  }
}

template <bool kWrite>
inline void field_select_bit(State& s, uint8_t& sel) {
  if constexpr (kWrite) {
    put_bits(s, sel & 1u, 1);
  } else {
    sel = static_cast<uint8_t>(get_bits(s, 1));
  }
}

template <bool kWrite>
inline void dmvector(State& s, int8_t& d, int& errors) {
  if constexpr (kWrite) {
    if (d < -1 || d > 1) {
      ++errors;
      return;
    }
    const VLCcode& c = dmvector_tab[d + 1];
    put_bits(s, c.code, c.len);
  } else {
    const DMVtab& e = dmvector_code(s);
    skip_bits(s, e.len);
    d = e.dmv;
  }
}

// One vector (both components) of direction sdir at r, frame format: predicted from PMV[r] and
// stored in it. `halve` for field vectors in frame pictures: the vertical prediction is PMV DIV 2
// and PMV keeps vector' * 2.
template <bool kWrite>
inline void one_vector(State& s, const PictureParams& p, MotionVectors& mv, Predictors& pr, int r,
                       int sdir, bool halve, bool dual_prime, int& errors) {
  int* pmv = pr.pmv[r][sdir];
  const int* fc = p.f_code[sdir];
  mv.mv[r][sdir][0] =
      static_cast<int16_t>(vector_component<kWrite>(s, fc[0], pmv[0], mv.mv[r][sdir][0], errors));
  pmv[0] = mv.mv[r][sdir][0];
  if (dual_prime) dmvector<kWrite>(s, mv.dmvector[0], errors);
  const int pred = halve ? pmv[1] >> 1 : pmv[1];
  mv.mv[r][sdir][1] =
      static_cast<int16_t>(vector_component<kWrite>(s, fc[1], pred, mv.mv[r][sdir][1], errors));
  pmv[1] = halve ? mv.mv[r][sdir][1] * 2 : mv.mv[r][sdir][1];
  if (dual_prime) dmvector<kWrite>(s, mv.dmvector[1], errors);
}

// motion_vectors(s) for the motion type in `modes` (MODE_MOTION_TYPE), with the PMV updates of
// 7.6.3.1 (Tables 7-9 and 7-10): a single vector is copied into PMV[1] as well. Concealment
// vectors: MOTION_FRAME in frame pictures, MOTION_FIELD in field pictures, sdir 0.
template <bool kWrite>
inline void motion_vectors(State& s, const PictureParams& p, int motion_type, int sdir,
                           MotionVectors& mv, Predictors& pr, int& errors) {
  if (motion_type == MOTION_DUAL_PRIME && (sdir != 0 || p.picture_coding_type != 2)) ++errors;
  struct Values {
    State& s;
    const PictureParams& p;
    MotionVectors& mv;
    Predictors& pr;
    int sdir;
    int& errors;
    void select(int r) { field_select_bit<kWrite>(s, mv.field_select[r][sdir]); }
    void vector(int r, bool halve, bool dual_prime) {
      one_vector<kWrite>(s, p, mv, pr, r, sdir, halve, dual_prime, errors);
    }
  };
  const int vectors = motion_vector_layout(p.picture_structure == 3, motion_type,
                                           Values{s, p, mv, pr, sdir, errors});
  if (vectors == 0) {  // reserved motion type 0
    ++errors;
  } else if (vectors == 1) {
    pr.pmv[1][sdir][0] = pr.pmv[0][sdir][0];
    pr.pmv[1][sdir][1] = pr.pmv[0][sdir][1];
  }
}

// The DC predictor reset value (7.2.1).
inline int dc_reset(const PictureParams& p) {
  return 1 << (7 + p.intra_dc_precision);
}

}  // namespace qvslim::loop
