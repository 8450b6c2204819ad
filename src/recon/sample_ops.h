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

#if defined(__SSE2__)
namespace sample_ops_detail {
inline __m128i load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
}  // namespace sample_ops_detail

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
  const __m128i zero = _mm_setzero_si128();
  // The squares of a row in four 32-bit lanes; four rows' lanes are then summed across at once.
  auto squares = [&](int r) {
    const __m128i x = load(a + 16 * r), y = load(b + 16 * r);
    const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
    const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
  };
#pragma GCC unroll 4
  for (int r = 0; r < 16; r += 4) {
    const __m128i s0 = squares(r), s1 = squares(r + 1), s2 = squares(r + 2), s3 = squares(r + 3);
    // Transpose-add: lane k of the result is the sum of row r + k's four lanes.
    const __m128i t01 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
    const __m128i t23 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
    store(out + r, _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23)));
  }
}
#else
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
