#include "accel/cpu_features.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "accel/cpu_platform.h"

namespace qvslim {

namespace {

#ifdef __FILE_NAME__
constexpr const char* kProbeSource = __FILE_NAME__;
#else
constexpr const char* kProbeSource = "cpu_features.cc";
#endif

int mm_flag = -1;
char mmstr[64] = "";

constexpr bool bit(uint32_t word, int n) {
  return ((word >> n) & 1) != 0;
}

// The single-word choice, highest rank first.
struct RankedWord {
  int mask;
  const char* word;
};
constexpr RankedWord kRanking[] = {
    {MM_SSE3, "sse3"},   {MM_SSE2, "sse2"},     {MM_SSE, "sse"}, {MM_3DNOWEXT, "3dnowext"},
    {MM_3DNOW, "3dnow"}, {MM_MMXEXT, "mmxext"}, {MM_MMX, "mmx"}, {MM_ASM64 | MM_ASM32, "asm"},
};

}  // namespace

size_t qv_strlcat(char* dst, const char* src, size_t size) {
  size_t used = 0;
  while (used < size && dst[used] != '\0') ++used;
  const size_t add = std::strlen(src);
  if (used == size) return size + add;  // no terminator inside the buffer: leave it alone
  const size_t room = size - used - 1;
  const size_t n = add < room ? add : room;
  std::memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return used + add;
}

int mm_support() {
  int caps = 0;
  const CpuPlatform& cpu = cpu_platform();
  char vendor[13] = "UnknownVndr";

  if (!cpu.can_toggle_id()) return 0;

  const CpuidRegs leaf0 = cpu.cpuid(0);
  const int32_t max_std_level = static_cast<int32_t>(leaf0.eax);
  std::memcpy(vendor + 0, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  vendor[12] = '\0';
  if (max_std_level == 0) return 0;

  uint32_t std_caps2 = 0;
  if (max_std_level >= 1) {
    const CpuidRegs leaf1 = cpu.cpuid(1);
    const uint32_t std_caps = leaf1.edx;
    std_caps2 = leaf1.ecx;
    if (bit(std_caps, 15)) caps |= MM_CMOVE;
    if (bit(std_caps, 23)) caps |= MM_MMX;
    if (bit(std_caps, 25)) caps |= MM_MMXEXT | MM_SSE;  // SSE brings the MMX extensions along
    if (bit(std_caps, 26)) caps |= MM_SSE2;
  }

  const uint32_t max_ext_level = cpu.cpuid(0x80000000u).eax;
  const uint32_t ext_caps = max_ext_level > 0x80000000u ? cpu.cpuid(0x80000001u).edx : 0;

  // Whole text including the terminator, so that a longer or shorter vendor never matches.
  if (std::memcmp(vendor, "AuthenticAMD", 13) == 0) {
    if (bit(ext_caps, 22)) caps |= MM_MMXEXT;
    if (bit(ext_caps, 31)) caps |= MM_3DNOW;
    if (bit(ext_caps, 30)) caps |= MM_3DNOWEXT;
  } else if (std::memcmp(vendor, "CentaurHauls", 13) == 0 ||
             std::memcmp(vendor, "CyrixInstead", 13) == 0) {
    if (bit(ext_caps, 24)) caps |= MM_MMXEXT;
  }

  // SSE3 is a standard leaf-1 bit, reported alike by every vendor that has it.
  if (bit(std_caps2, 0)) caps |= MM_SSE3;

  return caps;
}

int ac_mmflag() {
  if (mm_flag == -1) mm_flag = mm_support() | MM_ASM32;
  return mm_flag;
}

void ac_mmflag_reset() {
  mm_flag = -1;
}

void ac_mmtest() {
  const int flag = ac_mmflag();
  std::printf("(%s) available multimedia extensions:", kProbeSource);
  const char* word = " C";
  if (flag & MM_SSE3) {
    word = " sse3";
  } else if (flag & MM_SSE2) {
    word = " sse2";
  } else if (flag & MM_SSE) {
    word = " sse";
  } else if (flag & MM_3DNOWEXT) {
    word = " 3dnowext";
  } else if (flag & MM_3DNOW) {
    word = " 3dnow";
  } else if (flag & MM_MMXEXT) {
    word = " mmxext";
  } else if (flag & MM_MMX) {
    word = " mmx";
  } else if (flag & MM_ASM64) {
    word = " 64asm";
  } else if (flag & MM_ASM32) {
    word = " 32asm";
  }
  std::printf("%s\n", word);
}

const char* ac_mmstr(int flag, int mode) {
  if (flag == -1) flag = ac_mmflag();
  switch (mode) {
    case 0:
      for (const RankedWord& r : kRanking) {
        if (flag & r.mask) return r.word;
      }
      return "C";
    case 1:
      mmstr[0] = '\0';
      for (const RankedWord& r : kRanking) {
        if (flag & r.mask) {
          qv_strlcat(mmstr, r.word, sizeof mmstr);
          qv_strlcat(mmstr, " ", sizeof mmstr);
        }
      }
      qv_strlcat(mmstr, "C", sizeof mmstr);
      return mmstr;
    default:
      return "";
  }
}

}  // namespace qvslim
