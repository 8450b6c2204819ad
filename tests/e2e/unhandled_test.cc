// Streams, and parts of streams, whose slices qvslim does not handle: 4:4:4, a sequence scalable
// extension, a sequence extension cut short, MPEG-1 after MPEG-2, an HD MPEG-2 part. Such pictures
// must come out as they went in but for the two changes every stream gets (vbv_delay, byte
// stuffing), while the MPEG-2 parts around them are still requantised and decode without a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/pass_reference.h"
#include "e2e/e2e_support.h"
#include "support/media.h"
#include "support/process.h"
#include "support/stream_gen.h"

namespace qvslim {
namespace {

// Inserts `bytes` after every sequence extension (extension start code, identifier 1) and its
// data; with `keep` >= 0 the extension's data are cut to `keep` bytes instead.
std::string edit_sequence_extensions(const std::string& s, const std::string& bytes, int keep) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s.compare(i, 4, std::string("\0\0\1\xB5", 4)) != 0 || (uint8_t(s[i + 4]) >> 4) != 1) {
      continue;
    }
    const size_t data = i + 4;
    const size_t next = s.find(std::string("\0\0\1", 3), data);
    if (next == std::string::npos) break;
    out.append(s, from, (keep >= 0 ? data + size_t(keep) : next) - from);
    out += bytes;
    from = next;
    i = next - 1;
  }
  out.append(s, from, std::string::npos);
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> parts;  // encoder streams, one after another
  size_t first_protected = 0;      // parts from this one on must pass through
  std::function<std::string(std::string)> edit = nullptr;  // applied to the whole input
  StreamGenConfig gen = {};                                // without parts: a generated stream
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> cases() {
  // Sequence scalable extension in data partitioning mode: 0101, scalable_mode 00, layer_id 1.
  const std::string scalable("\0\0\1\xB5\x50\x40", 6);
  StreamGenConfig yuv444;
  yuv444.seed = 444;
  yuv444.width = 720;
  yuv444.height = 576;
  yuv444.chroma_format = 3;
  return {
      {"gen_444", {}, 0, nullptr, yuv444},
      {"pal_then_mpeg1", {"ff_pal.m2v", "ff_mpeg1_pal.m1v"}, 1},
      {"352x480_then_mpeg1", {"m2e_352x480.m2v", "ff_mpeg1_352x480.m1v"}, 1},
      {"interlaced_then_mpeg1", {"ff_interlaced.m2v", "ff_mpeg1_pal.m1v"}, 1},
      {"1920x1080_then_mpeg1", {"ff_1920x1080.m2v", "ff_mpeg1_pal.m1v"}, 0},
      {"sequence_extension_cut",
       {"ff_pal.m2v"},
       0,
       [](const std::string& s) { return edit_sequence_extensions(s, "", 1); }},
      {"scalable_extension",
       {"ff_pal.m2v"},
       0,
       [=](const std::string& s) { return edit_sequence_extensions(s, scalable, -1); }},
  };
}

constexpr double kFactors[] = {1.0, 1.5, 3.0, 900.0};

int lines(const std::string& text) {
  int n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

class UnhandledTest : public TempDirTest<Case> {
 protected:
  void SetUp() override {
    if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDirTest::SetUp();
  }
};

TEST_P(UnhandledTest, PassesThrough) {
  const Case& c = GetParam();
  std::string error;
  const std::string& dir = encoder_stream_dir(&error);
  ASSERT_FALSE(dir.empty()) << error;
  std::string in, tail;
  if (c.parts.empty()) {
    const GeneratedStream g = generate_stream(c.gen);
    in = tail = std::string(g.bytes.begin(), g.bytes.end());
  }
  for (size_t k = 0; k < c.parts.size(); ++k) {
    const std::string part = read_file(dir + "/" + c.parts[k]);
    ASSERT_FALSE(part.empty()) << c.parts[k];
    in += part;
    if (k >= c.first_protected) tail += part;
  }
  if (c.edit) {
    ASSERT_EQ(c.first_protected, 0u);
    in = tail = c.edit(in);
  }
  const std::string in_path = tmp_ + "/in.m2v", tail_path = tmp_ + "/tail.m2v";
  write_file(in_path, in);
  write_file(tail_path, tail);
  std::string in_errors;
  const std::vector<std::string> md5_in = ffmpeg_framemd5(in_path, &in_errors);
  const size_t protected_pictures = ffmpeg_framemd5(tail_path).size();
  ASSERT_GT(protected_pictures, 0u);
  ASSERT_LE(protected_pictures, md5_in.size());
  const std::string expected_tail = reference_pass(tail, true);

  std::set<std::string> decoded;  // outputs already checked with ffmpeg
  for (const double factor : kFactors) {
    const std::string f = std::to_string(factor);
    SCOPED_TRACE("factor " + f);
    const std::string out_path = tmp_ + "/out.m2v";
    const RunResult run = run_process({QVSLIM_BINARY, "-i", in_path, "-o", out_path, "-f", f});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string out = read_file(out_path);
    RunOptions pipe;
    pipe.input = in;
    const RunResult piped = run_process({QVSLIM_BINARY, "-f", f}, pipe);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == out) << "standard output differs from the file output";
    EXPECT_LE(out.size(), in.size());
    ASSERT_GE(out.size(), expected_tail.size());
    EXPECT_TRUE(out.compare(out.size() - expected_tail.size(), std::string::npos, expected_tail) ==
                0)
        << "the protected part changed beyond vbv_delay and stuffing";

    if (!decoded.insert(out).second) continue;
    std::string out_errors;
    const std::vector<std::string> md5_out = ffmpeg_framemd5(out_path, &out_errors);
    EXPECT_LE(lines(out_errors), lines(in_errors)) << out_errors;
    ASSERT_EQ(md5_out.size(), md5_in.size());
    for (size_t k = md5_in.size() - protected_pictures; k < md5_in.size(); ++k) {
      EXPECT_EQ(md5_out[k], md5_in[k]) << "protected picture " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, UnhandledTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qvslim
