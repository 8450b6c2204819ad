// qvshrink's folder mode on the dvdauthor disc of tests/dvd/make_disc.sh: the output folder read
// with lsdvd and libdvdread (IFOs) and the suite's own pack reader (VOBs) against the input; the
// folders it refuses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>
}

#include "dvd/dvd_check.h"
#include "dvd/dvd_fixture.h"
#include "dvd/ifo.h"
#include "dvd/menu_ifo.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;

std::string disc(std::string* error) {
  return dvd_fixtures("make_disc.sh", error);
}

RunResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), find_program(name));
  return run_process(args);
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) v.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](const std::string& s) { return s == "." || s == ".."; }),
          v.end());
  return v;
}

std::string two(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

std::vector<std::string> title_vobs(const std::string& video_ts, int vts) {
  std::vector<std::string> v;
  for (int k = 1; k <= 9; ++k) {
    const std::string f = video_ts + "/VTS_" + two(vts) + "_" + std::to_string(k) + ".VOB";
    if (size_of(f) > 0) v.push_back(f);
  }
  return v;
}

std::string lsdvd(const std::string& dir) {
  std::string out = tool("lsdvd", {"-x", dir}).out;
  return out;
}

// The VOBU (by index) that holds a sector of the title VOBs.
struct Vobus {
  std::vector<size_t> starts;
  size_t total = 0;
  // Index of the VOBU starting at s, or -1.
  int at_start(uint32_t s) const {
    auto it = std::lower_bound(starts.begin(), starts.end(), s);
    return it != starts.end() && *it == s ? int(it - starts.begin()) : -1;
  }
  int holding(uint32_t s) const {
    if (s >= total) return -1;
    return int(std::upper_bound(starts.begin(), starts.end(), s) - starts.begin()) - 1;
  }
  // Whether s is the last sector of a VOBU.
  bool is_last(uint32_t s) const { return s + 1 == total || at_start(s + 1) >= 0; }
};

Vobus vobus_of(const std::vector<TestPack>& packs) {
  Vobus v;
  for (size_t i = 0; i < packs.size(); ++i) {
    if (packs[i].nav || packs[i].nav_lost) v.starts.push_back(i);
  }
  v.total = packs.size();
  return v;
}

struct DvdCloser {
  void operator()(dvd_reader_t* d) const { DVDClose(d); }
};
struct IfoCloser {
  void operator()(ifo_handle_t* i) const { ifoClose(i); }
};
using Dvd = std::unique_ptr<dvd_reader_t, DvdCloser>;
using Ifo = std::unique_ptr<ifo_handle_t, IfoCloser>;

// Every sector address of one title set's IFO points at the VOBU (or VOBU end) of the output
// that the input's pointed at in the input.
std::string check_vts_ifo(const ifo_handle_t* in, const ifo_handle_t* out, const Vobus& vi,
                          const Vobus& vo) {
  const auto start = [&](uint32_t a, uint32_t b) {
    return vi.at_start(a) >= 0 && vi.at_start(a) == vo.at_start(b);
  };
  const auto last = [&](uint32_t a, uint32_t b) {
    return vi.holding(a) >= 0 && vi.holding(a) == vo.holding(b) && vo.is_last(b);
  };
  const pgcit_t* pi = in->vts_pgcit;
  const pgcit_t* po = out->vts_pgcit;
  if (pi->nr_of_pgci_srp != po->nr_of_pgci_srp) return "PGC count";
  for (int p = 0; p < pi->nr_of_pgci_srp; ++p) {
    const pgc_t* a = pi->pgci_srp[p].pgc;
    const pgc_t* b = po->pgci_srp[p].pgc;
    for (int c = 0; c < a->nr_of_cells; ++c) {
      const cell_playback_t& x = a->cell_playback[c];
      const cell_playback_t& y = b->cell_playback[c];
      const std::string at = "PGC " + std::to_string(p + 1) + " cell " + std::to_string(c + 1);
      if (!start(x.first_sector, y.first_sector)) return at + " first_sector";
      if (!start(x.last_vobu_start_sector, y.last_vobu_start_sector)) {
        return at + " last_vobu_start_sector";
      }
      if (!last(x.last_sector, y.last_sector)) return at + " last_sector";
      if (x.first_ilvu_end_sector != 0 && !last(x.first_ilvu_end_sector, y.first_ilvu_end_sector)) {
        return at + " first_ilvu_end_sector";
      }
    }
  }
  const size_t cells = (in->vts_c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
  for (size_t c = 0; c < cells; ++c) {
    const cell_adr_t& x = in->vts_c_adt->cell_adr_table[c];
    const cell_adr_t& y = out->vts_c_adt->cell_adr_table[c];
    if (!start(x.start_sector, y.start_sector) || !last(x.last_sector, y.last_sector)) {
      return "VTS_C_ADT entry " + std::to_string(c);
    }
  }
  const size_t n = (out->vts_vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
  if (n != vo.starts.size()) return "VTS_VOBU_ADMAP has " + std::to_string(n) + " entries";
  for (size_t i = 0; i < n; ++i) {
    if (out->vts_vobu_admap->vobu_start_sectors[i] != vo.starts[i]) return "VTS_VOBU_ADMAP";
  }
  if (in->vts_tmapt != nullptr) {
    for (int t = 0; t < in->vts_tmapt->nr_of_tmaps; ++t) {
      const vts_tmap_t& x = in->vts_tmapt->tmap[t];
      const vts_tmap_t& y = out->vts_tmapt->tmap[t];
      for (int e = 0; e < x.nr_of_entries; ++e) {
        if ((x.map_ent[e] & 0x80000000) != (y.map_ent[e] & 0x80000000) ||
            !start(x.map_ent[e] & 0x7fffffff, y.map_ent[e] & 0x7fffffff)) {
          return "VTS_TMAPT entry " + std::to_string(e);
        }
      }
    }
  }
  return "";
}

class DvdFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"ffmpeg", "ffprobe", "dvdauthor", "spumux", "lsdvd"}) {
      if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    std::string error;
    dir_ = disc(&error);
    ASSERT_FALSE(dir_.empty()) << error;
    in_ = dir_ + "/disc";
    tmp_ = make_temp_dir();
  }
  std::string dir_, in_, tmp_;
};

TEST_F(DvdFolder, WritesTheDiscWithEveryAddressRewritten) {
  const std::string out = tmp_ + "/out";
  // The folder holding VIDEO_TS, and VIDEO_TS itself, as the input.
  for (const std::string& input : {in_, in_ + "/VIDEO_TS"}) {
    SCOPED_TRACE(input);
    const RunResult r = run_process({kShrink, "-f", "1.7", "-i", input, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("VTS_01:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VTS_02:"), std::string::npos) << r.err;
    const std::string vi = in_ + "/VIDEO_TS", vo = out + "/VIDEO_TS";
    EXPECT_EQ(names_in(vi), names_in(vo));
    EXPECT_EQ(names_in(out), names_in(in_));  // AUDIO_TS too
    EXPECT_EQ(lsdvd(out), lsdvd(in_));
    EXPECT_EQ(read_file(vo + "/VIDEO_TS.VOB"), read_file(vi + "/VIDEO_TS.VOB"));

    Dvd dvd_in(DVDOpen(in_.c_str())), dvd_out(DVDOpen(out.c_str()));
    ASSERT_TRUE(dvd_in && dvd_out);
    Ifo vmg_in(ifoOpen(dvd_in.get(), 0)), vmg_out(ifoOpen(dvd_out.get(), 0));
    ASSERT_TRUE(vmg_in && vmg_out);
    EXPECT_EQ(vmg_out->vmgi_mat->vmg_last_sector, vmg_in->vmgi_mat->vmg_last_sector);
    // Title sets lie one after another behind the VMG.
    uint64_t at = (2 * size_of(vo + "/VIDEO_TS.IFO") + size_of(vo + "/VIDEO_TS.VOB")) / 2048;
    std::map<int, uint64_t> vts_start;
    const int sets = vmg_out->vmgi_mat->vmg_nr_of_title_sets;
    ASSERT_EQ(sets, 2);
    for (int n = 1; n <= sets; ++n) {
      SCOPED_TRACE(n);
      vts_start[n] = at;
      const std::string ifo = vo + "/VTS_" + two(n) + "_0.IFO";
      EXPECT_EQ(read_file(ifo), read_file(vo + "/VTS_" + two(n) + "_0.BUP"));
      const std::vector<std::string> vobs_in = title_vobs(vi, n), vobs_out = title_vobs(vo, n);
      uint64_t sectors = 2 * size_of(ifo) / 2048;
      for (const std::string& v : vobs_out) {
        EXPECT_EQ(size_of(v) % 2048, 0u);
        EXPECT_LE(size_of(v), uint64_t(1) << 30);
        sectors += size_of(v) / 2048;
      }
      at += sectors;
      Ifo a(ifoOpen(dvd_in.get(), n)), b(ifoOpen(dvd_out.get(), n));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->vtsi_mat->vts_last_sector + 1, sectors);
      EXPECT_EQ(b->vtsi_mat->vtstt_vobs, a->vtsi_mat->vtstt_vobs);
      const std::vector<TestPack> pin = read_test_packs(vobs_in), pout = read_test_packs(vobs_out);
      EXPECT_LT(pout.size(), pin.size());
      EXPECT_EQ(check_vts_ifo(a.get(), b.get(), vobus_of(pin), vobus_of(pout)), "");
      EXPECT_EQ(check_packs(pin, pout), "");
      EXPECT_EQ(check_nav_fields(pin, pout, 0), "");
    }
    for (int t = 0; t < vmg_out->tt_srpt->nr_of_srpts; ++t) {
      const title_info_t& ti = vmg_out->tt_srpt->title[t];
      EXPECT_EQ(ti.title_set_sector, vts_start[ti.title_set_nr]) << t;
      // The input's are laid out the same way.
      EXPECT_EQ(vmg_in->tt_srpt->title[t].title_set_nr, ti.title_set_nr);
    }
    tool("rm", {"-r", out});
  }
}

