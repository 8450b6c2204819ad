// End to end: one list of streams (real-encoder clips from tests/streams/make_streams.sh and
// generated streams) driving one set of checks at several factors, with ffmpeg and libmpeg2 as
// the oracle. Each stream and factor is its own test, so that ctest can spread them over cores.
// Run the binary directly to get the whole size/PSNR table printed at the end.
//
// Beside the decoder checks, every stream's output bytes are pinned at every factor and both -b
// settings: they must equal the output of the model (tests/model) run in-process, and their MD5s
// are in golden.txt, keyed by the MD5 of the input. After an intended change of the output,
// regenerate that file with tests/e2e/update_golden.sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/md5.h"
#include "support/media.h"
#include "support/model_pass.h"
#include "support/process.h"
#include "support/stream_gen.h"

namespace qvslim {
namespace {

// The rate control touches P and I slices only once the output runs 320 KiB and 640 KiB over its
// target, which in clips of about 1 MB happens at high factors only; 900, the largest factor,
// reaches them in every stream.
constexpr double kFactors[] = {1.0, 1.25, 1.5, 2.0, 3.0, 900.0};

// Floors for the decoded output against the decoded input: the worst picture, and the worst
// 16-line luminance stripe of any picture. A slice decoded out of step costs its stripe tens of
// dB; requantisation costs a few. The generated pictures are noise, which coarser scales hurt
// more.
struct Floors {
  double picture;
  double stripe;
};
Floors floors(Source source, double factor) {
  if (source == Source::kEncoder) return factor <= 1.5 ? Floors{25, 22} : Floors{22, 20};
  return factor <= 1.5 ? Floors{20, 18} : Floors{18, 16};
}
// ffmpeg against libmpeg2 on the same output: conforming IDCTs differ by rounding only.
constexpr double kCrossFloor = 40.0;

std::string factor_text(double f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%g", f);
  return buf;
}

// ---- Results table -----------------------------------------------------------------------------

struct Row {
  double ratio = 0;
  double psnr = 0;
  double psnr_min = 0;
  double psnr_stripe = 0;
};
std::map<std::string, std::map<double, Row>>& results() {
  static std::map<std::string, std::map<double, Row>> r;
  return r;
}

class TableEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (results().empty()) return;
    std::printf(
        "\nPer factor: size ratio (output / input), PSNR of the output against the input"
        " over all pictures / in the worst 16-line stripe (dB)\n");
    for (const Source source : {Source::kEncoder, Source::kGenerated}) {
      std::printf("%-20s", source == Source::kEncoder ? "encoder streams" : "generated streams");
      for (const double f : kFactors) std::printf(" | f=%-15s", factor_text(f).c_str());
      std::printf("\n");
      for (const StreamSpec& desc : stream_specs()) {
        const auto row = results().find(desc.name);
        if (desc.source != source || row == results().end()) continue;
        std::printf("%-20s", desc.name.c_str());
        for (const double f : kFactors) {
          const auto it = row->second.find(f);
          if (it == row->second.end()) {
            std::printf(" | %-17s", "-");
          } else {
            std::printf(" | %.3f %5.1f/%-5.1f", it->second.ratio, it->second.psnr,
                        it->second.psnr_stripe);
          }
        }
        std::printf("\n");
      }
    }
  }
};
const auto* const kTable = ::testing::AddGlobalTestEnvironment(new TableEnvironment);

// ---- Streams -----------------------------------------------------------------------------------

