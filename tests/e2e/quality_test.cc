// The quality mode (-Q) end to end: every stream of the end-to-end suite through the closed loop
// at several factors, checked with ffmpeg and libmpeg2 against the input: the same pictures,
// decoders that report nothing and agree with each other, a smaller output, pictures close to
// the input's, the same pictures, macroblocks and predictions, standard output equal to the file
// output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/vlc_tables.h"
#include "driver/stream_buffers.h"
#include "driver/stream_pass.h"
#include "e2e/e2e_support.h"
#include "loop/closed_loop.h"
#include "loop/headers.h"
#include "loop/slice_parse.h"
#include "pool/work_pool.h"
#include "state/state.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

constexpr double kQualityFactors[] = {1.5, 3.0};

// ffmpeg against libmpeg2 on the same output: conforming IDCTs differ by rounding only.
constexpr double kCrossFloor = 40.0;

std::string text_of(double f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%g", f);
  return buf;
}

// What decides each macroblock's prediction, one list of words per picture, read with the loop's
// parser:
// the picture type and structure, and per macroblock intra or its directions, motion type,
// vectors, field selects and dual prime differentials (with the concealment vectors of intra
// macroblocks). A P macroblock without a forward vector (skipped, or No MC) is written as the zero
// frame or same-parity field vector it predicts with; the coded block pattern and coefficients,
// which the quality mode changes, are left out.
using Words = std::vector<std::string>;
std::vector<Words> predictions(const std::string& data) {
  std::vector<Words> pictures;
  std::vector<uint8_t> buf(data.begin(), data.end());
  const size_t n = buf.size();
  buf.resize(n + 64);
  StreamHeaders h;
  std::vector<MacroblockRecord> recs(2048);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (buf[i] != 0 || buf[i + 1] != 0 || buf[i + 2] != 1) continue;
    const uint8_t id = buf[i + 3];
    headers_start_code(h, id, &buf[i + 4], n - i - 4);
    const PictureParams& p = h.params;
    if (id == 0x00 && h.seq_valid) pictures.emplace_back();
    if (id == 0xB5 && (buf[i + 4] >> 4) == 8 && !pictures.empty()) {
      pictures.back().push_back("type " + std::to_string(p.picture_coding_type) + " structure " +
                                std::to_string(p.picture_structure));
    }
    if (id < 0x01 || id > 0xAF || !h.seq_valid || !h.pic_valid || pictures.empty()) continue;
    size_t end = i + 4;
    while (end + 3 <= n && !(buf[end] == 0 && buf[end + 1] == 0 && buf[end + 2] == 1)) ++end;
    if (end + 3 > n) end = n;  // the last slice of a stream without an end code
    State s;
    s.orbuf = buf.data();
    s.cbuf = &buf[i + 4];
    s.rbuf = &buf[std::min(end, n)];
    s.inlimit = s.rbuf;
    start_reader(s);
    SliceRecord r;
    r.slice_code = id;
    r.mbs = recs.data();
    r.capacity = static_cast<int>(recs.size());
    const bool clean = parse_slice(s, p, &r) == 0;
    Words& words = pictures.back();
    words.push_back("slice " + std::to_string(id) + (clean ? "" : " damaged"));
    for (int k = 0; k < r.count; ++k) {
      const MacroblockRecord& m = r.mbs[k];
      MotionVectors mv = m.mv;
      int modes = m.modes & (MODE_INTRA | MODE_FORWARD | MODE_BACKWARD | MODE_MOTION_TYPE);
      if (modes & MODE_INTRA) {
        modes = MODE_INTRA;
        if (!p.concealment_motion_vectors) mv = MotionVectors{};
      } else if (p.picture_coding_type == 2 && !(modes & MODE_FORWARD)) {
        modes = MODE_FORWARD | (p.picture_structure == 3 ? MOTION_FRAME : MOTION_FIELD);
        mv = MotionVectors{};
        mv.field_select[0][0] = p.picture_structure == 2 ? 1 : 0;
      }
      // Only the vectors the prediction uses (a record may keep stale ones beside them).
      const int type = modes & MODE_MOTION_TYPE;
      const bool frame = p.picture_structure == 3;
      const bool two = frame ? type == MOTION_FIELD : type == MOTION_16X8;
      const bool selects = frame ? type == MOTION_FIELD : type != MOTION_DUAL_PRIME;
      for (int d = 0; d < 2; ++d) {
        const bool used = (modes & MODE_INTRA) ? d == 0 && p.concealment_motion_vectors
                                               : (modes & (d == 0 ? MODE_FORWARD : MODE_BACKWARD));
        for (int r2 = 0; r2 < 2; ++r2) {
          if (!used || (r2 == 1 && !two)) mv.mv[r2][d][0] = mv.mv[r2][d][1] = 0;
          if (!used || (r2 == 1 && !two) || (!selects && !(modes & MODE_INTRA))) {
            mv.field_select[r2][d] = 0;
          }
        }
      }
      if (type != MOTION_DUAL_PRIME || (modes & MODE_INTRA)) mv.dmvector[0] = mv.dmvector[1] = 0;
      std::string word = std::to_string(m.address) + ":" + std::to_string(modes);
      for (int r2 = 0; r2 < 2; ++r2) {
        for (int d = 0; d < 2; ++d) {
          word += "," + std::to_string(mv.mv[r2][d][0]) + "/" + std::to_string(mv.mv[r2][d][1]) +
                  "/" + std::to_string(mv.field_select[r2][d]);
        }
      }
      word += "," + std::to_string(mv.dmvector[0]) + "/" + std::to_string(mv.dmvector[1]);
      words.push_back(word);
    }
  }
  return pictures;
}

