// Full slice parser of the closed loop: every macroblock of a slice decoded into records with all
// values (ISO/IEC 13818-2 6.2.4 to 6.2.6, 7.2, 7.6.3, 7.6.6).
#pragma once

#include "state/state.h"
#include "syntax/macroblock_record.h"

namespace qvslim {

struct SliceRecord {
  int slice_code = 0;            // slice_start_code value (slice_vertical_position, 1..175)
  int quantiser_scale_code = 0;  // of the slice header
  int intra_slice_flag = 0;      // as read; the writer writes intra_slice again when set
  int intra_slice = 0;
  int count = 0;                    // records filled, skipped macroblocks included
  MacroblockRecord* mbs = nullptr;  // the caller's array
  int capacity = 0;
};

// Reads one slice from the bit reader (started by the caller on the bytes after the slice start
// code, bounded by s.inlimit) into r->mbs; the caller sets r->slice_code, mbs and capacity.
// Skipped macroblocks become records of their own (skipped set; in B pictures with the direction,
// motion type and vectors that 7.6.6 gives them, in P pictures with modes 0). Ends with the reader
// aligned and handed back (align_in_bits). Problems are counted in s.sliceError: a forbidden
// quantiser code, invalid codes, an address past the picture, a run past 63, more records than
// capacity, bits read past the limit. Returns 0 when the whole slice parsed cleanly, 1 otherwise
// (records up to the fault are kept and counted).
int parse_slice(State& s, const PictureParams& p, SliceRecord* r);

}  // namespace qvslim