class E2eTest : public TempDirTest<StreamSpec> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "mpeg2dec"}) {
      if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    TempDirTest::SetUp();
  }

  // qvslim at one factor, file to file and pipe to pipe, and the checks on its output.
  void check_factor(const StreamSpec& desc, const std::string& in_path, const std::string& in,
                    const Decoded& din, double factor) {
    const std::string f = factor_text(factor);
    SCOPED_TRACE("factor " + f);
    const std::string out_path = tmp_ + "/out.m2v";
    const RunResult file_run = run_process({QVSLIM_BINARY, "-i", in_path, "-o", out_path, "-f", f});
    ASSERT_EQ(file_run.status, 0) << file_run.err;
    const std::string out = read_file(out_path);
    RunOptions pipe_opt;
    pipe_opt.input = in;
    const RunResult pipe_run = run_process({QVSLIM_BINARY, "-f", f}, pipe_opt);
    EXPECT_EQ(pipe_run.status, 0) << pipe_run.err;
    EXPECT_TRUE(pipe_run.out == out) << "standard output differs from the file output";

    EXPECT_LE(out.size(), in.size());
    if (!desc.unchanged && desc.b_pictures && factor > 1.0) {
      EXPECT_LT(out.size(), in.size());
    }

    const Decoded dout = ffmpeg_decode(out_path);
    EXPECT_TRUE(dout.ok);
    EXPECT_EQ(dout.errors, "");
    EXPECT_EQ(dout.frames.count(), din.frames.count());

    const Decoded mout = mpeg2dec_decode(out_path);
    EXPECT_TRUE(mout.ok);
    EXPECT_EQ(mout.errors, "");
    EXPECT_EQ(mout.frames.count(), din.frames.count());
    const PsnrStats cross = sequence_psnr(dout.frames, mout.frames);
    EXPECT_GE(cross.min, kCrossFloor) << "ffmpeg and libmpeg2 decode the output differently";

    const PsnrStats q = sequence_psnr(din.frames, dout.frames);
    if (desc.unchanged) {
      const std::vector<std::string> md5_in = ffmpeg_framemd5(in_path);
      EXPECT_FALSE(md5_in.empty());
      EXPECT_EQ(ffmpeg_framemd5(out_path), md5_in) << "the pictures changed";
    } else {
      const Floors fl = floors(desc.source, factor);
      EXPECT_GE(q.min, fl.picture);
      EXPECT_GE(q.min_stripe, fl.stripe);
    }

    const double ratio = double(out.size()) / double(in.size());
    results()[desc.name][factor] = {ratio, q.overall, q.min, q.min_stripe};
    std::printf(
        "[ e2e      ] %-20s f=%-4s ratio %.3f  PSNR %.1f, worst picture %.1f, worst stripe"
        " %.1f  cross %.1f\n",
        desc.name.c_str(), f.c_str(), ratio, q.overall, q.min, q.min_stripe, cross.min);
  }
};

TEST_P(E2eTest, Requantise) {
  const StreamSpec& desc = GetParam();
  int expected_frames = 0;
  const std::string in_path = input_path(desc, tmp_, &expected_frames);
  ASSERT_FALSE(in_path.empty());
  SCOPED_TRACE(desc.source == Source::kGenerated ? describe(desc.gen) : in_path);
  const std::string in = read_file(in_path);
  ASSERT_FALSE(in.empty()) << in_path;

  const Decoded din = ffmpeg_decode(in_path);
  ASSERT_TRUE(din.ok && din.errors.empty()) << "the input itself: " << din.errors;
  if (expected_frames >= 0) {
    EXPECT_EQ(din.frames.count(), size_t(expected_frames));
  }
  for (const double factor : kFactors) check_factor(desc, in_path, in, din, factor);
}

INSTANTIATE_TEST_SUITE_P(Streams, E2eTest, ::testing::ValuesIn(stream_specs()),
                         [](const ::testing::TestParamInfo<StreamSpec>& info) {
                           return info.param.name;
                         });

// ---- Pinned output bytes -----------------------------------------------------------------------

const char* const kGoldenFile = QVSLIM_SOURCE_DIR "/tests/e2e/golden.txt";

// Lines of golden.txt: stream name, MD5 of the input, factor, -b value, MD5 of the output.
struct GoldenKey {
  std::string input_md5;
  std::string factor;
  int b;
  bool operator<(const GoldenKey& o) const {
    return std::tie(input_md5, factor, b) < std::tie(o.input_md5, o.factor, o.b);
  }
};
struct Golden {
  std::map<GoldenKey, std::string> output_md5;
  std::set<std::string> inputs;  // input MD5s that have entries
};
const Golden& golden() {
  static const Golden g = [] {
    Golden r;
    std::istringstream lines(read_file(kGoldenFile));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string name, in, factor, out;
      int b = -1;
      if (f >> name >> in >> factor >> b >> out) {
        r.output_md5[{in, factor, b}] = out;
        r.inputs.insert(in);
      }
    }
    return r;
  }();
  return g;
}

// With QVSLIM_GOLDEN_UPDATE naming a file, the test appends the lines it measured there instead of
// comparing (update_golden.sh collects them into golden.txt).
const char* golden_update_file() {
  return std::getenv("QVSLIM_GOLDEN_UPDATE");
}

const int kStuffing[] = {0, 1};

size_t first_difference(const std::string& a, const std::string& b) {
  size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return k;
}

