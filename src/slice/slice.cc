#include "slice/slice.h"

#include <bit>
#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"
#include "block/intra_block.h"
#include "block/non_intra_block.h"
#include "quant/quant.h"
#include "slice/macroblock.h"
#include "slice/motion.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {

namespace {

// quantiser_scale_code of a slice or macroblock: consumed, turned into the input scale.
inline void get_quantiser_code(State& s) {
  const auto code = static_cast<uint32_t>(read_quantiser_scale_code(s, s.sliceError));
  s.quantizer_scale = s.q_scale_type ? non_linear_quantizer_scale[code] : 2 * code;
}

inline void put_quantiser_code(State& s, uint32_t scale) {
  put_bits(s, s.q_scale_type ? map_non_linear_mquant[scale] : scale >> 1, 5);
  s.last_coded_scale = scale;
}

// Moves to the next macroblock position; true when that passes the picture's last row.
inline bool advance_macroblock(State& s) {
  s.h_offset += 16;
  if (s.h_offset == static_cast<int32_t>(s.horizontal_size_value)) {
    s.v_offset += 16;
    if (static_cast<uint32_t>(s.v_offset) > s.vertical_size_value - 16) return true;
    s.h_offset = 0;
  }
  return false;
}

// Passes over the motion vectors of a non-intra macroblock (ISO/IEC 13818-2 6.2.5.2); they are
// copied from the input once the macroblock header is written.
inline void pass_motion_vectors(State& s, int modes) {
  const int type = modes & MODE_MOTION_TYPE;
  const bool frame = s.picture_structure == 3;
  if (type == MOTION_DUAL_PRIME) {  // P pictures only: one forward vector
    pass_direction<false>(s, frame, type, s.f_code[0]);
    return;
  }
  if (modes & MODE_FORWARD) pass_direction<false>(s, frame, type, s.f_code[0]);
  if (modes & MODE_BACKWARD) pass_direction<false>(s, frame, type, s.f_code[1]);
}

// The reader's position: bits taken since `base`, the zero bytes supplied past the limit included.
inline int64_t bits_read(const State& s, const uint8_t* base) {
  return (s.cbuf - base + s.inphantom) * int64_t{8} - s.inbitcnt;
}

// Writes n input bits from bit `from` after `base`, as they were read: bytes at or past the
// reader's limit read as zero bits, as the reader supplied them.
inline void copy_input_bits(State& s, const uint8_t* base, int64_t from, int64_t n) {
  WideWriter w = wide_writer(s);
  while (n > 0) {
    const uint8_t* p = base + (from >> 3);
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) word = (word << 8) | (p + k < s.inlimit ? p[k] : 0u);
    const int take = n < 24 ? static_cast<int>(n) : 24;
    put(w, (word << (from & 7)) >> (32 - take), take);
    from += take;
    n -= take;
  }
  store_writer(s, w);
}

inline void intra_macroblock(State& s, int modes, int blocks) {
  s.new_quantizer_scale =
      static_cast<uint32_t>(increment_quant(s, static_cast<int>(s.quantizer_scale)));
  if (s.last_coded_scale == s.new_quantizer_scale) {
    modes &= ~MODE_QUANT;
  } else {
    modes |= MODE_QUANT;
  }
  putmbdata(s, modes);
  if (modes & MODE_QUANT) put_quantiser_code(s, s.new_quantizer_scale);
  if (s.concealment_motion_vectors) copy_concealment_vectors(s);
  auto ac = s.intra_vlc_format ? get_intra_block_B15 : get_intra_block_B14;
  for (int i = 0; i < 4; ++i) {
    get_luma_dc_dct_diff(s);
    ac(s);
  }
  for (int i = 4; i < blocks; ++i) {
    get_chroma_dc_dct_diff(s);
    ac(s);
  }
}

