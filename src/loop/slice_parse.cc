#include "loop/slice_parse.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitstream/bit_reader.h"
#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"
#include "loop/motion_syntax.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {

namespace {

using loop::Predictors;

// dct_dc_size and dct_dc_differential (Tables B-12, B-13, 7.2.1): the differential's value.
template <bool kChroma>
int read_dc_differential(State& s) {
  int size;
  if (s.inbitbuf < 0xF8000000u) {
    const DCtab& e = (kChroma ? DC_chrom_5 : DC_lum_5)[peek_bits(s, 5)];
    size = e.size;
    skip_bits(s, e.len);
    if (size == 0) return 0;
  } else {
    const DCtab& e = kChroma ? DC_long[peek_bits(s, 10) - 0x3E0] : DC_long[peek_bits(s, 9) - 0x1E0];
    size = e.size;
    skip_bits(s, e.len + (kChroma ? 1u : 0u));
  }
  const int raw = static_cast<int>(get_bits(s, static_cast<unsigned>(size)));
  return (raw >> (size - 1)) ? raw : raw - (1 << size) + 1;
}

// The coefficients of one block from position `i` + 1 on, and its end of block, into qfs
// (7.2.2): the one-lookup tables for every code, the escape and end of block by hand. `first`
// selects the first-coefficient table of a non-intra block. Returns false for a code that cannot
// stand (no code, a run past 63, a forbidden escape level).
template <int kVlcFormat>
bool read_coefficients(State& st, int16_t* qfs, int i, const DctSigned* first) {
  const DctSigned* const table = kVlcFormat ? DCT_B15_9.data() : DCT_B14AC_9.data();
  const DctSigned* const long_table = kVlcFormat ? DCT_B15_17.data() : DCT_B14_17.data();
  WideReader r = wide_reader(st);
  const DctSigned* t = first != nullptr ? first : table;
  bool ok = true;
  for (;;) {
    refill(r);
    DctSigned e = t[r.buf >> 55];
    t = table;
    if (e.run == kDctLong) e = long_table[r.buf >> 47];  // six leading zeros
    if (e.run <= 64 && i + e.run <= 63) [[likely]] {
      i += e.run;
      const int sign = -(e.flags & kDctNegative);
      qfs[i] = static_cast<int16_t>((e.level ^ sign) - sign);
      skip(r, e.len);
      continue;
    }
    const uint32_t b = peek32(r);
    if (kVlcFormat ? (b >> 28) == 6 : (b >> 30) == 2) {  // end of block: 0110 or 10
      skip(r, kVlcFormat ? 4 : 2);
      break;
    }
    if ((b >> 26) == 1) {  // escape: six bits of run, twelve of level (Table B-16)
      const int run = static_cast<int>((b >> 20) & 63);
      const int level = static_cast<int32_t>(b << 12) >> 20;
      if (i + run + 1 > 63 || level == 0 || level == -2048) {
        ok = false;
        break;
      }
      i += run + 1;
      qfs[i] = static_cast<int16_t>(level);
      skip(r, 24);
      continue;
    }
    ok = false;  // no code, or a run past 63
    break;
  }
  store_reader(st, r);
  return ok;
}

// Zeroes every row of qfs. (A fixed-size memset becomes `rep stos` here, whose start-up costs
// more than plain vector stores; GCC would make the store loop a memset again.)
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
inline void
clear_blocks(int16_t (*qfs)[64]) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto* q = reinterpret_cast<__m128i*>(qfs[0]);
  for (int k = 0; k < 8 * kMaxBlocks; ++k) _mm_storeu_si128(q + k, zero);
#else
  std::memset(qfs, 0, sizeof(int16_t) * 64 * kMaxBlocks);
#endif
}

struct SliceParser {
  SliceParser(State& st, const PictureParams& pp, SliceRecord* rec) : s(st), p(pp), r(rec) {}
  State& s;
  const PictureParams& p;
  SliceRecord* r;
  int errors = 0;
  Predictors pr;
  int dc_pred[3] = {};
  int qcode = 1;

