// A State wired to small in-memory buffers, for tests of the bit-level routines: the input is a
// string of '0'/'1' (blanks ignored), the output is read back as such a string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "state/state.h"

namespace qvslim::test {

// Packs "0101 1" into bytes, most significant bit first; the last byte is padded with zeros.
inline std::vector<uint8_t> pack_bits(const std::string& bits) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

inline std::string strip_blanks(const std::string& bits) {
  std::string out;
  for (char c : bits) {
    if (c == '0' || c == '1') out += c;
  }
  return out;
}

struct BitHarness {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  State s;

  // `tail_zero_bytes` zero bytes follow the input bits inside the reader's limit (like the next
  // start code prefix after a slice).
  explicit BitHarness(const std::string& bits, int tail_zero_bytes = 4, size_t out_size = 4096)
      : in(pack_bits(bits)), out(out_size, 0xEE) {
    in.resize(in.size() + tail_zero_bytes, 0);
    s.cbuf = in.data();
    s.inlimit = s.rbuf = in.data() + in.size();
    s.inbytecnt = in.size();  // consumed = bytes the reader has taken
    s.wbuf = s.owbuf = out.data();
    s.outlimit = out.data() + out.size();
    start_reader(s);
    start_writer(s);
  }

  // Input bits consumed so far.
  long consumed() const { return (s.cbuf - in.data()) * 8L - s.inbitcnt; }

  // Every bit written so far, the pending partial byte included.
  std::string written() const {
    std::string r;
    for (const uint8_t* p = s.owbuf; p < s.wbuf; ++p) {
      for (int b = 7; b >= 0; --b) r += ((*p >> b) & 1) ? '1' : '0';
    }
    for (int b = 7 - s.outbitcnt; b >= 0; --b) r += ((s.outbitbuf >> b) & 1) ? '1' : '0';
    return r;
  }
};

}  // namespace qvslim::test
