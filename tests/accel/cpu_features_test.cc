/*
 * Checks how processor features become a flag word and how that word becomes text, along with a
 * bounded string append. A StandInCpu is built first and then given its leaves, since its
 * constructor clears them. mm_support yields the raw word, ac_mmflag adds the asm bit and caches
 * the result, and ac_mmstr and ac_mmtest put it into words. The cache outlives a single call, so
 * leaves have to be set before the first call that probes.
 */
#include "accel/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "accel/stand_in_cpu.h"

namespace qvslim {
namespace {

using testing::StandInCpu;

// The shifted one is unsigned so that bit(31) is well defined; n has to stay within 0 to 31.
constexpr uint32_t bit(int n) {
  return uint32_t{1} << n;
}

TEST(AcMmstr, WordsForFlagWords) {
  struct Case {
    int flag;
    int mode;
    const char* text;
  };
  // Mode 0 gives just the strongest word, and mode 1 lists the words from strongest to weakest and
  // ends in C. 0x0D9 is 0x080 + 0x040 + 0x010 + 0x008 + 0x001, hence sse2, sse, mmxext, mmx and
  // asm. Bits 0x001 and 0x002 share one word, so 0x3FF lists asm once.
  const Case cases[] = {
      {0x000, 0, "C"},
      {0x001, 0, "asm"},
      {0x002, 0, "asm"},
      {0x004, 0, "C"},  // conditional moves have no word
      {0x008, 0, "mmx"},
      {0x0D9, 0, "sse2"},
      {0x120, 0, "3dnowext"},
      {0x030, 0, "3dnow"},
      {0x3FF, 0, "sse3"},
      {0x000, 1, "C"},
      {0x005, 1, "asm C"},
      {0x0D9, 1, "sse2 sse mmxext mmx asm C"},
      {0x3FF, 1, "sse3 sse2 sse 3dnowext 3dnow mmxext mmx asm C"},
      {0x000, 2, ""},
      {0x3FF, 2, ""},
      {0x0D9, -2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ac_mmstr(c.flag, c.mode), c.text) << "flag " << c.flag << " mode " << c.mode;
  }
  // The full list is nine words of 37 characters in all plus eight spaces, so holding it takes 46
  // bytes with the terminator.
  EXPECT_EQ(std::string(ac_mmstr(0x3FF, 1)).size(), 45u);
}

TEST(AcMmstr, ModeOneRebuildsTheText) {
  ac_mmstr(0x3FF, 1);
  // A short text follows the longest one, so leftovers from the earlier call would show.
  EXPECT_STREQ(ac_mmstr(0x008, 1), "mmx C");
  ac_mmstr(0x0D9, 1);
  EXPECT_STREQ(ac_mmstr(0x000, 1), "C");
}

TEST(AcMmstr, MinusOneUsesTheProbedWord) {
  StandInCpu cpu(true, "GenuineIntel", 1, 0x80000000u);
  // Bit 25 brings mmxext along with sse, so three feature bits give four words besides asm and C.
  cpu.set_leaf1(0, bit(23) | bit(25) | bit(26));
  EXPECT_STREQ(ac_mmstr(-1, 0), "sse2");
  EXPECT_STREQ(ac_mmstr(-1, 1), "sse2 sse mmxext mmx asm C");
}

TEST(QvStrlcat, StaysInsideAndTerminated) {
  struct Case {
    const char* start;
    const char* add;
    const char* text;
    size_t result;
  };
  // The result is the length the joined text would need, not what was stored: abc plus defghij
  // returns 3 + 7 = 10, though only 7 characters and the terminator fit.
  const Case cases[] = {
      {"", "abc", "abc", 3},
      {"abc", "de", "abcde", 5},
      {"abc", "defghij", "abcdefg", 10},  // cut at the 8-byte buffer
      {"abcdefg", "x", "abcdefg", 8},     // full: nothing added
  };
  for (const Case& c : cases) {
    char buf[9] = "########";
    std::memcpy(buf, c.start, std::strlen(c.start) + 1);
    EXPECT_EQ(qv_strlcat(buf, c.add, 8), c.result) << c.start << "+" << c.add;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[8], '\0');  // the byte behind the buffer is untouched
  }
  // Without a terminator inside the given size, the start counts as 4 long: the result is 4 + 2 =
  // 6 and nothing is written.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(qv_strlcat(unterminated, "xy", 4), 6u);
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
}

TEST(MmSupport, StandInProcessors) {
  struct Case {
    const char* name;
    bool has_cpuid;
    const char* vendor;
    uint32_t max_std, max_ext;
    uint32_t ecx1, edx1, ext_edx;
    int flags;
  };
  // Extended bits 22 (AMD MMX extensions), 24 (Centaur/Cyrix MMX extensions), 30 (3DNow!
  // extensions), 31 (3DNow!).
  const uint32_t all_ext = bit(22) | bit(24) | bit(30) | bit(31);
  const uint32_t pentium3 = bit(15) | bit(23) | bit(25);
  // These are raw words without the asm bit. Pentium III gives 0x004 + 0x008 + 0x010 + 0x040 =
  // 0x05C. A standard level of 0 ends in 0 even for AMD, whereas 0x80000000, negative as a signed
  // number, loses only the leaf 1 bits and still gets 0x020 from the extended leaf.
  const Case cases[] = {
      {"no CPUID", false, "GenuineIntel", 5, 0x80000008u, 1, pentium3 | bit(26), all_ext, 0},
      {"no standard leaves", true, "AuthenticAMD", 0, 0x80000008u, 1, pentium3, all_ext, 0},
      {"Pentium MMX", true, "GenuineIntel", 1, 0, 0, bit(23), 0, 0x008},
      {"Pentium III", true, "GenuineIntel", 2, 0, 0, pentium3, 0, 0x05C},
      {"Intel, AMD bits ignored", true, "GenuineIntel", 0xD, 0x80000008u, 1, pentium3 | bit(26),
       all_ext, 0x2DC},
      {"Athlon", true, "AuthenticAMD", 1, 0x80000001u, 0, bit(15) | bit(23),
       bit(22) | bit(30) | bit(31), 0x13C},
      {"K6-2, bit 24 not AMD's", true, "AuthenticAMD", 1, 0x80000001u, 0, bit(23),
       bit(24) | bit(31), 0x028},
      {"AMD with SSE3", true, "AuthenticAMD", 1, 0x80000001u, 1, bit(23), 0, 0x208},
      {"AMD, no extended leaf above 0x80000000", true, "AuthenticAMD", 1, 0x80000000u, 0, bit(23),
       all_ext, 0x008},
      {"AMD, negative standard level", true, "AuthenticAMD", 0x80000000u, 0x80000001u, 1, pentium3,
       bit(31), 0x020},
      {"Centaur", true, "CentaurHauls", 1, 0x80000001u, 0, bit(23), all_ext, 0x018},
      {"Cyrix", true, "CyrixInstead", 1, 0x80000001u, 0, bit(23), all_ext, 0x018},
      {"AMD vendor, one case off", true, "AuthenticAMd", 1, 0x80000001u, 0, bit(23), all_ext,
       0x008},
      {"Centaur vendor, one letter off", true, "CentaurHaul5", 1, 0x80000001u, 0, bit(23), all_ext,
       0x008},
      {"Cyrix vendor, first letter off", true, "cyrixInstead", 1, 0x80000001u, 0, bit(23), all_ext,
       0x008},
  };
  for (const Case& c : cases) {
    StandInCpu cpu(c.has_cpuid, c.vendor, c.max_std, c.max_ext);
    cpu.set_leaf1(c.ecx1, c.edx1);
    // Extended bits are stored even if max_ext or the vendor rules them out, so a probe that used
    // them unchecked would fail those cases.
    cpu.set_ext_edx(c.ext_edx);
    EXPECT_EQ(mm_support(), c.flags) << c.name;
  }
}

TEST(AcMmflag, ProbesOnceAndAddsAsm) {
  StandInCpu cpu(true, "GenuineIntel", 1, 0);
  cpu.set_leaf1(0, bit(23));
  // This is 0x008 for MMX plus the added 0x001.
  EXPECT_EQ(ac_mmflag(), 0x009);
  cpu.set_leaf1(0, bit(23) | bit(25));  // a changed answer is not seen: the word is cached
  EXPECT_EQ(ac_mmflag(), 0x009);
  EXPECT_STREQ(ac_mmstr(-1, 0), "mmx");
  // Two ac_mmflag calls and one ac_mmstr call with -1 share a single probe.
  EXPECT_EQ(cpu.probes(), 1);
}

TEST(AcMmtest, PrintsTheBestWord) {
  struct Case {
    bool has_cpuid;
    uint32_t edx1;
    const char* line;
  };
  // Without CPUID only the asm bit is left, which ac_mmtest prints as 32asm where ac_mmstr gives
  // asm.
  const Case cases[] = {
      {false, 0, "(cpu_features.cc) available multimedia extensions: 32asm\n"},
      {true, bit(23), "(cpu_features.cc) available multimedia extensions: mmx\n"},
      {true, bit(23) | bit(25) | bit(26),
       "(cpu_features.cc) available multimedia extensions: sse2\n"},
  };
  for (const Case& c : cases) {
    StandInCpu cpu(c.has_cpuid, "GenuineIntel", 1, 0);
    cpu.set_leaf1(0, c.edx1);
    ::testing::internal::CaptureStdout();
    ac_mmtest();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
}

// The real processor: whatever it has, the word carries the asm bit and no 64-bit asm bit, and
// the two reports agree with each other.
TEST(AcMmflag, NativeProcessor) {
  // Drops any cached word so that the next call asks the real processor.
  ac_mmflag_reset();
  const int flag = ac_mmflag();
  EXPECT_EQ(flag & 0x003, 0x001);
  EXPECT_EQ(flag & ~0x3FF, 0);
  EXPECT_STREQ(ac_mmstr(-1, 0), ac_mmstr(flag, 0));
#if defined(__x86_64__)
  // Every x86-64 processor has conditional moves, MMX, SSE and SSE2.
  EXPECT_EQ(flag & 0x0CC, 0x0CC);
#endif
  ac_mmflag_reset();
}

}  // namespace
}  // namespace qvslim
