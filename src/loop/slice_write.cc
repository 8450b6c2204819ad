#include "loop/slice_write.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"
#include "block/coeff_writer.h"
#include "loop/motion_syntax.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {

namespace {

using loop::Predictors;

constexpr int kDirections = MODE_FORWARD | MODE_BACKWARD;

// Bit n set where coefficient n is not zero.
inline uint64_t nonzero_mask(const int16_t* q) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k + 8));
    const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    m |= uint64_t(~_mm_movemask_epi8(z) & 0xFFFF) << (16 * k);
  }
  return m;
#else
  uint64_t m = 0;
  for (int n = 0; n < 64; ++n) m |= uint64_t{q[n] != 0} << n;
  return m;
#endif
}

// The coefficients of one block in `mask` (nonzero_mask, positions before the first AC one
// cleared) and its end of block; a non-intra block (first) codes run 0, level +-1 at the start in
// the short form 1s (Table B-14 note).
template <int kVlcFormat>
void put_coefficients(State& s, const int16_t* qfs, uint64_t mask, int from, bool first,
                      int& errors) {
  WideWriter w = wide_writer(s);
  int last = from - 1;
  if (first && (mask & 1) && (qfs[0] == 1 || qfs[0] == -1)) {
    put(w, qfs[0] < 0 ? 3u : 2u, 2);
    mask &= mask - 1;
    last = 0;
  }
  for (; mask != 0; mask &= mask - 1) {
    const int n = std::countr_zero(mask);
    put_pair(w, n - last - 1, qfs[n], kVlcFormat, errors);
    last = n;
  }
  if (kVlcFormat) {
    put(w, 6, 4);  // end of block 0110
  } else {
    put(w, 2, 2);  // end of block 10
  }
  store_writer(s, w);
}

struct SliceWriter {
  SliceWriter(State& st, const PictureParams& pp, const SliceRecord& rec, const WriteOptions& opt)
      : s(st), p(pp), r(rec), o(opt) {}
  State& s;
  const PictureParams& p;
  const SliceRecord& r;
  const WriteOptions& o;
  int errors = 0;
  Predictors pr;
  int dc_pred[3] = {};
  int qcode = 1;
  int prev_dir = -1;  // directions of the previous macroblock, coded or skipped
  bool prev_intra = false;

  void reset_dc() { dc_pred[0] = dc_pred[1] = dc_pred[2] = loop::dc_reset(p); }

  uint8_t own_parity() const { return p.picture_structure == 2 ? 1 : 0; }

  // Whether a non-intra macroblock without coefficients may be skipped: 7.6.6 predicts a skipped
  // one identically (P: zero vector, frame-based or from the same-parity field; B: the previous
  // macroblock's directions with the vectors in PMV, frame-based or same-parity field-based).
  bool skippable(const MacroblockRecord& m) const {
    const bool frame = p.picture_structure == 3;
    const int type = m.modes & MODE_MOTION_TYPE;
    const int want_type = frame ? MOTION_FRAME : MOTION_FIELD;
    if (p.picture_coding_type == 2) {
      if (!(m.modes & MODE_FORWARD)) return true;  // No MC predicts the same
      if (type != want_type || m.mv.mv[0][0][0] != 0 || m.mv.mv[0][0][1] != 0) return false;
      return frame || m.mv.field_select[0][0] == own_parity();
    }
    if (p.picture_coding_type != 3 || prev_dir <= 0 || prev_intra) return false;
    if ((m.modes & kDirections) != prev_dir || type != want_type) return false;
    for (int sdir = 0; sdir < 2; ++sdir) {
      if (!(m.modes & (sdir == 0 ? MODE_FORWARD : MODE_BACKWARD))) continue;
      if (m.mv.mv[0][sdir][0] != pr.pmv[0][sdir][0] || m.mv.mv[0][sdir][1] != pr.pmv[0][sdir][1])
        return false;
      if (!frame && m.mv.field_select[0][sdir] != own_parity()) return false;
    }
    return true;
  }

  void skip_macroblock() {
    reset_dc();
    if (p.picture_coding_type == 2) pr.reset();
    prev_intra = false;
  }

