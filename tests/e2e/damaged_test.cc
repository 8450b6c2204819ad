// Damaged streams: cuts, bit flips, overwritten and inserted byte runs, long inputs without any
// start code and inputs of a few bytes, made from short encoded streams. For every variant the
// program must end with status 0 and no sanitizer report, its output must not be longer than its
// input, it must be the model's output (tests/model) byte for byte, and a decoder must find no
// more errors in the output than in the damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/model_pass.h"
#include "support/process.h"
#include "support/stream_gen.h"

namespace qvslim {
namespace {

// Offsets of every 00 00 01 prefix whose value byte satisfies `pick`.
template <typename Pick>
std::vector<size_t> start_codes(const std::string& s, Pick pick) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && pick(static_cast<uint8_t>(s[i + 3]))) {
      at.push_back(i);
    }
  }
  return at;
}

bool is_slice(uint8_t id) {
  return id >= 0x01 && id <= 0xAF;
}

struct Variant {
  std::string name;
  std::string data;
  std::vector<std::string> args = {};   // extra options for qvslim
  bool decode = true;                   // compare decoder errors (not for non-streams)
  const std::string* expect = nullptr;  // exact expected output, when known
};

class DamagedStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    ffmpeg_ = new std::string(find_program("ffmpeg"));
    frame_ = new std::string;
    interlaced_ = new std::string;
    yuv422_ = new std::string;
    generated_ = new std::string;
    // Field and frame pictures mixed, skipped macroblocks, address escapes, escape-coded levels,
    // slice header extras and zero stuffing, from the test stream generator.
    StreamGenConfig cfg;
    cfg.seed = 5;
    cfg.frames = 6;
    cfg.gop_frames = 6;
    const GeneratedStream g = generate_stream(cfg);
    generated_->assign(g.bytes.begin(), g.bytes.end());
    if (ffmpeg_->empty() || dir_->empty()) return;
    // 352x480 frame pictures with B pictures; 720x576 interlaced frame pictures with field DCT,
    // Table B-15 intra codes, the non-linear quantiser and the alternate scan.
    encode("frame.m2v",
           {"-f", "lavfi", "-i", "testsrc2=size=352x480:rate=30000/1001,noise=alls=4:allf=t",
            "-frames:v", "8", "-c:v", "mpeg2video", "-g", "6", "-bf", "2", "-q:v", "6"},
           *frame_);
    encode("interlaced.m2v",
           {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=720x576:rate=25,noise=alls=4:allf=t",
            "-frames:v",
            "5",
            "-c:v",
            "mpeg2video",
            "-g",
            "4",
            "-bf",
            "2",
            "-q:v",
            "10",
            "-qmax",
            "28",
            "-flags",
            "+ilme+ildct",
            "-intra_vlc",
            "1",
            "-non_linear_quant",
            "1",
            "-alternate_scan",
            "1"},
           *interlaced_);
    // 4:2:2 frame pictures with B pictures: eight blocks per macroblock.
    encode("422.m2v",
           {"-f", "lavfi", "-i", "testsrc2=size=352x480:rate=30000/1001,noise=alls=4:allf=t",
            "-frames:v", "6", "-pix_fmt", "yuv422p", "-c:v", "mpeg2video", "-g", "6", "-bf", "2",
            "-q:v", "6"},
           *yuv422_);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_->empty()) std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    delete ffmpeg_;
    delete frame_;
    delete interlaced_;
    delete yuv422_;
    delete generated_;
  }

  void SetUp() override {
    ASSERT_FALSE(dir_->empty());
    ASSERT_FALSE(ffmpeg_->empty()) << "ffmpeg is needed to make and decode the test streams";
    ASSERT_GT(frame_->size(), 20000u);
    ASSERT_GT(interlaced_->size(), 20000u);
    ASSERT_GT(yuv422_->size(), 20000u);
    ASSERT_GT(generated_->size(), 20000u);
  }

  static void encode(const std::string& name, std::vector<std::string> args, std::string& into) {
    std::vector<std::string> argv = {*ffmpeg_, "-hide_banner", "-loglevel", "error",
                                     "-y",     "-threads",     "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string path = *dir_ + "/" + name;
    // A fixed number of encoder threads as well (the -threads above is the input's): the slice
    // threads make other bytes on another number of cores, and the damaged variants would differ
    // from machine to machine. Two, as the suite had them on two cores.
    argv.insert(argv.end(), {"-threads", "2", "-bitexact", "-f", "mpeg2video", path});
    const RunResult r = run_process(argv);
    if (r.status == 0) into = read_file(path);
  }

  // Lines that ffmpeg prints at level "error" while decoding `path`, with one thread: with frame
  // threads the order of the messages, and so the "Last message repeated" lines, vary.
  static int decode_errors(const std::string& path) {
    const RunResult r = run_process(
        {*ffmpeg_, "-hide_banner", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"});
    return static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n'));
  }

  // Runs qvslim on every variant and checks what holds for all damaged input.
  static void check(const std::vector<Variant>& variants) {
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      const std::string in = *dir_ + "/in.m2v";
      const std::string out = *dir_ + "/out.m2v";
      write_file(in, v.data);
      std::vector<std::string> argv = {QVSLIM_BINARY, "-i", in, "-o", out};
      argv.insert(argv.end(), v.args.begin(), v.args.end());
      RunOptions opt;
      opt.timeout_s = 120;
      const RunResult r = run_process(argv, opt);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
      const std::string got = read_file(out);
      EXPECT_LE(got.size(), v.data.size());
      if (v.expect != nullptr) {
        EXPECT_TRUE(got == *v.expect) << "output differs";
      }
      if (v.decode) {
        EXPECT_LE(decode_errors(out), decode_errors(in));
      }
      // The model's bytes, at the default factor and at 900, where the rate control requantises
      // I and P slices too.
      int byte_stuff = 1;
      for (size_t k = 0; k + 1 < v.args.size(); k += 2) {
        if (v.args[k] == "-b") byte_stuff = std::atoi(v.args[k + 1].c_str());
      }
      EXPECT_TRUE(got == model_pass(v.data, "1.25", byte_stuff).out)
          << "output differs from the model's";
      argv.insert(argv.end(), {"-f", "900"});
      const RunResult r900 = run_process(argv, opt);
      EXPECT_EQ(r900.status, 0) << r900.err;
      EXPECT_TRUE(read_file(out) == model_pass(v.data, "900", byte_stuff).out)
          << "output at -f 900 differs from the model's";

      // The quality mode has no model: it ends, stays in its buffers and decodes as well, with
      // the same bytes on one thread and on several.
      argv.insert(argv.end(), {"-Q", "-f", "2", "-j"});
      std::string one_thread;
      bool first = true;
      for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("-Q -j ") + threads);
        argv.push_back(threads);
        const RunResult rq = run_process(argv, opt);
        argv.pop_back();
        EXPECT_FALSE(rq.timed_out);
        EXPECT_EQ(rq.status, 0) << rq.err;
        EXPECT_EQ(rq.err.find("Sanitizer"), std::string::npos) << rq.err;
        EXPECT_EQ(rq.err.find("runtime error"), std::string::npos) << rq.err;
        const std::string got_q = read_file(out);
        if (first) {
          first = false;
          one_thread = got_q;
          if (v.decode) {
            EXPECT_LE(decode_errors(out), decode_errors(in)) << "-Q";
          }
        } else {
          EXPECT_TRUE(got_q == one_thread) << "other bytes than with one thread";
        }
      }
    }
  }

  static std::string* dir_;
  static std::string* ffmpeg_;
  static std::string* frame_;
  static std::string* interlaced_;
  static std::string* yuv422_;
  static std::string* generated_;

  static std::vector<std::pair<std::string, const std::string*>> bases() {
    return {{"frame", frame_},
            {"interlaced", interlaced_},
            {"422", yuv422_},
            {"generated", generated_}};
  }
};

