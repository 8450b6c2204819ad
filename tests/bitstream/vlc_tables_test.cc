// The code tables against each other: every code that is written reads back through the reader
// tables, chosen by the same range tests as the macroblock and block readers, to the same value
// and length; every reader entry has its code; each window holds its codes in the right places.
#include "bitstream/vlc_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "bitstream/vlc_codes.h"
#include "state/state.h"

namespace qvslim {
namespace {

// A code word followed by 32 bits of `tail`, written with the bit writer and loaded into the
// bit reader.
struct Stream {
  uint8_t buf[16] = {};
  State s;
  Stream(uint32_t code, int len, uint32_t tail) {
    s.wbuf = s.owbuf = buf;
    s.outlimit = buf + sizeof buf;
    start_writer(s);
    put_bits(s, code, len);
    put_bits(s, tail, 32);
    align_out_bits(s);
    s.cbuf = buf;
    s.inlimit = s.wbuf;
    start_reader(s);
  }
};

// What a reader found: value (or DCT run field), level (DCT only), code length in bits.
struct Read {
  int value;
  int level;
  int len;
  bool operator==(const Read&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << r.value << ", " << r.level << ", " << r.len << "}";
}

// The lookups below follow the range tests of the slice, macroblock, motion and block readers.
constexpr Read kNoCode{-1, 0, 0};

Read read_mba(const State& s) {  // macroblock loop; the increment itself as value
  if (s.inbitbuf >= 0x10000000) {
    const MBAtab& e = MBA_5[peek_bits(s, 5) - 2];
    return {e.mba + 1, 0, e.len};
  }
  if (s.inbitbuf >= 0x03000000) {
    const MBAtab& e = MBA_11[peek_bits(s, 11) - 24];
    return {e.mba + 1, 0, e.len};
  }
  return kNoCode;  // escape, stuffing or no code: handled by the slice loop
}

Read read_mb_type(const State& s, int picture_coding_type) {
  const MBtab* e = nullptr;
  switch (picture_coding_type) {
    case 1:
      e = &MB_I[peek_bits(s, 1)];
      break;
    case 2:
      e = &MB_P[peek_bits(s, 5)];
      break;
    default:
      e = &MB_B[peek_bits(s, 6)];
      break;
  }
  return {e->modes, 0, e->len};
}

Read read_cbp(const State& s) {
  const CBPtab& e = s.inbitbuf >= 0x20000000 ? CBP_7[peek_bits(s, 7) - 16] : CBP_9[peek_bits(s, 9)];
  return {e.cbp, 0, e.len};
}

Read read_motion_code(const State& s) {  // magnitude of motion_code, length without sign
  if (s.inbitbuf >> 31) return {0, 0, 1};
  const MVtab& e = s.inbitbuf >= 0x0C000000 ? MV_4[peek_bits(s, 4)] : MV_10[peek_bits(s, 10)];
  return {e.delta + 1, 0, e.len};
}

Read read_dmv(const State& s) {
  const DMVtab& e = DMV_2[peek_bits(s, 2)];
  return {e.dmv, 0, e.len};
}

Read read_dc_luma(const State& s) {
  const DCtab& e =
      s.inbitbuf < 0xF8000000 ? DC_lum_5[peek_bits(s, 5)] : DC_long[peek_bits(s, 9) - 0x1E0];
  return {e.size, 0, e.len};
}

Read read_dc_chroma(const State& s) {
  if (s.inbitbuf < 0xF8000000) {
    const DCtab& e = DC_chrom_5[peek_bits(s, 5)];
    return {e.size, 0, e.len};
  }
  const DCtab& e = DC_long[peek_bits(s, 10) - 0x3E0];
  return {e.size, 0, e.len + 1};
}

enum class Coef { kB14, kB14First, kB15 };

// Length includes the 16 bits that the reader discards itself before a DCT_16 entry.
Read read_dct(const State& s, Coef f) {
  const uint32_t w = s.inbitbuf;
  const DCTtab* e;
  int discarded = 0;
  if (f != Coef::kB15 && w >= 0x28000000) {
    e = &(f == Coef::kB14First ? DCT_B14DC_5 : DCT_B14AC_5)[peek_bits(s, 5) - 5];
  } else if (w >= 0x04000000) {
    e = f == Coef::kB15 ? &DCT_B15_8[peek_bits(s, 8) - 4] : &DCT_B14_8[peek_bits(s, 8) - 4];
  } else if (w >= 0x02000000) {
    e = f == Coef::kB15 ? &DCT_B15_10[peek_bits(s, 10) - 8] : &DCT_B14_10[peek_bits(s, 10) - 8];
  } else if (w >= 0x00800000) {
    e = &DCT_13[peek_bits(s, 13) - 16];
  } else if (w >= 0x00200000) {
    e = &DCT_15[peek_bits(s, 15) - 16];
  } else {
    e = &DCT_16[peek_bits(s, 16)];
    discarded = 16;
  }
  return {e->run, e->level, e->len + discarded};
}

// Tails after the code: all zeros (the next start code), all ones, and seeded random bits.
std::vector<uint32_t> tails() {
  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 gen(seed);
  std::vector<uint32_t> t = {0, ~0u};
  for (int i = 0; i < 6; ++i) t.push_back(static_cast<uint32_t>(gen()));
  return t;
}

// The writer entry of a run/level pair, or nullptr outside both writer tables.
const VLCtable* writer_entry(int run, int level, bool b15) {
  if (run <= 1 && level <= 40) return &(b15 ? dct_code_tab1a : dct_code_tab1)[run][level - 1];
  if (run <= 31 && level <= 5) return &(b15 ? dct_code_tab2a : dct_code_tab2)[run - 2][level - 1];
  return nullptr;
}

std::string bits_of(uint32_t code, int len) {
  std::string r;
  for (int i = len - 1; i >= 0; --i) r += ((code >> i) & 1) ? '1' : '0';
  return r;
}

// Every writer code, followed by any tail, reads back as its own value and length.
TEST(VlcTables, WriterCodesReadBack) {
  SCOPED_TRACE("replay with --gtest_random_seed=" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  int checked = 0;
  for (uint32_t tail : tails()) {
    for (int type = 1; type <= 3; ++type) {
      for (int flags = 0; flags < 32; ++flags) {
        const VLCtable& w = mbtypetab[type - 1][flags];
        if (w.len == 0) continue;
        Stream st(w.code, w.len, tail);
        EXPECT_EQ(read_mb_type(st.s, type), (Read{flags, 0, w.len}))
            << "type " << type << " code " << bits_of(w.code, w.len);
        ++checked;
      }
    }
    for (int c = 0; c < 64; ++c) {
      const VLCtable& w = cbptable[c];
      ASSERT_GT(w.len, 0) << "cbp " << c;
      Stream st(w.code, w.len, tail);
      EXPECT_EQ(read_cbp(st.s), (Read{c, 0, w.len})) << "code " << bits_of(w.code, w.len);
    }
    // The 16-bit writer tables: every value has its code and reads back to it.
    struct Writer16 {
      const char* name;
      const VLCcode* codes;
      int n, first, value_offset;  // entries first..n-1 hold value index - value_offset
      std::function<Read(const State&)> read;
    };
    const Writer16 writers16[] = {
        {"Table B-1", mba_code_tab.data(), 34, 1, 0, read_mba},
        {"Table B-10", motion_code_tab.data(), 17, 0, 0, read_motion_code},
        {"Table B-11", dmvector_tab.data(), 3, 0, 1, read_dmv},
        {"Table B-12", dct_dc_size_luminance_tab.data(), 12, 0, 0, read_dc_luma},
        {"Table B-13", dct_dc_size_chrominance_tab.data(), 12, 0, 0, read_dc_chroma},
    };
    for (const Writer16& w : writers16) {
      for (int i = w.first; i < w.n; ++i) {
        const VLCcode& c = w.codes[i];
        ASSERT_GT(c.len, 0) << w.name << " value index " << i;
        Stream st(c.code, c.len, tail);
        EXPECT_EQ(w.read(st.s), (Read{i - w.value_offset, 0, c.len}))
            << w.name << " code " << bits_of(c.code, c.len);
      }
    }
    for (int run = 0; run <= 31; ++run) {
      for (int level = 1; level <= 40; ++level) {
        for (bool b15 : {false, true}) {
          const VLCtable* w = writer_entry(run, level, b15);
          if (w == nullptr || w->len == 0) continue;
          SCOPED_TRACE(std::string(b15 ? "B-15 " : "B-14 ") + bits_of(w->code, w->len));
          Stream st(w->code, w->len, tail);
          const Read want{run + 1, level, w->len};
          EXPECT_EQ(read_dct(st.s, b15 ? Coef::kB15 : Coef::kB14), want);
          // The first coefficient of a non-intra block reads every Table B-14 code alike,
          // except 11 (run 0, level 1), whose first bit is already the short form 1s.
          if (!b15 && !(run == 0 && level == 1)) {
            EXPECT_EQ(read_dct(st.s, Coef::kB14First), want);
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 8 * (2 + 7 + 11));  // every row of Tables B-2, B-3 and B-4 has a writer code
}

// Codes that no writer table holds (Tables B-1, B-10 to B-13 and the DCT markers) read back too.
TEST(VlcTables, AnnexBCodesReadBack) {
  using annex_b::code_length;
  using annex_b::code_value;
  for (uint32_t tail : tails()) {
    auto check = [&](const char* bits, const std::function<Read(const State&)>& read, Read want) {
      Stream st(code_value(bits), code_length(bits), tail);
      EXPECT_EQ(read(st.s), want) << bits << " + " << bits_of(tail, 32);
    };
    for (const auto& c : annex_b::kTableB1)
      check(c.bits, read_mba, {c.value, 0, code_length(c.bits)});
    // macroblock_escape and macroblock_stuffing lie below both address tables.
    check("0000 0001 000", read_mba, kNoCode);
    check("0000 0001 111", read_mba, kNoCode);
    for (const auto& c : annex_b::kTableB10) {
      check(c.bits, read_motion_code, {c.value, 0, code_length(c.bits)});
    }
    check("1", read_motion_code, {0, 0, 1});
    for (const auto& c : annex_b::kTableB11)
      check(c.bits, read_dmv, {c.value, 0, code_length(c.bits)});
    for (const auto& c : annex_b::kTableB12) {
      check(c.bits, read_dc_luma, {c.value, 0, code_length(c.bits)});
    }
    for (const auto& c : annex_b::kTableB13) {
      check(c.bits, read_dc_chroma, {c.value, 0, code_length(c.bits)});
    }
    auto dct = [](Coef f) { return [f](const State& s) { return read_dct(s, f); }; };
    check("10", dct(Coef::kB14), {kDctEnd, 0, 2});
    check("0110", dct(Coef::kB15), {kDctEnd, 0, 4});
    check("1", dct(Coef::kB14First), {1, 1, 1});
    for (Coef f : {Coef::kB14, Coef::kB14First, Coef::kB15}) {
      check("0000 01", dct(f), {kDctEscape, 0, 6});
    }
  }
}

// Uniform view of a reader table: (value, level, len) of each entry.
std::array<int, 3> fields(const MBtab& e) {
  return {e.modes, 0, e.len};
}
std::array<int, 3> fields(const MBAtab& e) {
  return {e.mba, 0, e.len};
}
std::array<int, 3> fields(const CBPtab& e) {
  return {e.cbp, 0, e.len};
}
std::array<int, 3> fields(const MVtab& e) {
  return {e.delta, 0, e.len};
}
std::array<int, 3> fields(const DMVtab& e) {
  return {e.dmv, 0, e.len};
}
std::array<int, 3> fields(const DCtab& e) {
  return {e.size, 0, e.len};
}
std::array<int, 3> fields(const DCTtab& e) {
  return {e.run, e.level, e.len};
}
std::array<int, 3> fields(const VLCtable& e) {
  return {e.code, 0, e.len};
}

struct ReaderTable {
  const char* name;
  int k;            // window width
  uint32_t offset;  // pattern of entry 0
  int n;
  std::function<std::array<int, 3>(int)> at;
};

template <typename T, size_t N>
ReaderTable table(const char* name, const T (&t)[N], int k, uint32_t offset) {
  return {name, k, offset, static_cast<int>(N), [&t](int i) { return fields(t[i]); }};
}

std::vector<ReaderTable> reader_tables() {
  return {
      table("MB_I", MB_I, 1, 0),
      table("MB_P", MB_P, 5, 0),
      table("MB_B", MB_B, 6, 0),
      table("MBA_5", MBA_5, 5, 2),
      table("MBA_11", MBA_11, 11, 24),
      table("CBP_7", CBP_7, 7, 16),
      table("CBP_9", CBP_9, 9, 0),
      table("MV_4", MV_4, 4, 0),
      table("MV_10", MV_10, 10, 0),
      table("DMV_2", DMV_2, 2, 0),
      table("DC_lum_5", DC_lum_5, 5, 0),
      table("DC_chrom_5", DC_chrom_5, 5, 0),
      table("DC_long", DC_long, 9, 0x1E0),
      table("DCT_B14AC_5", DCT_B14AC_5, 5, 5),
      table("DCT_B14DC_5", DCT_B14DC_5, 5, 5),
      table("DCT_B14_8", DCT_B14_8, 8, 4),
      table("DCT_B14_10", DCT_B14_10, 10, 8),
      table("DCT_B15_8", DCT_B15_8, 8, 4),
      table("DCT_B15_10", DCT_B15_10, 10, 8),
      table("DCT_13", DCT_13, 13, 16),
      table("DCT_15", DCT_15, 15, 16),
      table("DCT_16", DCT_16, 16, 0),
  };
}

// A code of length L fills the 2^(k-L) entries whose patterns begin with it, all inside the
// table. Codes longer than the window appear only in the three entries made for them.
TEST(VlcTables, WindowRule) {
  const std::vector<std::string> longer_than_window = {"MB_I[0]", "MB_P[0]", "MV_4[0]"};
  for (const ReaderTable& t : reader_tables()) {
    if (std::string(t.name) == "DCT_16") continue;  // every length 0: checked with the pairs
    for (int i = 0; i < t.n; ++i) {
      const auto e = t.at(i);
      const int len = e[2];
      const std::string where = std::string(t.name) + "[" + std::to_string(i) + "]";
      if (len == 0) continue;  // no code
      if (len > t.k) {
        EXPECT_NE(std::find(longer_than_window.begin(), longer_than_window.end(), where),
                  longer_than_window.end())
            << where << " len " << len;
        continue;
      }
      const uint32_t p = t.offset + i;
      const uint32_t first = (p >> (t.k - len)) << (t.k - len);
      const uint32_t count = 1u << (t.k - len);
      ASSERT_GE(first, t.offset) << where;
      ASSERT_LE(first + count, t.offset + t.n) << where;
      for (uint32_t q = first; q < first + count; ++q) {
        EXPECT_EQ(t.at(static_cast<int>(q - t.offset)), e) << where << " vs pattern " << q;
      }
    }
  }
}

// The ten pairs that have shorter codes in Table B-15 than their Table B-14 codes of 12 or 13 bits.
bool shorter_in_b15(int run, int level) {
  return (run == 0 && level >= 8 && level <= 15) || (run == 1 && level == 5) ||
         (run == 2 && level == 4);
}

// Every reader entry for a run/level pair has the writer code that begins its pattern, in the
// Table B-14 writer and, for the tables that Table B-15 data reads, in the B-15 writer too.
TEST(VlcTables, EveryRunLevelEntryHasItsWriterCode) {
  struct Dct {
    const char* name;
    bool b14, b15;  // the table reads Table B-14 data, Table B-15 data
  };
  const std::vector<Dct> dct = {
      {"DCT_B14AC_5", true, false}, {"DCT_B14_8", true, false},  {"DCT_B14_10", true, false},
      {"DCT_B15_8", false, true},   {"DCT_B15_10", false, true}, {"DCT_13", true, true},
      {"DCT_15", true, true},       {"DCT_16", true, true},
  };
  int b15_unassigned = 0;
  for (const ReaderTable& t : reader_tables()) {
    for (const Dct& d : dct) {
      if (std::string(t.name) != d.name) continue;
      const bool long16 = std::string(t.name) == "DCT_16";
      for (int i = 0; i < t.n; ++i) {
        const auto [run, level, len] = t.at(i);
        if (run < 1 || run > 64) continue;  // marker or no code
        const uint32_t p = t.offset + i;
        const int code_len = long16 ? 16 : len;
        for (bool b15 : {false, true}) {
          if (!(b15 ? d.b15 : d.b14)) continue;
          const VLCtable* w = writer_entry(run - 1, level, b15);
          SCOPED_TRACE(std::string(t.name) + "[" + std::to_string(i) + "] " +
                       (b15 ? "B-15" : "B-14"));
          ASSERT_NE(w, nullptr);
          if (b15 && d.b14 && w->len != code_len && shorter_in_b15(run - 1, level)) {
            ++b15_unassigned;  // the Table B-14 code read with its Table B-14 meaning
            EXPECT_LT(w->len, code_len);
            continue;
          }
          EXPECT_EQ(w->len, code_len);
          EXPECT_EQ(p >> (t.k - code_len), w->code);
        }
      }
    }
  }
  // Each of the ten 12- or 13-bit codes fills 2 or 1 entries of the 13-bit window.
  EXPECT_EQ(b15_unassigned, 6 * 2 + 4);
}

// Run 0: levels 1 to 40, run 1: 1 to 18, run 2: 1 to 5, run 3: 1 to 4, runs 4 to 6: 1 to 3,
// runs 7 to 16: 1 and 2, runs 17 to 31: 1. Nothing else, in either table.
TEST(VlcTables, SameRunLevelPairsInBothTables) {
  auto max_level = [](int run) {
    if (run == 0) return 40;
    if (run == 1) return 18;
    if (run == 2) return 5;
    if (run == 3) return 4;
    if (run <= 6) return 3;
    if (run <= 16) return 2;
    return 1;
  };
  for (bool b15 : {false, true}) {
    int pairs = 0;
    for (int run = 0; run <= 31; ++run) {
      for (int level = 1; level <= (run <= 1 ? 40 : 5); ++level) {
        const bool has = writer_entry(run, level, b15)->len != 0;
        EXPECT_EQ(has, level <= max_level(run))
            << (b15 ? "B-15" : "B-14") << " " << run << "/" << level;
        pairs += has;
      }
    }
    EXPECT_EQ(pairs, 111);
  }
}

TEST(VlcTables, SpecialEntries) {
  using F = std::array<int, 3>;  // (value or code, level, len)
  struct Case {
    const char* what;
    F got;
    F want;
  };
  const Case cases[] = {
      {"MB_I[0]: 01, intra + quant", fields(MB_I[0]), {17, 0, 2}},
      {"MB_P[0]: 0000 01, intra + quant", fields(MB_P[0]), {17, 0, 6}},
      {"MB_B[0]: no code", fields(MB_B[0]), {0, 0, 0}},
      {"CBP_9[0]: no code", fields(CBP_9[0]), {0, 0, 0}},
      {"CBP_9[1]: cbp 0", fields(CBP_9[1]), {0, 0, 9}},
      {"MV_4[0]: 0000 11", fields(MV_4[0]), {3, 0, 6}},
      {"MV_10[0]: no code", fields(MV_10[0]), {0, 0, 10}},
      {"MV_10[11]: no code", fields(MV_10[11]), {0, 0, 10}},
      {"MV_10[12]: magnitude 16", fields(MV_10[12]), {15, 0, 10}},
      {"DCT_16[0]: no code", fields(DCT_16[0]), {kDctEnd, 0, 0}},
      {"DCT_16[15]: no code", fields(DCT_16[15]), {kDctEnd, 0, 0}},
      {"DCT_16[16]: run 1, level 18", fields(DCT_16[16]), {2, 18, 0}},
      {"DCT_B14AC_5[11]: end of block", fields(DCT_B14AC_5[11]), {kDctEnd, 0, 2}},
      {"DCT_B14AC_5[18]: end of block", fields(DCT_B14AC_5[18]), {kDctEnd, 0, 2}},
      {"DCT_B14DC_5[11]: 1s", fields(DCT_B14DC_5[11]), {1, 1, 1}},
      {"DCT_B14DC_5[26]: 1s", fields(DCT_B14DC_5[26]), {1, 1, 1}},
      {"DCT_B14DC_5[10] as AC", fields(DCT_B14DC_5[10]), fields(DCT_B14AC_5[10])},
      {"DCT_B14_8[0]: escape", fields(DCT_B14_8[0]), {kDctEscape, 0, 6}},
      {"DCT_B14_8[3]: escape", fields(DCT_B14_8[3]), {kDctEscape, 0, 6}},
      {"DCT_B15_8[0]: escape", fields(DCT_B15_8[0]), {kDctEscape, 0, 6}},
      {"DCT_B15_8[92]: end of block", fields(DCT_B15_8[92]), {kDctEnd, 0, 4}},
      {"DCT_B15_8[107]: end of block", fields(DCT_B15_8[107]), {kDctEnd, 0, 4}},
      {"DC_long[31]: size 11", fields(DC_long[31]), {11, 0, 9}},
      {"mbtypetab P, backward only", fields(mbtypetab[1][MODE_BACKWARD]), {0, 0, 0}},
      {"cbptable[0]: 0000 0000 1", fields(cbptable[0]), {1, 0, 9}},
      {"dct_code_tab1 run 0, level 1: 11", fields(dct_code_tab1[0][0]), {3, 0, 2}},
      {"dct_code_tab1a run 0, level 1: 10", fields(dct_code_tab1a[0][0]), {2, 0, 2}},
      {"dct_code_tab1 run 1, level 19", fields(dct_code_tab1[1][18]), {0, 0, 0}},
      {"dct_code_tab2 run 3, level 5", fields(dct_code_tab2[1][4]), {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // 0000 0000 0111 01 then more: 000000011101 is the Table B-14 code of run 0, level 8, which
  // Table B-15 data reads with that meaning; 0000 0000 0001 0000 is run 1, level 18.
  const Read b15_long = read_dct(Stream(0b000000011101, 12, 0).s, Coef::kB15);
  EXPECT_EQ(b15_long, (Read{1, 8, 12}));
  const Read longest = read_dct(Stream(0b10000, 16, ~0u).s, Coef::kB14);
  EXPECT_EQ(longest, (Read{2, 18, 16}));
  // The chrominance size-11 code 1111111111 reaches DC_long[31] and reads as ten bits.
  EXPECT_EQ(read_dc_chroma(Stream(0x3FF, 10, 0).s), (Read{11, 0, 10}));
}

}  // namespace
}  // namespace qvslim

namespace qvslim {
namespace {

// The one-lookup coefficient tables against the row tables, chosen by the block readers' range
// tests, for every pattern of 17 bits (the longest code and its sign): a code that they take at
// once has the row's run and level, its length with the sign bit and that bit; the rest is marked
// for the full lookup (escapes, codes of the 8-bit rows, 16-bit patterns) or, past 63, ends the
// block as the row's entry does.
TEST(VlcTables, SignedTablesAgreeWithTheRows) {
  struct Family {
    const char* name;
    const std::array<DctSigned, 512>& short_table;
    const std::array<DctSigned, 2048>& long_table;
    const DCTtab* row5;
    const DCTtab* row8;
    const DCTtab* row10;
  };
  const Family families[] = {
      {"B-14 first", DCT_B14DC_9, DCT_B14_17, DCT_B14DC_5, DCT_B14_8, DCT_B14_10},
      {"B-14", DCT_B14AC_9, DCT_B14_17, DCT_B14AC_5, DCT_B14_8, DCT_B14_10},
      {"B-15", DCT_B15_9, DCT_B15_17, nullptr, DCT_B15_8, DCT_B15_10},
  };
  for (const Family& f : families) {
    for (uint32_t p = 0; p < (1u << 17); ++p) {
      const uint32_t b = p << 15;
      DctSigned e = f.short_table[p >> 8];
      if (e.run == kDctLong) {
        ASSERT_LT(b, 0x04000000u) << f.name << " " << p;
        e = f.long_table[p & 0x7FF];
      }
      DCTtab t;
      int length;
      bool full = false;
      if (f.row5 != nullptr && b >= 0x28000000u) {
        t = f.row5[(b >> 27) - 5];
        length = t.len;
      } else if (b >= 0x04000000u) {
        t = f.row8[(b >> 24) - 4];
        length = t.len;
        full = !(t.run == kDctEnd && t.len != 0);
      } else if (b >= 0x02000000u) {
        t = f.row10[(b >> 22) - 8];
        length = t.len;
      } else if (b >= 0x00800000u) {
        t = DCT_13[(b >> 19) - 16];
        length = t.len;
      } else if (b >= 0x00200000u) {
        t = DCT_15[(b >> 17) - 16];
        length = t.len;
      } else {
        t = DCT_16[b >> 16];
        length = 16;
        full = true;
      }
      SCOPED_TRACE(std::string(f.name) + " pattern " + std::to_string(p));
      ASSERT_EQ((e.flags & kDctFull) != 0, full);
      if (t.run > 64) {
        ASSERT_GT(e.run, 64);  // past 63 from any position: end of block or full lookup
        continue;
      }
      ASSERT_EQ(e.run, t.run);
      ASSERT_EQ(e.level, t.level);
      ASSERT_EQ(e.len, length + 1);
      ASSERT_EQ((e.flags & kDctNegative) != 0, ((b >> (31 - length)) & 1) != 0);
    }
  }
}

// The signed-code writer table holds what putAC takes from dct_code_tab1/2 (1a/2a).
TEST(VlcTables, SignedWriterTableAgreesWithTheCodeTables) {
  for (int format = 0; format < 2; ++format) {
    for (int run = 0; run < 32; ++run) {
      for (int level = 1; level <= 40; ++level) {
        VLCtable e{0, 0};
        if (run <= 1) {
          e = (format ? dct_code_tab1a : dct_code_tab1)[run][level - 1];
        } else if (level <= 5) {
          e = (format ? dct_code_tab2a : dct_code_tab2)[run - 2][level - 1];
        }
        const uint32_t c = dct_code_signed[format][run * 40 + level - 1];
        SCOPED_TRACE(std::to_string(format) + " " + std::to_string(run) + " " +
                     std::to_string(level));
        if (e.len == 0) {
          EXPECT_EQ(c, 0u);
        } else {
          EXPECT_EQ(c & 31, uint32_t(e.len + 1));
          EXPECT_EQ(c >> 5, uint32_t{e.code} << 1);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qvslim