// A disc whose names are in lower case (video_ts/video_ts.ifo, as some mounted images show them)
// is read like the disc itself, and written in upper case, byte for byte the same.
TEST_F(DvdFolder, LowerCaseNamesAreRead) {
  const std::string lower = tmp_ + "/lower";
  ASSERT_EQ(tool("mkdir", {"-p", lower + "/video_ts", lower + "/audio_ts"}).status, 0);
  for (const std::string& name : names_in(in_ + "/VIDEO_TS")) {
    std::string small = name;
    for (char& ch : small) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(tool("cp", {in_ + "/VIDEO_TS/" + name, lower + "/video_ts/" + small}).status, 0);
  }
  const std::string a = tmp_ + "/a", b = tmp_ + "/b";
  const RunResult ra = run_process({kShrink, "-q", "-f", "1.7", "-i", in_, "-o", a});
  ASSERT_EQ(ra.status, 0) << ra.err;
  const RunResult rb = run_process({kShrink, "-q", "-f", "1.7", "-i", lower, "-o", b});
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(names_in(b), names_in(a));
  EXPECT_EQ(names_in(b + "/VIDEO_TS"), names_in(a + "/VIDEO_TS"));
  for (const std::string& name : names_in(a + "/VIDEO_TS")) {
    EXPECT_TRUE(read_file(b + "/VIDEO_TS/" + name) == read_file(a + "/VIDEO_TS/" + name)) << name;
  }
  EXPECT_EQ(lsdvd(b), lsdvd(in_));
  tool("rm", {"-r", tmp_});
}

// A title set's VOB files are one stream: the disc with VTS_01_1.VOB split in two (at a pack
// that is no VOBU start) shrinks to the same title VOBs and IFOs as the disc itself. Alone, the
// second file keeps its place in the title set (nv_pck_lbn).
TEST_F(DvdFolder, TitleVobFilesAreOneStream) {
  const std::string split = tmp_ + "/split";
  ASSERT_EQ(tool("cp", {"-r", in_, split}).status, 0);
  const std::string vob = read_file(in_ + "/VIDEO_TS/VTS_01_1.VOB");
  const size_t cut = 1001;
  ASSERT_NE(vob.compare(cut * 2048 + 38, 4, std::string("\0\0\1\xbf", 4)), 0);
  write_file(split + "/VIDEO_TS/VTS_01_1.VOB", vob.substr(0, cut * 2048));
  write_file(split + "/VIDEO_TS/VTS_01_2.VOB", vob.substr(cut * 2048));
  const std::string a = tmp_ + "/a", b = tmp_ + "/b";
  ASSERT_EQ(run_process({kShrink, "-q", "-f", "1.7", "-i", in_, "-o", a}).status, 0);
  const RunResult r = run_process({kShrink, "-q", "-f", "1.7", "-i", split, "-o", b});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(b + "/VIDEO_TS"), names_in(a + "/VIDEO_TS"));  // written as one file
  for (const std::string& f : names_in(a + "/VIDEO_TS")) {
    EXPECT_TRUE(read_file(a + "/VIDEO_TS/" + f) == read_file(b + "/VIDEO_TS/" + f)) << f;
  }

  const std::string second = tmp_ + "/second.vob";
  ASSERT_EQ(run_process(
                {kShrink, "-q", "-f", "1.7", "-i", split + "/VIDEO_TS/VTS_01_2.VOB", "-o", second})
                .status,
            0);
  const std::vector<TestPack> out = read_test_packs({second});
  size_t navs = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].nav) continue;
    ++navs;
    const std::string& p = out[i].raw;
    uint32_t lbn = 0;
    for (int k = 0; k < 4; ++k) lbn = lbn << 8 | uint8_t(p[0x2d + k]);
    EXPECT_EQ(lbn, cut + i) << i;
  }
  EXPECT_GT(navs, 0u);
}

uint64_t folder_bytes(const std::string& video_ts) {
  uint64_t total = 0;
  for (const std::string& f : names_in(video_ts)) total += size_of(video_ts + "/" + f);
  return total;
}

// The summary names the sizes, passes and mode as the file mode's does, and per title set its
// size in and out.
TEST_F(DvdFolder, SizeIsTheWholeFolder) {
  const std::string out = tmp_ + "/out";
  const uint64_t target = 4500000;
  const RunResult r = run_process({kShrink, "-s", std::to_string(target), "-i", in_, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t total = folder_bytes(out + "/VIDEO_TS");
  EXPECT_LE(total, target);
  EXPECT_GE(total, target / 100 * 99);
  EXPECT_EQ(lsdvd(out), lsdvd(in_));
  // 6.8 MB into 4.5 MB is past the default requantiser's reach.
  const std::regex line("\\[qvshrink\\] " + std::to_string(folder_bytes(in_ + "/VIDEO_TS")) +
                        " -> " + std::to_string(total) +
                        " bytes \\(video [0-9]+ -> [0-9]+\\), ratio [0-9.]+, [1-6] pass(es)?, "
                        "factor [0-9.]+ \\(quality mode\\)\n");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
  for (const std::string vts : {"01", "02"}) {
    const std::string in_bytes =
        std::to_string(2 * size_of(in_ + "/VIDEO_TS/VTS_" + vts + "_0.IFO") +
                       size_of(in_ + "/VIDEO_TS/VTS_" + vts + "_1.VOB"));
    EXPECT_NE(r.err.find("[qvshrink] VTS_" + vts + ": " + in_bytes + " -> "), std::string::npos)
        << r.err;
  }
}

// A target the disc already meets (dvd5, or exactly its size) gives the disc as it is, said in a
// message; lower-case names come out in upper case.
TEST_F(DvdFolder, TargetTheDiscMeetsIsACopy) {
  const std::string lower = tmp_ + "/lower";
  ASSERT_EQ(tool("mkdir", {"-p", lower + "/video_ts"}).status, 0);
  for (const std::string& name : names_in(in_ + "/VIDEO_TS")) {
    std::string small = name;
    for (char& ch : small) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(tool("cp", {in_ + "/VIDEO_TS/" + name, lower + "/video_ts/" + small}).status, 0);
  }
  const uint64_t bytes = folder_bytes(in_ + "/VIDEO_TS");
  struct Case {
    std::string input, size;
  };
  const Case cases[] = {{in_, "dvd5"}, {in_, std::to_string(bytes)}, {lower, "dvd9"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.size);
    const std::string out = tmp_ + "/out" + std::to_string(++n);
    const RunResult r = run_process({kShrink, "-q", "-s", c.size, "-i", c.input, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[qvshrink] " + c.input + " already fits the target (" +
                         std::to_string(bytes) + " of "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names_in(out + "/VIDEO_TS"), names_in(in_ + "/VIDEO_TS"));
    for (const std::string& name : names_in(in_ + "/VIDEO_TS")) {
      EXPECT_TRUE(read_file(out + "/VIDEO_TS/" + name) == read_file(in_ + "/VIDEO_TS/" + name))
          << name;
    }
  }
}

TEST_F(DvdFolder, RefusalsLeaveNoFolder) {
  // A folder of VOBs without IFOs, a disc with a scrambled title VOB, an existing output.
  const std::string no_ifo = tmp_ + "/no_ifo", scrambled = tmp_ + "/scrambled";
  ASSERT_EQ(tool("mkdir", {"-p", no_ifo + "/VIDEO_TS"}).status, 0);
  ASSERT_EQ(tool("cp", {in_ + "/VIDEO_TS/VTS_01_1.VOB", no_ifo + "/VIDEO_TS/"}).status, 0);
  ASSERT_EQ(tool("cp", {"-r", in_, scrambled}).status, 0);
  const std::string vob = scrambled + "/VIDEO_TS/VTS_02_1.VOB";
  std::string data = read_file(vob);
  size_t at = 2048 * 40;
  while (data.compare(at + 14, 4, std::string("\0\0\1\xe0", 4)) != 0) at += 2048;
  data[at + 14 + 6] = char(data[at + 14 + 6] | 0x30);
  write_file(vob, data);
  // An interleaved first cell (cell_playback_t flag byte) in the first title set's IFO.
  const std::string interleaved = tmp_ + "/interleaved";
  ASSERT_EQ(tool("cp", {"-r", in_, interleaved}).status, 0);
  const std::string ifo_name = interleaved + "/VIDEO_TS/VTS_01_0.IFO";
  std::string ifo = read_file(ifo_name);
  const auto be = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(ifo[at + i]);
    return v;
  };
  const size_t pgcit = be(0xcc, 4) * 2048, pgc = pgcit + be(pgcit + 8 + 4, 4);
  ifo[pgc + be(pgc + 0xe8, 2)] |= 0x04;
  write_file(ifo_name, ifo);
  const std::string existing = tmp_ + "/existing";
  ASSERT_EQ(tool("mkdir", {"-p", existing + "/keep"}).status, 0);
  struct Case {
    std::string input, output, message;
  };
  const Case cases[] = {
      {no_ifo, tmp_ + "/o1", "No VIDEO_TS.IFO"},
      {scrambled, tmp_ + "/o2", "scrambled"},
      {interleaved, tmp_ + "/o3", "interleaved"},
      {in_, existing, "exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const RunResult r = run_process({kShrink, "-f", "2", "-i", c.input, "-o", c.output});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.output != existing) {
      EXPECT_EQ(size_of(c.output), 0u);
    }
    for (const std::string& f : names_in(tmp_)) EXPECT_EQ(f.find(".qvshrink"), std::string::npos);
  }
  EXPECT_EQ(names_in(existing), std::vector<std::string>{"keep"});
}

// Options that have no meaning for a folder, and outputs inside the input folder (which would
// become part of the disc they are made from), are refused before anything is written: the options
// as usage errors (status 2), the outputs inside with status 1, as an output naming the input is.
TEST_F(DvdFolder, OptionsThatDoNotApplyAreRefused) {
  ASSERT_EQ(tool("cp", {"-r", in_, tmp_ + "/disc"}).status, 0);
  const std::string usage = " (qvshrink -h shows the usage)\n";
  const std::string inside = " is inside the input folder ";
  struct Case {
    std::vector<std::string> args;  // run in tmp_
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-i", "disc", "-o", "-"},
       2,
       "[qvshrink] The output of a DVD-Video folder is a folder, not standard output (-o -)" +
           usage},
      {{"-i", "disc", "-o", "out", "-F", "matroska"},
       2,
       "[qvshrink] The output of a DVD-Video folder is a DVD-Video folder: -F matroska does not "
       "apply" +
           usage},
      {{"-F", "dvd", "-i", "disc", "-o", "out"},
       2,
       "[qvshrink] The output of a DVD-Video folder is a DVD-Video folder: -F dvd does not apply" +
           usage},
      {{"-i", "disc", "-o", "out", "-map", "-0:a:1"},
       2,
       "[qvshrink] -map does not apply to a DVD-Video folder, whose streams all stay" + usage},
      {{"-i", "disc", "-o", "disc/VIDEO_TS/small"},
       1,
       "[qvshrink] Output disc/VIDEO_TS/small" + inside + "disc: give a folder outside it\n"},
      {{"-i", "disc/VIDEO_TS", "-o", "disc/VIDEO_TS/small"},
       1,
       "[qvshrink] Output disc/VIDEO_TS/small" + inside +
           "disc/VIDEO_TS: give a folder outside it\n"},
      {{"-i", "disc", "-o", "disc/small"},
       1,
       "[qvshrink] Output disc/small" + inside + "disc: give a folder outside it\n"},
      {{"-i", "disc", "-o", "disc/VIDEO_TS/small.iso"},
       1,
       "[qvshrink] Output disc/VIDEO_TS/small.iso" + inside + "disc: give a name outside it\n"},
  };
  const std::vector<std::string> top = names_in(tmp_), disc = names_in(tmp_ + "/disc"),
                                 video_ts = names_in(tmp_ + "/disc/VIDEO_TS");
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), {kShrink, "-q"});
    RunOptions opt;
    opt.cwd = tmp_;
    const RunResult r = run_process(argv, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(tmp_), top);
    EXPECT_EQ(names_in(tmp_ + "/disc"), disc);
    EXPECT_EQ(names_in(tmp_ + "/disc/VIDEO_TS"), video_ts);
  }
  tool("rm", {"-r", tmp_});
}

