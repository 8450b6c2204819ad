// Recognition of systems-layer input: what qvslim refuses, and that video streams never are.
#include "driver/system_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace qvslim {
namespace {

// Transport packets: sync byte, then filler, each packet behind `header` bytes of arrival time.
std::string transport(size_t packets, size_t header) {
  std::string s;
  for (size_t i = 0; i < packets; ++i) {
    s += std::string(header, '\x11');
    s += '\x47';
    s += std::string(187, '\xff');
  }
  return s;
}

TEST(SystemStream, KindOfTheFirstBytes) {
  const std::string pack("\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8", 14);
  struct Case {
    const char* name;
    std::string bytes;
    const char* kind;  // nullptr: not a container
  };
  const std::vector<Case> cases = {
      {"pack header", pack, "an MPEG program stream"},
      {"system header", std::string("\x00\x00\x01\xbb\x00\x0c", 6), "an MPEG program stream"},
      {"zeros, pack header", std::string(4, '\0') + pack, "an MPEG program stream"},
      {"video PES packet", std::string("\x00\x00\x01\xe0\x07\xec\x81", 7),
       "a stream of PES packets"},
      {"private stream 1 PES", std::string("\x00\x00\x01\xbd\x00\x10", 6),
       "a stream of PES packets"},
      {"transport stream", transport(7, 0), "an MPEG transport stream"},
      {"two transport packets", transport(2, 0), "an MPEG transport stream"},
      {"M2TS", transport(7, 4), "an M2TS transport stream"},
      {"sequence header", std::string("\x00\x00\x01\xb3\x2d\x02\x40\x33", 8), nullptr},
      {"zeros, sequence header", std::string("\x00\x00\x00\x00\x00\x01\xb3\x2d", 8), nullptr},
      {"slice start code", std::string("\x00\x00\x01\x01\x47", 5), nullptr},
      {"sequence end code", std::string("\x00\x00\x01\xb7", 4), nullptr},
      {"one transport packet", transport(1, 0), nullptr},
      {"sync bytes out of step", transport(3, 0).substr(1), nullptr},
      {"transport stream with a bad second sync", transport(1, 0) + "\x48" + std::string(187, 0),
       nullptr},
      {"prefix without its value byte", std::string("\x00\x00\x01", 3), nullptr},
      {"empty", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* kind =
        system_stream_kind(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    if (c.kind == nullptr) {
      EXPECT_EQ(kind, nullptr) << kind;
    } else {
      ASSERT_NE(kind, nullptr);
      EXPECT_STREQ(kind, c.kind);
    }
  }
}

// The program refuses a container before it touches the output, from a file and from a pipe.
TEST(SystemStream, QvslimRefusesContainers) {
  const std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string in = dir + "/in.ts", out = dir + "/out";
  write_file(in, transport(20, 0));
  write_file(out, "kept");
  RunResult r = run_process({QVSLIM_BINARY, "-i", in, "-o", out});
  const std::string message =
      "[qvslim] The input is an MPEG transport stream, not a video elementary stream: shrink it "
      "with qvshrink\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, message);
  EXPECT_EQ(read_file(out), "kept");

  RunOptions pipe;
  pipe.input = transport(20, 0);
  pipe.piece = 100;  // the probe waits for enough bytes
  r = run_process({QVSLIM_BINARY}, pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, message);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qvslim
