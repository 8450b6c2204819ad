// The byte-level rules of the stream pass: zero-run thinning and the vbv_delay patch, with the
// look-ahead limits at the end of the input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver/fd_helpers.h"
#include "driver/pass_reference.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

using namespace std::string_literals;

std::string zeros(size_t n) {
  return std::string(n, '\0');
}

const std::string kGop = "\x00\x00\x01\xB8\x11\x22\x33\x44"s;  // start code and 4 header bytes
const std::string kTail = "\x55\x66\x77\x88\x99\xAA"s;

// A picture header: start code, temporal_reference, picture_coding_type `type`, vbv_delay 0x5234
// and the following bits (ISO/IEC 13818-2, 6.2.3).
std::string picture(int type) {
  return "\x00\x00\x01\x00\x12"s + static_cast<char>(0x40 | type << 3 | 0x02) + "\x34\x56"s;
}
std::string patched_picture(int type) {
  return "\x00\x00\x01\x00\x12"s + static_cast<char>(0x40 | type << 3 | 0x07) + "\xFF\xFE"s;
}

struct PassCase {
  const char* name;
  int byte_stuff;
  std::string in;
  std::string out;
};

TEST(StreamPass, ZeroRunsAndPictureHeaders) {
  const std::vector<PassCase> cases = {
      {"four stuffing zeros become three", 1, "\xAA"s + zeros(4) + kGop + kTail,
       "\xAA"s + zeros(3) + kGop + kTail},
      {"three stay three", 1, "\xAA"s + zeros(3) + kGop + kTail, "\xAA"s + zeros(3) + kGop + kTail},
      {"eight become five", 1, "\xAA"s + zeros(8) + kGop + kTail,
       "\xAA"s + zeros(5) + kGop + kTail},
      {"-b 0 keeps eight", 0, "\xAA"s + zeros(8) + kGop + kTail, "\xAA"s + zeros(8) + kGop + kTail},
      {"run of 12 before data", 1, "\xAA"s + zeros(12) + kTail, "\xAA"s + zeros(8) + kTail},
      {"run of 7 before data", 1, zeros(7) + kTail, zeros(6) + kTail},
      {"six zeros ending the input", 1, "\xAA"s + zeros(6), "\xAA"s + zeros(5)},
      {"five zeros ending the input", 1, "\xAA"s + zeros(5), "\xAA"s + zeros(5)},
      {"start code in the last 5 bytes", 1, "\xAA"s + picture(1).substr(0, 5),
       "\xAA"s + picture(1).substr(0, 5)},
      {"-b 0: prefix ending the input", 0, "\xAA\x00\x00\x01"s, "\xAA\x00\x00\x01"s},
      {"header bytes are copied whole", 1, "\x00\x00\x01\xB8"s + zeros(6) + kTail,
       "\x00\x00\x01\xB8"s + zeros(6) + kTail},
      {"I picture", 1, picture(1) + kTail, patched_picture(1) + kTail},
      {"P picture", 1, picture(2) + kTail, patched_picture(2) + kTail},
      {"B picture", 0, picture(3) + kTail, patched_picture(3) + kTail},
      {"coding type 4 keeps vbv_delay", 1, picture(4) + kTail, picture(4) + kTail},
      {"coding type 0 keeps vbv_delay", 1, picture(0) + kTail, picture(0) + kTail},
      {"coding type 7 keeps vbv_delay", 1, picture(7) + kTail, picture(7) + kTail},
      {"header cut by the end", 1, picture(1).substr(0, 7), picture(1).substr(0, 7)},
      {"-b 0: header cut by the end", 0, picture(2).substr(0, 6), picture(2).substr(0, 6)},
      {"stuffing before a picture", 1, zeros(10) + picture(2) + picture(3) + kTail,
       zeros(6) + patched_picture(2) + patched_picture(3) + kTail},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = memory_file(c.in);
    const PassResult r = run_stream_pass(fd, c.byte_stuff);
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(reference_pass(c.in, c.byte_stuff), c.out);  // the model the larger tests rely on
  }
}

// Input that arrives a few bytes at a time gives the same output as the same bytes from a file.
TEST(StreamPass, PipeInSmallPiecesMatchesFile) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  const std::string in = random_stream(6000, seed);
  for (int byte_stuff : {1, 0}) {
    const int fd = memory_file(in);
    const PassResult from_file = run_stream_pass(fd, byte_stuff);
    ::close(fd);
    PipeFeeder feeder(in, 1 + seed % 5, 100);
    const PassResult from_pipe = run_stream_pass(feeder.fd(), byte_stuff);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_EQ(from_file.out, reference_pass(in, byte_stuff));
    EXPECT_EQ(from_pipe.out, from_file.out);
  }
}

// Passed-through bytes are written straight from the input buffer. A run without start codes
// longer than the buffer (zero pairs and thinned zero runs inside, so that held bytes are compacted
// with the unread ones and settled before a dropped byte) and start codes on both sides still come
// out as the model says.
TEST(StreamPass, LongRunsAndLongInput) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::string run;
  while (run.size() < (17u << 20)) {
    run += std::string(997, static_cast<char>(0x5A)) + "\x00\x00\x02"s;
    if (run.size() % 7 == 0) run += zeros(9) + "\x03"s;
  }
  const std::string in = random_stream(300000, seed) + picture(2) + run + picture(3) +
                         std::string(3u << 20, static_cast<char>(0x5A)) +
                         random_stream(300000, seed + 1);
  for (int byte_stuff : {1, 0}) {
    const int fd = memory_file(in);
    const PassResult r = run_stream_pass(fd, byte_stuff);
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == reference_pass(in, byte_stuff));
  }
}

}  // namespace
}  // namespace qvslim
