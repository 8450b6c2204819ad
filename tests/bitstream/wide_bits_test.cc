// The wide reader and writer of the block loops against the byte-wise routines: after any run of
// reads or writes, converted back, they leave the registers, positions and counts the byte-wise
// routines leave, also where the data ends or the output has no room (seeded, seed printed).
#include "bitstream/wide_bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "state/state.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

TEST(WideBits, ReaderConvertsExactlyToTheByteReader) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // Data that ends (the limit) anywhere, sometimes before the reader could even start.
    std::vector<uint8_t> data(rng() % 48 + 1 + kBufferPad);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const size_t avail = rng() % (data.size() - kBufferPad + 1);
    State byte, wide;
    byte.cbuf = wide.cbuf = data.data();
    byte.inlimit = wide.inlimit = data.data() + avail;
    start_reader(byte);
    start_reader(wide);
    skip_bits(byte, 1 + rng() % 8);  // the block loops start after at least one bit
    wide.inbitbuf = byte.inbitbuf, wide.inbitcnt = byte.inbitcnt, wide.cbuf = byte.cbuf;
    wide.inphantom = byte.inphantom;
    for (int block = 0; block < 8; ++block) {
      WideReader r = wide_reader(wide);
      refill(r);
      // Reads of up to 26 bits between refills, as the block loops make them; the last ones may
      // leave fewer than 24 bits counted.
      for (int k = rng() % 6; k >= 0; --k) {
        if (rng() % 3 == 0 || r.cnt < 26) refill(r);
        const unsigned n = 1 + rng() % 26;
        ASSERT_EQ(peek32(r) >> 8, byte.inbitbuf >> 8);
        skip(r, n);
        for (unsigned left = n; left > 0;) {  // the byte-wise reader takes at most 24 at once
          const unsigned step = left < 24 ? left : 24;
          skip_bits(byte, step);
          left -= step;
        }
      }
      store_reader(wide, r);
      ASSERT_EQ(wide.inbitbuf, byte.inbitbuf);
      ASSERT_EQ(wide.inbitcnt, byte.inbitcnt);
      ASSERT_EQ(wide.cbuf, byte.cbuf);
      ASSERT_EQ(wide.inphantom, byte.inphantom);
    }
  }
}

TEST(WideBits, WriterConvertsExactlyToTheByteWriter) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const size_t room = rng() % 40;  // the output limit lies anywhere, sometimes at once
    std::vector<uint8_t> a(room, 0xAA), b(room, 0xAA);
    State byte, wide;
    byte.wbuf = a.data(), byte.outlimit = a.data() + room;
    wide.wbuf = b.data(), wide.outlimit = b.data() + room;
    start_writer(byte);
    start_writer(wide);
    for (int block = 0; block < 6; ++block) {
      WideWriter w = wide_writer(wide);
      for (int k = rng() % 8; k >= 0; --k) {
        const int len = 1 + static_cast<int>(rng() % 24);
        const uint32_t val = static_cast<uint32_t>(rng()) & ((1u << len) - 1);
        put(w, val, len);
        put_bits(byte, val, len);
      }
      store_writer(wide, w);
      ASSERT_EQ(wide.wbuf - b.data(), byte.wbuf - a.data());
      ASSERT_EQ(wide.outbitbuf, byte.outbitbuf);
      ASSERT_EQ(wide.outbitcnt, byte.outbitcnt);
      ASSERT_EQ(wide.outoverflow, byte.outoverflow);
      // Only the stored bytes count: both may leave scratch behind them.
      ASSERT_TRUE(std::equal(a.data(), byte.wbuf, b.data()));
    }
  }
}

}  // namespace
}  // namespace qvslim
