// The full lookup of one DCT coefficient code (ISO/IEC 13818-2 Tables B-14 and B-15, 7.2.2.3
// escapes) for the codes that the one-lookup tables leave to it. Shared by the intra and non-intra
// block loops; kept out of line so that their registers stay in registers.
#pragma once

#include <cstdint>

#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"

namespace qvslim {

// One code read at position i, with the reader after the bits that come before the coefficient's
// store. When `ends`, the block ends here (at position i). Otherwise the coefficient is at position
// i with `magnitude` and `sign` (0 or -1); the caller discards `ok_bits` more when it stores or
// drops it, `refused_bits` when the store is refused.
struct FullCode {
  WideReader r;
  int i;
  int magnitude;
  int sign;
  bool ends;
  uint8_t ok_bits;
  uint8_t refused_bits;
};

// row5: the 5-bit row of Table B-14 (DCT_B14DC_5 or DCT_B14AC_5), or nullptr for Table B-15;
// row8, row10: the table's 8-bit and 10-bit rows. Needs 26 valid bits.
FullCode read_code_full(WideReader r, int i, const DCTtab* row5, const DCTtab* row8,
                        const DCTtab* row10);

}  // namespace qvslim
