// The buffer operations under the stream pass, driven directly: reads in any piece sizes, copies,
// flushes with compaction, the end of the input and a failing output. After every step the two
// counters must still give the bytes consumed and produced.
#include "driver/stream_buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "driver/fd_helpers.h"
#include "driver/pass_reference.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

State& fresh_state() {
  static State s;  // too large for the stack of a test
  s = State{};
  return s;
}

void expect_counts(const State& s, uint64_t consumed, uint64_t produced) {
  ASSERT_LE(s.orbuf, s.cbuf);
  ASSERT_LE(s.cbuf, s.rbuf);
  ASSERT_LE(s.rbuf, s.orbuf + kBufferSize);
  ASSERT_LE(s.owbuf, s.wbuf);
  ASSERT_LE(s.wbuf, s.owbuf + kBufferSize);
  EXPECT_EQ(s.inbytecnt - static_cast<uint64_t>(s.rbuf - s.cbuf), consumed);
  EXPECT_EQ(s.outbytecnt + static_cast<uint64_t>(s.wbuf - s.owbuf), produced);
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct StepCase {
  const char* name;
  size_t size;
  bool pipe;
  size_t piece;  // bytes per write into the pipe (0: as much as it takes)
  int pause_us;
  int max_log2_step;  // lock requests of 1 to 2^max_log2_step bytes
};

// Random lock sizes, copies, dropped bytes (as the zero-run thinning does) and flushes; the
// output must be the input minus the dropped bytes.
TEST(StreamBuffers, RandomStepsKeepCountersExact) {
  const StepCase cases[] = {
      {"pipe, 1 to 3 bytes per write", 3000, true, 3, 200, 4},
      {"pipe, large", 20u << 20, true, 0, 0, 21},
      {"file, large", 20u << 20, false, 0, 0, 21},
  };
  for (const StepCase& c : cases) {
    const uint32_t seed = test_seed() + static_cast<uint32_t>(&c - cases);
    SCOPED_TRACE(std::string(c.name) + ", " + seed_trace(seed));
    std::mt19937 rng(seed);
    const std::string in = random_bytes(c.size, seed);
    PipeFeeder feeder(c.pipe ? in : std::string(), c.piece, c.pause_us);
    const int file = c.pipe ? -1 : memory_file(in);
    State& s = fresh_state();
    s.ifd = c.pipe ? feeder.fd() : file;
    s.ofd = memory_file();
    ASSERT_TRUE(open_buffers(s));
    std::string expected;
    uint64_t consumed = 0;
    for (;;) {
      const size_t n = 1 + rng() % (size_t{1} << (rng() % (c.max_log2_step + 1)));
      const Lock l = lock_input(s, n);
      if (l == Lock::kEnd) {
        EXPECT_LT(static_cast<size_t>(s.rbuf - s.cbuf), n);
        break;
      }
      ASSERT_EQ(l, Lock::kOk);
      const size_t avail = static_cast<size_t>(s.rbuf - s.cbuf);
      ASSERT_GE(avail, n);
      ASSERT_NO_FATAL_FAILURE(expect_counts(s, consumed, expected.size()));
      if (rng() % 16 == 0) {
        ++s.cbuf;
        ++consumed;
      } else {
        const size_t k = avail / 2 + rng() % (avail - avail / 2 + 1);
        expected.append(in, consumed, k);
        ASSERT_TRUE(copy_through(s, k));
        consumed += k;
      }
      ASSERT_NO_FATAL_FAILURE(expect_counts(s, consumed, expected.size()));
      if (rng() % 8 == 0) {
        ASSERT_TRUE(flush_output(s));
        EXPECT_EQ(s.cbuf, s.orbuf);
        EXPECT_EQ(s.wbuf, s.owbuf);
        ASSERT_NO_FATAL_FAILURE(expect_counts(s, consumed, expected.size()));
      }
    }
    expected.append(in, consumed);
    EXPECT_EQ(finish_stream(s), 0);
    close_buffers(s);
    EXPECT_EQ(s.orbuf, nullptr);
    EXPECT_EQ(s.inbytecnt, c.size);
    EXPECT_EQ(s.outbytecnt, expected.size());
    EXPECT_TRUE(fd_contents(s.ofd) == expected);
    ::close(s.ofd);
    if (file >= 0) ::close(file);
  }
}

// Requests up to the whole buffer are served (compacting first when the end is near); one byte
// more cannot be.
TEST(StreamBuffers, WholeBufferAtOnce) {
  const std::string in = random_bytes(kBufferSize + 5000, 1);
  const int file = memory_file(in);
  State& s = fresh_state();
  s.ifd = file;
  s.ofd = memory_file();
  ASSERT_TRUE(open_buffers(s));
  ASSERT_EQ(lock_input(s, 100), Lock::kOk);
  ASSERT_TRUE(copy_through(s, 100));
  ASSERT_EQ(lock_input(s, kBufferSize), Lock::kOk);
  EXPECT_EQ(s.rbuf - s.cbuf, static_cast<ptrdiff_t>(kBufferSize));
  ASSERT_NO_FATAL_FAILURE(expect_counts(s, 100, 100));
  EXPECT_EQ(lock_input(s, kBufferSize + 1), Lock::kNoRoom);
  ASSERT_TRUE(copy_through(s, kBufferSize));  // the 100 pending bytes are written first
  ASSERT_NO_FATAL_FAILURE(expect_counts(s, kBufferSize + 100, kBufferSize + 100));
  EXPECT_EQ(lock_input(s, 5000), Lock::kEnd);
  EXPECT_EQ(finish_stream(s), 0);
  close_buffers(s);
  EXPECT_EQ(s.inbytecnt, in.size());
  EXPECT_EQ(s.outbytecnt, in.size());
  EXPECT_TRUE(fd_contents(s.ofd) == in);
  ::close(s.ofd);
  ::close(file);
}

// An input shorter than the request ends the input with its bytes still available and copied.
TEST(StreamBuffers, InputShorterThanRequest) {
  for (size_t len = 0; len <= 5; ++len) {
    SCOPED_TRACE(len);
    const std::string in = random_bytes(len, 9);
    PipeFeeder feeder(in, 1, 100);
    State& s = fresh_state();
    s.ifd = feeder.fd();
    s.ofd = memory_file();
    ASSERT_TRUE(open_buffers(s));
    EXPECT_EQ(lock_input(s, 6), Lock::kEnd);
    EXPECT_EQ(static_cast<size_t>(s.rbuf - s.cbuf), len);
    EXPECT_EQ(s.inbytecnt, len);
    EXPECT_EQ(finish_stream(s), 0);
    close_buffers(s);
    EXPECT_EQ(s.outbytecnt, len);
    EXPECT_EQ(fd_contents(s.ofd), in);
    ::close(s.ofd);
  }
}

// A read error ends the input; what was read is written, then the error is reported.
TEST(StreamBuffers, ReadErrorEndsTheInput) {
  State& s = fresh_state();
  s.ifd = ::open("/", O_RDONLY | O_DIRECTORY);  // read() fails with EISDIR
  s.ofd = memory_file();
  ASSERT_TRUE(open_buffers(s));
  EXPECT_EQ(lock_input(s, 1), Lock::kEnd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish_stream(s), 1);
  close_buffers(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[qvslim] Cannot read input: " + std::string(std::strerror(EISDIR)) + "\n");
  EXPECT_EQ(s.inbytecnt, 0u);
  ::close(s.ifd);
  ::close(s.ofd);
}

// The pass never releases what its caller opened, at the end of the input or after a failed
// write: the buffers are the caller's until close_buffers.
TEST(StreamBuffers, TheCallerOwnsTheBuffers) {
  for (const bool fail_write : {false, true}) {
    SCOPED_TRACE(fail_write ? "failed write" : "end of input");
    State& s = fresh_state();
    s.ifd = memory_file(random_stream(4096, 5));
    s.ofd = fail_write ? ::open("/dev/full", O_WRONLY) : memory_file();
    ASSERT_TRUE(open_buffers(s));
    const uint8_t* in = s.orbuf;
    const uint8_t* out = s.owbuf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(stream_pass(s, 1), fail_write ? 1 : 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.orbuf, in);
    EXPECT_EQ(s.owbuf, out);
    close_buffers(s);
    EXPECT_EQ(s.orbuf, nullptr);
    ::close(s.ifd);
    ::close(s.ofd);
  }
}

// Descriptors handed over in non-blocking mode (a shell or a parent may leave them so) still give
// the whole stream: a read or write that would block waits instead of ending the stream.
TEST(StreamBuffers, NonBlockingDescriptors) {
  const std::string in = random_stream(3u << 20, 21);
  PipeFeeder feeder(in, 65536, 1000);
  PipeDrain drain(65536, 1000);
  ::fcntl(feeder.fd(), F_SETFL, O_NONBLOCK);
  ::fcntl(drain.fd(), F_SETFL, O_NONBLOCK);
  State& s = fresh_state();
  s.ifd = feeder.fd();
  s.ofd = drain.fd();
  ASSERT_TRUE(open_buffers(s));
  EXPECT_EQ(stream_pass(s, 1), 0);
  close_buffers(s);
  EXPECT_TRUE(drain.finish() == reference_pass(in, true));
}

// Writes to a full device fail: the operation says so, the bytes still count as handed over,
// and the end of the stream reports the error with status 1.
TEST(StreamBuffers, FailingOutput) {
  const std::string in = random_bytes(kBufferSize + 200, 2);
  const int file = memory_file(in);
  State& s = fresh_state();
  s.ifd = file;
  s.ofd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(s.ofd, 0);
  ASSERT_TRUE(open_buffers(s));

  ASSERT_EQ(lock_input(s, 100), Lock::kOk);
  ASSERT_TRUE(copy_through(s, 100));
  EXPECT_FALSE(flush_output(s));
  EXPECT_EQ(s.write_errno, ENOSPC);
  ASSERT_NO_FATAL_FAILURE(expect_counts(s, 100, 100));
  EXPECT_EQ(s.wbuf, s.owbuf);

  // A copy that does not fit behind the pending output writes it first, and fails with it.
  s.write_errno = 0;
  ASSERT_EQ(lock_input(s, kBufferSize), Lock::kOk);
  ASSERT_TRUE(copy_through(s, kBufferSize - 5));
  ASSERT_EQ(lock_input(s, 10), Lock::kOk);
  EXPECT_FALSE(copy_through(s, 10));
  EXPECT_EQ(s.write_errno, ENOSPC);

  testing::internal::CaptureStderr();
  EXPECT_EQ(finish_stream(s), 1);
  close_buffers(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("[qvslim] Cannot write output: ") + std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(s.orbuf, nullptr);
  ::close(s.ofd);

  // The whole pass ends the same way.
  ::lseek(file, 0, SEEK_SET);
  State& t = fresh_state();
  t.ifd = file;
  t.ofd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(open_buffers(t));
  testing::internal::CaptureStderr();
  EXPECT_EQ(stream_pass(t, 1), 1);
  close_buffers(t);
  testing::internal::GetCapturedStderr();
  ::close(t.ofd);
  ::close(file);
}

}  // namespace
}  // namespace qvslim
