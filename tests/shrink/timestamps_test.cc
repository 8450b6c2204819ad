// qvshrink's timestamps: the wild-value mending on its own (src/shrink/timestamps.h), and files
// (tests/shrink/make_timestamps.sh) whose output must keep the input's timestamps packet by packet.
#include "shrink/timestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shrink/fixtures.h"
#include "shrink/pack_times.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

// --- The mending on its own ---

// Packets of a file at 90 kHz: video (stream 0, 3600 ticks) and audio (stream 1, 2880 ticks),
// interleaved as a muxer would, from t0 for `seconds`.
std::vector<Stamp> clip(int64_t t0, double seconds, int streams = 2) {
  std::vector<Stamp> v;
  int64_t vt = t0, at = t0;
  while (vt < t0 + static_cast<int64_t>(seconds * 90000)) {
    v.push_back({0, vt, vt, 3600});
    vt += 3600;
    while (streams > 1 && at < vt) {
      v.push_back({1, at, at, 2880});
      at += 2880;
    }
  }
  return v;
}

std::vector<Stamp> run(const std::vector<Stamp>& in, int streams = 2, size_t* held = nullptr) {
  WildTimestamps w(std::vector<TimeBase>(static_cast<size_t>(streams)));
  std::vector<Stamp> out;
  size_t most = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    w.push(in[i]);
    while (w.ready()) out.push_back(w.pop());
    most = std::max(most, i + 1 - out.size());
  }
  w.end();
  while (w.ready()) out.push_back(w.pop());
  if (held != nullptr) *held = most;
  return out;
}

bool same(const Stamp& a, const Stamp& b) {
  return a.stream == b.stream && a.pts == b.pts && a.dts == b.dts;
}

// Indexes of the packets whose stream or timestamps differ.
std::vector<size_t> changed(const std::vector<Stamp>& a, const std::vector<Stamp>& b) {
  std::vector<size_t> d;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i >= a.size() || i >= b.size() || !same(a[i], b[i])) d.push_back(i);
  }
  return d;
}

// Index of the k-th packet of a stream.
size_t nth(const std::vector<Stamp>& v, int stream, int k) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].stream == stream && k-- == 0) return i;
  }
  return v.size();
}

constexpr int64_t kBit32 = int64_t{1} << 32;