// The video payload bytes of a title set's title VOBs.
uint64_t set_video(const std::string& video_ts, int vts) {
  return video_of(read_test_packs(title_vobs(video_ts, vts))).size();
}

// --title-factor and --extras: each title's video comes to its input over its factor (the quality
// mode's rate control, within 3 % on these few seconds); with -s the folder lands within 1 %
// below the target, a title with a factor of its own keeps it, and the room goes to the main title
// (title 1: 5 s against title 2's 3 s), which alone would take about 1.4 of -s 5000000.
TEST_F(DvdFolder, TitleFactorsGiveTheSizesAsked) {
  const std::string vi = in_ + "/VIDEO_TS", out = tmp_ + "/out";
  const double in1 = double(set_video(vi, 1)), in2 = double(set_video(vi, 2));
  struct Case {
    std::vector<std::string> args;
    double f1, f2;  // 0: found by -s
    uint64_t target;
  };
  const Case cases[] = {
      {{"-Q", "-f", "1.2", "--title-factor", "2=2.5"}, 1.2, 2.5, 0},
      {{"-s", "5000000", "--extras", "3"}, 0, 3, 5000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    std::vector<std::string> argv = {kShrink, "-i", in_, "-o", out};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lsdvd(out), lsdvd(in_));
    const std::string vo = out + "/VIDEO_TS";
    const uint64_t out1 = set_video(vo, 1), out2 = set_video(vo, 2);
    if (c.f1 > 0) {
      EXPECT_NEAR(in1 / double(out1), c.f1, 0.03 * c.f1);
    }
    EXPECT_NEAR(in2 / double(out2), c.f2, 0.03 * c.f2);
    if (c.target > 0) {
      EXPECT_LE(folder_bytes(vo), c.target);
      EXPECT_GE(folder_bytes(vo), c.target / 100 * 99);
      EXPECT_LT(in1 / double(out1), 1.2);
    }
    // The summary's line per title.
    const std::string title2 =
        "[qvshrink]   title 2: " + std::to_string(size_of(vi + "/VTS_02_1.VOB")) + " -> " +
        std::to_string(size_of(vo + "/VTS_02_1.VOB")) + " bytes (video " +
        std::to_string(uint64_t(in2)) + " -> " + std::to_string(out2) + "), factor ";
    EXPECT_NE(r.err.find(title2), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[qvshrink]   title 1 (main): "), std::string::npos) << r.err;
    // A title that is its set's alone has its set's Y PSNR.
    for (const std::string n : {"1", "2"}) {
      std::smatch set, title;
      ASSERT_TRUE(std::regex_search(r.err, set, std::regex("VTS_0" + n + ": .*(, Y PSNR .*)\n")))
          << r.err;
      ASSERT_TRUE(std::regex_search(r.err, title, std::regex("title " + n + ".*(, Y PSNR .*)\n")))
          << r.err;
      EXPECT_EQ(set[1], title[1]);
    }
    tool("rm", {"-r", out});
  }
  // Every title at a factor of its own leaves -s nothing to steer: a target below what they come
  // to is refused before any work.
  const RunResult r =
      run_process({kShrink, "-s", "3000000", "--title-factor", "1=2,2=2", "-i", in_, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[qvshrink] Target of 3000000 bytes is below the about "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" bytes of everything but the title video that -s steers, the titles and "
                       "menus with factors of their own at those\n"),
            std::string::npos)
      << r.err;
}

// The input's picture types and PTS, in stream order, as ffprobe reads them.
std::vector<std::string> frames_of(const std::string& vob) {
  std::istringstream lines(tool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                            "frame=pict_type,pts", "-of", "csv=p=0", vob})
                               .out);
  std::vector<std::string> v;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) v.push_back(line);
  }
  return v;
}

