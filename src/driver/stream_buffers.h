// The two stream buffers under the stream pass: input reads, copies to the output through the
// block copy hook, writes of the pending output and compaction of the unread input.
//
// The counters stay exact at every step: inbytecnt - (rbuf - cbuf) is the input consumed,
// outbytecnt + (wbuf - owbuf) + held the output produced.
#pragma once

#include <cstddef>

#include "state/state.h"

namespace qvslim {

inline constexpr size_t kReadSize = 1048576;        // bytes asked for by each read
inline constexpr size_t kFlushThreshold = 1048576;  // pending output that triggers a write

enum class Lock {
  kOk,      // at least n unconsumed bytes lie at cbuf
  kEnd,     // the input ended (or failed) first
  kNoRoom,  // n bytes cannot be held in the input buffer at once
};

// Allocates both buffers and resets positions and counters; false when an allocation failed.
bool open_buffers(State& s);
// Releases both buffers (harmless when none is allocated).
void close_buffers(State& s);

// Makes at least n unconsumed bytes available at cbuf, reading 1 MiB requests that never exceed
// the room left. When the buffer's end is reached, the unread input is moved to its start first,
// so cbuf and rbuf may move (offsets from cbuf stay valid); pointers into the input must be
// re-derived after a call.
Lock lock_input(State& s, size_t n);

// Copies n bytes from cbuf to wbuf through qv_memcpy and advances both. Writes the pending output
// first if the n bytes would not fit; false when that write failed. With s.hold_copies, the bytes
// are held in the input buffer instead (written once 2 MiB are held).
bool copy_through(State& s, size_t n);

// Copies the held bytes into the output buffer, so that wbuf is where the next output byte goes
// (before anything else is stored at wbuf or cbuf skips input); false when a write failed.
bool settle_held(State& s);

// Writes all pending output and compacts the input; false when the write failed.
bool flush_output(State& s);

// Writes the pending output only (no compaction); false when the write failed.
bool write_pending(State& s);

// A write failed (s.write_errno): reports it; returns exit status 1.
int fail_stream(State& s);

// End of input (end of file or a failed read): copies the unread rest and writes everything. The
// buffers stay open for their owner to close. Returns the exit status: 0, or 1 after a message when
// a write failed.
int finish_stream(State& s);

}  // namespace qvslim
