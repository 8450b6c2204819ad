// The block copy hook: a replaceable routine with the contract of memcpy.
#pragma once

#include <cstddef>

namespace qvslim {

using CopyFn = void* (*)(void* dest, const void* src, size_t bytes);

// Every pass-through byte of the stream pass is copied through this hook; it starts as memcpy.
extern CopyFn qv_memcpy;

// Chooses the copy from a flag word of the CPU probe (-1: probe the processor).
void qv_memcpy_init(int verbose, int mmflags);
void* ac_memcpy_mmx(void* dest, const void* src, size_t bytes);
void* ac_memcpy_sse(void* dest, const void* src, size_t bytes);

}  // namespace qvslim
