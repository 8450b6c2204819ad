#include "block/intra_block.h"

#include <cstdlib>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "block/coeff_writer.h"
#include "block/dct_code.h"

namespace qvslim {

namespace {

// Copies the dct_dc_differential of `size` bits (the size code already copied).
int copy_dc_differential(State& s, int size) {
  const int raw = static_cast<int>(peek_bits(s, size));
  const int value = (raw >> (size - 1)) ? raw : raw - (1 << size) + 1;
  copy_bits(s, static_cast<unsigned>(size));
  return value;
}

}  // namespace

// dct_dc_size code (Tables B-12 and B-13) and differential. Short codes of up to five bits come
// from `short_codes`; longer ones from DC_long, which holds the luminance codes: a chrominance
// long code is a 1 bit followed by the luminance code of the same size, so it is looked up one
// bit wider and one bit longer.
template <bool kChroma>
inline int copy_dc_dct_diff(State& s) {
  int size;
  if (s.inbitbuf < 0xF8000000u) {
    const DCtab& e = (kChroma ? DC_chrom_5 : DC_lum_5)[peek_bits(s, 5)];
    size = e.size;
    if (size == 0) {
      copy_bits(s, kChroma ? 2 : 3);
      return 0;
    }
    copy_bits(s, e.len);
  } else {
    const DCtab& e = kChroma ? DC_long[peek_bits(s, 10) - 0x3E0] : DC_long[peek_bits(s, 9) - 0x1E0];
    size = e.size;
    copy_bits(s, e.len + (kChroma ? 1u : 0u));
  }
  return copy_dc_differential(s, size);
}

int get_luma_dc_dct_diff(State& s) {
  return copy_dc_dct_diff<false>(s);
}
int get_chroma_dc_dct_diff(State& s) {
  return copy_dc_dct_diff<true>(s);
}

namespace {

// One intra block's AC coefficients and end of block, Table B-14 (kVlcFormat 0) or B-15 (1),
// on the wide reader and writer: common codes take one lookup, and a coefficient that survives
// requantisation is written at once.
template <int kVlcFormat>
void intra_block(State& st) {
  const DctSigned* const table = kVlcFormat ? DCT_B15_9.data() : DCT_B14AC_9.data();
  const DctSigned* const long_table = kVlcFormat ? DCT_B15_17.data() : DCT_B14_17.data();
  const DCTtab* const row5 = kVlcFormat ? nullptr : DCT_B14AC_5;
  const DCTtab* const row8 = kVlcFormat ? DCT_B15_8 : DCT_B14_8;
  const DCTtab* const row10 = kVlcFormat ? DCT_B15_10 : DCT_B14_10;
  const int q = static_cast<int>(st.quantizer_scale);
  const int nq = static_cast<int>(st.new_quantizer_scale);
  // tst: the smallest magnitude that survives; li: the scan position of the last pair written.
  const int tst = survive_threshold(q, nq);
  const uint64_t mult = static_cast<uint64_t>(q) * reciprocal(nq);
  WideReader r = wide_reader(st);
  WideWriter w = wide_writer(st);
  int errors = 0;
  int i = 0, li = 0;
  for (;;) {
    refill(r);
    Coeff c;
    if (!read_coeff(r, i, c, table, long_table, row5, row8, row10)) break;
    i = c.pos;
    if (c.magnitude >= tst) {
      const int level = static_cast<int>((uint64_t(c.magnitude) * mult) >> 32);
      if (!put_pair(w, i - li - 1, (level ^ c.sign) - c.sign, kVlcFormat, errors)) {
        skip(r, c.refused_bits);
        break;
      }
      li = i;
    }
    skip(r, c.ok_bits);
  }
  // End of block: 10 (B-14) or 0110 (B-15), copied.
  constexpr int kEnd = kVlcFormat ? 4 : 2;
  put(w, static_cast<uint32_t>(r.buf >> (64 - kEnd)), kEnd);
  skip(r, kEnd);
  store_reader(st, r);
  store_writer(st, w);
  st.sliceError += errors;
}

}  // namespace

void get_intra_block_B14(State& s) {
  intra_block<0>(s);
}
void get_intra_block_B15(State& s) {
  intra_block<1>(s);
}

}  // namespace qvslim
