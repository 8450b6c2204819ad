// qvshrink end to end: container fixtures (tests/shrink/make_containers.sh) through the built
// program, checked with ffprobe and ffmpeg against their input, against ffmpeg's own -c copy remux
// and against qvslim on the demuxed video; then its failures, and qvslim's refusal of containers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "shrink/fixtures.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;
const std::string kSlim = QVSLIM_BINARY;

std::string containers(std::string* error) {
  return shrink_fixture_dir("make_containers.sh", error);
}

RunResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), find_program(name));
  return run_process(args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) v.push_back(l);
  }
  return v;
}

// ffprobe's csv lines of one section ("stream", "packet"), without the section name; streams that
// ffprobe lists again under their program are left out.
std::vector<std::string> section(const std::string& text, const std::string& name) {
  std::vector<std::string> v;
  for (const std::string& l : lines(text)) {
    if (l.rfind(name + ",", 0) == 0) v.push_back(l.substr(name.size() + 1));
  }
  return v;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) {
    const size_t a = f.find_first_not_of(' ');
    v.push_back(a == std::string::npos ? "" : f.substr(a));
  }
  return v;
}

// "video:mpeg2video", ... in stream order.
std::vector<std::string> stream_list(const std::string& path) {
  std::vector<std::string> v;
  const RunResult r = tool("ffprobe", {"-v", "error", "-show_entries",
                                       "stream=codec_type,codec_name", "-of", "csv", path});
  for (const std::string& l : section(r.out, "stream")) {
    const std::vector<std::string> f = fields(l);
    if (f.size() >= 2) v.push_back(f[1] + ":" + f[0]);
  }
  return v;
}

struct Pkt {
  long long pts = 0, dts = 0;
  bool has_pts = false, has_dts = false;
};

// Packets per stream, keyed by kind and number among its kind ("video0", "audio1"), so that files
// whose muxers order the streams differently compare.
std::map<std::string, std::vector<Pkt>> packets(const std::string& path) {
  std::map<int, std::string> key;
  std::map<std::string, int> seen;
  const RunResult s = tool(
      "ffprobe", {"-v", "error", "-show_entries", "stream=index,codec_type", "-of", "csv", path});
  for (const std::string& l : section(s.out, "stream")) {
    const std::vector<std::string> f = fields(l);
    if (f.size() >= 2) key[std::atoi(f[0].c_str())] = f[1] + std::to_string(seen[f[1]]++);
  }
  std::map<std::string, std::vector<Pkt>> out;
  const RunResult r = tool("ffprobe", {"-v", "error", "-show_entries",
                                       "packet=stream_index,pts,dts", "-of", "csv", path});
  for (const std::string& l : section(r.out, "packet")) {
    const std::vector<std::string> f = fields(l);
    if (f.size() < 3) continue;
    Pkt p;
    p.has_pts = f[1] != "N/A";
    p.has_dts = f[2] != "N/A";
    p.pts = std::atoll(f[1].c_str());
    p.dts = std::atoll(f[2].c_str());
    out[key[std::atoi(f[0].c_str())]].push_back(p);
  }
  return out;
}

// Size and hash of each packet of the non-video streams, stream by stream.
std::map<std::string, std::vector<std::string>> other_hashes(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  // (With the analysis long enough for an audio stream that starts late.)
  const RunResult r = tool(
      "ffmpeg", {"-nostdin", "-v", "error", "-analyzeduration", "60M", "-probesize", "256M", "-i",
                 path, "-map", "0:a", "-map", "0:s?", "-c", "copy", "-f", "framemd5", "-"});
  for (const std::string& l : lines(r.out)) {
    if (l[0] == '#') continue;
    const std::vector<std::string> f = fields(l);
    if (f.size() >= 6) out[f[0]].push_back(f[4] + " " + f[5]);
  }
  return out;
}

// The video stream as an elementary stream (the concatenated payloads of its packets).
std::string video_es(const std::string& path, const std::string& to) {
  tool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:v:0", "-c", "copy", "-f",
                  "mpeg2video", to});
  return read_file(to);
}

