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

// A coefficient as the block loops take it: at position `pos` with `magnitude` and `sign` (0 or
// -1); `ok_bits` more are discarded when it is stored or dropped, `refused_bits` when its store is
// refused; `full` when it came from the full lookup (the only way the position moves backwards).
struct Coeff {
  int pos;
  int magnitude;
  int sign;
  unsigned ok_bits;
  unsigned refused_bits;
  bool full;
};

// Reads the next code after position i with the one-lookup tables of a family (the 9-bit table
// of this code, the family's 11-bit table, its rows for the full lookup). False when the block
// ends here; i then holds the final position.
[[gnu::always_inline]] inline bool read_coeff(WideReader& r, int& i, Coeff& c,
                                              const DctSigned* table, const DctSigned* long_table,
                                              const DCTtab* row5, const DCTtab* row8,
                                              const DCTtab* row10) {
  // Codes of 10 to 16 bits are common in detailed pictures: their entry (where the top six bits
  // are 0 and the 9-bit table says kDctLong) is taken on the common path, not after the end of
  // block test and a refill. A select by mask instead of the branch measured slower. Needs 17
  // valid bits.
  const DctSigned* const long_entry = &long_table[(r.buf >> 47) & 2047];
  DctSigned e = table[r.buf >> 55];
  if ((r.buf >> 58) == 0) e = *long_entry;
  if (i + e.run > 63) [[unlikely]] {
    refill(r);
    if (i + e.run > 63) {
      if (!(e.flags & kDctFull)) return false;
      if ((r.buf >> 58) == 1) {
        // Escape 0000 01, 6-bit run, 12-bit level (7.2.2.3), common in dense blocks: taken here
        // as read_code_full takes it, without its call and its record in memory.
        const int pos = i + 1 + static_cast<int>((r.buf >> 52) & 63);
        if (pos > 63) {
          i = pos;
          return false;
        }
        skip(r, 12);
        const int val = static_cast<int32_t>(peek32(r)) >> 20;
        const int sign = val >> 31;
        c = Coeff{pos, (val ^ sign) - sign, sign, 12, 0, true};
        return true;
      }
      const FullCode f = read_code_full(r, i, row5, row8, row10);
      r = f.r;
      if (f.ends) {
        i = f.i;
        return false;
      }
      c = Coeff{f.i, f.magnitude, f.sign, f.ok_bits, f.refused_bits, true};
      return true;
    }
  }
  c = Coeff{i + e.run, e.level, -(e.flags & kDctNegative), e.len, e.len - 1u, false};
  return true;
}

}  // namespace qvslim
