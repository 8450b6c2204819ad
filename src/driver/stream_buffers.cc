#include "driver/stream_buffers.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accel/block_copy.h"

namespace qvslim {

namespace {

// Moves the held and the unread input to the start of the input buffer.
void compact_input(State& s) {
  s.mloka1 = static_cast<int32_t>(s.rbuf - s.cbuf);
  uint8_t* const from = s.cbuf - s.held;
  const size_t keep = static_cast<size_t>(s.rbuf - from);
  if (keep != 0 && from != s.orbuf) std::memmove(s.orbuf, from, keep);
  s.cbuf = s.orbuf + s.held;
  s.rbuf = s.orbuf + keep;
}

// True when a read or write failed only because a non-blocking descriptor is not ready; the caller
// then waits for it, so that such descriptors behave as blocking ones.
bool would_block(int fd, short events) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p = {fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

// Writes len bytes, retrying after interruptions and partial writes.
bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR || would_block(fd, POLLOUT)) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool open_buffers(State& s) {
  // Both requested before either is checked. The input buffer carries a zeroed pad behind it.
  uint8_t* in = static_cast<uint8_t*>(std::malloc(kBufferSize + kBufferPad));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(kBufferSize));
  if (in == nullptr || out == nullptr) {
    std::free(in);
    std::free(out);
    return false;
  }
  std::memset(in + kBufferSize, 0, kBufferPad);
  s.orbuf = s.cbuf = s.rbuf = in;
  s.owbuf = s.wbuf = out;
  s.inbytecnt = 0;
  s.outbytecnt = 0;
  s.held = 0;
  s.hold_copies = false;
  s.validPicHeader = s.validSeqHeader = s.validExtHeader = s.validSeqExtHeader = 0;
  s.inlimit = in;
  s.outlimit = out + kBufferSize;
  s.read_errno = 0;
  s.write_errno = 0;
  return true;
}

void close_buffers(State& s) {
  std::free(s.orbuf);
  std::free(s.owbuf);
  s.orbuf = s.cbuf = s.rbuf = nullptr;
  s.owbuf = s.wbuf = nullptr;
  s.held = 0;
  s.hold_copies = false;
}

Lock lock_input(State& s, size_t n) {
  while (static_cast<size_t>(s.rbuf - s.cbuf) < n) {
    if (n > kBufferSize) return Lock::kNoRoom;
    size_t room = kBufferSize - static_cast<size_t>(s.rbuf - s.orbuf);
    if (room < kReadSize && s.cbuf != s.orbuf) {
      compact_input(s);
      room = kBufferSize - static_cast<size_t>(s.rbuf - s.orbuf);
    }
    if (room == 0) return Lock::kNoRoom;
    const size_t ask = room < kReadSize ? room : kReadSize;
    const ssize_t r = s.read_hook ? s.read_hook(s, s.rbuf, ask) : ::read(s.ifd, s.rbuf, ask);
    if (r < 0 && (errno == EINTR || would_block(s.ifd, POLLIN))) continue;
    s.mloka1 = static_cast<int32_t>(r);
    if (r <= 0) {
      if (r < 0) s.read_errno = errno;
      return Lock::kEnd;
    }
    s.rbuf += r;
    s.inbytecnt += static_cast<uint64_t>(r);
  }
  return Lock::kOk;
}

bool write_pending(State& s) {
  s.mloka1 = static_cast<int32_t>(s.wbuf - s.owbuf);
  const size_t n = static_cast<size_t>(s.mloka1);
  bool ok = s.write_hook ? s.write_hook(s, s.owbuf, n) : write_all(s.ofd, s.owbuf, n);
  // Held bytes follow the buffered ones; they are only held when no hook is set.
  if (ok && s.held != 0) ok = write_all(s.ofd, s.cbuf - s.held, s.held);
  if (!ok) s.write_errno = errno;
  s.outbytecnt += static_cast<uint64_t>(s.mloka1) + s.held;
  s.wbuf = s.owbuf;
  s.held = 0;
  return ok;
}

namespace {

bool copy_to_output(State& s, size_t n) {
  if (static_cast<size_t>(s.owbuf + kBufferSize - s.wbuf) < n && !write_pending(s)) return false;
  qv_memcpy(s.wbuf, s.cbuf, n);
  s.cbuf += n;
  s.wbuf += n;
  return true;
}

}  // namespace

bool copy_through(State& s, size_t n) {
  if (!s.hold_copies) return copy_to_output(s, n);
  s.held += n;
  s.cbuf += n;
  // The pass writes (and compacts) once 1 MiB is pending; this bound only holds within a long
  // run without start codes, so that compaction never leaves the input buffer without room.
  return s.held < 2 * kFlushThreshold || write_pending(s);
}

bool settle_held(State& s) {
  const size_t n = s.held;
  s.held = 0;
  s.cbuf -= n;
  return copy_to_output(s, n);
}

bool flush_output(State& s) {
  if (!write_pending(s)) return false;
  compact_input(s);
  return true;
}

int fail_stream(State& s) {
  std::fprintf(stderr, "[qvslim] Cannot write output: %s\n", std::strerror(s.write_errno));
  return 1;
}

int finish_stream(State& s) {
  s.mloka1 = static_cast<int32_t>(s.rbuf - s.cbuf);
  if (s.mloka1 != 0 && !copy_through(s, static_cast<size_t>(s.mloka1))) return fail_stream(s);
  if (!flush_output(s)) return fail_stream(s);
  // A failed read still ends the stream with everything read so far written, but it is no normal
  // end: the user learns that the output may be short.
  if (s.read_errno != 0) {
    std::fprintf(stderr, "[qvslim] Cannot read input: %s\n", std::strerror(s.read_errno));
    return 1;
  }
  return 0;
}

}  // namespace qvslim