std::string* DamagedStreamTest::dir_ = nullptr;
std::string* DamagedStreamTest::ffmpeg_ = nullptr;
std::string* DamagedStreamTest::frame_ = nullptr;
std::string* DamagedStreamTest::interlaced_ = nullptr;
std::string* DamagedStreamTest::yuv422_ = nullptr;
std::string* DamagedStreamTest::generated_ = nullptr;

// Cuts inside the sequence header, inside a picture header, inside a picture coding extension,
// between the bytes of slice start codes, and at points inside slices.
TEST_F(DamagedStreamTest, CutStreams) {
  std::vector<Variant> vs;
  for (const auto& [tag, base] : bases()) {
    const std::string& s = *base;
    const auto pictures = start_codes(s, [](uint8_t id) { return id == 0x00; });
    const auto extensions = start_codes(s, [](uint8_t id) { return id == 0xB5; });
    const auto slices = start_codes(s, is_slice);
    ASSERT_GE(pictures.size(), 4u);
    ASSERT_GE(slices.size(), 100u);
    std::vector<size_t> cuts = {
        6, pictures[0] + 6, extensions[1] + 6, slices[0] + 1, slices[40] + 2, slices[80] + 3};
    for (size_t k = 1; k <= 2; ++k) cuts.push_back(s.size() * k / 3 + 11 * k);
    for (size_t c : cuts) vs.push_back({tag + " cut at " + std::to_string(c), s.substr(0, c)});
  }
  check(vs);
}