// The offset of b's timestamps against a's, the same for every packet (pts and dts) of the
// stream; false when they differ by more than `slack` ticks. With pts_may_drop, b may lack the pts
// of a packet that kept its dts: FFmpeg's program-stream muxers leave out the timestamps of a
// picture that begins in the last bytes of a PES packet, where they would not fit.
bool shared_offset(const std::vector<Pkt>& a, const std::vector<Pkt>& b, long long* offset,
                   long long slack, std::string* why, bool pts_may_drop = false) {
  if (a.size() != b.size() || a.empty()) {
    *why = "packet counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return false;
  }
  bool have = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::pair<bool, long long> d[2] = {{a[i].has_pts && b[i].has_pts, b[i].pts - a[i].pts},
                                             {a[i].has_dts && b[i].has_dts, b[i].dts - a[i].dts}};
    const bool dropped = pts_may_drop && a[i].has_pts && !b[i].has_pts && b[i].has_dts;
    if ((a[i].has_pts != b[i].has_pts && !dropped) || a[i].has_dts != b[i].has_dts) {
      *why = "packet " + std::to_string(i) + " lost or gained a timestamp";
      return false;
    }
    for (const auto& [valid, delta] : d) {
      if (!valid) continue;
      if (!have) *offset = delta, have = true;
      if (std::llabs(delta - *offset) > slack) {
        *why = "packet " + std::to_string(i) + " moved by " + std::to_string(delta) +
               " ticks against " + std::to_string(*offset);
        return false;
      }
    }
  }
  return true;
}

struct Fixture {
  const char* file;
  const char* muxer;  // the format qvshrink picks for the name, for the reference remux
};
const Fixture kFixtures[] = {
    {"dvd.vob", "dvd"},       {"mplex.mpg", "vob"},        {"joined.ts", "mpegts"},
    {"clip.mkv", "matroska"}, {"late_audio.ts", "mpegts"},
};

struct Case {
  Fixture fx;
  bool sized;  // -s to 70 % of the input, else -f 1.5
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.fx.file << (c.sized ? " -s" : " -f 1.5");
}

