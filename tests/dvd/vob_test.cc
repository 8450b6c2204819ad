// qvshrink on a VOB with NAV packs (a title VOB of a dvdauthor disc, tests/dvd/make_disc.sh): the
// output keeps the DVD structure, checked with the suite's own pack reader, libdvdread's NAV
// reader, ffprobe/ffmpeg and qvslim; scrambled input is refused. Also the packer's pieces.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dvd/dvd_check.h"
#include "dvd/dvd_fixture.h"
#include "dvd/mpeg_pack.h"
#include "dvd/vob_pass.h"
#include "dvd/vobu_video.h"
#include "support/media.h"
#include "support/process.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;
const std::string kSlim = QVSLIM_BINARY;

std::string disc(std::string* error) {
  return dvd_fixtures("make_disc.sh", error);
}

class DvdVob : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"ffmpeg", "ffprobe", "dvdauthor", "spumux"}) {
      if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    std::string error;
    dir_ = disc(&error);
    ASSERT_FALSE(dir_.empty()) << error;
    vts_ = dir_ + "/disc/VIDEO_TS/VTS_01_1.VOB";
    tmp_ = make_temp_dir();
  }
  std::string dir_, vts_, tmp_;
};

RunResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), find_program(name));
  return run_process(args);
}

std::string frame_times(const std::string& path) {
  return tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts",
                          "-of", "csv=p=0", path})
      .out;
}

// The title VOB of the first title set: two VOBs (the second's timestamps restart at 20 s), two
// audio streams, subtitles 0x20 and 0x21, several cells.
TEST_F(DvdVob, KeepsPacksNavFieldsAndTimestamps) {
  const std::vector<TestPack> in = read_test_packs({vts_});
  // The oracle's reading of the reference picture ends agrees with dvdauthor's.
  EXPECT_EQ(check_reference_ends(in), "");
  const std::string in_times = frame_times(vts_);
  ASSERT_GT(in_times.size(), 100u);
  for (const char* factor : {"1", "1.6", "8"}) {
    SCOPED_TRACE(factor);
    const std::string out_path = tmp_ + "/out.vob";
    const RunResult r =
        run_process({kShrink, "-q", "-y", "-f", factor, "-i", vts_, "-o", out_path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TestPack> out = read_test_packs({out_path});
    EXPECT_LT(out.size(), in.size());
    EXPECT_EQ(check_packs(in, out), "");
    EXPECT_EQ(check_video_scrs(in, out), "");
    EXPECT_EQ(check_nav_fields(in, out, 0), "");

    // The video is qvslim's for the demuxed stream, and decodes to the input's pictures at the
    // input's times.
    const RunResult slim =
        run_process({kSlim, "-f", factor, "-b", "1"}, RunOptions{video_of(in), nullptr, 0, 0, 300});
    ASSERT_EQ(slim.status, 0);
    EXPECT_TRUE(slim.out == video_of(out)) << "video differs from qvslim's";
    EXPECT_EQ(frame_times(out_path), in_times);
    const RunResult dec = tool(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", out_path, "-map", "0:v", "-f", "null", "-"});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.err, "");
  }
}

// A rip with a damaged sector (zeroed, as a rescue copy leaves an unreadable one, or with one bit
// flipped) at each kind of pack: the damaged pack is copied as it is in its place and named in a
// message, the rest keeps its DVD structure (a damaged NAV pack's VOBU keeps its place), and the
// video is qvslim's for the stream the good packs carry.
TEST_F(DvdVob, DamagedPackIsCopiedInPlace) {
  const std::string data = read_file(vts_);
  const std::vector<TestPack> clean = read_test_packs({vts_});
  size_t second_nav = 1, third_nav;
  while (!clean[second_nav].nav) ++second_nav;
  for (third_nav = second_nav + 1; !clean[third_nav].nav;) ++third_nav;
  // The first pack of a stream after the second NAV pack.
  const auto first_of = [&](uint8_t id, uint8_t sub) {
    size_t s = second_nav + 1;
    while (s < clean.size() && !(clean[s].id == id && clean[s].sub == sub)) ++s;
    return s;
  };
  struct Where {
    const char* name;
    std::vector<size_t> sectors;
  };
  std::vector<size_t> run;  // as a rescue copy leaves a bad block: 16 sectors across a NAV pack
  for (size_t s = third_nav - 8; s < third_nav + 8; ++s) run.push_back(s);
  const Where wheres[] = {
      {"first NAV", {0}},
      {"NAV", {second_nav}},
      {"two NAVs in a row", {second_nav, third_nav}},
      {"video", {first_of(0xe0, 0)}},
      {"AC-3", {first_of(0xbd, 0x80)}},
      {"subpicture", {first_of(0xbd, 0x20)}},
      {"16 in a row", run},
  };
  struct Damage {
    const char* name;
    void (*apply)(std::string* pack);
  };
  const Damage damages[] = {
      {"zeroed", [](std::string* p) { p->assign(2048, '\0'); }},
      // The length of the first packet after the pack header: it crosses the pack's end.
      {"bit flipped", [](std::string* p) { (*p)[18] = char((*p)[18] ^ 0x08); }},
  };
  const std::string in = tmp_ + "/damaged.vob", out = tmp_ + "/out.vob";
  for (const Where& w : wheres) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(d.name) + " " + w.name + " at sector " +
                   std::to_string(w.sectors[0]));
      std::string bad = data;
      std::vector<std::string> packs;
      for (size_t s : w.sectors) {
        ASSERT_LT(s, clean.size());
        packs.push_back(data.substr(s * 2048, 2048));
        d.apply(&packs.back());
        bad.replace(s * 2048, 2048, packs.back());
      }
      write_file(in, bad);
      const RunResult r = run_process({kShrink, "-q", "-y", "-f", "1.6", "-i", in, "-o", out});
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<TestPack> pin = read_test_packs({in}), pout = read_test_packs({out});
      EXPECT_LT(pout.size(), pin.size());
      // The first eight are named, the rest counted.
      for (size_t k = 0; k < w.sectors.size(); ++k) {
        const std::string name = "sector " + std::to_string(w.sectors[k]) + " ";
        EXPECT_EQ(r.err.find(name) != std::string::npos, k < 8) << r.err;
        pin[w.sectors[k]].nav_lost = clean[w.sectors[k]].nav;
      }
      if (w.sectors.size() > 8) {
        EXPECT_NE(r.err.find(": 8 more sectors are no MPEG-2 packs: copied as they are"),
                  std::string::npos)
            << r.err;
      }
      // The damaged packs, in their order: a NAV pack's is the output's there too.
      size_t copies = 0;
      for (TestPack& p : pout) {
        if (copies == packs.size() || p.raw != packs[copies]) continue;
        p.nav_lost = clean[w.sectors[copies++]].nav;
      }
      EXPECT_EQ(copies, w.sectors.size());
      EXPECT_EQ(check_packs(pin, pout), "");
      EXPECT_EQ(check_video_scrs(pin, pout), "");
      EXPECT_EQ(check_nav_fields(pin, pout, 0), "");
      const RunResult slim = run_process({kSlim, "-f", "1.6", "-b", "1"},
                                         RunOptions{video_of(pin), nullptr, 0, 0, 300});
      ASSERT_EQ(slim.status, 0);
      EXPECT_TRUE(slim.out == video_of(pout)) << "video differs from qvslim's";
    }
  }
}