// Single bit flips in slices of every picture type, then many flips over the whole stream.
TEST_F(DamagedStreamTest, FlippedBits) {
  std::mt19937 rng(20261221);
  std::vector<Variant> vs;
  for (const auto& [tag, base] : bases()) {
    for (int k = 0; k < 4; ++k) {
      std::string d = *base;
      const size_t at = 200 + rng() % (d.size() - 200);
      const int bit = static_cast<int>(rng() % 8);
      d[at] = static_cast<char>(d[at] ^ (1 << bit));
      vs.push_back({tag + " bit " + std::to_string(bit) + " of byte " + std::to_string(at), d});
    }
    for (int flips : {20, 400}) {
      std::string d = *base;
      for (int k = 0; k < flips; ++k) {
        const size_t at = rng() % d.size();
        d[at] = static_cast<char>(d[at] ^ (1 << (rng() % 8)));
      }
      vs.push_back({tag + " " + std::to_string(flips) + " flipped bits", d});
    }
  }
  check(vs);
}

// Runs of random bytes, of 0xFF and of zeros written over the stream, and runs of zeros inserted
// into it (inside a slice, and long enough to be thinned).
TEST_F(DamagedStreamTest, OverwrittenAndInsertedRuns) {
  std::mt19937 rng(7);
  std::vector<Variant> vs;
  for (const auto& [tag, base] : bases()) {
    const auto slices = start_codes(*base, is_slice);
    for (int fill : {-1, 0xFF, 0x00}) {
      std::string d = *base;
      const size_t len = 16 + rng() % 300;
      const size_t at = slices[slices.size() / 3 + rng() % 20] + rng() % 40;
      for (size_t i = at; i < at + len && i < d.size(); ++i) {
        d[i] = static_cast<char>(fill < 0 ? rng() : unsigned(fill));
      }
      vs.push_back({tag + " " + std::to_string(len) + " bytes of " + std::to_string(fill) +
                        " written at " + std::to_string(at),
                    d});
    }
    for (size_t len : {size_t(64), size_t(20000)}) {
      std::string d = *base;
      const size_t at = slices[slices.size() / 2 + rng() % 20] + 10 + rng() % 30;
      d.insert(at, len, '\0');
      vs.push_back(
          {tag + " " + std::to_string(len) + " zeros inserted at " + std::to_string(at), d});
      if (len > 64) vs.push_back({tag + " zeros inserted, -b 0", d, {"-b", "0"}});
    }
  }
  check(vs);
}

