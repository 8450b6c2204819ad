#include "recon/dequant.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quant/quant.h"
#include "recon/block_mask.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvslim {

const uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

int quantiser_scale(int q_scale_type, int code) {
  if (code < 1 || code > 31) return 0;
  return q_scale_type ? non_linear_mquant_table[code] : 2 * code;
}

namespace {

// Mismatch control (7.4.4) of saturated coefficients with the given sum: when it is even, F[7][7]
// is made odd by one step toward the side that keeps it in range.
inline void control_mismatch(int32_t f[64], int32_t sum) {
  if ((sum & 1) == 0) f[63] += (f[63] & 1) ? -1 : 1;
}

// Saturation (7.4.3), then mismatch control.
void saturate_and_control_mismatch(int32_t f[64]) {
  int32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    f[i] = std::clamp(f[i], -2048, 2047);
    sum += f[i];
  }
  control_mismatch(f, sum);
}

// Up to this many levels a block is walked over its non-zero levels alone (zero levels give
// zero coefficients, which neither saturate nor change the sum); denser ones in full.
constexpr int kSparseLevels = 24;

#if defined(__SSE2__)
// The dense non-intra walk in natural order, eight coefficients at a time: the levels gathered
// out of scan order, (2 QF + Sign(QF)) * (W * scale) as 16-bit factors with 32-bit products,
// divided toward zero, saturated, summed for mismatch control. False, with f untouched, where a
// factor would not fit 16 bits (levels beyond +-2047 or scales beyond 128: damaged input).
bool dequant_non_intra_dense(const int16_t qfs[64], int32_t f[64], const uint8_t w[64], int scale,
                             int alternate_scan) {
  if (scale < 0 || scale > 128) return false;
  const uint8_t* position = kScanPosition.v[alternate_scan ? 1 : 0];
  alignas(16) int16_t q[64];
  for (int i = 0; i < 64; ++i) q[i] = qfs[position[i]];
  const __m128i* qv = reinterpret_cast<const __m128i*>(q);
  __m128i low = _mm_set1_epi16(2047), high = _mm_set1_epi16(-2047);
  for (int k = 0; k < 8; ++k) {
    low = _mm_min_epi16(low, qv[k]);
    high = _mm_max_epi16(high, qv[k]);
  }
  if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi16(low, _mm_set1_epi16(-2047)),
                                     _mm_cmpgt_epi16(high, _mm_set1_epi16(2047)))) != 0)
    return false;
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  const __m128i scale16 = _mm_set1_epi16(static_cast<int16_t>(scale));
  const __m128i lo_bound = _mm_set1_epi16(-2048), hi_bound = _mm_set1_epi16(2047);
  auto divide = [](__m128i x) {  // x / 32 toward zero
    return _mm_srai_epi32(_mm_add_epi32(x, _mm_srli_epi32(_mm_srai_epi32(x, 31), 27)), 5);
  };
  __m128i sum = zero;
  __m128i* out = reinterpret_cast<__m128i*>(f);
  for (int k = 0; k < 8; ++k) {
    const __m128i v = qv[k];
    const __m128i sign = _mm_sub_epi16(_mm_cmpgt_epi16(zero, v), _mm_cmpgt_epi16(v, zero));
    const __m128i t = _mm_add_epi16(_mm_add_epi16(v, v), sign);
    const __m128i wv =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * k)), zero);
    const __m128i m = _mm_mullo_epi16(wv, scale16);
    const __m128i pl = _mm_mullo_epi16(t, m), ph = _mm_mulhi_epi16(t, m);
    const __m128i r =
        _mm_packs_epi32(divide(_mm_unpacklo_epi16(pl, ph)), divide(_mm_unpackhi_epi16(pl, ph)));
    const __m128i c = _mm_min_epi16(_mm_max_epi16(r, lo_bound), hi_bound);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(c, ones));
    const __m128i c_sign = _mm_srai_epi16(c, 15);
    _mm_storeu_si128(out + 2 * k, _mm_unpacklo_epi16(c, c_sign));
    _mm_storeu_si128(out + 2 * k + 1, _mm_unpackhi_epi16(c, c_sign));
  }
  sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
  control_mismatch(f, _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_epi64(sum, 32))));
  return true;
}
#endif

}  // namespace

void dequant_intra(const int16_t qfs[64], int32_t f[64], const uint8_t w[64], int scale,
                   int intra_dc_precision, int alternate_scan) {
  const uint8_t* scan = kScan[alternate_scan ? 1 : 0];
  const uint64_t ac = nonzero_mask(qfs) & ~uint64_t{1};
  if (count_bits(ac) > kSparseLevels) {
    f[0] = qfs[0] * intra_dc_mult(intra_dc_precision);
    for (int n = 1; n < 64; ++n) {
      const int i = scan[n];
      f[i] = qfs[n] * w[i] * scale * 2 / 32;  // "/" truncates toward zero, as in the standard
    }
    saturate_and_control_mismatch(f);
    return;
  }
  zero_bytes(f, 64 * sizeof(int32_t));
  f[0] = std::clamp(qfs[0] * intra_dc_mult(intra_dc_precision), -2048, 2047);
  int32_t sum = f[0];
  for (uint64_t m = ac; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    const int i = scan[n];
    f[i] = std::clamp(qfs[n] * w[i] * scale * 2 / 32, -2048, 2047);
    sum += f[i];
  }
  control_mismatch(f, sum);
}

void dequant_non_intra(const int16_t qfs[64], int32_t f[64], const uint8_t w[64], int scale,
                       int alternate_scan) {
  const uint8_t* scan = kScan[alternate_scan ? 1 : 0];
  const uint64_t levels = nonzero_mask(qfs);
  if (count_bits(levels) > kSparseLevels) {
#if defined(__SSE2__)
    if (dequant_non_intra_dense(qfs, f, w, scale, alternate_scan)) return;
#endif
    for (int n = 0; n < 64; ++n) {
      const int i = scan[n];
      const int32_t q = qfs[n];
      const int32_t sign = (q > 0) - (q < 0);
      f[i] = (2 * q + sign) * w[i] * scale / 32;
    }
    saturate_and_control_mismatch(f);
    return;
  }
  zero_bytes(f, 64 * sizeof(int32_t));
  int32_t sum = 0;
  for (uint64_t m = levels; m; m &= m - 1) {
    const int n = std::countr_zero(m);
    const int i = scan[n];
    const int32_t q = qfs[n];
    f[i] = std::clamp((2 * q + (q > 0 ? 1 : -1)) * w[i] * scale / 32, -2048, 2047);
    sum += f[i];
  }
  control_mismatch(f, sum);
}

bool is_empty(const int16_t qfs[64]) {
  return nonzero_mask(qfs) == 0;
}

}  // namespace qvslim