  void intra_blocks(const MacroblockRecord& m, int blocks) {
    for (int b = 0; b < blocks; ++b) {
      const int cc = b < 4 ? 0 : 1 + (b & 1);
      const int dc = m.qfs[b][0];
      const int diff = dc - dc_pred[cc];
      dc_pred[cc] = dc;
      const uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
      const int size = 32 - std::countl_zero(magnitude);
      if (size > 11) {
        ++errors;
        continue;
      }
      const VLCcode& c = (cc == 0 ? dct_dc_size_luminance_tab : dct_dc_size_chrominance_tab)[size];
      const uint32_t bits = static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1);
      put_bits(s, (uint32_t{c.code} << size) | (bits & ((1u << size) - 1)), c.len + size);
      const uint64_t ac = nonzero_mask(m.qfs[b]) & ~uint64_t{1};
      if (p.intra_vlc_format) {
        put_coefficients<1>(s, m.qfs[b], ac, 1, false, errors);
      } else {
        put_coefficients<0>(s, m.qfs[b], ac, 1, false, errors);
      }
    }
  }

  // One coded macroblock; cbp holds the non-intra blocks that are coded.
  void macroblock(const MacroblockRecord& m, int increment, int cbp) {
    const bool frame = p.picture_structure == 3;
    const int type = p.picture_coding_type;
    const bool intra = (m.modes & MODE_INTRA) != 0;
    int modes = m.modes & (MODE_INTRA | kDirections | MODE_MOTION_TYPE | MODE_DCT_FIELD);
    MotionVectors mv = m.mv;
    if (intra) {
      modes &= MODE_INTRA | MODE_DCT_FIELD;
    } else {
      if (type == 2 && !(modes & MODE_FORWARD) && cbp == 0) {
        // No MC and not coded: the zero forward vector of the same prediction.
        modes = MODE_FORWARD | (frame ? MOTION_FRAME : MOTION_FIELD);
        mv = MotionVectors{};
        mv.field_select[0][0] = own_parity();
      }
      if (type == 2 && !(modes & MODE_FORWARD)) modes &= ~MODE_MOTION_TYPE;
      if (frame && p.frame_pred_frame_dct && (modes & kDirections)) {
        if ((modes & MODE_MOTION_TYPE) != 0 && (modes & MODE_MOTION_TYPE) != MOTION_FRAME) ++errors;
        modes = (modes & ~MODE_MOTION_TYPE) | MOTION_FRAME;
      }
      if (cbp != 0) modes |= MODE_PATTERN;
    }
    if (intra || cbp != 0) {
      int q = m.quantiser_scale_code;
      if (q < 1 || q > 31) {
        ++errors;
        q = qcode;
      }
      if (q != qcode || (o.keep_quant && (m.modes & MODE_QUANT))) {
        modes |= MODE_QUANT;
        qcode = q;
      }
    }
    if (!codes_dct_type(p, modes)) modes &= ~MODE_DCT_FIELD;
    const VLCtable& t = mbtypetab[type - 1][modes & 0x1F];
    if (t.len == 0 || (!intra && type != 2 && !(modes & kDirections))) {
      ++errors;  // no such macroblock type
      return;
    }

    for (; increment > 33; increment -= 33) put_bits(s, 8, 11);  // macroblock_escape
    put_bits(s, mba_code_tab[increment].code, mba_code_tab[increment].len);
    if (codes_motion_type(p, modes) && (modes & MODE_MOTION_TYPE) == 0) ++errors;  // reserved
    put_macroblock_modes(s, p, modes);
    if (modes & MODE_QUANT) put_bits(s, static_cast<uint32_t>(qcode), 5);

    const int blocks = block_count(p.chroma_format);
    prev_dir = modes & kDirections;
    prev_intra = intra;
    if (intra) {
      if (p.concealment_motion_vectors) {
        loop::motion_vectors<true>(s, p, frame ? MOTION_FRAME : MOTION_FIELD, 0, mv, pr, errors);
        put_bits(s, 1, 1);  // marker_bit
      } else {
        pr.reset();
      }
      intra_blocks(m, blocks);
      return;
    }
    reset_dc();
    if (type == 2 && !(modes & MODE_FORWARD)) pr.reset();  // No MC
    for (int sdir = 0; sdir < 2; ++sdir) {
      if (modes & (sdir == 0 ? MODE_FORWARD : MODE_BACKWARD)) {
        loop::motion_vectors<true>(s, p, modes & MODE_MOTION_TYPE, sdir, mv, pr, errors);
      }
    }
    if (cbp == 0) return;
    const int extra = blocks - 6;
    const VLCtable& c = cbptable[cbp >> extra];
    put_bits(s, c.code, c.len);
    if (extra) put_bits(s, static_cast<uint32_t>(cbp & 3), 2);  // coded_block_pattern_1
    for (int b = 0; b < blocks; ++b) {
      if (cbp & (1 << (blocks - 1 - b))) {
        put_coefficients<0>(s, m.qfs[b], nonzero_mask(m.qfs[b]), 0, true, errors);
      }
    }
  }

  void run() {
    const int total = p.mb_width * p.mb_height;
    const int row = r.slice_code - 1;
    if (row < 0 || row >= p.mb_height || p.picture_coding_type < 1 || p.picture_coding_type > 3 ||
        r.quantiser_scale_code < 1 || r.quantiser_scale_code > 31 || r.count < 1) {
      ++errors;
      return;
    }
    qcode = r.quantiser_scale_code;
    put_bits(s, static_cast<uint32_t>(qcode), 5);
    if (r.intra_slice_flag) {  // intra_slice_flag, intra_slice, reserved_bits
      put_bits(s, 0x100u | (r.intra_slice ? 0x80u : 0u), 9);
    }
    put_bits(s, 0, 1);  // extra_bit_slice
    pr.reset();
    reset_dc();

    const int blocks = block_count(p.chroma_format);
    int address = row * p.mb_width - 1;  // of the last coded macroblock
    for (int k = 0; k < r.count; ++k) {
      const MacroblockRecord& m = r.mbs[k];
      const int expected = k == 0 ? m.address : r.mbs[k - 1].address + 1;
      if (m.address != expected || m.address <= address || m.address >= total) {
        ++errors;
        return;
      }
      const bool intra = (m.modes & MODE_INTRA) != 0;
      int cbp = 0;
      if (!intra && !m.skipped) {
        for (int b = 0; b < blocks; ++b) {
          const int bit = 1 << (blocks - 1 - b);
          if ((m.coded_block_pattern & bit) && nonzero_mask(m.qfs[b]) != 0) cbp |= bit;
        }
      }
      const bool edge = k == 0 || k == r.count - 1;
      if (!intra && cbp == 0 && !edge && (m.skipped || o.allow_skip) && skippable(m)) {
        skip_macroblock();
        continue;
      }
      macroblock(m, m.address - address, cbp);
      address = m.address;
    }
  }
};

}  // namespace

int write_slice(State& s, const PictureParams& p, const SliceRecord& r, const WriteOptions& o) {
  const int32_t before = s.sliceError;
  const int32_t overflow = s.outoverflow;
  SliceWriter writer(s, p, r, o);
  writer.run();
  align_out_bits(s);
  s.sliceError += writer.errors + (s.outoverflow != overflow ? 1 : 0);
  return s.sliceError != before ? 1 : 0;
}

}  // namespace qvslim