  void reset_dc() { dc_pred[0] = dc_pred[1] = dc_pred[2] = loop::dc_reset(p); }

  MacroblockRecord* new_record(int address) {
    if (r->count >= r->capacity) {
      ++errors;
      return nullptr;
    }
    MacroblockRecord* m = &r->mbs[r->count++];
    m->address = address;
    m->modes = 0;
    m->skipped = false;
    m->quantiser_scale_code = qcode;
    m->coded_block_pattern = 0;
    m->mv = MotionVectors{};
    m->header_bits = 0;
    clear_blocks(m->qfs);
    return m;
  }

  // A skipped macroblock (7.6.6): P pictures reset PMV and predict with a zero vector; B pictures
  // repeat the previous macroblock's directions with the vectors PMV holds, frame-based in frame
  // pictures and from the same-parity field in field pictures.
  bool skipped(int address, int prev_modes) {
    if (p.picture_coding_type == 1 || prev_modes < 0 ||
        (p.picture_coding_type == 3 && (prev_modes & MODE_INTRA))) {
      ++errors;
      return false;
    }
    MacroblockRecord* m = new_record(address);
    if (m == nullptr) return false;
    m->skipped = true;
    reset_dc();
    const uint8_t own = p.picture_structure == 2 ? 1 : 0;
    if (p.picture_coding_type == 2) {
      pr.reset();
      m->mv.field_select[0][0] = own;
      return true;
    }
    m->modes = (prev_modes & (MODE_FORWARD | MODE_BACKWARD)) |
               (p.picture_structure == 3 ? MOTION_FRAME : MOTION_FIELD);
    for (int sdir = 0; sdir < 2; ++sdir) {
      m->mv.mv[0][sdir][0] = static_cast<int16_t>(pr.pmv[0][sdir][0]);
      m->mv.mv[0][sdir][1] = static_cast<int16_t>(pr.pmv[0][sdir][1]);
      m->mv.field_select[0][sdir] = own;
    }
    return true;
  }

  // One coded macroblock after its address increment; false when the slice cannot go on.
  bool macroblock(MacroblockRecord* m) {
    const int modes = read_macroblock_modes<true>(s, p, errors);
    if (modes < 0) {
      ++errors;
      return false;
    }
    if (modes & MODE_QUANT) qcode = read_quantiser_scale_code(s, errors);
    m->modes = modes;
    m->quantiser_scale_code = qcode;
    const int blocks = block_count(p.chroma_format);
    if (modes & MODE_INTRA) {
      if (p.concealment_motion_vectors) {
        loop::motion_vectors<false>(s, p, p.picture_structure == 3 ? MOTION_FRAME : MOTION_FIELD, 0,
                                    m->mv, pr, errors);
        if (get_bits(s, 1) == 0) ++errors;  // marker_bit
      } else {
        pr.reset();
      }
      m->coded_block_pattern = (1 << blocks) - 1;
      const int top = (256 << p.intra_dc_precision) - 1;
      for (int b = 0; b < blocks; ++b) {
        const int cc = b < 4 ? 0 : 1 + (b & 1);
        const int dc = dc_pred[cc] +
                       (cc == 0 ? read_dc_differential<false>(s) : read_dc_differential<true>(s));
        if (dc < 0 || dc > top) ++errors;
        dc_pred[cc] = dc;
        m->qfs[b][0] = static_cast<int16_t>(dc);
        const bool ok = p.intra_vlc_format ? read_coefficients<1>(s, m->qfs[b], 0, nullptr)
                                           : read_coefficients<0>(s, m->qfs[b], 0, nullptr);
        if (!ok) {
          ++errors;
          return false;
        }
      }
      return true;
    }
    reset_dc();
    if (p.picture_coding_type == 2 && !(modes & MODE_FORWARD)) pr.reset();  // No MC
    for (int sdir = 0; sdir < 2; ++sdir) {
      if (modes & (sdir == 0 ? MODE_FORWARD : MODE_BACKWARD)) {
        loop::motion_vectors<false>(s, p, modes & MODE_MOTION_TYPE, sdir, m->mv, pr, errors);
      }
    }
    m->header_bits = static_cast<int>(bit_position() - header_start);
    if (modes & MODE_PATTERN) {
      const CBPtab& e = coded_block_pattern(s);
      if (e.len == 0) {
        ++errors;
        return false;
      }
      skip_bits(s, e.len);
      int cbp = e.cbp;
      if (blocks == 8) {
        cbp = (cbp << 2) | static_cast<int>(get_bits(s, 2));  // coded_block_pattern_1
      } else if (cbp == 0) {
        ++errors;  // 4:2:0 may not code an empty pattern
      }
      m->coded_block_pattern = cbp;
      for (int b = 0; b < blocks; ++b) {
        if (!(cbp & (1 << (blocks - 1 - b)))) continue;
        if (!read_coefficients<0>(s, m->qfs[b], -1, DCT_B14DC_9.data())) {
          ++errors;
          return false;
        }
      }
    }
    return true;
  }

