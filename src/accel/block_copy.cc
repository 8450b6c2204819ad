#include "accel/block_copy.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "accel/cpu_features.h"

namespace qvslim {

CopyFn qv_memcpy = std::memcpy;

void qv_memcpy_init(int verbose, int mmflags) {
  if (mmflags == -1) mmflags = ac_mmflag();
  const char* method;
  if ((mmflags & MM_CMOVE) && (mmflags & MM_SSE)) {
    qv_memcpy = ac_memcpy_sse;
    method = "sse";
  } else if (mmflags & MM_MMX) {
    qv_memcpy = ac_memcpy_mmx;
    method = "mmx";
  } else {
    qv_memcpy = std::memcpy;
    method = "libc";
  }
  if (verbose) std::fprintf(stderr, "qv_memcpy: using %s for memcpy\n", method);
}

#if defined(__x86_64__)

namespace {

// Below this many bytes (after the alignment step) the SSE copy keeps to string moves.
constexpr size_t kStreamingMin = 0x10040;
// Whole 64-byte blocks in one chunk of the MMX copy (4032 bytes).
constexpr size_t kMmxChunkBlocks = PENTIUM_CACHE_BLOCK / 64;
// Blocks in one chunk of the SSE copy (8192 bytes).
constexpr size_t kSseChunkBlocks = PENTIUM_CACHE_SIZE / 64;

// The copies are written in assembly throughout: a plain C byte loop would be turned back into a
// call of memcpy by the compiler, and the MMX register use and streaming stores must be exact.

// n single bytes.
inline void copy_bytes(uint8_t*& d, const uint8_t*& s, size_t n) {
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// n / 4 four-byte words, then n % 4 single bytes.
inline void copy_words_bytes(uint8_t*& d, const uint8_t*& s, size_t n) {
  size_t words = n >> 2;
  const size_t rest = n & 3;
  asm volatile(
      "rep movsl\n\t"
      "movq %3, %%rcx\n\t"
      "rep movsb"
      : "+D"(d), "+S"(s), "+c"(words)
      : "r"(rest)
      : "memory");
}

// Reads one 32-bit word every `step` bytes of [s, s + chunk), last line first, to pull the chunk
// into the cache; chunk is a non-zero multiple of step.
template <size_t step>
inline void touch_backwards(const uint8_t* s, size_t chunk) {
  asm volatile(
      "1:\n\t"
      "movl -%c[step](%[s],%[off]), %%eax\n\t"
      "subq %[step], %[off]\n\t"
      "jnz 1b"
      : [off] "+r"(chunk)
      : [s] "r"(s), [step] "i"(step)
      : "eax", "cc", "memory");
}

// blocks x 64 bytes, each block loaded into mm0..mm7 and then stored in order.
inline void mmx_blocks(uint8_t*& d, const uint8_t*& s, size_t blocks) {
  asm volatile(
      "1:\n\t"
      "movq (%1), %%mm0\n\t"
      "movq 8(%1), %%mm1\n\t"
      "movq 16(%1), %%mm2\n\t"
      "movq 24(%1), %%mm3\n\t"
      "movq 32(%1), %%mm4\n\t"
      "movq 40(%1), %%mm5\n\t"
      "movq 48(%1), %%mm6\n\t"
      "movq 56(%1), %%mm7\n\t"
      "movq %%mm0, (%0)\n\t"
      "movq %%mm1, 8(%0)\n\t"
      "movq %%mm2, 16(%0)\n\t"
      "movq %%mm3, 24(%0)\n\t"
      "movq %%mm4, 32(%0)\n\t"
      "movq %%mm5, 40(%0)\n\t"
      "movq %%mm6, 48(%0)\n\t"
      "movq %%mm7, 56(%0)\n\t"
      "addq $64, %1\n\t"
      "addq $64, %0\n\t"
      "decq %2\n\t"
      "jnz 1b"
      : "+r"(d), "+r"(s), "+r"(blocks)
      :
      : "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "cc", "memory");
}

// As mmx_blocks, but every 8 bytes are written with a non-temporal store (MOVNTQ).
inline void streaming_blocks(uint8_t*& d, const uint8_t*& s, size_t blocks) {
  asm volatile(
      "1:\n\t"
      "movq (%1), %%mm0\n\t"
      "movq 8(%1), %%mm1\n\t"
      "movq 16(%1), %%mm2\n\t"
      "movq 24(%1), %%mm3\n\t"
      "movq 32(%1), %%mm4\n\t"
      "movq 40(%1), %%mm5\n\t"
      "movq 48(%1), %%mm6\n\t"
      "movq 56(%1), %%mm7\n\t"
      "movntq %%mm0, (%0)\n\t"
      "movntq %%mm1, 8(%0)\n\t"
      "movntq %%mm2, 16(%0)\n\t"
      "movntq %%mm3, 24(%0)\n\t"
      "movntq %%mm4, 32(%0)\n\t"
      "movntq %%mm5, 40(%0)\n\t"
      "movntq %%mm6, 48(%0)\n\t"
      "movntq %%mm7, 56(%0)\n\t"
      "addq $64, %1\n\t"
      "addq $64, %0\n\t"
      "decq %2\n\t"
      "jnz 1b"
      : "+r"(d), "+r"(s), "+r"(blocks)
      :
      : "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "cc", "memory");
}

// Bytes to copy singly until d is a multiple of 8.
inline size_t misalignment(const uint8_t* d) {
  return (8 - (reinterpret_cast<uintptr_t>(d) & 7)) & 7;
}

inline void leave_mmx() {
  asm volatile("emms" : : : "memory");
}

}  // namespace

void* ac_memcpy_mmx(void* dest, const void* src, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (bytes >= 64) {
    const size_t head = misalignment(d);
    copy_bytes(d, s, head);
    bytes -= head;
    while (bytes >= 64) {
      size_t blocks = bytes / 64;
      if (blocks > kMmxChunkBlocks) blocks = kMmxChunkBlocks;
      touch_backwards<PENTIUM_LINE_SIZE>(s, blocks * 64);
      mmx_blocks(d, s, blocks);
      bytes -= blocks * 64;
    }
  }
  copy_words_bytes(d, s, bytes);
  leave_mmx();
  return dest;
}

void* ac_memcpy_sse(void* dest, const void* src, size_t bytes) {
  uint8_t* d = static_cast<uint8_t*>(dest);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (bytes >= 64) {
    const size_t head = misalignment(d);
    copy_bytes(d, s, head);
    bytes -= head;
    if (bytes >= kStreamingMin) {
      while (bytes >= 64) {
        size_t blocks = bytes / 64;
        // blocks = min(blocks, 128) with a conditional move.
        const size_t cap = kSseChunkBlocks;
        asm("cmpq %1, %0\n\t"
            "cmovaq %1, %0"
            : "+r"(blocks)
            : "r"(cap)
            : "cc");
        touch_backwards<64>(s, blocks * 64);
        streaming_blocks(d, s, blocks);
        bytes -= blocks * 64;
      }
    }
  }
  // The tail of the streaming path, or the whole copy below it.
  copy_words_bytes(d, s, bytes);
  leave_mmx();
  asm volatile("sfence" : : : "memory");  // streaming stores visible before we return
  return dest;
}

#else

void* ac_memcpy_mmx(void* dest, const void* src, size_t bytes) {
  return std::memcpy(dest, src, bytes);
}

void* ac_memcpy_sse(void* dest, const void* src, size_t bytes) {
  return std::memcpy(dest, src, bytes);
}

#endif

}  // namespace qvslim
