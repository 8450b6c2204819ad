// Slice writer of the closed loop: a slice written from macroblock records (ISO/IEC 13818-2
// 6.2.4 to 6.2.6) with its own motion vector and DC predictors.
#pragma once

#include "loop/slice_parse.h"
#include "state/state.h"
#include "syntax/macroblock_record.h"

namespace qvslim {

struct WriteOptions {
  // Skip a non-intra macroblock without coefficients, not the first or last of the slice, where
  // 7.6.6 predicts it identically.
  bool allow_skip = false;
  // Also code macroblock_quant where the record's modes hold MODE_QUANT and the scale does not
  // change (so that a parsed slice is written again bit for bit).
  bool keep_quant = false;
};

// Writes everything after the slice start code (which the caller has written) through the bit
// writer, ending byte-aligned: quantiser_scale_code of r, intra_slice when r has intra_slice_flag,
// extra_bit_slice 0, then every record in address order. Records must have consecutive addresses
// within the slice's row range; skipped records are written as skipped macroblocks. The
// macroblock type follows from the modes and the coefficients: MODE_PATTERN iff a coded block
// holds a coefficient, MODE_QUANT iff the record's quantiser_scale_code differs from the one in
// force (intra or pattern only). A P macroblock without MODE_FORWARD and without coefficients is
// written as a zero forward vector (same prediction). Returns 0, or 1 when something cannot be
// coded or did not fit below s.outlimit (counted in s.sliceError).
int write_slice(State& s, const PictureParams& p, const SliceRecord& r, const WriteOptions& o);

}  // namespace qvslim
