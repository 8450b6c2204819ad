// The bit reader and bit writer against a plain bit-by-bit model: refill arithmetic, widths,
// alignment at the end of a slice, the bounds at inlimit and outlimit, and a random round trip.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

using Bytes = std::vector<uint8_t>;

State& fresh_state() {
  static State s;
  s = State{};
  return s;
}

// n bits of data (len bytes) from bit position pos, most significant first; 0 past the end.
uint32_t model_bits(const uint8_t* data, size_t len, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    const uint32_t bit = pos / 8 < len ? (data[pos / 8] >> (7 - pos % 8)) & 1 : 0;
    v = v << 1 | bit;
  }
  return v;
}

// Bits appended most significant first; bytes() pads the last byte with zeros.
struct ModelWriter {
  std::vector<bool> bits;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  }
  Bytes bytes() const {
    Bytes b((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) b[i / 8] |= uint8_t(bits[i]) << (7 - i % 8);
    return b;
  }
};

void start_reading(State& s, const uint8_t* data, size_t limit) {
  s.cbuf = const_cast<uint8_t*>(data);
  s.inlimit = data + limit;
  s.sliceError = 0;
  start_reader(s);
}

// The reader's invariants: inbitcnt 24..32, unused low bits 0, and the window equal to the model.
void expect_window(const State& s, const uint8_t* data, size_t len, size_t pos) {
  ASSERT_GE(s.inbitcnt, 24);
  ASSERT_LE(s.inbitcnt, 32);
  if (s.inbitcnt < 32) {
    EXPECT_EQ(s.inbitbuf << s.inbitcnt, 0u);
  }
  EXPECT_EQ(peek_bits(s, 24), model_bits(data, len, pos, 24)) << "at bit " << pos;
}

const Bytes kData = {0xC5, 0x3A, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8,
                     0x5E, 0xA3, 0x11, 0xFC, 0x69, 0x8D, 0x42, 0xB7};

TEST(BitReader, RefillAfterStart) {
  const struct {
    unsigned first, second;  // two discards
    int bitcnt;              // valid bits afterwards
    size_t loaded;           // bytes taken from the buffer in all
  } cases[] = {
      {0, 0, 32, 4},   {1, 0, 31, 4},   {8, 0, 24, 4},  {9, 0, 31, 5},
      {16, 0, 24, 5},  {17, 0, 31, 6},  {24, 0, 24, 6}, {8, 24, 24, 7},
      {16, 24, 24, 8}, {24, 24, 24, 9}, {3, 24, 29, 7}, {12, 20, 24, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    State& s = fresh_state();
    start_reading(s, kData.data(), kData.size());
    EXPECT_EQ(s.inbitcnt, 32);
    EXPECT_EQ(s.cbuf, kData.data() + 4);
    EXPECT_EQ(s.inbitbuf, 0xC53A960Fu);
    skip_bits(s, c.first);
    skip_bits(s, c.second);
    EXPECT_EQ(s.inbitcnt, c.bitcnt);
    EXPECT_EQ(s.cbuf, kData.data() + c.loaded);
    expect_window(s, kData.data(), kData.size(), c.first + c.second);
  }
}

TEST(BitReader, EveryWidthAtEveryBitOffset) {
  for (int offset = 0; offset < 8; ++offset) {
    for (int w = 1; w <= 24; ++w) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " width " + std::to_string(w));
      State& s = fresh_state();
      start_reading(s, kData.data(), kData.size());
      skip_bits(s, offset);
      const uint32_t want = model_bits(kData.data(), kData.size(), offset, w);
      const int32_t signed_want = int32_t(want << (32 - w)) >> (32 - w);
      EXPECT_EQ(peek_sbits(s, w), signed_want);
      EXPECT_EQ(get_bits(s, w), want);
      expect_window(s, kData.data(), kData.size(), offset + w);
    }
  }
  State& s = fresh_state();
  start_reading(s, kData.data(), kData.size());
  EXPECT_EQ(get_bits(s, 1), 1u);       // 0xC5: 1100 0101
  EXPECT_EQ(get_bits(s, 12), 0x8A7u);  // the next 12 bits: 100 0101 0011 1
}

TEST(BitReader, AlignAtTheEndOfASlice) {
  const struct {
    uint8_t first;    // first byte of the input
    unsigned skip;    // bits consumed after the start
    int errors;       // slice errors counted
    size_t position;  // cbuf afterwards, from the start
  } cases[] = {
      {0xA5, 0, 0, 0},   // nothing read: all four bytes handed back
      {0xA5, 16, 0, 2},  // a multiple of 8 valid: nothing dropped
      {0xA5, 8, 0, 1},  {0xA5, 24, 0, 3}, {0xA8, 5, 0, 1},  // leftover bits 000
      {0xAA, 5, 1, 1},                                      // leftover bits 010
      {0xAF, 5, 1, 1},                                      // leftover bits 111: still one error
      {0xA5, 7, 1, 1},                                      // leftover bit 1
      {0xA4, 7, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.skip));
    Bytes data = kData;
    data[0] = c.first;
    State& s = fresh_state();
    start_reading(s, data.data(), data.size());
    skip_bits(s, c.skip);
    align_in_bits(s);
    EXPECT_EQ(s.sliceError, c.errors);
    EXPECT_EQ(s.cbuf, data.data() + c.position);
    EXPECT_EQ(s.inbitcnt, 0);
  }
}