// A wild value, alone or followed by the values the demuxer interpolated from it, in either
// stream and either direction, comes back as the course of its stream; nothing else changes.
TEST(WildTimestamps, WildValuesReturnToTheirCourse) {
  struct Case {
    const char* what;
    int stream, first, count;
    int64_t offset;
  };
  const Case cases[] = {
      {"one audio value", 1, 40, 1, kBit32},
      {"an audio PES of three frames", 1, 40, 3, kBit32},
      {"one audio value, early", 1, 40, 1, -int64_t{1} << 30},
      {"one video value", 0, 30, 1, kBit32},
      {"ten seconds ahead", 1, 60, 2, 10 * 90000},
      {"the second packet of the stream", 1, 1, 1, kBit32},
      {"an audio frame given the next one's time", 1, 40, 1, 2880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Stamp> clean = clip(90000, 4);
    std::vector<Stamp> bad = clean;
    for (int k = 0; k < c.count; ++k) {
      Stamp& s = bad[nth(bad, c.stream, c.first + k)];
      s.pts += c.offset;
      s.dts += c.offset;
    }
    ASSERT_EQ(changed(clean, bad).size(), size_t(c.count));
    EXPECT_EQ(changed(clean, run(bad)), std::vector<size_t>{});
  }
}

// What is not one wild value keeps its timestamps: a discontinuity of every stream (a splice, a
// clock that restarts), gaps that the other streams' clock explains, a stream that moves to a
// course of its own for good, a lone stream's jump, a doubtful value at the end of the file.
TEST(WildTimestamps, EverythingElseIsKept) {
  std::vector<std::pair<const char*, std::vector<Stamp>>> cases;
  {
    std::vector<Stamp> v = clip(900000, 3), b = clip(3600000, 3);
    v.insert(v.end(), b.begin(), b.end());
    cases.push_back({"splice forwards", v});
    std::vector<Stamp> w = clip(3600000, 3), c = clip(900000, 3);
    w.insert(w.end(), c.begin(), c.end());
    cases.push_back({"splice backwards", w});
  }
  {
    // Audio stops for 20 s while the video runs on, then resumes on the video's clock.
    std::vector<Stamp> v;
    for (const Stamp& s : clip(0, 30)) {
      if (s.stream == 0 || s.dts < 5 * 90000 || s.dts > 25 * 90000) v.push_back(s);
    }
    cases.push_back({"audio gap", v});
  }
  {
    // From 2 s on, the audio runs 40 s ahead for the rest of the file.
    std::vector<Stamp> v = clip(0, 20);
    for (Stamp& s : v) {
      if (s.stream == 1 && s.dts >= 2 * 90000) s.pts = s.dts += 40 * 90000;
    }
    cases.push_back({"audio moves for good", v});
  }
  {
    std::vector<Stamp> v = clip(0, 2);
    v.back().pts = v.back().dts += kBit32;
    cases.push_back({"wild value at the end", v});
  }
  {
    // A lost audio frame: one step of two frames, then the course goes on from there.
    std::vector<Stamp> v = clip(0, 4);
    v.erase(v.begin() + static_cast<long>(nth(v, 1, 40)));
    cases.push_back({"lost audio frame", v});
  }
  for (auto& [what, v] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(changed(v, run(v)), std::vector<size_t>{});
  }
  // One stream alone: its jump may be a wild value or a new clock, and nothing tells which.
  std::vector<Stamp> alone = clip(0, 20, 1), b = clip(kBit32, 20, 1);
  alone.insert(alone.end(), b.begin(), b.end());
  EXPECT_EQ(changed(alone, run(alone, 1)), std::vector<size_t>{});
}

// A sparse stream's wild value with no later packet of its stream is kept after a bounded wait:
// the other streams are never held back for longer than that.
TEST(WildTimestamps, WaitIsBounded) {
  std::vector<Stamp> v = clip(0, 60);
  const Stamp sub = {2, 5 * 90000 + kBit32, 5 * 90000 + kBit32, 2 * 90000};
  v.insert(v.begin() + static_cast<long>(nth(v, 0, 100)), sub);
  v.insert(v.begin() + static_cast<long>(nth(v, 0, 20)), Stamp{2, 20 * 3600, 20 * 3600, 90000});
  size_t held = 0;
  EXPECT_EQ(changed(v, run(v, 3, &held)), std::vector<size_t>{});
  // 10 s of the other streams: 250 video and 312 audio packets, and a few more to see it.
  EXPECT_GT(held, 500u);
  EXPECT_LT(held, 600u);
}

// A clip of video with B pictures (stream 0, decode order I P B B P B B ..., 3600 ticks a
// picture) and audio (stream 1), with the dts libavformat derives where no picture is damaged:
// the pts of the picture shown before.
std::vector<Stamp> pictures_clip(int pictures, int64_t t0 = 90000) {
  std::vector<Stamp> v;
  int64_t at = t0;
  for (int k = 0; k < pictures; ++k) {
    // Display index of the k-th picture in decode order: anchors 3 ahead, then their B pictures.
    const int shown = k == 0 ? 0 : k % 3 == 1 ? k + 2 : k - 1;
    v.push_back({0, t0 + shown * 3600, t0 + (k - 1) * 3600, 3600});
    while (at < t0 + (k + 1) * 3600) {
      v.push_back({1, at, at, 2880});
      at += 2880;
    }
  }
  return v;
}

std::vector<Stamp> decode(const std::vector<Stamp>& in, size_t* held = nullptr) {
  DecodeTimes d({true, false});
  std::vector<Stamp> out;
  size_t most = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    d.push(in[i]);
    while (d.ready()) out.push_back(d.pop());
    most = std::max(most, i + 1 - out.size());
  }
  d.end();
  while (d.ready()) out.push_back(d.pop());
  if (held != nullptr) *held = most;
  return out;
}

