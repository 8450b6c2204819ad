// Most-significant-bit-first reader over the input buffer (ISO/IEC 13818-2 bit order).
// Between operations inside a slice at least 24 bits are valid in `inbitbuf`, so any peek or range
// test of up to 24 bits needs no refill. Bytes are loaded whole; `cbuf` runs 3 or 4 bytes ahead of
// the byte that holds the next unread bit.
//
// Bounds: bytes are loaded only below `s.inlimit`. The hot path pays one compare per refill; past
// the limit the reader supplies zero bits and counts each missing byte in `s.inphantom`, which the
// end of the slice turns into a slice error.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace qvslim {

// The routines below are templates over where the reader registers live: the state record itself
// (`State`), or a local copy (`BitRegs`, bit_regs.h) that a hot loop keeps in machine registers.

// Loads one byte below the held bits, or zero bits (counted) at the limit.
template <class R>
inline void load_byte_bounded(R& s) {
  uint32_t byte = 0;
  if (s.cbuf < s.inlimit) {
    byte = *s.cbuf++;
  } else {
    ++s.inphantom;
  }
  s.inbitbuf |= byte << (24 - s.inbitcnt);
  s.inbitcnt += 8;
}

// Slow path of refill_bits: loads byte by byte, zero bits past the limit.
template <class R>
inline void refill_bits_bounded(R& s) {
  while (s.inbitcnt < 24) load_byte_bounded(s);
}

// Loads whole bytes while fewer than 24 bits are valid; afterwards 24 to 31 bits are valid.
template <class R>
inline void refill_bits(R& s) {
  if (s.inbitcnt >= 24) return;
  if (s.inlimit - s.cbuf >= 3) [[likely]] {
    do {
      s.inbitbuf |= uint32_t(*s.cbuf++) << (24 - s.inbitcnt);
      s.inbitcnt += 8;
    } while (s.inbitcnt < 24);
  } else {
    refill_bits_bounded(s);
  }
}

// Starts the reader at `s.cbuf`: four bytes, the first in bits 31-24 (loads stay below inlimit).
inline void start_reader(State& s) {
  s.inbitbuf = 0;
  s.inbitcnt = 0;
  s.inphantom = 0;
  for (int k = 0; k < 4; ++k) load_byte_bounded(s);
}

// The next k bits (1 <= k <= 32) as an unsigned number, not consumed.
template <class R>
inline uint32_t peek_bits(const R& s, int k) {
  return s.inbitbuf >> (32 - k);
}

// The next k bits (1 <= k <= 32) as a two's-complement number, not consumed.
template <class R>
inline int32_t peek_sbits(const R& s, int k) {
  return static_cast<int32_t>(s.inbitbuf) >> (32 - k);
}

// Discards n bits; the caller keeps n <= inbitcnt and n <= 24.
template <class R>
inline void skip_bits(R& s, unsigned n) {
  s.inbitbuf <<= n;
  s.inbitcnt -= static_cast<int32_t>(n);
  refill_bits(s);
}

// Takes the next n bits (1 <= n <= 24).
template <class R>
inline uint32_t get_bits(R& s, unsigned n) {
  const uint32_t v = s.inbitbuf >> (32 - n);
  skip_bits(s, n);
  return v;
}

// Ends the reading of a slice: drops the bits up to the next byte boundary (one slice error if any
// is 1) and hands the whole bytes loaded ahead back to `cbuf`. Zero bytes supplied past the limit
// are handed back first, since they never came from the buffer; any left over were consumed by the
// parse, which is a slice error too.
inline void align_in_bits(State& s) {
  const int k = s.inbitcnt & 7;
  if (k > 0) {
    if ((s.inbitbuf >> (32 - k)) != 0) ++s.sliceError;
    s.inbitbuf <<= k;
    s.inbitcnt -= k;
  }
  int back = s.inbitcnt / 8;
  if (s.inphantom > 0) {
    const int phantom_back = back < s.inphantom ? back : s.inphantom;
    back -= phantom_back;
    s.inphantom -= phantom_back;
    if (s.inphantom > 0) ++s.sliceError;
  }
  s.cbuf -= back;
  s.inbitcnt = 0;
}

}  // namespace qvslim
