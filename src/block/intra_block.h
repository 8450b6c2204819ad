// Intra blocks: the DC differential is copied, the AC coefficients are requantised from
// s.quantizer_scale to s.new_quantizer_scale and written at once (ISO/IEC 13818-2 7.2.1,
// Tables B-12 to B-15).
#pragma once

#include "driver/state.h"

namespace qvslim {

// Copy one dct_dc_size code and its differential; return the differential's value.
int get_luma_dc_dct_diff(State& s);
int get_chroma_dc_dct_diff(State& s);

// Requantise one intra block's AC coefficients coded with Table B-14 (B-15) and copy its end of
// block code.
void get_intra_block_B14(State& s);
void get_intra_block_B15(State& s);

// The smallest input magnitude that survives requantisation from q to nq: ceil(nq / q).
inline int survive_threshold(int q, int nq) {
  return nq / q + (nq % q != 0);
}

}  // namespace qvslim