// The prediction part of a macroblock's word (after its address), empty for other words.
std::string prediction_part(const std::string& word) {
  const size_t colon = word.find(':');
  return colon == std::string::npos ? std::string() : word.substr(colon + 1);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts(1);
  for (const char ch : text) {
    if (ch == sep) {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

// Whether prediction b is that of a skipped B macroblock after one predicted as `before`: the
// same directions and first vectors (modes, then "x/y/select" for the first forward and backward
// vectors, ...), frame motion; in field pictures field motion from the own parity.
bool follows(const std::string& before, const std::string& b, bool field, uint8_t own) {
  if (before.empty()) return false;
  const std::vector<std::string> x = split(before, ','), y = split(b, ',');
  if (x.size() != y.size() || x.size() < 3 || x[0] != y[0]) return false;
  for (size_t part = 1; part < x.size(); ++part) {
    if (x[part] == y[part]) continue;
    if (!field || part > 2) return false;
    const std::vector<std::string> u = split(x[part], '/'), v = split(y[part], '/');
    if (u.size() != 3 || v.size() != 3 || u[0] != v[0] || u[1] != v[1] ||
        v[2] != std::to_string(own))
      return false;
  }
  return true;
}

// Where the output predicts a macroblock otherwise than the input, it must be the change the
// quality mode makes to a macroblock it codes as nothing (7.6.6): in a P picture the zero vector
// (No MC and skipped macroblocks read as that), in a B picture the previous macroblock's
// directions and vectors with frame motion (same-parity field motion in field pictures).
// Returns the first word that breaks this, or -1.
int first_other_prediction(const Words& in, const Words& out) {
  if (in.size() != out.size() || in.empty() || in[0] != out[0]) return 0;
  const bool p_picture = in[0].rfind("type 2", 0) == 0, b_picture = in[0].rfind("type 3", 0) == 0;
  const bool field = in[0].find("structure 3") == std::string::npos;
  const uint8_t own = in[0].find("structure 2") != std::string::npos ? 1 : 0;
  const int type = field ? MOTION_FIELD : MOTION_FRAME;
  for (size_t k = 1; k < in.size(); ++k) {
    if (in[k] == out[k]) continue;
    const std::string a = prediction_part(in[k]), b = prediction_part(out[k]);
    if (a.empty() || b.empty() ||
        in[k].substr(0, in[k].find(':')) != out[k].substr(0, out[k].find(':')) ||
        (a.rfind(std::to_string(MODE_INTRA) + ",", 0) == 0)) {
      return static_cast<int>(k);
    }
    if (p_picture) {
      const std::string zero = std::to_string(MODE_FORWARD | type) + ",0/0/" + std::to_string(own) +
                               ",0/0/0,0/0/0,0/0/0,0/0";
      if (b == zero) continue;
    }
    if (b_picture && k > 1 && follows(prediction_part(out[k - 1]), b, field, own)) continue;
    return static_cast<int>(k);
  }
  return -1;
}

class QualityTest : public TempDirTest<StreamSpec> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "mpeg2dec"}) {
      if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    TempDirTest::SetUp();
  }
};

