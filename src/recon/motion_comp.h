// Motion-compensated prediction of one macroblock (ISO/IEC 13818-2 7.6) and the writing of
// prediction plus residual into a picture (7.6.8).
#pragma once

#include <cstdint>

#include "recon/plane.h"
#include "syntax/macroblock_record.h"

namespace qvslim {

// The prediction of one macroblock, in the rows of the picture (a frame picture's macroblock has
// its top field lines in rows 0, 2, ...; a field picture's rows are the field's): stride 16 luma,
// 8 chroma; chroma 8 rows in 4:2:0, 16 in 4:2:2.
struct PredictionBlock {
  uint8_t y[16 * 16];
  uint8_t cb[8 * 16];
  uint8_t cr[8 * 16];
};

// Where each reference field comes from: src[s][parity] is the frame whose field `parity` (0 top,
// 1 bottom) direction s (0 forward, 1 backward) predicts from. In frame pictures src[s][0] ==
// src[s][1] is the reference frame. In a field picture the caller points the opposite-parity field
// of the second field's forward reference at the current frame (the first field of the same
// frame, 7.6.3.5 / 7.6.2.1). A null reference (damaged input) predicts grey (128).
struct References {
  const Frame* src[2][2] = {};
};

// Forms the prediction of macroblock (mb_x, mb_y) (row mb_y of the field in a field picture) from
// modes (macroblock_modes flags with the motion type) and the vectors, for 4:2:0 and 4:2:2 (other
// chroma formats are taken as 4:2:0):
// - frame pictures: frame, field (mv[r][s] for the top (r 0) and bottom (r 1) field lines, vertical
//   value of the field, from field field_select[r][s]) and dual prime prediction;
// - field pictures: field (mv[0][s] from field field_select[0][s]), 16x8 (r 0 upper, r 1 lower
//   half) and dual prime prediction;
// - dual prime: mv[0][0] (in frame pictures with the field vertical value, as field prediction)
//   predicts from the same parity, the vectors derived with dmvector (7.6.3.6) from the opposite
//   parity, and the two are averaged;
// - MODE_FORWARD and MODE_BACKWARD together average the two predictions (7.6.7). Neither (a P
//   picture's No MC macroblock, or a skipped one with modes 0) predicts forward with zero vectors:
//   frame prediction in a frame picture, the same parity field in a field picture (7.6.3.5);
// - MODE_INTRA: all samples 0 (the IDCT output is the picture).
// Half-sample interpolation as 7.6.4; chroma vectors from luma vectors as 7.6.3.7. Reference
// samples outside a plane are read at its nearest edge sample (vectors of damaged input).
void predict_macroblock(const PictureParams& p, const References& refs, int mb_x, int mb_y,
                        int modes, const MotionVectors& mv, PredictionBlock* out);
// The same with the plain per-sample kernel (form_prediction_plain): the referee of the fast one.
void predict_macroblock_plain(const PictureParams& p, const References& refs, int mb_x, int mb_y,
                              int modes, const MotionVectors& mv, PredictionBlock* out);

// The sample kernel: a w x h block (w 8 or 16, h at most 16) of the prediction from plane `ref` at
// integer sample (x, y) with half-sample flags hx, hy (0 or 1, 7.6.4). With `average` the result
// is averaged into dst, (dst + pred + 1) >> 1 (7.6.7), else stored. Coordinates outside the plane
// read its nearest edge sample; a plane without samples predicts 128. form_prediction uses SSE2
// where the build has it; both give the same bits.
void form_prediction(const Plane& ref, int x, int y, int hx, int hy, int w, int h, bool average,
                     uint8_t* dst, int dst_stride);
void form_prediction_plain(const Plane& ref, int x, int y, int hx, int hy, int w, int h,
                           bool average, uint8_t* dst, int dst_stride);

// 8x8 block helpers: dst = clip(pred + residual, 0, 255); residual = src - pred.
void add_block(const int16_t residual[64], const uint8_t* pred, int pred_stride, uint8_t* dst,
               int dst_stride);
void sub_block(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
               int16_t residual[64]);

// Writes macroblock (mb_x, mb_y) into `dst` (the current frame; in a field picture its field
// p.picture_structure): the prediction plus residual[b] for each block b whose bit
// (block_count - 1 - b) is set in coded_block_pattern, the prediction alone elsewhere. Blocks in
// block order (Y0 Y1 Y2 Y3 Cb Cr, in 4:2:2 Cb Cr of the upper half then of the lower half). With
// field_dct (dct_type 1, frame pictures only, 6.3.17.1) luminance blocks 0 and 1 hold the top
// field lines, 2 and 3 the bottom field lines, and in 4:2:2 so do the chroma blocks (upper: top
// field). Blocks that lie outside the planes are not written.
void put_macroblock(const PictureParams& p, const Frame& dst, int mb_x, int mb_y, bool field_dct,
                    const PredictionBlock& pred, const int16_t residual[][64],
                    int coded_block_pattern);

// The inverse: residual[b] = picture - prediction for every block of the macroblock, with the
// same block layout (blocks outside the planes are 0). For the transcoder's new residuals.
void sub_macroblock(const PictureParams& p, const Frame& src, int mb_x, int mb_y, bool field_dct,
                    const PredictionBlock& pred, int16_t residual[][64]);

}  // namespace qvslim
