// Intra blocks: the DC differential is copied, the AC coefficients are requantised from
// s.quantizer_scale to s.new_quantizer_scale and written at once (ISO/IEC 13818-2 7.2.1,
// Tables B-12 to B-15).
#pragma once

#include <array>
#include <cstdint>

#include "state/state.h"

namespace qvslim {

// Copy one dct_dc_size code and its differential; return the differential's value.
int get_luma_dc_dct_diff(State& s);
int get_chroma_dc_dct_diff(State& s);

// Requantise one intra block's AC coefficients coded with Table B-14 (B-15) and copy its end of
// block code.
void get_intra_block_B14(State& s);
void get_intra_block_B15(State& s);

// ceil(2^32 / d) for every scale 1..112, so that a block's setup needs no division.
inline constexpr auto kReciprocal = [] {
  std::array<uint64_t, 113> t{};
  for (uint64_t d = 1; d < t.size(); ++d) t[d] = ((uint64_t{1} << 32) + d - 1) / d;
  return t;
}();

// ceil(2^32 / d): a / d = (a * reciprocal(d)) >> 32 exactly for 0 <= a < 2^32 / d.
inline uint64_t reciprocal(int d) {
  const uint32_t u = static_cast<uint32_t>(d);
  return u - 1 < 112 ? kReciprocal[u] : ((uint64_t{1} << 32) + u - 1) / u;
}

// The smallest input magnitude that survives requantisation from q to nq: ceil(nq / q).
inline int survive_threshold(int q, int nq) {
  return static_cast<int>((static_cast<uint64_t>(nq + q - 1) * reciprocal(q)) >> 32);
}

// level * q / nq, truncated toward zero, without a division per coefficient: for the magnitudes
// that occur (|level| <= 2048, q <= 112, so |level| * q < 2^18) multiplying by ceil(2^32 / nq)
// and shifting gives exactly the quotient. The sign is applied without a branch (it is random).
struct Rescale {
  uint32_t q;
  uint64_t inv_nq;
  Rescale(int q_, int nq) : q(static_cast<uint32_t>(q_)), inv_nq(reciprocal(nq)) {}
  // magnitude >= 0; sign 0 for positive, -1 for negative.
  int operator()(int magnitude, int sign) const {
    const int r = static_cast<int>((static_cast<uint32_t>(magnitude) * q * inv_nq) >> 32);
    return (r ^ sign) - sign;
  }
};

// Sign mask of the bit at the top of the reader: 0 when it is 0, -1 when it is 1.
inline int top_bit_sign(uint32_t bits) {
  return -static_cast<int>(bits >> 31);
}

}  // namespace qvslim