// Seeded random damage, as rips have it: one sector zeroed or one bit flipped, anywhere in the
// VOB. The output keeps the DVD structure around it (checked as above), or the damage made a NAV
// field that cannot be rewritten (a pointer to no VOBU or pack, angles, scrambling), and it is
// refused with a message; never a fault. The seed is printed; --gtest_random_seed gives another.
TEST_F(DvdVob, RandomDamageKeepsTheStructureOrIsRefused) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  const std::string data = read_file(vts_);
  const std::vector<TestPack> clean = read_test_packs({vts_});
  const std::string in = tmp_ + "/damaged.vob", out = tmp_ + "/out.vob";
  int kept = 0;
  for (int round = 0; round < 24; ++round) {
    const size_t sector = rng() % clean.size();
    std::string bad = data;
    std::string what;
    if (rng() % 2 == 0) {
      bad.replace(sector * 2048, 2048, 2048, '\0');
      what = "zeroed";
    } else {
      // Not bytes 4 to 13 (SCR, program_mux_rate): a damaged SCR of the input is kept, and the
      // SCR checks would find it.
      const size_t at = sector * 2048 + (14 + rng() % 2038) % 2048;
      const int bit = int(rng() % 8);
      bad[at] = char(bad[at] ^ (1 << bit));
      what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at % 2048);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": sector " + std::to_string(sector) + " " +
                 what);
    write_file(in, bad);
    const RunResult r = run_process({kShrink, "-q", "-y", "-f", "1.6", "-i", in, "-o", out});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    if (r.status == 1) {
      EXPECT_TRUE(r.err.find("of the NAV pack at input sector") != std::string::npos ||
                  r.err.find("scrambled") != std::string::npos ||
                  r.err.find("angles") != std::string::npos)
          << r.err;
      continue;
    }
    ++kept;
    std::vector<TestPack> pin = read_test_packs({in}), pout = read_test_packs({out});
    const std::string damaged = bad.substr(sector * 2048, 2048);
    if (clean[sector].nav && !pin[sector].nav) {
      pin[sector].nav_lost = true;
      for (TestPack& p : pout) p.nav_lost = p.raw == damaged;
    }
    EXPECT_EQ(check_packs(pin, pout), "");
    EXPECT_EQ(check_video_scrs(pin, pout), "");
    // A NAV pack damaged in its own fields (a search pointer sent past the file's end, which
    // becomes "none") is the one VOBU the check may find.
    const std::string nav = check_nav_fields(pin, pout, 0);
    if (pin[sector].nav && !nav.empty()) {
      size_t vobu = 0;
      for (size_t i = 0; i < sector; ++i) vobu += pin[i].nav || pin[i].nav_lost;
      EXPECT_EQ(nav.rfind("VOBU " + std::to_string(vobu) + ": ", 0), 0u) << nav;
    } else {
      EXPECT_EQ(nav, "");
    }
    const RunResult slim =
        run_process({kSlim, "-f", "1.6", "-b", "1"}, RunOptions{video_of(pin), nullptr, 0, 0, 300});
    ASSERT_EQ(slim.status, 0);
    EXPECT_TRUE(slim.out == video_of(pout)) << "video differs from qvslim's";
  }
  std::printf("%d of 24 kept their structure\n", kept);
}