  // Bits read so far, counted from an arbitrary origin.
  int64_t bit_position() const {
    return 8 * (static_cast<int64_t>(reinterpret_cast<uintptr_t>(s.cbuf)) + s.inphantom) -
           s.inbitcnt;
  }
  int64_t header_start = 0;  // bit_position at the current macroblock's address increment

  void run() {
    const int total = p.mb_width * p.mb_height;
    const int row = r->slice_code - 1;
    if (row < 0 || row >= p.mb_height || p.picture_coding_type < 1 || p.picture_coding_type > 3) {
      ++errors;
      return;
    }
    qcode = read_quantiser_scale_code(s, errors);
    r->quantiser_scale_code = qcode;
    r->intra_slice_flag = r->intra_slice = 0;
    if (s.inbitbuf & 0x80000000u) {
      r->intra_slice_flag = 1;
      r->intra_slice = static_cast<int>((s.inbitbuf >> 30) & 1);
      skip_bits(s, 9);  // intra_slice_flag, intra_slice, reserved_bits
      while (s.inbitbuf & 0x80000000u) skip_bits(s, 9);  // extra_information_slice
    }
    skip_bits(s, 1);  // extra_bit_slice
    pr.reset();
    reset_dc();

    int address = row * p.mb_width - 1;  // the first increment counts from the row start
    int prev_modes = -1;
    for (;;) {
      int increment = 0;
      header_start = bit_position();
      const MBAtab* e = address_increment(s, [&] {
        if (increment > total) return false;
        skip_bits(s, 11);  // macroblock_escape
        increment += 33;
        return true;
      });
      if (e == nullptr) {  // no code (stuffing included)
        ++errors;
        return;
      }
      skip_bits(s, e->len);
      increment += e->mba + 1;
      if (address + increment >= total) {
        ++errors;
        return;
      }
      if (prev_modes >= 0) {
        for (int k = 1; k < increment; ++k) {
          if (!skipped(address + k, prev_modes)) return;
        }
      }
      address += increment;
      MacroblockRecord* m = new_record(address);
      if (m == nullptr) return;
      if (!macroblock(m)) return;
      prev_modes = m->modes;
      // The slice ends at the next start code prefix (or the zero bits past the limit).
      if (peek_bits(s, 23) == 0) return;
    }
  }
};

}  // namespace

int parse_slice(State& s, const PictureParams& p, SliceRecord* r) {
  const int32_t before = s.sliceError;
  r->count = 0;
  SliceParser parser(s, p, r);
  parser.run();
  s.sliceError += parser.errors;
  align_in_bits(s);
  return s.sliceError != before ? 1 : 0;
}

}  // namespace qvslim