// --still 2: each VOBU of title 2 keeps one picture, its input's first I picture with its PTS,
// then a sequence_end_code; the other packs, the NAV fields and lsdvd's lengths and chapters stay
// as they were; ffmpeg and mpeg2dec decode it without a message. Title 1 is shrunk as usual.
TEST_F(DvdFolder, StillTitleKeepsOnePicturePerVobu) {
  const std::string out = tmp_ + "/out";
  const RunResult r =
      run_process({kShrink, "-q", "-f", "1.5", "--still", "2", "-i", in_, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lsdvd(out), lsdvd(in_));
  const std::string vi = in_ + "/VIDEO_TS", vo = out + "/VIDEO_TS";
  const std::vector<TestPack> pin = read_test_packs(title_vobs(vi, 2)),
                              pout = read_test_packs(title_vobs(vo, 2));
  EXPECT_EQ(check_packs(pin, pout), "");
  EXPECT_EQ(check_video_scrs(pin, pout), "");
  // PCI vobu_se_e_ptm (pci_gi byte 20) now says that the sequence ends with the VOBU, at its
  // vobu_e_ptm (byte 16); every other NAV field is the input's or points where the input's did.
  std::vector<TestPack> ended = pin;
  for (TestPack& p : ended) {
    if (p.nav) p.raw.replace(0x2d + 20, 4, p.raw.substr(0x2d + 16, 4));
  }
  EXPECT_EQ(check_nav_fields(ended, pout, 0), "");
  const Vobus v = vobus_of(pout);
  ASSERT_EQ(v.starts.size(), vobus_of(pin).starts.size());
  for (size_t k = 0; k < v.starts.size(); ++k) {
    SCOPED_TRACE("VOBU " + std::to_string(k));
    const size_t end = k + 1 < v.starts.size() ? v.starts[k + 1] : pout.size();
    const std::string video =
        video_of(std::vector<TestPack>(pout.begin() + long(v.starts[k]), pout.begin() + long(end)));
    size_t pictures = 0;
    for (size_t at = video.find(std::string("\0\0\1\0", 4)); at != std::string::npos;
         at = video.find(std::string("\0\0\1\0", 4), at + 4)) {
      ++pictures;
      ASSERT_LT(at + 5, video.size());
      EXPECT_EQ(uint8_t(video[at + 5]) >> 3 & 7, 1);  // an I picture
    }
    EXPECT_EQ(pictures, 1u);
    EXPECT_EQ(video.substr(video.size() - 4), std::string("\0\0\1\xb7", 4));
  }
  std::vector<std::string> first_pictures;
  for (const std::string& f : frames_of(vi + "/VTS_02_1.VOB")) {
    if (f.find(",I") != std::string::npos) first_pictures.push_back(f);
  }
  EXPECT_EQ(frames_of(vo + "/VTS_02_1.VOB"), first_pictures);
  const Decoded ff = ffmpeg_decode(vo + "/VTS_02_1.VOB");
  EXPECT_TRUE(ff.ok);
  EXPECT_EQ(ff.errors, "");
  EXPECT_EQ(ff.frames.count(), v.starts.size());
  if (!find_program("mpeg2dec").empty()) {
    const Decoded m = mpeg2dec_decode(vo + "/VTS_02_1.VOB");
    EXPECT_TRUE(m.ok);
    EXPECT_EQ(m.frames.count(), v.starts.size());
  }
}

// Bad values of the per-title options are usage errors, and so is a title the disc lacks.
TEST_F(DvdFolder, BadTitleOptionsAreUsageErrors) {
  const std::string usage = " (qvshrink -h shows the usage)\n";
  const std::string pairs =
      " (title=factor pairs such as 1=1.5,3=4: titles 1 to 99 once each, factors 1 to 900)";
  const std::string list = " (title numbers 1 to 99, such as 2,3)";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--title-factor", "1"}, "Bad --title-factor: 1" + pairs},
      {{"--title-factor", "0=2"}, "Bad --title-factor: 0=2" + pairs},
      {{"--title-factor", "100=2"}, "Bad --title-factor: 100=2" + pairs},
      {{"--title-factor", "1=0.5"}, "Bad --title-factor: 1=0.5" + pairs},
      {{"--title-factor", "1=2,1=3"}, "Bad --title-factor: 1=2,1=3" + pairs},
      {{"--title-factor", "1=2,"}, "Bad --title-factor: 1=2," + pairs},
      {{"--title-factor", "1=1e3"}, "Bad --title-factor: 1=1e3" + pairs},
      {{"--extras", "901"}, "Bad --extras factor: 901 (1 to 900)"},
      {{"--extras", "nan"}, "Bad --extras factor: nan (1 to 900)"},
      {{"--extras", ""}, "Bad --extras factor:  (1 to 900)"},
      {{"--still", "0"}, "Bad --still list: 0" + list},
      {{"--still", "1,,2"}, "Bad --still list: 1,,2" + list},
      {{"--still", "x"}, "Bad --still list: x" + list},
      {{"--still"}, "Option --still needs an argument"},
      {{"--menus", "0.9"}, "Bad --menus factor: 0.9 (1 to 900)"},
      {{"--title-factor", "3=2"}, "--title-factor names title 3, and the disc has 2 titles"},
      {{"--still", "1,4"}, "--still names title 4, and the disc has 2 titles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<std::string> argv = {kShrink, "-q", "-i", in_, "-o", tmp_ + "/out"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_process(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "[qvshrink] " + c.err + usage);
    struct stat st;
    EXPECT_NE(::stat((tmp_ + "/out").c_str(), &st), 0);
  }
  const RunResult r = run_process({kShrink, "-q", "--extras", "2", "-i",
                                   in_ + "/VIDEO_TS/VTS_01_1.VOB", "-o", tmp_ + "/o.vob"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "[qvshrink] --title-factor, --extras, --still and --menus are for a DVD-Video folder "
            "or image" +
                usage);
}

// --menus: VIDEO_TS.VOB goes through the packer at its own factor, its NAV packs (buttons and
// their commands in PCI) kept but for their addresses, and the menus still list and play as they
// did (libdvdnav follows the buttons in navigation_test.cc). The test disc's plain navy menu has
// nothing to shrink, so the patch of the VMG's menu tables is also held against libdvdread with
// every menu VOBU moved.
TEST_F(DvdFolder, MenusAtAFactorOfTheirOwn) {
  const std::string out = tmp_ + "/out", vi = in_ + "/VIDEO_TS", vo = out + "/VIDEO_TS";
  const RunResult r = run_process({kShrink, "-f", "1.5", "--menus", "2", "-i", in_, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lsdvd(out), lsdvd(in_));
  const std::vector<TestPack> pin = read_test_packs({vi + "/VIDEO_TS.VOB"}),
                              pout = read_test_packs({vo + "/VIDEO_TS.VOB"});
  EXPECT_EQ(check_packs(pin, pout), "");
  EXPECT_EQ(check_nav_fields(pin, pout, 0), "");
  EXPECT_NE(r.err.find("[qvshrink] menus: video " + std::to_string(video_of(pin).size()) + " -> " +
                       std::to_string(video_of(pout).size()) + " bytes, factor 2\n"),
            std::string::npos)
      << r.err;

  const Vobus vi_menu = vobus_of(pin);
  VobsMap map;
  for (size_t k = 0; k < vi_menu.starts.size(); ++k) {
    map.in_start.push_back(uint32_t(vi_menu.starts[k]));
    map.out_start.push_back(uint32_t(3 * vi_menu.starts[k] + k + 5));
  }
  map.in_sectors = uint32_t(pin.size());
  map.out_sectors = uint32_t(3 * pin.size() + vi_menu.starts.size() + 5);
  const std::string ifo_text = read_file(vi + "/VIDEO_TS.IFO");
  std::vector<uint8_t> ifo(ifo_text.begin(), ifo_text.end());
  std::string error;
  ASSERT_TRUE(patch_vmg_menu(&ifo, map, &error)) << error;
  const std::string moved = tmp_ + "/moved";
  ASSERT_EQ(tool("cp", {"-r", in_, moved}).status, 0);
  write_file(moved + "/VIDEO_TS/VIDEO_TS.IFO", std::string(ifo.begin(), ifo.end()));
  Dvd dvd_in(DVDOpen(in_.c_str())), dvd_moved(DVDOpen(moved.c_str()));
  ASSERT_TRUE(dvd_in && dvd_moved);
  Ifo a(ifoOpen(dvd_in.get(), 0)), b(ifoOpen(dvd_moved.get(), 0));
  ASSERT_TRUE(a && b && a->pgci_ut && b->pgci_ut && a->menu_c_adt && b->menu_c_adt);
  const auto start = [&](uint32_t s) { return int64_t(map.vobu(s)); };
  const auto last = [&](uint32_t s) { return int64_t(map.last(s)); };
  size_t cells = 0;
  for (int u = 0; u < a->pgci_ut->nr_of_lus; ++u) {
    const pgcit_t* pa = a->pgci_ut->lu[u].pgcit;
    const pgcit_t* pb = b->pgci_ut->lu[u].pgcit;
    for (int p = 0; p < pa->nr_of_pgci_srp; ++p) {
      const pgc_t* x = pa->pgci_srp[p].pgc;
      const pgc_t* y = pb->pgci_srp[p].pgc;
      for (int c = 0; c < x->nr_of_cells; ++c, ++cells) {
        SCOPED_TRACE("menu PGC " + std::to_string(p + 1) + " cell " + std::to_string(c + 1));
        const cell_playback_t& cx = x->cell_playback[c];
        const cell_playback_t& cy = y->cell_playback[c];
        EXPECT_EQ(int64_t(cy.first_sector), start(cx.first_sector));
        EXPECT_EQ(int64_t(cy.last_vobu_start_sector), start(cx.last_vobu_start_sector));
        EXPECT_EQ(int64_t(cy.last_sector), last(cx.last_sector));
      }
    }
  }
  EXPECT_GT(cells, 0u);
  const size_t entries = (a->menu_c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
  ASSERT_GT(entries, 0u);
  for (size_t c = 0; c < entries; ++c) {
    EXPECT_EQ(int64_t(b->menu_c_adt->cell_adr_table[c].start_sector),
              start(a->menu_c_adt->cell_adr_table[c].start_sector));
    EXPECT_EQ(int64_t(b->menu_c_adt->cell_adr_table[c].last_sector),
              last(a->menu_c_adt->cell_adr_table[c].last_sector));
  }
  const size_t vobus = (a->menu_vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
  EXPECT_EQ(vobus, vi_menu.starts.size());
  for (size_t k = 0; k < vobus; ++k) {
    EXPECT_EQ(b->menu_vobu_admap->vobu_start_sectors[k], map.out_start[k]);
  }
}

// The disc of tests/dvd/make_titles_disc.sh: two titles in one VOB, and a VTS root menu.
std::string titles_disc(std::string* error) {
  return dvd_fixtures("make_titles_disc.sh", error);
}

// Two titles in one VOB, each at its factor (by its cells' sectors, read with libdvdread), and a
// VTS menu at --menus: the menu tables of VTS_01_0.IFO point at the same VOBUs of the new menu VOB
// as they did in the old, the title VOBs begin after it (vtstt_vobs), and the menu's NAV packs and
// every title address stay right.
TEST_F(DvdFolder, TitlesSharingAVobAndAVtsMenu) {
  std::string error;
  const std::string in = titles_disc(&error);
  ASSERT_FALSE(in.empty()) << error;
  const std::string src = in + "/disc", out = tmp_ + "/out", vi = src + "/VIDEO_TS",
                    vo = out + "/VIDEO_TS";
  const RunResult r = run_process({kShrink, "-Q", "-f", "1.2", "--title-factor", "2=2.5", "--menus",
                                   "2", "-i", src, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each title's Y PSNR is that of its own pictures: title 2 at the higher factor lower, the set's
  // between the two.
  const auto psnr = [&](const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, std::regex(line + ".*, Y PSNR ([0-9.]+) dB\n")))
        << line << r.err;
    return m.size() > 1 ? std::stod(m[1]) : 0.0;
  };
  const double set = psnr("VTS_01: "), one = psnr("title 1 \\(main\\): "), two = psnr("title 2: ");
  EXPECT_LT(two, set);
  EXPECT_LT(set, one);
  EXPECT_EQ(lsdvd(out), lsdvd(src));
  Dvd dvd_in(DVDOpen(src.c_str())), dvd_out(DVDOpen(out.c_str()));
  ASSERT_TRUE(dvd_in && dvd_out);
  Ifo a(ifoOpen(dvd_in.get(), 1)), b(ifoOpen(dvd_out.get(), 1));
  ASSERT_TRUE(a && b && a->pgci_ut && b->pgci_ut && a->menu_c_adt && b->menu_c_adt);
  const std::vector<TestPack> tin = read_test_packs({vi + "/VTS_01_1.VOB"}),
                              tout = read_test_packs({vo + "/VTS_01_1.VOB"});
  EXPECT_EQ(check_vts_ifo(a.get(), b.get(), vobus_of(tin), vobus_of(tout)), "");
  // Each title's video: the packs of its PGC's cells.
  const auto title_video = [](const ifo_handle_t* ifo, const std::vector<TestPack>& packs,
                              int pgc) {
    const pgc_t* p = ifo->vts_pgcit->pgci_srp[pgc].pgc;
    uint64_t bytes = 0;
    for (int c = 0; c < p->nr_of_cells; ++c) {
      for (uint32_t s = p->cell_playback[c].first_sector;
           s <= p->cell_playback[c].last_sector && s < packs.size(); ++s) {
        bytes += packs[s].video.size();
      }
    }
    return double(bytes);
  };
  ASSERT_EQ(a->vts_pgcit->nr_of_pgci_srp, 2);
  EXPECT_NEAR(title_video(a.get(), tin, 0) / title_video(b.get(), tout, 0), 1.2, 0.036);
  EXPECT_NEAR(title_video(a.get(), tin, 1) / title_video(b.get(), tout, 1), 2.5, 0.075);

  const std::vector<TestPack> min = read_test_packs({vi + "/VTS_01_0.VOB"}),
                              mout = read_test_packs({vo + "/VTS_01_0.VOB"});
  EXPECT_EQ(check_packs(min, mout), "");
  EXPECT_EQ(check_nav_fields(min, mout, 0), "");
  EXPECT_LT(video_of(mout).size() * 3 / 2, video_of(min).size());
  EXPECT_EQ(b->vtsi_mat->vtstt_vobs, b->vtsi_mat->vtsm_vobs + size_of(vo + "/VTS_01_0.VOB") / 2048);
  EXPECT_EQ(uint64_t(b->vtsi_mat->vts_last_sector) + 1,
            (2 * size_of(vo + "/VTS_01_0.IFO") + size_of(vo + "/VTS_01_0.VOB") +
             size_of(vo + "/VTS_01_1.VOB")) /
                2048);
  const Vobus mi = vobus_of(min), mo = vobus_of(mout);
  const auto start = [&](uint32_t x, uint32_t y) {
    return mi.at_start(x) >= 0 && mi.at_start(x) == mo.at_start(y);
  };
  const auto last = [&](uint32_t x, uint32_t y) {
    return mi.holding(x) >= 0 && mi.holding(x) == mo.holding(y) && mo.is_last(y);
  };
  size_t cells = 0;
  for (int u = 0; u < a->pgci_ut->nr_of_lus; ++u) {
    const pgcit_t* pa = a->pgci_ut->lu[u].pgcit;
    const pgcit_t* pb = b->pgci_ut->lu[u].pgcit;
    for (int p = 0; p < pa->nr_of_pgci_srp; ++p) {
      const pgc_t* x = pa->pgci_srp[p].pgc;
      const pgc_t* y = pb->pgci_srp[p].pgc;
      for (int c = 0; c < x->nr_of_cells; ++c, ++cells) {
        const cell_playback_t& cx = x->cell_playback[c];
        const cell_playback_t& cy = y->cell_playback[c];
        EXPECT_TRUE(start(cx.first_sector, cy.first_sector)) << c;
        EXPECT_TRUE(start(cx.last_vobu_start_sector, cy.last_vobu_start_sector)) << c;
        EXPECT_TRUE(last(cx.last_sector, cy.last_sector)) << c;
      }
    }
  }
  EXPECT_GT(cells, 0u);
  const size_t entries = (a->menu_c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
  for (size_t c = 0; c < entries; ++c) {
    EXPECT_TRUE(start(a->menu_c_adt->cell_adr_table[c].start_sector,
                      b->menu_c_adt->cell_adr_table[c].start_sector));
    EXPECT_TRUE(last(a->menu_c_adt->cell_adr_table[c].last_sector,
                     b->menu_c_adt->cell_adr_table[c].last_sector));
  }
  const size_t vobus = (b->menu_vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
  ASSERT_EQ(vobus, mo.starts.size());
  for (size_t k = 0; k < vobus; ++k) {
    EXPECT_EQ(b->menu_vobu_admap->vobu_start_sectors[k], mo.starts[k]);
  }
}

const std::string kHold = "[qvshrink] holding before the rename\n";

// The names in tmp_ that are temporary folders of a run.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& f : names_in(dir)) {
    if (f.rfind(".qvshrink-", 0) == 0) v.push_back(f);
  }
  return v;
}

// SIGINT, SIGTERM and SIGHUP while the temporary folder is there with the whole disc in it (the
// test hook holds the run before its rename): the folder goes, and the run ends with the signal.
TEST_F(DvdFolder, SignalRemovesTheTemporaryFolder) {
  // From folder to folder, and from an image to an image (its folder then holds the image too).
  std::vector<std::pair<std::string, std::string>> runs = {{in_, "out"}};
  const std::string images = make_temp_dir(), in_iso = images + "/in.iso";
  if (!find_program("genisoimage").empty()) {
    ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-o", in_iso, in_}).status, 0);
    runs.emplace_back(in_iso, "out.iso");
  }
  for (const auto& [input, output] : runs) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(output + " " + std::to_string(sig));
      Child run;
      ASSERT_TRUE(run.start({kShrink, "-q", "-f", "1.7", "-i", input, "-o", tmp_ + "/" + output},
                            {"QVSHRINK_TEST_HOLD=1"}));
      ASSERT_TRUE(run.wait_for(kHold)) << run.wait().err;
      const std::vector<std::string> held = temporaries(tmp_);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(names_in(tmp_), held);
      std::vector<std::string> expect = names_in(in_);  // VIDEO_TS and AUDIO_TS
      if (output == "out.iso") expect.push_back("image.iso");
      EXPECT_EQ(names_in(tmp_ + "/" + held[0]), expect);
      EXPECT_GT(size_of(tmp_ + "/" + held[0] + "/VIDEO_TS/VTS_01_1.VOB"), 0u);
      run.signal(sig);
      const RunResult r = run.wait();
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.err, kHold);
      EXPECT_TRUE(names_in(tmp_).empty());
    }
  }
  tool("rm", {"-r", tmp_, images});
}

// What takes the output's name while a run works (another run with the same -o, as xargs -P
// starts them on discs that share names; an empty folder; a file in the empty folder it was to
// replace) is kept: the run ends with status 1 and removes its temporary folder. An empty folder
// that stays empty is replaced, as ever.
TEST_F(DvdFolder, OutputThatAppearsDuringTheRunIsKept) {
  const std::string out = tmp_ + "/out";
  struct Case {
    const char* what;
    bool empty_first;  // the output is an empty folder when the run starts
    std::function<void()> meanwhile;
    std::string err;  // after the hold line; "" for success
  };
  const std::string appeared = "[qvshrink] Output " + out +
                               " appeared during the run and is not "
                               "replaced\n";
  const Case cases[] = {
      {"another run", false,
       [&] {
         const RunResult r = run_process({kShrink, "-q", "-f", "2.5", "-i", in_, "-o", out});
         ASSERT_EQ(r.status, 0) << r.err;
       },
       appeared},
      {"an empty folder", false, [&] { ASSERT_EQ(::mkdir(out.c_str(), 0755), 0); }, appeared},
      {"a file in the empty folder", true, [&] { write_file(out + "/keep", "kept"); },
       "[qvshrink] Output " + out + " is no longer an empty folder and is not replaced\n"},
      {"nothing", true, [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.empty_first) {
      ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    }
    Child run;
    ASSERT_TRUE(
        run.start({kShrink, "-q", "-f", "1.7", "-i", in_, "-o", out}, {"QVSHRINK_TEST_HOLD=1"}));
    ASSERT_TRUE(run.wait_for(kHold)) << run.wait().err;
    c.meanwhile();
    const std::vector<std::string> names = names_in(out);
    const std::string vob = read_file(out + "/VIDEO_TS/VTS_01_1.VOB");
    const RunResult r = run.wait();
    EXPECT_EQ(r.err, kHold + c.err);
    EXPECT_TRUE(temporaries(tmp_).empty());
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(names_in(out), names_in(in_));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(names_in(out), names);
      EXPECT_TRUE(read_file(out + "/VIDEO_TS/VTS_01_1.VOB") == vob);
    }
    tool("rm", {"-r", out});
  }
  tool("rm", {"-r", tmp_});
}

// Damaged rips: an IFO or its BUP with a sector zeroed or an address moved, a title VOB with a
// damaged sector, cut short, with bytes past its last pack, or scrambled behind a zeroed sector.
// Where the disc can be read (by players, from the good copy of each IFO), the output is the disc
// lsdvd reads in the input, with IFO and BUP alike and every address rewritten; else a refusal
// naming the fault, and no folder.
TEST_F(DvdFolder, DamagedDiscs) {
  struct Edit {
    std::string file;  // in VIDEO_TS
    size_t at;
    std::string bytes;      // written at `at`
    bool truncate = false;  // the file ends at `at` instead
  };
  const std::string zeros(2048, '\0');
  const auto sector = [&](const char* f, size_t s) { return Edit{f, s * 2048, zeros}; };
  const std::string vob1 = read_file(in_ + "/VIDEO_TS/VTS_01_1.VOB");
  const std::vector<TestPack> packs1 = read_test_packs({in_ + "/VIDEO_TS/VTS_01_1.VOB"});
  size_t nav = 1, video = 1, next_nav;
  while (!packs1[nav].nav) ++nav;
  for (next_nav = nav + 1; !packs1[next_nav].nav;) ++next_nav;
  while (packs1[video].id != 0xe0) ++video;
  std::string flipped = vob1.substr(video * 2048, 2048);
  flipped[18] = char(flipped[18] ^ 0x08);  // the video packet's length: past the pack's end
  std::string scrambled = vob1.substr((video + 8) * 2048, 2048);
  scrambled[14 + 6] = char(scrambled[14 + 6] | 0x10);
  ASSERT_EQ(packs1[video + 8].id, 0xe0);
  // VTS_02_0.IFO's VTS_VOBU_ADMAP (sector 5 of dvdauthor's layout) with its third VOBU moved
  // by one sector, onto no NAV pack.
  const std::string ifo2 = read_file(in_ + "/VIDEO_TS/VTS_02_0.IFO");
  std::string moved = ifo2.substr(5 * 2048 + 12, 4);
  moved[3] = char(moved[3] + 1);
  const uint64_t vob2 = size_of(in_ + "/VIDEO_TS/VTS_02_1.VOB");
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    int status;
    std::vector<std::string> messages;
    std::vector<size_t> lost_navs = {};  // of VTS_01_1.VOB
  };
  const Case cases[] = {
      {"VTS_PTT_SRPT of the IFO zeroed",
       {sector("VTS_01_0.IFO", 1)},
       0,
       {"VTS_01_0.IFO is damaged (VTS_PTT_SRPT", "VTS_01_0.BUP is used"}},
      {"VTS_C_ADT of the BUP zeroed",
       {sector("VTS_01_0.BUP", 4)},
       0,
       {"VTS_01_0.BUP is damaged (VTS_C_ADT", "VTS_01_0.IFO is used"}},
      {"VMGI_MAT zeroed", {sector("VIDEO_TS.IFO", 0)}, 0, {"VIDEO_TS.BUP is used"}},
      {"TT_SRPT zeroed", {sector("VIDEO_TS.IFO", 1)}, 0, {"VIDEO_TS.BUP is used"}},
      {"a VOBU address of the IFO moved",
       {{"VTS_02_0.IFO", 5 * 2048 + 12, moved}},
       0,
       {"differ (addresses that disagree with the VOBs: 1 and 0)", "VTS_02_0.BUP is used"}},
      {"VTS_PTT_SRPT of both zeroed",
       {sector("VTS_01_0.IFO", 1), sector("VTS_01_0.BUP", 1)},
       1,
       {"VTS_01_0.IFO is damaged (VTS_PTT_SRPT", "and so is its BUP"}},
      {"NAV pack zeroed",
       {sector("VTS_01_1.VOB", nav)},
       0,
       {"VTS_01_1.VOB: sector " + std::to_string(nav) + " is no MPEG-2 pack"},
       {nav}},
      {"two NAV packs in a row zeroed",
       {sector("VTS_01_1.VOB", nav), sector("VTS_01_1.VOB", next_nav)},
       0,
       {"VTS_01_1.VOB: sector " + std::to_string(next_nav) + " is no MPEG-2 pack"},
       {nav, next_nav}},
      {"video pack with a bit flipped",
       {{"VTS_01_1.VOB", video * 2048, flipped}},
       0,
       {"VTS_01_1.VOB: sector " + std::to_string(video) + " is no MPEG-2 pack"}},
      {"scrambled behind a zeroed sector",
       {sector("VTS_01_1.VOB", video), {"VTS_01_1.VOB", (video + 8) * 2048, scrambled}},
       1,
       {"scrambled (CSS) from sector " + std::to_string(video + 8)}},
      {"cut inside a pack",
       {{"VTS_02_1.VOB", vob2 - 3000, "", true}},
       1,
       {"VTS_02_1.VOB ends in the middle of a 2048-byte pack", "its last 1096 bytes are dropped",
        "VTS_02_1.VOB is short"}},
      {"cut at a pack",
       {{"VTS_02_1.VOB", vob2 - 2 * 2048, "", true}},
       1,
       {"VTS_02_1.VOB is short"}},
      {"1000 bytes past its last pack",
       {{"VTS_02_1.VOB", vob2, std::string(1000, '\x55')}},
       0,
       {"VTS_02_1.VOB ends in the middle of a 2048-byte pack (an interrupted copy?): its last 1000 "
        "bytes are dropped"}},
  };
  const std::string lsdvd_in = lsdvd(in_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = tmp_ + "/damaged", out = tmp_ + "/out";
    tool("rm", {"-rf", damaged, out});
    ASSERT_EQ(tool("cp", {"-r", in_, damaged}).status, 0);
    for (const Edit& e : c.edits) {
      const std::string f = damaged + "/VIDEO_TS/" + e.file;
      std::string data = read_file(f);
      if (e.truncate) {
        data.resize(e.at);
      } else {
        data.replace(e.at, e.bytes.size(), e.bytes);
      }
      write_file(f, data);
    }
    const RunResult r = run_process({kShrink, "-f", "1.7", "-i", damaged, "-o", out});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (r.status != c.status) continue;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(size_of(out), 0u);
      continue;
    }
    EXPECT_EQ(lsdvd(out), lsdvd_in);
    const std::string vi = damaged + "/VIDEO_TS", vo = out + "/VIDEO_TS";
    EXPECT_EQ(read_file(vo + "/VIDEO_TS.IFO"), read_file(vo + "/VIDEO_TS.BUP"));
    // The input's IFOs as players read them (from the good copy), against the output's.
    Dvd dvd_in(DVDOpen(damaged.c_str())), dvd_out(DVDOpen(out.c_str()));
    ASSERT_TRUE(dvd_in && dvd_out);
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(n);
      const std::string ifo = vo + "/VTS_" + two(n) + "_0.IFO";
      EXPECT_EQ(read_file(ifo), read_file(vo + "/VTS_" + two(n) + "_0.BUP"));
      std::vector<TestPack> pin = read_test_packs(title_vobs(vi, n));
      std::vector<TestPack> pout = read_test_packs(title_vobs(vo, n));
      if (n == 1) {
        for (size_t s : c.lost_navs) pin[s].nav_lost = true;
        for (TestPack& p : pout) p.nav_lost = !c.lost_navs.empty() && p.raw == zeros;
      }
      Ifo a(ifoOpen(dvd_in.get(), n)), b(ifoOpen(dvd_out.get(), n));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(check_vts_ifo(a.get(), b.get(), vobus_of(pin), vobus_of(pout)), "");
      EXPECT_EQ(check_packs(pin, pout), "");
      EXPECT_EQ(check_nav_fields(pin, pout, 0), "");
    }
  }
}