using PinnedTest = TempDirTest<StreamSpec>;

// qvslim's output at every factor and -b against the model's and against golden.txt, for the
// generated streams and the encoder streams alike.
TEST_P(PinnedTest, OutputBytes) {
  const StreamSpec& desc = GetParam();
  if (desc.source == Source::kEncoder && find_program("ffmpeg").empty()) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  int expected_frames = 0;
  const std::string in_path = input_path(desc, tmp_, &expected_frames);
  ASSERT_FALSE(in_path.empty());
  const std::string in = read_file(in_path);
  ASSERT_FALSE(in.empty()) << in_path;
  const std::string in_md5 = md5_hex(in);

  std::ostringstream measured;
  for (const double factor : kFactors) {
    for (const int b : kStuffing) {
      const std::string f = factor_text(factor);
      SCOPED_TRACE("factor " + f + ", -b " + std::to_string(b));
      const std::string out_path = tmp_ + "/out.m2v";
      const RunResult r = run_process(
          {QVSLIM_BINARY, "-i", in_path, "-o", out_path, "-f", f, "-b", std::to_string(b)});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string out = read_file(out_path);
      const ModelResult model = model_pass(in, f, b);
      EXPECT_EQ(model.status, 0);
      EXPECT_TRUE(out == model.out) << "differs from the model's output (" << model.out.size()
                                    << " bytes) from byte " << first_difference(out, model.out);
      const std::string out_md5 = md5_hex(out);
      measured << desc.name << ' ' << in_md5 << ' ' << f << ' ' << b << ' ' << out_md5 << '\n';
      if (golden_update_file() != nullptr) continue;
      const auto it = golden().output_md5.find({in_md5, f, b});
      if (it == golden().output_md5.end()) continue;  // reported below
      EXPECT_EQ(out_md5, it->second) << "the output bytes changed";
    }
  }

  // The quality mode at two factors: no model, its bytes pinned alone (factor column "Q<f>"),
  // the same for every thread count.
  for (const double factor : {1.5, 3.0}) {
    const std::string f = factor_text(factor);
    SCOPED_TRACE("-Q, factor " + f);
    const std::string out_path = tmp_ + "/out_q.m2v";
    std::string out_md5;
    for (const char* threads : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      const RunResult r =
          run_process({QVSLIM_BINARY, "-Q", "-j", threads, "-i", in_path, "-o", out_path, "-f", f});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string md5 = md5_hex(read_file(out_path));
      if (out_md5.empty()) out_md5 = md5;
      EXPECT_EQ(md5, out_md5) << "other bytes than with one thread";
    }
    measured << desc.name << ' ' << in_md5 << " Q" << f << " 1 " << out_md5 << '\n';
    if (golden_update_file() != nullptr) continue;
    const auto it = golden().output_md5.find({in_md5, "Q" + f, 1});
    if (it == golden().output_md5.end()) {
      if (golden().inputs.count(in_md5) != 0) ADD_FAILURE() << "no -Q entry in " << kGoldenFile;
      continue;  // a missing input is reported below
    }
    EXPECT_EQ(out_md5, it->second) << "the -Q output bytes changed";
  }

  if (const char* update = golden_update_file()) {
    std::ofstream(update, std::ios::app) << measured.str();
    return;
  }
  // A miss is a failure, never a skip: a check that goes quiet on some machines checks nothing.
  // The fixture scripts pin the encoders' threads, so only another encoder build (another ffmpeg or
  // mjpegtools version) makes other input bytes; there, rewrite the file and review its diff.
  if (golden().inputs.count(in_md5) == 0) {
    ADD_FAILURE() << "the " << (desc.source == Source::kGenerated ? "generated" : "encoder")
                  << " stream " << desc.name << " (" << in_path << ", MD5 " << in_md5
                  << ") has no entries in " << kGoldenFile
                  << (desc.source == Source::kGenerated
                          ? ""
                          : ": another encoder build made it (tests/e2e/update_golden.sh)");
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, PinnedTest, ::testing::ValuesIn(stream_specs()),
                         [](const ::testing::TestParamInfo<StreamSpec>& info) {
                           return info.param.name;
                         });

// RFC 1321, appendix A.5: the fingerprint itself.
TEST(Md5, TestSuiteOfRfc1321) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, md5] : cases) EXPECT_EQ(md5_hex(text), md5) << text;
}

}  // namespace
}  // namespace qvslim
