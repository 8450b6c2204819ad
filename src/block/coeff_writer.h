// Writer of run/level pairs: Table B-14 or B-15 code and sign, or the 24-bit escape form.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "bitstream/wide_bits.h"
#include "state/state.h"

namespace qvslim {

// Writes one pair; returns 0, or 1 (nothing written, one slice error) for a run outside 0..63,
// a level of 0 or a magnitude above 2047. vlcformat 0 selects Table B-14, any other B-15.
// Runs once per coefficient, so it is inline; S is the state record or a BitRegs copy.
template <class S>
inline int putAC(S& s, int run, int signed_level, int vlcformat) {
  // Unsigned magnitude: no overflow for the most negative int.
  const uint32_t level = signed_level < 0 ? 0u - static_cast<uint32_t>(signed_level)
                                          : static_cast<uint32_t>(signed_level);
  if (static_cast<uint32_t>(run) > 63 || level == 0 || level > 2047) {
    ++s.sliceError;
    return 1;
  }
  const VLCtable* e = nullptr;
  if (run <= 1 && level <= 40) {
    e = &(vlcformat ? dct_code_tab1a : dct_code_tab1)[run][level - 1];
  } else if (run <= 31 && level <= 5) {
    e = &(vlcformat ? dct_code_tab2a : dct_code_tab2)[run - 2][level - 1];
  }
  if (e != nullptr && e->len != 0) {
    // Code and sign bit in one write (at most 17 bits).
    put_bits(s, (uint32_t{e->code} << 1) | uint32_t{signed_level < 0}, e->len + 1);
    return 0;
  }
  // Escape: 0000 01, then run and level as in Table B-16: six bits of run, twelve of level in two's
  // complement, in one 24-bit write.
  put_bits(s,
           (uint32_t{1} << 18) | (static_cast<uint32_t>(run) << 12) |
               (static_cast<uint32_t>(signed_level) & 0xFFF),
           24);
  return 0;
}

// putAC on the wide writer of the block loops: the same codes, escapes and refusals, with the code
// and sign of the common pairs from one table. Returns false for a refused pair (one more in
// errors, nothing written).
inline bool put_pair(WideWriter& w, int run, int level, int vlcformat, int& errors) {
  const uint32_t negative = level < 0;
  const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(level) : uint32_t(level);
  if (static_cast<uint32_t>(run) < 32 && magnitude - 1 < 40) {
    const uint32_t c =
        dct_code_signed[vlcformat != 0][static_cast<uint32_t>(run) * 40 + magnitude - 1];
    if (c != 0) {
      put(w, (c >> 5) | negative, static_cast<int>(c & 31));
      return true;
    }
  }
  if (static_cast<uint32_t>(run) > 63 || magnitude == 0 || magnitude > 2047) {
    ++errors;
    return false;
  }
  put(w, (uint32_t{1} << 18) | (static_cast<uint32_t>(run) << 12) | (uint32_t(level) & 0xFFF), 24);
  return true;
}

}  // namespace qvslim
