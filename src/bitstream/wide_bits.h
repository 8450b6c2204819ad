// A 64-bit bit reader and writer for the block loops. They load and store whole words where the
// buffers have room and fall back to single bytes near a limit, and they convert exactly to and
// from the byte-wise registers of the state record (bit_reader.h, bit_writer.h) when a block
// starts and ends, so that everything outside the block loops sees the registers, positions and
// counts that the byte-wise routines would have left.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qvslim {

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Reader: `buf` holds the next bits left-aligned; its top `cnt` are counted as loaded. Bits below
// them are the input bytes that follow (a word load brings more than it counts) or 0, so a peek of
// up to `cnt` bits is exact. Bytes at or past `limit` are never loaded: they read as zero bits and
// are counted in `phantom`, as the byte-wise reader counts them.
struct WideReader {
  uint64_t buf;
  int cnt;
  const uint8_t* ptr;  // next byte not counted in cnt
  const uint8_t* limit;
  int phantom;
};

// R is the state record or a BitRegs copy (24 to 32 valid bits, every bit below them 0).
template <class R>
inline WideReader wide_reader(const R& s) {
  return WideReader{uint64_t{s.inbitbuf} << 32, s.inbitcnt, s.cbuf, s.inlimit, s.inphantom};
}

// Counts 56 to 63 bits as loaded (from at most 63).
inline void refill(WideReader& r);

// Back to the byte-wise registers. That reader loads bytes only while fewer than 24 bits are
// valid, so once a bit has been read it holds 24 to 31: fewer are loaded first (a refill changes
// no bit, it only counts more), the whole bytes counted beyond that go back, the phantom ones
// first since they were loaded last. Needs at least one bit read since the byte-wise reader was
// started.
template <class R>
inline void store_reader(R& s, WideReader r) {
  if (r.cnt < 24) refill(r);
  const int back = (r.cnt - 24) >> 3;
  const int cnt = r.cnt - 8 * back;
  s.inbitbuf = static_cast<uint32_t>(r.buf >> 32) & ~(0xFFFFFFFFu >> cnt);
  s.inbitcnt = cnt;
  const int phantom_back = back < r.phantom ? back : r.phantom;
  s.inphantom = r.phantom - phantom_back;
  s.cbuf = const_cast<uint8_t*>(r.ptr) - (back - phantom_back);
}

inline void refill(WideReader& r) {
  if (r.limit - r.ptr >= 8) [[likely]] {
    r.buf |= load_be64(r.ptr) >> r.cnt;
    r.ptr += (63 - r.cnt) >> 3;
    r.cnt |= 56;
    return;
  }
  while (r.cnt < 56) {
    uint64_t byte = 0;
    if (r.ptr < r.limit) {
      byte = *r.ptr++;
    } else {
      ++r.phantom;
    }
    r.buf |= byte << (56 - r.cnt);
    r.cnt += 8;
  }
}

// The next 32 bits, as the byte-wise reader's `inbitbuf` shows them for every peek and range test
// of up to 24 bits.
inline uint32_t peek32(const WideReader& r) {
  return static_cast<uint32_t>(r.buf >> 32);
}

// Discards n bits (n <= cnt); no refill.
inline void skip(WideReader& r, unsigned n) {
  r.buf <<= n;
  r.cnt -= static_cast<int>(n);
}

// Writer: the low `n` bits of `acc` (0 to 7 between calls) are the pending partial byte, oldest
// first; bits above them are stale. Each put stores the completed bytes with one 8-byte store, so
// their number costs no branch (bytes past the new position, below `limit`, are scratch that later
// stores overwrite). Near `limit` bytes are stored one by one and those that do not fit are
// counted in `overflow`, as the byte-wise writer does.
struct WideWriter {
  uint64_t acc;
  int n;
  uint8_t* ptr;
  uint8_t* limit;
  int overflow;
};

template <class W>
inline WideWriter wide_writer(const W& s) {
  return WideWriter{s.outbitbuf, 8 - s.outbitcnt, s.wbuf, s.outlimit, s.outoverflow};
}

inline void store_be64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Appends the len low bits of val (len <= 24, no bit of val set above them).
inline void put(WideWriter& w, uint32_t val, int len) {
  w.acc = (w.acc << len) | val;
  w.n += len;
  if (w.limit - w.ptr >= 8) [[likely]] {
    store_be64(w.ptr, (w.acc << (63 - w.n)) << 1);
    w.ptr += w.n >> 3;
  } else {
    for (int k = w.n >> 3; k > 0; --k) {
      if (w.ptr < w.limit) {
        *w.ptr++ = static_cast<uint8_t>(w.acc >> (8 * k - 8 + (w.n & 7)));
      } else {
        ++w.overflow;
      }
    }
  }
  w.n &= 7;
}

// Back to the byte-wise registers: the pending bits are the partial byte.
template <class W>
inline void store_writer(W& s, const WideWriter& w) {
  s.outbitbuf = static_cast<uint32_t>(w.acc) & ((1u << w.n) - 1);
  s.outbitcnt = 8 - w.n;
  s.wbuf = w.ptr;
  s.outoverflow = w.overflow;
}

}  // namespace qvslim