// A VOB cut inside a pack (an interrupted copy) loses the partial pack, with a message, in every
// output format: the output is that of the VOB cut at the pack before. (A transport stream takes
// no DVD subpictures: they are left out there.)
TEST_F(DvdVob, PartialPackAtTheEndIsDropped) {
  const std::string data = read_file(vts_);
  const size_t whole = 1500 * 2048;
  const std::string cut = tmp_ + "/cut.vob", packs = tmp_ + "/packs.vob";
  write_file(cut, data.substr(0, whole + 1000));
  write_file(packs, data.substr(0, whole));
  for (const char* ext : {"vob", "mpg", "ts", "mkv"}) {
    SCOPED_TRACE(ext);
    const std::string out = tmp_ + "/out." + ext, expected = tmp_ + "/expected." + ext;
    std::vector<std::string> args = {kShrink, "-q", "-f", "1.6"};
    if (std::string(ext) == "ts") args.insert(args.end(), {"-map", "-0:s"});
    std::vector<std::string> cut_args = args, packs_args = args;
    cut_args.insert(cut_args.end(), {"-i", cut, "-o", out});
    packs_args.insert(packs_args.end(), {"-i", packs, "-o", expected});
    const RunResult r = run_process(cut_args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cut.vob ends in the middle of a 2048-byte pack (an interrupted copy?): "
                         "its last 1000 bytes are dropped"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(run_process(packs_args).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(expected));
  }
}

// What the packer refuses, each with status 1, a message naming it, and no output: a scrambled
// video packet (also behind a zeroed sector), angles (PCI nsml_agl_dsta), an interleaved unit (DSI
// sml_pbi category ILVU).
TEST_F(DvdVob, RefusesScramblingAnglesAndInterleaving) {
  const std::string data = read_file(vts_);
  size_t video = 2048;  // the first video pack after the first NAV pack
  while (data.compare(video + 14, 4, std::string("\0\0\1\xe0", 4)) != 0) video += 2048;
  // The second NAV pack (PCI private_stream_2 behind the pack and system headers).
  const std::string pci("\0\0\1\xbf", 4);
  size_t nav = 2048;
  while (nav + 2048 <= data.size() && data.compare(nav + 38, 4, pci) != 0) nav += 2048;
  ASSERT_LT(nav + 2048, data.size()) << "no second NAV pack";
  struct Case {
    const char* name;
    size_t at;
    uint8_t bits;
    const char* message;
    size_t zeroed = std::string::npos;  // a sector zeroed as well
  };
  const Case cases[] = {
      {"scrambled", video + 14 + 6, 0x10, "scrambled"},
      {"scrambled after a zeroed sector", nav + 2048 * 8 + 14 + 6, 0x10, "scrambled", video / 2048},
      {"angle", nav + 0x2d + 60 + 3, 0x01, "angles"},
      {"interleaved", nav + 0x407 + 32, 0x40, "interleaved"},
  };
  const std::string out = tmp_ + "/out.vob";
  for (const Case& c : cases) {
    for (const char* f : {"-f", "-s"}) {
      SCOPED_TRACE(std::string(c.name) + " " + f);
      std::string bad = data;
      bad[c.at] = char(bad[c.at] | c.bits);
      if (c.zeroed != std::string::npos) bad.replace(c.zeroed * 2048, 2048, 2048, '\0');
      const std::string in = tmp_ + "/" + c.name + ".vob";
      write_file(in, bad);
      const RunResult r =
          run_process({kShrink, f, std::string(f) == "-f" ? "2" : "3M", "-i", in, "-o", out});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(file_exists(out));
    }
  }
}

// A VOB cut from a longer title set (as VTS_nn_1.VOB is of a long film): pointers past its end
// become "none", every other one is kept.
TEST_F(DvdVob, PointersBeyondTheFileBecomeNone) {
  const std::vector<TestPack> whole = read_test_packs({vts_});
  size_t cut = 0, navs = 0;
  for (size_t i = 0; i < whole.size() && navs < 4; ++i) {
    if (whole[i].nav && ++navs == 4) cut = i;
  }
  ASSERT_GT(cut, 0u);
  const std::string in = tmp_ + "/cut.vob", out = tmp_ + "/out.vob";
  write_file(in, read_file(vts_).substr(0, cut * 2048));
  const RunResult r = run_process({kShrink, "-q", "-f", "2", "-i", in, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<TestPack> pin = read_test_packs({in}), pout = read_test_packs({out});
  EXPECT_EQ(check_packs(pin, pout), "");
  EXPECT_NE(check_nav_fields(pin, pout, 0), "");  // the last VOBU's next_vobu is gone
  // The last VOBU's forward pointers (next_video, next_vobu) say "none", its flags kept.
  size_t last = pout.size() - 1;
  while (!pout[last].nav) --last;
  const std::string& dsi = pout[last].raw;
  const auto entry = [&](int k) {
    const size_t at = 0x407 + 234 + 4 * k;
    return uint32_t(uint8_t(dsi[at])) << 24 | uint32_t(uint8_t(dsi[at + 1])) << 16 |
           uint32_t(uint8_t(dsi[at + 2])) << 8 | uint8_t(dsi[at + 3]);
  };
  EXPECT_EQ(entry(20) & 0x3fffffff, 0x3fffffffu);
  EXPECT_EQ(entry(0) & 0x3fffffff, 0x3fffffffu);
}

// Cutting a VOBU's video into packs: every timed picture start lies in the pack that carries its
// timestamps, no pack holds more than fits, and the packs cover the video in order.
TEST(DvdPacker, PlansPacksAroundTimedPictures) {
  const size_t plain = video_pack_capacity(0), pts = video_pack_capacity(2);
  struct Case {
    size_t n;
    std::vector<TimedStart> starts;
    size_t packs;
  };
  const Case cases[] = {
      {0, {}, 0},
      {plain, {}, 1},
      {plain + 1, {}, 2},
      {5000, {{0, 3}}, 3},
      {3000, {{0, 3}, {100, 3}}, 3},               // the second start opens a pack of its own
      {3000, {{0, 2}, {pts, 2}}, 2},               // just past the first pack's payload
      {3000, {{0, 2}, {pts + 2, 3}}, 2},           // fits without timestamps only: its own pack
      {10000, {{0, 3}, {4000, 2}, {4001, 2}}, 5},  // a short pack ends where the next begins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<VideoPackPlan> plan = plan_video_packs(c.n, c.starts);
    EXPECT_EQ(plan.size(), c.packs);
    size_t at = 0;
    std::vector<bool> placed(c.starts.size(), false);
    for (const VideoPackPlan& p : plan) {
      EXPECT_EQ(p.begin, at);
      EXPECT_GT(p.end, p.begin);
      const int flags = p.timed >= 0 ? c.starts[p.timed].pts_dts_flags : 0;
      EXPECT_LE(p.end - p.begin, video_pack_capacity(flags));
      if (p.timed >= 0) {
        const size_t s = c.starts[p.timed].offset;
        EXPECT_TRUE(s >= p.begin && s < p.end);
        placed[p.timed] = true;
      }
      at = p.end;
    }
    EXPECT_EQ(at, c.n);
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_TRUE(placed[i]) << i;
    }
  }
}

// A written video pack reads back with its SCR, timestamps and payload; damaged packs are
// refused and scrambled ones flagged.
TEST(DvdPacker, VideoPackRoundTripAndRefusals) {
  uint8_t header[14] = {0, 0, 1, 0xba, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xc3, 0xf8};
  const uint8_t ts[10] = {0x31, 0, 3, 0x5f, 0x91, 0x11, 0, 3, 0x3f, 0x81};
  std::string payload(3000, '\x42');
  for (int flags : {0, 2, 3}) {
    for (size_t n : {size_t(1), size_t(1000), video_pack_capacity(flags) - 5,
                     video_pack_capacity(flags) - 6, video_pack_capacity(flags)}) {
      SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(n));
      uint8_t pack[2048];
      write_video_pack(pack, header, 0x81, flags, ts,
                       reinterpret_cast<const uint8_t*>(payload.data()), n);
      PackInfo info;
      std::string why;
      ASSERT_TRUE(read_pack(pack, &info, &why)) << why;
      EXPECT_EQ(info.kind, PackKind::kVideo);
      EXPECT_EQ(info.scr, pack_scr(header));
      ASSERT_EQ(info.video.size(), 1u);
      EXPECT_EQ(info.video[0].size, n);
      EXPECT_EQ(info.video[0].pts_dts_flags, flags);
      EXPECT_EQ(std::memcmp(info.video[0].ts, ts, flags == 3 ? 10 : flags == 2 ? 5 : 0), 0);
      EXPECT_FALSE(info.scrambled);
    }
  }
  uint8_t pack[2048];
  write_video_pack(pack, header, 0x81, 2, ts, reinterpret_cast<const uint8_t*>(payload.data()),
                   100);
  struct Damage {
    size_t at;
    uint8_t value;
    bool refused;
  };
  const Damage damages[] = {
      {3, 0xbb, true},    // no pack header
      {4, 0x24, true},    // MPEG-1 pack header
      {18, 0x08, true},   // PES length past the pack's end
      {20, 0x0f, true},   // MPEG-1 PES header
      {17, 0xe1, true},   // a second video stream
      {20, 0x91, false},  // PES_scrambling_control 01: read, and flagged
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.at);
    uint8_t bad[2048];
    std::memcpy(bad, pack, sizeof bad);
    bad[d.at] = d.value;
    PackInfo info;
    std::string why;
    EXPECT_EQ(read_pack(bad, &info, &why), !d.refused) << why;
    if (!d.refused) {
      EXPECT_TRUE(info.scrambled);
    }
  }
}

