// The block copy hook: a replaceable routine with the contract of memcpy.
#pragma once

#include <cstddef>

namespace qvslim {

using CopyFn = void* (*)(void* dest, const void* src, size_t bytes);

// Every pass-through byte of the stream pass is copied through this hook; it starts as memcpy.
extern CopyFn qv_memcpy;

// Sizes the accelerated copies are tuned to, in bytes.
inline constexpr size_t PENTIUM_LINE_SIZE = 32;
inline constexpr size_t PENTIUM_CACHE_SIZE = 8192;
inline constexpr size_t PENTIUM_CACHE_BLOCK = 4064;

// Chooses the copy from a flag word of the CPU probe (-1: probe the processor): the SSE copy with
// conditional moves and SSE, else the MMX copy with MMX, else memcpy. Non-zero `verbose` reports
// the choice on standard error.
void qv_memcpy_init(int verbose, int mmflags);

// Copies with the contract of memcpy (no overlap; returns dest). Both align dest to 8 bytes and
// read each source chunk in a backwards touch pass before copying it 64 bytes per block; the MMX
// copy in chunks of up to 4032 bytes, the SSE copy, for copies of 65600 bytes or more after the
// alignment, in chunks of up to 8192 bytes with streaming stores (smaller ones use string moves).
// Other architectures than x86-64 use memcpy.
void* ac_memcpy_mmx(void* dest, const void* src, size_t bytes);
void* ac_memcpy_sse(void* dest, const void* src, size_t bytes);

}  // namespace qvslim