class ShrinkTest : public TempDirTest<Case> {
 protected:
  void SetUp() override {
    for (const char* t : {"ffmpeg", "ffprobe", "mplex"}) {
      if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    TempDirTest<Case>::SetUp();
  }
};

TEST_P(ShrinkTest, KeepsStreamsAndTimestamps) {
  const Case& c = GetParam();
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/" + c.fx.file;
  const std::string ext = std::filesystem::path(in).extension().string();
  const std::string out = tmp_ + "/out" + ext;
  const uint64_t in_size = std::filesystem::file_size(in);
  const uint64_t target = in_size * 7 / 10;

  std::vector<std::string> args = {kShrink, "-i", in, "-o", out};
  if (c.sized) {
    args.insert(args.end(), {"-s", std::to_string(target)});
  } else {
    args.insert(args.end(), {"-f", "1.5"});
  }
  const RunResult r = run_process(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary names the factor used, which qvslim must be given to compare.
  const size_t at = r.err.rfind("factor ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // "factor F" or, where -s took the closed loop, "factor F (quality mode)".
  const std::string factor = r.err.substr(at + 7, r.err.find_first_of(" \n", at + 7) - at - 7);
  const bool quality = r.err.find("(quality mode)", at) != std::string::npos;
  const uint64_t out_size = std::filesystem::file_size(out);
  EXPECT_LT(out_size, in_size);
  if (c.sized) {
    EXPECT_LE(out_size, target);
  }
  std::printf("[ shrink   ] %-10s %s: %llu -> %llu bytes%s\n", c.fx.file, c.sized ? "-s" : "-f 1.5",
              (unsigned long long)in_size, (unsigned long long)out_size,
              c.sized ? (" (target " + std::to_string(target) + ")").c_str() : "");

  EXPECT_EQ(stream_list(out), stream_list(in));

  // Video: every packet keeps pts and dts up to one offset shared by the whole file (the program
  // stream muxer's preload; there ours and ffmpeg's remux alike may leave out a pts that does not
  // fit, where the fixture's bytes put a picture start); audio: as ffmpeg's own remux keeps it
  // against the video.
  const std::string ref = tmp_ + "/ref" + ext;
  // (With the analysis long enough for an audio stream that starts late.)
  const RunResult rr = tool("ffmpeg", {"-nostdin", "-v", "error", "-copyts", "-analyzeduration",
                                       "60M", "-probesize", "256M", "-i", in, "-map", "0:v", "-map",
                                       "0:a", "-c", "copy", "-f", c.fx.muxer, ref});
  ASSERT_EQ(rr.status, 0) << rr.err;
  auto pin = packets(in), pout = packets(out), pref = packets(ref);
  long long voff = 0, vref = 0;
  std::string why;
  const bool ps = std::string(c.fx.muxer) == "dvd" || std::string(c.fx.muxer) == "vob";
  EXPECT_TRUE(shared_offset(pin["video0"], pout["video0"], &voff, 0, &why, ps)) << "video: " << why;
  EXPECT_TRUE(shared_offset(pin["video0"], pref["video0"], &vref, 0, &why, ps)) << "ref: " << why;
  for (const auto& [key, list] : pin) {
    if (key.rfind("audio", 0) != 0) continue;
    long long off = 0;
    EXPECT_TRUE(shared_offset(pref[key], pout[key], &off, 0, &why)) << key << ": " << why;
    EXPECT_EQ(off, voff - vref) << key << " moved against the video";
    EXPECT_EQ(pout[key].size(), list.size()) << key;
  }
  const auto hin = other_hashes(in);
  EXPECT_FALSE(hin.empty());
  EXPECT_EQ(other_hashes(out), hin) << "non-video packets changed";

  // The video decodes cleanly to as many pictures, and is what qvslim makes of the input's.
  const Decoded din = ffmpeg_decode(in), dout = ffmpeg_decode(out);
  EXPECT_TRUE(dout.ok);
  EXPECT_EQ(dout.errors, "");
  EXPECT_EQ(dout.frames.count(), din.frames.count());
  const std::string es_in = tmp_ + "/in.m2v";
  video_es(in, es_in);
  std::vector<std::string> slim_args = {kSlim, "-i", es_in, "-f", factor, "-b", "1"};
  if (quality) slim_args.push_back("-Q");
  const RunResult slim = run_process(slim_args);
  ASSERT_EQ(slim.status, 0) << slim.err;
  EXPECT_TRUE(video_es(out, tmp_ + "/out.m2v") == slim.out) << "video differs from qvslim's";
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (const Fixture& f : kFixtures) {
    v.push_back({f, false});
    v.push_back({f, true});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Containers, ShrinkTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.fx.file;
                           for (char& ch : n) {
                             if (ch == '.') ch = '_';
                           }
                           return n + (info.param.sized ? "_size" : "_factor");
                         });

// Video that qvslim passes through keeps its pictures, and its bytes are still qvslim's.
TEST(ShrinkPassThrough, Mpeg1AndHdVideo) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  for (const char* name : {"mpeg1.mpg", "hd.ts"}) {
    SCOPED_TRACE(name);
    const std::string in = dir + "/" + name;
    const std::string out = tmp + "/out" + std::filesystem::path(in).extension().string();
    const RunResult r = run_process({kShrink, "-q", "-y", "-f", "1.5", "-i", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stream_list(out), stream_list(in));
    const std::vector<std::string> md5 = ffmpeg_framemd5(in);
    EXPECT_FALSE(md5.empty());
    EXPECT_EQ(ffmpeg_framemd5(out), md5) << "the pictures changed";
    const std::string es_in = tmp + "/in.es";
    video_es(in, es_in);
    const RunResult slim = run_process({kSlim, "-i", es_in, "-f", "1.5"});
    EXPECT_TRUE(video_es(out, tmp + "/out.es") == slim.out) << "video differs from qvslim's";
  }
  std::filesystem::remove_all(tmp);
}

// The quality mode's threads change no byte of the container: one thread against four.
TEST(ShrinkQuality, ThreadsKeepTheBytes) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  const std::string in = dir + "/mplex.mpg";
  std::string one;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-Q -j ") + threads);
    const std::string out = tmp + "/out" + threads + ".mpg";
    const RunResult r =
        run_process({kShrink, "-Q", "-q", "-y", "-j", threads, "-f", "2", "-i", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(out);
    ASSERT_FALSE(bytes.empty());
    if (one.empty()) one = bytes;
    EXPECT_TRUE(bytes == one) << "other bytes than with one thread";
  }
  const RunResult bad = run_process({kShrink, "-Q", "-j", "0", "-i", in, "-o", tmp + "/x.mpg"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  std::filesystem::remove_all(tmp);
}

// Y PSNR of `out` against `in` as ffmpeg's psnr filter measures it, picture by picture in order
// (the muxer may move the timestamps): the average it prints, and each picture's (99 for inf).
struct FfmpegPsnr {
  bool ok = false;
  double average = 0;
  std::vector<double> pictures;
};
FfmpegPsnr ffmpeg_psnr(const std::string& out, const std::string& in, const std::string& tmp) {
  FfmpegPsnr f;
  const std::string stats = tmp + "/psnr.txt";
  const RunResult p = run_process(
      {find_program("ffmpeg"), "-hide_banner", "-nostdin", "-i", out, "-i", in, "-lavfi",
       "[0:v]setpts=N[a];[1:v]setpts=N[b];[a][b]psnr=stats_file=" + stats, "-f", "null", "-"});
  const size_t y = p.err.rfind(" y:");
  if (p.status != 0 || y == std::string::npos) return f;
  f.average = std::atof(p.err.c_str() + y + 3);
  const std::string text = read_file(stats);
  for (size_t k = text.find("psnr_y:"); k != std::string::npos; k = text.find("psnr_y:", k + 1)) {
    const std::string v = text.substr(k + 7, text.find(' ', k) - k - 7);
    f.pictures.push_back(v == "inf" ? 99.0 : std::min(99.0, std::atof(v.c_str())));
  }
  f.ok = true;
  return f;
}

// The quality mode's summary tells the video's Y PSNR against the input, as ffmpeg's psnr filter
// measures it on the output and the input, picture by picture in order (the muxer may move the
// timestamps): its average, of the mean squared error, and its worst picture.
TEST(ShrinkQuality, SummaryPsnrIsFfmpegs) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  const std::string in = dir + "/mplex.mpg", out = tmp + "/out.mpg";
  for (const char* factor : {"1.5", "3"}) {
    SCOPED_TRACE(std::string("-Q -f ") + factor);
    const RunResult r = run_process({kShrink, "-Q", "-y", "-f", factor, "-i", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("Y PSNR ");
    ASSERT_NE(at, std::string::npos) << r.err;
    double average = 0, worst = 0;
    ASSERT_EQ(
        std::sscanf(r.err.c_str() + at, "Y PSNR %lf dB (worst picture %lf dB)", &average, &worst),
        2)
        << r.err;
    const FfmpegPsnr ff = ffmpeg_psnr(out, in, tmp);
    ASSERT_TRUE(ff.ok && !ff.pictures.empty());
    EXPECT_NEAR(average, ff.average, 0.05);
    const double ff_worst = *std::min_element(ff.pictures.begin(), ff.pictures.end());
    EXPECT_NEAR(worst, ff_worst, 0.05);
    std::printf(
        "[ shrink   ] mplex.mpg -Q -f %s: Y PSNR %.2f dB (ffmpeg %.3f), worst %.2f (%.3f)\n",
        factor, average, ff.average, worst, ff_worst);
  }
  std::filesystem::remove_all(tmp);
}

// --stats and --plot (which take the quality mode): one CSV line a picture, whose types are the
// stream's and whose Y PSNR values are, picture for picture, what ffmpeg's psnr filter measures
// (compared sorted: the CSV is in coding order, the filter in display order); the chart renders.
TEST(ShrinkQuality, StatsAndPlotPerPicture) {
  for (const char* tool : {"ffmpeg", "ffprobe", "rsvg-convert"}) {
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  const std::string in = dir + "/mplex.mpg", out = tmp + "/out.mpg", csv = tmp + "/pictures.csv",
                    svg = tmp + "/pictures.svg";
  const RunResult r =
      run_process({kShrink, "-f", "2", "-i", in, "-o", out, "--stats", csv, "--plot", svg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(quality mode)"), std::string::npos) << r.err;
  const std::vector<std::string> rows = lines(read_file(csv));
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], "picture,type,input_bytes,output_bytes,quantiser_in,quantiser_out,y_psnr");
  std::map<std::string, int> types;
  std::vector<double> psnr;
  uint64_t out_bytes = 0;
  for (size_t k = 1; k < rows.size(); ++k) {
    std::vector<std::string> f;
    std::istringstream row(rows[k]);
    for (std::string v; std::getline(row, v, ',');) f.push_back(v);
    ASSERT_EQ(f.size(), 7u) << rows[k];
    EXPECT_EQ(std::stoul(f[0]), k - 1);
    ++types[f[1]];
    out_bytes += std::stoull(f[3]);
    psnr.push_back(std::stod(f[6]));
  }
  // The types as ffprobe reads them off the output.
  const RunResult probe = tool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                           "frame=pict_type", "-of", "csv=p=0", out});
  std::map<std::string, int> want;
  for (const std::string& l : lines(probe.out)) {
    if (!l.empty()) ++want[l.substr(0, 1)];
  }
  EXPECT_EQ(types, want);
  EXPECT_GT(out_bytes, 0u);
  FfmpegPsnr measured = ffmpeg_psnr(out, in, tmp);
  ASSERT_TRUE(measured.ok);
  std::vector<double>& ff = measured.pictures;
  std::sort(psnr.begin(), psnr.end());
  std::sort(ff.begin(), ff.end());
  ASSERT_EQ(psnr.size(), ff.size());
  for (size_t k = 0; k < ff.size(); ++k) EXPECT_NEAR(psnr[k], ff[k], 0.05) << k;
  // One thread measures the pictures as the machine's cores do.
  const std::string csv1 = tmp + "/one.csv";
  const RunResult one = run_process(
      {kShrink, "-q", "-y", "-j", "1", "-f", "2", "-i", in, "-o", out, "--stats", csv1});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(read_file(csv1), read_file(csv));
  const RunResult png = run_process({find_program("rsvg-convert"), "-o", tmp + "/p.png", svg});
  EXPECT_EQ(png.status, 0) << png.err;
  EXPECT_GT(std::filesystem::file_size(tmp + "/p.png"), 10000u);
  std::filesystem::remove_all(tmp);
}

// A transport stream with a dropout (300 KB of zeros, where the demuxer gives up resyncing and
// asks to be called again): read past it as ffmpeg reads past it, with the same audio.
TEST(ShrinkDamaged, TransportStreamDropout) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  std::string data = read_file(dir + "/joined.ts");
  ASSERT_GT(data.size(), 1000000u);
  data.replace(data.size() / 2, 300 * 1024, 300 * 1024, '\0');
  const std::string in = tmp + "/dropout.ts", out = tmp + "/out.ts";
  write_file(in, data);
  const RunResult r = run_process({kShrink, "-q", "-i", in, "-o", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto hin = other_hashes(in);
  ASSERT_FALSE(hin.empty());
  EXPECT_EQ(other_hashes(out), hin);
  EXPECT_GT(packets(out)["video0"].size(), 100u);
  std::filesystem::remove_all(tmp);
}

// -s on 50 MB, where the rate control has the length to converge: at or below the target and at
// most 3 % under it. Skipped under the sanitizers, where the passes are slow.
TEST(ShrinkSize, LargeInputLandsJustBelowTheTarget) {
#ifdef QVSLIM_SANITIZED
  GTEST_SKIP() << "release builds only: the sanitizers make its passes too slow for CI, and the "
                  "release build runs the same code";
#endif
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = shrink_fixture_dir("make_large.sh", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/large.vob";
  const uint64_t in_size = std::filesystem::file_size(in);
  ASSERT_GE(in_size, 50000000u);
  const std::string tmp = make_temp_dir();
  // 34 % is past the default requantiser's reach: the closed loop reaches it in one pass, within
  // 1 % below.
  for (const int percent : {75, 34}) {
    const uint64_t target = in_size * percent / 100;
    const RunResult r = run_process(
        {kShrink, "-i", in, "-o", tmp + "/out.vob", "-y", "-s", std::to_string(target)});
    EXPECT_EQ(r.status, 0) << r.err;
    const uint64_t out = std::filesystem::file_size(tmp + "/out.vob");
    std::printf("[ shrink   ] large.vob -s %llu: %llu bytes (%+.2f %%)\n",
                (unsigned long long)target, (unsigned long long)out,
                100.0 * (double(out) - double(target)) / double(target));
    EXPECT_LE(out, target);
    EXPECT_GE(double(out), (percent < 50 ? 0.99 : 0.97) * double(target));
    if (percent < 50) {
      EXPECT_NE(r.err.find("(quality mode)"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(" passes, "), std::string::npos) << "more than one pass: " << r.err;
    }
  }
  std::filesystem::remove_all(tmp);
}

// -s on a stream of mpeg2enc's, whose size moves little with the factor and then not at all: the
// search fills the target (it stopped 7 to 13 % below it, at factor 900) within its passes.
TEST(ShrinkSize, SearchFillsTargetOnAHardStream) {
  for (const char* t : {"ffmpeg", "mpeg2enc", "mplex", "mkvmerge"}) {
    if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
  }
  std::string error;
  const std::string dir = shrink_fixture_dir("make_remux.sh", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/mpeg2enc.mpg";
  const uint64_t in_size = std::filesystem::file_size(in);
  const std::string tmp = make_temp_dir();
  for (const int percent : {97, 91}) {
    const uint64_t target = in_size * percent / 100;
    const RunResult r = run_process(
        {kShrink, "-i", in, "-o", tmp + "/out.mpg", "-y", "-s", std::to_string(target)});
    EXPECT_EQ(r.status, 0) << r.err;
    const uint64_t out = std::filesystem::file_size(tmp + "/out.mpg");
    std::printf("[ shrink   ] mpeg2enc.mpg -s %llu: %llu bytes (%+.2f %%)\n",
                (unsigned long long)target, (unsigned long long)out,
                100.0 * (double(out) - double(target)) / double(target));
    EXPECT_LE(out, target);
    EXPECT_GE(double(out), 0.98 * double(target));
    // The passes, said in the summary: the search's attempts and a last pass at most.
    const size_t at = r.err.find(" passes, factor ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_LE(std::atoi(r.err.c_str() + r.err.rfind(' ', at - 1) + 1), 9) << r.err;
  }
  std::filesystem::remove_all(tmp);
}

// A target the input already meets: the output is the input, byte for byte, in each format that
// can take a copy, and the message says so.
TEST(ShrinkSize, TargetTheInputMeetsGivesACopy) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  for (const char* name : {"dvd.vob", "joined.ts", "clip.mkv"}) {
    SCOPED_TRACE(name);
    const std::string in = dir + "/" + name;
    const std::string out = tmp + "/out" + std::filesystem::path(name).extension().string();
    const uint64_t size = std::filesystem::file_size(in);
    const RunResult r =
        run_process({kShrink, "-y", "-i", in, "-o", out, "-s", std::to_string(size)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[qvshrink] " + in + " already fits the target (" + std::to_string(size) +
                         " of " + std::to_string(size) + " bytes): copied as it is\n");
    EXPECT_TRUE(read_file(out) == read_file(in));
  }
  std::filesystem::remove_all(tmp);
}

// A target above the audio but below what the requantiser can reach: said, with the size reached;
// the smallest output there is stays.
TEST(ShrinkSize, UnreachableTargetIsReported) {
  if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::string error;
  const std::string dir = containers(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir();
  const std::string out = tmp + "/out.vob";
  const RunResult r = run_process({kShrink, "-q", "-i", dir + "/dvd.vob", "-o", out, "-s", "300K"});
  EXPECT_EQ(r.status, 1);
  const std::string size = std::to_string(std::filesystem::file_size(out));
  EXPECT_EQ(r.err, "[qvshrink] Target of 307200 bytes cannot be reached: the output has " + size +
                       " bytes\n");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace qvslim