// Title VOBs split into parts of at most max_sectors (1 GiB in folder mode): parts fill in
// order, and a sector rewritten after its part was written lands in that part.
TEST(DvdPacker, SinkSplitsIntoPartsAndPatchesThem) {
  const std::string dir = make_temp_dir();
  for (const uint64_t sectors : {uint64_t(1), uint64_t(6), uint64_t(7), uint64_t(600)}) {
    SCOPED_TRACE(sectors);
    std::vector<std::string> names;
    {
      SectorSink sink(
          [&](int part) {
            names.push_back(dir + "/" + std::to_string(sectors) + "_" + std::to_string(part));
            return ::open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          },
          3);
      std::string error;
      uint8_t pack[2048];
      for (uint64_t i = 0; i < sectors; ++i) {
        std::memset(pack, int(i & 0x7f), sizeof pack);
        ASSERT_TRUE(sink.write(pack, &error)) << error;
      }
      for (uint64_t i = 0; i < sectors; i += 2) {
        std::memset(pack, int(0x80 | (i & 0x7f)), sizeof pack);
        ASSERT_TRUE(sink.patch(i, pack, &error)) << error;
      }
      ASSERT_TRUE(sink.flush(&error)) << error;
      EXPECT_EQ(sink.sectors(), sectors);
    }
    ASSERT_EQ(names.size(), (sectors + 2) / 3);
    std::string all;
    for (size_t p = 0; p < names.size(); ++p) {
      const std::string part = read_file(names[p]);
      EXPECT_EQ(part.size(), std::min<uint64_t>(3, sectors - 3 * p) * 2048);
      all += part;
    }
    for (uint64_t i = 0; i < sectors; ++i) {
      const uint8_t want = uint8_t((i % 2 == 0 ? 0x80 : 0) | (i & 0x7f));
      EXPECT_EQ(uint8_t(all[i * 2048]), want) << i;
      EXPECT_EQ(uint8_t(all[i * 2048 + 2047]), want) << i;
    }
  }
}

}  // namespace
}  // namespace qvslim
