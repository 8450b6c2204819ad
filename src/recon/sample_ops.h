// The closed loop's per-sample work on 8x8 blocks (64 samples in rows of 8) and on a macroblock's
// luminance (16 rows of 16): prediction plus residual clipped to samples (ISO/IEC 13818-2 7.6.8),
// the drift between two predictions and the squared error of two reconstructions. Each has a plain
// version, the referee; the others use SSE2 where the build targets it, with the same results.
#pragma once

#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvslim {

inline uint8_t clip_to_sample(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// out = clip(pred + residual, 0, 255); residual any int16.
inline void add_clip_block_plain(const uint8_t pred[64], const int16_t residual[64],
                                 uint8_t out[64]) {
  for (int k = 0; k < 64; ++k) out[k] = clip_to_sample(pred[k] + residual[k]);
}
// out = clip(residual, 0, 255), an intra block's samples.
inline void clip_block_plain(const int16_t residual[64], uint8_t out[64]) {
  for (int k = 0; k < 64; ++k) out[k] = clip_to_sample(residual[k]);
}
// drift = a - b; returns the sum of |a - b| (0 exactly where a and b are the same).
inline int drift_block_plain(const uint8_t a[64], const uint8_t b[64], int16_t drift[64]) {
  int sad = 0;
  for (int k = 0; k < 64; ++k) {
    drift[k] = static_cast<int16_t>(a[k] - b[k]);
    sad += std::abs(drift[k]);
  }
  return sad;
}
// out[r] = the sum of (a - b)^2 over row r of 16 rows of 16 samples (stride 16).
inline void luma_row_errors_plain(const uint8_t a[256], const uint8_t b[256], uint32_t out[16]) {
  for (int r = 0; r < 16; ++r) {
    uint32_t e = 0;
    for (int k = 0; k < 16; ++k) {
      const int d = a[16 * r + k] - b[16 * r + k];
      e += static_cast<uint32_t>(d * d);
    }
    out[r] = e;
  }
}

// out = in as int16 (the low 16 bits, as a conversion takes them), coefficients for the IDCT.
inline void narrow_block_plain(const int32_t in[64], int16_t out[64]) {
  for (int k = 0; k < 64; ++k) out[k] = static_cast<int16_t>(in[k]);
}
// The sum of (a - b)^2 over n samples, n a multiple of 16 up to 4096.
inline uint32_t squared_error_plain(const uint8_t* a, const uint8_t* b, int n) {
  uint32_t e = 0;
  for (int k = 0; k < n; ++k) {
    const int d = a[k] - b[k];
    e += static_cast<uint32_t>(d * d);
  }
  return e;
}

#if defined(__SSE2__)
namespace sample_ops_detail {
inline __m128i load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
// The squares of (a - b) over 16 samples, summed in pairs into four 32-bit lanes.
inline __m128i squares(const uint8_t* a, const uint8_t* b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i x = load(a), y = load(b);
  const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
  const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
  return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}
}  // namespace sample_ops_detail

// Sign-extending the low halves first makes the saturating pack take them unchanged.
inline void narrow_block(const int32_t in[64], int16_t out[64]) {
  using namespace sample_ops_detail;
  auto low = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    store(out + 8 * i, _mm_packs_epi32(low(load(in + 8 * i)), low(load(in + 8 * i + 4))));
}
inline uint32_t squared_error(const uint8_t* a, const uint8_t* b, int n) {
  using namespace sample_ops_detail;
  __m128i e = _mm_setzero_si128();
  for (int k = 0; k < n; k += 16) e = _mm_add_epi32(e, squares(a + k, b + k));
  e = _mm_add_epi32(e, _mm_unpackhi_epi64(e, e));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(e, _mm_srli_epi64(e, 32))));
}

// The residual adds in 16 bits with saturation: a sum beyond int16 clips to 0 or 255 either way.
inline void add_clip_block(const uint8_t pred[64], const int16_t residual[64], uint8_t out[64]) {
  using namespace sample_ops_detail;
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m128i p = load(pred + 16 * i);
    const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), load(residual + 16 * i));
    const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), load(residual + 16 * i + 8));
    store(out + 16 * i, _mm_packus_epi16(lo, hi));
  }
}
inline void clip_block(const int16_t residual[64], uint8_t out[64]) {
  using namespace sample_ops_detail;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
    store(out + 16 * i, _mm_packus_epi16(load(residual + 16 * i), load(residual + 16 * i + 8)));
}
inline int drift_block(const uint8_t a[64], const uint8_t b[64], int16_t drift[64]) {
  using namespace sample_ops_detail;
  const __m128i zero = _mm_setzero_si128();
  __m128i sad = zero;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m128i x = load(a + 16 * i), y = load(b + 16 * i);
    sad = _mm_add_epi64(sad, _mm_sad_epu8(x, y));
    store(drift + 16 * i, _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero)));
    store(drift + 16 * i + 8,
          _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero)));
  }
  return _mm_cvtsi128_si32(_mm_add_epi64(sad, _mm_unpackhi_epi64(sad, sad)));
}
inline void luma_row_errors(const uint8_t a[256], const uint8_t b[256], uint32_t out[16]) {
  using namespace sample_ops_detail;
  // Each row's squares in four lanes; four rows' lanes are then summed across at once.
#pragma GCC unroll 4
  for (int r = 0; r < 16; r += 4) {
    const __m128i s0 = squares(a + 16 * r, b + 16 * r),
                  s1 = squares(a + 16 * r + 16, b + 16 * r + 16);
    const __m128i s2 = squares(a + 16 * r + 32, b + 16 * r + 32),
                  s3 = squares(a + 16 * r + 48, b + 16 * r + 48);
    // Transpose-add: lane k of the result is the sum of row r + k's four lanes.
    const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
    const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
    store(out + r, _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23)));
  }
}
#else
inline void narrow_block(const int32_t in[64], int16_t out[64]) {
  narrow_block_plain(in, out);
}
inline uint32_t squared_error(const uint8_t* a, const uint8_t* b, int n) {
  return squared_error_plain(a, b, n);
}
inline void add_clip_block(const uint8_t pred[64], const int16_t residual[64], uint8_t out[64]) {
  add_clip_block_plain(pred, residual, out);
}
inline void clip_block(const int16_t residual[64], uint8_t out[64]) {
  clip_block_plain(residual, out);
}
inline int drift_block(const uint8_t a[64], const uint8_t b[64], int16_t drift[64]) {
  return drift_block_plain(a, b, drift);
}
inline void luma_row_errors(const uint8_t a[256], const uint8_t b[256], uint32_t out[16]) {
  luma_row_errors_plain(a, b, out);
}
#endif

}  // namespace qvslim