TEST_P(QualityTest, ClosedLoop) {
  const StreamSpec& desc = GetParam();
  int expected_frames = 0;
  const std::string in_path = input_path(desc, tmp_, &expected_frames);
  ASSERT_FALSE(in_path.empty());
  const std::string in = read_file(in_path);
  ASSERT_FALSE(in.empty());
  const Decoded din = ffmpeg_decode(in_path);
  ASSERT_TRUE(din.ok && din.errors.empty()) << din.errors;

  for (const double factor : kQualityFactors) {
    const std::string f = text_of(factor);
    SCOPED_TRACE("-Q -f " + f);
    const std::string out_path = tmp_ + "/out.m2v";
    const RunResult run =
        run_process({QVSLIM_BINARY, "-Q", "-f", f, "-i", in_path, "-o", out_path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string out = read_file(out_path);
    RunOptions pipe;
    pipe.input = in;
    const RunResult piped = run_process({QVSLIM_BINARY, "-Q", "-f", f}, pipe);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == out) << "standard output differs from the file output";

    if (desc.unchanged) {
      EXPECT_EQ(ffmpeg_framemd5(out_path), ffmpeg_framemd5(in_path)) << "the pictures changed";
      continue;
    }
    EXPECT_LT(out.size(), in.size());
    // The same pictures, types, structures, macroblocks and predictions, but for the
    // predictions of macroblocks coded as nothing.
    const std::vector<Words> pin = predictions(in), pout = predictions(out);
    EXPECT_EQ(pout.size(), pin.size());
    for (size_t k = 0; k < pin.size() && k < pout.size(); ++k) {
      const int w = first_other_prediction(pin[k], pout[k]);
      if (w >= 0) {
        const auto at = [](const Words& v, int i) {
          return i >= 0 && size_t(i) < v.size() ? v[size_t(i)] : std::string("-");
        };
        ADD_FAILURE() << "picture " << k << " (" << at(pin[k], 0) << ") predicts otherwise at word "
                      << w << ": input " << at(pin[k], w) << "\noutput " << at(pout[k], w)
                      << " after " << at(pout[k], w - 1);
        break;
      }
    }

    const Decoded dout = ffmpeg_decode(out_path);
    EXPECT_TRUE(dout.ok);
    EXPECT_EQ(dout.errors, "");
    EXPECT_EQ(dout.frames.count(), din.frames.count());
    const Decoded mout = mpeg2dec_decode(out_path);
    EXPECT_TRUE(mout.ok);
    EXPECT_EQ(mout.frames.count(), din.frames.count());
    const PsnrStats cross = sequence_psnr(dout.frames, mout.frames);
    EXPECT_GE(cross.min, kCrossFloor) << "ffmpeg and libmpeg2 decode the output differently";

    // A slice decoded out of step, or drift through a group of pictures, costs tens of dB.
    const PsnrStats q = sequence_psnr(din.frames, dout.frames);
    const double floor = desc.source == Source::kEncoder ? 24.0 : 17.0;
    EXPECT_GE(q.min, floor);
    EXPECT_GE(q.min_stripe, floor - 3);
    std::printf(
        "[ quality  ] %-20s -Q f=%-4s ratio %.3f  PSNR %.1f, worst picture %.1f, worst"
        " stripe %.1f  cross %.1f\n",
        desc.name.c_str(), f.c_str(), double(in.size()) / double(out.size()), q.overall, q.min,
        q.min_stripe, cross.min);
  }
}

// The loop's own reconstruction of its output, in display order, as the decoders give theirs: a
// reference frame is shown when the next one arrives, a B frame at once (ISO/IEC 13818-2 7.12).
struct Reconstruction {
  Frames frames;
  std::string held;  // the last reference frame, not shown yet

  static void on_picture(void* ctx, const Frame& f, int type) {
    auto& r = *static_cast<Reconstruction*>(ctx);
    r.frames.width = f.y.width;
    r.frames.height = f.y.height;
    r.frames.chroma_width = f.cb.width;
    r.frames.chroma_height = f.cb.height;
    std::string picture;
    for (const Plane& p : {f.y, f.cb, f.cr}) {
      for (int y = 0; y < p.height; ++y) {
        picture.append(reinterpret_cast<const char*>(p.row(y)), size_t(p.width));
      }
    }
    if (type == 3) {
      r.frames.data += picture;
      return;
    }
    r.frames.data += r.held;
    r.held = picture;
  }
};

// Runs the pass with the closed loop in-process, file to file, collecting the loop's pictures
// (none without `rec`: the loop then keeps no B pictures).
bool run_loop(const std::string& in_path, const std::string& out_path, float factor,
              Reconstruction* rec, ClosedLoop::Psnr* psnr, WorkPool* pool = nullptr) {
  static State s;
  s = State{};
  s.fact_x = factor;
  s.ifd = ::open(in_path.c_str(), O_RDONLY);
  s.ofd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ClosedLoop loop;
  if (s.ifd < 0 || s.ofd < 0 || !loop.open(factor, pool) || !open_buffers(s)) return false;
  if (rec != nullptr) loop.set_picture_hook(Reconstruction::on_picture, rec);
  s.loop = &loop;
  const int status = stream_pass(s, 1);
  close_buffers(s);
  loop.finish();
  *psnr = loop.psnr_y();
  if (rec != nullptr) rec->frames.data += rec->held;
  ::close(s.ifd);
  ::close(s.ofd);
  return status == 0;
}

// ffmpeg's psnr filter on a decoded output against the decoded input: Y PSNR of the mean squared
// error (its summary line) and of the worst picture (its per-picture figures). False when ffmpeg
// fails.
bool ffmpeg_psnr_y(const std::string& out, const std::string& in, const std::string& stats,
                   double* average, double* worst) {
  const RunResult r =
      run_process({find_program("ffmpeg"), "-hide_banner", "-nostdin", "-i", out, "-i", in,
                   "-lavfi", "[0:v][1:v]psnr=stats_file=" + stats, "-f", "null", "-"});
  const size_t at = r.err.rfind(" y:");
  if (r.status != 0 || at == std::string::npos) return false;
  const std::string y = r.err.substr(at + 3, r.err.find(' ', at + 3) - at - 3);
  *average = y == "inf" ? std::numeric_limits<double>::infinity() : std::stod(y);
  *worst = std::numeric_limits<double>::infinity();
  const std::string lines = read_file(stats);
  for (size_t p = lines.find("psnr_y:"); p != std::string::npos; p = lines.find("psnr_y:", p + 1)) {
    const std::string v = lines.substr(p + 7, lines.find(' ', p + 7) - p - 7);
    *worst = std::min(*worst, v == "inf" ? std::numeric_limits<double>::infinity() : std::stod(v));
  }
  return true;
}

// The loop reconstructs what a decoder of its output shows, within the IDCT's tolerance: checked
// against ffmpeg and libmpeg2 on every picture of the generated streams, which use every kind of
// prediction (frame, field, 16x8, dual prime; 4:2:0 and 4:2:2), at factor 3, where many
// macroblocks are coded as nothing (ff_352x576: skipped B macroblocks at the right edge, whose
// borrowed vectors must stay inside the picture).
using LoopTest = QualityTest;

// IDCT rounding alone, also through a group of pictures: one level in a few hundred samples.
constexpr double kLoopFloor = 50.0;

std::vector<StreamSpec> loop_specs() {
  std::vector<StreamSpec> v;
  for (const StreamSpec& s : stream_specs()) {
    if (s.source == Source::kGenerated || s.name == "m2e_interlaced" || s.name == "ff_352x576" ||
        s.name == "ff_422_interlaced") {
      v.push_back(s);
    }
  }
  return v;
}

TEST_P(LoopTest, AgreesWithDecoders) {
  const StreamSpec& desc = GetParam();
  int expected_frames = 0;
  const std::string in_path = input_path(desc, tmp_, &expected_frames);
  ASSERT_FALSE(in_path.empty());
  const std::string out_path = tmp_ + "/loop.m2v";
  Reconstruction rec;
  ClosedLoop::Psnr psnr;
  ASSERT_TRUE(run_loop(in_path, out_path, 3.0f, &rec, &psnr));
  const Decoded dff = ffmpeg_decode(out_path);
  const Decoded dm2 = mpeg2dec_decode(out_path);
  ASSERT_TRUE(dff.ok && dm2.ok);
  EXPECT_EQ(rec.frames.count(), dff.frames.count());
  for (const Decoded* d : {&dff, &dm2}) {
    const PsnrStats q = sequence_psnr(rec.frames, d->frames);
    EXPECT_GE(q.compared, rec.frames.count());
    EXPECT_GE(q.min, kLoopFloor) << (d == &dff ? "ffmpeg" : "libmpeg2")
                                 << " decodes other pictures than the loop reconstructs";
    std::printf("[ loop     ] %-20s against %-8s: worst picture %.1f dB, overall %.1f dB\n",
                desc.name.c_str(), d == &dff ? "ffmpeg" : "libmpeg2", q.min, q.overall);
  }
  // The loop's own figure of its output's quality, as ffmpeg's psnr filter measures it.
  double average = 0, worst = 0;
  ASSERT_TRUE(ffmpeg_psnr_y(out_path, in_path, tmp_ + "/psnr.txt", &average, &worst))
      << "ffmpeg's psnr filter failed";
  EXPECT_EQ(psnr.frames, rec.frames.count());
  EXPECT_NEAR(psnr.average, average, 0.05);
  EXPECT_NEAR(psnr.worst, worst, 0.05);
  std::printf("[ loop     ] %-20s Y PSNR %.3f dB (ffmpeg %.3f), worst %.3f dB (ffmpeg %.3f)\n",
              desc.name.c_str(), psnr.average, average, psnr.worst, worst);

  // On threads: the same bytes, pictures and figures.
  WorkPool pool(3);
  Reconstruction rec3;
  ClosedLoop::Psnr psnr3;
  const std::string out3_path = tmp_ + "/loop3.m2v";
  ASSERT_TRUE(run_loop(in_path, out3_path, 3.0f, &rec3, &psnr3, &pool));
  EXPECT_TRUE(read_file(out3_path) == read_file(out_path)) << "other bytes on three threads";
  EXPECT_TRUE(rec3.frames.data == rec.frames.data) << "other pictures on three threads";
  EXPECT_EQ(psnr3.frames, psnr.frames);
  EXPECT_EQ(psnr3.average, psnr.average);
  EXPECT_EQ(psnr3.worst, psnr.worst);

  // Without the picture hook, B pictures are measured as they are reconstructed, never stored:
  // the same bytes and figures.
  ClosedLoop::Psnr psnr_unhooked;
  const std::string unhooked_path = tmp_ + "/unhooked.m2v";
  ASSERT_TRUE(run_loop(in_path, unhooked_path, 3.0f, nullptr, &psnr_unhooked, &pool));
  EXPECT_TRUE(read_file(unhooked_path) == read_file(out_path)) << "other bytes without the hook";
  EXPECT_EQ(psnr_unhooked.frames, psnr.frames);
  EXPECT_EQ(psnr_unhooked.average, psnr.average);
  EXPECT_EQ(psnr_unhooked.worst, psnr.worst);
}

INSTANTIATE_TEST_SUITE_P(Streams, LoopTest, ::testing::ValuesIn(loop_specs()),
                         [](const ::testing::TestParamInfo<StreamSpec>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Streams, QualityTest, ::testing::ValuesIn(stream_specs()),
                         [](const ::testing::TestParamInfo<StreamSpec>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qvslim
