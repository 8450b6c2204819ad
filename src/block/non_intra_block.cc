#include "block/non_intra_block.h"

#include <bit>
#include <cstdlib>
#include <initializer_list>

#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"
#include "block/coeff_writer.h"
#include "block/dct_code.h"
#include "block/intra_block.h"

namespace qvslim {

namespace {

// What ended a step: the code was taken, the block ended, or the code was taken but moved the
// position backwards (only a damaged block does that, through an escape).
enum class Step { kNext, kEnd, kBackward };

// One code of a non-intra block (ISO/IEC 13818-2 7.2.2, Table B-14) and its coefficient, stored at
// out when kept. i is the scan position of the code, li that of the last coefficient kept (the
// stored run counts from it); tst is the smallest magnitude that survives requantisation. A code of
// the one-lookup tables needs 17 valid bits and takes at most 17; the other paths refill first and
// then take at most 26 (leaving 30), so two codes fit in one refill of 56 bits. While the position
// only moves forward a list cannot pass its 64th pair (every pair stored is at a later position),
// so only kChecked tests the room, after a backward move.
template <bool kRequantise, bool kChecked>
[[gnu::always_inline]] inline Step non_intra_code(WideReader& r, RunLevel*& out, int& i, int& li,
                                                  int& errors, RunLevel* last, int tst,
                                                  uint64_t mult, const DctSigned* table,
                                                  const DCTtab* row5) {
  Coeff c;
  if (!read_coeff(r, i, c, table, DCT_B14_17.data(), row5, DCT_B14_8, DCT_B14_10)) {
    return Step::kEnd;
  }
  const bool backward = c.pos <= i;
  i = c.pos;
  const bool kept = !kRequantise || c.magnitude >= tst;
  if ((kChecked || c.full) && out + kept > last) [[unlikely]] {
    ++errors;  // a coefficient to store and no room: a damaged block
    skip(r, c.refused_bits);
    return Step::kEnd;
  }
  // Written whether kept or not: an unkept record is overwritten by the next one or becomes the
  // terminator.
  const int level =
      kRequantise ? static_cast<int>((uint64_t(c.magnitude) * mult) >> 32) : c.magnitude;
  out->level = static_cast<int16_t>((level ^ c.sign) - c.sign);
  out->run = static_cast<uint8_t>(i - li - 1);
  out += kept;
  li = kept ? i : li;
  skip(r, c.ok_bits);
  return !kChecked && c.full && backward ? Step::kBackward : Step::kNext;
}

// Codes until the end of the block, or (unless kChecked) until a backward move.
template <bool kRequantise, bool kChecked>
[[gnu::always_inline]] inline Step non_intra_codes(WideReader& r, RunLevel*& out, int& i, int& li,
                                                   int& errors, RunLevel* last, int tst,
                                                   uint64_t mult) {
  for (;;) {
    refill(r);
    for (int k = 0; k < 2; ++k) {
      const Step step = non_intra_code<kRequantise, kChecked>(
          r, out, i, li, errors, last, tst, mult, DCT_B14AC_9.data(), DCT_B14AC_5);
      if (step != Step::kNext) return step;
    }
  }
}

// Reads one non-intra block and its end of block into the list at blk with the wide reader r:
// requantised when kRequantise (tst and mult from requantiser(); a coefficient that would become
// 0 is dropped and folds into the next run), unchanged otherwise. A list that would pass its 64th
// pair ends the block with one more in errors. Returns the final position and sets end to the
// record after the last stored pair.
template <bool kRequantise>
[[gnu::always_inline]] inline int read_block(WideReader& r, RunLevel* blk, RunLevel*& end,
                                             int& errors, int tst, uint64_t mult) {
  RunLevel* out = blk;
  RunLevel* const last = blk + (kBlockListSize - 1);  // the terminator's record
  int i = -1, li = -1;
  refill(r);
  Step step = non_intra_code<kRequantise, false>(r, out, i, li, errors, last, tst, mult,
                                                 DCT_B14DC_9.data(), DCT_B14DC_5);
  if (step == Step::kNext) {
    step = non_intra_codes<kRequantise, false>(r, out, i, li, errors, last, tst, mult);
  }
  if (step == Step::kBackward) {
    non_intra_codes<kRequantise, true>(r, out, i, li, errors, last, tst, mult);
  }
  skip(r, 2);  // end of block, 10 (the same two bits whatever ended the block)
  end = out;
  return i;
}

// The survival threshold and the rescaling factor from quantizer_scale to new_quantizer_scale.
inline void requantiser(const State& st, int& tst, uint64_t& mult) {
  const int q = static_cast<int>(st.quantizer_scale);
  const int nq = static_cast<int>(st.new_quantizer_scale);
  tst = survive_threshold(q, nq);
  mult = static_cast<uint64_t>(q) * reciprocal(nq);
}

// Drops pairs from the end of a list read unchanged, more the further the output is over its
// target; the first pair stays. Ends the list.
inline void drop_tail(const State& st, RunLevel* blk, RunLevel* out) {
  if (out - blk > 1) --out;
  for (const double threshold : {-60.0, -80.0, -100.0, -120.0}) {
    if (!(st.quant_corr < threshold) || out - blk <= 1) break;
    --out;
  }
  out->level = 0;
}

template <bool kRequantise>
inline int read_non_intra_block(State& st, RunLevel* blk, RunLevel*& end) {
  int tst = 0;
  uint64_t mult = 0;
  if (kRequantise) requantiser(st, tst, mult);
  WideReader r = wide_reader(st);
  int errors = 0;
  const int i = read_block<kRequantise>(r, blk, end, errors, tst, mult);
  store_reader(st, r);
  st.sliceError += errors;
  return i;
}

// All coded blocks of a macroblock on one wide reader, converted from and back to the state
// record's registers once.
template <bool kRequantise>
inline void read_blocks(State& st, unsigned cbp, int blocks) {
  int tst = 0;
  uint64_t mult = 0;
  if (kRequantise) requantiser(st, tst, mult);
  WideReader r = wide_reader(st);
  int errors = 0;
  // Over the set bits from the highest (block order) instead of a test per block, whose outcome
  // is random.
  for (unsigned m = cbp; m != 0;) {
    const int bit = 31 - std::countl_zero(m);
    m ^= 1u << bit;
    RunLevel* const blk = st.block[blocks - 1 - bit];
    RunLevel* end;
    read_block<kRequantise>(r, blk, end, errors, tst, mult);
    if (kRequantise) {
      end->level = 0;
    } else {
      drop_tail(st, blk, end);
    }
  }
  store_reader(st, r);
  st.sliceError += errors;
}

}  // namespace

int get_non_intra_block_rq(State& st, RunLevel* blk) {
  RunLevel* end;
  const int i = read_non_intra_block<true>(st, blk, end);
  end->level = 0;
  return i;
}

int get_non_intra_block_drop(State& st, RunLevel* blk) {
  RunLevel* out;
  const int i = read_non_intra_block<false>(st, blk, out);
  drop_tail(st, blk, out);
  return i;
}

void read_non_intra_blocks(State& st, unsigned cbp, int blocks, bool requantise) {
  if (requantise) {
    read_blocks<true>(st, cbp, blocks);
  } else {
    read_blocks<false>(st, cbp, blocks);
  }
}

void putnonintrablk(State& st, const RunLevel* blk) {
  WideWriter w = wide_writer(st);
  int errors = 0;
  bool complete = true;
  if (blk->run == 0 && (blk->level == 1 || blk->level == -1)) {
    put(w, 2u + (blk->level < 0), 2);  // first-coefficient form 1s
  } else {
    complete = put_pair(w, blk->run, blk->level, 0, errors);
  }
  if (complete) {
    for (++blk; blk->level != 0; ++blk) {
      if (!put_pair(w, blk->run, blk->level, 0, errors)) {
        complete = false;
        break;
      }
    }
  }
  if (complete) put(w, 2, 2);  // end of block, 10
  store_writer(st, w);
  st.sliceError += errors;
}

}  // namespace qvslim