// lsdvd's listing without the disc title, which a folder does not have and an image does.
std::string lsdvd_untitled(const std::string& disc) {
  std::string s = lsdvd(disc);
  const size_t at = s.find("Disc Title: ");
  if (at != std::string::npos) s.erase(at, s.find('\n', at) + 1 - at);
  return s;
}

// The DVD-Video files of a folder in the order they lie on a disc: the VMG's IFO, menu VOB and
// BUP, then each title set's IFO, menu VOB, title VOBs and BUP.
std::vector<std::string> disc_order(const std::string& video_ts) {
  std::vector<std::string> v;
  const std::vector<std::string> names = names_in(video_ts);
  const auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) != names.end()) v.push_back(n);
  };
  add("VIDEO_TS.IFO"), add("VIDEO_TS.VOB"), add("VIDEO_TS.BUP");
  for (int n = 1; n <= 99; ++n) {
    const std::string base = "VTS_" + two(n) + "_";
    add(base + "0.IFO"), add(base + "0.VOB");
    for (int k = 1; k <= 9; ++k) add(base + std::to_string(k) + ".VOB");
    add(base + "0.BUP");
  }
  return v;
}

// An image read with libdvdread against a folder: the same files, lying one after another in
// disc order, with the folder's bytes (read through DVDReadBytes and DVDReadBlocks as players
// read them); its ISO 9660 bridge lists them too (isoinfo). "" when it holds, else what differs.
std::string check_image(const std::string& image, const std::string& folder) {
  const std::string vts = folder + "/VIDEO_TS";
  Dvd dvd(DVDOpen(image.c_str()));
  if (!dvd) return "libdvdread cannot open " + image;
  uint32_t next = 0;
  for (const std::string& name : disc_order(vts)) {
    uint32_t size = 0;
    const uint32_t lb = UDFFindFile(dvd.get(), ("/VIDEO_TS/" + name).c_str(), &size);
    if (lb == 0) return name + " is not in the image's UDF";
    if (size != size_of(vts + "/" + name)) return name + " has " + std::to_string(size) + " bytes";
    if (next != 0 && lb != next) return name + " does not follow the file before it";
    next = lb + size / 2048;
  }
  const std::string iso9660 = tool("isoinfo", {"-l", "-i", image}).out;
  for (const std::string& name : names_in(vts)) {
    if (iso9660.find(" " + name + ";1") == std::string::npos) return name + " not in ISO 9660";
  }
  Ifo vmg(ifoOpen(dvd.get(), 0));
  if (!vmg) return "ifoOpen of the VMG";
  for (int n = 0; n <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++n) {
    const std::string base = n == 0 ? "VIDEO_TS" : "VTS_" + two(n) + "_0";
    dvd_file_t* f = DVDOpenFile(dvd.get(), n, DVD_READ_INFO_FILE);
    if (f == nullptr) return "DVDOpenFile of " + base + ".IFO";
    std::string bytes(size_t(DVDFileSize(f)) * 2048, '\0');
    bytes.resize(size_t(std::max<ssize_t>(0, DVDReadBytes(f, bytes.data(), bytes.size()))));
    DVDCloseFile(f);
    if (bytes != read_file(vts + "/" + base + ".IFO")) return base + ".IFO differs";
    if (n == 0) continue;
    std::string titles;
    for (const std::string& v : title_vobs(vts, n)) titles += read_file(v);
    f = DVDOpenFile(dvd.get(), n, DVD_READ_TITLE_VOBS);
    if (f == nullptr) return "DVDOpenFile of the title VOBs of " + base;
    std::string blocks(titles.size(), '\0');
    const ssize_t got =
        DVDReadBlocks(f, 0, blocks.size() / 2048, reinterpret_cast<unsigned char*>(blocks.data()));
    DVDCloseFile(f);
    if (got != ssize_t(titles.size() / 2048) || blocks != titles) {
      return "the title VOBs of " + base + " differ";
    }
  }
  if (lsdvd_untitled(image) != lsdvd_untitled(folder)) return "lsdvd -x differs";
  return "";
}