// Near inlimit the reader loads nothing at or past it: zero bits come instead, each counted in
// inphantom. The alignment hands those back first and counts a slice error only when the parse
// consumed some of them. Checked on an exact-size allocation (the sanitizer sees any overread) and
// on data followed by a guard of 0xFF bytes that must never show up in the bits.
TEST(BitReader, NeverLoadsAtOrPastTheLimit) {
  std::mt19937 rng(77);
  for (size_t len = 0; len <= 9; ++len) {
    for (bool guarded : {false, true}) {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[len + (guarded ? 16 : 0)]);
      for (size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(rng());
      if (guarded) std::fill(buf.get() + len, buf.get() + len + 16, 0xFF);
      for (size_t total = 0; total <= 8 * len + 40; ++total) {
        SCOPED_TRACE("len " + std::to_string(len) + " consumed " + std::to_string(total) +
                     (guarded ? " guarded" : ""));
        State& s = fresh_state();
        start_reading(s, buf.get(), len);
        size_t pos = 0;
        while (pos < total) {
          const unsigned w = std::min<size_t>(1 + rng() % 24, total - pos);
          ASSERT_EQ(get_bits(s, w), model_bits(buf.get(), len, pos, w));
          pos += w;
        }
        ASSERT_NO_FATAL_FAILURE(expect_window(s, buf.get(), len, pos));
        const size_t loaded = (pos + s.inbitcnt) / 8;
        EXPECT_EQ(s.cbuf, buf.get() + std::min(loaded, len));
        EXPECT_EQ(s.inphantom, static_cast<int32_t>(loaded > len ? loaded - len : 0));

        const size_t end = (pos + 7) / 8;  // the byte after the slice's last bit
        const bool bits_set = model_bits(buf.get(), len, pos, int(8 * end - pos)) != 0;
        align_in_bits(s);
        EXPECT_EQ(s.sliceError, bits_set || end > len ? 1 : 0);
        EXPECT_EQ(s.cbuf, buf.get() + std::min(end, len));
        EXPECT_EQ(s.inbitcnt, 0);
      }
      if (guarded) {
        for (size_t i = len; i < len + 16; ++i) EXPECT_EQ(buf[i], 0xFF);
      }
    }
  }
}

struct WriterCase {
  const char* name;
  uint32_t pending;  // bits already written, and their count
  int pending_bits;
  uint32_t val;
  int n;
  bool align;  // align_out_bits afterwards
  Bytes stored;
  int outbitcnt;
  uint32_t outbitbuf;
};

TEST(BitWriter, PutAndAlign) {
  const WriterCase cases[] = {
      {"4 bits into an empty byte", 0, 0, 0xA, 4, false, {}, 4, 0xA},
      {"n equal to outbitcnt", 0x5, 3, 0x19, 5, false, {0xB9}, 8, 0},
      {"zero bits", 0x5, 3, 0x7F, 0, false, {}, 5, 0x5},
      {"zero bits into an empty byte", 0, 0, 0, 0, false, {}, 8, 0},
      {"16 bits with 3 pending", 0x5, 3, 0xBEEF, 16, false, {0xB7, 0xDD}, 5, 0x7},
      {"32 bits into an empty byte", 0, 0, 0xDEADBEEF, 32, false, {0xDE, 0xAD, 0xBE, 0xEF}, 8, 0},
      {"32 bits with 7 pending", 0x55, 7, 0xDEADBEEF, 32, false, {0xAB, 0xBD, 0x5B, 0x7D}, 1, 0x6F},
      {"32 bits with 3 pending", 0x5, 3, 0x80000001, 32, false, {0xB0, 0x00, 0x00, 0x00}, 5, 0x01},
      {"24 bits with 1 pending", 0x1, 1, 0xFFFFFF, 24, false, {0xFF, 0xFF, 0xFF}, 7, 0x1},
      {"align with five pending", 0x16, 5, 0, 0, true, {0xB0}, 8, 0},
      {"align with none pending", 0, 0, 0, 0, true, {}, 8, 0},
      {"align after a full byte", 0, 0, 0x81, 8, true, {0x81}, 8, 0},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[16];
    std::fill(std::begin(buf), std::end(buf), 0xA5);
    State& s = fresh_state();
    s.wbuf = buf;
    s.outlimit = buf + 8;
    start_writer(s);
    put_bits(s, c.pending, c.pending_bits);
    ASSERT_EQ(s.wbuf, buf);
    put_bits(s, c.val, c.n);
    if (c.align) align_out_bits(s);
    EXPECT_EQ(Bytes(buf, s.wbuf), c.stored);
    EXPECT_EQ(s.outbitcnt, c.outbitcnt);
    EXPECT_EQ(s.outbitbuf, c.outbitbuf);
    EXPECT_EQ(s.outoverflow, 0);
    // Bytes past wbuf below the limit are the writer's scratch; nothing is stored at the limit.
    for (uint8_t* p = s.outlimit; p < std::end(buf); ++p) EXPECT_EQ(*p, 0xA5);
  }
}