// Slices that share a row with another slice of their picture: every seventh slice repeated right
// after itself, and every eleventh given the row of the slice before it. The quality mode's
// threads must then store the shared rows in stream order (its bytes on 1, 2 and 8 threads are
// compared in check()).
TEST_F(DamagedStreamTest, SlicesSharingRows) {
  std::vector<Variant> vs;
  for (const auto& [tag, base] : bases()) {
    const std::string& s = *base;
    const auto slices = start_codes(s, is_slice);
    std::string repeated, moved = s;
    size_t from = 0;
    for (size_t k = 0; k + 1 < slices.size(); ++k) {
      if (k % 7 != 3) continue;
      repeated += s.substr(from, slices[k + 1] - from);
      repeated += s.substr(slices[k], slices[k + 1] - slices[k]);
      from = slices[k + 1];
    }
    repeated += s.substr(from);
    for (size_t k = 1; k < slices.size(); ++k) {
      if (k % 11 == 5) moved[slices[k] + 3] = s[slices[k - 1] + 3];
    }
    // A decoder's error count on repeated rows follows where it conceals, not the stream.
    vs.push_back({tag + " slices repeated", repeated, {}, false});
    vs.push_back({tag + " slices moved to the row before", moved, {}, false});
  }
  check(vs);
}

// 20 MiB without any start code or six zeros in a row: longer than the stream buffers and never
// changed. Then the same bytes after the headers of a B picture and a slice start code: a slice
// that the look-ahead cannot hold, which is copied unchanged apart from the picture header's
// vbv_delay.
TEST_F(DamagedStreamTest, LongInputWithoutStartCode) {
  std::mt19937 rng(99);
  std::string noise(20u << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(rng());
    if (i >= 2 && noise[i - 1] == 0 && noise[i - 2] == 0 && b <= 1) b = 2;
    noise[i] = static_cast<char>(b);
  }
  const std::string& s = *frame_;
  const auto pictures = start_codes(s, [](uint8_t id) { return id == 0x00; });
  size_t b_picture = 0;
  for (size_t p : pictures) {
    if (((static_cast<uint8_t>(s[p + 5]) >> 3) & 7) == 3) {
      b_picture = p;
      break;
    }
  }
  ASSERT_NE(b_picture, 0u);
  const auto slices = start_codes(s, is_slice);
  const size_t first_slice =
      *std::find_if(slices.begin(), slices.end(), [&](size_t x) { return x > b_picture; });
  // Headers up to the first picture, then the B picture's header and extensions and the slice
  // start code with its first bytes.
  const std::string head =
      s.substr(0, pictures[0]) + s.substr(b_picture, first_slice + 6 - b_picture);
  const std::string huge = head + noise;
  std::string huge_out = huge;
  const size_t vbv = pictures[0] + 4;  // b0 of the picture header in `huge`
  huge_out[vbv + 1] = static_cast<char>(huge_out[vbv + 1] | 0x07);
  huge_out[vbv + 2] = static_cast<char>(0xFF);
  huge_out[vbv + 3] = static_cast<char>(huge_out[vbv + 3] | 0xF8);

  check({{"20 MiB of noise", noise, {}, false, &noise},
         {"20 MiB of noise, -b 0", noise, {"-b", "0"}, false, &noise},
         {"one slice of 20 MiB", huge, {}, false, &huge_out}});
}

// Inputs of 0 to 8 bytes, some of them the beginnings of start codes and headers.
TEST_F(DamagedStreamTest, TinyInputs) {
  const std::string empty;
  const std::string sc("\0\0\x01", 3);
  const std::string picture("\0\0\x01\0\0\x08\0\0", 8);  // I picture header, vbv_delay 0
  const std::string picture_out("\0\0\x01\0\0\x0F\xFF\xF8", 8);
  const std::string zeros7(7, '\0'), zeros6(6, '\0'), zeros8(8, '\0');
  const std::string seq("\0\0\x01\xB3\x16\x01\xE0", 7);  // sequence header cut after 352x480
  const std::string slice("\0\0\x01\x01\x0A\x80", 6);
  const std::string five("\x01\0\0\x01\xB8", 5);
  check({{"empty", empty, {}, false, &empty},
         {"00 00 01", sc, {}, false, &sc},
         {"00 00 01, -b 0", sc, {"-b", "0"}, false, &sc},
         {"picture header", picture, {}, false, &picture_out},
         {"five bytes", five, {}, false, &five},
         {"slice start", slice, {}, false, &slice},
         {"cut sequence header", seq, {}, false, &seq},
         {"seven zeros", zeros7, {}, false, &zeros6},
         {"seven zeros, -b 0", zeros7, {"-b", "0"}, false, &zeros7},
         {"eight zeros", zeros8, {}, false, &zeros6}});
}

}  // namespace
}  // namespace qvslim