std::vector<std::string> files_of(const std::string& folder) {
  std::vector<std::string> v;
  for (const std::string& n : names_in(folder + "/VIDEO_TS")) {
    v.push_back(n + ":" + read_file(folder + "/VIDEO_TS/" + n));
  }
  return v;
}

// ISO images as input and output, against the same run from folder to folder: an image holds
// that folder's files (checked with libdvdread, isoinfo and lsdvd), and an image given as input
// shrinks as the folder it holds. A target the image already meets gives it as it is.
TEST_F(DvdFolder, IsoImages) {
  if (find_program("genisoimage").empty()) GTEST_SKIP() << "genisoimage is not installed";
  // The input disc as an image, made by genisoimage itself.
  const std::string in_iso = tmp_ + "/in.iso";
  ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-V", "TEST", "-o", in_iso, in_}).status,
            0);
  ASSERT_EQ(check_image(in_iso, in_), "");
  const std::string ref = tmp_ + "/ref";
  ASSERT_EQ(run_process({kShrink, "-q", "-f", "1.7", "-i", in_, "-o", ref}).status, 0);
  struct Case {
    std::string input, output, size;  // -f 1.7 without a size
    std::string expect;               // the folder the output holds
  };
  const Case cases[] = {
      {in_, "a.iso", "", ref},    {in_iso, "b", "", ref},      {in_iso, "c.ISO", "", ref},
      {in_iso, "d", "dvd5", in_}, {in_, "e.iso", "dvd5", in_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output + " " + c.size);
    const std::string out = tmp_ + "/" + c.output;
    std::vector<std::string> args = {kShrink, "-q", "-i", c.input, "-o", out};
    if (c.size.empty()) args.insert(args.end(), {"-f", "1.7"});
    if (!c.size.empty()) args.insert(args.end(), {"-s", c.size});
    const RunResult r = run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.output.find('.') != std::string::npos) {
      EXPECT_EQ(check_image(out, c.expect), "");
    } else {
      EXPECT_EQ(files_of(out), files_of(c.expect));
      EXPECT_EQ(names_in(out), (std::vector<std::string>{"AUDIO_TS", "VIDEO_TS"}));
    }
    EXPECT_EQ(temporaries(tmp_), std::vector<std::string>{});
  }
  // An image the target already meets, to an image: the same bytes.
  const RunResult r = run_process({kShrink, "-s", "dvd5", "-i", in_iso, "-o", tmp_ + "/same.iso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[qvshrink] " + in_iso + " already fits the target"), std::string::npos);
  EXPECT_TRUE(read_file(tmp_ + "/same.iso") == read_file(in_iso));
  // The notes of a run name the image's files by their place in it, not by the run's copy.
  const std::string damaged = tmp_ + "/damaged", damaged_iso = tmp_ + "/damaged.iso";
  ASSERT_EQ(tool("cp", {"-r", in_, damaged}).status, 0);
  std::string ifo = read_file(damaged + "/VIDEO_TS/VTS_01_0.IFO");
  ifo.replace(2048, 2048, 2048, '\0');
  write_file(damaged + "/VIDEO_TS/VTS_01_0.IFO", ifo);
  ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-o", damaged_iso, damaged}).status, 0);
  const RunResult rd = run_process({kShrink, "-f", "1.7", "-i", damaged_iso, "-o", tmp_ + "/f"});
  ASSERT_EQ(rd.status, 0) << rd.err;
  EXPECT_NE(rd.err.find("[qvshrink] " + damaged_iso + ":VIDEO_TS/VTS_01_0.IFO is damaged"),
            std::string::npos)
      << rd.err;
  EXPECT_NE(rd.err.find(": " + damaged_iso + ":VIDEO_TS/VTS_01_0.BUP is used"), std::string::npos)
      << rd.err;
}