// Random fields of random widths against the model writer, for every limit up to the output
// size: bytes below the limit are the model's, nothing is stored at or past it (guard intact or
// exact allocation), and every byte that did not fit is counted in outoverflow.
TEST(BitWriter, NeverStoresAtOrPastTheLimit) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<uint32_t, int>> fields;
    ModelWriter model;
    for (int k = 1 + rng() % 8; k > 0; --k) {
      const int n = rng() % 33;
      const uint32_t v = n == 0 ? 0 : rng() >> (32 - n);
      fields.emplace_back(v, n);
      model.put(v, n);
    }
    const Bytes want = model.bytes();
    for (size_t limit = 0; limit <= want.size() + 1; ++limit) {
      for (bool guarded : {false, true}) {
        SCOPED_TRACE("round " + std::to_string(round) + " limit " + std::to_string(limit));
        const size_t cap = limit + (guarded ? 16 : 0);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
        std::fill(buf.get(), buf.get() + cap, 0xA5);
        State& s = fresh_state();
        s.wbuf = buf.get();
        s.outlimit = buf.get() + limit;
        start_writer(s);
        for (const auto& [v, n] : fields) put_bits(s, v, n);
        align_out_bits(s);
        const size_t stored = std::min(limit, want.size());
        EXPECT_EQ(s.wbuf, buf.get() + stored);
        EXPECT_EQ(Bytes(buf.get(), buf.get() + stored), Bytes(want.begin(), want.begin() + stored));
        EXPECT_EQ(s.outoverflow, static_cast<int32_t>(want.size() - stored));
        EXPECT_EQ(s.outbitcnt, 8);
        for (size_t i = limit; i < cap; ++i) EXPECT_EQ(buf[i], 0xA5);
      }
    }
  }
}

// Fields written with put_bits read back with get_bits (wide ones in two parts), and copy_bits
// reproduces the stream; the alignment at the end finds no error and stops at the data's end.
TEST(BitIo, RandomRoundTrip) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  std::vector<std::pair<uint32_t, int>> fields;
  size_t bits = 0;
  for (int k = 0; k < 20000; ++k) {
    const int n = rng() % 33;
    fields.emplace_back(n == 0 ? 0 : rng() >> (32 - n), n);
    bits += n;
  }
  const size_t len = (bits + 7) / 8;
  std::unique_ptr<uint8_t[]> written(new uint8_t[len]);
  State& s = fresh_state();
  s.wbuf = written.get();
  s.outlimit = written.get() + len;
  start_writer(s);
  for (const auto& [v, n] : fields) put_bits(s, v, n);
  align_out_bits(s);
  ASSERT_EQ(s.wbuf, written.get() + len);
  ASSERT_EQ(s.outoverflow, 0);

  start_reading(s, written.get(), len);
  for (const auto& [v, n] : fields) {
    if (n == 0) continue;
    uint32_t got = get_bits(s, n <= 24 ? n : n - 16);
    if (n > 24) got = got << 16 | get_bits(s, 16);
    ASSERT_EQ(got, v) << "width " << n;
  }
  align_in_bits(s);
  EXPECT_EQ(s.sliceError, 0);
  EXPECT_EQ(s.cbuf, written.get() + len);

  std::unique_ptr<uint8_t[]> copied(new uint8_t[len]);
  start_reading(s, written.get(), len);
  s.wbuf = copied.get();
  s.outlimit = copied.get() + len;
  start_writer(s);
  for (const auto& [v, n] : fields) {
    if (n > 24) copy_bits(s, n - 24);
    if (n > 0) copy_bits(s, n > 24 ? 24 : n);
  }
  align_in_bits(s);
  align_out_bits(s);
  EXPECT_EQ(s.sliceError, 0);
  EXPECT_EQ(s.outoverflow, 0);
  EXPECT_EQ(Bytes(copied.get(), s.wbuf), Bytes(written.get(), written.get() + len));
}

}  // namespace
}  // namespace qvslim
