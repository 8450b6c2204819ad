// Most-significant-bit-first writer into the output buffer (or a caller's scratch area).
// `outbitbuf` holds the pending partial byte in its low 8 - outbitcnt bits; a byte is stored the
// moment it is complete.
//
// Bounds: bytes are stored only below `s.outlimit`. One put_bits stores at most four bytes, so the
// hot path pays one compare per call; near the limit bytes that do not fit are counted in
// `s.outoverflow` instead of being stored. A caller that diverts `wbuf` to a scratch area must
// divert `outlimit` with it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "bitstream/bit_reader.h"
#include "state/state.h"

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
// Fast path: the pending bits and val are joined in a 64-bit word and every whole byte is stored
// by one 8-byte store (bytes past the new wbuf are scratch, rewritten by later stores), so the
// number of bytes completed costs no branch. It needs 8 bytes of room below outlimit.
template <class W>
inline void put_bits(W& s, uint32_t val, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (s.outlimit - s.wbuf >= 8) [[likely]] {
      const int total = 8 - s.outbitcnt + n;  // pending bits and new ones, at most 39
      // The mask keeps a write of 0 bits from touching anything, whatever val holds.
      const uint64_t acc = (uint64_t{s.outbitbuf} << n) | (val & ((uint64_t{1} << n) - 1));
      const uint64_t bytes = __builtin_bswap64((acc << (63 - total)) << 1);
      std::memcpy(s.wbuf, &bytes, 8);
      s.wbuf += total >> 3;
      const int rest = total & 7;
      s.outbitbuf = static_cast<uint32_t>(acc) & ((1u << rest) - 1);
      s.outbitcnt = 8 - rest;
      return;
    }
  }
  put_bits_bounded(s, val, n);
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