// Images that cannot be read, and an image output without genisoimage: status 1, one message,
// nothing left behind.
TEST_F(DvdFolder, IsoImagesRefused) {
  if (find_program("genisoimage").empty()) GTEST_SKIP() << "genisoimage is not installed";
  const std::string data = tmp_ + "/data", data_iso = tmp_ + "/data.iso";
  ASSERT_EQ(tool("mkdir", {"-p", data}).status, 0);
  write_file(data + "/README.TXT", "no video here\n");
  ASSERT_EQ(tool("genisoimage", {"-quiet", "-udf", "-o", data_iso, data}).status, 0);
  const std::string in_iso = tmp_ + "/in.iso", short_iso = tmp_ + "/short.iso";
  ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-o", in_iso, in_}).status, 0);
  const std::string whole = read_file(in_iso);
  write_file(short_iso, whole.substr(0, whole.size() / 2));
  // A title set's IFO and BUP both damaged (VTS_PTT_SRPT zeroed): named by its place in the image.
  const std::string damaged = tmp_ + "/damaged", damaged_iso = tmp_ + "/damaged.iso";
  ASSERT_EQ(tool("cp", {"-r", in_, damaged}).status, 0);
  for (const std::string ext : {"IFO", "BUP"}) {
    const std::string f = damaged + "/VIDEO_TS/VTS_01_0." + ext;
    std::string ifo = read_file(f);
    ifo.replace(2048, 2048, 2048, '\0');
    write_file(f, ifo);
  }
  ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-o", damaged_iso, damaged}).status, 0);
  // A PATH where genisoimage is not.
  const std::string bin = tmp_ + "/bin";
  ASSERT_EQ(tool("mkdir", {"-p", bin}).status, 0);
  const std::string env = find_program("env");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{kShrink, "-q", "-f", "2", "-i", data_iso, "-o", tmp_ + "/o1"},
       "[qvshrink] Input " + data_iso +
           " is no DVD-Video image: libdvdread finds no UDF file VIDEO_TS/VIDEO_TS.IFO in it\n"},
      {{kShrink, "-q", "-f", "2", "-i", short_iso, "-o", tmp_ + "/o2"},
       "[qvshrink] Input " + short_iso + " is short (an interrupted copy?): VIDEO_TS/"},
      {{kShrink, "-q", "-f", "2", "-i", damaged_iso, "-o", tmp_ + "/o4"},
       "[qvshrink] Cannot shrink title set 1: " + damaged_iso +
           ":VIDEO_TS/VTS_01_0.IFO is damaged (VTS_PTT_SRPT has a last_byte (0) out of its space), "
           "and so is its BUP\n"},
      {{env, "PATH=" + bin, kShrink, "-q", "-f", "2", "-i", in_, "-o", tmp_ + "/o3.iso"},
       "[qvshrink] Cannot write the ISO image " + tmp_ +
           "/o3.iso: genisoimage is not installed (Debian: genisoimage), which writes the UDF "
           "file system of a DVD-Video image; give a folder as the output, or install it\n"},
      {{kShrink, "-q", "-f", "2", "-i", in_iso, "-o", in_iso + ".iso"}, ""},
  };
  const std::vector<std::string> before = names_in(tmp_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 3]);
    const RunResult r = run_process(c.args);
    if (c.err.empty()) {  // an image that exists is refused without -y
      write_file(in_iso + ".iso", "keep");
      const RunResult again = run_process(c.args);
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(again.err,
                "[qvshrink] Output " + in_iso + ".iso exists (use -y to overwrite it)\n");
      EXPECT_EQ(read_file(in_iso + ".iso"), "keep");
      ::unlink((in_iso + ".iso").c_str());
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(names_in(tmp_), before);
  }
}

