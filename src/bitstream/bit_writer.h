// Most-significant-bit-first writer into the output buffer (or a caller's scratch area).
// `outbitbuf` holds the pending partial byte in its low 8 - outbitcnt bits; a byte is stored the
// moment it is complete.
//
// Bounds: bytes are stored only below `s.outlimit`. One put_bits stores at most four bytes, so the
// hot path pays one compare per call; near the limit bytes that do not fit are counted in
// `s.outoverflow` instead of being stored. A caller that diverts `wbuf` to a scratch area must
// divert `outlimit` with it.
#pragma once

#include <cstdint>

#include "bitstream/bit_reader.h"
#include "driver/state.h"

namespace qvslim {

template <class W>
inline void put_bits_bounded(W& s, uint32_t val, int n) {
  while (n >= s.outbitcnt) {
    const uint32_t byte = (s.outbitbuf << s.outbitcnt) | (val >> (n - s.outbitcnt));
    if (s.wbuf < s.outlimit) {
      *s.wbuf++ = static_cast<uint8_t>(byte);
    } else {
      ++s.outoverflow;
    }
    n -= s.outbitcnt;
    s.outbitbuf = 0;
    val &= n >= 32 ? ~0u : (1u << n) - 1;
    s.outbitcnt = 8;
  }
  if (n > 0) {
    s.outbitbuf = (s.outbitbuf << n) | val;
    s.outbitcnt -= n;
  }
}

// Appends the n low bits of val (0 <= n <= 32, no bit of val set above them).
template <class W>
inline void put_bits(W& s, uint32_t val, int n) {
  if (s.outlimit - s.wbuf < 4) [[unlikely]] {
    put_bits_bounded(s, val, n);
    return;
  }
  while (n >= s.outbitcnt) {
    *s.wbuf++ = static_cast<uint8_t>((s.outbitbuf << s.outbitcnt) | (val >> (n - s.outbitcnt)));
    n -= s.outbitcnt;
    s.outbitbuf = 0;
    val &= (1u << n) - 1;  // n < 32 here: at least one bit was stored
    s.outbitcnt = 8;
  }
  if (n > 0) {
    s.outbitbuf = (s.outbitbuf << n) | val;
    s.outbitcnt -= n;
  }
}

// Starts the writer empty at `s.wbuf`.
inline void start_writer(State& s) {
  s.outbitbuf = 0;
  s.outbitcnt = 8;
  s.outoverflow = 0;
}

// Completes a pending partial byte with zero bits and stores it.
inline void align_out_bits(State& s) {
  if (s.outbitcnt != 8) put_bits(s, 0, s.outbitcnt);
}

// Copies the next n input bits (1 <= n <= 24) to the output unchanged.
template <class S>
inline void copy_bits(S& s, unsigned n) {
  put_bits(s, get_bits(s, n), static_cast<int>(n));
}

}  // namespace qvslim