inline void non_intra_macroblock(State& s, int modes, int blocks) {
  // The header and quantiser depend on the blocks, which follow the vectors in the input: the
  // vectors are passed over now and copied behind the header once the blocks are known.
  const uint8_t* const base = s.cbuf;
  const int64_t vectors_from = bits_read(s, base);
  pass_motion_vectors(s, modes);
  const int64_t vector_bits = bits_read(s, base) - vectors_from;

  // The rate control measures the output before this macroblock.
  s.new_quantizer_scale =
      s.picture_coding_type == 3
          ? static_cast<uint32_t>(getNewQuant(s, static_cast<int>(s.quantizer_scale)))
          : s.quantizer_scale;

  // coded_block_pattern: Table B-9 for the 4:2:0 blocks, then in 4:2:2 coded_block_pattern_1, one
  // bit each for blocks 6 and 7 (6.2.5.3). Block i has bit (blocks - 1 - i).
  const int extra = blocks - 6;
  const int first = 1 << (blocks - 1);
  int new_coded_block_pattern = 0;
  if (modes & MODE_PATTERN) {
    const CBPtab& e = coded_block_pattern(s);
    skip_bits(s, e.len);
    int cbp = e.cbp;
    if (extra) cbp = (cbp << extra) | static_cast<int>(get_bits(s, extra));
    const bool p_picture = s.picture_coding_type == 2;
    read_non_intra_blocks(s, static_cast<unsigned>(cbp), blocks, !p_picture);
    if (p_picture) {
      new_coded_block_pattern = cbp;
    } else {
      for (int i = 0; i < blocks; ++i) {  // the first level of an uncoded block is stale, masked
        new_coded_block_pattern |= cbp & (first >> i) & -int{s.block[i][0].level != 0};
      }
      if (new_coded_block_pattern == 0) modes &= ~(MODE_PATTERN | MODE_QUANT);
    }
  }

  if (s.last_coded_scale == s.new_quantizer_scale) {
    modes &= ~MODE_QUANT;
  } else if (modes & MODE_PATTERN) {
    modes |= MODE_QUANT;
  }
  putmbdata(s, modes);
  if (modes & MODE_QUANT) put_quantiser_code(s, s.new_quantizer_scale);
  copy_input_bits(s, base, vectors_from, vector_bits);
  if (modes & MODE_PATTERN) {
    // A 4:2:0 part of 0 has a code of its own (0000 0000 1), which 4:2:2 may use.
    const VLCtable& c = cbptable[new_coded_block_pattern >> extra];
    put_bits(s, c.code, c.len);
    if (extra) {
      put_bits(s, static_cast<uint32_t>(new_coded_block_pattern & ((1 << extra) - 1)), extra);
    }
    for (unsigned m = static_cast<unsigned>(new_coded_block_pattern); m != 0;) {
      const int bit = 31 - std::countl_zero(m);
      m ^= 1u << bit;
      putnonintrablk(s, s.block[blocks - 1 - bit]);
    }
  }
}

}  // namespace

int slice_init(State& s, int code) {
  s.v_offset = (code - 1) * 16;
  get_quantiser_code(s);
  s.new_quantizer_scale =
      s.picture_coding_type == 2
          ? s.quantizer_scale
          : static_cast<uint32_t>(getNewQuant(s, static_cast<int>(s.quantizer_scale)));
  put_quantiser_code(s, s.new_quantizer_scale);

  // intra_slice_flag, intra_slice, reserved_bits, then extra_bit_slice/extra_information_slice
  // groups of 9 bits: none of it is written.
  while (s.inbitbuf & 0x80000000u) skip_bits(s, 9);

  // First macroblock_address_increment, read with the final extra_bit_slice (0) in front.
  int64_t offset = 0;
  const MBAtab* mba = address_increment<1>(s, [&] {
    offset += 33;  // macroblock_escape, copied
    copy_bits(s, 11);
    return true;
  });
  if (mba == nullptr) return 1;  // no address code (macroblock_stuffing included)
  copy_bits(s, mba->len + 1u);

  // Equivalent to subtracting the width row by row; 64 bits keep long escape runs exact.
  const int64_t h = (offset + mba->mba) * 16;
  const int64_t w = s.horizontal_size_value;
  const int64_t v = s.v_offset + (h / w) * 16;
  if (v > static_cast<int64_t>(s.vertical_size_value) - 16) return 1;
  s.h_offset = static_cast<int32_t>(h % w);
  s.v_offset = static_cast<int32_t>(v);
  return 0;
}

void mpeg2_slice(State& s, int code) {
  if (slice_init(s, code)) return;
  const int blocks = block_count(s.chroma_format);
  for (;;) {
    int modes = get_macroblock_modes(s);
    if (modes & MODE_QUANT) get_quantiser_code(s);
    if (modes & MODE_INTRA) {
      intra_macroblock(s, modes, blocks);
    } else {
      non_intra_macroblock(s, modes, blocks);
    }
    if (advance_macroblock(s)) return;

    // Next macroblock_address_increment; anything else ends the slice (normally the zeros of the
    // next start code prefix).
    int mba_inc = 0;
    const MBAtab* mba = address_increment(s, [&] {
      skip_bits(s, 11);  // macroblock_escape, copied
      put_bits(s, 8, 11);
      mba_inc += 33;
      return true;
    });
    if (mba == nullptr) return;
    copy_bits(s, mba->len);
    mba_inc += mba->mba;
    for (; mba_inc > 0; --mba_inc) {  // skipped macroblocks
      if (advance_macroblock(s)) return;
    }
  }
}

}  // namespace qvslim
