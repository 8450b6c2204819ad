#include "model/slice/macroblock.h"

#include "model/bitstream/bit_writer.h"
#include "model/bitstream/vlc_tables.h"

namespace qvslim::model {

int get_macroblock_modes(State& s) {
  const bool frame = s.picture_structure == 3;
  int modes;
  switch (s.picture_coding_type) {
    case 1: {
      const MBtab& e = MB_I[peek_bits(s, 1)];
      skip_bits(s, e.len);
      modes = e.modes;
      if (!s.frame_pred_frame_dct && frame) modes |= get_bits(s, 1) * MODE_DCT_FIELD;
      return modes;
    }
    case 2: {
      const MBtab& e = MB_P[peek_bits(s, 5)];
      skip_bits(s, e.len);
      modes = e.modes;
      if (!frame) {
        if (modes & MODE_FORWARD) modes |= get_bits(s, 2) * MOTION_FIELD;
      } else if (s.frame_pred_frame_dct) {
        if (modes & MODE_FORWARD) modes |= MOTION_FRAME;
      } else {
        if (modes & MODE_FORWARD) modes |= get_bits(s, 2) * MOTION_FIELD;
        if (modes & (MODE_INTRA | MODE_PATTERN)) modes |= get_bits(s, 1) * MODE_DCT_FIELD;
      }
      return modes;
    }
    case 3: {
      const MBtab& e = MB_B[peek_bits(s, 6)];
      skip_bits(s, e.len);
      modes = e.modes;
      if (!frame) {
        if (!(modes & MODE_INTRA)) modes |= get_bits(s, 2) * MOTION_FIELD;
      } else if (s.frame_pred_frame_dct) {
        modes |= MOTION_FRAME;
      } else if (modes & MODE_INTRA) {
        modes |= get_bits(s, 1) * MODE_DCT_FIELD;
      } else {
        modes |= get_bits(s, 2) * MOTION_FIELD;
        if (modes & MODE_PATTERN) modes |= get_bits(s, 1) * MODE_DCT_FIELD;
      }
      return modes;
    }
    default:
      return 0;
  }
}

void putmbtype(State& s, int mb_type) {
  const VLCtable& e = mbtypetab[s.picture_coding_type - 1][mb_type];
  put_bits(s, e.code, e.len);
}

void putmbdata(State& s, int macroblock_modes) {
  const bool frame = s.picture_structure == 3;
  const uint32_t t = (macroblock_modes & MODE_MOTION_TYPE) / MOTION_FIELD;
  const uint32_t d = (macroblock_modes & MODE_DCT_FIELD) ? 1 : 0;
  putmbtype(s, macroblock_modes & 0x1F);
  switch (s.picture_coding_type) {
    case 1:
      if (!s.frame_pred_frame_dct && frame) put_bits(s, d, 1);
      break;
    case 2:
      if (!frame) {
        if (macroblock_modes & MODE_FORWARD) put_bits(s, t, 2);
      } else if (!s.frame_pred_frame_dct) {
        if (macroblock_modes & MODE_FORWARD) put_bits(s, t, 2);
        if (macroblock_modes & (MODE_INTRA | MODE_PATTERN)) put_bits(s, d, 1);
      }
      break;
    case 3:
      if (!frame) {
        if (!(macroblock_modes & MODE_INTRA)) put_bits(s, t, 2);
      } else if (!s.frame_pred_frame_dct) {
        if (!(macroblock_modes & MODE_INTRA)) put_bits(s, t, 2);
        if (macroblock_modes & (MODE_INTRA | MODE_PATTERN)) put_bits(s, d, 1);
      }
      break;
    default:
      break;
  }
}

}  // namespace qvslim::model
