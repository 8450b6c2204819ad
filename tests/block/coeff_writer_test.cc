#include "block/coeff_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "bitstream/bit_writer.h"
#include "state/state.h"

namespace qvslim {
namespace {

// A bit writer on a small buffer, with its output read back as a string of 0 and 1.
struct Writer {
  uint8_t buf[16];
  State s;
  Writer() {
    std::memset(buf, 0xEE, sizeof buf);
    s.wbuf = s.owbuf = buf;
    s.outlimit = buf + sizeof buf;
    start_writer(s);
  }
  std::string bits() const {
    std::string r;
    for (const uint8_t* p = buf; p < s.wbuf; ++p) {
      for (int i = 7; i >= 0; --i) r += ((*p >> i) & 1) ? '1' : '0';
    }
    for (int i = 7 - s.outbitcnt; i >= 0; --i) r += ((s.outbitbuf >> i) & 1) ? '1' : '0';
    return r;
  }
};

std::string strip(const char* bits) {
  std::string r;
  for (; *bits; ++bits) {
    if (*bits != ' ') r += *bits;
  }
  return r;
}

TEST(PutAC, WritesCodeAndSignOrEscape) {
  struct Case {
    int run, level, vlcformat;
    const char* bits;  // code, then sign bit; or escape, run, level
  };
  const Case cases[] = {
      {0, 1, 0, "11 0"},
      {0, -1, 0, "11 1"},
      {1, 18, 0, "0000 0000 0001 0000 0"},
      {1, -18, 0, "0000 0000 0001 0000 1"},
      {31, 1, 0, "0000 0000 0001 1011 0"},
      {0, 40, 0, "0000 0000 0010 000 0"},
      {1, 5, 0, "0000 0001 1011 0"},
      {1, 19, 0, "000001 000001 000000010011"},
      {3, 5, 0, "000001 000011 000000000101"},
      {2, 41, 0, "000001 000010 000000101001"},
      {32, 1, 0, "000001 100000 000000000001"},
      {63, -1, 0, "000001 111111 111111111111"},
      {0, 2047, 0, "000001 000000 011111111111"},
      {0, -2047, 0, "000001 000000 100000000001"},
      // Table B-15, for any non-zero vlcformat.
      {0, 1, 1, "10 0"},
      {0, -1, 1, "10 1"},
      {0, 2, 1, "110 0"},
      {1, 5, 1, "0010 0000 0"},
      {2, -4, 7, "0000 0011 00 1"},
      {1, 19, 1, "000001 000001 000000010011"},
      {17, -1, 1, "0000 0001 1111 1"},
  };
  for (const Case& c : cases) {
    Writer w;
    put_bits(w.s, 0b101, 3);  // codes need not start on a byte boundary
    EXPECT_EQ(putAC(w.s, c.run, c.level, c.vlcformat), 0);
    EXPECT_EQ(w.bits(), "101" + strip(c.bits))
        << "run " << c.run << " level " << c.level << " format " << c.vlcformat;
    EXPECT_EQ(w.s.sliceError, 0);
  }
}

TEST(PutAC, RefusesUncodablePairsWithoutWriting) {
  struct Case {
    int run, level;
  };
  const Case cases[] = {{64, 1},   {-1, 1},    {INT_MIN, 1}, {0, 0},      {5, 0},
                        {0, 2048}, {0, -2048}, {1, INT_MIN}, {1, INT_MAX}};
  for (const Case& c : cases) {
    for (int vlcformat : {0, 1}) {
      Writer w;
      put_bits(w.s, 0b10110, 5);
      const State before = w.s;
      w.s.sliceError = 3;
      EXPECT_EQ(putAC(w.s, c.run, c.level, vlcformat), 1)
          << "run " << c.run << " level " << c.level;
      EXPECT_EQ(w.s.sliceError, 4);
      EXPECT_EQ(w.s.wbuf, before.wbuf);
      EXPECT_EQ(w.s.outbitbuf, before.outbitbuf);
      EXPECT_EQ(w.s.outbitcnt, before.outbitcnt);
      EXPECT_EQ(w.s.outoverflow, before.outoverflow);
      EXPECT_EQ(w.bits(), "10110");
    }
  }
}

}  // namespace
}  // namespace qvslim
