// Probe of the x86 processor's multimedia extensions (CPUID), cached in one flag word, with a
// one-line report and a text form of any flag word.
#pragma once

#include <cstddef>

namespace qvslim {

// Bits of the flag word.
inline constexpr int MM_ASM32 = 0x001;  // hand-written 32-bit x86 routines usable
inline constexpr int MM_ASM64 = 0x002;  // hand-written 64-bit x86 routines usable
inline constexpr int MM_CMOVE = 0x004;  // conditional moves
inline constexpr int MM_MMX = 0x008;
inline constexpr int MM_MMXEXT = 0x010;
inline constexpr int MM_3DNOW = 0x020;
inline constexpr int MM_SSE = 0x040;
inline constexpr int MM_SSE2 = 0x080;
inline constexpr int MM_3DNOWEXT = 0x100;
inline constexpr int MM_SSE3 = 0x200;

// The raw flag word from the processor (bits 0x004 to 0x200; 0 without CPUID or standard leaves).
int mm_support();

// The flag word of this processor with MM_ASM32 added; probed on the first call only.
int ac_mmflag();

// Prints "(<probe source>) available multimedia extensions: <best word>" on standard output.
void ac_mmtest();

// Text of flag word `flag` (-1: this processor's). Mode 0: the best word; mode 1: every word,
// best first, each followed by a blank, ended by "C" (kept in a buffer valid until the next mode-1
// call); any other mode: "".
const char* ac_mmstr(int flag, int mode);

// Appends src to the text in dst (a buffer of `size` bytes), never writing beyond it and leaving
// it terminated. Returns the length the joined text would have (as strlcat).
size_t qv_strlcat(char* dst, const char* src, size_t size);

// Forgets the cached flag word so that the next ac_mmflag() probes again. For tests only.
void ac_mmflag_reset();

}  // namespace qvslim
