#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block/intra_block.h"
#include "block/non_intra_block.h"
#include "support/bit_harness.h"

namespace qvslim {
namespace {

using test::BitHarness;
using test::strip_blanks;

TEST(DcDifferential, CopiedWithItsValue) {
  struct Case {
    const char* name;
    bool chroma;
    const char* bits;
    int value;
  };
  const Case cases[] = {
      {"luma size 0", false, "100", 0},
      {"chroma size 0", true, "00", 0},
      {"luma size 3, 011", false, "101 011", -4},
      {"luma size 3, 100", false, "101 100", 4},
      {"luma size 11", false, "111111111 10000000001", 1025},
      {"chroma size 11", true, "1111111111 01111111111", -1024},
      {"chroma size 6", true, "111110 111111", 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(std::string(c.bits) + " 1111 1111");
    const int v = c.chroma ? get_chroma_dc_dct_diff(h.s) : get_luma_dc_dct_diff(h.s);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(h.written(), strip_blanks(c.bits));
  }
}

TEST(IntraBlock, Requantised) {
  struct Case {
    const char* name;
    bool b15;
    int q, nq;
    const char* in;
    const char* out;
    int errors;
  };
  const Case cases[] = {
      {"only end of block, B-14", false, 8, 12, "10", "10", 0},
      {"only end of block, B-15", true, 8, 12, "0110", "0110", 0},
      // Levels 1, 2, -3 at positions 1, 2, 3: tst 2 drops the first, the run absorbs it.
      {"q 8 -> 12", false, 8, 12, "110 01000 001011 10", "0110 01001 10", 0},
      {"q 10 -> 10 keeps every level", false, 10, 10, "110 01000 001011 10", "110 01000 001011 10",
       0},
      // Level 1 at position 3, then an escape with run field 5 puts a level 1 at position 9.
      {"escape run", false, 10, 10, "0101 0 000001 000101 000000000001 10", "0101 0 000111 0 10",
       0},
      {"escape level 0 dropped", false, 10, 10, "000001 000000 000000000000 10", "10", 0},
      {"escape level -2048 refused", false, 10, 10, "000001 000000 100000000000 10", "10", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(c.in);
    h.s.quantizer_scale = c.q;
    h.s.new_quantizer_scale = c.nq;
    if (c.b15) {
      get_intra_block_B15(h.s);
    } else {
      get_intra_block_B14(h.s);
    }
    EXPECT_EQ(h.s.sliceError, c.errors);
    EXPECT_EQ(h.written(), strip_blanks(c.out));
  }
}

std::vector<std::pair<int, int>> list_of(const RunLevel* blk) {
  std::vector<std::pair<int, int>> r;
  for (; blk->level != 0; ++blk) r.emplace_back(blk->run, blk->level);
  return r;
}

using Pairs = std::vector<std::pair<int, int>>;

TEST(NonIntraBlock, RequantisingReader) {
  struct Case {
    const char* name;
    int q, nq;
    const char* in;
    Pairs pairs;
  };
  const Case cases[] = {
      // Levels 2, -1, 5 at positions 0, 1, 4 with tst 3: only 5 stays, as run 4, level 2.
      {"q 4 -> 10", 4, 10, "01000 111 000001 000010 000000000101 10", {{4, 2}}},
      {"every level drops", 4, 10, "01000 110 10", {}},
      {"first coefficient short form", 4, 4, "11 10", {{0, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(c.in);
    h.s.quantizer_scale = c.q;
    h.s.new_quantizer_scale = c.nq;
    RunLevel blk[kBlockListSize];
    get_non_intra_block_rq(h.s, blk);
    EXPECT_EQ(list_of(blk), c.pairs);
    EXPECT_EQ(h.consumed(), static_cast<long>(strip_blanks(c.in).size()));
  }
}

TEST(NonIntraBlock, DroppingReaderShortensTheEnd) {
  auto block_of = [](int n) {  // n coefficients of level 1 at positions 0 .. n-1
    std::string bits = "10";
    for (int k = 1; k < n; ++k) bits += " 110";
    return bits + " 10";
  };
  struct Case {
    int pairs;
    double quant_corr;
    size_t kept;
  };
  const Case cases[] = {{7, -70.0, 5},  {7, -130.0, 2}, {7, 0.0, 6},    {3, -200.0, 1},
                        {1, -200.0, 1}, {7, -60.0, 6},  {7, -100.0, 4}, {7, -120.0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, quant_corr " << c.quant_corr);
    BitHarness h(block_of(c.pairs));
    h.s.quant_corr = c.quant_corr;
    RunLevel blk[kBlockListSize];
    get_non_intra_block_drop(h.s, blk);
    EXPECT_EQ(list_of(blk).size(), c.kept);
    EXPECT_EQ(h.consumed(), static_cast<long>(strip_blanks(block_of(c.pairs)).size()));
  }
}

TEST(NonIntraBlock, DamagedBlockNeverOverrunsItsList) {
  // Escapes that move the position backwards (an ordinary code in the 8-bit row carried past 63)
  // could store more than 64 pairs; the reader stops at the list's end with a slice error.
  std::string bits = "000001 111111 000000000001 ";  // escape to position 63
  for (int k = 0; k < 40; ++k) {
    bits += "000011 000000 000000000001 ";  // 0000110 (run 0) carried past 63: back to 0
    bits += "000001 111110 000000000001 ";  // escape to position 63 again
  }
  BitHarness h(bits + "10");
  h.s.quantizer_scale = h.s.new_quantizer_scale = 2;
  RunLevel blk[kBlockListSize + 1];
  blk[kBlockListSize].level = 0x5A5A;
  get_non_intra_block_drop(h.s, blk);
  EXPECT_EQ(blk[kBlockListSize].level, 0x5A5A);
  EXPECT_EQ(h.s.sliceError, 1);
}

TEST(NonIntraBlock, MacroblockReaderEqualsBlockByBlock) {
  // One wide reader over all coded blocks must leave the lists, reader registers and error
  // count that one conversion per block leaves: random bits (escapes, damage, cut input that
  // reads past the limit), both readers, 4:2:0 and 4:2:2 patterns.
  std::mt19937 rng(16);
  for (int k = 0; k < 400; ++k) {
    SCOPED_TRACE(k);
    std::string bits;
    const int n = 8 + static_cast<int>(rng() % 700);
    for (int b = 0; b < n; ++b) bits += (rng() & 1) ? '1' : '0';
    const int tail = static_cast<int>(rng() % 5);
    const int blocks = (rng() & 1) ? 8 : 6;
    const unsigned cbp = 1 + rng() % ((1u << blocks) - 1);
    const bool requantise = rng() & 1;
    BitHarness a(bits, tail), b(bits, tail);
    for (State* s : {&a.s, &b.s}) {
      s->quantizer_scale = 2 + rng() % 60;
      s->new_quantizer_scale = 2 + rng() % 60;
      s->quant_corr = -65.0 * (rng() % 3);
    }
    b.s.quantizer_scale = a.s.quantizer_scale;
    b.s.new_quantizer_scale = a.s.new_quantizer_scale;
    b.s.quant_corr = a.s.quant_corr;
    read_non_intra_blocks(a.s, cbp, blocks, requantise);
    for (int bit = blocks - 1; bit >= 0; --bit) {
      if (!(cbp >> bit & 1)) continue;
      RunLevel* blk = b.s.block[blocks - 1 - bit];
      requantise ? get_non_intra_block_rq(b.s, blk) : get_non_intra_block_drop(b.s, blk);
    }
    for (int i = 0; i < blocks; ++i) {
      if (cbp >> (blocks - 1 - i) & 1) {
        EXPECT_EQ(list_of(a.s.block[i]), list_of(b.s.block[i]));
      }
    }
    EXPECT_EQ(a.consumed(), b.consumed());
    EXPECT_EQ(a.s.inbitbuf, b.s.inbitbuf);
    EXPECT_EQ(a.s.inbitcnt, b.s.inbitcnt);
    EXPECT_EQ(a.s.cbuf - a.in.data(), b.s.cbuf - b.in.data());
    EXPECT_EQ(a.s.inphantom, b.s.inphantom);
    EXPECT_EQ(a.s.sliceError, b.s.sliceError);
  }
}

TEST(NonIntraBlock, WrittenListsReadBack) {
  // Lists written one after the other, as a macroblock's blocks are, must read back unchanged
  // (q = nq keeps every level) and leave the reader right after the last end of block: runs of
  // long codes (run 0 and 1 up to level 40: 12 to 16 bits) and escapes after one another are
  // where a refill that comes too late reads zero bits instead of the code.
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    SCOPED_TRACE(k);
    const int blocks = 6;
    const unsigned cbp = 1 + rng() % ((1u << blocks) - 1);
    std::vector<Pairs> lists(blocks);
    BitHarness w("");
    for (int b = 0; b < blocks; ++b) {
      if (!(cbp >> (blocks - 1 - b) & 1)) continue;
      int pos = -1;
      const int n = 1 + static_cast<int>(rng() % 24);
      RunLevel blk[kBlockListSize];
      int m = 0;
      for (; m < n; ++m) {
        const int kind = static_cast<int>(rng() % 4);
        const int run = kind == 3 ? static_cast<int>(rng() % 8) : static_cast<int>(rng() % 2);
        if (pos + run + 1 > 63) break;
        const int magnitude = kind == 0   ? 1 + static_cast<int>(rng() % 3)
                              : kind == 3 ? 1 + static_cast<int>(rng() % 2047)
                                          : 1 + static_cast<int>(rng() % 40);
        const int level = (rng() & 1) ? -magnitude : magnitude;
        pos += run + 1;
        blk[m] = RunLevel{static_cast<uint8_t>(run), static_cast<int16_t>(level)};
        lists[b].emplace_back(run, level);
      }
      blk[m].level = 0;
      putnonintrablk(w.s, blk);
    }
    ASSERT_EQ(w.s.sliceError, 0);
    const std::string bits = w.written();
    BitHarness r(bits);
    r.s.quantizer_scale = r.s.new_quantizer_scale = 2 + 2 * (rng() % 31);
    read_non_intra_blocks(r.s, cbp, blocks, true);
    for (int b = 0; b < blocks; ++b) {
      if (cbp >> (blocks - 1 - b) & 1) {
        EXPECT_EQ(list_of(r.s.block[b]), lists[b]) << b;
      }
    }
    EXPECT_EQ(r.consumed(), static_cast<long>(bits.size()));
    EXPECT_EQ(r.s.sliceError, 0);
  }
}

TEST(NonIntraBlock, Writer) {
  struct Case {
    const char* name;
    Pairs pairs;
    const char* out;
    int errors;
  };
  const Case cases[] = {
      {"+1 first", {{0, 1}}, "10 10", 0},
      {"-1 first", {{0, -1}}, "11 10", 0},
      {"level 2 first uses the table code", {{0, 2}}, "01000 10", 0},
      {"run 64 refused, no end of block", {{0, 2}, {64, 1}}, "01000", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h("");
    RunLevel blk[kBlockListSize];
    size_t k = 0;
    for (auto [run, level] : c.pairs)
      blk[k++] = RunLevel{static_cast<uint8_t>(run), static_cast<int16_t>(level)};
    blk[k].level = 0;
    putnonintrablk(h.s, blk);
    EXPECT_EQ(h.written(), strip_blanks(c.out));
    EXPECT_EQ(h.s.sliceError, c.errors);
  }
}

}  // namespace
}  // namespace qvslim

namespace qvslim {
namespace {

TEST(Rescale, EqualsTruncatingDivisionForEveryLegalScale) {
  // Every scale either q_scale_type can give (even 2..62, and Table 7-6), every coarser or equal
  // new scale, every magnitude an escape can carry.
  std::vector<int> scales;
  for (int v = 1; v <= 112; ++v) scales.push_back(v);
  for (int q : scales) {
    for (int nq : scales) {
      if (nq < q) continue;
      const Rescale rescale(q, nq);
      for (int m = 0; m <= 2048; ++m) {
        ASSERT_EQ(rescale(m, 0), (m * q) / nq) << q << " " << nq << " " << m;
        ASSERT_EQ(rescale(m, -1), (-m * q) / nq) << q << " " << nq << " " << m;
      }
    }
  }
}

}  // namespace
}  // namespace qvslim
