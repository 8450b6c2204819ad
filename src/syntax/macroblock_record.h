// One macroblock of a slice as the closed loop sees it: every syntax element decoded to its value
// (ISO/IEC 13818-2 6.2.5, 7.2 to 7.6), so that it can be reconstructed and written again with
// other coefficients. Filled by the closed loop's slice parser (loop/slice_parse.h), read by its
// slice writer (loop/slice_write.h) and by the reconstruction (recon/).
#pragma once

#include <cstdint>

#include "state/state.h"

namespace qvslim {

// The fields of the sequence, picture and picture coding extension headers that the macroblocks
// of one picture depend on.
struct PictureParams {
  int width = 0;   // horizontal_size_value
  int height = 0;  // vertical_size_value (of the frame, also in field pictures)
  int mb_width = 0;
  int mb_height = 0;                    // of the picture: half the frame's rows in a field picture
  int chroma_format = 1;                // 1 4:2:0, 2 4:2:2
  int picture_coding_type = 0;          // 1 I, 2 P, 3 B
  int picture_structure = 3;            // 1 top field, 2 bottom field, 3 frame
  int f_code[2][2] = {{1, 1}, {1, 1}};  // [s][t] as coded (1..9), not minus one
  int intra_dc_precision = 0;           // 0..3 (8..11 bits)
  int top_field_first = 0;
  int frame_pred_frame_dct = 0;
  int concealment_motion_vectors = 0;
  int q_scale_type = 0;
  int intra_vlc_format = 0;
  int alternate_scan = 0;
  // Quantiser matrices in natural (raster) order, W[w][v*8+u] (7.4.2.1): 0 intra luma,
  // 1 non-intra luma, 2 intra chroma, 3 non-intra chroma (equal to 0 and 1 in 4:2:0).
  uint8_t quant_matrix[4][64] = {};
};

// Motion vectors as used for prediction, in half-sample units of the luminance
// (vector'[r][s][t] of 7.6.3.1, after prediction from PMV and range wrapping): r first or second
// vector (field, 16x8 and dual prime use both), s 0 forward, 1 backward, t 0 horizontal,
// 1 vertical. Frame vectors of field prediction in frame pictures hold the field vertical value
// (7.6.3.1 halves it as coded).
struct MotionVectors {
  int16_t mv[2][2][2] = {};
  uint8_t field_select[2][2] = {};  // motion_vertical_field_select[r][s]
  int8_t dmvector[2] = {};          // dual prime differential (7.6.3.6), t 0 and 1
};

struct MacroblockRecord {
  int address = 0;  // macroblock address in the picture: row * mb_width + column
  // macroblock_modes flags (MODE_INTRA ... MODE_DCT_FIELD, the motion type in MODE_MOTION_TYPE),
  // with the motion type filled in where the picture implies it (frame_pred_frame_dct).
  int modes = 0;
  bool skipped = false;          // not coded: prediction as 7.6.6 derives it, no coefficients
  int quantiser_scale_code = 0;  // in effect for this macroblock (1..31)
  int coded_block_pattern = 0;   // block i has bit (block_count - 1 - i); intra: all set
  MotionVectors mv;              // also the concealment vectors of an intra macroblock
  // Bits the input spends on a coded macroblock from its macroblock_address_increment through its
  // motion vectors (set by the slice parser; 0 for skipped macroblocks).
  int header_bits = 0;
  // Quantised coefficients in scan order (QFS[n] of 7.3), one row per block in block order
  // (4 luminance, Cb, Cr, and in 4:2:2 Cb, Cr again). Intra: QFS[0] is the DC value
  // (dc_dct_pred plus the coded differential, 7.2.1), before multiplication by intra_dc_mult.
  int16_t qfs[kMaxBlocks][64] = {};
};

}  // namespace qvslim
