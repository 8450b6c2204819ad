#include "block/dct_code.h"

namespace qvslim {

FullCode read_code_full(WideReader r, int i, const DCTtab* row5, const DCTtab* row8,
                        const DCTtab* row10) {
  FullCode c{};
  const uint32_t b = peek32(r);
  const DCTtab* tab;
  if (row5 != nullptr && b >= 0x28000000u) {
    tab = &row5[(b >> 27) - 5];
  } else if (b >= 0x04000000u) {
    tab = &row8[(b >> 24) - 4];
    if (i + tab->run > 63) {
      // Escape: 6-bit run and 12-bit level after the 6-bit escape code; any other code of this row
      // that carries the position past 63 is read the same way (it ends the block there).
      i = i + tab->run - 64 + static_cast<int>((b >> 20) & 63);
      if (i > 63) {
        c.r = r;
        c.i = i;
        c.ends = true;
        return c;
      }
      skip(r, 12);
      const int val = static_cast<int32_t>(peek32(r)) >> 20;
      c.sign = val >> 31;
      c.magnitude = (val ^ c.sign) - c.sign;
      c.r = r;
      c.i = i;
      c.ok_bits = 12;
      c.refused_bits = 0;
      return c;
    }
  } else if (b >= 0x02000000u) {
    tab = &row10[(b >> 22) - 8];
  } else if (b >= 0x00800000u) {
    tab = &DCT_13[(b >> 19) - 16];
  } else if (b >= 0x00200000u) {
    tab = &DCT_15[(b >> 17) - 16];
  } else {
    skip(r, 16);  // DCT_16 entries count only the bits beyond these 16
    tab = &DCT_16[b >> 16];
  }
  c.i = i + tab->run;
  c.r = r;
  if (c.i > 63) {
    c.ends = true;
    return c;
  }
  // The sign bit follows the code; a refused coefficient leaves the reader at it.
  c.magnitude = tab->level;
  c.sign = -static_cast<int>((peek32(r) << tab->len) >> 31);
  c.ok_bits = static_cast<uint8_t>(tab->len + 1);
  c.refused_bits = tab->len;
  return c;
}

}  // namespace qvslim