// The dts that libavformat derives for a picture whose header is damaged, and for the pictures
// after it, become the clip's own; no pts changes, nor anything of the audio.
TEST(DecodeTimes, ADamagedPictureGetsItsDecodeTimeBack) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int64_t>> dts;  // video packet -> dts as the demuxer gives it
  };
  constexpr int64_t t0 = 90000, f = 3600;
  const Case cases[] = {
      // Matroska: the damaged P picture taken as a B picture, the next P given the last anchor's.
      {"a P picture", {{7, t0 + 9 * f}, {10, t0 + 6 * f}}},
      // A transport stream's B picture, whose PES header has no DTS, taken as an anchor.
      {"a B picture", {{8, t0 + 9 * f}}},
      {"a B picture, Matroska", {{8, t0 + 9 * f}, {10, t0 + 7 * f}}},
      {"the first P picture", {{1, t0 + 3 * f}, {4, t0}}},
      {"the last picture", {{29, t0 + 30 * f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Stamp> clean = pictures_clip(30);
    std::vector<Stamp> bad = clean;
    for (const auto& [k, dts] : c.dts) bad[nth(bad, 0, k)].dts = dts;
    EXPECT_EQ(changed(clean, decode(bad)), std::vector<size_t>{});
  }
}

// What is consistent keeps its dts, and every packet its pts, whatever a dts that nothing could
// make consistent: pictures without reordering, a splice forwards, missing dts (which stay
// missing), equal dts, audio that goes back; a pts before the last dts.
TEST(DecodeTimes, ConsistentTimesAndEveryPtsAreKept) {
  std::vector<std::pair<const char*, std::vector<Stamp>>> cases;
  cases.push_back({"B pictures", pictures_clip(40)});
  cases.push_back({"no B pictures", clip(0, 2)});
  {
    std::vector<Stamp> v = pictures_clip(20), b = pictures_clip(20, 40 * 90000);
    v.insert(v.end(), b.begin(), b.end());
    cases.push_back({"splice forwards", v});
  }
  {
    std::vector<Stamp> v = pictures_clip(20);
    for (int k : {2, 3, 9}) v[nth(v, 0, k)].dts = kNoTimestamp;
    v[nth(v, 0, 12)].pts = kNoTimestamp;
    v[nth(v, 0, 15)].dts = v[nth(v, 0, 14)].dts;
    v[nth(v, 1, 5)].dts = v[nth(v, 1, 4)].dts - 1;
    cases.push_back({"missing and equal values, audio back", v});
  }
  for (auto& [what, v] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(changed(v, decode(v)), std::vector<size_t>{});
  }
  std::vector<Stamp> v = pictures_clip(20);
  v[nth(v, 0, 10)].pts = 0;
  const std::vector<Stamp> out = decode(v);
  ASSERT_EQ(out.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(out[i].pts, v[i].pts) << i;
}

// A video stream that stops while the audio runs on holds the other streams back for a bounded
// number of packets only.
TEST(DecodeTimes, HoldingIsBounded) {
  std::vector<Stamp> v = pictures_clip(10);
  for (int64_t k = 0, t = v.back().dts + 2880; k < 10000; ++k, t += 2880)
    v.push_back({1, t, t, 2880});
  size_t held = 0;
  EXPECT_EQ(changed(v, decode(v, &held)), std::vector<size_t>{});
  EXPECT_LE(held, DecodeTimes::kMaxHeld + 1);
}

// --- Files through qvshrink ---

const std::string kShrink = QVSHRINK_BINARY;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string f; std::getline(in, f, sep);) v.push_back(f);
  return v;
}

// "pts,dts" of every packet, by stream kind and number among its kind ("video0", "audio1"), as
// ffprobe reads them.
using Timestamps = std::map<std::string, std::vector<std::string>>;
Timestamps timestamps(const std::string& path) {
  const RunResult r =
      run_process({find_program("ffprobe"), "-v", "error", "-show_entries",
                   "stream=index,codec_type:packet=stream_index,pts,dts", "-of", "csv", path});
  std::map<std::string, std::string> key;
  std::map<std::string, int> seen;
  for (const std::string& l : split(r.out, '\n')) {
    const std::vector<std::string> f = split(l, ',');
    if (f.size() >= 3 && f[0] == "stream" && !key.count(f[1]))
      key[f[1]] = f[2] + std::to_string(seen[f[2]]++);
  }
  Timestamps t;
  for (const std::string& l : split(r.out, '\n')) {
    const std::vector<std::string> f = split(l, ',');
    if (f.size() >= 4 && f[0] == "packet") t[key[f[1]]].push_back(f[2] + "," + f[3]);
  }
  return t;
}

// Packets of b whose timestamps differ from a's, as "stream #index: a -> b" lines (packet counts
// too), at most `most` of them.
std::string differences(const Timestamps& a, const Timestamps& b, size_t* count, size_t most = 5) {
  std::string d;
  *count = 0;
  for (const auto& [key, list] : a) {
    const auto it = b.find(key);
    const std::vector<std::string> other = it == b.end() ? std::vector<std::string>{} : it->second;
    if (other.size() != list.size()) {
      d += key + ": " + std::to_string(list.size()) + " -> " + std::to_string(other.size()) +
           " packets\n";
      ++*count;
    }
    for (size_t i = 0; i < std::min(list.size(), other.size()); ++i) {
      if (list[i] == other[i]) continue;
      if (++*count <= most)
        d += key + " #" + std::to_string(i) + ": " + list[i] + " -> " + other[i] + "\n";
    }
  }
  if (b.size() != a.size()) d += "stream kinds differ\n", ++*count;
  return d;
}

class ShrinkTimestamps : public ShrinkFixtureTest {
 protected:
  ShrinkTimestamps() : ShrinkFixtureTest("make_timestamps.sh", {"ffmpeg", "ffprobe", "python3"}) {}
  // qvshrink at factor 1.5 into a file of the same extension; its path.
  std::string shrink(const std::string& name, std::vector<std::string> extra = {}) {
    const std::string out = tmp_ + "/out" + std::filesystem::path(name).extension().string();
    std::vector<std::string> args = {kShrink,           "-q", "-y", "-f", "1.5", "-i",
                                     dir_ + "/" + name, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_process(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
};

// One AC-3 PTS of a VOB and one MP2 PTS of a transport stream with bit 32 flipped (13 hours off):
// the output has the clean file's timestamps on every packet of every stream, the values the
// demuxer derived from the wild one included.
TEST_F(ShrinkTimestamps, OneWildValueStaysOneValue) {
  for (const auto& [wild, clean] :
       {std::pair{"wild_ac3.vob", "clean.vob"}, {"wild_mp2.ts", "clean.ts"}}) {
    SCOPED_TRACE(wild);
    const Timestamps want = timestamps(dir_ + "/" + clean);
    size_t damaged = 0, moved = 0;
    differences(want, timestamps(dir_ + "/" + wild), &damaged);
    EXPECT_GE(damaged, 1u);
    EXPECT_LE(damaged, 5u);
    // A VOB with NAV packs written as a DVD VOB keeps its packs as they are, the damaged one
    // too; through FFmpeg's program-stream muxer (-F vob) the wild value is mended.
    const bool vob = std::string(wild).ends_with(".vob");
    const std::string d =
        differences(want,
                    timestamps(shrink(wild, vob ? std::vector<std::string>{"-F", "vob"}
                                                : std::vector<std::string>{})),
                    &moved);
    EXPECT_EQ(moved, 0u) << d;
    std::printf("[ shrink   ] %s: %zu packets damaged, %zu moved in the output\n", wild, damaged,
                moved);
    if (vob) {
      size_t changed = 0;
      const std::string same =
          differences(timestamps(dir_ + "/" + wild), timestamps(shrink(wild)), &changed);
      EXPECT_EQ(changed, 0u) << "the DVD packer changed timestamps: " << same;
    }
  }
}

// pts of the first video stream's packets in microseconds, in decode order, as ffprobe reads them.
std::vector<long long> picture_pts(const std::string& path) {
  const RunResult r = run_process({find_program("ffprobe"), "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
  std::vector<long long> v;
  for (const std::string& l : split(r.out, '\n')) {
    if (!l.empty()) v.push_back(std::llround(std::atof(l.c_str()) * 1e6));
  }
  return v;
}

// What `ffmpeg -i FILE -f null -` prints at error level: the decoder's messages, and its null
// muxer's where the timestamps are out of order.
std::vector<std::string> decoder_messages(const std::string& path) {
  const RunResult r = run_process({find_program("ffmpeg"), "-nostdin", "-v", "error", "-threads",
                                   "1", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return split(r.err, '\n');
}

// Video with B pictures whose P or B picture lost its picture start code, in Matroska (which
// stores pts only: the demuxer's dts for that picture is its pts, out of order) and in a
// transport stream (a B picture's dts is the demuxer's): every picture keeps its pts, the output
// decodes with no more messages than the input, and so do the undamaged clips. A Matroska input
// written as a transport stream moves as a whole (its first dts lies below 0).
TEST_F(ShrinkTimestamps, PicturesKeepTheirPtsAfterADamagedPicture) {
  struct Case {
    const char* input;
    const char* output;  // extension
    bool moves;
  };
  const Case cases[] = {
      {"pictures.mkv", ".mkv", false}, {"lost_p.mkv", ".mkv", false}, {"lost_b.mkv", ".mkv", false},
      {"lost_p.mkv", ".ts", true},     {"pictures.ts", ".ts", false}, {"lost_p.ts", ".ts", false},
      {"lost_b.ts", ".ts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    const std::string in = fx(c.input), out = tmp_ + "/out" + c.output;
    const RunResult r = run_process({kShrink, "-q", "-y", "-f", "1.5", "-i", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<long long> want = picture_pts(in);
    std::vector<long long> got = picture_pts(out);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(want.size(), 20u);
    const long long moved = c.moves ? got[0] - want[0] : 0;
    for (long long& p : got) p -= moved;
    EXPECT_EQ(got, want);
    const std::vector<std::string> before = decoder_messages(in), after = decoder_messages(out);
    EXPECT_LE(after.size(), before.size()) << testing::PrintToString(after);
  }
}

// A DVD VOB, a later part of a title that continues the clock at 1,269.27 s, a program stream
// that starts below the dvd muxer's preload, and a transport stream whose clock wraps past 2^33
// 1.3 s in: every packet keeps its pts and dts, and the streams keep their order.
TEST_F(ShrinkTimestamps, TheStartStaysWhereItWas) {
  for (const char* name : {"clean.vob", "part2.vob", "mplex_dvd.vob", "wraps.ts"}) {
    SCOPED_TRACE(name);
    const std::string in = dir_ + "/" + name, out = shrink(name);
    size_t moved = 0;
    const std::string d = differences(timestamps(in), timestamps(out), &moved);
    EXPECT_EQ(moved, 0u) << d;
    const std::string order = "stream=index,codec_type,codec_name";
    const RunResult a = run_process({find_program("ffprobe"), "-v", "error", "-show_entries", order,
                                     "-of", "csv", in}),
                    b = run_process({find_program("ffprobe"), "-v", "error", "-show_entries", order,
                                     "-of", "csv", out});
    EXPECT_EQ(b.out, a.out);
  }
}

// The clock moved on its way out of the muxer, in pieces of any size, is the clock that the
// fixture script moved by its own reading of the same headers.
TEST_F(ShrinkTimestamps, PackTimesMovesTheClockAsTheFixtureScriptDoes) {
  const std::string clean = read_file(dir_ + "/clean.vob"), later = read_file(dir_ + "/part2.vob");
  ASSERT_FALSE(clean.empty());
  std::mt19937 rng(7);
  std::printf("[ shrink   ] seed 7\n");
  PackTimes t(114189300);  // 1,268.77 s
  std::string out;
  for (size_t at = 0; at < clean.size();) {
    const size_t n = std::min<size_t>(clean.size() - at, rng() % 5000);
    t.shift(reinterpret_cast<const uint8_t*>(clean.data()) + at, n, &out);
    at += n;
  }
  t.finish(&out);
  EXPECT_TRUE(out == later) << "the moved stream differs";
}

// Pack stuffing that comes in the next piece is passed over as it is when it comes in one piece
// with its header, whatever its bytes (here a start code prefix and a pack start code after it).
TEST(PackTimes, PackStuffingInTheNextPieceIsPassedOver) {
  const uint8_t pack[] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01,
                          0x01, 0x89, 0xC3, 0xFB, 0x00, 0x00, 0x01, 0xBA, 0x44, 0x00,
                          0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8, 0xAB};
  auto moved = [&](size_t first_piece) {
    PackTimes t(90000);
    std::string out;
    t.shift(pack, first_piece, &out);
    t.shift(pack + first_piece, sizeof pack - first_piece, &out);
    t.finish(&out);
    return out;
  };
  const std::string whole = moved(sizeof pack);
  ASSERT_EQ(whole.size(), sizeof pack);
  EXPECT_EQ(whole.substr(14), std::string(reinterpret_cast<const char*>(pack) + 14, 15))
      << "the stuffing was read as a pack header";
  for (size_t cut = 1; cut < sizeof pack; ++cut) EXPECT_EQ(moved(cut), whole) << "cut at " << cut;
}

// Where the muxer cannot start at the input's first dts (a program stream needs its preload before
// it, and Matroska starts at 0), the whole file moves by one constant, and the message says so.
TEST_F(ShrinkTimestamps, AStartTheMuxerCannotKeepMovesEverythingAndIsSaid) {
  std::string error;
  const std::string in = shrink_fixture_dir("make_containers.sh", &error) + "/clip.mkv";
  ASSERT_TRUE(error.empty()) << error;
  const std::string out = tmp_ + "/out.vob";
  const RunResult r = run_process({kShrink, "-q", "-f", "1.5", "-i", in, "-o", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[qvshrink] Timestamps moved by +0.535000 s: the vob muxer needs 0.5 s before the "
            "first dts\n");
  const Timestamps a = timestamps(in), b = timestamps(out);
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [key, list] : a) {
    SCOPED_TRACE(key);
    ASSERT_EQ(b.at(key).size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const std::vector<std::string> x = split(list[i], ','), y = split(b.at(key)[i], ',');
      for (size_t f = 0; f < 2; ++f) {
        if (x[f] == "N/A") continue;  // the muxer may give what the input left out
        // FFmpeg's program-stream muxer leaves out the timestamps of a picture that begins in the
        // last bytes of a PES packet (where that happens depends on the fixture's bytes).
        if (y[f] == "N/A" && key.rfind("video", 0) == 0) continue;
        EXPECT_EQ(std::atoll(y[f].c_str()), std::atoll(x[f].c_str()) * 90 + 48150) << i;
      }
    }
  }
}

// For each AC-3 PES packet of a program stream (private_stream_1, sub-streams 0x80..0x87) with a
// PTS and a first access unit (its pointer, DVD-Video's private stream header), the PTS less the
// one the frame it points at has: frames of one size, 2,880 ticks apart from the first such packet.
std::vector<long long> ac3_pes_errors(const std::string& file) {
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  const size_t size = file.size();
  std::vector<std::pair<long long, long long>> marks;  // PTS, stream offset of the frame
  long long es = 0;
  for (size_t at = 0; at + 9 < size;) {
    if (b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1) {
      ++at;
      continue;
    }
    const uint8_t id = b[at + 3];
    if (id == 0xBA) {
      at += 14 + (b[at + 13] & 7);
      continue;
    }
    if (id <= 0xB9) {
      at += 4;
      continue;
    }
    const size_t end = at + 6 + (size_t(b[at + 4]) << 8 | b[at + 5]);
    if (id == 0xBD && end <= size && at + 9 + b[at + 8] + 4 <= end) {
      const uint8_t* pl = b + at + 9 + b[at + 8];
      if ((pl[0] & 0xF8) == 0x80) {
        const size_t pointer = size_t(pl[2]) << 8 | pl[3];
        if ((b[at + 7] >> 6) >= 2 && pointer != 0) {
          const uint8_t* t = b + at + 9;
          const long long pts = (long long)(t[0] >> 1 & 7) << 30 | (long long)t[1] << 22 |
                                (long long)(t[2] >> 1) << 15 | (long long)t[3] << 7 | t[4] >> 1;
          marks.push_back({pts, es + (long long)pointer - 1});
        }
        es += static_cast<long long>(b + end - pl) - 4;
      }
    }
    at = end;
  }
  std::vector<long long> errors;
  if (marks.size() < 2) return errors;
  const auto [pts0, off0] = marks[0];
  const long long frames = (marks[1].first - pts0 + 1440) / 2880;
  const long long frame_size = frames > 0 ? (marks[1].second - off0) / frames : 1;
  for (const auto& [pts, off] : marks) {
    const long long k = (off - off0 + frame_size / 2) / frame_size;
    errors.push_back(pts - (pts0 + k * 2880));
  }
  return errors;
}

// An AC-3 frame whose first bytes end a PES packet: the demuxer gives it the next packet's PTS and
// repeats that on the next frame. Every AC-3 PES packet of the output carries the PTS of the frame
// it starts, as the input's did, not one frame later (and not the tick later of a dts made to
// increase).
TEST_F(ShrinkTimestamps, AFrameSplitAcrossPesPacketsKeepsItsTimestamp) {
  const std::string in = dir_ + "/split_ac3.vob";
  const Timestamps t = timestamps(in);
  ASSERT_EQ(t.at("audio0").at(11), t.at("audio0").at(12)) << "the fixture no longer shows it";
  const std::vector<long long> want = ac3_pes_errors(read_file(in));
  ASSERT_GT(want.size(), 50u);
  EXPECT_EQ(want, std::vector<long long>(want.size(), 0));
  for (const char* f : {"1.25", "1.5"}) {
    SCOPED_TRACE(f);
    const std::string out = tmp_ + "/out.vob";
    const RunResult r = run_process({kShrink, "-q", "-y", "-f", f, "-i", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ac3_pes_errors(read_file(out)), want);
    // By ffprobe's reading, frame 11 has its own time now; nothing else moved.
    size_t moved = 0;
    differences(t, timestamps(out), &moved);
    EXPECT_EQ(moved, 1u);
  }
}

}  // namespace
}  // namespace qvslim