// -n: the bytes of each title set's menus and titles (the video counted by the suite's own pack
// reader), the factor and mode a run would take, and nothing written, for a folder and an image.
TEST_F(DvdFolder, DryRun) {
  const std::string vts = in_ + "/VIDEO_TS";
  const auto rows = [&]() {
    std::vector<std::string> v;
    const auto row = [&](const std::string& what, uint64_t bytes, uint64_t video) {
      char b[160];
      std::snprintf(b, sizeof b, "  %-16s %13llu bytes: video %13llu, other %12llu\n", what.c_str(),
                    static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(video),
                    static_cast<unsigned long long>(bytes - video));
      v.push_back(b);
    };
    const auto video = [](const std::string& f) {
      return uint64_t(video_of(read_test_packs({f})).size());
    };
    row("VIDEO_TS (menus)", 2 * size_of(vts + "/VIDEO_TS.IFO") + size_of(vts + "/VIDEO_TS.VOB"),
        video(vts + "/VIDEO_TS.VOB"));
    for (const std::string n : {"01", "02"}) {
      row("VTS_" + n + " menus", 2 * size_of(vts + "/VTS_" + n + "_0.IFO"), 0);
      row("VTS_" + n + " titles", size_of(vts + "/VTS_" + n + "_1.VOB"),
          video(vts + "/VTS_" + n + "_1.VOB"));
    }
    return v;
  }();
  std::string in_iso;
  if (!find_program("genisoimage").empty()) {
    in_iso = make_temp_dir() + "/in.iso";
    ASSERT_EQ(tool("genisoimage", {"-quiet", "-dvd-video", "-o", in_iso, in_}).status, 0);
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;  // a line of the report
  };
  const Case cases[] = {
      {{"-s", "4500000"},
       "  Mode: the quality mode, as the default requantiser reaches only factor 1.15.\n"},
      {{"-s", "4500000", "-o", "small.iso"}, "  Mode: the quality mode"},
      {{"-f", "1.1"},
       "  Factor 1.100 on the title video of every title set.\n  Mode: the default requantiser.\n"},
      {{"-f", "1.1", "-Q"}, "  Mode: the quality mode (-Q).\n"},
      {{"-f", "1.1", "--still", "2"},
       "  Title 1: VTS_01, 0:00:05, 3 chapters, the main title: factor 1.100\n  Title 2: VTS_02, "
       "0:00:03, 1 chapter: factor 1.100, one still picture per VOBU\n"},
      {{"-s", "5000000", "--title-factor", "2=3"},
       "on the title video of the titles without a factor of their own (" +
           std::to_string(video_of(read_test_packs({vts + "/VTS_01_1.VOB"})).size()) +
           " -> about "},
      {{"-s", "5000000", "--title-factor", "2=3"},
       "  Title 2: VTS_02, 0:00:03, 1 chapter: factor 3.000 (its own)\n"},
      {{"-s", "dvd5", "-o", "out"},
       "  Target 4700372992 bytes: the disc already fits; the output would be a copy.\n"},
      {{"-s", "100000"}, "  Target 100000 bytes: cannot be reached"},
  };
  const std::vector<std::string> before = names_in(tmp_);
  for (const std::string& input : {in_, in_iso}) {
    if (input.empty()) continue;
    for (const Case& c : cases) {
      std::vector<std::string> args = {kShrink, "-n", "-i", input};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(input + " " + c.args[0] + " " + c.args[1]);
      RunOptions opt;
      opt.cwd = tmp_;
      const RunResult r = run_process(args, opt);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("Dry run of " + input + " (nothing is written):\n", 0), 0u) << r.out;
      for (const std::string& row : rows)
        EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      if (input == in_) {
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(names_in(tmp_), before);
    }
  }
  if (!in_iso.empty()) tool("rm", {"-r", in_iso.substr(0, in_iso.rfind('/'))});
  const RunResult r = run_process({kShrink, "-n", "-i", vts + "/VTS_01_1.VOB"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "[qvshrink] -n (--dry-run) is for a DVD-Video folder or image, and " + vts +
                       "/VTS_01_1.VOB is neither (qvshrink -h shows the usage)\n");
}

uint32_t be16(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}

// The stream of a pack as the stream selection names it: stream_id, or 0x100 | substream.
int stream_key(const TestPack& p) {
  return p.id == 0xbd ? 0x100 | p.sub : p.id;
}

// Every DSI sync address of the NAV packs (a_synca, sp_synca) that names a pack names one of its
// kind (audio, subpicture) that is in the stream. "" or the first that does not.
std::string check_sync_addresses(const std::vector<TestPack>& packs) {
  const auto is_audio = [](int k) {
    return (k >= 0x180 && k <= 0x1a7) || (k >= 0xc0 && k <= 0xd7);
  };
  const auto is_subp = [](int k) { return k >= 0x120 && k <= 0x13f; };
  for (size_t i = 0; i < packs.size(); ++i) {
    if (!packs[i].nav) continue;
    const std::string& raw = packs[i].raw;
    const auto at = [&](uint64_t v, uint64_t before, uint64_t mask) -> int64_t {
      const int64_t d = int64_t(v & mask);
      return v & before ? int64_t(i) - d : int64_t(i) + d;
    };
    for (int k = 0; k < 8; ++k) {
      const uint64_t v = be16(raw, 0x407 + 402 + 2 * k);
      if (v == 0 || (v & 0x3fff) == 0x3fff) continue;
      const int64_t s = at(v, 0x8000, 0x7fff);
      if (s < 0 || size_t(s) >= packs.size() || !is_audio(stream_key(packs[size_t(s)]))) {
        return "a_synca " + std::to_string(k) + " of NAV pack " + std::to_string(i);
      }
    }
    for (int k = 0; k < 32; ++k) {
      const uint64_t v =
          uint64_t(be16(raw, 0x407 + 418 + 4 * k)) << 16 | be16(raw, 0x407 + 420 + 4 * k);
      if (v == 0 || (v & 0x7fffffff) == 0x7fffffff) continue;
      const int64_t s = at(v, 0x80000000, 0x7fffffff);
      if (s < 0 || size_t(s) >= packs.size() ||
          !(is_subp(stream_key(packs[size_t(s)])) || packs[size_t(s)].nav)) {
        return "sp_synca " + std::to_string(k) + " of NAV pack " + std::to_string(i);
      }
    }
  }
  return "";
}

// --audio and --subtitles: the streams left out are gone from the title VOBs (every other pack
// byte for byte, in order), from lsdvd's listing (each PGC's stream control), and from the NAV
// packs' sync addresses; the numbers of the streams kept stay, so that VM commands still name
// them. On the test disc audio 1 is AC-3 0x80 and audio 2 MPEG 0xc0 (both "stream 0" of their
// format); subpicture 1 is 0x20 and 2 is 0x21 in the first title set; in the second, whose
// subpicture 2 no PGC makes available, subpicture 1 is the VOB's 0x21 (subp_control).
TEST_F(DvdFolder, StreamSelection) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::set<int>> gone;  // per title set
    std::vector<std::string> counts;  // lsdvd's title lines, from "Audio streams"
    std::string err;                  // a line said
  };
  const Case cases[] = {
      {{"--audio", "en", "--subtitles", "en"},
       {{0xc0, 0x121}, {}},
       {"Audio streams: 01, Subpictures: 01", "Audio streams: 01, Subpictures: 01"},
       "[qvshrink] VTS_01: left out: audio 2 (fr); subpictures 2 (de)\n"},
      {{"--audio", "2", "--subtitles", "none"},
       {{0x180, 0x120, 0x121}, {0x121}},
       {"Audio streams: 01, Subpictures: 00", "Audio streams: 01, Subpictures: 00"},
       "[qvshrink] VTS_02: the list names none of its audio streams (1 en): all are kept\n"},
      {{"--audio", "fr,1", "--subtitles", "2"},
       {{0x120}, {0x121}},
       {"Audio streams: 02, Subpictures: 01", "Audio streams: 01, Subpictures: 00"},
       "[qvshrink] VTS_01: left out: subpictures 1 (en)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    const std::string out = tmp_ + "/out" + std::to_string(++n);
    std::vector<std::string> args = {kShrink, "-f", "1.7", "-i", in_, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    const std::string listing = lsdvd(out);
    for (const std::string& line : c.counts) {
      EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    }
    uint64_t left_out[2] = {0, 0};
    for (int t = 1; t <= 2; ++t) {
      SCOPED_TRACE(t);
      const std::vector<TestPack> pin = read_test_packs(title_vobs(in_ + "/VIDEO_TS", t));
      const std::vector<TestPack> pout = read_test_packs(title_vobs(out + "/VIDEO_TS", t));
      std::vector<TestPack> kept;
      size_t dropped = 0;
      for (const TestPack& p : pin) {
        if (c.gone[t - 1].count(stream_key(p))) {
          ++dropped;
        } else {
          kept.push_back(p);
        }
      }
      EXPECT_EQ(dropped > 0, !c.gone[t - 1].empty());
      left_out[t - 1] = dropped * 2048;
      for (const TestPack& p : pout) EXPECT_EQ(c.gone[t - 1].count(stream_key(p)), 0u);
      EXPECT_EQ(check_packs(kept, pout), "");
      EXPECT_EQ(check_sync_addresses(pout), "");
      EXPECT_EQ(check_sync_addresses(pin), "");
    }
    Dvd dvd(DVDOpen(out.c_str()));
    ASSERT_TRUE(dvd);
    for (int t = 1; t <= 2; ++t) EXPECT_TRUE(Ifo(ifoOpen(dvd.get(), t))) << t;
    // The dry run counts what goes, by title set.
    std::vector<std::string> dry = {kShrink, "-n", "-s", "4M", "-i", in_};
    dry.insert(dry.end(), c.args.begin(), c.args.end());
    const RunResult rd = run_process(dry);
    ASSERT_EQ(rd.status, 0) << rd.err;
    for (int t = 1; t <= 2; ++t) {
      const std::string line = std::string(19 + 13 - std::to_string(left_out[t - 1]).size(), ' ') +
                               std::to_string(left_out[t - 1]) +
                               " bytes of the audio and subpictures left out\n";
      const size_t titles = rd.out.find("  VTS_0" + std::to_string(t) + " titles");
      ASSERT_NE(titles, std::string::npos) << rd.out;
      const size_t next = rd.out.find('\n', titles) + 1;
      EXPECT_EQ(rd.out.compare(next, line.size(), line) == 0, left_out[t - 1] > 0) << t << "\n"
                                                                                   << rd.out;
    }
  }
  // Lists that do not read are usage errors, and a file is no place for them.
  const std::string usage = " (qvshrink -h shows the usage)\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"--audio", "9", "-i", in_},
       "[qvshrink] Bad --audio list: 9 (stream numbers 1 to 8, language codes such as en, or "
       "none)" +
           usage},
      {{"--subtitles", "EN", "-i", in_},
       "[qvshrink] Bad --subtitles list: EN (stream numbers 1 to 32, language codes such as en, "
       "or none)" +
           usage},
      {{"--audio", "1", "-i", in_ + "/VIDEO_TS/VTS_01_1.VOB"},
       "[qvshrink] --audio and --subtitles are for a DVD-Video folder or image (for " + in_ +
           "/VIDEO_TS/VTS_01_1.VOB, -map chooses streams)" + usage},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args = {kShrink, "-q", "-o", tmp_ + "/bad"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const RunResult r = run_process(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(size_of(tmp_ + "/bad"), 0u);
  }
}

}  // namespace
}  // namespace qvslim
